/*
 * Tests PIN digests, sign-in, supervisor approval and the management of users through the auth
 * service. The digest tests need no database; the others build on AuthTest, which seeds two
 * organisations with roles, locations and users before each test. Steps run through in_session,
 * each as its own unit of work, so a later step reads what an earlier one committed. Refusals are
 * compared as short texts that code_of makes from the exception. Many tables of cases give one
 * call several faults at once, so that the answer shows which check comes first.
 */
#include "tavrin/services/auth.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"

#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/domain/permissions.hpp"

#include "support_db/pin_clock.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <optional>
#include <thread>
#include <regex>
#include <string>
#include <vector>

namespace auth = tavrin::services::auth;
namespace models = tavrin::db::models;
using tavrin::db::Record;
using tavrin::db::Session;
using tavrin::domain::PermissionError;
using tavrin::domain::PermissionSet;
using tavrin::domain::SessionUser;
using tavrin::testing::add_row;

namespace {

// SHA-256 of "1234" as lower-case hex: the unsalted form older databases hold.
constexpr const char* LEGACY_1234 = "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4";

// Writes two digits for each byte, the high half first, so 0xAF becomes "af" and 32 bytes become
// 64 characters. The digits must be lower case, because verify_pin refuses upper-case digests (see
// MalformedDigestsNeverMatch).
std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

// A digest in the salted text form, made independently of the code under test.
std::string pbkdf2_digest(const std::string& pin, int iterations, const std::string& salt = "saltsaltsaltsalt") {
    // SHA-256 yields 32 bytes, which is also the length asked of the derivation below and written
    // out as 64 hex digits.
    unsigned char out[32];
    // The derivation gets the salt as raw bytes while the text carries it as hex, so verify_pin
    // can match only if it decodes the salt first. Lengths are in bytes, which matters for PINs
    // outside ASCII.
    PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, out);
    // With 1000 iterations and the default salt the text begins "pbkdf2_sha256$1000$73616c74", the
    // last eight digits being the bytes of "salt".
    return "pbkdf2_sha256$" + std::to_string(iterations) + "$" +
           hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "$" + hex(out, 32);
}

// --- PIN digests (no database) ----------------------------------------------------------------------

TEST(PinDigest, SaltedFormVerifiesOnlyTheSamePin) {
    const std::string a = auth::hash_pin("1234");
    const std::string b = auth::hash_pin("1234");
    // New digests carry a fixed count of 100000, a 16-byte salt (32 hex digits) and a 32-byte
    // result (64 hex digits).
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(pbkdf2_sha256\$100000\$[0-9a-f]{32}\$[0-9a-f]{64})"))) << a;
    // The algorithm name takes 13 characters, the count 6, salt and result 32 and 64, and the
    // three separators bring the total to 118. A longer salt or result has ten characters to spare
    // before it outgrows the column.
    EXPECT_LE(a.size(), 128u);  // the pin_hash column
    EXPECT_NE(a, b);            // fresh salt each time
    EXPECT_TRUE(auth::verify_pin("1234", a));
    EXPECT_TRUE(auth::verify_pin("1234", b));
    // verify_pin takes the PIN exactly as given: blanks at either end count, and so does an extra
    // digit. Trimming is the business of the code that stores a PIN, as
    // CreateUserChecksInOrderAndStoresTrimmedValues shows.
    for (const char* wrong : {"1235", "", "1234 ", " 1234", "12345"}) EXPECT_FALSE(auth::verify_pin(wrong, a)) << wrong;
    EXPECT_FALSE(auth::is_legacy_pin_hash(a));

    // A PIN may hold letters outside ASCII. Accents are not folded here, unlike in user names, so
    // the plain spelling of the same letters is a wrong PIN.
    const std::string utf8 = auth::hash_pin("ção9");
    EXPECT_TRUE(auth::verify_pin("ção9", utf8));
    EXPECT_FALSE(auth::verify_pin("cao9", utf8));
}

TEST(PinDigest, StoredIterationCountIsUsed) {
    // Digests from another till may carry another count; it is read from the digest.
    EXPECT_TRUE(auth::verify_pin("4321", pbkdf2_digest("4321", 1000)));
    // The wrong PIN is tried at the same low count, so the match above cannot come from accepting
    // any digest with an unusual count.
    EXPECT_FALSE(auth::verify_pin("4320", pbkdf2_digest("4321", 1000)));
    // A 64-byte salt becomes 128 hex digits. The length of the salt is therefore taken from the
    // digest and not fixed at the 16 bytes that hash_pin uses.
    EXPECT_TRUE(auth::verify_pin("4321", pbkdf2_digest("4321", 1000, std::string(64, 'x'))));
}

TEST(PinDigest, LegacyUnsaltedDigestVerifies) {
    EXPECT_TRUE(auth::is_legacy_pin_hash(LEGACY_1234));
    EXPECT_TRUE(auth::verify_pin("1234", LEGACY_1234));
    // The same digits in another order, then the right digits with a blank behind them: the old
    // form is compared as strictly as the salted one.
    EXPECT_FALSE(auth::verify_pin("1243", LEGACY_1234));
    EXPECT_FALSE(auth::verify_pin("1234 ", LEGACY_1234));
}

TEST(PinDigest, MalformedDigestsNeverMatch) {
    const std::string good = pbkdf2_digest("1234", 1000);
    // The digest the cases are cut from must itself verify. Otherwise the refusals below would
    // prove nothing, since a mistake in the helper would refuse them all.
    ASSERT_TRUE(auth::verify_pin("1234", good));
    // The length 16 leaves out the zero byte that ends the literal, which gives the same salt text
    // as pbkdf2_digest writes by default.
    const std::string salt = hex(reinterpret_cast<const unsigned char*>("saltsaltsaltsalt"), 16);
    // Whatever follows the last "$" is the result part, here 64 hex digits.
    const std::string digest = good.substr(good.rfind('$') + 1);
    // Most entries spoil a single part of a digest that would otherwise match "1234", so a parser
    // that is lax in that one place lets it through and fails the test. The signs, the blank and
    // the exponent in the count are there because common number parsers accept them.
    const std::vector<std::string> bad = {
        "",
        "1234",
        std::string(LEGACY_1234).substr(1),                          // 63 characters
        std::string(LEGACY_1234).substr(0, 63) + "g",                // not hexadecimal
        "03AC674216F3E15C761EE1A5E255F067953623C8B388B4459E13F978D7C846F4",  // upper case
        "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846F4",  // one upper-case digit
        "pbkdf2_sha256",
        "pbkdf2_sha256$$$",
        "pbkdf2_sha256$1000$" + salt,                                 // no digest
        "pbkdf2_sha256$1000$$" + digest,                              // empty salt
        "pbkdf2_sha256$1000$" + salt.substr(1) + "$" + digest,        // odd salt
        "pbkdf2_sha256$1000$" + salt + "$" + digest.substr(2),        // short digest
        "pbkdf2_sha256$1000$" + salt + "$" + digest + "00",           // long digest
        "pbkdf2_sha256$1000$" + salt + "$" + digest + "$",            // extra part
        "pbkdf2_sha1$1000$" + salt + "$" + digest,                    // other algorithm
        "PBKDF2_SHA256$1000$" + salt + "$" + digest,
        "pbkdf2_sha256$0$" + salt + "$" + digest,
        "pbkdf2_sha256$-1000$" + salt + "$" + digest,
        "pbkdf2_sha256$+1000$" + salt + "$" + digest,
        "pbkdf2_sha256$ 1000$" + salt + "$" + digest,
        "pbkdf2_sha256$1e3$" + salt + "$" + digest,
        "pbkdf2_sha256$99999999999999999999$" + salt + "$" + digest,  // would overflow
        "pbkdf2_sha256$" + salt + "$" + digest,                       // no count
    };
    // The answer must be a plain false. An exception from verify_pin, for instance on the count
    // that overflows, would also fail the test.
    for (const std::string& d : bad) EXPECT_FALSE(auth::verify_pin("1234", d)) << d;
}

// The cap bounds how long one stored digest can keep a till busy, since the count is read from the
// digest. The PIN is right and the count is one above PIN_MAX_ITERATIONS, so nothing but the cap
// can refuse it.
TEST(PinDigest, IterationCountIsCapped) {
    // A correct digest that asks for more work than the cap is refused unread.
    const std::string over = pbkdf2_digest("1234", auth::PIN_MAX_ITERATIONS + 1);
    EXPECT_FALSE(auth::verify_pin("1234", over));
}

// --- Database -------------------------------------------------------------------------------------

// One digest of "1234" for every seeded user keeps the fixture cheap.
const std::string& pin_1234() {
    // Computed at the first call and kept until the program ends, so the 100000 rounds are paid
    // once and the returned reference stays valid.
    static const std::string digest = auth::hash_pin("1234");
    return digest;
}

// Keys of the seeded rows, filled in by SetUp. Organisation A has an administrator, a manager and
// a cashier; organisation B has just the manager boss_b, so a test that needs an administrator
// there must add one (see admin_of_b).
struct Ids {
    std::int64_t org_a = 0, org_b = 0;
    std::int64_t role_admin = 0, role_manager = 0, role_cashier = 0;
    std::int64_t loc_a = 0, loc_b = 0;
    std::int64_t admin = 0, manager = 0, cashier = 0, boss_b = 0;
};

