/*
 * Checks the sales cart's money arithmetic and its discount limit against figures worked out by
 * hand in minor units. Small builders make the lines; the worked carts then run the full path: set
 * an order discount, recompute it, split it over the lines, sum the lines into cart totals.
 * Further tests take single steps of that path: rounding and clamping of line discounts, switching
 * between order discount modes, the percentage measured against the gross, and who may exceed
 * which cap. The last test turns totals into display rows and adds them up as a reader would. An
 * order discount is stored on the cart, so it has to be recomputed after the lines change.
 */
#include "tavrin/services/sales_cart.hpp"

#include "tavrin/utils/decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavrin::services::sales {
namespace {

using domain::PermissionSet;
using domain::SessionUser;
using utils::Decimal;

Decimal dec(const char* text) { return Decimal::parse(text); }

}  // namespace

// Readable failures for the figure records.
void PrintTo(const LineTotals& t, std::ostream* os) {
    *os << "{base " << t.base_minor << ", tax " << t.tax_minor << ", total " << t.total_minor << ", payable "
        << t.payable_minor << ", share " << t.order_discount_minor << "}";
}
// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace. Both overloads therefore stand outside the unnamed blocks above and below; moved into
// one, a failed comparison would no longer print these fields.
void PrintTo(const CartTotals& t, std::ostream* os) {
    *os << "{subtotal " << t.subtotal_minor << ", discount " << t.discount_minor << ", tax " << t.tax_minor
        << ", total " << t.total_minor << ", order " << t.order_discount_minor << "}";
}

