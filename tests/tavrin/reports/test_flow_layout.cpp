/*
 * Checks the PDF layout code from text conversion and line breaking up to finished pages. Some
 * tests stay in memory: they wrap a paragraph or table to a width and compare sizes, lines or the
 * pieces of a split. The others go the whole way, handing a list of flowables to build_pages,
 * saving into a temporary folder and reading the result back with command line tools such as
 * pdftotext. A table or paragraph has to be wrapped before its row heights or lines are read. Each
 * test makes its own document and folder, so none depends on another.
 */
#include "tavrin/reports/flow_layout.hpp"

#include "support/png_fixture.hpp"
#include "support/test_env.hpp"
#include "tavrin/utils/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>

#include <fstream>
#include <string>
#include <vector>

namespace tavrin::reports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The text of pages first..last of a PDF file, in reading order.
std::string pdf_text(const std::filesystem::path& file, int first = 0, int last = 0) {
    // With first left at 0 the whole file is read. With first alone, the last page is set to the
    // same number, because pdftotext would otherwise run on to the end: page 3 becomes "-f 3 -l
    // 3". The file and "-" for standard output must follow the options.
    std::vector<std::string> argv = {"pdftotext", "-layout"};
    if (first > 0) {
        argv.insert(argv.end(), {"-f", std::to_string(first), "-l", std::to_string(last > 0 ? last : first)});
    }
    argv.insert(argv.end(), {file.string(), "-"});
    utils::SpawnOptions options;
    options.argv = argv;
    const utils::SpawnResult r = utils::run_process(options);
    EXPECT_TRUE(r.ok()) << r.err << r.error;
    return r.out;
}

// Counts matches that do not overlap, going on after the end of each one, so "aa" is found twice
// in "aaaa". The text searched for must not be empty, since the step is its length and the loop
// would never advance.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

ParagraphStyle style(const std::string& font, double size, double leading, double after = 0) {
    ParagraphStyle s;
    s.font = font;
    s.size = size;
    s.leading = leading;
    s.space_after = after;
    return s;
}

// An A5 page with 10 mm kept free on each side, which leaves 128 by 190 mm, or about 363 by 539
// points, for the content.
PageFrame a5_frame() { return {mm(148), mm(210), mm(10), mm(10), mm(10), mm(10)}; }

TEST(WinAnsi, ConvertsUtf8ToCp1252WithQuestionMarksForTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    // One question mark stands for one unreadable sequence, not for each of its bytes: the four
    // bytes of the emoji give a single "?". The last case passes its length, because the literal
    // alone would end at the zero byte.
    const std::vector<Case> cases = {
        {"Invoice 12/7", "Invoice 12/7"},
        {"\xE2\x82\xAC 5", "\x80 5"},                      // €
        {"a \xE2\x80\x94 b \xC2\xB7 c", "a \x97 b \xB7 c"},  // — and ·
        {"Fatura n.\xC2\xBA a\xC3\xA7\xC3\xA3o", "Fatura n.\xBA a\xE7\xE3o"},
        {"\xE2\x80\x9Cq\xE2\x80\x9D", "\x93q\x94"},
        {"\xE4\xB8\xAD|\xF0\x9F\x98\x80|", "?|?|"},     // CJK and an emoji
        {"x\xFFy\xC3", "x?y?"},                          // an invalid byte, a cut sequence
        {"\xC0\xAF", "?"},                               // overlong "/"
        {std::string("a\0b", 3), "a?b"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_win_ansi(c.in), c.out) << c.in;
}

TEST(Colors, ParseHexAndRefuseOthers) {
    EXPECT_EQ(hex_color("#ffffff"), (Color{1, 1, 1}));
    // The "#" may be left out. Red is the first pair of digits, 0b, which is 11 of 255.
    EXPECT_DOUBLE_EQ(hex_color("0b3d5c").r, 11 / 255.0);
    EXPECT_THROW(hex_color("#fff"), PdfError);
    EXPECT_THROW(hex_color("#gg0000"), PdfError);
}

TEST(Wrapping, KeepsEveryWordInOrderWithinTheWidth) {
    PdfDocument doc;
    const std::string text = "The quick   brown fox jumps over the lazy dog and keeps running far away";
    // Narrow enough to force several lines. The small tolerance in the comparison below absorbs
    // rounding when the widths of letters are added up.
    const double width = 90;
    const auto lines = wrap_text(doc, text, "Helvetica", 10, width);
    ASSERT_GT(lines.size(), 2u);
    std::string joined;
    for (const auto& line : lines) {
        EXPECT_LE(doc.text_width("Helvetica", 10, line), width + 1e-6) << line;
        EXPECT_FALSE(line.empty());
        joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, "The quick brown fox jumps over the lazy dog and keeps running far away");
    // Greedy: no line could have taken the next line's first word.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // When the next line is a single word, find returns npos and substr takes the whole line.
        const std::string next_word = lines[i + 1].substr(0, lines[i + 1].find(' '));
        EXPECT_GT(doc.text_width("Helvetica", 10, lines[i] + " " + next_word), width);
    }
}

