/*
 * Tests the backup service through its public calls and judges it by the files, settings, error
 * codes and log lines it leaves. Each test gets its own data folder and environment from
 * BackupTest; DumpWithFakeToolTest adds saved server settings and a shell script in place of the
 * dump tool, which records its call in files the tests read afterwards. Two tests use the real
 * dump tool against a test server, and the local-file tests copy the program's SQLite database and
 * open the copies again. Timeouts and progress hooks are process-wide, so a test that sets one has
 * to put it back, or rely on TearDown for the hook.
 */
#include "tavrin/services/db_backup.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/db/sqlite_copy.hpp"
#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/db/sqlite_key.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "tavrin/utils/hex.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/sqlite_backup.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/runtime.hpp"
#include "tavrin/utils/spawn.hpp"
#include "tavrin/utils/text.hpp"

#include "support/test_env.hpp"
#include "support_db/server_db.hpp"
#include "support_db/stalling_relay.hpp"

#include "support_db/rows.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace db = tavrin::db;
namespace config = tavrin::config;
namespace backup = tavrin::services::db_backup;
namespace sales = tavrin::services::sales;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

namespace {

using tavrin::testing::slurp;

// The fixture passes these PINs in through the environment before the database is seeded, and the
// sales test logs in with the same constants, so both uses must stay equal.
constexpr const char* ADMIN_PIN = "1357";
constexpr const char* CASHIER_PIN = "9753";
constexpr const char* WATER = "6002001";

// The temporary stream is destroyed at the end of the statement, so the bytes are on file before
// the caller goes on. Parent folders are not created: callers that write into the data folder make
// it first.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Formats the current local time. strftime returns the number of characters written, which becomes
// the string's length; a result that does not fit in 32 bytes gives 0 and so an empty string.
std::string local(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof(buf), format, &tm));
}

// Directory order is unspecified, so the names are sorted to allow comparison with a fixed list.
// Subfolders are listed too, and a folder that does not exist throws.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the permission bits only, so the result compares directly with an octal literal such as
// 0600.
int mode_of(const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); }

// Turns the expected exception into its text, so one EXPECT_EQ checks both that it was thrown and
// which code it carries. Types derived from E are caught as well; any other exception passes
// through and fails the test.
template <class E>
std::string code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// What the backup service logs while alive (DEBUG and up).
struct LogCapture : tavrin::testing::LogCapture {
    LogCapture() : tavrin::testing::LogCapture("tavrin.db_backup", spdlog::level::debug) {}
};

// A fresh data directory with the installation PINs and nothing forced.
class BackupTest : public ::testing::Test {
protected:
    // The ScopedEnv members are already built when SetUp runs, so the paths are refreshed with the
    // temporary data folder in force.
    void SetUp() override { config::refresh_data_paths(); }
    // Runs before the members are destroyed: the engine is dropped while its data folder still
    // exists, and a hook that captured a test's local variables cannot be called by a later test.
    void TearDown() override {
        backup::detail::set_copy_progress_hook({});
        db::reset_engine();
        config::refresh_data_paths();
    }

    // Starts on the local file as the program does: seeded, encrypted unless `plain`.
    void start_local(bool plain = false) {
        // Kept in a member rather than a local, so the setting lasts for the whole test and not
        // just for this helper. It has to be in place before the backend is started.
        if (plain) plain_.emplace("TAVRIN_DB_PLAIN", "1");
        ASSERT_TRUE(tavrin::services::runtime::ensure_backend_for_platform());
    }
    // A stored user of the program's database with this role, as the settings screen passes it.
    static tavrin::domain::SessionUser stored_user(const std::string& role) {
        // Each call adds a new organization and a user in it within one session. The temporary
        // string behind c_str() lives until add_user has returned.
        return db::session_scope(*db::get_engine(), [&](db::Session& s) {
            const std::int64_t org = tavrin::testing::add_row(s, db::models::organization(), {{"name", "Shop " + role}});
            return tavrin::testing::add_user(s, tavrin::testing::role_id(s, role), role, ("backup-" + role).c_str(), org);
        });
    }
    fs::path data(const std::string& name) const { return data_.path() / name; }
    // Targets live in the scratch folder, apart from the data folder, so a listing of one shows
    // just what the backup and the test put there. Asking for the same name again returns the
    // existing folder.
    fs::path folder(const std::string& name) {
        const fs::path p = scratch_.path() / name;
        fs::create_directories(p);
        return p;
    }
    // Opens a copy the way a restore would: the key is the raw content of the file named after the
    // copy plus "_key.bin", passed on as hex. Without that file the passphrase stays unset, which
    // is what a plain copy needs.
    db::SqliteOptions copy_options(const fs::path& copy) const {
        db::SqliteOptions o;
        o.path = copy;
        o.create = false;
        if (fs::exists(copy.string() + "_key.bin")) o.passphrase = tavrin::utils::to_hex(slurp(copy.string() + "_key.bin"));
        return o;
    }

    // Declared before data_env_, whose initializer reads data_.path(). Members are destroyed in
    // reverse, so the environment is restored before the folders go.
    TempDir data_;
    TempDir scratch_;
    ScopedEnv data_env_{"TAVRIN_DATA_DIR", data_.path().string()};
    // This and the next line clear values inherited from the surrounding shell, which could
    // otherwise choose the backend or the file's form for the tests.
    ScopedEnv forced_{"TAVRIN_DB", std::nullopt};
    ScopedEnv no_plain_{"TAVRIN_DB_PLAIN", std::nullopt};
    ScopedEnv admin_pin_{"TAVRIN_ADMIN_PIN", ADMIN_PIN};
    ScopedEnv manager_pin_{"TAVRIN_MANAGER_PIN", "2468"};
    ScopedEnv cashier_pin_{"TAVRIN_CASHIER_PIN", CASHIER_PIN};
    // Declared after no_plain_, so it is undone first: the variable goes back to unset, and then
    // to whatever it was outside the test.
    std::optional<ScopedEnv> plain_;
};

// ---- settings ---------------------------------------------------------------------------------

