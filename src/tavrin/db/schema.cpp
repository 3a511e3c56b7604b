/*
 * Turns the table definitions into DDL for both backends and brings an existing database up to
 * them. upgrade_schema runs the steps in a fixed order, each in its own session scope: rename the
 * legacy tables, drop an outdated pin_failures, create what is missing, seed stock_coverage, add
 * columns, then add indexes. Renaming has to come before creating, because an empty
 * commercial_documents would make the rename's guard skip the legacy table. What is still to do is
 * read from the database's own catalog, through table_exists, column_exists and index_exists.
 * SQLite and the server differ in types, in where indexes are declared and in how a column is
 * renamed, so most helpers branch on the backend.
 */
#include "tavrin/db/schema.hpp"

#include "tavrin/db/long_work.hpp"
#include "tavrin/logging_setup.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>

namespace tavrin::db {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.db"); }

std::string q(Backend b, std::string_view name) { return quote_identifier(b, name); }

// An empty list gives an empty string, which would put bare parentheses into the SQL; the rebuild
// below tests for that before it writes target columns or index columns.
std::string quoted_list(Backend b, const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) {
        if (!s.empty()) s += ", ";
        s += q(b, n);
    }
    return s;
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// DDL takes no bound values; everything spliced into it is a name or a constant of ours.
void ddl(Session& s, const std::string& sql) { s.connection().execute_script(sql); }

// A constant default as an SQL literal.
std::string literal(const Value& v) {
    // A truth value becomes 1 or 0, which fits the TINYINT(1) or INTEGER that patch_definition
    // gives a boolean column.
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (const auto* d = std::get_if<utils::Decimal>(&v)) return d->to_string();
    if (const auto* t = std::get_if<std::string>(&v)) {
        std::string out = "'";
        for (char c : *t) {
            // A quote inside the text is doubled so it does not end the literal: O'Neil becomes
            // 'O''Neil'.
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }
    // Any other kind of value ends here, and since the definition is built before its ALTER TABLE
    // is sent, the table is still untouched.
    throw std::logic_error("no SQL literal for this default");
}

// --- SQLite table rebuild (it has no RENAME COLUMN) --------------------------------------------

std::string renamed(const std::string& name, std::string_view from, std::string_view to) {
    return name == from ? std::string(to) : name;
}

// Rebuilds `table` with column `from` named `to`, keeping every row, the key, NOT NULL, the
// defaults, the references (a reference to `old_target` now names `new_target`) and the
// indexes. Runs inside the caller's transaction: create the new table, copy, drop, rename.
void sqlite_rename_column(Session& s, const std::string& table, std::string_view from, std::string_view to,
                          std::string_view old_target, std::string_view new_target) {
    const Backend b = Backend::sqlite;
    const std::string temp = table + "__rebuild";
    auto info = s.query("PRAGMA table_info(" + q(b, table) + ")");
    // SQLite answers table_info for an unknown table with no rows instead of an error, so without
    // this check the rebuild would go on with an empty column list.
    if (info.empty()) throw std::runtime_error("table " + table + " has no columns");

    std::vector<std::string> old_names;
    std::vector<std::string> new_names;
    std::vector<std::pair<std::int64_t, std::string>> key;  // (position in key, new name)
    std::vector<std::string> defs;
    for (const Row& r : info) {
        const std::string name = r.get_text("name");
        const std::string nn = renamed(name, from, to);
        old_names.push_back(name);
        new_names.push_back(nn);
        std::string def = q(b, nn);
        // The declared type is copied as the database holds it, not derived from the table
        // definition; SQLite also allows a column without a type.
        if (auto type = r.get_opt_text("type"); type && !type->empty()) def += " " + *type;
        if (r.get_int("notnull") != 0) def += " NOT NULL";
        // dflt_value is already SQL text, with the quotes of a string default included, so it is
        // spliced in as it is and must not be quoted again.
        if (auto dflt = r.get_opt_text("dflt_value")) def += " DEFAULT " + *dflt;
        defs.push_back(std::move(def));
        // pk is 0 for a column outside the key and otherwise its position in the key, counted from
        // 1.
        if (const auto pk = r.get_int("pk"); pk > 0) key.emplace_back(pk, nn);
    }
    // Rows arrive in column order, which need not be key order: a key (b, a) over columns a, b
    // arrives as (2, a), (1, b) and is sorted back to b, a.
    std::sort(key.begin(), key.end());
    if (key.size() == 1) {
        // On the column itself, so an INTEGER key stays the row id.
        for (std::size_t i = 0; i < new_names.size(); ++i) {
            if (new_names[i] == key.front().second) defs[i] += " PRIMARY KEY";
        }
    } else if (key.size() > 1) {
        std::vector<std::string> cols;
        for (const auto& [pos, n] : key) cols.push_back(n);
        defs.push_back("PRIMARY KEY (" + quoted_list(b, cols) + ")");
    }

    // References, one constraint per id (several rows for a reference over several columns).
    auto fks = s.query("PRAGMA foreign_key_list(" + q(b, table) + ")");
    std::map<std::int64_t, std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> refs;
    for (const Row& r : fks) {
        // The first row of an id creates its empty entry and later rows append to it, so a
        // reference over two columns ends up as one constraint with two column pairs.
        auto& [target, cols, target_cols] = refs[r.get_int("id")];
        target = r.get_text("table");
        if (target == old_target) target = new_target;
        cols.push_back(renamed(r.get_text("from"), from, to));
        // The "to" column is null when the reference was declared without target columns, meaning
        // the target's primary key; the list then stays empty and the clause is left out below.
        if (auto tc = r.get_opt_text("to")) target_cols.push_back(*tc);
    }
    for (const auto& [id, ref] : refs) {
        const auto& [target, cols, target_cols] = ref;
        std::string c = "FOREIGN KEY (" + quoted_list(b, cols) + ") REFERENCES " + q(b, target);
        if (!target_cols.empty()) c += " (" + quoted_list(b, target_cols) + ")";
        defs.push_back(std::move(c));
    }

    // Unique constraints go into the new table; created indexes are made again afterwards.
    std::vector<std::string> indexes;
    for (const Row& r : s.query("PRAGMA index_list(" + q(b, table) + ")")) {
        const std::string origin = r.get_opt_text("origin").value_or("c");
        // The primary key was already written into the column definitions above; repeating it
        // would add a second, redundant constraint.
        if (origin == "pk") continue;
        const std::string name = r.get_text("name");
        std::vector<std::pair<std::int64_t, std::string>> parts;
        for (const Row& c : s.query("PRAGMA index_info(" + q(b, name) + ")")) {
            // SQLite reports no name for an index part that is not a plain column; it becomes an
            // empty string here, which the check after the loop looks for.
            parts.emplace_back(c.get_int("seqno"), renamed(c.get_opt_text("name").value_or(""), from, to));
        }
        // The order of columns is part of an index: one on (a, b) serves other lookups than one on
        // (b, a).
        std::sort(parts.begin(), parts.end());
        std::vector<std::string> cols;
        for (const auto& [pos, n] : parts) cols.push_back(n);
        if (cols.empty() || contains(cols, "")) continue;  // an index on an expression
        const bool unique = r.get_int("unique") != 0;
        // The index behind a UNIQUE constraint carries a name reserved by SQLite, which CREATE
        // INDEX would refuse, so it is written as a constraint again.
        if (origin == "u") {
            defs.push_back("UNIQUE (" + quoted_list(b, cols) + ")");
        } else {
            // Index names are unique within a SQLite database and the old table still holds this
            // one, so the statement is kept until that table has been dropped.
            indexes.push_back(std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + q(b, name) + " ON " +
                              q(b, table) + " (" + quoted_list(b, cols) + ")");
        }
    }

    // The columns were put into defs before the key, reference and unique constraints, as CREATE
    // TABLE requires.
    std::string create = "CREATE TABLE " + q(b, temp) + " (";
    for (std::size_t i = 0; i < defs.size(); ++i) create += (i == 0 ? "" : ", ") + defs[i];
    create += ")";
    ddl(s, create);
    // Both name lists come from the same rows in the same order, so the values of invoice_id land
    // in commercial_document_id although the names differ.
    ddl(s, "INSERT INTO " + q(b, temp) + " (" + quoted_list(b, new_names) + ") SELECT " + quoted_list(b, old_names) +
               " FROM " + q(b, table));
    // Dropping the old table frees its name for the rename and takes its indexes with it; the copy
    // above must be complete by then.
    ddl(s, "DROP TABLE " + q(b, table));
    ddl(s, "ALTER TABLE " + q(b, temp) + " RENAME TO " + q(b, table));
    for (const auto& sql : indexes) ddl(s, sql);
}

}  // namespace

// --- DDL ----------------------------------------------------------------------------------------

std::string sql_type(const Column& c, Backend b) {
    const bool my = b == Backend::mysql;
    switch (c.type) {
        // The wide mark matters on the server alone, since a SQLite INTEGER holds 64 bits anyway.
        case ColumnType::integer: return my ? (c.wide ? "BIGINT" : "INT") : "INTEGER";
        case ColumnType::text: return "VARCHAR(" + std::to_string(c.length) + ")";
        case ColumnType::long_text: return "TEXT";
        case ColumnType::boolean: return my ? "TINYINT(1)" : "BOOLEAN";
        case ColumnType::decimal:
            return "NUMERIC(" + std::to_string(c.precision) + ", " + std::to_string(c.scale) + ")";
        case ColumnType::date: return "DATE";
        // The (6) keeps microseconds; a plain DATETIME on the server stores whole seconds.
        case ColumnType::datetime: return my ? "DATETIME(6)" : "DATETIME";
    }
    throw std::logic_error("unknown column type");
}

std::vector<std::string> create_table_sql(const TableDef& t, Backend b) {
    const bool my = b == Backend::mysql;
    std::vector<std::string> parts;
    for (const Column& c : t.columns) {
        std::string def = q(b, c.name) + " " + sql_type(c, b);
        if (my && !c.collation.empty()) def += " COLLATE " + c.collation;
        def += c.nullable ? (my ? " NULL" : "") : " NOT NULL";
        if (c.primary_key) {
            // SQLite needs no such word: a single INTEGER PRIMARY KEY is the row id there and
            // numbers itself.
            if (my && c.is_assigned_key()) def += " AUTO_INCREMENT";
            def += " PRIMARY KEY";
        }
        parts.push_back(std::move(def));
    }
    // A definition uses either this list or a column's own primary_key mark; with both, the
    // statement would declare two primary keys and be refused.
    if (!t.primary_key.empty()) parts.push_back("PRIMARY KEY (" + quoted_list(b, t.primary_key) + ")");
    std::vector<std::string> after;
    for (const Index& ix : t.indexes) {
        const bool multi = ix.columns.size() > 1;
        if (my) {
            // On the server the indexes are part of CREATE TABLE. DDL commits statement by
            // statement there, so a table never exists without its unique keys, which
            // add_missing_indexes would not supply later.
            parts.push_back(std::string(ix.unique ? "UNIQUE KEY " : "KEY ") + q(b, ix.name) + " (" +
                            quoted_list(b, ix.columns) + ")");
        } else if (multi && ix.unique) {
            // A unique key over several columns becomes a table constraint on SQLite, while one
            // over a single column becomes a unique index created after the table.
            parts.push_back("CONSTRAINT " + q(b, ix.name) + " UNIQUE (" + quoted_list(b, ix.columns) + ")");
        } else {
            after.push_back(std::string(ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
                            q(b, ix.name) +
                            " ON " + q(b, t.name) + " (" + quoted_list(b, ix.columns) + ")");
        }
    }
    for (const Column& c : t.columns) {
        if (!c.is_foreign_key()) continue;
        // The table's name is part of the constraint's name because InnoDB wants these names
        // unique across the whole database, not just within a table.
        parts.push_back("CONSTRAINT " + q(b, "fk_" + t.name + "_" + c.name) + " FOREIGN KEY (" + q(b, c.name) +
                        ") REFERENCES " + q(b, c.fk_table) + " (" + q(b, c.fk_column) + ")");
    }
    // Another till starting on the same fresh server database may have just made it.
    std::string create = "CREATE TABLE IF NOT EXISTS " + q(b, t.name) + " (\n  ";
    for (std::size_t i = 0; i < parts.size(); ++i) create += (i == 0 ? "" : ",\n  ") + parts[i];
    create += "\n)";
    // Rows are then stored by their listed key. A table whose single INTEGER key is the row id
    // must not get this, as it would lose the automatic numbering.
    if (!my && !t.primary_key.empty()) create += " WITHOUT ROWID";
    // This collation covers the text columns that name none of their own; a COLLATE on the column,
    // written above, takes precedence.
    if (my) create += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=" + (t.collation.empty() ? std::string("utf8mb4_unicode_ci") : t.collation);
    std::vector<std::string> out;
    // The table's statement goes first because the index statements after it name the table.
    out.push_back(std::move(create));
    for (auto& a : after) out.push_back(std::move(a));
    return out;
}

// --- Patches ------------------------------------------------------------------------------------

const std::vector<SchemaPatch>& schema_patches() {
    // From the columns' own marks, in the order of their steps.
    static const std::vector<SchemaPatch> patches = [] {
        // The map sorts by step whatever the order of the tables: steps 7 and 2 met in that order
        // come out as 2, 7.
        std::map<int, SchemaPatch> by_step;
        for (const TableDef* t : all_tables()) {
            for (const Column& c : t->columns) {
                // Zero or less marks a column that belongs to no upgrade step, so it is never
                // patched in.
                if (c.added_in <= 0) continue;
                // try_emplace leaves an existing entry alone, so on a clash the iterator still
                // points at the first column and the message can name both. The patch holds views
                // into the table definitions, which must therefore outlive it.
                const auto [it, added] = by_step.try_emplace(c.added_in, SchemaPatch{t->name, c.name});
                if (!added) {
                    throw std::logic_error("upgrade step " + std::to_string(c.added_in) + " marks both " +
                                           std::string(it->second.table) + "." + std::string(it->second.column) +
                                           " and " + t->name + "." + c.name);
                }
            }
        }
        std::vector<SchemaPatch> out;
        for (const auto& [step, patch] : by_step) out.push_back(patch);
        return out;
    }();
    // The list is built on the first call and shared afterwards; if building it throws, nothing is
    // kept and the next call tries again.
    return patches;
}

std::string patch_definition(const SchemaPatch& patch, Backend b) {
    const TableDef* table = nullptr;
    for (const TableDef* t : all_tables()) {
        if (t->name == patch.table) table = t;
    }
    if (table == nullptr) throw std::logic_error("patch of unknown table " + std::string(patch.table));
    const Column& c = table->column(patch.column);
    std::string type;
    if (b == Backend::mysql) {
        type = sql_type(c, b);
    } else {
        // SQLite treats VARCHAR(n) and TEXT alike when storing values, so an added text column
        // holds the same as one created with its table.
        switch (c.type) {
            case ColumnType::text:
            case ColumnType::long_text: type = "TEXT"; break;
            case ColumnType::integer:
            case ColumnType::boolean: type = "INTEGER"; break;
            default: type = sql_type(c, b); break;
        }
    }
    if (c.nullable) return type + " NULL";
    // Existing rows need a value for a NOT NULL column, and one computed per row cannot be written
    // as a database default, so such a definition is refused.
    if (c.default_value.kind != ColumnDefault::Kind::constant) {
        throw std::logic_error("patch column " + table->name + "." + c.name + " needs a constant default");
    }
    // For a boolean column with the default true this gives "INTEGER NOT NULL DEFAULT 1" on SQLite
    // and "TINYINT(1) NOT NULL DEFAULT 1" on the server.
    return type + " NOT NULL DEFAULT " + literal(c.default_value.constant);
}

// --- Inspection ---------------------------------------------------------------------------------

bool table_exists(Session& s, std::string_view table) {
    if (s.backend() == Backend::sqlite) {
        return s.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(table)})
            .has_value();
    }
    // DATABASE() limits the search to the connected database, so a table of the same name
    // elsewhere on the server does not count; with no database chosen the count is 0.
    auto row = s.query_one(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {std::string(table)});
    return row && row->get_int(0) > 0;
}

