// The daily sales summary against the sales themselves: after sales, voids, refunds, deletions,
// moved and late-arriving sales (some lines under a promotion, payments added, changed and moved
// to another sale later; a sale, line and payment changed in the unit of work that inserted them), products moved between categories and renamed (two to one name, one
// in the unit of work of a sale) written through the data layer, every report figure read from
// the summary equals the one read from the detail
// tables, for whole, partial and open ranges, long ones with partial months at both ends and
// ones across calendar years (the yearly rows), the largest products cut at one and two;
// a rebuild gives the same; a counted sale removed outright is taken out exactly. The same holds
// while the newest sales still wait to be counted, and once they are.
#include "tavrin/services/sales_summary.hpp"

#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/reports.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

using namespace tavrin::services::reports;
namespace summary = tavrin::services::sales_summary;
namespace db = tavrin::db;
namespace models = db::models;
using db::DateTime;
using db::Record;
using db::Session;

namespace {

using tavrin::testing::add_row;

DateTime at(std::string_view text) { return *db::parse_datetime(text); }

const DateTime NOW = at("2025-06-11 15:00:00");

struct Shop {
    std::int64_t org = 0;
    std::int64_t other = 0;
    std::int64_t main = 0;
    std::int64_t kiosk = 0;
    std::int64_t ana = 0;
    std::int64_t bob = 0;
    std::vector<std::int64_t> products;
    std::vector<std::int64_t> promotions;
    std::vector<std::int64_t> sales;
};

Shop set_up(Session& s) {
    Shop h;
    h.org = add_row(s, models::organization(), {{"name", "Shop"}});
    h.other = add_row(s, models::organization(), {{"name", "Elsewhere"}});
    h.main = add_row(s, models::location(), {{"organization_id", h.org}, {"name", "Main"}});
    h.kiosk = add_row(s, models::location(), {{"organization_id", h.org}, {"name", "Kiosk"}, {"is_default", false}});
    const auto role = add_row(s, models::role(), {{"code", "cashier"}, {"name_key", "r"}});
    h.ana = add_row(s, models::user(), {{"organization_id", h.org}, {"role_id", role}, {"username", "ana"},
                                        {"display_name", "Ana"}, {"pin_hash", "0"}});
    h.bob = add_row(s, models::user(), {{"organization_id", h.org}, {"role_id", role}, {"username", "bob"},
                                        {"display_name", "Bob"}, {"pin_hash", "0"}});
    const auto drinks = add_row(s, models::category(), {{"organization_id", h.org}, {"name", "Drinks"}});
    h.products = {
        add_row(s, models::product(), {{"organization_id", h.org}, {"name", "Cola"}, {"sku", "C1"},
                                       {"cost_price_minor", 60}, {"category_id", drinks}}),
        add_row(s, models::product(), {{"organization_id", h.org}, {"name", "Cola"}, {"sku", "C2"},
                                       {"cost_price_minor", 50}}),
        add_row(s, models::product(), {{"organization_id", h.org}, {"name", "Cheese"}, {"sku", "CH"},
                                       {"cost_price_minor", 1999}, {"sold_by", "weight"}}),
    };
    for (const char* code : {"P10", "B2G1"}) {
        h.promotions.push_back(
            add_row(s, models::promotion(), {{"organization_id", h.org}, {"code", code}, {"name", code}}));
    }
    return h;
}

// A sale with its lines (product index, qty, total) in the caller's unit of work; in another
// currency its base total is `base_percent` % of its own.
std::int64_t sale(Session& s, std::int64_t org, std::int64_t loc, std::int64_t cashier, const char* status,
                  DateTime when, const std::vector<std::int64_t>& products,
                  const std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>>& lines,
                  std::int64_t base_percent = 100, std::optional<std::int64_t> first_line_promotion = std::nullopt) {
    static int number = 0;
    std::int64_t total = 0;
    for (const auto& [p, qty, line_total] : lines) total += line_total;
    const std::int64_t base = total * base_percent / 100;
    std::string sale_number(1, 'S');  // built apart: GCC 12 warns falsely (-Wrestrict) on "S" + string at -O3
    sale_number += std::to_string(++number);
    const auto id = add_row(s, models::sale(), {{"number", sale_number}, {"organization_id", org}, {"location_id", loc}, {"cashier_id", cashier},
                                                {"status", status}, {"created_at", when}, {"total_minor", total},
                                                {"total_base_minor", base}, {"tax_minor", base / 7}});
    bool first = true;
    for (const auto& [p, qty, line_total] : lines) {
        add_row(s, models::sale_line(), {{"sale_id", id}, {"product_id", products[p]}, {"description", "x"},
                                         {"qty", qty}, {"line_total_minor", line_total},
                                         {"promotion_id", first && first_line_promotion ? db::Value{*first_line_promotion}
                                                                                        : db::Value{}}});
        first = false;
    }
    // Paid in cash, a third by card.
    for (const auto& [method, amount] : {std::pair{"cash", total - total / 3}, std::pair{"card", total / 3}}) {
        if (amount != 0) {
            add_row(s, models::payment(), {{"sale_id", id}, {"method_code", std::string(method)}, {"amount_minor", amount}});
        }
    }
    return id;
}

// Every figure the summary feeds, for whole, partial, one-day and open ranges, as CSV texts.
std::vector<std::string> figures(Session& s, const Shop& h) {
    const std::vector<Bounds> ranges = {
        {},
        {at("2025-06-02 00:00:00"), at("2025-06-10 23:59:59.999999")},
        {at("2025-06-03 10:30:00"), at("2025-06-11 09:30:00")},
        {at("2025-06-10 08:00:00"), at("2025-06-10 20:00:00")},
        {at("2025-06-05 00:00:00"), std::nullopt},
        {std::nullopt, at("2025-06-09 12:00:00")},
        range_bounds(7, NOW),
        {at("2025-03-14 10:00:00"), at("2025-07-20 12:00:00")},
        {at("2025-03-01 00:00:00"), at("2025-07-31 23:59:59.999999")},
        // Across calendar years: a year's rows and another's days, a day taken out of a year, an
        // open end past a partial first day.
        {at("2024-12-20 00:00:00"), at("2025-12-31 23:59:59.999999")},
        {at("2025-03-15 00:00:00"), at("2026-01-02 23:59:59.999999")},
        {at("2024-11-05 12:00:00"), std::nullopt},
    };
    std::vector<std::string> out;
    auto add = [&](const ReportRows& rows) {
        out.push_back(rows_to_csv_string(rows.empty() ? std::vector<std::string>{} : rows.front().keys(), rows));
    };
    for (const Bounds& b : ranges) {
        add({range_totals(s, h.org, b)});
        add(sales_by_day(s, h.org, 14, b));
        add(sales_by_cashier(s, h.org, b));
        add(sales_by_terminal(s, h.org, b));
        add({tax_summary(s, h.org, b)});
        add(sales_by_product(s, h.org, 20, b));
        add(sales_by_category(s, h.org, b));
        add(margin_by_product(s, h.org, b));
        // Cut below the number of products, so only the first ones' rows decide.
        add(margin_by_product(s, h.org, b, 1));
        add(margin_by_product(s, h.org, b, 2));
        add(promotion_usage(s, h.org, b));
        add(payments_by_method(s, h.org, b));
    }
    for (int limit : {1, 2}) add(sales_by_product(s, h.org, limit, {}));
    add({dashboard_kpis(s, h.org, h.main, NOW)});
    add(sales_trend(s, h.org, 30, NOW));
    return out;
}

class SalesSummaryTest : public tavrin::testing::DbTest {};

TEST_P(SalesSummaryTest, FiguresEqualTheSalesThemselves) {
    in_session([](Session& s) { summary::ensure_tables(s); });
    EXPECT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    const Shop h = in_session([](Session& s) { return set_up(s); });

    // Checkouts, one unit of work each, over eleven days at all hours, the edges of days included.
    const char* times[] = {"00:00:00", "09:15:00", "10:30:00", "15:45:00", "23:59:59.500000"};
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 30; ++i) {
        const std::string when = "2025-06-" + std::string(i % 11 < 9 ? "0" : "") + std::to_string(1 + i % 11) + " " +
                                 times[i % 5];
        const char* status = i % 9 == 4 ? "refunded" : (i % 13 == 6 ? "held" : "completed");
        ids.push_back(in_session([&](Session& s) {
            return sale(s, h.org, i % 2 ? h.main : h.kiosk, i % 3 ? h.ana : h.bob, status, at(when), h.products,
                        {{static_cast<std::size_t>(i % 3), 1 + i % 4, 100 + 10 * i}, {2, 250 + i, 500 + i}},
                        i % 7 == 3 ? 6350 : 100,  // some in dollars, their lines counted at the base ratio
                        i % 3 == 1 ? std::optional<std::int64_t>(h.promotions[static_cast<std::size_t>(i % 2)])
                                   : std::nullopt);
        }));
    }
    in_session([&](Session& s) {
        // Another organisation's sale counts nowhere here.
        sale(s, h.other, h.main, h.ana, "completed", at("2025-06-05 12:00:00"), h.products, {{0, 1, 9999}});
    });
    // New sales wait to be counted: these are counted before what follows
    // changes them; the sales added later are still waiting when the figures are first read.
    summary::count_waiting(engine());
    // What happens to sales afterwards, each in its own unit of work.
    in_session([&](Session& s) {  // a void
        db::update(s, models::sale(), ids[1], {{"status", "voided"}, {"void_reason", "x"}});
    });
    in_session([&](Session& s) {  // a partial refund
        const auto line = s.query_one("SELECT MIN(id) FROM sale_lines WHERE sale_id = ?", {ids[2]})->get_int(std::size_t{0});
        db::update(s, models::sale_line(), line, {{"refunded_qty", std::int64_t{1}}});
        db::update(s, models::sale(), ids[2], {{"status", "partially_refunded"}});
    });
    in_session([&](Session& s) {  // deleted
        db::update(s, models::sale(), ids[3], {{"deleted_at", at("2025-06-11 10:00:00")}});
    });
    in_session([&](Session& s) {  // moved to another day, another till and cashier
        db::update(s, models::sale(), ids[5],
                   {{"created_at", at("2025-06-09 11:00:00")}, {"location_id", h.kiosk}, {"cashier_id", h.bob}});
    });
    in_session([&](Session& s) {  // a held sale completed, and a line added to a counted one
        db::update(s, models::sale(), ids[6], {{"status", "completed"}});
        add_row(s, models::sale_line(), {{"sale_id", ids[7]}, {"product_id", h.products[1]}, {"description", "late"},
                                         {"qty", std::int64_t{2}}, {"line_total_minor", std::int64_t{70}}});
        add_row(s, models::payment(), {{"sale_id", ids[7]}, {"method_code", std::string("mpesa")},
                                       {"amount_minor", std::int64_t{70}}});
    });
    in_session([&](Session& s) {  // a counted sale's payment changed, another's moved to a third sale
        const auto first = [&](std::int64_t sale_id) {
            return s.query_one("SELECT MIN(id) FROM payments WHERE sale_id = ?", {sale_id})->get_int(std::size_t{0});
        };
        db::update(s, models::payment(), first(ids[8]), {{"amount_minor", std::int64_t{5}}, {"method_code", std::string("card")}});
        db::update(s, models::payment(), first(ids[9]), {{"sale_id", ids[10]}});
    });
    in_session([&](Session& s) {  // arriving through sync: queued for nobody
        db::QueueNothing quiet(s);
        sale(s, h.org, h.main, h.bob, "completed", at("2025-06-04 13:00:00"), h.products, {{1, 3, 300}, {0, 1, 80}},
             100, h.promotions[1]);
    });
    in_session([&](Session& s) {  // written again in the unit of work that inserted it
        const auto id = sale(s, h.org, h.kiosk, h.ana, "held", at("2025-06-08 10:00:00"), h.products, {{1, 2, 150}, {0, 1, 60}});
        db::update(s, models::sale(), id, {{"status", "completed"}, {"created_at", at("2025-06-07 18:00:00")}});
        const auto line = s.query_one("SELECT MIN(id) FROM sale_lines WHERE sale_id = ?", {id})->get_int(std::size_t{0});
        db::update(s, models::sale_line(), line, {{"qty", std::int64_t{5}}, {"line_total_minor", std::int64_t{400}}});
        const auto paid = s.query_one("SELECT MIN(id) FROM payments WHERE sale_id = ?", {id})->get_int(std::size_t{0});
        db::update(s, models::payment(), paid, {{"method_code", std::string("mpesa")}});
    });
    // Months around June, their sales voided and refunded in part (the edge days of the long
    // ranges among them).
    const char* other_months[] = {"2025-03-14 09:00:00", "2025-03-14 11:00:00", "2025-03-20 10:00:00",
                                  "2025-07-05 10:00:00", "2025-07-20 11:00:00", "2025-07-20 13:00:00"};
    std::vector<std::int64_t> far;
    for (std::size_t i = 0; i < std::size(other_months); ++i) {
        far.push_back(in_session([&](Session& s) {
            return sale(s, h.org, h.main, h.ana, "completed", at(other_months[i]), h.products,
                        {{i % 3, 1 + static_cast<std::int64_t>(i), 40 + 7 * static_cast<std::int64_t>(i)}, {2, 120, 310}});
        }));
    }
    in_session([&](Session& s) {
        db::update(s, models::sale(), far[2], {{"status", "voided"}, {"void_reason", "x"}});
        db::update(s, models::sale(), far[4], {{"status", "partially_refunded"}});
        db::update(s, models::sale(), far[5], {{"status", "refunded"}});
    });
    // Other calendar years, one sale voided after it was counted.
    std::vector<std::int64_t> years;
    const char* other_years[] = {"2024-11-02 09:00:00", "2024-12-20 10:00:00", "2024-12-20 18:00:00",
                                 "2026-01-03 10:00:00"};
    for (std::size_t i = 0; i < std::size(other_years); ++i) {
        years.push_back(in_session([&](Session& s) {
            return sale(s, h.org, h.kiosk, h.bob, "completed", at(other_years[i]), h.products,
                        {{(i + 1) % 3, 2, 900 + 50 * static_cast<std::int64_t>(i)}, {i % 3, 1, 35}});
        }));
    }
    in_session([&](Session& s) { db::update(s, models::sale(), years[2], {{"status", "voided"}, {"void_reason", "x"}}); });
    in_session([&](Session& s) {  // renamed: one Cola apart, the cheese under the other's name
        db::update(s, models::product(), h.products[1], {{"name", "Lemonade"}});
        db::update(s, models::product(), h.products[2], {{"name", "Cola"}});
    });
    in_session([&](Session& s) {  // a product moved to another category, one left without any
        const auto food = add_row(s, models::category(), {{"organization_id", h.org}, {"name", "Food"}});
        db::update(s, models::product(), h.products[2], {{"category_id", food}});
        db::update(s, models::product(), h.products[0], {{"category_id", db::Value{}}});
    });
    // Read in the unit of work that wrote: the summary is brought up to date first (a sale and a
    // product moved into a category beside it).
    const std::vector<std::string> read_back = in_session([&](Session& s) {
        sale(s, h.org, h.main, h.ana, "completed", at("2025-06-10 12:00:00"), h.products, {{0, 2, 222}});
        const auto drinks = s.query_one("SELECT id FROM categories WHERE name = ?", {std::string("Drinks")});
        db::update(s, models::product(), h.products[1], {{"category_id", drinks->get_int(std::size_t{0})}});
        db::update(s, models::product(), h.products[2], {{"name", "Cheddar"}});
        auto f = figures(s, h);
        return f;
    });

