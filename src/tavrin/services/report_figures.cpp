/*
 * Runs the report queries behind one screen refresh and copies their rows into typed structs.
 * Values are fetched from rows by column name, so the strings used here have to match what the
 * queries return. Each public function works through its queries in turn on the caller's session
 * and reads the base currency once, so all its amounts share one code and number of places. Small
 * helpers do the conversions, and the public functions decide which range, location and limit each
 * query receives.
 */
#include "tavrin/services/report_figures.hpp"

#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tavrin::services::reports {

namespace {

// A currency record without decimal_places falls back to 2, the same default as the BaseCurrency
// struct.
BaseCurrency base_currency(db::Session& session) {
    const db::Record base = currency::get_base_currency(session);
    return {base.get_text("code"), static_cast<int>(base.get_opt_int("decimal_places").value_or(2))};
}

// Accepts any row carrying these three columns, which lets range_totals, dashboard_today and
// dashboard_kpis share it.
SalesTotals totals_of(const ReportRow& r) {
    return {r.get_int("sales_total_base_minor"), r.get_int("orders_count"), r.get_int("avg_ticket_minor")};
}

std::vector<DayTotal> days_of(const ReportRows& rows) {
    std::vector<DayTotal> out;
    out.reserve(rows.size());
    for (const ReportRow& r : rows) out.push_back({r.get_text("day"), r.get_int("total_base_minor"), r.get_int("count")});
    return out;
}

std::vector<NamedTotal> named_of(const ReportRows& rows, std::size_t cap = SIZE_MAX) {
    std::vector<NamedTotal> out;
    for (const ReportRow& r : rows) {
        // Checked before adding, so a cap of 0 gives an empty list. Rows are taken in query order,
        // so the cap keeps the first ones; the default SIZE_MAX amounts to no limit.
        if (out.size() >= cap) break;
        out.push_back({r.get_text("name"), r.get_int("qty"), r.get_int("total_minor")});
    }
    return out;
}

}  // namespace

RangeFigures range_figures(db::Session& session, std::int64_t organization_id, const Bounds& bounds,
                           int detail_limit) {
    RangeFigures f;
    f.currency = base_currency(session);
    f.totals = totals_of(range_totals(session, organization_id, bounds));
    f.tax_minor = tax_summary(session, organization_id, bounds).get_int("tax_minor");
    // The limit reaches only this query. Totals, tax and the breakdowns are asked for without it,
    // so the listed sales may add up to less than the totals.
    for (const ReportRow& r : sales_detail(session, organization_id, bounds, detail_limit)) {
        f.detail.push_back({r.get_int("id"), r.get_text("number"), r.get_text("created_at"),
                            r.get_int("total_base_minor"), r.get_int("tax_minor"), r.get_text("status"),
                            r.get_opt_int("shift_id"), r.get_text("shift_label"), r.get_text("cashier"),
                            r.get_text("terminal")});
    }
    for (const ReportRow& r : sales_by_cashier(session, organization_id, bounds)) {
        f.by_cashier.push_back({r.get_text("name"), r.get_text("username"), r.get_int("total_base_minor"),
                                r.get_int("count")});
    }
    for (const ReportRow& r : sales_by_terminal(session, organization_id, bounds)) {
        f.by_terminal.push_back({r.get_text("name"), r.get_int("total_base_minor"), r.get_int("count")});
    }
    return f;
}

