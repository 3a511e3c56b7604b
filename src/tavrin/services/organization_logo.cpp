/*
 * Copies picked image files into the logo folder, turns stored paths back into files there, and
 * clears or deletes them. Storing tests the permission, reads the size from the file's header,
 * applies the size limit and only then copies, so a refused file leaves nothing behind. It does
 * not touch the database: the caller receives the new path and the old one and writes the profile
 * row itself. The public store, resolve and clear functions are thin wrappers over shared helpers,
 * and the resolve and clear ones differ only in the column they name.
 */
#include "tavrin/services/organization_logo.hpp"

#include "tavrin/config.hpp"
#include "tavrin/error.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/ids.hpp"
#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tavrin::services::organization_logo {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("tavrin.organization_logo"); }

// Big-endian, for PNG; the little-endian readers below serve GIF, BMP and WebP. Bytes are widened
// before the shift because a byte promoted to int could overflow when shifted by 24. The bytes 00
// 00 02 80 give 640.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t le24(const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const unsigned char* p) { return le24(p) | (std::uint32_t{p[3]} << 24); }

using Size = std::pair<std::int64_t, std::int64_t>;

// A JPEG's size from its first frame header, walking the marker segments.
std::optional<Size> jpeg_size(std::istream& in) {
    unsigned char b[9];
    in.seekg(2);
    // The cap bounds the work on a file made of a great many tiny segments; running out counts as
    // unreadable.
    for (int segments = 0; segments < 10'000; ++segments) {
        // A segment must open with 0xFF. A skip beyond the end of the file is also caught here, as
        // the next read fails.
        if (!in.read(reinterpret_cast<char*>(b), 2) || b[0] != 0xFF) return std::nullopt;
        unsigned char marker = b[1];
        while (marker == 0xFF) {  // fill bytes
            if (!in.read(reinterpret_cast<char*>(&marker), 1)) return std::nullopt;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (!in.read(reinterpret_cast<char*>(b), 2)) return std::nullopt;
        const int length = (b[0] << 8) | b[1];
        // The length counts its own two bytes, so a smaller value is damage and would make the
        // skip below go backwards. A length of 16 skips 14 more bytes.
        if (length < 2) return std::nullopt;
        // The frame headers lie in C0 to CF, but C4, C8 and CC in that range are not frames and
        // hold no size.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Seven is the two length bytes plus the five read here: sample precision, height and
            // width.
            if (length < 7 || !in.read(reinterpret_cast<char*>(b), 5)) return std::nullopt;
            // The file gives height before width, so the pair is swapped: 08 01 E0 02 80 becomes
            // 640 by 480.
            return Size{(b[3] << 8) | b[4], (b[1] << 8) | b[2]};
        }
        in.seekg(length - 2, std::ios::cur);
    }
    return std::nullopt;
}

// A GIF's size: its logical screen grown to hold every frame, since a decoder allocates for a
// frame as the frame itself says, whatever the screen claims. Walks the blocks up to the trailer
// (or the end of the file, or a byte that starts no block, where decoders stop too).
std::optional<Size> gif_size(std::istream& in) {
    unsigned char lsd[7];
    // Goes back to just after the six-byte signature, since the caller has already read further.
    in.seekg(6);
    if (!in.read(reinterpret_cast<char*>(lsd), sizeof lsd)) return std::nullopt;
    std::int64_t width = le16(lsd);
    std::int64_t height = le16(lsd + 2);
    const auto skip_table = [&](unsigned char packed) {
        // The top bit says a colour table follows, and the low three bits n give 2^(n+1) entries
        // of three bytes: 0xF7 skips 3 * 256 = 768 bytes.
        if (packed & 0x80) in.seekg(3 * (std::streamoff{2} << (packed & 0x07)), std::ios::cur);
    };
    // Data comes as a length byte followed by that many bytes, until a length of 0. Returns false
    // when the file ends first.
    const auto skip_sub_blocks = [&]() -> bool {
        for (;;) {
            const int n = in.get();
            if (n == std::char_traits<char>::eof()) return false;
            if (n == 0) return true;
            in.seekg(n, std::ios::cur);
        }
    };
    skip_table(lsd[4]);
    for (;;) {
        const int block = in.get();
        // A file cut short keeps the size gathered so far instead of being refused.
        if (block == std::char_traits<char>::eof() || block == 0x3B) break;
        if (block == 0x21) {
            // An extension has one label byte before its sub-blocks.
            if (in.get() == std::char_traits<char>::eof() || !skip_sub_blocks()) break;
        } else if (block == 0x2C) {
            unsigned char d[9];
            if (!in.read(reinterpret_cast<char*>(d), sizeof d)) break;
            // Left offset plus frame width: a frame 80 wide at offset 50 grows a screen of 100 to
            // 130.
            width = std::max(width, std::int64_t{le16(d)} + le16(d + 4));
            height = std::max(height, std::int64_t{le16(d + 2)} + le16(d + 6));
            skip_table(d[8]);
            // The byte passed over is the LZW code size, which stands before the frame's data.
            if (in.get() == std::char_traits<char>::eof() || !skip_sub_blocks()) break;
        } else {
            break;
        }
    }
    return Size{width, height};
}

