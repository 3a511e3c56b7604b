/*
 * Checks the table definitions on their own, then writes and reads rows to pin down what the
 * storage layer promises: defaults, exact values, uniqueness, soft deletion, bulk inserts and
 * paging. The Registry tests work on the definitions alone, while the ModelsTest ones run in
 * sessions that their fixture opens. Many of these start with seed, whose ids feed the later
 * inserts, and hand records out of the session to be compared afterwards. Where the backends
 * differ, on_server() picks the expected outcome. A write that the database should refuse gets a
 * session of its own, so the exception ends that session and the next step starts afresh.
 */
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <regex>
#include <set>

namespace {

using tavrin::db::DateTime;
using tavrin::db::DbError;
using tavrin::db::ErrorKind;
using tavrin::db::Record;
using tavrin::db::Session;
using tavrin::db::TableDef;
using tavrin::utils::Decimal;
namespace db = tavrin::db;
namespace m = tavrin::db::models;

// --- The definitions themselves -----------------------------------------------------------------

TEST(Registry, HoldsThe36TablesInDependencyOrder) {
    const auto& tables = db::all_tables();
    ASSERT_EQ(tables.size(), 36u);
    std::set<std::string> seen;
    for (const TableDef* t : tables) {
        for (const auto& c : t->columns) {
            if (!c.is_foreign_key()) continue;
            // Created in this order on the server, every reference must name an earlier table.
            EXPECT_TRUE(seen.count(c.fk_table) == 1 || c.fk_table == t->name)
                << t->name << "." << c.name << " references " << c.fk_table << " created later";
            // The lookup has to be an ASSERT, since the next check dereferences the pointer.
            const TableDef* target = m::table_by_name(c.fk_table);
            ASSERT_NE(target, nullptr) << c.fk_table;
            EXPECT_TRUE(target->has_column(c.fk_column));
        }
        // The name is added last, so it is not yet in seen while the table's own columns are
        // checked; a table that references itself passes only through the explicit name comparison
        // above. The second member is false when a name turns up twice.
        EXPECT_TRUE(seen.insert(t->name).second) << t->name;
        EXPECT_EQ(m::table_by_name(t->name), t);
    }
    // An unknown name gives a null pointer, not an exception. The two checks after it compare
    // addresses: both accessors must return the same object, because code that matches tables by
    // pointer would take an equal copy for another table.
    EXPECT_EQ(m::table_by_name("invoices"), nullptr);
    EXPECT_EQ(&m::invoice(), &m::commercial_document());
    EXPECT_EQ(&m::invoice_line(), &m::commercial_document_line());
    EXPECT_EQ(m::sync_cursor().key().name, "entity");
}

TEST(Registry, MixinColumnsCloseEveryTableInOrder) {
    for (const TableDef* t : db::all_tables()) {
        // Builds the expected closing columns from the table's flags, in the one order allowed. A
        // table with all three flags has a tail of four names, so with ten columns the loop below
        // compares indexes 6 to 9.
        std::vector<std::string> tail;
        if (t->has_public_id) tail.emplace_back("public_id");
        if (t->has_timestamps) {
            tail.emplace_back("created_at");
            tail.emplace_back("updated_at");
        }
        if (t->has_soft_delete) tail.emplace_back("deleted_at");
        // At least one column must come before the tail. This also keeps the unsigned subtraction
        // below from wrapping round when a table has too few columns.
        ASSERT_GE(t->columns.size(), tail.size() + 1);
        for (std::size_t i = 0; i < tail.size(); ++i) {
            EXPECT_EQ(t->columns[t->columns.size() - tail.size() + i].name, tail[i]) << t->name;
        }
    }
    // Currencies are keyed by their code between tills, not by a public id.
    EXPECT_FALSE(m::currency().has_public_id);
    EXPECT_TRUE(m::currency().has_timestamps);
}

TEST(Registry, IndexNamesAreUniqueAndFitTheServer) {
    // SQLite index names share one namespace per database; the server allows 64 characters.
    std::set<std::string> names;
    for (const TableDef* t : db::all_tables()) {
        for (const auto& ix : t->indexes) {
            // One set serves all tables, so the same index name on two different tables fails here
            // too.
            EXPECT_TRUE(names.insert(ix.name).second) << ix.name;
            EXPECT_LE(ix.name.size(), 64u) << ix.name;
        }
        // Tests the length for each column, whether or not it is a foreign key, so a column can
        // become one later without its constraint name growing too long. The prefix and separator
        // take 4 characters: a table name of 30 and a column name of 30 give 64, which just fits.
        for (const auto& c : t->columns) EXPECT_LE(("fk_" + t->name + "_" + c.name).size(), 64u);
    }
}

// --- Rows on every backend -----------------------------------------------------------------------

class ModelsTest : public tavrin::testing::DbTest {
protected:
    // The rows most tests need: an organisation, a role, a user, a location and a product.
    struct Base {
        // Plain ids, not records, so they stay usable after the session that made the rows has
        // ended.
        std::int64_t org, role, user, location, product;
    };
    // The order matters: the user row carries the ids of the organisation and the role, and the
    // server refuses a reference to a row that does not exist yet. The role itself belongs to no
    // organisation.
    static Base seed(Session& s) {
        Base b{};
        b.org = db::insert(s, m::organization(), {{"name", "Shop"}}).id();
        b.role = db::insert(s, m::role(), {{"code", "cashier"}, {"name_key", "common.role_cashier"}}).id();
        b.user = db::insert(s, m::user(), {{"organization_id", b.org}, {"role_id", b.role}, {"username", "ana"},
                                           {"display_name", "Ana"}, {"pin_hash", "ab"}})
                     .id();
        b.location = db::insert(s, m::location(), {{"organization_id", b.org}, {"name", "Main"}}).id();
        b.product = db::insert(s, m::product(), {{"organization_id", b.org}, {"name", "Rice"}, {"sku", "R1"}}).id();
        return b;
    }
};

TEST_P(ModelsTest, InsertFillsDefaultsPublicIdAndTimestamps) {
    // Read before the session opens and again after it closes, so the row's timestamp has to lie
    // between the two. The comparisons allow equality because two readings of the clock may be the
    // same.
    const DateTime before = db::utcnow();
    auto [stored, read] = in_session([](Session& s) {
        Record r = db::insert(s, m::organization(), {{"name", "Shop"}});
        return std::make_pair(r, *db::get(s, m::organization(), r.id()));
    });
    const DateTime after = db::utcnow();

    EXPECT_GT(stored.id(), 0);
    // Lower-case hexadecimal with hyphens, where the 4 and the [89ab] are the version and variant
    // digits of a random UUID.
    EXPECT_TRUE(std::regex_match(stored.get_text("public_id"),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Both columns must come from a single clock reading; two readings could differ by some
    // microseconds and break this equality.
    EXPECT_EQ(stored.get_datetime("created_at"), stored.get_datetime("updated_at"));
    EXPECT_GE(stored.get_datetime("created_at"), before);
    EXPECT_LE(stored.get_datetime("created_at"), after);
    EXPECT_TRUE(stored.is_null("deleted_at"));
    EXPECT_EQ(stored.get_text("address"), "");
    EXPECT_EQ(stored.get_text("default_language"), "pt");
    EXPECT_EQ(stored.get_text("pdf_theme"), "tavrin");
    EXPECT_TRUE(stored.get_bool("tax_inclusive"));
    EXPECT_FALSE(stored.get_bool("allow_negative_stock"));
    // The record handed back by the insert already shows the default at the column's four
    // decimals, before any read from the database.
    EXPECT_EQ(stored.get_decimal("cashier_discount_limit").to_string(), "5.0000");
    EXPECT_TRUE(stored.is_null("logo_path"));
    // What was stored reads back value for value, microseconds included.
    EXPECT_EQ(read, stored);
}

TEST_P(ModelsTest, ValuesRoundTripExactly) {
    // 59,999,999 microseconds are 59.999999 seconds, so this is the last microsecond of 2031. A
    // backend that rounded to milliseconds or seconds would move the value into 2032, and one that
    // cut the fraction off would also fail the comparison.
    const DateTime at = DateTime{std::chrono::sys_days{std::chrono::year{2031} / 12 / 31}} + std::chrono::hours{23} +
                        std::chrono::minutes{59} + std::chrono::microseconds{59'999'999};
    const db::Date day{std::chrono::year{2030}, std::chrono::month{2}, std::chrono::day{28}};
    Record p = in_session([&](Session& s) {
        auto b = seed(s);
        db::update(s, m::product(), b.product,
                   {{"expiry_date", day}, {"name", "Pão de açúcar"}, {"tax_rate", Decimal::parse("16.5")}});
        db::insert(s, m::promotion(), {{"organization_id", b.org}, {"code", "P1"}, {"name", "Promo"},
                                       {"starts_at", at}, {"value", Decimal::parse("12.34567")}});
        return *db::get(s, m::product(), b.product);
    });
    EXPECT_EQ(p.get_date("expiry_date"), day);
    EXPECT_EQ(p.get_text("name"), "Pão de açúcar");
    EXPECT_EQ(p.get_decimal("tax_rate").to_string(), "16.5000");
    // Read in a new session, so the values must have outlived the one that wrote them. front()
    // relies on this test having stored a single promotion.
    auto promo = in_session([](Session& s) { return db::select(s, m::promotion(), "", {}).front(); });
    EXPECT_EQ(promo.get_datetime("starts_at"), at);
    EXPECT_EQ(promo.get_decimal("value").to_string(), "12.3457");  // decimal(18,4), rounded half away from zero
}

TEST_P(ModelsTest, DecimalsReadBackAtTheirColumnScale) {
    struct Case {
        const char* column;
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"rate_to_base", "16.5", "16.50000000"},
        {"rate_to_base", "0.00000001", "0.00000001"},
        {"rate_to_base", "1234.123456785", "1234.12345679"},
        {"rate_to_base", "62", "62.00000000"},
    };
    // The third case is a tie: 1234.123456785 has nine decimals, and its final 5 lifts the eighth
    // from 8 to 9. Each case adds another rate for USD, so the row is read back by its id and not
    // by its currency.
    for (const auto& c : cases) {
        Record r = in_session([&](Session& s) {
            auto id = db::insert(s, m::exchange_rate(), {{"currency_code", "USD"}, {c.column, Decimal::parse(c.given)}})
                          .id();
            return *db::get(s, m::exchange_rate(), id);
        });
        EXPECT_EQ(r.get_decimal(c.column).to_string(), c.expected) << c.given;
    }
    // The same 16.5 that gave eight decimals as an exchange rate gives four here: the scale comes
    // from the column, not from the number passed in.
    Record tax = in_session([](Session& s) {
        auto org = db::insert(s, m::organization(), {{"name", "Shop"}}).id();
        auto id = db::insert(s, m::tax(), {{"organization_id", org}, {"code", "IVA"}, {"name", "IVA"},
                                           {"rate", Decimal::parse("16.5")}})
                      .id();
        return *db::get(s, m::tax(), id);
    });
    EXPECT_EQ(tax.get_decimal("rate").to_string(), "16.5000");
}

TEST_P(ModelsTest, DecimalsThatCannotBeStoredExactlyAreRefused) {
    // Too many whole digits for decimal(18,8) on both backends; 18 significant digits fit the
    // server's column but not SQLite's NUMERIC, which would keep only 15 of them.
    auto write = [&](const char* rate) {
        in_session([&](Session& s) {
            db::insert(s, m::exchange_rate(), {{"currency_code", "USD"}, {"rate_to_base", Decimal::parse(rate)}});
        });
    };
    // decimal(18,8) leaves 18 - 8 = 10 whole digits, and this number has 11.
    EXPECT_THROW(write("12345678901.5"), db::DbError);
    if (on_server()) {
        // Ten whole digits and eight decimals fill the server's column exactly. On SQLite the same
        // 18 digits must raise an error, since storing them would change the value without notice.
        EXPECT_NO_THROW(write("1234567890.12345678"));
    } else {
        EXPECT_THROW(write("1234567890.12345678"), db::DbError);
    }
    // 7 + 8 = 15 significant digits, the most that SQLite keeps exactly, so both backends accept
    // it.
    EXPECT_NO_THROW(write("1234567.12345678"));
}

TEST_P(ModelsTest, UpdateMovesUpdatedAtAndKeepsCreatedAt) {
    auto [first, second, synced] = in_session([](Session& s) {
        auto b = seed(s);
        Record before = *db::get(s, m::product(), b.product);
        // The update names one column only; the new updated_at has to be added by the update
        // itself.
        db::update(s, m::product(), b.product, {{"sell_price_minor", 1250}});
        Record after = *db::get(s, m::product(), b.product);
        // An applied sync record keeps the time it carries.
        const DateTime remote = before.get_datetime("created_at") - std::chrono::hours{1};
        // One hour before created_at can be neither the current time nor the value already stored,
        // so reading it back proves that an updated_at given by the caller wins over the automatic
        // one.
        db::update(s, m::product(), b.product, {{"updated_at", remote}});
        return std::make_tuple(before, after, *db::get(s, m::product(), b.product));
    });
    EXPECT_EQ(second.get_int("sell_price_minor"), 1250);
    EXPECT_EQ(second.get_datetime("created_at"), first.get_datetime("created_at"));
    // Strictly later, although the insert and the update follow each other closely in one session;
    // two equal stamps would fail.
    EXPECT_GT(second.get_datetime("updated_at"), first.get_datetime("updated_at"));
    EXPECT_EQ(synced.get_datetime("updated_at"), first.get_datetime("created_at") - std::chrono::hours{1});
}

TEST_P(ModelsTest, SoftDeleteMarksTheRowAndClearsIsActive) {
    auto [user, role] = in_session([](Session& s) {
        auto b = seed(s);
        db::soft_delete(s, m::user(), b.user);
        return std::make_pair(*db::get(s, m::user(), b.user), b.role);
    });
    EXPECT_FALSE(user.is_null("deleted_at"));
    EXPECT_FALSE(user.get_bool("is_active"));
    // Deletion counts as a change: both columns take the same instant, so anything that looks for
    // rows by updated_at also finds the deleted ones.
    EXPECT_EQ(user.get_datetime("updated_at"), user.get_datetime("deleted_at"));
    // Roles cannot be soft-deleted, and the call throws instead of quietly doing nothing. The role
    // comes from the session above, which has already ended, so the exception cannot undo the
    // user's deletion.
    EXPECT_THROW(in_session([&](Session& s) { db::soft_delete(s, m::role(), role); }), std::logic_error);

    // A category or customer keeps its flag; only the tables that read it as "deleted" clear it.
    auto [category, customer, product] = in_session([](Session& s) {
        const auto org = db::insert(s, m::organization(), {{"name", "Other"}}).id();
        const auto c = db::insert(s, m::category(), {{"organization_id", org}, {"name", "Drinks"}}).id();
        const auto k = db::insert(s, m::customer(), {{"organization_id", org}, {"name", "Rui"}}).id();
        const auto p = db::insert(s, m::product(), {{"organization_id", org}, {"name", "Tea"}, {"sku", "T"}}).id();
        db::soft_delete(s, m::category(), c);
        db::soft_delete(s, m::customer(), k);
        db::soft_delete(s, m::product(), p);
        return std::make_tuple(*db::get(s, m::category(), c), *db::get(s, m::customer(), k), *db::get(s, m::product(), p));
    });
    EXPECT_FALSE(category.is_null("deleted_at"));
    EXPECT_TRUE(category.get_bool("is_active"));
    EXPECT_FALSE(customer.is_null("deleted_at"));
    EXPECT_TRUE(customer.get_bool("is_active"));
    EXPECT_FALSE(product.get_bool("is_active"));
}

TEST_P(ModelsTest, UniqueKeysCountSoftDeletedRows) {
    // Each case: make the row, soft-delete it, then a new row with the same key must be refused.
    struct Case {
        const char* name;
        // Builds the row anew on each call, because a case runs twice: once for the row that gets
        // deleted and once for its rival. Both calls must yield the same key, so nothing in here
        // may vary between them. The pointer refers to the shared table definition, which outlives
        // the session.
        std::function<std::pair<const TableDef*, Record>(Session&, const Base&)> row;
    };
    const std::vector<Case> cases = {
        {"username", [](Session&, const Base& b) {
             return std::make_pair(&m::user(), Record{{"organization_id", b.org}, {"role_id", b.role},
                                                       {"username", "bea"}, {"display_name", "B"}, {"pin_hash", "x"}});
         }},
        {"tax code", [](Session&, const Base& b) {
             return std::make_pair(&m::tax(), Record{{"organization_id", b.org}, {"code", "IVA"}, {"name", "IVA"}});
         }},
        {"price list code", [](Session&, const Base& b) {
             return std::make_pair(&m::price_list(), Record{{"organization_id", b.org}, {"code", "W"}, {"name", "W"}});
         }},
        {"promotion code", [](Session&, const Base& b) {
             return std::make_pair(&m::promotion(), Record{{"organization_id", b.org}, {"code", "P"}, {"name", "P"}});
         }},
        {"barcode", [](Session&, const Base& b) {
             return std::make_pair(&m::product_barcode(),
                                   Record{{"organization_id", b.org}, {"product_id", b.product}, {"code", "600"}});
         }},
        {"price list line", [](Session& s, const Base& b) {
             // Base holds no price list, so this case looks up the one with code L, which is
             // stored before the loop runs. The optional is dereferenced unchecked, so the case
             // depends on that row.
             auto list = db::select_one_by(s, m::price_list(), {{"code", "L"}});
             return std::make_pair(&m::price_list_line(), Record{{"organization_id", b.org},
                                                                  {"price_list_id", list->id()},
                                                                  {"product_id", b.product}, {"price_minor", 5}});
         }},
    };
    Base b = in_session([](Session& s) {
        Base seeded = seed(s);
        // Needed by the price list line case, which finds this list by its code. The price list
        // case uses the code W, so the two do not collide.
        db::insert(s, m::price_list(), {{"organization_id", seeded.org}, {"code", "L"}, {"name", "L"}});
        return seeded;
    });
    for (const auto& c : cases) {
        // This session has to end well before the rival insert starts: the refused insert then
        // fails in a separate session, and the deleted row that holds the key stays in place for
        // it to collide with.
        in_session([&](Session& s) {
            auto [table, values] = c.row(s, b);
            db::soft_delete(s, *table, db::insert(s, *table, values).id());
        });
        // Written with try and catch because EXPECT_THROW checks only the type, while the kind
        // matters here: a missing column or a broken reference must not pass for a unique
        // violation. Reaching ADD_FAILURE means that the insert was accepted.
        try {
            in_session([&](Session& s) {
                auto [table, values] = c.row(s, b);
                db::insert(s, *table, values);
            });
            ADD_FAILURE() << c.name << ": a soft-deleted row's key was taken again";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::unique_violation) << c.name << ": " << e.what();
        }
    }
    // A second balance row for the same place and product is refused as well.
    in_session([&](Session& s) {
        db::insert(s, m::stock_balance(), {{"location_id", b.location}, {"product_id", b.product}});
    });
    try {
        in_session([&](Session& s) {
            db::insert(s, m::stock_balance(), {{"location_id", b.location}, {"product_id", b.product}});
        });
        ADD_FAILURE() << "second balance row accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::unique_violation);
    }
    // Payment method codes are not unique in the database.
    EXPECT_NO_THROW(in_session([&](Session& s) {
        // Both rows go into one session with the same organisation and code, so a unique key over
        // the two would make the second insert throw.
        for (int i = 0; i < 2; ++i) db::insert(s, m::payment_method(), {{"organization_id", b.org}, {"code", "cash"}});
    }));
}

TEST_P(ModelsTest, UserNamesCollideIgnoringCaseOnlyOnTheServer) {
    Base b = in_session([](Session& s) { return seed(s); });  // user "ana"
    // Adds ANA beside the seeded ana in the same organisation. The server compares the two names
    // without regard to case and sees a duplicate; SQLite compares text byte by byte by default
    // and keeps both.
    auto add = [&] {
        in_session([&](Session& s) {
            db::insert(s, m::user(), {{"organization_id", b.org}, {"role_id", b.role}, {"username", "ANA"},
                                      {"display_name", "Ana 2"}, {"pin_hash", "cd"}});
        });
    };
    if (on_server()) {
        try {
            add();
            ADD_FAILURE() << "ANA accepted beside ana";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::unique_violation);
        }
    } else {
        EXPECT_NO_THROW(add());
    }
}

