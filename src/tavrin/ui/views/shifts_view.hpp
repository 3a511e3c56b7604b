// The shifts screen (route "shifts"): the current shift of the till's location with opening and
// closing, the Z report of any shift (shown, printed on the receipt printer or saved as PDF), a
// date range with its sales figures, range report and shift list, and the shift exports.
//
// Printing and saving run on the worker pool while the screen shows a busy state ("shifts.busy");
// a print or PDF failure is reported as a message and never undoes the close it follows.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QWidget>

namespace tavrin::ui::views {

// The screen's root (a sub-page host named "view.shifts"), filled once.
QWidget* build_shifts_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
