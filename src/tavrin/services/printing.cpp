/*
 * Turns a printer name into a route and pushes bytes down it, and does the settings and discovery
 * work around that. A receipt is wrapped to the paper width, framed as an ESC/POS stream and
 * handed to a raw sender that picks TCP, a device file, the spooler or `lp`; if that copy fails,
 * the PDF is tried instead. The drawer pulse takes the same sender without the text framing. Inner
 * helpers may throw, and the public output and discovery functions turn this into false or an
 * empty list. No connection or file is kept between calls, so each copy opens its own.
 */
#include "tavrin/services/printing.hpp"

#include "tavrin/error.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/utils/codepages.hpp"
#include "tavrin/utils/device_file.hpp"
#include "tavrin/utils/spawn.hpp"
#include "tavrin/utils/whole_number.hpp"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <regex>
#include <system_error>

#ifdef _WIN32
#include "tavrin/services/printing_win32.hpp"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tavrin::services::printing {

namespace fs = std::filesystem;
namespace text = utils::text;
using namespace std::chrono_literals;

namespace {

auto log() { return logging_setup::get_logger("tavrin.printing"); }

#ifdef _WIN32
constexpr bool IS_WINDOWS = true;
#else
constexpr bool IS_WINDOWS = false;
#endif

// Applies the limits of the COPIES declaration, so the bounds live in one place: a request for 9
// copies becomes 5.
int clamp_copies(long long n) { return COPIES.limit(n); }

// ---- Channels ----

#ifndef _WIN32
class Fd {
public:
    // Takes ownership of the descriptor. A negative value, as a failed socket() gives, is accepted
    // and then not closed, so the caller can test get() after construction.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted because two owners would close the same number twice, and the second
    // close could hit a descriptor opened elsewhere in the meantime.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

#endif

// Writes the whole stream to a device file; an operating-system error or a refused path throws.
void write_device(std::string_view path, std::string_view data) {
#ifdef _WIN32
    (void)path;
    (void)data;
    // The "/dev/" prefix selects the device route on every platform, so a Windows build can still
    // arrive here; the error then reaches the caller as a failed route.
    throw Error("device_refused", "device files are not supported here");
#else
    const utils::DeviceFile fd(path);
    // A printer on a serial line: the bytes go out as they are (no CR added before each LF).
    termios tio{};
    // A device that is not a terminal, such as a USB printer node, skips the whole mode change and
    // just gets the bytes.
    if (::isatty(fd.fd()) && ::tcgetattr(fd.fd(), &tio) == 0) {
        // Both speeds are read before raw mode is set and put back after it, so the line keeps the
        // baud rate the device was already configured with.
        const speed_t in = ::cfgetispeed(&tio);
        const speed_t out = ::cfgetospeed(&tio);
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, in);
        ::cfsetospeed(&tio, out);
        ::tcsetattr(fd.fd(), TCSANOW, &tio);
    }
    fd.write_all(data);
#endif
}

// TCP with a 5 s time-out on the connection and each send. False on a connection or send error;
// an invalid port throws.
bool send_network(std::string_view address, std::string_view data) {
    // Parsed before any socket exists, so an invalid port throws instead of counting as a
    // connection failure.
    const auto [host, port] = detail::network_target(address);
#ifdef _WIN32
    return win32::send_network(host, port, data);
#else
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        // A host name: its first IPv4 address (this runs off the event loop, so a slow name
        // server only delays the print).
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // The service argument is null because the port is already in `sa`; only the address is
        // taken from the result.
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
        sa.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    // Opened non-blocking so that connect() returns at once and the wait for the printer can be
    // bounded by poll(); a blocking connect would wait for the system's own, much longer limit.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // EINPROGRESS means the connection is still being made; any other error is final.
        if (errno != EINPROGRESS) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        // One descriptor is watched, so 1 means it is ready; 0 is the 5 s time-out and -1 an
        // error, and both count as failure.
        if (::poll(&p, 1, 5000) != 1) return false;
        // A socket also becomes ready when the connection was refused. Only SO_ERROR tells the two
        // apart, so without this check a refused connection would pass as open.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    // Back to blocking mode, because the send time-out set next only has an effect there; a
    // non-blocking send() would fail at once whenever the buffer is full.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // The limit is per send() call, not per job: a slow printer that keeps accepting some bytes
    // may take longer than 5 s in total.
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string_view rest = data;
    // send() may accept only part of the data, so the accepted bytes are dropped from the front
    // and the rest is offered again.
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the printer into an error return; without it
        // the SIGPIPE signal would by default end the whole process.
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // An interrupted call sent nothing and is repeated. An expired time-out arrives as a
            // different errno and ends the job.
            if (errno == EINTR) continue;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd.get(), SHUT_WR);
    // True means the system took all the bytes for sending; the printer does not confirm that it
    // printed them.
    return true;
#endif
}

