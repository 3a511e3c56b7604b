// Review PNGs of the till's pages (checkout, returns list and detail, reprint list) and the shifts
// screen with its close form, at the desktop size and the window's minimum (900x600), light and
// dark, into the build's "screenshots" folder. They are looked at, not compared; the test checks
// only that every footer button and every card's buttons lie whole inside the window.
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::wait_until;

namespace {

QString out_dir() { return QCoreApplication::applicationDirPath() + "/../screenshots"; }

// Every shown button lies whole inside the window and inside the card or footer that holds it.
void expect_buttons_whole(AppWindow& app, const QString& what) {
    const QRect window = app.page()->rect();
    for (auto* b : app.page()->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(app.page()) || b->objectName().isEmpty()) continue;
        const QRect at(b->mapTo(app.page(), QPoint(0, 0)), b->size());
        // Inside a scroller a button may be scrolled out of sight; only those in view count.
        QWidget* viewport = nullptr;
        for (QWidget* p = b->parentWidget(); p; p = p->parentWidget())
            if (p->objectName() == "qt_scrollarea_viewport") viewport = p;
        if (viewport && !QRect(viewport->mapTo(app.page(), QPoint(0, 0)), viewport->size()).contains(at)) continue;
        EXPECT_TRUE(window.contains(at)) << what.toStdString() << ": " << b->objectName().toStdString();
        for (QWidget* p = b->parentWidget(); p && p != app.page(); p = p->parentWidget()) {
            if (p->objectName() != "sale_action_card" && p->objectName() != "subpage.footer") continue;
            const QRect holder(p->mapTo(app.page(), QPoint(0, 0)), p->size());
            EXPECT_TRUE(holder.contains(at)) << what.toStdString() << ": " << b->objectName().toStdString()
                                             << " cut by its " << p->objectName().toStdString();
            break;
        }
    }
}

void shoot(AppWindow& app, const QString& name) {
    settle(std::chrono::milliseconds(150));
    expect_buttons_whole(app, name);
    const QString file =
        QString("%1/%2_%3x%4.png").arg(out_dir(), name).arg(app.page()->width()).arg(app.page()->height());
    ASSERT_TRUE(app.page()->grab().save(file)) << file.toStdString();
}

void scan(AppWindow& app, const char* code) {
    auto* search = app.find<QLineEdit>("pos.search");
    ASSERT_NE(search, nullptr);
    search->setText(code);
    QTest::keyClick(search, Qt::Key_Return);
    settle();
}

void press_key(AppWindow& app, Qt::Key key) {
    QTest::keyClick(app.page(), key);
    settle(std::chrono::milliseconds(60));
}

}  // namespace

TEST(ReviewShots, CheckoutReturnsReprintAndShifts) {
    QDir().mkpath(out_dir());
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.sign_in("gerente", tavrin::testing::MANAGER_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
    app.in_session([&](tavrin::db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 5000); });
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return app.find("pos.search") != nullptr; }));
    // Two sales paid in cash, to return and reprint.
    for (const char* code : {"6001001", "6002001"}) {
        ASSERT_NO_FATAL_FAILURE(scan(app, code));
        press_key(app, Qt::Key_F12);
        ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
        settle(std::chrono::milliseconds(100));
        if (app.find("pos.sale_done.receipt")) press_key(app, Qt::Key_Escape);
    }
    const struct {
        int w, h;
    } sizes[] = {{1280, 800}, {900, 600}};
    for (const char* mode : {"light", "dark"}) {
        app.state().color_mode = mode;
        tavrin::ui::components::apply_theme(app.page(), "coastal", mode);
        app.state().refresh_shell();
        for (const auto& s : sizes) {
            SCOPED_TRACE(QString("%1 %2x%3").arg(mode).arg(s.w).arg(s.h).toStdString());
            app.state().navigate("sell");
            for (int i = 0; i < 2; ++i) {  // the first resize is held to the minimum of the layout left
                app.page()->setMinimumSize(0, 0);
                app.page()->resize(s.w, s.h);
                settle(std::chrono::milliseconds(150));
            }
            ASSERT_TRUE(wait_until([&] { return app.find("pos.search") != nullptr; }));
            const QString suffix = QString("_%1").arg(mode);

            ASSERT_NO_FATAL_FAILURE(scan(app, "6001001"));
            ASSERT_NO_FATAL_FAILURE(scan(app, "6003001"));
            press_key(app, Qt::Key_F11);
            ASSERT_TRUE(wait_until([&] { return app.find("checkout.pay") != nullptr; }));
            ASSERT_NO_FATAL_FAILURE(shoot(app, "review_checkout" + suffix));
            press_key(app, Qt::Key_Escape);
            QTest::keyClick(app.page(), Qt::Key_Delete, Qt::ControlModifier);  // the cart emptied
            settle();

            press_key(app, Qt::Key_F5);
            ASSERT_TRUE(wait_until([&] { return app.find("returns.open") != nullptr; }));
            ASSERT_NO_FATAL_FAILURE(shoot(app, "review_returns" + suffix));
            app.find<QAbstractButton>("returns.open")->click();
            ASSERT_TRUE(wait_until([&] { return app.find("returns.confirm") != nullptr; }));
            ASSERT_NO_FATAL_FAILURE(shoot(app, "review_returns_detail" + suffix));
            press_key(app, Qt::Key_Escape);
            press_key(app, Qt::Key_Escape);

            press_key(app, Qt::Key_F6);
            ASSERT_TRUE(wait_until([&] { return app.find("pos.no_recent_sales") != nullptr ||
                                                app.find("sale_action_card") != nullptr; }));
            ASSERT_NO_FATAL_FAILURE(shoot(app, "review_reprint" + suffix));
            press_key(app, Qt::Key_Escape);

            app.state().navigate("shifts");
            ASSERT_TRUE(wait_until([&] { return app.find("shifts.close") != nullptr; }));
            ASSERT_NO_FATAL_FAILURE(shoot(app, "review_shifts" + suffix));
            app.find<QAbstractButton>("shifts.close")->click();
            ASSERT_TRUE(wait_until([&] { return app.find("shifts.close.confirm") != nullptr; }));
            ASSERT_NO_FATAL_FAILURE(shoot(app, "review_shifts_close" + suffix));
            press_key(app, Qt::Key_Escape);
        }
    }
}
