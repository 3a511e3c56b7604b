// The thin driver layer under every unit of work: one connection interface with a SQLite
// (SQLCipher) and a MariaDB implementation, statements with bound values only, and rows read
// back as text or integers for the typed accessors of the table layer.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/utils/decimal.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::db {

enum class Backend { sqlite, mysql };

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;  // a UTC instant
using Date = std::chrono::year_month_day;

// A value bound to a statement or stored in a record. Null is std::monostate.
using Value = std::variant<std::monostate, bool, std::int64_t, std::string, utils::Decimal, Date, DateTime>;
using Params = std::vector<Value>;

// The value, or null when there is none.
template <class T>
Value nullable(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    return *v;
}

// What an engine told us went wrong, sorted into the kinds the services react to.
enum class ErrorKind {
    other,
    unique_violation,    // a unique key or primary key would repeat
    foreign_key,         // a reference names no row (server only)
    busy,                // the database stayed locked past the busy timeout
    not_a_database,      // wrong key, or not a database file
    connection_lost,     // the server went away
    connection_failed,   // could not connect or log in
    out_of_range,        // a value does not fit its column (strict mode)
};

// The snake_case code of a kind ("unique_violation", ...; "db_error" for other).
std::string_view error_kind_code(ErrorKind kind) noexcept;

// The text of a call that failed because the server stopped answering within its time.
inline constexpr std::string_view NO_ANSWER_MESSAGE = "the database server does not answer";
// The text when the server outlasted the read time while it was still working on the statement
// (it answered a new connection at once).
inline constexpr std::string_view STILL_WORKING_MESSAGE = "the database server was still working when the wait ran out";

// Its code() is its kind's code; its message is the engine's text.
class DbError : public tavrin::Error {
public:
    DbError(ErrorKind kind, int engine_code, const std::string& message)
        : Error(error_kind_code(kind), {}, message), kind_(kind), engine_code_(engine_code) {}
    // The server stopped answering within its time (while connecting or in a statement): the
    // kind says which step, the message is NO_ANSWER_MESSAGE.
    static DbError no_answer(ErrorKind kind, int engine_code) {
        DbError e(kind, engine_code, std::string(NO_ANSWER_MESSAGE));
        e.no_answer_ = true;
        return e;
    }
    // The server was alive and still working on the statement when its wait ran out: kind
    // connection_lost (the link was given up), the message STILL_WORKING_MESSAGE.
    static DbError still_working(int engine_code) {
        DbError e(ErrorKind::connection_lost, engine_code, std::string(STILL_WORKING_MESSAGE));
        e.still_working_ = true;
        return e;
    }
    // The server ended the transaction under a statement that failed with an error of another
    // kind (on a cluster, a conflict can be reported so): kind busy, the statement's own code, so
    // the unit of work runs again, a few times (the error may be the statement's own each time).
    static DbError ended_under(int engine_code, const std::string& message) {
        DbError e(ErrorKind::busy, engine_code, message);
        e.ended_under_ = true;
        return e;
    }
    ErrorKind kind() const { return kind_; }
    int engine_code() const { return engine_code_; }
    bool no_answer() const { return no_answer_; }
    bool still_working() const { return still_working_; }
    bool ended_under() const { return ended_under_; }
    // The error a lost transaction goes on with: the same kind, code and ending, another message.
    DbError with_message(const std::string& message) const {
        DbError e(kind_, engine_code_, message);
        e.ended_under_ = ended_under_;
        return e;
    }

private:
    ErrorKind kind_;
    int engine_code_;
    bool no_answer_ = false;
    bool still_working_ = false;
    bool ended_under_ = false;
};

// One result row. Cells hold what the engine gave: null, a whole number, or text (decimals,
// dates, times and everything else arrive as text and are converted by the typed getters).
class Row {
public:
    using Cell = std::variant<std::monostate, std::int64_t, std::string>;
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
        : names_(std::move(names)), cells_(std::move(cells)) {}

    std::size_t size() const { return cells_.size(); }
    const std::vector<std::string>& names() const;
    // Index of a column by name; throws std::out_of_range when absent.
    std::size_t index_of(std::string_view name) const;

