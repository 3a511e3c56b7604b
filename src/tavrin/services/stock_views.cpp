// The read side of the stock ledger. Every list is one or two set-based statements, so a screen
// over a hundred thousand products costs a few queries, not one per product.
#include "tavrin/db/changes.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/local_time.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

namespace tavrin::services::stock {

namespace {

namespace models = db::models;
using db::Record;
using db::Session;
using namespace std::chrono;

std::string q(const Session& s, std::string_view name) { return db::quote_identifier(s.backend(), name); }

// "p.<every product column>", so a joined row maps back to a product record by name.
std::string product_columns(const Session& s) {
    std::string out;
    for (const db::Column& c : models::product().columns) {
        if (!out.empty()) out += ", ";
        out += "p." + q(s, c.name);
    }
    return out;
}

// A table read through the index named, on the local file, whose planner would otherwise pick
// an index that saves a sort but reads every row.
std::string through_index(const Session& s, std::string_view table_and_alias, std::string_view index) {
    if (s.backend() == db::Backend::mysql) return std::string(table_and_alias);
    return std::string(table_and_alias) + " INDEXED BY " + q(s, index);
}

// The products aliased p, read through the narrow index of their stock fields, not their wide rows.
std::string products_by_stock_fields(const Session& s) {
    return through_index(s, "products p", "ix_products_stock_fields");
}

// Integer division toward zero on both backends.
std::string int_div(const Session& s) { return s.backend() == db::Backend::mysql ? " DIV " : " / "; }

// The value at cost of `qty_sql` units of the product aliased p: pieces times cost, or for
// weighed goods cost per kg times grams / 1000 rounded half away from zero, as
// qty::line_extended_minor computes a line's gross.
std::string cost_value_sql(const Session& s, const std::string& qty_sql, const std::string& sold_by_sql,
                           const std::string& cost_sql) {
    const std::string x = "(" + qty_sql + ") * (" + cost_sql + ")";
    return "CASE WHEN LOWER(TRIM(" + sold_by_sql + ")) = 'weight' THEN (" + x + " + CASE WHEN " + x +
           " < 0 THEN -500 ELSE 500 END)" + int_div(s) + "1000 ELSE " + x + " END";
}

std::optional<std::int64_t> organization_of_location(Session& s, std::int64_t location_id) {
    if (location_id == 0) return std::nullopt;
    auto row = s.query_one("SELECT organization_id FROM locations WHERE id = ?", {location_id});
    if (!row) return std::nullopt;
    return row->get_int(0);
}

// The conditions on products aliased p for the listed products of an organisation (or of all
// when none), appended to `where` with their values.
struct ProductFilter {
    std::string where;
    db::Params params;
};

ProductFilter listed_products(const Session& s, std::optional<std::int64_t> organization_id, std::string_view query,
                              bool tracked_only) {
    ProductFilter f;
    f.where = "p.deleted_at IS NULL AND p.is_active = ?";
    f.params.emplace_back(true);
    if (organization_id) {
        f.where += " AND p.organization_id = ?";
        f.params.emplace_back(*organization_id);
    }
    if (tracked_only) {
        f.where += " AND p.track_stock = ?";
        f.params.emplace_back(true);
    }
    const std::string text = utils::text::trimmed(query);
    if (!text.empty()) {
        const db::Backend b = s.backend();
        f.where += " AND (" + db::folded_contains_sql(b, "p.name") + " OR " + db::folded_contains_sql(b, "p.sku") +
                   " OR " + db::folded_contains_sql(b, "COALESCE(p.barcode, '')") + ")";
        const std::string pattern = db::folded_contains_pattern(text);
        for (int i = 0; i < 3; ++i) f.params.emplace_back(pattern);
    }
    return f;
}

db::Params concat(db::Params a, const db::Params& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Creates the missing zero balances of the filtered products at an existing location in one
// statement; a concurrent creator of the same pair is absorbed by the ignore. It looks first:
// an insert takes the write lock even when it adds nothing, which a reading unit of work on the
// local file cannot do while another connection writes.
void ensure_balances(Session& s, std::int64_t location_id, const ProductFilter& f) {
    const std::string missing = " FROM products p WHERE " + f.where +
                                " AND NOT EXISTS (SELECT 1 FROM stock_balances b WHERE b.location_id = ?"
                                " AND b.product_id = p.id)";
    db::Params params = f.params;
    params.emplace_back(location_id);
    if (s.query("SELECT 1" + missing + " LIMIT 1", params).empty()) return;
    const std::string verb = s.backend() == db::Backend::mysql ? "INSERT IGNORE INTO " : "INSERT OR IGNORE INTO ";
    const db::DateTime now = db::utcnow();
    s.execute(verb + q(s, "stock_balances") + " (" + q(s, "location_id") + ", " + q(s, "product_id") + ", " +
                  q(s, "qty") + ", " + q(s, "low_stock_threshold") + ", " + q(s, "created_at") + ", " +
                  q(s, "updated_at") + ") SELECT ?, p.id, 0, CASE WHEN p.track_stock = ? THEN p.low_stock_threshold END, ?, ?" +
                  missing,
              concat({location_id, true, now, now}, params));
}

// A table read through the index named on both backends: for counts whose planner would
// otherwise pick a whole-table read (the server does, by its sampled statistics, now and then).
std::string counted_through(const Session& s, std::string_view table, std::string_view index) {
    if (s.backend() == db::Backend::mysql) return std::string(table) + " FORCE INDEX (" + q(s, index) + ")";
    return through_index(s, table, index);
}

// The database's coverage number, read in the reader's own view (0 before its row exists; the
// row starts above 0 and only grows).
std::int64_t coverage_number(Session& s) {
    const auto row = s.query_one("SELECT generation FROM stock_coverage ORDER BY id LIMIT 1");
    if (!row || row->is_null(std::size_t{0})) return 0;
    return row->get_int(std::size_t{0});
}

// The (coverage number, location, organisation) found with every balance row in place. A number
// names one database's state (each starts at its own random number), so the process may keep
// the facts of several; a few hundred at most, as numbers left behind are never asked again.
struct CoveredPlaces {
    std::mutex mutex;
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> found;
};

CoveredPlaces& covered_places() {
    static CoveredPlaces c;
    return c;
}

// Whether every product of the organisation has its balance row at the location, told by two
// counts over indexes instead of a walk of the catalogue (a location's rows name its own
// organisation's products, one row each). What they found is remembered for the coverage number
// read before and after them: a change that could make it false moves the number as it commits,
// and one this unit of work has made itself (not committed yet) is not trusted to it at all.
// The balances are counted through the index the low-stock count reads next, so its pages stay
// in the cache; the products through the narrowest index led by their organisation.
bool balances_complete(Session& s, std::int64_t location_id, std::int64_t organization_id) {
    const auto& written = s.changes().rows();
    const bool own_changes = std::any_of(written.begin(), written.end(), may_uncover_balances);
    const std::int64_t number = own_changes ? 0 : coverage_number(s);
    CoveredPlaces& places = covered_places();
    const auto key = std::make_tuple(number, location_id, organization_id);
    if (number > 0) {
        const std::lock_guard lock(places.mutex);
        if (places.found.contains(key)) return true;
    }
    const std::int64_t rows =
        s.query_one("SELECT COUNT(*) FROM " +
                        counted_through(s, "stock_balances", "ix_stock_balances_location_id_qty_low_stock_threshold") +
                        " WHERE location_id = ?",
                    {location_id})
            ->get_int(std::size_t{0});
    const std::int64_t products =
        s.query_one("SELECT COUNT(*) FROM " + counted_through(s, "products", "ix_products_organization_id_tax_id") +
                        " WHERE organization_id = ?",
                    {organization_id})
            ->get_int(std::size_t{0});
    const bool complete = rows == products;
    // Read again: a view that follows commits (not the usual one) may have seen a change meanwhile.
    if (complete && number > 0 && coverage_number(s) == number) {
        const std::lock_guard lock(places.mutex);
        if (places.found.size() >= 256) places.found.clear();
        places.found.insert(key);
    }
    return complete;
}

// The product value of a row that carries every product column.
Product product_of(const db::Row& row) { return Product::from_record(db::from_row(models::product(), row)); }

// Balance items of rows that carry the product's columns and b_id, b_qty, b_created_at, b_updated_at.
std::vector<BalanceItem> items_of(std::int64_t location_id, const std::vector<db::Row>& rows) {
    std::vector<BalanceItem> out;
    for (const db::Row& row : rows) {
        BalanceItem item;
        item.product = product_of(row);
        item.balance.location_id = location_id;
        item.balance.product_id = item.product.id;
        if (!row.is_null("b_id")) {
            item.balance.id = row.get_int("b_id");
            item.balance.qty = row.get_int("b_qty");
            item.balance.created_at = row.get_datetime("b_created_at");
            item.balance.updated_at = row.get_datetime("b_updated_at");
        }
        out.push_back(std::move(item));
    }
    return out;
}

// The listed products of the location with their balances, with an extra condition on the
// balance quantity `b.qty` (empty: none).
std::vector<BalanceItem> balances_where(Session& s, std::int64_t location_id, std::string_view query, bool tracked_only,
                                        std::string_view qty_condition, std::optional<int> limit = std::nullopt,
                                        std::int64_t offset = 0) {
    const auto org = organization_of_location(s, location_id);
    const ProductFilter f = listed_products(s, org, query, tracked_only);
    if (org && !limit) ensure_balances(s, location_id, f);
    std::string sql = "SELECT " + product_columns(s) +
                      ", b.id AS b_id, b.qty AS b_qty, b.created_at AS b_created_at, b.updated_at AS b_updated_at"
                      " FROM products p LEFT JOIN stock_balances b ON b.location_id = ? AND b.product_id = p.id"
                      " WHERE " + f.where;
    if (!qty_condition.empty()) sql += " AND " + std::string(qty_condition);
    sql += " ORDER BY p.name, p.id";
    db::Params params = concat({location_id}, f.params);
    if (limit) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(static_cast<std::int64_t>(std::max(*limit, 0)));
        params.emplace_back(std::max<std::int64_t>(offset, 0));
    }
    return items_of(location_id, s.query(sql, params));
}

// The tracked listed products whose balance row at the location meets a condition on `b.qty`,
// read from the balances by their quantity instead of walking the catalogue: for conditions a
// missing row (0) would not meet, or where no row is missing.
std::vector<BalanceItem> balances_by_qty(Session& s, std::int64_t location_id, std::string_view qty_condition) {
    const ProductFilter f = listed_products(s, organization_of_location(s, location_id), {}, true);
    return items_of(location_id,
                    s.query("SELECT " + product_columns(s) +
                                ", b.id AS b_id, b.qty AS b_qty, b.created_at AS b_created_at,"
                                " b.updated_at AS b_updated_at FROM stock_balances b JOIN products p ON p.id = b.product_id"
                                " WHERE b.location_id = ? AND " + std::string(qty_condition) + " AND " + f.where +
                                " ORDER BY p.name, p.id",
                            concat({location_id}, f.params)));
}

std::vector<Record> listed_locations(Session& s, std::int64_t organization_id,
                                     const std::optional<std::vector<std::int64_t>>& location_ids) {
    std::vector<Record> locations = locations::list_locations(s, organization_id);
    if (location_ids) {
        std::erase_if(locations, [&](const Record& l) {
            return std::find(location_ids->begin(), location_ids->end(), l.id()) == location_ids->end();
        });
    }
    return locations;
}

std::int64_t days_between(const db::Date& from, const db::Date& to) {
    return (sys_days{to} - sys_days{from}).count();
}

std::int64_t warn_window(std::optional<std::int64_t> warn_days) {
    const std::int64_t w = warn_days.value_or(0);
    if (w == 0) return DEFAULT_EXPIRY_WARN_DAYS;
    return std::max<std::int64_t>(0, w);
}

ExpiryStatus status_of(std::optional<db::Date> expiry, std::optional<std::int64_t> warn_days,
                       std::optional<db::Date> today) {
    if (!expiry) return std::string(EXPIRY_NONE);
    const db::Date now = today ? *today : local_today();
    const std::int64_t left = days_between(now, *expiry);
    if (left < 0) return std::string(EXPIRY_EXPIRED);
    if (left <= warn_window(warn_days)) return std::string(EXPIRY_SOON);
    return std::string(EXPIRY_OK);
}

// The conditions of the expiring products of an organisation on products aliased p: the days
// left are within the window (expired ones have fewer than 0).
ProductFilter expiring_filter(const Session& s, std::int64_t organization_id, const db::Date& today,
                              std::string_view query) {
    ProductFilter f = listed_products(s, organization_id, query, false);
    const std::string window =
        "(CASE WHEN COALESCE(p.expiry_warn_days, 0) = 0 THEN " + std::to_string(DEFAULT_EXPIRY_WARN_DAYS) +
        " WHEN p.expiry_warn_days < 0 THEN 0 ELSE p.expiry_warn_days END)";
    const std::string left = s.backend() == db::Backend::mysql ? "DATEDIFF(p.expiry_date, ?)"
                                                               : "(julianday(p.expiry_date) - julianday(?))";
    // A range on the date rather than IS NOT NULL, which this SQLite cannot read an index by.
    f.where += " AND p.expiry_date >= ? AND " + left + " <= " + window;
    f.params.emplace_back(db::Date{year{1}, month{1}, day{1}});
    f.params.emplace_back(today);
    return f;
}

// A period row of a product row that carries opening_qty, qty_in and qty_out.
PeriodStockRow period_row(const db::Row& row) {
    PeriodStockRow r;
    r.product = product_of(row);
    r.opening_qty = row.get_int("opening_qty");
    r.qty_in = row.get_int("qty_in");
    r.qty_out = row.get_int("qty_out");
    r.closing_qty = r.opening_qty + r.qty_in - r.qty_out;
    return r;
}

}  // namespace

bool has_every_balance(Session& session, std::int64_t location_id, std::int64_t organization_id) {
    return balances_complete(session, location_id, organization_id);
}

db::Date local_today() {
    const std::tm local = utils::local_tm(std::time(nullptr));
    return db::Date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                    day{static_cast<unsigned>(local.tm_mday)}};
}

