/*
 * Exercises the payment-method service against a test database: seeding the built-in methods,
 * adding custom ones, switching, deleting, looking up and labelling them. A typical test creates
 * one or two organisations, fills them through ensure_default_methods or list_methods, then works
 * inside a single session and compares returned records with stored rows and the count of changes
 * waiting to sync. Refusals are turned into strings by code_of, so expected errors can sit in
 * tables beside their calls. The second organisation shows that codes, ids and rows of one never
 * leak into the other. Seeding has to come before any lookup by code, because get_by_code creates
 * nothing.
 */
#include "tavrin/services/payments.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/sync/outbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
namespace payments = tavrin::services::payments;
namespace models = tavrin::db::models;
using db::Record;
using db::Session;
using tavrin::testing::make_paired_terminal;
namespace tt = tavrin::testing;

// Callers compare the result as a whole vector, so a wrong order or a duplicate fails as surely as
// a missing code.
std::vector<std::string> codes_of(const std::vector<Record>& rows) { return tt::texts_of(rows, "code"); }

// The code of the error the call raised: a refused value or a denied permission.
std::string code_of(const std::function<void()>& fn) {
    try {
        // A call that raises nothing ends in "none", so a refusal that fails to happen shows up as
        // a mismatch. Exceptions of other types pass through and fail the test.
        fn();
    } catch (const payments::PaymentMethodError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        // The prefix keeps a denied permission apart from a refused value, even if both carried
        // the same code.
        return "permission:" + e.code();
    }
    return "none";
}

// In listing order, which the tests rely on: position i has sort_order 10 * (i + 1), so cash is 10
// and transfer is 70.
const std::vector<std::string> BUILT_IN = {"cash", "card", "mpesa", "emola", "mcash", "mkesh", "transfer"};

class PaymentsTest : public tavrin::testing::DbTest {
protected:
    // The label test writes its language pack under this directory.
    tavrin::testing::ScopedDataDir data_;
};

TEST_P(PaymentsTest, EveryOrganisationGetsTheBuiltInMethodsOnce) {
    make_paired_terminal();
    in_session([](Session& s) {
        const std::int64_t a = tt::add_synced_org(s, "A");
        const std::int64_t b = tt::add_synced_org(s, "B");
        // Nothing has seeded this organisation yet; listing alone must create the built-ins.
        const auto methods = payments::list_methods(s, a);
        ASSERT_EQ(codes_of(methods), BUILT_IN);
        for (std::size_t i = 0; i < methods.size(); ++i) {
            const Record& m = methods[i];
            EXPECT_EQ(m.get_int("sort_order"), static_cast<std::int64_t>(10 * (i + 1))) << m.get_text("code");
            EXPECT_EQ(m.get_bool("opens_drawer"), m.get_text("code") == "cash") << m.get_text("code");
            EXPECT_EQ(m.get_text("name_key"), "common.payment_" + m.get_text("code"));
            EXPECT_TRUE(m.get_bool("is_default"));
            EXPECT_TRUE(m.get_bool("is_active"));
            EXPECT_EQ(m.get_text("custom_name"), "");
        }
        // With the methods in place, both calls must add nothing. The row count of 7 below would
        // expose a second set.
        payments::ensure_default_methods(s, a);
        payments::list_methods(s, a);
        EXPECT_EQ(codes_of(payments::list_methods(s, b)), BUILT_IN);
        EXPECT_EQ(db::select(s, models::payment_method(), "organization_id = ?", {a}).size(), 7u);
        EXPECT_EQ(db::select(s, models::payment_method(), "organization_id = ?", {b}).size(), 7u);
        EXPECT_EQ(sync::pending_count(s), 0);  // each till makes its own

        // A built-in row deleted elsewhere comes back; a switched-off one is not doubled.
        const Record card = payments::get_by_code(s, a, "card").value();
        // Goes straight to the table, since delete_method refuses built-in methods.
        db::soft_delete(s, models::payment_method(), card.id());
        payments::set_method_active(s, tt::stored_user_of_org(s, a), payments::get_by_code(s, a, "mpesa").value().id(), false);
        payments::ensure_default_methods(s, a);
        // The false includes inactive methods; without it mpesa, switched off above, would be
        // missing from the list.
        EXPECT_EQ(codes_of(payments::list_methods(s, a, false)), BUILT_IN);
        const auto again = payments::get_by_code(s, a, "card");
        ASSERT_TRUE(again);
        // The method returns as a new row; the deleted one is not revived.
        EXPECT_NE(again->id(), card.id());
    });
}

