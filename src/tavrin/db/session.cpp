#include "tavrin/error.hpp"
#include "tavrin/db/session.hpp"

#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/logging_setup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace tavrin::db {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.db"); }

// The process-wide engine. Replaced only when the connection is reconfigured; the lock keeps a
// replacement from racing a first use on another thread.
std::mutex g_engine_mutex;
std::shared_ptr<Engine> g_engine;

bool lost(const DbError& e) { return e.kind() == ErrorKind::connection_lost; }

}  // namespace

namespace {
// The units of work opened on this thread, oldest first.
thread_local std::vector<Session*> t_open_sessions;

// A unit of work run again after a conflict reads, on a cluster, only once its node has applied
// everything committed before (a node applies the others' writes a moment after their commit):
// else it could read the same stale row, and conflict again, as often as it runs.
thread_local bool t_next_run_causal = false;
thread_local const Session* t_causal_session = nullptr;

void set_causal_reads(Connection& c, bool on) {
    try {
        c.execute_script(on ? "SET SESSION wsrep_sync_wait = 1" : "SET SESSION wsrep_sync_wait = 0");
    } catch (const DbError& e) {
        // A server that is no cluster node knows no such setting; nothing to wait for there.
        log()->debug("causal reads not set: {}", e.what());
    }
}

void end_causal_reads(const Session* s, Connection& c) {
    if (t_causal_session != s) return;
    t_causal_session = nullptr;
    set_causal_reads(c, false);
}
}  // namespace

Session::Session(std::unique_ptr<ConnectionLease> lease, Access access)
    : lease_(std::move(lease)), access_(access), backend_(lease_->connection().backend()) {
    // Set before the transaction starts: the wait is taken at its start.
    const bool causal = std::exchange(t_next_run_causal, false) && backend_ == Backend::mysql;
    try {
        if (causal) set_causal_reads(lease_->connection(), true);
        lease_->connection().begin(access_ == Access::write);
    } catch (...) {
        lease_->discard();
        throw;
    }
    if (causal) t_causal_session = this;
    t_open_sessions.push_back(this);
}

Session::~Session() {
    if (!finished_) rollback();
    auto it = std::find(t_open_sessions.begin(), t_open_sessions.end(), this);
    if (it != t_open_sessions.end()) t_open_sessions.erase(it);
}

Session* Session::current() {
    for (auto it = t_open_sessions.rbegin(); it != t_open_sessions.rend(); ++it) {
        if (!(*it)->finished_) return *it;
    }
    return nullptr;
}

std::vector<Row> Session::query(std::string_view sql, const Params& params) {
    try {
        return connection().query(sql, params);
    } catch (const DbError& e) {
        if (lost(e)) lease_->discard();
        throw;
    }
}

std::optional<Row> Session::query_one(std::string_view sql, const Params& params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t Session::execute(std::string_view sql, const Params& params) {
    try {
        return connection().execute(sql, params);
    } catch (const DbError& e) {
        if (lost(e)) lease_->discard();
        throw;
    }
}

std::int64_t Session::last_insert_id() { return connection().last_insert_id(); }

std::string_view Session::for_update() const { return backend_ == Backend::mysql ? " FOR UPDATE" : ""; }

std::string_view Session::for_share() const { return backend_ == Backend::mysql ? " LOCK IN SHARE MODE" : ""; }

void Session::after_commit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }

void Session::flush_changes() {
    if (unflushed_.empty()) return;
    if (batched_ > 0 && open_savepoints_ > 0 && !replay_ && outer_mark_ > 0) {
        ChangeSet before;
        for (std::size_t i = 0; i < outer_mark_ && i < unflushed_.rows().size(); ++i) {
            const RowChange& c = unflushed_.rows()[i];
            before.record(*c.table, c.id, c.kind, c.queue, c.previous, c.inserted);
        }
        replay_ = std::move(before);
    }
    const ChangeSet batch = std::move(unflushed_);
    unflushed_.clear();
    in_steps_ = true;
    try {
        detail::run_commit_steps(*this, batch);
    } catch (...) {
        in_steps_ = false;
        throw;
    }
    in_steps_ = false;
}

void Session::commit() {
    if (finished_) throw std::logic_error("unit of work already finished");
    try {
        flush_changes();
        connection().commit();
        end_causal_reads(this, connection());
    } catch (...) {
        rollback();
        throw;
    }
    finished_ = true;
    const ChangeSet changes = std::move(changes_);
    changes_.clear();
    if (!changes.empty()) detail::notify_subscribers(changes);
    // The data is committed: a failing callback must not make the caller believe otherwise.
    auto callbacks = std::move(after_commit_);
    after_commit_.clear();
    for (auto& fn : callbacks) {
        try {
            fn();
        } catch (const std::exception& e) {
            log()->warn("after-commit callback failed: {}", e.what());
        } catch (...) {
            log()->warn("after-commit callback failed");
        }
    }
}

void Session::rollback() noexcept {
    if (finished_) return;
    finished_ = true;
    after_commit_.clear();
    changes_.clear();
    unflushed_.clear();
    try {
        connection().rollback();
        end_causal_reads(this, connection());
    } catch (const std::exception& e) {
        // The connection is in an unknown state: it is closed instead of reused.
        log()->debug("rollback failed: {}", e.what());
        lease_->discard();
    } catch (...) {
        lease_->discard();
    }
}

