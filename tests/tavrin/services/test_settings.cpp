/*
 * Checks the stored settings: plain key and value pairs, the interface preferences built on them,
 * and the organisation's profile. Profile changes go through update_organization, which takes the
 * acting user, the caller's record and the changes, given either as a field map or as a typed
 * OrganizationChanges. The tests compare what the call returns, what the caller's record holds
 * afterwards and what a new read of the row gives. Those tests add an organisation first, because
 * the acting user is created for its id.
 */
#include "tavrin/services/settings.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/sync/outbox.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tavrin;
namespace settings = tavrin::services::settings;
namespace models = tavrin::db::models;
using db::Record;
using db::Session;
using utils::Decimal;
namespace tt = tavrin::testing;

// The logo gives the clearing test an image to remove. Other columns keep their defaults, and the
// discount tests depend on two of them: 5 for the cashier and 30 for the manager.
Record add_org(Session& s, const std::string& name) {
    return db::insert(s, models::organization(), Record{{"name", name}, {"logo_path", std::string("logo.png")}});
}

// Adds nothing to DbTest, but gives these tests a suite name of their own to be instantiated under
// at the end.
class SettingsTest : public tavrin::testing::DbTest {};

TEST_P(SettingsTest, GetSettingTellsMissingFromEmpty) {
    in_session([](Session& s) {
        settings::set_setting(s, "pos.empty", "");
        struct Case {
            const char* key;
            const char* def;
            const char* want;
        } cases[] = {
            {"pos.missing", "", ""},
            {"pos.missing", "x", "x"},
            {"pos.empty", "x", ""},  // a stored empty value is not replaced by the default
        };
        for (const auto& c : cases) {
            EXPECT_EQ(settings::get_setting(s, c.key, c.def), c.want) << c.key << " / " << c.def;
        }
        // Without a default the answer for a missing key is empty, the same as for a stored empty
        // value. A caller who must tell them apart has to pass a default.
        EXPECT_EQ(settings::get_setting(s, "pos.missing"), "");
    });
}

TEST_P(SettingsTest, SetSettingTwiceKeepsOneRow) {
    in_session([](Session& s) {
        settings::set_setting(s, "documents.page", "A4");
        settings::set_setting(s, "documents.page", "A5");
        EXPECT_EQ(settings::get_setting(s, "documents.page"), "A5");
        // An empty condition selects the whole table, so this proves that the second call replaced
        // the value instead of adding a row.
        EXPECT_EQ(db::select(s, models::app_setting(), "", {}).size(), 1u);
    });
    // And it survives the commit.
    in_session([](Session& s) { EXPECT_EQ(settings::get_setting(s, "documents.page", "?"), "A5"); });
}

TEST_P(SettingsTest, InterfacePreferencesReadAndStoreNormalised) {
    in_session([](Session& s) {
        // Nothing is stored yet, so these are the built-in defaults.
        EXPECT_EQ(settings::get_ui_language(s), "pt");
        EXPECT_EQ(settings::get_ui_theme(s), "coastal");
        EXPECT_EQ(settings::get_ui_color_mode(s), "light");

        settings::set_ui_language(s, "en");
        EXPECT_EQ(settings::get_ui_language(s), "en");

        // Stored by someone else: read through the palette table and the mode rule.
        settings::set_setting(s, "ui.theme", "neon");
        // Written with set_setting, which does not normalise, so the clean-up has to happen on
        // reading: spaces are trimmed and case is lowered, while the unknown palette "neon" reads
        // as "coastal".
        settings::set_setting(s, "ui.color_mode", " Dark ");
        EXPECT_EQ(settings::get_ui_theme(s), "coastal");
        EXPECT_EQ(settings::get_ui_color_mode(s), "dark");

        struct Case {
            const char* given;
            const char* want;
        };
        // The setters return the value they settled on. Reading the raw key with get_setting shows
        // that the normalised value was stored and not just corrected on the way out.
        for (const Case& c : {Case{"ember", "ember"}, Case{"neon", "coastal"}, Case{"", "coastal"}}) {
            EXPECT_EQ(settings::set_ui_theme(s, c.given), c.want) << c.given;
            EXPECT_EQ(settings::get_setting(s, "ui.theme"), c.want) << c.given;
        }
        // "SYSTEM" is lowered to a known mode, while "bright" is unknown and falls back to
        // "light".
        for (const Case& c : {Case{"SYSTEM", "system"}, Case{"bright", "light"}, Case{"dark", "dark"}}) {
            EXPECT_EQ(settings::set_ui_color_mode(s, c.given), c.want) << c.given;
            EXPECT_EQ(settings::get_setting(s, "ui.color_mode"), c.want) << c.given;
        }
    });
}

