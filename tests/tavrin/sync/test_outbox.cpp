/*
 * Runs the sync outbox, the pull cursors and the change hooks against a real test database, once
 * per parameter of the suite. A unit of work opened by in_session either commits or rolls back,
 * and queue rows follow the fate of the change they describe. Some tests call enqueue directly;
 * others go through the mark_dirty hooks or plain data-layer writes, which queue nothing until
 * configure has saved a terminal mode and a token. Reading the queue back through fetch_pending
 * then shows its order, its one pending row per record and what mark_synced leaves behind.
 */
#include "tavrin/sync/outbox.hpp"

#include "support/test_env.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/sync/entities.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using db::Record;
using tavrin::testing::DbTest;
using tavrin::testing::ScopedDataDir;

namespace m = db::models;

// A fixed moment on 1 June 2024, so expected times can be compared exactly; at(10, 0, 5, 123456)
// is 10:00:05.123456.
db::DateTime at(int h, int mi, int s, int us = 0) {
    using namespace std::chrono;
    return sys_days{year{2024} / 6 / 1} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// Keeps the order of the rows but drops the entity, so two entities that share a key look alike
// here and need a separate check.
std::vector<std::string> keys_of(const std::vector<sync::OutboxEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.public_id);
    return out;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + std::to_string in -O2.
std::string numbered(const char* prefix, int n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// Counts pushed and pending rows alike by reading the table directly. Comparing it with
// pending_count tells a reused row from an added one.
std::int64_t outbox_rows(db::Session& s) { return s.query_one("SELECT COUNT(*) FROM sync_outbox")->get_int(0); }

// A data directory of its own, so the hooks see only the sync settings this test writes.
class OutboxTest : public DbTest {
protected:
    // Starts from the defaults and saves to the test's own data directory, which is where the
    // hooks get their settings. The server address is the same for each caller, so mode, token and
    // host switch are what decide whether hooks queue.
    static void configure(std::string mode, std::string token, bool host = false) {
        sync::SyncConfig cfg = sync::default_sync_config();
        cfg.mode = std::move(mode);
        cfg.server_url = "http://host.example:8765";
        cfg.api_token = std::move(token);
        cfg.host_enabled = host;
        sync::save_sync_config(cfg);
    }

    // Looks the code up before inserting, because a test may call this in several committed units:
    // the loop over inactive settings finds the row of its first pass again in later passes.
    static Record currency(db::Session& s, const std::string& code) {
        if (auto c = db::select_one_by(s, m::currency(), Record{{"code", code}})) return *c;
        return db::insert(s, m::currency(), Record{{"code", code}, {"symbol", code}});
    }

    ScopedDataDir data_;
};

TEST_P(OutboxTest, OnePendingRowPerRecordMovedBehindLaterChanges) {
    in_session([&](db::Session& s) {
        sync::enqueue(s, "products", "A");
        sync::enqueue(s, "products", "B");
        sync::enqueue(s, "currencies", "A");  // same key, other entity: its own row
        // The queue now reads products/A, products/B, currencies/A; this copy is kept to compare
        // ids and times after the requeue.
        const auto first = sync::fetch_pending(s);
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(first[0].op, "upsert");
        EXPECT_FALSE(first[0].synced_at.has_value());

        // Queuing a record that is already pending moves its row to the end instead of adding one:
        // the order becomes products/B, currencies/A, products/A, still three rows.
        sync::enqueue(s, "products", "A");
        sync::enqueue(s, "products", "A");
        EXPECT_EQ(sync::pending_count(s), 3);
        EXPECT_EQ(outbox_rows(s), 3);
        const auto again = sync::fetch_pending(s);
        EXPECT_EQ(keys_of(again), (std::vector<std::string>{"B", "A", "A"}));
        // The key list has A twice, so the entity has to show which of the two was moved.
        EXPECT_EQ(again[1].entity, "currencies");
        EXPECT_EQ(again[2].entity, "products");
        EXPECT_EQ(again[2].id, first[0].id);  // the same row, requeued
        // Not strictly greater, since both calls may fall on the same clock reading.
        EXPECT_GE(again[2].created_at, first[2].created_at);

        sync::enqueue(s, "products", "");  // nothing for an empty key
        EXPECT_EQ(outbox_rows(s), 3);
    });
}

TEST_P(OutboxTest, PushedRowsStayAndARequeueAddsANewPendingRow) {
    in_session([&](db::Session& s) {
        sync::enqueue(s, "products", "P1");
        sync::enqueue(s, "products", "P2");
        const auto rows = sync::fetch_pending(s);
        ASSERT_EQ(rows.size(), 2u);

        // An empty id list must touch no row; a statement built without an id condition would mark
        // the whole queue as pushed.
        sync::mark_synced(s, {});  // nothing
        EXPECT_EQ(sync::pending_count(s), 2);

        // Passing a time fixes synced_at, which allows the exact comparison below.
        sync::mark_synced(s, {rows[0].id}, at(10, 0, 0));
        EXPECT_EQ(sync::pending_count(s), 1);
        EXPECT_EQ(keys_of(sync::fetch_pending(s)), std::vector<std::string>{"P2"});
        auto pushed = db::get(s, m::sync_outbox(), rows[0].id);
        ASSERT_TRUE(pushed.has_value());
        EXPECT_EQ(pushed->get_opt_datetime("synced_at"), at(10, 0, 0));

        // The pushed row is history and is not reopened. The table then holds P1 pushed, P2
        // pending and a new P1 pending: three rows, two of them waiting, with the new P1 last.
        sync::enqueue(s, "products", "P1");  // changed again after its push
        EXPECT_EQ(outbox_rows(s), 3);
        EXPECT_EQ(keys_of(sync::fetch_pending(s)), (std::vector<std::string>{"P2", "P1"}));
        // Still the first push time, so the requeue did not write to the old row.
        EXPECT_EQ(db::get(s, m::sync_outbox(), rows[0].id)->get_opt_datetime("synced_at"), at(10, 0, 0));

        // Without a time: now. Ids beyond one statement's worth of placeholders all apply.
        std::vector<std::int64_t> ids(1200, 999'999'999);
        // The 1200 ids before these match no row. The real ones therefore sit at the very end and
        // get marked only if the last portion of the list is applied too.
        for (const auto& r : sync::fetch_pending(s)) ids.push_back(r.id);
        const db::DateTime before = db::utcnow();
        sync::mark_synced(s, ids);
        EXPECT_EQ(sync::pending_count(s), 0);
        for (const auto& r : db::select(s, m::sync_outbox(), "synced_at IS NOT NULL", {})) {
            // The first row was marked with the fixed 2024 time and would fail a comparison with
            // the present.
            if (r.id() != rows[0].id) {
                // The added second tolerates a stored time that lies slightly before the reading
                // taken above.
                EXPECT_GE(r.get_datetime("synced_at") + std::chrono::seconds(1), before);
            }
        }
    });
}

TEST_P(OutboxTest, FetchPendingGivesTheOldestFirstWithIdBreakingTies) {
    in_session([&](db::Session& s) {
        for (int i = 0; i < 250; ++i) sync::enqueue(s, "stock_movements", numbered("m", i));
        // Reverse the times: the row queued last becomes the oldest.
        for (const auto& r : sync::fetch_pending(s, 1000)) {
            // Drops the leading "m" to get the number back: "m249" gives 249.
            const int n = std::stoi(r.public_id.substr(1));
            // Row n gets 09:00:00 plus 250 - n seconds, so m0 lands on 09:04:10 and m249 on
            // 09:00:01. Time order is now the reverse of id order, and a fetch that sorted by id
            // alone would fail.
            s.execute("UPDATE sync_outbox SET created_at = ? WHERE id = ?",
                      {at(9, 0, 0) + std::chrono::seconds(250 - n), r.id});
        }
        const auto rows = sync::fetch_pending(s, 100);
        ASSERT_EQ(rows.size(), 100u);
        // Index 0 expects m249 and index 99 expects m150: the limit has to cut after sorting, not
        // before.
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].public_id, numbered("m", static_cast<int>(249 - i)));
        // A limit of zero means no rows, not an absent limit.
        EXPECT_EQ(sync::fetch_pending(s, 0).size(), 0u);
        EXPECT_EQ(sync::fetch_pending(s, 1000).size(), 250u);
    });
}

