// The terminal's HTTP client of the sync host: one call per route. One client keeps its
// connection (and over HTTPS its TLS session) open from call to call while the host keeps it,
// so a cycle of a few dozen calls pays one handshake, not one per call. Calls on one client
// run one after the other, never at once.
//
// Base URLs are "http://host[:port]" or "https://host[:port]" (trailing "/" ignored). Over HTTPS
// the host's self-signed certificate is pinned: registration records the SHA-256 of its DER
// (shown on both sides for comparison), and every later call refuses a host whose certificate
// has another digest before anything, the token included, is sent. Redirects are not followed:
// a 3xx answer, like a 4xx/5xx one or a body that is not a JSON object, is a SyncClientError.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::sync {

// Per phase of a request: connecting, sending, waiting for and reading the reply.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};
// The most bytes of one reply read from the host, as the host takes no bigger request: a reply
// beyond it is SyncClientError "reply_too_large", read no further.
inline constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;

// Codes: "server_url_missing", "invalid_server_url", "http_<status>" (detail: the first 200
// characters of the body), "transport_error" (detail: the transport's message),
// "certificate_changed" (the host's certificate is not the pinned one), "certificate_not_pinned"
// (a paired terminal without pin on HTTPS), "invalid_reply" (a body that is not a JSON object).
class SyncClientError : public Error {
public:
    using Error::Error;
};

class SyncClient {
public:
    // The given settings, or those stored now.
    explicit SyncClient(std::optional<SyncConfig> cfg = std::nullopt,
                        std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    ~SyncClient();
    SyncClient(SyncClient&&) noexcept;
    SyncClient& operator=(SyncClient&&) noexcept;

    nlohmann::json status();
    // The reply holds "api_token" and "organization_public_id"; certificate_sha256() then holds
    // the digest the caller stores with the token.
    nlohmann::json register_device(std::string_view device_id, std::string_view device_name,
                                   std::string_view username, std::string_view pin);
    nlohmann::json pull(std::string_view entity, std::string_view since = {}, int limit = 500);
    // The organisation's records stamped on the host after `after_seq`, in stamp order; the reply
    // adds "last_seq", the stamp to ask after next. The host leaves out what this till pushed
    // itself unless `full` asks for everything (a database that lost its copy of them).
    nlohmann::json pull_changes(std::string_view entity, std::int64_t after_seq, int limit = 500, bool full = false);
    // The reply holds "acked_public_ids", "refused" (entity, public_id, reason) and
    // "assigned_numbers" (sale key -> the number the host gave it).
    nlohmann::json push(const nlohmann::json& records);
    nlohmann::json allocate_numbers(std::string_view doc_type, int count, std::string_view organization_public_id);

    // The SHA-256 (64 lower-case hex digits) of the certificate the host showed on the last
    // HTTPS call; empty after a plain HTTP call.
    const std::string& certificate_sha256() const { return seen_sha256_; }
    const SyncConfig& config() const { return cfg_; }

private:
    nlohmann::json request(std::string_view method, const std::string& path, const nlohmann::json* body,
                           bool pin_required);

    struct Connection;
    Connection& connection();

    SyncConfig cfg_;
    std::chrono::milliseconds timeout_;
    std::string seen_sha256_;
    std::unique_ptr<Connection> connection_;
};

// "ab:cd:..." display form of a 64-digit digest, for comparing both sides by eye.
std::string format_fingerprint(std::string_view sha256_hex);

}  // namespace tavrin::sync
