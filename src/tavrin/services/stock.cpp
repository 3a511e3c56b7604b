#include "tavrin/services/stock.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace tavrin::services::stock {

namespace {

namespace models = db::models;
using namespace std::chrono;
using utils::text::trimmed;

std::optional<std::int64_t> user_ref(std::int64_t user_id) {
    if (user_id == 0) return std::nullopt;
    return user_id;
}

std::optional<db::Record> find_balance(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                                       bool lock) {
    auto rows = db::select(session, models::stock_balance(), "location_id = ? AND product_id = ?",
                           {location_id, product_id}, "", lock);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Adds the zero balance of a pair, tolerating a concurrent creator of the same pair. On the
// server the duplicate is absorbed by ON DUPLICATE KEY, which takes the row's exclusive lock at
// once: a failed plain insert would keep a shared lock instead, and two such holders asking
// for the exclusive lock next deadlock each other.
void create_balance(db::Session& session, std::int64_t location_id, std::int64_t product_id) {
    const db::Backend b = session.backend();
    auto q = [b](std::string_view name) { return db::quote_identifier(b, name); };
    std::string sql = "INSERT INTO " + q("stock_balances") + " (" + q("location_id") + ", " + q("product_id") +
                      ", " + q("qty") + ", " + q("created_at") + ", " + q("updated_at") + ") VALUES (?, ?, 0, ?, ?)";
    if (b == db::Backend::mysql) sql += " ON DUPLICATE KEY UPDATE " + q("id") + " = " + q("id");
    const db::DateTime now = db::utcnow();
    try {
        session.execute(sql, {location_id, product_id, now, now});
    } catch (const db::DbError& e) {
        if (e.kind() != db::ErrorKind::unique_violation) throw;
    }
}

// The balance row of a pair, created at 0 when missing. With `lock` the row stays locked until
// the unit of work ends: on SQLite the write transaction already holds the whole file; on the
// server the row is read with FOR UPDATE. The first look is a plain read because a locking read
// of a missing row takes a gap lock, and two creators holding it would deadlock on their inserts.
db::Record load_balance(db::Session& session, std::int64_t location_id, std::int64_t product_id, bool lock) {
    const bool server = session.backend() == db::Backend::mysql;
    auto row = find_balance(session, location_id, product_id, false);
    if (row && !(lock && server)) return std::move(*row);
    if (!row) create_balance(session, location_id, product_id);
    // On the server a row committed by another creator after this transaction's snapshot is
    // visible only to a locking read (whose lock the insert already holds).
    row = find_balance(session, location_id, product_id, server);
    if (!row) throw std::logic_error("stock balance missing after it was created");
    return std::move(*row);
}

bool organization_allows_negative(db::Session& session, std::int64_t organization_id) {
    auto rows = db::select(session, models::organization(), "id = ? AND deleted_at IS NULL", {organization_id});
    return !rows.empty() && rows.front().get_bool("allow_negative_stock");
}

std::vector<StockMovement> apply_lines(db::Session& session, std::int64_t location_id,
                                       const std::vector<StockLine>& lines, std::int64_t sign,
                                       std::string_view reason_code, const DeltaOptions& options) {
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lines[a].product_id < lines[b].product_id; });
    std::vector<StockMovement> out(lines.size());
    for (std::size_t i : order) {
        out[i] = apply_delta(session, location_id, lines[i].product_id, sign * lines[i].qty, reason_code, options);
    }
    return out;
}

DeltaOptions sale_options(std::int64_t user_id, std::string_view sale_public_id, bool allow_negative) {
    DeltaOptions o;
    o.user_id = user_ref(user_id);
    o.reference_type = std::string(REFERENCE_SALE);
    o.reference_id = std::string(sale_public_id);
    o.allow_negative = allow_negative;
    return o;
}

// ---- Day bounds ----

[[noreturn]] void invalid_date() { throw StockError(ERR_INVALID_DATE); }

// Reads exactly `n` digits at `pos`, advancing it.
int digits(std::string_view s, std::size_t& pos, std::size_t n) {
    if (pos + n > s.size()) invalid_date();
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') invalid_date();
        v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
}

