// Every export kind in every format, read back: each amount as the screens show it in the PDF,
// and in CSV and XLSX either minor units under a "_minor" column or major units under a plain one.
#include "tavrin/reports/table_pdf.hpp"

#include "support/test_env.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/spawn.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using namespace tavrin;
namespace imex = services::imex;
namespace models = db::models;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
using db::Record;
using db::Session;

// Runs pdftotext with "-" as the output name, so the page text comes back on standard output;
// "-layout" keeps table columns side by side, which the searches with spaces around a figure rely
// on. A failed run is recorded but does not stop the test, and the caller then gets whatever
// output was captured.
std::string pdf_text(const fs::path& file) {
    utils::SpawnOptions options;
    options.argv = {"pdftotext", "-layout", file.string(), "-"};
    const utils::SpawnResult r = utils::run_process(options);
    EXPECT_TRUE(r.ok()) << r.err << r.error;
    return r.out;
}

// The amounts of the fixture, each distinct in minor and in major units.
constexpr std::int64_t SALE = 76150;      // a cash sale of today
constexpr std::int64_t PRICE = 9550;      // a product's sell price
constexpr std::int64_t COST = 7660;       // its cost price
constexpr std::int64_t DOCUMENT = 76600;  // an unpaid invoice

class ExportMoneyTest : public tt::DbTest {
protected:
    // The base fixture goes first because it may skip or fail the test, and then nothing is
    // inserted. The rows follow the order of their references: organization, location and role
    // before the user, the shift before the sale, the sale before its payment, the customer before
    // the invoice.
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The tests below call the exports with the format "pdf", so the PDF writer is registered
        // before any test body runs.
        reports::table_pdf::register_with_exports();
        in_session([&](Session& s) {
            // The one currency is the base currency with two decimals, so total_minor and
            // total_base_minor can hold the same number in the rows below.
            db::insert(s, models::currency(), Record{{"code", "MZN"}, {"symbol", "MT"},
                                                     {"decimal_places", std::int64_t{2}}, {"is_base", true}});
            org_ = db::insert(s, models::organization(), Record{{"name", "Shop"}}).id();
            loc_ = db::insert(s, models::location(), Record{{"organization_id", org_}, {"name", "Main"}}).id();
            const auto role = db::insert(s, models::role(), Record{{"code", "admin"}, {"name_key", "r"}}).id();
            admin_.id = db::insert(s, models::user(), Record{{"organization_id", org_}, {"role_id", role},
                                                             {"username", "admin"}, {"display_name", "Admin"},
                                                             {"pin_hash", "0"}})
                            .id();
            // The session user is filled by hand to match the row just inserted; the role code has
            // to equal that of the role row, "admin".
            admin_.username = "admin";
            admin_.role_code = "admin";
            admin_.organization_id = org_;
            admin_.location_id = loc_;
            const db::DateTime now = db::utcnow();
            // The first ten characters are the date part. It comes from the same moment that is
            // stored in the rows, so the range from today_ to today_ in the sales export covers
            // the sale.
            today_ = db::format_datetime(now).substr(0, 10);
            // The opening float is zero, so the shift brings no amount of its own, and the sale
            // below is its only cash.
            const auto shift = db::insert(s, models::shift(),
                                          Record{{"organization_id", org_}, {"location_id", loc_}, {"user_id", admin_.id},
                                                 {"opened_at", now}, {"opening_float_minor", std::int64_t{0}},
                                                 {"status", "open"}})
                                   .id();
            const auto sale = db::insert(s, models::sale(),
                                         Record{{"organization_id", org_}, {"location_id", loc_}, {"cashier_id", admin_.id},
                                                {"number", "S1"}, {"status", "completed"}, {"created_at", now},
                                                {"shift_id", shift}, {"total_minor", SALE}, {"total_base_minor", SALE}})
                                  .id();
            // The payment covers the whole sale, so SALE is the figure for the sale, for its cash
            // payment and for the shift's takings.
            db::insert(s, models::payment(), Record{{"sale_id", sale}, {"method_code", "cash"}, {"amount_minor", SALE}});
            db::insert(s, models::product(), Record{{"organization_id", org_}, {"name", "Queijo"}, {"sku", "Q1"},
                                                    {"sell_price_minor", PRICE}, {"cost_price_minor", COST},
                                                    {"currency_code", "MZN"}, {"barcode", "5601234567893"},
                                                    {"tax_rate", utils::Decimal::parse("16")}});
            const auto ana =
                db::insert(s, models::customer(), Record{{"organization_id", org_}, {"name", "Ana"}}).id();
            // No payment is inserted for this invoice, which leaves its full total outstanding for
            // the debtors and outstanding tabs.
            db::insert(s, models::commercial_document(),
                       Record{{"organization_id", org_}, {"doc_type", "invoice"}, {"number", "FT-1"},
                              {"status", "posted"}, {"customer_id", ana}, {"created_by_id", admin_.id},
                              {"posted_at", now}, {"created_at", now}, {"currency_code", "MZN"},
                              {"total_minor", DOCUMENT}, {"total_base_minor", DOCUMENT}});
        });
    }

    // Each export kind of the data, documents and shifts screens, as its files.
    std::vector<std::pair<std::string, std::function<std::vector<fs::path>(Session&, const std::string&)>>> kinds() {
        using Files = std::vector<fs::path>;
        // Each entry takes a session and a format and returns a list of files, so exports that
        // write one file are wrapped in a list of one. The lambdas use admin_ and today_ through
        // the fixture, so they must not outlive it.
        return {
            {"dashboard", [&](Session& s, const std::string& f) { return Files{imex::export_dashboard(s, admin_, {}, f)}; }},
            {"shifts", [&](Session& s, const std::string& f) { return Files{imex::export_shifts(s, admin_, f)}; }},
            {"sales", [&](Session& s, const std::string& f) {
                 return imex::export_shift_sales_bundle(s, admin_, today_, today_, f);
             }},
            {"products", [&](Session& s, const std::string& f) {
                 return Files{imex::export_products(s, admin_, {}, {}, false, f)};
             }},
            {"customers", [&](Session& s, const std::string& f) { return Files{imex::export_customers(s, admin_, {}, f)}; }},
            {"documents", [&](Session& s, const std::string& f) {
                 // The plain invoice export and the bundle of each tab go into one list under
                 // "documents". The tests therefore need DOCUMENT in at least one of these files,
                 // while a wrongly written amount in any of them fails.
                 Files out{imex::export_invoices(s, admin_, f)};
                 for (const char* tab : {"documents", "debtors", "outstanding"}) {
                     imex::DocumentsBundleOptions o;
                     o.tab = tab;
                     o.fmt = f;
                     for (auto& p : imex::export_documents_bundle(s, admin_, o)) out.push_back(p);
                 }
                 return out;
             }},
            {"stock", [&](Session& s, const std::string& f) { return Files{imex::export_stock(s, admin_, {}, f)}; }},
        };
    }

    tt::ScopedDataDir data_;
    std::int64_t org_ = 0, loc_ = 0;
    domain::SessionUser admin_;
    std::string today_;
};

