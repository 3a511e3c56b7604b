#include "tavrin/services/pin_throttle.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/utils/hex.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::services::pin_throttle {

namespace {

namespace models = db::models;
using db::Record;
using db::Session;

// The installation's own key, for the names that belong to no organisation (on the host, the
// names without a user): they never leave this database.
constexpr std::string_view LOCAL_KEY_SETTING = "pin_throttle.local_key";
constexpr std::string_view LOCAL_DEVICE = "local";

std::mutex g_clock_mutex;
std::function<db::DateTime()> g_clock;

db::DateTime now() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? g_clock() : db::utcnow();
}

std::string random_key() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("pin throttle: no random bytes for the key");
    }
    return utils::to_hex(bytes.data(), bytes.size());
}

std::string device_of(std::string_view device) {
    if (!device.empty()) return std::string(device);
    const auto config = sync::cached_sync_config();
    if (config && config->is_sync_active() && !config->device_id.empty()) return config->device_id;
    return std::string(LOCAL_DEVICE);
}

// A till's rows of other devices are its copy of theirs: written here only to hold them to this
// clock, never queued (the host takes no device's rows from another).
bool on_host(const std::string& device) { return device.rfind(HOST_DEVICE, 0) == 0; }
bool is_till(const std::string& device) { return !on_host(device) && device != LOCAL_DEVICE; }

// The key under which the organisation's names are digested; with `make`, made when missing.
// A till makes one only while it has none from the host: the host's replaces it at the next
// pull (so the first waits there start again once).
std::optional<std::string> shop_key(Session& s, std::optional<std::int64_t> org, bool make, bool on_host) {
    if (!org) {
        std::string key = settings::get_setting(s, LOCAL_KEY_SETTING);
        if (!key.empty() || !make) return key.empty() ? std::nullopt : std::optional<std::string>(key);
        key = random_key();
        settings::set_setting(s, LOCAL_KEY_SETTING, key);
        return key;
    }
    auto row = s.query_one("SELECT pin_key FROM organizations WHERE id = ?", {*org});
    if (!row) return shop_key(s, std::nullopt, make, on_host);
    if (!row->is_null(0) && !row->get_text(0).empty()) return row->get_text(0);
    if (!make) return std::nullopt;
    std::string key = random_key();
    if (on_host) {
        // Through the tracked write, so the host's log hands it to the organisation's tills.
        db::update(s, models::organization(), *org, Record{{"pin_key", key}});
    } else {
        // Not a change of the shop's row: it neither travels nor makes the host's row lose.
        s.execute("UPDATE organizations SET pin_key = ? WHERE id = ? AND pin_key IS NULL", {key, *org});
    }
    return key;
}

// First 16 bytes of the HMAC-SHA256 of the name's form under the key, as hex.
std::string digest_of(const std::string& key_hex, const std::string& form) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key_hex.data(), static_cast<int>(key_hex.size()),
             reinterpret_cast<const unsigned char*>(form.data()), form.size(), out, &size) == nullptr ||
        size < 16) {
        throw std::runtime_error("pin throttle: digest failed");
    }
    return utils::to_hex(out, 16);
}

struct Name {
    std::optional<std::int64_t> organization_id;
    std::string digest;
};

// Who the typed name stands for, by the one rule; none while there is no key to digest with
// (nothing can have been counted then).
std::optional<Name> name_of(Session& s, std::string_view username, const std::string& device, bool make) {
    const bool host = on_host(device);
    std::optional<std::int64_t> org;
    std::string form;
    if (auto user = auth::find_user_by_name(s, username)) {
        org = user->get_int("organization_id");
        form = auth::user_name_form(user->get_text("username"));
    } else {
        form = auth::user_name_form(username);
        if (!host) {
            if (auto own = settings::get_organization(s)) org = own->id();
        }
    }
    auto key = shop_key(s, org, make, host);
    if (!key) return std::nullopt;
    return Name{org, digest_of(*key, form)};
}

// The name's rows of its own organisation only: a digest another shop's device pushed under
// its own counts nowhere else.
std::vector<Record> rows_of(Session& s, std::string_view digest, std::optional<std::int64_t> org) {
    if (!org) return db::select(s, models::pin_failure(), "name_digest = ? AND organization_id IS NULL", {std::string(digest)}, "id");
    return db::select(s, models::pin_failure(), "name_digest = ? AND organization_id = ?", {std::string(digest), *org}, "id");
}
std::vector<Record> rows_of(Session& s, const Name& name) { return rows_of(s, name.digest, name.organization_id); }

