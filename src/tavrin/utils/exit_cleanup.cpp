/*
 * Keeps fixed tables of child process ids and private file paths, so that cleanup at exit needs no
 * memory allocation. Registering claims a slot by atomic exchange and returns its index, which the
 * caller hands back to free it; the -1 of a failed registration is ignored there.
 */
#include "tavrin/utils/exit_cleanup.hpp"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace tavrin::utils {

namespace {

constexpr int CHILD_SLOTS = 64;
std::atomic<pid_t> children[CHILD_SLOTS];

constexpr int FILE_SLOTS = 16;
enum : int { FREE = 0, FILLING = 1, READY = 2 };
// The paths count only in READY: a signal landing while they are copied finds FILLING and skips
// the slot.
struct FileSlot {
    std::atomic<int> state{FREE};
    char file[PATH_MAX];
    char dir[PATH_MAX];
};
FileSlot files[FILE_SLOTS];

bool copy_path(char* to, const std::filesystem::path& from) noexcept {
    const std::string& s = from.native();
    if (s.size() + 1 > PATH_MAX) return false;
    std::memcpy(to, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace

int register_child(pid_t pid) noexcept {
    for (int i = 0; i < CHILD_SLOTS; ++i) {
        pid_t expected = 0;
        if (children[i].compare_exchange_strong(expected, pid)) return i;
    }
    return -1;
}

void forget_child(int slot) noexcept {
    // Due once the child is reaped: the system may reuse its pid, and cleanup would then kill
    // another process.
    if (slot >= 0 && slot < CHILD_SLOTS) children[slot].store(0);
}

int register_private_file(const std::filesystem::path& file, const std::filesystem::path& dir) noexcept {
    for (int i = 0; i < FILE_SLOTS; ++i) {
        int expected = FREE;
        if (!files[i].state.compare_exchange_strong(expected, FILLING)) continue;
        if (!copy_path(files[i].file, file) || !copy_path(files[i].dir, dir)) {
            files[i].state.store(FREE);
            return -1;
        }
        files[i].state.store(READY);
        return i;
    }
    return -1;
}

void forget_private_file(int slot) noexcept {
    if (slot >= 0 && slot < FILE_SLOTS) files[slot].state.store(FREE);
}

void run_exit_cleanup() noexcept {
    for (auto& child : children) {
        const pid_t pid = child.load();
        // To kill, a pid of 0 or below means a process group, not one child.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    for (auto& slot : files) {
        if (slot.state.load() != READY) continue;
        // The file goes first, because rmdir removes only an empty folder.
        if (slot.file[0] != '\0') ::unlink(slot.file);
        if (slot.dir[0] != '\0') ::rmdir(slot.dir);
    }
}

}  // namespace tavrin::utils
