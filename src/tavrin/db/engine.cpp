/*
 * Lends pooled database connections to units of work and settles which file or server they reach.
 * The options functions turn a DatabaseConfig into connection options, create_engine wraps an
 * opener for them in a PooledEngine, and no connection is made before the first acquire. A Lease
 * holds one connection and passes it back to the shared State on destruction, which keeps or
 * closes it. With several servers configured, the opener tries them in turn from the one in use;
 * that choice is process-wide, under a mutex separate from the pool's. On a server,
 * ensure_database_exists has to run before engines use a database that may be missing.
 */
#include "tavrin/db/engine.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/sqlite_key.hpp"
#include "tavrin/logging_setup.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tavrin::db {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.db"); }

// The age is counted from opening, not from last use, and on the steady clock, so setting the
// system time neither ages nor refreshes a connection.
struct Pooled {
    std::unique_ptr<Connection> connection;
    Clock::time_point created;
};

}  // namespace

// Held by shared_ptr from the engine and from each lease, so a lease that outlives its engine
// still has somewhere to return to. The mutex guards idle, lent, opened and generation; open and
// options are set once in the constructor and are read without it.
struct PooledEngine::State {
    PooledEngine::Opener open;
    PoolOptions options;
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::vector<Pooled> idle;  // most recently returned last
    std::size_t lent = 0;
    // Counts successful opens over the pool's life; closing a connection does not lower it.
    std::size_t opened = 0;
    std::uint64_t generation = 0;  // advanced by dispose: older connections are not kept

    // Without recycle_after nothing expires. The limit itself counts as expired: with 30 minutes,
    // a connection opened at 10:00 is refused from 10:30 on. This is checked only on lending and
    // on return, so an old idle connection stays open until one of these reaches it.
    bool expired(const Pooled& p, Clock::time_point now) const {
        return options.recycle_after && now - p.created >= *options.recycle_after;
    }

    // Takes a connection back from a lease. A connection still inside a transaction (its unit
    // of work never finished) is rolled back before anyone else gets it.
    void give_back(Pooled p, std::uint64_t gen, bool discarded) {
        // The rollback talks to the database, so it runs before the lock is taken. The connection
        // still counts as lent meanwhile, which keeps its slot from being given away early. A
        // discarded one is closed without trying a rollback.
        if (!discarded && p.connection->in_transaction()) {
            try {
                p.connection->rollback();
            } catch (const std::exception& e) {
                log()->debug("rollback of a returned connection failed: {}", e.what());
                discarded = true;
            }
        }
        // Declared outside the locked block so that a connection not kept outlives the lock;
        // closing it inside would hold up every other acquire and return.
        Pooled to_close;
        {
            std::lock_guard lock(mutex);
            --lent;
            if (!discarded && gen == generation && idle.size() < options.max_idle && !expired(p, Clock::now())) {
                idle.push_back(std::move(p));
            } else {
                to_close = std::move(p);
            }
        }
        // One return frees one slot, so one waiter is enough. It finds either the idle connection
        // or room to open its own.
        freed.notify_one();
        // to_close closes here, outside the lock.
    }
};

