// The engines behind create_engine: a pool of open connections to one database, lent to one
// unit of work at a time.
#pragma once

#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/db/sqlite_driver.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::db {

struct PoolOptions {
    std::size_t max_idle = 5;           // connections kept open while nobody uses them
    std::size_t max_open = 0;           // connections lent at once; 0 = no limit
    bool ping_before_lend = false;      // test a kept connection before lending it
    std::optional<std::chrono::seconds> recycle_after;  // replace connections older than this
    std::chrono::seconds wait_timeout{30};              // wait for a free connection at most this
};

struct PoolStats {
    std::size_t opened = 0;  // connections opened since the engine was made
    std::size_t idle = 0;    // kept open now
    std::size_t lent = 0;    // lent now
};

// A pool of connections made by `open`. Thread-safe.
class PooledEngine final : public Engine {
public:
    using Opener = std::function<std::unique_ptr<Connection>()>;
    PooledEngine(Backend backend, Opener open, PoolOptions options);
    ~PooledEngine() override;

    Backend backend() const override { return backend_; }
    std::unique_ptr<ConnectionLease> acquire() override;
    void dispose() override;
    PoolStats stats() const;

    struct State;

private:
    Backend backend_;
    std::shared_ptr<State> state_;
};

// The local file's engine: connections kept for reuse (opening an encrypted file costs the key
// derivation), one per concurrent unit of work.
inline constexpr std::size_t SQLITE_MAX_IDLE = 4;
std::shared_ptr<PooledEngine> make_sqlite_engine(const SqliteOptions& options);

// The server engine: 5 connections kept, up to 10 more lent on demand, each tested before it
// is lent and replaced after 280 s.
inline constexpr std::size_t MYSQL_POOL_SIZE = 5;
inline constexpr std::size_t MYSQL_MAX_OVERFLOW = 10;
inline constexpr std::chrono::seconds MYSQL_RECYCLE{280};
std::shared_ptr<PooledEngine> make_mysql_engine(const MysqlOptions& options);

// One server of the setting. The setting's host may name several nodes of a cluster, in the
// order they are tried, separated by commas, each with its own ":port" or the setting's port:
// "db1, db2:3307, 10.0.0.3". A till connects to the first that answers and stays there.
struct ServerNode {
    std::string host;
    int port = 0;
    friend bool operator==(const ServerNode&, const ServerNode&) = default;
};
std::vector<ServerNode> server_nodes(const DatabaseConfig& cfg);

// The server engine over several nodes: a connection is opened to the node in use, and when that
// one does not answer (or, on a cluster, is not a ready member) to the next ones in turn, which
// then stays in use. `options` gives everything but the node.
std::shared_ptr<PooledEngine> make_mysql_engine(const MysqlOptions& options, std::vector<ServerNode> nodes);

// Makes `engine` the process-wide engine (see get_engine) until the next reset or
// reconfiguration: one built elsewhere for the saved setting, or one standing in front of it.
void use_engine(std::shared_ptr<Engine> engine);

// A line for the footer once a till has gone over to another node ("db1:3306 did not answer:
// connected to db2:3306"), empty while it works on the first; process-wide.
std::string server_node_notice();

// The same as parts: the node that did not answer and the one the till went over to; none while
// it works on the first.
struct NodeMove {
    std::string from;
    std::string to;
};
std::optional<NodeMove> server_node_move();

// How long one read or write with the server may take: TAVRIN_DB_TIMEOUT in whole seconds
// (1..3600), else DEFAULT_IO_TIMEOUT. The connect timeout is never longer.
std::chrono::seconds mysql_io_timeout();

// The connection options for a saved setting (reads the key file for an encrypted local file).
SqliteOptions sqlite_options_for(const DatabaseConfig& cfg);
MysqlOptions mysql_options_for(const DatabaseConfig& cfg, bool include_database = true);

}  // namespace tavrin::db
