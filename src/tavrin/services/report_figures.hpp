// The report figures the screens show, as typed values: what one refresh of the dashboard, of
// the reports screen and of the shifts screen's range view reads, in one call each. The figures
// are those of the report queries (reports.hpp, same rules and bounds); the base currency's code
// and places come with them, so a screen formats without asking for them again.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/report_list.hpp"
#include "tavrin/services/reports.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::services::reports {

// The base currency the figures are in.
struct BaseCurrency {
    std::string code;
    int decimal_places = 2;
};

// Sales, count and average ticket of a set of sales, in the base currency.
struct SalesTotals {
    std::int64_t sales_total_base_minor = 0;
    std::int64_t orders_count = 0;
    std::int64_t avg_ticket_minor = 0;
};

struct DayTotal {
    std::string day;  // YYYY-MM-DD
    std::int64_t total_base_minor = 0;
    std::int64_t count = 0;
};

// A product's or a category's quantity and total.
struct NamedTotal {
    std::string name;
    std::int64_t qty = 0;
    std::int64_t total_minor = 0;
};

struct MethodTotal {
    std::string method_code;
    std::int64_t total_minor = 0;
    std::int64_t count = 0;
};

struct RecentSale {
    std::int64_t id = 0;
    std::string number;
    std::string created_at;  // "YYYY-MM-DD HH:MM" UTC
    std::int64_t total_base_minor = 0;
};

struct SaleDetail {
    std::int64_t id = 0;
    std::string number;
    std::string created_at;
    std::int64_t total_base_minor = 0;
    std::int64_t tax_minor = 0;
    std::string status;
    std::optional<std::int64_t> shift_id;
    std::string shift_label;
    std::string cashier;
    std::string terminal;
};

struct CashierTotal {
    std::string name;
    std::string username;
    std::int64_t total_base_minor = 0;
    std::int64_t count = 0;
};

struct TerminalTotal {
    std::string name;
    std::int64_t total_base_minor = 0;
    std::int64_t count = 0;
};

struct StockLine {
    std::string name;
    std::int64_t qty = 0;
};

struct ExpiringLine {
    std::string name;
    std::optional<db::Date> expiry_date;
    bool expired = false;
};

// The sales of a range: totals, tax, the sales one by one and per cashier and terminal.
struct RangeFigures {
    BaseCurrency currency;
    SalesTotals totals;
    std::int64_t tax_minor = 0;
    std::vector<SaleDetail> detail;
    std::vector<CashierTotal> by_cashier;
    std::vector<TerminalTotal> by_terminal;
};

// range_figures with at most `detail_limit` sales listed.
RangeFigures range_figures(db::Session& session, std::int64_t organization_id, const Bounds& bounds,
                           int detail_limit = 200);

// Everything the reports screen shows for a range: its totals and tax, today's figures, the
// reports of report_list with their screen's rows, and the inventory exceptions.
struct ReportsFigures {
    BaseCurrency currency;
    SalesTotals totals;
    std::int64_t tax_minor = 0;
    SalesTotals today;
    std::int64_t low_stock_count = 0;  // at the user's location
    std::vector<ReportTable> reports;
    // The four inventory exception tables of the user's location (inventory_exception_reports).
    std::map<std::string, ExceptionTable> exceptions;
};

ReportsFigures reports_figures(db::Session& session, const domain::SessionUser& user, const Bounds& bounds,
                               const db::DateTime& now, int exceptions_limit);

// Everything the dashboard shows: today's figures beside yesterday's and the week's, the
// trend of the last `days` days, the breakdowns over those whole days, the latest sales, the
// open shift and the first low-stock and expiring products (at most `list_cap` of each list).
struct DashboardFigures {
    BaseCurrency currency;
    SalesTotals today;
    std::int64_t low_stock_count = 0;
    std::string low_stock_location;  // the name of the location it counts (the user's)
    std::int64_t expiring_count = 0;
    std::optional<utils::Decimal> vs_yesterday_sales_pct;
    std::optional<utils::Decimal> vs_yesterday_orders_pct;
    std::optional<utils::Decimal> week_sales_pct;
    std::vector<DayTotal> trend;  // oldest first
    std::vector<NamedTotal> categories;
    std::vector<MethodTotal> payments;
    std::vector<RecentSale> recent;
    bool shift_open = false;
    std::optional<db::DateTime> shift_opened_at;
    std::vector<StockLine> low_stock;
    std::vector<ExpiringLine> expiring;
};

DashboardFigures dashboard_figures(db::Session& session, const domain::SessionUser& user, int days,
                                   const db::DateTime& now, int list_cap);

}  // namespace tavrin::services::reports
