#include "tavrin/services/stock.hpp"

#include "tavrin/db/changes.hpp"
#include "tavrin/db/get_or_create.hpp"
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

// The balance row of a pair, created at 0 when missing; with `lock` it stays locked until the
// unit of work ends.
db::Record load_balance(db::Session& session, std::int64_t location_id, std::int64_t product_id, bool lock) {
    return db::get_or_create(session, models::stock_balance(),
                             db::Record{{"location_id", location_id}, {"product_id", product_id}}, {}, lock);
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

// A bound of the typed day: a date and time as it stands (an hour alone will do; an offset only
// with its colon), a bare date its first or last instant.
db::DateTime parse_day_text(std::string_view text, bool end) {
    const std::string s = trimmed(text);
    if (s.empty()) throw StockError(ERR_EMPTY_DATE);
    if (s.find_first_of("T ") != std::string::npos) {
        db::DateTimeForms typed;
        typed.date_alone = false;
        typed.hour_alone = true;
        typed.compact_offset = false;
        if (auto t = db::parse_datetime(s, typed)) return *t;
        invalid_date();
    }
    const auto day = db::parse_date(s);
    if (!day) invalid_date();
    const db::DateTime start{sys_days{*day}};
    // The last instant the stored times can hold on that day, so nothing of the day's last
    // second falls outside the range.
    return end ? start + days{1} - microseconds{1} : start;
}

// Rewrites the balances' copy of their product's threshold (NULL while the product does not
// count toward low stock there) for the balance rows of the given ids or products, in chunks.
void refresh_low_stock_copies(db::Session& s, std::string_view column, const std::vector<std::int64_t>& ids) {
    constexpr std::size_t CHUNK = 500;
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - start);
        db::Params params{true, true};
        std::string marks;
        for (std::size_t i = 0; i < n; ++i) {
            marks += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[start + i]);
        }
        s.execute("UPDATE stock_balances SET low_stock_threshold = (SELECT p.low_stock_threshold FROM products p,"
                  " locations l WHERE l.id = stock_balances.location_id AND p.id = stock_balances.product_id"
                  " AND p.organization_id = l.organization_id AND p.deleted_at IS NULL AND p.is_active = ?"
                  " AND p.track_stock = ?) WHERE " + std::string(column) + " IN (" + marks + ")",
                  params);
    }
}

// The commit step: every product written and every balance row created gets its copies rewritten,
// so product saves, the stock writer and the host's balances keep them true.
void keep_low_stock_copies(db::Session& s, const db::ChangeSet& changes) {
    std::vector<std::int64_t> created;
    for (const db::RowChange& r : changes.rows()) {
        if (r.kind == db::ChangeKind::insert && r.table->name == "stock_balances") created.push_back(r.id);
    }
    refresh_low_stock_copies(s, "id", created);
    refresh_low_stock_copies(s, "product_id", changes.ids_of("products"));
}

const bool g_copies_kept = (db::register_commit_step("low_stock_copies", &keep_low_stock_copies), true);

}  // namespace

}  // namespace tavrin::services::stock

// Every program linking the services is linked with this symbol undefined (see
// src/CMakeLists.txt), so the copies are kept by whatever program writes products or balances.
extern "C" const bool tavrin_low_stock_copies = tavrin::services::stock::g_copies_kept;

namespace tavrin::services::stock {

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
        // Each live location read newest first through its own index range, then merged: one
        // ordering over all of them would sort the organisation's whole ledger.
        std::vector<StockMovement> out;
        MovementQuery one = query;
        one.organization_id.reset();
        for (const db::Row& l : session.query("SELECT id FROM locations WHERE organization_id = ? AND deleted_at IS NULL",
                                              {*query.organization_id})) {
            one.location_id = l.get_int(0);
            for (StockMovement& m : list_movements(session, one)) out.push_back(std::move(m));
        }
        std::sort(out.begin(), out.end(), [](const StockMovement& a, const StockMovement& b) {
            return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
        });
        const auto keep = static_cast<std::size_t>(std::max(query.limit, 0));
        if (out.size() > keep) out.resize(keep);
        return out;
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
    std::vector<StockMovement> out;
    for (const db::Record& row :
         db::select(session, models::stock_movement(), where, params, "created_at DESC, id DESC", db::Page{query.limit})) {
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
    return row ? row->get_int(0) : 0;
}

db::DateTime parse_day_start(std::string_view text) { return parse_day_text(text, false); }

db::DateTime parse_day_end(std::string_view text) { return parse_day_text(text, true); }

}  // namespace tavrin::services::stock
