#include "tavrin/services/runtime.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/long_work.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/setup_lock.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/upkeep.hpp"
#include "tavrin/services/seed.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/ui/core/theme.hpp"
#include "tavrin/utils/text.hpp"

#include <cstdlib>
#include <exception>

namespace tavrin::services::runtime {

namespace {

auto runtime_log() { return logging_setup::get_logger("tavrin.db.runtime"); }
auto db_log() { return logging_setup::get_logger("tavrin.db"); }

}  // namespace

db::Backend preferred_db_backend(std::optional<std::string_view> page_platform) {
    if (const char* forced = std::getenv("TAVRIN_DB")) {
        const std::string value = utils::text::trimmed_lower(forced);
        if (value == "mysql") return db::Backend::mysql;
        if (value == "sqlite") return db::Backend::sqlite;
    }
    // A phone or tablet never uses a saved server setting on its own: it keeps a local file
    // unless it is the sync host.
    if (!ui::theme::is_mobile_platform(page_platform)) {
        const db::DatabaseConfig saved = db::load_db_config();
        if (saved.configured && !saved.is_sqlite()) return db::Backend::mysql;
    }
    if (sync::load_sync_config().is_host()) return db::Backend::mysql;
    return db::Backend::sqlite;
}

bool ensure_backend_for_platform(std::optional<std::string_view> page_platform) {
    try {
        if (preferred_db_backend(page_platform) != db::Backend::sqlite) return db::is_configured();
        const db::DatabaseConfig saved = db::load_db_config();
        if (saved.is_sqlite() && saved.configured) return true;
    } catch (const std::exception& e) {
        // The settings files could not even be read: change nothing.
        runtime_log()->error("Could not choose the database backend: {}", e.what());
        return false;
    }

    try {
        db::DatabaseConfig cfg = db::default_sqlite_config(true);
        configure_and_connect(cfg, true);
        runtime_log()->info("SQLite backend ready: {}", cfg.display_summary());
        return true;
    } catch (const std::exception& e) {
        runtime_log()->error("Failed to bootstrap SQLite backend: {}", e.what());
    } catch (...) {
        runtime_log()->error("Failed to bootstrap SQLite backend: unknown error");
    }
    // The next start then takes the saved SQLite setting and leaves connecting to the start-up
    // sequence, which reports its own failure.
    try {
        db::save_db_config(db::default_sqlite_config(true));
    } catch (const std::exception& e) {
        runtime_log()->error("Could not save the SQLite setting: {}", e.what());
    }
    return false;
}

void ensure_first_connection_defaults(db::Session& session) {
    // Every till makes its own defaults at each start: none of them travels (a host would refuse
    // a terminal's master data).
    const db::QueueNothing local_only(session);
    for (const db::Record& org : db::select(session, db::models::organization(), "", {}, "")) {
        const std::int64_t org_id = org.id();
        payments::ensure_default_methods(session, org_id);
        customers::ensure_walk_in(session, org_id);
        taxes::ensure_default_tax(session, org_id);
        document_settings::ensure_document_sequences(session, org_id);
    }
    auth::ensure_default_user_flags(session);
    for (std::string_view key : {KEY_KICK_DRAWER, KEY_AUTO_PRINT_RECEIPT}) {
        if (settings::get_setting(session, key).empty()) settings::set_setting(session, key, "true");
    }
}

std::string set_up_database(db::Engine& engine, const std::filesystem::path& local_file, bool seed) {
    // One process at a time sets up a database: another one starting on the same fresh
    // database waits, then finds the tables, the index and the seeded rows in place.
    const db::SetupLock setup(engine, local_file);
    // The upgrade and the defaults over a whole catalogue may keep the server busy past one
    // read's time: a working server is waited for.
    const db::LongWork work(db::WORK_DEFAULTS);
    db::init_db(engine);
    // Its own unit of work: on the server creating the index table commits by itself. A large
    // server catalogue is indexed by the background upkeep after the start.
    db::session_scope(engine, [](db::Session& session) { search_index::ensure_search_index_at_start(session); });
    db::session_scope(engine, [](db::Session& session) { sales_summary::ensure_tables(session); });
    db::session_scope(engine, [](db::Session& session) {
        commercial_documents::mark_new_database_open_balances_current(session);
        upkeep::mark_new_database_recounted(session);
    });
    return db::session_scope(engine, [seed](db::Session& session) {
        if (seed) seed::seed_demo(session);
        ensure_first_connection_defaults(session);
        return settings::get_ui_language(session);
    });
}

std::string configure_and_connect(db::DatabaseConfig& cfg, bool seed) {
    // Until the setting is saved a failure leaves the saved setting and the running engine alone.
    config::ensure_data_dirs();
    db::ensure_database_exists(cfg);
    cfg.configured = true;
    db::save_db_config(cfg);

    upkeep::stop_background_upkeep();  // they work on the engine being replaced
    sales_summary::stop_counting();
    db::reset_engine();
    const std::shared_ptr<db::Engine> engine = db::get_engine(true);
    const std::string language = set_up_database(*engine, config::db_path(), seed);
    upkeep::start_background_upkeep(engine);
    sales_summary::start_counting(engine);
    i18n::set_language(language);
    db_log()->info("Connected to {}", cfg.display_summary());
    return language;
}

std::string switch_database(const domain::SessionUser& user, db::DatabaseConfig cfg, bool seed) {
    domain::require(user, domain::MANAGE_SETTINGS);
    config::ensure_data_dirs();
    db::ensure_database_exists(cfg);
    cfg.configured = true;
    // The name as it is saved, so the engine opens what the setting will say.
    if (!cfg.is_sqlite()) cfg.database = db::normalize_database_name(cfg.database);
    // The database is made ready on a trial engine; the running one is replaced only after
    // that worked and the setting is saved.
    const std::shared_ptr<db::Engine> trial = db::create_engine(cfg);
    auto dispose_trial = [&trial] {
        try {
            trial->dispose();
        } catch (...) {  // the original error matters more
        }
    };
    std::string language;
    try {
        language = set_up_database(*trial, config::db_path(), seed);
        db::save_db_config(cfg);
    } catch (...) {
        dispose_trial();
        throw;
    }
    dispose_trial();
    upkeep::stop_background_upkeep();  // they work on the engine being replaced
    sales_summary::stop_counting();
    db::reset_engine();
    upkeep::start_background_upkeep(db::get_engine(true));
    sales_summary::start_counting(db::get_engine());
    i18n::set_language(language);
    db_log()->info("Switched to {}", cfg.display_summary());
    return language;
}

}  // namespace tavrin::services::runtime
