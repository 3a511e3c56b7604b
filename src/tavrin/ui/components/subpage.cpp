#include "tavrin/ui/components/subpage.hpp"

#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/keyboard.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <algorithm>

#include <QApplication>
#include <QAbstractItemView>
#include <QCompleter>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace tavrin::ui::components {

namespace {

// A popup other than the control's own suggestion list keeps the keyboard.
bool popup_blocks(QWidget* target) {
    QWidget* popup = QApplication::activePopupWidget();
    if (!popup) return false;
    auto* edit = qobject_cast<QLineEdit*>(target);
    return !(edit && edit->completer() && static_cast<QWidget*>(edit->completer()->popup()) == popup);
}

// A field of the page that the user has typed into since it was filled.
// Only a form that saves (its save button marked) holds typed changes worth a question: a
// supervisor's prompt, a search or a quantity to confirm are left by Escape at once.
bool has_typed_changes(QWidget* page) {
    const auto buttons = page->findChildren<QAbstractButton*>();
    if (std::none_of(buttons.begin(), buttons.end(),
                     [](const QAbstractButton* b) { return b->property(FORM_SAVE_PROPERTY).toBool(); })) {
        return false;
    }
    for (auto* e : page->findChildren<QLineEdit*>())
        if (e->isModified() && !e->isReadOnly()) return true;
    for (auto* e : page->findChildren<QPlainTextEdit*>())
        if (e->document()->isModified() && !e->isReadOnly()) return true;
    return false;
}

// Asks on a page of its own whether to leave the form; leaving presses `back`. False when the
// form sits in no host (then it just goes back).
bool ask_before_leaving(QWidget* form, QAbstractButton* back) {
    SubpageHost* host = nullptr;
    for (QWidget* w = form->parentWidget(); w && !host; w = w->parentWidget()) host = qobject_cast<SubpageHost*>(w);
    if (!host || host->content() != form) return false;
    QPointer<QAbstractButton> arrow(back);
    open_confirm_subpage(host, qobject_cast<Page*>(form->window()), tr_key("common.unsaved_title"),
                         tr_key("common.unsaved_body"),
                         [arrow] {
                             if (arrow) arrow->click();
                         },
                         tr_key("common.leave_without_saving"), true);
    return true;
}

// Gives the keyboard to the first control of a shown page, unless something inside it already
// has it.
void focus_first_control(QWidget* page) {
    if (!page || !page->isVisible()) return;
    QWidget* focus = QApplication::focusWidget();
    if (focus && (focus == page || page->isAncestorOf(focus))) return;
    for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
        if (!page->isAncestorOf(w) || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
        w->setFocus(Qt::TabFocusReason);
        return;
    }
}

bool focus_default(QWidget* root) {
    if (!root || !root->isVisible()) return false;
    if (QApplication::activeModalWidget()) return false;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        const QString name = w->property(DEFAULT_FOCUS_PROPERTY).toString();
        if (name.isEmpty() || !w->isVisible()) continue;
        QWidget* target = w->findChild<QWidget*>(name);
        if (!target || !target->isVisible() || !target->isEnabled() || popup_blocks(target)) continue;
        target->setFocus(Qt::OtherFocusReason);
        return true;
    }
    return false;
}

// The sub-page column: Tab and Shift+Tab go round its own controls and never leave it for the app
// bar or the screen behind, so no key typed in a sub-page acts outside it.
class SubpageFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    bool focusNextPrevChild(bool next) override {
        QWidget* start = QApplication::focusWidget();
        if (!start || !isAncestorOf(start)) start = this;
        QWidget* w = start;
        for (int guard = 0; guard < 100000; ++guard) {
            w = next ? w->nextInFocusChain() : w->previousInFocusChain();
            if (!w || w == start) break;
            if (w == this || !isAncestorOf(w) || !w->isVisible() || !w->isEnabled() || w->focusProxy()) continue;
            if ((w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) continue;
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
        return true;  // nothing else to go to: the focus stays where it is, inside
    }

    // Enter presses the button that has the keyboard, as Space does (a push button alone
    // ignores Enter outside a dialog, and the key would do nothing).
    void keyPressEvent(QKeyEvent* event) override {
        const int k = event->key();
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        if ((k == Qt::Key_Return || k == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier && focused &&
            isAncestorOf(focused) && focused->isEnabled() && !event->isAutoRepeat()) {
            event->accept();
            focused->click();
            return;
        }
        QWidget::keyPressEvent(event);
    }
};

}  // namespace

void focus_default_later(QWidget* root) {
    QPointer<QWidget> at(root);
    QTimer::singleShot(0, root, [at] { focus_default(at); });
}

SubpageHost::SubpageHost(QWidget* content, QWidget* parent) : QWidget(parent) {
    setObjectName("subpage.host");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content) swap_content(content);
}

