// A scanner types into the window wherever the keyboard is: after every mouse action a cashier
// takes on the till, the next code typed through the window (digits, then Enter) adds exactly
// one piece; so do codes typed while the sign-in closes and codes scanned back to back; an
// unknown code stays selected so the next scan replaces it; and a sale is paid with split
// tenders from the keyboard alone, Tab never leaving the checkout page.
#include "tavrin/services/auth.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/pos_view.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace db = tavrin::db;
namespace products = tavrin::services::products;
using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;
using tavrin::ui::views::PosView;

namespace {

PosView* till(AppWindow& app) { return static_cast<PosView*>(app.page()->findChild<QWidget*>("pos")); }

// The till is there with its opening and its first page painted (both are read off the loop).
bool till_read(AppWindow& app) {
    PosView* pos = till(app);
    return pos && !pos->opening_in_flight() && !pos->catalog_read_in_flight();
}
bool till_open(AppWindow& app) { return till_read(app) && till(app)->isVisible(); }

QString focus_name() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<none>");
}

// Keys as the platform delivers them: to the window, which hands them to its focused control.
void type_into_window(AppWindow& app, const QString& text, bool enter = true) {
    QWindow* window = app.page()->windowHandle();
    ASSERT_NE(window, nullptr);
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    if (enter) QTest::keyClick(window, Qt::Key_Return);
}

std::int64_t pieces_of(AppWindow& app, std::int64_t product_id) {
    std::int64_t n = 0;
    for (const auto& l : app.state().cart.lines) {
        if (l.product_id == product_id) n += l.qty;
    }
    return n;
}

std::int64_t product_by_barcode(AppWindow& app, const char* code) {
    return app.in_session([&](db::Session& s) {
        return products::find_by_barcode(s, app.state().user->organization_id, code)->product.id();
    });
}

QString last_snack(AppWindow& app) {
    auto bars = app.page()->findChildren<QLabel*>("snack");
    return bars.isEmpty() ? QString() : bars.back()->text();
}

// A left click at the middle of the named control, through the window as a mouse does.
void tap(AppWindow& app, const QString& name) {
    QWidget* w = nullptr;
    ASSERT_TRUE(wait_until([&] {
        w = tavrin::testing::visible_child<QWidget>(app.page(), name.toUtf8().constData());
        return w != nullptr;
    })) << name.toStdString() << " not shown";
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
}

// Back to the till with the mouse: the back arrow of each sub-page open.
void tap_back_to_till(AppWindow& app) {
    for (int i = 0; i < 5 && !(till(app) && till(app)->isVisible()); ++i) {
        if (!tavrin::testing::visible_child<QWidget>(app.page(), "subpage.back")) break;
        tap(app, "subpage.back");
    }
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
}

void sign_in_admin_at_the_till(AppWindow& app, bool started = false) {
    if (!started) app.start();
    app.page()->resize(1280, 800);
    app.page()->show();
    app.page()->activateWindow();
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    // The first catalogue page comes by a read off the loop: the taps below need its tiles.
    ASSERT_TRUE(wait_until([&] { return !till(app)->catalog_read_in_flight() && !till(app)->shown_product_ids().empty(); }));
    app.in_session([&](db::Session& s) {
        tavrin::services::shifts::open_shift(s, *app.state().user, 0);
        auto display = tavrin::services::printing::get_display_config(s);  // F9 only answers
        display.enabled = false;
        tavrin::services::printing::save_display_config(s, display);
    });
    app.page()->activateWindow();
    ASSERT_TRUE(wait_until([&] { return app.page()->isActiveWindow(); }));
}

// Puts a line in the cart when there is none (for the actions on a line).
void ensure_a_line(AppWindow& app) {
    if (!app.state().cart.lines.empty()) return;
    PosView* pos = till(app);
    pos->search_field()->setText("6002001");
    QTest::keyClick(pos->search_field(), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !app.state().cart.lines.empty(); }));
    settle();
}

