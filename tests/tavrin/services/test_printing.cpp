/*
 * Checks the printing service from its stored settings down to the bytes that reach a printer, a
 * drawer or a pole display. The settings tests run against a database and compare what is stored
 * with what is read back. The output tests replace the far end with something that records: a
 * capturing network printer, shell scripts standing in for the CUPS programs, or a pseudo-terminal
 * in place of a device. A test then sends a job through the public functions and compares the
 * captured stream byte for byte. FakeCups installs a process-wide lookup hook, so one instance has
 * to stay alive for as long as the service may look programs up.
 */
#include "tavrin/services/printing.hpp"

#include "support/files.hpp"
#include "support/capturing_printer.hpp"

#include "support/pty_capture.hpp"
#include "support/test_env.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/error.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/utils/spawn.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using tavrin::testing::slurp;

using namespace tavrin;
namespace printing = tavrin::services::printing;
namespace settings = tavrin::services::settings;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
using db::Session;
using printing::detail::Route;

using tavrin::testing::CapturingPrinter;

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
    // Binds to port 0, lets the system choose a free port, reads that number back and closes the
    // socket. Since listen() is not called, a later connection to the number is refused at once
    // instead of waiting for a timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // getsockname() takes the buffer size in and writes the real size out, so this has to be a
    // variable holding the full size beforehand.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    // The port comes back in network byte order; callers put it into "host:port" text and need the
    // host's order.
    return ntohs(sa.sin_port);
}

// Fake `lp` and `lpstat` programs: each call appends its arguments (one per line) and then its
// standard input to calls/<n>; the exit status is read from the file "status".
class FakeCups {
public:
    FakeCups() {
        // lp exists from the start and prints nothing; a script for lpstat is written once a test
        // calls set_lpstat_output().
        write_script("lp", "");
        // Both scripts end with the number in this file, so it has to exist before the first call.
        std::ofstream(dir_ / "status") << "0";
        // The lookup is shared by the whole process and the lambda keeps a pointer to this object,
        // which is why the destructor must take it out again.
        utils::set_executable_lookup([this](const std::string& name) -> std::optional<fs::path> {
            if (name == "lp" || name == "lpstat") return dir_ / name;
            return std::nullopt;  // powershell, wmic and anything else: not installed
        });
    }
    // An empty function removes the hook, so no later lookup runs a lambda whose object is gone.
    ~FakeCups() { utils::set_executable_lookup({}); }
    // Applies to lp and lpstat alike, from the next call on, because the scripts read the file
    // each time they run.
    void set_status(int status) { std::ofstream(dir_ / "status") << status; }
    void set_lpstat_output(const std::string& out) { write_script("lpstat", out); }
    // Each call's argv (without the program) and its stdin.
    std::vector<std::pair<std::vector<std::string>, std::string>> calls() const {
        // Calls are numbered from 1 without gaps, so the loop ends at the first missing args file.
        // lp and lpstat share one numbering, which keeps their calls in the order they were made.
        std::vector<std::pair<std::vector<std::string>, std::string>> out;
        for (int n = 1; fs::exists(dir_ / ("args." + std::to_string(n))); ++n) {
            std::vector<std::string> args;
            // One line is one argument: "-d", "Front Desk" gives two lines, and the blank inside
            // the name does not split it.
            std::istringstream lines(slurp(dir_ / ("args." + std::to_string(n))));
            std::string line;
            while (std::getline(lines, line)) args.push_back(line);
            out.emplace_back(args, slurp(dir_ / ("stdin." + std::to_string(n))));
        }
        return out;
    }

private:
    // The wanted output goes into a file of its own that the script prints with cat, so quotes and
    // line ends in it need no shell escaping.
    void write_script(const std::string& name, const std::string& output) {
        const fs::path out_file = dir_ / (name + ".out");
        std::ofstream(out_file) << output;
        const fs::path p = dir_ / name;
        // The script takes the first number without an args file, so calls have to follow one
        // another for the numbering to hold. The stream is a temporary and is closed at the end of
        // this statement, before the file is made executable.
        std::ofstream(p) << "#!/bin/sh\n"
                            "d='" << dir_.string() << "'\n"
                            "n=1; while [ -e \"$d/args.$n\" ]; do n=$((n+1)); done\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.$n\"\n"
                            "cat > \"$d/stdin.$n\"\n"
                            "cat \"" << out_file.string() << "\"\n"
                            "exit $(cat \"$d/status\")\n";
        // A file made by ofstream has no execute permission, and the service starts these scripts
        // as programs.
        fs::permissions(p, fs::perms::owner_all);
    }
    // Has to be declared before dir_, which is initialised from it; members are built in the order
    // of their declaration.
    tt::TempDir tmp_;
    fs::path dir_ = tmp_.path();
};

