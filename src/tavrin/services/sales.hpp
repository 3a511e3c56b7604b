// Till sales as stored records: completing a cart into a sale with its lines, payments, stock
// deductions and audit entry; parking a cart as a held sale and turning it back into a cart;
// voiding a completed sale; refunding some or all of its quantities; and the look-ups of the
// returns, reprint and held-sales pages.
//
// Every operation works in the caller's unit of work, writes and never commits: a failure
// anywhere lets the caller roll back the sale, its lines, payments, stock movements and
// balances, the audit entry, the sync queue rows and the number taken, all together. Refusals are
// SaleError codes (sales_cart.hpp); a missing right is a domain::PermissionError; the stock
// writer's own refusal ("negative_stock_blocked") reaches the caller as its StockError.
//
// Sales belong to an organisation: an id of another organisation's sale answers as if no such
// sale existed. Soft-deleted sales are not seen by any operation here.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/sales_cart.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::services::sales {

inline constexpr std::string_view STATUS_COMPLETED = "completed";
inline constexpr std::string_view STATUS_HELD = "held";
inline constexpr std::string_view STATUS_VOIDED = "voided";
inline constexpr std::string_view STATUS_PARTIALLY_REFUNDED = "partially_refunded";
inline constexpr std::string_view STATUS_REFUNDED = "refunded";

// Numbering series of completed and of held sales.
inline constexpr std::string_view SERIES_SALE = "SALE";
inline constexpr std::string_view SERIES_HOLD = "HOLD";

inline constexpr std::string_view AUDIT_ENTITY_SALE = "sale";
inline constexpr std::string_view ACTION_COMPLETE = "sale.complete";
inline constexpr std::string_view ACTION_HOLD = "sale.hold";
inline constexpr std::string_view ACTION_RECALL = "sale.recall";
inline constexpr std::string_view ACTION_VOID = "sale.void";
inline constexpr std::string_view ACTION_REFUND = "sale.refund";

// Sync entities of what a sale writes.
inline constexpr std::string_view ENTITY_SALES = "sales";
inline constexpr std::string_view ENTITY_SALE_LINES = "sale_lines";
inline constexpr std::string_view ENTITY_PAYMENTS = "payments";

inline constexpr int DEFAULT_HELD_LIMIT = 40;
inline constexpr int DEFAULT_RECENT_LIMIT = 50;
inline constexpr int DEFAULT_REPRINT_LIMIT = 25;

// A sale row with its lines and payments, each in the order written.
using db::models::SaleWithChildren;

// check_discount_limit with the stored rights of the acting user and of the cart's approver
// (`pricing_approver_id`, only while `pricing_authorized`), read in this unit of work.
void check_cart_discount(db::Session& session, const domain::SessionUser& user, const Cart& cart,
                         const std::optional<DiscountLimits>& limits);

// What a sale takes from a cart and its tenders, beyond the discount limits (SaleError codes):
// "invalid_quantity" for a line of no or a negative quantity (goods come back through
// refund_sale);
// "invalid_discount" for a negative or oversized line discount, a percentage outside 0..100 or a
// negative order discount; "price_changed" for a unit price other than the one the pricing
// service gives now (catalogue, the customer's price list, promotions, at the line's quantity)
// unless the user may change the catalogue ("manage_catalog"); "invalid_tender" for a tender of
// a negative amount, change from anything but cash, or tendered cash that is not the amount plus
// its change; "unknown_payment_method" for a method that is not one of the organisation's active
// ones (cash is always taken); "overpaid" when the tenders other than cash add up to more than the total (cash beyond
// it is stored as handed over).
inline constexpr std::string_view ERR_INVALID_QUANTITY = "invalid_quantity";
inline constexpr std::string_view ERR_INVALID_DISCOUNT = "invalid_discount";
inline constexpr std::string_view ERR_PRICE_CHANGED = "price_changed";
inline constexpr std::string_view ERR_INVALID_TENDER = "invalid_tender";
inline constexpr std::string_view ERR_UNKNOWN_PAYMENT_METHOD = "unknown_payment_method";
inline constexpr std::string_view ERR_OVERPAID = "overpaid";

// The lines' own values, as a sale takes them: "invalid_quantity" for a quantity of zero or
// less, "invalid_discount" as above.
void check_line_values(const Cart& cart);
// The tenders, as a sale takes them: "unknown_payment_method", "invalid_tender" as above.
void check_tenders(db::Session& session, std::int64_t organization_id, std::span<const Tender> tenders);
// The same against the codes of the organisation's active methods, as given.
void check_tenders(const std::set<std::string, std::less<>>& active_methods, std::span<const Tender> tenders);

