/*
 * Checks how the sync layer describes the tables that travel and how it turns their rows into JSON
 * records. The registry tests compare the real registry with a table written out by hand, then
 * build small registries from a three-table schema, first intact and then broken in one way at a
 * time. The encoding tests cover decimals, dates and times without a database. The record tests
 * insert rows in a database session, parents before the rows that refer to them, then serialize
 * and compare the fields, the references and the handling of null, deleted and unknown rows.
 */
#include "tavrin/sync/entities.hpp"

#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tavrin;
using db::Record;
using sync::Json;
using tavrin::testing::DbTest;
using utils::Decimal;

namespace m = db::models;

// Takes the parts as they stand, with no zone conversion. The last argument counts microseconds,
// not a decimal fraction: at(2024, 3, 5, 9, 7, 3, 120) is 09:07:03.000120, not 09:07:03.120.
db::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    using namespace std::chrono;
    // A calendar date has to become sys_days before hours can be added to it, and adding
    // microseconds gives the whole sum that precision, so nothing is rounded.
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// Gives the keys in the object's own iteration order, so comparing the result with a vector checks
// the order as well as the presence. The lists expected below are not alphabetical, so they hold
// only if Json keeps insertion order.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> out;
    for (const auto& item : obj.items()) out.push_back(item.key());
    return out;
}

// ---- Registry ----