// The stream by the route of the printer name; false when the route failed.
bool send_raw(std::string_view printer_name, std::string_view data, std::chrono::milliseconds lp_timeout,
              bool with_copy_count) {
    switch (detail::route_for(printer_name, IS_WINDOWS)) {
        case detail::Route::network:
            return send_network(printer_name, data);
        case detail::Route::device:
            write_device(printer_name, data);
            return true;
        case detail::Route::spooler:
#ifdef _WIN32
            return win32::send_raw(printer_name, data);
#else
            return false;
#endif
        case detail::Route::cups: {
            utils::SpawnOptions options;
            // The arguments are separate list entries, and "raw" asks CUPS to pass the bytes
            // through without its filters, which the ESC/POS commands need to arrive intact.
            options.argv = {"lp", "-d", std::string(printer_name), "-o", "raw"};
            // Each copy is a job of its own, made by the loop in print_receipt_text, so a receipt
            // job states a count of one. The drawer pulse leaves the option out.
            if (with_copy_count) options.argv.insert(options.argv.end(), {"-n", "1"});
            options.stdin_data = std::string(data);
            options.timeout = lp_timeout;
            const auto result = utils::run_process(options);
            // A command that could not start or ran too long throws, so the reason gets into the
            // log; a non-zero exit code is returned as a plain false.
            if (!result.started || result.timed_out) {
                throw Error("lp_failed", result.timed_out ? "timed out" : result.error);
            }
            return result.exit_code == 0;
        }
    }
    return false;
}

// Sends one copy and turns its failures into false, so that the caller can go on to the PDF for
// this copy. The time-out of 15 s applies to the `lp` command only.
bool send_raw_text(std::string_view printer_name, std::string_view wrapped) {
    try {
        return send_raw(printer_name, detail::receipt_stream(wrapped), 15s, true);
    } catch (const Error& e) {
        // A bad port would fail the same way for each copy, so it is passed on and ends the whole
        // print, with no PDF attempt.
        if (e.code() == "invalid_port") throw;  // fails the whole print through its handler
        log()->debug("raw receipt route failed: {}", e.what());
        return false;
    } catch (const std::system_error& e) {
        log()->debug("raw receipt route failed: {}", e.what());
        return false;
    }
}

// Prints through the system's own rendering: here `lp` runs without the raw option, since a PDF
// has to be converted for the printer. A missing file gives false before any process is started.
bool print_pdf_file(std::string_view printer_name, const fs::path& pdf) {
    std::error_code ec;
    if (!fs::is_regular_file(pdf, ec)) return false;
#ifdef _WIN32
    return win32::print_pdf(printer_name, pdf);
#else
    utils::SpawnOptions options;
    options.argv = {"lp", "-d", std::string(printer_name), pdf.string()};
    options.timeout = 20s;
    const auto result = utils::run_process(options);
    return result.ok();
#endif
}

// ---- Discovery ----