    bool is_null(std::size_t i) const;
    const Cell& cell(std::size_t i) const { return cells_.at(i); }
    std::int64_t get_int(std::size_t i) const;              // throws on null
    std::optional<std::int64_t> get_opt_int(std::size_t i) const;
    std::string get_text(std::size_t i) const;              // throws on null; integers as decimal text
    std::optional<std::string> get_opt_text(std::size_t i) const;
    bool get_bool(std::size_t i) const;
    utils::Decimal get_decimal(std::size_t i) const;        // exact, from the text form
    std::optional<utils::Decimal> get_opt_decimal(std::size_t i) const;
    DateTime get_datetime(std::size_t i) const;             // text without zone read as UTC
    std::optional<DateTime> get_opt_datetime(std::size_t i) const;
    Date get_date(std::size_t i) const;
    std::optional<Date> get_opt_date(std::size_t i) const;

    // The same by an int index, so that a literal index (`get_text(0)`) is not taken for a name.
    bool is_null(int i) const { return is_null(at(i)); }
    std::int64_t get_int(int i) const { return get_int(at(i)); }
    std::optional<std::int64_t> get_opt_int(int i) const { return get_opt_int(at(i)); }
    std::string get_text(int i) const { return get_text(at(i)); }
    std::optional<std::string> get_opt_text(int i) const { return get_opt_text(at(i)); }
    bool get_bool(int i) const { return get_bool(at(i)); }
    utils::Decimal get_decimal(int i) const { return get_decimal(at(i)); }
    std::optional<utils::Decimal> get_opt_decimal(int i) const { return get_opt_decimal(at(i)); }
    DateTime get_datetime(int i) const { return get_datetime(at(i)); }
    std::optional<DateTime> get_opt_datetime(int i) const { return get_opt_datetime(at(i)); }
    Date get_date(int i) const { return get_date(at(i)); }
    std::optional<Date> get_opt_date(int i) const { return get_opt_date(at(i)); }

    // The same by column name.
    bool is_null(std::string_view n) const { return is_null(index_of(n)); }
    std::int64_t get_int(std::string_view n) const { return get_int(index_of(n)); }
    std::optional<std::int64_t> get_opt_int(std::string_view n) const { return get_opt_int(index_of(n)); }
    std::string get_text(std::string_view n) const { return get_text(index_of(n)); }
    std::optional<std::string> get_opt_text(std::string_view n) const { return get_opt_text(index_of(n)); }
    bool get_bool(std::string_view n) const { return get_bool(index_of(n)); }
    utils::Decimal get_decimal(std::string_view n) const { return get_decimal(index_of(n)); }
    std::optional<utils::Decimal> get_opt_decimal(std::string_view n) const { return get_opt_decimal(index_of(n)); }
    DateTime get_datetime(std::string_view n) const { return get_datetime(index_of(n)); }
    std::optional<DateTime> get_opt_datetime(std::string_view n) const { return get_opt_datetime(index_of(n)); }
    Date get_date(std::string_view n) const { return get_date(index_of(n)); }
    std::optional<Date> get_opt_date(std::string_view n) const { return get_opt_date(index_of(n)); }

private:
    // A negative index is out of range like any other bad index.
    static std::size_t at(int i) { return i < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(i); }
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Cell> cells_;
};

// A prepared statement; parameters are `?` placeholders on both backends.
class Statement {
public:
    virtual ~Statement() = default;
    // Runs with these values and returns every row (empty for statements without a result).
    virtual std::vector<Row> query(const Params& params) = 0;
    // Runs with these values and returns the number of rows changed.
    virtual std::int64_t execute(const Params& params) = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Backend backend() const = 0;

    // Prepared statements are cached per connection by their SQL text.
    virtual Statement& prepare(std::string_view sql) = 0;
    std::vector<Row> query(std::string_view sql, const Params& params = {}) { return prepare(sql).query(params); }
    std::int64_t execute(std::string_view sql, const Params& params = {}) { return prepare(sql).execute(params); }
    // Runs SQL text that takes no values (DDL, PRAGMA, BEGIN); may hold several statements on SQLite.
    virtual void execute_script(std::string_view sql) = 0;

