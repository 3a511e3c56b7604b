#include "tavrin/services/auth.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/utils/hex.hpp"
#include "tavrin/utils/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace tavrin::services::auth {

using db::Record;
using db::Session;
using domain::PermissionError;
using domain::SessionUser;
namespace models = db::models;

namespace {

// --- PIN digests ----------------------------------------------------------------------------------

constexpr std::string_view PBKDF2_TAG = "pbkdf2_sha256";
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t DIGEST_BYTES = 32;
constexpr std::size_t MAX_SALT_BYTES = 64;

using Digest = std::array<unsigned char, DIGEST_BYTES>;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return out;
}

Digest pbkdf2(std::string_view pin, const unsigned char* salt, std::size_t salt_size, int iterations) {
    Digest out{};
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt, static_cast<int>(salt_size),
                          iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("pin digest failed");
    }
    return out;
}

Digest sha256(std::string_view pin) {
    Digest out{};
    unsigned int size = 0;
    if (EVP_Digest(pin.data(), pin.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != out.size()) {
        throw std::runtime_error("pin digest failed");
    }
    return out;
}

struct Pbkdf2Digest {
    int iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> digest;
};

// "pbkdf2_sha256$<iterations>$<salt hex>$<digest hex>", read strictly: anything else is none.
std::optional<Pbkdf2Digest> parse_pbkdf2(std::string_view text) {
    std::array<std::string_view, 4> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto pos = text.find('$');
        if ((pos == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
        parts[i] = text.substr(0, pos);
        if (pos != std::string_view::npos) text.remove_prefix(pos + 1);
    }
    if (parts[0] != PBKDF2_TAG) return std::nullopt;
    // At most 7 digits keeps the number far from overflow; the cap then bounds the work.
    if (parts[1].empty() || parts[1].size() > 7) return std::nullopt;
    int iterations = 0;
    for (char c : parts[1]) {
        if (c < '0' || c > '9') return std::nullopt;
        iterations = iterations * 10 + (c - '0');
    }
    if (iterations < 1 || iterations > PIN_MAX_ITERATIONS) return std::nullopt;
    auto salt = from_hex(parts[2]);
    auto digest = from_hex(parts[3]);
    if (!salt || salt->empty() || salt->size() > MAX_SALT_BYTES) return std::nullopt;
    if (!digest || digest->size() != DIGEST_BYTES) return std::nullopt;
    return Pbkdf2Digest{iterations, std::move(*salt), std::move(*digest)};
}

bool verify_pin_or_throw(std::string_view pin, std::string_view pin_hash) {
    if (is_legacy_pin_hash(pin_hash)) {
        // Compared as stored: the older form is lower-case hex text, nothing else.
        const Digest digest = sha256(pin);
        const std::string actual = utils::to_hex(digest.data(), digest.size());
        return CRYPTO_memcmp(actual.data(), pin_hash.data(), actual.size()) == 0;
    }
    const auto parsed = parse_pbkdf2(pin_hash);
    if (!parsed) return false;
    const Digest actual = pbkdf2(pin, parsed->salt.data(), parsed->salt.size(), parsed->iterations);
    return CRYPTO_memcmp(actual.data(), parsed->digest.data(), actual.size()) == 0;
}

// A digest of a random PIN, verified against when there is no user to check, so that a missing
// or inactive user costs a sign-in attempt the same time as a wrong PIN.
const std::string& decoy_digest() {
    static const std::string digest = [] {
        std::array<unsigned char, 16> pin{};
        if (RAND_bytes(pin.data(), static_cast<int>(pin.size())) != 1) pin.fill(0x5a);
        return hash_pin(utils::to_hex(pin.data(), pin.size()));
    }();
    return digest;
}

void spend_decoy_verify(std::string_view pin) { (void)verify_pin(pin, decoy_digest()); }

// --- Helpers --------------------------------------------------------------------------------------

using utils::text::trimmed;

// The live user with this user name, by the one rule.
std::optional<Record> find_live_user(Session& session, std::string_view username) {
    return find_user_by_name(session, username);
}

std::string role_code_of_role(Session& session, std::int64_t role_id) {
    auto role = db::get(session, models::role(), role_id);
    return role ? role->get_text("code") : std::string();
}

// A change of a user, recorded under the acting user in the same unit of work.
void audit_user(Session& session, const SessionUser& actor, std::string_view action, std::int64_t user_id,
                std::string detail) {
    audit::log_action(session, {.organization_id = actor.organization_id,
                                .user_id = actor.id,
                                .action = std::string(action),
                                .entity_type = "user",
                                .entity_id = std::to_string(user_id),
                                .detail = std::move(detail)});
}

// The shop's organisation, for an entry of a name that finds no user.
std::optional<std::int64_t> organization_of_shop(Session& session) {
    const auto org = settings::get_organization(session);
    return org ? std::optional(org->id()) : std::nullopt;
}

std::string role_code_of(Session& session, const Record& user) {
    return role_code_of_role(session, user.get_int("role_id"));
}

std::optional<std::int64_t> sign_in_location(Session& session, std::int64_t organization_id) {
    auto rows = db::select(session, models::location(),
                           "organization_id = ? AND deleted_at IS NULL AND is_default = ?",
                           {organization_id, true}, "");
    if (rows.empty()) {
        rows = db::select(session, models::location(), "organization_id = ? AND deleted_at IS NULL",
                          {organization_id}, "");
    }
    if (rows.empty()) return std::nullopt;
    return rows.front().id();
}

SessionUser session_user(Session& session, const Record& user, std::string role_code, std::int64_t location_id) {
    SessionUser out;
    out.id = user.id();
    out.username = user.get_text("username");
    out.display_name = user.get_text("display_name");
    out.role_code = std::move(role_code);
    out.organization_id = user.get_int("organization_id");
    out.location_id = location_id;
    out.permissions = explicit_permissions(session, out.id);
    return out;
}

// An older unsalted digest that just verified is replaced by a salted one. Only a unit of work
// that may write does it: on SQLite a read transaction that starts writing can fail at once
// while another connection writes, and the next sign-in upgrades anyway.
void upgrade_legacy_digest(Session& session, const Record& user, std::string_view pin) {
    if (session.access() != db::Access::write) return;
    if (!is_legacy_pin_hash(user.get_text("pin_hash"))) return;
    db::update(session, models::user(), user.id(), Record{{"pin_hash", hash_pin(pin)}});
}

// The live user with this key, or "not_found".
Record live_user_or_throw(Session& session, std::int64_t user_id) {
    auto user = db::get(session, models::user(), user_id);
    if (!user || !user->is_null("deleted_at")) throw AuthError(ERR_NOT_FOUND);
    return std::move(*user);
}

void require_same_org(const SessionUser& actor, std::int64_t organization_id) {
    if (organization_id != actor.organization_id) throw PermissionError(std::string(ERR_ORG));
}

// User names are unique over the whole table, soft-deleted rows and other organisations
// included, so a name held by any other row would fail the unit of work at the unique key:
// it is reported as taken instead. The comparison is the database's, as the key's is.
// A name matching another by the sign-in rule is taken as well: a typed name must stand for one
// user only.
bool username_taken(Session& session, const std::string& username, std::optional<std::int64_t> except_id) {
    const std::int64_t except = except_id.value_or(0);
    if (!db::select(session, models::user(), "username = ? AND id <> ?", {username, except}, "").empty()) return true;
    const std::string form = user_name_form(username);
    for (const db::Row& r : session.query("SELECT id, username FROM users WHERE id <> ?", {except})) {
        if (user_name_form(r.get_text(1)) == form) return true;
    }
    return false;
}

void require_role(Session& session, std::int64_t role_id) {
    if (!db::get(session, models::role(), role_id)) throw AuthError(ERR_ROLE);
}

// Whether the role with this key is the administrators' role.
bool is_admin_role(Session& session, std::int64_t role_id) {
    auto role = db::get(session, models::role(), role_id);
    return role && role->get_text("code") == domain::ROLE_ADMIN;
}

// The organisation must keep someone who can manage users and settings: refuses a change that
// takes the last live, active administrator out of that role (or out of service). Two such
// changes at once (two admins demoting each other from two tills) must not both pass on what
// each read before the other wrote: the organisation's row is locked first, so the second waits
// for the first to end and then counts what it left (the server's write units read committed
// rows; SQLite's write lock already runs them one after the other).
void keep_an_administrator(Session& session, const Record& given, bool stays_admin) {
    if (stays_admin) return;
    const std::int64_t organization_id = given.get_int("organization_id");
    (void)session.query_one("SELECT id FROM organizations WHERE id = ?" + std::string(session.for_update()),
                            {organization_id});
    const auto user = db::get(session, models::user(), given.id());
    if (!user || !user->get_bool("is_active") || !is_admin_role(session, user->get_int("role_id"))) return;
    const auto admins = db::select(session, models::user(),
                                   "organization_id = ? AND id <> ? AND deleted_at IS NULL AND is_active = ?",
                                   {organization_id, user->id(), true}, "id", /*for_update=*/true);
    for (const Record& other : admins) {
        if (!is_admin_role(session, other.get_int("role_id"))) continue;
        // An administrator stripped of managing users or settings cannot hand either back.
        const domain::PermissionSet rights = get_user_permissions(session, other.id(), domain::ROLE_ADMIN);
        if (rights.contains(domain::MANAGE_USERS) && rights.contains(domain::MANAGE_SETTINGS)) return;
    }
    throw AuthError(ERR_LAST_ADMIN);
}

// The rights the stored user holds now: none when it is missing, deleted or inactive.
domain::PermissionSet stored_rights(Session& session, std::int64_t user_id) {
    const auto row = db::get(session, models::user(), user_id);
    if (!row || !row->is_null("deleted_at") || !row->get_bool("is_active")) return {};
    return get_user_permissions(session, user_id, role_code_of(session, *row));
}

// Managing users is no way to more rights: the actor grants only what it holds itself, and
// changes (PIN included) no user whose rights exceed its own. PermissionError
// "beyond_own_rights" otherwise.
void require_within(const domain::PermissionSet& held, const domain::PermissionSet& asked) {
    for (const std::string& code : asked) {
        if (!held.contains(code)) throw PermissionError(std::string(ERR_BEYOND_OWN_RIGHTS));
    }
}

// Whether the stored user `user_id` may `permission` now, read in `session`; none when there is
// no such row.
std::optional<bool> stored_user_allows(Session& session, std::int64_t user_id, std::string_view permission) {
    auto row = session.query_one(
        "SELECT u.is_active, u.deleted_at, r.code,"
        " (SELECT COUNT(*) FROM user_permissions p WHERE p.user_id = u.id),"
        " (SELECT COUNT(*) FROM user_permissions p WHERE p.user_id = u.id AND p.permission = ? AND p.is_granted = ?)"
        " FROM users u LEFT JOIN roles r ON r.id = u.role_id WHERE u.id = ?",
        {std::string(permission), true, user_id});
    if (!row) return std::nullopt;
    if (!row->get_bool(0) || !row->is_null(1)) return false;
    if (row->get_int(3) > 0) return row->get_int(4) > 0;  // explicit rows replace the role's defaults
    return !row->is_null(2) && domain::role_permissions(row->get_text(2)).contains(permission);
}

// The stored user behind a signed-in copy, read at each guarded operation: a deactivated or
// deleted user, or a right revoked since sign-in, takes effect at the next action instead of the
// next sign-in.
// Only a stored, live, active user holding the right passes; a copy with no row behind it
// grants nothing, whatever it says.
// - Inside the caller's unit of work (open on this thread) the row is read there.
// - With no unit of work open (the settings screen's file-level services, several on a worker)
//   the check opens a read unit of its own on the program's database; a database that cannot
//   be read grants nothing either.
bool stored_actor_allows(const SessionUser& user, std::string_view permission) {
    if (user.id <= 0) return false;
    if (Session* session = Session::current()) return stored_user_allows(*session, user.id, permission).value_or(false);
    try {
        return db::session_scope(
            [&](Session& own) { return stored_user_allows(own, user.id, permission).value_or(false); },
            db::Access::read);
    } catch (const std::exception&) {
        return false;
    }
}

const bool g_actor_check_installed = [] {
    domain::set_actor_check(&stored_actor_allows);
    return true;
}();

}  // namespace

// --- PIN digests ----------------------------------------------------------------------------------

std::string hash_pin(std::string_view pin) {
    std::array<unsigned char, SALT_BYTES> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("no random bytes for the pin salt");
    }
    const Digest digest = pbkdf2(pin, salt.data(), salt.size(), PIN_ITERATIONS);
    std::string out(PBKDF2_TAG);
    out += '$';
    out += std::to_string(PIN_ITERATIONS);
    out += '$';
    out += utils::to_hex(salt.data(), salt.size());
    out += '$';
    out += utils::to_hex(digest.data(), digest.size());
    return out;
}