    ASSERT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    const std::vector<std::string> while_waiting = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
    summary::count_waiting(engine());
    const std::vector<std::string> from_summary = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
    in_session([](Session& s) { summary::mark_stale(s); });
    const std::vector<std::string> from_sales = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
    EXPECT_EQ(while_waiting, from_sales);
    EXPECT_EQ(from_summary, from_sales);
    EXPECT_EQ(read_back, from_sales);

    summary::rebuild(engine());
    ASSERT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    EXPECT_EQ(in_session([&](Session& s) { return figures(s, h); }, db::Access::read), from_sales);

    // The figures really come from the summary: a changed summary row shows.
    for (const char* change : {"UPDATE sales_day_totals SET total_base_minor = total_base_minor + 1",
                               "UPDATE sales_day_categories SET total_minor = total_minor + 1",
                               "UPDATE sales_day_products SET product_name = 'Renamed'",
                               "UPDATE sales_day_promotions SET line_count = line_count + 1",
                               "UPDATE sales_year_products SET total_minor = total_minor + 1",
                               "UPDATE sales_year_names SET qty = qty + 1",
                               "UPDATE sales_day_payments SET pay_count = pay_count + 1"}) {
        in_session([&](Session& s) { s.execute(change); });
        EXPECT_NE(in_session([&](Session& s) { return figures(s, h); }, db::Access::read), from_sales) << change;
        summary::rebuild(engine());
    }

