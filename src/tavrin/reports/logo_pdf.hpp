// Putting an image (the organisation logo, a signature) on PDF pages. An image is never enlarged,
// only shrunk to a maximum width (its height follows the aspect ratio); one pixel counts as one
// point. A missing, empty or unreadable image is skipped, never failing the print-out. PNG (with
// its transparency) and JPEG are drawn; other formats are skipped.
//
// Two ways:
//  - draw_centered_logo / draw_org_logo: straight onto a page, centred on the page width, for the
//    fixed-layout print-outs (receipt, shift and range report PDFs).
//  - logo_flowable / org_logo_flowable / org_logo_flowable_from_path: an image block of the flow
//    layout (flow_layout.hpp), centred unless the caller changes its h_align.
// The organisation's logo is always looked up inside the local image folder
// (organization_logo::resolve_logo_path), never at the stored path as it stands.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/reports/flow_layout.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tavrin::reports::logo_pdf {

inline constexpr double DEFAULT_MAX_WIDTH_MM = 40.0;
inline constexpr double DEFAULT_GAP_MM = 4.0;

// Draws the image centred on `page_width` with its top edge at `y_top` (points, y up), at most
// max_width_mm wide. Returns the image's bottom edge minus gap_mm, or y_top when nothing was
// drawn (failures logged at debug level as "logo PDF draw skipped").
double draw_centered_logo(Canvas& canvas, const std::filesystem::path& image_path, double page_width, double y_top,
                          double max_width_mm = DEFAULT_MAX_WIDTH_MM, double gap_mm = DEFAULT_GAP_MM);

// The organisation's logo drawn as above; y_top when the organisation is null or has no
// readable logo.
double draw_org_logo(Canvas& canvas, const db::Record* organization, double page_width, double y_top,
                     double max_width_mm = DEFAULT_MAX_WIDTH_MM, double gap_mm = DEFAULT_GAP_MM);

// The image block, or nullptr for a missing, empty or unreadable image.
std::shared_ptr<ImageBlock> logo_flowable(PdfDocument& doc, const std::filesystem::path& image_path,
                                          double max_width_mm = DEFAULT_MAX_WIDTH_MM);
// The organisation's logo block; nullptr without an organisation or a readable logo.
std::shared_ptr<ImageBlock> org_logo_flowable(PdfDocument& doc, const db::Record* organization,
                                              double max_width_mm = DEFAULT_MAX_WIDTH_MM);
// The block for a stored logo path; nullptr for an empty path or one that names no file in the
// local image folder.
std::shared_ptr<ImageBlock> org_logo_flowable_from_path(PdfDocument& doc, std::optional<std::string_view> stored_path,
                                                        double max_width_mm = DEFAULT_MAX_WIDTH_MM);

}  // namespace tavrin::reports::logo_pdf
