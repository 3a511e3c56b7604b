/*
 * Makes dated backups of the till's database and keeps the settings that steer them. The backend
 * decides the route: SQLite is copied page by page and checked, MySQL is dumped by an external
 * tool that gets its login through a short-lived options file. Both routes write under a temporary
 * name and rename only once the result has passed its checks, so a failed run leaves an earlier
 * backup of the same name untouched. Manual calls throw their errors, while the triggered route
 * decides whether a backup is due, turns export failures into log lines and records the day.
 */
#include "tavrin/services/db_backup.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/sqlite_copy.hpp"
#include "tavrin/db/sqlite_key.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/local_time.hpp"
#include "tavrin/utils/exit_cleanup.hpp"
#include "tavrin/utils/secure_file.hpp"
#include "tavrin/utils/spawn.hpp"
#include "tavrin/utils/text.hpp"

#include <fcntl.h>
#include <zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tavrin::services::db_backup {

namespace fs = std::filesystem;
namespace text = utils::text;

namespace {

auto log() { return logging_setup::get_logger("tavrin.db_backup"); }

// Guards copy_hook and dump_timeout_override. Exports take the lock just long enough to copy the
// value out, so a long backup never holds it.
std::mutex hook_mutex;
std::function<void(int, int)> copy_hook;
std::optional<std::chrono::milliseconds> dump_timeout_override;
// Bumped by cancel_running_dumps(): a dump started before the bump is ended.
std::atomic<std::uint64_t> cancel_generation{0};

std::string local_time(const char* format) { return utils::format_local_time(std::time(nullptr), format); }

// A daily name has the date alone, so a later run on the same day replaces the earlier file;
// otherwise the time down to the second is added and runs in different seconds stay apart.
std::string stamp(bool daily) { return local_time(daily ? "%Y%m%d" : "%Y%m%d_%H%M%S"); }
std::string today() { return local_time("%Y-%m-%d"); }

// Reads errno itself, so it has to be called right after the failing system call, before a close
// or clean-up can change the value.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Best effort: a path that cannot be opened or synced is passed over, since some file systems
// refuse to sync a directory.
void fsync_path(const fs::path& p, bool directory) {
    const int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A file written under a temporary name beside its final place ("<name>.partial-XXXXXX"),
// moved over the final name only by commit(); otherwise removed when it goes away.
class PartialFile {
public:
    // Creates the empty file at once, which reserves the name; the descriptor is closed because
    // the writers open the file again by path. It sits in the target folder itself so that the
    // later rename stays within one file system.
    PartialFile(const fs::path& folder, const std::string& final_name) {
        std::string tmpl = (folder / (final_name + ".partial-XXXXXX")).string();
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) throw_errno("cannot create a file in " + folder.string());
        ::close(fd);
        path_ = tmpl;
    }
    // Runs on every early exit, exceptions included. The "-journal" file is the one SQLite may
    // leave beside a database it was writing; errors are swallowed because a destructor must not
    // throw.
    ~PartialFile() {
        if (committed_) return;
        std::error_code ec;
        fs::remove(path_, ec);
        fs::remove(path_.string() + "-journal", ec);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const fs::path& path() const { return path_; }

    // The order matters: the content is synced before the rename, so that after a power cut the
    // final name does not point at half-written data, and the folder is synced after it to make
    // the rename itself last. The rename replaces an existing file in one step. From then on the
    // destructor must leave the file alone, hence the flag is set at once.
    void commit(const fs::path& final_path) {
        fsync_path(path_, false);
        if (::rename(path_.c_str(), final_path.c_str()) != 0) throw_errno("cannot move the backup to " + final_path.string());
        committed_ = true;
        fsync_path(final_path.parent_path(), true);
    }

private:
    fs::path path_;
    bool committed_ = false;
};

// Gives `copy` the permission bits and modification time of `original` where the target's file
// system keeps them (a FAT-formatted USB stick refuses modes: the backup still counts).
void keep_mode_and_time(const fs::path& original, const fs::path& copy) {
    struct stat st {};
    // Without the original's data there is nothing to carry over, and the copy keeps what it has.
    if (::stat(original.c_str(), &st) != 0) return;
    (void)::chmod(copy.c_str(), st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, copy.c_str(), times, 0);
}

// Reads the whole source into memory, which suits a small file such as the key. The target must
// exist already, as it does after PartialFile's constructor: the open has no O_CREAT, so a wrong
// path fails instead of creating a stray file.
void copy_bytes(const fs::path& from, const fs::path& to) {
    const auto content = utils::read_file(from);
    if (!content) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), from.string());
    const int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot write " + to.string());
    const char* p = content->data();
    std::size_t left = content->size();
    while (left > 0) {
        // A write may take fewer bytes than asked: with 10 left and 4 written, the pointer moves
        // on by 4 and the loop goes round for the other 6.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because the close below may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot write " + to.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here counts as a failed
    // copy.
    if (::close(fd) != 0) throw_errno("cannot write " + to.string());
}

// The folder is never created here: a missing one is an error with its own code, so a drive that
// is not plugged in is reported and not replaced by a new local folder.
void check_target(const fs::path& folder) {
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    if (!fs::exists(st)) throw BackupError(ERR_BACKUP_PATH_MISSING, folder.string());
    if (!fs::is_directory(st)) throw BackupError(ERR_BACKUP_PATH_NOT_FOLDER, folder.string());
}

// Accepts more than a JSON boolean for hand-edited settings: 0, 0.0, "", [], {} and null count as
// false, anything else as true. A string is judged by being empty or not, so "false" reads as
// true.
bool truth(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Missing and null both give an empty text. A value that is not a string is taken as its JSON
// text, so the number 5 becomes "5".
std::string text_value(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    return text::trimmed(it->is_string() ? it->get<std::string>() : it->dump());
}

// The options file of one dump: owner-only from its creation, in a private folder of its own
// under the system's temporary folder; both are removed when it goes away.
class PrivateOptionsFile {
public:
    // Each failure after the folder is made calls cleanup() by hand, because a destructor does not
    // run for an object whose constructor throws.
    explicit PrivateOptionsFile(const std::string& content) {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) throw BackupError(ERR_OPTIONS_FILE, ec.message());
        std::string dir_tmpl = (base / "tavrin-dump-XXXXXX").string();
        if (::mkdtemp(dir_tmpl.data()) == nullptr) throw BackupError(ERR_OPTIONS_FILE, std::strerror(errno));
        dir_ = dir_tmpl;
        std::string file_tmpl = (dir_ / "client-XXXXXX.cnf").string();
        // The 4 is the length of the suffix ".cnf", which must stay behind the six characters that
        // mkostemps fills in.
        const int fd = ::mkostemps(file_tmpl.data(), 4, O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            cleanup();
            throw BackupError(ERR_OPTIONS_FILE, std::strerror(err));
        }
        file_ = file_tmpl;
        struct stat st {};
        // Mode and owner are confirmed before the first byte is written, so the password never
        // lands in a file that group or others can open.
        bool ok = ::fchmod(fd, 0600) == 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0077) == 0 &&
                  st.st_uid == ::geteuid();
        const char* p = content.data();
        std::size_t left = content.size();
        while (ok && left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) {
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        const int err = errno;
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            cleanup();
            throw BackupError(ERR_OPTIONS_FILE, std::strerror(err));
        }
        // A signal that ends the program mid-dump removes it too; a file that could not be
        // registered is not handed to the tool.
        slot_ = utils::register_private_file(file_, dir_);
        if (slot_ < 0) {
            cleanup();
            throw BackupError(ERR_OPTIONS_FILE, "no cleanup slot");
        }
    }
    ~PrivateOptionsFile() { cleanup(); }
    PrivateOptionsFile(const PrivateOptionsFile&) = delete;
    PrivateOptionsFile& operator=(const PrivateOptionsFile&) = delete;

