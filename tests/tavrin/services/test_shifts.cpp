/*
 * Runs the shift services against a database and compares what they return and store with figures
 * worked out by hand. Helpers write the starting rows directly: a shop with its users, currencies,
 * and shifts and sales with chosen amounts, parents first because the children carry their ids.
 * The services then open, report on and close shifts over those rows, and a refusal is turned into
 * a short text that can be compared. A base currency must exist before a shift is opened. One test
 * opens shifts from two threads on separate engines, and the default date range is checked without
 * a database.
 */
#include "tavrin/services/shifts.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/utils/decimal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
namespace shifts = tavrin::services::shifts;
namespace models = tavrin::db::models;
using db::Record;
using db::Session;
using tavrin::testing::make_paired_terminal;
using std::chrono::microseconds;

// The two types with a code() are tried before the general tavrin::Error, so that their code is
// compared and not their message. Permission refusals get a prefix, as in "permission:sell", which
// keeps them apart from a shift error's code. An exception of another type passes through and
// fails the test.
std::string code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const shifts::ShiftError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    } catch (const tavrin::Error& e) {
        return e.what();
    }
    return "none";
}

// The parsed result is dereferenced without a check, so the text must be one that parse_datetime
// accepts.
db::DateTime at(const char* text) { return *db::parse_datetime(text); }

// One organisation with a location, a product and users, and the base currency MZN (2 places)
// beside XOF (no minor unit).
struct Shop {
    std::int64_t org = 0;
    std::int64_t location = 0;
    std::int64_t product = 0;
    domain::SessionUser alice;
    domain::SessionUser bob;

    // A copy of Alice, with the same id and organisation, standing at another location. With it a
    // test can show that open shifts are kept apart by location and not by user.
    domain::SessionUser user_at(std::int64_t location_id) const {
        domain::SessionUser u = alice;
        u.location_id = location_id;
        return u;
    }
};

// Needed before open_shift, which throws BaseCurrencyMissing when no currency is marked as base.
// MZN and XOF differ in decimal places on purpose of the figures: converting between them has to
// change the scale of the minor units as well as apply the rate.
void add_currencies(Session& s) {
    const db::QueueNothing fixture(s);  // rows a paired till already had, not writes to queue
    db::insert(s, models::currency(),
               Record{{"code", std::string("MZN")},
                      {"symbol", std::string("MT")},
                      {"decimal_places", std::int64_t{2}},
                      {"is_base", true}});
    db::insert(s, models::currency(),
               Record{{"code", std::string("XOF")}, {"symbol", std::string("F")}, {"decimal_places", std::int64_t{0}}});
}

// Looks the role up before inserting it, so the users of several shops share one cashier row.
std::int64_t role_id(Session& s) {
    if (auto r = db::select_one_by(s, models::role(), Record{{"code", std::string("cashier")}})) return r->id();
    return db::insert(s, models::role(),
                      Record{{"code", std::string("cashier")}, {"name_key", std::string("common.role_cashier")}})
        .id();
}

// The organisation id is appended to the username, so the Alice of one shop and the Alice of the
// next have different names, while the display name stays plain "Alice", as the reports show it.
// The SessionUser is filled in by hand with no login; rights set here on the object are not the
// stored ones that an approval reads.
domain::SessionUser add_user(Session& s, std::int64_t org, std::int64_t location, const std::string& name) {
    const Record u = db::insert(s, models::user(),
                                Record{{"organization_id", org},
                                       {"role_id", role_id(s)},
                                       {"username", name + std::to_string(org)},
                                       {"display_name", name},
                                       {"pin_hash", std::string("x")}});
    domain::SessionUser su;
    su.id = u.id();
    su.username = u.get_text("username");
    su.display_name = name;
    su.role_code = "cashier";
    su.organization_id = org;
    su.location_id = location;
    return su;
}

// The organisation goes in first, since location, product and users refer to its id. The guard
// lasts until the function returns and so also covers the rows written by add_user; without it a
// paired till's queue would hold fixture rows and the checks of its exact content would fail.
Shop add_shop(Session& s, const std::string& name) {
    const db::QueueNothing fixture(s);  // rows a paired till already had, not writes to queue
    Shop shop;
    shop.org = db::insert(s, models::organization(), Record{{"name", name}}).id();
    shop.location = db::insert(s, models::location(), Record{{"organization_id", shop.org}, {"name", name}}).id();
    shop.product =
        db::insert(s, models::product(),
                   Record{{"organization_id", shop.org}, {"name", std::string("Thing")}, {"sku", std::string("T1")}})
            .id();
    shop.alice = add_user(s, shop.org, shop.location, "Alice");
    shop.bob = add_user(s, shop.org, shop.location, "Bob");
    return shop;
}

// Tests fill this by position, so the order of the fields is part of its use: {2, 1001, 1} is two
// pieces for 1,001 in total, one of them refunded. A new field belongs at the end.
struct Line {
    std::int64_t qty = 1;
    std::int64_t line_total = 0;
    std::int64_t refunded_qty = 0;
    std::int64_t tax = 0;
    // A percentage as text: "17" stands for 17 %.
    std::string tax_rate = "0";
    std::int64_t discount = 0;
};

struct Pay {
    std::string method;
    std::int64_t amount = 0;
};

// Filled with designated initialisers, which C++ accepts only in the order of declaration. The
// amounts are in minor units of the sale's own currency, and nothing here checks that the total
// agrees with lines, discount and payments; a test has to give figures that fit together.
struct SaleData {
    std::string status = "completed";
    std::string currency = "MZN";
    // Units of the base currency for one unit of the sale's currency, as decimal text: at "0.1",
    // 250 francs are 25 meticais.
    std::string rate = "1";
    std::int64_t subtotal = 0;
    std::int64_t discount = 0;
    std::int64_t tax = 0;
    std::int64_t total = 0;
    std::vector<Line> lines{};
    std::vector<Pay> payments{};
};

