// Sync settings for the tests of the services and the sync layer.
#pragma once

#include "tavrin/sync/sync_config.hpp"

#include <string>

namespace tavrin::testing {

// Saves sync settings that make this installation a paired terminal (mode "terminal", a server
// URL and an API token) in the current data directory, so the change hooks queue rows. Returns
// what was written.
sync::SyncConfig make_paired_terminal(const std::string& server_url = "http://127.0.0.1:1",
                                      const std::string& api_token = "token");

}  // namespace tavrin::testing
