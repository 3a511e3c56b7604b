/*
 * Checks the stock lists, counts, valuation, expiry states and period figures against hand-worked
 * numbers and against one another. Tests fill a small two-shop world through seed, product and
 * stock, then read it back inside units of work opened by in_session. Reading order matters:
 * list_balances creates missing balance rows at 0 while the counts do not, so a count is taken
 * before the list it is compared with and again after it. The later tests split their steps into
 * separate units of work, because the low-stock count relies on facts that are settled at commit.
 */
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/sync/cycle.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace tavrin::services::stock;
namespace db = tavrin::db;
namespace models = db::models;
using db::Date;
using db::DateTime;
using db::Record;
using db::Session;
using tavrin::utils::Decimal;
using namespace std::chrono;

namespace {

using tavrin::testing::add_row;

// The parse result is dereferenced unchecked here and in day, so the text must be a valid time or
// date.
DateTime at(std::string_view text) { return *db::parse_datetime(text); }
Date day(std::string_view text) { return *db::parse_date(text); }

// One organisation with the default location A and a second location B; another organisation
// with location X.
struct World {
    std::int64_t org = 0;
    std::int64_t other_org = 0;
    std::int64_t loc_a = 0;
    std::int64_t loc_b = 0;
    std::int64_t loc_x = 0;
};

// Builds the two shops. The locations are inserted and named so that the default-first rule is the
// one thing that can put A ahead of B.
World seed(Session& s) {
    World w;
    w.org = add_row(s, models::organization(), {{"name", "Shop"}});
    w.other_org = add_row(s, models::organization(), {{"name", "Elsewhere"}});
    // B is inserted before A and its name sorts before "Z main", so ordering by id or by name
    // would both put B first.
    w.loc_b = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "B"}, {"is_default", false}});
    // is_default is left to the column's default, which makes this the default location; the grid
    // test checks that it reads back as true.
    w.loc_a = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Z main"}});
    w.loc_x = add_row(s, models::location(), {{"organization_id", w.other_org}, {"name", "X"}});
    return w;
}

// Product settings for designated initialisers, which must follow the order of the fields:
// .threshold before .tracked before .cost. Fields left out keep the values given here.
struct P {
    std::string name;
    // A quantity at or below this is low. With 5 a product without stock is low, with 0 it still
    // is (0 <= 0), and with -1 it is not.
    std::int64_t threshold = 5;
    bool tracked = true;
    // Minor units of the cost's currency, for one piece, or for one kilogram when sold_by is
    // "weight".
    std::int64_t cost = 0;
    // With "weight" the quantities are grams: 1250 at a cost of 1999 is worth 1999 x 1.25.
    std::string sold_by = "unit";
    std::optional<std::string> barcode{};
};

std::int64_t product(Session& s, std::int64_t org, const P& p) {
    Record r{{"organization_id", org}, {"name", p.name}, {"sku", "SKU-" + p.name}, {"low_stock_threshold", p.threshold},
             {"track_stock", p.tracked}, {"cost_price_minor", p.cost}, {"sold_by", p.sold_by}};
    // Set only when given, so that a product without a barcode leaves the column to its default.
    if (p.barcode) r.set("barcode", *p.barcode);
    return add_row(s, models::product(), std::move(r));
}

// Adds to the quantity held rather than setting it, so two calls for one product add up. Going
// below zero is allowed because several tests need an oversold product, such as one at -2.
void stock(Session& s, std::int64_t loc, std::int64_t prod, std::int64_t qty) {
    DeltaOptions o;
    o.allow_negative = true;
    apply_delta(s, loc, prod, qty, REASON_ADJUSTMENT, o);
}

// Keeps the order of the items, so comparing the result checks the sorting as well as the content.
std::vector<std::string> names(const std::vector<BalanceItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.product.name);
    return out;
}

class StockViewsTest : public tavrin::testing::DbTest {};

