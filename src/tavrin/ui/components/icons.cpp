/*
 * Draws named icons as glyphs of an icon font found on the system and wraps them in labels and
 * buttons. A name is looked up in a fixed table to get a one-character string, the font is
 * registered with Qt on first need, and the glyph is painted in the wanted colour into a
 * transparent pixmap. An unknown name or an absent font gives a null icon instead of an error, and
 * the label and button builders each cope with that in their own way. The font's family name and
 * the outcome of loading it are kept for the life of the process and shared by all icons.
 */
#include "tavrin/ui/components/icons.hpp"

#include "tavrin/ui/components/kit.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>

#include <array>
#include <utility>

namespace tavrin::ui::components {
namespace {

// Code points of the icons the program uses, as the font's own map gives them.
constexpr std::array<std::pair<std::string_view, char16_t>, 104> CODEPOINTS = {{
    {"dashboard", 0xe871},     {"point_of_sale", 0xf17e}, {"inventory_2", 0xe1a1},   {"warehouse", 0xebb8},
    {"people", 0xe7fb},        {"local_offer", 0xe54e},   {"description", 0xe873},   {"schedule", 0xe8b5},
    {"analytics", 0xef3e},     {"import_export", 0xe0c3}, {"settings", 0xe8b8},      {"manage_accounts", 0xf02e},
    {"info_outline", 0xe88f},  {"menu", 0xe5d2},          {"dark_mode", 0xe51c},     {"brightness_auto", 0xe1ab},
    {"light_mode", 0xe518},    {"language", 0xe894},      {"logout", 0xe9ba},        {"login", 0xea77},
    {"person", 0xe7fd},        {"lock", 0xe897},          {"error_outline", 0xe001}, {"visibility", 0xe8f4},
    {"visibility_off", 0xe8f5}, {"keyboard", 0xe312},     {"keyboard_hide", 0xe31a}, {"arrow_back", 0xe5c4},
    {"calendar_today", 0xe935}, {"inbox", 0xe156},        {"check_circle", 0xe86c},  {"close", 0xe5cd},
    {"backspace", 0xe14a},     {"error", 0xe000},         {"more_horiz", 0xe5d3},    {"image", 0xe3f4},
    {"storefront", 0xea12},    {"search", 0xe8b6},        {"add", 0xe145},           {"check", 0xe5ca},
    // The till's.
    {"remove", 0xe15b},        {"delete", 0xe872},        {"keyboard_arrow_up", 0xe316}, {"keyboard_arrow_down", 0xe313},
    {"expand_more", 0xe5cf},   {"more_vert", 0xe5d4},     {"payments", 0xef63},      {"account_balance_wallet", 0xe850},
    {"pause", 0xe034},         {"folder_open", 0xe2c8},   {"help_outline", 0xe8fd},  {"undo", 0xe166},
    {"print", 0xe8ad},         {"money_off", 0xe25c},     {"desktop_windows", 0xe30c},
    // The documents screen's.
    {"filter_list", 0xe152},   {"clear_all", 0xe0b8},     {"event_busy", 0xe615},    {"picture_as_pdf", 0xe415},
    {"receipt", 0xe8b0},       {"notes", 0xe26c},         {"tune", 0xe429},          {"info", 0xe88e},
    {"edit", 0xe3c9},          {"local_shipping", 0xe558}, {"save", 0xe161},
    // The dashboard's and the reports'.
    {"attach_money", 0xe227},  {"shopping_bag", 0xf1cc},  {"warning", 0xe002},        {"download", 0xe2c4},
    {"show_chart", 0xe6e1},    {"receipt_long", 0xef6e},
    {"category", 0xe574},  {"cleaning_services", 0xf0ff},  {"person_add", 0xe7fe},  {"cancel", 0xe5c9},
    {"inventory", 0xe179},  {"history", 0xe889},  {"upload", 0xf09b},  {"folder_special", 0xe617},  {"star", 0xe838},
    {"translate", 0xe8e2},  {"palette", 0xe40a},  {"percent", 0xeb58},  {"monitor", 0xef5b},  {"sync", 0xe627},  {"storage", 0xe1db},  {"backup", 0xe864},  {"article", 0xef42},  {"refresh", 0xe5d5},  {"upload_file", 0xe9fc},  {"business", 0xe0af},  {"view_stream", 0xe8f2},  {"draw", 0xe746},  {"star_outline", 0xf06f},  {"toggle_on", 0xe9f6},  {"toggle_off", 0xe9f5},  {"expand_less", 0xe5ce},  {"link", 0xe157},  {"email", 0xe0be},  {"phone", 0xe0cd},  {"public", 0xe80b},  {"menu_book", 0xea19},  {"delete_outline", 0xe92e},
}};

// Tried in this order; the first file that loads and reports a family is used and the rest are not
// looked at.
constexpr const char* FONT_FILES[] = {
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
    "/usr/local/share/fonts/MaterialIcons-Regular.ttf",
};

// Empty until load_font() has succeeded, so read it only after that call returned true.
QString& family() {
    static QString name;
    return name;
}

// The search runs once, inside the initialiser of a static, and a failure is remembered just like
// a success: a font installed while the program runs is not noticed until the next start. The
// first call needs the QGuiApplication to exist, because Qt's font database depends on it.
bool load_font() {
    static const bool loaded = [] {
        for (const char* file : FONT_FILES) {
            if (!QFile::exists(file)) continue;
            const int id = QFontDatabase::addApplicationFont(file);
            // Qt returns -1 for a file it cannot read as a font; the next path then gets its turn.
            if (id < 0) continue;
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty()) {
                family() = families.front();
                return true;
            }
        }
        return false;
    }();
    return loaded;
}

}  // namespace

