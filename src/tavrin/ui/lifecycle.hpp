// What the entry needs of the process around it: the single-instance lock of the data
// directory, signals turned into a byte on a pipe the event loop watches, the automatic backups
// at start and close, and making every inherited descriptor close-on-exec. The entry calls only
// these, so their implementation can move into the core without touching the entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::ui::lifecycle {

// "tavrin.lock" in the data directory.
std::filesystem::path lock_path();

// The owner process id in the lock file (0 for none or unreadable).
long read_lock_owner();

// Whether a process id names a live process (signal 0; permission refused counts as alive).
bool process_alive(long pid);

// Takes the lock; returns false (and fills `message`) when a live other process holds it and
// `force` is false. A stale lock is cleared; with force a live owner's lock is taken over.
bool acquire_app_lock(bool force, std::string& message);

// Removes the lock file when it names this process; never fails; may be called again.
void release_app_lock();

// Makes SIGINT and SIGTERM write their number as one byte to `write_fd` (the handler does
// nothing else). Returns false when a handler could not be installed.
bool install_signal_pipe(int write_fd);

// The automatic backup for "open", "close" or "manual": the path written, or none. Never throws.
std::optional<std::filesystem::path> maybe_auto_backup(std::string_view trigger);

// Sets FD_CLOEXEC on every descriptor above 2 of this process.
void mark_descriptors_cloexec();

}  // namespace tavrin::ui::lifecycle
