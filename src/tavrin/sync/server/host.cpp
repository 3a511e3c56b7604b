#include "tavrin/sync/server/host.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/error.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/sync/entities.hpp"
#include "tavrin/sync/server/records.hpp"
#include "tavrin/sync/server/tls.hpp"
#include "tavrin/utils/hex.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <spdlog/spdlog.h>

#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tavrin::sync::server {
namespace {

namespace text = utils::text;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return logging_setup::get_logger("tavrin.sync.server.host"); }

db::DateTime utc_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string iso_now() {
    std::string t = db::format_datetime(utc_now());  // "YYYY-MM-DD HH:MM:SS.ffffff"
    t[10] = 'T';
    return t + "+00:00";
}

// An answer with a status other than 200; `detail` is a code or the list of field problems.
struct HttpError {
    int status;
    json detail;
};

HttpError field_error(const char* field, const char* problem) {
    return {422, json::array({json{{"loc", json::array({"body", field})}, {"msg", problem}}})};
}

HttpError field_error_query(const char* field, const char* problem) {
    return {422, json::array({json{{"loc", json::array({"query", field})}, {"msg", problem}}})};
}

// Through the limited reader: a body nested deeper than any record would stop this process
// when it is copied or written out, and any paired device could send one.
json parse_body(const httplib::Request& req) {
    json body = utils::json::parse_or_discarded(req.body);
    if (body.is_discarded() || !body.is_object()) throw HttpError{422, json::array({json{{"loc", json::array({"body"})}, {"msg", "invalid_json"}}})};
    return body;
}

std::string required_text(const json& body, const char* field) {
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) throw field_error(field, "field_required");
    if (!it->is_string()) throw field_error(field, "must_be_text");
    return it->get<std::string>();
}

std::string optional_text(const json& body, const char* field) {
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) throw field_error(field, "must_be_text");
    return it->get<std::string>();
}

// Failed registrations per address, and per user name from that address: after the free
// failures, each further answer waits for a delay doubling from the base up to the cap; the
// wait is answered 429 at once instead of holding one of the server's few worker threads. A
// guesser slows only its own address: the right PIN from another till still pairs.
class RegisterThrottle {
public:
    explicit RegisterThrottle(std::chrono::milliseconds base) : base_(base) {}

    // The time still to wait for either key, zero when free.
    std::chrono::milliseconds wait_for(const std::string& name, const std::string& addr) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        return std::max(wait_locked(user_key(name, addr), now), wait_locked(address_key(addr), now));
    }
    void failed(const std::string& name, const std::string& addr) {
        std::lock_guard lock(mutex_);
        // Names made up by the thousand must not grow the table for ever: entries quiet for
        // longer than the longest delay are forgotten.
        if (entries_.size() >= MAX_ENTRIES) {
            const auto quiet = Clock::now() - 2 * REGISTER_DELAY_CAP;
            std::erase_if(entries_, [&](const auto& e) { return e.second.last < quiet; });
        }
        for (const std::string& k : {user_key(name, addr), address_key(addr)}) {
            Entry& e = entries_[k];
            ++e.failures;
            e.last = Clock::now();
        }
    }
    // A right PIN clears the name's entry only: the address's own count of failures stays, so a
    // manager pairing from the same address gives a guesser there no fresh tries.
    void succeeded(const std::string& name, const std::string& addr) {
        std::lock_guard lock(mutex_);
        entries_.erase(user_key(name, addr));
    }

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last;
    };
    std::chrono::milliseconds wait_locked(const std::string& key, Clock::time_point now) const {
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.failures < REGISTER_FREE_FAILURES) return std::chrono::milliseconds(0);
        const int steps = std::min(it->second.failures - REGISTER_FREE_FAILURES, 20);
        auto delay = base_ * (std::int64_t{1} << steps);
        delay = std::min<std::chrono::milliseconds>(delay, REGISTER_DELAY_CAP);
        const auto ready = it->second.last + delay;
        if (now >= ready) return std::chrono::milliseconds(0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(ready - now) + std::chrono::milliseconds(1);
    }
    static constexpr std::size_t MAX_ENTRIES = 4096;
    static std::string address_key(const std::string& addr) { return "a:" + addr; }
    // The address first: no user name can reach into another address's entries.
    static std::string user_key(const std::string& name, const std::string& addr) {
        return "u:" + addr + '\n' + name;
    }
    std::chrono::milliseconds base_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

