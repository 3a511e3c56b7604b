/*
 * Checks the palette table, the lookups that turn loose input into a known theme, colour mode or
 * platform answer, and the colour tokens computed from them. The plain tests read constants and
 * call functions by argument, so they need no set-up. The fixture tests go through process-wide
 * state instead: apply_theme_state stores a theme and a mode preference, and tokens, is_dark and
 * the current_ and resolved_ getters then answer from it. An argument of nullopt there means "keep
 * what is stored", so the order of the calls within a test matters.
 */
#include "tavrin/ui/core/theme.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace theme = tavrin::ui::theme;

namespace {

// Accepts exactly "#RRGGBB" in either letter case. The size test comes first, so an empty view is
// refused before c[0] is read, and the short "#FFF" form fails on its length of 4.
bool is_hex_colour(std::string_view c) {
    if (c.size() != 7 || c[0] != '#') return false;
    for (char ch : c.substr(1)) {
        const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
        if (!hex) return false;
    }
    return true;
}

// Lists the 23 colours checked without an optional test; primary_on_dark is left out because it is
// an optional and the caller checks it separately. The views refer to the palette's text, so the
// palette must outlive the result. A colour added to ThemePalette is not format-checked until it
// is added here too.
std::vector<std::string_view> colours(const theme::ThemePalette& p) {
    return {p.primary,      p.primary_dark,     p.accent,        p.surface,      p.surface_alt,
            p.card,         p.ink,              p.muted,         p.success,      p.danger,
            p.success_bg,   p.danger_bg,        p.primary_soft,  p.surface_dark, p.surface_alt_dark,
            p.card_dark,    p.ink_dark,         p.muted_dark,    p.success_dark, p.danger_dark,
            p.success_bg_dark, p.danger_bg_dark, p.primary_soft_dark};
}

}  // namespace

TEST(Theme, TableHasSixWellFormedPalettesInOfferOrder) {
    const std::vector<std::string_view> expected_ids = {"coastal", "graphite", "marine", "orchard", "ember", "ink"};
    // Must stop the test on a mismatch: the loop below indexes THEMES by the expected count and
    // would run past the end of a shorter table.
    ASSERT_EQ(theme::THEMES.size(), expected_ids.size());
    for (std::size_t i = 0; i < expected_ids.size(); ++i) {
        const theme::ThemePalette& p = theme::THEMES[i];
        SCOPED_TRACE(std::string(p.id));
        EXPECT_EQ(p.id, expected_ids[i]);
        // The translation key is tied to the id, so "ember" needs "settings.theme_ember"; renaming
        // an id means renaming its key as well.
        EXPECT_EQ(p.name_key, "settings.theme_" + std::string(p.id));
        for (std::string_view c : colours(p)) EXPECT_TRUE(is_hex_colour(c)) << c;
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(p.primary_on_dark.has_value());
        EXPECT_TRUE(is_hex_colour(*p.primary_on_dark));
    }
    EXPECT_EQ(theme::DEFAULT_THEME_ID, "coastal");
    EXPECT_EQ(theme::DEFAULT_COLOR_MODE, "light");
}

TEST(Theme, PalettesCarryTheirOwnDarkSetAndSharedDefaults) {
    const theme::ThemePalette& ember = theme::get_theme("ember");
    EXPECT_EQ(*ember.primary_on_dark, "#F59E0B");
    // Despite its name, primary_dark is not the primary of dark mode. That is primary_on_dark,
    // which the ember token test below finds as the primary in force.
    EXPECT_EQ(ember.primary_dark, "#1C1917");
    EXPECT_EQ(ember.surface_dark, "#12100E");
    EXPECT_EQ(ember.card_dark, "#1C1917");
    EXPECT_EQ(ember.danger_dark, "#F87171");

    const theme::ThemePalette& coastal = theme::get_theme("coastal");
    EXPECT_EQ(coastal.primary, "#1A8A7A");
    EXPECT_EQ(coastal.primary_dark, "#0F2C3D");
    EXPECT_EQ(coastal.surface_dark, "#0B1620");
    EXPECT_EQ(*coastal.primary_on_dark, "#2BB8A5");

    // The palettes that name their own value keep it; the others share the common one.
    EXPECT_EQ(theme::get_theme("marine").success_bg, "#ECFEFF");
    EXPECT_EQ(theme::get_theme("graphite").success_bg, "#ECFDF5");
    EXPECT_EQ(theme::get_theme("ink").surface_dark, "#020617");
}