    // A counted sale removed outright is taken out where it was counted, its lines with it (the
    // day counted again from the rows): the summary stays current and equals the sales.
    in_session([&](Session& s) { models::delete_sale(s, ids[0]); });
    EXPECT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    EXPECT_FALSE(summary::rebuild_if_needed(engine()));
    const std::vector<std::string> after = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
    in_session([](Session& s) { summary::mark_stale(s); });
    EXPECT_EQ(after, in_session([&](Session& s) { return figures(s, h); }, db::Access::read));
}

// The largest products of a long range are found from the year's rows by their total and what
// the other rows add to each: they must equal those summed from the sales at every cut. Products
// whose place depends on those rows: one sold only on the range's days of the year before (no
// row in the year), one sold little in the year and much on those days, one with a line taken
// back there, one sold in both; two of equal totals at a cut, one whose sale still waits, and a
// range that ends inside a day.
TEST_P(SalesSummaryTest, TheLargestProductsOfALongRangeEqualTheSalesAtEveryCut) {
    in_session([](Session& s) { summary::ensure_tables(s); });
    const Shop h = in_session([](Session& s) { return set_up(s); });
    std::vector<std::int64_t> products;
    in_session([&](Session& s) {
        for (int i = 0; i < 24; ++i) {
            products.push_back(add_row(s, models::product(), {{"organization_id", h.org}, {"name", "P" + std::to_string(i)},
                                                              {"sku", "P" + std::to_string(i)},
                                                              {"cost_price_minor", 10 + i}}));
        }
    });
    auto sell = [&](const std::string& when, std::size_t product, std::int64_t qty, std::int64_t total) {
        in_session([&](Session& s) {
            sale(s, h.org, h.main, h.ana, "completed", at(when), products, {{product, qty, total}});
        });
    };
    // The year: products 0-19 on a day each, 7 and 8 alike.
    for (std::size_t i = 0; i < 20; ++i) {
        const std::string day = std::to_string(10 + i);
        const std::int64_t total = i == 8 ? 1000 - 40 * 7 : 1000 - 40 * static_cast<std::int64_t>(i);
        sell("2025-0" + std::to_string(2 + i % 7) + "-" + day + " 10:00:00", i, 1 + static_cast<std::int64_t>(i), total);
    }
    sell("2025-05-02 10:00:00", 20, 1, 10);    // little in the year...
    sell("2025-05-03 10:00:00", 21, 2, 500);   // ...a line taken back later
    sell("2025-05-04 10:00:00", 22, 3, 700);   // ...sold in both years
    sell("2025-12-31 20:00:00", 3, 9, 900);    // after the range's end, inside its last day
    // The year before: a day outside the range, then the range's days.
    sell("2024-12-05 10:00:00", 0, 1, 4000);
    sell("2024-12-21 10:00:00", 20, 4, 900);   // ...much on the range's days
    sell("2024-12-21 11:00:00", 21, -2, -450);
    sell("2024-12-22 10:00:00", 22, 2, 300);
    sell("2024-12-22 12:00:00", 23, 5, 5000);  // only there
    summary::count_waiting(engine());
    sell("2025-06-20 10:00:00", 19, 1, 650);   // still waiting when the figures are read
    const Bounds range{at("2024-12-20 00:00:00"), at("2025-12-31 18:00:00")};
    auto cuts = [&] {
        return in_session([&](Session& s) {
            std::vector<std::string> out;
            for (int n = 1; n <= 25; ++n) {
                const ReportRows rows = margin_by_product(s, h.org, range, n);
                out.push_back(rows_to_csv_string(rows.empty() ? std::vector<std::string>{} : rows.front().keys(), rows));
            }
            return out;
        }, db::Access::read);
    };
    ASSERT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    const std::vector<std::string> from_summary = cuts();
    in_session([](Session& s) { summary::mark_stale(s); });
    const std::vector<std::string> from_sales = cuts();
    ASSERT_EQ(from_summary.size(), from_sales.size());
    for (std::size_t i = 0; i < from_sales.size(); ++i) EXPECT_EQ(from_summary[i], from_sales[i]) << "cut at " << i + 1;
    // The sales themselves: the product sold only the year before leads, the tie is cut by key.
    EXPECT_NE(from_sales[0].find("P23"), std::string::npos) << from_sales[0];
}