struct Running {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::shared_future<void> ended;  // ready once the listener's loop has returned
    std::string address;
    bool plain = false;
    std::shared_ptr<db::Engine> engine;
    std::unique_ptr<RegisterThrottle> throttle;
    int port = 0;
    std::string sha256;
    // True while the rows written before hosting are still being stamped into the log: a pull
    // would see only part of them and move the till's cursor past the rest.
    std::atomic<bool> stamping{false};
};

constexpr std::string_view LOG_HOLDER = "api";

std::mutex g_mutex;
std::unique_ptr<Running> g_running;

void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Runs one route: its unit of work, the error answers, and the generic 500. A unit of work the
// database rolled back whole (a deadlock between two tills' pushes, a lock wait past its limit)
// runs again from the start, a few times, then answers 503.
template <class F>
void serve(Running& r, httplib::Response& res, const char* route, F&& fn) {
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        try {
            json out = db::session_scope(*r.engine, [&](db::Session& s) { return fn(s); });
            reply_json(res, 200, out);
        } catch (const HttpError& e) {
            reply_json(res, e.status, json{{"detail", e.detail}});
        } catch (const UnknownSyncEntity&) {
            // The device asked for what this host does not have: its error, not the host's.
            reply_json(res, 400, json{{"detail", "unknown_entity"}});
        } catch (const db::DbError& e) {
            const bool busy = e.kind() == db::ErrorKind::busy;
            if (busy && attempt < ATTEMPTS) continue;
            log()->error("sync route {} failed: {}", route, e.what());
            reply_json(res, busy ? 503 : 500, json{{"detail", busy ? "busy" : "internal_error"}});
        } catch (const std::exception& e) {
            log()->error("sync route {} failed: {}", route, e.what());
            reply_json(res, 500, json{{"detail", "internal_error"}});
        }
        return;
    }
}

Device require_device(db::Session& s, const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    if (header.size() < 7 || !text::iequals_ascii(std::string_view(header).substr(0, 7), "bearer ")) {
        throw HttpError{401, "missing_token"};
    }
    auto device = authenticate(s, text::trim(std::string_view(header).substr(7)));
    if (!device) throw HttpError{401, "invalid_token"};
    return *device;
}

// The last sequence number of each pulled entity's entries in the change log, all organisations
// together (a number of another organisation's costs a device one empty pull, nothing more):
// one look at the end of each entity's range of the (entity, seq) index, in one statement.
json last_seqs(db::Session& s) {
    std::string sql;
    db::Params params;
    for (const SyncEntity& e : sync_entities()) {
        if (!e.pulled) continue;
        sql += sql.empty() ? "" : " UNION ALL ";
        sql += "SELECT ?, (SELECT MAX(seq) FROM sync_change_log WHERE entity = ?)";
        params.emplace_back(e.name);
        params.emplace_back(e.name);
    }
    json out = json::object();
    for (const db::Row& row : s.query(sql, params)) {
        if (!row.is_null(1)) out[row.get_text(0)] = row.get_int(1);
    }
    return out;
}

