// Background sync of a paired terminal: a loop thread that runs a cycle, waits the settings'
// interval (never under 30 s; 120 s when unset) and starts again, re-reading the settings on
// every pass; cycles on demand; and a stop that really ends and joins every thread it started.
// One cycle runs at a time in the process: a cycle asked for while another runs answers
// "already_running" at once.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace tavrin::sync {

inline constexpr int MIN_SYNC_INTERVAL_SEC = 30;

// The wait after a cycle: the setting, 120 when 0 or less, never under 30 seconds.
std::chrono::seconds sync_interval(const SyncConfig& cfg);

using CycleDone = std::function<void(const SyncResult&)>;

struct BackgroundOptions {
    std::shared_ptr<db::Engine> engine;  // null: the process-wide engine
    CycleDone on_cycle;                  // told of every cycle the loop runs, on the loop thread
};

// Starts the loop unless it runs already or this installation is not a paired terminal.
// Returns whether a loop runs afterwards.
bool start_background_sync(BackgroundOptions options = {});
// Ends the loop and every on-demand cycle thread, waiting for a cycle in progress to finish.
void stop_background_sync();
bool is_background_sync_running();

// Runs one cycle on a worker thread of its own and calls `on_done` with its result there.
void trigger_sync_async(CycleDone on_done = {}, std::shared_ptr<db::Engine> engine = nullptr);
// The settings screen's sync button and the run right after pairing.
void sync_now(CycleDone on_done = {});

// The settings screen's "pull everything again": one cycle with a full pull (this till's own
// pushes included) on a worker thread of its own, for a user holding the settings right. The
// right is checked there against the stored user before anything is asked of the host; refused,
// `on_refused` gets the PermissionError instead of `on_done` a result.
using Refused = std::function<void(std::exception_ptr)>;
void pull_everything_now(const domain::SessionUser& actor, CycleDone on_done, Refused on_refused);

}  // namespace tavrin::sync