TEST_P(ModelsTest, WholeNumbersAre32BitOnTheServer) {
    // The maximum is widened to 64 bits before 1 is added; in 32 bits the sum would overflow,
    // which is undefined for signed integers. The result is 2147483648, the first value that an
    // INT column cannot hold.
    const std::int64_t too_big = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    Base b = in_session([](Session& s) { return seed(s); });
    // Returns what the database holds after the update, not what was passed in, so a value cut
    // down to the column's limit would show up as a difference.
    auto set_price = [&](std::int64_t v) {
        return in_session([&](Session& s) {
            db::update(s, m::product(), b.product, {{"sell_price_minor", v}});
            return db::get(s, m::product(), b.product)->get_int("sell_price_minor");
        });
    };
    // 2147483647 still fits a signed 32-bit column, so both backends must store it.
    EXPECT_EQ(set_price(too_big - 1), too_big - 1);
    if (on_server()) {
        try {
            set_price(too_big);
            ADD_FAILURE() << "2^31 stored in an INT column";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::out_of_range) << e.what();
        }
    } else {
        EXPECT_EQ(set_price(too_big), too_big);
    }
}

TEST_P(ModelsTest, ReferencesAreEnforcedOnlyOnTheServer) {
    // This test inserts no organisation, so id 999 refers to nothing.
    auto add = [&] {
        in_session([](Session& s) { db::insert(s, m::location(), {{"organization_id", 999}, {"name", "Nowhere"}}); });
    };
    if (on_server()) {
        try {
            add();
            ADD_FAILURE() << "a location of a missing organisation was stored";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::foreign_key) << e.what();
        }
    } else {
        EXPECT_NO_THROW(add());  // SQLite's foreign-key checking stays off
    }
}

