// The back office by the keyboard, offscreen: every route and sub-page opens with its first field
// holding the keyboard, whether the screen's reads come back before or after the route's focus
// step, and shows no widget as a window of its own; the wheel over a drop-down of the settings
// screen or of the promotion editor changes nothing; and a new customer, then a quote for them,
// from the drawer to the saved document with keys only.
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/ui/views/card_rows.hpp"

#include "test_documents_support.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest/QSpontaneKeyEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace docs = tavrin::services::commercial_documents;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::testing::docs_ui::DocumentsTest;
namespace c = tavrin::ui::components;

namespace {

QString focus_name() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<none>");
}

// Holds back what the worker pool reports to the loop (the screens' reads finishing) until
// released, then delivers it in order: the reads paint late, after the route's focus step.
class ReadsHeld : public QObject {
public:
    ReadsHeld() { qApp->installEventFilter(this); }
    ~ReadsHeld() override { release(); }
    void release() {
        if (!holding_) return;
        holding_ = false;
        qApp->removeEventFilter(this);
        for (auto& [to, event] : held_) {
            if (to)
                QCoreApplication::postEvent(to, event.release());
        }
        held_.clear();
    }
    std::size_t held() const { return held_.size(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (holding_ && event->type() == QEvent::FutureCallOut) {
            held_.emplace_back(QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone()));
            return true;
        }
        return false;
    }

private:
    bool holding_ = true;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

// When the route's screen shows, the GUI thread waits for the pool: its reads are back (their
// paints queued) before the route's focus step runs.
class ReadsFirst : public QObject {
public:
    explicit ReadsFirst(QString route) : route_(std::move(route)) { qApp->installEventFilter(this); }
    ~ReadsFirst() override { qApp->removeEventFilter(this); }
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->property("route").toString() == route_) {
            seen = true;
            QThreadPool::globalInstance()->waitForDone(5000);
        }
        return false;
    }

private:
    QString route_;
};

int reads_on_their_way() { return qApp->property(c::Screen::READS_PROPERTY).toInt(); }

struct RouteCase {
    const char* route;
    const char* first;  // the control named as the first field; empty: the screen's first field;
                        // none: the screen has no control (the about screen of a shop without contacts)
};

const RouteCase ROUTES[] = {
    {"dashboard", ""},  {"sell", "pos.search"},          {"products", "products.search"},
    {"stock", "stock.filters.toggle"},                  {"customers", "customers.search"},
    {"pricing", ""},    {"documents", "documents.search"}, {"shifts", ""},
    {"reports", "reports.date_from.edit"},              {"data", ""},
    {"settings", ""},   {"users", ""},                  {"about", nullptr},
};

class BackofficeKeys : public DocumentsTest {
protected:
    void SetUp() override {
        DocumentsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_->page()->show();
        app_->page()->activateWindow();
        QApplication::setActiveWindow(app_->page());
        ASSERT_TRUE(wait_until([&] { return app_->page()->isActiveWindow(); }));
        windows_ = std::make_unique<tavrin::testing::WindowShows>(app_->page());
    }
    void TearDown() override {
        windows_.reset();
        DocumentsTest::TearDown();
    }

    tavrin::ui::shell::Shell* shell() { return app_->page()->findChild<tavrin::ui::shell::Shell*>("shell"); }
    QWidget* screen_of(const char* route) {
        for (QWidget* w : app_->page()->findChildren<QWidget*>())
            if (w->property("route").toString() == route && w->isVisible()) return w;
        return nullptr;
    }
    // The route is shown and its switch has ended.
    bool route_open(const char* route) { return screen_of(route) && shell() && !shell()->navigating(); }

