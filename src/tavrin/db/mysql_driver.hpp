// The MariaDB/MySQL connection on Connector/C prepared statements. Every connection talks
// utf8mb4, runs in strict mode (a value that does not fit its column is an error, never
// clamped) and keeps its session time zone at UTC, so DATETIME values are UTC as stored.
#pragma once

#include "tavrin/db/driver.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::db {

inline constexpr std::chrono::seconds DEFAULT_IO_TIMEOUT{15};

struct MysqlOptions {
    std::string host = "localhost";
    int port = 3306;
    std::string user;
    std::string password;
    std::string database;  // empty: connect without choosing a database
    std::chrono::seconds connect_timeout{10};
    // Each read or write on the link waits at most this long, so a server that stops answering
    // mid-statement fails the statement instead of holding its caller for good.
    std::chrono::seconds read_timeout{DEFAULT_IO_TIMEOUT};
    std::chrono::seconds write_timeout{DEFAULT_IO_TIMEOUT};
};

// Under long work (db/long_work.hpp) a statement's read waits for as long as the server is still
// running it, asked once every read_timeout over a watching connection, but never longer than this.
inline constexpr std::chrono::hours LONG_WORK_READ_LIMIT{8};

// The error of a failed call: the statement's text and code when it holds either, otherwise the
// connection's; the message is "mysql: <text> (error <code>)" and never a bare prefix, even
// when neither holds a text.
DbError mysql_error_of(unsigned int statement_code, std::string_view statement_text, unsigned int connection_code,
                       std::string_view connection_text);

// Connects; throws DbError (connection_failed when the server cannot be reached or refuses
// the login). A read or write that outlasts its timeout fails with NO_ANSWER_MESSAGE (kind
// connection_lost, or connection_failed while connecting), or STILL_WORKING_MESSAGE when the
// server answers a second connection at once and was still running the statement: a prepared
// statement is then stopped on the server (KILL QUERY), a script (schema changes) left to finish.
// The link is then closed and the unit of work on it lost. A statement run under long work is
// waited for instead while the server works on it, its long work told how long it has waited; a
// server that stops answering the watch's question ends it with NO_ANSWER_MESSAGE.
std::unique_ptr<Connection> open_mysql(const MysqlOptions& options);

}  // namespace tavrin::db