TEST_P(ModelsTest, ReservedColumnNamesAreQuoted) {
    auto found = in_session([](Session& s) {
        // KEY is a reserved word in MySQL. The column name goes into the insert, into the
        // condition of the lookup and into the column list of the read, and each of these
        // statements has to quote it.
        db::insert(s, m::app_setting(), {{"key", "ui.language"}, {"value", "en"}});
        db::insert(s, m::sync_cursor(), {{"entity", "products"}});
        db::update(s, m::app_setting(), db::select_one_by(s, m::app_setting(), {{"key", "ui.language"}})->id(),
                   {{"value", "pt"}});
        return std::make_pair(db::select_one_by(s, m::app_setting(), {{"key", "ui.language"}}),
                              db::select_one_by(s, m::sync_cursor(), {{"entity", "products"}}));
    });
    // Has to be an ASSERT, because the optional is dereferenced right after it.
    ASSERT_TRUE(found.first);
    EXPECT_EQ(found.first->get_text("value"), "pt");
    ASSERT_TRUE(found.second);
    EXPECT_TRUE(found.second->is_null("last_pulled_at"));
}

// Rows written many to a statement: more values than one SQLite statement binds, a run with
// given keys in the middle, and every row read back under the id it was given.
TEST_P(ModelsTest, InsertManyStoresEveryRowUnderItsOwnId) {
    in_session([](Session& s) {
        auto b = seed(s);
        std::vector<Record> rows;
        for (int i = 0; i < 300; ++i) {
            Record r{{"organization_id", b.org}, {"product_id", b.product}, {"code", "C" + std::to_string(i)}};
            // Rows 140 to 144 bring the ids 100140 to 100144. They split the 300 rows into 140
            // that need an id, 5 that have one and 155 that need one again, so a mistake in
            // matching ids to rows at either border shows up.
            if (i >= 140 && i < 145) r.set("id", 100'000 + i);
            rows.push_back(std::move(r));
        }
        const std::vector<Record> stored = db::insert_many(s, m::product_barcode(), rows);
        // An ASSERT leaves only the function it stands in, here the lambda, which for that reason
        // must return void. It also protects the indexing below, where rows and results are
        // matched by position.
        ASSERT_EQ(stored.size(), rows.size());
        std::set<std::int64_t> ids;
        std::set<std::string> keys;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const auto read = db::get(s, m::product_barcode(), stored[i].id());
            ASSERT_TRUE(read) << i;
            // Compares the whole record, so defaults and timestamps that the bulk insert filled in
            // must be those that were stored. The code check after it ties the row to its place in
            // the input.
            EXPECT_EQ(*read, stored[i]) << i;
            EXPECT_EQ(read->get_text("code"), "C" + std::to_string(i));
            ids.insert(stored[i].id());
            keys.insert(stored[i].get_text("public_id"));
        }
        EXPECT_EQ(stored[142].id(), 100'142);
        // Sets drop duplicates, so 300 entries in each prove that no id and no public id was given
        // out twice, including between given ids and generated ones.
        EXPECT_EQ(ids.size(), rows.size());
        EXPECT_EQ(keys.size(), rows.size());
        // An empty list is allowed and gives an empty result. A row without its required name is
        // refused with the same exception type as in a single insert.
        EXPECT_TRUE(db::insert_many(s, m::product_barcode(), {}).empty());
        EXPECT_THROW(db::insert_many(s, m::location(), {Record{{"organization_id", b.org}}}), std::invalid_argument);
    });
}

// However the server steps its ids (a cluster steps them by its size, from the node's own
// offset), each row of a many-row insert is handed back under the id the server gave it: with
// and without public ids, in statements of one and of many rows.
TEST_P(ModelsTest, InsertManyReadsTheServersIdsBackAtAnyStep) {
    if (!on_server()) GTEST_SKIP() << "SQLite has no auto-increment step";
    TableDef plain;  // a table whose rows carry no public id
    plain.name = "t_stepped_rows";
    plain.model = "SteppedRow";
    db::Column id;
    id.name = "id";
    id.primary_key = true;
    db::Column label;
    label.name = "label";
    label.type = db::ColumnType::text;
    label.length = 20;
    // This definition is local to the test and not part of all_tables(), so the test has to create
    // the table itself before using it.
    plain.columns = {id, label};
    struct Step {
        int increment, offset;
    };
    const Base b = in_session([&](Session& s) {
        // The definition may turn into more than one statement, and each is run separately. The
        // table is created once and shared by all the steps below, so its rows add up from step to
        // step.
        for (const std::string& sql : db::create_table_sql(plain, s.backend())) s.connection().execute_script(sql);
        return seed(s);
    });
    // The server hands out ids of the form offset + n * increment: a step of 3 from 2 gives 2, 5,
    // 8, and 7 from 5 gives 5, 12, 19. Code that simply counted up by one from the first id would
    // be right for the first pair only. The offset must not exceed the increment, or the server
    // ignores it.
    for (const Step step : {Step{1, 1}, Step{2, 2}, Step{3, 2}, Step{7, 5}}) {
        SCOPED_TRACE(std::to_string(step.increment) + " from " + std::to_string(step.offset));
        in_session([&](Session& s) {
            // Session variables belong to the connection, so they are set in the same session that
            // does the inserts.
            s.connection().execute_script("SET SESSION auto_increment_increment = " + std::to_string(step.increment) +
                                          ", auto_increment_offset = " + std::to_string(step.offset));
            for (const std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{40}}) {
                std::vector<Record> barcodes;
                std::vector<Record> labels;
                for (std::size_t i = 0; i < count; ++i) {
                    // Step, count and position make the code unique over the whole test, as the
                    // barcode table requires. S3-5-4 is the last of five rows at a step of 3.
                    const std::string code = "S" + std::to_string(step.increment) + "-" + std::to_string(count) + "-" +
                                             std::to_string(i);
                    barcodes.push_back(Record{{"organization_id", b.org}, {"product_id", b.product}, {"code", code}});
                    labels.push_back(Record{{"label", code}});
                }
                const auto stored_barcodes = db::insert_many(s, m::product_barcode(), barcodes);
                const auto stored_labels = db::insert_many(s, plain, labels);
                for (std::size_t i = 0; i < count; ++i) {
                    const auto barcode = db::get(s, m::product_barcode(), stored_barcodes[i].id());
                    ASSERT_TRUE(barcode) << count << " rows, row " << i;
                    EXPECT_EQ(barcode->get_text("code"), barcodes[i].get_text("code")) << count << " rows, row " << i;
                    // With no public id, the label is all that ties this row to its input. Reading
                    // it by the returned id shows whether that id belongs to the right row.
                    const auto row = s.query_one("SELECT label FROM t_stepped_rows WHERE id = ?", {stored_labels[i].id()});
                    ASSERT_TRUE(row) << count << " rows, row " << i;
                    EXPECT_EQ(row->get_text(0), labels[i].get_text("label")) << count << " rows, row " << i;
                }
            }
            // The variables last as long as the connection, so the defaults are put back before a
            // later session can use it.
            s.connection().execute_script(
                "SET SESSION auto_increment_increment = DEFAULT, auto_increment_offset = DEFAULT");
        });
    }
}

