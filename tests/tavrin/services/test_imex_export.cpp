// The lists beyond the catalogue: stock, dashboard, documents, shifts and the two report bundles,
// with their columns, file names and rights, on every backend.
#include "tavrin/services/imex.hpp"
#include "tavrin/services/report_list.hpp"

#include "support/files.hpp"
#include "support/test_env.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using tavrin::testing::slurp;

using namespace tavrin;
namespace imex = services::imex;
namespace models = db::models;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
using db::Record;
using db::Session;

// Runs fn and gives back the code carried by the PermissionError it throws, or "none" when it
// returns normally, so a test can compare the refused right as plain text. Other exceptions are
// not caught and fail the calling test.
std::string permission_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const domain::PermissionError& e) {
        return e.code();
    }
    return "none";
}

// The parse result is dereferenced unchecked, so text must be a valid date and time; the tests
// pass only literals.
db::DateTime at(const char* text) { return *db::parse_datetime(text); }

// Seeds what the tests share: a base currency, an organization, a role and one user. The location
// and the shift are left to add_location and add_shift, because the report bundle is also tested
// before a location exists. Each seeding step runs in its own session, separate from the one that
// exports.
class ImexExportTest : public tt::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns only from that function, so it
        // must be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([&](Session& s) {
            // Two decimal places fix how minor units print in the shift and document lists: 300
            // becomes 3 and 2550 becomes 25.5, without trailing zeros.
            db::insert(s, models::currency(), Record{{"code", "MZN"}, {"symbol", "MT"},
                                                     {"decimal_places", std::int64_t{2}}, {"is_base", true}});
            org_ = db::insert(s, models::organization(), Record{{"name", "Shop"}}).id();
            const auto role = db::insert(s, models::role(), Record{{"code", "admin"}, {"name_key", "r"}}).id();
            admin_.id = db::insert(s, models::user(), Record{{"organization_id", org_}, {"role_id", role},
                                                             {"username", "admin"}, {"display_name", "Admin"},
                                                             {"pin_hash", "0"}})
                            .id();
        });
        // The session user is filled in by hand to match the inserted row; no login takes place.
        admin_.username = "admin";
        admin_.role_code = "admin";
        admin_.organization_id = org_;
        // The cashier is a copy with the same user id and organization, and only role_code
        // differs. A refusal in these tests therefore comes from the role held in the session, not
        // from the user row, which still points at the admin role.
        cashier_ = admin_;
        cashier_.role_code = "cashier";
    }

    // Must run before add_shift, which writes loc_ into its rows. It also sets the location on
    // both session users, which adds the inventory lists to the report bundle.
    std::int64_t add_location() {
        return in_session([&](Session& s) {
            loc_ = db::insert(s, models::location(), Record{{"organization_id", org_}, {"name", "Main"}}).id();
            admin_.location_id = cashier_.location_id = loc_;
            return loc_;
        });
    }

    // A closed shift: float 10.00, a cash sale of 3.00, 1.00 taken out; expected 12.00.
    std::int64_t add_shift() {
        return in_session([&](Session& s) {
            // The closing time carries a quarter of a second so that the exports can be seen to
            // drop the fraction.
            const auto shift = db::insert(s, models::shift(),
                                          Record{{"organization_id", org_}, {"location_id", loc_}, {"user_id", admin_.id},
                                                 {"opened_at", at("2026-03-02 08:00:00")},
                                                 {"closed_at", at("2026-03-02 18:30:00.250000")},
                                                 {"opening_float_minor", std::int64_t{1000}}, {"status", "closed"}})
                                   .id();
            // The sale is tied to the shift and lies between its opening and closing times. Its
            // total of 300 equals the single cash payment below, so sales and cash figures agree.
            const auto sale = db::insert(s, models::sale(),
                                         Record{{"organization_id", org_}, {"location_id", loc_}, {"cashier_id", admin_.id},
                                                {"number", "S1"}, {"status", "completed"},
                                                {"created_at", at("2026-03-02 09:00:00")}, {"shift_id", shift},
                                                {"total_minor", std::int64_t{300}}, {"total_base_minor", std::int64_t{300}}})
                                  .id();
            db::insert(s, models::payment(), Record{{"sale_id", sale}, {"method_code", "cash"}, {"amount_minor", std::int64_t{300}}});
            // The amount is stored as a positive 100 yet lowers the drawer: 1000 + 300 - 100 =
            // 1200, which is exported as 12.
            db::insert(s, models::cash_movement(),
                       Record{{"organization_id", org_}, {"location_id", loc_}, {"shift_id", shift}, {"user_id", admin_.id},
                              {"amount_minor", std::int64_t{100}}, {"reason", "bank"}});
            return shift;
        });
    }

    // Checks the folder, the whole file name and that the file exists. The name must be base,
    // eight digits, six digits and ext, joined by underscores. The backslash placed before ext
    // escapes its leading dot, so ext has to start with one; base goes into the pattern as it is
    // and should hold no regex characters.
    static void expect_export_name(const fs::path& p, const std::string& base, const std::string& ext) {
        EXPECT_EQ(p.parent_path(), config::exports_dir());
        EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(base + "_\\d{8}_\\d{6}\\" + ext)))
            << p.filename();
        EXPECT_TRUE(fs::exists(p)) << p;
    }

    tt::ScopedDataDir data_;
    // Both ids stay 0 until SetUp and add_location fill them.
    std::int64_t org_ = 0, loc_ = 0;
    domain::SessionUser admin_, cashier_;
};

