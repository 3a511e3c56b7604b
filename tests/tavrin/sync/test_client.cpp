// The terminal's client against a small loopback server that tells each request's connection
// by its peer port: one client keeps one connection from call to call, and opens a new one when
// the server has closed it.
#include "tavrin/sync/client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace tavrin;

class LoopbackHost {
public:
    explicit LoopbackHost(int requests_per_connection) {
        server_.set_keep_alive_max_count(static_cast<std::size_t>(requests_per_connection));
        server_.set_keep_alive_timeout(1);
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ports_.insert(req.remote_port);
                ++requests_;
            }
            res.set_content(R"({"ok": true, "records": [], "last_seq": 0})", "application/json");
        };
        server_.Get("/sync/status", answer);
        server_.Get("/sync/pull", answer);
        server_.Post("/sync/push", answer);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackHost() {
        server_.stop();
        thread_.join();
    }
    sync::SyncConfig config() const {
        sync::SyncConfig cfg;
        cfg.mode = "terminal";
        cfg.server_url = "http://127.0.0.1:" + std::to_string(port_);
        cfg.api_token = "token";
        return cfg;
    }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::set<int> ports_;
    int requests_ = 0;
};

TEST(SyncClient, OneClientKeepsOneConnectionAndOpensANewOneWhenTheHostClosedIt) {
    struct Case {
        int per_connection;
        std::size_t connections;
    };
    // 12 calls: on one connection while the host keeps it, else on one per 4 calls.
    for (const Case c : {Case{100, 1}, Case{4, 3}}) {
        LoopbackHost host(c.per_connection);
        sync::SyncClient client(host.config(), std::chrono::seconds(5));
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(client.status().value("ok", false));
            EXPECT_TRUE(client.pull_changes("products", i).contains("records"));
            EXPECT_TRUE(client.push(nlohmann::json::array()).value("ok", false));
        }
        EXPECT_EQ(host.requests(), 12);
        EXPECT_EQ(host.connections(), c.connections) << c.per_connection;
    }
}

TEST(SyncClient, AKeptConnectionToAHostThatIsGoneIsATransportError) {
    auto host = std::make_unique<LoopbackHost>(100);
    sync::SyncConfig cfg = host->config();
    sync::SyncClient client(cfg, std::chrono::seconds(2));
    EXPECT_TRUE(client.status().value("ok", false));
    host.reset();
    try {
        client.status();
        FAIL() << "a host that is gone answered";
    } catch (const sync::SyncClientError& e) {
        EXPECT_EQ(e.code(), "transport_error");
    }
}

}  // namespace

namespace {

// A peer whose every reply is `size` bytes long, sent in chunks as the client reads them.
class LongReplyHost {
public:
    explicit LongReplyHost(std::size_t size) {
        server_.set_keep_alive_timeout(1);
        auto answer = [this, size](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [this, size](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                // A JSON object padded with blanks: valid whole, whatever its length.
                std::string chunk = offset == 0 ? std::string("{\"ok\": true") : std::string();
                chunk.resize(std::min<std::size_t>(64 * 1024, size - offset), ' ');
                if (offset + chunk.size() >= size) chunk.back() = '}';
                sent_ += chunk.size();
                return sink.write(chunk.data(), chunk.size());
            });
        };
        server_.Get("/sync/status", answer);
        server_.Post("/sync/push", answer);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LongReplyHost() {
        server_.stop();
        thread_.join();
    }
    sync::SyncConfig config() const {
        sync::SyncConfig cfg;
        cfg.mode = "terminal";
        cfg.server_url = "http://127.0.0.1:" + std::to_string(port_);
        cfg.api_token = "token";
        return cfg;
    }
    std::size_t sent() const { return sent_.load(); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::size_t> sent_{0};
};

}  // namespace

// A reply within the cap is read whole; one beyond it is refused once the cap is passed, and
// the rest is never read: the peer gets nowhere near its 1 GB out.
TEST(SyncClient, AReplyBeyondTheCapIsRefusedAndReadNoFurther) {
    struct Case {
        std::size_t bytes;
        bool refused;
    };
    for (const Case& c : {Case{sync::MAX_REPLY_BYTES - 10, false}, Case{sync::MAX_REPLY_BYTES + 10, true},
                          Case{std::size_t{1} << 30, true}}) {
        for (bool post : {false, true}) {
            SCOPED_TRACE(std::to_string(c.bytes) + (post ? " push" : " status"));
            LongReplyHost host(c.bytes);
            sync::SyncClient client(host.config(), std::chrono::seconds(20));
            std::string error = "none";
            try {
                const auto reply = post ? client.push(nlohmann::json::array()) : client.status();
                EXPECT_EQ(reply.value("ok", false), true);
            } catch (const sync::SyncClientError& e) {
                error = e.code();
            }
            EXPECT_EQ(error, c.refused ? "reply_too_large" : "none");
            EXPECT_LT(host.sent(), sync::MAX_REPLY_BYTES + std::size_t{64} * 1024 * 1024);
        }
    }
}
