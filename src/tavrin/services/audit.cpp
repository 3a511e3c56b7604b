#include "tavrin/services/audit.hpp"

#include "tavrin/db/models.hpp"

#include <algorithm>

namespace tavrin::services::audit {

namespace {

// Key 0 is what a signed-out caller or a missing organisation carries; stored as no reference.
db::Value reference(const std::optional<std::int64_t>& id) {
    if (!id || *id == 0) return std::monostate{};
    return *id;
}

}  // namespace

db::Record log_action(db::Session& session, const AuditEntry& entry) {
    db::Record row;
    row.set("organization_id", reference(entry.organization_id))
        .set("user_id", reference(entry.user_id))
        .set("action", entry.action)
        .set("entity_type", entry.entity_type)
        .set("entity_id", entry.entity_id)
        .set("detail", entry.detail);
    return db::insert(session, db::models::audit_log(), std::move(row));
}

std::vector<db::Record> list_entries(db::Session& session, const EntryQuery& query) {
    std::string where = "organization_id = ?";
    db::Params params{query.organization_id};
    if (query.user_id) {
        where += " AND user_id = ?";
        params.emplace_back(*query.user_id);
    }
    if (query.from) {
        where += " AND created_at >= ?";
        params.emplace_back(*query.from);
    }
    if (query.before) {
        where += " AND created_at < ?";
        params.emplace_back(*query.before);
    }
    return db::select(session, db::models::audit_log(), where, params, "created_at DESC, id DESC",
                      db::Page{std::max<std::int64_t>(0, query.limit), 0});
}

std::vector<Entry> read_entries(db::Session& session, const EntryQuery& query) {
    std::vector<Entry> out;
    for (const auto& r : list_entries(session, query))
        out.push_back({r.id(), r.get_opt_int("user_id"), r.get_opt_datetime("created_at"),
                       r.get_opt_text("action").value_or(""), r.get_opt_text("detail").value_or("")});
    return out;
}

}  // namespace tavrin::services::audit
