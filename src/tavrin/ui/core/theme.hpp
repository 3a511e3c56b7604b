// Colour palettes and colour modes of the user interface, as far as the core needs them: the
// settings store keeps only known palette ids and modes, and the backend choice asks whether it
// runs on a phone or tablet. No GUI toolkit here; the widgets read these records when they build.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tavrin::ui::theme {

// One palette: a light set and a dark set of colours, each "#RRGGBB". The fields from `success`
// on carry the common values, which a palette overrides only where it differs.
struct ThemePalette {
    std::string_view id;
    std::string_view name_key;  // translation key: "settings.theme_" + id
    // Light set.
    std::string_view primary;
    std::string_view primary_dark;
    std::string_view accent;
    std::string_view surface;
    std::string_view surface_alt;
    std::string_view card;
    std::string_view ink;
    std::string_view muted;
    std::string_view success = "#15803D";
    std::string_view danger = "#B91C1C";
    std::string_view success_bg = "#ECFDF5";
    std::string_view danger_bg = "#FEF2F2";
    std::string_view primary_soft = "#CCFBF1";
    // Dark set.
    std::string_view surface_dark = "#0B1620";
    std::string_view surface_alt_dark = "#152536";
    std::string_view card_dark = "#132433";
    std::string_view ink_dark = "#E8EEF2";
    std::string_view muted_dark = "#8A9BA8";
    std::string_view success_dark = "#4ADE80";
    std::string_view danger_dark = "#F87171";
    std::string_view success_bg_dark = "#0F2A1F";
    std::string_view danger_bg_dark = "#2A1518";
    std::string_view primary_soft_dark = "#0F3D38";
    // The brighter primary used on dark backgrounds; without one, `primary` serves there too.
    std::optional<std::string_view> primary_on_dark = std::nullopt;
};

inline constexpr std::string_view DEFAULT_THEME_ID = "coastal";
inline constexpr std::string_view DEFAULT_COLOR_MODE = "light";

// The six palettes in the order the settings screen offers them; "coastal" first.
inline constexpr std::array<ThemePalette, 6> THEMES = {{
    {.id = "coastal",
     .name_key = "settings.theme_coastal",
     .primary = "#1A8A7A",
     .primary_dark = "#0F2C3D",
     .accent = "#1A8A7A",
     .surface = "#EEF2F4",
     .surface_alt = "#E2E8ED",
     .card = "#FFFFFF",
     .ink = "#0A1A22",
     .muted = "#5A6B75",
     .primary_on_dark = "#2BB8A5"},
    {.id = "graphite",
     .name_key = "settings.theme_graphite",
     .primary = "#3B6EA5",
     .primary_dark = "#1E293B",
     .accent = "#3B6EA5",
     .surface = "#F1F5F9",
     .surface_alt = "#E2E8F0",
     .card = "#FFFFFF",
     .ink = "#0F172A",
     .muted = "#64748B",
     .primary_soft = "#DBEAFE",
     .surface_dark = "#0F1419",
     .surface_alt_dark = "#1A2330",
     .card_dark = "#16202C",
     .ink_dark = "#E2E8F0",
     .muted_dark = "#94A3B8",
     .primary_soft_dark = "#1E3A5F",
     .primary_on_dark = "#5B9BD5"},
    {.id = "marine",
     .name_key = "settings.theme_marine",
     .primary = "#0E7490",
     .primary_dark = "#0C4A6E",
     .accent = "#0891B2",
     .surface = "#F0F9FF",
     .surface_alt = "#E0F2FE",
     .card = "#FFFFFF",
     .ink = "#082F49",
     .muted = "#51748A",
     .success_bg = "#ECFEFF",
     .primary_soft = "#CFFAFE",
     .surface_dark = "#06141C",
     .surface_alt_dark = "#0E2430",
     .card_dark = "#0C1F2A",
     .ink_dark = "#E0F2FE",
     .muted_dark = "#7BA3B8",
     .primary_soft_dark = "#0A3A48",
     .primary_on_dark = "#22D3EE"},
    {.id = "orchard",
     .name_key = "settings.theme_orchard",
     .primary = "#3F6F4F",
     .primary_dark = "#1B2E22",
     .accent = "#4F7A5C",
     .surface = "#F3F6F2",
     .surface_alt = "#E4EBE3",
     .card = "#FFFFFF",
     .ink = "#14201A",
     .muted = "#5C6B61",
     .success_bg = "#F0FDF4",
     .primary_soft = "#DCFCE7",
     .surface_dark = "#0C1410",
     .surface_alt_dark = "#17241C",
     .card_dark = "#142019",
     .ink_dark = "#E4EBE3",
     .muted_dark = "#8A9A8E",
     .primary_soft_dark = "#1A3324",
     .primary_on_dark = "#6BB87E"},
    {.id = "ember",
     .name_key = "settings.theme_ember",
     .primary = "#B45309",
     .primary_dark = "#1C1917",
     .accent = "#C2410C",
     .surface = "#F8FAFC",
     .surface_alt = "#E7E5E4",
     .card = "#FFFFFF",
     .ink = "#1C1917",
     .muted = "#78716C",
     .primary_soft = "#FFEDD5",
     .surface_dark = "#12100E",
     .surface_alt_dark = "#221F1C",
     .card_dark = "#1C1917",
     .ink_dark = "#F5F5F4",
     .muted_dark = "#A8A29E",
     .primary_soft_dark = "#3D2410",
     .primary_on_dark = "#F59E0B"},
    {.id = "ink",
     .name_key = "settings.theme_ink",
     .primary = "#334155",
     .primary_dark = "#0F172A",
     .accent = "#475569",
     .surface = "#F8FAFC",
     .surface_alt = "#E2E8F0",
     .card = "#FFFFFF",
     .ink = "#020617",
     .muted = "#64748B",
     .success_bg = "#F0FDF4",
     .primary_soft = "#E2E8F0",
     .surface_dark = "#020617",
     .surface_alt_dark = "#0F172A",
     .card_dark = "#111827",
     .ink_dark = "#F1F5F9",
     .muted_dark = "#94A3B8",
     .primary_soft_dark = "#1E293B",
     .primary_on_dark = "#94A3B8"},
}};