// Opens the tax drop-down of the first line's discount panel and closes it by Escape, or by
// picking a tax with the keyboard (Down when there is another, Enter), as a cashier does.
void close_line_tax(AppWindow& app, bool pick) {
    ensure_a_line(app);
    if (!tavrin::testing::visible_child<QWidget>(app.page(), "pos.line.0.tax")) tap(app, "pos.line.0.discount");
    tap(app, "pos.line.0.tax");
    auto* box = tavrin::testing::visible_child<QComboBox>(app.page(), "pos.line.0.tax");
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(wait_until([&] { return box->view()->isVisible(); }));
    if (pick) {
        if (box->count() > 1)
            QTest::keyClick(box->view(), box->currentIndex() + 1 < box->count() ? Qt::Key_Down : Qt::Key_Up);
        QTest::keyClick(box->view(), Qt::Key_Return);
    } else {
        QTest::keyClick(box->view(), Qt::Key_Escape);
    }
    ASSERT_TRUE(wait_until([&] { return QApplication::activePopupWidget() == nullptr; }));
}

}  // namespace

TEST(ScanAfterTap, EveryMouseActionOnTheTillLeavesTheNextScanLanding) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_admin_at_the_till(app));
    const std::int64_t rice = product_by_barcode(app, "6001001");

    struct Action {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Action> actions = {
        {"tile", [&] { tap(app, QString("pos.tile.%1").arg(till(app)->shown_product_ids().front())); }},
        {"chip", [&] { tap(app, "pos.chip.none"); tap(app, "pos.chip.all"); }},
        {"page arrow", [&] { tap(app, "pos.catalog_down"); tap(app, "pos.catalog_up"); }},
        {"search button", [&] { tap(app, "pos.search_button"); }},
        {"line +", [&] { ensure_a_line(app); tap(app, "pos.line.0.plus"); }},
        {"line -", [&] { ensure_a_line(app); tap(app, "pos.line.0.minus"); }},
        {"line bin", [&] { ensure_a_line(app); tap(app, "pos.line.0.remove"); }},
        {"line discount open", [&] { ensure_a_line(app); tap(app, "pos.line.0.discount"); }},
        {"line discount close",
         [&] {
             if (!tavrin::testing::visible_child<QWidget>(app.page(), "pos.line.0.discount_close")) {
                 ensure_a_line(app);
                 tap(app, "pos.line.0.discount");
             }
             tap(app, "pos.line.0.discount_close");
         }},
        {"line discount typed",
         [&] {
             ensure_a_line(app);
             tap(app, "pos.line.0.discount");
             tap(app, "pos.line.0.percent");
             type_into_window(app, "5");
             settle();
         }},
        {"line tax closed by Escape", [&] { ASSERT_NO_FATAL_FAILURE(close_line_tax(app, false)); }},
        {"line tax picked", [&] { ASSERT_NO_FATAL_FAILURE(close_line_tax(app, true)); }},
        {"discount kind menu closed by Escape",
         [&] {
             if (!tavrin::testing::visible_child<QWidget>(app.page(), "pos.discount_mode")) tap(app, "pos.totals_toggle");
             // The menu runs its own loop inside the click: Escape reaches it from a timer of
             // that loop, as soon as it shows.
             QTimer escape;
             QObject::connect(&escape, &QTimer::timeout, [&] {
                 if (QWidget* menu = QApplication::activePopupWidget()) {
                     escape.stop();
                     QTest::keyClick(menu, Qt::Key_Escape);
                 }
             });
             escape.start(5);
             tap(app, "pos.discount_mode");
             ASSERT_TRUE(wait_until([&] { return QApplication::activePopupWidget() == nullptr; }));
             tap(app, "pos.totals_toggle");
         }},
        {"cart arrows", [&] { tap(app, "pos.cart_down"); tap(app, "pos.cart_up"); }},
        {"totals", [&] { tap(app, "pos.totals_toggle"); }},
        {"customer pick",
         [&] {
             tap(app, "pos.customer");
             type_into_window(app, "Cliente", false);
             QAbstractItemView* list = till(app)->customer_field()->completer()->popup();
             ASSERT_TRUE(wait_until([&] { return list->isVisible() && list->model()->rowCount() > 0; }));
             // The last suggestion: the first is the walk-in customer.
             const QModelIndex first = list->model()->index(list->model()->rowCount() - 1, 0);
             QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(first).center());
             ASSERT_TRUE(wait_until([&] { return app.state().cart.customer_id.has_value(); }))
                 << list->model()->rowCount() << " " << first.data().toString().toStdString() << " visible "
                 << list->isVisible() << " field " << till(app)->customer_field()->text().toStdString();
         }},
        {"walk-in", [&] { tap(app, "pos.walk_in"); }},
        {"hold", [&] { ensure_a_line(app); tap(app, "pos.hold"); }},
        {"recall",
         [&] {
             tap(app, "pos.held_sales");
             ASSERT_TRUE(wait_until([&] {
                 for (auto* b : app.page()->findChildren<QAbstractButton*>()) {
                     if (b->isVisible() && b->objectName().startsWith("pos.held.") && b->objectName().endsWith(".open"))
                         return true;
                 }
                 return false;
             }));
             for (auto* b : app.page()->findChildren<QAbstractButton*>()) {
                 if (b->isVisible() && b->objectName().startsWith("pos.held.") && b->objectName().endsWith(".open")) {
                     tap(app, b->objectName());
                     break;
                 }
             }
             tap_back_to_till(app);
         }},
        {"help dialog",
         [&] {
             tap(app, "pos.actions_help");
             QWidget* close = nullptr;
             ASSERT_TRUE(wait_until([&] {
                 close = nullptr;
                 for (auto* b : QApplication::allWidgets()) {
                     if (b->objectName() == "pos.help_dialog.ok" && b->isVisible()) close = b;
                 }
                 return close != nullptr;
             }));
             QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
             ASSERT_TRUE(wait_until([&] { return QApplication::activeModalWidget() == nullptr; }));
             settle();
         }},
        {"display open and close",
         [&] {
             tap(app, "pos.key.F9");
             // The display window takes the keyboard and goes, as a closed display does.
             auto other = std::make_unique<QWidget>();
             other->setObjectName("other_window");
             other->show();
             other->activateWindow();
             ASSERT_TRUE(wait_until([&] { return other->isActiveWindow(); }));
             other.reset();
             app.page()->activateWindow();
             ASSERT_TRUE(wait_until([&] { return app.page()->isActiveWindow(); }));
         }},
        {"F5 returns", [&] { tap(app, "pos.key.F5"); tap_back_to_till(app); }},
        {"F6 reprint", [&] { tap(app, "pos.key.F6"); tap_back_to_till(app); }},
        {"F7 cash out", [&] { tap(app, "pos.key.F7"); tap_back_to_till(app); }},
        {"F8 drawer", [&] { tap(app, "pos.key.F8"); }},
        {"checkout open and back", [&] { ensure_a_line(app); tap(app, "pos.checkout"); tap_back_to_till(app); }},
        {"quick cash",
         [&] {
             ensure_a_line(app);
             tap(app, "pos.quick_cash");
             ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
             settle(std::chrono::milliseconds(100));
             tap_back_to_till(app);
         }},
        {"clear cart",
         [&] {
             ensure_a_line(app);
             tap(app, "pos.clear_cart");
             if (tavrin::testing::visible_child<QWidget>(app.page(), "subpage.confirm")) tap(app, "subpage.confirm");
             ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }));
             tap_back_to_till(app);
         }},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        ASSERT_NO_FATAL_FAILURE(a.act());
        ASSERT_TRUE(wait_until([&] { return till_open(app); }));
        const std::int64_t before = pieces_of(app, rice);
        const std::size_t lines_before = app.state().cart.lines.size();
        // The keyboard is back in the search field before the scanner's first key.
        EXPECT_TRUE(wait_until([&] { return focus_name() == "pos.search"; })) << "focus on " << focus_name().toStdString();
        type_into_window(app, "6001001");
        EXPECT_TRUE(wait_until([&] { return pieces_of(app, rice) == before + 1; }))
            << "the scan did not land; focus on " << focus_name().toStdString();
        settle();
        EXPECT_EQ(pieces_of(app, rice), before + 1);
        EXPECT_LE(app.state().cart.lines.size(), lines_before + 1);
        EXPECT_TRUE(till(app)->search_field()->text().isEmpty());
    }
}

