/*
 * Defines the list of reports once and uses it both for the tables on the reports screen and for
 * the exported bundle. Each entry joins its columns to a function that runs the query, so both
 * uses loop over the list without knowing the single reports. The screen path keeps the rows as
 * queried together with a pointer to their description. The bundle path selects columns, turns
 * rows into export cells and hands each report to imex, then adds the sales totals and the
 * inventory exceptions, which have no entry in the list.
 */
#include "tavrin/services/report_list.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/locations.hpp"

#include <string>

namespace tavrin::services::reports {

namespace {

namespace fs = std::filesystem;
using K = CellKind;
using imex::ExportRow;
using imex::ExportValue;

// Shorthands for columns that need only a cell kind. A column that also sets where it is shown,
// such as tax_minor in sales_detail, is written out in full.
constexpr ReportColumn money(std::string_view key, std::string_view header_key) { return {key, header_key, K::money}; }
constexpr ReportColumn count(std::string_view key, std::string_view header_key) { return {key, header_key, K::count}; }

// Order matters: the bundle follows it, and sales entries must stay ahead of the others because
// the totals are written at the first entry outside that section. The lambdas give all queries one
// signature, hiding that some take the limit before the bounds; those with an unnamed int ignore
// the limit. Column keys have to match the names in the query's rows.
std::vector<ReportDescription> make_list() {
    // Shared by reports whose rows carry total_base_minor and count. The product and category
    // reports return qty and total_minor instead, so they spell out their own columns.
    const ReportColumn total = money("total_base_minor", "common.total");
    const ReportColumn orders = count("count", "reports.orders_count");
    return {
        {"sales_detail", "reports.sales_detail", ReportSection::sales,
         {{"number", "common.number"},
          {"created_at", "common.date"},
          {"shift_label", "reports.shift", K::text, Shown::both, "shift"},
          {"cashier", "common.user"},
          {"terminal", "reports.terminal"},
          total,
          {"tax_minor", "reports.tax_summary", K::money, Shown::bundle},
          {"status", "common.status", K::text, Shown::bundle}},
         [](db::Session& s, std::int64_t org, const Bounds& b, int limit) { return sales_detail(s, org, b, limit); },
         200, 500, true},
        {"sales_by_day", "reports.sales_by_day", ReportSection::sales,
         {{"day", "common.date"}, total, orders},
         [](db::Session& s, std::int64_t org, const Bounds& b, int limit) { return sales_by_day(s, org, limit, b); },
         14, 14},
        {"sales_by_user", "reports.sales_by_user", ReportSection::sales,
         {{"name", "common.user"}, {"username", "common.username", K::username}, total, orders},
         [](db::Session& s, std::int64_t org, const Bounds& b, int) { return sales_by_cashier(s, org, b); }},
        {"sales_by_terminal", "reports.sales_by_terminal", ReportSection::sales,
         {{"name", "reports.terminal"}, total, orders},
         [](db::Session& s, std::int64_t org, const Bounds& b, int) { return sales_by_terminal(s, org, b); }},
        {"sales_by_shift", "reports.sales_by_shift", ReportSection::sales,
         {{"label", "reports.shift", K::text, Shown::screen},
          {"shift_id", "reports.shift", K::count, Shown::bundle},
          {"cashier", "common.user"},
          {"opened_at", "reports.opened", K::or_dash},
          {"closed_at", "reports.closed", K::or_dash},
          {"status", "common.status", K::shift_status},
          total,
          orders},
         [](db::Session& s, std::int64_t org, const Bounds& b, int limit) { return sales_by_shift(s, org, b, limit); },
         50, 50},
        {"sales_by_product", "reports.sales_by_product", ReportSection::sales,
         {{"name", "common.name"}, count("qty", "pos.qty"), money("total_minor", "common.total")},
         [](db::Session& s, std::int64_t org, const Bounds& b, int limit) { return sales_by_product(s, org, limit, b); },
         20, 20},
        {"sales_by_category", "reports.sales_by_category", ReportSection::sales,
         {{"name", "products.category"}, count("qty", "pos.qty"), money("total_minor", "common.total")},
         [](db::Session& s, std::int64_t org, const Bounds& b, int) { return sales_by_category(s, org, b); }},
        {"margin_by_product", "reports.margin_by_product", ReportSection::standard,
         {{"sku", "products.sku", K::or_dash},
          {"name", "common.name"},
          count("qty", "pos.qty"),
          money("revenue_minor", "reports.revenue"),
          money("cost_minor", "common.cost"),
          money("margin_minor", "reports.margin")},
         [](db::Session& s, std::int64_t org, const Bounds& b, int limit) { return margin_by_product(s, org, b, limit); },
         50, 50},
        {"promotion_usage", "reports.promotion_usage", ReportSection::standard,
         {{"code", "pricing.code"},
          {"name", "common.name"},
          count("lines", "reports.promo_lines"),
          money("revenue_minor", "reports.revenue")},
         [](db::Session& s, std::int64_t org, const Bounds& b, int limit) { return promotion_usage(s, org, b, limit); },
         50, 50},
    };
}

}  // namespace

// An absent value crosses over as absent instead of becoming 0 or text. Other alternatives rely on
// implicit conversion, so a type added to ReportValue must also convert to ExportValue or this
// stops compiling.
ExportValue export_value(const ReportValue& v) {
    return std::visit(
        [](const auto& x) -> ExportValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return std::monostate{};
            else return x;
        },
        v);
}

