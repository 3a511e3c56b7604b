// Full-page sub-pages: a screen shows its forms and questions inside its own host container
// instead of modal dialogs. Opening one remembers the host's content and the page's keyboard and
// resize handlers and clears both, so the screen's shortcuts do not act behind the form; its
// close operation puts all three back. Sub-pages opened in the same host stack like a stack.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace tavrin::ui::components {

class Page;

// The property a screen sets to the object name of its control that takes the keyboard focus
// whenever the screen is shown with no sub-page, dialog or menu open (the till's search field,
// so that a scan works without a click).
inline constexpr const char* DEFAULT_FOCUS_PROPERTY = "default_focus";

// On the next pass of the event loop: the first shown widget at or below `root` that names a
// default-focus control gives that control the focus; nothing while a modal dialog or a popup
// is open.
void focus_default_later(QWidget* root);

// The host: a container that shows one content at a time. Object name "subpage.host".
class SubpageHost : public QWidget {
    Q_OBJECT
public:
    explicit SubpageHost(QWidget* content = nullptr, QWidget* parent = nullptr);
    // Shows `content` in place of the current one, which is hidden (not deleted) and returned.
    QWidget* swap_content(QWidget* content);
    QWidget* content() const { return content_; }

private:
    QPointer<QWidget> content_;
};

// The sub-page column: the top bar (back arrow "subpage.back", title "subpage.title", the
// action), the scrolling body ("subpage.body") and the optional sticky footer ("subpage.footer").
QWidget* build_subpage(const QString& title, const QList<QWidget*>& body, std::function<void()> on_back,
                       QWidget* action = nullptr, const QList<QWidget*>& footer = {});

// Opens a sub-page in the host (the body passes through with_form_keyboard) and returns its close
// operation, which restores the host and the handlers, repaints and then calls `on_closed`.
// Calling it again restores the same things again.
std::function<void()> open_subpage(SubpageHost* host, Page* page, const QString& title, const QList<QWidget*>& body,
                                   QWidget* action = nullptr, const QList<QWidget*>& footer = {},
                                   std::function<void()> on_closed = {});

// A full-page yes/no: the body text and one filled button ("subpage.confirm", white on DANGER
// when `danger`); the button restores the host first and then calls `on_yes`; back calls nothing.
void open_confirm_subpage(SubpageHost* host, Page* page, const QString& title, const QString& body_text,
                          std::function<void()> on_yes, const QString& confirm_label = {}, bool danger = false);

}  // namespace tavrin::ui::components
