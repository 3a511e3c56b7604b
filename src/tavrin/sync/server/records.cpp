#include "tavrin/sync/server/records.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/error.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_pushed.hpp"
#include "tavrin/services/stock.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace tavrin::sync::server {
namespace {

using db::Record;

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.sync.server.host"); }

constexpr std::array<std::string_view, 11> PUSHABLE = {
    "sales",          "sale_lines", "payments",           "stock_movements",           "shifts",
    "cash_movements", "customers",  "commercial_documents", "commercial_document_lines", "audit_logs",
    "pin_failures",
};

// Entities whose rows carry no organisation of their own but belong to their parent's.
struct ParentLink {
    std::string_view entity;
    std::string_view column;        // the parent reference column
    std::string_view parent_table;  // the parent's table, which holds organization_id
};
constexpr std::array<ParentLink, 6> PARENT_LINKS = {{
    {"user_permissions", "user_id", "users"},
    {"commercial_document_lines", "commercial_document_id", "commercial_documents"},
    {"sale_lines", "sale_id", "sales"},
    {"payments", "sale_id", "sales"},
    {"payments", "commercial_document_id", "commercial_documents"},
    {"stock_movements", "location_id", "locations"},
}};

bool global_entity(std::string_view entity) {
    return entity == "roles" || entity == "currencies" || entity == "exchange_rates";
}

// How many rows of the PIN wait one push may carry, and one device may hold on the host: a flood
// of made-up names costs the host no more, and ages out within a day.
constexpr int MAX_PIN_ROWS_PER_PUSH = 200;
constexpr std::int64_t MAX_PIN_ROWS_PER_DEVICE = 1000;

// The PIN wait's rows a device holds on the host (those it pushed last).
std::int64_t pin_rows_of_device(db::Session& s, std::int64_t device_id) {
    auto row = s.query_one("SELECT COUNT(*) FROM sync_change_log l JOIN pin_failures p ON p.name_key = l.public_id"
                           " WHERE l.entity = ? AND l.origin_device_id = ?",
                           {std::string("pin_failures"), device_id});
    return row ? row->get_int(0) : 0;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::optional<std::int64_t> org_of_parent(db::Session& s, std::string_view table, std::int64_t id) {
    auto row = s.query_one("SELECT organization_id FROM " + db::quote_identifier(s.backend(), table) + " WHERE id = ?",
                           {id});
    if (!row || row->is_null(0)) return std::nullopt;
    return row->get_int(0);
}

using db::placeholders;

void ensure_tables(db::Session& s) {
    const bool my = s.backend() == db::Backend::mysql;
    // The counter row is locked while a unit of work logs its rows: a start that finds it never
    // writes it, so the API comes up even then.
    bool counted = false;
    try {
        counted = s.query_one("SELECT 1 FROM sync_change_seq WHERE id = 1").has_value();
    } catch (const db::DbError&) {
        // not made yet
    }
    if (counted) return;
    if (my) {
        s.execute(
            "CREATE TABLE IF NOT EXISTS sync_change_log (entity VARCHAR(40) NOT NULL, public_id VARCHAR(36) NOT NULL, "
            "seq BIGINT NOT NULL, organization_id INTEGER NULL, row_updated_at DATETIME(6) NULL, "
            "origin_device_id BIGINT NULL, PRIMARY KEY (entity, public_id), KEY ix_sync_change_log_seq (entity, seq)) "
            "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
        s.execute(
            "CREATE TABLE IF NOT EXISTS sync_change_seq (id INTEGER NOT NULL PRIMARY KEY, value BIGINT NOT NULL) "
            "ENGINE=InnoDB");
        s.execute("INSERT IGNORE INTO sync_change_seq (id, value) VALUES (1, 0)");
    } else {
        s.execute(
            "CREATE TABLE IF NOT EXISTS sync_change_log (entity VARCHAR(40) NOT NULL, public_id VARCHAR(36) NOT NULL, "
            "seq BIGINT NOT NULL, organization_id INTEGER NULL, row_updated_at DATETIME NULL, "
            "origin_device_id BIGINT NULL, PRIMARY KEY (entity, public_id))");
        s.execute("CREATE INDEX IF NOT EXISTS ix_sync_change_log_seq ON sync_change_log (entity, seq)");
        s.execute("CREATE TABLE IF NOT EXISTS sync_change_seq (id INTEGER NOT NULL PRIMARY KEY, value BIGINT NOT NULL)");
        s.execute("INSERT OR IGNORE INTO sync_change_seq (id, value) VALUES (1, 0)");
    }
}

// Logs made before entries named the device that pushed them.
void ensure_origin_column(db::Session& s) {
    if (db::column_exists(s, "sync_change_log", "origin_device_id")) return;
    s.execute("ALTER TABLE sync_change_log ADD COLUMN origin_device_id BIGINT NULL");
}

db::Params change_params(const ChangedRow& r, std::int64_t seq) {
    db::Params p;
    p.reserve(6);
    p.emplace_back(r.entity);
    p.emplace_back(r.public_id);
    p.emplace_back(seq);
    if (r.organization_id) {
        p.emplace_back(*r.organization_id);
    } else {
        p.emplace_back(std::monostate{});
    }
    p.emplace_back(db::utcnow());
    if (r.origin_device_id) {
        p.emplace_back(*r.origin_device_id);
    } else {
        p.emplace_back(std::monostate{});
    }
    return p;
}

// Who keeps the change log on: the running API, the host mode of the installation. The step is
// process-wide, so it also names the backend of the host's database (terminals in the same
// process, as in tests, write their own local files).
struct LogSwitch {
    std::mutex mutex;
    std::set<std::string> holders;
    std::atomic<bool> on{false};
    std::atomic<db::Backend> backend{db::Backend::mysql};
};

LogSwitch& log_switch() {
    static LogSwitch s;
    return s;
}

// While a push applies its records one savepoint each, every savepoint runs the commit steps of
// what came before it; the push gathers those rows here and logs them once at its end instead,
// so the counter row is locked only for the end of the push.
struct DeferredLog {
    db::Session* session = nullptr;
    db::ChangeSet rows;
};
thread_local DeferredLog* t_deferred = nullptr;

struct LinkedRow {
    std::int64_t id;
    std::string key;
    std::optional<std::int64_t> organization_id;
    std::vector<std::optional<std::int64_t>> parents;  // one per parent link of the entity
};

// The captured rows of synchronised entities as change log rows, in the order they were last
// written. Rows gone by now (removed, or undone by a savepoint) are passed over.
std::vector<ChangedRow> rows_to_log(db::Session& s, const db::ChangeSet& changes) {
    std::vector<const db::RowChange*> captured;
    for (const db::RowChange& c : changes.rows()) {
        // What nobody pulls needs no place in the log.
        const SyncEntity* info = find_entity(c.table->name);
        if (c.id != 0 && c.kind != db::ChangeKind::remove && info != nullptr && info->pulled) captured.push_back(&c);
    }
    if (captured.empty()) return {};
    // Parents first, in pull order: within one unit of work a parent's number is below its
    // children's, so the log reads parent-first wherever it can. Rows of one entity keep the
    // order they were last written in.
    std::vector<std::pair<std::size_t, const db::RowChange*>> ranked;
    ranked.reserve(captured.size());
    for (const db::RowChange* c : captured) {
        const auto it = std::find(SYNC_ENTITY_ORDER.begin(), SYNC_ENTITY_ORDER.end(), c->table->name);
        ranked.emplace_back(static_cast<std::size_t>(it - SYNC_ENTITY_ORDER.begin()), c);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->last_write < b.second->last_write;
    });
    for (std::size_t i = 0; i < ranked.size(); ++i) captured[i] = ranked[i].second;

    const db::Backend b = s.backend();
    std::map<const SyncEntity*, std::vector<std::int64_t>> ids;
    for (const db::RowChange* c : captured) ids[find_entity(c->table->name)].push_back(c->id);

    std::map<std::pair<const SyncEntity*, std::int64_t>, LinkedRow> found;
    // Parents whose organisation is still to be read, by parent table.
    std::map<std::string_view, std::set<std::int64_t>> parent_ids;
    constexpr std::size_t CHUNK = 500;
    for (const auto& [info, list] : ids) {
        std::vector<const ParentLink*> links;
        for (const ParentLink& l : PARENT_LINKS) {
            if (l.entity == info->name) links.push_back(&l);
        }
        const bool own_org = info->model->has_column("organization_id") && has_organization(info->name);
        std::string sql = "SELECT id, " + db::quote_identifier(b, info->key_field);
        sql += own_org ? ", organization_id" : ", NULL";
        for (const ParentLink* l : links) sql += ", " + db::quote_identifier(b, l->column);
        sql += " FROM " + db::quote_identifier(b, info->model->name) + " WHERE id IN (";
        for (std::size_t start = 0; start < list.size(); start += CHUNK) {
            const std::size_t end = std::min(list.size(), start + CHUNK);
            db::Params p(list.begin() + static_cast<std::ptrdiff_t>(start), list.begin() + static_cast<std::ptrdiff_t>(end));
            for (const db::Row& r : s.query(sql + placeholders(end - start) + ")", p)) {
                if (r.is_null(1)) continue;
                LinkedRow row{r.get_int(0), r.get_text(1), std::nullopt, {}};
                if (info->name == "organizations") row.organization_id = row.id;
                else if (own_org && !r.is_null(2)) row.organization_id = r.get_int(2);
                for (std::size_t i = 0; i < links.size(); ++i) {
                    std::optional<std::int64_t> parent;
                    if (!r.is_null(3 + i)) parent = r.get_int(3 + i);
                    row.parents.push_back(parent);
                    if (parent) parent_ids[links[i]->parent_table].insert(*parent);
                }
                found.emplace(std::make_pair(info, row.id), std::move(row));
            }
        }
    }
    std::map<std::pair<std::string_view, std::int64_t>, std::optional<std::int64_t>> parent_org;
    for (const auto& [table, set] : parent_ids) {
        const std::vector<std::int64_t> list(set.begin(), set.end());
        const std::string sql = "SELECT id, organization_id FROM " + db::quote_identifier(b, table) + " WHERE id IN (";
        for (std::size_t start = 0; start < list.size(); start += CHUNK) {
            const std::size_t end = std::min(list.size(), start + CHUNK);
            db::Params p(list.begin() + static_cast<std::ptrdiff_t>(start), list.begin() + static_cast<std::ptrdiff_t>(end));
            for (const db::Row& r : s.query(sql + placeholders(end - start) + ")", p)) {
                parent_org[{table, r.get_int(0)}] = r.is_null(1) ? std::nullopt : std::optional<std::int64_t>(r.get_int(1));
            }
        }
    }

    std::vector<ChangedRow> out;
    out.reserve(captured.size());
    for (const db::RowChange* c : captured) {
        const SyncEntity* info = find_entity(c->table->name);
        auto it = found.find({info, c->id});
        if (it == found.end()) continue;
        const LinkedRow& row = it->second;
        std::optional<std::int64_t> org = row.organization_id;
        if (!org) {
            std::size_t i = 0;
            for (const ParentLink& l : PARENT_LINKS) {
                if (l.entity != info->name) continue;
                const auto& parent = row.parents[i++];
                if (!parent) continue;
                if (auto p = parent_org.find({l.parent_table, *parent}); p != parent_org.end() && p->second) {
                    org = p->second;
                    break;
                }
            }
        }
        out.push_back({info->name, row.key, org});
    }
    return out;
}

}  // namespace

void log_captured_changes(db::Session& session, const db::ChangeSet& changes) {
    if (changes.empty()) return;
    if (t_deferred != nullptr && t_deferred->session == &session) {
        for (const db::RowChange& c : changes.rows()) t_deferred->rows.record(*c.table, c.id, c.kind, c.queue);
        return;
    }
    LogSwitch& sw = log_switch();
    if (!sw.on.load() || session.backend() != sw.backend.load()) return;
    write_change_log(session, rows_to_log(session, changes));
}

void enable_host_change_log(db::Backend backend, std::string_view holder) {
    LogSwitch& sw = log_switch();
    std::lock_guard lock(sw.mutex);
    sw.holders.insert(std::string(holder));
    sw.backend = backend;
    sw.on = true;
}

void disable_host_change_log(std::string_view holder) {
    LogSwitch& sw = log_switch();
    std::lock_guard lock(sw.mutex);
    sw.holders.erase(std::string(holder));
    sw.on = !sw.holders.empty();
}

bool host_change_log_enabled() { return log_switch().on.load(); }

namespace {
// Registered once, after the steps of the files linked before it; it does nothing until a host
// switches it on.
const bool g_log_step_installed = (db::register_commit_step("sync_change_log", &log_captured_changes), true);
}  // namespace

bool terminal_may_push(std::string_view entity) {
    return std::find(PUSHABLE.begin(), PUSHABLE.end(), entity) != PUSHABLE.end();
}

const std::vector<std::string>& protected_columns() {
    static const std::vector<std::string> cols = {"pin_hash", "role_id", "is_active", "is_default"};
    return cols;
}

bool has_organization(std::string_view entity) { return !global_entity(entity); }

std::optional<std::int64_t> organization_of(db::Session& session, const SyncEntity& entity, const Record& row) {
    if (global_entity(entity.name)) return std::nullopt;
    if (entity.name == "organizations") return row.id();
    if (entity.model->has_column("organization_id")) return row.get_opt_int("organization_id");
    for (const ParentLink& link : PARENT_LINKS) {
        if (link.entity != entity.name) continue;
        if (auto parent = row.get_opt_int(link.column)) return org_of_parent(session, link.parent_table, *parent);
    }
    return std::nullopt;
}

void write_change_log(db::Session& session, const std::vector<ChangedRow>& rows) {
    if (rows.empty()) return;
    auto counter = session.query_one(std::string("SELECT value FROM sync_change_seq WHERE id = 1") +
                                     std::string(session.for_update()));
    if (!counter) throw Error("change_log_missing");
    std::int64_t seq = counter->get_int(0);
    // A row written twice in one unit of work keeps one entry, at its last place.
    std::map<std::pair<std::string, std::string>, std::size_t> last;
    for (std::size_t i = 0; i < rows.size(); ++i) last[{rows[i].entity, rows[i].public_id}] = i;

    constexpr std::size_t CHUNK = 150;  // 900 values per insert: within SQLite's 999 too
    std::vector<const ChangedRow*> ordered;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].public_id.empty() && last[{rows[i].entity, rows[i].public_id}] == i) ordered.push_back(&rows[i]);
    }
    for (std::size_t start = 0; start < ordered.size(); start += CHUNK) {
        const std::size_t end = std::min(ordered.size(), start + CHUNK);
        // Which of the chunk already have an entry.
        std::set<std::pair<std::string, std::string>> known;
        std::map<std::string, std::vector<std::string>> by_entity;
        for (std::size_t i = start; i < end; ++i) by_entity[ordered[i]->entity].push_back(ordered[i]->public_id);
        for (const auto& [entity, keys] : by_entity) {
            db::Params p{entity};
            for (const auto& k : keys) p.emplace_back(k);
            for (const db::Row& r : session.query("SELECT public_id FROM sync_change_log WHERE entity = ? AND public_id IN (" +
                                                      placeholders(keys.size()) + ")",
                                                  p)) {
                known.insert({entity, r.get_text(0)});
            }
        }
        std::string insert_sql;
        db::Params insert_params;
        std::size_t inserts = 0;
        for (std::size_t i = start; i < end; ++i) {
            const ChangedRow& r = *ordered[i];
            ++seq;
            db::Params p = change_params(r, seq);
            if (known.count({r.entity, r.public_id}) != 0) {
                // seq, organisation, time, origin, then the key.
                db::Params u{p[2], p[3], p[4], p[5], p[0], p[1]};
                session.execute("UPDATE sync_change_log SET seq = ?, organization_id = ?, row_updated_at = ?, "
                                "origin_device_id = ? WHERE entity = ? AND public_id = ?",
                                u);
            } else {
                insert_sql += inserts++ == 0 ? "" : ", ";
                insert_sql += "(?, ?, ?, ?, ?, ?)";
                for (db::Value& v : p) insert_params.push_back(std::move(v));
            }
        }
        if (inserts > 0) {
            session.execute(
                "INSERT INTO sync_change_log (entity, public_id, seq, organization_id, row_updated_at, origin_device_id) "
                "VALUES " + insert_sql,
                insert_params);
        }
    }
    session.execute("UPDATE sync_change_seq SET value = ? WHERE id = 1", {seq});
}

