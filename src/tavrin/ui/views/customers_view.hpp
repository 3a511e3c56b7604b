// The customers screen (route "customers"): the searchable list with each customer's price list
// and open balance, the form to add or edit a customer, one customer's purchase history and the
// export of the list. The walk-in customer is never shown.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QWidget>

namespace tavrin::ui::views {

// The screen's root (a sub-page host named "view.customers").
QWidget* build_customers_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
