// File names built from data (sale and document numbers, export titles) never leave the folder
// they are meant for: one sanitiser keeps a safe alphabet and one resolver checks the parent.
#pragma once

#include "tavrin/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::utils {

// `name` with every byte outside [A-Za-z0-9 ._-] replaced by "-" (so "/", "\", ":" and the other
// characters Windows refuses, control characters and non-ASCII bytes all become "-"), trailing
// dots and blanks turned into "-" (Windows drops them), and an empty result, "." or ".." refused
// with tavrin::Error("invalid_file_name").
std::string sanitize_file_name(std::string_view name);

// `folder` / sanitize_file_name(name), after checking that the result's parent, resolved, is
// `folder` resolved (weakly canonical, so a folder that does not exist yet is fine). Throws
// tavrin::Error("invalid_file_name") otherwise.
std::filesystem::path safe_child_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace tavrin::utils
