// The till's hardware: printer and display settings, the discovery of installed printers and
// serial ports, and the output to them: receipt texts as ESC/POS byte streams (TCP port 9100, a
// device file, CUPS `lp` or the Windows spooler, the receipt PDF as fallback), the cash-drawer
// pulse; the serial pole display's output comes from pole_display.hpp.
//
// Everything here is best effort: the output operations return true or false, log to
// "tavrin.printing" and never throw, so a printer failure never undoes the sale that triggered
// it. Call them after the sale's unit of work has committed, never inside it: five copies with
// their time-outs would hold the write lock for minutes. Nothing stays open between calls.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/services/pole_display.hpp"
#include "tavrin/services/setting_declarations.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::services::printing {

// ---- Settings ----

// The receipt paper widths a printer may take, each with the characters one line holds. The
// choice list and the characters per line both come from this one table.
struct PaperSize {
    int width_mm;
    int chars_per_line;
};
inline constexpr std::array<PaperSize, 3> PAPER_SIZES = {{{58, 32}, {76, 40}, {80, 42}}};
inline constexpr std::array<int, PAPER_SIZES.size()> PAPER_WIDTHS_MM = [] {
    std::array<int, PAPER_SIZES.size()> widths{};
    for (std::size_t i = 0; i < PAPER_SIZES.size(); ++i) widths[i] = PAPER_SIZES[i].width_mm;
    return widths;
}();
inline constexpr std::array<settings::SettingOption, 3> DISPLAY_MODES = {{
    {"window", "settings.display_mode_window"},
    {"serial", "settings.display_mode_serial"},
    {"both", "settings.display_mode_both"},
}};
inline constexpr std::array<settings::SettingOption, 2> DISPLAY_FORMATS = {{
    {"numeric", "settings.display_format_numeric"},
    {"text", "settings.display_format_text"},
}};

// The printer and display settings, declared once for this service and the settings page.
// A spooler or CUPS queue name, a device path under "/dev/", or an IPv4 address with an
// optional ":port"; none: no printer.
inline constexpr settings::TextSetting PRINTER_NAME{"pos.printer_name", "", false, "settings.pos_printer"};
inline constexpr settings::IntChoiceSetting PAPER_WIDTH{"pos.paper_width_mm", 80, PAPER_WIDTHS_MM, "settings.paper_size"};
inline constexpr settings::IntSetting COPIES{"pos.print_copies", 1, 1, 5, true, "settings.print_copies"};
// "ui": follow the interface language.
inline constexpr settings::TextSetting RECEIPT_LANGUAGE{"pos.receipt_language", "ui", true, "settings.receipt_language"};
inline constexpr settings::SwitchSetting AUTO_PRINT{"pos.auto_print_receipt", true, "settings.auto_print_receipt"};
inline constexpr settings::SwitchSetting KICK_DRAWER{"pos.kick_drawer", true, "settings.kick_drawer"};
inline constexpr settings::SwitchSetting DISPLAY_ENABLED{"display.enabled", true, "settings.display_enabled"};
inline constexpr settings::ChoiceSetting DISPLAY_MODE{"display.mode", "window", DISPLAY_MODES, "settings.display_mode"};
inline constexpr settings::ChoiceSetting DISPLAY_FORMAT{"display.format", "numeric", DISPLAY_FORMATS,
                                                        "settings.display_format"};
// None until one is chosen: no platform has a port of a fixed name.
inline constexpr settings::TextSetting DISPLAY_PORT{"display.port", "", false, "settings.display_port"};
inline constexpr settings::IntSetting DISPLAY_BAUD{"display.baudrate", 9600, 1, 2147483647, false,
                                                   "settings.display_baudrate"};

inline constexpr std::string_view K_PRINTER = PRINTER_NAME.key;
inline constexpr std::string_view K_PAPER = PAPER_WIDTH.key;
inline constexpr std::string_view K_COPIES = COPIES.key;
inline constexpr std::string_view K_RECEIPT_LANG = RECEIPT_LANGUAGE.key;
inline constexpr std::string_view K_AUTO_PRINT = AUTO_PRINT.key;
inline constexpr std::string_view K_KICK = KICK_DRAWER.key;
inline constexpr std::string_view K_DISP_ON = DISPLAY_ENABLED.key;
inline constexpr std::string_view K_DISP_MODE = DISPLAY_MODE.key;
inline constexpr std::string_view K_DISP_FORMAT = DISPLAY_FORMAT.key;
inline constexpr std::string_view K_DISP_PORT = DISPLAY_PORT.key;
inline constexpr std::string_view K_DISP_BAUD = DISPLAY_BAUD.key;

inline constexpr int MAX_COPIES = COPIES.max;

struct PrinterConfig {
    std::string printer_name{PRINTER_NAME.fallback};
    int paper_width_mm = PAPER_WIDTH.fallback;
    int copies = COPIES.fallback;
    std::string receipt_language{RECEIPT_LANGUAGE.fallback};
    bool auto_print = AUTO_PRINT.fallback;
    bool kick_drawer = KICK_DRAWER.fallback;

    bool operator==(const PrinterConfig&) const = default;
};

struct DisplayConfig {
    bool enabled = DISPLAY_ENABLED.fallback;
    std::string mode{DISPLAY_MODE.fallback};
    std::string format{DISPLAY_FORMAT.fallback};
    std::string port{DISPLAY_PORT.fallback};
    int baudrate = DISPLAY_BAUD.fallback;

    bool operator==(const DisplayConfig&) const = default;
};

