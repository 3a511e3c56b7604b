#include "tavrin/sync/numbers.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/utils/text.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace tavrin::sync {
namespace {

using Clock = std::chrono::steady_clock;

// The series codes of the numbering (the same eleven the document settings list).
constexpr std::array<std::string_view, 11> SERIES_CODES = {"SALE", "HOLD", "INV", "CS", "QT", "PF",
                                                           "RC",   "DN",   "RN",  "CN", "DB"};

// What stays in memory: one lock per series, held while taking a number or refilling so one
// fetch serves an empty block, and the back-off after a failed fetch.
struct SeriesBlock {
    std::mutex mutex;
    Clock::time_point retry_at{};
};

std::mutex g_map_mutex;
std::map<std::string, std::shared_ptr<SeriesBlock>> g_blocks;

// One reserve per pairing: another host or device never hands out this one's numbers.
std::string pairing_key(const SyncConfig& cfg) { return cfg.device_id + "|" + normalize_server_url(cfg.server_url); }

std::string block_key(const SyncConfig& cfg, std::int64_t organization_id, const std::string& code) {
    return pairing_key(cfg) + "|" + std::to_string(organization_id) + ":" + code;
}

std::shared_ptr<SeriesBlock> block_of(const std::string& key) {
    std::lock_guard lock(g_map_mutex);
    auto& slot = g_blocks[key];
    if (!slot) slot = std::make_shared<SeriesBlock>();
    return slot;
}

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.sync.numbers"); }

std::vector<std::string> fetch_block(const SyncConfig& cfg, const std::string& code, int count,
                                     const std::string& org_public_id) {
    try {
        SyncClient client(cfg);
        const auto reply = client.allocate_numbers(code, count, org_public_id);
        std::vector<std::string> out;
        if (auto it = reply.find("numbers"); it != reply.end() && it->is_array()) {
            for (const auto& n : *it) {
                if (n.is_string() && !n.get<std::string>().empty()) out.push_back(n.get<std::string>());
            }
        }
        return out;
    } catch (const SyncClientError& e) {
        log()->warn("number allocation failed: {}", e.what());
        return {};
    }
}

void store_block(db::Session& s, const std::string& pairing, std::int64_t organization_id, const std::string& code,
                 const std::vector<std::string>& numbers) {
    const db::DateTime now = db::utcnow();
    for (const std::string& n : numbers) {
        s.execute("INSERT INTO sync_number_blocks (pairing, organization_id, series, number, created_at) VALUES (?, ?, ?, ?, ?)",
                  {pairing, organization_id, code, n, now});
    }
}

// The oldest reserved number of the series, locked until the unit of work ends.
std::optional<std::pair<std::int64_t, std::string>> first_reserved(db::Session& s, const std::string& pairing,
                                                                   std::int64_t organization_id, const std::string& code) {
    auto row = s.query_one("SELECT id, number FROM sync_number_blocks WHERE pairing = ? AND organization_id = ? AND series = ? "
                           "ORDER BY id LIMIT 1" + std::string(s.for_update()),
                           {pairing, organization_id, code});
    if (!row) return std::nullopt;
    return std::make_pair(row->get_int(0), row->get_text(1));
}

std::int64_t reserved_in(db::Session& s, const std::string& pairing, std::int64_t organization_id, const std::string& code) {
    return s.query_one("SELECT COUNT(*) FROM sync_number_blocks WHERE pairing = ? AND organization_id = ? AND series = ?",
                       {pairing, organization_id, code})
        ->get_int(0);
}

}  // namespace

bool series_numbers_locally(std::string_view code) {
    const std::string c = utils::text::trimmed_upper(code);
    return c == "SALE" || c == "HOLD";
}

std::vector<std::string> allocate_block_on_server(db::Session& session, std::int64_t organization_id,
                                                  std::string_view doc_type, int count) {
    const SyncConfig cfg = load_sync_config();
    if (!cfg.is_paired()) return {};
    auto org = session.query_one("SELECT public_id FROM organizations WHERE id = ?", {organization_id});
    if (!org) throw Error("no_org");
    return fetch_block(cfg, utils::text::trimmed_upper(doc_type), count, org->get_text(0));
}

void ensure_number_block_table(db::Session& session) {
    const bool my = session.backend() == db::Backend::mysql;
    session.execute(std::string("CREATE TABLE IF NOT EXISTS sync_number_blocks (id ") +
                    (my ? "BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT") +
                    ", pairing VARCHAR(300) NOT NULL, organization_id INTEGER NOT NULL, series VARCHAR(8) NOT NULL, "
                    "number VARCHAR(80) NOT NULL, created_at " +
                    (my ? "DATETIME(6)" : "DATETIME") + " NOT NULL)" +
                    (my ? " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci" : ""));
}

