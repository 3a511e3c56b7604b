#include "tavrin/error.hpp"
#include "tavrin/db/db_config.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/sqlite_driver.hpp"
#include "tavrin/db/sqlite_key.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/secure_file.hpp"
#include "tavrin/utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;

namespace tavrin::db {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.db_config"); }

// A stored value as text: strings as they are, other scalars in their JSON form.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The stored text, or the default when absent, null or empty.
std::string text_field(const json& obj, const char* key, std::string_view fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string(fallback);
    std::string v = as_text(*it);
    return v.empty() ? std::string(fallback) : v;
}

struct InvalidPort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int port_field(const json& obj) {
    auto it = obj.find("port");
    if (it == obj.end() || it->is_null()) return DEFAULT_MYSQL_PORT;
    long long v = 0;
    if (it->is_number_integer()) {
        v = it->get<long long>();
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) {
            throw InvalidPort("port out of range");
        }
        v = static_cast<long long>(d);  // a whole number part, like the integer conversion
    } else if (it->is_string()) {
        std::string s = utils::text::trimmed_lower(it->get<std::string>());
        if (s.empty()) return DEFAULT_MYSQL_PORT;
        const char* b = s.data();
        if (*b == '+') ++b;
        auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size()) throw InvalidPort("port is not a whole number");
    } else {
        throw InvalidPort("port is not a whole number");
    }
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        throw InvalidPort("port out of range");
    }
    return v == 0 ? DEFAULT_MYSQL_PORT : static_cast<int>(v);
}

bool truth(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        default: return false;
    }
}

std::string db_file_url_path() { return fs::absolute(config::db_path()).generic_string(); }

std::string sqlite_url() {
    const std::string path = db_file_url_path();
    if (!prefer_encrypted_sqlite()) {
        if (!use_plain_sqlite() && !sqlcipher_available()) {
            log()->warn(
                "SQLCipher driver missing — using unencrypted SQLite (set TAVRIN_DB_PLAIN=1 to silence this; "
                "install the SQLCipher driver to enable encryption)");
        }
        return "sqlite:///" + path;
    }
    return "sqlite+sqlcipher://:" + form_escape(load_or_create_sqlite_key()) + "@/" + path;
}

}  // namespace

bool DatabaseConfig::is_sqlite() const { return utils::text::trimmed_lower(backend) == "sqlite"; }

std::string DatabaseConfig::connection_url(bool include_database) const {
    if (is_sqlite()) return sqlite_url();
    std::string url = "mysql://" + form_escape(user);
    if (!password.empty()) url += ":" + form_escape(password);
    url += "@";
    url += host.empty() ? std::string("localhost") : host;
    url += ":" + std::to_string(port == 0 ? DEFAULT_MYSQL_PORT : port);
    url += "/";
    if (include_database && !database.empty()) url += database;
    url += "?charset=utf8mb4";
    return url;
}

std::string DatabaseConfig::display_summary() const {
    if (is_sqlite()) {
        return "sqlite:" + config::db_path().filename().string() + " (" +
               (prefer_encrypted_sqlite() ? "encrypted" : "plain") + ")";
    }
    return user + "@" + host + ":" + std::to_string(port) + "/" + database;
}

fs::path config_path() { return config::data_dir() / DB_CONFIG_FILE_NAME; }

DatabaseConfig default_sqlite_config(bool configured) {
    DatabaseConfig c;
    c.backend = "sqlite";
    c.configured = configured;
    c.host.clear();
    c.user.clear();
    c.password.clear();
    c.port = 0;
    c.database = std::string(DEFAULT_DATABASE_NAME);
    return c;
}

DatabaseConfig load_db_config() {
    config::ensure_data_dirs();
    const fs::path path = config_path();
    DatabaseConfig defaults;
    std::optional<std::string> content;
    try {
        content = utils::read_file(path);
    } catch (const std::exception& e) {
        log()->warn("Invalid db_config.json — using defaults ({})", e.what());
        return defaults;
    }
    if (!content) return defaults;
    // The file holds the server password: an older, wider mode is narrowed before use.
    utils::tighten_private_file(path);
    try {
        json j = utils::json::parse(*content);
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        DatabaseConfig c;
        std::string backend = utils::text::trimmed_lower(text_field(j, "backend", "mysql"));
        c.backend = backend == "sqlite" ? "sqlite" : "mysql";
        c.host = text_field(j, "host", "localhost");
        c.user = text_field(j, "user", "root");
        c.password = text_field(j, "password", "");
        c.database = text_field(j, "database", DEFAULT_DATABASE_NAME);
        c.port = port_field(j);
        auto it = j.find("configured");
        c.configured = it != j.end() && truth(*it);
        return c;
    } catch (const json::parse_error& e) {
        // The parser's own message may quote the text read, which may be the password.
        log()->warn("Invalid db_config.json — using defaults (not valid JSON near byte {})", e.byte);
        return defaults;
    } catch (const std::exception& e) {
        // These messages name the fault, never the content.
        log()->warn("Invalid db_config.json — using defaults ({})", e.what());
        return defaults;
    }
}

std::string serialize_db_config(const DatabaseConfig& cfg) {
    ordered_json j;
    j["host"] = cfg.host;
    j["port"] = cfg.port;
    j["user"] = cfg.user;
    j["password"] = cfg.password;
    j["database"] = cfg.database;
    j["backend"] = cfg.backend;
    j["configured"] = cfg.configured;
    return j.dump(2, ' ', true);
}

void save_db_config(const DatabaseConfig& cfg) {
    DatabaseConfig c = cfg;
    c.database = normalize_database_name(cfg.database);
    std::string text = serialize_db_config(c);
    config::ensure_data_dirs();
    utils::write_private_file(config_path(), text);
}

bool is_configured() { return load_db_config().configured; }

std::string normalize_database_name(std::string_view name) {
    if (name.empty()) return std::string(DEFAULT_DATABASE_NAME);
    std::string out;
    for (char c : name) {
        if (c != '`') out += c;
    }
    const bool valid = !out.empty() && out.size() <= 64 && std::all_of(out.begin(), out.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    });
    if (!valid) throw tavrin::Error("invalid_database_name");
    return out;
}

std::string form_escape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

bool use_plain_sqlite() {
    const char* v = std::getenv("TAVRIN_DB_PLAIN");
    if (v == nullptr) return false;
    std::string s = utils::text::trimmed_lower(v);
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool sqlcipher_available() { return !sqlcipher_version().empty(); }

bool is_plain_sqlite_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    auto size = fs::file_size(path, ec);
    if (ec || size < 16) return false;
    // Read through SQLite's own file layer, never a stream of our own: on Linux closing any
    // descriptor of a file drops every lock this process holds on it, so a till's open
    // connection would lose its shared lock and the next process to close the database would
    // delete the write-ahead log under it. SQLite keeps such a descriptor open until its locks
    // are gone.
    const std::optional<std::string> header = read_sqlite_file_header(path, 16);
    return header && std::string_view(*header).substr(0, 15) == "SQLite format 3";
}

bool is_plain_sqlite_file() { return is_plain_sqlite_file(config::db_path()); }

bool prefer_encrypted_sqlite() {
    if (use_plain_sqlite() || !sqlcipher_available()) return false;
    if (is_plain_sqlite_file()) {
        log()->warn(
            "Existing SQLite DB is unencrypted — opening without SQLCipher (set TAVRIN_DB_PLAIN=1 to silence). "
            "New installations are still encrypted when the SQLCipher driver is installed.");
        return false;
    }
    return true;
}

}  // namespace tavrin::db
