// The sync group: pairing a terminal with a real host on the test server over HTTPS, the host
// switch starting and stopping the host's API, and the port and address as saved.
#include "tavrin/ui/test_settings_system_fixture.hpp"

#include "support_db/stalling_relay.hpp"
#include "tavrin/db/mysql_driver.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/sync/background.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <QComboBox>
#include <QDialog>
#include <QRegularExpression>
#include <QThreadPool>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace tavrin;
using tavrin::testing::DbBackend;
using tavrin::testing::wait_until;
namespace views = ui::views::settings;
namespace host = sync::server;
namespace models = db::models;

QString tr(const std::string& key, std::initializer_list<i18n::Arg> args = {}) {
    return QString::fromStdString(args.size() == 0 ? i18n::t(key) : i18n::t(key, args));
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class SettingsSync : public tavrin::testing::SettingsGroupTest {
protected:
    void TearDown() override {
        sync::stop_background_sync();
        host::stop_sync_server();
        SettingsGroupTest::TearDown();
    }
    bool shown(const char* name) {
        auto* w = child<QWidget>(name);
        return w != nullptr && w->isVisibleTo(window_.get());
    }
    void wait_idle() {
        ASSERT_TRUE(wait_until([&] { return child<QAbstractButton>("settings.sync.save")->isEnabled(); },
                               std::chrono::seconds(40)));
    }
};

// ---- A terminal on the local file, paired with a host serving from the test server ----

class SettingsSyncTerminal : public SettingsSync {
protected:
    void start_host() {
        hostdb_ = std::make_unique<tavrin::testing::TestDatabase>(DbBackend::mysql);
        db::session_scope(*hostdb_->engine(), [](db::Session& s) {
            auto org = db::insert(s, models::organization(), {{"name", "Host shop"}});
            db::insert(s, models::location(), {{"organization_id", org.id()}, {"name", "Main"}, {"is_default", true}});
            // Pairing takes the settings right of the host user: the host's administrator.
            const auto role =
                db::insert(s, models::role(), {{"code", "admin"}, {"name_key", "common.role_admin"}}).id();
            db::insert(s, models::user(),
                       {{"organization_id", org.id()}, {"role_id", role}, {"username", "admin"},
                        {"display_name", "Host admin"}, {"pin_hash", services::auth::hash_pin("2580")},
                        {"is_active", true}});
        });
        host::ServerOptions o;
        o.port = 0;
        o.bind_address = "127.0.0.1";
        o.engine = hostdb_->engine();
        o.plain_http = false;
        o.tls_dir = tls_.path();
        o.register_delay_base = std::chrono::milliseconds(1);
        ASSERT_TRUE(host::start_sync_server(o));
        url_ = "https://127.0.0.1:" + std::to_string(host::server_port());
    }
    void TearDown() override {
        SettingsSync::TearDown();
        hostdb_.reset();
    }
    tavrin::testing::TempDir tls_;
    std::unique_ptr<tavrin::testing::TestDatabase> hostdb_;
    std::string url_;
};

TEST_P(SettingsSyncTerminal, PairsWithARealHostOverHttpsAfterAWrongPinIsRefused) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(start_host());
    open(&views::build_sync_group);
    EXPECT_FALSE(shown("settings.sync.host"));  // the local file never hosts
    EXPECT_FALSE(shown("settings.sync.fingerprint"));
    EXPECT_EQ(child<QLineEdit>("settings.sync.url")->placeholderText().left(8), "https://");

    // Refused before anything is written.
    click("settings.sync.pair");
    EXPECT_EQ(message().text, tr("settings.sync_url_required"));
    type("settings.sync.url", QString::fromStdString(url_ + "//"));
    click("settings.sync.pair");
    EXPECT_EQ(message().text, tr("settings.sync_pair_pin_required"));
    EXPECT_EQ(sync::load_sync_config().mode, "standalone");

    // A wrong PIN: the host's refusal shows; the till stays a terminal of the typed address.
    type("settings.sync.device_name", "");
    type("settings.sync.pin", "0000");
    press("settings.sync.pair");
    EXPECT_FALSE(child<QAbstractButton>("settings.sync.now")->isEnabled());  // busy while it asks
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    const auto refused = message();
    EXPECT_TRUE(refused.error);
    // The host's refusal in words, never its raw code or body.
    EXPECT_EQ(refused.text, tr("settings.sync_pair_failed", {{"error", tavrin::i18n::t("errors.http_403")}}))
        << refused.text.toStdString();
    EXPECT_FALSE(refused.text.contains("http_403"));
    sync::SyncConfig cfg = sync::load_sync_config();
    EXPECT_EQ(cfg.mode, "terminal");
    EXPECT_EQ(cfg.server_url, url_);
    EXPECT_EQ(cfg.api_token, "");
    EXPECT_EQ(cfg.device_name, cfg.device_id.substr(0, 8));

    // The supervisor's PIN: paired, the certificate pinned and shown, one cycle run.
    type("settings.sync.pin", "2580");
    click("settings.sync.pair");
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    EXPECT_EQ(message().text, tr("settings.sync_paired"));
    cfg = sync::load_sync_config();
    EXPECT_EQ(cfg.api_token.size(), 43u);
    EXPECT_EQ(cfg.server_cert_sha256, host::server_certificate_sha256());
    EXPECT_TRUE(cfg.is_paired());
    EXPECT_EQ(child<QComboBox>("settings.sync.mode")->currentData().toString(), "terminal");
    EXPECT_EQ(child<QLineEdit>("settings.sync.pin")->text(), "");
    EXPECT_TRUE(shown("settings.sync.fingerprint"));
    EXPECT_TRUE(text_of("settings.sync.fingerprint")
                    .contains(QString::fromStdString(sync::format_fingerprint(cfg.server_cert_sha256))));
    ASSERT_TRUE(wait_until([] { return !sync::load_sync_config().last_sync_at.empty(); }, std::chrono::seconds(30)))
        << sync::load_sync_config().last_error;
    const std::string last = sync::load_sync_config().last_sync_at;
    ASSERT_TRUE(wait_until([&] { return text_of("settings.sync.status").contains(QString::fromStdString(last)); }));
    EXPECT_EQ(sync::load_sync_config().last_error, "");
}

