// Writes PNGs of the splash, the sign-in screen and the shell at a desktop and a phone size, in
// two palettes, each light and dark, into the build's "screenshots" folder for review (they are
// looked at, not compared byte for byte).
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/ui/views/report_parts.hpp"
#include "tavrin/db/models.hpp"

#include "support_db/rows.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

#include <cstdio>

#include <gtest/gtest.h>

using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::wait_until;

namespace {

const QString OUT_DIR = QStringLiteral(TAVRIN_SCREENSHOT_DIR);

struct Size {
    int w, h;
};
constexpr Size SIZES[] = {{1280, 800}, {390, 844}};
// The till also at the program's smallest window.
constexpr Size TILL_SIZES[] = {{1280, 800}, {900, 600}, {390, 844}};

void save(tavrin::ui::components::Page* page, const QString& name, Size size) {
    page->setMinimumSize(0, 0);
    // Crossing the compact width relayouts the screen on a later pass, and until then its wide
    // layout may hold the page wider: sized again until the size holds (a slow build needs more
    // passes).
    const QSize wanted(size.w, size.h);
    for (int pass = 0; pass < 25 && (pass == 0 || page->size() != wanted); ++pass) {
        page->resize(wanted);
        settle(std::chrono::milliseconds(120));
    }
    const QPixmap shot = page->grab();
    ASSERT_EQ(shot.size(), QSize(size.w, size.h));
    const QString file = QString("%1/%2_%3x%4.png").arg(OUT_DIR, name).arg(size.w).arg(size.h);
    ASSERT_TRUE(shot.save(file)) << file.toStdString();
}

// Starts the program at the desktop size and signs the user in.
void sign_in_at_desk(AppWindow& app, const char* user, const char* pin) {
    QDir().mkpath(OUT_DIR);
    app.start();
    app.page()->resize(1280, 800);
    app.sign_in(user, pin);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
}

// Types each code into the till's search field and submits it, as a scanner does.
void scan_codes(AppWindow& app, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
        auto* search = app.find<QLineEdit>("pos.search");
        ASSERT_NE(search, nullptr);
        search->setText(code);
        QMetaObject::invokeMethod(search, "returnPressed");
        settle();
    }
}

}  // namespace

TEST(Screenshots, SplashSignInAndShell) {
    QDir().mkpath(OUT_DIR);
    {
        AppWindow app;
        app.window().before_main();
        for (Size s : SIZES) save(app.page(), "splash", s);
    }
    AppWindow app;
    app.start();
    const struct {
        const char* theme;
        const char* mode;
    } looks[] = {{"coastal", "light"}, {"coastal", "dark"}, {"ember", "light"}, {"ember", "dark"}};
    for (const auto& look : looks) {
        app.state().theme_id = look.theme;
        app.state().color_mode = look.mode;
        app.state().refresh_shell();
        const QString suffix = QString("%1_%2").arg(look.theme, look.mode);
        for (Size s : SIZES) save(app.page(), "signin_" + suffix, s);
    }
    app.page()->resize(1280, 800);
    app.state().theme_id = "coastal";
    app.state().color_mode = "light";
    app.state().refresh_shell();
    settle();
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
    for (const auto& look : looks) {
        app.state().theme_id = look.theme;
        app.state().color_mode = look.mode;
        app.state().refresh_shell();
        const QString suffix = QString("%1_%2").arg(look.theme, look.mode);
        for (Size s : SIZES) {
            app.page()->resize(s.w, s.h);
            settle(std::chrono::milliseconds(120));
            wait_until([&] { return app.find("shell") != nullptr; });
            save(app.page(), "shell_" + suffix, s);
        }
    }
    // The drawer open over the shell at the phone size.
    auto* shell = app.find<tavrin::ui::shell::Shell>("shell");
    ASSERT_NE(shell, nullptr);
    shell->open_drawer();
    save(app.page(), "shell_drawer_ember_dark", SIZES[1]);
}

// The shifts screen with an open shift, and the Z detail of that shift.
TEST(Screenshots, ShiftsScreenAndZDetail) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_at_desk(app, "admin", tavrin::testing::ADMIN_PIN));
    app.in_session([&](tavrin::db::Session& s) {
        tavrin::services::shifts::open_shift(s, *app.state().user, 150000);
        tavrin::services::shifts::record_cash_out(s, *app.state().user, 20000, "Banco");
    });
    app.state().navigate("shifts");
    ASSERT_TRUE(wait_until([&] { return app.find("shifts.list") != nullptr; }));
    for (Size s : SIZES) save(app.page(), "shifts", s);
    // Crossing the compact width rebuilds the screen (and closes its sub-pages), so the detail is
    // opened anew at each size.
    for (Size s : SIZES) {
        app.page()->resize(s.w, s.h);
        settle(std::chrono::milliseconds(120));
        ASSERT_TRUE(wait_until([&] { return app.find("shifts.preview") != nullptr; }));
        app.find<QAbstractButton>("shifts.preview")->click();
        ASSERT_TRUE(wait_until([&] { return app.find("shifts.z.expected") != nullptr; }));
        save(app.page(), "shifts_z_detail", s);
    }
}

