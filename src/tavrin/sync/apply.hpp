// Applying incoming sync records: the one operation both ends use, the terminal for what it
// pulls and the host for what terminals push.
//
// A record inserts a new row, replaces the stored row when it is at least as recent (last write
// wins on updated_at, an equal time favouring the incoming record), or is skipped. References
// arrive as public ids and are turned into local keys through the id map ("sync_id_map"). A
// reference that names a row this database does not have yet is remembered in the context and
// resolved once the rest has arrived (resolve_pending_refs); a reference present and null clears
// the column. A terminal keeps the references still pending in its database
// ("sync_pending_refs"), so a payment pulled before its sale is linked when the sale arrives in
// any later cycle, also after the process died in between.
//
// A commercial document carries its lines ("lines", a list of line records): applying the
// document replaces its local lines with exactly those.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/sync/entities.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tavrin::sync {

// The member of a document record that holds its lines.
inline constexpr std::string_view DOCUMENT_LINES_MEMBER = "lines";

// A reference column left empty because its row had not arrived.
struct PendingRef {
    std::string entity;         // the row holding the column
    std::int64_t local_id = 0;  // its local key
    std::string column;         // "category_id"
    std::string target_entity;  // "categories"
    std::string target_key;     // the referenced row's public id
};

// What one caller's applying shares across records.
struct ApplyContext {
    // Columns never taken from the record (a push must not set a PIN, a role or a switch).
    std::vector<std::string> ignore_columns;
    // References still to resolve (filled by apply_dto).
    std::vector<PendingRef> pending_refs;
    // Told of every row written, with whether it was new; the host keeps its balances and its
    // change log from it.
    std::function<void(const SyncEntity& entity, std::int64_t local_id, bool inserted, const db::Record& row)>
        on_written;

    // Local keys already looked up in this pass (entity -> public id -> key).
    std::unordered_map<std::string, std::unordered_map<std::string, std::int64_t>> id_cache;

    // Keep what resolve_pending_refs leaves pending in "sync_pending_refs" and resolve the stored
    // ones there too (a terminal's cycle; the table must exist: ensure_pending_refs_table).
    bool keep_pending = false;
    // The stored pending columns (entity, local key, column), read on first need; a record that
    // settles one of them drops it.
    std::optional<std::set<std::tuple<std::string, std::int64_t, std::string>>> stored_pending;

    // Drops what a rolled-back step learnt or left pending (the list had `pending_before` entries
    // before it).
    void undo_step(std::size_t pending_before) {
        if (pending_refs.size() > pending_before) pending_refs.resize(pending_before);
        id_cache.clear();
        stored_pending.reset();
    }
};

// The table of references kept pending between passes, defined like every other table and
// created where missing (both backends; DDL, so outside a unit of work that wrote rows).
const db::TableDef& pending_refs_table();
void ensure_pending_refs_table(db::Session& session);
// The entities whose rows the stored references wait for.
std::vector<std::string> awaited_entities(db::Session& session);

// Applies one record in the caller's unit of work; true when it was inserted or replaced the
// stored row, false when it was skipped (no key, or older than the stored row). Errors:
// UnknownSyncEntity for an entity outside the registry; Error "invalid_value" (detail: the
// column) for a value the column cannot hold; the database's error for a row it refuses.
bool apply_dto(db::Session& session, const Json& dto, ApplyContext* context = nullptr);

// The local key of the row of `entity` whose key is `public_id` (a currency's code), through the
// id map; none for an empty key or a row this database does not have.
std::optional<std::int64_t> resolve_local_id(db::Session& session, std::string_view entity, std::string_view public_id,
                                             ApplyContext* context = nullptr);

// Fills the references of the context whose rows have arrived since; the others stay pending.
// With keep_pending, also fills the stored ones whose rows have arrived and stores the context's
// remaining ones (the context's list is then empty), in the caller's unit of work. Returns how
// many were filled.
std::size_t resolve_pending_refs(db::Session& session, ApplyContext& context);

// Last write wins: does a record changed at `incoming` replace a row changed at `stored`?
// No incoming time: no. No stored time: yes. Otherwise incoming >= stored.
bool incoming_wins(const std::optional<db::DateTime>& incoming, const std::optional<db::DateTime>& stored);

// An ISO 8601 time of a record ("Z", an offset or none, which is UTC); none when unreadable.
std::optional<db::DateTime> parse_record_time(const Json& value);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string iso_utc(const db::DateTime& time);

// The record as it travels: row_to_dto, and for a commercial document its lines under "lines".
std::optional<Json> serialize_for_sync(db::Session& session, std::string_view entity, std::string_view public_id);
// The same for rows already read (one entity).
std::vector<Json> rows_for_sync(db::Session& session, std::string_view entity, const std::vector<db::Record>& rows);

}  // namespace tavrin::sync
