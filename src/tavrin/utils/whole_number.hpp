// A decimal whole number read from stored or typed text, for settings and addresses alike.
#pragma once

#include "tavrin/utils/text.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavrin::utils::text {

// Blanks around it and a leading '+' are allowed; anything else that is not digits (after an
// optional '-') is none.
inline std::optional<long long> parse_whole(std::string_view raw) {
    std::string_view s = trim(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace tavrin::utils::text