void install_routes(Running& r) {
    httplib::Server& srv = *r.server;
    srv.Get("/sync/status", [&r](const httplib::Request& req, httplib::Response& res) {
        serve(r, res, "status", [&req](db::Session& s) {
            s.query_one("SELECT 1");  // the database answers
            json out{{"server_time", iso_now()}, {"schema_version", SCHEMA_VERSION}, {"ok", true}};
            // A paired device also learns how far each entity's log goes, so its cycle asks
            // only for the entities that have anything after its cursors.
            if (!req.get_header_value("Authorization").empty()) {
                try {
                    require_device(s, req);
                    out["last_seqs"] = last_seqs(s);
                } catch (const HttpError&) {
                    // A status answers whatever the token: the rest is for paired devices only.
                }
            }
            return out;
        });
    });

    srv.Post("/sync/register", [&r](const httplib::Request& req, httplib::Response& res) {
        std::string name_key;
        try {
            const json body = parse_body(req);
            name_key = text::trimmed_lower(required_text(body, "username"));
        } catch (const HttpError&) {
        }
        auto too_many = [&res](std::chrono::milliseconds wait) {
            res.set_header("Retry-After", std::to_string((wait.count() + 999) / 1000));
            reply_json(res, 429, json{{"detail", "too_many_attempts"}});
        };
        if (auto wait = r.throttle->wait_for(name_key, req.remote_addr); wait.count() > 0) return too_many(wait);
        bool credentials_failed = false;
        std::string typed_name;
        std::chrono::milliseconds stored_wait{0};
        const std::string at_host = services::pin_throttle::host_device(req.remote_addr);
        serve(r, res, "register", [&](db::Session& s) {
            const json body = parse_body(req);
            const std::string device_id = text::trimmed(required_text(body, "device_id"));
            const std::string username = required_text(body, "username");
            const std::string pin = required_text(body, "pin");
            std::string device_name = text::trimmed(optional_text(body, "device_name"));
            if (auto v = body.find("schema_version"); v != body.end() && !v->is_null() && !v->is_number_integer()) {
                throw field_error("schema_version", "must_be_integer");
            }
            if (device_id.empty() || device_id.size() > 36) throw field_error("device_id", "invalid_length");
            if (device_name.empty()) device_name = device_id;
            if (device_name.size() > 120) throw field_error("device_name", "invalid_length");
            // The same stored wait as sign-in on every till: pairing is no faster way to guess.
            stored_wait = services::pin_throttle::wait_for(s, username, at_host);
            if (stored_wait.count() > 0) return json();
            typed_name = username;
            auto user = services::auth::authenticate(s, username, pin);
            if (!user) {
                credentials_failed = true;
                throw HttpError{403, "invalid_credentials"};
            }
            services::pin_throttle::record_success(s, username, at_host);
            // A device token reads every user and writes for the shop: it takes the settings right
            // of the stored host user, whatever the role's name.
            try {
                domain::require(*user, domain::MANAGE_SETTINGS);
            } catch (const domain::PermissionError&) {
                throw HttpError{403, "supervisor_required"};
            }
            std::string token;
            try {
                token = register_device(s, device_id, device_name, user->organization_id);
            } catch (const Error& e) {
                if (e.code() == "device_registered_elsewhere") throw HttpError{409, e.code()};
                throw;
            }
            auto org = s.query_one("SELECT public_id FROM organizations WHERE id = ?", {user->organization_id});
            return json{{"api_token", token},
                        {"organization_public_id", org ? org->get_text(0) : std::string()},
                        {"schema_version", SCHEMA_VERSION}};
        });
        if (stored_wait.count() > 0) return too_many(stored_wait);
        if (credentials_failed) {
            r.throttle->failed(name_key, req.remote_addr);
            // The refusal rolled the unit of work back: the failure is counted in one of its own.
            try {
                db::session_scope(*r.engine, [&](db::Session& s) {
                    services::pin_throttle::record_failure(s, typed_name, at_host);
                });
            } catch (const std::exception& e) {
                log()->error("sync route register could not count a failed PIN: {}", e.what());
            }
        } else if (res.status == 200) {
            r.throttle->succeeded(name_key, req.remote_addr);
        }
    });

    srv.Get("/sync/pull", [&r](const httplib::Request& req, httplib::Response& res) {
        serve(r, res, "pull", [&](db::Session& s) {
            const Device device = require_device(s, req);
            if (r.stamping.load()) {
                res.set_header("Retry-After", "5");
                throw HttpError{503, "log_being_stamped"};
            }
            if (!req.has_param("entity")) throw field_error_query("entity", "field_required");
            const std::string entity = req.get_param_value("entity");
            auto int_param = [&](const char* name, std::int64_t fallback) {
                if (!req.has_param(name)) return fallback;
                const std::string v = req.get_param_value(name);
                std::int64_t n = 0;
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                if (v.empty() || ec != std::errc() || end != v.data() + v.size()) throw field_error_query(name, "must_be_integer");
                return n;
            };
            const int limit = static_cast<int>(std::clamp<std::int64_t>(int_param("limit", MAX_PULL_LIMIT), 0, MAX_PULL_LIMIT));
            if (const SyncEntity* e = find_entity(entity); e == nullptr || !e->pulled) throw HttpError{400, "unknown_entity"};
            json out{{"entity", entity}};
            if (req.has_param("after_seq")) {
                // A full pull (a till whose database lost rows it had pushed) gets its own pushes
                // too; an incremental one leaves them out.
                const bool full = req.has_param("full") && req.get_param_value("full") == "1";
                PullPage page = pull_changes(s, entity, device.organization_id, int_param("after_seq", 0), limit,
                                             full ? std::nullopt : std::optional<std::int64_t>(device.id));
                out["records"] = std::move(page.records);
                out["last_seq"] = page.last_seq;
                out["more"] = page.more;
            } else {
                std::optional<db::DateTime> since;
                if (req.has_param("since")) since = db::parse_datetime(req.get_param_value("since"));
                out["records"] = pull_records(s, entity, device.organization_id, since, limit);
            }
            out["count"] = out["records"].size();
            return out;
        });
    });

    srv.Post("/sync/push", [&r](const httplib::Request& req, httplib::Response& res) {
        serve(r, res, "push", [&](db::Session& s) {
            const Device device = require_device(s, req);
            const json body = parse_body(req);
            json records = json::array();
            if (auto it = body.find("records"); it != body.end() && !it->is_null()) {
                if (!it->is_array()) throw field_error("records", "must_be_list");
                if (it->size() > MAX_PUSH_RECORDS) throw field_error("records", "too_many_records");
                records = *it;
            }
            const PushResult pushed = push_records(s, device.organization_id, Json(records), device.id);
            json refused = json::array();
            for (const PushRefusal& f : pushed.refused) {
                json one{{"reason", f.reason}};
                if (!f.entity.empty()) one["entity"] = f.entity;
                if (!f.public_id.empty()) one["public_id"] = f.public_id;
                if (!f.field.empty()) one["field"] = f.field;
                refused.push_back(std::move(one));
            }
            json numbers = json::object();
            for (const auto& [key, number] : pushed.assigned_numbers) numbers[key] = number;
            return json{{"acked_public_ids", pushed.acked},
                        {"count", pushed.acked.size()},
                        {"refused", std::move(refused)},
                        {"assigned_numbers", std::move(numbers)}};
        });
    });

    srv.Post("/sync/allocate-numbers", [&r](const httplib::Request& req, httplib::Response& res) {
        serve(r, res, "allocate-numbers", [&](db::Session& s) {
            const Device device = require_device(s, req);
            const json body = parse_body(req);
            const std::string code = text::trimmed_upper(required_text(body, "doc_type"));
            const std::string org_public_id = required_text(body, "organization_public_id");
            std::int64_t count = 50;
            if (auto c = body.find("count"); c != body.end() && !c->is_null()) {
                if (!c->is_number_integer()) throw field_error("count", "must_be_integer");
                count = c->get<std::int64_t>();
            }
            if (std::find(services::document_settings::MASK_DOC_TYPES.begin(),
                          services::document_settings::MASK_DOC_TYPES.end(),
                          code) == services::document_settings::MASK_DOC_TYPES.end()) {
                throw field_error("doc_type", "unknown_series");
            }
            if (count < 1 || count > MAX_BLOCK_COUNT) throw field_error("count", "out_of_range");
            auto org = s.query_one("SELECT id FROM organizations WHERE public_id = ?", {org_public_id});
            if (!org || org->get_int(0) != device.organization_id) throw HttpError{404, "organization_not_found"};
            return json{{"numbers", allocate_on_server(s, device.organization_id, code, count)}, {"doc_type", code}};
        });
    });
}