TEST_F(BackupTest, SettingsFileRoundTripAndItsForm) {
    EXPECT_EQ(backup::load_backup_config(), backup::BackupConfig{}) << "no file";
    // Saved, loaded and compared as a BackupConfig below, so the two type names must stay
    // interchangeable.
    backup::SqliteBackupConfig cfg;
    cfg.enabled = true;
    cfg.path = "/media/pen/Cópias";
    cfg.last_backup_date = "2026-12-15";
    cfg.dump_exe = "/usr/bin/mariadb-dump";
    backup::save_backup_config(cfg);
    // Compared byte for byte: the order of the keys, the two-space indent, the escaped non-ASCII
    // letter and the missing final newline are all part of the file's form.
    EXPECT_EQ(slurp(data("backup.json")),
              "{\n  \"enabled\": true,\n  \"path\": \"/media/pen/C\\u00f3pias\",\n  \"last_backup_date\": "
              "\"2026-12-15\",\n  \"dump_exe\": \"/usr/bin/mariadb-dump\"\n}");
    EXPECT_EQ(backup::load_backup_config(), cfg);
}

// With no backup.json present the older file is read leniently: 1 counts as true, the path loses
// its outer spaces, and null or an absent key becomes an empty string. Saving then removes the
// older file, so it cannot compete with the new one.
TEST_F(BackupTest, OlderSettingsFileIsReadUntilTheNextSave) {
    fs::create_directories(data_.path());
    put(data("sqlite_backup.json"), R"({"enabled": 1, "path": "  /mnt/usb  ", "last_backup_date": null})");
    const backup::BackupConfig cfg = backup::load_backup_config();
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.path, "/mnt/usb");
    EXPECT_EQ(cfg.last_backup_date, "");
    EXPECT_EQ(cfg.dump_exe, "");
    backup::save_backup_config(cfg);
    EXPECT_FALSE(fs::exists(data("sqlite_backup.json")));
    EXPECT_EQ(backup::load_backup_config(), cfg);
}

TEST_F(BackupTest, UnreadableSettingsGiveTheDefaultsWithAWarning) {
    fs::create_directories(data_.path());
    // The first and last are valid JSON of the wrong kind, an array and a string; the middle one
    // does not parse. All three must end the same way, without an exception.
    for (const std::string& content : std::vector<std::string>{"[1, 2]", "{not json", "\"text\""}) {
        put(data("backup.json"), content);
        LogCapture logs;
        EXPECT_EQ(backup::load_backup_config(), backup::BackupConfig{}) << content;
        // rfind with position 0 can match only at the very start, so this is a "begins with" test;
        // what follows the fixed text may vary.
        EXPECT_EQ(logs.text().rfind("warning Invalid backup config - using defaults", 0), 0u) << logs.text();
    }
}

TEST_F(BackupTest, TargetFolderIsTheConfiguredPathOrTheBackupsFolder) {
    backup::BackupConfig cfg;
    // A configured path is trimmed but not created, since a missing folder can mean an unplugged
    // drive. Only the default folder is made on demand, as the last two checks show.
    cfg.path = "  /nowhere/usb  ";
    EXPECT_EQ(backup::resolve_backup_dir(cfg), fs::path("/nowhere/usb"));
    EXPECT_FALSE(fs::exists("/nowhere/usb"));
    EXPECT_EQ(backup::resolve_backup_dir(), data("backups"));
    EXPECT_TRUE(fs::is_directory(data("backups")));
}

// ---- the dump tool ----------------------------------------------------------------------------

// A stand-in for the dump tool: a script that records how it was called and what its options
// file held, then behaves as told by the file "mode" beside it.
class FakeDumpTool {
public:
    // The file's name is a parameter because validation judges the name as well as the answer to
    // --version.
    explicit FakeDumpTool(const std::string& name = "mariadb-dump") : path_(dir_.path() / name) {
        // The --version branch exits before anything is recorded, so a missing "argv" file proves
        // that no dump was started. "pid" is written after the options records, so a test that has
        // waited for it can count on "options_path". In "hang" mode exec replaces the shell with
        // sleep under the same process number, so ending that process ends the whole tool. "fail"
        // creates an empty result file first, to give the service something to clean up.
        put(path_, R"SH(#!/bin/sh
here=$(dirname "$0")
mode=$(cat "$here/mode" 2>/dev/null)
if [ "$1" = "--version" ]; then
  case "$mode" in
    silent) exit 0 ;;
    broken) echo "cannot run" >&2; exit 3 ;;
    long) printf '%0300d\nsecond line\n' 7; exit 0 ;;
  esac
  printf '  mariadb-dump from 10.11.6-MariaDB, client 10.4  \nsecond line\n'
  exit 0
fi
printf '%s\n' "$@" > "$here/argv"
for a in "$@"; do
  case "$a" in
    --defaults-extra-file=*) f=${a#--defaults-extra-file=}; cp "$f" "$here/options"
      stat -c %a "$f" > "$here/options_mode"; stat -c %a "$(dirname "$f")" > "$here/options_dir_mode"
      echo "$f" > "$here/options_path" ;;
    --result-file=*) out=${a#--result-file=} ;;
  esac
done
echo $$ > "$here/pid"
case "$mode" in
  fail) : > "$out"; echo "mariadb-dump: Got error: 1045: Access denied" >&2; exit 2 ;;
  quietfail) exit 5 ;;
  empty) exit 0 ;;
  hang) echo "-- partial" > "$out"; exec sleep 30 ;;
  *) echo "-- dump of the database" > "$out" ;;
esac
)SH");
        // put() creates the file without the execute bit, and the script could not be started
        // without it.
        fs::permissions(path_, fs::perms::owner_all);
    }
    const fs::path& path() const { return path_; }
    fs::path dir() const { return dir_.path(); }
    // The mode stays until the next call and affects both --version and dump runs. With no mode
    // file the script takes its default branch and writes a good dump.
    void mode(const std::string& m) { put(dir_.path() / "mode", m); }
    // The text comes back with the newline the script's echo or stat added, which is why callers
    // trim it or compare with "600\n".
    std::string file(const std::string& name) const { return slurp(dir_.path() / name); }

private:
    TempDir dir_;
    fs::path path_;
};

