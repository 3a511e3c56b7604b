/*
 * Checks the import and export of products, customers and categories, from the raw bytes of CSV
 * and XLSX files up to the stored records. Plain tests write a file into a temporary directory,
 * read it back through the parser or the table reader, and compare cells, row numbers or error
 * codes. Database tests build on a fixture that first creates an organization, a location, an
 * admin, a tax and the walk-in customer, then run imports and exports inside sessions and read the
 * outcome through the same services. Small helpers assemble XLSX archives part by part, so that a
 * test controls the exact XML the reader meets. Errors are compared as short strings made from the
 * code and the detail of the exception.
 */
#include "tavrin/services/imex.hpp"

#include "support/files.hpp"
#include "support/test_env.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/utils/money.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

namespace {

using tavrin::testing::slurp;
using tavrin::testing::write_file;

using namespace tavrin;
namespace imex = services::imex;
namespace models = db::models;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
using db::Record;
using db::Session;
using imex::Cell;
using imex::ExportRow;

// Turns the outcome of a call into one comparable string. An error with code csv_parse_error and
// detail invalid_utf8 gives "csv_parse_error:invalid_utf8", one without a detail gives the bare
// code, and a call that returns gives "no error". An exception of another type passes through and
// fails the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        // The permission handler stands before the general one, so a refused right keeps its
        // "permission:" prefix even where the exception would match both handlers.
        fn();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    } catch (const tavrin::Error& e) {
        return std::string(e.code()) + (e.detail().empty() ? "" : ":" + e.detail());
    }
    return "no error";
}

// A zip of the given parts (stored uncompressed unless `deflate`).
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
    // The ASSERT macros leave a function with a plain return, which is why this helper returns
    // void. They end the helper and not the calling test, so after a failure here the caller goes
    // on with whatever is on disk.
    int err = 0;
    // ZIP_TRUNCATE drops the entries of an archive already at this path, so a test may build
    // several archives one after the other under the same name.
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : parts) {
        // The last argument 0 leaves the bytes owned by the caller, and libzip reads them only
        // when the archive is closed. The strings in the list must therefore outlive zip_close,
        // which the reference parameter gives.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        // No compression method is set, so libzip's default applies. The ratio test relies on
        // this: its long run of zeros has to shrink.
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    // Closing is the step that writes the archive, so an error in a source or in the target path
    // shows up here.
    ASSERT_EQ(zip_close(z), 0);
}

// Added to one of the hand-made archives only. The others leave this part out and still have to be
// read.
const char* CONTENT_TYPES = R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
// Leads the reader from the package to xl/workbook.xml, the first hop of the path package,
// workbook, workbook relations, sheet.
const char* ROOT_RELS = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";

// The first argument is raw XML put in before the views, such as a workbookPr element. The active
// tab counts from zero while sheet names and relation ids count from one: workbook("", "1", 2)
// declares S1 and S2 and makes S2 the active one.
std::string workbook(const std::string& pr, const std::string& active, int sheets) {
    std::string s = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" + pr +
                    R"(<bookViews><workbookView activeTab=")" + active + R"("/></bookViews><sheets>)";
    for (int i = 1; i <= sheets; ++i)
        s += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId" +
             std::to_string(i) + "\"/>";
    return s + "</sheets></workbook>";
}

// The ids rId1 to rIdN must match those written by workbook() for the same count, otherwise a
// sheet has no target.
std::string workbook_rels(int sheets) {
    std::string s = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (int i = 1; i <= sheets; ++i)
        s += "<Relationship Id=\"rId" + std::to_string(i) +
             "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
             "Target=\"worksheets/sheet" + std::to_string(i) + ".xml\"/>";
    // The strings and styles relations are declared for each workbook, also for archives that hold
    // no such part, so the reader has to accept a relation whose target is absent.
    s += R"(<Relationship Id="rId90" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
    // This target starts at the package root while the others are relative to the workbook's
    // directory, so both ways of writing a target must resolve.
    s += R"(<Relationship Id="rId91" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="/xl/styles.xml"/>)";
    return s + "</Relationships>";
}

// The rows are inserted as they are. Callers escape their own text and may pass broken XML on
// purpose.
std::string sheet(const std::string& rows) {
    return R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           rows + "</sheetData></worksheet>";
}

// ---- CSV and cell parsing (no database) ------------------------------------------------------------

TEST(ImexCsv, ParsesTheSpreadsheetDialect) {
    using R = std::vector<std::vector<std::string>>;
    // In the first case the literal is split after the byte order mark because a hex escape takes
    // in as many hex digits as follow. Written in one piece, the "a" of the header would become
    // part of the last escape.
    const std::vector<std::pair<std::string, R>> cases = {
        {"\xEF\xBB\xBF" "a,b\r\n1,2\r\n", R{{"a", "b"}, {"1", "2"}}},               // BOM skipped, CR LF
        {"a\n\"x, \"\"y\"\"\r\nz\",\n", R{{"a"}, {"x, \"y\"\r\nz", ""}}},          // quotes, line break in field
        {"a\n\n\r\n1\n", R{{"a"}, {"1"}}},                                       // empty lines skipped
        {"a,b\n\"\",\n", R{{"a", "b"}, {"", ""}}},                               // empty quoted field is a record
        {"a\n1", R{{"a"}, {"1"}}},                                               // no final line end
        {"\xC3\x81gua;1\n", R{{"\xC3\x81gua;1"}}},                               // semicolons are not separators
        // A quote opens a quoted field only as its first character; elsewhere it is kept.
        {"=HYPERLINK(\"http://x\"),F1,1\n", R{{"=HYPERLINK(\"http://x\")", "F1", "1"}}},
        {"Tomate 5\" pack,2\n", R{{"Tomate 5\" pack", "2"}}},
        {"\"Tomate 5\"\" pack\",2\n", R{{"Tomate 5\" pack", "2"}}},            // as a spreadsheet writes it
        {"a\"b\"c, \"d\"\n", R{{"a\"b\"c", " \"d\""}}},                       // after a blank too
        {"\"ab\"c\"d\",e\n", R{{"abc\"d\"", "e"}}},                              // after a closed quoted part
    };
    // The input is printed on a mismatch, as the loop otherwise would not tell which case failed.
    for (const auto& [in, want] : cases) EXPECT_EQ(imex::parse_csv(in), want) << in;
    EXPECT_EQ(error_of([] { imex::parse_csv("a\n\"open\n"); }), "csv_parse_error:unterminated_quote");
    // C3 opens a two-byte sequence and needs a second byte from 80 to BF; 28 is a plain "(". The
    // whole text is refused, with no replacement character put in.
    EXPECT_EQ(error_of([] { imex::parse_csv("a\n\xC3\x28\n"); }), "csv_parse_error:invalid_utf8");
    EXPECT_EQ(error_of([] { imex::parse_csv("a\n\xED\xA0\x80\n"); }), "csv_parse_error:invalid_utf8");  // surrogate
}

// Column names are trimmed, lowered and have a run of blanks turned into one underscore, so " Sell
// Price " is looked up as sell_price. The upper-case extension of the file must be accepted as
// well.
TEST(ImexCsv, HeadersAreNormalisedAndExtraValuesDropped) {
    tt::TempDir dir;
    const fs::path p = dir.path() / "x.CSV";
    write_file(p, " Sell  Price , SKU ,Name\n1,A\n2,B,n,extra\n");
    const auto rows = imex::read_table(p);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("sell_price").text, "1");
    EXPECT_EQ(rows[0].at("sku").text, "A");
    EXPECT_FALSE(rows[0].count("name"));  // missing trailing value is absent
    // The second row holds four values under three headers. The fourth has no column to belong to
    // and is dropped.
    EXPECT_EQ(rows[1].size(), 3u);
    // Neither of these two files exists, yet they give different codes: the extension is judged
    // before the file is opened.
    EXPECT_EQ(error_of([&] { imex::read_table(dir.path() / "x.txt"); }), "unsupported_format");
    EXPECT_EQ(error_of([&] { imex::read_table(dir.path() / "missing.csv"); }), "file_not_readable");
}

