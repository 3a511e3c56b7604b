// The customers of each organisation: the walk-in customer that stands for anonymous till
// sales, and named customers with contact data, a tax id, notes and an optional price list of
// their own. Every operation works in the caller's unit of work, flushes and never commits.
//
// Look-ups by id only see the organisation they are given (the acting user's for writers), so
// one database can hold several organisations without one reaching the other's customers.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::customers {

inline constexpr std::string_view WALK_IN_CUSTOMER_NAME = "POS CUSTOMER";
inline constexpr std::string_view ENTITY_CUSTOMERS = "customers";

inline constexpr std::string_view ERR_NOT_FOUND = "not_found";
inline constexpr std::string_view ERR_WALK_IN_MISSING = "walk-in customer missing";

inline constexpr int DEFAULT_LIST_LIMIT = 50;
inline constexpr int MAX_LIST_LIMIT = 200;
inline constexpr int DEFAULT_HISTORY_LIMIT = 50;

// A refused customer operation; the message is exactly the code.
class CustomerError : public tavrin::Error {
public:
    explicit CustomerError(std::string_view code) : Error(code) {}
};

// No live walk-in customer: code "walk_in_missing", message "walk-in customer missing".
class WalkInMissing : public tavrin::Error {
public:
    WalkInMissing() : Error("walk_in_missing", {}, std::string(ERR_WALK_IN_MISSING)) {}
};

// The organisation's live walk-in customer; WalkInMissing when there is none (never after
// start-up, which runs ensure_walk_in).
db::Record get_walk_in(db::Session& session, std::int64_t organization_id);

// The live walk-in customer, created first when missing and given its fixed name back when its
// trimmed name differs. Runs at start-up without a user; nothing here is queued for sync, since
// each till keeps its own walk-in customer.
db::Record ensure_walk_in(db::Session& session, std::int64_t organization_id);

// The live (not deleted) customer of the organisation with this id, walk-in included; none
// otherwise.
std::optional<db::Record> get_customer(db::Session& session, std::int64_t organization_id, std::int64_t customer_id);

// Live, active customers of the organisation by name (then id); the walk-in customer only when
// asked for. A query that is not blank keeps customers whose name, phone or e-mail contains it,
// ignoring letter case as the database does. `limit` is held to 1..200.
std::vector<db::Record> list_customers(db::Session& session, std::int64_t organization_id,
                                       std::string_view query = {}, bool include_walk_in = false,
                                       int limit = DEFAULT_LIST_LIMIT);

struct NewCustomer {
    std::string name{};
    std::string phone{};
    std::string email{};
    std::string address{};
    std::string tax_id{};
    std::string notes{};
    std::optional<std::int64_t> price_list_id{};
};

// Adds an active, non-walk-in customer to the user's organisation: name, phone, e-mail, address
// and tax id trimmed, notes as given. A price list must be a live one of the same organisation
// ("not_found" otherwise). Choosing a price list needs "manage_catalog" (PermissionError), as it
// sets the customer's prices. Queued for sync.
db::Record create_customer(db::Session& session, const domain::SessionUser& user, const NewCustomer& customer);

// The fields to change; an unset field is left as it is. Texts are stored as given.
struct CustomerChanges {
    std::optional<std::string> name{};
    std::optional<std::string> phone{};
    std::optional<std::string> email{};
    std::optional<std::string> address{};
    std::optional<std::string> tax_id{};
    std::optional<std::string> notes{};
    std::optional<bool> is_active{};
    // Set: applied as given, so a set nullopt removes the customer's price list.
    std::optional<std::optional<std::int64_t>> price_list_id{};
};

// Changes a customer of the user's organisation, deleted or not; "not_found" for an id of no
// customer there and for a price list that is not a live one of the organisation, both before
// anything is written. A price list other than the customer's own needs "manage_catalog"
// (PermissionError), checked first. Queued for sync.
db::Record update_customer(db::Session& session, const domain::SessionUser& user, std::int64_t customer_id,
                           const CustomerChanges& changes);

// The customer form's save, one shape for a new customer (no id) and an edited one: the texts are
// stored as create_customer stores them (trimmed, notes as given) either way. On an edit the
// price list is applied only `with_price_list` (the form shows no list to a user who may not
// choose one), under update_customer's rules.
db::Record save_customer(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> customer_id,
                         const NewCustomer& customer, bool with_price_list = true);

// The customer's sales that are not soft-deleted, of every status, newest first, at most
// `limit` (none for a limit of 0 or less). "not_found" when the id names no customer of the
// organisation.
std::vector<db::Record> purchase_history(db::Session& session, std::int64_t organization_id,
                                         std::int64_t customer_id, int limit = DEFAULT_HISTORY_LIMIT);

// ---- The typed face of the screens --------------------------------------------------------------

// A customer as the screens read it.
struct Customer {
    std::int64_t id = 0;
    std::string name;
    std::string phone;
    std::string email;
    std::string address;
    std::string tax_id;
    std::string notes;
    std::optional<std::int64_t> price_list_id;
    std::int64_t open_balance_minor = 0;  // the stored open balance, base-currency minor units
    bool is_walk_in = false;
    bool is_active = true;

    // The value of a customer row; the one place that names its columns.
    static Customer from_record(const db::Record& customer);
};

// get_customer as a value.
std::optional<Customer> read_customer(db::Session& session, std::int64_t organization_id, std::int64_t customer_id);

// list_customers as values, in its order.
std::vector<Customer> read_customers(db::Session& session, std::int64_t organization_id, std::string_view query = {},
                                     bool include_walk_in = false, int limit = DEFAULT_LIST_LIMIT);

// The stored walk-in customer as a value; it writes nothing. Where none is stored yet (a shop
// that reached this till after start-up), one of the fixed name with no id.
Customer read_walk_in(db::Session& session, std::int64_t organization_id);

// One row of the customers list: the customer with its open balance and the name of its price
// list (none when it has none, or one that is not a live list of the organisation).
struct CustomerListEntry {
    Customer customer;
    std::optional<std::string> price_list_name;
};

// The customers screen's list in one call: list_customers without the walk-in customer, each
// with its open balance in the base currency (`currency_code`). The balances are the stored ones,
// which the commit step keeps current; only while the stored figures predate it (see
// commercial_documents::stored_open_balances_current) are they computed, and stored where they
// changed, as the list is read.
struct CustomerList {
    std::vector<CustomerListEntry> entries;
    std::string currency_code;
};
CustomerList read_customer_list(db::Session& session, std::int64_t organization_id, std::string_view query = {},
                                int limit = MAX_LIST_LIMIT);

// One sale of purchase_history.
struct Purchase {
    std::int64_t id = 0;
    std::string number;
    std::optional<db::DateTime> created_at;
    std::int64_t total_minor = 0;
    std::string currency_code;
};
std::vector<Purchase> read_purchase_history(db::Session& session, std::int64_t organization_id,
                                            std::int64_t customer_id, int limit = DEFAULT_HISTORY_LIMIT);

}  // namespace tavrin::services::customers
