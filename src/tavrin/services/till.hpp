// What the till reads and does, one call per cashier action: each call is its own unit of work
// on the process's database (safe to run on a worker), built on the sales, customers, shifts,
// pricing, printing and audit operations with their rules and failures. The till's screens call
// these instead of composing units of work of their own.
#pragma once

#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/pricing.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_cart.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::till {

// A stored sale with its total written in the shop's format for `language`.
struct ListedSale {
    sales::Sale sale;
    std::string total_text;
};

// What the till shows when it opens: the walk-in's stored name, the first customer suggestions,
// the cart's customer when it names a live one other than the walk-in, and the display settings.
struct Opening {
    std::string walk_in_name;
    std::vector<customers::Customer> customers;
    std::optional<customers::Customer> cart_customer;
    printing::DisplayConfig display;
};
Opening open(std::int64_t organization_id, std::optional<std::int64_t> cart_customer_id, int suggestion_limit);

// Live, active customers for the suggestions (the walk-in left out), as read_customers.
std::vector<customers::Customer> customers(std::int64_t organization_id, std::string_view query, int limit);

// The live customer with this id (the walk-in included); none otherwise.
std::optional<customers::Customer> customer(std::int64_t organization_id, std::int64_t customer_id);

// sales::hold_till_cart: the first line's description whose product is gone, else none (held).
std::optional<std::string> hold(const domain::SessionUser& user, const sales::Cart& cart);
// sales::recall_held_sale.
sales::Cart recall(const domain::SessionUser& user, std::int64_t sale_id);
// The user's held sales (sales::read_held_sales) and the reprintable ones, newest first.
std::vector<ListedSale> held_sales(const domain::SessionUser& user, const std::string& language);
std::vector<ListedSale> reprintable_sales(std::int64_t organization_id, const std::string& language);

// The returns list of the user's open shift (sales::read_returnable_sales); none without one.
std::optional<std::vector<ListedSale>> returnable_sales(const domain::SessionUser& user, const std::string& language,
                                                        std::string_view number, int limit);
// The sale behind a return page (sales::read_returnable_sale) with each line's unit price
// written for `language`, in the order of its lines; none when it is not returnable.
struct ReturnableSale {
    sales::Sale sale;
    std::vector<std::string> unit_price_texts;
};
std::optional<ReturnableSale> returnable_sale(const domain::SessionUser& user, std::int64_t sale_id,
                                              const std::string& language);
// sales::refund_sale and sales::void_sale.
void refund(const domain::SessionUser& user, std::int64_t sale_id, const sales::RefundQuantities& quantities,
            bool restock, const std::optional<domain::SessionUser>& approver);
void void_sale(const domain::SessionUser& user, std::int64_t sale_id, std::string_view reason,
               const std::optional<domain::SessionUser>& approver);
// The number the shop's next sale will take (an example for the returns search).
std::string next_sale_number(std::int64_t organization_id);

// shifts::record_approved_cash_out.
void record_cash_out(const domain::SessionUser& user, std::string_view typed_amount, std::string_view reason,
                     const domain::SessionUser& approver);

// pricing::resolve_product_price.
std::optional<pricing::ResolvedPrice> price(std::int64_t organization_id, std::int64_t product_id,
                                            const pricing::ResolveOptions& options);

// The receipt printer's name (empty when none is set) and the customer display's settings.
std::string printer_name();
printing::DisplayConfig display_config();

// audit::log_action.
void record(const audit::AuditEntry& entry);

}  // namespace tavrin::services::till
