/*
 * Gives tests temporary directories, scoped environment variables and the settings of an optional
 * MySQL server. A scoped data directory combines the first two and has the configuration recompute
 * its paths after each change of the variable. The environment belongs to the whole process, so
 * overlapping scopes on one variable must end in reverse order.
 */
#include "support/test_env.hpp"

#include "tavrin/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>

namespace tavrin::testing {

namespace {
// Copies the value, because a later setenv may invalidate the pointer. A variable set to nothing
// gives an empty string, not nullopt.
std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 8; ++i) s += digits[rng() % 36];
    return s;
}
}  // namespace

namespace {

// Every test program runs in a data directory of its own unless one is named: no test reads the
// checkout's data/ folder (a developer's real settings) or creates it. Tests that need their own
// folder still take a ScopedDataDir; the default-location rules are tested with the variable
// unset for the moment.
struct OwnDataDir {
    std::unique_ptr<TempDir> dir;
    OwnDataDir() {
        if (std::getenv("TAVRIN_DATA_DIR") != nullptr) return;
        dir = std::make_unique<TempDir>();
        ::setenv("TAVRIN_DATA_DIR", dir->path().c_str(), 1);
    }
};
// Built during static initialisation, before main, and its directory is removed at program exit.
const OwnDataDir own_data_dir;

}  // namespace

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("tavrin-test-" + random_suffix());
        std::error_code ec;
        // False without an error means the name already exists, so another suffix is tried; a real
        // error throws instead of looping forever.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
        if (ec) throw std::system_error(ec, "TempDir");
    }
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(getenv_opt(name_.c_str())) {
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedDataDir::ScopedDataDir(const std::string& below)
    : path_(below.empty() ? root_.path() : root_.path() / below) {
    env_.emplace("TAVRIN_DATA_DIR", path_.string());
    config::refresh_data_paths();
}

ScopedDataDir::~ScopedDataDir() {
    // The variable must be restored before the refresh, or the configuration would keep pointing
    // into the directory about to be removed.
    env_.reset();
    config::refresh_data_paths();
}

std::optional<MysqlTestServer> mysql_test_server() {
    auto host = getenv_opt("TAVRIN_TEST_MYSQL_HOST");
    if (!host || host->empty()) return std::nullopt;
    MysqlTestServer s;
    s.host = *host;
    if (auto port = getenv_opt("TAVRIN_TEST_MYSQL_PORT"); port && !port->empty()) s.port = std::atoi(port->c_str());
    s.user = getenv_opt("TAVRIN_TEST_MYSQL_USER").value_or("root");
    s.password = getenv_opt("TAVRIN_TEST_MYSQL_PASSWORD").value_or("");
    return s;
}

bool mysql_required() {
    auto req = getenv_opt("TAVRIN_REQUIRE_MYSQL");
    // Any other value, even "0", leaves the decision to CI.
    if (req && *req == "1") return true;
    auto ci = getenv_opt("CI");
    return ci && (*ci == "true" || *ci == "1");
}

std::string unique_database_name(const std::string& prefix) {
    // The process id separates test programs running at once, the suffix separates calls within
    // one.
    return prefix + "_" + std::to_string(::getpid()) + "_" + random_suffix();
}

}  // namespace tavrin::testing
