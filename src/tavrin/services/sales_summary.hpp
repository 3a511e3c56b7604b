// The daily sales summary the reports read instead of every sale of a long range: per
// organisation and UTC day, the completed, live sales per location and cashier (their number,
// total in the base currency and tax), their payments per method, and the sold lines per
// product and per category (quantity, line totals and the number of lines, line totals in the
// base currency; also per promotion for the lines that carry one; a product's lines count under
// its current category and name, and a product moved to another category or renamed takes its
// counted days along), the products' also per calendar year. It is derived data, kept in side
// tables of its own that never travel.
//
// A commit step keeps it current in the unit of work that changes a sale, whoever changes it
// (checkout, void, refund, a sale arriving through sync). The sales a unit of work only adds
// wait in a list of their own instead, counted by `count_waiting` off the till's commit; until
// then the reports read them from the sales. Each counted sale leaves a mark with
// the day and figures it was counted under, so a later change takes exactly those out again.
// A counted sale's lines are taken as fixed while it stays counted, new ones added (refunds
// change only the refunded quantity, which no report sums); its payments are counted again
// whenever they change, each with a mark of its own. A counted sale removed outright leaves the
// summary stale. A stale or missing summary is not read (the reports read the sales themselves)
// until it is built again with `rebuild`, which works a month at a time so tills keep selling.
#pragma once

#include "tavrin/db/session.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::services::sales_summary {

// Creates the side tables when missing. A database without sales gets a summary that is
// current at once; one with sales gets a stale one, for `rebuild` to fill. On the server the
// DDL commits by itself, so call it in a unit of work of its own (start-up does).
void ensure_tables(db::Session& session);

// True when the tables exist and the summary is current.
bool is_current(db::Session& session);

// Marks the summary stale (the reports then read the sales themselves until a rebuild).
void mark_stale(db::Session& session);

// Builds the whole summary again from the sales, one unit of work per organisation and month,
// and marks it current; creates the tables when missing. Runs off the event loop.
void rebuild(db::Engine& engine);
// rebuild when the summary is missing or stale; true when it ran.
bool rebuild_if_needed(db::Engine& engine);

// Counts the sales waiting to be counted, a batch per unit of work; returns how many.
std::int64_t count_waiting(db::Engine& engine);
// Counts them on a thread of its own soon after each commit that leaves some, and every few
// seconds (another program may write to the same database). One counter in the process: a
// second start replaces the first.
void start_counting(std::shared_ptr<db::Engine> engine);
void stop_counting();

// --- Amounts in the base currency ------------------------------------------------------------

// A sale's lines and payments are in the sale's currency; the reports count them in the base
// currency at the sale's own ratio, total_base_minor / total_minor, rounded half up (a sale in
// the base currency, or with a total of 0, keeps the amounts as they are).
std::int64_t to_base(std::int64_t amount, std::int64_t sale_total, std::int64_t sale_total_base);
// The same as SQL over the sale aliased s, giving the same whole numbers on every backend.
std::string to_base_sql(const db::Session& session, std::string_view amount);

// --- What the reports read -------------------------------------------------------------------

// Bounds of a report range (both inclusive, either side open).
struct Range {
    std::optional<db::DateTime> start;
    std::optional<db::DateTime> end;
    // Refunded sales (in part or whole) count too, as the Z report counts them. The summary holds
    // completed sales only, so such a range is read from the sales.
    bool refunded_counted = false;
};

// A derived table for a FROM clause with its bound values.
struct Source {
    std::string sql;
    db::Params params;
};

// The organisation's completed (or, with refunded_counted, also refunded), live sales of the range as rows of (sale_day "YYYY-MM-DD",
// location_id, cashier_id, orders, total, tax): whole days from the summary when it is current,
// the partial days at the edges (and everything when it is not current) from the sales.
// Rows may carry 0 orders; group and keep SUM(orders) > 0.
Source sale_rows(db::Session& session, std::int64_t organization_id, const Range& range);

// The same sales' lines as rows of (product_id, qty, total, line_count); group by product and
// keep SUM(line_count) > 0.
Source line_rows(db::Session& session, std::int64_t organization_id, const Range& range);

// The same lines as rows of (product_name, qty, total, line_count) under the product's current
// name, a null name for lines whose product row is gone (leave those out); group by name and
// keep SUM(line_count) > 0.
Source product_name_rows(db::Session& session, std::int64_t organization_id, const Range& range);

// The rows of `line_rows` (by_name false) or `product_name_rows` (true) that decide the first n
// keys in the order SUM(total) DESC, then the key, among keys with SUM(line_count) > 0: grouped
// and ordered the same way they give the same first n as all the rows. Over a long range the
// largest calendar year of it is read from the yearly rows in total order, so most of the
// catalogue's rows of that year are never read; otherwise, the same as all the rows.
Source top_rows(db::Session& session, std::int64_t organization_id, const Range& range, bool by_name, std::int64_t n);

// The same lines as rows of (category_id, qty, total, line_count), 0 for a product without
// category and lines whose product row is gone left out; group and keep SUM(line_count) > 0.
Source category_rows(db::Session& session, std::int64_t organization_id, const Range& range);

// The same sales' payments as rows of (method_code, total, pay_count), amounts in the base
// currency; group by method and keep SUM(pay_count) > 0.
Source payment_rows(db::Session& session, std::int64_t organization_id, const Range& range);

// The same sales' lines that carry a promotion as rows of (promotion_id, total, line_count);
// group by promotion and keep SUM(line_count) > 0.
Source promotion_rows(db::Session& session, std::int64_t organization_id, const Range& range);

}  // namespace tavrin::services::sales_summary
