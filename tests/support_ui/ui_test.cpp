#include "support_ui/ui_test.hpp"

#include <QCoreApplication>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

namespace tavrin::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

void settle(std::chrono::milliseconds time) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < time.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Then until the screens' reads off the event loop are painted (the screens count them on
    // the application), within a bound.
    while (QCoreApplication::instance() && QCoreApplication::instance()->property("screen_reads").toInt() > 0 &&
           timer.elapsed() < time.count() + 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    // Then what a paint queued (a new row of a shown list is shown on the next pass).
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

WindowShows::WindowShows(QWidget* page) : page_(page) { qApp->installEventFilter(this); }

WindowShows::~WindowShows() { qApp->removeEventFilter(this); }

QStringList WindowShows::take() {
    QStringList out;
    out.swap(shown_);
    return out;
}

bool WindowShows::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        auto* w = qobject_cast<QWidget*>(watched);
        const Qt::WindowType type = w ? w->windowType() : Qt::Widget;
        if (w && w->isWindow() && w != page_ && type != Qt::Popup && type != Qt::ToolTip)
            shown_ << (w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName());
    }
    return false;
}

}  // namespace tavrin::testing