TEST_P(ImexExportTest, ShiftExportHoldsCashSalesAndAppendsExpectedCash) {
    add_location();
    const auto shift = add_shift();
    // The row list and the file are fetched separately: the first proves there is one shift, the
    // second pins the exact text.
    const auto rows = in_session([&](Session& s) { return imex::shift_rows(s, admin_); });
    ASSERT_EQ(rows.size(), 1u);
    const std::string csv = slurp(in_session([&](Session& s) { return imex::export_shifts(s, admin_); }));
    EXPECT_EQ(csv, "id,status,opened_at,closed_at,currency,cash_sales,sales_count,expected_cash\r\n" +
                       std::to_string(shift) +
                       ",closed,2026-03-02 08:00:00,2026-03-02 18:30:00,MZN,3,1,12\r\n");  // read by people: to the second
    // The range form lists only shifts opened in it.
    EXPECT_EQ(in_session([&](Session& s) { return imex::shift_rows(s, admin_, "2026-03-01", "2026-03-02"); }).size(), 1u);
    // Both days lie after the shift's opening on 2 March, so the list is empty and no error is
    // raised.
    EXPECT_EQ(in_session([&](Session& s) { return imex::shift_rows(s, admin_, "2026-03-03", "2026-03-04"); }).size(), 0u);
    EXPECT_EQ(permission_of([&] { in_session([&](Session& s) { imex::export_shifts(s, cashier_); }); }), "view_reports");
}

TEST_P(ImexExportTest, StockAndDashboardListsWithTheirRights) {
    add_location();
    add_shift();
    in_session([&](Session& s) {
        // No stock is inserted for this product, so it tests that a product without stock is still
        // listed, with quantity 0.
        db::insert(s, models::product(), Record{{"organization_id", org_}, {"name", "Cola"}, {"sku", "C1"},
                                                {"low_stock_threshold", std::int64_t{4}}});
        db::insert(s, models::product(), Record{{"organization_id", org_}, {"name", "Old"}, {"sku", "O1"},
                                                {"is_active", false}});
    });
    // The format is given in capitals, yet the file ends in .xlsx, so its case must not matter.
    const fs::path stock = in_session([&](Session& s) { return imex::export_stock(s, admin_, std::nullopt, "XLSX"); });
    expect_export_name(stock, "stock", ".xlsx");
    const auto stock_rows = in_session([&](Session& s) { return imex::stock_rows(s, loc_); });
    ASSERT_EQ(stock_rows.size(), 1u);  // inactive products are left out
    // Quantity and threshold are expected as integers, while the last cell is the text "1".
    EXPECT_EQ(stock_rows[0], (imex::ExportRow{std::string("C1"), std::string("Cola"), std::int64_t{0}, std::int64_t{4},
                                              std::string("1")}));

    const fs::path dash = in_session([&](Session& s) { return imex::export_dashboard(s, admin_); });
    expect_export_name(dash, "dashboard_today", ".csv");
    const std::string csv = slurp(dash);
    // Searching backwards from position 0 can match only at the start, which makes this a "begins
    // with" test.
    EXPECT_EQ(csv.rfind("metric,value\r\nsales_total_base_minor,", 0), 0u) << csv;
    // The leading line break and trailing comma make each key match a whole first cell, not part
    // of a longer name. Only the presence of the metrics is checked, not their values.
    for (const char* key : {"\r\norders_count,", "\r\navg_ticket_minor,", "\r\nlow_stock_count,", "\r\nexpiring_count,"})
        EXPECT_NE(csv.find(key), std::string::npos) << key;

    // The two exports ask for different rights: stock needs manage_catalog, the dashboard
    // view_reports.
    EXPECT_EQ(permission_of([&] { in_session([&](Session& s) { imex::export_stock(s, cashier_); }); }), "manage_catalog");
    EXPECT_EQ(permission_of([&] { in_session([&](Session& s) { imex::export_dashboard(s, cashier_); }); }), "view_reports");
}

