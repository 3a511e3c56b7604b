/*
 * Puts databases into known earlier states, runs the schema upgrade over them and checks what it
 * reports, what it logs and what the tables then hold. The parameterised tests start without
 * tables, build old ones with raw SQL through in_session, call upgrade() and compare the returned
 * SchemaChanges with the rows and columns found afterwards. Several then upgrade once more,
 * because a finished upgrade has to find nothing left to do. The failure tests work on SQLite and
 * expect init_db to throw instead of going on with a half-changed schema. The last tests need no
 * database: they pin the order of the patch steps and the column definitions derived for both
 * backends.
 */
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace {

using tavrin::db::Backend;
using tavrin::db::Record;
using tavrin::db::SchemaChanges;
using tavrin::db::Session;
using tavrin::db::TableDef;
using tavrin::testing::DbBackend;
using tavrin::testing::query_int;
using tavrin::testing::TestDatabase;
namespace db = tavrin::db;
namespace m = tavrin::db::models;
using Strings = std::vector<std::string>;

// What is logged on "tavrin.db" while it lives.
struct LogCapture : tavrin::testing::LogCapture {
    // The level has to be info: the lines the tests look for, such as "info schema patch applied:
    // document_sequences.prefix", are logged at that level, and a higher threshold would drop
    // them.
    LogCapture() : tavrin::testing::LogCapture("tavrin.db", spdlog::level::info) {}
};

// Runs the statements in list order on the session's own connection, so a table must stand before
// its indexes and rows. The SQL bypasses the models, which lets a test build tables that no longer
// match them.
void run(Session& s, const Strings& statements) {
    for (const auto& sql : statements) s.connection().execute_script(sql);
}

// Every table and index as the database describes it.
std::string schema_snapshot(Session& s) {
    // The result is only good for comparing two states of one database: the queries differ between
    // the backends, so their texts do too. Each value ends in "|" and each row in a line break,
    // which keeps neighbouring values from running together.
    std::string out;
    auto add = [&](const std::vector<tavrin::db::Row>& rows) {
        for (const auto& r : rows) {
            // A null is written as "<null>" so that it differs from an empty text; a column
            // default changing from null to '' would otherwise go unseen.
            for (std::size_t i = 0; i < r.size(); ++i) out += r.get_opt_text(i).value_or("<null>") + "|";
            out += "\n";
        }
    };
    // SQLite keeps the full CREATE text of each object in sqlite_master, so a changed column or
    // constraint shows up in the sql field. The ORDER BY keeps the order of creation from
    // affecting the comparison.
    if (s.backend() == Backend::sqlite) {
        add(s.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"));
    } else {
        // The server describes columns and indexes in separate views, so two queries are needed.
        // DATABASE() limits both to the current schema; without it, tables of other schemas on the
        // same server would enter the snapshot.
        add(s.query("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM "
                    "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION"));
        add(s.query("SELECT TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE FROM "
                    "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, INDEX_NAME, "
                    "SEQ_IN_INDEX"));
    }
    return out;
}

// Fixture for the tests that run once for each backend given as parameter. It leaves the schema to
// the test, which decides what the database looks like before the upgrade sees it.
class SchemaTest : public tavrin::testing::DbTest {
protected:
    // With true here the tables would already be in place, and a test could neither create its old
    // versions of them nor see them counted in tables_created.
    bool migrate() const override { return false; }
    // Can be called repeatedly in one test. The result covers that one call only, which is why an
    // empty result from a later call shows that the schema had settled.
    SchemaChanges upgrade() { return db::upgrade_schema(engine()); }
};

// A new database takes the direct way: tables are created complete from their definitions, so
// neither patches nor migrations may be reported.
TEST_P(SchemaTest, EmptyDatabaseGetsEveryTableAndNoPatch) {
    LogCapture logs;
    SchemaChanges first = upgrade();
    Strings expected;
    // The two lists are compared as vectors, so the tables must be created in the order of
    // all_tables() and not just be complete.
    for (const TableDef* t : db::all_tables()) expected.push_back(t->name);
    EXPECT_EQ(first.tables_created, expected);
    EXPECT_TRUE(first.patches_applied.empty());
    EXPECT_TRUE(first.migrations.empty());
    EXPECT_EQ(logs.text().find("schema patch applied"), std::string::npos);

    in_session([&](Session& s) {
        for (const TableDef* t : db::all_tables()) {
            Strings names;
            // Here the order of the columns counts as well, since the table was made in one go.
            // The tests of upgraded tables look only at which columns are present.
            for (const auto& c : t->columns) names.push_back(c.name);
            EXPECT_EQ(db::table_columns(s, t->name), names) << t->name;
        }
        if (s.backend() == Backend::sqlite) {
            // Defaults belong to the data layer; NOT NULL as the definitions say.
            for (const TableDef* t : db::all_tables()) {
                for (const auto& r : s.query("PRAGMA table_info(\"" + t->name + "\")")) {
                    const auto& c = t->column(r.get_text("name"));
                    EXPECT_TRUE(r.is_null("dflt_value")) << t->name << "." << c.name;
                    // SQLite reports notnull as declared, even for a primary key: an id whose
                    // definition is not nullable must therefore have NOT NULL written out in its
                    // CREATE statement.
                    EXPECT_EQ(r.get_int("notnull") != 0, !c.nullable) << t->name << "." << c.name;
                }
            }
            // Leaves only the lambda. The comparison of the snapshots before and after the second
            // upgrade still runs for SQLite.
            return;
        }
        const std::string here = " WHERE TABLE_SCHEMA = DATABASE()";
        // The server checks count the columns that break a rule and expect 0, so a new table is
        // covered without being named here.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM information_schema.COLUMNS" + here + " AND DATA_TYPE = 'bigint'"), 0);
        // A plain DATETIME has precision 0 on the server and would cut off fractions of a second;
        // 6 keeps microseconds.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM information_schema.COLUMNS" + here +
                                   " AND DATA_TYPE = 'datetime' AND DATETIME_PRECISION <> 6"),
                  0);
        // A nullable column without a default shows up as SQL NULL on MySQL but as the word NULL
        // on MariaDB. Both conditions are needed for the count to be 0 on either server.
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM information_schema.COLUMNS" + here +
                                   " AND COLUMN_DEFAULT IS NOT NULL AND COLUMN_DEFAULT <> 'NULL'"),
                  0);
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM information_schema.TABLES" + here +
                                   " AND (ENGINE <> 'InnoDB' OR TABLE_COLLATION <> 'utf8mb4_unicode_ci')"),
                  0);
        // Counts the foreign key columns in the definitions, so the expected number grows with the
        // models. The server must then list exactly as many constraints with RESTRICT for both
        // delete and update; one with another rule, such as CASCADE, is not counted and leaves the
        // numbers apart.
        std::int64_t references = 0;
        for (const TableDef* t : db::all_tables()) {
            for (const auto& c : t->columns) references += c.is_foreign_key() ? 1 : 0;
        }
        EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                               "CONSTRAINT_SCHEMA = DATABASE() AND DELETE_RULE = 'RESTRICT' AND UPDATE_RULE = 'RESTRICT'"),
                  references);
    });

    // The empty report alone would not show a change the upgrade made without reporting it, so the
    // database's own description is compared around the second run too.
    const std::string before = in_session([](Session& s) { return schema_snapshot(s); });
    SchemaChanges second = upgrade();
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(in_session([](Session& s) { return schema_snapshot(s); }), before);
}