// Every text job: initialise, select code page 850, the text, the cut.
std::string cp850_stream(const std::string& body_crlf) {
    // The caller passes the body already in code page 850 with CR LF line ends, closing line ends
    // included: the text "x" is expected as "x\r\n\r\n".
    return std::string("\x1b\x40\x1b\x74\x02", 5) + body_crlf + std::string(printing::ESC_POS_CUT);
}

// ---- Settings ----

class PrinterSettingsTest : public tt::DbTest {};

TEST_P(PrinterSettingsTest, StoredValuesReadByTheirRules) {
    tt::ScopedDataDir data;
    in_session([](Session& s) {
        const auto defaults = printing::get_printer_config(s);
        EXPECT_EQ(defaults, printing::PrinterConfig{});
        EXPECT_EQ(printing::get_display_config(s), printing::DisplayConfig{});

        // Numbers are read with blanks trimmed. A paper width that is unknown or no number becomes
        // 80, while 58 and 76 are kept. Copies are held between 1 and 5: "9" gives 5, "0" and "-3"
        // give 1, and so does the unreadable "x".
        struct Case {
            const char* paper;
            int paper_want;
            const char* copies;
            int copies_want;
        } cases[] = {{" 58 ", 58, "9", 5}, {"100", 80, "0", 1}, {"abc", 80, "-3", 1}, {"", 80, "x", 1}, {"76", 76, "3", 3}};
        for (const auto& c : cases) {
            settings::set_setting(s, printing::K_PAPER, c.paper);
            settings::set_setting(s, printing::K_COPIES, c.copies);
            const auto got = printing::get_printer_config(s);
            EXPECT_EQ(got.paper_width_mm, c.paper_want) << c.paper;
            EXPECT_EQ(got.copies, c.copies_want) << c.copies;
        }
        // Flags are compared exactly: "True" with a capital letter does not count as true.
        settings::set_setting(s, printing::K_AUTO_PRINT, "True");
        settings::set_setting(s, printing::K_RECEIPT_LANG, "");
        settings::set_setting(s, printing::K_DISP_MODE, "pole");
        // The unknown mode "pole", the upper-case "TEXT" and the unreadable baud rate each fall
        // back to their default: window, numeric and 9600.
        settings::set_setting(s, printing::K_DISP_FORMAT, "TEXT");
        settings::set_setting(s, printing::K_DISP_BAUD, "abc");
        settings::set_setting(s, printing::K_DISP_ON, "false");
        settings::set_setting(s, printing::K_DISP_PORT, "");
        const auto p = printing::get_printer_config(s);
        EXPECT_FALSE(p.auto_print);
        EXPECT_TRUE(p.kick_drawer);  // missing counts as "true"
        EXPECT_EQ(p.receipt_language, "ui");
        const auto d = printing::get_display_config(s);
        EXPECT_EQ(d.mode, "window");
        EXPECT_EQ(d.format, "numeric");
        EXPECT_EQ(d.baudrate, 9600);
        EXPECT_FALSE(d.enabled);
        EXPECT_EQ(d.port, "");  // none chosen: no port of a fixed name is assumed
    });
}

