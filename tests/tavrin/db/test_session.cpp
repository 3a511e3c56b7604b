#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/db/sqlite_key.hpp"

#include "support/test_env.hpp"
#include "support_db/server_db.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

using namespace tavrin::db;
namespace fs = std::filesystem;

namespace {

struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

using Target = tavrin::testing::DbBackend;

// An engine per test, built by create_engine from a setting on the chosen backend, with a
// private data directory (and, on the server, a database that is dropped afterwards).
class SessionTest : public ::testing::TestWithParam<Target> {
protected:
    SessionTest()
        : plain_env_("TAVRIN_DB_PLAIN", GetParam() == Target::sqlite_plain ? std::optional<std::string>("1")
                                                                           : std::nullopt) {}

    void SetUp() override {
        if (GetParam() == Target::mysql) {
            TAVRIN_REQUIRE_MYSQL(server);
            cfg_ = tavrin::testing::server_config(server, tavrin::testing::unique_database_name("ses"));
            cfg_.backend = "mysql";
            cfg_.configured = true;
            ensure_database_exists(cfg_);
            created_db_ = true;
        } else {
            cfg_ = default_sqlite_config();
        }
        engine_ = create_engine(cfg_);
    }

    void TearDown() override {
        if (engine_) engine_->dispose();
        engine_.reset();
        if (created_db_) {
            open_mysql(mysql_options_for(cfg_, false))->execute_script("DROP DATABASE IF EXISTS `" + cfg_.database + "`");
        }
    }

    bool mysql() const { return GetParam() == Target::mysql; }
    std::string int_pk() const { return mysql() ? "INT PRIMARY KEY" : "INTEGER PRIMARY KEY"; }

    tavrin::testing::ScopedDataDir data_;
    tavrin::testing::ScopedEnv plain_env_;
    DatabaseConfig cfg_;
    bool created_db_ = false;
    std::shared_ptr<Engine> engine_;
};

}  // namespace

TEST_P(SessionTest, FailedBlockLeavesNoTraceAndRethrows) {
    session_scope(*engine_, [&](Session& s) { s.execute("CREATE TABLE t (id " + int_pk() + ", v TEXT)"); });
    bool after_commit_ran = false;
    EXPECT_THROW(session_scope(*engine_,
                               [&](Session& s) {
                                   s.execute("INSERT INTO t (id, v) VALUES (?, ?)", {std::int64_t{1}, std::string("a")});
                                   s.after_commit([&] { after_commit_ran = true; });
                                   throw Boom();
                               }),
                 Boom);
    EXPECT_FALSE(after_commit_ran);
    // A database error inside the block reaches the caller as it was.
    session_scope(*engine_, [](Session& s) { s.execute("INSERT INTO t (id, v) VALUES (1, 'x')"); });
    try {
        session_scope(*engine_, [](Session& s) {
            s.execute("INSERT INTO t (id, v) VALUES (2, 'y')");
            s.execute("INSERT INTO t (id, v) VALUES (1, 'dup')");
        });
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::unique_violation);
    }
    auto rows = session_scope(
        *engine_, [](Session& s) { return s.query("SELECT id, v FROM t ORDER BY id"); }, Access::read);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].get_text("v"), "x");

    int calls = 0;
    auto n = session_scope(*engine_, [&](Session& s) {
        s.after_commit([&] { ++calls; });
        s.after_commit([] { throw Boom(); });  // logged; the commit stands
        s.after_commit([&] { ++calls; });
        return s.execute("UPDATE t SET v = ? WHERE id = ?", {std::string("z"), std::int64_t{1}});
    });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(calls, 2);
    auto one = session_scope(*engine_, [](Session& s) { return s.query_one("SELECT v FROM t WHERE id = 1"); });
    ASSERT_TRUE(one);
    EXPECT_EQ(one->get_text(0), "z");
    EXPECT_FALSE(session_scope(*engine_, [](Session& s) { return s.query_one("SELECT v FROM t WHERE id = 9"); }));
}