// The host comes back with another certificate at the same address: pairing again shows both
// fingerprints and reaches the host only once the manager trusts the new one.
TEST_P(SettingsSyncTerminal, PairingAgainWithAChangedCertificateAsksBeforeAnythingIsSent) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(start_host());
    open(&views::build_sync_group);
    type("settings.sync.url", QString::fromStdString(url_));
    type("settings.sync.pin", "2580");
    click("settings.sync.pair");
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    ASSERT_EQ(message().text, tr("settings.sync_paired"));
    const std::string old_pin = sync::load_sync_config().server_cert_sha256;
    auto host_token = [&] {
        return db::session_scope(*hostdb_->engine(), [](db::Session& s) {
            return s.query_one("SELECT token_hash FROM sync_devices")->get_text(0);
        });
    };
    const std::string token_before = host_token();

    const int port = host::server_port();
    sync::stop_background_sync();
    host::stop_sync_server();
    tavrin::testing::TempDir other;
    host::ServerOptions o;
    o.port = port;
    o.bind_address = "127.0.0.1";
    o.engine = hostdb_->engine();
    o.plain_http = false;
    o.tls_dir = other.path();
    ASSERT_TRUE(host::start_sync_server(o));
    const std::string new_pin = host::server_certificate_sha256();
    ASSERT_NE(new_pin, old_pin);

    auto dialog = [&] {
        QDialog* d = nullptr;
        wait_until([&] { return (d = app_->page()->findChild<QDialog*>("settings.sync.cert_dialog")) != nullptr; });
        return d;
    };
    for (const char* answer : {"settings.sync.cert_cancel", "settings.sync.cert_accept"}) {
        SCOPED_TRACE(answer);
        type("settings.sync.pin", "2580");
        forget_messages();
        click("settings.sync.pair");
        QDialog* asked = dialog();
        ASSERT_NE(asked, nullptr);
        const QString body = asked->findChild<QLabel*>("settings.sync.cert_body")->text();
        EXPECT_TRUE(body.contains(QString::fromStdString(sync::format_fingerprint(old_pin))));
        EXPECT_TRUE(body.contains(QString::fromStdString(sync::format_fingerprint(new_pin))));
        // Nothing reached the host while it asks.
        EXPECT_EQ(host_token(), token_before);
        EXPECT_EQ(sync::load_sync_config().server_cert_sha256, old_pin);
        asked->findChild<QAbstractButton*>(answer)->click();
        tavrin::testing::settle();
        ASSERT_NO_FATAL_FAILURE(wait_idle());
        if (std::string_view(answer) == "settings.sync.cert_cancel") {
            const auto kept = message();
            EXPECT_EQ(kept.text, tr("settings.sync_cert_kept"));
            EXPECT_TRUE(kept.error);
            EXPECT_EQ(host_token(), token_before);
            EXPECT_EQ(sync::load_sync_config().server_cert_sha256, old_pin);
        }
    }
    // The last answer trusted it: paired with the new certificate pinned.
    EXPECT_EQ(message().text, tr("settings.sync_paired"));
    EXPECT_EQ(sync::load_sync_config().server_cert_sha256, new_pin);
    EXPECT_NE(host_token(), token_before);
    EXPECT_TRUE(text_of("settings.sync.fingerprint").contains(QString::fromStdString(sync::format_fingerprint(new_pin))));
}

