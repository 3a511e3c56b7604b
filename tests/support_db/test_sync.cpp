/*
 * Overrides three fields of the default sync settings and hands back what the save returns, not
 * the local copy.
 */
#include "support_db/test_sync.hpp"

namespace tavrin::testing {

sync::SyncConfig make_paired_terminal(const std::string& server_url, const std::string& api_token) {
    // Fields not set below keep their defaults.
    sync::SyncConfig cfg = sync::default_sync_config();
    cfg.mode = std::string(sync::SyncMode::TERMINAL);
    cfg.server_url = server_url;
    cfg.api_token = api_token;
    return sync::save_sync_config(cfg);
}

}  // namespace tavrin::testing
