// Tills writing sales through different nodes of the cluster at once, at several paces: every
// sale is stored once with its own number, its lines, payments and movements under their own
// ids, and no till is refused for a conflict with the other (the unit of work runs again).
#include "tavrin/cluster/cluster.hpp"
#include "tavrin/cluster/shop.hpp"
#include "support_db/rows.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace {

namespace db = tavrin::db;
namespace sales = tavrin::services::sales;
namespace stock = tavrin::services::stock;
using tavrin::testing::cart_of;
using tavrin::testing::open_shop;
using tavrin::testing::query_int;
using tavrin::testing::Shop;

struct Pace {
    const char* name;
    int max_pause_ms;  // a random pause of up to this long between a till's sales
    int sales_per_till;
    bool till_blocks;  // each till numbers from blocks under its own key, else the shared series row
};

TEST(ClusterSales, TwoTillsThroughTwoNodesStoreEverySaleOnce) {
    TAVRIN_REQUIRE_GALERA(cluster);
    const Pace paces[] = {
        {"back to back", 0, 40, false},
        {"0-30 ms apart", 30, 25, false},
        // Past the first block, so both tills cut blocks from the shared row while the other sells.
        {"back to back, a block per till", 0, 60, true},
        {"0-30 ms apart, a block per till", 30, 60, true},
    };
    for (const Pace& pace : paces) {
        SCOPED_TRACE(pace.name);
        tavrin::testing::ClusterDatabase database(cluster);
        auto first = database.engine(0);
        const Shop shop = open_shop(*first);
        std::shared_ptr<db::Engine> engines[2] = {first, database.engine(1)};
        // The second node applies the shop a moment after its commit: the tills start once it has.
        tavrin::testing::wait_for_node(cluster, 1);
        const std::int64_t retried_before = db::units_retried();
        std::atomic<int> refused{0};
        std::vector<std::string> numbers[2];
        std::vector<std::pair<std::int64_t, std::int64_t>> line_ids[2];  // (line, sale) as handed back
        std::vector<std::thread> tills;
        for (int t = 0; t < 2; ++t) {
            tills.emplace_back([&, t] {
                tavrin::services::documents::TillKeyScope key(pace.till_blocks ? "till-" + std::to_string(t) : "");
                std::minstd_rand random(static_cast<unsigned>(t + 1));
                for (int n = 0; n < pace.sales_per_till; ++n) {
                    if (pace.max_pause_ms > 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(
                            std::uniform_int_distribution<int>(0, pace.max_pause_ms)(random)));
                    }
                    const sales::Cart cart = cart_of(shop, n);
                    const sales::Tender pay{"cash", 1000, std::nullopt, std::nullopt};
                    try {
                        const auto sale = db::session_scope(*engines[t], [&](db::Session& s) {
                            return sales::complete_sale(s, shop.till[t], cart, {&pay, 1}, shop.shift);
                        });
                        numbers[t].push_back(sale.sale.get_text("number"));
                        for (const db::Record& l : sale.lines) line_ids[t].emplace_back(l.id(), sale.sale.id());
                    } catch (const std::exception& e) {
                        ++refused;
                        ADD_FAILURE() << "till " << t << " sale " << n << " refused: " << e.what();
                    }
                }
            });
        }
        for (std::thread& t : tills) t.join();
        EXPECT_EQ(refused.load(), 0);
        const std::int64_t made = 2 * pace.sales_per_till;
        std::set<std::string> distinct(numbers[0].begin(), numbers[0].end());
        distinct.insert(numbers[1].begin(), numbers[1].end());
        EXPECT_EQ(static_cast<std::int64_t>(distinct.size()), made) << "a number was handed out twice";
        if (pace.till_blocks) {
            // Each till's own numbers ascend (a rerun gave its number back, not skipped it twice).
            for (const auto& mine : numbers) {
                EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end(), std::greater_equal<>()), mine.end());
            }
        }
        tavrin::testing::wait_for_node(cluster, 1);
        // Read through the second node once it shows every sale (it applies the first node's a
        // moment after their commit); a sale lost for good keeps the count short.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (db::session_scope(*engines[1], [](db::Session& s) { return query_int(s, "SELECT COUNT(*) FROM sales"); }) <
                   made &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        db::session_scope(*engines[1], [&](db::Session& s) {
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), made);
            EXPECT_EQ(query_int(s, "SELECT COUNT(DISTINCT number) FROM sales"), made);
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 2 * made);
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM payments"), made);
            // Each line names its own sale's movement: ids read back, not computed.
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements m JOIN sales x ON x.public_id = m.reference_id "
                                   "WHERE m.reason_code = ?",
                                {std::string(stock::REASON_SALE)}),
                      2 * made);
            for (const auto& handed : line_ids) {
                for (const auto& [line, sale] : handed) {
                    EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines WHERE id = ? AND sale_id = ?", {line, sale}), 1)
                        << "line " << line << " of sale " << sale;
                }
            }
            // Every balance equals its movements.
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_balances b WHERE b.qty <> (SELECT COALESCE(SUM(m.qty_delta), 0) "
                                   "FROM stock_movements m WHERE m.location_id = b.location_id AND m.product_id = b.product_id)"),
                      0);
        });
        RecordProperty(std::string("retried_") + (pace.max_pause_ms == 0 ? "back_to_back" : "paced") +
                           (pace.till_blocks ? "_till_blocks" : ""),
                       static_cast<int>(db::units_retried() - retried_before));
        for (auto& e : engines) e->dispose();
    }
}

}  // namespace
