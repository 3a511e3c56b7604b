/*
 * Converts between int64 minor units and Decimal, doing rate arithmetic in Decimal and rounding to
 * whole minor units in the last step. The text and double overloads only build a Decimal and pass
 * it on. Display takes another path: get_currency_info settles symbol, places and separators, and
 * format_money sets them around the integer's own digits.
 */
#include "tavrin/utils/money.hpp"

#include "tavrin/utils/text.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace tavrin::utils::money {

namespace {

struct BuiltinCurrency {
    std::string_view code;
    std::string_view symbol;
    int decimal_places;
};

constexpr std::array<BuiltinCurrency, 4> BUILTIN_CURRENCIES{{
    {"MZN", "MT", 2},
    {"USD", "$", 2},
    {"EUR", "\xe2\x82\xac", 2},  // €
    {"ZAR", "R", 2},
}};

void check_places(int decimal_places) {
    if (decimal_places < 0 || decimal_places > Decimal::MAX_SCALE) throw DecimalError("decimal_invalid_places");
}

}  // namespace

std::int64_t minor_factor(int decimal_places) {
    if (decimal_places < 0) throw DecimalError("decimal_invalid_places");
    // 10^18 is the largest power of ten an int64 holds (its maximum is about 9.22 * 10^18), so 19
    // is refused before the loop could overflow.
    if (decimal_places > 18) throw DecimalError("decimal_overflow");
    std::int64_t f = 1;
    for (int i = 0; i < decimal_places; ++i) f *= 10;
    return f;
}

std::int64_t to_minor(const Decimal& amount, int decimal_places) {
    // 12.345 at 2 places rounds to 12.35 with mantissa 1235; read again at scale 0 that is the
    // whole number 1235, so truncate drops nothing.
    const Decimal rounded = amount.quantize(decimal_places, Rounding::half_away_from_zero);
    // At scale `decimal_places` the mantissa is the count of minor units.
    return Decimal::from_parts(rounded.mantissa(), 0).to_int64(Rounding::truncate);
}

std::int64_t to_minor(std::string_view amount, int decimal_places) {
    return to_minor(Decimal::parse(amount), decimal_places);
}

std::int64_t to_minor(double amount, int decimal_places) {
    return to_minor(Decimal::from_double(amount), decimal_places);
}

Decimal from_minor(std::int64_t minor, int decimal_places) {
    check_places(decimal_places);
    return Decimal::from_parts(minor, decimal_places);
}

std::int64_t percent_of(std::int64_t amount_minor, const Decimal& rate_percent) {
    const Decimal product = Decimal(amount_minor) * rate_percent;
    // 17% of 1250 is 21250 / 100 = 212.5, which goes to 213, and -1250 gives -213; the quotient is
    // already whole when to_int64 takes it.
    return Decimal::divide(product, 100, 0, Rounding::half_away_from_zero).to_int64(Rounding::truncate);
}

std::int64_t percent_of(std::int64_t amount_minor, double rate_percent) {
    return percent_of(amount_minor, Decimal::from_double(rate_percent));
}

std::int64_t convert_to_base(std::int64_t amount_minor, const Decimal& rate_to_base, int from_decimals,
                             int base_decimals) {
    // Each side uses its own places: 1000 with 0 decimals at rate 0.5 is 500, which is 50000 at 2
    // base decimals.
    return to_minor(from_minor(amount_minor, from_decimals) * rate_to_base, base_decimals);
}

std::int64_t convert_to_base(std::int64_t amount_minor, double rate_to_base, int from_decimals,
                             int base_decimals) {
    return convert_to_base(amount_minor, Decimal::from_double(rate_to_base), from_decimals, base_decimals);
}

CurrencyInfo get_currency_info(std::string_view code, std::optional<std::string_view> symbol,
                               std::optional<int> decimal_places, std::string_view locale) {
    std::string upper = text::to_upper_ascii(code);
    const bool en = locale == "en";
    const bool has_symbol = symbol.has_value() && !symbol->empty();
    const BuiltinCurrency* builtin = nullptr;
    for (const auto& c : BUILTIN_CURRENCIES) {
        if (c.code == upper) builtin = &c;
    }
    // Copies upper when neither a symbol nor a table row is given, so it must be built before
    // upper is moved into the result.
    std::string shown_symbol = has_symbol ? std::string(*symbol)
                               : builtin != nullptr ? std::string(builtin->symbol)
                                                    : upper;
    const int places = decimal_places.value_or(builtin != nullptr ? builtin->decimal_places : 2);
    return CurrencyInfo{std::move(upper), std::move(shown_symbol), places, std::string(en ? "," : "."),
                        std::string(en ? "." : ",")};
}

std::string format_money(std::int64_t amount_minor, std::string_view currency_code, std::string_view locale,
                         const FormatMoneyOptions& options) {
    check_places(options.decimal_places);
    std::optional<std::string_view> symbol;
    if (options.symbol) symbol = *options.symbol;
    const CurrencyInfo info = get_currency_info(currency_code, symbol, options.decimal_places, locale);
    const auto places = static_cast<std::size_t>(info.decimal_places);

    // Digits of the absolute value (unsigned, so the most negative int64 is fine), padded so
    // there is at least one integer digit.
    const bool negative = amount_minor < 0;
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(amount_minor) : static_cast<std::uint64_t>(amount_minor);
    // A uint64 has at most 20 digits, so to_chars cannot run out of room here.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
    std::string_view raw(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string digits;
    // 5 at 2 places needs 3 digits, so "00" goes in front and "005" splits into "0" and "05".
    if (raw.size() < places + 1) digits.assign(places + 1 - raw.size(), '0');
    digits.append(raw);
    const std::string_view integer_part = std::string_view(digits).substr(0, digits.size() - places);
    const std::string_view fraction = std::string_view(digits).substr(digits.size() - places);

    std::string out;
    out.reserve(info.symbol.size() + digits.size() * 2 + info.code.size() + 8);
    if (options.show_symbol) {
        out += info.symbol;
        out += ' ';
    }
    if (negative) out += '-';
    const std::size_t n = integer_part.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A separator goes where a multiple of three digits remains: 1234567 gets one before index
        // 1 and 4, while i > 0 keeps 123456 from starting with one.
        if (i > 0 && (n - i) % 3 == 0) out += info.thousand_sep;
        out += integer_part[i];
    }
    if (places > 0) {
        out += info.decimal_sep;
        out += fraction;
    }
    // The code follows only together with the symbol; show_code alone adds nothing.
    if (options.show_symbol && options.show_code) {
        out += " (";
        out += info.code;
        out += ')';
    }
    return out;
}

}  // namespace tavrin::utils::money
