// A pseudo-terminal standing in for a serial pole display or a printer device file: the code
// under test opens the slave by its /dev/pts path, the test reads what arrived on the master.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavrin::testing {

class PtyCapture {
public:
    PtyCapture() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        name_ = name;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyCapture() {
        ::close(master_);
        ::close(slave_);
    }
    PtyCapture(const PtyCapture&) = delete;
    PtyCapture& operator=(const PtyCapture&) = delete;

    // The slave's path, e.g. "/dev/pts/3".
    const std::string& path() const { return name_; }

    // Everything written to the slave so far (waits briefly for it to arrive).
    std::string take() {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (!out.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;  // kept open so buffered bytes stay readable after the writer closes
    std::string name_;
};

}  // namespace tavrin::testing