TEST_P(PrinterSettingsTest, SavingWritesTheKeysAndTheDeviceCache) {
    tt::ScopedDataDir data;
    in_session([&](Session& s) {
        // Copies are limited when written, 7 becoming 5, whereas the paper width is stored as
        // given and corrected on reading. An empty language is stored as "ui".
        printing::save_printer_config(s, {"10.0.0.5:9100", 100, 7, "", false, true});
        EXPECT_EQ(settings::get_setting(s, printing::K_COPIES), "5");
        EXPECT_EQ(settings::get_setting(s, printing::K_PAPER), "100");  // written unchanged, read as 80
        EXPECT_EQ(settings::get_setting(s, printing::K_RECEIPT_LANG), "ui");
        EXPECT_EQ(settings::get_setting(s, printing::K_AUTO_PRINT), "false");
        EXPECT_EQ(printing::get_printer_config(s).paper_width_mm, 80);

        // Empty mode and format and a baud rate of 0 are replaced by the defaults before writing.
        // The cache is compared as text, so key order and spacing count as well.
        printing::save_display_config(s, {true, "", "", "", 0});
        EXPECT_EQ(settings::get_setting(s, printing::K_DISP_BAUD), "9600");
        EXPECT_EQ(slurp(data / "display_device.json"),
                  R"({"enabled": true, "mode": "window", "format": "numeric", "port": "", "baudrate": 9600})");
        printing::save_display_config(s, {false, "both", "text", "/dev/ttyS\xC3\xA3", 19200});
        EXPECT_EQ(printing::get_display_config(s), (printing::DisplayConfig{false, "both", "text", "/dev/ttyS\xC3\xA3", 19200}));
        EXPECT_EQ(slurp(data / "display_device.json"),
                  "{\"enabled\": false, \"mode\": \"both\", \"format\": \"text\", \"port\": \"/dev/ttyS\xC3\xA3\", "
                  "\"baudrate\": 19200}");
    });
    // A cache that cannot be written does not fail the save.
    fs::remove(data / "display_device.json");
    // A directory with the cache's name makes opening it for writing fail, whatever rights the
    // test runs with.
    fs::create_directory(data / "display_device.json");
    in_session([&](Session& s) { EXPECT_NO_THROW(printing::save_display_config(s, {})); });
}

// TEST_P cases run just for the parameters their suite is instantiated with, which is done here.
TAVRIN_DB_TEST_SUITE(PrinterSettingsTest);

// A configured language that is supported wins over the one of the interface, blanks around it
// ignored. "fr", "ui" and an empty value fall through to the interface's language, and if that is
// empty too the result is "pt".
TEST(PrinterSettings, ReceiptLocaleAndCharactersPerLine) {
    struct Case {
        const char* configured;
        const char* ui;
        const char* want;
    } cases[] = {{"fr", "en", "en"}, {"ui", "", "pt"}, {" en ", "pt", "en"}, {"", "en", "en"}, {"pt", "en", "pt"}};
    for (const auto& c : cases) {
        printing::PrinterConfig config;
        config.receipt_language = c.configured;
        EXPECT_EQ(printing::resolve_receipt_locale(config, c.ui), c.want) << c.configured;
    }
    // Widths outside the known ones, 100 and 0 here, get the 42 columns of 80 mm paper.
    for (auto [width, chars] : {std::pair{58, 32}, {76, 40}, {80, 42}, {100, 42}, {0, 42}}) {
        EXPECT_EQ(printing::chars_for_paper(width), chars) << width;
    }
}

// ---- Discovery ----

TEST(PrinterDiscovery, CupsListTakesThePrinterLinesOnly) {
    FakeCups cups;
    // The name is the second word of a line that starts with "printer". The indented description
    // contains that word without starting with it and must not give an entry; a disabled printer
    // is listed all the same.
    cups.set_lpstat_output(
        "printer Kitchen is idle.  enabled since Mon 01 Jan\n"
        "\tDescription: kitchen printer\n"
        "printer Front_Desk disabled since Tue\n"
        "scheduler is running\n");
    EXPECT_EQ(printing::get_printer_names(), (std::vector<std::string>{"Kitchen", "Front_Desk"}));
    ASSERT_EQ(cups.calls().size(), 1u);
    EXPECT_EQ(cups.calls()[0].first, (std::vector<std::string>{"-p"}));
    // The script still prints its list, so the empty result shows that a failing exit status
    // discards the output.
    cups.set_status(1);
    EXPECT_TRUE(printing::get_printer_names().empty());
}