// A sale removed outright while it still waits to be counted takes its waiting row with it: on
// SQLite the next sale gets the removed one's id and must wait under it in turn. Removed alone,
// and with a counted sale in the same unit of work.
TEST_P(SalesSummaryTest, ASaleRemovedWhileWaitingLeavesNoWaitingRow) {
    in_session([](Session& s) { summary::ensure_tables(s); });
    const Shop h = in_session([](Session& s) { return set_up(s); });
    auto checkout = [&](const char* when) {
        return in_session([&](Session& s) {
            return sale(s, h.org, h.main, h.ana, "completed", at(when), h.products, {{0, 1, 150}, {2, 500, 999}});
        });
    };
    auto waiting_rows = [&] {
        return in_session([](Session& s) { return s.query_one("SELECT COUNT(*) FROM sales_summary_waiting")->get_int(std::size_t{0}); },
                          db::Access::read);
    };
    const std::int64_t counted = checkout("2025-06-02 10:00:00");
    for (const bool with_counted : {false, true}) {
        summary::count_waiting(engine());
        const std::int64_t waiting = checkout("2025-06-03 11:00:00");
        ASSERT_EQ(waiting_rows(), 1);
        in_session([&](Session& s) {
            models::delete_sale(s, waiting);
            if (with_counted) models::delete_sale(s, counted);
        });
        EXPECT_EQ(waiting_rows(), 0) << with_counted;
        checkout("2025-06-04 12:00:00");  // on SQLite the removed sale's id again
        EXPECT_EQ(waiting_rows(), 1) << with_counted;
    }
    const std::vector<std::string> while_waiting = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
    summary::count_waiting(engine());
    EXPECT_EQ(waiting_rows(), 0);
    EXPECT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    const std::vector<std::string> from_summary = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
    in_session([](Session& s) { summary::mark_stale(s); });
    const std::vector<std::string> from_sales = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
    EXPECT_EQ(while_waiting, from_sales);
    EXPECT_EQ(from_summary, from_sales);
}

