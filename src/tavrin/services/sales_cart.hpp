// The arithmetic of a sale: cart records, line and order discounts, the totals of a cart for
// shops that price with tax included and for those that price without it, the spreading of the
// order discount over the lines, and the check of a cart's discount against the role limits.
// Everything works on in-memory records and keeps no state; money is whole minor units, rates and
// percentages exact decimals, and nothing passes through floating point.
#pragma once

#include "tavrin/config.hpp"
#include "tavrin/error.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/utils/decimal.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::sales {

inline constexpr std::string_view DISCOUNT_MODE_PERCENT = "percent";
inline constexpr std::string_view DISCOUNT_MODE_AMOUNT = "amount";

struct CartLine {
    std::int64_t product_id = 0;
    std::string description;
    std::int64_t qty = 0;               // pieces, or grams when sold by weight
    std::int64_t unit_price_minor = 0;  // per piece, or per kilogram when sold by weight
    std::optional<std::int64_t> tax_id;  // for the editors' tax pickers; the arithmetic uses tax_rate
    std::int64_t discount_minor = 0;     // line discount, buy-X-get-Y promotion discounts included
    utils::Decimal discount_percent;     // the percentage behind the line discount, 0..100
    // How the line discount was given, "percent" or "amount": a percentage follows the gross when
    // the quantity or price changes, an amount stays. Empty when not said (see line_discount_mode).
    std::string discount_mode;
    utils::Decimal tax_rate;             // percent
    bool track_stock = true;
    std::string sold_by = std::string(config::DEFAULT_SOLD_BY);        // "unit" or "weight"
    std::optional<std::int64_t> price_list_id;
    std::optional<std::int64_t> promotion_id;

    friend bool operator==(const CartLine&, const CartLine&) = default;
};

struct Cart {
    std::string currency_code = "MZN";
    std::optional<std::int64_t> customer_id;  // none for the walk-in customer
    std::vector<CartLine> lines;              // in the order added; the order discount follows it
    std::string note;
    std::int64_t cart_discount_minor = 0;
    utils::Decimal cart_discount_percent;     // meaningful in mode "percent", 0..100
    std::string cart_discount_mode = "percent";
    bool pricing_authorized = false;          // a supervisor approved discounts beyond the cashier limit
    std::int64_t pricing_approver_id = 0;     // who approved: the sale checks that user's stored rights
    // The public id the completed sale is stored under, chosen before its first try so that a try
    // whose answer was lost can be looked up before another; empty: a new one.
    std::string sale_public_id;

    friend bool operator==(const Cart&, const Cart&) = default;
};

struct Tender {
    std::string method_code;
    std::int64_t amount_minor = 0;  // applied to the sale
    std::optional<std::int64_t> tendered_minor;  // cash handed over
    std::optional<std::int64_t> change_minor;    // change given back
};

// Codes of SaleError; screens translate them.
inline constexpr std::string_view ERR_EMPTY_CART = "empty_cart";
inline constexpr std::string_view ERR_NO_ORG = "no_org";
inline constexpr std::string_view ERR_DISCOUNT_REQUIRES_SUPERVISOR = "discount_requires_supervisor";
inline constexpr std::string_view ERR_DISCOUNT_LIMIT = "discount_limit";
inline constexpr std::string_view ERR_INSUFFICIENT_PAYMENT = "insufficient_payment";
inline constexpr std::string_view ERR_PRODUCT_MISSING = "product_missing";
inline constexpr std::string_view ERR_INSUFFICIENT_STOCK_PREFIX = "insufficient_stock:";  // + product name
inline constexpr std::string_view ERR_CANNOT_VOID = "cannot_void";
inline constexpr std::string_view ERR_CANNOT_REFUND = "cannot_refund";
inline constexpr std::string_view ERR_REFUND_QTY_EXCEEDS = "refund_qty_exceeds";
inline constexpr std::string_view ERR_NOTHING_TO_REFUND = "nothing_to_refund";
inline constexpr std::string_view ERR_HELD_NOT_FOUND = "held_not_found";
inline constexpr std::string_view ERR_NO_OPEN_SHIFT = "no_open_shift";