// The steps are tried in order. One that throws counts as one that found nothing, and the first
// list with an entry is the answer.
TEST(PrinterDiscovery, WindowsChainTakesTheFirstNonEmptyList) {
    using Steps = std::vector<std::pair<std::string, printing::detail::ListStep>>;
    const auto fail = []() -> std::vector<std::string> { throw std::runtime_error("no"); };
    const auto none = [] { return std::vector<std::string>{}; };
    const auto some = [] { return std::vector<std::string>{"HP"}; };
    // A second filled list after the first: the result has to stay "HP" alone, which shows that
    // lists are not merged.
    const auto other = [] { return std::vector<std::string>{"Epson"}; };
    EXPECT_EQ(printing::detail::first_non_empty(Steps{{"spooler", none}, {"wmi", fail}, {"ps", some}, {"wmic", other}}),
              std::vector<std::string>{"HP"});
    EXPECT_TRUE(printing::detail::first_non_empty(Steps{{"spooler", none}, {"wmi", fail}, {"ps", none}, {"wmic", none}})
                    .empty());
    EXPECT_TRUE(printing::detail::first_non_empty(Steps{{"ps", none}, {"wmic", fail}}).empty());
}

TEST(PrinterDiscovery, SerialFallbackOrdersByNumberBeforeKind) {
    // Stands in for a check of the file system, so the result does not depend on the machine's own
    // ports.
    const auto present = [](const std::string& p) { return p == "/dev/ttyS0" || p == "/dev/ttyUSB1"; };
    EXPECT_EQ(printing::detail::fallback_serial_ports("linux", present),
              (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB1"}));
    // The presence check knows none of the COM names, yet all sixteen come back: for Windows the
    // names are offered without probing.
    const auto windows = printing::detail::fallback_serial_ports("windows", present);
    ASSERT_EQ(windows.size(), 16u);
    EXPECT_EQ(windows.front(), "COM1");
    EXPECT_EQ(windows.back(), "COM16");
    EXPECT_TRUE(printing::detail::fallback_serial_ports("freebsd", present).empty());
    // The real ports differ from machine to machine, so the absence of an exception is the one
    // thing checked.
    EXPECT_NO_THROW(printing::list_serial_ports());
}

// ---- Receipts and the drawer ----

TEST(ReceiptOutput, RoutesByPrinterName) {
    // The two routes are for the flag true, meaning Windows, and false. An address or a device
    // path goes the same way on both; a plain queue name goes to the spooler on one and to CUPS on
    // the other. "1.2.3:9100" is an incomplete address and is not taken for a host name despite
    // its port.
    struct Case {
        const char* name;
        Route windows;
        Route other;
    } cases[] = {
        {"10.0.0.5", Route::network, Route::network},
        {"10.0.0.5:515", Route::network, Route::network},
        {"printer.local:9100", Route::network, Route::network},  // a host name with its port
        {"printer.local", Route::spooler, Route::cups},
        {"1.2.3:9100", Route::spooler, Route::cups},
        {"1.2.3", Route::spooler, Route::cups},
        {"1.2.3.4.5", Route::spooler, Route::cups},
        {"/dev/usb/lp0", Route::device, Route::device},
        {"Kitchen", Route::spooler, Route::cups},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printing::detail::route_for(c.name, true), c.windows) << c.name;
        EXPECT_EQ(printing::detail::route_for(c.name, false), c.other) << c.name;
    }
    // Without a port the target is 9100.
    EXPECT_EQ(printing::detail::network_target("10.0.0.5"), (std::pair<std::string, int>{"10.0.0.5", 9100}));
    EXPECT_EQ(printing::detail::network_target("10.0.0.5:515"), (std::pair<std::string, int>{"10.0.0.5", 515}));
    // The number does not fit a port, so the target is an error and is not cut down to 16 bits.
    EXPECT_THROW(printing::detail::network_target("10.0.0.5:70000"), tavrin::Error);

    // What a typed printer name is checked against: the refusals of the routes themselves.
    struct Typed {
        // An empty problem means the name is accepted, as the empty name is, which stands for no
        // printer. "/dev/null" passes because it exists as a character device, while
        // "/dev/../etc/passwd" starts with /dev and still ends outside it. A blank in front makes
        // a queue name invalid, a blank inside does not.
        const char* name;
        std::optional<std::string> problem;
    } typed[] = {
        {"", std::nullopt},
        {"127.0.0.1:9100", std::nullopt},
        {"printer.local:9100", std::nullopt},
        {"Front Desk", std::nullopt},
        {"/dev/null", std::nullopt},
        {"127.0.0.1:70000", "invalid_port"},
        {"127.0.0.1:0", "invalid_port"},
        {"256.0.0.1", "invalid_address"},
        {"/dev/tavrin-missing", "device_refused"},
        {"/dev/../etc/passwd", "device_refused"},
        {"a\"b", "invalid_printer_name"},
        {" Front Desk", "invalid_printer_name"},
    };
    for (const auto& c : typed) EXPECT_EQ(printing::detail::printer_name_problem(c.name), c.problem) << c.name;
}

// A host name with a port reaches the printer behind it.
TEST(ReceiptOutput, AHostNameWithAPortIsANetworkPrinter) {
    CapturingPrinter printer;
    const std::string address = printer.address();
    // Keeps the colon and the port of the capturing printer's address and puts a name in place of
    // the number, so the name has to be resolved first.
    const std::string by_name = "localhost" + address.substr(address.find(':'));
    ASSERT_TRUE(printing::print_receipt_text("x", {.printer_name = by_name, .paper_width_mm = 80, .copies = 1,
                                                   .pdf_path = std::nullopt}));
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_EQ(printer.jobs()[0], cp850_stream("x\r\n\r\n"));
}

TEST(ReceiptOutput, WrapsByCodePointsWithoutAddingALine) {
    const std::string fifty(50, 'a');
    // 58 mm paper has 32 columns, so 50 letters become 32 and 18.
    EXPECT_EQ(printing::wrap_receipt(fifty, 58), std::string(32, 'a') + "\n" + std::string(18, 'a'));
    // Three line ends become two: the last one closes its line and opens no new one.
    EXPECT_EQ(printing::wrap_receipt("x\n\n\n", 80), "x\n\n");
    std::string accented;
    for (int i = 0; i < 33; ++i) accented += "\xC3\xA9";  // 33 x "é", 66 bytes
    // The break falls after 32 characters, which is byte 64. Counting bytes would break after 16
    // letters.
    EXPECT_EQ(printing::wrap_receipt(accented, 58), accented.substr(0, 64) + "\n\xC3\xA9");
    EXPECT_EQ(printing::wrap_receipt("", 80), "");
}

// A line too long for the paper breaks between words: no word is split and nothing is left alone.
TEST(ReceiptOutput, WrapsAtWords) {
    struct Case {
        const char* text;
        int paper;
        const char* want;
    };
    // On 58 mm paper the second case shows the exact fit: the text up to and including the slash
    // is 32 characters, so the slash stays on the first line and the blank behind it is dropped.
    const Case cases[] = {
        // 43 characters on 42 columns: "!" stays with its word
        {"Obrigado pela sua prefer\xC3\xAAncia! / Thank you!", 80,
         "Obrigado pela sua prefer\xC3\xAAncia! / Thank\nyou!"},
        {"Obrigado pela sua prefer\xC3\xAAncia! / Thank you!", 58,
         "Obrigado pela sua prefer\xC3\xAAncia! /\nThank you!"},
        // a blank right at the edge: the whole width is used and the blank dropped
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", 58, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nbbb"},
        // a word wider than the paper after a short one: the short one stays alone, the long is cut
        {"ab cccccccccccccccccccccccccccccccccccc", 58, "ab\ncccccccccccccccccccccccccccccccc\ncccc"},
        {"short line\nanother one", 58, "short line\nanother one"},
    };
    for (const Case& c : cases) EXPECT_EQ(printing::wrap_receipt(c.text, c.paper), c.want) << c.text;
}

