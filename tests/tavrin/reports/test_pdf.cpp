/*
 * Checks the printed texts of a sale, a return and a void, and the receipt PDF made from the same
 * text. The first half builds sale and organisation records in memory and compares the text row by
 * row, so that widths, rounding, totals and local times are fixed to the character. The second
 * half stores a sale in a test database, loads it back and passes it to the PDF writer, whose
 * output is read with Poppler tools. Language and time zone are process-wide state, so the tests
 * set them at the start and put the language back to Portuguese at the end.
 */
#include "tavrin/reports/pdf.hpp"

#include "support/capturing_printer.hpp"
#include "support/png_fixture.hpp"
#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/organization_logo.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/utils/codepages.hpp"
#include "tavrin/utils/spawn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace {

using namespace tavrin;
namespace receipts = tavrin::reports::pdf;
namespace models = tavrin::db::models;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
namespace cp = tavrin::utils::codepages;
using db::Record;
using db::Session;
using i18n::t;

// Local time two hours ahead of UTC for the test (no time-zone database needed).
class LocalTimeZone {
public:
    // POSIX TZ values count westward, so XXX-2 means two hours ahead of UTC. tzset makes the C
    // library take up the new value.
    LocalTimeZone() : env_(std::make_unique<tt::ScopedEnv>("TZ", "XXX-2")) { ::tzset(); }
    ~LocalTimeZone() {
        // The override must end before tzset runs. Left to the member's own destruction, it would
        // end after this body, and the C library would keep the test's zone.
        env_.reset();
        ::tzset();
    }

private:
    std::unique_ptr<tt::ScopedEnv> env_;
};

// Gives a UTC time point; print-outs show it two hours later under LocalTimeZone.
db::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

// Blank texts and a null logo_path make an organisation that filled in nothing but its name. Extra
// entries replace these defaults or add fields such as tax_inclusive, which is absent unless a
// test sets it.
Record org_of(std::initializer_list<Record::Entry> extra = {}) {
    Record org{{"name", "Loja Central"}, {"address", ""}, {"phone", ""}, {"tax_id", ""}, {"receipt_footer", ""},
               {"logo_path", db::Value{}}};
    for (const auto& [k, v] : extra) org.set(k, v);
    return org;
}

Record line(const char* description, std::int64_t qty, std::int64_t total, std::int64_t refunded = 0) {
    return Record{{"description", description}, {"qty", qty}, {"line_total_minor", total}, {"refunded_qty", refunded}};
}

// created_at is 22:15 UTC, which is already the next day in local time, and updated_at is later
// still, so a test can tell which of the two a print-out uses. The stored subtotal equals the
// total although there is tax, so a receipt that copied it would not add up.
receipts::ReceiptSale sale_of(std::vector<Record> lines, std::vector<Record> payments = {}) {
    receipts::ReceiptSale s;
    s.sale = Record{{"number", "SALE-0001"},       {"status", "completed"},      {"currency_code", "MZN"},
                    {"subtotal_minor", std::int64_t{123456}}, {"discount_minor", std::int64_t{0}},
                    {"tax_minor", std::int64_t{17030}},       {"total_minor", std::int64_t{123456}},
                    {"void_reason", ""},        {"created_at", at(2026, 3, 4, 22, 15, 0)},
                    {"updated_at", at(2026, 3, 6, 9, 30, 0)}};
    s.lines = std::move(lines);
    s.payments = std::move(payments);
    s.currency_symbol = "MT";
    s.currency_decimals = 2;
    return s;
}

// Splits at each newline and keeps empty pieces, the one after a final newline included: "a\n"
// gives "a" and "". A text that ends in three newlines therefore ends in three empty strings in
// the expected lists.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto end = text.find('\n', pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) return out;
        pos = end + 1;
    }
}

// Labels follow the language set here, while the locale passed to a build call sets the number
// separators: a receipt built with "pt" has English labels and amounts like 1.234,56. tz_ lives
// from before SetUp until after TearDown, so times are local throughout a test.
class ReceiptText : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::set_language("pt"); }
    LocalTimeZone tz_;
};

