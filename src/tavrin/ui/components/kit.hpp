// The UI kit of the desktop program, on Qt 6 Widgets (C++ only).
//
// The screens were designed for a declarative toolkit; this is how its ideas map onto Widgets,
// once, for every screen and widget of the program:
//  - The page is the main window (components::Page): it owns the root content, the app bar
//    slot, the one keyboard handler and the one resize handler of the screen being shown.
//  - A repaint is QWidget::update() through Page::request_repaint(), which does nothing while a
//    repaint guard (RepaintGuard, "suppress_page_updates") is open on the page; requests made
//    inside are dropped and the builder's caller repaints once afterwards.
//  - "A task on the loop" is run_later(): QTimer::singleShot with the screen as context, so the
//    task is cancelled when the screen goes away.
//  - Awaited worker work is run_on_worker(): QtConcurrent::run with a QFutureWatcher whose
//    result comes back on the loop; never a nested exec().
//  - Every handler goes through guarded(): it catches what the handler throws, logs it and shows
//    "common.error" in a message bar; nothing throws through the event loop.
//  - Colours come only from the palette tokens (tokens(), ui/core/theme); labels that show data
//    are Qt::PlainText (plain_label) and tooltips are escaped (set_tip).
//  - Controls that tests or other screens address carry a stable objectName ("login.pin").
#pragma once

#include "tavrin/ui/core/theme.hpp"

#include <QColor>
#include <QFutureWatcher>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class QWidget;

namespace tavrin::ui::components {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string ss(const QString& text) { return text.toStdString(); }

// The translation of `key` as a QString.
QString tr_key(std::string_view key);

// The active colour tokens; a token as a QColor; a token as "#RRGGBB" (or "#AARRGGBB" with alpha
// given as two hexadecimal digits) for style sheets.
theme::Tokens tokens();
QColor color(std::string_view hex);
QString css(std::string_view hex, std::string_view alpha = "");

// A label that shows its text as plain text, never as rich text.
QLabel* plain_label(const QString& text, QWidget* parent = nullptr, const QString& object_name = {});
// Sets an escaped tooltip.
void set_tip(QWidget* widget, const QString& text);

// ---- Roles ----
// Buttons and labels carry a "role" property (and buttons a "size"); the application style sheet
// styles each role from the palette tokens, so a palette or mode switch restyles every screen
// without the screens rebuilding. Screens pick a role instead of writing a style sheet.
enum class ButtonRole { primary, secondary, outlined, text, danger, success };
enum class ButtonSize { compact, small, medium, large };  // 32, 36, 40 and 48 high
// Frames take "card", "panel" (a card with a larger radius), "row" (a list row's bottom rule),
// "well" (a sunken SURFACE_ALT box) and "veil" (a busy cover over a list) through set_role or the
// property. Other widgets the till uses: a QPushButton "chip" (a category filter; "selected"
// true fills it), "toggle" (a glyph button, PRIMARY when "on" is true, else MUTED) and "bare" (no
// frame, no fill); a QToolButton "well" (a menu button on SURFACE_ALT).
// Labels: "price" (PRIMARY, bold), "accent" (PRIMARY, small), "total" (a large bold figure),
// "badge" (a status pill, coloured by its "tone": "success" or "danger"), "heading" (a screen's
// title), "body" (a list entry's text), "positive" (SUCCESS, bold).
// "figure" is a key figure (22 pixels, bold), "tag" a small semibold status text. Frames also take
// "divider" (a SURFACE_ALT rule), tables "table".
enum class LabelRole {
    title, caption, muted, money, hint, strong, error, alert, price, accent, total, badge, heading, body, figure, tag
};
// A label's colour by meaning, over whatever its role gives: a change up or down, a warning.
enum class Tone { plain, muted, success, danger, accent };

std::string_view role_name(ButtonRole role);
std::string_view role_name(LabelRole role);
int button_height(ButtonSize size);

// A push button of a role; its icon (a Material name, optional) is drawn in the role's text
// colour and drawn again when the palette changes.
class RoleButton : public QPushButton {
    Q_OBJECT
public:
    RoleButton(const QString& text, ButtonRole role, ButtonSize size = ButtonSize::medium,
               std::string_view icon_name = {}, QWidget* parent = nullptr);
    ButtonRole role() const { return role_; }
    void set_role(ButtonRole role);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh_icon();
    ButtonRole role_;
    std::string icon_name_;
    int icon_size_;
};

RoleButton* button(const QString& text, const QString& name, ButtonRole role = ButtonRole::primary,
                   ButtonSize size = ButtonSize::medium, std::string_view icon_name = {});
// A plain-text label of a role.
QLabel* role_label(const QString& text, LabelRole role, const QString& name = {}, QWidget* parent = nullptr);
// Gives an existing widget a role (or another one) and restyles it.
void set_role(QWidget* widget, std::string_view role);
// Gives a label a tone (plain: the role's own colour) and restyles it.
void set_tone(QWidget* widget, Tone tone);
std::string_view tone_name(Tone tone);

// Runs fn on the event loop after `ms`, unless `context` is destroyed first.
void run_later(QObject* context, std::function<void()> fn, int ms = 0);

// Logs an error of a handler (logger tavrin.ui) and shows "common.error" on the window of
// `where` (nothing is shown when it has no window).
void report_handler_error(QWidget* where, const std::exception* error);

// Wraps a handler: errors are caught, logged and shown as "common.error".
template <class F>
std::function<void()> guarded(QWidget* where, F fn) {
    QPointer<QWidget> at(where);
    return [at, fn = std::move(fn)]() mutable {
        try {
            fn();
        } catch (const std::exception& e) {
            report_handler_error(at.data(), &e);
        } catch (...) {
            report_handler_error(at.data(), nullptr);
        }
    };
}

// Runs `work` on the worker pool and hands its result to `done` on the loop, unless `context`
// has gone by then. An exception of `work` reaches `failed` (on the loop) instead.
template <class R>
void run_on_worker(QObject* context, std::function<R()> work, std::function<void(R)> done,
                   std::function<void(std::exception_ptr)> failed = {}) {
    auto* watcher = new QFutureWatcher<std::pair<std::shared_ptr<R>, std::exception_ptr>>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done, failed]() {
        auto result = watcher->result();
        watcher->deleteLater();
        if (result.second) {
            if (failed) failed(result.second);
        } else if (done) {
            done(std::move(*result.first));
        }
    });
    watcher->setFuture(QtConcurrent::run([work = std::move(work)]() {
        try {
            return std::pair(std::make_shared<R>(work()), std::exception_ptr());
        } catch (...) {
            return std::pair(std::shared_ptr<R>(), std::current_exception());
        }
    }));
}

}  // namespace tavrin::ui::components
