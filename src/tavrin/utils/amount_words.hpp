// Document totals spelled in words, in English or Portuguese, with the currency's unit names.
// The converter is built in: nothing is loaded from files at run time.
#pragma once

#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::utils::amount_words {

// The amount (minor units at `decimal_places`; absent counts as 0) in words with its first letter
// upper-cased: "One thousand two hundred and thirty-four dollars and fifty cents",
// "Um milhão de meticais". Only the language's part before the first "_" or "-" counts,
// lower-cased: "pt", "pt-BR", "PT_pt" give Portuguese, anything else (empty, "de") English.
// An empty currency code counts as "MZN". Never throws: any failure gives "" and reports
// "amount_in_words failed" to the debug sink.
std::string amount_in_words(std::optional<std::int64_t> amount_minor, std::string_view currency_code,
                            std::string_view language = "en", int decimal_places = 2) noexcept;

// The converter behind amount_in_words: `language` must be "en" or "pt", `currency_code` upper
// case. Lower-case words, e.g. "vinte e um meticais e vinte e um centavos". English is British
// style ("and" after hundreds and before a last group under a hundred). Portuguese is the
// European norm of Mozambique: "dezasseis", long scale ("mil milhões" = 10^9, "bilião" = 10^12).
// MZN, USD, EUR and ZAR count minor units in hundredths (finer digits round half away from
// zero); any other code is named by itself, its minor units ("cents"/"cêntimos") counted at the
// amount's own scale. Throws on a language it does not know or an amount beyond 64 bits.
std::string currency_words(const Decimal& amount, std::string_view language, std::string_view currency_code);

// Where the "amount_in_words failed" debug line goes. The logging setup installs a sink that
// writes it at debug level on the logger "tavrin.amount_words"; without one the line is dropped.
// Thread-safe; pass an empty function to remove the sink.
void set_debug_sink(std::function<void(std::string_view)> sink);

}  // namespace tavrin::utils::amount_words

namespace tavrin::utils {
using amount_words::amount_in_words;
}  // namespace tavrin::utils
