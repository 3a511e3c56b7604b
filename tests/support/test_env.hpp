// Shared helpers for the test suite: throwaway folders, scoped environment variables, a data
// directory of a test's own and the MariaDB server that scripts/test starts for the
// server-backend tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::testing {

// A fresh folder under the system temp dir, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A data directory of its own: TAVRIN_DATA_DIR names a fresh folder (or a folder `below` it,
// not created) and the data paths are recomputed; on destruction the variable gets its old
// value back, the paths are recomputed again and the folder is removed.
class ScopedDataDir {
public:
    explicit ScopedDataDir(const std::string& below = "");
    ~ScopedDataDir();
    ScopedDataDir(const ScopedDataDir&) = delete;
    ScopedDataDir& operator=(const ScopedDataDir&) = delete;

    // The data directory.
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // The throwaway folder that holds it (the data directory itself unless `below` was given).
    const std::filesystem::path& root() const { return root_.path(); }

private:
    TempDir root_;
    std::filesystem::path path_;
    std::optional<ScopedEnv> env_;
};

struct MysqlTestServer {
    std::string host;
    int port = 3306;
    std::string user;
    std::string password;
};

// The server named by TAVRIN_TEST_MYSQL_HOST/PORT/USER/PASSWORD, if any.
std::optional<MysqlTestServer> mysql_test_server();

// True when a missing test server must fail the test instead of skipping it (CI, scripts/test).
bool mysql_required();

// A database name no other test process uses: prefix, process id and random suffix.
std::string unique_database_name(const std::string& prefix);

}  // namespace tavrin::testing

// Use at the top of a server-backend test: skips without a server, fails in CI without one.
#define TAVRIN_REQUIRE_MYSQL(var)                                                          \
    auto var##_opt = ::tavrin::testing::mysql_test_server();                               \
    if (!var##_opt) {                                                                      \
        if (::tavrin::testing::mysql_required()) {                                         \
            FAIL() << "no MariaDB test server (TAVRIN_TEST_MYSQL_HOST) but one is required"; \
        }                                                                                  \
        GTEST_SKIP() << "no MariaDB test server configured";                               \
    }                                                                                      \
    const ::tavrin::testing::MysqlTestServer& var = *var##_opt