    const fs::path& path() const { return file_; }

private:
    // The file goes before its folder, since rmdir removes only an empty folder. The slot is given
    // up last, so a signal arriving in between still finds the paths registered.
    void cleanup() noexcept {
        if (!file_.empty()) ::unlink(file_.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
        utils::forget_private_file(slot_);
        slot_ = -1;
    }
    fs::path dir_;
    fs::path file_;
    int slot_ = -1;
};

}  // namespace

// ---- settings ---------------------------------------------------------------------------------

BackupConfig load_backup_config() {
    config::ensure_data_dirs();
    const fs::path file = config::data_dir() / BACKUP_CONFIG_FILE_NAME;
    const fs::path legacy = config::data_dir() / LEGACY_BACKUP_CONFIG_FILE_NAME;
    BackupConfig cfg;
    // The current file wins and the legacy one is read only when the current one cannot be. With
    // neither, the defaults are returned without a warning. Any error while parsing also gives the
    // defaults as a whole, never a half-filled configuration.
    try {
        std::optional<std::string> content = utils::read_file(file);
        if (!content) content = utils::read_file(legacy);
        if (!content) return cfg;
        const nlohmann::json j = utils::json::parse(*content);
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        if (const auto it = j.find("enabled"); it != j.end()) cfg.enabled = truth(*it);
        cfg.path = text_value(j, "path");
        cfg.last_backup_date = text_value(j, "last_backup_date");
        cfg.dump_exe = text_value(j, "dump_exe");
        return cfg;
    } catch (const std::exception& e) {
        log()->warn("Invalid backup config - using defaults ({})", utils::json::describe(e));
        return BackupConfig{};
    }
}

