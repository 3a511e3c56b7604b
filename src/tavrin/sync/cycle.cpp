#include "tavrin/sync/cycle.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/sync/apply.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/sync/entities.hpp"
#include "tavrin/sync/numbers.hpp"
#include "tavrin/sync/outbox.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <utility>

namespace tavrin::sync {
namespace {

using nlohmann::json;

std::atomic<bool> g_running{false};

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.sync.engine"); }

std::size_t entity_rank(std::string_view entity) {
    for (std::size_t i = 0; i < SYNC_ENTITY_ORDER.size(); ++i) {
        if (SYNC_ENTITY_ORDER[i] == entity) return i;
    }
    return SYNC_ENTITY_ORDER.size();
}

void quarantine(db::Session& s, std::string_view direction, std::string_view entity, std::string_view key,
                std::string_view error, const std::string& payload) {
    s.execute("DELETE FROM sync_quarantine WHERE direction = ? AND entity = ? AND public_id = ?",
              {std::string(direction), std::string(entity), std::string(key)});
    s.execute(
        "INSERT INTO sync_quarantine (direction, entity, public_id, error, payload, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {std::string(direction), std::string(entity), std::string(key), std::string(error).substr(0, 300), payload,
         db::utcnow()});
}

// One outbox row on its way.
struct Outgoing {
    std::int64_t id = 0;
    std::string entity;
    std::string key;
    db::DateTime queued_at{};
    Json record;
    bool retried = false;  // set aside before: its quarantine entry goes when the host takes it
};

// A refused outbox row: set aside ("failed"), and tried again after 1, 2, 4, ... cycles until
// MAX_OUTBOX_ATTEMPTS, then left failed for good (still in quarantine). A new change of the
// record queues it again at once.
void set_aside(db::Session& s, std::int64_t outbox_id, bool for_good) {
    auto row = s.query_one("SELECT attempts FROM sync_outbox_retry WHERE outbox_id = ?", {outbox_id});
    const std::int64_t attempts = for_good ? MAX_OUTBOX_ATTEMPTS : (row ? row->get_int(0) : 0) + 1;
    const std::int64_t wait = std::int64_t{1} << std::min<std::int64_t>(attempts - 1, 20);
    if (row) {
        s.execute("UPDATE sync_outbox_retry SET attempts = ?, wait_cycles = ? WHERE outbox_id = ?", {attempts, wait, outbox_id});
    } else {
        s.execute("INSERT INTO sync_outbox_retry (outbox_id, attempts, wait_cycles) VALUES (?, ?, ?)",
                  {outbox_id, attempts, wait});
    }
    if (attempts >= MAX_OUTBOX_ATTEMPTS) log()->warn("outbox row {} failed for good after {} attempts", outbox_id, attempts);
}

struct Cycle {
    db::Engine& engine;
    SyncConfig cfg;
    SyncClient client;
    SyncResult& result;
    ApplyContext ctx;

    // A unit of work the database rolled back as a conflict runs again whole: each run starts
    // from what the cycle knew before the first, so its counts, the references it left pending
    // and the keys it learnt are those of the run that committed, not of every run.
    template <class F>
    auto write(F&& fn) {
        const SyncResult counted = result;
        const std::size_t pending = ctx.pending_refs.size();
        const bool touched = stock_touched;
        bool first = true;
        return db::session_scope(engine, [&](db::Session& s) {
            if (!std::exchange(first, false)) {
                result = counted;
                ctx.undo_step(pending);
                stock_touched = touched;
            }
            return fn(s);
        });
    }
    template <class F>
    auto read(F&& fn) {
        return db::session_scope(engine, std::forward<F>(fn), db::Access::read);
    }

