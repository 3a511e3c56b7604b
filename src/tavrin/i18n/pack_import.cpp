// Import of a language pack from a ZIP file into the overlay folder.
//
// The archive is outside input: every entry name is checked before anything is read, sizes are
// capped, and the whole pack is read and validated in memory. Only then is it written to a
// staging folder beside the target and swapped in with renames, so a refused or broken pack
// leaves the installed overlay as it was.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/utils/text.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::i18n {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct Entry {
    zip_uint64_t index = 0;
    std::vector<std::string> parts;  // path components, split on "/" and "\"
    std::string name;                // as stored, for messages
};

[[noreturn]] void refuse(const char* code) { throw LocalePackError(code); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_json_extension(const std::string& name) { return utils::text::iends_with_ascii(name, ".json"); }

// The components of a stored name, or nullopt when the name could climb out of the target
// folder or name another drive: absolute names, ":" anywhere (drive letters, alternate streams),
// empty, "." and ".." components. A trailing separator (a folder entry) is allowed.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
    if (name.empty() || is_separator(name.front())) return std::nullopt;
    if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (is_separator(name.back())) name.remove_suffix(1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        std::string part(name.substr(start, end - start));
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.push_back(std::move(part));
        if (end >= name.size()) break;
        start = end + 1;
    }
    return parts;
}

std::string read_entry(zip_t* zip, const Entry& entry, std::uint64_t& budget) {
    ZipFilePtr file(zip_fopen_index(zip, entry.index, 0));
    if (!file) throw std::runtime_error("Cannot read " + entry.name + ": " + zip_strerror(zip));
    std::string data;
    char buf[16384];
    while (true) {
        const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
        if (n < 0) throw std::runtime_error("Cannot read " + entry.name + ": " + zip_file_strerror(file.get()));
        if (n == 0) break;
        // The sizes in the directory were checked already; this holds even if they lie.
        if (static_cast<std::uint64_t>(n) > budget) refuse("unsafe");
        budget -= static_cast<std::uint64_t>(n);
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// A new empty folder in `parent` whose name starts with `prefix`.
fs::path make_unique_dir(const fs::path& parent, const std::string& prefix) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = parent / (prefix + std::to_string(rd()));
        if (fs::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("Cannot create a staging folder in " + parent.string());
}

// Removes a folder when the import leaves, whatever way it leaves.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + path.string());
}

bool inside(const fs::path& dir, const fs::path& target) {
    const fs::path rel = target.lexically_normal().lexically_relative(dir.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

}  // namespace

std::string import_language_pack(const fs::path& zip_path) {
    std::error_code ec;
    if (!fs::is_regular_file(zip_path, ec)) refuse("not_found");
    const fs::path overlay = ensure_user_locales_dir();

    int open_error = 0;
    const std::string zip_name = zip_path.string();
    ZipPtr zip(zip_open(zip_name.c_str(), ZIP_RDONLY, &open_error));
    if (!zip) {
        zip_error_t err;
        zip_error_init_with_code(&err, open_error);
        std::string message = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw std::runtime_error("Cannot open " + zip_path.string() + ": " + message);
    }

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) throw std::runtime_error("Cannot read " + zip_path.string());
    if (static_cast<std::uint64_t>(count) > MAX_PACK_ENTRIES) refuse("unsafe");

    // 1. List and check every name; nothing is read yet.
    std::vector<Entry> files;
    std::size_t file_entries = 0;
    bool unsafe = false;
    std::uint64_t declared = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) {
            throw std::runtime_error("Cannot read " + zip_path.string() + ": " + zip_strerror(zip.get()));
        }
        const std::string name = st.name;
        const bool folder = !name.empty() && is_separator(name.back());
        if (!folder) ++file_entries;
        auto parts = safe_parts(name);
        if (!parts) {
            unsafe = true;
            continue;
        }
        if (folder) continue;
        if (st.valid & ZIP_STAT_SIZE) {
            // Checked without overflow: the directory's sizes are the archive's own claims.
            declared = st.size > MAX_PACK_BYTES - std::min(declared, MAX_PACK_BYTES) ? MAX_PACK_BYTES + 1
                                                                                     : declared + st.size;
        }
        files.push_back(Entry{i, std::move(*parts), name});
    }
    if (file_entries == 0) refuse("empty");
    if (unsafe || declared > MAX_PACK_BYTES) refuse("unsafe");

    // 2. The language: the first top folder named by a language code, else the archive's own
    // name when it holds only JSON files at its root.
    std::string code;
    for (const Entry& e : files) {
        if (e.parts.size() >= 2 && is_valid_lang_code(e.parts.front())) {
            code = e.parts.front();
            break;
        }
    }
    if (code.empty()) {
        const bool all_root_json = std::all_of(files.begin(), files.end(), [](const Entry& e) {
            return e.parts.size() == 1 && has_json_extension(e.parts.front());
        });
        const std::string stem = utils::text::to_lower_ascii(zip_path.stem().string());
        if (!all_root_json || !is_valid_lang_code(stem)) refuse("no_lang_folder");
        code = stem;
    }

    // 3. Read the pack files (folders below the language folder flattened, root JSON files as
    // they are); a later entry of the same name replaces an earlier one.
    std::map<std::string, std::string> pack;
    std::uint64_t budget = MAX_PACK_BYTES;
    for (const Entry& e : files) {
        const bool in_lang_folder = e.parts.size() >= 2 && e.parts.front() == code;
        const bool root_json = e.parts.size() == 1 && has_json_extension(e.parts.front());
        if (!in_lang_folder && !root_json) continue;
        const std::string& saved = e.parts.back();
        if (!has_json_extension(saved)) continue;
        std::string data = read_entry(zip.get(), e, budget);
        // Loaded here exactly as the overlay will be loaded, so a pack that could not be
        // loaded never replaces the installed one.
        try {
            (void)pack_file_texts(data);
        } catch (const std::exception&) {
            refuse("bad_json");
        }
        pack.insert_or_assign(saved, std::move(data));
    }
    if (pack.empty()) refuse("no_json");
    zip.reset();

    // 4. Stage beside the target, then swap the folders.
    const fs::path target = overlay / code;
    if (!inside(overlay, target)) refuse("unsafe");
    const fs::path staging = make_unique_dir(overlay, "." + code + ".import-");
    RemoveOnExit remove_staging(staging);
    for (const auto& [name, data] : pack) {
        const fs::path file = staging / name;
        if (!inside(staging, file) || file.parent_path() != staging) refuse("unsafe");
        write_file(file, data);
    }

    fs::path old;
    if (fs::exists(fs::symlink_status(target))) {
        old = overlay / ("." + code + ".old-" + std::to_string(std::random_device{}()));
        fs::rename(target, old);
    }
    try {
        fs::rename(staging, target);
    } catch (...) {
        if (!old.empty()) {
            std::error_code restore_ec;
            fs::rename(old, target, restore_ec);
        }
        throw;
    }
    if (!old.empty()) {
        std::error_code remove_ec;
        fs::remove_all(old, remove_ec);  // a leftover hidden folder is never loaded
    }

    reload_locales();
    return code;
}

}  // namespace tavrin::i18n