// Settings of a seeded user that tests override by name, as in {.is_active = false}; what is left
// out keeps the usual case of an active, unflagged user with PIN 1234.
struct UserOpts {
    bool is_active = true;
    bool is_default = false;
    std::string pin_hash = pin_1234();
};

class AuthTest : public tavrin::testing::DbTest {
protected:
    // Runs before each test and writes all the rows in one unit of work. The order of the inserts
    // matters, because several tests expect results by ascending key.
    void SetUp() override {
        DbTest::SetUp();
        // The base class may have skipped the test or failed in its own set-up. A return from
        // there does not stop this function, so without this line the seeding would go on with no
        // usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        in_session([this](Session& s) {
            ids_.org_a = add_row(s, models::organization(), {{"name", std::string("Shop A")}});
            ids_.org_b = add_row(s, models::organization(), {{"name", std::string("Shop B")}});
            ids_.role_admin = add_role(s, "admin");
            ids_.role_manager = add_role(s, "manager");
            ids_.role_cashier = add_role(s, "cashier");
            // A non-default location first, so the default one must be chosen, not the first.
            add_location(s, ids_.org_a, "Store room", false);
            ids_.loc_a = add_location(s, ids_.org_a, "Front shop", true);
            ids_.loc_b = add_location(s, ids_.org_b, "Main", true);
            // "admin", "gerente" and "caixa" are the built-in names that ensure_default_user_flags
            // looks for, and these three carry the flag from the start. The flag also keeps them
            // from being deleted, which tests of other rules must take into account.
            ids_.admin = add_user(s, ids_.org_a, ids_.role_admin, "admin", {.is_default = true});
            ids_.manager = add_user(s, ids_.org_a, ids_.role_manager, "gerente", {.is_default = true});
            ids_.cashier = add_user(s, ids_.org_a, ids_.role_cashier, "caixa", {.is_default = true});
            ids_.boss_b = add_user(s, ids_.org_b, ids_.role_manager, "boss_b");
        });
    }

    std::int64_t add_role(Session& s, const std::string& code) {
        return add_row(s, models::role(), {{"code", code}, {"name_key", "common.role_" + code}});
    }
    std::int64_t add_location(Session& s, std::int64_t org, const std::string& name, bool is_default) {
        return add_row(s, models::location(), {{"organization_id", org}, {"name", name}, {"is_default", is_default}});
    }
    // Writes the row directly, past the checks of auth::create_user, so a test can store what the
    // service would refuse, such as an unsalted digest or a role key that does not exist. The
    // display name is derived: "admin" becomes "admin name", which the sign-in tests compare.
    std::int64_t add_user(Session& s, std::int64_t org, std::int64_t role, const std::string& name, UserOpts o = {}) {
        return add_row(s, models::user(),
                       {{"organization_id", org}, {"role_id", role}, {"username", name}, {"display_name", name + " name"},
                        {"pin_hash", o.pin_hash}, {"is_active", o.is_active}, {"is_default", o.is_default}});
    }

    // Builds a signed-in user without signing in. Role and rights are just what the caller claims
    // and may differ from the stored row, which several tests use on purpose. Without perms the
    // role's defaults apply, as after a sign-in of a user with no permission rows. The location is
    // that of organisation A for every actor.
    SessionUser actor(std::int64_t id, std::int64_t org, const std::string& role,
                      std::optional<PermissionSet> perms = std::nullopt) const {
        SessionUser u;
        u.id = id;
        u.username = "actor";
        u.role_code = role;
        u.organization_id = org;
        u.location_id = ids_.loc_a;
        u.permissions = std::move(perms);
        return u;
    }
    SessionUser admin_a() const { return actor(ids_.admin, ids_.org_a, "admin"); }
    // A stored administrator of the other organisation (services read the actor's row).
    SessionUser admin_of_b() {
        // Each call stores another row named "admin_b", so a test calls this once and keeps the
        // result.
        const std::int64_t id = in_session([&](Session& s) { return add_user(s, ids_.org_b, ids_.role_admin, "admin_b"); });
        return actor(id, ids_.org_b, "admin");
    }

    // Signs in within a unit of work of its own, so whatever authenticate writes, such as an
    // upgraded digest, is committed before the next step reads it. Passing read access shows what
    // happens when it may not write.
    std::optional<SessionUser> sign_in(const std::string& name, const std::string& pin,
                                       tavrin::db::Access access = tavrin::db::Access::write) {
        return in_session([&](Session& s) { return auth::authenticate(s, name, pin); }, access);
    }
    // The key must belong to a stored row. A soft-deleted row is found too, and
    // SoftDeleteUserChecksInOrder depends on that.
    Record user_row(std::int64_t id) {
        return in_session([&](Session& s) { return *tavrin::db::get(s, models::user(), id); });
    }
    // Sorted by key, which is the order of insertion, so a test can compare the codes with
    // ALL_PERMISSIONS directly.
    std::vector<Record> permission_rows(std::int64_t user_id) {
        return in_session([&](Session& s) {
            return tavrin::db::select(s, models::user_permission(), "user_id = ?", {user_id}, "id");
        });
    }
    // Changes one column without passing through the auth service: no rights are checked, so a
    // test can reach states the service refuses, such as a shop whose seeded administrator is
    // inactive.
    void set_field(std::int64_t user_id, const std::string& column, tavrin::db::Value v) {
        in_session([&](Session& s) { tavrin::db::update(s, models::user(), user_id, Record{{column, std::move(v)}}); });
    }

    // Runs fn in its own unit of work and returns the code it failed with ("" when it did not).
    std::string code_of(const std::function<void(Session&)>& fn) {
        try {
            // The exception leaves in_session before it is caught here, so the failed unit of work
            // has ended by the time the code is returned, and a test can then check that nothing
            // was kept.
            in_session(fn);
        } catch (const auth::AuthError& e) {
            // The prefix keeps the two kinds of refusal apart: "value:" for bad input or state, as
            // in "value:not_found", and "perm:" for a missing right, as in "perm:org". Any other
            // exception passes through and fails the test.
            return "value:" + e.code();
        } catch (const PermissionError& e) {
            return "perm:" + e.code();
        }
        return "";
    }

    Ids ids_;
};

TEST_P(AuthTest, SignInWithTrimmedNameCarriesTheStoredUser) {
    // A blank in front and a tab behind: the name is trimmed at both ends, while the PIN is not
    // (see the next test).
    auto user = sign_in(" admin\t", "1234");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, ids_.admin);
    EXPECT_EQ(user->username, "admin");
    EXPECT_EQ(user->display_name, "admin name");
    EXPECT_EQ(user->role_code, "admin");
    EXPECT_EQ(user->organization_id, ids_.org_a);
    EXPECT_EQ(user->location_id, ids_.loc_a);  // the default location, not the first one
    // No permission rows are stored for this user, and that is told apart from an empty set: the
    // rights stay unset and can() falls back to the role's defaults, which for an administrator
    // include manage_users.
    EXPECT_FALSE(user->permissions.has_value());
    EXPECT_TRUE(user->can("manage_users"));

    auto other = sign_in("boss_b", "1234");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->location_id, ids_.loc_b);
}

// Whatever the reason, the caller gets the same empty result, so the sign-in screen cannot tell an
// unknown name from a wrong PIN by it.
TEST_P(AuthTest, WrongPinInactiveDeletedAndUnknownAllGiveNone) {
    const std::int64_t inactive = in_session([&](Session& s) {
        return add_user(s, ids_.org_a, ids_.role_cashier, "sleepy", {.is_active = false});
    });
    const std::int64_t gone = in_session([&](Session& s) { return add_user(s, ids_.org_a, ids_.role_cashier, "gone"); });
    in_session([&](Session& s) { tavrin::db::soft_delete(s, models::user(), gone); });
    // A user without a digest cannot sign in with any PIN tried below, the empty one included.
    const std::int64_t blank = in_session([&](Session& s) {
        return add_user(s, ids_.org_a, ids_.role_cashier, "blank", {.pin_hash = ""});
    });
    (void)inactive;
    (void)blank;

    struct Case {
        const char* name;
        const char* pin;
    };
    // The correct PIN is used wherever the account is the reason for the refusal, so a case cannot
    // pass just because the PIN was wrong. A name of blanks trims down to an empty one.
    for (const Case& c : std::vector<Case>{{"admin", "1235"},
                                           {"admin", " 1234"},  // the PIN is not trimmed
                                           {"admin", ""},
                                           {"sleepy", "1234"},
                                           {"gone", "1234"},
                                           {"blank", ""},
                                           {"blank", "1234"},
                                           {"nobody", "1234"},
                                           {"", "1234"},
                                           {"   ", "1234"}}) {
        EXPECT_FALSE(sign_in(c.name, c.pin)) << c.name << " / " << c.pin;
    }
    // Reactivated, the same user signs in.
    set_field(inactive, "is_active", true);
    // Nothing but the flag has changed, so the earlier refusal came from the flag alone.
    EXPECT_TRUE(sign_in("sleepy", "1234"));
}

TEST_P(AuthTest, SignInNeedsALiveLocation) {
    in_session([&](Session& s) {
        // Org B keeps only a non-default location: any live one will do.
        tavrin::db::soft_delete(s, models::location(), ids_.loc_b);
        add_location(s, ids_.org_b, "Back", false);
    });
    auto user = sign_in("boss_b", "1234");
    ASSERT_TRUE(user);
    // The deleted location was the default one. Sign-in must pass over it and take the store added
    // above, although that one is not the default.
    EXPECT_NE(user->location_id, ids_.loc_b);

    in_session([&](Session& s) {
        // One statement marks both of the organisation's locations as deleted, the new one
        // included, whose key was not kept.
        s.execute("UPDATE locations SET deleted_at = ? WHERE organization_id = ?",
                  {tavrin::db::utcnow(), ids_.org_b});
    });
    EXPECT_FALSE(sign_in("boss_b", "1234"));
    EXPECT_TRUE(sign_in("admin", "1234"));  // other organisations are unaffected
}

