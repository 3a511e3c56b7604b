#include "tavrin/db/get_or_create.hpp"

#include "tavrin/db/row_values.hpp"

#include <stdexcept>

namespace tavrin::db {

namespace {

Record merged(const Record& key, const Record& defaults) {
    Record values = key;
    for (const auto& [name, value] : defaults.values()) {
        if (!values.has(name)) values.set(name, value);
    }
    return values;
}

std::optional<Record> find_by_key(Session& session, const TableDef& table, const Record& key, bool lock) {
    const Backend b = session.backend();
    std::string where;
    Params params;
    for (const auto& [name, value] : key.values()) {
        if (!where.empty()) where += " AND ";
        where += quote_identifier(b, table.column(name).name);
        where += " = ?";
        params.push_back(to_column_value(table, table.column(name), value));
    }
    auto rows = select(session, table, where, params, "", lock);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// The server's form: every column the table layer would write, with the duplicate absorbed.
bool upsert_nothing(Session& session, const TableDef& table, const Record& values) {
    const Backend b = session.backend();
    const DateTime now = utcnow();
    std::string cols;
    std::string marks;
    Params params;
    for (const Column& c : table.columns) {
        std::optional<Value> value = new_row_value(table, c, values, now);
        if (!value) continue;
        Value v = std::move(*value);
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += quote_identifier(b, c.name);
        marks += '?';
        params.push_back(std::move(v));
    }
    const std::string key = quote_identifier(b, table.key().name);
    session.execute("INSERT INTO " + quote_identifier(b, table.name) + " (" + cols + ") VALUES (" + marks +
                        ") ON DUPLICATE KEY UPDATE " + key + " = " + key,
                    params);
    // An absorbed duplicate assigns no id.
    const std::int64_t id = session.last_insert_id();
    if (id == 0) return false;
    session.record_change(table, id, ChangeKind::insert);
    return true;
}

}  // namespace

bool insert_if_absent(Session& session, const TableDef& table, const Record& values) {
    if (!table.has_integer_id()) throw std::logic_error("insert_if_absent needs a table with an integer key");
    if (session.backend() == Backend::mysql) return upsert_nothing(session, table, values);
    try {
        insert(session, table, values);
        return true;
    } catch (const DbError& e) {
        // Another unit of work added it first; only the statement failed.
        if (e.kind() != ErrorKind::unique_violation) throw;
        return false;
    }
}

Record get_or_create(Session& session, const TableDef& table, const Record& key, const Record& defaults, bool lock) {
    const bool server = session.backend() == Backend::mysql;
    // Under the server's default isolation a locking read of a missing row takes a gap lock, and
    // two creators holding it deadlock on their inserts: the first look locks only in a writing
    // unit of work, which reads committed rows and so locks rows found, never gaps.
    const bool lock_first = lock && server && session.access() == Access::write;
    auto row = find_by_key(session, table, key, lock_first);
    if (row && (lock_first || !(lock && server))) return std::move(*row);
    if (!row && !server) {
        try {
            return insert(session, table, merged(key, defaults));
        } catch (const DbError& e) {
            if (e.kind() != ErrorKind::unique_violation) throw;
        }
    } else if (!row) {
        insert_if_absent(session, table, merged(key, defaults));
    }
    // On the server a row committed by another creator after this transaction's snapshot is
    // visible only to a locking read (whose lock the insert already holds).
    row = find_by_key(session, table, key, server);
    if (!row) throw std::logic_error("row of " + table.name + " missing after it was created");
    return std::move(*row);
}

}  // namespace tavrin::db
