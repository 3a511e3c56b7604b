// The checkout page and quick cash on a demo database: split payments with change, every stored
// figure, the receipt reaching a network printer and the drawer pulse after it, the refusals and
// their messages, and what the print step reports.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/pdf.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/pos_checkout.hpp"

#include "tavrin/ui/checkout_fixture.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>

namespace views = tavrin::ui::views;
namespace sales = tavrin::services::sales;
namespace printing = tavrin::services::printing;
namespace shifts = tavrin::services::shifts;
namespace db = tavrin::db;
using tavrin::testing::CapturingPrinter;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::snack_text;
using tavrin::testing::TillSetup;
using tavrin::testing::visible_child;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

// Drives the open checkout page in the host.
struct CheckoutDriver {
    // Held by reference, so a driver must not outlive the till it was made from.
    TillSetup& till;
    // A null result means the control is not on show; the tests read that as a closed page or an
    // absent row.
    QWidget* find(const char* name) { return visible_child(till.host.get(), name); }
    QLineEdit* amount() { return visible_child<QLineEdit>(till.host.get(), "checkout.amount"); }
    QLabel* label(const char* name) { return visible_child<QLabel>(till.host.get(), name); }
    // The pay button stands for the whole page: events are settled first, so a page just asked for
    // or just closed is seen in its final state.
    bool open() {
        settle();
        return find("checkout.pay") != nullptr;
    }
    // Picks the method by the code stored in the combo, not by its translated label, and replaces
    // the suggested amount with the typed one. A failed ASSERT leaves only this function, so the
    // calling test goes on and fails at its next check.
    void add(const QString& method, const QString& typed) {
        auto* combo = visible_child<QComboBox>(till.host.get(), "checkout.method");
        ASSERT_NE(combo, nullptr);
        const int index = combo->findData(method);
        ASSERT_GE(index, 0) << method.toStdString();
        combo->setCurrentIndex(index);
        amount()->setText(typed);
        visible_child<QPushButton>(till.host.get(), "checkout.add")->click();
        settle();
    }
    // Returns after the click has settled, which may be before the sale is stored; a test that
    // needs the result waits for its callback.
    void pay() {
        visible_child<QPushButton>(till.host.get(), "checkout.pay")->click();
        settle();
    }
};

// Rows come back in the order they were stored, so a test can name them by index. Columns are read
// by position: 0 method, 1 amount, 2 tendered, 3 change.
std::vector<db::Row> payments_of(TillSetup& till, std::int64_t sale_id) {
    return till.app.in_session([&](db::Session& s) {
        return s.query("SELECT method_code, amount_minor, tendered_minor, change_minor FROM payments WHERE sale_id = ? "
                       "ORDER BY id",
                       {sale_id});
    });
}

// Keeps a NULL apart from a stored zero: a card row reads "6000/-/-", an exact cash payment
// "10000/10000/0".
std::string opt(const db::Row& r, std::size_t i) { return r.is_null(i) ? "-" : r.get_text(i); }

}  // namespace

class CheckoutOnBackend : public ::testing::TestWithParam<DbBackend> {};