// The shape of the document tables before there were nine document kinds.
Strings legacy_tables(Backend backend) {
    // The server hands out ids only for an AUTO_INCREMENT column. In SQLite an INTEGER PRIMARY KEY
    // is the row id itself and gets a number when none is given.
    const std::string key = backend == Backend::mysql ? "id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY"
                                                       : "id INTEGER NOT NULL PRIMARY KEY";
    // The order matters: invoices comes before invoice_lines, whose foreign key refers to it, and
    // the indexes follow their tables. payments has an invoice_id without a foreign key and no
    // commercial_document_id yet, which is the link the upgrade has to fill.
    return {
        "CREATE TABLE invoices (" + key + ", organization_id INTEGER NOT NULL, "
        "number VARCHAR(40) NOT NULL, status VARCHAR(20) NOT NULL, customer_id INTEGER NULL, "
        "created_by_id INTEGER NOT NULL, currency_code VARCHAR(3) NOT NULL, exchange_rate_to_base NUMERIC(18, 8) NOT NULL, "
        "subtotal_minor INTEGER NOT NULL, discount_minor INTEGER NOT NULL, tax_minor INTEGER NOT NULL, "
        "total_minor INTEGER NOT NULL, total_base_minor INTEGER NOT NULL, note TEXT NOT NULL, "
        "public_id VARCHAR(36) NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, "
        "deleted_at DATETIME NULL)",
        "CREATE UNIQUE INDEX ix_invoices_public_id ON invoices (public_id)",
        "CREATE TABLE invoice_lines (" + key + ", invoice_id INTEGER NOT NULL, "
        "product_id INTEGER NULL, description VARCHAR(200) NOT NULL, qty INTEGER NOT NULL, "
        "unit_price_minor INTEGER NOT NULL, discount_minor INTEGER NOT NULL, tax_rate NUMERIC(8, 4) NOT NULL, "
        "tax_minor INTEGER NOT NULL, line_total_minor INTEGER NOT NULL, public_id VARCHAR(36) NOT NULL, "
        "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, "
        "FOREIGN KEY (invoice_id) REFERENCES invoices (id))",
        "CREATE INDEX ix_invoice_lines_invoice_id ON invoice_lines (invoice_id)",
        "CREATE TABLE payments (" + key + ", sale_id INTEGER NULL, invoice_id INTEGER NULL, "
        "method_code VARCHAR(40) NOT NULL, amount_minor INTEGER NOT NULL, currency_code VARCHAR(3) NOT NULL, "
        "tendered_minor INTEGER NULL, change_minor INTEGER NULL, public_id VARCHAR(36) NOT NULL, "
        "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)",
    };
}

// The inserts name no columns, so the values must follow the column order of legacy_tables. For
// invoices the text up to created_by_id gives 6 values, tail 8 more up to the note, and public_id,
// the two times and deleted_at the last 4, which makes the 18 columns.
Strings legacy_rows() {
    const std::string doc = "INSERT INTO invoices VALUES (";
    const std::string tail = ", 'MZN', 1, 1000, 0, 160, 1160, 1160, '', ";
    // Two values, for created_at and updated_at. The payments and lines end with them, while an
    // invoice still needs its deleted_at after them.
    const std::string at = "'2024-03-01 10:00:00', '2024-03-01 10:00:00'";
    return {
        doc + "1, 1, 'INV-1', 'sent', NULL, 1" + tail + "'d1', " + at + ", NULL)",
        doc + "2, 1, 'INV-2', 'paid', NULL, 1" + tail + "'d2', " + at + ", NULL)",
        doc + "3, 1, 'INV-3', 'draft', NULL, 1" + tail + "'d3', " + at + ", NULL)",
        doc + "4, 1, 'INV-4', 'void', NULL, 1" + tail + "'d4', " + at + ", NULL)",
        "INSERT INTO invoice_lines VALUES (10, 1, 5, 'Rice', 2, 500, 0, 16.5, 160, 1160, 'l10', " + at + ")",
        "INSERT INTO invoice_lines VALUES (11, 2, NULL, 'Service', 1, 1000, 0, 0, 0, 1000, 'l11', " + at + ")",
        "INSERT INTO payments VALUES (20, NULL, 1, 'cash', 1160, 'MZN', 2000, 840, 'p20', " + at + ")",
        "INSERT INTO payments VALUES (21, 7, NULL, 'card', 300, 'MZN', NULL, NULL, 'p21', " + at + ")",
        "INSERT INTO payments VALUES (22, NULL, 2, 'transfer', 1160, 'MZN', NULL, NULL, 'p22', " + at + ")",
    };
}