// A change to a sale is followed at the rate each side was counted at: a corrected exchange rate
// takes the lines out at the old rate and puts them in at the new one, and a waiting sale moved
// to another day is found there by the reports. Each change is made to a counted and to a
// waiting sale; the figures must equal those read from the sales while the sale waits, once it
// is counted, and after a rebuild.
TEST_P(SalesSummaryTest, RateCorrectionsAndMovesAreFollowedAtTheRateCounted) {
    in_session([](Session& s) { summary::ensure_tables(s); });
    const Shop h = in_session([](Session& s) { return set_up(s); });
    struct Case {
        const char* name;
        const char* created;                 // when the sale was made
        std::optional<std::int64_t> base;    // a corrected base total (the rate), if any
        std::optional<const char*> moved_to; // a corrected time, if any
        bool line_added = false;
    };
    const std::vector<Case> cases = {
        {"rate corrected", "2025-06-04 10:00:00", 38400, std::nullopt},
        {"rate corrected and moved to another day", "2025-06-05 11:00:00", 38900, "2025-06-08 09:00:00"},
        {"rate corrected with a line added", "2025-06-06 12:00:00", 40000, std::nullopt, true},
        {"moved into a range it was outside of", "2025-06-11 10:00:00", std::nullopt, "2025-06-05 10:00:00"},
        {"moved to another year", "2025-06-03 09:00:00", std::nullopt, "2024-12-20 10:00:00"},
    };
    auto foreign_sale = [&](const char* when) {
        return in_session([&](Session& s) {
            // 600 dollars at 63.50: the lines' base totals are shares of 38100.
            return sale(s, h.org, h.main, h.ana, "completed", at(when), h.products, {{0, 2, 250}, {1, 1, 350}}, 6350);
        });
    };
    auto change = [&](std::int64_t id, const Case& c) {
        in_session([&](Session& s) {
            Record r;
            if (c.base) r.set("total_base_minor", *c.base).set("tax_minor", *c.base / 7);
            if (c.moved_to) r.set("created_at", at(*c.moved_to));
            if (!r.empty()) db::update(s, models::sale(), id, r);
            if (c.line_added) {
                add_row(s, models::sale_line(), {{"sale_id", id}, {"product_id", h.products[2]}, {"description", "late"},
                                                 {"qty", std::int64_t{500}}, {"line_total_minor", std::int64_t{0}}});
            }
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t counted = foreign_sale(c.created);
        summary::count_waiting(engine());
        const std::int64_t waiting = foreign_sale(c.created);
        change(counted, c);
        change(waiting, c);
        const auto while_waiting = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
        summary::count_waiting(engine());
        const auto from_summary = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
        ASSERT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
        in_session([](Session& s) { summary::mark_stale(s); });
        const auto from_sales = in_session([&](Session& s) { return figures(s, h); }, db::Access::read);
        EXPECT_EQ(while_waiting, from_sales);
        EXPECT_EQ(from_summary, from_sales);
        summary::rebuild(engine());
        EXPECT_EQ(in_session([&](Session& s) { return figures(s, h); }, db::Access::read), from_sales);
    }
}

// The breakdown by product name against the lines summed by name here, from the sales alone:
// three products of one name, a product renamed onto it and one renamed away from its counted
// name, a line taken back, a name whose lines net to nothing, two names of equal total (ordered
// by name), a sale in another currency (its lines at the base ratio, rounded), a voided sale, one
// outside the range, another organisation's and one still waiting; over two weeks (its first
// day partial), a long range (read from the yearly rows) and every cut of the whole history.
TEST_P(SalesSummaryTest, TheBreakdownByNameEqualsTheLinesSummedByName) {
    in_session([](Session& s) { summary::ensure_tables(s); });
    const Shop h = in_session([](Session& s) { return set_up(s); });
    const std::vector<const char*> names = {"Tea", "Tea", "Tea", "Oolong", "Rooibos", "Mate", "Cocoa", "Sencha", "Bancha"};
    std::vector<std::int64_t> p;
    in_session([&](Session& s) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            p.push_back(add_row(s, models::product(), {{"organization_id", h.org}, {"name", std::string(names[i])},
                                                       {"sku", "N" + std::to_string(i)}}));
        }
    });
    struct Sold {
        const char* when;
        std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> lines;  // product, qty, total
        std::int64_t base_percent = 100;
        const char* status = "completed";
    };
    const std::vector<Sold> sold = {
        {"2025-05-29 14:00:00", {{0, 2, 500}, {3, 1, 900}}},             // on the first day
        {"2025-05-28 10:00:00", {{0, 7, 7000}}},                          // before the two weeks
        {"2025-06-01 09:00:00", {{1, 1, 333}, {4, 3, 1200}}, 6350},       // in dollars
        {"2025-06-02 12:00:00", {{2, 4, 800}, {5, 2, 450}, {6, 1, 450}}}, // Mate and Cocoa alike
        {"2025-06-03 18:00:00", {{5, -1, -200}, {6, -1, -200}}},          // taken back
        {"2025-06-04 11:00:00", {{7, 1, 300}, {7, -1, -300}}},            // nets to nothing
        {"2025-06-05 10:00:00", {{8, 5, 1000}}, 100, "voided"},
        {"2025-06-06 16:00:00", {{1, 2, 199}, {8, 1, 125}}, 3333},        // rounded at the base ratio
        {"2025-06-11 14:30:00", {{3, 1, 250}, {0, 1, 120}}},              // today, before the range ends
        {"2025-06-11 16:00:00", {{2, 9, 9000}}},                          // after it ends
    };
    for (const Sold& x : sold) {
        in_session([&](Session& s) { sale(s, h.org, h.main, h.ana, x.status, at(x.when), p, x.lines, x.base_percent); });
    }
    in_session([&](Session& s) { sale(s, h.other, h.main, h.ana, "completed", at("2025-06-02 12:00:00"), p, {{0, 1, 5000}}); });
    summary::count_waiting(engine());
    in_session([&](Session& s) {  // after their days were counted
        db::update(s, models::product(), p[3], {{"name", std::string("Tea")}});
        db::update(s, models::product(), p[4], {{"name", std::string("Chai")}});
    });
    in_session([&](Session& s) { sale(s, h.org, h.kiosk, h.bob, "completed", at("2025-06-09 13:00:00"), p, {{4, 1, 650}, {0, 1, 80}}); });

    const std::vector<Bounds> ranges = {range_bounds(14, NOW), {at("2025-01-01 00:00:00"), at("2025-06-11 15:00:00")}, {}};
    auto expected = [&](Session& s, const Bounds& b, int limit) {
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> by_name;  // qty, total
        for (const db::Row& r : s.query("SELECT p.name, l.qty, l.line_total_minor, s.total_minor, s.total_base_minor,"
                                        " s.created_at FROM sale_lines l JOIN sales s ON s.id = l.sale_id"
                                        " JOIN products p ON p.id = l.product_id"
                                        " WHERE s.organization_id = ? AND s.status = 'completed' AND s.deleted_at IS NULL",
                                        {h.org})) {
            const DateTime when = *r.get_opt_datetime(5);
            if ((b.start && when < *b.start) || (b.end && when > *b.end)) continue;
            auto& sums = by_name[r.get_text(0)];
            sums.first += r.get_int(1);
            sums.second += summary::to_base(r.get_int(2), r.get_int(3), r.get_int(4));
        }
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows;
        for (const auto& [name, sums] : by_name) rows.emplace_back(name, sums.first, sums.second);
        std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return std::get<2>(x) > std::get<2>(y); });
        ReportRows out;
        for (const auto& [name, qty, total] : rows) out.push_back(ReportRow{{"name", name}, {"qty", qty}, {"total_minor", total}});
        if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
        return rows_to_csv_string({"name", "qty", "total_minor"}, out);
    };
    auto compare = [&](const char* state) {
        in_session([&](Session& s) {
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                // A bounded range lists up to 200 names whatever the limit asked; the whole history is cut.
                for (int limit = ranges[i].start ? 200 : 1; limit <= (ranges[i].start ? 200 : 10); ++limit) {
                    EXPECT_EQ(rows_to_csv_string({"name", "qty", "total_minor"}, sales_by_product(s, h.org, limit, ranges[i])),
                              expected(s, ranges[i], limit))
                        << state << ", range " << i << ", limit " << limit;
                }
            }
        }, db::Access::read);
    };
    ASSERT_TRUE(in_session([](Session& s) { return summary::is_current(s); }));
    compare("one sale waiting");
    summary::count_waiting(engine());
    compare("all counted");
    in_session([](Session& s) { summary::mark_stale(s); });
    compare("read from the sales");
    // The data holds what the cases are about: Tea gathers four products, Chai replaced Rooibos.
    const std::string two_weeks = in_session([&](Session& s) { return expected(s, ranges[0], 200); });
    EXPECT_NE(two_weeks.find("Chai"), std::string::npos);
    EXPECT_EQ(two_weeks.find("Rooibos"), std::string::npos);
    EXPECT_NE(two_weeks.find("Sencha,0,0"), std::string::npos) << two_weeks;
}

