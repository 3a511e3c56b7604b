// The single-instance lock and the interrupt/termination signals.
//
// A second main window on the same data directory would share one local database and look
// frozen, so the program takes "tavrin.lock" in the data directory at start: the file holds the
// owner's process id and a line feed. A lock naming a live process refuses the start (unless
// forced); one naming a dead process is cleared. Reading, testing and writing the lock happen
// under an advisory lock (flock) on the data directory, so two programs started at the same
// moment cannot both pass.
//
// SIGINT and SIGTERM end the process with exit status 0 after logging and releasing the lock.
// The handler itself only writes one byte to a pipe; the logging and the release run on a
// normal thread:
//  - install_signal_handlers() (plain mode) starts a small watcher thread that reads the pipe
//    and calls exit_on_signal();
//  - install_signal_handlers(fd) (event-loop mode) writes the signal's number as one byte to
//    the caller's pipe `fd`; the caller's loop (a socket notifier on the read end) reads it and
//    calls exit_on_signal(byte), or runs its own shut-down and then exit_on_signal().
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::runtime {

inline constexpr std::string_view LOCK_FILE_NAME = "tavrin.lock";

// "tavrin.lock" in the data directory, taken on first use and kept for the life of the process.
std::filesystem::path lock_path();

// The owner's id: the first whitespace-separated word of the lock file as a whole number; a
// missing, unreadable or empty file, or a first word that is not a number, reads as 0 (no owner).
long read_lock_pid();

// True when a process with this id exists (also one of another user); false for 0 or less.
bool pid_alive(long pid);

// Takes the lock. Returns nullopt when this process now owns it, or the id of the live owner
// when the start is refused (nothing is changed then). With `force` a live owner is logged as a
// WARNING and the lock is taken over. A lock of a dead process is cleared (INFO). Registers
// release_app_lock() to run at normal process end. Throws std::system_error when the lock file
// cannot be written.
std::optional<long> try_acquire_app_lock(bool force = false);

// try_acquire_app_lock(); a refused start ends the process with exit status 1 after writing
// refused_start_message() to standard error.
void acquire_app_lock(bool force = false);

// Removes the lock file when this process owns it. Any number of calls; never fails. A lock
// taken over by a forced start of another process is left alone.
void release_app_lock() noexcept;

// The four lines (each ending in a line feed) shown when a start is refused.
std::string refused_start_message(long owner_pid);
// Its parts: this program as a command (quoted when it has blanks or quotes), and how this
// platform ends a stuck process ("taskkill /PID n /F" on Windows, "kill n" elsewhere).
std::string start_command();
std::string stuck_command(long owner_pid);

// Plain mode: SIGINT and SIGTERM log "Received signal N — exiting", release the lock and end the
// process at once with status 0 (normal exit actions are not run). Calling it again is harmless.
void install_signal_handlers();

// Event-loop mode: SIGINT and SIGTERM only write the signal's number as one byte to
// `notify_fd` (the write end of a pipe the caller owns; make it non-blocking). The caller then
// calls exit_on_signal() on its own thread. Replaces an earlier plain-mode installation. When
// the caller has not ended the process EXIT_GRACE after the signal, a watcher thread calls
// exit_on_signal() itself.
inline constexpr std::chrono::milliseconds EXIT_GRACE{3000};
void install_signal_handlers(int notify_fd);

// Event-loop mode also writes this signal's number to the pipe: a request from another process
// of the program (a refused second start, the till for its customer display) to bring the
// window forward. The caller's loop handles it; it never ends the process.
inline constexpr int BRING_FORWARD_SIGNAL = SIGUSR1;

// Sends BRING_FORWARD_SIGNAL to `pid` when that process runs this same program file (so a
// stale id now used by another program is never signalled); true when it was sent.
bool request_bring_forward(long pid);

// What a received signal does: log at INFO on "tavrin.runtime", release the lock, flush the log
// and end the process immediately with exit status 0. Call from a normal thread, never from a
// signal handler.
[[noreturn]] void exit_on_signal(int signal_number);

namespace detail {

// Takes the lock path again from the current data directory (tests that change it).
void reset_lock_path();

}  // namespace detail

}  // namespace tavrin::runtime