// Completes the cart as a sale of the user's organisation at the user's location, numbered from
// "SALE", in this order of checks: "sell"; "empty_cart"; "no_org"; "no_open_shift" when a shift
// is given that is not open or not at the user's organisation and location; the lines'
// quantities and discounts; the discount limits ("discount_requires_supervisor",
// "discount_limit"); the tenders; "insufficient_payment" when the tenders add up to less than
// the total, "overpaid" when those other than cash add up to more; then per line in cart order
// "product_missing" (no live, active product of the organisation), "price_changed", or
// "insufficient_stock:<name>" (a product that tracks stock, its balance below the line's
// quantity, negative stock not allowed). Lines store their tax and total before the order
// discount; the sale stores the cart totals after it and the total in the base currency. Stock
// of tracked products is deducted (locked in product-id order); the sale, its lines, payments and
// movements are queued for sync. Returns the stored sale with its lines and payments.
SaleWithChildren complete_sale(db::Session& session, const domain::SessionUser& user, const Cart& cart,
                               std::span<const Tender> tenders,
                               std::optional<std::int64_t> shift_id = std::nullopt);

// Parks the cart as a "held" sale numbered from "HOLD": "sell", "empty_cart", "no_org",
// "no_open_shift", the lines' quantities and discounts (as complete_sale); no discount limit,
// payment or stock check, no stock movement, nothing queued for sync. Lines whose
// product no longer exists are dropped, and the stored totals are those of the lines kept.
SaleWithChildren hold_sale(db::Session& session, const domain::SessionUser& user, const Cart& cart,
                           std::optional<std::int64_t> shift_id = std::nullopt);

// Live held sales of the user's organisation and location with their lines, newest first, at
// most `limit` (none for 0 or less). Needs "sell".
std::vector<SaleWithChildren> list_held_sales(db::Session& session, const domain::SessionUser& user,
                                              int limit = DEFAULT_HELD_LIMIT);

// Turns a held sale of the user's organisation back into a cart and deletes it for good with its
// lines ("held_not_found" when there is no such held sale). Stock tracking and sold-by come from
// the products as they are now; the order discount comes back as an amount. Needs "sell".
Cart recall_held_sale(db::Session& session, const domain::SessionUser& user, std::int64_t sale_id);

// Voids a completed sale of the user's organisation ("cannot_void" otherwise), putting the
// quantities not yet refunded back at the sale's location. Needs "void_refund". A supervisor who
// approved it goes into the audit entry ("approved_by:" and the user name after the detail).
SaleWithChildren void_sale(db::Session& session, const domain::SessionUser& user, std::int64_t sale_id,
                           std::string_view reason, const std::optional<domain::SessionUser>& approver = std::nullopt);

// Quantities to return per sale-line id, in the order asked for. An id given twice counts once,
// with the later quantity, at the place of its first mention.
using RefundQuantities = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Returns quantities of a completed or partially refunded sale of the user's organisation
// ("cannot_refund" otherwise). Per line in order: no entry, 0 or less is skipped; more than the
// line's quantity not yet refunded fails with "refund_qty_exceeds"; entries of other ids are
// ignored; "nothing_to_refund" when no line took a quantity. With `restock` the returned
// quantities of tracked products go back at the sale's location. Writes no payments and changes
// no totals. Needs "basic_return". An approving supervisor is audited as with void_sale.
SaleWithChildren refund_sale(db::Session& session, const domain::SessionUser& user, std::int64_t sale_id,
                             const RefundQuantities& line_qtys, bool restock = true,
                             const std::optional<domain::SessionUser>& approver = std::nullopt);

// The live sale with this id of the organisation, with lines and payments; none otherwise.
std::optional<SaleWithChildren> get_sale(db::Session& session, std::int64_t organization_id, std::int64_t sale_id);

struct RecentSalesFilter {
    std::optional<std::string> status;   // used when `statuses` is empty
    std::vector<std::string> statuses;   // any of these, when not empty
    std::optional<std::int64_t> shift_id;
};

// Live sales of the organisation with lines and payments, newest first (creation time, then
// id), at most `limit` (none for 0 or less).
std::vector<SaleWithChildren> list_recent_sales(db::Session& session, std::int64_t organization_id,
                                                int limit = DEFAULT_RECENT_LIMIT,
                                                const RecentSalesFilter& filter = {});

// The live sale of the organisation whose number equals the trimmed text (the first written when
// several do), optionally only within the shift, with lines and payments; none for a blank text.
std::optional<SaleWithChildren> find_sale_by_number(db::Session& session, std::int64_t organization_id,
                                                    std::string_view number,
                                                    std::optional<std::int64_t> shift_id = std::nullopt);

// ---- The typed face of the till ------------------------------------------------------------------

// A sale line as the till reads it.
struct SaleLine {
    std::int64_t id = 0;
    std::optional<std::int64_t> product_id;
    std::string description;
    std::int64_t qty = 0;
    std::int64_t refunded_qty = 0;
    std::int64_t unit_price_minor = 0;
    std::int64_t line_total_minor = 0;
    bool weighed = false;  // sold by weight (qty in grams); said by read_held_sales

    // The value of a sale-line row; the one place that names its columns.
    static SaleLine from_record(const db::Record& line);
};

// A payment of a sale as the till reads it.
struct SalePayment {
    std::int64_t id = 0;
    std::string method_code;
    std::int64_t amount_minor = 0;
    std::optional<std::int64_t> tendered_minor;
    std::optional<std::int64_t> change_minor;