TEST_F(ReceiptText, TwoColumnRows) {
    // At width 20, "Total" (5) and "MT 10,00" (8) leave 7 blanks. The long label may keep 20 - 8 -
    // 1 = 11 characters, "A label far". The word with the tilde counts as 3 characters although it
    // has 4 bytes, so width 6 leaves 2 blanks. One literal is split after its hex escape because
    // the escape would take the following d as another digit.
    struct Case {
        const char* label;
        const char* amount;
        int width;
        const char* want;
    } cases[] = {
        {"Total", "MT 10,00", 20, "Total       MT 10,00"},
        {"Total   ", "  MT 10,00 ", 20, "Total       MT 10,00"},                  // blanks stripped
        {"A label far too long", "MT 10,00", 20, "A label far MT 10,00"},          // one blank kept
        {"Total", "MT 1.000.000.000,00", 19, "MT 1.000.000.000,00"},                // amount as wide as the line
        {"Total", "MT 1.000.000.000,00", 10, "MT 1.000.0"},                         // wider: cut
        {"Cr\xC3\xA9" "dito", "", 4, "Cr\xC3\xA9" "d"},                           // no amount: the label cut
        {"P\xC3\xA3o", "1", 6, "P\xC3\xA3o  1"},                                    // code points, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(receipts::lr(c.label, c.amount, c.width), c.want) << c.label;
}

TEST_F(ReceiptText, SaleReceiptLayoutAt80mm) {
    auto sale = sale_of({line("Agua 1.5L", 2, 12000), line("P\xC3\xA3o de forma integral com sementes", 1500, 111456)},
                        {Record{{"method_code", "cash"}, {"amount_minor", std::int64_t{100000}}},
                         Record{{"method_code", "voucher"}, {"amount_minor", std::int64_t{23456}}}});
    // Stored as a negative, the discount still prints as -MT 5,00: its size counts, and the
    // subtotal is total + 5,00 - tax.
    sale.sale.set("discount_minor", std::int64_t{-500});
    const Record org = org_of({{"tax_id", "400123456"}, {"receipt_footer", std::string(50, '*')}});
    const std::string text =
        receipts::build_sale_receipt_text(org, sale, "pt", {.currency_symbol = std::nullopt, .cashier_name = "Ana",
                                                            .paper_width_mm = 80});
    const std::string sep(42, '-');
    // Rows without a value stay as blank lines, as address and phone do here, so the rows after
    // them keep their place. A payment method with no label of its own, here voucher, prints its
    // code.
    const std::vector<std::string> want = {
        "Loja Central",
        "",
        "",
        "NUIT: 400123456",
        sep,
        t("pos.receipt") + " SALE-0001",
        t("common.date") + ": 2026-03-05 00:15:00",  // local time, two hours ahead
        t("common.user") + ": Ana",
        sep,
        receipts::lr("2 x Agua 1.5L", "MT 120,00", 42),
        "1500 x P\xC3\xA3o de forma integral com sementes",  // 42 characters: the amount goes below
        receipts::lr("", "MT 1.114,56", 42),
        sep,
        receipts::lr(t("common.subtotal"), "MT 1.069,26", 42),  // before the discount: 1.069,26 - 5,00 + 170,30
        receipts::lr(t("common.discount"), "-MT 5,00", 42),    // taken off
        receipts::lr(t("common.tax"), "MT 170,30", 42),
        receipts::lr(t("common.total"), "MT 1.234,56", 42),
        receipts::lr(t("common.payment_cash"), "MT 1.000,00", 42),
        receipts::lr("voucher", "MT 234,56", 42),
        sep,
        std::string(42, '*'),
        std::string(8, '*'),  // a footer longer than the line goes on, nothing dropped
        "",
        "",
        "",
    };
    EXPECT_EQ(split_lines(text), want);
    EXPECT_TRUE(text.ends_with("*\n\n\n"));
    for (const auto& l : split_lines(text)) EXPECT_LE(l.size(), 43u) << l;  // "ã" is two bytes
}

TEST_F(ReceiptText, NarrowPaperDefaultsAndCurrencyPlaces) {
    auto sale = sale_of({line("Cafe", 1, 5000)});
    sale.sale.set("currency_code", "XOF");
    sale.currency_symbol = "F";
    sale.currency_decimals = 0;
    // A stored subtotal that fits nothing else: the row must be worked out as 123456 - 17030 =
    // 106426.
    sale.sale.set("subtotal_minor", std::int64_t{1200});
    const auto lines = split_lines(receipts::build_sale_receipt_text(org_of(), sale, "en", {.currency_symbol = std::nullopt,
                                                                                                .cashier_name = "",
                                                                                                .paper_width_mm = 58}));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[1], "");  // address, phone, tax id, user: blank but present
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[4], std::string(32, '-'));
    EXPECT_EQ(lines[9], receipts::lr("1 x Cafe", "F 5,000", 32));
    EXPECT_EQ(lines[9].size(), 32u);
    EXPECT_EQ(lines[11], receipts::lr(t("common.subtotal"), "F 106,426", 32));  // total less tax, never "12.00"
    EXPECT_EQ(lines[12].substr(0, t("common.tax").size()), t("common.tax"));  // no discount row
    // A given symbol replaces the currency's; an unknown width prints at 42.
    const auto wide = split_lines(receipts::build_sale_receipt_text(org_of(), sale, "en", {.currency_symbol = "CFA",
                                                                                               .cashier_name = "",
                                                                                               .paper_width_mm = 100}));
    EXPECT_EQ(wide[9], receipts::lr("1 x Cafe", "CFA 5,000", 42));
}

