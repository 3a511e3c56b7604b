/*
 * Builds SQL from table definitions and Records, runs it through a Session and turns the rows read
 * back into Records. Values written from a Record are first converted to their column's type, and
 * decimals are then checked against the column's digits; rows read come back through from_row with
 * decimals at the column's scale. Writes to tables with an integer key find the affected ids, and
 * the parents being left, before the statement runs, and report each row with record_change
 * afterwards. Bulk paths such as insert_rows and delete_all_in_batches report nothing. Statements
 * with many ids or rows are cut into chunks to keep placeholders bounded.
 */
#include "tavrin/db/base.hpp"
#include "tavrin/db/row_values.hpp"

#include "tavrin/utils/ids.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace tavrin::db {

namespace {

using utils::Decimal;
using utils::Rounding;

// Gives "table.column" for error texts. The names are not quoted, so the result is not meant for
// SQL.
std::string qualified(const TableDef& table, std::string_view column) {
    std::string s = table.name;
    s += '.';
    s += column;
    return s;
}

// A decimal must fit its column on both backends alike: the server refuses more digits than the
// precision (strict mode), and SQLite's NUMERIC affinity keeps only 15 significant digits, so a
// longer value would come back silently changed. Refuse both before writing.
void check_decimal_fits(Backend b, const TableDef& table, const Column& c, const Value& v) {
    // Expects the value after to_column_value, because rounding can add a digit: 999.995 at scale
    // 2 becomes 1000.00, whose four integer digits no longer fit a column of precision 5. Nulls
    // and columns of other types pass unchecked.
    if (c.type != ColumnType::decimal) return;
    const auto* d = std::get_if<utils::Decimal>(&v);
    if (d == nullptr) return;
    const std::string digits = d->normalized().abs().to_string();
    int significant = 0;
    int integer_digits = 0;
    bool leading = true;
    bool after_point = false;
    for (char ch : digits) {
        if (ch == '.') {
            after_point = true;
            continue;
        }
        // Integer digits are counted before leading zeros are skipped, while `significant` starts
        // at the first non-zero digit: 0.0045 has two significant digits, 120.5 has four.
        if (!after_point) ++integer_digits;
        if (leading && ch == '0') continue;
        leading = false;
        ++significant;
    }
    // A number below one is written with a lone 0 before the point. That 0 takes no room in the
    // column, so 0.75 counts as no integer digits and fits even where precision equals scale.
    if (digits.rfind("0", 0) == 0) integer_digits = 0;
    if (integer_digits > c.precision - c.scale) {
        throw DbError(ErrorKind::out_of_range, 0, qualified(table, c.name) + " does not fit its column");
    }
    // 1234567890123.456 has 16 significant digits, so it is refused on SQLite even when the
    // column's precision would admit it; on the server only the integer-digit test above applies.
    if (b == Backend::sqlite && significant > 15) {
        throw DbError(ErrorKind::out_of_range, 0,
                      qualified(table, c.name) + " has more significant digits than the local database keeps");
    }
}

// Common failure of the converters below. `column` is the bare name when a Record getter calls and
// "table.column" when to_column_value does. Being noreturn, it lets a converter end on this call
// without returning a value.
[[noreturn]] void wrong_kind(std::string_view column, const char* what) {
    throw std::invalid_argument("record: " + std::string(column) + " " + what);
}

// The scale to quantise a decimal of this record's column to, when the record knows its table.
std::optional<int> scale_of(const TableDef* table, std::string_view column) {
    // nullopt also covers a column the table does not know and one that is not decimal, so the
    // caller leaves the value's own digits as they are.
    if (table == nullptr) return std::nullopt;
    const Column* c = table->find(column);
    if (c == nullptr || c->type != ColumnType::decimal) return std::nullopt;
    return c->scale;
}

std::optional<std::int64_t> as_int(std::string_view column, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (const auto* d = std::get_if<Decimal>(&v)) {
        if (d->is_integer()) return d->to_int64(Rounding::truncate);
        wrong_kind(column, "is not a whole number");
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        std::int64_t out = 0;
        // from_chars skips no spaces and stops at the first character it cannot use, so `end` has
        // to be compared too: "12a" parses 12 but stops early and is refused. A number too large
        // for 64 bits sets `ec` and is refused as well.
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
        if (ec == std::errc() && end == s->data() + s->size()) return out;
    }
    wrong_kind(column, "is not a whole number");
}

// Accepts a bool or an integer, where anything but 0 is true. Text such as "true" and decimals are
// refused.
std::optional<bool> as_bool(std::string_view column, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n != 0;
    wrong_kind(column, "is not a truth value");
}

// Keeps the value's own number of decimals; rounding to the column's scale is left to
// to_column_value and get_opt_decimal. Text that does not parse throws rather than counting as
// null.
std::optional<Decimal> as_decimal(std::string_view column, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* d = std::get_if<Decimal>(&v)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return Decimal(*n);
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto d = Decimal::try_parse(*s)) return d;
    }
    wrong_kind(column, "is not a decimal number");
}

// A plain date becomes midnight at the start of that day; text goes through parse_datetime and
// throws when it does not parse.
std::optional<DateTime> as_datetime(std::string_view column, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* t = std::get_if<DateTime>(&v)) return *t;
    if (const auto* d = std::get_if<Date>(&v)) return DateTime{std::chrono::sys_days{*d}};
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto t = parse_datetime(*s)) return t;
    }
    wrong_kind(column, "is not a date and time");
}

// A DateTime is refused rather than cut down to its day, so a caller holding one must convert it
// first.
std::optional<Date> as_date(std::string_view column, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* d = std::get_if<Date>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto d = parse_date(*s)) return d;
    }
    wrong_kind(column, "is not a date");
}

// Integers and decimals are written out as text, but truth values, dates and times are refused.
// This is looser than to_column_value, which takes nothing but text for a text column.
std::optional<std::string> as_text(std::string_view column, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (const auto* d = std::get_if<Decimal>(&v)) return d->to_string();
    wrong_kind(column, "is not a text");
}

