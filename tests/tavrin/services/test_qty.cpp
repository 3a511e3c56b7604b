/*
 * Checks the quantity helpers of a sales line: cleaning up how an item is sold, converting between
 * kilograms and whole grams, formatting labels, pricing a line and reading weight barcodes. Most
 * tests walk a table of inputs and expected outputs, and the tests share no state, so they can run
 * in any order. The rule tying them together is that an item sold by weight carries its quantity
 * as integer grams, while other items carry a plain count. Fractions are rounded half away from
 * zero when converting and pricing.
 */
#include "tavrin/services/qty.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qty = tavrin::services::qty;
using tavrin::utils::Decimal;
using tavrin::utils::DecimalError;

namespace {

std::optional<std::string_view> none() { return std::nullopt; }

TEST(QtyNormalize, SoldBy) {
    struct Case {
        std::optional<std::string_view> in;
        const char* out;
    };
    // Trimming and lowercasing come before an exact match on "weight". Near misses such as
    // "weighed" or "wei ght", as well as blank or absent text, fall back to "unit" and raise no
    // error.
    const std::vector<Case> cases = {
        {"weight", "weight"}, {"  Weight \t", "weight"}, {"WEIGHT", "weight"}, {"unit", "unit"},
        {"kg", "unit"},       {"weighed", "unit"},       {"", "unit"},          {"   ", "unit"},
        {none(), "unit"},     {"wei ght", "unit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qty::normalize_sold_by(c.in), c.out) << (c.in ? std::string(*c.in) : "<none>");
    }
}

TEST(QtyNormalize, UnitOfMeasure) {
    struct Case {
        std::optional<std::string_view> sold_by;
        std::optional<std::string_view> uom;
        const char* out;
    };
    // Selling by weight forces "kg" and ignores the given unit, so "BOX" is dropped. Otherwise the
    // unit is trimmed and lowercased, with "pcs" for blank or absent. In the last row "kg" is not
    // a valid way of selling, so it counts as "unit", and the result comes from lowercasing "Kg".
    const std::vector<Case> cases = {
        {"weight", "BOX", "kg"}, {" Weight ", none(), "kg"}, {"unit", "  BOX ", "box"}, {"unit", "", "pcs"},
        {"unit", "  ", "pcs"},   {"unit", none(), "pcs"},    {none(), "Lt", "lt"},     {"kg", "Kg", "kg"},
    };
    for (const auto& c : cases) EXPECT_EQ(qty::normalize_uom(c.sold_by, c.uom), c.out);
    EXPECT_EQ(qty::normalize_uom("unit"), "pcs");
}

TEST(QtyConvert, KgToGrams) {
    struct Case {
        const char* kg;
        std::int64_t grams;
    };
    // Rounding happens at the gram: 1.2345 kg is 1234.5 g and becomes 1235, while 0.0004 kg is 0.4
    // g and becomes 0. Negative weights clamp to 0 here, whereas grams_to_kg keeps the sign.
    const std::vector<Case> cases = {
        {"1.2345", 1235}, {"1.2344", 1234}, {"0.0005", 1}, {"0.0004", 0}, {"-2", 0},
        {"0", 0},         {"0.1", 100},     {"1.25", 1250}, {" 3 ", 3000}, {"1e-3", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qty::kg_to_grams(std::string_view(c.kg)), c.grams) << c.kg;
        EXPECT_EQ(qty::kg_to_grams(Decimal::parse(c.kg)), c.grams) << c.kg;
    }
    EXPECT_EQ(qty::kg_to_grams(Decimal(2)), 2000);
    // An absent weight is 0, but blank text throws, as the next test shows, so the two must stay
    // distinct.
    EXPECT_EQ(qty::kg_to_grams(std::nullopt), 0);
}

TEST(QtyConvert, KgToGramsRejectsBadInput) {
    for (const char* bad : {"", "  ", "abc", "1,5", "nan", "inf", "1.2.3", "--1"}) {
        EXPECT_THROW(qty::kg_to_grams(std::string_view(bad)), DecimalError) << bad;
    }
    // EXPECT_THROW checks only the exception type, so the error code needs a catch block. The text
    // is a valid number, but multiplied by 1000 it is far beyond the 64-bit range.
    try {
        qty::kg_to_grams(std::string_view("99999999999999999999"));
        FAIL() << "expected an overflow";
    } catch (const DecimalError& e) {
        EXPECT_EQ(e.code(), "decimal_overflow");
    }
}

TEST(QtyConvert, GramsToKg) {
    EXPECT_EQ(qty::grams_to_kg(1).to_string(), "0.001");
    EXPECT_EQ(qty::grams_to_kg(1250).to_string(), "1.250");
    EXPECT_EQ(qty::grams_to_kg(0).to_string(), "0.000");
    EXPECT_EQ(qty::grams_to_kg(std::nullopt).to_string(), "0.000");
    EXPECT_EQ(qty::grams_to_kg(-5).to_string(), "-0.005");
    // Fractional grams are rounded to a whole gram before scaling, which keeps the result at three
    // places.
    EXPECT_EQ(qty::grams_to_kg(std::string_view("1.5")).to_string(), "0.002");  // half away from zero
    EXPECT_EQ(qty::grams_to_kg(Decimal::parse("-1.5")).to_string(), "-0.002");
    EXPECT_EQ(qty::grams_to_kg(std::string_view("1.4")).to_string(), "0.001");
    EXPECT_THROW(qty::grams_to_kg(std::string_view("x")), DecimalError);
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // A double could not hold this many digits, so the match requires exact decimal scaling.
    EXPECT_EQ(qty::grams_to_kg(big).to_string(), "9223372036854775.807");
    // kg -> grams -> kg is exact for every 3-place value.
    EXPECT_EQ(qty::kg_to_grams(qty::grams_to_kg(123456)), 123456);
}

TEST(QtyFormat, Labels) {
    struct Case {
        std::optional<std::string_view> sold_by;
        std::optional<std::int64_t> base;
        std::string_view sep;
        const char* out;
    };
    // Trailing zeros are dropped only after the decimal point, so 10000 g gives "10 kg" and keeps
    // its zero. The separator then replaces the point as is, whatever its length: an empty one
    // turns 1.1 into "11". Whole kilograms show no separator.
    const std::vector<Case> cases = {
        {"unit", 12, ".", "12"},          {"unit", std::nullopt, ".", "0"}, {none(), 7, ",", "7"},
        {"unit", -3, ".", "-3"},          {"weight", 1250, ".", "1.25 kg"}, {"weight", 1250, ",", "1,25 kg"},
        {"weight", 1000, ".", "1 kg"},    {"weight", 1000, ",", "1 kg"},    {"weight", 5, ".", "0.005 kg"},
        {"weight", 0, ".", "0 kg"},       {"weight", std::nullopt, ".", "0 kg"},
        {"weight", 10000, ".", "10 kg"},  {"weight", 1234567, ".", "1234.567 kg"},
        {"weight", 1100, "", "11 kg"},    {" WEIGHT ", 1100, " dec ", "1 dec 1 kg"},
        {"weight", -1250, ",", "-1,25 kg"}, {"weight", 100, ".", "0.1 kg"},
    };
    for (const auto& c : cases) EXPECT_EQ(qty::format_qty(c.sold_by, c.base, c.sep), c.out);
    EXPECT_EQ(qty::format_qty("weight", 2500), "2.5 kg");  // default separator
}

TEST(QtyLine, ExtendedAmount) {
    struct Case {
        std::optional<std::string_view> sold_by;
        std::int64_t qty;
        std::int64_t price;
        std::int64_t out;
    };
    // Weighed lines compute grams times price per kilogram, divided by 1000 and rounded once at
    // the end: 1250 x 4990 = 6237500, which gives 6237.5 and so 6238. A negative line mirrors
    // this, with -0.5 going to -1.
    const std::vector<Case> cases = {
        {"unit", 3, 1999, 5997},    {none(), 0, 500, 0},          {"unit", -2, 150, -300},
        {"weight", 1250, 4990, 6238}, {"weight", 1, 500, 1},      {"weight", 1, 499, 0},
        {"weight", 333, 1500, 500}, {"weight", 1000, 4990, 4990}, {"weight", -1, 500, -1},
        {"weight", 0, 4990, 0},     {"Weight", 2, 250, 1},        {"weight", 99999, 1, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qty::line_extended_minor(c.sold_by, c.qty, c.price), c.out)
            << (c.sold_by ? std::string(*c.sold_by) : "<none>") << " " << c.qty << " x " << c.price;
    }
}

TEST(QtyLine, OverflowThrowsInsteadOfWrapping) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(qty::line_extended_minor("unit", big, 2), DecimalError);
    EXPECT_THROW(qty::line_extended_minor("weight", big, big), DecimalError);
    // A weighed line whose product overflows 64 bits but whose gross fits is still exact.
    EXPECT_EQ(qty::line_extended_minor("weight", big / 10, 10000), (big / 10) * 10);
}

TEST(QtyBarcode, CheckDigit) {
    // Digits are weighted 1 and 3 alternately from the left. Here the sum is 10 + 3 x 6 = 28, and
    // 2 brings it up to the next multiple of ten. Input must be exactly twelve digits.
    EXPECT_EQ(qty::ean13_check_digit("200123001250"), 2);
    EXPECT_EQ(qty::ean13_check_digit("400638133393"), 1);
    EXPECT_EQ(qty::ean13_check_digit("20012300125"), std::nullopt);
    EXPECT_EQ(qty::ean13_check_digit("20012300125x"), std::nullopt);
}

TEST(QtyBarcode, ParsesWeighedGoodsCodes) {
    struct Case {
        std::string_view code;
        const char* item_ref;
        std::int64_t grams;
        const char* raw;
    };
    // After separators are removed, the 13 digits split as 2, five for the item, one skipped, five
    // for grams and a check digit. So 2 00123 0 01250 7 gives item 123 at 1250 g. Leading zeros of
    // the item are stripped, unless that would leave nothing.
    const std::vector<Case> cases = {
        {"2001230012507", "123", 1250, "2001230012507"},    // wrong check digit is not compared
        {"2001230012502", "123", 1250, "2001230012502"},    // correct check digit
        {"2 00123 0 01250 7", "123", 1250, "2001230012507"},
        {"2-00123-0-01250-7", "123", 1250, "2001230012507"},
        {"  2001230012507\n", "123", 1250, "2001230012507"},
        {"2001239012507", "123", 1250, "2001239012507"},    // position 7 is not read
        {"2000000012507", "00000", 1250, "2000000012507"},  // all-zero item reference
        {"2100000000019", "10000", 1, "2100000000019"},
        {"2999999999999", "99999", 99999, "2999999999999"},
        {"2000010000017", "1", 1, "2000010000017"},
    };
    for (const auto& c : cases) {
        const auto scan = qty::parse_gs1_weight_barcode(c.code);
        // ASSERT ends the test here on failure, since dereferencing an empty optional below would
        // be undefined behaviour.
        ASSERT_TRUE(scan.has_value()) << c.code;
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ(*scan, (qty::Gs1WeightScan{c.item_ref, c.grams, c.raw})) << c.code;
    }
    EXPECT_EQ(qty::parse_gs1_weight_barcode("2001239012507")->grams,
              qty::parse_gs1_weight_barcode("2001230012507")->grams);
}

TEST(QtyBarcode, RefusesOtherCodes) {
    using namespace std::string_literals;
    // Owned strings carry their length, so the embedded NUL in the last row reaches the parser
    // instead of ending the text.
    const std::vector<std::string> cases = {
        "",
        "   ",
        "200123001250",      // 12 digits
        "20012300125070",    // 14 digits
        "1001230012507",     // other first digit
        "5601234567890",     // an ordinary EAN-13
        "2001230000007",     // no weight
        "20012300125070000000000000000000000000000000000000",
        "\xd9\xa2"s + "001230012507",  // a non-ASCII digit does not count as one
        "2001230012507"s.insert(5, 1, '\0') + "9",
    };
    for (const auto& c : cases) EXPECT_EQ(qty::parse_gs1_weight_barcode(c), std::nullopt) << c;
    EXPECT_EQ(qty::parse_gs1_weight_barcode(std::nullopt), std::nullopt);
}

TEST(QtyBarcode, ArbitraryBytesNeverCrash) {
    // Deterministic pseudo-random byte strings of many lengths, for the sanitizer build.
    std::uint32_t state = 12345;
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every run. The top
    // byte is used because the low bits of such a generator repeat quickly.
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<char>(state >> 24);
    };
    for (int len = 0; len < 64; ++len) {
        for (int rep = 0; rep < 50; ++rep) {
            std::string s;
            // Odd rounds produce only the digits 0 to 7, which lets some 13-character strings get
            // past the length and first-digit checks. Even rounds use raw bytes.
            for (int i = 0; i < len; ++i) s.push_back(rep % 2 ? static_cast<char>('0' + (next() & 7)) : next());
            // Refusal is a fine outcome for noise; only accepted codes must satisfy the bounds,
            // which follow from five weight digits with zero refused.
            if (const auto scan = qty::parse_gs1_weight_barcode(s)) {
                EXPECT_EQ(scan->raw.size(), 13u);
                EXPECT_EQ(scan->raw.front(), '2');
                EXPECT_GE(scan->grams, 1);
                EXPECT_LE(scan->grams, 99999);
                EXPECT_FALSE(scan->item_ref.empty());
            }
        }
    }
}

}  // namespace
