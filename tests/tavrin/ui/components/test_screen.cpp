// The screen's write helper: the service call runs off the loop, a failure shows the one error
// text in the window's message bar, success runs the done step and the screen shows the change
// (by the change notice when it watches tables, at once when it watches none), and the write is
// counted as on its way until it has answered.
#include "tavrin/db/base.hpp"
#include "tavrin/db/changes.hpp"
#include "tavrin/error.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/screen.hpp"

#include "support_ui/ui_test.hpp"

#include <QApplication>
#include <QLabel>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace c = tavrin::ui::components;
using tavrin::testing::wait_until;

namespace {

int on_their_way() { return qApp->property(c::Screen::READS_PROPERTY).toInt(); }

class CountingScreen : public QWidget, public c::Screen {
public:
    explicit CountingScreen(std::vector<std::string> tables = {}) : Screen(this) {
        if (!tables.empty()) watch_tables(std::move(tables));
    }
    using Screen::write_then_refresh;
    int paints = 0;

protected:
    void read_and_paint() override { ++paints; }
};

// Reads whose answers come back in an order the test chooses.
class ReadingScreen : public QWidget, public c::Screen {
public:
    ReadingScreen() : Screen(this) {}
    using Screen::read_newest_then_paint;
    std::vector<std::string> painted;

protected:
    void read_and_paint() override {}
};

QString snack_text(QWidget* window) {
    auto* bar = window->findChild<QLabel*>("snack", Qt::FindDirectChildrenOnly);
    return bar ? bar->text() : QString();
}

// A committed change of `table` as the data layer reports it.
void notify_change_of(const std::string& table) {
    tavrin::db::TableDef def;
    def.name = table;
    tavrin::db::ChangeSet changes;
    changes.record(def, 1, tavrin::db::ChangeKind::update, true);
    tavrin::db::detail::notify_subscribers(changes);
}

}  // namespace

TEST(ScreenWrite, SuccessRunsOffTheLoopThenDoneThenRefreshesAScreenWatchingNothing) {
    tavrin::i18n::ScopedLanguage english("en");
    QWidget window;
    window.resize(600, 400);
    auto* screen = new CountingScreen;
    screen->setParent(&window);
    window.show();
    const int before = on_their_way();
    std::atomic<bool> off_loop{false};
    int answered = 0;
    int paints_at_done = -1;
    screen->write_then_refresh<int>(
        [&] {
            off_loop = QThread::currentThread() != qApp->thread();
            return 42;
        },
        [&](int value) {
            answered = value;
            paints_at_done = screen->paints;
        });
    EXPECT_EQ(on_their_way(), before + 1);  // counted until it answers
    ASSERT_TRUE(wait_until([&] { return screen->paints == 1; }));
    EXPECT_TRUE(off_loop);
    EXPECT_EQ(answered, 42);
    EXPECT_EQ(paints_at_done, 0);  // done sees the state before the refresh paints
    EXPECT_EQ(on_their_way(), before);
    EXPECT_TRUE(snack_text(&window).isEmpty());
}

TEST(ScreenWrite, AFailureShowsTheOneErrorTextAndNeitherAnswersNorRefreshes) {
    tavrin::i18n::ScopedLanguage english("en");
    QWidget window;
    window.resize(600, 400);
    auto* screen = new CountingScreen;
    screen->setParent(&window);
    window.show();
    const int before = on_their_way();
    const struct {
        const char* what;
        std::function<void()> write;
        std::vector<c::ErrorKey> keys;
        QString expected;
    } cases[] = {
        {"a service error with the action's key", [] { throw tavrin::Error("not_found", "gone"); },
         {{"not_found", "settings.test_printer_fail"}}, c::tr_key("settings.test_printer_fail")},
        {"a service error by the pack", [] { throw tavrin::Error("not_found", "gone"); }, {},
         c::tr_key("errors.not_found")},
        {"anything else", [] { throw std::runtime_error("disk full"); }, {}, c::tr_key("common.error")},
    };
    for (const auto& k : cases) {
        int done = 0;
        int failed = 0;
        screen->write_then_refresh(k.write, [&] { ++done; }, k.keys, [&] { ++failed; });
        ASSERT_TRUE(wait_until([&] { return failed == 1; })) << k.what;
        EXPECT_EQ(snack_text(&window), k.expected) << k.what;
        EXPECT_EQ(done, 0) << k.what;
        EXPECT_EQ(screen->paints, 0) << k.what;
        EXPECT_EQ(on_their_way(), before) << k.what;
    }
}

TEST(ScreenWrite, AWatchingScreenRefreshesOnceByTheChangeNoticeOfItsTables) {
    QWidget window;
    auto* screen = new CountingScreen({"items"});
    screen->setParent(&window);
    window.show();
    int done = 0;
    screen->write_then_refresh([] { notify_change_of("items"); }, [&] { ++done; });
    ASSERT_TRUE(wait_until([&] { return done == 1 && screen->paints == 1; }));
    // A write that changed no watched table leaves the screen as it is.
    screen->write_then_refresh([] { notify_change_of("others"); }, [&] { ++done; });
    ASSERT_TRUE(wait_until([&] { return done == 2; }));
    tavrin::testing::settle();
    EXPECT_EQ(screen->paints, 1);
}

// A done step may end the screen (a rebuilt shell): nothing of the screen runs after it.
TEST(ScreenWrite, ADoneStepThatEndsTheScreenIsItsLastStep) {
    auto* window = new QWidget;
    auto* screen = new CountingScreen;
    screen->setParent(window);
    const int before = on_their_way();
    bool done = false;
    screen->write_then_refresh([] {}, [&] {
        done = true;
        delete window;
    });
    ASSERT_TRUE(wait_until([&] { return done; }));
    tavrin::testing::settle();
    EXPECT_EQ(on_their_way(), before);
}

// A page that reads again when shown again and again on a change notice has two reads on their
// way at once; the older one (which may have read before a write committed) can come back last.
// It never paints over the newer one, whichever order they come back in.
TEST(ScreenRead, AnOvertakenReadNeverPaintsOverANewerOne) {
    QWidget window;
    auto* screen = new ReadingScreen;
    screen->setParent(&window);
    window.show();
    const int before = on_their_way();
    for (const bool older_answers_last : {true, false}) {
        screen->painted.clear();
        std::atomic<bool> release_older{false};
        std::atomic<bool> release_newer{false};
        const auto held = [](std::atomic<bool>& release, std::string value) {
            return [&release, value] {
                while (!release.load()) QThread::msleep(1);
                return value;
            };
        };
        int failures = 0;
        screen->read_newest_then_paint<std::string>(held(release_older, "before the write"),
                                                    [&](std::string v) { screen->painted.push_back(v); },
                                                    [&](std::exception_ptr) { ++failures; });
        screen->read_newest_then_paint<std::string>(held(release_newer, "after the write"),
                                                    [&](std::string v) { screen->painted.push_back(v); },
                                                    [&](std::exception_ptr) { ++failures; });
        EXPECT_EQ(on_their_way(), before + 2);
        if (older_answers_last) {
            release_newer = true;
            ASSERT_TRUE(wait_until([&] { return !screen->painted.empty(); }));
            release_older = true;
        } else {
            release_older = true;
            ASSERT_TRUE(wait_until([&] { return on_their_way() == before + 1; }));
            release_newer = true;
        }
        ASSERT_TRUE(wait_until([&] { return on_their_way() == before; }));  // both answered
        EXPECT_EQ(screen->painted, std::vector<std::string>{"after the write"}) << "older answers last: " << older_answers_last;
        EXPECT_EQ(failures, 0);
    }
}