TEST(SyncRegistry, EntriesFollowThePullOrderWithTheirKeysSoftDeleteAndRefTargets) {
    struct Expected {
        bool soft_delete;
        std::vector<std::pair<std::string, std::string>> refs;  // column -> entity
    };
    // Nothing here is derived from the models, so a foreign key added, dropped or moved there
    // shows up as a difference. The references are vectors and must be listed in the order the
    // registry gives them. Two columns may point at one entity, as created_by_id and posted_by_id
    // do, and a table may point at itself, as commercial_documents does through
    // parent_document_id.
    const std::map<std::string, Expected> expected = {
        {"organizations", {true, {}}},
        {"locations", {true, {{"organization_id", "organizations"}}}},
        {"roles", {false, {}}},
        {"currencies", {false, {}}},
        {"users", {true, {{"organization_id", "organizations"}, {"role_id", "roles"}}}},
        {"user_permissions", {false, {{"user_id", "users"}}}},
        {"pin_failures", {false, {{"organization_id", "organizations"}}}},
        {"categories", {true, {{"organization_id", "organizations"}}}},
        {"taxes", {true, {{"organization_id", "organizations"}}}},
        {"products",
         {true, {{"organization_id", "organizations"}, {"category_id", "categories"}, {"tax_id", "taxes"}}}},
        {"product_barcodes", {true, {{"organization_id", "organizations"}, {"product_id", "products"}}}},
        {"price_lists", {true, {{"organization_id", "organizations"}}}},
        {"price_list_lines",
         {true,
          {{"organization_id", "organizations"}, {"price_list_id", "price_lists"}, {"product_id", "products"}}}},
        {"promotions", {true, {{"organization_id", "organizations"}}}},
        {"payment_methods", {true, {{"organization_id", "organizations"}}}},
        {"customers", {true, {{"organization_id", "organizations"}, {"price_list_id", "price_lists"}}}},
        {"commercial_documents",
         {true,
          {{"organization_id", "organizations"},
           {"customer_id", "customers"},
           {"created_by_id", "users"},
           {"posted_by_id", "users"},
           {"location_id", "locations"},
           {"parent_document_id", "commercial_documents"},
           {"source_sale_id", "sales"}}}},
        {"commercial_document_lines",
         {false,
          {{"commercial_document_id", "commercial_documents"},
           {"product_id", "products"},
           {"price_list_id", "price_lists"},
           {"promotion_id", "promotions"}}}},
        {"exchange_rates", {false, {{"created_by_id", "users"}}}},
        {"shifts",
         {false, {{"organization_id", "organizations"}, {"location_id", "locations"}, {"user_id", "users"}}}},
        {"sales",
         {true,
          {{"organization_id", "organizations"},
           {"location_id", "locations"},
           {"cashier_id", "users"},
           {"customer_id", "customers"},
           {"shift_id", "shifts"}}}},
        {"sale_lines",
         {false,
          {{"sale_id", "sales"},
           {"product_id", "products"},
           {"price_list_id", "price_lists"},
           {"promotion_id", "promotions"}}}},
        {"payments", {false, {{"sale_id", "sales"}, {"commercial_document_id", "commercial_documents"}}}},
        {"cash_movements",
         {false,
          {{"organization_id", "organizations"},
           {"location_id", "locations"},
           {"shift_id", "shifts"},
           {"user_id", "users"}}}},
        {"stock_movements",
         {false, {{"location_id", "locations"}, {"product_id", "products"}, {"user_id", "users"}}}},
        {"audit_logs", {false, {{"organization_id", "organizations"}, {"user_id", "users"}}}},
    };

    // Roles and users come from the host only; a terminal's own changes of them never travel.
    const std::set<std::string> from_host = {"roles", "users", "user_permissions"};

    // The pull order, then what terminals only push.
    std::vector<std::string_view> names(sync::SYNC_ENTITY_ORDER.begin(), sync::SYNC_ENTITY_ORDER.end());
    names.insert(names.end(), sync::PUSH_ONLY_ENTITIES.begin(), sync::PUSH_ONLY_ENTITIES.end());
    const auto& entities = sync::sync_entities();
    // Must stop the test on a mismatch: the loop runs to entities.size() and indexes names with
    // the same counter, so a longer registry would read past the end of names.
    ASSERT_EQ(entities.size(), names.size());
    std::set<std::string> record_keys;
    for (std::size_t i = 0; i < entities.size(); ++i) {
        const sync::SyncEntity& s = entities[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.name, names[i]);
        // An entity that is pushed but not pulled is expected in one case alone. Another one added
        // to the push-only list fails here until this condition names it too.
        EXPECT_EQ(s.pulled, s.name != "audit_logs");
        // Compares addresses, not contents: the lookup must return the registry's own entry, and
        // an equal copy would fail.
        EXPECT_EQ(&sync::get_entity(s.name), &s);
        // The next check reads through the pointer, so a null has to end the test here.
        ASSERT_NE(s.model, nullptr);
        EXPECT_EQ(s.model->name, s.name);
        // Two tables have a natural key and the others use public_id. Whatever the field is called
        // in the table, its value travels under "public_id", as the currency test below shows for
        // "code".
        EXPECT_EQ(s.key_field, s.name == "currencies" ? "code" : s.name == "pin_failures" ? "name_key" : "public_id");
        // The key field is not listed here, although it stays out of a record's fields as well;
        // the currency test checks that for "code".
        EXPECT_EQ(s.exclude, std::vector<std::string>{"id"});
        // at() throws for a name that the table above lacks, so a newly registered entity fails
        // the test instead of passing unchecked.
        const Expected& e = expected.at(s.name);
        EXPECT_EQ(s.soft_delete, e.soft_delete);
        EXPECT_EQ(s.queued_from_terminal, from_host.count(s.name) == 0);
        std::vector<std::pair<std::string, std::string>> refs;
        for (const auto& r : s.refs) {
            refs.emplace_back(r.column, r.entity);
            // Many columns share one record key, such as organization_id in most tables, and the
            // set folds them together.
            record_keys.insert(r.record_key);
        }
        EXPECT_EQ(refs, e.refs);
    }
    // Record keys come from the column, not from the entity it points at: cashier_id gives
    // cashier_public_id although it refers to users. Without that, created_by_id and posted_by_id
    // of one document would both claim the same key.
    EXPECT_EQ(record_keys, (std::set<std::string>{
                               "organization_public_id", "role_public_id", "category_public_id", "tax_public_id",
                               "product_public_id", "price_list_public_id", "customer_public_id",
                               "created_by_public_id", "posted_by_public_id", "location_public_id",
                               "parent_document_public_id", "source_sale_public_id",
                               "commercial_document_public_id", "promotion_public_id", "user_public_id",
                               "cashier_public_id", "sale_public_id", "shift_public_id"}));
}

// Small stand-in tables: "shops" and "tills" travel, "notes" stays local.
struct MiniSchema {
    // build() passes on the addresses of these members and the entries work with pointers (model,
    // field_columns()), so keep the schema alive for as long as its entries are in use.
    db::TableDef shops, tills, notes;