// An unsalted digest cannot be converted without the PIN behind it, so the change to the salted
// form happens while a user signs in and the PIN is at hand. The steps below also fix the cases in
// which the stored text must stay.
TEST_P(AuthTest, LegacyDigestSignsInAndIsUpgraded) {
    const std::int64_t old = in_session([&](Session& s) {
        return add_user(s, ids_.org_a, ids_.role_cashier, "old", {.pin_hash = LEGACY_1234});
    });
    // A wrong PIN leaves it alone.
    EXPECT_FALSE(sign_in("old", "9999"));
    EXPECT_EQ(user_row(old).get_text("pin_hash"), LEGACY_1234);
    // A read-only unit of work signs in but does not write.
    EXPECT_TRUE(sign_in("old", "1234", tavrin::db::Access::read));
    EXPECT_EQ(user_row(old).get_text("pin_hash"), LEGACY_1234);

    EXPECT_TRUE(sign_in("old", "1234"));
    const std::string upgraded = user_row(old).get_text("pin_hash");
    EXPECT_EQ(upgraded.rfind("pbkdf2_sha256$", 0), 0u) << upgraded;
    // The new digest must still stand for the same PIN; otherwise the upgrade would lock the user
    // out at the next sign-in.
    EXPECT_TRUE(auth::verify_pin("1234", upgraded));
    EXPECT_TRUE(sign_in("old", "1234"));
    EXPECT_FALSE(sign_in("old", "9999"));
    // hash_pin takes a fresh salt each time, so even a needless second rewrite with the same PIN
    // would show up as a different text.
    EXPECT_EQ(user_row(old).get_text("pin_hash"), upgraded);  // an upgraded digest stays as it is

    // A failed sign-in for want of a location does not upgrade either.
    const std::int64_t old_b = in_session([&](Session& s) {
        return add_user(s, ids_.org_b, ids_.role_cashier, "old_b", {.pin_hash = LEGACY_1234});
    });
    in_session([&](Session& s) { tavrin::db::soft_delete(s, models::location(), ids_.loc_b); });
    // The PIN is right and the unit of work may write, so the missing location is the only reason
    // left for the digest to stay unsalted.
    EXPECT_FALSE(sign_in("old_b", "1234"));
    EXPECT_EQ(user_row(old_b).get_text("pin_hash"), LEGACY_1234);
}

TEST_P(AuthTest, SupervisorApproval) {
    // Asks for approval in an organisation for one named right. The default right is one that the
    // manager's role holds and the cashier's does not.
    auto check = [&](std::int64_t org, const std::string& name, const std::string& pin,
                     const std::string& right = "discount_beyond_limit") {
        return in_session([&](Session& s) { return auth::verify_supervisor(s, org, name, pin, right); });
    };
    auto manager = check(ids_.org_a, " gerente ", "1234");
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->id, ids_.manager);
    EXPECT_EQ(manager->role_code, "manager");
    // An approver signs nothing in and is tied to no location, so the field stays 0, unlike the
    // result of authenticate.
    EXPECT_EQ(manager->location_id, 0);
    EXPECT_TRUE(check(ids_.org_a, "admin", "1234"));
    EXPECT_TRUE(check(ids_.org_a, "gerente", "1234", "void_refund"));

    EXPECT_FALSE(check(ids_.org_a, "caixa", "1234"));    // the cashier's role lacks the right
    // The manager's PIN is right and the role is high, yet this right is not among the manager's
    // defaults, so approval is refused right by right.
    EXPECT_FALSE(check(ids_.org_a, "gerente", "1234", "manage_settings"));
    EXPECT_FALSE(check(ids_.org_a, "boss_b", "1234"));   // another organisation
    EXPECT_TRUE(check(ids_.org_b, "boss_b", "1234"));
    EXPECT_FALSE(check(ids_.org_a, "gerente", "4321"));  // wrong PIN
    EXPECT_FALSE(check(ids_.org_a, "nobody", "1234"));

    // The approver's stored rights decide, never the role's name: a manager cut to "sell"
    // approves nothing, a cashier given the right approves what it names.
    in_session([&](Session& s) {
        // set_user_permissions replaces the whole set. The manager loses everything but "sell",
        // and the cashier's list has to name "sell" again to keep it.
        auth::set_user_permissions(s, admin_a(), ids_.manager, {"sell"});
        auth::set_user_permissions(s, admin_a(), ids_.cashier, {"sell", "discount_beyond_limit"});
    });
    EXPECT_FALSE(check(ids_.org_a, "gerente", "1234"));
    EXPECT_FALSE(check(ids_.org_a, "gerente", "1234", "void_refund"));
    EXPECT_TRUE(check(ids_.org_a, "caixa", "1234"));
    EXPECT_FALSE(check(ids_.org_a, "caixa", "1234", "void_refund"));
    // Without permission rows the manager is back on the role's defaults and could approve again,
    // so the refusal below comes from the inactive flag alone.
    in_session([&](Session& s) { models::clear_user_permissions(s, ids_.manager); });
    set_field(ids_.manager, "is_active", false);
    EXPECT_FALSE(check(ids_.org_a, "gerente", "1234"));

    // A user whose role row is missing (SQLite keeps no references) approves nothing.
    if (!on_server()) {
        // No role has the key 999. A server would refuse this insert because of the foreign key,
        // which is why the step is limited to SQLite.
        const std::int64_t orphan = in_session([&](Session& s) { return add_user(s, ids_.org_a, 999, "orphan"); });
        (void)orphan;
        EXPECT_FALSE(check(ids_.org_a, "orphan", "1234"));
    }
}

TEST_P(AuthTest, ExplicitPermissionsReplaceTheRoleDefaults) {
    in_session([&](Session& s) {
        // With no rows stored the answer comes from the role code passed in; an unknown code gives
        // an empty set, not an error.
        EXPECT_EQ(auth::get_user_permissions(s, ids_.cashier, "cashier"), tavrin::domain::role_permissions("cashier"));
        EXPECT_TRUE(auth::get_user_permissions(s, ids_.cashier, "no_such_role").empty());
        auth::set_user_permissions(s, admin_a(), ids_.cashier, {"sell", "view_reports"});
    });
    auto rows = permission_rows(ids_.cashier);
    // One row is written for each known right, granted or not. Storing the refused ones as well is
    // what sets a user with explicit rights apart from one who follows the role. The number must
    // grow with ALL_PERMISSIONS.
    ASSERT_EQ(rows.size(), 11u);
    std::vector<std::string> codes, granted;
    for (const Record& r : rows) {
        codes.push_back(r.get_text("permission"));
        if (r.get_bool("is_granted")) granted.push_back(r.get_text("permission"));
    }
    // The rows are read by ascending key, so this also fixes that they are written in the order of
    // ALL_PERMISSIONS.
    EXPECT_EQ(codes, tavrin::domain::ALL_PERMISSIONS);
    EXPECT_EQ(granted, (std::vector<std::string>{"sell", "view_reports"}));
    in_session([&](Session& s) {
        EXPECT_EQ(auth::get_user_permissions(s, ids_.cashier, "cashier"), (PermissionSet{"sell", "view_reports"}));
    });
    auto signed_in = sign_in("caixa", "1234");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->permissions, (PermissionSet{"sell", "view_reports"}));
    EXPECT_FALSE(signed_in->can("basic_return"));  // a role default no longer applies

    // Rewriting with an empty set leaves eleven rows, none granted; the user can do nothing.
    in_session([&](Session& s) { auth::set_user_permissions(s, admin_a(), ids_.cashier, {}); });
    rows = permission_rows(ids_.cashier);
    // Still eleven and not twenty-two: the second call replaces the earlier rows.
    EXPECT_EQ(rows.size(), 11u);
    for (const Record& r : rows) EXPECT_FALSE(r.get_bool("is_granted"));
    signed_in = sign_in("caixa", "1234");
    ASSERT_TRUE(signed_in);
    // The set must be present and empty. An unset one would bring the role's defaults back and
    // hand the cashier the rights just taken away.
    ASSERT_TRUE(signed_in->permissions.has_value());
    EXPECT_TRUE(signed_in->permissions->empty());
    for (const auto& code : tavrin::domain::ALL_PERMISSIONS) EXPECT_FALSE(signed_in->can(code));
}

