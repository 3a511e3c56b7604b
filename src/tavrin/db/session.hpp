// Engines and units of work. Every user action, sync request or background task runs its
// database work inside one `session_scope`: it commits when the block returns and rolls back
// when anything throws, handing the same error on.
#pragma once

#include "tavrin/db/changes.hpp"
#include "tavrin/db/driver.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::db {

struct DatabaseConfig;  // db_config.hpp

enum class Access {
    write,  // may write: BEGIN IMMEDIATE on SQLite, so the busy wait and the write lock apply
    read,   // reads only: a deferred transaction
};

// A connection lent by an engine for one unit of work; returned to the engine's pool (or
// closed) when destroyed.
class ConnectionLease {
public:
    virtual ~ConnectionLease() = default;
    virtual Connection& connection() = 0;
    // Marks the connection as unusable so it is closed instead of returned.
    virtual void discard() = 0;
};

// Owns how connections to one database are made and reused.
class Engine {
public:
    virtual ~Engine() = default;
    virtual Backend backend() const = 0;
    virtual std::unique_ptr<ConnectionLease> acquire() = 0;
    // Closes every idle connection; leases still out are closed when returned.
    virtual void dispose() = 0;
};

// Builds an engine for a connection setting (SQLite file, encrypted when preferred; or a
// server pool of 5 + 10 connections, tested before lending, renewed after 280 s).
std::shared_ptr<Engine> create_engine(const DatabaseConfig& cfg);

// The open unit of work handed to services. Services never commit.
class Session {
public:
    Session(std::unique_ptr<ConnectionLease> lease, Access access);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Backend backend() const { return backend_; }
    Access access() const { return access_; }
    Connection& connection() { return lease_->connection(); }

    std::vector<Row> query(std::string_view sql, const Params& params = {});
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});
    std::int64_t execute(std::string_view sql, const Params& params = {});
    std::int64_t last_insert_id();

    // Suffix of a locking read: " FOR UPDATE" on the server; empty on SQLite, where the
    // write lock taken at BEGIN IMMEDIATE already holds every row read until the end.
    std::string_view for_update() const;
    // Suffix of a sharing read: " LOCK IN SHARE MODE" on the server (a writer of the row waits,
    // other sharing readers do not); empty on SQLite, as above.
    std::string_view for_share() const;

    // See Connection::compound_statements.
    bool compound_statements() { return connection().compound_statements(); }

    // Runs after a successful commit (e.g. to refresh caches); never on rollback.
    void after_commit(std::function<void()> fn);

    // The rows written so far (the table layer records them).
    const ChangeSet& changes() const { return changes_; }
    // `previous`: the parents the row named before this write (see PreviousParent).
    // `inserted`: an inserted row's values (see RowChange::inserted).
    void record_change(const TableDef& table, std::int64_t id, ChangeKind kind,
                       const std::vector<PreviousParent>& previous = {},
                       const std::shared_ptr<const Record>& inserted = nullptr) {
        if (in_steps_) return;  // the steps' own rows (the outbox) are no change to report
        changes_.record(table, id, kind, quiet_ == 0, previous, inserted);
        unflushed_.record(table, id, kind, quiet_ == 0, previous, inserted);
    }
    // Runs the commit steps over the rows written since the last flush, so that a read of what
    // they write (the outbox) in this unit of work sees them. Commit flushes by itself.
    void flush_changes();
    // False while a QueueNothing guard is alive: rows written then are not queued for sync.
    bool queues_sync() const { return quiet_ == 0; }

    // The innermost unit of work open on this thread and not yet finished; none outside any.
    // Lets a check deep below a service (the actor's stored rights) read in the caller's unit.
    static Session* current();

    // Used by session_scope.
    void commit();
    void rollback() noexcept;