    void push() {
        std::vector<Outgoing> out;
        std::vector<std::int64_t> gone;
        write([&](db::Session& s) {
            out.clear();
            gone.clear();
            // A short reading step (it may set aside rows naming no entity). Rows set aside
            // come along again once their wait is over.
            s.execute("UPDATE sync_outbox_retry SET wait_cycles = wait_cycles - 1 WHERE wait_cycles > 0");
            for (const db::Row& r : s.query("SELECT o.id, o.entity, o.public_id, o.created_at, o.op FROM sync_outbox o "
                                            "LEFT JOIN sync_outbox_retry r ON r.outbox_id = o.id "
                                            "WHERE o.synced_at IS NULL AND (o.op <> 'failed' OR r.outbox_id IS NULL OR "
                                            "(r.attempts < ? AND r.wait_cycles = 0)) ORDER BY o.created_at, o.id",
                                            {MAX_OUTBOX_ATTEMPTS})) {
                Outgoing o{r.get_int(0), r.get_text(1), r.get_text(2), *db::parse_datetime(r.get_text(3)), {},
                           r.get_text(4) == "failed"};
                if (find_entity(o.entity) == nullptr) {
                    log()->warn("outbox row {} names no sync entity", o.id);
                    s.execute("UPDATE sync_outbox SET op = 'failed' WHERE id = ?", {o.id});
                    set_aside(s, o.id, true);  // a name does not become known by waiting
                    quarantine(s, "out", o.entity, o.key, "unknown_sync_entity", "");
                    ++result.quarantined;
                    continue;
                }
                out.push_back(std::move(o));
            }
            std::vector<Outgoing> kept;
            for (Outgoing& o : out) {
                auto rec = serialize_for_sync(s, o.entity, o.key);
                if (!rec) {
                    gone.push_back(o.id);  // removed here since: nothing left to send
                    continue;
                }
                o.record = std::move(*rec);
                kept.push_back(std::move(o));
            }
            out = std::move(kept);
        });
        if (!gone.empty()) {
            write([&](db::Session& s) { mark_synced(s, gone); });
            result.pushed += static_cast<int>(gone.size());
        }
        // Parents before the rows pointing at them, across batches too.
        std::stable_sort(out.begin(), out.end(),
                         [](const Outgoing& a, const Outgoing& b) { return entity_rank(a.entity) < entity_rank(b.entity); });
        for (std::size_t start = 0; start < out.size(); start += PUSH_BATCH_SIZE) {
            const std::size_t end = std::min(out.size(), start + PUSH_BATCH_SIZE);
            json records = json::array();
            for (std::size_t i = start; i < end; ++i) records.push_back(json(out[i].record));
            const json reply = client.push(records);
            auto acked_it = reply.find("acked_public_ids");
            if (acked_it == reply.end() || !acked_it->is_array()) throw SyncClientError("invalid_reply", "no acknowledgement");
            std::set<std::string> acked;
            for (const json& k : *acked_it) {
                if (k.is_string()) acked.insert(k.get<std::string>());
            }
            std::map<std::string, std::string> refused;
            if (auto it = reply.find("refused"); it != reply.end() && it->is_array()) {
                for (const json& f : *it) {
                    if (f.is_object() && f.value("public_id", json()).is_string()) {
                        refused[f["public_id"].get<std::string>()] = f.value("reason", std::string("refused"));
                    }
                }
            }
            write([&](db::Session& s) {
                for (std::size_t i = start; i < end; ++i) {
                    const Outgoing& o = out[i];
                    if (acked.count(o.key) != 0) {
                        // Queued again while it travelled: the newer change still has to go.
                        const auto marked = s.execute("UPDATE sync_outbox SET synced_at = ? WHERE id = ? AND created_at = ?",
                                                      {db::utcnow(), o.id, o.queued_at});
                        result.pushed += static_cast<int>(marked);
                        if (o.retried) {
                            s.execute("DELETE FROM sync_outbox_retry WHERE outbox_id = ?", {o.id});
                            s.execute("DELETE FROM sync_quarantine WHERE direction = 'out' AND entity = ? AND public_id = ?",
                                      {o.entity, o.key});
                        }
                    } else if (auto f = refused.find(o.key); f != refused.end() && f->second != "unknown_parent") {
                        log()->warn("host refused {} {}: {}", o.entity, o.key, f->second);
                        if (s.execute("UPDATE sync_outbox SET op = 'failed' WHERE id = ? AND created_at = ?",
                                      {o.id, o.queued_at}) > 0) {
                            set_aside(s, o.id, false);
                        }
                        quarantine(s, "out", o.entity, o.key, "refused:" + f->second, o.record.dump());
                        ++result.quarantined;
                    }
                }
                // The host's numbers for sales it renumbered, taken over at once; the row keeps
                // its time, since the change is the host's.
                if (auto it = reply.find("assigned_numbers"); it != reply.end() && it->is_object()) {
                    for (const auto& [key, number] : it->items()) {
                        if (!number.is_string()) continue;
                        s.execute("UPDATE sales SET number = ? WHERE public_id = ?", {number.get<std::string>(), key});
                    }
                }
            });
        }
    }

