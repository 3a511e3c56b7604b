#include "tavrin/services/sales_summary.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/changes.hpp"
#include "tavrin/db/long_work.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/sales.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrin::services::sales_summary {

namespace {

using db::Session;
using namespace std::chrono;

const std::string COMPLETED{sales::STATUS_COMPLETED};
// Raised when the tables or what they hold change form; a stored summary of another is stale.
// 2: line totals in the base currency; 3: categories and promotions; 4: product names;
// 5: the yearly tables per product and per name, and the payments per day and method;
// 6: the sales waiting to be counted; 7: the waiting sales by organisation and time, and the
// sale's own total beside its base total in the marks
constexpr std::int64_t FORMAT = 7;
constexpr std::size_t CHUNK = 500;  // SQLite 3.15 allows 999 values per statement
constexpr int REBUILD_DAYS = 31;
constexpr int LONG_RANGE_DAYS = 92;

bool on_server(const Session& s) { return s.backend() == db::Backend::mysql; }

db::Column column(std::string name, db::ColumnType type, bool wide = false) {
    db::Column c;
    c.name = std::move(name);
    c.type = type;
    c.wide = wide;
    if (type == db::ColumnType::text) c.length = 10;
    return c;
}

// A product's name as the catalogue holds it; none for a product whose row is gone.
db::Column name_column() {
    db::Column c = column("product_name", db::ColumnType::text);
    c.length = 200;
    c.nullable = true;
    return c;
}

db::TableDef side_table(std::string name, std::string model, std::vector<db::Column> columns,
                        std::vector<std::string> key, std::vector<db::Index> indexes = {}) {
    db::TableDef d;
    d.name = std::move(name);
    d.model = std::move(model);
    d.columns = std::move(columns);
    d.primary_key = std::move(key);
    d.indexes = std::move(indexes);
    return d;
}

using CT = db::ColumnType;

const db::TableDef& state_table() {
    static const db::TableDef t =
        side_table("sales_summary_state", "SalesSummaryState",
                   {column("id", CT::integer), column("format", CT::integer), column("is_current", CT::boolean)}, {"id"});
    return t;
}

const db::TableDef& totals_table() {
    static const db::TableDef t = side_table(
        "sales_day_totals", "SalesDayTotal",
        {column("organization_id", CT::integer), column("sale_day", CT::text), column("location_id", CT::integer),
         column("cashier_id", CT::integer), column("orders", CT::integer, true),
         column("total_base_minor", CT::integer, true), column("tax_minor", CT::integer, true)},
        {"organization_id", "sale_day", "location_id", "cashier_id"});
    return t;
}

// Sold lines per organisation, day and one more key column: their quantity, line totals and number.
db::TableDef day_lines_table(std::string name, std::string model, const std::string& key,
                             std::vector<db::Index> indexes = {}, std::vector<db::Column> more = {}) {
    std::vector<db::Column> columns{column("organization_id", CT::integer), column("sale_day", CT::text),
                                    column(key, CT::integer),           column("qty", CT::integer, true),
                                    column("total_minor", CT::integer, true), column("line_count", CT::integer, true)};
    columns.insert(columns.end(), more.begin(), more.end());
    return side_table(std::move(name), std::move(model), std::move(columns), {"organization_id", "sale_day", key},
                      std::move(indexes));
}

const db::TableDef& products_table() {
    // In product order with the figures, a long range sums per product without sorting its rows,
    // and a product moved to another category or renamed finds its days. The product's current
    // name is kept on its rows (renames follow) so the breakdown by name reads them in name
    // order, with no join of the catalogue per row.
    static const db::TableDef t = day_lines_table(
        "sales_day_products", "SalesDayProduct", "product_id",
        {db::Index{"ix_sales_day_products_product",
                   {"organization_id", "product_id", "sale_day", "qty", "total_minor", "line_count"}, false},
         db::Index{"ix_sales_day_products_name",
                   {"organization_id", "product_name", "sale_day", "qty", "total_minor", "line_count"}, false}},
        {name_column()});
    return t;
}

// The sold lines per day and category (0: none), so a breakdown by category reads a few rows a
// day instead of every product sold.
const db::TableDef& categories_table() {
    static const db::TableDef t = day_lines_table("sales_day_categories", "SalesDayCategory", "category_id");
    return t;
}

// The lines sold under a promotion per day and promotion, so promotion usage never walks every
// line of a long range to find the few that carry one.
const db::TableDef& promotions_table() {
    static const db::TableDef t = side_table(
        "sales_day_promotions", "SalesDayPromotion",
        {column("organization_id", CT::integer), column("sale_day", CT::text), column("promotion_id", CT::integer),
         column("total_minor", CT::integer, true), column("line_count", CT::integer, true)},
        {"organization_id", "sale_day", "promotion_id"});
    return t;
}

// The payments of the counted sales per day and method (amounts in the base currency), so the
// breakdown by method of a month reads a few rows a day instead of every payment and its sale.
const db::TableDef& payments_table() {
    static const db::TableDef t = [] {
        db::Column method = column("method_code", CT::text);
        method.length = 40;
        return side_table("sales_day_payments", "SalesDayPayment",
                          {column("organization_id", CT::integer), column("sale_day", CT::text), std::move(method),
                           column("total_minor", CT::integer, true), column("pay_count", CT::integer, true)},
                          {"organization_id", "sale_day", "method_code"});
    }();
    return t;
}

// The sold lines per organisation, calendar year ("YYYY") and product, and per year and name
// (the names a product's days count under in sales_day_products; lines of a product whose row
// is gone have none and are left out). A long range's largest products are found here, in
// total order, without summing every day of both years: see `top_rows`.
db::TableDef year_lines_table(std::string name, std::string model, db::Column key) {
    const std::string k = key.name;
    return side_table(std::move(name), std::move(model),
                      {column("organization_id", CT::integer), column("sale_year", CT::text), std::move(key),
                       column("qty", CT::integer, true), column("total_minor", CT::integer, true),
                       column("line_count", CT::integer, true)},
                      {"organization_id", "sale_year", k},
                      {db::Index{"ix_" + name + "_total", {"organization_id", "sale_year", "total_minor", k, "line_count"},
                                 false}});
}

const db::TableDef& year_products_table() {
    static const db::TableDef t =
        year_lines_table("sales_year_products", "SalesYearProduct", column("product_id", CT::integer));
    return t;
}

const db::TableDef& year_names_table() {
    static const db::TableDef t = [] {
        db::Column name = name_column();
        name.nullable = false;
        return year_lines_table("sales_year_names", "SalesYearName", std::move(name));
    }();
    return t;
}

// The category (0: none) each product's lines are counted under in sales_day_categories, and
// the name its rows of sales_day_products carry.
const db::TableDef& product_categories_table() {
    static const db::TableDef t = side_table(
        "sales_summary_products", "SalesSummaryProduct",
        {column("product_id", CT::integer), column("category_id", CT::integer), name_column()}, {"product_id"});
    return t;
}

// Where each payment of a counted sale was counted, with what it added: payments are counted
// again whole whenever they or their sale change, so an amount changed or a payment linked to
// another sale later is still taken out exactly.
const db::TableDef& payment_marks_table() {
    static const db::TableDef t = [] {
        db::Column method = column("method_code", CT::text);
        method.length = 40;
        return side_table("sales_summary_payment_marks", "SalesSummaryPaymentMark",
                          {column("payment_id", CT::integer), column("sale_id", CT::integer),
                           column("organization_id", CT::integer), column("sale_day", CT::text), std::move(method),
                           column("total_minor", CT::integer, true)},
                          {"payment_id"},
                          {db::Index{"ix_sales_summary_payment_marks_sale", {"sale_id"}, false},
                           db::Index{"ix_sales_summary_payment_marks_day", {"organization_id", "sale_day"}, false}});
    }();
    return t;
}

// Where each counted sale was counted, with the figures it added; a rebuild clears one
// organisation's month at a time.
const db::TableDef& marks_table() {
    static const db::TableDef t = side_table(
        "sales_summary_marks", "SalesSummaryMark",
        {column("sale_id", CT::integer), column("organization_id", CT::integer), column("sale_day", CT::text),
         column("location_id", CT::integer), column("cashier_id", CT::integer),
         column("total_base_minor", CT::integer, true), column("tax_minor", CT::integer, true),
         column("total_minor", CT::integer, true)},
        {"sale_id"}, {db::Index{"ix_sales_summary_marks_day", {"organization_id", "sale_day"}, false}});
    return t;
}

// New sales the summary has not counted yet (see `count_waiting`), with their organisation and
// time, so a report reads only the waiting sales of its own range, by the index.
const db::TableDef& waiting_table() {
    static const db::TableDef t = side_table(
        "sales_summary_waiting", "SalesSummaryWaiting",
        {column("sale_id", CT::integer), column("organization_id", CT::integer), column("created_at", CT::datetime)},
        {"sale_id"}, {db::Index{"ix_sales_summary_waiting_time", {"organization_id", "created_at"}, false}});
    return t;
}

const std::vector<const db::TableDef*>& side_tables() {
    // The state last: once it exists, so do the others.
    static const std::vector<const db::TableDef*> all = {&totals_table(),       &products_table(),
                                                         &categories_table(),   &promotions_table(),
                                                         &year_products_table(), &year_names_table(),
                                                         &payments_table(),
                                                         &product_categories_table(), &marks_table(),
                                                         &payment_marks_table(), &waiting_table(),
                                                         &state_table()};
    return all;
}

// The UTC day of a sale's time, as SQL over sales aliased s.
std::string day_sql(const Session& s) {
    return on_server(s) ? "DATE_FORMAT(s.created_at, '%Y-%m-%d')" : "substr(s.created_at, 1, 10)";
}

std::string day_text(const db::DateTime& t) { return db::format_date(db::Date{floor<days>(t)}); }

// The counted sales of an organisation within [from, to] on sales aliased s (those still
// waiting to be counted are not).
std::string counted_where() {
    return "s.organization_id = ? AND s.status = ? AND s.deleted_at IS NULL AND s.created_at >= ? AND s.created_at <= ?"
           " AND NOT EXISTS (SELECT 1 FROM sales_summary_waiting w WHERE w.sale_id = s.id)";
}

// --- The figures of one sale -----------------------------------------------------------------

struct SaleKey {
    std::int64_t organization_id = 0;
    std::string day;
    std::int64_t location_id = 0;
    std::int64_t cashier_id = 0;
    std::int64_t total = 0;  // in the base currency
    std::int64_t tax = 0;
    std::int64_t sale_total = 0;  // in the sale's currency: with `total`, the rate it was counted at
    friend bool operator==(const SaleKey&, const SaleKey&) = default;
};

struct Payment {
    std::int64_t id = 0;
    std::string method;
    std::int64_t total = 0;  // in the base currency
};

struct Line {
    std::int64_t id = 0;
    std::int64_t product_id = 0;
    std::int64_t qty = 0;
    std::int64_t total = 0;  // in the base currency, at the sale's rate as it stands
    std::optional<std::int64_t> promotion_id;
    std::int64_t own_total = 0;  // in the sale's currency
};

// What the commit step adds to the summary's rows while a Gathered is alive: summed per row and
// written when it is flushed, one statement per table (and slice of rows), instead of one
// statement per line and table.
class Pending {
public:
    // Adds to the row of `table` under these key values; `name` goes into product_name when the
    // row is new (a row there keeps its name).
    void add(const std::string& table, std::vector<std::string> keys, std::vector<std::string> figures,
             db::Params key_values, std::vector<std::int64_t> deltas, const std::optional<db::Value>& name) {
        Table& t = tables_[table];
        if (t.keys.empty()) {
            t.keys = std::move(keys);
            t.figures = std::move(figures);
            t.named = name.has_value();
        }
        std::string id;
        for (const db::Value& v : key_values) {
            if (const auto* i = std::get_if<std::int64_t>(&v)) id += "i" + std::to_string(*i) + ";";
            else if (const auto* text = std::get_if<std::string>(&v)) id += "s" + std::to_string(text->size()) + ":" + *text;
            else id += "n;";
        }
        auto [it, added] = t.rows.try_emplace(std::move(id));
        Row& r = it->second;
        if (added) {
            r.keys = std::move(key_values);
            r.deltas.assign(deltas.size(), 0);
            if (name) r.name = *name;
        }
        for (std::size_t i = 0; i < deltas.size(); ++i) r.deltas[i] += deltas[i];
    }

    // A statement without a result (a mark written or taken out) run at the flush, before the
    // rows' writes, in the order given.
    void statement(std::string sql, db::Params params) { statements_.push_back({std::move(sql), std::move(params)}); }

