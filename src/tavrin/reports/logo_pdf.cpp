#include "tavrin/reports/logo_pdf.hpp"

#include "tavrin/logging_setup.hpp"
#include "tavrin/reports/pdf_text.hpp"
#include "tavrin/services/organization_logo.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <png.h>
#include <system_error>
#include <vector>

namespace tavrin::reports::logo_pdf {

namespace fs = std::filesystem;
namespace org_images = services::organization_logo;

namespace {

auto log() { return logging_setup::get_logger("tavrin.reports.logo_pdf"); }

enum class Kind { none, png, jpeg };

constexpr std::array<unsigned char, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::vector<unsigned char> read_head(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes(limit);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

Kind kind_of(const std::vector<unsigned char>& head) {
    if (head.size() >= 8 && std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), head.begin())) return Kind::png;
    if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Kind::jpeg;
    return Kind::none;
}

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

std::optional<PixelSize> jpeg_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t i = 2;
    while (i + 4 <= data.size()) {
        if (data[i] != 0xFF) return std::nullopt;
        const unsigned char marker = data[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        const std::uint32_t length = be16(&data[i + 2]);
        if (length < 2) return std::nullopt;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (i + 9 > data.size()) return std::nullopt;
            return PixelSize{static_cast<int>(be16(&data[i + 7])), static_cast<int>(be16(&data[i + 5]))};
        }
        i += 2 + length;
    }
    return std::nullopt;
}

// The drawn size for a pixel size: never enlarged, width limited to max_width_mm.
std::optional<std::pair<double, double>> drawn_size(PixelSize size, double max_width_mm) {
    if (size.width <= 0 || size.height <= 0) return std::nullopt;
    const double scale = std::min(1.0, pdf_text::mm(max_width_mm) / size.width);
    return std::pair{size.width * scale, size.height * scale};
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decodes the whole PNG with libpng's simplified reader, which reports errors instead of
// aborting: libharu's own PNG loader aborts the process on a damaged file, so it only ever sees
// bytes that decoded here.
std::optional<PixelSize> checked_png(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return PixelSize{static_cast<int>(image.width), static_cast<int>(image.height)};
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<PixelSize> image_pixel_size(const fs::path& path) {
    const auto head = read_head(path, 32);
    switch (kind_of(head)) {
        case Kind::png:
            return checked_png(read_all(path));
        case Kind::jpeg:
            return jpeg_size(path);
        case Kind::none:
            break;
    }
    return std::nullopt;
}

HPDF_Image load_image(HPDF_Doc doc, const fs::path& path) {
    HPDF_Image image = nullptr;
    switch (kind_of(read_head(path, 8))) {
        case Kind::png: {
            const std::string bytes = read_all(path);
            if (!checked_png(bytes)) {
                log()->debug("PNG image damaged: {}", path.string());
                return nullptr;
            }
            image = HPDF_LoadPngImageFromMem(doc, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                                             static_cast<HPDF_UINT>(bytes.size()));
            break;
        }
        case Kind::jpeg:
            image = HPDF_LoadJpegImageFromFile(doc, path.string().c_str());
            break;
        case Kind::none:
            log()->debug("image not PNG or JPEG: {}", path.string());
            return nullptr;
    }
    if (image == nullptr) {
        log()->debug("image could not be decoded (libharu error 0x{:04X}): {}",
                     static_cast<unsigned>(HPDF_GetError(doc)), path.string());
        HPDF_ResetError(doc);
    }
    return image;
}

double draw_centered_logo(HPDF_Doc doc, HPDF_Page page, const fs::path& image_path, double page_width,
                          double y_top, double max_width_mm, double gap_mm) {
    try {
        if (!is_file(image_path)) return y_top;
        HPDF_Image image = load_image(doc, image_path);
        if (image == nullptr) return y_top;
        const PixelSize pixels{static_cast<int>(HPDF_Image_GetWidth(image)),
                               static_cast<int>(HPDF_Image_GetHeight(image))};
        const auto size = drawn_size(pixels, max_width_mm);
        if (!size) return y_top;
        const auto [width, height] = *size;
        const double left = (page_width - width) / 2.0;
        const double bottom = y_top - height;
        if (HPDF_Page_DrawImage(page, image, static_cast<HPDF_REAL>(left), static_cast<HPDF_REAL>(bottom),
                                static_cast<HPDF_REAL>(width), static_cast<HPDF_REAL>(height)) != HPDF_OK) {
            HPDF_ResetError(doc);
            log()->debug("logo PDF draw skipped: draw failed");
            return y_top;
        }
        return bottom - pdf_text::mm(gap_mm);
    } catch (const std::exception& e) {
        log()->debug("logo PDF draw skipped: {}", e.what());
        return y_top;
    }
}

double draw_org_logo(HPDF_Doc doc, HPDF_Page page, const db::Record* organization, double page_width,
                     double y_top, double max_width_mm, double gap_mm) {
    const auto path = org_images::resolve_logo_path(organization);
    if (!path) return y_top;
    return draw_centered_logo(doc, page, *path, page_width, y_top, max_width_mm, gap_mm);
}

double LogoFlowable::x_in_frame(double frame_x, double frame_width) const {
    switch (align) {
        case HAlign::left:
            return frame_x;
        case HAlign::right:
            return frame_x + frame_width - width;
        case HAlign::center:
            break;
    }
    return frame_x + (frame_width - width) / 2.0;
}

bool LogoFlowable::draw(HPDF_Doc doc, HPDF_Page page, double x, double y) const {
    HPDF_Image image = load_image(doc, path);
    if (image == nullptr) return false;
    if (HPDF_Page_DrawImage(page, image, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y),
                            static_cast<HPDF_REAL>(width), static_cast<HPDF_REAL>(height)) != HPDF_OK) {
        HPDF_ResetError(doc);
        log()->debug("logo flowable skipped: draw failed");
        return false;
    }
    return true;
}

std::optional<LogoFlowable> logo_flowable(const fs::path& image_path, double max_width_mm) {
    try {
        if (!is_file(image_path)) return std::nullopt;
        const auto pixels = image_pixel_size(image_path);
        if (!pixels) {
            log()->debug("logo flowable skipped: unreadable image {}", image_path.string());
            return std::nullopt;
        }
        const auto size = drawn_size(*pixels, max_width_mm);
        if (!size) return std::nullopt;
        return LogoFlowable{image_path, size->first, size->second, HAlign::center};
    } catch (const std::exception& e) {
        log()->debug("logo flowable skipped: {}", e.what());
        return std::nullopt;
    }
}

std::optional<LogoFlowable> org_logo_flowable(const db::Record* organization, double max_width_mm) {
    const auto path = org_images::resolve_logo_path(organization);
    if (!path) return std::nullopt;
    return logo_flowable(*path, max_width_mm);
}

std::optional<LogoFlowable> org_logo_flowable_from_path(std::optional<std::string_view> stored_path,
                                                        double max_width_mm) {
    if (!stored_path || stored_path->empty()) return std::nullopt;
    const auto path = org_images::resolve_image_path(*stored_path);
    if (!path) return std::nullopt;
    return logo_flowable(*path, max_width_mm);
}

}  // namespace tavrin::reports::logo_pdf
