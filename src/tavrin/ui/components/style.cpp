/*
 * Turns the theme's colour tokens into the look of the whole application: a Qt palette plus one
 * application style sheet joined from several rule builders. apply_theme drives it: it settles
 * light or dark, hands that to the theme state, then rebuilds palette and sheet from the resulting
 * tokens. In "system" mode the platform's preference comes from an override, the desktop portal or
 * the saved platform palette, in that order. A watcher owned by the page passes on the portal's
 * change signals, and an application-wide event filter fixes the size of dialogs as they show. The
 * override and the saved palette are process-wide state.
 */
#include "tavrin/ui/components/style.hpp"

#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFile>
#include <QLayout>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>

namespace tavrin::ui::components {
namespace {

// The one-off read in portal_dark and the subscription in watch_platform_brightness share this
// address, so both speak of the same setting.
constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_SETTINGS = "org.freedesktop.portal.Settings";

// Three states: empty means no override, true forces dark, false forces light. It is returned by
// reference so that set_platform_dark_override can assign to it.
std::optional<bool>& override_value() {
    static std::optional<bool> value;
    return value;
}

// The platform's palette as it was before the program set its own.
const QPalette& platform_palette() {
    // Captured on the first call and never again, so that call has to come before
    // QApplication::setPalette. Later it would hold the program's own colours, and the light or
    // dark guess in platform_prefers_dark would follow the current theme instead of the desktop.
    static const QPalette palette = QApplication::palette();
    return palette;
}

// Asks the desktop portal for its colour scheme over the session bus, blocking until the answer or
// the timeout. Empty means that the portal gave no usable preference, and the caller then falls
// back to the palette.
std::optional<bool> portal_dark() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Asks the bus whether the name has an owner before calling it, so a desktop without a running
    // portal answers "unknown" at once and the call does not start the service.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(PORTAL_SERVICE)) {
        return std::nullopt;
    }
    QDBusInterface settings(PORTAL_SERVICE, PORTAL_PATH, PORTAL_SETTINGS, bus);
    // In milliseconds. The call blocks the calling thread, so a portal that hangs holds up a theme
    // change by half a second here, not by the much longer D-Bus default.
    settings.setTimeout(500);
    QDBusReply<QDBusVariant> reply = settings.call("Read", "org.freedesktop.appearance", "color-scheme");
    if (!reply.isValid()) return std::nullopt;
    QVariant value = reply.value().variant();
    // The portal's Read wraps the value in a second variant. One more layer is taken off when it
    // is there, and a reply with a plain value passes through unchanged.
    if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok || scheme == 0) return std::nullopt;  // 0: no preference
    // By the portal's convention 1 prefers dark and 2 prefers light. Any other value but 0 counts
    // as light too.
    return scheme == 1;
}

// The arrow of a combo box in one colour, as an image file: a style sheet that styles the
// drop-down draws its arrow only from an image. The files live in a private folder of this
// process (mode 0700, removed at exit); empty when it cannot be written (no arrow then).
QString arrow_image(const QString& color) {
    // Static, so all calls share one folder for the life of the process. The style sheet holds
    // paths into it, so it must not go while widgets are still painted.
    static QTemporaryDir dir;
    if (!dir.isValid()) return {};
    // The colour is part of the file name, so each colour has its own file and a theme change
    // never rewrites an image that the current sheet uses. The `#` is dropped because the path
    // goes into a url() of the style sheet.
    const QString path = dir.filePath(QString("arrow_%1.svg").arg(QString(color).remove('#')));
    // A colour that was drawn before is reused, so switching back and forth between two themes
    // writes nothing new. The file object closes at the end of this block, so the image is flushed
    // before its path is returned.
    if (!QFile::exists(path)) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return {};
        f.write(QString("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12\" height=\"12\" viewBox=\"0 0 12 12\">"
                        "<path d=\"M2 4.5 L6 8.5 L10 4.5\" fill=\"none\" stroke=\"%1\" stroke-width=\"1.8\""
                        " stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>")
                    .arg(color)
                    .toUtf8());
    }
    return path;
}

// Without the normal arrow there are no rules at all. If only the disabled image is missing, its
// rule is left out and the normal arrow serves both states. The disabled rule stands last and has
// the extra state, so it wins on a disabled box.
QString arrow_rules(const theme::Tokens& t) {
    const QString enabled = arrow_image(css(t.muted));
    const QString disabled = arrow_image(css(t.surface_alt));
    if (enabled.isEmpty()) return {};
    QString rules = QString("QComboBox::down-arrow { image: url(%1); width: 12px; height: 12px; }\n").arg(enabled);
    if (!disabled.isEmpty()) rules += QString("QComboBox::down-arrow:disabled { image: url(%1); }\n").arg(disabled);
    return rules;
}