std::vector<std::string> non_blank_lines(std::string_view output, bool skip_name_header) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    // The `<=` lets the text after the last line end be looked at too, even if empty. The loop
    // still ends, because `end` is capped at the size and `pos` then moves one past it.
    while (pos <= output.size()) {
        const auto end = std::min(output.find('\n', pos), output.size());
        const std::string line = text::trimmed(output.substr(pos, end - pos));
        // The column header that wmic prints is dropped by its content, in any ASCII letter case
        // and wherever it stands, not by its position.
        if (!line.empty() && !(skip_name_header && text::iequals_ascii(line, "name"))) names.push_back(line);
        pos = end + 1;
    }
    return names;
}

// Runs a listing command and returns its lines. Failure throws instead of giving an empty list, so
// first_non_empty can log the step by name before it tries the next one.
std::vector<std::string> command_lines(std::vector<std::string> argv, bool skip_name_header) {
    utils::SpawnOptions options;
    options.argv = std::move(argv);
    options.timeout = 6s;
    const auto result = utils::run_process(options);
    if (!result.ok()) throw Error("command_failed", options.argv.front());
    return non_blank_lines(result.out, skip_name_header);
}

std::vector<std::string> cups_printers() {
    utils::SpawnOptions options;
    options.argv = {"lpstat", "-p"};
    options.timeout = 5s;
    const auto result = utils::run_process(options);
    // A failing or absent `lpstat` is treated as no printers, not as an error.
    if (!result.ok()) return {};
    return detail::parse_lpstat(result.out);
}

// Builds the list of discovery steps in order of preference; the order of the emplace_back calls
// is the order of the attempts. Each step is run only when those before it threw or found nothing.
std::vector<std::string> windows_printers() {
    std::vector<std::pair<std::string, detail::ListStep>> steps;
#ifdef _WIN32
    steps.emplace_back("spooler printer enumeration failed", win32::spooler_printers);
    steps.emplace_back("WMI Win32_Printer failed", win32::wmi_printers);
#endif
    steps.emplace_back("PowerShell printer list failed", [] {
        return command_lines({"powershell", "-NoProfile", "-NoLogo", "-Command",
                              "Get-CimInstance Win32_Printer | Select-Object -ExpandProperty Name"},
                             false);
    });
    steps.emplace_back("wmic printer list failed",
                       [] { return command_lines({"wmic", "printer", "get", "name"}, true); });
    return detail::first_non_empty(steps);
}

// Fixed when the program is built. The returned words are compared literally in get_printer_names
// and fallback_serial_ports, so a change here must be made there too.
std::string os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "other";
#endif
}

}  // namespace

// ---- Settings ----

PrinterConfig get_printer_config(db::Session& session) {
    PrinterConfig c;
    c.printer_name = PRINTER_NAME.read(session);
    c.paper_width_mm = PAPER_WIDTH.read(session);
    c.copies = COPIES.read(session);
    c.receipt_language = RECEIPT_LANGUAGE.read(session);
    c.auto_print = AUTO_PRINT.read(session);
    c.kick_drawer = KICK_DRAWER.read(session);
    return c;
}

void save_printer_config(db::Session& session, const PrinterConfig& c) {
    PRINTER_NAME.write(session, c.printer_name);
    PAPER_WIDTH.write(session, c.paper_width_mm);
    COPIES.write(session, c.copies);
    RECEIPT_LANGUAGE.write(session, c.receipt_language);
    AUTO_PRINT.write(session, c.auto_print);
    KICK_DRAWER.write(session, c.kick_drawer);
}

DisplayConfig get_display_config(db::Session& session) {
    DisplayConfig c;
    c.enabled = DISPLAY_ENABLED.read(session);
    c.mode = DISPLAY_MODE.read(session);
    c.format = DISPLAY_FORMAT.read(session);
    c.port = DISPLAY_PORT.read(session);
    c.baudrate = DISPLAY_BAUD.read(session);
    return c;
}

