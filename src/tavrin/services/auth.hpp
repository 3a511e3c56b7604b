// Users and PIN sign-in: signing in with a user name and a PIN, a supervisor's approval of one
// action, each user's explicit permission rows, and creating, changing and soft-deleting users.
// Every operation takes the caller's open unit of work and never commits. Nothing here logs a
// PIN or a digest.
#pragma once

#include "tavrin/error.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::auth {

// Codes of AuthError (an invalid value); screens translate them. Denied operations throw
// domain::PermissionError with "manage_users", "org", "default_user", "self" or
// "beyond_own_rights".
inline constexpr std::string_view ERR_NOT_FOUND = "not_found";
inline constexpr std::string_view ERR_PERMISSION = "permission";
inline constexpr std::string_view ERR_REQUIRED = "required";
inline constexpr std::string_view ERR_USERNAME_TAKEN = "username_taken";
inline constexpr std::string_view ERR_ROLE = "role";
inline constexpr std::string_view ERR_ORG = "org";
inline constexpr std::string_view ERR_DEFAULT_USER = "default_user";
inline constexpr std::string_view ERR_SELF = "self";
// (AuthError) The change would leave the organisation without a live, active administrator
// who can manage users and settings.
inline constexpr std::string_view ERR_LAST_ADMIN = "last_admin";
// (PermissionError) The actor would grant a right it does not hold, or change a user whose
// rights exceed its own.
inline constexpr std::string_view ERR_BEYOND_OWN_RIGHTS = "beyond_own_rights";

// An invalid value given to a user operation.
class AuthError : public tavrin::Error {
public:
    explicit AuthError(std::string_view code) : Error(code) {}
};

// --- PIN digests ----------------------------------------------------------------------------------

// New digests: "pbkdf2_sha256$<iterations>$<salt hex>$<digest hex>" (16 random salt bytes,
// 32-byte PBKDF2-HMAC-SHA256 digest, lower-case hex; 118 characters, within the column's 128).
// The salt travels inside the digest, so a digest synced to another till verifies there too.
inline constexpr int PIN_ITERATIONS = 100'000;
// A stored digest asking for more rounds than this never matches, so a crafted row cannot stall
// sign-in.
inline constexpr int PIN_MAX_ITERATIONS = 1'000'000;

// A fresh salted digest of the PIN's UTF-8 bytes, exactly as given.
std::string hash_pin(std::string_view pin);

// Whether `pin` matches the stored digest: the salted form above, or an older unsalted SHA-256
// digest as 64 hexadecimal characters. Compared in constant time. An empty or malformed digest
// never matches; this never throws for any input.
bool verify_pin(std::string_view pin, std::string_view pin_hash);

// True for an older unsalted digest (64 lower-case hexadecimal characters), which sign-in
// replaces.
bool is_legacy_pin_hash(std::string_view pin_hash);

// --- Sign-in and approval -------------------------------------------------------------------------

// The one rule a typed name matches a user by, on every backend (never the database's own
// comparison: SQLite folds ASCII only, the server's collation a great deal more): the two
// forms are equal. The form is utils::text::fold of the name (ASCII and Latin letters without
// case or accents, control characters as blanks), trimmed. Spellings the server's collation
// would also take (a zero-width space, fullwidth letters) are other names.
std::string user_name_form(std::string_view username);

// The live user (active or not) whose name matches by that rule: the one stored exactly as
// typed (trimmed) when there is one, else the lowest-keyed; none for a blank name.
std::optional<db::Record> find_user_by_name(db::Session& session, std::string_view username);

// The signed-in user, or none when the name (matched by user_name_form) names no live, active
// user, the PIN (as given)
// does not verify, or the organisation has no live location. Every cause gives the same none.
// The user is placed at the organisation's default location (any live one when none is
// default). An older unsalted digest is rewritten in the salted form in this unit of work when
// it may write.
std::optional<domain::SessionUser> authenticate(db::Session& session, std::string_view username,
                                                std::string_view pin);

// The sign-in screen's sign-in in one call, throttled per typed name as pin_throttle counts: while
// the name must still wait, no PIN is checked and `wait` says for how long; a PIN that
// authenticate refuses counts as a failure; one it accepts clears the name, writes an
// "auth.login" audit entry and stores `ui_language` as the interface language. Needs a unit of
// work that may write.
struct SignInOutcome {
    std::optional<domain::SessionUser> user;
    std::chrono::milliseconds wait{0};
};
SignInOutcome throttled_sign_in(db::Session& session, std::string_view username, std::string_view pin,
                                std::string_view ui_language);

// The approving supervisor of one action: a live, active user of `organization_id` whose
// stored rights hold `right` (the right the action needs: "discount_beyond_limit",
// "void_refund"), with the right PIN; location_id 0. None otherwise, whatever the role's name.
std::optional<domain::SessionUser> verify_supervisor(db::Session& session, std::int64_t organization_id,
                                                     std::string_view username, std::string_view pin,
                                                     std::string_view right);