// At A the quantities are 5, none, -2, 6, none and an untracked -1, against a threshold of 5. Low
// takes 5, -2 and the two without a row, which makes 4; out of stock means exactly 0, and negative
// means below 0 among tracked products.
TEST_P(StockViewsTest, LowOutAndNegativeListsAndTheirCount) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto at_five = product(s, w.org, {.name = "At five"});
        const auto at_zero = product(s, w.org, {.name = "At zero"});
        const auto below = product(s, w.org, {.name = "Below"});
        const auto plenty = product(s, w.org, {.name = "Plenty"});
        product(s, w.org, {.name = "Never stocked"});
        const auto untracked = product(s, w.org, {.name = "Untracked", .tracked = false});
        product(s, w.other_org, {.name = "Foreign"});
        stock(s, w.loc_a, at_five, 5);
        stock(s, w.loc_a, below, -2);
        stock(s, w.loc_a, plenty, 6);
        stock(s, w.loc_a, untracked, -1);
        (void)at_zero;

        // The count reads without creating rows and agrees with the list.
        EXPECT_EQ(low_stock_count(s, w.loc_a), 4);
        // There are 4 rows at this point, one for each product moved at A. The two products
        // without a movement get theirs from the lists below, which is why the last row count
        // expects 2 more.
        const std::int64_t rows_before = s.query_one("SELECT COUNT(*) FROM stock_balances")->get_int(std::size_t{0});
        EXPECT_EQ(names(low_stock_items(s, w.loc_a)),
                  (std::vector<std::string>{"At five", "At zero", "Below", "Never stocked"}));
        EXPECT_EQ(names(out_of_stock_items(s, w.loc_a)), (std::vector<std::string>{"At zero", "Never stocked"}));
        EXPECT_EQ(names(negative_stock_items(s, w.loc_a)), (std::vector<std::string>{"Below"}));
        // The dashboard's first ones by name, the never stocked among them, without creating rows.
        const std::int64_t rows_listed = s.query_one("SELECT COUNT(*) FROM stock_balances")->get_int(std::size_t{0});
        EXPECT_EQ(names(first_low_stock_items(s, w.loc_a, 3)), (std::vector<std::string>{"At five", "At zero", "Below"}));
        // Nothing was stocked at B, so all five tracked products stand at 0 there and even Plenty
        // is low. The limit of 9 is more than there are, so the whole list comes back.
        EXPECT_EQ(names(first_low_stock_items(s, w.loc_b, 9)),
                  (std::vector<std::string>{"At five", "At zero", "Below", "Never stocked", "Plenty"}));
        EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM stock_balances")->get_int(std::size_t{0}), rows_listed);
        // Listing created the missing balances at 0, one per product of the organisation.
        const auto all = list_balances(s, w.loc_a);
        EXPECT_EQ(names(all), (std::vector<std::string>{"At five", "At zero", "Below", "Never stocked", "Plenty",
                                                        "Untracked"}));
        // A non-zero id shows that the balance is a stored row and not a 0 filled in for display.
        for (const auto& item : all) EXPECT_NE(item.balance.id, 0) << item.product.name;
        EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM stock_balances")->get_int(std::size_t{0}), rows_before + 2);
        // With every row in place the count and the lists read the balances by quantity.
        EXPECT_EQ(low_stock_count(s, w.loc_a), 4);
        EXPECT_EQ(names(out_of_stock_items(s, w.loc_a)), (std::vector<std::string>{"At zero", "Never stocked"}));
        EXPECT_EQ(names(negative_stock_items(s, w.loc_a)), (std::vector<std::string>{"Below"}));
    });
}

// The filter trims the text, ignores case beyond ASCII, and looks in the name, the SKU and the
// barcode. Each search below exercises one of these.
TEST_P(StockViewsTest, TextFilterIsCaseFreeAndLiteral) {
    in_session([](Session& s) {
        const World w = seed(s);
        product(s, w.org, {.name = "Milk 1L", .barcode = "5601234"});
        product(s, w.org, {.name = "100% Juice"});
        product(s, w.org, {.name = "1000 Juice"});
        product(s, w.org, {.name = "ÓLEO VEGETAL"});
        EXPECT_EQ(names(list_balances(s, w.loc_a, " mILK ")), (std::vector<std::string>{"Milk 1L"}));
        EXPECT_EQ(names(list_balances(s, w.loc_a, "óleo")), (std::vector<std::string>{"ÓLEO VEGETAL"}));
        // Matches inside the barcode 5601234; no name or SKU contains these digits.
        EXPECT_EQ(names(list_balances(s, w.loc_a, "01234")), (std::vector<std::string>{"Milk 1L"}));
        EXPECT_EQ(names(list_balances(s, w.loc_a, "sku-100")), (std::vector<std::string>{"100% Juice", "1000 Juice"}));
        // The percent sign is matched as itself. Taken as a SQL wildcard it would let "0%" match
        // "1000 Juice" too.
        EXPECT_EQ(names(list_balances(s, w.loc_a, "0%")), (std::vector<std::string>{"100% Juice"}));
    });
}

// One grid row for each tracked product, with a cell for each live location of the organisation.
// Bags is untracked and gets no row.
TEST_P(StockViewsTest, WarehouseGridInLocationOrder) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto p1 = product(s, w.org, {.name = "Apples", .threshold = 3});
        const auto p2 = product(s, w.org, {.name = "Bread", .threshold = 0});
        product(s, w.org, {.name = "Bags", .tracked = false});
        stock(s, w.loc_a, p1, 10);
        stock(s, w.loc_b, p1, 2);
        stock(s, w.loc_b, p2, 4);

        const auto grid = list_balances_by_warehouse(s, w.org);
        ASSERT_EQ(grid.size(), 2u);
        EXPECT_EQ(grid[0].product.name, "Apples");
        ASSERT_EQ(grid[0].by_warehouse.size(), 2u);
        EXPECT_EQ(grid[0].by_warehouse[0].location.id, w.loc_a);  // the default first
        EXPECT_EQ(grid[0].by_warehouse[0].location.name, "Z main");
        EXPECT_TRUE(grid[0].by_warehouse[0].location.is_default);
        EXPECT_FALSE(grid[0].by_warehouse[1].location.is_default);
        EXPECT_EQ(grid[0].by_warehouse[0].qty, 10);
        EXPECT_EQ(grid[0].by_warehouse[1].qty, 2);
        EXPECT_EQ(grid[0].total_qty, 12);
        // Bread has no balance at A, which counts as 0, so its total is the 4 held at B.
        EXPECT_EQ(grid[1].total_qty, 4);

        // X belongs to the other organisation and is dropped from the requested locations, leaving
        // one cell for each product.
        const auto only_b = list_balances_by_warehouse(s, w.org, "", std::vector<std::int64_t>{w.loc_b, w.loc_x});
        ASSERT_EQ(only_b.size(), 2u);
        ASSERT_EQ(only_b[0].by_warehouse.size(), 1u);
        // The total covers the requested locations alone: 2 at B, without the 10 at A.
        EXPECT_EQ(only_b[0].total_qty, 2);
        // When no requested location belongs to the organisation the grid is empty, rather than
        // products with no cells.
        EXPECT_TRUE(list_balances_by_warehouse(s, w.org, "", std::vector<std::int64_t>{w.loc_x}).empty());

        const auto low = low_stock_by_warehouse(s, w.org);
        ASSERT_EQ(low.size(), 2u);  // Apples at B (2 <= 3), Bread at A (0 <= 0)
        EXPECT_EQ(low[0].product.id, p1);
        EXPECT_EQ(low[0].location.id, w.loc_b);
        EXPECT_EQ(low[0].location.name, "B");
        EXPECT_EQ(low[0].product.low_stock_threshold, 3);
        EXPECT_EQ(low[1].product.id, p2);
        EXPECT_EQ(low[1].location.id, w.loc_a);
        EXPECT_EQ(low[1].qty, 0);
    });
}