TEST_P(AuthTest, SetUserPermissionsChecksInOrder) {
    const SessionUser no_rights = actor(ids_.manager, ids_.org_a, "manager");
    const SessionUser admin_b = admin_of_b();
    const std::int64_t gone = in_session([&](Session& s) { return add_user(s, ids_.org_a, ids_.role_cashier, "gone"); });
    in_session([&](Session& s) { tavrin::db::soft_delete(s, models::user(), gone); });
    // Holds one unknown right. The whole set must be refused for it; the valid "sell" may not be
    // stored on its own.
    const PermissionSet bad = {"sell", "fly"};

    struct Case {
        const SessionUser* actor;
        std::int64_t user;
        std::string expected;
    };
    const SessionUser admin = admin_a();
    // Each case carries the later faults as well. The first has an actor without the right, a user
    // that does not exist and an unknown right, and must answer with the missing right; the list
    // then removes one fault at a time until only the unknown right is left.
    for (const Case& c : std::vector<Case>{{&no_rights, 424242, "perm:manage_users"},
                                           {&admin, 424242, "value:not_found"},
                                           {&admin, gone, "value:not_found"},
                                           {&admin_b, ids_.cashier, "perm:org"},
                                           {&admin, ids_.cashier, "value:permission"}}) {
        EXPECT_EQ(code_of([&](Session& s) { auth::set_user_permissions(s, *c.actor, c.user, bad); }), c.expected);
    }
    // The refused calls left no rows behind, not even for the valid part of the set.
    EXPECT_TRUE(permission_rows(ids_.cashier).empty());
    // An actor whose own explicit rows grant manage_users may; one whose rows do not, may not.
    PermissionSet manager_and_users = tavrin::domain::role_permissions("manager");
    // The actor needs the manager's own rights on top of manage_users, since nobody may change a
    // user whose rights exceed theirs; with manage_users and a cashier's rights the change of the
    // manager below would be refused.
    manager_and_users.insert("manage_users");
    in_session([&](Session& s) { auth::set_user_permissions(s, admin, ids_.cashier, manager_and_users); });
    const SessionUser granted = actor(ids_.cashier, ids_.org_a, "cashier", manager_and_users);
    // The stored administrator has no permission rows and so holds every default. The refusal
    // below therefore comes from the signed-in copy, which claims no more than "sell".
    const SessionUser stripped = actor(ids_.admin, ids_.org_a, "admin", PermissionSet{"sell"});
    EXPECT_EQ(code_of([&](Session& s) { auth::set_user_permissions(s, granted, ids_.manager, {"sell"}); }), "");
    EXPECT_EQ(code_of([&](Session& s) { auth::set_user_permissions(s, stripped, ids_.manager, {"sell"}); }),
              "perm:manage_users");
}

TEST_P(AuthTest, DefaultFlagsStepByStep) {
    // Returns the keys of the flagged users in ascending order, so the expected lists below must
    // be written in that order too.
    auto flagged = [&] {
        return in_session([&](Session& s) {
            std::vector<std::int64_t> out;
            for (const Record& r : tavrin::db::select(s, models::user(), "is_default = ?", {true}, "id")) out.push_back(r.id());
            return out;
        });
    };
    // Step 1: one live flagged user is enough; nothing changes.
    in_session([&](Session& s) { s.execute("UPDATE users SET is_default = ? WHERE id <> ?", {false, ids_.cashier}); });
    // The administrator and the manager have lost their flags but keep built-in names. They must
    // stay unflagged, because a single flagged user ends the search at the first step.
    in_session([&](Session& s) { auth::ensure_default_user_flags(s); });
    EXPECT_EQ(flagged(), std::vector<std::int64_t>{ids_.cashier});

    // Step 2: nobody flagged: the built-in names without regard to case, in any organisation,
    // live users only. Names that merely contain one do not count.
    std::int64_t other_b = 0;
    // Leaves "caixa" as the only live built-in name: the other two are renamed to names that
    // merely begin with one, and the new "Gerente" is deleted at once.
    in_session([&](Session& s) {
        s.execute("UPDATE users SET is_default = ?", {false});
        s.execute("UPDATE users SET username = ? WHERE id = ?", {std::string("gerente_old"), ids_.manager});
        s.execute("UPDATE users SET username = ? WHERE id = ?", {std::string("Admin_x"), ids_.admin});
        other_b = add_user(s, ids_.org_b, ids_.role_cashier, "other_b");
        const std::int64_t dead = add_user(s, ids_.org_b, ids_.role_manager, "Gerente");
        tavrin::db::soft_delete(s, models::user(), dead);
    });
    in_session([&](Session& s) { auth::ensure_default_user_flags(s); });
    EXPECT_EQ(flagged(), std::vector<std::int64_t>{ids_.cashier});

    in_session([&](Session& s) {
        s.execute("UPDATE users SET is_default = ?", {false});
        s.execute("UPDATE users SET username = ? WHERE id = ?", {std::string("ADMIN"), other_b});
    });
    in_session([&](Session& s) { auth::ensure_default_user_flags(s); });
    // The second user has a cashier's role in the other organisation and was picked for the name
    // "ADMIN" alone, so neither role nor organisation matters in this step.
    EXPECT_EQ(flagged(), (std::vector<std::int64_t>{ids_.cashier, other_b}));

    // Step 3: no built-in names at all: the lowest-keyed live user of each role.
    const std::int64_t second_admin = in_session([&](Session& s) {
        s.execute("UPDATE users SET is_default = ?", {false});
        s.execute("UPDATE users SET username = ? WHERE id = ?", {std::string("caixa_x"), ids_.cashier});
        s.execute("UPDATE users SET username = ? WHERE id = ?", {std::string("admin_b2"), other_b});
        tavrin::db::soft_delete(s, models::user(), ids_.admin);  // the lowest admin is gone
        return add_user(s, ids_.org_b, ids_.role_admin, "second_admin");
    });
    in_session([&](Session& s) { auth::ensure_default_user_flags(s); });
    // Lowest live manager is ids_.manager (before boss_b); lowest cashier is ids_.cashier.
    EXPECT_EQ(flagged(), (std::vector<std::int64_t>{ids_.manager, ids_.cashier, second_admin}));
}

TEST_P(AuthTest, ListUsersOfOneOrganisationByName) {
    in_session([&](Session& s) {
        // Clears the flags so that the last check of this test can tell whether list_users put
        // them back.
        s.execute("UPDATE users SET is_default = ?", {false});
        const std::int64_t gone = add_user(s, ids_.org_a, ids_.role_cashier, "aaa_gone");
        tavrin::db::soft_delete(s, models::user(), gone);
        add_user(s, ids_.org_a, ids_.role_manager, "bruno");
    });
    auto users = in_session([&](Session& s) { return auth::list_users(s, ids_.org_a); });
    std::vector<std::string> names, roles;
    for (const auto& u : users) {
        names.push_back(u.user.get_text("username"));
        roles.push_back(u.role.get_text("code"));
    }
    // Sorted by name and not by key, as "bruno" was added last. The deleted "aaa_gone" would come
    // first if it were listed, and "boss_b" belongs to the other organisation.
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "bruno", "caixa", "gerente"}));
    EXPECT_EQ(roles, (std::vector<std::string>{"admin", "manager", "cashier", "manager"}));
    EXPECT_TRUE(users.front().user.get_bool("is_default"));  // the flags were restored first
}

TEST_P(AuthTest, SignInOffersTheActiveUsersOfTheInstallationsOrganisation) {
    // Inactive and in the right organisation, so nothing but the flag keeps this user off the
    // list.
    in_session([&](Session& s) { add_user(s, ids_.org_a, ids_.role_cashier, "zeca", {.is_active = false}); });
    auto offered = [&] {
        std::vector<std::string> names;
        // Read access is enough here: the sign-in screen can offer its users without writing to
        // the database, while list_users may have to restore flags.
        const auto users =
            in_session([](Session& s) { return auth::read_sign_in_users(s); }, tavrin::db::Access::read);
        // Packs three fields into one text for a short comparison; the star marks a default user,
        // as in "admin/admin name*".
        for (const auto& u : users)
            names.push_back(u.username + "/" + u.display_name + (u.is_default ? "*" : ""));
        return names;
    };
    EXPECT_EQ(offered(), (std::vector<std::string>{"admin/admin name*", "caixa/caixa name*", "gerente/gerente name*"}));
    in_session([&](Session& s) { tavrin::db::soft_delete(s, models::organization(), ids_.org_a); });
    // With the first organisation deleted, the next live one stands for the installation. boss_b
    // was seeded without the flag, hence no star.
    EXPECT_EQ(offered(), std::vector<std::string>{"boss_b/boss_b name"});
    in_session([&](Session& s) { tavrin::db::soft_delete(s, models::organization(), ids_.org_b); });
    EXPECT_TRUE(offered().empty());  // not set up: nobody to offer
}

