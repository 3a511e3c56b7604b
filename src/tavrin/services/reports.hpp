// The report queries: the dashboard's figures, the breakdowns of the reports screen and of the
// shifts screen's range view, the inventory exception tables, and two CSV writers. They return
// rows with fixed keys (minor units and counts as whole numbers, percentages as exact decimals
// with one place; formatting is the screens' and exports' business) and write nothing of their
// own; the lists that return stock balances create missing zero balance rows like the stock
// views do.
//
// Every sales query counts only completed till sales of the organisation (held, voided, refunded
// and partially refunded ones count nowhere) without a soft-delete mark, the dashboard's today
// figures excepted, placed in time by their created_at. Bounds are inclusive and optional; sale
// totals are read in the base currency, and so are line totals and payments, at their sale's
// ratio of base to own total. Grouping, sums and counts run in the database.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::services::reports {

// A cell of a report row: none, a whole number, an exact decimal (percentages) or text.
using ReportValue = std::variant<std::monostate, std::int64_t, utils::Decimal, std::string>;

// One row: its keys in their fixed order with their values.
class ReportRow {
public:
    ReportRow() = default;
    ReportRow(std::initializer_list<std::pair<std::string, ReportValue>> values) : values_(values) {}

    ReportRow& set(std::string_view key, ReportValue value);
    bool has(std::string_view key) const { return find(key) != nullptr; }
    const ReportValue* find(std::string_view key) const;
    // Throws std::out_of_range for a missing key, std::bad_variant_access for another kind.
    const ReportValue& at(std::string_view key) const;
    std::int64_t get_int(std::string_view key) const;
    std::optional<std::int64_t> get_opt_int(std::string_view key) const;  // none for null
    std::string get_text(std::string_view key) const;
    std::optional<utils::Decimal> get_opt_decimal(std::string_view key) const;  // none for null

    std::vector<std::string> keys() const;
    const std::vector<std::pair<std::string, ReportValue>>& values() const { return values_; }
    // The values of these keys, in their order (a missing key gives empty text).
    std::vector<ReportValue> values_of(const std::vector<std::string>& keys) const;

    friend bool operator==(const ReportRow&, const ReportRow&) = default;

private:
    std::vector<std::pair<std::string, ReportValue>> values_;
};

using ReportRows = std::vector<ReportRow>;

// Which sales a report counts: the completed ones (the reports' own rule), or every sale a
// shift's Z report counts (completed, partially refunded and refunded), so that the period
// figures of the shifts screen agree with the Z reports of the same shifts.
enum class Counted { completed, as_z_report };

// An inclusive time range; an absent side is open.
struct Bounds {
    std::optional<db::DateTime> start;
    std::optional<db::DateTime> end;
    Counted counted = Counted::completed;
};

// ---- Time bounds and typed dates ----------------------------------------------------------------

// A typed date: trimmed; empty gives none. Text holding "T" or a blank is an ISO date and time
// ("Z" or an offset converted to UTC, none meaning UTC). Other text: its first ten characters as
// "YYYY-MM-DD", at 00:00:00 UTC, or at its last instant (23:59:59.999999) with end_of_day.
// Unreadable text gives none.
std::optional<db::DateTime> parse_report_date(std::string_view text, bool end_of_day = false);

// 00:00:00.000000 to 23:59:59.999999 UTC of the date (today's when none; `now` stands for the
// current time in every query that takes it).
Bounds day_bounds(std::optional<db::Date> day = std::nullopt, std::optional<db::DateTime> now = std::nullopt);
// From 00:00:00 UTC of the date max(days, 1) - 1 days before today to now.
Bounds range_bounds(int days, std::optional<db::DateTime> now = std::nullopt);

// (current - previous) / previous x 100 rounded half to even to one place; with previous 0:
// 100.0 when current is above 0, else none.
std::optional<utils::Decimal> pct_change(std::int64_t current, std::int64_t previous);

// ---- Dashboard ----------------------------------------------------------------------------------

// "sales_total_base_minor", "orders_count", "avg_ticket_minor", "low_stock_count",
// "expiring_count": today's completed sales (soft-deleted ones too), the low-stock count at the
// location and the expiring count of the organisation (for the date of `now` when given).
ReportRow dashboard_today(db::Session& session, std::int64_t organization_id, std::int64_t location_id,
                          std::optional<db::DateTime> now = std::nullopt);

// "method_code", "total_minor", "count" per payment method of till sales, largest total first;
// without any bound, today's.
ReportRows payments_by_method(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {},
                              std::optional<db::DateTime> now = std::nullopt);
ReportRows payments_by_method_today(db::Session& session, std::int64_t organization_id,
                                    std::optional<db::DateTime> now = std::nullopt);

// "day" (YYYY-MM-DD), "total_base_minor", "count" per UTC date, newest first; without bounds
// only the latest `days` days that had sales.
ReportRows sales_by_day(db::Session& session, std::int64_t organization_id, int days = 14, const Bounds& bounds = {});

// One row per date of the rolling window, oldest first, dates without sales at 0.
ReportRows sales_trend(db::Session& session, std::int64_t organization_id, int days = 7,
                       std::optional<db::DateTime> now = std::nullopt);