namespace {

// Counts the popups (drop-downs, suggestion lists, menus) shown while it lives.
class PopupShows : public QObject {
public:
    PopupShows() { qApp->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* w = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show && w && w->isWindow() && w->windowType() == Qt::Popup) ++count;
        return false;
    }
};

}  // namespace

// A scan's keys come closer together than a person types and end with Enter: no suggestion list
// shows for them, not even for a moment; a person who stops typing gets the list.
TEST(SuggestionList, AScanShowsNoListAndAPauseInTypingDoes) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_admin_at_the_till(app));
    const std::int64_t rice = product_by_barcode(app, "6001001");
    QWindow* window = app.page()->windowHandle();
    ASSERT_NE(window, nullptr);
    QAbstractItemView* list = till(app)->product_completer()->popup();
    for (int scan = 1; scan <= 5; ++scan) {
        SCOPED_TRACE(scan);
        ASSERT_TRUE(wait_until([&] { return focus_name() == "pos.search"; })) << focus_name().toStdString();
        PopupShows shows;
        for (const QChar c : QString("6001001")) {
            QTest::keyClick(window, c.toLatin1());
            QCoreApplication::processEvents();  // the loop runs between a scanner's keys
        }
        QTest::keyClick(window, Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return pieces_of(app, rice) == scan; }));
        settle();
        EXPECT_EQ(shows.count, 0);
        EXPECT_FALSE(list->isVisible());
    }
    ASSERT_TRUE(wait_until([&] { return focus_name() == "pos.search"; })) << focus_name().toStdString();
    PopupShows shows;
    type_into_window(app, "Arr", false);
    EXPECT_TRUE(wait_until([&] { return list->isVisible() && list->model()->rowCount() > 0; }));
    EXPECT_GE(shows.count, 1);
}

