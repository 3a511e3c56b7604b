/*
 * Exercises the path from a program start to a usable database: choosing a backend from the
 * environment, the page's platform and the saved settings, then connecting, filling in defaults
 * and saving the choice. The first group of tests works on the process-wide engine, so a connect
 * must come before a session, and the engine is reset after each test. Settings, key file and
 * local database share one data directory, which is replaced per test. The second group calls the
 * set-up step directly on engines of its own, once with several threads racing and once as a
 * paired terminal whose outbox must stay empty.
 */
#include "tavrin/services/runtime.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/seed.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/sync/sync_config.hpp"

#include "support/test_env.hpp"
#include "support_db/server_db.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"
#include "tavrin/sync/outbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <vector>

namespace db = tavrin::db;
namespace config = tavrin::config;
namespace runtime = tavrin::services::runtime;
namespace auth = tavrin::services::auth;
namespace settings = tavrin::services::settings;
namespace models = db::models;
namespace fs = std::filesystem;
using db::Backend;
using db::Record;
using db::Session;
using tavrin::testing::ScopedDataDir;
using tavrin::testing::ScopedEnv;

namespace {

using tavrin::testing::count_rows;
using tavrin::testing::row_counts;

// Runs fn in a session on the process-wide engine, so the test must have connected first. The
// plain auto return type hands the result back by value, never as a reference into the closed
// session.
template <class F>
auto on_process_engine(F&& fn) {
    return db::session_scope(std::forward<F>(fn));
}

db::DatabaseConfig saved_mysql() {
    db::DatabaseConfig cfg;
    // The host lies under a top-level domain reserved never to resolve, so a test that tried to
    // connect with this setting would fail rather than reach a real server.
    cfg.host = "db.example.invalid";
    cfg.backend = "mysql";
    cfg.configured = true;
    return cfg;
}

// A fresh data directory for every test, no backend forced, the built-in PINs given, and no
// engine left behind.
class FirstConnectionTest : public ::testing::Test {
protected:
    // Runs before the members below are destroyed, so the engine is let go while its data
    // directory and environment are still in place. The language is process-wide too and would
    // otherwise carry over into the next test.
    void TearDown() override {
        db::reset_engine();
        tavrin::i18n::set_language("pt");
    }