// Follows four invoices, two lines and three payments through the renames, the added columns and
// the new status names. What matters is that ids and links stay the same, so the checks look the
// rows up by their old numbers.
TEST_P(SchemaTest, LegacyInvoiceTablesAreUpgradedKeepingTheirRows) {
    in_session([](Session& s) {
        run(s, legacy_tables(s.backend()));
        run(s, legacy_rows());
    });
    LogCapture logs;
    SchemaChanges changes = upgrade();
    EXPECT_TRUE(logs.has("info schema migration: invoices -> commercial_documents")) << logs.text();
    EXPECT_TRUE(logs.has("info schema migration: invoice_lines -> commercial_document_lines")) << logs.text();
    EXPECT_TRUE(logs.has("info schema patch applied: commercial_documents.doc_type")) << logs.text();
    EXPECT_TRUE(logs.has("info schema patch applied: commercial_document_lines.track_stock")) << logs.text();
    // The documents table must come from renaming invoices. If it were counted as created, a new
    // empty table would have been made beside the old rows.
    EXPECT_EQ(std::count(changes.tables_created.begin(), changes.tables_created.end(), "commercial_documents"), 0);
    // The header table is renamed first; the lines and payments are tied to its new name
    // afterwards.
    EXPECT_EQ(changes.migrations.front(), "invoices -> commercial_documents");

    in_session([](Session& s) {
        EXPECT_FALSE(db::table_exists(s, "invoices"));
        EXPECT_FALSE(db::table_exists(s, "invoice_lines"));
        for (const TableDef* t : db::all_tables()) {
            // Checks presence, not position: a column added to an existing table goes to its end,
            // so the order may differ from the definition.
            const Strings have = db::table_columns(s, t->name);
            for (const auto& c : t->columns) {
                EXPECT_NE(std::find(have.begin(), have.end(), c.name), have.end()) << t->name << "." << c.name;
            }
        }
        // What a document must look like after the upgrade: its new status and how many lines and
        // payments are still found through it.
        struct Expect {
            std::int64_t id;
            const char* status;
            std::size_t lines;
            std::size_t payments;
        };
        // Invoice 1 was 'sent' and invoice 2 'paid'; both become "posted" and keep their one line
        // and one payment (10 and 20, 11 and 22). Draft and void keep their names and never had
        // lines or payments.
        for (const Expect& e : {Expect{1, "posted", 1, 1}, Expect{2, "posted", 1, 1}, Expect{3, "draft", 0, 0},
                                Expect{4, "void", 0, 0}}) {
            auto d = m::load_document(s, e.id);
            // ASSERT_TRUE is needed before d is dereferenced. It leaves only this lambda, so the
            // upgrade at the end of the test is still run.
            ASSERT_TRUE(d) << e.id;
            EXPECT_EQ(d->document.get_text("status"), e.status) << e.id;
            // None of these columns existed in the old table, so the values come from the patch
            // defaults. posted_at has none and stays null even for a document that just became
            // "posted": its time of posting was never stored.
            EXPECT_EQ(d->document.get_text("doc_type"), "invoice");
            EXPECT_EQ(d->document.get_text("page_format"), "a4");
            EXPECT_EQ(d->document.get_text("transport_carrier"), "");
            EXPECT_TRUE(d->document.is_null("posted_at"));
            EXPECT_EQ(d->lines.size(), e.lines) << e.id;
            EXPECT_EQ(d->payments.size(), e.payments) << e.id;
        }
        auto rice = *db::get(s, m::commercial_document_line(), 10);
        EXPECT_EQ(rice.get_int("commercial_document_id"), 1);
        EXPECT_EQ(rice.get_text("description"), "Rice");
        // The column has four decimals, so the stored 16.5 reads back as 16.5000.
        EXPECT_EQ(rice.get_decimal("tax_rate").to_string(), "16.5000");
        EXPECT_EQ(rice.get_text("sold_by"), "unit");
        EXPECT_TRUE(rice.get_bool("track_stock"));
        // Payment 21 belonged to sale 7 and had no invoice, so it must not be given a document.
        // Payment 22 had invoice_id 2 and is now linked to document 2, the same number, because
        // the rename keeps the ids.
        EXPECT_TRUE(db::get(s, m::payment(), 21)->is_null("commercial_document_id"));
        EXPECT_EQ(db::get(s, m::payment(), 22)->get_int("commercial_document_id"), 2);
        // The upgraded tables take new rows as any other.
        auto added = db::insert(s, m::commercial_document_line(), {{"commercial_document_id", 3}, {"description", "New"}});
        EXPECT_GT(added.id(), 11);
        if (s.backend() == Backend::sqlite) {
            // SQLite lets an index follow its table through a rename but keeps the index name. The
            // old name must therefore still exist and point to the new table.
            auto ix = s.query_one("SELECT tbl_name FROM sqlite_master WHERE name = 'ix_invoice_lines_invoice_id'");
            ASSERT_TRUE(ix);
            EXPECT_EQ(ix->get_text(0), "commercial_document_lines");
        } else {
            // Columns added by a patch need the same microsecond precision as those of a new
            // table, where the first test checks it.
            EXPECT_EQ(query_int(s, "SELECT DATETIME_PRECISION FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                   "DATABASE() AND TABLE_NAME = 'commercial_documents' AND COLUMN_NAME = 'posted_at'"),
                      6);
        }
    });
    // The old tables are gone and the columns filled in, so another start has nothing to do.
    EXPECT_TRUE(upgrade().empty());
}

TEST_P(SchemaTest, InterruptedUpgradeIsCompletedAndNewerTablesWin) {
    // Starts from a complete schema, which is then damaged on purpose. Every other table is
    // current, so the second upgrade can report only the work caused by the damage.
    upgrade();
    // A later start finds: the lines renamed without their column (an upgrade stopped half-way
    // on the server), a stray old "invoices" beside the documents, and payments to link.
    in_session([](Session& s) {
        // Organization, role and user come first because the documents refer to them by id.
        auto org = db::insert(s, m::organization(), {{"name", "Shop"}}).id();
        auto role = db::insert(s, m::role(), {{"code", "admin"}, {"name_key", "common.role_admin"}}).id();
        auto user = db::insert(s, m::user(), {{"organization_id", org}, {"role_id", role}, {"username", "a"},
                                              {"display_name", "A"}, {"pin_hash", "x"}})
                        .id();
        // Documents 1-3, as the old invoices they were (the server may step its own ids).
        for (std::int64_t id = 1; id <= 3; ++id) {
            db::insert(s, m::commercial_document(), {{"id", id}, {"organization_id", org}, {"created_by_id", user}});
        }
        // Payment 30 carries only the old invoice number and must be linked to document 3. Payment
        // 31 has a link to document 2 already, which differs from its invoice_id 3 on purpose: if
        // the upgrade overwrote existing links, it would end up at 3.
        db::insert(s, m::payment(), {{"id", 30}, {"method_code", "cash"}, {"invoice_id", 3}});
        db::insert(s, m::payment(), {{"id", 31}, {"method_code", "cash"}, {"invoice_id", 3},
                                     {"commercial_document_id", 2}});
        // The rebuilt lines table has the new name but still the old invoice_id, so looking at the
        // table name alone is not enough to tell that the step is done. The stray invoices table
        // holds an id that also exists among the documents.
        run(s, {"DROP TABLE commercial_document_lines",
                "CREATE TABLE commercial_document_lines (id INTEGER NOT NULL PRIMARY KEY, invoice_id INTEGER NOT NULL, "
                "description VARCHAR(200) NOT NULL)",
                "INSERT INTO commercial_document_lines VALUES (5, 1, 'Kept')",
                "CREATE TABLE invoices (id INTEGER NOT NULL PRIMARY KEY, status VARCHAR(20) NOT NULL)",
                "INSERT INTO invoices VALUES (1, 'sent')"});
    });
    SchemaChanges changes = upgrade();
    // The whole list is compared. No rename of invoices may appear, since the documents table
    // exists, and the count is 1 because only payment 30 lacked a link.
    EXPECT_EQ(changes.migrations,
              (Strings{"commercial_document_lines.invoice_id -> commercial_document_id", "payments linked to documents: 1"}));
    in_session([](Session& s) {
        auto kept = s.query_one("SELECT commercial_document_id, description FROM commercial_document_lines");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->get_int(0), 1);
        EXPECT_EQ(kept->get_text(1), "Kept");
        EXPECT_EQ(db::get(s, m::payment(), 30)->get_int("commercial_document_id"), 3);
        EXPECT_EQ(db::get(s, m::payment(), 31)->get_int("commercial_document_id"), 2);
        // The old table is left as it was, with 'sent' not turned into "posted". Its row 1 was
        // neither merged into the documents nor dropped.
        EXPECT_EQ(s.query_one("SELECT status FROM invoices")->get_text(0), "sent");
    });
}