// The low-stock count of each location is the rows the low-stock list shows there and the
// dashboard's count of that location: one rule, whether a location is stocked or not.
TEST_P(StockViewsTest, LowStockCountsPerLocationAreTheRowsListedThere) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto low_at_b = product(s, w.org, {.name = "Apples", .threshold = 3});
        const auto plenty = product(s, w.org, {.name = "Bread", .threshold = 1});
        product(s, w.org, {.name = "Bags", .tracked = false});
        product(s, w.other_org, {.name = "Foreign"});
        stock(s, w.loc_a, low_at_b, 10);
        stock(s, w.loc_b, low_at_b, 2);
        stock(s, w.loc_a, plenty, 5);
        stock(s, w.loc_b, plenty, 5);
        // This location is removed before the counts are read. Had it been counted, both tracked
        // products would be low there, at 0 against thresholds of 3 and 1.
        const std::int64_t removed = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Gone"}});
        db::soft_delete(s, models::location(), removed);

        const auto counts = low_stock_counts(s, w.org);
        ASSERT_EQ(counts.size(), 2u);  // the live locations, the default first
        EXPECT_EQ(counts[0].location.id, w.loc_a);
        EXPECT_EQ(counts[1].location.id, w.loc_b);
        // A holds 10 Apples against 3 and 5 Bread against 1, so nothing is low and the location is
        // still listed with a count of 0. At B the 2 Apples fall under their 3.
        EXPECT_EQ(counts[0].count, 0);
        EXPECT_EQ(counts[1].count, 1);
        std::int64_t total = 0;
        for (const auto& at : counts) {
            // A page of 100 from offset 0 is larger than the few products here, so its size is the
            // full number of rows.
            EXPECT_EQ(at.count, static_cast<std::int64_t>(low_stock_page(s, w.org, at.location.id, {}, {100, 0}).size()))
                << at.location.name;
            EXPECT_EQ(at.count, low_stock_count(s, at.location.id)) << at.location.name;
            total += at.count;
        }
        EXPECT_EQ(total, static_cast<std::int64_t>(low_stock_page(s, w.org, std::nullopt, {}, {100, 0}).size()));
        EXPECT_EQ(low_stock_counts(s, w.other_org).at(0).count, 1);  // "Foreign", never stocked at X
    });
}

