// Backups of the database into a folder of the user's choice: for the local file a consistent
// copy of it together with its key file, for a server database a dump made by the server's own
// dump tool. Settings live in "backup.json" in the data directory; the program's entry backs up
// automatically at open and close. There is no restore: backups are files for the user to keep.
//
// A backup never replaces a good file with a partial one: it is written under a temporary name
// in the target folder and moved into place only when complete (and, for the local file, only
// once the copy opens with its key and passes the integrity check).
//
// Backup files in the target folder, stamped in local time ("%Y%m%d" for a daily backup, which
// replaces the file of the same day, else "%Y%m%d_%H%M%S"):
//   tavrin_<stamp>.db           copy of the local database
//   tavrin_<stamp>.db_key.bin   copy of its key file (encrypted database only)
//   tavrin_<stamp>.sql          server dump
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/domain/permissions.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::db {
struct DatabaseConfig;
}

namespace tavrin::services::db_backup {

inline constexpr std::string_view BACKUP_CONFIG_FILE_NAME = "backup.json";
inline constexpr std::string_view LEGACY_BACKUP_CONFIG_FILE_NAME = "sqlite_backup.json";

// Accepted dump tools, by file name compared without regard to case.
inline constexpr std::array<std::string_view, 4> DUMP_EXE_NAMES = {"mysqldump", "mysqldump.exe", "mariadb-dump",
                                                                   "mariadb-dump.exe"};
inline constexpr std::chrono::seconds DUMP_VERSION_TIMEOUT{15};
inline constexpr std::chrono::seconds DUMP_TIMEOUT{600};

// Triggers of maybe_auto_backup.
inline constexpr std::string_view TRIGGER_OPEN = "open";
inline constexpr std::string_view TRIGGER_CLOSE = "close";
inline constexpr std::string_view TRIGGER_MANUAL = "manual";

struct BackupConfig {
    bool enabled = false;          // automatic backups at open and close
    std::string path;              // target folder; empty: "backups" in the data directory
    std::string last_backup_date;  // local "YYYY-MM-DD" of the last automatic backup
    std::string dump_exe;          // full path of the dump tool for a server database

