// The typed face of the customers: customer and sale rows turned into the values the screens
// read, and the customers list with its stored balances in one call.
#include "tavrin/services/customers.hpp"

#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/price_lists.hpp"

#include <map>
#include <utility>

namespace tavrin::services::customers {

Customer Customer::from_record(const db::Record& c) {
    Customer v;
    v.id = c.id();
    v.name = c.get_opt_text("name").value_or("");
    v.phone = c.get_opt_text("phone").value_or("");
    v.email = c.get_opt_text("email").value_or("");
    v.address = c.get_opt_text("address").value_or("");
    v.tax_id = c.get_opt_text("tax_id").value_or("");
    v.notes = c.get_opt_text("notes").value_or("");
    v.price_list_id = c.get_opt_int("price_list_id");
    v.open_balance_minor = c.get_opt_int("open_balance_minor").value_or(0);
    v.is_walk_in = c.get_opt_bool("is_walk_in").value_or(false);
    v.is_active = c.get_opt_bool("is_active").value_or(true);
    return v;
}

std::optional<Customer> read_customer(db::Session& session, std::int64_t organization_id, std::int64_t customer_id) {
    const auto found = get_customer(session, organization_id, customer_id);
    if (!found) return std::nullopt;
    return Customer::from_record(*found);
}

std::vector<Customer> read_customers(db::Session& session, std::int64_t organization_id, std::string_view query,
                                     bool include_walk_in, int limit) {
    std::vector<Customer> out;
    for (const auto& c : list_customers(session, organization_id, query, include_walk_in, limit))
        out.push_back(Customer::from_record(c));
    return out;
}

Customer read_walk_in(db::Session& session, std::int64_t organization_id) {
    // A read: the walk-in is made where the shop is set up and at start-up, never by a screen
    // that only shows its name (a write here would take the write lock on every till open).
    try {
        return Customer::from_record(get_walk_in(session, organization_id));
    } catch (const WalkInMissing&) {
        Customer unsaved;
        unsaved.name = std::string(WALK_IN_CUSTOMER_NAME);
        unsaved.is_walk_in = true;
        return unsaved;
    }
}

CustomerList read_customer_list(db::Session& session, std::int64_t organization_id, std::string_view query, int limit) {
    CustomerList out;
    std::map<std::int64_t, std::string> lists;
    for (const auto& l : price_lists::list_price_lists(session, organization_id)) lists[l.id] = l.name;
    out.currency_code = currency::base_currency_code(session);
    std::vector<db::Record> listed;
    for (auto& c : list_customers(session, organization_id, query, false, limit)) {
        if (!c.get_opt_bool("is_walk_in").value_or(false)) listed.push_back(std::move(c));
    }
    // Stored figures from before the commit step are computed (and stored) here instead.
    std::map<std::int64_t, std::int64_t> computed;
    if (!commercial_documents::stored_open_balances_current(session))
        computed = commercial_documents::customer_open_balances(session, listed);
    for (const auto& c : listed) {
        CustomerListEntry e;
        e.customer = Customer::from_record(c);
        if (const auto it = computed.find(e.customer.id); it != computed.end()) e.customer.open_balance_minor = it->second;
        if (e.customer.price_list_id)
            if (const auto it = lists.find(*e.customer.price_list_id); it != lists.end()) e.price_list_name = it->second;
        out.entries.push_back(std::move(e));
    }
    return out;
}

std::vector<Purchase> read_purchase_history(db::Session& session, std::int64_t organization_id,
                                            std::int64_t customer_id, int limit) {
    std::vector<Purchase> out;
    for (const auto& sale : purchase_history(session, organization_id, customer_id, limit))
        out.push_back({sale.id(), sale.get_opt_text("number").value_or(""), sale.get_opt_datetime("created_at"),
                       sale.get_opt_int("total_minor").value_or(0), sale.get_opt_text("currency_code").value_or("")});
    return out;
}

}  // namespace tavrin::services::customers