bool take(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

sys_days read_date(std::string_view s, std::size_t& pos) {
    const int y = digits(s, pos, 4);
    if (!take(s, pos, '-')) invalid_date();
    const int m = digits(s, pos, 2);
    if (!take(s, pos, '-')) invalid_date();
    const int d = digits(s, pos, 2);
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) invalid_date();
    return sys_days{ymd};
}

// "YYYY-MM-DD".
db::DateTime parse_date_only(std::string_view s) {
    std::size_t pos = 0;
    const sys_days day = read_date(s, pos);
    if (pos != s.size()) invalid_date();
    return db::DateTime{day};
}

// "YYYY-MM-DDTHH[:MM[:SS[.f{1,6}]]][+HH:MM|-HH:MM]", as a UTC instant.
db::DateTime parse_date_time(std::string_view s) {
    std::size_t pos = 0;
    const sys_days day = read_date(s, pos);
    if (!take(s, pos, 'T')) invalid_date();
    const int hh = digits(s, pos, 2);
    int mm = 0;
    int ss = 0;
    microseconds fraction{0};
    if (take(s, pos, ':')) {
        mm = digits(s, pos, 2);
        if (take(s, pos, ':')) {
            ss = digits(s, pos, 2);
            if (take(s, pos, '.')) {
                std::size_t n = 0;
                std::int64_t us = 0;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && n < 6) {
                    us = us * 10 + (s[pos++] - '0');
                    ++n;
                }
                if (n == 0) invalid_date();
                for (; n < 6; ++n) us *= 10;
                fraction = microseconds{us};
            }
        }
    }
    if (hh > 23 || mm > 59 || ss > 59) invalid_date();
    minutes offset{0};
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const bool negative = s[pos++] == '-';
        const int oh = digits(s, pos, 2);
        if (!take(s, pos, ':')) invalid_date();
        const int om = digits(s, pos, 2);
        if (oh > 23 || om > 59) invalid_date();
        offset = hours{oh} + minutes{om};
        if (negative) offset = -offset;
    }
    if (pos != s.size()) invalid_date();
    return db::DateTime{day} + hours{hh} + minutes{mm} + seconds{ss} + fraction - offset;
}

// A bound of the typed day: a date and time as it stands, a bare date its first or last instant.
db::DateTime parse_day_text(std::string_view text, bool end) {
    std::string s = trimmed(text);
    if (s.empty()) throw StockError(ERR_EMPTY_DATE);
    if (s.find_first_of("T ") != std::string::npos) {
        std::replace(s.begin(), s.end(), ' ', 'T');
        for (std::size_t z = s.find('Z'); z != std::string::npos; z = s.find('Z', z)) s.replace(z, 1, "+00:00");
        return parse_date_time(s);
    }
    const db::DateTime start = parse_date_only(s);
    // The last instant the stored times can hold on that day, so nothing of the day's last
    // second falls outside the range.
    return end ? start + days{1} - microseconds{1} : start;
}

// Lower-cased, with '!' as the escape character: unlike a backslash it is spelled the same in
// an ESCAPE clause on both backends.
}  // namespace

StockBalance StockBalance::from_record(const db::Record& row) {
    StockBalance b;
    b.id = row.get_int("id");
    b.location_id = row.get_int("location_id");
    b.product_id = row.get_int("product_id");
    b.qty = row.get_int("qty");
    b.created_at = row.get_datetime("created_at");
    b.updated_at = row.get_datetime("updated_at");
    return b;
}

StockMovement StockMovement::from_record(const db::Record& row) {
    StockMovement m;
    m.id = row.get_int("id");
    m.public_id = row.get_text("public_id");
    m.location_id = row.get_int("location_id");
    m.product_id = row.get_int("product_id");
    m.reason_code = row.get_text("reason_code");
    m.qty_delta = row.get_int("qty_delta");
    m.qty_after = row.get_int("qty_after");
    m.user_id = row.get_opt_int("user_id");
    m.reference_type = row.get_opt_text("reference_type");
    m.reference_id = row.get_opt_text("reference_id");
    m.note = row.get_text("note");
    m.cost_minor = row.get_opt_int("cost_minor");
    m.currency_code = row.get_opt_text("currency_code");
    m.created_at = row.get_datetime("created_at");
    return m;
}