TEST_P(AuthTest, ThrottledSignInCountsFailuresThenRecordsTheSignIn) {
    // The throttle's clock stands still, so a slow run cannot outwait a delay.
    const tavrin::db::DateTime now = tavrin::db::utcnow();
    // The clock is shared by the whole program and not part of the fixture, so it must be put back
    // before the next test runs.
    tavrin::services::pin_throttle::detail::set_clock([now] { return now; });
    // Puts the real clock back in its destructor, so it also happens when an ASSERT leaves the
    // test early.
    struct ClockBack {
        ~ClockBack() { tavrin::services::pin_throttle::detail::set_clock({}); }
    } clock_back;
    auto attempt = [&](const char* pin) {
        return in_session([&](Session& s) { return auth::throttled_sign_in(s, "caixa", pin, "en"); });
    };
    auto logins = [&] {
        return in_session([](Session& s) {
            return tavrin::db::select(s, models::audit_log(), "action = ?", {std::string("auth.login")});
        });
    };
    const int free = tavrin::services::pin_throttle::FREE_FAILURES;
    // These failures are refused but cost no waiting time. The number comes from the throttle
    // itself, so a new limit needs no change here.
    for (int i = 0; i < free; ++i) {
        const auto refused = attempt("0000");
        EXPECT_FALSE(refused.user);
        EXPECT_EQ(refused.wait.count(), 0) << "attempt " << i;
    }
    // Past the free failures even the right PIN waits, and is not checked.
    const auto waiting = attempt("1234");
    EXPECT_FALSE(waiting.user);
    EXPECT_GT(waiting.wait.count(), 0);
    // The refused attempts, among them the one with the right PIN, left no sign-in in the audit
    // log.
    EXPECT_TRUE(logins().empty());

    // Clears the count for this name. The clock stands still, so waiting would not end the delay.
    in_session([](Session& s) { tavrin::services::pin_throttle::record_success(s, "caixa"); });
    const auto signed_in = attempt("1234");
    ASSERT_TRUE(signed_in.user);
    EXPECT_EQ(signed_in.user->id, ids_.cashier);
    const auto entries = logins();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].get_int("user_id"), ids_.cashier);
    EXPECT_EQ(entries[0].get_text("detail"), "caixa");
    // The language chosen on the sign-in screen is stored as the interface language by a
    // successful sign-in.
    EXPECT_EQ(in_session([](Session& s) { return tavrin::services::settings::get_ui_language(s); }), "en");
    // The success cleared the name: one wrong PIN is free again.
    EXPECT_EQ(attempt("0000").wait.count(), 0);
    EXPECT_EQ(attempt("1234").wait.count(), 0);
}

// A failed sign-in and every change of a user (made, renamed or deactivated, its role, PIN and
// rights, deleted) leave an entry each under the acting user, in the same unit of work; a PIN
// never reaches the trail, and an update that changes nothing writes nothing.
TEST_P(AuthTest, FailedSignInsAndEveryChangeOfAUserAreAudited) {
    const SessionUser admin = admin_a();
    // The highest key in the audit log before the first step, or 0 for an empty log, where MAX
    // gives null. Entries from the set-up are thereby left out.
    std::int64_t seen = in_session([](Session& s) {
        auto row = s.query_one("SELECT MAX(id) FROM audit_logs");
        return row && row->get_opt_int(0) ? *row->get_opt_int(0) : std::int64_t{0};
    });
    struct Written {
        std::string action, detail;
        std::optional<std::int64_t> user_id, organization_id;
    };
    // The entries written since the last call, oldest first.
    auto written = [&] {
        // Reads entries with a key above seen and then moves seen forward, so a second call does
        // not return the same entries again. It must therefore be called once after each step,
        // even one that expects nothing.
        std::vector<Written> out;
        for (const Record& r : in_session([&](Session& s) {
                 return tavrin::db::select(s, models::audit_log(), "id > ?", {seen}, "id");
             })) {
            out.push_back({r.get_text("action"), r.get_text("detail"), r.get_opt_int("user_id"),
                           r.get_opt_int("organization_id")});
            seen = std::max(seen, r.id());
        }
        return out;
    };
    // Set by the step that creates the user and read by the later ones, whose functions capture it
    // by reference. The steps build on one another and must run in the listed order.
    std::int64_t novo = 0;
    const std::optional<std::int64_t> org = ids_.org_a, by = ids_.admin;
    struct Step {
        const char* what;
        std::function<void(Session&)> run;
        std::vector<Written> expected;
    };
    // A failed sign-in is filed under the user who was named, or under no user if the name is
    // unknown, though still under the organisation; the other entries carry the administrator. One
    // update can leave two entries, as for role and PIN, while a rename together with a
    // deactivation is a single one. A PIN of blanks counts as no change.
    const std::vector<Step> steps = {
        {"a wrong PIN", [](Session& s) { auth::throttled_sign_in(s, "caixa", "0000", "pt"); },
         {{"auth.login_failed", "caixa", ids_.cashier, org}}},
        {"an unknown name", [](Session& s) { auth::throttled_sign_in(s, " ninguem ", "1234", "pt"); },
         {{"auth.login_failed", "ninguem", std::nullopt, org}}},
        {"a user made",
         [&](Session& s) {
             novo = auth::create_user(s, admin, {ids_.org_a, ids_.role_cashier, " novo ", "Novo", "5555"}).id();
         },
         {{"user.create", "novo", by, org}}},
        {"role and PIN",
         [&](Session& s) { auth::update_user(s, admin, novo, {"novo", "Novo", ids_.role_manager, "9876", true}); },
         {{"user.role", "novo:cashier>manager", by, org}, {"user.pin", "novo", by, org}}},
        {"nothing changed",
         [&](Session& s) { auth::update_user(s, admin, novo, {"novo", "Novo", ids_.role_manager, "  ", true}); }, {}},
        {"renamed and deactivated",
         [&](Session& s) { auth::update_user(s, admin, novo, {"novo2", "Novo", ids_.role_manager, std::nullopt, false}); },
         {{"user.update", "novo2 -active", by, org}}},
        {"rights", [&](Session& s) { auth::set_user_permissions(s, admin, novo, {"sell"}); },
         {{"user.permissions", "novo2", by, org}}},
        {"deleted", [&](Session& s) { auth::soft_delete_user(s, admin, novo); }, {{"user.delete", "novo2", by, org}}},
        {"a refused change", [&](Session& s) { auth::soft_delete_user(s, admin, ids_.admin); }, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        try {
            in_session(step.run);
        } catch (const PermissionError&) {
            // the refused step: its unit of work rolled back with whatever it wrote
        }
        const auto got = written();
        // Stops the test on a wrong number of entries, since the loop below uses one index for
        // both lists.
        ASSERT_EQ(got.size(), step.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].action, step.expected[i].action);
            EXPECT_EQ(got[i].detail, step.expected[i].detail);
            EXPECT_EQ(got[i].user_id, step.expected[i].user_id);
            EXPECT_EQ(got[i].organization_id, step.expected[i].organization_id);
            // Looks for the PINs typed in the steps, wrong and new ones alike, in the text of each
            // entry.
            for (const char* pin : {"0000", "5555", "9876"}) EXPECT_EQ(got[i].detail.find(pin), std::string::npos);
        }
    }
    // The role change reads back as the two roles.
    const auto role = tavrin::services::audit::parse_role_change("novo:cashier>manager");
    // The text is the same as the one the role step wrote, so writer and parser are held to one
    // format.
    ASSERT_TRUE(role);
    EXPECT_EQ(role->username, "novo");
    EXPECT_EQ(role->old_role, "cashier");
    EXPECT_EQ(role->new_role, "manager");
}

TEST_P(AuthTest, CreateUserChecksInOrderAndStoresTrimmedValues) {
    const SessionUser no_rights = actor(ids_.manager, ids_.org_a, "manager");
    const SessionUser admin = admin_a();
    struct Case {
        const SessionUser* actor;
        auth::NewUser user;
        std::string expected;
    };
    // Role 0 does not exist and stands in every case, yet only the last one may answer
    // "value:role", once everything before it is in order. In the same way the first case also
    // names a foreign organisation, but the missing right is reported.
    const std::vector<Case> cases = {
        {&no_rights, {ids_.org_b, 0, "", "", ""}, "perm:manage_users"},
        {&admin, {ids_.org_b, 0, "", "", ""}, "perm:org"},
        {&admin, {ids_.org_a, 0, "  ", "x", "1234"}, "value:required"},
        {&admin, {ids_.org_a, 0, "neo", "x", " \t "}, "value:required"},
        {&admin, {ids_.org_a, 0, " caixa ", "x", "1234"}, "value:username_taken"},
        {&admin, {ids_.org_a, 0, "boss_b", "x", "1234"}, "value:username_taken"},  // held in another organisation
        {&admin, {ids_.org_a, 0, "neo", "x", "1234"}, "value:role"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of([&](Session& s) { auth::create_user(s, *c.actor, c.user); }), c.expected) << c.user.username;
    }

    // Name and PIN come with blanks around them and the display name is nothing but blanks, so one
    // call shows both the trimming and the fallback of the display name to the user name.
    const Record made = in_session([&](Session& s) {
        return auth::create_user(s, admin, {ids_.org_a, ids_.role_cashier, "  neo ", "   ", " 5678 "});
    });
    EXPECT_EQ(made.get_text("username"), "neo");
    EXPECT_EQ(made.get_text("display_name"), "neo");
    EXPECT_TRUE(made.get_bool("is_active"));
    EXPECT_FALSE(made.get_bool("is_default"));
    EXPECT_EQ(made.get_int("organization_id"), ids_.org_a);
    EXPECT_EQ(made.get_int("role_id"), ids_.role_cashier);
    EXPECT_TRUE(sign_in("neo", "5678"));
    // The PIN was trimmed when it was stored, but what is typed at sign-in is not, so the text
    // given at creation does not work with its blanks.
    EXPECT_FALSE(sign_in("neo", " 5678 "));

    const Record named = in_session([&](Session& s) {
        return auth::create_user(s, admin, {ids_.org_a, ids_.role_cashier, "trin", " Trin Ity ", "1111"});
    });
    EXPECT_EQ(named.get_text("display_name"), "Trin Ity");

    // A soft-deleted user keeps its name.
    in_session([&](Session& s) { tavrin::db::soft_delete(s, models::user(), made.id()); });
    EXPECT_EQ(code_of([&](Session& s) { auth::create_user(s, admin, {ids_.org_a, ids_.role_cashier, "neo", "", "1"}); }),
              "value:username_taken");
}

