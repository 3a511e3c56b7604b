/*
 * Tests the bus that passes the till's state to the customer display. publish_display_state writes
 * customer_display.json by way of a temporary file and, if display_device.json asks for it, sends
 * a short text to a serial pole display; read_display_state reads the snapshot back. A reader gets
 * the default state whenever the file cannot be understood, and a failed write must leave the
 * previous file in place. Each test makes its ScopedDataDir first because both files live there,
 * and a pseudo-terminal plays the part of the pole.
 */
#include "tavrin/services/customer_display_bus.hpp"

#include "support/files.hpp"
#include "support/pty_capture.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

namespace {

using tavrin::testing::slurp;
using tavrin::testing::write_file;

namespace bus = tavrin::services::customer_display_bus;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;

// A state with both kinds of line, for the round trip. The bus stores the figures as given: the
// line totals here do not add up to the subtotal.
bus::DisplayState sample() {
    bus::DisplayState s;
    s.shop_name = "Loja S\xC3\xA3o Jo\xC3\xA3o";
    s.language = "en";
    s.subtotal_minor = 1000;
    s.tax_minor = 160;
    s.discount_minor = 40;
    s.tax_inclusive = true;
    s.total_minor = 1160;
    s.focus_product_id = 7;
    s.lines.push_back({7, "P\xC3\xA3o", 2, 500, 1000, std::nullopt, "2"});
    // 1500 grams at 40000 a kilogram come to 60000; the label carries the same weight in
    // kilograms.
    s.lines.push_back({9, "Queijo", 1500, 40000, 60000, "/img/q.png", "1,500 kg"});
    return s;
}

TEST(CustomerDisplayBus, SnapshotBytesAndRoundTrip) {
    tt::ScopedDataDir data;
    bus::DisplayState empty;
    bus::publish_display_state(empty);
    // Pins the exact bytes: one member to a line, no indentation, no line break at the end, and an
    // unset product id written as null.
    EXPECT_EQ(slurp(data / "customer_display.json"),
              "{\n\"shop_name\": \"TAVRIN\",\n\"language\": \"pt\",\n\"currency_code\": \"MZN\",\n"
              "\"subtotal_minor\": 0,\n\"tax_minor\": 0,\n\"discount_minor\": 0,\n\"tax_inclusive\": false,\n"
              "\"total_minor\": 0,\n\"focus_product_id\": null,\n"
              "\"thank_you\": false,\n\"lines\": []\n}");
    EXPECT_EQ(bus::read_display_state(), empty);

    const bus::DisplayState s = sample();
    bus::publish_display_state(s);
    const std::string text = slurp(data / "customer_display.json");
    EXPECT_NE(text.find("\"name\": \"P\xC3\xA3o\",\n"), std::string::npos) << text;  // not escaped
    EXPECT_NE(text.find("\"lines\": [\n{\n\"product_id\": 7,\n"), std::string::npos) << text;
    // An image path that is not set is written as null rather than left out.
    EXPECT_NE(text.find("\"image_path\": null,\n\"qty_label\": \"2\"\n},\n{\n"), std::string::npos) << text;
    EXPECT_EQ(bus::read_display_state(), s);
    EXPECT_FALSE(fs::exists(data / "customer_display.tmp"));

    // Clearing publishes a fresh state with just the shop, language and currency filled in, so the
    // lines of the last sale disappear.
    bus::clear_display_state("Shop", "en", "USD");
    const auto cleared = bus::read_display_state();
    EXPECT_EQ(cleared.shop_name, "Shop");
    EXPECT_EQ(cleared.currency_code, "USD");
    EXPECT_TRUE(cleared.lines.empty());
}

TEST(CustomerDisplayBus, ASnapshotThatCannotBeUnderstoodReadsAsTheDefault) {
    tt::ScopedDataDir data;
    EXPECT_EQ(bus::read_display_state(), bus::DisplayState{});  // no file
    // A complete, valid line. One bad case below cuts off its closing brace to add an unknown
    // member, and the good snapshot further down uses it whole.
    const std::string line = R"({"product_id": 1, "name": "A", "qty": 1, "unit_price_minor": 5, "line_total_minor": 5})";
    // The faults are a wrong type at the top, text that is no number, an unknown or missing line
    // member, an object in place of the list, and a file cut short. One fault discards the whole
    // snapshot, not just the member concerned.
    for (const std::string& bad : {
             std::string("[1, 2]"),
             std::string("{\"total_minor\": \"abc\"}"),
             std::string("{\"lines\": [") + line.substr(0, line.size() - 1) + ", \"extra\": 1}]}",
             std::string(R"({"lines": [{"product_id": 1, "qty": 1, "unit_price_minor": 5, "line_total_minor": 5}]})"),
             std::string(R"({"lines": {"a": 1}})"),
             std::string("{\"shop_name\": \"half"),
             std::string(""),
         }) {
        write_file(data / "customer_display.json", bad);
        EXPECT_EQ(bus::read_display_state(), bus::DisplayState{}) << bad;
    }
    // Totals given as text or with a fraction become whole numbers; truth values as a truth test.
    write_file(data / "customer_display.json",
               std::string(R"({"total_minor": "125", "tax_minor": 7.9, "thank_you": 0, "lines": [)") + line + "]}");
    auto got = bus::read_display_state();
    EXPECT_EQ(got.total_minor, 125);
    // The fraction is cut off, not rounded: 7.9 gives 7.
    EXPECT_EQ(got.tax_minor, 7);
    EXPECT_FALSE(got.thank_you);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].name, "A");
    write_file(data / "customer_display.json", R"({"thank_you": "yes"})");
    EXPECT_TRUE(bus::read_display_state().thank_you);
}