    // Stock balances are rebuilt only when what they derive from came in.
    bool stock_touched = false;

    bool apply_one(db::Session& s, const Json& rec) {
        const std::size_t pending_before = ctx.pending_refs.size();
        try {
            const bool applied = db::with_savepoint(s, [&] { return apply_dto(s, rec, &ctx); });
            if (applied) note_stock(rec);
            return applied;
        } catch (const std::exception& e) {
            ctx.undo_step(pending_before);
            const std::string entity = rec.value("entity", std::string());
            const std::string key = rec.value("public_id", std::string());
            log()->warn("pulled record {} {} could not be applied: {}", entity, key, e.what());
            quarantine(s, "in", entity, key, e.what(), rec.dump());
            ++result.quarantined;
            return false;
        }
    }

    // How far the host's log goes per entity, when its status told (a host that does not tell
    // is asked for every entity).
    std::optional<std::map<std::string, std::int64_t>> host_last_seqs = std::nullopt;

    // A full pull: from the start, this till's own pushes included.
    bool full = false;

    // Pulls the entities, each from its cursor (from the start on a full pull) to the end, in the
    // order given; an entity the host has nothing of after the cursor costs no request.
    template <class Names>
    void pull(const Names& entities, bool from_start = false) {
        const std::map<std::string, std::int64_t> cursors = read([](db::Session& s) {
            std::map<std::string, std::int64_t> out;
            for (const db::Row& r : s.query("SELECT entity, last_seq FROM sync_seq_cursors")) out[r.get_text(0)] = r.get_int(1);
            return out;
        });
        for (std::string_view entity : entities) {
            const std::string name(entity);
            const auto cursor = cursors.find(name);
            std::int64_t after = cursor == cursors.end() || from_start ? 0 : cursor->second;
            if (host_last_seqs) {
                const auto last = host_last_seqs->find(name);
                if (last == host_last_seqs->end() || last->second <= after) continue;
            }
            // The next page is fetched while this one is applied (no transaction is open
            // around the request).
            json page = client.pull_changes(name, after, PULL_PAGE_SIZE, full);
            while (true) {
                auto recs = page.find("records");
                if (recs == page.end() || !recs->is_array()) throw SyncClientError("invalid_reply", "no records");
                const std::int64_t last = page.value("last_seq", after);
                if (recs->empty() && last == after) break;
                // A page may come back short yet not last: the host passed over this till's own
                // pushes and says so.
                const bool more = last > after && page.value("more", recs->size() >= static_cast<std::size_t>(PULL_PAGE_SIZE));
                std::future<json> next;
                if (more) next = std::async(std::launch::async, [this, &name, last] {
                    return client.pull_changes(name, last, PULL_PAGE_SIZE, full);
                });
                std::vector<Json> records;
                records.reserve(recs->size());
                for (const json& r : *recs) records.emplace_back(r);
                apply_page(records, name, last);
                if (!more) break;
                after = last;
                page = next.get();
            }
        }
    }

    // A page and its cursor in one unit of work. Tried whole first; when a record fails, the
    // page is applied again record by record, each in a savepoint, and the failing ones set aside.
    void apply_page(const std::vector<Json>& records, const std::string& entity, std::int64_t last) {
        const std::size_t pending_before = ctx.pending_refs.size();
        const int pulled_before = result.pulled;
        const bool touched_before = stock_touched;
        try {
            write([&](db::Session& s) {
                for (const Json& r : records) {
                    if (apply_dto(s, r, &ctx)) {
                        ++result.pulled;
                        note_stock(r);
                    }
                }
                // References still missing are kept with the page that brought them.
                resolve_pending_refs(s, ctx);
                set_seq_cursor(s, entity, last);
            });
            return;
        } catch (const std::exception&) {
            ctx.undo_step(pending_before);
            result.pulled = pulled_before;
            stock_touched = touched_before;
        }
        write([&](db::Session& s) {
            for (const Json& r : records) {
                if (apply_one(s, r)) ++result.pulled;
            }
            resolve_pending_refs(s, ctx);
            set_seq_cursor(s, entity, last);
        });
    }

    void note_stock(const Json& rec) {
        const std::string e = rec.value("entity", std::string());
        stock_touched = stock_touched || e == "stock_movements" || e == "products" || e == "locations";
    }

