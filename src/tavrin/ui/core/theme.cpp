#include "tavrin/ui/core/theme.hpp"

#include "tavrin/utils/text.hpp"

#include <mutex>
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


namespace {

struct ThemeState {
    const ThemePalette* palette = &THEMES.front();
    std::string_view preference = DEFAULT_COLOR_MODE;
    bool dark = false;
    Tokens tokens{};
};

Tokens tokens_of(const ThemePalette& p, bool dark) {
    Tokens t;
    t.primary = dark ? p.primary_on_dark.value_or(p.primary) : p.primary;
    t.primary_dark = p.primary_dark;
    t.accent = p.accent;
    t.surface = dark ? p.surface_dark : p.surface;
    t.surface_alt = dark ? p.surface_alt_dark : p.surface_alt;
    t.card = dark ? p.card_dark : p.card;
    t.ink = dark ? p.ink_dark : p.ink;
    t.muted = dark ? p.muted_dark : p.muted;
    t.success = dark ? p.success_dark : p.success;
    t.danger = dark ? p.danger_dark : p.danger;
    t.success_bg = dark ? p.success_bg_dark : p.success_bg;
    t.danger_bg = dark ? p.danger_bg_dark : p.danger_bg;
    t.primary_soft = dark ? p.primary_soft_dark : p.primary_soft;
    t.navy = p.primary_dark;
    return t;
}

// Written on the GUI thread; the mutex only keeps a reader on another thread from seeing a torn
// copy.
std::mutex state_mutex;
ThemeState& state() {
    static ThemeState s{&THEMES.front(), DEFAULT_COLOR_MODE, false, tokens_of(THEMES.front(), false)};
    return s;
}

}  // namespace

Tokens tokens() {
    std::lock_guard lock(state_mutex);
    return state().tokens;
}
std::string_view current_theme_id() {
    std::lock_guard lock(state_mutex);
    return state().palette->id;
}
std::string_view current_color_mode() {
    std::lock_guard lock(state_mutex);
    return state().preference;
}
std::string_view resolved_color_mode() { return is_dark() ? "dark" : "light"; }
bool is_dark() {
    std::lock_guard lock(state_mutex);
    return state().dark;
}

void apply_palette(const ThemePalette& palette, bool dark) {
    std::lock_guard lock(state_mutex);
    state().palette = &palette;
    state().dark = dark;
    state().tokens = tokens_of(palette, dark);
}

std::string_view resolve_color_mode(std::optional<std::string_view> preference, std::optional<bool> platform_dark) {
    const std::string_view mode = normalize_color_mode(preference);
    if (mode != "system") return mode;
    return platform_dark.value_or(false) ? "dark" : "light";
}

std::string_view apply_theme_state(std::optional<std::string_view> theme_id, std::optional<std::string_view> mode,
                                   std::optional<bool> platform_dark) {
    const ThemePalette& palette =
        (theme_id && !theme_id->empty()) ? get_theme(*theme_id) : get_theme(current_theme_id());
    const std::string_view preference = normalize_color_mode(mode ? mode : std::optional(current_color_mode()));
    {
        std::lock_guard lock(state_mutex);
        state().preference = preference;
    }
    apply_palette(palette, resolve_color_mode(preference, platform_dark) == "dark");
    return palette.id;
}

std::string_view next_color_mode(std::optional<std::string_view> mode) {
    const std::string_view from =
        normalize_color_mode((mode && !mode->empty()) ? mode : std::optional(current_color_mode()));
    if (from == "light") return "dark";
    if (from == "dark") return "system";
    return "light";
}

std::string_view color_mode_icon(std::optional<std::string_view> mode) {
    const std::string_view m =
        normalize_color_mode((mode && !mode->empty()) ? mode : std::optional(current_color_mode()));
    if (m == "dark") return "dark_mode";
    if (m == "system") return "brightness_auto";
    return "light_mode";
}

std::string_view chart_color(long index) {
    const long n = static_cast<long>(CHART_COLORS.size());
    return CHART_COLORS[static_cast<std::size_t>(((index % n) + n) % n)];
}

}  // namespace tavrin::ui::theme
