// Permission codes, the default permissions of each role, the signed-in user and the one check
// that every guarded operation makes before it changes anything.
#pragma once

#include "tavrin/error.hpp"
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::domain {

inline constexpr std::string_view SELL = "sell";
inline constexpr std::string_view VIEW_OWN_SALES = "view_own_sales";
inline constexpr std::string_view BASIC_RETURN = "basic_return";
inline constexpr std::string_view DISCOUNT_BEYOND_LIMIT = "discount_beyond_limit";
inline constexpr std::string_view VOID_REFUND = "void_refund";
inline constexpr std::string_view STOCK_ADJUST = "stock_adjust";
inline constexpr std::string_view VIEW_REPORTS = "view_reports";
inline constexpr std::string_view MANAGE_USERS = "manage_users";
inline constexpr std::string_view MANAGE_SETTINGS = "manage_settings";
inline constexpr std::string_view MANAGE_CATALOG = "manage_catalog";
inline constexpr std::string_view MANAGE_CURRENCIES = "manage_currencies";

// Role codes as stored in the roles table.
inline constexpr std::string_view ROLE_ADMIN = "admin";
inline constexpr std::string_view ROLE_MANAGER = "manager";
inline constexpr std::string_view ROLE_CASHIER = "cashier";

// A set of permission codes; std::less<> so look-ups take a string_view without a copy.
using PermissionSet = std::set<std::string, std::less<>>;

// Role code -> its default permission set ("cashier", "manager", "admin").
extern const std::map<std::string, PermissionSet, std::less<>> ROLE_PERMISSIONS;

// Every permission code once, ordered by code; the union of the role sets.
extern const std::vector<std::string> ALL_PERMISSIONS;

// Roles whose holders can approve an action the signed-in user may not take alone.
extern const std::set<std::string, std::less<>> SUPERVISOR_ROLES;

// True when `code` is one of ALL_PERMISSIONS.
bool is_permission(std::string_view code);
// True when `role_code` is one of SUPERVISOR_ROLES.
bool is_supervisor_role(std::string_view role_code);
// The default permissions of a role; empty for a role code the table lacks.
const PermissionSet& role_permissions(std::string_view role_code);

// A denied permission. The code is the missing permission ("void_refund", ...) or a service
// code of the operation that refused ("org", "default_user", "self", "default_method").
class PermissionError : public tavrin::Error {
public:
    explicit PermissionError(std::string_view code) : Error(code) {}
};

// The user signed in to a window, or a supervisor who approved one action.
struct SessionUser {
    std::int64_t id = 0;
    std::string username;
    std::string display_name;
    std::string role_code;
    std::int64_t organization_id = 0;
    std::int64_t location_id = 0;  // 0 for a supervisor's approval
    // The user's own permission set; none means the role's defaults apply. An empty set is
    // present and grants nothing.
    std::optional<PermissionSet> permissions;

    bool can(std::string_view permission) const;
};

// A second look at the user beyond its signed-in copy: false when the stored user may not
// `permission` now (deactivated, deleted, or the right revoked since sign-in). The services
// install the one that reads the user's row in the caller's unit of work.
using ActorCheck = bool (*)(const SessionUser& user, std::string_view permission);
void set_actor_check(ActorCheck check);

// Returns when the user is present, can `permission` and the installed actor check agrees;
// otherwise throws PermissionError with the permission code.
void require(const SessionUser* user, std::string_view permission);
void require(const SessionUser& user, std::string_view permission);
void require(const std::optional<SessionUser>& user, std::string_view permission);

}  // namespace tavrin::domain
