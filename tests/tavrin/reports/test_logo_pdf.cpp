/*
 * Checks how logos are placed in PDF documents: an accepted image is drawn at one point per pixel
 * unless that is wider than a maximum in millimetres, and the drawing call returns the y from
 * which the page goes on. The cases write small images to a temporary folder, draw them on an A4
 * page or wrap them as flowable blocks, and compare sizes in points. What cannot be drawn leaves y
 * unchanged and gives an empty block. Some cases run Poppler tools to make a JPEG or to list the
 * images in a saved file.
 */
#include "tavrin/reports/logo_pdf.hpp"

#include "support/png_fixture.hpp"
#include "support/test_env.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/utils/spawn.hpp"

#include "support_db/program_db.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace tavrin;
namespace tt = tavrin::testing;
namespace logo = tavrin::reports::logo_pdf;
using tavrin::reports::mm;
namespace fs = std::filesystem;

constexpr double A4_WIDTH = 595.276;
// 40 mm in points: 40 x 72 / 25.4 = 113.3858, the width limit when a call names none.
constexpr double MAX_40MM = 113.3858;

constexpr double A4_HEIGHT = 841.89;

// doc must stay declared before canvas: members are initialised in that order, and the canvas
// takes its page from doc.
struct Page {
    reports::PdfDocument doc;
    reports::Canvas canvas{doc, doc.add_page(A4_WIDTH, A4_HEIGHT)};
};

// "pdfimages -list" rows: one per image or mask in the file.
std::vector<std::string> image_rows(const fs::path& file) {
    const auto result = utils::run_process({.argv = {"pdfimages", "-list", file.string()}, .stdin_data = {}, .env = {}});
    EXPECT_TRUE(result.ok()) << result.err;
    std::vector<std::string> rows;
    std::istringstream lines(result.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // pdfimages prints a line of column names and a line of dashes first, so the rows start at
        // the third line.
        if (++n > 2 && !line.empty()) rows.push_back(line);
    }
    return rows;
}

TEST(LogoPdf, NeverEnlargesAndLimitsOnlyTheWidth) {
    tt::TempDir dir;
    struct Case {
        std::uint32_t w, h;
        double drawn_w, drawn_h;
    } cases[] = {
        {100, 50, 100.0, 50.0},                                    // 35.3 mm: kept at its size
        {1000, 200, MAX_40MM, 200.0 * MAX_40MM / 1000.0},          // shrunk by the same factor
        {40, 900, 40.0, 900.0},                                    // a tall image: height unlimited
    };
    for (const auto& c : cases) {
        const fs::path png = dir / ("img" + std::to_string(c.w) + ".png");
        tt::write_png(png, c.w, c.h);
        Page p;
        const double y = logo::draw_centered_logo(p.canvas, png, A4_WIDTH, 800.0);
        // y goes down by the drawn height and the default gap of 4 mm (11.34 points). The 1000 x
        // 200 image is drawn 22.68 high, so y is 765.98; the 900 high one takes y below zero, to
        // -111.34, with no clamp.
        EXPECT_NEAR(y, 800.0 - c.drawn_h - mm(4.0), 1e-3) << c.w;

        const auto block = logo::logo_flowable(p.doc, png);
        ASSERT_TRUE(block);
        EXPECT_NEAR(block->width(), c.drawn_w, 1e-3);
        EXPECT_NEAR(block->height(), c.drawn_h, 1e-3);
        EXPECT_EQ(block->h_align, reports::Align::center);
    }
    // A smaller maximum and a gap of zero.
    const fs::path png = dir / "wide.png";
    // 20 mm is 56.69 points, so the height is 100 x 56.69 / 500 = 11.34 and y ends at 688.66.
    tt::write_png(png, 500, 100);
    Page p;
    EXPECT_NEAR(logo::draw_centered_logo(p.canvas, png, A4_WIDTH, 700.0, 20.0, 0.0),
                700.0 - 100.0 * mm(20.0) / 500.0, 1e-3);
}

TEST(LogoPdf, SkipsWhatCannotBeDrawnAndTheFileStillSaves) {
    tt::TempDir dir;
    const fs::path fake = dir / "fake.png";
    std::ofstream(fake) << "not an image";
    const fs::path truncated = dir / "cut.png";
    tt::write_png(truncated, 20, 20);
    // The PNG signature and the IHDR chunk take 33 bytes, so 40 bytes keep the image size readable
    // while the pixels are missing.
    fs::resize_file(truncated, 40);  // header there, pixel data gone
    const fs::path gif = dir / "logo.gif";
    std::ofstream(gif) << "GIF89a....";

    Page p;
    for (const fs::path& path : std::vector<fs::path>{fake, truncated, gif, dir / "missing.png", fs::path()}) {
        // Exact equality: a skipped logo takes neither a height nor the gap, so the caller's y
        // comes back as given.
        EXPECT_EQ(logo::draw_centered_logo(p.canvas, path, A4_WIDTH, 500.0), 500.0) << path;
    }
    EXPECT_FALSE(logo::logo_flowable(p.doc, fake));
    EXPECT_FALSE(logo::logo_flowable(p.doc, gif));
    EXPECT_FALSE(logo::logo_flowable(p.doc, dir / "missing.png"));
    // The document is still usable after the failed loads.
    const fs::path out = dir / "out.pdf";
    p.doc.save(out);
    EXPECT_TRUE(image_rows(out).empty());
}