// The totals rows read as a sum that reaches the stored total, with prices with or without
// tax and a line or an order discount; the printer gets the same rows.
TEST_F(ReceiptText, TotalsRowsAddUpToTheTotal) {
    i18n::set_language("pt");
    // With tax in the prices the subtotal is total + discount, 355,00 + 35,00 = 390,00, and the
    // tax row follows the total. Without it the subtotal is total + discount - tax, 788,50 + 41,50
    // - 108,78 = 721,22, and the tax row comes before the total. The stored subtotal of that case,
    // 715,49, would lead to 782,77 and miss the total.
    struct Case {
        const char* what;
        bool inclusive;
        std::int64_t subtotal, discount, tax, total;
        std::vector<std::string> rows;
    } cases[] = {
        {"line discount, prices with tax", true, 30603, 3500, 4897, 35500,
         {receipts::lr("Subtotal", "MT 390,00", 42), receipts::lr("Desconto", "-MT 35,00", 42),
          receipts::lr("Total", "MT 355,00", 42), receipts::lr("IVA inclu\xC3\xAD" "do", "MT 48,97", 42)}},
        {"order discount, prices without tax", false, 71549, 4150, 10878, 78850,
         {receipts::lr("Subtotal", "MT 721,22", 42), receipts::lr("Desconto", "-MT 41,50", 42),
          receipts::lr("Imposto", "MT 108,78", 42), receipts::lr("Total", "MT 788,50", 42)}},
        {"no discount, prices without tax", false, 10000, 0, 1600, 11600,
         {receipts::lr("Subtotal", "MT 100,00", 42), receipts::lr("Imposto", "MT 16,00", 42),
          receipts::lr("Total", "MT 116,00", 42)}},
    };
    tt::CapturingPrinter printer;
    for (const Case& c : cases) {
        auto sale = sale_of({line("Bolo", 1, c.total)});
        sale.sale.set("subtotal_minor", c.subtotal);
        sale.sale.set("discount_minor", c.discount);
        sale.sale.set("tax_minor", c.tax);
        sale.sale.set("total_minor", c.total);
        const Record org = org_of({{"tax_inclusive", c.inclusive}});
        const std::string text = receipts::build_sale_receipt_text(org, sale, "pt", {});
        const auto lines = split_lines(text);
        // Finds the first row and then compares the run that follows it, so an extra, missing or
        // moved row fails. In the last case this also proves that there is no discount row.
        const auto at = std::find(lines.begin(), lines.end(), c.rows.front());
        ASSERT_NE(at, lines.end()) << c.what << "\n" << text;
        EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(c.rows.size())), c.rows) << c.what;
        // The same rows, in code page 850, reach a network printer.
        ASSERT_TRUE(tavrin::services::printing::print_receipt_text(
            text, {.printer_name = printer.address(), .paper_width_mm = 80, .copies = 1, .pdf_path = std::nullopt}));
        // The printer lives through the whole loop and gathers jobs, so the last one belongs to
        // this case.
        const std::string job = printer.jobs().back();
        // The job is searched as bytes: an accented letter takes two bytes in UTF-8 but one in
        // code page 850, and the printed lines end in CR LF.
        EXPECT_NE(job.find(cp::to_cp850(c.rows.back() + "\r\n")), std::string::npos) << c.what;
        EXPECT_NE(job.find(cp::to_cp850(c.rows.front() + "\r\n")), std::string::npos) << c.what;
    }
    i18n::set_language("en");
}