TEST_P(ModelsTest, SelectReadsOnePageWithBoundLimitAndOffset) {
    in_session([](Session& s) {
        auto b = seed(s);  // location "Main"
        for (const char* name : {"B", "C", "D", "E"}) db::insert(s, m::location(), {{"organization_id", b.org}, {"name", name}});
        // Returns the names on one page, sorted by name. With the seeded Main there are five rows:
        // B, C, D, E, Main.
        auto names = [&](db::Page page, bool for_update = false) {
            std::vector<std::string> out;
            for (const Record& r : db::select(s, m::location(), "organization_id = ?", {b.org}, "name", page, for_update)) {
                out.push_back(r.get_text("name"));
            }
            return out;
        };
        using V = std::vector<std::string>;
        struct Case {
            db::Page page;
            V names;
        };
        // Each page is a count and an offset. {2, 3} skips B, C and D; {10, 4} asks for more than
        // the one row left; {0, 0} reads nothing; {3, 5} starts just past the fifth row and gives
        // an empty page, not an error.
        const Case cases[] = {
            {{2, 0}, {"B", "C"}}, {{2, 3}, {"E", "Main"}}, {{10, 4}, {"Main"}}, {{0, 0}, {}}, {{3, 5}, {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.page.count) + "/" + std::to_string(c.page.offset));
            EXPECT_EQ(names(c.page), c.names);
        }
        EXPECT_EQ(names({1, 1}, true), V{"C"});  // a locking read of one page
        // Negative values have to be caught before they reach the database, because SQLite takes a
        // negative LIMIT as no limit and would return all the rows.
        EXPECT_THROW(names({-1, 0}), std::invalid_argument);
        EXPECT_THROW(names({1, -1}), std::invalid_argument);

        // One row, the first in the order asked for.
        EXPECT_EQ(db::select_one_by(s, m::location(), {{"organization_id", b.org}}, "name DESC")->get_text("name"), "Main");
        // No organisation with this id has been inserted, and a search without a match gives an
        // empty optional instead of throwing.
        EXPECT_FALSE(db::select_one_by(s, m::location(), {{"organization_id", b.org + 1}}).has_value());
    });
}