TEST_P(CheckoutOnBackend, CardAndCashWithChangeStoresEveryFigureAndPrintsThenKicks) {
    // Asked before the till is built on that backend. A missing backend skips the test, except
    // MySQL where the run requires it: there the absence is a failure, so it cannot pass
    // unnoticed.
    if (auto why = tavrin::testing::db_backend_unavailable(GetParam())) {
        if (GetParam() == DbBackend::mysql && tavrin::testing::mysql_required()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    // Declared before the till, so it is destroyed after it and keeps listening for as long as the
    // till exists.
    CapturingPrinter printer;
    TillSetup till(GetParam());
    ASSERT_NO_FATAL_FAILURE(till.start());
    till.set(printing::K_PRINTER, printer.address());
    till.fill_cart();

    std::optional<views::CheckoutResult> done;
    views::show_checkout_dialog(till.app.page(), till.app.state(), [&](const views::CheckoutResult& r) { done = r; },
                                till.host.get());
    CheckoutDriver page{till};
    ASSERT_TRUE(page.open());
    EXPECT_EQ(page.label("checkout.amount_due")->text(), "MT 100,00");
    EXPECT_EQ(page.amount()->text(), "100");
    EXPECT_NE(page.find("checkout.split_help"), nullptr);

    // 60 of the 100 due goes on the card; the page then suggests the 40 still missing as the next
    // amount.
    page.add("card", "60");
    EXPECT_EQ(page.label("checkout.remaining_amount")->text(), "MT 40,00");
    EXPECT_EQ(page.amount()->text(), "40");
    // The comma is the decimal sign. 60 + 60 makes 120 paid against 100 due, so the remaining line
    // gives way to an overpaid one of 20 and the suggestion drops to 0.
    page.add("cash", "60,00");
    EXPECT_EQ(page.find("checkout.remaining"), nullptr);
    EXPECT_EQ(page.label("checkout.overpaid_amount")->text(), "MT 20,00");
    EXPECT_EQ(page.label("checkout.paid_amount")->text(), "MT 120,00");
    EXPECT_EQ(page.amount()->text(), "0");
    page.pay();
    ASSERT_TRUE(wait_until([&] { return done.has_value(); }, std::chrono::seconds(15)));
    EXPECT_FALSE(page.open());  // the page closed before the till heard of the sale
    EXPECT_FALSE(views::checkout_in_progress(till.app.state()));
    EXPECT_TRUE(done->printed);
    EXPECT_TRUE(done->kicked_drawer);  // cash opens the drawer; the switch is on by default

    // The sale and its payments: change once, on the cash row, which keeps 40 in the drawer.
    const auto sale = till.app.in_session(
        [&](db::Session& s) { return *sales::get_sale(s, till.user.organization_id, done->sale_id); });
    // Stored money is in minor units: the "MT 100,00" on the page is 10000 here.
    EXPECT_EQ(sale.sale.get_text("status"), "completed");
    EXPECT_EQ(sale.sale.get_int("total_minor"), 10000);
    EXPECT_EQ(sale.sale.get_opt_int("shift_id"), till.shift_id);
    EXPECT_EQ(sale.lines.size(), 2u);
    const auto pays = payments_of(till, done->sale_id);
    ASSERT_EQ(pays.size(), 2u);
    // Each row is compared as "method amount/tendered/change". The card has neither tendered nor
    // change, and both are NULL rather than 0.
    EXPECT_EQ(pays[0].get_text(0) + " " + pays[0].get_text(1) + "/" + opt(pays[0], 2) + "/" + opt(pays[0], 3),
              "card 6000/-/-");
    // The amount is what the sale keeps, not what was handed over: 6000 tendered less 2000 change
    // is 4000, and with the card's 6000 that meets the total of 10000.
    EXPECT_EQ(pays[1].get_text(0) + " " + pays[1].get_text(1) + "/" + opt(pays[1], 2) + "/" + opt(pays[1], 3),
              "cash 4000/6000/2000");
    const auto report = till.app.in_session(
        [&](db::Session& s) { return shifts::build_shift_report(s, till.user, *till.shift_id); });
    // The report counts the 4000 kept, not the 6000 tendered; otherwise the change given back
    // would show up as missing cash at the shift close.
    EXPECT_EQ(report.cash_sales_minor, 4000);
    EXPECT_EQ(report.expected_cash_minor, 5000 + 4000);
    for (const auto& p : till.products) {
        // The cart holds two of the first product and one of the other, so each balance must drop
        // by its own quantity.
        const std::int64_t sold = p.id == till.products[0].id ? 2 : 1;
        EXPECT_EQ(till.app.in_session(
                      [&](db::Session& s) { return tavrin::services::stock::get_qty(s, till.user.location_id, p.id); }),
                  p.qty_before - sold);
    }
    // The audit entry is tied to the sale by its public id and carries the sale number as detail;
    // exactly one is expected.
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'drawer.kick' AND entity_id = ? AND detail = ?",
                         {sale.sale.get_text("public_id"), sale.sale.get_text("number")}),
              1);

    // The receipt went to the printer, then the drawer pulse; the PDF copy is there too.
    ASSERT_TRUE(wait_until([&] { return printer.jobs().size() >= 2; }));
    // The order matters: the receipt, ending in the paper cut, is the first job, and the pulse is
    // a job of its own holding nothing but the drawer command.
    const auto jobs = printer.jobs();
    EXPECT_NE(jobs[0].find(sale.sale.get_text("number")), std::string::npos);
    EXPECT_TRUE(jobs[0].ends_with(printing::ESC_POS_CUT));
    EXPECT_EQ(jobs[1], printing::DEFAULT_DRAWER_CMD);
    EXPECT_NE(done->receipt_text.find(sale.sale.get_text("number")), std::string::npos);
    // The PDF is named after the sale number and is written even though the receipt went to a
    // printer.
    EXPECT_TRUE(std::filesystem::exists(tavrin::reports::pdf::receipts_dir() / (sale.sale.get_text("number") + ".pdf")));
}

