// The dashboard (route "dashboard", open to every signed-in user): today's four figures with
// their comparisons, the sales trend of the last 7 or 30 days with the categories and payment
// methods of the same days, the latest sales beside the till's shift, the low-stock and expiring
// products, quick actions by permission and the export of today's figures. The figures are the
// shop's, whoever looks.
//
// It reads when it is built and when a period chip is pressed, off the event loop: the root's
// "busy" property is true meanwhile. A read that fails shows "common.error" and leaves what the
// screen showed.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QWidget>

namespace tavrin::ui::views {

// A figure card whose figure changed since the screen last painted it fades its new value in over
// this many milliseconds, easing out (180; 0 paints it at once).
void set_kpi_animation_ms(int ms);
int kpi_animation_ms();

// The screen's root, named "view.dashboard".
QWidget* build_dashboard_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
