// The serial pole display beside the till: an amount or up to four short rows, each write
// clearing it first. Below both the printer settings, which offer a test write, and the
// customer display bus, which pushes the cart's total.
//
// Best effort like every hardware output: the writes return true or false, log to
// "tavrin.printing" at debug level and never throw. The port is opened for each write and
// closed again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::pole_display {

inline constexpr char POLE_CLEAR = '\x0c';

// The amount for a numeric pole display: places clamped to 0..4, a negative amount as 0, cut to
// its last `width` characters or right-aligned with blanks to `width` (width <= 0: unchanged).
std::string format_price_display(std::int64_t amount_minor, int decimal_places = 2, int width = 8);

// Form feed, then the amount text (digits, blanks and points only, trimmed; "0.00" when empty).
bool send_price_display(std::string_view amount_text, std::string_view port, int baudrate = 9600);

// Form feed, then up to four rows of at most 40 characters joined by CR LF in code page 850.
bool send_text_display(const std::vector<std::string>& rows, std::string_view port, int baudrate = 9600);
// A single text is one row, sent whole.
bool send_text_display(std::string_view text, std::string_view port, int baudrate = 9600);

}  // namespace tavrin::services::pole_display
