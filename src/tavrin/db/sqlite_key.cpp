#include "tavrin/error.hpp"
#include "tavrin/db/sqlite_key.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/hex.hpp"
#include "tavrin/utils/secure_file.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tavrin::db {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.db.sqlite_key"); }

// True when the local database holds data that only the lost key could open.
bool encrypted_database_exists() {
    const fs::path db = config::db_path();
    std::error_code ec;
    if (!fs::exists(db, ec) || ec) return false;
    auto size = fs::file_size(db, ec);
    if (!ec && size == 0) return false;
    return !is_plain_sqlite_file(db);
}

}  // namespace

fs::path key_path() { return config::data_dir() / KEY_FILE_NAME; }

std::string load_or_create_sqlite_key() {
    config::ensure_data_dirs();
    const fs::path path = key_path();
    std::optional<std::string> bytes = utils::read_file(path);
    if (bytes) {
        utils::tighten_private_file(path);
        if (bytes->size() >= MIN_KEY_BYTES) {
            std::string pass = utils::to_hex(*bytes);
            OPENSSL_cleanse(bytes->data(), bytes->size());
            return pass;
        }
    }
    // A new key would make the existing encrypted database unreadable for good: stop instead,
    // so the right key file can still be put back.
    if (encrypted_database_exists()) {
        log()->error("{} is missing or too short while the encrypted database {} exists; no new key is made",
                     path.string(), config::db_path().string());
        throw tavrin::Error("db_key_missing");
    }
    if (bytes) log()->warn("db_key.bin too short — regenerating");
    std::string key(KEY_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("random source failed while creating the database key");
    }
    bool created = true;
    try {
        if (bytes) {
            utils::write_private_file(path, key);  // replaces the unusable one
        } else {
            // Created only if still absent: a process starting at the same moment may have
            // made its key first, and then that one is the key of the database.
            created = utils::create_private_file(path, key);
        }
    } catch (...) {
        OPENSSL_cleanse(key.data(), key.size());
        throw;
    }
    if (!created) {
        OPENSSL_cleanse(key.data(), key.size());
        std::optional<std::string> theirs = utils::read_file(path);
        if (!theirs || theirs->size() < MIN_KEY_BYTES) throw std::runtime_error("db_key_missing");
        std::string pass = utils::to_hex(*theirs);
        OPENSSL_cleanse(theirs->data(), theirs->size());
        return pass;
    }
    std::string pass = utils::to_hex(key);
    OPENSSL_cleanse(key.data(), key.size());
    log()->info("Created SQLite encryption key at {}", path.string());
    return pass;
}

bool sqlite_key_exists() {
    std::error_code ec;
    const fs::path path = key_path();
    if (!fs::is_regular_file(path, ec) || ec) return false;
    auto size = fs::file_size(path, ec);
    return !ec && size >= MIN_KEY_BYTES;
}

}  // namespace tavrin::db