// Stores a sale the way the sale operations leave it: lines and payments under it.
std::int64_t add_sale(Session& s, const Shop& shop, std::int64_t shift_id, const SaleData& info) {
    // The counter runs on across shops and tests of one run, so no two sales get the same number.
    static int number = 0;
    const std::int64_t sale = db::insert(s, models::sale(),
                                         Record{{"organization_id", shop.org},
                                                {"location_id", shop.location},
                                                {"number", "S-" + std::to_string(++number)},
                                                {"status", info.status},
                                                {"cashier_id", shop.alice.id},
                                                {"shift_id", shift_id},
                                                {"currency_code", info.currency},
                                                {"exchange_rate_to_base", info.rate},
                                                {"subtotal_minor", info.subtotal},
                                                {"discount_minor", info.discount},
                                                {"tax_minor", info.tax},
                                                {"total_minor", info.total}})
                                  .id();
    // Lines are stored in the order given. That order matters to the refund figures, because the
    // last line takes what rounding leaves of the order discount.
    for (const Line& l : info.lines) {
        db::insert(s, models::sale_line(),
                   Record{{"sale_id", sale},
                          {"product_id", shop.product},
                          {"description", std::string("Thing")},
                          {"qty", l.qty},
                          {"line_total_minor", l.line_total},
                          {"refunded_qty", l.refunded_qty},
                          {"tax_minor", l.tax},
                          {"tax_rate", l.tax_rate},
                          {"discount_minor", l.discount}});
    }
    // Each payment is stored in the sale's currency, so the tender amounts of a foreign sale have
    // to be converted before they join the base currency's totals.
    for (const Pay& p : info.payments) {
        db::insert(s, models::payment(),
                   Record{{"sale_id", sale},
                          {"method_code", p.method},
                          {"amount_minor", p.amount},
                          {"currency_code", info.currency}});
    }
    return sale;
}

// A shift written directly, for reports over many shifts.
std::int64_t add_shift(Session& s, const Shop& shop, const db::DateTime& opened, std::int64_t float_minor = 0,
                       std::optional<std::int64_t> counted = std::nullopt) {
    // Neither open_shift nor close_shift runs here, so their rules do not apply: one location may
    // get many open shifts, which the range test uses. The status follows from counted alone, so a
    // count of 0 still gives a closed shift, while nullopt gives an open one.
    Record r{{"organization_id", shop.org},
             {"location_id", shop.location},
             {"user_id", shop.alice.id},
             {"opened_at", opened},
             {"opening_float_minor", float_minor},
             {"currency_code", std::string("MZN")},
             {"status", std::string(counted ? "closed" : "open")}};
    // Left out for an open shift, so that "not counted" stays different from a count of zero.
    if (counted) r.set("counted_cash_minor", *counted);
    return db::insert(s, models::shift(), std::move(r)).id();
}

// GoogleTest builds a new fixture object for each test, so the data directory member is set up and
// taken down with every test.
class ShiftsTest : public tavrin::testing::DbTest {
protected:
    tavrin::testing::ScopedDataDir data_;
};

