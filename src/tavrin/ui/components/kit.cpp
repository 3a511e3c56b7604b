/*
 * Holds the helpers that screens use to style widgets, delay work and report errors. A widget's
 * look comes from its "role", "size" and "tone" properties, which the style sheet reads when the
 * widget is polished, so a later change must set the property first and polish after. Icons lie
 * outside the style sheet: RoleButton draws its own from the current tokens and repeats this
 * whenever its role, tone or style changes. Errors thrown by guarded handlers end in the reporter,
 * which logs them before it tries to show a message.
 */
#include "tavrin/ui/components/kit.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QEvent>
#include <QStyle>
#include <QToolTip>
#include <QWidget>

namespace tavrin::ui::components {

QString tr_key(std::string_view key) { return qs(i18n::t(key)); }

// Returns a copy of the current palette, so code that keeps it across a palette switch goes on
// drawing in the old colours.
theme::Tokens tokens() { return theme::tokens(); }

QColor color(std::string_view hex) { return QColor(qs(hex)); }

// The alpha digits go in front of the colour: "#112233" with "80" gives "#80112233". mid(1) drops
// the token's own "#".
QString css(std::string_view hex, std::string_view alpha) {
    if (alpha.empty()) return qs(hex);
    // Style sheets read "#AARRGGBB".
    return "#" + qs(alpha) + qs(hex).mid(1);
}

// Plain format keeps QLabel from guessing that a text is rich, so markup in data shows as typed.
QLabel* plain_label(const QString& text, QWidget* parent, const QString& object_name) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    return label;
}

// The names are the values the style sheet matches on, so renaming one here means changing its
// rule there. The return after the switch covers a value outside the enumeration.
std::string_view role_name(ButtonRole role) {
    switch (role) {
        case ButtonRole::primary: return "primary";
        case ButtonRole::secondary: return "secondary";
        case ButtonRole::outlined: return "outlined";
        case ButtonRole::text: return "text";
        case ButtonRole::danger: return "danger";
        case ButtonRole::success: return "success";
    }
    return "primary";
}

std::string_view role_name(LabelRole role) {
    switch (role) {
        case LabelRole::title: return "title";
        case LabelRole::caption: return "caption";
        case LabelRole::muted: return "muted";
        case LabelRole::money: return "money";
        case LabelRole::hint: return "hint";
        case LabelRole::strong: return "strong";
        case LabelRole::error: return "error";
        case LabelRole::alert: return "alert";
        case LabelRole::price: return "price";
        case LabelRole::accent: return "accent";
        case LabelRole::total: return "total";
        case LabelRole::badge: return "badge";
        case LabelRole::heading: return "heading";
        case LabelRole::body: return "body";
        case LabelRole::figure: return "figure";
        case LabelRole::tag: return "tag";
    }
    return "muted";
}

// Must agree with the heights listed beside ButtonSize; a value outside the enumeration counts as
// medium.
int button_height(ButtonSize size) {
    switch (size) {
        case ButtonSize::compact: return 32;
        case ButtonSize::small: return 36;
        case ButtonSize::medium: return 40;
        case ButtonSize::large: return 48;
    }
    return 40;
}

namespace {
std::string_view size_name(ButtonSize size) {
    switch (size) {
        case ButtonSize::compact: return "compact";
        case ButtonSize::small: return "small";
        case ButtonSize::medium: return "medium";
        case ButtonSize::large: return "large";
    }
    return "medium";
}
}  // namespace

// The comparison relies on the order of ButtonSize: compact and small get an 18 pixel icon, medium
// and large 20. The name is copied into a string, so the caller's view need not outlive the call.
RoleButton::RoleButton(const QString& text, ButtonRole role, ButtonSize size, std::string_view icon_name,
                       QWidget* parent)
    : QPushButton(text, parent), role_(role), icon_name_(icon_name), icon_size_(size <= ButtonSize::small ? 18 : 20) {
    setProperty("role", qs(role_name(role)));
    setProperty("size", qs(size_name(size)));
    setMinimumHeight(button_height(size));
    setCursor(Qt::PointingHandCursor);
    refresh_icon();
}