// Covers the rule shared by the cell parsers: a blank or absent cell is valid and gives the
// default, whereas text that cannot be read is reported and never replaced by the default.
TEST(ImexValues, ParsersGiveDefaultsForBlankAndNoneForBadText) {
    // Builds a text cell, the kind a CSV field gives. The parsers take a pointer so that null can
    // stand for a column the row does not have.
    auto c = [](std::string t) { return Cell{Cell::Kind::text, std::move(t), std::nullopt}; };
    const Cell yes = c(" Sim "), no = c("no"), blank = c("  ");
    EXPECT_TRUE(imex::parse_truthy(&yes, false));
    // The default is true here, so the false result can only come from reading "no".
    EXPECT_FALSE(imex::parse_truthy(&no, true));
    EXPECT_TRUE(imex::parse_truthy(&blank, true));
    EXPECT_TRUE(imex::parse_truthy(nullptr, true));

    // A single comma counts as the decimal mark, so "12,5" becomes "12.5". With both a dot and a
    // comma the meaning would be a guess, and "1.234,56" is refused. The result stays text, which
    // is why "1e2" comes back as written.
    const std::vector<std::pair<std::string, std::optional<std::string>>> decs = {
        {"12,5", "12.5"}, {" -3 ", "-3"}, {"", "0"}, {"1e2", "1e2"}, {"1.234,56", std::nullopt}, {"abc", std::nullopt}};
    for (const auto& [in, want] : decs) {
        const Cell cell = c(in);
        EXPECT_EQ(imex::parse_decimal_text(&cell), want) << in;
    }
    // A fraction is refused and not cut off, so "12.9" gives no value where truncation would give
    // 12. "12,0" passes because its fraction is zero. The default 7 is used for the blank cell,
    // while "x" gives no value at all.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> wholes = {
        {"12.9", std::nullopt}, {"-3.9", std::nullopt}, {"3,5", std::nullopt}, {"12,0", 12},
        {"-3", -3},             {"", 7},                {"x", std::nullopt}};
    for (const auto& [in, want] : wholes) {
        const Cell cell = c(in);
        EXPECT_EQ(imex::parse_whole(&cell, 7), want) << in;
    }

    using std::chrono::day, std::chrono::month, std::chrono::year;
    const db::Date d{year(2027), month(12), day(31)};
    // Slashed and dashed dates that start with the day are read day first: "1/2/2027" is 1
    // February. "12/31/2027" would need a month 31 and is refused, with no second try in the
    // month-first order. The blank cell is ok without a date, which keeps it apart from bad text,
    // where ok is false.
    const std::vector<std::pair<std::string, imex::DateParse>> dates = {
        {"2027-12-31", {true, d}}, {"2027-12-31T10:00:00", {true, d}}, {"31/12/2027", {true, d}},
        {"31-12-2027", {true, d}}, {"2027/12/31", {true, d}},        {"1/2/2027", {true, db::Date{year(2027), month(2), day(1)}}},
        {"", {true, std::nullopt}}, {"12/31/2027", {false, std::nullopt}}, {"2027-02-30", {false, std::nullopt}},
        {"soon", {false, std::nullopt}}};
    for (const auto& [in, want] : dates) {
        const Cell cell = c(in);
        const auto got = imex::parse_date_cell(&cell);
        EXPECT_EQ(got.ok, want.ok) << in;
        EXPECT_EQ(got.date, want.date) << in;
    }
}

// ---- XLSX ----------------------------------------------------------------------------------------------

TEST(ImexXlsx, WhatTheWriterWritesReadsBackAsWritten) {
    tt::TempDir dir;
    const fs::path p = dir.path() / "out.xlsx";
    using std::chrono::day, std::chrono::month, std::chrono::year;
    const db::Date d{year(2027), month(12), day(31)};
    // Spreadsheet sheet names may hold at most 31 characters, so 40 forces the writer to shorten
    // this one.
    const std::string long_sheet(40, 'x');
    imex::write_xlsx(p, {"Text", "Whole", "Amount", "Flag", "Day", "Formula"},
                     {ExportRow{std::string("\xC3\x81gua"), std::int64_t{42}, utils::Decimal::parse("25.5"), true, d,
                                std::string("=1+1")},
                      ExportRow{std::string("b"), std::int64_t{-1}, utils::Decimal::parse("0.1"), false, std::monostate{},
                                std::monostate{}}},
                     long_sheet);
    const auto rows = imex::read_table(p);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("text").text, "\xC3\x81gua");
    EXPECT_EQ(rows[0].at("whole").text, "42");
    // The kind must survive along with the text. "42" stored as a text cell would read the same
    // but would be text in a spreadsheet too.
    EXPECT_EQ(rows[0].at("whole").kind, Cell::Kind::number);
    EXPECT_EQ(rows[0].at("amount").text, "25.5");
    EXPECT_EQ(rows[0].at("flag").kind, Cell::Kind::boolean);
    // A boolean reads back as "1" or "0", the same spelling the CSV files use, so one parser can
    // serve both formats.
    EXPECT_EQ(rows[0].at("flag").text, "1");
    EXPECT_EQ(rows[0].at("day").kind, Cell::Kind::date);
    EXPECT_EQ(rows[0].at("day").date, d);
    EXPECT_EQ(rows[0].at("day").text, "2027-12-31");
    EXPECT_EQ(rows[0].at("formula").text, "=1+1");  // a text, never a formula
    EXPECT_EQ(rows[1].at("whole").text, "-1");
    // 0.1 has no exact binary form, so a detour through a double printed with too many digits
    // would show here.
    EXPECT_EQ(rows[1].at("amount").text, "0.1");
    EXPECT_EQ(rows[1].at("flag").text, "0");
    // An empty value writes no usable cell, and the row map then has no such key, just as with a
    // short CSV row.
    EXPECT_FALSE(rows[1].count("day"));
    // The sheet name was cut to 31 characters (else the writer fails).
    int err = 0;
    zip_t* z = zip_open(p.string().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    // Closes the archive without writing anything back. The test only needed to know that it opens
    // as a zip.
    zip_discard(z);
}

