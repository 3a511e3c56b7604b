/*
 * Drives the sales service through a test database and checks what it returns against what the
 * tables, stock ledger, audit log and sync queue hold afterwards. The fixture seeds two
 * organisations before each test, and its helpers wrap single service calls in their own unit of
 * work, so a refused call is rolled back before the test looks at the result. Table-driven tests
 * cover totals, refusals, holding, voiding, refunding and the till's reads. The last tests run two
 * or more threads against one database to check that stock, numbering and status changes hold
 * under contention. Expected balances are usually measured relative to the seeded stock of ten, so
 * the order of calls within a test matters.
 */
#include "tavrin/services/sales.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/sync/sync_config.hpp"

#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace tavrin::services::sales;
namespace db = tavrin::db;
namespace domain = tavrin::domain;
namespace stock = tavrin::services::stock;
namespace shifts = tavrin::services::shifts;
namespace tsync = tavrin::sync;
namespace models = db::models;
using db::Record;
using db::Session;
using tavrin::utils::Decimal;

namespace {

using tavrin::testing::add_row;
using tavrin::testing::query_int;

// The rate is a percentage in text, "16" meaning 16 %, parsed as a Decimal so that no binary
// fraction enters the tax. Description, sold_by and track_stock keep CartLine's defaults, so a
// test that depends on one of them sets it afterwards. The discount goes straight into
// discount_minor without passing through the apply_line_discount functions; the recall test relies
// on such a line not counting as discounted by hand.
CartLine line(std::int64_t product, std::int64_t qty, std::int64_t price, const char* rate = "0",
              std::int64_t discount = 0) {
    CartLine l;
    l.product_id = product;
    l.qty = qty;
    l.unit_price_minor = price;
    l.tax_rate = Decimal::parse(rate);
    l.discount_minor = discount;
    return l;
}

// Takes the lines by value and moves them in, so a caller can pass a temporary or keep its own
// vector. Customer, note and order discount stay at their defaults until a test sets them.
Cart cart_of(std::vector<CartLine> lines, const char* currency = "MZN") {
    Cart c;
    c.currency_code = currency;
    c.lines = std::move(lines);
    return c;
}

// The detour through unsigned char is required: std::toupper has undefined behaviour for a
// negative char, which a byte of a non-ASCII letter can be.
std::string upper_copy(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// One cash tender without a handed-over sum or change. The amount may exceed the total of the
// cart, since cash is the method for which the service accepts that; the tests use this to pay
// without working out the total first.
std::vector<Tender> cash(std::int64_t amount) { return {Tender{"cash", amount, std::nullopt, std::nullopt}}; }

// The code of what fn threw: a sale or stock code, "permission:<code>", or "" when nothing.
std::string error_of(const std::function<void()>& fn) {
    // Exceptions of other types are deliberately not handled here. They pass on to the caller, so
    // a database error fails the test instead of being read as a refusal; at_once adds its own
    // handler for them because it runs on a separate thread.
    try {
        fn();
    } catch (const SaleError& e) {
        // The full text is returned rather than code(), because it can carry a detail after the
        // code: a stock refusal reads "insufficient_stock:Água" here, while its code() is just
        // "insufficient_stock", the form race() compares with.
        return e.what();
    } catch (const stock::StockError& e) {
        return e.code();
    } catch (const shifts::ShiftError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    }
    return "";
}

// Two organisations; the first sells at A (and has a second location B), the second at X.
struct World : tavrin::testing::TwoShops {
    // The row is seeded at location A for the cashier with no status of its own, and the tests
    // treat the resulting default as open. Sales join it when a test passes its id or goes through
    // a call that looks up the open shift.
    std::int64_t shift = 0;
    std::int64_t customer = 0;
    // These are plain values. Tests copy one and change its location, organisation or permissions
    // to act as a different user, and the stored user row stays as it was.
    domain::SessionUser admin, manager, cashier, clerk, other_admin;
    std::int64_t agua = 0;     // tracks stock, 16 % tax
    std::int64_t bread = 0;    // tracks stock, no tax
    std::int64_t service = 0;  // does not track stock
    std::int64_t retired = 0;  // inactive
    std::int64_t foreign = 0;  // the other organisation's
};

// Holds the seeded ids and the shortcuts the tests share. A test reaches the database through
// in_session or a helper built on it, so each step is a unit of work of its own and the next step
// reads what the previous one stored.
class SalesTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function only, and
        // control comes back here. Without this check the seeding would go on with no usable
        // database behind it.
        if (IsSkipped() || HasFatalFailure()) return;
        w_ = in_session([](Session& s) { return seed(s); });
    }

    // Static, so it cannot touch w_ while the unit of work is still running; the finished World is
    // returned by value and assigned once the seeding has gone through.
    static World seed(Session& s) {
        World w;
        // Assigns only the inherited part of World, the organisations and locations, and leaves
        // the ids declared in World at zero for the lines below to fill.
        static_cast<tavrin::testing::TwoShops&>(w) = tavrin::testing::add_two_shops(s);
        auto user = [&](const char* name, std::string_view role_code, std::int64_t org, std::int64_t loc) {
            return tavrin::testing::add_user(s, tavrin::testing::role_id(s, role_code), role_code, name, org, loc);
        };
        w.admin = user("admin", domain::ROLE_ADMIN, w.org, w.loc_a);
        w.manager = user("manager", domain::ROLE_MANAGER, w.org, w.loc_a);
        w.cashier = user("cashier", domain::ROLE_CASHIER, w.org, w.loc_a);
        // The tests price their lines themselves: this cashier may also set catalogue prices
        // (which lifts no discount limit); the clerk, with a cashier's rights only, sells at the
        // prices the catalogue gives.
        tavrin::testing::set_rights(s, w.cashier.id, {"sell", "view_own_sales", "basic_return", "manage_catalog"});
        w.clerk = user("clerk", domain::ROLE_CASHIER, w.org, w.loc_a);
        w.other_admin = user("other", domain::ROLE_ADMIN, w.other_org, w.loc_x);
        // Needs the cashier's id, so the users have to be seeded before the shift.
        w.shift = add_row(s, models::shift(),
                          {{"organization_id", w.org}, {"location_id", w.loc_a}, {"user_id", w.cashier.id}});

        w.customer = add_row(s, models::customer(), {{"organization_id", w.org}, {"name", "Ana"}});
        tavrin::testing::add_currencies(s);
        // A rate is the worth of one whole unit in the base currency: 10.00 dollars at 63.5 make
        // 635.00 meticais, stored as 63500. It is set as the admin and after the currencies were
        // added, so both must come first.
        tavrin::services::currency::set_exchange_rate(s, w.admin, "USD", Decimal::parse("63.5"));
        tavrin::services::currency::set_exchange_rate(s, w.admin, "XOF", Decimal::parse("0.1"));

        // The name doubles as the SKU, so names must differ within an organisation. No sell price
        // is given; a test about catalogue prices adds products of its own.
        auto product = [&](std::int64_t org, const char* name, bool tracks, bool active = true) {
            return add_row(s, models::product(), {{"organization_id", org}, {"name", name}, {"sku", name},
                                                  {"track_stock", tracks}, {"is_active", active}});
        };
        w.agua = product(w.org, "Água", true);
        w.bread = product(w.org, "Bread", true);
        w.service = product(w.org, "Service", false);
        w.retired = product(w.org, "Retired", true, false);
        // Does not track stock, so the other organisation's user can sell it without any goods
        // having been received at X.
        w.foreign = product(w.other_org, "Foreign", false);
        // Opening stock arrives as movements of +10, so the balance equals the sum of its
        // movements from the start and expect_ledger_consistent can be called at the end of any
        // test. The retired product receives nothing.
        receive(s, w.loc_a, w.agua, 10);
        receive(s, w.loc_a, w.bread, 10);
        return w;
    }

    // Goes through apply_delta instead of writing a balance row, because a balance without a
    // matching movement would break the ledger check. The caller supplies the session, so the
    // receipt belongs to the caller's unit of work.
    static void receive(Session& s, std::int64_t loc, std::int64_t product, std::int64_t qty) {
        stock::DeltaOptions o;
        o.allow_negative = true;
        stock::apply_delta(s, loc, product, qty, stock::REASON_RECEIVE, o);
    }

    void receive_now(std::int64_t product, std::int64_t qty) {
        in_session([&](Session& s) { receive(s, w_.loc_a, product, qty); });
    }

    // The change is stored and stays for the rest of the test. A table of cases that depends on an
    // organisation setting must therefore set it for each case, not only where it differs.
    void set_org(const Record& changes) {
        in_session([&](Session& s) { db::update(s, models::organization(), w_.org, changes); });
    }

    // Without a shift the sale is stored outside any shift, which the look-up tests use to tell
    // the two kinds apart. An exception is not caught here, so a sale that was meant to succeed
    // fails the test with its own error.
    SaleWithChildren complete(const domain::SessionUser& user, const Cart& cart, const std::vector<Tender>& tenders,
                              std::optional<std::int64_t> shift = std::nullopt) {
        return in_session([&](Session& s) { return complete_sale(s, user, cart, tenders, shift); });
    }
    // Sells as the cashier, who may set prices, and pays 1,000,000 in cash, more than any cart
    // passed here comes to. It suits tests in which neither the payment nor the shift matters.
    SaleWithChildren complete(const Cart& cart) {
        return complete(w_.cashier, cart, cash(1'000'000));
    }

    // The nesting matters. The exception first leaves in_session, which undoes the unit of work,
    // and only then does error_of turn it into a code. Catching it inside the session would let
    // the unit end normally and keep whatever the refused call had already written.
    std::string failure(const std::function<void(Session&)>& fn) {
        return error_of([&] { in_session([&](Session& s) { fn(s); }); });
    }

    // Opens the session with read access. The result outlives the session, so the function passed
    // in should return values or records and not references to the session's own state.
    template <class F>
    auto read(F&& fn) {
        return in_session(std::forward<F>(fn), db::Access::read);
    }

    // Zero stands for location A, the place where nearly every test sells. A product without
    // movements, such as the untracked service, reads as 0.
    std::int64_t balance(std::int64_t product, std::int64_t loc = 0) {
        return read([&](Session& s) { return stock::get_qty(s, loc ? loc : w_.loc_a, product); });
    }

    // Matches on the sale's public_id, the reference that movements carry, not on its row id.
    // Voids and refunds write against the same reference, so after one of them the result holds
    // both directions and a caller filters by reason_code.
    std::vector<stock::StockMovement> movements_of(const Record& sale) {
        return read([&](Session& s) {
            std::vector<stock::StockMovement> out;
            for (const Record& r : db::select(s, models::stock_movement(), "reference_id = ?",
                                              {sale.get_text("public_id")})) {
                out.push_back(stock::StockMovement::from_record(r));
            }
            return out;
        });
    }

    // Also keyed by public_id. Callers take back() as the latest entry once a sale has been voided
    // or refunded.
    std::vector<Record> audit_of(const Record& sale) {
        return read([&](Session& s) {
            return db::select(s, models::audit_log(), "entity_id = ?", {sale.get_text("public_id")});
        });
    }