std::vector<BalanceItem> list_balances(Session& session, std::int64_t location_id, std::string_view query) {
    return balances_where(session, location_id, query, false, {});
}

std::vector<ProductWarehouseStock> list_balances_by_warehouse(Session& session, std::int64_t organization_id,
                                                              std::string_view query,
                                                              const std::optional<std::vector<std::int64_t>>& location_ids) {
    const std::vector<Record> locations = listed_locations(session, organization_id, location_ids);
    if (locations.empty()) return {};
    const ProductFilter f = listed_products(session, organization_id, query, true);
    std::string in;
    db::Params ids;
    for (const Record& l : locations) {
        ensure_balances(session, l.id(), f);
        in += in.empty() ? "?" : ", ?";
        ids.emplace_back(l.id());
    }
    std::vector<ProductWarehouseStock> out;
    std::vector<WarehouseQty> none;
    for (const Record& l : locations) none.push_back(WarehouseQty{Location::from_record(l), 0});
    std::unordered_map<std::int64_t, std::size_t> index;
    for (const db::Row& row : session.query("SELECT " + product_columns(session) + " FROM products p WHERE " + f.where +
                                                " ORDER BY p.name, p.id",
                                            f.params)) {
        ProductWarehouseStock item;
        item.product = product_of(row);
        item.by_warehouse = none;
        index.emplace(item.product.id, out.size());
        out.push_back(std::move(item));
    }
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < locations.size(); ++i) position.emplace(locations[i].id(), i);
    for (const db::Row& row : session.query("SELECT b.product_id, b.location_id, b.qty FROM stock_balances b"
                                            " JOIN products p ON p.id = b.product_id WHERE b.location_id IN (" +
                                                in + ") AND " + f.where,
                                            concat(ids, f.params))) {
        auto it = index.find(row.get_int(0));
        if (it == index.end()) continue;
        ProductWarehouseStock& item = out[it->second];
        const std::int64_t qty = row.get_int(2);
        item.by_warehouse[position.at(row.get_int(1))].qty = qty;
        item.total_qty += qty;
    }
    return out;
}

