// The till by keyboard alone, as a cashier works a day: sign in, open the shift, sell and pay,
// hold a cart, return a sale with a supervisor's approval and close the shift, with key events
// only (no click, no field set by the test). And per role, the reprint list offers only the
// actions the signed-in user may take.
#include "tavrin/services/sales.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/kit.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace db = tavrin::db;
namespace sales = tavrin::services::sales;
using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::visible_child;
using tavrin::testing::wait_until;

namespace {

QString focus_name() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<none>");
}

// A key to whatever has the keyboard (the window when nothing has).
void key(AppWindow& app, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : app.page();
    QTest::keyClick(target, k, mods);
    settle();
}

void type(const QString& text) {
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    QTest::keyClicks(QApplication::focusWidget(), text);
    settle();
}

// Waits until the named control has the keyboard.
void expect_focus(const char* name) {
    EXPECT_TRUE(wait_until([&] { return focus_name() == name; })) << name << " wanted, focus on "
                                                                   << focus_name().toStdString();
}

// Tabs until the named control has the keyboard, then presses Space on it.
void tab_and_press(AppWindow& app, const char* name) {
    for (int i = 0; i < 300 && focus_name() != name; ++i) QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : app.page(), Qt::Key_Tab);
    ASSERT_EQ(focus_name(), name) << "Tab never reached it";
    key(app, Qt::Key_Space);
}

// Through the drawer: the menu button, then the route's entry.
void go_to(AppWindow& app, const char* route) {
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, "shell.menu"));
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, (std::string("shell.nav.") + route).c_str()));
    settle(std::chrono::milliseconds(60));
}

// The sign-in shown in a window of its own size, the keyboard somewhere in it.
void open_sign_in(AppWindow& app) {
    app.start();
    app.page()->resize(1280, 800);
    app.page()->show();
    app.page()->activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() != nullptr; }));
}

void sign_in_by_keys(AppWindow& app, const char* user, const char* pin) {
    ASSERT_NO_FATAL_FAILURE(open_sign_in(app));
    auto* users = app.find<QComboBox>("login.user");
    ASSERT_NE(users, nullptr);
    const int wanted = users->findData(QString(user));
    ASSERT_GE(wanted, 0);
    for (int i = 0; i < 300 && focus_name() != "login.user"; ++i) key(app, Qt::Key_Tab);
    ASSERT_EQ(focus_name(), "login.user");
    // Typing the start of a name picks it, as in any list.
    ASSERT_NO_FATAL_FAILURE(type(users->itemText(wanted).left(4)));
    ASSERT_EQ(users->currentIndex(), wanted) << users->itemText(wanted).toStdString();
    for (int i = 0; i < 300 && focus_name() != "login.pin"; ++i) key(app, Qt::Key_Tab);
    ASSERT_EQ(focus_name(), "login.pin");
    ASSERT_NO_FATAL_FAILURE(type(pin));
    key(app, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
    settle(std::chrono::milliseconds(60));
}

std::int64_t count(AppWindow& app, const std::string& sql) {
    return app.in_session([&](db::Session& s) { return s.query_one(sql)->get_int(0); });
}

}  // namespace

// A user picked by mouse gives the keyboard to the PIN; the Tab a hand presses out of habit to
// get there leaves it there, so the PIN typed next is the PIN. With a PIN typed, Tab moves on.
TEST(KeyboardOnly, TabAfterPickingTheUserByMouseLandsInThePin) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(open_sign_in(app));
    auto* users = app.find<QComboBox>("login.user");
    ASSERT_NE(users, nullptr);
    const int wanted = users->findData(QString("caixa"));
    ASSERT_GE(wanted, 0);
    users->setCurrentIndex(-1);
    settle();
    // By mouse: the list opened and the name clicked.
    users->showPopup();
    auto* view = users->view();
    ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
    const QModelIndex at = view->model()->index(wanted, 0);
    view->scrollTo(at);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(at).center());
    settle();
    // The offscreen platform leaves the list's window active (or open); a window manager gives
    // the activation back to the program window once the list closes.
    if (view->isVisible()) users->hidePopup();
    QApplication::setActiveWindow(app.page());
    settle();
    ASSERT_EQ(users->currentIndex(), wanted);
    expect_focus("login.pin");
    key(app, Qt::Key_Tab);
    expect_focus("login.pin");
    ASSERT_NO_FATAL_FAILURE(type(tavrin::testing::CASHIER_PIN));
    EXPECT_EQ(app.find<QLineEdit>("login.pin")->text(), tavrin::testing::CASHIER_PIN);
    key(app, Qt::Key_Tab);
    EXPECT_NE(focus_name(), "login.pin");
    key(app, Qt::Key_Tab, Qt::ShiftModifier);
    for (int i = 0; i < 10 && focus_name() != "login.pin"; ++i) key(app, Qt::Key_Tab, Qt::ShiftModifier);
    expect_focus("login.pin");
    key(app, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
}

