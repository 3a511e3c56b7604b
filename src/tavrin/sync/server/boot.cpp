#include "tavrin/sync/server/boot.hpp"

#include "tavrin/db/db_config.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/sync/background.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/numbers.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/server/records.hpp"
#include "tavrin/db/session.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace tavrin::sync::server {

namespace {
constexpr std::string_view HOST_MODE_HOLDER = "host_mode";
}  // namespace

void install_number_blocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        services::documents::set_reserved_number_provider(&reserve_next_number);
        services::documents::set_reserved_number_peek(&peek_reserved_number);
    });
}

void boot_sync_services() {
    auto log = logging_setup::get_logger("tavrin.sync.runtime_boot");
    try {
        install_number_blocks();
        const db::DatabaseConfig dbc = db::load_db_config();
        // A till on the shop's server numbers its sales from blocks kept under its device id.
        if (!dbc.is_sqlite()) services::documents::set_till_key(kept_device_id());
        const SyncConfig cfg = load_sync_config();
        if (cfg.is_host() && !dbc.is_sqlite()) {
            // This database hosts: its own writes are logged for the terminals from now on,
            // whether or not the API comes up; rows written while it did not host are stamped
            // once the API listens, so a till pairs meanwhile.
            std::shared_ptr<db::Engine> to_stamp;
            if (!host_change_log_enabled()) {
                to_stamp = db::get_engine();
                create_change_log(*to_stamp);
                enable_host_change_log(to_stamp->backend(), HOST_MODE_HOLDER);
            }
            if (!is_server_running()) start_sync_server(cfg.listen_port);
            if (to_stamp) restamp_change_log(*to_stamp);
        }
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
    disable_host_change_log(HOST_MODE_HOLDER);
}

}  // namespace tavrin::sync::server