bool plain_http_from_env() {
    const char* v = std::getenv("TAVRIN_SYNC_PLAIN_HTTP");
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

std::string hash_token(std::string_view token) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md);
    return utils::to_hex(md, sizeof md);
}

std::string new_token() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random source");
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : raw) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += ALPHABET[(acc >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 0x3f];
    return out;
}

std::string register_device(db::Session& session, std::string_view device_id, std::string_view name,
                            std::int64_t organization_id) {
    const std::string token = new_token();
    auto known = session.query_one(std::string("SELECT id, organization_id FROM sync_devices WHERE device_id = ?") +
                                       std::string(session.for_update()),
                                   {std::string(device_id)});
    if (known) {
        if (known->get_int(1) != organization_id) throw Error("device_registered_elsewhere");
        db::Record changes;
        changes.set("name", std::string(name));
        changes.set("token_hash", hash_token(token));
        changes.set("is_active", true);
        changes.set("last_seen_at", utc_now());
        db::update(session, db::models::sync_device(), known->get_int(0), changes);
    } else {
        db::insert(session, db::models::sync_device(),
                   {{"device_id", std::string(device_id)},
                    {"name", std::string(name)},
                    {"token_hash", hash_token(token)},
                    {"organization_id", organization_id},
                    {"last_seen_at", utc_now()},
                    {"is_active", true}});
    }
    return token;
}

std::optional<Device> authenticate(db::Session& session, std::string_view bearer) {
    const std::string_view token = text::trim(bearer);
    if (token.empty()) return std::nullopt;
    auto row = session.query_one(
        "SELECT id, device_id, organization_id FROM sync_devices WHERE token_hash = ? AND is_active = ?",
        {hash_token(token), true});
    if (!row) return std::nullopt;
    Device d{row->get_int(0), row->get_text(1), row->get_int(2)};
    if (session.access() == db::Access::write) {
        db::Record changes;
        changes.set("last_seen_at", utc_now());
        db::update(session, db::models::sync_device(), d.id, changes);
    }
    return d;
}