std::shared_ptr<Engine> get_engine(bool force) {
    std::lock_guard lock(g_engine_mutex);
    if (g_engine && !force) return g_engine;
    if (!force && !is_configured()) throw tavrin::Error("database_not_configured");
    g_engine = create_engine(load_db_config());
    return g_engine;
}

void use_engine(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(g_engine_mutex);
    g_engine = std::move(engine);
}

bool is_ready() {
    {
        std::lock_guard lock(g_engine_mutex);
        if (!g_engine) return false;
    }
    return is_configured();
}

void reset_engine() {
    std::shared_ptr<Engine> old;
    {
        std::lock_guard lock(g_engine_mutex);
        old.swap(g_engine);
    }
    if (!old) return;
    try {
        old->dispose();
    } catch (const std::exception& e) {
        log()->debug("engine.dispose failed: {}", e.what());
    }
}

namespace {
std::atomic<std::int64_t> g_units_retried{0};

// The server's codes for a transaction it rolled back to break a deadlock (also a cluster's
// certification conflict) and for a lock waited for past its limit.
constexpr int SERVER_DEADLOCK = 1213;
constexpr int SERVER_LOCK_WAIT = 1205;
}  // namespace

std::int64_t units_retried() { return g_units_retried.load(); }

void read_causally_next() { t_next_run_causal = true; }

namespace detail {

std::unique_ptr<Session> open_session(Engine& engine, Access access) {
    return std::make_unique<Session>(engine.acquire(), access);
}

bool retry_unit_after(const DbError& error, int attempt) {
    if (error.kind() != ErrorKind::busy) return false;
    // A lock wait has already waited most of a read's time: once more, not for minutes. A
    // transaction the server ended under an error of another kind (on a cluster, a conflict
    // reported as that error) runs again a few times: the error may be its own each time.
    if (!error.ended_under() && error.engine_code() != SERVER_DEADLOCK && error.engine_code() != SERVER_LOCK_WAIT) {
        return false;
    }
    // Ended under another error: a few runs of those, counted apart, so that conflicts reported
    // as deadlocks before do not use them up (a unit runs again only on the thread it ran on).
    thread_local int ended_under_runs = 0;
    if (attempt == 1) ended_under_runs = 0;
    if (error.ended_under()) ++ended_under_runs;
    const bool spent = error.ended_under()                       ? ended_under_runs >= 3 || attempt >= MAX_UNIT_ATTEMPTS
                       : error.engine_code() == SERVER_LOCK_WAIT ? attempt >= 2
                                                                 : attempt >= MAX_UNIT_ATTEMPTS;
    if (spent) {
        log()->warn("unit of work gave up after {} conflicting runs: {}", attempt, error.what());
        return false;
    }
    thread_local std::minstd_rand random{std::random_device{}()};
    // 2-10 ms after the first conflict, doubling up to about a third of a second.
    const int ceiling = std::min(10 << std::min(attempt - 1, 5), 320);
    const int pause = std::uniform_int_distribution<int>(2, ceiling)(random);
    ++g_units_retried;
    t_next_run_causal = true;
    log()->debug("unit of work conflicted ({}), run {} again in {} ms", error.engine_code(), attempt + 1, pause);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return true;
}

}  // namespace detail

Savepoint::Savepoint(Session& session) : session_(session) {
    // What was written before runs its commit steps now, outside the savepoint, so a rollback to
    // it cannot take their rows (the outbox) with it; under BatchedSteps they wait for the batch.
    outer_batched_ = session_.batched_ > 0 && session_.open_savepoints_ == 0;
    if (outer_batched_) {
        session_.outer_mark_ = session_.unflushed_.rows().size();
        session_.replay_.reset();
    } else {
        session_.flush_changes();
    }
    changes_mark_ = session_.changes_.rows().size();
    name_ = "tv_sp_" + std::to_string(++session_.savepoints_);
    session_.connection().execute_script("SAVEPOINT " + name_);
    ++session_.open_savepoints_;
}

Savepoint::~Savepoint() {
    if (done_) return;
    try {
        rollback();
    } catch (...) {
        // The unit of work is broken anyway; its own rollback follows.
    }
}

void Savepoint::release() {
    if (done_) return;
    done_ = true;
    --session_.open_savepoints_;
    if (outer_batched_) session_.replay_.reset();
    session_.connection().execute_script("RELEASE SAVEPOINT " + name_);
}

void Savepoint::rollback() {
    if (done_) return;
    done_ = true;
    --session_.open_savepoints_;
    session_.connection().execute_script("ROLLBACK TO SAVEPOINT " + name_);
    session_.connection().execute_script("RELEASE SAVEPOINT " + name_);
    // The rows written since are undone: nobody is to hear of them. (A row first written before
    // the savepoint keeps its entry.) Under BatchedSteps the rows before it wait for the batch,
    // again when a flush inside ran their steps.
    if (outer_batched_ && session_.replay_) {
        session_.unflushed_ = std::move(*session_.replay_);
        session_.replay_.reset();
    } else if (outer_batched_) {
        session_.unflushed_.truncate(session_.outer_mark_);
    } else {
        session_.unflushed_.clear();
    }
    session_.changes_.truncate(changes_mark_);
}

}  // namespace tavrin::db