TEST(ReceiptOutput, NetworkPrinterGetsTheExactStreamForEachPaperWidth) {
    CapturingPrinter printer;
    for (int width : {58, 76, 80}) {
        const int w = printing::chars_for_paper(width);
        // Three more than fit, so each width gives one full line and a rest of "===" without a
        // blank to break at.
        const std::string long_line(w + 3, '=');
        // The literal is split before "car" because a hex escape takes every hex digit that
        // follows, and "c" and "a" are hex digits.
        const std::string text = "Caf\xC3\xA9 & a\xC3\xA7\xC3\xBA" "car \xE2\x82\xAC\n" + long_line + "\nend\n\n\n";
        ASSERT_TRUE(printing::print_receipt_text(text, {.printer_name = printer.address(), .paper_width_mm = width,
                                                        .copies = 1, .pdf_path = std::nullopt}));
        // In code page 850 the three accented letters are the single bytes 82, 87 and A3. The euro
        // sign has no place there and is sent as "?".
        const std::string expected = "Caf\x82 & a\x87\xA3" "car ?\r\n" + std::string(w, '=') + "\r\n===\r\nend" +
                                     "\r\n\r\n\r\n\r\n";  // the text's two final empty lines, then two more
        // The printer keeps the jobs of the earlier widths too, so the newest is the last one.
        const auto jobs = printer.jobs();
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(jobs.back(), cp850_stream(expected)) << width;
        // The job ends in the feed and one cut, never two cuts in a row.
        const std::string cut("\x1d\x56", 2);
        std::size_t cuts = 0;
        for (auto at = jobs.back().find(cut); at != std::string::npos; at = jobs.back().find(cut, at + 1)) ++cuts;
        EXPECT_EQ(cuts, 1u) << width;
        // The tail is a feed of three lines followed by the cut command.
        EXPECT_TRUE(jobs.back().ends_with(std::string("\x1b\x64\x03\x1d\x56\x01", 6))) << width;
    }
    EXPECT_EQ(printer.jobs().size(), 3u);
}