TEST_P(ImexExportTest, ReportsBundleHasTenFilesWithoutALocationAndFourteenWithOne) {
    const auto names = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        // Cuts the last 20 characters: an underscore, 8 digits, an underscore, 6 digits and ".csv"
        // (1 + 8 + 1 + 6 + 4). It fits only three-letter extensions; with ".xlsx" an underscore
        // would be left behind.
        for (const auto& p : paths) out.push_back(p.filename().string().substr(0, p.filename().string().size() - 20));
        return out;
    };
    // The order matters, since the vectors are compared element by element and files are later
    // picked by index.
    const std::vector<std::string> sales = {"sales_detail",      "sales_by_day",     "sales_by_user",
                                            "sales_by_terminal", "sales_by_shift",   "sales_by_product",
                                            "sales_by_category", "sales_totals",     "margin_by_product",
                                            "promotion_usage"};
    // Runs before add_location, so the user has no location and there are no sales yet; all ten
    // files are still written.
    EXPECT_EQ(names(in_session([&](Session& s) { return services::reports::export_reports_bundle(s, admin_); })), sales);
    add_location();
    add_shift();
    auto with = sales;
    // The four inventory lists come after the ten reports, which keep their positions.
    with.insert(with.end(), {"products_expired", "products_near_expiry", "products_out_of_stock",
                             "products_negative_stock"});
    const auto paths = in_session([&](Session& s) { return services::reports::export_reports_bundle(s, admin_, "csv"); });
    EXPECT_EQ(names(paths), with);
    // Index 7 is sales_totals. This bundle writes minor units, so the sale shows as 300 here and
    // as 3 in the shift export; the average is 300 / 1.
    const std::string totals = slurp(paths[7]);
    EXPECT_EQ(totals, "metric,value\r\nsales_total_base_minor,300\r\norders_count,1\r\navg_ticket_minor,300\r\n"
                      "tax_minor,0\r\n");
    EXPECT_NE(slurp(paths[0]).find("number,created_at,shift,cashier,terminal,total_base_minor,tax_minor,status\r\nS1,"),
              std::string::npos);

    // The same day is given as start and end, and the sale at 09:00 is still found, so the end
    // date covers its whole day.
    const auto shift_bundle =
        in_session([&](Session& s) { return imex::export_shift_sales_bundle(s, admin_, "2026-03-02", "2026-03-02"); });
    EXPECT_EQ(names(shift_bundle), (std::vector<std::string>{"shift_sales_detail", "shift_sales_by_user",
                                                             "shift_sales_by_terminal", "shift_sales_totals"}));
    EXPECT_NE(slurp(shift_bundle[1]).find("\r\nAdmin,admin,300,1\r\n"), std::string::npos) << slurp(shift_bundle[1]);
    // A day without sales gives empty lists, not the whole history.
    const auto empty_day =
        in_session([&](Session& s) { return imex::export_shift_sales_bundle(s, admin_, "2026-03-05", "2026-03-05"); });
    // Even an empty list keeps its heading line.
    EXPECT_EQ(slurp(empty_day[0]), "number,created_at,shift,cashier,terminal,total_base_minor,tax_minor,status\r\n");
    EXPECT_EQ(permission_of([&] { in_session([&](Session& s) { services::reports::export_reports_bundle(s, cashier_); }); }),
              "view_reports");
}