void save_display_config(db::Session& session, const DisplayConfig& c) {
    DISPLAY_ENABLED.write(session, c.enabled);
    DISPLAY_MODE.write(session, c.mode);
    DISPLAY_FORMAT.write(session, c.format);
    DISPLAY_PORT.write(session, c.port);
    // The rows are written before the cache, so the cache step below cannot keep a setting from
    // being stored in the session.
    DISPLAY_BAUD.write(session, c.baudrate);
    // The device cache carries what was stored.
    const std::string mode(c.mode.empty() ? DISPLAY_MODE.fallback : std::string_view(c.mode));
    // An empty format is replaced by the same default that the settings row gets, so the cache and
    // the table agree; mode and baud rate are treated likewise.
    const std::string format(c.format.empty() ? DISPLAY_FORMAT.fallback : std::string_view(c.format));
    try {
        customer_display_bus::write_display_device_cache(c.enabled, mode, c.port, DISPLAY_BAUD.limit(c.baudrate), format);
    } catch (const std::exception& e) {
        // The exception stops here: a cache file that cannot be written must not fail the save of
        // the settings.
        log()->debug("display cache write skipped: {}", e.what());
    }
}

std::string resolve_receipt_locale(const PrinterConfig& config, std::string_view ui_language) {
    const std::string wanted = text::trimmed(config.receipt_language);
    // "ui" and blank both mean no language of its own. A configured language that is no longer
    // offered also falls through to the interface language below.
    if (!wanted.empty() && wanted != "ui") {
        const auto offered = i18n::available_languages();
        if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
    }
    return ui_language.empty() ? std::string("pt") : std::string(ui_language);
}

std::vector<std::string> get_printer_names() {
    try {
        const std::string os = os_name();
        if (os == "windows") return windows_printers();
        if (os == "linux" || os == "darwin") return cups_printers();
        return {};
    } catch (const std::exception& e) {
        log()->warn("get_printer_names failed: {}", e.what());
        return {};
    }
}

std::vector<std::string> list_serial_ports() {
    try {
        std::vector<std::string> names;
        sp_port** ports = nullptr;
        // The library fills an array it allocates and ends with a null pointer. The names are
        // copied into strings before the array is freed, since they belong to it.
        if (sp_list_ports(&ports) == SP_OK && ports != nullptr) {
            for (sp_port** p = ports; *p != nullptr; ++p) {
                if (const char* name = sp_get_port_name(*p)) names.emplace_back(name);
            }
            sp_free_port_list(ports);
        }
        if (!names.empty()) return names;
        // Reached only when the library failed or listed nothing. The existence test is passed in
        // as a function, which keeps the list of candidates independent of the real file system.
        return detail::fallback_serial_ports(os_name(), [](const std::string& path) {
            std::error_code ec;
            return fs::exists(path, ec);
        });
    } catch (const std::exception& e) {
        log()->debug("serial port list failed: {}", e.what());
        return {};
    }
}

// ---- Output ----

