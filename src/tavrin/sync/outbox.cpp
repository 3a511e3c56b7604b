#include "tavrin/sync/outbox.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/sync/entities.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <algorithm>
#include <map>
#include <set>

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

// The keys of the captured rows of one table that are to travel, by local id.
std::map<std::int64_t, std::string> travelling_keys(db::Session& session, const SyncEntity& entity,
                                                    const std::vector<std::int64_t>& ids) {
    const db::Backend b = session.backend();
    const std::string t = db::quote_identifier(b, entity.model->name);
    const bool has_sale = entity.name == "sale_lines" || entity.name == "payments";
    std::string sql = "SELECT t." + q(session, "id") + ", t." + q(session, entity.key_field);
    // Held sales (and what hangs from them) and the walk-in customer stay on this till.
    if (entity.name == "sales") sql += ", t." + q(session, "status");
    if (entity.name == "customers") sql += ", t." + q(session, "is_walk_in");
    if (has_sale) sql += ", s." + q(session, "status");
    sql += " FROM " + t + " t";
    if (has_sale) sql += " LEFT JOIN " + q(session, "sales") + " s ON s." + q(session, "id") + " = t." + q(session, "sale_id");
    sql += " WHERE t." + q(session, "id") + " IN (";

    std::map<std::int64_t, std::string> out;
    constexpr std::size_t CHUNK = 500;
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - start);
        std::string chunk = sql;
        db::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            chunk += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[start + i]);
        }
        chunk += ')';
        for (const db::Row& row : session.query(chunk, params)) {
            if (row.is_null(1)) continue;
            if ((entity.name == "sales" || has_sale) && !row.is_null(2) && row.get_text(2) == "held") continue;
            if (entity.name == "customers" && row.get_int(2) != 0) continue;
            out.emplace(row.get_int(0), row.get_text(1));
        }
    }
    return out;
}

}  // namespace

// ---- Change capture ----

void queue_captured_changes(db::Session& session, const db::ChangeSet& changes) {
    if (changes.empty() || !sync_active()) return;
    struct Candidate {
        const SyncEntity* entity;
        const db::RowChange* row;
    };
    std::vector<Candidate> candidates;
    // Grouped by table, in the order each table was first written.
    std::vector<std::pair<const SyncEntity*, std::vector<std::int64_t>>> groups;
    for (const db::RowChange& c : changes.rows()) {
        if (!c.queue || c.kind == db::ChangeKind::remove || c.id == 0) continue;
        const SyncEntity* entity = find_entity(c.table->name);
        if (entity == nullptr || !entity->queued_from_terminal) continue;
        candidates.push_back({entity, &c});
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == entity; });
        if (it == groups.end()) it = groups.insert(groups.end(), {entity, {}});
        it->second.push_back(c.id);
    }
    if (groups.empty()) return;
    std::map<const SyncEntity*, std::map<std::int64_t, std::string>> keys;
    for (const auto& [entity, ids] : groups) keys[entity] = travelling_keys(session, *entity, ids);
    // Queued in the order the rows were last written, as a hook called after every write would
    // have left them (a row queued again goes behind the others).
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.row->last_write < b.row->last_write; });
    std::vector<EntityKey> items;
    items.reserve(candidates.size());
    for (const Candidate& c : candidates) {
        const auto& by_id = keys[c.entity];
        if (auto k = by_id.find(c.row->id); k != by_id.end()) items.emplace_back(c.entity->name, k->second);
    }
    enqueue_many(session, items);
}

void install_change_capture() {
    db::register_commit_step("sync_outbox", &queue_captured_changes);
}

namespace {
const bool g_capture_installed = (install_change_capture(), true);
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
    // As enqueue of each in turn, with the pending rows read at once and the new rows written
    // many to a statement. Each item gets a later time than the one before, so the queue keeps
    // their order; an item listed twice is queued once, at its last place.
    std::vector<std::size_t> order;  // the last place of each distinct non-empty item
    {
        std::map<EntityKey, std::size_t> last;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].second.empty()) last[items[i]] = i;
        }
        for (const auto& [item, i] : last) order.push_back(i);
        std::sort(order.begin(), order.end());
    }
    if (order.empty()) return;
    const db::TableDef& table = db::models::sync_outbox();
    std::map<EntityKey, std::int64_t> pending;
    constexpr std::size_t CHUNK = 500;
    for (std::size_t start = 0; start < order.size(); start += CHUNK) {
        const std::size_t n = std::min(CHUNK, order.size() - start);
        // The unary plus keeps SQLite's planner (it has no statistics) off the index of pending
        // rows, of which an offline till holds many, and on the key.
        std::string where = "+";
        where.append(q(session, "synced_at")).append(" IS NULL AND ").append(q(session, "public_id")).append(" IN (");
        db::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            where += i == 0 ? "?" : ", ?";
            params.emplace_back(items[order[start + i]].second);
        }
        where += ')';
        for (const Record& r : db::select(session, table, where, params, "id")) {
            pending.emplace(EntityKey{r.get_text("entity"), r.get_text("public_id")}, r.id());
        }
    }
    std::vector<Record> fresh;
    db::DateTime at = db::utcnow();
    bool first = true;
    for (std::size_t i : order) {
        const auto& [entity, key] = items[i];
        const db::DateTime now = db::utcnow();
        at = first ? now : std::max(now, at + std::chrono::microseconds{1});
        first = false;
        if (const auto it = pending.find(items[i]); it != pending.end()) {
            Record changes;
            changes.set("op", std::string(OP_UPSERT));
            changes.set("created_at", at);
            db::update(session, table, it->second, changes);
            continue;
        }
        Record row;
        row.set("entity", entity);
        row.set("public_id", key);
        row.set("op", std::string(OP_UPSERT));
        row.set("created_at", at);
        fresh.push_back(std::move(row));
    }
    db::insert_many(session, table, fresh);
}

std::int64_t pending_count(db::Session& session) {
    session.flush_changes();  // what this unit of work wrote so far counts
    auto row = session.query_one("SELECT COUNT(*) FROM " + q(session, "sync_outbox") + " WHERE " +
                                 q(session, "synced_at") + " IS NULL");
    return row ? row->get_int(0) : 0;
}

std::int64_t pending_count() {
    try {
        if (!db::is_ready()) return 0;
        return db::session_scope([](db::Session& s) { return pending_count(s); }, db::Access::read);
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<OutboxEntry> fetch_pending(db::Session& session, int limit) {
    std::vector<OutboxEntry> out;
    if (limit <= 0) return out;
    session.flush_changes();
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
    get_entity(entity);  // a name outside the registry would stop every later cycle
    session.flush_changes();  // rows written before this call queue before it
    enqueue(session, entity, public_id, OP_UPSERT);
}

void mark_dirty_obj(db::Session& session, std::string_view entity, const db::Record* obj) {
    if (obj == nullptr || !sync_active()) return;
    const std::string key = record_key(*obj, get_entity(entity));
    if (key.empty()) return;
    session.flush_changes();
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
    for (const auto& item : items) get_entity(item.first);
    session.flush_changes();
    enqueue_many(session, items);
}

}  // namespace tavrin::sync

// Every program linking the sync library is linked with this symbol undefined (see
// src/CMakeLists.txt), so this file, and with it the capture step above, is always part of it.
extern "C" const bool tavrin_sync_change_capture = tavrin::sync::g_capture_installed;
