// How the till settles its cart: the split-payment page, on which the cashier enters payments by
// method until the total is covered, and quick cash, one touch that pays the whole total in cash.
// Both read their opening and store the sale off the event loop, then print and kick the drawer
// on the worker pool, the till busy throughout (a server that does not answer leaves the window
// painting and ends with its message); the till's completion handler gets the CheckoutResult
// afterwards.
#pragma once

#include "tavrin/ui/views/pos_checkout_core.hpp"

#include <QString>

#include <exception>
#include <functional>

namespace tavrin::ui {
struct AppState;
}
namespace tavrin::ui::components {
class Page;
class SubpageHost;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views {

using CheckoutCompleted = std::function<void(const CheckoutResult&)>;

// Opens the checkout page as a sub-page in `host` (the till's root container) once its opening
// is read off the loop. Refuses with a message bar for an empty cart, no open shift, no active
// payment method, a failed read, or while a sale of this window is on its way. `on_completed` runs after the sale is stored and its print step
// is over; the page has closed by then.
void show_checkout_dialog(components::Page* page, AppState& state, CheckoutCompleted on_completed,
                          components::SubpageHost* host);

// Pays the whole total as one cash tender off the loop, shows "pos.quick_cash_done" once it is
// stored and calls `on_completed` once the print step is over; a failure shows its message.
void quick_cash_pay(components::Page* page, AppState& state, CheckoutCompleted on_completed);

// True while a sale of this window is on its way (its opening read, its commit or its print
// step); the till keeps its cart and its pay actions locked meanwhile.
bool checkout_in_progress(const AppState& state);

// The message for a failed checkout ("pos.insufficient_stock" with the product name,
// "pos.discount_limit", "pos.no_open_shift" on the page but "common.error" for quick cash,
// "common.permission_denied", "pos.negative_stock_blocked", else "common.error").
QString checkout_error_text(const std::exception_ptr& error, bool quick_cash);

}  // namespace tavrin::ui::views