TEST_F(BackupTest, ValidatingTheDumpTool) {
    FakeDumpTool tool;
    // Spaces around the path are ignored, and the answer is the first output line with its own
    // outer spaces removed.
    EXPECT_EQ(backup::validate_dump_exe("  " + tool.path().string() + "  "),
              "mariadb-dump from 10.11.6-MariaDB, client 10.4");
    tool.mode("silent");
    EXPECT_EQ(backup::validate_dump_exe(tool.path().string()), "mariadb-dump") << "no output: the file's name";
    tool.mode("long");
    // The script pads 7 to 300 digits, 299 zeros and then the 7, so a cut after 200 characters
    // leaves only zeros.
    EXPECT_EQ(backup::validate_dump_exe(tool.path().string()), std::string(200, '0')) << "first line, 200 characters";
    tool.mode("broken");
    EXPECT_EQ(code_of<backup::DumpExeError>([&] { backup::validate_dump_exe(tool.path().string()); }), "dump_exe_run");

    // The name check ignores letter case and accepts the .exe ending.
    FakeDumpTool mixed("MySQLDump.EXE");
    EXPECT_EQ(backup::validate_dump_exe(mixed.path().string()), "mariadb-dump from 10.11.6-MariaDB, client 10.4");
    // This script would answer --version correctly, so the error can only come from its name: a
    // client program is not a dump tool.
    FakeDumpTool client("mysql.exe");
    EXPECT_EQ(code_of<backup::DumpExeError>([&] { backup::validate_dump_exe(client.path().string()); }), "dump_exe_name");
    // Empty, blank, absent, and a folder instead of a file: all four count as missing.
    for (const std::string& missing : std::vector<std::string>{"", "   ", "/no/such/mariadb-dump", "/tmp"}) {
        EXPECT_EQ(code_of<backup::DumpExeError>([&] { backup::validate_dump_exe(missing); }), "dump_exe_missing")
            << missing;
    }
}

TEST_F(BackupTest, OptionFileValuesReadBackExactly) {
    // Outside quotes a # would begin a comment in an option file and cut the password short.
    EXPECT_EQ(backup::option_file_value("pa#ss"), "\"pa#ss\"");
    // Quote and backslash each gain a backslash, while the tab and the backspace become the
    // two-character forms \t and \b.
    EXPECT_EQ(backup::option_file_value("a\"b\\c\td\be"), "\"a\\\"b\\\\c\\td\\be\"");
    EXPECT_EQ(backup::option_file_value(""), "\"\"");
    // A line break or a NUL cannot be carried by one line of the file, so such values are refused.
    // The last string needs its explicit length of 3, or it would end at the NUL.
    for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3)}) {
        EXPECT_EQ(code_of<backup::BackupError>([&] { backup::option_file_value(bad); }), "invalid_option_value");
    }
    // What the client library itself reads back from such a file.
    const std::string tricky = " p#a\"s\\s w\to'rd \\n";
    db::DatabaseConfig cfg;
    // Empty host, port 0 and empty user come out as localhost, 3306 and root in the file below.
    cfg.host = "";
    cfg.port = 0;
    cfg.user = "";
    // The value holds a leading space, a backslash before s and a backslash before n. Option files
    // read \s as a space and \n as a line break, so each backslash must be doubled to come back as
    // itself.
    cfg.password = tricky;
    TempDir dir;
    put(dir / "client.cnf", backup::client_options_file(cfg));
    EXPECT_EQ(slurp(dir / "client.cnf"),
              "[client]\nhost=\"localhost\"\nport=3306\nuser=\"root\"\npassword=\" p#a\\\"s\\\\s w\\to'rd \\\\n\"\n");
    tavrin::utils::SpawnOptions o;
    // my_print_defaults prints the options it parsed from the file, which shows the escaping from
    // the reader's side and not just the writer's.
    o.argv = {"my_print_defaults", "--defaults-file=" + (dir / "client.cnf").string(), "client"};
    const auto r = tavrin::utils::run_process(o);
    if (!r.started) GTEST_SKIP() << "my_print_defaults is not installed";
    EXPECT_EQ(r.out, "--host=localhost\n--port=3306\n--user=root\n--password=" + tricky + "\n");
}

// Saves server settings and the script as the dump tool, so export_mysql_backup runs its whole
// path. The script opens no connection, so the host needs no server behind it.
class DumpWithFakeToolTest : public BackupTest {
protected:
    void SetUp() override {
        // Must come first: the saves below write into the data folder, which has to be the
        // temporary one by then.
        BackupTest::SetUp();
        db::DatabaseConfig cfg;
        cfg.host = "db.shop.lan";
        cfg.port = 3307;
        cfg.user = "backup user";
        // Contains #, a quote and a backslash, so the options file is correct only if the value
        // was quoted and escaped.
        cfg.password = "s3cr#t\"\\";
        cfg.database = "loja_1";
        cfg.backend = "mysql";
        cfg.configured = true;
        db::save_db_config(cfg);
        backup::BackupConfig b;
        b.dump_exe = tool_.path().string();
        backup::save_backup_config(b);
    }
    // No options file is left in the system's temporary folder.
    void expect_options_file_gone() {
        // The path comes from the script's own record, as the service does not report it. Without
        // the check for an empty value the test would pass for nothing, because an empty path
        // never exists. The file's folder must be gone too, not just the file.
        const std::string used = tavrin::utils::text::trimmed(tool_.file("options_path"));
        ASSERT_FALSE(used.empty());
        EXPECT_FALSE(fs::exists(used));
        EXPECT_FALSE(fs::exists(fs::path(used).parent_path()));
    }
    FakeDumpTool tool_;
};

TEST_F(DumpWithFakeToolTest, RunsTheToolWithThePasswordOnlyInAPrivateOptionsFile) {
    const fs::path target = folder("dumps");
    const fs::path made = backup::export_mysql_backup(target, true);
    // With the daily flag the name carries only the date, so a later daily backup that day gets
    // the same name and replaces it.
    EXPECT_EQ(made, target / ("tavrin_" + local("%Y%m%d") + ".sql"));
    EXPECT_EQ(slurp(made), "-- dump of the database\n");
    EXPECT_EQ(names_in(target), std::vector<std::string>{made.filename().string()});

    std::istringstream argv(tool_.file("argv"));
    std::vector<std::string> args;
    for (std::string a; std::getline(argv, a);) args.push_back(a);
    ASSERT_EQ(args.size(), 7u);
    // MySQL and MariaDB tools accept this option only as the first argument, so its position
    // matters as much as its presence.
    EXPECT_EQ(args[0].rfind("--defaults-extra-file=", 0), 0u);
    // 22 is the length of "--defaults-extra-file=", so the rest is the path itself.
    EXPECT_EQ(fs::path(args[0].substr(22)).extension(), ".cnf");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 6),
              (std::vector<std::string>{"--single-transaction", "--routines", "--triggers", "--databases", "loja_1"}));
    EXPECT_EQ(args[6].rfind("--result-file=" + (target / made.filename()).string() + ".partial-", 0), 0u)
        << "written under a temporary name and moved into place";
    // Searches for the first letters only, because quoting would change the characters that follow
    // them.
    for (const auto& a : args) EXPECT_EQ(a.find("s3cr"), std::string::npos) << "no password on the command line";

    EXPECT_EQ(tool_.file("options"),
              "[client]\nhost=\"db.shop.lan\"\nport=3307\nuser=\"backup user\"\npassword=\"s3cr#t\\\"\\\\\"\n");
    EXPECT_EQ(tool_.file("options_mode"), "600\n");
    EXPECT_EQ(tool_.file("options_dir_mode"), "700\n");
    expect_options_file_gone();

    // A time-stamped backup with the tool given by the caller.
    FakeDumpTool other("mysqldump");
    // Empties the saved tool setting, so the next export can succeed only with the path passed by
    // the caller.
    backup::BackupConfig none;
    backup::save_backup_config(none);
    const fs::path stamped = backup::export_mysql_backup(target, false, other.path().string());
    // The time of day cannot be predicted, so only the length of the name is compared.
    EXPECT_EQ(stamped.filename().string().size(), std::string("tavrin_20261216_013000.sql").size());
}

