/*
 * Two routes put an image in a print-out: drawing at once on a canvas, which hands back the y
 * where the next content may start, and building a block for the flow layout. The organisation
 * functions only resolve a path and pass it on to the general ones. A std::exception raised while
 * loading or drawing stops inside the general functions, which then answer with the unchanged
 * y_top or a null block. Resolving the path happens outside those try blocks.
 */
#include "tavrin/reports/logo_pdf.hpp"

#include "tavrin/logging_setup.hpp"
#include "tavrin/services/organization_logo.hpp"

#include <algorithm>
#include <system_error>

namespace tavrin::reports::logo_pdf {

namespace fs = std::filesystem;
namespace org_images = services::organization_logo;

namespace {

auto log() { return logging_setup::get_logger("tavrin.reports.logo_pdf"); }

}  // namespace

double draw_centered_logo(Canvas& canvas, const fs::path& image_path, double page_width, double y_top,
                          double max_width_mm, double gap_mm) {
    try {
        std::error_code ec;
        // With the error_code overload a file system error reads as "no regular file" instead of
        // throwing, so this case returns without a log entry.
        if (image_path.empty() || !fs::is_regular_file(image_path, ec)) return y_top;
        HPDF_Image image = canvas.doc().load_image(image_path);
        const double px_w = HPDF_Image_GetWidth(image);
        const double px_h = HPDF_Image_GetHeight(image);
        canvas.doc().check();
        if (px_w <= 0 || px_h <= 0) return y_top;
        // Pixels are taken as points. With 40 mm (about 113.4 points) a 400 x 200 image gets the
        // scale 0.283 and becomes 113.4 x 56.7 points, while a 100 pixel wide one keeps the scale
        // 1.
        const double scale = std::min(1.0, mm(max_width_mm) / px_w);
        const double width = px_w * scale;
        const double height = px_h * scale;
        const double bottom = y_top - height;
        canvas.image(image, (page_width - width) / 2.0, bottom, width, height);
        return bottom - mm(gap_mm);
    } catch (const std::exception& e) {
        log()->debug("logo PDF draw skipped: {}", e.what());
        return y_top;
    }
}

double draw_org_logo(Canvas& canvas, const db::Record* organization, double page_width, double y_top,
                     double max_width_mm, double gap_mm) {
    const auto path = org_images::resolve_logo_path(organization);
    if (!path) return y_top;
    return draw_centered_logo(canvas, *path, page_width, y_top, max_width_mm, gap_mm);
}

std::shared_ptr<ImageBlock> logo_flowable(PdfDocument& doc, const fs::path& image_path, double max_width_mm) {
    try {
        auto block = image_block(doc, image_path, mm(max_width_mm));
        if (block) block->h_align = Align::center;
        return block;
    } catch (const std::exception& e) {
        log()->debug("logo flowable skipped: {}", e.what());
        return nullptr;
    }
}

std::shared_ptr<ImageBlock> org_logo_flowable(PdfDocument& doc, const db::Record* organization, double max_width_mm) {
    const auto path = org_images::resolve_logo_path(organization);
    if (!path) return nullptr;
    return logo_flowable(doc, *path, max_width_mm);
}

std::shared_ptr<ImageBlock> org_logo_flowable_from_path(PdfDocument& doc, std::optional<std::string_view> stored_path,
                                                        double max_width_mm) {
    if (!stored_path || stored_path->empty()) return nullptr;
    const auto path = org_images::resolve_image_path(*stored_path);
    if (!path) return nullptr;
    return logo_flowable(doc, *path, max_width_mm);
}

}  // namespace tavrin::reports::logo_pdf