void create_change_log(db::Engine& engine) {
    // DDL commits by itself on the server: never inside a unit of work that writes rows.
    db::session_scope(engine, [](db::Session& s) { ensure_tables(s); });
    db::session_scope(engine, [](db::Session& s) { ensure_origin_column(s); });
    ensure_sale_number_key(engine);
}

void ensure_change_log(db::Engine& engine) {
    create_change_log(engine);
    restamp_change_log(engine);
}

namespace {

// The organisation of a row of `info` (table alias "t") as SQL, as organization_of reads it; the
// parent tables it needs are joined by `joins` as p0, p1, ...
std::string organization_sql(db::Backend b, const SyncEntity& info, std::string& joins) {
    if (global_entity(info.name)) return "NULL";
    if (info.name == "organizations") return "t.id";
    if (info.model->has_column("organization_id")) return "t.organization_id";
    std::string coalesce;
    int n = 0;
    for (const ParentLink& link : PARENT_LINKS) {
        if (link.entity != info.name) continue;
        const std::string alias = "p" + std::to_string(n++);
        joins += " LEFT JOIN " + db::quote_identifier(b, link.parent_table) + " " + alias + " ON " + alias +
                 ".id = t." + db::quote_identifier(b, link.column);
        coalesce += (coalesce.empty() ? "" : ", ") + alias + ".organization_id";
    }
    if (n == 0) return "NULL";
    return n == 1 ? coalesce : "COALESCE(" + coalesce + ")";
}

// One entity's rows that have no entry or changed since their entry, stamped in the caller's
// unit of work with a few statements whatever their number: a row per statement took minutes
// at a shop's catalogue, and pairing waited that long. The entries of changed rows are dropped
// and every row without one gets the number `counter + id`: ordered by id like the rows, above
// every number given before, and gaps in the sequence mean nothing to a pull.
void restamp_entity(db::Session& s, const SyncEntity& info) {
    const db::Backend b = s.backend();
    const std::string t = db::quote_identifier(b, info.model->name);
    const std::string key = "t." + db::quote_identifier(b, info.key_field);
    auto counter = s.query_one(std::string("SELECT value FROM sync_change_seq WHERE id = 1") + std::string(s.for_update()));
    if (!counter) throw Error("change_log_missing");
    const std::int64_t base = counter->get_int(0);
    const db::DateTime now = db::utcnow();
    // One pass finds out whether there is anything to do, as it is at most starts.
    const bool dated = info.model->has_column("updated_at");
    std::string probe = "SELECT 1 FROM " + t + " t LEFT JOIN sync_change_log l ON l.entity = ? AND l.public_id = " +
                        key + " WHERE " + key + " IS NOT NULL AND " + key + " <> '' AND (l.public_id IS NULL";
    if (dated) probe += " OR (t.updated_at IS NOT NULL AND (l.row_updated_at IS NULL OR t.updated_at > l.row_updated_at))";
    if (!s.query_one(probe + ") LIMIT 1", {info.name})) return;
    if (dated) {
        s.execute("DELETE FROM sync_change_log WHERE entity = ? AND EXISTS (SELECT 1 FROM " + t + " t WHERE " + key +
                      " = sync_change_log.public_id AND t.updated_at IS NOT NULL AND "
                      "(sync_change_log.row_updated_at IS NULL OR t.updated_at > sync_change_log.row_updated_at))",
                  {info.name});
    }
    std::string joins;
    const std::string org = organization_sql(b, info, joins);
    const std::int64_t added = s.execute(
        "INSERT INTO sync_change_log (entity, public_id, seq, organization_id, row_updated_at) SELECT ?, " + key +
            ", ? + t.id, " + org + ", ? FROM " + t + " t" + joins + " WHERE " + key + " IS NOT NULL AND " + key +
            " <> '' AND NOT EXISTS (SELECT 1 FROM sync_change_log l WHERE l.entity = ? AND l.public_id = " + key + ")",
        {info.name, base, now, info.name});
    if (added == 0) return;
    const auto top = s.query_one("SELECT MAX(id) FROM " + t);
    s.execute("UPDATE sync_change_seq SET value = ? WHERE id = 1", {base + top->get_int(0)});
}

}  // namespace

