// Pairing a till with a sync host: it sits above the HTTP client, the number blocks and the
// cycle, which it uses in turn (register, drop the old reserve, take over the host's
// organisation), so none of those needs to know about pairing.
#pragma once

#include "tavrin/domain/permissions.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <chrono>
#include <string_view>

namespace tavrin::sync {

// Pairs this installation with the host at `server_url` for `actor`, who needs manage_settings
// (domain::PermissionError otherwise, before anything is sent): registers with the actor's name
// and `pin` (the host asks for a supervisor's), then saves mode "terminal", the URL, the device
// name, the token and the certificate pin. Returns the saved settings. SyncClientError on any
// refusal.
//
// A terminal that already pinned the certificate of this URL's host keeps that pin: a host that
// shows another is refused inside the TLS handshake, before the name and PIN go out, with
// SyncClientError "certificate_changed" whose detail is the new digest. Pairing with that
// certificate takes the manager's confirmation: called again with it as `accepted_sha256`, the
// host must show exactly that one.
SyncConfig pair_terminal(const domain::SessionUser& actor, std::string_view server_url, std::string_view device_name,
                         std::string_view pin, std::string_view accepted_sha256 = {},
                         std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

}  // namespace tavrin::sync
