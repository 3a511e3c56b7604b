/*
 * Checks how document numbers are formatted and how they are drawn from stored series. A draw
 * first asks an installed provider of reserved numbers, then falls back to the organisation's row
 * in document_sequences, which is created on first use. On a server, sales drawn under a till key
 * come from a block of numbers cut from that row, while a local file takes every number from the
 * row itself, so several expectations branch on on_server(). The provider and the till key outlive
 * a single call, so tests that set them must also clear them. The concurrent tests draw from
 * several threads and engines to show that no number is given twice.
 */
#include "tavrin/services/documents.hpp"

#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/document_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::services::documents {
namespace {

namespace models = db::models;
using testing::DbTest;

// ---------------------------------------------------------------------------------------------
// The mask language.

struct MaskCase {
    const char* mask;
    std::int64_t counter;
    const char* number;
};

TEST(FormatDocumentNumber, MasksAndCounters) {
    // The longest run of "#" takes the counter, and on a tie the first one does. In "F#-#####/##"
    // the run of five wins, so 42 becomes 00042 and the other runs stay as literal text. A counter
    // wider than its run is written in full, as 123 in "N-##" shows.
    const MaskCase cases[] = {
        // A prefix: at least four digits, never cut.
        {"INV-", 1, "INV-0001"},
        {"INV-", 12345, "INV-12345"},
        {"INV-", 10000, "INV-10000"},
        {"  INV-  ", 3, "INV-0003"},
        // Empty or blank: the counter alone.
        {"", 7, "0007"},
        {"   ", 7, "0007"},
        {"", 123456, "123456"},
        // Counters below 1 count as 1.
        {"INV-", 0, "INV-0001"},
        {"", -5, "0001"},
        {"A-###-B", std::numeric_limits<std::int64_t>::min(), "A-001-B"},
        // Runs of "#": the longest is the counter's place, padded to its length.
        {"A-###-B", 7, "A-007-B"},
        {"##-####", 12, "##-0012"},
        {"####-##", 12, "0012-##"},
        {"X#Y#", 3, "X3Y#"},
        {"##-##", 4, "04-##"},
        {"N-##", 123, "N-123"},
        {"#", 5, "5"},
        {"#", 99999, "99999"},
        {"F#-#####/##", 42, "F#-00042/##"},
        {"INV-", std::numeric_limits<std::int64_t>::max(), "INV-9223372036854775807"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_document_number(c.mask, c.counter), c.number) << "mask '" << c.mask << "', " << c.counter;
    }
}

// ---------------------------------------------------------------------------------------------
// Taking numbers from the series.

class NumberingTest : public DbTest {
protected:
    // Creates the organisation but no series, so tests start with no rows in document_sequences
    // for it and can observe the creation.
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        org_ = in_session([](db::Session& s) {
            return db::insert(s, models::organization(), db::Record{{"name", "Shop"}}).id();
        });
    }

    // One committed unit of work per number, so the next call sees the advanced counter.
    std::string take(std::string_view code) {
        return in_session([&](db::Session& s) { return next_number(s, org_, code); });
    }

    // Matches the code exactly as given, with none of the trimming or upper-casing that
    // next_number applies, so pass "INV" and not "inv". An empty result is how tests prove that no
    // series was created.
    std::optional<db::Record> series(std::string_view code) {
        return in_session(
            [&](db::Session& s) {
                return db::select_one_by(s, models::document_sequence(),
                                         db::Record{{"organization_id", org_}, {"doc_type", std::string(code)}});
            },
            db::Access::read);
    }

    std::int64_t series_count() {
        return in_session(
            [&](db::Session& s) {
                return static_cast<std::int64_t>(
                    db::select(s, models::document_sequence(), "organization_id = ?", {org_}).size());
            },
            db::Access::read);
    }

    // Writes the counter directly, past the service. It updates an existing row and does nothing
    // when there is none, so the series must have been created beforehand.
    void set_counter(std::string_view code, std::int64_t counter) {
        in_session([&](db::Session& s) {
            s.execute("UPDATE document_sequences SET next_number = ? WHERE organization_id = ? AND doc_type = ?",
                      {counter, org_, std::string(code)});
        });
    }

    std::int64_t org_ = 0;
};

