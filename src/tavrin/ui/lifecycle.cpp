#include "tavrin/ui/lifecycle.hpp"

#include "tavrin/config.hpp"
#include "tavrin/logging_setup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/types.h>
#include <unistd.h>

namespace tavrin::ui::lifecycle {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("tavrin.runtime"); }

volatile sig_atomic_t signal_fd = -1;

extern "C" void on_signal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (signal_fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(signal_fd, &byte, 1);
    }
    errno = saved;
}

bool atexit_registered = false;

}  // namespace

fs::path lock_path() { return config::data_dir() / "tavrin.lock"; }

long read_lock_owner() {
    std::ifstream in(lock_path());
    if (!in) return 0;
    std::string word;
    in >> word;
    if (word.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(word.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || pid <= 0) return 0;
    return pid;
}

bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

bool acquire_app_lock(bool force, std::string& message) {
    config::ensure_data_dirs();
    const long owner = read_lock_owner();
    const long me = static_cast<long>(::getpid());
    if (owner != 0 && owner != me) {
        if (process_alive(owner)) {
            if (!force) {
                std::ostringstream text;
                text << "TAVRIN is already running (PID " << owner << ").\n"
                     << "Close that window, or press Ctrl+C in its terminal.\n"
                     << "If it is stuck:  kill " << owner << "\n"
                     << "Then start again. To force this instance:  tavrin --force\n";
                message = text.str();
                return false;
            }
            log()->warn("Forcing start \u2014 previous PID {} may still be alive", owner);
        } else {
            log()->info("Clearing stale lock from dead PID {}", owner);
            std::error_code ec;
            fs::remove(lock_path(), ec);
        }
    }
    const std::string text = std::to_string(me) + "\n";
    const int fd = ::open(lock_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the lock file");
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        throw std::system_error(EIO, std::generic_category(), "cannot write the lock file");
    }
    if (!atexit_registered) {
        atexit_registered = true;
        std::atexit([] { release_app_lock(); });
    }
    return true;
}

void release_app_lock() {
    try {
        if (read_lock_owner() == static_cast<long>(::getpid())) {
            std::error_code ec;
            fs::remove(lock_path(), ec);
        }
    } catch (...) {
        // Releasing never fails.
    }
}

bool install_signal_pipe(int write_fd) {
    signal_fd = write_fd;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = ::sigaction(SIGINT, &action, nullptr) == 0;
    ok = ::sigaction(SIGTERM, &action, nullptr) == 0 && ok;
    return ok;
}

std::optional<fs::path> maybe_auto_backup(std::string_view trigger) {
    // The backup settings and writers live with the core's backup service; until it is part of
    // the program there is nothing configured to back up.
    log()->debug("automatic backup ({}) not configured", trigger);
    return std::nullopt;
}

void mark_descriptors_cloexec() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (!end || *end != '\0' || fd <= 2) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace tavrin::ui::lifecycle
