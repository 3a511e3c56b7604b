#include "tavrin/services/stock.hpp"

#include "tavrin/db/changes.hpp"
#include "tavrin/db/get_or_create.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>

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

// The commit step: a unit of work that wrote a row which can leave a balance row missing moves
// the coverage number, so no reader keeps trusting what it found before.
void move_coverage_number(db::Session& s, const db::ChangeSet& changes) {
    const auto& rows = changes.rows();
    if (std::any_of(rows.begin(), rows.end(), may_uncover_balances))
        s.execute("UPDATE stock_coverage SET generation = generation + 1");
}

const bool g_copies_kept = (db::register_commit_step("low_stock_copies", &keep_low_stock_copies),
                            db::register_commit_step("stock_coverage", &move_coverage_number), true);

}  // namespace

}  // namespace tavrin::services::stock

namespace tavrin::services::stock {

bool may_uncover_balances(const db::RowChange& change) {
    const std::string& table = change.table->name;
    if (table == "products")
        return change.kind == db::ChangeKind::insert || change.kind == db::ChangeKind::remove || !change.previous.empty();
    if (table == "stock_balances") return change.kind == db::ChangeKind::remove || !change.previous.empty();
    return table == "locations" && change.kind == db::ChangeKind::remove;
}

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
    std::int64_t new_qty = 0;
    if (__builtin_add_overflow(current, qty_delta, &new_qty)) throw StockError(ERR_QTY_OUT_OF_RANGE);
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

namespace {

// At most this many ids go into one statement (SQLite binds at most 999 values).
constexpr std::size_t IDS_PER_STATEMENT = 500;

// The products a searched text names, worked out once for all the locations listed, through the
// catalogue's search index (never a fold of every product's fields, once per location). A text
// of a bounded number of products lists their ids; a more common one is checked against the
// indexed text of each movement's product as the newest movements are read, which fills the
// page after a number of movements that does not grow with the catalogue.
struct ProductMatch {
    enum class Kind { ids, common, columns } kind = Kind::ids;
    std::vector<std::int64_t> ids;
    std::string needle;   // common: the folded text
    std::string pattern;  // columns: the LIKE pattern
};

// Every organisation's products: a location's movements name its organisation's products, and a
// shop has one organisation (a host a few).
ProductMatch match_products(db::Session& session, const std::string& text, std::int64_t max_ids) {
    ProductMatch m;
    max_ids = std::max<std::int64_t>(max_ids, 0);
    try {
        for (const db::Row& org : session.query("SELECT id FROM organizations ORDER BY id")) {
            search_index::Search search;
            search.organization_id = org.get_int(0);
            search.text = text;
            search.active_only = false;
            search.limit = max_ids + 1 - static_cast<std::int64_t>(m.ids.size());
            for (std::int64_t id : search_index::search(session, search)) m.ids.push_back(id);
            if (static_cast<std::int64_t>(m.ids.size()) > max_ids) {
                m.kind = ProductMatch::Kind::common;
                m.ids.clear();
                m.needle = search_index::fold(text);
                return m;
            }
        }
    } catch (const db::DbError&) {
        if (search_index::exists(session)) throw;
        // No index yet (a server's first build of a large catalogue runs after the start): the
        // product columns themselves.
        m.kind = ProductMatch::Kind::columns;
        m.ids.clear();
        m.pattern = db::folded_contains_pattern(text);
        return m;
    }
    std::sort(m.ids.begin(), m.ids.end());
    m.ids.erase(std::unique(m.ids.begin(), m.ids.end()), m.ids.end());
    return m;
}

bool newer(const StockMovement& a, const StockMovement& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
}

// Keeps the newest `limit` of `out`.
void keep_newest(std::vector<StockMovement>& out, int limit) {
    std::sort(out.begin(), out.end(), newer);
    const auto keep = static_cast<std::size_t>(std::max(limit, 0));
    if (out.size() > keep) out.resize(keep);
}

std::vector<StockMovement> movement_rows(db::Session& session, const std::string& sql, const db::Params& params) {
    std::vector<StockMovement> out;
    for (const db::Row& row : session.query(sql, params)) {
        out.push_back(StockMovement::from_record(db::from_row(models::stock_movement(), row)));
    }
    return out;
}

// The query's own filters on the movements aliased "m", and `floor` when set: the oldest
// movement the caller still keeps (its page is full), so older ones need not be read.
void add_filters(std::string& where, db::Params& params, const MovementQuery& query, const StockMovement* floor) {
    auto add = [&](std::string_view condition, db::Value value) {
        where += " AND ";
        where += condition;
        params.push_back(std::move(value));
    };
    if (query.product_id.value_or(0) != 0) add("m.product_id = ?", *query.product_id);
    if (query.from_dt) add("m.created_at >= ?", *query.from_dt);
    if (query.to_dt) add("m.created_at <= ?", *query.to_dt);
    if (floor != nullptr) add("m.created_at >= ?", floor->created_at);
}

const std::string NEWEST = " ORDER BY m.created_at DESC, m.id DESC LIMIT ?";

std::string index_hint(db::Session& session, std::string_view index) {
    return session.backend() == db::Backend::sqlite ? "INDEXED BY " + std::string(index) + " "
                                                    : "FORCE INDEX (" + std::string(index) + ") ";
}

// The movements of a common text, newest first, in one statement that walks the movements of
// `scope` in time order along `index` and checks each one's product against its indexed text
// on the way: the walk stops once the page is full, after a number of movements that follows
// how common the text is, not the size of the catalogue or of the period. The page's rows are
// read whole at the end.
std::vector<StockMovement> common_text_movements(db::Session& session, std::string_view index, const std::string& scope,
                                                 db::Params params, const MovementQuery& query,
                                                 const ProductMatch& match) {
    const db::Backend b = session.backend();
    std::string where = scope;
    add_filters(where, params, query, nullptr);
    where += " AND s.folded" + std::string(search_index::like_escaped(b));
    params.emplace_back(utils::text::like_contains(match.needle));
    params.emplace_back(static_cast<std::int64_t>(query.limit));
    // The movements lead (the server would otherwise start from the products).
    const std::string join = b == db::Backend::sqlite ? "CROSS JOIN" : "STRAIGHT_JOIN";
    std::vector<std::int64_t> found;
    for (const db::Row& r : session.query("SELECT m.id FROM stock_movements m " + index_hint(session, index) + join +
                                              " product_search s ON s.product_id = m.product_id WHERE " + where + NEWEST,
                                          params)) {
        found.push_back(r.get_int(0));
    }
    std::vector<StockMovement> out;
    for (std::size_t start = 0; start < found.size(); start += IDS_PER_STATEMENT) {
        const std::size_t n = std::min(IDS_PER_STATEMENT, found.size() - start);
        const db::Params ids(found.begin() + static_cast<std::ptrdiff_t>(start),
                             found.begin() + static_cast<std::ptrdiff_t>(start + n));
        for (StockMovement& m : movement_rows(session, "SELECT * FROM stock_movements WHERE id IN (" + db::placeholders(n) + ")",
                                              ids)) {
            out.push_back(std::move(m));
        }
    }
    std::sort(out.begin(), out.end(), newer);
    return out;
}

// Both given: never another organisation's ledger.
void add_organization(std::string& where, db::Params& params, std::optional<std::int64_t> organization_id) {
    if (!organization_id) return;
    where += " AND m.location_id IN (SELECT id FROM locations WHERE organization_id = ?)";
    params.emplace_back(*organization_id);
}

// The newest movements of one location under the query's filters (and `match` when a text was
// given). `floor`, when set, is the oldest movement the caller still keeps (its page is full):
// older ones need not be read.
std::vector<StockMovement> movements_at(db::Session& session, std::int64_t location_id,
                                        std::optional<std::int64_t> organization_id, const MovementQuery& query,
                                        ProductMatch* match, const StockMovement* floor) {
    std::string where = "m.location_id = ?";
    db::Params params{location_id};
    add_organization(where, params, organization_id);
    add_filters(where, params, query, floor);
    const std::string table = "SELECT m.* FROM stock_movements m ";
    if (match == nullptr) {
        params.emplace_back(static_cast<std::int64_t>(query.limit));
        return movement_rows(session, table + "WHERE " + where + NEWEST, params);
    }
    switch (match->kind) {
        case ProductMatch::Kind::ids: {
            // Each product's movements through the ledger's (location, product, time) index: the
            // cost follows the products named, not the location's movements in the period (which
            // the planner might otherwise walk along the time index, testing each).
            const std::string hint = index_hint(session, "ix_stock_movements_location_id_product_id_created_at");
            std::vector<StockMovement> out;
            for (std::size_t start = 0; start < match->ids.size(); start += IDS_PER_STATEMENT) {
                const std::size_t n = std::min(IDS_PER_STATEMENT, match->ids.size() - start);
                db::Params p = params;
                p.insert(p.end(), match->ids.begin() + static_cast<std::ptrdiff_t>(start),
                         match->ids.begin() + static_cast<std::ptrdiff_t>(start + n));
                p.emplace_back(static_cast<std::int64_t>(query.limit));
                for (StockMovement& m : movement_rows(session, table + hint + "WHERE " + where + " AND m.product_id IN (" +
                                                                   db::placeholders(n) + ")" + NEWEST,
                                                      p)) {
                    out.push_back(std::move(m));
                }
                if (start + n < match->ids.size()) keep_newest(out, query.limit);
            }
            keep_newest(out, query.limit);
            return out;
        }
        case ProductMatch::Kind::columns: {
            const db::Backend b = session.backend();
            where += " AND m.product_id IN (SELECT id FROM products WHERE " + db::folded_contains_sql(b, "name") + " OR " +
                     db::folded_contains_sql(b, "sku") + " OR " + db::folded_contains_sql(b, "COALESCE(barcode, '')") + ")";
            for (int i = 0; i < 3; ++i) params.emplace_back(match->pattern);
            params.emplace_back(static_cast<std::int64_t>(query.limit));
            return movement_rows(session, table + "WHERE " + where + NEWEST, params);
        }
        case ProductMatch::Kind::common:
            break;
    }
    std::string scope = "m.location_id = ?";
    db::Params scope_params{location_id};
    add_organization(scope, scope_params, organization_id);
    return common_text_movements(session, "ix_stock_movements_location_id_created_at", scope, scope_params, query, *match);
}

}  // namespace

std::vector<StockMovement> list_movements(db::Session& session, const MovementQuery& query) {
    if (!query.location_id && !query.organization_id) throw StockError(ERR_LOCATION_OR_ORG_REQUIRED);
    if (query.limit <= 0) return {};
    const std::string text = trimmed(query.query);
    std::optional<ProductMatch> match;
    if (!text.empty()) {
        match = match_products(session, text, query.listed_products_max);
        if (match->kind == ProductMatch::Kind::ids && match->ids.empty()) return {};
    }
    ProductMatch* matched = match ? &*match : nullptr;
    if (query.location_id) return movements_at(session, *query.location_id, query.organization_id, query, matched, nullptr);
    std::vector<std::int64_t> locations;
    for (const db::Row& l : session.query("SELECT id FROM locations WHERE organization_id = ? AND deleted_at IS NULL",
                                          {*query.organization_id})) {
        locations.push_back(l.get_int(0));
    }
    if (matched != nullptr && matched->kind == ProductMatch::Kind::common) {
        // One walk of the organisation's movements in time order: each location's newest ones
        // read apart would each walk as far back as the page's oldest movement. The locations
        // are listed as values: the server would join a subquery's rows after the walk and sort.
        if (locations.empty()) return {};
        const bool listed = locations.size() <= IDS_PER_STATEMENT;
        const std::string scope =
            listed ? "m.location_id IN (" + db::placeholders(locations.size()) + ")"
                   : "m.location_id IN (SELECT id FROM locations WHERE organization_id = ? AND deleted_at IS NULL)";
        const db::Params params = listed ? db::Params(locations.begin(), locations.end()) : db::Params{*query.organization_id};
        return common_text_movements(session, "ix_stock_movements_created_at_id_location_id_product_id", scope, params,
                                     query, *matched);
    }
    // Each live location read newest first through its own index range, then merged: one
    // ordering over all of them would sort the organisation's whole ledger. Once the page is full,
    // a later location is read only down to the oldest movement kept.
    std::vector<StockMovement> out;
    for (const std::int64_t location : locations) {
        const bool full = static_cast<int>(out.size()) >= query.limit;
        for (StockMovement& m : movements_at(session, location, std::nullopt, query, matched, full ? &out.back() : nullptr))
            out.push_back(std::move(m));
        keep_newest(out, query.limit);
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