// The row stores the number to be given next, not the last one given: after two sales it holds 3.
// Three codes were used, so three rows exist.
TEST_P(NumberingTest, FirstUseCreatesTheSeriesWithItsDefaultMask) {
    EXPECT_EQ(take("SALE"), "SALE-0001");
    EXPECT_EQ(take("SALE"), "SALE-0002");
    EXPECT_EQ(take("HOLD"), "HOLD-0001");
    EXPECT_EQ(take("ZZ"), "ZZ-0001");  // any code names a series

    auto sale = series("SALE");
    ASSERT_TRUE(sale);
    EXPECT_EQ(sale->get_int("next_number"), 3);
    EXPECT_EQ(sale->get_text("prefix"), "SALE-");
    EXPECT_EQ(series_count(), 3);
}

// All three spellings must reach the same row. A second row would start again at 0001 and raise
// the count.
TEST_P(NumberingTest, CodesAreTrimmedAndCaseInsensitive) {
    EXPECT_EQ(take("inv"), "INV-0001");
    EXPECT_EQ(take("  Inv "), "INV-0002");
    EXPECT_EQ(take("INV"), "INV-0003");
    EXPECT_EQ(series_count(), 1);
}

TEST_P(NumberingTest, UsesTheStoredMaskAndACounterSetBack) {
    // The series must exist before the UPDATE below, which would otherwise match no row and leave
    // the default mask in force.
    in_session([&](db::Session& s) { document_settings::ensure_document_sequences(s, org_); });
    in_session([&](db::Session& s) {
        s.execute("UPDATE document_sequences SET prefix = ? WHERE organization_id = ? AND doc_type = ?",
                  {std::string("FT ####/26"), org_, std::string("INV")});
    });
    EXPECT_EQ(take("INV"), "FT 0001/26");
    // 9999 still fits the four places of the mask. The next number needs five digits and widens
    // the result to 10000 instead of being cut.
    set_counter("INV", 9999);
    EXPECT_EQ(take("INV"), "FT 9999/26");
    EXPECT_EQ(take("INV"), "FT 10000/26");
    set_counter("INV", 5);
    EXPECT_EQ(take("INV"), "FT 0005/26");  // issued again: the screen allows setting it back
    // A counter below 1 (written by hand) gives 1 and then moves on, not 1 forever.
    set_counter("INV", 0);
    EXPECT_EQ(take("INV"), "FT 0001/26");
    EXPECT_EQ(take("INV"), "FT 0002/26");
}

TEST_P(NumberingTest, PeekShowsTheNextNumberWithoutTakingIt) {
    // Runs in a reading session, so looking at the next number cannot create the series or move
    // its counter. For a code with no row it shows the default mask with counter 1.
    auto peek = [&](std::string_view code) {
        return in_session([&](db::Session& s) { return peek_next_number(s, org_, code); }, db::Access::read);
    };
    EXPECT_EQ(peek(" sale"), "SALE-0001");
    EXPECT_EQ(series_count(), 0);  // nothing created
    EXPECT_EQ(take("SALE"), "SALE-0001");
    EXPECT_EQ(peek("SALE"), "SALE-0002");
    EXPECT_EQ(peek("SALE"), "SALE-0002");
    EXPECT_EQ(take("SALE"), "SALE-0002");
    EXPECT_EQ(series("SALE")->get_int("next_number"), 3);
}

