// The paged reads of the stock views: pages laid end to end give the full list, in its order and
// with its quantities, without creating balance rows; and the product a typed text resolves to.
#include "tavrin/db/models.hpp"
#include "tavrin/services/stock.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

using namespace tavrin::services::stock;
namespace db = tavrin::db;
namespace models = db::models;
using db::Record;
using db::Session;

namespace {

using tavrin::testing::add_row;

// Ids of the rows seed inserts. The products keep insertion order, which is the reverse of name
// order: products[0] is "G item" and products[6] is "A item".
struct World {
    std::int64_t org = 0;
    std::int64_t main = 0;
    std::int64_t back = 0;
    std::vector<std::int64_t> products;
};

// The extra values are applied after the defaults, so a test can add a column or replace one:
// {"sku", "MILK"} takes the place of "SKU-Milk box". Unless replaced, the threshold is 5, so a
// quantity of 5 is low and 6 is not.
std::int64_t product(Session& s, std::int64_t org, const std::string& name, Record extra = {}) {
    Record r{{"organization_id", org}, {"name", name}, {"sku", "SKU-" + name}, {"low_stock_threshold", 5}};
    for (const auto& [k, v] : extra.values()) r.set(k, v);
    return add_row(s, models::product(), std::move(r));
}

// The quantity is added to what the location holds. It goes through apply_delta rather than a
// direct balance insert so that the period reads find the movement too.
void move(Session& s, std::int64_t loc, std::int64_t prod, std::int64_t qty) {
    DeltaOptions o;
    o.allow_negative = true;
    apply_delta(s, loc, prod, qty, REASON_ADJUSTMENT, o);
}

// Seven tracked products (one untracked, one inactive left out of every list), stocked unevenly
// at two locations so that some balance rows are missing.
World seed(Session& s) {
    World w;
    w.org = add_row(s, models::organization(), {{"name", "Shop"}});
    w.main = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Main"}, {"is_default", true}});
    w.back = add_row(s, models::location(), {{"organization_id", w.org}, {"name", "Annex"}, {"is_default", false}});
    // Index i is the same product in both arrays. At a threshold of 5 Main has four low products
    // (0, 3, 5, 1) and Annex has four (0, 2, 0, 0), so the low list over both has 8 entries and
    // its pages hold 3, 3 and 2.
    const std::int64_t qty_main[] = {0, 3, 12, 5, 40, 1, 9};
    const std::int64_t qty_back[] = {7, 0, 2, 0, 6, 0, 30};
    for (int i = 0; i < 7; ++i) {
        // Names run from G down to A, so a page ordered by id instead of by name would not match
        // the full list.
        const std::int64_t id = product(s, w.org, std::string(1, static_cast<char>('G' - i)) + " item");
        w.products.push_back(id);
        // A zero is skipped rather than moved, which leaves its balance row missing: G has no row
        // at Main, and F, D and B have none at Annex.
        if (qty_main[i]) move(s, w.main, id, qty_main[i]);
        if (qty_back[i]) move(s, w.back, id, qty_back[i]);
    }
    product(s, w.org, "Untracked", {{"track_stock", false}});
    product(s, w.org, "Inactive", {{"is_active", false}});
    return w;
}

std::int64_t balance_rows(Session& s) {
    return s.query_one("SELECT COUNT(*) FROM stock_balances")->get_int(std::size_t{0});
}

// Every page of `read` (page size 3) one after the other.
template <class Read>
auto all_pages(Read read) {
    // The vector type is taken from the reader's return type; decltype does not call it.
    decltype(read(RowPage{})) out;
    for (std::int64_t offset = 0;; offset += 3) {
        auto page = read(RowPage{3, offset});
        out.insert(out.end(), page.begin(), page.end());
        // A short page ends the walk. When the length is a multiple of 3, one more page is read
        // and comes back empty: 6 rows arrive as 3, 3 and 0. A reader that ignored the offset
        // could keep this loop running for ever, so a hang here points at the paging.
        if (page.size() < 3) return out;
    }
}

class StockPagesTest : public tavrin::testing::DbTest {};

TEST_P(StockPagesTest, PagesGiveTheFullListsWithoutCreatingRows) {
    in_session([](Session& s) {
        const World w = seed(s);
        // Counted before the full lists are read, because list_balances adds missing rows and
        // would hide a page read that did the same.
        const std::int64_t rows_before = balance_rows(s);

        const auto by_wh = all_pages([&](RowPage p) { return balances_by_warehouse_page(s, w.org, "", p); });
        const auto one = all_pages([&](RowPage p) { return balances_page(s, w.back, "", true, p); });
        const auto low_all = all_pages([&](RowPage p) { return low_stock_page(s, w.org, std::nullopt, "", p); });
        const auto low_one = all_pages([&](RowPage p) { return low_stock_page(s, w.org, w.back, "", p); });
        EXPECT_EQ(balance_rows(s), rows_before);  // the pages only read
        // The stored quantities of a few products, missing rows left out.
        const auto held = quantities_by_location(s, w.org, {w.products[0], w.products[6]});
        // G has no row at Main, so its inner map holds the Annex entry alone and not a 0 for Main.
        EXPECT_EQ(held.at(w.products[0]).size(), 1u);
        EXPECT_EQ(held.at(w.products[0]).at(w.back), 7);
        EXPECT_EQ(held.at(w.products[6]).at(w.main), 9);
        EXPECT_EQ(held.at(w.products[6]).at(w.back), 30);

        const auto full_wh = list_balances_by_warehouse(s, w.org);
        ASSERT_EQ(by_wh.size(), full_wh.size());
        ASSERT_EQ(by_wh.size(), 7u);
        for (std::size_t i = 0; i < by_wh.size(); ++i) {
            EXPECT_EQ(by_wh[i].product.id, full_wh[i].product.id);
            EXPECT_EQ(by_wh[i].total_qty, full_wh[i].total_qty);
            ASSERT_EQ(by_wh[i].by_warehouse.size(), 2u);
            EXPECT_EQ(by_wh[i].by_warehouse[0].location.name, "Main");  // the default first
            for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(by_wh[i].by_warehouse[k].qty, full_wh[i].by_warehouse[k].qty);
        }

        std::vector<BalanceItem> full_one;
        // list_balances returns untracked products as well, while the paged read above was told to
        // leave them out, so they are dropped before the two are compared.
        for (auto& item : list_balances(s, w.back))
            if (item.product.track_stock) full_one.push_back(item);
        ASSERT_EQ(one.size(), full_one.size());
        for (std::size_t i = 0; i < one.size(); ++i) {
            EXPECT_EQ(one[i].product.id, full_one[i].product.id);
            EXPECT_EQ(one[i].balance.qty, full_one[i].balance.qty);
        }

        // A failed ASSERT returns from this lambda, not from the test; it keeps the loop from
        // indexing past the end of a shorter b.
        auto same_low = [](const std::vector<LowStockEntry>& a, const std::vector<LowStockEntry>& b) {
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].product.id, b[i].product.id);
                EXPECT_EQ(a[i].location.id, b[i].location.id);
                EXPECT_EQ(a[i].qty, b[i].qty);
            }
        };
        same_low(low_all, low_stock_by_warehouse(s, w.org));
        std::vector<LowStockEntry> back_low;
        // low_stock_items carries no location, so these entries get an empty one. That rules out
        // same_low here, and the location is compared with w.back instead.
        for (const auto& item : low_stock_items(s, w.back)) back_low.push_back({item.product, {}, item.balance.qty});
        ASSERT_EQ(low_one.size(), back_low.size());
        for (std::size_t i = 0; i < low_one.size(); ++i) {
            EXPECT_EQ(low_one[i].product.id, back_low[i].product.id);
            EXPECT_EQ(low_one[i].qty, back_low[i].qty);
            EXPECT_EQ(low_one[i].location.id, w.back);
        }

    });
}