// The till with a cart of three lines (one weighed, one discounted), at the desktop size, the
// smallest window and the phone size, light and dark.
TEST(Screenshots, TillWithACart) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_at_desk(app, "gerente", tavrin::testing::MANAGER_PIN));
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return app.find("pos") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(scan_codes(app, {"6001001", "6001001", "6002001", "6003001"}));
    ASSERT_EQ(app.state().cart.lines.size(), 3u);
    tavrin::services::sales::apply_line_discount_percent(app.state().cart.lines[1], tavrin::utils::Decimal(10));
    for (const char* mode : {"light", "dark"}) {
        app.state().color_mode = mode;
        tavrin::ui::components::apply_theme(app.page(), "coastal", mode);
        app.state().refresh_shell();
        for (Size s : TILL_SIZES) {
            app.page()->resize(s.w, s.h);
            settle(std::chrono::milliseconds(150));
            ASSERT_TRUE(wait_until([&] { return app.find("pos") != nullptr; }));
            settle(std::chrono::milliseconds(150));
            save(app.page(), QString("till_coastal_%1").arg(mode), s);
            // The totals open: subtotal, discount and tax rows with the order discount field.
            auto* toggle = app.find<QAbstractButton>("pos.totals_toggle");
            ASSERT_NE(toggle, nullptr);
            toggle->click();
            ASSERT_TRUE(wait_until([&] {
                auto* rows = app.find("pos.totals_content");
                return rows && rows->isVisible();
            }));
            save(app.page(), QString("till_totals_open_coastal_%1").arg(mode), s);
            toggle->click();
        }
    }
}

// The checkout page of a two-line cart, then (the sale paid) the returns list and the returns
// detail of that sale, at the desktop size (a resize rebuilds the till, which closes its pages).
TEST(Screenshots, CheckoutAndReturns) {
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_at_desk(app, "gerente", tavrin::testing::MANAGER_PIN));
    app.in_session([&](tavrin::db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 5000); });
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return app.find("pos.search") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(scan_codes(app, {"6001001", "6002001"}));
    ASSERT_EQ(app.state().cart.lines.size(), 2u);
    auto click = [&](const char* name) {
        ASSERT_TRUE(wait_until([&] { return app.find<QAbstractButton>(name) != nullptr; })) << name;
        app.find<QAbstractButton>(name)->click();
        settle();
    };
    auto shoot = [&](const char* name) { save(app.page(), name, SIZES[0]); };
    ASSERT_NO_FATAL_FAILURE(click("pos.checkout"));
    ASSERT_TRUE(wait_until([&] { return app.find("checkout.pay") != nullptr; }));
    shoot("checkout");
    auto* method = app.find<QComboBox>("checkout.method");
    ASSERT_NE(method, nullptr);
    method->setCurrentIndex(method->findData("cash"));
    app.find<QLineEdit>("checkout.amount")->setText("1000");
    ASSERT_NO_FATAL_FAILURE(click("checkout.add"));
    ASSERT_NO_FATAL_FAILURE(click("checkout.pay"));
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
    settle(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(click("pos.key.F5"));
    ASSERT_TRUE(wait_until([&] { return app.find("returns.open") != nullptr; }));
    shoot("returns");
    ASSERT_NO_FATAL_FAILURE(click("returns.open"));
    ASSERT_TRUE(wait_until([&] { return app.find("returns.confirm") != nullptr; }));
    shoot("returns_detail");
}

