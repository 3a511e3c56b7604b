// A database server that stops answering in the middle of the conversation (through a relay
// that stops forwarding): every call ends within the read timeout with one clear message, the
// unit of work is lost, never committed, and the pool hands out a working connection again
// once the server answers.
#include "support_db/stalling_relay.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/long_work.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::testing::DbBackend;
using tavrin::testing::StallingRelay;
using tavrin::testing::TestDatabase;

constexpr std::chrono::seconds TIMEOUT{2};

class StalledServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
        db_ = std::make_unique<TestDatabase>(DbBackend::mysql, false);
        db::session_scope(*db_->engine(), [](db::Session& s) {
            s.execute("CREATE TABLE notes (id INT PRIMARY KEY, body VARCHAR(20))");
        });
        const db::MysqlOptions direct = db::mysql_options_for(db_->mysql_config());
        relay_ = std::make_unique<StallingRelay>(direct.host, direct.port);
        options_ = direct;
        options_.host = "127.0.0.1";
        options_.port = relay_->port();
        options_.connect_timeout = options_.read_timeout = options_.write_timeout = TIMEOUT;
    }

    // What `fn` threw and how long it took.
    std::pair<std::string, Clock::duration> outcome(const std::function<void()>& fn) {
        const auto started = Clock::now();
        try {
            fn();
        } catch (const std::exception& e) {
            return {e.what(), Clock::now() - started};
        }
        return {"no error", Clock::now() - started};
    }

    // An engine on the server itself (no relay), with the test's short timeouts.
    std::shared_ptr<db::PooledEngine> direct_engine() {
        db::MysqlOptions direct = db::mysql_options_for(db_->mysql_config());
        direct.connect_timeout = direct.read_timeout = direct.write_timeout = TIMEOUT;
        return db::make_mysql_engine(direct);
    }

    std::int64_t notes_seen_directly() {
        return db::session_scope(*db_->engine(), [](db::Session& s) {
            return s.query_one("SELECT COUNT(*) FROM notes")->get_int(0);
        }, db::Access::read);
    }

    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<StallingRelay> relay_;
    db::MysqlOptions options_;
};

TEST_F(StalledServerTest, AStatementEndsWithinTheTimeoutAndItsUnitOfWorkIsNeverCommitted) {
    auto engine = db::make_mysql_engine(options_);
    const auto [error, took] = outcome([&] {
        db::session_scope(*engine, [&](db::Session& s) {
            s.execute("INSERT INTO notes (id, body) VALUES (?, ?)", {std::int64_t{1}, std::string("first")});
            relay_->stall();
            s.execute("INSERT INTO notes (id, body) VALUES (?, ?)", {std::int64_t{2}, std::string("second")});
        });
    });
    EXPECT_EQ(error, std::string(db::NO_ANSWER_MESSAGE));
    // One read timeout for the statement; the rollback on the dead link fails at once.
    EXPECT_LT(took, TIMEOUT * 2);
    EXPECT_EQ(notes_seen_directly(), 0);

    // The next unit of work tests its kept connection (none was kept: it was lost), opens a
    // new one, and that one stalls at the handshake: the same message, within the timeouts.
    const auto [again, again_took] = outcome([&] {
        db::session_scope(*engine, [](db::Session& s) { s.query("SELECT 1"); }, db::Access::read);
    });
    EXPECT_EQ(again, std::string(db::NO_ANSWER_MESSAGE));
    EXPECT_LT(again_took, TIMEOUT * 3);
}

