// The connection setting: which backend holds the data, and how to reach it. Saved in
// "db_config.json" in the data directory (owner-only: it holds the server password).
#pragma once

#include "tavrin/db/driver.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::db {

inline constexpr std::string_view DB_CONFIG_FILE_NAME = "db_config.json";
inline constexpr std::string_view DEFAULT_DATABASE_NAME = "tavrin";
inline constexpr int DEFAULT_MYSQL_PORT = 3306;

struct DatabaseConfig {
    std::string host = "localhost";
    int port = DEFAULT_MYSQL_PORT;
    std::string user = "root";
    std::string password;
    std::string database = std::string(DEFAULT_DATABASE_NAME);
    std::string backend = "mysql";  // "mysql" or "sqlite"
    bool configured = false;

    // True when `backend`, lower-cased, is "sqlite" (an empty backend counts as "mysql").
    bool is_sqlite() const;
    Backend backend_kind() const { return is_sqlite() ? Backend::sqlite : Backend::mysql; }

    // The address of the database. SQLite: "sqlite:///<abs path>" for a plain file, or
    // "sqlcipher://:<passphrase>@/<abs path>" for an encrypted one (this creates the key file
    // when needed). MySQL: "mysql://user[:password]@host:port/database?charset=utf8mb4" with
    // user and password form-escaped. It carries secrets: never log or show it.
    std::string connection_url(bool include_database = true) const;

    // One line without the password: "sqlite:tavrin.db (encrypted)" or "user@host:port/db".
    std::string display_summary() const;

    friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

// "db_config.json" in the current data directory.
std::filesystem::path config_path();

// The setting of the local file: backend "sqlite", host, user and password empty, port 0.
DatabaseConfig default_sqlite_config(bool configured = true);

// Reads "db_config.json" afresh (creating the data folders first). A missing, unreadable or
// malformed file reads as the unconfigured defaults; a file readable by others is restricted
// to its owner first (std::system_error when that fails).
DatabaseConfig load_db_config();

// Writes every field to "db_config.json", owner-only from the start, replacing the file. The
// database name is normalised first (see normalize_database_name); throws
// tavrin::Error("invalid_database_name") or the file system's std::system_error.
void save_db_config(const DatabaseConfig& cfg);

// The `configured` flag of load_db_config().
bool is_configured();

// The server database name as used everywhere (CREATE DATABASE, the connection, dumps):
// backticks removed; an empty name is "tavrin"; the rest must be 1-64 of [A-Za-z0-9_$], else
// tavrin::Error("invalid_database_name").
std::string normalize_database_name(std::string_view name);

// URL form encoding: a blank becomes "+", every byte other than letters, digits and "_.-~" a
// percent escape.
std::string form_escape(std::string_view text);

// The file as JSON text, exactly as save_db_config writes it.
std::string serialize_db_config(const DatabaseConfig& cfg);

}  // namespace tavrin::db

namespace tavrin::db {

// True when TAVRIN_DB_PLAIN, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool use_plain_sqlite();

// True when the SQLite library in use has SQLCipher's encryption.
bool sqlcipher_available();

// True when `path` is an existing regular file of at least 16 bytes that begins with
// "SQLite format 3"; false otherwise and on any file-system error.
bool is_plain_sqlite_file(const std::filesystem::path& path);
bool is_plain_sqlite_file();  // the local database file of the data directory

// Whether the local file is opened encrypted: false when plain use is forced or SQLCipher is
// missing, false (with a warning) when the existing file is plain, true otherwise.
bool prefer_encrypted_sqlite();

}  // namespace tavrin::db
