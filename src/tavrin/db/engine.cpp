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

struct Pooled {
    std::unique_ptr<Connection> connection;
    Clock::time_point created;
};

}  // namespace

struct PooledEngine::State {
    PooledEngine::Opener open;
    PoolOptions options;
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::vector<Pooled> idle;  // most recently returned last
    std::size_t lent = 0;
    std::size_t opened = 0;
    std::uint64_t generation = 0;  // advanced by dispose: older connections are not kept

    bool expired(const Pooled& p, Clock::time_point now) const {
        return options.recycle_after && now - p.created >= *options.recycle_after;
    }

    // Takes a connection back from a lease. A connection still inside a transaction (its unit
    // of work never finished) is rolled back before anyone else gets it.
    void give_back(Pooled p, std::uint64_t gen, bool discarded) {
        if (!discarded && p.connection->in_transaction()) {
            try {
                p.connection->rollback();
            } catch (const std::exception& e) {
                log()->debug("rollback of a returned connection failed: {}", e.what());
                discarded = true;
            }
        }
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
        freed.notify_one();
        // to_close closes here, outside the lock.
    }
};

namespace {

class Lease final : public ConnectionLease {
public:
    Lease(std::shared_ptr<PooledEngine::State> state, Pooled pooled, std::uint64_t gen)
        : state_(std::move(state)), pooled_(std::move(pooled)), gen_(gen) {}
    ~Lease() override { state_->give_back(std::move(pooled_), gen_, discarded_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& connection() override { return *pooled_.connection; }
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

PooledEngine::~PooledEngine() {
    try {
        dispose();
    } catch (...) {  // closing never throws in practice; a destructor must not
    }
}

std::unique_ptr<ConnectionLease> PooledEngine::acquire() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto deadline = Clock::now() + s.options.wait_timeout;
    for (;;) {
        while (!s.idle.empty()) {
            Pooled p = std::move(s.idle.back());
            s.idle.pop_back();
            if (s.expired(p, Clock::now())) {
                lock.unlock();
                p.connection.reset();
                lock.lock();
                continue;
            }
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
        if (s.options.max_open == 0 || s.lent < s.options.max_open) {
            ++s.lent;
            const std::uint64_t gen = s.generation;
            lock.unlock();
            Pooled p;
            try {
                p.connection = s.open();
                p.created = Clock::now();
            } catch (...) {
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
        if (s.freed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            throw DbError(ErrorKind::busy, 0, "no free database connection within the pool's wait time");
        }
    }
}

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

std::shared_ptr<PooledEngine> make_mysql_engine(const MysqlOptions& options) {
    PoolOptions pool;
    pool.max_idle = MYSQL_POOL_SIZE;
    pool.max_open = MYSQL_POOL_SIZE + MYSQL_MAX_OVERFLOW;
    pool.ping_before_lend = true;
    pool.recycle_after = MYSQL_RECYCLE;
    return std::make_shared<PooledEngine>(Backend::mysql, [options] { return open_mysql(options); }, pool);
}

SqliteOptions sqlite_options_for(const DatabaseConfig& /*cfg*/) {
    config::ensure_data_dirs();
    SqliteOptions o;
    o.path = config::db_path();
    if (prefer_encrypted_sqlite()) o.passphrase = load_or_create_sqlite_key();
    return o;
}

std::chrono::seconds mysql_io_timeout() {
    const char* raw = std::getenv("TAVRIN_DB_TIMEOUT");
    if (raw == nullptr) return DEFAULT_IO_TIMEOUT;
    char* end = nullptr;
    const long seconds = std::strtol(raw, &end, 10);
    if (end == raw || *end != '\0' || seconds < 1) return DEFAULT_IO_TIMEOUT;
    return std::chrono::seconds(std::min<long>(seconds, 3600));
}

MysqlOptions mysql_options_for(const DatabaseConfig& cfg, bool include_database) {
    MysqlOptions o;
    o.read_timeout = o.write_timeout = mysql_io_timeout();
    o.connect_timeout = std::min(o.connect_timeout, o.read_timeout);
    o.host = cfg.host.empty() ? std::string("localhost") : cfg.host;
    o.port = cfg.port == 0 ? DEFAULT_MYSQL_PORT : cfg.port;
    o.user = cfg.user;
    o.password = cfg.password;
    if (include_database) o.database = normalize_database_name(cfg.database);
    return o;
}

std::shared_ptr<Engine> create_engine(const DatabaseConfig& cfg) {
    if (cfg.is_sqlite()) return make_sqlite_engine(sqlite_options_for(cfg));
    return make_mysql_engine(mysql_options_for(cfg));
}

void ensure_database_exists(const DatabaseConfig& cfg) {
    if (cfg.is_sqlite()) {
        config::ensure_data_dirs();
        return;
    }
    // The name cannot be a bound value; it is limited to [A-Za-z0-9_$] before it is spliced.
    const std::string name = normalize_database_name(cfg.database);
    auto conn = open_mysql(mysql_options_for(cfg, false));
    conn->begin(true);
    try {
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

void test_connection(const DatabaseConfig& cfg) {
    ensure_database_exists(cfg);
    auto engine = create_engine(cfg);
    try {
        auto lease = engine->acquire();
        lease->connection().query("SELECT 1");
    } catch (...) {
        engine->dispose();
        throw;
    }
    engine->dispose();
}

}  // namespace tavrin::db