    void expect_first_field(const RouteCase& r) {
        QWidget* screen = screen_of(r.route);
        ASSERT_NE(screen, nullptr) << r.route;
        if (!r.first) return;
        if (*r.first) {
            EXPECT_TRUE(wait_until([&] { return focus_name() == r.first; }))
                << r.route << ": " << r.first << " wanted, the keyboard is on " << focus_name().toStdString();
        } else {
            EXPECT_TRUE(wait_until([&] {
                QWidget* f = QApplication::focusWidget();
                return f && screen->isAncestorOf(f);
            })) << r.route << ": the keyboard is outside the screen, on " << focus_name().toStdString();
        }
    }
    void expect_no_stray_window(const char* where) {
        const QStringList shown = windows_->take();
        EXPECT_TRUE(shown.isEmpty()) << where << " showed as windows: " << shown.join(", ").toStdString();
    }

    // Keys to whatever has the keyboard.
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : app_->page();
        QTest::keyClick(target, k, mods);
        settle();
    }
    void keys(const QString& text) {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        for (const QChar ch : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, QApplication::focusWidget(), Qt::Key_unknown, QString(ch), {});
        settle();
    }
    void tab_to(const char* name, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        for (int i = 0; i < 300 && focus_name() != name; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : app_->page(), Qt::Key_Tab, mods);
        ASSERT_EQ(focus_name(), name) << "Tab never reached it";
    }
    // Space on a menu button opens its menu; the arrows walk it and Enter picks `action`.
    void pick_from_menu(const char* action) {
        // Waits for the menu by scheduling a copy of itself (no shared self-reference to leak).
        struct Pick {
            BackofficeKeys* self;
            const char* wanted;
            void operator()() const {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu) {
                    QTimer::singleShot(10, self->app_->page(), *this);
                    return;
                }
                for (int i = 0; i < 20 && (!menu->activeAction() || menu->activeAction()->objectName() != wanted); ++i)
                    QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
            }
        };
        QTimer::singleShot(0, app_->page(), Pick{this, action});
        key(Qt::Key_Space);
        // The offscreen platform leaves the closed menu the active window; a window manager
        // gives the activation back to the program window.
        QApplication::setActiveWindow(app_->page());
        settle();
    }
    // Once the suggestions start with `first`: Tab into the list, onto its first entry, Enter.
    void choose_by_keys(const char* list_name, const QString& first) {
        QListWidget* list = nullptr;
        ASSERT_TRUE(wait_until([&] {
            list = find<QListWidget>(list_name);
            return list && list->count() > 0 && list->item(0)->text().startsWith(first);
        })) << list_name;
        ASSERT_NO_FATAL_FAILURE(tab_to(list_name));
        if (list->currentRow() < 0) key(Qt::Key_Down);
        ASSERT_EQ(list->currentRow(), 0);
        key(Qt::Key_Return);
    }
    // Ctrl+M, then the arrows to the route's entry, then Enter.
    void drawer_to(const char* route) {
        key(Qt::Key_M, Qt::ControlModifier);
        ASSERT_TRUE(wait_until([&] { return shell()->drawer_open(); }));
        ASSERT_TRUE(focus_name().startsWith("shell.nav.")) << focus_name().toStdString();
        const QString entry = QString("shell.nav.") + route;
        for (int i = 0; i < 20 && focus_name() != entry; ++i) key(Qt::Key_Down);
        ASSERT_EQ(focus_name(), entry);
        key(Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return route_open(route); })) << route;
    }

    std::unique_ptr<tavrin::testing::WindowShows> windows_;
};

TEST_P(BackofficeKeys, EveryRouteOpensWithItsFirstFieldWhenItsReadsComeBackFirst) {
    for (const RouteCase& r : ROUTES) {
        SCOPED_TRACE(r.route);
        // From another route, so that each one is built anew.
        app_->state().navigate(std::string(r.route) == "about" ? "dashboard" : "about");
        ASSERT_TRUE(wait_until([&] { return shell() && !shell()->navigating(); }));
        settle();
        ReadsFirst reads_first(r.route);
        app_->state().navigate(r.route);
        ASSERT_TRUE(wait_until([&] { return route_open(r.route); }));
        EXPECT_TRUE(reads_first.seen);
        expect_first_field(r);
        settle();
        expect_no_stray_window(r.route);
    }
}

