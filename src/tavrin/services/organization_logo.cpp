#include "tavrin/services/organization_logo.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/ids.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <system_error>

namespace tavrin::services::organization_logo {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("tavrin.organization_logo"); }

StoredImage store_image(const fs::path& source, std::optional<std::string> old_path) {
    const fs::path dir = company_logos_dir();
    std::string name = utils::new_uuid();
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    const fs::path target = dir / (name + stored_extension(source));
    try {
        fs::copy_file(source, target, fs::copy_options::none);
        fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
        fs::last_write_time(target, fs::last_write_time(source));
    } catch (...) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }
    return StoredImage{target.string(), std::move(old_path)};
}

std::optional<fs::path> resolve_field(const db::Record* organization, std::string_view column) {
    if (organization == nullptr) return std::nullopt;
    const auto stored = organization->get_opt_text(column);
    if (!stored) return std::nullopt;
    return resolve_image_path(*stored);
}

std::optional<std::string> clear_field(db::Session& session, db::Record& organization, std::string_view column) {
    std::optional<std::string> old = organization.get_opt_text(column);
    db::update(session, db::models::organization(), organization.id(), db::Record{{std::string(column), db::Value{}}});
    organization.set(column, db::Value{});
    if (old && old->empty()) old.reset();
    return old;
}

// A name that is a plain file name of the folder: no separators, no "." or "..", no control
// or other odd characters.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

}  // namespace

fs::path company_logos_dir() {
    const fs::path dir = config::data_dir() / std::string(LOGO_DIR_NAME);
    fs::create_directories(dir);
    return dir;
}

std::string stored_extension(const fs::path& source) {
    const std::string ext = utils::text::to_lower_ascii(source.extension().string());
    for (std::string_view allowed : ALLOWED_EXT) {
        if (ext == allowed) return ext;
    }
    return ".jpg";
}

StoredImage store_company_logo(const fs::path& source, std::optional<std::string> old_path) {
    return store_image(source, std::move(old_path));
}
StoredImage store_footer_banner(const fs::path& source, std::optional<std::string> old_path) {
    return store_image(source, std::move(old_path));
}
StoredImage store_signature(const fs::path& source, std::optional<std::string> old_path) {
    return store_image(source, std::move(old_path));
}

std::optional<fs::path> resolve_image_path(std::string_view stored_path) {
    const std::string_view trimmed = utils::text::trim(stored_path);
    if (trimmed.empty()) return std::nullopt;
    const auto cut = trimmed.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    if (!is_plain_name(name)) return std::nullopt;
    std::error_code ec;
    const fs::path candidate = config::data_dir() / std::string(LOGO_DIR_NAME) / std::string(name);
    const fs::file_status st = fs::symlink_status(candidate, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    return candidate;
}

std::optional<fs::path> resolve_logo_path(const db::Record* organization) {
    return resolve_field(organization, "logo_path");
}
std::optional<fs::path> resolve_footer_banner_path(const db::Record* organization) {
    return resolve_field(organization, "footer_banner_path");
}
std::optional<fs::path> resolve_signature_path(const db::Record* organization) {
    return resolve_field(organization, "signature_path");
}

std::optional<std::string> clear_company_logo(db::Session& session, db::Record& organization) {
    return clear_field(session, organization, "logo_path");
}
std::optional<std::string> clear_footer_banner(db::Session& session, db::Record& organization) {
    return clear_field(session, organization, "footer_banner_path");
}
std::optional<std::string> clear_signature(db::Session& session, db::Record& organization) {
    return clear_field(session, organization, "signature_path");
}

bool delete_stored_image(std::string_view path) {
    try {
        if (utils::text::trim(path).empty()) return false;
        const fs::path target{std::string(path)};
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(target, ec);
        if (ec || !fs::is_regular_file(st)) return false;
        const fs::path parent = fs::canonical(target.parent_path().empty() ? fs::path(".") : target.parent_path());
        const fs::path folder = fs::canonical(company_logos_dir());
        if (parent != folder) return false;
        return fs::remove(target);
    } catch (const std::exception& e) {
        log()->debug("failed to delete old company logo: {}", e.what());
        return false;
    }
}

}  // namespace tavrin::services::organization_logo
