#include "tavrin/services/pin_throttle.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/auth.hpp"

#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <map>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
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
    milliseconds wait(const char* name, const char* device = "") {
        return in_session([&](Session& s) { return throttle::wait_for(s, name, device); }, tavrin::db::Access::read);
    }
    void fail(const char* name, int times = 1, const char* device = "") {
        for (int i = 0; i < times; ++i) in_session([&](Session& s) { throttle::record_failure(s, name, device); });
    }
    // A shop with its manager "gerente", PIN 1234; the shop's id.
    std::int64_t add_manager() {
        return in_session([](Session& s) {
            const auto id = tavrin::db::insert(s, tavrin::db::models::organization(), {{"name", std::string("Shop")}}).id();
            const auto role = tavrin::db::insert(s, tavrin::db::models::role(), {{"code", std::string("manager")},
                                                                                  {"name_key", std::string("r")}});
            tavrin::db::insert(s, tavrin::db::models::user(),
                               {{"organization_id", id}, {"role_id", role.id()}, {"username", std::string("gerente")},
                                {"display_name", std::string("gerente")},
                                {"pin_hash", tavrin::services::auth::hash_pin("1234")}, {"is_active", true}});
            return id;
        });
    }
    std::int64_t rows() {
        return in_session([](Session& s) { return s.query_one("SELECT COUNT(*) FROM pin_failures")->get_int(0); });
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

// Two devices on one database stand for two tills that have synced at once, the guesser's
// best case. The owner's right PIN gets through at a till the guesser is not at, in bounded
// time, however fast the guesser tries elsewhere.
TEST_P(PinThrottleTest, AGuesserAtOneTillNeverKeepsTheOwnerOutAtAnother) {
    const std::int64_t org = add_manager();
    // The supervisor prompt's check at one till.
    auto check = [&](const char* device, const char* pin) {
        return in_session([&](Session& s) {
            if (throttle::wait_for(s, "gerente", device).count() > 0) return false;
            const bool ok = tavrin::services::auth::verify_supervisor(s, org, "gerente", pin, "discount_beyond_limit").has_value();
            if (ok) throttle::record_success(s, "gerente", device);
            else throttle::record_failure(s, "gerente", device);
            return ok;
        });
    };
    fail("gerente", 8, "till-b");
    ASSERT_EQ(wait("gerente", "till-a"), seconds(8));
    const auto start = now_;
    int guesses = 8;
    std::optional<seconds> owner_in;
    // Two simulated hours in steps of 5 s: the guesser tries whenever the wait lets him, the
    // owner at the other till every 30 s.
    for (int step = 0; step < 1440 && !owner_in; ++step) {
        if (wait("gerente", "till-b").count() == 0) {
            EXPECT_FALSE(check("till-b", "0000"));
            ++guesses;
        }
        if (step % 6 == 3 && check("till-a", "1234")) owner_in = duration_cast<seconds>(now_ - start);
        now_ += seconds(5);
    }
    ASSERT_TRUE(owner_in) << "the owner was kept out for two hours by " << guesses << " guesses";
    EXPECT_LE(*owner_in, seconds(600));
    // The guesser's own till still waits its full, growing delay; the shop's wait is capped.
    fail("gerente", 9, "till-b");
    EXPECT_EQ(wait("gerente", "till-b"), seconds(16));
    EXPECT_EQ(wait("gerente", "till-a"), seconds(16));
    fail("gerente", 6, "till-b");
    EXPECT_EQ(wait("gerente", "till-b"), throttle::MAX_DELAY);
    EXPECT_EQ(wait("gerente", "till-a"), throttle::SHOP_MAX_DELAY);
}

// Guessers at more tills than the shop's cap can outlast (each tries whenever its till lets it)
// keep the shop-wide wait up without end; the owner at a till where nobody guessed is still let
// in at once, and no guessing till is checked while the name waits after its own failure.
TEST_P(PinThrottleTest, GuessersAtManyTillsNeverKeepTheOwnerOutAtATillWhereNobodyGuessed) {
    const std::int64_t org = add_manager();
    auto check = [&](const std::string& device, const char* pin) {
        return in_session([&](Session& s) {
            return throttle::guarded_check(
                s, "gerente",
                [&] { return tavrin::services::auth::verify_supervisor(s, org, "gerente", pin, "discount_beyond_limit").has_value(); },
                device);
        });
    };
    const std::vector<std::string> guessers = {"till-1", "till-2", "till-3", "till-4", "till-5", "till-6", "till-7"};
    std::map<std::string, int> checked_while_waiting;
    int guesses = 0;
    auto guess_round = [&] {
        for (const std::string& till : guessers) {
            const bool waiting = wait("gerente", till.c_str()).count() > 0;
            const auto r = check(till, "0000");
            EXPECT_FALSE(r.ok);
            if (r.checked) ++guesses;
            if (r.checked && waiting) ++checked_while_waiting[till];
        }
    };
    // An hour of guessing in steps of 5 s: the shop's wait never ends.
    for (int step = 0; step < 720; ++step) {
        guess_round();
        now_ += seconds(5);
    }
    EXPECT_GT(wait("gerente", "till-owner"), milliseconds(0));
    for (const std::string& till : guessers) EXPECT_LE(checked_while_waiting[till], 1) << till;
    EXPECT_LE(guesses, 80) << "the waits let " << guesses << " guesses through in an hour";
    // The owner, at a till where nobody guessed: a wrong PIN is answered as the wait and counted
    // there, the right one (at another such till) gets in at once and ends the wait everywhere.
    const auto slip = check("till-owner", "9999");
    EXPECT_TRUE(slip.checked);
    EXPECT_FALSE(slip.ok);
    EXPECT_GT(slip.wait, milliseconds(0));
    EXPECT_FALSE(check("till-owner", "1234").checked);  // it has failed: it waits now
    const auto owner = check("till-office", "1234");
    EXPECT_TRUE(owner.ok);
    EXPECT_EQ(owner.wait, milliseconds(0));
    EXPECT_EQ(wait("gerente", "till-1"), milliseconds(0));
}

// Counts of several tills add up; one till's failure never lowers what the others counted; only
// a success ends the wait, on every till.
TEST_P(PinThrottleTest, CountsOfSeveralTillsAddUpAndOnlyASuccessEndsThem) {
    fail("admin", 6, "till-a");
    fail("admin", 1, "till-b");  // a till that had not seen till-a's failures
    EXPECT_EQ(wait("admin", "till-b"), seconds(4));  // 7 failures in all
    EXPECT_EQ(wait("admin", "till-a"), seconds(4));
    fail("admin", 1, "till-c");
    EXPECT_EQ(wait("admin", "till-a"), seconds(8));
    in_session([](Session& s) { throttle::record_success(s, "admin", "till-b"); });
    for (const char* device : {"till-a", "till-b", "till-c"}) EXPECT_EQ(wait("admin", device), milliseconds(0)) << device;
    // A new round: counted from zero again on every till.
    fail("admin", 5, "till-a");
    EXPECT_EQ(wait("admin", "till-c"), seconds(1));
}

// Another device's stamp ahead of this clock (a till whose clock is slow sees everyone else's
// in its future) sets a wait that runs from now, not from that stamp.
TEST_P(PinThrottleTest, AStampAheadOfThisClockWaitsNoLongerThanTheDelay) {
    now_ += minutes(10);
    fail("caixa", 6, "till-fast");
    now_ -= minutes(10);
    EXPECT_LE(wait("caixa", "till-slow"), seconds(2));
    // A check that may write (as sign-in's) holds the stamps to this clock.
    EXPECT_LE(in_session([](Session& s) { return throttle::wait_for(s, "caixa", "till-slow"); }), seconds(2));
    now_ += seconds(3);
    EXPECT_EQ(wait("caixa", "till-slow"), milliseconds(0));
}

// A flood of made-up names is dropped once quiet for a day, everywhere by the same rule.
TEST_P(PinThrottleTest, NamesQuietForADayAreDropped) {
    for (int i = 0; i < 40; ++i) fail(("made up " + std::to_string(i)).c_str());
    EXPECT_EQ(rows(), 40);
    now_ += throttle::ROW_LIFETIME + seconds(1);
    fail("one more");
    EXPECT_EQ(rows(), 1);
}

// A PIN typed into the name field cannot be read back from a copy of the failures: their
// digests are keyed with the shop's key, which the table does not hold.
TEST_P(PinThrottleTest, APinTypedAsANameIsNotFoundByTryingEveryPin) {
    fail("4821");
    const auto stored = in_session([](Session& s) {
        auto r = s.query_one("SELECT name_key, name_digest FROM pin_failures");
        return std::set<std::string>{r->get_text(0), r->get_text(1)};
    });
    auto sha256_hex = [](const std::string& text) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
        std::string out;
        char b[3];
        for (unsigned int i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x", d[i]), out += b;
        return out;
    };
    for (int pin = 0; pin < 10000; ++pin) {
        char text[5];
        std::snprintf(text, sizeof text, "%04d", pin);
        const std::string full = sha256_hex(text);
        for (const std::string& candidate : {full.substr(0, 32), "n" + full.substr(0, 32), "p" + full.substr(0, 35)}) {
            ASSERT_EQ(stored.count(candidate), 0u) << text;
        }
    }
}

TAVRIN_DB_TEST_SUITE(PinThrottleTest);

}  // namespace
