// The reports screen offscreen on every backend, seen from Friday 2026-03-20 12:00 UTC: the
// default range, every block of a fixed history (a shift opened before the range whose sale
// counts everywhere but in the shift block, a refund counting nowhere), the inventory
// exceptions, the caps with and without dates, unreadable and reversed ranges that change
// nothing, stacked rows below 720 pixels, the gate, and the 14-file bundle.
#include "tavrin/db/models.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/ui/views/report_parts.hpp"

#include "support_db/rows.hpp"
#include "tavrin/ui/app_fixture.hpp"
#include "tavrin/ui/checkout_fixture.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace db = tavrin::db;
namespace models = db::models;
namespace parts = tavrin::ui::views::report_parts;
using tavrin::testing::add_row;
using tavrin::testing::settle;
using tavrin::testing::snack_text;
using tavrin::testing::visible_child;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

// Writes rows straight into the database of a running app, opens the reports screen through the
// shell and compares the texts its widgets then show. The fixture pins the screen's clock, signs
// in the administrator and holds the helpers: some write data, some drive the screen, some read
// labels and tables back. Data must be written before the screen is opened, since the tests depend
// on the reads made at opening. Those reads finish later, so the driving helpers wait for the
// screen to go idle before a test looks at it. Times here are literals, and one that does not
// parse has no value to dereference.
db::DateTime at(std::string_view text) { return *db::parse_datetime(text); }

const QString DASH = QString::fromUtf8("\u2014");

class ReportsScreen : public tavrin::testing::ScreenTest {
protected:
    void SetUp() override {
        // The clock is set before the base fixture starts the app, so nothing built there can take
        // its range from the real date.
        parts::set_clock([] { return at("2026-03-20 12:00:00"); });
        ScreenTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns only from that function, so it has
        // to be checked here before app_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        app_->sign_in("admin", tavrin::testing::ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    }
    void TearDown() override {
        ScreenTest::TearDown();
        // The clock belongs to the process, not to the fixture, so it is cleared for the next
        // test, and only once the base teardown is done with the app.
        parts::set_clock({});
    }

    QWidget* view() { return app_->find("view.reports"); }
    // All three conditions are needed. A property that was never set reads as false, so a view
    // without "busy" would pass for idle; asking for the first card as well shows that content is
    // there. The view is looked up at each call because navigation may have replaced it.
    bool idle() { return view() && !view()->property("busy").toBool() && app_->find("reports.today.sales"); }
    // The reads of a few hundred sales take longer under the sanitizers on a loaded machine.
    static constexpr std::chrono::seconds READ_WAIT{30};
    // Valid only while someone is signed in, since the optional is dereferenced unchecked; the
    // shell awaited in SetUp comes after the sign-in.
    const tavrin::domain::SessionUser& user() { return *app_->state().user; }

    // Opens the reports by way of another screen. If they were already showing, idle() could be
    // true at once for the old view, and the test would read figures from before its data or
    // resize.
    void show_reports() {
        app_->state().navigate("about");
        // Both the route and the shell's own flag are awaited, so the second navigation does not
        // start while the first is still under way.
        ASSERT_TRUE(wait_until([&] {
            auto* shell = app_->find<tavrin::ui::shell::Shell>("shell");
            return app_->state().current_route == std::optional<std::string>("about") && shell && !shell->navigating();
        }));
        app_->state().navigate("reports");
        ASSERT_TRUE(wait_until([&] { return idle(); }, READ_WAIT));
        settle();
    }
    // Types the range and applies it as a user would; the reports must already be open, as the
    // fields are not checked for null. A refused range also ends idle, so returning normally does
    // not mean the range was accepted. The assertion leaves only this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void apply(const QString& from, const QString& to) {
        app_->find<QLineEdit>("reports.date_from.edit")->setText(from);
        app_->find<QLineEdit>("reports.date_to.edit")->setText(to);
        app_->find<QPushButton>("reports.apply_range")->click();
        ASSERT_TRUE(wait_until([&] { return idle(); }, READ_WAIT));
        settle();
    }
    QString text_of(const char* name) {
        auto* l = app_->find<QLabel>(name);
        // A missing label gives a text that no expectation matches, so the test fails with a
        // readable message instead of crashing.
        return l ? l->text() : QString("<missing>");
    }
    // The rows of a block's data table as cell texts.
    std::vector<QStringList> rows(const QString& block) {
        std::vector<QStringList> out;
        auto* t = app_->find<QTableWidget>(("reports.table." + block).toUtf8().constData());
        // No table gives the same empty result as a table without rows, so a check for emptiness
        // through this helper would prove little; the tests here compare contents or counts above
        // zero.
        if (!t) return out;
        for (int r = 0; r < t->rowCount(); ++r) {
            QStringList cells;
            // Each cell must hold an item, as a null one would be dereferenced.
            for (int c = 0; c < t->columnCount(); ++c) cells << t->item(r, c)->text();
            out.push_back(cells);
        }
        return out;
    }

