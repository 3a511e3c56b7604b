// The stored-record base: one declarative definition per table (columns, keys, defaults), from
// which the DDL of both backends, the row mapping and the sync records are derived, and the
// generic row operations every service uses.
#pragma once

#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::db {

enum class ColumnType { integer, text, long_text, boolean, decimal, date, datetime };

std::string_view to_string(ColumnType type);

// The value the data layer fills in when a row is created without the column. The created
// tables carry no database-level defaults.
struct ColumnDefault {
    enum class Kind {
        none,      // must be given (or the column is nullable / the assigned key)
        constant,  // `constant`
        new_uuid,  // a fresh version-4 UUID text
        now,       // utcnow(), the same instant for every such column of one insert
    };
    Kind kind = Kind::none;
    Value constant;

    bool has_value() const { return kind != Kind::none; }
    Value make(const DateTime& now) const;
};

struct Column {
    std::string name;
    ColumnType type = ColumnType::integer;
    int length = 0;     // text(n)
    int precision = 0;  // decimal(p, s)
    int scale = 0;
    bool nullable = false;
    bool primary_key = false;
    bool unique = false;   // a unique index on this one column
    bool indexed = false;  // an ordinary index on this one column
    std::string fk_table;  // foreign key target; empty when none (never with delete rules)
    std::string fk_column;
    ColumnDefault default_value;
    bool on_update_now = false;  // set to utcnow() by every update through the data layer
    bool wide = false;           // integer: 64 bits on the server too (BIGINT)
    std::string collation;       // server: this column's collation, when not the table's
    // Databases made before the column existed gain it on their next start (ADD COLUMN): the
    // number orders those steps, each once, so every older database upgrades the same way. 0 for
    // a column its table has always had.
    int added_in = 0;

    bool is_foreign_key() const { return !fk_table.empty(); }
    // The database assigns it (the integer key).
    bool is_assigned_key() const { return primary_key && type == ColumnType::integer; }
};

// Whether and how the rows of a table travel between tills; the sync registry is built from it.
enum class SyncTravel {
    none,       // stays in its own database
    both_ways,  // a terminal pushes its own changes and pulls the host's
    from_host,  // pulled from the host only: a terminal never queues its own changes
    to_host,    // pushed by a terminal to the host only, never pulled (the shop's audit trail)
};

// A named index or unique key.
struct Index {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct TableDef {
    std::string name;   // table name, e.g. "sale_lines"
    std::string model;  // model name, e.g. "SaleLine"
    // The model's own columns in order, then public_id, created_at, updated_at, deleted_at as
    // far as the table carries them.
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> unique_keys;  // multi-column unique keys
    // Every index and unique key of the table (single-column ones from the column flags, then
    // the multi-column unique keys), with its name.
    std::vector<Index> indexes;
    bool has_public_id = false;
    bool has_timestamps = false;
    bool has_soft_delete = false;
    SyncTravel sync_travel = SyncTravel::none;
    // The column that names a row between tills ("public_id"; a currency's "code"); every
    // foreign key of a travelling table becomes a reference carried by the target's key.
    std::string sync_key;
    // A key over several columns, in order (a one-column key is the column's own flag). SQLite
    // then keeps the rows in key order (WITHOUT ROWID), as the server does.
    std::vector<std::string> primary_key;
    std::string collation;  // server: the table's collation, when not utf8mb4_unicode_ci

    bool travels() const { return sync_travel != SyncTravel::none; }
    const Column* find(std::string_view column) const;
    const Column& column(std::string_view column) const;  // throws std::out_of_range
    bool has_column(std::string_view column) const { return find(column) != nullptr; }
    const Column& key() const;  // the primary-key column
    bool has_integer_id() const { return key().is_assigned_key(); }
};

// Every table in dependency order (a table comes after the tables it references; this is the
// create order on the server). Defined with the models.
const std::vector<const TableDef*>& all_tables();

// The current UTC instant, to the microsecond.
DateTime utcnow();

// The values of one row (or the given columns of a row to be written), by column name, in the
// order they were set. Getters throw std::out_of_range for a column that is not in the record
// and std::invalid_argument for a value of the wrong kind; the non-optional ones also throw for
// null.
class Record {
public:
    using Entry = std::pair<std::string, Value>;