    void flush(Session& s) {
        std::vector<Sql> out = std::move(statements_);
        statements_.clear();
        for (auto& [table, t] : tables_) {
            std::vector<const Row*> rows;
            for (const auto& entry : t.rows) {
                const Row& r = entry.second;
                if (std::any_of(r.deltas.begin(), r.deltas.end(), [](std::int64_t d) { return d != 0; })) rows.push_back(&r);
            }
            const std::size_t width = t.keys.size() + t.figures.size() + (t.named ? 1 : 0);
            // SQLite: 999 values, and at most 500 selects in a compound.
            const std::size_t per_statement = on_server(s) ? 500 : std::min<std::size_t>(400, 999 / width);
            for (std::size_t from = 0; from < rows.size(); from += per_statement) {
                const std::size_t n = std::min(per_statement, rows.size() - from);
                out.push_back(write(s, table, t, std::span<const Row* const>(rows.data() + from, n)));
            }
        }
        tables_.clear();
        run(s, out);
    }

private:
    struct Row {
        db::Params keys;
        std::vector<std::int64_t> deltas;
        db::Value name;
    };
    struct Table {
        std::vector<std::string> keys, figures;
        bool named = false;
        std::map<std::string, Row> rows;
    };
    struct Sql {
        std::string text;
        db::Params params;
    };

    // Where the server takes them, the statements go as compound statements, each one exchange
    // with the values still bound, instead of an exchange each: a lone sale's count writes its
    // marks and every summary table at once.
    static void run(Session& s, const std::vector<Sql>& statements) {
        if (statements.size() < 2 || !s.compound_statements()) {
            for (const Sql& q : statements) s.execute(q.text, q.params);
            return;
        }
        // Well below the 65,535 values a statement takes.
        constexpr std::size_t VALUES_PER_COMPOUND = 20'000;
        for (std::size_t from = 0; from < statements.size();) {
            std::size_t to = from;
            std::size_t values = 0;
            while (to < statements.size() && (to == from || values + statements[to].params.size() <= VALUES_PER_COMPOUND))
                values += statements[to++].params.size();
            if (to - from == 1) {
                s.execute(statements[from].text, statements[from].params);
            } else {
                std::string text = "BEGIN NOT ATOMIC ";
                db::Params params;
                params.reserve(values);
                for (std::size_t i = from; i < to; ++i) {
                    text += statements[i].text + "; ";
                    params.insert(params.end(), statements[i].params.begin(), statements[i].params.end());
                }
                s.execute(text + "END", params);
            }
            from = to;
        }
    }

    // The statement that adds these rows (run at once on SQLite, where it is no exchange).
    static Sql write(Session& s, const std::string& table, const Table& t, std::span<const Row* const> rows) {
        std::vector<std::string> columns = t.keys;
        columns.insert(columns.end(), t.figures.begin(), t.figures.end());
        if (t.named) columns.emplace_back("product_name");
        std::string list, tuples;
        for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
        const std::string tuple = "(" + db::placeholders(columns.size()) + ")";
        db::Params params;
        for (const Row* r : rows) {
            tuples += (tuples.empty() ? "" : ", ") + tuple;
            params.insert(params.end(), r->keys.begin(), r->keys.end());
            for (std::int64_t d : r->deltas) params.emplace_back(d);
            if (t.named) params.push_back(r->name);
        }
        if (on_server(s)) {
            std::string sums;
            for (const std::string& f : t.figures) sums += (sums.empty() ? "" : ", ") + f + " = " + f + " + VALUES(" + f + ")";
            return {"INSERT INTO " + table + " (" + list + ") VALUES " + tuples + " ON DUPLICATE KEY UPDATE " + sums,
                    std::move(params)};
        }
        // SQLite 3.15 has no upsert: each row is written anew with what it held added. Its
        // VALUES rows name no columns, so the new figures come as a compound of named selects.
        std::string given;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            given += r == 0 ? "SELECT " : " UNION ALL SELECT ";
            for (std::size_t i = 0; i < columns.size(); ++i) {
                given += i == 0 ? "?" : ", ?";
                if (r == 0) given += " AS c" + std::to_string(i + 1);
            }
        }
        std::string select, on;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::string v = "v.c" + std::to_string(i + 1);
            if (!select.empty()) select += ", ";
            if (i < t.keys.size()) {
                select += v;
                on += (on.empty() ? "" : " AND ") + ("t." + columns[i]) + " = " + v;
            } else if (i < t.keys.size() + t.figures.size()) {
                select += "COALESCE(t." + columns[i] + ", 0) + " + v;
            } else {
                select += "CASE WHEN t." + t.keys.front() + " IS NULL THEN " + v + " ELSE t.product_name END";
            }
        }
        return {"INSERT OR REPLACE INTO " + table + " (" + list + ") SELECT " + select + " FROM (" + given +
                    ") v LEFT JOIN " + table + " t ON " + on,
                std::move(params)};
    }

    std::map<std::string, Table> tables_;
    std::vector<Sql> statements_;
};

// The collector the adders below write into on this thread, when one is alive.
thread_local Pending* t_pending = nullptr;

class Gathered {
public:
    Gathered() : outer_(t_pending) { t_pending = &pending_; }
    ~Gathered() { t_pending = outer_; }
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    void flush(Session& s) { pending_.flush(s); }

private:
    Pending pending_;
    Pending* outer_;
};

// A statement without a result: kept for the flush while a Gathered is alive, else run now.
void execute_gathered(Session& s, std::string sql, db::Params params) {
    if (t_pending != nullptr) t_pending->statement(std::move(sql), std::move(params));
    else s.execute(sql, params);
}

void add_totals(Session& s, const SaleKey& k, std::int64_t sign) {
    if (t_pending != nullptr) {
        t_pending->add("sales_day_totals", {"organization_id", "sale_day", "location_id", "cashier_id"},
                       {"orders", "total_base_minor", "tax_minor"}, {k.organization_id, k.day, k.location_id, k.cashier_id},
                       {sign, sign * k.total, sign * k.tax}, std::nullopt);
        return;
    }
    if (on_server(s)) {
        s.execute("INSERT INTO sales_day_totals (organization_id, sale_day, location_id, cashier_id, orders,"
                  " total_base_minor, tax_minor) VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE"
                  " orders = orders + VALUES(orders), total_base_minor = total_base_minor + VALUES(total_base_minor),"
                  " tax_minor = tax_minor + VALUES(tax_minor)",
                  {k.organization_id, k.day, k.location_id, k.cashier_id, sign, sign * k.total, sign * k.tax});
        return;
    }
    const std::int64_t n = s.execute(
        "UPDATE sales_day_totals SET orders = orders + ?, total_base_minor = total_base_minor + ?,"
        " tax_minor = tax_minor + ? WHERE organization_id = ? AND sale_day = ? AND location_id = ? AND cashier_id = ?",
        {sign, sign * k.total, sign * k.tax, k.organization_id, k.day, k.location_id, k.cashier_id});
    if (n == 0) {
        s.execute("INSERT INTO sales_day_totals (organization_id, sale_day, location_id, cashier_id, orders,"
                  " total_base_minor, tax_minor) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {k.organization_id, k.day, k.location_id, k.cashier_id, sign, sign * k.total, sign * k.tax});
    }
}

// Adds to the row of a day-lines or yearly table (the table and columns are this file's own
// names) for the period in `period_column`. A new product row also takes the product's name.
void add_lines(Session& s, const std::string& table, const std::string& period_column, const std::string& period,
               const std::string& key, std::int64_t organization_id, const db::Value& key_value, std::int64_t qty,
               std::int64_t total, std::int64_t lines, const std::optional<db::Value>& name = std::nullopt) {
    if (t_pending != nullptr) {
        t_pending->add(table, {"organization_id", period_column, key}, {"qty", "total_minor", "line_count"},
                       {organization_id, period, key_value}, {qty, total, lines}, name);
        return;
    }
    const std::string insert = "INSERT INTO " + table + " (organization_id, " + period_column + ", " + key +
                               ", qty, total_minor, line_count" + (name ? ", product_name" : "") +
                               ") VALUES (?, ?, ?, ?, ?, ?" + (name ? ", ?" : "") + ")";
    db::Params values{organization_id, period, key_value, qty, total, lines};
    if (name) values.push_back(*name);
    if (on_server(s)) {
        s.execute(insert + " ON DUPLICATE KEY UPDATE qty = qty + VALUES(qty), total_minor = total_minor + VALUES(total_minor),"
                           " line_count = line_count + VALUES(line_count)",
                  values);
        return;
    }
    const std::int64_t n = s.execute("UPDATE " + table +
                                         " SET qty = qty + ?, total_minor = total_minor + ?, line_count = line_count + ?"
                                         " WHERE organization_id = ? AND " + period_column + " = ? AND " + key + " = ?",
                                     {qty, total, lines, organization_id, period, key_value});
    if (n == 0) s.execute(insert, values);
}

void add_day_lines(Session& s, const std::string& table, const std::string& key, std::int64_t organization_id,
                   const std::string& day, std::int64_t key_value, std::int64_t qty, std::int64_t total,
                   std::int64_t lines, const std::optional<db::Value>& name = std::nullopt) {
    add_lines(s, table, "sale_day", day, key, organization_id, key_value, qty, total, lines, name);
}

// The yearly row ("YYYY" of `day` or of a year itself).
void add_year_lines(Session& s, const std::string& table, const std::string& key, std::int64_t organization_id,
                    const std::string& day, const db::Value& key_value, std::int64_t qty, std::int64_t total,
                    std::int64_t lines) {
    add_lines(s, table, "sale_year", day.substr(0, 4), key, organization_id, key_value, qty, total, lines);
}

// A product's figures of one day, in its day row and in the yearly rows of the product and of
// the name it counts under (none: no name row).
void add_product_lines(Session& s, std::int64_t organization_id, const std::string& day, std::int64_t product_id,
                       const db::Value& name, std::int64_t qty, std::int64_t total, std::int64_t lines) {
    add_day_lines(s, "sales_day_products", "product_id", organization_id, day, product_id, qty, total, lines, name);
    add_year_lines(s, "sales_year_products", "product_id", organization_id, day, product_id, qty, total, lines);
    if (!std::holds_alternative<std::monostate>(name)) add_year_lines(s, "sales_year_names", "product_name", organization_id, day, name, qty, total, lines);
}

db::Params with_first(db::Value first, const db::Params& rest) {
    db::Params out{std::move(first)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

template <class F>
void in_chunks(const std::vector<std::int64_t>& ids, F&& fn) {
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - start);
        db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                          ids.begin() + static_cast<std::ptrdiff_t>(start + n));
        fn(db::placeholders(n), params);
    }
}

// Adds to the row of a day table of (key, total_minor, count) such as the promotions' and the
// payments' (the table and columns are this file's own names).
void add_day_total(Session& s, const std::string& table, const std::string& key, const std::string& count,
                   std::int64_t organization_id, const std::string& day, const db::Value& key_value, std::int64_t total,
                   std::int64_t n) {
    if (t_pending != nullptr) {
        t_pending->add(table, {"organization_id", "sale_day", key}, {"total_minor", count}, {organization_id, day, key_value},
                       {total, n}, std::nullopt);
        return;
    }
    const db::Params values{organization_id, day, key_value, total, n};
    const std::string insert = "INSERT INTO " + table + " (organization_id, sale_day, " + key + ", total_minor, " + count +
                               ") VALUES (?, ?, ?, ?, ?)";
    if (on_server(s)) {
        s.execute(insert + " ON DUPLICATE KEY UPDATE total_minor = total_minor + VALUES(total_minor), " + count + " = " +
                      count + " + VALUES(" + count + ")",
                  values);
        return;
    }
    const std::int64_t changed = s.execute("UPDATE " + table + " SET total_minor = total_minor + ?, " + count + " = " +
                                               count + " + ? WHERE organization_id = ? AND sale_day = ? AND " + key + " = ?",
                                           {total, n, organization_id, day, key_value});
    if (changed == 0) s.execute(insert, values);
}

void add_promotion(Session& s, std::int64_t organization_id, const std::string& day, const Line& l, std::int64_t sign) {
    add_day_total(s, "sales_day_promotions", "promotion_id", "line_count", organization_id, day, *l.promotion_id,
                  sign * l.total, sign);
}

void add_payment(Session& s, std::int64_t organization_id, const std::string& day, const Payment& p, std::int64_t sign) {
    add_day_total(s, "sales_day_payments", "method_code", "pay_count", organization_id, day, p.method, sign * p.total,
                  sign);
}

void add_category(Session& s, std::int64_t organization_id, const std::string& day, std::int64_t category_id,
                  std::int64_t qty, std::int64_t total, std::int64_t lines) {
    add_day_lines(s, "sales_day_categories", "category_id", organization_id, day, category_id, qty, total, lines);
}

