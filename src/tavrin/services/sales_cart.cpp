/*
 * Works out the money side of a till cart in whole minor units: line amounts, line and order
 * discounts, tax, totals, the rows that present stored totals, and whether a discount is within
 * the user's limit. A line goes from gross to net by its own discount and from there to a payable
 * amount that includes tax; the order discount is then spread over the payables, and only after
 * that are base and tax settled per line. Discounts are kept as amounts on the line and cart, so
 * after a change of quantity or price reapply_line_discount has to run before
 * recompute_cart_discount, which reads the line nets.
 */
#include "tavrin/services/sales_cart.hpp"

#include "tavrin/services/qty.hpp"
#include "tavrin/utils/money.hpp"

#include <algorithm>

namespace tavrin::services::sales {

namespace {

using utils::Decimal;
using utils::Rounding;

const Decimal HUNDRED(100);

// Sums of amounts are checked: a wrapped total would be a wrong figure on a receipt.
using utils::money::add_minor;
using utils::money::sub_minor;

// amount x 100 / (100 + rate), rounded as asked, to whole minor units.
std::int64_t without_tax(std::int64_t amount_minor, const Decimal& rate, Rounding mode) {
    return Decimal::divide(Decimal(amount_minor) * HUNDRED, HUNDRED + rate, 0, mode).to_int64(Rounding::truncate);
}

// a x b / c rounded half to even (c > 0).
std::int64_t share_of(std::int64_t a, std::int64_t b, std::int64_t c) {
    // The product is taken in Decimal, as two large amounts multiplied in 64-bit integers could
    // overflow before the division brings them back into range.
    return Decimal::divide(Decimal(a) * Decimal(b), Decimal(c), 0, Rounding::half_even).to_int64(Rounding::truncate);
}

Decimal clamp_percent(const Decimal& p) { return std::clamp(p, Decimal(0), HUNDRED); }

// A rate at or below 0 means no tax (also keeps 100 + rate away from 0).
bool taxed(const CartLine& line) { return line.tax_rate > Decimal(0); }

// The payable total of a line before the order discount: the net when prices include tax,
// the net plus its tax otherwise.
std::int64_t payable_of(const CartLine& line, std::int64_t net, bool tax_inclusive) {
    if (tax_inclusive || !taxed(line)) return net;
    return add_minor(net, utils::percent_of(net, line.tax_rate));
}

// The base and upper bound of the order discount. It builds on line_net, so line discounts always
// come off first.
std::int64_t payable_total(std::span<const CartLine> lines, bool tax_inclusive) {
    std::int64_t p = 0;
    for (const auto& line : lines) p = add_minor(p, payable_of(line, line_net(line), tax_inclusive));
    return p;
}

}  // namespace

SaleError SaleError::insufficient_stock(std::string_view product_name) {
    std::string_view prefix = ERR_INSUFFICIENT_STOCK_PREFIX;
    prefix.remove_suffix(1);  // the code without its colon
    return SaleError(prefix, product_name);
}

std::int64_t line_gross(const CartLine& line) {
    return qty::line_extended_minor(line.sold_by, line.qty, line.unit_price_minor);
}

// A stored discount can exceed the gross once the quantity has been lowered: gross 500 with 800
// off gives 0, not -300.
std::int64_t line_net(const CartLine& line) { return std::max<std::int64_t>(0, sub_minor(line_gross(line), line.discount_minor)); }

void apply_line_discount_percent(CartLine& line, const Decimal& percent) {
    // Copied before the line is written: reapply_line_discount passes the line's own
    // discount_percent by reference.
    const Decimal p = clamp_percent(percent);
    const std::int64_t amount = utils::percent_of(line_gross(line), p);
    line.discount_percent = p;
    line.discount_minor = amount;
    line.discount_mode = DISCOUNT_MODE_PERCENT;
}

void apply_line_discount_percent(CartLine& line, std::string_view percent) {
    apply_line_discount_percent(line, Decimal::parse(percent));
}

void apply_line_discount_amount(CartLine& line, std::int64_t amount_minor) {
    const std::int64_t gross = line_gross(line);
    // Taking min before max also copes with a negative gross, which ends at 0; std::clamp would be
    // undefined with an upper bound below its lower one.
    const std::int64_t amount = std::max<std::int64_t>(0, std::min(amount_minor, gross));
    line.discount_minor = amount;
    // Derived from the amount, which stays the leading value in this mode: 250 off 999 is stored
    // as 25.03. A gross of 0 has no percentage and would divide by zero.
    line.discount_percent =
        gross > 0 ? Decimal::divide(Decimal(amount) * HUNDRED, Decimal(gross), 2, Rounding::half_even) : Decimal(0);
    line.discount_mode = DISCOUNT_MODE_AMOUNT;
}

// The stored mode is asked first because a line discounted by amount carries a derived percentage
// too. Without a known mode a positive percentage decides, and a line with no discount at all
// answers as amount.
std::string_view line_discount_mode(const CartLine& line) {
    if (line.discount_mode == DISCOUNT_MODE_PERCENT) return DISCOUNT_MODE_PERCENT;
    if (line.discount_mode == DISCOUNT_MODE_AMOUNT) return DISCOUNT_MODE_AMOUNT;
    return line.discount_percent > Decimal(0) ? DISCOUNT_MODE_PERCENT : DISCOUNT_MODE_AMOUNT;
}

// Unlike line_discount_mode this does not infer a mode: the answer is empty when nothing is off,
// and also when something is off but no known mode is stored.
std::string_view manual_discount_mode(const CartLine& line) {
    const bool something_off = line.discount_minor > 0 || line.discount_percent > Decimal(0);
    if (!something_off) return {};
    if (line.discount_mode == DISCOUNT_MODE_PERCENT) return DISCOUNT_MODE_PERCENT;
    if (line.discount_mode == DISCOUNT_MODE_AMOUNT) return DISCOUNT_MODE_AMOUNT;
    return {};
}

// With 10 percent on a gross of 1000 the discount is 100 and becomes 200 when the quantity
// doubles; an amount of 100 stays 100. An amount cut down to a smaller gross is stored that way
// and does not grow back when the gross rises again.
void reapply_line_discount(CartLine& line) {
    if (line_discount_mode(line) == DISCOUNT_MODE_PERCENT)
        apply_line_discount_percent(line, line.discount_percent);
    else
        apply_line_discount_amount(line, line.discount_minor);
}

void apply_cart_discount_percent(Cart& cart, const std::optional<Decimal>& percent, bool tax_inclusive) {
    const Decimal p = clamp_percent(percent.value_or(Decimal(0)));
    // Taken on payables, so with tax and after line discounts: nets of 1000 and 500 at 20 percent
    // tax on top are payable at 1800, and 10 percent off is 180.
    const std::int64_t amount = utils::percent_of(payable_total(cart.lines, tax_inclusive), p);
    cart.cart_discount_mode = DISCOUNT_MODE_PERCENT;
    cart.cart_discount_percent = p;
    cart.cart_discount_minor = amount;
}

void apply_cart_discount_percent(Cart& cart, std::string_view percent, bool tax_inclusive) {
    apply_cart_discount_percent(cart, std::optional<Decimal>(Decimal::parse(percent)), tax_inclusive);
}

void apply_cart_discount_amount(Cart& cart, std::optional<std::int64_t> amount_minor, bool tax_inclusive) {
    const std::int64_t p = payable_total(cart.lines, tax_inclusive);
    cart.cart_discount_mode = DISCOUNT_MODE_AMOUNT;
    // Here the percentage is cleared, not derived as for a line.
    cart.cart_discount_percent = Decimal(0);
    cart.cart_discount_minor = std::clamp<std::int64_t>(amount_minor.value_or(0), 0, p);
}

void recompute_cart_discount(Cart& cart, bool tax_inclusive) {
    if (cart.cart_discount_mode == DISCOUNT_MODE_PERCENT && cart.cart_discount_percent > Decimal(0)) {
        apply_cart_discount_percent(cart, cart.cart_discount_percent, tax_inclusive);
    } else if (cart.cart_discount_mode == DISCOUNT_MODE_AMOUNT && cart.cart_discount_minor > 0) {
        apply_cart_discount_amount(cart, cart.cart_discount_minor, tax_inclusive);
    } else {
        // Reached for an unknown mode as well, so an amount stored without one is dropped. The
        // mode itself is left as it was.
        cart.cart_discount_minor = 0;
        cart.cart_discount_percent = Decimal(0);
    }
}

std::vector<LineTotals> spread_order_discount(std::span<const PricedLine> lines, bool tax_inclusive,
                                              std::int64_t order_discount_minor) {
    std::vector<LineTotals> out(lines.size());

    std::int64_t p = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out[i].payable_minor = lines[i].payable_minor;
        p = add_minor(p, out[i].payable_minor);
    }
    // Capping at the payable sum guarantees that the two loops below can place the whole discount.
    const std::int64_t d = std::clamp<std::int64_t>(order_discount_minor, 0, p);