    // Every balance equals the sum of its movements.
    void expect_ledger_consistent() {
        // Starts from the balance rows of every location and product, whichever organisation they
        // belong to, and recomputes each from its movements. COALESCE turns the NULL that SUM
        // gives for no rows into 0, so a balance row without movements must be 0.
        read([&](Session& s) {
            for (const Record& b : db::select(s, models::stock_balance(), "", {})) {
                const auto sum = query_int(s,
                                           "SELECT COALESCE(SUM(qty_delta), 0) FROM stock_movements"
                                           " WHERE location_id = ? AND product_id = ?",
                                           {b.get_int("location_id"), b.get_int("product_id")});
                EXPECT_EQ(b.get_int("qty"), sum) << "product " << b.get_int("product_id");
            }
        });
    }

    // Starts from the default settings and replaces mode, address and token. It has to run before
    // the writes whose queueing is under test, as the mode in force when a sale is written decides
    // whether it is queued.
    static void configure_sync(const char* mode, const char* token) {
        tsync::SyncConfig cfg = tsync::default_sync_config();
        cfg.mode = mode;
        cfg.server_url = "http://host.example:8765";
        cfg.api_token = token;
        tsync::save_sync_config(cfg);
    }

    World w_;
    // A data directory of its own: a stand-alone till unless a test makes it a terminal.
    tavrin::testing::ScopedDataDir data_;
};

// ---------------------------------------------------------------------------------------------
// Completing.

TEST_P(SalesTest, CompletesWithTheTotalsOfTheCart) {
    // Both figures include the line's own discount. The total contains the tax in either mode: 3 x
    // 1000 with tax included is 3000 of which 414 is tax, while 2 x 1000 with tax excluded becomes
    // 2320 with 320 added.
    struct LineWant {
        std::int64_t total, tax;
    };
    struct Case {
        const char* name;
        const char* currency;
        bool tax_inclusive;
        std::vector<CartLine> lines;
        std::int64_t order_discount;
        // The subtotal is net of tax and of line discounts, but not of the order discount: the
        // first case expects 3000 - 414 = 2586. The last figure equals order_discount in each of
        // the cases.
        CartTotals want;  // subtotal, discount, tax, total
        const char* rate;
        // The total in the base currency's minor units. Converting has to allow for the number of
        // decimals of each currency and not just multiply the minor amounts, as the case without
        // decimals shows.
        std::int64_t total_base;
        std::vector<LineWant> lines_want;
    };
    const auto& w = w_;
    const auto& seller = w.manager;  // the 10 % order discount is over a cashier's limit
    // Works on a copy and returns it, so it can wrap line() inside the table. A line left without
    // a description is expected to be stored under the product's name.
    auto described = [](CartLine l, const char* d) {
        l.description = d;
        return l;
    };
    // First case: 3000 with 16 % included holds 413.79 tax, rounded to 414; the 300 off scales
    // that by 2700/3000 to 372.6, hence 373, whereas taking the tax from 2700 afresh would give
    // 372. Second case: 2000 and 500 - 50 give 2450 net, plus 320 tax makes 2770, with the
    // currency written in small letters to show that it is stored in capitals. Third case: 1000
    // cents x 63.5 are 63500.
    const std::vector<Case> cases = {
        // The line keeps its figures before the order discount; only the sale carries it.
        {"tax included with an order discount", "MZN", true, {line(w.agua, 3, 1000, "16")}, 300,
         {2586, 300, 373, 2700, 300}, "1", 2700, {{3000, 414}}},
        {"tax excluded, line discount", "mzn", false,
         {line(w.agua, 2, 1000, "16"), described(line(w.bread, 1, 500, "0", 50), "Bread roll")}, 0,
         {2450, 50, 320, 2770, 0}, "1", 2770, {{2320, 320}, {450, 0}}},
        {"foreign currency", "usd", true, {line(w.bread, 2, 500)}, 0, {1000, 0, 0, 1000, 0}, "63.5", 63500,
         {{1000, 0}}},
        // 1,000 francs without decimals at 0.1 are 100.00 meticais, not 1.00.
        {"currency without decimals", "XOF", true, {line(w.bread, 1, 1000)}, 0, {1000, 0, 0, 1000, 0}, "0.1",
         10000, {{1000, 0}}},
    };
    // Counts completed sales across the cases. It gives the expected number, SALE-0001 onwards,
    // and alternates the customer. The literal "SALE-000" fits while there are fewer than ten
    // cases.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_org(Record{{"tax_inclusive", c.tax_inclusive}});
        Cart cart = cart_of(c.lines, c.currency);
        cart.cart_discount_minor = c.order_discount;
        cart.customer_id = n % 2 == 0 ? std::optional<std::int64_t>(w.customer) : std::nullopt;  // walk-in: none
        cart.note = "table 4";
        // Balances are taken afresh for each case because stock runs down over the table: Água
        // goes 10, 7, 5 and bread 10, 9, 7, 6. A new case must stay within what is left, since
        // negative stock is not allowed here.
        const auto before_agua = balance(w.agua);
        const auto before_bread = balance(w.bread);

        // Pays exactly the expected total, in the currency of the sale. A total that came out
        // higher than expected would be refused as unpaid before any of the comparisons below.
        const SaleWithChildren got = complete(seller, cart, cash(c.want.total_minor), w.shift);
        const Record& sale = got.sale;
        ++n;
        EXPECT_EQ(sale.get_text("number"), "SALE-000" + std::to_string(n));
        EXPECT_EQ(sale.get_text("status"), STATUS_COMPLETED);
        EXPECT_EQ(sale.get_int("organization_id"), w.org);
        EXPECT_EQ(sale.get_int("location_id"), w.loc_a);
        EXPECT_EQ(sale.get_int("cashier_id"), seller.id);
        EXPECT_EQ(sale.get_opt_int("shift_id"), w.shift);
        EXPECT_EQ(sale.get_opt_int("customer_id"), cart.customer_id);
        EXPECT_EQ(sale.get_text("note"), "table 4");
        EXPECT_EQ(sale.get_text("currency_code"), upper_copy(c.currency));
        EXPECT_EQ(sale.get_decimal("exchange_rate_to_base"), Decimal::parse(c.rate));
        EXPECT_EQ(sale.get_int("subtotal_minor"), c.want.subtotal_minor);
        EXPECT_EQ(sale.get_int("discount_minor"), c.want.discount_minor);
        EXPECT_EQ(sale.get_int("tax_minor"), c.want.tax_minor);
        EXPECT_EQ(sale.get_int("total_minor"), c.want.total_minor);
        EXPECT_EQ(sale.get_int("total_base_minor"), c.total_base);

        // What was stored is what was returned.
        const auto stored = read([&](Session& s) { return get_sale(s, w.org, sale.id()); });
        // A fatal check, because the lines below dereference the optional; the two size checks
        // further down guard the indexing in the same way.
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->sale.get_int("total_base_minor"), c.total_base);
        ASSERT_EQ(stored->lines.size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const Record& l = stored->lines[i];
            EXPECT_EQ(l.get_int("product_id"), c.lines[i].product_id);
            EXPECT_EQ(l.get_text("description"), c.lines[i].description.empty()
                                                     ? (c.lines[i].product_id == w.agua ? "Água" : "Bread")
                                                     : c.lines[i].description);
            EXPECT_EQ(l.get_int("qty"), c.lines[i].qty);
            EXPECT_EQ(l.get_int("unit_price_minor"), c.lines[i].unit_price_minor);
            EXPECT_EQ(l.get_int("discount_minor"), c.lines[i].discount_minor);
            EXPECT_EQ(l.get_decimal("tax_rate"), c.lines[i].tax_rate);
            EXPECT_EQ(l.get_int("line_total_minor"), c.lines_want[i].total);
            EXPECT_EQ(l.get_int("tax_minor"), c.lines_want[i].tax);
            EXPECT_EQ(l.get_int("refunded_qty"), 0);
        }
        ASSERT_EQ(stored->payments.size(), 1u);
        EXPECT_EQ(stored->payments[0].get_text("currency_code"), upper_copy(c.currency));

        // One "sale" movement per line, referencing the sale, by the cashier.
        std::int64_t agua_sold = 0, bread_sold = 0;
        // The conditional picks one of the two counters as an lvalue, and the quantity is added to
        // that one. The second case gives 2 for Água and 1 for bread.
        for (const auto& l : c.lines) (l.product_id == w.agua ? agua_sold : bread_sold) += l.qty;
        EXPECT_EQ(balance(w.agua), before_agua - agua_sold);
        EXPECT_EQ(balance(w.bread), before_bread - bread_sold);
        const auto moved = movements_of(sale);
        // One movement per line holds here because both products in the table track stock; a line
        // of the service product would add none.
        ASSERT_EQ(moved.size(), c.lines.size());
        for (const auto& m : moved) {
            EXPECT_EQ(m.reason_code, stock::REASON_SALE);
            EXPECT_EQ(m.reference_type, "sale");
            EXPECT_EQ(m.user_id, seller.id);
            EXPECT_LT(m.qty_delta, 0);
        }

        const auto audit = audit_of(sale);
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_EQ(audit[0].get_text("action"), ACTION_COMPLETE);
        EXPECT_EQ(audit[0].get_text("entity_type"), "sale");
        EXPECT_EQ(audit[0].get_text("detail"), sale.get_text("number"));
        EXPECT_EQ(audit[0].get_opt_int("user_id"), seller.id);
        EXPECT_EQ(audit[0].get_opt_int("organization_id"), w.org);
    }
    // Run once after the loop, so it covers the stock effects of all the cases together with the
    // opening receipts.
    expect_ledger_consistent();
}

// The total is 1050 and the tenders come to 500 + 600 = 1100. The extra 50 is accepted because it
// is on the cash row, and the rows are stored with the amounts given, not cut down to the total.
// On the cash row, 1000 handed over less 400 change is the 600 counted as paid. The closing check
// pays 500 + 549 = 1049, one short, and is refused.
TEST_P(SalesTest, SplitTendersAreStoredAsGivenWithChangeOnTheCashRow) {
    const Cart cart = cart_of({line(w_.bread, 1, 1050)});
    const std::vector<Tender> split = {{"card", 500, std::nullopt, std::nullopt}, {"cash", 600, 1000, 400}};
    const auto sale = complete(w_.cashier, cart, split);
    ASSERT_EQ(sale.payments.size(), 2u);
    EXPECT_EQ(sale.payments[0].get_text("method_code"), "card");
    EXPECT_EQ(sale.payments[0].get_int("amount_minor"), 500);
    EXPECT_TRUE(sale.payments[0].is_null("tendered_minor"));
    EXPECT_TRUE(sale.payments[0].is_null("change_minor"));
    EXPECT_EQ(sale.payments[1].get_text("method_code"), "cash");
    EXPECT_EQ(sale.payments[1].get_int("amount_minor"), 600);
    EXPECT_EQ(sale.payments[1].get_opt_int("tendered_minor"), 1000);
    EXPECT_EQ(sale.payments[1].get_opt_int("change_minor"), 400);
    for (const auto& p : sale.payments) {
        EXPECT_EQ(p.get_opt_int("sale_id"), sale.sale.id());
        EXPECT_TRUE(p.is_null("commercial_document_id"));
    }
    EXPECT_EQ(failure([&](Session& s) {
                  complete_sale(s, w_.cashier, cart, std::vector<Tender>{{"card", 500, {}, {}}, {"cash", 549, {}, {}}});
              }),
              ERR_INSUFFICIENT_PAYMENT);
}

