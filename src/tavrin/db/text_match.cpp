/*
 * Builds the SQL fragments and the pattern for text searches and exact comparisons, with one
 * spelling for MySQL and another for SQLite. Column text is spliced in as given, while values stay
 * placeholders to be bound.
 */
#include "tavrin/db/text_match.hpp"

#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::db {

std::string_view like_sql(Backend backend) {
    // MySQL unescapes backslashes inside string literals, so it needs two in the SQL to mean one;
    // SQLite takes a single one literally.
    return backend == Backend::mysql ? " LIKE ? ESCAPE '\\\\'" : " LIKE ? ESCAPE '\\'";
}

std::string folded_contains_sql(Backend backend, std::string_view column_sql) {
    if (backend == Backend::mysql) return std::string(column_sql) + std::string(like_sql(backend));
    return std::string(FOLD_FUNCTION) + "(" + std::string(column_sql) + ")" + std::string(like_sql(backend));
}

std::string folded_contains_pattern(std::string_view text) {
    // Wildcards are added last, after trimming and folding the user's text.
    return utils::text::like_contains(utils::text::fold(utils::text::trim(text)));
}

std::string exact_equals_sql(Backend backend, std::string_view column_sql) {
    return std::string(column_sql) + (backend == Backend::mysql ? " = BINARY ?" : " = ?");
}

std::string exact_in_sql(Backend backend, std::string_view column_sql, std::size_t count) {
    // With a count of 2, MySQL gets "IN (BINARY ?, BINARY ?)" and SQLite "IN (?, ?)".
    const std::string_view mark = backend == Backend::mysql ? "BINARY ?" : "?";
    std::string out = std::string(column_sql) + " IN (";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += mark;
    }
    return out + ")";
}

}  // namespace tavrin::db