std::vector<BalanceItem> low_stock_items(Session& session, std::int64_t location_id, std::string_view query) {
    return balances_where(session, location_id, query, true, "COALESCE(b.qty, 0) <= p.low_stock_threshold");
}

std::vector<BalanceItem> first_low_stock_items(Session& session, std::int64_t location_id, int limit) {
    return balances_where(session, location_id, {}, true, "COALESCE(b.qty, 0) <= p.low_stock_threshold", limit);
}

std::vector<LowStockEntry> low_stock_by_warehouse(Session& session, std::int64_t organization_id,
                                                  std::string_view query) {
    std::vector<LowStockEntry> out;
    for (const ProductWarehouseStock& item : list_balances_by_warehouse(session, organization_id, query)) {
        const std::int64_t threshold = item.product.low_stock_threshold;
        for (const WarehouseQty& w : item.by_warehouse) {
            if (w.qty <= threshold) out.push_back(LowStockEntry{item.product, w.location, w.qty});
        }
    }
    return out;
}

std::vector<BalanceItem> out_of_stock_items(Session& session, std::int64_t location_id) {
    // With every row in place, a missing row (which would count as 0) cannot be among them.
    const auto org = organization_of_location(session, location_id);
    if (org && balances_complete(session, location_id, *org)) return balances_by_qty(session, location_id, "b.qty = 0");
    return balances_where(session, location_id, {}, true, "COALESCE(b.qty, 0) = 0");
}