    // Shares in proportion to the payable totals; the last line takes the rest. A share never
    // exceeds its line's payable total: otherwise the excess would vanish from the lines while
    // the cart still reported it, and a stored sale would not add up.
    std::int64_t remaining = d;
    for (std::size_t i = 0; i < lines.size() && remaining > 0; ++i) {
        auto& lt = out[i];
        std::int64_t share = 0;
        if (i + 1 == lines.size()) {
            share = remaining;
        } else if (p > 0) {
            // Rounded-up shares can use up the discount early, hence the min: 11 over seven lines
            // of 100 gives 2, 2, 2, 2, 2, 1 and 0.
            share = std::min(remaining, share_of(d, lt.payable_minor, p));
        }
        share = std::clamp<std::int64_t>(share, 0, lt.payable_minor);
        lt.order_discount_minor = share;
        remaining -= share;
    }
    // What the last line could not take goes to the lines with room left, in cart order.
    for (std::size_t i = 0; i < lines.size() && remaining > 0; ++i) {
        // With payables 5, 5, 5, 0 and 4 off, the first pass places 1, 1, 1, 0; the unit left over
        // goes to the first line, giving 2, 1, 1, 0.
        auto& lt = out[i];
        const std::int64_t take = std::min(remaining, lt.payable_minor - lt.order_discount_minor);
        if (take > 0) {
            lt.order_discount_minor += take;
            remaining -= take;
        }
    }

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool with_tax = lines[i].tax_rate > Decimal(0);
        const Decimal& rate = lines[i].tax_rate;
        auto& lt = out[i];
        const std::int64_t share = lt.order_discount_minor;
        if (tax_inclusive) {
            const std::int64_t t = std::max<std::int64_t>(0, lt.payable_minor - share);
            // Tax is the remainder and not a second rounding, so base and tax add up to the total
            // exactly: 999 at 20 percent is 832 plus 167.
            lt.base_minor = with_tax ? without_tax(t, rate, Rounding::truncate) : t;
            lt.tax_minor = t - lt.base_minor;
            lt.total_minor = t;
        } else {
            // The share comes off the tax-inclusive payable total; only its part without tax
            // reduces the base, and the tax is taken again on the reduced base.
            const std::int64_t net = lines[i].net_minor;
            // Net 1000 at 20 percent is payable at 1200; a share of 120 holds 100 without tax, so
            // the base is 900, the tax 180 and the total 1080. As both steps round, the total may
            // land a unit away from payable minus share.
            std::int64_t base = with_tax ? net - without_tax(share, rate, Rounding::half_even) : net - share;
            base = std::max<std::int64_t>(0, base);
            lt.base_minor = base;
            lt.tax_minor = with_tax ? utils::percent_of(base, rate) : 0;
            lt.total_minor = add_minor(base, lt.tax_minor);
        }
    }
    return out;
}

