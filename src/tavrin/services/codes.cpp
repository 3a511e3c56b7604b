/*
 * Lets a code be typed again after its row was deleted: one query looks for a live holder, and a
 * loop renames the deleted holders.
 */
#include "tavrin/services/codes.hpp"

#include "tavrin/utils/text.hpp"

namespace tavrin::services::codes {

bool live_code_taken(db::Session& session, const db::TableDef& table, std::int64_t organization_id,
                     const std::string& code, std::int64_t except_id) {
    return !db::select(session, table, "organization_id = ? AND code = ? AND id <> ? AND deleted_at IS NULL",
                       {organization_id, code, except_id}, "id", db::Page{1})
                .empty();
}

void release_deleted_code(db::Session& session, const db::TableDef& table, std::int64_t organization_id,
                          const std::string& code, std::size_t length) {
    for (const db::Record& row : db::select(session, table,
                                            "organization_id = ? AND code = ? AND deleted_at IS NOT NULL",
                                            {organization_id, code}, "id")) {
        const std::string tail = "~" + std::to_string(row.id());
        // With length 10, code SUMMER2024 and row 42, the tail ~42 leaves room for 7 characters,
        // giving SUMMER2~42. A tail longer than length gives room 0 instead of wrapping the
        // unsigned subtraction.
        const std::size_t room = length > tail.size() ? length - tail.size() : 0;
        db::update(session, table, row.id(), {{"code", utils::text::cut_chars(code, room) + tail}});
    }
}

}  // namespace tavrin::services::codes
