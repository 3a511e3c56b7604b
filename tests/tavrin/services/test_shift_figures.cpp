// The figures of closed shifts: stored by the close, kept current by later refunds and voids, read
// by the reports; and the state checks of two tills sharing a database, where one unit of work
// has read before it locks and the other commits in between.
#include "tavrin/services/shifts.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_cart.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace tavrin;
namespace shifts = services::shifts;
namespace sales = services::sales;
namespace models = db::models;
using db::Record;
using db::Session;
using sales::Cart;
using sales::SaleWithChildren;
using sales::Tender;
using tavrin::testing::add_row;
using tavrin::testing::query_int;

// The code of what fn threw, "" when nothing.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const tavrin::Error& e) {
        return e.what();
    }
    return "";
}

Cart cart_of(std::int64_t product, std::int64_t qty, std::int64_t price, std::int64_t order_discount = 0) {
    Cart c;
    sales::CartLine l;
    l.product_id = product;
    l.qty = qty;
    l.unit_price_minor = price;
    l.tax_rate = utils::Decimal(16);
    l.track_stock = false;
    c.lines.push_back(l);
    c.cart_discount_minor = order_discount;
    c.cart_discount_mode = std::string(sales::DISCOUNT_MODE_AMOUNT);
    c.pricing_authorized = true;
    return c;
}

std::vector<Tender> paid(std::vector<std::pair<const char*, std::int64_t>> parts) {
    std::vector<Tender> out;
    for (const auto& [method, amount] : parts) out.push_back(Tender{method, amount, std::nullopt, std::nullopt});
    return out;
}

class ShiftFiguresTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            const auto shops = tavrin::testing::add_two_shops(s);
            tavrin::testing::add_currencies(s);
            manager_ = tavrin::testing::add_user(s, tavrin::testing::role_id(s, domain::ROLE_MANAGER),
                                                 domain::ROLE_MANAGER, "manager", shops.org, shops.loc_a);
            second_till_ = tavrin::testing::add_user(s, tavrin::testing::role_id(s, domain::ROLE_MANAGER),
                                                     domain::ROLE_MANAGER, "second", shops.org, shops.loc_a);
            product_ = add_row(s, models::product(),
                               {{"organization_id", shops.org}, {"name", "Service"}, {"sku", "SVC"}, {"track_stock", false}});
        });
        other_till_ = database().open_engine();
    }

    std::int64_t open(std::int64_t float_minor) {
        return in_session([&](Session& s) { return shifts::open_shift(s, manager_, float_minor).id(); });
    }
    SaleWithChildren sell(std::int64_t shift, const Cart& cart, const std::vector<Tender>& tenders) {
        return in_session([&](Session& s) { return sales::complete_sale(s, manager_, cart, tenders, shift); });
    }

    // The shift's report from its stored figures and summed again from its rows, in a unit of
    // work that is rolled back.
    std::pair<nlohmann::ordered_json, nlohmann::ordered_json> stored_and_summed(std::int64_t shift) {
        std::pair<nlohmann::ordered_json, nlohmann::ordered_json> out;
        struct Undo {};
        try {
            in_session([&](Session& s) {
                out.first = shifts::shift_summary(s, manager_, shift);
                s.execute("DELETE FROM shift_figures WHERE shift_id = ?", {shift});
                out.second = shifts::shift_summary(s, manager_, shift);
                throw Undo{};
            });
        } catch (const Undo&) {
        }
        return out;
    }

    domain::SessionUser manager_, second_till_;
    std::int64_t product_ = 0;
    std::shared_ptr<db::Engine> other_till_;
};

