/*
 * Tests the currency service through a database session: base currency look-up, dated exchange
 * rates, adding and reviving currencies, refusals, formatting and the sync queue. The tests store
 * rows either straight through db::insert, where they need a state of their own, or through the
 * service's writers, and then read them back through the service. A base currency has to exist
 * before a rate can be looked up, so most tests start with add_base and act as the admin it
 * returns. Currency codes are accepted in lower case and stored in upper case, which several tests
 * check in passing.
 */
#include "tavrin/services/currency.hpp"

#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/sync/sync_config.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tavrin;
namespace currency = tavrin::services::currency;
namespace models = tavrin::db::models;
using db::Record;
using db::Session;
using utils::Decimal;

// A stored user (rate rows refer to it; the server enforces the reference) acting in `role`.
domain::SessionUser add_user(Session& s, const std::string& role) {
    // Each call makes an organisation of its own, so the admin and the cashier of one test belong
    // to different shops. The user row comes last because it holds the ids of the other two.
    const Record org = db::insert(s, models::organization(), Record{{"name", std::string("Shop")}});
    const Record role_row = db::insert(s, models::role(), Record{{"code", role}, {"name_key", "common.role_" + role}});
    const Record user = db::insert(s, models::user(), Record{{"organization_id", org.id()},
                                                             {"role_id", role_row.id()},
                                                             {"username", role},
                                                             {"display_name", role},
                                                             {"pin_hash", std::string("x")}});
    // Filled in by hand from the stored ids; no sign-in takes place.
    domain::SessionUser u;
    u.id = user.id();
    u.username = role;
    u.role_code = role;
    u.organization_id = org.id();
    return u;
}

// The parse result is dereferenced unchecked, so the text must be a complete date and time such as
// "2025-01-10 12:00:00".
db::DateTime at(const char* text) { return *db::parse_datetime(text); }

// The base currency "MZN" and an admin to act as.
domain::SessionUser add_base(Session& s) {
    // The guard lives until the function returns, so it also covers the organisation, role and
    // user that add_user inserts. WritesAreQueuedOnATerminal depends on this: it expects the queue
    // to hold just the service's own writes.
    const db::QueueNothing fixture(s);  // rows a paired till already had, not writes to queue
    // The is_base flag is what makes this row the base; NoBaseCurrencyFails stores a currency
    // without it and the look-up finds none.
    db::insert(s, models::currency(),
               Record{{"code", std::string("MZN")}, {"symbol", std::string("MT")}, {"is_base", true}});
    return add_user(s, "admin");
}

// Selects with no condition and counts the rows in memory, which is enough for the handful a test
// stores.
std::size_t count(Session& s, const db::TableDef& table) { return db::select(s, table, "", {}).size(); }

// Adds nothing to DbTest; it gives TEST_P and the suite line at the end of the file one name to
// share.
class CurrencyTest : public tavrin::testing::DbTest {};

TEST_P(CurrencyTest, RateAtAnInstantIsTheNewestNotAfterIt) {
    in_session([](Session& s) {
        const auto admin = add_base(s);
        // The later moment is stored first. A look-up that took the row inserted last would answer
        // 63.5 for the current rate instead of 64.
        currency::set_exchange_rate(s, admin, "USD", Decimal::parse("64.00"), at("2025-01-10 12:00:00"));
        currency::set_exchange_rate(s, admin, "usd", Decimal::parse("63.50"), at("2025-01-10 10:00:00"));
        // A row for the base's own code is never read.
        currency::set_exchange_rate(s, admin, "MZN", Decimal(2), at("2025-01-10 08:00:00"));
        // Without a moment the answer is 64, in force since 12:00. At 11:00 just the 10:00 row
        // counts, giving 63.5, and at 09:00 neither does, giving 1. The mzn case would give 2 if
        // the row stored for the base were read.
        struct Case {
            const char* code;
            std::optional<db::DateTime> when;
            const char* want;
        } cases[] = {
            {"USD", std::nullopt, "64"},
            {"usd", at("2025-01-10 11:00:00"), "63.5"},
            {"USD", at("2025-01-10 10:00:00"), "63.5"},  // effective at the moment itself
            {"USD", at("2025-01-10 12:00:00"), "64"},
            {"USD", at("2025-01-10 09:00:00"), "1"},  // no rate effective yet
            {"EUR", std::nullopt, "1"},               // a currency without rates counts one for one
            {"mzn", std::nullopt, "1"},
        };
        for (const auto& c : cases) {
            // Decimals compare by value, not by number of places: the stored rate carries 8 places
            // and still equals "64".
            EXPECT_EQ(currency::get_rate_to_base(s, c.code, c.when), Decimal::parse(c.want)) << c.code;
        }
        EXPECT_EQ(currency::get_rate_to_base(s, "USD").scale(), 8);  // exact, at the column's places
    });
}