TEST(CustomerDisplayBus, AWriterFailingHalfWayLeavesTheLastGoodFile) {
    tt::ScopedDataDir data;
    bus::publish_display_state(bus::DisplayState{});
    const std::string good = slurp(data / "customer_display.json");

    bus::DisplayState big;
    // 200 names of 100 characters take at least 20,000 bytes, far beyond the 4096 allowed below.
    for (int i = 0; i < 200; ++i) big.lines.push_back({i, std::string(100, 'x'), 1, 1, 1, std::nullopt, ""});
    // Files may not grow past 4 KiB: the temporary file's write fails part way.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of ending the
    // process.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // An EXPECT and not an ASSERT: the test has to go on to restore the limit, which applies to
    // the whole process.
    EXPECT_ANY_THROW(bus::publish_display_state(big));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(slurp(data / "customer_display.json"), good);
    EXPECT_FALSE(fs::exists(data / "customer_display.tmp"));
}

// Publishes states under different device settings and compares the bytes that reach the pole.
TEST(CustomerDisplayBus, PolePushFollowsTheDeviceCache) {
    tt::ScopedDataDir data;
    tt::PtyCapture pole;
    // Rewrites display_device.json with the pseudo-terminal as the port; the next publish picks
    // the settings up from there.
    auto cache = [&](bool enabled, const char* mode, const char* format) {
        bus::write_display_device_cache(enabled, mode, pole.path(), 9600, format);
    };
    bus::DisplayState s;
    s.total_minor = 12345;

    cache(true, "both", "numeric");
    bus::publish_display_state(s);
    // Each message starts with a form feed. The literal is split because a hex escape takes in
    // every hex digit after it, so "\x0c123.45" would be read as one oversized escape.
    EXPECT_EQ(pole.take(), "\x0c" "123.45");
    s.thank_you = true;
    bus::publish_display_state(s);
    // After the thank-you the pole shows 0.00, although total_minor is still 12345.
    EXPECT_EQ(pole.take(), "\x0c" "0.00");

    cache(true, "serial", "text");
    s.language = "en";
    bus::publish_display_state(s);
    // The text format puts a line above the amount, separated by a carriage return and line feed.
    EXPECT_EQ(pole.take(), "\x0c" "Thank you!\r\n0.00");
    s.language = "pt-BR";
    bus::publish_display_state(s);
    EXPECT_EQ(pole.take(), "\x0c" "Obrigado!\r\n0.00");
    s.language = "";
    bus::publish_display_state(s);
    EXPECT_EQ(pole.take(), "\x0c" "Obrigado!\r\n0.00");

    s.thank_you = false;
    s.lines.push_back({3, "Queijo da Serra extra curado", 1500, 1, 1, std::nullopt, ""});
    bus::publish_display_state(s);
    // The upper line is cut to 20 characters: "1500x " takes 6 and leaves 14 for the name.
    EXPECT_EQ(pole.take(), "\x0c" "1500x Queijo da Serr\r\n123.45");
    s.lines.back().qty_label = "1,5 kg";  // weighed: the label's kilograms, not the grams
    bus::publish_display_state(s);
    // The longer prefix "1,5 kg " takes 7 of the 20 characters, so the name loses one more.
    EXPECT_EQ(pole.take(), "\x0c" "1,5 kg Queijo da Ser\r\n123.45");
    // A label that is a bare number counts as a number of pieces and gets the "x".
    s.lines.back().qty_label = "1500";
    bus::publish_display_state(s);
    EXPECT_EQ(pole.take(), "\x0c" "1500x Queijo da Serr\r\n123.45");
    s.lines.clear();
    bus::publish_display_state(s);
    // Without lines the upper line is blank, but its line break is still sent so that the total
    // stays on the lower one.
    EXPECT_EQ(pole.take(), "\x0c" "\r\n123.45");

    // Nothing goes to the pole when it is off, in window mode, or without a usable cache; the
    // snapshot is written all the same.
    for (const auto& [enabled, mode] : {std::pair{false, "serial"}, {true, "window"}, {true, ""}}) {
        cache(enabled, mode, "numeric");
        bus::publish_display_state(s);
        EXPECT_EQ(pole.take(), "") << mode;
    }
    // Text that is not JSON, and JSON that is not an object, both count as no device settings.
    for (const std::string& bad : {std::string("not json"), std::string("[]")}) {
        write_file(data / "display_device.json", bad);
        s.total_minor = 1;
        bus::publish_display_state(s);
        EXPECT_EQ(pole.take(), "");
        EXPECT_EQ(bus::read_display_state().total_minor, 1);
    }
    fs::remove(data / "display_device.json");
    EXPECT_NO_THROW(bus::publish_display_state(s));
    // A missing settings file reads as an empty object, not as an error.
    EXPECT_EQ(bus::read_display_device_cache(), nlohmann::json::object());
}

}  // namespace