TEST_P(BackofficeKeys, EveryRouteOpensWithItsFirstFieldWhenItsReadsComeBackLate) {
    for (const RouteCase& r : ROUTES) {
        SCOPED_TRACE(r.route);
        app_->state().navigate(std::string(r.route) == "about" ? "dashboard" : "about");
        ASSERT_TRUE(wait_until([&] { return shell() && !shell()->navigating(); }));
        settle();
        {
            ReadsHeld held;
            app_->state().navigate(r.route);
            ASSERT_TRUE(wait_until([&] { return route_open(r.route); }));
            // The route's focus step has had its passes of the loop; the reads' answers wait.
            for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
            held.release();
        }
        ASSERT_TRUE(wait_until([&] { return reads_on_their_way() == 0; }));
        expect_first_field(r);
        settle();
        expect_no_stray_window(r.route);
    }
}

// The forms and pages the back-office screens open over themselves.
TEST_P(BackofficeKeys, EverySubpageOpensWithItsFirstFieldAndNoStrayWindow) {
    // A posted invoice of Maria's, to be paid.
    QString invoice_number;
    app_->in_session([&](tavrin::db::Session& s) {
        const auto u = user();
        docs::NewDraft d;
        d.doc_type = "invoice";
        d.customer_id = maria_;
        tavrin::services::sales::CartLine l;
        l.product_id = rice_;
        l.description = "Arroz 5kg";
        l.qty = 1;
        l.unit_price_minor = 35000;
        l.tax_rate = tavrin::utils::Decimal(16);
        l.track_stock = false;
        d.cart.lines = {l};
        invoice_number = QString::fromStdString(docs::post_document(s, u, docs::create_draft(s, u, d).id).number);
    });
    struct Case {
        const char* route;
        std::function<void()> open;
        const char* first;
    };
    const Case cases[] = {
        {"customers", [&] { choose_menu("customers.actions", "customers.new"); }, "customers.form.name"},
        {"pricing", [&] { choose_menu("pricing.actions", "pricing.new_list"); }, "pricing.list_form.code"},
        {"pricing", [&] { choose_menu("pricing.actions", "pricing.new_promo"); }, "pricing.promo.code"},
        {"users", [&] { click("users.new"); }, "users.form.username"},
        {"documents", [&] { choose_menu("documents.actions", "documents.new"); }, "documents.editor.product"},
        {"documents",
         [&] {
             choose_menu("documents.actions", "documents.new");
             click("documents.editor.details");
         },
         "documents.details.kind"},
        {"documents",
         [&] {
             open_row(invoice_number);
             click("documents.detail.receive_payment");
         },
         "docpay.amount"},
        {"documents",
         [&] {
             open_row(invoice_number);
             click("documents.detail.print_a4");
         },
         "documents.print.customer"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.route) + " " + k.first);
        app_->state().navigate("about");
        ASSERT_TRUE(wait_until([&] { return route_open("about"); }));
        app_->state().navigate(k.route);
        ASSERT_TRUE(wait_until([&] { return route_open(k.route); }));
        settle();
        if (std::string(k.route) == "documents") wait_rows();
        k.open();
        EXPECT_TRUE(wait_until([&] { return focus_name() == k.first; }))
            << k.first << " wanted, the keyboard is on " << focus_name().toStdString();
        settle();
        expect_no_stray_window(k.first);
    }
}

