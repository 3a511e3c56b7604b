// PNGs of the settings screen with each of its groups open, and of the about page, at the desktop
// and the phone size, light and dark, into the build's "screenshots" folder for review.
#include "tavrin/ui/views/settings_view.hpp"

#include "tavrin/config.hpp"
#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>

using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::wait_until;

namespace {

struct Size {
    int w, h;
};
constexpr Size SIZES[] = {{1280, 800}, {390, 844}};

// The build folder: the first folder above the test program that holds the CMake cache.
QString out_dir() {
    QDir dir(QCoreApplication::applicationDirPath());
    while (!dir.exists("CMakeCache.txt") && dir.cdUp()) {
    }
    return dir.absoluteFilePath("screenshots");
}

void save(tavrin::ui::components::Page* page, const QString& name, Size size) {
    settle(std::chrono::milliseconds(120));
    const QPixmap shot = page->grab();
    const QString file = QString("%1/%2_%3x%4.png").arg(out_dir(), name).arg(size.w).arg(size.h);
    ASSERT_TRUE(shot.save(file)) << file.toStdString();
}

void resize(AppWindow& app, Size s) {
    app.page()->setMinimumSize(0, 0);
    app.page()->resize(s.w, s.h);
    settle(std::chrono::milliseconds(150));
}

// Opens one group, closes the others and scrolls its header to the top.
void show_group(AppWindow& app, const QString& id) {
    ASSERT_TRUE(wait_until([&] { return app.find("settings.list") != nullptr; }));
    for (auto* g : app.page()->findChildren<tavrin::ui::views::settings::SettingsGroup*>()) {
        g->set_expanded(g->objectName() == "settings.group." + id);
    }
    settle(std::chrono::milliseconds(80));
    auto* list = app.find<QScrollArea>("settings.list");
    auto* group = app.find(("settings.group." + id).toUtf8().constData());
    ASSERT_NE(group, nullptr) << id.toStdString();
    list->verticalScrollBar()->setValue(group->mapTo(list->widget(), QPoint(0, 0)).y() - 8);
}

// Whether `w` lies wholly inside each of its ancestors up to `top`: a layout that kept a stale
// height for its row leaves the row's last control hanging out of its parent's area.
bool wholly_inside(QWidget* w, QWidget* top) {
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        const QRect r(w->mapTo(p, QPoint(0, 0)), w->size());
        if (!p->rect().contains(r)) {
            ADD_FAILURE() << w->objectName().toStdString() << " at " << r.y() << ".." << r.bottom() << " in "
                          << p->metaObject()->className() << " " << p->objectName().toStdString() << " of height "
                          << p->height();
            return false;
        }
        if (p == top) return true;
    }
    return false;
}

}  // namespace

TEST(SettingsScreenshots, EveryGroupAndTheAboutPage) {
    QDir().mkpath(out_dir());
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
    // The installation's contacts and links, so the about page shows its rows and tiles.
    std::ofstream(tavrin::config::data_dir() / "about.json")
        << R"json({"contacts": [{"label": "Suporte", "value": "+258 84 000 0000"}],
                   "links": [{"label": "Guia do utilizador", "url": "https://loja.test/guia.pdf", "kind": "guide"},
                             {"label": "Escrever ao suporte", "url": "mailto:apoio@loja.test"}]})json";
    const char* groups[] = {"profile", "language", "theme",           "warehouses", "taxes",
                            "printer", "display",  "payment_methods", "currencies"};
    for (const char* mode : {"light", "dark"}) {
        app.state().theme_id = "coastal";
        app.state().color_mode = mode;
        tavrin::ui::components::apply_theme(app.page(), "coastal", mode);
        for (Size s : SIZES) {
            resize(app, s);
            app.state().navigate("settings");
            app.state().refresh_shell();
            for (const char* g : groups) {
                ASSERT_NO_FATAL_FAILURE(show_group(app, g));
                save(app.page(), QString("settings_%1_%2").arg(g, mode), s);
                if (QString(g) == "language") {
                    // The row's last button is shown whole, at the phone size too.
                    auto* import = app.find<QAbstractButton>("settings.import_locale_pack");
                    ASSERT_NE(import, nullptr);
                    EXPECT_TRUE(wholly_inside(import, app.find("settings.group.language")))
                        << mode << " " << s.w << "x" << s.h;
                }
            }
            app.state().navigate("about");
            ASSERT_TRUE(wait_until([&] { return app.find("view.about") != nullptr; }));
            save(app.page(), QString("about_%1").arg(mode), s);
        }
    }
}
