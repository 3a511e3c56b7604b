// The SQLite connection, on the SQLCipher build of the SQLite library. One connection is used
// by one thread at a time (the library's own per-connection mutex is off); the engine's pool
// makes sure of that.
#pragma once

#include "tavrin/db/driver.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace tavrin::db {

// The SQL function every connection carries: tavrin_fold(text) is utils::text::fold(text), the
// case and accent folding of the searches.
inline constexpr const char* FOLD_FUNCTION = "tavrin_fold";

struct SqliteOptions {
    std::filesystem::path path;
    // The text passphrase handed to SQLCipher; none opens the file plain.
    std::optional<std::string> passphrase;
    std::chrono::milliseconds busy_timeout{30'000};
    bool create = true;  // create the file when missing
    // The write-ahead log with full syncs: a commit syncs the log once (the rollback journal
    // syncs several times), a kill or power cut keeps every commit, and readers never wait for
    // the writer nor it for them. Off for copies of a database and checks of a copy, which
    // stay single files; a file already in the log's form keeps it whatever this says.
    bool write_ahead_log = true;
};

// Opens (and, when keyed, reads once so that a wrong key shows at once). Throws DbError:
// not_a_database for a wrong key or a file that is no database.
std::unique_ptr<Connection> open_sqlite(const SqliteOptions& options);

// The SQLCipher version the program runs with ("3.4.1"), or empty when the library has no
// codec.
std::string sqlcipher_version();

// The first `bytes` bytes of a file, read through SQLite's own file layer (which keeps the
// descriptor open while this process holds locks on the file, so no lock of an open
// connection is dropped by the read); nullopt when the file cannot be opened or is shorter.
std::optional<std::string> read_sqlite_file_header(const std::filesystem::path& path, std::size_t bytes);

// The raw handle of a connection made by open_sqlite (for backups and tests); nullptr for any
// other connection.
sqlite3* sqlite_handle(Connection& connection);

}  // namespace tavrin::db
