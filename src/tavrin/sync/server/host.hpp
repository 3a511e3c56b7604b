// The sync host's HTTP API, served by this process on a worker thread: terminals register with
// a supervisor's name and PIN and get a bearer token, then reserve blocks of document numbers
// (and, later, pull and push records). Every request runs in a unit of work of its own.
//
// HTTPS by default, with the host's self-signed certificate (tls.hpp); plain HTTP when
// TAVRIN_SYNC_PLAIN_HTTP=1, for a trusted wired network or loopback. Error answers are
// {"detail": code} and never echo what was sent; an unexpected error answers 500 with a generic
// body and is logged here.
#pragma once

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/setting_declarations.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sync::server {

inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;
inline constexpr int MAX_BLOCK_COUNT = 500;
// Failed registrations allowed per address (and per user name from it) before its answers are
// delayed.
inline constexpr int REGISTER_FREE_FAILURES = 5;
inline constexpr std::chrono::minutes REGISTER_DELAY_CAP{5};

struct ServerOptions {
    int port = DEFAULT_LISTEN_PORT;  // 0: any free port (see server_port)
    std::string bind_address;        // empty: the setting (default 0.0.0.0)
    std::shared_ptr<db::Engine> engine;  // null: the process-wide engine
    std::optional<bool> plain_http;      // none: TAVRIN_SYNC_PLAIN_HTTP
    std::filesystem::path tls_dir;       // empty: the data directory
    std::chrono::milliseconds register_delay_base{1000};  // first delay after the free failures
};

// Starts the API unless it already runs. Brings the change log up to date first and keeps it
// on while the API runs (records.hpp). Binds before returning, so a taken port or a missing
// certificate gives false (logged). Logs "Sync server starting on port N".
bool start_sync_server(int port = DEFAULT_LISTEN_PORT);
bool start_sync_server(const ServerOptions& options);
// Stops the listener, waits for the requests in progress and joins the thread.
void stop_sync_server();
bool is_server_running();

struct HostSettingsSaved {
    SyncConfig saved;
    bool running = false;  // the API runs now
    bool ok = true;        // false: the switch is on but the API could not start (logged)
};

// The port the API listens on as the settings page takes it: a whole number held to the ports a
// program may open without privileges; text that is no number gives the default.
inline constexpr services::settings::IntSetting LISTEN_PORT{"listen_port", DEFAULT_LISTEN_PORT, 1024, 65535, true,
                                                            "settings.sync_host_port"};

// The sync settings' save for `actor`, who needs manage_settings (domain::PermissionError
// otherwise, before anything changes): applies `edit` to the stored settings and, when `follow`
// (a host on the server backend), makes the API follow the saved switch at once: on starts it
// on the saved port (restarting one that listens on another), off stops it.
HostSettingsSaved save_host_settings(const domain::SessionUser& actor, const std::function<void(SyncConfig&)>& edit,
                                     bool follow);
// The bound port while running, else 0.
int server_port();
// The SHA-256 of the certificate served (64 hex digits), empty for plain HTTP or when stopped:
// shown on the host for comparison with what the terminal pinned.
std::string server_certificate_sha256();

// --- Devices -------------------------------------------------------------------------------------

// 64 lower-case hex digits of the SHA-256 of the token's bytes.
std::string hash_token(std::string_view token);
// 32 secure random bytes in unpadded URL-safe base64 (43 characters).
std::string new_token();

struct Device {
    std::int64_t id = 0;
    std::string device_id;
    std::int64_t organization_id = 0;
};

// Creates the device or, for a known device id, gives it the name and a new token, turns it on
// and refreshes last_seen_at. Only the token's digest is stored. Returns the token. A known
// device of another organisation is never re-bound: Error "device_registered_elsewhere".
std::string register_device(db::Session& session, std::string_view device_id, std::string_view name,
                            std::int64_t organization_id);

// The active device holding this token (last_seen_at refreshed), or none.
std::optional<Device> authenticate(db::Session& session, std::string_view bearer);

// Cuts `count` numbers (1..500) of the organisation's series `doc_type` (one of the eleven
// series codes, any letter case) from the host's own series, under the series lock.
// Error "invalid_doc_type" / "invalid_count" otherwise.
std::vector<std::string> allocate_on_server(db::Session& session, std::int64_t organization_id,
                                            std::string_view doc_type, std::int64_t count);

}  // namespace tavrin::sync::server