namespace {

void wheel_over(QWidget* w) {
    const QPointF local(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent event(local, w->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);  // as the window system delivers it
    QApplication::sendEvent(w, &event);
}

// A wheel turn over every shown drop-down below `root` leaves every drop-down as it was.
void expect_wheel_changes_nothing(QWidget* root, int at_least) {
    QList<QComboBox*> boxes;
    for (QComboBox* b : root->findChildren<QComboBox*>())
        if (b->isVisible() && b->isEnabled()) boxes << b;
    ASSERT_GE(boxes.size(), at_least);
    QList<int> before;
    for (QComboBox* b : boxes) before << b->currentIndex();
    for (QComboBox* b : boxes) {
        for (QWidget* p = b->parentWidget(); p; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
                area->ensureWidgetVisible(b);
                break;
            }
        settle(std::chrono::milliseconds(1));
        wheel_over(b);
        settle(std::chrono::milliseconds(1));
        EXPECT_FALSE(b->hasFocus()) << b->objectName().toStdString();
    }
    for (qsizetype i = 0; i < boxes.size(); ++i)
        EXPECT_EQ(boxes[i]->currentIndex(), before[i]) << boxes[i]->objectName().toStdString();
}

}  // namespace

TEST_P(BackofficeKeys, TheWheelOverADropDownOfSettingsOrThePromotionEditorChangesNothing) {
    app_->state().navigate("settings");
    ASSERT_TRUE(wait_until([&] { return route_open("settings"); }));
    settle();
    // Every group open, so that every drop-down is on the page.
    QWidget* screen = screen_of("settings");
    for (QToolButton* toggle : screen->findChildren<QToolButton*>()) {
        if (!toggle->objectName().startsWith("settings.group.") || !toggle->objectName().endsWith(".toggle")) continue;
        auto* content = screen->findChild<QWidget*>(toggle->objectName().chopped(7) + ".content");
        if (content && content->isHidden()) toggle->click();
    }
    settle();
    auto* list = screen->findChild<QScrollArea*>("settings.list");
    ASSERT_NE(list, nullptr);
    list->verticalScrollBar()->setValue(0);
    auto* language = screen->findChild<QComboBox*>();
    ASSERT_NE(language, nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_wheel_changes_nothing(screen, 3));
    // The wheel scrolled the page instead.
    EXPECT_GT(list->verticalScrollBar()->value(), 0);

    app_->state().navigate("pricing");
    ASSERT_TRUE(wait_until([&] { return route_open("pricing"); }));
    settle();
    choose_menu("pricing.actions", "pricing.new_promo");
    ASSERT_TRUE(wait_until([&] { return find("pricing.promo.type") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(expect_wheel_changes_nothing(screen_of("pricing"), 2));
    expect_no_stray_window("the promotion editor");
}

TEST_P(BackofficeKeys, ANewCustomerThenAQuoteForThemFromTheDrawerByKeysOnly) {
    app_->state().navigate("dashboard");
    ASSERT_TRUE(wait_until([&] { return route_open("dashboard"); }));
    settle();
    auto* menu = find<QToolButton>("shell.menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->toolTip().contains("Ctrl+M")) << menu->toolTip().toStdString();

    // The customer: drawer, the list's actions menu, the form, Ctrl+S.
    ASSERT_NO_FATAL_FAILURE(drawer_to("customers"));
    ASSERT_TRUE(wait_until([&] { return focus_name() == "customers.search"; })) << focus_name().toStdString();
    ASSERT_NO_FATAL_FAILURE(tab_to("customers.actions", Qt::ShiftModifier));
    pick_from_menu("customers.new");
    ASSERT_TRUE(wait_until([&] { return focus_name() == "customers.form.name"; })) << focus_name().toStdString();
    keys("Ana Teclado");
    key(Qt::Key_Tab);
    ASSERT_EQ(focus_name(), "customers.form.phone") << "Tab from the name did not reach the phone";
    keys("841112223");
    key(Qt::Key_S, Qt::ControlModifier);
    std::optional<std::int64_t> ana;
    ASSERT_TRUE(wait_until([&] {
        app_->in_session([&](tavrin::db::Session& s) {
            for (const auto& c : tavrin::services::customers::list_customers(s, org(), "Ana Teclado", false, 10))
                ana = c.id();
        });
        return ana.has_value();
    }));
    ASSERT_TRUE(wait_until([&] { return focus_name() == "customers.search"; })) << focus_name().toStdString();

    // The quote: drawer, the documents' actions menu, the details page, a line, save.
    ASSERT_NO_FATAL_FAILURE(drawer_to("documents"));
    ASSERT_TRUE(wait_until([&] { return focus_name() == "documents.search"; })) << focus_name().toStdString();
    wait_rows();
    ASSERT_NO_FATAL_FAILURE(tab_to("documents.actions", Qt::ShiftModifier));
    pick_from_menu("documents.new");
    ASSERT_TRUE(wait_until([&] { return focus_name() == "documents.editor.product"; })) << focus_name().toStdString();
    ASSERT_NO_FATAL_FAILURE(tab_to("documents.editor.details"));
    key(Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return focus_name() == "documents.details.kind"; })) << focus_name().toStdString();
    auto* kind = find<QComboBox>("documents.details.kind");
    ASSERT_NE(kind, nullptr);
    for (int i = 0; i < kind->count() + 1 && kind->currentData().toString() != "quote"; ++i) key(Qt::Key_Down);
    ASSERT_EQ(kind->currentData().toString(), "quote");
    ASSERT_NO_FATAL_FAILURE(tab_to("documents.details.customer"));
    keys("Ana Tec");
    ASSERT_NO_FATAL_FAILURE(choose_by_keys("documents.details.customer_suggestions", "Ana Teclado"));
    ASSERT_NO_FATAL_FAILURE(tab_to("documents.details.ok"));
    key(Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return focus_name() == "documents.editor.product"; })) << focus_name().toStdString();
    keys("Arroz 5");
    ASSERT_NO_FATAL_FAILURE(choose_by_keys("documents.editor.product_suggestions", "Arroz 5kg"));
    ASSERT_TRUE(wait_until([&] { return line_rows().size() == 1; }));
    ASSERT_NO_FATAL_FAILURE(tab_to("documents.editor.save"));
    key(Qt::Key_Space);

    std::vector<docs::Document> quotes;
    ASSERT_TRUE(wait_until([&] { return !(quotes = docs_of("quote")).empty(); }));
    ASSERT_EQ(quotes.size(), 1u);
    EXPECT_EQ(quotes.front().customer_id, ana);
    EXPECT_EQ(quotes.front().lines.size(), 1u);
    expect_no_stray_window("the keyboard-only task");
}

// Every form saves by Ctrl+S, as its main button does: the product form, the document editor,
// the stock pages and the customer form, from a field of theirs.
TEST_P(BackofficeKeys, EveryFormSavesByCtrlS) {
    const auto act = [&](const char* name) {
        auto* a = app_->page()->findChild<QAction*>(name);
        ASSERT_NE(a, nullptr) << name;
        a->trigger();
    };
    struct Case {
        const char* route;
        std::function<void()> open;
        const char* field;
        const char* save;
    };
    const Case cases[] = {
        {"products", [&] { click("products.new_product"); }, "products.form.name", "products.form.save"},
        {"documents", [&] { choose_menu("documents.actions", "documents.new"); }, "documents.editor.product",
         "documents.editor.save"},
        {"stock", [&] { act("stock.menu.receive"); }, "stock.product", "stock.save"},
        {"stock", [&] { act("stock.menu.adjust"); }, "stock.qty_delta", "stock.save"},
        {"stock", [&] { act("stock.menu.warehouses"); }, "stock.wh.new_name", "stock.wh.add"},
        {"customers", [&] { choose_menu("customers.actions", "customers.new"); }, "customers.form.name",
         "customers.form.save"},
        // The second closes the shift the first opened.
        {"shifts", [&] { click("shifts.open"); }, "shifts.open.float", "shifts.open.confirm"},
        {"shifts", [&] { click("shifts.close"); }, "shifts.close.counted", "shifts.close.confirm"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.route) + " " + k.field);
        app_->state().navigate("about");
        ASSERT_TRUE(wait_until([&] { return route_open("about"); }));
        app_->state().navigate(k.route);
        ASSERT_TRUE(wait_until([&] { return route_open(k.route); }));
        settle();
        if (std::string(k.route) == "documents") wait_rows();
        k.open();
        QWidget* field = nullptr;
        QAbstractButton* save = nullptr;
        ASSERT_TRUE(wait_until([&] {
            field = find<QWidget>(k.field);
            save = find<QAbstractButton>(k.save);
            return field && save;
        }));
        QApplication::setActiveWindow(app_->page());
        field->setFocus();
        ASSERT_TRUE(wait_until([&] { return field->hasFocus(); }));
        int pressed = 0;
        const auto conn = QObject::connect(save, &QAbstractButton::clicked, [&pressed] { ++pressed; });
        key(Qt::Key_S, Qt::ControlModifier);
        EXPECT_EQ(pressed, 1) << k.save;
        QObject::disconnect(conn);
        settle();
    }
}