INSTANTIATE_TEST_SUITE_P(AllBackends, CheckoutOnBackend, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

TEST(Checkout, NoOpenShiftOpensNothingAndStoresNothing) {
    TillSetup till;
    // The false starts the till without an open shift; the cart is filled all the same, so the
    // missing shift is the only ground for refusal.
    ASSERT_NO_FATAL_FAILURE(till.start(false));
    till.fill_cart();
    bool called = false;
    views::show_checkout_dialog(till.app.page(), till.app.state(), [&](const views::CheckoutResult&) { called = true; },
                                till.host.get());
    // The opening is read off the loop: the refusal comes with its answer.
    EXPECT_TRUE(wait_until([&] { return snack_text(till.app.page()) == tr_key("pos.no_open_shift"); }));
    // Looked for only after the refusal has been shown; before that answer the page would be
    // missing in any case.
    EXPECT_EQ(CheckoutDriver{till}.find("checkout.pay"), nullptr);
    // Quick cash must give the same text, so the first message is cleared; otherwise the wait
    // below would be met by the old one.
    tavrin::testing::clear_snack(till.app.page());
    views::quick_cash_pay(till.app.page(), till.app.state(), [&](const views::CheckoutResult&) { called = true; });
    EXPECT_TRUE(wait_until([&] { return snack_text(till.app.page()) == tr_key("pos.no_open_shift"); }));
    // The core refuses too, when a shift closes behind an open page.
    const std::vector<sales::Tender> tenders{{"cash", 10000, std::nullopt, std::nullopt}};
    // std::current_exception() holds the error only inside the handler, so the texts are checked
    // there. The same code reads differently by the last argument: the checkout page names the
    // missing shift, quick cash falls back to the general error.
    try {
        views::finalize_sale(till.app.page(), till.app.state(), tenders);
        ADD_FAILURE() << "no error";
    } catch (const sales::SaleError& e) {
        EXPECT_EQ(std::string(e.code()), "no_open_shift");
        EXPECT_EQ(views::checkout_error_text(std::current_exception(), false), tr_key("pos.no_open_shift"));
        EXPECT_EQ(views::checkout_error_text(std::current_exception(), true), tr_key("common.error"));
    }
    // Gives a late callback the chance to run before the test claims that none came.
    settle();
    EXPECT_FALSE(called);
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'drawer.kick'"), 0);
}

TEST(Checkout, EntryRulesAndRefusalsKeepThePageAndStoreNothing) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    till.fill_cart();
    bool called = false;
    views::show_checkout_dialog(till.app.page(), till.app.state(), [&](const views::CheckoutResult&) { called = true; },
                                till.host.get());
    CheckoutDriver page{till};
    ASSERT_TRUE(page.open());

    // A dot for thousands is refused, not read as some other amount. A plain zero is a different
    // refusal, with the text for a required field, and neither adds a row.
    page.add("card", "1.234,50");
    EXPECT_EQ(snack_text(till.app.page()), tr_key("errors.invalid_amount"));  // the reason, not the bare error
    page.add("card", "0");
    EXPECT_EQ(snack_text(till.app.page()), tr_key("common.required"));
    EXPECT_EQ(page.find("checkout.paid"), nullptr);

    // Two entries of one method are merged into one row: 60 + 30 shows as 90, which leaves 10 to
    // pay.
    page.add("card", "60");
    page.add("card", "30");
    EXPECT_NE(page.find("checkout.row.card"), nullptr);
    EXPECT_EQ(page.label("checkout.row_amount")->text(), "MT 90,00");
    EXPECT_EQ(page.label("checkout.remaining_amount")->text(), "MT 10,00");
    EXPECT_EQ(page.amount()->text(), "10");

    // 90 + 9,99 is 99,99 against 100,00, so a shortfall of a single minor unit must still be
    // refused.
    page.add("cash", "9,99");  // one minor unit short
    tavrin::testing::clear_snack(till.app.page());
    page.pay();
    EXPECT_EQ(snack_text(till.app.page()), tr_key("pos.insufficient_tender"));
    EXPECT_TRUE(page.open());

    // Rows are deleted by method code, settling after each so that the page has caught up before
    // the next button is looked up. With both gone it is back at its start: the help text shown
    // and the full 100 suggested.
    visible_child<QToolButton>(till.host.get(), "checkout.row_delete.card")->click();
    settle();
    visible_child<QToolButton>(till.host.get(), "checkout.row_delete.cash")->click();
    settle();
    EXPECT_NE(page.find("checkout.split_help"), nullptr);
    EXPECT_EQ(page.find("checkout.paid"), nullptr);
    EXPECT_EQ(page.amount()->text(), "100");

    // Another till sold the last one meanwhile: the product's name in the message, the rows kept.
    till.app.in_session([&](db::Session& s) {
        // Written straight to the table, behind the cart's back: the line is already in the cart,
        // so only the check made while paying can catch it.
        s.execute("UPDATE stock_balances SET qty = 0 WHERE product_id = ?", {till.products[1].id});
    });
    page.add("cash", "100");
    tavrin::testing::clear_snack(till.app.page());
    page.pay();
    EXPECT_EQ(snack_text(till.app.page()),
              tavrin::ui::components::qs(tavrin::i18n::t("pos.insufficient_stock", {{"name", till.products[1].name}})));
    EXPECT_TRUE(page.open());
    EXPECT_NE(page.find("checkout.row.cash"), nullptr);
    EXPECT_FALSE(called);
    // The refusal came after the payment had been accepted as sufficient, so this also shows that
    // no half-stored sale or payment stays behind.
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM payments"), 0);
}

