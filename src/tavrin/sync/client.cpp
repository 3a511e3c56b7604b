#include "tavrin/sync/client.hpp"

#include "tavrin/sync/entities.hpp"
#include "tavrin/utils/hex.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

namespace tavrin::sync {
namespace {

namespace text = utils::text;
using nlohmann::json;

struct BaseUrl {
    bool https = false;
    std::string host;
    int port = 0;
};

BaseUrl parse_base_url(std::string_view raw) {
    const std::string url = normalize_server_url(raw);
    if (url.empty()) throw SyncClientError("server_url_missing");
    BaseUrl out;
    std::string_view rest = url;
    const std::string lower = text::to_lower_ascii(url.substr(0, 8));
    if (lower.starts_with("https://")) {
        out.https = true;
        rest.remove_prefix(8);
    } else if (lower.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        throw SyncClientError("invalid_server_url");
    }
    out.port = out.https ? 443 : 80;
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {  // [IPv6]:port
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw SyncClientError("invalid_server_url");
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw SyncClientError("invalid_server_url");
            port = after.substr(1);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // Only scheme, address and port: a path, query or user part would be silently misused.
    if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) throw SyncClientError("invalid_server_url");
    if (!port.empty() || rest.ends_with(':')) {
        int p = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
            throw SyncClientError("invalid_server_url");
        }
        out.port = p;
    }
    out.host = std::string(host);
    return out;
}

// The pin check runs inside the TLS handshake, so a host with another certificate is dropped
// before the request (and its token) is sent.
struct PinState {
    std::string expected;  // empty: accept and record
    std::string seen;
};

int verify_pinned(X509_STORE_CTX* store, void* arg) {
    auto* state = static_cast<PinState*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (cert == nullptr) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return 0;
    state->seen = utils::to_hex(md, n);
    if (state->expected.empty()) return 1;
    return CRYPTO_memcmp(state->seen.data(), state->expected.data(),
                         std::min(state->seen.size(), state->expected.size())) == 0 &&
                   state->seen.size() == state->expected.size()
               ? 1
               : 0;
}

std::string percent_encode(std::string_view s) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 0x0f];
        }
    }
    return out;
}

std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

// The open connection: the transport keeps its socket (and TLS session) between calls and
// opens a new one when the host has closed it; the pin is checked in every handshake.
struct SyncClient::Connection {
    BaseUrl base;
    PinState pin;  // the handshake's callback points here: the connection is never moved
    std::unique_ptr<httplib::ClientImpl> client;
    bool used = false;
};

SyncClient::SyncClient(std::optional<SyncConfig> cfg, std::chrono::milliseconds timeout)
    : cfg_(cfg ? std::move(*cfg) : load_sync_config()), timeout_(timeout) {}

SyncClient::~SyncClient() = default;
SyncClient::SyncClient(SyncClient&&) noexcept = default;
SyncClient& SyncClient::operator=(SyncClient&&) noexcept = default;

SyncClient::Connection& SyncClient::connection() {
    if (connection_) return *connection_;
    auto c = std::make_unique<Connection>();
    c->base = parse_base_url(cfg_.server_url);
    c->pin.expected = text::to_lower_ascii(text::trim(cfg_.server_cert_sha256));
    if (c->base.https) {
        auto tls = std::make_unique<httplib::SSLClient>(c->base.host, c->base.port);
        // The host's certificate is self-signed: trust comes from the pin, not from a CA.
        tls->enable_server_certificate_verification(false);
        SSL_CTX* ctx = tls->ssl_context();
        if (ctx == nullptr) throw SyncClientError("transport_error", "tls_unavailable");
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &verify_pinned, &c->pin);
        c->client = std::move(tls);
    } else {
        c->client = std::make_unique<httplib::ClientImpl>(c->base.host, c->base.port);
    }
    c->client->set_connection_timeout(timeout_);
    c->client->set_read_timeout(timeout_);
    c->client->set_write_timeout(timeout_);
    c->client->set_keep_alive(true);
    // Small requests and answers: no waiting on the peer's delayed acknowledgement.
    c->client->set_tcp_nodelay(true);
    c->client->set_follow_location(false);
    connection_ = std::move(c);
    return *connection_;
}

