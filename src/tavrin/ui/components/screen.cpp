#include "tavrin/ui/components/screen.hpp"

#include "tavrin/db/changes.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace tavrin::ui::components {

// Shared with the subscription, which may outlive the screen by one notice: the notice posts
// to the screen only while it is alive (the destructor clears the pointer under the mutex).
struct Screen::Watch {
    std::mutex mutex;
    Screen* screen = nullptr;
    QObject* context = nullptr;
    std::vector<std::string> tables;
    std::atomic<bool> queued{false};
    std::atomic<std::uint64_t> refreshes{0};
    db::SubscriptionId id = 0;
};

Screen::Screen(QObject* context) : context_(context) {}

namespace {

void count_reads(int delta) {
    if (!qApp) return;
    qApp->setProperty(Screen::READS_PROPERTY, qApp->property(Screen::READS_PROPERTY).toInt() + delta);
}

}  // namespace

// Made and dropped on the loop's thread: run_on_worker keeps both callbacks on it.
std::shared_ptr<void> Screen::read_token() {
    static int counted = 0;
    count_reads(1);
    return std::shared_ptr<void>(&counted, [](void*) { count_reads(-1); });
}

void Screen::refresh() {
    if (watch_) ++watch_->refreshes;
    read_and_paint();
}

Screen::~Screen() {
    if (!watch_) return;
    db::unsubscribe_changes(watch_->id);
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
        std::lock_guard lock(watch_->mutex);
        watch_->tables = std::move(tables);
        return;
    }
    watch_ = std::make_shared<Watch>();
    watch_->screen = this;
    watch_->context = context_;
    watch_->tables = std::move(tables);
    std::weak_ptr<Watch> weak = watch_;
    watch_->id = db::subscribe_changes([weak](const db::ChangeSet& changes) {
        const auto w = weak.lock();
        if (!w) return;
        std::lock_guard lock(w->mutex);
        if (!w->screen || !w->context) return;
        const bool touched =
            std::any_of(w->tables.begin(), w->tables.end(), [&](const std::string& t) { return changes.touches(t); });
        if (!touched || w->queued.exchange(true)) return;
        const std::uint64_t seen = w->refreshes.load();
        // Queued onto the screen's thread; dropped by Qt when the context is destroyed first.
        QMetaObject::invokeMethod(
            w->context,
            [weak, seen] {
                const auto again = weak.lock();
                if (!again) return;
                again->queued = false;
                if (again->refreshes.load() != seen) return;  // read again since the commit
                Screen* screen = nullptr;
                {
                    std::lock_guard inner(again->mutex);
                    screen = again->screen;
                }
                if (screen) screen->on_tables_changed();
            },
            Qt::QueuedConnection);
    });
}

}  // namespace tavrin::ui::components
