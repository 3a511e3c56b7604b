// The about page (route "about"): the product, its version, contacts, links and the terms of use.
// It reads nothing from the database, so it builds without a connection.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QString>
#include <QWidget>

#include <functional>

namespace tavrin::ui::views {

// The page's root (a scrolling list named "view.about").
QWidget* build_about_view(components::Page* page, AppState& state);

// What opens a link's address (the desktop's URL handler unless replaced; tests replace it). Its
// answer and any failure are ignored.
using UrlLauncher = std::function<bool(const QString&)>;
void set_about_url_launcher(UrlLauncher launcher);

}  // namespace tavrin::ui::views