std::vector<std::string> allocate_on_server(db::Session& session, std::int64_t organization_id,
                                            std::string_view doc_type, std::int64_t count) {
    const std::string code = text::trimmed_upper(doc_type);
    const auto& codes = services::document_settings::MASK_DOC_TYPES;
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) throw Error("invalid_doc_type");
    if (count < 1 || count > MAX_BLOCK_COUNT) throw Error("invalid_count");
    // The host's own series, never a provider: on this host the numbers are the local ones.
    return services::documents::take_local_numbers(session, organization_id, code, count);
}

namespace {
bool start_listening(const ServerOptions& options, std::shared_ptr<db::Engine>& to_stamp);
}  // namespace

bool start_sync_server(int port) {
    ServerOptions o;
    o.port = port;
    return start_sync_server(o);
}

namespace {

// Whether something already listens on the address and port: a connection to it is accepted
// (the wildcard address is tried on loopback). Sockets of an earlier run still closing do not
// count, as a bind test would make them.
bool port_is_free(const std::string& address, int port) {
#ifdef _WIN32
    (void)address;
    (void)port;
    return true;  // Windows sockets share a port only when asked to
#else
    std::string target = address;
    if (target.empty() || target == "0.0.0.0") target = "127.0.0.1";
    if (target == "::") target = "::1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(target.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return true;
    bool free = true;
    for (addrinfo* a = found; a != nullptr && free; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // A loopback connect to a free port in the ephemeral range can meet itself.
            sockaddr_storage mine{}, peer{};
            socklen_t mine_size = sizeof mine, peer_size = sizeof peer;
            const bool self = ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) == 0 &&
                              ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
                              mine_size == peer_size && std::memcmp(&mine, &peer, mine_size) == 0;
            if (!self) free = false;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return free;
#endif
}

std::string bind_address_of(const ServerOptions& options) {
    return options.bind_address.empty() ? load_sync_config().listen_address : options.bind_address;
}

// True when the API runs, but not as `options` ask (another port, address or protocol).
bool running_otherwise(const ServerOptions& options) {
    const std::string address = bind_address_of(options);
    const bool plain = options.plain_http.value_or(plain_http_from_env());
    std::lock_guard lock(g_mutex);
    if (!g_running) return false;
    return (options.port != 0 && options.port != g_running->port) || address != g_running->address ||
           plain != g_running->plain;
}

}  // namespace

namespace {
// Each organisation's key of the PIN wait, made by the host so that its tills all pull the same
// one. Once the API answers: the write waits for the log like any other. A failure leaves it to
// the first failed PIN there.
void give_shops_their_keys(const ServerOptions& options) {
    try {
        db::session_scope(options.engine ? *options.engine : *db::get_engine(),
                          [](db::Session& s) { services::pin_throttle::ensure_shop_keys(s); });
    } catch (const std::exception& e) {
        log()->error("The shops' keys of the PIN wait could not be made: {}", e.what());
    }
}
}  // namespace

bool start_sync_server(const ServerOptions& options) {
    // A changed port (or address) takes effect at once: the old listener must not stay open
    // while the settings say another.
    if (running_otherwise(options)) stop_sync_server();
    std::shared_ptr<db::Engine> to_stamp;
    if (!start_listening(options, to_stamp)) return false;
    if (!to_stamp) return give_shops_their_keys(options), true;
    // Rows written while nothing hosted are stamped while the API already answers, so a till
    // pairs meanwhile; its pulls see each entity's rows once they are stamped. A failure (a
    // deadlock with one of the host's own writes) is tried once more before the API gives up.
    for (int attempt = 1;; ++attempt) {
        try {
            restamp_change_log(*to_stamp);
            {
                std::lock_guard lock(g_mutex);
                if (g_running) g_running->stamping = false;
            }
            give_shops_their_keys(options);
            return true;
        } catch (const std::exception& e) {
            log()->error("Stamping the change log failed (attempt {}): {}", attempt, e.what());
            if (attempt == 2) break;
        }
    }
    stop_sync_server();
    return false;
}

