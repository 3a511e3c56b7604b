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

struct MysqlOptions {
    std::string host = "localhost";
    int port = 3306;
    std::string user;
    std::string password;
    std::string database;  // empty: connect without choosing a database
    std::chrono::seconds connect_timeout{10};
};

// The error of a failed call: the statement's text and code when it holds either, otherwise the
// connection's; the message is "mysql: <text> (error <code>)" and never a bare prefix, even
// when neither holds a text.
DbError mysql_error_of(unsigned int statement_code, std::string_view statement_text, unsigned int connection_code,
                       std::string_view connection_text);

// Connects; throws DbError (connection_failed when the server cannot be reached or refuses
// the login).
std::unique_ptr<Connection> open_mysql(const MysqlOptions& options);

}  // namespace tavrin::db
