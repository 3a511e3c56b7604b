/*
 * Runs the till's requests against the other services, wrapping them in a session scope that spans
 * the whole request. Calls that only look something up ask for read access; holding, recalling,
 * refunding, voiding, paying cash out and auditing leave that argument off because they write.
 * Sale lists pass through one helper that adds the written totals while the session is still open.
 * Nothing is kept between calls, so results of two calls may reflect different states of the
 * database.
 */
#include "tavrin/services/till.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/shifts.hpp"

#include <utility>

namespace tavrin::services::till {

namespace {

// Takes the sales by value so they can be moved into the result, in the order they were read. It
// needs the open session because the amount format is looked up through it.
std::vector<ListedSale> listed(db::Session& s, std::vector<sales::Sale> sales_read, const std::string& language) {
    std::vector<ListedSale> out;
    out.reserve(sales_read.size());
    for (sales::Sale& sale : sales_read) {
        // Written before the sale is moved on the next line, since the currency code would be gone
        // from it afterwards.
        std::string total = currency::format_amount(s, sale.total_minor, sale.currency_code, language);
        out.push_back({std::move(sale), std::move(total)});
    }
    return out;
}

}  // namespace

Opening open(std::int64_t organization_id, std::optional<std::int64_t> cart_customer_id, int suggestion_limit) {
    return db::session_scope(
        [&](db::Session& s) {
            Opening o;
            o.walk_in_name = customers::read_walk_in(s, organization_id).name;
            o.customers = customers::read_customers(s, organization_id, "", false, suggestion_limit);
            if (cart_customer_id) {
                auto c = customers::read_customer(s, organization_id, *cart_customer_id);
                // A cart customer that is no longer found, or is the walk-in, leaves the field
                // empty and is no failure; the till then has only walk_in_name to show.
                if (c && !c->is_walk_in) o.cart_customer = std::move(*c);
            }
            o.display = printing::get_display_config(s);
            return o;
        },
        db::Access::read);
}

// This function shares its name with the namespace it calls. A name before "::" is looked up among
// namespaces and types only, so customers:: still reaches the service.
std::vector<customers::Customer> customers(std::int64_t organization_id, std::string_view query, int limit) {
    return db::session_scope(
        [&](db::Session& s) { return customers::read_customers(s, organization_id, query, false, limit); },
        db::Access::read);
}

std::optional<customers::Customer> customer(std::int64_t organization_id, std::int64_t customer_id) {
    return db::session_scope([&](db::Session& s) { return customers::read_customer(s, organization_id, customer_id); },
                             db::Access::read);
}

// A returned description is an ordinary result, not an exception, so the unit of work ends
// normally in that case too.
std::optional<std::string> hold(const domain::SessionUser& user, const sales::Cart& cart) {
    return db::session_scope([&](db::Session& s) { return sales::hold_till_cart(s, user, cart); });
}

sales::Cart recall(const domain::SessionUser& user, std::int64_t sale_id) {
    return db::session_scope([&](db::Session& s) { return sales::recall_held_sale(s, user, sale_id); });
}

std::vector<ListedSale> held_sales(const domain::SessionUser& user, const std::string& language) {
    return db::session_scope([&](db::Session& s) { return listed(s, sales::read_held_sales(s, user), language); },
                             db::Access::read);
}

std::vector<ListedSale> reprintable_sales(std::int64_t organization_id, const std::string& language) {
    return db::session_scope(
        [&](db::Session& s) { return listed(s, sales::read_reprintable_sales(s, organization_id), language); },
        db::Access::read);
}

std::optional<std::vector<ListedSale>> returnable_sales(const domain::SessionUser& user, const std::string& language,
                                                        std::string_view number, int limit) {
    return db::session_scope(
        [&](db::Session& s) -> std::optional<std::vector<ListedSale>> {
            auto found = sales::read_returnable_sales(s, user, number, limit);
            // No list is kept apart from an empty one: without an open shift the caller gets none,
            // with a shift but no match an empty vector.
            if (!found) return std::nullopt;
            return listed(s, std::move(*found), language);
        },
        db::Access::read);
}

std::optional<ReturnableSale> returnable_sale(const domain::SessionUser& user, std::int64_t sale_id,
                                              const std::string& language) {
    return db::session_scope(
        [&](db::Session& s) -> std::optional<ReturnableSale> {
            auto sale = sales::read_returnable_sale(s, user, sale_id);
            if (!sale) return std::nullopt;
            ReturnableSale out;
            // Adds one text per line, so unit_price_texts[i] belongs to sale.lines[i]; a sale of
            // three lines gives texts 0 to 2. Skipping a line here would shift the prices after
            // it.
            for (const sales::SaleLine& line : sale->lines) {
                out.unit_price_texts.push_back(
                    currency::format_amount(s, line.unit_price_minor, sale->currency_code, language));
            }
            // Moved only after the loop, which still reads the lines and the currency code.
            out.sale = std::move(*sale);
            return out;
        },
        db::Access::read);
}

void refund(const domain::SessionUser& user, std::int64_t sale_id, const sales::RefundQuantities& quantities,
            bool restock, const std::optional<domain::SessionUser>& approver) {
    db::session_scope([&](db::Session& s) { sales::refund_sale(s, user, sale_id, quantities, restock, approver); });
}

void void_sale(const domain::SessionUser& user, std::int64_t sale_id, std::string_view reason,
               const std::optional<domain::SessionUser>& approver) {
    db::session_scope([&](db::Session& s) { sales::void_sale(s, user, sale_id, reason, approver); });
}

// Read access reserves nothing: another sale may take the number before the caller shows it, so it
// must not be stored as a sale's own.
std::string next_sale_number(std::int64_t organization_id) {
    return db::session_scope(
        [&](db::Session& s) { return documents::peek_next_number(s, organization_id, sales::SERIES_SALE); },
        db::Access::read);
}

// Unlike a refund or a void, the approver is required here. The amount goes on as typed text, and
// its reading is left to the shifts service.
void record_cash_out(const domain::SessionUser& user, std::string_view typed_amount, std::string_view reason,
                     const domain::SessionUser& approver) {
    db::session_scope(
        [&](db::Session& s) { shifts::record_approved_cash_out(s, user, typed_amount, reason, approver); });
}

std::optional<pricing::ResolvedPrice> price(std::int64_t organization_id, std::int64_t product_id,
                                            const pricing::ResolveOptions& options) {
    return db::session_scope(
        [&](db::Session& s) { return pricing::resolve_product_price(s, organization_id, product_id, options); },
        db::Access::read);
}

std::string printer_name() {
    return db::session_scope([](db::Session& s) { return printing::get_printer_config(s).printer_name; },
                             db::Access::read);
}

printing::DisplayConfig display_config() {
    return db::session_scope([](db::Session& s) { return printing::get_display_config(s); }, db::Access::read);
}

// The entry has a unit of work of its own, so it stands or fails apart from the action it
// describes. An entry that must be undone together with a change has to be logged in that change's
// session instead.
void record(const audit::AuditEntry& entry) {
    db::session_scope([&](db::Session& s) { audit::log_action(s, entry); });
}

}  // namespace tavrin::services::till