// What a product's lines count under: the category and name recorded for it, else its own
// (recorded now). None for a product whose row is gone: its lines count under no category and
// no name, as the breakdowns join the lines with their products.
struct Counted {
    std::int64_t category_id = 0;
    db::Value name;  // none (null) once the product's row is gone
};

class ProductOf {
public:
    explicit ProductOf(Session& s) : s_(s) {}
    // Reads what these products count under at once (recording those not recorded yet in one
    // statement), so the lines of a sale ask nothing more one by one.
    void prefetch(std::vector<std::int64_t> ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        ids.erase(std::remove_if(ids.begin(), ids.end(), [&](std::int64_t id) { return known_.count(id) > 0; }), ids.end());
        std::vector<std::int64_t> unrecorded;
        in_chunks(ids, [&](const std::string& marks, const db::Params& params) {
            std::unordered_set<std::int64_t> found;
            for (const db::Row& r : s_.query("SELECT product_id, category_id, product_name FROM sales_summary_products"
                                             " WHERE product_id IN (" + marks + ")",
                                             params)) {
                found.insert(r.get_int(std::size_t{0}));
                known_[r.get_int(std::size_t{0})] = Counted{r.get_int(std::size_t{1}), name_at(r, 2)};
            }
            for (const db::Value& v : params) {
                if (!found.count(std::get<std::int64_t>(v))) unrecorded.push_back(std::get<std::int64_t>(v));
            }
        });
        record(unrecorded);
    }
    // What a product counts under, as read elsewhere from its record.
    void seed(std::int64_t product_id, Counted counted) { known_[product_id] = std::move(counted); }
    // Records what these products (none recorded yet) count under, from their rows.
    void record(const std::vector<std::int64_t>& unrecorded) {
        in_chunks(unrecorded, [&](const std::string& marks, const db::Params& params) {
            db::Params values;
            std::string tuples;
            for (const db::Row& r : s_.query("SELECT id, COALESCE(category_id, 0), name FROM products WHERE id IN (" + marks + ")",
                                             params)) {
                const Counted c{r.get_int(std::size_t{1}), name_at(r, 2)};
                known_[r.get_int(std::size_t{0})] = c;
                tuples += tuples.empty() ? "(?, ?, ?)" : ", (?, ?, ?)";
                values.insert(values.end(), {r.get_int(std::size_t{0}), c.category_id, c.name});
            }
            if (!tuples.empty()) {
                s_.execute("INSERT INTO sales_summary_products (product_id, category_id, product_name) VALUES " + tuples,
                           values);
            }
            // A product whose row is gone counts under nothing.
            for (const db::Value& v : params) known_.try_emplace(std::get<std::int64_t>(v), std::nullopt);
        });
    }
    std::optional<Counted> operator()(std::int64_t product_id) {
        if (const auto it = known_.find(product_id); it != known_.end()) return it->second;
        std::optional<Counted> out;
        if (auto r = s_.query_one("SELECT category_id, product_name FROM sales_summary_products WHERE product_id = ?",
                                  {product_id})) {
            out = Counted{r->get_int(std::size_t{0}), name_at(*r, 1)};
        } else if (auto p = s_.query_one("SELECT COALESCE(category_id, 0), name FROM products WHERE id = ?",
                                         {product_id})) {
            out = Counted{p->get_int(std::size_t{0}), name_at(*p, 1)};
            s_.execute("INSERT INTO sales_summary_products (product_id, category_id, product_name) VALUES (?, ?, ?)",
                       {product_id, out->category_id, out->name});
        }
        known_[product_id] = out;
        return out;
    }

    static db::Value name_at(const db::Row& r, std::size_t i) {
        const auto text = r.get_opt_text(i);
        return text ? db::Value{*text} : db::Value{};
    }

private:
    Session& s_;
    std::unordered_map<std::int64_t, std::optional<Counted>> known_;
};

// Products written in this unit of work whose counted category or name is no longer their own
// take every counted day along: to the new category, under the new name (none once the
// product's row is gone; its category stays as counted).
void follow_product_edits(Session& s, const db::ChangeSet& changes) {
    if (!changes.touches("products")) return;
    struct Edit {
        std::int64_t product_id;
        std::optional<std::int64_t> organization_id;  // none: the product's row is gone
        std::int64_t from, to;
        db::Value old_name, name;
        bool renamed;
    };
    std::vector<Edit> edits;
    in_chunks(changes.ids_of("products"), [&](const std::string& marks, const db::Params& params) {
        for (const db::Row& r : s.query("SELECT m.product_id, p.organization_id, m.category_id, COALESCE(p.category_id, 0),"
                                        " m.product_name, p.name FROM sales_summary_products m"
                                        " LEFT JOIN products p ON p.id = m.product_id WHERE m.product_id IN (" + marks + ")",
                                        params)) {
            const auto org = r.get_opt_int(std::size_t{1});
            const std::int64_t from = r.get_int(std::size_t{2});
            const std::int64_t to = org ? r.get_int(std::size_t{3}) : from;
            const bool renamed = r.get_opt_text(std::size_t{4}) != r.get_opt_text(std::size_t{5});
            if (from != to || renamed) {
                edits.push_back({r.get_int(std::size_t{0}), org, from, to, ProductOf::name_at(r, 4),
                                 ProductOf::name_at(r, 5), renamed});
            }
        }
    });
    for (const Edit& m : edits) {
        if (m.renamed) {
            // The yearly name rows: each year the product sold moves from the old name to the new.
            const bool any_org = !m.organization_id;
            const db::Params keys = any_org ? db::Params{m.product_id} : db::Params{*m.organization_id, m.product_id};
            for (const db::Row& r : s.query(std::string("SELECT organization_id, sale_year, qty, total_minor, line_count"
                                                        " FROM sales_year_products WHERE ") +
                                                (any_org ? "" : "organization_id = ? AND ") + "product_id = ?",
                                            keys)) {
                const std::int64_t org = r.get_int(std::size_t{0});
                const std::string year = r.get_text(std::size_t{1});
                const std::int64_t qty = r.get_int(std::size_t{2}), total = r.get_int(std::size_t{3}),
                                   lines = r.get_int(std::size_t{4});
                for (const auto& [name, sign] : {std::pair{&m.old_name, -1}, std::pair{&m.name, 1}}) {
                    if (std::holds_alternative<std::monostate>(*name)) continue;
                    add_year_lines(s, "sales_year_names", "product_name", org, year, *name, sign * qty, sign * total,
                                   sign * lines);
                }
            }
            if (m.organization_id) {
                s.execute("UPDATE sales_day_products SET product_name = ? WHERE organization_id = ? AND product_id = ?",
                          {m.name, *m.organization_id, m.product_id});
            } else {
                s.execute("UPDATE sales_day_products SET product_name = ? WHERE product_id = ?", {m.name, m.product_id});
            }
        }
        if (m.from != m.to) {
            for (const db::Row& r : s.query("SELECT organization_id, sale_day, qty, total_minor, line_count FROM"
                                            " sales_day_products WHERE organization_id = ? AND product_id = ?",
                                            {*m.organization_id, m.product_id})) {
                const std::int64_t org = r.get_int(std::size_t{0});
                const std::string day = r.get_text(std::size_t{1});
                const std::int64_t qty = r.get_int(std::size_t{2}), total = r.get_int(std::size_t{3}),
                                   lines = r.get_int(std::size_t{4});
                add_category(s, org, day, m.from, -qty, -total, -lines);
                add_category(s, org, day, m.to, qty, total, lines);
            }
        }
        s.execute("UPDATE sales_summary_products SET category_id = ?, product_name = ? WHERE product_id = ?",
                  {m.to, m.name, m.product_id});
    }
}

struct State {
    std::int64_t format = 0;
    bool current = false;
};

std::optional<State> read_state(Session& s) {
    try {
        const auto row = s.query_one("SELECT format, is_current FROM sales_summary_state WHERE id = 1");
        if (!row) return State{};
        return State{row->get_opt_int(std::size_t{0}).value_or(0), row->get_bool(std::size_t{1})};
    } catch (const db::DbError&) {
        if (db::table_exists(s, "sales_summary_state")) throw;
        return std::nullopt;  // no tables: nothing to keep
    }
}

// The connections known to reach summary tables of this form. A database only gains them in
// ensure_tables, which every start and database set-up runs (and which forgets every entry, so
// a connection of another database never answers for the new one), and never loses them to a
// program of this form; so each sale need not ask again.
std::mutex g_known_mutex;
std::unordered_set<const db::Connection*> g_known_current_form;

bool known_current_form(Session& s) {
    const std::lock_guard lock(g_known_mutex);
    return g_known_current_form.count(&s.connection()) > 0;
}

void remember_current_form(Session& s) {
    const db::Connection* c = &s.connection();
    // Only once the tables are there for good: a rolled-back creation leaves nothing behind.
    s.after_commit([c] {
        const std::lock_guard lock(g_known_mutex);
        g_known_current_form.insert(c);
    });
}

void forget_current_forms() {
    const std::lock_guard lock(g_known_mutex);
    g_known_current_form.clear();
}

// None without tables; else whether the summary is current and of this format.
std::optional<bool> stored_state(Session& s) {
    const auto st = read_state(s);
    if (!st) return std::nullopt;
    return st->format == FORMAT && st->current;
}

void set_state(Session& s, bool current) {
    s.execute("DELETE FROM sales_summary_state WHERE id = 1");
    s.execute("INSERT INTO sales_summary_state (id, format, is_current) VALUES (1, ?, ?)",
              {FORMAT, current});
}

// Fills the day-lines tables (products, categories, promotions) from the lines of the counted
// sales of `p` (the organisation, status and time bounds of counted_where); their rows there
// are to be gone first.
void insert_day_lines(Session& s, const db::Params& p) {
    const std::string day = day_sql(s);
    // The day-lines tables: their key column, what fills it, and any join that gives it.
    const std::tuple<const char*, const char*, const char*, const char*> day_lines[] = {
        {"sales_day_products", "product_id, product_name", "l.product_id, m.product_name",
         " LEFT JOIN sales_summary_products m ON m.product_id = l.product_id"},
        {"sales_day_categories", "category_id", "m.category_id",
         " JOIN sales_summary_products m ON m.product_id = l.product_id"},
    };
    for (const auto& [table, key, value, join] : day_lines) {
        s.execute(std::string("INSERT INTO ") + table + " (organization_id, sale_day, " + key +
                      ", qty, total_minor, line_count) SELECT s.organization_id, " + day + ", " + value +
                      ", COALESCE(SUM(l.qty), 0), COALESCE(SUM(" + to_base_sql(s, "l.line_total_minor") +
                      "), 0), COUNT(*) FROM sale_lines l JOIN sales s ON s.id = l.sale_id" + join + " WHERE " +
                      counted_where() + " GROUP BY s.organization_id, " + day + ", " + value,
                  p);
    }
    s.execute("INSERT INTO sales_day_promotions (organization_id, sale_day, promotion_id, total_minor, line_count)"
              " SELECT s.organization_id, " + day + ", l.promotion_id, COALESCE(SUM(" +
                  to_base_sql(s, "l.line_total_minor") + "), 0), COUNT(*) FROM sale_lines l JOIN sales s ON s.id = l.sale_id"
              " WHERE " + counted_where() + " AND l.promotion_id IS NOT NULL GROUP BY s.organization_id, " + day +
                  ", l.promotion_id",
              p);
}

// The lines of one organisation's day counted again from the rows, the yearly rows moved by what
// that changes: a line corrected, removed or moved to another sale leaves nothing to take out by
// itself, as no line keeps what it counted.
void recount_day_lines(Session& s, std::int64_t org, const std::string& day) {
    struct Sums {
        std::int64_t qty = 0, total = 0, lines = 0;
    };
    std::map<std::int64_t, Sums> by_product;
    std::map<std::string, Sums> by_name;
    auto read = [&](std::int64_t sign) {
        for (const db::Row& r : s.query("SELECT product_id, product_name, qty, total_minor, line_count FROM"
                                        " sales_day_products WHERE organization_id = ? AND sale_day = ?",
                                        {org, day})) {
            const Sums d{sign * r.get_int(std::size_t{2}), sign * r.get_int(std::size_t{3}), sign * r.get_int(std::size_t{4})};
            for (Sums* to : {&by_product[r.get_int(std::size_t{0})],
                             r.is_null(std::size_t{1}) ? nullptr : &by_name[r.get_text(std::size_t{1})]}) {
                if (to == nullptr) continue;
                to->qty += d.qty;
                to->total += d.total;
                to->lines += d.lines;
            }
        }
    };
    read(-1);
    for (const char* table : {"sales_day_products", "sales_day_categories", "sales_day_promotions"}) {
        s.execute(std::string("DELETE FROM ") + table + " WHERE organization_id = ? AND sale_day = ?", {org, day});
    }
    const db::Date d = *db::parse_date(day);
    const db::DateTime start{sys_days{d}};
    insert_day_lines(s, {org, COMPLETED, start, db::DateTime{sys_days{d} + days{1}} - microseconds{1}});
    read(1);
    for (const auto& [product_id, d2] : by_product) {
        if (d2.qty == 0 && d2.total == 0 && d2.lines == 0) continue;
        add_year_lines(s, "sales_year_products", "product_id", org, day, product_id, d2.qty, d2.total, d2.lines);
    }
    for (const auto& [name, d2] : by_name) {
        if (d2.qty == 0 && d2.total == 0 && d2.lines == 0) continue;
        add_year_lines(s, "sales_year_names", "product_name", org, day, name, d2.qty, d2.total, d2.lines);
    }
}