// The stored user as it stands now: a live, active user of `organization_id`, its rights
// (explicit rows, else its role's) spelt out in `permissions`, location_id 0; none otherwise.
std::optional<domain::SessionUser> stored_user(db::Session& session, std::int64_t user_id,
                                               std::int64_t organization_id);

// Whether an approval given earlier still stands: the approver is a live, active user of
// `organization_id` whose stored rights hold `right` now.
bool approver_holds(db::Session& session, const domain::SessionUser& approver, std::int64_t organization_id,
                    std::string_view right);

// --- Permissions ----------------------------------------------------------------------------------

// The granted codes of the user's explicit rows when the user has any, else the defaults of
// `role_code` (empty for a role the table lacks).
domain::PermissionSet get_user_permissions(db::Session& session, std::int64_t user_id,
                                           std::string_view role_code);

// The granted codes of the user's explicit rows; none when the user has no rows.
std::optional<domain::PermissionSet> explicit_permissions(db::Session& session, std::int64_t user_id);

// Replaces the user's rows by one row per known permission, granted exactly for `permissions`.
// Fails with "manage_users" (PermissionError), "not_found", "org" (PermissionError),
// "permission", "self" (one's own rights), "beyond_own_rights" (PermissionError: the user's
// current rights or the new ones hold a right the actor lacks), "last_admin", in that order.
void set_user_permissions(db::Session& session, const domain::SessionUser& actor, std::int64_t user_id,
                          const domain::PermissionSet& permissions);

// --- Users ----------------------------------------------------------------------------------------

// Flags the built-in accounts when no live user is flagged yet: first the live users named like
// a built-in account (any case, any organisation); when there are none, the lowest-keyed live
// user of each of the roles "admin", "manager", "cashier".
void ensure_default_user_flags(db::Session& session);

// The organisation's live users with their roles, by user name (after ensure_default_user_flags).
// `role` is an empty record when the user's role row is missing (SQLite enforces no references).
std::vector<db::models::UserWithRole> list_users(db::Session& session, std::int64_t organization_id);

struct NewUser {
    std::int64_t organization_id = 0;
    std::int64_t role_id = 0;
    std::string username;
    std::string display_name;  // the user name when blank
    std::string pin;
};

// User names are unique over the whole table (soft-deleted users and other organisations
// included), so "username_taken" means any other row holds the name, compared as the database
// compares text or by user_name_form.
//
// Adds an active, non-default user and returns its row. Fails with "manage_users"
// (PermissionError), "org" (PermissionError: another organisation than the actor's),
// "required", "username_taken", "role", "beyond_own_rights" (PermissionError: the role's rights
// hold one the actor lacks), in that order.
db::Record create_user(db::Session& session, const domain::SessionUser& actor, const NewUser& user);

struct UserChanges {
    std::string username;
    std::optional<std::string> display_name;  // the user name when absent or blank
    std::int64_t role_id = 0;
    std::optional<std::string> pin;  // absent or blank: the PIN stays
    bool is_active = true;
};

// Changes a user and returns its row. Fails with "manage_users" (PermissionError), "not_found",
// "org" (PermissionError), "required", "username_taken", "role", "self" (one's own role or
// active flag), "beyond_own_rights" (PermissionError: another user whose current rights, or
// the new role's when the user has no rows of its own, hold one the actor lacks; a PIN reset
// included), "last_admin", in that order.
db::Record update_user(db::Session& session, const domain::SessionUser& actor, std::int64_t user_id,
                       const UserChanges& changes);

// Soft-deletes a user (its permission rows stay). Fails with "manage_users", "not_found",
// "org", "default_user", "self", "beyond_own_rights" (the user's rights hold one the actor
// lacks), "last_admin", in that order; "manage_users", "org", "default_user", "self" and
// "beyond_own_rights" are PermissionErrors, "last_admin" an AuthError.
void soft_delete_user(db::Session& session, const domain::SessionUser& actor, std::int64_t user_id);

// --- The typed face of the screens -------------------------------------------------------------

// A user as the users screen reads it, with what it shows of the user's role.
struct User {
    std::int64_t id = 0;
    std::string username;
    std::string display_name;
    std::int64_t role_id = 0;
    std::string role_code;                     // empty when the role row is missing
    std::optional<std::string> role_name_key;  // the role's text key; none when the row is missing
    bool is_active = true;
    bool is_default = false;  // a built-in account, which cannot be deleted
};

// list_users as values, in its order.
std::vector<User> read_users(db::Session& session, std::int64_t organization_id);

// The users the sign-in screen offers: the active users of this installation's organisation, in
// read_users' order; none before the organisation is set up.
std::vector<User> read_sign_in_users(db::Session& session);

// A role a user may be given.
struct Role {
    std::int64_t id = 0;
    std::string code;
    std::string name_key;
};

// Every role, by code.
std::vector<Role> read_roles(db::Session& session);

}  // namespace tavrin::services::auth