// Turns the optional result of a converter into a plain value for the get_* methods that do not
// allow null; a null throws std::invalid_argument naming the column.
template <class T>
T required(std::string_view column, std::optional<T> v) {
    if (!v) wrong_kind(column, "is null");
    return std::move(*v);
}

// Reads cell `i` by the column's declared type, not by what the driver delivered. `i` is the
// position in the row, which can differ from the column's position in the table.
Value cell_value(const Column& c, const Row& row, std::size_t i) {
    if (row.is_null(i)) return std::monostate{};
    switch (c.type) {
        case ColumnType::integer:
            return row.get_int(i);
        case ColumnType::text:
        case ColumnType::long_text:
            return row.get_text(i);
        case ColumnType::boolean:
            return row.get_bool(i);
        case ColumnType::decimal:
            // SQLite's NUMERIC affinity does not keep trailing zeros, so a stored 2.50 may come
            // back as 2.5; bringing it to the column's scale gives the same digits on both
            // backends.
            return row.get_decimal(i).quantize(c.scale, Rounding::half_away_from_zero);
        case ColumnType::date:
            return row.get_date(i);
        case ColumnType::datetime:
            return row.get_datetime(i);
    }
    return std::monostate{};
}

std::string q(Backend b, std::string_view name) { return quote_identifier(b, name); }

// The writers walk the table's columns and look each one up in the record, so without this check a
// misspelt name would be dropped silently instead of failing.
void check_columns(const TableDef& table, const Record& values) {
    for (const auto& [name, value] : values.values()) {
        if (!table.has_column(name)) throw std::invalid_argument("unknown column " + qualified(table, name));
    }
}

// "UPDATE <table> SET <the changes and the update-now columns>" and its values; empty when
// nothing would change.
std::pair<std::string, Params> update_head(Session& session, const TableDef& table, const Record& changes,
                                           const DateTime& now) {
    check_columns(table, changes);
    const Backend b = session.backend();
    std::string sql = "UPDATE " + q(b, table.name) + " SET ";
    Params params;
    bool first = true;
    // The check runs on params.back(), the value already converted and rounded, which is exactly
    // what gets bound. Column text and parameter are added together, so placeholders and values
    // stay in step.
    auto add = [&](const Column& c, Value v) {
        if (!first) sql += ", ";
        first = false;
        sql += q(b, c.name);
        sql += " = ?";
        params.push_back(to_column_value(table, c, std::move(v)));
        check_decimal_fits(b, table, c, params.back());
    };
    // The order of the SET list is the table's, not the record's. The key is refused even when the
    // given value equals the present one.
    for (const Column& c : table.columns) {
        if (const Value* v = changes.find(c.name)) {
            if (c.primary_key) throw std::invalid_argument("the key " + qualified(table, c.name) + " cannot change");
            add(c, *v);
        } else if (c.on_update_now) {
            // A value the caller gave for such a column wins over `now`. This branch also runs
            // when `changes` is empty, so a table with an update-now column still gets an UPDATE
            // that sets that column alone.
            add(c, now);
        }
    }
    // No column was added, so the SQL so far ends after "SET " and is useless. Callers must test
    // for the empty string before appending their WHERE.
    if (first) return {};
    return {std::move(sql), std::move(params)};
}

// The columns that tie a row to a parent whose figures are kept beside its rows (a shift's Z, a
// customer's balance, a day's sales, a product's stock): of these `changes` names (all of the
// table's when none).
std::vector<const Column*> link_columns(const TableDef& table, const Record* changes) {
    static const std::set<std::string, std::less<>> PARENTS = {"shifts",    "sales",     "commercial_documents",
                                                               "customers", "products",  "locations",
                                                               "categories"};
    std::vector<const Column*> out;
    for (const Column& c : table.columns) {
        // With `changes` given, only links the record names are returned, so an update that
        // touches no parent column needs no extra read.
        if (c.is_foreign_key() && PARENTS.contains(c.fk_table) && (changes == nullptr || changes->has(c.name))) {
            out.push_back(&c);
        }
    }
    return out;
}

// The parents a row names now (from the link columns read after its key, in `row`) that the
// write leaves behind: each one a removal leaves, or those an update's `changes` give up.
std::vector<PreviousParent> left_parents(const std::vector<const Column*>& links, const Row& row, const Record* changes) {
    std::vector<PreviousParent> out;
    for (std::size_t i = 0; i < links.size(); ++i) {
        // Cell 0 is the row's key, so link `i` sits in cell i + 1; matching_rows builds its SELECT
        // in that order. A row that had no parent leaves none behind.
        const auto before = row.get_opt_int(i + 1);
        if (!before) continue;
        if (changes != nullptr) {
            // `changes` must hold every link column, already converted to the column type: value()
            // throws on a missing one, and an id still held as text would look like a different
            // parent. A row pointing at 7 and set to 7 leaves nobody; set to 9 or to null it
            // leaves 7.
            const Value& after = changes->value(links[i]->name);
            const auto* id = std::get_if<std::int64_t>(&after);
            if (id != nullptr && *id == *before) continue;
        }
        out.push_back({links[i]->name, *before});
    }
    return out;
}

// The integer keys of the rows matching the condition, locked until the end on the server.
std::vector<std::int64_t> matching_ids(Session& session, const TableDef& table, std::string_view where_sql,
                                       const Params& params) {
    const Backend b = session.backend();
    const std::string key = q(b, table.key().name);
    // `where_sql` becomes part of the statement as it stands, with its values in `params`. The
    // lock suffix from for_update() has to come last, after ORDER BY.
    std::string sql = "SELECT " + key + " FROM " + q(b, table.name) + " WHERE " + std::string(where_sql) +
                      " ORDER BY " + key + std::string(session.for_update());
    std::vector<std::int64_t> ids;
    for (const Row& row : session.query(sql, params)) ids.push_back(row.get_int(0));
    return ids;
}

