/*
 * Checks the seeding of the demo shop: what an empty database receives, when a run declines to
 * write, where the PINs of its accounts come from and what remains after a failure. The database
 * tests do their work inside in_session callbacks and also depend on state outside the database:
 * three PIN variables and "install.json" in the data directory. That state has to be set up before
 * seed_demo runs, because seeding reads it, and sign-ins are tried in later sessions. The last
 * test needs no database and looks at the PIN generator alone.
 */
#include "tavrin/services/seed.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/settings.hpp"

#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"
#include "tavrin/sync/outbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace db = tavrin::db;
namespace config = tavrin::config;
namespace seed = tavrin::services::seed;
namespace auth = tavrin::services::auth;
namespace settings = tavrin::services::settings;
namespace models = db::models;
namespace fs = std::filesystem;
using db::Record;
using db::Session;
using tavrin::testing::ScopedDataDir;
using tavrin::testing::ScopedEnv;

namespace {

using tavrin::testing::count_rows;
using tavrin::testing::row_counts;

// Parsing throws on empty text, which is what an unopened file yields here, so the caller first
// asserts that the file exists.
nlohmann::json read_json(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// Each test gets its own data directory ("install.json" lives there) and no PINs in the
// environment unless it sets them.
class SeedTest : public tavrin::testing::DbTest {
protected:
    // The members below are destroyed after TearDown, so the data directory object is still alive
    // while the base class cleans up and the engine is reset.
    void TearDown() override {
        DbTest::TearDown();
        db::reset_engine();
    }

    // Opens a session of its own, so it checks the accounts an earlier session left behind. A
    // refused PIN comes back as an empty optional and gives false.
    bool signs_in(std::string_view user, std::string_view pin) {
        return in_session([&](Session& s) { return auth::authenticate(s, user, pin).has_value(); });
    }

    ScopedDataDir data_;
    // A test that sets one of these variables does so with a local ScopedEnv, which is created
    // after these members and destroyed before them.
    ScopedEnv admin_pin_{"TAVRIN_ADMIN_PIN", std::nullopt};
    ScopedEnv manager_pin_{"TAVRIN_MANAGER_PIN", std::nullopt};
    ScopedEnv cashier_pin_{"TAVRIN_CASHIER_PIN", std::nullopt};
};

TEST_P(SeedTest, EmptyDatabaseGetsTheWholeDemoShop) {
    ScopedEnv a("TAVRIN_ADMIN_PIN", "1111"), m("TAVRIN_MANAGER_PIN", "2222"), c("TAVRIN_CASHIER_PIN", "3333");
    in_session([](Session& s) {
        EXPECT_FALSE(seed::is_seeded(s));
        EXPECT_TRUE(seed::seed_demo(s));
        EXPECT_TRUE(seed::is_seeded(s));

        // The counts are exact, so a change to the number of seeded rows in one of these tables
        // must be made here too. The table name is printed on a mismatch.
        const std::map<std::string, std::int64_t> expected = {
            {"organizations", 1}, {"taxes", 1},        {"locations", 2},          {"currencies", 3},
            {"exchange_rates", 2}, {"roles", 3},       {"users", 3},              {"customers", 2},
            {"categories", 3},    {"products", 6},     {"product_barcodes", 6},   {"stock_balances", 6},
            {"stock_movements", 6}, {"document_sequences", 10}, {"app_settings", 3}, {"payment_methods", 7},
        };
        for (const auto& [table, n] : expected) EXPECT_EQ(count_rows(s, table), n) << table;

        const Record org = *settings::get_organization(s);
        EXPECT_EQ(org.get_decimal("cashier_discount_limit"), tavrin::utils::Decimal(0));
        EXPECT_EQ(org.get_decimal("manager_discount_limit"), tavrin::utils::Decimal(30));
        // The bytes C3 AA are the UTF-8 form of "ê". The escape stops after AA because the next
        // letter, "n", is not a hex digit.
        EXPECT_EQ(org.get_text("receipt_footer"), "Obrigado pela sua prefer\xC3\xAAncia! / Thank you!");

        const Record tax = *db::select_one_by(s, models::tax(), Record{{"code", "VAT"}});
        const Record rice = *db::select_one_by(s, models::product(), Record{{"sku", "ARR-5"}});
        EXPECT_EQ(rice.get_int("sell_price_minor"), 35000);
        EXPECT_EQ(rice.get_int("cost_price_minor"), 28000);
        // A product holds both a link to its tax row and the rate itself, so the two are checked
        // separately.
        EXPECT_EQ(rice.get_int("tax_id"), tax.id());
        EXPECT_EQ(rice.get_decimal("tax_rate"), tavrin::utils::Decimal(16));

        const auto defaults = db::select(s, models::location(), "is_default = ?", {true});
        // Two locations exist but just one may be the default. The assertion has to stop here on
        // an empty result, since the next line reads element 0.
        ASSERT_EQ(defaults.size(), 1u);
        EXPECT_EQ(defaults[0].get_text("name"), "Loja principal");

        // Rows are read by id, so the comparison below also fixes the order in which the series
        // were created. Each starts at 1 with its type and a dash as prefix, for example "SALE"
        // and "SALE-".
        std::vector<std::string> series;
        for (const Record& r : db::select(s, models::document_sequence(), "", {}, "id")) {
            EXPECT_EQ(r.get_int("next_number"), 1);
            EXPECT_EQ(r.get_text("prefix"), r.get_text("doc_type") + "-");
            series.push_back(r.get_text("doc_type"));
        }
        EXPECT_EQ(series, (std::vector<std::string>{"SALE", "INV", "CS", "QT", "PF", "RC", "DN", "RN", "CN", "DB"}));

        // The marker "<absent>" comes back when no row exists, so a key stored with an empty value
        // still passes.
        for (const char* key : {"ui.language", "pos.kick_drawer", "pos.auto_print_receipt"}) {
            EXPECT_NE(settings::get_setting(s, key, "<absent>"), "<absent>") << key;
        }
        EXPECT_EQ(count_rows(s, "users WHERE is_default = 1 AND is_active = 1"), 3);
    });
}

// The opening stock is ledger stock like any other: a later rebuild from the movements keeps it.
TEST_P(SeedTest, OpeningStockIsReceivedAtTheDefaultLocation) {
    in_session([](Session& s) {
        seed::seed_demo(s);
        const Record shop = *db::select_one_by(s, models::location(), Record{{"name", "Loja principal"}});
        for (const Record& b : db::select(s, models::stock_balance(), "", {}, "id")) {
            EXPECT_EQ(b.get_int("location_id"), shop.id());
            // Adds up the "receive" movements for the same product and location as the balance.
            // Rice has a balance of 20, so its movements must also total 20.
            const auto sum = s.query_one("SELECT SUM(qty_delta) FROM stock_movements WHERE location_id = ? "
                                         "AND product_id = ? AND reason_code = 'receive'",
                                         {b.get_int("location_id"), b.get_int("product_id")});
            // The SUM has no alias in the query, so it is read by column position.
            EXPECT_EQ(sum->get_int(std::size_t{0}), b.get_int("qty"));
        }
        const Record rice = *db::select_one_by(s, models::product(), Record{{"sku", "ARR-5"}});
        const Record balance = *db::select_one_by(s, models::stock_balance(), Record{{"product_id", rice.id()}});
        EXPECT_EQ(balance.get_int("qty"), 20);
    });
}

TEST_P(SeedTest, WritesNothingOnceAnyOrganisationExists) {
    // A second run over the demo shop.
    in_session([](Session& s) { seed::seed_demo(s); });
    // The second run has a session of its own and meets a shop that is already stored. Equal
    // counts back up the false result.
    in_session([](Session& s) {
        const auto before = row_counts(s);
        EXPECT_FALSE(seed::seed_demo(s));
        EXPECT_EQ(row_counts(s), before);
    });
}

TEST_P(SeedTest, LeavesADatabaseWithOnlyADeletedOrganisationAlone) {
    in_session([](Session& s) {
        // A soft-deleted row still counts as an organisation, so is_seeded stays true and the demo
        // data is not put beside it.
        const auto id = db::insert(s, models::organization(), Record{{"name", "Gone"}}).id();
        db::soft_delete(s, models::organization(), id);
        const auto before = row_counts(s);
        EXPECT_TRUE(seed::is_seeded(s));
        EXPECT_FALSE(seed::seed_demo(s));
        EXPECT_EQ(row_counts(s), before);
    });
    // The fixture leaves all PINs unset, so a run that went ahead would have drawn them and
    // written this file.
    EXPECT_FALSE(fs::exists(config::data_dir() / "install.json"));
}

TEST_P(SeedTest, APairedTerminalQueuesNothingOfTheDemoShop) {
    // Pairing comes before seeding, since the point is that a terminal already paired still has an
    // empty outbox afterwards.
    tavrin::testing::make_paired_terminal("http://host.example:8765", "secret-token");
    in_session([](Session& s) { EXPECT_TRUE(seed::seed_demo(s)); });
    in_session([](Session& s) { EXPECT_EQ(tavrin::sync::pending_count(s), 0); });
}

TEST_P(SeedTest, AccountsSignInWithTheInstallationPins) {
    // "0007" shows that leading zeros count: a PIN is text and must not pass through a number.
    ScopedEnv a("TAVRIN_ADMIN_PIN", "4821"), m("TAVRIN_MANAGER_PIN", "0007"), c("TAVRIN_CASHIER_PIN", "9350");
    in_session([](Session& s) { seed::seed_demo(s); });
    EXPECT_TRUE(signs_in("admin", "4821"));
    EXPECT_TRUE(signs_in("gerente", "0007"));
    EXPECT_TRUE(signs_in("caixa", "9350"));
    // A PIN that is right for one account must not open another.
    EXPECT_FALSE(signs_in("caixa", "4821"));
    // Every PIN was given, so nothing was drawn or written.
    EXPECT_FALSE(fs::exists(config::data_dir() / "install.json"));
    in_session([](Session& s) {
        for (const Record& u : db::select(s, models::user(), "", {}, "id")) {
            // The prefix names the hashing scheme, so a PIN stored as plain text would fail here.
            // The message prints the username and not the hash.
            EXPECT_TRUE(u.get_text("pin_hash").starts_with("pbkdf2_sha256$")) << u.get_text("username");
        }
    });
}

TEST_P(SeedTest, MissingPinsAreDrawnAndLeftOwnerOnlyInInstallJson) {
    // The administrator's PIN comes from the environment; the other two are drawn.
    ScopedEnv a("TAVRIN_ADMIN_PIN", "5555");
    in_session([](Session& s) { seed::seed_demo(s); });

    const fs::path file = config::data_dir() / "install.json";
    ASSERT_TRUE(fs::exists(file));
    // Masking with perms::all keeps the nine read, write and execute bits; what is left must be
    // exactly 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const nlohmann::json doc = read_json(file);
    // A missing key gives an empty string here instead of an exception.
    const std::string manager = doc.value("manager_pin", "");
    const std::string cashier = doc.value("cashier_pin", "");
    EXPECT_TRUE(config::is_valid_pin(manager));
    EXPECT_TRUE(config::is_valid_pin(cashier));

    EXPECT_TRUE(signs_in("admin", "5555"));
    // Signing in with the values from the file proves that they are the same PINs the accounts
    // were stored with.
    EXPECT_TRUE(signs_in("gerente", manager));
    EXPECT_TRUE(signs_in("caixa", cashier));
}

TEST_P(SeedTest, AFailureLeavesNoPartOfTheShop) {
    // "install.json" cannot be written (a folder holds its name), so drawing PINs fails half-way.
    fs::create_directories(config::data_dir() / "install.json");
    // This relies on the fixture leaving the PINs unset. With all three given, nothing would be
    // drawn and the blocked file name would not matter.
    EXPECT_ANY_THROW(in_session([](Session& s) { seed::seed_demo(s); }));
    // A fresh session looks at what the failed one left in the database: neither an organisation
    // nor a user may remain.
    in_session([](Session& s) {
        EXPECT_FALSE(seed::is_seeded(s));
        EXPECT_EQ(count_rows(s, "users"), 0);
    });
}

// TEST_P bodies run only when their suite is instantiated with parameters.
TAVRIN_DB_TEST_SUITE(SeedTest);

TEST(RandomPin, IsFourDigitsAndSpread) {
    // The set drops repeats, so its size is the number of distinct PINs. The bound of 1650 lies
    // far below normal variation around 1810, yet a generator confined to 4000 values would give
    // about 1574 and fail.
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string pin = seed::random_pin();
        ASSERT_TRUE(config::is_valid_pin(pin)) << pin;
        seen.insert(pin);
    }
    // 2000 uniform draws from 10000 values give about 1810 distinct ones.
    EXPECT_GT(seen.size(), 1650u);
}

}  // namespace