// Feeds the reader constructs that the writer need not produce: shared strings in runs, sparse
// rows, cached formula results, custom number formats and both date systems. The .xlsm extension
// has to be accepted too.
TEST(ImexXlsx, ReadsHandMadeVariants) {
    tt::TempDir dir;
    const fs::path p = dir.path() / "hand.xlsm";
    // Index 1 is built from two runs, "Ri" and "ch ", with its trailing blank marked as
    // significant. The phonetic text "phon" inside the same entry is a reading aid and must not be
    // joined to the value.
    const std::string shared = R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Name</t></si><si><r><t>Ri</t></r><r><rPr><b/></rPr><t xml:space="preserve">ch </t></r><rPh><t>phon</t></rPh></si><si><t>When</t></si></sst>)";
    // A cell's s attribute is an index into cellXfs, not a format id. So s="1" leads to built-in
    // format 14, a date; s="2" to custom format 164, a date pattern; and s="3" to 165, whose only
    // letter is quoted text before a plain number.
    const std::string styles = R"(<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="dd/mm/yyyy;@"/><numFmt numFmtId="165" formatCode="&quot;d&quot;0.00"/></numFmts><cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";
    // Sheet 2 is active; its cells are sparse (B is empty) and typed every way.
    const std::string s2 = sheet(
        R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="inlineStr"><is><t>Calc</t></is></c><c r="E1" t="inlineStr"><is><t>Num</t></is></c><c r="F1" t="inlineStr"><is><t>Ok</t></is></c><c r="G1" t="inlineStr"><is><t>Other</t></is></c></row>)"
        R"(<row r="2"><c r="A2" t="s"><v>1</v></c><c r="C2" s="1"><v>46387</v></c><c r="D2" t="str"><f>A2&amp;"!"</f><v>Rich !</v></c><c r="E2" s="3"><v>1.5</v></c><c r="F2" t="b"><v>1</v></c><c r="G2" s="2"><v>61</v></c></row>)"
        R"(<row r="4"><c r="A4" t="inlineStr"><is><t>  </t></is></c></row>)"
        R"(<row r="5"><c r="A5" t="inlineStr"><is><t>x &amp; y</t></is></c><c r="E5"><v>3.0000000000000004</v></c><c r="G5" s="2"><v>59</v></c></row>)");
    // The first sheet holds a lone "wrong", so a reader that took the first sheet and ignored the
    // active tab would find neither the headers nor the rows expected below.
    make_zip(p, {{"[Content_Types].xml", CONTENT_TYPES},
                 {"_rels/.rels", ROOT_RELS},
                 {"xl/workbook.xml", workbook("", "1", 2)},
                 {"xl/_rels/workbook.xml.rels", workbook_rels(2)},
                 {"xl/sharedStrings.xml", shared},
                 {"xl/styles.xml", styles},
                 {"xl/worksheets/sheet1.xml", sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>wrong</t></is></c></row>)")},
                 {"xl/worksheets/sheet2.xml", s2}});
    imex::LineNumbers lines;
    const auto rows = imex::read_table(p, &lines);
    ASSERT_EQ(rows.size(), 2u);  // the blank row is skipped
    // Row 3 is absent from the XML and row 4 holds nothing but blanks. The numbers come from the r
    // attributes, so the second record is 5 and not 3.
    EXPECT_EQ(lines, (imex::LineNumbers{2, 5}));  // the rows' own numbers
    EXPECT_EQ(rows[0].at("name").text, "Rich ");
    EXPECT_EQ(rows[0].at("when").kind, Cell::Kind::date);
    // The kind comes from the style, since the cell itself holds the bare number 46387. Day 46023
    // is 1 January 2026, and 364 days later is 31 December.
    EXPECT_EQ(rows[0].at("when").text, "2026-12-31");
    EXPECT_EQ(rows[0].at("calc").text, "Rich !");  // the cached result
    EXPECT_EQ(rows[0].at("num").text, "1.5");      // "d" in quotes is no date placeholder
    EXPECT_EQ(rows[0].at("ok").text, "1");
    // Day numbers in the 1900 system include a 29 February 1900 that never existed, as number 60.
    // So 61 is 1 March, and 59, checked in the other record, is 28 February; the correction must
    // apply on one side of the gap only.
    EXPECT_EQ(rows[0].at("other").text, "1900-03-01");  // past the phantom leap day
    EXPECT_EQ(rows[1].at("name").text, "x & y");
    // The digits are kept as the file has them. Rounding them to a shorter form here would alter
    // the value before the import sees it.
    EXPECT_EQ(rows[1].at("num").text, "3.0000000000000004");
    EXPECT_EQ(rows[1].at("other").text, "1900-02-28");

    // The 1904 system moves every serial by 1462 days.
    const fs::path p4 = dir.path() / "d1904.xlsx";
    // Neither rows nor cells carry a reference here, so their positions follow from their order.
    // The archive also has no shared strings part, although the relations name one.
    make_zip(p4, {{"_rels/.rels", ROOT_RELS},
                  {"xl/workbook.xml", workbook(R"(<workbookPr date1904="1"/>)", "0", 1)},
                  {"xl/_rels/workbook.xml.rels", workbook_rels(1)},
                  {"xl/styles.xml", styles},
                  {"xl/worksheets/sheet1.xml",
                   sheet(R"(<row><c t="inlineStr"><is><t>d</t></is></c></row><row><c s="1"><v>0</v></c></row>)")}});
    const auto r4 = imex::read_table(p4);
    ASSERT_EQ(r4.size(), 1u);
    // Number 0 in this system becomes 1462 in the other, which is 1 January 1904.
    EXPECT_EQ(r4[0].at("d").text, "1904-01-01");
}

TEST(ImexXlsx, RefusesEntityAndZipBombsAndBrokenFiles) {
    tt::TempDir dir;
    const fs::path bomb = dir.path() / "entities.xlsx";
    // The entity would grow to just four times "lol", twelve characters. The refusal must
    // therefore come from the presence of a DOCTYPE and not from the size of the expanded text.
    const std::string lol = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>)"
                            R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row><c t="inlineStr"><is><t>&lol2;</t></is></c></row></sheetData></worksheet>)";
    make_zip(bomb, {{"_rels/.rels", ROOT_RELS},
                    {"xl/workbook.xml", workbook("", "0", 1)},
                    {"xl/_rels/workbook.xml.rels", workbook_rels(1)},
                    {"xl/worksheets/sheet1.xml", lol}});
    EXPECT_EQ(error_of([&] { imex::read_table(bomb); }), "xlsx_unsafe:dtd");

    // 8 MiB of zeros inflate from a few KiB: refused from the directory, before inflating.
    const fs::path zbomb = dir.path() / "zip.xlsx";
    make_zip(zbomb, {{"_rels/.rels", ROOT_RELS},
                     {"xl/workbook.xml", workbook("", "0", 1)},
                     {"xl/_rels/workbook.xml.rels", workbook_rels(1)},
                     {"xl/worksheets/sheet1.xml", std::string(8u << 20, '\0')}});
    // Zeros are no XML either, so the ratio code rather than a parse error shows that the check
    // comes before the content is looked at.
    EXPECT_EQ(error_of([&] { imex::read_table(zbomb); }), "xlsx_unsafe:ratio");

    // The entries are empty and none is a workbook. Getting the entries code back means the count
    // is judged before the reader looks for its parts.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 10'001; ++i) many.emplace_back("f" + std::to_string(i), "");
    const fs::path crowded = dir.path() / "many.xlsx";
    make_zip(crowded, many);
    EXPECT_EQ(error_of([&] { imex::read_table(crowded); }), "xlsx_unsafe:entries");

    const fs::path junk = dir.path() / "junk.xlsx";
    write_file(junk, "not a zip");
    // The whole string is compared, so a file that is no archive must give the bare code without a
    // library message as detail.
    EXPECT_EQ(error_of([&] { imex::read_table(junk); }), "xlsx_parse_error");
}

// ---- Imports and exports on every backend -----------------------------------------------------------------

class ImexTest : public tt::DbTest {
protected:
    // Prepares the records that the database tests share. The order follows the references: the
    // organization comes before its location, user and tax, and the role before the user that
    // carries it.
    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp. Without this
        // check the inserts below would run with no usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([&](Session& s) {
            org_ = db::insert(s, models::organization(), Record{{"name", "Shop"}}).id();
            loc_ = db::insert(s, models::location(), Record{{"organization_id", org_}, {"name", "A"}}).id();
            const auto role = db::insert(s, models::role(), Record{{"code", "admin"}, {"name_key", "common.role_admin"}}).id();
            admin_.id = db::insert(s, models::user(), Record{{"organization_id", org_}, {"role_id", role},
                                                             {"username", "admin"}, {"display_name", "Admin"},
                                                             {"pin_hash", "0"}})
                            .id();
            vat_ = db::insert(s, models::tax(), Record{{"organization_id", org_}, {"code", "VAT"}, {"name", "VAT"},
                                                       {"rate", utils::Decimal::parse("16")}})
                       .id();
            // The index must exist before the first product is saved, as saving and importing
            // products write search entries.
            services::products::ensure_search_index(s);
            // The walk-in customer is created so that the customer export has a record it must
            // leave out.
            services::customers::ensure_walk_in(s, org_);
        });
        admin_.username = "admin";
        admin_.role_code = "admin";
        admin_.organization_id = org_;
        admin_.location_id = loc_;
        // The copy has to come after the admin's fields are filled. The cashier shares the id,
        // organization and location, so a refusal can only come from the role.
        cashier_ = admin_;
        cashier_.role_code = "cashier";
    }

    // Puts input files in the fixture's own directory and returns the path, ready to be passed to
    // an import.
    fs::path file(const std::string& name, std::string_view data) {
        const fs::path p = data_.path() / name;
        write_file(p, data);
        return p;
    }

    // Runs the import as the admin in a session of its own. Later checks open further sessions, so
    // they see what the import left behind and not its objects in memory.
    imex::ImportResult import_products(const fs::path& p) {
        return in_session([&](Session& s) { return imex::import_products(s, admin_, p); });
    }

    std::vector<ExportRow> product_rows() {
        return in_session([&](Session& s) { return imex::product_rows(s, org_); });
    }

    // Saves through the product service and not by a bare insert, so that the barcode and the
    // search entry exist as for a product entered by hand. The price is text in major units:
    // "9.99" is stored as 999.
    void create_with_barcode(const std::string& name, const std::string& sku, const std::string& barcode,
                             const std::string& price) {
        in_session([&](Session& s) {
            services::products::Product p;
            p.name = name;
            p.sku = sku;
            p.barcode = barcode;
            p.sell_price_minor = tavrin::utils::to_minor(price);
            p.tax_rate = tavrin::utils::Decimal(0);
            services::products::save_product(s, admin_, p);
        });
    }

    // Empty when no product has the SKU, which is how the tests show that a failed row stored
    // nothing.
    std::optional<Record> by_sku(const std::string& sku) {
        return in_session([&](Session& s) { return imex::find_product_by_sku(s, org_, sku); });
    }

    // A member and not a local of a test, so the directory lasts from before SetUp until the
    // fixture is destroyed.
    tt::ScopedDataDir data_;
    std::int64_t org_ = 0, loc_ = 0, vat_ = 0;
    domain::SessionUser admin_, cashier_;
};