// The same, each with the parents it leaves behind by this write (see left_parents; none without
// link columns).
std::vector<std::pair<std::int64_t, std::vector<PreviousParent>>> matching_rows(
    Session& session, const TableDef& table, std::string_view where_sql, const Params& params,
    const std::vector<const Column*>& links, const Record* changes) {
    const Backend b = session.backend();
    const std::string key = q(b, table.key().name);
    std::string sql = "SELECT " + key;
    // The link columns follow the key in the order of `links`, which left_parents relies on when
    // it reads cell i + 1.
    for (const Column* c : links) sql += ", " + q(b, c->name);
    sql += " FROM " + q(b, table.name) + " WHERE " + std::string(where_sql) + " ORDER BY " + key +
           std::string(session.for_update());
    std::vector<std::pair<std::int64_t, std::vector<PreviousParent>>> out;
    for (const Row& row : session.query(sql, params)) out.emplace_back(row.get_int(0), left_parents(links, row, changes));
    return out;
}

// The one-row update behind update() and soft_delete(); `kind` only changes what is reported, not
// the SQL. When update_head finds nothing to set, no statement runs and no change is recorded.
void update_at(Session& session, const TableDef& table, std::int64_t id, const Record& changes,
               const DateTime& now, ChangeKind kind = ChangeKind::update) {
    auto [sql, params] = update_head(session, table, changes, now);
    if (sql.empty()) return;
    const Backend b = session.backend();
    // A row moved to another parent: the old one is read first, so its figures are kept too.
    std::vector<PreviousParent> previous;
    if (const auto links = link_columns(table, &changes); !links.empty()) {
        // Converting the new parent ids first lets left_parents compare integers with integers, so
        // an id given as the text "7" is not taken for a move away from 7.
        Record given(&table);
        for (const Column* c : links) given.set(c->name, to_column_value(table, *c, changes.value(c->name)));
        // This read has to come before the UPDATE: afterwards the row names only its new parent,
        // and the old one could no longer be reported.
        auto rows = matching_rows(session, table, q(b, table.key().name) + " = ?", {id}, links, &given);
        if (!rows.empty()) previous = std::move(rows.front().second);
    }
    // The SET values already fill `params`, so the id must be appended last to match the final
    // placeholder.
    sql += " WHERE " + q(b, table.key().name) + " = ?";
    params.emplace_back(id);
    session.execute(sql, params);
    session.record_change(table, id, kind, previous);
}

// Runs `head` + " WHERE <key> IN (...)" over the ids in bounded chunks (SQLite 3.15 allows 999
// placeholders).
void for_id_chunks(Session& session, const TableDef& table, const std::string& head, const Params& head_params,
                   const std::vector<std::int64_t>& ids) {
    // 500 ids leave room for the head's own parameters below the limit of 999: 1200 ids run as
    // 500, 500 and 200. An empty list runs no statement at all.
    constexpr std::size_t CHUNK = 500;
    const std::string key = q(session.backend(), table.key().name);
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - start);
        std::string sql = head + " WHERE " + key + " IN (";
        // Each statement starts again from the head's parameters, because the SET values have to
        // be bound anew for each chunk.
        Params params = head_params;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[start + i]);
        }
        sql += ')';
        session.execute(sql, params);
    }
}

}  // namespace

