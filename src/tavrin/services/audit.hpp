// The audit trail: one row of "audit_logs" per audited action (a sale completed, voided or
// refunded, cash taken out, a document posted, a sign-in or a failed one, a user, a user's role,
// PIN or rights changed, a price changed). Entries are written in the caller's
// unit of work, so an action and its entry commit or roll back together; they never travel to
// other tills.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::services::audit {

struct AuditEntry {
    std::optional<std::int64_t> organization_id;  // none (or 0) stores null
    std::optional<std::int64_t> user_id;          // none (or 0) stores null
    std::string action;                           // dotted: "sale.complete", "cash.out", ...
    std::string entity_type;                      // "sale", "shift", "commercial_document", ...
    std::string entity_id;                        // the record's public_id, or a user's key as text
    std::string detail;
};

// The actions written outside the sales, documents and shifts services.
inline constexpr std::string_view ACTION_LOGIN_FAILED = "auth.login_failed";  // detail: the name typed
inline constexpr std::string_view ACTION_USER_CREATE = "user.create";          // detail: the user name
inline constexpr std::string_view ACTION_USER_UPDATE = "user.update";          // names or active flag
inline constexpr std::string_view ACTION_USER_ROLE = "user.role";              // detail: see role_change_detail
inline constexpr std::string_view ACTION_USER_PIN = "user.pin";                // detail: the user name, never the PIN
inline constexpr std::string_view ACTION_USER_RIGHTS = "user.permissions";     // detail: the user name
inline constexpr std::string_view ACTION_USER_DELETE = "user.delete";          // detail: the user name
inline constexpr std::string_view ACTION_PRODUCT_PRICE = "product.price";      // detail: see price_change_detail
inline constexpr std::string_view ACTION_LIST_PRICE = "price_list.price";      // detail: see price_change_detail

// A price change as stored: "<old>><new> <tag> <name>", amounts in minor units (old empty when
// there was none), the tag a word without blanks (a currency code, a list's code).
struct PriceChange {
    std::optional<std::int64_t> old_minor;
    std::int64_t new_minor = 0;
    std::string tag, name;
};
std::string price_change_detail(const PriceChange& change);
std::optional<PriceChange> parse_price_change(std::string_view detail);

// A role change as stored: "<user name>:<old role code>><new role code>".
struct RoleChange {
    std::string username, old_role, new_role;
};
std::string role_change_detail(const RoleChange& change);
std::optional<RoleChange> parse_role_change(std::string_view detail);

// The user's key when a row of that user is stored, else none: an entry of a change made for a
// caller that is no stored user (a system step) names nobody rather than failing the change.
std::optional<std::int64_t> stored_user_id(db::Session& session, std::int64_t user_id);

// Writes the entry (created_at is the moment of the action) and returns the stored row.
db::Record log_action(db::Session& session, const AuditEntry& entry);

struct EntryQuery {
    std::int64_t organization_id = 0;
    std::optional<std::int64_t> user_id;  // none: every user
    std::optional<db::DateTime> from;     // created at or after
    std::optional<db::DateTime> before;   // created before
    std::int64_t limit = 100;
};

// The organisation's entries, newest first, at most `limit`.
std::vector<db::Record> list_entries(db::Session& session, const EntryQuery& query);

// An entry as the screens read it.
struct Entry {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::optional<db::DateTime> created_at;
    std::string action;
    std::string detail;
    std::string entity_type, entity_id;
    // A voided document's reason, read from the document (its entry names only the number).
    std::string void_reason;
};

// list_entries as values.
std::vector<Entry> read_entries(db::Session& session, const EntryQuery& query);

}  // namespace tavrin::services::audit