    std::int64_t product(db::Session& s, const char* sku) {
        // The SKU must exist already, because the row is dereferenced unchecked.
        return s.query_one("SELECT id FROM products WHERE sku = ?", {std::string(sku)})->get_int(std::size_t{0});
    }
    // Writes a sale with one line and one cash payment, all carrying the same total, so that
    // blocks adding up sales and blocks adding up lines must agree. The caller gives the total
    // outright: it is not worked out from price, quantity or promotion.
    std::int64_t sale(db::Session& s, const char* number, const char* status, const char* when, std::int64_t total,
                      std::int64_t tax, std::optional<std::int64_t> shift, std::int64_t product_id, std::int64_t qty,
                      std::optional<std::int64_t> promotion = std::nullopt) {
        db::Record r{{"organization_id", user().organization_id}, {"location_id", user().location_id},
                     {"cashier_id", user().id}, {"number", std::string(number)}, {"status", std::string(status)},
                     {"created_at", at(when)}, {"total_minor", total}, {"total_base_minor", total}, {"tax_minor", tax}};
        // Without a shift the column is left out of the record, and the detail block then shows a
        // dash.
        if (shift) r.set("shift_id", *shift);
        const auto id = add_row(s, models::sale(), std::move(r));
        db::Record line{{"sale_id", id}, {"product_id", product_id}, {"description", "x"}, {"qty", qty},
                        {"line_total_minor", total}};
        // The promotion hangs on the line, not on the sale.
        if (promotion) line.set("promotion_id", *promotion);
        add_row(s, models::sale_line(), std::move(line));
        add_row(s, models::payment(), {{"sale_id", id}, {"method_code", std::string("cash")}, {"amount_minor", total}});
        return id;
    }

    // The shop's fortnight: shift A opened on 03-06 (before the range) with S1 on 03-07; the
    // closed shift B of 03-19 with S2 under a promotion; S3 today without a shift; S0 in
    // February; R1 refunded. Water expired, detergent near expiry, oil at 0 and soap at -2.
    std::pair<std::int64_t, std::int64_t> write_history() {
        return app_->in_session([&](db::Session& s) {
            const auto org = user().organization_id;
            // A shift given no closing time keeps the defaults for closed_at and status.
            auto shift = [&](const char* opened, std::optional<const char*> closed) {
                db::Record r{{"organization_id", org}, {"location_id", user().location_id}, {"user_id", user().id},
                             {"opened_at", at(opened)}};
                if (closed) r.set("closed_at", at(*closed)).set("status", std::string("closed"));
                return add_row(s, models::shift(), std::move(r));
            };
            // Opened four hours before the range begins at midnight on 03-07. The shift block goes
            // by opening time, so A is absent there while its sale S1 still counts in the other
            // sales blocks.
            const auto a = shift("2026-03-06 20:00:00", std::nullopt);
            const auto b = shift("2026-03-19 08:00:00", "2026-03-19 18:00:00");
            const auto promo = add_row(s, models::promotion(), {{"organization_id", org}, {"code", std::string("PROMO1")},
                                                                {"name", std::string("Ten off")},
                                                                {"value", tavrin::utils::Decimal(10)}});
            // Lies before the range: if it counted, the range total would be 470,00 instead of
            // 400,00.
            sale(s, "S0", "completed", "2026-02-01 10:00:00", 7000, 700, std::nullopt, product(s, "ARR-5"), 1);
            sale(s, "S1", "completed", "2026-03-07 09:00:00", 10000, 1000, a, product(s, "ARR-5"), 1);
            sale(s, "S2", "completed", "2026-03-19 10:00:00", 25000, 2500, b, product(s, "REF-2"), 2, promo);
            sale(s, "S3", "completed", "2026-03-20 09:00:00", 5000, 500, std::nullopt, product(s, "AGU-15"), 1);
            // Shares its shift and product with S2, so counting it by mistake would show at once:
            // shift B would read 349,00 instead of 250,00, and REF-2 three units instead of two.
            sale(s, "R1", "refunded", "2026-03-19 11:00:00", 9900, 990, b, product(s, "REF-2"), 1);
            db::update(s, models::product(), product(s, "AGU-15"), {{"expiry_date", *db::parse_date("2026-03-01")}});
            // Five days ahead of the pinned date and so inside the 30 days of warning, but not yet
            // expired.
            db::update(s, models::product(), product(s, "DET-5"),
                       {{"expiry_date", *db::parse_date("2026-03-25")}, {"expiry_warn_days", std::int64_t{30}}});
            s.execute("UPDATE stock_balances SET qty = 0 WHERE product_id = ?", {product(s, "OLE-1")});
            s.execute("UPDATE stock_balances SET qty = -2 WHERE product_id = ?", {product(s, "SAB-1")});
            return std::pair(a, b);
        });
    }
};

