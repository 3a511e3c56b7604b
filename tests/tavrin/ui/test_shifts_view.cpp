// The shifts screen offscreen: opening a shift, closing it with the counted cash, the Z report on
// the printer stand-in and its A4 PDF saved through the page's file picker, a failed print that
// leaves the close in place, the range report and the exports.
#include "tavrin/reports/shift_report.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/shell.hpp"

#include "support/capturing_printer.hpp"
#include "tavrin/utils/spawn.hpp"
#include "tavrin/ui/app_fixture.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace db = tavrin::db;
namespace files = tavrin::ui::components::files;
namespace shifts = tavrin::services::shifts;
namespace printing = tavrin::services::printing;
namespace fs = std::filesystem;
using tavrin::testing::AppWindow;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

QString snack_text(AppWindow& app) {
    auto* l = app.page()->findChild<QLabel*>("snack");
    return l ? l->text() : QString();
}

class ShiftsScreen : public tavrin::testing::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_->sign_in("admin", tavrin::testing::ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    }
    // Saved PDFs are opened afterwards: by a stand-in opener that notes what it was given.
    std::string opener_script() const override { return "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.args\"\n"; }

    std::string opened() {
        std::ifstream f(opener_.string() + ".args");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    void set_printer(const std::string& name) {
        app_->in_session([&](db::Session& s) {
            auto cfg = printing::get_printer_config(s);
            cfg.printer_name = name;
            printing::save_printer_config(s, cfg);
        });
    }

    void show_shifts() {
        app_->state().navigate("shifts");
        ASSERT_TRUE(wait_until([&] { return app_->find("shifts.list") != nullptr; }));
    }

    void click(const char* name) {
        auto* b = app_->find<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name;
        b->click();
        settle();
    }

    bool idle() {
        auto* v = app_->find("view.shifts");
        return v && !v->property("busy").toBool();
    }

    std::optional<db::Record> open_shift() {
        return app_->in_session([&](db::Session& s) { return shifts::get_open_shift(s, *app_->state().user); });
    }
};

TEST_P(ShiftsScreen, OpenAndCloseWithTheZReportPrintedAndSaved) {
    tavrin::testing::CapturingPrinter printer;
    set_printer(printer.address());
    show_shifts();
    ASSERT_NE(app_->find("shifts.current.none"), nullptr);
    click("shifts.open");
    auto* fl = app_->find<QLineEdit>("shifts.open.float");
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->text(), "0");
    fl->setText("100,50");
    click("shifts.open.confirm");
    ASSERT_TRUE(wait_until([&] { return app_->find("shifts.current.status") != nullptr; }));
    const auto shift = open_shift();
    ASSERT_TRUE(shift);
    EXPECT_EQ(shift->get_int("opening_float_minor"), 10050);
    EXPECT_EQ(snack_text(*app_), tr_key("shifts.shift_open"));
    app_->in_session([&](db::Session& s) { shifts::record_cash_out(s, *app_->state().user, 2000, "Banco"); });

    click("shifts.apply_range");  // refills with the cash out
    click("shifts.close");
    auto* counted = app_->find<QLineEdit>("shifts.close.counted");
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->text(), "80.5");  // expected cash in major units
    EXPECT_EQ(app_->find<QComboBox>("shifts.close.format")->currentData().toString(), "both");
    counted->setText("80");
    click("shifts.close.confirm");
    // The close is stored at once; the print and the PDF follow off the loop.
    const auto closed = app_->in_session([&](db::Session& s) { return shifts::get_shift(s, *app_->state().user, shift->id()); });
    EXPECT_EQ(closed->get_text("status"), "closed");
    EXPECT_EQ(closed->get_opt_int("difference_minor"), -50);
    ASSERT_TRUE(wait_until([&] { return idle() && !picker_->saves.empty(); }, std::chrono::seconds(20)));
    const auto jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    char label[32];
    std::snprintf(label, sizeof label, "SHIFT-%04lld", static_cast<long long>(shift->id()));
    EXPECT_NE(jobs[0].find(label), std::string::npos);
    ASSERT_EQ(picker_->saves.size(), 1u);
    EXPECT_EQ(picker_->saves[0].file_name.toStdString(), std::string(label) + "_" + std::to_string(shift->id()) + ".pdf");
    EXPECT_EQ(picker_->saves[0].bytes.left(5), "%PDF-");
    EXPECT_TRUE(fs::exists(app_->data().path() / "reports" / picker_->saves[0].file_name.toStdString()));
    // The saved copy is opened, its path one argument of the opener.
    const std::string saved = (app_->data().path() / picker_->saves[0].file_name.toStdString()).string();
    EXPECT_TRUE(wait_until([&] { return opened() == saved + "\n"; })) << opened();
    EXPECT_TRUE(wait_until([&] {
        for (auto* l : app_->page()->findChildren<QLabel*>("snack"))
            if (l->text() == tr_key("shifts.report_saved").replace("{path}", QString::fromStdString(saved))) return true;
        return false;
    }));
    // The Z detail of the closed shift is open; its tile beneath shows as selected.
    ASSERT_TRUE(wait_until([&] { return app_->find("shifts.z.difference") != nullptr; }));
    EXPECT_NE(app_->find("shifts.z.counted"), nullptr);
    EXPECT_TRUE(app_->page()
                    ->findChild<QWidget*>("shifts.tile." + QString::number(shift->id()))
                    ->property("selected")
                    .toBool());
}

