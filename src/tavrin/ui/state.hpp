// What a window keeps about its user and preferences, shared by every screen, and the repaint
// guard inside which whole screens are built.
#pragma once

#include "tavrin/domain/permissions.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/core/theme.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tavrin::ui {

// One per window; survives every sign-in and sign-out. Any change of the user, the language,
// the theme or the colour mode is followed by refresh_shell(), which rebuilds the root.
struct AppState {
    std::optional<domain::SessionUser> user;
    std::string language = "pt";
    std::string theme_id = std::string(theme::DEFAULT_THEME_ID);
    std::string color_mode = std::string(theme::DEFAULT_COLOR_MODE);
    services::sales::Cart cart;           // the till's; emptied at sign-out
    services::sales::Cart document_cart;  // the document editor's; never shared with the till
    // The till's cart as last paid, with the public id it was tried under, while that payment's
    // outcome is unknown (no answer): paying the same cart again looks that sale up first, so it
    // is never stored twice. Dropped once the sale is stored or the cart is cleared or held.
    std::optional<services::sales::Cart> unsettled_sale;
    std::optional<std::string> current_route;
    std::function<void()> refresh_shell;
    std::function<void(const std::string&)> navigate;  // only routes the shell shows
    // What was typed into a form and not yet saved, by field, kept across a rebuild of the root
    // (a language switch); a form takes its values back when it is built again. Never a secret.
    std::map<std::string, std::string, std::less<>> typed_fields;
};

// The repaint guard of a page (re-entrant; see components::RepaintGuard).
using suppress_page_updates = components::RepaintGuard;

}  // namespace tavrin::ui
