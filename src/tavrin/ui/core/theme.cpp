#include "tavrin/ui/core/theme.hpp"

#include <algorithm>
#include <string>

namespace tavrin::ui::theme {

namespace {

bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// ASCII trim and lower case: the values compared here are all ASCII words.
std::string trimmed_lower(std::string_view text) {
    while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank_char(text.back())) text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

}  // namespace

const ThemePalette& get_theme(std::string_view id) {
    for (const ThemePalette& palette : THEMES) {
        if (palette.id == id) return palette;
    }
    return THEMES.front();  // "coastal"
}

std::string_view normalize_color_mode(std::optional<std::string_view> mode) {
    static constexpr std::array<std::string_view, 3> MODES = {"light", "dark", "system"};
    if (!mode) return DEFAULT_COLOR_MODE;
    const std::string value = trimmed_lower(*mode);
    for (std::string_view known : MODES) {
        if (value == known) return known;
    }
    return DEFAULT_COLOR_MODE;
}

bool is_mobile_platform(std::optional<std::string_view> platform) {
    if (!platform) return false;
    const std::string value = trimmed_lower(*platform);
    return value == "android" || value == "android_tv" || value == "ios";
}

}  // namespace tavrin::ui::theme
