#include "tavrin/db/text_match.hpp"

#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::db {

std::string folded_contains_sql(Backend backend, std::string_view column_sql) {
    if (backend == Backend::mysql) {
        // A backslash in a server literal is itself an escape, so the escape character is
        // written twice there.
        return std::string(column_sql) + " LIKE ? ESCAPE '\\\\'";
    }
    return std::string(FOLD_FUNCTION) + "(" + std::string(column_sql) + ") LIKE ? ESCAPE '\\'";
}

std::string folded_contains_pattern(std::string_view text) {
    return utils::text::like_contains(utils::text::fold(utils::text::trim(text)));
}

}  // namespace tavrin::db
