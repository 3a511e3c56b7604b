// A TCP relay on 127.0.0.1 in front of the test server that can stop forwarding while every
// link stays open: a server that stalls mid-conversation, as a hung host or a dead route does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::testing {

class StallingRelay {
public:
    StallingRelay(const std::string& target_host, int target_port) : target_host_(target_host), target_port_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("relay: cannot listen");
        }
        port_ = ntohs(a.sin_port);
        threads_.emplace_back([this] { accept_loop(); });
    }
    ~StallingRelay() {
        done_ = true;
        for (auto& t : threads_) t.join();
        ::close(listener_);
        for (int fd : fds_) ::close(fd);
    }
    StallingRelay(const StallingRelay&) = delete;
    StallingRelay& operator=(const StallingRelay&) = delete;

    int port() const { return port_; }
    // From now on nothing passes either way, on open links and on new ones.
    void stall() { stalled_ = true; }
    // Everything passes again (links opened meanwhile were given up by their clients).
    void resume() { stalled_ = false; }

    // What happens to the next COMMIT of a unit of work that may write (one that began by asking
    // for read-committed reads); the link is cut at it, later ones pass.
    enum class AtCommit {
        pass,
        drop_answer,  // the server gets it and commits; its answer is dropped and the link cut
        drop_commit,  // the link is cut before the server gets it: the server rolls back
    };
    void at_next_commit(AtCommit what, bool then_stall = false) {
        stall_after_cut_ = then_stall;
        at_commit_ = static_cast<int>(what);
    }
    // How many links were cut at a COMMIT.
    int commits_cut() const { return commits_cut_; }

private:
    void accept_loop() {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
            ::inet_pton(AF_INET, target_host_ == "localhost" ? "127.0.0.1" : target_host_.c_str(), &a.sin_addr);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                fds_.push_back(client);
                fds_.push_back(server);
            }
            std::lock_guard lock(mutex_);
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
        std::lock_guard lock(mutex_);
        for (auto& t : pumps_) t.join();
    }

    void pump(int a, int b) {
        char buf[16384];
        bool writing = false;  // the client's open unit of work may write
        while (!done_) {
            if (stalled_) {  // the links stay open; nothing is read or written
                pollfd idle{a, 0, 0};
                ::poll(&idle, 1, 20);
                continue;
            }
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                const int to = i == 0 ? b : a;
                if (i == 0 && n > 5 && buf[4] == 3 &&
                    std::string_view(buf + 5, static_cast<std::size_t>(n - 5)).find("READ COMMITTED") != std::string_view::npos) {
                    writing = true;
                }
                const bool cut = i == 0 && writing && is_commit(buf, n) && at_commit_ != static_cast<int>(AtCommit::pass);
                if (i == 0 && is_commit(buf, n)) writing = false;
                if (cut) {
                    const auto what = static_cast<AtCommit>(at_commit_.exchange(static_cast<int>(AtCommit::pass)));
                    if (what == AtCommit::drop_answer) {
                        if (::write(b, buf, static_cast<std::size_t>(n)) == n) {
                            pollfd answer{b, POLLIN, 0};
                            // The answer is read and thrown away: the client must never see it.
                            if (::poll(&answer, 1, 10000) > 0 && ::read(b, buf, sizeof buf) < 0) {}
                        }
                    }
                    if (stall_after_cut_) stalled_ = true;
                    ++commits_cut_;
                    ::shutdown(a, SHUT_RDWR);
                    ::shutdown(b, SHUT_RDWR);
                    return;
                }
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::write(to, buf + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) return;
                    sent += w;
                }
            }
        }
    }

    // A client's COMMIT: one text-query packet (length 7, command 3) saying just that.
    static bool is_commit(const char* buf, ssize_t n) {
        static constexpr char packet[] = {7, 0, 0};
        return n == 11 && std::memcmp(buf, packet, 3) == 0 && buf[4] == 3 && std::memcmp(buf + 5, "COMMIT", 6) == 0;
    }

    std::string target_host_;
    int target_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stall_after_cut_{false};
    std::atomic<int> at_commit_{0};
    std::atomic<int> commits_cut_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
    std::vector<std::thread> threads_;
};

}  // namespace tavrin::testing
