#include "tavrin/db/driver.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/sqlite_copy.hpp"
#include "tavrin/db/sqlite_driver.hpp"

#include "support/test_env.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

using namespace tavrin::db;
using tavrin::utils::Decimal;
using namespace std::chrono;

namespace {

using Target = tavrin::testing::DbBackend;

// One database per test on the chosen backend; the server database is dropped afterwards.
class DriverTest : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        if (GetParam() == Target::mysql) {
            TAVRIN_REQUIRE_MYSQL(server);
            server_ = server;
            MysqlOptions o{server.host, server.port, server.user, server.password, "", seconds{10}};
            database_ = tavrin::testing::unique_database_name("drv");
            open_mysql(o)->execute_script("CREATE DATABASE `" + database_ + "`");
        }
        conn_ = connect();
    }

    void TearDown() override {
        conn_.reset();
        if (!database_.empty()) {
            MysqlOptions o{server_.host, server_.port, server_.user, server_.password, "", seconds{10}};
            open_mysql(o)->execute_script("DROP DATABASE IF EXISTS `" + database_ + "`");
        }
    }

    std::unique_ptr<Connection> connect() {
        switch (GetParam()) {
            case Target::sqlite_plain: return open_sqlite({dir_ / "plain.db", std::nullopt});
            case Target::sqlite_encrypted: return open_sqlite({dir_ / "enc.db", std::string(64, 'a')});
            case Target::mysql:
                return open_mysql({server_.host, server_.port, server_.user, server_.password, database_, seconds{10}});
        }
        return nullptr;
    }

    bool mysql() const { return GetParam() == Target::mysql; }

    tavrin::testing::TempDir dir_;
    tavrin::testing::MysqlTestServer server_;
    std::string database_;
    std::unique_ptr<Connection> conn_;
};

DbError expect_db_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const DbError& e) {
        return e;
    }
    ADD_FAILURE() << "no DbError";
    return DbError(ErrorKind::other, -1, "none");
}

DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

}  // namespace

TEST_P(DriverTest, EveryValueTypeRoundTrips) {
    // Decimals sit in a text column on SQLite: NUMERIC affinity would store a 15-digit REAL.
    conn_->execute_script(mysql() ? "CREATE TABLE t (id INT PRIMARY KEY, b TINYINT(1), i BIGINT, s TEXT, "
                                    "d DECIMAL(40,10), dt DATE, ts DATETIME(6))"
                                  : "CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, i INTEGER, s TEXT, "
                                    "d TEXT, dt DATE, ts DATETIME)");
    const std::string long_text = "Água, pão e café — " + std::string(300, 'x');  // past the first read buffer
    const Decimal big = Decimal::parse("12345678901234567890.1234567890");  // 30 digits
    const DateTime ts = at(2024, 2, 29, 23, 59, 58, 123456);
    const Date dt{year{2024}, February, day{29}};
    const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()};

    const std::string insert = "INSERT INTO t (id, b, i, s, d, dt, ts) VALUES (?, ?, ?, ?, ?, ?, ?)";
    EXPECT_EQ(conn_->execute(insert, {std::int64_t{1}, true, extremes[0], long_text, big, dt, ts}), 1);
    conn_->execute(insert, {std::int64_t{2}, false, extremes[1], std::string(), -big, dt, at(1999, 1, 1, 0, 0, 0, 0)});
    conn_->execute(insert, {std::int64_t{3}, {}, {}, {}, {}, {}, {}});

    auto rows = conn_->query("SELECT id, b, i, s, d, dt, ts FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 3U);
    const Row& r = rows[0];
    EXPECT_TRUE(r.get_bool("b"));
    EXPECT_EQ(r.get_int("i"), extremes[0]);
    EXPECT_EQ(r.get_text("s"), long_text);
    EXPECT_EQ(r.get_decimal("d"), big);
    EXPECT_EQ(r.get_decimal("d").to_string(), "12345678901234567890.1234567890");
    EXPECT_EQ(r.get_date("dt"), dt);
    EXPECT_EQ(r.get_datetime("ts"), ts);  // microseconds kept
    EXPECT_EQ(r.get_text("ts"), "2024-02-29 23:59:58.123456");
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(r.cell(0)));  // integer columns come as integers

    EXPECT_FALSE(rows[1].get_bool("b"));
    EXPECT_EQ(rows[1].get_int("i"), extremes[1]);
    EXPECT_EQ(rows[1].get_text("s"), "");
    EXPECT_EQ(rows[1].get_decimal("d"), -big);
    EXPECT_EQ(rows[1].get_text("ts"), "1999-01-01 00:00:00.000000");  // always six digits

    const Row& n = rows[2];
    for (std::size_t i = 1; i < n.size(); ++i) EXPECT_TRUE(n.is_null(i)) << n.names()[i];
    EXPECT_FALSE(n.get_opt_int("i"));
    EXPECT_FALSE(n.get_opt_decimal("d"));
    EXPECT_FALSE(n.get_opt_datetime("ts"));
    EXPECT_FALSE(n.get_opt_date("dt"));
    EXPECT_THROW(n.get_int("i"), DbError);

    // A bound time compares with stored times on the server and in SQLite's text order alike.
    auto later = conn_->query("SELECT id FROM t WHERE ts > ?", {at(2024, 2, 29, 23, 59, 58, 123455)});
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0].get_int(0), 1);
}