// Keys keep the order in which they are set here. Non-ASCII characters are escaped, and bytes that
// are not valid UTF-8 are replaced, where the library's default would throw and lose the save.
std::string serialize_backup_config(const BackupConfig& cfg) {
    nlohmann::ordered_json j;
    j["enabled"] = cfg.enabled;
    j["path"] = cfg.path;
    j["last_backup_date"] = cfg.last_backup_date;
    j["dump_exe"] = cfg.dump_exe;
    return j.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The new file is written before the legacy one is removed, so a failed write loses no settings. A
// legacy file that stays behind does no harm, as loading prefers the new one.
void save_backup_config(const BackupConfig& cfg) {
    config::ensure_data_dirs();
    utils::write_private_file(config::data_dir() / BACKUP_CONFIG_FILE_NAME, serialize_backup_config(cfg));
    std::error_code ec;
    fs::remove(config::data_dir() / LEGACY_BACKUP_CONFIG_FILE_NAME, ec);  // a failure is ignored
}

bool is_sqlite_backend() { return db::load_db_config().is_sqlite(); }

// A configured path is returned without a check that it exists; callers do that themselves. Only
// the built-in folder, used when the path is blank, has its directories prepared.
fs::path resolve_backup_dir(const std::optional<BackupConfig>& cfg) {
    const BackupConfig c = cfg ? *cfg : load_backup_config();
    const std::string configured = text::trimmed(c.path);
    if (!configured.empty()) return fs::path(configured);
    config::ensure_data_dirs();
    return config::backups_dir();
}

// ---- dump tool --------------------------------------------------------------------------------

std::string validate_dump_exe(std::string_view path) {
    // The checks run from cheap to costly: the file exists, its name is on the list of known tools
    // whatever the case of its ASCII letters, and only then is it started.
    const std::string p = text::trimmed(path);
    std::error_code ec;
    if (p.empty() || !fs::is_regular_file(p, ec)) throw DumpExeError(ERR_DUMP_EXE_MISSING);
    const std::string name = fs::path(p).filename().string();
    const std::string lower = text::to_lower_ascii(name);
    if (std::find(DUMP_EXE_NAMES.begin(), DUMP_EXE_NAMES.end(), lower) == DUMP_EXE_NAMES.end()) {
        throw DumpExeError(ERR_DUMP_EXE_NAME);
    }
    utils::SpawnOptions o;
    o.argv = {fs::absolute(p, ec).string(), "--version"};
    if (ec) throw DumpExeError(ERR_DUMP_EXE_MISSING);
    o.timeout = DUMP_VERSION_TIMEOUT;
    o.max_output = 64 * 1024;
    const utils::SpawnResult r = utils::run_process(o);
    if (!r.ok()) throw DumpExeError(ERR_DUMP_EXE_RUN);
    const std::string all = text::trimmed(r.out + r.err);
    // With no line break, find gives npos and substr takes the whole text. A tool that prints
    // nothing is shown by its file name.
    std::string line = text::trimmed(std::string_view(all).substr(0, all.find('\n')));
    if (line.empty()) line = name;
    return text::cut_chars(line, 200);
}

// Builds a quoted value for a MySQL option file: a"b\c becomes "a\"b\\c". Line breaks and NUL are
// refused, since a line break would end the value and let the rest be read as another option.
std::string option_file_value(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\r':
            case '\n':
            case '\0':
                throw BackupError(ERR_INVALID_OPTION_VALUE);
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            default: out += c;  // "#" is plain text inside the quotes; other bytes read back as they are
        }
    }
    return out + "\"";
}