    Record() = default;
    Record(std::initializer_list<Entry> values);
    explicit Record(const TableDef* table) : table_(table) {}

    // The table whose row this is, when read or written through the table layer; decimals are
    // then quantised to their column's scale.
    const TableDef* table() const { return table_; }

    Record& set(std::string_view column, Value value);
    bool erase(std::string_view column);
    bool has(std::string_view column) const { return find(column) != nullptr; }
    const Value* find(std::string_view column) const;
    const Value& value(std::string_view column) const;
    const std::vector<Entry>& values() const { return values_; }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    bool is_null(std::string_view column) const;  // null or absent
    std::int64_t id() const { return get_int("id"); }

    std::int64_t get_int(std::string_view column) const;
    std::optional<std::int64_t> get_opt_int(std::string_view column) const;
    std::string get_text(std::string_view column) const;
    std::optional<std::string> get_opt_text(std::string_view column) const;
    bool get_bool(std::string_view column) const;
    std::optional<bool> get_opt_bool(std::string_view column) const;
    utils::Decimal get_decimal(std::string_view column) const;
    std::optional<utils::Decimal> get_opt_decimal(std::string_view column) const;
    DateTime get_datetime(std::string_view column) const;
    std::optional<DateTime> get_opt_datetime(std::string_view column) const;
    Date get_date(std::string_view column) const;
    std::optional<Date> get_opt_date(std::string_view column) const;

    friend bool operator==(const Record& a, const Record& b) { return a.values_ == b.values_; }

private:
    Value* find_mut(std::string_view column);