std::optional<std::string> reserve_next_number(db::Session& session, std::int64_t organization_id,
                                               std::string_view doc_type) {
    const SyncConfig cfg = load_sync_config();
    if (!cfg.is_paired()) return std::nullopt;
    const std::string code = utils::text::trimmed_upper(doc_type);
    const std::string pairing = pairing_key(cfg);
    auto block = block_of(block_key(cfg, organization_id, code));
    std::lock_guard lock(block->mutex);
    // On a local file the table is made here if no cycle has made it yet (DDL is part of the
    // transaction there); on the server it is made by the cycle only.
    if (session.backend() == db::Backend::sqlite) ensure_number_block_table(session);
    auto next = first_reserved(session, pairing, organization_id, code);
    if (!next) {
        std::vector<std::string> fresh;
        if (Clock::now() >= block->retry_at) {
            auto org = session.query_one("SELECT public_id FROM organizations WHERE id = ?", {organization_id});
            if (!org) throw Error("no_org");
            fresh = fetch_block(cfg, code, BLOCK_SIZE, org->get_text(0));
            if (fresh.empty()) block->retry_at = Clock::now() + BLOCK_RETRY_AFTER;
        }
        if (fresh.empty()) {
            if (series_numbers_locally(code)) return std::nullopt;
            throw Error("number_block_exhausted", code);
        }
        // Stored with the document that takes the first of them: a unit of work that rolls back
        // loses the block (a gap), never hands a number out twice.
        store_block(session, pairing, organization_id, code, fresh);
        next = first_reserved(session, pairing, organization_id, code);
        if (!next) throw Error("number_block_exhausted", code);
    }
    // Taken in the caller's unit of work: committed with the document, or back in the reserve.
    session.execute("DELETE FROM sync_number_blocks WHERE id = ?", {next->first});
    return next->second;
}

std::optional<std::string> peek_reserved_number(db::Session& session, std::int64_t organization_id,
                                                std::string_view doc_type) {
    const SyncConfig cfg = load_sync_config();
    if (!cfg.is_paired() || !db::table_exists(session, "sync_number_blocks")) return std::nullopt;
    auto row = session.query_one(
        "SELECT number FROM sync_number_blocks WHERE pairing = ? AND organization_id = ? AND series = ? ORDER BY id LIMIT 1",
        {pairing_key(cfg), organization_id, utils::text::trimmed_upper(doc_type)});
    if (!row) return std::nullopt;
    return row->get_text(0);
}

int top_up_number_blocks(db::Engine& engine, const SyncConfig& cfg, std::int64_t organization_id,
                         const std::string& organization_public_id) {
    if (!cfg.is_paired() || organization_public_id.empty()) return 0;
    const std::string pairing = pairing_key(cfg);
    try {
        db::session_scope(engine, [&](db::Session& s) {
            ensure_number_block_table(s);
            // Numbers of an earlier pairing are no longer this till's to issue.
            s.execute("DELETE FROM sync_number_blocks WHERE pairing <> ?", {pairing});
        });
    } catch (const std::exception& e) {
        log()->warn("number reserve not read: {}", e.what());
        return 0;
    }
    int fetched = 0;
    for (std::string_view c : SERIES_CODES) {
        const std::string code(c);
        auto block = block_of(block_key(cfg, organization_id, code));
        std::lock_guard lock(block->mutex);
        try {
            const bool empty = db::session_scope(
                engine, [&](db::Session& s) { return reserved_in(s, pairing, organization_id, code) == 0; }, db::Access::read);
            if (!empty) continue;
            // Fetched outside any unit of work, stored in a short one.
            auto fresh = fetch_block(cfg, code, BLOCK_SIZE, organization_public_id);
            if (fresh.empty()) {
                block->retry_at = Clock::now() + BLOCK_RETRY_AFTER;
                break;  // the host is gone: the other series would fail alike
            }
            block->retry_at = {};
            db::session_scope(engine, [&](db::Session& s) { store_block(s, pairing, organization_id, code, fresh); });
            ++fetched;
        } catch (const std::exception& e) {
            log()->warn("number reserve of {} not refilled: {}", code, e.what());
            break;
        }
    }
    return fetched;
}

std::size_t reserved_count(db::Session& session, const SyncConfig& cfg, std::int64_t organization_id,
                           std::string_view doc_type) {
    if (session.backend() == db::Backend::sqlite) ensure_number_block_table(session);
    return static_cast<std::size_t>(
        reserved_in(session, pairing_key(cfg), organization_id, utils::text::trimmed_upper(doc_type)));
}

void clear_number_blocks() {
    std::lock_guard lock(g_map_mutex);
    g_blocks.clear();
}

}  // namespace tavrin::sync