std::string client_options_file(const db::DatabaseConfig& cfg) {
    auto value = [](const char* option, const std::string& v) {
        try {
            return std::string(option) + "=" + option_file_value(v) + "\n";
        } catch (const BackupError&) {
            // Thrown again with the option's name only, so a refused password does not show up in
            // the message.
            throw BackupError(ERR_INVALID_OPTION_VALUE, option);
        }
    };
    // Unset connection fields get defaults: port 0 becomes DEFAULT_MYSQL_PORT, an empty host
    // "localhost" and an empty user "root". An empty password is written as an empty quoted value.
    const int port = cfg.port == 0 ? db::DEFAULT_MYSQL_PORT : cfg.port;
    return "[client]\n" + value("host", cfg.host.empty() ? std::string("localhost") : cfg.host) +
           "port=" + std::to_string(port) + "\n" + value("user", cfg.user.empty() ? std::string("root") : cfg.user) +
           value("password", cfg.password);
}

// ---- backups ----------------------------------------------------------------------------------

fs::path export_sqlite_backup(const std::optional<fs::path>& target, bool daily) {
    if (!is_sqlite_backend()) throw BackupError(ERR_NOT_SQLITE);
    config::ensure_data_dirs();
    const fs::path db_file = config::db_path();
    std::error_code ec;
    if (!fs::exists(db_file, ec)) throw BackupError(ERR_DATABASE_MISSING, db_file.string());
    const fs::path folder = target ? *target : resolve_backup_dir();
    check_target(folder);

    const std::string name = "tavrin_" + stamp(daily) + ".db";
    const fs::path final_db = folder / name;
    const fs::path final_key = folder / (name + "_key.bin");
    const db::SqliteOptions source = db::sqlite_options_for(db::load_db_config());

    std::function<void(int, int)> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = copy_hook;
    }
    PartialFile db_copy(folder, name);
    db::copy_sqlite_database(source, db_copy.path(), hook);
    // The copy is opened with the source's own options and only the path changed, so the check
    // also shows that the copy opens with the same key.
    db::SqliteOptions check = source;
    check.path = db_copy.path();
    const std::string verdict = db::integrity_check(check);
    if (verdict != "ok") throw BackupError(ERR_BACKUP_INVALID, text::cut_chars(verdict, 200));
    keep_mode_and_time(db_file, db_copy.path());

    const fs::path key_file = db::key_path();
    std::optional<PartialFile> key_copy;
    if (fs::exists(key_file, ec)) {
        key_copy.emplace(folder, name + "_key.bin");
        copy_bytes(key_file, key_copy->path());
        keep_mode_and_time(key_file, key_copy->path());
    }
    // The key first: a database copy is never in place without the key that opens it.
    if (key_copy) key_copy->commit(final_key);
    db_copy.commit(final_db);
    log()->info("SQLite backup written to {}", final_db.string());
    return final_db;
}

