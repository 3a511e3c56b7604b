#include "tavrin/sync/outbox.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/sync/entities.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <algorithm>

namespace tavrin::sync {

namespace {

using db::Record;

std::string q(const db::Session& session, std::string_view name) {
    return db::quote_identifier(session.backend(), name);
}

OutboxEntry to_entry(const Record& r) {
    OutboxEntry e;
    e.id = r.get_int("id");
    e.entity = r.get_text("entity");
    e.public_id = r.get_text("public_id");
    e.op = r.get_text("op");
    e.created_at = r.get_datetime("created_at");
    e.synced_at = r.get_opt_datetime("synced_at");
    return e;
}

SyncCursorRow to_cursor(const Record& r) {
    return {r.get_text("entity"), r.get_opt_datetime("last_pulled_at"), r.get_opt_datetime("last_pushed_at")};
}

std::optional<Record> cursor_record(db::Session& session, std::string_view entity) {
    auto rows = db::select(session, db::models::sync_cursor(), q(session, "entity") + " = ?", {std::string(entity)},
                           "");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

bool sync_active() { return cached_sync_config()->is_sync_active(); }

}  // namespace

// ---- Outbox ----

void enqueue(db::Session& session, std::string_view entity, std::string_view public_id, std::string_view op) {
    if (public_id.empty()) return;
    const db::TableDef& table = db::models::sync_outbox();
    const db::DateTime now = db::utcnow();
    const std::string where =
        q(session, "entity") + " = ? AND " + q(session, "public_id") + " = ? AND " + q(session, "synced_at") + " IS NULL";
    auto pending = db::select(session, table, where, {std::string(entity), std::string(public_id)}, "id");
    if (!pending.empty()) {
        // Moving the time puts the row behind everything queued meanwhile.
        Record changes;
        changes.set("op", std::string(op));
        changes.set("created_at", now);
        db::update(session, table, pending.front().id(), changes);
        return;
    }
    Record row;
    row.set("entity", std::string(entity));
    row.set("public_id", std::string(public_id));
    row.set("op", std::string(op));
    row.set("created_at", now);
    db::insert(session, table, std::move(row));
}

void enqueue_many(db::Session& session, const std::vector<EntityKey>& items) {
    for (const auto& [entity, key] : items) enqueue(session, entity, key, OP_UPSERT);
}

std::int64_t pending_count(db::Session& session) {
    auto row = session.query_one("SELECT COUNT(*) FROM " + q(session, "sync_outbox") + " WHERE " +
                                 q(session, "synced_at") + " IS NULL");
    return row ? row->get_int(0) : 0;
}

std::vector<OutboxEntry> fetch_pending(db::Session& session, int limit) {
    std::vector<OutboxEntry> out;
    if (limit <= 0) return out;
    const db::TableDef& table = db::models::sync_outbox();
    const std::string sql = db::select_sql(table, session.backend()) + " WHERE " + q(session, "synced_at") +
                            " IS NULL ORDER BY " + q(session, "created_at") + ", " + q(session, "id") + " LIMIT ?";
    auto rows = session.query(sql, {static_cast<std::int64_t>(limit)});
    out.reserve(rows.size());
    for (const db::Row& r : rows) out.push_back(to_entry(db::from_row(table, r)));
    return out;
}

void mark_synced(db::Session& session, const std::vector<std::int64_t>& outbox_ids, std::optional<db::DateTime> at) {
    if (outbox_ids.empty()) return;
    const db::DateTime when = at.value_or(db::utcnow());
    // A bounded number of placeholders per statement (SQLite 3.15 allows 999).
    constexpr std::size_t CHUNK = 500;
    const std::string head =
        "UPDATE " + q(session, "sync_outbox") + " SET " + q(session, "synced_at") + " = ? WHERE " + q(session, "id") +
        " IN (";
    for (std::size_t start = 0; start < outbox_ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, outbox_ids.size() - start);
        std::string sql = head;
        db::Params params{when};
        for (std::size_t i = 0; i < n; ++i) {
            sql += i == 0 ? "?" : ", ?";
            params.emplace_back(outbox_ids[start + i]);
        }
        sql += ')';
        session.execute(sql, params);
    }
}

// ---- Pull cursors ----

std::optional<SyncCursorRow> get_cursor(db::Session& session, std::string_view entity) {
    auto r = cursor_record(session, entity);
    if (!r) return std::nullopt;
    return to_cursor(*r);
}

std::optional<db::DateTime> get_last_pulled(db::Session& session, std::string_view entity) {
    auto r = cursor_record(session, entity);
    if (!r) return std::nullopt;
    return r->get_opt_datetime("last_pulled_at");
}

void set_last_pulled(db::Session& session, std::string_view entity, const db::DateTime& at) {
    // Look first: the server reports an update that changes nothing as 0 rows, so the row count
    // of an UPDATE cannot tell a missing row.
    if (cursor_record(session, entity)) {
        session.execute("UPDATE " + q(session, "sync_cursors") + " SET " + q(session, "last_pulled_at") +
                            " = ? WHERE " + q(session, "entity") + " = ?",
                        {at, std::string(entity)});
        return;
    }
    Record row;
    row.set("entity", std::string(entity));
    row.set("last_pulled_at", at);
    db::insert(session, db::models::sync_cursor(), std::move(row));
}

// ---- Change hooks ----

void mark_dirty(db::Session& session, std::string_view entity, std::string_view public_id) {
    if (public_id.empty() || !sync_active()) return;
    enqueue(session, entity, public_id, OP_UPSERT);
}

void mark_dirty_obj(db::Session& session, std::string_view entity, const db::Record* obj) {
    if (obj == nullptr || !sync_active()) return;
    const std::string key = record_key(*obj, get_spec(entity));
    if (key.empty()) return;
    enqueue(session, entity, key, OP_UPSERT);
}

void mark_dirty_obj(db::Session& session, std::string_view entity, const db::Record& obj) {
    mark_dirty_obj(session, entity, &obj);
}

void mark_dirty_obj(db::Session& session, std::string_view entity, const std::optional<db::Record>& obj) {
    mark_dirty_obj(session, entity, obj ? &*obj : nullptr);
}

void mark_dirty_many(db::Session& session, const std::vector<EntityKey>& items) {
    if (items.empty() || !sync_active()) return;
    enqueue_many(session, items);
}

}  // namespace tavrin::sync