    static void set_seq_cursor(db::Session& s, const std::string& entity, std::int64_t seq) {
        if (s.execute("UPDATE sync_seq_cursors SET last_seq = ? WHERE entity = ?", {seq, entity}) == 0) {
            s.execute("INSERT INTO sync_seq_cursors (entity, last_seq) VALUES (?, ?)", {entity, seq});
        }
    }

    void retry_quarantined() {
        write([&](db::Session& s) {
            auto rows = s.query("SELECT id, payload FROM sync_quarantine WHERE direction = 'in' ORDER BY id");
            std::vector<std::pair<std::int64_t, Json>> items;
            for (const db::Row& r : rows) {
                Json rec = Json::parse(r.get_text(1), nullptr, false);
                if (!rec.is_discarded()) items.emplace_back(r.get_int(0), std::move(rec));
            }
            std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
                return entity_rank(a.second.value("entity", std::string())) <
                       entity_rank(b.second.value("entity", std::string()));
            });
            for (auto& item : items) {
                // By name, not structured binding: clang 14 refuses to capture a binding.
                Json& rec = item.second;
                const std::size_t pending_before = ctx.pending_refs.size();
                try {
                    db::with_savepoint(s, [&] {
                        if (apply_dto(s, rec, &ctx)) ++result.pulled;
                    });
                    s.execute("DELETE FROM sync_quarantine WHERE id = ?", {item.first});
                } catch (const std::exception&) {
                    ctx.undo_step(pending_before);
                }
            }
            resolve_pending_refs(s, ctx);
        });
    }

    std::optional<db::Record> last_cycle_row(db::Session& s) {
        auto rows = db::select(s, db::models::app_setting(), db::quote_identifier(s.backend(), "key") + " = ?",
                               {std::string(LAST_CYCLE_SETTING)});
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    }

    // See LAST_CYCLE_SETTING.
    bool database_behind(db::Session& s) {
        if (cfg.last_sync_at.empty()) return false;
        const auto row = last_cycle_row(s);
        if (!row) return true;
        const std::string mark = row->get_text("value");
        const auto blank = mark.find(' ');
        if (blank == std::string::npos || mark.substr(0, blank) != cfg.device_id) return true;
        return mark.substr(blank + 1) < cfg.last_sync_at;
    }

    void record_cycle(const std::string& at) {
        write([&](db::Session& s) {
            const std::string mark = cfg.device_id + " " + at;
            if (auto row = last_cycle_row(s)) {
                db::update(s, db::models::app_setting(), row->id(), db::Record{{"value", mark}});
            } else {
                db::insert(s, db::models::app_setting(),
                           db::Record{{"key", std::string(LAST_CYCLE_SETTING)}, {"value", mark}});
            }
        });
    }

    void read_status() {
        const json status = client.status();
        host_last_seqs.reset();
        if (auto it = status.find("last_seqs"); it != status.end() && it->is_object()) {
            host_last_seqs.emplace();
            for (const auto& [entity, seq] : it->items()) {
                if (seq.is_number_integer()) (*host_last_seqs)[entity] = seq.get<std::int64_t>();
            }
        }
    }

    void run() {
        read_status();
        write([](db::Session& s) { ensure_terminal_tables(s); });
        const int pushed_before = result.pushed;
        push();
        // What the push logged (a renumbered sale, the till's own entries to pass) is after
        // what the status told.
        if (result.pushed != pushed_before) read_status();
        full = full || read([&](db::Session& s) { return database_behind(s); });
        if (full) log()->info("full pull: this database is behind its settings or a full pull was asked");
        pull(SYNC_ENTITY_ORDER, full);
        // A parent the host took after its entity was pulled but before its children were (a
        // payment here, its sale not yet): one more look for the entities still awaited.
        const std::vector<std::string> awaited = read([](db::Session& s) { return awaited_entities(s); });
        std::vector<std::string_view> again;
        for (std::string_view entity : SYNC_ENTITY_ORDER) {
            if (std::find(awaited.begin(), awaited.end(), entity) != awaited.end()) again.push_back(entity);
        }
        host_last_seqs.reset();  // the host may have taken these parents since its status
        pull(again);
        retry_quarantined();
        auto org = read([](db::Session& s) -> std::optional<std::pair<std::int64_t, std::string>> {
            auto row = s.query_one("SELECT id, public_id FROM organizations ORDER BY id LIMIT 1");
            if (!row) return std::nullopt;
            return std::make_pair(row->get_int(0), row->get_text(1));
        });
        if (org) {
            if (write([&](db::Session& s) { return merge_unknown_locations(s, org->first); })) stock_touched = true;
            if (stock_touched) write([&](db::Session& s) { recompute_all_balances(s, org->first); });
            top_up_number_blocks(engine, cfg, org->first, org->second);
        }
    }
};