std::vector<LineTotals> compute_line_totals(std::span<const CartLine> lines, bool tax_inclusive,
                                            std::int64_t cart_discount_minor) {
    std::vector<PricedLine> priced(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        priced[i].net_minor = line_net(lines[i]);
        priced[i].payable_minor = payable_of(lines[i], priced[i].net_minor, tax_inclusive);
        priced[i].tax_rate = lines[i].tax_rate;
    }
    return spread_order_discount(priced, tax_inclusive, cart_discount_minor);
}

// The subtotal is without tax and before the order discount, while that discount is counted with
// tax. Net 1000 with 20 percent tax on top and 120 off gives subtotal 1000, discount 120, tax 180
// and total 1080, so these figures do not simply add up across.
CartTotals compute_totals(std::span<const CartLine> lines, bool tax_inclusive, std::int64_t cart_discount_minor) {
    CartTotals t;
    for (const auto& line : lines) {
        const std::int64_t net = line_net(line);
        t.subtotal_minor =
            add_minor(t.subtotal_minor, tax_inclusive && taxed(line) ? without_tax(net, line.tax_rate, Rounding::truncate) : net);
        t.discount_minor = add_minor(t.discount_minor, line.discount_minor);
    }
    for (const auto& lt : compute_line_totals(lines, tax_inclusive, cart_discount_minor)) {
        t.order_discount_minor += lt.order_discount_minor;  // bounded by the payable total
        t.tax_minor = add_minor(t.tax_minor, lt.tax_minor);
        // Summed from the lines, not computed from the cart's payable total, so that the line
        // totals add up to it.
        t.total_minor = add_minor(t.total_minor, lt.total_minor);
    }
    t.discount_minor = add_minor(t.discount_minor, t.order_discount_minor);
    return t;
}