// The till's help dialog over the till, at the desktop and the phone size: the dialog is a window
// of its own, so it is drawn onto the page's picture where the window manager would centre it.
TEST(Screenshots, TillHelpDialog) {
    QDir().mkpath(OUT_DIR);
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("pos") != nullptr; }));
    for (Size s : SIZES) {
        // Twice: the first resize is held to the minimum of the layout being left.
        for (int i = 0; i < 2; ++i) {
            app.page()->setMinimumSize(0, 0);
            app.page()->resize(s.w, s.h);
            settle(std::chrono::milliseconds(150));
        }
        ASSERT_TRUE(wait_until([&] { return app.find<QAbstractButton>("pos.actions_help") != nullptr; }));
        app.find<QAbstractButton>("pos.actions_help")->click();
        QWidget* dialog = nullptr;
        ASSERT_TRUE(wait_until([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "pos.help_dialog" && w->isVisible()) dialog = w;
            return dialog != nullptr;
        }));
        settle(std::chrono::milliseconds(120));
        // On a phone the dialog must fit the screen.
        EXPECT_LE(dialog->width(), s.w);
        EXPECT_LE(dialog->height(), s.h);
        QPixmap shot = app.page()->grab();
        ASSERT_EQ(shot.size(), QSize(s.w, s.h));
        {
            QPainter paint(&shot);
            paint.fillRect(shot.rect(), QColor(0, 0, 0, 110));
            const QPixmap box = dialog->grab();
            paint.drawPixmap((s.w - box.width()) / 2, (s.h - box.height()) / 2, box);
        }
        const QString file = QString("%1/till_help_%2x%3.png").arg(OUT_DIR).arg(s.w).arg(s.h);
        ASSERT_TRUE(shot.save(file)) << file.toStdString();
        dialog->findChild<QAbstractButton*>("pos.help_dialog.ok")->click();
        settle();
    }
    // Dark: the dialog alone, so its lower edge can be seen against nothing else.
    app.state().color_mode = "dark";
    tavrin::ui::components::apply_theme(app.page(), "coastal", "dark");
    settle(std::chrono::milliseconds(120));
    app.find<QAbstractButton>("pos.actions_help")->click();
    QWidget* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "pos.help_dialog" && w->isVisible()) dialog = w;
        return dialog != nullptr;
    }));
    settle(std::chrono::milliseconds(120));
    const QImage dark = dialog->grab().toImage();
    ASSERT_TRUE(dark.save(QString("%1/till_help_dark.png").arg(OUT_DIR)));
    // No light strip along the lower edge: the bottom rows are as dark as the dialog's middle.
    const QColor middle = dark.pixelColor(dark.width() / 2, dark.height() / 2);
    for (int y = dark.height() - 3; y < dark.height(); ++y)
        EXPECT_LT(dark.pixelColor(4, y).lightness(), middle.lightness() + 40) << y;
    dialog->findChild<QAbstractButton*>("pos.help_dialog.ok")->click();
    settle();
}

// The dashboard and the reports screen over a small history of a fortnight, at the desktop and
// the phone size, light and dark.
TEST(Screenshots, DashboardAndReports) {
    namespace parts = tavrin::ui::views::report_parts;
    const auto now = *tavrin::db::parse_datetime("2025-06-11 15:00:00");
    parts::set_clock([now] { return now; });
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(sign_in_at_desk(app, "admin", tavrin::testing::ADMIN_PIN));
    const auto user = *app.state().user;
    app.in_session([&](tavrin::db::Session& s) {
        std::vector<std::int64_t> products;
        for (const tavrin::db::Row& r : s.query("SELECT id FROM products ORDER BY id")) products.push_back(r.get_int(0));
        const char* methods[] = {"cash", "card", "mpesa"};
        for (int i = 0; i < 40; ++i) {
            char when[32];
            std::snprintf(when, sizeof when, "2025-06-%02d %02d:%02d:00", 1 + i % 11, 8 + i % 9, (i * 7) % 60);
            const std::int64_t total = 2500 + (i * 3791) % 40000;
            const auto id = tavrin::testing::add_row(
                s, tavrin::db::models::sale(),
                {{"organization_id", user.organization_id}, {"location_id", user.location_id}, {"cashier_id", user.id},
                 {"number", "SALE-" + std::to_string(1000 + i)}, {"created_at", *tavrin::db::parse_datetime(when)},
                 {"total_minor", total}, {"total_base_minor", total}, {"tax_minor", total / 7}});
            tavrin::testing::add_row(s, tavrin::db::models::sale_line(),
                                     {{"sale_id", id}, {"product_id", products[static_cast<std::size_t>(i) % products.size()]},
                                      {"description", "x"}, {"qty", std::int64_t{1 + i % 3}}, {"line_total_minor", total}});
            tavrin::testing::add_row(s, tavrin::db::models::payment(),
                                     {{"sale_id", id}, {"method_code", std::string(methods[i % 3])}, {"amount_minor", total}});
        }
        tavrin::db::update(s, tavrin::db::models::product(), products[0], {{"low_stock_threshold", std::int64_t{25}}});
        tavrin::db::update(s, tavrin::db::models::product(), products[2],
                           {{"expiry_date", *tavrin::db::parse_date("2025-06-20")}});
        tavrin::services::shifts::open_shift(s, user, 150000);
    });
    auto idle = [&](const char* view, const char* figure) {
        auto* v = app.find(view);
        return v && !v->property("busy").toBool() && app.find(figure);
    };
    for (const char* route : {"dashboard", "reports"}) {
        const bool dashboard = std::string(route) == "dashboard";
        for (const char* mode : {"light", "dark"}) {
            app.state().color_mode = mode;
            tavrin::ui::components::apply_theme(app.page(), "coastal", mode);
            app.state().current_route = route;
            app.state().refresh_shell();
            for (Size s : SIZES) {
                app.page()->setMinimumSize(0, 0);
                app.page()->resize(s.w, s.h);
                settle(std::chrono::milliseconds(120));
                ASSERT_TRUE(wait_until([&] {
                    return dashboard ? idle("view.dashboard", "dashboard.kpi.sales") : idle("view.reports", "reports.today.sales");
                }));
                save(app.page(), QString("%1_coastal_%2").arg(route, mode), s);
            }
        }
    }
    parts::set_clock({});
}