    // Naming a table in fk_table is enough to make the column a foreign key to that table's "id";
    // leaving it out makes a plain column. The case that needs a reference to some other column
    // changes fk_column afterwards.
    static db::Column column(std::string name, db::ColumnType type, std::string fk_table = {}) {
        db::Column c;
        c.name = std::move(name);
        c.type = type;
        // Reads c.name because the parameter was moved from above and no longer holds a dependable
        // value.
        c.primary_key = c.name == "id";
        if (!fk_table.empty()) {
            c.fk_table = std::move(fk_table);
            c.fk_column = "id";
        }
        return c;
    }
    // Puts id and public_id at positions 0 and 1, so columns added later start at 2. The sync key
    // is set for travelling tables only, which leaves a local table without one.
    static db::TableDef table(std::string name, db::SyncTravel travel) {
        db::TableDef t;
        t.name = std::move(name);
        t.columns = {column("id", db::ColumnType::integer), column("public_id", db::ColumnType::text)};
        t.has_public_id = true;
        t.sync_travel = travel;
        if (travel != db::SyncTravel::none) t.sync_key = "public_id";
        return t;
    }

    MiniSchema()
        : shops(table("shops", db::SyncTravel::from_host)),
          tills(table("tills", db::SyncTravel::both_ways)),
          notes(table("notes", db::SyncTravel::none)) {
        // After these three lines tills holds id, public_id, label, shop_id and till_id at
        // positions 0 to 4. The cases below rely on that: one edits columns[3], meaning shop_id,
        // and another names shop_id as the sync key because it is an integer. Insert new columns
        // at the end or adjust those cases.
        tills.columns.push_back(column("label", db::ColumnType::text));
        tills.columns.push_back(column("shop_id", db::ColumnType::integer, "shops"));
        tills.columns.push_back(column("till_id", db::ColumnType::integer, "tills"));
    }
    // All three tables are handed over whatever the order says. That lets a case leave a
    // travelling table out of the order, or put the local one in, and see the mismatch refused.
    std::vector<sync::SyncEntity> build(std::vector<std::string_view> order) const {
        return sync::make_sync_entities(order, {&shops, &tills, &notes});
    }
};

TEST(SyncRegistry, EntriesComeFromTheTableDefinitions) {
    const MiniSchema schema;
    const auto entities = schema.build({"shops", "tills"});
    ASSERT_EQ(entities.size(), 2U);
    // The direction set on the table decides this: from_host keeps a terminal's changes of shops
    // out of the queue, while both_ways lets those of tills in.
    EXPECT_FALSE(entities[0].queued_from_terminal);
    EXPECT_TRUE(entities[1].queued_from_terminal);
    EXPECT_EQ(entities[1].key_field, "public_id");
    ASSERT_EQ(entities[1].refs.size(), 2U);  // every foreign key, in column order
    EXPECT_EQ(entities[1].refs[0].column, "shop_id");
    EXPECT_EQ(entities[1].refs[0].entity, "shops");
    EXPECT_EQ(entities[1].refs[0].record_key, "shop_public_id");
    EXPECT_EQ(entities[1].refs[1].entity, "tills");  // a reference to its own table
    // Of the five columns of tills, the local id, the key field and the two foreign keys drop out,
    // which leaves one.
    ASSERT_EQ(entities[1].field_columns().size(), 1U);
    EXPECT_EQ(entities[1].field_columns()[0]->name, "label");
}

