// One shape for the screens of the routes. A screen keeps its state as members, reads what it
// shows in refresh() (off the event loop where the reads are large, painting on return through
// read_then_paint), names the control that takes the keyboard when it shows, and is refreshed
// when a committed unit of work changed one of the tables it shows (db::subscribe_changes), so
// an edit made elsewhere shows without the screen being built again.
//
// The base is a mix-in beside the screen's Qt class (a QWidget or a QObject): `context` is that
// object; the notices reach the screen on its thread, coalesced, and stop when it goes away.
#pragma once

#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/kit.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::ui::components {

class Screen {
public:
    explicit Screen(QObject* context);
    virtual ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Reads and paints what the screen shows (read_and_paint). A change notice that arrives after
    // a refresh has already shown the change is dropped.
    void refresh();
    // The control that takes the keyboard when the screen shows; none: no focus is set.
    virtual QWidget* default_focus() const { return nullptr; }
    // Gives the default control the keyboard (when there is one and it can take it).
    void focus_default() const;

    // The application's property that counts the screens' reads on their way.
    static constexpr const char* READS_PROPERTY = "screen_reads";

protected:
    virtual void read_and_paint() = 0;
    // After a committed change of one of these tables, on_tables_changed() runs on the loop
    // (several commits close together run it once).
    void watch_tables(std::vector<std::string> tables);
    // What a change notice does; refresh() unless the screen says otherwise.
    virtual void on_tables_changed() { refresh(); }

    // Runs `read` on the worker pool and `paint` with its result on the loop, unless the screen
    // has gone by then; a failure of the read reaches `failed` on the loop.
    // While a read is on its way, READS_PROPERTY counts it (a test waits on it for the paint).
    template <class R>
    void read_then_paint(std::function<R()> read, std::function<void(R)> paint,
                         std::function<void(std::exception_ptr)> failed = {}) {
        auto token = read_token();
        run_on_worker<R>(
            context_, std::move(read),
            [token, paint = std::move(paint)](R result) {
                if (paint) paint(std::move(result));
            },
            [token, failed = std::move(failed)](std::exception_ptr error) {
                if (failed) failed(error);
            });
    }

    // The same for the screen's reads of what it shows, of which only the newest may paint: the
    // answer of a read that was overtaken by a later one (started when the screen showed again,
    // then a change notice's) is dropped, so an older picture never paints over a newer one.
    // Reads run side by side on the workers and may come back in any order.
    template <class R>
    void read_newest_then_paint(std::function<R()> read, std::function<void(R)> paint,
                                std::function<void(std::exception_ptr)> failed = {}) {
        const std::uint64_t mine = ++newest_read_;
        read_then_paint<R>(
            std::move(read),
            [this, mine, paint = std::move(paint)](R result) {
                if (mine == newest_read_ && paint) paint(std::move(result));
            },
            [this, mine, failed = std::move(failed)](std::exception_ptr error) {
                if (mine == newest_read_ && failed) failed(error);
            });
    }

    // Runs `write` (a service call) on the worker pool. On success `done` runs with its result
    // on the loop and the screen shows the change: through the change notice when it watches
    // tables (the write's commit sends it), else by refresh() at once. A failure shows the one
    // error text (`keys` first; literals, as they are kept until the answer) in the window's
    // message bar, then `failed` runs (a busy button comes back). While the write is on its
    // way, READS_PROPERTY counts it as it counts reads.
    template <class R>
    void write_then_refresh(std::function<R()> write, std::function<void(R)> done = {},
                            std::vector<ErrorKey> keys = {}, std::function<void()> failed = {}) {
        auto token = read_token();
        run_on_worker<R>(
            context_, std::move(write),
            [this, token, alive = QPointer<QObject>(context_), done = std::move(done)](R result) {
                if (done) done(std::move(result));
                if (alive) after_write();  // `done` may have ended the screen (a rebuilt shell)
            },
            [this, token, keys = std::move(keys), failed = std::move(failed)](std::exception_ptr error) {
                show_write_failure(error, keys);
                if (failed) failed();
            });
    }
    // The same for a write that answers nothing.
    void write_then_refresh(std::function<void()> write, std::function<void()> done = {},
                            std::vector<ErrorKey> keys = {}, std::function<void()> failed = {});

    // The window whose message bar shows a failed write: the context's window when the context
    // is a widget; a screen whose context is not one names its own.
    virtual QWidget* message_window() const;

private:
    void after_write();
    void show_write_failure(const std::exception_ptr& error, const std::vector<ErrorKey>& keys);
    // Counts one read until the last copy goes (painted, failed, or dropped with the screen).
    static std::shared_ptr<void> read_token();
    struct Watch;
    QObject* context_;
    std::shared_ptr<Watch> watch_;
    std::uint64_t newest_read_ = 0;  // on the loop's thread only
};

// The route's focus step, for the screen a route has just shown: the control the screen names
// (DEFAULT_FOCUS_PROPERTY on a widget of it), else its first field, gets the keyboard as soon as
// it exists and shows, whether the screen's reads paint it before or after the step first runs.
// A screen that names none waits for its reads before its first field is taken. The step ends
// once the keyboard is there and no read is on its way, when the user clicks or types first, or
// with the screen.
void focus_when_ready(QWidget* screen);

// Counts work of a window that runs off the loop (a sale, a sign-in) with the screens' reads
// (READS_PROPERTY) until the last copy of the token goes. Made and dropped on the loop's thread.
std::shared_ptr<void> count_work_on_its_way();

// A dialog of `window` that closes gives the keyboard back to the control that had it when the
// dialog opened, or, when that one is gone or hidden, to the first field of `screen()` (the
// screen shown then), instead of leaving it to the toolkit's first control of the window.
void give_focus_back_after_dialogs(QWidget* window, std::function<QWidget*()> screen);

}  // namespace tavrin::ui::components
