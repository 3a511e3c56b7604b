#include "tavrin/services/upkeep.hpp"

#include "tavrin/error.hpp"
#include "tavrin/db/long_work.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/settings.hpp"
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

// Set once every stored figure has been counted again from its rows: figures stored before the
// commit steps followed rows moved to another parent or removed may be off.
constexpr std::string_view RECOUNTED_KEY = "stored_figures.recounted";
constexpr std::string_view RECOUNTED = "1";

bool recounted(db::Session& s) { return settings::get_setting(s, RECOUNTED_KEY) == RECOUNTED; }

// Does the database hold rows that stored figures sum? One without any has nothing to count again.
bool holds_figures(db::Session& s) {
    return s.query_one("SELECT 1 FROM shifts LIMIT 1") || s.query_one("SELECT 1 FROM sales LIMIT 1") ||
           s.query_one("SELECT 1 FROM commercial_documents LIMIT 1") ||
           s.query_one("SELECT 1 FROM stock_movements LIMIT 1") ||
           s.query_one("SELECT 1 FROM customers WHERE open_balance_minor <> 0 LIMIT 1");
}

// Starts the recount: the closed shifts' figures dropped (the reports sum their rows until the
// upkeep stores them again), the customers' balances and the sales summary marked stale (read
// from the documents and sales meanwhile), and on the server the stock balances set to the sum
// of their movements.
void begin_recount(db::Session& s) {
    if (!holds_figures(s)) return;
    s.execute("DELETE FROM shift_figures");
    commercial_documents::mark_stored_open_balances_stale(s);
    sales_summary::mark_stale(s);
    if (s.backend() == db::Backend::sqlite) return;  // a till sums its balances at every sync
    // A window of balances, then of products, per statement: over a long history one statement
    // for all of them outlasts the server's read timeout.
    const std::string sum =
        "(SELECT COALESCE(SUM(m.qty_delta), 0) FROM stock_movements m"
        " WHERE m.location_id = stock_balances.location_id AND m.product_id = stock_balances.product_id)";
    for (const db::KeyWindow& w : db::key_windows(s, "stock_balances")) {
        db::Params params;
        const std::string in_window = db::window_condition(w, "id", params);
        s.execute("UPDATE stock_balances SET qty = " + sum + " WHERE qty <> " + sum + " AND " + in_window, params);
    }
    const db::DateTime now = db::utcnow();
    for (const db::KeyWindow& w : db::key_windows(s, "products")) {
        db::Params params{now, now};
        const std::string in_window = db::window_condition(w, "m.product_id", params);
        s.execute("INSERT INTO stock_balances (location_id, product_id, qty, created_at, updated_at)"
                  " SELECT m.location_id, m.product_id, SUM(m.qty_delta), ?, ? FROM stock_movements m"
                  " WHERE " + in_window + " AND NOT EXISTS (SELECT 1 FROM stock_balances b WHERE"
                  " b.location_id = m.location_id AND b.product_id = m.product_id) GROUP BY m.location_id, m.product_id",
                  params);
    }
}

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
            if (!recounted(s)) return true;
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

void mark_new_database_recounted(db::Session& session) {
    if (!settings::get_setting(session, RECOUNTED_KEY).empty() || holds_figures(session)) return;
    settings::set_setting(session, RECOUNTED_KEY, RECOUNTED);
}

void run_upkeep(db::Engine& engine, const std::atomic<bool>& stop) {
    using std::chrono::steady_clock;
    // Each step works in batches; one that still keeps the server busy past a read's time is
    // waited for, and ended on the server once the upkeep is stopped.
    const db::LongWork work(db::WORK_RECOUNT, {}, &stop);
    if (engine.backend() != db::Backend::sqlite) {
        const bool current = db::session_scope(engine, [](db::Session& s) { return search_index::is_current(s); },
                                               db::Access::read);
        if (!current) {
            const auto started = steady_clock::now();
            const db::LongWork index(db::WORK_SEARCH_INDEX);
            try {
                db::session_scope(engine, [&stop](db::Session& s) { search_index::ensure_search_index(s, stop); });
            } catch (const db::DbError&) {
                // A stop ends the statement it meets as the server ends it (on a cluster node a
                // killed statement may answer as another error): stopped, the build was cancelled.
                if (stop.load()) throw tavrin::Error("cancelled");
                throw;
            }
            log()->info("search index built in {} s", std::chrono::duration_cast<std::chrono::seconds>(
                                                            steady_clock::now() - started)
                                                            .count());
        }
    }
    if (stop.load()) return;
    const bool recount = !db::session_scope(engine, [](db::Session& s) { return recounted(s); }, db::Access::read);
    if (recount) {
        db::session_scope(engine, [](db::Session& s) { begin_recount(s); });
        log()->info("stored figures of an older count: counting them again");
    }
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
        } else {
            return;  // stopped: the recount goes on at the next start
        }
    }
    if (!recount || stop.load()) return;
    sales_summary::rebuild_if_needed(engine);
    db::session_scope(engine, [](db::Session& s) { settings::set_setting(s, RECOUNTED_KEY, RECOUNTED); });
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