namespace {

// The discount is written straight into the line, without the clamping of the apply functions and
// without setting a percentage. Tests rely on that to build states such as a discount of 150 on a
// gross of 100. The rate is percent text, so "16" means 16 %.
CartLine piece(std::int64_t qty, std::int64_t price, const char* rate = "0", std::int64_t discount = 0) {
    CartLine l;
    l.product_id = 1;
    l.description = "item";
    l.qty = qty;
    l.unit_price_minor = price;
    l.tax_rate = dec(rate);
    l.discount_minor = discount;
    return l;
}

// For a line sold by weight the quantity is in grams and the price is per kilogram, so the gross
// is qty x price / 1000: 1250 g at 4990 gives 6237.5, rounded to 6238.
CartLine weighed(std::int64_t grams, std::int64_t price_per_kg, const char* rate = "0") {
    CartLine l = piece(grams, price_per_kg, rate);
    l.sold_by = "weight";
    return l;
}

// ---------------------------------------------------------------------------------------------
// Worked carts, checked to the minor unit.

struct OrderDiscount {
    // The kind decides which field below counts: percent_text is read for by_percent, amount for
    // by_amount. An empty initializer gives no_order, and the test then calls neither apply
    // function.
    enum Kind { no_order, by_percent, by_amount } kind = no_order;
    std::string percent_text;
    std::int64_t amount = 0;
};

struct WorkedCart {
    const char* name;
    std::vector<CartLine> lines;
    bool tax_inclusive;
    OrderDiscount order;
    // The figure after clamping, not the one asked for: a request of 10,000 on a cart with 500
    // payable is expected as 500.
    std::int64_t expected_order_minor;  // cart_discount_minor after applying the order discount
    std::vector<LineTotals> expected_lines;  // base, tax, total, payable, share
    // The subtotal is without tax and after line discounts but before the order discount. The
    // discount field adds line discounts and order discount together, so a line discount shows up
    // in both figures.
    CartTotals expected;                     // subtotal, discount, tax, total, order part
};

// The expected shares follow one rule: order discount x line payable / cart payable, rounded half
// to even, with the last line taking what is left. A line never takes more than its payable; what
// the last one cannot hold goes back to an earlier line with room. The payable is the line after
// its own discount, with tax.
std::vector<WorkedCart> worked_carts() {
    CartLine discounted_weighed = weighed(1250, 4990);
    apply_line_discount_percent(discounted_weighed, Decimal(10));  // 6238 gross, 624 off

    std::vector<WorkedCart> cases;
    // Payable is 3000 + 5614 = 8614, and 5 % of it is 430.7, so 431. The first line's share is 431
    // x 3000 / 8614 = 150.06, so 150, and the last takes 281. With tax included the untaxed part
    // is rounded down: 2850 / 1.16 = 2456.9 gives base 2456, and the tax is the difference, 394.
    cases.push_back({"tax_included_percent_with_weighed_line",
                     {piece(3, 1000, "16"), discounted_weighed},
                     true,
                     {OrderDiscount::by_percent, "5", 0},
                     431,
                     {{2456, 394, 2850, 3000, 150}, {5333, 0, 5333, 5614, 281}},
                     {8200, 1055, 394, 8183, 431}});
    // Line one is 3998 plus tax 679.66, rounded to 680, so 4678 payable of 5178; its share is
    // 903.4, so 903. With tax added on top, the share is first stripped of tax, 903 / 1.17 =
    // 771.8, so 772. That leaves a base of 3226, and the tax is worked out afresh on it: 548.42,
    // so 548.
    cases.push_back({"tax_excluded_amount",
                     {piece(2, 1999, "17"), piece(1, 500)},
                     false,
                     {OrderDiscount::by_amount, "", 1000},
                     1000,
                     {{3226, 548, 3774, 4678, 903}, {403, 0, 403, 500, 97}},
                     {4498, 1000, 548, 4177, 1000}});
    cases.push_back({"no_order_discount_tax_excluded_weighed",
                     // 333 g at 1500/kg is 499.5 -> 500; tax 16 % of 500 = 80.
                     {weighed(333, 1500, "16"), piece(1, 1999, "16")},
                     false,
                     {},
                     0,
                     {{500, 80, 580, 580, 0}, {1999, 320, 2319, 2319, 0}},
                     {2499, 0, 400, 2899, 0}});
    // 4 x 5 / 8 = 2.5: half to even gives 2 (half up would give 3).
    cases.push_back({"share_tie_goes_to_even_down",
                     {piece(1, 5), piece(1, 3)},
                     true,
                     {OrderDiscount::by_amount, "", 4},
                     4,
                     {{3, 0, 3, 5, 2}, {1, 0, 1, 3, 2}},
                     {8, 4, 0, 4, 4}});
    // 2 x 3 / 4 = 1.5: half to even gives 2 (truncation would give 1).
    cases.push_back({"share_tie_goes_to_even_up",
                     {piece(1, 3), piece(1, 1)},
                     true,
                     {OrderDiscount::by_amount, "", 2},
                     2,
                     {{1, 0, 1, 3, 2}, {1, 0, 1, 1, 0}},
                     {4, 2, 0, 2, 2}});
    // Share 5 at 100 % tax: its part without tax is 2.5 -> 2 (half to even), base 10 - 2 = 8.
    cases.push_back({"tax_excluded_share_untaxed_part_tie",
                     {piece(1, 10, "100")},
                     false,
                     {OrderDiscount::by_amount, "", 5},
                     5,
                     {{8, 8, 16, 20, 5}},
                     {10, 5, 8, 16, 5}});
    // 8 x 3 / 10 = 2.4 -> 2 for each of the first three; the last line (1) cannot take the
    // remaining 2, so the unit it cannot take goes to the first line with room.
    cases.push_back({"remainder_carried_tax_included",
                     {piece(1, 3), piece(1, 3), piece(1, 3), piece(1, 1)},
                     true,
                     {OrderDiscount::by_amount, "", 8},
                     8,
                     {{0, 0, 0, 3, 3}, {1, 0, 1, 3, 2}, {1, 0, 1, 3, 2}, {0, 0, 0, 1, 1}},
                     {10, 8, 0, 2, 8}});
    // Payable 116 x 3 + 1 = 349; 347 x 116 / 349 = 115.33 -> 115 each, the last line takes 1
    // of the remaining 2 and the first line the other.
    cases.push_back({"remainder_carried_tax_excluded",
                     {piece(1, 100, "16"), piece(1, 100, "16"), piece(1, 100, "16"), piece(1, 1)},
                     false,
                     {OrderDiscount::by_amount, "", 347},
                     347,
                     {{0, 0, 0, 116, 116}, {1, 0, 1, 116, 115}, {1, 0, 1, 116, 115}, {0, 0, 0, 1, 1}},
                     {301, 347, 0, 2, 347}});
    // Each share equals its line's payable, so no base or tax may be left over from rounding. The
    // subtotal still shows the untaxed amounts before the order discount, rounded down per line:
    // 3000 / 1.16 = 2586.2 gives 2586 and 7 / 1.17 = 5.98 gives 5.
    cases.push_back({"hundred_percent_tax_included",
                     {piece(3, 1000, "16"), discounted_weighed, piece(1, 7, "17")},
                     true,
                     {OrderDiscount::by_percent, "100", 0},
                     8621,
                     {{0, 0, 0, 3000, 3000}, {0, 0, 0, 5614, 5614}, {0, 0, 0, 7, 7}},
                     {2586 + 5614 + 5, 624 + 8621, 0, 0, 8621}});
    // Tax is rounded per line before the payables are summed: 6238 x 16 % = 998.08 gives 998, so
    // 7236, and 3 x 17 % = 0.51 gives 1, so 4. Rounding once for the whole cart could give a
    // different 100 % figure.
    cases.push_back({"hundred_percent_tax_excluded",
                     {piece(2, 1999, "17"), weighed(1250, 4990, "16"), piece(1, 3, "17")},
                     false,
                     {OrderDiscount::by_percent, "100", 0},
                     4678 + 7236 + 4,
                     {{0, 0, 0, 4678, 4678}, {0, 0, 0, 7236, 7236}, {0, 0, 0, 4, 4}},
                     {3998 + 6238 + 3, 11918, 0, 0, 11918}});
    cases.push_back({"order_discount_above_payable_is_clamped",
                     {piece(1, 300), piece(1, 200)},
                     true,
                     {OrderDiscount::by_amount, "", 10'000},
                     500,
                     {{0, 0, 0, 300, 300}, {0, 0, 0, 200, 200}},
                     {500, 500, 0, 0, 500}});
    return cases;
}

TEST(WorkedCarts, LineAndCartFiguresToTheMinorUnit) {
    for (const auto& c : worked_carts()) {
        SCOPED_TRACE(c.name);
        Cart cart;
        cart.lines = c.lines;
        if (c.order.kind == OrderDiscount::by_percent) {
            apply_cart_discount_percent(cart, c.order.percent_text, c.tax_inclusive);
        } else if (c.order.kind == OrderDiscount::by_amount) {
            apply_cart_discount_amount(cart, c.order.amount, c.tax_inclusive);
        }
        // Recomputing right after applying must change nothing, since the lines are the same. For
        // a cart without an order discount this is the one call that touches the figure, and it
        // has to leave 0.
        recompute_cart_discount(cart, c.tax_inclusive);
        EXPECT_EQ(cart.cart_discount_minor, c.expected_order_minor);

        const auto lines = compute_line_totals(cart.lines, c.tax_inclusive, cart.cart_discount_minor);
        EXPECT_EQ(lines, c.expected_lines);
        const auto totals = compute_totals(cart.lines, c.tax_inclusive, cart.cart_discount_minor);
        EXPECT_EQ(totals, c.expected);

        // What the cart reports is what its lines add up to.
        std::int64_t sum_total = 0, sum_tax = 0, sum_share = 0, sum_line_discount = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            sum_total += lines[i].total_minor;
            sum_tax += lines[i].tax_minor;
            sum_share += lines[i].order_discount_minor;
            sum_line_discount += cart.lines[i].discount_minor;
            // A share above the payable would push the line's total below zero. The carts with a
            // carried remainder are the ones that come up against this bound.
            EXPECT_LE(lines[i].order_discount_minor, lines[i].payable_minor);
            EXPECT_EQ(lines[i].base_minor + lines[i].tax_minor, lines[i].total_minor);
        }
        EXPECT_EQ(totals.total_minor, sum_total);
        EXPECT_EQ(totals.tax_minor, sum_tax);
        EXPECT_EQ(totals.order_discount_minor, sum_share);
        EXPECT_EQ(totals.discount_minor, sum_line_discount + sum_share);
        // This equality holds to the unit just with tax included, where a line's total is its
        // payable less its share. With tax added, base and tax are rounded again after the share
        // is taken off: in tax_excluded_amount 5178 - 1000 is 4178, but the lines add up to 4177.
        if (c.tax_inclusive) {
            std::int64_t payable = 0;
            for (const auto& l : lines) payable += l.payable_minor;
            EXPECT_EQ(totals.total_minor, payable - totals.order_discount_minor);
        }
    }
}

// With no lines the payable sum is 0, so there is nothing to divide the 500 by or to put it on.
// The result must be empty or zero rather than an error, and a leftover order figure must be
// cleared on recompute.
TEST(WorkedCarts, EmptyCart) {
    Cart cart;
    EXPECT_TRUE(compute_line_totals(cart.lines, true, 500).empty());
    EXPECT_EQ(compute_totals(cart.lines, false, 500), CartTotals{});

    cart.cart_discount_percent = Decimal(10);
    cart.cart_discount_minor = 123;
    recompute_cart_discount(cart, true);
    EXPECT_EQ(cart.cart_discount_minor, 0);
    EXPECT_EQ(cart.cart_discount_percent, Decimal(10));  // a percentage above 0 stays

    cart.cart_discount_mode = "amount";
    cart.cart_discount_minor = 123;
    recompute_cart_discount(cart, true);
    EXPECT_EQ(cart.cart_discount_minor, 0);
}

// The first line's own discount exceeds its gross, so its net is held at 0 instead of -50. With a
// payable of 0 it gets no part of the 200, and the second line carries it whole.
TEST(WorkedCarts, NetNeverBelowZeroAndZeroPayableTakesNoShare) {
    std::vector<CartLine> lines{piece(1, 100, "0", 150), piece(1, 400)};
    EXPECT_EQ(line_net(lines[0]), 0);
    const auto lt = compute_line_totals(lines, true, 200);
    EXPECT_EQ(lt[0], (LineTotals{0, 0, 0, 0, 0}));
    EXPECT_EQ(lt[1], (LineTotals{200, 0, 200, 400, 200}));
}

// ---------------------------------------------------------------------------------------------
// Line discounts.

TEST(LineDiscount, PercentRoundsHalfAwayFromZeroAndClamps) {
    // Line percentages round half away from zero, unlike the order shares, which round half to
    // even: 10 % of 5 is 0.5 and gives 1 here, where half to even would give 0. A percentage
    // outside 0 to 100 is clamped, and the clamped value is what the line stores.
    struct Row {
        CartLine line;
        const char* percent;
        std::int64_t expected_minor;
        const char* expected_percent;
    };
    const std::vector<Row> rows{
        {weighed(1250, 4990), "10", 624, "10"},  // 623.8
        {piece(1, 5), "10", 1, "10"},            // 0.5 -> 1
        {piece(1, 15), "10", 2, "10"},           // 1.5 -> 2
        {piece(1, 1999), "12.345", 247, "12.345"},  // 246.77, the percentage kept unrounded
        {piece(2, 1000), "150", 2000, "100"},
        {piece(2, 1000), "-5", 0, "0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.percent);
        CartLine line = r.line;
        apply_line_discount_percent(line, r.percent);
        EXPECT_EQ(line.discount_minor, r.expected_minor);
        EXPECT_EQ(line.discount_percent, dec(r.expected_percent));
    }
}

TEST(LineDiscount, InvalidPercentTextLeavesTheLineAlone) {
    CartLine line = piece(1, 1000);
    // Sets a known discount of 100 first, so a call that changed the line before its text was
    // parsed would show up. The same line is used for each bad text, as a throw has to leave both
    // figures as they were.
    apply_line_discount_percent(line, Decimal(10));
    for (const char* bad : {"abc", "10%", "1,5", ""}) {
        EXPECT_THROW(apply_line_discount_percent(line, bad), utils::DecimalError) << bad;
        EXPECT_EQ(line.discount_minor, 100);
        EXPECT_EQ(line.discount_percent, Decimal(10));
    }
}

// Here the amount is the input and the percentage is derived from it, to two decimals. The amount
// is clamped between 0 and the gross first, and the percentage comes from the clamped amount: 5000
// on a gross of 2000 is stored as 2000 and 100 %. A gross of 0 must give 0 % without a division.
// 624 of 6238 is 10.003 %, hence 10.00.
TEST(LineDiscount, AmountClampsAndDerivesPercentHalfToEven) {
    struct Row {
        CartLine line;
        std::int64_t amount;
        std::int64_t expected_minor;
        const char* expected_percent;
    };
    const std::vector<Row> rows{
        {piece(1, 4000), 1, 1, "0.02"},  // 0.025 -> 0.02
        {piece(1, 4000), 3, 3, "0.08"},  // 0.075 -> 0.08
        {piece(1, 3000), 1000, 1000, "33.33"},
        {piece(2, 1000), 5000, 2000, "100"},  // above the gross: the gross
        {piece(2, 1000), -10, 0, "0"},
        {piece(0, 1000), 50, 0, "0"},  // gross 0
        {weighed(1250, 4990), 624, 624, "10.00"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.amount);
        CartLine line = r.line;
        apply_line_discount_amount(line, r.amount);
        EXPECT_EQ(line.discount_minor, r.expected_minor);
        EXPECT_EQ(line.discount_percent, dec(r.expected_percent));
    }
}

// ---------------------------------------------------------------------------------------------
// Order discount modes.

TEST(OrderDiscount, PercentFollowsTheLinesAndAmountIsClampedToThem) {
    Cart cart;
    cart.lines = {piece(1, 1000, "16")};
    apply_cart_discount_percent(cart, std::optional<Decimal>(dec("12.345")), false);
    // P = 1000 + 160 = 1160; 12.345 % = 143.2 -> 143.
    EXPECT_EQ(cart.cart_discount_mode, "percent");
    EXPECT_EQ(cart.cart_discount_percent, dec("12.345"));
    EXPECT_EQ(cart.cart_discount_minor, 143);

    // Adding a line does not move the stored figure by itself; the recompute does. In percent mode
    // it applies the kept percentage to the new payable of 2160.
    cart.lines.push_back(piece(1, 1000));
    recompute_cart_discount(cart, false);  // P = 2160 -> 266.65 -> 267
    EXPECT_EQ(cart.cart_discount_minor, 267);

    // Choosing an amount resets the percentage, so the two modes never hold a value at once. The
    // 5000 is cut to the payable of 2160, and once a line is gone the recompute cuts it again, to
    // 1160.
    apply_cart_discount_amount(cart, 5000, false);
    EXPECT_EQ(cart.cart_discount_mode, "amount");
    EXPECT_EQ(cart.cart_discount_percent, Decimal(0));
    EXPECT_EQ(cart.cart_discount_minor, 2160);
    cart.lines.pop_back();
    recompute_cart_discount(cart, false);
    EXPECT_EQ(cart.cart_discount_minor, 1160);

    // No value is a valid input for both apply functions and means a discount of 0; the percent
    // call still switches the mode.
    apply_cart_discount_percent(cart, std::nullopt, false);
    EXPECT_EQ(cart.cart_discount_mode, "percent");
    EXPECT_EQ(cart.cart_discount_minor, 0);
    // The tax flag now changes to included, so the payable is the bare 1000 and no longer 1160.
    // The 250 is clamped to 100 %, which makes the discount 1000.
    apply_cart_discount_percent(cart, std::optional<Decimal>(Decimal(250)), true);
    EXPECT_EQ(cart.cart_discount_percent, Decimal(100));
    EXPECT_EQ(cart.cart_discount_minor, 1000);
    apply_cart_discount_amount(cart, std::nullopt, true);
    EXPECT_EQ(cart.cart_discount_minor, 0);
    apply_cart_discount_amount(cart, -5, true);
    EXPECT_EQ(cart.cart_discount_minor, 0);
}

TEST(OrderDiscount, RecomputeClearsAnInactiveFigure) {
    Cart cart;
    cart.lines = {piece(1, 1000)};
    cart.cart_discount_mode = "percent";
    // In percent mode the percentage is the source and the amount its result, so an amount without
    // a percentage does not survive a recompute.
    cart.cart_discount_minor = 300;  // set directly, percentage 0
    recompute_cart_discount(cart, true);
    EXPECT_EQ(cart.cart_discount_minor, 0);
    EXPECT_EQ(cart.cart_discount_mode, "percent");

    cart.cart_discount_mode = "amount";
    // The reverse case: in amount mode a leftover percentage is cleared and not applied. Had it
    // been used, 20 % of 1000 would give 200 instead of the expected 0.
    cart.cart_discount_percent = Decimal(20);
    recompute_cart_discount(cart, true);
    EXPECT_EQ(cart.cart_discount_minor, 0);
    EXPECT_EQ(cart.cart_discount_percent, Decimal(0));
    EXPECT_EQ(cart.cart_discount_mode, "amount");
}

TEST(OrderDiscount, InvalidPercentTextLeavesTheCartAlone) {
    Cart cart;
    cart.lines = {piece(1, 1000)};
    // Starts in amount mode on purpose: if the failing percent call switched the mode or reset the
    // figure before parsing its text, the checks after the throw would catch it.
    apply_cart_discount_amount(cart, 200, true);
    EXPECT_THROW(apply_cart_discount_percent(cart, "ten", true), utils::DecimalError);
    EXPECT_EQ(cart.cart_discount_mode, "amount");
    EXPECT_EQ(cart.cart_discount_minor, 200);
}

TEST(OrderDiscount, CartHasDiscount) {
    Cart cart;
    cart.lines = {piece(1, 1000)};
    EXPECT_FALSE(cart_has_discount(cart));
    // A line counts as discounted by its percentage alone, even while its discount amount is still
    // 0. For the order discount an amount of 1 is enough.
    cart.lines[0].discount_percent = dec("0.01");
    EXPECT_TRUE(cart_has_discount(cart));
    cart.lines[0].discount_percent = Decimal(0);
    cart.cart_discount_minor = 1;
    EXPECT_TRUE(cart_has_discount(cart));
}

// ---------------------------------------------------------------------------------------------
// Discount percentage of a cart and the limit check.

TEST(DiscountPercentage, MeasuredAgainstTheGross) {
    // Tax excluded: 10 % of 11,700 payable is 1,170, against a gross of 10,000: 11.70 %.
    Cart cart;
    cart.lines = {piece(1, 10000, "17")};
    apply_cart_discount_percent(cart, std::optional<Decimal>(Decimal(10)), false);
    EXPECT_EQ(discount_pct_of_cart(cart.lines, cart.cart_discount_minor), dec("11.70"));
    // Not clamped to the payable total; negative order discount counts as 0.
    EXPECT_EQ(discount_pct_of_cart(cart.lines, 20000), Decimal(200));
    EXPECT_EQ(discount_pct_of_cart(cart.lines, -500), Decimal(0));
    // 0.005 % -> 0.00 and 0.015 % -> 0.02 (half to even).
    EXPECT_EQ(discount_pct_of_cart(std::vector{piece(1, 20000, "0", 1)}, 0), Decimal(0));
    EXPECT_EQ(discount_pct_of_cart(std::vector{piece(1, 20000, "0", 3)}, 0), dec("0.02"));
    // A gross of 0 gives 0.
    EXPECT_EQ(discount_pct_of_cart(std::vector{piece(0, 100)}, 500), Decimal(0));
}

// The two refusals differ in what would help. needs_supervisor means the user lacks the right to
// go past the cashier limit and brought no approval that counts; over_limit means the cap that
// applies, the user's own or the approver's, is itself exceeded.
enum class Outcome { pass, needs_supervisor, over_limit };

// Leaving out the permission set differs from passing an empty one. Without a set the rights
// follow from the role code, so an admin may give 100 %; with an empty set an admin holds nothing
// and falls under the cashier limit.
SessionUser acting(const char* role, std::optional<PermissionSet> own = std::nullopt) {
    SessionUser u;
    u.id = 3;
    u.username = "u";
    u.role_code = role;
    u.organization_id = 1;
    u.location_id = 1;
    u.permissions = std::move(own);
    return u;
}

// Who approved the cart's pricing at the till, with the rights stored for them.
enum class Approval { none, manager, stripped_manager, admin, cashier_with_right };

const SessionUser* approver_of(Approval a) {
    // Static, because the function returns pointers to these objects and the check reads them
    // after it has returned. They are built on the first call and shared by later ones, so they
    // are const.
    static const SessionUser manager = acting("manager");
    static const SessionUser stripped = acting("manager", PermissionSet{"sell"});
    static const SessionUser admin = acting("admin");
    static const SessionUser cashier = acting("cashier", PermissionSet{"sell", "discount_beyond_limit"});
    switch (a) {
        case Approval::none: return nullptr;
        case Approval::manager: return &manager;
        case Approval::stripped_manager: return &stripped;
        case Approval::admin: return &admin;
        case Approval::cashier_with_right: return &cashier;
    }
    return nullptr;
}

Outcome run_check(const SessionUser& user, std::int64_t discount_per_10000, Approval approval,
                  const std::optional<DiscountLimits>& limits = DiscountLimits{}) {
    // One line with gross 10,000: the line discount in minor units is the percentage x 100.
    const std::vector<CartLine> lines{piece(1, 10000, "16", discount_per_10000)};
    try {
        check_discount_limit(user, lines, 0, limits, approver_of(approval));
        return Outcome::pass;
    } catch (const SaleError& e) {
        if (e.code() == "discount_requires_supervisor") return Outcome::needs_supervisor;
        if (e.code() == "discount_limit") return Outcome::over_limit;
        // An unknown code marks the test as failed here, so the value returned next cannot hide
        // it, even in a row that expects pass.
        ADD_FAILURE() << "unexpected code " << e.code();
        return Outcome::pass;
    }
}

// Each cap is the holder's own, by the rights it holds, never by the role's name: the cashier
// limit without "discount_beyond_limit", the manager limit with it, none with "manage_settings"
// as well. An approval lifts the cap to the approver's own, and only from a holder of the right.
TEST(DiscountLimit, EachHolderAtAndJustPastItsOwnCap) {
    // The rows use the default limits, 5 % for the cashier and 30 % for the manager, and test each
    // at the limit and 0.01 % past it. In the own column, {} means no stored set, so the role
    // decides; PermissionSet{} is a stored set with no rights.
    struct Row {
        const char* role;
        std::optional<PermissionSet> own;
        std::int64_t discount;  // hundredths of a percent
        Approval approval;
        Outcome expected;
    };
    using A = Approval;
    const PermissionSet beyond{"sell", "discount_beyond_limit"};
    const PermissionSet sell_only{"sell"};
    const std::vector<Row> rows{
        {"cashier", {}, 500, A::none, Outcome::pass},
        {"cashier", {}, 501, A::none, Outcome::needs_supervisor},
        {"cashier", {}, 501, A::manager, Outcome::pass},
        {"cashier", {}, 3000, A::manager, Outcome::pass},
        {"cashier", {}, 3001, A::manager, Outcome::over_limit},
        {"cashier", {}, 3001, A::none, Outcome::needs_supervisor},
        {"cashier", {}, 7000, A::admin, Outcome::pass},  // the approver's own cap: none
        {"cashier", {}, 501, A::cashier_with_right, Outcome::pass},
        {"cashier", {}, 3001, A::cashier_with_right, Outcome::over_limit},
        // A manager cut to "sell" approves nothing.
        {"cashier", {}, 501, A::stripped_manager, Outcome::needs_supervisor},
        {"cashier", beyond, 3000, A::none, Outcome::pass},
        {"cashier", beyond, 3001, A::none, Outcome::over_limit},
        {"manager", {}, 3000, A::none, Outcome::pass},
        {"manager", {}, 3001, A::none, Outcome::over_limit},
        {"manager", {}, 3001, A::manager, Outcome::over_limit},
        // The rights decide, not the role: a manager or an admin cut to "sell" has the cashier's.
        {"manager", sell_only, 500, A::none, Outcome::pass},
        {"manager", sell_only, 3000, A::none, Outcome::needs_supervisor},
        {"manager", sell_only, 3000, A::manager, Outcome::pass},
        {"admin", {}, 10000, A::none, Outcome::pass},
        {"admin", PermissionSet{}, 10000, A::none, Outcome::needs_supervisor},
        {"admin", beyond, 3001, A::none, Outcome::over_limit},
        // Role codes other than the three hold nothing: the cashier's limit.
        {"", {}, 500, A::none, Outcome::pass},
        {"", {}, 501, A::none, Outcome::needs_supervisor},
        {"Admin", {}, 10000, A::none, Outcome::needs_supervisor},
        {"supervisor", {}, 3000, A::manager, Outcome::pass},
        {"supervisor", {}, 3001, A::manager, Outcome::over_limit},
        {"admin ", beyond, 3001, A::none, Outcome::over_limit},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "role '" << r.role << "' discount " << r.discount << " approval "
                                        << static_cast<int>(r.approval));
        EXPECT_EQ(run_check(acting(r.role, r.own), r.discount, r.approval), r.expected);
    }
}

TEST(DiscountLimit, OrganisationLimitsAndMissingOrganisation) {
    const auto cashier = acting("cashier");
    const auto manager = acting("manager");
    // The cashier limit comes first, the manager limit second. A limit of 0 still lets a cart
    // without a discount through, since a discount equal to the cap passes; 1 on 10,000, or 0.01
    // %, is already refused.
    const DiscountLimits zero_cashier{Decimal(0), Decimal(30)};
    EXPECT_EQ(run_check(cashier, 0, Approval::none, zero_cashier), Outcome::pass);
    EXPECT_EQ(run_check(cashier, 1, Approval::none, zero_cashier), Outcome::needs_supervisor);
    EXPECT_EQ(run_check(cashier, 1, Approval::manager, zero_cashier), Outcome::pass);

    // Limits that are unset differ from limits that are absent: here the organisation exists and
    // each cap is 0, so even an approving manager cannot allow 0.01 %. Passing no limits at all,
    // as at the end of this test, skips the check.
    const DiscountLimits unset{std::nullopt, std::nullopt};  // none counts as 0
    EXPECT_EQ(run_check(cashier, 1, Approval::manager, unset), Outcome::over_limit);
    EXPECT_EQ(run_check(manager, 1, Approval::none, unset), Outcome::over_limit);

    const DiscountLimits fractional{dec("11.70"), Decimal(30)};
    EXPECT_EQ(run_check(cashier, 1170, Approval::none, fractional), Outcome::pass);
    EXPECT_EQ(run_check(cashier, 1171, Approval::none, fractional), Outcome::needs_supervisor);

    // No organisation row: nothing to check against.
    EXPECT_EQ(run_check(cashier, 10000, Approval::none, std::nullopt), Outcome::pass);
}

TEST(DiscountLimit, OrderDiscountCountsAndZeroGrossNeverFails) {
    const auto cashier = acting("cashier");
    // The tax makes the payable 11,700 while the gross stays 10,000. 501 is 5.01 % of the gross
    // and is refused; against the payable it would be 4.28 % and pass, so this line tells the two
    // bases apart.
    const std::vector<CartLine> lines{piece(1, 10000, "17")};
    EXPECT_NO_THROW(check_discount_limit(cashier, lines, 500, DiscountLimits{}));
    EXPECT_THROW(check_discount_limit(cashier, lines, 501, DiscountLimits{}), SaleError);
    // A gross of 0 counts as 0 %, so even an order discount of 5000 stays within the cap.
    EXPECT_NO_THROW(check_discount_limit(cashier, std::vector{piece(0, 10000)}, 5000, DiscountLimits{}));
    EXPECT_NO_THROW(check_discount_limit(cashier, std::vector<CartLine>{}, 5000, DiscountLimits{}));
}

TEST(SaleErrorCodes, MessageIsTheCode) {
    const SaleError e(ERR_DISCOUNT_LIMIT);
    EXPECT_EQ(e.code(), "discount_limit");
    EXPECT_STREQ(e.what(), "discount_limit");
    // The detail is kept apart from the code. Callers that compare code() get the bare word, while
    // what() joins both with a colon.
    const auto stock = SaleError::insufficient_stock("Leite 1L");
    EXPECT_EQ(stock.code(), "insufficient_stock");
    EXPECT_EQ(stock.detail(), "Leite 1L");
    EXPECT_STREQ(stock.what(), "insufficient_stock:Leite 1L");
}

}  // namespace