// The bundle of a period with one sale, file by file as written: the reports of the report list
// (each with the columns and rows the list gives it), the totals after the sales reports, then
// the inventory lists.
TEST_P(ImexExportTest, ReportsBundleWritesEachReportOfTheListAsItsCsv) {
    add_location();
    const std::int64_t shift = add_shift();
    const std::string id = std::to_string(shift);
    // The sale's one line: two colas of a category, bought at 1,00 each and none in stock.
    in_session([&](Session& s) {
        const auto drinks = db::insert(s, models::category(), Record{{"organization_id", org_}, {"name", "Bebidas"}});
        const auto cola = db::insert(s, models::product(),
                                     Record{{"organization_id", org_}, {"name", "Cola"}, {"sku", "C1"},
                                            {"category_id", drinks.id()}, {"sell_price_minor", std::int64_t{150}},
                                            {"cost_price_minor", std::int64_t{100}}});
        // add_shift returns only the shift's id, so the sale is found again by its number.
        const auto sale = s.query_one("SELECT id FROM sales WHERE number = 'S1'")->get_int(0);
        // The line matches the sale total: 2 x 150 = 300. With a cost of 2 x 100 = 200, the margin
        // report must show 100.
        db::insert(s, models::sale_line(),
                   Record{{"sale_id", sale}, {"product_id", cola.id()}, {"description", "Cola"}, {"qty", std::int64_t{2}},
                          {"unit_price_minor", std::int64_t{150}}, {"line_total_minor", std::int64_t{300}}});
    });
    struct File {
        std::string name, csv;
    };
    // The inventory lists' headings are the interface language's words.
    const std::string expiry_head = "Código,Nome,Data de validade,Dias de aviso,Código de barras\r\n";
    const std::string stock_head = "Código,Nome,Quantidade,Código de barras,Mínimo\r\n";
    // Files are compared by position, so this order is part of the expectation. Times here stop at
    // the minute, and the terminal column shows the location's name. The cola sets no threshold,
    // so its minimum of 5 is a default. It has no expiry date and its stock of 0 is not negative,
    // which leaves the other three inventory lists with headings only.
    const std::vector<File> want = {
        {"sales_detail", "number,created_at,shift,cashier,terminal,total_base_minor,tax_minor,status\r\n"
                         "S1,2026-03-02 09:00,#" + id + ",Admin,Main,300,0,completed\r\n"},
        {"sales_by_day", "day,total_base_minor,count\r\n2026-03-02,300,1\r\n"},
        {"sales_by_user", "name,username,total_base_minor,count\r\nAdmin,admin,300,1\r\n"},
        {"sales_by_terminal", "name,total_base_minor,count\r\nMain,300,1\r\n"},
        {"sales_by_shift", "shift_id,cashier,opened_at,closed_at,status,total_base_minor,count\r\n" + id +
                               ",Admin,2026-03-02 08:00,2026-03-02 18:30,closed,300,1\r\n"},
        {"sales_by_product", "name,qty,total_minor\r\nCola,2,300\r\n"},
        {"sales_by_category", "name,qty,total_minor\r\nBebidas,2,300\r\n"},
        {"sales_totals", "metric,value\r\nsales_total_base_minor,300\r\norders_count,1\r\navg_ticket_minor,300\r\n"
                         "tax_minor,0\r\n"},
        {"margin_by_product", "sku,name,qty,revenue_minor,cost_minor,margin_minor\r\nC1,Cola,2,300,200,100\r\n"},
        {"promotion_usage", "code,name,lines,revenue_minor\r\n"},
        {"products_expired", expiry_head},
        {"products_near_expiry", expiry_head},
        {"products_out_of_stock", stock_head + "C1,Cola,0,,5\r\n"},
        {"products_negative_stock", stock_head},
    };
    // The period runs from midnight on 1 March to midnight on 3 March and so encloses the sale of
    // 2 March.
    const auto paths = in_session([&](Session& s) {
        return services::reports::export_reports_bundle(s, admin_, "csv", at("2026-03-01 00:00:00"),
                                                        at("2026-03-03 00:00:00"));
    });
    // Stops the test on a wrong count, because the loop below indexes both vectors together.
    ASSERT_EQ(paths.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        expect_export_name(paths[i], want[i].name, ".csv");
        EXPECT_EQ(slurp(paths[i]), want[i].csv);
    }
    // The list's reports, in its order, are the bundle's first files.
    const auto& list = services::reports::report_list();
    ASSERT_LE(list.size(), want.size());
    // Walks the expected files alongside the report list. The totals file is not in that list, so
    // it is stepped over: after the seven sales reports at 0 to 6, position 7 is skipped and the
    // eighth report is compared with margin_by_product at 8.
    std::size_t at_file = 0;
    for (const auto& report : list) {
        if (want[at_file].name == "sales_totals") ++at_file;
        EXPECT_EQ(want[at_file++].name, report.name);
    }
}