TEST_P(SettingsTest, GetOrganizationSkipsDeletedRows) {
    in_session([](Session& s) {
        EXPECT_FALSE(settings::get_organization(s));
        // While both rows are live the one added first is returned. Deleting it moves the answer
        // to the second, and deleting that one leaves an empty optional, as before any row
        // existed.
        Record first = add_org(s, "First");
        Record second = add_org(s, "Second");
        EXPECT_EQ(settings::get_organization(s)->id(), first.id());
        db::soft_delete(s, models::organization(), first.id());
        EXPECT_EQ(settings::get_organization(s)->id(), second.id());
        db::soft_delete(s, models::organization(), second.id());
        EXPECT_FALSE(settings::get_organization(s));
    });
}

TEST_P(SettingsTest, UpdateOrganizationExpiryPolicy) {
    in_session([](Session& s) {
        Record org = add_org(s, "Shop");
        const auto user = tt::stored_user_of_org(s, org.id());
        // The cases share one row and build on each other, so their order matters. Null keeps the
        // "block" set just before it, the unknown "refuse" turns it into "warn", and "block" is
        // set again so that the empty string has something to change.
        struct Case {
            db::Value given;
            const char* want;
        } cases[] = {
            {std::string(" BLOCK "), "block"},
            {std::monostate{}, "block"},  // null leaves it as it was
            {std::string("refuse"), "warn"},
            {std::string("block"), "block"},
            {std::string(""), "warn"},
        };
        for (const auto& c : cases) {
            Record out = settings::update_organization(s, user, org, {{"expiry_sale_policy", c.given}});
            EXPECT_EQ(out.get_text("expiry_sale_policy"), c.want);
            // Reads the row again, so a returned record that was never written would be caught.
            EXPECT_EQ(db::get(s, models::organization(), org.id())->get_text("expiry_sale_policy"), c.want);
        }
    });
}

TEST_P(SettingsTest, UpdateOrganizationClearableAndPlainFields) {
    in_session([](Session& s) {
        Record org = add_org(s, "Shop");
        const auto user = tt::stored_user_of_org(s, org.id());
        // Gives the fields values that the second call can visibly clear or keep. False for
        // tax_inclusive, for instance, must outlast the null sent next.
        settings::update_organization(s, user, org,
                                      {{"phone", std::string("+258 84")},
                                       {"signature_path", std::string("sig.png")},
                                       {"default_tax_rate", Decimal::parse("16.5")},
                                       {"tax_inclusive", false}});
        // Null means different things by field: it removes an image path but leaves the name and
        // tax_inclusive alone. Text such as the phone is cleared with an empty string, and an
        // unknown field name is ignored without an error.
        Record out = settings::update_organization(s, user, org,
                                                   {{"phone", std::string("")},        // cleared
                                                    {"logo_path", std::monostate{}},   // image removed
                                                    {"name", std::monostate{}},        // left alone
                                                    {"tax_inclusive", std::monostate{}},
                                                    {"no_such_field", std::string("x")}});
        Record stored = *db::get(s, models::organization(), org.id());
        EXPECT_EQ(out, stored);
        EXPECT_EQ(org, stored);  // the caller's row is refreshed
        EXPECT_EQ(stored.get_text("phone"), "");
        // A removed image is stored as null, whereas the cleared phone above is an empty string.
        EXPECT_TRUE(stored.is_null("logo_path"));
        // The second call did not mention the signature, so the path from the first one stays.
        EXPECT_EQ(stored.get_opt_text("signature_path"), "sig.png");
        EXPECT_EQ(stored.get_text("name"), "Shop");
        EXPECT_FALSE(stored.get_bool("tax_inclusive"));
        // The rate was given as 16.5 and comes back with four decimal places.
        EXPECT_EQ(stored.get_decimal("default_tax_rate").to_string(), "16.5000");

        // The typed form: an image path given as a value, an empty name group left out.
        settings::OrganizationChanges c;
        c.logo_path = std::optional<std::string>("new.png");
        c.cashier_discount_limit = Decimal(10);
        // The cashier's new limit of 10 is accepted because it stays below the manager's stored
        // 30. Fields not set in the typed form keep their values, so that 30 is still there
        // afterwards.
        settings::update_organization(s, user, org, c);
        EXPECT_EQ(org.get_opt_text("logo_path"), "new.png");
        EXPECT_EQ(org.get_decimal("cashier_discount_limit"), Decimal(10));
        EXPECT_EQ(org.get_decimal("manager_discount_limit"), Decimal(30));
    });
}