std::vector<std::string> table_columns(Session& s, std::string_view table) {
    std::vector<std::string> out;
    if (s.backend() == Backend::sqlite) {
        for (const Row& r : s.query("PRAGMA table_info(" + q(Backend::sqlite, table) + ")")) {
            out.push_back(r.get_text("name"));
        }
        return out;
    }
    for (const Row& r : s.query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                                "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                                {std::string(table)})) {
        out.push_back(r.get_text(0));
    }
    return out;
}

bool column_exists(Session& s, std::string_view table, std::string_view column) {
    if (s.backend() == Backend::sqlite) return contains(table_columns(s, table), column);
    auto row = s.query_one(
        "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
        "AND COLUMN_NAME = ?",
        {std::string(table), std::string(column)});
    return row && row->get_int(0) > 0;
}

// --- Steps --------------------------------------------------------------------------------------

std::vector<std::string> migrate_legacy_invoices(Session& s) {
    const Backend b = s.backend();
    const bool my = b == Backend::mysql;
    std::vector<std::string> done;

    // With both tables present nothing is renamed, so neither one is overwritten.
    if (table_exists(s, "invoices") && !table_exists(s, "commercial_documents")) {
        ddl(s, "ALTER TABLE " + q(b, "invoices") + " RENAME TO " + q(b, "commercial_documents"));
        log()->info("schema migration: invoices -> commercial_documents");
        done.emplace_back("invoices -> commercial_documents");
    }

    // Remembers the rename so that it is reported once, after the column step, as a single entry
    // covering table and column.
    bool lines_renamed = false;
    if (table_exists(s, "invoice_lines") && !table_exists(s, "commercial_document_lines")) {
        ddl(s, "ALTER TABLE " + q(b, "invoice_lines") + " RENAME TO " + q(b, "commercial_document_lines"));
        lines_renamed = true;
    }
    if (table_exists(s, "commercial_document_lines")) {
        const auto cols = table_columns(s, "commercial_document_lines");
        if (contains(cols, "invoice_id") && !contains(cols, "commercial_document_id")) {
            if (my) {
                // CHANGE replaces the whole column definition; without the repeated NOT NULL the
                // column would become nullable.
                ddl(s, "ALTER TABLE " + q(b, "commercial_document_lines") + " CHANGE " + q(b, "invoice_id") + " " +
                           q(b, "commercial_document_id") + " INT NOT NULL");
            } else {
                // The documents table was renamed above, so the rebuilt lines table can refer to
                // it by its new name.
                sqlite_rename_column(s, "commercial_document_lines", "invoice_id", "commercial_document_id",
                                     "invoices", "commercial_documents");
            }
            if (!lines_renamed) {
                // An earlier upgrade renamed the table but stopped before its column.
                log()->info("schema migration: commercial_document_lines.invoice_id -> commercial_document_id");
                done.emplace_back("commercial_document_lines.invoice_id -> commercial_document_id");
            }
        }
    }
    if (lines_renamed) {
        log()->info("schema migration: invoice_lines -> commercial_document_lines");
        done.emplace_back("invoice_lines -> commercial_document_lines");
    }

    if (table_exists(s, "payments")) {
        const auto cols = table_columns(s, "payments");
        if (!contains(cols, "commercial_document_id")) {
            // The column is added here because the UPDATE below fills it, long before the general
            // patches run; it allows NULL for payments that have no document.
            ddl(s, "ALTER TABLE " + q(b, "payments") + " ADD COLUMN " + q(b, "commercial_document_id") +
                       (my ? " INT NULL" : " INTEGER NULL"));
            done.emplace_back("payments.commercial_document_id added");
        }
        if (contains(cols, "invoice_id")) {
            // The old invoice ids can be copied because the documents kept theirs through the
            // rename. A link that is already set stays: invoice_id 7 fills a link that is NULL or
            // 0, but leaves a link of 9 alone.
            const auto n = s.execute(
                "UPDATE " + q(b, "payments") + " SET " + q(b, "commercial_document_id") + " = " + q(b, "invoice_id") +
                " WHERE " + q(b, "invoice_id") + " IS NOT NULL AND (" + q(b, "commercial_document_id") +
                " IS NULL OR " + q(b, "commercial_document_id") + " = 0)");
            if (n > 0) done.push_back("payments linked to documents: " + std::to_string(n));
        }
    }

    if (table_exists(s, "commercial_documents")) {
        // Rows turned to 'posted' no longer match the condition, so a second run finds nothing
        // left to do.
        const auto n = s.execute("UPDATE " + q(b, "commercial_documents") + " SET " + q(b, "status") +
                                 " = 'posted' WHERE " + q(b, "status") + " IN ('sent', 'paid')");
        if (n > 0) done.push_back("documents sent/paid -> posted: " + std::to_string(n));
    }
    return done;
}