std::vector<BalanceItem> negative_stock_items(Session& session, std::int64_t location_id) {
    return balances_by_qty(session, location_id, "b.qty < 0");
}

std::int64_t low_stock_count(Session& session, std::int64_t location_id) {
    const auto org = organization_of_location(session, location_id);
    const ProductFilter f = listed_products(session, org, {}, true);
    // The balances' copies of their products' thresholds are brought current as a unit of work
    // commits: one that has written products or balances reads the products themselves.
    const auto& written = session.changes().rows();
    const bool copies_current = std::none_of(written.begin(), written.end(), [](const db::RowChange& r) {
        return r.table->name == "products" || (r.table->name == "stock_balances" && r.kind == db::ChangeKind::insert);
    });
    if (org && copies_current && balances_complete(session, location_id, *org)) {
        // From the balances at or below the highest threshold there is, by their quantity, each
        // against its copy of its product's threshold: no product is looked up.
        const auto highest = session.query_one("SELECT MAX(low_stock_threshold) FROM products");
        if (!highest || highest->is_null(std::size_t{0})) return 0;
        auto row = session.query_one("SELECT COUNT(*) FROM " +
                                         counted_through(session, "stock_balances",
                                                         "ix_stock_balances_location_id_qty_low_stock_threshold") +
                                         " WHERE location_id = ? AND qty <= ? AND qty <= low_stock_threshold",
                                     {location_id, highest->get_int(std::size_t{0})});
        return row ? row->get_int(std::size_t{0}) : 0;
    }
    auto row = session.query_one("SELECT COUNT(*) FROM products p LEFT JOIN stock_balances b"
                                 " ON b.location_id = ? AND b.product_id = p.id WHERE " +
                                     f.where + " AND COALESCE(b.qty, 0) <= p.low_stock_threshold",
                                 concat({location_id}, f.params));
    return row ? row->get_int(0) : 0;
}