TEST_P(NumberingTest, ARolledBackUnitOfWorkReturnsItsNumber) {
    EXPECT_EQ(take("CS"), "CS-0001");
    // The exception leaves in_session and rolls back both draws: the step of the CS counter and
    // the creation of the NEW series. CS-0002 is therefore given again below, and NEW has no row.
    EXPECT_THROW(in_session([&](db::Session& s) {
                     EXPECT_EQ(next_number(s, org_, "CS"), "CS-0002");
                     EXPECT_EQ(next_number(s, org_, "NEW"), "NEW-0001");
                     throw std::runtime_error("sale failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(take("CS"), "CS-0002");
    EXPECT_FALSE(series("NEW"));
}

TEST_P(NumberingTest, RefusesAReadingSession) {
    // Taking a number has to write the counter, so a reading session is refused with a
    // logic_error, even though the series does not exist yet.
    EXPECT_THROW(in_session([&](db::Session& s) { return next_number(s, org_, "SALE"); }, db::Access::read),
                 std::logic_error);
}

TEST_P(NumberingTest, AReservedNumberComesFirstAndLeavesTheLocalSeriesAlone) {
    std::vector<std::string> asked;
    std::vector<std::string> block = {"T1-0051", "T1-0052"};
    // Installing a provider returns the one it replaces. This lambda holds references to locals of
    // the test, so it has to be uninstalled before they go out of scope.
    auto previous = set_reserved_number_provider(
        [&](db::Session&, std::int64_t org, std::string_view code) -> std::optional<std::string> {
            EXPECT_EQ(org, org_);
            asked.emplace_back(code);
            // An empty answer means no reserved number is left, and the draw goes on to the local
            // series.
            if (block.empty()) return std::nullopt;
            std::string n = block.front();
            block.erase(block.begin());
            return n;
        });
    EXPECT_FALSE(previous);  // none installed by default

    EXPECT_EQ(take(" inv"), "T1-0051");
    EXPECT_EQ(take("INV"), "T1-0052");
    EXPECT_FALSE(series("INV"));       // the local series was not touched
    EXPECT_EQ(take("inv"), "INV-0001");  // block exhausted: the local series
    // The provider receives the code already trimmed and in upper case, and it is asked on every
    // draw, including the one it could not serve.
    EXPECT_EQ(asked, (std::vector<std::string>{"INV", "INV", "INV"}));

    // An empty function uninstalls the provider. The returned value is the lambda from above,
    // hence true, and the next draw leaves the list of questions at three.
    EXPECT_TRUE(set_reserved_number_provider({}));
    EXPECT_EQ(take("INV"), "INV-0002");
    EXPECT_EQ(asked.size(), 3u);
}

// Draws `per_thread` numbers from `code` on each thread, one unit of work per number, the threads
// released together. Every other thread uses an engine of its own, as another till would.
// With `keyed`, each thread is a till of its own key.
std::vector<std::string> draw_concurrently(testing::TestDatabase& database, std::int64_t org, const std::string& code,
                                           int threads, int per_thread, bool keyed = false) {
    std::vector<std::shared_ptr<db::Engine>> engines;
    // Even threads share the database's own engine and odd ones open another, so draws compete
    // both within one engine and between engines.
    for (int t = 0; t < threads; ++t) engines.push_back(t % 2 == 0 ? database.engine() : database.open_engine());
    // Sized before any thread starts. Each thread writes to its own slot, so no lock is needed and
    // no element moves while it is in use.
    std::vector<std::vector<std::string>> got(static_cast<std::size_t>(threads));
    std::vector<std::string> errors(static_cast<std::size_t>(threads));
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto& mine = got[static_cast<std::size_t>(t)];
            // Opened inside the thread so that it covers that thread's draws. An empty key means
            // drawing without a till, from the shared series.
            TillKeyScope till(keyed ? "till-" + std::to_string(t) : "");
            // Holds the threads until all have arrived, so that their first draws overlap.
            start.arrive_and_wait();
            try {
                for (int i = 0; i < per_thread; ++i) {
                    mine.push_back(db::session_scope(*engines[static_cast<std::size_t>(t)],
                                                     [&](db::Session& s) { return next_number(s, org, code); }));
                }
            } catch (const std::exception& e) {
                // An exception that escapes a std::thread ends the whole process, so it is kept as
                // text and checked after the join.
                errors[static_cast<std::size_t>(t)] = e.what();
            }
        });
    }
    for (auto& th : pool) th.join();
    // Disposed after the join, when no draw can still be using an engine.
    for (auto& e : engines) e->dispose();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    std::vector<std::string> all;
    // Grouped by thread and not in the order of drawing, so callers compare sets and counts, not
    // positions.
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    return all;
}

TEST_P(NumberingTest, ConcurrentDrawsNeverRepeatANumber) {
    // The series exists before the threads start, so this test is about the race on the counter
    // and not on the row's creation.
    in_session([&](db::Session& s) { document_settings::ensure_document_sequences(s, org_); });
    const auto all = draw_concurrently(database(), org_, "INV", 2, 100);
    const std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(all.size(), 200u);
    EXPECT_EQ(distinct.size(), all.size());
    // The set sorts as text, which agrees with numeric order here because all the numbers have
    // four digits. 200 distinct values running from 0001 to 0200 also leave no gaps.
    EXPECT_EQ(*distinct.begin(), "INV-0001");
    EXPECT_EQ(*distinct.rbegin(), "INV-0200");
    EXPECT_EQ(series("INV")->get_int("next_number"), 201);
}

TEST_P(NumberingTest, ASeriesCreatedOnFirstUseByManyAtOnce) {
    // Several rounds, each on a fresh code, so the creation race is actually met; four callers,
    // because a lost insert race that leaves shared locks deadlocks only with three or more.
    for (int round = 0; round < 5; ++round) {
        const std::string code = "R" + std::to_string(round);
        const auto all = draw_concurrently(database(), org_, code, 4, 3);
        const std::set<std::string> distinct(all.begin(), all.end());
        EXPECT_EQ(all.size(), 12u) << code;
        EXPECT_EQ(distinct.size(), all.size()) << code;
        // Four threads with three draws each make twelve numbers, so the last is 0012 and the row
        // holds 13.
        EXPECT_EQ(*distinct.rbegin(), code + "-0012");
        EXPECT_EQ(series(code)->get_int("next_number"), 13);
    }
    // One row per round. Two callers that both managed to insert the same code would push the
    // count above five.
    EXPECT_EQ(series_count(), 5);
}

// ---------------------------------------------------------------------------------------------
// Sale numbers from till blocks on the server; a local file keeps one unbroken series.

class TillBlockTest : public NumberingTest {
protected:
    // The till key set by set_till_key stays in force until it is changed, so it is cleared here
    // to keep it from reaching the next test.
    void TearDown() override {
        set_till_key("");
        NumberingTest::TearDown();
    }

    // The scope covers just this draw. The key that was in force before applies again once it
    // returns.
    std::string take_as(const std::string& key, std::string_view code = "SALE") {
        TillKeyScope till(key);
        return take(code);
    }

    std::string peek_as(const std::string& key, std::string_view code = "SALE") {
        TillKeyScope till(key);
        return in_session([&](db::Session& s) { return peek_next_number(s, org_, code); }, db::Access::read);
    }

    // Zero stands for a series that does not exist yet, so the very first draw also counts as a
    // move of the shared row.
    std::int64_t shared_counter(std::string_view code = "SALE") {
        auto row = series(code);
        return row ? row->get_int("next_number") : 0;
    }

    std::int64_t block_rows() {
        return in_session(
            [](db::Session& s) { return s.query_one("SELECT COUNT(*) FROM till_number_blocks")->get_int(0); },
            db::Access::read);
    }

    // Reads the digits after the last hyphen: "SALE-0051" gives 51. It fits masks that end with
    // the counter.
    static std::int64_t counter_of(const std::string& number) {
        return std::stoll(number.substr(number.rfind('-') + 1));
    }
};

TEST_P(TillBlockTest, TwoTillsTakeDisjointAscendingNumbersAndMoveTheSharedRowOncePerBlock) {
    const std::string tills[] = {"till-a", "till-b"};
    std::vector<std::int64_t> mine[2];
    std::vector<std::int64_t> all;
    int shared_moves = 0;
    // With blocks of 50 this is 110 sales, 55 for each till, so both use up one block and start a
    // second.
    const int sales = 2 * (static_cast<int>(TILL_BLOCK_SIZE) + 5);  // each till past its first block
    for (int n = 0; n < sales; ++n) {
        const int t = n % 2;
        const std::int64_t before = shared_counter();
        const std::string shown = peek_as(tills[t]);
        const std::string taken = take_as(tills[t]);
        EXPECT_EQ(shown, taken) << "sale " << n;  // the till shows what it takes next
        mine[t].push_back(counter_of(taken));
        all.push_back(counter_of(taken));
        if (shared_counter() != before) ++shared_moves;
    }
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), all.size());  // never one number twice
    for (const auto& numbers : mine) {
        // Looks for the first neighbouring pair that does not rise. Reaching the end means that
        // the till's numbers are strictly ascending.
        EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()), numbers.end());
    }
    if (on_server()) {
        // a: 1-50, then 101-105; b: 51-100, then 151-155.
        EXPECT_EQ(mine[0].front(), 1);
        EXPECT_EQ(mine[0][TILL_BLOCK_SIZE], 101);
        EXPECT_EQ(mine[1].front(), 51);
        EXPECT_EQ(mine[1][TILL_BLOCK_SIZE], 151);
        // The row moves when a block is cut: to 51 for a, 101 for b, 151 for a and 201 for b. The
        // sales in between leave it alone.
        EXPECT_EQ(shared_moves, 4);
        EXPECT_EQ(shared_counter(), 201);
        EXPECT_EQ(block_rows(), 2);
    } else {
        // Without blocks the two tills alternate on one series, so sale i gets number i + 1 and
        // every sale moves the row.
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(shared_moves, sales);
        EXPECT_EQ(block_rows(), 0);
    }
}

