// A fresh, migrated database on each backend for the tests of the data layer and above:
// a plain or encrypted SQLite file in a throwaway folder, or a uniquely named database on the
// MariaDB test server (TAVRIN_TEST_MYSQL_*), dropped at the end.
//
//   class StockTest : public tavrin::testing::DbTest {};
//   TEST_P(StockTest, Receives) { in_session([](tavrin::db::Session& s) { ... }); }
//   TAVRIN_DB_TEST_SUITE(StockTest);   // runs on every backend
#pragma once

#include "support/test_env.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing {

enum class DbBackend { sqlite_plain, sqlite_encrypted, mysql };

std::string_view backend_name(DbBackend backend);  // "sqlite_plain", "sqlite_encrypted", "mysql"
const std::vector<DbBackend>& all_db_backends();

// Why the backend cannot be used in this run (no test server, no SQLCipher), or nullopt.
std::optional<std::string> db_backend_unavailable(DbBackend backend);

// One fresh database; everything it made is removed when it is destroyed (idle connections
// closed, the server database dropped, the folder deleted).
class TestDatabase {
public:
    // Throws std::runtime_error when the backend is unavailable. `migrate` runs init_db.
    explicit TestDatabase(DbBackend backend, bool migrate = true);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    DbBackend backend() const { return backend_; }
    db::Backend kind() const { return backend_ == DbBackend::mysql ? db::Backend::mysql : db::Backend::sqlite; }
    const std::shared_ptr<db::Engine>& engine() const { return engine_; }

    // A second, independent engine on the same database (another process or till).
    std::shared_ptr<db::Engine> open_engine() const;

    // SQLite: the file; the passphrase of an encrypted one.
    const std::filesystem::path& sqlite_path() const { return sqlite_path_; }
    const std::optional<std::string>& passphrase() const { return passphrase_; }
    // Server: the database name, and a saved-setting form of it (backend "mysql", configured).
    const std::string& database_name() const { return database_; }
    db::DatabaseConfig mysql_config() const;

private:
    DbBackend backend_;
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path sqlite_path_;
    std::optional<std::string> passphrase_;
    std::optional<MysqlTestServer> server_;
    std::string database_;
    std::shared_ptr<db::Engine> engine_;
};

// The engine of a fresh database that lives as long as the engine does.
std::shared_ptr<db::Engine> fresh_database(DbBackend backend, bool migrate = true);

// Base of a test run on every backend (instantiate with TAVRIN_DB_TEST_SUITE). A backend that
// is unavailable skips the test, except a missing MariaDB server where one is required
// (TAVRIN_REQUIRE_MYSQL=1 or CI), which fails it.
class DbTest : public ::testing::TestWithParam<DbBackend> {
protected:
    void SetUp() override;
    void TearDown() override;
    // Override to start from an empty database.
    virtual bool migrate() const { return true; }

    TestDatabase& database() { return *db_; }
    db::Engine& engine() { return *db_->engine(); }
    std::shared_ptr<db::Engine> engine_ptr() { return db_->engine(); }
    db::Backend kind() const { return db_->kind(); }
    bool on_server() const { return GetParam() == DbBackend::mysql; }

    // One unit of work on the test database.
    template <class F>
    auto in_session(F&& fn, db::Access access = db::Access::write) {
        return db::session_scope(engine(), std::forward<F>(fn), access);
    }

private:
    std::unique_ptr<TestDatabase> db_;
};

struct DbBackendName {
    std::string operator()(const ::testing::TestParamInfo<DbBackend>& info) const {
        return std::string(backend_name(info.param));
    }
};

}  // namespace tavrin::testing

#define TAVRIN_DB_TEST_SUITE(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(AllBackends, suite, ::testing::ValuesIn(::tavrin::testing::all_db_backends()), \
                             ::tavrin::testing::DbBackendName())

// In a plain TEST: skips (or, for a required server, fails) when the backend is unavailable.
#define TAVRIN_REQUIRE_DB_BACKEND(backend)                                                          \
    do {                                                                                           \
        if (auto why_ = ::tavrin::testing::db_backend_unavailable(backend)) {                      \
            if ((backend) == ::tavrin::testing::DbBackend::mysql && ::tavrin::testing::mysql_required()) { \
                FAIL() << *why_ << " but one is required";                                        \
            }                                                                                      \
            GTEST_SKIP() << *why_;                                                                 \
        }                                                                                          \
    } while (0)