// The sale engine's error; its message is exactly its code.
class SaleError : public tavrin::Error {
public:
    explicit SaleError(std::string_view code) : Error(code) {}
    SaleError(std::string_view code, std::string_view detail) : Error(code, detail) {}
    // "insufficient_stock:" followed by the product name.
    static SaleError insufficient_stock(std::string_view product_name);
};

// One line's figures: taxable base, tax and total after the order discount, the payable total
// before it, and the share of the order discount the line took (in payable terms).
struct LineTotals {
    std::int64_t base_minor = 0;
    std::int64_t tax_minor = 0;
    std::int64_t total_minor = 0;
    std::int64_t payable_minor = 0;
    std::int64_t order_discount_minor = 0;

    friend bool operator==(const LineTotals&, const LineTotals&) = default;
};

// A cart's figures. subtotal is after line discounts and before the order discount (without
// tax when prices include it); discount is the line discounts plus the order discount the lines
// took (order_discount_minor); tax and total are after the order discount.
struct CartTotals {
    std::int64_t subtotal_minor = 0;
    std::int64_t discount_minor = 0;
    std::int64_t tax_minor = 0;
    std::int64_t total_minor = 0;
    std::int64_t order_discount_minor = 0;

    friend bool operator==(const CartTotals&, const CartTotals&) = default;
};

// ---- The totals block as it is read ----

// The stored figures of a sale (or their sums over many): subtotal after line discounts and
// before the order discount (without tax when prices include it), all discounts, tax and total.
struct StoredTotals {
    std::int64_t subtotal_minor = 0;
    std::int64_t discount_minor = 0;
    std::int64_t tax_minor = 0;
    std::int64_t total_minor = 0;
};

enum class TotalsRow { subtotal, discount, tax, total, tax_included };

// One row of the block: its label's translation key, the amount (never negative) and whether it
// is taken off (shown with a minus).
struct TotalsLine {
    TotalsRow row = TotalsRow::total;
    std::string_view key;
    std::int64_t amount_minor = 0;
    bool minus = false;

    friend bool operator==(const TotalsLine&, const TotalsLine&) = default;
};

// The rows every screen and print-out shows, read as a sum that reaches the total; the stored
// figures themselves never change. Prices without tax: the subtotal before discounts (total +
// discount - tax), the discount taken off (only when there is one), the tax added, the total.
// Prices with tax: the subtotal before discounts (total + discount), the discount taken off,
// the total, then the tax it already holds, marked as included.
std::vector<TotalsLine> totals_lines(const StoredTotals& figures, bool tax_inclusive);
inline StoredTotals stored_totals(const CartTotals& t) {
    return {t.subtotal_minor, t.discount_minor, t.tax_minor, t.total_minor};
}

// A line's gross before any discount (pieces x price, or price per kg x grams / 1000 half up).
std::int64_t line_gross(const CartLine& line);
// Gross less the line discount, never below 0.
std::int64_t line_net(const CartLine& line);

// Line discount from a percentage of the gross: the percentage is clamped to 0..100 and kept;
// the amount is rounded half away from zero. Text that is not a decimal numeral throws
// utils::DecimalError("invalid_amount") before the line changes.
void apply_line_discount_percent(CartLine& line, const utils::Decimal& percent);
void apply_line_discount_percent(CartLine& line, std::string_view percent);

// Line discount as an amount clamped to 0..gross; the percentage derived, half to even with
// 2 decimals (0 when the gross is 0).
void apply_line_discount_amount(CartLine& line, std::int64_t amount_minor);

// The kind of the line discount: its discount_mode when set, else "percent" when a percentage
// is kept and "amount" otherwise.
std::string_view line_discount_mode(const CartLine& line);

// The kind of a discount given to the line by hand ("percent" or "amount", with something off),
// empty when it has none: a promotion's discount, or none at all, is priced again instead.
std::string_view manual_discount_mode(const CartLine& line);

// The line discount again after the quantity or price changed: a percentage of the new gross,
// or the same amount clamped to it.
void reapply_line_discount(CartLine& line);