// Turns minor units into the bare decimal number without trailing zeros: 76150 becomes 761.5, not
// 761.50. This is the form expected in the cells of a plain column, and the form that must not
// stand alone in a PDF.
std::string major_text(std::int64_t minor) { return utils::from_minor(minor, 2).normalized().to_string(); }

// Works in two halves over the same list of exports. CSV and XLSX are read back as tables, where
// the column name decides which unit a cell may hold; PDFs are read as text, where the amount must
// look as the currency service formats it.
TEST_P(ExportMoneyTest, EveryMoneyCellReadsAsTheScreenShowsIt) {
    const std::vector<std::int64_t> amounts = {SALE, PRICE, COST, DOCUMENT};
    for (const std::string fmt : {"csv", "xlsx"}) {
        // Collects the amounts met in one format across all kinds. The checks on the headers run
        // only for cells that match an amount, so without this set an export that lost its money
        // columns would pass.
        std::set<std::int64_t> seen;
        for (auto& [kind, run] : kinds()) {
            for (const fs::path& file : in_session([&](Session& s) { return run(s, fmt); })) {
                imex::LineNumbers lines;
                const auto rows = imex::read_table(file, &lines);
                for (const auto& row : rows)
                    for (const auto& [column, cell] : row)
                        for (std::int64_t a : amounts) {
                            // A metric's value is named by its key.
                            const auto metric = row.find("metric");
                            // In a table of metric and value pairs the column is called "value"
                            // for every row, so the unit has to be read from the metric's name. A
                            // "value" column in a row with no metric is judged by its own name.
                            const std::string header =
                                column == "value" && metric != row.end() ? metric->second.text : column;
                            // Cents under a plain name, or major units under a "_minor" name, are wrong.
                            if (cell.text == std::to_string(a)) {
                                // For SALE, a cell "76150" must stand under a name ending in
                                // "_minor", and a cell "761.5" must not. A cell "761.50" equals
                                // neither text, so it does not count as seen.
                                EXPECT_TRUE(header.ends_with("_minor")) << kind << " " << fmt << " " << header;
                                seen.insert(a);
                            }
                            if (cell.text == major_text(a)) {
                                EXPECT_FALSE(header.ends_with("_minor")) << kind << " " << fmt << " " << header;
                                seen.insert(a);
                            }
                        }
            }
        }
        // The set holds each amount once however often it appears, so a size of four means that
        // every amount was read in this format. No single kind has to contain them all.
        EXPECT_EQ(seen.size(), amounts.size()) << fmt;
    }
    for (const char* lang : {"pt", "en"}) {
        i18n::ScopedLanguage scoped(lang);
        // The expected text comes from format_amount in the language of this pass, so the test
        // follows the language's separators and currency symbol instead of fixing them here.
        const auto screen = [&](std::int64_t minor) {
            return in_session([&](Session& s) { return services::currency::format_amount(s, minor, "MZN", lang); });
        };
        struct Want {
            std::string kind;
            std::vector<std::int64_t> amounts;
        };
        // Says which amounts each kind has to show. Customers and stock need none, yet they stay
        // in the list because the checks for raw amounts further down run for them too.
        const std::vector<Want> wants = {{"dashboard", {SALE}}, {"shifts", {SALE}},         {"sales", {SALE}},
                                         {"products", {PRICE, COST}}, {"customers", {}},    {"documents", {DOCUMENT}},
                                         {"stock", {}}};
        for (auto& [kind, run] : kinds()) {
            // The text of all files of a kind is joined before searching, so an amount is enough
            // in one of them.
            std::string text;
            for (const fs::path& file : in_session([&](Session& s) { return run(s, "pdf"); })) {
                text += pdf_text(file);
                // For a look by eye: TAVRIN_KEEP_PDFS names a folder that gets a copy of each page set.
                if (const char* keep = std::getenv("TAVRIN_KEEP_PDFS"); keep && !on_server()) {
                    fs::create_directories(keep);
                    fs::copy_file(file, fs::path(keep) / (std::string(lang) + "_" + file.filename().string()),
                                  fs::copy_options::overwrite_existing);
                }
            }
            const auto want = std::find_if(wants.begin(), wants.end(), [&](const Want& w) { return w.kind == kind; });
            // Ends the test here when kinds() has an entry that wants lacks, before the iterator
            // is dereferenced. A new kind therefore needs a line in both lists.
            ASSERT_NE(want, wants.end()) << kind;
            for (std::int64_t a : want->amounts) {
                EXPECT_NE(text.find(screen(a)), std::string::npos) << lang << " " << kind << " " << screen(a) << "\n"
                                                                   << text;
            }
            // All four amounts are tried against each kind, not only the expected ones. The minor
            // digits may appear nowhere, while the major form is searched with a space on both
            // sides: 761.5 is also the start of a correct 761.50, which must not count as a hit.
            for (std::int64_t a : amounts) {
                EXPECT_EQ(text.find(std::to_string(a)), std::string::npos) << lang << " " << kind << " " << a;
                EXPECT_EQ(text.find(" " + major_text(a) + " "), std::string::npos) << lang << " " << kind << " " << a;
            }
        }
    }
}

