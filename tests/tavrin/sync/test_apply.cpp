// Applying sync records on every backend: last write wins, references through public ids
// (late ones filled in afterwards, null ones cleared), value conversion, a document's lines, and
// the stock rebuild.
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/error.hpp"
#include "tavrin/sync/apply.hpp"
#include "tavrin/sync/cycle.hpp"
#include "tavrin/sync/entities.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tavrin;
namespace models = tavrin::db::models;
using db::Session;
using sync::Json;

// Each test runs against a database that already has one organization, since most records refer to
// it by org_key_. Records are built as JSON, handed to apply_dto through apply() or a lambda, and
// the stored rows are then read back. The helpers open a session per call, so a check sees what
// was stored and not objects left over from the write.
class ApplyTest : public tavrin::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so without
        // this check the seeding would go on without a usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            auto org = db::insert(s, models::organization(), {{"name", "Shop"}});
            org_ = org.id();
            org_key_ = org.get_text("public_id");
        });
    }

    // The id 999 and the second public_id inside fields are decoys that must not reach the row.
    // The organization is null here; a test that needs the customer to belong to the shop fills it
    // in.
    static Json customer(const std::string& key, const char* updated, const std::string& name) {
        return Json{{"entity", "customers"},
                    {"public_id", key},
                    {"updated_at", updated},
                    {"deleted_at", nullptr},
                    {"fields", {{"name", name}, {"id", 999}, {"public_id", "ignored"}}},
                    {"refs", {{"organization_public_id", nullptr}}}};
    }
    // True when the record was written, false when it was passed over; a value or entity that
    // cannot be handled comes out as an exception instead.
    bool apply(const Json& dto, sync::ApplyContext* ctx = nullptr) {
        return in_session([&](Session& s) { return sync::apply_dto(s, dto, ctx); });
    }
    // The row is used without a check, so the key must already be stored.
    std::string name_of(const std::string& key) {
        return in_session([&](Session& s) {
            return db::select_one_by(s, models::customer(), db::Record{{"public_id", key}})->get_text("name");
        });
    }

    std::int64_t org_ = 0;
    std::string org_key_;
};

TEST_P(ApplyTest, LastWriteWinsOnTheChangeTimeAndAnEqualTimeFavoursTheIncomingRecord) {
    Json first = customer("c-1", "2026-03-01T10:00:05", "Ana");
    first["refs"]["organization_public_id"] = org_key_;
    ASSERT_TRUE(apply(first));
    // The row keeps the origin's time and its reference; "id" and "public_id" in fields are ignored.
    in_session([&](Session& s) {
        auto row = db::select_one_by(s, models::customer(), db::Record{{"public_id", "c-1"}});
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->get_int("organization_id"), org_);
        EXPECT_EQ(sync::encode_datetime(row->get_datetime("updated_at")), "2026-03-01T10:00:05");
        // The public key leads to the row's own local id.
        EXPECT_EQ(*sync::resolve_local_id(s, "customers", "c-1"), row->id());
    });
    struct Case {
        const char* updated;
        bool applied;
    };
    // The cases run in order against the same row, stored at 10:00:05. Five seconds earlier loses;
    // the same moment written with Z wins as a tie; 12:00:05+02:00 is again 10:00:05 in UTC and
    // wins too; an unreadable time loses; half a second past 10:00:06 is newer and wins.
    for (const Case c : {Case{"2026-03-01T10:00:00", false}, Case{"2026-03-01T10:00:05Z", true},
                         Case{"2026-03-01T12:00:05+02:00", true}, Case{"not a time", false},
                         Case{"2026-03-01T10:00:06.5+00:00", true}}) {
        EXPECT_EQ(apply(customer("c-1", c.updated, std::string("N ") + c.updated)), c.applied) << c.updated;
    }
    // The name comes from the last case, which shows that a result of true really went with a
    // write.
    EXPECT_EQ(name_of("c-1"), "N 2026-03-01T10:00:06.5+00:00");
    // A record without a time is inserted when new, never replaces a stored row.
    Json timeless = customer("c-2", "", "Bia");
    // The field is removed altogether, which is a different input from the unreadable time tried
    // above.
    timeless.erase("updated_at");
    timeless["refs"]["organization_public_id"] = org_key_;
    EXPECT_TRUE(apply(timeless));
    EXPECT_FALSE(apply(timeless));
    // No key: skipped.
    EXPECT_FALSE(apply(customer("", "2026-03-01T10:00:00", "x")));
}

