// A small program for the lock and signal tests: it takes the single-instance lock of the data
// directory in TAVRIN_DATA_DIR the way the program's entry does, says "locked <pid>" on standard
// output and then waits until its standard input closes (a normal end) or a signal ends it.
//
//   lock_child [--force] [--go] [--pipe]
//     --force  start even when a live process holds the lock
//     --go     wait for one line on standard input, a time in nanoseconds of the system clock,
//              and then until that time before taking the lock (to start several at once)
//     --pipe   event-loop mode: the handler writes to a pipe, the loop says "signal N" and exits
//     --stuck  event-loop mode with a loop that never reads the pipe (its thread is held)
#include "tavrin/logging_setup.hpp"
#include "tavrin/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool read_line(std::string* text = nullptr) {
    char c;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        if (text != nullptr) *text += c;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool force = false, go = false, pipe_mode = false, stuck = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0) force = true;
        if (std::strcmp(argv[i], "--go") == 0) go = true;
        if (std::strcmp(argv[i], "--pipe") == 0) pipe_mode = true;
        if (std::strcmp(argv[i], "--stuck") == 0) pipe_mode = stuck = true;
    }
    tavrin::logging_setup::setup_logging();
    int fds[2] = {-1, -1};
    if (pipe_mode) {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 3;
        tavrin::runtime::install_signal_handlers(fds[1]);
    } else {
        tavrin::runtime::install_signal_handlers();
    }
    if (go) {
        std::string at;
        if (!read_line(&at)) return 4;
        const auto start = std::chrono::system_clock::time_point(std::chrono::nanoseconds(std::atoll(at.c_str())));
        while (std::chrono::system_clock::now() < start) {
        }
    }
    tavrin::runtime::acquire_app_lock(force);
    std::printf("locked %ld\n", static_cast<long>(::getpid()));
    std::fflush(stdout);

    if (!pipe_mode) {
        while (read_line()) {
        }
        return 0;  // the registered exit action releases the lock
    }
    while (stuck) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        ::poll(&p, 1, -1);
    }
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[0].revents & POLLIN) {
            unsigned char sig = 0;
            if (::read(fds[0], &sig, 1) == 1) {
                std::printf("signal %d\n", sig);
                std::fflush(stdout);
                tavrin::runtime::exit_on_signal(sig);
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char buf[64];
            if (::read(STDIN_FILENO, buf, sizeof(buf)) <= 0) return 0;
        }
    }
}