// dashboard_today's keys, then "week_sales_minor", "week_orders", "prev_week_sales_minor",
// "week_sales_pct", "week_orders_pct", "vs_yesterday_sales_pct", "vs_yesterday_orders_pct".
// The week starts on Monday 00:00 UTC.
ReportRow dashboard_kpis(db::Session& session, std::int64_t organization_id, std::int64_t location_id,
                         std::optional<db::DateTime> now = std::nullopt);

// dashboard_kpis without "low_stock_count" and "expiring_count" (the sales figures alone).
ReportRow dashboard_sales_kpis(db::Session& session, std::int64_t organization_id,
                               std::optional<db::DateTime> now = std::nullopt);

// "id", "number", "total_base_minor", "created_at" ("YYYY-MM-DD HH:MM" UTC), newest first.
ReportRows recent_sales(db::Session& session, std::int64_t organization_id, int limit = 8);

// "sales_total_base_minor", "orders_count", "avg_ticket_minor"; without bounds all history.
ReportRow range_totals(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {});

// ---- Breakdowns ---------------------------------------------------------------------------------

// "name", "qty", "total_minor" per product name, largest total first; at most `limit` rows
// without bounds, max(limit, 200) with a bound.
ReportRows sales_by_product(db::Session& session, std::int64_t organization_id, int limit = 20,
                            const Bounds& bounds = {});
// "name", "total_minor", "qty" per category name ("-" without category).
ReportRows sales_by_category(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {});
// "name", "username", "total_base_minor", "count" per cashier.
ReportRows sales_by_cashier(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {});
// "location_id", "name", "total_base_minor", "count" per location.
ReportRows sales_by_terminal(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {});
// One row per sale, newest first, `limit` clamped to 1..2000: "id", "number", "created_at",
// "total_base_minor", "tax_minor", "status", "shift_id", "shift_label", "cashier", "terminal".
ReportRows sales_detail(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {},
                        int limit = 500);
// One row per shift opened within the bounds, newest opened first, with all its completed
// sales: "shift_id", "label", "status", "cashier", "opened_at", "closed_at",
// "total_base_minor", "count".
ReportRows sales_by_shift(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {},
                          int limit = 50);
// "tax_minor": the sum of the sales' tax.
ReportRow tax_summary(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {});
// "sku", "name", "qty", "revenue_minor", "cost_minor", "margin_minor" per product, largest
// revenue first, `limit` clamped to 1..200. The cost is the product's current cost price for
// the quantity sold, through qty::line_extended_minor (weighed goods: per kg times grams / 1000).
ReportRows margin_by_product(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {},
                             int limit = 50);
// "code", "name", "lines", "revenue_minor" per promotion, most lines first, `limit` clamped to
// 1..200.
ReportRows promotion_usage(db::Session& session, std::int64_t organization_id, const Bounds& bounds = {},
                           int limit = 50);

// ---- Inventory exceptions -----------------------------------------------------------------------

struct ExceptionTable {
    std::string title;                       // translated
    std::vector<std::string> headers;        // field keys in column order
    std::vector<std::string> header_labels;  // translated, same order
    std::vector<std::vector<ReportValue>> rows;
    ReportRows records;
};

inline constexpr std::string_view TABLE_EXPIRED = "products_expired";
inline constexpr std::string_view TABLE_NEAR_EXPIRY = "products_near_expiry";
inline constexpr std::string_view TABLE_OUT_OF_STOCK = "products_out_of_stock";
inline constexpr std::string_view TABLE_NEGATIVE_STOCK = "products_negative_stock";

// The four tables, always all four keys: expired and near-expiry products of the organisation,
// products out of stock and with negative stock at the location. Titles and labels in the
// current language. With a limit, each table holds its first `limit` rows (the stock tables by
// name, read without walking the rest of a large catalogue).
std::map<std::string, ExceptionTable> inventory_exception_reports(db::Session& session, std::int64_t organization_id,
                                                                  std::int64_t location_id,
                                                                  std::optional<db::Date> today = std::nullopt,
                                                                  std::optional<int> limit = std::nullopt);

// ---- CSV ----------------------------------------------------------------------------------------

// Comma-separated, a field quoted only when it holds a comma, a double quote or a line break
// (inner quotes doubled), every record ended by CR LF, none as an empty field, numbers as their
// decimal text; the header row first.
std::string rows_to_csv_string(const std::vector<std::string>& headers,
                               const std::vector<std::vector<ReportValue>>& rows);
std::string rows_to_csv_string(const std::vector<std::string>& headers, const ReportRows& rows);
// The same written as UTF-8 without byte-order mark; creates the folder when missing.
std::filesystem::path export_rows_csv(const std::filesystem::path& path, const std::vector<std::string>& headers,
                                      const std::vector<std::vector<ReportValue>>& rows);
std::filesystem::path export_rows_csv(const std::filesystem::path& path, const std::vector<std::string>& headers,
                                      const ReportRows& rows);

}  // namespace tavrin::services::reports