TEST_F(ReceiptText, ReturnAndVoidNotes) {
    // The last argument is the refunded quantity. Leite has none and must be left out of the
    // return note; Zero has a quantity of 0, by which its share could not be divided.
    auto sale = sale_of({line("Bolo", 4, 1000, 3), line("Sumo", 2, 5, 1), line("Chá", 2, 15, 1), line("Leite", 1, 90, 0),
                         line("Zero", 0, 90, 1)});
    sale.sale.set("status", "partially_refunded");
    const Record org = org_of({{"address", "Av. 24 de Julho"}, {"phone", "84 000"}, {"receipt_footer", "Obrigado"}});
    const std::string sep(42, '-');
    const std::vector<std::string> head = {"Loja Central", "Av. 24 de Julho"};
    // Captures sale and org by reference, so each call prints the sale as changed by then. The
    // kind given here picks the layout, whatever status is stored.
    auto note = [&](const std::string& kind, const std::string& user) {
        return split_lines(receipts::build_return_note_text(
            org, sale, "pt", {.cashier_name = user, .kind = kind, .currency_symbol = std::nullopt, .paper_width_mm = 80}));
    };
    // Each amount is rounded half to even on its own, and the total adds the rounded ones: 750 + 2
    // + 8 + 0 = 760. The organisation's phone is set but has no row on a note.
    const std::vector<std::string> returned = {
        "Loja Central",
        "Av. 24 de Julho",
        t("pos.return_note_title"),
        sep,
        t("pos.sale_number") + "SALE-0001",
        t("common.date") + ": 2026-03-06 11:30:00",  // the return's time, not the sale's
        t("common.user") + ": Rui",
        t("common.status") + ": " + t("pos.status_partially_refunded"),
        sep,
        receipts::lr("3 x Bolo", "MT 7,50", 42),   // refunded 1 then 2 of 4: 1000 x 3 / 4
        receipts::lr("1 x Sumo", "MT 0,02", 42),   // 2.5 goes to the even 2
        receipts::lr("1 x Ch\xC3\xA1", "MT 0,08", 42),  // 7.5 goes to the even 8
        receipts::lr("1 x Zero", "MT 0,00", 42),   // a line of quantity 0 shows 0
        sep,
        receipts::lr(t("pos.refunded_total"), "MT 7,60", 42),  // the sum of the lines above
        receipts::lr(t("pos.refunded_in"), t("common.payment_cash"), 42),  // out of the drawer
        sep,
        "Obrigado",
        "",
        "",
        "",
    };
    EXPECT_EQ(note("return", "Rui"), returned);

    sale.sale.set("void_reason", "Cliente desistiu");
    sale.sale.set("status", "voided");
    const auto voided = note("void", "");
    // Nine head rows, the reason and its separator, five lines, a separator, the footer and three
    // blanks make 21; a void note has no refunded total.
    ASSERT_EQ(voided.size(), 21u);
    EXPECT_EQ(voided[2], t("pos.void_note_title"));
    EXPECT_EQ(voided[6], "");
    EXPECT_EQ(voided[7], t("common.status") + ": " + t("pos.status_voided"));
    EXPECT_EQ(voided[9], t("pos.void_reason") + ": Cliente desistiu");
    EXPECT_EQ(voided[10], sep);
    EXPECT_EQ(voided[11], receipts::lr("4 x Bolo", "MT 10,00", 42));  // every line, full quantity
    EXPECT_EQ(voided[14], receipts::lr("1 x Leite", "MT 0,90", 42));
    EXPECT_EQ(voided[15], receipts::lr("0 x Zero", "MT 0,00", 42));

    // In Portuguese, with a footer wider than narrow paper: the status in words, the footer whole.
    i18n::set_language("pt");
    sale.sale.set("status", "partially_refunded");
    sale.sale.set("void_reason", "");
    // The first four words are exactly 32 characters but 33 bytes, so they fit one 58 mm line only
    // when characters are counted.
    const std::string footer = "Obrigado pela prefer\xC3\xAAncia! Volte sempre.";
    const std::string pt_note = receipts::build_return_note_text(
        org_of({{"receipt_footer", footer}}), sale, "pt",
        {.cashier_name = "", .kind = "return", .currency_symbol = std::nullopt, .paper_width_mm = 58});
    EXPECT_EQ(pt_note.find("partially_refunded"), std::string::npos) << pt_note;
    EXPECT_NE(pt_note.find(": Devolvida em parte\n"), std::string::npos) << pt_note;
    // broken between words, the blank dropped
    EXPECT_NE(pt_note.find("Obrigado pela prefer\xC3\xAAncia! Volte\nsempre.\n"), std::string::npos) << pt_note;
    i18n::set_language("en");

    const auto no_reason = note("void", "");
    // Two fewer than 21: without a reason its row and the separator below it go, and the lines
    // begin at row 9.
    EXPECT_EQ(no_reason.size(), 19u);
    EXPECT_EQ(no_reason[9], receipts::lr("4 x Bolo", "MT 10,00", 42));

    // With nothing refunded, one message takes the place of the lines, and the two refund rows go
    // as well: nine head rows, the message, a separator, the footer and three blanks make 15.
    for (auto& l : sale.lines) l.set("refunded_qty", std::int64_t{0});
    const auto nothing = note("return", "");
    ASSERT_EQ(nothing.size(), 15u);
    EXPECT_EQ(nothing[8], sep);
    EXPECT_EQ(nothing[9], t("pos.return_nothing_left"));
    EXPECT_EQ(nothing[10], sep);
}

