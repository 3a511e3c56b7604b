#include "tavrin/sync/pairing.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/numbers.hpp"
#include "tavrin/utils/text.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <utility>

namespace tavrin::sync {

namespace {

namespace text = utils::text;
using nlohmann::json;

// The host name of a URL (lower case, without port or path) and whether it is https.
std::pair<std::string, bool> host_of(std::string_view url) {
    const std::string u = text::to_lower_ascii(text::trimmed(url));
    const auto scheme = u.find("://");
    if (scheme == std::string::npos) return {u, false};
    std::string rest = u.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest.front() == '[') {
        rest = rest.substr(0, rest.find(']') + 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    return {rest, u.compare(0, scheme, "https") == 0};
}

}  // namespace

SyncConfig pair_terminal(const domain::SessionUser& actor, std::string_view server_url, std::string_view device_name,
                         std::string_view pin, std::string_view accepted_sha256, std::chrono::milliseconds timeout) {
    domain::require(actor, domain::MANAGE_SETTINGS);
    SyncConfig cfg = load_sync_config();
    cfg.ensure_device_id();
    SyncConfig attempt = cfg;
    attempt.server_url = normalize_server_url(server_url);
    attempt.api_token.clear();
    // The pinned certificate stays whatever URL is typed, until a pairing succeeds: the handshake
    // then refuses another certificate before the name and PIN are sent, and the manager sees
    // both. Only the one the manager confirmed replaces it.
    const std::string accepted = text::to_lower_ascii(text::trimmed(accepted_sha256));
    attempt.server_cert_sha256 = !accepted.empty() ? accepted : cfg.server_cert_sha256;
    // Plain HTTP to the host whose certificate is pinned would send the PIN unchecked.
    if (!attempt.server_cert_sha256.empty() && host_of(attempt.server_url).second == false &&
        host_of(attempt.server_url).first == host_of(cfg.server_url).first) {
        throw SyncClientError("https_required");
    }
    SyncClient client(attempt, timeout);
    const std::string name = text::trimmed(device_name);
    json reply;
    try {
        reply = client.register_device(cfg.device_id, name, actor.username, pin);
    } catch (const SyncClientError& e) {
        if (e.code() == "certificate_changed") throw SyncClientError("certificate_changed", client.certificate_sha256());
        throw;
    }
    const json* token = reply.contains("api_token") ? &reply["api_token"] : nullptr;
    if (token == nullptr || !token->is_string() || token->get<std::string>().empty()) {
        throw SyncClientError("invalid_reply");
    }
    SyncConfig saved = update_sync_config([&](SyncConfig& c) {
        c.device_id = cfg.device_id;
        c.mode = std::string(SyncMode::TERMINAL);
        c.server_url = attempt.server_url;
        c.device_name = name;
        c.api_token = token->get<std::string>();
        c.server_cert_sha256 = client.certificate_sha256();
    });
    clear_number_blocks();
    // The till now belongs to the host's organisation: what it writes must carry that key.
    const std::string org = reply.value("organization_public_id", std::string());
    try {
        if (!org.empty() && db::is_ready()) {
            db::session_scope([&](db::Session& s) { adopt_host_organization(s, org); });
        }
    } catch (const std::exception& e) {
        logging_setup::get_logger("tavrin.sync.client")->warn("organisation not adopted: {}", e.what());
    }
    return saved;
}

}  // namespace tavrin::sync