StoredImage store_image(const domain::SessionUser& user, const fs::path& source, std::optional<std::string> old_path) {
    domain::require(user, domain::MANAGE_SETTINGS);
    (void)fs::file_size(source);  // a missing source fails as its copy would
    const auto size = image_dimensions(source);
    if (!size) throw tavrin::Error(ERR_IMAGE_UNREADABLE);
    if (!image_size_allowed(size->first, size->second)) throw tavrin::Error(ERR_IMAGE_TOO_LARGE);
    const fs::path dir = company_logos_dir();
    std::string name = utils::new_uuid();
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    const fs::path target = dir / (name + stored_extension(source));
    try {
        fs::copy_file(source, target, fs::copy_options::none);
        fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
        fs::last_write_time(target, fs::last_write_time(source));
    } catch (...) {
        // The error_code form keeps a failed clean-up from replacing the exception being rethrown.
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

std::optional<std::string> clear_field(db::Session& session, const domain::SessionUser& user, db::Record& organization,
                                       std::string_view column) {
    domain::require(user, domain::MANAGE_SETTINGS);
    // Taken before the record is changed below, as it is what the caller needs to delete the file.
    std::optional<std::string> old = organization.get_opt_text(column);
    db::update(session, db::models::organization(), organization.id(), db::Record{{std::string(column), db::Value{}}});
    // The update goes by id, so the caller's own record is brought into line separately.
    organization.set(column, db::Value{});
    // An empty text names no file, so the caller is told there is nothing to delete.
    if (old && old->empty()) old.reset();
    return old;
}

// A name that is a plain file name of the folder: no separators, no "." or "..", no control
// or other odd characters.
bool is_plain_name(std::string_view name) {
    // "." and ".." are made of permitted characters and so must be refused by name.
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

}  // namespace

bool image_size_allowed(std::int64_t width, std::int64_t height) {
    // The sides are tested before the product, which therefore stays at or below 16,384 * 16,384
    // and cannot overflow. 8,000 by 4,000 is exactly the pixel limit and passes; 8,000 by 4,001
    // does not.
    return width > 0 && height > 0 && width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE &&
           width * height <= MAX_IMAGE_PIXELS;
}

std::optional<std::pair<std::int64_t, std::int64_t>> image_dimensions(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char h[30] = {};
    if (!in.read(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    // Two bytes settle a JPEG, whose size sits at no fixed offset and has to be searched for.
    if (h[0] == 0xFF && h[1] == 0xD8) return jpeg_size(in);
    in.read(reinterpret_cast<char*>(h + 2), sizeof h - 2);
    // A short file makes the read fail but still leaves its bytes in h; each branch below tests
    // `got` against the last byte it uses.
    const auto got = static_cast<std::size_t>(in.gcount()) + 2;
    static constexpr unsigned char PNG[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // IHDR has to be the first chunk: its type is at offset 12, its width at 16 and its height at
    // 20, hence 24 bytes.
    if (got >= 24 && std::equal(std::begin(PNG), std::end(PNG), h) && std::memcmp(h + 12, "IHDR", 4) == 0) {
        return Size{be32(h + 16), be32(h + 20)};
    }
    if (got >= 10 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0)) {
        // A GIF under 30 bytes has left the stream failed, and the seek in gif_size would fail too
        // without this.
        in.clear();
        return gif_size(in);
    }
    if (got >= 26 && h[0] == 'B' && h[1] == 'M') {
        // Widened before it is negated, since the lowest 32-bit value has no positive counterpart
        // in 32 bits. A height of -480 gives 480.
        const auto height = static_cast<std::int32_t>(le32(h + 22));  // negative: stored top-down
        return Size{static_cast<std::int32_t>(le32(h + 18)), height < 0 ? -std::int64_t{height} : height};
    }
    if (got >= 30 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) {
        // The low 14 bits are the size; the upper two are a scaling hint and are masked off.
        if (std::memcmp(h + 12, "VP8 ", 4) == 0) return Size{le16(h + 26) & 0x3FFF, le16(h + 28) & 0x3FFF};
        if (std::memcmp(h + 12, "VP8L", 4) == 0) {
            // Width and height are packed as 14 bits each, both stored less one: 639 in the low
            // bits means 640.
            const std::uint32_t bits = le32(h + 21);
            return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
        }
        // Two 24-bit values, also stored less one; the second ends at byte 30, the full length of
        // h.
        if (std::memcmp(h + 12, "VP8X", 4) == 0) return Size{std::int64_t{le24(h + 24)} + 1, std::int64_t{le24(h + 27)} + 1};
    }
    return std::nullopt;
}

fs::path company_logos_dir() {
    const fs::path dir = config::data_dir() / std::string(LOGO_DIR_NAME);
    fs::create_directories(dir);
    return dir;
}

std::string stored_extension(const fs::path& source) {
    // "Photo.PNG" gives ".png", while "scan.tiff" and a name without extension both give ".jpg".
    const std::string ext = utils::text::to_lower_ascii(source.extension().string());
    for (std::string_view allowed : ALLOWED_EXT) {
        if (ext == allowed) return ext;
    }
    return ".jpg";
}

StoredImage store_company_logo(const domain::SessionUser& user, const fs::path& source, std::optional<std::string> old_path) {
    return store_image(user, source, std::move(old_path));
}
StoredImage store_footer_banner(const domain::SessionUser& user, const fs::path& source, std::optional<std::string> old_path) {
    return store_image(user, source, std::move(old_path));
}
StoredImage store_signature(const domain::SessionUser& user, const fs::path& source, std::optional<std::string> old_path) {
    return store_image(user, source, std::move(old_path));
}

std::optional<fs::path> resolve_image_path(std::string_view stored_path) {
    const std::string_view trimmed = utils::text::trim(stored_path);
    if (trimmed.empty()) return std::nullopt;
    // Both separators count on every platform, so "C:\data\ab12.png" yields "ab12.png" anywhere. A
    // path ending in a separator leaves an empty name, which is refused next.
    const auto cut = trimmed.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    if (!is_plain_name(name)) return std::nullopt;
    std::error_code ec;
    // Built without company_logos_dir(), so a look-up never creates the folder; when it is missing
    // the result is nullopt.
    const fs::path candidate = config::data_dir() / std::string(LOGO_DIR_NAME) / std::string(name);
    // Does not follow links, so a link shows up as one and fails the regular file test.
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

std::optional<std::string> clear_company_logo(db::Session& session, const domain::SessionUser& user,
                                              db::Record& organization) {
    return clear_field(session, user, organization, "logo_path");
}
std::optional<std::string> clear_footer_banner(db::Session& session, const domain::SessionUser& user,
                                              db::Record& organization) {
    return clear_field(session, user, organization, "footer_banner_path");
}
std::optional<std::string> clear_signature(db::Session& session, const domain::SessionUser& user,
                                              db::Record& organization) {
    return clear_field(session, user, organization, "signature_path");
}

bool delete_stored_image(std::string_view path) {
    try {
        if (utils::text::trim(path).empty()) return false;
        const fs::path target{std::string(path)};
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(target, ec);
        if (ec || !fs::is_regular_file(st)) return false;
        // A bare file name has an empty parent, which canonical cannot resolve, so the current
        // directory stands in.
        const fs::path parent = fs::canonical(target.parent_path().empty() ? fs::path(".") : target.parent_path());
        const fs::path folder = fs::canonical(company_logos_dir());
        // The folders must be equal, so a file in a subfolder of the image folder is left alone
        // too.
        if (parent != folder) return false;
        return fs::remove(target);
    } catch (const std::exception& e) {
        log()->debug("failed to delete old company logo: {}", e.what());
        return false;
    }
}

}  // namespace tavrin::services::organization_logo
