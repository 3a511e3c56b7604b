// The pages that change stock from the stock screen: receiving goods, adjusting a count (count
// corrections and damage) and keeping the organisation's warehouses. Each is a screen of its own
// over the stock screen's host: it reads what it offers off the event loop, writes through the
// stock and location services (one call, one unit of work, off the loop) and has the stock
// screen read again when it closes.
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
    // Sets the filter's warehouse ("all" or an id as text) without reading again.
    std::function<void(const QString&)> select_warehouse;
    // Reads the screen again: the change notices of the pages' writes reach it while a page
    // covers it, when it does not read.
    std::function<void()> refresh;
};

// The quantity typed for a product, in its base unit: "," reads as the decimal point and an
// empty text as "0". Weighed goods are kilograms turned into whole grams (half up; 0 or less is
// refused with "qty_must_be_positive"); anything else is pieces cut toward zero. Text that is no
// number is refused with "invalid_qty" (a services::stock::StockError).
std::int64_t parse_stock_qty(std::string_view sold_by, std::string_view text);

// The signed change of an adjustment: a leading "-" (and the blanks after it) marks a decrease
// of the quantity the rest reads as.
std::int64_t parse_stock_delta(std::string_view sold_by, std::string_view text);

// Open the pages over the host (refused with "common.permission_denied" without the right).
void open_receive_page(const StockHost& host);
void open_adjust_page(const StockHost& host);
void open_warehouses_page(const StockHost& host);

}  // namespace tavrin::ui::views