// No copies given and 0 both mean one job, 9 is limited to 5. A copy is a job of its own on the
// network, not a number inside the stream.
TEST(ReceiptOutput, CopiesAreClampedAndTheDrawerPulseIsFiveBytes) {
    struct Case {
        std::optional<int> copies;
        std::size_t jobs;
    } cases[] = {{0, 1}, {std::nullopt, 1}, {9, 5}, {2, 2}};
    for (const auto& c : cases) {
        // A new printer for each case, so the count starts at zero.
        CapturingPrinter printer;
        EXPECT_TRUE(printing::print_receipt_text("x", {.printer_name = printer.address(), .paper_width_mm = 80,
                                                       .copies = c.copies, .pdf_path = std::nullopt}));
        EXPECT_EQ(printer.jobs().size(), c.jobs);
    }
    CapturingPrinter drawer;
    EXPECT_TRUE(printing::open_cash_drawer(drawer.address()));
    ASSERT_EQ(drawer.jobs().size(), 1u);
    // The length is needed: the third byte is zero, and without it the string would end after two
    // bytes.
    EXPECT_EQ(drawer.jobs()[0], std::string("\x1b\x70\x00\x19\xfa", 5));
    EXPECT_FALSE(printing::open_cash_drawer(""));
}

TEST(ReceiptOutput, FailuresGiveFalseAndTheRawRouteFallsBackToThePdf) {
    // Has to be in place before the first print, so that an lp call lands in the recording and not
    // in a real queue.
    FakeCups cups;
    tt::TempDir dir;
    const fs::path pdf = dir / "SALE-1.pdf";
    // Nothing here reads the PDF's content; that the file exists decides.
    std::ofstream(pdf) << "%PDF";
    const std::string refused = "127.0.0.1:" + std::to_string(closed_port());

    // No printer: true exactly when the PDF exists, nothing sent.
    EXPECT_TRUE(printing::print_receipt_text("x", {.printer_name = "", .paper_width_mm = 80, .copies = 1, .pdf_path = pdf}));
    EXPECT_FALSE(printing::print_receipt_text("x", {.printer_name = "", .paper_width_mm = 80, .copies = 1,
                                                    .pdf_path = dir / "none.pdf"}));
    // With the default options there is neither a printer nor a PDF, hence nothing that could
    // count as done.
    EXPECT_FALSE(printing::print_receipt_text("x"));
    EXPECT_TRUE(cups.calls().empty());

    // A refused connection: false, or the PDF through lp for each copy.
    EXPECT_FALSE(printing::print_receipt_text("x", {.printer_name = refused, .paper_width_mm = 80, .copies = 1,
                                                    .pdf_path = std::nullopt}));
    EXPECT_TRUE(printing::print_receipt_text("x", {.printer_name = refused, .paper_width_mm = 80, .copies = 2, .pdf_path = pdf}));
    auto calls = cups.calls();
    // Two copies make two lp calls. The print before it had no PDF to fall back to and added none.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, (std::vector<std::string>{"-d", refused, pdf.string()}));

    // A port above 65535 fails the whole print (no PDF fallback, no further copies).
    EXPECT_FALSE(printing::print_receipt_text("x", {.printer_name = "127.0.0.1:70000", .paper_width_mm = 80,
                                                    .copies = 3, .pdf_path = pdf}));
    EXPECT_FALSE(printing::open_cash_drawer("127.0.0.1:70000"));
    EXPECT_FALSE(printing::open_cash_drawer(refused));
    // Still the two calls from before: neither the impossible port nor the drawer, which has no
    // PDF, reached lp.
    EXPECT_EQ(cups.calls().size(), 2u);
}

