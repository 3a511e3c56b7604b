// The sync group: pairing a terminal with a real host on the test server over HTTPS, the host
// switch starting and stopping the host's API, and the port and address as saved.
#include "tavrin/ui/test_settings_system_fixture.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/sync/background.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <QComboBox>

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
            const auto role =
                db::insert(s, models::role(), {{"code", "manager"}, {"name_key", "common.role_manager"}}).id();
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

INSTANTIATE_TEST_SUITE_P(EncryptedFile, SettingsSyncTerminal, ::testing::Values(DbBackend::sqlite_encrypted),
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

    // Off: the server stops at once and its port refuses connections.
    child<QAbstractButton>("settings.sync.host")->click();
    click("settings.sync.save");
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    EXPECT_EQ(message().text, tr("common.saved"));
    EXPECT_FALSE(host::is_server_running());
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(text_of("settings.sync.host_status"), tr("settings.sync_host_stopped"));
    EXPECT_FALSE(sync::load_sync_config().host_enabled);
}

INSTANTIATE_TEST_SUITE_P(Server, SettingsSyncHost, ::testing::Values(DbBackend::mysql),
                         tavrin::testing::DbBackendName());

}  // namespace