TEST(Checkout, ErrorMessages) {
    // Wraps the error without throwing it. The parameter is auto so that the exception keeps its
    // own type, by which the message is chosen.
    auto text = [](auto error, bool quick) { return views::checkout_error_text(std::make_exception_ptr(error), quick); };
    EXPECT_EQ(text(sales::SaleError::insufficient_stock("Milk: 1 L"), false),
              tavrin::ui::components::qs(tavrin::i18n::t("pos.insufficient_stock", {{"name", "Milk: 1 L"}})));
    EXPECT_EQ(text(sales::SaleError("discount_limit"), true), tr_key("pos.discount_limit"));
    EXPECT_EQ(text(sales::SaleError("no_open_shift"), false), tr_key("pos.no_open_shift"));
    // A sale error code without words of its own here ends in the general message, as does the
    // unrelated runtime_error below, whose text "disk" is not shown.
    EXPECT_EQ(text(sales::SaleError("insufficient_payment"), false), tr_key("common.error"));
    EXPECT_EQ(text(tavrin::domain::PermissionError("sell"), false), tr_key("common.permission_denied"));
    EXPECT_EQ(text(tavrin::services::stock::StockError("negative_stock_blocked"), true),
              tr_key("pos.negative_stock_blocked"));
    EXPECT_EQ(text(std::runtime_error("disk"), false), tr_key("common.error"));
}

