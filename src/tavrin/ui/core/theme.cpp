/*
 * Turns stored theme ids and colour-mode texts into known values, and derives from a palette the
 * colour tokens that widgets draw with. apply_theme_state settles palette and preference, resolves
 * light or dark and hands over to apply_palette, which has tokens_of pick the light or dark set
 * and shift weak colours until they read. The result sits in one static ThemeState guarded by
 * state_mutex, and the getters return copies from it. That mutex is not recursive, so code holding
 * it must not call those getters.
 */
#include "tavrin/ui/core/theme.hpp"

#include "tavrin/utils/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <set>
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
    // The match is returned as the table's own view; a view of `value` would dangle once this
    // function returns.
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

struct Rgb {
    int r, g, b;
};

Rgb parse(std::string_view hex) {
    // Two hex digits starting at `at`: "#1A8A7A" gives 26, 138 and 122. A text that is not seven
    // characters long counts as black, while a pair that does not start with a hex digit makes
    // std::stoi throw.
    auto part = [&](std::size_t at) { return std::stoi(std::string(hex.substr(at, 2)), nullptr, 16); };
    return hex.size() == 7 ? Rgb{part(1), part(3), part(5)} : Rgb{0, 0, 0};
}

double luminance(Rgb c) {
    // Undoes the sRGB curve, since luminance adds up only in linear light. The three weights sum
    // to 1, so black gives 0 and white gives 1.
    auto channel = [](int v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double ratio(Rgb a, Rgb b) {
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White against
    // black is 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Made colours live as long as the program: the tokens are string_views.
std::string_view keep(Rgb c) {
    static std::mutex mutex;
    static std::set<std::string> texts;
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
    std::lock_guard lock(mutex);
    // A std::set never moves its elements, so a view handed out earlier survives later inserts,
    // and a colour made twice yields the same stored text. The buffer holds exactly "#RRGGBB" and
    // the terminator, which needs channels within 0 to 255.
    return *texts.insert(buf).first;
}

// `fg` moved towards black (darker) or white until it reaches `min` against every background; the
// colour itself when it already does.
std::string_view readable(std::string_view fg, std::initializer_list<std::string_view> backgrounds, double min,
                          bool darker) {
    const Rgb start = parse(fg);
    auto ok = [&](Rgb c) {
        for (std::string_view bg : backgrounds) {
            if (ratio(c, parse(bg)) < min) return false;
        }
        return true;
    };
    if (ok(start)) return fg;
    for (int step = 1; step <= 100; ++step) {
        // Each step blends from the starting colour, not from the previous step, so rounding does
        // not add up: at step 10 towards black a channel of 226 becomes 203. The first step that
        // passes wins, which keeps the change small.
        const double k = step / 100.0;
        const int target = darker ? 0 : 255;
        const Rgb c{static_cast<int>(std::lround(start.r + (target - start.r) * k)),
                    static_cast<int>(std::lround(start.g + (target - start.g) * k)),
                    static_cast<int>(std::lround(start.b + (target - start.b) * k))};
        if (ok(c)) return keep(c);
    }
    // Step 100 has already tried pure black or white, so this is reached when even that misses
    // `min` on some background.
    return darker ? "#000000" : "#FFFFFF";
}

// White on a filled colour when it reads, else the darkest surface.
std::string_view on_fill(std::string_view fill, std::string_view dark_surface) {
    // Coastal's dark primary "#2BB8A5" gives white only about 2.5:1, so the text on it takes the
    // dark surface.
    return ratio(parse("#FFFFFF"), parse(fill)) >= MIN_TEXT_CONTRAST ? std::string_view("#FFFFFF") : dark_surface;
}

struct ThemeState {
    const ThemePalette* palette = &THEMES.front();
    std::string_view preference = DEFAULT_COLOR_MODE;
    // The resolved answer; `preference` may still say "system" while this holds what that came to.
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
    // Held to readable contrast (see Tokens). In light mode PRIMARY also carries white text.
    const bool lighten = dark;
    // The surfaces must be in place before this point, because each colour is measured against
    // them. Light mode darkens and dark mode lightens, each moving away from its backgrounds.
    t.muted = readable(t.muted, {t.surface, t.surface_alt, t.card}, MIN_TEXT_CONTRAST, !lighten);
    t.primary = dark ? readable(t.primary, {t.surface, t.card}, MIN_TEXT_CONTRAST, false)
                     : readable(t.primary, {t.surface, t.card, "#FFFFFF"}, MIN_TEXT_CONTRAST, true);
    t.danger = readable(t.danger, {t.surface, t.card, t.danger_bg}, MIN_TEXT_CONTRAST, !lighten);
    t.success = readable(t.success, {t.surface, t.card, t.success_bg}, MIN_TEXT_CONTRAST, !lighten);
    // The edge starts from surface_alt and moves only as far as needed: coastal's "#E2E8ED" has
    // about 1.2:1 on a white card, short of 1.5, so it is darkened.
    t.outline = readable(t.surface_alt, {t.card, t.surface}, MIN_EDGE_CONTRAST, !lighten);
    const std::string_view darkest = dark ? t.surface : std::string_view(p.surface_dark);
    // The text colours come last because they depend on the fills after adjustment, not on the
    // palette's own values.
    t.on_primary = on_fill(t.primary, darkest);
    t.on_danger = on_fill(t.danger, darkest);
    t.on_success = on_fill(t.success, darkest);
    return t;
}

// Written on the GUI thread; the mutex only keeps a reader on another thread from seeing a torn
// copy.
std::mutex state_mutex;
// Call with state_mutex held. The first call builds the coastal light tokens, so a reader gets
// usable colours even before any palette is applied.
ThemeState& state() {
    static ThemeState s{&THEMES.front(), DEFAULT_COLOR_MODE, false, tokens_of(THEMES.front(), false)};
    return s;
}

}  // namespace

double contrast_ratio(std::string_view a, std::string_view b) { return ratio(parse(a), parse(b)); }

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
    // Only the address is kept, so the palette must outlive its use here, as the entries of THEMES
    // do. Pointer, flag and tokens change under one lock, so a reader never gets the tokens of one
    // palette with the id of another.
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
    // Only an absent mode keeps the active preference; an empty text is normalised to "light",
    // unlike in next_color_mode, where empty also means the active one.
    const std::string_view preference = normalize_color_mode(mode ? mode : std::optional(current_color_mode()));
    {
        // The block ends the lock before apply_palette takes it again; holding it across that call
        // would deadlock.
        std::lock_guard lock(state_mutex);
        state().preference = preference;
    }
    apply_palette(palette, resolve_color_mode(preference, platform_dark) == "dark");
    return palette.id;
}

std::string_view next_color_mode(std::optional<std::string_view> mode) {
    // Unknown text is normalised to "light" first, so the toggle moves on from it to "dark".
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
    // In C++ the remainder of a negative number is negative or zero, hence the added n: with 8
    // colours, -9 gives -1, then 7, while 10 gives 2.
    return CHART_COLORS[static_cast<std::size_t>(((index % n) + n) % n)];
}

}  // namespace tavrin::ui::theme