// A location's value counts untracked goods and subtracts oversold ones, while an organisation's
// value leaves untracked goods out. Weighed goods are priced per kilogram and rounded to a whole
// minor unit.
TEST_P(StockViewsTest, ValuationCountsWeighedGoodsPerKilogram) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto pieces = product(s, w.org, {.name = "Pieces", .cost = 250});
        const auto cheese = product(s, w.org, {.name = "Cheese", .cost = 1999, .sold_by = "weight"});
        const auto bags = product(s, w.org, {.name = "Bags", .tracked = false, .cost = 10});
        const auto owed = product(s, w.org, {.name = "Owed", .cost = 100});
        stock(s, w.loc_a, pieces, 4);     // 1,000
        stock(s, w.loc_a, cheese, 1250);  // 1999 x 1.25 = 2498.75 -> 2,499
        stock(s, w.loc_a, bags, 3);       // 30, untracked but at the location
        stock(s, w.loc_a, owed, -2);      // -200
        stock(s, w.loc_b, cheese, 250);   // 499.75 -> 500
        stock(s, w.loc_b, bags, 100);

        EXPECT_EQ(tavrin::services::qty::line_extended_minor("weight", 1250, 1999), 2499);
        EXPECT_EQ(stock_valuation_minor(s, w.loc_a), 1000 + 2499 + 30 - 200);
        EXPECT_EQ(stock_valuation_minor(s, w.loc_b), 500 + 1000);
        // The text narrows the value to Cheese, 1,250 g at 1999 per kilogram.
        EXPECT_EQ(stock_valuation_minor(s, w.loc_a, std::nullopt, "chee"), 2499);
        // The organisation: tracked products only, a weighed total of 1,500 g is 2998.5 -> 2,999.
        EXPECT_EQ(stock_valuation_minor(s, std::nullopt, w.org), 1000 + 2999 - 200);
        // A cost kept in another currency is converted to the base at its current rate, with
        // each currency's decimal places: 3 x 2.50 USD (cents) at 63.5 = 476.25 MZN -> 47,625;
        // 2 x 7 JPY (no decimals) at 0.4 = 5.60 MZN -> 560.
        add_row(s, models::currency(), {{"code", "MZN"}, {"symbol", "MT"}, {"is_base", true}});
        add_row(s, models::currency(), {{"code", "USD"}, {"symbol", "$"}});
        // With no decimal places the cost of 7 is seven whole units of the currency, not
        // hundredths. Dividing it by 100 would make the 560 below come out as about 6.
        add_row(s, models::currency(), {{"code", "JPY"}, {"symbol", "Y"}, {"decimal_places", 0}});
        // The rate took effect in the past, so it is the current one when the value is read.
        add_row(s, models::exchange_rate(), {{"currency_code", "USD"}, {"rate_to_base", Decimal::parse("63.5")},
                                             {"effective_at", at("2020-01-01 00:00:00")}});
        add_row(s, models::exchange_rate(), {{"currency_code", "JPY"}, {"rate_to_base", Decimal::parse("0.4")},
                                             {"effective_at", at("2020-01-01 00:00:00")}});
        const auto usd = product(s, w.org, {.name = "Imported", .cost = 250});
        // P has no currency field, so the currency is set by an update after the insert.
        db::update(s, models::product(), usd, {{"currency_code", "USD"}});
        const auto jpy = product(s, w.org, {.name = "Far imported", .cost = 7});
        db::update(s, models::product(), jpy, {{"currency_code", "JPY"}});
        stock(s, w.loc_b, usd, 3);
        stock(s, w.loc_b, jpy, 2);
        // The first two amounts are those from before the currencies were added, so goods without
        // a foreign currency are not converted.
        EXPECT_EQ(stock_valuation_minor(s, w.loc_b), 500 + 1000 + 47625 + 560);
        // With neither a location nor an organisation there is nothing to value. The call must
        // throw, and the error code is compared because callers can tell errors apart by it.
        try {
            stock_valuation_minor(s, std::nullopt, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const tavrin::Error& e) {
            EXPECT_EQ(e.code(), "location_or_org_required");
        }
    });
}

// Dates are set against a fixed today, so the states do not depend on when the test runs. The
// warning window includes its last day: 30 days ahead is soon, 31 days ahead with a window of 30
// is not.
TEST_P(StockViewsTest, ExpiryStatesAndLists) {
    in_session([](Session& s) {
        const World w = seed(s);
        const Date today = day("2025-06-10");
        // The name is used as the SKU too, and the list's names are what the results are compared
        // by.
        auto expiring = [&](const char* name, const char* date, std::int64_t warn) {
            return add_row(s, models::product(), {{"organization_id", w.org}, {"name", name}, {"sku", name},
                                                  {"expiry_date", day(date)}, {"expiry_warn_days", warn}});
        };
        // A window of 0 does not switch the warning off; the product is still reported 30 days
        // ahead.
        expiring("In 30 days, window 0", "2025-07-10", 0);
        expiring("In 31 days", "2025-07-11", 30);
        expiring("In 8 days, window 7", "2025-06-18", 7);
        expiring("Today", "2025-06-10", 7);
        expiring("Yesterday", "2025-06-09", 7);
        // A negative window has no effect on a date already past: the product is expired all the
        // same.
        expiring("Long gone", "2024-01-01", -5);
        product(s, w.org, {.name = "No date"});

        const auto items = expiring_items(s, w.org, today);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& i : items) got.emplace_back(i.product.name, i.status);
        // Ordered by expiry date, the earliest first, which puts the expired ones ahead of those
        // still to come.
        EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Long gone", "expired"},
                                                                          {"Yesterday", "expired"},
                                                                          {"Today", "soon"},
                                                                          {"In 30 days, window 0", "soon"}}));
        EXPECT_EQ(expiring_count(s, w.org, today), 4);
        EXPECT_EQ(expired_items(s, w.org, today).size(), 2u);
        EXPECT_EQ(near_expiry_items(s, w.org, today).size(), 2u);
        // Three names contain "window" or a date near it, but of the two that do contain the word
        // just the one 30 days ahead is due; the one 8 days ahead is outside its window of 7.
        EXPECT_EQ(expiring_items(s, w.org, today, "window").size(), 1u);
        // The limit cuts the list after it is ordered, so the two earliest dates remain. ASSERT
        // guards the index 1 read below.
        ASSERT_EQ(expiring_items(s, w.org, today, {}, 2).size(), 2u);
        EXPECT_EQ(expiring_items(s, w.org, today, {}, 2)[1].product.name, "Yesterday");
    });
}