TEST_P(StockPagesTest, PeriodAndExpiryPagesFollowTheFullLists) {
    in_session([](Session& s) {
        const World w = seed(s);
        // An hour on either side of now takes in the movements seed has just made.
        const auto from = db::utcnow() - std::chrono::hours(1);
        const auto to = db::utcnow() + std::chrono::hours(1);
        const auto paged = all_pages([&](RowPage p) { return period_activity_page(s, w.main, from, to, "", p); });
        const auto full = list_period_activity(s, w.main, from, to);
        ASSERT_EQ(paged.size(), full.size());
        ASSERT_EQ(paged.size(), 6u);  // the product never stocked there is left out
        for (std::size_t i = 0; i < paged.size(); ++i) {
            EXPECT_EQ(paged[i].product.id, full[i].product.id);
            EXPECT_EQ(paged[i].closing_qty, full[i].closing_qty);
        }

        // Read once, so that the dates written and both lists rest on the same day even if
        // midnight passes during the test.
        const db::Date today = local_today();
        // Two expired, one due today, four due within the 30-day window.
        for (std::size_t i = 0; i < w.products.size(); ++i) {
            // The cast comes before the subtraction because unsigned arithmetic would wrap for the
            // first two products. The dates run from 6 days ago to 12 days ahead in steps of 3,
            // and sys_days carries them across month ends.
            const db::Date expiry{std::chrono::sys_days{today} + std::chrono::days(static_cast<int>(i) * 3 - 6)};
            s.execute("UPDATE products SET expiry_date = ? WHERE id = ?", {expiry, w.products[i]});
        }
        const auto expiring = all_pages([&](RowPage p) { return expiring_page(s, w.org, "", p, today); });
        const auto expected = expiring_items(s, w.org, today);
        ASSERT_EQ(expiring.size(), expected.size());
        ASSERT_EQ(expiring.size(), 7u);
        for (std::size_t i = 0; i < expiring.size(); ++i) {
            EXPECT_EQ(expiring[i].product.id, expected[i].product.id);
            EXPECT_EQ(expiring[i].status, expected[i].status);
        }
    });
}

TEST_P(StockPagesTest, ATypedTextResolvesOneTrackedProduct) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto milk = product(s, w.org, "Milk 1L", {{"barcode", "600100"}, {"plu", "77"}});
        // The SKU is in capitals, so the typed "milk" equals it only when case is ignored.
        const auto milk_box = product(s, w.org, "Milk box", {{"sku", "MILK"}});
        const auto powder = product(s, w.org, "Milk powder", {{"sku", "MILK-P"}});
        product(s, w.org, "Loose tea", {{"barcode", "600200"}, {"track_stock", false}});
        const struct {
            const char* text;
            std::optional<std::int64_t> want;
        } cases[] = {
            {"600100", milk},           // primary barcode
            {" 77 ", milk},             // PLU, trimmed
            {"box", milk_box},          // the only name containing it
            {"milk", milk_box},         // three names contain it; one SKU equals it
            {"milk p", powder},         // the only one containing it
            {"m", std::nullopt},        // many, no SKU equal
            {"600200", std::nullopt},   // an untracked product's barcode
            {"", std::nullopt},
        };
        for (const auto& c : cases) EXPECT_EQ(resolve_tracked_product(s, w.org, c.text), c.want) << c.text;
    });
}

// TEST_P bodies run only for an instantiated suite, so the fixture has to be named here.
TAVRIN_DB_TEST_SUITE(StockPagesTest);

}  // namespace
