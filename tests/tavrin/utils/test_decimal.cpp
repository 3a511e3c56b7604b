/*
 * Tests an exact decimal type, mostly through text: a value is parsed, goes through one operation
 * and is compared with its printed form. Printing shows the scale, which equality ignores, so text
 * checks catch a lost or extra trailing zero that a value check would let pass. Failures are
 * compared by error code, which separates malformed input from well-formed values that do not fit.
 * The tests share only constants, so they can run in any order.
 */
#include "tavrin/utils/decimal.hpp"

#include "support/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using tavrin::utils::Decimal;
using tavrin::utils::DecimalError;
using tavrin::utils::Rounding;

namespace {

Decimal D(std::string_view s) { return Decimal::parse(s); }

// Runs `f` and returns the DecimalError code it raised, or "" when it raised nothing.
template <typename F>
std::string error_code(F&& f) {
    return tavrin::testing::thrown_code<DecimalError>(std::forward<F>(f));
}

// Any 38-digit number fits the mantissa, because 10^38 is below 2^128 (about 3.4 * 10^38). With 39
// digits it depends on the value, and 39 nines do not fit.
const std::string MAX_38_NINES(38, '9');
// The largest mantissa, 2^128 - 1.
const Decimal MAX_MANTISSA = Decimal::from_parts(std::numeric_limits<Decimal::Int>::max(), 0);

}  // namespace

TEST(DecimalParse, AcceptsTheNumeralGrammar) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The exponent moves the scale: 12.345e1 goes from three places to two, and -2.5E+2 would go
    // below zero places, so it is written out as -250. Zero takes any positive exponent, while
    // 0e-5 still keeps its five places. A minus sign on zero is dropped.
    const Case cases[] = {
        {"0", "0"},
        {"  12.50 ", "12.50"},
        {"\t7\n", "7"},
        {"+5", "5"},
        {"-0.01", "-0.01"},
        {".5", "0.5"},
        {"-.5", "-0.5"},
        {"5.", "5"},
        {"000123.40", "123.40"},
        {"1e3", "1000"},
        {"1E3", "1000"},
        {"-2.5E+2", "-250"},
        {"12.345e1", "123.45"},
        {"1.5e-3", "0.0015"},
        {"0e-5", "0.00000"},
        {"0e99999999999999999999", "0"},
        {"-0", "0"},
        {MAX_38_NINES, MAX_38_NINES},
        // Trailing zeros past the finest scale are dropped exactly.
        {"1." + std::string(45, '0'), "1." + std::string(36, '0')},
        {"0." + std::string(35, '0') + "1", "0." + std::string(35, '0') + "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // The ASSERT leaves the whole test on an empty result, so the dereference below is never
        // reached without a value.
        auto d = Decimal::try_parse(c.text);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->to_string(), c.shown);
    }
}

TEST(DecimalParse, RefusesEverythingElseAsInvalidAmount) {
    // The entry with an explicit length keeps its NUL byte. Built from the bare literal, the view
    // would stop at the NUL and hold a valid "1".
    const std::string_view cases[] = {
        "", " ", "+", "-", ".", "-.", "+.", "e5", ".e1", "1e", "1e+", "1e-", "1_000", "1,5",
        "1.000,50", "1 000", "1.2.3", "--1", "+-1", "0x10", "1e5.5", "12abc", "NaN", "nan",
        "inf", "-inf", "Infinity", "\xd9\xa1", std::string_view("1\0", 2), "1e 5", "- 1",
    };
    for (auto text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(Decimal::try_parse(text).has_value());
        EXPECT_EQ(error_code([&] { Decimal::parse(text); }), "invalid_amount");
    }
}

TEST(DecimalParse, ValuesThatDoNotFitOverflow) {
    // All of these are well-formed, so the code must be decimal_overflow and not invalid_amount.
    // 1e-37 needs a 37th place for a digit that is not zero, and parsing refuses it instead of
    // rounding. The last entry has only 21 places, but its 41 digits are too many for the
    // mantissa.
    const std::string cases[] = {
        std::string(39, '9'),
        "1e39",
        "-1e39",
        "1e99999999999999999999",
        "1e-37",
        "0." + std::string(36, '0') + "1",
        "12345678901234567890.123456789012345678901",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_code([&] { Decimal::parse(text); }), "decimal_overflow");
        EXPECT_FALSE(Decimal::try_parse(text).has_value());
    }
}