TEST_P(TillBlockTest, ARolledBackSaleGivesBackItsNumberAndTheBlockItCut) {
    TillKeyScope till("till-a");
    // Draws a number and then fails, so the unit of work rolls back. The next successful draw must
    // give the same number again.
    auto failed_sale = [&](const char* number) {
        EXPECT_THROW(in_session([&](db::Session& s) {
                         EXPECT_EQ(next_number(s, org_, "SALE"), number);
                         throw std::runtime_error("sale failed");
                     }),
                     std::runtime_error);
    };
    failed_sale("SALE-0001");  // cut a block, then rolled back
    EXPECT_FALSE(series("SALE"));
    EXPECT_EQ(block_rows(), 0);
    EXPECT_EQ(take("SALE"), "SALE-0001");
    failed_sale("SALE-0002");  // from the block, then rolled back
    EXPECT_EQ(take("SALE"), "SALE-0002");
    // On a server one block of 50 was finally committed, which leaves the row at 51. In a file the
    // two committed sales leave it at 3.
    EXPECT_EQ(shared_counter(), on_server() ? 1 + TILL_BLOCK_SIZE : 3);
}

TEST_P(TillBlockTest, OnlySalesComeFromBlocksUnderTheTillsKeyWithTheSeriesMaskOfTheMoment) {
    const bool blocks = on_server();
    // The spaces are trimmed: the peek under "till-p" further down continues the block that this
    // key opened.
    set_till_key(" till-p ");
    EXPECT_EQ(take("SALE"), "SALE-0001");
    // till-p holds 1 to 50 on a server, so a second till starts at 51. In a file it simply takes
    // the next number.
    EXPECT_EQ(take_as("till-q"), blocks ? "SALE-0051" : "SALE-0002");
    EXPECT_EQ(take("SALE"), blocks ? "SALE-0002" : "SALE-0003");  // the process's key again after the scope
    // Other series: the shared row at every number.
    EXPECT_EQ(take("HOLD"), "HOLD-0001");
    EXPECT_EQ(take("HOLD"), "HOLD-0002");
    EXPECT_EQ(shared_counter("HOLD"), 3);
    EXPECT_EQ(block_rows(), blocks ? 2 : 0);
    // A mask set while the till holds a block: its next number has it.
    in_session([&](db::Session& s) {
        s.execute("UPDATE document_sequences SET prefix = ? WHERE organization_id = ? AND doc_type = ?",
                  {std::string("V-####"), org_, std::string("SALE")});
    });
    // On a server till-p has used 1 and 2 of its block, so 3 is next. In a file three sales have
    // been numbered in all, so it is 4. The mask is applied when the number is given, not when the
    // block is cut.
    EXPECT_EQ(peek_as("till-p"), blocks ? "V-0003" : "V-0004");
    EXPECT_EQ(take("SALE"), blocks ? "V-0003" : "V-0004");
    // Without a key, or with one too long to be kept: the shared series, past both blocks.
    set_till_key("");
    // The two blocks cover 1 to 100, so a draw without a key continues at 101.
    EXPECT_EQ(take("SALE"), blocks ? "V-0101" : "V-0005");
    EXPECT_EQ(take_as(std::string(65, 'k')), blocks ? "V-0102" : "V-0006");
    EXPECT_EQ(block_rows(), blocks ? 2 : 0);
}

TEST_P(TillBlockTest, TillsDrawingAtOnceNeverShareANumber) {
    // Sixty draws exceed a block of 50, so the tills have to cut a second block while the others
    // are drawing. The series does not exist yet either, so its creation is contested as well.
    const auto all = draw_concurrently(database(), org_, "SALE", 4, 60, /*keyed=*/true);
    const std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(all.size(), 240u);
    EXPECT_EQ(distinct.size(), all.size());
    // On the server each till cut two blocks; a file numbers them all from its one series.
    EXPECT_EQ(shared_counter(), on_server() ? 1 + 8 * TILL_BLOCK_SIZE : 241);
}

TAVRIN_DB_TEST_SUITE(NumberingTest);
TAVRIN_DB_TEST_SUITE(TillBlockTest);

}  // namespace
}  // namespace tavrin::services::documents