// Cells follow the order of keys, not that of the row, which keeps them under their headers. A key
// the row lacks yields an empty string rather than being skipped, since skipping would shift later
// cells one column to the left.
ExportRow export_row(const ReportRow& row, const std::vector<std::string>& keys) {
    ExportRow out;
    for (const auto& key : keys) {
        const ReportValue* v = row.find(key);
        out.push_back(v ? export_value(*v) : ExportValue{std::string()});
    }
    return out;
}

// Keeps the listed order. For sales_by_shift, Shown::screen selects the label and leaves out
// shift_id, while Shown::bundle does the reverse.
std::vector<ReportColumn> ReportDescription::columns_of(Shown where) const {
    std::vector<ReportColumn> out;
    for (const ReportColumn& c : columns)
        if (c.shown == Shown::both || c.shown == where) out.push_back(c);
    return out;
}

// Built on the first call, which the language makes thread-safe for a local static, and not
// changed afterwards. Returning a reference lets callers keep pointers to entries. The list holds
// translation keys rather than translated titles, so a later change of language is not blocked by
// it.
const std::vector<ReportDescription>& report_list() {
    static const std::vector<ReportDescription> list = make_list();
    return list;
}

std::vector<ReportTable> read_report_tables(db::Session& session, std::int64_t organization_id, const Bounds& bounds) {
    std::vector<ReportTable> out;
    // Must iterate by reference: each table stores the address of its description, and the address
    // of a loop copy would dangle.
    for (const ReportDescription& r : report_list())
        out.push_back({&r, r.rows(session, organization_id, bounds, r.screen_limit)});
    return out;
}