TEST_F(DumpWithFakeToolTest, FailuresLeaveNoFileBehind) {
    const fs::path target = folder("dumps");
    // The script creates an empty result file, writes to its error output and exits with 2. The
    // error text is appended to the code after a colon.
    tool_.mode("fail");
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_mysql_backup(target); }),
              "dump_failed:mariadb-dump: Got error: 1045: Access denied");
    EXPECT_TRUE(names_in(target).empty());
    expect_options_file_gone();

    // Nothing on the error output this time, so the code stands alone.
    tool_.mode("quietfail");
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_mysql_backup(target); }), "dump_failed");
    // Exit status 0 is not enough: a tool that claims success without writing a file still counts
    // as a failure.
    tool_.mode("empty");
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_mysql_backup(target); }), "dump_empty");
    EXPECT_TRUE(names_in(target).empty());
    expect_options_file_gone();

    tool_.mode("hang");
    // 300 ms against a script that sleeps for 30 s. The override belongs to the process, so it is
    // withdrawn right after the call, or later dumps would be cut off as well.
    backup::detail::set_dump_timeout(std::chrono::milliseconds(300));
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_mysql_backup(target); }), "dump_timeout");
    backup::detail::set_dump_timeout(std::nullopt);
    EXPECT_TRUE(names_in(target).empty()) << "a half-written dump is not kept";
    expect_options_file_gone();
}

// Waits (a condition, polled) until `done` holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Measured on the steady clock, so a change of the system time cannot shorten or stretch the
    // wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that came true during the last sleep
    // still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A process that is gone (a zombie counts as gone: it runs no more).
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing; it only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    // The process may vanish between the two checks. The line then stays empty, no bracket is
    // found, and it is reported as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program's name stands in brackets and may itself contain spaces or brackets, so the last
    // one is used. In "4242 (sleep) Z" it is at position 11, and the state letter follows two
    // places later, at 13.
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A dump whose tool gets nothing more to write (a server gone silent) is ended after the silence
// limit, and one the user cancels is ended at once; neither keeps a half dump, an options file or
// a running tool. The fake tool writes a line, then sleeps 30 s and would end well: without the
// watch, the half dump would be kept as a good one.
TEST_F(DumpWithFakeToolTest, AStalledOrCancelledDumpIsEndedAndLeavesNothingBehind) {
    const fs::path target = folder("dumps");
    ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("1"));
    // A database timeout of 1 s gives a silence limit of 2 s, well below the script's 30 s sleep.
    EXPECT_EQ(backup::dump_silence_limit(), std::chrono::seconds(2));
    tool_.mode("hang");
    struct Case {
        const char* what;
        bool cancel;
        const char* code;
    };
    for (const Case& c : {Case{"silent", false, "dump_no_answer"}, Case{"cancelled", true, "dump_cancelled"}}) {
        SCOPED_TRACE(c.what);
        // The file from the previous case would make the canceller act before this case's tool has
        // started.
        fs::remove(tool_.dir() / "pid");
        std::thread canceller;
        if (c.cancel) {
            // The export blocks the test's own thread, so the cancel has to come from another one,
            // and only once the tool is known to be running.
            canceller = std::thread([&] {
                if (wait_for([&] { return fs::exists(tool_.dir() / "pid"); })) backup::cancel_running_dumps();
            });
        }
        EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_mysql_backup(target); }), c.code);
        // A thread destroyed while still joinable ends the whole program, so it is joined before
        // the loop goes round.
        if (canceller.joinable()) canceller.join();
        const pid_t tool = static_cast<pid_t>(std::stol(tool_.file("pid")));
        EXPECT_TRUE(process_gone(tool)) << "the tool was ended, not waited for";
        EXPECT_TRUE(names_in(target).empty()) << "a half-written dump is not kept";
        expect_options_file_gone();
    }
    // A cancel reaches only the dumps running then.
    tool_.mode("ok");
    // An earlier cancel must not be remembered: a dump started afterwards runs to its end.
    EXPECT_NO_THROW(backup::export_mysql_backup(target));
}