namespace {

// Returning happens in the destructor, so the connection goes back on exceptions too. Copying is
// deleted, which also rules out moves: a second owner would return the connection twice and count
// lent down twice. References from connection() must not be used after the lease ends.
class Lease final : public ConnectionLease {
public:
    Lease(std::shared_ptr<PooledEngine::State> state, Pooled pooled, std::uint64_t gen)
        : state_(std::move(state)), pooled_(std::move(pooled)), gen_(gen) {}
    ~Lease() override { state_->give_back(std::move(pooled_), gen_, discarded_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& connection() override { return *pooled_.connection; }
    // Only marks the connection; it is closed when the lease ends.
    void discard() override { discarded_ = true; }

private:
    std::shared_ptr<PooledEngine::State> state_;
    Pooled pooled_;
    std::uint64_t gen_;
    bool discarded_ = false;
};

}  // namespace

PooledEngine::PooledEngine(Backend backend, Opener open, PoolOptions options)
    : backend_(backend), state_(std::make_shared<State>()) {
    state_->open = std::move(open);
    state_->options = options;
}

// Leases may still be out. Disposing advances the generation, so their connections are closed on
// return instead of being kept in a pool nobody uses.
PooledEngine::~PooledEngine() {
    try {
        dispose();
    } catch (...) {  // closing never throws in practice; a destructor must not
    }
}

std::unique_ptr<ConnectionLease> PooledEngine::acquire() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Fixed once before the loop, so that repeated wake-ups do not extend the wait. It bounds only
    // the wait for a free slot, not the time a ping or an open takes.
    const auto deadline = Clock::now() + s.options.wait_timeout;
    for (;;) {
        while (!s.idle.empty()) {
            // The most recently returned connection goes first, so under light load the same few
            // are reused.
            Pooled p = std::move(s.idle.back());
            s.idle.pop_back();
            if (s.expired(p, Clock::now())) {
                lock.unlock();
                p.connection.reset();
                lock.lock();
                continue;
            }
            // Counted as lent before the lock is released for the ping, so that other threads
            // cannot go past max_open in the meantime. The generation is read under the same lock:
            // if dispose runs from here on, this connection is not kept when it returns.
            ++s.lent;
            const std::uint64_t gen = s.generation;
            lock.unlock();
            if (s.options.ping_before_lend && !p.connection->ping()) {
                // The others were kept as long and most likely went the same way: testing each
                // would cost a timeout apiece against a server that stopped answering.
                log()->debug("pooled connection did not answer; opening a new one");
                p.connection.reset();
                lock.lock();
                --s.lent;
                std::vector<Pooled> stale;
                stale.swap(s.idle);
                lock.unlock();
                stale.clear();
                lock.lock();
                continue;
            }
            return std::make_unique<Lease>(state_, std::move(p), gen);
        }
        // Reached with the lock held and idle empty, so lent alone is compared with max_open. Zero
        // means no limit, and then acquire never waits.
        if (s.options.max_open == 0 || s.lent < s.options.max_open) {
            ++s.lent;
            const std::uint64_t gen = s.generation;
            lock.unlock();
            Pooled p;
            try {
                p.connection = s.open();
                p.created = Clock::now();
            } catch (...) {
                // The slot was reserved before opening; it has to be given back and a waiter
                // woken, or failed opens would use up max_open for good.
                lock.lock();
                --s.lent;
                lock.unlock();
                s.freed.notify_one();
                throw;
            }
            lock.lock();
            ++s.opened;
            lock.unlock();
            return std::make_unique<Lease>(state_, std::move(p), gen);
        }
        // A wake-up promises nothing, since another thread may have taken the slot first; the loop
        // then checks again and waits for what is left of the time.
        if (s.freed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            throw DbError(ErrorKind::busy, 0, "no free database connection within the pool's wait time");
        }
    }
}

// The engine stays usable: a later acquire opens new connections. Lent ones keep working, but one
// lent at generation 0 is closed on return once this has made it 1. The idle ones are swapped out
// under the lock and closed after it.
void PooledEngine::dispose() {
    std::vector<Pooled> closing;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        closing.swap(state_->idle);
    }
    closing.clear();
}

PoolStats PooledEngine::stats() const {
    std::lock_guard lock(state_->mutex);
    return PoolStats{state_->opened, state_->idle.size(), state_->lent};
}

std::shared_ptr<PooledEngine> make_sqlite_engine(const SqliteOptions& options) {
    PoolOptions pool;
    pool.max_idle = SQLITE_MAX_IDLE;
    pool.max_open = 0;  // every concurrent unit of work gets its own connection
    return std::make_shared<PooledEngine>(Backend::sqlite, [options] { return open_sqlite(options); }, pool);
}

// Up to max_open leases exist at once, but only max_idle connections are kept. If the size were 5
// and the overflow 10, the 16th caller would wait, and returns beyond 5 idle ones would be closed.
std::shared_ptr<PooledEngine> make_mysql_engine(const MysqlOptions& options) {
    PoolOptions pool;
    pool.max_idle = MYSQL_POOL_SIZE;
    pool.max_open = MYSQL_POOL_SIZE + MYSQL_MAX_OVERFLOW;
    pool.ping_before_lend = true;
    pool.recycle_after = MYSQL_RECYCLE;
    return std::make_shared<PooledEngine>(Backend::mysql, [options] { return open_mysql(options); }, pool);
}

// The path comes from the application's configuration, not from the argument. The passphrase stays
// unset unless encryption is preferred.
SqliteOptions sqlite_options_for(const DatabaseConfig& /*cfg*/) {
    config::ensure_data_dirs();
    SqliteOptions o;
    o.path = config::db_path();
    if (prefer_encrypted_sqlite()) o.passphrase = load_or_create_sqlite_key();
    return o;
}

// Takes whole seconds of at least 1 and caps them at an hour: "15" gives 15 s, "7200" gives 3600
// s, while "15s", "0" and an empty text give the default.
std::chrono::seconds mysql_io_timeout() {
    const char* raw = std::getenv("TAVRIN_DB_TIMEOUT");
    if (raw == nullptr) return DEFAULT_IO_TIMEOUT;
    char* end = nullptr;
    const long seconds = std::strtol(raw, &end, 10);
    if (end == raw || *end != '\0' || seconds < 1) return DEFAULT_IO_TIMEOUT;
    return std::chrono::seconds(std::min<long>(seconds, 3600));
}