ExpiryStatus product_expiry_status(const Product& product, std::optional<db::Date> today) {
    return status_of(product.expiry_date, product.expiry_warn_days, today);
}

ExpiryStatus product_expiry_status(const ExpiryFields& fields, std::optional<db::Date> today) {
    std::optional<db::Date> expiry;
    if (fields.expiry_date && fields.expiry_date->size() >= 10) {
        const std::string head = fields.expiry_date->substr(0, 10);
        // Only the exact ISO form: parse_date would also take a longer text.
        expiry = db::parse_date(head);
        if (expiry && db::format_date(*expiry) != head) expiry.reset();
    }
    return status_of(expiry, fields.expiry_warn_days, today);
}

std::vector<ExpiringItem> expiring_items(Session& session, std::int64_t organization_id, std::optional<db::Date> today,
                                         std::string_view query, std::optional<int> limit) {
    const db::Date now = today ? *today : local_today();
    ProductFilter f = expiring_filter(session, organization_id, now, query);
    std::string sql = "SELECT " + product_columns(session) + " FROM products p WHERE " + f.where +
                      " ORDER BY p.expiry_date, p.name, p.id";
    // The filter keeps exactly the expired and soon-expiring products, so the limit is theirs.
    if (limit) {
        sql += " LIMIT ?";
        f.params.emplace_back(static_cast<std::int64_t>(std::max(*limit, 0)));
    }
    std::vector<ExpiringItem> out;
    for (const db::Row& row : session.query(sql, f.params)) {
        Product product = product_of(row);
        ExpiryStatus status = product_expiry_status(product, now);
        if (status == EXPIRY_SOON || status == EXPIRY_EXPIRED) out.push_back(ExpiringItem{std::move(product), status});
    }
    return out;
}

namespace {

// The expired (before today) or the soon-expiring products (today on) of expiring_filter, by the
// expiry index in its order: a capped list stops at its cap.
std::vector<Product> expiring_of(Session& session, std::int64_t organization_id, std::optional<db::Date> today,
                                 bool expired, std::optional<int> limit) {
    const db::Date now = today ? *today : local_today();
    ProductFilter f = expiring_filter(session, organization_id, now, {});
    f.where += expired ? " AND p.expiry_date < ?" : " AND p.expiry_date >= ?";
    f.params.emplace_back(now);
    std::string sql = "SELECT " + product_columns(session) + " FROM " +
                      through_index(session, "products p", "ix_products_organization_id_expiry_date_warn") +
                      " WHERE " + f.where +
                      // The index's own order (the filter holds the flags at one value each, so
                      // ties follow the id). This SQLite sorts again for any column past the
                      // window; the index it is held to gives the ids in order.
                      " ORDER BY p.expiry_date, p.expiry_warn_days" +
                      (session.backend() == db::Backend::mysql ? ", p.is_active, p.deleted_at, p.id" : "");
    if (limit) {
        sql += " LIMIT ?";
        f.params.emplace_back(static_cast<std::int64_t>(std::max(*limit, 0)));
    }
    std::vector<Product> out;
    const ExpiryStatus wanted{expired ? EXPIRY_EXPIRED : EXPIRY_SOON};
    for (const db::Row& row : session.query(sql, f.params)) {
        Product product = product_of(row);
        if (product_expiry_status(product, now) == wanted) out.push_back(std::move(product));
    }
    return out;
}

}  // namespace

std::vector<Product> expired_items(Session& session, std::int64_t organization_id, std::optional<db::Date> today,
                                   std::optional<int> limit) {
    return expiring_of(session, organization_id, today, true, limit);
}

std::vector<Product> near_expiry_items(Session& session, std::int64_t organization_id, std::optional<db::Date> today,
                                       std::optional<int> limit) {
    return expiring_of(session, organization_id, today, false, limit);
}

std::int64_t expiring_count(Session& session, std::int64_t organization_id, std::optional<db::Date> today) {
    const ProductFilter f = expiring_filter(session, organization_id, today ? *today : local_today(), {});
    auto row = session.query_one("SELECT COUNT(*) FROM products p WHERE " + f.where, f.params);
    return row ? row->get_int(0) : 0;
}

std::vector<PeriodStockRow> list_period_activity(Session& session, std::int64_t location_id, const db::DateTime& from_dt,
                                                 const db::DateTime& to_dt, std::string_view query) {
    const ProductFilter f = listed_products(session, organization_of_location(session, location_id), query, true);
    const std::string sql =
        "SELECT " + product_columns(session) +
        ", m.opening_qty, m.qty_in, m.qty_out, m.moves FROM products p JOIN ("
        "SELECT product_id,"
        " SUM(CASE WHEN created_at < ? THEN qty_delta ELSE 0 END) AS opening_qty,"
        " SUM(CASE WHEN created_at >= ? AND qty_delta > 0 THEN qty_delta ELSE 0 END) AS qty_in,"
        " SUM(CASE WHEN created_at >= ? AND qty_delta < 0 THEN -qty_delta ELSE 0 END) AS qty_out,"
        " SUM(CASE WHEN created_at >= ? THEN 1 ELSE 0 END) AS moves"
        " FROM stock_movements WHERE location_id = ? AND created_at <= ? GROUP BY product_id"
        ") m ON m.product_id = p.id WHERE " + f.where + " ORDER BY p.name, p.id";
    db::Params params{from_dt, from_dt, from_dt, from_dt, location_id, to_dt};
    std::vector<PeriodStockRow> out;
    for (const db::Row& row : session.query(sql, concat(std::move(params), f.params))) {
        PeriodStockRow r = period_row(row);
        if (r.opening_qty == 0 && r.closing_qty == 0 && row.get_int("moves") == 0) continue;
        out.push_back(std::move(r));
    }
    return out;
}

