/*
 * Checks how tavrin::config picks its folders and reads the installation PINs from environment
 * variables and install.json. The path rules are called directly through config::detail with
 * made-up inputs. The other folder tests go through process-wide state: set the environment, call
 * refresh_data_paths(), then read the accessors or let ensure_data_dirs() create the folders. The
 * PIN tests share a fixture that points the data directory at a temporary folder. Environment,
 * umask and the refreshed paths belong to the whole process, so cases undo what they set and
 * refresh before they read.
 */
#include "tavrin/config.hpp"

#include "support/test_env.hpp"
#include "tavrin/utils/secure_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace config = tavrin::config;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

namespace {

// Every variable the data-directory and Android rules look at, cleared unless a case sets it.
const char* const RULE_VARIABLES[] = {"TAVRIN_DATA_DIR", "ANDROID_APP_PATH", "ANDROID_ROOT", "ANDROID_DATA",
                                      "ANDROID_ARGUMENT", "LOCALAPPDATA", "APPDATA", "HOME", "XDG_DATA_HOME"};

// One case's variables, applied in list order. In the triple braces of the tables, the outer pair
// is this struct, the middle one the vector and the inner one a name and value.
struct Env {
    std::vector<std::pair<std::string, std::string>> set;
};

// Undone in reverse order, so that every variable gets back the value it had before.
struct ScopedEnvs {
    // Held by pointer so that a guard stays in place while the vector grows or is moved; a guard
    // that ran its destructor early would restore its variable too soon.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    ScopedEnvs() = default;
    ScopedEnvs(ScopedEnvs&&) = default;
    ScopedEnvs& operator=(ScopedEnvs&&) = default;
    // The loop is needed because std::vector does not promise the order in which it destroys its
    // elements. A moved-from object has an empty vector and restores nothing.
    ~ScopedEnvs() {
        while (!scoped.empty()) scoped.pop_back();
    }
};

// A variable named in env gets two guards: the first clears it, the second sets it. With
// TAVRIN_DATA_DIR at /old beforehand, undoing the second leaves it cleared and undoing the first
// brings back /old; the other order would leave it cleared. The caller must keep the result in a
// named variable, since the settings last only as long as it does.
ScopedEnvs apply(const Env& env) {
    ScopedEnvs out;
    for (const char* name : RULE_VARIABLES) out.scoped.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : env.set) out.scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
    // results compare directly with values such as 0600. If stat fails, the zeroed struct makes
    // this 0.
    return st.st_mode & 07777;
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// text is on disk before the caller's next line.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

// Each row fixes the variables and both flags, so a row with several candidates shows which rule
// comes first. For example, HOME with both flags true gives /home/u/.tavrin/data, so Android is
// decided before the installed build.
TEST(DataDir, RulesInOrder) {
    struct Case {
        const char* what;
        Env env;
        bool installed;
        bool android;
        fs::path expected;
    };
    // Stands for the program's own folder, the last resort when no variable applies. The function
    // only computes a path, so neither this nor the expected folders need to exist.
    const fs::path root = "/opt/tavrin";
    const std::vector<Case> cases = {
        {"TAVRIN_DATA_DIR trimmed, taken as given", {{{"TAVRIN_DATA_DIR", "  /srv/pos data \t"}}}, false, false,
         "/srv/pos data"},
        {"TAVRIN_DATA_DIR beats every other variable",
         {{{"TAVRIN_DATA_DIR", "/t"}, {"ANDROID_APP_PATH", "/a"}, {"LOCALAPPDATA", "/l"}}}, true, true, "/t"},
        {"blank TAVRIN_DATA_DIR falls through", {{{"TAVRIN_DATA_DIR", " \t "}, {"ANDROID_APP_PATH", "/a/app"}}},
         false, false, "/a/app/data"},
        {"storage folder named data in any case", {{{"ANDROID_APP_PATH", " /a/DaTa "}}}, false, false, "/a/DaTa"},
        {"storage folder named data with trailing slash", {{{"ANDROID_APP_PATH", "/a/data/"}}}, false, false,
         "/a/data"},
        {"storage folder ending in another name", {{{"ANDROID_APP_PATH", "/a/metadata"}}}, false, false,
         "/a/metadata/data"},
        {"storage variable before the Android rule", {{{"ANDROID_APP_PATH", "/a"}, {"HOME", "/h"}}}, false, true,
         "/a/data"},
        {"blank storage variable is skipped", {{{"ANDROID_APP_PATH", "  "}, {"HOME", "/h"}}}, false, true,
         "/h/.tavrin/data"},
        {"Android without variables: home folder", {{{"HOME", "/home/u"}}}, true, true, "/home/u/.tavrin/data"},
        {"installed: LOCALAPPDATA", {{{"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}}}, true, false, "/l/TAVRIN/data"},
        {"installed: empty LOCALAPPDATA gives APPDATA", {{{"LOCALAPPDATA", ""}, {"APPDATA", "/r"}}}, true, false,
         "/r/TAVRIN/data"},
        {"installed without app-data variables: beside the executable", {}, true, false, "/opt/tavrin/data"},
        {"installed on Linux: the user's data folder", {{{"HOME", "/h"}}}, true, false, "/h/.local/share/TAVRIN/data"},
        {"installed on Linux: XDG_DATA_HOME first", {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}}, true, false,
         "/x/TAVRIN/data"},
        {"development run ignores app-data variables", {{{"LOCALAPPDATA", "/l"}}}, false, false,
         "/opt/tavrin/data"},
    };
    for (const Case& c : cases) {
        // Lives for one iteration, so the next row starts from the original environment again.
        auto scoped = apply(c.env);
        // fs::path compares element by element, and a trailing slash counts as an extra empty
        // element. The /a/data/ row therefore also proves that the slash is removed.
        EXPECT_EQ(config::detail::writable_data_dir(c.installed, c.android, root), c.expected) << c.what;
    }
}

TEST(DataDir, AndroidDetection) {
    TempDir dir;
    const fs::path prop = dir / "build.prop";
    write_text(prop, "ro.build=1\n");
    fs::create_directory(dir / "folder.prop");
    struct Case {
        const char* what;
        Env env;
        fs::path build_prop;
        bool expected;
    };
    // Rows about variables pass a path that does not exist, so the build.prop check cannot be what
    // makes them true. The last row goes through a regular file as if it were a folder; the answer
    // must be false, not an exception.
    const std::vector<Case> cases = {
        {"nothing", {}, dir / "absent", false},
        {"ANDROID_ROOT", {{{"ANDROID_ROOT", "/system"}}}, dir / "absent", true},
        {"ANDROID_DATA", {{{"ANDROID_DATA", "/data"}}}, dir / "absent", true},
        {"ANDROID_ARGUMENT", {{{"ANDROID_ARGUMENT", "x"}}}, dir / "absent", true},
        {"ANDROID_APP_PATH", {{{"ANDROID_APP_PATH", "/a"}}}, dir / "absent", true},
        {"empty variables do not count", {{{"ANDROID_ROOT", ""}, {"ANDROID_DATA", ""}}}, dir / "absent", false},
        {"build.prop file", {}, prop, true},
        {"build.prop that is a folder", {}, dir / "folder.prop", false},
        {"unreadable path", {}, prop / "below-a-file", false},
    };
    for (const Case& c : cases) {
        auto scoped = apply(c.env);
        EXPECT_EQ(config::detail::is_android_runtime(c.build_prop), c.expected) << c.what;
    }
}

TEST(DataDir, RefreshDerivesFoldersAndCreatesNothing) {
    TempDir dir;
    auto scoped = apply({{{"TAVRIN_DATA_DIR", (dir / "d").string()}}});
    const fs::path data = config::refresh_data_paths();
    EXPECT_EQ(data, dir / "d");
    // The accessors must agree with the path that the refresh returned.
    EXPECT_EQ(config::data_dir(), data);
    EXPECT_EQ(config::db_path(), data / "tavrin.db");
    EXPECT_EQ(config::user_locales_dir(), data / "locales");
    EXPECT_EQ(config::backups_dir(), data / "backups");
    EXPECT_EQ(config::exports_dir(), data / "exports");
    EXPECT_EQ(config::templates_dir(), data / "templates");
    EXPECT_EQ(config::logs_dir(), data / "logs");
    // Refreshing only works out paths; creating them is left to ensure_data_dirs().
    EXPECT_FALSE(fs::exists(data));
}

#ifdef TAVRIN_INSTALLED_BUILD
TEST(DataDir, InstallationFoldersOfInstalledBuild) {
    // The test executable has no share/tavrin or locales beside it: everything is its own folder.
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(config::project_root(), exe_dir);
    EXPECT_EQ(config::package_root(), exe_dir);
    EXPECT_EQ(config::assets_dir(), exe_dir / "assets");
    EXPECT_EQ(config::brand_dir(), exe_dir / "assets" / "brand");
}
#else
TEST(DataDir, InstallationFoldersOfDevelopmentRun) {
    // A development run reads the shipped language packs from the source tree.
    const fs::path package = config::package_root();
    // Path equality is textual, so the expected side is normalized to remove any dot segments from
    // the build-time definition.
    EXPECT_EQ(package, fs::path(TAVRIN_SOURCE_PACKAGE_DIR).lexically_normal());
    EXPECT_EQ(config::project_root(), package.parent_path().parent_path());
    EXPECT_EQ(config::locales_dir(), package / "locales");
    EXPECT_TRUE(fs::is_directory(config::locales_dir()));
    EXPECT_EQ(config::assets_dir(), config::project_root() / "assets");
    EXPECT_EQ(config::brand_dir(), config::assets_dir() / "brand");

    TempDir dir;
    auto scoped = apply({{{"TAVRIN_DATA_DIR", dir.path().string()}}});
    config::refresh_data_paths();
    EXPECT_EQ(config::package_root(), package) << "installation folders must not follow the data directory";
}
#endif

TEST(DataDir, EnsureCreatesAllFoldersAndIsIdempotent) {
    TempDir dir;
    // Two missing levels, so parent folders must be created as well.
    auto scoped = apply({{{"TAVRIN_DATA_DIR", (dir / "a" / "b").string()}}});
    config::refresh_data_paths();
    config::ensure_data_dirs();
    for (const fs::path& p : {config::data_dir(), config::backups_dir(), config::exports_dir(),
                              config::templates_dir(), config::user_locales_dir(), config::logs_dir()}) {
        EXPECT_TRUE(fs::is_directory(p)) << p;
    }
    // A file left in one of the folders shows that the second call keeps existing content.
    write_text(config::backups_dir() / "keep.bak", "x");
    EXPECT_NO_THROW(config::ensure_data_dirs());
    EXPECT_TRUE(fs::exists(config::backups_dir() / "keep.bak"));
}

// Whatever the process's file-creation mask, the data directory is its owner's alone; an older,
// wider one is narrowed.
TEST(DataDir, DataDirectoryIsOwnerOnly) {
    TempDir dir;
    // Under mask 022 a folder created with default permissions would be 0755, so finding 0700
    // below proves that the mode is set on purpose. The mask is process-wide and is put back at
    // the end; the checks are EXPECT, so a failed one still gets there.
    const mode_t old_mask = ::umask(022);
    auto scoped = apply({{{"TAVRIN_DATA_DIR", (dir / "data").string()}}});
    config::refresh_data_paths();
    config::ensure_data_dirs();
    EXPECT_EQ(fs::status(config::data_dir()).permissions(), fs::perms::owner_all);
    // These flags add up to 0755, the wider folder that the next call must narrow to 0700.
    fs::permissions(config::data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                            fs::perms::group_exec | fs::perms::others_exec);
    config::ensure_data_dirs();
    EXPECT_EQ(fs::status(config::data_dir()).permissions(), fs::perms::owner_all);
    ::umask(old_mask);
}

// A test program never works in the checkout's data folder, where a developer's real settings are.
TEST(DataDir, TestsRunInADataDirectoryOfTheirOwn) {
    // No variables are applied here: the test looks at the environment the program was started
    // with. The refresh drops paths left over from an earlier test in the same process.
    config::refresh_data_paths();
    // weakly_canonical resolves links but accepts a path whose last parts do not exist, so the
    // comparison works before either folder is created.
    const fs::path data = fs::weakly_canonical(config::data_dir());
    const fs::path checkout_data = fs::weakly_canonical(config::project_root() / "data");
    EXPECT_NE(data, checkout_data);
    EXPECT_NE(std::getenv("TAVRIN_DATA_DIR"), nullptr);
}

TEST(DataDir, EnsurePassesFileSystemErrorAndKeepsEarlierFolders) {
    TempDir dir;
    auto scoped = apply({{{"TAVRIN_DATA_DIR", dir.path().string()}}});
    config::refresh_data_paths();
    // A regular file blocks the locales folder. Finding templates but not logs afterwards pins the
    // creation order: templates, then locales, then logs, with the error stopping the rest.
    write_text(dir / "locales", "a file where a folder should be");
    EXPECT_THROW(config::ensure_data_dirs(), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(dir / "templates"));
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(DataDir, ConcurrentReadersSeeWholePaths) {
    TempDir one, two;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    {
        // The variable is undone at the end of this block, but the refreshed paths stay, so the
        // readers start from a known value.
        auto scoped = apply({{{"TAVRIN_DATA_DIR", one.path().string()}}});
        config::refresh_data_paths();
    }
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const fs::path db = config::db_path();
                // Only the two complete paths are acceptable; a mixture of old and new, or an
                // empty path, counts as bad.
                if (db != one / "tavrin.db" && db != two / "tavrin.db") ++bad;
            }
        });
    }
    // Even rounds choose two and odd rounds one, so every refresh changes the path, including the
    // first.
    for (int i = 0; i < 200; ++i) {
        // setenv is not safe against concurrent getenv; only the refreshing thread reads it.
        auto scoped = apply({{{"TAVRIN_DATA_DIR", (i % 2 ? one : two).path().string()}}});
        config::refresh_data_paths();
    }
    // Must come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- installation PINs --------------------------------------------------------------------

class InstallPinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = apply({{{"TAVRIN_DATA_DIR", dir_.path().string()}}});
        // The PIN variables are not in RULE_VARIABLES, so they are cleared here; otherwise a PIN
        // set in the caller's environment would win over the file under test.
        for (const char* name : {"TAVRIN_ADMIN_PIN", "TAVRIN_MANAGER_PIN", "TAVRIN_CASHIER_PIN"}) {
            env_.scoped.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
        // Comes after the environment is set, so that install.json is looked up in this test's
        // folder.
        config::refresh_data_paths();
    }
    fs::path file() const { return dir_ / "install.json"; }

    TempDir dir_;
    // Declared after dir_ and so destroyed first: the environment stops naming the folder before
    // dir_ goes away.
    ScopedEnvs env_;
};

TEST_F(InstallPinsTest, OnlyFourAsciiDigitsCount) {
    struct Case {
        const char* value;
        bool valid;
    };
    // The value is not trimmed, unlike TAVRIN_DATA_DIR: a blank plus three digits fails. The last
    // value is four bytes long, so a length check alone would let it through.
    for (Case c : {Case{"0000", true}, Case{"4821", true}, Case{"482", false}, Case{"48210", false},
                   Case{"48a1", false}, Case{" 482", false}, Case{"4821\n", false}, Case{"", false},
                   Case{"\xD9\xA1\xD9\xA2", false} /* Arabic-Indic digits */}) {
        EXPECT_EQ(config::is_valid_pin(c.value), c.valid) << c.value;
        ScopedEnv admin("TAVRIN_ADMIN_PIN", c.value);
        // No install.json exists here, so the result depends on the variable alone.
        EXPECT_EQ(config::install_pins().admin.has_value(), c.valid) << c.value;
    }
}

TEST_F(InstallPinsTest, NoSourceGivesNoPins) {
    const auto pins = config::install_pins();
    EXPECT_FALSE(pins.admin || pins.manager || pins.cashier);
}

// Each PIN is settled separately. Admin takes the valid 9999 over the file's 1111, manager falls
// back to 2222 because "bad" is not a PIN, and cashier stays empty because 33x3 fails the same
// rule in the file.
TEST_F(InstallPinsTest, EnvironmentWinsPerPinAndFileFillsTheRest) {
    write_text(file(), R"({"admin_pin": "1111", "manager_pin": "2222", "cashier_pin": "33x3"})");
    ScopedEnv admin("TAVRIN_ADMIN_PIN", "9999");
    ScopedEnv manager("TAVRIN_MANAGER_PIN", "bad");
    const auto pins = config::install_pins();
    EXPECT_EQ(pins.admin, "9999");
    EXPECT_EQ(pins.manager, "2222");
    EXPECT_EQ(pins.cashier, std::nullopt);
}

TEST_F(InstallPinsTest, WideFileIsTightenedBeforeUse) {
    write_text(file(), R"({"cashier_pin": "4444"})");
    fs::permissions(file(), static_cast<fs::perms>(0644));
    EXPECT_EQ(config::install_pins().cashier, "4444");
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(InstallPinsTest, MalformedFileOrValuesAreIgnored) {
    // In turn: text that does not parse, valid JSON that is not an object, and an object whose
    // values are not strings. The number 1234 is refused although it has four digits.
    for (const char* text : {"{not json", "[\"1234\"]", R"({"admin_pin": 1234, "manager_pin": null})"}) {
        write_text(file(), text);
        const auto pins = config::install_pins();
        EXPECT_FALSE(pins.admin || pins.manager || pins.cashier) << text;
    }
}

TEST_F(InstallPinsTest, SaveWritesOwnerOnlyJsonAndReadsBack) {
    fs::remove_all(dir_.path());  // save creates the data directory itself
    // The absent manager PIN is left out of the file, not written as null. PINs are stored as
    // strings, which keeps the leading zeros of 0007.
    config::save_install_pins({"1234", std::nullopt, "0007"});
    EXPECT_EQ(mode_of(file()), 0600u);
    const auto text = tavrin::utils::read_file(file());
    // ASSERT stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"admin_pin\": \"1234\",\n  \"cashier_pin\": \"0007\"\n}");
    const auto pins = config::install_pins();
    EXPECT_EQ(pins.admin, "1234");
    EXPECT_EQ(pins.manager, std::nullopt);
    EXPECT_EQ(pins.cashier, "0007");
}

TEST_F(InstallPinsTest, SaveRejectsInvalidPinWithoutTouchingFileOrEchoingIt) {
    config::save_install_pins({"1234", "5678", "9012"});
    try {
        // Only the manager PIN is wrong, with five digits. The file must still hold 5678
        // afterwards, so validation has to finish before anything is written.
        config::save_install_pins({"1234", "56789", "9012"});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        // The exception text may end up in a log or on screen, so it must not contain the rejected
        // PIN.
        EXPECT_EQ(std::string(e.what()).find("56789"), std::string::npos);
    }
    EXPECT_EQ(config::install_pins().manager, "5678");
}
