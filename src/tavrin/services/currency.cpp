/*
 * Keeps currencies and their exchange rates in the database and turns minor-unit amounts into
 * display text. A rate is a dated row: changing one inserts another row, and readers pick the
 * latest that applies. The base currency is the row flagged `is_base`; it converts at 1 without a
 * rate lookup. Both writing calls test MANAGE_CURRENCIES before touching the session, and codes
 * are upper-cased before they are stored or matched.
 */
#include "tavrin/services/currency.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::services::currency {

namespace {

namespace models = db::models;
namespace text = utils::text;

// Accepts exactly three ASCII capitals, so the caller must upper-case first: "usd" fails here,
// while "USD" passes.
bool is_currency_code(std::string_view code) {
    if (code.size() != 3) return false;
    for (char c : code) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

// An id of zero or below gives an empty value, so the row is stored without a creator instead of
// with an id that is not positive.
db::Value creator_of(const domain::SessionUser& user) {
    if (user.id > 0) return user.id;
    return std::monostate{};
}

// The rate row, written unchecked: callers have tested the permission and the rate.
db::Record insert_rate(db::Session& session, const domain::SessionUser& user, const std::string& code,
                       const utils::Decimal& rate, std::optional<db::DateTime> effective_at) {
    db::Record values;
    values.set("currency_code", code);
    values.set("rate_to_base", rate);
    // With no date given the key is left out of the record altogether, not set to an empty value.
    if (effective_at) values.set("effective_at", *effective_at);
    values.set("created_by_id", creator_of(user));
    return db::insert(session, models::exchange_rate(), std::move(values));
}

// Zero is refused along with negative rates.
void require_positive(const utils::Decimal& rate) {
    if (rate.sign() <= 0) throw CurrencyError(ERR_INVALID_RATE);
}

}  // namespace

// The filter and its parameter list hang on the same flag, so the number of placeholders always
// matches the number of values.
std::vector<db::Record> list_currencies(db::Session& session, bool active_only) {
    return db::select(session, models::currency(), active_only ? "is_active = ?" : "",
                      active_only ? db::Params{true} : db::Params{}, "code");
}

db::Record get_base_currency(db::Session& session) {
    // Ordering by id makes the choice repeatable: if several rows carry the flag, the lowest id
    // wins.
    auto rows = db::select(session, models::currency(), "is_base = ?", {true}, "id");
    if (rows.empty()) throw BaseCurrencyMissing();
    return std::move(rows.front());
}

std::string base_currency_code(db::Session& session) { return get_base_currency(session).get_text("code"); }

int base_decimal_places(db::Session& session) {
    return static_cast<int>(get_base_currency(session).get_opt_int("decimal_places").value_or(2));
}

// Only the missing base currency is replaced by the configured default; other exceptions still
// reach the caller.
std::string base_currency_code_or_default(db::Session& session) {
    try {
        return base_currency_code(session);
    } catch (const BaseCurrencyMissing&) {
        return std::string(config::DEFAULT_CURRENCY_CODE);
    }
}

// Folds case but does not trim, so a caller with padded input must strip it first, as
// `currency_label` does.
std::optional<db::Record> get_currency(db::Session& session, std::string_view code) {
    auto rows = db::select(session, models::currency(), db::exact_equals_sql(session.backend(), "code"),
                           {text::to_upper_ascii(code)});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Works as add-or-update: a known code has its symbol and decimals overwritten and is made active
// again. All checks run before the first write, so a rejected request changes nothing.
db::Record add_currency(db::Session& session, const domain::SessionUser& user, const AddCurrency& currency) {
    domain::require(user, domain::MANAGE_CURRENCIES);
    const std::string code = text::to_upper_ascii(currency.code);
    if (!is_currency_code(code)) throw CurrencyError(ERR_INVALID_CODE);
    require_positive(currency.rate_to_base);
    if (currency.decimal_places < 0 || currency.decimal_places > MAX_DECIMAL_PLACES) {
        throw CurrencyError(ERR_INVALID_DECIMAL_PLACES);
    }

    db::Record stored;
    if (auto existing = get_currency(session, code)) {
        // `is_base` is not among the changes, so adding the base currency again cannot strip its
        // role.
        db::Record changes;
        changes.set("symbol", currency.symbol);
        changes.set("decimal_places", std::int64_t{currency.decimal_places});
        changes.set("is_active", true);
        db::update(session, models::currency(), existing->id(), changes);
        // Read back after the update because the caller gets the whole row, and the `is_base` test
        // below needs its stored value.
        stored = *db::get(session, models::currency(), existing->id());
    } else {
        db::Record values;
        values.set("code", code);
        values.set("symbol", currency.symbol);
        values.set("decimal_places", std::int64_t{currency.decimal_places});
        values.set("is_base", false);
        values.set("is_active", true);
        stored = db::insert(session, models::currency(), std::move(values));
    }

    std::optional<db::Record> rate;
    // The base currency gets no rate row, since `get_rate_to_base` answers 1 for it before looking
    // at rates. Its submitted rate must still be positive to pass the earlier check.
    if (!stored.get_bool("is_base")) rate = insert_rate(session, user, code, currency.rate_to_base, std::nullopt);
    return stored;
}

// Adds a row and leaves earlier ones in place, so lookups for past moments keep finding the rate
// of that time.
db::Record set_exchange_rate(db::Session& session, const domain::SessionUser& user, std::string_view code,
                             const utils::Decimal& rate, std::optional<db::DateTime> effective_at) {
    domain::require(user, domain::MANAGE_CURRENCIES);
    require_positive(rate);
    db::Record row = insert_rate(session, user, text::to_upper_ascii(code), rate, effective_at);
    return row;
}

// Finds the newest rate not later than `at`. With rows of 60 from 1 March and 64 from 1 June,
// asking for 15 April gives 60; without `at` there is no time limit and the answer is 64. Throws
// BaseCurrencyMissing when no base currency exists, whatever code is asked for.
utils::Decimal get_rate_to_base(db::Session& session, std::string_view code, std::optional<db::DateTime> at) {
    const db::Record base = get_base_currency(session);
    const std::string wanted = text::to_upper_ascii(code);
    if (wanted == base.get_text("code")) return utils::Decimal(1);

    // The id breaks ties: of two rates with the same effective time, the one with the higher id is
    // used.
    constexpr std::string_view order = "effective_at DESC, id DESC";
    std::vector<db::Record> rows;
    if (at) {
        rows = db::select(session, models::exchange_rate(),
                          db::exact_equals_sql(session.backend(), "currency_code") + " AND effective_at <= ?",
                          {wanted, *at}, order, db::Page{1});
    } else {
        rows = db::select(session, models::exchange_rate(), db::exact_equals_sql(session.backend(), "currency_code"),
                          {wanted}, order, db::Page{1});
    }
    if (rows.empty()) return utils::Decimal(1);
    return rows.front().get_decimal("rate_to_base");
}

// An unknown code gives nullopt, whereas a known currency with empty columns gets an empty symbol
// and 2 decimals.
std::optional<CurrencyFormat> get_currency_format(db::Session& session, std::string_view code) {
    auto found = get_currency(session, code);
    if (!found) return std::nullopt;
    return CurrencyFormat{found->get_opt_text("symbol").value_or(""),
                          static_cast<int>(found->get_opt_int("decimal_places").value_or(2))};
}

std::string format_amount(db::Session& session, std::int64_t amount_minor, std::string_view code,
                          std::string_view language, const FormatAmountOptions& options) {
    utils::FormatMoneyOptions money;
    money.show_code = options.show_code;
    money.show_symbol = options.show_symbol;
    // For an unknown code, symbol and decimals keep the defaults of `FormatMoneyOptions`, and the
    // amount is still formatted.
    if (auto found = get_currency(session, code)) {
        money.symbol = found->get_text("symbol");
        money.decimal_places = static_cast<int>(found->get_int("decimal_places"));
    }
    return utils::format_money(amount_minor, code, language, money);
}

// Adds the symbol only when it tells more than the code: " mzn" with symbol "MT" gives "MZN (MT)",
// but with symbol "mzn" just "MZN". A code that is blank after trimming becomes "MZN".
std::string currency_label(db::Session& session, std::string_view code) {
    std::string normal = text::to_upper_ascii(text::trim(code));
    if (normal.empty()) normal = "MZN";
    std::string symbol;
    if (auto found = get_currency(session, normal)) symbol = std::string(text::trim(found->get_text("symbol")));
    if (!symbol.empty() && !text::iequals_ascii(symbol, normal)) return normal + " (" + symbol + ")";
    return normal;
}

// Newest first. Without a code the limit is shared by all currencies, so one with many recent
// rates can push others off the list.
std::vector<db::Record> list_rates(db::Session& session, std::optional<std::string_view> code) {
    constexpr std::string_view order = "effective_at DESC, id DESC";
    const db::Page page{LIST_RATES_LIMIT};
    if (code) {
        return db::select(session, models::exchange_rate(), "currency_code = ?", {text::to_upper_ascii(*code)}, order,
                          page);
    }
    return db::select(session, models::exchange_rate(), "", {}, order, page);
}

}  // namespace tavrin::services::currency
