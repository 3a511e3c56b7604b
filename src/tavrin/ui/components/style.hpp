// Applying a palette and a colour mode to the running program: the tokens (ui/core/theme), the
// application palette and the shared style sheet (scrollbars, default text colour). The
// "system" mode follows the desktop: the desktop portal's colour scheme over D-Bus when there is
// one, else the lightness of the platform's own palette; changes reach the page live.
#pragma once

#include "tavrin/ui/core/theme.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::ui::components {

class Page;

// Applies the theme (the active one when `theme_id` is none or empty) with the colour mode (the
// active preference when none), resolved against the desktop; sets the page's background to
// SURFACE and tells the shared widgets whether the page runs on a phone (never here). Does not
// repaint: the caller re-renders. Returns the palette id applied.
std::string_view apply_theme(Page* page, std::optional<std::string_view> theme_id = std::nullopt,
                             std::optional<std::string_view> mode = std::nullopt);

// The focus ring of every control, 2 pixels wide: it reads at MIN_FOCUS_CONTRAST or more on the
// surfaces controls sit on (SURFACE, CARD, SURFACE_ALT) in every palette and mode. A filled
// control (a filled button, a chosen chip, a switch that is on) and a button edged in PRIMARY are
// ringed in focus_ring_on_fill, which the fill does not swallow; the app bar's controls are ringed
// in white.
inline constexpr double MIN_FOCUS_CONTRAST = 3.0;
std::string focus_ring(const theme::Tokens& t);
std::string focus_ring_on_fill(const theme::Tokens& t);

// Whether the desktop reports a dark colour scheme; none when it cannot tell.
std::optional<bool> platform_prefers_dark();
// For tests and for platforms without a readable setting: a fixed answer (none: ask the desktop).
void set_platform_dark_override(std::optional<bool> dark);

// The program's own dialogs (every QDialog but the toolkit's file dialogs and those whose
// "resizable" property is true) keep the size of their content and tell the window manager so: a
// resizable window gets the manager's resize handle along its lower edge, drawn in the manager's
// own (light) colours, which shows as a white strip under a dark dialog. apply_theme installs it;
// safe to call more than once.
void keep_dialogs_fixed();

// Starts watching the desktop's colour scheme and calls the page's brightness handler when it
// changes. Safe to call more than once.
void watch_platform_brightness(Page* page);

}  // namespace tavrin::ui::components
