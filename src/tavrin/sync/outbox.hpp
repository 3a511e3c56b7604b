// The terminal's change outbox, its pull cursors and the change hooks every service calls.
//
// A terminal queues each local change of a record that travels between tills in
// "sync_outbox", inside the caller's unit of work, so the change and its queue row commit or
// roll back together. A row names only the record (entity and key); the cycle reads the record's
// current state when it pushes, so several changes between two cycles travel once.
//
// Everything here works on the caller's open session and never commits.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::sync {

inline constexpr std::string_view OP_UPSERT = "upsert";
inline constexpr int DEFAULT_FETCH_LIMIT = 100;

// One row of "sync_outbox".
struct OutboxEntry {
    std::int64_t id = 0;
    std::string entity;
    std::string public_id;  // the record's key: its public_id, a currency's code
    std::string op{OP_UPSERT};
    db::DateTime created_at{};
    std::optional<db::DateTime> synced_at;  // null while pending
};

// One row of "sync_cursors".
struct SyncCursorRow {
    std::string entity;
    std::optional<db::DateTime> last_pulled_at;
    std::optional<db::DateTime> last_pushed_at;  // never written
};

// A pair of entity name and record key.
using EntityKey = std::pair<std::string, std::string>;

// ---- Outbox ----

// Queues the record; nothing for an empty key. At most one pending row per (entity, key):
// queuing a pending pair again sets its op and moves its created_at to now, behind everything
// queued meanwhile. Pushed rows are kept; queuing after a push adds a new pending row.
void enqueue(db::Session& session, std::string_view entity, std::string_view public_id,
             std::string_view op = OP_UPSERT);
void enqueue_many(db::Session& session, const std::vector<EntityKey>& items);

// Rows whose synced_at is null.
std::int64_t pending_count(db::Session& session);
// The same in a read of its own on the application's database; 0 without one or on a failure
// (what a status line shows).
std::int64_t pending_count();
// Pending rows oldest first (created_at, then id), at most `limit`.
std::vector<OutboxEntry> fetch_pending(db::Session& session, int limit = DEFAULT_FETCH_LIMIT);
// Sets synced_at (to `at`, or now) on the rows with these ids; an empty list does nothing.
void mark_synced(db::Session& session, const std::vector<std::int64_t>& outbox_ids,
                 std::optional<db::DateTime> at = std::nullopt);

// ---- Pull cursors ----

std::optional<SyncCursorRow> get_cursor(db::Session& session, std::string_view entity);
// The entity's last_pulled_at; nullopt when it was never pulled.
std::optional<db::DateTime> get_last_pulled(db::Session& session, std::string_view entity);
// Creates or updates the entity's cursor row.
void set_last_pulled(db::Session& session, std::string_view entity, const db::DateTime& at);

// ---- Change capture ----
//
// Every row the table layer writes is recorded in the unit of work's change set; just before the
// unit commits, this queues (on an active sync terminal only) each recorded row of a table that
// travels from terminals, under its key and in the order the rows were last written. Not queued:
// removed rows, rows written under db::QueueNothing (demo seeding, built-in rows), held sales with
// their lines and payments, the walk-in customer, and the tables that only travel from the host
// (roles, users). The one-pending-row rule of enqueue holds.
void queue_captured_changes(db::Session& session, const db::ChangeSet& changes);
// Registers queue_captured_changes as a commit step of the data layer. Linking the outbox does
// it already; calling it again changes nothing.
void install_change_capture();

// ---- Change hooks ----
//
// Call after the record is written (flushed) and inside the unit of work that holds the change.
// They do nothing at all unless this installation is an active sync terminal (mode "terminal"
// with a token); the settings are read through the change-aware cache, not parsed per call.
// Calling a hook twice for one record in one unit of work leaves one pending row.

// For the rare change the data layer does not capture. Queues (entity, public_id) when sync is
// active and the key is not empty; the key is not looked up, a name outside the registry fails
// with UnknownSyncEntity.
void mark_dirty(db::Session& session, std::string_view entity, std::string_view public_id);
// Queues the record under its key as the entity registry defines it (a currency's code);
// nothing for a null record or one whose key is still empty. While sync is active an entity
// outside the registry fails with UnknownSyncEntity "unknown_sync_entity:<name>".
void mark_dirty_obj(db::Session& session, std::string_view entity, const db::Record* obj);
void mark_dirty_obj(db::Session& session, std::string_view entity, const db::Record& obj);
void mark_dirty_obj(db::Session& session, std::string_view entity, const std::optional<db::Record>& obj);
// Queues every pair when sync is active; a name outside the registry fails as above.
void mark_dirty_many(db::Session& session, const std::vector<EntityKey>& items);

}  // namespace tavrin::sync