std::string wrap_receipt(std::string_view input, int paper_width_mm) {
    const std::size_t width = static_cast<std::size_t>(chars_for_paper(paper_width_mm));
    std::vector<std::u32string> lines;
    // Decoded to code points so that an accented letter of two bytes counts as one character
    // against the paper width, and no cut can fall inside a letter.
    std::u32string all = utils::codepages::utf8_decode(input);
    std::size_t pos = 0;
    while (pos < all.size()) {
        const auto end = std::min(all.find(U'\n', pos), all.size());
        lines.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    std::u32string out;
    bool first = true;
    for (const auto& line : lines) {
        std::size_t at = 0;
        // The body runs at least once, so an empty line in the receipt stays an empty line in the
        // output.
        do {
            // The line end goes before each piece except the first, so the result does not end in
            // one; receipt_stream adds the closing ones.
            if (!first) out.push_back(U'\n');
            first = false;
            std::size_t take = std::min(width, line.size() - at);
            std::size_t next = at + take;
            if (next < line.size()) {
                // A word would be cut at the edge: the line breaks at its last blank instead (the
                // blank dropped), unless the word alone is wider than the paper.
                const std::size_t blank = line.find_last_of(U' ', at + width);
                // The search includes the position just past the edge, so a word that exactly
                // fills the line stays whole. With width 32 and a 40-character line with blanks at
                // 10 and 28, it takes 28 characters and goes on at 29. A blank at or before `at`
                // is refused: it would give an empty piece or lie in text already output. Without
                // a usable blank the line is cut at 32.
                if (blank != std::u32string::npos && blank > at) {
                    take = blank - at;
                    next = blank + 1;
                }
            }
            out += line.substr(at, take);
            at = next;
        } while (at < line.size());
    }
    return utils::codepages::utf8_encode(out);
}

bool print_receipt_text(std::string_view receipt, const PrintOptions& options) {
    std::error_code ec;
    // The error_code form of is_regular_file gives false on a file-system error instead of
    // throwing, which matters because this line stands outside the try block.
    if (options.printer_name.empty()) return options.pdf_path && fs::is_regular_file(*options.pdf_path, ec);
    try {
        // Checked before the name is given to a child process or opened as a path; the error is
        // logged below and becomes false.
        if (!detail::is_safe_device_name(options.printer_name)) throw Error("invalid_printer_name");
        const std::string body = wrap_receipt(receipt, options.paper_width_mm);
        const int copies = clamp_copies(options.copies.value_or(1));
        bool any = false;
        for (int i = 0; i < copies; ++i) {
            // The raw route is tried afresh for each copy, so one copy may come out raw and the
            // next as the PDF.
            bool sent = send_raw_text(options.printer_name, body);
            if (!sent && options.pdf_path) sent = print_pdf_file(options.printer_name, *options.pdf_path);
            // One copy that got out is enough for true, so the result does not say that all copies
            // were printed.
            any = any || sent;
        }
        return any;
    } catch (const std::exception& e) {
        log()->warn("print_receipt_text failed: {}", e.what());
        return false;
    }
}

bool open_cash_drawer(std::string_view printer_name) {
    if (printer_name.empty()) return false;
    try {
        if (!detail::is_safe_device_name(printer_name)) throw Error("invalid_printer_name");
        // The command goes out as it is, not through receipt_stream, which would add the code page
        // conversion, blank lines and a paper cut to the pulse.
        return send_raw(printer_name, DEFAULT_DRAWER_CMD, 10s, false);
    } catch (const std::exception& e) {
        log()->warn("open_cash_drawer failed: {}", e.what());
        return false;
    }
}

namespace detail {

Route route_for(std::string_view printer_name, bool windows) {
    static const std::regex ipv4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d+)?)");
    // A host name with a port ("printer.local:9100"); a letter somewhere keeps a short dotted
    // number ("1.2.3:9100") from being read the legacy way as an address.
    static const std::regex host_port(R"((?=[^:]*[A-Za-z])[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)"
                                      R"((\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*:\d+)");
    const std::string name(printer_name);
    if (std::regex_match(name, ipv4) || std::regex_match(name, host_port)) return Route::network;
    if (name.starts_with("/dev/")) return Route::device;
    return windows ? Route::spooler : Route::cups;
}

// Adds the CR to each LF while the text is still UTF-8, where the LF byte cannot be part of a
// longer character. The init and cut commands are joined on after the conversion, so their bytes
// are not taken for text.
std::string receipt_stream(std::string_view wrapped_text) {
    std::string crlf;
    for (char c : wrapped_text) {
        if (c == '\n') {
            crlf += "\r\n";
        } else {
            crlf.push_back(c);
        }
    }
    crlf += "\r\n\r\n";
    return std::string(ESC_POS_INIT) + utils::codepages::to_cp850(crlf) + std::string(ESC_POS_CUT);
}