// A signal that ends the program mid-dump: SIGTERM goes through the exit path, which ends the
// tool and removes its options file; SIGKILL skips every exit path, and the tool still ends with
// the program (its parent-death signal).
TEST_F(DumpWithFakeToolTest, TheToolAndItsOptionsFileEndWithTheProgram) {
    const fs::path target = folder("dumps");
    tool_.mode("hang");
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        // Both records are removed, so the wait and the reads below see this round's tool and not
        // the last one's.
        fs::remove(tool_.dir() / "pid");
        fs::remove(tool_.dir() / "options_path");
        // The child plays the program, so that a signal can end it while the test lives on to look
        // at what is left.
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            tavrin::runtime::install_signal_handlers();
            // The child must not leave this block. Back in the test framework it would go on
            // running tests, and its destructors would remove the temporary folders it shares with
            // the parent. So everything is caught and the child ends with _exit, which runs no
            // destructors.
            try {
                backup::export_mysql_backup(target);
            } catch (...) {
            }
            // The dump ends as the signal arrives; its handler may run a moment later (under
            // ThreadSanitizer only at the next call the sanitizer watches): time for it to end
            // the program before this child gives up with a status of its own.
            for (int i = 0; i < 100; ++i) ::usleep(50'000);
            ::_exit(3);
        }
        ASSERT_TRUE(wait_for([&] { return fs::exists(tool_.dir() / "pid"); }));
        const pid_t tool = static_cast<pid_t>(std::stol(tool_.file("pid")));
        // Read before the signal is sent, while the tool is still running and the file can be seen
        // to exist.
        const std::string options = tavrin::utils::text::trimmed(tool_.file("options_path"));
        ASSERT_FALSE(options.empty());
        ASSERT_TRUE(fs::exists(options));
        ::kill(program, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        if (sig == SIGTERM) {
            // Status 0 comes from the signal's exit path. The child's own way out gives 3, so the
            // two cannot be confused.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_FALSE(fs::exists(options)) << "the password's file is gone";
            EXPECT_FALSE(fs::exists(fs::path(options).parent_path()));
        } else {
            // After SIGKILL no code of the program can tidy up, so the test removes the options
            // folder itself.
            fs::remove_all(fs::path(options).parent_path());
        }
        // Polled, because the tool may end a moment after the program has been reaped.
        EXPECT_TRUE(wait_for([&] { return process_gone(tool); })) << "no dump tool is left running";
    }
}

TEST_F(DumpWithFakeToolTest, RefusedBeforeTheToolRuns) {
    const fs::path target = folder("dumps");
    // Catches the common base type, since these refusals come as different error types. Each one
    // must also leave the target empty and the script without a recorded dump run.
    auto refused = [&](const std::string& want, const std::function<void()>& fn) {
        EXPECT_EQ(code_of<tavrin::Error>(fn), want);
        EXPECT_FALSE(fs::exists(tool_.dir() / "argv")) << want;
        EXPECT_TRUE(names_in(target).empty());
    };
    refused("backup_path_missing:" + (target / "gone").string(), [&] { backup::export_mysql_backup(target / "gone"); });
    // Placed in another folder, so that the target stays empty for the check inside refused().
    const fs::path file = folder("elsewhere") / "file";
    put(file, "x");
    refused("backup_path_not_folder:" + file.string(), [&] { backup::export_mysql_backup(file); });
    // A blank path from the caller counts as a missing tool; the valid one in the saved settings
    // is not used in its place.
    refused("dump_exe_missing", [&] { backup::export_mysql_backup(target, false, std::string("  ")); });

    db::DatabaseConfig cfg = db::load_db_config();
    cfg.password = "line\nbreak";
    db::save_db_config(cfg);
    // The code names the setting at fault after the colon, which a direct call to
    // option_file_value does not.
    refused("invalid_option_value:password", [&] { backup::export_mysql_backup(target); });

    // A name the connection settings would refuse never reaches the command line.
    put(data("db_config.json"), R"({"backend": "mysql", "database": "x --where=1", "configured": true})");
    refused("invalid_database_name", [&] { backup::export_mysql_backup(target); });

    db::save_db_config(db::default_sqlite_config());
    refused("not_mysql", [&] { backup::export_mysql_backup(target); });
}

// The real dump tool against the test server: the dump, made by a user whose password needs
// every kind of quoting, restores into a fresh database with the same rows.
TEST_F(BackupTest, RealDumpRestoresTheSameRows) {
    TAVRIN_REQUIRE_MYSQL(server);
    const fs::path dump_exe = "/usr/bin/mariadb-dump";
    ASSERT_TRUE(fs::exists(dump_exe));
    const tavrin::testing::ScopedServerDatabase database(server, "tavrin_bk");
    db::DatabaseConfig cfg = database.config();
    tavrin::services::runtime::configure_and_connect(cfg);
    // Drops the program's own connections to the test database before the test works on it
    // directly.
    db::reset_engine();

    auto admin = db::open_mysql(db::mysql_options_for(cfg, false));
    // The account is named after the test database, so runs with different databases do not share
    // one.
    const std::string user = "bk_" + cfg.database.substr(cfg.database.size() - 8);
    const std::string password = "p#a\"s\\s w\to'rd";
    // The same password as a SQL literal: the backslash and the single quote are doubled, the tab
    // is sent as it is.
    admin->execute_script("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'p#a\"s\\\\s w\to''rd'");
    admin->execute_script("GRANT ALL ON `" + cfg.database + "`.* TO '" + user + "'@'%'");
    // Removes the account even when an ASSERT leaves the test early. It is declared after admin
    // and so destroyed before it, while the connection still exists. Errors are swallowed because
    // an exception leaving a destructor ends the program.
    struct DropUser {
        db::Connection& c;
        std::string u;
        ~DropUser() {
            try {
                c.execute_script("DROP USER IF EXISTS '" + u + "'@'%'");
            } catch (...) {
            }
        }
    } drop_user{*admin, user};

    // Every row of every table, in key order.
    auto snapshot = [&] {
        // A new connection for each snapshot, as the database is dropped and created again between
        // the two.
        auto c = db::open_mysql(db::mysql_options_for(cfg));
        std::string out;
        for (const auto& t : c->query("SELECT table_name FROM information_schema.tables WHERE table_schema = ? "
                                      "ORDER BY table_name",
                                      {cfg.database})) {
            const std::string name = t.get_text(0);
            out += "## " + name + "\n";
            for (const auto& r : c->query("SELECT * FROM `" + name + "` ORDER BY 1")) {
                // NULL gets a text of its own, so it cannot be mistaken for an empty string in the
                // comparison.
                for (std::size_t i = 0; i < r.size(); ++i) out += r.get_opt_text(i).value_or("<null>") + "|";
                out += "\n";
            }
        }
        return out;
    };
    const std::string before = snapshot();
    // Two empty snapshots would compare equal, so the test first makes sure there is something to
    // compare.
    ASSERT_NE(before.find("## products\n"), std::string::npos);

    db::DatabaseConfig as_user = cfg;
    as_user.user = user;
    as_user.password = password;
    as_user.configured = true;
    db::save_db_config(as_user);
    const fs::path target = folder("dumps");
    const fs::path made = backup::export_mysql_backup(target, false, dump_exe.string());
    EXPECT_GT(fs::file_size(made), 1000u);

    // A dump made with --databases contains its own CREATE DATABASE and USE statements, so the
    // restore needs neither an existing database nor its name.
    admin->execute_script("DROP DATABASE `" + cfg.database + "`");
    TempDir opts;
    put(opts / "admin.cnf", backup::client_options_file(cfg));
    // The file holds the administrator's password, so access is narrowed to the owner.
    fs::permissions(opts / "admin.cnf", fs::perms::owner_read | fs::perms::owner_write);
    tavrin::utils::SpawnOptions restore;
    restore.argv = {"/usr/bin/mariadb", "--defaults-extra-file=" + (opts / "admin.cnf").string()};
    restore.stdin_data = slurp(made);
    const auto r = tavrin::utils::run_process(restore);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(snapshot(), before);
}