// The payments of the sales in `sales` and those written (`payment_ids`) have what their marks
// counted taken out, and those of a sale counted now put in with a new mark. `paid` holds the
// payments of every sale in `counted_now` that either names.
// A payment as it was counted: its mark.
struct PaymentMark {
    std::int64_t organization_id = 0;
    std::string day;
    Payment counted;
};

// `marked_by_sale`: the marks of the payments of `sales` (read with the sales themselves).
void recount_payments(Session& s, const std::vector<std::int64_t>& sales, const std::vector<std::int64_t>& payment_ids,
                      const std::unordered_map<std::int64_t, SaleKey>& counted_now,
                      const std::unordered_map<std::int64_t, std::vector<Payment>>& paid,
                      const std::unordered_map<std::int64_t, std::vector<PaymentMark>>& marked_by_sale) {
    if (sales.empty() && payment_ids.empty()) return;
    std::map<std::int64_t, PaymentMark> marked;  // by payment
    for (const std::int64_t sale_id : sales) {
        const auto it = marked_by_sale.find(sale_id);
        if (it == marked_by_sale.end()) continue;
        for (const PaymentMark& m : it->second) marked[m.counted.id] = m;
    }
    in_chunks(payment_ids, [&](const std::string& marks, const db::Params& params) {
        for (const db::Row& r : s.query("SELECT payment_id, organization_id, sale_day, method_code, total_minor FROM"
                                        " sales_summary_payment_marks WHERE payment_id IN (" + marks + ")",
                                        params)) {
            const std::int64_t id = r.get_int(std::size_t{0});
            marked[id] = {r.get_int(std::size_t{1}), r.get_text(std::size_t{2}),
                          Payment{id, r.get_text(std::size_t{3}), r.get_int(std::size_t{4})}};
        }
    });
    for (const auto& [id, m] : marked) add_payment(s, m.organization_id, m.day, m.counted, -1);
    std::vector<std::int64_t> unmark;
    for (const auto& entry : marked) unmark.push_back(entry.first);
    in_chunks(unmark, [&](const std::string& marks, const db::Params& params) {
        execute_gathered(s, "DELETE FROM sales_summary_payment_marks WHERE payment_id IN (" + marks + ")", params);
    });
    // Counted again: every payment of those sales, and each written payment whose sale counts.
    const std::unordered_set<std::int64_t> written(payment_ids.begin(), payment_ids.end());
    const std::unordered_set<std::int64_t> whole(sales.begin(), sales.end());
    // The new marks in one statement per slice (six values a row).
    constexpr std::size_t MARKS_PER_STATEMENT = 150;
    db::Params values;
    std::size_t rows = 0;
    auto write_marks = [&] {
        if (rows == 0) return;
        std::string tuples;
        for (std::size_t i = 0; i < rows; ++i) tuples += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
        execute_gathered(s,
                         "INSERT INTO sales_summary_payment_marks (payment_id, sale_id, organization_id, sale_day,"
                         " method_code, total_minor) VALUES " + tuples,
                         std::move(values));
        values.clear();
        rows = 0;
    };
    for (const auto& [sale_id, payments] : paid) {
        const auto k = counted_now.find(sale_id);
        if (k == counted_now.end()) continue;
        for (const Payment& p : payments) {
            if (!whole.count(sale_id) && !written.count(p.id)) continue;
            add_payment(s, k->second.organization_id, k->second.day, p, 1);
            values.insert(values.end(), {p.id, sale_id, k->second.organization_id, k->second.day, p.method, p.total});
            if (++rows == MARKS_PER_STATEMENT) write_marks();
        }
    }
    write_marks();
}

void wake_counting(std::int64_t sales);