std::pair<std::string, int> network_target(std::string_view printer_name) {
    const auto colon = printer_name.find(':');
    std::string host(printer_name.substr(0, colon));
    if (colon == std::string_view::npos || colon + 1 == printer_name.size()) return {host, DEFAULT_TCP_PORT};
    const auto port = text::parse_whole(printer_name.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) throw Error("invalid_port", printer_name.substr(colon + 1));
    return {host, static_cast<int>(*port)};
}

// Applies the rules of the output routes ahead of time: it calls the same helpers and turns the
// errors they throw into codes, without connecting or sending.
std::optional<std::string> printer_name_problem(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (!is_safe_device_name(name) || name != text::trim(name)) return std::string("invalid_printer_name");
    try {
        switch (route_for(name, IS_WINDOWS)) {
            case Route::network: {
                const auto [host, port] = network_target(name);
                // A dotted address: four numbers of 0..255 (a host name has letters in it).
                if (std::none_of(host.begin(), host.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
                    std::size_t at = 0;
                    for (int part = 0; part < 4; ++part) {
                        const auto dot = std::min(host.find('.', at), host.size());
                        const auto n = text::parse_whole(std::string_view(host).substr(at, dot - at));
                        if (!n || *n > 255) return std::string("invalid_address");
                        at = dot + 1;
                    }
                }
                if (port == 0) return std::string("invalid_port");
                break;
            }
            case Route::device:
                // Called only for its exception; the resolved path is not needed here.
                checked_device_path(name);
                break;
            case Route::spooler:
            case Route::cups:
                break;
        }
    } catch (const Error& e) {
        return e.code();
    }
    return std::nullopt;
}

bool is_safe_device_name(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char ch) {
        // The cast matters: where char is signed, the bytes of an accented UTF-8 letter are
        // negative and would count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F || c == '"';
    });
}

fs::path checked_device_path(std::string_view path) { return utils::checked_device_path(path); }

std::vector<std::string> first_non_empty(const std::vector<std::pair<std::string, ListStep>>& steps) {
    std::vector<std::string> last;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        try {
            last = steps[i].second();
            // An empty list from an earlier step does not end the search; from the last step it is
            // the answer.
            if (!last.empty() || i + 1 == steps.size()) return last;
        } catch (const std::exception& e) {
            log()->debug("{}: {}", steps[i].first, e.what());
            last.clear();
        }
    }
    return last;
}

std::vector<std::string> parse_lpstat(std::string_view output) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < output.size()) {
        const auto end = std::min(output.find('\n', pos), output.size());
        const std::string_view line = output.substr(pos, end - pos);
        // The blank belongs to the prefix, so only lines whose first word is exactly "printer"
        // count. "printer Till1 is idle" gives "Till1", and indented detail lines are passed over.
        if (line.starts_with("printer ")) {
            std::string_view rest = line.substr(8);
            while (!rest.empty() && text::is_space(rest.front())) rest.remove_prefix(1);
            const auto word_end = std::find_if(rest.begin(), rest.end(), [](char c) { return text::is_space(c); });
            // A line with nothing after the prefix gives no name, so the list holds no empty
            // entries.
            if (word_end != rest.begin()) names.emplace_back(rest.begin(), word_end);
        }
        pos = end + 1;
    }
    return names;
}

std::vector<std::string> fallback_serial_ports(std::string_view os,
                                               const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string> names;
    if (os == "windows") {
        // The Windows names are candidates only: `exists` is not asked, so a listed port may not
        // be there.
        for (int i = 1; i <= 16; ++i) names.push_back("COM" + std::to_string(i));
    } else if (os == "linux") {
        // Ordered by number first, then by kind: ttyUSB0, ttyS0, ttyACM0, ttyUSB1 and so on, as
        // far as they exist.
        for (int i = 0; i <= 3; ++i) {
            for (const char* kind : {"/dev/ttyUSB", "/dev/ttyS", "/dev/ttyACM"}) {
                std::string path = kind + std::to_string(i);
                if (exists(path)) names.push_back(std::move(path));
            }
        }
    }
    return names;
}

}  // namespace detail

}  // namespace tavrin::services::printing