TEST_P(OutboxTest, EqualTimesComeInIdOrder) {
    in_session([&](db::Session& s) {
        for (const char* k : {"x", "y", "z"}) sync::enqueue(s, "sales", k);
        // Without a WHERE clause all three rows get the same time, which leaves the id as the one
        // thing that can order them.
        s.execute("UPDATE sync_outbox SET created_at = ?", {at(8, 0, 0)});
        const auto rows = sync::fetch_pending(s);
        EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"x", "y", "z"}));
        EXPECT_LT(rows[0].id, rows[1].id);
    });
}

TEST_P(OutboxTest, CursorsRoundTripAndMoveWithEachPull) {
    in_session([&](db::Session& s) {
        EXPECT_FALSE(sync::get_cursor(s, "products").has_value());
        EXPECT_FALSE(sync::get_last_pulled(s, "products").has_value());

        // The microseconds must survive storage; a cursor rounded to whole seconds would come back
        // as a different time.
        sync::set_last_pulled(s, "products", at(10, 0, 5, 123456));
        EXPECT_EQ(sync::get_last_pulled(s, "products"), at(10, 0, 5, 123456));
        // Writing the value already stored must not be mistaken for a missing row and lead to an
        // insert. The count of 2 further down, one row for products and one for customers, would
        // show it.
        sync::set_last_pulled(s, "products", at(10, 0, 5, 123456));  // unchanged value: still one row
        sync::set_last_pulled(s, "products", at(11, 0, 0));
        sync::set_last_pulled(s, "customers", at(9, 0, 0));

        const auto c = sync::get_cursor(s, "products");
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->entity, "products");
        EXPECT_EQ(c->last_pulled_at, at(11, 0, 0));
        // Pulling moves its own time and leaves the push time unset.
        EXPECT_FALSE(c->last_pushed_at.has_value());
        EXPECT_EQ(sync::get_last_pulled(s, "customers"), at(9, 0, 0));
        EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM sync_cursors")->get_int(0), 2);
    });
    // Committed rows read back in a later unit of work.
    in_session([&](db::Session& s) { EXPECT_EQ(sync::get_last_pulled(s, "products"), at(11, 0, 0)); },
               db::Access::read);
}