    static SalePayment from_record(const db::Record& payment);
};

// A stored sale with its lines and payments, in the order written.
struct Sale {
    std::int64_t id = 0;
    std::string public_id;
    std::string number;
    std::string status;
    std::optional<std::int64_t> customer_id;
    std::optional<std::int64_t> shift_id;
    std::string currency_code;
    std::int64_t total_minor = 0;
    std::optional<db::DateTime> created_at;
    std::vector<SaleLine> lines;
    std::vector<SalePayment> payments;

    // The value of a sale with its children; the one place that names the sale's columns.
    static Sale from_record(const SaleWithChildren& sale);
};

// get_sale as a value.
std::optional<Sale> read_sale(db::Session& session, std::int64_t organization_id, std::int64_t sale_id);

// The organisation's sale stored under `public_id`, as a value; none when there is none.
std::optional<Sale> read_sale_by_public_id(db::Session& session, std::int64_t organization_id,
                                           std::string_view public_id);

// list_held_sales as values, each line saying whether its product is sold by weight.
std::vector<Sale> read_held_sales(db::Session& session, const domain::SessionUser& user,
                                  int limit = DEFAULT_HELD_LIMIT);

// The pieces of a sale's lines, a weighed line counting as one.
std::int64_t pieces_of(const Sale& sale);

// list_recent_sales as values.
std::vector<Sale> read_recent_sales(db::Session& session, std::int64_t organization_id,
                                    int limit = DEFAULT_RECENT_LIMIT, const RecentSalesFilter& filter = {});

// The sales whose receipt the till prints again: the organisation's completed ones and those
// partly returned (whose customer may still ask for the receipt), newest first, at most `limit`.
std::vector<Sale> read_reprintable_sales(db::Session& session, std::int64_t organization_id,
                                         int limit = DEFAULT_REPRINT_LIMIT);

// A sale that still takes a return or a void: completed or partially refunded.
bool is_returnable(std::string_view status);

// The returns list in one call: the returnable sales of the user's open shift, newest first, at
// most `limit`; with a number that is not blank, only the sale of the shift with that number
// (when it is returnable). None when the user has no open shift.
std::optional<std::vector<Sale>> read_returnable_sales(db::Session& session, const domain::SessionUser& user,
                                                       std::string_view number, int limit);

// The sale behind a return page: none unless it is a returnable sale of the user's organisation
// sold in the user's open shift.
std::optional<Sale> read_returnable_sale(db::Session& session, const domain::SessionUser& user,
                                         std::int64_t sale_id);


// The till's sale in one call: complete_sale at the user's open shift ("no_open_shift" when none
// is open), as a value.
Sale complete_at_open_shift(db::Session& session, const domain::SessionUser& user, const Cart& cart,
                            std::span<const Tender> tenders);

// The till's hold of its cart in one call. Refused, with nothing stored, when a line's product is
// no longer a product of the organisation, since the hold would drop that line without a word:
// the answer is then the first such line's description. Otherwise hold_sale at the user's open
// shift (without a shift when none is open) and none.
std::optional<std::string> hold_till_cart(db::Session& session, const domain::SessionUser& user, const Cart& cart);

// A payment method the payment page offers.
struct CheckoutMethod {
    std::string code;
    std::string label;
    bool opens_drawer = false;
};

// What a payment page, or a quick cash sale, starts from: the cart's total under the
// organisation's tax mode, the cart currency's symbol and places, the receipt switches and the
// active payment methods (quick cash: whether cash opens the drawer instead).
struct CheckoutStart {
    std::int64_t total = 0;
    std::string currency_code;
    std::string currency_symbol;  // empty for an unknown currency
    int decimals = 2;
    std::vector<CheckoutMethod> methods;  // not read for quick cash
    bool kick_switch = true;
    bool auto_print = true;
    bool cash_opens_drawer = false;  // read for quick cash only
};
// None when the user has no open shift.
std::optional<CheckoutStart> read_checkout_start(db::Session& session, const domain::SessionUser& user,
                                                 const Cart& cart, bool quick_cash);

// A sale with the customer a cash-sale document of it is billed to: the sale's own customer,
// else `preferred_customer_id`, else the walk-in customer (made sure of first).
struct SaleForDocument {
    Sale sale;
    std::int64_t customer_id = 0;
    // The billed customer's name; none when that is the walk-in customer or no customer of the
    // organisation, which the page names after the walk-in customer instead.
    std::optional<std::string> customer_name;
    std::string walk_in_name;  // the walk-in customer's stored name
};
// None when the organisation has no such live sale.
std::optional<SaleForDocument> read_sale_for_document(db::Session& session, std::int64_t organization_id,
                                                      std::int64_t sale_id,
                                                      std::optional<std::int64_t> preferred_customer_id);

// The audit detail of a refund: "{12: 1, 15: 2}".
std::string refund_detail(const RefundQuantities& line_qtys);

}  // namespace tavrin::services::sales