// Only one table exists beforehand and it lacks one column, so a single patch and no more may be
// reported.
TEST_P(SchemaTest, MissingPatchColumnIsAddedWithItsDefault) {
    in_session([](Session& s) {
        run(s, {"CREATE TABLE document_sequences (id INTEGER NOT NULL PRIMARY KEY, organization_id INTEGER NOT NULL, "
                "doc_type VARCHAR(20) NOT NULL, next_number INTEGER NOT NULL)",
                "INSERT INTO document_sequences VALUES (1, 1, 'SALE', 7)"});
    });
    LogCapture logs;
    SchemaChanges changes = upgrade();
    // Missing tables are created with their full set of columns and therefore add nothing to this
    // list.
    EXPECT_EQ(changes.patches_applied, Strings{"document_sequences.prefix"});
    // One less than all tables, because document_sequences was already there.
    EXPECT_EQ(changes.tables_created.size(), db::all_tables().size() - 1);
    EXPECT_TRUE(logs.has("info schema patch applied: document_sequences.prefix")) << logs.text();
    auto row = in_session([](Session& s) { return *db::get(s, m::document_sequence(), 1); });
    // The row written before the upgrade gets the empty prefix, and its counter stays at 7; a
    // reset would hand out used numbers again.
    EXPECT_EQ(row.get_text("prefix"), "");
    EXPECT_EQ(row.get_int("next_number"), 7);
    EXPECT_TRUE(upgrade().empty());
}