// Two tills starting together on one database add the built-in methods once.
TEST_P(PaymentsTest, ConcurrentStartUpsAddTheBuiltInsOnce) {
    // Stored in a session of its own, so that it is visible to the second engine before the race
    // begins.
    const std::int64_t org = in_session([](Session& s) { return tt::add_synced_org(s, "Shop"); });
    auto other_till = database().open_engine();
    // Declared outside the session so it can be joined after that session has ended. Joining
    // inside could hang, with the thread waiting on rows this session has not yet committed.
    std::thread till;
    in_session([&](Session& s) {
        payments::ensure_default_methods(s, org);
        till = std::thread([&] {
            db::session_scope(*other_till, [&](Session& s2) { payments::ensure_default_methods(s2, org); });
        });
        // Holds the first session open with its inserts uncommitted while the other till starts,
        // so that the two really overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    till.join();
    in_session([&](Session& s) {
        // If both tills had added their own set, this would be 14.
        EXPECT_EQ(db::select(s, models::payment_method(), "organization_id = ?", {org}).size(), 7u);
    });
}

TEST_P(PaymentsTest, CustomCodesAreNormalisedAndKeptUnique) {
    make_paired_terminal();
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const std::int64_t other = tt::add_synced_org(s, "Other");
        const auto admin = tt::stored_user_of_org(s, org);
        payments::ensure_default_methods(s, org);

        // The code is trimmed, lower-cased and its inner space made an underscore, while the name
        // is only trimmed and keeps its case.
        const Record m = payments::add_custom_method(s, admin, "  My Wallet ", "  Wallet  ", true);
        EXPECT_EQ(m.get_text("code"), "my_wallet");
        EXPECT_EQ(m.get_text("custom_name"), "Wallet");
        EXPECT_EQ(m.get_text("name_key"), "");
        EXPECT_FALSE(m.get_bool("is_default"));
        EXPECT_TRUE(m.get_bool("is_active"));
        EXPECT_TRUE(m.get_bool("opens_drawer"));
        // Well past the built-ins' highest value of 70, so custom methods list after them.
        EXPECT_EQ(m.get_int("sort_order"), 200);
        // A tab counts as a space, and accented capitals are lowered too.
        EXPECT_EQ(payments::add_custom_method(s, admin, "Crédito\tÁgil", "x").get_text("code"), "crédito_ágil");
        // Each inner space gives its own underscore; runs are not collapsed.
        EXPECT_EQ(payments::normalize_method_code(" A  B "), "a__b");

        // Two entries for the two custom methods: seeding the built-ins queued nothing.
        const auto pending = sync::fetch_pending(s);
        ASSERT_EQ(pending.size(), 2u);
        EXPECT_EQ(pending[0].entity, "payment_methods");
        EXPECT_EQ(pending[0].public_id, m.get_text("public_id"));

        struct Case {
            std::string code;
            std::string name;
            std::string want;
        } cases[] = {
            {"MY WALLET", "Again", "exists"},
            {"Cash", "Cash 2", "exists"},  // the built-in holds it
            {" CASH ", "Cash 2", "exists"},
            {"CRÉDITO ÁGIL", "x", "exists"},
            {"   ", "Name", "required"},
            {"", "Name", "required"},
            {"voucher", " \t ", "required"},
            {"", "", "required"},
            {"cash", "", "required"},  // a blank name is refused before the code is looked up
        };
        for (const Case& c : cases) {
            EXPECT_EQ(code_of([&] { payments::add_custom_method(s, admin, c.code, c.name); }), c.want)
                << "'" << c.code << "' / '" << c.name << "'";
        }
        // The permission comes first.
        EXPECT_EQ(code_of([&] { payments::add_custom_method(s, tt::stored_user_of_org(s, org, "cashier"), "", ""); }),
                  "permission:manage_settings");
        // Another organisation has its own codes.
        EXPECT_EQ(payments::add_custom_method(s, tt::stored_user_of_org(s, other), "my wallet", "W").get_int("organization_id"), other);

        // Switched off, the code stays taken; deleted, it is free again.
        payments::set_method_active(s, admin, m.id(), false);
        EXPECT_EQ(code_of([&] { payments::add_custom_method(s, admin, "my_wallet", "W"); }), "exists");
        payments::delete_method(s, admin, m.id());
        const Record reused = payments::add_custom_method(s, admin, "my_wallet", "W2");
        EXPECT_NE(reused.id(), m.id());
        // The deleted row still holds the same code, so the lookup has to skip it and find the
        // live one.
        EXPECT_EQ(payments::get_by_code(s, org, "MY_WALLET").value().id(), reused.id());
    });
}