// Read from the settings table; values that do not parse fall back to the defaults.
PrinterConfig get_printer_config(db::Session& session);
// Writes the six "pos." keys by their declarations (copies clamped to 1..5, an empty language
// as "ui").
void save_printer_config(db::Session& session, const PrinterConfig& config);

DisplayConfig get_display_config(db::Session& session);
// Writes the five "display." keys by their declarations (an empty mode or format, and a baud
// rate below 1, as the default), then the display device cache file at once (a failure there
// is logged at debug level as "display cache write skipped").
void save_display_config(db::Session& session, const DisplayConfig& config);

// The language receipts and report print-outs format amounts in: the configured one (trimmed)
// when it is an offered language, else `ui_language`, else "pt".
std::string resolve_receipt_locale(const PrinterConfig& config, std::string_view ui_language);

// Characters per receipt line for a paper width; the default width's for a width not in PAPER_SIZES.
constexpr int chars_for_paper(int paper_width_mm) {
    for (const auto& size : PAPER_SIZES) {
        if (size.width_mm == paper_width_mm) return size.chars_per_line;
    }
    return paper_width_mm == PAPER_WIDTH.fallback ? 0 : chars_for_paper(PAPER_WIDTH.fallback);
}
static_assert(chars_for_paper(PAPER_WIDTH.fallback) > 0, "the default paper width is one of PAPER_SIZES");

// Installed printers (Windows: spooler, WMI, PowerShell, wmic in turn; Linux and macOS: CUPS
// `lpstat -p`). Never throws; an empty list when nothing is found.
std::vector<std::string> get_printer_names();

// Serial ports (the serial-port library, else the usual device names that exist). Never throws.
std::vector<std::string> list_serial_ports();

// ---- Output ----

// ESC @ (initialise), then ESC t 2 (code page 850, the encoding of every text job's bytes): a
// printer left on its usual default (code page 437) would print the accents as other signs.
inline constexpr std::string_view ESC_POS_INIT{"\x1b\x40\x1b\x74\x02", 5};
// ESC d 3 (print and feed three lines), then one cut, GS V 1 (partial: the receipt stays on
// its tab until torn off). A full cut after it cut the paper twice at the same place.
inline constexpr std::string_view ESC_POS_CUT{"\x1b\x64\x03\x1d\x56\x01", 6};
// ESC p 0 25 250: pin 2 on for 50 ms, off for 500 ms.
inline constexpr std::string_view DEFAULT_DRAWER_CMD{"\x1b\x70\x00\x19\xfa", 5};
inline constexpr int DEFAULT_TCP_PORT = 9100;
inline constexpr std::string_view RAW_JOB_NAME = "TAVRIN Receipt";

// Every line longer than chars_for_paper(width) (in code points) broken at its last blank that
// fits, the blank dropped; a word wider than the paper is cut. A final line end does not start a
// further empty line.
std::string wrap_receipt(std::string_view text, int paper_width_mm = PAPER_WIDTH.fallback);

struct PrintOptions {
    std::string printer_name;
    int paper_width_mm = PAPER_WIDTH.fallback;
    std::optional<int> copies = 1;  // empty counts as 1; clamped to 1..5
    std::optional<std::filesystem::path> pdf_path;  // printed instead when the raw route fails
};

// Sends the wrapped text once per copy; with no printer name, true exactly when the PDF exists.
bool print_receipt_text(std::string_view text, const PrintOptions& options = {});

// Pulses the cash drawer through the printer. False for an empty name.
bool open_cash_drawer(std::string_view printer_name);

// The pole display's writes, under these names too: the hardware settings test the pole with
// the printer.
using pole_display::format_price_display;
using pole_display::send_price_display;
using pole_display::send_text_display;

namespace detail {

enum class Route { network, device, spooler, cups };

// The route a printer name takes; `windows` says whether the spooler or CUPS gets the rest.
Route route_for(std::string_view printer_name, bool windows);

// The byte stream of a text job: ESC_POS_INIT, the text with CR LF line ends plus two more in
// code page 850, then the cut.
std::string receipt_stream(std::string_view wrapped_text);

// Host and port of a network route (an IPv4 address, or a host name with a port); throws tavrin::Error("invalid_port") for a port above 65535.
std::pair<std::string, int> network_target(std::string_view printer_name);

// Why the output routes would refuse a printer name, as an error code: "invalid_printer_name"
// (a control character, a double quote or blanks around it), "invalid_address" (a dotted
// address that is none), "invalid_port" (0 or above 65535), "device_refused" (a /dev path that
// is not a character device there). None for a usable name, the empty one (no printer) included.
std::optional<std::string> printer_name_problem(std::string_view printer_name);

// A printer or display name that may reach a child process or the spooler: no control
// characters and no double quote.
bool is_safe_device_name(std::string_view name);

// The device file, resolved, when it is a character device under /dev; else
// tavrin::Error("device_refused").
std::filesystem::path checked_device_path(std::string_view path);

// The Windows discovery chain: the first step with a non-empty list wins; a step that throws is
// skipped (logged at debug level). The last step's list is returned even when empty.
using ListStep = std::function<std::vector<std::string>()>;
std::vector<std::string> first_non_empty(const std::vector<std::pair<std::string, ListStep>>& steps);

// Names from `lpstat -p` output: the second word of each line beginning "printer ".
std::vector<std::string> parse_lpstat(std::string_view output);

// The serial port names for systems where the library finds none: Windows COM1..COM16; Linux
// ttyUSBn, ttySn, ttyACMn for n = 0..3 where `exists` says so; others none.
std::vector<std::string> fallback_serial_ports(std::string_view os,
                                               const std::function<bool(const std::string&)>& exists);

}  // namespace detail

}  // namespace tavrin::services::printing