// A till whose database lost customers it had pushed (a copy put back together with its
// settings, which the cycle cannot tell by itself) gets them back through the page's "pull
// everything again", while a plain sync leaves its own pushes out. The page's sync actions wait
// while its cycle runs; a user without the settings right, in the signed-in copy or in the stored
// row, pulls nothing.
TEST_P(SettingsSyncTerminal, PullEverythingAgainBringsBackWhatTheTillPushedOnlyForAUserWithTheRight) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(start_host());
    open(&views::build_sync_group);
    EXPECT_EQ(child<QAbstractButton>("settings.sync.full_pull")->text(), tr("settings.sync_full_pull"));
    type("settings.sync.url", QString::fromStdString(url_));
    type("settings.sync.pin", "2580");
    click("settings.sync.pair");
    ASSERT_NO_FATAL_FAILURE(wait_idle());  // the pairing and its first cycle
    ASSERT_FALSE(sync::load_sync_config().last_sync_at.empty()) << sync::load_sync_config().last_error;

    const domain::SessionUser admin = *app_->state().user;
    const std::vector<std::string> names{"Ana Lopes", "Rui Matos"};
    db::session_scope([&](db::Session& s) {
        for (const std::string& name : names) services::customers::create_customer(s, admin, {.name = name});
    });
    const auto count_on = [&](db::Engine* engine) {
        const auto count = [&](db::Session& s) {
            return s.query_one("SELECT COUNT(*) FROM customers WHERE name IN (?, ?)", {names[0], names[1]})->get_int(0);
        };
        return engine == nullptr ? db::session_scope(count) : db::session_scope(*engine, count);
    };
    // The buttons wait while the page's cycle runs.
    const auto press_and_wait = [&](const char* button) {
        forget_messages();
        press(button);
        for (const char* action : {"settings.sync.now", "settings.sync.full_pull", "settings.sync.pair"}) {
            EXPECT_FALSE(child<QAbstractButton>(action)->isEnabled()) << button << " " << action;
        }
        forget_messages();  // "started"
        wait_idle();
    };
    press_and_wait("settings.sync.now");
    ASSERT_EQ(count_on(hostdb_->engine().get()), 2) << sync::load_sync_config().last_error;

    // Lost here, pushed there: a plain sync does not bring them back.
    db::session_scope([&](db::Session& s) {
        s.execute("DELETE FROM customers WHERE name IN (?, ?)", {names[0], names[1]});
    });
    press_and_wait("settings.sync.now");
    EXPECT_EQ(count_on(nullptr), 0);
    EXPECT_EQ(sync::load_sync_config().last_error, "");

    // Refused in the service, the signed-in copy or the stored user lacking the right.
    struct Refusal {
        const char* what;
        std::function<void()> take;
        std::function<void()> give_back;
    };
    const std::vector<Refusal> refusals{
        {"copy",
         [&] { app_->state().user->permissions = domain::PermissionSet{std::string(domain::SELL)}; },
         [&] { app_->state().user = admin; }},
        // One explicit row replaces the role's rights.
        {"stored",
         [&] {
             db::session_scope([&](db::Session& s) {
                 db::insert(s, models::user_permission(),
                            {{"user_id", admin.id}, {"permission", std::string(domain::SELL)}, {"is_granted", true}});
             });
         },
         [&] {
             db::session_scope([&](db::Session& s) { s.execute("DELETE FROM user_permissions WHERE user_id = ?", {admin.id}); });
         }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        r.take();
        press_and_wait("settings.sync.full_pull");
        const auto refused = message();
        EXPECT_EQ(refused.text, tr("common.permission_denied"));
        EXPECT_TRUE(refused.error);
        EXPECT_EQ(count_on(nullptr), 0);
        r.give_back();
    }

    // A cycle of the background loop still running (its host stalls): the full pull answers
    // that a sync runs already and pulls nothing.
    {
        auto relay = std::make_unique<tavrin::testing::StallingRelay>("127.0.0.1", host::server_port());
        relay->stall();
        sync::CycleOptions stalled;
        stalled.config = sync::load_sync_config();
        stalled.config->server_url = "https://127.0.0.1:" + std::to_string(relay->port());
        stalled.write_status = false;
        std::thread loop([stalled] { sync::run_sync_once(stalled); });
        const bool running = wait_until([] { return sync::is_sync_running(); });
        if (running) {
            press_and_wait("settings.sync.full_pull");
            const auto busy = message();
            EXPECT_EQ(busy.text, tr("settings.sync_running"));
            EXPECT_TRUE(busy.error);
            EXPECT_EQ(count_on(nullptr), 0);
        }
        relay.reset();  // its links cut: the stalled cycle ends
        loop.join();
        ASSERT_TRUE(running);
    }

    // With the right: everything again, the till's own customers included.
    press_and_wait("settings.sync.full_pull");
    const auto done = message();
    EXPECT_FALSE(done.error) << done.text.toStdString();
    const QStringList around = tr("settings.sync_full_pull_done", {{"pulled", "\x01"}}).split("\x01");
    ASSERT_EQ(around.size(), 2);
    const QRegularExpression shape("^" + QRegularExpression::escape(around[0]) + "([0-9]+)" +
                                   QRegularExpression::escape(around[1]) + "$");
    const auto match = shape.match(done.text);
    ASSERT_TRUE(match.hasMatch()) << done.text.toStdString();
    EXPECT_GE(match.captured(1).toInt(), 2);
    EXPECT_EQ(count_on(nullptr), 2);
    EXPECT_EQ(sync::load_sync_config().last_error, "");
    const std::string last = sync::load_sync_config().last_sync_at;
    ASSERT_TRUE(wait_until([&] { return text_of("settings.sync.status").contains(QString::fromStdString(last)); }));
}