TEST_F(ReceiptText, TimesInLocalTimeToTheSecond) {
    // 23:00 UTC plus two hours crosses the day, the month and the year at once.
    EXPECT_EQ(receipts::format_receipt_time(at(2026, 12, 31, 23, 0, 0)), "2027-01-01 01:00:00");
    EXPECT_EQ(receipts::format_receipt_time(at(2026, 1, 2, 3, 4, 5, 60)), "2026-01-02 05:04:05");  // seconds only
}

// -layout keeps the columns apart with blanks, and the final "-" sends the text to standard
// output, where run_process collects it.
std::string pdf_text(const fs::path& file) {
    const auto r = utils::run_process({.argv = {"pdftotext", "-layout", file.string(), "-"}, .stdin_data = {}, .env = {}});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
}

class ReceiptPdfTest : public tt::DbTest {
protected:
    // A completed sale with two lines and a payment, in a currency of 0 decimal places.
    std::int64_t add_sale(Session& s, const std::string& number) {
        auto add = [&](const db::TableDef& table, Record values) { return db::insert(s, table, std::move(values)).id(); };
        // org_ doubles as the mark that the shared rows exist. The first call inserts them,
        // parents first because the children need their ids; later calls add only a sale with its
        // lines and payment, so one test can store several sales.
        if (!org_) {
            org_ = add(models::organization(), Record{{"name", "Loja \xC3\x81gua"}, {"receipt_footer", "Volte sempre"}});
            const auto loc = add(models::location(), Record{{"organization_id", *org_}, {"name", "A"}});
            const auto role = add(models::role(), Record{{"code", "cashier"}, {"name_key", "role"}});
            user_ = add(models::user(), Record{{"organization_id", *org_}, {"role_id", role}, {"username", "ana"},
                                               {"display_name", "Ana"}, {"pin_hash", "0"}});
            loc_ = loc;
            add(models::currency(), Record{{"code", "XOF"}, {"symbol", "F"}, {"decimal_places", std::int64_t{0}}});
            product_ = add(models::product(), Record{{"organization_id", *org_}, {"name", "Cafe"}, {"sku", "c"}});
        }
        const auto sale = add(models::sale(), Record{{"organization_id", *org_}, {"location_id", loc_}, {"number", number},
                                                     {"cashier_id", user_}, {"currency_code", "XOF"},
                                                     {"subtotal_minor", std::int64_t{1200}},
                                                     {"total_minor", std::int64_t{1200}}});
        add(models::sale_line(), Record{{"sale_id", sale}, {"product_id", product_}, {"description", "Caf\xC3\xA9 expresso"},
                                        {"qty", std::int64_t{2}}, {"line_total_minor", std::int64_t{1000}}});
        add(models::sale_line(), Record{{"sale_id", sale}, {"product_id", product_}, {"description", "Bolo"},
                                        {"qty", std::int64_t{1}}, {"line_total_minor", std::int64_t{200}}});
        add(models::payment(), Record{{"sale_id", sale}, {"method_code", "cash"}, {"amount_minor", std::int64_t{1200}},
                                      {"currency_code", "XOF"}});
        return sale;
    }
    std::optional<std::int64_t> org_;
    std::int64_t loc_ = 0, user_ = 0, product_ = 0;
};