void RoleButton::set_role(ButtonRole role) {
    role_ = role;
    // The qualifier is needed because the member function hides the free one of the same name.
    components::set_role(this, role_name(role));
    refresh_icon();
}

// Qt sends StyleChange when the style sheet is replaced, as on a palette switch; the icon is a
// finished picture and would otherwise keep its old colour.
void RoleButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::StyleChange) refresh_icon();
}

void RoleButton::refresh_icon() {
    if (icon_name_.empty()) return;
    const theme::Tokens t = tokens();
    const bool danger_tone = property("tone").toString() == qs(tone_name(Tone::danger));
    // The filled roles come first and ignore the tone. Secondary, outlined and text buttons use
    // the danger colour when their tone is danger and the primary colour otherwise.
    const std::string_view ink = role_ == ButtonRole::primary   ? t.on_primary
                                 : role_ == ButtonRole::danger  ? t.on_danger
                                 : role_ == ButtonRole::success ? t.on_success
                                 : danger_tone                  ? t.danger
                                                                : t.primary;
    const QIcon i = components::icon(icon_name_, ink, icon_size_);
    if (!i.isNull()) setIcon(i);
}

// The button has no parent; it gets an owner when the caller puts it into a laid-out widget.
RoleButton* button(const QString& text, const QString& name, ButtonRole role, ButtonSize size,
                   std::string_view icon_name) {
    auto* b = new RoleButton(text, role, size, icon_name);
    if (!name.isEmpty()) b->setObjectName(name);
    return b;
}

QLabel* role_label(const QString& text, LabelRole role, const QString& name, QWidget* parent) {
    auto* label = plain_label(text, parent, name);
    label->setProperty("role", qs(role_name(role)));
    return label;
}

// Leaves the "tone" property as it is. The widget must not be null.
void set_role(QWidget* widget, std::string_view role) {
    widget->setProperty("role", qs(role));
    // A dynamic property is read when the widget is polished: polish it again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Plain gives an empty name, so set_tone stores an empty property and does not remove it.
std::string_view tone_name(Tone tone) {
    switch (tone) {
        case Tone::plain: return "";
        case Tone::muted: return "muted";
        case Tone::success: return "success";
        case Tone::danger: return "danger";
        case Tone::accent: return "accent";
    }
    return "";
}

// The property has to be set before the button's set_role at the end, because refresh_icon reads
// the tone from it.
void set_tone(QWidget* widget, Tone tone) {
    widget->setProperty("tone", qs(tone_name(tone)));
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
    // A button's icon is drawn in its text colour: an outlined button of the danger tone (an
    // action that destroys data) draws it in DANGER, as its text and outline.
    if (auto* b = qobject_cast<RoleButton*>(widget)) b->set_role(b->role());
}

// Qt decides by itself whether a tooltip is rich text, so an unescaped "<" in a product name could
// be read as a tag.
void set_tip(QWidget* widget, const QString& text) { widget->setToolTip(text.toHtmlEscaped()); }

// Even with 0 ms the function does not run inside this call but once control is back in the event
// loop, after the current handler.
void run_later(QObject* context, std::function<void()> fn, int ms) {
    QTimer::singleShot(ms, context, std::move(fn));
}

// `error` is null when something other than a std::exception was thrown, and `where` is null when
// the widget was destroyed before its handler failed; the error is logged in both cases.
void report_handler_error(QWidget* where, const std::exception* error) {
    logging_setup::get_logger("tavrin.ui")->error("handler failed: {}", error ? error->what() : "unknown error");
    if (where && where->window()) {
        try {
            snack(where->window(), tr_key("common.error"), true);
        } catch (...) {
            // Showing the message must not throw out of the handler either.
        }
    }
}

}  // namespace tavrin::ui::components