// Needs no database, hence a plain TEST under a suite name of its own: GoogleTest does not let
// TEST and TEST_P share one suite.
TEST(StockViews, ExpiryStatusOfLooseFields) {
    const Date today = *db::parse_date("2025-06-10");
    struct Case {
        std::optional<std::string> date;
        std::optional<std::int64_t> warn;
        std::string_view expected;
    };
    // A missing window reaches 30 days as 0 does, and a negative one narrows to today itself: at
    // -3 today is soon and tomorrow is ok. A time after the date is accepted. Empty, missing,
    // differently written and impossible dates such as 30 February give "none" instead of an
    // error.
    for (const Case& c : {Case{"2025-07-10", std::nullopt, "soon"}, Case{"2025-07-10T00:00:00", 0, "soon"},
                          Case{"2025-07-11", 30, "ok"}, Case{"2025-06-10", -3, "soon"},
                          Case{"2025-06-11", -3, "ok"}, Case{"2025-06-09", 7, "expired"}, Case{"", 7, "none"},
                          Case{"10/06/2025", 7, "none"}, Case{std::nullopt, 7, "none"}, Case{"2025-02-30", 7, "none"}}) {
        EXPECT_EQ(product_expiry_status(ExpiryFields{c.date, c.warn}, today), c.expected) << c.date.value_or("(none)");
    }
}

// Opening is the sum of movements before the period, in and out are the sums within it, and
// closing is opening + in - out. Both ends of the period are included.
TEST_P(StockViewsTest, PeriodActivityFromTheLedger) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto before_and_during = product(s, w.org, {.name = "A"});
        const auto only_during = product(s, w.org, {.name = "B"});
        const auto only_before = product(s, w.org, {.name = "C"});
        const auto after = product(s, w.org, {.name = "D"});
        const auto foreign_loc = product(s, w.org, {.name = "E"});
        // Movements are inserted directly because the test has to choose their time. qty_after is
        // 0 in all of them, so the right figures can come only from adding up qty_delta.
        auto move = [&](std::int64_t loc, std::int64_t prod, std::int64_t delta, const char* when) {
            add_row(s, models::stock_movement(), {{"location_id", loc}, {"product_id", prod}, {"reason_code", "adjustment"},
                                                  {"qty_delta", delta}, {"qty_after", 0}, {"created_at", at(when)}});
        };
        // The last microsecond before the period belongs to the opening quantity. The next two
        // movements fall exactly on its start and its end and count within it: 10 + 5 - 3 = 12.
        move(w.loc_a, before_and_during, 10, "2025-04-30 23:59:59.999999");
        move(w.loc_a, before_and_during, 5, "2025-05-01 00:00:00");
        move(w.loc_a, before_and_during, -3, "2025-05-31 23:59:59.999999");
        move(w.loc_a, only_during, 4, "2025-05-10 10:00:00");
        // In and out cancel, yet the product stays listed, because it moved during the period.
        move(w.loc_a, only_during, -4, "2025-05-11 10:00:00");
        move(w.loc_a, only_before, 7, "2025-01-01 00:00:00");
        // A movement after the end does not list its product, and neither does one at another
        // location, so three of the five products remain.
        move(w.loc_a, after, 9, "2025-06-01 00:00:00");
        move(w.loc_b, foreign_loc, 9, "2025-05-05 00:00:00");

        const auto rows = list_period_activity(s, w.loc_a, at("2025-05-01 00:00:00"), at("2025-05-31 23:59:59.999999"));
        ASSERT_EQ(rows.size(), 3u);
        auto figures = [](const PeriodStockRow& r) {
            return std::vector<std::int64_t>{r.opening_qty, r.qty_in, r.qty_out, r.closing_qty};
        };
        EXPECT_EQ(rows[0].product.id, before_and_during);
        EXPECT_EQ(figures(rows[0]), (std::vector<std::int64_t>{10, 5, 3, 12}));
        EXPECT_EQ(rows[1].product.id, only_during);
        EXPECT_EQ(figures(rows[1]), (std::vector<std::int64_t>{0, 4, 4, 0}));
        EXPECT_EQ(rows[2].product.id, only_before);
        EXPECT_EQ(figures(rows[2]), (std::vector<std::int64_t>{7, 0, 0, 7}));
    });
}

// The setup is committed in a unit of work of its own, so that the second engine below can see it.
TEST_P(StockViewsTest, ReadingAListNeedsNoWriteLockOnceTheBalancesExist) {
    const World w = in_session([](Session& s) {
        const World world = seed(s);
        product(s, world.org, {.name = "Milk"});
        return world;
    });
    // This first listing creates Milk's missing balance and commits it. Without it the listing
    // under Access::read would have to write, and would fail.
    in_session([&](Session& s) { EXPECT_EQ(list_balances(s, w.loc_a).size(), 1u); });
    // A second engine on the same database stands for the other till, since it does not share the
    // connection that holds the lock.
    auto other = database().open_engine();
    // Another till holds the write lock; this one still lists (a reading unit of work on the local
    // file fails at once when it tries to write meanwhile).
    in_session([&](Session&) {
        // Runs inside the outer unit of work, so both are open at once; the outer session is
        // unnamed because it is there to hold the lock.
        db::session_scope(*other, [&](Session& s) {
            EXPECT_EQ(list_balances(s, w.loc_a).size(), 1u);
            EXPECT_EQ(out_of_stock_items(s, w.loc_a).size(), 1u);
        }, db::Access::read);
    });
    // Closed after its last unit of work has ended.
    other->dispose();
}

