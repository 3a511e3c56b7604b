// Searches "without regard to letter case": the column's text contains the typed text, case and
// accents folded alike on both backends ("álvaro" finds "ÁLVARO CÔRTE"), and "%", "_" and "\"
// typed by a user match only themselves.
#pragma once

#include "tavrin/db/driver.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::db {

// " LIKE ? ESCAPE '\'" for the backend, to be bound to a pattern escaped by utils::text::like_escape
// (like_contains). The server reads a backslash in a literal as an escape, so there it is written
// twice.
std::string_view like_sql(Backend backend);

// The condition "<column> contains ?" for the backend, to be bound to folded_contains_pattern.
// SQLite compares the folded column (tavrin_fold, registered on every connection); the server
// compares the column under its utf8mb4_unicode_ci collation, which folds case and accents.
std::string folded_contains_sql(Backend backend, std::string_view column_sql);

// The LIKE pattern for that condition: the text trimmed, folded, escaped, between "%".
std::string folded_contains_pattern(std::string_view text);

// The condition "<column> = ?" comparing exactly, for codes, numbers and statuses: SQLite's "="
// compares the bytes; the server's collation would take "Invoice" for "invoice" and ignore
// trailing blanks, so there the value is compared as binary (the column's index still serves).
std::string exact_equals_sql(Backend backend, std::string_view column_sql);

// The condition "<column> IN (?, ...)" with `count` values (at least 1), compared as exactly.
std::string exact_in_sql(Backend backend, std::string_view column_sql, std::size_t count);

}  // namespace tavrin::db
