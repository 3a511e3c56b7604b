/*
 * Keeps screens in step with the database and decides which control gets the keyboard. A screen
 * subscribes once to table changes; a commit touching a watched table queues one call to the
 * screen, which is dropped if the screen has refreshed in the meantime. Reads under way are
 * counted in an application property, and a change of that property wakes RouteFocus, which
 * settles only when no read is pending. DialogFocusReturn restores the focus after a dialog and
 * falls back to the same RouteFocus step. Both helpers are children of the widget they serve and
 * filter the application's events.
 */
#include "tavrin/ui/components/screen.hpp"

#include "tavrin/db/changes.hpp"

#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QHash>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace tavrin::ui::components {

// Shared with the subscription, which may outlive the screen by one notice: the notice posts
// to the screen only while it is alive (the destructor clears the pointer under the mutex).
struct Screen::Watch {
    // Guards screen, context and tables. The two atomics below are also touched without it.
    std::mutex mutex;
    Screen* screen = nullptr;
    QObject* context = nullptr;
    std::vector<std::string> tables;
    // True from the posting of a notice until its queued call starts, so a burst of commits leads
    // to one call.
    std::atomic<bool> queued{false};
    std::atomic<std::uint64_t> refreshes{0};
    db::SubscriptionId id = 0;
};

Screen::Screen(QObject* context) : context_(context) {}

namespace {

void count_reads(int delta) {
    // A token may be released after the application object is gone.
    if (!qApp) return;
    // Setting the property also sends the application a DynamicPropertyChange event, which is what
    // wakes RouteFocus.
    qApp->setProperty(Screen::READS_PROPERTY, qApp->property(Screen::READS_PROPERTY).toInt() + delta);
}

}  // namespace

// Made and dropped on the loop's thread: run_on_worker keeps both callbacks on it.
std::shared_ptr<void> count_work_on_its_way() {
    static int counted = 0;
    count_reads(1);
    // The static only lends a non-null address. The deleter does the work: the count drops when
    // the last copy of the token goes, whichever path releases it.
    return std::shared_ptr<void>(&counted, [](void*) { count_reads(-1); });
}

std::shared_ptr<void> Screen::read_token() { return count_work_on_its_way(); }

void Screen::write_then_refresh(std::function<void()> write, std::function<void()> done, std::vector<ErrorKey> keys,
                                std::function<void()> failed) {
    // Adapts a write without a result to the templated form; the bool carries no meaning and is
    // dropped before done runs.
    write_then_refresh<bool>(
        [write = std::move(write)] {
            write();
            return true;
        },
        [done = std::move(done)](bool) {
            if (done) done();
        },
        std::move(keys), std::move(failed));
}

QWidget* Screen::message_window() const {
    auto* widget = qobject_cast<QWidget*>(context_);
    // The context may be an object that is not a widget, and then there is no window to name.
    return widget ? widget->window() : nullptr;
}

void Screen::after_write() {
    bool watching = false;
    if (watch_) {
        std::lock_guard lock(watch_->mutex);
        watching = !watch_->tables.empty();
    }
    // With watched tables the commit's own notice brings the refresh, and a second one here would
    // read twice. The watch list must therefore name the tables the screen's writes change, or the
    // screen keeps its old rows.
    if (!watching) refresh();
}

void Screen::show_write_failure(const std::exception_ptr& error, const std::vector<ErrorKey>& keys) {
    snack(message_window(), error_text(error, keys), true);
}

void Screen::refresh() {
    // Counted before reading, so older notices can tell they are out of date: one posted at count
    // 3 finds 4 after this refresh and skips its call.
    if (watch_) ++watch_->refreshes;
    read_and_paint();
}

Screen::~Screen() {
    if (!watch_) return;
    db::unsubscribe_changes(watch_->id);
    // Waits for a notice that is just running. One that takes the mutex afterwards finds null
    // pointers and returns without posting.
    std::lock_guard lock(watch_->mutex);
    watch_->screen = nullptr;
    watch_->context = nullptr;
}

void Screen::focus_default() const {
    QWidget* target = default_focus();
    if (target && target->isVisible() && target->isEnabled()) target->setFocus(Qt::OtherFocusReason);
}