// Sales in the base and a foreign currency, split tenders, a void, a held sale, a partial refund
// of a discounted line, cash out and cash in: every figure, then the close and a refund after it.
TEST_P(ShiftsTest, ReportFiguresToTheMinorUnit) {
    in_session([](Session& s) {
        add_currencies(s);
        const Shop shop = add_shop(s, "Shop");
        const Record shift = shifts::open_shift(s, shop.alice, 500);
        EXPECT_EQ(shift.get_text("status"), "open");
        EXPECT_EQ(shift.get_text("currency_code"), "MZN");
        const std::int64_t id = shift.id();
        // Counted as 0 and therefore closed: Alice's shift stays the only open one at the
        // location, which the cash out and the close below rely on to find it.
        const std::int64_t other_shift = add_shift(s, shop, db::utcnow() - std::chrono::hours(30), 0, 0);

        add_sale(s, shop, id,
                 {.subtotal = 259, .tax = 41, .total = 300, .lines = {{1, 300}}, .payments = {{"cash", 300}}});
        add_sale(
            s, shop, id,
            {.subtotal = 172, .tax = 28, .total = 200, .lines = {{1, 200}}, .payments = {{"card", 150}, {"cash", 50}}});
        // Order discount 200 over lines of 1,001 and 999: the first line's share is 100, so it was
        // paid 901; one of its two pieces back is worth 450.5, which rounds to the even 450.
        const std::int64_t discounted = add_sale(s, shop, id,
                                                 {.status = "partially_refunded",
                                                  .subtotal = 1724,
                                                  .discount = 200,
                                                  .tax = 276,
                                                  .total = 1800,
                                                  .lines = {{2, 1001, 1}, {1, 999, 0}},
                                                  .payments = {{"mpesa", 1800}}});
        // Raises voided_count and nothing else: its 80 must be missing from the sales total and
        // from the cash.
        add_sale(s, shop, id,
                 {.status = "voided", .subtotal = 80, .total = 80, .lines = {{1, 80}}, .payments = {{"cash", 80}}});
        // A held sale is counted nowhere, neither as a sale nor as a void.
        add_sale(s, shop, id, {.status = "held", .subtotal = 999, .total = 999, .lines = {{1, 999}}});
        // 250 francs at 0.10 are 25.00 meticais: 2,500 minor units, not 25.
        add_sale(s, shop, id,
                 {.currency = "XOF",
                  .rate = "0.1",
                  .subtotal = 250,
                  .total = 250,
                  .lines = {{1, 250}},
                  .payments = {{"cash", 200}, {"card", 50}}});
        // Belongs to the other shift, with its line refunded. If the report did not keep to one
        // shift, the totals, the cash and the refunds would each be off by 5,000.
        add_sale(s, shop, other_shift,
                 {.subtotal = 5000, .total = 5000, .lines = {{1, 5000, 1}}, .payments = {{"cash", 5000}}});

        // Bob takes cash from the shift Alice opened, because the open shift is found by location.
        // The spaces around the reason are trimmed before it is stored.
        shifts::record_cash_out(s, shop.bob, 70, "  bank  ");
        db::insert(s, models::cash_movement(),
                   Record{{"organization_id", shop.org},
                          {"location_id", shop.location},
                          {"shift_id", id},
                          {"user_id", shop.alice.id},
                          {"movement_type", std::string("in")},
                          {"amount_minor", std::int64_t{40}},
                          {"reason", std::string("change")}});

        const shifts::ShiftReport r = shifts::build_shift_report(s, shop.bob, id);
        EXPECT_EQ(r.shift_id, id);
        EXPECT_EQ(r.status, "open");
        EXPECT_EQ(r.currency_code, "MZN");
        EXPECT_EQ(r.cashier_name, "Alice");
        EXPECT_EQ(r.opened_at, shift.get_datetime("opened_at"));
        EXPECT_FALSE(r.closed_at);
        EXPECT_EQ(r.opening_float_minor, 500);
        // Two plain sales, the partly refunded one and the one in francs; the voided and the held
        // sale are left out.
        EXPECT_EQ(r.sales_count, 4);
        EXPECT_EQ(r.voided_count, 1);
        EXPECT_EQ(r.refunded_count, 1);
        EXPECT_EQ(r.refunds_minor, 450);
        // The last term is the sale in francs after conversion. Its stored 250 must not be added
        // as it stands, since XOF has no minor unit and MZN has two places.
        EXPECT_EQ(r.subtotal_minor, 259 + 172 + 1724 + 2500);
        EXPECT_EQ(r.discount_minor, 200);
        EXPECT_EQ(r.tax_minor, 41 + 28 + 276);
        EXPECT_EQ(r.total_sales_minor, 300 + 200 + 1800 + 2500);
        // Cash is 300 + 50 + 2,000, where 200 francs at 0.1 make 20.00 meticais. Card is 150 + 500
        // from the 50 francs in the same way. The voided sale's 80 in cash does not appear.
        const std::map<std::string, std::int64_t> by_method{{"card", 650}, {"cash", 2350}, {"mpesa", 1800}};
        EXPECT_EQ(r.payments_by_method, by_method);
        EXPECT_EQ(r.cash_sales_minor, 2350);
        EXPECT_EQ(r.card_sales_minor, 650);
        EXPECT_EQ(r.other_payments_minor, 1800);
        EXPECT_EQ(r.cash_out_minor, 70);
        EXPECT_EQ(r.cash_in_minor, 40);
        ASSERT_EQ(r.cash_movements.size(), 2u);
        EXPECT_EQ(r.cash_movements[0].movement_type, "in");  // newest first
        // The time of the movement is not known beforehand, so the row's own value is put into the
        // expected one and only the other fields are really compared.
        EXPECT_EQ(r.cash_movements[1], (shifts::CashMovementRow{"out", 70, "bank", r.cash_movements[1].created_at}));
        // Comes to 2,370. The refund of 450 is taken off the cash although its sale was paid by
        // mpesa: refunds lower the expected cash whatever the tender was.
        EXPECT_EQ(r.expected_cash_minor, 500 + 2350 - 450 - 70 + 40);
        // Refunds and cash out are taken off the sales total, but the 40 of cash in is not added.
        EXPECT_EQ(r.net_sales_minor(), 4800 - 450 - 70);
        EXPECT_FALSE(r.counted_cash_minor);
        EXPECT_FALSE(r.difference_minor);

        const nlohmann::ordered_json open_summary = shifts::shift_summary(s, shop.alice, id);
        // ordered_json keeps the order of insertion, so comparing the list of keys fixes their
        // order as well as their names. A key added to the summary has to be added here at the
        // same place.
        std::vector<std::string> keys;
        for (const auto& item : open_summary.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{
                            "cash_sales_minor",    "card_sales_minor",     "cash_out_minor",     "cash_in_minor",
                            "total_sales_minor",   "net_sales_minor",      "sales_count",        "expected_cash_minor",
                            "currency_code",       "subtotal_minor",       "discount_minor",     "tax_minor",
                            "opening_float_minor", "voided_count",         "refunded_count",     "refunds_minor",
                            "payments_by_method",  "other_payments_minor", "counted_cash_minor", "difference_minor"}));
        EXPECT_EQ(open_summary["net_sales_minor"], 4280);
        EXPECT_EQ(open_summary["payments_by_method"]["mpesa"], 1800);
        // Before the count both values are null and not 0, so a reader can tell an open shift from
        // one that balanced.
        EXPECT_TRUE(open_summary["counted_cash_minor"].is_null());
        EXPECT_TRUE(open_summary["difference_minor"].is_null());

        // Bob closes the shift Alice opened.
        const Record closed = shifts::close_shift(s, shop.bob, 2400, "end of day");
        EXPECT_EQ(closed.id(), id);
        EXPECT_EQ(closed.get_text("status"), "closed");
        EXPECT_EQ(closed.get_int("counted_cash_minor"), 2400);
        // Stored by the close from the same figures as the report above. The difference is counted
        // less expected, 2,400 - 2,370 = 30, so a positive value means more money in the drawer
        // than expected.
        EXPECT_EQ(closed.get_int("expected_cash_minor"), 2370);
        EXPECT_EQ(closed.get_int("difference_minor"), 30);
        EXPECT_EQ(closed.get_text("note"), "end of day");
        EXPECT_TRUE(closed.get_opt_datetime("closed_at"));
        // Asked as Alice though Bob closed it: the close ends the shift for everyone at the
        // location.
        EXPECT_FALSE(shifts::get_open_shift(s, shop.alice));

        // The second line refunded after the close: 999 less its 100 share. Expected cash is
        // recomputed; the stored difference stays.
        db::update(s, models::sale_line(), models::sale_lines_of(s, discounted)[1].id(),
                   Record{{"refunded_qty", std::int64_t{1}}});
        const shifts::ShiftReport after = shifts::build_shift_report(s, shop.alice, id);
        // The new refund adds to the earlier one, 450 + 899 = 1,349, since the first line still
        // has its one piece refunded.
        EXPECT_EQ(after.refunds_minor, 450 + 899);
        EXPECT_EQ(after.expected_cash_minor, 2370 - 899);
        EXPECT_EQ(after.counted_cash_minor, 2400);
        EXPECT_EQ(after.difference_minor, 30);
        EXPECT_EQ(after.closed_at, closed.get_datetime("closed_at"));
        EXPECT_EQ(after.note, "end of day");
        EXPECT_EQ(after.cashier_name, "Alice");

        // Without a stored difference it is counted less the recomputed expected cash.
        db::update(s, models::shift(), id, Record{{"difference_minor", std::monostate{}}});
        // 2,400 - 1,471 = 929, where 1,471 is the expected cash after the second refund.
        EXPECT_EQ(shifts::build_shift_report(s, shop.alice, id).difference_minor, 2400 - (2370 - 899));
        db::update(s, models::shift(), id, Record{{"counted_cash_minor", std::monostate{}}});
        // With neither a stored difference nor a count there is nothing to work from, and the
        // difference stays empty.
        EXPECT_FALSE(shifts::build_shift_report(s, shop.alice, id).difference_minor);
    });
}

