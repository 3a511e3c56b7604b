// Multi-terminal settings of this installation, kept in "sync_config.json" in the data directory,
// outside the database (the backend choice reads them before any database is open).
//
// The file is one JSON object with the fields of SyncConfig as keys, in field order,
// indented by 2 spaces, every character outside ASCII written as a \u escape, no final newline.
// It holds the terminal's API token, so it is written owner-only (0600 from creation, replaced
// atomically) and tightened to 0600 when found wider. The token is never logged.
//
// Reading never fails: a missing file gives the defaults, a broken one the defaults plus a
// warning on the logger "tavrin.sync.config". Saves and every load-modify-save of this process
// are serialised by one lock, so a status update never writes back settings that a concurrent
// save has just replaced.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::sync {

inline constexpr std::string_view SYNC_CONFIG_FILE_NAME = "sync_config.json";
inline constexpr int DEFAULT_LISTEN_PORT = 8765;
inline constexpr int DEFAULT_AUTO_SYNC_INTERVAL_SEC = 120;
inline constexpr std::string_view DEFAULT_LISTEN_ADDRESS = "0.0.0.0";

// The two values of SyncConfig::mode.
struct SyncMode {
    static constexpr std::string_view STANDALONE = "standalone";
    static constexpr std::string_view TERMINAL = "terminal";
};

struct SyncConfig {
    std::string mode{SyncMode::STANDALONE};
    bool host_enabled = false;
    int listen_port = DEFAULT_LISTEN_PORT;
    std::string server_url;  // host API base URL; callers strip trailing "/" before saving it
    std::string api_token;   // bearer token from registration: a secret
    std::string device_id;   // UUID-4 text, 36 characters
    std::string device_name;
    bool auto_sync = true;
    int auto_sync_interval_sec = DEFAULT_AUTO_SYNC_INTERVAL_SEC;
    std::string last_sync_at;  // ISO 8601 UTC time of the last successful cycle
    std::string last_error;    // text of the last cycle error; empty after a success
    // After the eleven fields above, written last and only when not at their default:
    // SHA-256 of the host certificate's DER as 64 lower-case hex digits, pinned at registration
    // over HTTPS; a host showing another certificate is refused.
    std::string server_cert_sha256;
    std::string listen_address{DEFAULT_LISTEN_ADDRESS};  // address the host API binds to

    // Sets a new UUID-4 device id when the current one is empty or blank.
    void ensure_device_id();

    // Mode "terminal" with a server URL that is not blank.
    bool is_terminal() const;
    // A terminal that holds a token: only such an installation runs cycles and number blocks.
    bool is_paired() const;
    // Mode "terminal" with a token, whatever the URL: the change hooks queue changes then.
    bool is_sync_active() const;
    bool is_host() const { return host_enabled; }
    bool sync_enabled() const { return is_terminal() || is_host(); }

    bool operator==(const SyncConfig&) const = default;
};

// The base URL as used: trimmed, every trailing "/" removed.
std::string normalize_server_url(std::string_view url);

// The data directory's "sync_config.json".
std::filesystem::path config_path();

// All defaults with a new device id; writes nothing.
SyncConfig default_sync_config();

// The settings as stored now, read afresh. Never throws. An empty stored device id is replaced
// by a new one in memory only, so until the next save every load gives another id.
SyncConfig load_sync_config();

// Creates the data folders, fills an empty device id and writes all fields, replacing the
// file. When the stored base URL differs from the new one, a token and certificate pin equal to
// the stored ones are cleared (the terminal registers again with the new host). Returns what was written. File-system errors (std::system_error,
// std::filesystem::filesystem_error) reach the caller.
SyncConfig save_sync_config(SyncConfig cfg);

// Loads, applies `change` and saves, all under the save lock. Returns what was written.
SyncConfig update_sync_config(const std::function<void(SyncConfig&)>& change);

// The device id the settings file keeps, saved there first when there is no file or it has no id,
// so it outlives the process (a till's key on the shop's server). A file that cannot be read as
// settings is left alone and a fresh id given. File-system errors reach the caller.
std::string kept_device_id();

// The outcome of a sync cycle: update_sync_status({.last_sync_at = now}) after a success,
// update_sync_status({.last_error = text}) after a failure.
// A success that only moves the time of the last sync on from the success this process last wrote
// is held in memory (every load of the settings shows it) and reaches the file with the next
// write of the settings, at the next change of the outcome, once `file_interval` has passed since
// the file last got a time, or at flush_sync_status: rewriting and syncing the file on every
// empty cycle cost more than the cycle.
inline constexpr std::chrono::seconds SYNC_STATUS_FILE_INTERVAL{600};

struct SyncStatus {
    std::string last_sync_at{};  // set only when not empty
    std::string last_error{};    // always set; empty clears it
    std::chrono::seconds file_interval = SYNC_STATUS_FILE_INTERVAL;
};

// Load-modify-save of the status fields under the save lock (a held success aside, see above).
// Returns the settings as a load now gives them.
SyncConfig update_sync_status(const SyncStatus& status = {});

// Writes a success time still held in memory to the file (when the sync loop stops).
void flush_sync_status();

// The settings for hot paths (the change hooks run on every change of a record): the file is
// parsed again only when its identity, size, modification or change time differs from the
// cached copy, or the data directory moved; save_sync_config refreshes the copy itself. While
// the file is missing the copy is the defaults with one fixed device id. Thread-safe; never throws.
// Only changes made by another process within one file-system time tick and keeping the same
// size and inode can go unseen; this process's writes always refresh the copy.
std::shared_ptr<const SyncConfig> cached_sync_config();

}  // namespace tavrin::sync