void restamp_change_log(db::Engine& engine) {
    for (const SyncEntity& info : sync_entities()) {
        if (!info.pulled) continue;
        db::session_scope(engine, [&](db::Session& s) { restamp_entity(s, info); });
    }
}

namespace {
// A push-only entity answers a pull as an unknown one: terminals never read other tills' trail.
const SyncEntity& pulled_entity(std::string_view entity) {
    const SyncEntity& info = get_entity(entity);
    if (!info.pulled) throw UnknownSyncEntity(entity);
    return info;
}
}  // namespace

PullPage pull_changes(db::Session& session, std::string_view entity, std::int64_t organization_id,
                      std::int64_t after_seq, int limit, std::optional<std::int64_t> device_id) {
    const SyncEntity& info = pulled_entity(entity);
    PullPage page;
    page.last_seq = after_seq;
    limit = std::clamp(limit, 0, MAX_PULL_LIMIT);
    if (limit == 0) return page;
    std::string where = "entity = ? AND seq > ?";
    db::Params p{info.name, after_seq};
    if (has_organization(info.name)) {
        where += " AND organization_id = ?";
        p.emplace_back(organization_id);
    }
    std::string sql = "SELECT public_id, seq FROM sync_change_log WHERE " + where + " ORDER BY seq LIMIT ?";
    p.emplace_back(static_cast<std::int64_t>(limit));
    if (device_id) {
        // What the device pushed itself, as the host took it, it has already. One statement
        // (one snapshot, whatever the isolation) also reads how far the next entries go,
        // the device's own included, so the cursor passes them instead of meeting them again.
        const db::Params scope(p.begin(), p.end() - 1);
        db::Params q = scope;
        q.emplace_back(*device_id);
        q.emplace_back(static_cast<std::int64_t>(limit));
        for (const db::Value& v : scope) q.push_back(v);
        q.emplace_back(static_cast<std::int64_t>(PULL_SKIP_WINDOW));
        sql = "SELECT public_id, seq, 0 FROM (SELECT public_id, seq FROM sync_change_log WHERE " + where +
              " AND (origin_device_id IS NULL OR origin_device_id <> ?) ORDER BY seq LIMIT ?) f "
              "UNION ALL SELECT NULL, MAX(seq), COUNT(*) FROM (SELECT seq FROM sync_change_log WHERE " +
              where + " ORDER BY seq LIMIT ?) w";
        p = std::move(q);
    }
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::int64_t window_top = after_seq;
    std::int64_t window_count = 0;
    for (const db::Row& r : session.query(sql, p)) {
        if (r.is_null(0)) {
            if (!r.is_null(1)) window_top = r.get_int(1);
            window_count = r.get_int(2);
            continue;
        }
        found.emplace_back(r.get_int(1), r.get_text(0));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> keys;
    for (auto& f : found) {
        keys.push_back(std::move(f.second));
        page.last_seq = f.first;
    }
    page.more = keys.size() >= static_cast<std::size_t>(limit);
    if (device_id && !page.more) {
        // Every entry up to the window's last is served or the device's own.
        page.last_seq = std::max(page.last_seq, window_top);
        page.more = window_count >= PULL_SKIP_WINDOW;
    }
    if (keys.empty()) return page;
    db::Params kp(keys.begin(), keys.end());
    auto rows = db::select(session, *info.model,
                           db::quote_identifier(session.backend(), info.key_field) + " IN (" + placeholders(keys.size()) + ")",
                           kp, "id");
    // Back into sequence order; an entry whose row was removed for good is passed over.
    std::map<std::string, std::size_t> pos;
    for (std::size_t i = 0; i < keys.size(); ++i) pos[keys[i]] = i;
    std::sort(rows.begin(), rows.end(), [&](const Record& a, const Record& b) {
        return pos[record_key(a, info)] < pos[record_key(b, info)];
    });
    page.records = rows_for_sync(session, entity, rows);
    return page;
}

std::vector<Json> pull_records(db::Session& session, std::string_view entity, std::int64_t organization_id,
                               const std::optional<db::DateTime>& since, int limit) {
    const SyncEntity& info = pulled_entity(entity);
    limit = std::clamp(limit, 0, MAX_PULL_LIMIT);
    if (limit == 0) return {};
    const db::Backend b = session.backend();
    const std::string key = db::quote_identifier(b, info.key_field);
    std::string where = "1 = 1";
    db::Params p;
    if (has_organization(info.name)) {
        where = key + " IN (SELECT public_id FROM sync_change_log WHERE entity = ? AND organization_id = ?)";
        p = {info.name, organization_id};
    }
    if (since && info.model->has_column("updated_at")) {
        where += " AND updated_at >= ?";
        p.emplace_back(*since);
    }
    const std::string order = info.model->has_column("updated_at") ? "updated_at, id" : "id";
    auto rows = db::select(session, *info.model, where, p, order, db::Page{limit});
    return rows_for_sync(session, entity, rows);
}

namespace {

constexpr std::string_view SALE_NUMBER_KEY = "ux_sales_organization_id_number";

// Is the number another sale's of the organisation? A locking read: it sees what other pushes
// committed meanwhile, which the transaction's own snapshot does not.
bool sale_number_taken(db::Session& session, std::int64_t organization_id, const std::string& number,
                       const std::string& sale_public_id) {
    return session
        .query_one("SELECT id FROM sales WHERE organization_id = ? AND number = ? AND public_id <> ?" +
                       std::string(session.for_update()),
                   {organization_id, number, sale_public_id})
        .has_value();
}

// The host's next "SALE" number that no sale of the organisation holds (a till numbering from
// its own series while offline may have taken one of the host's numbers first).
std::string next_free_sale_number(db::Session& session, std::int64_t organization_id, const std::string& sale_public_id) {
    constexpr int TRIES = 1000;
    for (int i = 0; i < TRIES; ++i) {
        std::string number = services::documents::take_local_numbers(session, organization_id, "SALE", 1).front();
        if (!sale_number_taken(session, organization_id, number, sale_public_id)) return number;
    }
    throw Error("sale_number_exhausted");
}

}  // namespace

void ensure_sale_number_key(db::Engine& engine) {
    if (db::session_scope(engine, [](db::Session& s) { return db::index_exists(s, "sales", SALE_NUMBER_KEY); },
                          db::Access::read)) {
        return;
    }
    // Sales numbered twice before the key existed: the first keeps its number, the others get
    // the host's next ones, stamped now so that the tills take them over.
    db::session_scope(engine, [](db::Session& s) {
        const auto dups = s.query("SELECT organization_id, number FROM sales GROUP BY organization_id, number HAVING COUNT(*) > 1");
        for (const db::Row& d : dups) {
            const std::int64_t org = d.get_int(0);
            const auto rows = s.query("SELECT id, public_id FROM sales WHERE organization_id = ? AND number = ? ORDER BY id",
                                      {org, d.get_text(1)});
            for (std::size_t i = 1; i < rows.size(); ++i) {
                const std::string number = next_free_sale_number(s, org, rows[i].get_text(1));
                s.execute("UPDATE sales SET number = ?, updated_at = ? WHERE id = ?", {number, db::utcnow(), rows[i].get_int(0)});
                log()->warn("sale {} renumbered {}: its number was another sale's", rows[i].get_text(1), number);
            }
        }
    });
    // DDL commits by itself on the server: outside the unit of work.
    db::session_scope(engine, [](db::Session& s) {
        s.execute("CREATE UNIQUE INDEX IF NOT EXISTS " + db::quote_identifier(s.backend(), SALE_NUMBER_KEY) +
                  " ON sales (organization_id, number)");
    });
}

std::string resolve_sale_number_collision(db::Session& session, std::int64_t organization_id,
                                          std::string_view sale_number, std::string_view sale_public_id) {
    const std::string key(sale_public_id);
    if (!sale_number_taken(session, organization_id, std::string(sale_number), key)) return std::string(sale_number);
    return next_free_sale_number(session, organization_id, key);
}

bool well_formed_key(std::string_view key) {
    if (key.empty() || key.size() > 36) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

namespace {

// Errors after which the unit of work cannot go on: the server has rolled the whole transaction
// back (a deadlock) or the connection is gone. What it wrote before is no longer there, so none
// of it may be acknowledged.
bool ends_transaction(const std::exception& e) {
    const auto* db_error = dynamic_cast<const db::DbError*>(&e);
    return db_error != nullptr &&
           (db_error->kind() == db::ErrorKind::busy || db_error->kind() == db::ErrorKind::connection_lost);
}

bool unique_violation(const std::exception& e) {
    const auto* db_error = dynamic_cast<const db::DbError*>(&e);
    return db_error != nullptr && db_error->kind() == db::ErrorKind::unique_violation;
}

// A reference's key as apply_dto reads it; empty for none.
std::string ref_key(const Json& v) {
    if (v.is_null()) return {};
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Times ahead of the host's clock by more than the allowance become now: a sender's clock must
// not win every later change for ever. The row's own stamps among its fields are stored as
// well, so they are held to the same clock (one that is no time at all becomes now too).
void clamp_time(Json& record, const db::DateTime& latest, const db::DateTime& now) {
    if (!record.is_object()) return;
    if (auto it = record.find("updated_at"); it != record.end()) {
        if (auto t = parse_record_time(*it); t && *t > latest) *it = iso_utc(now);
    }
    auto fields = record.find("fields");
    if (fields == record.end() || !fields->is_object()) return;
    // A failed PIN's time sets how long the name waits everywhere, so it is held alike.
    for (const char* stamp : {"updated_at", "created_at", "last_failure_at"}) {
        auto it = fields->find(stamp);
        if (it == fields->end() || it->is_null()) continue;
        if (auto t = parse_record_time(*it); !t || *t > latest) *it = iso_utc(now);
    }
}

// The organisations of the rows a push names, each read once.
class OrganizationCheck {
public:
    OrganizationCheck(db::Session& session, std::int64_t organization_id, ApplyContext& ctx)
        : session_(session), organization_id_(organization_id), ctx_(ctx) {}

    // Does every row the record names that the host holds belong to the organisation? Rows not
    // here (yet) stay pending, as in any apply.
    bool refs_ok(const SyncEntity& info, const Json& refs) {
        if (!refs.is_object()) return true;
        for (const EntityRef& ref : info.refs) {
            auto it = refs.find(ref.record_key);
            if (it == refs.end() || !has_organization(ref.entity)) continue;
            const std::string key = ref_key(*it);
            if (key.empty()) continue;
            auto local = resolve_local_id(session_, ref.entity, key, &ctx_);
            if (local && org_of(get_entity(ref.entity), *local) != organization_id_) return false;
        }
        return true;
    }
    // Is the row the key names here another organisation's?
    bool held_elsewhere(const SyncEntity& info, const std::string& key) {
        if (global_entity(info.name)) return false;  // no organisation's own
        auto local = resolve_local_id(session_, info.name, key, &ctx_);
        return local && org_of(info, *local) != organization_id_;
    }

private:
    std::optional<std::int64_t> org_of(const SyncEntity& info, std::int64_t id) {
        const auto k = std::make_pair(info.name, id);
        if (auto it = known_.find(k); it != known_.end()) return it->second;
        std::optional<std::int64_t> org;
        if (auto row = db::get(session_, *info.model, id)) org = organization_of(session_, info, *row);
        known_.emplace(k, org);
        return org;
    }
    db::Session& session_;
    std::int64_t organization_id_;
    ApplyContext& ctx_;
    std::map<std::pair<std::string, std::int64_t>, std::optional<std::int64_t>> known_;
};

// The rows the device sent that the host stored as they came: their entries name the device,
// which is not served them back. A sale the host renumbered differs from the device's copy and
// is served; so is everything the push wrote beyond the records (balances, other rows).
void mark_pushed_rows(std::vector<ChangedRow>& logged, const Json& records, const PushResult& result,
                      std::int64_t device_id) {
    std::set<std::string> acked(result.acked.begin(), result.acked.end());
    for (const auto& renumbered : result.assigned_numbers) acked.erase(renumbered.first);
    std::set<std::pair<std::string, std::string>> sent;
    for (const Json& rec : records) {
        if (!rec.is_object()) continue;
        const std::string entity = text_of(rec.value("entity", Json()));
        const std::string key = text_of(rec.value("public_id", Json()));
        if (!terminal_may_push(entity) || acked.count(key) == 0) continue;
        sent.emplace(entity, key);
        if (auto lines = rec.find(std::string(DOCUMENT_LINES_MEMBER)); lines != rec.end() && lines->is_array()) {
            for (const Json& line : *lines) {
                if (line.is_object()) sent.emplace("commercial_document_lines", text_of(line.value("public_id", Json())));
            }
        }
    }
    for (ChangedRow& row : logged) {
        if (sent.count({row.entity, row.public_id}) != 0) row.origin_device_id = device_id;
    }
}

}  // namespace

PushResult push_records(db::Session& session, std::int64_t organization_id, const Json& records,
                        std::optional<std::int64_t> device_id) {
    PushResult result;
    if (!records.is_array()) return result;
    auto org_row = session.query_one("SELECT public_id FROM organizations WHERE id = ?", {organization_id});
    const std::string org_key = org_row ? org_row->get_text(0) : std::string();
    const db::DateTime now = db::utcnow();
    const db::DateTime latest_time = now + std::chrono::duration_cast<std::chrono::microseconds>(MAX_CLOCK_SKEW);

    // Parents before the rows that point at them, whatever order the terminal queued them in.
    std::vector<const Json*> ordered;
    for (const Json& r : records) ordered.push_back(&r);
    static const auto rank = [](const Json* r) {
        const std::string e = r->is_object() ? text_of(r->value("entity", Json())) : std::string();
        for (std::size_t i = 0; i < SYNC_ENTITY_ORDER.size(); ++i) {
            if (SYNC_ENTITY_ORDER[i] == e) return i;
        }
        return SYNC_ENTITY_ORDER.size();
    };
    static const std::size_t SALES_RANK =
        static_cast<std::size_t>(std::find(SYNC_ENTITY_ORDER.begin(), SYNC_ENTITY_ORDER.end(), "sales") - SYNC_ENTITY_ORDER.begin());
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Json* a, const Json* b) { return rank(a) < rank(b); });

    DeferredLog deferred;
    deferred.session = &session;
    DeferredLog* const outer = t_deferred;
    t_deferred = &deferred;
    struct Restore {
        DeferredLog* outer;
        ~Restore() { t_deferred = outer; }
    } restore{outer};

    ApplyContext ctx;
    ctx.ignore_columns = protected_columns();
    // A movement the host already holds, as it was before the record being applied rewrote it.
    struct HeldMovement {
        std::int64_t id = 0, location_id = 0, product_id = 0, qty_delta = 0;
    };
    std::optional<HeldMovement> held_movement;
    const auto move_balance = [&session](std::int64_t loc, std::int64_t product, std::int64_t delta) {
        const std::int64_t n = session.execute(
            "UPDATE stock_balances SET qty = qty + ?, updated_at = ? WHERE location_id = ? AND product_id = ?",
            {delta, db::utcnow(), loc, product});
        if (n == 0) {
            db::insert(session, db::models::stock_balance(),
                       {{"location_id", loc}, {"product_id", product}, {"qty", delta}});
        }
    };
    ctx.on_written = [&](const SyncEntity& info, std::int64_t local_id, bool inserted, const Record& row) {
        if (info.name != "stock_movements") return;
        // The host's balance moves with every movement it takes, so it stays their sum: a
        // movement rewritten by a later record (another quantity, place or product, as the till
        // now holds it) moves it by the difference.
        const std::int64_t loc = row.get_int("location_id");
        const std::int64_t product = row.get_int("product_id");
        const std::int64_t delta = row.get_int("qty_delta");
        if (!inserted) {
            if (!held_movement || held_movement->id != local_id) return;
            const HeldMovement& was = *held_movement;
            if (was.location_id == loc && was.product_id == product && was.qty_delta == delta) return;
            move_balance(was.location_id, was.product_id, -was.qty_delta);
        }
        move_balance(loc, product, delta);
    };
    OrganizationCheck orgs(session, organization_id, ctx);
    if (std::any_of(ordered.begin(), ordered.end(), [](const Json* r) {
            return r->is_object() && text_of(r->value("entity", Json())) == "pin_failures";
        })) {
        services::pin_throttle::drop_quiet_rows(session);
    }
    std::optional<std::string> pushing_device;  // its own id, read at its first PIN row
    int pin_rows = 0;
    std::int64_t pin_rows_held = 0;
    // One push at a time checks and stores the organisation's sale numbers: the series lock, as
    // when the host numbers a sale of its own, taken before anything else (the id map rows two
    // pushes write alike too) and held to the commit.
    if (std::any_of(ordered.begin(), ordered.end(), [](const Json* r) { return rank(r) == SALES_RANK; })) {
        services::document_settings::lock_series(session, organization_id, "SALE",
                                                 services::document_settings::default_prefix("SALE"), 1);
    }

    // Sales of this push that were refused, or a line or payment of which was, with the first
    // reason: their stock movements (which travel after them) are refused with it, so the till
    // sets them aside with the sale and the host's stock moves only once the sale is taken.
    std::map<std::string, std::string, std::less<>> refused_sales;
    for (const Json* rp : ordered) {
        const Json& rec = *rp;
        const std::string entity = rec.is_object() ? text_of(rec.value("entity", Json())) : std::string();
        const std::string key = rec.is_object() ? text_of(rec.value("public_id", Json())) : std::string();
        const SyncEntity* info = find_entity(entity);
        // Only what passed its check goes back (or into the log).
        const std::string shown_entity = info != nullptr ? entity : std::string();
        if (!well_formed_key(key)) {
            result.refused.push_back({shown_entity, {}, "invalid_key", "public_id"});
            continue;
        }
        auto refuse = [&](std::string_view reason) {
            result.refused.push_back({entity, key, std::string(reason), {}});
            std::string sale_key;
            if (entity == services::sales::ENTITY_SALES) {
                sale_key = key;
            } else if (entity == services::sales::ENTITY_SALE_LINES || entity == services::sales::ENTITY_PAYMENTS) {
                const Json r = rec.value("refs", Json::object());
                sale_key = r.is_object() ? text_of(r.value("sale_public_id", Json())) : std::string();
            }
            if (!sale_key.empty()) refused_sales.emplace(sale_key, reason);
        };
        if (info == nullptr) {
            result.refused.push_back({{}, key, "unknown_entity", "entity"});
            continue;
        }
        if (!terminal_may_push(entity)) {
            refuse("not_allowed");
            continue;
        }
        const Json refs = rec.value("refs", Json::object());
        // An audit entry written before the till had its organisation belongs to the device's.
        const bool org_from_device = entity == "audit_logs" &&
                                     (!refs.is_object() || text_of(refs.value("organization_public_id", Json())).empty());
        // The organisation the record names, or its parent's.
        bool own_org_ok = true;
        if (org_from_device || global_entity(entity)) {
            own_org_ok = true;
        } else if (info->model->has_column("organization_id")) {
            own_org_ok = refs.is_object() && text_of(refs.value("organization_public_id", Json())) == org_key;
        } else {
            bool parent_found = false;
            own_org_ok = false;
            for (const ParentLink& link : PARENT_LINKS) {
                if (link.entity != entity) continue;
                const EntityRef* ref = info->find_ref(link.column);
                const std::string parent_key = refs.is_object() ? text_of(refs.value(ref->record_key, Json())) : std::string();
                if (parent_key.empty()) continue;
                auto parent = resolve_local_id(session, ref->entity, parent_key, &ctx);
                if (!parent) continue;
                parent_found = true;
                own_org_ok = org_of_parent(session, link.parent_table, *parent) == organization_id;
                break;
            }
            if (!parent_found) {
                refuse("unknown_parent");
                continue;
            }
        }
        // Every row it names is the organisation's too, and a key the host already holds for
        // another organisation is not taken over.
        if (!own_org_ok || !orgs.refs_ok(*info, refs) || orgs.held_elsewhere(*info, key)) {
            refuse("wrong_organization");
            continue;
        }

        // A sale's movement counts on the host only with its sale there and taken whole.
        if (entity == "stock_movements") {
            const Json fields = rec.value("fields", Json::object());
            if (fields.is_object() && text_of(fields.value("reference_type", Json())) == services::stock::REFERENCE_SALE) {
                const std::string sale_key = text_of(fields.value("reference_id", Json()));
                if (auto r = refused_sales.find(sale_key); r != refused_sales.end()) {
                    refuse(r->second);
                    continue;
                }
                const auto sale = resolve_local_id(session, services::sales::ENTITY_SALES, sale_key, &ctx);
                if (!sale || org_of_parent(session, "sales", *sale) != organization_id) {
                    // Its sale is still on its way (or set aside): the till sends it again.
                    refuse("unknown_parent");
                    continue;
                }
            }
        }

        std::string pin_digest;
        if (entity == "pin_failures") {
            // A device pushes its own counts only (the key says whose), and a bounded number.
            const Json fields = rec.value("fields", Json::object());
            pin_digest = fields.is_object() ? text_of(fields.value("name_digest", Json())) : std::string();
            if (!pushing_device) {
                auto d = device_id ? session.query_one("SELECT device_id FROM sync_devices WHERE id = ?", {*device_id})
                                   : std::nullopt;
                pushing_device = d ? d->get_text(0) : std::string();
                pin_rows_held = device_id ? pin_rows_of_device(session, *device_id) : 0;
            }
            if (pin_digest.size() != 32 || pushing_device->empty() ||
                key != services::pin_throttle::row_key(pin_digest, *pushing_device)) {
                refuse("not_own_row");
                continue;
            }
            const bool held = session.query_one("SELECT 1 FROM pin_failures WHERE name_key = ?", {key}).has_value();
            if (++pin_rows > MAX_PIN_ROWS_PER_PUSH || (!held && pin_rows_held >= MAX_PIN_ROWS_PER_DEVICE)) {
                refuse("too_many_rows");
                continue;
            }
            if (!held) ++pin_rows_held;
        }

        Json applied = rec;
        if (entity == "pin_failures") {
            // A count within what one row holds; a round at most one past the host's latest.
            Json& fields = applied["fields"];
            auto as_int = [&](const char* f) {
                auto it = fields.find(f);
                return it != fields.end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{0};
            };
            auto latest = session.query_one(
                "SELECT MAX(reset_round) FROM pin_failures WHERE name_digest = ? AND organization_id = ?",
                {pin_digest, organization_id});
            const std::int64_t round_cap = latest && !latest->is_null(0) ? latest->get_int(0) + 1 : 1;
            fields["failures"] = std::clamp<std::int64_t>(as_int("failures"), 0, services::pin_throttle::MAX_FAILURES);
            fields["reset_round"] = std::clamp<std::int64_t>(as_int("reset_round"), 0, round_cap);
        }
        if (org_from_device) {
            if (!applied["refs"].is_object()) applied["refs"] = Json::object();
            applied["refs"]["organization_public_id"] = org_key;
        }
        clamp_time(applied, latest_time, now);
        if (auto lines = applied.find(std::string(DOCUMENT_LINES_MEMBER)); lines != applied.end() && lines->is_array()) {
            for (Json& line : *lines) clamp_time(line, latest_time, now);
        }
        std::string pushed_number;
        const bool numbered = entity == "sales" && applied["fields"].is_object();
        if (numbered) {
            pushed_number = text_of(applied["fields"].value("number", Json()));
        }
        // A number the unique key still refuses (taken by a row written since the check) is
        // replaced by the host's next and the record stored again; the sale is stored once.
        for (int attempt = 0;; ++attempt) {
            std::optional<std::string> assigned;
            if (numbered) {
                std::string number = pushed_number;
                // A sale the host already holds keeps the number the host gave it.
                auto held = session.query_one("SELECT number FROM sales WHERE public_id = ?" + std::string(session.for_update()),
                                              {key});
                if (held && !held->is_null(0) && !held->get_text(0).empty()) {
                    number = held->get_text(0);
                } else if (number.empty() || attempt > 0) {
                    number = next_free_sale_number(session, organization_id, key);
                } else {
                    number = resolve_sale_number_collision(session, organization_id, number, key);
                }
                if (number != pushed_number) assigned = number;
                applied["fields"]["number"] = number;
            }
            held_movement.reset();
            if (entity == "stock_movements") {
                if (auto m = session.query_one("SELECT id, location_id, product_id, qty_delta FROM stock_movements"
                                               " WHERE public_id = ?" + std::string(session.for_update()),
                                               {key})) {
                    held_movement = HeldMovement{m->get_int(0), m->get_int(1), m->get_int(2), m->get_int(3)};
                }
            }
            // A sale's rows are checked as the till's own sale service checks a cart, against the
            // row the host held before.
            const bool sale_row = entity == services::sales::ENTITY_SALES ||
                                  entity == services::sales::ENTITY_SALE_LINES ||
                                  entity == services::sales::ENTITY_PAYMENTS;
            std::optional<Record> held_row;
            if (sale_row) held_row = db::select_one_by(session, *info->model, Record{{"public_id", key}});
            const std::size_t pending_before = ctx.pending_refs.size();
            db::Savepoint sp(session);
            std::string refusal;
            try {
                if (apply_dto(session, applied, &ctx) && sale_row) {
                    if (auto row = db::select_one_by(session, *info->model, Record{{"public_id", key}})) {
                        try {
                            services::sales::check_pushed_sale_row(session, organization_id, entity, *row, held_row);
                        } catch (const services::sales::SaleError& e) {
                            refusal = e.code();
                        }
                    }
                }
            } catch (const std::exception& e) {
                if (ends_transaction(e)) throw;
                // Throws in turn when the transaction is gone: then nothing of the push stands.
                sp.rollback();
                ctx.pending_refs.resize(pending_before);
                ctx.id_cache.clear();  // keys learnt inside the rolled-back savepoint may be gone
                if (numbered && unique_violation(e) && attempt < 3 &&
                    sale_number_taken(session, organization_id, applied["fields"]["number"].get<std::string>(), key)) {
                    continue;
                }
                log()->warn("pushed record {} {} could not be applied: {}", entity, key, e.what());
                refuse("apply_failed");
                break;
            }
            if (!refusal.empty()) {
                sp.rollback();
                ctx.pending_refs.resize(pending_before);
                ctx.id_cache.clear();
                log()->warn("pushed record {} {} refused: {}", entity, key, refusal);
                refuse(refusal);
                break;
            }
            sp.release();
            // A till's success voids the other devices' counts here too, for every till to pull.
            if (!pin_digest.empty()) services::pin_throttle::clear_older_rounds(session, pin_digest, organization_id);
            result.acked.push_back(key);
            if (assigned) result.assigned_numbers.emplace_back(key, *assigned);
            break;
        }
    }
    resolve_pending_refs(session, ctx);
    // Everything written so far, the last records' rows too, into the gathered set; then logged
    // at once.
    session.flush_changes();
    t_deferred = outer;
    std::vector<ChangedRow> logged = rows_to_log(session, deferred.rows);
    if (device_id) mark_pushed_rows(logged, records, result, *device_id);
    write_change_log(session, logged);
    return result;
}

}  // namespace tavrin::sync::server
