// The lists beyond the catalogue: stock, the dashboard, documents, shifts and the shifts screen's
// sales bundle (the reports bundle is written beside the report list).
#include "tavrin/services/imex.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/report_list.hpp"
#include "tavrin/services/reports.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <map>

namespace tavrin::services::imex {

namespace fs = std::filesystem;
namespace models = db::models;
namespace docs = commercial_documents;
namespace rep = reports;
using db::Record;

namespace {

// Passed as the limit of the document, invoice and debtor queries below, so raising it also raises
// the number of per-document look-ups the bundle makes.
constexpr int DOCUMENT_EXPORT_LIMIT = 500;
// Applies only when shift_rows lacks a complete date range; a range query is given no limit.
constexpr int SHIFT_EXPORT_LIMIT = 100;

// Decimal places per currency code, read once per export.
class Places {
public:
    explicit Places(db::Session& session) : session_(session) {}
    // An unknown currency, or one without decimal_places, counts as 2 places. That fallback is
    // cached as well, so many rows in one currency cost a single look-up.
    int of(const std::string& code) {
        auto it = cache_.find(code);
        if (it != cache_.end()) return it->second;
        int places = 2;
        if (auto c = currency::get_currency(session_, code))
            if (auto dp = c->get_opt_int("decimal_places")) places = static_cast<int>(*dp);
        return cache_.emplace(code, places).first->second;
    }
    // Turns minor units into major ones by the currency's own places: 12345 becomes 123.45 at 2
    // places and stays 12345 at 0.
    ExportValue major(std::int64_t minor, const std::string& code) {
        return utils::from_minor(minor, of(code)).normalized();
    }

private:
    // Held by reference, so a Places must not outlive the session; the exports below build it as a
    // local for that reason.
    db::Session& session_;
    std::map<std::string, int> cache_;
};

// The keys decide both which cells a row has and their order, so they must run parallel to the
// headers given to export_table.
std::vector<ExportRow> report_rows(const rep::ReportRows& rows, const std::vector<std::string>& keys) {
    std::vector<ExportRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(rep::export_row(r, keys));
    return out;
}

// A missing time still yields an empty text cell. Leaving the cell out would shift the later
// values under the wrong headers.
ExportValue opt_time(const std::optional<db::DateTime>& t) {
    return t ? ExportValue{time_text(*t)} : ExportValue{std::string()};
}

// Same rule as opt_time, for dates without a time.
ExportValue opt_date(const std::optional<db::Date>& d) {
    return d ? ExportValue{db::format_date(*d)} : ExportValue{std::string()};
}

std::int64_t location_or_own(db::Session& session, const domain::SessionUser& user,
                             std::optional<std::int64_t> location_id) {
    return locations::resolve_location_id(session, user, location_id);
}

// Customer names for every customer the documents name, one look-up each; gone ones stay empty.
std::map<std::int64_t, std::string> customer_names(db::Session& session, const std::vector<docs::Document>& list) {
    std::map<std::int64_t, std::string> names;
    for (const auto& d : list) {
        // Skips documents with no customer and ids already in the map, so a customer with 40
        // documents is read once.
        if (!d.customer_id || names.count(*d.customer_id)) continue;
        auto c = db::get(session, models::customer(), *d.customer_id);
        // A missing or deleted customer is stored under an empty name instead of being skipped,
        // which also spares a second look-up when the id comes again.
        names.emplace(*d.customer_id, c && !c->get_opt_datetime("deleted_at") ? c->get_text("name") : std::string());
    }
    return names;
}

// Gives an empty name both for a document without a customer and for an id the map does not hold,
// so the customer column is filled in either case.
std::string name_of(const std::map<std::int64_t, std::string>& names, const docs::Document& d) {
    if (!d.customer_id) return {};
    auto it = names.find(*d.customer_id);
    return it == names.end() ? std::string() : it->second;
}

// The bundle's filters that every document list takes, up to the export's limit.
template <class Query>
Query filtered_query(const DocumentsBundleOptions& o) {
    // Designated initializers let one template serve each query type that has these members. Type
    // and status are not set here: the caller adds them for the one list that filters by them.
    return Query{.customer_id = o.customer_id,
                 .date_from = o.date_from,
                 .date_to = o.date_to,
                 .query = o.query,
                 .settlement = o.settlement,
                 .limit = DOCUMENT_EXPORT_LIMIT};
}

}  // namespace

// Yields nothing for an unknown organization, an unset path and a blank path alike, so callers
// need to test only one case.
std::optional<std::string> organization_logo(db::Session& session, std::int64_t organization_id) {
    if (auto org = db::get(session, models::organization(), organization_id)) {
        auto p = org->get_opt_text("logo_path");
        if (p && !utils::text::is_blank(*p)) return p;
    }
    return std::nullopt;
}

std::string time_text(const db::DateTime& time) {
    // People read these: to the second, the fraction dropped (not rounded up into the next second).
    std::string s = db::format_datetime(time);  // always six fraction digits
    // Cuts at the first dot, so a time ending in 10:20:59.987654 reads 10:20:59. Text without a
    // dot is left as it is.
    if (const auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
    return s;
}

// ---- Stock ------------------------------------------------------------------------------------------------

std::vector<ExportRow> stock_rows(db::Session& session, std::int64_t location_id) {
    std::vector<ExportRow> out;
    for (const auto& item : stock::list_balances(session, location_id)) {
        const stock::Product& p = item.product;
        // Inactive products are left out even when they still have a balance.
        if (!p.is_active) continue;
        // The cells must keep the order of STOCK_HEADERS. The tracking flag is written as the text
        // 1 or 0, not as a boolean.
        out.push_back({p.sku, p.name, item.balance.qty, p.low_stock_threshold, std::string(p.track_stock ? "1" : "0")});
    }
    return out;
}

fs::path export_stock(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> location_id,
                      std::string_view fmt) {
    // Stock asks for the catalogue permission, while the other exports in these lists ask for
    // VIEW_REPORTS. The check stands before any query.
    domain::require(user, domain::MANAGE_CATALOG);
    const std::int64_t loc = location_or_own(session, user, location_id);
    // The braces are filled by position: base name, format, sheet name, title, logo, landscape.
    // Title and logo stay empty here, and a swapped pair of strings would still compile.
    return export_table(STOCK_HEADERS, stock_rows(session, loc), show_money_of(session, {"stock", std::string(fmt), "stock", {}, {}, false}));
}

// ---- Dashboard ----------------------------------------------------------------------------------------

std::vector<ExportRow> dashboard_rows(db::Session& session, std::int64_t organization_id, std::int64_t location_id) {
    // Each metric becomes its own two-cell row of name and value, so new metrics add rows and the
    // two headers stay as they are.
    const rep::ReportRow today = rep::dashboard_today(session, organization_id, location_id);
    std::vector<ExportRow> out;
    // A metric without a value is written as 0, so these four rows are present on a day without
    // sales too.
    for (const char* key : {"sales_total_base_minor", "orders_count", "avg_ticket_minor", "low_stock_count"})
        out.push_back({std::string(key), today.get_opt_int(key).value_or(0)});
    // The field is tested with has() first because the row may lack it; its line is then still
    // written, with 0.
    out.push_back({std::string("expiring_count"),
                   today.has("expiring_count") ? today.get_opt_int("expiring_count").value_or(0) : 0});
    for (const auto& row : rep::payments_by_method_today(session, organization_id)) {
        // The method code becomes part of the metric name. A code of cash gives
        // payment_cash_total_minor, payment_cash_count and payment_cash_label, and the label row
        // carries the readable name for the other two.
        const std::string code = row.get_text("method_code");
        out.push_back({"payment_" + code + "_total_minor", row.get_int("total_minor")});
        out.push_back({"payment_" + code + "_count", row.get_int("count")});
        out.push_back({"payment_" + code + "_label", payments::resolve_method_label(code)});
    }
    return out;
}

fs::path export_dashboard(db::Session& session, const domain::SessionUser& user,
                          std::optional<std::int64_t> location_id, std::string_view fmt) {
    domain::require(user, domain::VIEW_REPORTS);
    const std::int64_t loc = location_or_own(session, user, location_id);
    return export_table({"metric", "value"}, dashboard_rows(session, user.organization_id, loc),
                        show_money_of(session, {"dashboard_today", std::string(fmt), "dashboard", {}, {}, false}));
}

// ---- Documents ----------------------------------------------------------------------------------------

namespace {

// A kind, status or settlement as the documents screen names it, in the interface language; a
// code without a text stays itself, and "not applicable" is left blank.
std::string doc_word(std::string_view prefix, std::string_view code) {
    // Catches the n_a code before the look-up, so it leaves an empty cell and does not fall
    // through to the rule that writes an unknown code as itself.
    if (code.empty() || code == "n_a") return {};
    const std::string key = "documents." + std::string(prefix) + std::string(code);
    const std::string text = i18n::t(key);
    // The translator hands back the key itself when it has no text, and the comparison detects
    // that. For prefix status_ and code paid the key is documents.status_paid; without a text the
    // cell reads paid.
    return text == key ? std::string(code) : text;
}

}  // namespace

fs::path export_invoices(db::Session& session, const domain::SessionUser& user, std::string_view fmt) {
    domain::require(user, domain::VIEW_REPORTS);
    // Only the limit is set; the other filters keep their defaults.
    docs::DocumentQuery q;
    q.limit = DOCUMENT_EXPORT_LIMIT;
    // One instance for the whole export, as its cache is what keeps the currency look-ups down to
    // one per code.
    Places places(session);
    std::vector<ExportRow> rows;
    for (const auto& d : docs::list_documents(session, user.organization_id, q))
        rows.push_back({d.doc_type, d.number, d.status, d.currency_code, places.major(d.total_minor, d.currency_code),
                        time_text(d.created_at)});
    return export_table(INVOICE_HEADERS, rows,
                        show_money_of(session, {"commercial_documents", std::string(fmt), "documents", {}, {}, false}));
}

std::vector<fs::path> export_documents_bundle(db::Session& session, const domain::SessionUser& user,
                                              const DocumentsBundleOptions& o) {
    domain::require(user, domain::VIEW_REPORTS);
    // Trimming and lowering let " Debtors " match. A blank tab means documents, and an unknown
    // word takes the last branch below, so it exports all documents too.
    std::string tab = utils::text::trimmed_lower(o.tab);
    if (tab.empty()) tab = "documents";
    Places places(session);
    std::vector<ExportRow> rows;
    std::vector<std::string> headers;
    // Each branch must set all three. The title holds a translation key, not text, and is looked
    // up only at the end, when the options bring no title of their own.
    std::string base, sheet, title;

    if (tab == "debtors") {
        base = "documents_debtors", sheet = "debtors", title = "reports.export_documents_debtors";
        headers = {"customer", "phone", "email", "balance", "currency"};
        // Balances of customers carry no currency of their own here, so the base currency gives
        // both their decimal places and the currency column.
        const std::string base_code = currency::get_base_currency(session).get_text("code");
        // Only the customer, the search text and the limit reach this query; the date and
        // settlement filters are not passed on.
        for (const auto& debt : docs::list_customers_in_debt(session, user.organization_id, o.customer_id, o.query,
                                                             DOCUMENT_EXPORT_LIMIT)) {
            const Record& c = debt.customer;
            rows.push_back({c.get_text("name"), c.get_opt_text("phone").value_or(""),
                            c.get_opt_text("email").value_or(""), places.major(debt.balance_minor, base_code),
                            base_code});
        }
    } else if (tab == "expired" || tab == "outstanding") {
        // Both tabs share columns and row code. They differ in the query that runs and in the
        // names and title of the output.
        const bool expired = tab == "expired";
        base = expired ? "documents_expired" : "documents_outstanding";
        sheet = tab;
        title = expired ? "reports.export_documents_expired" : "reports.export_documents_outstanding";
        headers = {"number", "customer", "status", "settlement", "due_date",
                   "currency", "total", "balance_due", "posted_at"};
        const auto q = filtered_query<docs::InvoiceQuery>(o);
        const auto list = expired ? docs::list_expired_invoices(session, user.organization_id, q)
                                  : docs::list_outstanding_invoices(session, user.organization_id, q);
        // Built once from the finished list, so filling a row needs no further customer query.
        const auto names = customer_names(session, list);
        // Status and settlement go through doc_word and are therefore in the interface language.
        // The posted_at column takes document_time(), where the all-documents tab writes
        // created_at.
        for (const auto& d : list)
            rows.push_back({d.number, name_of(names, d), doc_word("status_", d.status),
                            doc_word("settlement_", docs::settlement_status(session, d)),
                            opt_date(d.due_date), d.currency_code, places.major(d.total_minor, d.currency_code),
                            places.major(docs::amount_due(session, d), d.currency_code), time_text(d.document_time())});
    } else {
        base = "documents_all", sheet = "documents", title = "reports.export_documents_all";
        headers = {"doc_type",          "number",          "status",
                   "settlement",        "customer",        "currency",
                   "total",             "balance_due",     "due_date",
                   "created_at",        "transport_load_at", "transport_load_location",
                   "transport_carrier", "transport_unload_at", "transport_unload_location"};
        auto q = filtered_query<docs::DocumentQuery>(o);
        // Type and status narrow only this tab; the invoice tabs ignore both options.
        q.doc_type = o.doc_type;
        q.status = o.status;
        const auto list = docs::list_documents(session, user.organization_id, q);
        const auto names = customer_names(session, list);
        for (const auto& d : list) {
            const std::string settlement = docs::settlement_status(session, d);
            // Where settlement does not apply, nothing is due and amount_due is not asked. Such a
            // row shows a blank settlement, by way of doc_word, and a balance of 0.
            const std::int64_t due = settlement == "n_a" ? 0 : docs::amount_due(session, d);
            // Fifteen cells in the order of the fifteen headers above. A column added to one list
            // has to be added at the same place in the other.
            rows.push_back({doc_word("type_", d.doc_type), d.number, doc_word("status_", d.status),
                            doc_word("settlement_", settlement), name_of(names, d), d.currency_code,
                            places.major(d.total_minor, d.currency_code), places.major(due, d.currency_code),
                            opt_date(d.due_date), time_text(d.created_at), opt_time(d.transport_load_at),
                            d.transport_load_location, d.transport_carrier, opt_time(d.transport_unload_at),
                            d.transport_unload_location});
        }
    }
    // A title given in the options wins over the translated one. The logo path also comes from the
    // options and is not looked up here.
    return {export_table(headers, rows,
                         show_money_of(session, {base, o.fmt, sheet, o.title.value_or(i18n::t(title)), o.logo_path, false}))};
}

// ---- Shifts -------------------------------------------------------------------------------------------

std::vector<ExportRow> shift_rows(db::Session& session, const domain::SessionUser& user,
                                  std::optional<std::string> date_from, std::optional<std::string> date_to) {
    // The range is used only when both dates are given. With one date alone the list falls back to
    // the plain one with its limit.
    const auto list = date_from && date_to
                          ? shifts::list_shifts_in_range(session, user.organization_id, *date_from, *date_to)
                          : shifts::list_shifts(session, user.organization_id, SHIFT_EXPORT_LIMIT);
    Places places(session);
    std::vector<ExportRow> rows;
    for (const auto& s : list) {
        // A full report is built for each shift, so the cost grows with the length of the list; a
        // wide date range means many report queries.
        const shifts::ShiftReport r = shifts::build_shift_report(session, user, s.id());
        // The cells follow SHIFT_HEADERS. A shift without a closing time gets an empty cell, and
        // both amounts use the currency of that shift's report.
        rows.push_back({s.id(), r.status, opt_time(r.opened_at), opt_time(r.closed_at), r.currency_code,
                        places.major(r.cash_sales_minor, r.currency_code), r.sales_count,
                        places.major(r.expected_cash_minor, r.currency_code)});
    }
    return rows;
}

fs::path export_shifts(db::Session& session, const domain::SessionUser& user, std::string_view fmt,
                       std::optional<std::string> date_from, std::optional<std::string> date_to) {
    domain::require(user, domain::VIEW_REPORTS);
    return export_table(SHIFT_HEADERS, shift_rows(session, user, std::move(date_from), std::move(date_to)),
                        show_money_of(session, {"shifts", std::string(fmt), "shifts", {}, {}, false}));
}

// Writes four tables and returns their paths in a fixed order: sales detail, by cashier, by
// terminal, totals. Callers that tell the files apart by position depend on that order.
std::vector<fs::path> export_shift_sales_bundle(db::Session& session, const domain::SessionUser& user,
                                                std::string_view date_from, std::string_view date_to,
                                                std::string_view fmt) {
    domain::require(user, domain::VIEW_REPORTS);
    const std::int64_t org = user.organization_id;
    // Parsed once and shared by each query below, so the four tables cover the same span.
    const rep::Bounds bounds{rep::parse_report_date(date_from), rep::parse_report_date(date_to, true)};
    const auto logo = organization_logo(session, org);
    const std::string f(fmt);
    std::vector<fs::path> out;
    // Supplies what the four tables have in common. Format and logo are copied on each call, so
    // they remain usable for the next one, while the name and title are moved in.
    const auto opts = [&](std::string base, std::string title, bool landscape) {
        return show_money_of(session, {std::move(base), f, "Data", std::move(title), logo, landscape});
    };

    std::vector<ExportRow> detail;
    // The keys name the fields of the report row and the headers below name the columns. They
    // differ in one place: shift_label is written under shift.
    for (const auto& r : rep::sales_detail(session, org, bounds))
        detail.push_back(rep::export_row(r, {"number", "created_at", "shift_label", "cashier", "terminal",
                                        "total_base_minor", "tax_minor", "status"}));
    out.push_back(export_table({"number", "created_at", "shift", "cashier", "terminal", "total_base_minor",
                                "tax_minor", "status"},
                               detail, opts("shift_sales_detail", i18n::t("reports.sales_detail"), true)));

    std::vector<ExportRow> by_user;
    for (const auto& r : rep::sales_by_cashier(session, org, bounds)) {
        ExportRow row = rep::export_row(r, {"name", "username", "total_base_minor", "count"});
        // Index 1 is username, by the key order one line up, so reordering the keys means changing
        // the index. An absent username becomes empty text instead of an empty variant.
        if (std::holds_alternative<std::monostate>(row[1])) row[1] = std::string();
        by_user.push_back(std::move(row));
    }
    out.push_back(export_table({"name", "username", "total_base_minor", "count"}, by_user,
                               opts("shift_sales_by_user", i18n::t("reports.sales_by_user"), false)));

    // One list serves as both headers and keys, so the two cannot drift apart.
    const std::vector<std::string> term = {"name", "total_base_minor", "count"};
    out.push_back(export_table(term, report_rows(rep::sales_by_terminal(session, org, bounds), term),
                               opts("shift_sales_by_terminal", i18n::t("reports.sales_by_terminal"), false)));

    const rep::ReportRow totals = rep::range_totals(session, org, bounds);
    // Tax comes from a query of its own with the same bounds and joins the other totals as a
    // fourth row.
    const rep::ReportRow tax = rep::tax_summary(session, org, bounds);
    // Keyed as the reports bundle's totals: the amounts in minor units under "_minor" names.
    const std::vector<ExportRow> total_rows = {
        {std::string("sales_total_base_minor"), totals.get_int("sales_total_base_minor")},
        {std::string("orders_count"), totals.get_int("orders_count")},
        {std::string("avg_ticket_minor"), totals.get_int("avg_ticket_minor")},
        {std::string("tax_minor"), tax.get_int("tax_minor")},
    };
    out.push_back(export_table({"metric", "value"}, total_rows,
                               opts("shift_sales_totals", i18n::t("reports.sales_totals"), false)));
    return out;
}

}  // namespace tavrin::services::imex
