// The stock screen (route "stock"): per warehouse or over all of them, what is on hand (or what
// moved in a period), what is low, what is expired or close to expiry and the latest movements,
// with the value of the stock at cost; its actions menu exports one warehouse's balances and
// opens receiving, adjusting and the warehouse manager.
//
// Every tab reads a page of rows off the event loop in one read-only unit of work per refresh
// ("stock.more" reads further), and the value line in a second one beside it, so a catalogue of
// a million products opens at once.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QWidget>

namespace tavrin::ui::views {

// The screen's root (a sub-page host named "view.stock"); its "busy" property is true while a
// refresh or an export runs on the worker.
QWidget* build_stock_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