namespace {

// Binds and starts the API's thread; names the engine to stamp when the log was off until now.
bool start_listening(const ServerOptions& options, std::shared_ptr<db::Engine>& to_stamp) {
    std::lock_guard lock(g_mutex);
    if (g_running) return true;
    auto r = std::make_unique<Running>();
    try {
        r->engine = options.engine ? options.engine : db::get_engine();
        // While the log is on, every write of the host logs itself; else rows written meanwhile
        // are stamped once the API listens.
        if (!host_change_log_enabled()) {
            create_change_log(*r->engine);
            to_stamp = r->engine;
            r->stamping = true;
        }
        enable_host_change_log(r->engine->backend(), LOG_HOLDER);
        const bool plain = options.plain_http.value_or(plain_http_from_env());
        if (plain) {
            r->server = std::make_unique<httplib::Server>();
        } else {
            const HostTlsMaterial tls = load_or_create_host_tls(options.tls_dir);
            BIO* cb = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
            BIO* kb = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
            X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
            EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(cb);
            BIO_free(kb);
            if (cert != nullptr && key != nullptr) r->server = std::make_unique<httplib::SSLServer>(cert, key);
            X509_free(cert);  // the server's context holds its own references
            EVP_PKEY_free(key);
            if (!r->server || !r->server->is_valid()) throw std::runtime_error("TLS server could not be set up");
            r->sha256 = tls.sha256;
        }
        r->throttle = std::make_unique<RegisterThrottle>(options.register_delay_base);
        r->server->set_payload_max_length(MAX_BODY_BYTES);
        r->server->set_keep_alive_timeout(1);
        // A till's cycle is a few dozen small requests on one kept connection: answered without
        // waiting for the peer's delayed acknowledgement, and not cut every few requests.
        r->server->set_tcp_nodelay(true);
        r->server->set_keep_alive_max_count(1000);
        r->server->set_read_timeout(std::chrono::seconds(30));
        r->server->set_write_timeout(std::chrono::seconds(30));
        install_routes(*r);
        const std::string address = bind_address_of(options);
        r->address = address;
        r->plain = plain;
        if (options.port == 0) {
            r->port = r->server->bind_to_any_port(address.c_str());
            if (r->port <= 0) throw std::runtime_error("no free port");
        } else {
            // The HTTP library binds with SO_REUSEPORT, so a second host on a running one's port
            // would bind too and share the tills' connections: one that answers there refuses it.
            if (!port_is_free(address, options.port)) throw std::runtime_error("port taken");
            if (!r->server->bind_to_port(address.c_str(), options.port)) throw std::runtime_error("port taken");
            r->port = options.port;
        }
    } catch (const std::exception& e) {
        disable_host_change_log(LOG_HOLDER);
        log()->error("Sync server could not start: {}", e.what());
        return false;
    }
    log()->info("Sync server starting on port {}", r->port);
    httplib::Server* srv = r->server.get();
    auto ended = std::make_shared<std::promise<void>>();
    r->ended = ended->get_future().share();
    r->thread = std::thread([srv, ended] {
        if (!srv->listen_after_bind()) log()->error("sync server stopped");
        ended->set_value();
    });
    g_running = std::move(r);
    return true;
}

}  // namespace

void stop_sync_server() {
    std::unique_ptr<Running> r;
    {
        std::lock_guard lock(g_mutex);
        r = std::move(g_running);
    }
    if (!r) return;
    // A stop asked before the listener's loop has begun is not seen by it (it would then wait
    // for ever in accept): wait for the loop to run (or to have failed), then stop it once.
    while (!r->server->is_running() &&
           r->ended.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    r->server->stop();
    if (r->thread.joinable()) r->thread.join();
    disable_host_change_log(LOG_HOLDER);
    log()->info("Sync server stopped");
}

HostSettingsSaved save_host_settings(const domain::SessionUser& actor, const std::function<void(SyncConfig&)>& edit,
                                     bool follow) {
    domain::require(actor, domain::MANAGE_SETTINGS);
    HostSettingsSaved out;
    out.saved = update_sync_config(edit);
    if (follow) {
        if (out.saved.host_enabled) {
            out.ok = start_sync_server(out.saved.listen_port);
        } else {
            stop_sync_server();
        }
    }
    out.running = is_server_running();
    return out;
}

bool is_server_running() {
    std::lock_guard lock(g_mutex);
    return g_running != nullptr;
}

int server_port() {
    std::lock_guard lock(g_mutex);
    return g_running ? g_running->port : 0;
}

std::string server_certificate_sha256() {
    std::lock_guard lock(g_mutex);
    return g_running ? g_running->sha256 : std::string();
}

}  // namespace tavrin::sync::server