// Returns the paths in the order written: sales reports, totals, the other reports, then the
// exception tables of one location. An absent start or end is passed on to the queries as absent.
std::vector<fs::path> export_reports_bundle(db::Session& session, const domain::SessionUser& user, std::string_view fmt,
                                            std::optional<db::DateTime> start, std::optional<db::DateTime> end,
                                            std::optional<std::int64_t> location_id) {
    // Comes first, before anything is queried or written.
    domain::require(user, domain::VIEW_REPORTS);
    const std::int64_t org = user.organization_id;
    const Bounds bounds{start, end};
    const auto logo = imex::organization_logo(session, org);
    const std::string f(fmt);
    std::vector<fs::path> out;
    const int places =
        static_cast<int>(currency::get_base_currency(session).get_opt_int("decimal_places").value_or(2));
    // Adds each path to out and gives every report the same format, logo and money places, so
    // callers supply only what differs between files.
    auto write = [&](const std::string& base, const std::string& title, const std::vector<std::string>& headers,
                     const std::vector<ExportRow>& rows, bool landscape) {
        out.push_back(imex::export_table(
            headers, rows, imex::show_money_of(session, {base, f, "Data", title, logo, landscape, places})));
    };
    // A lambda because there are two places that may need it: inside the loop and after it. The
    // tax figure comes from a second query and joins the other three as one more row; the metric
    // names are raw keys, not translated.
    auto write_totals = [&] {
        const ReportRow totals = range_totals(session, org, bounds);
        const ReportRow tax = tax_summary(session, org, bounds);
        write("sales_totals", i18n::t("reports.sales_totals"), {"metric", "value"},
              {{std::string("sales_total_base_minor"), totals.get_int("sales_total_base_minor")},
               {std::string("orders_count"), totals.get_int("orders_count")},
               {std::string("avg_ticket_minor"), totals.get_int("avg_ticket_minor")},
               {std::string("tax_minor"), tax.get_int("tax_minor")}},
              false);
    };

    bool totals_written = false;
    // With the present list the totals are written after sales_by_category and before
    // margin_by_product.
    for (const ReportDescription& r : report_list()) {
        // The totals close the sales reports.
        if (r.section != ReportSection::sales && !totals_written) {
            write_totals();
            totals_written = true;
        }
        // Filled in step, so the header at a position describes the cell export_row puts there.
        // The header is the column's key unless a bundle header is set, so file headers do not
        // vary with the language, though the title does.
        std::vector<std::string> headers, keys;
        for (const ReportColumn& c : r.columns_of(Shown::bundle)) {
            keys.emplace_back(c.key);
            headers.emplace_back(c.bundle_header.empty() ? c.key : c.bundle_header);
        }
        std::vector<ExportRow> rows;
        // Uses the bundle's own limit, so sales_detail can list more sales in the file than on the
        // screen.
        for (const ReportRow& row : r.rows(session, org, bounds, r.bundle_limit)) rows.push_back(export_row(row, keys));
        write(std::string(r.name), i18n::t(std::string(r.title_key)), headers, rows, r.landscape);
    }
    // Covers a list that ends while still in the sales section, where the loop never reaches the
    // point that writes the totals.
    if (!totals_written) write_totals();

    std::optional<std::int64_t> loc = location_id;
    // A location given by the caller wins over the organization's default. With neither, the
    // exception tables are left out and the bundle ends with the reports.
    if (!loc) {
        if (auto d = locations::get_default_location(session, org)) loc = d->id();
    }
    if (loc) {
        const auto tables = inventory_exception_reports(session, org, *loc);
        // Naming the keys fixes the order of the files, which the map would otherwise sort by key.
        // A table that is not in the map is passed over without a file.
        for (std::string_view key : {TABLE_EXPIRED, TABLE_NEAR_EXPIRY, TABLE_OUT_OF_STOCK, TABLE_NEGATIVE_STOCK}) {
            auto it = tables.find(std::string(key));
            if (it == tables.end()) continue;
            std::vector<ExportRow> rows;
            for (const auto& r : it->second.rows) {
                // These rows are positional, with no keys to look up, so cells are converted in
                // place and must already be in the order of header_labels.
                ExportRow row;
                for (const auto& v : r) row.push_back(export_value(v));
                rows.push_back(std::move(row));
            }
            out.push_back(imex::export_table(it->second.header_labels, rows,
                                             imex::show_money_of(session, {std::string(key), f, std::string(key),
                                                                           it->second.title, logo, false})));
        }
    }
    return out;
}

}  // namespace tavrin::services::reports