TEST_P(OutboxTest, HooksStaySilentUnlessThisIsAPairedTerminal) {
    struct Case {
        const char* label;
        const char* mode;
        const char* token;
        bool host;
    };
    // A hook needs both terminal mode and a token, and each case lacks at least one of them. The
    // case without a file has to run first, because the later ones leave a saved file in the same
    // data directory.
    const Case inactive[] = {
        {"no settings file", nullptr, "", false},
        {"stand-alone", "standalone", "tok", false},
        {"host", "standalone", "", true},
        {"terminal without token", "terminal", "", false},
    };
    for (const Case& c : inactive) {
        SCOPED_TRACE(c.label);
        // A null mode means that nothing is saved, so the hooks meet a missing settings file.
        if (c.mode != nullptr) configure(c.mode, c.token, c.host);
        in_session([&](db::Session& s) {
            const Record cur = currency(s, "MZN");
            sync::mark_dirty(s, "products", "P1");
            sync::mark_dirty_obj(s, "currencies", cur);
            sync::mark_dirty_obj(s, "not_an_entity", cur);  // raises nothing while inactive
            sync::mark_dirty_many(s, {{"sales", "S1"}, {"payments", "Y1"}});
            // The database is shared by the passes, so this also catches rows that an earlier pass
            // queued when it committed.
            EXPECT_EQ(outbox_rows(s), 0);
        });
    }
}