TEST_P(PaymentsTest, BuiltInsCanBeSwitchedOffButNotDeleted) {
    make_paired_terminal();
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const std::int64_t other = tt::add_synced_org(s, "Other");
        const auto admin = tt::stored_user_of_org(s, org);
        payments::ensure_default_methods(s, org);
        payments::ensure_default_methods(s, other);
        const std::int64_t card = payments::get_by_code(s, org, "card").value().id();
        const std::int64_t cash = payments::get_by_code(s, org, "cash").value().id();
        const std::int64_t their_cash = payments::get_by_code(s, other, "cash").value().id();
        const std::int64_t custom = payments::add_custom_method(s, admin, "voucher", "Voucher").id();

        const auto cashier = tt::stored_user_of_org(s, org, "cashier");
        struct Case {
            const char* what;
            std::function<void()> call;
            std::string want;
        } cases[] = {
            {"delete card", [&] { payments::delete_method(s, admin, card); }, "permission:default_method"},
            {"delete cash", [&] { payments::delete_method(s, admin, cash); }, "permission:default_method"},
            {"cashier deletes", [&] { payments::delete_method(s, cashier, custom); }, "permission:manage_settings"},
            {"cashier switches", [&] { payments::set_method_active(s, cashier, card, false); },
             "permission:manage_settings"},
            {"cashier, missing id", [&] { payments::set_method_active(s, cashier, 999999, false); },
             "permission:manage_settings"},
            {"missing id", [&] { payments::set_method_active(s, admin, 999999, false); }, "not_found"},
            {"delete missing", [&] { payments::delete_method(s, admin, 999999); }, "not_found"},
            {"other shop's switch", [&] { payments::set_method_active(s, admin, their_cash, false); }, "not_found"},
            {"other shop's delete", [&] { payments::delete_method(s, admin, their_cash); }, "not_found"},
        };
        // The calls run in order on shared rows, so each must be refused without changing
        // anything. The cashier with a missing id gets the permission error, which shows that
        // permission is checked before the row is looked up.
        for (const Case& c : cases) EXPECT_EQ(code_of(c.call), c.want) << c.what;
        EXPECT_TRUE(db::get(s, models::payment_method(), their_cash)->get_bool("is_active"));
        // Four changes follow (card off, cash off, card on, voucher deleted), yet the count rises
        // by two: a row already waiting to sync gets no second entry.
        const std::int64_t queued = sync::pending_count(s);

        EXPECT_FALSE(payments::set_method_active(s, admin, card, false).get_bool("is_active"));
        EXPECT_FALSE(payments::set_method_active(s, admin, cash, false).get_bool("is_active"));
        EXPECT_EQ(codes_of(payments::list_methods(s, org)),
                  (std::vector<std::string>{"mpesa", "emola", "mcash", "mkesh", "transfer", "voucher"}));
        // Seven built-ins plus the voucher.
        EXPECT_EQ(codes_of(payments::list_methods(s, org, false)).size(), 8u);
        payments::set_method_active(s, admin, card, true);

        payments::delete_method(s, admin, custom);
        // Deletion keeps the row, marked with a time and made inactive, so it can still be fetched
        // by id while the service treats it as not found.
        const Record gone = *db::get(s, models::payment_method(), custom);
        EXPECT_TRUE(gone.get_opt_datetime("deleted_at"));
        EXPECT_FALSE(gone.get_bool("is_active"));
        EXPECT_EQ(code_of([&] { payments::delete_method(s, admin, custom); }), "not_found");
        EXPECT_EQ(code_of([&] { payments::set_method_active(s, admin, custom, true); }), "not_found");
        EXPECT_FALSE(payments::get_by_code(s, org, "voucher"));
        EXPECT_EQ(sync::pending_count(s), queued + 2);  // card and cash; voucher was already pending
    });
}