TEST_P(AuthTest, UpdateUserChecksInOrder) {
    const SessionUser no_rights = actor(ids_.manager, ids_.org_a, "manager");
    const SessionUser admin = admin_a();
    const SessionUser admin_b = admin_of_b();
    struct Case {
        const SessionUser* actor;
        std::int64_t user;
        auth::UserChanges changes;
        std::string expected;
    };
    // The changes are user name, display name, role, new PIN and active flag, in that order. As in
    // the creation test, role 0 runs through all the cases and is reported once the checks before
    // it pass.
    const std::vector<Case> cases = {
        {&no_rights, 424242, {"", {}, 0, {}, true}, "perm:manage_users"},
        {&admin, 424242, {"", {}, 0, {}, true}, "value:not_found"},
        {&admin_b, ids_.cashier, {"", {}, 0, {}, true}, "perm:org"},
        {&admin, ids_.cashier, {" ", {}, 0, {}, true}, "value:required"},
        {&admin, ids_.cashier, {"gerente", {}, 0, {}, true}, "value:username_taken"},
        {&admin, ids_.cashier, {"caixa", {}, 0, {}, true}, "value:role"},  // its own name is not taken
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of([&](Session& s) { auth::update_user(s, *c.actor, c.user, c.changes); }), c.expected)
            << c.changes.username;
    }
    // Kept for comparison: the next update passes a PIN of blanks, which must leave this exact
    // text, salt included.
    const std::string old_digest = user_row(ids_.cashier).get_text("pin_hash");

    // A PIN of blanks keeps the old one; no display name falls back to the user name.
    Record changed = in_session([&](Session& s) {
        return auth::update_user(s, admin, ids_.cashier, {" till1 ", std::nullopt, ids_.role_manager, "   ", true});
    });
    EXPECT_EQ(changed.get_text("username"), "till1");
    EXPECT_EQ(changed.get_text("display_name"), "till1");
    EXPECT_EQ(changed.get_int("role_id"), ids_.role_manager);
    EXPECT_EQ(changed.get_text("pin_hash"), old_digest);
    // Signing in with the new name and the old PIN shows that the rename kept the PIN and that the
    // new role is read from the row.
    auto signed_in = sign_in("till1", "1234");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->role_code, "manager");

    // A new PIN (trimmed) replaces it; deactivation ends sign-in, also for a built-in account.
    changed = in_session([&](Session& s) {
        return auth::update_user(s, admin, ids_.cashier, {"till1", " Till One ", ids_.role_cashier, " 9876 ", false});
    });
    EXPECT_EQ(changed.get_text("display_name"), "Till One");
    EXPECT_FALSE(changed.get_bool("is_active"));
    // The flag of a built-in account survives the update. Such an account cannot be deleted, so
    // switching it off is the way to close it.
    EXPECT_TRUE(changed.get_bool("is_default"));
    EXPECT_FALSE(sign_in("till1", "9876"));
    in_session([&](Session& s) {
        // Switches the account on again with no PIN given, so the PIN from the previous update
        // must be the one that works, and no longer the seeded one.
        auth::update_user(s, admin, ids_.cashier, {"till1", std::nullopt, ids_.role_cashier, std::nullopt, true});
    });
    EXPECT_TRUE(sign_in("till1", "9876"));
    EXPECT_FALSE(sign_in("till1", "1234"));
}

TEST_P(AuthTest, SoftDeleteUserChecksInOrder) {
    const SessionUser no_rights = actor(ids_.manager, ids_.org_a, "manager");
    const SessionUser admin = admin_a();
    const SessionUser admin_b = admin_of_b();
    // An administrator by role but without the default flag, so this user can be deleted and can
    // reach the check against deleting oneself.
    const std::int64_t plain = in_session([&](Session& s) { return add_user(s, ids_.org_a, ids_.role_admin, "plain"); });
    const PermissionSet plain_rights = {"sell", "manage_users"};
    const SessionUser plain_actor = actor(plain, ids_.org_a, "admin", plain_rights);
    // Stores the same rights that the signed-in copy claims, because the service looks at the
    // stored ones too.
    in_session([&](Session& s) { auth::set_user_permissions(s, admin, plain, plain_rights); });

    struct Case {
        const SessionUser* actor;
        std::int64_t user;
        std::string expected;
    };
    // plain_actor holds fewer rights than the seeded administrator, yet the answer is
    // "default_user": that check comes before the comparison of rights.
    for (const Case& c : std::vector<Case>{{&no_rights, 424242, "perm:manage_users"},
                                           {&admin, 424242, "value:not_found"},
                                           {&admin_b, ids_.cashier, "perm:org"},
                                           {&admin, ids_.cashier, "perm:default_user"},  // even for an administrator
                                           {&plain_actor, ids_.admin, "perm:default_user"},
                                           {&plain_actor, plain, "perm:self"}}) {
        EXPECT_EQ(code_of([&](Session& s) { auth::soft_delete_user(s, *c.actor, c.user); }), c.expected);
    }

    EXPECT_EQ(code_of([&](Session& s) { auth::soft_delete_user(s, admin, plain); }), "");
    const Record row = user_row(plain);
    EXPECT_FALSE(row.is_null("deleted_at"));
    // Deletion clears the active flag as well, so the user is shut out by either mark.
    EXPECT_FALSE(row.get_bool("is_active"));
    EXPECT_EQ(permission_rows(plain).size(), 11u);  // its permission rows stay
    EXPECT_FALSE(sign_in("plain", "1234"));
    // A deleted user counts as missing, so a second deletion is an error and not a silent success.
    EXPECT_EQ(code_of([&](Session& s) { auth::soft_delete_user(s, admin, plain); }), "value:not_found");
}

