// The host API on the server backend, served on a free loopback port over HTTPS with its own
// certificate or over plain HTTP, and the terminal's client talking to it.
#include "support/test_env.hpp"
#include "support_db/pin_clock.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/numbers.hpp"
#include "tavrin/sync/pairing.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/server/records.hpp"
#include "tavrin/sync/server/tls.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace tavrin;
using tavrin::testing::DbBackend;
using tavrin::testing::TestDatabase;
namespace models = tavrin::db::models;
namespace host = tavrin::sync::server;
using sync::SyncClient;
using sync::SyncClientError;


std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const SyncClientError& e) {
        return e.what();
    }
    return "no error";
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
        db_ = std::make_unique<TestDatabase>(DbBackend::mysql);
        db::session_scope(*db_->engine(), [this](db::Session& s) {
            const std::string pin = services::auth::hash_pin("1234");
            auto org = [&](const std::string& name) {
                auto o = db::insert(s, models::organization(), {{"name", name}});
                db::insert(s, models::location(), {{"organization_id", o.id()}, {"name", "Main"}, {"is_default", true}});
                return o;
            };
            auto a = org("Shop A");
            auto b = org("Shop B");
            org_a_ = a.id();
            org_a_public_ = a.get_text("public_id");
            org_b_public_ = b.get_text("public_id");
            auto role = [&](const std::string& code) {
                return db::insert(s, models::role(), {{"code", code}, {"name_key", "common.role_" + code}}).id();
            };
            const auto admin = role("admin");
            const auto manager = role("manager");
            const auto cashier = role("cashier");
            auto user = [&](std::int64_t o, std::int64_t r, const std::string& name) {
                return db::insert(s, models::user(),
                                  {{"organization_id", o}, {"role_id", r}, {"username", name}, {"display_name", name},
                                   {"pin_hash", pin}, {"is_active", true}})
                    .id();
            };
            // The managers who pair tills were given the right to change settings.
            auto with_settings = [&](std::int64_t user_id) {
                tavrin::testing::set_rights(s, user_id, tavrin::testing::manager_with_settings());
            };
            users_["manager"] = user(org_a_, manager, "vendedor");
            with_settings(user(org_a_, manager, "gerente"));
            users_["cashier"] = user(org_a_, cashier, "caixa");
            users_["admin"] = user(org_a_, admin, "dono");
            with_settings(user(b.id(), manager, "boss_b"));
        });
        // The till's own database is the host's here: the till's user is read there.
        db::save_db_config(db_->mysql_config());
        db::reset_engine();
    }
    void TearDown() override {
        host::stop_sync_server();
        db::reset_engine();
        db_.reset();
    }

    // The till's user who pairs, a stored user of `role` there, sending the host's supervisor name.
    domain::SessionUser acting_as(const std::string& role) const {
        domain::SessionUser u;
        u.id = users_.at(role);
        u.username = u.display_name = "gerente";
        u.role_code = role;
        u.organization_id = org_a_;
        return u;
    }
    domain::SessionUser manager_settings() const { return acting_as("admin"); }

    void start(bool plain, const std::filesystem::path& tls_dir = {}) {
        host::ServerOptions o;
        o.port = 0;
        o.bind_address = "127.0.0.1";
        o.engine = db_->engine();
        o.plain_http = plain;
        o.tls_dir = tls_dir.empty() ? data_.path() : tls_dir;
        o.register_delay_base = std::chrono::minutes(1);
        ASSERT_TRUE(host::start_sync_server(o));
        url_ = std::string(plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(host::server_port());
    }
    sync::SyncConfig terminal(const std::string& token = {}, const std::string& pin = {}) const {
        sync::SyncConfig c;
        c.mode = "terminal";
        c.server_url = url_ + "//";
        c.device_id = "dev-1";
        c.api_token = token;
        c.server_cert_sha256 = pin;
        return c;
    }
    std::int64_t device_rows() {
        return db::session_scope(*db_->engine(), [](db::Session& s) {
            return s.query_one("SELECT COUNT(*) FROM sync_devices")->get_int(0);
        });
    }

    tavrin::testing::ScopedDataDir data_;
    std::unique_ptr<TestDatabase> db_;
    std::int64_t org_a_ = 0;
    std::map<std::string, std::int64_t> users_;  // role -> a stored user of org A
    std::string org_a_public_, org_b_public_;
    std::string url_;
};

