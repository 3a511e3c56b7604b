/*
 * Reads an organisation's sales, payments, shifts and stock with SQL and hands them back as rows
 * of keyed values, ready to paint or to write as CSV. A period comes in as Bounds with inclusive
 * ends, built by the day and range helpers when the caller has no dates of its own. The grouped
 * sales figures take a derived table with its bound values from sales_summary and group it again,
 * while today's figures, the lists of single sales and the shifts query the sales table directly.
 * The dashboard rows combine those totals with percentage changes and stock counts, and the trend
 * is the daily list with its gaps filled. The inventory lists become tables with translated
 * headings, and the CSV functions write any such rows out. Nothing is kept between calls, so the
 * session and the optional "now" decide each result.
 */
#include "tavrin/services/reports.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

namespace tavrin::services::reports {

namespace {

using db::Session;
using utils::Decimal;
using namespace std::chrono;

const std::string COMPLETED{sales::STATUS_COMPLETED};

// floor rounds towards the earlier day, so an instant before 1970 also lands on its own calendar
// day, which a plain truncating cast would not give.
db::Date date_of(const db::DateTime& t) { return db::Date{floor<days>(t)}; }

// Callers resolve the clock once and pass the result on, so the figures of one call share the same
// instant even when it runs across midnight.
db::DateTime now_or(std::optional<db::DateTime> now) { return now ? *now : db::utcnow(); }

// "YYYY-MM-DD HH:MM" of a UTC instant; empty text for none.
std::string minute_text(const std::optional<db::DateTime>& t) {
    if (!t) return "";
    // The first 16 characters end after the minutes: "2024-05-01 09:30:15" gives "2024-05-01
    // 09:30".
    return db::format_datetime(*t).substr(0, 16);
}

// The common sale filter on sales aliased s, with its values.
struct SaleFilter {
    // Holds one "?" for each entry of params, in the same order. A condition added to the text
    // needs its value appended at the same moment.
    std::string where;
    db::Params params;
};

// Builds the condition and its values side by side. Both ends of the period are inclusive, and a
// missing end adds no condition, so empty bounds select the organisation's whole history.
// live_only false leaves soft-deleted sales in, as today_sales asks.
SaleFilter sale_filter(std::int64_t organization_id, const Bounds& bounds, bool live_only = true) {
    SaleFilter f;
    if (bounds.counted == Counted::as_z_report) {
        // The Z-report rule also counts sales that were refunded later, in part or in full. The
        // other rule counts completed sales alone, so a sale leaves those figures once its status
        // changes.
        f.where = "s.organization_id = ? AND s.status IN (?, ?, ?)";
        f.params = {organization_id, COMPLETED, std::string(sales::STATUS_PARTIALLY_REFUNDED),
                    std::string(sales::STATUS_REFUNDED)};
    } else {
        f.where = "s.organization_id = ? AND s.status = ?";
        f.params = {organization_id, COMPLETED};
    }
    if (live_only) f.where += " AND s.deleted_at IS NULL";
    if (bounds.start) {
        f.where += " AND s.created_at >= ?";
        f.params.emplace_back(*bounds.start);
    }
    if (bounds.end) {
        f.where += " AND s.created_at <= ?";
        f.params.emplace_back(*bounds.end);
    }
    return f;
}

// Takes the list by value, so the filter's own values stay as they were and can be used for a
// second query. The added values go last, which fits placeholders that follow the filter, such as
// LIMIT and OFFSET.
db::Params with(db::Params a, std::initializer_list<db::Value> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// A NULL column reads as 0, so a sum over no rows needs no case of its own in the callers.
std::int64_t int_at(const db::Row& row, std::size_t i) { return row.get_opt_int(i).value_or(0); }

// Integer division drops the fraction: 1000 minor units over 3 orders gives 333. No orders gives 0
// in place of a division by zero.
std::int64_t whole_average(std::int64_t total, std::int64_t count) { return count == 0 ? 0 : total / count; }

// No percentage becomes the empty value, which stays distinct from 0 and is written as an empty
// CSV field.
ReportValue pct_value(std::optional<Decimal> pct) {
    if (!pct) return std::monostate{};
    return *pct;
}

// The empty value gives empty text. The final get relies on text being the one kind left after the
// three tests, so a new kind in ReportValue needs its branch before it, or this throws.
std::string number_text(const ReportValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return "";
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (const auto* d = std::get_if<Decimal>(&v)) return d->to_string();
    return std::get<std::string>(v);
}

// Quotes a field just when it holds a comma, a quote or a line break, and doubles the quotes
// inside: 5" pipe, red becomes "5"" pipe, red". Other fields go out unchanged.
std::string csv_field(const ReportValue& v) {
    std::string text = number_text(v);
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Carries the counting rule over as a flag. It has to mean the same as the status list in
// sale_filter, or figures from the summary and from the sales table would disagree for one period.
sales_summary::Range summary_range(const Bounds& bounds) {
    return {bounds.start, bounds.end, bounds.counted == Counted::as_z_report};
}

// The sales of the range as (sale_day, location_id, cashier_id, orders, total, tax) rows, from
// the daily summary where it answers.
sales_summary::Source sale_rows(Session& s, std::int64_t organization_id, const Bounds& bounds) {
    return sales_summary::sale_rows(s, organization_id, summary_range(bounds));
}

// The quantities and line totals of the range's sales per product, summed before any join
// with the products so the join touches each product once, not each line.
// Only the rows that decide the first n products by total are read.
sales_summary::Source per_product(Session& s, std::int64_t organization_id, const Bounds& bounds, std::int64_t n) {
    sales_summary::Source src = sales_summary::top_rows(s, organization_id, summary_range(bounds), false, n);
    // The wrapping adds no placeholder, so src.params still fits the new text. Grouping is needed
    // because a product can have several rows in the source, and HAVING drops a product whose line
    // counts add up to nothing.
    src.sql = "(SELECT u.product_id, SUM(u.qty) AS qty, SUM(u.total) AS total FROM " + src.sql +
              " u GROUP BY u.product_id HAVING SUM(u.line_count) > 0)";
    return src;
}

}  // namespace

// ---- Rows ------------------------------------------------------------------------------------

ReportRow& ReportRow::set(std::string_view key, ReportValue value) {
    // Replaces the value in place when the key exists, so the key keeps its position; a new key
    // goes to the end. The order of the set calls is therefore the order keys() reports. The
    // search is linear, which suits rows of a few columns.
    for (auto& [k, v] : values_) {
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    }
    values_.emplace_back(std::string(key), std::move(value));
    return *this;
}

// Null means the key is absent, while a key that holds the empty value gives a pointer to it. The
// pointer leads into the row's own storage, so a later set that appends a key can leave it
// dangling.
const ReportValue* ReportRow::find(std::string_view key) const {
    for (const auto& [k, v] : values_) {
        if (k == key) return &v;
    }
    return nullptr;
}

const ReportValue& ReportRow::at(std::string_view key) const {
    const ReportValue* v = find(key);
    // A missing key is an error here, unlike in values_of, so a misspelt key in code that computes
    // with a row shows at once instead of passing as 0.
    if (!v) throw std::out_of_range("report row has no key " + std::string(key));
    return *v;
}

// Throws std::bad_variant_access when the value is empty or of another kind; use get_opt_int for a
// value that may be empty.
std::int64_t ReportRow::get_int(std::string_view key) const { return std::get<std::int64_t>(at(key)); }

// Empty covers a key with no value, such as a sale's shift_id when it has no shift. A key that is
// not in the row still throws through at().
std::optional<std::int64_t> ReportRow::get_opt_int(std::string_view key) const {
    const ReportValue& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<std::int64_t>(v);
}

// Gives a copy and converts nothing: a number under this key throws. For text of any kind of
// value, number_text is the one to use.
std::string ReportRow::get_text(std::string_view key) const { return std::get<std::string>(at(key)); }

// Reads back what pct_value stored: no value for an undefined percentage, the Decimal otherwise.
// An integer is not accepted in its place.
std::optional<Decimal> ReportRow::get_opt_decimal(std::string_view key) const {
    const ReportValue& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<Decimal>(v);
}

std::vector<std::string> ReportRow::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
}

// Gives exactly one value for each key asked for, in that order, with empty text for a missing
// key. Rows thus stay aligned with their headings, but a key that matches nothing shows as a blank
// column and not as an error.
std::vector<ReportValue> ReportRow::values_of(const std::vector<std::string>& keys) const {
    std::vector<ReportValue> out;
    for (const std::string& k : keys) {
        const ReportValue* v = find(k);
        out.push_back(v ? *v : ReportValue{std::string()});
    }
    return out;
}

// ---- Time bounds ------------------------------------------------------------------------------

std::optional<db::DateTime> parse_report_date(std::string_view text, bool end_of_day) {
    const std::string t = utils::text::trimmed(text);
    // Blank text means no limit on this side, the same result as text that cannot be read.
    if (t.empty()) return std::nullopt;
    try {
        // The outer spaces are gone by now, so a "T" or a space here lies inside the text and
        // marks a time part. Such text is parsed whole, and end_of_day plays no part in it.
        if (t.find_first_of("T ") != std::string::npos) return stock::parse_day_start(t);
        if (t.size() < 10) return std::nullopt;
        const std::string head = t.substr(0, 10);
        if (head.find_first_of("T ") != std::string::npos) return std::nullopt;
        // A bare date covers the whole day, so the end of a period takes the day's end and its
        // start the day's start. With the same date on both sides, the period is that one day.
        return end_of_day ? stock::parse_day_end(head) : stock::parse_day_start(head);
    } catch (const stock::StockError&) {
        // Text that does not parse leaves the side open instead of failing the report. Other kinds
        // of exception still pass through.
        return std::nullopt;
    }
}

// Without a day the UTC day of `now` is used; with one, `now` has no effect.
Bounds day_bounds(std::optional<db::Date> day, std::optional<db::DateTime> now) {
    const db::Date d = day ? *day : date_of(now_or(now));
    const db::DateTime start{sys_days{d}};
    // The queries compare the end with <=, so it has to stop one microsecond before the next
    // midnight. For 2024-05-01 that is 23:59:59.999999, and a sale at 00:00 on 2 May counts for 2
    // May alone.
    return Bounds{start, start + days{1} - microseconds{1}};
}

Bounds range_bounds(int n, std::optional<db::DateTime> now) {
    const db::DateTime t = now_or(now);
    const sys_days today = floor<days>(t);
    // Today is one of the n days, hence the minus one: n = 7 on 10 May starts on 4 May at 00:00
    // and ends at the instant t, not at the day's end. An n below 1 counts as 1.
    return Bounds{db::DateTime{today - days{std::max(n, 1) - 1}}, t};
}

std::optional<Decimal> pct_change(std::int64_t current, std::int64_t previous) {
    // Nothing can be divided by 0. Growth from nothing gets one fixed figure, and no growth from
    // nothing has no percentage at all.
    if (previous == 0) {
        if (current > 0) return Decimal::from_parts(1000, 1);
        return std::nullopt;
    }
    // Multiplies before dividing so that the division is the one step that rounds: 150 after 120
    // is 30 * 100 / 120 = 25, and 90 after 120 is -30 * 100 / 120 = -25.
    return Decimal::divide((Decimal(current) - Decimal(previous)) * Decimal(100), Decimal(previous), 1,
                           utils::Rounding::half_even);
}

// ---- Dashboard ----------------------------------------------------------------------------------

ReportRow range_totals(Session& session, std::int64_t organization_id, const Bounds& bounds) {
    const auto src = sale_rows(session, organization_id, bounds);
    // The source has several rows for a day (by location and cashier), so orders are summed from
    // their counts and not counted as rows. COALESCE turns the NULL of a sum over no rows into 0.
    auto row = session.query_one("SELECT COALESCE(SUM(u.total), 0), COALESCE(SUM(u.orders), 0) FROM " + src.sql + " u",
                                 src.params);
    const std::int64_t total = row ? int_at(*row, 0) : 0;
    const std::int64_t count = row ? int_at(*row, 1) : 0;
    return ReportRow{{"sales_total_base_minor", total},
                     {"orders_count", count},
                     {"avg_ticket_minor", whole_average(total, count)}};
}

namespace {

// Today's completed sales, soft-deleted ones too, as the first three keys of dashboard_today.
ReportRow today_sales(Session& session, std::int64_t organization_id, const db::DateTime& t) {
    // Unlike range_totals, this reads the sales themselves and turns the deletion filter off. For
    // one and the same day the two can therefore differ by the soft-deleted sales.
    const SaleFilter f = sale_filter(organization_id, day_bounds(std::nullopt, t), false);
    auto row = session.query_one("SELECT COALESCE(SUM(s.total_base_minor), 0), COUNT(*) FROM sales s WHERE " + f.where,
                                 f.params);
    const std::int64_t total = row ? int_at(*row, 0) : 0;
    const std::int64_t count = row ? int_at(*row, 1) : 0;
    return ReportRow{{"sales_total_base_minor", total},
                     {"orders_count", count},
                     {"avg_ticket_minor", whole_average(total, count)}};
}

void add_stock_counts(Session& session, ReportRow& out, std::int64_t organization_id, std::int64_t location_id,
                      const db::DateTime& t, bool dated) {
    // The stock service is given a date just when the caller fixed the clock; otherwise it gets
    // none. The low stock count is for the location, the expiring count for the whole
    // organisation.
    const std::optional<db::Date> today = dated ? std::optional<db::Date>(date_of(t)) : std::nullopt;
    out.set("low_stock_count", stock::low_stock_count(session, location_id));
    out.set("expiring_count", stock::expiring_count(session, organization_id, today));
}

}  // namespace

ReportRow dashboard_today(Session& session, std::int64_t organization_id, std::int64_t location_id,
                          std::optional<db::DateTime> now) {
    const db::DateTime t = now_or(now);
    ReportRow out = today_sales(session, organization_id, t);
    // Whether `now` was given is passed separately, since t holds a value either way and no longer
    // tells.
    add_stock_counts(session, out, organization_id, location_id, t, now.has_value());
    return out;
}

ReportRows payments_by_method(Session& session, std::int64_t organization_id, const Bounds& bounds,
                              std::optional<db::DateTime> now) {
    // Today is the default just when both ends are missing. With a single end the period stays
    // open on the other side, so a start alone means from then on.
    const Bounds b = (!bounds.start && !bounds.end) ? day_bounds(std::nullopt, now) : bounds;
    const auto src = sales_summary::payment_rows(session, organization_id, summary_range(b));
    ReportRows out;
    // Sorted by the summed total, the largest first, with the code as tie-break so that equal
    // totals keep a steady order. A method whose payment counts add up to 0 is left out.
    for (const db::Row& row :
         session.query("SELECT u.method_code, COALESCE(SUM(u.total), 0) AS total, SUM(u.pay_count) FROM " + src.sql +
                           " u GROUP BY u.method_code HAVING SUM(u.pay_count) > 0 ORDER BY total DESC, u.method_code",
                       src.params)) {
        out.push_back(ReportRow{{"method_code", row.get_text(0)},
                                {"total_minor", int_at(row, 1)},
                                {"count", int_at(row, 2)}});
    }
    return out;
}

ReportRows payments_by_method_today(Session& session, std::int64_t organization_id, std::optional<db::DateTime> now) {
    // The empty bounds are what makes payments_by_method fall back to the day of `now`.
    return payments_by_method(session, organization_id, {}, now);
}

// Days come newest first, and a day without orders has no row; sales_trend fills such gaps. The
// parameter n matters just when no bound is given.
ReportRows sales_by_day(Session& session, std::int64_t organization_id, int n, const Bounds& bounds) {
    const auto src = sale_rows(session, organization_id, bounds);
    std::string sql = "SELECT u.sale_day, COALESCE(SUM(u.total), 0), SUM(u.orders) FROM " + src.sql +
                      " u GROUP BY u.sale_day HAVING SUM(u.orders) > 0 ORDER BY u.sale_day DESC";
    db::Params params = src.params;
    // A period already limits the days, so LIMIT applies without one. The value is appended after
    // the source's own, because its placeholder comes last. A negative n becomes 0, since SQLite
    // reads a negative LIMIT as no limit.
    if (!bounds.start && !bounds.end) {
        sql += " LIMIT ?";
        params.emplace_back(static_cast<std::int64_t>(std::max(n, 0)));
    }
    ReportRows out;
    for (const db::Row& row : session.query(sql, params)) {
        out.push_back(ReportRow{{"day", row.get_text(0).substr(0, 10)},
                                {"total_base_minor", int_at(row, 1)},
                                {"count", int_at(row, 2)}});
    }
    return out;
}

ReportRows sales_trend(Session& session, std::int64_t organization_id, int n, std::optional<db::DateTime> now) {
    // range_bounds sets both ends, so the two dereferences below hold a value, and sales_by_day
    // sees bounds and ignores n.
    const Bounds window = range_bounds(n, now);
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> by_day;
    for (const ReportRow& r : sales_by_day(session, organization_id, n, window)) {
        by_day[r.get_text("day").substr(0, 10)] = {r.get_int("total_base_minor"), r.get_int("count")};
    }
    ReportRows out;
    const sys_days last = floor<days>(*window.end);
    // Walks the calendar and not the result, so the list is oldest first and has a row for each
    // day. With n = 3 and sales on the middle day alone, the outer two rows carry 0 and 0. The
    // lookup works because format_date and the day text of sales_by_day share one form.
    for (sys_days d = floor<days>(*window.start); d <= last; d += days{1}) {
        const std::string key = db::format_date(db::Date{d});
        const auto it = by_day.find(key);
        const auto figures = it == by_day.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
        out.push_back(ReportRow{{"day", key}, {"total_base_minor", figures.first}, {"count", figures.second}});
    }
    return out;
}

namespace {

// Today's sales figures (with the stock counts of the location after them when given), then the
// week's and yesterday's comparisons.
ReportRow sales_kpis(Session& session, std::int64_t organization_id, const db::DateTime& t,
                     std::optional<std::int64_t> stock_location, bool dated) {
    ReportRow out = today_sales(session, organization_id, t);
    // Set before the weekly figures because set appends: this call fixes where the stock counts
    // stand among the row's keys.
    if (stock_location) add_stock_counts(session, out, organization_id, *stock_location, t, dated);
    const sys_days today = floor<days>(t);
    // iso_encoding counts Monday as 1 and Sunday as 7. Wednesday 8 May 2024 is 3, so 2 days are
    // taken off, giving Monday 6 May; on a Monday nothing is taken off.
    const sys_days monday = today - days{(weekday{today}.iso_encoding() - 1)};
    const db::DateTime week_start{monday};
    const ReportRow week = range_totals(session, organization_id, Bounds{week_start, t});
    // The week before is taken whole, from its Monday 00:00 to the last microsecond of its Sunday,
    // while the current week runs up to t. The minus one microsecond keeps a sale at this Monday's
    // midnight out of both sums at once.
    const ReportRow prev_week =
        range_totals(session, organization_id, Bounds{week_start - days{7}, week_start - microseconds{1}});
    // Yesterday, too, is a full day, compared with today as it stands at t.
    const ReportRow yesterday =
        range_totals(session, organization_id, day_bounds(db::Date{today - days{1}}, t));
    const std::int64_t sales_today = out.get_int("sales_total_base_minor");
    const std::int64_t today_orders = out.get_int("orders_count");
    out.set("week_sales_minor", week.get_int("sales_total_base_minor"));
    out.set("week_orders", week.get_int("orders_count"));
    out.set("prev_week_sales_minor", prev_week.get_int("sales_total_base_minor"));
    out.set("week_sales_pct",
            pct_value(pct_change(week.get_int("sales_total_base_minor"), prev_week.get_int("sales_total_base_minor"))));
    out.set("week_orders_pct", pct_value(pct_change(week.get_int("orders_count"), prev_week.get_int("orders_count"))));
    out.set("vs_yesterday_sales_pct",
            pct_value(pct_change(sales_today, yesterday.get_int("sales_total_base_minor"))));
    out.set("vs_yesterday_orders_pct", pct_value(pct_change(today_orders, yesterday.get_int("orders_count"))));
    return out;
}

}  // namespace

ReportRow dashboard_sales_kpis(Session& session, std::int64_t organization_id, std::optional<db::DateTime> now) {
    // Without a stock location the counts are left out, so the last argument is not read.
    return sales_kpis(session, organization_id, now_or(now), std::nullopt, false);
}

ReportRow dashboard_kpis(Session& session, std::int64_t organization_id, std::int64_t location_id,
                         std::optional<db::DateTime> now) {
    // `now` is resolved for the sales figures, while has_value() still tells the stock counts
    // whether the caller had fixed the date.
    return sales_kpis(session, organization_id, now_or(now), location_id, now.has_value());
}

namespace {

// The part of `bounds` that holds its n newest sales (n > 0) and their ties. The report index
// holds created_at but not the id right after it, so the server joins and sorts every sale of the
// range for "created_at, id" (two weeks of a busy shop: 50,000 for 200). The n-th newest time
// alone is read backwards off the index; from it on only the newest few are left to order. A
// range with fewer sales is kept whole.
Bounds newest_of(Session& session, std::int64_t organization_id, const Bounds& bounds, std::int64_t n) {
    Bounds newest = bounds;
    const SaleFilter all = sale_filter(organization_id, bounds);
    // For n = 3 and sales at 10:05, 10:04, 10:04 and 10:04, OFFSET 2 finds 10:04. That becomes the
    // start, and all four sales stay in, because ties at that time are for the caller's order by
    // id and its LIMIT to settle. An n of 0 would make the offset negative, hence the
    // precondition.
    if (auto nth = session.query_one("SELECT s.created_at FROM sales s WHERE " + all.where +
                                         " ORDER BY s.created_at DESC LIMIT 1 OFFSET ?",
                                     with(all.params, {n - 1}))) {
        // Just the start moves; the end and the counting rule stay as given, so the caller's
        // filter selects from the same sales as this query did.
        if (auto at = nth->get_opt_datetime(0)) newest.start = at;
    }
    return newest;
}

}  // namespace

ReportRows recent_sales(Session& session, std::int64_t organization_id, int limit) {
    ReportRows out;
    // Has to come before newest_of, which needs at least 1.
    if (limit <= 0) return out;
    const SaleFilter f = sale_filter(organization_id, newest_of(session, organization_id, {}, limit));
    for (const db::Row& row :
         session.query("SELECT s.id, s.number, s.total_base_minor, s.created_at FROM sales s WHERE " + f.where +
                           " ORDER BY s.created_at DESC, s.id DESC LIMIT ?",
                       with(f.params, {static_cast<std::int64_t>(limit)}))) {
        const std::int64_t id = row.get_int(0);
        std::string number = row.get_opt_text(1).value_or("");
        // A sale with no number, NULL or empty, is shown by its id, so the column is not blank.
        if (number.empty()) number = std::to_string(id);
        out.push_back(ReportRow{{"id", id},
                                {"number", number},
                                {"total_base_minor", int_at(row, 2)},
                                {"created_at", minute_text(row.get_opt_datetime(3))}});
    }
    return out;
}

// ---- Breakdowns ---------------------------------------------------------------------------------

ReportRows sales_by_product(Session& session, std::int64_t organization_id, int limit, const Bounds& bounds) {
    // The summary keeps each product's current name on its rows: grouped in name order as read.
    const int n = (bounds.start || bounds.end) ? std::max(limit, 200) : limit;
    const auto t = sales_summary::top_rows(session, organization_id, summary_range(bounds), true, std::max(n, 0));
    // Nearly every product sold in a range is a name of its own, so the server's grouping table
    // holds a wide row per line: past its memory limit it goes to disk (0.5 s for two weeks of a
    // large catalogue). Sorted by name instead, the names are packed to their length and grouped
    // as they come (0.2 s). Grouping by product first saves nothing: as many groups as rows.
    const char* grouped_by_sort = session.backend() == db::Backend::mysql ? "SQL_BIG_RESULT " : "";
    ReportRows out;
    // Grouped by name, so products that share a name form one row with their quantities and totals
    // added. The limit's value follows the source's values, as its placeholder is the last.
    for (const db::Row& row : session.query(
             std::string("SELECT ") + grouped_by_sort +
                 "t.product_name, COALESCE(SUM(t.qty), 0), COALESCE(SUM(t.total), 0) AS total FROM " + t.sql +
                 " t WHERE t.product_name IS NOT NULL GROUP BY t.product_name HAVING SUM(t.line_count) > 0"
                 " ORDER BY total DESC, t.product_name LIMIT ?",
             with(t.params, {static_cast<std::int64_t>(std::max(n, 0))}))) {
        out.push_back(ReportRow{{"name", row.get_text(0)}, {"qty", int_at(row, 1)}, {"total_minor", int_at(row, 2)}});
    }
    return out;
}

ReportRows sales_by_category(Session& session, std::int64_t organization_id, const Bounds& bounds) {
    // Summed per category first: the join then touches a few rows, not every product sold.
    const auto src = sales_summary::category_rows(session, organization_id, summary_range(bounds));
    ReportRows out;
    // The left join keeps sales whose category is NULL or no longer found, and they gather under
    // "-". The outer grouping is by name, so categories with the same name also end up in one row.
    for (const db::Row& row : session.query(
             "SELECT COALESCE(c.name, '-') AS cname, COALESCE(SUM(t.total), 0) AS total, COALESCE(SUM(t.qty), 0) FROM"
             " (SELECT u.category_id, SUM(u.qty) AS qty, SUM(u.total) AS total FROM " + src.sql +
                 " u GROUP BY u.category_id HAVING SUM(u.line_count) > 0) t LEFT JOIN categories c ON c.id = t.category_id"
                 " GROUP BY COALESCE(c.name, '-') ORDER BY total DESC, cname",
             src.params)) {
        out.push_back(ReportRow{{"name", row.get_text(0)}, {"total_minor", int_at(row, 1)}, {"qty", int_at(row, 2)}});
    }
    return out;
}

ReportRows sales_by_cashier(Session& session, std::int64_t organization_id, const Bounds& bounds) {
    const auto src = sale_rows(session, organization_id, bounds);
    ReportRows out;
    // The source knows cashiers by id alone, and the join brings in their names. The username in
    // the grouping keeps two people with the same display name apart and settles equal totals.
    for (const db::Row& row : session.query(
             "SELECT u.display_name, u.username, COALESCE(SUM(r.total), 0) AS total, SUM(r.orders) FROM " + src.sql +
                 " r JOIN users u ON u.id = r.cashier_id"
                 " GROUP BY u.display_name, u.username HAVING SUM(r.orders) > 0 ORDER BY total DESC, u.username",
             src.params)) {
        out.push_back(ReportRow{{"name", row.get_text(0)},
                                {"username", row.get_text(1)},
                                {"total_base_minor", int_at(row, 2)},
                                {"count", int_at(row, 3)}});
    }
    return out;
}

ReportRows sales_by_terminal(Session& session, std::int64_t organization_id, const Bounds& bounds) {
    const auto src = sale_rows(session, organization_id, bounds);
    ReportRows out;
    // Groups by the location's id as well as its name, so two locations with one name keep
    // separate rows.
    for (const db::Row& row : session.query(
             "SELECT lo.id, lo.name, COALESCE(SUM(r.total), 0) AS total, SUM(r.orders) FROM " + src.sql +
                 " r JOIN locations lo ON lo.id = r.location_id"
                 " GROUP BY lo.id, lo.name HAVING SUM(r.orders) > 0 ORDER BY total DESC, lo.id",
             src.params)) {
        out.push_back(ReportRow{{"location_id", row.get_int(0)},
                                {"name", row.get_text(1)},
                                {"total_base_minor", int_at(row, 2)},
                                {"count", int_at(row, 3)}});
    }
    return out;
}

ReportRows sales_detail(Session& session, std::int64_t organization_id, const Bounds& bounds, int limit) {
    // Keeps the list between 1 and 2000 rows: 0 gives 1, and 5000 gives 2000. The lower end also
    // meets the n > 0 that newest_of needs.
    const std::int64_t n = std::clamp(limit, 1, 2000);
    // Narrowing the period first means the joins with users and locations touch few sales, and not
    // each sale of a long period. The query then repeats the order and the limit to cut the ties.
    const SaleFilter f = sale_filter(organization_id, newest_of(session, organization_id, bounds, n));
    ReportRows out;
    for (const db::Row& row : session.query(
             "SELECT s.id, s.number, s.created_at, s.total_base_minor, s.tax_minor, s.status, s.shift_id,"
             " u.display_name, lo.name FROM sales s JOIN users u ON u.id = s.cashier_id"
             " JOIN locations lo ON lo.id = s.location_id WHERE " + f.where +
                 " ORDER BY s.created_at DESC, s.id DESC LIMIT ?",
             with(f.params, {n}))) {
        const std::int64_t id = row.get_int(0);
        std::string number = row.get_opt_text(1).value_or("");
        if (number.empty()) number = std::to_string(id);
        const auto shift_id = row.get_opt_int(6);
        // A sale without a shift has the empty value as shift_id, so code can test for it, and a
        // fixed mark as shift_label for display. Shift 12 gives 12 and "#12".
        out.push_back(ReportRow{
            {"id", id},
            {"number", number},
            {"created_at", minute_text(row.get_opt_datetime(2))},
            {"total_base_minor", int_at(row, 3)},
            {"tax_minor", int_at(row, 4)},
            {"status", row.get_opt_text(5).value_or("")},
            {"shift_id", shift_id ? ReportValue{*shift_id} : ReportValue{}},
            {"shift_label", shift_id ? "#" + std::to_string(*shift_id) : std::string("\xE2\x80\x94")},
            {"cashier", row.get_opt_text(7).value_or("")},
            {"terminal", row.get_opt_text(8).value_or("")},
        });
    }
    return out;
}

// The period is tested against the time a shift was opened. A shift opened inside it brings all
// its completed sales, also those made after the period's end, and one opened before the start is
// left out whole.
ReportRows sales_by_shift(Session& session, std::int64_t organization_id, const Bounds& bounds, int limit) {
    std::string where = "sh.organization_id = ?";
    // The status comes first because its placeholder stands in the join, ahead of the WHERE with
    // the organisation. Swapping the two would bind each value to the other's condition.
    db::Params params{COMPLETED, organization_id};
    if (bounds.start) {
        where += " AND sh.opened_at >= ?";
        params.emplace_back(*bounds.start);
    }
    if (bounds.end) {
        where += " AND sh.opened_at <= ?";
        params.emplace_back(*bounds.end);
    }
    // Appended after the optional dates, since LIMIT holds the last placeholder whichever of them
    // are present.
    params.emplace_back(static_cast<std::int64_t>(std::max(limit, 0)));
    ReportRows out;
    // The sale conditions stand in the ON clause so that a shift without completed sales keeps its
    // row. In the WHERE they would remove it. COUNT(s.id) skips the NULL of such a row and gives
    // 0, where COUNT(*) would give 1.
    for (const db::Row& row : session.query(
             "SELECT sh.id, sh.status, u.display_name, sh.opened_at, sh.closed_at,"
             " COALESCE(SUM(s.total_base_minor), 0), COUNT(s.id) FROM shifts sh JOIN users u ON u.id = sh.user_id"
             " LEFT JOIN sales s ON s.shift_id = sh.id AND s.status = ? AND s.deleted_at IS NULL WHERE " + where +
                 " GROUP BY sh.id, sh.status, u.display_name, sh.opened_at, sh.closed_at"
                 " ORDER BY sh.opened_at DESC, sh.id DESC LIMIT ?",
             params)) {
        const std::int64_t id = row.get_int(0);
        out.push_back(ReportRow{{"shift_id", id},
                                {"label", "#" + std::to_string(id)},
                                {"status", row.get_opt_text(1).value_or("")},
                                {"cashier", row.get_opt_text(2).value_or("")},
                                {"opened_at", minute_text(row.get_opt_datetime(3))},
                                {"closed_at", minute_text(row.get_opt_datetime(4))},
                                {"total_base_minor", int_at(row, 5)},
                                {"count", int_at(row, 6)}});
    }
    return out;
}

// One row with one key, also for a period without sales, where the tax is 0.
ReportRow tax_summary(Session& session, std::int64_t organization_id, const Bounds& bounds) {
    const auto src = sale_rows(session, organization_id, bounds);
    auto row = session.query_one("SELECT COALESCE(SUM(u.tax), 0) FROM " + src.sql + " u", src.params);
    return ReportRow{{"tax_minor", row ? int_at(*row, 0) : 0}};
}

ReportRows margin_by_product(Session& session, std::int64_t organization_id, const Bounds& bounds, int limit) {
    const std::int64_t n = std::clamp(limit, 1, 200);
    const auto t = per_product(session, organization_id, bounds, n);
    ReportRows out;
    // The largest first, then only those joined with their products: a long range sells most of
    // the catalogue.
    for (const db::Row& row : session.query(
             "SELECT p.sku, p.name, p.sold_by, p.cost_price_minor, t.qty, t.total FROM (SELECT * FROM " + t.sql +
                 " x ORDER BY x.total DESC, x.product_id LIMIT ?) t JOIN products p ON p.id = t.product_id"
                 " ORDER BY t.total DESC, p.id",
             with(t.params, {n}))) {
        const std::int64_t qty = int_at(row, 4);
        const std::int64_t revenue = int_at(row, 5);
        // The cost is worked out from the product's cost price as it stands now, not as it was at
        // the sale, so a changed price also changes the margin of past periods. sold_by goes along
        // because it has a say in how quantity and price multiply.
        const std::int64_t cost = qty::line_extended_minor(row.get_opt_text(2), qty, int_at(row, 3));
        // The margin is a plain difference and may be negative: revenue 1000 with cost 1200 gives
        // -200.
        out.push_back(ReportRow{{"sku", row.get_opt_text(0).value_or("")},
                                {"name", row.get_opt_text(1).value_or("")},
                                {"qty", qty},
                                {"revenue_minor", revenue},
                                {"cost_minor", cost},
                                {"margin_minor", revenue - cost}});
    }
    return out;
}

ReportRows promotion_usage(Session& session, std::int64_t organization_id, const Bounds& bounds, int limit) {
    const auto src = sales_summary::promotion_rows(session, organization_id, summary_range(bounds));
    const std::int64_t n = std::clamp(limit, 1, 200);
    ReportRows out;
    // Ranks by the number of sale lines, not by revenue, with the promotion's id for ties. The
    // clamp above keeps the list between 1 and 200 rows.
    for (const db::Row& row : session.query(
             "SELECT pr.code, pr.name, SUM(r.line_count) AS n, COALESCE(SUM(r.total), 0) FROM " + src.sql +
                 " r JOIN promotions pr ON pr.id = r.promotion_id GROUP BY pr.id, pr.code, pr.name"
                 " HAVING SUM(r.line_count) > 0 ORDER BY n DESC, pr.id LIMIT ?",
             with(src.params, {n}))) {
        out.push_back(ReportRow{{"code", row.get_opt_text(0).value_or("")},
                                {"name", row.get_opt_text(1).value_or("")},
                                {"lines", int_at(row, 2)},
                                {"revenue_minor", int_at(row, 3)}});
    }
    return out;
}

// ---- Inventory exceptions -----------------------------------------------------------------------

namespace {

// These are the keys expiry_records sets, and the labels below pair with them by position. A new
// column needs its entry at the same place in both lists and its key in the records; a key without
// a value shows as a blank column.
const std::vector<std::string> EXPIRY_FIELDS{"sku", "name", "expiry_date", "warn_days", "barcode"};
const std::vector<std::string> EXPIRY_LABELS{"products.sku", "common.name", "products.expiry_date",
                                             "products.expiry_warn_days", "products.barcode"};
// Pairs with the labels below in the same way, and with the keys set by first_stock_records.
const std::vector<std::string> STOCK_FIELDS{"sku", "name", "qty", "barcode", "threshold"};
const std::vector<std::string> STOCK_LABELS{"products.sku", "common.name", "common.quantity", "products.barcode",
                                            "stock.threshold"};

// Headings are translated as the table is built, so a table keeps the words it was made with. The
// headers stay the untranslated keys, for use where a fixed name is wanted.
ExceptionTable make_table(std::string_view title_key, const std::vector<std::string>& fields,
                          const std::vector<std::string>& labels, ReportRows records) {
    ExceptionTable t;
    t.title = i18n::t(title_key);
    t.headers = fields;
    for (const std::string& key : labels) t.header_labels.push_back(i18n::t(key));
    for (const ReportRow& r : records) t.rows.push_back(r.values_of(fields));
    // The move has to follow the loop above, which still reads the records to fill rows.
    t.records = std::move(records);
    return t;
}

// A product without an expiry date gets empty text, so the column holds text in each row.
ReportRows expiry_records(const std::vector<stock::Product>& products) {
    ReportRows out;
    for (const stock::Product& p : products) {
        out.push_back(ReportRow{{"sku", p.sku},
                                {"name", p.name},
                                {"expiry_date", p.expiry_date ? db::format_date(*p.expiry_date) : std::string()},
                                {"warn_days", p.expiry_warn_days},
                                {"barcode", p.barcode}});
    }
    return out;
}

// The tracked, listed products of the organisation whose quantity at the location meets
// `qty_condition` on b.qty, as stock table rows read straight from the columns they show (so the
// bundle of a large shop stays light). from_balances: the balances that qualify, read by their
// index on (location, quantity, product) in its order, the lowest quantity first, then by
// product, each product looked up by its key: the first `limit` are read without the rest of the
// catalogue. Otherwise (a product without a balance row counts as 0) the catalogue in the order of
// its key, stopping at the limit once that many are found.
ReportRows first_stock_records(Session& s, std::int64_t organization_id, std::int64_t location_id,
                               std::string_view qty_condition, bool from_balances, std::optional<int> limit) {
    const bool on_server = s.backend() == db::Backend::mysql;
    // INDEXED BY makes SQLite fail the query when the named index does not exist or cannot be
    // used, so renaming that index means changing the name here as well.
    const std::string balances =
        on_server ? std::string("stock_balances b")
                  : "stock_balances b INDEXED BY " +
                        db::quote_identifier(s.backend(), "ix_stock_balances_location_id_qty_product_id");
    // CROSS JOIN keeps the balances first on SQLite.
    const std::string from = from_balances
                                 ? "FROM " + balances + " CROSS JOIN products p ON p.id = b.product_id WHERE b.location_id = ?"
                                 : "FROM products p LEFT JOIN stock_balances b ON b.location_id = ? AND b.product_id = p.id"
                                   " WHERE 1 = 1";
    // The location comes first in both forms: its placeholder is in the WHERE when balances lead
    // and in the join's ON otherwise. The organisation and the two flags follow in the order of
    // the conditions appended below.
    db::Params params{location_id, organization_id, true, true};
    // "WHERE 1 = 1" in the catalogue form gives the " AND" here something to follow. The quantity
    // condition goes in as SQL text and not as a bound value, so callers pass fixed text without a
    // placeholder.
    std::string sql = "SELECT p.sku, p.name, COALESCE(b.qty, 0) AS q, p.barcode, p.low_stock_threshold " + from +
                      " AND p.organization_id = ? AND p.deleted_at IS NULL AND p.is_active = ? AND p.track_stock = ? AND " +
                      std::string(qty_condition) + (from_balances ? " ORDER BY b.qty, b.product_id" : " ORDER BY p.id");
    // No limit means the whole list. Its value comes last, like its placeholder.
    if (limit) {
        sql += " LIMIT ?";
        params.emplace_back(static_cast<std::int64_t>(std::max(*limit, 0)));
    }
    ReportRows out;
    for (const db::Row& row : s.query(sql, params)) {
        out.push_back(ReportRow{{"sku", row.get_opt_text(0).value_or("")},
                                {"name", row.get_opt_text(1).value_or("")},
                                {"qty", int_at(row, 2)},
                                {"barcode", row.get_opt_text(3).value_or("")},
                                {"threshold", int_at(row, 4)}});
    }
    return out;
}

}  // namespace

// The two expiry lists cover the whole organisation, and the two stock lists the given location.
// The cap applies to each list separately. The result is a map, so going through it follows the
// keys and not the order of filling.
std::map<std::string, ExceptionTable> inventory_exception_reports(Session& session, std::int64_t organization_id,
                                                                  std::int64_t location_id,
                                                                  std::optional<db::Date> today,
                                                                  std::optional<int> limit) {
    std::map<std::string, ExceptionTable> out;
    // Each list read by an index of what it lists, in that index's order, so a capped one stops at
    // its cap: the expiry dates, and the balances by quantity.
    out.emplace(TABLE_EXPIRED, make_table("reports.expired_products", EXPIRY_FIELDS, EXPIRY_LABELS,
                                          expiry_records(stock::expired_items(session, organization_id, today, limit))));
    out.emplace(TABLE_NEAR_EXPIRY,
                make_table("reports.near_expiry_products", EXPIRY_FIELDS, EXPIRY_LABELS,
                           expiry_records(stock::near_expiry_items(session, organization_id, today, limit))));
    // Out of stock reads the zero balances when every product has a balance row here (the usual
    // case); otherwise a product without one counts as 0, and the catalogue is read in key order
    // until the cap is reached.
    const bool from_balances = stock::has_every_balance(session, location_id, organization_id);
    out.emplace(TABLE_OUT_OF_STOCK,
                make_table("reports.out_of_stock_products", STOCK_FIELDS, STOCK_LABELS,
                           first_stock_records(session, organization_id, location_id,
                                               from_balances ? "b.qty = 0" : "COALESCE(b.qty, 0) = 0", from_balances,
                                               limit)));
    // A product without a balance counts as 0 and so cannot be negative, which is why the balances
    // alone are enough here.
    out.emplace(TABLE_NEGATIVE_STOCK,
                make_table("reports.negative_stock_products", STOCK_FIELDS, STOCK_LABELS,
                           first_stock_records(session, organization_id, location_id, "b.qty < 0", true, limit)));
    return out;
}

// ---- CSV ----------------------------------------------------------------------------------------

std::string rows_to_csv_string(const std::vector<std::string>& headers,
                               const std::vector<std::vector<ReportValue>>& rows) {
    std::string out;
    // Generic so that one routine writes both the heading's strings and the rows' values; each is
    // wrapped as a ReportValue and quoted by the same rule.
    auto record = [&out](const auto& fields) {
        bool first = true;
        for (const auto& f : fields) {
            if (!first) out += ',';
            first = false;
            out += csv_field(ReportValue{f});
        }
        // Each record ends with CR LF, the last one too. Headings a and b with a row of 1 and an
        // empty value give "a,b", then "1,", each with its line end.
        out += "\r\n";
    };
    record(headers);
    for (const auto& row : rows) record(row);
    return out;
}

// The headings double as the keys to look up, so they decide which values are written and in what
// order. A row without one of the keys gets an empty field.
std::string rows_to_csv_string(const std::vector<std::string>& headers, const ReportRows& rows) {
    std::vector<std::vector<ReportValue>> values;
    values.reserve(rows.size());
    for (const ReportRow& r : rows) values.push_back(r.values_of(headers));
    return rows_to_csv_string(headers, values);
}

std::filesystem::path export_rows_csv(const std::filesystem::path& path, const std::vector<std::string>& headers,
                                      const std::vector<std::vector<ReportValue>>& rows) {
    // A bare file name has no parent, and creating a directory with an empty path would be an
    // error.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::string text = rows_to_csv_string(headers, rows);
    // Binary mode keeps the CR LF as built; in text mode Windows would turn it into CR CR LF. An
    // existing file is replaced.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing comes before the test because buffered data may reach the disk just then, and a full
    // disk would show no sooner. The test also catches a file that could not be opened, since the
    // stream stays in its failed state.
    file.close();
    if (!file) throw std::runtime_error("could not write " + path.string());
    return path;
}

// Turns the keyed rows into plain values by the headings, then leaves directories, writing and
// errors to the overload above.
std::filesystem::path export_rows_csv(const std::filesystem::path& path, const std::vector<std::string>& headers,
                                      const ReportRows& rows) {
    std::vector<std::vector<ReportValue>> values;
    values.reserve(rows.size());
    for (const ReportRow& r : rows) values.push_back(r.values_of(headers));
    return export_rows_csv(path, headers, values);
}

}  // namespace tavrin::services::reports