std::int64_t stock_valuation_minor(Session& session, std::optional<std::int64_t> location_id,
                                   std::optional<std::int64_t> organization_id, std::string_view query) {
    // Both read the balances and the products' stock fields from their indexes alone (without a
    // search text), so the value of a large catalogue never reads the wide product rows.
    std::string sql;
    db::Params params;
    if (location_id) {
        const ProductFilter f = listed_products(session, organization_of_location(session, *location_id), query, false);
        sql = "SELECT p.currency_code, COALESCE(SUM(" + cost_value_sql(session, "b.qty", "p.sold_by", "p.cost_price_minor") +
              "), 0) FROM stock_balances b JOIN " + products_by_stock_fields(session) +
              " ON p.id = b.product_id WHERE b.location_id = ? AND " + f.where +
              " GROUP BY p.currency_code";
        params = concat({*location_id}, f.params);
    } else if (organization_id) {
        const ProductFilter f = listed_products(session, *organization_id, query, true);
        db::Params ids;
        std::string in;
        for (const db::Row& l : session.query("SELECT id FROM locations WHERE organization_id = ? AND deleted_at IS NULL",
                                              {*organization_id})) {
            in += in.empty() ? "?" : ", ?";
            ids.emplace_back(l.get_int(0));
        }
        if (ids.empty()) return 0;
        // A weighed product's value is rounded on its total over the locations, so the sum is
        // grouped by product first. The unary plus keeps the location list off the index, so each
        // product's quantities are one range of the (product, location, qty) index.
        sql = "SELECT t.currency_code, COALESCE(SUM(" +
              cost_value_sql(session, "t.total_qty", "t.sold_by", "t.cost_price_minor") +
              "), 0) FROM (SELECT p.currency_code, p.sold_by, p.cost_price_minor, SUM(b.qty) AS total_qty"
              " FROM " + products_by_stock_fields(session) +
              " JOIN stock_balances b ON b.product_id = p.id AND +b.location_id IN (" + in + ") WHERE " +
              f.where + " GROUP BY p.id, p.currency_code, p.sold_by, p.cost_price_minor) t GROUP BY t.currency_code";
        params = concat(std::move(ids), f.params);
    } else {
        throw StockError(ERR_LOCATION_OR_ORG_REQUIRED);
    }
    // The value is shown in the base currency: costs kept in another currency are converted at
    // its current rate, with the decimal places of both currencies.
    std::optional<db::Record> base;
    try {
        base = currency::get_base_currency(session);
    } catch (const currency::BaseCurrencyMissing&) {
    }
    auto places = [&session](const std::string& code) {
        auto row = currency::get_currency(session, code);
        return row ? static_cast<int>(row->get_int("decimal_places")) : 2;
    };
    std::int64_t total = 0;
    for (const db::Row& row : session.query(sql, params)) {
        const std::string code = utils::text::to_upper_ascii(row.get_opt_text(0).value_or(""));
        std::int64_t value = row.get_int(1);
        if (base && !code.empty() && code != base->get_text("code") && value != 0) {
            value = utils::money::convert_to_base(value, currency::get_rate_to_base(session, code), places(code),
                                                  static_cast<int>(base->get_int("decimal_places")));
        }
        total += value;
    }
    return total;
}

// ---- Pages ----------------------------------------------------------------------------------

namespace {

int page_limit(const RowPage& page) {
    return static_cast<int>(std::clamp<std::int64_t>(page.limit, 0, std::numeric_limits<int>::max()));
}

std::string id_list(const std::vector<std::int64_t>& ids, db::Params& params) {
    std::string in;
    for (std::int64_t id : ids) {
        in += in.empty() ? "?" : ", ?";
        params.emplace_back(id);
    }
    return in;
}

}  // namespace

std::vector<BalanceItem> balances_page(Session& session, std::int64_t location_id, std::string_view query,
                                       bool tracked_only, const RowPage& page) {
    return balances_where(session, location_id, query, tracked_only, {}, page_limit(page), page.offset);
}

