// The key file "db_key.bin" of the encrypted local database: random bytes whose lower-case hex
// text is the passphrase handed to SQLCipher. It exists only in that file (owner-only) and in
// memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::db {

inline constexpr std::string_view KEY_FILE_NAME = "db_key.bin";
inline constexpr std::size_t KEY_BYTES = 32;      // size of a key the program creates
inline constexpr std::size_t MIN_KEY_BYTES = 16;  // shorter files are not a key

// "db_key.bin" in the current data directory.
std::filesystem::path key_path();

// The passphrase: hex text of the key file's bytes. Without a usable key file it creates one
// of KEY_BYTES random bytes (owner-only), unless the local database already exists, is not
// empty and is not plain: then it throws tavrin::Error("db_key_missing") and touches
// neither file. A key file readable by others is restricted first (std::system_error when that
// fails).
std::string load_or_create_sqlite_key();

// True when the key file exists and holds at least MIN_KEY_BYTES bytes.
bool sqlite_key_exists();

}  // namespace tavrin::db