TAVRIN_DB_TEST_SUITE(SalesSummaryTest);

// The counter looks before it locks: with nothing waiting it leaves alone a local file whose
// write lock another connection holds (a long import), where taking the lock would wait the busy
// time out and fail. With a sale waiting it does need the lock.
class CounterOnALockedFile : public ::testing::TestWithParam<tavrin::testing::DbBackend> {};

TEST_P(CounterOnALockedFile, NothingWaitingNeedsNoWriteLock) {
    if (const auto why = tavrin::testing::db_backend_unavailable(GetParam())) GTEST_SKIP() << *why;
    tavrin::testing::TestDatabase database(GetParam());
    db::session_scope(*database.engine(), [](Session& s) { summary::ensure_tables(s); });
    const Shop h = db::session_scope(*database.engine(), [](Session& s) { return set_up(s); });
    db::SqliteOptions impatient;
    impatient.path = database.sqlite_path();
    impatient.passphrase = database.passphrase();
    impatient.busy_timeout = std::chrono::milliseconds(50);
    const auto counting = db::make_sqlite_engine(impatient);

    auto importer = database.open_engine();
    auto hold = [&] {
        auto lease = importer->acquire();
        lease->connection().begin(true);
        return lease;
    };
    {
        const auto held = hold();
        EXPECT_EQ(summary::count_waiting(*counting), 0);
    }
    db::session_scope(*database.engine(), [&](Session& s) {
        sale(s, h.org, h.main, h.ana, "completed", NOW, h.products, {{0, 1, 150}});
    });
    {
        const auto held = hold();
        EXPECT_THROW(summary::count_waiting(*counting), db::DbError);
    }
    EXPECT_EQ(summary::count_waiting(*counting), 1);
    counting->dispose();
}

