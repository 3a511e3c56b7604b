// What the program must not leave behind when a signal ends it mid-way: the children it started
// (a dump tool still talking to a server) and the private files written for them (an options
// file holding a password). Each is registered while it exists; the signal's exit paths call
// run_exit_cleanup(), which is async-signal-safe (fixed slots, kill, unlink, rmdir only).
#pragma once

#include <filesystem>

#include <sys/types.h>

namespace tavrin::utils {

// A running child; -1 when every slot is taken (the child is then only ended by its own
// parent-death signal).
int register_child(pid_t pid) noexcept;
void forget_child(int slot) noexcept;

// A private file and the folder made for it (empty: none), removed at a signal's exit; -1 when
// no slot is free or a path is too long for one.
int register_private_file(const std::filesystem::path& file, const std::filesystem::path& dir) noexcept;
void forget_private_file(int slot) noexcept;

// Kills the registered children (SIGKILL) and removes the registered files and folders.
void run_exit_cleanup() noexcept;

}  // namespace tavrin::utils