std::int64_t round_of(const std::vector<Record>& rows) {
    std::int64_t round = 0;
    for (const Record& r : rows) round = std::max(round, r.get_int("reset_round"));
    return round;
}

db::DateTime held_to(const std::optional<db::DateTime>& stamp, const db::DateTime& at) {
    return stamp ? std::min(*stamp, at) : at;
}

std::chrono::milliseconds wait_in(const std::vector<Record>& rows, const std::string& own_key, const db::DateTime& at) {
    const std::int64_t round = round_of(rows);
    std::int64_t total = 0;
    std::optional<db::DateTime> latest;
    std::optional<db::DateTime> ready;
    for (const Record& r : rows) {
        if (r.get_int("reset_round") != round) continue;
        const std::int64_t failures = std::clamp<std::int64_t>(r.get_int("failures"), 0, MAX_FAILURES);
        if (failures == 0) continue;
        // Another device's stamp ahead of this clock counts as now: its clock must not stretch
        // the wait here.
        const db::DateTime last = held_to(r.get_opt_datetime("last_failure_at"), at);
        total += failures;
        latest = latest ? std::max(*latest, last) : last;
        if (r.get_text("name_key") == own_key) ready = last + delay_after(static_cast<int>(failures));
    }
    if (total > 0) {
        const auto shop = std::min<std::chrono::seconds>(
            delay_after(static_cast<int>(std::min<std::int64_t>(total, MAX_FAILURES))), SHOP_MAX_DELAY);
        ready = ready ? std::max(*ready, *latest + shop) : *latest + shop;
    }
    if (!ready || at >= *ready) return std::chrono::milliseconds{0};
    return std::chrono::ceil<std::chrono::milliseconds>(*ready - at);
}

void drop_quiet_rows_at(Session& s, const db::DateTime& at) {
    s.execute("DELETE FROM pin_failures WHERE last_failure_at IS NULL OR last_failure_at < ?",
              {at - std::chrono::duration_cast<std::chrono::microseconds>(ROW_LIFETIME)});
}

// Other devices' stamps ahead of this clock are stored as now, so the wait they set runs from
// when this device learnt of them.
void hold_to_clock(Session& s, std::vector<Record>& rows, const std::string& own_key, const std::string& device,
                   const db::DateTime& at) {
    std::optional<db::QueueNothing> quiet;
    if (is_till(device)) quiet.emplace(s);
    for (Record& r : rows) {
        const auto last = r.get_opt_datetime("last_failure_at");
        if (r.get_text("name_key") == own_key || !last || *last <= at) continue;
        db::update(s, models::pin_failure(), r.id(), Record{{"last_failure_at", at}});
        r.set("last_failure_at", at);
    }
}

// Sets this device's row of the name, made when missing.
void write_own(Session& s, const Name& name, const std::string& key, const std::vector<Record>& rows,
               std::int64_t failures, std::int64_t round, const db::DateTime& at) {
    // A name of no organisation stays in this database.
    std::optional<db::QueueNothing> quiet;
    if (!name.organization_id) quiet.emplace(s);
    const Record values{{"failures", failures}, {"reset_round", round}, {"last_failure_at", at}};
    for (const Record& r : rows) {
        if (r.get_text("name_key") == key) return (void)db::update(s, models::pin_failure(), r.id(), values);
    }
    Record row = values;
    row.set("name_key", key);
    row.set("name_digest", name.digest);
    row.set("organization_id", name.organization_id ? db::Value(*name.organization_id) : db::Value{});
    db::insert(s, models::pin_failure(), row);
}

}  // namespace

std::chrono::seconds delay_after(int failures) {
    if (failures < FREE_FAILURES) return std::chrono::seconds{0};
    const int doublings = std::min(failures - FREE_FAILURES, 16);  // 2^9 s already passes the cap
    return std::min<std::chrono::seconds>(MAX_DELAY, std::chrono::seconds(FIRST_DELAY.count() << doublings));
}

std::string host_device(std::string_view address) { return std::string(HOST_DEVICE) + ":" + std::string(address); }

std::string row_key(std::string_view name_digest, std::string_view device) {
    std::string text(name_digest);
    text += '@';
    text += device;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), out, &size, EVP_sha256(), nullptr) != 1 || size < 18) {
        throw std::runtime_error("pin throttle: digest failed");
    }
    return "p" + utils::to_hex(out, 18).substr(0, 35);
}