TEST_P(OutboxTest, HooksQueueOnAPairedTerminal) {
    configure("terminal", "secret-token");
    in_session([&](db::Session& s) {
        const Record cur = currency(s, "MZN");
        // Inserted through the data layer so that it has a public id, which the hook needs as its
        // key.
        const Record org = db::insert(s, m::organization(), Record{{"name", std::string("Loja")}});

        sync::mark_dirty(s, "products", "P1");
        sync::mark_dirty(s, "products", "");                       // empty key: nothing
        sync::mark_dirty_obj(s, "currencies", cur);                // queued under its code
        sync::mark_dirty_obj(s, "organizations", org);
        sync::mark_dirty_obj(s, "organizations", org);             // twice: one row
        sync::mark_dirty_obj(s, "organizations", nullptr);         // no record: nothing
        sync::mark_dirty_obj(s, "organizations", std::optional<Record>{});
        sync::mark_dirty_obj(s, "organizations", Record{{"name", std::string("unsaved")}});  // no key yet
        // Entries are handled in the order given, so the second S1 moves the sales row behind
        // payments/Y1.
        sync::mark_dirty_many(s, {{"sales", "S1"}, {"payments", "Y1"}, {"sales", "S1"}});

        try {
            // With sync active an unknown name throws, where the same call did nothing in the
            // inactive cases.
            sync::mark_dirty_obj(s, "not_an_entity", org);
            ADD_FAILURE() << "an unknown entity was accepted";
        } catch (const tavrin::Error& e) {
            // The text is a fixed code, a colon and the refused name.
            EXPECT_STREQ(e.what(), "unknown_sync_entity:not_an_entity");
        }

        std::vector<std::string> queued;
        for (const auto& r : sync::fetch_pending(s)) queued.push_back(r.entity + "/" + r.public_id);
        EXPECT_EQ(queued, (std::vector<std::string>{"products/P1", "currencies/MZN",
                                                    "organizations/" + org.get_text("public_id"), "payments/Y1",
                                                    "sales/S1"}));  // S1 queued again, so last
    });

    // The queue row rolls back with the change it belongs to.
    EXPECT_THROW(in_session([&](db::Session& s) {
                     // The mark is made before the throw, so the row would stay if the queue were
                     // written outside the unit's transaction.
                     sync::mark_dirty(s, "products", "ROLLED-BACK");
                     throw std::runtime_error("service failed");
                 }),
                 std::runtime_error);
    // Five also after the first unit committed: the organization's insert, which a commit queues
    // by itself, gave no second pending row beside the explicit marks.
    in_session([&](db::Session& s) { EXPECT_EQ(sync::pending_count(s), 5); });

    // Back to stand-alone: nothing more is queued, the pending rows stay.
    configure("standalone", "");
    in_session([&](db::Session& s) {
        sync::mark_dirty(s, "products", "P9");
        EXPECT_EQ(sync::pending_count(s), 5);
    });
}