    friend bool operator==(const BackupConfig&, const BackupConfig&) = default;
};
using SqliteBackupConfig = BackupConfig;

// An unusable dump tool. Codes:
inline constexpr std::string_view ERR_DUMP_EXE_MISSING = "dump_exe_missing";  // no path, or no such file
inline constexpr std::string_view ERR_DUMP_EXE_NAME = "dump_exe_name";        // not one of DUMP_EXE_NAMES
inline constexpr std::string_view ERR_DUMP_EXE_RUN = "dump_exe_run";          // "--version" failed
class DumpExeError : public Error {
public:
    using Error::Error;
};

// A backup that could not be made. Codes (detail in brackets):
inline constexpr std::string_view ERR_NOT_SQLITE = "not_sqlite";      // local backup of a server database
inline constexpr std::string_view ERR_NOT_MYSQL = "not_mysql";        // dump of the local database
inline constexpr std::string_view ERR_DATABASE_MISSING = "database_missing";        // (the file's path)
inline constexpr std::string_view ERR_BACKUP_PATH_MISSING = "backup_path_missing";  // (the folder)
inline constexpr std::string_view ERR_BACKUP_PATH_NOT_FOLDER = "backup_path_not_folder";  // (the path)
inline constexpr std::string_view ERR_BACKUP_INVALID = "backup_invalid";  // (what the check found)
inline constexpr std::string_view ERR_INVALID_DATABASE_NAME = "invalid_database_name";
inline constexpr std::string_view ERR_INVALID_OPTION_VALUE = "invalid_option_value";  // (the option)
inline constexpr std::string_view ERR_OPTIONS_FILE = "options_file_failed";  // (why)
inline constexpr std::string_view ERR_DUMP_FAILED = "dump_failed";   // (the tool's message, <= 300 chars)
inline constexpr std::string_view ERR_DUMP_EMPTY = "dump_empty";
inline constexpr std::string_view ERR_DUMP_TIMEOUT = "dump_timeout";
inline constexpr std::string_view ERR_DUMP_NO_ANSWER = "dump_no_answer";  // the server went silent
inline constexpr std::string_view ERR_DUMP_CANCELLED = "dump_cancelled";
class BackupError : public Error {
public:
    using Error::Error;
};

// The settings: "backup.json", else the older "sqlite_backup.json", else the defaults. A file
// that cannot be read or is not a JSON object gives the defaults with a WARNING. Creates the
// data folders first.
BackupConfig load_backup_config();

// Writes "backup.json" (keys "enabled", "path", "last_backup_date", "dump_exe", indented by 2,
// non-ASCII escaped) and deletes "sqlite_backup.json" when it exists.
void save_backup_config(const BackupConfig& cfg);
// The same for a user of the settings screen, who needs "manage_settings" (PermissionError).
void save_backup_config(const domain::SessionUser& user, const BackupConfig& cfg);

// The file as save_backup_config writes it.
std::string serialize_backup_config(const BackupConfig& cfg);

// Whether the saved connection setting names the local database.
bool is_sqlite_backend();

// The target folder: the configured path, trimmed, when set (neither created nor tested), else
// the backups folder of the data directory (created with the data folders).
std::filesystem::path resolve_backup_dir(const std::optional<BackupConfig>& cfg = std::nullopt);

// The tool's version text (first line of its output, at most 200 characters; its file name when
// it prints nothing), or DumpExeError.
std::string validate_dump_exe(std::string_view path);

// Copies the local database (and its key file) into `target` (default: resolve_backup_dir())
// and returns the copy's path. BackupError: not_sqlite, database_missing, backup_path_missing,
// backup_path_not_folder, backup_invalid; db::DbError when the database cannot be read;
// std::system_error on file errors.
std::filesystem::path export_sqlite_backup(const std::optional<std::filesystem::path>& target = std::nullopt,
                                           bool daily = false);

// Dumps the server database with the dump tool (`dump_exe` when not empty, else the saved one)
// into `target` (default: resolve_backup_dir()) and returns the dump's path. The password
// reaches the tool only through an owner-only options file in a private temporary folder,
// removed afterwards (and by a signal's exit path, which also ends the tool).
// The tool has no network time-outs of its own, so the dump is watched: when neither its result
// file grows nor it writes anything for dump_silence_limit(), the server is taken as silent and
// the tool ended (dump_no_answer); a server that keeps sending is waited for, up to DUMP_TIMEOUT.
// cancel_running_dumps() ends the dumps running then (dump_cancelled).
// DumpExeError for the tool; BackupError: not_mysql, backup_path_missing,
// backup_path_not_folder, invalid_database_name, invalid_option_value, options_file_failed,
// dump_failed, dump_empty, dump_timeout, dump_no_answer, dump_cancelled.
std::filesystem::path export_mysql_backup(const std::optional<std::filesystem::path>& target = std::nullopt,
                                          bool daily = false,
                                          const std::optional<std::string>& dump_exe = std::nullopt);

// How long a dump may go without progress: twice the server's read time-out (TAVRIN_DB_TIMEOUT).
std::chrono::milliseconds dump_silence_limit();

// Ends every dump running now (the close of the program offers it); later dumps run as usual.
void cancel_running_dumps();

// A ZIP at `zip_path` holding `files` under their bare names (a copy beside its key file, which
// is of use only with it). The archive is owner-only (0600) from its creation, as the copy and
// the key are: whoever holds both can open the whole database. std::runtime_error or
// std::system_error on failure, with no archive left behind.
std::filesystem::path write_backup_bundle(const std::vector<std::filesystem::path>& files,
                                          const std::filesystem::path& zip_path);

// The settings screen's "back up now": the acting user needs "manage_settings"
// (domain::PermissionError, checked before anything is read). The backup of the saved backend
// into `folder`: a server dump, a copy of a plain local file, or the copy of an encrypted file
// bundled with its key by write_backup_bundle. Returns the file to hand over; every file made
// is owner-only. Fails as export_sqlite_backup or export_mysql_backup does.
std::filesystem::path backup_now(const domain::SessionUser& user, const std::filesystem::path& folder);

// The backup of the saved backend into the resolved folder.
std::filesystem::path export_backup(bool daily = false);

// The automatic backup for "open", "close" or "manual": the path of the backup made, or none.
// Never throws for a failed backup (it is logged); std::invalid_argument for another trigger.
std::optional<std::filesystem::path> maybe_auto_backup(std::string_view trigger);

// One value of a client options file, as the dump tool reads it back exactly: in double quotes
// with "\" and '"' escaped, tab and backspace as "\t" and "\b" ("#" is then plain text).
// BackupError invalid_option_value for a value holding CR, LF or NUL.
std::string option_file_value(std::string_view value);

// The "[client]" options file for a connection setting.
std::string client_options_file(const db::DatabaseConfig& cfg);

namespace detail {

// Called after each step of a local database copy (tests stop a copy half-way with it).
void set_copy_progress_hook(std::function<void(int remaining, int total)> hook);

// Replaces DUMP_TIMEOUT (tests of a dump that hangs); none restores it.
void set_dump_timeout(std::optional<std::chrono::milliseconds> timeout);

}  // namespace detail

}  // namespace tavrin::services::db_backup
