// Work over a whole table in bounded statements: each key window holds at most its batch of
// rows and together they cover the table (rows added later fall in the last); emptying a table
// on the server takes statements of at most a batch each.
#include "tavrin/db/base.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tavrin;
using db::Session;
using tavrin::testing::query_int;

class BatchesTest : public tavrin::testing::DbTest {
protected:
    void fill(Session& s, int n) {
        s.connection().execute_script("CREATE TABLE IF NOT EXISTS batch_rows (id INTEGER NOT NULL PRIMARY KEY, v INTEGER NOT NULL)");
        for (int i = 0; i < n; ++i) s.execute("INSERT INTO batch_rows (id, v) VALUES (?, ?)", {std::int64_t{3 * i + 1}, std::int64_t{i}});
    }
};

TEST_P(BatchesTest, KeyWindowsAreBoundedAndCoverTheTable) {
    struct Case {
        int rows;
        std::int64_t batch;
        std::size_t windows;
    };
    for (const Case& c : {Case{0, 3, 1}, Case{2, 3, 1}, Case{3, 3, 2}, Case{7, 3, 3}, Case{7, 1, 8}}) {
        in_session([&](Session& s) {
            s.connection().execute_script("DROP TABLE IF EXISTS batch_rows");
            fill(s, c.rows);
            const auto windows = db::key_windows(s, "batch_rows", c.batch);
            EXPECT_EQ(windows.size(), c.windows) << c.rows << "/" << c.batch;
            std::int64_t covered = 0;
            for (std::size_t i = 0; i < windows.size(); ++i) {
                db::Params params;
                const std::string in_window = db::window_condition(windows[i], "id", params);
                const std::int64_t n = query_int(s, "SELECT COUNT(*) FROM batch_rows WHERE " + in_window, params);
                EXPECT_LE(n, c.batch);
                EXPECT_EQ(windows[i].up_to.has_value(), i + 1 < windows.size());
                covered += n;
            }
            EXPECT_EQ(covered, c.rows);
            // A row added after the windows were found is in the last one.
            s.execute("INSERT INTO batch_rows (id, v) VALUES (?, ?)", {std::int64_t{1000}, std::int64_t{0}});
            db::Params params;
            const std::string last = db::window_condition(windows.back(), "id", params);
            EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM batch_rows WHERE id = 1000 AND " + last, params), 1);
        });
    }
}

TEST_P(BatchesTest, ATableIsEmptiedInStatementsOfABatch) {
    in_session([&](Session& s) {
        fill(s, 7);
        EXPECT_EQ(db::delete_all_in_batches(s, "batch_rows", 3), on_server() ? 3 : 1);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM batch_rows"), 0);
    });
}

TAVRIN_DB_TEST_SUITE(BatchesTest);

}  // namespace
