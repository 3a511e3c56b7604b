// The cash-sale document of a till sale: a sub-page that turns a completed till sale into a
// posted "cash_sale" document for a named customer and writes its PDF in A4 or A5. The lines,
// discounts and payments are the sale's; stock is not moved again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QString;
class QWidget;

namespace tavrin::ui {
struct AppState;
}
namespace tavrin::ui::components {
class Page;
class SubpageHost;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views {

inline constexpr int CASH_SALE_CUSTOMER_LIMIT = 30;

// Opens the page in `host`. Refuses without "manage_catalog" ("common.permission_denied"), for
// a sale not of the user's organisation ("documents.err_sale_not_found") and for a sale without
// a line of any quantity ("documents.err_empty"). The customer is the sale's, else
// `preferred_customer_id`, else the walk-in customer.
void show_issue_cash_sale_page(components::Page* page, AppState& state, std::int64_t sale_id,
                               components::SubpageHost* host,
                               std::optional<std::int64_t> preferred_customer_id = std::nullopt);

// Whether the signed-in user may issue the document ("manage_catalog"); lists offer the action
// only then and show cash_sale_denied_note() instead: the reason, with the right's name.
bool may_issue_cash_sale(const AppState& state);
QWidget* cash_sale_denied_note();  // object name "cashdoc.denied"

// Replaces how a written PDF is handed to the user (the path the user chose, or none); without
// one the program's file hand-off offers it through the page's file picker.
using PdfOffer = std::function<std::optional<std::filesystem::path>(components::Page*, const std::filesystem::path&,
                                                                    const QString& title)>;
void set_cash_sale_pdf_offer(PdfOffer offer);

}  // namespace tavrin::ui::views