// Fixes the order of the checks: permission, empty cart, organisation, discount limit, payment,
// then product and stock line by line, and last the stock writer. A change that moves a check
// shows up as a different code for one of the cases.
TEST_P(SalesTest, RefusalsComeInTheirOrderAndLeaveNothingBehind) {
    const auto& w = w_;
    // Permissions and organisation are taken from the SessionUser passed in, so altering a copy is
    // enough to play a user without rights or one whose organisation does not exist.
    domain::SessionUser powerless = w.cashier;
    powerless.permissions = domain::PermissionSet{};
    domain::SessionUser orphan = w.cashier;
    orphan.organization_id = 999'999;
    const std::int64_t missing = 999'999;

    auto discounted = [](std::vector<CartLine> lines, std::int64_t order_discount) {
        Cart c = cart_of(std::move(lines));
        c.cart_discount_minor = order_discount;
        return c;
    };
    // The amounts make one rule decide. An order discount of 100 on 1000 is 10 %, over the
    // cashier's limit; 400 on 1000 is over the manager's, with the remaining 600 paid so that the
    // payment is not at fault. 999 for 1000 is one short. Eleven Água exceed the ten in stock. Two
    // lines of six bread each fit into ten, but twelve do not.
    struct Case {
        const char* name;
        const domain::SessionUser* user;
        Cart cart;
        std::vector<Tender> tenders;
        std::string want;
    };
    // Each case also breaks every rule checked after the one it expects.
    const std::vector<Case> cases = {
        {"permission first", &powerless, Cart{}, {}, "permission:sell"},
        {"empty cart before organisation", &orphan, Cart{}, {}, std::string(ERR_EMPTY_CART)},
        {"organisation before discount", &orphan, discounted({line(missing, 1, 1000)}, 500), {},
         std::string(ERR_NO_ORG)},
        {"cashier limit before payment", &w.cashier, discounted({line(missing, 1, 1000)}, 100), {},
         std::string(ERR_DISCOUNT_REQUIRES_SUPERVISOR)},
        {"manager limit", &w.manager, discounted({line(w.bread, 1, 1000)}, 400), cash(600),
         std::string(ERR_DISCOUNT_LIMIT)},
        {"payment before products", &w.cashier, cart_of({line(missing, 1, 1000)}), cash(999),
         std::string(ERR_INSUFFICIENT_PAYMENT)},
        {"missing product", &w.cashier, cart_of({line(missing, 1, 1000)}), cash(1000),
         std::string(ERR_PRODUCT_MISSING)},
        {"inactive product", &w.cashier, cart_of({line(w.retired, 1, 1000)}), cash(1000),
         std::string(ERR_PRODUCT_MISSING)},
        {"another organisation's product", &w.cashier, cart_of({line(w.foreign, 1, 1000)}), cash(1000),
         std::string(ERR_PRODUCT_MISSING)},
        {"stock of an earlier line first", &w.cashier, cart_of({line(w.agua, 11, 10), line(missing, 1, 10)}),
         cash(1000), "insufficient_stock:Água"},
        {"missing product of an earlier line first", &w.cashier,
         cart_of({line(missing, 1, 10), line(w.agua, 11, 10)}), cash(1000), std::string(ERR_PRODUCT_MISSING)},
        // Each line passes the check alone; together they exceed the balance in the stock writer.
        {"two lines of one product", &w.cashier,
         cart_of({line(w.bread, 6, 10), line(w.agua, 1, 10), line(w.bread, 6, 10)}),
         cash(1000), std::string(stock::ERR_NEGATIVE_STOCK_BLOCKED)},
    };
    // Each refusal is rolled back before the next case, so the stock is still ten throughout and
    // the cases do not depend on one another's order.
    for (const Case& c : cases) {
        EXPECT_EQ(failure([&](Session& s) { complete_sale(s, *c.user, c.cart, c.tenders); }), c.want) << c.name;
    }
    read([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM payments"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM audit_logs"), 0);
        // Restricted to the reason "sale" because the seeding has already written receipt
        // movements. The audit count above needs no such filter: the seeding is expected to leave
        // no entry there.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM stock_movements WHERE reason_code = 'sale'"), 0);
    });
    EXPECT_EQ(balance(w.bread), 10);
    // The number taken by the rolled-back sale is given again.
    EXPECT_EQ(complete(cart_of({line(w.bread, 1, 10)})).sale.get_text("number"), "SALE-0001");
}

// The sale takes from the cart only what the till may send: goods going out at today's price
// (catalogue, the customer's list, weighed by the kilogram) unless the seller may set prices,
// no negative discount, tenders of the shop's active methods, and change only from cash.
TEST_P(SalesTest, TheCartIsCheckedNotTakenAsGiven) {
    const auto& w = w_;
    // One product costs 35000 in the catalogue and 30000 on the list of the seeded customer, so
    // the same line is right or wrong depending on who buys. It does not track stock, which lets
    // any number of passing cases sell it.
    const std::int64_t priced = in_session([&](Session& s) {
        const std::int64_t id = add_row(s, models::product(), {{"organization_id", w.org}, {"name", "Priced"}, {"sku", "P"},
                                                              {"track_stock", false}, {"sell_price_minor", std::int64_t{35000}}});
        const std::int64_t list = add_row(s, models::price_list(), {{"organization_id", w.org}, {"code", "VIP"}, {"name", "VIP"}});
        add_row(s, models::price_list_line(), {{"organization_id", w.org}, {"price_list_id", list}, {"product_id", id},
                                               {"price_minor", std::int64_t{30000}}});
        db::update(s, models::customer(), w.customer, Record{{"price_list_id", list}});
        // The default methods have to exist before "card" can be fetched and switched off. Cash
        // and transfer stay active for the other cases.
        tavrin::services::payments::ensure_default_methods(s, w.org);
        auto card = tavrin::services::payments::get_by_code(s, w.org, "card");
        db::update(s, models::payment_method(), card->id(), Record{{"is_active", false}});
        return id;
    });
    // The quantity of a product sold by weight is in grams and its price is per kilogram: 250 g at
    // 80000 cost 250 x 80000 / 1000 = 20000.
    const std::int64_t cheese = in_session([&](Session& s) {
        return add_row(s, models::product(), {{"organization_id", w.org}, {"name", "Cheese"}, {"sku", "C"},
                                              {"track_stock", false}, {"sold_by", "weight"},
                                              {"sell_price_minor", std::int64_t{80000}}});  // per kilogram
    });
    auto at = [&](std::int64_t qty, std::int64_t price) { return cart_of({line(priced, qty, price)}); };
    auto for_customer = [&](Cart c) {
        c.customer_id = w.customer;
        return c;
    };
    // The line has to say it is sold by weight as well, since line() leaves the default.
    auto weighed = [&](std::int64_t grams, std::int64_t per_kg) {
        CartLine l = line(cheese, grams, per_kg);
        l.sold_by = "weight";
        return cart_of({l});
    };
    // Takes the cart by value, so each case alters a copy of its own and the table can be written
    // as expressions.
    auto with = [](Cart c, const std::function<void(Cart&)>& change) {
        change(c);
        return c;
    };
    using Tenders = std::vector<Tender>;
    struct Case {
        const char* name;
        const domain::SessionUser* user;
        Cart cart;
        Tenders tenders;
        std::string want;
    };
    // Payments are chosen so that they are not the reason for a refusal about price or discount: a
    // discount of -5000 would raise the total to 40000, and 40000 is tendered. A discount of 35001
    // exceeds its line of 35000 by one. Among the tenders, 50000 less 15000 change matches 35000
    // while 50000 less 5000 does not, and 45000 less 10000 adds up to the total yet is refused for
    // the negative part.
    const std::vector<Case> cases = {
        {"the catalogue price", &w.clerk, at(1, 35000), cash(35000), ""},
        {"a price of the seller's choosing", &w.clerk, at(1, 1), cash(1), std::string(ERR_PRICE_CHANGED)},
        {"a price above the catalogue's", &w.clerk, at(1, 40000), cash(40000), std::string(ERR_PRICE_CHANGED)},
        {"a seller who may set prices", &w.manager, at(1, 1), cash(1), ""},
        {"the customer's list price", &w.clerk, for_customer(at(1, 30000)), cash(30000), ""},
        {"the catalogue price to a customer with a list", &w.clerk, for_customer(at(1, 35000)), cash(35000),
         std::string(ERR_PRICE_CHANGED)},
        {"weighed at the price per kilogram", &w.clerk, weighed(250, 80000), cash(20000), ""},
        {"a unit back into stock", &w.clerk, at(-1, 35000), {}, std::string(ERR_INVALID_QUANTITY)},
        {"a line of nothing", &w.clerk, at(0, 35000), {}, std::string(ERR_INVALID_QUANTITY)},
        {"a line of nothing beside a sound one", &w.clerk,
         with(at(1, 35000), [&](Cart& c) { c.lines.push_back(line(priced, 0, 35000)); }), cash(35000),
         std::string(ERR_INVALID_QUANTITY)},
        {"units back into stock by one who may set prices", &w.manager, at(-3, 35000), {},
         std::string(ERR_INVALID_QUANTITY)},
        {"a negative line discount", &w.manager, with(at(1, 35000), [](Cart& c) { c.lines[0].discount_minor = -5000; }),
         cash(40000), std::string(ERR_INVALID_DISCOUNT)},
        {"a line discount beyond the line", &w.admin, with(at(1, 35000), [](Cart& c) { c.lines[0].discount_minor = 35001; }),
         cash(1), std::string(ERR_INVALID_DISCOUNT)},
        {"a negative order discount", &w.manager, with(at(1, 35000), [](Cart& c) { c.cart_discount_minor = -5000; }),
         cash(40000), std::string(ERR_INVALID_DISCOUNT)},
        {"an unknown method", &w.clerk, at(1, 35000), Tenders{{"gold", 35000, {}, {}}},
         std::string(ERR_UNKNOWN_PAYMENT_METHOD)},
        {"a method switched off", &w.clerk, at(1, 35000), Tenders{{"card", 35000, {}, {}}},
         std::string(ERR_UNKNOWN_PAYMENT_METHOD)},
        {"a transfer of more than is due", &w.clerk, at(1, 35000), Tenders{{"transfer", 100000, {}, {}}},
         std::string(ERR_OVERPAID)},
        {"change from a transfer", &w.clerk, at(1, 35000), Tenders{{"transfer", 35000, 50000, 15000}},
         std::string(ERR_INVALID_TENDER)},
        {"cash with its change", &w.clerk, at(1, 35000), Tenders{{"cash", 35000, 50000, 15000}}, ""},
        {"cash whose change does not add up", &w.clerk, at(1, 35000), Tenders{{"cash", 35000, 50000, 5000}},
         std::string(ERR_INVALID_TENDER)},
        {"a tender taking money back", &w.clerk, at(1, 35000), Tenders{{"cash", 45000, {}, {}}, {"transfer", -10000, {}, {}}},
         std::string(ERR_INVALID_TENDER)},
    };
    // Cases that expect "" really do store a sale, and the counts after the loop depend on that.
    for (const Case& c : cases) {
        EXPECT_EQ(failure([&](Session& s) { complete_sale(s, *c.user, c.cart, c.tenders); }), c.want) << c.name;
        // A held cart takes the same quantities (its discounts and tenders wait for the sale).
        if (c.want == ERR_INVALID_QUANTITY) {
            EXPECT_EQ(failure([&](Session& s) { hold_sale(s, *c.user, c.cart); }), c.want) << c.name;
        }
    }
    // What passed was stored as checked: no line into stock, no payment beyond the total but cash.
    read([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines WHERE qty <= 0 OR unit_price_minor < 0 OR discount_minor < 0"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM payments WHERE method_code NOT IN ('cash', 'transfer')"), 0);
        // Five cases expect no error: the catalogue price, the manager's own price, the customer's
        // list price, the weighed cheese, and cash with its change. Adding a passing case changes
        // this number.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 5);
    });
}

