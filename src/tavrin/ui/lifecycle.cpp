/*
 * Gives the entry code one place to reach the instance lock, signal handling, start and close
 * backups and descriptor flags. Most calls pass straight to the runtime module; the backup call
 * adds a catch, and the descriptor walk is done here.
 */
#include "tavrin/ui/lifecycle.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/runtime.hpp"
#include "tavrin/services/db_backup.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tavrin::ui::lifecycle {

namespace fs = std::filesystem;

fs::path lock_path() { return runtime::lock_path(); }

bool acquire_app_lock(bool force, std::string& message) {
    // A returned owner means refusal; on success `message` is left untouched.
    if (auto owner = runtime::try_acquire_app_lock(force)) {
        message = runtime::refused_start_message(*owner);
        return false;
    }
    return true;
}

std::string refused_start_text(long owner_pid) {
    return i18n::t("common.already_running", {{"pid", owner_pid},
                                              {"stuck", runtime::stuck_command(owner_pid)},
                                              {"program", runtime::start_command()}});
}

void release_app_lock() { runtime::release_app_lock(); }

void install_signal_pipe(int write_fd) { runtime::install_signal_handlers(write_fd); }

void exit_on_signal(int signal_number) { runtime::exit_on_signal(signal_number); }

std::optional<fs::path> maybe_auto_backup(std::string_view trigger) {
    try {
        return services::db_backup::maybe_auto_backup(trigger);
    } catch (const std::exception& e) {
        // A failed backup must not stop the start or close around it, so the caller gets the same
        // empty result as when none was made.
        logging_setup::get_logger("tavrin")->error("automatic backup ({}) failed: {}", trigger, e.what());
        return std::nullopt;
    }
}

void mark_descriptors_cloexec() {
    std::error_code ec;
    // With the error code, a missing /proc gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        // Standard input, output and error stay inheritable for child processes.
        if (!end || *end != '\0' || fd <= 2) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace tavrin::ui::lifecycle