// Codes scanned back to back, faster than they are looked up, each add one piece, in order (on
// each backend: a server answers later than a file); an unknown code among them adds nothing,
// says so, and the code after it is not appended to it.
class FastScans : public ::testing::TestWithParam<tavrin::testing::DbBackend> {};

TEST_P(FastScans, AddOnceEachInOrderAndAnUnknownCodeIsReplacedByTheNext) {
    TAVRIN_REQUIRE_DB_BACKEND(GetParam());
    AppWindow app(GetParam());
    ASSERT_NO_FATAL_FAILURE(sign_in_admin_at_the_till(app));
    app.state().cart.lines.clear();
    till(app)->refresh_all();
    settle();
    const std::vector<const char*> codes = {"6001001", "6002001", "6001001", "999999996", "6002002", "6003001"};
    for (const char* code : codes) ASSERT_NO_FATAL_FAILURE(type_into_window(app, code));  // no wait between them
    settle();
    ASSERT_TRUE(wait_until([&] { return till(app)->catalog_read_in_flight() == false; }));
    std::vector<std::int64_t> order;
    for (const auto& l : app.state().cart.lines) order.push_back(l.product_id);
    const std::vector<std::int64_t> wanted = {product_by_barcode(app, "6001001"), product_by_barcode(app, "6002001"),
                                              product_by_barcode(app, "6002002"), product_by_barcode(app, "6003001")};
    EXPECT_EQ(order, wanted);
    EXPECT_EQ(pieces_of(app, wanted[0]), 2);
    EXPECT_TRUE(till(app)->search_field()->text().isEmpty());

    // Alone, the unknown code stays as the filter, selected, with the message.
    type_into_window(app, "999999996");
    QLineEdit* field = till(app)->search_field();
    // (the message of the first one may still show: the emptied page tells this one's answer)
    ASSERT_TRUE(wait_until([&] { return till(app)->shown_product_ids().empty(); }));
    EXPECT_TRUE(last_snack(app).contains("999999996")) << last_snack(app).toStdString();
    EXPECT_EQ(field->text(), "999999996");
    EXPECT_EQ(field->selectedText(), "999999996");
    const std::int64_t rice_before = pieces_of(app, wanted[0]);
    type_into_window(app, "6001001");
    ASSERT_TRUE(wait_until([&] { return pieces_of(app, wanted[0]) == rice_before + 1; })) << field->text().toStdString();
    EXPECT_TRUE(field->text().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, FastScans, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

// A function key acts with the search's suggestion list open (the list has the keys then).
TEST(ScanAfterTap, AFunctionKeyActsWithTheSuggestionListOpen) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_admin_at_the_till(app));
    ASSERT_TRUE(wait_until([&] { return focus_name() == "pos.search"; }));
    type_into_window(app, "Arr", false);
    QAbstractItemView* list = till(app)->product_completer()->popup();
    ASSERT_TRUE(wait_until([&] { return list->isVisible(); }));
    QTest::keyClick(app.page()->windowHandle(), Qt::Key_F9);  // the display is off: it says so
    EXPECT_TRUE(wait_until([&] { return last_snack(app) == tr_key("pos.display_disabled"); }))
        << last_snack(app).toStdString();
    EXPECT_FALSE(list->isVisible());
}