std::string_view to_string(ColumnType type) {
    switch (type) {
        case ColumnType::integer: return "integer";
        case ColumnType::text: return "text";
        case ColumnType::long_text: return "long_text";
        case ColumnType::boolean: return "boolean";
        case ColumnType::decimal: return "decimal";
        case ColumnType::date: return "date";
        case ColumnType::datetime: return "datetime";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "?";
}

// Produces the value for a column the new row does not give. The caller passes `now` so that all
// time defaults of one insert, or of one insert_many call, carry the same instant; a UUID is made
// anew on each call.
Value ColumnDefault::make(const DateTime& now) const {
    switch (kind) {
        case Kind::none: return std::monostate{};
        case Kind::constant: return constant;
        case Kind::new_uuid: return utils::new_uuid();
        case Kind::now: return now;
    }
    return std::monostate{};
}

// Names are compared exactly, including case. The pointer leads into `columns`, so it lasts only
// as long as the table definition and its column list stay unchanged.
const Column* TableDef::find(std::string_view column) const {
    for (const Column& c : columns) {
        if (c.name == column) return &c;
    }
    return nullptr;
}

// Like find(), but for callers that need the column to exist: an unknown name throws
// std::out_of_range with the qualified name.
const Column& TableDef::column(std::string_view column) const {
    const Column* c = find(column);
    if (c == nullptr) throw std::out_of_range("no column " + qualified(*this, column));
    return *c;
}

// Returns the first column marked as primary key. A table without one is a mistake in its
// definition, hence std::logic_error rather than an error about the caller's data.
const Column& TableDef::key() const {
    for (const Column& c : columns) {
        if (c.primary_key) return c;
    }
    throw std::logic_error("table " + name + " has no key");
}

// Cuts the clock to whole microseconds, so the times put into records have the same precision
// whatever the resolution of the platform's clock.
DateTime utcnow() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// --- Record -------------------------------------------------------------------------------------

Record::Record(std::initializer_list<Entry> values) {
    // Going through set() means a name listed twice is kept once, at its first position and with
    // its last value.
    for (const auto& [name, value] : values) set(name, value);
}

Value* Record::find_mut(std::string_view column) {
    for (auto& [name, value] : values_) {
        if (name == column) return &value;
    }
    return nullptr;
}

// nullptr means the column is absent, which differs from a column present with a null value. The
// pointer leads into the record's own storage, so do not hold it across set() or erase().
const Value* Record::find(std::string_view column) const {
    for (const auto& [name, value] : values_) {
        if (name == column) return &value;
    }
    return nullptr;
}

// Replaces an existing value in place, so the column keeps its position and names stay unique; a
// new name goes to the end. Returning the record allows chained calls.
Record& Record::set(std::string_view column, Value value) {
    if (Value* v = find_mut(column)) {
        *v = std::move(value);
    } else {
        values_.emplace_back(std::string(column), std::move(value));
    }
    return *this;
}

bool Record::erase(std::string_view column) {
    auto it = std::find_if(values_.begin(), values_.end(), [&](const Entry& e) { return e.first == column; });
    if (it == values_.end()) return false;
    values_.erase(it);
    return true;
}

// Throws std::out_of_range for an absent column, which is what makes the typed getters below tell
// "not loaded" from "null".
const Value& Record::value(std::string_view column) const {
    const Value* v = find(column);
    if (v == nullptr) throw std::out_of_range("record has no column " + std::string(column));
    return *v;
}

// An absent column counts as null here, unlike in value() and the getters. Use has() or find()
// where the difference matters.
bool Record::is_null(std::string_view column) const {
    const Value* v = find(column);
    return v == nullptr || std::holds_alternative<std::monostate>(*v);
}

// The getters come in pairs: get_opt_* gives nullopt for null, while get_* throws
// std::invalid_argument. Both throw std::out_of_range when the column is absent and
// std::invalid_argument when the value cannot be converted.
std::int64_t Record::get_int(std::string_view c) const { return required(c, get_opt_int(c)); }
std::optional<std::int64_t> Record::get_opt_int(std::string_view c) const { return as_int(c, value(c)); }
std::string Record::get_text(std::string_view c) const { return required(c, get_opt_text(c)); }
std::optional<std::string> Record::get_opt_text(std::string_view c) const { return as_text(c, value(c)); }
bool Record::get_bool(std::string_view c) const { return required(c, get_opt_bool(c)); }
std::optional<bool> Record::get_opt_bool(std::string_view c) const { return as_bool(c, value(c)); }
utils::Decimal Record::get_decimal(std::string_view c) const { return required(c, get_opt_decimal(c)); }
std::optional<utils::Decimal> Record::get_opt_decimal(std::string_view c) const {
    auto d = as_decimal(c, value(c));
    if (d) {
        // A record tied to a table rounds to the column's scale on each read, so at scale 2 the
        // value 1.005 reads as 1.01 and the text "2.5" as 2.50. A record without a table returns
        // the decimal as it was given.
        if (auto scale = scale_of(table_, c)) d = d->quantize(*scale, Rounding::half_away_from_zero);
    }
    return d;
}
DateTime Record::get_datetime(std::string_view c) const { return required(c, get_opt_datetime(c)); }
std::optional<DateTime> Record::get_opt_datetime(std::string_view c) const { return as_datetime(c, value(c)); }
Date Record::get_date(std::string_view c) const { return required(c, get_opt_date(c)); }
std::optional<Date> Record::get_opt_date(std::string_view c) const { return as_date(c, value(c)); }

// --- Operations ---------------------------------------------------------------------------------


Value to_column_value(const TableDef& table, const Column& c, Value value) {
    // Null passes through for columns of any type, whether nullable or not. The converters give
    // nullopt only for null, so after this return the dereferences below always find a value.
    if (std::holds_alternative<std::monostate>(value)) return value;
    const std::string name = qualified(table, c.name);
    switch (c.type) {
        case ColumnType::integer:
            return *as_int(name, value);
        case ColumnType::boolean:
            return *as_bool(name, value);
        case ColumnType::text:
        case ColumnType::long_text:
            if (!std::holds_alternative<std::string>(value)) wrong_kind(name, "is not a text");
            return value;
        case ColumnType::decimal:
            // Extra decimals are rounded, not refused: 2.345 becomes 2.35 in a column of scale 2,
            // and -2.345 becomes -2.35. Whether the rounded number fits is a separate step,
            // check_decimal_fits.
            return as_decimal(name, value)->quantize(c.scale, Rounding::half_away_from_zero);
        case ColumnType::date:
            return *as_date(name, value);
        case ColumnType::datetime:
            return *as_datetime(name, value);
    }
    return value;
}

// Chooses in order: the given value, the column's default, then nullopt for a key the database
// assigns or a nullable column. Any other column without a value throws. A null that was given
// counts as given, so the default does not replace it.
std::optional<Value> new_row_value(const TableDef& table, const Column& c, const Record& values, const DateTime& now) {
    if (const Value* given = values.find(c.name)) return to_column_value(table, c, *given);
    if (c.default_value.has_value()) return to_column_value(table, c, c.default_value.make(now));
    if (c.is_assigned_key() || c.nullable) return std::nullopt;
    throw std::invalid_argument("missing required column " + qualified(table, c.name));
}

// Inserts one row and returns it as written, built from the converted values and the new id
// instead of being read back. Unknown columns, missing required ones and decimals that do not fit
// throw before any SQL runs.
Record insert(Session& session, const TableDef& table, Record values) {
    check_columns(table, values);
    const Backend b = session.backend();
    const DateTime now = utcnow();
    Record stored(&table);
    std::string cols;
    std::string marks;
    Params params;
    for (const Column& c : table.columns) {
        std::optional<Value> value = new_row_value(table, c, values, now);
        if (!value) {
            // The column stays out of the statement but is entered in `stored` as null, so the
            // returned record names every column of the table.
            stored.set(c.name, std::monostate{});
            continue;
        }
        Value v = std::move(*value);
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += q(b, c.name);
        marks += '?';
        check_decimal_fits(b, table, c, v);
        params.push_back(v);
        stored.set(c.name, std::move(v));
    }
    session.execute("INSERT INTO " + q(b, table.name) + " (" + cols + ") VALUES (" + marks + ")", params);
    const Column& key = table.key();
    // Covers a key that was left out as well as one given as null. The id must be fetched right
    // after the INSERT, before another insert on this session replaces it.
    if (key.is_assigned_key() && stored.is_null(key.name)) stored.set(key.name, session.last_insert_id());
    // Recorded after the id is set, so the shared copy carries it. Tables whose key the database
    // does not assign are reported with id 0.
    session.record_change(table, key.is_assigned_key() ? stored.get_int(key.name) : 0, ChangeKind::insert, {},
                          std::make_shared<const Record>(stored));
    return stored;
}

// Upper limit of placeholders in one statement for callers that size their own batches.
// insert_chunks divides it by the number of columns.
std::size_t max_bound_values(Backend backend) { return backend == Backend::sqlite ? 999 : 20000; }

namespace {

// Runs "INSERT INTO <table> (<columns>) VALUES (...), (...)<tail>" over rows[first, last), as
// many rows per statement as the server binds; calls `done(first_row, count, returned)` after
// each statement, with the rows a RETURNING tail handed back (none without one).
// SQLite takes a row per statement, prepared once: a statement of several rows keeps a statement
// journal, and the cipher encrypts every page written to it, which costs more than the rows.
template <class Done>
void insert_chunks(Session& session, const std::string& head, std::size_t width, const std::vector<Params>& rows,
                   std::string_view tail, Done&& done) {
    // Also keeps the division below from dividing by zero.
    if (width == 0) throw std::invalid_argument("insert_rows needs a column");
    // On the server, 30 columns give 20000 / 30 = 666 rows per statement. The max() keeps at least
    // one row per statement however wide the table is; with 0 the loop below would never advance.
    const std::size_t per =
        session.backend() == Backend::sqlite ? 1 : std::max<std::size_t>(1, max_bound_values(session.backend()) / width);
    // The placeholder group of a single row, "(?, ?, ?)" for three columns, repeated for each row
    // of the statement.
    std::string one = "(";
    for (std::size_t i = 0; i < width; ++i) one += i == 0 ? "?" : ", ?";
    one += ')';
    for (std::size_t start = 0; start < rows.size(); start += per) {
        const std::size_t n = std::min(per, rows.size() - start);
        std::string sql = head;
        sql.reserve(head.size() + n * (one.size() + 2) + tail.size());
        Params params;
        params.reserve(n * width);
        for (std::size_t r = 0; r < n; ++r) {
            const Params& row = rows[start + r];
            // A row of another width would shift all the values after it into the wrong columns.
            // The test runs while a statement is being built, so statements for earlier chunks
            // have already run when it throws.
            if (row.size() != width) throw std::invalid_argument("insert_rows: a row of the wrong width");
            if (r != 0) sql += ", ";
            sql += one;
            params.insert(params.end(), row.begin(), row.end());
        }
        sql += tail;
        std::vector<Row> returned;
        // Only a statement with a RETURNING tail produces rows, so it goes through query(); the
        // others go through execute() and hand `done` an empty list.
        if (tail.empty()) {
            session.execute(sql, params);
        } else {
            returned = session.query(sql, params);
        }
        // Called before the next statement starts, because last_insert_id() still belongs to this
        // one only until then.
        done(start, n, returned);
    }
}

// The order of `columns` here fixes the order in which each row's values must be given.
std::string insert_head(Backend b, std::string_view table, const std::vector<std::string>& columns) {
    std::string head = "INSERT INTO " + q(b, table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) head += (i == 0 ? "" : ", ") + q(b, columns[i]);
    return head + ") VALUES ";
}

}  // namespace

void insert_rows(Session& session, std::string_view table, const std::vector<std::string>& columns,
                 const std::vector<Params>& rows) {
    // The plain bulk path: values are bound as given, with no defaults, conversion, decimal check
    // or recorded change. The caller must supply every needed column in the right form and order.
    if (rows.empty()) return;
    insert_chunks(session, insert_head(session.backend(), table, columns), columns.size(), rows, {},
                  [](std::size_t, std::size_t, const std::vector<Row>&) {});
}

// Inserts many records with the same conversion, defaults and checks as insert(), and returns them
// in the order given with their ids filled in. One `now` serves the whole call, so its time
// defaults are equal in all rows.
std::vector<Record> insert_many(Session& session, const TableDef& table, const std::vector<Record>& rows) {
    std::vector<Record> stored;
    stored.reserve(rows.size());
    if (rows.empty()) return stored;
    const Backend b = session.backend();
    const DateTime now = utcnow();
    const Column& key = table.key();
    const bool assigned = key.is_assigned_key();
    // Rows that give their key and rows that leave it to the database go in separate statements
    // (one column list per statement), each run in the order given.
    std::size_t start = 0;
    while (start < rows.size()) {
        // For tables whose key is not assigned by the database, all rows count as keyed and form
        // one run. Otherwise runs follow the input: rows with key, key, none, none, key make three
        // runs, of 2, 2 and 1.
        const bool keyed = !assigned || rows[start].has(key.name);
        std::size_t end = start;
        while (end < rows.size() && (!assigned || rows[end].has(key.name)) == keyed) ++end;
        std::vector<std::string> columns;
        for (const Column& c : table.columns) {
            if (c.is_assigned_key() && !keyed) continue;
            columns.push_back(c.name);
        }
        std::vector<Params> values;
        values.reserve(end - start);
        // Position in `stored` of this run's first record. The ids arriving later are placed by
        // counting from here.
        const std::size_t first_stored = stored.size();
        for (std::size_t i = start; i < end; ++i) {
            const Record& given_row = rows[i];
            check_columns(table, given_row);
            Record out(&table);
            Params row;
            row.reserve(columns.size());
            // Walks the columns in the same order as the list built above, so values and names
            // line up. A key left to the database is skipped in both.
            for (const Column& c : table.columns) {
                std::optional<Value> value = new_row_value(table, c, given_row, now);
                if (!value && c.is_assigned_key()) {
                    out.set(c.name, std::monostate{});
                    continue;
                }
                // Every row of one statement names the same columns: a nullable one is written as null.
                Value v = value ? std::move(*value) : Value{std::monostate{}};
                check_decimal_fits(b, table, c, v);
                row.push_back(v);
                out.set(c.name, std::move(v));
            }
            values.push_back(std::move(row));
            stored.push_back(std::move(out));
        }
        // The ids are the server's own, read back: a server may step them (a cluster steps them by
        // its size) or leave gaps within one statement. The server hands them back with the rows
        // (matched by public id where the table has one); SQLite inserts a row per statement.
        const bool by_public_id = table.has_public_id;
        std::string tail;
        // Only the server needs the tail, and only when it assigns the keys. The id comes back as
        // cell 0 and the public id as cell 1, the positions the callback reads.
        if (assigned && !keyed && b == Backend::mysql) {
            tail = " RETURNING " + q(b, key.name);
            if (by_public_id) tail += ", " + q(b, "public_id");
        }
        insert_chunks(session, insert_head(b, table.name, columns), columns.size(), values, tail,
                      [&](std::size_t first, std::size_t n, const std::vector<Row>& returned) {
                          if (!assigned || keyed) return;
                          // `first` counts within this run, so the offset of the run is added: a
                          // run starting at 100 whose second statement starts at row 666 writes
                          // from record 766. All records of the run are already in `stored`, which
                          // does not grow during these calls, so the pointer stays valid.
                          Record* const chunk = stored.data() + first_stored + first;
                          if (b == Backend::sqlite) {
                              // last_insert_id() describes a single row, so this branch works only
                              // while insert_chunks sends SQLite one row at a time. Changing that
                              // batch size trips this check instead of leaving rows without their
                              // ids.
                              if (n != 1) throw std::logic_error("insert_many: SQLite inserts a row per statement");
                              chunk->set(key.name, session.last_insert_id());
                              return;
                          }
                          // With fewer or more ids than rows there is no certain pairing, so it
                          // fails rather than giving a record another row's id.
                          if (returned.size() != n) {
                              throw DbError(ErrorKind::other, 0, "insert into " + table.name + ": the server returned " +
                                                                     std::to_string(returned.size()) + " ids for " +
                                                                     std::to_string(n) + " rows");
                          }
                          // Without a public id there is nothing to match on, so the ids are
                          // paired with the rows by position.
                          if (!by_public_id) {
                              for (std::size_t r = 0; r < n; ++r) chunk[r].set(key.name, returned[r].get_int(0));
                              return;
                          }
                          // Pairing through the public id makes the order of the returned rows
                          // irrelevant. The text must come back exactly as it was sent, or the
                          // lookup below fails.
                          std::unordered_map<std::string, std::int64_t> ids;
                          ids.reserve(n);
                          for (const Row& row : returned) ids.emplace(row.get_text(1), row.get_int(0));
                          for (std::size_t r = 0; r < n; ++r) {
                              auto it = ids.find(chunk[r].get_text("public_id"));
                              if (it == ids.end()) {
                                  throw DbError(ErrorKind::other, 0,
                                                "insert into " + table.name + ": a row's id did not come back");
                              }
                              chunk[r].set(key.name, it->second);
                          }
                      });
        // Changes are recorded only after all statements of the run have succeeded and the ids are
        // in place, in the order of the input rows.
        for (std::size_t i = first_stored; i < stored.size(); ++i) {
            session.record_change(table, assigned ? stored[i].get_int(key.name) : 0, ChangeKind::insert, {},
                                  std::make_shared<const Record>(stored[i]));
        }
        start = end;
    }
    return stored;
}

// Sets the named columns of one row, along with any update-now columns the changes leave out.
void update(Session& session, const TableDef& table, std::int64_t id, const Record& changes) {
    update_at(session, table, id, changes, utcnow());
}

// Names the columns in table order instead of using "*", which gives from_row the aligned layout
// it reads without searching, whatever the column order in the database.
std::string select_sql(const TableDef& table, Backend b) {
    std::string sql = "SELECT ";
    bool first = true;
    for (const Column& c : table.columns) {
        if (!first) sql += ", ";
        first = false;
        sql += q(b, c.name);
    }
    sql += " FROM ";
    sql += q(b, table.name);
    return sql;
}

// Returns nullopt when no row has this id. Rows marked as deleted are returned too, as the only
// condition is the key.
std::optional<Record> get(Session& session, const TableDef& table, std::int64_t id) {
    const Backend b = session.backend();
    auto row = session.query_one(select_sql(table, b) + " WHERE " + q(b, table.key().name) + " = ?", {id});
    if (!row) return std::nullopt;
    return from_row(table, *row);
}

namespace {

// Shared body of both select() overloads. `where_sql` and `order_by` are put into the statement
// unchanged, so values belong in `params`; an empty string leaves the clause out.
std::vector<Record> select_rows(Session& session, const TableDef& table, std::string_view where_sql,
                                const Params& params, std::string_view order_by, const Page* page, bool for_update) {
    std::string sql = select_sql(table, session.backend());
    if (!where_sql.empty()) {
        sql += " WHERE ";
        sql += where_sql;
    }
    if (!order_by.empty()) {
        sql += " ORDER BY ";
        // The default order is by key, also for the one table keyed by text.
        if (order_by == "id" && !table.has_column("id")) {
            sql += quote_identifier(session.backend(), table.key().name);
        } else {
            sql += order_by;
        }
    }
    const Params* bound = &params;
    Params paged;
    if (page != nullptr) {
        // Refused here because the backends treat negative limits differently: SQLite reads a
        // negative LIMIT as no limit. A count of 0 is allowed and yields no rows.
        if (page->count < 0 || page->offset < 0) throw std::invalid_argument("select: negative page count or offset");
        sql += " LIMIT ? OFFSET ?";
        // LIMIT and OFFSET come after the WHERE clause, so their values must follow the caller's.
        // They go into a copy, as `params` is the caller's.
        paged = params;
        paged.emplace_back(page->count);
        paged.emplace_back(page->offset);
        bound = &paged;
    }
    // The lock clause has to follow LIMIT, so it is appended last.
    if (for_update) sql += session.for_update();
    std::vector<Record> out;
    for (const Row& row : session.query(sql, *bound)) out.push_back(from_row(table, row));
    return out;
}

}  // namespace

std::vector<Record> select(Session& session, const TableDef& table, std::string_view where_sql,
                           const Params& params, std::string_view order_by, bool for_update) {
    return select_rows(session, table, where_sql, params, order_by, nullptr, for_update);
}

std::vector<Record> select(Session& session, const TableDef& table, std::string_view where_sql,
                           const Params& params, std::string_view order_by, const Page& page, bool for_update) {
    return select_rows(session, table, where_sql, params, order_by, &page, for_update);
}

namespace {

// `where_sql` and its parameters for rows whose columns equal the given values.
std::pair<std::string, Params> equals_where(Backend b, const TableDef& table, const Record& equals) {
    // An empty record yields an empty condition, which select() takes as no condition: select_by
    // then returns the whole table and select_one_by its first row.
    check_columns(table, equals);
    std::string where;
    Params params;
    for (const auto& [name, value] : equals.values()) {
        if (!where.empty()) where += " AND ";
        where += q(b, name);
        // In SQL "column = NULL" is never true, so null needs its own test. It adds no
        // placeholder, and therefore no parameter either.
        if (std::holds_alternative<std::monostate>(value)) {
            where += " IS NULL";
        } else {
            where += " = ?";
            params.push_back(to_column_value(table, table.column(name), value));
        }
    }
    return {std::move(where), std::move(params)};
}

}  // namespace

std::vector<Record> select_by(Session& session, const TableDef& table, const Record& equals,
                              std::string_view order_by) {
    auto [where, params] = equals_where(session.backend(), table, equals);
    return select(session, table, where, params, order_by);
}

std::optional<Record> select_one_by(Session& session, const TableDef& table, const Record& equals,
                                    std::string_view order_by) {
    auto [where, params] = equals_where(session.backend(), table, equals);
    // Reads at most one row. When several match, `order_by` decides which one is returned; further
    // matches are not reported.
    auto rows = select(session, table, where, params, order_by, Page{1});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Loads the children of many parents with one query per 500 ids instead of one per parent. A
// parent without children has no entry in the map, so look it up with find() rather than at().
std::map<std::int64_t, std::vector<Record>> children_of(Session& session, const TableDef& child,
                                                        std::string_view fk_column,
                                                        const std::vector<std::int64_t>& parent_ids) {
    // A bounded number of placeholders per statement (SQLite 3.15 allows 999).
    constexpr std::size_t CHUNK = 500;
    const Backend b = session.backend();
    const std::string fk = q(b, child.column(fk_column).name);
    std::vector<std::int64_t> ids = parent_ids;
    // Duplicates must go: an id standing at positions 0 and 600 would fall into two chunks, and
    // its children would be listed twice. Sorting is what lets unique() find them all.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::int64_t, std::vector<Record>> out;
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - start);
        std::string where = fk + " IN (";
        Params params;
        for (std::size_t i = 0; i < n; ++i) {
            where += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[start + i]);
        }
        where += ')';
        // Since each parent falls into a single chunk, ordering by key here leaves every parent's
        // list in key order.
        for (Record& r : select(session, child, where, params, q(b, child.key().name))) {
            // Must be read before the next line moves the record away.
            const std::int64_t parent = r.get_int(fk_column);
            out[parent].push_back(std::move(r));
        }
    }
    return out;
}