TEST_P(ModelsTest, RefusesUnknownAndMissingColumns) {
    in_session([](Session& s) {
        auto b = seed(s);
        EXPECT_THROW(db::insert(s, m::location(), {{"organization_id", b.org}}), std::invalid_argument);  // no name
        // The name is present this time, so the unknown column alone must cause the refusal.
        EXPECT_THROW(db::insert(s, m::location(), {{"organization_id", b.org}, {"name", "X"}, {"nmae", "Y"}}),
                     std::invalid_argument);
        // The key of a stored row cannot be changed, and in the next check a number is refused for
        // a text column, not converted.
        EXPECT_THROW(db::update(s, m::location(), b.location, {{"id", 5}}), std::invalid_argument);
        EXPECT_THROW(db::update(s, m::location(), b.location, {{"name", 5}}), std::invalid_argument);
    });
}

TEST_P(ModelsTest, SaleCarriesItsLinesAndPaymentsAndDeletesThem) {
    auto [loaded, after_delete, movements] = in_session([](Session& s) {
        auto b = seed(s);
        auto sale = db::insert(s, m::sale(), {{"organization_id", b.org}, {"location_id", b.location},
                                              {"number", "HOLD-1"}, {"status", "held"}, {"cashier_id", b.user}});
        for (const char* d : {"first", "second", "third"}) {
            db::insert(s, m::sale_line(), {{"sale_id", sale.id()}, {"product_id", b.product}, {"description", d}});
        }
        db::insert(s, m::payment(), {{"sale_id", sale.id()}, {"method_code", "cash"}, {"amount_minor", 100}});
        // The movement points to the sale by a type and a public id held as text, not by the
        // sale's own id, and delete_sale leaves it alone.
        db::insert(s, m::stock_movement(), {{"location_id", b.location}, {"product_id", b.product},
                                            {"reason_code", "sale"}, {"qty_delta", -1}, {"qty_after", 4},
                                            {"reference_type", "sale"}, {"reference_id", sale.get_text("public_id")}});
        // The loaded sale is copied out before the deletion, so its lines and payments can still
        // be checked once the rows are gone.
        auto with = *m::load_sale(s, sale.id());
        m::delete_sale(s, sale.id());
        // True if anything of the sale is left: the sale itself, a line or a payment. The test
        // therefore expects false.
        return std::make_tuple(with, m::load_sale(s, sale.id()).has_value() || !m::sale_lines_of(s, sale.id()).empty() ||
                                         !m::sale_payments_of(s, sale.id()).empty(),
                               db::select(s, m::stock_movement(), "", {}).size());
    });
    ASSERT_EQ(loaded.lines.size(), 3u);
    EXPECT_EQ(loaded.lines[0].get_text("description"), "first");
    EXPECT_EQ(loaded.lines[2].get_text("description"), "third");
    // Lines come back in ascending id order, which is the order in which they were added.
    EXPECT_LT(loaded.lines[0].id(), loaded.lines[1].id());
    ASSERT_EQ(loaded.payments.size(), 1u);
    EXPECT_EQ(loaded.payments[0].get_int("amount_minor"), 100);
    EXPECT_FALSE(after_delete);
    EXPECT_EQ(movements, 1u);  // the ledger stays
}