// A server that is working, only slowly, is told apart from a silent one: it answers a second
// connection at once and the message says it was still working. A data statement is stopped
// there (it would otherwise finish, and an autocommit write take effect, after its failure was
// shown); a script (a schema change) is left to finish.
TEST_F(StalledServerTest, ASlowStatementOnAWorkingServerIsToldApart) {
    auto engine = direct_engine();
    struct Case {
        const char* slow;
        bool script;
        bool stopped;
    };
    for (const Case& c : {Case{"SELECT BENCHMARK(4000000000, MD5('a slow query'))", false, true},
                          Case{"DO BENCHMARK(4000000000, MD5('a slow script'))", true, false}}) {
        const auto [error, took] = outcome([&] {
            db::session_scope(*engine, [&](db::Session& s) {
                if (c.script) s.connection().execute_script(c.slow);
                else s.query(c.slow);
            }, db::Access::read);
        });
        EXPECT_EQ(error, std::string(db::STILL_WORKING_MESSAGE)) << c.slow;
        try {
            db::session_scope(*engine, [&](db::Session& s) { s.query("SELECT SLEEP(3)"); }, db::Access::read);
            ADD_FAILURE() << "a statement past the read time did not fail";
        } catch (const db::DbError& e) {
            EXPECT_TRUE(e.still_working()) << e.what();  // told apart by its kind, not its text
            EXPECT_FALSE(e.no_answer());
        }
        const auto running = [&] {
            return db::session_scope(*db_->engine(), [&](db::Session& s) {
                return s.query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = ?", {std::string(c.slow)});
            }, db::Access::read);
        };
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (c.stopped && !running().empty() && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto left = running();
        EXPECT_EQ(left.empty(), c.stopped) << c.slow;
        for (const auto& r : left) {
            try {
                db::session_scope(*db_->engine(), [&](db::Session& s) {
                    s.connection().execute_script("KILL QUERY " + std::to_string(r.get_int(0)));
                });
            } catch (const db::DbError& e) {
                // Its connection may have closed since it was listed.
                if (e.engine_code() != 1094) throw;  // unknown thread
            }
        }
    }
}

// What a long work's listener heard, and on which thread.
struct Heard {
    std::mutex mutex;
    std::vector<db::WorkProgress> progress;
    std::vector<std::thread::id> threads;
    db::ProgressListener listener() {
        return [this](const db::WorkProgress& p) {
            std::lock_guard lock(mutex);
            progress.push_back(p);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

// Long work (an upgrade, a recount) waits for a working server past the read time, hearing how
// long it has waited at each check; outside it the same connection's reads are bounded again.
TEST_F(StalledServerTest, LongWorkWaitsForAWorkingServerWithProgress) {
    auto engine = direct_engine();
    struct Case {
        const char* slow;
        bool script;
    };
    for (const Case& c : {Case{"SELECT SLEEP(5)", false}, Case{"DO SLEEP(5)", true}}) {
        Heard heard;
        const auto [error, took] = outcome([&] {
            const db::LongWork work("test_upgrade", heard.listener());
            db::session_scope(*engine, [&](db::Session& s) {
                if (c.script) s.connection().execute_script(c.slow);
                else EXPECT_EQ(s.query(c.slow).at(0).get_int(0), 0);
                // Inside a step of the work, the step's name is told with the outer listener.
                const db::LongWork step("test_step");
                s.query("SELECT SLEEP(3)");
            });
        });
        EXPECT_EQ(error, "no error") << c.slow;
        EXPECT_GE(took, std::chrono::seconds(8));
        std::lock_guard lock(heard.mutex);
        // Checks after 2 s and 4 s of the first statement, after 2 s of the second.
        ASSERT_GE(heard.progress.size(), 2u) << c.slow;
        EXPECT_EQ(heard.progress.front().what, "test_upgrade");
        EXPECT_GE(heard.progress.front().waited, std::chrono::seconds(1));
        EXPECT_EQ(heard.progress.back().what, "test_step");
        for (std::size_t i = 1; i + 1 < heard.progress.size(); ++i) {
            EXPECT_GE(heard.progress[i].waited, heard.progress[i - 1].waited) << c.slow;
        }
        for (const auto& id : heard.threads) EXPECT_NE(id, std::this_thread::get_id());  // told by the watch
    }
    // Outside long work the kept connection's reads end at the read time again.
    const auto [error, took] = outcome([&] {
        db::session_scope(*engine, [](db::Session& s) { s.query("SELECT SLEEP(4)"); }, db::Access::read);
    });
    EXPECT_EQ(error, std::string(db::STILL_WORKING_MESSAGE));
    EXPECT_LT(took, std::chrono::seconds(4));
}

// A server that stops answering during long work is not waited for: the watch's question goes
// unanswered too, and the statement fails as one the server did not answer.
TEST_F(StalledServerTest, LongWorkOnAServerThatStopsAnsweringFails) {
    auto engine = db::make_mysql_engine(options_);
    Heard heard;
    std::thread staller;
    std::optional<db::DbError> failure;
    const auto [error, took] = outcome([&] {
        const db::LongWork work("test_upgrade", heard.listener());
        db::session_scope(*engine, [&](db::Session& s) {
            s.query("SELECT 1");
            staller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                relay_->stall();
            });
            try {
                s.query("SELECT SLEEP(30)");
            } catch (const db::DbError& e) {
                failure = e;
                throw;
            }
        });
    });
    staller.join();
    EXPECT_EQ(error, std::string(db::NO_ANSWER_MESSAGE));
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->no_answer());
    EXPECT_FALSE(failure->still_working());
    // One interval, then a question bounded by the timeout.
    EXPECT_LT(took, TIMEOUT * 3);
    std::lock_guard lock(heard.mutex);
    EXPECT_TRUE(heard.progress.empty());
}

// Long work that is stopped (a closing program) does not wait for its statement: it is ended on
// the server within a moment and the work fails as cancelled.
TEST_F(StalledServerTest, StoppedLongWorkEndsItsStatementOnTheServer) {
    auto engine = direct_engine();
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
    });
    std::string code;
    const auto started = Clock::now();
    try {
        const db::LongWork work("test_recount", {}, &stop);
        db::session_scope(*engine, [](db::Session& s) { s.query("SELECT SLEEP(30) AS stopped_work"); });
    } catch (const tavrin::Error& e) {
        code = e.code();
    }
    const auto took = Clock::now() - started;
    stopper.join();
    EXPECT_EQ(code, "cancelled");
    EXPECT_LT(took, TIMEOUT);
    const auto left = db::session_scope(*db_->engine(), [](db::Session& s) {
        return s.query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30) AS stopped_work'");
    }, db::Access::read);
    EXPECT_TRUE(left.empty());
}