// Document lines stored before the kind of their discount was kept get it as the fixed amount
// they were stored with.
TEST_P(SchemaTest, DocumentLinesGainTheirDiscountKindAsFixedAmounts) {
    in_session([](Session& s) {
        // The table has no discount_mode or discount_percent, while its row has a discount of
        // 3600. The rest of the newer columns are missing too, which the filter after the upgrade
        // has to allow for.
        run(s, {"CREATE TABLE commercial_document_lines (id INTEGER NOT NULL PRIMARY KEY, "
                "commercial_document_id INTEGER NOT NULL, product_id INTEGER NULL, description VARCHAR(200) NOT NULL, "
                "discount_minor BIGINT NOT NULL DEFAULT 0)",
                "INSERT INTO commercial_document_lines VALUES (4, 1, NULL, 'Oleo', 3600)"});
    });
    SchemaChanges changes = upgrade();
    std::vector<std::string> line_patches;
    // Other columns of this table are patched in the same run, so only those beginning with
    // discount_ are kept. Their order is checked as well: the kind comes before the percentage.
    for (const auto& p : changes.patches_applied)
        if (p.starts_with("commercial_document_lines.discount_")) line_patches.push_back(p);
    EXPECT_EQ(line_patches, (Strings{"commercial_document_lines.discount_mode", "commercial_document_lines.discount_percent"}));
    in_session([](Session& s) {
        // The percentage is compared with 0 inside the query, so the answer is a plain 1 or 0
        // however the backend stores and returns a decimal.
        auto row = s.query_one("SELECT discount_minor, discount_mode, CASE WHEN discount_percent = 0 THEN 1 ELSE 0 END "
                               "FROM commercial_document_lines");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->get_int(0), 3600);
        EXPECT_EQ(row->get_text(1), "amount");
        EXPECT_EQ(row->get_int(2), 1);
    });
}