TEST_P(ImexExportTest, DocumentsBundleFollowsItsTab) {
    add_location();
    std::int64_t ana = 0;
    in_session([&](Session& s) {
        ana = db::insert(s, models::customer(), Record{{"organization_id", org_}, {"name", "Ana"}, {"phone", "84"}}).id();
        // This customer is marked as deleted but still owns the quote below, so the export must
        // cope with a document whose customer is gone.
        const auto gone = db::insert(s, models::customer(), Record{{"organization_id", org_}, {"name", "Gone"},
                                                                  {"deleted_at", at("2026-01-01 00:00:00")}})
                              .id();
        // Posted with no payment against it, so the invoice is unpaid and its full 2550 is still
        // owed.
        db::insert(s, models::commercial_document(),
                   Record{{"organization_id", org_}, {"doc_type", "invoice"}, {"number", "INV-1"}, {"status", "posted"},
                          {"customer_id", ana}, {"created_by_id", admin_.id}, {"posted_at", at("2026-03-01 10:00:00")},
                          {"created_at", at("2026-03-01 09:00:00")}, {"due_date", *db::parse_date("2026-03-10")},
                          {"total_minor", std::int64_t{2550}}, {"total_base_minor", std::int64_t{2550}}});
        // A draft without a posting time or due date, which exercises the blank cells.
        db::insert(s, models::commercial_document(),
                   Record{{"organization_id", org_}, {"doc_type", "quote"}, {"number", "QT-1"}, {"status", "draft"},
                          {"customer_id", gone}, {"created_by_id", admin_.id}, {"created_at", at("2026-03-02 09:00:00")},
                          {"total_minor", std::int64_t{100}}, {"total_base_minor", std::int64_t{100}}});
    });
    // With the options left at their defaults, the file is named for the "all" tab.
    imex::DocumentsBundleOptions o;
    const auto all = in_session([&](Session& s) { return imex::export_documents_bundle(s, admin_, o); });
    ASSERT_EQ(all.size(), 1u);
    expect_export_name(all[0], "documents_all", ".csv");
    const std::string csv = slurp(all[0]);
    // Kinds, statuses and settlements in words of the interface language; "not applicable" blank.
    const auto word = [](const char* key) { return tavrin::i18n::t(std::string("documents.") + key); };
    // The two blanks after the status are the settlement, which a draft quote lacks, and the
    // deleted customer's name. The total is 1 but the balance is 0, as a draft quote is not owed.
    EXPECT_NE(csv.find("\r\n" + word("type_quote") + ",QT-1," + word("status_draft") +
                       ",,,MZN,1,0,,2026-03-02 09:00:00,,,,,\r\n"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\r\n" + word("type_invoice") + ",INV-1," + word("status_posted") + "," +
                       word("settlement_unpaid") + ",Ana,MZN,25.5,25.5,2026-03-10,2026-03-01 09:00:00,,,,,\r\n"),
              std::string::npos)
        << csv;
    // The stored status code must not leak into the file in place of its translated word.
    EXPECT_EQ(csv.find(",posted,"), std::string::npos) << csv;

    // The spaces and the capital test that the tab is normalised: the file name below has plain
    // "debtors".
    o.tab = " Debtors ";
    const auto debtors = in_session([&](Session& s) { return imex::export_documents_bundle(s, admin_, o); });
    expect_export_name(debtors.at(0), "documents_debtors", ".csv");
    // Only Ana appears, since the draft quote creates no debt. Her missing email is an empty cell.
    EXPECT_EQ(slurp(debtors[0]), "customer,phone,email,balance,currency\r\nAna,84,,25.5,MZN\r\n");

    o.tab = "outstanding";
    const auto outstanding = in_session([&](Session& s) { return imex::export_documents_bundle(s, admin_, o); });
    // The whole text is compared, which also proves that the quote is left out. Dates stay as
    // plain dates, while the posting time is written to the second.
    EXPECT_EQ(slurp(outstanding.at(0)),
              "number,customer,status,settlement,due_date,currency,total,balance_due,posted_at\r\n"
              "INV-1,Ana," + word("status_posted") + "," + word("settlement_unpaid") +
                  ",2026-03-10,MZN,25.5,25.5,2026-03-01 10:00:00\r\n");

    const auto invoices = in_session([&](Session& s) { return imex::export_invoices(s, admin_); });
    expect_export_name(invoices, "commercial_documents", ".csv");
    EXPECT_EQ(permission_of([&] { in_session([&](Session& s) { imex::export_documents_bundle(s, cashier_, o); }); }),
              "view_reports");
}

// Parameterised tests run only once their suite is instantiated, so without this line the cases
// above would not be executed.
TAVRIN_DB_TEST_SUITE(ImexExportTest);

}  // namespace