TEST(Wrapping, CutsAWordWiderThanTheLineAndHonoursLineBreaksOnlyWhenAsked) {
    PdfDocument doc;
    // The long word starts on a line of its own and does not fill up the one with "ab". Its pieces
    // are joined without a separator, so the comparison also shows that no hyphen was added and no
    // letter lost.
    const auto cut = wrap_text(doc, "ab WWWWWWWWWWWWWWWWWWWW", "Helvetica", 10, 40);
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut[0], "ab");
    std::string rest;
    for (std::size_t i = 1; i < cut.size(); ++i) {
        EXPECT_LE(doc.text_width("Helvetica", 10, cut[i]), 40 + 1e-6);
        rest += cut[i];
    }
    EXPECT_EQ(rest, "WWWWWWWWWWWWWWWWWWWW");

    // Without the last argument a line break counts as a space. With it, an empty line is kept,
    // the carriage return is dropped and the final break adds no extra line. Text of blanks alone
    // gives no lines at all, not one empty line.
    EXPECT_THAT(wrap_text(doc, "one\ntwo", "Helvetica", 10, 500), ElementsAre("one two"));
    EXPECT_THAT(wrap_text(doc, "one\n\ntwo\r\n", "Helvetica", 10, 500, true), ElementsAre("one", "", "two"));
    EXPECT_TRUE(wrap_text(doc, "  \n ", "Helvetica", 10, 500).empty());
}

TEST(Wrapping, ParagraphHeightIsLinesTimesLeading) {
    PdfDocument doc;
    Paragraph p("alpha beta gamma delta epsilon zeta eta theta", style("Times-Roman", 9, 11));
    const Size one_line = p.wrap(doc, 1000);
    EXPECT_DOUBLE_EQ(one_line.height, 11);
    // The second wrap replaces the lines of the first, so lines() has to be read after the wrap it
    // is compared with.
    const Size narrow = p.wrap(doc, 60);
    EXPECT_DOUBLE_EQ(narrow.height, 11.0 * static_cast<double>(p.lines().size()));
    EXPECT_GT(p.lines().size(), 2u);
}

// A table of a header and `body` rows "row 1".."row N".
std::shared_ptr<Table> numbered_table(int body) {
    std::vector<std::vector<Cell>> rows = {{"Description", "Amount"}};
    for (int i = 1; i <= body; ++i) rows.push_back({"row " + std::to_string(i), std::to_string(i * 10)});
    // The first column has no width and takes what the fixed 80 points leave, 220 of 300. The last
    // argument makes one header row, and the style's end {-1, -1} means the last column and row.
    auto table = std::make_shared<Table>(rows, std::vector<std::optional<double>>{std::nullopt, 80.0}, 1);
    table->add_style(CellStyleCmd::line(CellStyleCmd::Kind::grid, {0, 0}, {-1, -1}, 0.5, {}));
    return table;
}

