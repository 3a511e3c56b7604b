/*
 * Keeps the customers of an organisation: the single walk-in customer, the lookups and lists,
 * creating and changing, and the sales of one customer. Lookups filter by organisation as well as
 * id, so a row of another organisation looks the same as one that does not exist; only reload goes
 * by id alone, after its callers have established the row. Changes take the organisation from the
 * acting user, check the price list and its right before writing, and hand back the stored row.
 * save_customer is the form's way in and leads to create_customer or update_customer.
 */
#include "tavrin/services/customers.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/db/text_match.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::services::customers {

namespace {

namespace models = db::models;

using utils::text::trimmed;

// Ordered by id, so should several rows match, the oldest id is picked each time. With for_update
// the rows found are also locked.
std::optional<db::Record> find_walk_in(db::Session& session, std::int64_t organization_id, bool for_update) {
    auto rows = db::select(session, models::customer(),
                           "organization_id = ? AND is_walk_in = ? AND deleted_at IS NULL", {organization_id, true},
                           "id", for_update);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// A customer of the organisation, deleted or not.
db::Record find_customer(db::Session& session, std::int64_t organization_id, std::int64_t customer_id) {
    auto rows = db::select(session, models::customer(), "id = ? AND organization_id = ?",
                           {customer_id, organization_id});
    if (rows.empty()) throw CustomerError(ERR_NOT_FOUND);
    return std::move(rows.front());
}

// A price list a customer may name: live and of the customer's organisation.
void check_price_list(db::Session& session, std::int64_t organization_id, std::int64_t price_list_id) {
    auto rows = db::select(session, models::price_list(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {price_list_id, organization_id});
    if (rows.empty()) throw CustomerError(ERR_NOT_FOUND);
}

// Reads the row again after an update, because the update is given only the changed columns and
// callers are promised the whole row.
db::Record reload(db::Session& session, std::int64_t customer_id) {
    auto row = db::get(session, models::customer(), customer_id);
    if (!row) throw CustomerError(ERR_NOT_FOUND);
    return std::move(*row);
}

}  // namespace

// Only looks and throws when there is none; ensure_walk_in is the one that creates it.
db::Record get_walk_in(db::Session& session, std::int64_t organization_id) {
    auto walk_in = find_walk_in(session, organization_id, false);
    if (!walk_in) throw WalkInMissing();
    return std::move(*walk_in);
}

db::Record ensure_walk_in(db::Session& session, std::int64_t organization_id) {
    // Every till keeps its own walk-in customer; it never travels.
    const db::QueueNothing local_only(session);
    // The first look takes no lock, so the usual case, where the customer already exists, does not
    // make tills wait for each other.
    auto walk_in = find_walk_in(session, organization_id, false);
    if (!walk_in) {
        // Tills sharing a server database start up together: holding the organisation row while
        // looking again lets only one of them add the walk-in customer.
        db::select(session, models::organization(), "id = ?", {organization_id}, "id", true);
        // Another till may have added the row while this one waited for the organisation, so the
        // earlier empty result no longer counts.
        walk_in = find_walk_in(session, organization_id, true);
    }
    if (!walk_in) {
        db::Record values;
        values.set("organization_id", organization_id);
        values.set("name", std::string(WALK_IN_CUSTOMER_NAME));
        values.set("is_walk_in", true);
        values.set("is_active", true);
        return db::insert(session, models::customer(), std::move(values));
    }
    // A walk-in customer under another name is renamed back to the fixed one; a difference only in
    // surrounding spaces is left alone.
    if (trimmed(walk_in->get_text("name")) != WALK_IN_CUSTOMER_NAME) {
        db::Record change;
        change.set("name", std::string(WALK_IN_CUSTOMER_NAME));
        db::update(session, models::customer(), walk_in->id(), change);
        return reload(session, walk_in->id());
    }
    return std::move(*walk_in);
}

// Deleted customers are not found here, but inactive ones are, unlike in list_customers.
std::optional<db::Record> get_customer(db::Session& session, std::int64_t organization_id, std::int64_t customer_id) {
    auto rows = db::select(session, models::customer(), "id = ? AND organization_id = ? AND deleted_at IS NULL",
                           {customer_id, organization_id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<db::Record> list_customers(db::Session& session, std::int64_t organization_id, std::string_view query,
                                       bool include_walk_in, int limit) {
    // Each condition added to the text must add its values to params in the same order, since the
    // placeholders are matched by position.
    std::string where = "organization_id = ? AND deleted_at IS NULL AND is_active = ?";
    db::Params params{organization_id, true};
    if (!include_walk_in) {
        where += " AND is_walk_in = ?";
        params.emplace_back(false);
    }
    // A query of nothing but spaces becomes empty and so lists without a filter.
    const std::string text = trimmed(query);
    if (!text.empty()) {
        // Case and accents folded alike on both backends; wildcards typed match only themselves.
        const std::string pattern = db::folded_contains_pattern(text);
        const db::Backend b = session.backend();
        where += " AND (" + db::folded_contains_sql(b, "name") + " OR " + db::folded_contains_sql(b, "phone") +
                 " OR " + db::folded_contains_sql(b, "email") + ")";
        // The same pattern is bound once for each of the three columns searched.
        params.insert(params.end(), {pattern, pattern, pattern});
    }
    // A limit of zero or below still returns one row, and one above MAX_LIST_LIMIT is cut to it.
    // The id settles the order of customers with equal names.
    return db::select(session, models::customer(), where, params, "name, id", db::Page{std::clamp(limit, 1, MAX_LIST_LIMIT)});
}

db::Record create_customer(db::Session& session, const domain::SessionUser& user, const NewCustomer& customer) {
    const std::int64_t organization_id = user.organization_id;
    // A price list sets what the till charges the customer: choosing one is a pricing right.
    if (customer.price_list_id) {
        domain::require(user, domain::MANAGE_CATALOG);
        check_price_list(session, organization_id, *customer.price_list_id);
    }

    db::Record values;
    values.set("organization_id", organization_id);
    values.set("name", trimmed(customer.name));
    values.set("phone", trimmed(customer.phone));
    values.set("email", trimmed(customer.email));
    values.set("address", trimmed(customer.address));
    values.set("tax_id", trimmed(customer.tax_id));
    // Notes are stored as typed, unlike the trimmed fields above, so their line breaks and spacing
    // survive.
    values.set("notes", customer.notes);
    if (customer.price_list_id) {
        values.set("price_list_id", *customer.price_list_id);
    } else {
        values.set("price_list_id", std::monostate{});
    }
    db::Record created = db::insert(session, models::customer(), std::move(values));
    return created;
}

// Only the fields set in changes are written. The price list has two levels of optional: outer
// unset leaves it alone, outer set with nothing inside removes it, and a value inside chooses that
// list.
db::Record update_customer(db::Session& session, const domain::SessionUser& user, std::int64_t customer_id,
                           const CustomerChanges& changes) {
    const std::int64_t organization_id = user.organization_id;
    const db::Record stored = find_customer(session, organization_id, customer_id);
    if (changes.price_list_id) {
        const std::optional<std::int64_t> current = stored.get_opt_int("price_list_id");
        // Sending the list the customer already has back (the whole form) needs no right.
        if (*changes.price_list_id != current) domain::require(user, domain::MANAGE_CATALOG);
    }
    if (changes.price_list_id && *changes.price_list_id) {
        // Also runs for a list sent back unchanged, so one deleted in the meantime ends the update
        // with ERR_NOT_FOUND before anything is written.
        check_price_list(session, organization_id, **changes.price_list_id);
    }

    db::Record change;
    // Text is stored as handed over, without trimming; save_customer trims before it calls.
    auto set_text = [&](std::string_view column, const std::optional<std::string>& value) {
        if (value) change.set(column, *value);
    };
    set_text("name", changes.name);
    set_text("phone", changes.phone);
    set_text("email", changes.email);
    set_text("address", changes.address);
    set_text("tax_id", changes.tax_id);
    set_text("notes", changes.notes);
    if (changes.is_active) change.set("is_active", *changes.is_active);
    if (changes.price_list_id) {
        if (*changes.price_list_id) {
            change.set("price_list_id", **changes.price_list_id);
        } else {
            change.set("price_list_id", std::monostate{});
        }
    }
    // With nothing to change no update is issued, and the stored row is simply returned.
    if (!change.empty()) db::update(session, models::customer(), customer_id, change);

    db::Record updated = reload(session, customer_id);
    return updated;
}

db::Record save_customer(db::Session& session, const domain::SessionUser& user, std::optional<std::int64_t> customer_id,
                         const NewCustomer& customer, bool with_price_list) {
    if (!customer_id) {
        NewCustomer in = customer;
        // Without the price list part of the form, any value left in it is dropped, so
        // create_customer does not ask for the pricing right.
        if (!with_price_list) in.price_list_id.reset();
        return create_customer(session, user, in);
    }
    // is_active stays unset here, so saving the form leaves the stored state as it is.
    CustomerChanges ch;
    ch.name = trimmed(customer.name);
    ch.phone = trimmed(customer.phone);
    ch.email = trimmed(customer.email);
    ch.address = trimmed(customer.address);
    ch.tax_id = trimmed(customer.tax_id);
    ch.notes = customer.notes;
    // Assigning sets the outer optional even when the form's list is empty, which removes the
    // stored list. When skipped, the stored list stays.
    if (with_price_list) ch.price_list_id = customer.price_list_id;
    return update_customer(session, user, *customer_id, ch);
}

std::vector<db::Record> purchase_history(db::Session& session, std::int64_t organization_id,
                                         std::int64_t customer_id, int limit) {
    // Called for its exception: an unknown customer is an error even when the limit is zero, while
    // a deleted one still shows its sales.
    find_customer(session, organization_id, customer_id);
    if (limit <= 0) return {};
    // Sales created at the same moment are ordered by id, so the newest-first order is the same on
    // every call.
    return db::select(session, models::sale(), "customer_id = ? AND organization_id = ? AND deleted_at IS NULL",
                      {customer_id, organization_id}, "created_at DESC, id DESC", db::Page{limit});
}

}  // namespace tavrin::services::customers
