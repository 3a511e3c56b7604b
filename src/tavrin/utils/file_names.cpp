/*
 * Builds a path inside one folder out of arbitrary text: the resolver passes the name through the
 * sanitiser, then compares resolved parents, so a link at the target that leads into another
 * folder is refused too.
 */
#include "tavrin/error.hpp"
#include "tavrin/utils/file_names.hpp"

#include <stdexcept>

namespace tavrin::utils {

namespace {

bool is_kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) out.push_back(is_kept(c) ? static_cast<char>(c) : '-');
    if (out.empty() || out == "." || out == "..") throw tavrin::Error("invalid_file_name");
    // Runs after the "." and ".." test, since it would turn ".." into "--" and hide it; "a. ."
    // becomes "a---".
    for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '-';
    return out;
}

std::filesystem::path safe_child_path(const std::filesystem::path& folder, std::string_view name) {
    namespace fs = std::filesystem;
    const fs::path target = folder / sanitize_file_name(name);
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(target, ec).parent_path();
    if (ec) throw tavrin::Error("invalid_file_name");
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec || parent != base) throw tavrin::Error("invalid_file_name");
    return target;
}

}  // namespace tavrin::utils