TEST_P(AuthTest, NobodyChangesTheirOwnRightsAndTheLastAdministratorStays) {
    const SessionUser admin = admin_a();
    // One's own role, active flag and permissions are someone else's to change; name and PIN are not.
    struct Case {
        std::function<void(Session&)> fn;
        std::string expected;
    };
    // A manager holding every right (so none of the administrator's exceeds its own) is no
    // administrator: it does not count as the one who stays.
    const PermissionSet every(tavrin::domain::ALL_PERMISSIONS.begin(), tavrin::domain::ALL_PERMISSIONS.end());
    // Gives the manager every right as stored rows. Otherwise the cases below would end in
    // "beyond_own_rights" and not reach the check for the last administrator.
    in_session([&](Session& s) { auth::set_user_permissions(s, admin, ids_.manager, every); });
    // Without this the deletion below would stop at "default_user", which is checked earlier.
    set_field(ids_.admin, "is_default", false);
    const SessionUser boss = actor(ids_.manager, ids_.org_a, "manager", every);
    // The first three cases have the administrator act on their own account, the other four have
    // the manager do it. One of the latter leaves the administrator "sell" and manage_users and is
    // refused all the same, so manage_users alone does not make an administrator. Position
    // matters: the case at index 3, the demotion, is run again further down.
    const std::vector<Case> refused = {
        {[&](Session& s) { auth::update_user(s, admin, ids_.admin, {"admin", {}, ids_.role_manager, {}, true}); }, "perm:self"},
        {[&](Session& s) { auth::update_user(s, admin, ids_.admin, {"admin", {}, ids_.role_admin, {}, false}); }, "perm:self"},
        {[&](Session& s) { auth::set_user_permissions(s, admin, ids_.admin, {"sell"}); }, "perm:self"},
        // Someone else with the right still cannot leave the shop without an administrator.
        {[&](Session& s) { auth::update_user(s, boss, ids_.admin, {"admin", {}, ids_.role_manager, {}, true}); }, "value:last_admin"},
        {[&](Session& s) { auth::update_user(s, boss, ids_.admin, {"admin", {}, ids_.role_admin, {}, false}); }, "value:last_admin"},
        {[&](Session& s) { auth::set_user_permissions(s, boss, ids_.admin, {"sell", "manage_users"}); }, "value:last_admin"},
        {[&](Session& s) { auth::soft_delete_user(s, boss, ids_.admin); }, "value:last_admin"},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(code_of(refused[i].fn), refused[i].expected) << i;
    // The refused calls changed nothing: still active, same role and no permission rows.
    const Record row = user_row(ids_.admin);
    EXPECT_TRUE(row.get_bool("is_active"));
    EXPECT_EQ(row.get_int("role_id"), ids_.role_admin);
    EXPECT_TRUE(permission_rows(ids_.admin).empty());
    // The same role and active flag are passed along unchanged, so only the display name and the
    // PIN differ, and the check on changing oneself lets that through.
    EXPECT_EQ(code_of([&](Session& s) { auth::update_user(s, admin, ids_.admin, {"admin", "Boss", ids_.role_admin, "5555", true}); }), "");
    EXPECT_TRUE(sign_in("admin", "5555"));

    // An inactive or stripped administrator does not count; a second active one does.
    const std::int64_t second = in_session([&](Session& s) { return add_user(s, ids_.org_a, ids_.role_admin, "second"); });
    // The second administrator has the role but just the right to sell, so the shop would still be
    // left without anyone able to manage it.
    in_session([&](Session& s) { auth::set_user_permissions(s, admin, second, {"sell"}); });
    EXPECT_EQ(code_of(refused[3].fn), "value:last_admin");
    // These two rights are enough for the second administrator to count, and the same demotion now
    // goes through.
    in_session([&](Session& s) { auth::set_user_permissions(s, admin, second, {"manage_users", "manage_settings"}); });
    EXPECT_EQ(code_of(refused[3].fn), "");
    EXPECT_EQ(user_row(ids_.admin).get_int("role_id"), ids_.role_manager);
}

// Managing users is no way to more rights: a clerk given manage_users and a cashier's rights
// grants no role or right beyond its own, and changes (PIN included), deletes or promotes no
// user whose rights exceed its own; within its own rights it still manages users.
TEST_P(AuthTest, GrantsAndChangesStayWithinTheActorsOwnRights) {
    // A cashier's rights plus manage_users. What the clerk may grant, and whom the clerk may
    // change, is measured against this set.
    const PermissionSet clerk_rights = {"sell", "view_own_sales", "basic_return", "manage_users"};
    const std::int64_t clerk_id = in_session([&](Session& s) {
        // The role is a manager's, but the stored rows cut it down to the clerk's rights; the rows
        // must win over the role.
        const std::int64_t id = add_user(s, ids_.org_a, ids_.role_manager, "clerk");
        auth::set_user_permissions(s, admin_a(), id, clerk_rights);
        return id;
    });
    const std::int64_t other_admin = in_session([&](Session& s) { return add_user(s, ids_.org_a, ids_.role_admin, "other"); });
    // The signed-in copy claims more than is stored: the stored rights bound the grants.
    const SessionUser clerk = actor(clerk_id, ids_.org_a, "admin");
    // Holds every known right, so giving it to the cashier goes beyond what the clerk has.
    const PermissionSet every(tavrin::domain::ALL_PERMISSIONS.begin(), tavrin::domain::ALL_PERMISSIONS.end());
    struct Case {
        const char* what;
        std::function<void(Session&)> fn;
        std::string expected;
    };
    // Taking rights away is refused as well when the user holds more than the clerk, as in
    // stripping an administrator. One excess right is enough for a refusal: "void_refund" is
    // missing from the clerk's set although "sell" is in it.
    const std::vector<Case> cases = {
        {"create an administrator", [&](Session& s) { auth::create_user(s, clerk, {ids_.org_a, ids_.role_admin, "neo", "", "1111"}); }, "perm:beyond_own_rights"},
        {"create a manager", [&](Session& s) { auth::create_user(s, clerk, {ids_.org_a, ids_.role_manager, "neo", "", "1111"}); }, "perm:beyond_own_rights"},
        {"give a cashier every right", [&](Session& s) { auth::set_user_permissions(s, clerk, ids_.cashier, every); }, "perm:beyond_own_rights"},
        {"give a cashier one right more", [&](Session& s) { auth::set_user_permissions(s, clerk, ids_.cashier, {"sell", "void_refund"}); }, "perm:beyond_own_rights"},
        {"make a cashier an administrator", [&](Session& s) { auth::update_user(s, clerk, ids_.cashier, {"caixa", {}, ids_.role_admin, {}, true}); }, "perm:beyond_own_rights"},
        {"reset the administrator's PIN", [&](Session& s) { auth::update_user(s, clerk, ids_.admin, {"admin", {}, ids_.role_admin, "0000", true}); }, "perm:beyond_own_rights"},
        {"rename a manager", [&](Session& s) { auth::update_user(s, clerk, ids_.manager, {"boss", {}, ids_.role_manager, {}, true}); }, "perm:beyond_own_rights"},
        {"strip an administrator", [&](Session& s) { auth::set_user_permissions(s, clerk, other_admin, {"sell"}); }, "perm:beyond_own_rights"},
        {"delete an administrator", [&](Session& s) { auth::soft_delete_user(s, clerk, other_admin); }, "perm:beyond_own_rights"},
        // Within its own rights.
        {"create a cashier", [&](Session& s) { auth::create_user(s, clerk, {ids_.org_a, ids_.role_cashier, "neo", "", "1111"}); }, ""},
        {"reset a cashier's PIN", [&](Session& s) { auth::update_user(s, clerk, ids_.cashier, {"caixa", {}, ids_.role_cashier, "2222", true}); }, ""},
        {"cut a cashier to selling", [&](Session& s) { auth::set_user_permissions(s, clerk, ids_.cashier, {"sell"}); }, ""},
    };
    // The cases share one database and run in order, so the allowed ones at the end start from
    // rows the refused ones must have left alone.
    for (const Case& c : cases) EXPECT_EQ(code_of(c.fn), c.expected) << c.what;
    // The old PIN still works and the one from the refused reset does not. The checks after it
    // cover the other refused changes and then the two new PINs the clerk was allowed to set.
    EXPECT_TRUE(sign_in("admin", "1234"));
    EXPECT_FALSE(sign_in("admin", "0000"));
    EXPECT_EQ(user_row(ids_.cashier).get_int("role_id"), ids_.role_cashier);
    EXPECT_TRUE(user_row(other_admin).is_null("deleted_at"));
    EXPECT_TRUE(sign_in("caixa", "2222"));
    EXPECT_TRUE(sign_in("neo", "1111"));
}

TEST_P(AuthTest, ARevokedRightTakesEffectAtTheNextAction) {
    in_session([&](Session& s) { tavrin::testing::add_currencies(s); });
    const SessionUser admin = admin_a();
    // A role whose code has no default rights, so moving the cashier to it takes "sell" away
    // without touching any permission row.
    const std::int64_t no_sell = in_session([&](Session& s) { return add_role(s, "guest"); });
    // Taken once, before any right is withdrawn, and not renewed: this is the state of a till
    // whose user stays signed in.
    const auto cashier = sign_in("caixa", "1234");
    ASSERT_TRUE(cashier);
    // Makes a function that writes one change to the cashier's row. The change is captured by
    // value because the function runs later, when the argument is gone.
    auto set = [&](tavrin::db::Record change) {
        return [this, change](Session& s) { tavrin::db::update(s, models::user(), ids_.cashier, change); };
    };
    struct Revocation {
        std::function<void(Session&)> revoke, restore;
    };
    // The signed-in copy still says "sell" each time; the stored user says otherwise.
    const std::vector<Revocation> revocations = {
        {[&](Session& s) { auth::set_user_permissions(s, admin, ids_.cashier, {"view_own_sales"}); },
         [&](Session& s) { models::clear_user_permissions(s, ids_.cashier); }},
        {set(Record{{"is_active", false}}), set(Record{{"is_active", true}})},
        {set(Record{{"role_id", no_sell}}), set(Record{{"role_id", ids_.role_cashier}})},
        {[&](Session& s) { tavrin::db::soft_delete(s, models::user(), ids_.cashier); },
         [&](Session& s) { s.execute("UPDATE users SET deleted_at = NULL, is_active = ? WHERE id = ?", {true, ids_.cashier}); }},
    };
    auto open = [&](Session& s) { tavrin::services::shifts::open_shift(s, *cashier, 0); };
    for (std::size_t i = 0; i < revocations.size(); ++i) {
        in_session(revocations[i].revoke);
        // The service reports the missing right in all four cases, whether rights, active flag,
        // role or the user itself were taken away.
        EXPECT_EQ(code_of(open), "perm:sell") << i;
        // Undone before the next round, so each refusal has a single cause.
        in_session(revocations[i].restore);
    }
    // With everything restored the same signed-in copy works again, which shows that the refusals
    // came from the stored user and that none of them left a shift open.
    EXPECT_EQ(code_of(open), "");
}

// Two administrators, each on a till of their own, take the other out at the same moment. Each
// unit of work reads before either writes; one change must be refused, on every backend. On the
// server both run at once on two engines of one database (a plain read of the administrators
// would let both pass); SQLite's write lock runs them one after the other.
TEST_P(AuthTest, TwoAdministratorsTakingEachOtherOutAtOnceLeaveOne) {
    const std::int64_t a = in_session([&](Session& s) { return add_user(s, ids_.org_a, ids_.role_admin, "ana"); });
    const std::int64_t b = in_session([&](Session& s) { return add_user(s, ids_.org_a, ids_.role_admin, "bea"); });
    // The fixture's administrator is out of the way: these two are the shop's only ones.
    set_field(ids_.admin, "is_active", false);
    // Neither user has permission rows, so both act with the full defaults of an administrator.
    const SessionUser actor_a = actor(a, ids_.org_a, "admin");
    const SessionUser actor_b = actor(b, ids_.org_a, "admin");
    using Change = std::function<void(Session&, const SessionUser&, std::int64_t, const std::string&)>;
    // The four ways to lose an administrator. Each must hold under competition, so each gets a
    // round of its own with fresh rows.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"demote", [&](Session& s, const SessionUser& by, std::int64_t who, const std::string& name) {
             auth::update_user(s, by, who, {name, {}, ids_.role_manager, {}, true});
         }},
        {"deactivate", [&](Session& s, const SessionUser& by, std::int64_t who, const std::string& name) {
             auth::update_user(s, by, who, {name, {}, ids_.role_admin, {}, false});
         }},
        {"strip", [&](Session& s, const SessionUser& by, std::int64_t who, const std::string&) {
             auth::set_user_permissions(s, by, who, {"sell"});
         }},
        {"delete", [&](Session& s, const SessionUser& by, std::int64_t who, const std::string&) {
             auth::soft_delete_user(s, by, who);
         }},
    };
    // Stands for the second till: its own engine on the same database, so the two units of work
    // share no connection.
    const auto second_engine = database().open_engine();
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        in_session([&](Session& s) {
            // Undoes the previous round, in which one of the two was demoted, switched off,
            // stripped or deleted, so each round starts with two full administrators.
            s.execute("UPDATE users SET role_id = ?, is_active = ?, deleted_at = NULL WHERE id IN (?, ?)",
                      {ids_.role_admin, true, a, b});
            tavrin::db::models::clear_user_permissions(s, a);
            tavrin::db::models::clear_user_permissions(s, b);
        });
        // Empty means that the change went through. Each run writes its own element, and both are
        // read only after the threads have been joined, so no lock is needed.
        std::string outcome[2];
        // Run 0 lets ana act on bea, and run 1 the other way round. both_read is null when the
        // runs follow one another.
        auto run = [&](int i, tavrin::db::Engine& engine, std::barrier<>* both_read) {
            const SessionUser& by = i == 0 ? actor_a : actor_b;
            const std::int64_t other = i == 0 ? b : a;
            try {
                tavrin::db::session_scope(engine, [&](Session& s) {
                    (void)tavrin::db::select(s, models::user(), "organization_id = ?", {ids_.org_a}, "id");
                    // Holds each thread until both have read, so neither change can be committed
                    // before the other unit of work has begun. Without it one thread could finish
                    // first and the conflict would seldom occur.
                    if (both_read != nullptr) both_read->arrive_and_wait();
                    change(s, by, other, other == a ? "ana" : "bea");
                });
            } catch (const auth::AuthError& e) {
                // Kept without the "value:" prefix that code_of adds, which is why the comparison
                // below says "last_admin".
                outcome[i] = e.code();
            } catch (const PermissionError& e) {
                outcome[i] = "perm:" + e.code();
            } catch (const std::exception& e) {
                // An exception that leaves a thread ends the whole program, so even a database
                // error is turned into text, which the checks below then report.
                outcome[i] = std::string("error: ") + e.what();
            }
        };
        // The barrier waits for two arrivals, so it is of use only with two threads; in runs one
        // after the other the first would wait for ever.
        if (on_server()) {
            std::barrier<> both_read(2);
            std::thread first(run, 0, std::ref(engine()), &both_read);
            std::thread second(run, 1, std::ref(*second_engine), &both_read);
            first.join();
            second.join();
        } else {
            run(0, engine(), nullptr);
            run(1, *second_engine, nullptr);
        }
        // The later one finds no other administrator left, or (when the first had committed
        // before its own rights were read) no right of its own left to change users with.
        std::vector<std::string> got{outcome[0], outcome[1]};
        // An empty text sorts first, so got[0] is the success and got[1] the refusal, whichever
        // run won. If both succeeded, got[1] would be empty and the check after it would fail; if
        // both failed, the ASSERT stops the test.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got[0], "") << got[1];
        EXPECT_TRUE(got[1] == "last_admin" || got[1] == "perm:manage_users" || got[1] == "perm:beyond_own_rights")
            << got[1];
        const auto left = in_session([&](Session& s) {
            // Counts those of the two who kept role, active flag and rights; a stripped user is
            // recognised by having permission rows at all. The result must be exactly 1, so the
            // winner's change was stored and the loser's was not.
            return s.query_one(
                "SELECT COUNT(*) FROM users u WHERE u.id IN (?, ?) AND u.role_id = ? AND u.is_active = ? AND"
                " u.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM user_permissions p WHERE p.user_id = u.id)",
                {a, b, ids_.role_admin, true});
        });
        EXPECT_EQ(left->get_int(0), 1);
    }
}