void Screen::watch_tables(std::vector<std::string> tables) {
    if (watch_) {
        // A later call only swaps the table list; the subscription and its counters stay.
        std::lock_guard lock(watch_->mutex);
        watch_->tables = std::move(tables);
        return;
    }
    watch_ = std::make_shared<Watch>();
    watch_->screen = this;
    watch_->context = context_;
    watch_->tables = std::move(tables);
    // The callback holds a weak pointer, so the subscription does not keep the state alive after
    // the screen lets go of it.
    std::weak_ptr<Watch> weak = watch_;
    watch_->id = db::subscribe_changes([weak](const db::ChangeSet& changes) {
        const auto w = weak.lock();
        if (!w) return;
        std::lock_guard lock(w->mutex);
        if (!w->screen || !w->context) return;
        const bool touched =
            std::any_of(w->tables.begin(), w->tables.end(), [&](const std::string& t) { return changes.touches(t); });
        // touched is tested first, so a commit to other tables cannot set the flag and block a
        // relevant one.
        if (!touched || w->queued.exchange(true)) return;
        const std::uint64_t seen = w->refreshes.load();
        // Queued onto the screen's thread; dropped by Qt when the context is destroyed first.
        QMetaObject::invokeMethod(
            w->context,
            [weak, seen] {
                const auto again = weak.lock();
                if (!again) return;
                // Cleared before the screen is told, so a commit that arrives during its refresh
                // can queue another call.
                again->queued = false;
                if (again->refreshes.load() != seen) return;  // read again since the commit
                Screen* screen = nullptr;
                {
                    // The lock covers only the copy of the pointer. The screen's reaction may
                    // reach after_write or watch_tables, which lock the same non-recursive mutex.
                    std::lock_guard inner(again->mutex);
                    screen = again->screen;
                }
                if (screen) screen->on_tables_changed();
            },
            Qt::QueuedConnection);
    });
}

namespace {

int reads_on_their_way() { return qApp ? qApp->property(Screen::READS_PROPERTY).toInt() : 0; }

bool can_take_focus(const QWidget* w) {
    // The TabFocus bit leaves out controls that take the focus by click only.
    return w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus);
}

// The control a shown widget at or below `root` names as the one that takes the keyboard.
QWidget* named_default(QWidget* root) {
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // The root goes first, so its own choice wins over one named by a widget nested in it.
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        // The property holds the object name of a descendant. If that target is hidden or
        // disabled, the search moves on to the next widget that names one.
        const QString name = w->property(DEFAULT_FOCUS_PROPERTY).toString();
        if (name.isEmpty() || !w->isVisible()) continue;
        QWidget* target = w->findChild<QWidget*>(name);
        if (target && target->isVisible() && target->isEnabled()) return target;
    }
    return nullptr;
}

bool is_text_field(const QWidget* w) {
    // The line edit inside an editable combo box is not counted, because the combo box itself is,
    // further down.
    if (const auto* e = qobject_cast<const QLineEdit*>(w)) return !e->isReadOnly() && !qobject_cast<QComboBox*>(w->parentWidget());
    if (const auto* p = qobject_cast<const QPlainTextEdit*>(w)) return !p->isReadOnly();
    if (const auto* t = qobject_cast<const QTextEdit*>(w)) return !t->isReadOnly();
    if (const auto* c = qobject_cast<const QComboBox*>(w)) return c->isEditable();
    return qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

// The first text field in the Tab order at or below `root`, else its first control that takes
// the keyboard.
QWidget* first_field(QWidget* root) {
    QWidget* first_control = nullptr;
    // The focus chain is a ring through the whole window, so the walk ends on coming back to root
    // and skips widgets outside it.
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (!root->isAncestorOf(w) || !can_take_focus(w)) continue;
        if (is_text_field(w)) return w;
        if (!first_control) first_control = w;
    }
    return first_control;
}