// Builds a record tied to `table`, so later decimal reads keep the column's scale. The row may
// come from any query: extra columns are ignored and columns it lacks are left out of the record.
Record from_row(const TableDef& table, const Row& row) {
    Record r(&table);
    const auto& names = row.names();
    // Fast path: the row has exactly the table's columns in order (what select_sql reads).
    bool aligned = names.size() == table.columns.size();
    for (std::size_t i = 0; aligned && i < names.size(); ++i) aligned = names[i] == table.columns[i].name;
    for (std::size_t ci = 0; ci < table.columns.size(); ++ci) {
        const Column& c = table.columns[ci];
        std::size_t i = ci;
        if (!aligned) {
            auto it = std::find(names.begin(), names.end(), c.name);
            // An absent column is skipped rather than set to null, so reading it later throws
            // instead of passing for an empty value.
            if (it == names.end()) continue;
            i = static_cast<std::size_t>(it - names.begin());
        }
        r.set(c.name, cell_value(c, row, i));
    }
    return r;
}

// Marks the row as deleted and keeps it in the table. One `now` serves both deleted_at and the
// update-now columns, so they agree, and the change is reported as soft_delete instead of update.
void soft_delete(Session& session, const TableDef& table, std::int64_t id) {
    if (!table.has_soft_delete) throw std::logic_error("table " + table.name + " has no soft delete");
    const DateTime now = utcnow();
    Record changes;
    changes.set("deleted_at", now);
    // Only these tables read the flag as "deleted"; elsewhere (categories, customers) it keeps
    // its own meaning and stays as it was.
    static const std::set<std::string, std::less<>> CLEARS_ACTIVE = {"products",   "users",      "payment_methods",
                                                                    "price_lists", "promotions", "taxes"};
    if (CLEARS_ACTIVE.contains(table.name) && table.has_column("is_active")) changes.set("is_active", false);
    update_at(session, table, id, changes, now, ChangeKind::soft_delete);
}

