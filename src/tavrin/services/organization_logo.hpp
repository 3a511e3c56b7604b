// The organisation's three images (company logo, footer banner, signature): files copied into
// the "company_logos" folder of the data directory under fresh names, read back only from that
// folder, and deleted only there.
//
// The profile row names each image by a path; a path written on another till (or by other
// means) is never opened as it stands: only its file name is looked up inside the local folder.
// Replacing or clearing an image never deletes the old file itself: the operation hands back the
// old path and the caller deletes it with delete_stored_image() after the profile change has
// committed, so a failed save never leaves the profile naming a deleted file.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::services::organization_logo {

inline constexpr std::string_view LOGO_DIR_NAME = "company_logos";
// Extensions kept (lower-cased); any other, or none, is stored as ".jpg". Only a label: the bytes
// are copied unchanged.
inline constexpr std::array<std::string_view, 6> ALLOWED_EXT = {".bmp", ".gif", ".png", ".jpeg", ".webp", ".jpg"};

// The one bound of every image the program stores or decodes: at most 32 million pixels (a
// square of about 5,700 px a side) and at most 16,384 px on either side, so a crafted file
// cannot make a screen or a PDF decode gigabytes.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 32'000'000;
inline constexpr std::int64_t MAX_IMAGE_SIDE = 16'384;
bool image_size_allowed(std::int64_t width, std::int64_t height);

// Width and height from the header of a PNG, JPEG, GIF, BMP or WebP file, read without decoding
// it; nullopt for a file that is none of these or whose header is damaged. A GIF's is the box
// that holds its logical screen and every frame, each frame placed where it says.
std::optional<std::pair<std::int64_t, std::int64_t>> image_dimensions(const std::filesystem::path& file);

// Codes of tavrin::Error from storing an image.
inline constexpr std::string_view ERR_IMAGE_UNREADABLE = "image_unreadable";
inline constexpr std::string_view ERR_IMAGE_TOO_LARGE = "image_too_large";

// The image folder, created (with parents) when missing.
std::filesystem::path company_logos_dir();

// The stored file's extension for a picked file name.
std::string stored_extension(const std::filesystem::path& source);

struct StoredImage {
    std::string path;                     // full path of the new copy
    std::optional<std::string> replaced;  // the old_path given, to delete after the commit
};

// Copies `source` (bytes, modification time, permission bits) into the folder under 32 hex
// digits of a new UUID plus stored_extension(). A file whose size cannot be read from its header
// throws "image_unreadable", one beyond image_size_allowed "image_too_large", both before
// anything is copied. Needs "manage_settings" (domain::PermissionError). A failing copy throws std::filesystem::filesystem_error and leaves no
// partial copy.
StoredImage store_company_logo(const domain::SessionUser& user, const std::filesystem::path& source,
                               std::optional<std::string> old_path = std::nullopt);
StoredImage store_footer_banner(const domain::SessionUser& user, const std::filesystem::path& source,
                                std::optional<std::string> old_path = std::nullopt);
StoredImage store_signature(const domain::SessionUser& user, const std::filesystem::path& source,
                            std::optional<std::string> old_path = std::nullopt);

// The local file a stored path stands for: the path's last name (after "/" or "\"), when it is
// a plain file name, inside the image folder, naming a regular file (not a link). nullopt for an
// empty path or anything else.
std::optional<std::filesystem::path> resolve_image_path(std::string_view stored_path);

// The organisation's image, by resolve_image_path of its field; nullopt without an organisation.
std::optional<std::filesystem::path> resolve_logo_path(const db::Record* organization);
std::optional<std::filesystem::path> resolve_footer_banner_path(const db::Record* organization);
std::optional<std::filesystem::path> resolve_signature_path(const db::Record* organization);

// Sets the field to null on the row (written in the caller's unit of work; nothing is queued for
// sync) and on `organization`, and returns the path it held, for delete_stored_image() after the
// commit. Needs "manage_settings".
std::optional<std::string> clear_company_logo(db::Session& session, const domain::SessionUser& user,
                                              db::Record& organization);
std::optional<std::string> clear_footer_banner(db::Session& session, const domain::SessionUser& user,
                                              db::Record& organization);
std::optional<std::string> clear_signature(db::Session& session, const domain::SessionUser& user,
                                              db::Record& organization);

// Removes the file only when it is a regular file directly in the image folder (links and
// relative steps resolved on both sides); anything else is left alone. Never throws; a failure
// is logged at debug level. Returns true when a file was removed.
bool delete_stored_image(std::string_view path);

}  // namespace tavrin::services::organization_logo