// An export followed by an import must leave the products as they were. Three seed rows cover a
// tax code without a rate, a rate without a code, and a row that is mostly blank and takes
// defaults.
TEST_P(ImexTest, ProductsRoundTripThroughCsvAndXlsxUnchanged) {
    const auto imported = import_products(file(
        "seed.csv",
        "name,sku,barcode,category,sell_price,cost_price,currency_code,tax_code,tax_rate,track_stock,"
        "low_stock_threshold,expiry_date,expiry_warn_days,stock_qty,is_active\r\n"
        "\xC3\x81gua 500ml,AGUA,5601234567893,Bebidas,25.50,15,MZN,VAT,,1,5,,30,,1\r\n"
        "\"Arroz, 1kg\",ARROZ,,Mercearia,80,55.25,MZN,,7.5,0,10,2027-12-31,60,,0\r\n"
        "Sal,SAL,,,0.01,0,,,,1,,,,,\r\n"));
    ASSERT_EQ(imported.errors, std::vector<std::string>{});
    EXPECT_EQ(imported.created, 3);
    const auto before = product_rows();
    ASSERT_EQ(before.size(), 3u);
    // Exact cells of the export: the amounts in major units without trailing zeros, the rate with four
    // decimals, an empty stock column.
    auto row_of = [&](const std::string& sku) {
        for (const auto& r : before)
            if (std::get<std::string>(r[1]) == sku) return r;
        return ExportRow{};
    };
    const ExportRow agua = row_of("AGUA");
    ASSERT_EQ(agua.size(), 15u);
    EXPECT_EQ(std::get<utils::Decimal>(agua[4]).to_string(), "25.5");
    EXPECT_EQ(std::get<std::string>(agua[7]), "VAT");
    // The seed left the rate blank and gave only the code VAT, so this 16 comes from the tax
    // created in SetUp.
    EXPECT_EQ(std::get<std::string>(agua[8]), "16.0000");
    // The export leaves the quantity blank, so importing it again carries no balance that could
    // overwrite the stock on hand.
    EXPECT_EQ(std::get<std::string>(agua[13]), "");
    EXPECT_EQ(std::get<std::string>(row_of("ARROZ")[14]), "0");

    // The second format name is in upper case on purpose: it must be accepted, and the file still
    // gets a lower-case extension.
    for (const char* fmt : {"csv", "XLSX"}) {
        const fs::path out = in_session([&](Session& s) { return imex::export_products(s, admin_, {}, {}, false, fmt); });
        EXPECT_EQ(out.parent_path(), config::exports_dir());
        EXPECT_EQ(out.extension(), std::string(fmt) == "csv" ? ".csv" : ".xlsx");
        const auto again = import_products(out);
        EXPECT_EQ(again.errors, std::vector<std::string>{}) << fmt;
        // Three updates and no creations show that the rows were matched to the existing products
        // by their SKU.
        EXPECT_EQ(again.updated, 3) << fmt;
        EXPECT_EQ(again.created, 0) << fmt;
        EXPECT_EQ(product_rows(), before) << fmt;
    }
    // Without a format argument the export is a CSV. It starts without a byte order mark, although
    // the reader accepts one.
    const std::string csv = slurp(in_session([&](Session& s) { return imex::export_products(s, admin_); }));
    EXPECT_NE(csv.substr(0, 3), "\xEF\xBB\xBF");
    // The search text begins with a line end, so the match must start a record. The name is quoted
    // because it contains the separator, and the rate 7.5 from the seed appears with four
    // decimals.
    EXPECT_NE(csv.find("\r\n\"Arroz, 1kg\",ARROZ,,Mercearia,80,55.25,MZN,,7.5000,0,10,2027-12-31,60,,0\r\n"),
              std::string::npos)
        << csv;
}

// A sheet leaves empty rows out and keeps blank ones: errors name the rows the user sees.
TEST_P(ImexTest, SheetErrorsNameTheSheetsOwnRowsPastBlankRows) {
    // Writes text cells without escaping, so the values passed in must contain no markup
    // characters.
    auto cell = [](const std::string& ref, const std::string& v) {
        return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + v + "</t></is></c>";
    };
    const std::string rows =
        "<row r=\"1\">" + cell("A1", "name") + cell("B1", "sku") + cell("C1", "sell_price") + "</row>" +
        "<row r=\"2\">" + cell("A2", "Good") + cell("B2", "G1") + cell("C2", "10") + "</row>" +
        "<row r=\"3\">" + cell("A3", " ") + "</row>" +                                     // blank, kept
        "<row r=\"5\">" + cell("A5", "Bad") + cell("B5", "B1") + cell("C5", "1.234,56") + "</row>" +
        "<row r=\"6\">" + cell("A6", "No code") + "</row>" +
        "<row>" + cell("A7", "Also no code") + "</row>";  // no number: the one after
    // The file has rows 1, 2, 3, 5 and 6 plus one without a number. Counting records would call
    // the bad price row 4, while the sheet shows it as row 5; the unnumbered row continues from 6
    // and becomes 7.
    const fs::path p = data_.path() / "gaps.xlsx";
    make_zip(p, {{"_rels/.rels", ROOT_RELS},
                 {"xl/workbook.xml", workbook("", "0", 1)},
                 {"xl/_rels/workbook.xml.rels", workbook_rels(1)},
                 {"xl/worksheets/sheet1.xml", sheet(rows)}});
    const auto r = import_products(p);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"L5: invalid_price", "L6: name/sku required",
                                                  "L7: name/sku required"}));
    EXPECT_EQ(r.created, 1);
    // Only the bad price counts as failed. The two rows without a name or SKU are reported as
    // errors but belong to the skipped ones.
    EXPECT_EQ(r.failed, 1);
}

// A CSV file's errors name its rows as a spreadsheet shows them, empty lines counted, also with
// a quoted field running over two lines.
TEST_P(ImexTest, CsvErrorsNameTheRowsPastEmptyLines) {
    // Numbers follow records, not physical lines. The quoted name spans two lines but takes one
    // row, so the last record is row 7 although it stands on the eighth line of the text.
    const auto r = import_products(file("gaps.csv",
                                        "name,sku,sell_price\n"
                                        "Good,G1,10\n"                  // row 2
                                        "\n"                            // row 3, empty
                                        "Bad,B1,\"1.234,56\"\n"          // row 4
                                        "\"Two\nlines\",T1,1\n"          // row 5
                                        "\r\n"                          // row 6, empty
                                        ",NOSKU,1\n"));                 // row 7
    EXPECT_EQ(r.errors, (std::vector<std::string>{"L4: invalid_price", "L7: name/sku required"}));
    // "Good" and the name with the line break; the break inside the quotes is part of the value
    // and not an error.
    EXPECT_EQ(r.created, 2);
}