// Each case breaks a valid setup in one place, either by editing the tables or through the order
// alone, and building the registry must then throw with a message that names the table at fault.
TEST(SyncRegistry, MismatchesBetweenOrderAndTablesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(MiniSchema&)> change;
        std::vector<std::string_view> order;
        const char* message;
    };
    const Case cases[] = {
        {"reference to a local table",
         [](MiniSchema& m) { m.tills.columns.push_back(MiniSchema::column("note_id", db::ColumnType::integer, "notes")); },
         {"shops", "tills"}, "tills: note_id points at notes, which does not travel"},
        {"reference to a missing table",
         [](MiniSchema& m) { m.tills.columns.push_back(MiniSchema::column("x_id", db::ColumnType::integer, "xs")); },
         {"shops", "tills"}, "tills: x_id points at xs"},
        {"reference to another column", [](MiniSchema& m) { m.tills.columns[3].fk_column = "public_id"; },
         {"shops", "tills"}, "tills: shop_id does not point at the local key"},
        {"no key field", [](MiniSchema& m) { m.shops.sync_key.clear(); }, {"shops", "tills"},
         "shops: no text key field"},
        {"key field not text", [](MiniSchema& m) { m.tills.sync_key = "shop_id"; }, {"shops", "tills"},
         "tills: no text key field"},
        {"travelling table left out", [](MiniSchema&) {}, {"shops"}, "tills: travels but has no place"},
        {"local table in the order", [](MiniSchema&) {}, {"shops", "tills", "notes"}, "notes: in the pull order"},
        {"unknown name", [](MiniSchema&) {}, {"shops", "tills", "vans"}, "vans: no such table"},
        {"name twice", [](MiniSchema&) {}, {"shops", "tills", "shops"}, "shops: twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new schema for each case, so that one case's damage does not reach the next.
        MiniSchema schema;
        c.change(schema);
        try {
            schema.build(c.order);
            // Records the failure and carries on, where FAIL() would return and leave the
            // remaining cases unchecked.
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& e) {
            // Looks for the expected text anywhere in the message, so the real message may say
            // more around it. Only std::logic_error and types derived from it are caught; anything
            // else leaves the loop and fails the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(SyncRegistry, UnknownEntityIsRefusedWithItsName) {
    // The list includes a real entity's name with a capital letter: lookup is case-sensitive, and
    // "Products" does not find "products".
    for (const char* name : {"app_settings", "stock_balances", "sync_outbox", "", "Products"}) {
        try {
            sync::get_entity(name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const tavrin::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown_sync_entity:") + name);
        }
        // The same miss has two forms: get_entity() throws with the name in the message, while
        // find_entity() returns null for callers that want to test for it.
        EXPECT_EQ(sync::find_entity(name), nullptr);
    }
}

// ---- Value encodings ----

TEST(SyncEncoding, DecimalsKeepTheColumnScaleInScientificStringForm) {
    struct Case {
        const char* value;
        int scale;
        const char* text;
    };
    // The value is first brought to the column's scale; the exponent form then appears once the
    // leading digit falls beyond the sixth decimal place. 0.0000012 at scale 8 is 120 with
    // exponent -8, its leading digit stands at 10^-6, and it stays plain as 0.00000120. 0.00000012
    // is 12 with exponent -8, leads at 10^-7 and becomes 1.2E-7. Zero follows the same rule by its
    // scale: 0.0000 at 4, but 0E-8 at 8.
    const Case cases[] = {
        {"16.5", 4, "16.5000"},
        {"0", 4, "0.0000"},
        {"0", 8, "0E-8"},
        {"1", 8, "1.00000000"},
        {"0.00000001", 8, "1E-8"},
        {"-0.00000001", 8, "-1E-8"},
        {"0.00000012", 8, "1.2E-7"},
        {"0.0000012", 8, "0.00000120"},
        {"0.00012345", 8, "0.00012345"},
        {"123456.78", 8, "123456.78000000"},
        {"-2.5", 4, "-2.5000"},
        {"5", 0, "5"},
        {"2.00005", 4, "2.0001"},  // quantised half away from zero, as stored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string text = sync::encode_decimal(Decimal::parse(c.value), c.scale);
        EXPECT_EQ(text, c.text);
        // Readers take both notations back to the same value.
        EXPECT_EQ(Decimal::parse(text), Decimal::parse(c.value).quantize(c.scale, utils::Rounding::half_away_from_zero));
    }
}

TEST(SyncEncoding, TimesShowMicrosecondsOnlyWhenPresentAndNoOffset) {
    EXPECT_EQ(sync::encode_datetime(at(2024, 3, 5, 10, 0, 0)), "2024-03-05T10:00:00");
    // The fraction is padded to six digits when there is one and left out when it is zero, so the
    // text has either 19 or 26 characters.
    EXPECT_EQ(sync::encode_datetime(at(2024, 3, 5, 9, 7, 3, 120)), "2024-03-05T09:07:03.000120");
    EXPECT_EQ(sync::encode_datetime(at(1999, 12, 31, 23, 59, 59, 999999)), "1999-12-31T23:59:59.999999");
    EXPECT_EQ(sync::encode_date(std::chrono::year{2025} / 1 / 9), "2025-01-09");
    EXPECT_EQ(sync::ref_record_key("created_by_id"), "created_by_public_id");
    EXPECT_EQ(sync::ref_record_key("organization_id"), "organization_public_id");
}

// ---- Records from the database ----

class SyncRecordTest : public DbTest {
protected:
    struct Base {
        Record org, category, tax;
    };

    // The organization goes in first because the category and the tax store its local id. The
    // records returned by insert carry the generated id, used to link rows, and the public_id,
    // which the tests expect to find in refs.
    static Base seed(db::Session& s) {
        Base b;
        b.org = db::insert(s, m::organization(), Record{{"name", std::string("Loja")}});
        const std::int64_t org = b.org.id();
        b.category = db::insert(s, m::category(), Record{{"organization_id", org}, {"name", std::string("Bebidas")}});
        b.tax = db::insert(s, m::tax(), Record{{"organization_id", org},
                                               {"code", std::string("IVA16")},
                                               {"name", std::string("IVA")},
                                               {"rate", Decimal::parse("16.5")}});
        return b;
    }

    // One row that holds text, integers, a decimal, a boolean and a date, so a single product
    // exercises these encodings. Passing nullopt gives a product whose category reference is
    // empty.
    static Record product(db::Session& s, const Base& b, std::optional<std::int64_t> category) {
        Record p{{"organization_id", b.org.id()},
                 {"tax_id", b.tax.id()},
                 {"name", std::string("Água 1L")},
                 {"sku", std::string("AG1")},
                 {"sell_price_minor", std::int64_t{4500}},
                 {"tax_rate", Decimal::parse("16.5")},
                 {"track_stock", false},
                 {"expiry_date", db::Date{std::chrono::year{2026} / 2 / 28}}};
        // Without a category the column is left unset, not set to 0, because 0 would be a
        // reference to a row.
        if (category) p.set("category_id", *category);
        return db::insert(s, m::product(), p);
    }
};

TEST_P(SyncRecordTest, ProductRecordEncodesEveryColumnTypeAfterARoundTrip) {
    in_session([&](db::Session& s) {
        const Base b = seed(s);
        const Record p = product(s, b, b.category.id());
        const std::string pid = p.get_text("public_id");
        // Gives updated_at a known value with a small fraction, so its exact text can be checked.
        // p still holds the row as inserted, which is enough for created_at, since this update
        // leaves that column alone.
        db::update(s, m::product(), p.id(), Record{{"updated_at", at(2024, 5, 1, 12, 30, 15, 250)}});

        const auto dto = sync::serialize_by_public_id(s, "products", pid);
        // The optional is dereferenced next, so the test has to end here if no record was found.
        ASSERT_TRUE(dto.has_value());
        const Json& r = *dto;
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"entity", "public_id", "created_at", "updated_at",
                                                         "deleted_at", "fields", "refs"}));
        EXPECT_EQ(r["entity"], "products");
        EXPECT_EQ(r["public_id"], pid);
        EXPECT_EQ(r["updated_at"], "2024-05-01T12:30:15.000250");
        EXPECT_EQ(r["deleted_at"], nullptr);
        EXPECT_EQ(r["created_at"], sync::encode_datetime(p.get_datetime("created_at")));

        // Every column but the key, the key field and the references, in table order.
        std::vector<std::string> expected_fields;
        for (const auto& c : m::product().columns) {
            // A plain column added to products needs no change here, because the list follows the
            // model. A new foreign key has to be added both to this condition and to the expected
            // refs below.
            if (c.name != "id" && c.name != "public_id" && c.name != "organization_id" && c.name != "category_id" &&
                c.name != "tax_id") {
                expected_fields.push_back(c.name);
            }
        }
        const Json& f = r["fields"];
        EXPECT_EQ(keys_of(f), expected_fields);
        EXPECT_EQ(f["name"], "Água 1L");                      // text, UTF-8 kept
        EXPECT_EQ(f["barcode"], nullptr);                     // null text
        EXPECT_EQ(f["sell_price_minor"], 4500);               // integer
        // The equality above is not enough: the JSON library treats 4500 and 4500.0 as equal, so
        // the type is checked separately.
        EXPECT_TRUE(f["sell_price_minor"].is_number_integer());
        EXPECT_EQ(f["tax_rate"], "16.5000");                  // decimal(8,4)
        EXPECT_EQ(f["track_stock"], false);                   // boolean, not 0
        EXPECT_EQ(f["is_active"], true);
        EXPECT_EQ(f["expiry_date"], "2026-02-28");            // date
        EXPECT_EQ(f["updated_at"], "2024-05-01T12:30:15.000250");
        EXPECT_EQ(f["deleted_at"], nullptr);

        // Comparing the whole object makes an extra reference fail as well as a missing or wrong
        // one.
        EXPECT_EQ(r["refs"], (Json{{"organization_public_id", b.org.get_text("public_id")},
                                   {"category_public_id", b.category.get_text("public_id")},
                                   {"tax_public_id", b.tax.get_text("public_id")}}));
    });
}

