/*
 * Checks the Z report of a shift and the report over a range of shifts, as text, as PDF and as a
 * print job. The fixture fills one closed shift whose figures agree with each other; the tests
 * print it as it is or change a copy or single fields to reach the other layouts. Expected texts
 * are written out in full or searched for whole rows, so column widths and blank lines count. PDFs
 * go to a data folder made for the test, and their text is checked only where pdftotext gives
 * output.
 */
#include "tavrin/reports/shift_report.hpp"

#include "support/capturing_printer.hpp"
#include "support/test_env.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

using namespace tavrin;
namespace sr = reports::shift_report;
namespace shifts = services::shifts;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;

// The parsed value is dereferenced directly, so the text has to be a valid date and time.
db::DateTime at(const char* text) { return *db::parse_datetime(text); }

// Puts a newline between the lines and none after the last, so the three empty strings that close
// an expected list stand for the three newlines at the end of a report.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// pdftotext of the file, layout kept; empty when the tool is missing.
std::string pdf_text(const fs::path& pdf) {
    // popen starts a shell, so a missing tool shows as empty output and not as a null pipe;
    // callers then skip their checks of the text.
    const std::string cmd = "pdftotext -layout '" + pdf.string() + "' - 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        std::size_t n = 0;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        pclose(p);
    }
    return out;
}

class ShiftReportTest : public ::testing::Test {
protected:
    // The figures depend on each other, so changing one means changing the rest: expected cash is
    // 1,000.00 + 8,000.00 - 50.00 - 200.00 = 8,750.00, the counted cash is 10.00 short of it, and
    // the three payments add up to the total of 12,475.00.
    void SetUp() override {
        setenv("TZ", "UTC", 1);  // print-outs show local time
        tzset();
        i18n::set_language("en");
        org_.set("name", std::string("Loja Central"));
        org_.set("address", std::string("Av. 24 de Julho 100, Maputo"));
        org_.set("tax_id", std::string("400123456"));
        org_.set("logo_path", std::string());
        org_.set("tax_inclusive", true);  // the figures below: prices with tax
        closed_.shift_id = 7;
        closed_.number_label = "SHIFT-0007";
        closed_.status = "closed";
        closed_.currency_code = "MZN";
        closed_.cashier_name = "Ana Maria da Conceição Machava";
        closed_.opened_at = at("2026-03-02 08:05:00");
        closed_.closed_at = at("2026-03-02 18:30:59");
        closed_.opening_float_minor = 100000;
        closed_.sales_count = 12;
        closed_.voided_count = 1;
        closed_.refunded_count = 2;
        closed_.refunds_minor = 5000;
        closed_.subtotal_minor = 1250000;
        closed_.discount_minor = 2500;
        closed_.tax_minor = 172069;
        closed_.total_sales_minor = 1247500;
        // Listed in a different order from the print-out, which puts cash first, then card, then
        // the rest.
        closed_.payments_by_method = {{"mpesa", 47500}, {"card", 400000}, {"cash", 800000}};
        closed_.cash_sales_minor = 800000;
        closed_.card_sales_minor = 400000;
        closed_.other_payments_minor = 47500;
        closed_.cash_out_minor = 20000;
        closed_.cash_in_minor = 0;
        // One reason has blanks around it and one is only blanks: the first prints trimmed and
        // indented by two, the second gets no row.
        closed_.cash_movements = {{"out", 20000, "  Banco  ", at("2026-03-02 12:00:00")},
                                  {"out", 0, "   ", at("2026-03-02 11:00:00")}};
        closed_.expected_cash_minor = 875000;
        closed_.counted_cash_minor = 874000;
        closed_.difference_minor = -1000;
        closed_.note = "Contado duas vezes";
    }

    db::Record org_;
    shifts::ShiftReport closed_;
    tt::ScopedDataDir data_;
};

