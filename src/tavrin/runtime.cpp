/*
 * Keeps one running instance per data directory through a lock file that holds the owner's process
 * id, and ends the process in order when an exit signal comes. Taking and releasing the lock both
 * read the file and then change it while a DirectoryGuard is held, so the test and the change are
 * one step for other processes. The signal handler only passes the signal's number through a pipe
 * to a thread or loop, which calls exit_on_signal; with no pipe set, the handler releases the lock
 * and exits with raw system calls. The lock path is cached in two forms, one under a mutex and one
 * as a plain buffer for the handler, so lock_path must run before the handlers are installed.
 */
#include "tavrin/runtime.hpp"

#include "tavrin/config.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/exit_cleanup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::runtime {

namespace {

auto log() { return logging_setup::get_logger("tavrin.runtime"); }

std::mutex path_mutex;
std::optional<std::filesystem::path> taken_path;

// A copy of the path for the signal handler's last-resort release (no allocation there).
char raw_lock_path[PATH_MAX] = {};

// The pipe the handler writes to; -1 sends it to release_and_exit_raw instead. It is atomic
// because the handler may read it while a normal thread stores a new value.
std::atomic<int> notify_fd{-1};

// Serialises every read-test-write of the lock file between processes: an advisory lock on
// the data directory itself, so no second file is needed and none can be left behind.
class DirectoryGuard {
public:
    // Blocks until no other holder is left. The flock belongs to this open descriptor, so a second
    // guard on the same directory in the same thread would wait for the first for ever;
    // read_lock_pid and write_lock_file therefore take none themselves.
    explicit DirectoryGuard(const std::filesystem::path& dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;  // the lock file itself will report what is wrong
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~DirectoryGuard() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    }
    // A copy would close the same descriptor twice and drop the lock early.
    DirectoryGuard(const DirectoryGuard&) = delete;
    DirectoryGuard& operator=(const DirectoryGuard&) = delete;

private:
    int fd_ = -1;
};

// Reads the first word and ignores what follows it: " 4242\n" gives 4242, while "42x", "+" and
// blank text give 0. A negative number is returned as it stands, and pid_alive then counts it as
// dead.
long parse_owner(std::string_view text) {
    std::size_t b = 0;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (b < text.size() && space(text[b])) ++b;
    std::size_t e = b;
    while (e < text.size() && !space(text[e])) ++e;
    if (b == e) return 0;
    long value = 0;
    const char* first = text.data() + b;
    // from_chars accepts a minus sign but no plus sign, so the plus is stepped over here.
    if (*first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, text.data() + e, value);
    if (ec != std::errc() || ptr != text.data() + e) return 0;
    return value;
}

void write_lock_file(const std::filesystem::path& path, long pid) {
    // Written beside the lock and moved over it, so a reader never sees half a number.
    const std::filesystem::path tmp = path.string() + "." + std::to_string(pid) + ".tmp";
    const std::string content = std::to_string(pid) + "\n";
    // The process id in the name keeps two processes from sharing a temporary file, and O_TRUNC
    // clears one left by an earlier process with the same id. O_NOFOLLOW makes the open fail on a
    // symbolic link rather than write to its target.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink may overwrite errno before it is reported.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
}

void release_at_exit() { release_app_lock(); }

// ---- signals ----------------------------------------------------------------------------------

void write_all_raw(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Used only when no pipe is ready: async-signal-safe calls only (open, read, unlink, write).
[[noreturn]] void release_and_exit_raw(int signal_number) {
    // 64 bytes are enough: 16 for this text, at most 11 digits and 13 for the tail, whose dash
    // takes three bytes in UTF-8. The length is passed along, so no closing null is needed.
    char message[64] = "Received signal ";
    std::size_t len = std::strlen(message);
    char digits[12];
    int nd = 0;
    // Digits come out lowest first: 15 is stored as '5', '1' and then copied backwards as "15".
    for (int v = signal_number; v > 0 && nd < 11; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
    while (nd > 0) message[len++] = digits[--nd];
    const char tail[] = " — exiting\n";
    for (std::size_t i = 0; i + 1 < sizeof(tail); ++i) message[len++] = tail[i];
    write_all_raw(STDERR_FILENO, message, len);
    utils::run_exit_cleanup();
    if (raw_lock_path[0] != '\0') {
        int fd = ::open(raw_lock_path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[32];
            ssize_t n = ::read(fd, buf, sizeof(buf));
            ::close(fd);
            long owner = 0;
            ssize_t i = 0;
            while (i < n && (buf[i] == ' ' || (buf[i] >= '\t' && buf[i] <= '\r'))) ++i;
            // An empty file or a failed read leaves this false, and the lock file is then kept.
            bool digits_only = i < n;
            for (; i < n && !(buf[i] == ' ' || (buf[i] >= '\t' && buf[i] <= '\r')); ++i) {
                // The limit is tested before the multiplication, so owner stays at or below
                // 1000000009 and cannot overflow even a 32-bit long.
                if (buf[i] < '0' || buf[i] > '9' || owner > 100000000) {
                    digits_only = false;
                    break;
                }
                owner = owner * 10 + (buf[i] - '0');
            }
            if (digits_only && owner == static_cast<long>(::getpid())) ::unlink(raw_lock_path);
        }
    }
    ::_exit(0);
}

// The write end of the grace watcher's pipe in event-loop mode, or -1.
std::atomic<int> grace_fd{-1};

extern "C" void on_exit_signal(int signal_number) {
    // The signal may land between a failing call and the interrupted code's look at errno, so the
    // handler has to leave errno as it found it.
    const int saved_errno = errno;
    const int fd = notify_fd.load();
    if (fd < 0) release_and_exit_raw(signal_number);
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t n;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // The grace watcher ends the process after any byte it gets, so a request to bring the window
    // forward must not reach it.
    if (signal_number != BRING_FORWARD_SIGNAL) {
        if (const int g = grace_fd.load(); g >= 0) {
            do {
                n = ::write(g, &byte, 1);
            } while (n < 0 && errno == EINTR);
        }
    }
    errno = saved_errno;
}

void set_handlers(bool bring_forward) {
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets restartable system calls in the interrupted code carry on instead of failing
    // with EINTR.
    sa.sa_flags = SA_RESTART;
    // A refused handler is ignored: the process then keeps the default action.
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Only a loop tells this request from an exit; in plain mode it keeps its default action.
    if (bring_forward) ::sigaction(BRING_FORWARD_SIGNAL, &sa, nullptr);
}

// One watcher serves every plain-mode installation. A failed start also uses up the flag, so it is
// not tried again.
std::once_flag watcher_once;
int watcher_write_fd = -1;

// The write end is non-blocking so that a full pipe cannot hang the handler; the read end stays
// blocking so that the thread sleeps until a byte comes. Both ends stay open for the life of the
// process once the thread runs.
void start_watcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const int read_fd = fds[0];
    watcher_write_fd = fds[1];
    try {
        std::thread([read_fd] {
            for (;;) {
                unsigned char byte = 0;
                ssize_t n = ::read(read_fd, &byte, 1);
                // exit_on_signal does not return, so the lines below see only errors and end of
                // file.
                if (n == 1) exit_on_signal(byte);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the handler falls back to its own release and exit.
        ::close(fds[0]);
        ::close(fds[1]);
        watcher_write_fd = -1;
    }
}

}  // namespace

// Fills both forms of the path at the first call; a later change of the data directory has no
// effect until reset_lock_path. The mutex is not recursive, so no caller may hold it.
std::filesystem::path lock_path() {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (!taken_path) {
        taken_path = config::data_dir() / LOCK_FILE_NAME;
        const std::string s = taken_path->string();
        if (s.size() < sizeof(raw_lock_path)) {
            std::memcpy(raw_lock_path, s.c_str(), s.size() + 1);
        } else {
            // A path that does not fit is left empty rather than cut, since a cut path could name
            // another file; the handler then skips the removal.
            raw_lock_path[0] = '\0';
        }
    }
    return *taken_path;
}

long read_lock_pid() {
    const std::filesystem::path path = lock_path();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return 0;
        }
        // Bounds the memory used on an oversized file: at most 4096 + 256 bytes are gathered
        // before reading stops.
        if (n == 0 || text.size() > 4096) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_owner(text);
}

// Signal 0 only tests for existence. Zero and negative ids would address process groups, and an id
// above INT_MAX would change its value in the cast, so both are refused first.
bool pid_alive(long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // exists, but belongs to someone else
}

std::optional<long> try_acquire_app_lock(bool force) {
    // The directory must exist before the guard can open it and the temporary file can be created
    // in it.
    config::ensure_data_dirs();
    const std::filesystem::path path = lock_path();
    const long self = static_cast<long>(::getpid());
    {
        DirectoryGuard guard(path.parent_path());
        const long old = read_lock_pid();
        // The process's own id counts as free: it comes from a repeated call, or from an old lock
        // whose number this process happened to be given.
        if (old != 0 && old != self) {
            if (pid_alive(old)) {
                if (!force) return old;
                log()->warn("Forcing start — previous PID {} may still be alive", old);
            } else {
                log()->info("Clearing stale lock from dead PID {}", old);
                ::unlink(path.c_str());  // a failure shows when the new lock is written
            }
        }
        write_lock_file(path, self);
    }
    // Repeated calls register the exit action once. A refused start returns earlier and never gets
    // here.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(release_at_exit); });
    return std::nullopt;
}

void acquire_app_lock(bool force) {
    if (const auto owner = try_acquire_app_lock(force)) {
        std::cerr << refused_start_message(*owner) << std::flush;
        std::exit(1);
    }
}

void release_app_lock() noexcept {
    try {
        const std::filesystem::path path = lock_path();
        DirectoryGuard guard(path.parent_path());
        // The test and the removal share one guard; otherwise a forced start could write its id
        // between them and lose its new lock to this unlink.
        if (read_lock_pid() == static_cast<long>(::getpid())) ::unlink(path.c_str());
    } catch (...) {  // never fails
    }
}

std::string start_command() {
    std::string program = "tavrin";
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Falls back to the bare name when the link cannot be read. A path such as "/opt/my
    // apps/tavrin" is put in double quotes so that the shell takes it as one word.
    if (!ec && !exe.empty()) program = exe.string();
    if (program.find_first_of(" \t'\"") != std::string::npos) program = "\"" + program + "\"";
    return program;
}

std::string stuck_command(long owner_pid) {
    const std::string old = std::to_string(owner_pid);
#ifdef _WIN32
    return "taskkill /PID " + old + " /F";
#else
    return "kill " + old;
#endif
}

std::string refused_start_message(long owner_pid) {
    const std::string old = std::to_string(owner_pid);
    return "TAVRIN is already running (PID " + old + ").\n" +
           "Close that window, or press Ctrl+C in its terminal.\n" +
           "If it is stuck:  " + stuck_command(owner_pid) + "\n" +
           "Then start again. To force this instance:  " + start_command() + " --force\n";
}

void install_signal_handlers() {
    (void)lock_path();  // the handler's fallback needs the path ready
    // The order matters: the watcher starts, its pipe is published, and only then are the handlers
    // set, so a signal arriving in between finds a reader. Without a watcher notify_fd keeps its
    // earlier value, -1 at first.
    std::call_once(watcher_once, start_watcher);
    if (watcher_write_fd >= 0) notify_fd.store(watcher_write_fd);
    set_handlers(false);
}

namespace {

// In event-loop mode the loop ends the process; when it does not within the grace time (its
// thread is stuck, on a database server that stopped answering or anything else), this
// watcher does, so an exit signal always ends the program.
void start_grace_watcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        const int read_fd = fds[0];
        try {
            std::thread([read_fd] {
                for (;;) {
                    unsigned char byte = 0;
                    const ssize_t n = ::read(read_fd, &byte, 1);
                    if (n < 0 && errno == EINTR) continue;
                    if (n != 1) return;
                    // Used as a sleep: no events are asked for, so further bytes in the pipe do
                    // not end the wait or lengthen it. If the process has ended by then, this
                    // thread is gone with it.
                    pollfd never{read_fd, 0, 0};
                    ::poll(&never, 1, static_cast<int>(EXIT_GRACE.count()));
                    log()->warn("the window did not end within {} ms of the signal", EXIT_GRACE.count());
                    exit_on_signal(byte);
                }
            }).detach();
            // Published only once the thread exists, so the handler never writes to a pipe that
            // nobody reads.
            grace_fd.store(fds[1]);
        } catch (const std::system_error&) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    });
}

}  // namespace