TEST(KeyboardOnly, ACashierSellsHoldsReturnsAndClosesTheShift) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_by_keys(app, "caixa", tavrin::testing::CASHIER_PIN));

    // The shift: Enter in the float submits the form.
    ASSERT_NO_FATAL_FAILURE(go_to(app, "shifts"));
    ASSERT_TRUE(wait_until([&] { return app.find("shifts.open") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, "shifts.open"));
    expect_focus("shifts.open.float");
    ASSERT_NO_FATAL_FAILURE(type("500"));
    key(app, Qt::Key_Return);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 1);

    // A sale: scan, F11, the amount field has the keyboard with the total in it; Enter adds the
    // payment, then Tab to pay.
    ASSERT_NO_FATAL_FAILURE(go_to(app, "sell"));
    expect_focus("pos.search");
    ASSERT_NO_FATAL_FAILURE(type("6001001"));
    key(app, Qt::Key_Return);
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    key(app, Qt::Key_F11);
    expect_focus("checkout.amount");
    key(app, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.find("checkout.paid_amount") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, "checkout.pay"));
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM sales WHERE status = 'completed'"), 1);
    // Without a printer the receipt shows on a page of its own; Escape leaves it.
    settle(std::chrono::milliseconds(100));
    if (app.find("pos.sale_done.receipt")) key(app, Qt::Key_Escape);
    expect_focus("pos.search");

    // A hold.
    ASSERT_NO_FATAL_FAILURE(type("6002001"));
    key(app, Qt::Key_Return);
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, "pos.hold"));
    EXPECT_TRUE(app.state().cart.lines.empty());
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM sales WHERE status = 'held'"), 1);

    // A return: F5 asks a supervisor; Tab goes from the name to the PIN; Enter approves.
    key(app, Qt::Key_F5);
    expect_focus("supervisor.username");
    ASSERT_NO_FATAL_FAILURE(type("gerente"));
    key(app, Qt::Key_Tab);
    EXPECT_EQ(focus_name(), "supervisor.pin");
    ASSERT_NO_FATAL_FAILURE(type(tavrin::testing::MANAGER_PIN));
    key(app, Qt::Key_Return);
    expect_focus("returns.query");
    ASSERT_TRUE(wait_until([&] { return app.find("returns.open") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, "returns.open"));
    ASSERT_TRUE(wait_until([&] { return app.find("returns.confirm") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, "returns.confirm"));
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM sales WHERE status = 'refunded'"), 1);
    // Back on the list, read again: the returned sale is gone from it. Escape leaves it.
    ASSERT_TRUE(wait_until([&] { return app.find("returns.none") != nullptr; }));
    key(app, Qt::Key_Escape);
    expect_focus("pos.search");

    // The shift close: Enter in the counted cash, the report left out with End on its choice.
    ASSERT_NO_FATAL_FAILURE(go_to(app, "shifts"));
    ASSERT_TRUE(wait_until([&] { return app.find("shifts.close") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(tab_and_press(app, "shifts.close"));
    expect_focus("shifts.close.counted");
    for (int i = 0; i < 300 && focus_name() != "shifts.close.format"; ++i) key(app, Qt::Key_Tab);
    ASSERT_EQ(focus_name(), "shifts.close.format");
    key(app, Qt::Key_End);
    EXPECT_EQ(app.find<QComboBox>("shifts.close.format")->currentData().toString(), "none");
    key(app, Qt::Key_Tab, Qt::ShiftModifier);
    for (int i = 0; i < 300 && focus_name() != "shifts.close.counted"; ++i) key(app, Qt::Key_Tab, Qt::ShiftModifier);
    key(app, Qt::Key_Return);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM shifts WHERE status = 'closed'"), 1);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 0);
}

// A cashier is not offered the cash-sale document (the reason shows instead); a manager is.
// The administrator's first screen after a sign-in by keys takes the keyboard on its first
// control, as it does when reached by a route switch.
TEST(KeyboardOnly, TheFirstScreenAfterSignInHasTheKeyboard) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_by_keys(app, "admin", tavrin::testing::ADMIN_PIN));
    QWidget* screen = nullptr;
    EXPECT_TRUE(wait_until([&] {
        screen = app.find("view.dashboard");
        QWidget* f = QApplication::focusWidget();
        return screen && f && screen->isAncestorOf(f);
    })) << "the keyboard is on " << focus_name().toStdString();
}

TEST(TillRoles, TheReprintListOffersTheCashSaleDocumentOnlyWithTheRight) {
    const struct {
        const char* user;
        const char* pin;
        bool offered;
    } cases[] = {{"caixa", tavrin::testing::CASHIER_PIN, false}, {"gerente", tavrin::testing::MANAGER_PIN, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        AppWindow app;
        app.start();
        app.page()->resize(1280, 800);
        app.sign_in(c.user, c.pin);
        ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
        app.state().navigate("sell");
        ASSERT_TRUE(wait_until([&] { return app.find("pos.search") != nullptr; }));
        app.in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 0); });
        auto* search = app.find<QLineEdit>("pos.search");
        search->setText("6001001");
        QTest::keyClick(search, Qt::Key_Return);
        settle();
        QTest::keyClick(app.page(), Qt::Key_F12);  // quick cash
        ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
        settle(std::chrono::milliseconds(100));
        if (app.find("pos.sale_done.receipt")) {
            EXPECT_EQ(app.find("pos.sale_done.issue") != nullptr, c.offered);
            QTest::keyClick(app.page(), Qt::Key_Escape);
            settle();
        }
        QTest::keyClick(app.page(), Qt::Key_F6);
        settle();
        ASSERT_TRUE(wait_until([&] { return app.find("subpage.title") != nullptr; }));
        int issue = 0;
        int print = 0;
        for (auto* b : app.page()->findChildren<QAbstractButton*>()) {
            if (!b->isVisibleTo(app.page())) continue;
            if (b->objectName().endsWith(".issue") && b->objectName().startsWith("pos.reprint.")) ++issue;
            if (b->objectName().endsWith(".print") && b->objectName().startsWith("pos.reprint.")) ++print;
        }
        EXPECT_EQ(print, 1);
        EXPECT_EQ(issue, c.offered ? 1 : 0);
        EXPECT_EQ(app.find("cashdoc.denied") != nullptr, !c.offered);
    }
}