// The real dump tool against a server that stops answering (a relay that stops forwarding): the
// dump ends after the silence limit, not the tool's own waits, with nothing left behind.
TEST_F(BackupTest, RealDumpOfAStalledServerEndsWithNoAnswer) {
    TAVRIN_REQUIRE_MYSQL(server);
    const fs::path dump_exe = "/usr/bin/mariadb-dump";
    ASSERT_TRUE(fs::exists(dump_exe));
    const tavrin::testing::ScopedServerDatabase database(server, "tavrin_bks");
    db::DatabaseConfig cfg = database.config();
    tavrin::testing::StallingRelay relay(cfg.host, cfg.port);
    // Stalled before the tool connects, so its connection is accepted but never answered.
    relay.stall();
    db::DatabaseConfig stalled = cfg;
    // An IP address and not "localhost", which MySQL clients take as the local socket; that would
    // bypass the relay.
    stalled.host = "127.0.0.1";
    stalled.port = relay.port();
    stalled.configured = true;
    db::save_db_config(stalled);
    ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("1"));
    TempDir temp;  // the options file's folder goes here
    // The real tool keeps no record of its options file, so the temporary folder is redirected to
    // an empty one that can be listed afterwards.
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const fs::path target = folder("dumps");
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_mysql_backup(target, false, dump_exe.string()); }),
              "dump_no_answer");
    EXPECT_TRUE(names_in(target).empty());
    EXPECT_TRUE(names_in(temp.path()).empty()) << "no options file is left";
    db::save_db_config(cfg);
}

// ---- the local file ---------------------------------------------------------------------------

TEST_F(BackupTest, EncryptedFileIsCopiedWithItsKey) {
    start_local();
    const fs::path target = folder("usb");
    const fs::path made = backup::export_sqlite_backup(target, true);
    const std::string name = "tavrin_" + local("%Y%m%d") + ".db";
    EXPECT_EQ(made, target / name);
    EXPECT_EQ(names_in(target), (std::vector<std::string>{name, name + "_key.bin"}));
    EXPECT_EQ(slurp(target / (name + "_key.bin")), slurp(data("db_key.bin")));
    EXPECT_EQ(mode_of(target / (name + "_key.bin")), 0600);
    // The copy carries the database's own modification time, not the time of the backup.
    EXPECT_EQ(fs::last_write_time(made), fs::last_write_time(data("tavrin.db")));
    EXPECT_FALSE(db::is_plain_sqlite_file(made));

    EXPECT_EQ(db::integrity_check(copy_options(made)), "ok");
    auto copy = db::open_sqlite(copy_options(made));
    EXPECT_GT(copy->query("SELECT count(*) FROM products")[0].get_int(0), 0);
    // The same copy opened without its key must fail, which shows that the successful check above
    // depended on the key.
    db::SqliteOptions no_key = copy_options(made);
    no_key.passphrase.reset();
    EXPECT_THROW(db::integrity_check(no_key), db::DbError) << "the copy is encrypted";
}

TEST_F(BackupTest, BackupNowBundlesAnEncryptedCopyWithItsKeyOwnerOnly) {
    start_local();
    const fs::path target = folder("handover");
    // The role is checked before any work is done, so a refused user leaves not even a partial
    // file.
    EXPECT_THROW(backup::backup_now(stored_user("manager"), target), tavrin::domain::PermissionError);
    EXPECT_TRUE(names_in(target).empty());
    const fs::path made = backup::backup_now(stored_user("admin"), target);
    EXPECT_EQ(made.extension(), ".zip");
    EXPECT_EQ(names_in(target), std::vector<std::string>{made.filename().string()});  // the loose files went
    EXPECT_EQ(mode_of(made), 0600);
    int err = 0;
    zip_t* z = zip_open(made.string().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    std::vector<std::string> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) entries.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
    // Closes the archive without writing anything back.
    zip_discard(z);
    // The archive and its entries share one base name: x.zip holds x.db and x.db_key.bin, in that
    // order.
    const std::string copy = made.stem().string() + ".db";
    EXPECT_EQ(entries, (std::vector<std::string>{copy, copy + "_key.bin"}));
}

TEST_F(BackupTest, PlainFileGivesOneFileInTheDefaultFolder) {
    start_local(true);
    const fs::path made = tavrin::services::settings::export_sqlite_backup(stored_user("admin"));
    EXPECT_EQ(made.parent_path(), data("backups"));
    EXPECT_EQ(made.filename().string().size(), std::string("tavrin_20261216_013000.db").size());
    EXPECT_EQ(names_in(data("backups")), std::vector<std::string>{made.filename().string()});
    EXPECT_TRUE(db::is_plain_sqlite_file(made));
    EXPECT_EQ(db::integrity_check(copy_options(made)), "ok");
    // Called without a folder, the general entry point picks the local file's backup and the
    // default folder by itself.
    EXPECT_EQ(backup::export_backup(true), data("backups") / ("tavrin_" + local("%Y%m%d") + ".db"));
}

TEST_F(BackupTest, LocalBackupRefusals) {
    const fs::path target = folder("usb");
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_sqlite_backup(target); }), "not_sqlite")
        << "no saved setting is a server";
    start_local();
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_sqlite_backup(target / "gone"); }),
              "backup_path_missing:" + (target / "gone").string());
    put(target / "file", "x");
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_sqlite_backup(target / "file"); }),
              "backup_path_not_folder:" + (target / "file").string());
    // The engine is dropped first, so the program does not hold the file open when it is deleted.
    db::reset_engine();
    fs::remove(data("tavrin.db"));
    EXPECT_EQ(code_of<backup::BackupError>([&] { backup::export_sqlite_backup(target); }),
              "database_missing:" + data("tavrin.db").string());
    // Only the test's own file is there: none of the refusals wrote to the target.
    EXPECT_EQ(names_in(target), std::vector<std::string>{"file"});
}