TEST_P(SyncRecordTest, PromotionAndExchangeRateDecimalsDateTimesAndNullIntegers) {
    in_session([&](db::Session& s) {
        const Base b = seed(s);
        const Record promo = db::insert(s, m::promotion(), Record{{"organization_id", b.org.id()},
                                                                  {"code", std::string("P1")},
                                                                  {"name", std::string("Promo")},
                                                                  {"scope", std::string("category")},
                                                                  {"scope_id", b.category.id()},
                                                                  {"value", Decimal::parse("12.5")},
                                                                  {"starts_at", at(2024, 1, 2, 8, 0, 0)}});
        const Record rate = db::insert(s, m::exchange_rate(), Record{{"currency_code", std::string("USD")},
                                                                     {"rate_to_base", Decimal(0)},
                                                                     {"effective_at", at(2024, 1, 2, 8, 0, 0, 7)}});

        const Json p = *sync::serialize_by_public_id(s, "promotions", promo.get_text("public_id"));
        EXPECT_EQ(p["fields"]["value"], "12.5000");  // decimal(18,4)
        EXPECT_EQ(p["fields"]["starts_at"], "2024-01-02T08:00:00");
        EXPECT_EQ(p["fields"]["ends_at"], nullptr);
        EXPECT_EQ(p["fields"]["buy_qty"], nullptr);
        // The insert above does not set priority, so this is the default given to the row, and it
        // must travel like a value set by hand.
        EXPECT_EQ(p["fields"]["priority"], 100);
        // Not a reference: the local key travels as a plain number.
        EXPECT_EQ(p["fields"]["scope_id"], b.category.id());

        const Json r = *sync::serialize_by_public_id(s, "exchange_rates", rate.get_text("public_id"));
        EXPECT_EQ(r["fields"]["rate_to_base"], "0E-8");  // decimal(18,8) zero
        EXPECT_EQ(r["fields"]["effective_at"], "2024-01-02T08:00:00.000007");
        EXPECT_EQ(r["fields"]["currency_code"], "USD");
        // The insert names no creator. An empty reference keeps its key with a null value; it is
        // not dropped from refs.
        EXPECT_EQ(r["refs"], (Json{{"created_by_public_id", nullptr}}));
        // This entity has no soft delete, so its fields lack the key altogether, whereas an
        // undeleted promotion or product has it with null.
        EXPECT_FALSE(r["fields"].contains("deleted_at"));
    });
}