bool index_exists(Session& s, std::string_view table, std::string_view index) {
    if (s.backend() == Backend::sqlite) {
        // The table is not part of this lookup because an index name occurs once in a SQLite
        // database.
        return s.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {std::string(index)})
            .has_value();
    }
    // STATISTICS holds a row for every column of an index, so a two-column index counts 2; hence
    // the test for more than zero.
    auto row = s.query_one(
        "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
        "AND INDEX_NAME = ?",
        {std::string(table), std::string(index)});
    return row && row->get_int(0) > 0;
}

namespace {

// Plain indexes added to a table after it was first created reach older databases here; unique
// keys are never added afterwards (existing rows could break them).
void add_missing_indexes(Session& s, const TableDef& t) {
    const Backend b = s.backend();
    for (const Index& ix : t.indexes) {
        if (ix.unique || index_exists(s, t.name, ix.name)) continue;
        ddl(s, "CREATE INDEX " + q(b, ix.name) + " ON " + q(b, t.name) + " (" + quoted_list(b, ix.columns) + ")");
        log()->info("schema index added: {}", ix.name);
    }
}

}  // namespace

std::vector<std::string> create_missing_tables(Session& s) {
    std::vector<std::string> created;
    for (const TableDef* t : all_tables()) {
        // A table that exists is not compared with its definition; missing columns and plain
        // indexes are left to apply_schema_patches and add_missing_indexes.
        if (table_exists(s, t->name)) continue;
        for (const auto& sql : create_table_sql(*t, s.backend())) ddl(s, sql);
        created.push_back(t->name);
    }
    return created;
}