// One context serves all the calls here, because it carries the open references from the record
// that has them to the later call that fills them in.
TEST_P(ApplyTest, AReferenceThatArrivesBeforeItsRowIsFilledInAndANullOneClears) {
    sync::ApplyContext ctx;
    // The values arrive as text: "16.5" has to end up with the column's four decimals, and the
    // date column keeps only the day of a full timestamp.
    Json product{{"entity", "products"},
                 {"public_id", "p-1"},
                 {"updated_at", "2026-03-01T10:00:00"},
                 {"fields", {{"name", "Agua"}, {"sku", "A"}, {"tax_rate", "16.5"}, {"expiry_date", "2026-05-01T08:00:00"}}},
                 {"refs", {{"organization_public_id", org_key_}, {"category_public_id", "cat-later"}, {"tax_public_id", nullptr}}}};
    ASSERT_TRUE(apply(product, &ctx));
    // One and not two: the organization was found at once, and the null tax is a value in itself,
    // not something to wait for.
    ASSERT_EQ(ctx.pending_refs.size(), 1u);
    // The category is dated an hour before the product. That does not matter, as times are
    // compared between versions of the same row and not between a row and what it refers to.
    Json category{{"entity", "categories"},
                  {"public_id", "cat-later"},
                  {"updated_at", "2026-03-01T09:00:00"},
                  {"fields", {{"name", "Drinks"}}},
                  {"refs", {{"organization_public_id", org_key_}}}};
    ASSERT_TRUE(apply(category, &ctx));
    // Storing the category does not link it by itself; this step does, returns how many references
    // it filled in, and takes them off the list.
    EXPECT_EQ(in_session([&](Session& s) { return sync::resolve_pending_refs(s, ctx); }), 1u);
    EXPECT_TRUE(ctx.pending_refs.empty());
    // Reads the row afresh at each call, so the later checks see the second version of the product
    // while stored keeps the first.
    auto row = [&] {
        return in_session([&](Session& s) { return *db::select_one_by(s, models::product(), db::Record{{"public_id", "p-1"}}); });
    };
    const auto stored = row();
    EXPECT_FALSE(stored.is_null("category_id"));
    EXPECT_EQ(stored.get_decimal("tax_rate").to_string(), "16.5000");
    EXPECT_EQ(db::format_date(stored.get_date("expiry_date")), "2026-05-01");
    // Filling the reference in kept the origin's time.
    EXPECT_EQ(sync::encode_datetime(stored.get_datetime("updated_at")), "2026-03-01T10:00:00");
    // The category was cleared at the origin: a present null clears it here.
    product["updated_at"] = "2026-03-01T11:00:00";
    product["refs"]["category_public_id"] = nullptr;
    // Text that is no date empties the column and the rest of the record is still applied, unlike
    // a bad price, which makes the whole record fail in a later test.
    product["fields"]["expiry_date"] = "garbage";
    ASSERT_TRUE(apply(product, &ctx));
    EXPECT_TRUE(row().is_null("category_id"));
    EXPECT_TRUE(row().is_null("expiry_date"));
}

