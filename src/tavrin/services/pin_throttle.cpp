#include "tavrin/services/pin_throttle.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/utils/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin::services::pin_throttle {

namespace {

namespace models = db::models;

std::mutex g_clock_mutex;
std::function<db::DateTime()> g_clock;

db::DateTime now() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? g_clock() : db::utcnow();
}

// The stored key: "n" and the first 32 hexadecimal digits of the SHA-256 of the trimmed, lower-case
// name, the same on every till.
std::string key(std::string_view username) {
    const std::string name = utils::text::trimmed_lower(username);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(name.data(), name.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 16) {
        throw std::runtime_error("pin throttle: digest failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string k = "n";
    for (unsigned int i = 0; i < 16; ++i) {
        k += HEX[digest[i] >> 4];
        k += HEX[digest[i] & 0x0F];
    }
    return k;
}

std::optional<db::Record> find(db::Session& session, const std::string& k) {
    auto rows = db::select(session, models::pin_failure(), "name_key = ?", {k}, "id");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

std::chrono::seconds delay_after(int failures) {
    if (failures < FREE_FAILURES) return std::chrono::seconds{0};
    const int doublings = std::min(failures - FREE_FAILURES, 16);  // 2^9 s already passes the cap
    return std::min<std::chrono::seconds>(MAX_DELAY, std::chrono::seconds(FIRST_DELAY.count() << doublings));
}

std::chrono::milliseconds wait_for(db::Session& session, std::string_view username) {
    const auto row = find(session, key(username));
    if (!row) return std::chrono::milliseconds{0};
    const auto last = row->get_opt_datetime("last_failure_at");
    if (!last) return std::chrono::milliseconds{0};
    const auto ready = *last + delay_after(static_cast<int>(row->get_int("failures")));
    const auto at = now();
    if (at >= ready) return std::chrono::milliseconds{0};
    return std::chrono::ceil<std::chrono::milliseconds>(ready - at);
}

void record_failure(db::Session& session, std::string_view username) {
    const std::string k = key(username);
    auto count_on = [&](const db::Record& row) {
        const std::int64_t failures = std::min<std::int64_t>(row.get_int("failures") + 1, 1000);
        db::update(session, models::pin_failure(), row.id(),
                   db::Record{{"failures", failures}, {"last_failure_at", now()}});
    };
    if (auto row = find(session, k)) return count_on(*row);
    try {
        db::with_savepoint(session, [&] {
            db::insert(session, models::pin_failure(),
                       db::Record{{"name_key", k}, {"failures", std::int64_t{1}}, {"last_failure_at", now()}});
        });
    } catch (const db::DbError&) {
        // Another till's first failure of the same name came in between (the server's key).
        auto row = find(session, k);
        if (!row) throw;
        count_on(*row);
    }
}

// The row is kept at zero rather than removed: a removal would not travel, and the other tills
// would keep the wait the right PIN has just ended.
void record_success(db::Session& session, std::string_view username) {
    auto row = find(session, key(username));
    if (!row || (row->get_int("failures") == 0 && !row->get_opt_datetime("last_failure_at"))) return;
    db::update(session, models::pin_failure(), row->id(),
               db::Record{{"failures", std::int64_t{0}}, {"last_failure_at", db::Value{}}});
}

namespace detail {
void set_clock(std::function<db::DateTime()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
}  // namespace detail

}  // namespace tavrin::services::pin_throttle