    const TableDef* table_ = nullptr;
    std::vector<Entry> values_;
};

// A value made fit for a column: decimals quantised to the scale (half away from zero), whole
// numbers and truth values converted into each other, texts of dates and times parsed.
// Throws std::invalid_argument for a value the column cannot hold.
Value to_column_value(const TableDef& table, const Column& column, Value value);

// Inserts one row. Columns not given get their default (public_id, created_at/updated_at and
// the tables' own defaults); a nullable column without default stays null. Throws
// std::invalid_argument for an unknown column or a missing required one. Returns every column
// of the stored row, the assigned id included.
Record insert(Session& session, const TableDef& table, Record values);

// Inserts many rows of one table, each as insert() does one (defaults, conversions, the change
// set), with as many rows per statement as max_bound_values allows on the server (one on
// SQLite, where that is cheaper). Returns the stored rows in
// order, the assigned ids included (a statement's rows get consecutive ids on both backends).
std::vector<Record> insert_many(Session& session, const TableDef& table, const std::vector<Record>& rows);

// The most values one statement binds here: SQLite 3.15 as built allows 999, the server 65,535
// (kept well below, for the packet size).
std::size_t max_bound_values(Backend backend);

// Inserts rows of a side table that has no definition (its name and columns are ours, never
// outside input), as insert_many groups them into statements; each row holds one value per
// column. Records no change.
void insert_rows(Session& session, std::string_view table, const std::vector<std::string>& columns,
                 const std::vector<Params>& rows);

// Changes the given columns of the row with this id. Columns with the update-now flag
// (updated_at) are set to utcnow() unless `changes` gives them (an applied sync record keeps
// its own time). The key cannot be changed.
void update(Session& session, const TableDef& table, std::int64_t id, const Record& changes);

// The row with this id, soft-deleted or not.
std::optional<Record> get(Session& session, const TableDef& table, std::int64_t id);

// Rows matching `where_sql` (empty: all rows), with `?` placeholders bound to `params`, in
// `order_by` order ("id" on the table keyed by text orders by its key). Both are SQL written
// by the caller (never outside input); identifiers that
// are reserved words (`key`) must be quoted with quote_identifier(session.backend(), ...).
// `for_update` locks the rows read until the unit of work ends (on the server; on SQLite the
// write transaction already holds the lock).
std::vector<Record> select(Session& session, const TableDef& table, std::string_view where_sql,
                           const Params& params, std::string_view order_by = "id", bool for_update = false);

// A page of a result: at most `count` rows after the first `offset`.
struct Page {
    std::int64_t count = 0;
    std::int64_t offset = 0;
};

// The same, one page of it: `LIMIT ? OFFSET ?` with both values bound after `params`. Throws
// std::invalid_argument for a negative count or offset.
std::vector<Record> select(Session& session, const TableDef& table, std::string_view where_sql,
                           const Params& params, std::string_view order_by, const Page& page,
                           bool for_update = false);

// Rows whose columns equal the given values (a null value matches IS NULL), ordered.
std::vector<Record> select_by(Session& session, const TableDef& table, const Record& equals,
                              std::string_view order_by = "id");
std::optional<Record> select_one_by(Session& session, const TableDef& table, const Record& equals,
                                    std::string_view order_by = "id");

// The rows of `child` whose `fk_column` names one of `parent_ids`, grouped by parent and in id
// order within each parent (parents without children are absent).
std::map<std::int64_t, std::vector<Record>> children_of(Session& session, const TableDef& child,
                                                        std::string_view fk_column,
                                                        const std::vector<std::int64_t>& parent_ids);

// Maps a result row of `table` to a record: each column of the table present in the row
// (matched by name), converted to its type. Decimals are quantised to the column's scale.
Record from_row(const TableDef& table, const Row& row);

// Sets deleted_at (and updated_at) to now, and clears is_active on products, users, payment
// methods, price lists, promotions and taxes (other tables keep their flag). Throws
// std::logic_error for a table without soft delete.
void soft_delete(Session& session, const TableDef& table, std::int64_t id);

// Sets the changes (and updated_at, unless given) on every row matching `where_sql` (caller's
// SQL with `?` placeholders, never outside input), recording each row in the unit of work's
// change set. Returns how many rows it changed. Only for tables with an integer key.
std::int64_t update_where(Session& session, const TableDef& table, std::string_view where_sql, const Params& params,
                          const Record& changes);

// Sets `column` (a foreign key) to `to` on every row naming `from`, keeping the rows' times: a
// local re-pointing that is no edit of theirs (a till's own place merged into the host's). Each
// row moved is recorded with `from` as its previous parent, so the commit steps count it again.
// Returns how many rows it moved.
std::int64_t repoint(Session& session, const TableDef& table, std::string_view column, std::int64_t from,
                     std::int64_t to);

// --- Work over a whole table in bounded batches ----------------------------------------------

// Consecutive ranges (after, up_to] of the integer keys of a table, each holding at most `rows`
// of them; the last is open at the top (up_to empty), so rows added meanwhile fall in it. Work on
// a whole catalogue or history runs one statement per window: each touches a bounded number of
// rows whatever the table's size, and so ends well inside the server's read timeout (a single
// statement over a million rows outlasts it, and a working server is then taken for a silent one).
struct KeyWindow {
    std::int64_t after = 0;
    std::optional<std::int64_t> up_to;
};
inline constexpr std::int64_t KEY_WINDOW_ROWS = 5000;
// `table` is one of ours, never outside input. Each window is found by one read over at most
// `rows` keys of the primary index.
std::vector<KeyWindow> key_windows(Session& session, std::string_view table, std::int64_t rows = KEY_WINDOW_ROWS);
// The window as a condition on `column` ("id", "p.id"); its bounds are appended to `params`.
std::string window_condition(const KeyWindow& window, std::string_view column, Params& params);

// Empties a table of ours (never outside input) in statements of at most `rows` rows on the
// server, where one DELETE of a long history outlasts the read timeout; on SQLite (no read
// timeout, and an unconditional DELETE is cheap there) in one. Records no change. Returns the
// number of statements it ran.
std::int64_t delete_all_in_batches(Session& session, std::string_view table, std::int64_t rows = KEY_WINDOW_ROWS);

// Removes rows for good. Only the explicit delete operations of the models call these.
std::int64_t delete_row(Session& session, const TableDef& table, std::int64_t id);
std::int64_t delete_where(Session& session, const TableDef& table, std::string_view where_sql,
                          const Params& params);

// `SELECT <every column, quoted> FROM <table>` for the backend.
std::string select_sql(const TableDef& table, Backend backend);

}  // namespace tavrin::db