TEST_P(ShiftsScreen, AFailedPrintLeavesTheCloseAndRangeAndExportsReachThePicker) {
    set_printer("");  // no printer: "pos" fails
    app_->in_session([&](db::Session& s) { shifts::open_shift(s, *app_->state().user, 5000); });
    show_shifts();
    click("shifts.close");
    auto* format = app_->find<QComboBox>("shifts.close.format");
    ASSERT_NE(format, nullptr);
    format->setCurrentIndex(format->findData("pos"));
    click("shifts.close.confirm");
    ASSERT_TRUE(wait_until([&] { return idle() && snack_text(*app_) == tr_key("shifts.report_fail"); },
                           std::chrono::seconds(20)));
    EXPECT_FALSE(open_shift());  // still closed
    EXPECT_TRUE(picker_->saves.empty());

    // Back on the list: the range report as A5 PDF, the shift list as CSV and the sales bundle.
    app_->state().navigate("dashboard");
    // The shell drops a navigation asked for while another is under way: wait for this one.
    ASSERT_TRUE(wait_until([&] { return app_->find("view.dashboard") != nullptr; }));
    show_shifts();
    click("shifts.range.pdf_a5");
    ASSERT_TRUE(wait_until([&] { return idle() && picker_->saves.size() == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(picker_->saves[0].file_name.startsWith("shifts_range_"));
    EXPECT_TRUE(picker_->saves[0].file_name.endsWith("_a5.pdf"));

    auto* csv = app_->page()->findChild<QAction*>("shifts.export.csv");
    ASSERT_NE(csv, nullptr);
    csv->trigger();
    ASSERT_TRUE(wait_until([&] { return picker_->saves.size() == 2; }));
    EXPECT_TRUE(picker_->saves[1].file_name.startsWith("shifts_"));
    EXPECT_EQ(picker_->saves[1].extensions, std::vector<std::string>{"csv"});
    EXPECT_TRUE(picker_->saves[1].bytes.startsWith("id,status,opened_at,closed_at,currency,cash_sales,sales_count,"
                                                   "expected_cash\r\n"));
    click("shifts.range.sales_csv");
    ASSERT_TRUE(wait_until([&] { return picker_->saves.size() == 3; }));
    EXPECT_EQ(picker_->saves[2].file_name, "shift_sales_csv.zip");
    EXPECT_EQ(picker_->saves[2].extensions, std::vector<std::string>{"zip"});

    // Unreadable dates: the range report refuses with its message.
    app_->find<tavrin::ui::components::DateField>("shifts.date_from")->line_edit()->setText("31/12/2026");
    click("shifts.apply_range");
    click("shifts.range.pdf_a4");
    EXPECT_EQ(snack_text(*app_), tr_key("shifts.invalid_dates"));
    EXPECT_EQ(picker_->saves.size(), 3u);
}

// Sales of one, two and one piece, the second returned in part and the third in full: the
// period figures count them as the Z report does, and the screen and the Z text name the shift's
// status in the interface language (Portuguese here), never by its stored code.
TEST_P(ShiftsScreen, PeriodFiguresCountAsTheZReportAndStatusesAreTranslated) {
    namespace sales = tavrin::services::sales;
    const auto user = *app_->state().user;
    const auto report = app_->in_session([&](db::Session& s) {
        const std::int64_t shift = shifts::open_shift(s, user, 0).id();
        const auto rice = tavrin::services::products::find_by_barcode(s, user.organization_id, "6001001")->product;
        auto sell = [&](std::int64_t qty) {
            sales::CartLine line;
            line.product_id = rice.id();
            line.description = "Arroz";
            line.qty = qty;
            line.unit_price_minor = 35000;
            line.track_stock = false;
            sales::Cart cart;
            cart.lines.push_back(line);
            sales::Tender cash;
            cash.method_code = "cash";
            cash.amount_minor = 35000 * qty;
            return sales::complete_sale(s, user, cart, {&cash, 1}, shift);
        };
        sell(1);
        const auto part = sell(2);
        sales::refund_sale(s, user, part.sale.id(), {{part.lines.at(0).id(), 1}});
        const auto whole = sell(1);
        sales::refund_sale(s, user, whole.sale.id(), {{whole.lines.at(0).id(), 1}});
        return shifts::build_shift_report(s, user, shift);
    });
    ASSERT_EQ(report.sales_count, 3);
    show_shifts();
    const QString z_total = QString::fromStdString(app_->in_session([&](db::Session& s) {
        return tavrin::services::currency::format_amount(s, report.total_sales_minor, report.currency_code, "pt");
    }));
    EXPECT_EQ(app_->find<QLabel>("shifts.kpi.sales.value")->text(), z_total);
    EXPECT_EQ(app_->find<QLabel>("shifts.kpi.orders.value")->text(), "3");

    auto* tile = app_->find<tavrin::ui::components::ListTile>(
        ("shifts.tile." + std::to_string(report.shift_id)).c_str());
    ASSERT_NE(tile, nullptr);
    QString shown;
    for (auto* l : tile->findChildren<QLabel*>()) shown += l->text() + "\n";
    EXPECT_TRUE(shown.contains(QString::fromUtf8("\xC2\xB7 Aberto"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QString::fromUtf8("\xC2\xB7 open"))) << shown.toStdString();
    const std::string z = tavrin::reports::shift_report::build_shift_report_text(nullptr, report, "pt", {});
    EXPECT_NE(z.find("Aberto"), std::string::npos) << z;
    EXPECT_EQ(z.find(" open"), std::string::npos) << z;
}

namespace {

// The toolkit's own save dialog, left open for the test to cancel.
class DialogPicker : public tavrin::ui::components::files::FilePicker {
public:
    void save_file(tavrin::ui::components::Page* page, const SaveRequest& request, tavrin::ui::components::files::PathHandler done) override {
        auto* dialog = new QFileDialog(page, request.title);
        dialog->setObjectName("test.save_dialog");
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(std::nullopt); });
        dialog->open();
    }
    void pick_file(tavrin::ui::components::Page*, const QString&, const std::vector<std::string>&,
                   std::function<void(std::optional<Picked>)> done) override {
        done(std::nullopt);
    }
};

}  // namespace

// The keyboard stays on the screen: after the open-shift page confirms by Enter, and after the
// Z report's save dialog is cancelled (the close page that had the keyboard is gone by then).
// The screen opens with the keyboard on what a cashier comes for: opening a shift, or closing
// the one open; not on the range's first date. The current shift's card adds up as read.
TEST_P(ShiftsScreen, OpensOnTheShiftActionAndTheCardListsEveryTermOfTheExpectedCash) {
    app_->page()->show();
    app_->page()->activateWindow();
    QApplication::setActiveWindow(app_->page());
    ASSERT_TRUE(wait_until([&] { return app_->page()->isActiveWindow(); }));
    auto focus_name = [] {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName().toStdString() : std::string("<none>");
    };
    show_shifts();
    EXPECT_TRUE(wait_until([&] { return focus_name() == "shifts.open"; })) << focus_name();

    app_->in_session([&](db::Session& s) {
        shifts::open_shift(s, *app_->state().user, 100000);
        shifts::record_cash_out(s, *app_->state().user, 10000, "Banco");
    });
    app_->state().navigate("dashboard");
    ASSERT_TRUE(wait_until([&] { return app_->find("view.dashboard") != nullptr; }));
    show_shifts();
    EXPECT_TRUE(wait_until([&] { return focus_name() == "shifts.close"; })) << focus_name();
    auto* refunds = app_->find<QLabel>("shifts.current.refunds");
    ASSERT_NE(refunds, nullptr);
    EXPECT_TRUE(refunds->text().startsWith(tr_key("shifts.refunds") + ": ")) << refunds->text().toStdString();
}

TEST_P(ShiftsScreen, TheKeyboardComesBackToTheScreenAfterASubpageAndAClosedDialog) {
    tavrin::ui::components::files::set_file_picker(app_->page(), std::make_shared<DialogPicker>());
    app_->page()->show();
    app_->page()->activateWindow();
    QApplication::setActiveWindow(app_->page());
    ASSERT_TRUE(wait_until([&] { return app_->page()->isActiveWindow(); }));
    show_shifts();
    auto in_screen = [&] {
        QWidget* f = QApplication::focusWidget();
        QWidget* screen = app_->find("view.shifts");
        return f && screen && screen->isAncestorOf(f);
    };
    auto focus_name = [] {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName().toStdString() : std::string("<none>");
    };
    click("shifts.open");
    auto* fl = app_->find<QLineEdit>("shifts.open.float");
    ASSERT_NE(fl, nullptr);
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == fl; })) << focus_name();
    QTest::keyClicks(fl, "10");
    QTest::keyClick(fl, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app_->find("shifts.current.status") != nullptr; }));
    EXPECT_TRUE(wait_until(in_screen)) << "after the open-shift page, the keyboard is on " << focus_name();

    click("shifts.close");
    auto* counted = app_->find<QLineEdit>("shifts.close.counted");
    ASSERT_NE(counted, nullptr);
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == counted; })) << focus_name();
    QTest::keyClick(counted, Qt::Key_Return);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
        dialog = app_->page()->findChild<QFileDialog*>("test.save_dialog");
        return dialog && dialog->isVisible();
    }, std::chrono::seconds(20)));
    dialog->reject();
    QApplication::setActiveWindow(app_->page());  // as a window manager gives it back
    EXPECT_TRUE(wait_until([&] { return in_screen() && idle(); }, std::chrono::seconds(20)))
        << "after the cancelled dialog, the keyboard is on " << focus_name();
    EXPECT_TRUE(wait_until([&] { return app_->page()->findChild<QFileDialog*>("test.save_dialog") == nullptr; }));
    settle(std::chrono::milliseconds(60));
    EXPECT_TRUE(in_screen()) << "the keyboard left the screen for " << focus_name();

    // A dialog closing after the control that had the keyboard went (a repaint, a closed page).
    auto* gone = new QLineEdit(app_->find("view.shifts"));
    gone->setObjectName("test.gone");
    gone->show();
    gone->setFocus();
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == gone; }));
    auto* plain = new QDialog(app_->page());
    plain->setAttribute(Qt::WA_DeleteOnClose);
    plain->open();
    ASSERT_TRUE(wait_until([&] { return plain->isVisible(); }));
    delete gone;
    plain->reject();
    // As a window manager does once the dialog has gone: the program window is active again.
    EXPECT_TRUE(wait_until([&] {
        if (!app_->page()->isActiveWindow()) QApplication::setActiveWindow(app_->page());
        return in_screen();
    })) << "after a dialog whose opener went, the keyboard is on " << focus_name();
}

INSTANTIATE_TEST_SUITE_P(AllBackends, ShiftsScreen, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
