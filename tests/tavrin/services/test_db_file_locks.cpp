// A running till keeps its locks on the local database file whatever the program does beside
// it: on Linux closing any descriptor of a file drops all of the process's locks on it, and
// then the next process that closes the database takes itself for the last one and deletes
// the write-ahead log under the till, whose later commits are lost.
#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/utils/spawn.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace db = tavrin::db;
using tavrin::testing::ScopedDataDir;
using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

namespace {

struct FileCase {
    const char* name;
    bool plain;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class DbFileLocks : public ::testing::TestWithParam<FileCase> {};

// The till child holds the database while, after each call of the program that looks at the
// file, another process opens and closes it and the till adds a row; the till then ends
// without closing. Every row it committed is in the file for the next engine.
TEST_P(DbFileLocks, AnotherProcessClosingTheDatabaseLosesNoCommittedRow) {
    if (!GetParam().plain && !db::sqlcipher_available()) GTEST_SKIP() << "no SQLCipher";
    ScopedDataDir data;
    ScopedEnv plain("TAVRIN_DB_PLAIN", GetParam().plain ? std::optional<std::string>("1") : std::nullopt);
    db::save_db_config(db::default_sqlite_config());
    TempDir backups;

    tavrin::utils::SpawnOptions o;
    o.argv = {DB_FILE_CHILD, "till", DB_FILE_CHILD, backups.path().string()};
    o.timeout = std::chrono::minutes(2);
    const tavrin::utils::SpawnResult r = tavrin::utils::run_process(o);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.out, "ok 8\n") << r.err;

    EXPECT_EQ(db::is_plain_sqlite_file(), GetParam().plain);
    auto engine = db::create_engine(db::load_db_config());
    {
        auto lease = engine->acquire();
        EXPECT_EQ(lease->connection().query("SELECT COUNT(*) FROM file_probe").at(0).get_int(0), 8);
    }
    engine->dispose();
}

INSTANTIATE_TEST_SUITE_P(LocalFiles, DbFileLocks,
                         ::testing::Values(FileCase{"plain", true}, FileCase{"encrypted", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