// At the smallest window the line just scanned is in the cart's visible part, and a long name
// keeps its first twelve characters, the whole name in its tooltip.
TEST(ScanAfterTap, AtTheSmallestWindowTheCartShowsTheLineJustScannedWithItsName) {
    AppWindow app;
    app.start();
    const char* name = "Detergente concentrado de lavanda para roupa branca";
    app.in_session([&](db::Session& s) {
        auto admin = tavrin::services::auth::authenticate(s, "admin", tavrin::testing::ADMIN_PIN);
        products::Product p;
        p.name = name;
        p.sku = "DET-1";
        p.barcode = "7711";
        p.sell_price_minor = 1234567;
        products::save_product(s, *admin, p);
    });
    ASSERT_NO_FATAL_FAILURE(sign_in_admin_at_the_till(app, true));
    for (int i = 0; i < 2; ++i) {  // twice: the first resize is held to the minimum of the layout left
        app.page()->resize(900, 600);
        settle(std::chrono::milliseconds(120));
    }
    for (const char* code : {"6001001", "6002001", "6002002", "6003001", "6001002", "7711"}) {
        type_into_window(app, code);
        settle();
    }
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 6; }));
    auto* cart = app.find<QScrollArea>("pos.cart");
    ASSERT_NE(cart, nullptr);
    const QString last = QString("pos.line.%1").arg(app.state().cart.lines.size() - 1);
    QWidget* row = app.page()->findChild<QWidget*>(last);
    ASSERT_NE(row, nullptr);
    auto row_shown = [&] {
        const QRect at(row->mapTo(cart->viewport(), QPoint(0, 0)), row->size());
        return cart->viewport()->rect().contains(at);
    };
    EXPECT_TRUE(wait_until(row_shown)) << "scroll " << cart->verticalScrollBar()->value() << " of "
                                       << cart->verticalScrollBar()->maximum();
    auto* desc = app.page()->findChild<QLabel*>(last + ".desc");
    ASSERT_NE(desc, nullptr);
    EXPECT_TRUE(desc->text().startsWith(QString(name).left(12))) << desc->text().toStdString();
    EXPECT_EQ(desc->toolTip(), QString(name));
    // Lines already in the cart, stepped up with "+", come into view too.
    tap(app, "pos.line.0.plus");
    QWidget* first = app.page()->findChild<QWidget*>("pos.line.0");
    EXPECT_TRUE(wait_until([&] {
        const QRect at(first->mapTo(cart->viewport(), QPoint(0, 0)), first->size());
        return cart->viewport()->rect().contains(at);
    }));
}