TEST(DecimalArithmetic, IsExactAndKeepsScales) {
    // A sum takes the larger scale of its operands, and a product adds the two scales: 3.55 * 3.33
    // has four places.
    EXPECT_EQ((D("0.1") + D("0.2")).to_string(), "0.3");
    EXPECT_EQ(D("0.1") + D("0.2"), D("0.3"));
    EXPECT_EQ((D("1.5") + D("2.25")).to_string(), "3.75");
    EXPECT_EQ((D("1") - D("1.10")).to_string(), "-0.10");
    EXPECT_EQ((D("0.1") * D("0.2")).to_string(), "0.02");
    EXPECT_EQ((D("19.99") * D("16")).to_string(), "319.84");
    EXPECT_EQ((D("-3.55") * D("3.33")).to_string(), "-11.8215");
    EXPECT_EQ((-D("2.50")).to_string(), "-2.50");
    EXPECT_EQ(D("-2.50").abs().to_string(), "2.50");
    EXPECT_EQ((Decimal(7) * 100).to_string(), "700");

    // The steps give 2.000, 4.000 and 3.500. The three places of the first operand survive even
    // where the value is whole.
    Decimal acc = D("1.005");
    acc += D("0.995");
    acc *= 2;
    acc -= D("0.5");
    EXPECT_EQ(acc.to_string(), "3.500");
}

TEST(DecimalArithmetic, WideResultsFitByDroppingZerosOrOverflow) {
    // 200 at 36 places doubled needs 39 digits at that scale; one zero goes, the value stays.
    const Decimal two_hundred = Decimal::from_parts(Decimal::Int(2) * Decimal::pow10(38).mantissa(), 36);
    const Decimal sum = two_hundred + two_hundred;
    EXPECT_EQ(sum, Decimal(400));
    // Equality would accept any scale here, so this line is what proves that exactly one zero
    // went: 4 * 10^38 is above the largest mantissa and 4 * 10^37 is below it.
    EXPECT_EQ(sum.scale(), 35);

    const Decimal big = MAX_MANTISSA;
    EXPECT_EQ(big.to_string(), "340282366920938463463374607431768211455");
    // The range is symmetric: the largest value can be negated, and going one step past either end
    // overflows.
    EXPECT_EQ((big + (-big)).to_string(), "0");
    EXPECT_EQ(error_code([&] { (void)(big + 1); }), "decimal_overflow");
    EXPECT_EQ(error_code([&] { (void)(big - (-big)); }), "decimal_overflow");
    EXPECT_EQ(error_code([&] { (void)(-big - 1); }), "decimal_overflow");
    EXPECT_EQ(error_code([&] { (void)(big * 2); }), "decimal_overflow");
    // Lining up the scales would need ten times the largest mantissa, and the 5 in the last place
    // cannot be dropped to make room.
    EXPECT_EQ(error_code([&] { (void)(D("0.5") + big); }), "decimal_overflow");
    // Here the extra digit would be a zero, but quantize has to deliver the places asked for, so
    // it cannot drop it as addition does.
    EXPECT_EQ(error_code([&] { (void)big.quantize(1, Rounding::truncate); }), "decimal_overflow");
    EXPECT_EQ(error_code([] { D("340282366920938463463374607431768211456"); }), "decimal_overflow");
    EXPECT_EQ(error_code([] { Decimal::pow10(39); }), "decimal_overflow");
    EXPECT_EQ(Decimal::pow10(38).to_string(), "1" + std::string(38, '0'));
}

TEST(DecimalArithmetic, ProductsFinerThanTheLargestScaleRoundToEven) {
    // 1.5e-36 and 2.5e-36 sit exactly halfway at 36 places.
    EXPECT_EQ(Decimal::from_parts(15, 20) * Decimal::from_parts(1, 17), Decimal::from_parts(2, 36));
    // The exact product is 25 at 37 places. Rounding half away from zero would give 3 here, and
    // truncation would give 1 in the case above, so only half-even passes both.
    EXPECT_EQ(Decimal::from_parts(25, 20) * Decimal::from_parts(1, 17), Decimal::from_parts(2, 36));
    // Zeros in the finer digits cost nothing.
    EXPECT_EQ((Decimal::from_parts(10000, 20) * Decimal::from_parts(3, 20)).to_string(),
              "0." + std::string(35, '0') + "3");
}

