// The pages that change stock from the stock screen: receiving goods, adjusting a count (count
// corrections and damage) and keeping the organisation's warehouses. They open as full pages over
// the stock screen's host, write through the stock and location services in one unit of work
// each, and call back into the screen afterwards.
#pragma once

#include "tavrin/ui/state.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavrin::ui::components {
class SubpageHost;
}

namespace tavrin::ui::views {

// What the pages need from the stock screen.
struct StockHost {
    components::Page* page = nullptr;
    AppState* state = nullptr;
    components::SubpageHost* host = nullptr;
    // The warehouse chosen in the screen's filter (none for "all").
    std::function<std::optional<std::int64_t>()> selected_warehouse;
    // Sets the filter's warehouse ("all" or an id as text) without refreshing.
    std::function<void(const QString&)> select_warehouse;
    std::function<void()> refresh_panels;
    std::function<void()> refresh_warehouse_options;
};

// The quantity typed for a product, in its base unit: "," reads as the decimal point and an
// empty text as "0". Weighed goods are kilograms turned into whole grams (half up; 0 or less is
// refused with "qty_must_be_positive"); anything else is pieces cut toward zero. Text that is no
// number is refused with "invalid_qty" (a services::stock::StockError).
std::int64_t parse_stock_qty(std::string_view sold_by, std::string_view text);

// The signed change of an adjustment: a leading "-" (and the blanks after it) marks a decrease
// of the quantity the rest reads as.
std::int64_t parse_stock_delta(std::string_view sold_by, std::string_view text);

void show_receive_dialog(const StockHost& host);
void show_adjust_dialog(const StockHost& host);
void show_manage_warehouses(const StockHost& host);

}  // namespace tavrin::ui::views