// Splits the comma-separated host setting, keeping its order and dropping blanks and repeats.
// "db1:3307, db2" with port 3310 gives db1 on 3307 and db2 on 3310. The result is never empty,
// which callers rely on when they index it.
std::vector<ServerNode> server_nodes(const DatabaseConfig& cfg) {
    const int default_port = cfg.port == 0 ? DEFAULT_MYSQL_PORT : cfg.port;
    std::vector<ServerNode> out;
    std::size_t start = 0;
    while (start <= cfg.host.size()) {
        std::size_t end = cfg.host.find(',', start);
        if (end == std::string::npos) end = cfg.host.size();
        std::string item = cfg.host.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
        start = end + 1;
        if (item.empty()) continue;
        ServerNode node{item, default_port};
        // "host:port"; an address with several colons (IPv6) names no port of its own.
        const auto colon = item.rfind(':');
        if (colon != std::string::npos && item.find(':') == colon && colon + 1 < item.size()) {
            const std::string digits = item.substr(colon + 1);
            // At most five digits, so that stoi cannot overflow before the range check.
            if (digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
                const int port = std::stoi(digits);
                if (port >= 1 && port <= 65535) node = ServerNode{item.substr(0, colon), port};
            }
        }
        if (std::find(out.begin(), out.end(), node) == out.end()) out.push_back(std::move(node));
    }
    if (out.empty()) out.push_back(ServerNode{"localhost", default_port});
    return out;
}

namespace {

// The node in use, shared by every engine of the process (the setting names one list).
std::mutex g_node_mutex;
// g_node is an index into g_nodes and means nothing for another list, so readers compare the lists
// first. The three change together under the mutex; g_node_move is set exactly while g_node is not
// 0.
std::vector<ServerNode> g_nodes;
std::size_t g_node = 0;
std::optional<NodeMove> g_node_move;

std::string node_text(const ServerNode& n) { return n.host + ":" + std::to_string(n.port); }

// Whether a cluster node takes work: a node cut off from the majority answers, but refuses
// every statement. A server that is no cluster node is always ready.
bool ready_member(Connection& c) {
    try {
        const auto on = c.query("SELECT @@wsrep_on");
        if (on.empty() || on.front().is_null(0) || on.front().get_text(0) != "1") return true;
    } catch (const DbError&) {
        return true;  // no such setting: not a cluster node
    }
    // The row is name and value, so the state is in column 1. An error here is not caught, so the
    // caller can go on to the next node if the link was lost.
    const auto ready = c.query("SHOW STATUS LIKE 'wsrep_ready'");
    return !ready.empty() && ready.front().get_text(1) == "ON";
}

// Starts at the node in use and wraps round: with three nodes and index 2 in use, it tries 2, 0,
// 1. `nodes` must not be empty, as the final throw needs an error from at least one attempt.
std::unique_ptr<Connection> open_first_answering(const MysqlOptions& base, const std::vector<ServerNode>& nodes) {
    std::size_t first = 0;
    {
        std::lock_guard lock(g_node_mutex);
        if (g_nodes == nodes) first = g_node;
    }
    std::optional<DbError> last;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const std::size_t at = (first + k) % nodes.size();
        MysqlOptions o = base;
        o.host = nodes[at].host;
        o.port = nodes[at].port;
        try {
            auto c = open_mysql(o);
            if (!ready_member(*c)) {
                // Caught just below as connection_failed, so a node that is not ready is passed
                // over like one that cannot be reached.
                throw DbError(ErrorKind::connection_failed, 0, "the cluster node " + node_text(nodes[at]) + " is not ready");
            }
            if (k != 0 || first != 0) {
                std::lock_guard lock(g_node_mutex);
                // When several threads move over at once, only the first to record the new node
                // logs it. Being back on node 0 clears the notice.
                if (g_nodes != nodes || g_node != at) {
                    g_node_move.reset();
                    if (at != 0) {
                        g_node_move = NodeMove{node_text(nodes[first]), node_text(nodes[at])};
                        log()->warn("database: {} did not answer: connected to {}", g_node_move->from, g_node_move->to);
                    }
                }
                g_nodes = nodes;
                g_node = at;
            }
            return c;
        } catch (const DbError& e) {
            // Only connection trouble justifies another node; any other error goes straight to the
            // caller.
            if (e.kind() != ErrorKind::connection_failed && e.kind() != ErrorKind::connection_lost) throw;
            log()->debug("database node {} not usable: {}", node_text(nodes[at]), e.what());
            last = e;
        }
    }
    throw *last;
}

}  // namespace