// A sale or held sale goes only into an open shift of the user's own organisation and location.
TEST_P(SalesTest, OnlyAnOpenShiftOfTheUsersPlaceTakesASale) {
    const auto& w = w_;
    // Every shift made here belongs to the cashier, so that only its organisation, location or
    // status can be what gets it refused.
    const auto shift_at = [&](std::int64_t org, std::int64_t loc, const char* status) {
        return in_session([&](Session& s) {
            return add_row(s, models::shift(), {{"organization_id", org}, {"location_id", loc},
                                                {"user_id", w.cashier.id}, {"status", std::string(status)}});
        });
    };
    struct Case {
        const char* name;
        std::int64_t shift;
    };
    const std::vector<Case> cases = {
        {"another organisation's shift", shift_at(w.other_org, w.loc_x, "open")},
        {"another location's shift", shift_at(w.org, w.loc_b, "open")},
        {"a closed shift", shift_at(w.org, w.loc_a, "closed")},
        {"no such shift", 999'999},
    };
    // Sound in every other respect: one bread in stock, paid in full by a user who may sell. The
    // same cart is sold into the seeded shift at the end.
    const Cart cart = cart_of({line(w.bread, 1, 100)});
    for (const Case& c : cases) {
        EXPECT_EQ(failure([&](Session& s) { complete_sale(s, w.cashier, cart, cash(100), c.shift); }),
                  ERR_NO_OPEN_SHIFT)
            << c.name;
        // Holding is checked against the same rule as selling, even though a held sale takes
        // neither money nor stock.
        EXPECT_EQ(failure([&](Session& s) { hold_sale(s, w.cashier, cart, c.shift); }), ERR_NO_OPEN_SHIFT) << c.name;
    }
    read([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 0); });
    EXPECT_EQ(balance(w.bread), 10);
    // The other organisation's own user may sell into its shift; ours into ours.
    EXPECT_EQ(complete(w.other_admin, cart_of({line(w.foreign, 1, 100)}), cash(100), cases[0].shift)
                  .sale.get_opt_int("shift_id"),
              cases[0].shift);
    EXPECT_EQ(complete(w.cashier, cart, cash(100), w.shift).sale.get_opt_int("shift_id"), w.shift);
}

// Five are in stock and two lines take three each, so the balances left are 5 - 3 = 2 and 2 - 3 =
// -1. Later one more goes, to -2. The lines in between belong to other products, to show that the
// order is kept within a product.
TEST_P(SalesTest, NegativeStockWhereAllowedAndTheProductsOwnTrackingFlag) {
    const std::int64_t five = in_session([&](Session& s) {
        const auto id = add_row(s, models::product(), {{"organization_id", w_.org}, {"name", "Five"}, {"sku", "5"}});
        receive(s, w_.loc_a, id, 5);
        return id;
    });
    // Tracking switched off after the line was put in the cart (the line still says it tracks),
    // and the other way round: the product decides.
    CartLine untracked = line(w_.service, 4, 100);
    // The flag on the line contradicts the product on purpose here and on the bread line below.
    // Service still gets no movement, and bread still drops from 10 to 8.
    untracked.track_stock = true;
    CartLine tracked = line(w_.bread, 2, 100);
    tracked.track_stock = false;

    set_org(Record{{"allow_negative_stock", true}});
    const auto sale = complete(cart_of({line(five, 3, 100), untracked, line(five, 3, 100), tracked}));
    EXPECT_EQ(balance(five), -1);
    EXPECT_EQ(balance(w_.bread), 8);
    EXPECT_EQ(balance(w_.service), 0);
    const auto moved = movements_of(sale.sale);
    // Two movements for the product with five and one for bread; the service line leaves none.
    ASSERT_EQ(moved.size(), 3u);
    for (const auto& m : moved) EXPECT_NE(m.product_id, w_.service);
    // Lines of one product in cart order, each with the balance it left.
    std::vector<std::int64_t> after_five;
    for (const auto& m : moved) {
        if (m.product_id == five) after_five.push_back(m.qty_after);
    }
    EXPECT_EQ(after_five, (std::vector<std::int64_t>{2, -1}));

    // A product that never had a balance row goes below zero as well.
    const std::int64_t fresh = in_session([&](Session& s) {
        return add_row(s, models::product(), {{"organization_id", w_.org}, {"name", "Fresh"}, {"sku", "F"}});
    });
    complete(cart_of({line(five, 1, 100), line(fresh, 2, 100)}));
    EXPECT_EQ(balance(fresh), -2);
    EXPECT_EQ(balance(five), -2);
    expect_ledger_consistent();
}

// ---------------------------------------------------------------------------------------------
// Holding and recalling.

TEST_P(SalesTest, HoldThenRecallGivesTheCartBackAndDeletesTheHeldSale) {
    const std::int64_t gone = 999'999;  // a product that no longer exists is dropped
    // The lines come to 2 x 1000 - 100 = 1900, 700 and 500, together 3100. The line of the
    // vanished product is still in the cart when the 10 % is worked out, which is why the discount
    // is 310 and not 240.
    Cart cart = cart_of({line(w_.agua, 2, 1000, "16", 100), line(gone, 1, 700), line(w_.bread, 1, 500)});
    cart.customer_id = std::nullopt;
    cart.note = "later";
    apply_cart_discount_percent(cart, std::optional<Decimal>(Decimal(10)), true);  // 10 % of 3,100
    // Held without the discount check (10 % is over the cashier's 5 %), payment or stock check.
    const auto held = in_session([&](Session& s) { return hold_sale(s, w_.cashier, cart, w_.shift); });
    // Held sales are numbered from a series of their own and do not use up SALE numbers.
    EXPECT_EQ(held.sale.get_text("number"), "HOLD-0001");
    EXPECT_EQ(held.sale.get_text("status"), STATUS_HELD);
    EXPECT_EQ(held.sale.get_opt_int("shift_id"), w_.shift);
    // Three lines went in; the one whose product does not exist was left out without an error.
    // hold_till_cart behaves differently and refuses such a cart.
    ASSERT_EQ(held.lines.size(), 2u);
    EXPECT_EQ(held.lines[0].get_int("line_total_minor"), 1900);
    EXPECT_TRUE(held.payments.empty());
    // The totals are those of the stored lines (2,400) less the cart's order discount (10 % of
    // 3,100 when the cart was priced); the discount adds the line's 100.
    EXPECT_EQ(held.sale.get_int("discount_minor"), 410);
    EXPECT_EQ(held.sale.get_int("total_minor"), 2090);
    // Holding reserves nothing: the two Água stay available to other sales until the cart is
    // completed.
    EXPECT_EQ(balance(w_.agua), 10);
    EXPECT_TRUE(movements_of(held.sale).empty());
    ASSERT_EQ(audit_of(held.sale).size(), 1u);
    EXPECT_EQ(audit_of(held.sale)[0].get_text("action"), ACTION_HOLD);

    // Listed at its location only.
    domain::SessionUser at_b = w_.cashier;
    at_b.location_id = w_.loc_b;
    read([&](Session& s) {
        const auto listed = list_held_sales(s, w_.cashier);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].lines.size(), 2u);
        EXPECT_TRUE(list_held_sales(s, at_b).empty());
        EXPECT_TRUE(list_held_sales(s, w_.other_admin).empty());
        // A limit of 0 gives an empty list; it does not mean "no limit".
        EXPECT_TRUE(list_held_sales(s, w_.cashier, 0).empty());
    });

    // The products changed meanwhile: the recalled lines take their current values.
    in_session([&](Session& s) {
        db::update(s, models::product(), w_.agua, Record{{"track_stock", false}, {"sold_by", "weight"}});
    });
    EXPECT_EQ(failure([&](Session& s) { recall_held_sale(s, w_.other_admin, held.sale.id()); }), ERR_HELD_NOT_FOUND);
    // The user at location B does not see this sale in the list but may still recall it by its id.
    // Listing goes by location, recalling by organisation.
    Cart back = in_session([&](Session& s) { return recall_held_sale(s, at_b, held.sale.id()); });
    EXPECT_EQ(back.currency_code, "MZN");
    EXPECT_EQ(back.note, "later");
    ASSERT_EQ(back.lines.size(), 2u);
    EXPECT_EQ(back.lines[0].product_id, w_.agua);
    EXPECT_EQ(back.lines[0].description, "Água");
    EXPECT_EQ(back.lines[0].qty, 2);
    EXPECT_EQ(back.lines[0].discount_minor, 100);
    EXPECT_EQ(back.lines[0].discount_percent, Decimal(0));
    EXPECT_EQ(back.lines[0].tax_rate, Decimal(16));
    // Tracking and the way of selling come from the product as it is now, so a change made while
    // the cart was on hold takes effect. Quantity, discount and tax rate above come from the held
    // line.
    EXPECT_FALSE(back.lines[0].track_stock);
    EXPECT_EQ(back.lines[0].sold_by, "weight");
    EXPECT_FALSE(back.lines[0].tax_id.has_value());
    EXPECT_TRUE(back.lines[1].track_stock);
    EXPECT_EQ(back.lines[1].sold_by, "unit");
    // The order discount was entered as 10 % but comes back as the fixed amount it stood for.
    // Approval is not carried over either: pricing_authorized is false, so it has to be given
    // again.
    EXPECT_EQ(back.cart_discount_mode, DISCOUNT_MODE_AMOUNT);
    EXPECT_EQ(back.cart_discount_minor, 310);
    EXPECT_EQ(back.cart_discount_percent, Decimal(0));
    EXPECT_FALSE(back.pricing_authorized);
    // Adding a line keeps the amount.
    back.lines.push_back(line(w_.bread, 4, 500));
    // As a percentage, the discount would now become 440, that is 10 % of 1900 + 500 + 2000. In
    // amount mode it stays 310.
    recompute_cart_discount(back, true);
    EXPECT_EQ(back.cart_discount_minor, 310);

    // Counted straight from the tables, so a row that was merely marked as deleted would show up
    // here. What remains of the held sale is its audit trail.
    read([&](Session& s) {
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines"), 0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM audit_logs WHERE action = ? AND detail = ?",
                            {std::string(ACTION_RECALL), std::string("HOLD-0001")}),
                  1);
    });
    // Recalling removed the held sale, so a second attempt finds nothing and gives the same code
    // as an id from another organisation or that of a completed sale.
    EXPECT_EQ(failure([&](Session& s) { recall_held_sale(s, w_.cashier, held.sale.id()); }), ERR_HELD_NOT_FOUND);
    // The number is not used again; a completed sale is not a held one.
    EXPECT_EQ(in_session([&](Session& s) { return hold_sale(s, w_.cashier, cart); }).sale.get_text("number"),
              "HOLD-0002");
    const auto sold = complete(cart_of({line(w_.bread, 1, 10)}));
    EXPECT_EQ(failure([&](Session& s) { recall_held_sale(s, w_.cashier, sold.sale.id()); }), ERR_HELD_NOT_FOUND);
    EXPECT_EQ(failure([&](Session& s) { hold_sale(s, w_.cashier, Cart{}); }), ERR_EMPTY_CART);
}