// The commit step: every sale the unit of work wrote, or whose lines it wrote, has what it
// counted taken out and what it counts now put in. The new sales of a unit of work that only
// adds sales (a checkout, a sync batch) wait instead, to be counted off the till's commit; a
// sale still waiting is left to that count, which takes it as it then stands.
// `off_the_list`: the count's own call (the form checked), for sales it has just taken off the
// waiting list (and locked there), which none of them is still on.
void keep_current(Session& s, const db::ChangeSet& changes, bool off_the_list) {
    const bool payments = changes.touches("payments");
    if (!changes.touches("sales") && !changes.touches("sale_lines") && !payments && !changes.touches("products")) return;
    // A summary of another form is rebuilt whole (its tables may not even be there yet). The
    // count has just checked it in this unit of work.
    if (!off_the_list && !known_current_form(s)) {
        const auto st = read_state(s);
        if (!st || st->format != FORMAT) return;
        remember_current_form(s);
    }
    follow_product_edits(s, changes);
    if (!changes.touches("sales") && !changes.touches("sale_lines") && !payments) return;
    std::set<std::int64_t> sale_ids;
    std::unordered_set<std::int64_t> new_lines;
    std::vector<std::int64_t> line_ids;
    std::vector<std::int64_t> payment_ids;
    // Sales whose lines were corrected, removed or moved away (or the sale removed): no line
    // keeps what it counted, so their days' lines are counted again from the rows.
    std::unordered_set<std::int64_t> recount;
    std::unordered_set<std::int64_t> removed;  // sales removed outright
    std::vector<std::int64_t> changed_lines;
    // Sales, lines and payments all inserted by this unit of work (through the table layer, so
    // their values are at hand): the new sales that count wait to be counted, nothing read back.
    bool fresh = true;
    std::unordered_map<std::int64_t, const db::Record*> new_sales;
    std::vector<std::int64_t> unknown_payments;
    for (const db::RowChange& r : changes.rows()) {
        if (r.table->name == "sales") {
            sale_ids.insert(r.id);
            if (r.kind == db::ChangeKind::remove) {
                recount.insert(r.id);
                removed.insert(r.id);
            }
            if (r.inserted) new_sales[r.id] = r.inserted.get();
            else fresh = false;
        } else if (r.table->name == "sale_lines" && r.inserted) {
            new_lines.insert(r.id);
            sale_ids.insert(r.inserted->get_int("sale_id"));
        } else if (r.table->name == "sale_lines") {
            fresh = false;
            line_ids.push_back(r.id);
            if (r.kind == db::ChangeKind::insert) new_lines.insert(r.id);
            else changed_lines.push_back(r.id);
            for (const db::PreviousParent& p : r.previous) {
                if (p.column != "sale_id") continue;
                sale_ids.insert(p.id);
                recount.insert(p.id);
            }
        } else if (r.table->name == "payments") {
            payment_ids.push_back(r.id);
            if (r.inserted) {
                if (const auto sale_id = r.inserted->get_opt_int("sale_id")) sale_ids.insert(*sale_id);
            } else {
                fresh = false;
                unknown_payments.push_back(r.id);
            }
        }
    }
    fresh = fresh && recount.empty() &&
            std::all_of(sale_ids.begin(), sale_ids.end(), [&](std::int64_t id) { return new_sales.count(id) > 0; });
    if (fresh) {
        std::vector<db::Params> waiting;
        for (const auto& [id, sale] : new_sales) {
            if (sale->get_opt_text("status") == COMPLETED && sale->is_null("deleted_at"))
                waiting.push_back({id, sale->get_int("organization_id"), sale->get_datetime("created_at")});
        }
        if (waiting.empty()) return;
        // A sync batch in one statement.
        db::insert_rows(s, "sales_summary_waiting", {"sale_id", "organization_id", "created_at"}, waiting);
        s.after_commit([n = static_cast<std::int64_t>(waiting.size())] { wake_counting(n); });
        return;
    }
    const std::unordered_set<std::int64_t> changed(changed_lines.begin(), changed_lines.end());
    bool payment_ids_looked_up = false;
    if (!line_ids.empty() && !unknown_payments.empty() && line_ids.size() + unknown_payments.size() <= CHUNK) {
        // A sale's lines and payments together: their sales found in one statement.
        db::Params params(line_ids.begin(), line_ids.end());
        params.insert(params.end(), unknown_payments.begin(), unknown_payments.end());
        for (const db::Row& row :
             s.query("SELECT 0, id, sale_id FROM sale_lines WHERE id IN (" + db::placeholders(line_ids.size()) +
                         ") UNION ALL SELECT 1, id, sale_id FROM payments WHERE sale_id IS NOT NULL AND id IN (" +
                         db::placeholders(unknown_payments.size()) + ")",
                     params)) {
            const std::int64_t sale_id = row.get_int(std::size_t{2});
            sale_ids.insert(sale_id);
            if (row.get_int(std::size_t{0}) == 0 && changed.count(row.get_int(std::size_t{1}))) recount.insert(sale_id);
        }
        line_ids.clear();
        payment_ids_looked_up = true;
    }
    in_chunks(line_ids, [&](const std::string& marks, const db::Params& params) {
        for (const db::Row& row : s.query("SELECT id, sale_id FROM sale_lines WHERE id IN (" + marks + ")", params)) {
            sale_ids.insert(row.get_int(std::size_t{1}));
            if (changed.count(row.get_int(std::size_t{0}))) recount.insert(row.get_int(std::size_t{1}));
        }
    });
    in_chunks(payment_ids_looked_up ? std::vector<std::int64_t>{} : unknown_payments, [&](const std::string& marks,
                                                                                     const db::Params& params) {
        for (const db::Row& row : s.query("SELECT DISTINCT sale_id FROM payments WHERE sale_id IS NOT NULL AND id IN (" +
                                              marks + ")",
                                          params)) {
            sale_ids.insert(row.get_int(std::size_t{0}));
        }
    });
    std::vector<std::int64_t> ids(sale_ids.begin(), sale_ids.end());
    if (!off_the_list) {
        // Locked on the server, so a count going on meanwhile is waited for: then the sale is
        // no longer waiting and its marks are read as that count left them.
        std::unordered_set<std::int64_t> waiting;
        in_chunks(ids, [&](const std::string& marks, const db::Params& params) {
            for (const db::Row& r : s.query("SELECT sale_id FROM sales_summary_waiting WHERE sale_id IN (" + marks + ")" +
                                                std::string(s.for_update()),
                                            params))
                waiting.insert(r.get_int(std::size_t{0}));
        });
        std::erase_if(ids, [&](std::int64_t id) { return waiting.count(id) > 0; });
        // A sale removed while it waited was never counted: its waiting row goes with it (SQLite
        // gives its id to the next sale, which must wait under that id in turn).
        std::vector<std::int64_t> gone;
        for (const std::int64_t id : waiting) {
            if (removed.count(id) > 0) gone.push_back(id);
        }
        in_chunks(gone, [&](const std::string& marks, const db::Params& params) {
            s.execute("DELETE FROM sales_summary_waiting WHERE sale_id IN (" + marks + ")", params);
        });
        // A sale moved to another time or shop while it waits is found by reports under its new one.
        std::vector<std::int64_t> still;
        for (const std::int64_t id : waiting) {
            if (removed.count(id) == 0) still.push_back(id);
        }
        in_chunks(still, [&](const std::string& marks, const db::Params& params) {
            s.execute("UPDATE sales_summary_waiting SET"
                      " organization_id = COALESCE((SELECT s.organization_id FROM sales s"
                      " WHERE s.id = sales_summary_waiting.sale_id), organization_id),"
                      " created_at = COALESCE((SELECT s.created_at FROM sales s"
                      " WHERE s.id = sales_summary_waiting.sale_id), created_at)"
                      " WHERE sale_id IN (" + marks + ")",
                      params);
        });
    }

    std::unordered_map<std::int64_t, SaleKey> counted_before;
    std::unordered_map<std::int64_t, SaleKey> counted_now;
    std::unordered_map<std::int64_t, std::vector<Line>> lines;
    std::unordered_map<std::int64_t, std::vector<Payment>> paid;
    std::unordered_map<std::int64_t, std::vector<PaymentMark>> payment_marks;
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> sale_totals;  // total, in base
    ProductOf product_of(s);
    std::unordered_set<std::int64_t> products_recorded;
    // Everything read of the sales in one statement per slice of them, each part in the columns
    // of its kind: on the server each read is an exchange, and a lone sale's count would wait
    // for six. Sorted here, not by the server (a temporary table and a sort there): by part and
    // id, so the sales come before their lines and payments, and those in id order.
    enum Part : std::int64_t { MARK, SALE, LINE, PAID, PAYMENT_MARK };
    // Each line carries what its product counts under, looked up by the record's key (1 in the
    // seventh column when there is a record): the server starts from the sale's lines whatever
    // it estimates, instead of from the records joined to every line of those products.
    static const std::string read_sales =
        "SELECT 0, sale_id, organization_id, location_id, cashier_id, total_base_minor, tax_minor, total_minor, NULL,"
        " sale_day, NULL, NULL FROM sales_summary_marks WHERE sale_id IN ({})"
        " UNION ALL SELECT 1, id, organization_id, location_id, cashier_id, total_base_minor, tax_minor, total_minor,"
        " CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END, status, NULL, created_at FROM sales WHERE id IN ({})"
        " UNION ALL SELECT 2, l.id, l.sale_id, l.product_id, l.qty, l.line_total_minor, l.promotion_id,"
        " (SELECT 1 FROM sales_summary_products p WHERE p.product_id = l.product_id),"
        " (SELECT p.category_id FROM sales_summary_products p WHERE p.product_id = l.product_id), NULL,"
        " (SELECT p.product_name FROM sales_summary_products p WHERE p.product_id = l.product_id), NULL"
        " FROM sale_lines l WHERE l.sale_id IN ({})"
        " UNION ALL SELECT 3, id, sale_id, amount_minor, NULL, NULL, NULL, NULL, NULL, method_code, NULL, NULL"
        " FROM payments WHERE sale_id IN ({})"
        " UNION ALL SELECT 4, payment_id, sale_id, organization_id, total_minor, NULL, NULL, NULL, NULL, sale_day,"
        " method_code, NULL FROM sales_summary_payment_marks WHERE sale_id IN ({})";
    constexpr std::size_t PARTS = 5;
    // SQLite: 999 values a statement.
    const std::size_t per_read = on_server(s) ? CHUNK : 999 / PARTS;
    for (std::size_t start = 0; start < ids.size(); start += per_read) {
        const std::size_t n = std::min(per_read, ids.size() - start);
        const auto first = ids.begin() + static_cast<std::ptrdiff_t>(start);
        const std::string marks = db::placeholders(n);
        std::string sql;
        std::size_t at = 0;
        for (std::size_t next; (next = read_sales.find("{}", at)) != std::string::npos; at = next + 2)
            sql += read_sales.substr(at, next - at) + marks;
        sql += read_sales.substr(at);
        db::Params params;
        for (std::size_t part = 0; part < PARTS; ++part) params.insert(params.end(), first, first + static_cast<std::ptrdiff_t>(n));
        std::vector<db::Row> rows = s.query(sql, params);
        std::stable_sort(rows.begin(), rows.end(), [](const db::Row& a, const db::Row& b) {
            return std::pair{a.get_int(std::size_t{0}), a.get_int(std::size_t{1})} <
                   std::pair{b.get_int(std::size_t{0}), b.get_int(std::size_t{1})};
        });
        for (const db::Row& r : rows) {
            const auto i = [&r](std::size_t c) { return r.get_opt_int(c).value_or(0); };
            switch (r.get_int(std::size_t{0})) {
                case MARK:
                    counted_before[i(1)] = SaleKey{i(2), r.get_text(std::size_t{9}), i(3), i(4), i(5), i(6), i(7)};
                    break;
                case SALE:
                    sale_totals[i(1)] = {i(7), i(5)};
                    if (r.get_opt_text(std::size_t{9}) != COMPLETED || i(8) != 0) break;
                    counted_now[i(1)] = SaleKey{i(2), day_text(r.get_datetime(std::size_t{11})), i(3), i(4), i(5), i(6), i(7)};
                    break;
                case LINE: {
                    const auto totals = sale_totals[i(2)];
                    lines[i(2)].push_back(Line{i(1), i(3), i(4), to_base(i(5), totals.first, totals.second),
                                               r.get_opt_int(std::size_t{6}), i(5)});
                    if (i(7) == 1 && products_recorded.insert(i(3)).second)
                        product_of.seed(i(3), Counted{i(8), ProductOf::name_at(r, 10)});
                    break;
                }
                case PAID: {
                    const auto totals = sale_totals[i(2)];
                    paid[i(2)].push_back(Payment{i(1), r.get_opt_text(std::size_t{9}).value_or(""),
                                                 to_base(i(3), totals.first, totals.second)});
                    break;
                }
                case PAYMENT_MARK:
                    payment_marks[i(2)].push_back(
                        PaymentMark{i(3), r.get_text(std::size_t{9}), Payment{i(1), r.get_text(std::size_t{10}), i(4)}});
                    break;
                default:
                    break;
            }
        }
    }
    {
        // Products first sold now: what they count under is recorded from their rows.
        std::vector<std::int64_t> unrecorded;
        for (const auto& entry : lines) {
            for (const Line& l : entry.second) {
                if (products_recorded.insert(l.product_id).second) unrecorded.push_back(l.product_id);
            }
        }
        std::sort(unrecorded.begin(), unrecorded.end());
        product_of.record(unrecorded);
    }
    // The figures of every sale written to each summary table in one go.
    Gathered gathered;
    auto count_line = [&](std::int64_t org, const std::string& day, const Line& l, std::int64_t sign) {
        const auto counted = product_of(l.product_id);
        add_product_lines(s, org, day, l.product_id, counted ? counted->name : db::Value{}, sign * l.qty, sign * l.total,
                          sign);
        if (counted) add_category(s, org, day, counted->category_id, sign * l.qty, sign * l.total, sign);
        if (l.promotion_id) add_promotion(s, org, day, l, sign);
    };
    std::set<std::pair<std::int64_t, std::string>> days_to_recount;
    std::vector<std::int64_t> recounted;  // sales counted elsewhere than before, or no longer, or newly
    for (std::int64_t id : ids) {
        const auto before = counted_before.find(id);
        const auto now = counted_now.find(id);
        const bool was = before != counted_before.end();
        const bool is = now != counted_now.end();
        if (!was && !is) continue;
        const std::vector<Line>& own = lines[id];
        const bool whole_days = recount.count(id) > 0;
        if (whole_days) {
            if (was) days_to_recount.emplace(before->second.organization_id, before->second.day);
            if (is) days_to_recount.emplace(now->second.organization_id, now->second.day);
            // What their lines count under is known before the days are summed from the rows.
            for (const Line& l : own) product_of(l.product_id);
        }
        if (was && is && before->second == now->second) {
            // Still counted where it was: only lines added since count.
            for (const Line& l : own) {
                if (!whole_days && new_lines.count(l.id)) count_line(now->second.organization_id, now->second.day, l, 1);
            }
            continue;
        }
        recounted.push_back(id);
        if (was) {
            const SaleKey& k = before->second;
            add_totals(s, k, -1);
            for (const Line& l : own) {
                if (whole_days || new_lines.count(l.id)) continue;
                // Taken out as it was counted: at the rate of the sale's totals then, which a
                // corrected exchange rate has changed since.
                Line counted = l;
                counted.total = to_base(l.own_total, k.sale_total, k.total);
                count_line(k.organization_id, k.day, counted, -1);
            }
            execute_gathered(s, "DELETE FROM sales_summary_marks WHERE sale_id = ?", {id});
        }
        if (is) {
            const SaleKey& k = now->second;
            add_totals(s, k, 1);
            if (!whole_days) {
                for (const Line& l : own) count_line(k.organization_id, k.day, l, 1);
            }
            execute_gathered(s,
                             "INSERT INTO sales_summary_marks (sale_id, organization_id, sale_day, location_id,"
                             " cashier_id, total_base_minor, tax_minor, total_minor) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                             {id, k.organization_id, k.day, k.location_id, k.cashier_id, k.total, k.tax, k.sale_total});
        }
    }
    // The days counted again read their rows as they stand now; otherwise all is written at once.
    if (!days_to_recount.empty()) gathered.flush(s);
    for (const auto& [org, day] : days_to_recount) recount_day_lines(s, org, day);
    recount_payments(s, recounted, payment_ids, counted_now, paid, payment_marks);
    gathered.flush(s);
}

void keep_current_step(Session& s, const db::ChangeSet& changes) { keep_current(s, changes, false); }

const bool g_step_installed = (db::register_commit_step("sales_summary", &keep_current_step), true);

// --- Counting the waiting sales ----------------------------------------------------------------

constexpr std::int64_t WAITING_BATCH = 200;
// Also counted now and then unasked: sales another program wrote to the same database.
constexpr auto COUNT_AT_LEAST_EVERY = seconds{10};
// A moment after a sale, so the till's own next writes go first and a burst is counted at once.
constexpr auto COUNT_AFTER = milliseconds{500};
// Then the sales left waiting meanwhile are gathered, up to this many or until this long after
// the first, and counted in one unit of work: a count's cost is mostly its own (the unit, its
// reads, a statement per summary table), little per sale, so a till's sales each counted alone
// cost nearly twice what they cost counted together. The reports read waiting sales exactly.
constexpr std::int64_t GATHER = 20;
constexpr auto GATHER_AT_MOST = seconds{5};

// The one counter of the process, for the engine it was started on.
struct Counter {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    bool stop = false;
    bool woken = false;
    std::int64_t left = 0;  // sales left waiting by this process's commits since the last count
    ~Counter() {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};

Counter& counter() {
    static Counter c;
    return c;
}

// The count's units of work on the local file in write-ahead-log form commit without waiting for
// the disk: all they write derives from rows already there, and a count lost at a power cut
// leaves its sales on the waiting list (taken off in the same transaction), to be counted again.
// The log keeps commits in order, so the till's next commit, which does wait, takes it along. A
// till's sale then waits for the disk once, not twice.
class CountEngine final : public db::Engine {
public:
    explicit CountEngine(db::Engine& inner) : inner_(inner) {}
    db::Backend backend() const override { return inner_.backend(); }
    std::unique_ptr<db::ConnectionLease> acquire() override {
        auto lease = inner_.acquire();
        if (inner_.backend() != db::Backend::sqlite) return lease;
        db::Connection& c = lease->connection();
        const auto mode = c.query("PRAGMA journal_mode");
        if (mode.empty() || mode.front().get_opt_text(std::size_t{0}).value_or("") != "wal") return lease;
        c.execute_script("PRAGMA synchronous = NORMAL");
        return std::make_unique<Relaxed>(std::move(lease));
    }
    void dispose() override {}

private:
    // Gives the connection back as the pool lent it, waiting for the disk at every commit.
    class Relaxed final : public db::ConnectionLease {
    public:
        explicit Relaxed(std::unique_ptr<db::ConnectionLease> inner) : inner_(std::move(inner)) {}
        ~Relaxed() override {
            try {
                inner_->connection().execute_script("PRAGMA synchronous = FULL");
            } catch (const std::exception&) {
                inner_->discard();  // never lent again as it is
            }
        }
        db::Connection& connection() override { return inner_->connection(); }
        void discard() override { inner_->discard(); }

    private:
        std::unique_ptr<db::ConnectionLease> inner_;
    };
    db::Engine& inner_;
};

void wake_counting(std::int64_t sales) {
    Counter& c = counter();
    {
        const std::lock_guard lock(c.mutex);
        c.woken = true;
        c.left += sales;
    }
    c.wake.notify_one();
}

}  // namespace

std::int64_t count_waiting(db::Engine& given) {
    CountEngine engine(given);
    // On the local file looked for first, without the write lock: the counter comes by every few
    // seconds and mostly finds nothing, while another unit of work (a long import) may hold the
    // lock. The server locks rows, not the database, so its count looks in the unit itself.
    const bool any = engine.backend() == db::Backend::mysql || db::session_scope(
        engine,
        [](Session& s) {
            const auto st = read_state(s);
            return st && st->format == FORMAT && s.query_one("SELECT sale_id FROM sales_summary_waiting LIMIT 1");
        },
        db::Access::read);
    if (!any) return 0;
    std::int64_t counted = 0;
    for (;;) {
        const std::int64_t n = db::session_scope(engine, [](Session& s) -> std::int64_t {
            // Asked once per connection, as every sale's commit step does.
            if (!known_current_form(s)) {
                const auto st = read_state(s);
                if (!st || st->format != FORMAT) return 0;
                remember_current_form(s);
            }
            std::vector<std::int64_t> ids;
            // Locked on the server: a change to one of them waits for this count (see keep_current),
            // and so does another program's count. Taken off the list in the same statement where
            // the server can (the delete locks the rows it takes).
            if (s.compound_statements()) {
                for (const db::Row& r : s.query("DELETE FROM sales_summary_waiting ORDER BY sale_id LIMIT ? RETURNING sale_id",
                                                {WAITING_BATCH}))
                    ids.push_back(r.get_int(std::size_t{0}));
                if (ids.empty()) return 0;
            } else {
                for (const db::Row& r : s.query("SELECT sale_id FROM sales_summary_waiting ORDER BY sale_id LIMIT ?" +
                                                    std::string(s.for_update()),
                                                {WAITING_BATCH}))
                    ids.push_back(r.get_int(std::size_t{0}));
                if (ids.empty()) return 0;
                in_chunks(ids, [&](const std::string& marks, const db::Params& params) {
                    s.execute("DELETE FROM sales_summary_waiting WHERE sale_id IN (" + marks + ")", params);
                });
            }
            // Counted as a change of each sale is: what it holds now, its lines and payments.
            db::ChangeSet changes;
            for (std::int64_t id : ids) changes.record(db::models::sale(), id, db::ChangeKind::update, false);
            keep_current(s, changes, true);
            return static_cast<std::int64_t>(ids.size());
        });
        counted += n;
        if (n < WAITING_BATCH) return counted;
    }
}

void start_counting(std::shared_ptr<db::Engine> engine) {
    if (!engine) return;
    stop_counting();
    // Stopped at exit before the statics it uses (the engine's among them) are destroyed: they
    // were all made before this registration.
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { stop_counting(); }); });
    Counter& started = counter();
    const std::lock_guard guard(started.mutex);
    started.stop = false;
    started.woken = true;  // whatever an earlier run left waiting, soon, not gathered first
    started.left = GATHER;
    started.thread = std::thread([engine = std::move(engine)] {
        Counter& c = counter();
        std::unique_lock lock(c.mutex);
        while (!c.stop) {
            c.wake.wait_for(lock, COUNT_AT_LEAST_EVERY, [&c] { return c.stop || c.woken; });
            if (c.stop) break;
            if (c.woken) {
                const auto until = steady_clock::now() + GATHER_AT_MOST;
                c.wake.wait_for(lock, COUNT_AFTER, [&c] { return c.stop; });
                c.wake.wait_until(lock, until, [&c] { return c.stop || c.left >= GATHER; });
            }
            if (c.stop) break;
            c.woken = false;
            c.left = 0;
            lock.unlock();
            try {
                count_waiting(*engine);
            } catch (const std::exception& e) {
                // Left waiting: the reports read those sales themselves until the next count.
                logging_setup::get_logger("tavrin.reports")->warn("waiting sales not counted: {}", e.what());
            }
            lock.lock();
        }
    });
}