TEST(Theme, GetThemeFallsBackToCoastal) {
    const struct {
        std::string_view id;
        std::string_view expected;
    } cases[] = {
        {"graphite", "graphite"}, {"ink", "ink"},         {"", "coastal"},
        {"sunset", "coastal"},    {"Ember", "coastal"},   {" ember", "coastal"},
    };
    // Ids are matched exactly: "Ember" and " ember" both end at coastal, as neither case nor
    // blanks are forgiven. Colour modes are treated more loosely in the next test.
    for (const auto& c : cases) {
        EXPECT_EQ(theme::get_theme(c.id).id, c.expected) << "id '" << c.id << "'";
    }
}

TEST(Theme, NormalizeColorMode) {
    const struct {
        std::optional<std::string_view> in;
        std::string_view expected;
    } cases[] = {
        {"dark", "dark"},      {"  DaRK \t", "dark"}, {"System", "system"}, {"light", "light"},
        {"", "light"},         {"   ", "light"},      {std::nullopt, "light"}, {"night", "light"},
        {"dark mode", "light"},
    };
    // Blanks around the word and letter case are ignored, so "  DaRK \t" gives "dark", but the
    // whole word must match: "dark mode" falls back to "light", as do empty, blank and absent
    // values.
    for (const auto& c : cases) {
        EXPECT_EQ(theme::normalize_color_mode(c.in), c.expected) << "mode '" << c.in.value_or("<none>") << "'";
    }
}

TEST(Theme, IsMobilePlatform) {
    const struct {
        std::optional<std::string_view> platform;
        bool mobile;
    } cases[] = {
        {"android", true}, {" Android_TV ", true}, {"iOS", true},   {"windows", false},
        {"linux", false},  {"macos", false},       {"web", false},  {"", false},
        {std::nullopt, false},
    };
    // " Android_TV " counts as mobile, so a comparison for equality with "android" would not be
    // enough, even after trimming and lowering the case.
    for (const auto& c : cases) {
        EXPECT_EQ(theme::is_mobile_platform(c.platform), c.mobile) << c.platform.value_or("<none>");
    }
    EXPECT_FALSE(theme::is_mobile_platform());
}

// The token state is process-wide: each test starts from the coastal light set.
class ThemeTokens : public ::testing::Test {
protected:
    // Names the mode outright, since nullopt would keep the preference the previous test left
    // behind.
    void SetUp() override { theme::apply_theme_state("coastal", "light", std::nullopt); }
    // Resets again so that tests outside this fixture, run later in the same process, do not
    // inherit a dark or foreign palette.
    void TearDown() override { theme::apply_theme_state("coastal", "light", std::nullopt); }
};

TEST_F(ThemeTokens, EmberDarkTakesTheDarkSetAndTheBrighterPrimary) {
    EXPECT_EQ(theme::apply_theme_state("ember", "dark", std::nullopt), "ember");
    const theme::Tokens t = theme::tokens();
    EXPECT_EQ(t.primary, "#F59E0B");
    EXPECT_EQ(t.primary_dark, "#1C1917");
    EXPECT_EQ(t.surface, "#12100E");
    EXPECT_EQ(t.card, "#1C1917");
    EXPECT_EQ(t.danger, "#F87171");
    EXPECT_EQ(t.navy, "#1C1917");
    EXPECT_TRUE(theme::is_dark());
    // Back to light: the light set, not a leftover of the dark one.
    theme::apply_theme_state(std::nullopt, "light", std::nullopt);
    // The theme was passed as nullopt, so this is ember's own light primary and not coastal's
    // "#1A8A7A".
    EXPECT_EQ(theme::tokens().primary, "#B45309");
    EXPECT_EQ(theme::tokens().surface, "#F8FAFC");
    EXPECT_FALSE(theme::is_dark());
}

TEST_F(ThemeTokens, ThemeWithoutModeKeepsTheLastPreferenceAndEmptyModeIsLight) {
    theme::apply_theme_state("marine", "dark", std::nullopt);
    theme::apply_theme_state("graphite", std::nullopt, std::nullopt);
    EXPECT_EQ(theme::current_theme_id(), "graphite");
    EXPECT_EQ(theme::current_color_mode(), "dark");
    // The surface is graphite's dark one, which shows that the kept preference also drove the new
    // colours and was not merely remembered.
    EXPECT_EQ(theme::tokens().surface, "#0F1419");
    // An empty mode is a given value that normalizes to "light", unlike nullopt, which keeps
    // "dark" as seen above.
    theme::apply_theme_state(std::nullopt, "", std::nullopt);
    EXPECT_EQ(theme::current_color_mode(), "light");
    EXPECT_EQ(theme::current_theme_id(), "graphite");
    // An unknown id falls back to coastal.
    EXPECT_EQ(theme::apply_theme_state("neon", std::nullopt, std::nullopt), "coastal");
}

