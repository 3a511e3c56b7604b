// The products and categories screen (route "products"): the catalogue searched and filtered by
// category, read a page at a time as the list scrolls; the product form with every field and its
// picture; the category manager; deleting one product, clearing the catalogue, and the exports.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QWidget>

namespace tavrin::ui::views {

// The screen's root (a sub-page host named "view.products").
QWidget* build_products_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
