// Which database backend this process uses, preparing the local file at start-up, and switching
// the process to a connection setting: saving it, rebuilding the process-wide engine on it,
// creating and upgrading the tables and making sure of the rows and settings every organisation
// needs before its first sale.
//
// It lives with the services (not the data layer) because the first-connection defaults are
// service operations.
#pragma once

#include "tavrin/db/db_config.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::services::runtime {

inline constexpr std::string_view KEY_KICK_DRAWER = "pos.kick_drawer";
inline constexpr std::string_view KEY_AUTO_PRINT_RECEIPT = "pos.auto_print_receipt";

// The backend to use. `page_platform` is the platform name of the GUI toolkit's page (see
// ui::theme::is_mobile_platform), none when no page exists yet (treated as a desktop). First
// rule that applies:
//  1. TAVRIN_DB, trimmed and lower-cased, is "mysql" or "sqlite": that one.
//  2. Not a phone or tablet, and the saved setting is configured and not SQLite: mysql.
//  3. The sync settings have the host switch on: mysql (the host serves from the server).
//  4. sqlite, also for a fresh installation.
db::Backend preferred_db_backend(std::optional<std::string_view> page_platform = std::nullopt);

// Prepares the chosen backend at start-up; true when the database is ready for use afterwards.
// Server: returns is_configured() and changes nothing. A configured saved SQLite setting:
// true without connecting (the start-up sequence connects). Otherwise connects the local file
// with configure_and_connect (seeding on). Never throws: on failure it logs, saves the
// configured SQLite setting all the same (replacing any saved server setting) and returns false.
bool ensure_backend_for_platform(std::optional<std::string_view> page_platform = std::nullopt);

// Switches the process to `cfg` and returns the interface language, which is then current:
// creates the data folders and the server database when missing, sets cfg.configured and saves
// it, replaces the engine, creates and upgrades the tables and the catalogue's search index,
// then in one unit of work seeds the demo shop (when `seed` and the database has no
// organisation) and makes sure of the first-connection defaults. Nothing is saved when the data
// folders or the server database cannot be made; after that an error leaves the setting saved,
// the engine built from it (or none) and the unit of work rolled back. Errors pass to the caller.
std::string configure_and_connect(db::DatabaseConfig& cfg, bool seed = true);

// The settings screen's switch: like configure_and_connect, but the database is made ready on
// an engine of its own first, and only then is `cfg` saved (configured) and that engine put in
// place of the running one. Any failure leaves the saved setting and the running engine exactly
// as they were. Returns the interface language, which is then current. The acting user needs
// "manage_settings" (domain::PermissionError, before anything is touched).
std::string switch_database(const domain::SessionUser& user, db::DatabaseConfig cfg, bool seed = true);

// The set-up part of configure_and_connect on an engine, under the database's setup lock
// (db::SetupLock; `local_file` is the engine's file on SQLite): creates and upgrades the
// tables and the search index, seeds (when `seed` and there is no organisation yet) and makes
// sure of the first-connection defaults. Returns the stored interface language.
std::string set_up_database(db::Engine& engine, const std::filesystem::path& local_file, bool seed = true);

// The first-connection defaults, in the caller's unit of work: for every organisation
// (soft-deleted ones too) its built-in payment methods, walk-in customer, default tax and
// numbering series; the built-in account flags; "pos.kick_drawer" and "pos.auto_print_receipt"
// set to "true" where they read empty (a stored "false" stays).
void ensure_first_connection_defaults(db::Session& session);

}  // namespace tavrin::services::runtime
