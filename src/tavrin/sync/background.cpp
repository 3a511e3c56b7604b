/*
 * Runs sync cycles off the caller's thread: one loop thread repeats them at the configured
 * interval, and each on-demand request gets a worker thread. Both kinds end in run_cycle and hand
 * the SyncResult to a callback on the thread that ran it. They share one State, whose mutex guards
 * the stop flag and the thread handles. Stopping sets the flag, wakes the loop, joins the
 * collected threads and then flushes the sync status.
 */
#include "tavrin/sync/background.hpp"

#include "tavrin/logging_setup.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::sync {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.sync.background"); }

struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread loop;
    std::vector<std::thread> workers;
};

State& state() {
    static State s;
    return s;
}

SyncResult run_cycle(const std::shared_ptr<db::Engine>& engine, bool full_pull = false) {
    CycleOptions o;
    o.engine = engine;
    o.full_pull = full_pull;
    return run_sync_once(o);
}

// A cycle on demand: never throws, its failure told as the result's error.
SyncResult cycle_on_demand(const std::shared_ptr<db::Engine>& engine, bool full_pull) {
    SyncResult r;
    try {
        r = run_cycle(engine, full_pull);
    } catch (const std::exception& e) {
        log()->error("sync on demand failed: {}", e.what());
        r.errors = 1;
        r.message = e.what();
    }
    return r;
}

// A thread that stop_background_sync() joins.
void on_worker(std::function<void()> job) {
    State& st = state();
    // Held while the handle is stored, because stop_background_sync() empties this list under the
    // same mutex; a job added after that waits for the next stop.
    std::lock_guard lock(st.mutex);
    st.workers.emplace_back(std::move(job));
}

void sync_loop(BackgroundOptions options) {
    State& st = state();
    while (true) {
        const SyncConfig cfg = load_sync_config();
        const auto wait = sync_interval(cfg);
        // Unpaired or with auto_sync off, the loop stays alive and only waits, so switching it on
        // takes effect at the next pass.
        if (cfg.is_paired() && cfg.auto_sync) {
            // Also covers on_cycle: an exception leaving a thread's function would terminate the
            // process.
            try {
                const SyncResult r = run_cycle(options.engine);
                if (options.on_cycle) options.on_cycle(r);
            } catch (const std::exception& e) {
                log()->error("background sync error: {}", e.what());
            }
        }
        std::unique_lock lock(st.mutex);
        // The predicate is checked before sleeping, so a stop set during the cycle ends the loop
        // at once instead of after a full wait.
        if (st.wake.wait_for(lock, wait, [&] { return st.stop; })) return;
    }
}

}  // namespace

std::chrono::seconds sync_interval(const SyncConfig& cfg) {
    int s = cfg.auto_sync_interval_sec <= 0 ? DEFAULT_AUTO_SYNC_INTERVAL_SEC : cfg.auto_sync_interval_sec;
    // A setting of 10 becomes 30 here, while 45 stays 45.
    if (s < MIN_SYNC_INTERVAL_SEC) s = MIN_SYNC_INTERVAL_SEC;
    return std::chrono::seconds(s);
}

bool start_background_sync(BackgroundOptions options) {
    if (!load_sync_config().is_paired()) return is_background_sync_running();
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (st.loop.joinable()) return true;
    st.stop = false;
    st.loop = std::thread(sync_loop, std::move(options));
    return true;
}

void stop_background_sync() {
    State& st = state();
    std::thread loop;
    std::vector<std::thread> workers;
    {
        // Handles are moved out under the lock but joined without it, since the loop needs the
        // mutex to see the flag. Callbacks must not call this function: their own thread would be
        // joining itself.
        std::lock_guard lock(st.mutex);
        st.stop = true;
        loop = std::move(st.loop);
        workers = std::move(st.workers);
    }
    st.wake.notify_all();
    if (loop.joinable()) loop.join();
    for (std::thread& w : workers) {
        if (w.joinable()) w.join();
    }
    try {
        flush_sync_status();
    } catch (const std::exception& e) {
        log()->error("sync status not written: {}", e.what());
    }
}

bool is_background_sync_running() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    // True from start until stop takes the handle, even between cycles.
    return st.loop.joinable();
}

void trigger_sync_async(CycleDone on_done, std::shared_ptr<db::Engine> engine) {
    on_worker([on_done = std::move(on_done), engine = std::move(engine)] {
        const SyncResult r = cycle_on_demand(engine, false);
        if (on_done) on_done(r);
    });
}

void sync_now(CycleDone on_done) { trigger_sync_async(std::move(on_done)); }

void pull_everything_now(const domain::SessionUser& actor, CycleDone on_done, Refused on_refused) {
    on_worker([actor, on_done = std::move(on_done), on_refused = std::move(on_refused)] {
        // The stored user is read here, off the caller's loop.
        try {
            domain::require(actor, domain::MANAGE_SETTINGS);
        } catch (const domain::PermissionError&) {
            if (on_refused) on_refused(std::current_exception());
            return;
        }
        const SyncResult r = cycle_on_demand(nullptr, true);
        if (on_done) on_done(r);
    });
}

}  // namespace tavrin::sync
