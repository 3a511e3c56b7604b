// The audit trail: one row of "audit_logs" per audited action (a sale completed, voided or
// refunded, cash taken out, a document posted, a sign-in). Entries are written in the caller's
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
};

// list_entries as values.
std::vector<Entry> read_entries(db::Session& session, const EntryQuery& query);

}  // namespace tavrin::services::audit
