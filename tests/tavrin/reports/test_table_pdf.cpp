/*
 * Checks the PDF table writer by reading its files back with the command-line programs pdfinfo and
 * pdftotext, so both must be installed where the tests run. The first three tests call
 * write_table_pdf straight on a temporary folder; the last two call register_with_exports and then
 * go through export_table, as an export does. Verdicts rest on page size, page count and extracted
 * text, so fonts, lines and colours are not compared.
 */
#include "tavrin/reports/table_pdf.hpp"

#include "support/test_env.hpp"
#include "tavrin/config.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/utils/spawn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tavrin::reports::table_pdf {
namespace {

namespace fs = std::filesystem;
using services::imex::ExportRow;

// A failed program marks the test as failed but does not stop it, and whatever was printed is
// still returned. That mark matters: on empty output the checks that a text is absent would pass.
std::string run(std::vector<std::string> argv) {
    utils::SpawnOptions options;
    options.argv = std::move(argv);
    const utils::SpawnResult r = utils::run_process(options);
    EXPECT_TRUE(r.ok()) << r.err << r.error;
    return r.out;
}

// The final "-" sends the text to standard output, where run collects it; -layout keeps the cells
// of one table row on one line.
std::string pdf_text(const fs::path& file) { return run({"pdftotext", "-layout", file.string(), "-"}); }

// "Page size: 595.276 x 841.89 pts (A4)" and the page count, from pdfinfo.
std::pair<std::string, int> page_info(const fs::path& file) {
    const std::string info = run({"pdfinfo", file.string()});
    std::string size;
    int pages = 0;
    std::istringstream in(info);
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 is a starts-with test. "Page size:" is 10 characters long, so the
        // search for the value begins just after the colon.
        if (line.rfind("Page size:", 0) == 0) size = line.substr(line.find_first_not_of(' ', 10));
        // stoi skips the blanks before the number; without this line in the output the count stays
        // 0.
        if (line.rfind("Pages:", 0) == 0) pages = std::stoi(line.substr(6));
    }
    return {size, pages};
}

std::vector<std::string> cols(int n) {
    std::vector<std::string> h;
    for (int i = 1; i <= n; ++i) h.push_back("Col" + std::to_string(i));
    return h;
}

TEST(TablePdf, OrientationFollowsTheColumnCountOrTheSwitch) {
    tavrin::testing::TempDir dir;
    struct Case {
        int columns;
        bool landscape;
        std::string want;
    };
    // Six columns still fit upright and seven turn the page, which fixes the limit between them;
    // two columns with the switch show that the switch alone is enough.
    for (const Case& c : {Case{6, false, "595.276 x 841.89"}, Case{7, false, "841.89 x 595.276"},
                          Case{2, true, "841.89 x 595.276"}}) {
        const fs::path p = dir.path() / ("t" + std::to_string(c.columns) + ".pdf");
        EXPECT_EQ(write_table_pdf(p, cols(c.columns), {}, {"Wide", c.landscape, std::nullopt}), p);
        // Only the leading part is compared, which leaves out the unit and the paper name that
        // pdfinfo adds.
        EXPECT_EQ(page_info(p).first.substr(0, c.want.size()), c.want) << c.columns;
    }
}

TEST(TablePdf, CellsArePlainTextPaddedCutAndDashedWhenEmpty) {
    tavrin::testing::TempDir dir;
    const fs::path p = dir.path() / "sub" / "t.pdf";
    // Five headers meet a row of three cells, to be padded, and a row of six, whose last cell must
    // go. The logo names no existing file, and the table must be written all the same.
    write_table_pdf(p, {"Name", "Qty", "Price", "Note", "Tag"},
                    {ExportRow{std::string("A<b>&c"), std::int64_t{3}, utils::Decimal::parse("25.50")},
                     ExportRow{std::string("r2"), std::monostate{}, std::string("x"), std::string("y"),
                               std::string("z"), std::string("DROPPED")}},
                    {"Stock list", false, std::string("no-such-logo.png")});
    const std::string text = pdf_text(p);
    EXPECT_NE(text.find("Stock list"), std::string::npos);
    EXPECT_NE(text.find("A<b>&c"), std::string::npos) << text;
    // "25.5" is also found inside "25.50", so either form of the amount passes.
    EXPECT_NE(text.find("25.5"), std::string::npos);
    EXPECT_EQ(text.find("DROPPED"), std::string::npos);

    const fs::path empty = dir.path() / "e.pdf";
    write_table_pdf(empty, {"A", "B"}, {}, {"Nothing", false, std::nullopt});
    const std::string t2 = pdf_text(empty);
    // The three bytes are the em dash in UTF-8, expected where a table has no rows.
    EXPECT_NE(t2.find("\xE2\x80\x94"), std::string::npos) << t2;
}

