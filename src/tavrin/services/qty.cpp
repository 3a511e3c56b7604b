/*
 * Converts between kilograms and whole grams, labels quantities, prices sale lines and reads
 * weight labels. Functions that depend on how a product is sold decide it through
 * normalize_sold_by, so a missing or unknown value is handled as pieces. Amounts stay in Decimal
 * until a single final rounding, and the text overloads only parse before handing over to the
 * Decimal ones.
 */
#include "tavrin/services/qty.hpp"

#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tavrin::services::qty {

namespace {

using utils::Decimal;
using utils::Rounding;

// Must agree with GRAMS_PER_KG: moving the point 3 places and dividing by 1000 are used here as
// the same operation.
constexpr int KG_PLACES = 3;
constexpr std::int64_t GRAMS_PER_KG = 1000;

bool sold_by_weight(std::optional<std::string_view> sold_by) {
    return normalize_sold_by(sold_by) == SOLD_BY_WEIGHT;
}

}  // namespace

std::string normalize_sold_by(std::optional<std::string_view> value) {
    if (value && utils::text::trimmed_lower(*value) == SOLD_BY_WEIGHT) return std::string(SOLD_BY_WEIGHT);
    return std::string(SOLD_BY_UNIT);
}

std::string normalize_uom(std::optional<std::string_view> sold_by, std::optional<std::string_view> uom) {
    if (sold_by_weight(sold_by)) return "kg";
    const std::string_view unit = uom ? utils::text::trim(*uom) : std::string_view{};
    if (unit.empty()) return std::string(config::DEFAULT_UOM);
    return utils::text::to_lower_ascii(unit);
}

std::int64_t kg_to_grams(const Decimal& kilograms) {
    // Leaves before the multiplication, so -0.5 gives 0 rather than -500. A positive 1.2345
    // becomes 1234.5 and rounds to 1235.
    if (kilograms.sign() <= 0) return 0;
    return (kilograms * Decimal(GRAMS_PER_KG)).to_int64(Rounding::half_away_from_zero);
}

std::int64_t kg_to_grams(std::string_view kilograms) { return kg_to_grams(Decimal::parse(kilograms)); }

utils::Decimal grams_to_kg(std::int64_t grams) { return Decimal::from_parts(Decimal::Int(grams), KG_PLACES); }

// Input may hold part of a gram, so this divides and rounds where the integer overload only places
// the point: 1234.5 becomes 1.2345, then 1.235.
utils::Decimal grams_to_kg(const Decimal& grams) {
    return Decimal::divide(grams, Decimal(GRAMS_PER_KG), KG_PLACES, Rounding::half_away_from_zero);
}

utils::Decimal grams_to_kg(std::string_view grams) { return grams_to_kg(Decimal::parse(grams)); }

std::string format_qty(std::optional<std::string_view> sold_by, std::optional<std::int64_t> base_qty,
                       std::string_view decimal_sep) {
    const std::int64_t q = base_qty.value_or(0);
    if (!sold_by_weight(sold_by)) return std::to_string(q);

    std::string text = grams_to_kg(q).to_string();  // always 3 decimals
    const std::size_t point = text.find('.');
    if (point != std::string::npos) {
        // "1.250" is cut to "1.25". In "10.000" the search stops at the point, so the zero of the
        // whole part survives and "10" is left.
        std::size_t end = text.find_last_not_of('0');
        if (end == point) --end;  // nothing left after the point: drop it too
        text.erase(end + 1);
        // Only when a decimal digit survived is there still a point to replace; without the first
        // test "1" would gain a trailing separator.
        if (end > point && decimal_sep != ".") text.replace(point, 1, decimal_sep);
    }
    return text + " kg";
}

std::int64_t line_extended_minor(std::optional<std::string_view> sold_by, std::int64_t base_qty,
                                 std::int64_t unit_price_minor) {
    // Multiplied as Decimal because two 64-bit factors can exceed 64 bits before the division by
    // 1000. For 1250 g at 399 per kg the product 498750 is read as 498.750 and rounds to 499.
    const Decimal product = Decimal(base_qty) * Decimal(unit_price_minor);
    if (!sold_by_weight(sold_by)) return product.to_int64(Rounding::truncate);  // already whole
    // price per kg x grams / 1000: the same mantissa read with 3 decimal places.
    return Decimal::from_parts(product.mantissa(), KG_PLACES).to_int64(Rounding::half_away_from_zero);
}

std::optional<int> ean13_check_digit(std::string_view first12) {
    if (first12.size() != 12) return std::nullopt;
    int sum = 0;
    for (std::size_t i = 0; i < first12.size(); ++i) {
        const char c = first12[i];
        if (c < '0' || c > '9') return std::nullopt;
        sum += (c - '0') * (i % 2 == 0 ? 1 : 3);
    }
    // The outer remainder turns 10 into 0 when the sum is a multiple of ten. For 123456789012 the
    // sum is 26 + 3 x 22 = 92, so the digit is 8.
    return (10 - sum % 10) % 10;
}

std::optional<Gs1WeightScan> parse_gs1_weight_barcode(std::optional<std::string_view> code) {
    if (!code) return std::nullopt;
    std::string digits;
    digits.reserve(13);
    for (const char c : *code) {
        if (c >= '0' && c <= '9') {
            // More than 13 digits can never qualify; stop early on long input.
            if (digits.size() == 13) return std::nullopt;
            digits.push_back(c);
        }
    }
    if (digits.size() != 13 || digits.front() != '2') return std::nullopt;

    std::int64_t grams = 0;
    // Five digits reach at most 99999, so this cannot overflow. In 2000420012504 the places 7 to
    // 11, counted from 0, are 01250, giving 1250 g, and the reference 00042 becomes "42".
    for (std::size_t i = 7; i < 12; ++i) grams = grams * 10 + (digits[i] - '0');
    if (grams == 0) return std::nullopt;

    std::string item_ref = digits.substr(1, 5);
    const std::size_t first = item_ref.find_first_not_of('0');
    if (first != std::string::npos) item_ref.erase(0, first);  // all zeros stay as they are

    return Gs1WeightScan{std::move(item_ref), grams, std::move(digits)};
}

}  // namespace tavrin::services::qty