    // The key the last insert assigned. On the server it belongs to the last statement without a
    // result: 0 when that statement added no row.
    virtual std::int64_t last_insert_id() = 0;

    // Transactions. `begin(true)` takes the write lock at once (BEGIN IMMEDIATE on SQLite) so
    // the busy wait applies and rows read for numbering stay locked until the end.
    virtual void begin(bool write) = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual bool in_transaction() const = 0;

    // True when the connection still answers (used before lending a pooled connection).
    virtual bool ping() = 0;

    // A new connection to the same database, for a step that must still reach it once this
    // connection's link is gone (giving back a lock taken on it); none where there is no link.
    virtual std::unique_ptr<Connection> open_another() const { return nullptr; }

    // True when the engine takes a compound statement (BEGIN NOT ATOMIC ... END) with bound
    // values and a DELETE ... RETURNING: MariaDB does, MySQL and SQLite do not. A connection
    // that passes its statements on to another says no unless it asks that one.
    virtual bool compound_statements() const { return false; }

    // Set once the engine has rolled back on its own the transaction `begin` opened (a deadlock,
    // a lost link, a full disk). Its earlier work is gone, and what followed would be committed
    // statement by statement: so every later statement, savepoint and the commit fail with the
    // error that ended it, until `rollback` or `begin`.
    bool transaction_lost() const { return lost_.has_value(); }

protected:
    // Runs one statement of this connection under the rule above.
    template <class F>
    decltype(auto) guarded(F&& run) {
        if (lost_) throw *lost_;
        const bool open = transaction_open();
        try {
            return std::forward<F>(run)();
        } catch (const DbError& e) {
            if (open && !transaction_survives(e)) {
                lose_transaction(ended_by(e));
                // An error of another kind that ended the transaction goes on as what it did.
                if (lost_->kind() != e.kind()) throw *lost_;
            }
            throw;
        }
    }
    // Is a transaction open on the engine, as far as it last said (cheap, before a statement)?
    // A connection that passes its statements on to another leaves the rule to that one.
    virtual bool transaction_open() const { return false; }
    // After `error`, is that transaction still open (may ask the engine)?
    virtual bool transaction_survives(const DbError& /*error*/) { return true; }
    // What a transaction that `error` turned out to have ended is lost with.
    virtual DbError ended_by(const DbError& error) const { return error; }
    void lose_transaction(const DbError& cause);
    void forget_lost_transaction() { lost_.reset(); }

private:
    std::optional<DbError> lost_;
};

// Quotes an identifier for the backend: "name" on SQLite, `name` on MySQL.
std::string quote_identifier(Backend backend, std::string_view name);

// "?, ?, ?": `count` marks for the bound values of an IN list.
std::string placeholders(std::size_t count);

// The stored text forms of dates and times, the same on both backends: "YYYY-MM-DD" and
// "YYYY-MM-DD HH:MM:SS.ffffff" (UTC, no zone, always six fraction digits).
std::string format_date(const Date& date);
std::string format_datetime(const DateTime& time);

// The forms a reader of date-time texts takes. The defaults take what is stored and what sync
// records and the API carry.
struct DateTimeForms {
    bool date_alone = true;      // "YYYY-MM-DD" alone is its midnight
    bool hour_alone = false;     // "YYYY-MM-DDTHH" (typed filters)
    bool zone = true;            // a trailing "Z" or offset; false refuses texts that carry one
    bool compact_offset = true;  // "+HH" and "+HHMM" as well as "+HH:MM"
};

// The one reader of date-time texts: "YYYY-MM-DD HH:MM[:SS[.f{1,6}]]", with " " or "T" between
// date and time, then optionally "Z" or "+HH:MM"/"-HH:MM" (applied, giving UTC; without a zone
// the time is UTC), within what `forms` allows. nullopt when the text is not such a time.
std::optional<DateTime> parse_datetime(std::string_view text, const DateTimeForms& forms = {});
// Reads "YYYY-MM-DD", also as the start of a date-time text. nullopt when malformed.
std::optional<Date> parse_date(std::string_view text);

}  // namespace tavrin::db