TEST(LogoPdf, DrawsPngWithItsTransparencyAndJpegTellsByContent) {
    tt::TempDir dir;
    const fs::path rgba = dir / "labelled.jpg";  // stored names carry ".jpg" for any format
    tt::write_png(rgba, 30, 10, /*alpha=*/true);
    Page p;
    EXPECT_LT(logo::draw_centered_logo(p.canvas, rgba, A4_WIDTH, 500.0), 500.0);
    const auto block = logo::logo_flowable(p.doc, rgba);
    ASSERT_TRUE(block);
    // Drawn a second time, now through the block; each of the two loads embeds its own copy, hence
    // the four rows below.
    block->draw(p.canvas, 10, 100);
    const fs::path out = dir / "out.pdf";
    p.doc.save(out);
    const auto rows = image_rows(out);
    ASSERT_EQ(rows.size(), 4u);  // two images, each with its soft mask
    EXPECT_NE(rows[1].find("smask"), std::string::npos) << rows[1];
}

TEST(LogoPdf, DrawsAJpegAtItsPixelSize) {
    tt::TempDir dir;
    {
        reports::PdfDocument page_doc;
        page_doc.add_page(150, 60);
        page_doc.save(dir / "page.pdf");
    }
    // A 150 x 60 pixel JPEG rendered from a blank page at 72 dpi; its name carries no extension.
    const auto r = utils::run_process({.argv = {"pdftoppm", "-jpeg", "-r", "72", "-singlefile", (dir / "page.pdf").string(),
                                                (dir / "logo").string()},
                                       .stdin_data = {}, .env = {}});
    ASSERT_TRUE(r.ok()) << r.err;
    fs::rename(dir / "logo.jpg", dir / "logo");
    Page p;
    // 60 mm is 170.08 points, more than the 150 of the image, so it keeps its size and y drops by
    // 60.
    EXPECT_NEAR(logo::draw_centered_logo(p.canvas, dir / "logo", A4_WIDTH, 600.0, 60.0, 0.0), 600.0 - 60.0, 1e-3);
    const auto block = logo::logo_flowable(p.doc, dir / "logo", 20.0);
    ASSERT_TRUE(block);
    EXPECT_NEAR(block->width(), mm(20.0), 1e-3);
    EXPECT_NEAR(block->height(), 60.0 * mm(20.0) / 150.0, 1e-3);
}

TEST(LogoPdf, OrganisationLogoComesFromTheLocalFolder) {
    tt::ScopedDataDir data;
    // picked.png lies in the data root but not where store_company_logo puts its copy, so it
    // serves below as a valid image that must still be refused.
    const fs::path picked = data.root() / "picked.png";
    tt::write_png(picked, 60, 30);
    const tt::ProgramDatabase program;  // the stored administrator who picks the logo
    const std::string stored = services::organization_logo::store_company_logo(program.admin(), picked).path;

    db::Record with_logo{{"logo_path", stored}};
    db::Record without{{"logo_path", db::Value{}}};
    db::Record foreign{{"logo_path", picked.string()}};  // a path outside the folder
    Page p;
    EXPECT_NEAR(logo::draw_org_logo(p.canvas, &with_logo, A4_WIDTH, 800.0), 800.0 - 30.0 - mm(4.0),
                1e-3);
    EXPECT_EQ(logo::draw_org_logo(p.canvas, &without, A4_WIDTH, 800.0), 800.0);
    EXPECT_EQ(logo::draw_org_logo(p.canvas, &foreign, A4_WIDTH, 800.0), 800.0);
    EXPECT_EQ(logo::draw_org_logo(p.canvas, nullptr, A4_WIDTH, 800.0), 800.0);

    EXPECT_TRUE(logo::org_logo_flowable(p.doc, &with_logo, 36.0));
    EXPECT_FALSE(logo::org_logo_flowable(p.doc, &without));
    const auto from_path = logo::org_logo_flowable_from_path(p.doc, stored, 10.0);
    ASSERT_TRUE(from_path);
    EXPECT_NEAR(from_path->width(), mm(10.0), 1e-3);
    EXPECT_FALSE(logo::org_logo_flowable_from_path(p.doc, std::nullopt));
    EXPECT_FALSE(logo::org_logo_flowable_from_path(p.doc, ""));
    EXPECT_FALSE(logo::org_logo_flowable_from_path(p.doc, picked.string()));
}

}  // namespace