// Escape on a form with typed, unsaved changes asks first; going back from the question keeps
// the form and its text, leaving from it stores nothing.
TEST_P(BackofficeKeys, EscapeOnAChangedFormAsksFirst) {
    app_->state().navigate("customers");
    ASSERT_TRUE(wait_until([&] { return route_open("customers"); }));
    settle();
    choose_menu("customers.actions", "customers.new");
    ASSERT_TRUE(wait_until([&] { return focus_name() == "customers.form.name"; })) << focus_name().toStdString();
    // Untouched, Escape leaves at once.
    key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("customers.form.name") == nullptr; }));
    EXPECT_EQ(find<QWidget>("subpage.confirm"), nullptr);

    choose_menu("customers.actions", "customers.new");
    ASSERT_TRUE(wait_until([&] { return focus_name() == "customers.form.name"; })) << focus_name().toStdString();
    keys("Cliente Perdido");
    key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("subpage.confirm") != nullptr; }));
    EXPECT_EQ(find<QWidget>("customers.form.name"), nullptr);  // the question is on its own page
    key(Qt::Key_Escape);  // back to the form
    ASSERT_TRUE(wait_until([&] { return find<QLineEdit>("customers.form.name") != nullptr; }));
    EXPECT_EQ(find<QLineEdit>("customers.form.name")->text(), "Cliente Perdido");
    key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("subpage.confirm") != nullptr; }));
    find<QAbstractButton>("subpage.confirm")->click();
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("customers.form.name") == nullptr && route_open("customers"); }));
    EXPECT_EQ(find<QWidget>("subpage.confirm"), nullptr);
    settle();
    app_->in_session([&](tavrin::db::Session& s) {
        EXPECT_TRUE(tavrin::services::customers::list_customers(s, org(), "Cliente Perdido", false, 10).empty());
    });
}