TEST_P(DriverTest, ErrorsAreSortedIntoKinds) {
    conn_->execute_script(mysql() ? "CREATE TABLE u (id INT PRIMARY KEY, code VARCHAR(3) NOT NULL UNIQUE, n INT)"
                                  : "CREATE TABLE u (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, n INT)");
    conn_->execute("INSERT INTO u (id, code, n) VALUES (?, ?, ?)", {std::int64_t{1}, std::string("abc"), std::int64_t{1}});
    auto dup_key = expect_db_error(
        [&] { conn_->execute("INSERT INTO u (id, code) VALUES (?, ?)", {std::int64_t{1}, std::string("x")}); });
    EXPECT_EQ(dup_key.kind(), ErrorKind::unique_violation) << dup_key.what();
    // One error type: the kind is its code, the engine's text stays its message.
    const tavrin::Error& as_error = dup_key;
    EXPECT_EQ(as_error.code(), "unique_violation");
    EXPECT_STRNE(dup_key.what(), "unique_violation");
    auto dup_code = expect_db_error(
        [&] { conn_->execute("INSERT INTO u (id, code) VALUES (?, ?)", {std::int64_t{2}, std::string("abc")}); });
    EXPECT_EQ(dup_code.kind(), ErrorKind::unique_violation) << dup_code.what();
    const auto bad_column = expect_db_error([&] { conn_->query("SELECT nope FROM u"); });
    EXPECT_EQ(bad_column.kind(), ErrorKind::other);
    EXPECT_EQ(bad_column.code(), "db_error");
    EXPECT_THROW(conn_->execute("INSERT INTO u (id, code) VALUES (?, ?)", {std::int64_t{9}}), DbError);

    if (mysql()) {
        // Strict mode: values that do not fit fail instead of being clamped or cut.
        auto big = expect_db_error([&] {
            conn_->execute("INSERT INTO u (id, code, n) VALUES (?, ?, ?)",
                           {std::int64_t{3}, std::string("q"), std::int64_t{3'000'000'000}});
        });
        EXPECT_EQ(big.kind(), ErrorKind::out_of_range) << big.what();
        auto long_code = expect_db_error(
            [&] { conn_->execute("INSERT INTO u (id, code) VALUES (?, ?)", {std::int64_t{4}, std::string("abcd")}); });
        EXPECT_EQ(long_code.kind(), ErrorKind::out_of_range) << long_code.what();
        EXPECT_EQ(conn_->query("SELECT COUNT(*) FROM u")[0].get_int(0), 1);
    }
    // The connection stays usable after every failure.
    EXPECT_EQ(conn_->query("SELECT COUNT(*) FROM u")[0].get_int(0), 1);
}

TEST_P(DriverTest, TransactionsAndInsertIds) {
    conn_->execute_script(mysql() ? "CREATE TABLE k (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"
                                  : "CREATE TABLE k (id INTEGER PRIMARY KEY AUTOINCREMENT, v INT)");
    EXPECT_FALSE(conn_->in_transaction());
    conn_->begin(true);
    EXPECT_TRUE(conn_->in_transaction());
    conn_->execute("INSERT INTO k (v) VALUES (?)", {std::int64_t{10}});
    const auto first = conn_->last_insert_id();
    conn_->execute("INSERT INTO k (v) VALUES (?)", {std::int64_t{11}});
    // The next id by the server's step (a cluster steps by its size).
    const std::int64_t step = mysql() ? conn_->query("SELECT CAST(@@auto_increment_increment AS SIGNED)")[0].get_int(0) : 1;
    EXPECT_EQ(conn_->last_insert_id(), first + step);
    conn_->rollback();
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(conn_->query("SELECT COUNT(*) FROM k")[0].get_int(0), 0);

    conn_->begin(false);
    conn_->execute("INSERT INTO k (v) VALUES (?)", {std::int64_t{12}});
    conn_->commit();
    EXPECT_FALSE(conn_->in_transaction());
    auto again = connect();  // seen by a second connection: really committed
    EXPECT_EQ(again->query("SELECT v FROM k")[0].get_int("v"), 12);

    // Statements are prepared once per connection.
    EXPECT_EQ(&conn_->prepare("SELECT v FROM k"), &conn_->prepare("SELECT v FROM k"));
    EXPECT_TRUE(conn_->ping());
    // UPDATE counts the rows it matched on both backends, changed or not.
    EXPECT_EQ(conn_->execute("UPDATE k SET v = ?", {std::int64_t{12}}), 1);
}

TEST_P(DriverTest, CachedStatementsFollowSchemaChanges) {
    conn_->execute_script("CREATE TABLE s (id INT PRIMARY KEY)");
    conn_->execute("INSERT INTO s (id) VALUES (1)");
    EXPECT_EQ(conn_->query("SELECT * FROM s")[0].size(), 1U);
    conn_->execute_script("ALTER TABLE s ADD COLUMN label VARCHAR(20) NOT NULL DEFAULT 'x'");
    auto rows = conn_->query("SELECT * FROM s");
    ASSERT_EQ(rows[0].size(), 2U);
    EXPECT_EQ(rows[0].get_text("label"), "x");
}

// A writing unit opens in one exchange and still reads what others commit meanwhile; a compound
// statement (MariaDB's, which the summary writes through) takes every value bound, runs inside
// the unit, so the unit's rollback undoes it, and reports a failing statement as an error.
TEST_P(DriverTest, WritingUnitsReadCommittedRowsAndCompoundStatementsRunInsideThem) {
    EXPECT_EQ(conn_->compound_statements(), mysql());
    if (!mysql()) return;
    conn_->execute_script("CREATE TABLE c (id INT PRIMARY KEY, label VARCHAR(40), at DATETIME(6))");
    conn_->execute_script("CREATE TABLE d (id INT PRIMARY KEY, n BIGINT)");
    auto other = connect();
    for (const bool write : {true, false}) {
        conn_->begin(write);
        const auto before = conn_->query("SELECT COUNT(*) FROM d")[0].get_int(0);
        other->execute("INSERT INTO d (id, n) VALUES (?, ?)", {std::int64_t{write ? 100 : 101}, std::int64_t{0}});
        // Committed by the other connection since this unit's first read.
        EXPECT_EQ(conn_->query("SELECT COUNT(*) FROM d")[0].get_int(0), write ? before + 1 : before) << write;
        conn_->commit();
    }
    other->execute("DELETE FROM d");

    const std::string compound =
        "BEGIN NOT ATOMIC INSERT INTO c (id, label, at) VALUES (?, ?, ?), (?, ?, ?);"
        " INSERT INTO d (id, n) VALUES (?, ?) ON DUPLICATE KEY UPDATE n = n + VALUES(n); END";
    const DateTime when = at(2025, 6, 11, 15, 0, 0, 250);
    const Params values{std::int64_t{1}, std::string("it's; END; DROP TABLE d"), when,
                        std::int64_t{2}, Value{}, Value{},
                        std::int64_t{7}, std::int64_t{5'000'000'000}};
    for (const bool keep : {false, true}) {
        conn_->begin(true);
        conn_->execute(compound, values);
        EXPECT_TRUE(conn_->in_transaction());
        EXPECT_EQ(conn_->query("SELECT COUNT(*) FROM c")[0].get_int(0), 2);
        // Not seen elsewhere before the commit: the rows are the unit's.
        EXPECT_EQ(other->query("SELECT COUNT(*) FROM c")[0].get_int(0), 0);
        if (keep) conn_->commit();
        else conn_->rollback();
        EXPECT_EQ(other->query("SELECT COUNT(*) FROM c")[0].get_int(0), keep ? 2 : 0) << keep;
    }
    const auto rows = other->query("SELECT label, at FROM c ORDER BY id");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].get_text("label"), "it's; END; DROP TABLE d");
    EXPECT_EQ(rows[0].get_datetime("at"), when);
    EXPECT_TRUE(rows[1].is_null("label"));
    EXPECT_EQ(other->query("SELECT n FROM d")[0].get_int(0), 5'000'000'000);

    // The first statement runs, the second fails on a taken key: the compound fails.
    conn_->begin(true);
    const auto taken = expect_db_error([&] {
        conn_->execute("BEGIN NOT ATOMIC INSERT INTO d (id, n) VALUES (?, ?); INSERT INTO c (id) VALUES (?); END",
                       {std::int64_t{8}, std::int64_t{1}, std::int64_t{1}});
    });
    EXPECT_EQ(taken.kind(), ErrorKind::unique_violation) << taken.what();
    conn_->rollback();
    EXPECT_EQ(other->query("SELECT COUNT(*) FROM d")[0].get_int(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, DriverTest,
                         ::testing::ValuesIn(tavrin::testing::all_db_backends()), tavrin::testing::DbBackendName());

TEST(SqliteDriver, WrongOrMissingKeyIsNotADatabase) {
    tavrin::testing::TempDir dir;
    const auto path = dir / "enc.db";
    {
        auto c = open_sqlite({path, std::string("right")});
        c->execute_script("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);");
    }
    std::ifstream in(path, std::ios::binary);
    std::string head(15, '\0');
    in.read(head.data(), 15);
    EXPECT_NE(head, "SQLite format 3");  // encrypted on disk

    auto wrong = expect_db_error([&] { open_sqlite({path, std::string("wrong")}); });
    EXPECT_EQ(wrong.kind(), ErrorKind::not_a_database) << wrong.what();
    // Without a key the open succeeds and the first read fails.
    auto plain = open_sqlite({path, std::nullopt});
    EXPECT_EQ(expect_db_error([&] { plain->query("SELECT x FROM t"); }).kind(), ErrorKind::not_a_database);

    EXPECT_EQ(open_sqlite({path, std::string("right")})->query("SELECT x FROM t")[0].get_int(0), 7);
}

TEST(SqliteDriver, BusyAndScriptsAndCodec) {
    tavrin::testing::TempDir dir;
    const auto path = dir / "b.db";
    auto a = open_sqlite({path, std::nullopt});
    a->execute_script("CREATE TABLE t (x INTEGER); CREATE TABLE t2 (y TEXT);");
    auto b = open_sqlite({path, std::nullopt, milliseconds{50}});
    a->begin(true);
    auto busy = expect_db_error([&] { b->begin(true); });
    EXPECT_EQ(busy.kind(), ErrorKind::busy) << busy.what();
    a->rollback();
    b->begin(true);
    b->commit();
    // REAL values come back as SQLite's text, never through double arithmetic of ours.
    EXPECT_EQ(a->query("SELECT 16.5")[0].get_decimal(0), Decimal::parse("16.5"));
    EXPECT_FALSE(sqlcipher_version().empty());
    EXPECT_NE(sqlite_handle(*a), nullptr);
}

// The file and its journal are their owner's alone, whatever the file-creation mask; an older,
// wider file is narrowed when opened.
TEST(SqliteDriver, DatabaseFileIsOwnerOnly) {
    tavrin::testing::TempDir dir;
    const mode_t old_mask = ::umask(022);
    const auto path = dir / "private.db";
    const auto owner_rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    {
        auto c = open_sqlite({path, std::nullopt});
        c->execute_script("CREATE TABLE t (x INTEGER)");
        c->begin(true);
        c->execute("INSERT INTO t VALUES (1)");
        // The write-ahead log and its index are the file's journal.
        EXPECT_EQ(std::filesystem::status(dir / "private.db-wal").permissions(), owner_rw);
        EXPECT_EQ(std::filesystem::status(dir / "private.db-shm").permissions(), owner_rw);
        c->commit();
    }
    EXPECT_EQ(std::filesystem::status(path).permissions(), owner_rw);
    std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    (void)open_sqlite({path, std::nullopt});
    EXPECT_EQ(std::filesystem::status(path).permissions(), owner_rw);
    ::umask(old_mask);
}

std::string journal_mode(Connection& c) { return c.query("PRAGMA journal_mode")[0].get_text(0); }

// The local file writes ahead with full syncs; a copy made while a writer commits is one file
// in the rollback journal's form that opens with its key and holds every commit made before it.
TEST(SqliteDriver, TheLocalFileWritesAheadAndItsCopiesAreSingleFiles) {
    tavrin::testing::TempDir dir;
    const std::string key(64, 'k');
    const SqliteOptions live{dir / "live.db", key};
    auto c = open_sqlite(live);
    EXPECT_EQ(journal_mode(*c), "wal");
    EXPECT_EQ(c->query("PRAGMA synchronous")[0].get_int(0), 2);  // FULL
    c->execute_script("CREATE TABLE sale (id INTEGER PRIMARY KEY, total INTEGER NOT NULL)");
    SqliteOptions single{dir / "single.db", key};
    single.write_ahead_log = false;
    EXPECT_EQ(journal_mode(*open_sqlite(single)), "delete");

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> committed{0};
    std::thread writer([&] {
        auto w = open_sqlite(live);
        while (!stop) {
            w->begin(true);
            w->execute("INSERT INTO sale (total) VALUES (100)");
            w->commit();
            ++committed;
        }
    });
    while (committed < 50) std::this_thread::yield();
    const std::int64_t before = committed;
    copy_sqlite_database(live, dir / "copy.db");
    stop = true;
    writer.join();

    EXPECT_FALSE(std::filesystem::exists(dir / "copy.db-wal"));
    SqliteOptions copy{dir / "copy.db", key, milliseconds{1000}, false};
    copy.write_ahead_log = false;
    EXPECT_EQ(integrity_check(copy), "ok");
    auto read = open_sqlite(copy);
    EXPECT_EQ(journal_mode(*read), "delete");
    EXPECT_GE(read->query("SELECT COUNT(*) FROM sale")[0].get_int(0), before);
    EXPECT_EQ(expect_db_error([&] { open_sqlite({dir / "copy.db", std::string("wrong")}); }).kind(),
              ErrorKind::not_a_database);
}

// A writer killed at any moment loses no commit it reported, and a figure kept beside its rows
// still equals their sum.
TEST(SqliteDriver, AWriterKilledAtAnyMomentLosesNoReportedCommit) {
    tavrin::testing::TempDir dir;
    const SqliteOptions options{dir / "till.db", std::string(64, 'f')};
    open_sqlite(options)->execute_script(
        "CREATE TABLE sale (id INTEGER PRIMARY KEY, number INTEGER NOT NULL UNIQUE);"
        "CREATE TABLE line (sale_id INTEGER NOT NULL, qty INTEGER NOT NULL);"
        "CREATE TABLE balance (id INTEGER PRIMARY KEY, qty INTEGER NOT NULL); INSERT INTO balance VALUES (1, 0);");
    std::int64_t reported = 0;
    for (int round = 0; round < 4; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            try {
                auto c = open_sqlite(options);
                for (std::int64_t n = reported + 1;; ++n) {
                    c->begin(true);
                    c->execute("INSERT INTO sale (number) VALUES (?)", {n});
                    for (int l = 0; l < 10; ++l) c->execute("INSERT INTO line (sale_id, qty) VALUES (?, 1)", {n});
                    c->execute("UPDATE balance SET qty = qty - 10 WHERE id = 1");
                    c->commit();
                    if (::write(pipe_fds[1], &n, sizeof n) != sizeof n) ::_exit(2);
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::close(pipe_fds[1]);
        // Killed after a number of commits that differs from round to round, in whatever step
        // the writer is then.
        const std::int64_t wanted = reported + 20 + 7 * round;
        std::int64_t n = 0;
        while (reported < wanted && ::read(pipe_fds[0], &n, sizeof n) == sizeof n) reported = n;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        while (::read(pipe_fds[0], &n, sizeof n) == sizeof n) reported = n;  // told before it died
        ::close(pipe_fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        auto c = open_sqlite(options);
        const std::int64_t stored = c->query("SELECT COUNT(*) FROM sale")[0].get_int(0);
        EXPECT_GE(stored, reported) << "round " << round;
        EXPECT_EQ(c->query("SELECT COUNT(*) FROM sale WHERE number <= ?", {reported})[0].get_int(0), reported);
        EXPECT_EQ(c->query("SELECT COUNT(*) FROM line")[0].get_int(0), 10 * stored);
        EXPECT_EQ(c->query("SELECT qty FROM balance")[0].get_int(0), -10 * stored);
        EXPECT_EQ(c->query("PRAGMA integrity_check")[0].get_text(0), "ok");
        reported = stored;  // a commit made just before the kill counts too
    }
}

// Every connection can fold text as the searches do; SQLite's lower() folds ASCII only.
TEST(SqliteDriver, FoldsCaseAndAccents) {
    auto c = open_sqlite({":memory:", std::nullopt});
    const auto row = c->query("SELECT tavrin_fold(?), tavrin_fold(NULL), lower(?)",
                              {std::string("ÁLVARO Côrte"), std::string("Água")})[0];
    EXPECT_EQ(row.get_text(0), "alvaro corte");
    EXPECT_TRUE(row.is_null(1));
    EXPECT_EQ(row.get_text(2), "Água");
}

TEST(MysqlDriver, BadLoginIsConnectionFailed) {
    TAVRIN_REQUIRE_MYSQL(server);
    auto e = expect_db_error([&] {
        open_mysql({server.host, server.port, server.user, server.password + "-wrong", "", seconds{5}});
    });
    EXPECT_EQ(e.kind(), ErrorKind::connection_failed) << e.what();
    EXPECT_EQ(e.engine_code(), 1045);
}

// A server error names its cause: the statement's text and code, or the connection's when the
// statement holds none, never the bare prefix.
TEST(MysqlDriver, ErrorsCarryTheServersTextAndCode) {
    struct Case {
        unsigned int statement_code;
        const char* statement_text;
        unsigned int connection_code;
        const char* connection_text;
        const char* want;
        ErrorKind kind;
    };
    const Case cases[] = {
        {1062, "Duplicate entry 'MZN' for key 'code'", 0, "", "mysql: Duplicate entry 'MZN' for key 'code' (error 1062)",
         ErrorKind::unique_violation},
        {0, "", 1050, "Table 'product_search' already exists", "mysql: Table 'product_search' already exists (error 1050)",
         ErrorKind::other},
        {2013, "", 0, "", "mysql: the call failed and the client library gave no reason (error 2013)",
         ErrorKind::connection_lost},
        {0, "", 0, "", "mysql: the call failed and the client library gave no reason", ErrorKind::other},
    };
    for (const Case& c : cases) {
        const DbError e = mysql_error_of(c.statement_code, c.statement_text, c.connection_code, c.connection_text);
        EXPECT_EQ(std::string(e.what()), c.want);
        EXPECT_EQ(e.kind(), c.kind) << c.want;
    }

    TAVRIN_REQUIRE_MYSQL(server);
    auto conn = open_mysql({server.host, server.port, server.user, server.password, "", seconds{5}});
    auto e = expect_db_error([&] { conn->query("SELECT * FROM tavrin_no_such_db.t"); });
    EXPECT_EQ(e.engine_code(), 1146) << e.what();
    EXPECT_NE(std::string(e.what()).find("doesn't exist (error 1146)"), std::string::npos) << e.what();
    auto script = expect_db_error([&] { conn->execute_script("SELECT 1; SELECT * FROM tavrin_no_such_db.t"); });
    EXPECT_NE(std::string(script.what()).find("(error 1146)"), std::string::npos) << script.what();
}

TEST(TimeText, ParsesStoredForms) {
    struct Case {
        const char* text;
        std::optional<DateTime> want;
    };
    const Case cases[] = {
        {"2024-01-02 03:04:05", at(2024, 1, 2, 3, 4, 5, 0)},
        {"2024-01-02T03:04:05.5", at(2024, 1, 2, 3, 4, 5, 500000)},
        {"2024-01-02 03:04:05.000001", at(2024, 1, 2, 3, 4, 5, 1)},
        {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5, 0)},
        {"2024-01-02T03:04:05.25+02:00", at(2024, 1, 2, 1, 4, 5, 250000)},
        {"2024-01-02 23:30:00-01:00", at(2024, 1, 3, 0, 30, 0, 0)},
        {"2024-01-02", at(2024, 1, 2, 0, 0, 0, 0)},
        {"2024-01-02 03:04", at(2024, 1, 2, 3, 4, 0, 0)},
        {"2024-01-02 03:04:05.1234567", std::nullopt},  // more than microseconds
        {"2024-02-30 00:00:00", std::nullopt},
        {"2024-01-02 24:00:00", std::nullopt},
        {"2024-01-02 03:04:05.", std::nullopt},
        {"2024-01-02 03:04:05 junk", std::nullopt},
        {"02/01/2024", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_datetime(c.text), c.want) << c.text;
    EXPECT_EQ(format_datetime(at(2024, 1, 2, 3, 4, 5, 60)), "2024-01-02 03:04:05.000060");
    EXPECT_EQ(format_date(Date{year{7}, January, day{9}}), "0007-01-09");
    EXPECT_EQ(parse_date("2024-03-01 10:00:00"), (Date{year{2024}, March, day{1}}));
    EXPECT_FALSE(parse_date("2024-3-1"));
    EXPECT_EQ(quote_identifier(Backend::sqlite, "a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(quote_identifier(Backend::mysql, "a`b"), "`a``b`");
}

TEST(TimeText, ReadersNarrowTheFormsTheyTake) {
    DateTimeForms typed;  // a typed filter: an hour alone will do, a date alone and "+HHMM" not
    typed.date_alone = false;
    typed.hour_alone = true;
    typed.compact_offset = false;
    DateTimeForms local;  // a reader that refuses zones
    local.zone = false;
    struct Case {
        const char* text;
        std::optional<DateTime> stored, typed, local;
    };
    const auto t = at(2024, 1, 2, 3, 0, 0, 0);
    const Case cases[] = {
        {"2024-01-02T03", std::nullopt, t, std::nullopt},
        {"2024-01-02 03:00", t, t, t},
        {"2024-01-02", at(2024, 1, 2, 0, 0, 0, 0), std::nullopt, at(2024, 1, 2, 0, 0, 0, 0)},
        {"2024-01-02T05:00+02", t, std::nullopt, std::nullopt},
        {"2024-01-02T05:00+0200", t, std::nullopt, std::nullopt},
        {"2024-01-02T05:00+02:00", t, t, std::nullopt},
        {"2024-01-02T03Z", std::nullopt, t, std::nullopt},
        {"2024-01-02T03:00:00Z", t, t, std::nullopt},
        {"2024-01-02T03:00.5", std::nullopt, std::nullopt, std::nullopt},  // a fraction needs seconds
        {"2024-01-02T03:00+02:", std::nullopt, std::nullopt, std::nullopt},
        {"2024-01-02T03:00+24:00", std::nullopt, std::nullopt, std::nullopt},
        {"2024-01-02T03:00ZZ", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_datetime(c.text), c.stored) << c.text;
        EXPECT_EQ(parse_datetime(c.text, typed), c.typed) << c.text;
        EXPECT_EQ(parse_datetime(c.text, local), c.local) << c.text;
    }
}
