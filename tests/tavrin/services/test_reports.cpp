/*
 * Checks the shop reports against figures worked out by hand. The seed function writes one small
 * history, and three database tests read it back through the report functions in the same session;
 * two others build their own rows, for cuts among equal times and for stock exceptions. Results
 * are mostly flattened to bare values and compared whole, so column order and row order are tested
 * along with the sums. Changing one seeded sale therefore moves expected figures in several tests.
 * The last tests need no database: they cover typed dates, percentages and CSV text.
 */
#include "tavrin/services/reports.hpp"

#include "tavrin/services/report_figures.hpp"
#include "tavrin/services/shifts.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/stock.hpp"

#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tavrin::services::reports;
namespace db = tavrin::db;
namespace models = db::models;
using db::DateTime;
using db::Record;
using db::Session;
using tavrin::utils::Decimal;

namespace {

using tavrin::testing::add_row;

// The parsed optional is dereferenced without a check, so the text must be a literal that is known
// to parse.
DateTime at(std::string_view text) { return *db::parse_datetime(text); }
Decimal dec(std::string_view text) { return Decimal::parse(text); }

// "Now" is Wednesday 2025-06-11 15:00 UTC: the week began on Monday the 9th, last week ran
// from the 2nd to the 8th.
const DateTime NOW = at("2025-06-11 15:00:00");

// A small fixed history of one shop, with sales that must count nowhere (refunded, held,
// another organisation's) and one that counts only in today's dashboard figures (deleted).
struct History {
    // The ids of the rows that the tests name in their expected values; the remaining sales are
    // checked only through the sums they add to or stay out of.
    std::int64_t org = 0;
    std::int64_t main = 0;
    std::int64_t kiosk = 0;
    std::int64_t cola = 0;
    std::int64_t cheese = 0;
    // Has the same name as the other cola but its own sku, cost and category, so a report that
    // groups by name merges the two and one that groups by product does not.
    std::int64_t cola2 = 0;
    std::int64_t shift_today = 0;
    std::int64_t shift_old = 0;
    std::int64_t s1 = 0;
    std::int64_t s2 = 0;
};

// Five sales count in the ranged reports: 300, 3000, 200, 500 and 50, together 4050. The rest
// differ from these in status, organisation or deletion, so a report that drops one of its filters
// gives a visibly different sum. Needs a database where these codes and usernames are still free,
// and is called once per session.
History seed(Session& s) {
    History h;
    h.org = add_row(s, models::organization(), {{"name", "Shop"}});
    const auto other = add_row(s, models::organization(), {{"name", "Elsewhere"}});
    h.main = add_row(s, models::location(), {{"organization_id", h.org}, {"name", "Main"}});
    h.kiosk = add_row(s, models::location(), {{"organization_id", h.org}, {"name", "Kiosk"}, {"is_default", false}});
    const auto other_loc = add_row(s, models::location(), {{"organization_id", other}, {"name", "X"}});
    const auto role = add_row(s, models::role(), {{"code", "cashier"}, {"name_key", "r"}});
    auto user = [&](std::int64_t org, const char* username, const char* name) {
        return add_row(s, models::user(), {{"organization_id", org}, {"role_id", role}, {"username", username},
                                           {"display_name", name}, {"pin_hash", "0"}});
    };
    const auto ana = user(h.org, "ana", "Ana");
    const auto bob = user(h.org, "bob", "Bob");
    const auto eve = user(other, "eve", "Eve");
    const auto drinks = add_row(s, models::category(), {{"organization_id", h.org}, {"name", "Drinks"}});
    // A real category whose name is the same dash the category report shows for products without a
    // category, so the two must end up in one row.
    const auto dash = add_row(s, models::category(), {{"organization_id", h.org}, {"name", "-"}});
    auto product = [&](const char* name, const char* sku, std::int64_t cost, std::optional<std::int64_t> category,
                       const char* sold_by) {
        // The cost is per unit, or per kilogram for goods sold by weight, whose quantities are in
        // grams.
        Record r{{"organization_id", h.org}, {"name", name}, {"sku", sku}, {"cost_price_minor", cost},
                 {"sold_by", sold_by}};
        // Left unset rather than given a value, so the cheese really has no category.
        if (category) r.set("category_id", *category);
        return add_row(s, models::product(), std::move(r));
    };
    h.cola = product("Cola", "C1", 60, drinks, "unit");
    h.cheese = product("Cheese", "CH", 1999, std::nullopt, "weight");
    h.cola2 = product("Cola", "C2", 50, dash, "unit");
    // Nine days after NOW. No warning period is given here, so the expiring count of 1 relies on
    // the product's default period reaching that far.
    db::update(s, models::product(), h.cheese, {{"expiry_date", *db::parse_date("2025-06-20")}});
    const auto promo = add_row(s, models::promotion(), {{"organization_id", h.org}, {"code", "PROMO1"}, {"name", "Ten off"},
                                                        {"value", Decimal(10)}});

    // No closing time and no status are given: the shift report must show it as open with an empty
    // closing text.
    h.shift_today = add_row(s, models::shift(), {{"organization_id", h.org}, {"location_id", h.main}, {"user_id", ana},
                                                 {"opened_at", at("2025-06-11 08:00:00")}});
    // Opened on the 1st, but its sales run on to the 3rd. That lets a test choose the shift by its
    // opening and still expect the later sale in its total.
    h.shift_old = add_row(s, models::shift(), {{"organization_id", h.org}, {"location_id", h.main}, {"user_id", bob},
                                               {"opened_at", at("2025-06-01 08:00:00")},
                                               {"closed_at", at("2025-06-08 18:00:00")}, {"status", "closed"}});

    struct Line {
        // The quantity is a count for unit goods and grams for the cheese, so 1500 there means 1.5
        // kg.
        std::int64_t product, qty, total;
        std::optional<std::int64_t> promotion;
    };
    // Writes the sale, its lines and its payments, and returns the sale's id. Nothing checks that
    // they add up: lines and payments are given by hand, and a test that sums payments sees
    // exactly what is listed here. Base total and total are equal, so the currency rate plays no
    // part.
    auto sale = [&](std::int64_t org, std::int64_t loc, std::int64_t cashier, const char* number, const char* status,
                    const char* when, std::int64_t total, std::int64_t tax, std::optional<std::int64_t> shift,
                    std::vector<Line> lines, std::vector<std::pair<const char*, std::int64_t>> payments,
                    bool deleted = false) {
        Record r{{"organization_id", org}, {"location_id", loc}, {"cashier_id", cashier}, {"number", number},
                 {"status", status}, {"created_at", at(when)}, {"total_minor", total}, {"total_base_minor", total},
                 {"tax_minor", tax}};
        // A sale without a shift keeps a null here; the sales detail shows a dash as its shift
        // label.
        if (shift) r.set("shift_id", *shift);
        // The deletion time is the sale's own time, so a deleted sale still falls on the same day
        // for a figure that ignores deletion.
        if (deleted) r.set("deleted_at", at(when));
        const auto id = add_row(s, models::sale(), std::move(r));
        for (const Line& l : lines) {
            Record lr{{"sale_id", id}, {"product_id", l.product}, {"description", "x"}, {"qty", l.qty},
                      {"line_total_minor", l.total}};
            if (l.promotion) lr.set("promotion_id", *l.promotion);
            add_row(s, models::sale_line(), std::move(lr));
        }
        for (auto [method, amount] : payments) {
            add_row(s, models::payment(), {{"sale_id", id}, {"method_code", method}, {"amount_minor", amount}});
        }
        return id;
    };
    // The number is left empty on purpose: the list of recent sales must then show the id in its
    // place. It is also the one counted sale with a promotion line.
    h.s1 = sale(h.org, h.main, ana, "", "completed", "2025-06-11 09:00:00", 300, 41, h.shift_today,
                {{h.cola, 3, 300, promo}}, {{"cash", 300}});
    // Made at the kiosk and paid in two parts, so it counts once as an order but once under each
    // payment method. It has no shift.
    h.s2 = sale(h.org, h.kiosk, bob, "S2", "completed", "2025-06-11 10:00:00", 3000, 0, std::nullopt,
                {{h.cheese, 1500, 3000, std::nullopt}}, {{"card", 2000}, {"cash", 1000}});
    // The one counted sale of yesterday, and the base for the comparisons with yesterday.
    sale(h.org, h.main, ana, "S3", "completed", "2025-06-10 12:00:00", 200, 28, std::nullopt, {{h.cola2, 2, 200, std::nullopt}},
         {{"cash", 200}});
    // The one sale of last week, Monday the 2nd to Sunday the 8th, and so the base for the weekly
    // percentages.
    sale(h.org, h.main, bob, "S4", "completed", "2025-06-03 12:00:00", 500, 69, h.shift_old, {{h.cola, 5, 500, std::nullopt}},
         {{"mpesa", 500}});
    // Half a second before midnight on Sunday the 1st: inside a range that ends on that day only
    // if the end reaches past 23:59:59, and one day too early for last week. It has no payment, so
    // payments sum to 4000 where sales sum to 4050.
    sale(h.org, h.main, bob, "S9", "completed", "2025-06-01 23:59:59.500000", 50, 0, h.shift_old,
         {{h.cola, 1, 50, std::nullopt}}, {});
    // Counting nowhere.
    sale(h.org, h.main, ana, "S5", "refunded", "2025-06-11 11:00:00", 999, 99, h.shift_today, {{h.cola, 9, 999, promo}},
         {{"cash", 999}});
    // Held and partially refunded sales hang on today's shift, so the shift's total of 300 also
    // shows that its sales are filtered by status.
    sale(h.org, h.main, ana, "S7", "held", "2025-06-11 11:30:00", 77, 7, h.shift_today, {{h.cola, 1, 77, std::nullopt}}, {});
    sale(h.org, h.main, ana, "S10", "partially_refunded", "2025-06-10 11:30:00", 400, 7, h.shift_today,
         {{h.cola, 4, 400, std::nullopt}}, {{"cash", 400}});
    // The line names this shop's cola although the sale belongs to the other organisation. A
    // report that filtered by the product's shop instead of the sale's would gain 10000.
    sale(other, other_loc, eve, "X1", "completed", "2025-06-11 09:30:00", 10000, 1000, std::nullopt,
         {{h.cola, 1, 10000, std::nullopt}}, {{"cash", 10000}});
    // Only in today's dashboard figures.
    sale(h.org, h.main, ana, "S6", "completed", "2025-06-11 12:00:00", 700, 0, h.shift_today,
         {{h.cola, 7, 700, std::nullopt}}, {{"cash", 700}}, true);
    // A commercial document's payment has no sale.
    add_row(s, models::payment(), {{"method_code", "cash"}, {"amount_minor", 5000}});
    return h;
}

// Drops the keys and keeps the values in the order the row holds them, so expected tables can be
// written as plain lists. A column moved in a report therefore fails the comparison even when its
// value is right.
std::vector<std::vector<ReportValue>> table(const ReportRows& rows) {
    std::vector<std::vector<ReportValue>> out;
    for (const ReportRow& r : rows) {
        std::vector<ReportValue> values;
        for (const auto& [k, v] : r.values()) values.push_back(v);
        out.push_back(std::move(values));
    }
    return out;
}

using V = std::vector<std::vector<ReportValue>>;
// A value with nothing in it, which differs from an empty string: the sales detail gives it for a
// missing shift, and the CSV writes it as an empty field.
const ReportValue NONE{};

class ReportsTest : public tavrin::testing::DbTest {};

TEST_P(ReportsTest, DashboardFigures) {
    in_session([](Session& s) {
        const History h = seed(s);
        // The location passed is the main one, yet the sales figures cover the whole shop: the
        // kiosk's 3000 is part of today's total.
        const ReportRow kpis = dashboard_kpis(s, h.org, h.main, NOW);
        EXPECT_EQ(kpis.keys(), (std::vector<std::string>{
                                   "sales_total_base_minor", "orders_count", "avg_ticket_minor", "low_stock_count",
                                   "expiring_count", "week_sales_minor", "week_orders", "prev_week_sales_minor",
                                   "week_sales_pct", "week_orders_pct", "vs_yesterday_sales_pct",
                                   "vs_yesterday_orders_pct"}));
        // Today: S1, S2 and the deleted S6.
        EXPECT_EQ(kpis.get_int("sales_total_base_minor"), 4000);
        EXPECT_EQ(kpis.get_int("orders_count"), 3);
        // 4000 over 3 orders is 1333.33, given as whole minor units.
        EXPECT_EQ(kpis.get_int("avg_ticket_minor"), 1333);
        EXPECT_EQ(kpis.get_int("low_stock_count"), 3);  // nothing stocked: every tracked product
        EXPECT_EQ(kpis.get_int("expiring_count"), 1);   // the cheese, 9 days left
        // This week S1, S2, S3; last week S4; yesterday S3.
        EXPECT_EQ(kpis.get_int("week_sales_minor"), 3500);
        // The deleted sale is left out of the week: 300 + 3000 + 200 = 3500 over three orders,
        // although today alone shows 4000.
        EXPECT_EQ(kpis.get_int("week_orders"), 3);
        EXPECT_EQ(kpis.get_int("prev_week_sales_minor"), 500);
        // From 500 to 3500 is a rise of 3000, six times the base, hence 600.0.
        EXPECT_EQ(kpis.get_opt_decimal("week_sales_pct"), dec("600.0"));
        EXPECT_EQ(kpis.get_opt_decimal("week_orders_pct"), dec("200.0"));
        // Compares today's 4000, the deleted sale included, with yesterday's 200: 3800 / 200 =
        // 1900 percent. The partially refunded 400 of yesterday is not in the base.
        EXPECT_EQ(kpis.get_opt_decimal("vs_yesterday_sales_pct"), dec("1900.0"));
        EXPECT_EQ(kpis.get_opt_decimal("vs_yesterday_orders_pct"), dec("200.0"));

        // The next Monday: the week holds today only, last week is the whole week before.
        const ReportRow monday = dashboard_kpis(s, h.org, h.main, at("2025-06-16 09:00:00"));
        EXPECT_EQ(monday.get_int("week_sales_minor"), 0);
        EXPECT_EQ(monday.get_int("prev_week_sales_minor"), 3500);
        EXPECT_EQ(monday.get_opt_decimal("week_sales_pct"), dec("-100.0"));
        // The 15th and the 16th both have no sales, and a change from nothing to nothing has no
        // percentage, so the value is absent rather than 0.
        EXPECT_EQ(monday.get_opt_decimal("vs_yesterday_sales_pct"), std::nullopt);

        // Cash is 300 from the first sale plus 1000 from the split one. The deleted sale's 700
        // stays out here, unlike in the dashboard total above.
        EXPECT_EQ(table(payments_by_method_today(s, h.org, NOW)),
                  (V{{std::string("card"), 2000, 1}, {std::string("cash"), 1300, 2}}));
        // Yesterday's 200 joins the cash, giving 1500 in three payments. The 5000 that belongs to
        // no sale must not appear, nor the cash of the refunded sales.
        EXPECT_EQ(table(payments_by_method(s, h.org, {.start = at("2025-06-01 00:00:00"), .end = std::nullopt})),
                  (V{{std::string("card"), 2000, 1}, {std::string("cash"), 1500, 3}, {std::string("mpesa"), 500, 1}}));

        EXPECT_EQ(table(sales_by_day(s, h.org)),
                  (V{{std::string("2025-06-11"), 3300, 2}, {std::string("2025-06-10"), 200, 1},
                     {std::string("2025-06-03"), 500, 1}, {std::string("2025-06-01"), 50, 1}}));
        // The number limits the days that have sales, newest first; days without sales get no row
        // in this report.
        EXPECT_EQ(sales_by_day(s, h.org, 2).size(), 2u);
        // Unlike the list by day, the trend has a row for each day, oldest first and ending today:
        // seven days back from the 11th start at the 5th, and the empty days carry zeros.
        const ReportRows trend = sales_trend(s, h.org, 7, NOW);
        ASSERT_EQ(trend.size(), 7u);
        EXPECT_EQ(trend.front().get_text("day"), "2025-06-05");
        EXPECT_EQ(table({trend[5], trend[6]}), (V{{std::string("2025-06-10"), 200, 1}, {std::string("2025-06-11"), 3300, 2}}));
        EXPECT_EQ(trend[0].get_int("count"), 0);
        // Asking for no days still gives one row.
        EXPECT_EQ(sales_trend(s, h.org, 0, NOW).size(), 1u);

        // Later sales of the day, at 11:00, 11:30 and 12:00, are refunded, held and deleted, so
        // the 10:00 sale comes first. The second row shows its id as text because its number is
        // empty.
        EXPECT_EQ(table(recent_sales(s, h.org, 2)),
                  (V{{h.s2, std::string("S2"), 3000, std::string("2025-06-11 10:00")},
                     {h.s1, std::to_string(h.s1), 300, std::string("2025-06-11 09:00")}}));

        // 300 + 3000 + 200 + 500 + 50 = 4050 over 5 orders, and 4050 / 5 = 810.
        EXPECT_EQ(table({range_totals(s, h.org)}), (V{{4050, 5, 810}}));
        // A typed end date reaches the day's last instant: the sale at 23:59:59.5 is inside.
        const Bounds first{parse_report_date("2025-06-01"), parse_report_date("2025-06-01", true)};
        EXPECT_EQ(range_totals(s, h.org, first).get_int("sales_total_base_minor"), 50);
        // A range without sales gives a row of zeros; the average must not divide by the count of
        // 0.
        EXPECT_EQ(table({range_totals(s, h.org, {.start = at("2030-01-01 00:00:00"), .end = std::nullopt})}),
                  (V{{0, 0, 0}}));
    });
}

// The newest sales, and the newest of a range in the sales detail, are cut at the n-th newest
// instant: sales of one instant at the cut are ordered by id, and sales that do not count
// (deleted, held, another shop's, before the range) never move the cut.
TEST_P(ReportsTest, RecentSalesCutAmongSalesOfOneInstant) {
    in_session([](Session& s) {
        const auto org = add_row(s, models::organization(), {{"name", "Shop"}});
        const auto other = add_row(s, models::organization(), {{"name", "Elsewhere"}});
        const auto loc = add_row(s, models::location(), {{"organization_id", org}, {"name", "Main"}});
        const auto other_loc = add_row(s, models::location(), {{"organization_id", other}, {"name", "X"}});
        const auto role = add_row(s, models::role(), {{"code", "cashier"}, {"name_key", "r"}});
        const auto ana = add_row(s, models::user(), {{"organization_id", org}, {"role_id", role}, {"username", "ana"},
                                                     {"display_name", "Ana"}, {"pin_hash", "0"}});
        auto sale = [&](std::int64_t o, std::int64_t l, const char* status, const char* when, bool deleted = false) {
            Record r{{"organization_id", o}, {"location_id", l}, {"cashier_id", ana}, {"status", status},
                     {"created_at", at(when)}, {"number", ""}, {"total_base_minor", 1}};
            if (deleted) r.set("deleted_at", at(when));
            return add_row(s, models::sale(), std::move(r));
        };
        // The three sales at 11:00 are the point of the test: a limit of 2 or 3 falls in the
        // middle of them, and the higher id must win, so d comes before c and c before b.
        const auto a = sale(org, loc, "completed", "2025-06-11 10:00:00");
        const auto b = sale(org, loc, "completed", "2025-06-11 11:00:00");
        const auto c = sale(org, loc, "completed", "2025-06-11 11:00:00");
        const auto d = sale(org, loc, "completed", "2025-06-11 11:00:00");
        const auto e = sale(org, loc, "completed", "2025-06-11 12:00:00");
        // The next three are newer than any sale that counts. If the cut were taken before
        // filtering, they would use up the limit and push real sales out.
        sale(org, loc, "completed", "2025-06-11 13:00:00", true);
        sale(org, loc, "held", "2025-06-11 13:30:00");
        sale(other, other_loc, "completed", "2025-06-11 14:00:00");
        auto ids = [&](int limit) {
            std::vector<std::int64_t> out;
            for (const ReportRow& r : recent_sales(s, org, limit)) out.push_back(r.get_int("id"));
            return out;
        };
        using Ids = std::vector<std::int64_t>;
        // With a limit of 2 the second newest time is 11:00, shared by b, c and d: the result is e
        // and then d alone, not all four. A limit above the count returns all five, and 0 returns
        // none.
        const std::pair<int, Ids> cases[] = {{0, {}},           {1, {e}},          {2, {e, d}},
                                             {3, {e, d, c}},    {4, {e, d, c, b}}, {5, {e, d, c, b, a}},
                                             {9, {e, d, c, b, a}}};
        for (const auto& [limit, expected] : cases) EXPECT_EQ(ids(limit), expected) << "limit " << limit;

        // Inserted last, so it has the highest id but the earliest time: it must come last, which
        // shows that time orders first and the id only breaks ties.
        const auto early = sale(org, loc, "completed", "2025-06-11 09:00:00");
        EXPECT_EQ(ids(9), (Ids{e, d, c, b, a, early}));
        // Starts exactly at the time of a, which must be included, and after the sale at 09:00,
        // which must not.
        const Bounds range{at("2025-06-11 10:00:00"), at("2025-06-11 23:00:00")};
        auto detail = [&](int limit) {
            std::vector<std::int64_t> out;
            for (const ReportRow& r : sales_detail(s, org, range, limit)) out.push_back(r.get_int("id"));
            return out;
        };
        // The detail lists one at least.
        const std::pair<int, Ids> in_range[] = {{0, {e}},       {1, {e}},          {2, {e, d}},
                                                {3, {e, d, c}}, {4, {e, d, c, b}}, {5, {e, d, c, b, a}},
                                                {9, {e, d, c, b, a}}};
        for (const auto& [limit, expected] : in_range) EXPECT_EQ(detail(limit), expected) << "detail, limit " << limit;
    });
}

TEST_P(ReportsTest, Breakdowns) {
    in_session([](Session& s) {
        const History h = seed(s);
        // Products that share a name share a row here; the margin keeps them apart.
        EXPECT_EQ(table(sales_by_product(s, h.org)),
                  (V{{std::string("Cheese"), 1500, 3000}, {std::string("Cola"), 11, 1050}}));
        // From the 11th on only 3 of the cola remain. Over the whole history the row is 9 of one
        // cola for 850 and 2 of the other for 200, merged to 11 and 1050.
        EXPECT_EQ(table(sales_by_product(s, h.org, 20, {.start = at("2025-06-11 00:00:00"), .end = std::nullopt})),
                  (V{{std::string("Cheese"), 1500, 3000}, {std::string("Cola"), 3, 300}}));
        EXPECT_EQ(sales_by_product(s, h.org, 1).size(), 1u);
        // Once a range is given the limit no longer cuts: both rows come back although 1 was asked
        // for.
        EXPECT_EQ(sales_by_product(s, h.org, 1, {.start = at("2020-01-01 00:00:00"), .end = std::nullopt}).size(), 2u);

        // The category named "-" and the products without one share a row.
        EXPECT_EQ(table(sales_by_category(s, h.org)),
                  (V{{std::string("-"), 3200, 1502}, {std::string("Drinks"), 850, 9}}));
        // Bob has 3000 + 500 + 50 and Ana 300 + 200. Bob comes first although Ana is first by
        // name, so the larger total leads.
        EXPECT_EQ(table(sales_by_cashier(s, h.org)),
                  (V{{std::string("Bob"), std::string("bob"), 3550, 3}, {std::string("Ana"), std::string("ana"), 500, 2}}));
        // The main shop's 1050 is 300 + 200 + 500 + 50, with the deleted and refunded sales left
        // out.
        EXPECT_EQ(table(sales_by_terminal(s, h.org)),
                  (V{{h.kiosk, std::string("Kiosk"), 3000, 1}, {h.main, std::string("Main"), 1050, 4}}));
        // The tax of the three counted sales that have any; the refunded sale's 99 and the 7 on
        // each of the held and partially refunded ones stay out.
        EXPECT_EQ(tax_summary(s, h.org).get_int("tax_minor"), 41 + 28 + 69);

        // 1,500 g of cheese at 1,999 per kg cost 2,998.5, so 2,999.
        EXPECT_EQ(table(margin_by_product(s, h.org)),
                  (V{{std::string("CH"), std::string("Cheese"), 1500, 3000, 2999, 1},
                     {std::string("C1"), std::string("Cola"), 9, 850, 540, 310},
                     {std::string("C2"), std::string("Cola"), 2, 200, 100, 100}}));
        // A limit of 0 still gives one row. In the full table the cheese leads with a margin of
        // just 1, so the rows are not ordered by margin.
        EXPECT_EQ(margin_by_product(s, h.org, {}, 0).size(), 1u);
        // The refunded sale used the same promotion for 999; only the completed line of 300
        // counts.
        EXPECT_EQ(table(promotion_usage(s, h.org)), (V{{std::string("PROMO1"), std::string("Ten off"), 1, 300}}));

        // A limit of 0 lists one sale, the newest. It has no shift, so the id is empty and the
        // label is a long dash, written as its UTF-8 bytes.
        const ReportRows detail = sales_detail(s, h.org, {}, 0);
        EXPECT_EQ(table(detail), (V{{h.s2, std::string("S2"), std::string("2025-06-11 10:00"), 3000, 0,
                                     std::string("completed"), NONE, std::string("\xE2\x80\x94"), std::string("Bob"),
                                     std::string("Kiosk")}}));
        const ReportRows all = sales_detail(s, h.org);
        ASSERT_EQ(all.size(), 5u);
        EXPECT_EQ(all[1].get_text("shift_label"), "#" + std::to_string(h.shift_today));

        // Shifts are chosen by their opening; each lists all its completed, live sales.
        EXPECT_EQ(table(sales_by_shift(s, h.org)),
                  (V{{h.shift_today, "#" + std::to_string(h.shift_today), std::string("open"), std::string("Ana"),
                      std::string("2025-06-11 08:00"), std::string(""), 300, 1},
                     {h.shift_old, "#" + std::to_string(h.shift_old), std::string("closed"), std::string("Bob"),
                      std::string("2025-06-01 08:00"), std::string("2025-06-08 18:00"), 550, 2}}));
        // The end equals the opening time of the old shift, so the bound is inclusive. The shift's
        // sale of the 3rd lies after that end and still counts: 500 + 50 = 550.
        const ReportRows old_only = sales_by_shift(s, h.org, {.start = std::nullopt, .end = at("2025-06-01 08:00:00")});
        ASSERT_EQ(old_only.size(), 1u);
        EXPECT_EQ(old_only[0].get_int("total_base_minor"), 550);
    });
}

TEST_P(ReportsTest, InventoryExceptionTables) {
    in_session([](Session& s) {
        const auto org = add_row(s, models::organization(), {{"name", "Shop"}});
        const auto loc = add_row(s, models::location(), {{"organization_id", org}, {"name", "Main"}});
        auto product = [&](const char* name, Record extra) {
            Record r{{"organization_id", org}, {"name", name}, {"sku", std::string("SKU-") + name}};
            for (const auto& [k, v] : extra.values()) r.set(k, v);
            return add_row(s, models::product(), std::move(r));
        };
        product("Expired", {{"expiry_date", *db::parse_date("2025-06-01")}, {"expiry_warn_days", 7},
                            {"barcode", "111"}});
        // Expires on the very day asked about: that is soon expiring, not yet expired. It has no
        // barcode, which the table gives as an empty string.
        product("Today", {{"expiry_date", *db::parse_date("2025-06-11")}, {"expiry_warn_days", 7}});
        const auto negative = product("Negative", {{"low_stock_threshold", 2}});
        // Never stocked either, but its stock is not tracked, so it must not show up as out of
        // stock.
        product("Untracked", {{"track_stock", false}});
        tavrin::services::stock::DeltaOptions o;
        // The product has no stock to begin with, and the change of -4 is meant to take it below
        // zero.
        o.allow_negative = true;
        tavrin::services::stock::apply_delta(s, loc, negative, -4, "adjustment", o);

        tavrin::i18n::ScopedLanguage en("en");
        auto tables = inventory_exception_reports(s, org, loc, *db::parse_date("2025-06-11"));
        ASSERT_EQ(tables.size(), 4u);
        // Refers into the map, which must stay alive and unchanged while the later comparisons use
        // it.
        const ExceptionTable& expired = tables.at("products_expired");
        EXPECT_EQ(expired.title, "Expired products");
        EXPECT_EQ(expired.headers, (std::vector<std::string>{"sku", "name", "expiry_date", "warn_days", "barcode"}));
        EXPECT_EQ(expired.header_labels[0], "SKU");
        EXPECT_EQ(expired.rows, (V{{std::string("SKU-Expired"), std::string("Expired"), std::string("2025-06-01"),
                                    7, std::string("111")}}));
        EXPECT_EQ(tables.at("products_near_expiry").records.at(0).get_text("name"), "Today");
        EXPECT_EQ(tables.at("products_near_expiry").rows.at(0).at(4), ReportValue{std::string()});
        // Everything tracked and never stocked here is out of stock, at 0.
        const ExceptionTable& out = tables.at("products_out_of_stock");
        EXPECT_EQ(out.headers, (std::vector<std::string>{"sku", "name", "qty", "barcode", "threshold"}));
        // The expired product and the one that expires today. The product at -4 is listed as
        // negative stock instead, and the untracked one nowhere. The threshold of 5 in the first
        // row is the default, as none was set.
        ASSERT_EQ(out.rows.size(), 2u);
        EXPECT_EQ(out.rows[0], (std::vector<ReportValue>{std::string("SKU-Expired"), std::string("Expired"), 0,
                                                         std::string("111"), 5}));
        EXPECT_EQ(tables.at("products_negative_stock").rows,
                  (V{{std::string("SKU-Negative"), std::string("Negative"), -4, std::string(""), 2}}));

        tavrin::i18n::set_language("pt");
        // Only the title follows the language set at the time of the call; the column keys and the
        // rows stay the same, so code may rely on them in either language.
        auto again = inventory_exception_reports(s, org, loc, *db::parse_date("2025-06-11"));
        EXPECT_EQ(again.at("products_expired").title, "Produtos expirados");
        EXPECT_EQ(again.at("products_expired").headers, expired.headers);
        EXPECT_EQ(again.at("products_expired").rows, expired.rows);

        // Capped (as the reports screen shows them), each table keeps its first rows.
        const auto capped = inventory_exception_reports(s, org, loc, *db::parse_date("2025-06-11"), 1);
        for (const auto& [key, t] : tables) {
            const ExceptionTable& c = capped.at(key);
            ASSERT_EQ(c.rows.size(), std::min<std::size_t>(t.rows.size(), 1)) << key;
            if (!c.rows.empty()) {
                EXPECT_EQ(c.rows[0], t.rows[0]) << key;
            }
        }

        // An organisation without exceptions still gets the four tables.
        const auto empty_org = add_row(s, models::organization(), {{"name", "Empty"}});
        const auto empty_loc = add_row(s, models::location(), {{"organization_id", empty_org}, {"name", "E"}});
        for (const auto& [key, t] : inventory_exception_reports(s, empty_org, empty_loc)) {
            EXPECT_FALSE(t.title.empty()) << key;
            EXPECT_EQ(t.header_labels.size(), t.headers.size()) << key;
            EXPECT_TRUE(t.rows.empty() && t.records.empty()) << key;
        }
    });
}

// The screens' typed figures carry the report rows' values field by field, in one call.
TEST_P(ReportsTest, TypedFiguresCarryTheReportRows) {
    in_session([](Session& s) {
        const History h = seed(s);
        // The seed adds no currency, and the dashboard figures carry the base one. Its two decimal
        // places come from the default.
        add_row(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
        tavrin::domain::SessionUser user;
        user.organization_id = h.org;
        user.location_id = h.main;

        // Seven days of trend and at most 6 entries in the short lists. Today's total includes the
        // deleted sale (4000), while the last day of the trend does not (3300).
        const DashboardFigures d = dashboard_figures(s, user, 7, NOW, 6);
        EXPECT_EQ(d.currency.code, "MZN");
        EXPECT_EQ(d.currency.decimal_places, 2);
        EXPECT_EQ(d.today.sales_total_base_minor, 4000);
        EXPECT_EQ(d.today.orders_count, 3);
        EXPECT_EQ(d.today.avg_ticket_minor, 1333);
        EXPECT_EQ(d.low_stock_count, 3);
        EXPECT_EQ(d.expiring_count, 1);
        EXPECT_EQ(d.week_sales_pct, dec("600.0"));
        EXPECT_EQ(d.vs_yesterday_sales_pct, dec("1900.0"));
        EXPECT_EQ(d.vs_yesterday_orders_pct, dec("200.0"));
        ASSERT_EQ(d.trend.size(), 7u);
        EXPECT_EQ(d.trend.front().day, "2025-06-05");
        EXPECT_EQ(d.trend.back().day, "2025-06-11");
        EXPECT_EQ(d.trend.back().total_base_minor, 3300);
        EXPECT_EQ(d.trend.back().count, 2);
        ASSERT_FALSE(d.recent.empty());
        EXPECT_EQ(d.recent.front().id, h.s2);
        EXPECT_EQ(d.recent.front().number, "S2");
        EXPECT_EQ(d.recent.front().created_at, "2025-06-11 10:00");
        EXPECT_EQ(d.recent.front().total_base_minor, 3000);
        ASSERT_FALSE(d.payments.empty());
        EXPECT_EQ(d.payments.front().method_code, "card");
        EXPECT_EQ(d.payments.front().total_minor, 2000);
        EXPECT_EQ(d.low_stock.size(), 3u);
        ASSERT_EQ(d.expiring.size(), 1u);
        EXPECT_EQ(d.expiring[0].name, "Cheese");
        EXPECT_TRUE(d.expiring[0].expiry_date.has_value());
        EXPECT_FALSE(d.expiring[0].expired);
        // Compared with the shift service itself rather than a fixed value: the user here has no
        // id set, so the two must simply agree.
        EXPECT_EQ(d.shift_open, tavrin::services::shifts::get_open_shift(s, user).has_value());
        EXPECT_LE(dashboard_figures(s, user, 7, NOW, 1).low_stock.size(), 1u);

        const ReportsFigures r = reports_figures(s, user, {}, NOW, 200);
        // Finds a report's rows by name. ASSERT macros cannot be used in a function that returns a
        // value, so a missing report is noted as a failure and gives an empty table; the size
        // checks that follow then stop the test before a row is indexed.
        const auto rows_of = [&r](std::string_view name) {
            for (const ReportTable& t : r.reports)
                if (t.report->name == name) return t.rows;
            ADD_FAILURE() << "no report " << name;
            return ReportRows{};
        };
        EXPECT_EQ(r.today.sales_total_base_minor, 4000);
        EXPECT_EQ(r.low_stock_count, 3);
        EXPECT_EQ(r.totals.sales_total_base_minor, 4050);
        EXPECT_EQ(r.totals.orders_count, 5);
        EXPECT_EQ(r.totals.avg_ticket_minor, 810);
        EXPECT_EQ(r.tax_minor, 41 + 28 + 69);
        const ReportRows detail = rows_of("sales_detail");
        ASSERT_EQ(detail.size(), 5u);
        EXPECT_EQ(detail[1].get_text("shift_label"), "#" + std::to_string(h.shift_today));
        EXPECT_EQ(detail[1].get_opt_int("shift_id"), h.shift_today);
        EXPECT_EQ(detail[0].get_text("terminal"), "Kiosk");
        const ReportRows by_cashier = rows_of("sales_by_user");
        ASSERT_EQ(by_cashier.size(), 2u);
        EXPECT_EQ(by_cashier[0].get_text("name"), "Bob");
        EXPECT_EQ(by_cashier[0].get_text("username"), "bob");
        EXPECT_EQ(by_cashier[0].get_int("total_base_minor"), 3550);
        EXPECT_EQ(by_cashier[0].get_int("count"), 3);
        const ReportRows by_terminal = rows_of("sales_by_terminal");
        ASSERT_EQ(by_terminal.size(), 2u);
        EXPECT_EQ(by_terminal[1].get_text("name"), "Main");
        EXPECT_EQ(by_terminal[1].get_int("count"), 4);
        const ReportRows by_category = rows_of("sales_by_category");
        ASSERT_EQ(by_category.size(), 2u);
        EXPECT_EQ(by_category[0].get_text("name"), "-");
        EXPECT_EQ(by_category[0].get_int("qty"), 1502);
        EXPECT_EQ(by_category[0].get_int("total_minor"), 3200);
        const ReportRows by_product = rows_of("sales_by_product");
        ASSERT_EQ(by_product.size(), 2u);
        EXPECT_EQ(by_product[0].get_int("qty"), 1500);
        const ReportRows margin = rows_of("margin_by_product");
        ASSERT_EQ(margin.size(), 3u);
        EXPECT_EQ(margin[0].get_text("sku"), "CH");
        EXPECT_EQ(margin[0].get_int("cost_minor"), 2999);
        EXPECT_EQ(margin[0].get_int("margin_minor"), 1);
        const ReportRows promotions = rows_of("promotion_usage");
        ASSERT_EQ(promotions.size(), 1u);
        EXPECT_EQ(promotions[0].get_text("code"), "PROMO1");
        EXPECT_EQ(promotions[0].get_int("lines"), 1);
        EXPECT_EQ(promotions[0].get_int("revenue_minor"), 300);
        const ReportRows by_shift = rows_of("sales_by_shift");
        ASSERT_EQ(by_shift.size(), 2u);
        EXPECT_EQ(by_shift[0].get_text("closed_at"), "");
        EXPECT_EQ(by_shift[1].get_text("status"), "closed");
        EXPECT_EQ(by_shift[1].get_text("closed_at"), "2025-06-08 18:00");
        EXPECT_EQ(by_shift[1].get_int("total_base_minor"), 550);
        EXPECT_EQ(r.exceptions.size(), 4u);
        // Without a range both must cover the same days; only the number of rows is compared here.
        EXPECT_EQ(rows_of("sales_by_day").size(), sales_by_day(s, h.org).size());
    });
}

TAVRIN_DB_TEST_SUITE(ReportsTest);

// TEST_P cases run only when their suite is instantiated with parameters; these plain tests need
// none and open no database.
TEST(ReportDates, ParsesTypedDates) {
    struct Case {
        std::string_view text;
        bool end;
        std::optional<DateTime> expected;
    };
    // The end flag moves only a bare date, to its last microsecond; a typed time is kept as it is.
    // An offset is converted to UTC, so 10:00+02:00 becomes 08:00. Letters after a valid date are
    // ignored, but an impossible time such as 25:00 makes the whole text invalid, as does a day
    // that does not exist.
    for (const Case& c : {Case{" 2025-06-11 ", false, at("2025-06-11 00:00:00")},
                          Case{"2025-06-11", true, at("2025-06-11 23:59:59.999999")},
                          Case{"2025-06-11T10:00:00+02:00", false, at("2025-06-11 08:00:00")},
                          Case{"2025-06-11 10:30", true, at("2025-06-11 10:30:00")},
                          Case{"2025-06-11Z", false, at("2025-06-11 00:00:00")},
                          Case{"2025-06-11xyz", false, at("2025-06-11 00:00:00")},
                          Case{"2025-02-30", false, std::nullopt}, Case{"", false, std::nullopt},
                          Case{"11/06/2025", false, std::nullopt}, Case{"2025-06-11 25:00", false, std::nullopt}}) {
        EXPECT_EQ(parse_report_date(c.text, c.end), c.expected) << c.text;
    }
}

TEST(ReportDates, PercentChangeIsExact) {
    struct Case {
        std::int64_t current, previous;
        std::optional<std::string_view> expected;
    };
    // With a previous value of 0 a positive current value counts as 100.0, and zero or less has no
    // percentage. Ties at one decimal go to the even digit: 17 against 16 is 6.25 and gives 6.2,
    // while 19 against 16 is 18.75 and gives 18.8.
    for (const Case& c : {Case{5, 0, "100.0"}, Case{0, 5, "-100.0"}, Case{3, 8, "-62.5"}, Case{0, 0, std::nullopt},
                          Case{-1, 0, std::nullopt}, Case{1, 3, "-66.7"}, Case{17, 16, "6.2"}, Case{19, 16, "18.8"}}) {
        const auto got = pct_change(c.current, c.previous);
        if (c.expected) {
            ASSERT_TRUE(got) << c.current << "/" << c.previous;
            // Compared as text, so the one decimal place is checked too: 100.0 and not 100.
            EXPECT_EQ(got->to_string(), *c.expected) << c.current << "/" << c.previous;
        } else {
            EXPECT_EQ(got, std::nullopt);
        }
    }
}

TEST(ReportCsv, CommonFormWithCrLf) {
    const std::vector<std::string> headers{"a", "b", "c"};
    // An empty value leaves nothing between its commas, and the last line ends with CR LF as well.
    EXPECT_EQ(rows_to_csv_string(headers, V{{1, NONE, std::string("x")}}), "a,b,c\r\n1,,x\r\n");
    // A comma, a quote or a line break puts the field in quotes, and inner quotes are doubled. The
    // line feed inside a field stays as it is; only the ends of records use CR LF.
    EXPECT_EQ(rows_to_csv_string({"t"}, V{{std::string("a,b")}, {std::string("say \"hi\"")}, {std::string("two\nlines")},
                                        {dec("-62.5")}}),
              "t\r\n\"a,b\"\r\n\"say \"\"hi\"\"\"\r\n\"two\nlines\"\r\n-62.5\r\n");
    // Report rows are written by the header keys.
    const ReportRows rows{ReportRow{{"b", 2}, {"a", std::string("é")}}};
    EXPECT_EQ(rows_to_csv_string({"a", "b", "missing"}, rows), "a,b,missing\r\né,2,\r\n");

    tavrin::testing::TempDir dir;
    // Neither folder exists yet, so the export has to create both before it writes.
    const auto path = dir.path() / "deep" / "er" / "report.csv";
    EXPECT_EQ(export_rows_csv(path, {"a", "b", "missing"}, rows), path);
    // Opened as binary so that no platform turns CR LF into a single line feed on reading. The
    // comparison from the first byte also shows that no byte order mark is written.
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "a,b,missing\r\n\xC3\xA9,2,\r\n");
}

}  // namespace