// The value and the dashboard's counts are read from indexes; they must equal walking the
// lists they summarise, with missing balance rows and without, through every kind of change.
TEST_P(StockViewsTest, IndexedValueAndCountsEqualTheListsThroughEveryChange) {
    in_session([](Session& s) {
        const World w = seed(s);
        const Date today = day("2027-03-10");
        const auto pieces = product(s, w.org, {.name = "Pieces", .cost = 250});
        const auto cheese = product(s, w.org, {.name = "Cheese", .threshold = 800, .cost = 1999, .sold_by = "weight"});
        const auto bags = product(s, w.org, {.name = "Bags", .tracked = false, .cost = 10});
        const auto owed = product(s, w.org, {.name = "Owed", .cost = 100});
        const auto strict = product(s, w.org, {.name = "Strict", .threshold = 0, .cost = 40});
        const auto idle = product(s, w.org, {.name = "Idle", .threshold = -1, .cost = 5});
        const auto foreign = product(s, w.other_org, {.name = "Foreign", .cost = 7});
        // The dates lie around the edges of the windows: Bags is 7 days ahead with a window of 7,
        // Owed 8 days ahead with the same window, Cheese 30 days ahead with 0, and Strict 2 days
        // ahead with a negative one. Foreign belongs to the other shop.
        for (const auto& [id, expiry, warn] : std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                 {pieces, "2027-03-09", 30}, {cheese, "2027-04-09", 0}, {bags, "2027-03-17", 7},
                 {owed, "2027-03-18", 7}, {strict, "2027-03-12", -1}, {foreign, "2027-03-11", 30}}) {
            db::update(s, models::product(), id, {{"expiry_date", day(expiry)}, {"expiry_warn_days", warn}});
        }
        // Compares the fast reads with sums over the lists, for both locations and then for the
        // organisation. It runs after each group of changes within one unit of work, so it also
        // covers changes not yet committed.
        auto check = [&](const std::string& step) {
            SCOPED_TRACE(step);
            for (const std::int64_t loc : {w.loc_a, w.loc_b}) {
                // Read first, while rows may be missing; the lists then create them.
                const std::int64_t value = stock_valuation_minor(s, loc);
                const std::int64_t low = low_stock_count(s, loc);
                std::int64_t walked = 0;
                // Each product's value is rounded before it is added, as in the location's value;
                // rounding the sum instead could differ by a unit.
                for (const auto& item : list_balances(s, loc)) {
                    walked += tavrin::services::qty::line_extended_minor(
                        item.product.sold_by, item.balance.qty, item.product.cost_price_minor);
                }
                EXPECT_EQ(value, walked) << loc;
                EXPECT_EQ(low, static_cast<std::int64_t>(low_stock_items(s, loc).size())) << loc;
                EXPECT_EQ(low_stock_count(s, loc), low) << loc;  // every row in place
            }
            std::int64_t walked = 0;
            for (const auto& item : list_balances_by_warehouse(s, w.org)) {
                // The quantity is summed over the locations before it is rounded, which is how the
                // organisation's value treats it.
                walked += tavrin::services::qty::line_extended_minor(item.product.sold_by, item.total_qty,
                                                                     item.product.cost_price_minor);
            }
            EXPECT_EQ(stock_valuation_minor(s, std::nullopt, w.org), walked);
            EXPECT_EQ(expiring_count(s, w.org, today), static_cast<std::int64_t>(expiring_items(s, w.org, today).size()));
        };
        stock(s, w.loc_a, pieces, 4);
        stock(s, w.loc_a, cheese, 1250);
        stock(s, w.loc_b, cheese, 250);  // 1,500 g in all: rounded on the total
        stock(s, w.loc_a, bags, 3);
        stock(s, w.loc_a, owed, -2);
        stock(s, w.loc_b, strict, 1);
        stock(s, w.loc_a, foreign, 9);  // another shop's product at this location counts nowhere
        check("movements");
        // Foreign's 9 at a cost of 7 would add 63 if the other shop's products were counted here.
        EXPECT_EQ(stock_valuation_minor(s, w.loc_a), 1000 + 2499 + 30 - 200);
        // Pieces, owed and strict without a row (0 at or below 0); idle's -1 keeps its 0 out.
        EXPECT_EQ(low_stock_count(s, w.loc_a), 3);

        // Pieces now has 4 against a threshold of 3, so it leaves the low count, and its value at
        // A goes from 1,000 to 4 x 333 = 1,332.
        db::update(s, models::product(), pieces, {{"cost_price_minor", 333}, {"low_stock_threshold", 3}});
        // Quantities are no longer grams: the 1,250 at A are now worth 1250 x 1999 instead of
        // 2,499, so a value kept from before the change would be far off.
        db::update(s, models::product(), cheese, {{"sold_by", "unit"}});
        check("cost, threshold and unit changes");
        db::update(s, models::product(), owed, {{"track_stock", false}});
        db::update(s, models::product(), strict, {{"is_active", false}});
        db::update(s, models::product(), idle, {{"deleted_at", at("2027-03-01 10:00:00")}});
        check("untracked, inactive and deleted products");
        // Pieces goes from 0 to -7 at B, worth -7 x 333 = -2,331.
        stock(s, w.loc_b, pieces, -7);
        // check still reads B by its id after this, so the value, the count and the lists have to
        // agree on a deleted location as well.
        db::update(s, models::location(), w.loc_b, {{"deleted_at", at("2027-03-02 10:00:00")}});
        check("a sale and a deleted warehouse");
    });
}

