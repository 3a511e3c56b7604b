// Exact decimal numbers for rates, percentages, quantities in major units and parsed amounts.
// A 128-bit checked integer mantissa with a decimal scale: every overflow throws, nothing ever
// passes through floating point.
#pragma once

#include "tavrin/error.hpp"
#include <boost/multiprecision/cpp_int.hpp>

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::utils {

enum class Rounding {
    half_away_from_zero,  // 0.5 -> 1, -0.5 -> -1 (the rule for every amount)
    half_even,            // 0.5 -> 0, 1.5 -> 2 (discount shares, derived percentages)
    truncate,             // toward zero (the untaxed part of a tax-included amount)
};

// Raised for text that is not a decimal numeral, NaN, infinities ("invalid_amount") and for
// results that do not fit ("decimal_overflow").
class DecimalError : public tavrin::Error {
public:
    explicit DecimalError(std::string_view code) : Error(code) {}
};

class Decimal {
public:
    using Int = boost::multiprecision::checked_int128_t;
    static constexpr int MAX_SCALE = 36;

    Decimal() = default;
    Decimal(std::int64_t whole) : mantissa_(whole) {}  // NOLINT: whole numbers convert implicitly
    Decimal(int whole) : mantissa_(whole) {}           // NOLINT
    static Decimal from_parts(Int mantissa, int scale);

    // Grammar: optional blanks, optional sign, digits with an optional point (".5" and "5." too),
    // optional exponent (e/E, optional sign, digits), optional blanks. Nothing else: no
    // thousands separators, no "_", no comma decimals, no NaN or infinity.
    // parse throws invalid_amount (not a numeral) or decimal_overflow (does not fit);
    // try_parse gives nullopt for either.
    static Decimal parse(std::string_view text);
    static std::optional<Decimal> try_parse(std::string_view text);
    // A floating-point value through its shortest round-trip text (2.675 -> 2.675).
    static Decimal from_double(double value);

    const Int& mantissa() const { return mantissa_; }
    int scale() const { return scale_; }

    // Exactly `places` digits after the point (places >= 0), rounded as asked.
    Decimal quantize(int places, Rounding mode) const;
    // The value rounded to a whole number, as int64; throws decimal_overflow when out of range.
    std::int64_t to_int64(Rounding mode) const;
    // True when the value has no fractional part.
    bool is_integer() const;
    // Trailing zeros of the fraction removed ("16.5000" -> "16.5", "100" stays "100").
    Decimal normalized() const;

    bool is_zero() const { return mantissa_ == 0; }
    bool is_negative() const { return mantissa_ < 0; }
    int sign() const { return mantissa_ < 0 ? -1 : (mantissa_ > 0 ? 1 : 0); }
    Decimal abs() const;
    Decimal operator-() const;

    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
    Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
    Decimal& operator*=(const Decimal& o) { return *this = *this * o; }

    // a / b rounded to `places` digits after the point; throws decimal_division_by_zero when b is 0.
    static Decimal divide(const Decimal& a, const Decimal& b, int places, Rounding mode);
    static Decimal pow10(int exponent);  // 10^exponent for exponent >= 0

    // Comparison by value: 1.0 == 1.00.
    friend bool operator==(const Decimal& a, const Decimal& b);
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

    // Plain notation keeping the scale: "16.5000", "-0.01", "100". Never an exponent.
    std::string to_string() const;
    friend std::ostream& operator<<(std::ostream& os, const Decimal& d);  // to_string()

private:
    static std::optional<Decimal> parse_numeral(std::string_view text);

    Int mantissa_ = 0;
    int scale_ = 0;
};

}  // namespace tavrin::utils