TEST(TableSplitting, PiecesRepeatTheHeaderAndKeepEveryRowOnce) {
    PdfDocument doc;
    auto table = numbered_table(10);
    const Size whole = table->wrap(doc, 300);
    EXPECT_DOUBLE_EQ(whole.width, 300);
    const double row_h = table->row_heights()[1];
    EXPECT_DOUBLE_EQ(row_h, 12 + 6);  // default leading and paddings

    // Room for the header and three rows.
    const auto pieces = table->split(doc, 300, row_h * 4 + 1);
    ASSERT_EQ(pieces.size(), 2u);
    auto* first = dynamic_cast<Table*>(pieces[0].get());
    auto* rest = dynamic_cast<Table*>(pieces[1].get());
    ASSERT_TRUE(first && rest);
    // rows() gives the row numbers of the original table, so 0 at the start of both pieces is the
    // repeated header. The raw pointers stay valid only as long as pieces owns the tables.
    EXPECT_THAT(first->rows(), ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(rest->rows(), ElementsAre(0, 4, 5, 6, 7, 8, 9, 10));

    // Not even the header and one body row fit: no split; everything fits: nothing to split.
    EXPECT_TRUE(table->split(doc, 300, row_h * 1.5).empty());
    EXPECT_TRUE(table->split(doc, 300, row_h * 20).empty());
}

TEST(TableSplitting, NeverCutsThroughARowSpan) {
    PdfDocument doc;
    std::vector<std::vector<Cell>> rows = {{"H", "H2"}, {"a", "tall"}, {"b", ""}, {"c", "x"}};
    Table table(rows, {}, 1);
    // The span covers rows 1 and 2 of the second column, so the only cuts allowed are after the
    // header and after row 2. At 2.5 rows only the first would fit, leaving a piece with no body
    // row, so there is no split; at 3.5 rows the second fits.
    table.add_style(CellStyleCmd::span({1, 1}, {1, 2}));
    table.wrap(doc, 200);
    const double h = table.row_heights()[0];
    const auto pieces = table.split(doc, 200, h * 2.5);  // would cut between rows 1 and 2
    EXPECT_TRUE(pieces.empty());
    const auto later = table.split(doc, 200, h * 3.5);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_THAT(dynamic_cast<Table*>(later[0].get())->rows(), ElementsAre(0, 1, 2));
}

TEST(TableSplitting, LongTableRunsOverPagesWithTheHeaderOnEachAndRowsInOrder) {
    testing::TempDir dir;
    PdfDocument doc;
    const int pages = build_pages(doc, a5_frame(), {numbered_table(120)});
    ASSERT_GE(pages, 3);
    doc.save(dir / "long.pdf");
    // Carries the last row number from page to page. Each page must contain the next number, and
    // the loop then advances while rows follow, so a row lost at a page break stops the count
    // before 120. The space after the number keeps "row 1" from matching "row 12".
    int last_seen = 0;
    for (int page = 1; page <= pages; ++page) {
        const std::string text = pdf_text(dir / "long.pdf", page);
        EXPECT_EQ(count_of(text, "Description"), 1u) << "page " << page;
        // Rows continue where the previous page stopped.
        EXPECT_THAT(text, HasSubstr("row " + std::to_string(last_seen + 1) + " "));
        while (text.find("row " + std::to_string(last_seen + 1) + " ") != std::string::npos) ++last_seen;
    }
    EXPECT_EQ(last_seen, 120);
}

TEST(TableSplitting, NestedTablesAndImagesLayOutInsideCells) {
    PdfDocument doc;
    auto inner = std::make_shared<Table>(std::vector<std::vector<Cell>>{{"x"}, {"y"}},
                                         std::vector<std::optional<double>>{50.0});
    // Without padding the inner table is just two lines of 12 points. With the spacer of 5 and the
    // outer cell's own padding of 6, the row comes to 35 points.
    inner->add_style(padding_all({0, 0}, {-1, -1}, 0, 0, 0, 0));
    Table outer({{Cell(std::vector<FlowablePtr>{inner, std::make_shared<Spacer>(5)}), "z"}}, {100.0, 100.0});
    outer.add_style(CellStyleCmd::alignment({0, 0}, {0, 0}, Align::right));
    const Size s = outer.wrap(doc, 400);
    EXPECT_DOUBLE_EQ(s.width, 200);
    EXPECT_DOUBLE_EQ(s.height, 2 * 12 + 5 + 6);
}

TEST(PageLayout, ParagraphsSplitBetweenLinesAndTheSecondPassKnowsThePageCount) {
    testing::TempDir dir;
    PdfDocument doc;
    std::string long_text;
    // With a leading of 40 points, at most 13 lines fit on a page, so 400 words have to continue
    // on the next.
    for (int i = 1; i <= 400; ++i) long_text += "word" + std::to_string(i) + " ";
    std::vector<FlowablePtr> story = {
        std::make_shared<Paragraph>("Heading", style("Helvetica", 14, 18, 6)),
        std::make_shared<Paragraph>(long_text, style("Helvetica", 10, 40)),
        std::make_shared<Spacer>(mm(500)),  // dropped at the page break, adds no blank page
        std::make_shared<Paragraph>("The end", ParagraphStyle{}),
    };
    std::vector<std::pair<int, int>> seen;
    // Recording the calls shows that the callback runs once for each page, in order, and gets the
    // final page count already on page 1.
    const int pages = build_pages(doc, a5_frame(), story, [&](Canvas& canvas, int page, int count) {
        seen.emplace_back(page, count);
        canvas.text(canvas.width() / 2, mm(5), "Helvetica", 7, {}, "page " + std::to_string(page) + " of " +
                    std::to_string(count), Align::center);
    });
    ASSERT_GE(pages, 2);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(pages));
    for (int i = 0; i < pages; ++i) EXPECT_EQ(seen[i], std::make_pair(i + 1, pages));
    doc.save(dir / "flow.pdf");
    const std::string all = pdf_text(dir / "flow.pdf");
    // A missing text gives npos, the largest value, and would pass as the right side of a
    // comparison. A missing "word400" fails in the second line, and a missing "The end" in the
    // check on the last page below.
    EXPECT_LT(all.find("word1 "), all.find("word400"));
    EXPECT_LT(all.find("word400"), all.find("The end"));
    for (int page = 1; page <= pages; ++page) {
        const std::string text = pdf_text(dir / "flow.pdf", page);
        EXPECT_THAT(text, HasSubstr("page " + std::to_string(page) + " of " + std::to_string(pages)));
    }
    EXPECT_THAT(pdf_text(dir / "flow.pdf", pages), HasSubstr("The end"));
}