std::vector<TotalsLine> totals_lines(const StoredTotals& f, bool tax_inclusive) {
    // A discount is stored positive; an older row may hold it negative: it is still taken off.
    const std::int64_t discount = f.discount_minor < 0 ? -f.discount_minor : f.discount_minor;
    std::vector<TotalsLine> out;
    // Worked backwards from the total so that the rows add up for the reader: total 1080, discount
    // 120 and tax 180 on top give 1020 as the first row. With tax included it is 1200, and the tax
    // row only informs, after the total.
    const std::int64_t before = tax_inclusive ? add_minor(f.total_minor, discount)
                                              : add_minor(add_minor(f.total_minor, discount), -f.tax_minor);
    out.push_back({TotalsRow::subtotal, "common.subtotal", before, false});
    if (discount != 0) out.push_back({TotalsRow::discount, "common.discount", discount, true});
    if (!tax_inclusive) out.push_back({TotalsRow::tax, "common.tax", f.tax_minor, false});
    out.push_back({TotalsRow::total, "common.total", f.total_minor, false});
    if (tax_inclusive) out.push_back({TotalsRow::tax_included, "common.tax_included", f.tax_minor, false});
    return out;
}

// Line and order discounts together against the undiscounted gross: 100 off a line and 200 off the
// order on a gross of 2000 is 15.00.
Decimal discount_pct_of_cart(std::span<const CartLine> lines, std::int64_t cart_discount_minor) {
    std::int64_t gross = 0;
    std::int64_t discount = std::max<std::int64_t>(0, cart_discount_minor);
    for (const auto& line : lines) {
        gross = add_minor(gross, line_gross(line));
        discount = add_minor(discount, line.discount_minor);
    }
    if (gross <= 0) return Decimal(0);
    return Decimal::divide(Decimal(discount) * HUNDRED, Decimal(gross), 2, Rounding::half_even);
}

bool cart_has_discount(const Cart& cart) {
    if (cart.cart_discount_minor > 0) return true;
    return std::any_of(cart.lines.begin(), cart.lines.end(), [](const CartLine& l) {
        // The percentage is asked too, since a small one can round to an amount of 0 on a cheap
        // line.
        return l.discount_minor > 0 || l.discount_percent > Decimal(0);
    });
}

// No value means no cap at all, whereas a limit that is not set counts as 0 and allows no
// discount. Managing settings lifts the cap only together with the right to go beyond the limit.
std::optional<Decimal> discount_cap(const domain::SessionUser& who, const DiscountLimits& limits) {
    if (!who.can(domain::DISCOUNT_BEYOND_LIMIT)) return limits.cashier_discount_limit.value_or(Decimal(0));
    if (who.can(domain::MANAGE_SETTINGS)) return std::nullopt;
    return limits.manager_discount_limit.value_or(Decimal(0));
}

// With limits of 10 for cashiers and 20 for managers, a cashier's cart at 15 percent needs a
// supervisor; a manager's approval lets it pass, but at 25 the same approval ends in
// ERR_DISCOUNT_LIMIT. A percentage equal to the cap passes.
void check_discount_limit(const domain::SessionUser& user, std::span<const CartLine> lines,
                          std::int64_t cart_discount_minor, const std::optional<DiscountLimits>& limits,
                          const domain::SessionUser* approver) {
    if (!limits) return;
    const Decimal pct = discount_pct_of_cart(lines, cart_discount_minor);
    if (pct.is_zero()) return;
    auto within = [&](const std::optional<Decimal>& cap) { return !cap || pct <= *cap; };
    if (within(discount_cap(user, *limits))) return;
    // An approver without this right counts as none, and the user's own rights then choose the
    // refusal.
    if (approver != nullptr && approver->can(domain::DISCOUNT_BEYOND_LIMIT)) {
        if (within(discount_cap(*approver, *limits))) return;
        throw SaleError(ERR_DISCOUNT_LIMIT);
    }
    if (user.can(domain::DISCOUNT_BEYOND_LIMIT)) throw SaleError(ERR_DISCOUNT_LIMIT);
    throw SaleError(ERR_DISCOUNT_REQUIRES_SUPERVISOR);
}

}  // namespace tavrin::services::sales
