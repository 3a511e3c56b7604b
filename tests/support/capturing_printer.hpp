// A network receipt printer on 127.0.0.1 for tests: accepts connections and keeps the bytes of
// each one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

// A network printer on 127.0.0.1: accepts connections and keeps the bytes of each one.
class CapturingPrinter {
public:
    CapturingPrinter() {
        // Close-on-exec: a child the test starts (the display process) must not hold the port.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("listen failed");
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                pollfd pending{fd_, POLLIN, 0};
                if (::poll(&pending, 1, -1) < 0 && errno == EINTR) continue;
                std::unique_lock lock(mutex_);
                // Taken off the queue and marked busy in one step, so jobs() never sees neither.
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                busy_ = true;
                lock.unlock();
                std::string got;
                char buf[4096];
                ssize_t n;
                while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
                ::close(c);
                lock.lock();
                jobs_.push_back(got);
                busy_ = false;
            }
        });
    }
    ~CapturingPrinter() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every job sent so far: waits while a connection is still being read or waits in the
    // queue (a client that returned has its connection there at least), for 10 s at most.
    std::vector<std::string> jobs() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            {
                std::lock_guard lock(mutex_);
                pollfd pending{fd_, POLLIN, 0};
                if ((!busy_ && ::poll(&pending, 1, 0) == 0) || std::chrono::steady_clock::now() > until) return jobs_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> jobs_;
    bool busy_ = false;
};

}  // namespace tavrin::testing
