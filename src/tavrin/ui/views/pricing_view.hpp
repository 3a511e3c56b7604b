// The pricing screen (route "pricing"): price lists with their per-product prices, and the
// promotions of the three kinds with their editor.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QWidget>

namespace tavrin::ui::views {

// The screen's root (a sub-page host named "view.pricing").
QWidget* build_pricing_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