std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> quantities_by_location(
    Session& session, std::int64_t organization_id, const std::vector<std::int64_t>& product_ids) {
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> out;
    // In slices, so the statement stays within every backend's limit of bound values.
    constexpr std::size_t SLICE = 500;
    for (std::size_t start = 0; start < product_ids.size(); start += SLICE) {
        const std::vector<std::int64_t> slice(product_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                              product_ids.begin() +
                                                  static_cast<std::ptrdiff_t>(std::min(product_ids.size(), start + SLICE)));
        db::Params params{organization_id};
        const std::string in = id_list(slice, params);
        for (const db::Row& row : session.query("SELECT b.product_id, b.location_id, b.qty FROM stock_balances b"
                                                " JOIN locations l ON l.id = b.location_id AND l.organization_id = ?"
                                                " AND l.deleted_at IS NULL WHERE b.product_id IN (" + in + ")",
                                                params)) {
            out[row.get_int(0)][row.get_int(1)] = row.get_int(2);
        }
    }
    return out;
}

std::vector<ProductWarehouseStock> balances_by_warehouse_page(Session& session, std::int64_t organization_id,
                                                              std::string_view query, const RowPage& page) {
    const std::vector<Location> locations = locations::read_locations(session, organization_id);
    if (locations.empty() || page.limit <= 0) return {};
    const ProductFilter f = listed_products(session, organization_id, query, true);
    db::Params params = f.params;
    params.emplace_back(page.limit);
    params.emplace_back(std::max<std::int64_t>(page.offset, 0));
    std::vector<ProductWarehouseStock> out;
    std::vector<std::int64_t> ids;
    for (const db::Row& row : session.query("SELECT " + product_columns(session) + " FROM products p WHERE " + f.where +
                                                " ORDER BY p.name, p.id LIMIT ? OFFSET ?",
                                            params)) {
        ProductWarehouseStock item;
        item.product = product_of(row);
        ids.push_back(item.product.id);
        out.push_back(std::move(item));
    }
    const auto quantities = quantities_by_location(session, organization_id, ids);
    for (ProductWarehouseStock& item : out) {
        const auto it = quantities.find(item.product.id);
        for (const Location& l : locations) {
            std::int64_t qty = 0;
            if (it != quantities.end()) {
                const auto q = it->second.find(l.id);
                if (q != it->second.end()) qty = q->second;
            }
            item.by_warehouse.push_back(WarehouseQty{l, qty});
            item.total_qty += qty;
        }
    }
    return out;
}

namespace {

// The one rule of low stock over the live locations of an organisation (or one of them): a
// tracked, listed product whose quantity there, 0 without a balance row, is at or below its
// threshold. Products as "p", locations as "l", balances as "b".
struct LowStockFrom {
    std::string sql;
    db::Params params;
};
LowStockFrom low_stock_from(Session& session, std::int64_t organization_id, std::string_view query,
                            std::optional<std::int64_t> location_id) {
    const ProductFilter f = listed_products(session, organization_id, query, true);
    LowStockFrom out{" FROM products p CROSS JOIN locations l"
                     " LEFT JOIN stock_balances b ON b.location_id = l.id AND b.product_id = p.id"
                     " WHERE l.organization_id = ? AND l.deleted_at IS NULL AND " + f.where +
                         " AND COALESCE(b.qty, 0) <= p.low_stock_threshold",
                     concat({organization_id}, f.params)};
    if (location_id) {
        out.sql += " AND l.id = ?";
        out.params.emplace_back(*location_id);
    }
    return out;
}

}  // namespace

std::vector<LowStockAt> low_stock_counts(Session& session, std::int64_t organization_id) {
    std::vector<LowStockAt> out;
    for (Location& l : locations::read_locations(session, organization_id)) out.push_back({std::move(l), 0});
    if (out.empty()) return out;
    const LowStockFrom from = low_stock_from(session, organization_id, {}, std::nullopt);
    for (const db::Row& row : session.query("SELECT l.id, COUNT(*)" + from.sql + " GROUP BY l.id", from.params)) {
        const std::int64_t id = row.get_int(std::size_t{0});
        for (LowStockAt& at : out)
            if (at.location.id == id) at.count = row.get_int(std::size_t{1});
    }
    return out;
}

std::vector<LowStockEntry> low_stock_page(Session& session, std::int64_t organization_id,
                                          std::optional<std::int64_t> location_id, std::string_view query,
                                          const RowPage& page) {
    std::vector<LowStockEntry> out;
    if (page.limit <= 0) return out;
    std::map<std::int64_t, Location> locations;
    for (Location& l : locations::read_locations(session, organization_id)) locations.emplace(l.id, std::move(l));
    if (location_id && !locations.contains(*location_id)) return out;
    const LowStockFrom from = low_stock_from(session, organization_id, query, location_id);
    std::string sql = "SELECT " + product_columns(session) + ", l.id AS l_id, COALESCE(b.qty, 0) AS l_qty" + from.sql;
    db::Params params = from.params;
    sql += " ORDER BY p.name, p.id, CASE WHEN l.is_default = ? THEN 0 ELSE 1 END, l.name, l.id LIMIT ? OFFSET ?";
    params.emplace_back(true);
    params.emplace_back(page.limit);
    params.emplace_back(std::max<std::int64_t>(page.offset, 0));
    for (const db::Row& row : session.query(sql, params)) {
        const auto l = locations.find(row.get_int("l_id"));
        if (l == locations.end()) continue;
        out.push_back(LowStockEntry{product_of(row), l->second, row.get_int("l_qty")});
    }
    return out;
}