TEST_P(SettingsTest, UpdateOrganizationChecksTheActingUser) {
    in_session([](Session& s) {
        Record org = add_org(s, "Shop");
        Record other = add_org(s, "Other");
        // The role is named here because the helper's default user, used elsewhere in this suite,
        // is allowed to change the profile.
        const auto cashier = tt::stored_user_of_org(s, org.id(), "cashier");
        try {
            settings::update_organization(s, cashier, org, {{"name", std::string("X")}});
            FAIL() << "cashier changed the profile";
        } catch (const domain::PermissionError& e) {
            // Both refusals throw PermissionError, so the code tells them apart: "manage_settings"
            // for a missing right, "org" for a user of another organisation.
            EXPECT_EQ(e.code(), "manage_settings");
        }
        try {
            settings::update_organization(s, tt::stored_user_of_org(s, org.id()), other, {{"name", std::string("X")}});
            FAIL() << "changed another organisation";
        } catch (const domain::PermissionError& e) {
            EXPECT_EQ(e.code(), "org");
        }
        // Text given for a yes/no field is an error, unlike an unknown policy word, which falls
        // back to a default.
        EXPECT_THROW(settings::update_organization(s, tt::stored_user_of_org(s, org.id()), org, {{"tax_inclusive", std::string("x")}}),
                     tavrin::Error);
        // After all three refusals both names must be as they were inserted.
        EXPECT_EQ(db::get(s, models::organization(), org.id())->get_text("name"), "Shop");
        EXPECT_EQ(db::get(s, models::organization(), other.id())->get_text("name"), "Other");
    });
}

TEST_P(SettingsTest, UpdateOrganizationQueuesTheRowOnATerminal) {
    // The fixture has no data directory of its own, so this test creates one before it pairs the
    // terminal.
    tavrin::testing::ScopedDataDir data_dir;
    tavrin::testing::make_paired_terminal();
    in_session([](Session& s) {
        Record org = add_org(s, "Shop");
        settings::update_organization(s, tt::stored_user_of_org(s, org.id()), org, {{"name", std::string("Shop 2")}});
        auto pending = sync::fetch_pending(s);
        // The row was inserted and then updated in the same session, yet the outbox holds one
        // entry. The assertion also guards the reads of element 0 below.
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].entity, "organizations");
        EXPECT_EQ(pending[0].public_id, org.get_text("public_id"));
    });
}

// Limits out of 0..100, or a cashier's limit above the manager's (given or stored), are refused
// and leave the row as it was.
TEST_P(SettingsTest, UpdateOrganizationRefusesDiscountLimitsOutOfRange) {
    in_session([](Session& s) {
        Record org = add_org(s, "Shop");
        const auto user = tt::stored_user_of_org(s, org.id());
        // An empty optional means that the limit is not given, so the stored one is used in the
        // comparison. The refused cases must come first because they rely on the stored 5 and 30;
        // the accepted ones overwrite these with 0 and 100, then with 12.5 twice. That last pair
        // also shows that equal limits are allowed.
        struct Case {
            std::optional<const char*> cashier, manager;
            const char* code;  // empty: accepted
        } cases[] = {
            {"-1", std::nullopt, "discount_limit_out_of_range"},
            {std::nullopt, "100.01", "discount_limit_out_of_range"},
            {"31", std::nullopt, "cashier_limit_above_manager"},  // above the stored 30
            {std::nullopt, "4", "cashier_limit_above_manager"},   // below the stored 5
            {"0", "100", ""},
            {"12.5", "12.5", ""},
        };
        for (const auto& c : cases) {
            settings::OrganizationChanges ch;
            if (c.cashier) ch.cashier_discount_limit = Decimal::parse(*c.cashier);
            if (c.manager) ch.manager_discount_limit = Decimal::parse(*c.manager);
            // A valid change travels with the limits. If a refused call still wrote the name, the
            // comparison of the whole row below would show it.
            ch.name = "Changed";
            const Record before = *db::get(s, models::organization(), org.id());
            if (std::string(c.code).empty()) {
                settings::update_organization(s, user, org, ch);
                if (c.cashier) {
                    EXPECT_EQ(org.get_decimal("cashier_discount_limit"), Decimal::parse(*c.cashier));
                }
                continue;
            }
            try {
                settings::update_organization(s, user, org, ch);
                // ADD_FAILURE records the error and lets the remaining cases run, whereas FAIL
                // would return from the callback.
                ADD_FAILURE() << "accepted " << c.cashier.value_or("-") << " / " << c.manager.value_or("-");
            } catch (const tavrin::Error& e) {
                EXPECT_EQ(e.code(), c.code);
            }
            // Compares every field of a newly read row with the copy taken before the call.
            EXPECT_EQ(*db::get(s, models::organization(), org.id()), before);
        }
    });
}

// Needed for the TEST_P cases above to run, since each takes its parameter from the suite's
// instantiation.
TAVRIN_DB_TEST_SUITE(SettingsTest);

}  // namespace
