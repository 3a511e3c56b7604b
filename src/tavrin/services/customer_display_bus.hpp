// Carries the till's cart to the customer display. The till writes a snapshot of the cart to
// "customer_display.json" in the data directory (through a temporary twin moved over it in one
// replace, so the display process never reads half a file) and pushes the total, or two short
// rows, to a serial pole display when one is configured. The pole's settings come from the small
// device cache "display_device.json" (written when the display settings are saved), so a cart
// change never reads the database.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::customer_display_bus {

inline constexpr std::string_view DISPLAY_STATE_FILE = "customer_display.json";
inline constexpr std::string_view DISPLAY_STATE_TEMP_FILE = "customer_display.tmp";
inline constexpr std::string_view DISPLAY_DEVICE_FILE = "display_device.json";

// The files in the current data directory.
std::filesystem::path display_state_path();
std::filesystem::path display_device_path();

struct DisplayLine {
    std::int64_t product_id = 0;
    std::string name;
    std::int64_t qty = 0;               // pieces, or grams for weighed goods
    std::int64_t unit_price_minor = 0;  // per piece, or per kilogram
    std::int64_t line_total_minor = 0;
    std::optional<std::string> image_path;
    std::string qty_label;

    bool operator==(const DisplayLine&) const = default;
};

struct DisplayState {
    std::string shop_name = "TAVRIN";
    std::string language = "pt";
    std::string currency_code = "MZN";
    std::int64_t subtotal_minor = 0;
    std::int64_t tax_minor = 0;
    std::int64_t discount_minor = 0;  // with the flag below, the display shows the till's totals rows
    bool tax_inclusive = false;
    std::int64_t total_minor = 0;
    std::optional<std::int64_t> focus_product_id;
    bool thank_you = false;
    std::vector<DisplayLine> lines;

    bool operator==(const DisplayState&) const = default;

    // The eleven members in field order, lines as objects of their seven members.
    nlohmann::ordered_json to_dict() const;
    // Throws std::invalid_argument for a value that cannot become its field, an unknown or missing
    // line member, or a value that is not an object.
    static DisplayState from_dict(const nlohmann::json& value);
};

// The snapshot text: one member or array element per line, no indentation, UTF-8 unescaped.
std::string snapshot_text(const DisplayState& state);

// Writes the snapshot (errors reach the caller; the old file then stays), then pushes the pole
// display (every failure there is silent).
void publish_display_state(const DisplayState& state);

// The snapshot on file, or the default state when it is missing or cannot be read or understood.
DisplayState read_display_state();

// Publishes an empty cart with these three fields.
void clear_display_state(std::string_view shop_name = "TAVRIN", std::string_view language = "pt",
                         std::string_view currency_code = "MZN");

// The device cache as one compact line: {"enabled": true, "mode": ..., "format": ...,
// "port": ..., "baudrate": ...}. Written directly; an operating-system error is ignored.
void write_display_device_cache(bool enabled, std::string_view mode, std::string_view port, int baudrate,
                                std::string_view format = "numeric");
std::string display_device_cache_text(bool enabled, std::string_view mode, std::string_view port, int baudrate,
                                      std::string_view format = "numeric");

// The device cache, or an empty object when missing or unreadable.
nlohmann::json read_display_device_cache();

}  // namespace tavrin::services::customer_display_bus