private:
    std::unique_ptr<ConnectionLease> lease_;
    Access access_;
    Backend backend_;
    bool finished_ = false;
    int savepoints_ = 0;
    friend class Savepoint;
    std::vector<std::function<void()>> after_commit_;
    ChangeSet changes_;
    ChangeSet unflushed_;
    int quiet_ = 0;
    bool in_steps_ = false;
    // BatchedSteps: how many guards are alive, how many savepoints are open, and the rows left
    // unflushed before the outermost one, kept when a flush inside it ran their steps (its
    // rollback undoes what they wrote, so they are to be flushed again).
    int batched_ = 0;
    int open_savepoints_ = 0;
    std::size_t outer_mark_ = 0;
    std::optional<ChangeSet> replay_;

    friend class QueueNothing;
    friend class BatchedSteps;
};

// While alive, a savepoint opened outside any other leaves the rows written before it unflushed,
// and its rollback forgets only its own rows: a caller running many small savepoints (one per
// imported row) runs the commit steps once per batch by calling flush_changes between them.
class BatchedSteps {
public:
    explicit BatchedSteps(Session& session) : session_(session) { ++session_.batched_; }
    ~BatchedSteps() { --session_.batched_; }
    BatchedSteps(const BatchedSteps&) = delete;
    BatchedSteps& operator=(const BatchedSteps&) = delete;

private:
    Session& session_;
};

// While alive, the rows this unit of work writes are queued for no sync (demo seeding, the
// built-in rows every till makes for itself); subscribers still hear of them.
class QueueNothing {
public:
    explicit QueueNothing(Session& session) : session_(session) { ++session_.quiet_; }
    ~QueueNothing() { --session_.quiet_; }
    QueueNothing(const QueueNothing&) = delete;
    QueueNothing& operator=(const QueueNothing&) = delete;

private:
    Session& session_;
};

// A savepoint inside the open unit of work: `with_savepoint(session, fn)` runs fn and releases
// the savepoint, or rolls back to it and hands the error on, so one failed step (an imported
// row) undoes its own writes alone and the unit of work goes on. Nesting is allowed. Where the
// database has rolled the whole transaction back (a deadlock), the rollback to the savepoint
// fails and its error goes on instead: the unit of work cannot go on, and its later statements
// and its commit fail as well (Connection::transaction_lost).
class Savepoint {
public:
    explicit Savepoint(Session& session);
    ~Savepoint();  // rolls back unless released
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void release();
    void rollback();

private:
    Session& session_;
    std::string name_;
    std::size_t changes_mark_ = 0;
    bool outer_batched_ = false;  // the outermost savepoint under BatchedSteps
    bool done_ = false;
};

template <class F>
auto with_savepoint(Session& session, F&& fn) -> std::invoke_result_t<F> {
    Savepoint sp(session);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(fn)();
            sp.release();
        } else {
            auto result = std::forward<F>(fn)();
            sp.release();
            return result;
        }
    } catch (...) {
        sp.rollback();
        throw;
    }
}

// The process-wide engine (built on first use from the saved connection setting).
std::shared_ptr<Engine> get_engine(bool force = false);
bool is_ready();
void reset_engine();

// SQLite: creates the data folders. Server: creates the database of the setting when missing
// (utf8mb4, utf8mb4_unicode_ci) on a connection without a database. Errors pass to the caller.
void ensure_database_exists(const DatabaseConfig& cfg);

// ensure_database_exists, then one "SELECT 1" on a separate engine for the setting, which is
// disposed afterwards. Any driver error passes to the caller.
void test_connection(const DatabaseConfig& cfg);

namespace detail {
std::unique_ptr<Session> open_session(Engine& engine, Access access);

// Runs fn(Session&) in one unit of work, once.
template <class F>
auto run_unit(Engine& engine, F& fn, Access access) -> std::invoke_result_t<F&, Session&> {
    auto session = open_session(engine, access);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Session&>>) {
            fn(*session);
            session->commit();
        } else {
            auto result = fn(*session);
            session->commit();
            return result;
        }
    } catch (...) {
        session->rollback();
        throw;
    }
}