TEST(DecimalRounding, TiesOfBothSignsInEveryMode) {
    struct Case {
        std::string_view value;
        int places;
        std::string_view away, even, trunc;
    };
    // The ties are chosen so that the modes disagree: 2.5 gives 3, 2 and 2. Where the digit before
    // the tie is odd, as in 2.675, both half modes agree on 2.68. A negative value that rounds to
    // zero prints without a sign, and a value with fewer places is padded, so 7 becomes 7.00.
    const Case cases[] = {
        {"0.5", 0, "1", "0", "0"},
        {"-0.5", 0, "-1", "0", "0"},
        {"1.5", 0, "2", "2", "1"},
        {"-1.5", 0, "-2", "-2", "-1"},
        {"2.5", 0, "3", "2", "2"},
        {"-2.5", 0, "-3", "-2", "-2"},
        {"0.49", 0, "0", "0", "0"},
        {"-0.51", 0, "-1", "-1", "0"},
        {"2.675", 2, "2.68", "2.68", "2.67"},
        {"-2.665", 2, "-2.67", "-2.66", "-2.66"},
        {"0.125", 2, "0.13", "0.12", "0.12"},
        {"-0.125", 2, "-0.13", "-0.12", "-0.12"},
        {"0.0050", 2, "0.01", "0.00", "0.00"},
        {"0.004", 2, "0.00", "0.00", "0.00"},
        {"7", 2, "7.00", "7.00", "7.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        const Decimal v = D(c.value);
        EXPECT_EQ(v.quantize(c.places, Rounding::half_away_from_zero).to_string(), c.away);
        EXPECT_EQ(v.quantize(c.places, Rounding::half_even).to_string(), c.even);
        EXPECT_EQ(v.quantize(c.places, Rounding::truncate).to_string(), c.trunc);
    }
    // Places run from 0 to 36. Both neighbours of that range are refused with a code of their own,
    // even though the value 1 would fit.
    EXPECT_EQ(error_code([] { D("1").quantize(-1, Rounding::truncate); }), "decimal_invalid_places");
    EXPECT_EQ(error_code([] { D("1").quantize(37, Rounding::truncate); }), "decimal_invalid_places");
}

TEST(DecimalRounding, ToInt64CoversItsRangeAndNoMore) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(Decimal(max).to_int64(Rounding::truncate), max);
    EXPECT_EQ(Decimal(min).to_int64(Rounding::truncate), min);
    // Rounding happens before the range check: .4 rounds down to the maximum and fits, while .5
    // further down rounds up to one past it and overflows.
    EXPECT_EQ(D("9223372036854775807.4").to_int64(Rounding::half_away_from_zero), max);
    EXPECT_EQ(D("-2.5").to_int64(Rounding::half_away_from_zero), -3);
    EXPECT_EQ(D("-2.5").to_int64(Rounding::half_even), -2);
    EXPECT_EQ(error_code([] { D("9223372036854775807.5").to_int64(Rounding::half_away_from_zero); }),
              "decimal_overflow");
    EXPECT_EQ(error_code([] { D("-9223372036854775809").to_int64(Rounding::truncate); }),
              "decimal_overflow");
}