TEST_P(SalesTest, AHeldLineKeepsTheKindOfItsDiscountThroughRecallAndEveryQuantityChange) {
    // Arroz 2 x 350: 10 % stays 10 % of the new gross; 50 off stays 50 off; a promotion's
    // discount is not one given by hand and is priced again by the till.
    struct Case {
        const char* name;
        const char* percent;  // given as a percentage, else as `amount`
        std::int64_t amount;
        std::string_view mode;  // kept
        std::int64_t recalled;  // off 2 x 350
        std::int64_t at_three;  // off 3 x 350 after "+"
        std::int64_t at_one;    // off 1 x 350 after "-", "-"
    };
    // 10 % of 700, 1050 and 350 are 70, 105 and 35. With 33.3333 % the results are 233.33,
    // 349.99965 and 116.67, rounded to 233, 350 and 117. A fixed 50 does not change with the
    // quantity. A fixed 500 fits into 700 and 1050 but is capped at 350 when a single piece is
    // left.
    const Case cases[] = {
        {"ten percent", "10", 0, DISCOUNT_MODE_PERCENT, 70, 105, 35},
        {"a third", "33.3333", 0, DISCOUNT_MODE_PERCENT, 233, 350, 117},
        {"fifty off", nullptr, 50, DISCOUNT_MODE_AMOUNT, 50, 50, 50},
        {"more than one piece", nullptr, 500, DISCOUNT_MODE_AMOUNT, 500, 500, 350},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bread line gets its 100 directly, as a promotion would set it, without the kind of
        // discount that the apply functions record.
        Cart cart = cart_of({line(w_.agua, 2, 350), line(w_.bread, 1, 500, "0", 100)});
        // A null percent marks a case that is given as an amount.
        if (c.percent) {
            apply_line_discount_percent(cart.lines[0], c.percent);
        } else {
            apply_line_discount_amount(cart.lines[0], c.amount);
        }
        cart.pricing_authorized = true;  // a supervisor approved it
        const auto held = in_session([&](Session& s) { return hold_sale(s, w_.cashier, cart, w_.shift); });
        Cart back = in_session([&](Session& s) { return recall_held_sale(s, w_.cashier, held.sale.id()); });
        ASSERT_EQ(back.lines.size(), 2u);
        // A reference into back.lines, so that the changes below act on the cart itself. It stays
        // valid because no line is added while it is in use.
        CartLine& arroz = back.lines[0];
        EXPECT_EQ(manual_discount_mode(arroz), c.mode);
        EXPECT_EQ(arroz.discount_minor, c.recalled);
        if (c.percent) {
            EXPECT_EQ(arroz.discount_percent, Decimal::parse(c.percent));
        }
        // The line without a discount by hand stays one without.
        EXPECT_EQ(manual_discount_mode(back.lines[1]), "");
        EXPECT_EQ(back.lines[1].discount_minor, 100);

        arroz.qty = 3;
        // Has to be called after every change of quantity; setting qty alone leaves the discount
        // of the old quantity in place.
        reapply_line_discount(arroz);
        EXPECT_EQ(arroz.discount_minor, c.at_three);
        arroz.qty = 1;
        reapply_line_discount(arroz);
        EXPECT_EQ(arroz.discount_minor, c.at_one);
        // The kind survives even where the amount was capped, so an amount does not turn into
        // something else when the quantity drops.
        EXPECT_EQ(manual_discount_mode(arroz), c.mode);
    }
}

// ---------------------------------------------------------------------------------------------
// Voiding and refunding.