TEST(Checkout, QuickCashPaysTheTotalInCashAndOpensTheDrawerOnlyWhenCashDoes) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    // Cash switched off in the settings: still paid as cash, and its drawer flag still counts.
    till.app.in_session([&](db::Session& s) {
        s.execute("UPDATE payment_methods SET is_active = 0 WHERE code = 'cash' AND organization_id = ?",
                  {till.user.organization_id});
    });
    till.set(printing::K_AUTO_PRINT, "false");
    till.fill_cart();
    std::optional<views::CheckoutResult> done;
    views::quick_cash_pay(till.app.page(), till.app.state(), [&](const views::CheckoutResult& r) { done = r; });
    // The message and the callback are awaited one after the other, so the test does not depend on
    // which comes first.
    EXPECT_TRUE(wait_until([&] { return snack_text(till.app.page()) == tr_key("pos.quick_cash_done"); }));
    ASSERT_TRUE(wait_until([&] { return done.has_value(); }));
    EXPECT_FALSE(done->printed);  // auto-print off: no PDF either
    EXPECT_TRUE(done->kicked_drawer);
    const auto pays = payments_of(till, done->sale_id);
    ASSERT_EQ(pays.size(), 1u);
    // Quick cash records the exact total as tendered, so the change is a stored 0 and not NULL.
    EXPECT_EQ(pays[0].get_text(0) + " " + pays[0].get_text(1) + "/" + opt(pays[0], 2) + "/" + opt(pays[0], 3),
              "cash 10000/10000/0");
    // is_empty() throws when the folder does not exist, so this needs the receipts folder to be
    // there and to hold nothing from elsewhere.
    EXPECT_TRUE(std::filesystem::is_empty(tavrin::reports::pdf::receipts_dir()));

    // Without the drawer flag on cash, no kick and no audit entry.
    till.app.in_session([&](db::Session& s) {
        s.execute("UPDATE payment_methods SET opens_drawer = 0 WHERE code = 'cash' AND organization_id = ?",
                  {till.user.organization_id});
    });
    // Without the reset the wait below would pass at once on the first sale's result. The cart is
    // not refilled: paying leaves it as it was and this callback does not empty it, so the same
    // goods are sold again.
    done.reset();
    views::quick_cash_pay(till.app.page(), till.app.state(), [&](const views::CheckoutResult& r) { done = r; });
    ASSERT_TRUE(wait_until([&] { return done.has_value(); }));
    EXPECT_FALSE(done->kicked_drawer);
    // The one entry is from the first sale; the second, with the flag off, adds none.
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'drawer.kick'"), 1);
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM sales WHERE status = 'completed'"), 2);
}

