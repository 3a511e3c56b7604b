// The documents screen: the commercial documents and receivables in four tabs under one set of
// filters, their exports, and the home of every sub-page of the area (detail, editor, payment
// pages, print page, one customer's outstanding invoices).
#pragma once

#include "tavrin/ui/state.hpp"

class QWidget;

namespace tavrin::ui::components {
class Page;
}

namespace tavrin::ui::views {

inline constexpr int DOCUMENTS_LIST_LIMIT = 200;
inline constexpr int DOCUMENTS_EXPORT_LIMIT = 500;
inline constexpr int DOCUMENTS_CUSTOMER_LIMIT = 30;
inline constexpr int DOCUMENTS_PRODUCT_LIMIT = 40;

// The view of the route "documents". Object name "view.documents".
QWidget* build_documents_view(components::Page* page, AppState& state);

}  // namespace tavrin::ui::views