TEST_P(OutboxTest, WritesOfTheDataLayerAreQueuedAtCommit) {
    configure("terminal", "secret-token");
    std::vector<std::string> heard;
    // The listener runs with the change set of a committed unit and notes table names, including
    // tables that sync leaves out.
    const db::SubscriptionId sub = db::subscribe_changes([&](const db::ChangeSet& changes) {
        for (const db::RowChange& c : changes.rows()) heard.push_back(c.table->name);
    });
    // Declared outside the unit because their public ids are needed after it has committed.
    Record org, loc, shopper, walk_in, cat;
    in_session([&](db::Session& s) {
        org = db::insert(s, m::organization(), Record{{"name", std::string("Loja")}});
        loc = db::insert(s, m::location(), Record{{"organization_id", org.id()}, {"name", std::string("A")}});
        // One insert and two updates of the same location must end as a single change and a single
        // queue row.
        db::update(s, m::location(), loc.id(), Record{{"name", std::string("B")}});
        db::update(s, m::location(), loc.id(), Record{{"name", std::string("C")}});
        // The walk-in customer reaches the listener but not the queue, as does the role below.
        walk_in = db::insert(s, m::customer(), Record{{"organization_id", org.id()}, {"name", std::string("Walk-in")},
                                                      {"is_walk_in", true}});
        shopper = db::insert(s, m::customer(), Record{{"organization_id", org.id()}, {"name", std::string("Ana")}});
        db::insert(s, m::role(), Record{{"code", std::string("clerk")}, {"name_key", std::string("role.clerk")}});
        {
            // Until this object leaves its block, writes are kept out of the queue, yet listeners
            // still hear of them. That is why "categories" appears twice in heard and once in
            // queued.
            const db::QueueNothing local_only(s);
            db::insert(s, m::category(), Record{{"organization_id", org.id()}, {"name", std::string("Local")}});
        }
        cat = db::insert(s, m::category(), Record{{"organization_id", org.id()}, {"name", std::string("Bebidas")}});
        // An update by condition must be traced to the rows it hits. The name limits it to the
        // category inserted just above, hence the count of 1.
        EXPECT_EQ(db::update_where(s, m::category(), "organization_id = ? AND name = ?", {org.id(), std::string("Bebidas")},
                                   Record{{"name", std::string("Drinks")}}),
                  1);
        // Reads the table directly on purpose: pending_count already includes the unit's own
        // writes, as the savepoint test relies on.
        EXPECT_EQ(outbox_rows(s), 0);  // queued when the unit commits
    });
    std::vector<std::string> queued;
    in_session([&](db::Session& s) {
        for (const auto& r : sync::fetch_pending(s)) queued.push_back(r.entity + "/" + r.public_id);
    });
    // Once each, in the order last written; no walk-in customer, role or quiet row.
    EXPECT_EQ(queued, (std::vector<std::string>{"organizations/" + org.get_text("public_id"),
                                                "locations/" + loc.get_text("public_id"),
                                                "customers/" + shopper.get_text("public_id"),
                                                "categories/" + cat.get_text("public_id")}));
    EXPECT_EQ(heard, (std::vector<std::string>{"organizations", "locations", "customers", "customers", "roles",
                                               "categories", "categories"}));

    // A rolled-back unit queues nothing and reports nothing.
    heard.clear();
    EXPECT_THROW(in_session([&](db::Session& s) {
                     // Location already has a pending row from the first unit, which the rollback
                     // must leave alone.
                     db::update(s, m::location(), loc.id(), Record{{"name", std::string("D")}});
                     throw std::runtime_error("service failed");
                 }),
                 std::runtime_error);
    EXPECT_TRUE(heard.empty());
    db::unsubscribe_changes(sub);
    in_session([&](db::Session& s) {
        // With the subscription ended the change is still queued, so queuing does not depend on
        // there being a listener. The location's pending row is reused and the count stays at 4.
        db::update(s, m::location(), loc.id(), Record{{"name", std::string("E")}});
        EXPECT_EQ(sync::pending_count(s), 4);
    });
    EXPECT_TRUE(heard.empty());
    in_session([&](db::Session& s) { EXPECT_EQ(sync::pending_count(s), 4); });  // still one row for the location
}