TEST_P(ReceiptPdfTest, LoadsTheSaleAndWritesTheReceiptPdf) {
    tt::ScopedDataDir data;
    i18n::set_language("en");
    in_session([&](Session& s) {
        const auto id = add_sale(s, "SALE-0001");
        const auto sale = receipts::load_receipt_sale(s, id);
        ASSERT_TRUE(sale);
        ASSERT_EQ(sale->lines.size(), 2u);
        EXPECT_EQ(sale->lines[0].get_text("description"), "Caf\xC3\xA9 expresso");
        EXPECT_EQ(sale->currency_decimals, 0);
        EXPECT_EQ(sale->currency_symbol, "F");
        // An id without a sale gives an empty result, not an exception.
        EXPECT_FALSE(receipts::load_receipt_sale(s, id + 100));

        Record org = *db::get(s, models::organization(), *org_);
        const fs::path picked = data.root() / "logo.png";
        tt::write_png(picked, 200, 80);
        const auto admin = tt::stored_user_of_org(s, *org_, "admin");
        // Set on the local copy of the row, which is what save_sale_pdf is handed; nothing is
        // written back to the organisation's table.
        org.set("logo_path", services::organization_logo::store_company_logo(admin, picked).path);

        const fs::path path = receipts::save_sale_pdf(org, *sale, "en", {.currency_symbol = std::nullopt,
                                                                          .cashier_name = "Ana", .paper_width_mm = 80});
        EXPECT_EQ(path, data / "receipts" / "SALE-0001.pdf");
        const std::string text = pdf_text(path);
        EXPECT_NE(text.find("TAVRIN"), std::string::npos) << text;
        EXPECT_NE(text.find("Loja \xC3\x81gua"), std::string::npos) << text;
        EXPECT_NE(text.find("2 x Caf\xC3\xA9 expresso"), std::string::npos) << text;
        EXPECT_NE(text.find("F 1,200"), std::string::npos) << text;
        EXPECT_NE(text.find("Volte sempre"), std::string::npos) << text;
        // The receipt text is monospace, so its amount column stays straight only in Courier.
        const auto fonts = utils::run_process({.argv = {"pdffonts", path.string()}, .stdin_data = {}, .env = {}});
        // The trailing blank matters: it ends the font name, so a listing with Courier-Bold alone
        // would not match.
        EXPECT_NE(fonts.out.find("Courier "), std::string::npos) << fonts.out;

        // Printing again replaces the file.
        const auto before = fs::file_size(path);
        receipts::save_sale_pdf(org, *sale, "en", {.currency_symbol = "CFA", .cashier_name = "", .paper_width_mm = 58});
        EXPECT_NE(pdf_text(path).find("CFA 1,200"), std::string::npos);
        // The other width, symbol and cashier change the content, so an equal size would suggest
        // that the old file was left in place.
        EXPECT_NE(fs::file_size(path), before);
    });
    i18n::set_language("pt");
}