// Whether a unit of work that failed with `error` on its `attempt`-th run is run again: the
// server rolled it back whole as a deadlock, a lock wait past its limit, or (on a cluster) a
// conflict with a transaction committed through another node. Sleeps a short random back-off
// first, longer with each attempt, so two tills that collided do not collide again in step.
bool retry_unit_after(const DbError& error, int attempt);
}  // namespace detail

// How many units of work were run again after a conflict, since the process started.
std::int64_t units_retried();

// The most runs of one unit of work that conflicts again and again; the last error goes on.
constexpr int MAX_UNIT_ATTEMPTS = 16;

// Runs fn(Session&) in one unit of work on the given engine. A unit the server rolled back as
// a conflict (see detail::retry_unit_after) runs again whole, so fn may run more than once:
// it keeps what it builds in its own locals and leaves every effect outside the database
// (a receipt, the drawer, a file) until the unit has committed (Session::after_commit or
// after session_scope returns).
template <class F>
auto session_scope(Engine& engine, F&& fn, Access access = Access::write) -> std::invoke_result_t<F, Session&> {
    for (int attempt = 1;; ++attempt) {
        try {
            return detail::run_unit(engine, fn, access);
        } catch (const DbError& e) {
            if (Session::current() != nullptr || !detail::retry_unit_after(e, attempt)) throw;
        }
    }
}

// Runs fn(Session&) in one unit of work once, a conflict going to the caller like any error:
// for a caller that handles the conflict itself.
template <class F>
auto session_scope_once(Engine& engine, F&& fn, Access access = Access::write) -> std::invoke_result_t<F, Session&> {
    return detail::run_unit(engine, fn, access);
}

// The next unit of work opened on this thread reads, on a cluster, only once its node has
// applied everything committed before it starts (anywhere in the cluster).
void read_causally_next();

// The most runs of a unit of work stored once (below) whose link is lost again and again.
constexpr int MAX_LOST_RUNS = 3;

// Runs fn(Session&) as session_scope does, for a unit that stores something under a public id
// chosen before it starts (a sale). When the link is lost during the unit, perhaps at its
// COMMIT, whose answer never came, nobody knows whether it was stored: `find(Session&)` (which
// returns std::optional of fn's result) looks it up in a new unit, on the node now in use,
// reading all that was committed before. What it finds is handed back as done; only when it
// finds nothing is fn run again. So the unit is never stored twice, nor lost without a word.
template <class F, class Find>
auto session_scope_stored_once(Engine& engine, F&& fn, Find&& find) -> std::invoke_result_t<F, Session&> {
    for (int run = 1;; ++run) {
        std::exception_ptr lost;
        try {
            return session_scope(engine, fn);
        } catch (const DbError& e) {
            // Inside another unit the outer one decides; there is nothing to look up alone.
            if (e.kind() != ErrorKind::connection_lost || Session::current() != nullptr) throw;
            lost = std::current_exception();
        }
        read_causally_next();
        auto found = session_scope(engine, find, Access::read);
        if (found) return std::move(*found);
        if (run >= MAX_LOST_RUNS) std::rethrow_exception(lost);
    }
}

// Runs fn(Session&) in one unit of work on the process-wide engine; without a saved, configured
// setting it fails with "database_not_configured" before anything is opened.
template <class F>
auto session_scope(F&& fn, Access access = Access::write) -> std::invoke_result_t<F, Session&> {
    auto engine = get_engine();
    return session_scope(*engine, std::forward<F>(fn), access);
}

// session_scope_stored_once on the process-wide engine.
template <class F, class Find>
auto session_scope_stored_once(F&& fn, Find&& find) -> std::invoke_result_t<F, Session&> {
    auto engine = get_engine();
    return session_scope_stored_once(*engine, std::forward<F>(fn), std::forward<Find>(find));
}

}  // namespace tavrin::db