TEST_F(ThemeTokens, SystemFollowsThePlatformAndCountsUnknownAsLight) {
    EXPECT_EQ(theme::resolve_color_mode("system", true), "dark");
    EXPECT_EQ(theme::resolve_color_mode("system", false), "light");
    EXPECT_EQ(theme::resolve_color_mode("system", std::nullopt), "light");
    // The platform flag counts only for "system"; an explicit dark stays dark although the
    // platform says light.
    EXPECT_EQ(theme::resolve_color_mode(" DARK ", false), "dark");
    theme::apply_theme_state("coastal", "system", true);
    // The preference stays "system" while the resolved mode is "dark". The primary then becomes
    // coastal's primary_on_dark, "#2BB8A5", in place of "#1A8A7A".
    EXPECT_EQ(theme::current_color_mode(), "system");
    EXPECT_EQ(theme::resolved_color_mode(), "dark");
    EXPECT_EQ(theme::tokens().primary, "#2BB8A5");
}

TEST_F(ThemeTokens, ToggleCycleIconsAndChartColours) {
    EXPECT_EQ(theme::next_color_mode("light"), "dark");
    EXPECT_EQ(theme::next_color_mode("dark"), "system");
    EXPECT_EQ(theme::next_color_mode("system"), "light");
    EXPECT_EQ(theme::next_color_mode("sepia"), "dark");  // read as light
    theme::apply_theme_state(std::nullopt, "system", std::nullopt);
    // Without an argument the step starts from the stored preference, "system", and gives "light".
    // Starting from the resolved mode, which is light here, would give "dark".
    EXPECT_EQ(theme::next_color_mode(), "light");
    EXPECT_EQ(theme::color_mode_icon("dark"), "dark_mode");
    EXPECT_EQ(theme::color_mode_icon("system"), "brightness_auto");
    EXPECT_EQ(theme::color_mode_icon("x"), "light_mode");
    EXPECT_EQ(theme::chart_color(0), "#1A8A7A");
    EXPECT_EQ(theme::chart_color(9), "#3B82A0");
    // A negative index is valid input and still yields a colour.
    EXPECT_EQ(theme::chart_color(-1), "#2A9B8A");
}

// Every palette, light and dark: the text of each pair of tokens that draws text reads at 4.5:1
// or more, and the edge of fields, cards and tiles stands out from the card and the surface.
TEST_F(ThemeTokens, EveryPaletteKeepsTextReadableAndEdgesVisible) {
    for (const theme::ThemePalette& palette : theme::THEMES) {
        for (const char* mode : {"light", "dark"}) {
            theme::apply_theme_state(palette.id, mode, std::nullopt);
            // A local copy that outlives the pairs below, whose string views may point into it. It
            // has to be taken after apply_theme_state, or it would hold the colours of the
            // previous round.
            const theme::Tokens t = theme::tokens();
            const struct {
                const char* what;
                std::string_view text, background;
            } pairs[] = {
                {"ink on surface", t.ink, t.surface},
                {"ink on card", t.ink, t.card},
                {"muted on card", t.muted, t.card},
                {"muted on surface", t.muted, t.surface},
                {"muted on surface_alt", t.muted, t.surface_alt},
                {"primary on card", t.primary, t.card},
                {"primary on surface", t.primary, t.surface},
                {"danger on card", t.danger, t.card},
                {"success on its bar", t.success, t.success_bg},
                {"danger on its bar", t.danger, t.danger_bg},
                {"ink on primary_soft", t.ink, t.primary_soft},
                {"on filled primary", t.on_primary, t.primary},
                {"on filled danger", t.on_danger, t.danger},
                {"on filled success", t.on_success, t.success},
                {"app bar", "#FFFFFF", t.navy},
            };
            // With 15 pairs, six palettes and two modes this makes 180 checks. They do not stop at
            // the first failure, so one run names every unreadable pair with its palette and mode.
            for (const auto& p : pairs) {
                EXPECT_GE(theme::contrast_ratio(p.text, p.background), theme::MIN_TEXT_CONTRAST)
                    << palette.id << " " << mode << ": " << p.what << " " << p.text << " on " << p.background;
            }
            // The outline is held to its own limit, MIN_EDGE_CONTRAST, against both backgrounds,
            // because an edge carries no text.
            for (std::string_view behind : {t.card, t.surface}) {
                EXPECT_GE(theme::contrast_ratio(t.outline, behind), theme::MIN_EDGE_CONTRAST)
                    << palette.id << " " << mode << ": edge " << t.outline << " on " << behind;
            }
        }
    }
    // Anchors the scale the loops rely on: white on black is (1 + 0.05) / (0 + 0.05) = 21, and a
    // colour on itself is 1.
    EXPECT_DOUBLE_EQ(theme::contrast_ratio("#FFFFFF", "#000000"), 21.0);
    EXPECT_DOUBLE_EQ(theme::contrast_ratio("#777777", "#777777"), 1.0);
}