TEST_P(SalesTest, VoidPutsTheStockBackAndRefusesWhatCannotBeVoided) {
    // Includes an untracked product so that the void can be seen to give back stock only for what
    // had moved: two Água and one bread, nothing for the service.
    const auto sale =
        complete(cart_of({line(w_.agua, 2, 1000, "16"), line(w_.bread, 1, 500), line(w_.service, 1, 10)}));
    EXPECT_EQ(balance(w_.agua), 8);
    // The cashier may sell and do basic returns but lacks the right to void, and that is checked
    // before the sale is looked at for its state. A manager with an unknown id and an admin of the
    // other organisation get the same answer as each other.
    EXPECT_EQ(failure([&](Session& s) { void_sale(s, w_.cashier, sale.sale.id(), "x"); }), "permission:void_refund");
    EXPECT_EQ(failure([&](Session& s) { void_sale(s, w_.other_admin, sale.sale.id(), "x"); }), ERR_CANNOT_VOID);
    EXPECT_EQ(failure([&](Session& s) { void_sale(s, w_.manager, 999'999, "x"); }), ERR_CANNOT_VOID);

    const auto voided = in_session([&](Session& s) { return void_sale(s, w_.manager, sale.sale.id(), "wrong item"); });
    EXPECT_EQ(voided.sale.get_text("status"), STATUS_VOIDED);
    EXPECT_EQ(voided.sale.get_text("void_reason"), "wrong item");
    // Voiding changes the status and records the reason, but the totals and the payment row stay
    // as they were sold.
    EXPECT_EQ(voided.sale.get_int("total_minor"), sale.sale.get_int("total_minor"));
    EXPECT_EQ(voided.payments.size(), 1u);
    EXPECT_EQ(balance(w_.agua), 10);
    EXPECT_EQ(balance(w_.bread), 10);
    // Sums the void movements by product, so the comparison does not depend on their order, and an
    // unexpected product would appear as an extra key.
    std::map<std::int64_t, std::int64_t> back;
    for (const auto& m : movements_of(sale.sale)) {
        if (m.reason_code == stock::REASON_VOID) back[m.product_id] += m.qty_delta;
    }
    EXPECT_EQ(back, (std::map<std::int64_t, std::int64_t>{{w_.agua, 2}, {w_.bread, 1}}));
    EXPECT_EQ(audit_of(sale.sale).back().get_text("action"), ACTION_VOID);
    EXPECT_EQ(audit_of(sale.sale).back().get_text("detail"), "wrong item");

    // A second void must be refused, or the stock would go back twice.
    EXPECT_EQ(failure([&](Session& s) { void_sale(s, w_.manager, sale.sale.id(), "again"); }), ERR_CANNOT_VOID);
    EXPECT_EQ(failure([&](Session& s) { refund_sale(s, w_.manager, sale.sale.id(), {{voided.lines[0].id(), 1}}); }),
              ERR_CANNOT_REFUND);
    // A partly refunded sale and a held one cannot be voided either.
    const auto other = complete(cart_of({line(w_.bread, 2, 500)}));
    // The cashier can do this because a refund needs the basic return right and not the right to
    // void. It leaves the sale partly refunded, and a void on top would put back a piece that has
    // already been returned.
    in_session([&](Session& s) { refund_sale(s, w_.cashier, other.sale.id(), {{other.lines[0].id(), 1}}); });
    EXPECT_EQ(failure([&](Session& s) { void_sale(s, w_.manager, other.sale.id(), "x"); }), ERR_CANNOT_VOID);
    const auto held = in_session([&](Session& s) { return hold_sale(s, w_.cashier, cart_of({line(w_.bread, 1, 5)})); });
    EXPECT_EQ(failure([&](Session& s) { void_sale(s, w_.manager, held.sale.id(), "x"); }), ERR_CANNOT_VOID);
    expect_ledger_consistent();
}

TEST_P(SalesTest, RefundsQuantitiesStepByStep) {
    // Two Água and one bread are sold, leaving 8 and 9. The steps below follow from those
    // quantities, and each one builds on what the previous refund left.
    const auto sale = complete(cart_of({line(w_.agua, 2, 1000, "16"), line(w_.bread, 1, 500)}));
    const std::int64_t la = sale.lines[0].id();
    const std::int64_t lb = sale.lines[1].id();
    const std::int64_t id = sale.sale.id();
    auto refund = [&](RefundQuantities q, bool restock = true) {
        return in_session([&](Session& s) { return refund_sale(s, w_.cashier, id, q, restock); });
    };
    // A null user means the cashier. The quantities are passed as pairs of line id and pieces.
    auto refusal = [&](RefundQuantities q, const domain::SessionUser* user = nullptr) {
        return failure([&](Session& s) { refund_sale(s, user ? *user : w_.cashier, id, q); });
    };
    EXPECT_EQ(refusal({{la, 3}}), ERR_REFUND_QTY_EXCEEDS);
    // Zero and negative quantities are passed over, as are ids that are not lines of the sale, so
    // a request made up of those leaves nothing to refund. Asking for three of two, by contrast,
    // is an error.
    EXPECT_EQ(refusal({{la, 0}, {lb, -1}}), ERR_NOTHING_TO_REFUND);
    EXPECT_EQ(refusal({{999'999, 1}}), ERR_NOTHING_TO_REFUND);
    EXPECT_EQ(refusal({{la, 1}}, &w_.other_admin), ERR_CANNOT_REFUND);
    // Failing on a later line leaves nothing of the earlier ones.
    EXPECT_EQ(refusal({{la, 1}, {lb, 2}}), ERR_REFUND_QTY_EXCEEDS);
    EXPECT_EQ(balance(w_.agua), 8);

    // The unknown id does not stop the valid line from being refunded, but it is still written to
    // the audit detail, which records the request as it was made.
    const auto first = refund({{la, 1}, {999'999, 5}});
    EXPECT_EQ(first.sale.get_text("status"), STATUS_PARTIALLY_REFUNDED);
    EXPECT_EQ(first.lines[0].get_int("refunded_qty"), 1);
    EXPECT_EQ(first.lines[1].get_int("refunded_qty"), 0);
    // A refund does not rewrite the sale: total and payments stay, and the returned pieces show in
    // refunded_qty.
    EXPECT_EQ(first.sale.get_int("total_minor"), sale.sale.get_int("total_minor"));
    EXPECT_EQ(first.payments.size(), 1u);
    EXPECT_EQ(balance(w_.agua), 9);
    EXPECT_EQ(audit_of(sale.sale).back().get_text("detail"), "{" + std::to_string(la) + ": 1, 999999: 5}");

    // Without restocking: the quantities and the status change, the stock does not.
    const auto second = refund({{lb, 1}, {la, 1}}, false);
    // Both lines are now fully returned, 2 of 2 and 1 of 1, and that moves the status from partly
    // refunded to refunded.
    EXPECT_EQ(second.sale.get_text("status"), STATUS_REFUNDED);
    EXPECT_EQ(balance(w_.agua), 9);
    EXPECT_EQ(balance(w_.bread), 9);
    EXPECT_EQ(refusal({{la, 1}}), ERR_CANNOT_REFUND);

    std::int64_t returned = 0;
    for (const auto& m : movements_of(sale.sale)) {
        if (m.reason_code == stock::REASON_RETURN) returned += m.qty_delta;
    }
    // One piece came back with the first refund. The second was made without restocking and so
    // adds no movement.
    EXPECT_EQ(returned, 1);
    // For a repeated id the last quantity wins but the first position is kept: 3 comes first and
    // ends with 4.
    EXPECT_EQ(refund_detail({{3, 1}, {1, 2}, {3, 4}}), "{3: 4, 1: 2}");
    expect_ledger_consistent();
}

// ---------------------------------------------------------------------------------------------
// Look-ups.

TEST_P(SalesTest, LookUpsStayWithinTheOrganisation) {
    // Only this sale is in the shift. The next two are outside it and the third is voided, so each
    // filter below has something to leave out.
    const auto s1 = complete(w_.cashier, cart_of({line(w_.bread, 1, 100)}), cash(100), w_.shift);
    const auto s2 = complete(cart_of({line(w_.bread, 1, 200)}));
    const auto s3 = complete(cart_of({line(w_.bread, 1, 300)}));
    in_session([&](Session& s) { void_sale(s, w_.manager, s3.sale.id(), "x"); });
    const auto mine = complete(w_.other_admin, cart_of({line(w_.foreign, 1, 50)}), cash(50));
    EXPECT_EQ(mine.sale.get_text("number"), "SALE-0001");  // each organisation has its own series

    auto ids = [](const std::vector<SaleWithChildren>& sales) {
        std::vector<std::int64_t> out;
        for (const auto& s : sales) out.push_back(s.sale.id());
        return out;
    };
    using Ids = std::vector<std::int64_t>;
    read([&](Session& s) {
        const auto got = get_sale(s, w_.org, s1.sale.id());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->lines.size(), 1u);
        EXPECT_EQ(got->payments.size(), 1u);
        EXPECT_FALSE(get_sale(s, w_.other_org, s1.sale.id()).has_value());
        EXPECT_FALSE(get_sale(s, w_.org, mine.sale.id()).has_value());

        // Newest first, with voided sales included as long as no status is asked for.
        EXPECT_EQ(ids(list_recent_sales(s, w_.org)), (Ids{s3.sale.id(), s2.sale.id(), s1.sale.id()}));
        EXPECT_EQ(ids(list_recent_sales(s, w_.org, 2)), (Ids{s3.sale.id(), s2.sale.id()}));
        EXPECT_EQ(ids(list_recent_sales(s, w_.org, 0)), Ids{});
        RecentSalesFilter f;
        f.status = "voided";
        EXPECT_EQ(ids(list_recent_sales(s, w_.org, 50, f)), Ids{s3.sale.id()});
        f.statuses = {"completed"};  // wins over the single status
        EXPECT_EQ(ids(list_recent_sales(s, w_.org, 50, f)), (Ids{s2.sale.id(), s1.sale.id()}));
        RecentSalesFilter by_shift;
        by_shift.shift_id = w_.shift;
        EXPECT_EQ(ids(list_recent_sales(s, w_.org, 50, by_shift)), Ids{s1.sale.id()});
        EXPECT_EQ(ids(list_recent_sales(s, w_.other_org)), Ids{mine.sale.id()});
        EXPECT_EQ(list_recent_sales(s, w_.org)[0].lines.size(), 1u);

        // Spaces around the number are ignored, and a search of nothing but spaces finds nothing
        // rather than the latest sale. The number alone is not unique: both organisations have a
        // SALE-0001.
        const auto found = find_sale_by_number(s, w_.org, "  SALE-0001 ");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->sale.id(), s1.sale.id());
        EXPECT_EQ(found->payments.size(), 1u);
        EXPECT_TRUE(find_sale_by_number(s, w_.org, "SALE-0001", w_.shift).has_value());
        EXPECT_FALSE(find_sale_by_number(s, w_.org, "SALE-0002", w_.shift).has_value());
        EXPECT_FALSE(find_sale_by_number(s, w_.org, "   ").has_value());
        EXPECT_FALSE(find_sale_by_number(s, w_.org, "SALE-0009").has_value());
        EXPECT_EQ(find_sale_by_number(s, w_.other_org, "SALE-0001")->sale.id(), mine.sale.id());
    });
    // A soft-deleted sale is seen by nothing.
    in_session([&](Session& s) { db::soft_delete(s, models::sale(), s2.sale.id()); });
    read([&](Session& s) {
        EXPECT_FALSE(get_sale(s, w_.org, s2.sale.id()).has_value());
        EXPECT_FALSE(find_sale_by_number(s, w_.org, "SALE-0002").has_value());
        EXPECT_EQ(ids(list_recent_sales(s, w_.org)), (Ids{s3.sale.id(), s1.sale.id()}));
    });
    EXPECT_EQ(failure([&](Session& s) { refund_sale(s, w_.cashier, s2.sale.id(), {{s2.lines[0].id(), 1}}); }),
              ERR_CANNOT_REFUND);
}

// ---------------------------------------------------------------------------------------------
// The till's reads and one-call actions.

TEST_P(SalesTest, TheTillReadsSalesAsValuesAndPicksThoseToReturnOrPrintAgain) {
    Cart for_ana = cart_of({line(w_.agua, 2, 1000, "16"), line(w_.bread, 1, 500)});
    for_ana.customer_id = w_.customer;
    // The row is stored as given: 6000 handed over less 1000 change are the 5000 counted, although
    // the cart comes to 2500.
    const auto kept = complete(w_.cashier, for_ana, {Tender{"cash", 5000, 6000, 1000}}, w_.shift);
    const auto elsewhere = complete(cart_of({line(w_.bread, 1, 100)}));  // outside the shift
    const auto voided = complete(w_.cashier, cart_of({line(w_.bread, 1, 200)}), cash(200), w_.shift);
    const auto part = complete(w_.cashier, cart_of({line(w_.bread, 2, 300)}), cash(600), w_.shift);
    in_session([&](Session& s) {
        void_sale(s, w_.manager, voided.sale.id(), "x");
        refund_sale(s, w_.cashier, part.sale.id(), {{part.lines[0].id(), 1}});
    });
    domain::SessionUser at_b = w_.cashier;  // no shift is open at B
    at_b.location_id = w_.loc_b;
    using Ids = std::vector<std::int64_t>;
    // value() throws when the list is absent, so the answer for "no open shift" cannot pass for an
    // empty list in a comparison.
    auto ids = [](const std::optional<std::vector<Sale>>& sales) {
        Ids out;
        for (const auto& sale : sales.value()) out.push_back(sale.id);
        return out;
    };

    read([&](Session& s) {
        const auto sale = read_sale(s, w_.org, kept.sale.id());
        ASSERT_TRUE(sale);
        EXPECT_EQ(sale->number, kept.sale.get_text("number"));
        EXPECT_EQ(sale->public_id, kept.sale.get_text("public_id"));
        EXPECT_EQ(sale->status, STATUS_COMPLETED);
        EXPECT_EQ(sale->customer_id, w_.customer);
        EXPECT_EQ(sale->shift_id, w_.shift);
        EXPECT_EQ(sale->currency_code, "MZN");
        EXPECT_EQ(sale->total_minor, kept.sale.get_int("total_minor"));
        EXPECT_EQ(sale->created_at, kept.sale.get_opt_datetime("created_at"));
        ASSERT_EQ(sale->lines.size(), 2u);
        EXPECT_EQ(sale->lines[0].product_id, w_.agua);
        EXPECT_EQ(sale->lines[0].description, "Água");
        EXPECT_EQ(sale->lines[0].qty, 2);
        EXPECT_EQ(sale->lines[0].unit_price_minor, 1000);
        EXPECT_EQ(sale->lines[0].line_total_minor, kept.lines[0].get_int("line_total_minor"));
        ASSERT_EQ(sale->payments.size(), 1u);
        EXPECT_EQ(sale->payments[0].method_code, "cash");
        EXPECT_EQ(sale->payments[0].amount_minor, 5000);
        EXPECT_EQ(sale->payments[0].tendered_minor, 6000);
        EXPECT_EQ(sale->payments[0].change_minor, 1000);
        EXPECT_FALSE(read_sale(s, w_.other_org, kept.sale.id()));
        EXPECT_EQ(read_sale(s, w_.org, part.sale.id())->lines[0].refunded_qty, 1);

        // The open shift's completed and partly returned sales, newest first.
        EXPECT_EQ(ids(read_returnable_sales(s, w_.cashier, "", 50)), (Ids{part.sale.id(), kept.sale.id()}));
        // A search of blanks counts as no search, and the limit of 1 keeps the newest sale.
        EXPECT_EQ(ids(read_returnable_sales(s, w_.cashier, " \t", 1)), Ids{part.sale.id()});
        // Without an open shift the result is absent, not an empty list, so the till can tell "no
        // shift" from "no sales in this shift".
        EXPECT_FALSE(read_returnable_sales(s, at_b, "", 50));
        struct Case {
            const SaleWithChildren* sale;
            bool found;
        };
        // The list searched by number and the single look-up by id must agree on which sales may
        // be returned. The voided sale and the one outside the shift are refused by both.
        for (const Case& c : {Case{&kept, true}, Case{&part, true}, Case{&voided, false}, Case{&elsewhere, false}}) {
            const std::string number = c.sale->sale.get_text("number");
            EXPECT_EQ(ids(read_returnable_sales(s, w_.cashier, " " + number + " ", 50)),
                      c.found ? Ids{c.sale->sale.id()} : Ids{})
                << number;
            EXPECT_EQ(read_returnable_sale(s, w_.cashier, c.sale->sale.id()).has_value(), c.found) << number;
        }
        EXPECT_FALSE(read_returnable_sale(s, at_b, kept.sale.id()));
        EXPECT_FALSE(read_returnable_sale(s, w_.other_admin, kept.sale.id()));

        // Any completed or partly returned sale of the organisation prints again, shift or not.
        Ids reprintable;
        for (const auto& r : read_reprintable_sales(s, w_.org)) reprintable.push_back(r.id);
        // The sale made outside the shift appears here, though it cannot be returned; the voided
        // one is missing from both lists.
        EXPECT_EQ(reprintable, (Ids{part.sale.id(), elsewhere.sale.id(), kept.sale.id()}));
        EXPECT_EQ(read_reprintable_sales(s, w_.org, 1).size(), 1u);
        EXPECT_TRUE(read_reprintable_sales(s, w_.other_org).empty());
    });
}

TEST_P(SalesTest, TheTillHoldsACartOnlyWhileEveryProductIsThere) {
    CartLine gone = line(999'999, 1, 700);
    gone.description = "Gone";
    // The result names the first thing in the way: the description of the line whose product is
    // missing. An empty result means the cart was held. Nothing is stored when one line is
    // missing, including the bread line that would have been fine.
    EXPECT_EQ(in_session([&](Session& s) {
                  return hold_till_cart(s, w_.cashier, cart_of({line(w_.bread, 1, 500), gone}));
              }),
              std::optional<std::string>("Gone"));
    read([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 0); });

    domain::SessionUser at_b = w_.cashier;
    at_b.location_id = w_.loc_b;
    // The same cart is held once at A and once at B. Having no open shift does not stop a cart
    // from being held, unlike a sale.
    for (const domain::SessionUser* user : {&w_.cashier, &at_b})
        EXPECT_FALSE(
            in_session([&](Session& s) { return hold_till_cart(s, *user, cart_of({line(w_.bread, 1, 5)})); }));
    read([&](Session& s) {
        const auto at_a = read_held_sales(s, w_.cashier);
        ASSERT_EQ(at_a.size(), 1u);
        EXPECT_EQ(at_a[0].shift_id, w_.shift);  // held at the open shift
        const auto held_b = read_held_sales(s, at_b);
        ASSERT_EQ(held_b.size(), 1u);
        EXPECT_FALSE(held_b[0].shift_id);  // no shift open there
    });
}

TEST_P(SalesTest, ATillSaleIsTakenOnlyInAnOpenShift) {
    domain::SessionUser at_b = w_.cashier;
    at_b.location_id = w_.loc_b;
    const Cart cart = cart_of({line(w_.bread, 1, 500)});
    // The caller passes no shift; the service finds the open one for the user's location. At B
    // there is none, and the sale is refused instead of being stored without a shift.
    EXPECT_EQ(failure([&](Session& s) { complete_at_open_shift(s, at_b, cart, cash(500)); }), ERR_NO_OPEN_SHIFT);
    read([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales"), 0); });
    const Sale sale = in_session([&](Session& s) { return complete_at_open_shift(s, w_.cashier, cart, cash(500)); });
    EXPECT_EQ(sale.shift_id, w_.shift);
    EXPECT_EQ(sale.status, STATUS_COMPLETED);
    EXPECT_EQ(sale.total_minor, 500);
    EXPECT_EQ(balance(w_.bread), 9);
}

TEST_P(SalesTest, APaymentPageStartsFromTheCartTheTaxModeAndTheSwitches) {
    namespace settings = tavrin::services::settings;
    namespace printing = tavrin::services::printing;
    // The two tax modes give different totals for this cart: 1160 with the 16 % included, and 1160
    // plus 16 % on top when it is excluded.
    Cart cart = cart_of({line(w_.agua, 1, 1160, "16")}, "USD");
    domain::SessionUser at_b = w_.cashier;
    at_b.location_id = w_.loc_b;
    auto start = [&](const domain::SessionUser& user, bool quick_cash) {
        return read([&](Session& s) { return read_checkout_start(s, user, cart, quick_cash); });
    };
    EXPECT_FALSE(start(at_b, false));

    const auto page = start(w_.cashier, false);
    ASSERT_TRUE(page);
    const std::int64_t exclusive = compute_totals(cart.lines, false).total_minor;
    const std::int64_t inclusive = compute_totals(cart.lines, true).total_minor;
    // Guards the test itself. If both modes gave the same total, the comparisons with the page
    // below would prove nothing about which mode was used.
    ASSERT_NE(exclusive, inclusive);
    EXPECT_EQ(page->total, inclusive);  // prices include tax unless the organisation says otherwise
    EXPECT_EQ(page->currency_code, "USD");
    EXPECT_EQ(page->currency_symbol, "$");
    EXPECT_TRUE(page->kick_switch);
    EXPECT_TRUE(page->auto_print);
    // A fatal check before the methods are indexed. Cash comes first and is the one that opens the
    // drawer.
    ASSERT_FALSE(page->methods.empty());
    EXPECT_EQ(page->methods[0].code, "cash");
    EXPECT_TRUE(page->methods[0].opens_drawer);
    EXPECT_FALSE(page->methods[1].opens_drawer);
    EXPECT_FALSE(page->cash_opens_drawer);

    set_org(Record{{"tax_inclusive", false}});
    in_session([&](Session& s) {
        printing::KICK_DRAWER.write(s, false);
        settings::set_setting(s, printing::K_AUTO_PRINT, "yes");  // only "true" is on
    });
    // For quick cash the page carries no list of methods, so whether cash opens the drawer is told
    // by its own field; on the full page that field stays false and the method says it. The total
    // now follows the changed tax setting.
    const auto quick = start(w_.cashier, true);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->total, exclusive);
    EXPECT_FALSE(quick->kick_switch);
    EXPECT_FALSE(quick->auto_print);
    EXPECT_TRUE(quick->methods.empty());
    EXPECT_TRUE(quick->cash_opens_drawer);
}

TEST_P(SalesTest, ACashSaleDocumentIsBilledToTheSalesCustomerElseTheChosenOneElseWalkIn) {
    Cart for_ana = cart_of({line(w_.bread, 1, 100)});
    for_ana.customer_id = w_.customer;
    const auto ana = complete(for_ana);
    const auto anyone = complete(cart_of({line(w_.bread, 1, 100)}));
    auto customer = [&](std::int64_t org, const char* name) {
        return in_session(
            [&](Session& s) { return add_row(s, models::customer(), {{"organization_id", org}, {"name", name}}); });
    };
    const std::int64_t bia = customer(w_.org, "Bia");
    const std::int64_t stranger = customer(w_.other_org, "Zed");
    auto billed = [&](const SaleWithChildren& sale, std::optional<std::int64_t> preferred) {
        return in_session([&](Session& s) { return read_sale_for_document(s, w_.org, sale.sale.id(), preferred); });
    };

    // Another customer is offered as the preferred one, yet the sale's own customer wins. The
    // preference counts only for a sale without one, as the next case shows.
    const auto own = billed(ana, bia);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->sale.id, ana.sale.id());
    EXPECT_EQ(own->customer_id, w_.customer);
    EXPECT_EQ(own->customer_name, std::optional<std::string>("Ana"));
    const auto chosen = billed(anyone, bia);
    EXPECT_EQ(chosen->customer_id, bia);
    EXPECT_EQ(chosen->customer_name, std::optional<std::string>("Bia"));
    const auto walk_in = billed(anyone, std::nullopt);
    // The walk-in customer is looked up separately, so the expected id comes from the customers
    // service and not from the call under test.
    const auto walk_in_id =
        read([&](Session& s) { return tavrin::services::customers::get_walk_in(s, w_.org).id(); });
    EXPECT_EQ(walk_in->customer_id, walk_in_id);
    EXPECT_FALSE(walk_in->customer_name);
    EXPECT_EQ(walk_in->walk_in_name, tavrin::services::customers::WALK_IN_CUSTOMER_NAME);
    EXPECT_FALSE(billed(anyone, stranger)->customer_name);  // not named across organisations
    EXPECT_FALSE(in_session([&](Session& s) { return read_sale_for_document(s, w_.other_org, ana.sale.id(), {}); }));
}

// ---------------------------------------------------------------------------------------------
// Sync queue.

TEST_P(SalesTest, ATerminalQueuesWhatTheSaleWrote) {
    // Set before anything is sold, so the sale below is queued while the seeding was written by a
    // stand-alone till.
    configure_sync("terminal", "token");
    // Groups the pending entries by table into sets of public ids. A set hides duplicates, which
    // is why the check after the refund counts rows in SQL instead.
    auto pending = [&] {
        return read([&](Session& s) {
            std::map<std::string, std::set<std::string>> out;
            for (const auto& e : tsync::fetch_pending(s, 1000)) out[e.entity].insert(e.public_id);
            return out;
        });
    };
    const auto sale = complete(w_.cashier, cart_of({line(w_.agua, 1, 100), line(w_.service, 1, 100)}),
                               {{"card", 100, {}, {}}, {"cash", 100, {}, {}}});
    const auto movements = movements_of(sale.sale);
    // Two lines but one movement, as the service does not track stock.
    ASSERT_EQ(movements.size(), 1u);
    auto queued = pending();
    EXPECT_EQ(queued["sales"], std::set<std::string>{sale.sale.get_text("public_id")});
    EXPECT_EQ(queued["sale_lines"], (std::set<std::string>{sale.lines[0].get_text("public_id"),
                                                           sale.lines[1].get_text("public_id")}));
    EXPECT_EQ(queued["payments"].size(), 2u);
    EXPECT_TRUE(queued["stock_movements"].contains(movements[0].public_id));

    EXPECT_EQ(queued["audit_logs"].size(), 1u);  // "sale.complete" goes to the host's trail

    // A held sale stays on this till; only its audit entry travels.
    const auto before = read([&](Session& s) { return tsync::pending_count(s); });
    in_session([&](Session& s) { hold_sale(s, w_.cashier, cart_of({line(w_.bread, 1, 5)})); });
    // Exactly one new entry, the audit row of the hold. Comparing the two queues without their
    // audit entries then shows that the held sale and its line were not added.
    EXPECT_EQ(read([&](Session& s) { return tsync::pending_count(s); }), before + 1);
    auto after_hold = pending();
    EXPECT_EQ(after_hold["audit_logs"].size(), 2u);
    after_hold.erase("audit_logs");
    queued.erase("audit_logs");
    EXPECT_EQ(after_hold, queued);

    // A refund queues the sale and the line it changed, once each.
    in_session([&](Session& s) { refund_sale(s, w_.cashier, sale.sale.id(), {{sale.lines[1].id(), 1}}); });
    read([&](Session& s) {
        // The sale was already waiting in the queue from when it was completed, and the refund
        // changes it again. There must still be one unsent entry for it, and likewise for the
        // line.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_outbox WHERE public_id = ? AND synced_at IS NULL",
                            {sale.sale.get_text("public_id")}),
                  1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sync_outbox WHERE public_id = ? AND synced_at IS NULL",
                            {sale.lines[1].get_text("public_id")}),
                  1);
    });
}

// ---------------------------------------------------------------------------------------------
// Concurrency: tills selling the same products at once.

// Runs `sales_each` sales of the cart (its lines reversed on every other till) on `threads` tills
// at once; returns the numbers taken and the failures other than running out of stock.
struct RaceResult {
    std::vector<std::string> numbers;
    std::vector<std::string> unexpected;
};

// Reversing the lines on every other till makes two tills ask for the same balance rows in
// opposite order, the pattern that leads to a deadlock if rows are locked in cart order. The
// failures a thread meets are gathered here, because an exception that left a thread would end the
// whole test program.
RaceResult race(db::Engine& engine, const domain::SessionUser& user, const Cart& cart, int threads, int sales_each) {
    Cart reversed = cart;
    std::reverse(reversed.lines.begin(), reversed.lines.end());
    RaceResult out;
    std::mutex mu;
    std::vector<std::thread> tills;
    for (int t = 0; t < threads; ++t) {
        // The till number is captured by value, since the loop variable goes on changing after the
        // thread has started. Everything else is shared by reference and outlives the threads,
        // which are joined before the function returns.
        tills.emplace_back([&, t] {
            const Cart& mine = t % 2 == 0 ? cart : reversed;
            for (int i = 0; i < sales_each; ++i) {
                try {
                    auto sale = db::session_scope(engine, [&](Session& s) {
                        return complete_sale(s, user, mine, cash(1'000'000));
                    });
                    // Taken after the unit of work has ended, so waiting for the mutex never holds
                    // up a transaction and the tills keep competing in the database.
                    std::lock_guard lock(mu);
                    out.numbers.push_back(sale.sale.get_text("number"));
                } catch (const SaleError& e) {
                    // Compares code(), not what(), because the latter also names the product that
                    // ran out. Any other sale error is a finding for the test.
                    if (e.code() != "insufficient_stock") {
                        std::lock_guard lock(mu);
                        out.unexpected.push_back(e.what());
                    }
                } catch (const stock::StockError&) {
                    // Passed the check on a balance that another till then took.
                } catch (const std::exception& e) {
                    std::lock_guard lock(mu);
                    out.unexpected.push_back(e.what());
                }
            }
        });
    }
    for (auto& th : tills) th.join();
    return out;
}

TEST_P(SalesTest, ConcurrentSalesKeepTheLedgerAndNeverRepeatANumber) {
    const auto made = in_session([&](Session& s) {
        std::vector<std::int64_t> ids;
        for (const char* name : {"P", "Q", "R", "S"}) {
            ids.push_back(add_row(s, models::product(), {{"organization_id", w_.org}, {"name", name}, {"sku", name}}));
        }
        // Thirty each of P and Q against 48 attempts, so the stock has to run out during the race.
        receive(s, w_.loc_a, ids[0], 30);
        receive(s, w_.loc_a, ids[1], 30);
        return ids;  // R and S have no balance row yet
    });
    // Takes the series' first number, so the series row exists before the race.
    complete(cart_of({line(w_.bread, 1, 10)}));

    // 48 sales of one P and one Q for 30 of each.
    const auto first = race(engine(), w_.cashier, cart_of({line(made[0], 1, 100), line(made[1], 1, 100)}), 6, 8);
    EXPECT_EQ(first.unexpected, std::vector<std::string>{});
    // Every one of the 30 pieces must be sold: fewer would mean a till was turned away while stock
    // remained, more would mean a piece was sold twice.
    EXPECT_EQ(first.numbers.size(), 30u);
    EXPECT_EQ(balance(made[0]), 0);
    EXPECT_EQ(balance(made[1]), 0);

    // With negative stock allowed every sale goes through, the balance rows of R and S being
    // created by whichever till comes first.
    set_org(Record{{"allow_negative_stock", true}});
    // Six tills with five sales each make 30. S is sold two at a time, hence -60 against -30 for
    // R.
    const auto second = race(engine(), w_.cashier, cart_of({line(made[2], 1, 100), line(made[3], 2, 100)}), 6, 5);
    EXPECT_EQ(second.unexpected, std::vector<std::string>{});
    EXPECT_EQ(second.numbers.size(), 30u);
    EXPECT_EQ(balance(made[2]), -30);
    EXPECT_EQ(balance(made[3]), -60);

    // A repeated number would collapse in the set and leave fewer than 60. Both rounds go in
    // together, so a number given out again in the second one would be noticed too.
    std::set<std::string> distinct(first.numbers.begin(), first.numbers.end());
    distinct.insert(second.numbers.begin(), second.numbers.end());
    EXPECT_EQ(distinct.size(), 60u);
    read([&](Session& s) {
        // Thirty from each round and the bread sale made beforehand.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE status = 'completed'"), 61);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sale_lines WHERE product_id = ?", {made[0]}), 30);
    });
    expect_ledger_consistent();
}

// Runs a and b on two threads released at the same moment, each in its own unit of work; returns
// each one's error code ("" when it went through).
std::pair<std::string, std::string> at_once(db::Engine& engine, const std::function<void(Session&)>& a,
                                            const std::function<void(Session&)>& b) {
    // Counts down from two: each thread arrives and then waits for the other, so that the two
    // units of work overlap as closely as possible.
    std::latch start(2);
    std::string first, second;
    auto run = [&](const std::function<void(Session&)>& fn, std::string& out) {
        start.arrive_and_wait();
        try {
            // error_of lies outside session_scope so that the unit is rolled back before its error
            // becomes a string. The surrounding catch takes any other exception, which would
            // otherwise end the program from inside a thread.
            out = error_of([&] { db::session_scope(engine, fn); });
        } catch (const std::exception& e) {
            out = e.what();
        }
    };
    // std::thread copies its arguments, so the functions and the result strings are wrapped to
    // reach run as references. Each thread writes a string of its own, and both are read only
    // after the joins.
    std::thread one(run, std::cref(a), std::ref(first));
    std::thread two(run, std::cref(b), std::ref(second));
    one.join();
    two.join();
    return {first, second};
}

// The two threads do not overlap in the same way every time, so each race is repeated to give the
// unlucky orders a chance to occur.
constexpr int TRIALS = 30;

// Two tills voiding, refunding or recalling the same sale at the same moment: exactly one wins,
// and the stock goes back once.
TEST_P(SalesTest, TwoTillsOnOneSaleExactlyOneWins) {
    // Stock for all rounds. A voided sale returns both of its pieces, while a refunded one keeps
    // one of two, so the refund rounds use up 30 bread.
    receive_now(w_.bread, 10 * TRIALS);
    struct Op {
        const char* name;
        // The code the losing till must get. Two empty results, or any other error such as a
        // deadlock, fail the trial.
        std::string refused;
        std::function<void(Session&, const SaleWithChildren&)> run;
    };
    // The refund asks for one of two bread and the single service piece. After the winner, the
    // sale is only partly refunded, so the loser gets past the status check; one more bread would
    // be possible, but the service line would reach 2 of 1, hence the quantity error. With the
    // bread line alone both refunds could go through.
    const std::vector<Op> ops = {
        {"void", std::string(ERR_CANNOT_VOID),
         [&](Session& s, const SaleWithChildren& sale) { void_sale(s, w_.manager, sale.sale.id(), "twice"); }},
        {"refund", std::string(ERR_REFUND_QTY_EXCEEDS),
         [&](Session& s, const SaleWithChildren& sale) {
             refund_sale(s, w_.manager, sale.sale.id(), {{sale.lines[0].id(), 1}, {sale.lines[1].id(), 1}});
         }},
    };
    for (const Op& op : ops) {
        for (int trial = 0; trial < TRIALS; ++trial) {
            // Two of two lines: a refund of one piece leaves a partly refunded sale to refund again.
            const auto sale = complete(cart_of({line(w_.bread, 2, 100), line(w_.service, 1, 50)}));
            const auto before = balance(w_.bread);
            auto fn = [&](Session& s) { op.run(s, sale); };
            const auto [a, b] = at_once(engine(), fn, fn);
            const bool one_won = (a.empty() && b == op.refused) || (b.empty() && a == op.refused);
            ASSERT_TRUE(one_won) << op.name << " trial " << trial << ": '" << a << "' and '" << b << "'";
            // The void gives back both pieces and the refund one. Measured from the balance after
            // the sale, a doubled effect would show as 4 or 2.
            const auto back = op.name == std::string("void") ? 2 : 1;
            ASSERT_EQ(balance(w_.bread), before + back) << op.name << " trial " << trial;
        }
    }
    for (int trial = 0; trial < TRIALS; ++trial) {
        const auto held =
            in_session([&](Session& s) { return hold_sale(s, w_.cashier, cart_of({line(w_.bread, 1, 5)})); });
        // Both tills recall the same held sale. If both succeeded, the same cart would be open on
        // two tills and could be sold twice.
        auto fn = [&](Session& s) { recall_held_sale(s, w_.cashier, held.sale.id()); };
        const auto [a, b] = at_once(engine(), fn, fn);
        const bool one_won = (a.empty() && b == ERR_HELD_NOT_FOUND) || (b.empty() && a == ERR_HELD_NOT_FOUND);
        ASSERT_TRUE(one_won) << "recall trial " << trial << ": '" << a << "' and '" << b << "'";
    }
    expect_ledger_consistent();
}

// A sale completed while its shift is being closed either lands before the close and is counted
// in the figures stored with it, or is refused.
TEST_P(SalesTest, ASaleRacingTheCloseIsCountedOrRefused) {
    int counted = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        const std::int64_t shift = in_session([&](Session& s) {
            // Closes whatever shift is still open at A, at first the seeded one, so that a new
            // shift can be opened there for each trial. It is done in SQL because the closing
            // figures do not matter here.
            s.execute("UPDATE shifts SET status = 'closed' WHERE location_id = ?", {w_.loc_a});
            return shifts::open_shift(s, w_.cashier, 1000).id();
        });
        // The close counts 1100 in cash whichever way the race goes. With 1000 to start, that
        // matches the sale having landed; otherwise it is 100 over, and the close must succeed all
        // the same.
        const auto [sold, closed] = at_once(
            engine(),
            [&](Session& s) { complete_sale(s, w_.cashier, cart_of({line(w_.service, 1, 100)}), cash(100), shift); },
            [&](Session& s) { shifts::close_shift(s, w_.cashier, 1100, ""); });
        ASSERT_EQ(closed, "") << "trial " << trial;
        ASSERT_TRUE(sold.empty() || sold == ERR_NO_OPEN_SHIFT) << "trial " << trial << ": " << sold;
        read([&](Session& s) {
            const Record row = *db::get(s, models::shift(), shift);
            const auto in_shift = query_int(s, "SELECT COUNT(*) FROM sales WHERE shift_id = ?", {shift});
            EXPECT_EQ(in_shift, sold.empty() ? 1 : 0) << "trial " << trial;
            // The opening 1000 plus the 100 of the sale if it went through. A sale stored in the
            // shift with 1000 expected would mean it slipped in after the figures had been worked
            // out.
            EXPECT_EQ(row.get_int("expected_cash_minor"), sold.empty() ? 1100 : 1000) << "trial " << trial;
        });
        if (sold.empty()) ++counted;
    }
    // Reported but not checked, as how many sales get in before the close depends on timing.
    RecordProperty("sales_counted", counted);
}

// Two tills of one location sell in its one shift, each numbering from its own block: neither
// waits for the other's unit of work to end. A local file has one writer at a time: server only.
TEST_P(SalesTest, TwoTillsSellInOneShiftWithoutWaitingOnEachOther) {
    if (!on_server()) GTEST_SKIP() << "a local file has one writer at a time";
    auto other_engine = database().open_engine();
    // Holds references, so the engines and users have to outlive it. Seller and product differ
    // between the tills, which leaves the shift and the number series as what they share.
    struct Till {
        db::Engine& engine;
        const char* key;
        const domain::SessionUser& user;
        std::int64_t product;  // each its own, so no balance row is shared
    };
    const Till a{engine(), "till-a", w_.cashier, w_.bread};
    const Till b{*other_engine, "till-b", w_.manager, w_.service};
    // The key scope stays alive for the whole unit of work, so the number is drawn from that
    // till's block. before_commit runs after the sale has been written but while its transaction
    // is still open, which is where the second till is let in.
    auto sell = [&](const Till& till, const std::function<void()>& before_commit) {
        tavrin::services::documents::TillKeyScope key(till.key);
        return db::session_scope(till.engine, [&](Session& s) {
            auto sale = complete_sale(s, till.user, cart_of({line(till.product, 1, 100)}), cash(100), w_.shift);
            before_commit();
            return sale.sale.get_text("number");
        });
    };
    // Each till's first sale cuts its block from the shared series row.
    EXPECT_EQ(sell(a, [] {}), "SALE-0001");
    // Till a holds the numbers 1 to 50, so the block for till b starts at 51. Cutting the blocks
    // beforehand matters: both later sales find a block ready and need not touch the shared series
    // row.
    EXPECT_EQ(sell(b, [] {}), "SALE-0051");

    // The flag is atomic because till a polls it while till b is running. The two strings are not,
    // and are read only after the join.
    std::atomic<bool> b_sold{false};
    std::string b_number, b_error;
    std::optional<std::thread> till_b;
    const std::string a_number = sell(a, [&] {
        if (till_b) return;  // a unit run again does not start till b twice
        till_b.emplace([&] {
            try {
                b_number = sell(b, [] {});
            } catch (const std::exception& e) {
                b_error = e.what();
            }
            // Set after a failure as well, so that till a stops waiting at once and the error is
            // reported by the check on b_error.
            b_sold = true;
        });
        // While a's sale still holds its locks; a bound so that a wait fails the test instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!b_sold && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(b_sold) << "till b waited for till a's sale to end";
    });
    // Joined before the engine is disposed of and the results are read, as the thread uses both.
    till_b->join();
    other_engine->dispose();
    EXPECT_EQ(b_error, "");
    // Each till goes on in its own block, 2 after 1 and 52 after 51, although the two sales
    // overlapped. With the first two sales that makes four in the shift.
    EXPECT_EQ(a_number, "SALE-0002");
    EXPECT_EQ(b_number, "SALE-0052");
    read([&](Session& s) { EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sales WHERE shift_id = ?", {w_.shift}), 4); });
}

// Tests written with TEST_P run only when their suite is instantiated with parameters, so the
// suite needs this line after its last test.
TAVRIN_DB_TEST_SUITE(SalesTest);

}  // namespace
