// A TCP relay on 127.0.0.1 in front of the test server that can stop forwarding while every
// link stays open: a server that stalls mid-conversation, as a hung host or a dead route does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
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
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::write(to, buf + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) return;
                    sent += w;
                }
            }
        }
    }

    std::string target_host_;
    int target_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
    std::vector<std::thread> threads_;
};

}  // namespace tavrin::testing