TEST_F(ShiftReportTest, ZReportTextIsExactAtEachPaperWidth) {
    // Amounts that leave the drawer carry a minus under DRAWER, while the same figures under
    // DEDUCTIONS have none. Cash in of 0 leaves an empty line below the cash sales, and the
    // cashier's name is cut to 20 characters. Net sales are 12,475.00 - 50.00 - 200.00 =
    // 12,225.00.
    const std::string z80 = join({
        "Loja Central",
        "Av. 24 de Julho 100, Maputo",
        "NUIT: 400123456",
        "==========================================",
        "                 Z REPORT                 ",
        "SHIFT-0007",
        "------------------------------------------",
        "Opened                    02/03/2026 08:05",
        "Closed                    02/03/2026 18:30",
        "User                  Ana Maria da Conceiç",
        "Status                              Closed",
        "------------------------------------------",
        "                  DRAWER                  ",
        "------------------------------------------",
        "Opening float                  MT 1,000.00",
        "Cash sales                     MT 8,000.00",
        "",
        "Refunds                          -MT 50.00",
        "Cash out                        -MT 200.00",
        "Expected cash                  MT 8,750.00",
        "Counted cash                   MT 8,740.00",
        "Difference                       -MT 10.00",
        "------------------------------------------",
        "                  SALES                   ",
        "------------------------------------------",
        "Sales                                   12",
        "Voided                                   1",
        "Refunded                                 2",
        "Subtotal                      MT 12,500.00",
        "Discount                         -MT 25.00",
        "Total                         MT 12,475.00",
        "Tax included                   MT 1,720.69",
        "------------------------------------------",
        "                 PAYMENTS                 ",
        "------------------------------------------",
        "Cash sales                     MT 8,000.00",
        "Card sales                     MT 4,000.00",
        "M-Pesa                           MT 475.00",
        "------------------------------------------",
        "                DEDUCTIONS                ",
        "------------------------------------------",
        "Refunds                           MT 50.00",
        "Cash out                         MT 200.00",
        "Net sales                     MT 12,225.00",
        "------------------------------------------",
        "              CASH MOVEMENTS              ",
        "------------------------------------------",
        "Cash out                         MT 200.00",
        "  Banco",
        "Cash out                           MT 0.00",
        "------------------------------------------",
        "Notes",
        "Contado duas vezes",
        "==========================================",
        "",
        "",
        "",
    });
    EXPECT_EQ(sr::build_shift_report_text(&org_, closed_, "en", {"MT", 2, 80}), z80);

    // 58 mm: 32 characters, labels cut to leave one blank before the amount.
    const std::string z58 = sr::build_shift_report_text(&org_, closed_, "en", {"MT", 2, 58});
    // The rows are the same as at 80 mm, so the indexes below can be counted along z80.
    std::vector<std::string> lines;
    std::stringstream ss(z58);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[1], "Av. 24 de Julho 100, Maputo");
    EXPECT_EQ(lines[3], std::string(32, '='));
    // (32 - 8) / 2 = 12 blanks on each side. When the blanks are odd in number the extra one goes
    // to the right, as for SALES at 42 characters, with 18 and 19.
    EXPECT_EQ(lines[4], "            Z REPORT            ");
    EXPECT_EQ(lines[7], "Opened          02/03/2026 08:05");
    EXPECT_EQ(lines[9], "User        Ana Maria da Conceiç");
    EXPECT_EQ(lines[14], "Opening float        MT 1,000.00");
    EXPECT_EQ(lines[28], "Subtotal            MT 12,500.00");
    // 76 mm: 40 characters.
    const std::string z76 = sr::build_shift_report_text(&org_, closed_, "en", {"MT", 2, 76});
    EXPECT_NE(z76.find("\nCash out                      -MT 200.00\n"), std::string::npos) << z76;
    EXPECT_NE(z76.find("\n                Z REPORT                \n"), std::string::npos) << z76;
}

// The Z report's sales rows read as a sum that reaches its own total, with prices without tax
// and with them (the tax then shown as included).
TEST_F(ShiftReportTest, SalesRowsAddUpToTheTotal) {
    // The stored subtotal, 3,956.75, appears in neither text. The row is worked back from the
    // total: 4,548.50 + 76.50 - 627.52 = 3,997.48 when prices exclude tax, and 4,548.50 + 76.50 =
    // 4,625.00 when they include it.
    closed_.subtotal_minor = 395675;
    closed_.discount_minor = 7650;
    closed_.tax_minor = 62752;
    closed_.total_sales_minor = 454850;
    org_.set("tax_inclusive", false);
    const std::string exclusive = sr::build_shift_report_text(&org_, closed_, "en", {"MT", 2, 80});
    EXPECT_NE(exclusive.find("\nSubtotal                       MT 3,997.48\n"  // 3,997.48 - 76.50 + 627.52
                             "Discount                         -MT 76.50\n"
                             "Tax                              MT 627.52\n"
                             "Total                          MT 4,548.50\n"),
              std::string::npos)
        << exclusive;
    org_.set("tax_inclusive", true);
    const std::string inclusive = sr::build_shift_report_text(&org_, closed_, "en", {"MT", 2, 80});
    EXPECT_NE(inclusive.find("\nSubtotal                       MT 4,625.00\n"
                             "Discount                         -MT 76.50\n"
                             "Total                          MT 4,548.50\n"
                             "Tax included                     MT 627.52\n"),
              std::string::npos)
        << inclusive;
}