void install_signal_handlers(int fd) {
    (void)lock_path();
    start_grace_watcher();
    notify_fd.store(fd);
    set_handlers(true);
}

bool request_bring_forward(long pid) {
    // Id 0 or a negative one would signal a whole process group, and a process has no need to
    // signal itself. Below, a link that cannot be read, as when the process has ended, also gives
    // false.
    if (pid <= 0 || pid > INT_MAX || pid == static_cast<long>(::getpid())) return false;
    std::error_code a, b;
    const auto mine = std::filesystem::read_symlink("/proc/self/exe", a);
    const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", b);
    if (a || b || mine != theirs) return false;
    return ::kill(static_cast<pid_t>(pid), BRING_FORWARD_SIGNAL) == 0;
}

void exit_on_signal(int signal_number) {
    // No dump tool outlives the program, and no options file it was given stays on disk.
    utils::run_exit_cleanup();
    try {
        auto logger = log();
        logger->info("Received signal {} — exiting", signal_number);
        // Released before the flush, so a log that fails to flush cannot keep the lock. If logging
        // throws, the catch block releases it; a second release finds no lock of its own and does
        // nothing.
        release_app_lock();
        logger->flush();
    } catch (...) {
        release_app_lock();
    }
    // _exit runs no exit actions and flushes no C streams, so buffered output would be lost
    // without this.
    std::fflush(nullptr);
    ::_exit(0);
}

namespace detail {

// The handler's copy keeps the old path until the next lock_path call fills both again.
void reset_lock_path() {
    std::lock_guard<std::mutex> lock(path_mutex);
    taken_path.reset();
}

}  // namespace detail

}  // namespace tavrin::runtime