TEST_P(ImexTest, BadRowsGiveExactErrorsAndLeaveNothingWhileGoodRowsAreWritten) {
    // Holds the barcode 111 that a later row tries to take, and the price that a bad row must not
    // change.
    create_with_barcode("Kept", "KEPT", "111", "9.99");
    // The headers are padded and mixed in case, and the failures differ in how far a row gets:
    // some stop at a value that cannot be read, another only when its barcode turns out to be
    // taken.
    const auto r = import_products(file("mixed.csv",
                                        "Name , SKU,Sell Price,tax_code,expiry_date,barcode,category,stock_qty\n"
                                        "Good,G1,10,,,,,\n"                         // L2
                                        "Kept,KEPT,\"1.234,56\",,,,,\n"            // L3: would overwrite 9.99
                                        "Bad tax,T1,1,NOPE,,,NewCat,\n"            // L4
                                        "Bad date,D1,1,,12/31/2027,,NewCat,\n"     // L5
                                        "Dup code,B1,1,,,111,NewCat2,3\n"          // L6: barcode of KEPT
                                        ",NOSKU,1,,,,,\n"                          // L7
                                        "Bad qty,Q1,1,,,,,many\n"                  // L8
                                        "Also good,G2,2,VAT,31/12/2027,222,Drinks,4\n"));  // L9
    EXPECT_EQ(r.errors, (std::vector<std::string>{"L3: invalid_price", "L4: tax_not_found", "L5: invalid_expiry_date",
                                                  "L6: barcode_in_use", "L7: name/sku required", "L8: invalid_stock_qty"}));
    EXPECT_EQ(r.created, 2);
    EXPECT_EQ(r.updated, 0);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.failed, 5);  // every row counted once: 2 + 0 + 1 + 5 of 8
    // ok() stays true with five failed rows, so callers must look at the errors and counts to
    // learn whether rows were lost.
    EXPECT_TRUE(r.ok());
    // An unreadable price read as zero would have replaced 999 here.
    EXPECT_EQ(by_sku("KEPT")->get_int("sell_price_minor"), 999);
    for (const char* sku : {"T1", "D1", "B1", "Q1"}) EXPECT_FALSE(by_sku(sku)) << sku;
    // The rolled-back rows left no category behind; the good row made its own.
    in_session([&](Session& s) {
        std::vector<std::string> names;
        for (const auto& c : services::products::list_categories(s, org_)) names.push_back(c.get_text("name"));
        // NewCat and NewCat2 were named by failing rows only. Drinks, from the last row, is the
        // one category that remains.
        EXPECT_EQ(names, std::vector<std::string>{"Drinks"});
        const auto g2 = imex::find_product_by_sku(s, org_, "G2");
        ASSERT_TRUE(g2);
        EXPECT_EQ(g2->get_opt_int("tax_id"), vat_);
        // The quantity is booked at the location of the importing user, which is why the admin
        // needs one.
        EXPECT_EQ(services::stock::get_qty(s, loc_, g2->id()), 4);
        EXPECT_EQ(services::products::find_by_barcode(s, org_, "111")->product.get_text("sku"), "KEPT");
    });
}

// A fraction in a whole-number column (a weighed product's stock in grams, a threshold, the
// warning days) is that row's error naming the column, and nothing of the row is stored.
TEST_P(ImexTest, AFractionWhereAWholeNumberIsWantedIsThatRowsError) {
    // The value "3,5" is quoted because the comma is also the separator. The last row has whole
    // numbers in the same three columns and shows that the columns themselves are accepted.
    const auto r = import_products(file("whole.csv",
                                        "name,sku,sell_price,stock_qty,low_stock_threshold,expiry_warn_days\n"
                                        "Queijo,QJ,10,\"3,5\",,\n"   // L2
                                        "Arroz,AR,10,,2.5,\n"          // L3
                                        "Feijao,FJ,10,,,7.25\n"        // L4
                                        "Sal,SL,10,12,3,30\n"));       // L5
    EXPECT_EQ(r.errors, (std::vector<std::string>{"L2: invalid_stock_qty", "L3: invalid_low_stock_threshold",
                                                  "L4: invalid_expiry_warn_days"}));
    EXPECT_EQ(r.failed, 3);
    EXPECT_EQ(r.created, 1);
    for (const char* sku : {"QJ", "AR", "FJ"}) EXPECT_FALSE(by_sku(sku)) << sku;
    EXPECT_TRUE(by_sku("SL"));
}

// A file longer than a chunk: SKUs, codes and categories written in one chunk are found by the
// rows after them, in the same chunk and the next; a row that failed after writing leaves nothing
// the later rows find; a deleted product's code is free; the search finds rows of every chunk;
// progress is heard once per chunk.
TEST_P(ImexTest, RowsRunInChunksWithTheirLookUpsAndProgress) {
    create_with_barcode("Taken", "TAKEN", "111", "1");
    create_with_barcode("Gone", "GONE", "444", "1");
    in_session([&](Session& s) {
        // The deletion keeps barcode 444 in the history of a deleted product, so that the row
        // "Revived" can test whether the code may be used again.
        services::products::soft_delete_product(s, admin_, imex::find_product_by_sku(s, org_, "GONE")->id());
    });
    // Three rows more than a chunk give a second, short chunk, so the run crosses a boundary once.
    const std::size_t n = imex::IMPORT_CHUNK + 3;
    std::string csv = "name,sku,barcode,category,sell_price\n";
    // Row i stands in row i + 2 of the file, after the header. The special rows sit at fixed
    // positions in the first chunk, except the last one, which reaches back from the second chunk
    // to S6.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        if (i == 10) csv += "Failed,DUP,111,Nova,1\n";       // barcode in use, after its category and product
        else if (i == 20) csv += "Dup,DUP,,Nova,2\n";        // created: the failed row left no trace
        else if (i == 30) csv += "Again,S5,,Nova,3\n";       // updates S5 of the same chunk
        else if (i == 40) csv += "First,C40,333,Nova,1\n";
        else if (i == 41) csv += "Second,C41,333,Nova,1\n";  // the code the row before took
        else if (i == 50) csv += "Revived,C50,444,Nova,1\n"; // the deleted product's code
        else if (i == 60) csv += "Recoded,S7,555,Nova,1\n";  // S7 of the same chunk gets a code
        else if (i == n - 1) csv += "Later,S6,,Nova,4\n";    // updates S6 of the chunk before
        else csv += "Item " + k + ",S" + k + ",,Cat " + std::to_string(i % 3) + ",1\n";
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> heard;
    const auto r = in_session([&](Session& s) {
        return imex::import_products(s, admin_, file("chunks.csv", csv),
                                     [&](std::int64_t done, std::int64_t total) { heard.emplace_back(done, total); });
    });
    const auto total = static_cast<std::int64_t>(n);
    // The first call reports a full chunk and the second the total. Failed rows count as done,
    // otherwise the last number would stay below the total.
    EXPECT_EQ(heard, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {static_cast<std::int64_t>(imex::IMPORT_CHUNK), total}, {total, total}}));
    // Positions 10 and 41 give rows 12 and 43. The first code belongs to a product stored earlier,
    // the second to the row just before in the same chunk.
    EXPECT_EQ(r.errors, (std::vector<std::string>{"L12: barcode_in_use", "L43: barcode_in_use"}));
    // Five rows create nothing: two fail on their barcode, and three update S5, S7 and S6.
    EXPECT_EQ(r.created, total - 5);
    EXPECT_EQ(r.updated, 3);
    EXPECT_EQ(by_sku("S5")->get_text("name"), "Again");
    EXPECT_EQ(by_sku("S6")->get_text("name"), "Later");
    in_session([&](Session& s) {
        std::vector<std::string> names;
        for (const auto& c : services::products::list_categories(s, org_)) names.push_back(c.get_text("name"));
        EXPECT_EQ(names, (std::vector<std::string>{"Cat 0", "Cat 1", "Cat 2", "Nova"}));
        const auto dup = imex::find_product_by_sku(s, org_, "DUP");
        ASSERT_TRUE(dup);
        EXPECT_EQ(dup->get_text("name"), "Dup");
        // The failed row at position 10 was the first to name Nova, and its work was undone. A
        // remembered id from that row would point to nothing, so the product's category is
        // compared with the one that exists now.
        const auto nova = services::products::list_categories(s, org_).back().id();
        EXPECT_EQ(dup->get_opt_int("category_id"), nova);
        // One owner per code: the existing product, the first row to claim it, the row that reused
        // a deleted product's code, and the row that gave one to a product already created.
        for (const auto& [code, sku] : std::vector<std::pair<std::string, std::string>>{
                 {"111", "TAKEN"}, {"333", "C40"}, {"444", "C50"}, {"555", "S7"}}) {
            const auto found = services::products::find_by_barcode(s, org_, code);
            ASSERT_TRUE(found) << code;
            EXPECT_EQ(found->product.get_text("sku"), sku) << code;
        }
        EXPECT_EQ(imex::find_product_by_sku(s, org_, "S7")->get_text("name"), "Recoded");
        // "Item 501" exists only while 501 is below n - 1, that is with a chunk of at least 500
        // rows. "Dup" must be found once, without a trace of the failed row that had the same SKU.
        for (const char* text : {"dup", "item 501", "later"}) {
            services::products::ProductQuery q;
            q.query = text;
            EXPECT_EQ(services::products::list_products(s, org_, q).size(), 1u) << text;
        }
    });
}