TEST_F(ShiftReportTest, OpenShiftAndPaymentVariants) {
    // A copy of the closed shift, so the values that an open one does not have yet must be taken
    // out by hand.
    shifts::ShiftReport open = closed_;
    open.status = "open";
    open.closed_at.reset();
    open.counted_cash_minor.reset();
    open.difference_minor.reset();
    open.refunds_minor = 0;
    open.cash_in_minor = 0;
    open.cash_out_minor = 0;
    open.cash_movements.clear();
    open.note.clear();
    // The two codes cover 12,000.00 while other_payments_minor still holds 475.00; that amount
    // gets a row of its own, which brings the section up to the total.
    open.payments_by_method = {{"cash", 800000}, {"card", 400000}};  // the rest under no code
    // No symbol is given, so MT comes from the currency code MZN. The locale pt changes the
    // separators, while the labels stay in the English set by the fixture.
    const std::string z = sr::build_shift_report_text(nullptr, open, "pt", {std::nullopt, 2, 80});
    // rfind from position 0 can match only at the start, so this checks a prefix. With a null
    // organisation the name falls back to TAVRIN, and two empty lines follow.
    EXPECT_EQ(z.rfind("TAVRIN\n\n\n====", 0), 0u) << z;  // no name, address or tax id
    EXPECT_NE(z.find("\nClosed                                   -\n"), std::string::npos);
    EXPECT_NE(z.find("\nStatus                                Open\n"), std::string::npos);
    EXPECT_NE(z.find("\nCash sales                     MT 8.000,00\n\n\nCash out                          -MT 0,00\n"),
              std::string::npos)
        << z;  // cash in and refunds leave empty lines; cash out stays at zero
    EXPECT_EQ(z.find("Counted cash"), std::string::npos);
    EXPECT_EQ(z.find("Difference"), std::string::npos);
    EXPECT_NE(z.find("\nOther payments                   MT 475,00\n"), std::string::npos);
    EXPECT_EQ(z.find("CASH MOVEMENTS"), std::string::npos);
    // One newline, 42 equals signs and three newlines make 46 characters.
    EXPECT_EQ(z.substr(z.size() - 46), "\n" + std::string(42, '=') + "\n\n\n");
}