std::vector<std::string> apply_schema_patches(Session& s) {
    const Backend b = s.backend();
    std::vector<std::string> applied;
    for (const SchemaPatch& p : schema_patches()) {
        // A table just made by create_missing_tables already has its marked columns, so a new
        // database passes through here without changes.
        if (column_exists(s, p.table, p.column)) continue;
        ddl(s, "ALTER TABLE " + q(b, p.table) + " ADD COLUMN " + q(b, p.column) + " " + patch_definition(p, b));
        log()->info("schema patch applied: {}.{}", p.table, p.column);
        // The subquery finds nothing when the product is deleted, inactive, not tracked, or
        // belongs to another organization than the location, and the threshold is then NULL. The
        // two bound values stand for is_active and track_stock.
        if (std::string_view(p.table) == "stock_balances" && std::string_view(p.column) == "low_stock_threshold") {
            // The balances' copy of their product's threshold, while it counts toward low stock.
            s.execute("UPDATE stock_balances SET low_stock_threshold = (SELECT p.low_stock_threshold FROM products p,"
                      " locations l WHERE l.id = stock_balances.location_id AND p.id = stock_balances.product_id"
                      " AND p.organization_id = l.organization_id AND p.deleted_at IS NULL AND p.is_active = ?"
                      " AND p.track_stock = ?)",
                      {true, true});
        }
        applied.push_back(std::string(p.table) + "." + std::string(p.column));
    }
    return applied;
}