// The value of refunded quantities: each line at what was paid for it after its share of the
// order discount (split as the cart split it), rounded half to even.
TEST_P(ShiftsTest, RefundsAreValuedAtWhatWasPaid) {
    // One sale per case, with the refund value it must give. As an example, three lines of 100
    // with 100 off: the first two carry 33 each and the last takes the remaining 34, so the last
    // line was paid 66, and that is what its refund is worth.
    struct Case {
        const char* name;
        std::vector<Line> lines{};
        std::int64_t discount;  // the sale's: line discounts and the order discount
        std::int64_t total;
        // In minor units of the base currency, also for a sale in another one; the case in francs
        // therefore expects 1,260.
        std::int64_t want;
        // A setting of the organisation and not of the sale. It decides whether a line's tax lies
        // inside its price or is added on top, and so how a share of the discount lowers what was
        // paid.
        bool tax_inclusive = true;
        std::string currency = "MZN";
        std::string rate = "1";
    } cases[] = {
        {"no discount, a half goes to the even neighbour", {{2, 5, 1}}, 0, 5, 2},
        {"no discount, the other half", {{2, 7, 1}}, 0, 7, 4},
        // Tax excluded, 2 x 1,999 at 17 % and 500 at 0 % with 1,000 off: the first line was paid
        // 3,774 (its 903 share comes off the base before the tax is taken again).
        {"tax-excluded share", {{2, 4678, 1, 680, "17"}, {1, 500, 0}}, 1000, 4177, 1887, false},
        {"last line takes the rest", {{1, 100, 0}, {1, 100, 0}, {1, 100, 1}}, 100, 200, 66},
        {"everything back is the sale's total", {{3, 1000, 3}, {1, 333, 1}}, 133, 1200, 1200},
        // 3, 3, 3 and 1 less 8: the last line takes only its 1, the rest goes to the first, so
        // the customer paid 2 and that is what a full refund gives back.
        {"capped share carried to the lines with room",
         {{1, 3, 1}, {1, 3, 1}, {1, 3, 1}, {1, 1, 1}}, 8, 2, 2},
        // A line discount of 40 is not part of the order discount of 60.
        {"line discounts stay on their lines", {{1, 460, 1, 0, "0", 40}, {1, 500, 0}}, 100, 900, 431},
        {"a line without quantity counts nothing", {{0, 100, 1}}, 0, 100, 0},
        // 125.5 francs round to 126 before they become 12.60 meticais.
        {"foreign currency, rounded in its own unit first", {{2, 251, 1}}, 0, 251, 1260, true, "XOF", "0.1"},
    };
    in_session([&](Session& s) {
        add_currencies(s);
        const Shop shop = add_shop(s, "Shop");
        for (const Case& c : cases) {
            // Written again for each case, before its report is built, because the shop is shared
            // and would otherwise keep the setting of the case before.
            db::update(s, models::organization(), shop.org, Record{{"tax_inclusive", c.tax_inclusive}});
            // A shift of its own for each case, so the report's refund total is that of a single
            // sale.
            const std::int64_t shift = add_shift(s, shop, db::utcnow(), 0, 0);
            // Subtotal, tax and payments stay at zero or empty, as only the value of the refund is
            // compared. In the case with a line discount, 100 less the line's own 40 leaves 60 to
            // share; the first line's part is 460/960 of it, 28.75, rounded to 29, and 460 - 29
            // gives the expected 431.
            add_sale(s, shop, shift,
                     {.status = "partially_refunded",
                      .currency = c.currency,
                      .rate = c.rate,
                      .discount = c.discount,
                      .total = c.total,
                      .lines = c.lines});
            EXPECT_EQ(shifts::build_shift_report(s, shop.alice, shift).refunds_minor, c.want) << c.name;
        }
    });
}