TEST_P(ReportsScreen, EveryBlockOfTheDefaultRange) {
    const auto [a, b] = write_history();
    ASSERT_NO_FATAL_FAILURE(show_reports());
    // Fourteen days with both ends counted: 20 - 7 + 1 = 14.
    EXPECT_EQ(app_->find<QLineEdit>("reports.date_from.edit")->text(), "2026-03-07");
    EXPECT_EQ(app_->find<QLineEdit>("reports.date_to.edit")->text(), "2026-03-20");
    EXPECT_TRUE(text_of("reports.range_line").contains("2026-03-07"));
    EXPECT_TRUE(text_of("reports.range_line").contains("2026-03-20"));

    // Amounts are stored in hundredths, so the 5000 of S3, the only sale of the pinned day, reads
    // 50,00.
    EXPECT_EQ(text_of("reports.today.sales.value"), "MT 50,00");
    EXPECT_EQ(text_of("reports.today.orders.value"), "1");
    EXPECT_EQ(text_of("reports.today.average.value"), "MT 50,00");
    EXPECT_EQ(text_of("reports.today.low_stock.value"), "2");  // oil at 0 and soap at -2, both under 5
    EXPECT_EQ(text_of("reports.range.sales.value"), "MT 400,00");
    EXPECT_EQ(text_of("reports.range.orders.value"), "3");
    // S1, S2 and S3 make 10000 + 25000 + 5000 = 40000; over three orders that is 13333.33, shown
    // as 133,33.
    EXPECT_EQ(text_of("reports.range.average.value"), "MT 133,33");
    // 1000 + 2500 + 500 = 4000; the 700 of S0 and the 990 of R1 stay out.
    EXPECT_EQ(text_of("reports.tax"), tr_key("reports.tax_summary") + ": MT 40,00");

    const QString shop = app_->in_session([&](db::Session& s) {
        return QString::fromStdString(
            s.query_one("SELECT name FROM locations WHERE id = ?", {user().location_id})->get_text(std::size_t{0}));
    });
    // Shift numbers come from the database, so the expected texts are built from the ids it
    // returned.
    const QString sa = "#" + QString::number(a), sb = "#" + QString::number(b);
    // Row order is part of the expectation: details and days run newest first, products by falling
    // revenue. The margin is revenue less cost and may be negative: ARR-5 sold for 100,00 against
    // a cost of 280,00 gives -180,00. Categories add up their products, so Bebidas has 2 + 1 = 3
    // units and 250,00 + 50,00 = 300,00.
    const struct {
        const char* block;
        std::vector<QStringList> rows;
    } blocks[] = {
        {"sales_detail",
         {{"S3", "2026-03-20 09:00", DASH, "Administrador", shop, "MT 50,00"},
          {"S2", "2026-03-19 10:00", sb, "Administrador", shop, "MT 250,00"},
          {"S1", "2026-03-07 09:00", sa, "Administrador", shop, "MT 100,00"}}},
        {"sales_by_day",
         {{"2026-03-20", "MT 50,00", "1"}, {"2026-03-19", "MT 250,00", "1"}, {"2026-03-07", "MT 100,00", "1"}}},
        {"sales_by_user", {{"Administrador", "@admin", "MT 400,00", "3"}}},
        {"sales_by_terminal", {{shop, "MT 400,00", "3"}}},
        {"sales_by_shift",
         {{sb, "Administrador", "2026-03-19 08:00", "2026-03-19 18:00", tr_key("shifts.shift_closed"), "MT 250,00", "1"}}},
        {"sales_by_product",
         {{"Refrigerante 2L", "2", "MT 250,00"}, {"Arroz 5kg", "1", "MT 100,00"},
          {QString::fromUtf8("\u00c1gua 1.5L"), "1", "MT 50,00"}}},
        {"sales_by_category", {{"Bebidas", "3", "MT 300,00"}, {"Alimentos", "1", "MT 100,00"}}},
        {"margin_by_product",
         {{"REF-2", "Refrigerante 2L", "2", "MT 250,00", "MT 140,00", "MT 110,00"},
          {"ARR-5", "Arroz 5kg", "1", "MT 100,00", "MT 280,00", "MT -180,00"},
          {"AGU-15", QString::fromUtf8("\u00c1gua 1.5L"), "1", "MT 50,00", "MT 25,00", "MT 25,00"}}},
        {"promotion_usage", {{"PROMO1", "Ten off", "1", "MT 250,00"}}},
        {"products_expired", {{"AGU-15", QString::fromUtf8("\u00c1gua 1.5L"), "2026-03-01", "30", "6002001"}}},
        {"products_near_expiry", {{"DET-5", "Detergente 500ml", "2026-03-25", "30", "6003002"}}},
        {"products_out_of_stock", {{"OLE-1", QString::fromUtf8("\u00d3leo 1L"), "0", "6001002", "5"}}},
        {"products_negative_stock", {{"SAB-1", QString::fromUtf8("Sab\u00e3o em p\u00f3 1kg"), "-2", "6003001", "5"}}},
    };
    for (const auto& blk : blocks) {
        SCOPED_TRACE(blk.block);
        EXPECT_EQ(rows(blk.block), blk.rows);
    }
}