TEST_F(HostTest, HttpsPairingPinsTheCertificateAndNumbersBlocksFromTheHostSeries) {
    start(false);
    const std::string fingerprint = host::server_certificate_sha256();
    ASSERT_EQ(fingerprint.size(), 64u);
    // The key is owner-only; the certificate stays the same across restarts.
    struct stat st{};
    ASSERT_EQ(::stat((data_.path() / host::HOST_KEY_FILE_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    SyncClient fresh(terminal(), std::chrono::seconds(5));
    EXPECT_EQ(fresh.status()["ok"], true);
    EXPECT_EQ(fresh.status()["schema_version"], 5);
    EXPECT_EQ(fresh.certificate_sha256(), fingerprint);

    // Wrong PIN and wrong user give the same answer; a cashier is no supervisor.
    EXPECT_EQ(error_of([&] { fresh.register_device("dev-1", "Till 1", "gerente", "9999"); }).substr(0, 8), "http_403");
    EXPECT_NE(error_of([&] { fresh.register_device("dev-1", "", "nobody", "1234"); }).find("invalid_credentials"),
              std::string::npos);
    EXPECT_NE(error_of([&] { fresh.register_device("dev-1", "", "caixa", "1234"); }).find("supervisor_required"),
              std::string::npos);

    auto first = fresh.register_device("dev-1", "Till 1", "gerente", "1234");
    auto reply = fresh.register_device("dev-1", "Till 1", "gerente", "1234");
    const std::string token = reply["api_token"];
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(reply["organization_public_id"], org_a_public_);
    EXPECT_EQ(device_rows(), 1);
    const std::string stored = db::session_scope(*db_->engine(), [](db::Session& s) {
        return s.query_one("SELECT token_hash FROM sync_devices")->get_text(0);
    });
    EXPECT_EQ(stored, host::hash_token(token));
    // The same device on another organisation is never re-bound.
    EXPECT_NE(error_of([&] { fresh.register_device("dev-1", "", "boss_b", "1234"); }).find("http_409"), std::string::npos);

    SyncClient paired(terminal(token, fresh.certificate_sha256()), std::chrono::seconds(5));
    auto block = paired.allocate_numbers("inv", 3, org_a_public_);
    EXPECT_EQ(block["doc_type"], "INV");
    EXPECT_EQ(block["numbers"], nlohmann::json::array({"INV-0001", "INV-0002", "INV-0003"}));
    EXPECT_EQ(paired.allocate_numbers("INV", 1, org_a_public_)["numbers"][0], "INV-0004");

    struct Refusal {
        std::string doc_type;
        int count;
        std::string org;
        std::string expected;
    };
    for (const Refusal& r : std::vector<Refusal>{{"INV", 0, org_a_public_, "http_422"},
                                                 {"INV", 501, org_a_public_, "http_422"},
                                                 {"BOGUS", 5, org_a_public_, "http_422"},
                                                 {"INV", 5, org_b_public_, "http_404"},
                                                 {"INV", 5, "no-such-org", "http_404"}}) {
        const std::string e = error_of([&] { paired.allocate_numbers(r.doc_type, r.count, r.org); });
        EXPECT_EQ(e.substr(0, 8), r.expected) << r.doc_type << " " << r.count;
        EXPECT_EQ(e.find(r.doc_type == "BOGUS" ? "BOGUS" : "no-such-org"), std::string::npos) << "echoes input: " << e;
    }

    // The first token was replaced by the second; a made-up one never works.
    for (const std::string& bad : {first["api_token"].get<std::string>(), std::string("x")}) {
        SyncClient c(terminal(bad, fingerprint), std::chrono::seconds(5));
        EXPECT_NE(error_of([&] { c.allocate_numbers("INV", 1, org_a_public_); }).find("invalid_token"), std::string::npos);
    }
    // A token is not sent over HTTPS to a host whose certificate was never pinned.
    SyncClient unpinned(terminal(token), std::chrono::seconds(5));
    EXPECT_EQ(error_of([&] { unpinned.allocate_numbers("INV", 1, org_a_public_); }), "certificate_not_pinned");
}

// The rows written before the database hosted are stamped once the API listens: a till pairs
// while the stamping waits (here for the log's counter, held by another connection).
TEST_F(HostTest, ATillPairsWhileTheRowsWrittenBeforeHostingAreStamped) {
    host::create_change_log(*db_->engine());
    auto other = db_->open_engine();
    std::promise<void> locked, release;
    std::thread holder([&, released = release.get_future()] {
        db::session_scope(*other, [&](db::Session& s) {
            s.query_one("SELECT value FROM sync_change_seq WHERE id = 1 FOR UPDATE");
            locked.set_value();
            released.wait();
        });
    });
    locked.get_future().wait();
    host::ServerOptions o;
    o.port = 0;
    o.bind_address = "127.0.0.1";
    o.engine = db_->engine();
    o.plain_http = true;
    auto started = std::async(std::launch::async, [&] { return host::start_sync_server(o); });
    for (int i = 0; i < 400 && host::server_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    url_ = "http://127.0.0.1:" + std::to_string(host::server_port());
    std::string paired;
    std::string token;
    try {
        SyncClient fresh(terminal(), std::chrono::seconds(10));
        const auto reply = fresh.register_device("dev-1", "Till 1", "gerente", "1234");
        paired = reply.value("organization_public_id", "");
        token = reply.value("api_token", "");
    } catch (const std::exception& e) {
        paired = e.what();
    }
    // Its first pull meanwhile is told to come back, not handed a catalogue still half stamped.
    std::string pulled_while_stamping;
    try {
        SyncClient till(terminal(token), std::chrono::seconds(10));
        till.pull_changes("users", 0, 100);
        pulled_while_stamping = "served";
    } catch (const SyncClientError& e) {
        pulled_while_stamping = e.code();
    }
    const bool stamping = started.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    release.set_value();
    holder.join();
    EXPECT_EQ(paired, org_a_public_);
    EXPECT_TRUE(stamping);
    if (stamping) {
        EXPECT_EQ(pulled_while_stamping, "http_503");
    }
    EXPECT_TRUE(started.get());
    SyncClient till(terminal(token), std::chrono::seconds(10));
    const auto own_users = db::session_scope(*db_->engine(), [this](db::Session& s) {
        return s.query_one("SELECT COUNT(*) FROM users WHERE organization_id = ?", {org_a_})->get_int(0);
    });
    EXPECT_EQ(static_cast<std::int64_t>(till.pull_changes("users", 0, 100)["records"].size()), own_users);
    db::session_scope(*db_->engine(), [](db::Session& s) {
        // Every user the fixture wrote before hosting, and the rights of the two given some.
        EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM sync_change_log WHERE entity = 'users'")->get_int(0), 5);
        EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM sync_change_log WHERE entity = 'user_permissions'")->get_int(0),
                  static_cast<std::int64_t>(2 * domain::ALL_PERMISSIONS.size()));
    });
}

TEST_F(HostTest, AChangedCertificateIsRefusedAndStopReallyStops) {
    start(false);
    const std::string pin = host::server_certificate_sha256();
    SyncClient paired(terminal("token", pin), std::chrono::seconds(5));
    EXPECT_EQ(paired.status()["ok"], true);
    host::stop_sync_server();
    EXPECT_FALSE(host::is_server_running());
    EXPECT_EQ(error_of([&] { paired.status(); }).substr(0, 15), "transport_error");

    tavrin::testing::TempDir other;  // another certificate, as an impostor or a reinstalled host would have
    start(false, other.path());
    ASSERT_NE(host::server_certificate_sha256(), pin);
    SyncClient moved(terminal("token", pin), std::chrono::seconds(5));
    EXPECT_EQ(error_of([&] { moved.status(); }), "certificate_changed");
}

// A port nobody listens on now (a plain socket, closed again: a server object would keep its
// listener open and share the port).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool answers(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(2));
    auto res = c.Get("/sync/status");
    return res && res->status == 200;
}

// An impostor at the host's address: another certificate, and a count of what reached it.
class CountingHost {
public:
    CountingHost(const std::filesystem::path& tls_dir, int port) {
        const host::HostTlsMaterial tls = host::load_or_create_host_tls(tls_dir);
        sha256_ = tls.sha256;
        BIO* cb = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
        BIO* kb = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        server_ = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
        server_->set_keep_alive_timeout(1);
        server_->Post("/sync/register", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(R"({"api_token": "impostor-token", "organization_public_id": ""})", "application/json");
        });
        EXPECT_TRUE(server_->bind_to_port("127.0.0.1", port));
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    ~CountingHost() {
        server_->stop();
        thread_.join();
    }
    int requests() const { return requests_; }
    const std::string& sha256() const { return sha256_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::string sha256_;
};

TEST_F(HostTest, PairingAgainWithAChangedCertificateSendsNothingUntilTheNewOneIsConfirmed) {
    start(false);
    const int port = host::server_port();
    const std::string real = host::server_certificate_sha256();
    sync::pair_terminal(manager_settings(), url_, "Till 1", "1234", {}, std::chrono::seconds(5));
    const sync::SyncConfig paired = sync::load_sync_config();
    ASSERT_EQ(paired.server_cert_sha256, real);
    host::stop_sync_server();

    tavrin::testing::TempDir other;
    CountingHost impostor(other.path(), port);
    ASSERT_NE(impostor.sha256(), real);
    auto refusal = [&](const std::string& accepted) -> std::pair<std::string, std::string> {
        try {
            sync::pair_terminal(manager_settings(), url_, "Till 1", "1234", accepted, std::chrono::seconds(5));
        } catch (const SyncClientError& e) {
            return {e.code(), e.detail()};
        }
        return {"paired", ""};
    };
    // Neither a plain second try nor a confirmation of some other certificate sends anything.
    EXPECT_EQ(refusal({}), std::make_pair(std::string("certificate_changed"), impostor.sha256()));
    EXPECT_EQ(refusal(std::string(64, 'a')), std::make_pair(std::string("certificate_changed"), impostor.sha256()));
    EXPECT_EQ(impostor.requests(), 0);
    EXPECT_EQ(sync::load_sync_config().api_token, paired.api_token);
    EXPECT_EQ(sync::load_sync_config().server_cert_sha256, real);

    // Confirmed: the new certificate is pinned with the pairing.
    EXPECT_EQ(refusal(impostor.sha256()).first, "paired");
    EXPECT_EQ(impostor.requests(), 1);
    EXPECT_EQ(sync::load_sync_config().server_cert_sha256, impostor.sha256());
    EXPECT_EQ(sync::load_sync_config().api_token, "impostor-token");
}

// Pairing and the host switch check the acting user's right themselves, before anything is
// sent or changed; the host's own check (a supervisor's PIN) comes on top.
TEST_F(HostTest, PairingAndTheHostSwitchNeedTheRightToChangeSettings) {
    start(true);
    struct Case {
        const char* role;
        bool allowed;
    };
    const int port = free_port();
    for (const Case& c : {Case{"cashier", false}, Case{"manager", false}, Case{"admin", true}}) {
        SCOPED_TRACE(c.role);
        const domain::SessionUser actor = acting_as(c.role);
        auto code_of = [](const std::function<void()>& fn) -> std::string {
            try {
                fn();
            } catch (const domain::PermissionError& e) {
                return e.code();
            }
            return "done";
        };
        const std::string expected = c.allowed ? "done" : "manage_settings";
        EXPECT_EQ(code_of([&] { sync::pair_terminal(actor, url_, "Till 1", "1234", {}, std::chrono::seconds(5)); }),
                  expected);
        EXPECT_EQ(device_rows(), c.allowed ? 1 : 0);
        EXPECT_EQ(sync::load_sync_config().is_paired(), c.allowed);

        // The switch on, on another port: the API moves there; off: it stops.
        EXPECT_EQ(code_of([&] {
                      host::save_host_settings(
                          actor,
                          [&](sync::SyncConfig& cfg) {
                              cfg.host_enabled = true;
                              cfg.listen_port = port;
                              cfg.listen_address = "127.0.0.1";
                          },
                          true);
                  }),
                  expected);
        EXPECT_EQ(host::server_port(), c.allowed ? port : host::server_port());
        EXPECT_EQ(sync::load_sync_config().host_enabled, c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(code_of([&] { host::save_host_settings(actor, [](sync::SyncConfig& cfg) { cfg.host_enabled = false; }, true); }),
                      expected);
            EXPECT_TRUE(host::is_server_running());
            continue;
        }
        const auto off = host::save_host_settings(actor, [](sync::SyncConfig& cfg) { cfg.host_enabled = false; }, true);
        EXPECT_FALSE(off.running);
        EXPECT_FALSE(host::is_server_running());
    }
    db::reset_engine();
}

// A device token reads every user and writes for the shop: registering one takes the settings
// right of the stored host user, whatever its role's name says.
TEST_F(HostTest, RegistrationTakesTheSettingsRightOfTheStoredHostUser) {
    start(true);
    db::session_scope(*db_->engine(), [&](db::Session& s) {
        tavrin::testing::set_rights(s, users_.at("cashier"), {"sell", "manage_settings"});
    });
    struct Case {
        const char* username;
        const char* answer;  // "paired", or what the refusal names
    };
    const std::vector<Case> cases = {
        {"vendedor", "supervisor_required"},  // a manager with the role's rights only
        {"dono", "paired"},                   // an administrator
        {"gerente", "paired"},                // a manager given the right
        {"caixa", "paired"},                  // a cashier given it: the right decides, not the role
    };
    int device = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.username);
        SyncClient fresh(terminal(), std::chrono::seconds(5));
        const std::string id = "dev-" + std::to_string(++device);
        std::string answer = "paired";
        try {
            fresh.register_device(id, "", c.username, "1234");
        } catch (const SyncClientError& e) {
            answer = e.what();
        }
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    // The right taken back, or the user deactivated, refuses the next registration.
    db::session_scope(*db_->engine(), [&](db::Session& s) {
        s.execute("UPDATE user_permissions SET is_granted = ? WHERE user_id = ? AND permission = 'manage_settings'",
                  {false, users_.at("cashier")});
        s.execute("UPDATE users SET is_active = ? WHERE username = 'dono'", {false});
    });
    SyncClient fresh(terminal(), std::chrono::seconds(5));
    EXPECT_NE(error_of([&] { fresh.register_device("dev-9", "", "caixa", "1234"); }).find("supervisor_required"),
              std::string::npos);
    EXPECT_NE(error_of([&] { fresh.register_device("dev-9", "", "dono", "1234"); }).find("invalid_credentials"),
              std::string::npos);
    EXPECT_EQ(device_rows(), 3);

    // The host switch's save, called with no unit of work open, reads the stored user as well.
    for (const auto& actor : {acting_as("admin"), acting_as("cashier")}) {
        SCOPED_TRACE(actor.role_code);
        std::string refused;
        try {
            host::save_host_settings(actor, [](sync::SyncConfig& cfg) { cfg.device_name = "never"; }, false);
        } catch (const domain::PermissionError& e) {
            refused = e.code();
        }
        EXPECT_EQ(refused, "manage_settings");
    }
    EXPECT_NE(sync::load_sync_config().device_name, "never");
}

TEST_F(HostTest, AnotherPortRestartsTheHostOnItAndAStopRightAfterAStartReturns) {
    start(true);
    const int first = host::server_port();
    ASSERT_TRUE(answers(first));
    host::ServerOptions o;
    o.port = free_port();
    o.bind_address = "127.0.0.1";
    o.engine = db_->engine();
    o.plain_http = true;
    ASSERT_TRUE(host::start_sync_server(o));
    EXPECT_EQ(host::server_port(), o.port);
    EXPECT_TRUE(answers(o.port));
    EXPECT_FALSE(answers(first));
    // The same settings again keep the running host.
    ASSERT_TRUE(host::start_sync_server(o));
    EXPECT_EQ(host::server_port(), o.port);

    // Stopped before its listener's loop has begun, it still stops.
    auto done = std::make_shared<std::promise<void>>();
    std::thread([this, done] {
        for (int i = 0; i < 20; ++i) {
            host::stop_sync_server();
            host::ServerOptions quick;
            quick.port = 0;
            quick.bind_address = "127.0.0.1";
            quick.engine = db_->engine();
            quick.plain_http = true;
            if (host::start_sync_server(quick)) host::stop_sync_server();
        }
        done->set_value();
    }).detach();
    ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(host::is_server_running());
}

TEST_F(HostTest, RegistrationIsThrottledAfterFiveFailuresEvenWithTheRightPin) {
    start(true);
    SyncClient c(terminal(), std::chrono::seconds(5));
    for (int i = 0; i < host::REGISTER_FREE_FAILURES; ++i) {
        EXPECT_NE(error_of([&] { c.register_device("dev-1", "", "gerente", "0000"); }).find("invalid_credentials"),
                  std::string::npos);
    }
    EXPECT_EQ(error_of([&] { c.register_device("dev-1", "", "GERENTE ", "1234"); }).substr(0, 8), "http_429");
    EXPECT_EQ(device_rows(), 0);
    EXPECT_TRUE(c.certificate_sha256().empty());
}

// A guesser's address waits its full delay; another address waits only the shop's short one
// (the name's failures count everywhere), then the right PIN pairs there.
TEST_F(HostTest, AGuesserAtOneAddressDoesNotLockTheRightPinOutAtAnother) {
    namespace throttle = tavrin::services::pin_throttle;
    tavrin::testing::PinClock clock;
    host::ServerOptions o;
    o.port = 0;
    // On 127.0.0.2: the guesser binds that address as its own, the till comes from 127.0.0.1.
    o.bind_address = "127.0.0.2";
    o.engine = db_->engine();
    o.plain_http = true;
    o.register_delay_base = std::chrono::minutes(1);
    ASSERT_TRUE(host::start_sync_server(o));
    httplib::Client guesser("127.0.0.2", host::server_port());
    guesser.set_interface("127.0.0.2");
    auto attempt = [&](const std::string& user, const std::string& pin) {
        const nlohmann::json body{{"device_id", "dev-guess"}, {"username", user}, {"pin", pin}};
        auto res = guesser.Post("/sync/register", body.dump(), "application/json");
        return res ? res->status : -1;
    };
    for (int i = 0; i < 12; ++i) {
        const int status = attempt("gerente", "0000");
        EXPECT_EQ(status, i < host::REGISTER_FREE_FAILURES ? 403 : 429) << i;
    }
    // The guessing address waits, whatever name or PIN it tries next.
    EXPECT_EQ(attempt("gerente", "1234"), 429);
    EXPECT_EQ(attempt("caixa", "1234"), 429);

    url_ = "http://127.0.0.2:" + std::to_string(host::server_port());
    SyncClient till(terminal(), std::chrono::seconds(5));
    EXPECT_EQ(error_of([&] { till.register_device("dev-1", "Till 1", "gerente", "1234"); }).substr(0, 8), "http_429");
    clock.advance(throttle::SHOP_MAX_DELAY);
    const auto reply = till.register_device("dev-1", "Till 1", "gerente", "1234");
    EXPECT_EQ(reply["organization_public_id"], org_a_public_);
    EXPECT_EQ(device_rows(), 1);
}

// Pairing checks a PIN like sign-in: its failures count in the same stored wait, on the user the
// name matches, whatever address or spelling they come from, and a restart of the API gives
// no address fresh tries.
TEST_F(HostTest, RegistrationFailuresCountInTheStoredWaitOfSignIn) {
    namespace throttle = tavrin::services::pin_throttle;
    const tavrin::testing::PinClock clock;
    host::ServerOptions o;
    o.port = 0;
    o.bind_address = "0.0.0.0";
    o.engine = db_->engine();
    o.plain_http = true;
    o.register_delay_base = std::chrono::minutes(1);
    ASSERT_TRUE(host::start_sync_server(o));
    auto attempt = [&](const char* from, const std::string& user, const std::string& pin) {
        httplib::Client c(from, host::server_port());
        c.set_interface(from);
        const nlohmann::json body{{"device_id", "dev-guess"}, {"username", user}, {"pin", pin}};
        auto res = c.Post("/sync/register", body.dump(), "application/json");
        return res ? res->status : -1;
    };
    // Fewer than the address throttle's free failures at each address, spelt differently.
    const std::vector<std::pair<const char*, const char*>> tries = {
        {"127.0.0.2", "gerente"}, {"127.0.0.2", "GERENTE"}, {"127.0.0.3", "G\xc3\xa9rente"},
        {"127.0.0.3", " gerente"}, {"127.0.0.4", "gerente\x01"},
    };
    for (const auto& [from, name] : tries) EXPECT_EQ(attempt(from, name, "0000"), 403) << from << " " << name;
    // Five failures of the user: the next check anywhere waits, the right PIN included.
    EXPECT_EQ(attempt("127.0.0.5", "gerente", "1234"), 429);
    const auto waits = db::session_scope(*db_->engine(), [](db::Session& s) {
        return std::pair{throttle::wait_for(s, "gerente"),
                         s.query_one("SELECT SUM(failures) FROM pin_failures")->get_int(0)};
    });
    EXPECT_GT(waits.first.count(), 0);  // sign-in on the host's own screens waits too
    EXPECT_EQ(waits.second, 5);
    // The host's own screen has failed no PIN of the name yet: it checks one (so guessers
    // elsewhere never keep the owner out there); a wrong one is answered as the wait and counted
    // there, and from then on the right one waits too.
    const auto sign_in = [&](const char* pin) {
        return db::session_scope(*db_->engine(), [&](db::Session& s) {
            return tavrin::services::auth::throttled_sign_in(s, "gerente", pin, "en");
        });
    };
    const auto slip = sign_in("0000");
    EXPECT_FALSE(slip.user);
    EXPECT_GT(slip.wait.count(), 0);
    const auto right = sign_in("1234");
    EXPECT_FALSE(right.user);
    EXPECT_GT(right.wait.count(), 0);
    // A restart of the API gives nobody fresh tries.
    host::stop_sync_server();
    ASSERT_TRUE(host::start_sync_server(o));
    EXPECT_EQ(attempt("127.0.0.6", "gerente", "1234"), 429);
    EXPECT_EQ(device_rows(), 0);
}

// Another program listening on the port (bound as the HTTP library binds, port sharing on):
// the host refuses to start instead of sharing the tills' connections with it.
TEST_F(HostTest, ASecondHostOnTheSamePortIsRefused) {
    httplib::Server other;
    const int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listening([&] { other.listen_after_bind(); });
    host::ServerOptions o;
    o.port = port;
    o.bind_address = "127.0.0.1";
    o.engine = db_->engine();
    o.plain_http = true;
    EXPECT_FALSE(host::start_sync_server(o));
    EXPECT_FALSE(host::is_server_running());
    other.stop();
    listening.join();
    // Free again: the host starts there.
    EXPECT_TRUE(host::start_sync_server(o));
}

// A device asking for an entity the host does not have gets a client error, not the host's 500.
TEST_F(HostTest, AnUnknownEntityIsTheDevicesError) {
    start(true);
    SyncClient fresh(terminal(), std::chrono::seconds(5));
    const std::string token = fresh.register_device("dev-1", "Till 1", "gerente", "1234")["api_token"];
    httplib::Client c("127.0.0.1", host::server_port());
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    for (const char* path : {"/sync/pull?entity=nonsense&limit=10", "/sync/pull?entity=nonsense&limit=10&after_seq=0",
                             "/sync/pull?entity=sync_devices&limit=10&after_seq=0"}) {
        auto res = c.Get(path, auth);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path << " " << res->body;
    }
}

// A slip in the address keeps the pinned certificate: pairing again at the right address of a
// host whose certificate changed sends nothing until the manager confirms the new one, and
// plain HTTP to the pinned host is refused before anything is sent.
TEST_F(HostTest, AMistypedAddressKeepsThePinAndAChangedCertificateSendsNothing) {
    start(false);
    const auto manager = manager_settings();
    const std::string good = url_;
    const std::string pinned = sync::pair_terminal(manager, good, "Till 1", "1234").server_cert_sha256;
    ASSERT_EQ(pinned, host::server_certificate_sha256());
    auto host_token = [&] {
        return db::session_scope(*db_->engine(), [](db::Session& s) {
            return s.query_one("SELECT token_hash FROM sync_devices")->get_text(0);
        });
    };
    const std::string token_before = host_token();
    // The settings page keeps the typed address, a slip, whatever the host answers.
    sync::update_sync_config([&](sync::SyncConfig& c) { c.server_url = good + "/sync"; });
    EXPECT_EQ(sync::load_sync_config().server_cert_sha256, pinned);

    // The host comes back on the same port with another certificate.
    const int port = host::server_port();
    host::stop_sync_server();
    tavrin::testing::TempDir other;
    host::ServerOptions o;
    o.port = port;
    o.bind_address = "127.0.0.1";
    o.engine = db_->engine();
    o.plain_http = false;
    o.tls_dir = other.path();
    ASSERT_TRUE(host::start_sync_server(o));
    const std::string changed = host::server_certificate_sha256();
    ASSERT_NE(changed, pinned);
    const std::vector<std::string> refused = {good, "https://127.0.0.1:" + std::to_string(port) + "//"};
    for (const std::string& url : refused) {
        try {
            sync::pair_terminal(manager, url, "Till 1", "1234");
            ADD_FAILURE() << "paired with an unconfirmed certificate at " << url;
        } catch (const sync::SyncClientError& e) {
            EXPECT_EQ(e.code(), "certificate_changed") << url;
            EXPECT_EQ(e.detail(), changed) << url;
        }
    }
    EXPECT_EQ(error_of([&] { sync::pair_terminal(manager, "http://127.0.0.1:" + std::to_string(port), "Till 1", "1234"); }),
              "https_required");
    EXPECT_EQ(sync::load_sync_config().server_cert_sha256, pinned);
    EXPECT_EQ(host_token(), token_before);  // no name or PIN reached the host
    // Confirmed by the manager: paired, the new certificate pinned.
    EXPECT_EQ(sync::pair_terminal(manager, good, "Till 1", "1234", changed).server_cert_sha256, changed);
    EXPECT_NE(host_token(), token_before);
}

// JSON nested `depth` deep as one field's value, or as the whole list of records.
std::string nested_body(std::size_t depth, bool as_records) {
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    if (as_records) return "{\"records\": " + deep + "}";
    return "{\"records\": [{\"entity\": \"customers\", \"public_id\": \"c-1\", \"fields\": {\"name\": " + deep +
           "}}], \"username\": " + deep + ", \"doc_type\": " + deep + "}";
}

TEST_F(HostTest, ADeeplyNestedBodyOnAnyRouteIsRefusedAndTheHostKeepsServing) {
    start(true);
    SyncClient fresh(terminal(), std::chrono::seconds(5));
    const std::string token = fresh.register_device("dev-1", "Till 1", "gerente", "1234")["api_token"];
    httplib::Client http("127.0.0.1", host::server_port());
    http.set_read_timeout(std::chrono::seconds(30));
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    for (const char* path : {"/sync/push", "/sync/register", "/sync/allocate-numbers", "/sync/status", "/sync/pull"}) {
        for (const auto& [depth, as_records] : {std::pair{std::size_t{100000}, false}, std::pair{std::size_t{3000000}, true}}) {
            const std::string body = nested_body(depth, as_records);
            auto res = http.Post(path, auth, body, "application/json");
            ASSERT_TRUE(res) << path << " " << depth;
            // Refused as unreadable; the routes without a body are not there for a POST.
            EXPECT_TRUE(res->status == 400 || res->status == 422 || res->status == 404) << path << " " << res->status;
            EXPECT_EQ(res->body.find("[[[["), std::string::npos) << path;
            ASSERT_EQ(SyncClient(terminal(), std::chrono::seconds(5)).status()["ok"], true) << path << " " << depth;
        }
    }
    // A body nested as deep as real records go is still taken.
    SyncClient paired(terminal(token), std::chrono::seconds(5));
    EXPECT_EQ(paired.allocate_numbers("INV", 1, org_a_public_)["numbers"][0], "INV-0001");
}

TEST(SyncClientTest, BaseUrlRulesAndAnswersThatAreNotTheHosts) {
    struct Case {
        std::string url;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{"", "server_url_missing"},
                                           {"  / ", "server_url_missing"},
                                           {"ftp://127.0.0.1", "invalid_server_url"},
                                           {"http://127.0.0.1:99999", "invalid_server_url"},
                                           {"http://127.0.0.1/sync", "invalid_server_url"},
                                           {"http://user@127.0.0.1", "invalid_server_url"}}) {
        sync::SyncConfig cfg;
        cfg.server_url = c.url;
        SyncClient client(cfg);
        EXPECT_EQ(error_of([&] { client.status(); }), c.expected) << c.url;
    }

    httplib::Server fake;
    fake.Get("/sync/status", [](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Authorization")) {
            res.set_redirect("http://127.0.0.1:1/sync/status");
        } else {
            res.set_content("<html>captive portal</html>", "text/html");
        }
    });
    fake.Get("/sync/pull", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 500;
        res.set_content(std::string(300, 'x') + req.get_param_value("since"), "text/plain");
    });
    // An answer nested deeper than any of the host's is refused, not walked.
    fake.Post("/sync/push", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(nested_body(3000000, true), "application/json");
    });
    const int port = fake.bind_to_any_port("127.0.0.1");
    std::thread t([&] { fake.listen_after_bind(); });
    sync::SyncConfig cfg;
    cfg.server_url = "http://127.0.0.1:" + std::to_string(port) + "///";
    EXPECT_EQ(error_of([&] { SyncClient(cfg).status(); }), "invalid_reply");
    cfg.api_token = "t";
    EXPECT_EQ(error_of([&] { SyncClient(cfg).status(); }), "http_302");
    EXPECT_EQ(error_of([&] { SyncClient(cfg).pull("products", "2026-01-01T00:00:00+00:00"); }),
              "http_500:" + std::string(200, 'x'));
    EXPECT_EQ(error_of([&] { SyncClient(cfg).push(nlohmann::json::array()); }), "invalid_reply");
    fake.stop();
    t.join();
}