QWidget* SubpageHost::swap_content(QWidget* content) {
    QWidget* old = content_.data();
    if (old) old->hide();
    content_ = content;
    if (content) {
        if (content->parentWidget() != this) content->setParent(this);
        if (layout()->indexOf(content) < 0) layout()->addWidget(content);
        content->show();
    }
    return old;
}

QWidget* build_subpage(const QString& title, const SubpageHandle& handle, const SubpageBuilder& build) {
    const SubpageParts parts = build(handle);
    return build_subpage(
        title, parts.body, [handle] { handle.back(); }, parts.action, parts.footer);
}

QWidget* build_subpage(const QString& title, const QList<QWidget*>& body, std::function<void()> on_back,
                       QWidget* action, const QList<QWidget*>& footer) {
    const theme::Tokens t = tokens();
    auto* page = new SubpageFrame;
    page->setObjectName("subpage");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QFrame(page);
    bar->setObjectName("subpage.bar");
    bar->setProperty("role", "bar");
    auto* bar_row = new QHBoxLayout(bar);
    bar_row->setContentsMargins(4, 6, 4, 6);
    auto* back = icon_button("arrow_back", t.ink, tr_key("common.back"), bar, 24, QString::fromUtf8("\u2190"));
    back->setObjectName("subpage.back");
    QObject::connect(back, &QToolButton::clicked, back, guarded(back, [on_back] {
                         if (on_back) on_back();
                     }));
    bar_row->addWidget(back);
    // Escape is the back arrow from the keyboard: nothing while the arrow is off (a sale printing).
    // Only the shown page's shortcut is live, so nested pages unwind one at a time.
    // Typed, unsaved changes are not lost to an Escape meant for something else: it asks first.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), page);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, back, [back, page] {
        if (!back->isVisible() || !back->isEnabled()) return;
        if (has_typed_changes(page) && ask_before_leaving(page, back)) return;
        back->click();
    });
    auto* heading = new ElidedLabel(title, bar);
    heading->setObjectName("subpage.title");
    heading->setProperty("role", "heading");
    bar_row->addWidget(heading, 1);
    if (action) bar_row->addWidget(action);
    column->addWidget(bar);

    auto* scroll = new QScrollArea(page);
    scroll->setObjectName("subpage.body");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    touch_scroll(scroll);
    auto* inner = new QWidget(scroll);
    auto* body_column = new QVBoxLayout(inner);
    body_column->setContentsMargins(16, 12, 16, 12);
    body_column->setSpacing(16);
    for (QWidget* control : body) body_column->addWidget(control);
    body_column->addSpacing(24);
    body_column->addStretch(1);
    scroll->setWidget(inner);
    column->addWidget(scroll, 1);

    if (!footer.isEmpty()) {
        auto* foot = new QFrame(page);
        foot->setObjectName("subpage.footer");
        foot->setProperty("role", "footer");
        auto* foot_column = new QVBoxLayout(foot);
        foot_column->setContentsMargins(12, 10, 12, 10);
        foot_column->setSpacing(8);
        for (QWidget* control : footer) foot_column->addWidget(control);
        column->addWidget(foot);
    }
    return page;
}