// Order discount as a percentage (clamped to 0..100, kept unrounded; none counts as 0) of the
// lines' payable total, rounded half away from zero. Mode becomes "percent".
void apply_cart_discount_percent(Cart& cart, const std::optional<utils::Decimal>& percent, bool tax_inclusive);
void apply_cart_discount_percent(Cart& cart, std::string_view percent, bool tax_inclusive);

// Order discount as an amount clamped to 0..the lines' payable total (none counts as 0); the
// percentage is cleared. Mode becomes "amount".
void apply_cart_discount_amount(Cart& cart, std::optional<std::int64_t> amount_minor, bool tax_inclusive);

// Brings the order discount up to date after the lines changed: the active figure of the mode
// is applied again; when it is 0 both figures are cleared and the mode stays.
void recompute_cart_discount(Cart& cart, bool tax_inclusive);

// A line as priced before the order discount: its net after the line discount, its payable
// total (the net, plus its tax when prices exclude tax) and its tax rate. A stored sale line
// gives the same figures back: payable is its line total, net its line total less its tax when
// prices exclude tax.
struct PricedLine {
    std::int64_t net_minor = 0;
    std::int64_t payable_minor = 0;
    utils::Decimal tax_rate;
};

// The lines' figures after the order discount (clamped to 0..the payable total), split as
// compute_line_totals describes. The one place the order discount is split: the cart and the
// shift report's valuation of refunds both use it.
std::vector<LineTotals> spread_order_discount(std::span<const PricedLine> lines, bool tax_inclusive,
                                              std::int64_t order_discount_minor);

// One entry per line, in line order. The order discount (clamped to 0..the payable total) is
// spread in proportion to the payable totals, half to even, the last line taking the rest; no
// line takes more than its payable total, and what a line cannot take goes on to the next lines
// in cart order (from the first again after the last) while any has room left.
std::vector<LineTotals> compute_line_totals(std::span<const CartLine> lines, bool tax_inclusive,
                                            std::int64_t cart_discount_minor = 0);

CartTotals compute_totals(std::span<const CartLine> lines, bool tax_inclusive, std::int64_t cart_discount_minor = 0);

// The cart's discount as a percentage of the lines' gross (before line discounts), half to even
// with 2 decimals: (line discounts + the order discount, negative counted as 0) x 100 / gross;
// 0 when the gross is 0 or less.
utils::Decimal discount_pct_of_cart(std::span<const CartLine> lines, std::int64_t cart_discount_minor);

// True when the order discount is above 0 or any line has a discount amount or percentage above 0.
bool cart_has_discount(const Cart& cart);

// The organisation's discount limits in percent; a limit that is none counts as 0.
struct DiscountLimits {
    std::optional<utils::Decimal> cashier_discount_limit = utils::Decimal(5);
    std::optional<utils::Decimal> manager_discount_limit = utils::Decimal(30);
};

// The highest discount share a holder of these rights gives or approves: none (no cap) for who
// may both give discounts beyond the limit and set the limits ("discount_beyond_limit" and
// "manage_settings"); the manager limit for "discount_beyond_limit" alone; else the cashier
// limit. The rights decide, never the role's name.
std::optional<utils::Decimal> discount_cap(const domain::SessionUser& who, const DiscountLimits& limits);

// Checks a cart's discount against the acting user's own cap and, past it, the approver's;
// changes nothing. `limits` are the user's organisation's, none when that organisation does not
// exist (then it passes). `approver`: who approved the cart's pricing, with its stored rights,
// or none; an approver without "discount_beyond_limit" approves nothing.
// - Within the user's cap: passes.
// - Past it, approved: passes within the approver's cap, else "discount_limit".
// - Past it, not approved: "discount_limit" for a holder of "discount_beyond_limit" (no one
//   approves past one's own cap at the till), else "discount_requires_supervisor".
// Limits are inclusive: a percentage equal to the limit passes.
void check_discount_limit(const domain::SessionUser& user, std::span<const CartLine> lines,
                          std::int64_t cart_discount_minor, const std::optional<DiscountLimits>& limits,
                          const domain::SessionUser* approver = nullptr);

}  // namespace tavrin::services::sales