// The token belongs to the old host; the pin stays until a pairing succeeds, so a mistyped URL
// never leaves the next pairing trusting any certificate.
TEST(SyncConfigPairingTest, ANewBaseUrlDropsTheTokenButKeepsThePinUntilAPairingSucceeds) {
    tavrin::testing::ScopedDataDir data;
    sync::SyncConfig c = sync::default_sync_config();
    c.mode = "terminal";
    c.server_url = "https://10.0.0.5:8765";
    c.api_token = "tok";
    c.server_cert_sha256 = std::string(64, 'a');
    sync::save_sync_config(c);
    c.server_url = "https://10.0.0.5:8765//";  // the same host
    EXPECT_EQ(sync::save_sync_config(c).api_token, "tok");
    c.server_url = "https://10.0.0.6:8765";
    const auto moved = sync::save_sync_config(c);
    EXPECT_EQ(moved.api_token, "");
    EXPECT_EQ(moved.server_cert_sha256, std::string(64, 'a'));
    EXPECT_EQ(sync::load_sync_config().api_token, "");
    // Pairing with the new host saves its own token and pin together with the URL.
    c = moved;
    c.server_url = "https://10.0.0.7:8765";
    c.api_token = "new";
    c.server_cert_sha256 = std::string(64, 'b');
    EXPECT_EQ(sync::save_sync_config(c).api_token, "new");
    EXPECT_EQ(sync::load_sync_config().server_cert_sha256, std::string(64, 'b'));
}