std::int64_t update_where(Session& session, const TableDef& table, std::string_view where_sql, const Params& params,
                          const Record& changes) {
    // Guards against changing the whole table by accident; a caller that means all rows has to say
    // so with an explicit condition.
    if (where_sql.empty()) throw std::invalid_argument("update_where needs a condition");
    if (!table.has_integer_id()) throw std::logic_error("update_where needs an integer key: " + table.name);
    // Built before anything is read, so a bad column or value fails without locking rows. An empty
    // head returns 0 even if rows match.
    auto [head, head_params] = update_head(session, table, changes, utcnow());
    if (head.empty()) return 0;
    const auto links = link_columns(table, &changes);
    Record given(&table);
    for (const Column* c : links) given.set(c->name, to_column_value(table, *c, changes.value(c->name)));
    // The rows are fixed by id first and then updated by id. The condition may thus test a column
    // that is being changed: after the first chunk it could match differently, but the id list
    // stays the same.
    const auto rows = matching_rows(session, table, where_sql, params, links, &given);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.first);
    for_id_chunks(session, table, head, head_params, ids);
    // Setting deleted_at to a time counts as a soft delete; setting it back to null, which
    // restores a row, is a plain update.
    const ChangeKind kind = changes.has("deleted_at") && !changes.is_null("deleted_at") ? ChangeKind::soft_delete
                                                                                         : ChangeKind::update;
    for (const auto& row : rows) session.record_change(table, row.first, kind, row.second);
    // Counts the rows that matched, including those that already held the new values.
    return static_cast<std::int64_t>(ids.size());
}