TEST(TablePdf, ALongTableRepeatsItsHeaderOnEveryPage) {
    tavrin::testing::TempDir dir;
    std::vector<ExportRow> rows;
    for (int i = 0; i < 200; ++i) rows.push_back({std::string("item " + std::to_string(i)), std::int64_t{i}});
    const fs::path p = dir.path() / "long.pdf";
    write_table_pdf(p, {"Product", "Units"}, rows, {"Long", false, std::nullopt});
    const auto [size, pages] = page_info(p);
    // With fewer pages the header count below would say little about repetition, so the test stops
    // here.
    ASSERT_GE(pages, 3);
    const std::string text = pdf_text(p);
    std::size_t headers = 0;
    // "Product" stands in neither the title nor the rows, so each hit is one printed header.
    for (std::size_t at = text.find("Product"); at != std::string::npos; at = text.find("Product", at + 1)) ++headers;
    EXPECT_EQ(headers, static_cast<std::size_t>(pages));
    EXPECT_NE(text.find("item 199"), std::string::npos);
}

TEST(TablePdf, ExportsWritePdfsTitledFromTheBaseName) {
    tavrin::testing::ScopedDataDir data;
    i18n::ScopedLanguage en("en");
    register_with_exports();
    services::imex::ExportOptions o;
    o.basename = "dashboard today";
    // Upper case here and lower case in the next test: both spellings must select the PDF writer.
    o.fmt = "PDF";
    const fs::path p = services::imex::export_table({"metric", "value"}, {{std::string("orders"), std::int64_t{4}}}, o);
    EXPECT_EQ(p.parent_path(), config::exports_dir());
    EXPECT_EQ(p.extension(), ".pdf");
    EXPECT_EQ(p.filename().string().rfind("dashboard_today_", 0), 0u);
    EXPECT_NE(pdf_text(p).find("Dashboard Today"), std::string::npos);
    EXPECT_EQ(services::imex::title_from_basename("sales_BY_day"), "Sales By Day");
}

// A PDF is read by people: its headers in the interface language, amounts in minor units as money;
// the CSV keeps the raw columns.
TEST(TablePdf, ExportsNameColumnsInWordsAndShowMoney) {
    tavrin::testing::ScopedDataDir data;
    i18n::ScopedLanguage pt("pt");
    register_with_exports();
    services::imex::ExportOptions o;
    o.basename = "margin_by_product";
    o.fmt = "pdf";
    const std::vector<std::string> headers = {"name", "qty", "revenue_minor"};
    const std::vector<ExportRow> rows = {{std::string("Oleo"), std::int64_t{3}, std::int64_t{6000}}};
    const std::string text = pdf_text(services::imex::export_table(headers, rows, o));
    EXPECT_NE(text.find(i18n::t("reports.col_revenue")), std::string::npos) << text;
    EXPECT_NE(text.find("60,00"), std::string::npos) << text;
    EXPECT_EQ(text.find("revenue_minor"), std::string::npos) << text;
    EXPECT_EQ(text.find("6000"), std::string::npos) << text;
    // Here the money is marked by the metric's name in the first cell, not by the column header:
    // 123456 minor units become 1.234,56.
    const std::string metrics = pdf_text(services::imex::export_table(
        {"metric", "value"}, {{std::string("sales_total_base_minor"), std::int64_t{123456}}}, o));
    EXPECT_NE(metrics.find("1.234,56"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("sales_total"), std::string::npos) << metrics;
    o.fmt = "csv";
    std::ifstream csv(services::imex::export_table(headers, rows, o));
    const std::string raw((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
    // The comparison covers the whole file, so it also fixes the CRLF line ends and the untouched
    // amount.
    EXPECT_EQ(raw, "name,qty,revenue_minor\r\nOleo,3,6000\r\n");
}

}  // namespace
}  // namespace tavrin::reports::table_pdf
