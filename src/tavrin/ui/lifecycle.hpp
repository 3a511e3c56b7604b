// What the entry needs of the process around it, in one place: the single-instance lock of the
// data directory, signals turned into a byte on a pipe the event loop watches, the automatic
// backups at start and close, and making every inherited descriptor close-on-exec.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::ui::lifecycle {

// "tavrin.lock" in the data directory.
std::filesystem::path lock_path();

// Takes the lock; returns false (and fills `message` with the already-running text) when a live
// other process holds it and `force` is false.
bool acquire_app_lock(bool force, std::string& message);

// The refused start's text in the current interface language, for the dialog a desktop start
// shows: the running process's number, this platform's way to end it, the forcing command.
std::string refused_start_text(long owner_pid);

// Removes the lock file when it names this process; never fails; may be called again.
void release_app_lock();

// Makes SIGINT and SIGTERM write their number as one byte to `write_fd`.
void install_signal_pipe(int write_fd);

// Logs the signal, releases the lock and ends the process with status 0.
[[noreturn]] void exit_on_signal(int signal_number);

// The automatic backup for "open", "close" or "manual": the path written, or none. Never throws.
std::optional<std::filesystem::path> maybe_auto_backup(std::string_view trigger);

// Sets FD_CLOEXEC on every descriptor above 2 of this process.
void mark_descriptors_cloexec();

}  // namespace tavrin::ui::lifecycle