SchemaChanges upgrade_schema(Engine& engine) {
    // A column or an index added to a large table keeps the server busy past one read's time.
    const LongWork work(WORK_SCHEMA_UPGRADE);
    SchemaChanges changes;
    try {
        changes.migrations = session_scope(engine, [](Session& s) { return migrate_legacy_invoices(s); });
    } catch (const std::exception& e) {
        log()->error("schema patches skipped: {}", e.what());
        throw;
    }
    // The PIN failures were first kept by the name as typed, then by an unkeyed digest counted
    // alike on every till; the table is made again, which loses no more than the wait of names that failed
    // lately.
    session_scope(engine, [&changes](Session& s) {
        // The reset_round column tells the current form of the table from the older ones. The drop
        // must come before the tables are created, since that step makes the new one.
        if (table_exists(s, "pin_failures") && !column_exists(s, "pin_failures", "reset_round")) {
            ddl(s, "DROP TABLE " + q(s.backend(), "pin_failures"));
            log()->info("schema migration: pin_failures made again, keyed by digest");
            changes.migrations.emplace_back("pin_failures renewed");
        }
    });
    changes.tables_created = session_scope(engine, [](Session& s) { return create_missing_tables(s); });
    // The coverage number starts anywhere, so a number remembered from one database never
    // matches another's by chance (a process may open several).
    session_scope(engine, [](Session& s) {
        // A number already drawn is kept, so later starts leave it alone; the table itself was
        // made in the step before.
        if (!s.query("SELECT 1 FROM stock_coverage LIMIT 1").empty()) return;
        std::random_device seed;
        // random_device yields 32 bits a call, so two calls fill the upper and lower half of the
        // 64-bit seed.
        std::mt19937_64 draw((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
        // Shifting a 64-bit draw by 34 leaves 30 bits, 0 to 1,073,741,823, and adding one makes
        // the start 1 to 1,073,741,824, never zero.
        const auto start = static_cast<std::int64_t>(draw() >> 34) + 1;  // leaves a billion moves to the column's end
        s.execute("INSERT INTO stock_coverage (generation) VALUES (?)", {start});
    });
    try {
        changes.patches_applied = session_scope(engine, [](Session& s) { return apply_schema_patches(s); });
        // After the patches, so an index can name a column a patch has just added.
        session_scope(engine, [](Session& s) {
            for (const TableDef* t : all_tables()) add_missing_indexes(s, *t);
        });
    } catch (const std::exception& e) {
        log()->error("schema patches skipped: {}", e.what());
        throw;
    }
    return changes;
}

void init_db(Engine& engine) { upgrade_schema(engine); }

// The shared pointer from get_engine lives until the call returns, so the engine survives the
// upgrade even if another thread replaces the process-wide one meanwhile.
void init_db() { init_db(*get_engine()); }

}  // namespace tavrin::db
