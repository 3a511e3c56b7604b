// The currency registry, the one base currency, the dated history of exchange rates to the base
// and the display form of amounts. Currencies are shared by every organisation of the database
// and travel between tills keyed by their code; rate rows are only ever added, and the one that
// applies at a moment is the newest whose effective time is not after it.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::currency {

inline constexpr std::string_view ERR_INVALID_RATE = "invalid_rate";
inline constexpr std::string_view ERR_INVALID_CODE = "invalid_code";
inline constexpr std::string_view ERR_INVALID_DECIMAL_PLACES = "invalid_decimal_places";
inline constexpr int MAX_DECIMAL_PLACES = 4;
inline constexpr std::string_view BASE_CURRENCY_MISSING = "Base currency not configured";
inline constexpr std::string_view ERR_BASE_CURRENCY_MISSING = "base_currency_missing";
inline constexpr std::string_view ENTITY_CURRENCIES = "currencies";
inline constexpr std::string_view ENTITY_EXCHANGE_RATES = "exchange_rates";
inline constexpr int LIST_RATES_LIMIT = 50;

// A refused value; the message is exactly the code ("invalid_rate", "invalid_code").
class CurrencyError : public tavrin::Error {
public:
    explicit CurrencyError(std::string_view code) : Error(code) {}
};

// No currency is marked base: code "base_currency_missing", message "Base currency not configured".
class BaseCurrencyMissing : public tavrin::Error {
public:
    BaseCurrencyMissing() : Error(ERR_BASE_CURRENCY_MISSING, {}, std::string(BASE_CURRENCY_MISSING)) {}
};

// Currencies ordered by code; only active ones unless `active_only` is false.
std::vector<db::Record> list_currencies(db::Session& session, bool active_only = true);

// The currency marked base; throws BaseCurrencyMissing when none is.
db::Record get_base_currency(db::Session& session);

// The base currency's code and decimal places (2 when it has none stored); both throw
// BaseCurrencyMissing.
std::string base_currency_code(db::Session& session);
int base_decimal_places(db::Session& session);
// The base currency's code, or the code a new database is set up with while none is marked base.
std::string base_currency_code_or_default(db::Session& session);

// The currency with the upper-cased code, active or not.
std::optional<db::Record> get_currency(db::Session& session, std::string_view code);

// How amounts of a currency are written.
struct CurrencyFormat {
    std::string symbol;
    int decimal_places = 2;
};
// get_currency's symbol and places (2 when the row has none); none for an unknown code.
std::optional<CurrencyFormat> get_currency_format(db::Session& session, std::string_view code);

struct AddCurrency {
    std::string code;    // upper-cased; must then be three letters A-Z
    std::string symbol;
    int decimal_places = 2;
    utils::Decimal rate_to_base = 1;  // must be above zero
};

// Creates the currency, or updates the symbol and decimal places of an existing one and makes it
// active again; a currency other than the base then gets a new current rate (1 when none is
// given), created by the acting user. Needs "manage_currencies"; decimal places outside 0..4 fail
// with "invalid_decimal_places". Returns the stored currency.
db::Record add_currency(db::Session& session, const domain::SessionUser& user, const AddCurrency& currency);

// Adds one rate row: the upper-cased code, the rate, effective at `effective_at` (or now), created
// by the acting user. Neither the currency's existence nor its being the base is tested. Needs
// "manage_currencies"; a rate not above zero fails with "invalid_rate". Returns the stored row.
db::Record set_exchange_rate(db::Session& session, const domain::SessionUser& user, std::string_view code,
                             const utils::Decimal& rate,
                             std::optional<db::DateTime> effective_at = std::nullopt);

// Base units one unit of the currency is worth at `at` (or now): exactly 1 for the base, the
// newest rate effective at or before the moment otherwise, 1 when there is none. Throws
// BaseCurrencyMissing.
utils::Decimal get_rate_to_base(db::Session& session, std::string_view code,
                                std::optional<db::DateTime> at = std::nullopt);

struct FormatAmountOptions {
    bool show_code = false;   // append " (CODE)"
    bool show_symbol = true;  // false: the number alone
};

// The amount as display text with the stored symbol and decimal places of the currency (none and
// 2 for an unknown code): "MT 1.234,56" in "pt", "MT 1,234.56" in "en".
std::string format_amount(db::Session& session, std::int64_t amount_minor, std::string_view code,
                          std::string_view language = "pt", const FormatAmountOptions& options = {});

// The label of a currency on documents: "MZN (MT)", or the code alone when the symbol is empty
// or just the code again; "MZN" for an empty code.
std::string currency_label(db::Session& session, std::string_view code);

// Rate rows, newest effective time first, only the upper-cased code's when one is given; at most
// 50.
std::vector<db::Record> list_rates(db::Session& session, std::optional<std::string_view> code = std::nullopt);

}  // namespace tavrin::services::currency