TEST_P(SyncRecordTest, CurrencyIsKeyedByItsCode) {
    in_session([&](db::Session& s) {
        // The database may already hold this currency, and a second row with the same code would
        // clash with its use as the key.
        auto existing = db::select_one_by(s, m::currency(), Record{{"code", std::string("MZN")}});
        if (!existing) db::insert(s, m::currency(), Record{{"code", std::string("MZN")}, {"symbol", std::string("MT")}});

        const Json r = *sync::serialize_by_public_id(s, "currencies", "MZN");
        EXPECT_EQ(r["public_id"], "MZN");
        // The outer part of a record has the same shape for an entity without soft delete:
        // deleted_at is there and null, although the fields below do not have it.
        EXPECT_EQ(r["deleted_at"], nullptr);
        EXPECT_EQ(r["refs"], Json::object());
        // The code already travels as the record's public_id, so it is not repeated among the
        // fields.
        EXPECT_FALSE(r["fields"].contains("code"));
        EXPECT_FALSE(r["fields"].contains("deleted_at"));
        EXPECT_FALSE(r["fields"].contains("id"));
        EXPECT_TRUE(r["fields"]["decimal_places"].is_number_integer());
        EXPECT_TRUE(r["fields"]["is_base"].is_boolean());

        EXPECT_FALSE(sync::serialize_by_public_id(s, "currencies", "XXX").has_value());
    });
}

