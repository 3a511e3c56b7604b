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
#include <utility>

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

// What a sub-page's builder gets: the page's close operation (restores the host and the
// handlers, repaints, then runs the opener's `on_closed`) and its back operation (the back
// arrow; the same as close unless the opener says otherwise). Cheap to copy into handlers;
// calling either again restores the same things again.
class SubpageHandle {
public:
    SubpageHandle() = default;
    explicit SubpageHandle(std::function<void()> close, std::function<void()> back = {})
        : close_(std::move(close)), back_(std::move(back)) {}
    void close() const {
        if (close_) close_();
    }
    void back() const {
        if (back_)
            back_();
        else
            close();
    }

private:
    std::function<void()> close_;
    std::function<void()> back_;
};

// What a builder makes: the body, the top bar's action, the footer and the control that takes
// the keyboard when the page opens (and again after a message or dialog; it needs an objectName).
struct SubpageParts {
    QList<QWidget*> body;
    QWidget* action = nullptr;
    QList<QWidget*> footer = {};
    QWidget* focus = nullptr;
};
using SubpageBuilder = std::function<SubpageParts(const SubpageHandle&)>;

// The sub-page column: the top bar (back arrow "subpage.back", title "subpage.title", the
// action), the scrolling body ("subpage.body") and the optional sticky footer ("subpage.footer").
// Escape presses the back arrow while the page is shown and the arrow is enabled; Tab and
// Shift+Tab go round the page's own controls and do not leave it.
QWidget* build_subpage(const QString& title, const QList<QWidget*>& body, std::function<void()> on_back,
                       QWidget* action = nullptr, const QList<QWidget*>& footer = {});

// The same column, its parts made by `build` with the handle whose back is `handle.back()`.
QWidget* build_subpage(const QString& title, const SubpageHandle& handle, const SubpageBuilder& build);

// Opens a sub-page in the host: `build` gets the page's handle before anything is shown, so its
// handlers can close the page they sit on; the body passes through with_form_keyboard. Returns
// the same handle.
SubpageHandle open_subpage(SubpageHost* host, Page* page, const QString& title, const SubpageBuilder& build,
                           std::function<void()> on_closed = {});
// The same with ready-made parts; returns the close operation.
std::function<void()> open_subpage(SubpageHost* host, Page* page, const QString& title, const QList<QWidget*>& body,
                                   QWidget* action = nullptr, const QList<QWidget*>& footer = {},
                                   std::function<void()> on_closed = {});

// A full-page yes/no: the body text and one filled button ("subpage.confirm", white on DANGER
// when `danger`); the button restores the host first and then calls `on_yes`; back calls nothing.
void open_confirm_subpage(SubpageHost* host, Page* page, const QString& title, const QString& body_text,
                          std::function<void()> on_yes, const QString& confirm_label = {}, bool danger = false);

}  // namespace tavrin::ui::components