std::string now_iso() { return iso_utc(db::utcnow()); }

}  // namespace

json SyncResult::to_json() const {
    if (skipped) return json{{"skipped", 1}, {"reason", reason}};
    json out{{"pulled", pulled}, {"pushed", pushed}, {"errors", errors}, {"quarantined", quarantined}};
    if (errors != 0) out["message"] = message;
    return out;
}

void ensure_terminal_tables(db::Session& s) {
    const bool my = s.backend() == db::Backend::mysql;
    s.execute(std::string("CREATE TABLE IF NOT EXISTS sync_seq_cursors (entity VARCHAR(40) NOT NULL PRIMARY KEY, "
                          "last_seq BIGINT NOT NULL)") +
              (my ? " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci" : ""));
    s.execute(std::string("CREATE TABLE IF NOT EXISTS sync_quarantine (id ") +
              (my ? "BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT") +
              ", direction VARCHAR(3) NOT NULL, entity VARCHAR(40) NOT NULL, public_id VARCHAR(36) NOT NULL, "
              "error VARCHAR(300) NOT NULL, payload " +
              (my ? "LONGTEXT" : "TEXT") + " NOT NULL, created_at " + (my ? "DATETIME(6)" : "DATETIME") +
              " NOT NULL)" + (my ? " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci" : ""));
    s.execute(std::string("CREATE TABLE IF NOT EXISTS sync_outbox_retry (outbox_id BIGINT NOT NULL PRIMARY KEY, "
                          "attempts INTEGER NOT NULL, wait_cycles INTEGER NOT NULL)") +
              (my ? " ENGINE=InnoDB" : ""));
    ensure_pending_refs_table(s);
    ensure_number_block_table(s);
}

SyncResult run_sync_once() { return run_sync_once(CycleOptions{}); }

SyncResult run_sync_once(const CycleOptions& options) {
    SyncResult result;
    const SyncConfig cfg = options.config ? *options.config : load_sync_config();
    if (!cfg.is_paired()) {
        result.skipped = true;
        result.reason = "not_terminal";
        return result;
    }
    if (g_running.exchange(true)) {
        result.skipped = true;
        result.reason = "already_running";
        return result;
    }
    try {
        std::shared_ptr<db::Engine> engine = options.engine ? options.engine : db::get_engine();
        Cycle cycle{*engine, cfg, SyncClient(cfg), result, {}};
        cycle.ctx.keep_pending = true;
        cycle.full = options.full_pull;
        cycle.run();
        // The database first: settings ahead of it are what tells of a database restored.
        const std::string at = now_iso();
        cycle.record_cycle(at);
        if (options.write_status) update_sync_status({.last_sync_at = at, .last_error = {}});
    } catch (const SyncClientError& e) {
        log()->warn("sync failed: {}", e.what());
        result.errors = 1;
        result.message = e.what();
    } catch (const std::exception& e) {
        log()->error("sync failed: {}", e.what());
        result.errors = 1;
        result.message = e.what();
    }
    if (result.errors != 0 && options.write_status) {
        try {
            update_sync_status({.last_sync_at = {}, .last_error = result.message.substr(0, LAST_ERROR_MAX)});
        } catch (const std::exception& e) {
            log()->error("sync status not written: {}", e.what());
        }
    }
    g_running = false;
    return result;
}

bool is_sync_running() { return g_running.load(); }

std::int64_t get_pending_count() {
    try {
        return db::session_scope(
            [](db::Session& s) {
                return s.query_one("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND op <> 'failed'")->get_int(0);
            },
            db::Access::read);
    } catch (const std::exception&) {
        return 0;
    }
}

std::int64_t get_quarantined_count() {
    try {
        return db::session_scope(
            [](db::Session& s) { return s.query_one("SELECT COUNT(*) FROM sync_quarantine")->get_int(0); },
            db::Access::read);
    } catch (const std::exception&) {
        return 0;
    }
}