TEST_P(SettingsSyncTerminal, OnTheLocalFileSaveNeverStartsTheHostEvenWithItsSwitchSaved) {
    sync::SyncConfig saved = sync::load_sync_config();
    saved.host_enabled = true;
    sync::save_sync_config(saved);
    open(&views::build_sync_group);
    EXPECT_FALSE(shown("settings.sync.host"));
    EXPECT_FALSE(shown("settings.sync.port"));
    EXPECT_FALSE(shown("settings.sync.host_status"));
    type("settings.sync.url", " https://10.0.0.5:8765/// ");
    click("settings.sync.save");
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_FALSE(host::is_server_running());
    EXPECT_EQ(sync::load_sync_config().server_url, "https://10.0.0.5:8765");
}

// The sync page on the groups' shape: reset shows the settings another window saved, defaults
// puts a stand-alone till without a host address in the controls without saving it, and apply
// saves that.
TEST_P(SettingsSyncTerminal, SyncPageResetsDefaultsAndApplies) {
    open(&views::build_sync_group);
    auto* page = window_->findChild<views::SyncPage*>("settings.page.sync");
    ASSERT_NE(page, nullptr);
    sync::update_sync_config([](sync::SyncConfig& c) {
        c.mode = std::string(sync::SyncMode::TERMINAL);
        c.server_url = "https://till-host:9000";
        c.device_name = "Caixa 2";
    });
    const auto form = [&] {
        return std::vector<QString>{child<QComboBox>("settings.sync.mode")->currentData().toString(),
                                    child<QLineEdit>("settings.sync.url")->text(),
                                    child<QLineEdit>("settings.sync.device_name")->text()};
    };
    const QString terminal = QString::fromStdString(std::string(sync::SyncMode::TERMINAL));
    const QString standalone = QString::fromStdString(std::string(sync::SyncMode::STANDALONE));
    page->reset();
    tavrin::testing::settle();
    EXPECT_EQ(form(), (std::vector<QString>{terminal, "https://till-host:9000", "Caixa 2"}));
    page->defaults();
    EXPECT_EQ(form(), (std::vector<QString>{standalone, "", ""}));
    EXPECT_EQ(sync::load_sync_config().server_url, "https://till-host:9000");  // not saved by defaults()
    forget_messages();
    page->apply();
    EXPECT_EQ(message().text, tr("common.saved"));
    const sync::SyncConfig saved = sync::load_sync_config();
    EXPECT_EQ(saved.mode, sync::SyncMode::STANDALONE);
    EXPECT_EQ(saved.server_url, "");
    EXPECT_EQ(saved.device_name, "");
}

