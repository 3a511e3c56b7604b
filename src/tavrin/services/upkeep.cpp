#include "tavrin/services/upkeep.hpp"

#include "tavrin/error.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/shifts.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::services::upkeep {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.upkeep"); }

struct State {
    std::mutex mutex;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    // A run still going when the process ends stops between two batches rather than abort it.
    ~State() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

State& state() {
    static State s;
    return s;
}

// Looked at on the caller's thread: most starts find nothing to do and start no thread.
bool needed(db::Engine& engine) try {
    return db::session_scope(
        engine,
        [](db::Session& s) {
            if (s.backend() != db::Backend::sqlite && !search_index::is_current(s)) return true;
            if (!commercial_documents::stored_open_balances_current(s)) return true;
            return s.query_one("SELECT 1 FROM shifts sh LEFT JOIN shift_figures f ON f.shift_id = sh.id"
                               " WHERE sh.status <> ? AND f.id IS NULL LIMIT 1",
                               {std::string(shifts::STATUS_OPEN)})
                .has_value();
        },
        db::Access::read);
} catch (const std::exception& e) {
    log()->error("background upkeep not started: {}", e.what());
    return false;
}

}  // namespace

void run_upkeep(db::Engine& engine, const std::atomic<bool>& stop) {
    using std::chrono::steady_clock;
    if (engine.backend() != db::Backend::sqlite) {
        const bool current = db::session_scope(engine, [](db::Session& s) { return search_index::is_current(s); },
                                               db::Access::read);
        if (!current) {
            const auto started = steady_clock::now();
            db::session_scope(engine, [&stop](db::Session& s) { search_index::ensure_search_index(s, stop); });
            log()->info("search index built in {} s", std::chrono::duration_cast<std::chrono::seconds>(
                                                            steady_clock::now() - started)
                                                            .count());
        }
    }
    if (stop.load()) return;
    std::vector<std::int64_t> orgs;
    db::session_scope(
        engine,
        [&orgs](db::Session& s) {
            for (const db::Row& r : s.query("SELECT id FROM organizations ORDER BY id")) orgs.push_back(r.get_int(0));
        },
        db::Access::read);
    for (std::int64_t org : orgs) {
        if (stop.load()) return;
        const std::int64_t stored =
            db::session_scope(engine, [org](db::Session& s) { return shifts::store_missing_figures(s, org); });
        if (stored > 0) log()->info("stored the figures of {} closed shifts of organisation {}", stored, org);
    }
    const bool balances_current = db::session_scope(
        engine, [](db::Session& s) { return commercial_documents::stored_open_balances_current(s); }, db::Access::read);
    if (!balances_current) {
        const auto started = steady_clock::now();
        if (commercial_documents::recompute_stored_open_balances(engine, stop)) {
            log()->info("customer open balances recomputed in {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count());
        }
    }
}

void start_background_upkeep(std::shared_ptr<db::Engine> engine, std::function<void()> done) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (st.running.load()) return;
    if (st.thread.joinable()) st.thread.join();  // a run that ended by itself
    if (!needed(*engine)) {
        if (done) done();
        return;
    }
    st.stop = false;
    st.running = true;
    st.thread = std::thread([engine = std::move(engine), done = std::move(done)] {
        State& s = state();
        try {
            run_upkeep(*engine, s.stop);
        } catch (const tavrin::Error& e) {
            if (e.code() != "cancelled") log()->error("background upkeep failed: {}", e.what());
        } catch (const std::exception& e) {
            log()->error("background upkeep failed: {}", e.what());
        }
        s.running = false;
        if (done) done();
    });
}

void stop_background_upkeep() {
    State& st = state();
    std::thread thread;
    {
        std::lock_guard lock(st.mutex);
        st.stop = true;
        thread = std::move(st.thread);
    }
    if (thread.joinable()) thread.join();
}

bool is_background_upkeep_running() { return state().running.load(); }

}  // namespace tavrin::services::upkeep