StockBalance get_balance(db::Session& session, std::int64_t location_id, std::int64_t product_id) {
    return StockBalance::from_record(load_balance(session, location_id, product_id, false));
}

std::int64_t get_qty(db::Session& session, std::int64_t location_id, std::int64_t product_id) {
    return get_balance(session, location_id, product_id).qty;
}

StockMovement apply_delta(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                          std::int64_t qty_delta, std::string_view reason_code, const DeltaOptions& options) {
    // A deferred transaction would read the balance without holding it: a concurrent writer
    // could then change it between our read and our write.
    if (session.access() != db::Access::write) {
        throw std::logic_error("stock changes need a writing unit of work");
    }
    const db::Record balance = load_balance(session, location_id, product_id, true);
    const std::int64_t current = balance.get_int("qty");
    if ((qty_delta > 0 && current > std::numeric_limits<std::int64_t>::max() - qty_delta) ||
        (qty_delta < 0 && current < std::numeric_limits<std::int64_t>::min() - qty_delta)) {
        throw std::out_of_range("stock quantity out of range");
    }
    const std::int64_t new_qty = current + qty_delta;
    if (new_qty < 0 && !options.allow_negative) throw StockError(ERR_NEGATIVE_STOCK_BLOCKED);

    db::update(session, models::stock_balance(), balance.id(), db::Record{{"qty", new_qty}});
    db::Record movement;
    movement.set("location_id", location_id)
        .set("product_id", product_id)
        .set("reason_code", std::string(reason_code))
        .set("qty_delta", qty_delta)
        .set("qty_after", new_qty)
        .set("user_id", db::nullable(options.user_id))
        .set("reference_type", db::nullable(options.reference_type))
        .set("reference_id", db::nullable(options.reference_id))
        .set("note", options.note)
        .set("cost_minor", db::nullable(options.cost_minor))
        .set("currency_code", db::nullable(options.currency_code));
    const db::Record stored = db::insert(session, models::stock_movement(), std::move(movement));
    return StockMovement::from_record(stored);
}

std::vector<StockMovement> apply_deltas(db::Session& session, std::int64_t location_id,
                                        const std::vector<StockLine>& lines, std::string_view reason_code,
                                        const DeltaOptions& options) {
    return apply_lines(session, location_id, lines, 1, reason_code, options);
}

StockMovement receive_stock(db::Session& session, const domain::SessionUser& user, std::int64_t product_id,
                            std::int64_t qty, const ReceiveOptions& options) {
    domain::require(user, domain::STOCK_ADJUST);
    if (qty <= 0) throw StockError(ERR_QTY_MUST_BE_POSITIVE);
    const std::int64_t location_id = locations::resolve_location_id(session, user, options.location_id);
    DeltaOptions o;
    o.user_id = user_ref(user.id);
    o.note = options.note;
    o.cost_minor = options.cost_minor;
    o.currency_code = options.currency_code;
    // A receipt only ever raises the balance, so it is never refused (it may still end below 0).
    o.allow_negative = true;
    return apply_delta(session, location_id, product_id, qty, REASON_RECEIVE, o);
}

StockMovement adjust_stock(db::Session& session, const domain::SessionUser& user, std::int64_t product_id,
                           std::int64_t qty_delta, const AdjustOptions& options) {
    domain::require(user, domain::STOCK_ADJUST);
    const std::string_view reason = options.reason_code == REASON_DAMAGE ? REASON_DAMAGE : REASON_ADJUSTMENT;
    const std::int64_t location_id = locations::resolve_location_id(session, user, options.location_id);
    DeltaOptions o;
    o.user_id = user_ref(user.id);
    o.note = options.note;
    o.allow_negative = organization_allows_negative(session, user.organization_id);
    return apply_delta(session, location_id, product_id, qty_delta, reason, o);
}