// The count commits without waiting for the disk (a lost count leaves its sales waiting), but the
// connection goes back to the pool as it came: the till's next sale on it waits for the disk.
TEST_P(CounterOnALockedFile, TheCountsConnectionIsLentAgainWaitingForTheDisk) {
    if (const auto why = tavrin::testing::db_backend_unavailable(GetParam())) GTEST_SKIP() << *why;
    tavrin::testing::TestDatabase database(GetParam());
    auto& engine = *database.engine();
    db::session_scope(engine, [](Session& s) { summary::ensure_tables(s); });
    const Shop h = db::session_scope(engine, [](Session& s) { return set_up(s); });
    auto synchronous = [&] {
        // The pool lends the connection given back last: the count's.
        auto lease = engine.acquire();
        return lease->connection().query("PRAGMA synchronous").front().get_int(std::size_t{0});
    };
    const std::int64_t full = synchronous();
    ASSERT_EQ(full, 2);
    for (const bool waiting : {true, false}) {
        if (waiting) {
            db::session_scope(engine, [&](Session& s) {
                sale(s, h.org, h.main, h.ana, "completed", NOW, h.products, {{0, 1, 150}});
            });
        }
        EXPECT_EQ(summary::count_waiting(engine), waiting ? 1 : 0);
        EXPECT_EQ(synchronous(), full) << waiting;
    }
}

// The server's count is the counter's second unit of work after each sale, and a till's sales
// seconds apart are each counted alone: every statement of it is an exchange with the server. So
// it asks what it needs of its sales in one statement and writes every summary table in one
// (the state, the sales taken off the list, one read, one write), whatever the sales hold.
class LoneServerCount : public ::testing::Test {
protected:
    // Passes everything on and counts the statements run inside units of work that write.
    class Counting final : public db::Engine {
    public:
        explicit Counting(std::shared_ptr<db::Engine> inner) : inner_(std::move(inner)) {}
        db::Backend backend() const override { return inner_->backend(); }
        std::unique_ptr<db::ConnectionLease> acquire() override {
            return std::make_unique<Lease>(inner_->acquire(), *this);
        }
        void dispose() override { inner_->dispose(); }
        int statements = 0;
        int units = 0;