std::chrono::milliseconds wait_for(Session& session, std::string_view username, std::string_view device) {
    const std::string who = device_of(device);
    const auto name = name_of(session, username, who, false);
    if (!name) return std::chrono::milliseconds{0};
    const std::string key = row_key(name->digest, who);
    const db::DateTime at = now();
    auto rows = rows_of(session, *name);
    if (session.access() == db::Access::write) hold_to_clock(session, rows, key, who, at);
    return wait_in(rows, key, at);
}

GuardedCheck guarded_check(Session& session, std::string_view username, const std::function<bool()>& check,
                           std::string_view device) {
    GuardedCheck out;
    out.wait = wait_for(session, username, device);
    if (out.wait.count() > 0) {
        const std::string who = device_of(device);
        if (on_host(who)) return out;
        const auto name = name_of(session, username, who, false);
        if (!name) return out;
        const auto rows = rows_of(session, *name);
        const std::int64_t round = round_of(rows);
        const std::string key = row_key(name->digest, who);
        const bool failed_here = std::any_of(rows.begin(), rows.end(), [&](const Record& r) {
            return r.get_text("name_key") == key && r.get_int("reset_round") == round && r.get_int("failures") > 0;
        });
        if (failed_here) return out;
    }
    out.checked = true;
    out.ok = check();
    if (out.ok) {
        out.wait = std::chrono::milliseconds{0};
        record_success(session, username, device);
    } else {
        record_failure(session, username, device);
    }
    return out;
}

void record_failure(Session& session, std::string_view username, std::string_view device) {
    const std::string who = device_of(device);
    const db::DateTime at = now();
    drop_quiet_rows_at(session, at);
    const auto name = name_of(session, username, who, true);
    const std::string key = row_key(name->digest, who);
    auto rows = rows_of(session, *name);
    hold_to_clock(session, rows, key, who, at);
    const std::int64_t round = round_of(rows);
    std::int64_t failures = 1;
    for (const Record& r : rows) {
        if (r.get_text("name_key") == key && r.get_int("reset_round") == round) {
            failures = std::min<std::int64_t>(r.get_int("failures") + 1, MAX_FAILURES);
        }
    }
    try {
        db::with_savepoint(session, [&] { write_own(session, *name, key, rows, failures, round, at); });
    } catch (const db::DbError&) {
        // The same device's first failure of the name came in between on another connection
        // (the server's unique key): counted on that row.
        rows = rows_of(session, *name);
        if (std::none_of(rows.begin(), rows.end(), [&](const Record& r) { return r.get_text("name_key") == key; })) throw;
        write_own(session, *name, key, rows, failures, round, at);
    }
}

void record_success(Session& session, std::string_view username, std::string_view device) {
    const std::string who = device_of(device);
    const auto name = name_of(session, username, who, false);
    if (!name) return;
    const auto rows = rows_of(session, *name);
    const std::int64_t round = round_of(rows);
    const bool counting = std::any_of(rows.begin(), rows.end(), [&](const Record& r) {
        return r.get_int("reset_round") == round && r.get_int("failures") > 0;
    });
    if (!counting) return;
    write_own(session, *name, row_key(name->digest, who), rows, 0, round + 1, now());
    // The other devices' counts of the old round are void already; they are cleared here too,
    // so this copy shows no failure the success has ended.
    std::optional<db::QueueNothing> quiet;
    if (is_till(who)) quiet.emplace(session);
    clear_older_rounds(session, name->digest, name->organization_id);
}

void clear_older_rounds(Session& session, std::string_view name_digest, std::optional<std::int64_t> organization_id) {
    const auto rows = rows_of(session, name_digest, organization_id);
    const std::int64_t round = round_of(rows);
    for (const Record& r : rows) {
        if (r.get_int("reset_round") == round || r.get_int("failures") == 0) continue;
        db::update(session, models::pin_failure(), r.id(), Record{{"failures", std::int64_t{0}}, {"reset_round", round}});
    }
}

void drop_quiet_rows(Session& session) { drop_quiet_rows_at(session, now()); }

void ensure_shop_keys(Session& session) {
    for (const db::Row& r : session.query("SELECT id FROM organizations WHERE pin_key IS NULL OR pin_key = ''")) {
        shop_key(session, r.get_int(0), true, true);
    }
}

namespace detail {
void set_clock(std::function<db::DateTime()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
}  // namespace detail

}  // namespace tavrin::services::pin_throttle