// A typed name matches a user by one rule on every backend, whatever the database's own
// comparison would take: case and Latin accents fold, blanks and control characters at the
// ends go; an invisible or fullwidth character makes another name.
TEST_P(AuthTest, UserNamesMatchByOneRuleOnEveryBackend) {
    const SessionUser admin = admin_a();
    // Names are given as UTF-8 bytes. Some literals are split in two because a hex escape takes in
    // every hex digit that follows, and the "d" of "dmin" is one.
    const std::vector<std::pair<std::string, bool>> spellings = {
        {"Admin", true},           {" ADMIN\t", true},       {"\xc3\xa1" "dmin", true} /* ádmin */,
        {"\xc3\x81" "DMIN", true} /* ÁDMIN */,                  {"admin\x01", true},
        {"admin\xe2\x80\x8b", false} /* U+200B */,         {"\xef\xbd\x81" "dmin", false} /* fullwidth a */,
        {"ad min", false},         {"admi", false},
    };
    for (const auto& [typed, matches] : spellings) {
        const auto user = sign_in(typed, "1234");
        // The PIN is right for each spelling, so the outcome depends on the name alone.
        EXPECT_EQ(user.has_value(), matches) << typed;
        if (user) {
            EXPECT_EQ(user->id, ids_.admin) << typed;
        }
    }
    // Supervisor approval finds its user by the same rule as sign-in: case and accent are ignored,
    // while an invisible character makes the name unknown.
    EXPECT_TRUE(in_session([&](Session& s) { return auth::verify_supervisor(s, ids_.org_a, "GERENTE", "1234", "discount_beyond_limit"); }));
    EXPECT_TRUE(in_session([&](Session& s) { return auth::verify_supervisor(s, ids_.org_a, "G\xc3\xa9" "rente", "1234", "discount_beyond_limit"); }));
    EXPECT_FALSE(in_session([&](Session& s) { return auth::verify_supervisor(s, ids_.org_a, "gerente\xe2\x80\x8b", "1234", "discount_beyond_limit"); }));
    // A name matching another user's by the rule is taken, so a typed name stands for one user.
    for (const char* taken : {"CAIXA", "C\xc3\xa1" "ixa", "admin"}) {
        // Uniqueness has to follow the same folding as sign-in; if "CAIXA" could be created beside
        // "caixa", a typed name would fit two users.
        EXPECT_EQ(code_of([&](Session& s) { auth::create_user(s, admin, {ids_.org_a, ids_.role_cashier, taken, "", "1"}); }),
                  "value:username_taken")
            << taken;
    }
    EXPECT_EQ(code_of([&](Session& s) {
                  auth::update_user(s, admin, ids_.cashier, {"Gerente", {}, ids_.role_cashier, {}, true});
              }),
              "value:username_taken");
    // Renaming a user to another case of its own name is no clash.
    EXPECT_EQ(code_of([&](Session& s) {
                  auth::update_user(s, admin, ids_.cashier, {"Caixa", {}, ids_.role_cashier, {}, true});
              }),
              "");
    // The stored name is now "Caixa", and the old spelling still finds the same user.
    EXPECT_EQ(sign_in("caixa", "1234")->id, ids_.cashier);
}

// Once the wait has grown for a user, no spelling of the name escapes it: a spelling either
// stands for the user and waits as long, or stands for nobody and the right PIN fails there.
TEST_P(AuthTest, EverySpellingOfAUserIsHeldByThatUsersWait) {
    const tavrin::testing::PinClock clock;
    // More failures than are free, so a real wait has built up. They are recorded directly,
    // without eight sign-ins.
    for (int i = 0; i < 8; ++i) in_session([](Session& s) { tavrin::services::pin_throttle::record_failure(s, "gerente"); });
    const auto user_wait = in_session([](Session& s) { return tavrin::services::pin_throttle::wait_for(s, "gerente"); });
    // Eight failures give a wait of eight seconds. The test stops if this is off, because with a
    // wait of 0 the comparisons below would prove nothing.
    ASSERT_EQ(user_wait, std::chrono::seconds(8));
    // A mix of spellings that fold to the user's name and others that do not, with invisible,
    // fullwidth and control characters at either end. The loop asks the service which is which, so
    // the list needs no expected answers.
    const std::vector<std::string> spellings = {
        "gerente", "GERENTE", " Gerente ", "g\xc3\xa9" "rente", "G\xc3\x89RENTE", "gerente\xe2\x80\x8b",
        "\xef\xbd\x87" "erente", "gerente\x01", "\x01gerente", "gerente\xef\xbb\xbf", "GERENTE\xcc\x81",
    };
    for (const std::string& typed : spellings) {
        const auto attempt = in_session([&](Session& s) { return auth::throttled_sign_in(s, typed, "1234", "en"); });
        EXPECT_FALSE(attempt.user) << typed;
        // Uses the service's own lookup, the one that decides whom a typed name stands for, so
        // this check follows the rule if it changes.
        const bool is_user = in_session([&](Session& s) {
            auto found = auth::find_user_by_name(s, typed);
            return found && found->id() == ids_.manager;
        });
        if (is_user) {
            // Equal for each matching spelling, although earlier rounds have already tried to sign
            // in: an attempt during the wait neither shortens nor lengthens it.
            EXPECT_EQ(attempt.wait, user_wait) << typed;
            EXPECT_EQ(in_session([&](Session& s) { return tavrin::services::pin_throttle::wait_for(s, typed); }), user_wait)
                << typed;
        }
        // The supervisor prompt's path: the same wait, or nobody.
        const bool approved = in_session([&](Session& s) {
            // The wait is asked for before the PIN is looked at. In the other order the right PIN
            // would be accepted while the name is still held.
            if (tavrin::services::pin_throttle::wait_for(s, typed).count() > 0) return false;
            return auth::verify_supervisor(s, ids_.org_a, typed, "1234", "discount_beyond_limit").has_value();
        });
        // The PIN is right, so approval could come only through a spelling that finds the user and
        // yet has no wait.
        EXPECT_FALSE(approved) << typed;
    }
}

// Tests written with TEST_P do not run until their suite is instantiated; this line does so for
// all of the AuthTest tests above.
TAVRIN_DB_TEST_SUITE(AuthTest);

}  // namespace