TEST(DecimalDivide, RoundsToTheTargetScale) {
    struct Case {
        std::string_view a, b;
        int places;
        Rounding mode;
        std::string_view result;
    };
    // The quotient is rounded once, at the requested places, whatever the scales of the operands.
    // -1 / 8 is exactly -0.125, a tie, so the two half modes give -0.13 and -0.12.
    const Case cases[] = {
        {"1", "3", 4, Rounding::half_away_from_zero, "0.3333"},
        {"2", "3", 4, Rounding::half_away_from_zero, "0.6667"},
        {"2", "3", 4, Rounding::truncate, "0.6666"},
        {"-1", "8", 2, Rounding::half_away_from_zero, "-0.13"},
        {"-1", "8", 2, Rounding::half_even, "-0.12"},
        {"1", "-8", 2, Rounding::half_away_from_zero, "-0.13"},
        {"-1", "-8", 2, Rounding::half_away_from_zero, "0.13"},
        {"1.00", "0.5", 2, Rounding::truncate, "2.00"},
        {"10", "0.001", 0, Rounding::truncate, "10000"},
        {"0.0000000001", "1", 0, Rounding::half_away_from_zero, "0"},
        {"31984", "100", 0, Rounding::half_away_from_zero, "320"},
        {"1", "7", 36, Rounding::truncate, "0.142857142857142857142857142857142857"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(Decimal::divide(D(c.a), D(c.b), c.places, c.mode).to_string(), c.result);
    }
    // The divisor is zero by value, so its two decimal places do not hide it.
    EXPECT_EQ(error_code([] { Decimal::divide(1, D("0.00"), 2, Rounding::truncate); }),
              "decimal_division_by_zero");
    // Dividing by 0.1 adds a digit: 38 nines followed by a zero is above the largest mantissa.
    EXPECT_EQ(error_code([] { Decimal::divide(D(MAX_38_NINES), D("0.1"), 0, Rounding::truncate); }),
              "decimal_overflow");
}

TEST(DecimalCompare, ByValueAcrossScales) {
    EXPECT_EQ(D("1.0"), D("1.00"));
    EXPECT_EQ(D("0"), D("-0.000"));
    EXPECT_NE(D("1.01"), D("1.1"));
    EXPECT_LT(D("1.49"), D("1.5"));
    EXPECT_LT(D("-0.1"), Decimal(0));
    // At a common scale the left side would need 74 digits, so the comparison must work without
    // fitting both values into one mantissa.
    EXPECT_GT(D(MAX_38_NINES), D("0." + std::string(36, '9')));
    std::vector<Decimal> v{D("2"), D("-1.5"), D("1.25"), D("1.2500001"), D("-1.50")};
    std::sort(v.begin(), v.end());
    std::vector<std::string> shown;
    for (const auto& d : v) shown.push_back(d.to_string());
    EXPECT_EQ(shown, (std::vector<std::string>{"-1.5", "-1.50", "1.25", "1.2500001", "2"}));
}

TEST(DecimalShape, IntegerTestNormalisingAndPlainText) {
    EXPECT_TRUE(D("2.00").is_integer());
    EXPECT_FALSE(D("2.01").is_integer());
    EXPECT_EQ(D("16.5000").normalized().to_string(), "16.5");
    // Normalising removes zeros only after the decimal point. The zeros of 100 are part of the
    // integer and stay.
    EXPECT_EQ(D("100").normalized().to_string(), "100");
    EXPECT_EQ(D("-1.10").normalized().to_string(), "-1.1");
    EXPECT_EQ(D("0.000").normalized().to_string(), "0");
    // A negative scale is multiplied out: 5 with scale -2 is 500.
    EXPECT_EQ(Decimal::from_parts(5, -2).to_string(), "500");
    EXPECT_EQ(Decimal::from_parts(-123, 5).to_string(), "-0.00123");
    EXPECT_EQ(Decimal::pow10(25).to_string(), "1" + std::string(25, '0'));
    EXPECT_EQ(D("-" + MAX_38_NINES + "e-36").to_string(), "-99." + std::string(36, '9'));
    EXPECT_EQ(D("1e21").to_string(), "1000000000000000000000");
}

TEST(DecimalFromDouble, UsesTheShortestRoundTripText) {
    EXPECT_EQ(Decimal::from_double(2.675).to_string(), "2.675");
    EXPECT_EQ(Decimal::from_double(1.005).to_string(), "1.005");
    // The binary sum is a different double from 0.3, and its shortest text has 17 digits. They are
    // kept, not tidied up to 0.3.
    EXPECT_EQ(Decimal::from_double(0.1 + 0.2).to_string(), "0.30000000000000004");
    EXPECT_EQ(Decimal::from_double(-0.0).to_string(), "0");
    EXPECT_EQ(Decimal::from_double(1e21).to_string(), "1000000000000000000000");
    EXPECT_EQ(Decimal::from_double(1.5e-7).to_string(), "0.00000015");
    EXPECT_EQ(Decimal::from_double(-12.0).to_string(), "-12");
    EXPECT_EQ(error_code([] { Decimal::from_double(std::nan("")); }), "invalid_amount");
    EXPECT_EQ(error_code([] { Decimal::from_double(HUGE_VAL); }), "invalid_amount");
    EXPECT_EQ(error_code([] { Decimal::from_double(-HUGE_VAL); }), "invalid_amount");
    // 1e300 is finite and so a proper number, which is why it overflows where NaN and the
    // infinities are invalid.
    EXPECT_EQ(error_code([] { Decimal::from_double(1e300); }), "decimal_overflow");
}
