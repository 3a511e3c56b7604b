// Review PNGs of a screen: the desktop and the phone size, light and dark, written into the
// build's "screenshots" folder beside the other review images (looked at, not compared).
#pragma once

#include "tavrin/ui/app_fixture.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>

#include <functional>

namespace tavrin::testing {

inline QString review_dir() {
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// For each colour mode and size: switches the look (which rebuilds the screen), lets `show`
// bring the wanted state back, and saves "<name>_<mode>_<w>x<h>.png".
inline void review_shots(AppWindow& app, const QString& name, const std::function<void()>& show) {
    struct Size {
        int w, h;
    };
    for (const char* mode : {"light", "dark"}) {
        app.state().color_mode = mode;
        app.state().refresh_shell();
        settle();
        for (Size s : {Size{1280, 800}, Size{390, 844}}) {
            app.page()->setMinimumSize(0, 0);
            app.page()->resize(s.w, s.h);
            settle(std::chrono::milliseconds(120));
            show();
            settle(std::chrono::milliseconds(120));
            const QPixmap shot = app.page()->grab();
            const QString file = QString("%1/%2_%3_%4x%5.png").arg(review_dir(), name, mode).arg(s.w).arg(s.h);
            ASSERT_TRUE(shot.save(file)) << file.toStdString();
        }
    }
    app.state().color_mode = "light";
    app.state().refresh_shell();
    settle();
}

}  // namespace tavrin::testing