// The search entries of an import are written once at its end: for more rows than the index
// takes one by one (on SQLite the tables are filled anew) the products before it, the rows of
// its first and last chunks and a row updated twice are found, in list order; a failed row is not.
TEST_P(ImexTest, ALargeImportIsFoundByTheSearchOnceItEnds) {
    create_with_barcode("Before Zebra", "OLD", "777", "1");
    // Enough rows to take the path that fills the index in bulk. A much smaller number would pass
    // without reaching it.
    const std::size_t n = 5'100;
    std::string csv = "name,sku,barcode,sell_price\n";
    for (std::size_t i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        if (i == 7) csv += "Broken Zebra,BAD,777,1\n";  // the code is taken: fails after its product
        else if (i == n - 1) csv += "Renamed Zebra,S3,,1\n";
        else csv += "Zebra " + std::string(6 - k.size(), '0') + k + ",S" + k + ",,1\n";
    }
    const auto r = import_products(file("large.csv", csv));
    EXPECT_EQ(r.errors, (std::vector<std::string>{"L9: barcode_in_use"}));
    // Of 5100 rows one fails and one renames S3, which leaves 5098 created.
    EXPECT_EQ(r.created, static_cast<std::int64_t>(n) - 2);
    EXPECT_EQ(r.updated, 1);
    in_session([&](Session& s) {
        auto names = [&](const std::string& text) {
            services::products::ProductQuery q;
            q.query = text;
            std::vector<std::string> out;
            for (const auto& p : services::products::list_products(s, org_, q)) out.push_back(p.product.get_text("name"));
            return out;
        };
        EXPECT_EQ(names("before zeb"), (std::vector<std::string>{"Before Zebra"}));
        EXPECT_EQ(names("zebra 000001"), (std::vector<std::string>{"Zebra 000001"}));
        // 5098 is the last plain row, as position 5099 holds the renaming, so this looks for an
        // entry from the end of the run.
        EXPECT_EQ(names("zebra 005098"), (std::vector<std::string>{"Zebra 005098"}));
        EXPECT_EQ(names("renamed"), (std::vector<std::string>{"Renamed Zebra"}));
        EXPECT_TRUE(names("broken").empty());
        EXPECT_TRUE(names("zebra 000003").empty());  // its old name
        // Ten numbers share this prefix. 3 is absent because it was renamed and 7 because its row
        // failed, which leaves eight.
        EXPECT_EQ(names("zebra 00000"), (std::vector<std::string>{"Zebra 000000", "Zebra 000001", "Zebra 000002",
                                                                  "Zebra 000004", "Zebra 000005", "Zebra 000006",
                                                                  "Zebra 000008", "Zebra 000009"}));
    });
}

TEST_P(ImexTest, StockQuantityBecomesTheBalanceAndNeedsTheRight) {
    const std::string head = "name,sku,stock_qty\n";
    EXPECT_EQ(import_products(file("a.csv", head + "Soap,S,20\n")).created, 1);
    // Taken once and used throughout, so the later balances are also proof that the imports kept
    // to the same product.
    const auto id = by_sku("S")->id();
    auto qty = [&] { return in_session([&](Session& s) { return services::stock::get_qty(s, loc_, id); }); };
    EXPECT_EQ(qty(), 20);
    EXPECT_EQ(import_products(file("b.csv", head + "Soap,S,5\n")).updated, 1);
    // The column states the balance and is not added to it: after 20, importing 5 gives 5 and not
    // 25.
    EXPECT_EQ(qty(), 5);
    EXPECT_EQ(import_products(file("c.csv", head + "Soap,S,0\n")).updated, 1);
    EXPECT_EQ(qty(), 5);  // zero or less changes nothing

    // Without "manage_catalog" nothing is read at all, not even a missing file.
    EXPECT_EQ(error_of([&] {
                  in_session([&](Session& s) { imex::import_products(s, cashier_, data_.path() / "missing.csv"); });
              }),
              "permission:manage_catalog");
    EXPECT_EQ(error_of([&] {
                  in_session([&](Session& s) { imex::import_customers(s, cashier_, data_.path() / "missing.csv"); });
              }),
              "permission:manage_catalog");
}