// The count reads the balances' kept copy of their products' thresholds once each unit of work
// has committed: the copy must follow every committed change, an upgrade and a rebuild.
TEST_P(StockViewsTest, LowStockCountFollowsCommittedChanges) {
    // Carries the ids out of the first unit of work, since the later ones each open a session of
    // their own.
    struct Ids {
        World w;
        std::int64_t pieces = 0, cheese = 0, owed = 0, strict = 0, idle = 0, foreign = 0;
    };
    const Ids ids = in_session([](Session& s) {
        Ids i;
        i.w = seed(s);
        i.pieces = product(s, i.w.org, {.name = "Pieces"});
        i.cheese = product(s, i.w.org, {.name = "Cheese", .threshold = 800, .sold_by = "weight"});
        product(s, i.w.org, {.name = "Bags", .tracked = false});
        i.owed = product(s, i.w.org, {.name = "Owed"});
        i.strict = product(s, i.w.org, {.name = "Strict", .threshold = 0});
        i.idle = product(s, i.w.org, {.name = "Idle", .threshold = -1});
        i.foreign = product(s, i.w.other_org, {.name = "Foreign"});
        stock(s, i.w.loc_a, i.pieces, 4);
        stock(s, i.w.loc_a, i.cheese, 1250);
        stock(s, i.w.loc_a, i.owed, -2);
        stock(s, i.w.loc_b, i.strict, 1);
        // 1 is under Foreign's own threshold of 5, so it would be counted at A if the organisation
        // were not checked.
        stock(s, i.w.loc_a, i.foreign, 1);
        return i;
    });
    const World& w = ids.w;
    // Each read in a unit of work of its own: first with rows missing, then with every row.
    auto check = [&](const std::string& step, std::int64_t expected_a) {
        SCOPED_TRACE(step);
        for (const std::int64_t loc : {w.loc_a, w.loc_b}) {
            // Read access keeps this count apart from the listing that follows, which may create
            // rows. The order is needed: listing first would leave no missing row for the first
            // count to deal with.
            const std::int64_t before = in_session([&](Session& s) { return low_stock_count(s, loc); }, db::Access::read);
            const auto listed = in_session([&](Session& s) { return low_stock_items(s, loc).size(); });
            const std::int64_t after = in_session([&](Session& s) { return low_stock_count(s, loc); }, db::Access::read);
            EXPECT_EQ(before, static_cast<std::int64_t>(listed)) << loc;
            EXPECT_EQ(after, static_cast<std::int64_t>(listed)) << loc;
        }
        // The fixed number guards against the count and the list being wrong in the same way.
        EXPECT_EQ(in_session([&](Session& s) { return low_stock_count(s, w.loc_a); }, db::Access::read), expected_a);
    };
    check("movements", 3);  // pieces, owed and strict (0 at A)
    in_session([&](Session& s) {
        // Pieces has 4 against 3 and leaves. Cheese has 1,250 against 1,250 and enters, as equal
        // counts as low, and Idle enters with 0 against 0.
        db::update(s, models::product(), ids.pieces, {{"low_stock_threshold", 3}});
        db::update(s, models::product(), ids.cheese, {{"low_stock_threshold", 1250}});
        db::update(s, models::product(), ids.idle, {{"low_stock_threshold", 0}});
    });
    check("threshold changes", 4);  // cheese and idle in, pieces out
    in_session([&](Session& s) {
        // Owed, Strict and Idle each leave for a different reason, and Cheese alone remains.
        db::update(s, models::product(), ids.owed, {{"track_stock", false}});
        db::update(s, models::product(), ids.strict, {{"is_active", false}});
        db::update(s, models::product(), ids.idle, {{"deleted_at", at("2027-03-01 10:00:00")}});
    });
    check("untracked, inactive and deleted", 1);
    in_session([&](Session& s) {
        // Owed and Strict come back with their old quantities, and Late starts without a row, at
        // 0. With Cheese that makes 4.
        db::update(s, models::product(), ids.owed, {{"track_stock", true}});
        db::update(s, models::product(), ids.strict, {{"is_active", true}});
        product(s, w.org, {.name = "Late"});
    });
    check("tracked and active again, a new product", 4);
    in_session([&](Session& s) {
        // The rows go together with their copied thresholds, so the recomputed ones have to get
        // the copy again from the products.
        s.execute("DELETE FROM stock_balances");
        tavrin::sync::recompute_all_balances(s, w.org);
    });
    check("rebuilt from the movements", 4);
    // The balances as a database from before the copy holds them: without its column and index.
    in_session([&](Session& s) {
        // A changed copy of the current definition, so the older table stays in step with the
        // other columns. Indexes on the removed column go too, since they could not be created
        // without it.
        db::TableDef before = models::stock_balance();
        std::erase_if(before.columns, [](const db::Column& c) { return c.name == "low_stock_threshold"; });
        std::erase_if(before.indexes, [](const db::Index& ix) {
            return std::find(ix.columns.begin(), ix.columns.end(), "low_stock_threshold") != ix.columns.end();
        });
        // The rows are set aside in a plain table because CREATE TABLE AS carries over neither
        // keys nor indexes; the real table is then created anew from the definition and filled
        // again.
        s.execute("CREATE TABLE kept_balances AS SELECT id, location_id, product_id, qty, created_at, updated_at"
                  " FROM stock_balances");
        s.execute("DROP TABLE stock_balances");
        for (const std::string& sql : db::create_table_sql(before, s.backend())) s.execute(sql);
        s.execute("INSERT INTO stock_balances (id, location_id, product_id, qty, created_at, updated_at)"
                  " SELECT id, location_id, product_id, qty, created_at, updated_at FROM kept_balances");
        s.execute("DROP TABLE kept_balances");
    });
    // Runs on the engine once the unit of work above has committed. The upgrade has to restore the
    // column with the products' thresholds, or the count would no longer be 4.
    db::upgrade_schema(engine());
    check("an upgraded database", 4);
}