void stop_counting() {
    Counter& c = counter();
    std::thread thread;
    {
        const std::lock_guard lock(c.mutex);
        c.stop = true;
        thread = std::move(c.thread);
    }
    c.wake.notify_all();
    if (thread.joinable()) thread.join();
}

namespace {

// --- Rebuilding --------------------------------------------------------------------------------

void rebuild_span(Session& s, std::int64_t org, const db::Date& first, const db::Date& last) {
    const std::string from = db::format_date(first);
    const std::string to = db::format_date(last);
    for (const char* table : {"sales_day_totals", "sales_day_products", "sales_day_categories", "sales_day_promotions",
                              "sales_day_payments", "sales_summary_marks", "sales_summary_payment_marks"}) {
        s.execute(std::string("DELETE FROM ") + table + " WHERE organization_id = ? AND sale_day >= ? AND sale_day <= ?",
                  {org, from, to});
    }
    const db::DateTime start{sys_days{first}};
    const db::DateTime end = db::DateTime{sys_days{last} + days{1}} - microseconds{1};
    // The span's sales are counted here, those that were waiting too.
    s.execute("DELETE FROM sales_summary_waiting WHERE sale_id IN (SELECT s.id FROM sales s WHERE s.organization_id = ?"
              " AND s.created_at >= ? AND s.created_at <= ?)",
              {org, start, end});
    const db::Params p{org, COMPLETED, start, end};
    const std::string day = day_sql(s);
    s.execute("INSERT INTO sales_day_totals (organization_id, sale_day, location_id, cashier_id, orders, total_base_minor,"
              " tax_minor) SELECT s.organization_id, " + day + ", s.location_id, s.cashier_id, COUNT(*),"
              " COALESCE(SUM(s.total_base_minor), 0), COALESCE(SUM(s.tax_minor), 0) FROM sales s WHERE " +
                  counted_where() + " GROUP BY s.organization_id, " + day + ", s.location_id, s.cashier_id",
              p);
    insert_day_lines(s, p);
    s.execute("INSERT INTO sales_day_payments (organization_id, sale_day, method_code, total_minor, pay_count)"
              " SELECT s.organization_id, " + day + ", pay.method_code, COALESCE(SUM(" +
                  to_base_sql(s, "pay.amount_minor") + "), 0), COUNT(*) FROM payments pay JOIN sales s ON s.id = pay.sale_id"
              " WHERE " + counted_where() + " GROUP BY s.organization_id, " + day + ", pay.method_code",
              p);
    s.execute("INSERT INTO sales_summary_payment_marks (payment_id, sale_id, organization_id, sale_day, method_code,"
              " total_minor) SELECT pay.id, s.id, s.organization_id, " + day + ", pay.method_code, " +
                  to_base_sql(s, "pay.amount_minor") + " FROM payments pay JOIN sales s ON s.id = pay.sale_id WHERE " +
                  counted_where(),
              p);
    s.execute("INSERT INTO sales_summary_marks (sale_id, organization_id, sale_day, location_id, cashier_id,"
              " total_base_minor, tax_minor, total_minor) SELECT s.id, s.organization_id, " + day + ", s.location_id,"
              " s.cashier_id, COALESCE(s.total_base_minor, 0), COALESCE(s.tax_minor, 0), COALESCE(s.total_minor, 0)"
              " FROM sales s WHERE " + counted_where(),
              p);
}

void rebuild_year(Session& s, std::int64_t org, int y) {
    const std::string year = std::to_string(y);
    const db::Params p{org, year + "-01-01", year + "-12-31"};
    for (const char* table : {"sales_year_products", "sales_year_names"}) {
        s.execute(std::string("DELETE FROM ") + table + " WHERE organization_id = ? AND sale_year = ?", {org, year});
    }
    for (const auto& [table, key, only] : {std::tuple{"sales_year_products", "product_id", ""},
                                           std::tuple{"sales_year_names", "product_name", " AND product_name IS NOT NULL"}}) {
        s.execute(std::string("INSERT INTO ") + table + " (organization_id, sale_year, " + key +
                      ", qty, total_minor, line_count) SELECT organization_id, ?, " + key +
                      ", SUM(qty), SUM(total_minor), SUM(line_count) FROM sales_day_products"
                      " WHERE organization_id = ? AND sale_day >= ? AND sale_day <= ?" + only +
                      " GROUP BY organization_id, " + key,
                  with_first(year, p));
    }
}

}  // namespace

std::int64_t to_base(std::int64_t amount, std::int64_t sale_total, std::int64_t sale_total_base) {
    if (sale_total == 0 || sale_total == sale_total_base) return amount;
    // As the SQL form computes it: whole-number division that drops the fraction.
    return (amount * sale_total_base * 2 + sale_total) / (2 * sale_total);
}

std::string to_base_sql(const Session& session, std::string_view amount) {
    const std::string a(amount);
    const char* div = on_server(session) ? " DIV " : " / ";
    return "(CASE WHEN s.total_minor = 0 OR s.total_minor = s.total_base_minor THEN " + a + " ELSE (" + a +
           " * s.total_base_minor * 2 + s.total_minor)" + div + "(2 * s.total_minor) END)";
}

void ensure_tables(Session& session) {
    forget_current_forms();
    const auto st = read_state(session);
    if (st && st->format == FORMAT) return;
    // A summary of an older form is made again in this form's tables, then rebuilt.
    for (const db::TableDef* t : side_tables()) {
        if (st && t == &state_table()) continue;
        if (st) session.connection().execute_script("DROP TABLE IF EXISTS " + t->name);
        for (const std::string& sql : db::create_table_sql(*t, session.backend())) session.connection().execute_script(sql);
    }
    set_state(session, !st && session.query("SELECT 1 FROM sales LIMIT 1").empty());
}

bool is_current(Session& session) { return stored_state(session).value_or(false); }

void mark_stale(Session& session) {
    if (stored_state(session).has_value()) set_state(session, false);
}

namespace {
// One rebuild at a time in the process (the start's and the background upkeep's): a second one
// clearing the tables under the first would let the first mark a half-built summary current.
std::recursive_mutex g_rebuilding;
}  // namespace

void rebuild(db::Engine& engine) {
    const std::lock_guard lock(g_rebuilding);
    // A long history's statements may keep the server busy past one read's time.
    const db::LongWork work(db::WORK_SUMMARY_REBUILD);
    const auto started = steady_clock::now();
    std::vector<std::tuple<std::int64_t, db::DateTime, db::DateTime>> spans;
    db::session_scope(engine, [&](Session& s) {
        spans.clear();  // a run after a conflict reads them again
        ensure_tables(s);
        set_state(s, false);
        for (const char* table : {"sales_day_totals", "sales_day_products", "sales_day_categories",
                                  "sales_day_promotions", "sales_day_payments", "sales_year_products", "sales_year_names",
                                  "sales_summary_products", "sales_summary_marks", "sales_summary_payment_marks",
                                  "sales_summary_waiting"}) {
            db::delete_all_in_batches(s, table);  // a long history's marks outlast one statement's time
        }
        // Every product's category as it is now; a move from here on is followed by the commit step.
        s.execute("INSERT INTO sales_summary_products (product_id, category_id, product_name)"
                  " SELECT id, COALESCE(category_id, 0), name FROM products");
        for (const db::Row& r : s.query("SELECT organization_id, MIN(created_at), MAX(created_at) FROM sales"
                                        " GROUP BY organization_id")) {
            spans.emplace_back(r.get_int(std::size_t{0}), r.get_datetime(std::size_t{1}), r.get_datetime(std::size_t{2}));
        }
    });
    for (const auto& [org, min_at, max_at] : spans) {
        const sys_days last = floor<days>(max_at);
        for (sys_days d = floor<days>(min_at); d <= last; d += days{REBUILD_DAYS}) {
            const sys_days end = std::min(last, d + days{REBUILD_DAYS - 1});
            db::session_scope(engine, [&, org = org](Session& s) { rebuild_span(s, org, db::Date{d}, db::Date{end}); });
        }
        // The yearly rows from the finished days, a year at a time (the commit step has kept
        // both since the days were built, so a year summed again in one unit of work is exact).
        const int last_year = static_cast<int>(year_month_day{last}.year());
        for (int y = static_cast<int>(year_month_day{floor<days>(min_at)}.year()); y <= last_year; ++y) {
            db::session_scope(engine, [&, org = org](Session& s) { rebuild_year(s, org, y); });
        }
    }
    // A sale written meanwhile was counted by the commit step (its month built already) or by
    // its month's build (which clears what the step added first).
    db::session_scope(engine, [](Session& s) { set_state(s, true); });
    logging_setup::get_logger("tavrin.reports")
        ->info("sales summary rebuilt in {} ms",
               duration_cast<milliseconds>(steady_clock::now() - started).count());
}

bool rebuild_if_needed(db::Engine& engine) {
    const std::lock_guard lock(g_rebuilding);
    const bool current = db::session_scope(engine, [](Session& s) { return is_current(s); }, db::Access::read);
    if (current) return false;
    rebuild(engine);
    return true;
}

// --- Reading -----------------------------------------------------------------------------------