// A unit of work reads first (the shifts screen reads the base currency, the refund screen the
// sale), then another till commits a change under the lock this unit is about to take, then this
// unit runs its state-checked change. On the server the other till commits before the lock; on
// the local file it waits for this unit's write lock. Either way the change must see the other
// till's work: every sale counted in the figures stored at the close, no quantity refunded twice.
TEST_P(ShiftFiguresTest, AChangeAfterAFirstReadSeesWhatAnotherTillCommitted) {
    struct Case {
        const char* name;
        std::function<std::int64_t()> setup;  // returns the shift or sale the case is about
        std::function<void(Session&, std::int64_t)> first_read;
        std::function<void(Session&, std::int64_t)> other_till;
        std::function<void(Session&, std::int64_t)> change;
        std::function<void(std::int64_t, const std::string&, const std::string&)> check;
    };
    const std::vector<Case> cases = {
        {"close while the other till sells",
         [&] {
             const std::int64_t shift = open(1000);
             sell(shift, cart_of(product_, 1, 100), paid({{"cash", 100}}));
             return shift;
         },
         [](Session& s, std::int64_t) { services::currency::get_base_currency(s); },
         [&](Session& s, std::int64_t shift) {
             sales::complete_sale(s, second_till_, cart_of(product_, 1, 80), paid({{"cash", 80}}), shift);
         },
         [&](Session& s, std::int64_t) { shifts::close_shift(s, manager_, 0); },
         [&](std::int64_t shift, const std::string& other, const std::string& own) {
             EXPECT_EQ(own, "");
             EXPECT_TRUE(other.empty() || other == sales::ERR_NO_OPEN_SHIFT) << other;
             in_session([&](Session& s) {
                 const std::int64_t cash = query_int(
                     s, "SELECT COALESCE(SUM(p.amount_minor), 0) FROM payments p JOIN sales s ON s.id = p.sale_id"
                        " WHERE s.shift_id = ? AND p.method_code = ?", {shift, std::string("cash")});
                 EXPECT_EQ(cash, other.empty() ? 180 : 100);
                 EXPECT_EQ(db::get(s, models::shift(), shift)->get_int("expected_cash_minor"), 1000 + cash);
                 EXPECT_EQ(query_int(s, "SELECT sales_count FROM shift_figures WHERE shift_id = ?", {shift}),
                           other.empty() ? 2 : 1);
             });
         }},
        {"refund while the other till refunds",
         [&] {
             const std::int64_t shift = open(0);
             return sell(shift, cart_of(product_, 2, 50), paid({{"cash", 100}})).sale.id();
         },
         [&](Session& s, std::int64_t sale) { sales::get_sale(s, manager_.organization_id, sale); },
         [&](Session& s, std::int64_t sale) {
             const auto found = *sales::get_sale(s, manager_.organization_id, sale);
             sales::refund_sale(s, second_till_, sale, {{found.lines[0].id(), 1}});
         },
         [&](Session& s, std::int64_t sale) {
             const auto found = *sales::get_sale(s, manager_.organization_id, sale);
             sales::refund_sale(s, manager_, sale, {{found.lines[0].id(), 2}});
         },
         [&](std::int64_t sale, const std::string& other, const std::string& own) {
             // Exactly one of the two went through, and the line is refunded as that one asked.
             EXPECT_NE(other.empty(), own.empty()) << "'" << other << "' and '" << own << "'";
             const std::string refused = other.empty() ? own : other;  // the rest, or a sale refunded in full
             EXPECT_TRUE(refused == sales::ERR_REFUND_QTY_EXCEEDS || refused == sales::ERR_CANNOT_REFUND) << refused;
             in_session([&](Session& s) {
                 EXPECT_EQ(query_int(s, "SELECT refunded_qty FROM sale_lines WHERE sale_id = ?", {sale}),
                           other.empty() ? 1 : 2);
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t subject = c.setup();
        std::string other, own;
        std::thread till;
        in_session([&](Session& s) {
            c.first_read(s, subject);
            till = std::thread([&] {
                other = error_of([&] { db::session_scope(*other_till_, [&](Session& s2) { c.other_till(s2, subject); }); });
            });
            // The server lets the other till commit now; the local file's write lock holds it off.
            if (on_server()) till.join();
            own = error_of([&] { c.change(s, subject); });
        });
        if (till.joinable()) till.join();
        c.check(subject, other, own);
        in_session([&](Session& s) { s.execute("UPDATE shifts SET status = 'closed'"); });
    }
}

// A shift with every kind of figure is closed; afterwards one of its sales is partly refunded,
// another voided, a third refunded in full, and the next shift takes cash movements of its own.
// The stored figures always equal the figures summed from the rows, the reports read them, and
// the range report over both shifts agrees with its sums.
TEST_P(ShiftFiguresTest, StoredFiguresFollowEveryChangeAfterTheClose) {
    const std::int64_t first = open(5000);
    const auto cash_sale = sell(first, cart_of(product_, 3, 200, 60), paid({{"cash", 540}}));
    const auto card_sale = sell(first, cart_of(product_, 1, 300), paid({{"card", 300}}));
    const auto split_sale = sell(first, cart_of(product_, 2, 150), paid({{"cash", 100}, {"mpesa", 200}}));
    const auto voided_before = sell(first, cart_of(product_, 1, 70), paid({{"cash", 70}}));
    in_session([&](Session& s) {
        sales::void_sale(s, manager_, voided_before.sale.id(), "mistake");
        sales::refund_sale(s, manager_, split_sale.sale.id(), {{split_sale.lines[0].id(), 1}});
        shifts::record_cash_out(s, manager_, 250, "bank");
    });
    const nlohmann::ordered_json at_close = in_session([&](Session& s) {
        shifts::close_shift(s, manager_, 5000, "end");
        return shifts::shift_summary(s, manager_, first);
    });
    in_session([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM shift_figures WHERE shift_id = ?", {first}), 1);
    });
    {
        const auto [stored, summed] = stored_and_summed(first);
        EXPECT_EQ(stored, summed);
        EXPECT_EQ(stored, at_close);
    }

    const std::int64_t second = open(1000);
    sell(second, cart_of(product_, 1, 400), paid({{"card", 400}}));
    const std::vector<std::pair<const char*, std::function<void(Session&)>>> later = {
        {"partial refund", [&](Session& s) { sales::refund_sale(s, manager_, cash_sale.sale.id(), {{cash_sale.lines[0].id(), 1}}); }},
        {"void", [&](Session& s) { sales::void_sale(s, manager_, card_sale.sale.id(), "late"); }},
        {"refund in full",
         [&](Session& s) { sales::refund_sale(s, manager_, cash_sale.sale.id(), {{cash_sale.lines[0].id(), 2}}); }},
        {"cash movements of the next shift",
         [&](Session& s) {
             shifts::record_cash_out(s, manager_, 90, "change");
             db::insert(s, models::cash_movement(),
                        Record{{"organization_id", manager_.organization_id},
                               {"location_id", manager_.location_id},
                               {"shift_id", second},
                               {"user_id", manager_.id},
                               {"movement_type", std::string("in")},
                               {"amount_minor", std::int64_t{30}},
                               {"reason", std::string("float")}});
         }},
    };
    nlohmann::ordered_json before = at_close;
    for (const auto& [name, change] : later) {
        SCOPED_TRACE(name);
        in_session(change);
        const auto [stored, summed] = stored_and_summed(first);
        EXPECT_EQ(stored, summed);
        if (std::string(name).starts_with("cash")) EXPECT_EQ(stored, before);
        else EXPECT_NE(stored, before);
        before = stored;
    }
    EXPECT_EQ(before["refunded_count"], 2);
    EXPECT_EQ(before["voided_count"], 2);
    EXPECT_EQ(before["payments_by_method"], (nlohmann::ordered_json{{"cash", 640}, {"mpesa", 200}}));

    // The reports read the stored row: a change made to it alone shows.
    struct Undo {};
    try {
        in_session([&](Session& s) {
            s.execute("UPDATE shift_figures SET total_sales_minor = total_sales_minor + 1 WHERE shift_id = ?", {first});
            EXPECT_EQ(shifts::build_shift_report(s, manager_, first).total_sales_minor,
                      before["total_sales_minor"].get<std::int64_t>() + 1);
            throw Undo{};
        });
    } catch (const Undo&) {
    }

    // The range over both shifts (the second still open) from stored and summed figures alike.
    const auto range_json = [](const shifts::RangeReport& r) {
        nlohmann::ordered_json out = {r.shift_count,      r.sales_count,         r.refunded_count,  r.refunds_minor,
                                      r.subtotal_minor,   r.discount_minor,      r.tax_minor,       r.total_sales_minor,
                                      r.cash_sales_minor, r.card_sales_minor,    r.other_payments_minor,
                                      r.cash_out_minor,   r.cash_in_minor,       r.expected_cash_minor,
                                      r.counted_cash_minor};
        for (const auto& report : r.reports) out.push_back(shifts::to_summary_dict(report));
        return out;
    };
    const auto today = shifts::default_range_dates();
    try {
        in_session([&](Session& s) {
            const auto stored = range_json(shifts::build_range_report(s, manager_.organization_id, today.first, today.second));
            s.execute("DELETE FROM shift_figures");
            const auto summed = range_json(shifts::build_range_report(s, manager_.organization_id, today.first, today.second));
            EXPECT_EQ(stored, summed);
            EXPECT_EQ(stored[0], 2);
            throw Undo{};
        });
    } catch (const Undo&) {
    }
}

TAVRIN_DB_TEST_SUITE(ShiftFiguresTest);

}  // namespace
