#include "tavrin/reports/logo_pdf.hpp"

#include "support/png_fixture.hpp"
#include "support/test_env.hpp"
#include "tavrin/reports/pdf_text.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/utils/spawn.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace tavrin;
namespace tt = tavrin::testing;
namespace logo = tavrin::reports::logo_pdf;
namespace pdf = tavrin::reports::pdf_text;
namespace fs = std::filesystem;

constexpr double A4_WIDTH = 595.276;
constexpr double MAX_40MM = 113.3858;

struct Page {
    pdf::PdfDoc doc;
    HPDF_Page page = HPDF_AddPage(doc.get());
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
        const double y = logo::draw_centered_logo(p.doc.get(), p.page, png, A4_WIDTH, 800.0);
        EXPECT_NEAR(y, 800.0 - c.drawn_h - pdf::mm(4.0), 1e-3) << c.w;

        const auto block = logo::logo_flowable(png);
        ASSERT_TRUE(block);
        EXPECT_NEAR(block->width, c.drawn_w, 1e-3);
        EXPECT_NEAR(block->height, c.drawn_h, 1e-3);
        EXPECT_NEAR(block->x_in_frame(0, A4_WIDTH), (A4_WIDTH - c.drawn_w) / 2, 1e-3);  // centred by default
    }
    // A smaller maximum and a gap of zero.
    const fs::path png = dir / "wide.png";
    tt::write_png(png, 500, 100);
    Page p;
    EXPECT_NEAR(logo::draw_centered_logo(p.doc.get(), p.page, png, A4_WIDTH, 700.0, 20.0, 0.0),
                700.0 - 100.0 * pdf::mm(20.0) / 500.0, 1e-3);
}

TEST(LogoPdf, SkipsWhatCannotBeDrawnAndTheFileStillSaves) {
    tt::TempDir dir;
    const fs::path fake = dir / "fake.png";
    std::ofstream(fake) << "not an image";
    const fs::path truncated = dir / "cut.png";
    tt::write_png(truncated, 20, 20);
    fs::resize_file(truncated, 40);  // header there, pixel data gone
    const fs::path gif = dir / "logo.gif";
    std::ofstream(gif) << "GIF89a....";

    Page p;
    for (const fs::path& path : std::vector<fs::path>{fake, truncated, gif, dir / "missing.png", fs::path()}) {
        EXPECT_EQ(logo::draw_centered_logo(p.doc.get(), p.page, path, A4_WIDTH, 500.0), 500.0) << path;
    }
    EXPECT_FALSE(logo::logo_flowable(fake));
    EXPECT_FALSE(logo::logo_flowable(gif));
    EXPECT_FALSE(logo::logo_flowable(dir / "missing.png"));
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
    EXPECT_LT(logo::draw_centered_logo(p.doc.get(), p.page, rgba, A4_WIDTH, 500.0), 500.0);
    const auto block = logo::logo_flowable(rgba);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->draw(p.doc.get(), p.page, 10, 10));
    const fs::path out = dir / "out.pdf";
    p.doc.save(out);
    const auto rows = image_rows(out);
    ASSERT_EQ(rows.size(), 4u);  // two images, each with its soft mask
    EXPECT_NE(rows[1].find("smask"), std::string::npos) << rows[1];
}

TEST(LogoPdf, OrganisationLogoComesFromTheLocalFolder) {
    tt::ScopedDataDir data;
    const fs::path picked = data.root() / "picked.png";
    tt::write_png(picked, 60, 30);
    const std::string stored = services::organization_logo::store_company_logo(picked).path;

    db::Record with_logo{{"logo_path", stored}};
    db::Record without{{"logo_path", db::Value{}}};
    db::Record foreign{{"logo_path", picked.string()}};  // a path outside the folder
    Page p;
    EXPECT_NEAR(logo::draw_org_logo(p.doc.get(), p.page, &with_logo, A4_WIDTH, 800.0), 800.0 - 30.0 - pdf::mm(4.0),
                1e-3);
    EXPECT_EQ(logo::draw_org_logo(p.doc.get(), p.page, &without, A4_WIDTH, 800.0), 800.0);
    EXPECT_EQ(logo::draw_org_logo(p.doc.get(), p.page, &foreign, A4_WIDTH, 800.0), 800.0);
    EXPECT_EQ(logo::draw_org_logo(p.doc.get(), p.page, nullptr, A4_WIDTH, 800.0), 800.0);

    EXPECT_TRUE(logo::org_logo_flowable(&with_logo, 36.0));
    EXPECT_FALSE(logo::org_logo_flowable(&without));
    const auto from_path = logo::org_logo_flowable_from_path(stored, 10.0);
    ASSERT_TRUE(from_path);
    EXPECT_NEAR(from_path->width, pdf::mm(10.0), 1e-3);
    EXPECT_FALSE(logo::org_logo_flowable_from_path(std::nullopt));
    EXPECT_FALSE(logo::org_logo_flowable_from_path(""));
    EXPECT_FALSE(logo::org_logo_flowable_from_path(picked.string()));
}

}  // namespace
