#include "tavrin/sync/server/boot.hpp"

#include "tavrin/db/db_config.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/sync/background.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/numbers.hpp"
#include "tavrin/sync/server/host.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace tavrin::sync::server {

void install_number_blocks() {
    static std::once_flag once;
    std::call_once(once, [] { services::documents::set_reserved_number_provider(&reserve_next_number); });
}

void boot_sync_services() {
    auto log = logging_setup::get_logger("tavrin.sync.runtime_boot");
    try {
        install_number_blocks();
        const SyncConfig cfg = load_sync_config();
        const db::DatabaseConfig dbc = db::load_db_config();
        if (cfg.is_host() && !dbc.is_sqlite() && !is_server_running()) start_sync_server(cfg.listen_port);
        if (cfg.is_paired()) {
            try {
                run_sync_once();
            } catch (const std::exception& e) {
                log->debug("initial sync skipped: {}", e.what());
            }
            start_background_sync();
        }
    } catch (const std::exception& e) {
        log->error("sync start failed: {}", e.what());
    }
}

void shutdown_sync_services() {
    stop_background_sync();
    stop_sync_server();
}

}  // namespace tavrin::sync::server