TEST_F(ShiftReportTest, RangeReportText) {
    shifts::RangeReport r;
    r.from_dt = at("2026-03-01 00:00:00");
    r.to_dt = at("2026-03-02 23:59:59");
    r.currency_code = "MZN";
    r.shift_count = 2;
    r.sales_count = 12;
    r.total_sales_minor = 1247500;
    r.refunds_minor = 5000;
    shifts::ShiftReport older = closed_;
    // The two shifts differ in their refunds, so one entry gets a refunds row and the other none.
    older.refunds_minor = 0;
    older.number_label = "SHIFT-0006";
    older.opened_at = at("2026-03-01 08:00:00");
    r.reports = {older, closed_};
    const std::string text = sr::build_range_report_text(&org_, r, "en", {"MT", 2, 58});
    // The period needs 16 + 3 + 16 = 35 characters and is cut at 32, which drops ":59". Only the
    // name heads this report, although the organisation also has an address and a tax id.
    const std::string want = join({
        "Loja Central",
        std::string(32, '='),
        "          RANGE REPORT          ",
        "01/03/2026 00:00 - 02/03/2026 23",
        std::string(32, '-'),
        "Shifts                         2",
    });
    EXPECT_EQ(text.substr(0, want.size()), want) << text;
    EXPECT_NE(text.find("\n" + std::string(32, '=') + "\n        SHIFTS IN RANGE         \n" + std::string(32, '-') +
                        "\nSHIFT-0006 01/03/2026 08:00\nTotal               MT 12,475.00\n"
                        "SHIFT-0007 02/03/2026 08:05\nTotal               MT 12,475.00\n"
                        "Refunds                -MT 50.00\n\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 5), "00\n\n\n");  // no closing separator
}

TEST_F(ShiftReportTest, PdfsAreNamedByFormatAndHoldTheText) {
    // The file name joins the number label and the shift id, with a suffix for A5. The format is
    // trimmed and matched in any letter case; "letter" is not known and falls back to A4, and so
    // to the same file.
    const fs::path a4 = sr::save_shift_report_pdf(&org_, closed_, "en", {"MT", 2, "a4"});
    const fs::path a5 = sr::save_shift_report_pdf(&org_, closed_, "en", {"MT", 2, "  A5 "});
    EXPECT_EQ(a4, data_.path() / "reports" / "SHIFT-0007_7.pdf");
    EXPECT_EQ(a5, data_.path() / "reports" / "SHIFT-0007_7_a5.pdf");
    EXPECT_EQ(sr::save_shift_report_pdf(&org_, closed_, "en", {"MT", 2, "letter"}), a4);
    const std::string text = pdf_text(a4);
    if (!text.empty()) {
        EXPECT_NE(text.find("TAVRIN \xE2\x80\x94 Z REPORT \xE2\x80\x94 SHIFT-0007"), std::string::npos) << text;
        EXPECT_NE(text.find("Expected cash                  MT 8,750.00"), std::string::npos) << text;
    }
    shifts::RangeReport r;
    r.from_dt = at("2026-03-01 00:00:00");
    r.to_dt = at("2026-03-07 23:59:59");
    r.currency_code = "MZN";
    // The file name of a range report takes the two dates without their times.
    EXPECT_EQ(sr::save_range_report_pdf(&org_, r, "en", {std::nullopt, 2, "A5"}).filename(),
              "shifts_range_2026-03-01_2026-03-07_a5.pdf");

    // A long report runs onto a second page.
    shifts::ShiftReport longer = closed_;
    // A movement with a reason prints two rows, so these 80 add 160 rows to the report.
    for (int i = 0; i < 80; ++i) longer.cash_movements.push_back({"in", 100, "r" + std::to_string(i), std::nullopt});
    const std::string two = pdf_text(sr::save_shift_report_pdf(&org_, longer, "en", {"MT", 2, "a4"}));
    if (!two.empty()) {
        EXPECT_NE(two.find('\f'), std::string::npos);
        EXPECT_EQ(two.find("Z REPORT \xE2\x80\x94"), two.rfind("Z REPORT \xE2\x80\x94"));  // title on page 1 only
    }
}

TEST_F(ShiftReportTest, PrintOrExportByMode) {
    // No printer: "both" still succeeds through the saved PDF, "pos" fails, "pdf" saves only.
    sr::PrintRequest q;
    // The request holds pointers to the fixture's objects, which must outlive each call. The same
    // request is used throughout, so settings such as the a5 format carry over into the later
    // modes.
    q.organization = &org_;
    q.report = &closed_;
    q.locale = "en";
    q.mode = "both";
    auto both = sr::print_or_export_shift_report(q);
    EXPECT_TRUE(both.ok);
    ASSERT_TRUE(both.pdf_path);
    EXPECT_TRUE(fs::exists(*both.pdf_path));
    // pos must not fall back to a PDF: the failure shows in ok, and the path stays empty.
    q.mode = "pos";
    auto pos = sr::print_or_export_shift_report(q);
    EXPECT_FALSE(pos.ok);
    EXPECT_FALSE(pos.pdf_path);
    q.mode = "PDF";
    q.page_format = "a5";
    auto pdf = sr::print_or_export_shift_report(q);
    EXPECT_TRUE(pdf.ok);
    EXPECT_EQ(pdf.pdf_path->filename(), "SHIFT-0007_7_a5.pdf");
    // A network printer receives the text, once per copy.
    tt::CapturingPrinter printer;
    q.mode = "pos";
    q.printer_name = printer.address();
    q.copies = 2;
    EXPECT_TRUE(sr::print_or_export_shift_report(q).ok);
    const auto jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // The row is 42 characters wide although the request sets no paper width, so the 80 mm layout
    // is the default.
    EXPECT_NE(jobs[0].find("Expected cash                  MT 8,750.00\r\n"), std::string::npos) << jobs[0];
    // The printer is still set, so the unknown mode is the only reason to refuse; ADD_FAILURE is
    // reached when nothing is thrown.
    q.mode = "print";
    try {
        sr::print_or_export_shift_report(q);
        ADD_FAILURE() << "an unknown mode was accepted";
    } catch (const sr::ShiftReportError& e) {
        EXPECT_EQ(e.code(), "invalid_value");
    }
}

}  // namespace
