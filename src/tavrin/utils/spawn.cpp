/*
 * Runs a program with given input, environment and limits, and collects its output and how it
 * ended. The program is located first, through an installed lookup or PATH, then pipes, arguments
 * and environment are prepared before the fork. A fourth pipe tells the parent whether the exec
 * worked; after that a poll loop feeds stdin and drains both outputs until they close or the
 * deadline, a cancel or a silence ends the run. Whatever ended the loop, the child is waited for
 * before the result is returned.
 */
#include "tavrin/utils/spawn.hpp"

#include "tavrin/utils/exit_cleanup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrin::utils {

namespace {

std::mutex g_lookup_mutex;
ExecutableLookup g_lookup;

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Owns both ends of a pipe (0 reads, 1 writes). A closed end is -1, so closing twice does nothing
// and an early return leaks no descriptor.
struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name) {
    {
        std::lock_guard lock(g_lookup_mutex);
        // Called with the lock held, so a lookup that itself calls find_executable or
        // set_executable_lookup would deadlock.
        if (g_lookup) return g_lookup(name);
    }
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // An empty entry would mean the current folder: never searched.
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

void set_executable_lookup(ExecutableLookup lookup) {
    std::lock_guard lock(g_lookup_mutex);
    g_lookup = std::move(lookup);
}

SpawnResult run_process(const SpawnOptions& options) {
    SpawnResult result;
    if (options.argv.empty()) {
        result.error = "no program";
        return result;
    }
    auto exe = find_executable(options.argv[0]);
    if (!exe) {
        result.error = "program not found: " + options.argv[0];
        return result;
    }

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Inherited entries that options.env overrides are left out, so the child does not see the
        // old value beside the new one.
        if (eq != std::string::npos && options.env.count(entry.substr(0, eq))) continue;
        env_store.push_back(std::move(entry));
    }
    for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Taken only once env_store is complete: growing the vector would move the strings and leave
    // pointers dangling.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    // execve wants writable char pointers, hence the copy. argv[0] stays as the caller gave it,
    // while exe_path names the file run.
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // fork and exec by hand rather than posix_spawn, for the parent-death signal. Between the
    // two only async-signal-safe calls run; everything they use is made before the fork.
    Pipe failed;  // the exec's errno, when it fails; closed by a successful exec
    if (!failed.open()) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t parent = ::getpid();
    const std::string exe_path = exe->string();
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = std::string("spawn: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent went before the signal was set
        // An ignored signal stays ignored across exec, so these are put back to default; the mask
        // below is inherited likewise.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 clears close-on-exec on the targets; the report pipe keeps it.
        if (::dup2(in.fd[0], 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0) {
            const int e = errno;
            (void)!::write(failed.fd[1], &e, sizeof e);
            ::_exit(127);
        }
        // Descriptors inherited without close-on-exec (from whoever started us) stay out too.
        const unsigned report = static_cast<unsigned>(failed.fd[1]);
        // With report at 9 this closes 3 to 8 and the next call 10 upwards; at 3 there is nothing
        // below it to close.
        if (report > 3) ::syscall(SYS_close_range, 3u, report - 1, 0u);
        ::syscall(SYS_close_range, report + 1, ~0u, 0u);
        ::execve(exe_path.c_str(), argv.data(), envp.data());
        const int e = errno;
        (void)!::write(failed.fd[1], &e, sizeof e);
        ::_exit(127);
    }
    const int child_slot = register_child(pid);
    // The parent's copy must go first: read sees end-of-file, meaning the exec succeeded, only
    // when no write end is left open.
    failed.close_end(1);
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(failed.fd[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        forget_child(child_slot);
        result.error = std::string("spawn: ") + std::strerror(exec_errno);
        return result;
    }
    result.started = true;
    // Drops the child's ends: while the parent held a write end of out or err, that stream would
    // never reach end-of-file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    // Without this a large write to stdin could block the parent while the child blocks on a full
    // output pipe.
    set_nonblocking(in.fd[1]);
    set_nonblocking(out.fd[0]);
    set_nonblocking(err.fd[0]);

    std::size_t written = 0;
    if (options.stdin_data.empty()) in.close_end(1);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    const bool watch_idle = options.idle_timeout.count() > 0;
    std::uintmax_t last_progress = options.progress ? options.progress() : 0;
    auto last_moved = std::chrono::steady_clock::now();
    // Whether the child must be ended now for a cancel or a silence; sets the reason.
    auto must_end = [&](std::chrono::steady_clock::time_point now) {
        if (options.cancelled && options.cancelled()) {
            result.cancelled = true;
            return true;
        }
        if (!watch_idle) return false;
        if (options.progress) {
            const std::uintmax_t p = options.progress();
            // A change in either direction counts as movement; output read below resets the same
            // clock.
            if (p != last_progress) {
                last_progress = p;
                last_moved = now;
            }
        }
        if (now - last_moved >= options.idle_timeout) {
            result.stalled = true;
            return true;
        }
        return false;
    };
    // Cancel and idle checks run once per pass, so poll sleeps at most 100 ms when one is in use.
    const int poll_cap = options.cancelled || watch_idle ? 100 : 1000;
    char buf[65536];
    // Waits for end-of-file on both streams, not for the child's exit, so a grandchild holding one
    // open keeps it running until a limit strikes.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        if (must_end(now)) break;
        pollfd fds[3];
        int n = 0;
        if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
        if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast rounds down, so the added 1 keeps the last fraction of a millisecond from
        // becoming a busy loop of zero waits.
        int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left + 1, poll_cap)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in.fd[1]) {
                ssize_t w = ::write(fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A partial write or EAGAIN waits for the next poll; a hard error, a closed reader
                // or the last byte ends stdin.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= options.stdin_data.size() ||
                    (fds[i].revents & (POLLERR | POLLHUP)))
                    in.close_end(1);
                continue;
            }
            std::string& sink = fd == out.fd[0] ? result.out : result.err;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                last_moved = std::chrono::steady_clock::now();
                // Output past the limit is still read but dropped, so the child does not stall on
                // a full pipe: with max_output 10 and 8 held, 5 new bytes leave 2.
                std::size_t room = options.max_output > sink.size() ? options.max_output - sink.size() : 0;
                sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(r)));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fd == out.fd[0]) out.close_end(0); else err.close_end(0);
            }
        }
    }
    in.close_end(1);

    int status = 0;
    if (result.timed_out || result.cancelled || result.stalled) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    } else {
        // Both streams closed; the child may still be running (it closed them itself): wait for
        // it within what is left of the time-out.
        for (;;) {
            // Asked without blocking every 2 ms, so the deadline and must_end can still act; with
            // both streams closed, only options.progress can reset the idle clock.
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) result.timed_out = true;
            if (result.timed_out || must_end(now)) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
                break;
            }
            ::usleep(2000);
        }
    }
    forget_child(child_slot);
    const bool ended_by_us = result.timed_out || result.cancelled || result.stalled;
    // A limit withholds the exit code even if the child exited by itself just before the kill;
    // signal is still recorded, 9 for that SIGKILL.
    if (WIFEXITED(status) && !ended_by_us) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace tavrin::utils