TEST(Checkout, PrintedTellsWhatThePrintStepDidAndTheKickSwitchHolds) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    const std::vector<sales::Tender> tenders{{"cash", 10000, std::nullopt, std::nullopt}};

    // No printer named: the PDF is the print-out.
    till.fill_cart();
    auto r = views::finalize_sale(till.app.page(), till.app.state(), tenders, true, true);
    EXPECT_TRUE(r.printed);
    EXPECT_TRUE(r.kicked_drawer);  // no printer: no pulse, but the kick is recorded

    // A printer that answers nobody: the sale stands, printed says so.
    int closed = 0;
    {
        // Opened only to be given a port, then closed at the end of the block, so the number after
        // the colon is one where nothing listens any more.
        CapturingPrinter gone;
        closed = std::stoi(gone.address().substr(gone.address().find(':') + 1));
    }
    till.set(printing::K_PRINTER, "127.0.0.1:" + std::to_string(closed));
    till.set(printing::K_KICK, "false");
    // Sells the same cart again, since finalize_sale does not empty it. The failed print is
    // reported in the result and not thrown, and the sale still counts as the second completed
    // one.
    r = views::finalize_sale(till.app.page(), till.app.state(), tenders, true, true);
    EXPECT_FALSE(r.printed);
    EXPECT_FALSE(r.kicked_drawer);
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM sales WHERE status = 'completed'"), 2);
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'drawer.kick'"), 1);

    // Reprint: a stored sale prints again (here as the PDF, its path shown); a held one does not.
    till.set(printing::K_PRINTER, "");
    tavrin::testing::clear_snack(till.app.page());
    // This is the sale whose first print failed, so a receipt can still be had later from what was
    // stored.
    EXPECT_TRUE(views::reprint_sale_receipt(till.app.page(), till.app.state(), r.sale_id));
    EXPECT_TRUE(snack_text(till.app.page()).endsWith(".pdf"));
    const std::int64_t held = till.app.in_session(
        [&](db::Session& s) { return sales::hold_sale(s, till.user, till.app.state().cart).sale.id(); });
    EXPECT_FALSE(views::reprint_sale_receipt(till.app.page(), till.app.state(), held));
    // An id that matches no sale is answered with false, like the held one, and not with an
    // exception.
    EXPECT_FALSE(views::reprint_sale_receipt(till.app.page(), till.app.state(), 999999));

    // The till's reprint drives the printer off the loop and hears the answer afterwards.
    CapturingPrinter printer;
    till.set(printing::K_PRINTER, printer.address());
    // Empty until the callback runs, so that a false answer is not mistaken for no answer yet.
    std::optional<bool> answer;
    views::reprint_sale_receipt_async(till.app.page(), till.app.state(), r.sale_id, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    // A reprint is one job, the receipt; no drawer pulse is expected with it.
    ASSERT_TRUE(wait_until([&] { return printer.jobs().size() == 1; }));
    answer.reset();
    // A refused reprint must call back too, with false, or a caller waiting for the answer would
    // wait for ever.
    views::reprint_sale_receipt_async(till.app.page(), till.app.state(), held, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

// Review PNGs of the checkout page (a card row with the rest remaining; then overpaid in cash)
// in the build's "screenshots" folder.
TEST(Screenshots, CheckoutPage) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    till.fill_cart();
    views::show_checkout_dialog(till.app.page(), till.app.state(), [](const views::CheckoutResult&) {},
                                till.host.get());
    CheckoutDriver page{till};
    ASSERT_TRUE(page.open());
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    // An ASSERT inside the lambda ends only that shot; the test goes on to the next one, already
    // marked as failed.
    auto shoot = [&](const QString& name, int w, int h) {
        till.host->resize(w, h);
        // Lets the layout follow the new size before the page is grabbed.
        settle(std::chrono::milliseconds(120));
        const QPixmap shot = till.host->grab();
        // A widget does not shrink below its minimum size, so at 390 wide this also shows that the
        // page can be that narrow. The pixmap is measured in device pixels, so the check expects a
        // scale of 1.
        ASSERT_EQ(shot.size(), QSize(w, h));
        ASSERT_TRUE(shot.save(QString("%1/%2_%3x%4.png").arg(dir, name).arg(w).arg(h)));
    };
    page.add("card", "60");
    shoot("checkout_remaining", 1280, 800);
    shoot("checkout_remaining", 390, 844);
    // 60 on the card and 50 in cash make 110, so this picture shows 10 overpaid.
    page.add("cash", "50");
    shoot("checkout_overpaid", 1280, 800);
}