// Ctrl+M over a sub-page says that Escape goes back first (the menu would drop the sub-page
// and what was typed there); back on the screen it opens the menu.
TEST_P(BackofficeKeys, CtrlMOnASubpageSaysEscapeGoesBackFirst) {
    app_->state().navigate("customers");
    ASSERT_TRUE(wait_until([&] { return route_open("customers"); }));
    settle();
    choose_menu("customers.actions", "customers.new");
    ASSERT_TRUE(wait_until([&] { return focus_name() == "customers.form.name"; })) << focus_name().toStdString();
    key(Qt::Key_M, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] {
        auto* l = app_->page()->findChild<QLabel*>("snack");
        return l && l->text() == tavrin::ui::components::tr_key("common.menu_from_subpage");
    }));
    EXPECT_FALSE(shell()->drawer_open());
    EXPECT_EQ(focus_name(), "customers.form.name");  // the form keeps the keyboard
    key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("customers.form.name") == nullptr; }));
    key(Qt::Key_M, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return shell()->drawer_open(); }));
    EXPECT_TRUE(focus_name().startsWith("shell.nav.")) << focus_name().toStdString();
}

// The open menu keeps the keyboard past its ends: the arrows and Tab go round its entries and
// never reach the screen behind it, which the scrim covers.
TEST_P(BackofficeKeys, TheOpenMenuKeepsTheKeyboardPastItsEnds) {
    app_->state().navigate("dashboard");
    ASSERT_TRUE(wait_until([&] { return route_open("dashboard"); }));
    settle();
    auto* drawer = app_->page()->findChild<c::NavDrawer*>("shell.drawer");  // hidden until opened
    ASSERT_NE(drawer, nullptr);
    const int entries = drawer->count();
    ASSERT_GT(entries, 2);
    struct Walk {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
    };
    const Walk walks[] = {{"Down", Qt::Key_Down, Qt::NoModifier},
                          {"Up", Qt::Key_Up, Qt::NoModifier},
                          {"Tab", Qt::Key_Tab, Qt::NoModifier},
                          {"Shift+Tab", Qt::Key_Tab, Qt::ShiftModifier}};
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        key(Qt::Key_M, Qt::ControlModifier);
        ASSERT_TRUE(wait_until([&] { return shell()->drawer_open(); }));
        const QString start = focus_name();
        ASSERT_TRUE(start.startsWith("shell.nav.")) << start.toStdString();
        for (int i = 1; i <= entries + 1; ++i) {
            key(w.key, w.mods);
            ASSERT_TRUE(focus_name().startsWith("shell.nav.")) << "press " << i << " left the menu for "
                                                                << focus_name().toStdString();
            if (i == entries) {
                EXPECT_EQ(focus_name(), start) << "once round the entries";
            }
        }
        EXPECT_TRUE(shell()->drawer_open());
        key(Qt::Key_Escape);
        ASSERT_TRUE(wait_until([&] { return !shell()->drawer_open(); }));
    }
}