TEST(PageLayout, DrawsTheSpecialGlyphsInTheStandardFonts) {
    testing::TempDir dir;
    PdfDocument doc;
    doc.set_title("Fatura FT 1/2");
    build_pages(doc, a5_frame(),
                {std::make_shared<Paragraph>("Pre\xC3\xA7o \xE2\x82\xAC 5 \xE2\x80\x94 A \xC2\xB7 B \xE4\xB8\xAD",
                                             style("Times-Roman", 10, 12))});
    doc.save(dir / "glyphs.pdf");
    // The text is UTF-8 here, is drawn in cp1252 and comes back as UTF-8, so each character must
    // survive both ways. The Chinese one has no place in cp1252 and returns as "?".
    EXPECT_THAT(pdf_text(dir / "glyphs.pdf"), HasSubstr("Pre\xC3\xA7o \xE2\x82\xAC 5 \xE2\x80\x94 A \xC2\xB7 B ?"));
    utils::SpawnOptions options;
    options.argv = {"pdfinfo", (dir / "glyphs.pdf").string()};
    const utils::SpawnResult info = utils::run_process(options);
    EXPECT_THAT(info.out, HasSubstr("Fatura FT 1/2"));
    // The A5 size in points: 148 mm times 72 / 25.4 is 419.528, and 210 mm gives 595.276.
    EXPECT_THAT(info.out, HasSubstr("419.528 x 595.276 pts"));
}

TEST(PdfErrors, LibraryErrorsBecomeExceptionsAndTheDocumentStaysUsable) {
    testing::TempDir dir;
    PdfDocument doc;
    // Caught by hand so that the error's code can be checked as well as its type; FAIL covers the
    // case where nothing is thrown.
    try {
        doc.font("No-Such-Font");
        FAIL() << "no error";
    } catch (const PdfError& e) {
        EXPECT_EQ(e.code(), "pdf_error");
    }
    {
        // The file begins with a valid PNG signature, so it is the data after it that must be
        // refused. The stream is a temporary and closes with the statement, before the image is
        // loaded.
        std::ofstream(dir / "fake.png") << "\x89PNG\r\n\x1a\nnot really";
    }
    EXPECT_THROW(doc.load_image(dir / "fake.png"), PdfError);
    // Where load_image throws, image_block returns null for the same file, so a caller can leave
    // the picture out and continue.
    EXPECT_EQ(image_block(doc, dir / "fake.png", 100), nullptr);
    // Beyond the bound of every stored image: refused from its header, before any pixel memory.
    std::ofstream(dir / "huge.png", std::ios::binary) << testing::png_header(20000, 20000);
    EXPECT_THROW(doc.load_image(dir / "huge.png"), PdfError);
    EXPECT_EQ(image_block(doc, dir / "missing.png", 100), nullptr);
    // The document goes on after the skipped errors.
    build_pages(doc, a5_frame(), {std::make_shared<Paragraph>("still here", ParagraphStyle{})});
    doc.save(dir / "ok.pdf");
    EXPECT_THAT(pdf_text(dir / "ok.pdf"), HasSubstr("still here"));
}