TEST(ReceiptOutput, CupsQueueGetsTheStreamOnStandardInput) {
    FakeCups cups;
    EXPECT_TRUE(printing::print_receipt_text("Ol\xC3\xA1\n", {.printer_name = "Front Desk", .paper_width_mm = 80,
                                                              .copies = 1, .pdf_path = std::nullopt}));
    EXPECT_TRUE(printing::open_cash_drawer("Front Desk"));
    // From here lp still runs and is recorded, but its exit status makes the service report
    // failure.
    cups.set_status(2);
    EXPECT_FALSE(printing::open_cash_drawer("Front Desk"));
    EXPECT_FALSE(printing::print_receipt_text("x", {.printer_name = "Front Desk", .paper_width_mm = 80, .copies = 1,
                                                    .pdf_path = std::nullopt}));
    // A name that could break out of a quoted argument elsewhere is refused before use.
    EXPECT_FALSE(printing::open_cash_drawer("Front\"Desk"));
    EXPECT_FALSE(printing::print_receipt_text("x", {.printer_name = "a\nb", .paper_width_mm = 80, .copies = 1,
                                                    .pdf_path = std::nullopt}));
    const auto calls = cups.calls();
    // The receipt, the drawer and the two calls that failed with status 2. The two refused names
    // are missing because they are turned away before lp is started.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].first, (std::vector<std::string>{"-d", "Front Desk", "-o", "raw", "-n", "1"}));
    EXPECT_EQ(calls[0].second, cp850_stream("Ol\xA0\r\n\r\n"));  // a final line end starts no new line
    // A pulse goes without a number of copies, a receipt with one.
    EXPECT_EQ(calls[1].first, (std::vector<std::string>{"-d", "Front Desk", "-o", "raw"}));
    EXPECT_EQ(calls[1].second, std::string(printing::DEFAULT_DRAWER_CMD));
}