    ScopedDataDir data_;
    ScopedEnv forced_{"TAVRIN_DB", std::nullopt};
    // With this variable unset the local file is encrypted where SQLCipher is available. Tests
    // that set it to "1" get a plain file on either kind of build.
    ScopedEnv plain_{"TAVRIN_DB_PLAIN", std::nullopt};
    // The three PINs differ, so a successful login also shows that the right variable reached the
    // right user.
    ScopedEnv admin_pin_{"TAVRIN_ADMIN_PIN", "1357"};
    ScopedEnv manager_pin_{"TAVRIN_MANAGER_PIN", "2468"};
    ScopedEnv cashier_pin_{"TAVRIN_CASHIER_PIN", "9753"};
};

TEST_F(FirstConnectionTest, FreshInstallationGetsASeededLocalFile) {
    ASSERT_TRUE(runtime::ensure_backend_for_platform());

    const db::DatabaseConfig saved = db::load_db_config();
    EXPECT_TRUE(saved.is_sqlite());
    EXPECT_TRUE(saved.configured);
    const fs::path file = config::data_dir() / "tavrin.db";
    ASSERT_TRUE(fs::exists(file));
    // Encryption depends on the build: with SQLCipher the file must not be readable as plain
    // SQLite and the key file must exist, and without it only the database file is checked.
    if (db::sqlcipher_available()) {
        EXPECT_FALSE(db::is_plain_sqlite_file(file));
        ASSERT_TRUE(fs::exists(config::data_dir() / "db_key.bin"));
        EXPECT_EQ(fs::file_size(config::data_dir() / "db_key.bin"), 32u);
    }

    on_process_engine([](Session& s) {
        EXPECT_TRUE(tavrin::services::seed::is_seeded(s));
        EXPECT_EQ(count_rows(s, "products"), 6);
        EXPECT_TRUE(auth::authenticate(s, "admin", "1357").has_value());
        EXPECT_EQ(settings::get_setting(s, "pos.kick_drawer"), "true");
        // A new database has no balance to recompute: no upkeep runs behind its first screens
        // (one did, and wrote into the database while a backup was read or the process ended).
        EXPECT_TRUE(tavrin::services::commercial_documents::stored_open_balances_current(s));
        EXPECT_EQ(settings::get_setting(s, "stored_figures.recounted"), "1");
    });
    EXPECT_EQ(tavrin::i18n::get_language(), "pt");

    // The saved, configured local setting is left to the start-up sequence: the engine stays.
    const auto engine = db::get_engine();
    EXPECT_TRUE(runtime::ensure_backend_for_platform());
    EXPECT_EQ(db::get_engine(), engine);
}

// One row of the backend choice table. An empty optional means the variable is unset, there is no
// page, or nothing has been saved.
struct ChoiceCase {
    const char* name;
    std::optional<std::string> forced;        // TAVRIN_DB
    std::optional<std::string> platform;      // the page's platform
    std::optional<db::DatabaseConfig> saved;  // db_config.json
    bool host = false;                        // sync host switch
    Backend expected;
};

// Walks the order of precedence. A recognised forced value wins, even over a saved server, and is
// read without regard to case or outer blanks, so " MySQL " gives mysql. After that a phone takes
// the local file unless it is the sync host, and elsewhere a saved server counts only if it is
// marked configured. What remains falls back to sqlite, as "postgres" does with nothing saved.
TEST_F(FirstConnectionTest, BackendChoice) {
    db::DatabaseConfig unconfigured = saved_mysql();
    unconfigured.configured = false;
    const std::vector<ChoiceCase> cases = {
        {"fresh installation", {}, {}, {}, false, Backend::sqlite},
        {"forced in capitals", " MySQL ", {}, {}, false, Backend::mysql},
        {"forced sqlite over a saved server", "SQLITE", {}, saved_mysql(), false, Backend::sqlite},
        {"unknown forced value ignored", "postgres", {}, {}, false, Backend::sqlite},
        {"desktop with a saved server", {}, "windows", saved_mysql(), false, Backend::mysql},
        {"no page with a saved server", {}, {}, saved_mysql(), false, Backend::mysql},
        {"unconfigured server setting", {}, {}, unconfigured, false, Backend::sqlite},
        {"saved local file", {}, {}, db::default_sqlite_config(true), false, Backend::sqlite},
        {"phone with a saved server", {}, "android", saved_mysql(), false, Backend::sqlite},
        {"phone as sync host", {}, "ios", {}, true, Backend::mysql},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's directory with a new one for this case, so a server saved by an
        // earlier row cannot decide a later one.
        ScopedDataDir data;
        ScopedEnv forced("TAVRIN_DB", c.forced);
        if (c.saved) db::save_db_config(*c.saved);
        if (c.host) {
            // Starts from the defaults and changes the host switch alone, so the expected mysql
            // can be put down to that switch.
            auto sync_cfg = tavrin::sync::default_sync_config();
            sync_cfg.host_enabled = true;
            tavrin::sync::save_sync_config(sync_cfg);
        }
        // The view points into the case's own string, which outlives the call because the table
        // does.
        const std::optional<std::string_view> platform =
            c.platform ? std::optional<std::string_view>(*c.platform) : std::nullopt;
        EXPECT_EQ(runtime::preferred_db_backend(platform), c.expected);
    }
}

TEST_F(FirstConnectionTest, PhoneReplacesASavedServerSettingWithTheLocalFile) {
    // Makes the plain-file check at the end hold whether or not SQLCipher is available.
    ScopedEnv plain("TAVRIN_DB_PLAIN", "1");
    db::save_db_config(saved_mysql());
    ASSERT_TRUE(runtime::ensure_backend_for_platform("android"));
    const db::DatabaseConfig saved = db::load_db_config();
    EXPECT_TRUE(saved.is_sqlite());
    EXPECT_TRUE(saved.configured);
    EXPECT_TRUE(db::is_plain_sqlite_file(config::data_dir() / "tavrin.db"));
}

TEST_F(FirstConnectionTest, FailedBootstrapStillSavesTheLocalSettingAndReportsFalse) {
    db::save_db_config(saved_mysql());
    // A file that is no database in any form: opening it fails at the first statement.
    config::ensure_data_dirs();
    {
        std::ofstream junk(config::data_dir() / "tavrin.db", std::ios::binary);
        // The multiplier 37 is odd, so the low byte runs through all 256 values before repeating.
        // The file starts 11, 48, 85, which cannot pass for the text header of a plain SQLite
        // file, whose first byte is 83 ("S"). The enclosing block closes the stream, so the bytes
        // are on disk before the open.
        for (int i = 0; i < 4096; ++i) junk.put(static_cast<char>((i * 37 + 11) & 0xFF));
    }
    // Starts as true so that the false checked below can only come from the call.
    bool ready = true;
    EXPECT_NO_THROW(ready = runtime::ensure_backend_for_platform("android"));
    EXPECT_FALSE(ready);
    const db::DatabaseConfig saved = db::load_db_config();
    EXPECT_TRUE(saved.is_sqlite());
    EXPECT_TRUE(saved.configured);
    // The next start takes the saved local setting and leaves connecting to the start-up.
    EXPECT_TRUE(runtime::ensure_backend_for_platform("android"));
}

TEST_F(FirstConnectionTest, ExistingOrganisationsGetTheirDefaultsButNoDemoData) {
    ScopedEnv plain("TAVRIN_DB_PLAIN", "1");
    db::DatabaseConfig cfg = db::default_sqlite_config(false);
    EXPECT_EQ(runtime::configure_and_connect(cfg), "pt");
    // The config is updated in place by a successful connect. The unreachable server test checks
    // the opposite: after a failure the flag stays false.
    EXPECT_TRUE(cfg.configured);

    // Declared outside the session because the checks after the second connect need the id again.
    std::int64_t second = 0;
    on_process_engine([&](Session& s) {
        second = db::insert(s, models::organization(), Record{{"name", "Second shop"}, {"default_tax_rate", 17}}).id();
        db::insert(s, models::location(), Record{{"organization_id", second}, {"name", "Here"}});
        // Two kinds of existing setting: "false" is a real choice and must survive the next
        // connect, while the empty string counts as not set and is filled with the default "true".
        settings::set_setting(s, "pos.kick_drawer", "false");
        settings::set_setting(s, "pos.auto_print_receipt", "");
    });
    // The second connect finds a populated database and one organisation without defaults, which
    // is the situation under test.
    runtime::configure_and_connect(cfg);

    on_process_engine([&](Session& s) {
        EXPECT_EQ(count_rows(s, "organizations"), 2);
        // Six products and three users are what the demo shop brought on the first connect. Higher
        // numbers would mean demo data was added again or given to the second shop.
        EXPECT_EQ(count_rows(s, "products"), 6);
        EXPECT_EQ(count_rows(s, "users"), 3);
        // The text after the table name becomes the WHERE clause, with the list supplying its
        // parameters. These counts cover the second organisation only, so the demo shop's rows
        // cannot hide a missing default.
        EXPECT_EQ(count_rows(s, "payment_methods WHERE organization_id = ?", {second}), 7);
        EXPECT_EQ(count_rows(s, "customers WHERE organization_id = ? AND is_walk_in = ?", {second, true}), 1);
        EXPECT_EQ(count_rows(s, "taxes WHERE organization_id = ? AND is_default = ?", {second, true}), 1);
        EXPECT_EQ(count_rows(s, "document_sequences WHERE organization_id = ?", {second}), 9);
        EXPECT_EQ(settings::get_setting(s, "pos.kick_drawer"), "false");
        EXPECT_EQ(settings::get_setting(s, "pos.auto_print_receipt"), "true");
    });
}

TEST_F(FirstConnectionTest, UnreachableServerChangesNothing) {
    ScopedEnv plain("TAVRIN_DB_PLAIN", "1");
    db::DatabaseConfig local = db::default_sqlite_config(true);
    runtime::configure_and_connect(local);
    // Both snapshots are taken after the local connect has succeeded and before the server is
    // tried, so they describe the working state that must survive.
    const db::DatabaseConfig before = db::load_db_config();
    const auto engine = db::get_engine();

    db::DatabaseConfig server;
    server.host = "127.0.0.1";
    server.port = 1;  // nothing listens there
    server.backend = "mysql";
    // The failure has to come before the config is marked, the setting saved or the engine
    // swapped. The three checks below cover one of these each.
    EXPECT_THROW(runtime::configure_and_connect(server), db::DbError);
    EXPECT_FALSE(server.configured);
    EXPECT_EQ(db::load_db_config(), before);
    EXPECT_EQ(db::get_engine(), engine);
}

TEST_F(FirstConnectionTest, ServerConnectionCreatesTheDatabaseAndIsIdempotent) {
    // The macro also declares the server settings that the next line uses.
    TAVRIN_REQUIRE_MYSQL(server);
    const tavrin::testing::ScopedServerDatabase database(server, "tavrin_fc");
    db::DatabaseConfig cfg = database.config();

    EXPECT_EQ(runtime::configure_and_connect(cfg), "pt");
    // The saved setting is compared with cfg after the call, so it includes what the connect
    // changed in it.
    EXPECT_EQ(db::load_db_config(), cfg);
    ASSERT_EQ(db::get_engine()->backend(), Backend::mysql);

    std::map<std::string, std::int64_t> first;
    on_process_engine([&](Session& s) {
        for (const db::TableDef* t : db::all_tables()) EXPECT_TRUE(db::table_exists(s, t->name)) << t->name;
        EXPECT_EQ(count_rows(s, "organizations"), 1);
        EXPECT_EQ(count_rows(s, "payment_methods"), 7);
        EXPECT_EQ(count_rows(s, "customers WHERE is_walk_in = ?", {true}), 1);
        EXPECT_EQ(count_rows(s, "document_sequences"), 10);
        EXPECT_EQ(settings::get_setting(s, "pos.auto_print_receipt"), "true");
        // Counts balances that disagree with the movements of the same location and product. A
        // quantity of 5 with movements of +8 and -3 agrees and is not counted. Where no movement
        // exists the sum is NULL, the comparison is not true, and the row is not counted either.
        EXPECT_EQ(count_rows(s, "stock_balances b WHERE qty <> (SELECT SUM(m.qty_delta) FROM stock_movements m "
                                "WHERE m.location_id = b.location_id AND m.product_id = b.product_id)"),
                  0);
        EXPECT_TRUE(auth::authenticate(s, "caixa", "9753").has_value());
        // Keeps the row counts by table, so the comparison after the second connect names the
        // table that grew.
        first = row_counts(s);
    });

    runtime::configure_and_connect(cfg);
    on_process_engine([&](Session& s) { EXPECT_EQ(row_counts(s), first); });
}

// Tills starting on one fresh database at the same moment: one sets it up while the others
// wait, and every one of them then finds it ready, with the demo shop seeded once.
class FirstSetUpTest : public ::testing::TestWithParam<tavrin::testing::DbBackend> {
protected:
    ScopedDataDir data_;
};

TEST_P(FirstSetUpTest, TillsStartingOnOneFreshDatabaseSetItUpOnce) {
    TAVRIN_REQUIRE_DB_BACKEND(GetParam());
    constexpr int TRIALS = 3;
    constexpr int TILLS = 4;
    for (int trial = 0; trial < TRIALS; ++trial) {
        // The false leaves the database without its tables, so the racing tills have real set-up
        // work to do. The next test omits it and can insert rows at once.
        tavrin::testing::TestDatabase database(GetParam(), false);
        std::vector<std::shared_ptr<db::Engine>> engines;
        // Each till has its own engine on the same database, as separate processes would. They are
        // opened before the threads start, so the race is over the set-up itself.
        for (int i = 0; i < TILLS; ++i) engines.push_back(database.open_engine());
        // The count must equal the number of threads: the fourth arrival releases all four
        // together, and with fewer the waiting would never end.
        std::latch start(TILLS);
        // Sized in advance so that each thread writes only its own slot. Nothing is resized or
        // shared, and no lock is needed.
        std::vector<std::string> errors(TILLS);
        std::vector<std::thread> tills;
        for (int i = 0; i < TILLS; ++i) {
            // The index is captured by value because the loop variable moves on while the thread
            // runs. The rest is captured by reference and outlives the threads, which are joined
            // in the same trial.
            tills.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    runtime::set_up_database(*engines[i], database.sqlite_path(), true);
                } catch (const std::exception& e) {
                    // An exception leaving a thread function would end the whole process, so its
                    // text is kept and checked on the main thread.
                    errors[i] = e.what();
                }
            });
        }
        // The joins must come before the errors are read, as they make the threads' writes visible
        // here.
        for (auto& t : tills) t.join();
        for (int i = 0; i < TILLS; ++i) EXPECT_EQ(errors[i], "") << "trial " << trial << ", till " << i;
        db::session_scope(*database.engine(), [&](Session& s) {
            // Two tills both seeding would leave two organisations even if neither of them threw.
            EXPECT_EQ(count_rows(s, "organizations"), 1) << "trial " << trial;
            EXPECT_EQ(count_rows(s, "currencies WHERE code = ?", {std::string("MZN")}), 1) << "trial " << trial;
        });
        // Closes the tills' connections before the trial's database goes away at the end of the
        // loop body.
        for (auto& e : engines) e->dispose();
    }
}