TEST_P(ReportsScreen, CapsWithAndWithoutDates) {
    // 240 sales over 16 days (210 of them in the default 14), one line each over 21 products.
    app_->in_session([&](db::Session& s) {
        std::vector<std::int64_t> items;
        for (int i = 0; i < 21; ++i) {
            items.push_back(add_row(s, models::product(), {{"organization_id", user().organization_id},
                                                          {"name", "Item " + std::to_string(100 + i)},
                                                          {"sku", "IT" + std::to_string(i)}}));
        }
        for (int i = 0; i < 240; ++i) {
            char when[32];
            // The days run from 5 to 20, and 240 / 16 puts 15 sales on each; the default range
            // drops the 5th and 6th, which leaves 14 * 15 = 210.
            std::snprintf(when, sizeof when, "2026-03-%02d 10:00:00", 5 + i % 16);
            sale(s, ("N" + std::to_string(i)).c_str(), "completed", when, 100 + i, 0, std::nullopt,
                 items[static_cast<std::size_t>(i % 21)], 1);
        }
    });
    ASSERT_NO_FATAL_FAILURE(show_reports());
    // The detail stops at 200 rows with dates and without, as both 210 and 240 sales exceed it.
    EXPECT_EQ(rows("sales_detail").size(), 200u);
    EXPECT_EQ(rows("sales_by_day").size(), 14u);  // 03-07 to 03-20
    // With dates all 21 products are listed; the limit of 20 applies once the dates are gone.
    EXPECT_EQ(rows("sales_by_product").size(), 21u);
    ASSERT_NO_FATAL_FAILURE(apply("", ""));
    const QString dots = QString::fromUtf8("\u2026");
    // One ellipsis stands for each open end of the range.
    EXPECT_EQ(text_of("reports.range_line").count(dots), 2);
    EXPECT_EQ(rows("sales_detail").size(), 200u);
    EXPECT_EQ(rows("sales_by_day").size(), 14u);  // the latest 14 of 16 days with sales
    // The row count is 14 in both cases, so the oldest row is what shows that the 5th and 6th were
    // dropped and not the newest days.
    EXPECT_EQ(rows("sales_by_day").back().front(), "2026-03-07");
    EXPECT_EQ(rows("sales_by_product").size(), 20u);
    // The caps limit the rows listed, not the totals.
    EXPECT_EQ(text_of("reports.range.orders.value"), "240");
}

TEST_P(ReportsScreen, UnreadableAndReversedRangesChangeNothing) {
    write_history();
    ASSERT_NO_FATAL_FAILURE(show_reports());
    // The range line and detail rows are kept from before the first refusal, and every case is
    // compared with them, so a change left by an earlier case would show too.
    const QString line = text_of("reports.range_line");
    const auto detail = rows("sales_detail");
    const struct {
        const char* from;
        const char* to;
        const char* message;
    } refused[] = {
        {"20/03/2026", "2026-03-20", "reports.invalid_date"},
        {"2026-03-01", "tomorrow", "reports.invalid_date"},
        {"2026-03-20", "2026-03-01", "reports.invalid_range"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.from);
        // Two cases expect the same message, so an old one left in the bar could pass for a new
        // refusal.
        tavrin::testing::clear_snack(app_->page());
        ASSERT_NO_FATAL_FAILURE(apply(r.from, r.to));
        EXPECT_EQ(snack_text(app_->page()), tr_key(r.message));
        EXPECT_EQ(text_of("reports.range_line"), line);
        EXPECT_EQ(rows("sales_detail"), detail);
        // The export reads the same texts and refuses them the same way, writing nothing.
        tavrin::testing::clear_snack(app_->page());
        app_->find<QAction>("reports.export.csv")->trigger();
        settle();
        EXPECT_EQ(snack_text(app_->page()), tr_key(r.message));
        // The picker was not even asked for a place to save, so the refusal comes before any file
        // dialog.
        EXPECT_TRUE(picker_->saves.empty());
    }
}