// Rows painted again (a customer added elsewhere) leave the search field as it was: the same
// field, with the keyboard and what was typed in it.
TEST_P(BackofficeKeys, ARepaintOfTheCustomersKeepsTheirSearchFieldAndItsText) {
    app_->state().navigate("customers");
    ASSERT_TRUE(wait_until([&] { return focus_name() == "customers.search"; })) << focus_name().toStdString();
    auto listed = [&](const QString& key) {
        auto* rows = find<tavrin::ui::views::card_rows::CardRowView>("customers.rows");
        return rows && rows->rows()->row_of(key) >= 0;
    };
    ASSERT_TRUE(wait_until([&] { return reads_on_their_way() == 0 && listed(QString::number(maria_)); }));
    QWidget* search = QApplication::focusWidget();
    keys("Mar");
    std::int64_t marta = 0;
    app_->in_session([&](tavrin::db::Session& s) {
        marta = tavrin::services::customers::create_customer(s, user(), {.name = "Marta Nova"}).id();
    });
    ASSERT_TRUE(wait_until([&] { return listed(QString::number(marta)); })) << "the rows were not painted again";
    ASSERT_TRUE(wait_until([&] { return reads_on_their_way() == 0; }));
    EXPECT_EQ(QApplication::focusWidget(), search);
    EXPECT_EQ(find<QLineEdit>("customers.search"), search);
    EXPECT_EQ(find<QLineEdit>("customers.search")->text(), "Mar");
}

INSTANTIATE_TEST_SUITE_P(EncryptedFile, BackofficeKeys, ::testing::Values(tavrin::testing::DbBackend::sqlite_encrypted),
                         tavrin::testing::DbBackendName());

}  // namespace