namespace {

// A range split into the whole days the summary answers and the partial days at its edges.
struct Split {
    bool any_days = false;
    std::optional<std::string> first_day;  // none: open
    std::optional<std::string> last_day;
    Range whole;  // those days, as times
    std::vector<Range> edges;
};

Split split(const Range& r) {
    Split out;
    std::optional<sys_days> first;
    std::optional<sys_days> last;
    std::optional<Range> head;
    std::optional<Range> tail;
    if (r.start) {
        const sys_days d = floor<days>(*r.start);
        first = db::DateTime{d} == *r.start ? d : d + days{1};
        if (db::DateTime{d} != *r.start) head = Range{r.start, db::DateTime{*first} - microseconds{1}};
    }
    if (r.end) {
        const sys_days d = floor<days>(*r.end);
        const db::DateTime day_end = db::DateTime{d + days{1}} - microseconds{1};
        last = day_end == *r.end ? d : d - days{1};
        if (day_end != *r.end) tail = Range{db::DateTime{*last + days{1}}, r.end};
    }
    if (first && last && *first > *last) {
        out.edges.push_back(r);
        return out;
    }
    out.any_days = true;
    if (first) out.first_day = db::format_date(db::Date{*first});
    if (last) out.last_day = db::format_date(db::Date{*last});
    if (first) out.whole.start = db::DateTime{*first};
    if (last) out.whole.end = db::DateTime{*last + days{1}} - microseconds{1};
    if (head) out.edges.push_back(*head);
    if (tail) out.edges.push_back(*tail);
    return out;
}

std::string sale_where(db::Params& params, std::int64_t org, const Range& r) {
    std::string where = "s.organization_id = ? AND s.deleted_at IS NULL AND s.status ";
    params.emplace_back(org);
    params.emplace_back(COMPLETED);
    if (r.refunded_counted) {
        where += "IN (?, ?, ?)";
        params.emplace_back(std::string(sales::STATUS_PARTIALLY_REFUNDED));
        params.emplace_back(std::string(sales::STATUS_REFUNDED));
    } else {
        where += "= ?";
    }
    if (r.start) {
        where += " AND s.created_at >= ?";
        params.emplace_back(*r.start);
    }
    if (r.end) {
        where += " AND s.created_at <= ?";
        params.emplace_back(*r.end);
    }
    return where;
}

std::string day_where(db::Params& params, std::string_view alias, std::int64_t org, const Split& sp) {
    std::string where = std::string(alias) + ".organization_id = ?";
    params.emplace_back(org);
    if (sp.first_day) {
        where += " AND " + std::string(alias) + ".sale_day >= ?";
        params.emplace_back(*sp.first_day);
    }
    if (sp.last_day) {
        where += " AND " + std::string(alias) + ".sale_day <= ?";
        params.emplace_back(*sp.last_day);
    }
    return where;
}

// The sales of `r` still waiting to be counted, as sale_where gives them: the waiting list read
// by its index on organisation and time for the range alone, and each of those sales looked up
// by its key. SQLite would walk the whole range by the report index and look each sale up among
// the few waiting: the unary plus leaves it the sales' key.
std::string waiting_where(const Session& s, db::Params& params, std::int64_t org, const Range& r) {
    std::string where = (on_server(s) ? "" : "+") + sale_where(params, org, r) +
                        " AND s.id IN (SELECT w.sale_id FROM sales_summary_waiting w WHERE w.organization_id = ?";
    params.emplace_back(org);
    if (r.start) {
        where += " AND w.created_at >= ?";
        params.emplace_back(*r.start);
    }
    if (r.end) {
        where += " AND w.created_at <= ?";
        params.emplace_back(*r.end);
    }
    return where + ")";
}

// The union of the summary's rows for the whole days and the detail rows of the other parts.
template <class Detail>
Source assemble(Session& s, std::int64_t org, const Range& range, const std::string& summary_select,
                std::string_view alias, Detail&& detail_select) {
    // Rows this unit of work wrote reach the summary through the commit steps: run them first.
    s.flush_changes();
    Source out;
    std::vector<std::string> parts;
    if (!range.refunded_counted && is_current(s)) {
        const Split sp = split(range);
        if (sp.any_days) {
            parts.push_back(summary_select + " WHERE " + day_where(out.params, alias, org, sp));
            // The days' sales still waiting to be counted are read as the edges are.
            parts.push_back(detail_select(waiting_where(s, out.params, org, sp.whole)));
        }
        for (const Range& edge : sp.edges) parts.push_back(detail_select(sale_where(out.params, org, edge)));
    } else {
        parts.push_back(detail_select(sale_where(out.params, org, range)));
    }
    out.sql = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out.sql += (i == 0 ? "" : " UNION ALL ") + parts[i];
    out.sql += ")";
    return out;
}

}  // namespace

Source sale_rows(Session& session, std::int64_t organization_id, const Range& range) {
    const std::string day = day_sql(session);
    return assemble(session, organization_id, range,
                    "SELECT t.sale_day AS sale_day, t.location_id AS location_id, t.cashier_id AS cashier_id, t.orders AS orders,"
                    " t.total_base_minor AS total, t.tax_minor AS tax FROM sales_day_totals t",
                    "t", [&](const std::string& where) {
                        return "SELECT " + day + " AS sale_day, s.location_id AS location_id, s.cashier_id AS cashier_id,"
                               " 1 AS orders, s.total_base_minor AS total, s.tax_minor AS tax FROM sales s WHERE " +
                               where;
                    });
}

namespace {

// Rows of (key, qty, total, line_count) from a day-lines table, or from the lines with the key
// taken as `detail_key` over `detail_join`.
Source day_lines_rows(Session& session, std::int64_t organization_id, const Range& range, const std::string& table,
                      const std::string& key, const std::string& detail_key, const std::string& detail_join,
                      const std::string& hint = {}) {
    return assemble(session, organization_id, range,
                    "SELECT t." + key + " AS " + key + ", t.qty AS qty, t.total_minor AS total, t.line_count AS line_count"
                    " FROM " + table + " t" + hint,
                    "t", [&](const std::string& where) {
                        return "SELECT " + detail_key + " AS " + key + ", l.qty AS qty, " +
                               to_base_sql(session, "l.line_total_minor") +
                               " AS total, 1 AS line_count FROM sale_lines l JOIN sales s ON s.id = l.sale_id" +
                               detail_join + " WHERE " + where;
                    });
}

// Over a long range most of the organisation's rows are read anyway: in the order of an index
// that leads with what the rows are grouped by they are summed as they come, instead of sorting a
// row per product and day first. None for a short range, read by its days.
std::string long_range_hint(const Session& session, const Range& range, const std::string& index) {
    const bool long_range = !range.start || !range.end || *range.end - *range.start > days{LONG_RANGE_DAYS};
    if (!long_range) return {};
    return on_server(session) ? " FORCE INDEX (" + index + ")" : " INDEXED BY " + index;
}

}  // namespace

namespace {

// Where a product's lines are read for a key: the key column, and the detail's key over its join.
struct Keyed {
    std::string key;
    std::string year_table;
    std::string detail_key;
    std::string detail_join;
};

Keyed keyed(bool by_name) {
    if (by_name) return {"product_name", "sales_year_names", "p.name", " JOIN products p ON p.id = l.product_id"};
    return {"product_id", "sales_year_products", "l.product_id", ""};
}

// SQL fragments with their values, joined by UNION ALL.
struct Union {
    std::string sql;
    db::Params params;
    void add(const std::string& select, const db::Params& values) {
        sql += (sql.empty() ? "" : " UNION ALL ") + select;
        params.insert(params.end(), values.begin(), values.end());
    }
};

}  // namespace

namespace {

// A product's sums over some rows.
struct Sums {
    std::int64_t qty = 0;
    std::int64_t total = 0;
    std::int64_t lines = 0;
    void add(const Sums& o) {
        qty += o.qty;
        total += o.total;
        lines += o.lines;
    }
};

Sums sums_at(const db::Row& r, std::size_t first) {
    return {r.get_opt_int(first).value_or(0), r.get_opt_int(first + 1).value_or(0), r.get_opt_int(first + 2).value_or(0)};
}

// The products that can be among the first n by total of a year's rows plus the rows `other`
// (days outside the range taken out, days and lines outside the year, waiting sales), with their
// sums over both, as rows of (product_id, qty, total, line_count): every product whose total
// reaches the n-th largest of those that keep a line (ties all kept, for the caller's order).
// `other` is read once and summed per product here. The year's rows are read from the top of
// their total index, each with what `other` adds to it, until no later row can reach the n-th
// unless `other` adds more to it than to its LOOKED_UP-th product; the products of `other` not met
// by then that could still reach it (at most those LOOKED_UP) are looked up by key. None when too
// many tie for a list of values: the caller then reads them all in SQL.
std::optional<Source> first_by_bound(Session& s, std::int64_t org, const std::string& year, const Union& other,
                                     std::int64_t n) {
    constexpr std::size_t MOST_ROWS = 400;  // SQLite's compound statements stop at 500 parts
    constexpr std::size_t LOOKED_UP = 400;
    std::unordered_map<std::int64_t, Sums> outside;
    std::optional<Sums> unkeyed;  // lines without a product
    std::vector<std::int64_t> added;
    if (!other.sql.empty()) {
        for (const db::Row& r : s.query("SELECT e.product_id, SUM(e.qty), SUM(e.total), SUM(e.line_count) FROM (" +
                                            other.sql + ") e GROUP BY e.product_id",
                                        other.params)) {
            const Sums sums = sums_at(r, 1);
            if (r.is_null(std::size_t{0})) {
                unkeyed = sums;
            } else {
                outside.emplace(r.get_int(std::size_t{0}), sums);
                added.push_back(sums.total);
            }
        }
    }
    // What `other` adds to its LOOKED_UP-th product (0 when it has fewer, or adds less).
    std::int64_t margin = 0;
    if (added.size() > LOOKED_UP) {
        std::nth_element(added.begin(), added.begin() + LOOKED_UP, added.end(), std::greater<>());
        margin = std::max<std::int64_t>(added[LOOKED_UP], 0);
    }
    struct Found {
        std::optional<std::int64_t> key;
        Sums sums;
        bool year_qty = false;  // the year row's quantity is still to be added
    };
    std::vector<Found> found;
    std::unordered_set<std::int64_t> met;
    // The n largest totals of the products found that keep a line: the smallest of them on top.
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> largest;
    auto take = [&](std::optional<std::int64_t> key, const Sums& sums, bool year_qty) {
        found.push_back({key, sums, year_qty});
        if (sums.lines <= 0) return;
        largest.push(sums.total);
        if (static_cast<std::int64_t>(largest.size()) > n) largest.pop();
    };
    auto cannot_reach = [&](std::int64_t bound) {
        return static_cast<std::int64_t>(largest.size()) == n && bound < largest.top();
    };
    // The year's rows from the top, from the index alone; a longer read starts again from the
    // top and goes on where the last one ended (each four times the last: all in less than twice
    // the rows read).
    const std::string by_total = on_server(s) ? " FORCE INDEX (ix_sales_year_products_total)"
                                              : " INDEXED BY ix_sales_year_products_total";
    std::optional<std::int64_t> lowest_read;  // the year total where the reading stopped; none: every row read
    std::size_t done = 0;
    for (std::int64_t limit = std::max<std::int64_t>(4 * n, 256);; limit *= 4) {
        const auto rows = s.query("SELECT t.product_id, t.total_minor, t.line_count FROM sales_year_products t" +
                                      by_total + " WHERE t.organization_id = ? AND t.sale_year = ?"
                                      " ORDER BY t.total_minor DESC, t.product_id DESC LIMIT ?",
                                  {org, year, limit});
        bool stopped = false;
        for (; done < rows.size(); ++done) {
            const db::Row& r = rows[done];
            Sums sums{0, r.get_opt_int(std::size_t{1}).value_or(0), r.get_opt_int(std::size_t{2}).value_or(0)};
            if (cannot_reach(sums.total + margin)) {
                lowest_read = sums.total;
                stopped = true;
                break;
            }
            const std::int64_t key = r.get_int(std::size_t{0});
            met.insert(key);
            if (const auto it = outside.find(key); it != outside.end()) sums.add(it->second);
            take(key, sums, true);
        }
        if (stopped || static_cast<std::int64_t>(rows.size()) < limit) break;
    }
    // The products of `other` not met: without a year row, or one below where the reading stopped.
    std::vector<std::int64_t> unsure;
    for (const auto& [key, sums] : outside) {
        if (met.contains(key)) continue;
        if (!lowest_read) {
            take(key, sums, false);  // every year row was read: none is this product's
        } else if (!cannot_reach(std::max<std::int64_t>(*lowest_read, 0) + sums.total)) {
            unsure.push_back(key);
        }
    }
    std::sort(unsure.begin(), unsure.end());
    auto year_rows_of = [&](const std::vector<std::int64_t>& keys) {
        std::unordered_map<std::int64_t, Sums> in_year;
        in_chunks(keys, [&](const std::string& marks, const db::Params& values) {
            for (const db::Row& r :
                 s.query("SELECT t.product_id, t.qty, t.total_minor, t.line_count FROM sales_year_products t"
                         " WHERE t.organization_id = ? AND t.sale_year = ? AND t.product_id IN (" + marks + ")",
                         with_first(org, with_first(year, values)))) {
                in_year.emplace(r.get_int(std::size_t{0}), sums_at(r, 1));
            }
        });
        return in_year;
    };
    const auto unsure_in_year = year_rows_of(unsure);
    for (const std::int64_t key : unsure) {
        Sums sums = outside.at(key);
        if (const auto it = unsure_in_year.find(key); it != unsure_in_year.end()) sums.add(it->second);
        take(key, sums, false);
    }
    if (unkeyed) take(std::nullopt, *unkeyed, false);

    const std::optional<std::int64_t> reaching =
        static_cast<std::int64_t>(largest.size()) == n ? std::optional<std::int64_t>(largest.top()) : std::nullopt;
    std::vector<const Found*> kept;
    std::vector<std::int64_t> qty_wanted;
    for (const Found& f : found) {
        if (f.sums.lines <= 0 || (reaching && f.sums.total < *reaching)) continue;
        if (kept.size() >= MOST_ROWS) return std::nullopt;
        kept.push_back(&f);
        if (f.year_qty) qty_wanted.push_back(*f.key);
    }
    const auto year_qty = year_rows_of(qty_wanted);
    Union out;
    for (const Found* f : kept) {
        std::int64_t qty = f->sums.qty;
        if (f->year_qty) qty += year_qty.at(*f->key).qty;
        out.add("SELECT ? AS product_id, ? AS qty, ? AS total, ? AS line_count",
                {f->key ? db::Value(*f->key) : db::Value(std::monostate{}), qty, f->sums.total, f->sums.lines});
    }
    // None found: a row that keeps no line, which the caller's sum leaves out.
    if (kept.empty()) out.add("SELECT NULL AS product_id, 0 AS qty, 0 AS total, 0 AS line_count", {});
    return Source{"(" + out.sql + ")", out.params};
}

}  // namespace

