// Derived data the program brings up to date in the background after it opens a database, so a
// long first build never holds up the start: the server's search index at a large catalogue
// (searches answer from the name index meanwhile), the stored figures of shifts closed before
// they were kept and customers' stored open balances of an older form (the debtors list computes
// them meanwhile), and once, every stored figure of a database whose figures were kept before
// they followed rows moved or removed (closed shifts' figures, open balances, the sales summary,
// the server's stock balances). One thread; stopping it ends the work between two batches.
#pragma once

#include "tavrin/db/engine.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace tavrin::services::upkeep {

// Starts the thread unless it runs or there is nothing to do (looked at here, in a few reads; a
// failure to look is logged and starts nothing). `done` (optional) runs when the work ends,
// whether it completed, failed (logged) or was stopped, on the thread when one was started.
void start_background_upkeep(std::shared_ptr<db::Engine> engine, std::function<void()> done = {});
// Stops the work between two batches and waits for the thread; nothing when none runs. Call before
// the engine is closed or replaced.
void stop_background_upkeep();
bool is_background_upkeep_running();

// A database that holds no stored figure yet (a new one) has nothing to count again: marked so
// at once, so its first start runs no recount behind the screens. Call at the start, before
// anything is seeded.
void mark_new_database_recounted(db::Session& session);

// The work itself, on the calling thread; stops between batches once `stop` is set.
void run_upkeep(db::Engine& engine, const std::atomic<bool>& stop);

}  // namespace tavrin::services::upkeep