// The PIN failures were first kept by the typed name, without the stamps that let them travel:
// the table is made again, once.
TEST_P(SchemaTest, PinFailuresKeptByTypedNameAreMadeAgainKeyedByDigest) {
    // By the name as typed, then by a digest without the shop's key and counted alike on every
    // till: both are made again.
    const std::vector<std::string> older = {"username", "name_key"};
    // The second pass uses name_key, a column the current table also has. The table must still be
    // renewed, so finding that name cannot be taken as proof that it is up to date.
    for (const std::string& column : older) {
        const std::string table = "CREATE TABLE pin_failures (id INTEGER NOT NULL PRIMARY KEY, " + column +
                                  " VARCHAR(80) NOT NULL, failures INTEGER NOT NULL DEFAULT 0, last_failure_at DATETIME NULL)";
        in_session([&](Session& s) {
            // The first pass starts without tables, hence IF EXISTS. In the second the drop
            // removes the table that the previous upgrade had renewed.
            run(s, {"DROP TABLE IF EXISTS pin_failures", table, "INSERT INTO pin_failures VALUES (1, 'caixa', 7, NULL)"});
        });
        SchemaChanges changes = upgrade();
        EXPECT_NE(std::find(changes.migrations.begin(), changes.migrations.end(), "pin_failures renewed"),
                  changes.migrations.end())
            << table;
        // The row with 7 failures is gone: the table is made anew without carrying its counts
        // over.
        EXPECT_EQ(in_session([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM pin_failures"); }), 0) << table;
    }
    // Puts the oldest form back once more, now to look at the columns and the unique key of the
    // renewed table and to leave a row in it.
    in_session([](Session& s) {
        run(s, {"DROP TABLE pin_failures", "CREATE TABLE pin_failures (id INTEGER NOT NULL PRIMARY KEY, username VARCHAR(80) NOT NULL, "
                "failures INTEGER NOT NULL DEFAULT 0, last_failure_at DATETIME NULL)",
                "INSERT INTO pin_failures VALUES (1, 'caixa', 7, NULL)"});
    });
    SchemaChanges changes = upgrade();
    EXPECT_NE(std::find(changes.migrations.begin(), changes.migrations.end(), "pin_failures renewed"),
              changes.migrations.end());
    in_session([](Session& s) {
        EXPECT_TRUE(db::column_exists(s, "pin_failures", "updated_at"));
        EXPECT_FALSE(db::column_exists(s, "pin_failures", "username"));
        EXPECT_TRUE(db::index_exists(s, "pin_failures", "uq_pin_failures_name_key"));
        // The row is there for the last two checks. If the next upgrade renewed the table again,
        // the count would fall to 0; staying at 1 shows that the current form is recognised and
        // kept.
        db::insert(s, m::pin_failure(), {{"name_key", "n0"}, {"name_digest", "d0"}, {"failures", std::int64_t{1}}});
    });
    EXPECT_TRUE(upgrade().empty());
    EXPECT_EQ(in_session([](Session& s) { return query_int(s, "SELECT COUNT(*) FROM pin_failures"); }), 1);
}

TEST_P(SchemaTest, PlainIndexesReachTablesCreatedBeforeThem) {
    upgrade();
    const bool server = on_server();
    // Asks the database itself whether the index exists. The server lists one row per indexed
    // column, so any count above 0 will do; SQLite has one row per index or none.
    auto has_index = [server](Session& s) {
        if (server) {
            return s.query_one("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                               "AND TABLE_NAME = 'sync_outbox' AND INDEX_NAME = 'ix_sync_outbox_synced_at'")
                       ->get_int(0) > 0;
        }
        return s.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'ix_sync_outbox_synced_at'")
            .has_value();
    };
    // The server needs the table name to drop an index, while SQLite finds it by name alone; the
    // identifier quotes differ too.
    in_session([server](Session& s) {
        s.connection().execute_script(server ? "DROP INDEX `ix_sync_outbox_synced_at` ON `sync_outbox`"
                                             : "DROP INDEX \"ix_sync_outbox_synced_at\"");
    });
    // Makes sure the index is really gone. Without this the check after the upgrade could pass on
    // an index that had never been dropped.
    ASSERT_FALSE(in_session(has_index));
    LogCapture logs;
    upgrade();
    EXPECT_TRUE(in_session(has_index));
    EXPECT_TRUE(logs.has("info schema index added: ix_sync_outbox_synced_at")) << logs.text();
}

// Supplies the backends that SchemaTest runs with; GoogleTest runs a TEST_P only for a suite that
// has been given its parameters.
TAVRIN_DB_TEST_SUITE(SchemaTest);

// --- Failures stop the start (SQLite, where they are easy to provoke) ---------------------------

TEST(SchemaFailure, FailedRenameStopsBeforeAnyTableIsCreated) {
    // The database starts without a schema, since the test needs the old invoice tables in their
    // place. SQLite keeps tables and indexes in one namespace, which is what makes the index below
    // block the rename.
    TestDatabase database(DbBackend::sqlite_plain, false);
    db::session_scope(*database.engine(), [](Session& s) {
        run(s, legacy_tables(Backend::sqlite));
        // An index already holds the new name, so the rename cannot happen.
        run(s, {"CREATE INDEX commercial_documents ON payments (id)"});
    });
    LogCapture logs;
    // The error has to reach the caller as well as the log, so that a program starting up does not
    // carry on with the old schema.
    EXPECT_THROW(db::init_db(*database.engine()), std::exception);
    EXPECT_NE(logs.text().find("error schema patches skipped: "), std::string::npos) << logs.text();
    db::session_scope(*database.engine(), [](Session& s) {
        // The old table is still there and not even an unrelated one such as sales was created.
        // Creating tables after a failed rename would put an empty commercial_documents beside the
        // old rows, and a later start would then take that one as the newer.
        EXPECT_TRUE(db::table_exists(s, "invoices"));
        EXPECT_FALSE(db::table_exists(s, "commercial_documents"));
        EXPECT_FALSE(db::table_exists(s, "sales"));
    });
}

// Here no rename is involved: the failure comes from adding a column, and it must end init_db just
// the same.
TEST(SchemaFailure, FailedPatchFailsInitDb) {
    TestDatabase database(DbBackend::sqlite_plain, false);
    // SQLite column names ignore case: "PREFIX" is not listed as "prefix", yet adding it fails.
    db::session_scope(*database.engine(), [](Session& s) {
        run(s, {"CREATE TABLE document_sequences (id INTEGER NOT NULL PRIMARY KEY, organization_id INTEGER NOT NULL, "
                "doc_type VARCHAR(20) NOT NULL, next_number INTEGER NOT NULL, PREFIX TEXT NOT NULL DEFAULT '')"});
    });
    LogCapture logs;
    EXPECT_THROW(db::init_db(*database.engine()), tavrin::db::DbError);
    EXPECT_NE(logs.text().find("error schema patches skipped: "), std::string::npos) << logs.text();
}

TEST(SchemaFailure, ProcessWideInitNeedsAConfiguredDatabase) {
    // Gives the test a data directory of its own for as long as it runs, so that a setting saved
    // elsewhere is not found. It has to be in place before init_db looks for one.
    tavrin::testing::ScopedDataDir data;
    // An engine left by an earlier test in the same process could be used again, and init_db would
    // then never get as far as missing the setting.
    db::reset_engine();
    try {
        db::init_db();
        // FAIL records the failure and returns from the test; in the usual setup it does not
        // throw, so the catch below does not see it.
        FAIL() << "init_db ran without a saved setting";
    } catch (const std::runtime_error& e) {
        // The exact text is checked, so code that recognises this message keeps working.
        EXPECT_STREQ(e.what(), "database_not_configured");
    }
}

// --- Older databases ----------------------------------------------------------------------------

// Every table as the oldest databases still in use have it: the columns before any was added
// to an existing table. Frozen: a column added to a model later is never listed here; it must
// carry the number of its upgrade step (Col::added), or the upgraded database below lacks it.
const std::vector<std::pair<std::string, std::string>>& oldest_tables() {
    // Each entry has a table name and its columns separated by spaces; types and keys are taken
    // from today's definitions. The tables are created from top to bottom, so one that others
    // refer to must stand above them. A text split over several literals needs a space at each
    // break: without it "tax_inclusive" and "default_tax_rate" would become one unknown name.
    static const std::vector<std::pair<std::string, std::string>> tables = {
        {"organizations", "id name address phone default_language base_currency_code receipt_footer tax_inclusive "
                          "default_tax_rate allow_negative_stock cashier_discount_limit manager_discount_limit "
                          "public_id created_at updated_at deleted_at"},
        {"locations", "id organization_id name is_default public_id created_at updated_at deleted_at"},
        {"roles", "id code name_key public_id created_at updated_at"},
        {"users", "id organization_id role_id username display_name pin_hash is_active public_id created_at "
                  "updated_at deleted_at"},
        {"user_permissions", "id user_id permission is_granted public_id created_at updated_at"},
        {"currencies", "id code symbol decimal_places is_base is_active created_at updated_at"},
        {"exchange_rates", "id currency_code rate_to_base effective_at created_by_id public_id created_at "
                           "updated_at"},
        {"categories", "id organization_id name is_active public_id created_at updated_at deleted_at"},
        {"taxes", "id organization_id code name rate is_default is_active public_id created_at updated_at "
                  "deleted_at"},
        {"products", "id organization_id category_id name sku barcode image_path sell_price_minor "
                     "cost_price_minor currency_code tax_rate track_stock low_stock_threshold is_active public_id "
                     "created_at updated_at deleted_at"},
        {"product_barcodes", "id organization_id product_id code public_id created_at updated_at deleted_at"},
        {"stock_balances", "id location_id product_id qty created_at updated_at"},
        {"stock_movements", "id location_id product_id reason_code qty_delta qty_after user_id reference_type "
                            "reference_id note cost_minor currency_code public_id created_at updated_at"},
        {"price_lists", "id organization_id code name is_active public_id created_at updated_at deleted_at"},
        {"customers", "id organization_id name phone email notes open_balance_minor is_walk_in is_active "
                      "public_id created_at updated_at deleted_at"},
        {"price_list_lines", "id organization_id price_list_id product_id price_minor public_id created_at "
                             "updated_at deleted_at"},
        {"promotions", "id organization_id code name promotion_type scope scope_id value starts_at ends_at "
                       "priority is_active public_id created_at updated_at deleted_at"},
        {"document_sequences", "id organization_id doc_type next_number"},
        {"shifts", "id organization_id location_id user_id opened_at closed_at opening_float_minor "
                   "counted_cash_minor expected_cash_minor difference_minor currency_code status note public_id "
                   "created_at updated_at"},
        {"sales", "id organization_id location_id number status cashier_id customer_id shift_id currency_code "
                  "exchange_rate_to_base subtotal_minor discount_minor tax_minor total_minor total_base_minor "
                  "void_reason note public_id created_at updated_at deleted_at"},
        {"sale_lines", "id sale_id product_id description qty unit_price_minor discount_minor tax_rate tax_minor "
                       "line_total_minor refunded_qty public_id created_at updated_at"},
        {"commercial_documents", "id organization_id number status customer_id created_by_id currency_code "
                                 "exchange_rate_to_base subtotal_minor discount_minor tax_minor total_minor "
                                 "total_base_minor note public_id created_at updated_at deleted_at"},
        {"payments", "id sale_id invoice_id method_code amount_minor currency_code tendered_minor change_minor "
                     "public_id created_at updated_at"},
        {"payment_methods", "id organization_id code name_key custom_name is_default is_active opens_drawer "
                            "sort_order public_id created_at updated_at deleted_at"},
        {"commercial_document_lines", "id commercial_document_id product_id description qty unit_price_minor "
                                      "discount_minor tax_rate tax_minor line_total_minor public_id created_at "
                                      "updated_at"},
        {"cash_movements", "id organization_id location_id shift_id user_id movement_type amount_minor "
                           "currency_code reason public_id created_at updated_at"},
        {"shift_figures", "id shift_id sales_count voided_count refunded_count refunds_minor subtotal_minor "
                          "discount_minor tax_minor total_sales_minor cash_out_minor cash_in_minor payments"},
        {"audit_logs", "id organization_id user_id action entity_type entity_id detail public_id created_at "
                       "updated_at"},
        {"app_settings", "id key value created_at updated_at"},
        {"sync_devices", "id device_id name token_hash organization_id last_seen_at is_active created_at "
                         "updated_at"},
        {"sync_outbox", "id entity public_id op created_at synced_at"},
        {"sync_cursors", "entity last_pulled_at last_pushed_at"},
        {"sync_id_map", "id entity public_id local_id"},
        {"pin_failures", "id name_key failures last_failure_at created_at updated_at"},
    };
    return tables;
}

bool contains(const Strings& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Splits at any whitespace, and several spaces in a row count as one. An empty text gives an empty
// list.
Strings words(const std::string& text) {
    Strings out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The table as it was made with only these columns (and the keys and indexes over them).
TableDef as_it_was(const TableDef& now, const Strings& columns) {
    // Works on a copy, because the definition passed in is the one the upgrade itself uses.
    TableDef t = now;
    // True only when every column of a key or index is among the old ones. An index over two
    // columns of which one came later is left out whole, not narrowed to the other.
    auto present = [&](const Strings& cols) {
        return std::all_of(cols.begin(), cols.end(), [&](const std::string& c) { return contains(columns, c); });
    };
    // A foreign key is recorded with its column and goes with it. The columns that stay keep their
    // current type, so this test covers missing columns, not changed types.
    std::erase_if(t.columns, [&](const db::Column& c) { return !contains(columns, c.name); });
    std::erase_if(t.indexes, [&](const db::Index& i) { return !present(i.columns); });
    std::erase_if(t.unique_keys, [&](const Strings& k) { return !present(k); });
    return t;
}

// Sorting makes an upgraded table comparable with a new one: patched columns stand at the end of
// the first and at their defined place in the second.
Strings sorted_columns(Session& s, const std::string& table) {
    Strings out = db::table_columns(s, table);
    std::sort(out.begin(), out.end());
    return out;
}

// For every model: a database made in the oldest form, once upgraded, has the columns a new
// database has.
TEST_P(SchemaTest, AnUpgradedOlderDatabaseEndsWithTheColumnsOfANewOne) {
    in_session([](Session& s) {
        for (const auto& [name, columns] : oldest_tables()) {
            // Stays null when the model no longer has a table of this name, which the assertion
            // below reports instead of letting it be dereferenced.
            const TableDef* now = nullptr;
            for (const TableDef* t : db::all_tables()) {
                if (t->name == name) now = t;
            }
            ASSERT_NE(now, nullptr) << name;
            const Strings old = words(columns);
            // The old list must be a subset of the model. Otherwise as_it_was would silently leave
            // out a misspelt or removed name, and the table would not be the one described.
            for (const auto& c : old) ASSERT_TRUE(now->has_column(c)) << name << "." << c;
            run(s, db::create_table_sql(as_it_was(*now, old), s.backend()));
        }
    });
    // Guards the test itself: had the old tables been built with the full set of columns, the
    // comparison below would pass without testing anything.
    EXPECT_FALSE(upgrade().patches_applied.empty());

    // A second database on the same backend, this time with its schema built on creation, serves
    // as the pattern. Comparing with it needs no list of expected columns here.
    TestDatabase fresh(GetParam());
    std::map<std::string, Strings> made_new;
    db::session_scope(*fresh.engine(), [&](Session& s) {
        for (const TableDef* t : db::all_tables()) made_new[t->name] = sorted_columns(s, t->name);
    }, db::Access::read);
    in_session([&](Session& s) {
        for (const TableDef* t : db::all_tables()) {
            // Two empty lists would compare equal, so a table missing from both databases has to
            // be caught separately.
            EXPECT_FALSE(made_new[t->name].empty()) << t->name;
            EXPECT_EQ(sorted_columns(s, t->name), made_new[t->name]) << t->name;
        }
    }, db::Access::read);
}

// --- Patch definitions --------------------------------------------------------------------------

// The steps already shipped keep their order (databases part-way through the upgrade carry on
// the same way); a later step only ever comes after them.
TEST(SchemaPatches, ShippedStepsKeepTheirOrder) {
    // The 45 steps in their fixed order, written as table.column. New steps need not be added for
    // the test to pass, but moving or removing one of these breaks it.
    const Strings shipped = words(
        "organizations.tax_id users.is_default organizations.expiry_sale_policy products.expiry_date "
        "products.expiry_warn_days organizations.logo_path organizations.footer_banner_path organizations.signature_path "
        "organizations.pdf_theme organizations.pdf_language products.tax_id products.sold_by products.uom products.plu "
        "customers.price_list_id sale_lines.price_list_id sale_lines.promotion_id promotions.buy_qty promotions.get_qty "
        "customers.address customers.tax_id payments.commercial_document_id commercial_documents.doc_type "
        "commercial_documents.posted_by_id commercial_documents.posted_at commercial_documents.location_id "
        "commercial_documents.parent_document_id commercial_documents.source_sale_id commercial_documents.page_format "
        "commercial_documents.due_date commercial_documents.transport_load_at "
        "commercial_documents.transport_load_location commercial_documents.transport_carrier "
        "commercial_documents.transport_unload_at commercial_documents.transport_unload_location "
        "commercial_documents.void_reason commercial_document_lines.source_line_id commercial_document_lines.sold_by "
        "commercial_document_lines.track_stock commercial_document_lines.price_list_id "
        "commercial_document_lines.promotion_id commercial_document_lines.discount_mode "
        "commercial_document_lines.discount_percent document_sequences.prefix stock_balances.low_stock_threshold");
    Strings derived;
    for (const auto& p : db::schema_patches()) derived.push_back(std::string(p.table) + "." + std::string(p.column));
    // Must stop the test when there are too few steps, since the range taken next would otherwise
    // run past the end of derived.
    ASSERT_GE(derived.size(), shipped.size());
    // Compares only the first 45 steps. Whatever follows is free, which is how a new column can be
    // added without touching this test.
    EXPECT_EQ(Strings(derived.begin(), derived.begin() + static_cast<std::ptrdiff_t>(shipped.size())), shipped);
}

TEST(SchemaPatches, DefinitionsComeFromTheColumns) {
    // Pinned by hand: giving a model column an upgrade step of its own changes the number of
    // patches, and the figure has to be raised along with it.
    ASSERT_EQ(db::schema_patches().size(), 48u);
    for (const auto& p : db::schema_patches()) {
        // Tries every step on both backends, including those without an expected text below, so a
        // column whose definition cannot be derived is found here and not during an upgrade.
        EXPECT_NO_THROW(db::patch_definition(p, Backend::mysql)) << p.table << "." << p.column;
        EXPECT_NO_THROW(db::patch_definition(p, Backend::sqlite)) << p.table << "." << p.column;
    }
    // One patch step and the exact column definition it must yield on each backend.
    struct Case {
        db::SchemaPatch patch;
        const char* mysql;
        const char* sqlite;
    };
    // The cases cover the kinds of column: SQLite gets TEXT for VARCHAR(40) and INTEGER for
    // TINYINT(1), and DATETIME(6) loses its precision there. A nullable column has no default,
    // while a NOT NULL one needs it to fill the rows already stored. These defaults belong to the
    // patch only; the first test checks that new tables have none.
    const Case cases[] = {
        {{"organizations", "tax_id"}, "VARCHAR(40) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"},
        {{"users", "is_default"}, "TINYINT(1) NOT NULL DEFAULT 0", "INTEGER NOT NULL DEFAULT 0"},
        {{"organizations", "expiry_sale_policy"}, "VARCHAR(16) NOT NULL DEFAULT 'warn'", "TEXT NOT NULL DEFAULT 'warn'"},
        {{"products", "expiry_date"}, "DATE NULL", "DATE NULL"},
        {{"products", "expiry_warn_days"}, "INT NOT NULL DEFAULT 30", "INTEGER NOT NULL DEFAULT 30"},
        {{"organizations", "logo_path"}, "VARCHAR(500) NULL", "TEXT NULL"},
        {{"customers", "address"}, "TEXT NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"},
        {{"commercial_documents", "posted_at"}, "DATETIME(6) NULL", "DATETIME NULL"},
        {{"commercial_documents", "doc_type"}, "VARCHAR(20) NOT NULL DEFAULT 'invoice'",
         "TEXT NOT NULL DEFAULT 'invoice'"},
        {{"commercial_document_lines", "track_stock"}, "TINYINT(1) NOT NULL DEFAULT 1", "INTEGER NOT NULL DEFAULT 1"},
        {{"document_sequences", "prefix"}, "VARCHAR(64) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"},
        {{"commercial_document_lines", "discount_mode"}, "VARCHAR(10) NOT NULL DEFAULT 'amount'",
         "TEXT NOT NULL DEFAULT 'amount'"},
        {{"stock_balances", "low_stock_threshold"}, "INT NULL", "INTEGER NULL"},
    };
    // The texts are compared character by character, so spacing and the quotes around a default
    // count too.
    for (const auto& c : cases) {
        EXPECT_EQ(db::patch_definition(c.patch, Backend::mysql), c.mysql) << c.patch.table << "." << c.patch.column;
        EXPECT_EQ(db::patch_definition(c.patch, Backend::sqlite), c.sqlite) << c.patch.table << "." << c.patch.column;
    }
}

}  // namespace