StockMovement apply_sale_deduction(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                                   std::int64_t qty, std::int64_t user_id, std::string_view sale_public_id,
                                   bool allow_negative) {
    return apply_delta(session, location_id, product_id, -qty, REASON_SALE,
                       sale_options(user_id, sale_public_id, allow_negative));
}

std::vector<StockMovement> apply_sale_deduction(db::Session& session, std::int64_t location_id,
                                                const std::vector<StockLine>& lines, std::int64_t user_id,
                                                std::string_view sale_public_id, bool allow_negative) {
    return apply_lines(session, location_id, lines, -1, REASON_SALE,
                       sale_options(user_id, sale_public_id, allow_negative));
}

StockMovement apply_return_restock(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                                   std::int64_t qty, std::int64_t user_id, std::string_view sale_public_id,
                                   std::string_view reason_code) {
    return apply_delta(session, location_id, product_id, qty, reason_code,
                       sale_options(user_id, sale_public_id, true));
}

std::vector<StockMovement> apply_return_restock(db::Session& session, std::int64_t location_id,
                                                const std::vector<StockLine>& lines, std::int64_t user_id,
                                                std::string_view sale_public_id, std::string_view reason_code) {
    return apply_lines(session, location_id, lines, 1, reason_code, sale_options(user_id, sale_public_id, true));
}

std::vector<StockMovement> list_movements(db::Session& session, const MovementQuery& query) {
    std::string where;
    db::Params params;
    auto add = [&](std::string_view condition) {
        if (!where.empty()) where += " AND ";
        where += condition;
    };
    if (query.location_id) {
        add("location_id = ?");
        params.emplace_back(*query.location_id);
        if (query.organization_id) {
            // Both given: never another organisation's ledger.
            add("location_id IN (SELECT id FROM locations WHERE organization_id = ?)");
            params.emplace_back(*query.organization_id);
        }
    } else if (query.organization_id) {
        add("location_id IN (SELECT id FROM locations WHERE organization_id = ? AND deleted_at IS NULL)");
        params.emplace_back(*query.organization_id);
    } else {
        throw StockError(ERR_LOCATION_OR_ORG_REQUIRED);
    }
    if (query.limit <= 0) return {};
    if (query.product_id.value_or(0) != 0) {
        add("product_id = ?");
        params.emplace_back(*query.product_id);
    }
    if (query.from_dt) {
        add("created_at >= ?");
        params.emplace_back(*query.from_dt);
    }
    if (query.to_dt) {
        add("created_at <= ?");
        params.emplace_back(*query.to_dt);
    }
    const std::string text = trimmed(query.query);
    if (!text.empty()) {
        const db::Backend b = session.backend();
        add("product_id IN (SELECT id FROM products WHERE " + db::folded_contains_sql(b, "name") + " OR " +
            db::folded_contains_sql(b, "sku") + " OR " + db::folded_contains_sql(b, "COALESCE(barcode, '')") + ")");
        const std::string pattern = db::folded_contains_pattern(text);
        for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
    }
    params.emplace_back(static_cast<std::int64_t>(query.limit));
    std::vector<StockMovement> out;
    for (const db::Record& row :
         db::select(session, models::stock_movement(), where, params, "created_at DESC, id DESC LIMIT ?")) {
        out.push_back(StockMovement::from_record(row));
    }
    return out;
}

std::int64_t qty_as_of(db::Session& session, std::int64_t location_id, std::int64_t product_id,
                       const db::DateTime& at) {
    auto row = session.query_one(
        "SELECT COALESCE(SUM(qty_delta), 0) FROM stock_movements WHERE location_id = ? AND product_id = ?"
        " AND created_at < ?",
        {location_id, product_id, at});
    return row ? row->get_int(std::size_t{0}) : 0;
}

db::DateTime parse_day_start(std::string_view text) { return parse_day_text(text, false); }

db::DateTime parse_day_end(std::string_view text) { return parse_day_text(text, true); }

}  // namespace tavrin::services::stock