// A w x h PNG, half transparent when `alpha`.
void write_png(const std::filesystem::path& file, unsigned w, unsigned h, bool alpha) {
    // libpng's simplified interface expects the structure zeroed, with the version set, before
    // use.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    // Four bytes a pixel, all 0x80, which makes alpha 128 of 255. The size is computed as size_t
    // so that large sides do not overflow unsigned. Every fourth byte from index 3 is alpha and
    // becomes 0xFF for an opaque image.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 4, 0x80);
    if (!alpha) {
        for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;
    }
    ASSERT_TRUE(png_image_write_to_file(&image, file.string().c_str(), 0, pixels.data(), 0, nullptr));
}

TEST(Images, ScaleOnlyDownAndKeepTheirTransparencyMask) {
    testing::TempDir dir;
    write_png(dir / "small.png", 100, 40, true);
    write_png(dir / "wide.png", 1000, 500, false);
    PdfDocument doc;
    // The limit of 40 mm is 113.39 points. The small image is 100 wide and keeps its size, one
    // point a pixel; the wide one shrinks from 1000 to 113.39, and its height follows the same
    // ratio to 56.69.
    auto small = image_block(doc, dir / "small.png", mm(40));
    auto wide = image_block(doc, dir / "wide.png", mm(40));
    ASSERT_TRUE(small && wide);
    EXPECT_DOUBLE_EQ(small->width(), 100);
    EXPECT_DOUBLE_EQ(small->height(), 40);
    EXPECT_NEAR(wide->width(), 113.39, 0.01);
    EXPECT_NEAR(wide->height(), 56.69, 0.01);
    EXPECT_EQ(small->h_align, Align::center);
    build_pages(doc, a5_frame(), {small, wide});
    doc.save(dir / "images.pdf");
    utils::SpawnOptions options;
    options.argv = {"pdfimages", "-list", (dir / "images.pdf").string()};
    const utils::SpawnResult list = utils::run_process(options);
    ASSERT_TRUE(list.ok()) << list.err;
    // pdfimages lists a transparency mask as a row of its own with type "smask". That row is gray,
    // so the count of " rgb " is two, one for each picture.
    EXPECT_EQ(count_of(list.out, " smask "), 1u) << list.out;  // only the transparent one has a mask
    EXPECT_EQ(count_of(list.out, " rgb "), 2u) << list.out;
}

TEST(PdfErrors, AFailedSaveKeepsThePreviousFile) {
    testing::TempDir dir;
    {
        std::ofstream(dir / "doc.pdf") << "previous";
    }
    PdfDocument doc;
    build_pages(doc, a5_frame(), {std::make_shared<Paragraph>("new", ParagraphStyle{})});
    // A folder standing where the file should go cannot be replaced by a file.
    std::filesystem::create_directories(dir / "blocked.pdf" / "inside");
    // The folder is not empty, so moving a finished file over it has to fail. The error must carry
    // its own code, and the folder's content must still be there.
    try {
        doc.save(dir / "blocked.pdf");
        FAIL() << "no error";
    } catch (const PdfError& e) {
        EXPECT_EQ(e.code(), "pdf_write_failed");
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked.pdf" / "inside"));
    // The same document is saved again after the failure, this time over the earlier "previous"
    // file.
    doc.save(dir / "doc.pdf");
    EXPECT_THAT(pdf_text(dir / "doc.pdf"), HasSubstr("new"));
    // No temporary files are left behind.
    int files = 0;
    // Only the top level is listed and folders add nothing, so doc.pdf alone makes one; a file
    // left over from either save would raise the count.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace tavrin::reports
