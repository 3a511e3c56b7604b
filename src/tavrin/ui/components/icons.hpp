// Icons from the Material Icons font (Debian's fonts-material-design-icons-iconfont), drawn in a
// token colour. Without the font, icons are empty and icon buttons fall back to their text.
#pragma once

#include <QIcon>
#include <QString>

#include <string_view>

class QLabel;
class QToolButton;
class QWidget;

namespace tavrin::ui::components {

// True once the icon font is loaded (it is looked for on first use).
bool icon_font_available();
// The glyph of a Material icon name ("point_of_sale"); empty for an unknown name.
QString icon_glyph(std::string_view name);
// The icon drawn at `size` logical pixels in `color` (a "#RRGGBB" token).
QIcon icon(std::string_view name, std::string_view color, int size = 24);
// A label showing the icon.
QLabel* icon_label(std::string_view name, std::string_view color, int size = 24, QWidget* parent = nullptr);
// A flat icon button with an escaped tooltip; `fallback` is its text when the font is missing.
QToolButton* icon_button(std::string_view name, std::string_view color, const QString& tooltip,
                         QWidget* parent = nullptr, int size = 24, const QString& fallback = {});

}  // namespace tavrin::ui::components