TEST_P(ImexTest, CategoriesAndCustomersMatchUpdateAndCreate) {
    in_session([&](Session& s) { services::products::create_category(s, admin_, "Bebidas"); });
    const auto cats = in_session([&](Session& s) {
        // The blank name is skipped without an error, unlike a product row that lacks its name.
        // Padaria has no flag and becomes active by default.
        return imex::import_categories(s, admin_, file("c.csv", "name,is_active\nBebidas,0\n ,1\nPadaria,\nOff,no\n"));
    });
    EXPECT_EQ(cats.updated, 1);
    EXPECT_EQ(cats.created, 2);
    EXPECT_EQ(cats.skipped, 1);
    EXPECT_TRUE(cats.errors.empty());
    in_session([&](Session& s) {
        // The map sorts by name, so the comparison does not depend on the order in which
        // categories are listed.
        std::map<std::string, bool> active;
        for (const auto& c : services::products::list_categories(s, org_)) active[c.get_text("name")] = c.get_bool("is_active");
        EXPECT_EQ(active, (std::map<std::string, bool>{{"Bebidas", false}, {"Off", false}, {"Padaria", true}}));
    });

    // Both rows for Ana are created because a customer is matched by name and phone together, and
    // a blank phone differs from +258841. The note with a line break must survive the quoting.
    const auto first = in_session([&](Session& s) {
        return imex::import_customers(
            s, admin_,
            file("k.csv", "name,phone,email,notes,is_active\nAna,+258841,a@x.mz,\"Line 1\nLine 2\",1\n"
                          "Ana,,,,0\nBeto,+258842,,,1\n"));
    });
    EXPECT_EQ(first.created, 3);
    // Same name and phone updates; the empty phone matches only the empty phone.
    const auto second = in_session([&](Session& s) {
        return imex::import_customers(s, admin_, file("k2.csv", "name,phone,email,notes,is_active\nAna,+258841,new@x.mz,\"Line 1\nLine 2\",\nAna,,b@x.mz,,0\n"));
    });
    EXPECT_EQ(second.updated, 2);
    EXPECT_EQ(second.created, 0);

    // The export holds every live customer, inactive ones too, never the walk-in; it imports back
    // unchanged through CSV and XLSX.
    const auto rows = in_session([&](Session& s) { return imex::customer_rows(s, org_); });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (ExportRow{std::string("Ana"), std::string("+258841"), std::string("new@x.mz"),
                                  std::string("Line 1\nLine 2"), std::string("1"), std::string(""), std::string(""),
                                  std::string("")}));
    EXPECT_EQ(rows[1], (ExportRow{std::string("Ana"), std::string(""), std::string("b@x.mz"), std::string(""),
                                  std::string("0"), std::string(""), std::string(""), std::string("")}));
    // With two customers of the same name in the export, three updates and no creation show that
    // the blank phone survives both formats as blank.
    for (const char* fmt : {"csv", "xlsx"}) {
        const fs::path out = in_session([&](Session& s) { return imex::export_customers(s, admin_, {}, fmt); });
        const auto again = in_session([&](Session& s) { return imex::import_customers(s, admin_, out); });
        EXPECT_EQ(again.updated, 3) << fmt;
        EXPECT_EQ(again.created, 0) << fmt;
        EXPECT_EQ(in_session([&](Session& s) { return imex::customer_rows(s, org_); }), rows) << fmt;
    }

    // Address, tax id and price list are exported filled and come back through an import.
    in_session([&](Session& s) {
        const auto list = services::price_lists::create_price_list(s, admin_, "grossista", "Grossista");
        services::customers::NewCustomer c;
        c.name = "Casa Nhaca";
        c.address = "Rua 1, Beira";
        c.tax_id = "400999888";
        c.price_list_id = list.id;
        services::customers::create_customer(s, admin_, c);
    });
    // Gives the first match, or an empty row when the customer is not found, so the size check can
    // stop the test before a cell is indexed.
    const auto filled = [&] {
        for (const auto& r : in_session([&](Session& s) { return imex::customer_rows(s, org_, "Casa Nhaca"); }))
            return r;
        return ExportRow{};
    };
    const ExportRow casa = filled();
    ASSERT_EQ(casa.size(), 8u);
    EXPECT_EQ(casa[5], imex::ExportValue{std::string("Rua 1, Beira")});
    EXPECT_EQ(casa[6], imex::ExportValue{std::string("400999888")});
    // The list was created with its code in lower case. The export gives it in upper case, and the
    // import must find the list again by that spelling.
    EXPECT_EQ(casa[7], imex::ExportValue{std::string("GROSSISTA")});
    for (const char* fmt : {"csv", "xlsx"}) {
        const fs::path out = in_session([&](Session& s) { return imex::export_customers(s, admin_, "Casa", fmt); });
        // The fields are emptied after the export and before the import. Otherwise an import that
        // ignored these columns would pass unnoticed.
        in_session([&](Session& s) {
            const auto id = db::select(s, models::customer(), "name = ?", {std::string("Casa Nhaca")}).at(0).id();
            services::customers::CustomerChanges ch;
            ch.address = "";
            ch.tax_id = "";
            ch.price_list_id = std::optional<std::int64_t>{};
            services::customers::update_customer(s, admin_, id, ch);
        });
        EXPECT_EQ(in_session([&](Session& s) { return imex::import_customers(s, admin_, out); }).updated, 1) << fmt;
        EXPECT_EQ(filled(), casa) << fmt;
    }

    // The export's filter folds case and accents and takes "%" and "_" literally, on every backend.
    in_session([&](Session& s) {
        imex::import_customers(s, admin_, file("k3.csv", "name,phone,email,notes,is_active\nÁLVARO CÔRTE,,,,1\n"));
    });
    // "ANA" matches the two customers named Ana, and "b@X" shows that the e-mail is searched too.
    // Taken as SQL wildcards, "%" or "_" would match customers here, so zero proves they were
    // escaped.
    for (const auto& [query, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"álvaro", 1}, {"côrte", 1}, {"ANA", 2}, {"b@X", 1}, {"%", 0}, {"_", 0}}) {
        EXPECT_EQ(in_session([&](Session& s) { return imex::customer_rows(s, org_, query); }).size(), count) << query;
    }
}

TEST_P(ImexTest, TemplatesAreWrittenAndImport) {
    const auto paths = imex::ensure_all_templates();
    // Three kinds in two formats each. The tests below rely on the order: the categories CSV comes
    // first, and the products pair is at 2 and 3.
    ASSERT_EQ(paths.size(), 6u);
    EXPECT_EQ(paths[2], config::templates_dir() / "products_template.csv");
    EXPECT_EQ(paths[3], config::templates_dir() / "products_template.xlsx");
    EXPECT_EQ(slurp(paths[0]), "name,is_active\r\nBebidas,1\r\nMercearia,1\r\n");
    EXPECT_EQ(error_of([] { imex::write_template("suppliers"); }), "unknown_template");
    for (std::size_t i : {2u, 3u}) {
        const auto r = import_products(paths[i]);
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        // The first pass creates the two products and the second finds them already there, so only
        // the sum is the same in both passes.
        EXPECT_EQ(r.created + r.updated, 2);
    }
    const auto rice = by_sku("ARROZ-1KG");
    ASSERT_TRUE(rice);
    EXPECT_EQ(rice->get_int("sell_price_minor"), 8000);
    // The template names its tax by code, and that code resolves to the tax created in SetUp.
    EXPECT_EQ(rice->get_opt_int("tax_id"), vat_);
    EXPECT_EQ(rice->get_opt_date("expiry_date"),
              (db::Date{std::chrono::year(2027), std::chrono::month(12), std::chrono::day(31)}));
}

TEST_P(ImexTest, ACellLongerThanItsColumnIsThatRowsError) {
    std::string accented;
    // Lengths are counted in characters. Counted in bytes, this name would be 400 long and
    // refused.
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // 200 characters in 400 bytes: it fits
    const std::vector<ExportRow> rows = {
        {std::string(201, 'n'), std::string("S1"), std::string("1")},
        {std::string("Long code"), std::string(81, 's'), std::string("1")},
        {accented, std::string("S3"), std::string("1")},
        {std::string("Fine"), std::string("S4"), std::string("1")},
        {std::string("Past the cap"), std::string(imex::IMPORT_MAX_CELL_BYTES + 1, 's'), std::string("1")},
        {std::string("After it"), std::string("S6"), std::string("1")},
    };
    const std::vector<std::string> expected = {"L2: too_long:name", "L3: too_long:sku", "L6: too_long:sku"};
    for (const std::string ext : {".csv", ".xlsx"}) {
        SCOPED_TRACE(ext);
        const fs::path p = data_.path() / ("long" + ext);
        if (ext == ".csv") imex::write_csv(p, {"name", "sku", "sell_price"}, rows);
        else imex::write_xlsx(p, {"name", "sku", "sell_price"}, rows);
        const auto r = import_products(p);
        EXPECT_EQ(r.errors, expected);
        // Overlong cells count as skipped. Both passes use one database, so S3, S4 and S6 are
        // created from the CSV and updated from the XLSX, while the errors and this count stay
        // equal.
        EXPECT_EQ(r.skipped, 3);
        EXPECT_TRUE(by_sku("S3"));
        EXPECT_TRUE(by_sku("S4"));
        EXPECT_TRUE(by_sku("S6"));
        EXPECT_FALSE(by_sku("S1"));
    }
    const auto customers = in_session([&](Session& s) {
        return imex::import_customers(s, admin_, file("c.csv", "name,phone,email\nAna," + std::string(51, '8') + ",\nBia,84,\n"));
    });
    EXPECT_EQ(customers.errors, std::vector<std::string>{"L2: too_long:phone"});
    EXPECT_EQ(customers.created, 1);
}