bool is_legacy_pin_hash(std::string_view pin_hash) {
    return pin_hash.size() == 2 * DIGEST_BYTES && std::all_of(pin_hash.begin(), pin_hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool verify_pin(std::string_view pin, std::string_view pin_hash) {
    try {
        return verify_pin_or_throw(pin, pin_hash);
    } catch (const std::exception&) {
        return false;  // the digest could not be computed: no match
    }
}

// --- Sign-in and approval -------------------------------------------------------------------------

std::string user_name_form(std::string_view username) { return trimmed(utils::text::fold(trimmed(username))); }

std::optional<Record> find_user_by_name(Session& session, std::string_view username) {
    const std::string name = trimmed(username);
    const std::string form = user_name_form(name);
    if (form.empty()) return std::nullopt;
    // Read by id and name first: the users are few, and the database's comparison has no say.
    std::optional<std::int64_t> found;
    for (const db::Row& r : session.query("SELECT id, username FROM users WHERE deleted_at IS NULL ORDER BY id")) {
        const std::string stored = r.get_text(1);
        if (user_name_form(stored) != form) continue;
        if (!found || stored == name) found = r.get_int(0);
        if (stored == name) break;
    }
    if (!found) return std::nullopt;
    return db::get(session, models::user(), *found);
}

std::optional<SessionUser> authenticate(Session& session, std::string_view username, std::string_view pin) {
    auto user = find_live_user(session, username);
    if (!user || !user->get_bool("is_active")) {
        spend_decoy_verify(pin);
        return std::nullopt;
    }
    if (!verify_pin(pin, user->get_text("pin_hash"))) return std::nullopt;
    const std::int64_t organization_id = user->get_int("organization_id");
    auto location_id = sign_in_location(session, organization_id);
    if (!location_id) return std::nullopt;
    upgrade_legacy_digest(session, *user, pin);
    return session_user(session, *user, role_code_of(session, *user), *location_id);
}

std::optional<SessionUser> verify_supervisor(Session& session, std::int64_t organization_id,
                                             std::string_view username, std::string_view pin,
                                             std::string_view right) {
    auto user = find_live_user(session, username);
    if (!user || !user->get_bool("is_active") || user->get_int("organization_id") != organization_id ||
        !stored_rights(session, user->id()).contains(right)) {
        spend_decoy_verify(pin);
        return std::nullopt;
    }
    if (!verify_pin(pin, user->get_text("pin_hash"))) return std::nullopt;
    upgrade_legacy_digest(session, *user, pin);
    return session_user(session, *user, role_code_of(session, *user), 0);
}

std::optional<SessionUser> stored_user(Session& session, std::int64_t user_id, std::int64_t organization_id) {
    if (user_id <= 0) return std::nullopt;
    const auto row = db::get(session, models::user(), user_id);
    if (!row || !row->is_null("deleted_at") || !row->get_bool("is_active") ||
        row->get_int("organization_id") != organization_id) {
        return std::nullopt;
    }
    SessionUser out = session_user(session, *row, role_code_of(session, *row), 0);
    if (!out.permissions) out.permissions = domain::role_permissions(out.role_code);
    return out;
}

bool approver_holds(Session& session, const SessionUser& approver, std::int64_t organization_id,
                    std::string_view right) {
    if (approver.id <= 0 || approver.organization_id != organization_id) return false;
    const auto row = db::get(session, models::user(), approver.id);
    if (!row || row->get_int("organization_id") != organization_id) return false;
    return stored_rights(session, approver.id).contains(right);
}

// --- Permissions ----------------------------------------------------------------------------------

std::optional<domain::PermissionSet> explicit_permissions(Session& session, std::int64_t user_id) {
    auto rows = db::select(session, models::user_permission(), "user_id = ?", {user_id}, "id");
    if (rows.empty()) return std::nullopt;
    domain::PermissionSet granted;
    for (const Record& row : rows) {
        if (row.get_bool("is_granted")) granted.insert(row.get_text("permission"));
    }
    return granted;
}

domain::PermissionSet get_user_permissions(Session& session, std::int64_t user_id, std::string_view role_code) {
    if (auto own = explicit_permissions(session, user_id)) return std::move(*own);
    return domain::role_permissions(role_code);
}

void set_user_permissions(Session& session, const SessionUser& actor, std::int64_t user_id,
                          const domain::PermissionSet& permissions) {
    domain::require(actor, domain::MANAGE_USERS);
    const Record user = live_user_or_throw(session, user_id);
    require_same_org(actor, user.get_int("organization_id"));
    for (const std::string& code : permissions) {
        if (!domain::is_permission(code)) throw AuthError(ERR_PERMISSION);
    }
    if (user_id == actor.id) throw PermissionError(std::string(ERR_SELF));
    const domain::PermissionSet held = stored_rights(session, actor.id);
    require_within(held, get_user_permissions(session, user_id, role_code_of(session, user)));
    require_within(held, permissions);
    keep_an_administrator(session, user,
                          permissions.contains(domain::MANAGE_USERS) && permissions.contains(domain::MANAGE_SETTINGS));
    // Each row changes in place, keeping its key, so the change travels to the tills as an update.
    std::map<std::string, Record, std::less<>> rows;
    for (Record& row : db::select(session, models::user_permission(), "user_id = ?", {user_id}, "id")) {
        std::string code = row.get_text("permission");
        rows.emplace(std::move(code), std::move(row));
    }
    for (const std::string& code : domain::ALL_PERMISSIONS) {
        const bool granted = permissions.contains(code);
        if (auto it = rows.find(code); it != rows.end()) {
            if (it->second.get_bool("is_granted") != granted) {
                db::update(session, models::user_permission(), it->second.id(), Record{{"is_granted", granted}});
            }
            continue;
        }
        db::insert(session, models::user_permission(),
                   Record{{"user_id", user_id}, {"permission", code}, {"is_granted", granted}});
    }
    audit_user(session, actor, audit::ACTION_USER_RIGHTS, user_id, user.get_text("username"));
}

// --- Users ----------------------------------------------------------------------------------------

void ensure_default_user_flags(Session& session) {
    const auto& users = models::user();
    if (!db::select(session, users, "deleted_at IS NULL AND is_default = ?", {true}, "").empty()) return;

    // The built-in names are ASCII, so lower() folds them alike on both backends.
    auto named = db::select(session, users, "deleted_at IS NULL AND LOWER(username) IN (?, ?, ?)",
                            {std::string(config::DEFAULT_ADMIN_USERNAME),
                             std::string(config::DEFAULT_MANAGER_USERNAME),
                             std::string(config::DEFAULT_CASHIER_USERNAME)},
                            "id");
    for (const Record& user : named) db::update(session, users, user.id(), Record{{"is_default", true}});
    if (!named.empty()) return;

    for (std::string_view code : {domain::ROLE_ADMIN, domain::ROLE_MANAGER, domain::ROLE_CASHIER}) {
        auto role = db::select_one_by(session, models::role(), Record{{"code", std::string(code)}});
        if (!role) continue;
        auto first = db::select(session, users, "deleted_at IS NULL AND role_id = ?", {role->id()}, "id");
        if (!first.empty()) db::update(session, users, first.front().id(), Record{{"is_default", true}});
    }
}

std::vector<models::UserWithRole> list_users(Session& session, std::int64_t organization_id) {
    ensure_default_user_flags(session);
    std::map<std::int64_t, Record> roles;
    for (Record& role : db::select(session, models::role(), "", {}, "id")) {
        const std::int64_t id = role.id();
        roles.emplace(id, std::move(role));
    }
    std::vector<models::UserWithRole> out;
    for (Record& user : db::select(session, models::user(), "organization_id = ? AND deleted_at IS NULL",
                                   {organization_id}, "username, id")) {
        auto it = roles.find(user.get_int("role_id"));
        Record role = it == roles.end() ? Record(&models::role()) : it->second;
        out.push_back(models::UserWithRole{std::move(user), std::move(role)});
    }
    return out;
}

Record create_user(Session& session, const SessionUser& actor, const NewUser& user) {
    domain::require(actor, domain::MANAGE_USERS);
    require_same_org(actor, user.organization_id);
    const std::string username = trimmed(user.username);
    const std::string pin = trimmed(user.pin);
    if (username.empty() || pin.empty()) throw AuthError(ERR_REQUIRED);
    if (username_taken(session, username, std::nullopt)) throw AuthError(ERR_USERNAME_TAKEN);
    require_role(session, user.role_id);
    // A new user starts with its role's rights.
    require_within(stored_rights(session, actor.id), domain::role_permissions(role_code_of_role(session, user.role_id)));
    std::string display_name = trimmed(user.display_name);
    if (display_name.empty()) display_name = username;
    Record created = db::insert(session, models::user(),
                                Record{{"organization_id", user.organization_id},
                                       {"role_id", user.role_id},
                                       {"username", username},
                                       {"display_name", display_name},
                                       {"pin_hash", hash_pin(pin)},
                                       {"is_active", true},
                                       {"is_default", false}});
    audit_user(session, actor, audit::ACTION_USER_CREATE, created.id(), username);
    return created;
}

Record update_user(Session& session, const SessionUser& actor, std::int64_t user_id, const UserChanges& changes) {
    domain::require(actor, domain::MANAGE_USERS);
    const Record user = live_user_or_throw(session, user_id);
    require_same_org(actor, user.get_int("organization_id"));
    const std::string username = trimmed(changes.username);
    if (username.empty()) throw AuthError(ERR_REQUIRED);
    if (username_taken(session, username, user_id)) throw AuthError(ERR_USERNAME_TAKEN);
    require_role(session, changes.role_id);
    const bool role_or_state_changes =
        changes.role_id != user.get_int("role_id") || changes.is_active != user.get_bool("is_active");
    if (user_id == actor.id && role_or_state_changes) throw PermissionError(std::string(ERR_SELF));
    if (user_id != actor.id) {
        const domain::PermissionSet held = stored_rights(session, actor.id);
        require_within(held, get_user_permissions(session, user_id, role_code_of(session, user)));
        // Without rows of its own the user takes the new role's rights.
        if (changes.role_id != user.get_int("role_id") && !explicit_permissions(session, user_id)) {
            require_within(held, domain::role_permissions(role_code_of_role(session, changes.role_id)));
        }
    }
    if (role_or_state_changes) {
        keep_an_administrator(session, user, changes.is_active && is_admin_role(session, changes.role_id));
    }

    std::string display_name = changes.display_name ? trimmed(*changes.display_name) : std::string();
    if (display_name.empty()) display_name = username;
    Record update{{"username", username},
                  {"display_name", display_name},
                  {"role_id", changes.role_id},
                  {"is_active", changes.is_active}};
    bool pin_changed = false;
    if (changes.pin) {
        const std::string pin = trimmed(*changes.pin);
        if (!pin.empty()) {
            update.set("pin_hash", hash_pin(pin));
            pin_changed = true;
        }
    }
    db::update(session, models::user(), user_id, update);
    // What changed, an entry each: the names or the active flag, the role, the PIN.
    const bool active = user.get_bool("is_active");
    if (username != user.get_text("username") || display_name != user.get_opt_text("display_name").value_or("") ||
        changes.is_active != active)
        audit_user(session, actor, audit::ACTION_USER_UPDATE, user_id,
                   username + (changes.is_active == active ? "" : changes.is_active ? " +active" : " -active"));
    if (changes.role_id != user.get_int("role_id"))
        audit_user(session, actor, audit::ACTION_USER_ROLE, user_id,
                   audit::role_change_detail({username, role_code_of(session, user),
                                              role_code_of_role(session, changes.role_id)}));
    if (pin_changed) audit_user(session, actor, audit::ACTION_USER_PIN, user_id, username);
    return *db::get(session, models::user(), user_id);
}

void soft_delete_user(Session& session, const SessionUser& actor, std::int64_t user_id) {
    domain::require(actor, domain::MANAGE_USERS);
    const Record user = live_user_or_throw(session, user_id);
    require_same_org(actor, user.get_int("organization_id"));
    if (user.get_bool("is_default")) throw PermissionError(std::string(ERR_DEFAULT_USER));
    if (user_id == actor.id) throw PermissionError(std::string(ERR_SELF));
    require_within(stored_rights(session, actor.id),
                   get_user_permissions(session, user_id, role_code_of(session, user)));
    keep_an_administrator(session, user, false);
    db::soft_delete(session, models::user(), user_id);
    audit_user(session, actor, audit::ACTION_USER_DELETE, user_id, user.get_text("username"));
}

SignInOutcome throttled_sign_in(Session& session, std::string_view username, std::string_view pin,
                                std::string_view ui_language) {
    SignInOutcome out;
    // The stored failures of the name decide whether the PIN is checked at all.
    const auto guarded = pin_throttle::guarded_check(session, username, [&] {
        out.user = authenticate(session, username, pin);
        return out.user.has_value();
    });
    out.wait = guarded.wait;
    if (!guarded.ok) {
        out.user.reset();
        // A PIN checked and refused is audited under the name's own user when there is one:
        // the typed name, never the PIN.
        if (guarded.checked) {
            const auto named = find_user_by_name(session, username);
            const auto org = named ? named->get_opt_int("organization_id") : std::optional<std::int64_t>{};
            audit::log_action(session, {.organization_id = org ? org : organization_of_shop(session),
                                        .user_id = named ? std::optional(named->id()) : std::nullopt,
                                        .action = std::string(audit::ACTION_LOGIN_FAILED),
                                        .entity_type = "user",
                                        .entity_id = named ? std::to_string(named->id()) : std::string(),
                                        .detail = trimmed(username)});
        }
        return out;
    }
    audit::log_action(session, {.organization_id = out.user->organization_id,
                                .user_id = out.user->id,
                                .action = "auth.login",
                                .entity_type = "user",
                                .entity_id = std::to_string(out.user->id),
                                .detail = out.user->username});
    settings::set_ui_language(session, ui_language);
    return out;
}

std::vector<User> read_sign_in_users(Session& session) {
    const auto org = settings::get_organization(session);
    if (!org) return {};
    std::vector<User> out = read_users(session, org->id());
    std::erase_if(out, [](const User& u) { return !u.is_active; });
    return out;
}

std::vector<User> read_users(Session& session, std::int64_t organization_id) {
    std::vector<User> out;
    for (const auto& uw : list_users(session, organization_id)) {
        User u;
        u.id = uw.user.id();
        u.username = uw.user.get_opt_text("username").value_or("");
        u.display_name = uw.user.get_opt_text("display_name").value_or("");
        u.role_id = uw.user.get_opt_int("role_id").value_or(0);
        u.role_code = uw.role.get_opt_text("code").value_or("");
        u.role_name_key = uw.role.get_opt_text("name_key");
        u.is_active = uw.user.get_opt_bool("is_active").value_or(true);
        u.is_default = uw.user.get_opt_bool("is_default").value_or(false);
        out.push_back(std::move(u));
    }
    return out;
}

std::vector<Role> read_roles(Session& session) {
    std::vector<Role> out;
    for (const auto& r : db::select(session, models::role(), "1 = 1", {}, "code"))
        out.push_back({r.id(), r.get_opt_text("code").value_or(""), r.get_opt_text("name_key").value_or("")});
    return out;
}

}  // namespace tavrin::services::auth

// Every program linking the services is linked with this symbol undefined (see
// src/CMakeLists.txt), so the stored-actor check above is always installed.
extern "C" const bool tavrin_actor_check = tavrin::services::auth::g_actor_check_installed;