TEST_P(ShiftsTest, OpeningCashOutAndClosingRules) {
    // Comes before any write, as the queue checks further down are about a till that is paired.
    make_paired_terminal();
    in_session([this](Session& s) {
        add_currencies(s);
        const Shop shop = add_shop(s, "Shop");
        // The lambda ends the guard's life straight after the insert. Were the guard a local of
        // the test, the shifts and movements written later would not be queued either.
        const std::int64_t second_location = [&] {
            const db::QueueNothing fixture(s);
            return db::insert(s, models::location(),
                              Record{{"organization_id", shop.org}, {"name", std::string("Back")}, {"is_default", false}})
                .id();
        }();
        // An explicitly empty set of permissions, so the right to sell is missing whatever the
        // cashier role grants.
        domain::SessionUser no_sell = shop.alice;
        no_sell.permissions = domain::PermissionSet{};

        EXPECT_EQ(code_of([&] { shifts::open_shift(s, no_sell, 0); }), "permission:sell");
        // Both the amount and the reason are bad as well, yet the permission is what gets
        // reported: the right is checked before the input.
        EXPECT_EQ(code_of([&] { shifts::record_cash_out(s, no_sell, 0, ""); }), "permission:sell");
        EXPECT_EQ(code_of([&] { shifts::close_shift(s, no_sell, 0); }), "permission:sell");
        EXPECT_EQ(code_of([&] { shifts::close_shift(s, shop.alice, 0); }), "no_open");
        // In this order: amount, reason, open shift.
        EXPECT_EQ(code_of([&] { shifts::record_cash_out(s, shop.alice, 0, " "); }), "invalid_amount");
        EXPECT_EQ(code_of([&] { shifts::record_cash_out(s, shop.alice, 10, " \t"); }), "reason_required");
        EXPECT_EQ(code_of([&] { shifts::record_cash_out(s, shop.alice, 10, "bank"); }), "no_open");
        // The refused calls must leave nothing behind: no shift, no movement and nothing queued
        // for sending.
        EXPECT_TRUE(db::select(s, models::shift(), "", {}).empty());
        EXPECT_TRUE(db::select(s, models::cash_movement(), "", {}).empty());
        EXPECT_EQ(sync::pending_count(s), 0);

        const Record shift = shifts::open_shift(s, shop.alice, -25);  // taken as given
        EXPECT_EQ(shift.get_int("opening_float_minor"), -25);
        EXPECT_EQ(shift.get_int("user_id"), shop.alice.id);
        EXPECT_EQ(shift.get_int("location_id"), shop.location);
        // Bob is refused because of Alice's shift: the limit of one open shift holds for the
        // location, not for the user. The same user's opening at the second location goes through.
        EXPECT_EQ(code_of([&] { shifts::open_shift(s, shop.bob, 0); }), "already_open");
        EXPECT_EQ(shifts::get_open_shift(s, shop.bob)->id(), shift.id());
        EXPECT_FALSE(shifts::get_open_shift(s, shop.user_at(second_location)));
        const Record back = shifts::open_shift(s, shop.user_at(second_location), 0);
        EXPECT_NE(back.id(), shift.id());

        const Record out = shifts::record_cash_out(s, shop.bob, 250, " bank ");
        EXPECT_EQ(out.get_int("shift_id"), shift.id());
        EXPECT_EQ(out.get_text("reason"), "bank");
        EXPECT_EQ(out.get_text("movement_type"), "out");
        EXPECT_EQ(out.get_text("currency_code"), "MZN");
        const auto audit = db::select(s, models::audit_log(), "", {});
        // Exactly one entry, that of the cash out. Two shifts have been opened by now, and opening
        // writes no audit entry.
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_EQ(audit[0].get_text("action"), "cash.out");
        EXPECT_EQ(audit[0].get_text("entity_type"), "shift");
        // The entry names the shift by its public_id and not by its local row id.
        EXPECT_EQ(audit[0].get_text("entity_id"), shift.get_text("public_id"));
        EXPECT_EQ(audit[0].get_text("detail"), "250:bank");
        EXPECT_EQ(shifts::list_cash_movements(s, shift.id()).size(), 1u);
        EXPECT_TRUE(shifts::list_cash_movements(s, back.id()).empty());

        const Record closed = shifts::close_shift(s, shop.bob, 0);
        EXPECT_EQ(closed.id(), shift.id());
        // Expected cash is negative here, -25 - 250 = -275, so a drawer counted as empty gives a
        // difference of +275.
        EXPECT_EQ(closed.get_int("difference_minor"), 0 - (-25 - 250));
        EXPECT_EQ(closed.get_text("note"), "");
        EXPECT_EQ(code_of([&] { shifts::record_cash_out(s, shop.bob, 10, "bank"); }), "no_open");
        EXPECT_EQ(shifts::open_shift(s, shop.bob, 0).get_int("user_id"), shop.bob.id);  // a new one may open

        // Shifts, movements and the cash out's audit entry travel, in the order written.
        std::vector<std::string> queued;
        for (const auto& e : sync::fetch_pending(s, 100)) queued.push_back(e.entity + ":" + e.public_id);
        const std::string audit_key =
            s.query_one("SELECT public_id FROM audit_logs WHERE action = ?", {std::string(shifts::AUDIT_CASH_OUT)})
                ->get_text(0);
        // The closed shift was opened first but stands fourth. It has a single entry, at the place
        // of its close and not of its opening, so the movement and the audit entry written in
        // between come before it.
        EXPECT_EQ(queued, (std::vector<std::string>{
                              "shifts:" + back.get_text("public_id"), "cash_movements:" + out.get_text("public_id"),
                              "audit_logs:" + audit_key, "shifts:" + shift.get_text("public_id"),
                              "shifts:" + shifts::get_open_shift(s, shop.bob)->get_text("public_id")}));
    });

    // Without a base currency nothing is opened.
    in_session([](Session& s) {
        // The currencies stored by the unit of work above are still there, so they are not added
        // again; clearing is_base on all of them is enough to leave the shop without a base
        // currency.
        const Shop shop = add_shop(s, "Other");
        s.execute("UPDATE currencies SET is_base = ?", {false});
        EXPECT_THROW(shifts::open_shift(s, shop.alice, 0), services::currency::BaseCurrencyMissing);
        EXPECT_FALSE(shifts::get_open_shift(s, shop.alice));
    });
}

