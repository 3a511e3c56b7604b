// The sync cycle of a paired terminal: push the queued changes, pull what changed on the host,
// rebuild the stock balances, keep a reserve of numbers, record the outcome.
//
// Network calls never run inside a write transaction: the cycle reads what to push in a short
// reading unit of work, sends it, then writes the acknowledgement in a short unit of work of its
// own; each pulled page is applied in its own unit of work together with its cursor. Outbox rows
// are marked pushed only when the host acknowledged them (and only if they were not queued again
// meanwhile). A record that cannot be applied, or an outbox row the host refuses, is quarantined
// ("sync_quarantine": logged, kept with its error) and the cycle goes on with the rest; pulled
// records in quarantine are tried again by every cycle, refused outbox rows after a wait that
// doubles from one cycle ("sync_outbox_retry") until MAX_OUTBOX_ATTEMPTS sends, and at once when
// their record changes again.
//
// Pull cursors follow the host's change sequence (after_seq), kept per entity in
// "sync_seq_cursors".
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::sync {

inline constexpr int PULL_PAGE_SIZE = 500;
inline constexpr int PUSH_BATCH_SIZE = 500;
inline constexpr std::size_t LAST_ERROR_MAX = 300;
// Sends of an outbox row the host refused, the first included, before it is failed for good.
inline constexpr std::int64_t MAX_OUTBOX_ATTEMPTS = 5;

struct SyncResult {
    bool skipped = false;
    std::string reason;  // when skipped: "not_terminal" or "already_running"
    int pulled = 0;      // records applied
    int pushed = 0;      // outbox rows marked pushed
    int errors = 0;      // 1 when the cycle failed
    int quarantined = 0; // records and outbox rows set aside by this cycle
    std::string message; // the error's text when it failed

    // {"pulled", "pushed", "errors", "quarantined"[, "message"]} or {"skipped": 1, "reason"}.
    nlohmann::json to_json() const;
};

struct CycleOptions {
    std::shared_ptr<db::Engine> engine;  // null: the process-wide engine
    std::optional<SyncConfig> config;    // none: the stored settings
    bool write_status = true;            // record last_sync_at / last_error in the settings file
    // Every entity pulled again from the start, this till's own pushes included, for a database
    // that lost rows it had pushed. Chosen by the cycle itself as well when the database is
    // behind the settings (see LAST_CYCLE_SETTING).
    bool full_pull = false;
};

// The database's own record of its last good cycle, "<device id> <time>" in app_settings,
// written just before the settings get the same time. A database that holds none, another
// device's, or an older time than the settings' last_sync_at was replaced or restored from a copy
// since: its next cycle is a full pull. A first pairing (no last_sync_at yet) is not.
inline constexpr std::string_view LAST_CYCLE_SETTING = "sync.last_cycle";

// One cycle. Blocking; never throws. At most one runs per process at a time ("already_running").
SyncResult run_sync_once();
SyncResult run_sync_once(const CycleOptions& options);
bool is_sync_running();

// Pending outbox rows (quarantined ones not counted); 0 on any failure.
std::int64_t get_pending_count();
// Records and outbox rows in quarantine; 0 on any failure.
std::int64_t get_quarantined_count();

// Creates the terminal's own sync tables (sequence cursors, quarantine, outbox retries, number
// reserve) when missing.
void ensure_terminal_tables(db::Session& session);

// Sets every (location, product) balance of the organisation, deleted ones included, to the sum
// of its movements (0 where nothing moved), creating missing rows. Returns the number of pairs.
std::int64_t recompute_all_balances(db::Session& session, std::int64_t organization_id);

// Moves everything recorded at the organisation's locations that the host has never heard of (a
// demo shop's, kept at pairing because its stock or sales are there) to the host's default
// location, the balances rebuilt from the movements by the caller, and removes those locations:
// the host refuses what names a location it does not know. Nothing until a location has come
// from the host. Returns whether it moved anything.
bool merge_unknown_locations(db::Session& session, std::int64_t organization_id);

// Re-keys this terminal's single organisation to the host's public id, so what it writes
// belongs to the host's organisation, and removes the organisation's locations, taxes and
// payment methods that no movement, sale, shift, cash movement, document, product or payment
// uses (a demo shop's), so the first pull leaves the host's; those in use are kept and taken
// over by the host's rows of the same name (locations) or code. Nothing when it already has that
// key or holds several organisations. Returns whether it changed.
bool adopt_host_organization(db::Session& session, const std::string& organization_public_id);

}  // namespace tavrin::sync