TEST_P(ApplyTest, AReferenceStillMissingAtTheEndOfAPassIsKeptAndFilledInWhenItsRowArrivesInALaterOne) {
    // The table must exist before the first pass, since passes with keep_pending write their open
    // references to it.
    in_session([](Session& s) { sync::ensure_pending_refs_table(s); });
    // The category is passed as Json so that it can be either a key or null.
    auto product = [&](const std::string& key, const char* updated, const Json& category) {
        return Json{{"entity", "products"},
                    {"public_id", key},
                    {"updated_at", updated},
                    {"fields", {{"name", key}, {"sku", key}}},
                    {"refs", {{"organization_public_id", org_key_}, {"category_public_id", category}}}};
    };
    auto category = [&](const std::string& key) {
        return Json{{"entity", "categories"},
                    {"public_id", key},
                    {"updated_at", "2026-03-01T09:00:00"},
                    {"fields", {{"name", key}}},
                    {"refs", {{"organization_public_id", org_key_}}}};
    };
    // Each pass has a context of its own, as each sync cycle does; nothing survives in memory.
    auto pass = [&](const std::vector<Json>& records) {
        sync::ApplyContext ctx;
        // With this set, references still open at the end of the pass go to sync_pending_refs
        // instead of being lost with the context.
        ctx.keep_pending = true;
        return in_session([&](Session& s) {
            // All records come first and the references after them, so the order of records within
            // a pass makes no difference to the links. The result is the number of references
            // filled in at the end.
            for (const Json& r : records) sync::apply_dto(s, r, &ctx);
            return sync::resolve_pending_refs(s, ctx);
        });
    };
    auto category_of = [&](const std::string& key) {
        return in_session([&](Session& s) {
            // The LEFT JOIN keeps a product that has no category, which then reads as an empty
            // string; an inner join would return no row and there would be nothing to read from.
            return s.query_one("SELECT c.public_id FROM products p LEFT JOIN categories c ON c.id = p.category_id "
                               "WHERE p.public_id = ?",
                               {key})
                ->get_opt_text(0)
                .value_or("");
        });
    };
    auto stored = [&] { return in_session([](Session& s) { return s.query_one("SELECT COUNT(*) FROM sync_pending_refs")->get_int(0); }); };

    EXPECT_EQ(pass({product("p-1", "2026-03-01T10:00:00", "cat-1"), product("p-2", "2026-03-01T10:00:00", "cat-2"),
                    product("p-3", "2026-03-01T10:00:00", "cat-3")}),
              0u);
    EXPECT_EQ(stored(), 3);
    // Three references wait, but for the same kind of row, so the entity is named once.
    EXPECT_EQ(in_session([](Session& s) { return sync::awaited_entities(s); }), std::vector<std::string>{"categories"});
    // Newer records of p-2 and p-3 decide their category themselves: cleared, or another one
    // that is here. The older pending references must not overwrite that later.
    pass({category("cat-9")});
    // The count is 0 because cat-9 arrived in the pass before, so p-3 is linked while its record
    // is applied and not from the waiting list.
    EXPECT_EQ(pass({product("p-2", "2026-03-01T11:00:00", nullptr), product("p-3", "2026-03-01T11:00:00", "cat-9")}), 0u);
    // The newer records removed the waiting entries of p-2 and p-3, so of the three only p-1's is
    // left.
    EXPECT_EQ(stored(), 1);
    // Another pass brings the categories; p-1 is linked, keeping its own time.
    EXPECT_EQ(pass({category("cat-1"), category("cat-2"), category("cat-3")}), 1u);
    EXPECT_EQ(category_of("p-1"), "cat-1");
    // cat-2 and cat-3 are here by now, so an entry left behind would show as a wrong category on
    // p-2 or p-3.
    EXPECT_EQ(category_of("p-2"), "");
    EXPECT_EQ(category_of("p-3"), "cat-9");
    EXPECT_EQ(stored(), 0);
    in_session([](Session& s) {
        auto row = db::select_one_by(s, models::product(), db::Record{{"public_id", "p-1"}});
        // If linking moved the time forward to now, a change made at the origin at 10:30 would
        // look older than this row and be refused.
        EXPECT_EQ(sync::encode_datetime(row->get_datetime("updated_at")), "2026-03-01T10:00:00");
    });
}