TEST_P(ShiftsTest, OneShiftIsOnlySeenFromItsOrganisation) {
    in_session([](Session& s) {
        add_currencies(s);
        const Shop mine = add_shop(s, "Mine");
        const Shop theirs = add_shop(s, "Theirs");
        // Opened in one organisation and then asked for from the other by its real id, so a lookup
        // by id alone would be caught.
        const std::int64_t id = shifts::open_shift(s, theirs.alice, 100).id();
        EXPECT_EQ(shifts::get_shift(s, theirs.bob, id)->id(), id);
        EXPECT_FALSE(shifts::get_shift(s, mine.alice, id));
        EXPECT_EQ(code_of([&] { shifts::build_shift_report(s, mine.alice, id); }), "not_found");
        EXPECT_EQ(code_of([&] { shifts::shift_summary(s, mine.alice, id); }), "not_found");
        // An id that does not exist gives the same code as a shift of another organisation, so the
        // answer does not reveal whether the id is in use.
        EXPECT_EQ(code_of([&] { shifts::build_shift_report(s, mine.alice, id + 1000); }), "not_found");
        EXPECT_FALSE(shifts::get_open_shift(s, mine.alice));
        EXPECT_EQ(shifts::list_shifts(s, mine.org).size(), 0u);
        EXPECT_EQ(shifts::list_shifts(s, theirs.org).size(), 1u);

        // Ids of five digits or more are written in full. A cashier row that is gone (only the
        // local file lets a reference dangle) is named by its id.
        const std::int64_t gone = s.backend() == db::Backend::sqlite ? 999999 : mine.bob.id;
        // The id is set by hand to get five digits without writing thousands of shifts. Status,
        // float and currency are left to their defaults.
        db::insert(s, models::shift(),
                   Record{{"id", std::int64_t{12345}},
                          {"organization_id", mine.org},
                          {"location_id", mine.location},
                          {"user_id", gone}});
        const shifts::ShiftReport big = shifts::build_shift_report(s, mine.alice, 12345);
        EXPECT_EQ(big.number_label, "SHIFT-12345");
        EXPECT_EQ(big.cashier_name, s.backend() == db::Backend::sqlite ? "#999999" : "Bob");
        // Shorter ids are padded to four digits: 7 becomes "SHIFT-0007". The expected text needs
        // an id of at most four digits, as 4 - size() is unsigned and would wrap round for a
        // longer one.
        EXPECT_EQ(shifts::build_shift_report(s, theirs.alice, id).number_label,
                  "SHIFT-" + std::string(4 - std::to_string(id).size(), '0') + std::to_string(id));
    });
}

// Over 200 shifts: the sums take all of them, the list shows the latest 200, oldest first.
TEST_P(ShiftsTest, RangeReportSumsEveryShiftOfTheRange) {
    // More than the 200 reports a range lists, so a sum taken over the list alone would come out
    // too small.
    constexpr int shift_count = 205;
    in_session([&](Session& s) {
        add_currencies(s);
        const Shop shop = add_shop(s, "Shop");
        const Shop other = add_shop(s, "Other");
        const db::DateTime first = at("2024-03-01 08:00:00");
        // One minute apart, the shifts all open on 1 March and have a clear order. Every second
        // one, starting with the first, is counted at 3; that makes 103 of the 205.
        for (int i = 0; i < shift_count; ++i) {
            const std::int64_t shift = add_shift(s, shop, first + std::chrono::minutes(i), 1,
                                                 i % 2 == 0 ? std::optional<std::int64_t>(3) : std::nullopt);
            add_sale(s, shop, shift, {.subtotal = 10, .total = 10, .lines = {{1, 10}}, .payments = {{"cash", 10}}});
            // Over 500 refunded sales in all, so their lines are read in more than one batch.
            for (int k = 0; k < 3; ++k) {
                // Two pieces for 4 with one given back: 2 for each sale, and so 6 for each shift.
                add_sale(s, shop, shift,
                         {.status = "partially_refunded",
                          .subtotal = 4,
                          .total = 4,
                          .lines = {{2, 4, 1}},
                          .payments = {{"card", 4}}});
            }
        }
        // The last instant of 3 March is still inside; midnight after it is not.
        const std::int64_t late = add_shift(s, shop, at("2024-03-03 23:59:59.999999"), 0, std::nullopt);
        add_sale(s, shop, late, {.subtotal = 7, .total = 7, .lines = {{1, 7}}, .payments = {{"card", 7}}});
        const std::int64_t next_day = add_shift(s, shop, at("2024-03-04 00:00:00"), 0, std::nullopt);
        add_sale(s, shop, next_day, {.total = 1000, .lines = {{1, 1000}}, .payments = {{"cash", 1000}}});
        // Opened inside the range but in another organisation; its float and its count of 50 must
        // not reach the sums.
        add_shift(s, other, at("2024-03-02 10:00:00"), 50, 50);

        const shifts::RangeReport r = shifts::build_range_report(s, shop.org, "2024-03-01", "2024-03-03");
        EXPECT_EQ(r.from_dt, at("2024-03-01 00:00:00"));
        EXPECT_EQ(r.to_dt, at("2024-03-03 23:59:59.999999"));
        EXPECT_EQ(r.currency_code, "MZN");
        EXPECT_EQ(r.shift_count, shift_count + 1);
        // Of the 206 shifts the six oldest are dropped from the list, while the sums below still
        // hold them.
        ASSERT_EQ(r.reports.size(), 200u);
        EXPECT_EQ(r.reports.back().shift_id, late);
        EXPECT_EQ(r.reports.back().card_sales_minor, 7);
        EXPECT_LT(*r.reports.front().opened_at, *r.reports[1].opened_at);
        EXPECT_EQ(r.reports.front().refunds_minor, 6);
        // A float of 1 for each of the 205 shifts and 0 for the late one. Summed over the 200
        // listed reports it would be 199.
        EXPECT_EQ(r.opening_float_minor, shift_count);
        EXPECT_EQ(r.sales_count, 4 * shift_count + 1);
        EXPECT_EQ(r.refunded_count, 3 * shift_count);
        EXPECT_EQ(r.refunds_minor, 6 * shift_count);
        EXPECT_EQ(r.subtotal_minor, shift_count * 22 + 7);
        EXPECT_EQ(r.discount_minor, 0);
        EXPECT_EQ(r.tax_minor, 0);
        EXPECT_EQ(r.total_sales_minor, shift_count * 22 + 7);
        EXPECT_EQ(r.cash_sales_minor, shift_count * 10);
        EXPECT_EQ(r.card_sales_minor, shift_count * 12 + 7);
        EXPECT_EQ(r.other_payments_minor, 0);
        EXPECT_EQ(r.cash_out_minor, 0);
        // 205 + 2,050 - 1,230 = 1,025. The refunded sales were paid by card, and their refunds
        // still come off the cash.
        EXPECT_EQ(r.expected_cash_minor, shift_count + shift_count * 10 - shift_count * 6);
        // 3 x 103 = 309. The shifts without a count add nothing.
        EXPECT_EQ(r.counted_cash_minor, 3 * ((shift_count + 1) / 2));

        // The texts in either order give the same; the list keeps its limit.
        const shifts::RangeReport swapped = shifts::build_range_report(s, shop.org, "2024-03-03", "2024-03-01");
        EXPECT_EQ(swapped.from_dt, r.from_dt);
        EXPECT_EQ(swapped.to_dt, r.to_dt);
        EXPECT_EQ(swapped.total_sales_minor, r.total_sales_minor);
        const auto listed = shifts::list_shifts_in_range(s, shop.org, "2024-03-03", "2024-03-01");
        ASSERT_EQ(listed.size(), 200u);
        // This list runs newest first, the opposite of the reports in the range report.
        EXPECT_EQ(listed.front().id(), late);
        // With a limit above the number of shifts all 206 come back, so the 200 above came from
        // the default limit.
        EXPECT_EQ(shifts::list_shifts_in_range(s, shop.org, "2024-03-01", "2024-03-03", 300).size(),
                  static_cast<std::size_t>(shift_count + 1));
        // Without a range the default limit is 50, and the newest shift is the one of 4 March that
        // the range left out.
        EXPECT_EQ(shifts::list_shifts(s, shop.org).size(), 50u);
        EXPECT_EQ(shifts::list_shifts(s, shop.org).front().id(), next_day);

        // A range without shifts is no error: the sums are zero and the currency is still that of
        // the base.
        const shifts::RangeReport none = shifts::build_range_report(s, shop.org, "2023-01-01", "2023-01-31");
        EXPECT_EQ(none.shift_count, 0);
        EXPECT_TRUE(none.reports.empty());
        EXPECT_EQ(none.currency_code, "MZN");
        EXPECT_EQ(none.total_sales_minor, 0);
        EXPECT_EQ(none.expected_cash_minor, 0);

        // A text of blanks counts as no date and gets its own code, apart from a text that is
        // present but not in year-month-day form.
        EXPECT_EQ(code_of([&] { shifts::build_range_report(s, shop.org, " ", "2024-03-01"); }), "empty_date");
        EXPECT_EQ(code_of([&] { shifts::list_shifts_in_range(s, shop.org, "2024-03-01", "03/01/2024"); }),
                  "invalid_date");
    });
}

