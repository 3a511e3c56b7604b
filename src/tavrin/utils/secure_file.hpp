// Small file helpers for settings files that may hold secrets (connection passwords, keys,
// installation PINs): they are created readable by their owner only and replaced atomically,
// so a crash never leaves a half-written file and no other user ever sees the content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::utils {

// Writes `content` to `target` through a temporary file in the same folder that is created
// with mode 0600 (never wider, not even for a moment), fsynced, renamed over `target`, and the
// folder fsynced. A symlink at `target` is replaced, not followed. On failure throws
// std::system_error; the temporary file is removed and `target` keeps its old content.
void write_private_file(const std::filesystem::path& target, std::string_view content);

// Creates `target` with `content` (0600, written in full before it appears) only when no file
// of that name exists: returns false, and changes nothing, when one does. Of several processes
// creating the same file at once exactly one gets true. Other failures throw std::system_error.
bool create_private_file(const std::filesystem::path& target, std::string_view content);

// When `path` exists and has any group or other permission bit, sets it to 0600. A missing
// file is left alone. Throws std::system_error when the file cannot be examined or restricted.
void tighten_private_file(const std::filesystem::path& path);

// The whole content of `path` as bytes, or nullopt when the file does not exist. Other errors
// (permission, a folder at the path) throw std::system_error.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace tavrin::utils
