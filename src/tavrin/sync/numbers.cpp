#include "tavrin/sync/numbers.hpp"

#include "tavrin/logging_setup.hpp"
#include "tavrin/sync/client.hpp"
#include "tavrin/utils/text.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace tavrin::sync {
namespace {

using Clock = std::chrono::steady_clock;

// The series codes of the numbering (the same eleven the document settings list).
constexpr std::array<std::string_view, 11> SERIES_CODES = {"SALE", "HOLD", "INV", "CS", "QT", "PF",
                                                           "RC",   "DN",   "RN",  "CN", "DB"};

struct SeriesBlock {
    std::mutex mutex;  // held while taking a number or refilling, so one fetch per empty block
    std::deque<std::string> numbers;
    Clock::time_point retry_at{};
};

std::mutex g_map_mutex;
std::map<std::string, std::shared_ptr<SeriesBlock>> g_blocks;

// One cache per pairing: another host or device never hands out this one's numbers.
std::string block_key(const SyncConfig& cfg, std::int64_t organization_id, const std::string& code) {
    return cfg.device_id + "|" + normalize_server_url(cfg.server_url) + "|" + std::to_string(organization_id) + ":" +
           code;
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

std::optional<std::string> reserve_next_number(db::Session& session, std::int64_t organization_id,
                                               std::string_view doc_type) {
    const SyncConfig cfg = load_sync_config();
    if (!cfg.is_paired()) return std::nullopt;
    const std::string code = utils::text::trimmed_upper(doc_type);
    auto block = block_of(block_key(cfg, organization_id, code));
    std::lock_guard lock(block->mutex);
    if (block->numbers.empty()) {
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
        block->numbers.assign(fresh.begin(), fresh.end());
    }
    std::string number = std::move(block->numbers.front());
    block->numbers.pop_front();
    return number;
}

int top_up_number_blocks(const SyncConfig& cfg, std::int64_t organization_id, const std::string& organization_public_id) {
    if (!cfg.is_paired() || organization_public_id.empty()) return 0;
    int fetched = 0;
    for (std::string_view c : SERIES_CODES) {
        const std::string code(c);
        auto block = block_of(block_key(cfg, organization_id, code));
        std::lock_guard lock(block->mutex);
        if (!block->numbers.empty()) continue;
        auto fresh = fetch_block(cfg, code, BLOCK_SIZE, organization_public_id);
        if (fresh.empty()) {
            block->retry_at = Clock::now() + BLOCK_RETRY_AFTER;
            break;  // the host is gone: the other series would fail alike
        }
        block->retry_at = {};
        block->numbers.assign(fresh.begin(), fresh.end());
        ++fetched;
    }
    return fetched;
}

std::size_t reserved_count(const SyncConfig& cfg, std::int64_t organization_id, std::string_view doc_type) {
    auto block = block_of(block_key(cfg, organization_id, utils::text::trimmed_upper(doc_type)));
    std::lock_guard lock(block->mutex);
    return block->numbers.size();
}

void clear_number_blocks() {
    std::lock_guard lock(g_map_mutex);
    g_blocks.clear();
}

}  // namespace tavrin::sync
