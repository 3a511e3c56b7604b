// Creating the tables and upgrading databases written by earlier versions in place: the rename
// of the legacy invoice tables and the added columns. Every step looks before it changes
// anything, so it runs on every start and does nothing on an up-to-date database.
#pragma once

#include "tavrin/db/base.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::db {

// --- DDL, derived from the table definitions ---------------------------------------------------

// The column type as created on the backend (SQLite: INTEGER, VARCHAR(n), TEXT, BOOLEAN,
// NUMERIC(p,s), DATE, DATETIME; server: INT, VARCHAR(n), TEXT, TINYINT(1), NUMERIC(p,s),
// DATE, DATETIME(6)).
std::string sql_type(const Column& column, Backend backend);

// CREATE TABLE (with its keys and references; on the server also its indexes, InnoDB,
// utf8mb4/utf8mb4_unicode_ci) and, on SQLite, the CREATE INDEX statements after it.
std::vector<std::string> create_table_sql(const TableDef& table, Backend backend);

// --- Added columns ------------------------------------------------------------------------------

struct SchemaPatch {
    std::string_view table;
    std::string_view column;
};

// The columns added to older databases, in the order they are applied: every column of the
// table definitions marked with the upgrade step that added it (Column::added_in), by step.
// Throws std::logic_error when two columns claim the same step.
const std::vector<SchemaPatch>& schema_patches();

// The column definition that ADD COLUMN uses, from the column's own definition: its type
// (on SQLite texts as TEXT and truth values as INTEGER), NULL, or NOT NULL with the column's
// default as a database default so existing rows get it.
std::string patch_definition(const SchemaPatch& patch, Backend backend);

// --- Inspection ---------------------------------------------------------------------------------

bool table_exists(Session& session, std::string_view table);
// The column names of a table in their order; empty when the table does not exist.
std::vector<std::string> table_columns(Session& session, std::string_view table);
bool column_exists(Session& session, std::string_view table, std::string_view column);
// Does the table have an index or unique key of this name?
bool index_exists(Session& session, std::string_view table, std::string_view index);

// --- Steps --------------------------------------------------------------------------------------

// Renames "invoices" and "invoice_lines" to the document tables, the lines' invoice_id to
// commercial_document_id (on SQLite by rebuilding the table, which keeps its rows), links
// legacy payments to their documents and turns the old statuses "sent" and "paid" into
// "posted". Each step is guarded on its own, so an interrupted upgrade completes on the next
// start. Returns what it did ("invoices -> commercial_documents", ...).
std::vector<std::string> migrate_legacy_invoices(Session& session);

// Creates every table that does not exist yet, in dependency order; returns their names.
std::vector<std::string> create_missing_tables(Session& session);

// Adds every missing patch column; returns "table.column" of each one added.
std::vector<std::string> apply_schema_patches(Session& session);

struct SchemaChanges {
    std::vector<std::string> migrations;
    std::vector<std::string> tables_created;
    std::vector<std::string> patches_applied;
    bool empty() const { return migrations.empty() && tables_created.empty() && patches_applied.empty(); }
};

// The three steps, each in its own unit of work. On SQLite each step is one transaction; on
// the server every DDL statement commits on its own, so a failure leaves the statements before
// it in place (the guards make the next start carry on from there). A failed rename or patch
// is logged at error level on "tavrin.db" and passed on, as is a failure to create a table:
// the program never runs on a half-upgraded schema, nor creates empty document tables beside
// legacy ones it could not rename.
SchemaChanges upgrade_schema(Engine& engine);

// upgrade_schema on this engine.
void init_db(Engine& engine);
// upgrade_schema on the process-wide engine (fails with "database_not_configured" when there
// is none and the saved setting is not configured).
void init_db();

}  // namespace tavrin::db
