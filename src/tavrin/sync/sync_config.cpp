#include "tavrin/sync/sync_config.hpp"

#include "tavrin/config.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/ids.hpp"
#include "tavrin/utils/secure_file.hpp"
#include "tavrin/utils/text.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tavrin::sync {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view INVALID_FILE_WARNING = "Invalid sync_config.json — using defaults";

std::shared_ptr<spdlog::logger> logger() { return logging_setup::get_logger("tavrin.sync.config"); }

// A problem with the file's content. Its text names the field and never quotes a value: the file
// holds the API token.
class InvalidSyncConfig : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace text = utils::text;

const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Truth of a stored switch: false, 0, null and "" are false; anything else is true (so the text
// "false" is true, as it always has been read).
bool truth(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        default:
            return true;
    }
}

bool switch_field(const json& obj, const char* key, bool fallback) {
    const json* v = member(obj, key);
    return v ? truth(*v) : fallback;
}

// A whole number from a JSON number or a text holding one; missing, null, 0 and "" give the
// fallback. Anything else fails the whole file.
int whole_number_field(const json& obj, const char* key, int fallback) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return fallback;
    const std::string bad = std::string(key) + " is not a whole number";
    std::int64_t n = 0;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        n = v->get<std::int64_t>();
    } else if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) throw InvalidSyncConfig(bad);
        n = static_cast<std::int64_t>(u);
    } else if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 2147483647.0) throw InvalidSyncConfig(bad);
        n = static_cast<std::int64_t>(d);
    } else if (v->is_string()) {
        const std::string& raw = v->get_ref<const std::string&>();
        if (raw.empty()) return fallback;
        std::string_view t = text::trim(raw);
        bool negative = false;
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
            negative = t.front() == '-';
            t.remove_prefix(1);
        }
        if (t.empty() || t.front() < '0' || t.front() > '9') throw InvalidSyncConfig(bad);
        std::int64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
        if (ec != std::errc() || end != t.data() + t.size()) throw InvalidSyncConfig(bad);
        n = negative ? -magnitude : magnitude;
    } else {
        throw InvalidSyncConfig(bad);
    }
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) throw InvalidSyncConfig(bad);
    // A port or interval of 0 means "not set", however it was written.
    return n == 0 ? fallback : static_cast<int>(n);
}

std::string text_field(const json& obj, const char* key, bool trimmed) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return {};
    std::string s = v->is_string() ? v->get<std::string>() : v->dump();
    return trimmed ? std::string(text::trim(s)) : s;
}

std::string mode_field(const json& obj) {
    const json* v = member(obj, "mode");
    if (v && v->is_string() && text::trimmed_lower(v->get_ref<const std::string&>()) == SyncMode::TERMINAL) {
        return std::string(SyncMode::TERMINAL);
    }
    return std::string(SyncMode::STANDALONE);
}

// The record the text describes, before the device id is filled. Throws on any problem.
SyncConfig parse_sync_config(const std::string& text) {
    const json obj = utils::json::parse(text);
    if (!obj.is_object()) throw InvalidSyncConfig("content is not a JSON object");
    SyncConfig cfg;
    cfg.mode = mode_field(obj);
    cfg.host_enabled = switch_field(obj, "host_enabled", false);
    cfg.listen_port = whole_number_field(obj, "listen_port", DEFAULT_LISTEN_PORT);
    cfg.server_url = text_field(obj, "server_url", true);
    cfg.api_token = text_field(obj, "api_token", true);
    cfg.device_id = text_field(obj, "device_id", true);
    cfg.device_name = text_field(obj, "device_name", true);
    cfg.auto_sync = switch_field(obj, "auto_sync", true);
    cfg.auto_sync_interval_sec = whole_number_field(obj, "auto_sync_interval_sec", DEFAULT_AUTO_SYNC_INTERVAL_SEC);
    cfg.last_sync_at = text_field(obj, "last_sync_at", false);
    cfg.last_error = text_field(obj, "last_error", false);
    cfg.server_cert_sha256 = text::to_lower_ascii(text_field(obj, "server_cert_sha256", true));
    cfg.listen_address = text_field(obj, "listen_address", true);
    if (cfg.listen_address.empty()) cfg.listen_address = std::string(DEFAULT_LISTEN_ADDRESS);
    return cfg;
}