TEST_P(ModelsTest, DocumentLinesAreRewrittenAndUserComesWithRole) {
    auto [doc, with_role] = in_session([](Session& s) {
        auto b = seed(s);
        // Only the organisation and the author are given; the type, page format and status checked
        // below come from the column defaults.
        auto d = db::insert(s, m::commercial_document(), {{"organization_id", b.org}, {"created_by_id", b.user}});
        db::insert(s, m::commercial_document_line(), {{"commercial_document_id", d.id()}, {"description", "old"}});
        // The return value is the number of lines removed. Clearing comes before the new insert,
        // as it would otherwise take the new line away too.
        EXPECT_EQ(m::clear_document_lines(s, d.id()), 1);
        db::insert(s, m::commercial_document_line(), {{"commercial_document_id", d.id()}, {"description", "new"}});
        return std::make_pair(*m::load_document(s, d.id()), *m::load_user_with_role(s, b.user));
    });
    EXPECT_EQ(doc.document.get_text("doc_type"), "invoice");
    EXPECT_EQ(doc.document.get_text("page_format"), "a4");
    EXPECT_EQ(doc.document.get_text("status"), "draft");
    ASSERT_EQ(doc.lines.size(), 1u);
    EXPECT_EQ(doc.lines[0].get_text("description"), "new");
    // A line may stand on its description alone, with no product behind it.
    EXPECT_TRUE(doc.lines[0].is_null("product_id"));
    EXPECT_EQ(with_role.role.get_text("code"), "cashier");
}

// One instantiation serves the whole fixture, so another TEST_P for ModelsTest joins these runs
// without being registered separately.
TAVRIN_DB_TEST_SUITE(ModelsTest);

}  // namespace