Source top_rows(Session& session, std::int64_t organization_id, const Range& range, bool by_name, std::int64_t n) {
    auto every_row = [&] {
        return by_name ? product_name_rows(session, organization_id, range) : line_rows(session, organization_id, range);
    };
    const bool long_range = !range.start || !range.end || *range.end - *range.start > days{LONG_RANGE_DAYS};
    session.flush_changes();
    if (!long_range || range.refunded_counted || n < 1 || !is_current(session)) return every_row();
    const Split sp = split(range);
    if (!sp.any_days) return every_row();
    const std::int64_t org = organization_id;
    const auto span = session.query_one(
        "SELECT MIN(sale_day), MAX(sale_day) FROM sales_day_totals WHERE organization_id = ?", {org});
    if (!span || span->is_null(std::size_t{0})) return every_row();
    const std::string lo = std::max(span->get_text(std::size_t{0}), sp.first_day.value_or(""));
    const std::string hi = std::min(span->get_text(std::size_t{1}), sp.last_day.value_or("9999-12-31"));
    if (lo > hi) return every_row();

    const Keyed k = keyed(by_name);
    auto days_in = [&](const std::string& from, const std::string& to) {
        return session
            .query_one("SELECT COUNT(*) FROM sales_day_totals WHERE organization_id = ? AND sale_day >= ? AND sale_day <= ?",
                       {org, from, to})
            ->get_int(std::size_t{0});
    };
    const std::string columns = "t." + k.key + " AS " + k.key;
    const std::string day_rows = "SELECT " + columns +
                                 ", t.qty AS qty, t.total_minor AS total, t.line_count AS line_count"
                                 " FROM sales_day_products t WHERE t.organization_id = ? AND ";
    const std::string taken_out = "SELECT " + columns +
                                  ", -t.qty AS qty, -t.total_minor AS total, -t.line_count AS line_count"
                                  " FROM sales_day_products t WHERE t.organization_id = ? AND ";
    const std::string year_rows = "SELECT " + columns +
                                  ", t.qty AS qty, t.total_minor AS total, t.line_count AS line_count FROM " +
                                  k.year_table + " t WHERE t.organization_id = ? AND t.sale_year = ?";

    // Each calendar year of the range is read from its yearly rows, less the days outside the
    // range, or as its days, whichever reads fewer days (the days of sales_day_totals stand for
    // the rows). The years read whole go to `years`.
    std::vector<std::pair<std::string, std::int64_t>> years;  // year, days
    Union other;  // every row but the largest year's
    std::int64_t other_days = 0;
    const int last_year = std::stoi(hi.substr(0, 4));
    for (int y = std::stoi(lo.substr(0, 4)); y <= last_year; ++y) {
        const std::string year = std::to_string(y);
        const auto held = session.query_one("SELECT MIN(sale_day), MAX(sale_day) FROM sales_day_totals"
                                            " WHERE organization_id = ? AND sale_day >= ? AND sale_day <= ?",
                                            {org, year + "-01-01", year + "-12-31"});
        if (!held || held->is_null(std::size_t{0})) continue;
        const std::string first = held->get_text(std::size_t{0});
        const std::string last = held->get_text(std::size_t{1});
        const std::string from = std::max(lo, first);
        const std::string to = std::min(hi, last);
        if (from > to) continue;
        const std::int64_t in = days_in(from, to);
        const std::int64_t all = from == first && to == last ? in : days_in(first, last);
        if (all - in >= in) {
            other.add(day_rows + "t.sale_day >= ? AND t.sale_day <= ?", {org, from, to});
            other_days += in;
            continue;
        }
        years.emplace_back(year, all);
        if (from > first) other.add(taken_out + "t.sale_day >= ? AND t.sale_day < ?", {org, first, from});
        if (to < last) other.add(taken_out + "t.sale_day > ? AND t.sale_day <= ?", {org, to, last});
        other_days += all - in;
    }
    if (years.empty()) return every_row();
    const auto largest = std::max_element(years.begin(), years.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string main_year = largest->first;
    other_days += std::accumulate(years.begin(), years.end(), std::int64_t{0},
                                  [](std::int64_t sum, const auto& y) { return sum + y.second; }) -
                  largest->second;
    // Little to gain when the largest year is not most of what is read.
    if (other_days > largest->second) return every_row();
    for (const auto& [year, count] : years) {
        if (year != main_year) other.add(year_rows, {org, year});
    }
    auto add_lines_of = [&](const Range& r, bool waiting) {
        db::Params p;
        const std::string where = waiting ? waiting_where(session, p, org, r) : sale_where(p, org, r);
        other.add("SELECT " + k.detail_key + " AS " + k.key + ", l.qty AS qty, " +
                      to_base_sql(session, "l.line_total_minor") +
                      " AS total, 1 AS line_count FROM sale_lines l JOIN sales s ON s.id = l.sale_id" + k.detail_join +
                      " WHERE " + where,
                  p);
    };
    for (const Range& edge : sp.edges) add_lines_of(edge, false);
    add_lines_of(sp.whole, true);
    if (!by_name) {
        if (auto bounded = first_by_bound(session, org, main_year, other, n)) return *bounded;
    }

    // A key with no row outside the largest year sums to that year's row alone, so only the
    // first n of those can be among the first n of all; every key with rows outside it is
    // summed whole. Those rows, with both kinds' rows of the largest year, decide the first n.
    const std::string other_keys =
        "SELECT e." + k.key + " FROM (" + other.sql + ") e WHERE e." + k.key + " IS NOT NULL";
    Union out;
    if (!on_server(session)) {
        // The first n by total, then key: this SQLite reads them by the total index backward,
        // sorting only the ties at each total.
        db::Params first_values{org, main_year, org, main_year};
        if (!other.sql.empty()) first_values.insert(first_values.end(), other.params.begin(), other.params.end());
        first_values.emplace_back(n);
        out.add(year_rows + " AND t." + k.key + " IN (SELECT x." + k.key + " FROM (SELECT c." + k.key + " FROM " +
                    k.year_table + " c WHERE c.organization_id = ? AND c.sale_year = ? AND c.line_count > 0" +
                    (other.sql.empty() ? "" : " AND c." + k.key + " NOT IN (" + other_keys + ")") +
                    " ORDER BY c.total_minor DESC, c." + k.key + " LIMIT ?) x)",
                first_values);
    } else {
        // On the server an order by the total and then the key in the other direction is sorted
        // whole (every product of the year), and a bound it does not know before it plans walks
        // every row of the year. So the first n are taken as every such key whose year total
        // reaches the n-th largest (ties at it all taken: rows the final order cuts), the n-th read
        // first by the total index backward, the keys then as a range of that index.
        const std::string year_total_index = "ix_" + k.year_table + "_total";
        const std::string by_total = " FORCE INDEX (" + year_total_index + ")";
        const std::string elsewhere = other.sql.empty() ? "" : " NOT IN (" + other_keys + ")";
        db::Params nth_values{org, main_year};
        if (!other.sql.empty()) nth_values.insert(nth_values.end(), other.params.begin(), other.params.end());
        nth_values.emplace_back(n - 1);
        const auto nth = session.query_one("SELECT d.total_minor FROM " + k.year_table + " d" + by_total +
                                               " WHERE d.organization_id = ? AND d.sale_year = ? AND d.line_count > 0" +
                                               (elsewhere.empty() ? "" : " AND d." + k.key + elsewhere) +
                                               " ORDER BY d.total_minor DESC LIMIT 1 OFFSET ?",
                                           nth_values);
        const std::int64_t reaching =
            nth ? nth->get_opt_int(std::size_t{0}).value_or(0) : std::numeric_limits<std::int64_t>::min();
        db::Params first_values{org, main_year, reaching};
        if (!other.sql.empty()) first_values.insert(first_values.end(), other.params.begin(), other.params.end());
        out.add("SELECT " + columns + ", t.qty AS qty, t.total_minor AS total, t.line_count AS line_count FROM " +
                    k.year_table + " t" + by_total +
                    " WHERE t.organization_id = ? AND t.sale_year = ? AND t.total_minor >= ? AND t.line_count > 0" +
                    (elsewhere.empty() ? "" : " AND t." + k.key + elsewhere),
                first_values);
    }
    if (!other.sql.empty()) {
        db::Params values{org, main_year};
        values.insert(values.end(), other.params.begin(), other.params.end());
        out.add(year_rows + " AND t." + k.key + " IN (" + other_keys + ")", values);
        out.add(other.sql, other.params);
    }
    return Source{"(" + out.sql + ")", out.params};
}

Source line_rows(Session& session, std::int64_t organization_id, const Range& range) {
    return day_lines_rows(session, organization_id, range, "sales_day_products", "product_id", "l.product_id", "",
                          long_range_hint(session, range, "ix_sales_day_products_product"));
}

Source product_name_rows(Session& session, std::int64_t organization_id, const Range& range) {
    // The summary's rows need no join of the catalogue; only the partial days' lines take the name.
    return day_lines_rows(session, organization_id, range, "sales_day_products", "product_name", "p.name",
                          " JOIN products p ON p.id = l.product_id",
                          long_range_hint(session, range, "ix_sales_day_products_name"));
}

Source category_rows(Session& session, std::int64_t organization_id, const Range& range) {
    return day_lines_rows(session, organization_id, range, "sales_day_categories", "category_id",
                          "COALESCE(p.category_id, 0)", " JOIN products p ON p.id = l.product_id");
}

namespace {

// Rows of (key, total, count) from a day table of the promotions' or the payments' form, or from
// the detail rows of `detail_from` (over sales aliased s) with the key `detail_key` and the
// amount `amount` taken in the base currency.
Source day_total_rows(Session& session, std::int64_t organization_id, const Range& range, const std::string& table,
                      const std::string& key, const std::string& count, const std::string& detail_from,
                      const std::string& detail_key, const std::string& amount, const std::string& detail_only = {}) {
    return assemble(session, organization_id, range,
                    "SELECT t." + key + " AS " + key + ", t.total_minor AS total, t." + count + " AS " + count +
                        " FROM " + table + " t",
                    "t", [&](const std::string& where) {
                        return "SELECT " + detail_key + " AS " + key + ", " + to_base_sql(session, amount) + " AS total, 1 AS " +
                               count + " FROM " + detail_from + " WHERE " + where + detail_only;
                    });
}

}  // namespace

Source payment_rows(Session& session, std::int64_t organization_id, const Range& range) {
    return day_total_rows(session, organization_id, range, "sales_day_payments", "method_code", "pay_count",
                          "payments pay JOIN sales s ON s.id = pay.sale_id", "pay.method_code", "pay.amount_minor");
}

Source promotion_rows(Session& session, std::int64_t organization_id, const Range& range) {
    return day_total_rows(session, organization_id, range, "sales_day_promotions", "promotion_id", "line_count",
                          "sale_lines l JOIN sales s ON s.id = l.sale_id", "l.promotion_id", "l.line_total_minor",
                          " AND l.promotion_id IS NOT NULL");
}

}  // namespace tavrin::services::sales_summary

extern "C" const bool tavrin_sales_summary_upkeep = tavrin::services::sales_summary::g_step_installed;