std::optional<NodeMove> server_node_move() {
    std::lock_guard lock(g_node_mutex);
    return g_node_move;
}

// Names the node used just before, not always the first: after A to B to C it reads "B did not
// answer: connected to C". Empty while the first node is in use.
std::string server_node_notice() {
    const auto move = server_node_move();
    return move ? move->from + " did not answer: connected to " + move->to : std::string();
}

std::shared_ptr<PooledEngine> make_mysql_engine(const MysqlOptions& options, std::vector<ServerNode> nodes) {
    {
        // Another setting starts on its own first node, with nothing to say about the last one's.
        std::lock_guard lock(g_node_mutex);
        if (g_nodes != nodes) {
            g_nodes = nodes;
            g_node = 0;
            g_node_move.reset();
        }
    }
    // A single node needs no search, so it gets the plain opener, without the cluster readiness
    // check.
    if (nodes.size() <= 1) {
        MysqlOptions o = options;
        if (!nodes.empty()) {
            o.host = nodes.front().host;
            o.port = nodes.front().port;
        }
        return make_mysql_engine(o);
    }
    PoolOptions pool;
    pool.max_idle = MYSQL_POOL_SIZE;
    pool.max_open = MYSQL_POOL_SIZE + MYSQL_MAX_OVERFLOW;
    pool.ping_before_lend = true;
    pool.recycle_after = MYSQL_RECYCLE;
    return std::make_shared<PooledEngine>(
        Backend::mysql, [options, nodes = std::move(nodes)] { return open_first_answering(options, nodes); }, pool);
}

MysqlOptions mysql_options_for(const DatabaseConfig& cfg, bool include_database) {
    MysqlOptions o;
    o.read_timeout = o.write_timeout = mysql_io_timeout();
    // Connecting gets no more time than a single read, even when the timeout setting is shorter
    // than the connect default.
    o.connect_timeout = std::min(o.connect_timeout, o.read_timeout);
    // The node in use (the first of the setting until a till has gone over to another).
    const std::vector<ServerNode> nodes = server_nodes(cfg);
    std::size_t at = 0;
    {
        std::lock_guard lock(g_node_mutex);
        if (g_nodes == nodes) at = g_node;
    }
    o.host = nodes[at].host;
    o.port = nodes[at].port;
    o.user = cfg.user;
    o.password = cfg.password;
    // Left out when the database may not exist yet, because the server refuses a login that names
    // an unknown one.
    if (include_database) o.database = normalize_database_name(cfg.database);
    return o;
}

std::shared_ptr<Engine> create_engine(const DatabaseConfig& cfg) {
    if (cfg.is_sqlite()) {
        {
            // The local file has no nodes: nothing is said about the server's any more.
            std::lock_guard lock(g_node_mutex);
            g_nodes.clear();
            g_node = 0;
            g_node_move.reset();
        }
        return make_sqlite_engine(sqlite_options_for(cfg));
    }
    // The host and port in these options are replaced from the node list, either here or at each
    // open.
    return make_mysql_engine(mysql_options_for(cfg), server_nodes(cfg));
}

void ensure_database_exists(const DatabaseConfig& cfg) {
    if (cfg.is_sqlite()) {
        config::ensure_data_dirs();
        return;
    }
    // The name cannot be a bound value; it is limited to [A-Za-z0-9_$] before it is spliced.
    const std::string name = normalize_database_name(cfg.database);
    auto conn = open_first_answering(mysql_options_for(cfg, false), server_nodes(cfg));
    conn->begin(true);
    try {
        // IF NOT EXISTS makes this repeatable; a database that is already there keeps its own
        // character set and collation.
        conn->execute_script("CREATE DATABASE IF NOT EXISTS " + quote_identifier(Backend::mysql, name) +
                             " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
        conn->commit();
    } catch (...) {
        try {
            conn->rollback();
        } catch (...) {  // the original error matters more
        }
        throw;
    }
}

// Success is a plain return and failure an exception. It really creates a missing database, and
// through create_engine it can reset the process-wide node choice.
void test_connection(const DatabaseConfig& cfg) {
    ensure_database_exists(cfg);
    auto engine = create_engine(cfg);
    try {
        // The lease ends with this block, also on an exception, so its connection is back in the
        // pool before dispose closes it.
        auto lease = engine->acquire();
        lease->connection().query("SELECT 1");
    } catch (...) {
        engine->dispose();
        throw;
    }
    engine->dispose();
}

}  // namespace tavrin::db