// Two tills on one database open a shift at the same location at once: the second waits for the
// first to commit and is refused, so the location never has two open shifts.
TEST_P(ShiftsTest, ConcurrentOpeningsLeaveOneOpenShift) {
    // Set up in a unit of work of its own, which is committed before the second till looks for the
    // shop's rows.
    const Shop shop = in_session([](Session& s) {
        add_currencies(s);
        return add_shop(s, "Shop");
    });
    // A separate engine on the same database, so the second till does not share the first one's
    // unit of work.
    auto other_till = database().open_engine();
    std::atomic<bool> started{false};
    std::string second = "none";
    std::thread till;
    in_session([&](Session& s) {
        shifts::open_shift(s, shop.alice, 100);
        // Started while the first opening is still uncommitted. The error is turned into text
        // inside the thread, since an exception leaving a thread's function would end the whole
        // program.
        till = std::thread([&] {
            started = true;
            second = code_of(
                [&] { db::session_scope(*other_till, [&](Session& s2) { shifts::open_shift(s2, shop.bob, 200); }); });
        });
        while (!started) std::this_thread::yield();
        // Gives the second till time to reach the point where it has to wait. The result does not
        // hang on the length of the pause: a till that arrives after the commit finds the open
        // shift and is refused as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // Joined only after in_session has returned and committed. Joining inside it would block for
    // good, as the second till waits for that commit. The join also has to come before "second" is
    // read, because the thread writes it without a lock.
    till.join();
    EXPECT_EQ(second, "already_open");
    in_session(
        [&](Session& s) { EXPECT_EQ(db::select(s, models::shift(), "status = ?", {std::string("open")}).size(), 1u); });
}

TEST(ShiftDates, DefaultRangeIsTheLastSevenDays) {
    using namespace std::chrono;
    // The end day counts as one of the seven, so the start lies six days before it: 10 March gives
    // 4 March.
    EXPECT_EQ(shifts::default_range_dates(db::Date{2024y / March / 10}),
              (std::pair<std::string, std::string>{"2024-03-04", "2024-03-10"}));
    // Six days back from 3 March crosses the 29 February of a leap year and lands on the 26th.
    EXPECT_EQ(shifts::default_range_dates(db::Date{2024y / March / 3}),
              (std::pair<std::string, std::string>{"2024-02-26", "2024-03-03"}));
    // Without an argument the range ends today, and today is the UTC date, since system_clock
    // counts its days in UTC.
    const auto [from, to] = shifts::default_range_dates();
    EXPECT_EQ(to, db::format_date(db::Date{floor<days>(system_clock::now())}));
}

// The screen's typed calls: amounts as typed in the base currency's places, the open shift's
// report, the report of a shift only while it is open, the typed list.
TEST_P(ShiftsTest, TypedCallsReadAndWriteWhatTheRowsHold) {
    make_paired_terminal();
    in_session([](Session& s) {
        add_currencies(s);
        const Shop shop = add_shop(s, "Shop");
        // Having no open shift is an ordinary answer here: the result is empty and nothing is
        // thrown.
        EXPECT_FALSE(shifts::open_shift_report(s, shop.alice));
        EXPECT_ANY_THROW(shifts::open_shift_typed(s, shop.alice, "twelve"));
        // The text is read before anything is stored, so an amount that cannot be read leaves no
        // shift behind.
        EXPECT_TRUE(db::select(s, models::shift(), "", {}).empty());

        // Blanks are dropped, the comma is taken as the decimal mark, and the two places of MZN
        // turn 12.5 into 1,250 minor units.
        const Record opened = shifts::open_shift_typed(s, shop.alice, " 12,5 ");
        EXPECT_EQ(opened.get_int("opening_float_minor"), 1250);
        shifts::record_cash_out(s, shop.bob, 250, "bank");
        const auto open = shifts::open_shift_report(s, shop.bob);
        ASSERT_TRUE(open);
        EXPECT_EQ(open->shift_id, opened.id());
        EXPECT_EQ(open->currency_code, "MZN");
        EXPECT_EQ(open->opening_float_minor, 1250);
        // The float of 1,250 less the 250 taken out; there are no sales.
        EXPECT_EQ(open->expected_cash_minor, 1000);
        EXPECT_EQ(open->opened_at, opened.get_opt_datetime("opened_at"));
        EXPECT_TRUE(shifts::find_shift_report(s, shop.alice, opened.id(), true));

        // Returns the finished report and not the row. 9.99 is read as 999, one short of the
        // expected 1,000, hence the difference of -1.
        const shifts::ShiftReport closed = shifts::close_shift_typed(s, shop.bob, "9.99", "short");
        EXPECT_EQ(closed.shift_id, opened.id());
        EXPECT_EQ(closed.status, shifts::STATUS_CLOSED);
        EXPECT_EQ(closed.counted_cash_minor, 999);
        EXPECT_EQ(closed.difference_minor, -1);
        EXPECT_EQ(closed.note, "short");
        EXPECT_FALSE(shifts::open_shift_report(s, shop.alice));
        // With the last argument true a shift is found only while it is open. The next call leaves
        // it out and finds the same shift closed.
        EXPECT_FALSE(shifts::find_shift_report(s, shop.alice, opened.id(), true));
        EXPECT_TRUE(shifts::find_shift_report(s, shop.alice, opened.id()));
        // An unknown id gives an empty result here, where build_shift_report throws "not_found".
        EXPECT_FALSE(shifts::find_shift_report(s, shop.alice, opened.id() + 1000));

        // The typed list is held against the plain rows, so the two ways of listing shifts cannot
        // drift apart unnoticed.
        const auto entries = shifts::list_shift_entries(s, shop.org);
        const auto rows = shifts::list_shifts(s, shop.org);
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(entries[0].id, rows[0].id());
        EXPECT_EQ(entries[0].status, rows[0].get_text("status"));
        EXPECT_EQ(entries[0].currency_code, "MZN");
        EXPECT_EQ(entries[0].opening_float_minor, 1250);
        EXPECT_EQ(entries[0].opened_at, rows[0].get_opt_datetime("opened_at"));
        EXPECT_EQ(code_of([&] { shifts::list_shift_entries_in_range(s, shop.org, "", "2026-01-01"); }), "empty_date");
    });
}

TEST_P(ShiftsTest, ASupervisedCashOutReadsTheTypedAmountAndNamesTheSupervisor) {
    in_session([](Session& s) {
        add_currencies(s);
        const Shop shop = add_shop(s, "Shop");
        // Only an approver whose stored rights give money back approves: Bob is given the right.
        EXPECT_THROW(shifts::record_approved_cash_out(s, shop.alice, "10", "bank", shop.bob), tavrin::domain::PermissionError);
        // Changes the rights stored for Bob and leaves the shop.bob object as it was. That the
        // same object is accepted afterwards shows that the approval goes by the stored rights.
        tavrin::testing::set_rights(s, shop.bob.id, {"sell", "void_refund"});
        // Refused before anything is written: text that is no number, nothing to take, no shift.
        EXPECT_THROW(shifts::record_approved_cash_out(s, shop.alice, "twelve", "bank", shop.bob),
                     tavrin::utils::DecimalError);
        // Zero, zero typed with a comma and a negative amount are readable numbers, so they pass
        // the parser and are refused by the rule that something must be taken out.
        for (const char* none : {"0", " 0,00 ", "-5"})
            EXPECT_EQ(code_of([&] { shifts::record_approved_cash_out(s, shop.alice, none, "bank", shop.bob); }),
                      "invalid_amount")
                << none;
        EXPECT_EQ(code_of([&] { shifts::record_approved_cash_out(s, shop.alice, "10", "bank", shop.bob); }),
                  "no_open");
        // Also checks the audit log: a refused cash out must not leave an approval behind.
        EXPECT_TRUE(db::select(s, models::cash_movement(), "", {}).empty());
        EXPECT_TRUE(db::select(s, models::audit_log(), "", {}).empty());

        shifts::open_shift(s, shop.alice, 0);
        const Record out = shifts::record_approved_cash_out(s, shop.alice, " 12,5 ", "bank", shop.bob);
        EXPECT_EQ(out.get_int("amount_minor"), 1250);
        EXPECT_EQ(out.get_text("reason"), "bank");
        const auto approved = db::select(s, models::audit_log(), "action = ?", {std::string("cash.out.approved")});
        ASSERT_EQ(approved.size(), 1u);
        // The entry belongs to Alice, who took the money; the approver is named only in the
        // detail.
        EXPECT_EQ(approved[0].get_int("user_id"), shop.alice.id);
        EXPECT_EQ(approved[0].get_text("entity_type"), "cash_movement");
        // This entry points at the movement itself, unlike the plain cash out entry, which points
        // at the shift.
        EXPECT_EQ(approved[0].get_text("entity_id"), out.get_text("public_id"));
        // Username and id together: a Bob of organisation 1 with user id 2 gives
        // "supervisor=Bob1#2".
        EXPECT_EQ(approved[0].get_text("detail"),
                  "supervisor=" + shop.bob.username + "#" + std::to_string(shop.bob.id));
        // The movement's own entry is written as with any cash out.
        EXPECT_EQ(db::select(s, models::audit_log(), "action = ?", {std::string(shifts::AUDIT_CASH_OUT)}).size(), 1u);
    });
}

TAVRIN_DB_TEST_SUITE(ShiftsTest);

}  // namespace
