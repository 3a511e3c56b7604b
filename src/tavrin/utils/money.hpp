// Money: whole minor units (int64) <-> exact decimals, percentages, exchange-rate conversion and
// display formatting. Every rounding is to the nearest unit with ties away from zero; formatting
// never rounds; nothing passes through floating point (a double argument is first written as its
// shortest round-trip text, so 2.675 counts as the decimal 2.675).
//
// Errors are DecimalError: "invalid_amount" for text that is not a decimal numeral, NaN and
// infinities; "decimal_overflow" for results that do not fit an int64 of minor units;
// "decimal_invalid_places" for decimal places outside 0..36 (0..18 for minor_factor).
#pragma once

#include "tavrin/utils/decimal.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::utils::money {

// Whole numbers of any integral type (but not bool) take the exact path, never the double one.
template <typename T>
concept WholeNumber = std::integral<T> && !std::same_as<T, bool>;

// Sums and differences of minor units, checked: a wrapped total would be a wrong figure on a
// receipt. The first two throw "decimal_overflow"; checked_sum gives none instead.
inline std::optional<std::int64_t> checked_sum(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::int64_t add_minor(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw DecimalError("decimal_overflow");
    return r;
}
inline std::int64_t sub_minor(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) throw DecimalError("decimal_overflow");
    return r;
}

// 10^decimal_places (0..18).
std::int64_t minor_factor(int decimal_places);

// The amount rounded to `decimal_places` digits, in whole minor units.
std::int64_t to_minor(const Decimal& amount, int decimal_places = 2);
std::int64_t to_minor(std::string_view amount, int decimal_places = 2);  // "12.345", " -1e3 "
std::int64_t to_minor(double amount, int decimal_places = 2);            // through shortest text
inline std::int64_t to_minor(const char* amount, int decimal_places = 2) {
    return to_minor(std::string_view(amount), decimal_places);
}
template <WholeNumber T>
std::int64_t to_minor(T amount, int decimal_places = 2) {
    return to_minor(Decimal::from_parts(Decimal::Int(amount), 0), decimal_places);
}

// minor / 10^decimal_places exactly, at scale decimal_places: 12345 -> 123.45, -1 -> -0.01.
Decimal from_minor(std::int64_t minor, int decimal_places = 2);

// rate_percent % of the amount, rounded to a whole minor unit (ties away from zero).
std::int64_t percent_of(std::int64_t amount_minor, const Decimal& rate_percent);
std::int64_t percent_of(std::int64_t amount_minor, double rate_percent);  // through shortest text
template <WholeNumber T>
std::int64_t percent_of(std::int64_t amount_minor, T rate_percent) {
    return percent_of(amount_minor, Decimal::from_parts(Decimal::Int(rate_percent), 0));
}

// A foreign amount in minor units of the base currency; rate_to_base is the number of base units
// one foreign unit is worth.
std::int64_t convert_to_base(std::int64_t amount_minor, const Decimal& rate_to_base,
                             int from_decimals = 2, int base_decimals = 2);
std::int64_t convert_to_base(std::int64_t amount_minor, double rate_to_base, int from_decimals = 2,
                             int base_decimals = 2);  // through shortest text
template <WholeNumber T>
std::int64_t convert_to_base(std::int64_t amount_minor, T rate_to_base, int from_decimals = 2,
                             int base_decimals = 2) {
    return convert_to_base(amount_minor, Decimal::from_parts(Decimal::Int(rate_to_base), 0), from_decimals,
                           base_decimals);
}

// How one currency is shown. Separators come from the display language, never the currency.
struct CurrencyInfo {
    std::string code;  // upper case
    std::string symbol;
    int decimal_places = 2;
    std::string thousand_sep = ".";
    std::string decimal_sep = ",";

    bool operator==(const CurrencyInfo&) const = default;
};

// Built-in table (MZN "MT", USD "$", EUR "€", ZAR "R", all 2 places) by the upper-cased code.
// A non-empty `symbol` wins over the table (or over the code, for unknown currencies); a given
// `decimal_places` wins always, 0 included. Language "en" gives "," and "."; every other
// language (matched exactly, so "EN" and "pt-BR" too) gives "." and ",".
CurrencyInfo get_currency_info(std::string_view code, std::optional<std::string_view> symbol = std::nullopt,
                               std::optional<int> decimal_places = std::nullopt,
                               std::string_view locale = "pt");

// The named arguments of format_money, for designated initialisers:
//   format_money(-123456, "ZAR", "en", {.show_code = true})  -> "R -1,234.56 (ZAR)"
struct FormatMoneyOptions {
    std::optional<std::string> symbol = std::nullopt;  // empty or absent: the table's symbol, else the code
    int decimal_places = 2;             // always replaces the table's value
    bool show_code = false;             // append " (CODE)" after the number
    bool show_symbol = true;            // false: the number alone
};

// "MT 1.234.567,89", "$ 1,234,567.89", "MT -0,05", "1.234,56" (no symbol). Never rounds.
std::string format_money(std::int64_t amount_minor, std::string_view currency_code,
                         std::string_view locale = "pt", const FormatMoneyOptions& options = {});

}  // namespace tavrin::utils::money

namespace tavrin::utils {
using money::convert_to_base;
using money::CurrencyInfo;
using money::format_money;
using money::FormatMoneyOptions;
using money::from_minor;
using money::get_currency_info;
using money::minor_factor;
using money::percent_of;
using money::to_minor;
}  // namespace tavrin::utils