TEST_P(ApplyTest, ValuesTheColumnCannotHoldAndUnknownEntitiesFail) {
    // The price is a whole number of minor units, so "12.5" has no exact value in the column. It
    // is refused rather than rounded, and the error names the field.
    Json bad{{"entity", "products"},
             {"public_id", "p-2"},
             {"updated_at", "2026-03-01T10:00:00"},
             {"fields", {{"name", "X"}, {"sku", "X"}, {"sell_price_minor", "12.5"}}},
             {"refs", {{"organization_public_id", org_key_}}}};
    // Caught by hand because both the code and the detail are checked. FAIL covers the case where
    // nothing is thrown.
    try {
        apply(bad);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "invalid_value");
        EXPECT_EQ(e.detail(), "sell_price_minor");
    }
    EXPECT_THROW(apply(Json{{"entity", "app_settings"}, {"public_id", "a"}}), sync::UnknownSyncEntity);
    // A line whose sale is not here cannot be stored.
    Json orphan{{"entity", "sale_lines"},
                {"public_id", "l-1"},
                {"updated_at", "2026-03-01T10:00:00"},
                {"fields", {{"description", "x"}}},
                {"refs", {{"sale_public_id", "nowhere"}}}};
    // Unlike a product's category, the sale cannot be left open and filled in later. Which kind of
    // error comes out is deliberately not fixed here.
    EXPECT_ANY_THROW(apply(orphan));
}

