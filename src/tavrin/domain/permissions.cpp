/*
 * Answers whether a user may perform an action, from a role table fixed at start-up and an
 * optional check installed at run time. The list of all codes is derived from that table, so a
 * code granted to no role is unknown to is_permission. Guarded calls enter through one of the
 * require overloads, which all end in the pointer form. That form asks SessionUser::can first,
 * then the installed check, and throws at the first refusal.
 */
#include "tavrin/domain/permissions.hpp"

#include <algorithm>
#include <atomic>

namespace tavrin::domain {

namespace {

PermissionSet make_set(std::initializer_list<std::string_view> codes) {
    PermissionSet out;
    for (auto c : codes) out.emplace(c);
    return out;
}

// The binary search in is_permission depends on this order. A code held by several roles, such as
// SELL, comes out once.
std::vector<std::string> union_of_roles() {
    PermissionSet all;
    for (const auto& [role, perms] : ROLE_PERMISSIONS) all.insert(perms.begin(), perms.end());
    return {all.begin(), all.end()};  // std::set iterates in code order
}

}  // namespace

const std::map<std::string, PermissionSet, std::less<>> ROLE_PERMISSIONS = {
    {std::string(ROLE_CASHIER), make_set({SELL, VIEW_OWN_SALES, BASIC_RETURN})},
    {std::string(ROLE_MANAGER),
     make_set({SELL, VIEW_OWN_SALES, BASIC_RETURN, DISCOUNT_BEYOND_LIMIT, VOID_REFUND, STOCK_ADJUST,
               VIEW_REPORTS, MANAGE_CATALOG})},
    {std::string(ROLE_ADMIN),
     make_set({SELL, VIEW_OWN_SALES, BASIC_RETURN, DISCOUNT_BEYOND_LIMIT, VOID_REFUND, STOCK_ADJUST,
               VIEW_REPORTS, MANAGE_USERS, MANAGE_SETTINGS, MANAGE_CATALOG, MANAGE_CURRENCIES})},
};

// Defined after ROLE_PERMISSIONS in this file, so it is initialised after it.
const std::vector<std::string> ALL_PERMISSIONS = union_of_roles();

const std::set<std::string, std::less<>> SUPERVISOR_ROLES = {std::string(ROLE_ADMIN),
                                                             std::string(ROLE_MANAGER)};

bool is_permission(std::string_view code) {
    return std::binary_search(ALL_PERMISSIONS.begin(), ALL_PERMISSIONS.end(), code,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

bool is_supervisor_role(std::string_view role_code) { return SUPERVISOR_ROLES.contains(role_code); }

const PermissionSet& role_permissions(std::string_view role_code) {
    // A static empty set gives unknown roles something to refer to after the call returns.
    static const PermissionSet none;
    auto it = ROLE_PERMISSIONS.find(role_code);
    return it == ROLE_PERMISSIONS.end() ? none : it->second;
}

bool SessionUser::can(std::string_view permission) const {
    // A personal set replaces the role's defaults instead of adding to them: a manager whose own
    // set is {"sell"} cannot "void_refund".
    if (permissions) return permissions->contains(permission);
    return role_permissions(role_code).contains(permission);
}

namespace {
std::atomic<ActorCheck> g_actor_check{nullptr};
}  // namespace

void set_actor_check(ActorCheck check) { g_actor_check.store(check); }

void require(const SessionUser* user, std::string_view permission) {
    if (user == nullptr || !user->can(permission)) throw PermissionError(std::string(permission));
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // installs a different check in between.
    const ActorCheck check = g_actor_check.load();
    if (check != nullptr && !check(*user, permission)) throw PermissionError(std::string(permission));
}

void require(const SessionUser& user, std::string_view permission) { require(&user, permission); }

void require(const std::optional<SessionUser>& user, std::string_view permission) {
    require(user ? &*user : nullptr, permission);
}

}  // namespace tavrin::domain