// Keys typed while the sign-in closes (before it ran, and while the till is being built) reach
// the till's search field once it has the keyboard, in order, and are not typed into the PIN.
TEST(ScanAfterSignIn, KeysTypedWhileTheSignInClosesReachTheTill) {
    for (const bool one_pass : {false, true}) {
        SCOPED_TRACE(one_pass ? "typed while the till is built" : "typed at once after Enter");
        AppWindow app;
        app.start();
        app.page()->resize(1280, 800);
        app.page()->show();
        app.page()->activateWindow();
        ASSERT_TRUE(wait_until([&] { return app.page()->isActiveWindow(); }));
        auto* users = app.find<QComboBox>("login.user");
        ASSERT_NE(users, nullptr);
        users->setCurrentIndex(users->findData(QString("caixa")));
        auto* pin = app.find<QLineEdit>("login.pin");
        pin->setFocus();
        ASSERT_TRUE(wait_until([&] { return focus_name() == "login.pin"; }));
        type_into_window(app, tavrin::testing::CASHIER_PIN);
        if (one_pass) QCoreApplication::processEvents();
        type_into_window(app, "6001001");
        ASSERT_TRUE(wait_until([&] { return till(app) != nullptr; }));
        EXPECT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1; }))
            << "focus on " << focus_name().toStdString() << ", field \""
            << till(app)->search_field()->text().toStdString() << "\"";
        settle();
        ASSERT_EQ(app.state().cart.lines.size(), 1u);
        EXPECT_EQ(app.state().cart.lines[0].qty, 1);
        // Nothing is held any more: the function keys act.
        app.in_session([](db::Session& s) {
            auto display = tavrin::services::printing::get_display_config(s);
            display.enabled = false;
            tavrin::services::printing::save_display_config(s, display);
        });
        QTest::keyClick(app.page()->windowHandle(), Qt::Key_F9);
        EXPECT_TRUE(wait_until([&] { return last_snack(app) == tr_key("pos.display_disabled"); }))
            << last_snack(app).toStdString();
    }
}

// From the scan to the paid sale with the keyboard alone, split between two tenders: Enter adds
// a tender, Enter with the total covered pays; Tab and Shift+Tab go round the page's controls,
// reach "Pagar", and never leave the page for the app bar.
TEST(KeyboardCheckout, ASplitSaleIsPaidFromTheKeyboardAndTabStaysInThePage) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_admin_at_the_till(app));
    ASSERT_TRUE(wait_until([&] { return focus_name() == "pos.search"; }));
    type_into_window(app, "6001001");
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1; }));
    settle();
    QWindow* window = app.page()->windowHandle();
    QTest::keyClick(window, Qt::Key_F11);
    ASSERT_TRUE(wait_until([&] { return focus_name() == "checkout.amount"; }));
    QWidget* page = app.find("subpage");
    ASSERT_NE(page, nullptr);

    // Tab round the page both ways: every stop inside it, "Pagar" among them.
    for (const bool forward : {true, false}) {
        bool reached_pay = false;
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(window, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
            QWidget* at = QApplication::focusWidget();
            ASSERT_TRUE(at && page->isAncestorOf(at)) << "Tab left the page for " << focus_name().toStdString();
            reached_pay = reached_pay || focus_name() == "checkout.pay";
        }
        EXPECT_TRUE(reached_pay);
    }
    // Space on whatever Tab reaches leaves the colour mode alone.
    const std::string mode = app.state().color_mode;

    // Tab to the amount; the first tender: cash 1,00.
    for (int i = 0; i < 40 && focus_name() != "checkout.amount"; ++i) QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(focus_name(), "checkout.amount");
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    type_into_window(app, "1");
    ASSERT_TRUE(wait_until([&] { return app.find("checkout.paid_amount") != nullptr; }));
    // The method: Shift+Tab back to it, the next one with Down, Tab to the amount (the rest in it), Enter.
    for (int i = 0; i < 40 && focus_name() != "checkout.method"; ++i)
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_EQ(focus_name(), "checkout.method");
    auto* method = app.find<QComboBox>("checkout.method");
    ASSERT_GE(method->count(), 2);
    QTest::keyClick(window, Qt::Key_Down);
    ASSERT_EQ(method->currentIndex(), 1);
    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(focus_name(), "checkout.amount");
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.find("checkout.remaining") == nullptr; }));
    // Covered: Enter in the amount pays.
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(app.state().color_mode, mode);
    const auto counts = app.in_session([](db::Session& s) {
        return std::pair(s.query_one("SELECT COUNT(*) FROM sales WHERE status = 'completed'")->get_int(0),
                         s.query_one("SELECT COUNT(*) FROM payments")->get_int(0));
    });
    EXPECT_EQ(counts.first, 1);
    EXPECT_EQ(counts.second, 2);
}
