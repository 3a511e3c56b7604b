// Rows that exist once per key and are made on first use (a stock balance per product and
// location, a numbering series per organisation and document type): read the row, add it when
// missing while another till may be adding the same one, and take it locked for the change that
// follows.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"

namespace tavrin::db {

// Adds the row unless one with the same unique key is already there, a concurrent creator's
// included; true when this call added it (it is then in the unit of work's change set). Neither
// backend fails for the duplicate. On the server the duplicate takes the existing row's exclusive
// lock at once: a failed plain insert would keep a shared lock, and two such holders asking for
// the exclusive lock next deadlock each other. Only for tables with an integer key.
bool insert_if_absent(Session& session, const TableDef& table, const Record& values);

// The row of `table` whose columns equal `key` (the columns of one of its unique keys), added
// from `key` and `defaults` when missing. With `lock` it stays locked until the unit of work ends
// (on SQLite the write transaction already holds the file; on the server a locking read). A row
// another unit of work committed after this one's snapshot is found as well.
Record get_or_create(Session& session, const TableDef& table, const Record& key, const Record& defaults, bool lock);

inline Record get_or_create_locked(Session& session, const TableDef& table, const Record& key,
                                   const Record& defaults = {}) {
    return get_or_create(session, table, key, defaults, true);
}

}  // namespace tavrin::db