TEST_F(HostTest, APairedTerminalNumbersFromHostBlocksAndRefusesADocumentNumberOnceItsReserveIsGone) {
    start(true);
    sync::pair_terminal(manager_settings(), url_, "Till 1", "1234", {}, std::chrono::seconds(5));
    auto till = tavrin::testing::fresh_database(DbBackend::sqlite_plain);
    const std::int64_t org = db::session_scope(*till, [this](db::Session& s) {
        return db::insert(s, models::organization(), {{"name", "Shop A"}, {"public_id", org_a_public_}}).id();
    });
    sync::clear_number_blocks();
    auto previous = services::documents::set_reserved_number_provider(&sync::reserve_next_number);
    auto take = [&](const char* code) {
        return db::session_scope(*till, [&](db::Session& s) { return services::documents::next_number(s, org, code); });
    };
    EXPECT_EQ(take("inv"), "INV-0001");
    EXPECT_EQ(take("inv"), "INV-0002");
    // The host handed out a whole block.
    EXPECT_EQ(db::session_scope(*db_->engine(), [this](db::Session& s) { return host::allocate_on_server(s, org_a_, "INV", 1); }),
              std::vector<std::string>{"INV-0051"});

    host::stop_sync_server();
    for (int i = 3; i <= sync::BLOCK_SIZE; ++i) take("inv");  // the block still serves offline
    // Offline with the block used up: no document number that another till could also issue.
    try {
        take("inv");
        ADD_FAILURE() << "a number was issued";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "number_block_exhausted");
    }
    // A sale numbers from the till's own series (the host renumbers a collision).
    const std::string local = db::session_scope(*till, [&](db::Session& s) {
        return services::documents::peek_next_number(s, org, "SALE");
    });
    EXPECT_EQ(take("sale"), local);

    // Back online, the cycle's top-up keeps a reserve of every series.
    start(true);
    const sync::SyncConfig cfg = sync::pair_terminal(manager_settings(), url_, "Till 1", "1234", {}, std::chrono::seconds(5));
    EXPECT_EQ(sync::top_up_number_blocks(*till, cfg, org, org_a_public_), 11);
    EXPECT_EQ(db::session_scope(*till, [&](db::Session& s) { return sync::reserved_count(s, cfg, org, "inv"); }),
              static_cast<std::size_t>(sync::BLOCK_SIZE));
    EXPECT_EQ(sync::top_up_number_blocks(*till, cfg, org, org_a_public_), 0);  // nothing empty
    // What the till shows as its next number is the one its reserve gives.
    auto previous_peek = services::documents::set_reserved_number_peek(&sync::peek_reserved_number);
    auto peek = [&](const char* code) {
        return db::session_scope(
            *till, [&](db::Session& s) { return services::documents::peek_next_number(s, org, code); }, db::Access::read);
    };
    EXPECT_EQ(peek("inv"), "INV-0052");
    EXPECT_EQ(take("inv"), "INV-0052");
    EXPECT_EQ(peek("inv"), "INV-0053");
    services::documents::set_reserved_number_peek(previous_peek);
    services::documents::set_reserved_number_provider(previous);
}