// Places the keyboard focus on a screen that is still filling up. It tries again whenever one of
// the screen's widgets is shown or the read count changes, and deletes itself once a target has
// the focus with no read pending, or once the user clicks or types.
class RouteFocus : public QObject {
public:
    explicit RouteFocus(QWidget* screen) : QObject(screen), screen_(screen) {
        setObjectName("tavrin.route_focus");
        qApp->installEventFilter(this);
        schedule();
    }
    ~RouteFocus() override {
        if (qApp) qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
            if (auto* w = qobject_cast<QWidget*>(watched); w && screen_ && (w == screen_ || screen_->isAncestorOf(w)))
                schedule();
            break;
        case QEvent::DynamicPropertyChange:
            if (watched == qApp) schedule();  // a read came back (or started)
            break;
        case QEvent::MouseButtonPress:
            // The user chose where to work: the step gives way.
            if (auto* w = qobject_cast<QWidget*>(watched); w && screen_ && w->window() == screen_->window()) finish();
            break;
        case QEvent::KeyPress:
            // A key that reached the focused control means typing has begun there, and moving the
            // focus now would split the input.
            if (watched == QApplication::focusWidget()) finish();
            break;
        default: break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void schedule() {
        // Many Show events in a row collapse into one attempt, which runs after the current event
        // is done.
        if (pending_ || done_) return;
        pending_ = true;
        QPointer<RouteFocus> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (!self) return;
                // Reset before the attempt, so events it causes can schedule the next one.
                self->pending_ = false;
                self->attempt();
            },
            Qt::QueuedConnection);
    }

    void attempt() {
        if (done_ || !screen_ || !screen_->isVisible()) return;
        // A dialog or popup owns the keyboard for now. This attempt lapses, and a later Show or
        // read event can start another.
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
        const bool reading = reads_on_their_way() > 0;
        QWidget* target = named_default(screen_);
        // A named default may take the focus while reads are running. Picking the first field
        // waits for them, since the data may still change which fields there are.
        if (!target && !reading) target = first_field(screen_);
        if (!target) return;
        if (QApplication::focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
        // An inactive window gives the keyboard to its focus widget when it is activated.
        const bool landed = QApplication::focusWidget() == target || target->window()->focusWidget() == target;
        // While reads are pending the step stays alive, because the returning data may replace or
        // hide the control just focused.
        if (landed && !reading) finish();
    }

    void finish() {
        if (done_) return;
        // The object lives until the event loop deletes it, since finish may run inside its own
        // event filter; the flag stops attempts that are still queued.
        done_ = true;
        if (qApp) qApp->removeEventFilter(this);
        deleteLater();
    }

    QPointer<QWidget> screen_;
    bool pending_ = false;
    bool done_ = false;
};

// Remembers the window's focus widget when a dialog opens over it and gives the focus back after
// the dialog hides. It only watches, so the filter returns false on each path and no event is
// swallowed.
class DialogFocusReturn : public QObject {
public:
    DialogFocusReturn(QWidget* window, std::function<QWidget*()> screen)
        : QObject(window), window_(window), screen_(std::move(screen)) {
        setObjectName("tavrin.dialog_focus");
        qApp->installEventFilter(this);
    }
    ~DialogFocusReturn() override {
        if (qApp) qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Show && type != QEvent::Hide) return false;
        auto* dialog = qobject_cast<QDialog*>(watched);
        // Accepts only dialogs whose parent sits in this window. One opened from another dialog
        // has that dialog as its parent's window and is ignored.
        if (!dialog || !window_ || !dialog->isWindow() || dialog->parentWidget() == nullptr ||
            dialog->parentWidget()->window() != window_)
            return false;
        if (type == QEvent::Show) {
            // Keyed by dialog, so several open at once keep separate entries. The QPointer turns
            // null if the control is destroyed in the meantime.
            before_.insert(dialog, QPointer<QWidget>(window_->focusWidget()));
            return false;
        }
        // take removes the entry, and a dialog without one yields null, which leads to the
        // fallback below.
        QPointer<QWidget> before = before_.take(dialog);
        QPointer<DialogFocusReturn> self(this);
        // Once the toolkit has given the window its activation and its own pick of a focus widget.
        QMetaObject::invokeMethod(
            this,
            [self, before] {
                // Another modal dialog is still open and keeps the keyboard.
                if (!self || !self->window_ || QApplication::activeModalWidget()) return;
                // The control may have been moved to another window, hidden or disabled while the
                // dialog was up.
                if (before && before->window() == self->window_ && can_take_focus(before)) {
                    before->setFocus(Qt::OtherFocusReason);
                    return;
                }
                // The screen is asked for only now, because the dialog may have led to a different
                // one.
                if (QWidget* screen = self->screen_ ? self->screen_() : nullptr) focus_when_ready(screen);
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::function<QWidget*()> screen_;
    QHash<QDialog*, QPointer<QWidget>> before_;
};

}  // namespace

void focus_when_ready(QWidget* screen) {
    if (!screen || !qApp) return;
    // A new call starts the focus step afresh. Searching direct children only leaves the step of a
    // nested screen alone.
    if (auto* old = screen->findChild<QObject*>("tavrin.route_focus", Qt::FindDirectChildrenOnly)) old->deleteLater();
    new RouteFocus(screen);
}

void give_focus_back_after_dialogs(QWidget* window, std::function<QWidget*()> screen) {
    if (!window || !qApp) return;
    // The previous helper goes at once, along with the focus entries it held for dialogs still
    // open.
    if (auto* old = window->findChild<QObject*>("tavrin.dialog_focus", Qt::FindDirectChildrenOnly)) delete old;
    new DialogFocusReturn(window, std::move(screen));
}

}  // namespace tavrin::ui::components