// A data cell past the cap is kept as a mark only, whatever carries it (a CSV field, a shared
// string, an inline string, a formula's text); a header that long refuses the file, as does a
// file beyond the size cap.
TEST(ImexBounds, ACellBeyondTheCapIsMarkedAndAHeaderOrFileBeyondItRefused) {
    tt::TempDir dir;
    const std::string big_cell(imex::IMPORT_MAX_CELL_BYTES + 1, 'x');
    // Exactly at the cap, and so still accepted. Together with the cell one byte longer it pins
    // down the limit from both sides.
    const std::string at_cap(imex::IMPORT_MAX_CELL_BYTES, 'y');
    // Takes for each record the expected name and whether it should be marked. A marked cell must
    // have empty text, so the oversized content is not carried along, and the SKU must equal S
    // plus the index to show that neighbouring cells are intact.
    const auto expect_rows = [](const fs::path& p, const std::vector<std::pair<std::string, bool>>& names) {
        SCOPED_TRACE(p.filename().string());
        imex::LineNumbers lines;
        const auto rows = imex::read_table(p, &lines);
        ASSERT_EQ(rows.size(), names.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].at("name").too_long, names[i].second) << i;
            EXPECT_EQ(rows[i].at("name").text, names[i].second ? "" : names[i].first) << i;
            EXPECT_EQ(rows[i].at("sku").text, "S" + std::to_string(i)) << i;
        }
    };
    const fs::path csv = dir.path() / "cell.csv";
    imex::write_csv(csv, {"name", "sku"},
                    {{std::string("ok"), std::string("S0")}, {big_cell, std::string("S1")}, {at_cap, std::string("S2")}});
    expect_rows(csv, {{"ok", false}, {"", true}, {at_cap, false}});
    const fs::path xlsx = dir.path() / "cell.xlsx";
    imex::write_xlsx(xlsx, {"name", "sku"}, {{big_cell, std::string("S0")}, {at_cap, std::string("S1")}});
    expect_rows(xlsx, {{"", true}, {at_cap, false}});

    // By hand: a shared string made of runs, an inline string and a formula's text, each past the
    // cap only once its pieces are put together.
    const std::string half(imex::IMPORT_MAX_CELL_BYTES / 2 + 1, 'h');
    const std::string shared = R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>name</t></si><si><t>sku</t></si><si><r><t>)" + half + "</t></r><r><t>" + half + R"(</t></r></si></sst>)";
    // Sheet row r gets the SKU S(r - 2), so row 2 holds S0 and matches the index that the
    // comparison expects.
    const auto row = [](int r, const std::string& a) {
        return "<row r=\"" + std::to_string(r) + "\">" + a + "<c r=\"B" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>S" +
               std::to_string(r - 2) + "</t></is></c></row>";
    };
    // The headers come from the shared strings part, so that part must be usable even though its
    // third entry is over the cap.
    const std::string rows = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)" +
                             row(2, R"(<c r="A2" t="s"><v>2</v></c>)") +
                             row(3, "<c r=\"A3\" t=\"inlineStr\"><is><t>" + half + "</t><t>" + half + "</t></is></c>") +
                             row(4, "<c r=\"A4\" t=\"str\"><f>REPT(\"h\",9000)</f><v>" + half + half + "</v></c>") +
                             row(5, R"(<c r="A5" t="inlineStr"><is><t>fine</t></is></c>)");
    const fs::path hand = dir.path() / "hand.xlsx";
    make_zip(hand, {{"_rels/.rels", ROOT_RELS},
                    {"xl/workbook.xml", workbook("", "0", 1)},
                    {"xl/_rels/workbook.xml.rels", workbook_rels(1)},
                    {"xl/sharedStrings.xml", shared},
                    {"xl/worksheets/sheet1.xml", sheet(rows)}});
    expect_rows(hand, {{"", true}, {"", true}, {"", true}, {"fine", false}});

    const fs::path long_header = dir.path() / "header.csv";
    write_file(long_header, big_cell + ",sku\nA,B\n");
    // A header that cannot be kept leaves the column without a name, so there is no single row to
    // blame and the whole file is refused.
    EXPECT_EQ(error_of([&] { imex::read_table(long_header); }), "cell_too_large:L1");
    const fs::path long_header_x = dir.path() / "header.xlsx";
    imex::write_xlsx(long_header_x, {big_cell, "sku"}, {{std::string("a"), std::string("b")}});
    EXPECT_EQ(error_of([&] { imex::read_table(long_header_x); }), "cell_too_large:L1");
    // The parser alone still refuses such a field when nobody takes the marks.
    EXPECT_EQ(error_of([&] { imex::parse_csv("a\n" + big_cell + "\n"); }), "cell_too_large:L2");

    for (const char* name : {"big.csv", "big.xlsx"}) {
        const fs::path p = dir.path() / name;
        // The temporary stream closes at the end of the statement, before the file is resized.
        std::ofstream(p).put('x');
        fs::resize_file(p, imex::IMPORT_MAX_FILE_BYTES + 1);  // sparse: nothing to write
        // The content is neither a table nor an archive, so this code shows that the size is
        // checked before parsing starts.
        EXPECT_EQ(error_of([&] { imex::read_table(p); }), "file_too_large") << name;
    }
}

// The sheet is read in chunks: references, line ends, CDATA, comments and instructions read the
// same wherever a chunk ends, and a part that breaks off or closes what it did not open is refused.
TEST(ImexXlsx, ReadsTheSheetTheSameWhereverAChunkEnds) {
    tt::TempDir dir;
    std::string rows = R"(<row r="1"><c t="inlineStr"><is><t>name</t></is></c><c t="inlineStr"><is><t>note</t></is></c></row>)";
    const int count = 3000;
    for (int r = 2; r <= count; ++r) {
        // A varying pad moves every later reference across the chunk ends.
        rows += "<row r=\"" + std::to_string(r) + "\"><!-- " + std::string(static_cast<std::size_t>(r % 37), '-' + 1) +
                " --><?pi x?><c t=\"inlineStr\"><is><t>a&amp;b&#233;&#x20AC;&lt;</t></is></c>"
                "<c t=\"inlineStr\"><is><t>1\r\n2\r3<![CDATA[<&>]]></t></is></c></row>";
    }
    const fs::path p = dir.path() / "chunks.xlsx";
    make_zip(p, {{"_rels/.rels", ROOT_RELS},
                 {"xl/workbook.xml", workbook("", "0", 1)},
                 {"xl/_rels/workbook.xml.rels", workbook_rels(1)},
                 {"xl/worksheets/sheet1.xml", sheet(rows)}});
    const auto read = imex::read_table(p);
    ASSERT_EQ(read.size(), static_cast<std::size_t>(count - 1));
    // Mismatches are counted and checked once, which keeps a broken reader from printing thousands
    // of failures.
    std::size_t wrong = 0;
    for (const auto& r : read) {
        // Line ends in XML are normalised, so CR LF and a lone CR both become LF. The CDATA part
        // is joined to the text before it, with its markup characters taken literally.
        if (r.at("name").text != "a&b\xC3\xA9\xE2\x82\xAC<" || r.at("note").text != "1\n2\n3<&>") ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << read.front().at("name").text << " / " << read.front().at("note").text;

    std::string many_attributes;  // 2 MiB that do not deflate far
    // Varying digits keep the compression low, so the part is not refused for its ratio before the
    // tag limit is reached. Roughly 111 thousand attributes are needed, and 7919 times that still
    // fits an int.
    for (int i = 0; many_attributes.size() < (2u << 20); ++i) many_attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i * 7919) + "\"";
    const std::vector<std::pair<std::string, std::string>> broken = {
        {sheet(rows).substr(0, 100'000), "xlsx_parse_error"},                     // ends inside an element
        {sheet(R"(<row><c><v>1</v></row></c>)"), "xlsx_parse_error"},              // closes what it did not open
        {sheet("<row" + many_attributes + "/>"), "xlsx_unsafe:tag"},              // a tag past the cap
    };
    for (const auto& [part, code] : broken) {
        make_zip(p, {{"_rels/.rels", ROOT_RELS},
                     {"xl/workbook.xml", workbook("", "0", 1)},
                     {"xl/_rels/workbook.xml.rels", workbook_rels(1)},
                     {"xl/worksheets/sheet1.xml", part}});
        const std::string got = error_of([&] { imex::read_table(p); });
        // Only the beginning is compared, because a parse error may carry a detail after its code.
        EXPECT_EQ(got.substr(0, code.size()), code) << got;
    }
}

// Runs the ImexTest cases for the database backends. The plain tests above need no such line, as
// they use no fixture parameter.
TAVRIN_DB_TEST_SUITE(ImexTest);

}  // namespace