std::int64_t recompute_all_balances(db::Session& s, std::int64_t organization_id) {
    std::vector<std::int64_t> locations, products;
    for (const db::Row& r : s.query("SELECT id FROM locations WHERE organization_id = ? ORDER BY id", {organization_id})) {
        locations.push_back(r.get_int(0));
    }
    for (const db::Row& r : s.query("SELECT id FROM products WHERE organization_id = ? ORDER BY id", {organization_id})) {
        products.push_back(r.get_int(0));
    }
    if (locations.empty() || products.empty()) return 0;
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> sums;
    for (const db::Row& r : s.query("SELECT m.location_id, m.product_id, SUM(m.qty_delta) FROM stock_movements m "
                                    "JOIN locations l ON l.id = m.location_id WHERE l.organization_id = ? "
                                    "GROUP BY m.location_id, m.product_id",
                                    {organization_id})) {
        sums[{r.get_int(0), r.get_int(1)}] = r.get_int(2);
    }
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::int64_t>> balances;  // -> id, qty
    for (const db::Row& r : s.query("SELECT b.id, b.location_id, b.product_id, b.qty FROM stock_balances b "
                                    "JOIN locations l ON l.id = b.location_id WHERE l.organization_id = ?",
                                    {organization_id})) {
        balances[{r.get_int(1), r.get_int(2)}] = {r.get_int(0), r.get_int(3)};
    }
    const db::DateTime now = db::utcnow();
    std::string insert_sql;
    db::Params insert_params;
    std::size_t pending = 0;
    auto flush = [&] {
        if (pending == 0) return;
        s.execute("INSERT INTO stock_balances (location_id, product_id, qty, created_at, updated_at) VALUES " + insert_sql,
                  insert_params);
        insert_sql.clear();
        insert_params.clear();
        pending = 0;
    };
    std::int64_t pairs = 0;
    for (std::int64_t loc : locations) {
        for (std::int64_t product : products) {
            ++pairs;
            const auto key = std::make_pair(loc, product);
            const auto sum_it = sums.find(key);
            const std::int64_t qty = sum_it == sums.end() ? 0 : sum_it->second;
            if (auto b = balances.find(key); b != balances.end()) {
                if (b->second.second != qty) {
                    s.execute("UPDATE stock_balances SET qty = ?, updated_at = ? WHERE id = ?", {qty, now, b->second.first});
                }
                continue;
            }
            insert_sql += pending++ == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
            insert_params.insert(insert_params.end(), {loc, product, qty, now, now});
            if (pending == 150) flush();  // 750 values: within SQLite's 999 per statement
        }
    }
    flush();
    // The rows' copy of their product's threshold, while it counts toward low stock.
    s.execute("UPDATE stock_balances SET low_stock_threshold = (SELECT p.low_stock_threshold FROM products p"
              " WHERE p.id = stock_balances.product_id AND p.organization_id = ? AND p.deleted_at IS NULL"
              " AND p.is_active = ? AND p.track_stock = ?) WHERE location_id IN"
              " (SELECT id FROM locations WHERE organization_id = ?)",
              {organization_id, true, true, organization_id});
    return pairs;
}