// Both the base look-up and the rate look-up must fail while no row is flagged as base, and work
// again once one is.
TEST_P(CurrencyTest, NoBaseCurrencyFails) {
    in_session([](Session& s) {
        db::insert(s, models::currency(), Record{{"code", std::string("USD")}, {"symbol", std::string("$")}});
        try {
            currency::get_base_currency(s);
            // FAIL returns from the lambda, so the checks further down are skipped when the error
            // does not come.
            FAIL() << "no base currency";
        } catch (const tavrin::Error& e) {
            EXPECT_EQ(e.code(), "base_currency_missing");
            // Caught by reference, the error keeps its thrown type, so the cast can tell that it
            // is the specific class. Callers may handle it by class or by code.
            EXPECT_NE(dynamic_cast<const currency::BaseCurrencyMissing*>(&e), nullptr);
        }
        try {
            // A missing base is an error even when another currency is asked for, whereas a
            // missing rate merely counts as 1.
            currency::get_rate_to_base(s, "USD");
            FAIL() << "rate without a base currency";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Base currency not configured");
        }
        // The same session goes on and finds the new row, so the earlier failure is not
        // remembered.
        add_base(s);
        EXPECT_EQ(currency::get_base_currency(s).get_text("code"), "MZN");
    });
}

// Follows one currency through being added, switched off and added again, then does the same call
// for the base currency.
TEST_P(CurrencyTest, AddCurrencyCreatesOrRevivesAndRecordsARate) {
    in_session([](Session& s) {
        const auto admin = add_base(s);
        // Given in lower case and stored as USD; the rate is recorded in the same call.
        Record usd = currency::add_currency(s, admin, {.code = "usd", .symbol = "US$", .rate_to_base = Decimal::parse("63.5")});
        EXPECT_EQ(usd.get_text("code"), "USD");
        EXPECT_FALSE(usd.get_bool("is_base"));
        EXPECT_TRUE(usd.get_bool("is_active"));
        EXPECT_EQ(currency::get_rate_to_base(s, "USD"), Decimal::parse("63.5"));
        // Switched off directly in the table, so that the second call has an inactive row to
        // revive.
        db::update(s, models::currency(), usd.id(), Record{{"is_active", false}});

        // Again in lower case without a rate: the same row, active, and a new current rate of 1.
        Record again = currency::add_currency(s, admin, {.code = "usd", .symbol = "$", .decimal_places = 3});
        // The same id shows that the row was reused; the symbol and places are overwritten with
        // the new values.
        EXPECT_EQ(again.id(), usd.id());
        EXPECT_TRUE(again.get_bool("is_active"));
        EXPECT_EQ(again.get_text("symbol"), "$");
        EXPECT_EQ(again.get_int("decimal_places"), 3);
        // MZN and USD. A second USD row would make three.
        EXPECT_EQ(count(s, models::currency()), 2u);
        // The rates 63.5 and 1. The assertion stops the test here on a wrong count, before front()
        // is called on a list that might be empty.
        ASSERT_EQ(currency::list_rates(s, "usd").size(), 2u);
        // Leaving the rate out does not keep 63.5: a new row with rate 1 is added and, being the
        // newer, is the one in force.
        EXPECT_EQ(currency::get_rate_to_base(s, "USD"), Decimal(1));
        const Record newest = currency::list_rates(s, "USD").front();
        // A rate row keeps the id of the user who set it.
        EXPECT_EQ(newest.get_opt_int("created_by_id"), admin.id);

        // The base currency changes its symbol and places but never gets a rate row.
        Record base = currency::add_currency(s, admin, {.code = "MZN", .symbol = "Mt", .decimal_places = 0});
        EXPECT_TRUE(base.get_bool("is_base"));
        EXPECT_EQ(base.get_text("symbol"), "Mt");
        EXPECT_EQ(base.get_int("decimal_places"), 0);
        EXPECT_TRUE(currency::list_rates(s, "MZN").empty());
    });
}