fs::path export_mysql_backup(const std::optional<fs::path>& target, bool daily, const std::optional<std::string>& dump_exe) {
    if (is_sqlite_backend()) throw BackupError(ERR_NOT_MYSQL);
    const BackupConfig saved = load_backup_config();
    // An empty argument counts as not given and falls back to the saved tool.
    const std::string exe = text::trimmed(dump_exe && !dump_exe->empty() ? *dump_exe : saved.dump_exe);
    if (exe.empty()) throw DumpExeError(ERR_DUMP_EXE_MISSING);
    validate_dump_exe(exe);
    const fs::path folder = target ? *target : resolve_backup_dir(saved);
    check_target(folder);

    const db::DatabaseConfig cfg = db::load_db_config();
    std::string database;
    try {
        // The name goes on the tool's command line: only names the connection settings accept.
        database = db::normalize_database_name(cfg.database);
    } catch (const tavrin::Error&) {
        throw BackupError(ERR_INVALID_DATABASE_NAME);
    }
    // Keeps the password off the command line, where other users could see it in the process list.
    // The object must live until run_process returns, because its destructor deletes the file the
    // tool reads.
    const PrivateOptionsFile options(client_options_file(cfg));

    const std::string name = "tavrin_" + stamp(daily) + ".sql";
    PartialFile dump(folder, name);
    utils::SpawnOptions o;
    // --defaults-extra-file has to be the first option or the MySQL tools reject it.
    // --single-transaction reads transactional tables from one consistent snapshot without locking
    // them, and --databases adds the statements that create and select the database.
    o.argv = {fs::absolute(exe).string(),
              "--defaults-extra-file=" + options.path().string(),
              "--single-transaction",
              "--routines",
              "--triggers",
              "--databases",
              database,
              "--result-file=" + dump.path().string()};
    o.timeout = DUMP_TIMEOUT;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        if (dump_timeout_override) o.timeout = *dump_timeout_override;
    }
    o.max_output = 1024 * 1024;
    // Remembers the counter at the start: if it is 4 here, a cancel makes it 5 and this dump ends,
    // while a dump started afterwards remembers 5 and runs on.
    const std::uint64_t generation = cancel_generation.load();
    o.cancelled = [generation] { return cancel_generation.load() != generation; };
    o.idle_timeout = dump_silence_limit();
    // The tool writes to the result file and not to its output, so the file's size is what shows
    // that it is getting on. A size that cannot be read is reported as 0.
    o.progress = [file = dump.path()] {
        std::error_code size_ec;
        const auto size = fs::file_size(file, size_ec);
        return size_ec ? std::uintmax_t{0} : size;
    };
    const utils::SpawnResult r = utils::run_process(o);
    // The specific reasons are tested before the general ones, so a dump that was ended on purpose
    // is not reported as a plain tool failure.
    if (r.cancelled) throw BackupError(ERR_DUMP_CANCELLED);
    if (r.stalled) throw BackupError(ERR_DUMP_NO_ANSWER);
    if (r.timed_out) throw BackupError(ERR_DUMP_TIMEOUT);
    if (!r.started) throw BackupError(ERR_DUMP_FAILED, text::cut_chars(r.error, 300));
    if (r.exit_code != 0) {
        std::string message = text::trimmed(r.err);
        if (message.empty()) message = text::trimmed(r.out);
        throw BackupError(ERR_DUMP_FAILED, text::cut_chars(message, 300));
    }
    std::error_code ec;
    const auto size = fs::file_size(dump.path(), ec);
    // An exit code of 0 is not enough: a dump without a single byte is refused before it can
    // replace an earlier one.
    if (ec || size == 0) throw BackupError(ERR_DUMP_EMPTY);
    const fs::path final_dump = folder / name;
    dump.commit(final_dump);
    log()->info("MySQL backup written to {}", final_dump.string());
    return final_dump;
}

// Twice the database's own I/O timeout, so the connection has time to give up first: with a
// timeout of 30 seconds, the dump may be silent for 60.
std::chrono::milliseconds dump_silence_limit() { return 2 * db::mysql_io_timeout(); }

// Only raises the counter and returns at once; it does not wait for the dumps to end.
void cancel_running_dumps() { ++cancel_generation; }

void save_backup_config(const domain::SessionUser& user, const BackupConfig& cfg) {
    domain::require(user, domain::MANAGE_SETTINGS);
    save_backup_config(cfg);
}

// The right is checked before any file is touched. MySQL gives a single dump; an SQLite copy that
// has a key file is packed with it, so "tavrin_X.db" and its key end up in "tavrin_X.zip".
fs::path backup_now(const domain::SessionUser& user, const fs::path& folder) {
    domain::require(user, domain::MANAGE_SETTINGS);
    if (!is_sqlite_backend()) return export_mysql_backup(folder);
    const fs::path copy = export_sqlite_backup(folder);
    const fs::path key = copy.string() + "_key.bin";
    std::error_code ec;
    if (!fs::exists(key, ec)) return copy;
    // An encrypted copy is of use only with its key: both go out together.
    const fs::path bundle = write_backup_bundle({copy, key}, folder / (copy.stem().string() + ".zip"));
    // Only now may the loose files go: libzip reads its sources while the archive is being closed,
    // and write_backup_bundle returns after that.
    fs::remove(copy, ec);
    fs::remove(key, ec);
    return bundle;
}

