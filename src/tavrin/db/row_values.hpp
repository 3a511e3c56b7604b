// What the table layer writes into each column of a new row, shared by its insert statements.
#pragma once

#include "tavrin/db/base.hpp"

#include <optional>

namespace tavrin::db {

// The value of column `c` for a new row: the given value, else the column's default, both in
// the column's type; nullopt when the column is left to the database (its assigned key, or a
// nullable column without a default). A required column without either is refused
// (std::invalid_argument naming it).
std::optional<Value> new_row_value(const TableDef& table, const Column& c, const Record& values, const DateTime& now);

}  // namespace tavrin::db