// Each refusal must carry its own error code and leave both tables as they were; the counts at the
// end check the second part for all the calls together.
TEST_P(CurrencyTest, WritersRefuseBadInputAndMissingPermission) {
    in_session([](Session& s) {
        const auto admin = add_base(s);
        // Covers wrong length, a symbol, digits and letters outside A to Z. " us" has three
        // characters but just two letters, and "ÉUR" has three letters, one of them accented.
        for (const char* code : {"US", "USDX", "U$D", "12A", "", " us", "ÉUR"}) {
            try {
                currency::add_currency(s, admin, {.code = code, .symbol = "x"});
                // ADD_FAILURE records the problem and lets the loop go on, so one run reports each
                // code that was wrongly accepted.
                ADD_FAILURE() << "accepted code '" << code << "'";
            } catch (const currency::CurrencyError& e) {
                EXPECT_EQ(e.code(), "invalid_code") << code;
            }
        }
        // A rate must be above zero; "0.00000000" is zero written out to the 8 places of the
        // column and is refused like "0".
        for (const char* rate : {"0", "-1", "0.00000000"}) {
            try {
                currency::set_exchange_rate(s, admin, "USD", Decimal::parse(rate));
                ADD_FAILURE() << "set rate " << rate;
            } catch (const currency::CurrencyError& e) {
                EXPECT_EQ(e.code(), "invalid_rate") << rate;
            }
            // The code and symbol are valid here, so the rate is the reason for the refusal. The
            // currency must not be stored without it, as the count below confirms.
            EXPECT_THROW(currency::add_currency(s, admin, {.code = "USD", .symbol = "$", .rate_to_base = Decimal::parse(rate)}),
                         currency::CurrencyError);
        }
        // -1 and 5 are refused, while the other tests store 0 and 3.
        for (int places : {-1, 5}) {
            try {
                currency::add_currency(s, admin, {.code = "USD", .symbol = "$", .decimal_places = places});
                ADD_FAILURE() << "accepted " << places << " decimal places";
            } catch (const currency::CurrencyError& e) {
                EXPECT_EQ(e.code(), "invalid_decimal_places") << places;
            }
        }
        // This user is stored through the same helper as the admin and differs in role, so the
        // refusals below come down to permission.
        const auto cashier = add_user(s, "cashier");
        try {
            currency::add_currency(s, cashier, {.code = "USD", .symbol = "$"});
            ADD_FAILURE() << "cashier added a currency";
        } catch (const domain::PermissionError& e) {
            // The error's code is the name of the right the user lacks.
            EXPECT_EQ(e.code(), "manage_currencies");
        }
        EXPECT_THROW(currency::set_exchange_rate(s, cashier, "USD", Decimal(60)), domain::PermissionError);
        // Just the base row is left, and no rates.
        EXPECT_EQ(count(s, models::currency()), 1u);
        EXPECT_EQ(count(s, models::exchange_rate()), 0u);
    });
}

// Amounts are whole numbers of minor units; the currency's decimal places decide where the
// separator goes and the language decides which separators are used.
TEST_P(CurrencyTest, FormatAmountAndLabel) {
    in_session([](Session& s) {
        add_base(s);
        // With 0 places the amount already counts whole units, so 1234567 prints as 1,234,567.
        db::insert(s, models::currency(),
                   Record{{"code", std::string("XOF")}, {"symbol", std::string("CFA")}, {"decimal_places", std::int64_t{0}}});
        // Apart from blanks and case this symbol repeats the code, so the label below is plain
        // "USD" and not "USD (usd)".
        db::insert(s, models::currency(), Record{{"code", std::string("USD")}, {"symbol", std::string(" usd ")}});
        db::insert(s, models::currency(), Record{{"code", std::string("EUR")}, {"symbol", std::string("")}});
        // 123456 with 2 places is 1234.56, written 1.234,56 in pt and 1,234.56 in en. The minus
        // sign goes after the symbol, and -5 is padded to -0,05.
        struct Case {
            std::int64_t amount;
            const char* code;
            const char* lang;
            currency::FormatAmountOptions opts;
            const char* want;
        } cases[] = {
            {123456, "MZN", "pt", {}, "MT 1.234,56"},
            {123456, "MZN", "en", {}, "MT 1,234.56"},
            {-5, "MZN", "pt", {}, "MT -0,05"},
            {123456, "mzn", "pt", {.show_code = true}, "MT 1.234,56 (MZN)"},
            {123456, "MZN", "pt", {.show_symbol = false}, "1.234,56"},
            {0, "XOF", "pt", {}, "CFA 0"},
            {1234567, "XOF", "en", {}, "CFA 1,234,567"},
            {100, "EUR", "pt", {}, "€ 1,00"},  // stored empty: the built-in symbol
            {123456, "GBP", "en", {}, "GBP 1,234.56"},  // unknown: the code, 2 places
        };
        for (const auto& c : cases) {
            EXPECT_EQ(currency::format_amount(s, c.amount, c.code, c.lang, c.opts), c.want) << c.code << " " << c.amount;
        }

        // Blanks and case in the code are ignored, so " mzn " finds MZN. A code with no stored
        // row, such as GBP, is its own label.
        struct Label {
            const char* code;
            const char* want;
        } labels[] = {{" mzn ", "MZN (MT)"}, {"", "MZN (MT)"}, {"USD", "USD"}, {"EUR", "EUR"}, {"GBP", "GBP"}};
        for (const auto& l : labels) EXPECT_EQ(currency::currency_label(s, l.code), l.want) << "'" << l.code << "'";
    });
}

