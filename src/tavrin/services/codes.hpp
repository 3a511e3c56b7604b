// Codes a manager types (price lists, promotions, taxes) are unique among the organisation's
// live rows. Their tables keep a unique key over (organization_id, code) that covers deleted rows
// too, so a deleted row gives its code up before the code is used again.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"

#include <cstdint>
#include <string>

namespace tavrin::services::codes {

// A live row of the organisation other than `except_id` holds the code.
bool live_code_taken(db::Session& session, const db::TableDef& table, std::int64_t organization_id,
                     const std::string& code, std::int64_t except_id = 0);

// Every deleted row of the organisation holding the code gets "<code>~<id>" instead (cut to
// `length` characters from the front of the code, so the id stays), leaving the code free.
void release_deleted_code(db::Session& session, const db::TableDef& table, std::int64_t organization_id,
                          const std::string& code, std::size_t length);

}  // namespace tavrin::services::codes