// A savepoint that rolls back takes its own rows out of the change set, and never the queue
// entries of what was written before it (even when they were queued inside it); also under
// BatchedSteps, where the rows before it wait unflushed for the batch.
TEST_P(OutboxTest, ARolledBackSavepointForgetsOnlyItsOwnRows) {
    configure("terminal", "secret-token");
    std::vector<std::string> heard;
    const db::SubscriptionId sub = db::subscribe_changes([&](const db::ChangeSet& changes) {
        for (const db::RowChange& c : changes.rows()) heard.push_back(c.table->name);
    });
    // Neither the queue nor heard is cleared between the four passes, so the expected lists grow
    // with them and older entries are checked again each time.
    std::vector<std::string> expected_queue, expected_heard;
    for (const bool batched : {false, true}) {
        for (const bool queued_inside : {true, false}) {
            Record org, kept;
            in_session([&](db::Session& s) {
                // Optional, so that batching is in force only in the passes that ask for it; it
                // ends with the lambda's scope.
                std::optional<db::BatchedSteps> batch;
                if (batched) batch.emplace(s);
                org = db::insert(s, m::organization(), Record{{"name", std::string("Loja")}});
                EXPECT_THROW(db::with_savepoint(s,
                                                [&] {
                                                    db::insert(s, m::location(), Record{{"organization_id", org.id()},
                                                                                        {"name", std::string("Gone")}});
                                                    if (queued_inside) {  // queued inside the savepoint
                                                        // Asking for the count queues what the unit has
                                                        // written so far: the organization and the location
                                                        // about to be undone. The first pass expects 0 + 2,
                                                        // the next one with this check, after two earlier
                                                        // passes, 4 + 2.
                                                        EXPECT_EQ(sync::pending_count(s),
                                                                  static_cast<std::int64_t>(expected_queue.size()) + 2);
                                                    }
                                                    // Written after the count, so the rollback also has
                                                    // to drop a change that has not reached the queue
                                                    // yet.
                                                    db::insert(s, m::category(), Record{{"organization_id", org.id()},
                                                                                        {"name", std::string("Gone too")}});
                                                    throw std::runtime_error("row failed");
                                                }),
                             std::runtime_error);
                // A savepoint that succeeds after a failed one must keep its row, which shows that
                // the rollback did not disturb later tracking.
                db::with_savepoint(s, [&] {
                    kept = db::insert(s, m::category(), Record{{"organization_id", org.id()}, {"name", std::string("Kept")}});
                });
            });
            // Each pass leaves two entries, the organization from before the savepoints and the
            // kept category; the two rows marked as gone must appear in neither list.
            expected_queue.push_back("organizations/" + org.get_text("public_id"));
            expected_queue.push_back("categories/" + kept.get_text("public_id"));
            expected_heard.insert(expected_heard.end(), {"organizations", "categories"});
            std::vector<std::string> queued;
            in_session([&](db::Session& s) {
                for (const auto& r : sync::fetch_pending(s)) queued.push_back(r.entity + "/" + r.public_id);
            });
            EXPECT_EQ(queued, expected_queue) << "batched " << batched << " queued inside " << queued_inside;
            EXPECT_EQ(heard, expected_heard) << "batched " << batched << " queued inside " << queued_inside;
        }
    }
    db::unsubscribe_changes(sub);
}

TEST_P(OutboxTest, ExplicitHooksRefuseNamesOutsideTheRegistry) {
    configure("terminal", "secret-token");
    in_session([&](db::Session& s) {
        // Direct marks are checked against the registry too, not just marks made from a record.
        EXPECT_THROW(sync::mark_dirty(s, "stock_balances", "X"), sync::UnknownSyncEntity);
        // The valid products entry stands before the refused one, and still no row may remain
        // after the throw.
        EXPECT_THROW(sync::mark_dirty_many(s, {{"products", "P"}, {"app_settings", "A"}}), sync::UnknownSyncEntity);
        EXPECT_EQ(outbox_rows(s), 0);
    });
}

TAVRIN_DB_TEST_SUITE(OutboxTest);

}  // namespace