// ZAR is stored before EUR, so the expected lists show sorting by code rather than by order of
// insertion.
TEST_P(CurrencyTest, ListsAreOrderedAndBounded) {
    in_session([](Session& s) {
        const auto admin = add_base(s);
        db::insert(s, models::currency(), Record{{"code", std::string("ZAR")}, {"symbol", std::string("R")}});
        db::insert(s, models::currency(),
                   Record{{"code", std::string("EUR")}, {"symbol", std::string("€")}, {"is_active", false}});
        // Comparing the whole list of codes checks the order and the members at once.
        auto codes = [](const std::vector<Record>& rows) {
            std::vector<std::string> out;
            for (const Record& r : rows) out.push_back(r.get_text("code"));
            return out;
        };
        EXPECT_EQ(codes(currency::list_currencies(s)), (std::vector<std::string>{"MZN", "ZAR"}));
        EXPECT_EQ(codes(currency::list_currencies(s, false)), (std::vector<std::string>{"EUR", "MZN", "ZAR"}));
        // Finding a single currency by code also returns an inactive one, unlike the default list.
        EXPECT_EQ(currency::get_currency(s, "eur")->get_text("symbol"), "€");
        // An unknown code gives an empty result, not an error.
        EXPECT_FALSE(currency::get_currency(s, "GBP"));

        // Added out of time order; listed newest effective time first, at most 50.
        for (int day = 1; day <= 26; ++day) {
            // Pads the day to two digits, so day 7 becomes "2025-01-07 00:00:00".
            const std::string when = "2025-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " 00:00:00";
            // Odd days go to ZAR and even days to EUR, 13 each. With the 26 older ZAR rows added
            // below, that makes 52 rows.
            currency::set_exchange_rate(s, admin, day % 2 ? "ZAR" : "EUR", Decimal(day), at(when.c_str()));
            currency::set_exchange_rate(s, admin, "ZAR", Decimal(100 + day), at("2024-06-01 00:00:00"));
        }
        // Two of the 52 rows are left out, and as the newest come first, they are from the 2024
        // ones.
        const auto all = currency::list_rates(s);
        ASSERT_EQ(all.size(), 50u);
        // Day 26 is even, so the newest row is the EUR one with rate 26.
        EXPECT_EQ(all.front().get_decimal("rate_to_base"), Decimal(26));
        for (std::size_t i = 1; i < all.size(); ++i) {
            // Neighbours may be equal: 24 of the 50 rows share the 2024 moment.
            EXPECT_GE(all[i - 1].get_datetime("effective_at"), all[i].get_datetime("effective_at"));
        }
        // The even days from 26 down to 2. EUR is inactive here, yet its rates can be set and
        // listed.
        const auto eur = currency::list_rates(s, "eur");
        ASSERT_EQ(eur.size(), 13u);
        EXPECT_EQ(eur.front().get_decimal("rate_to_base"), Decimal(26));
        EXPECT_EQ(eur.back().get_decimal("rate_to_base"), Decimal(2));
    });
}

TEST_P(CurrencyTest, WritesAreQueuedOnATerminal) {
    // Made before the configuration is saved, so that the file goes into a directory belonging to
    // this test.
    tavrin::testing::ScopedDataDir data_dir;
    auto cfg = sync::default_sync_config();
    // The sync mode is taken from the saved configuration and not passed to the writers, so it has
    // to be stored before they run.
    cfg.mode = std::string(sync::SyncMode::TERMINAL);
    cfg.api_token = "token";
    sync::save_sync_config(cfg);
    in_session([](Session& s) {
        const auto admin = add_base(s);
        // One call makes two queue entries, the currency first and then its rate.
        currency::add_currency(s, admin, {.code = "USD", .symbol = "$", .rate_to_base = Decimal(60)});
        // The rate's public id is generated when the row is stored, so it is read back for the
        // comparison; a currency is queued under its code.
        const Record rate = currency::list_rates(s, "USD").front();
        currency::add_currency(s, admin, {.code = "MZN", .symbol = "MT"});  // base: the currency only
        std::vector<std::pair<std::string, std::string>> queued;
        for (const auto& e : sync::fetch_pending(s)) queued.emplace_back(e.entity, e.public_id);
        const std::vector<std::pair<std::string, std::string>> want = {
            {"currencies", "USD"}, {"exchange_rates", rate.get_text("public_id")}, {"currencies", "MZN"}};
        // The order counts too: entries come back in the order they were written.
        EXPECT_EQ(queued, want);
    });
}

TAVRIN_DB_TEST_SUITE(CurrencyTest);

}  // namespace