// Once every balance row was found in place the count trusts that until a committed change could
// undo it; each change below leaves a product without its row at A after such a finding, and the
// count must see it at once (a missing row counts as 0, at or below the threshold of 5).
TEST_P(StockViewsTest, FoundBalanceRowsAreTrustedOnlyUntilAChangeCouldUndoThem) {
    const World w = in_session([](Session& s) { return seed(s); });
    // Both products hold 9, well above 5, so neither is low until a change takes its row away from
    // A.
    const auto [kept, moved] = in_session([&](Session& s) {
        const auto stocked = product(s, w.org, {.name = "Stocked"});
        const auto elsewhere = product(s, w.org, {.name = "Elsewhere"});
        stock(s, w.loc_a, stocked, 9);
        stock(s, w.loc_a, elsewhere, 9);
        return std::make_pair(stocked, elsewhere);
    });
    // The first products of A's list walk the catalogue (no stored fact): the reference.
    auto walked = [&] {
        // 1000 is more than the products in this test, so the limit cuts nothing off and the size
        // is the full count.
        return in_session([&](Session& s) { return static_cast<std::int64_t>(first_low_stock_items(s, w.loc_a, 1000).size()); },
                          db::Access::read);
    };
    auto counted = [&] { return in_session([&](Session& s) { return low_stock_count(s, w.loc_a); }, db::Access::read); };
    // Every row made (the full list creates them), then found in place by a count of its own.
    auto fill = [&] {
        // Rows are created at A alone, so B still has none for Elsewhere when a later change moves
        // its row there.
        in_session([&](Session& s) { list_balances(s, w.loc_a); });
        ASSERT_TRUE(in_session([&](Session& s) { return has_every_balance(s, w.loc_a, w.org); }, db::Access::read));
        ASSERT_EQ(counted(), walked());
    };
    // The changes run in this order on the same data, each adding one low product: the count goes
    // from 0 to 1 with New, to 2 when Stocked loses its 9, and to 3 when Elsewhere's row moves to
    // B.
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"a product added", [&] { in_session([&](Session& s) { product(s, w.org, {.name = "New"}); }); }},
        {"a balance row removed",
         [&] {
             in_session([&](Session& s) {
                 const auto row = s.query_one("SELECT id FROM stock_balances WHERE location_id = ? AND product_id = ?",
                                              {w.loc_a, kept});
                 db::delete_row(s, models::stock_balance(), row->get_int(std::size_t{0}));
             });
         }},
        {"a balance row moved to another location",
         [&] {
             in_session([&](Session& s) {
                 const auto row = s.query_one("SELECT id FROM stock_balances WHERE location_id = ? AND product_id = ?",
                                              {w.loc_a, moved});
                 db::update(s, models::stock_balance(), row->get_int(std::size_t{0}), {{"location_id", w.loc_b}});
             });
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        fill();
        // Taken after fill, which gives a product that lost its row a new one at 0, so the product
        // stays low and the next change starts from there.
        const std::int64_t before = walked();
        change();
        EXPECT_EQ(walked(), before + 1);
        EXPECT_EQ(counted(), before + 1);
        // Asked after the count, to show that counting did not create the missing row.
        EXPECT_FALSE(in_session([&](Session& s) { return has_every_balance(s, w.loc_a, w.org); }, db::Access::read));
    }
    // Within the unit of work that adds a product, before it commits.
    fill();
    // One session does the count, the insert and the second count, so the earlier finding has to
    // give way to a change this session has not yet committed.
    in_session([&](Session& s) {
        const std::int64_t before = low_stock_count(s, w.loc_a);
        product(s, w.org, {.name = "Own"});
        EXPECT_FALSE(has_every_balance(s, w.loc_a, w.org));
        EXPECT_EQ(low_stock_count(s, w.loc_a), before + 1);
    });
}

// Names the fixture for the database suites; without an instantiation its TEST_P bodies would not
// run.
TAVRIN_DB_TEST_SUITE(StockViewsTest);

}  // namespace