namespace {

// What a sub-page must put back.
struct Remembered {
    QPointer<SubpageHost> host;
    QPointer<Page> page;
    QPointer<QWidget> previous;
    QPointer<QWidget> subpage;
    Page::KeyHandler keys;
    Page::ResizeHandler resize;
};

std::shared_ptr<Remembered> remember(SubpageHost* host, Page* page) {
    auto r = std::make_shared<Remembered>();
    r->host = host;
    r->page = page;
    r->previous = host ? host->content() : nullptr;
    if (page) {
        r->keys = page->key_handler();
        r->resize = page->resize_handler();
        page->set_key_handler({});
        page->set_resize_handler({});
    }
    return r;
}

void restore(const std::shared_ptr<Remembered>& r) {
    if (r->host) {
        r->host->swap_content(r->previous.data());
        // At once, so a key typed right after the close (a scan after Escape) lands, and again
        // once the screen is laid out and shown.
        focus_default(r->host);
        focus_default_later(r->host);
        // A screen that names no control still gets the keyboard back on its first field, once it
        // is shown again and has repainted: the control that opened the page may be gone.
        focus_when_ready(r->host);
        if (r->subpage && r->subpage != r->previous) {
            r->subpage->hide();
            r->subpage->deleteLater();
        }
    }
    if (r->page) {
        r->page->set_key_handler(r->keys);
        r->page->set_resize_handler(r->resize);
        r->page->request_repaint();
    }
}

}  // namespace

SubpageHandle open_subpage(SubpageHost* host, Page* page, const QString& title, const SubpageBuilder& build,
                           std::function<void()> on_closed) {
    auto r = remember(host, page);
    const SubpageHandle handle([r, on_closed]() {
        restore(r);
        if (on_closed) on_closed();
    });
    SubpageParts parts = build(handle);
    parts.body = with_form_keyboard(parts.body, page);
    QWidget* sub = build_subpage(title, handle, [&parts](const SubpageHandle&) { return parts; });
    r->subpage = sub;
    if (parts.focus && !parts.focus->objectName().isEmpty())
        sub->setProperty(DEFAULT_FOCUS_PROPERTY, parts.focus->objectName());
    if (host) host->swap_content(sub);
    if (page) page->request_repaint();
    if (!parts.footer.isEmpty()) {
        // Laid out by then: a message bar still showing moves above the new footer.
        QPointer<QWidget> at(sub);
        QTimer::singleShot(0, sub, [at] { place_snack(at); });
    }
    if (parts.focus) {
        // At once for the caller, and again once the page is laid out and shown.
        parts.focus->setFocus(Qt::OtherFocusReason);
        if (host) focus_default_later(host);
    } else {
        // A page that names no field still takes the keyboard (its first control, the back
        // arrow at least): left where it was, it would stay on the app bar behind the page.
        focus_first_control(sub);
        QPointer<QWidget> at(sub);
        QTimer::singleShot(0, sub, [at] { focus_first_control(at); });
    }
    return handle;
}

std::function<void()> open_subpage(SubpageHost* host, Page* page, const QString& title, const QList<QWidget*>& body,
                                   QWidget* action, const QList<QWidget*>& footer, std::function<void()> on_closed) {
    const SubpageHandle handle = open_subpage(
        host, page, title,
        [&](const SubpageHandle&) {
            return SubpageParts{body, action, footer};
        },
        std::move(on_closed));
    return [handle] { handle.close(); };
}

void open_confirm_subpage(SubpageHost* host, Page* page, const QString& title, const QString& body_text,
                          std::function<void()> on_yes, const QString& confirm_label, bool danger) {
    auto r = remember(host, page);
    auto* text = plain_label(body_text, nullptr, "subpage.text");
    text->setWordWrap(true);
    text->setProperty("role", "body");
    auto* button =
        components::button(confirm_label.isEmpty() ? tr_key("common.confirm") : confirm_label, "subpage.confirm",
                           danger ? ButtonRole::danger : ButtonRole::primary, ButtonSize::large);
    QObject::connect(button, &QPushButton::clicked, button, [r, on_yes, button] {
        guarded(button->window(), [r, on_yes] {
            restore(r);
            if (on_yes) on_yes();
        })();
    });
    QWidget* sub = build_subpage(title, {text}, [r] { restore(r); }, nullptr, {button});
    r->subpage = sub;
    if (host) host->swap_content(sub);
    if (page) page->request_repaint();
}

}  // namespace tavrin::ui::components