std::string serialize(const SyncConfig& cfg) {
    ordered_json j;
    j["mode"] = cfg.mode;
    j["host_enabled"] = cfg.host_enabled;
    j["listen_port"] = cfg.listen_port;
    j["server_url"] = cfg.server_url;
    j["api_token"] = cfg.api_token;
    j["device_id"] = cfg.device_id;
    j["device_name"] = cfg.device_name;
    j["auto_sync"] = cfg.auto_sync;
    j["auto_sync_interval_sec"] = cfg.auto_sync_interval_sec;
    j["last_sync_at"] = cfg.last_sync_at;
    j["last_error"] = cfg.last_error;
    // The two later fields only when set, so a file without them keeps the eleven-key format.
    if (!cfg.server_cert_sha256.empty()) j["server_cert_sha256"] = cfg.server_cert_sha256;
    if (!cfg.listen_address.empty() && cfg.listen_address != DEFAULT_LISTEN_ADDRESS) {
        j["listen_address"] = cfg.listen_address;
    }
    // Invalid UTF-8 (say an error text cut inside a character) becomes U+FFFD instead of failing
    // the save.
    return j.dump(2, ' ', true, ordered_json::error_handler_t::replace);
}

// What may be logged about a failed read: never the parser's own message, which quotes the
// text it stopped at (possibly the token).
std::string describe(const std::exception& e) { return utils::json::describe(e); }

// ---- cache ------------------------------------------------------------------------------------

struct FileStamp {
    int error = 0;  // errno of stat(), ENOENT for a missing file
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        s.error = errno;
        return s;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

struct Cache {
    std::mutex mutex;
    fs::path path;
    FileStamp stamp;
    std::shared_ptr<const SyncConfig> cfg;
};

Cache& cache() {
    static Cache c;
    return c;
}

std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

// The success time held in memory (see SyncStatus).
struct HeldStatus {
    std::mutex mutex;
    fs::path path;
    std::string written;  // last_sync_at as this process last wrote it to that file
    std::chrono::steady_clock::time_point written_at{};
    std::string newer;  // a later success the file does not have yet; empty when none
};

HeldStatus& held_status() {
    static HeldStatus h;
    return h;
}

// A file still holding the success this process wrote, with no error since, shows the later one.
void show_held_status(const fs::path& path, SyncConfig& cfg) {
    HeldStatus& h = held_status();
    std::lock_guard lock(h.mutex);
    if (h.path == path && !h.newer.empty() && cfg.last_error.empty() && cfg.last_sync_at == h.written)
        cfg.last_sync_at = h.newer;
}

// The file now holds `saved`: what it holds is the base of any later held success.
void note_written(const fs::path& path, const SyncConfig& saved) {
    HeldStatus& h = held_status();
    std::lock_guard lock(h.mutex);
    // A write of settings read before the held time (it still holds the time the file had) keeps it.
    if (h.path == path && saved.last_sync_at == h.written) return;
    h.path = path;
    h.written = saved.last_sync_at;
    h.written_at = std::chrono::steady_clock::now();
    h.newer.clear();
}

// True when the success at `at` is held in memory rather than written: the file (`stored`)
// holds this process's last written success and no error, and that was written less than
// `interval` ago.
bool hold_success(const fs::path& path, const SyncConfig& stored, const std::string& at,
                  std::chrono::seconds interval) {
    HeldStatus& h = held_status();
    std::lock_guard lock(h.mutex);
    if (h.path != path || h.written.empty() || !stored.last_error.empty() || stored.last_sync_at != h.written)
        return false;
    if (std::chrono::steady_clock::now() - h.written_at >= interval) return false;
    h.newer = at;
    return true;
}

// The caller holds save_mutex().
// A token belongs to the host it came from: when the base URL changes, the one still stored for
// the old host is dropped, so the terminal must register again (a caller that saves the new URL
// together with a new token keeps it). The certificate pin stays until a pairing succeeds: a
// mistyped URL must not leave the next pairing trusting any host.
void drop_pairing_on_host_change(SyncConfig& cfg) {
    std::optional<std::string> stored;
    try {
        stored = utils::read_file(config_path());
    } catch (const std::exception&) {
        return;
    }
    if (!stored) return;
    SyncConfig old;
    try {
        old = parse_sync_config(*stored);
    } catch (const std::exception&) {
        return;
    }
    if (normalize_server_url(old.server_url) == normalize_server_url(cfg.server_url)) return;
    if (cfg.api_token != old.api_token) return;  // a new pairing came with the new URL
    cfg.api_token.clear();
}

SyncConfig save_locked(SyncConfig cfg) {
    config::ensure_data_dirs();
    cfg.ensure_device_id();
    drop_pairing_on_host_change(cfg);
    const std::string content = serialize(cfg);
    const fs::path path = config_path();
    utils::write_private_file(path, content);

    // Cache exactly what a load of these bytes gives.
    auto saved = std::make_shared<const SyncConfig>(parse_sync_config(content));
    note_written(path, *saved);
    const FileStamp stamp = stamp_of(path);
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.path = path;
    c.stamp = stamp;
    c.cfg = saved;
    return *saved;
}

}  // namespace