// The kit's roles (kit.hpp): buttons by "role" and "size", labels by "role".
QString role_rules(const theme::Tokens& t) {
    // The colours go in by two arg() calls: the first fills %1 to %9 with nine values, the second
    // %10 to %15 with six. A new colour belongs at the end with the next number, since one put in
    // the middle shifts those after it. Qt matches property selectors when it polishes a widget,
    // so a role, tone or "selected" that changes on a styled widget needs a new polish to show.
    return QString(R"(
QPushButton[role="primary"], QPushButton[role="danger"], QPushButton[role="success"] { border: none; border-radius: 10px; font-weight: 600; padding: 0 14px; }
QPushButton[role="primary"] { background: %1; color: %9; }
QPushButton[role="danger"] { background: %2; color: %10; }
QPushButton[role="success"] { background: %7; color: %11; }
QPushButton[role="primary"]:disabled, QPushButton[role="danger"]:disabled, QPushButton[role="success"]:disabled { background: %3; }
QPushButton[role="secondary"] { background: transparent; color: %1; border: 1px solid %4; border-radius: 10px; font-weight: 600; padding: 0 14px; }
QPushButton[role="outlined"] { background: transparent; color: %1; border: 1px solid %1; border-radius: 8px; font-weight: 600; padding: 0 10px; }
QPushButton[role="text"] { background: transparent; color: %1; border: none; font-weight: 600; padding: 0 10px; }
QPushButton[role="secondary"]:disabled, QPushButton[role="outlined"]:disabled, QPushButton[role="text"]:disabled { color: %3; }
QPushButton[role="secondary"]:hover, QPushButton[role="outlined"]:hover, QPushButton[role="text"]:hover { background: %5; }
QPushButton[size="large"] { font-size: 15px; }
QFrame[role="card"] { background: %6; border: 1px solid %4; border-radius: 10px; }
QFrame[role="panel"] { background: %6; border: 1px solid %4; border-radius: 12px; }
QFrame[role="row"] { border: none; border-bottom: 1px solid %4; }
QFrame[role="well"] { background: %12; border: none; border-radius: 12px; }
QFrame[role="divider"] { background: %12; border: none; }
QToolButton[role="appbar"] { color: #FFFFFF; background: transparent; border: none; border-radius: 8px; padding: 4px; }
QToolButton[role="appbar"]:hover { background: rgba(255, 255, 255, 38); }
QToolButton[role="appbar"]:pressed, QToolButton[role="appbar"]:checked { background: rgba(255, 255, 255, 64); }
QToolButton[role="appbar"]::menu-indicator { image: none; width: 0; }
QLabel[role="title"] { color: %8; font-size: 15px; font-weight: 600; background: transparent; border: none; }
QLabel[role="caption"] { color: %3; font-size: 12px; font-weight: 600; background: transparent; border: none; }
QLabel[role="muted"] { color: %3; background: transparent; border: none; }
QLabel[role="hint"] { color: %3; font-size: 12px; background: transparent; border: none; }
QLabel[role="money"] { color: %8; font-weight: bold; background: transparent; border: none; }
QLabel[role="strong"] { color: %8; font-weight: 600; background: transparent; border: none; }
QLabel[role="error"] { color: %2; font-size: 12px; background: transparent; border: none; }
QLabel[role="alert"] { color: %2; background: transparent; border: none; }
QLabel[role="price"] { color: %1; font-weight: bold; background: transparent; border: none; }
QLabel[role="accent"] { color: %1; font-size: 12px; background: transparent; border: none; }
QLabel[role="total"] { color: %8; font-size: 18px; font-weight: bold; background: transparent; border: none; }
QLabel[role="heading"] { color: %8; font-size: 22px; font-weight: bold; background: transparent; border: none; }
QLabel[role="body"] { color: %8; font-size: 14px; background: transparent; border: none; }
QLabel[role="badge"] { border-radius: 8px; padding: 4px 10px; border: none; }
QLabel[role="badge"][tone="success"] { color: %7; background: %13; }
QLabel[role="badge"][tone="danger"] { color: %2; background: %14; }
QFrame[role="veil"] { background: %15; border: none; }
QPushButton[role="chip"] { background: %12; color: %8; border: 1px solid %4; border-radius: 16px; padding: 4px 14px; }
QPushButton[role="chip"][selected="true"] { background: %1; color: %9; border-color: %1; font-weight: 600; }
QPushButton[role="toggle"] { color: %3; background: transparent; border: none; font-weight: bold; font-size: 15px; }
QPushButton[role="toggle"][on="true"] { color: %1; }
QPushButton[role="bare"] { border: none; background: transparent; text-align: left; }
QToolButton[role="well"] { background: %12; color: %8; border: none; border-radius: 8px; padding: 0 10px; font-weight: 600; }
QLabel[role="positive"] { color: %7; font-weight: bold; background: transparent; border: none; }
)")
        .arg(css(t.primary), css(t.danger), css(t.muted), css(t.outline), css(t.primary_soft), css(t.card),
             css(t.success), css(t.ink), css(t.on_primary))
        .arg(css(t.on_danger), css(t.on_success), css(t.surface_alt), css(t.success_bg), css(t.danger_bg),
             css(t.card, "CC"));
}

// The sub-page frame, the message bar and the figures and strips of the till's pages.
QString page_rules(const theme::Tokens& t) {
    // Eleven colours, nine in the first arg() call and two in the second, so %10 is SUCCESS and
    // %11 the translucent PRIMARY. Inside a strip, the money rule names both the frame's and the
    // label's role, which makes it more specific than the plain strip label rule: the amount gets
    // 18px while the text beside it stays at 14px.
    return QString(R"(
QFrame[role="bar"] { background: %1; border: none; border-bottom: 1px solid %2; }
QFrame[role="footer"] { background: %1; border: none; border-top: 1px solid %2; }
QFrame[role="divider"] { border: none; border-top: 1px solid %2; max-height: 1px; }
QLabel[role="section"] { color: %3; font-size: 22px; font-weight: bold; background: transparent; border: none; }
QLabel[role="heading"] { color: %3; font-size: 18px; font-weight: bold; background: transparent; border: none; }
QLabel[role="body"] { color: %3; font-size: 14px; background: transparent; border: none; }
QLabel[role="figure"] { color: %3; font-size: 30px; font-weight: bold; background: transparent; border: none; }
QLabel[role="snack"] { color: %5; background: %4; border-radius: 8px; padding: 12px 16px; font-size: 14px; }
QLabel[role="snack"][error="true"] { color: %7; background: %6; }
QLabel[role="snack"][warning="true"] { color: #FFFFFF; background: #B45309; }
QFrame[role="due_strip"] { background: %8; border: none; border-radius: 10px; }
QFrame[role="due_strip"] QLabel { color: %6; font-size: 14px; background: transparent; border: none; }
QFrame[role="paid_strip"] { background: %9; border: none; border-radius: 10px; }
QFrame[role="paid_strip"] QLabel { color: %10; font-size: 14px; background: transparent; border: none; }
QFrame[role="due_strip"] QLabel[role="money"], QFrame[role="paid_strip"] QLabel[role="money"] { font-size: 18px; }
QToolButton[role="disclosure"] { color: %3; font-weight: 600; background: transparent; border: none; }
QLabel[role="success"] { color: %10; font-weight: bold; background: transparent; border: none; }
QLabel[role="error_figure"] { color: %6; font-weight: bold; background: transparent; border: none; }
QTableWidget[role="table"] { border: 1px solid %2; }
QTableWidget[role="table"] QHeaderView::section { font-weight: 600; }
QFrame[role="selected_tile"] { background: %11; border-radius: 8px; }
)")
        .arg(css(t.card), css(t.surface_alt), css(t.ink), css(t.primary), css(t.on_primary), css(t.danger),
             css(t.on_danger), css(t.danger_bg), css(t.success_bg))
        .arg(css(t.success), css(t.primary, "33"));
}

// The dashboard's and the reports' figures, tags, tones and tables (their chips are the till's,
// whose outline keeps an unselected one visible in dark mode).
QString board_rules(const theme::Tokens& t) {
    // The tone rules set only the colour and stand after the figure and tag rules, which weigh the
    // same, so a figure with tone "danger" keeps its 22px and bold but turns DANGER. A badge is
    // not affected: its rules in role_rules name role and tone together and so outrank these.
    return QString(R"(
QLabel[role="figure"] { color: %5; font-size: 22px; font-weight: bold; background: transparent; border: none; }
QLabel[role="tag"] { color: %2; font-size: 11px; font-weight: 600; background: transparent; border: none; }
QLabel[tone="muted"] { color: %2; }
QLabel[tone="success"] { color: %4; }
QLabel[tone="danger"] { color: %1; }
QLabel[tone="accent"] { color: %6; }
QTableView[role="table"] { border: 1px solid %3; gridline-color: %3; }
QTableView[role="table"] QHeaderView::section { font-weight: 600; }
)")
        // Every placeholder from %1 up has its argument: arg() fills the lowest ones first, so a
        // number left unused would shift every colour after it.
        .arg(css(t.danger), css(t.muted), css(t.outline), css(t.success), css(t.ink), css(t.accent));
}

// The stock screen's quantities, period headings and expiry marks.
QString stock_rules(const theme::Tokens& t) {
    // The quantities have role names of their own, so their 18px figure stays apart from the 22px
    // "figure" of board_rules, which would otherwise meet it in the one application sheet.
    return QString(R"(
QLabel[role="stock_accent"] { color: %4; font-weight: bold; background: transparent; border: none; }
QLabel[role="stock_heading"] { color: %1; font-weight: bold; background: transparent; border: none; }
QLabel[role="alert_strong"] { color: %2; font-weight: bold; background: transparent; border: none; }
QLabel[role="stock_figure"] { color: %3; font-size: 18px; font-weight: bold; background: transparent; border: none; }
)")
        .arg(css(t.primary), css(t.danger), css(t.ink), css(t.accent));
}

// The window chrome: the page, the sign-in card, the drawer and app bar, the close question,
// the on-screen keyboard, the loader's text, the charts' texts and the money text (the last two
// in INK unless a tone colours them).
QString chrome_rules(const theme::Tokens& t) {
    // "amount" and "loader_text" set no colour on purpose: these rules come after the tone rules
    // of board_rules and weigh the same, so a colour here would beat the tone. Without one they
    // take the tone's colour, or INK from the QWidget rule. The compact section names two
    // properties and so brings the 22px of page_rules down to 20px.
    return QString(R"(
QMainWindow#page { background: %1; }
QLabel[role="section"][compact="true"] { font-size: 20px; }
QLabel[role="lead"] { color: %3; font-size: 13px; background: transparent; border: none; }
/* "large", not "size": a widget's "size" is its QSize property, which a text cannot set */
QComboBox[large="true"], QLineEdit[large="true"], QPushButton[large="true"] { font-size: 15px; }
QFrame[role="error_box"] { background: %6; border: 1px solid %7; border-radius: 10px; }
QFrame[role="error_box"] QLabel { color: %5; font-size: 13px; background: transparent; border: none; }
QPushButton[role="choice"] { color: %3; background: transparent; border: none; border-radius: 8px; padding: 6px 10px; }
QPushButton[role="choice"][selected="true"] { color: %4; background: %8; }
QLabel[role="drawer_title"] { color: %2; font-size: 16px; font-weight: bold; background: transparent; border: none; }
QLabel[role="drawer_user"] { color: %3; font-size: 12px; background: transparent; border: none; }
QLabel[role="appbar_title"] { color: #FFFFFF; font-size: 18px; font-weight: bold; background: transparent; border: none; }
QLabel[role="appbar_user"] { color: rgba(255, 255, 255, 217); font-size: 11px; background: transparent; border: none; }
QLabel[role="appbar_text"] { color: #FFFFFF; font-size: 14px; background: transparent; border: none; }
QLabel[role="failure"] { color: %5; font-size: 16px; background: transparent; border: none; }
QLabel[role="dialog_title"] { color: %2; font-size: 18px; font-weight: bold; background: transparent; border: none; }
QFrame#keyboard { background: %1; border: 1px solid %9; border-radius: 12px; }
QFrame#keyboard QPushButton { background: %10; color: %2; border: 1px solid %9; border-radius: 8px; min-height: 42px; max-height: 42px; padding: 0; font-size: 15px; }
QFrame#keyboard QPushButton[soft="true"] { background: %8; }
QFrame#keyboard QPushButton[danger="true"] { background: %6; }
QLabel[role="loader_text"] { font-size: 14px; background: transparent; border: none; }
QLabel[role="chart_note"] { color: %3; font-size: 13px; background: transparent; border: none; }
QLabel[role="chart_name"] { color: %2; font-size: 12px; background: transparent; border: none; }
QLabel[role="chart_value"] { color: %3; font-size: 11px; font-weight: 600; background: transparent; border: none; }
QLabel[role="chart_legend"] { color: %3; font-size: 11px; background: transparent; border: none; }
QLabel[role="amount"] { background: transparent; border: none; }
)")
        .arg(css(t.surface), css(t.ink), css(t.muted), css(t.primary), css(t.danger), css(t.danger_bg),
             css(t.danger, "55"), css(t.primary_soft), css(t.surface_alt))
        .arg(css(t.card));
}

// A fill that carries white text: the colour darkened until white reads on it. A dark palette's
// PRIMARY is its bright one, made for text on dark surfaces, which white text on it is not.
QString under_white(std::string_view hex) {
    // The result is an opaque #rrggbb name. A colour on which white already reads runs through no
    // step and keeps its value.
    QColor c(qs(hex));
    // The cap makes the loop end whatever the contrast does. Twenty-four steps divide the
    // brightness by about 6.3 in all (1.08 to the power 24), so even a very bright colour ends up
    // dark.
    for (int i = 0; i < 24 && theme::contrast_ratio(ss(c.name()), "#FFFFFF") < theme::MIN_TEXT_CONTRAST; ++i) {
        // A factor of 108 divides the HSV value by 1.08 and keeps the hue, for example from 255 to
        // about 236 in one step. Small steps stop close to the first shade that passes, so the
        // panel stays near PRIMARY.
        c = c.darker(108);
    }
    return c.name();
}

// The customer display: its own fixed colours, on the palette's PRIMARY_DARK and PRIMARY (held
// under white text, which its totals panel carries in both modes).
QString display_rules(const theme::Tokens& t) {
    // The first rule names the window's id and its role, so it outranks the plain QMainWindow#page
    // background of chrome_rules. Only %1 and %2 follow the theme; the other six colours are the
    // same in light and dark mode.
    return QString(R"(
QMainWindow#page[role="display"], QFrame[role="display"] { background: %1; }
QFrame[role="display_totals"] { background: %2; border-radius: 16px; }
QFrame[role="display_rule"] { background: %5; border: none; }
QFrame[role="display_card"] { background: %6; border-radius: 12px; border: none; }
QFrame[role="display_card"][focused="true"] { background: %7; border: 2px solid %5; }
QFrame[role="display_placeholder"] { background: %4; border-radius: 10px; }
QLabel[role="display_brand"] { color: %3; font-size: 18px; font-weight: 600; }
QLabel[role="display_title"] { color: %3; font-size: 16px; }
QLabel[role="display_shop"] { color: #FFFFFF; font-size: 22px; font-weight: bold; }
QLabel[role="display_thanks"] { color: %5; background: %4; font-size: 28px; font-weight: bold; border-radius: 12px; padding: 14px; }
QLabel[role="display_waiting"] { color: #FFFFFF; font-size: 28px; }
QLabel[role="display_name"] { color: #FFFFFF; font-size: 22px; font-weight: 600; }
QLabel[role="display_quantity"] { color: %8; font-size: 16px; }
QLabel[role="display_amount"] { color: #FFFFFF; font-size: 24px; font-weight: bold; }
QLabel[role="display_sum_caption"] { color: %8; font-size: 18px; }
QLabel[role="display_sum"] { color: #FFFFFF; font-size: 18px; }
QLabel[role="display_total_caption"] { color: #FFFFFF; font-size: 32px; font-weight: bold; }
QLabel[role="display_total"] { color: %5; font-size: 36px; font-weight: bold; }
QLabel[role="display_strip_name"] { color: #FFFFFF; font-size: 16px; font-weight: 600; }
QLabel[role="display_strip_amount"] { color: #FFFFFF; font-size: 18px; font-weight: bold; }
QLabel[role="display_strip_caption"] { color: %8; font-size: 16px; }
QLabel[role="display_strip_total"] { color: %5; font-size: 24px; font-weight: bold; }
)")
        .arg(css(t.primary_dark), under_white(t.primary), "#99F6E4", "#134E4A", "#5EEAD4", "#115E59", "#0F766E",
             "#CCFBF1");
}

// The focus ring, after every other rule so that it wins: the borders grow to 2 pixels and the
// padding gives the pixel back, so a control's text does not move when it takes the keyboard. A
// button already edged in PRIMARY (outlined, secondary) is ringed as a filled one, so that its
// focus shows as a change of colour, not only of width.
QString focus_rules(const theme::Tokens& t) {
    // The padding has to be worked out from each role's resting rule. An outlined button goes from
    // 1 + 10 to 2 + 9 pixels, both 11; a primary one has no resting border, so it goes from 0 + 14
    // to 2 + 12. If a padding changes in another builder, its focus rule here must change with it.
    // %1 is the ring on surfaces, %2 the ring on filled controls.
    return QString(R"(
QLineEdit:focus, QComboBox:focus, QAbstractSpinBox:focus { border: 2px solid %1; padding: 5px 9px; }
QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %1; border-radius: 8px; }
QPushButton[role="primary"]:focus, QPushButton[role="danger"]:focus, QPushButton[role="success"]:focus { border: 2px solid %2; padding: 0 12px; }
QPushButton[role="secondary"]:focus { border: 2px solid %2; padding: 0 13px; }
QPushButton[role="outlined"]:focus { border: 2px solid %2; padding: 0 9px; }
QPushButton[role="text"]:focus { border: 2px solid %1; border-radius: 8px; padding: 0 8px; }
QPushButton[role="chip"]:focus { border: 2px solid %1; padding: 3px 13px; }
QPushButton[role="chip"][selected="true"]:focus { border: 2px solid %2; }
QPushButton[role="choice"]:focus { border: 2px solid %1; padding: 4px 8px; }
QPushButton[role="toggle"]:focus, QPushButton[role="bare"]:focus { border: 2px solid %1; border-radius: 8px; }
QToolButton:focus { border: 2px solid %1; border-radius: 8px; }
QToolButton[role="well"]:focus { border: 2px solid %1; padding: 0 8px; }
QToolButton[role="appbar"]:focus { border: 2px solid #FFFFFF; padding: 2px; }
QFrame#list_tile:focus { border: 2px solid %1; border-radius: 8px; }
)")
        .arg(qs(focus_ring(t)), qs(focus_ring_on_fill(t)));
}

// Builds the whole sheet as one text. Of two rules of equal weight the later one wins, so the
// order of the parts matters: the general widget rules come first, the roles refine them and
// focus_rules closes. A focused line edit, for example, gets a 1 pixel border from the general
// rules and then the 2 pixel ring from the last part.
QString style_sheet(const theme::Tokens& t) {
    // Scrollbars: 14 thick, radius 7, the thumb always shown in PRIMARY at alpha CC, no track.
    return QString(R"(
QWidget { color: %1; }
QToolTip { color: %2; background: %3; border: 1px solid %4; }
QScrollArea, QScrollArea > QWidget#qt_scrollarea_viewport, QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { width: 14px; background: transparent; margin: 4px 2px 4px 2px; }
QScrollBar:horizontal { height: 14px; background: transparent; margin: 2px 4px 2px 4px; }
QScrollBar::handle:vertical { background: %5; border-radius: 5px; min-height: 48px; }
QScrollBar::handle:horizontal { background: %5; border-radius: 5px; min-width: 48px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QLineEdit, QComboBox { color: %1; background: %3; border: 1px solid %4; border-radius: 8px; padding: 6px 10px; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; border: none; width: 28px; }
QLineEdit:focus, QComboBox:focus { border: 1px solid %6; }
QLineEdit:disabled, QComboBox:disabled { color: %7; }
QComboBox[placeholder_shown="true"] { color: %7; }
QComboBox QAbstractItemView { color: %1; background: %3; selection-background-color: %8; selection-color: %1; }
/* A drop-down opens a plain list below it, as many whole rows as it may show (the list laid over
   the box was cut to two and a half rows). */
QComboBox { combobox-popup: 0; }
QMenu { color: %1; background: %3; border: 1px solid %4; }
QMenu::item:selected { background: %8; }
QDialog { background: %3; }
)")
               .arg(css(t.ink), css(t.ink), css(t.card), css(t.outline), css(t.primary, "CC"), css(t.primary),
                    css(t.muted), css(t.primary_soft)) +
           role_rules(t) + page_rules(t) + board_rules(t) + stock_rules(t) + chrome_rules(t) + display_rules(t) +
           arrow_rules(t) + focus_rules(t);
}

// Receives the portal's change signal for one page. It is a QObject with a real slot because
// QDBusConnection::connect finds its receiver by the slot's text signature, which is also why this
// source includes its own moc output at the end.
class BrightnessWatcher : public QObject {
    Q_OBJECT
public:
    // The page is the parent, so the watcher and its subscription end with the page.
    explicit BrightnessWatcher(Page* page) : QObject(page), page_(page) {}
public slots:
    void changed(const QString& group, const QString& key, const QDBusVariant&) {
        // The portal sends this signal for all of its settings, such as fonts, so both group and
        // key are compared. The new value in the signal is not used.
        if (group == "org.freedesktop.appearance" && key == "color-scheme" && page_) page_->notify_brightness_changed();
    }

private:
    QPointer<Page> page_;
};

// Fixes a dialog's size to its content just before it maps (the show event comes before the
// native window does), so the size hints the window manager reads say it cannot be resized.
class DialogSizeKeeper : public QObject {
public:
    explicit DialogSizeKeeper(QObject* parent) : QObject(parent) {
        // keep_dialogs_fixed finds an existing keeper by this name; the two texts must stay equal,
        // or each theme change would install another filter.
        setObjectName("tavrin.dialog_size_keeper");
        // A filter on the application sees the events of its widgets, so dialogs need no code of
        // their own to get a fixed size.
        qApp->installEventFilter(this);
    }
    ~DialogSizeKeeper() override {
        // As a child of the application, the keeper is deleted while the application object is
        // being destroyed, when qApp is already null.
        if (qApp) qApp->removeEventFilter(this);
    }

protected:
    // Returns false on each path, so the dialog still handles its own show event. The type is
    // tested first because this runs for a great many events.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        auto* dialog = qobject_cast<QDialog*>(watched);
        // Left alone are dialogs embedded in another widget, file dialogs, and those that set the
        // "resizable" property to true. A dialog that never set the property yields an invalid
        // variant, which reads as false, so a fixed size is the default.
        if (!dialog || !dialog->isWindow() || qobject_cast<QFileDialog*>(dialog) ||
            dialog->property("resizable").toBool())
            return false;
        if (QLayout* layout = dialog->layout()) {
            // With this constraint the layout holds the dialog at its size hint and follows the
            // content, so a dialog that gains a line of text still grows although the user cannot
            // resize it.
            layout->setSizeConstraint(QLayout::SetFixedSize);
            // Applies the constraint now. Otherwise the layout would wait for a posted event,
            // which comes after the window has mapped with its old size hints.
            layout->activate();
        } else {
            // Without a layout there is no hint to follow, so the size that the dialog has at this
            // moment becomes its only one.
            dialog->setFixedSize(dialog->size());
        }
        return false;
    }
};

}  // namespace

// May be called any number of times, as apply_theme does on each theme change: the named child of
// the application shows that a keeper is already there. Without an application it does nothing.
// The application owns the keeper.
void keep_dialogs_fixed() {
    if (!qApp || qApp->findChild<QObject*>("tavrin.dialog_size_keeper", Qt::FindDirectChildrenOnly)) return;
    new DialogSizeKeeper(qApp);
}

namespace {

// True when the ring reaches MIN_FOCUS_CONTRAST against each background; a ratio exactly at the
// minimum passes, and the first one below it decides.
bool reads_on(std::string_view ring, std::initializer_list<std::string_view> backgrounds) {
    for (std::string_view bg : backgrounds)
        if (theme::contrast_ratio(ring, bg) < MIN_FOCUS_CONTRAST) return false;
    return true;
}

}  // namespace

// One failing surface is enough to give up PRIMARY, because the same ring colour is used for
// controls on the page, on cards and on the alternate surface.
std::string focus_ring(const theme::Tokens& t) {
    // PRIMARY where it reads on every surface, else INK, the text colour, which always does.
    if (reads_on(t.primary, {t.surface, t.card, t.surface_alt})) return std::string(t.primary);
    return std::string(t.ink);
}

// Filled buttons and selected chips are themselves PRIMARY, so a PRIMARY ring would vanish on
// them.
std::string focus_ring_on_fill(const theme::Tokens& t) { return std::string(t.ink); }

// The first source with an answer wins: the override, the portal, then the brightness of the
// platform's own window colour. Empty means that none of them could tell.
std::optional<bool> platform_prefers_dark() {
    // Tests whether a value is present, not whether it is true, so an override of false is
    // returned as "light" and the desktop is not asked. The portal's answer below is treated in
    // the same way.
    if (override_value()) return override_value();
    if (auto dark = portal_dark()) return dark;
    const QColor window = platform_palette().color(QPalette::Window);
    if (!window.isValid()) return std::nullopt;
    // Lightness runs from 0 to 255 and is split in the middle: a window of #202020 has 32 and
    // counts as dark, one of #F0F0F0 has 240 and counts as light.
    return window.lightness() < 128;
}

// Only stores the value; an empty one gives the decision back to the desktop. It shows at the next
// apply_theme, and there only in "system" mode.
void set_platform_dark_override(std::optional<bool> dark) { override_value() = dark; }

// Sets the theme state first and then restyles the running application from it. An empty `mode`
// keeps the current colour mode. The returned id is the one that the theme state answers with, not
// necessarily the argument.
std::string_view apply_theme(Page* page, std::optional<std::string_view> theme_id,
                             std::optional<std::string_view> mode) {
    (void)platform_palette();  // keep the platform's palette before the first change
    const std::string_view preference =
        theme::normalize_color_mode(mode ? mode : std::optional(theme::current_color_mode()));
    // The platform is asked only in "system" mode, so an explicit light or dark choice costs no
    // D-Bus call.
    const std::optional<bool> dark = preference == "system" ? platform_prefers_dark() : std::nullopt;
    const std::string_view id = theme::apply_theme_state(theme_id, preference, dark);
    // Read after apply_theme_state, so that the palette and the sheet are built from the theme
    // just set.
    const theme::Tokens t = theme::tokens();

    // Without an application object only the theme state changes, as there are no widgets to
    // style.
    if (qApp) {
        // Fusion takes its colours from the palette, while native styles may ignore parts of it.
        // The style is replaced only when another one is active; the names are compared without
        // case because "Fusion" and "fusion" mean the same style.
        if (!QApplication::style() || QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0) {
            QApplication::setStyle(QStyleFactory::create("Fusion"));
        }
        QPalette palette;
        palette.setColor(QPalette::Window, color(t.surface));
        palette.setColor(QPalette::WindowText, color(t.ink));
        palette.setColor(QPalette::Base, color(t.card));
        palette.setColor(QPalette::AlternateBase, color(t.surface_alt));
        palette.setColor(QPalette::Text, color(t.ink));
        palette.setColor(QPalette::Button, color(t.card));
        palette.setColor(QPalette::ButtonText, color(t.ink));
        palette.setColor(QPalette::Highlight, color(t.primary));
        palette.setColor(QPalette::HighlightedText, QColor(Qt::white));
        palette.setColor(QPalette::PlaceholderText, color(t.muted));
        palette.setColor(QPalette::ToolTipBase, color(t.card));
        palette.setColor(QPalette::ToolTipText, color(t.ink));
        // setColor without a group writes the active, inactive and disabled groups alike, so these
        // three lines must stay below the general ones, which would otherwise overwrite the muted
        // colours.
        palette.setColor(QPalette::Disabled, QPalette::Text, color(t.muted));
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, color(t.muted));
        palette.setColor(QPalette::Disabled, QPalette::WindowText, color(t.muted));
        QApplication::setPalette(palette);
        // Replaces the previous sheet as a whole, so no rule with the old theme's colours is left.
        // Qt then styles the existing widgets again, which lets a theme change show without
        // building the screens anew.
        qApp->setStyleSheet(style_sheet(t));  // the one application style sheet, with every role
        keep_dialogs_fixed();
    }
    set_mobile_scroll(false);  // a desktop program: never a phone runtime
    (void)page;  // the page's SURFACE background is a rule of the application style sheet
    return id;
}

// Subscribes the page to changes of the desktop's colour scheme. A null page is ignored, and a
// second call for the same page finds the first watcher and returns, so one change does not notify
// the page twice.
void watch_platform_brightness(Page* page) {
    if (!page || page->findChild<QObject*>("tavrin.brightness_watcher", Qt::FindDirectChildrenOnly)) return;
    auto* watcher = new BrightnessWatcher(page);
    // This name is what the check above looks for, so both must be changed together.
    watcher->setObjectName("tavrin.brightness_watcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus there is no signal to follow. The slot's parameter types must match
    // the signal's two strings and one variant, or the connection is not made.
    if (bus.isConnected()) {
        // The handler re-reads the setting and re-renders only in "system" mode.
        bus.connect(PORTAL_SERVICE, PORTAL_PATH, PORTAL_SETTINGS, "SettingChanged", watcher,
                    SLOT(changed(QString, QString, QDBusVariant)));
    }
}

}  // namespace tavrin::ui::components

#include "style.moc"
