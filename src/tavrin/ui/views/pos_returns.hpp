// The till's returns pages: the open shift's sales that can still be returned, searchable by sale
// number, and for one sale a detail page that returns some or all of the remaining quantities
// (restocked or not) or voids the whole sale with a reason; a return or void note goes to the
// receipt printer afterwards, off the event loop. The supervisor who approved opening the pages
// lends no rights: every service call uses the signed-in user's own, and the supervisor is named
// in the audit entry of the return or void.
#pragma once

#include "tavrin/domain/permissions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::ui {
struct AppState;
}
namespace tavrin::ui::components {
class Page;
class SubpageHost;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views {

inline constexpr int RETURNS_LIST_LIMIT = 30;

// Opens the list page in `host`; refuses with "common.permission_denied" without "basic_return"
// or "void_refund". `approver` is the supervisor who approved opening it.
void show_returns_dialog(components::Page* page, AppState& state, components::SubpageHost* host,
                         std::optional<domain::SessionUser> approver = std::nullopt);

// The detail page of one sale, over the list.
void show_sale_return_detail(components::Page* page, AppState& state, std::int64_t sale_id,
                             components::SubpageHost* host, std::optional<domain::SessionUser> approver = std::nullopt);

// Prints the return note (kind "return") or the void note ("void") of a stored sale: one copy,
// no PDF fallback; false with no printer named or on any failure. Never throws.
bool print_return_note(components::Page* page, AppState& state, std::int64_t sale_id, std::string_view kind);

// A quantity field's text as a whole number of base units; anything else (blank, "1,5",
// letters) counts as 0.
std::int64_t parse_return_qty(std::string_view text);

}  // namespace tavrin::ui::views