// The palette with this id; an empty or unknown id (compared exactly) gives "coastal".
const ThemePalette& get_theme(std::string_view id);

// The mode text trimmed and lower-cased when it is "light", "dark" or "system"; anything else,
// empty or absent included, gives "light". The result refers to static storage.
std::string_view normalize_color_mode(std::optional<std::string_view> mode);

// True for a phone or tablet runtime: the platform name (trimmed, any case) "android",
// "android_tv" or "ios". Desktop platforms, "web" (a page in a browser) and no platform at all
// count as desktop.
bool is_mobile_platform(std::optional<std::string_view> platform = std::nullopt);

// ---- Active colour tokens ----
// The process-wide colours every screen reads when it builds its controls. They start as the
// "coastal" light set and change only through apply_palette / apply_theme_state; widgets never
// name a colour of their own (the boot chrome and the loader tint excepted, below).
// The palette's colours are held to readable contrast when the tokens are made: MUTED reaches
// 4.5:1 on SURFACE, SURFACE_ALT and CARD; PRIMARY on SURFACE and CARD (and, in light mode, under
// white text); OUTLINE (the edge of fields, cards and tiles) 1.5:1 on CARD and SURFACE; the ON_
// colours are the text drawn on a filled PRIMARY, DANGER or SUCCESS (white, or the dark surface
// where white is not readable).
struct Tokens {
    std::string_view primary, primary_dark, accent, surface, surface_alt, card, ink, muted, success, danger, success_bg,
        danger_bg, primary_soft, navy, outline, on_primary, on_danger, on_success;
};

// The WCAG contrast ratio of two "#RRGGBB" colours (1 to 21).
double contrast_ratio(std::string_view a, std::string_view b);
// The text contrast every pair of tokens that draws text must reach.
inline constexpr double MIN_TEXT_CONTRAST = 4.5;
inline constexpr double MIN_EDGE_CONTRAST = 1.5;

// Fixed colours that do not follow the palette: the boot window and splash, and the tint of a
// loader asked for without a colour.
inline constexpr std::string_view BOOT_COLOR = "#0F2C3D";
inline constexpr std::string_view LOADER_TINT = "#1A8A7A";

// Series colours of charts, the same under every palette and mode.
inline constexpr std::array<std::string_view, 8> CHART_COLORS = {
    "#1A8A7A", "#3B82A0", "#C4782A", "#4F7CAC", "#B85C5C", "#5B8A6E", "#7A6B8A", "#2A9B8A",
};

// The active tokens (a copy; safe to keep).
Tokens tokens();
std::string_view current_theme_id();
// The active preference ("light", "dark" or "system"), not the resolved mode.
std::string_view current_color_mode();
// The resolved mode of the last apply: "light" or "dark".
std::string_view resolved_color_mode();
bool is_dark();

// Rewrites the tokens from the palette's light or dark set and makes it the active palette.
void apply_palette(const ThemePalette& palette, bool dark = false);

// "light" and "dark" resolve to themselves; "system" to "dark" exactly when the platform says
// it is dark (none: it cannot tell, which counts as light).
std::string_view resolve_color_mode(std::optional<std::string_view> preference, std::optional<bool> platform_dark);

// The palette of `theme_id` (the active one when none or empty) with the preference `mode`
// (the active preference when none; normalised, so "" is "light"), resolved against the
// platform, applied; returns the palette id. The preference becomes the active one.
std::string_view apply_theme_state(std::optional<std::string_view> theme_id, std::optional<std::string_view> mode,
                                   std::optional<bool> platform_dark);

// The toggle's cycle light -> dark -> system -> light, from `mode` (the active preference when
// none or empty).
std::string_view next_color_mode(std::optional<std::string_view> mode = std::nullopt);
// The Material icon of the toggle for a mode: dark_mode, brightness_auto or light_mode.
std::string_view color_mode_icon(std::optional<std::string_view> mode = std::nullopt);
// CHART_COLORS at index modulo 8 (never negative: -1 gives the last).
std::string_view chart_color(long index);

}  // namespace tavrin::ui::theme
