/*
 * Checks that asking for a row by its key adds it at most once, and that a session's change list
 * shows just the inserts that were made. One session creates the row and then asks for it again in
 * three ways; a second session finds it stored and adds another document type. inserts_of turns
 * the change list into a number for one table, and a last count confirms that two rows exist.
 */
#include "tavrin/db/get_or_create.hpp"

#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::db {
namespace {

namespace m = models;

class GetOrCreateTest : public testing::DbTest {};

// Tables are matched by address, so pass the shared definition from its accessor; a copy with the
// same name would count 0.
std::int64_t inserts_of(const Session& s, const TableDef& table) {
    const auto& rows = s.changes().rows();
    return std::count_if(rows.begin(), rows.end(), [&](const RowChange& c) {
        return c.table == &table && c.kind == ChangeKind::insert;
    });
}

TEST_P(GetOrCreateTest, AddsTheRowOnceAndRecordsOnlyTheInsertItMade) {
    const auto org = in_session([](Session& s) { return insert(s, m::organization(), {{"name", "Shop"}}).id(); });
    const Record key{{"organization_id", org}, {"doc_type", "INV"}};
    const Record defaults{{"prefix", "F-"}, {"next_number", 7}};
    in_session([&](Session& s) {
        const Record first = get_or_create_locked(s, m::document_sequence(), key, defaults);
        EXPECT_EQ(first.get_text("prefix"), "F-");
        EXPECT_EQ(first.get_int("next_number"), 7);
        EXPECT_EQ(inserts_of(s, m::document_sequence()), 1);
        // In the same unit of work, locked or not, the row is found again and nothing is added.
        EXPECT_EQ(get_or_create_locked(s, m::document_sequence(), key, defaults).id(), first.id());
        EXPECT_EQ(get_or_create(s, m::document_sequence(), key, defaults, false).id(), first.id());
        // The key alone decides: prefix X differs from the stored F-, yet the row counts as
        // present.
        EXPECT_FALSE(insert_if_absent(s, m::document_sequence(),
                                      Record{{"organization_id", org}, {"doc_type", "INV"}, {"prefix", "X"}}));
        EXPECT_EQ(s.changes().rows().size(), 1u);
    });
    in_session([&](Session& s) {
        // An existing row keeps its values; the defaults are for a new one only.
        const Record again = get_or_create_locked(s, m::document_sequence(), key, Record{{"prefix", "other"}});
        EXPECT_EQ(again.get_text("prefix"), "F-");
        // Changes belong to one session, so this one reports 0 although an earlier session
        // inserted the row.
        EXPECT_EQ(inserts_of(s, m::document_sequence()), 0);
        EXPECT_TRUE(insert_if_absent(s, m::document_sequence(),
                                     Record{{"organization_id", org}, {"doc_type", "REC"}, {"prefix", "R-"}}));
        EXPECT_EQ(inserts_of(s, m::document_sequence()), 1);
    });
    const auto count = in_session([](Session& s) { return select(s, m::document_sequence(), "", {}).size(); });
    EXPECT_EQ(count, 2u);
}

TAVRIN_DB_TEST_SUITE(GetOrCreateTest);

}  // namespace
}  // namespace tavrin::db