TEST_P(SessionTest, LockingReadsHandOutDistinctNumbers) {
    session_scope(*engine_, [&](Session& s) {
        s.execute("CREATE TABLE counter (id " + int_pk() + ", value INT NOT NULL)");
        s.execute("INSERT INTO counter (id, value) VALUES (1, 0)");
    });
    std::vector<std::int64_t> taken[2];
    std::string errors[2];
    auto worker = [&](int w) {
        try {
            for (int i = 0; i < 50; ++i) {
                taken[w].push_back(session_scope(*engine_, [](Session& s) {
                    const std::string sql = "SELECT value FROM counter WHERE id = 1" + std::string(s.for_update());
                    std::int64_t next = s.query_one(sql)->get_int(0) + 1;
                    s.execute("UPDATE counter SET value = ? WHERE id = 1", {next});
                    return next;
                }));
            }
        } catch (const std::exception& e) {
            errors[w] = e.what();
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    std::set<std::int64_t> all(taken[0].begin(), taken[0].end());
    all.insert(taken[1].begin(), taken[1].end());
    EXPECT_EQ(all.size(), 100U);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 100);
}

TEST_P(SessionTest, PoolReusesConnections) {
    auto& pool = dynamic_cast<PooledEngine&>(*engine_);
    for (int i = 0; i < 10; ++i) {
        session_scope(*engine_, [](Session& s) { s.query("SELECT 1"); });
    }
    EXPECT_EQ(pool.stats().opened, 1U);
    {
        auto a = engine_->acquire();
        auto b = engine_->acquire();  // a second unit of work at the same time gets its own
        EXPECT_NE(&a->connection(), &b->connection());
        EXPECT_EQ(pool.stats().lent, 2U);
        // A connection returned inside a transaction is rolled back before anyone reuses it.
        a->connection().begin(true);
    }
    EXPECT_EQ(pool.stats().opened, 2U);
    EXPECT_EQ(pool.stats().idle, 2U);
    {
        auto a = engine_->acquire();
        EXPECT_FALSE(a->connection().in_transaction());
        auto b = engine_->acquire();
        b->discard();  // unusable: closed, not kept
    }
    EXPECT_EQ(pool.stats().idle, 1U);
    {
        auto held = engine_->acquire();
        engine_->dispose();
        EXPECT_EQ(pool.stats().idle, 0U);
    }
    EXPECT_EQ(pool.stats().idle, 0U);  // a lease out during dispose is closed when returned
    session_scope(*engine_, [](Session& s) { s.query("SELECT 1"); });  // still usable afterwards
    EXPECT_EQ(pool.stats().lent, 0U);
}

// A savepoint per row, as an import runs them, when the database rolls the whole transaction
// back at the second row: on the server the unit of work is a deadlock's victim; on SQLite a
// trigger's RAISE(ROLLBACK) does what a full disk or an I/O error may do. The rows after it must
// not be committed one by one: every one of them fails, and so does the commit, with the kind of
// the error that ended the transaction (a deadlock is "busy", so a caller runs it all again).
TEST_P(SessionTest, ATransactionTheDatabaseRollsBackLeavesNothingOfItsUnitOfWork) {
    session_scope(*engine_, [&](Session& s) {
        s.execute("CREATE TABLE items (id " + int_pk() + ", v VARCHAR(10))");
        s.execute("CREATE TABLE locks (id " + int_pk() + ")");
        s.execute("INSERT INTO locks (id) VALUES (1), (2)");
        if (mysql()) {
            s.execute("CREATE TABLE weight (id INT)");
        } else {
            s.connection().execute_script(
                "CREATE TRIGGER items_lost BEFORE INSERT ON items WHEN NEW.v = 'lost' BEGIN SELECT RAISE(ROLLBACK, 'lost'); END");
        }
    });
    // The server's rival holds lock 1 and waits for lock 2, which the unit of work holds; it
    // weighs more (many rows written), so the unit of work is the victim when it asks for lock 1.
    std::shared_ptr<Engine> rival_engine = mysql() ? create_engine(cfg_) : nullptr;
    std::promise<std::int64_t> rival_id;
    std::future<void> rival;
    auto lose_transaction = [&](Session& s) {
        if (!mysql()) {
            s.execute("INSERT INTO items (id, v) VALUES (100, 'lost')");
            return;
        }
        auto watcher = create_engine(cfg_);
        const std::int64_t id = rival_id.get_future().get();
        for (int i = 0; i < 1000; ++i) {
            const auto state = session_scope(*watcher, [&](Session& w) {
                return w.query_one("SELECT trx_state FROM information_schema.innodb_trx WHERE trx_mysql_thread_id = ?", {id});
            });
            if (state && state->get_text(0) == "LOCK WAIT") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        s.query("SELECT id FROM locks WHERE id = 1 FOR UPDATE");
    };
    std::vector<int> failed;
    std::optional<ErrorKind> commit_error;
    try {
        // Once: run again, the unit of work would simply succeed.
        session_scope_once(*engine_, [&](Session& s) {
            if (mysql()) {
                s.query("SELECT id FROM locks WHERE id = 2 FOR UPDATE");
                rival = std::async(std::launch::async, [&] {
                    try {
                        session_scope(*rival_engine, [&](Session& r) {
                            std::string values = "(0)";
                            for (int i = 1; i < 300; ++i) values += ", (" + std::to_string(i) + ")";
                            r.execute("INSERT INTO weight (id) VALUES " + values);
                            r.query("SELECT id FROM locks WHERE id = 1 FOR UPDATE");
                            rival_id.set_value(r.query_one("SELECT CONNECTION_ID()")->get_int(0));
                            r.query("SELECT id FROM locks WHERE id = 2 FOR UPDATE");
                            throw Boom();
                        });
                    } catch (const Boom&) {
                    }
                });
            }
            for (int row = 1; row <= 4; ++row) {
                try {
                    with_savepoint(s, [&] {
                        s.execute("INSERT INTO items (id, v) VALUES (?, 'row')", {std::int64_t{row}});
                        if (row == 2) lose_transaction(s);
                    });
                } catch (const DbError&) {
                    failed.push_back(row);
                }
            }
        });
    } catch (const DbError& e) {
        commit_error = e.kind();
    }
    if (rival.valid()) rival.get();
    EXPECT_EQ(failed, (std::vector<int>{2, 3, 4}));
    ASSERT_TRUE(commit_error) << "the unit of work was committed";
    EXPECT_EQ(*commit_error, mysql() ? ErrorKind::busy : ErrorKind::other);
    auto count = [&] { return session_scope(*engine_, [](Session& s) { return s.query_one("SELECT COUNT(*) FROM items")->get_int(0); }); };
    EXPECT_EQ(count(), 0);
    // The connection serves the next unit of work as ever.
    session_scope(*engine_, [](Session& s) {
        with_savepoint(s, [&] { s.execute("INSERT INTO items (id, v) VALUES (9, 'next')"); });
    });
    EXPECT_EQ(count(), 1);
    if (rival_engine) rival_engine->dispose();
}

// Errors that undo their own statement alone (a repeated key; on the server a lock wait past its
// limit, which leaves the transaction open) end only their row: the unit of work goes on.
TEST_P(SessionTest, AnErrorThatUndoesItsStatementAloneEndsOnlyItsRow) {
    session_scope(*engine_, [&](Session& s) {
        s.execute("CREATE TABLE items (id " + int_pk() + ")");
        s.execute("CREATE TABLE locks (id " + int_pk() + ")");
        s.execute("INSERT INTO locks (id) VALUES (1)");
    });
    std::shared_ptr<Engine> rival = mysql() ? create_engine(cfg_) : nullptr;
    std::unique_ptr<ConnectionLease> holder;
    if (rival) {
        holder = rival->acquire();
        holder->connection().begin(true);
        holder->connection().query("SELECT id FROM locks WHERE id = 1 FOR UPDATE");
    }
    std::vector<int> failed;
    session_scope(*engine_, [&](Session& s) {
        if (mysql()) s.execute("SET SESSION innodb_lock_wait_timeout = 1");
        const std::vector<std::pair<int, std::string>> rows{
            {1, "INSERT INTO items (id) VALUES (1)"},
            {2, "INSERT INTO items (id) VALUES (1)"},
            {3, mysql() ? "SELECT id FROM locks WHERE id = 1 FOR UPDATE" : "SELECT 1"},
            {4, "INSERT INTO items (id) VALUES (4)"}};
        for (const auto& [row, sql] : rows) {
            try {
                with_savepoint(s, [&] { s.execute(sql); });
            } catch (const DbError&) {
                failed.push_back(row);
            }
        }
        if (mysql()) s.execute("SET SESSION innodb_lock_wait_timeout = DEFAULT");
    });
    holder.reset();
    EXPECT_EQ(failed, (mysql() ? std::vector<int>{2, 3} : std::vector<int>{2}));
    EXPECT_EQ(session_scope(*engine_, [](Session& s) { return s.query_one("SELECT COUNT(*) FROM items")->get_int(0); }), 2);
    if (rival) rival->dispose();
}

// Two units of work that lock two rows in opposite orders: the server breaks the deadlock by
// rolling one back, which runs again whole and commits; both units' rows are kept once.
TEST_P(SessionTest, AUnitOfWorkRolledBackAsADeadlockRunsAgainWhole) {
    if (!mysql()) GTEST_SKIP() << "SQLite takes the write lock at the start: no deadlock";
    session_scope(*engine_, [&](Session& s) {
        s.execute("CREATE TABLE locks (id INT PRIMARY KEY)");
        s.execute("CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, unit INT)");
        s.execute("INSERT INTO locks (id) VALUES (1), (2)");
    });
    auto other_engine = create_engine(cfg_);
    const std::int64_t retried_before = units_retried();
    std::promise<void> first_locked, second_locked;
    std::shared_future<void> first_ready = first_locked.get_future().share();
    std::shared_future<void> second_ready = second_locked.get_future().share();
    std::atomic<int> runs{0};
    // Each run builds its result afresh: a unit of work run again must not double anything.
    auto unit = [&](Engine& engine, int me, std::int64_t first, std::int64_t second) {
        return session_scope(engine, [&, me, first, second](Session& s) {
            const int run = ++runs;
            std::vector<std::int64_t> mine;
            s.query("SELECT id FROM locks WHERE id = ? FOR UPDATE", {first});
            s.execute("INSERT INTO items (unit) VALUES (?)", {std::int64_t{me}});
            mine.push_back(s.last_insert_id());
            if (run <= 2) {
                (me == 1 ? first_locked : second_locked).set_value();
                (me == 1 ? second_ready : first_ready).wait();
            }
            s.query("SELECT id FROM locks WHERE id = ? FOR UPDATE", {second});
            return mine;
        });
    };
    auto a = std::async(std::launch::async, [&] { return unit(*engine_, 1, 1, 2); });
    auto b = std::async(std::launch::async, [&] { return unit(*other_engine, 2, 2, 1); });
    EXPECT_EQ(a.get().size(), 1U);
    EXPECT_EQ(b.get().size(), 1U);
    EXPECT_EQ(runs.load(), 3) << "one of the two ran again";
    EXPECT_EQ(units_retried() - retried_before, 1);
    const auto rows = session_scope(*engine_, [](Session& s) {
        return s.query("SELECT unit, COUNT(*) FROM items GROUP BY unit ORDER BY unit");
    });
    ASSERT_EQ(rows.size(), 2U);
    for (const Row& r : rows) EXPECT_EQ(r.get_int(1), 1) << "unit " << r.get_int(0);
    other_engine->dispose();
}

// On a cluster a conflict with another node's commit can end a transaction under a statement
// that then fails with an error of another kind ("query execution was interrupted", or a missing
// table the unit expects and absorbs), or under a read that answers with its rows as if nothing
// happened (seen in two tills' sales through two nodes: the COMMIT then answered OK for a sale
// stored nowhere). A unit going on would write outside any transaction: its earlier rows gone,
// its later ones committed alone. It runs again whole instead. The server ending the
// transaction is played here by a ROLLBACK sent in the same script as the statement.
TEST_P(SessionTest, AUnitWhoseTransactionEndedUnderAnotherErrorRunsAgainWhole) {
    if (!mysql()) GTEST_SKIP() << "a server's transaction ended by the server";
    struct Case {
        const char* name;
        const char* script;  // the statement, with the server's ending of the transaction
    };
    const Case cases[] = {
        {"under a statement failing with another error", "ROLLBACK; SELECT * FROM no_such_table"},
        {"under a read that answers", "SELECT 1; ROLLBACK"},
    };
    session_scope(*engine_, [](Session& s) { s.execute("CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, unit INT)"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_scope(*engine_, [](Session& s) { s.execute("DELETE FROM items"); });
        int runs = 0;
        std::string absorbed;
        session_scope(*engine_, [&](Session& s) {
            ++runs;
            s.execute("INSERT INTO items (unit) VALUES (1)");
            if (runs == 1) {
                try {
                    s.connection().execute_script(c.script);
                } catch (const DbError& e) {
                    absorbed = e.what();  // as a unit that expects a missing table does
                }
            }
            s.execute("INSERT INTO items (unit) VALUES (2)");
        });
        EXPECT_EQ(runs, 2) << absorbed;
        const auto rows = session_scope(*engine_, [](Session& s) {
            return s.query("SELECT unit, COUNT(*) FROM items GROUP BY unit ORDER BY unit");
        });
        ASSERT_EQ(rows.size(), 2U);
        for (const Row& r : rows) EXPECT_EQ(r.get_int(1), 1) << "unit " << r.get_int(0);
    }
}

// The error under which the server ended the transaction may be the statement's own each time
// (on a cluster a failed KILL ends it so): the unit runs a few times, not as often as a deadlock
// may, and then fails with that statement's error.
TEST_P(SessionTest, AUnitWhoseTransactionEndsUnderTheSameErrorEveryRunGivesUpSoon) {
    if (!mysql()) GTEST_SKIP() << "a server's transaction ended by the server";
    int runs = 0;
    try {
        session_scope(*engine_, [&](Session& s) {
            ++runs;
            s.connection().execute_script("ROLLBACK; SELECT * FROM no_such_table");
        });
        ADD_FAILURE() << "the unit committed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.engine_code(), 1146) << e.what();  // no such table
        EXPECT_TRUE(e.ended_under()) << e.what();
    }
    EXPECT_EQ(runs, 3);
}

// On a cluster a conflict comes now as a deadlock, now as a transaction ended under another
// error: deadlocks before do not use up the few runs of the second kind.
TEST_P(SessionTest, DeadlocksBeforeATransactionEndedUnderAnotherErrorLeaveItsRuns) {
    if (!mysql()) GTEST_SKIP() << "a server's transaction ended by the server";
    struct Case {
        int deadlocks;  // runs refused as deadlocks first
        int ended;      // then runs whose transaction ends under another error
        int runs;       // runs in all
        bool stored;
    };
    const Case cases[] = {
        {2, 1, 4, true},
        {5, 2, 8, true},
        {1, 3, 4, false},  // the third ended run is the last
        {0, 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deadlocks << " deadlocks, " << c.ended << " ended");
        int runs = 0;
        bool stored = false;
        try {
            session_scope(*engine_, [&](Session& s) {
                ++runs;
                if (runs <= c.deadlocks) throw DbError(ErrorKind::busy, 1213, "Deadlock found when trying to get lock");
                if (runs <= c.deadlocks + c.ended) s.connection().execute_script("ROLLBACK; SELECT * FROM no_such_table");
                s.query("SELECT 1");
            });
            stored = true;
        } catch (const DbError& e) {
            EXPECT_TRUE(e.ended_under()) << e.what();
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(stored, c.stored);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionTest,
                         ::testing::ValuesIn(tavrin::testing::all_db_backends()), tavrin::testing::DbBackendName());

TEST(SessionCommit, FailedCommitRollsBackAndRethrows) {
    tavrin::testing::TempDir dir;
    // Deferred foreign keys make the COMMIT itself fail.
    SqliteOptions o{dir / "fk.db", std::nullopt};
    PooledEngine engine(Backend::sqlite, [o] {
        auto c = open_sqlite(o);
        c->execute_script("PRAGMA foreign_keys = ON");
        return c;
    }, PoolOptions{});
    session_scope(engine, [](Session& s) {
        s.connection().execute_script(
            "CREATE TABLE p (id INTEGER PRIMARY KEY);"
            "CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
    });
    bool after = false;
    EXPECT_THROW(session_scope(engine,
                               [&](Session& s) {
                                   s.execute("INSERT INTO c (id, p_id) VALUES (1, 42)");
                                   s.after_commit([&] { after = true; });
                               }),
                 DbError);
    EXPECT_FALSE(after);
    auto n = session_scope(engine, [](Session& s) { return s.query_one("SELECT COUNT(*) FROM c")->get_int(0); });
    EXPECT_EQ(n, 0);
}

// Which failures run a unit of work again, and how often: the server's deadlock (also a
// cluster's conflict at commit) up to the bound, a lock wait once more, anything else never;
// a unit inside another is left to the outer one, which runs again whole.
TEST(SessionRetry, ConflictsRunTheUnitAgainWithinABound) {
    tavrin::testing::TempDir dir;
    PooledEngine engine(Backend::sqlite, [o = SqliteOptions{dir / "r.db", std::nullopt}] { return open_sqlite(o); },
                        PoolOptions{});
    struct Case {
        const char* name;
        ErrorKind kind;
        int code;
        int failing_runs;  // the first runs that fail so
        int expected_runs;
        bool commits;
    };
    const Case cases[] = {
        {"deadlock once", ErrorKind::busy, 1213, 1, 2, true},
        {"deadlock up to the bound", ErrorKind::busy, 1213, MAX_UNIT_ATTEMPTS - 1, MAX_UNIT_ATTEMPTS, true},
        {"deadlock past the bound", ErrorKind::busy, 1213, MAX_UNIT_ATTEMPTS, MAX_UNIT_ATTEMPTS, false},
        {"lock wait once", ErrorKind::busy, 1205, 1, 2, true},
        {"lock wait twice", ErrorKind::busy, 1205, 2, 2, false},
        {"local file busy", ErrorKind::busy, 5, 1, 1, false},
        {"no free connection", ErrorKind::busy, 0, 1, 1, false},
        {"repeated key", ErrorKind::unique_violation, 1062, 1, 1, false},
        {"lost link", ErrorKind::connection_lost, 2013, 1, 1, false},
    };
    session_scope(engine, [](Session& s) { s.execute("CREATE TABLE kept (run INTEGER)"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_scope(engine, [](Session& s) { s.execute("DELETE FROM kept"); });
        int runs = 0;
        bool after = false;
        auto unit = [&](Session& s) {
            ++runs;
            s.execute("INSERT INTO kept (run) VALUES (?)", {std::int64_t{runs}});
            s.after_commit([&] { after = true; });
            if (runs <= c.failing_runs) throw DbError(c.kind, c.code, "conflict");
            return runs;
        };
        if (c.commits) {
            EXPECT_EQ(session_scope(engine, unit), c.expected_runs);
        } else {
            EXPECT_THROW(session_scope(engine, unit), DbError);
        }
        EXPECT_EQ(runs, c.expected_runs);
        EXPECT_EQ(after, c.commits);
        const auto kept = session_scope(engine, [](Session& s) { return s.query("SELECT run FROM kept"); });
        ASSERT_EQ(kept.size(), c.commits ? 1U : 0U) << "only the committed run's row is kept";
        if (c.commits) {
            EXPECT_EQ(kept.front().get_int(0), c.expected_runs);
        }
    }
    // Inside another unit of work (its own connection) the inner one is not run again alone;
    // the outer one, run again, runs it again with everything else.
    int outer_runs = 0;
    int inner_runs = 0;
    session_scope(
        engine,
        [&](Session&) {
            ++outer_runs;
            session_scope(
                engine, [&](Session&) {
                    if (++inner_runs == 1) throw DbError(ErrorKind::busy, 1213, "conflict");
                },
                Access::read);
        },
        Access::read);
    EXPECT_EQ(outer_runs, 2);
    EXPECT_EQ(inner_runs, 2);
    int once_runs = 0;
    EXPECT_THROW(session_scope_once(engine, [&](Session&) {
        ++once_runs;
        throw DbError(ErrorKind::busy, 1213, "conflict");
    }), DbError);
    EXPECT_EQ(once_runs, 1);
}

// The setting's host names one server or several nodes of a cluster, in order, each with its
// own port or the setting's.
TEST(ServerNodes, TheSettingsHostNamesTheNodesInOrder) {
    struct Case {
        const char* host;
        int port;
        std::vector<ServerNode> nodes;
    };
    const Case cases[] = {
        {"db.shop", 3306, {{"db.shop", 3306}}},
        {"", 0, {{"localhost", 3306}}},
        {"db1, db2:3307 ,10.0.0.3", 3310, {{"db1", 3310}, {"db2", 3307}, {"10.0.0.3", 3310}}},
        {"db1,,db1, db2", 3306, {{"db1", 3306}, {"db2", 3306}}},
        {"db1:0,db2:70000,db3:x", 3306, {{"db1:0", 3306}, {"db2:70000", 3306}, {"db3:x", 3306}}},
        {"::1", 3306, {{"::1", 3306}}},
    };
    for (const Case& c : cases) {
        DatabaseConfig cfg;
        cfg.host = c.host;
        cfg.port = c.port;
        EXPECT_EQ(server_nodes(cfg), c.nodes) << c.host;
    }
}

// A till whose first node does not answer works on the next one, stays there and says so;
// the setting's options name the node in use.
TEST(SessionServer, ATillWhoseNodeDoesNotAnswerGoesToTheNext) {
    TAVRIN_REQUIRE_MYSQL(server);
    tavrin::testing::ScopedDataDir data;
    DatabaseConfig cfg = tavrin::testing::server_config(server, tavrin::testing::unique_database_name("node"));
    cfg.backend = "mysql";
    const std::string live = cfg.host + ":" + std::to_string(cfg.port);
    // Port 1 on the loopback refuses at once: a node that is down.
    cfg.host = "127.0.0.1:1, " + live;
    ensure_database_exists(cfg);
    auto engine = create_engine(cfg);
    EXPECT_EQ(session_scope(*engine, [](Session& s) { return s.query_one("SELECT 1")->get_int(0); }), 1);
    EXPECT_EQ(server_node_notice(), "127.0.0.1:1 did not answer: connected to " + live);
    const MysqlOptions in_use = mysql_options_for(cfg);
    EXPECT_EQ(in_use.host + ":" + std::to_string(in_use.port), live);
    engine->dispose();
    open_mysql(mysql_options_for(cfg, false))->execute_script("DROP DATABASE IF EXISTS `" + cfg.database + "`");
    // Every node down: the last one's refusal, nothing opened.
    DatabaseConfig dead = cfg;
    dead.host = "127.0.0.1:1, 127.0.0.1:2";
    auto none = create_engine(dead);
    try {
        session_scope(*none, [](Session& s) { s.query("SELECT 1"); });
        ADD_FAILURE() << "a dead cluster answered";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::connection_failed) << e.what();
    }
}

TEST(SessionPool, WaitsForAFreeConnectionThenGivesUp) {
    tavrin::testing::TempDir dir;
    SqliteOptions o{dir / "p.db", std::nullopt};
    PoolOptions po;
    po.max_open = 1;
    po.wait_timeout = std::chrono::seconds{1};
    PooledEngine engine(Backend::sqlite, [o] { return open_sqlite(o); }, po);
    auto held = engine.acquire();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.reset();
    });
    auto next = engine.acquire();  // waits for the release
    releaser.join();
    try {
        engine.acquire();
        FAIL() << "pool limit not kept";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::busy);
    }
}

TEST(SessionPool, ServerConnectionsAreTestedBeforeLending) {
    TAVRIN_REQUIRE_MYSQL(server);
    DatabaseConfig cfg = tavrin::testing::server_config(server, tavrin::testing::unique_database_name("pool"));
    ensure_database_exists(cfg);
    auto engine = create_engine(cfg);
    std::int64_t first_id = session_scope(*engine, [](Session& s) { return s.query_one("SELECT CONNECTION_ID()")->get_int(0); });
    auto admin = open_mysql(mysql_options_for(cfg, false));
    admin->execute("KILL CONNECTION " + std::to_string(first_id));
    // The killed connection fails its test and is replaced without the caller noticing.
    std::int64_t second_id = session_scope(*engine, [](Session& s) { return s.query_one("SELECT CONNECTION_ID()")->get_int(0); });
    EXPECT_NE(first_id, second_id);
    EXPECT_EQ(dynamic_cast<PooledEngine&>(*engine).stats().opened, 2U);
    // Times written through the session keep their zone-less UTC value and microseconds.
    session_scope(*engine, [](Session& s) {
        s.execute("CREATE TABLE tt (id INT PRIMARY KEY, at DATETIME(6))");
    });
    const DateTime at = std::chrono::sys_days{std::chrono::year{2025} / 6 / 30} + std::chrono::hours{22} +
                        std::chrono::microseconds{7};
    session_scope(*engine, [&](Session& s) { s.execute("INSERT INTO tt (id, at) VALUES (1, ?)", {at}); });
    auto back = session_scope(*engine, [](Session& s) { return s.query_one("SELECT at FROM tt")->get_datetime(0); });
    EXPECT_EQ(back, at);
    engine->dispose();
    admin->execute_script("DROP DATABASE `" + cfg.database + "`");
}

TEST(SessionServer, TestConnectionCreatesTheDatabase) {
    TAVRIN_REQUIRE_MYSQL(server);
    const std::string name = tavrin::testing::unique_database_name("tc");
    DatabaseConfig cfg = tavrin::testing::server_config(server, name);
    cfg.database = "`" + name + "`";  // backticks are dropped from the name
    test_connection(cfg);
    auto admin = open_mysql(mysql_options_for(cfg, false));
    auto rows = admin->query(
        "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
        "WHERE SCHEMA_NAME = ?",
        {name});
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].get_text(0), "utf8mb4");
    EXPECT_EQ(rows[0].get_text(1), "utf8mb4_unicode_ci");
    admin->execute_script("DROP DATABASE `" + name + "`");

    cfg.database = "no such; name";
    EXPECT_THROW(test_connection(cfg), tavrin::Error);
    cfg.database = name;
    cfg.password += "-wrong";
    try {
        test_connection(cfg);
        FAIL() << "bad login accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::connection_failed);
    }
}

// The process-wide engine follows the saved setting.
class GlobalEngineTest : public ::testing::Test {
protected:
    GlobalEngineTest() : plain_("TAVRIN_DB_PLAIN", std::nullopt) { reset_engine(); }
    ~GlobalEngineTest() override { reset_engine(); }
    tavrin::testing::ScopedDataDir data_;
    tavrin::testing::ScopedEnv plain_;
};

TEST_F(GlobalEngineTest, NothingOpensWithoutAConfiguredSetting) {
    for (bool saved_unconfigured : {false, true}) {
        if (saved_unconfigured) save_db_config(default_sqlite_config(false));
        try {
            session_scope([](Session&) { ADD_FAILURE() << "block ran"; });
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "database_not_configured");
        }
        EXPECT_FALSE(is_ready());
        EXPECT_FALSE(fs::exists(tavrin::config::db_path()));
        EXPECT_FALSE(fs::exists(key_path()));
    }
}

TEST_F(GlobalEngineTest, EngineIsBuiltOnceAndReplacedOnReset) {
    save_db_config(default_sqlite_config());
    EXPECT_FALSE(is_ready());
    session_scope([](Session& s) { s.execute("CREATE TABLE t (x INTEGER)"); });
    EXPECT_TRUE(is_ready());
    auto first = get_engine();
    EXPECT_EQ(get_engine(), first);
    EXPECT_FALSE(is_plain_sqlite_file());  // a new local file is encrypted
    EXPECT_TRUE(sqlite_key_exists());
    reset_engine();
    EXPECT_FALSE(is_ready());
    auto second = get_engine(true);
    EXPECT_NE(second, first);
    EXPECT_EQ(session_scope([](Session& s) { return s.query("SELECT x FROM t").size(); }), 0U);

    // With the key gone the encrypted file is never opened with a fresh key.
    reset_engine();
    fs::remove(key_path());
    try {
        get_engine();
        FAIL() << "engine built without the key";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "db_key_missing");
    }
    EXPECT_FALSE(fs::exists(key_path()));
}