// A paired terminal's start makes its defaults (a default tax for an organisation without one,
// its products linked to it, methods, the walk-in customer, series, settings) and queues none of
// them: read from the outbox after the start has committed.
TEST_P(FirstSetUpTest, StartUpDefaultsQueueNothingOnAPairedTerminal) {
    TAVRIN_REQUIRE_DB_BACKEND(GetParam());
    tavrin::testing::TestDatabase database(GetParam());
    tavrin::testing::make_paired_terminal();
    db::session_scope(*database.engine(), [](Session& s) {
        // Lasts only for this session, so it keeps the fixture rows out of the outbox but does not
        // cover the set-up calls below, which must keep their own rows out.
        const db::QueueNothing fixture(s);  // rows that came from the host
        // The organisation has a rate of 16 but no tax row, and its product has the same rate but
        // no tax link, so the first start has to create the tax and link the product to it.
        const std::int64_t org =
            db::insert(s, models::organization(), Record{{"name", std::string("Shop")}, {"default_tax_rate", std::string("16")}})
                .id();
        db::insert(s, models::currency(),
                   Record{{"code", std::string("MZN")}, {"symbol", std::string("MT")}, {"is_base", true}});
        db::insert(s, models::product(),
                   Record{{"organization_id", org}, {"name", std::string("Bread")}, {"sku", std::string("B1")},
                          {"tax_rate", std::string("16")}});
    });
    // The first start creates the defaults and the second finds them in place. The outbox must be
    // empty after both.
    for (int start = 0; start < 2; ++start) {
        runtime::set_up_database(*database.engine(), database.sqlite_path(), false);
        db::session_scope(*database.engine(), [&](Session& s) {
            std::vector<std::string> queued;
            // Collects the entity names rather than a count, so a failure shows which kinds of row
            // were queued.
            for (const auto& e : tavrin::sync::fetch_pending(s, 100)) queued.push_back(e.entity);
            EXPECT_EQ(queued, std::vector<std::string>{}) << "start " << start;
            // Shows that the start did its work: without this check an empty outbox could also
            // mean that nothing had been changed.
            EXPECT_EQ(count_rows(s, "products WHERE tax_id IS NULL"), 0);
        });
    }
}

// Runs both set-up tests for the suite's backends. The tests on the process-wide engine use TEST_F
// and need no such line.
TAVRIN_DB_TEST_SUITE(FirstSetUpTest);

}  // namespace