TEST_P(ReceiptPdfTest, SaleNumbersNeverWriteOutsideTheReceiptsFolder) {
    tt::ScopedDataDir data;
    in_session([&](Session& s) {
        // Each number holds something that a path would act on: steps to the parent, slashes of
        // both kinds or a drive prefix. The file is named after the number, which must therefore
        // become a plain name first.
        for (const char* number : {"../evil", "a/b\\c", "..", "C:x", "../../etc/passwd"}) {
            const auto sale = receipts::load_receipt_sale(s, add_sale(s, number));
            const fs::path path = receipts::save_sale_pdf(*db::get(s, models::organization(), *org_), *sale, "pt");
            EXPECT_EQ(path.parent_path(), data / "receipts") << number;
            EXPECT_TRUE(fs::is_regular_file(path)) << number;
        }
        // Five entries for five numbers: no two of them end up with the same file name, where one
        // receipt would overwrite another.
        EXPECT_EQ(std::distance(fs::directory_iterator(data / "receipts"), fs::directory_iterator()), 5);
        EXPECT_FALSE(fs::exists(data / "evil.pdf"));
        EXPECT_FALSE(fs::exists(data.root() / "evil.pdf"));
    });
}

// A weighed line keeps grams: the receipt and the return note print its kilograms with the
// receipt language's separator, never the grams as pieces ("755 x Queijo").
TEST_P(ReceiptPdfTest, WeighedLinesPrintTheirKilograms) {
    in_session([&](Session& s) {
        const auto id = add_sale(s, "SALE-0013");
        // Weight is marked on the product, through sold_by; the sale line below is inserted with
        // just 755 as its quantity, in grams.
        const auto cheese = db::insert(s, models::product(), Record{{"organization_id", *org_}, {"name", "Queijo"},
                                                                    {"sku", "q"}, {"sold_by", "weight"}})
                                .id();
        db::insert(s, models::sale_line(), Record{{"sale_id", id}, {"product_id", cheese}, {"description", "Queijo fresco"},
                                                  {"qty", std::int64_t{755}}, {"line_total_minor", std::int64_t{362}},
                                                  {"refunded_qty", std::int64_t{250}}});
        const auto sale = receipts::load_receipt_sale(s, id);
        ASSERT_TRUE(sale);
        const Record org = *db::get(s, models::organization(), *org_);
        // Grams are divided by 1000 and trailing zeros go: 755 becomes 0,755 and 250 becomes 0,25,
        // not 0,250. pt_PT formats like pt.
        const struct {
            const char* locale;
            const char* weighed;
            const char* returned;
        } cases[] = {{"pt", "0,755 kg x Queijo fresco", "0,25 kg x Queijo fresco"},
                     {"pt_PT", "0,755 kg x Queijo fresco", "0,25 kg x Queijo fresco"},
                     {"en", "0.755 kg x Queijo fresco", "0.25 kg x Queijo fresco"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.locale);
            const std::string receipt = receipts::build_sale_receipt_text(org, *sale, c.locale, {});
            EXPECT_NE(receipt.find(c.weighed), std::string::npos) << receipt;
            EXPECT_NE(receipt.find("2 x Caf\xC3\xA9 expresso"), std::string::npos) << receipt;
            // A correct row reads "755 kg x", so "755 x" can turn up only when the grams are
            // printed as pieces.
            EXPECT_EQ(receipt.find("755 x"), std::string::npos) << receipt;
            const std::string note = receipts::build_return_note_text(
                org, *sale, c.locale,
                {.cashier_name = "Ana", .kind = "return", .currency_symbol = std::nullopt, .paper_width_mm = 80});
            EXPECT_NE(note.find(c.returned), std::string::npos) << note;
            EXPECT_EQ(note.find("250 x"), std::string::npos) << note;
        }
    });
}

TAVRIN_DB_TEST_SUITE(ReceiptPdfTest);

}  // namespace