TEST_P(ApplyTest, ADocumentRecordReplacesItsLinesAndBuiltInRowsAreTakenOverByTheirNaturalKey) {
    // The till's own built-in role gives way to the host's role of the same code.
    const auto own_role = in_session([](Session& s) {
        return db::insert(s, models::role(), {{"code", "cashier"}, {"name_key", "mine"}}).id();
    });
    // The record has another public_id and is dated 2020, so neither its key nor a newer time wins
    // the row: the match is on the code "cashier".
    ASSERT_TRUE(apply(Json{{"entity", "roles"},
                           {"public_id", "r-host"},
                           {"updated_at", "2020-01-01T00:00:00"},
                           {"fields", {{"code", "cashier"}, {"name_key", "common.role_cashier"}}},
                           {"refs", Json::object()}}));
    in_session([&](Session& s) {
        // Looked up by the old local id: the row was taken over in place and not replaced, so
        // users that point to it keep their role.
        auto r = db::get(s, models::role(), own_role);
        EXPECT_EQ(r->get_text("public_id"), "r-host");
        EXPECT_EQ(r->get_text("name_key"), "common.role_cashier");
    });

    const auto user = in_session([&](Session& s) {
        return db::insert(s, models::user(), {{"organization_id", org_}, {"role_id", own_role}, {"username", "u"},
                                              {"display_name", "U"}, {"pin_hash", "x"}})
            .get_text("public_id");
    });
    // A line carries its own key and time but no entity and no reference to its document, as both
    // follow from being inside the document's record.
    auto line = [](const char* key, int qty) {
        return Json{{"public_id", key}, {"updated_at", "2026-03-01T10:00:00"}, {"fields", {{"description", key}, {"qty", qty}}},
                    {"refs", Json::object()}};
    };
    Json doc{{"entity", "commercial_documents"},
             {"public_id", "d-1"},
             {"updated_at", "2026-03-01T10:00:00"},
             {"fields", {{"number", "INV-0001"}, {"status", "draft"}}},
             {"refs", {{"organization_public_id", org_key_}, {"created_by_public_id", user}}},
             {"lines", Json::array({line("l-a", 1), line("l-b", 2), line("l-c", 3)})}};
    ASSERT_TRUE(apply(doc));
    doc["updated_at"] = "2026-03-01T10:05:00";
    doc["fields"]["status"] = "posted";
    // The list is taken as complete: l-a and l-c are missing from it and must go, while l-b stays
    // and its quantity changes from 2 to 7.
    doc["lines"] = Json::array({line("l-b", 7)});
    ASSERT_TRUE(apply(doc));
    in_session([&](Session& s) {
        auto rows = s.query("SELECT public_id, qty FROM commercial_document_lines ORDER BY id");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].get_text(0), "l-b");
        EXPECT_EQ(rows[0].get_int(1), 7);
        // The removed line's key must no longer lead to a row either.
        EXPECT_FALSE(sync::resolve_local_id(s, "commercial_document_lines", "l-a").has_value());
        // The record as it travels carries them again.
        auto out = sync::serialize_for_sync(s, "commercial_documents", "d-1");
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ((*out)["lines"].size(), 1u);
        EXPECT_EQ((*out)["lines"][0]["public_id"], "l-b");
    });
    // An older copy of the document changes nothing, its lines included.
    doc["updated_at"] = "2026-03-01T09:00:00";
    // In a newer record an empty list would remove the remaining line. This one is dated 09:00
    // against the stored 10:05, so it is refused as a whole and l-b survives.
    doc["lines"] = Json::array();
    EXPECT_FALSE(apply(doc));
    in_session([](Session& s) { EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM commercial_document_lines")->get_int(0), 1); });
}

// A pair is a location and a product. The setup covers a pair with several movements, one with a
// wrong balance already stored, and many with no movement at all.
TEST_P(ApplyTest, BalancesAreRebuiltAsTheSumOfTheirMovementsForEveryPair) {
    in_session([&](Session& s) {
        const auto loc = db::insert(s, models::location(), {{"organization_id", org_}, {"name", "A"}}).id();
        std::vector<std::int64_t> products;
        for (const char* n : {"P1", "P2", "P3"}) {
            products.push_back(db::insert(s, models::product(), {{"organization_id", org_}, {"name", std::string(n)}, {"sku", std::string(n)}}).id());
        }
        // qty_after only repeats the delta here and is no running total, so the right balances can
        // come from summing qty_delta alone.
        auto move = [&](std::int64_t p, std::int64_t d) {
            db::insert(s, models::stock_movement(), {{"location_id", loc}, {"product_id", p}, {"reason_code", "receive"},
                                                     {"qty_delta", d}, {"qty_after", d}});
        };
        move(products[0], 10);
        move(products[0], -3);
        move(products[1], 4);
        // A stale balance is corrected.
        db::insert(s, models::stock_balance(), {{"location_id", loc}, {"product_id", products[1]}, {"qty", std::int64_t{99}}});
        // Enough products that the missing rows take several statements.
        for (int i = 0; i < 300; ++i) {
            db::insert(s, models::product(), {{"organization_id", org_}, {"name", "X" + std::to_string(i)}, {"sku", "X"}});
        }
        // One location times 303 products, the three named ones and the 300 fillers, makes 303
        // pairs.
        EXPECT_EQ(sync::recompute_all_balances(s, org_), 303);
        EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM stock_balances")->get_int(0), 303);
        auto qty = [&](std::int64_t p) {
            return s.query_one("SELECT qty FROM stock_balances WHERE location_id = ? AND product_id = ?", {loc, p})->get_int(0);
        };
        // 10 received and 3 taken off leave 7. P2 goes from the stale 99 to its single movement of
        // 4, and P3, without movements, gets a row holding 0 rather than none.
        EXPECT_EQ(qty(products[0]), 7);
        EXPECT_EQ(qty(products[1]), 4);
        EXPECT_EQ(qty(products[2]), 0);
    });
}

// TEST_P only defines the tests; they run once the suite is instantiated with its parameters, here
// the database backends.
TAVRIN_DB_TEST_SUITE(ApplyTest);

}  // namespace
