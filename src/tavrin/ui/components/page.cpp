/*
 * Runs the main window: a column without margins stacks the optional app bar over the root widget,
 * and handlers can be plugged in for keys, resizing, closing, brightness and the first paint. Keys
 * are caught by an event filter on the application, ahead of the focused control. A nesting
 * counter shared with RepaintGuard gates repaint requests and holds back the first-paint handler.
 * The key, resize and first-paint handlers are copied or moved out before the call, so each may
 * replace itself while running.
 */
#include "tavrin/ui/components/page.hpp"

#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/subpage.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrin::ui::components {

Page::Page(QWidget* parent) : QMainWindow(parent) {
    setObjectName("page");
    column_ = new QWidget(this);
    column_->setObjectName("page.column");
    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(column_);
    qApp->installEventFilter(this);
    install_form_input();
}

// Ends the filtering before the handlers that eventFilter reads are destroyed.
Page::~Page() { qApp->removeEventFilter(this); }

std::string Page::platform() const {
#if defined(Q_OS_WIN)
    return "windows";
#elif defined(Q_OS_MACOS)
    return "macos";
#else
    return "linux";
#endif
}

void Page::set_app_bar(QWidget* bar) {
    if (app_bar_) {
        // Deletion waits for the event loop, so hiding the old bar frees its place in the column
        // at once.
        app_bar_->hide();
        app_bar_->deleteLater();
    }
    app_bar_ = bar;
    if (bar) {
        // Index 0 keeps the bar on top whether or not the root was added first.
        static_cast<QVBoxLayout*>(column_->layout())->insertWidget(0, bar);
        bar->show();
    }
}

void Page::set_root(QWidget* root) {
    // Without this check, setting the current root again would schedule the widget in use for
    // deletion.
    if (root_ == root) return;
    if (root_) root_->deleteLater();
    root_ = root;
    if (root) static_cast<QVBoxLayout*>(column_->layout())->addWidget(root, 1);
}

void Page::request_repaint() {
    if (suppress_depth_ > 0) return;
    update();
    if (root_) root_->update();
}

void Page::force_close() {
    // The flag stays set, so closeEvent lets this and later closes past the interception.
    closing_for_real_ = true;
    close();
}

void Page::notify_brightness_changed() {
    if (brightness_handler_) brightness_handler_();
}

bool Page::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !key_handler_) return QMainWindow::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    // Passes over objects that are not widgets, and widgets in dialogs, whose window() is the
    // dialog.
    if (!widget || widget->window() != this) return QMainWindow::eventFilter(watched, event);
    // The application filter sees the event once per object it is offered to; act on the one
    // delivered to the focused control (or the window itself) only.
    if (widget != QApplication::focusWidget() && widget != this) return QMainWindow::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool function_key = key->key() >= Qt::Key_F1 && key->key() <= Qt::Key_F35;
    const bool shortcut = (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0;
    // A plain "a" goes straight to the control, while Ctrl+A is offered to the handler first and
    // travels on if that returns false.
    if (function_key || shortcut || key->key() == Qt::Key_Escape) {
        KeyHandler handler = key_handler_;  // the handler may replace itself
        if (handler(key)) return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void Page::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (resize_handler_) {
        ResizeHandler handler = resize_handler_;
        handler();
    }
}

void Page::closeEvent(QCloseEvent* event) {
    if (close_intercepted_ && !closing_for_real_) {
        // An ignored close event leaves the window open, so whether it closes is up to the
        // handler.
        event->ignore();
        if (close_handler_) close_handler_();
        return;
    }
    QMainWindow::closeEvent(event);
}

void Page::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
}

bool Page::event(QEvent* event) {
    const bool result = QMainWindow::event(event);
    // Back from another window (a dialog, the customer display): the screen's default control
    // takes the focus again unless a field of the page still holds it.
    if (event->type() == QEvent::WindowActivate) {
        QPointer<Page> self(this);
        // The zero delay lets Qt finish the activation and restore its own focus widget before it
        // is examined.
        QTimer::singleShot(0, this, [self] {
            if (!self || !self->isActiveWindow()) return;
            QWidget* focus = self->focusWidget();
            // A focused button does not count as a field in use, so the default control may take
            // the focus from it.
            if (!focus || qobject_cast<QAbstractButton*>(focus)) focus_default_later(self);
        });
    }
    if (event->type() == QEvent::ThemeChange) notify_brightness_changed();
    // The base class has handled the update request by now, so the paint is done. Requests under
    // an open guard do not count; the handler waits for a later one.
    if (event->type() == QEvent::UpdateRequest && !first_painted_ && isVisible() && suppress_depth_ == 0) {
        first_painted_ = true;
        if (first_paint_handler_) {
            auto handler = std::move(first_paint_handler_);
            handler();
        }
    }
    return result;
}

RepaintGuard::RepaintGuard(Page* page) : page_(page) {
    if (!page_) return;
    // Only the outermost guard switches painting: two nested guards count 0, 1, 2 and back, and
    // updates return at 0.
    if (page_->suppress_depth_ == 0) page_->setUpdatesEnabled(false);
    ++page_->suppress_depth_;
}

RepaintGuard::~RepaintGuard() {
    // The pointer is null if the page was destroyed while the guard was open, and then there is
    // nothing to restore.
    if (!page_) return;
    page_->suppress_depth_ = std::max(0, page_->suppress_depth_ - 1);
    if (page_->suppress_depth_ == 0) page_->setUpdatesEnabled(true);
}

Page* page_of(QWidget* widget) {
    if (!widget) return nullptr;
    // A widget inside a dialog gives null, not the page behind the dialog.
    return qobject_cast<Page*>(widget->window());
}

}  // namespace tavrin::ui::components