ReportsFigures reports_figures(db::Session& session, const domain::SessionUser& user, const Bounds& bounds,
                               const db::DateTime& now, int exceptions_limit) {
    ReportsFigures f;
    const std::int64_t org = user.organization_id;
    // One row supplies both today's totals and the low-stock count. It depends on now and not on
    // bounds, so changing the range on the screen leaves these figures tied to the current day.
    const ReportRow today = dashboard_today(session, org, user.location_id, now);
    f.today = totals_of(today);
    f.low_stock_count = today.get_int("low_stock_count");
    f.currency = base_currency(session);
    f.totals = totals_of(range_totals(session, org, bounds));
    f.tax_minor = tax_summary(session, org, bounds).get_int("tax_minor");
    f.reports = read_report_tables(session, org, bounds);
    // The exceptions are asked for by date, so the time of day is floored away from now first.
    f.exceptions = inventory_exception_reports(session, org, user.location_id,
                                               db::Date{std::chrono::floor<std::chrono::days>(now)}, exceptions_limit);
    return f;
}

DashboardFigures dashboard_figures(db::Session& session, const domain::SessionUser& user, int days,
                                   const db::DateTime& now, int list_cap) {
    using namespace std::chrono;
    DashboardFigures f;
    const std::int64_t org = user.organization_id;
    const db::Date today{floor<std::chrono::days>(now)};
    f.currency = base_currency(session);

    const ReportRow k = dashboard_kpis(session, org, user.location_id, now);
    f.today = totals_of(k);
    f.low_stock_count = k.get_int("low_stock_count");
    // The name stays empty when the user's location is not among those read for the organization.
    for (const auto& l : locations::read_locations(session, org))
        if (l.id == user.location_id) f.low_stock_location = l.name;
    f.expiring_count = k.get_int("expiring_count");
    // The percentages stay optional so that a missing comparison can be told apart from a change
    // of 0 percent.
    f.vs_yesterday_sales_pct = k.get_opt_decimal("vs_yesterday_sales_pct");
    f.vs_yesterday_orders_pct = k.get_opt_decimal("vs_yesterday_orders_pct");
    f.week_sales_pct = k.get_opt_decimal("week_sales_pct");

    f.trend = days_of(sales_trend(session, org, days, now));
    // The breakdowns cover the trend's whole days.
    const sys_days first = floor<std::chrono::days>(now) - std::chrono::days{std::max(days, 1) - 1};
    // With days = 7 and now on 10 March, first is 4 March at midnight and the window ends one
    // microsecond before 11 March. Stopping short of midnight keeps a sale stamped exactly then
    // out of the window, even where the end bound is inclusive. A days value of 0 or less is
    // raised to 1, so the window still covers today.
    const Bounds window{db::DateTime{first}, db::DateTime{sys_days{today} + std::chrono::days{1}} - microseconds{1}};
    // Clamped before the cast, because a negative value would turn into a huge unsigned number and
    // lift the cap. The category query takes no limit, so named_of applies this one.
    const auto cap = static_cast<std::size_t>(std::max(list_cap, 0));
    f.categories = named_of(sales_by_category(session, org, window), cap);
    for (const ReportRow& r : payments_by_method(session, org, window)) {
        f.payments.push_back({r.get_text("method_code"), r.get_int("total_minor"), r.get_int("count")});
    }
    for (const ReportRow& r : recent_sales(session, org, list_cap)) {
        f.recent.push_back({r.get_int("id"), r.get_text("number"), r.get_text("created_at"), r.get_int("total_base_minor")});
    }
    // Without an open shift both fields keep their defaults, false and empty. The flag is set
    // apart from the time, so a shift lacking opened_at still shows as open.
    if (const auto shift = shifts::get_open_shift(session, user)) {
        f.shift_open = true;
        f.shift_opened_at = shift->get_opt_datetime("opened_at");
    }
    for (const auto& item : stock::first_low_stock_items(session, user.location_id, list_cap)) {
        f.low_stock.push_back({item.product.name, item.balance.qty});
    }
    // The status is reduced to a flag here, so a screen can mark expired products without knowing
    // the status codes.
    for (const auto& item : stock::expiring_items(session, org, today, {}, list_cap)) {
        f.expiring.push_back({item.product.name, item.product.expiry_date, item.status == stock::EXPIRY_EXPIRED});
    }
    return f;
}

}  // namespace tavrin::services::reports