INSTANTIATE_TEST_SUITE_P(EncryptedFile, SettingsSyncTerminal, ::testing::Values(DbBackend::sqlite_encrypted),
                         tavrin::testing::DbBackendName());

// ---- The database switch to a server that stops answering after it accepted the link ----

class SettingsDatabaseStall : public SettingsSync {};

TEST_P(SettingsDatabaseStall, TheSwitchEndsWithTheMessageWithinTheTimeoutOrIsCancelled) {
    TAVRIN_REQUIRE_MYSQL(server);
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("2"));
    tavrin::testing::StallingRelay relay(server.host, server.port);
    relay.stall();
    const db::DatabaseConfig before = db::load_db_config();
    ASSERT_TRUE(before.is_sqlite());
    open(&views::build_database_group);
    type("settings.database.host", "127.0.0.1");
    type("settings.database.port", QString::number(relay.port()));
    type("settings.database.user", QString::fromStdString(server.user));
    type("settings.database.password", QString::fromStdString(server.password));
    type("settings.database.name", QString::fromStdString(tavrin::testing::unique_database_name("stall")));
    EXPECT_FALSE(shown("settings.database.cancel"));

    const auto started = std::chrono::steady_clock::now();
    press("settings.database.connect");
    EXPECT_TRUE(shown("settings.database.cancel"));
    ASSERT_TRUE(wait_until([&] { return child<QLabel>("settings.database.error")->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_TRUE(text_of("settings.database.error").contains(tr("errors.db_no_answer")))
        << text_of("settings.database.error").toStdString();
    EXPECT_FALSE(shown("settings.database.cancel"));
    EXPECT_TRUE(child<QAbstractButton>("settings.database.connect")->isEnabled());
    EXPECT_TRUE(db::load_db_config().is_sqlite());

    // Cancelled while the server is asked: the form is free at once and nothing changes, also
    // once the abandoned attempt has ended.
    press("settings.database.connect");
    ASSERT_TRUE(shown("settings.database.cancel"));
    forget_messages();
    click("settings.database.cancel");
    EXPECT_EQ(message().text, tr("settings.database_switch_cancelled"));
    EXPECT_TRUE(child<QAbstractButton>("settings.database.connect")->isEnabled());
    EXPECT_FALSE(shown("settings.database.cancel"));
    ASSERT_TRUE(wait_until([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; },
                           std::chrono::seconds(30)));
    tavrin::testing::settle();
    EXPECT_FALSE(child<QLabel>("settings.database.error")->isVisible());
    EXPECT_TRUE(db::load_db_config().is_sqlite());
    EXPECT_TRUE(child<QAbstractButton>("settings.database.connect")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(EncryptedFile, SettingsDatabaseStall, ::testing::Values(DbBackend::sqlite_encrypted),
                         tavrin::testing::DbBackendName());

// ---- The database switch to a server that is working, only slowly ----

class SettingsDatabaseSlow : public SettingsSync {};

// The switch's upgrade of an older server database waits behind another connection's open
// transaction (a column added to a table that one has read): the server is working, so the
// switch waits past the read timeout, says so with what it is doing, and completes once the
// other transaction ends.
TEST_P(SettingsDatabaseSlow, TheSwitchWaitsForAWorkingServerAndSaysSo) {
    TAVRIN_REQUIRE_MYSQL(server);
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("1"));
    db::DatabaseConfig target;
    target.backend = "mysql";
    target.host = server.host;
    target.port = server.port;
    target.user = server.user;
    target.password = server.password;
    target.database = tavrin::testing::unique_database_name("slow");
    db::ensure_database_exists(target);
    const db::SchemaPatch& patch = db::schema_patches().back();
    const std::string table(patch.table), column(patch.column);
    {
        auto engine = db::create_engine(target);
        db::init_db(*engine);
        db::session_scope(*engine, [&](db::Session& s) {
            s.connection().execute_script("ALTER TABLE `" + table + "` DROP COLUMN `" + column + "`");
        });
        engine->dispose();
    }
    // The other connection's transaction keeps the table's definition until it ends.
    auto holder = db::open_mysql(db::mysql_options_for(target));
    holder->begin(false);
    holder->query("SELECT COUNT(*) FROM `" + table + "`");

    open(&views::build_database_group);
    type("settings.database.host", QString::fromStdString(server.host));
    type("settings.database.port", QString::number(server.port));
    type("settings.database.user", QString::fromStdString(server.user));
    type("settings.database.password", QString::fromStdString(server.password));
    type("settings.database.name", QString::fromStdString(target.database));
    forget_messages();
    press("settings.database.connect");
    const QString upgrading = tr("settings.db_work_schema_upgrade");
    ASSERT_TRUE(wait_until([&] { return shown("settings.database.progress") &&
                                        text_of("settings.database.progress").contains(upgrading); },
                           std::chrono::seconds(30)))
        << text_of("settings.database.progress").toStdString();
    EXPECT_FALSE(shown("settings.database.error"));
    // Still waiting one more check later: the read timeout has passed more than once.
    ASSERT_TRUE(wait_until([&] { return !text_of("settings.database.progress").contains(tr(
                                            "settings.database_still_working", {{"what", i18n::t("settings.db_work_schema_upgrade")},
                                                                                {"seconds", std::int64_t{1}}})); },
                           std::chrono::seconds(30)));
    EXPECT_FALSE(shown("settings.database.error"));
    holder->commit();
    const auto done = message(std::chrono::seconds(60));
    EXPECT_EQ(done.text, tr("settings.database_switched_mysql"));
    EXPECT_FALSE(done.error);
    EXPECT_FALSE(db::load_db_config().is_sqlite());
    auto engine = db::create_engine(target);
    EXPECT_TRUE(db::session_scope(*engine, [&](db::Session& s) {
        return !s.query("SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?"
                        " AND COLUMN_NAME = ?", {table, column}).empty();
    }, db::Access::read));
    db::session_scope(*engine, [&](db::Session& s) {
        s.connection().execute_script("DROP DATABASE `" + target.database + "`");
    });
    engine->dispose();
}

INSTANTIATE_TEST_SUITE_P(EncryptedFile, SettingsDatabaseSlow, ::testing::Values(DbBackend::sqlite_encrypted),
                         tavrin::testing::DbBackendName());

// ---- A host on the server backend ----

class SettingsSyncHost : public SettingsSync {};

TEST_P(SettingsSyncHost, PortIsClampedAndTheHostSwitchStartsAndReallyStopsTheServer) {
    open(&views::build_sync_group);
    ASSERT_TRUE(shown("settings.sync.host"));
    ASSERT_TRUE(shown("settings.sync.port"));
    EXPECT_FALSE(shown("settings.sync.host_status"));  // switch off and nothing running

    struct Case {
        const char* typed;
        int saved;
    };
    for (const Case& c : {Case{"80", 1024}, Case{"70000", 65535}, Case{"word", 8765}, Case{"", 8765},
                          Case{" 9100 ", 9100}, Case{"-3", 1024}}) {
        type("settings.sync.port", c.typed);
        type("settings.sync.url", "http://till-host:8765/");
        click("settings.sync.save");
        ASSERT_NO_FATAL_FAILURE(wait_idle());
        EXPECT_EQ(sync::load_sync_config().listen_port, c.saved) << c.typed;
        EXPECT_EQ(child<QLineEdit>("settings.sync.port")->text(), QString::number(c.saved)) << c.typed;
        EXPECT_EQ(sync::load_sync_config().server_url, "http://till-host:8765");
    }
    EXPECT_FALSE(host::is_server_running());

    const int port = free_port();
    type("settings.sync.port", QString::number(port));
    child<QAbstractButton>("settings.sync.host")->click();
    forget_messages();
    click("settings.sync.save");
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    EXPECT_EQ(message().text, tr("common.saved"));
    ASSERT_TRUE(host::is_server_running());
    EXPECT_EQ(host::server_port(), port);
    EXPECT_TRUE(accepts(port));
    EXPECT_TRUE(shown("settings.sync.host_status"));
    EXPECT_TRUE(text_of("settings.sync.host_status").startsWith(tr("settings.sync_host_running")));
    EXPECT_TRUE(sync::load_sync_config().host_enabled);

    // Another port while it runs: the host moves there and the old port closes.
    const int moved = free_port();
    type("settings.sync.port", QString::number(moved));
    click("settings.sync.save");
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_EQ(host::server_port(), moved);
    EXPECT_TRUE(accepts(moved));
    EXPECT_FALSE(accepts(port));

    // Off: the server stops at once and its port refuses connections.
    child<QAbstractButton>("settings.sync.host")->click();
    click("settings.sync.save");
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_FALSE(host::is_server_running());
    EXPECT_FALSE(accepts(moved));
    EXPECT_EQ(text_of("settings.sync.host_status"), tr("settings.sync_host_stopped"));
    EXPECT_FALSE(sync::load_sync_config().host_enabled);
}

INSTANTIATE_TEST_SUITE_P(Server, SettingsSyncHost, ::testing::Values(DbBackend::mysql),
                         tavrin::testing::DbBackendName());

}  // namespace
