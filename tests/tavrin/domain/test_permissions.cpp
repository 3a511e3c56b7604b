/*
 * Checks how a user's rights are decided: the role gives a default set, a set held by the user
 * replaces it entirely, and a role outside the table gives nothing. The first tests pin the role
 * table and the list of codes, the next ones ask SessionUser::can, and the last ones go through
 * require, which turns a refusal into a PermissionError carrying the refused code. The tests share
 * no changing state; each builds its users with user_with_role, whose second argument decides
 * which of the two sources applies.
 */
#include "tavrin/domain/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin::domain {
namespace {

// Leaving out `own` keeps the optional empty, so the role defaults apply. Passing PermissionSet{}
// gives a set that is present but empty, which refuses everything.
SessionUser user_with_role(std::string role, std::optional<PermissionSet> own = std::nullopt) {
    SessionUser u;
    u.id = 7;
    u.username = "someone";
    u.role_code = std::move(role);
    u.organization_id = 1;
    u.location_id = 2;
    u.permissions = std::move(own);
    return u;
}

// Does no sorting itself: the order comes from iterating the set, and the alphabetical lists below
// rely on it.
std::vector<std::string> sorted(const PermissionSet& s) { return {s.begin(), s.end()}; }

TEST(RolePermissions, DefaultSetsOfTheThreeRoles) {
    // The exact count makes a newly added role fail here until its default set is listed too.
    ASSERT_EQ(ROLE_PERMISSIONS.size(), 3u);
    EXPECT_EQ(sorted(ROLE_PERMISSIONS.at("cashier")),
              (std::vector<std::string>{"basic_return", "sell", "view_own_sales"}));
    EXPECT_EQ(sorted(ROLE_PERMISSIONS.at("manager")),
              (std::vector<std::string>{"basic_return", "discount_beyond_limit", "manage_catalog", "sell",
                                        "stock_adjust", "view_own_sales", "view_reports", "void_refund"}));
    EXPECT_EQ(sorted(ROLE_PERMISSIONS.at("admin")), ALL_PERMISSIONS);
}

TEST(RolePermissions, AllPermissionsAreTheElevenCodesInOrder) {
    EXPECT_EQ(ALL_PERMISSIONS,
              (std::vector<std::string>{"basic_return", "discount_beyond_limit", "manage_catalog",
                                        "manage_currencies", "manage_settings", "manage_users", "sell",
                                        "stock_adjust", "view_own_sales", "view_reports", "void_refund"}));
    // Goes through the constants rather than their texts, so a constant spelled differently from
    // its entry in the list is caught.
    for (auto code : {SELL, VIEW_OWN_SALES, BASIC_RETURN, DISCOUNT_BEYOND_LIMIT, VOID_REFUND, STOCK_ADJUST,
                      VIEW_REPORTS, MANAGE_USERS, MANAGE_SETTINGS, MANAGE_CATALOG, MANAGE_CURRENCIES}) {
        EXPECT_TRUE(is_permission(code)) << code;
    }
    EXPECT_FALSE(is_permission("delete_everything"));
    EXPECT_FALSE(is_permission(""));
    // Codes match by exact case: "sell" is known, "Sell" is not.
    EXPECT_FALSE(is_permission("Sell"));
}

TEST(RolePermissions, SupervisorRolesAreAdminAndManager) {
    EXPECT_TRUE(is_supervisor_role("admin"));
    EXPECT_TRUE(is_supervisor_role("manager"));
    EXPECT_FALSE(is_supervisor_role("cashier"));
    EXPECT_FALSE(is_supervisor_role("Admin"));
    EXPECT_FALSE(is_supervisor_role(""));
}

TEST(SessionUserCan, RoleDefaultsApplyWithoutAnOwnSet) {
    const auto cashier = user_with_role("cashier");
    EXPECT_TRUE(cashier.can(SELL));
    EXPECT_TRUE(cashier.can(BASIC_RETURN));
    EXPECT_FALSE(cashier.can(VOID_REFUND));
    EXPECT_FALSE(cashier.can(DISCOUNT_BEYOND_LIMIT));
    EXPECT_TRUE(user_with_role("manager").can(VOID_REFUND));
    EXPECT_FALSE(user_with_role("manager").can(MANAGE_USERS));
    EXPECT_TRUE(user_with_role("admin").can(MANAGE_CURRENCIES));
}

TEST(SessionUserCan, OwnSetReplacesTheRoleDefaults) {
    // Present but empty: nothing, whatever the role.
    for (const char* role : {"cashier", "manager", "admin"}) {
        // The empty set converts to an optional that holds a value, so even "admin" is refused all
        // the codes here.
        const auto u = user_with_role(role, PermissionSet{});
        for (const auto& code : ALL_PERMISSIONS) EXPECT_FALSE(u.can(code)) << role << " " << code;
    }
    // Only "view_reports": reports yes, selling no.
    const auto reporter = user_with_role("cashier", PermissionSet{"view_reports"});
    EXPECT_TRUE(reporter.can(VIEW_REPORTS));
    EXPECT_FALSE(reporter.can(SELL));
    // An admin whose own set is small loses the rest.
    const auto admin = user_with_role("admin", PermissionSet{"sell"});
    EXPECT_TRUE(admin.can(SELL));
    EXPECT_FALSE(admin.can(MANAGE_USERS));
}

TEST(SessionUserCan, UnknownRoleWithoutOwnSetHasNothing) {
    // "Admin" and "cashier " show that the role is looked up as it stands, without trimming or
    // folding case.
    for (const char* role : {"", "supervisor", "Admin", "cashier "}) {
        const auto u = user_with_role(role);
        for (const auto& code : ALL_PERMISSIONS) EXPECT_FALSE(u.can(code)) << "'" << role << "' " << code;
    }
    // An own set still works for such a role.
    EXPECT_TRUE(user_with_role("supervisor", PermissionSet{"sell"}).can(SELL));
}

TEST(Require, PassesOrFailsWithTheMissingPermission) {
    const auto cashier = user_with_role("cashier");
    EXPECT_NO_THROW(require(cashier, SELL));
    // FAIL records the failure and returns from the test instead of throwing, so the handler below
    // can't swallow it.
    try {
        require(cashier, VOID_REFUND);
        FAIL() << "expected PermissionError";
    } catch (const PermissionError& e) {
        EXPECT_EQ(e.code(), "void_refund");
        EXPECT_STREQ(e.what(), "void_refund");
    }
    // The manager defaults include "sell", so this refusal can only come from the empty own set.
    const auto nobody = user_with_role("manager", PermissionSet{});
    try {
        require(&nobody, SELL);
        FAIL() << "expected PermissionError";
    } catch (const PermissionError& e) {
        EXPECT_EQ(e.code(), "sell");
    }
}

TEST(Require, NoUserFailsWithThePermissionAskedFor) {
    // Two different codes are tried, so an error with one fixed code would not pass.
    for (auto code : {MANAGE_USERS, SELL}) {
        try {
            require(static_cast<const SessionUser*>(nullptr), code);
            FAIL() << "expected PermissionError";
        } catch (const PermissionError& e) {
            EXPECT_EQ(e.code(), code);
        }
        try {
            require(std::optional<SessionUser>{}, code);
            FAIL() << "expected PermissionError";
        } catch (const PermissionError& e) {
            EXPECT_EQ(e.code(), code);
        }
    }
    // An optional that holds a user is judged by that user: admin has "manage_users", so nothing
    // is thrown.
    EXPECT_NO_THROW(require(std::optional<SessionUser>(user_with_role("admin")), MANAGE_USERS));
}

}  // namespace
}  // namespace tavrin::domain
