/*
 * Gives a test its own database on one of three backends and removes it afterwards. TestDatabase
 * checks that the backend is available, picks a file in a temp folder or creates a server
 * database, opens an engine on it and runs init_db when asked. DbTest holds one from SetUp to
 * TearDown, while fresh_database ties one to the engine handle it returns. A filled server_ marks
 * the server case for cleanup, open_engine and mysql_config.
 */
#include "support_db/test_db.hpp"

#include "support_db/server_db.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/utils/ids.hpp"

#include <iostream>
#include <stdexcept>

namespace tavrin::testing {

namespace {

// The server's connection options; an empty `database` connects to none.
db::MysqlOptions server_options(const MysqlTestServer& s, const std::string& database) {
    // An empty name turns the flag off, so the connections that create and drop a database do not
    // depend on it existing.
    return db::mysql_options_for(server_config(s, database), !database.empty());
}

}  // namespace

std::string_view backend_name(DbBackend backend) {
    switch (backend) {
        case DbBackend::sqlite_plain: return "sqlite_plain";
        case DbBackend::sqlite_encrypted: return "sqlite_encrypted";
        case DbBackend::mysql: return "mysql";
    }
    return "unknown";
}

const std::vector<DbBackend>& all_db_backends() {
    static const std::vector<DbBackend> all = {DbBackend::sqlite_plain, DbBackend::sqlite_encrypted, DbBackend::mysql};
    return all;
}

// Answers why a backend cannot be used, or nullopt when it can; SetUp skips or fails with the
// reason, the TestDatabase constructor throws it.
std::optional<std::string> db_backend_unavailable(DbBackend backend) {
    switch (backend) {
        case DbBackend::sqlite_plain:
            return std::nullopt;
        case DbBackend::sqlite_encrypted:
            if (!db::sqlcipher_available()) return "the SQLite library has no SQLCipher encryption";
            return std::nullopt;
        case DbBackend::mysql:
            if (!mysql_test_server()) return "no MariaDB test server (TAVRIN_TEST_MYSQL_HOST)";
            return std::nullopt;
    }
    return "unknown backend";
}

TestDatabase::TestDatabase(DbBackend backend, bool migrate) : backend_(backend) {
    if (auto why = db_backend_unavailable(backend)) throw std::runtime_error(*why);
    if (backend == DbBackend::mysql) {
        server_ = mysql_test_server();
        database_ = unique_database_name("tavrin_t");
        auto admin = db::open_mysql(server_options(*server_, ""));
        // The name is made of letters, digits and "_" only.
        admin->execute_script("CREATE DATABASE " + db::quote_identifier(db::Backend::mysql, database_) +
                              " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
        engine_ = db::make_mysql_engine(server_options(*server_, database_));
    } else {
        dir_ = std::make_unique<TempDir>();
        sqlite_path_ = dir_->path() / "tavrin.db";
        db::SqliteOptions o;
        o.path = sqlite_path_;
        if (backend == DbBackend::sqlite_encrypted) {
            // Kept in the object because open_engine needs the same passphrase to open this file
            // again.
            passphrase_ = utils::new_uuid();
            o.passphrase = passphrase_;
        }
        engine_ = db::make_sqlite_engine(o);
    }
    if (migrate) {
        // The destructor does not run when a constructor throws, so the server database has to be
        // dropped here; the SQLite folder goes with its member dir_.
        try {
            db::init_db(*engine_);
        } catch (...) {
            engine_->dispose();
            if (server_) {
                try {
                    auto admin = db::open_mysql(server_options(*server_, ""));
                    admin->execute_script("DROP DATABASE IF EXISTS " +
                                          db::quote_identifier(db::Backend::mysql, database_));
                } catch (...) {  // the original error matters more
                }
            }
            throw;
        }
    }
}

TestDatabase::~TestDatabase() {
    // The engine is disposed of before its database is dropped; the SQLite folder goes later
    // still, when the members are destroyed after this body.
    if (engine_) engine_->dispose();
    if (server_) {
        try {
            auto admin = db::open_mysql(server_options(*server_, ""));
            admin->execute_script("DROP DATABASE IF EXISTS " + db::quote_identifier(db::Backend::mysql, database_));
        } catch (const std::exception& e) {
            std::cerr << "could not drop test database " << database_ << ": " << e.what() << "\n";
        }
    }
}

// Opens another engine on the same database, which stays usable only while this object lives.
std::shared_ptr<db::Engine> TestDatabase::open_engine() const {
    if (server_) return db::make_mysql_engine(server_options(*server_, database_));
    db::SqliteOptions o;
    o.path = sqlite_path_;
    o.passphrase = passphrase_;
    return db::make_sqlite_engine(o);
}

db::DatabaseConfig TestDatabase::mysql_config() const {
    if (!server_) throw std::logic_error("not a server test database");
    db::DatabaseConfig cfg = server_config(*server_, database_);
    cfg.backend = "mysql";
    cfg.configured = true;
    return cfg;
}

std::shared_ptr<db::Engine> fresh_database(DbBackend backend, bool migrate) {
    auto holder = std::make_shared<TestDatabase>(backend, migrate);
    // The raw pointer is taken beforehand because the move empties holder.
    db::Engine* engine = holder->engine().get();
    // Shares ownership of the whole test database: it goes when the last engine handle does.
    return std::shared_ptr<db::Engine>(std::move(holder), engine);
}

void DbTest::SetUp() {
    // FAIL and GTEST_SKIP both return from SetUp, so db_ stays empty and the test body does not
    // run.
    if (auto why = db_backend_unavailable(GetParam())) {
        if (GetParam() == DbBackend::mysql && mysql_required()) {
            FAIL() << *why << " but one is required";
        }
        GTEST_SKIP() << *why;
    }
    db_ = std::make_unique<TestDatabase>(GetParam(), migrate());
}

void DbTest::TearDown() { db_.reset(); }

}  // namespace tavrin::testing