TEST_P(ReportsScreen, StackedRowsBelow720AndTablesAbove) {
    write_history();
    // Qt holds a resize to the minimum size, so that is lifted first to let the window reach 700
    // pixels.
    app_->page()->setMinimumSize(0, 0);
    app_->page()->resize(700, 800);
    settle(std::chrono::milliseconds(120));
    ASSERT_NO_FATAL_FAILURE(show_reports());
    // Looked up as a plain widget, because the stacked form need not be a QTableWidget.
    auto* stacked = app_->find("reports.table.sales_detail");
    ASSERT_NE(stacked, nullptr);
    EXPECT_TRUE(stacked->property("compact").toBool());
    EXPECT_EQ(stacked->findChildren<QWidget*>("reports.table.sales_detail.row").size(), 3);
    app_->page()->resize(1280, 800);
    settle(std::chrono::milliseconds(120));
    // The screen is opened again after the resize, so this does not test an open screen switching
    // its layout.
    ASSERT_NO_FATAL_FAILURE(show_reports());
    EXPECT_NE(app_->find<QTableWidget>("reports.table.sales_detail"), nullptr);
    EXPECT_EQ(rows("sales_detail").size(), 3u);
}

TEST_P(ReportsScreen, ExportsTheFourteenFilesAsOneZip) {
    write_history();
    ASSERT_NO_FATAL_FAILURE(show_reports());
    app_->find<QAction>("reports.export.csv")->trigger();
    // The bundle is written after the trigger returns, so the test waits for the saved path before
    // opening the file.
    ASSERT_TRUE(wait_until([&] { return !picker_->saved.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(picker_->saves.front().file_name, "reports_csv.zip");
    int err = 0;
    zip_t* z = zip_open(picker_->saved.front().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        // Cuts the name at its second-last underscore, dropping the two parts that follow the
        // block's name: sales_detail_X_Y.csv becomes sales_detail.
        names.push_back(name.substr(0, name.rfind('_', name.rfind('_') - 1)));
    }
    // The names were copied into strings first, as libzip owns the text it returns and frees it
    // with the archive.
    zip_close(z);
    // The order of entries counts as well. Besides the thirteen blocks checked on screen, the
    // bundle holds sales_totals.
    EXPECT_EQ(names, (std::vector<std::string>{"sales_detail", "sales_by_day", "sales_by_user", "sales_by_terminal",
                                               "sales_by_shift", "sales_by_product", "sales_by_category",
                                               "sales_totals", "margin_by_product", "promotion_usage",
                                               "products_expired", "products_near_expiry", "products_out_of_stock",
                                               "products_negative_stock"}));
}

TEST_P(ReportsScreen, WithoutTheRightOnlyTheRefusal) {
    // SetUp signed in the administrator, so that session has to end before the cashier can sign
    // in.
    app_->find<tavrin::ui::shell::Shell>("shell")->sign_out();
    ASSERT_TRUE(wait_until([&] { return app_->find("login.user") != nullptr; }));
    app_->sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    // The route is not offered; built directly, the screen shows only the refusal.
    auto* screen = tavrin::ui::shell::view_builders().at("reports")(app_->page(), app_->state());
    auto* denied = screen->findChild<QLabel*>("reports.denied");
    ASSERT_NE(denied, nullptr);
    EXPECT_EQ(denied->text(), tr_key("common.permission_denied"));
    // The list must be absent, not just hidden, so no report content is built behind the refusal.
    EXPECT_EQ(screen->findChild<QWidget*>("reports.list"), nullptr);
    // The page is its parent and would delete it later; deleting it here takes it off the page
    // first, so it is not freed twice.
    delete screen;
}

// Each test runs once per database backend, with the backend's name in the test name, so a failure
// tells which one it came from.
INSTANTIATE_TEST_SUITE_P(AllBackends, ReportsScreen, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