namespace {

// The block's rows as a reader adds them: each one added or taken off, the tax included only
// noted; the sum reaches the total row.
void expect_rows_reach_the_total(const std::vector<tavrin::services::sales::TotalsLine>& rows, std::int64_t total,
                                 std::int64_t tax, const std::string& what) {
    using tavrin::services::sales::TotalsRow;
    // Running sum of the rows before the total. With a gross of 10,000, a discount of 1000 and 16
    // % tax added, it goes 10,000, 9000, 10,440 and must then equal the total row.
    std::int64_t sum = 0;
    bool reached = false;
    for (const auto& r : rows) {
        if (r.row == TotalsRow::total) {
            EXPECT_EQ(r.amount_minor, total) << what;
            EXPECT_EQ(sum, total) << what;
            reached = true;
        } else if (r.row == TotalsRow::tax_included) {
            // Tax already inside the total is a note and not an addend, so it is compared with the
            // expected tax but left out of the sum.
            EXPECT_TRUE(reached) << what << ": the included tax comes after the total";
            EXPECT_EQ(r.amount_minor, tax) << what;
        } else {
            EXPECT_FALSE(reached) << what;
            sum += r.minus ? -r.amount_minor : r.amount_minor;
        }
    }
    // Without this, a list with no total row would pass, because the sum is compared just when
    // that row is met.
    EXPECT_TRUE(reached) << what;
}

}  // namespace

