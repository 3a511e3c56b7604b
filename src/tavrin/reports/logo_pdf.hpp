// Putting an image (the organisation logo, a signature) on PDF pages drawn with libharu. An image
// is never enlarged, only shrunk to a maximum width (its height follows the aspect ratio); one
// pixel counts as one point. A missing, empty or unreadable image is skipped, never failing the
// print-out. libharu decodes PNG (with its transparency as a soft mask) and JPEG; other formats
// are skipped.
//
// Two ways:
//  - draw_centered_logo / draw_org_logo: straight onto a page, centred on the page width, for the
//    fixed-layout print-outs (receipt, shift and range report PDFs).
//  - logo_flowable / org_logo_flowable / org_logo_flowable_from_path: a measured block (width and
//    height in points, horizontal alignment) that a flowing layout places and then draws.
#pragma once

#include "tavrin/db/base.hpp"

#include <hpdf.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::reports::logo_pdf {

inline constexpr double DEFAULT_MAX_WIDTH_MM = 40.0;
inline constexpr double DEFAULT_GAP_MM = 4.0;

struct PixelSize {
    int width = 0;
    int height = 0;
};

// The pixel size of a PNG (decoded in full, so a damaged file gives nullopt) or a JPEG (from its
// header); nullopt for a missing file or another format.
std::optional<PixelSize> image_pixel_size(const std::filesystem::path& path);

// The image loaded into `doc` (PNG or JPEG, told apart by content, not by extension), or null.
// A failure is logged at debug level and the document's error state is reset, so the document
// stays usable.
HPDF_Image load_image(HPDF_Doc doc, const std::filesystem::path& path);

// Draws the image centred on `page_width` with its top edge at `y_top` (points, y up), at most
// max_width_mm wide. Returns the image's bottom edge minus gap_mm, or y_top when nothing was
// drawn.
double draw_centered_logo(HPDF_Doc doc, HPDF_Page page, const std::filesystem::path& image_path,
                          double page_width, double y_top, double max_width_mm = DEFAULT_MAX_WIDTH_MM,
                          double gap_mm = DEFAULT_GAP_MM);

// The organisation's logo (organization_logo::resolve_logo_path) drawn as above; y_top when the
// organisation is null or has no readable logo.
double draw_org_logo(HPDF_Doc doc, HPDF_Page page, const db::Record* organization, double page_width,
                     double y_top, double max_width_mm = DEFAULT_MAX_WIDTH_MM, double gap_mm = DEFAULT_GAP_MM);

enum class HAlign { left, center, right };

// An image block for a flowing layout: its drawn size in points and its horizontal alignment in
// the frame (centred unless the caller changes it).
struct LogoFlowable {
    std::filesystem::path path;
    double width = 0;   // points
    double height = 0;  // points
    HAlign align = HAlign::center;

    // The x of the block's left edge in a frame starting at frame_x and frame_width wide.
    double x_in_frame(double frame_x, double frame_width) const;
    // Draws the image with its lower-left corner at (x, y) at the block's size. False (logged at
    // debug level) when the image cannot be loaded.
    bool draw(HPDF_Doc doc, HPDF_Page page, double x, double y) const;
};

// The block for the image at `image_path`, or nullopt for a missing, empty or unreadable image.
std::optional<LogoFlowable> logo_flowable(const std::filesystem::path& image_path,
                                          double max_width_mm = DEFAULT_MAX_WIDTH_MM);
// The organisation's logo block; nullopt without an organisation or a readable logo.
std::optional<LogoFlowable> org_logo_flowable(const db::Record* organization,
                                              double max_width_mm = DEFAULT_MAX_WIDTH_MM);
// The block for a stored logo path (resolved inside the local image folder); nullopt for an
// empty or unknown path.
std::optional<LogoFlowable> org_logo_flowable_from_path(std::optional<std::string_view> stored_path,
                                                        double max_width_mm = DEFAULT_MAX_WIDTH_MM);

}  // namespace tavrin::reports::logo_pdf
