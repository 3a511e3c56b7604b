#include "tavrin/services/pin_throttle.hpp"

#include "tavrin/db/base.hpp"

#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace {

namespace throttle = tavrin::services::pin_throttle;
using tavrin::db::Session;
using namespace std::chrono;

class PinThrottleTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The clock moves only when the test moves it, so a slow run cannot outwait a delay.
        throttle::detail::set_clock([this] { return now_; });
    }
    void TearDown() override {
        throttle::detail::set_clock({});
        DbTest::TearDown();
    }
    milliseconds wait(const char* name) {
        return in_session([&](Session& s) { return throttle::wait_for(s, name); }, tavrin::db::Access::read);
    }
    void fail(const char* name, int times = 1) {
        for (int i = 0; i < times; ++i) in_session([&](Session& s) { throttle::record_failure(s, name); });
    }

    tavrin::db::DateTime now_ = tavrin::db::utcnow();
};

TEST_P(PinThrottleTest, DelayDoublesFromOneSecondUpToFiveMinutes) {
    fail(" Caixa ", 4);
    EXPECT_EQ(wait("caixa"), milliseconds(0));
    fail("CAIXA");
    EXPECT_EQ(wait("caixa"), seconds(1));
    EXPECT_EQ(wait("gerente"), milliseconds(0));
    now_ += milliseconds(400);
    EXPECT_EQ(wait("caixa"), milliseconds(600));
    now_ += seconds(1);
    fail("caixa");
    EXPECT_EQ(wait("caixa"), seconds(2));
    const std::vector<std::pair<int, int>> delays = {{4, 0}, {5, 1}, {8, 8}, {13, 256}, {14, 300}, {500, 300}};
    for (const auto& d : delays) EXPECT_EQ(throttle::delay_after(d.first), seconds(d.second)) << d.first;
    in_session([&](Session& s) { throttle::record_success(s, "Caixa"); });
    EXPECT_EQ(wait("caixa"), milliseconds(0));
}

TEST_P(PinThrottleTest, TheWaitSurvivesARestart) {
    fail("gerente", 7);
    fail("nobody such", 6);  // a name without a user waits alike, so the wait reveals no name
    // Another engine on the same database: a new process, or another till on the server.
    const auto restarted = database().open_engine();
    auto wait_after_restart = [&](const char* name) {
        return tavrin::db::session_scope(*restarted, [&](Session& s) { return throttle::wait_for(s, name); });
    };
    EXPECT_EQ(wait_after_restart("gerente"), seconds(4));
    EXPECT_EQ(wait_after_restart("Nobody Such"), seconds(2));
    now_ += seconds(4);
    EXPECT_EQ(wait_after_restart("gerente"), milliseconds(0));
    tavrin::db::session_scope(*restarted, [&](Session& s) { throttle::record_failure(s, "gerente"); });
    EXPECT_EQ(wait("gerente"), seconds(8));  // the count went on from where it was
}

TAVRIN_DB_TEST_SUITE(PinThrottleTest);

}  // namespace