bool icon_font_available() { return load_font(); }

// A linear search by exact, case-sensitive name: "add" gives the single character U+E145, an
// unknown name an empty string. The table holds char16_t values, so one QChar is enough for each
// glyph.
QString icon_glyph(std::string_view name) {
    for (const auto& [n, cp] : CODEPOINTS) {
        if (n == name) return QString(QChar(cp));
    }
    return {};
}

QIcon icon(std::string_view name, std::string_view hex, int size) {
    const QString glyph = icon_glyph(name);
    // The glyph is tested first, so an unknown name does not trigger the font search.
    if (glyph.isEmpty() || !load_font()) return {};
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is sized in device pixels while the painting below stays in logical ones: size 24
    // at ratio 2 gives 48 by 48 pixels, still drawn as a 24 by 24 square.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, so it must be cleared before the glyph is drawn on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font(family());
    font.setPixelSize(size);
    painter.setFont(font);
    painter.setPen(color(hex));
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
    // Ends painting before the icon takes its copy of the pixmap, which must not still have an
    // active painter.
    painter.end();
    return QIcon(pixmap);
}

QLabel* icon_label(std::string_view name, std::string_view hex, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    const QIcon i = icon(name, hex, size);
    if (!i.isNull()) label->setPixmap(i.pixmap(size, size));
    // Set even when there is no icon, so the label takes up the same space in a layout either way.
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QToolButton* icon_button(std::string_view name, std::string_view hex, const QString& tooltip, QWidget* parent,
                         int size, const QString& fallback) {
    auto* button = new QToolButton(parent);
    const QIcon i = icon(name, hex, size);
    if (i.isNull()) {
        // Without an icon the button shows text, so it stays recognisable: the fallback if one was
        // given, else the tooltip.
        button->setText(fallback.isEmpty() ? tooltip : fallback);
    } else {
        button->setIcon(i);
        button->setIconSize(QSize(size, size));
    }
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    set_tip(button, tooltip);
    // A button showing only an icon has no text for a screen reader to announce, so the tooltip
    // serves as its name.
    button->setAccessibleName(tooltip);
    return button;
}

}  // namespace tavrin::ui::components