// The dashboard on paper: its title and every row in the interface language, the payment rows
// under the method's name.
TEST_P(ExportMoneyTest, DashboardPdfIsInTheInterfaceLanguage) {
    // Set before the export and kept to the end of the test, so the page and the expected texts
    // from i18n::t use the same language.
    i18n::ScopedLanguage pt("pt");
    const std::string text =
        pdf_text(in_session([&](Session& s) { return imex::export_dashboard(s, admin_, {}, "pdf"); }));
    // These words are fixed rather than looked up. A lookup that returned English would still
    // agree with a page printed from it, and only this list would notice.
    for (const char* english : {"Dashboard", "Low Stock", "Expiring", "Payment Cash", "Label", "Orders"})
        EXPECT_EQ(text.find(english), std::string::npos) << english << "\n" << text;
    EXPECT_NE(text.find(i18n::t("reports.export_dashboard_today")), std::string::npos) << text;
    EXPECT_NE(text.find(i18n::t("reports.col_low_stock_count")), std::string::npos) << text;
}

// The list PDFs are read by people, in either language: the title and headers in words, kinds,
// statuses and flags in words, the rate as "16 %", and a barcode or a date never cut in two.
TEST_P(ExportMoneyTest, ListPdfsReadInTheInterfaceLanguage) {
    for (const char* lang : {"pt", "en"}) {
        i18n::ScopedLanguage scoped(lang);
        const auto t = [](const char* key) { return i18n::t(key); };
        // One export with the texts it must and must not contain. The wanted texts are searched by
        // first word or whole, as chosen in the loop below; the unwanted ones are searched exactly
        // as written, including case and spaces.
        struct Case {
            std::function<fs::path(Session&)> run;
            std::vector<std::string> present;
            std::vector<std::string> absent;
        };
        const std::string rate = "16 %";
        // Built anew for each language, since t() is evaluated while the list is filled. The
        // unwanted texts are the same in both passes: "Sell Price" may not appear in English
        // either, and "invoice" rejects the stored code but lets "Invoice" through. "95.5 " with
        // its space rejects the bare number but not 95.50.
        const std::vector<Case> cases = {
            {[&](Session& s) { return imex::export_products(s, admin_, {}, {}, false, "pdf"); },
             {t("reports.export_products"), t("reports.col_sell_price"), t("reports.col_is_active"), "5601234567893",
              rate, t("common.yes")},
             {"Sell Price", "Is Active", "16.0000", "95.5 "}},
            {[&](Session& s) { return imex::export_customers(s, admin_, {}, "pdf"); },
             {t("reports.export_customers"), t("reports.col_phone"), t("common.yes")},
             {"Is Active"}},
            {[&](Session& s) { return imex::export_invoices(s, admin_, "pdf"); },
             {t("reports.export_commercial_documents"), t("documents.type_invoice"), t("documents.status_posted"),
              t("reports.col_doc_type"), today_},
             {"invoice", "posted", "Doc Type", "Currency Code"}},
            {[&](Session& s) { return imex::export_shifts(s, admin_, "pdf"); },
             {t("reports.export_shifts"), t("shifts.status_open"), t("reports.col_cash_sales")},
             {"Cash Sales", " open "}},
        };
        for (const Case& c : cases) {
            const std::string text = pdf_text(in_session(c.run));
            // A header may wrap between its words: each is looked for by its first word; a figure
            // (a barcode, a rate, a date) is never cut, so it is looked for whole.
            for (const auto& want : c.present) {
                // One digit anywhere makes the text a figure, so "16 %" is searched with its space
                // and today_ with its whole date.
                const bool figure = want.find_first_of("0123456789") != std::string::npos;
                // The search for a space starts at the second character, so the part cannot come
                // out empty, which would be found in any text. A single word has no space and is
                // taken whole.
                const std::string part = figure ? want : want.substr(0, want.find(' ', 1));
                EXPECT_NE(text.find(part), std::string::npos) << lang << " " << want << "\n" << text;
            }
            for (const auto& not_want : c.absent)
                EXPECT_EQ(text.find(not_want), std::string::npos) << lang << " " << not_want << "\n" << text;
        }
    }
}

// Tests written with TEST_P run only for the parameters of an instantiation, so the fixture is
// handed to this macro after the tests are defined.
TAVRIN_DB_TEST_SUITE(ExportMoneyTest);

}  // namespace
