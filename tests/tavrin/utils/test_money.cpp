/*
 * Tests money kept as 64-bit counts of minor units, such as cents: reading amounts in, taking
 * percentages, converting currencies and writing display text. Calculations must behave as if done
 * on exact decimals and rounded once, with ties away from zero, while formatting only places
 * separators and never rounds. Results that do not fit raise an error instead of wrapping. Several
 * functions are also called through the outer namespace, so both spellings have to keep working.
 */
#include "tavrin/utils/money.hpp"

#include "support/errors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using tavrin::utils::Decimal;
using tavrin::utils::DecimalError;
using namespace tavrin::utils::money;

namespace {

template <typename F>
std::string error_code(F&& f) {
    return tavrin::testing::thrown_code<DecimalError>(std::forward<F>(f));
}

}  // namespace

TEST(MoneyToMinor, RoundsTiesAwayFromZeroForEveryKindOfAmount) {
    struct Case {
        std::string_view text;
        int places;
        std::int64_t minor;
    };
    // 12.345 at two places is 1234.5 minor units, a tie, so it becomes 1235, and -2.675 becomes
    // -268 by the same rule. The last entry lands exactly on the largest 64-bit value.
    const Case texts[] = {
        {"12.345", 2, 1235}, {"-2.675", 2, -268}, {"0.125", 2, 13},   {"1e3", 2, 100000},
        {"0.005", 2, 1},     {"-0.005", 2, -1},   {"0.004", 2, 0},    {"-0.004", 2, 0},
        {"12.3456", 3, 12346}, {"12.5", 0, 13},   {"-12.5", 0, -13},  {" +7.1 ", 2, 710},
        {"-0", 2, 0},        {"92233720368547758.07", 2, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(to_minor(c.text, c.places), c.minor);
        EXPECT_EQ(to_minor(Decimal::parse(c.text), c.places), c.minor);
    }
    // The double nearest 1.005 lies slightly below it, so multiplying by 100 in binary and
    // rounding would give 100. Counting the double as its shortest text gives the expected 101.
    EXPECT_EQ(to_minor(1.005), 101);
    EXPECT_EQ(to_minor(2.675), 268);
    EXPECT_EQ(to_minor(-2.675), -268);
    EXPECT_EQ(to_minor(0.1 + 0.2), 30);
    EXPECT_EQ(to_minor(0.125f), 13);
    // An integer argument means whole major units, not minor ones, so 7 becomes 700.
    EXPECT_EQ(to_minor(7), 700);
    EXPECT_EQ(to_minor(std::int64_t{-7}, 3), -7000);
    EXPECT_EQ(to_minor(std::string("2.50")), 250);
    EXPECT_EQ(tavrin::utils::to_minor("1.5"), 150);
}

TEST(MoneyToMinor, RefusesWhatIsNotANumeralAndWhatDoesNotFit) {
    for (std::string_view text : {"1,5", "", "  ", "abc", "1.2.3", "NaN", "inf", "1_000", "R$ 5"}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(error_code([&] { to_minor(text); }), "invalid_amount");
    }
    EXPECT_EQ(error_code([] { to_minor(std::numeric_limits<double>::quiet_NaN()); }), "invalid_amount");
    EXPECT_EQ(error_code([] { to_minor(-std::numeric_limits<double>::infinity()); }), "invalid_amount");
    EXPECT_EQ(error_code([] { to_minor("92233720368547758.08"); }), "decimal_overflow");
    // The argument is in major units, so even a valid 64-bit integer overflows once it is scaled
    // by 100.
    EXPECT_EQ(error_code([] { to_minor(std::numeric_limits<std::int64_t>::max()); }), "decimal_overflow");
    EXPECT_EQ(error_code([] { to_minor(1e30); }), "decimal_overflow");
    EXPECT_EQ(error_code([] { to_minor("1", -1); }), "decimal_invalid_places");
}

TEST(MoneyFromMinor, IsExactAtTheGivenPlaces) {
    EXPECT_EQ(from_minor(12345).to_string(), "123.45");
    EXPECT_EQ(from_minor(10000), Decimal(100));
    // The line above compares by value only. This one checks that the two places are kept for a
    // whole amount.
    EXPECT_EQ(from_minor(10000).scale(), 2);
    EXPECT_EQ(from_minor(-1).to_string(), "-0.01");
    EXPECT_EQ(from_minor(5, 0).to_string(), "5");
    // The minimum has no positive counterpart in 64 bits, so negating it as an integer first would
    // overflow.
    EXPECT_EQ(from_minor(std::numeric_limits<std::int64_t>::min(), 3).to_string(), "-9223372036854775.808");
    EXPECT_EQ(minor_factor(0), 1);
    EXPECT_EQ(minor_factor(2), 100);
    EXPECT_EQ(minor_factor(18), 1'000'000'000'000'000'000);
    // 10^18 is the largest power of ten that a signed 64-bit integer holds.
    EXPECT_EQ(error_code([] { minor_factor(19); }), "decimal_overflow");
    EXPECT_EQ(error_code([] { minor_factor(-1); }), "decimal_invalid_places");
}

TEST(MoneyPercentOf, RoundsTheExactProductTiesAwayFromZero) {
    struct Case {
        std::int64_t amount;
        std::string_view rate;
        std::int64_t result;
    };
    // The rate is in percent: 1999 at 16 is 319.84, which gives 320, and 5 at 10 is exactly 0.5,
    // which gives 1. For 3 at 16.5 the product is 0.495, just under the tie, so the result is 0.
    const Case cases[] = {
        {1999, "16", 320}, {5, "10", 1},      {-5, "10", -1},   {15, "10", 2},    {1000, "0.5", 5},
        {0, "16", 0},      {0, "-3.75", 0},   {1234, "100", 1234}, {-1234, "100", -1234},
        {1, "50", 1},      {-1, "50", -1},    {5, "-10", -1},   {3, "16.5", 0},   {1000, "17.125", 171},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " at " + std::string(c.rate));
        EXPECT_EQ(percent_of(c.amount, Decimal::parse(c.rate)), c.result);
    }
    EXPECT_EQ(percent_of(1000, 0.5), 5);
    EXPECT_EQ(percent_of(1999, 16), 320);
    EXPECT_EQ(percent_of(200, 2.675), 5);  // 5.35, and the double counts as 2.675
    EXPECT_EQ(error_code([] { percent_of(std::numeric_limits<std::int64_t>::max(), 200); }), "decimal_overflow");
}