// Replaces any archive at zip_path. Entries carry the bare file name without folders, so of two
// files with the same name the later one takes the entry.
fs::path write_backup_bundle(const std::vector<fs::path>& files, const fs::path& zip_path) {
    std::error_code ec;
    fs::remove(zip_path, ec);
    // libzip writes a temporary file beside the archive with the existing file's mode and moves
    // it over: an empty owner-only file first keeps every step private.
    if (!utils::create_private_file(zip_path, "")) throw std::runtime_error("backup bundle exists");
    // Drops the open archive without writing it, removes the placeholder file and always throws,
    // so the code after a call is not reached.
    auto fail = [&](zip_t* z, const char* what) {
        if (z != nullptr) zip_discard(z);
        fs::remove(zip_path, ec);
        throw std::runtime_error(what);
    };
    int err = 0;
    zip_t* z = zip_open(zip_path.string().c_str(), ZIP_TRUNCATE, &err);
    if (z == nullptr) fail(nullptr, "zip_open failed");
    for (const fs::path& file : files) {
        zip_source_t* src = zip_source_file(z, file.string().c_str(), 0, -1);
        if (src == nullptr) fail(z, "zip_source_file failed");
        const zip_int64_t index = zip_file_add(z, file.filename().string().c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        // The archive takes over the source only when the add succeeds; after a failure it still
        // belongs to the caller and must be freed here.
        if (index < 0) {
            zip_source_free(src);
            fail(z, "zip_file_add failed");
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // The files are read and compressed here, so a full disk or an unreadable file shows up at
    // this call. A failed close leaves the archive open, which is why fail discards it.
    if (zip_close(z) != 0) fail(z, "zip_close failed");
    utils::tighten_private_file(zip_path);
    return zip_path;
}

fs::path export_backup(bool daily) {
    if (is_sqlite_backend()) return export_sqlite_backup(std::nullopt, daily);
    return export_mysql_backup(std::nullopt, daily);
}

// An unknown trigger throws. Opening and closing need backups enabled and a path set; a manual run
// needs neither and falls back to the built-in folder. An empty result means skipped or failed,
// with the reason logged except when automatic backups are simply off.
std::optional<fs::path> maybe_auto_backup(std::string_view trigger) {
    if (trigger != TRIGGER_OPEN && trigger != TRIGGER_CLOSE && trigger != TRIGGER_MANUAL) {
        throw std::invalid_argument("unknown backup trigger: " + std::string(trigger));
    }
    BackupConfig cfg = load_backup_config();
    const bool automatic = trigger != TRIGGER_MANUAL;
    if (automatic && (!cfg.enabled || text::is_blank(cfg.path))) return std::nullopt;
    // Taken once at the start, so a run that passes midnight is recorded under the day it began.
    const std::string day = today();
    // Only opening is limited to once a day. Closing runs again, so that the day's last sales are
    // in the backup.
    if (trigger == TRIGGER_OPEN && cfg.last_backup_date == day) {
        log()->debug("Auto-backup skipped on open - already done {}", day);
        return std::nullopt;
    }
    const bool sqlite = is_sqlite_backend();
    if (!sqlite) {
        if (text::is_blank(cfg.dump_exe)) {
            log()->warn("MySQL auto-backup skipped ({}): no dump tool configured", trigger);
            return std::nullopt;
        }
        try {
            validate_dump_exe(cfg.dump_exe);
        } catch (const DumpExeError&) {
            log()->warn("MySQL auto-backup skipped ({}): dump tool invalid", trigger);
            return std::nullopt;
        }
    }
    fs::path folder;
    try {
        folder = resolve_backup_dir(cfg);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            log()->warn("Auto-backup skipped ({}): folder not available {} (USB unplugged?)", trigger, folder.string());
            return std::nullopt;
        }
        // Automatic runs use the date-only name, so opening and closing on one day share a file; a
        // manual run gets its own name with the time.
        const fs::path made = sqlite ? export_sqlite_backup(folder, automatic)
                                     : export_mysql_backup(folder, automatic, cfg.dump_exe);
        // Recorded only after the backup is in place, so a failed run is tried again at the next
        // opening. A manual run counts too and makes later openings that day skip.
        cfg.last_backup_date = day;
        save_backup_config(cfg);
        return made;
    } catch (const std::exception& e) {
        log()->error("Auto-backup failed ({}) -> {} ({})", trigger, folder.string(), e.what());
        return std::nullopt;
    }
}

namespace detail {

// Takes effect for exports that fetch the hook afterwards; a copy already running keeps the one it
// took. An empty function clears it.
void set_copy_progress_hook(std::function<void(int remaining, int total)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    copy_hook = std::move(hook);
}

// With nullopt, dumps go back to DUMP_TIMEOUT. The value is read as a dump is prepared, so one
// already running keeps its limit.
void set_dump_timeout(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    dump_timeout_override = timeout;
}

}  // namespace detail

}  // namespace tavrin::services::db_backup
