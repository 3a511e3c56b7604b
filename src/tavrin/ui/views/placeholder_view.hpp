// The screen of a route whose screen is not part of the program yet: its heading over the shared
// empty state.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QString>
#include <QWidget>

namespace tavrin::ui::views {

QWidget* build_placeholder_view(components::Page* page, AppState& state, const QString& title);

}  // namespace tavrin::ui::views