std::string normalize_server_url(std::string_view url) {
    std::string_view t = text::trim(url);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

void SyncConfig::ensure_device_id() {
    if (text::is_blank(device_id)) device_id = utils::new_uuid();
}

bool SyncConfig::is_terminal() const { return mode == SyncMode::TERMINAL && !text::is_blank(server_url); }

bool SyncConfig::is_paired() const { return is_terminal() && !text::is_blank(api_token); }

bool SyncConfig::is_sync_active() const { return mode == SyncMode::TERMINAL && !text::is_blank(api_token); }

fs::path config_path() { return config::data_dir() / SYNC_CONFIG_FILE_NAME; }

SyncConfig default_sync_config() {
    SyncConfig cfg;
    cfg.ensure_device_id();
    return cfg;
}

namespace {

// The settings as the file holds them (no held success time).
SyncConfig load_stored_sync_config() {
    try {
        config::ensure_data_dirs();
    } catch (const std::exception& e) {
        logger()->warn("Cannot create the data folders: {}", e.what());
    }
    try {
        const fs::path path = config_path();
        try {
            utils::tighten_private_file(path);
        } catch (const std::exception& e) {
            // Reading does not depend on the rights; the next save writes the file owner-only.
            logger()->warn("Cannot restrict sync_config.json to its owner: {}", e.what());
        }
        const std::optional<std::string> text = utils::read_file(path);
        if (!text) return default_sync_config();
        SyncConfig cfg = parse_sync_config(*text);
        cfg.ensure_device_id();
        return cfg;
    } catch (const std::exception& e) {
        logger()->warn("{}\n{}", INVALID_FILE_WARNING, describe(e));
    }
    return default_sync_config();
}

}  // namespace

SyncConfig load_sync_config() {
    SyncConfig cfg = load_stored_sync_config();
    try {
        show_held_status(config_path(), cfg);
    } catch (const std::exception&) {
        // No data directory can be named: nothing was held for it.
    }
    return cfg;
}

SyncConfig save_sync_config(SyncConfig cfg) {
    std::lock_guard lock(save_mutex());
    return save_locked(std::move(cfg));
}

SyncConfig update_sync_config(const std::function<void(SyncConfig&)>& change) {
    std::lock_guard lock(save_mutex());
    SyncConfig cfg = load_sync_config();
    change(cfg);
    return save_locked(std::move(cfg));
}

std::string kept_device_id() {
    std::lock_guard lock(save_mutex());
    if (const auto text = utils::read_file(config_path())) {
        SyncConfig stored;
        try {
            stored = parse_sync_config(*text);
        } catch (const std::exception&) {
            // A broken file is left for the settings page to replace: an id for this time only.
            return load_sync_config().device_id;
        }
        if (!text::is_blank(stored.device_id)) return stored.device_id;
    }
    return save_locked(load_sync_config()).device_id;
}

SyncConfig update_sync_status(const SyncStatus& status) {
    std::lock_guard lock(save_mutex());
    if (!status.last_sync_at.empty() && status.last_error.empty()) {
        SyncConfig stored = load_stored_sync_config();
        if (hold_success(config_path(), stored, status.last_sync_at, status.file_interval)) {
            stored.last_sync_at = status.last_sync_at;
            return stored;
        }
    }
    SyncConfig cfg = load_sync_config();
    if (!status.last_sync_at.empty()) cfg.last_sync_at = status.last_sync_at;
    cfg.last_error = status.last_error;
    return save_locked(std::move(cfg));
}

void flush_sync_status() {
    std::lock_guard lock(save_mutex());
    const fs::path path = config_path();
    {
        HeldStatus& h = held_status();
        std::lock_guard held(h.mutex);
        if (h.path != path || h.newer.empty()) return;
    }
    SyncConfig cfg = load_sync_config();
    const SyncConfig stored = load_stored_sync_config();
    if (cfg.last_sync_at != stored.last_sync_at) save_locked(std::move(cfg));
}

std::shared_ptr<const SyncConfig> cached_sync_config() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    fs::path path;
    try {
        path = config_path();
    } catch (const std::exception&) {
        // No data directory can be named: nothing to read, so the defaults.
    }
    // The stamp is taken before the read: a change racing with the read is seen next time.
    FileStamp stamp = path.empty() ? FileStamp{.error = ENOENT} : stamp_of(path);
    if (c.cfg && c.path == path && c.stamp == stamp) return c.cfg;
    if (!path.empty() && stamp.error == 0) {
        // Tightening changes the file's ctime: do it before the stamp is kept, not during the load.
        try {
            utils::tighten_private_file(path);
        } catch (const std::exception&) {
            // The load below tries again and logs it.
        }
        stamp = stamp_of(path);
    }
    auto fresh = std::make_shared<const SyncConfig>(load_sync_config());
    c.path = path;
    c.stamp = stamp;
    c.cfg = fresh;
    return fresh;
}

}  // namespace tavrin::sync