json SyncClient::request(std::string_view method, const std::string& path, const json* body, bool pin_required) {
    const BaseUrl base = parse_base_url(cfg_.server_url);
    seen_sha256_.clear();
    // A token must never go to a host whose certificate was not compared at registration.
    if (base.https && pin_required && text::trim(cfg_.server_cert_sha256).empty()) {
        throw SyncClientError("certificate_not_pinned");
    }
    Connection& conn = connection();

    httplib::Headers headers{{"Accept", "application/json"}};
    if (!cfg_.api_token.empty()) headers.emplace("Authorization", "Bearer " + cfg_.api_token);

    // The reply is read into a bounded buffer as it comes: a peer's endless reply stops at the cap.
    std::string received;
    bool too_large = false;
    auto send = [&] {
        httplib::Request req;
        req.method = std::string(method);
        req.path = path;
        req.headers = headers;
        if (method != "GET") {
            req.body = body ? body->dump() : std::string("{}");
            req.set_header("Content-Type", "application/json");
        }
        received.clear();
        too_large = false;
        req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
            if (received.size() + size > MAX_REPLY_BYTES) {
                too_large = true;
                return false;
            }
            received.append(data, size);
            return true;
        };
        return conn.client->send(req);
    };
    const bool reused = conn.used;
    conn.used = true;
    httplib::Result res = send();
    if (!res && reused && method == "GET") {
        // The host may have closed the kept connection just as it was used: a read is asked
        // once more on a new one.
        conn.client->stop();
        res = send();
    }
    seen_sha256_ = conn.pin.seen;
    if (too_large) {
        connection_.reset();  // the rest of the reply is never read
        throw SyncClientError("reply_too_large");
    }
    if (!res) {
        const PinState pin = conn.pin;
        // Whatever happens next, a new connection starts from a new handshake.
        connection_.reset();
        if (base.https && !pin.expected.empty() && !pin.seen.empty() && pin.seen != pin.expected) {
            throw SyncClientError("certificate_changed");
        }
        throw SyncClientError("transport_error", httplib::to_string(res.error()));
    }
    // Redirects are not followed: an answer that points elsewhere is not the host's answer.
    if (res->status >= 300) throw SyncClientError("http_" + std::to_string(res->status), cut(received, 200));
    if (received.empty()) return json::object();
    // The limited reader: a reply nested too deeply is no reply of the host's.
    json reply = utils::json::parse_or_discarded(received);
    if (reply.is_discarded() || !reply.is_object()) throw SyncClientError("invalid_reply");
    return reply;
}

json SyncClient::status() { return request("GET", "/sync/status", nullptr, false); }

json SyncClient::register_device(std::string_view device_id, std::string_view device_name, std::string_view username,
                                 std::string_view pin) {
    json body{{"device_id", device_id},
              {"device_name", device_name},
              {"username", username},
              {"pin", pin},
              {"schema_version", SCHEMA_VERSION}};
    return request("POST", "/sync/register", &body, false);
}

json SyncClient::pull(std::string_view entity, std::string_view since, int limit) {
    std::string path = "/sync/pull?entity=" + percent_encode(entity) + "&limit=" + std::to_string(limit);
    if (!since.empty()) path += "&since=" + percent_encode(since);
    return request("GET", path, nullptr, true);
}

json SyncClient::pull_changes(std::string_view entity, std::int64_t after_seq, int limit, bool full) {
    const std::string path = "/sync/pull?entity=" + percent_encode(entity) + "&limit=" + std::to_string(limit) +
                             "&after_seq=" + std::to_string(after_seq) + (full ? "&full=1" : "");
    return request("GET", path, nullptr, true);
}

json SyncClient::push(const json& records) {
    json body{{"device_id", cfg_.device_id}, {"records", records}};
    return request("POST", "/sync/push", &body, true);
}

json SyncClient::allocate_numbers(std::string_view doc_type, int count, std::string_view organization_public_id) {
    json body{{"doc_type", text::to_upper_ascii(doc_type)},
              {"count", count},
              {"organization_public_id", organization_public_id}};
    return request("POST", "/sync/allocate-numbers", &body, true);
}

std::string format_fingerprint(std::string_view sha256_hex) {
    std::string out;
    for (std::size_t i = 0; i < sha256_hex.size(); ++i) {
        if (i > 0 && i % 2 == 0) out += ':';
        out += sha256_hex[i];
    }
    return out;
}

}  // namespace tavrin::sync