std::vector<PeriodStockRow> period_activity_page(Session& session, std::int64_t location_id,
                                                 const db::DateTime& from_dt, const db::DateTime& to_dt,
                                                 std::string_view query, const RowPage& page) {
    // Walks the products in name order and sums each one's movements through the index on
    // (location, product, time), so a page stops after its rows instead of grouping the whole
    // ledger of the location first.
    const ProductFilter f = listed_products(session, organization_of_location(session, location_id), query, true);
    const std::string of_product = " FROM stock_movements m WHERE m.location_id = ? AND m.product_id = p.id";
    const std::string before = of_product + " AND m.created_at < ?";
    const std::string during = of_product + " AND m.created_at >= ? AND m.created_at <= ?";
    const std::string sql =
        "SELECT " + product_columns(session) + ", (SELECT COALESCE(SUM(m.qty_delta), 0)" + before +
        ") AS opening_qty, (SELECT COALESCE(SUM(CASE WHEN m.qty_delta > 0 THEN m.qty_delta ELSE 0 END), 0)" + during +
        ") AS qty_in, (SELECT COALESCE(SUM(CASE WHEN m.qty_delta < 0 THEN -m.qty_delta ELSE 0 END), 0)" + during +
        ") AS qty_out FROM products p WHERE " + f.where + " AND (EXISTS (SELECT 1" + during +
        ") OR (SELECT COALESCE(SUM(m.qty_delta), 0)" + before + ") <> 0) ORDER BY p.name, p.id LIMIT ? OFFSET ?";
    db::Params params{location_id, from_dt, location_id, from_dt, to_dt, location_id, from_dt, to_dt};
    params = concat(std::move(params), f.params);
    for (const db::Value& v : db::Params{location_id, from_dt, to_dt, location_id, from_dt}) params.push_back(v);
    params.emplace_back(std::max<std::int64_t>(page.limit, 0));
    params.emplace_back(std::max<std::int64_t>(page.offset, 0));
    std::vector<PeriodStockRow> out;
    for (const db::Row& row : session.query(sql, params)) {
        PeriodStockRow r = period_row(row);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<ExpiringItem> expiring_page(Session& session, std::int64_t organization_id, std::string_view query,
                                        const RowPage& page, std::optional<db::Date> today) {
    const db::Date now = today ? *today : local_today();
    ProductFilter f = expiring_filter(session, organization_id, now, query);
    f.params.emplace_back(std::max<std::int64_t>(page.limit, 0));
    f.params.emplace_back(std::max<std::int64_t>(page.offset, 0));
    std::vector<ExpiringItem> out;
    for (const db::Row& row : session.query("SELECT " + product_columns(session) + " FROM products p WHERE " + f.where +
                                                " ORDER BY p.expiry_date, p.name, p.id LIMIT ? OFFSET ?",
                                            f.params)) {
        Product product = product_of(row);
        ExpiryStatus status = product_expiry_status(product, now);
        out.push_back(ExpiringItem{std::move(product), std::move(status)});
    }
    return out;
}

std::optional<std::int64_t> resolve_tracked_product(Session& session, std::int64_t organization_id,
                                                    std::string_view text) {
    const std::string t = utils::text::trimmed(text);
    if (t.empty()) return std::nullopt;
    if (auto hit = products::find_by_barcode(session, organization_id, t); hit && hit->product.get_bool("track_stock"))
        return hit->product.id();
    const db::Backend b = session.backend();
    ProductFilter f = listed_products(session, organization_id, {}, true);
    const std::string pattern = db::folded_contains_pattern(t);
    const std::string contains = " AND (" + db::folded_contains_sql(b, "p.name") + " OR " +
                                 db::folded_contains_sql(b, "p.sku") + " OR " +
                                 db::folded_contains_sql(b, "COALESCE(p.barcode, '')") + " OR " +
                                 db::folded_contains_sql(b, "COALESCE(p.plu, '')") + ")";
    db::Params params = f.params;
    for (int i = 0; i < 4; ++i) params.emplace_back(pattern);
    const std::string base = "SELECT p.id FROM products p WHERE " + f.where + contains;
    auto found = session.query(base + " ORDER BY p.name, p.id LIMIT 2", params);
    if (found.size() == 1) return found.front().get_int(0);
    if (found.empty()) return std::nullopt;
    params.emplace_back(utils::text::to_lower_ascii(t));
    found = session.query(base + " AND LOWER(p.sku) = ? ORDER BY p.name, p.id LIMIT 2", params);
    if (found.size() == 1) return found.front().get_int(0);
    return std::nullopt;
}

}  // namespace tavrin::services::stock