TEST(ReceiptOutput, DeviceRouteWritesOnlyToACharacterDeviceUnderDev) {
    // A pseudo-terminal is a real character device under /dev, so it passes the same checks as a
    // printer's device file.
    tt::PtyCapture device;
    EXPECT_TRUE(printing::print_receipt_text("A\n", {.printer_name = device.path(), .paper_width_mm = 80, .copies = 1,
                                                     .pdf_path = std::nullopt}));
    EXPECT_EQ(device.take(), cp850_stream("A\r\n\r\n"));  // raw: no CR added on a tty
    EXPECT_TRUE(printing::open_cash_drawer(device.path()));
    EXPECT_EQ(device.take(), std::string(printing::DEFAULT_DRAWER_CMD));

    // A regular file under /dev (tmpfs /dev/shm) and a path that leaves /dev are refused and
    // never created or truncated.
    const fs::path shm_file = fs::path("/dev/shm") / ("tavrin-test-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs on one machine apart. The content is compared at
    // the end to show that the file was not opened for truncation.
    std::ofstream(shm_file) << "keep";
    tt::TempDir dir;
    // The leading slash of the temporary path is cut off, so the whole reads as a path under /dev
    // while it resolves to "x" in the temporary directory.
    const std::string escaping = "/dev/../" + (dir / "x").string().substr(1);
    for (const std::string& name : {shm_file.string(), escaping, std::string("/dev/tavrin-missing")}) {
        EXPECT_FALSE(printing::print_receipt_text("A", {.printer_name = name, .paper_width_mm = 80, .copies = 1,
                                                        .pdf_path = std::nullopt}))
            << name;
        EXPECT_FALSE(printing::open_cash_drawer(name)) << name;
    }
    EXPECT_EQ(slurp(shm_file), "keep");
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists("/dev/tavrin-missing"));
    fs::remove(shm_file);
}

// ---- Pole display ----

TEST(PoleDisplay, FormatsAmountsForANumericDisplay) {
    // The amount is in minor units and padded on the left. If it is too wide, the last characters
    // stay: 12345678.90 on 8 columns becomes "45678.90". A negative amount shows as zero. Places
    // are held between 0 and 4, so -1 gives "750", and a width of 0 or less neither pads nor cuts.
    struct Case {
        std::int64_t amount;
        int places;
        int width;
        const char* want;
    } cases[] = {
        {750, 2, 8, "    7.50"},     {1234567890, 2, 8, "45678.90"},
        {-500, 2, 8, "    0.00"},    {750, 0, 8, "     750"},
        {5, 2, 8, "    0.05"},       {750, 7, 0, "0.0750"},  // places clamped to 4, width 0 leaves it
        {750, -1, 3, "750"},         {12345, 2, -1, "123.45"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printing::format_price_display(c.amount, c.places, c.width), c.want) << c.amount;
    }
}

TEST(PoleDisplay, WritesFormFeedThenTheTextOnTheSerialPort) {
    tt::PtyCapture pole;
    // The blanks that pad the price are taken off again before sending, and a text that is no
    // number is sent as "0.00".
    EXPECT_TRUE(printing::send_price_display("    7.50", pole.path()));
    EXPECT_EQ(pole.take(), "\x0c" "7.50");
    EXPECT_TRUE(printing::send_price_display("abc", pole.path(), 19200));
    EXPECT_EQ(pole.take(), "\x0c" "0.00");

    // Rows are cut to 40 characters and the first four are sent, so "five" and "six" are lost. The
    // empty third row keeps its line, and nothing follows the last row.
    const std::vector<std::string> rows = {"P\xC3\xA3o", std::string(45, 'b'), "", "four", "five", "six"};
    EXPECT_TRUE(printing::send_text_display(rows, pole.path()));
    EXPECT_EQ(pole.take(), "\x0c" "P\xC6o\r\n" + std::string(40, 'b') + "\r\n\r\nfour");
    EXPECT_TRUE(printing::send_text_display(std::string(45, 'c'), pole.path()));
    EXPECT_EQ(pole.take(), "\x0c" + std::string(45, 'c'));  // a single text is sent whole

    EXPECT_FALSE(printing::send_price_display("1.00", "COM1"));
    EXPECT_FALSE(printing::send_text_display("x", "/dev/null/../../etc/passwd"));
    // The port itself works, as the calls above show, so the failure comes from the rate.
    EXPECT_FALSE(printing::send_price_display("1.00", pole.path(), 12345));  // no such baud rate
}

}  // namespace