TEST(MoneyConvertToBase, MultipliesExactlyAndRoundsOnce) {
    EXPECT_EQ(convert_to_base(1000, Decimal::parse("63.50")), 63500);
    EXPECT_EQ(convert_to_base(1000, 63.50), 63500);
    EXPECT_EQ(convert_to_base(333, Decimal::parse("3.55")), 1182);  // 11.8215
    EXPECT_EQ(convert_to_base(1, Decimal::parse("0.5")), 1);        // 0.005
    EXPECT_EQ(convert_to_base(-1, Decimal::parse("0.5")), -1);
    // The third argument is the places of the source currency and the fourth those of the base:
    // 100 whole units * 0.0066 is 0.66, or 66 minor units.
    EXPECT_EQ(convert_to_base(100, Decimal::parse("0.0066"), 0, 2), 66);  // 100 yen
    EXPECT_EQ(convert_to_base(12345, Decimal::parse("1.5"), 3, 0), 19);    // 18.5175
    EXPECT_EQ(convert_to_base(250, 2), 500);
    EXPECT_EQ(tavrin::utils::convert_to_base(100, 0.1 + 0.2), 30);
}

TEST(MoneyCurrencyInfo, TableSymbolPlacesAndLanguageSeparators) {
    // The last two fields are the thousands separator and the decimal separator, in that order.
    EXPECT_EQ(get_currency_info("mzn"), (CurrencyInfo{"MZN", "MT", 2, ".", ","}));
    EXPECT_EQ(get_currency_info("USD", std::nullopt, std::nullopt, "en"), (CurrencyInfo{"USD", "$", 2, ",", "."}));
    EXPECT_EQ(get_currency_info("EUR", std::nullopt, 0), (CurrencyInfo{"EUR", "\xe2\x82\xac", 0, ".", ","}));
    // An empty symbol counts as none given and falls back to the table. The language match is
    // exact, so "EN" gets the same separators as any language other than "en".
    EXPECT_EQ(get_currency_info("zar", "", 3, "EN"), (CurrencyInfo{"ZAR", "R", 3, ".", ","}));
    EXPECT_EQ(get_currency_info("usd", "US$", std::nullopt, "pt-BR"), (CurrencyInfo{"USD", "US$", 2, ".", ","}));
    EXPECT_EQ(get_currency_info("xyz", std::nullopt, std::nullopt, "fr"), (CurrencyInfo{"XYZ", "XYZ", 2, ".", ","}));
    // With no table symbol to fall back on, the upper-case code stands in. The explicit 0 places
    // is honoured and not taken as unset.
    EXPECT_EQ(get_currency_info("jpy", "", 0, "en"), (CurrencyInfo{"JPY", "JPY", 0, ",", "."}));
    EXPECT_EQ(get_currency_info("KES", "KSh"), (CurrencyInfo{"KES", "KSh", 2, ".", ","}));
}

