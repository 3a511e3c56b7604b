// Helpers of the widget tests: waiting on the event loop, finding controls by object name.
#pragma once

#include <QApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>

// Failure messages show a QString as its quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tavrin::testing {

// Processes events until `done` holds or `timeout` passes; returns done().
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Processes events for a while (deferred deletes included), then until no screen read is on its
// way.
void settle(std::chrono::milliseconds time = std::chrono::milliseconds(30));

// The visible child of `root` with that object name, or none.
template <class T = QWidget>
T* visible_child(QObject* root, const QString& name) {
    for (T* w : root->findChildren<T*>(name)) {
        if (auto* widget = qobject_cast<QWidget*>(w); widget && !widget->isVisibleTo(widget->window())) continue;
        return w;
    }
    return nullptr;
}

// Records the windows other than `page` that are shown while it lives (popups and tooltips are
// not counted): a control shown before it has a parent becomes such a window.
class WindowShows : public QObject {
public:
    explicit WindowShows(QWidget* page);
    ~WindowShows() override;
    // The names (or class names) of the windows shown since the last call.
    QStringList take();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* page_;
    QStringList shown_;
};

}  // namespace tavrin::testing