TEST_P(SyncRecordTest, RefsAreNullWhenEmptyOrGoneAndFoundWhenSoftDeleted) {
    in_session([&](db::Session& s) {
        const Base b = seed(s);
        const Record without = product(s, b, std::nullopt);
        EXPECT_EQ(sync::serialize_by_public_id(s, "products", without.get_text("public_id"))->at("refs").at(
                      "category_public_id"),
                  nullptr);

        // A row pointing at a category that no longer exists (the server would refuse to store
        // it, so the row is built in memory).
        Record dangling = *db::get(s, m::product(), without.id());
        dangling.set("category_id", std::int64_t{987654});
        // The record itself is taken as given, but its references are looked up in the database.
        // An id that finds no row gives null and no error, so one broken link does not stop the
        // rest of the record.
        EXPECT_EQ(sync::row_to_dto(s, "products", dangling)["refs"]["category_public_id"], nullptr);

        // A soft-deleted category still names itself.
        const Record with = product(s, b, b.category.id());
        // Deleted before serializing, so the lookup has to find a row already marked as deleted.
        // If it skipped such rows, a product would lose its category in the record while its own
        // row still points there.
        db::soft_delete(s, m::category(), b.category.id());
        const Json r = *sync::serialize_by_public_id(s, "products", with.get_text("public_id"));
        EXPECT_EQ(r["refs"]["category_public_id"], b.category.get_text("public_id"));

        // The batch form gives the same records.
        const auto rows = db::select(s, m::product(), "", {});
        const auto batch = sync::rows_to_dtos(s, "products", rows);
        // The batch must give one record per row, in the order of the rows; the loop below indexes
        // both by the same counter and would run past the end of a shorter batch.
        ASSERT_EQ(batch.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(batch[i], sync::row_to_dto(s, "products", rows[i]));
    });
}

TEST_P(SyncRecordTest, SoftDeletedCustomerCarriesDeletedAtTwice) {
    in_session([&](db::Session& s) {
        const Base b = seed(s);
        const Record c = db::insert(s, m::customer(), Record{{"organization_id", b.org.id()}, {"name", std::string("Ana")}});
        // Sets the column directly instead of calling soft_delete, so that the time is known and
        // its exact text can be compared.
        db::update(s, m::customer(), c.id(), Record{{"deleted_at", at(2024, 7, 1, 9, 0, 0, 5)}});

        // A row marked as deleted must still be found by its public id, or its deletion could not
        // be put into a record.
        const Json r = *sync::serialize_by_public_id(s, "customers", c.get_text("public_id"));
        EXPECT_EQ(r["deleted_at"], "2024-07-01T09:00:00.000005");
        EXPECT_EQ(r["fields"]["deleted_at"], "2024-07-01T09:00:00.000005");
        EXPECT_EQ(r["refs"]["price_list_public_id"], nullptr);
        EXPECT_EQ(r["fields"]["open_balance_minor"], 0);
    });
}

TEST_P(SyncRecordTest, SaleLineCarriesItsSaleByPublicIdAndNoLocalKey) {
    in_session([&](db::Session& s) {
        const Base b = seed(s);
        // The rows go in by dependency: the location and the user need the organization, the user
        // also needs the role, the sale needs both location and user, and the line needs the sale
        // and a product.
        const Record loc = db::insert(s, m::location(), Record{{"organization_id", b.org.id()}, {"name", std::string("Sede")}});
        const Record role = db::insert(s, m::role(), Record{{"code", std::string("cashier")}, {"name_key", std::string("common.role_cashier")}});
        const Record user = db::insert(s, m::user(), Record{{"organization_id", b.org.id()},
                                                            {"role_id", role.id()},
                                                            {"username", std::string("caixa1")},
                                                            {"display_name", std::string("Caixa")},
                                                            {"pin_hash", std::string("x")}});
        const Record sale = db::insert(s, m::sale(), Record{{"organization_id", b.org.id()},
                                                            {"location_id", loc.id()},
                                                            {"number", std::string("S-1")},
                                                            {"cashier_id", user.id()},
                                                            {"exchange_rate_to_base", Decimal(1)}});
        const Record p = product(s, b, std::nullopt);
        const Record line = db::insert(s, m::sale_line(), Record{{"sale_id", sale.id()},
                                                                 {"product_id", p.id()},
                                                                 {"description", std::string("Água")},
                                                                 {"qty", std::int64_t{3}},
                                                                 {"tax_rate", Decimal::parse("16")}});

        const Json r = *sync::serialize_by_public_id(s, "sale_lines", line.get_text("public_id"));
        EXPECT_FALSE(r["fields"].contains("id"));
        EXPECT_FALSE(r["fields"].contains("sale_id"));
        EXPECT_EQ(r["fields"]["tax_rate"], "16.0000");
        // All four references of a line appear, including the price list and the promotion, which
        // this line never set.
        EXPECT_EQ(r["refs"], (Json{{"sale_public_id", sale.get_text("public_id")},
                                   {"product_public_id", p.get_text("public_id")},
                                   {"price_list_public_id", nullptr},
                                   {"promotion_public_id", nullptr}}));

        const Json sr = *sync::serialize_by_public_id(s, "sales", sale.get_text("public_id"));
        EXPECT_EQ(sr["fields"]["exchange_rate_to_base"], "1.00000000");
        EXPECT_EQ(sr["refs"]["cashier_public_id"], user.get_text("public_id"));
        EXPECT_EQ(sr["refs"]["shift_public_id"], nullptr);
    });
}

// A document line travels with the kind of its discount and the percentage behind it.
TEST_P(SyncRecordTest, DocumentLineCarriesItsDiscountKind) {
    in_session([&](db::Session& s) {
        const Base b = seed(s);
        const Record role = db::insert(s, m::role(), Record{{"code", std::string("admin")}, {"name_key", std::string("r")}});
        const Record user = db::insert(s, m::user(), Record{{"organization_id", b.org.id()},
                                                            {"role_id", role.id()},
                                                            {"username", std::string("gestor")},
                                                            {"display_name", std::string("Gestor")},
                                                            {"pin_hash", std::string("x")}});
        const Record doc = db::insert(s, m::commercial_document(), Record{{"organization_id", b.org.id()},
                                                                           {"number", std::string("QT-1")},
                                                                           {"created_by_id", user.id()},
                                                                           {"exchange_rate_to_base", Decimal(1)}});
        // The amounts agree with each other: 3 x 12000 is 36000, and 10 percent of that is 3600.
        // The checks below want the mode, the percentage and the amount each carried over as
        // stored.
        const Record line = db::insert(s, m::commercial_document_line(),
                                       Record{{"commercial_document_id", doc.id()},
                                              {"description", std::string("Oleo")},
                                              {"qty", std::int64_t{3}},
                                              {"unit_price_minor", std::int64_t{12000}},
                                              {"discount_minor", std::int64_t{3600}},
                                              {"discount_mode", std::string("percent")},
                                              {"discount_percent", Decimal::parse("10")}});
        const Json r = *sync::serialize_by_public_id(s, "commercial_document_lines", line.get_text("public_id"));
        EXPECT_EQ(r["fields"]["discount_mode"], "percent");
        EXPECT_EQ(r["fields"]["discount_percent"], "10.0000");
        EXPECT_EQ(r["fields"]["discount_minor"], 3600);
    });
}

TEST_P(SyncRecordTest, UnknownKeyGivesNothingAndUnknownEntityFails) {
    in_session([&](db::Session& s) {
        // An unknown row and an unknown entity are told apart: the first gives an empty result,
        // since a row may simply not be there, while the second throws.
        EXPECT_FALSE(sync::serialize_by_public_id(s, "products", "00000000-0000-4000-8000-000000000000").has_value());
        EXPECT_THROW(sync::serialize_by_public_id(s, "widgets", "x"), sync::UnknownSyncEntity);
        // The record is empty on purpose of the check: the entity name has to be refused whatever
        // the record holds.
        EXPECT_THROW(sync::row_to_dto(s, "app_settings", Record{}), sync::UnknownSyncEntity);
    });
}

// GoogleTest runs TEST_P tests only for a suite that has been given parameters, so the name here
// must match the fixture used above.
TAVRIN_DB_TEST_SUITE(SyncRecordTest);

}  // namespace