TEST_F(StalledServerTest, KeptConnectionsOfAStalledServerCostOneTimeoutNotOneApiece) {
    auto engine = db::make_mysql_engine(options_);
    {
        // Several connections are kept open in the pool.
        std::vector<std::unique_ptr<db::ConnectionLease>> leases;
        for (int i = 0; i < 4; ++i) leases.push_back(engine->acquire());
    }
    ASSERT_EQ(engine->stats().idle, 4u);
    relay_->stall();
    const auto [error, took] = outcome([&] {
        db::session_scope(*engine, [](db::Session& s) { s.query("SELECT 1"); }, db::Access::read);
    });
    EXPECT_EQ(error, std::string(db::NO_ANSWER_MESSAGE));
    // A ping and a handshake, each bounded by the timeout.
    EXPECT_LT(took, TIMEOUT * 3);
    EXPECT_EQ(engine->stats().idle, 0u);
}

// A unit of work whose link is cut at its COMMIT, after the server committed it or before the
// server got the COMMIT, is looked up before it runs again: what was stored is handed back as
// done, never stored twice; what was not is stored by a second run.
TEST_F(StalledServerTest, AUnitWhoseCommitGotNoAnswerIsLookedUpBeforeItRunsAgain) {
    using AtCommit = StallingRelay::AtCommit;
    struct Case {
        const char* what;
        AtCommit at;
        int runs;     // of the unit
        int lookups;  // of what it stores
    };
    std::int64_t id = 0;
    int cut = 0;
    for (const Case& c : {Case{"answered", AtCommit::pass, 1, 0}, Case{"answer lost", AtCommit::drop_answer, 1, 1},
                          Case{"commit lost", AtCommit::drop_commit, 2, 1}}) {
        SCOPED_TRACE(c.what);
        ++id;
        auto engine = db::make_mysql_engine(options_);
        relay_->at_next_commit(c.at);
        int runs = 0;
        int lookups = 0;
        const std::string stored = db::session_scope_stored_once(
            *engine,
            [&](db::Session& s) {
                const std::string body = "run " + std::to_string(++runs);
                s.execute("INSERT INTO notes (id, body) VALUES (?, ?)", {id, body});
                return body;
            },
            [&](db::Session& s) -> std::optional<std::string> {
                ++lookups;
                const auto row = s.query_one("SELECT body FROM notes WHERE id = ?", {id});
                if (!row) return std::nullopt;
                return row->get_text(0);
            });
        if (c.at != AtCommit::pass) ++cut;
        EXPECT_EQ(relay_->commits_cut(), cut);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(lookups, c.lookups);
        EXPECT_EQ(stored, "run " + std::to_string(c.runs));
        EXPECT_EQ(db::session_scope(*db_->engine(), [&](db::Session& s) {
                      return s.query_one("SELECT COUNT(*) FROM notes WHERE id = ?", {id})->get_int(0);
                  }), 1);
        engine->dispose();
    }
}

TEST(MysqlTimeoutSettingTest, TheTimeoutComesFromTheEnvironmentWithinBounds) {
    struct Case {
        const char* value;
        std::chrono::seconds expected;
    };
    for (const Case& c : {Case{nullptr, db::DEFAULT_IO_TIMEOUT}, Case{"3", std::chrono::seconds(3)},
                          Case{"0", db::DEFAULT_IO_TIMEOUT}, Case{"ten", db::DEFAULT_IO_TIMEOUT},
                          Case{"99999", std::chrono::seconds(3600)}}) {
        tavrin::testing::ScopedEnv env("TAVRIN_DB_TIMEOUT", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(db::mysql_io_timeout(), c.expected) << (c.value ? c.value : "unset");
        const db::MysqlOptions o = db::mysql_options_for(db::DatabaseConfig{});
        EXPECT_EQ(o.read_timeout, c.expected);
        EXPECT_EQ(o.write_timeout, c.expected);
        EXPECT_LE(o.connect_timeout, c.expected);
    }
}

}  // namespace