TEST_F(HostTest, TheNumberReserveOutlivesARestartAndNoNumberIsIssuedTwice) {
    start(true);
    const sync::SyncConfig cfg = sync::pair_terminal(manager_settings(), url_, "Till 1", "1234", {}, std::chrono::seconds(5));
    TestDatabase file(DbBackend::sqlite_encrypted);
    const std::int64_t org = db::session_scope(*file.engine(), [this](db::Session& s) {
        return db::insert(s, models::organization(), {{"name", "Shop A"}, {"public_id", org_a_public_}}).id();
    });
    sync::clear_number_blocks();
    auto previous = services::documents::set_reserved_number_provider(&sync::reserve_next_number);
    std::set<std::string> issued;
    auto take = [&](db::Engine& e, const char* code) {
        const std::string n = db::session_scope(e, [&](db::Session& s) { return services::documents::next_number(s, org, code); });
        EXPECT_TRUE(issued.insert(n).second) << n << " issued twice";
        return n;
    };
    ASSERT_EQ(sync::top_up_number_blocks(*file.engine(), cfg, org, org_a_public_), 11);
    EXPECT_EQ(take(*file.engine(), "inv"), "INV-0001");
    // A unit of work that takes a number and rolls back leaves it in the reserve.
    EXPECT_THROW(db::session_scope(*file.engine(),
                                   [&](db::Session& s) {
                                       services::documents::next_number(s, org, "inv");
                                       throw std::runtime_error("cancelled");
                                   }),
                 std::runtime_error);

    // The till stops, the host goes away, the till starts again on its file.
    file.engine()->dispose();
    sync::clear_number_blocks();
    host::stop_sync_server();
    auto restarted = file.open_engine();
    EXPECT_EQ(take(*restarted, "inv"), "INV-0002");
    for (int i = 3; i <= sync::BLOCK_SIZE; ++i) take(*restarted, "inv");
    try {
        take(*restarted, "inv");
        ADD_FAILURE() << "a number was issued";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "number_block_exhausted");
    }
    // Every other series kept its whole block.
    EXPECT_EQ(db::session_scope(*restarted, [&](db::Session& s) { return sync::reserved_count(s, cfg, org, "QT"); }),
              static_cast<std::size_t>(sync::BLOCK_SIZE));
    services::documents::set_reserved_number_provider(previous);
}

}  // namespace