TEST(TotalsLines, ReadAsASumThatReachesTheTotal) {
    using tavrin::services::sales::TotalsRow;
    // A shown_subtotal of 0 skips the check of the first row. That is the mixed-rate cart with tax
    // added: its order discount also covers tax, so the first row comes to 6892 + 650 - 955 = 6587
    // and not the plain gross of 6497.
    struct Case {
        const char* what;
        bool tax_inclusive;
        std::vector<CartLine> lines;
        std::int64_t order_discount;
        std::vector<TotalsRow> rows;
        std::int64_t shown_subtotal;
    } cases[] = {
        {"line discount, tax included", true, {piece(1, 10000, "16", 1000)}, 0,
         {TotalsRow::subtotal, TotalsRow::discount, TotalsRow::total, TotalsRow::tax_included}, 10000},
        {"line discount, tax added", false, {piece(1, 10000, "16", 1000)}, 0,
         {TotalsRow::subtotal, TotalsRow::discount, TotalsRow::tax, TotalsRow::total}, 10000},
        {"order discount, tax included", true, {piece(3, 1999, "16"), piece(1, 500)}, 650,
         {TotalsRow::subtotal, TotalsRow::discount, TotalsRow::total, TotalsRow::tax_included}, 6497},
        {"order discount, tax added", false, {piece(3, 1999, "16"), piece(1, 500, "17")}, 650,
         {TotalsRow::subtotal, TotalsRow::discount, TotalsRow::tax, TotalsRow::total}, 0},
        {"no discount, tax added", false, {piece(2, 2500, "16")}, 0,
         {TotalsRow::subtotal, TotalsRow::tax, TotalsRow::total}, 5000},
    };
    for (const auto& c : cases) {
        // The rows are built from the stored totals and the tax flag, without the lines. The first
        // row therefore has to be worked back from total, discount and tax.
        const auto totals = compute_totals(c.lines, c.tax_inclusive, c.order_discount);
        const auto rows = tavrin::services::sales::totals_lines(tavrin::services::sales::stored_totals(totals),
                                                               c.tax_inclusive);
        std::vector<TotalsRow> kinds;
        for (const auto& r : rows) kinds.push_back(r.row);
        EXPECT_EQ(kinds, c.rows) << c.what;
        expect_rows_reach_the_total(rows, totals.total_minor, totals.tax_minor, c.what);
        // The line discounts and the order discount the lines took, taken off once.
        if (c.shown_subtotal != 0) {
            EXPECT_EQ(rows.front().amount_minor, c.shown_subtotal) << c.what;
        }
        // The first row is not the subtotal of the cart totals when tax is included, as that one
        // is already free of tax and line discounts. It is the figure from which the whole
        // discount can be taken off once: for the 10,000 line, 10,000 - 1000 = 9000.
        EXPECT_EQ(rows.front().amount_minor - totals.discount_minor + (c.tax_inclusive ? 0 : totals.tax_minor),
                  totals.total_minor)
            << c.what;
    }
}

}  // namespace tavrin::services::sales