// Cashiers keep selling while the copy is taken: each copy is one consistent state.
TEST_F(BackupTest, CopyWhileSalesAreCompletedIsConsistent) {
    start_local();
    std::optional<tavrin::domain::SessionUser> admin, cashier;
    db::session_scope([&](db::Session& s) {
        admin = tavrin::services::auth::authenticate(s, "admin", ADMIN_PIN);
        cashier = tavrin::services::auth::authenticate(s, "caixa", CASHIER_PIN);
    });
    ASSERT_TRUE(admin && cashier);
    sales::CartLine water;
    const std::int64_t shift = db::session_scope([&](db::Session& s) {
        const auto p = tavrin::services::products::find_by_barcode(s, cashier->organization_id, WATER)->product;
        // Far more stock than the loop can sell, as each sale takes between 2 and 4 units.
        tavrin::services::stock::receive_stock(s, *admin, p.id(), 100000);
        // Fills one cart line as a template; the selling thread copies it for every sale and
        // changes only the quantity.
        water.product_id = p.id();
        water.description = p.get_text("name");
        water.qty = 1;
        water.unit_price_minor = p.get_int("sell_price_minor");
        water.tax_id = p.get_opt_int("tax_id");
        water.tax_rate = p.get_decimal("tax_rate");
        water.track_stock = true;
        water.sold_by = tavrin::services::qty::normalize_sold_by(p.get_opt_text("sold_by"));
        return tavrin::services::shifts::open_shift(s, *cashier, 100000).id();
    });

    std::atomic<bool> stop{false};
    std::atomic<int> sold{0};
    std::string failure;
    std::thread till([&] {
        try {
            for (int i = 0; !stop; ++i) {
                sales::Cart cart;
                sales::CartLine line = water;
                // Quantities run 1, 2, 3, 1 and so on, so the totals differ from sale to sale. The
                // second line is always a single unit.
                line.qty = 1 + i % 3;
                cart.lines = {line, water};
                sales::Tender cash;
                cash.method_code = "cash";
                // Paid exactly, with no change due, which lets the check below demand that the
                // payments add up to the sale's total.
                cash.amount_minor = sales::compute_totals(cart.lines, true).total_minor;
                const std::vector<sales::Tender> tenders = {cash};
                db::session_scope([&](db::Session& s) { sales::complete_sale(s, *cashier, cart, tenders, shift); });
                // Counted after the session has closed, so the number stands for finished sales.
                ++sold;
                // A busy till, though not one that never lets a reader in between two sales.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    std::vector<fs::path> copies;
    for (int round = 0; round < 4 && failure.empty(); ++round) {
        // Waits for three more sales before each copy, so every copy is taken while the till is
        // known to be working and with new data.
        const int at_least = sold + 3;
        while (sold < at_least && failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        copies.push_back(backup::export_sqlite_backup(folder("round" + std::to_string(round))));
    }
    // Stopped and joined before the first ASSERT: leaving the test with the thread still running
    // would end the whole program.
    stop = true;
    till.join();
    ASSERT_EQ(failure, "");

    for (const fs::path& copy : copies) {
        SCOPED_TRACE(copy.string());
        EXPECT_EQ(db::integrity_check(copy_options(copy)), "ok");
        auto c = db::open_sqlite(copy_options(copy));
        // Counts balances that disagree with their movements. A copy that mixed pages from before
        // and after a sale could show such a difference; coalesce makes a product without
        // movements count as 0.
        const auto off = c->query(
            "SELECT count(*) FROM stock_balances b WHERE b.qty <> (SELECT coalesce(sum(m.qty_delta), 0) FROM "
            "stock_movements m WHERE m.location_id = b.location_id AND m.product_id = b.product_id)");
        EXPECT_EQ(off[0].get_int(0), 0) << "every balance equals the sum of its movements";
        const auto partial = c->query(
            "SELECT count(*) FROM sales s WHERE s.status = 'completed' AND ((SELECT count(*) FROM sale_lines l WHERE "
            "l.sale_id = s.id) <> 2 OR s.total_minor <> (SELECT sum(p.amount_minor) FROM payments p WHERE "
            "p.sale_id = s.id))");
        EXPECT_EQ(partial[0].get_int(0), 0) << "every sale with both its lines and its payment";
        // An empty sales table would pass the two checks above without proving anything.
        EXPECT_GT(c->query("SELECT count(*) FROM sales")[0].get_int(0), 0);
    }
}

// A copy that stops half-way (an error, or the process killed) leaves the earlier copy of the
// day as it was.
TEST_F(BackupTest, InterruptedCopyLeavesThePreviousCopyIntact) {
    start_local();
    const fs::path target = folder("usb");
    const fs::path good = backup::export_sqlite_backup(target, true);
    const std::string good_bytes = slurp(good);
    const auto names = names_in(target);
    // Changes every product, so the old and the new content can be told apart both by bytes and by
    // a query.
    db::session_scope([](db::Session& s) { s.connection().execute("UPDATE products SET name = name || '!'"); });

    int steps = 0;
    // The hook is called as the copy proceeds, with the pages left and the total. Throwing on the
    // second call, with pages still left, stops the copy in its middle.
    backup::detail::set_copy_progress_hook([&](int remaining, int total) {
        ASSERT_GT(total, db::COPY_PAGES_PER_STEP) << "the copy takes several steps";
        if (++steps == 2 && remaining > 0) throw std::runtime_error("disk pulled out");
    });
    EXPECT_THROW(backup::export_sqlite_backup(target, true), std::runtime_error);
    // No further step was taken after the exception.
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(slurp(good), good_bytes);
    EXPECT_EQ(names_in(target), names) << "no partial file left";

    // A real crash: the process dies in the middle of the copy.
    const pid_t pid = ::fork();
    // The child kills itself at the first step that leaves pages to copy. If the copy ended
    // without that, _exit(0) would give a normal exit, and the check for SIGKILL in the parent
    // would fail.
    if (pid == 0) {
        backup::detail::set_copy_progress_hook([](int remaining, int) {
            if (remaining > 0) ::raise(SIGKILL);
        });
        try {
            backup::export_sqlite_backup(target, true);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Only the earlier copy is checked here, not the folder's listing: a killed process cannot
    // remove its own partial file.
    EXPECT_EQ(slurp(good), good_bytes);
    EXPECT_EQ(db::integrity_check(copy_options(good)), "ok");

    // The next backup replaces it with the changed database.
    backup::detail::set_copy_progress_hook({});
    backup::export_sqlite_backup(target, true);
    auto c = db::open_sqlite(copy_options(good));
    // Every name in the changed database ends in "!", so a single row without it would mean the
    // old copy is still there.
    EXPECT_EQ(c->query("SELECT count(*) FROM products WHERE name NOT LIKE '%!'")[0].get_int(0), 0);
}

// ---- automatic backups ------------------------------------------------------------------------

TEST_F(BackupTest, DailyBackupsAtOpenAndClose) {
    start_local();
    const fs::path target = folder("usb");
    backup::BackupConfig cfg;
    cfg.enabled = true;
    cfg.path = target.string();
    backup::save_backup_config(cfg);
    const std::string daily = "tavrin_" + local("%Y%m%d") + ".db";

    const auto first = backup::maybe_auto_backup("open");
    EXPECT_EQ(first, target / daily);
    // The settings keep the date with dashes, while the file name uses the form without them.
    EXPECT_EQ(backup::load_backup_config().last_backup_date, local("%Y-%m-%d"));
    {
        LogCapture logs;
        // The second opening of the day finds today's date in the settings and makes no copy.
        EXPECT_EQ(backup::maybe_auto_backup("open"), std::nullopt);
        EXPECT_EQ(logs.text(), "debug Auto-backup skipped on open - already done " + local("%Y-%m-%d") + "\n");
    }
    db::session_scope([](db::Session& s) { s.connection().execute("UPDATE products SET name = name || '!'"); });
    // Closing does not look at the date: it copies again, so the day's file ends with the day's
    // last state.
    EXPECT_EQ(backup::maybe_auto_backup("close"), target / daily);
    EXPECT_EQ(names_in(target), (std::vector<std::string>{daily, daily + "_key.bin"}));
    auto c = db::open_sqlite(copy_options(target / daily));
    EXPECT_EQ(c->query("SELECT count(*) FROM products WHERE name NOT LIKE '%!'")[0].get_int(0), 0)
        << "the close replaced the open's file";
}

TEST_F(BackupTest, AutomaticBackupsThatDoNothing) {
    start_local();
    const fs::path target = folder("usb");
    backup::BackupConfig cfg;
    cfg.enabled = true;  // but no folder
    backup::save_backup_config(cfg);
    {
        LogCapture logs;
        EXPECT_EQ(backup::maybe_auto_backup("open"), std::nullopt);
        EXPECT_EQ(backup::maybe_auto_backup("close"), std::nullopt);
        // Enabled without a folder counts as not set up, so not even a warning is logged.
        EXPECT_EQ(logs.text(), "");
        EXPECT_TRUE(names_in(data("backups")).empty());
    }
    cfg.path = (target / "unplugged").string();
    backup::save_backup_config(cfg);
    {
        LogCapture logs;
        EXPECT_EQ(backup::maybe_auto_backup("open"), std::nullopt);
        EXPECT_EQ(logs.text(), "warning Auto-backup skipped (open): folder not available " + cfg.path +
                                   " (USB unplugged?)\n");
        // The date stays empty, so a later opening the same day tries again once the drive is
        // back.
        EXPECT_EQ(backup::load_backup_config().last_backup_date, "");
    }
    cfg.enabled = false;
    cfg.path = target.string();
    backup::save_backup_config(cfg);
    EXPECT_EQ(backup::maybe_auto_backup("close"), std::nullopt);
    EXPECT_TRUE(names_in(target).empty());

    // A failed backup is logged and tried again next time.
    cfg.enabled = true;
    backup::save_backup_config(cfg);
    // Dropping the engine and deleting its file makes the backup fail after the settings and the
    // folder have been accepted.
    db::reset_engine();
    fs::remove(data("tavrin.db"));
    LogCapture logs;
    EXPECT_EQ(backup::maybe_auto_backup("open"), std::nullopt);
    EXPECT_EQ(logs.text().rfind("error Auto-backup failed (open) -> " + target.string() + " (database_missing:", 0), 0u)
        << logs.text();
    EXPECT_EQ(backup::load_backup_config().last_backup_date, "");
}

TEST_F(BackupTest, ManualBackupNeedsNoSettings) {
    start_local(true);
    // Neither enabled nor a folder has been saved: a manual backup runs regardless, goes to the
    // default folder and still records the date.
    const auto made = tavrin::services::sqlite_backup::maybe_auto_backup("manual");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parent_path(), data("backups"));
    EXPECT_NE(made->filename().string(), "tavrin_" + local("%Y%m%d") + ".db") << "time-stamped, not daily";
    EXPECT_EQ(backup::load_backup_config().last_backup_date, local("%Y-%m-%d"));
    // An unknown occasion is an error of the caller, so it throws instead of being logged like a
    // failed backup.
    EXPECT_THROW(backup::maybe_auto_backup("later"), std::invalid_argument);
}

TEST_F(BackupTest, ServerAutoBackupNeedsAUsableTool) {
    // Only the configured flag is set; the remaining defaults already describe a server, as the
    // MySQL messages below show.
    db::DatabaseConfig server;
    server.configured = true;
    db::save_db_config(server);
    backup::BackupConfig cfg;
    cfg.enabled = true;
    cfg.path = folder("usb").string();
    backup::save_backup_config(cfg);
    {
        LogCapture logs;
        EXPECT_EQ(backup::maybe_auto_backup("close"), std::nullopt);
        EXPECT_EQ(logs.text(), "warning MySQL auto-backup skipped (close): no dump tool configured\n");
    }
    // The script itself works, but its name is that of the client program, so the tool is rejected
    // and the backup skipped.
    FakeDumpTool client("mysql");
    cfg.dump_exe = client.path().string();
    backup::save_backup_config(cfg);
    LogCapture logs;
    EXPECT_EQ(backup::maybe_auto_backup("close"), std::nullopt);
    EXPECT_EQ(logs.text(), "warning MySQL auto-backup skipped (close): dump tool invalid\n");

    FakeDumpTool tool;
    cfg.dump_exe = tool.path().string();
    backup::save_backup_config(cfg);
    // The same settings with an acceptable tool give a dump under the daily name, so the tool
    // alone caused the two skips.
    EXPECT_EQ(backup::maybe_auto_backup("close"), fs::path(cfg.path) / ("tavrin_" + local("%Y%m%d") + ".sql"));
}

}  // namespace
