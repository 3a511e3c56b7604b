#include "tavrin/ui/core/theme.hpp"

#include "tavrin/utils/text.hpp"

#include <string>

namespace tavrin::ui::theme {

const ThemePalette& get_theme(std::string_view id) {
    for (const ThemePalette& palette : THEMES) {
        if (palette.id == id) return palette;
    }
    return THEMES.front();  // "coastal"
}

std::string_view normalize_color_mode(std::optional<std::string_view> mode) {
    static constexpr std::array<std::string_view, 3> MODES = {"light", "dark", "system"};
    if (!mode) return DEFAULT_COLOR_MODE;
    const std::string value = utils::text::trimmed_lower(*mode);
    for (std::string_view known : MODES) {
        if (value == known) return known;
    }
    return DEFAULT_COLOR_MODE;
}

bool is_mobile_platform(std::optional<std::string_view> platform) {
    if (!platform) return false;
    const std::string value = utils::text::trimmed_lower(*platform);
    return value == "android" || value == "android_tv" || value == "ios";
}

}  // namespace tavrin::ui::theme