// Moves all rows whose `column` is `from` over to `to`. Only that column is written: update-now
// columns keep their values, unlike with update_where.
std::int64_t repoint(Session& session, const TableDef& table, std::string_view column, std::int64_t from,
                     std::int64_t to) {
    const Backend b = session.backend();
    const std::string col = q(b, table.column(column).name);
    const std::string set = "UPDATE " + q(b, table.name) + " SET " + col + " = ?";
    // Without an integer key there is no id to report, so a single statement does the work and no
    // change is recorded.
    if (!table.has_integer_id()) return session.execute(set + " WHERE " + col + " = ?", {to, from});
    const std::vector<std::int64_t> ids = matching_ids(session, table, col + " = ?", {from});
    for_id_chunks(session, table, set, {to}, ids);
    // Every listed row pointed at `from`, so the parent left behind is known without reading the
    // link columns.
    for (std::int64_t id : ids) session.record_change(table, id, ChangeKind::update, {{std::string(column), from}});
    return static_cast<std::int64_t>(ids.size());
}

std::int64_t delete_row(Session& session, const TableDef& table, std::int64_t id) {
    const Backend b = session.backend();
    // The parents the row leaves, read before it goes.
    std::vector<PreviousParent> previous;
    if (const auto links = link_columns(table, nullptr); !links.empty() && table.has_integer_id()) {
        auto rows = matching_rows(session, table, q(b, table.key().name) + " = ?", {id}, links, nullptr);
        if (!rows.empty()) previous = std::move(rows.front().second);
    }
    const std::int64_t n =
        session.execute("DELETE FROM " + q(b, table.name) + " WHERE " + q(b, table.key().name) + " = ?", {id});
    // Recorded only when a row was really removed; an unknown id returns 0 and leaves no trace.
    if (n > 0) session.record_change(table, id, ChangeKind::remove, previous);
    return n;
}