namespace {

// The till's own locations, taxes, payment methods and catalogue (a demo shop's products with
// their barcodes, categories and customers) that nothing it recorded points at give way to the
// host's, which the first pull brings; those still in use stay, and the pull takes them over
// when the host has one of the same name or code (a barcode of the same code, so none of the
// host's is refused on the unique code).
void drop_unused_own_rows(db::Session& s, std::int64_t org) {
    auto unused = [&](const std::string& sql) {
        std::vector<std::int64_t> ids;
        for (const db::Row& r : s.query(sql, {org})) ids.push_back(r.get_int(0));
        return ids;
    };
    for (std::int64_t id : unused("SELECT id FROM locations l WHERE organization_id = ? "
                                  "AND NOT EXISTS (SELECT 1 FROM stock_movements x WHERE x.location_id = l.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM sales x WHERE x.location_id = l.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM shifts x WHERE x.location_id = l.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM cash_movements x WHERE x.location_id = l.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM commercial_documents x WHERE x.location_id = l.id)")) {
        // Balances follow the movements, and this location has none.
        s.execute("DELETE FROM stock_balances WHERE location_id = ?", {id});
        db::delete_row(s, db::models::location(), id);
    }
    for (std::int64_t id : unused("SELECT id FROM products p WHERE organization_id = ? "
                                  "AND NOT EXISTS (SELECT 1 FROM stock_movements x WHERE x.product_id = p.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM sale_lines x WHERE x.product_id = p.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM commercial_document_lines x WHERE x.product_id = p.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM price_list_lines x WHERE x.product_id = p.id)")) {
        db::delete_where(s, db::models::product_barcode(), "product_id = ?", {id});
        s.execute("DELETE FROM stock_balances WHERE product_id = ?", {id});
        db::delete_row(s, db::models::product(), id);
    }
    for (std::int64_t id : unused("SELECT id FROM categories c WHERE organization_id = ? "
                                  "AND NOT EXISTS (SELECT 1 FROM products x WHERE x.category_id = c.id)")) {
        db::delete_row(s, db::models::category(), id);
    }
    // The walk-in customer stays: the till makes one again whenever it has none, and a new one
    // would go to the host as a second walk-in of the shop.
    for (std::int64_t id : unused("SELECT id FROM customers c WHERE organization_id = ? AND is_walk_in = 0 "
                                  "AND NOT EXISTS (SELECT 1 FROM sales x WHERE x.customer_id = c.id) "
                                  "AND NOT EXISTS (SELECT 1 FROM commercial_documents x WHERE x.customer_id = c.id)")) {
        db::delete_row(s, db::models::customer(), id);
    }
    for (std::int64_t id : unused("SELECT id FROM taxes t WHERE organization_id = ? "
                                  "AND NOT EXISTS (SELECT 1 FROM products x WHERE x.tax_id = t.id)")) {
        db::delete_row(s, db::models::tax(), id);
    }
    for (std::int64_t id : unused("SELECT id FROM payment_methods p WHERE organization_id = ? "
                                  "AND NOT EXISTS (SELECT 1 FROM payments x WHERE x.method_code = p.code)")) {
        db::delete_row(s, db::models::payment_method(), id);
    }
}

}  // namespace

bool merge_unknown_locations(db::Session& s, std::int64_t org) {
    // Rows of the till's own that came from no host and were never queued for it: the host
    // knows nothing of them, so it would refuse everything recorded there.
    std::vector<std::int64_t> own;
    for (const db::Row& r : s.query("SELECT l.id FROM locations l WHERE l.organization_id = ? AND l.deleted_at IS NULL "
                                    "AND NOT EXISTS (SELECT 1 FROM sync_id_map m WHERE m.entity = 'locations' AND m.local_id = l.id) "
                                    "AND NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.entity = 'locations' AND o.public_id = l.public_id)",
                                    {org})) {
        own.push_back(r.get_int(0));
    }
    if (own.empty()) return false;
    auto target = s.query_one("SELECT l.id FROM locations l JOIN sync_id_map m ON m.entity = 'locations' AND m.local_id = l.id "
                              "WHERE l.organization_id = ? AND l.deleted_at IS NULL ORDER BY l.is_default DESC, l.id",
                              {org});
    if (!target) return false;
    const std::int64_t to = target->get_int(0);
    const db::QueueNothing quiet(s);  // a local re-pointing: the host never had these rows' old place
    for (std::int64_t from : own) {
        // The movements move, so the balances are rebuilt from them afterwards.
        s.execute("DELETE FROM stock_balances WHERE location_id = ?", {from});
        for (const db::TableDef* t : db::all_tables()) {
            for (const db::Column& c : t->columns) {
                if (c.fk_table != "locations" || t->name == "stock_balances") continue;
                // Through the data layer, so the figures kept per location follow the rows.
                db::repoint(s, *t, c.name, from, to);
            }
        }
        db::delete_row(s, db::models::location(), from);
    }
    return true;
}

bool adopt_host_organization(db::Session& s, const std::string& organization_public_id) {
    if (organization_public_id.empty()) return false;
    auto rows = s.query("SELECT id, public_id FROM organizations ORDER BY id");
    if (rows.size() != 1 || rows.front().get_text(1) == organization_public_id) return false;
    db::Record change(&db::models::organization());
    change.set("public_id", organization_public_id);
    // Older than anything the host has: its own record of the organisation wins at the next pull.
    change.set("updated_at", db::DateTime{});
    const db::QueueNothing from_host(s);  // the host's own row: nothing to send back
    const std::int64_t org = rows.front().get_int(0);
    db::update(s, db::models::organization(), org, change);
    s.execute("DELETE FROM sync_id_map WHERE entity = 'organizations'");
    drop_unused_own_rows(s, org);
    return true;
}

}  // namespace tavrin::sync