TEST_P(PaymentsTest, GetByCodeLowerCasesButDoesNotTrim) {
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const std::int64_t other = tt::add_synced_org(s, "Other");
        payments::ensure_default_methods(s, org);
        const std::int64_t cash = payments::get_by_code(s, org, "cash").value().id();
        payments::set_method_active(s, tt::stored_user_of_org(s, org), cash, false);
        const auto found = payments::get_by_code(s, org, "CASH");  // inactive is found too
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id(), cash);
        // Adding a method trims its code, but a lookup does not, so callers must pass codes
        // without surrounding spaces.
        EXPECT_FALSE(payments::get_by_code(s, org, " cash"));
        EXPECT_FALSE(payments::get_by_code(s, org, "cheque"));
        // This organisation was never seeded, and the lookup does not do it.
        EXPECT_FALSE(payments::get_by_code(s, other, "cash"));
    });
}

TEST_P(PaymentsTest, LabelsFallBackFromTranslationToNameToCode) {
    // A pack that translates one custom code.
    const auto pack = data_.path() / "locales" / "en" / "common.json";
    std::filesystem::create_directories(pack.parent_path());
    // The temporary stream closes at the end of this statement, so the pack is complete on disk
    // before load_all reads it.
    std::ofstream(pack) << R"json({"payment_paypal": "PayPal (pack)"})json";
    i18n::load_all();
    i18n::set_language("en");
    in_session([](Session& s) {
        const std::int64_t org = tt::add_synced_org(s, "Shop");
        const auto admin = tt::stored_user_of_org(s, org);
        payments::ensure_default_methods(s, org);
        const Record wallet = payments::add_custom_method(s, admin, "wallet", "My Wallet");
        const Record paypal = payments::add_custom_method(s, admin, "paypal", "Pay Pal");
        // A changed copy in memory, never saved: method_label works from the record it is given,
        // and the stored wallet keeps its name for the later checks.
        Record bare = wallet;
        bare.set("custom_name", std::string());

        EXPECT_EQ(payments::method_label(payments::get_by_code(s, org, "cash").value()), "Cash");
        EXPECT_EQ(payments::method_label(wallet), "My Wallet");
        // The record's own name wins over the pack's translation for the same code.
        EXPECT_EQ(payments::method_label(paypal), "Pay Pal");
        EXPECT_EQ(payments::method_label(bare), "wallet");

        EXPECT_EQ(payments::resolve_method_label("transfer"), "Bank transfer");
        EXPECT_EQ(payments::resolve_method_label("wallet"), "wallet");
        // Given only a code, with no organisation to search, this can use the translation but not
        // a custom name; hence "wallet" above comes back as it went in.
        EXPECT_EQ(payments::resolve_method_label("paypal"), "PayPal (pack)");

        EXPECT_EQ(payments::label_for_code(s, org, "CARD"), "Card");
        EXPECT_EQ(payments::label_for_code(s, org, "wallet"), "My Wallet");
        EXPECT_EQ(payments::label_for_code(s, org, "cheque"), "cheque");
        // Labels are worked out at each call, so a language change shows at once on rows already
        // stored.
        i18n::set_language("pt");
        EXPECT_EQ(payments::label_for_code(s, org, "cash"), "Numerário");
    });
    // The language outlives the session, so it is left at "pt" for whatever runs next.
    i18n::set_language("pt");
}

// TEST_P only defines patterns; without an instantiation none of the tests above would run.
TAVRIN_DB_TEST_SUITE(PaymentsTest);

}  // namespace