TEST(MoneyFormat, WritesGroupedDigitsWithoutRounding) {
    struct Case {
        std::int64_t amount;
        std::string_view code;
        std::string_view locale;
        FormatMoneyOptions options;
        std::string_view shown;
    };
    // The places option only says where the decimal separator goes in the stored integer: 1234567
    // is 1,234,567 at 0 places, and -1234567 is -123.4567 at 4. The minus sign follows the symbol.
    // Hiding the symbol also hides the code, even when show_code is set. With 20 places there are
    // more places than digits, so zeros are filled in on the left.
    const Case cases[] = {
        {123456789, "MZN", "pt", {}, "MT 1.234.567,89"},
        {123456789, "USD", "en", {}, "$ 1,234,567.89"},
        {-5, "MZN", "pt", {}, "MT -0,05"},
        {0, "EUR", "en", {}, "\xe2\x82\xac 0.00"},
        {100, "XYZ", "fr", {}, "XYZ 1,00"},
        {1234567, "JPY", "en", {.decimal_places = 0}, "JPY 1,234,567"},
        {-123456, "ZAR", "en", {.show_code = true}, "R -1,234.56 (ZAR)"},
        {123456, "MZN", "pt", {.show_symbol = false}, "1.234,56"},
        {-123456, "MZN", "pt", {.show_code = true, .show_symbol = false}, "-1.234,56"},
        {0, "MZN", "pt", {.decimal_places = 0}, "MT 0"},
        {999, "MZN", "pt", {}, "MT 9,99"},
        {100000, "MZN", "pt", {}, "MT 1.000,00"},
        {99999, "MZN", "pt", {}, "MT 999,99"},
        {1, "usd", "en", {.show_code = true}, "$ 0.01 (USD)"},
        {100, "USD", "en", {.symbol = ""}, "$ 1.00"},
        {100, "ABC", "en", {.symbol = ""}, "ABC 1.00"},
        {100, "USD", "en", {.symbol = "US$"}, "US$ 1.00"},
        {1234567, "USD", "EN", {}, "$ 12.345,67"},
        {1234567, "USD", "pt-BR", {}, "$ 12.345,67"},
        {5, "KWD", "en", {.decimal_places = 3}, "KWD 0.005"},
        {-1234567, "EUR", "en", {.decimal_places = 4}, "\xe2\x82\xac -123.4567"},
        {std::numeric_limits<std::int64_t>::min(), "MZN", "pt", {}, "MT -92.233.720.368.547.758,08"},
        {std::numeric_limits<std::int64_t>::max(), "USD", "en", {.decimal_places = 0}, "$ 9,223,372,036,854,775,807"},
        {1, "MZN", "pt", {.decimal_places = 20}, "MT 0,00000000000000000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shown));
        EXPECT_EQ(format_money(c.amount, c.code, c.locale, c.options), c.shown);
    }
    // Without a locale or options the output uses dots for thousands and a comma for decimals,
    // shows the symbol and leaves out the code.
    EXPECT_EQ(tavrin::utils::format_money(50, "MZN"), "MT 0,50");
}
