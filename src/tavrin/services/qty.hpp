// How quantities are counted and priced. A product is sold by the piece or by weight; every
// quantity is a whole number of its base unit (pieces, or grams for weighed goods) and a weighed
// product's unit price is per kilogram. Kilograms exist only at the edges (entry fields, labels)
// as exact decimals with 3 places. Stateless; safe from any thread.
#pragma once

#include "tavrin/config.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::services::qty {

inline constexpr std::string_view SOLD_BY_UNIT = config::DEFAULT_SOLD_BY;
inline constexpr std::string_view SOLD_BY_WEIGHT = "weight";

// One parsed weighed-goods EAN-13 label.
struct Gs1WeightScan {
    std::string item_ref;  // digits 2-6 without leading zeros ("00000" when all are zeros)
    std::int64_t grams = 0;  // digits 8-12, at least 1
    std::string raw;       // the 13 digits that were parsed

    friend bool operator==(const Gs1WeightScan&, const Gs1WeightScan&) = default;
};

// "weight" when the value, trimmed and lower-cased, is "weight"; anything else (none and blank
// included) is "unit".
std::string normalize_sold_by(std::optional<std::string_view> value);

// "kg" for a product sold by weight; otherwise the unit trimmed and lower-cased (ASCII letters),
// "pcs" when none or blank.
std::string normalize_uom(std::optional<std::string_view> sold_by,
                          std::optional<std::string_view> uom = std::nullopt);

// Whole grams: kilograms x 1000 rounded half away from zero; 0 and negative values give 0.
// The text form accepts a decimal numeral (see utils::Decimal::parse) and throws
// utils::DecimalError("invalid_amount") for anything else, blank text included;
// utils::DecimalError("decimal_overflow") when the grams do not fit in 64 bits.
std::int64_t kg_to_grams(const utils::Decimal& kilograms);
std::int64_t kg_to_grams(std::string_view kilograms);
inline std::int64_t kg_to_grams(std::nullopt_t) { return 0; }

// Kilograms as an exact decimal with 3 places (grams / 1000, rounded half away from zero when
// the input has a finer fraction). The text form throws like kg_to_grams.
utils::Decimal grams_to_kg(std::int64_t grams);
utils::Decimal grams_to_kg(const utils::Decimal& grams);
utils::Decimal grams_to_kg(std::string_view grams);
inline utils::Decimal grams_to_kg(std::nullopt_t) { return grams_to_kg(std::int64_t{0}); }

// The quantity label: plain digits for pieces (none gives "0"); for weighed goods the kilograms
// without trailing zeros, the point replaced by decimal_sep, then " kg" ("1.25 kg", "1 kg",
// "0.005 kg", "0 kg"). No grouping of thousands.
std::string format_qty(std::optional<std::string_view> sold_by, std::optional<std::int64_t> base_qty,
                       std::string_view decimal_sep = ".");

// A line's gross before any discount, in minor units: pieces x unit price exactly, or for
// weighed goods price per kg x grams / 1000 rounded half away from zero. The only place a line's
// gross is computed. Throws utils::DecimalError("decimal_overflow") when it does not fit.
std::int64_t line_extended_minor(std::optional<std::string_view> sold_by, std::int64_t base_qty,
                                 std::int64_t unit_price_minor);

// The EAN-13 check digit (0-9) of 12 ASCII digits; nullopt for any other input.
std::optional<int> ean13_check_digit(std::string_view first12);

// Reads a weighed-goods label: "2", item reference (5 digits), one digit not read, grams
// (5 digits), check digit. Every character other than 0-9 is dropped first, so blanks and dashes
// between groups do not matter. The check digit is not compared. nullopt unless exactly 13
// digits remain, the first is "2" and the weight is not zero.
std::optional<Gs1WeightScan> parse_gs1_weight_barcode(std::optional<std::string_view> code);

}  // namespace tavrin::services::qty