std::int64_t delete_where(Session& session, const TableDef& table, std::string_view where_sql,
                          const Params& params) {
    // A delete without a condition would empty the table: never what a caller means here.
    if (where_sql.empty()) throw std::invalid_argument("delete_where needs a condition");
    // As in repoint, a table without an integer key is handled in one statement, and its removals
    // are not recorded.
    if (!table.has_integer_id()) {
        return session.execute("DELETE FROM " + q(session.backend(), table.name) + " WHERE " + std::string(where_sql),
                               params);
    }
    // Ids and parents must be read before the delete, since nothing could be looked up afterwards.
    const auto rows = matching_rows(session, table, where_sql, params, link_columns(table, nullptr), nullptr);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.first);
    for_id_chunks(session, table, "DELETE FROM " + q(session.backend(), table.name), {}, ids);
    for (const auto& row : rows) session.record_change(table, row.first, ChangeKind::remove, row.second);
    return static_cast<std::int64_t>(ids.size());
}

// Splits a table into key ranges of `rows` rows each, for work done piece by piece. It counts
// rows, not key values, so gaps do not make windows smaller. With rows = 3 and keys 1, 2, 5, 8, 9
// the windows are up to 5, then everything above 5. The table needs a column named id.
std::vector<KeyWindow> key_windows(Session& session, std::string_view table, std::int64_t rows) {
    if (rows < 1) throw std::invalid_argument("key_windows needs at least one row per window");
    const std::string next = "SELECT id FROM " + q(session.backend(), table) + " WHERE id > ? ORDER BY id LIMIT 1 OFFSET ?";
    std::vector<KeyWindow> out;
    KeyWindow w;
    for (;;) {
        // Skipping rows - 1 rows lands on the last key of the window. No result means fewer than
        // `rows` rows are left, and they go into the open window after the loop.
        const auto top = session.query_one(next, {w.after, rows - 1});
        if (!top) break;
        w.up_to = top->get_int(std::size_t{0});
        out.push_back(w);
        // The next window starts just above this key, so windows neither overlap nor leave a key
        // out. up_to is cleared so that the final window has no upper end.
        w.after = *w.up_to;
        w.up_to.reset();
    }
    out.push_back(w);  // the rest, and whatever comes meanwhile
    return out;
}

// Lower end exclusive, upper end inclusive, matching key_windows. The values are appended to
// `params`, so this text must stand after all placeholders already bound there. `column` is
// inserted as given, without quoting.
std::string window_condition(const KeyWindow& window, std::string_view column, Params& params) {
    std::string sql = std::string(column) + " > ?";
    params.emplace_back(window.after);
    if (window.up_to) {
        sql += " AND " + std::string(column) + " <= ?";
        params.emplace_back(*window.up_to);
    }
    return sql;
}

// Empties the table and returns the number of statements run, not of rows deleted. No change is
// recorded for the rows.
std::int64_t delete_all_in_batches(Session& session, std::string_view table, std::int64_t rows) {
    if (rows < 1) throw std::invalid_argument("delete_all_in_batches needs at least one row per statement");
    const std::string sql = "DELETE FROM " + q(session.backend(), table);
    // SQLite accepts LIMIT on DELETE only when built with that option, so the table is emptied in
    // one statement there.
    if (session.backend() == Backend::sqlite) {
        session.execute(sql);
        return 1;
    }
    std::int64_t statements = 0;
    for (;;) {
        ++statements;
        // A statement that removes fewer than `rows` rows was the last one. 2500 rows at 1000 take
        // three statements; 2000 rows also take three, the third finding nothing.
        if (session.execute(sql + " LIMIT ?", {rows}) < rows) return statements;
    }
}

}  // namespace tavrin::db