    private:
        class Statement final : public db::Statement {
        public:
            Statement(db::Statement& inner, Counting& counts) : inner_(inner), counts_(counts) {}
            std::vector<db::Row> query(const db::Params& params) override {
                ++counts_.statements;
                return inner_.query(params);
            }
            std::int64_t execute(const db::Params& params) override {
                ++counts_.statements;
                return inner_.execute(params);
            }

        private:
            db::Statement& inner_;
            Counting& counts_;
        };
        class Connection final : public db::Connection {
        public:
            Connection(db::Connection& inner, Counting& counts) : inner_(inner), counts_(counts) {}
            db::Backend backend() const override { return inner_.backend(); }
            db::Statement& prepare(std::string_view sql) override {
                db::Statement& s = inner_.prepare(sql);
                auto& slot = wrapped_[&s];
                if (!slot) slot = std::make_unique<Statement>(s, counts_);
                return *slot;
            }
            void execute_script(std::string_view sql) override {
                ++counts_.statements;
                inner_.execute_script(sql);
            }
            std::int64_t last_insert_id() override { return inner_.last_insert_id(); }
            void begin(bool write) override {
                if (write) ++counts_.units;
                inner_.begin(write);
            }
            void commit() override { inner_.commit(); }
            void rollback() override { inner_.rollback(); }
            bool in_transaction() const override { return inner_.in_transaction(); }
            bool ping() override { return inner_.ping(); }
            bool compound_statements() const override { return inner_.compound_statements(); }

        private:
            db::Connection& inner_;
            Counting& counts_;
            std::unordered_map<db::Statement*, std::unique_ptr<Statement>> wrapped_;
        };
        class Lease final : public db::ConnectionLease {
        public:
            Lease(std::unique_ptr<db::ConnectionLease> inner, Counting& counts)
                : inner_(std::move(inner)), connection_(inner_->connection(), counts) {}
            db::Connection& connection() override { return connection_; }
            void discard() override { inner_->discard(); }

        private:
            std::unique_ptr<db::ConnectionLease> inner_;
            Connection connection_;
        };
        std::shared_ptr<db::Engine> inner_;
    };
};

TEST_F(LoneServerCount, TakesFourStatementsWhateverItsSalesHold) {
    TAVRIN_REQUIRE_DB_BACKEND(tavrin::testing::DbBackend::mysql);
    tavrin::testing::TestDatabase database(tavrin::testing::DbBackend::mysql);
    auto& engine = *database.engine();
    db::session_scope(engine, [](Session& s) { summary::ensure_tables(s); });
    const Shop h = db::session_scope(engine, [](Session& s) { return set_up(s); });
    auto in_session = [&](auto&& fn) { return db::session_scope(engine, fn); };
    // Every product sold and counted once, so what each counts under is already recorded.
    in_session([&](Session& s) { sale(s, h.org, h.main, h.ana, "completed", NOW, h.products, {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}}); });
    summary::count_waiting(engine);
    struct Case {
        const char* what;
        int sales;
        std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> lines;
        std::int64_t base_percent;
        bool promotion;
    };
    const std::vector<Case> cases = {
        {"one line", 1, {{0, 1, 150}}, 100, false},
        {"ten lines, a promotion, another currency", 1,
         {{0, 1, 150}, {1, 2, 300}, {2, 3, 450}, {0, 1, 10}, {1, 1, 20}, {2, 5, 30}, {0, 2, 40}, {1, 1, 50}, {2, 1, 60}, {0, 9, 70}},
         6350, true},
        {"three sales counted together", 3, {{0, 1, 150}, {2, 2, 500}}, 100, true},
    };
    Counting counting(database.engine());
    for (const Case& c : cases) {
        for (int i = 0; i < c.sales; ++i) {
            in_session([&](Session& s) {
                sale(s, h.org, i % 2 ? h.kiosk : h.main, h.ana, "completed", NOW, h.products, c.lines, c.base_percent,
                     c.promotion ? std::optional<std::int64_t>(h.promotions[0]) : std::nullopt);
            });
        }
        counting.statements = counting.units = 0;
        EXPECT_EQ(summary::count_waiting(counting), c.sales) << c.what;
        EXPECT_EQ(counting.units, 1) << c.what;
        EXPECT_LE(counting.statements, 4) << c.what;
    }
    // What those counts wrote is what the sales hold.
    const auto counted = in_session([&](Session& s) { return figures(s, h); });
    summary::rebuild(engine);
    EXPECT_EQ(in_session([&](Session& s) { return figures(s, h); }), counted);
}

INSTANTIATE_TEST_SUITE_P(LocalFiles, CounterOnALockedFile,
                         ::testing::Values(tavrin::testing::DbBackend::sqlite_plain,
                                           tavrin::testing::DbBackend::sqlite_encrypted),
                         ::tavrin::testing::DbBackendName());

}  // namespace
