/*
 * Checks how the per-kind document policy, the page format and the numbering series are read,
 * stored and refused, against a database that the fixture prepares. Policy and page format live as
 * text in one setting each, so the tests either plant raw text and read it through the service, or
 * write through the service and read the raw text back. Numbering series are table rows, which the
 * fixture's helpers read directly. Writes and the reads that check them run in separate sessions,
 * so a comparison sees what was kept after a call returned or threw.
 */
#include "tavrin/services/document_settings.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/utils/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavrin::services::document_settings {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace, so the overload stands before the one below. A failed comparison then shows the two
// flags instead of raw bytes.
void PrintTo(const TypePolicy& p, std::ostream* os) {
    *os << "{deduct_stock " << p.deduct_stock << ", require_shift " << p.require_shift << "}";
}
// The quotes around the prefix make leading or trailing spaces visible in a failure message, which
// matters because several cases are about trimming.
void PrintTo(const NumberMask& m, std::ostream* os) {
    *os << "{" << m.doc_type << ", '" << m.prefix << "', " << m.next_number << "}";
}

namespace {

namespace models = db::models;
using domain::PermissionError;
using domain::SessionUser;
using testing::DbTest;

// Gives each test one organisation with an administrator and a cashier in it. The two differ by
// role and not by organisation, so a refusal of the cashier is about permission, while a refusal
// of the administrator needs a second organisation.
class DocumentSettingsTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be tested here; otherwise the inserts below would run without a prepared database.
        if (IsSkipped() || HasFatalFailure()) return;
        org_ = new_org("Shop");
        in_session([&](db::Session& s) {
            admin_ = testing::stored_user_of_org(s, org_, "admin");
            cashier_ = testing::stored_user_of_org(s, org_, "cashier");
        });
    }

    // Returns the new row's id. Creating an organisation this way adds no numbering series, which
    // the tests rely on when they expect an empty list for a second organisation.
    std::int64_t new_org(const char* name) {
        return in_session([&](db::Session& s) {
            return db::insert(s, models::organization(), db::Record{{"name", std::string(name)}}).id();
        });
    }

    // nullopt removes the setting.
    void store(std::string_view key, const std::optional<std::string>& text) {
        in_session([&](db::Session& s) {
            if (text) {
                // Goes round the document settings functions, with no user and no normalising, so
                // a test can plant malformed JSON or an odd page format. An empty string is stored
                // as a value and is a different case from nullopt.
                settings::set_setting(s, key, *text);
            } else {
                s.execute("DELETE FROM app_settings");
            }
        });
    }

    // Returns the raw text of a setting, or nullopt when it is not set.
    std::optional<std::string> stored(std::string_view key) {
        return in_session(
            [&](db::Session& s) -> std::optional<std::string> {
                // get_setting answers with the given default when the key is absent. A default
                // that no test stores tells an absent setting from one that holds an empty string.
                const std::string marker = "\x01missing";
                std::string v = settings::get_setting(s, key, marker);
                if (v == marker) return std::nullopt;
                return v;
            },
            db::Access::read);
    }

    // Reads the policy in a session of its own, so it reflects what earlier calls stored and not a
    // map still held by the test.
    TypePolicyMap policy() {
        return in_session([](db::Session& s) { return get_type_policy(s); }, db::Access::read);
    }

    // code -> (prefix, counter), in id order.
    std::vector<NumberMask> rows(std::int64_t org) {
        return in_session(
            [&](db::Session& s) {
                std::vector<NumberMask> out;
                // Reads the table itself instead of calling list_number_masks, because that
                // function creates missing series and would hide whether they existed before.
                for (const auto& r : db::select(s, models::document_sequence(), "organization_id = ?", {org})) {
                    out.push_back({r.get_text("doc_type"), r.get_text("prefix"), r.get_int("next_number")});
                }
                return out;
            },
            db::Access::read);
    }

    // Matches the code exactly, without trimming or changing case, so finding "INV" after an edit
    // given as " inv " shows that the service normalised the code. The result is nullopt when the
    // organisation has no such series.
    std::optional<NumberMask> row(std::string_view code) {
        for (auto& m : rows(org_)) {
            if (m.doc_type == code) return m;
        }
        return std::nullopt;
    }

    std::int64_t org_ = 0;
    SessionUser admin_, cashier_;
};

// ---------------------------------------------------------------------------------------------
// Per-kind policy.

struct PolicyCase {
    const char* name;
    // nullopt means the setting is absent, while "" means it is present and empty; both must give
    // the defaults.
    std::optional<std::string> stored;
    TypePolicyMap changed;  // the kinds that differ from the defaults
};

TEST_P(DocumentSettingsTest, ReadsThePolicyMemberByMemberOverTheDefaults) {
    // Text that is not a JSON object gives the defaults, and so does a kind whose value is not an
    // object. Kind names are matched exactly, so "INVOICE" does not touch "invoice". Flags go by
    // truthiness: 0, 0.0, "" and null are false, while 2, -0.5, [], {} and any non-empty string
    // are true, even "no".
    const std::vector<PolicyCase> cases = {
        {"unset", std::nullopt, {}},
        {"empty", "", {}},
        {"blank", "  \n\t ", {}},
        {"not json", "{invoice: yes", {}},
        {"not an object", "[{\"invoice\": {\"deduct_stock\": true}}]", {}},
        {"a number", "1", {}},
        {"only invoice stock", R"({"invoice": {"deduct_stock": true}})", {{"invoice", {true, false}}}},
        {"member not an object", R"({"cash_sale": false, "invoice": "on"})", {}},
        {"unknown kinds ignored", R"({"sale": {"deduct_stock": true}, "INVOICE": {"require_shift": true}})", {}},
        {"falsy values", R"({"cash_sale": {"deduct_stock": 0, "require_shift": ""},
                             "delivery_note": {"deduct_stock": null}, "return_note": {"deduct_stock": 0.0}})",
         {{"cash_sale", {false, false}}, {"delivery_note", {false, false}}, {"return_note", {false, false}}}},
        {"truthy values", R"({"quote": {"deduct_stock": "no", "require_shift": 2},
                             "receipt": {"deduct_stock": [], "require_shift": {}}, "proforma": {"require_shift": -0.5}})",
         {{"quote", {true, true}}, {"receipt", {true, true}}, {"proforma", {false, true}}}},
        {"other members ignored", R"({"debit_note": {"deduct": true, "require_shift": true}})",
         {{"debit_note", {false, true}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(SETTING_TYPE_POLICY, c.stored);
        TypePolicyMap expected = DEFAULT_TYPE_POLICY;
        // Replaces the whole pair, so a case must also spell out the flag its JSON leaves alone.
        // For {"proforma": {"require_shift": -0.5}} the entry is {false, true}, where false is the
        // default for deduct_stock.
        for (const auto& [kind, pair] : c.changed) expected[kind] = pair;
        EXPECT_EQ(policy(), expected);
    }
}

TEST_P(DocumentSettingsTest, DefaultsAndPolicyForOneKind) {
    auto for_kind = [&](std::string_view kind) {
        return in_session([&](db::Session& s) { return policy_for(s, kind); }, db::Access::read);
    };
    // Nothing is stored yet, so these are the built-in defaults. An unknown kind gets both flags
    // false instead of an error.
    EXPECT_EQ(for_kind("cash_sale"), (TypePolicy{true, true}));
    EXPECT_EQ(for_kind("invoice"), (TypePolicy{false, false}));
    EXPECT_EQ(for_kind("delivery_note"), (TypePolicy{true, false}));
    EXPECT_EQ(for_kind("return_note"), (TypePolicy{true, false}));
    EXPECT_EQ(for_kind("nope"), (TypePolicy{false, false}));

    // The stored invoice entry changes one flag and keeps the default of the other. The entry for
    // "nope" has no effect, because a kind outside the known ones is not read from the setting.
    store(SETTING_TYPE_POLICY, R"({"invoice": {"require_shift": true}, "nope": {"deduct_stock": true}})");
    EXPECT_EQ(for_kind("invoice"), (TypePolicy{false, true}));
    EXPECT_EQ(for_kind("nope"), (TypePolicy{false, false}));

    // A copy: changing it changes nothing stored.
    auto p = policy();
    p["invoice"].deduct_stock = true;
    EXPECT_EQ(for_kind("invoice"), (TypePolicy{false, true}));
}

TEST_P(DocumentSettingsTest, StoresThePolicyAsOneLineOfEscapedJson) {
    // ordered_json keeps members in the order given, so the exact text can be compared. A plain
    // nlohmann::json would sort the keys.
    nlohmann::ordered_json raw = nlohmann::ordered_json::parse(
        R"({"receipt": {"require_shift": true, "deduct_stock": false}, "nota_crédito": {"x": [1, -2.5, null, "é€😀\"\n"]}, "e": {}, "a": []})");
    in_session([&](db::Session& s) { set_type_policy(s, admin_, raw); });
    EXPECT_EQ(stored(SETTING_TYPE_POLICY),
              R"({"receipt": {"require_shift": true, "deduct_stock": false}, "nota_cr\u00e9dito": {"x": [1, -2.5, null, "\u00e9\u20ac\ud83d\ude00\"\n"]}, "e": {}, "a": []})");
    EXPECT_EQ(policy().at("receipt"), (TypePolicy{false, true}));

    // The typed form: the nine kinds in their order, then other names.
    TypePolicyMap typed = DEFAULT_TYPE_POLICY;
    typed["invoice"] = {true, false};
    typed["custom"] = {true, true};
    in_session([&](db::Session& s) { set_type_policy(s, admin_, typed); });
    EXPECT_EQ(stored(SETTING_TYPE_POLICY),
              R"({"invoice": {"deduct_stock": true, "require_shift": false}, )"
              R"("cash_sale": {"deduct_stock": true, "require_shift": true}, )"
              R"("quote": {"deduct_stock": false, "require_shift": false}, )"
              R"("proforma": {"deduct_stock": false, "require_shift": false}, )"
              R"("receipt": {"deduct_stock": false, "require_shift": false}, )"
              R"("delivery_note": {"deduct_stock": true, "require_shift": false}, )"
              R"("return_note": {"deduct_stock": true, "require_shift": false}, )"
              R"("credit_note": {"deduct_stock": false, "require_shift": false}, )"
              R"("debit_note": {"deduct_stock": false, "require_shift": false}, )"
              R"("custom": {"deduct_stock": true, "require_shift": true}})");
    // The extra kind is written but ignored on reading, so it has to leave the expected map before
    // the comparison.
    typed.erase("custom");
    EXPECT_EQ(policy(), typed);  // round trip

    // Only a user who manages settings may change it; nothing is written otherwise.
    try {
        in_session([&](db::Session& s) { set_type_policy(s, cashier_, DEFAULT_TYPE_POLICY); });
        FAIL() << "no PermissionError";
    } catch (const PermissionError& e) {
        // The error code names the missing permission, not the call that was refused.
        EXPECT_EQ(e.code(), "manage_settings");
    }
    EXPECT_EQ(policy(), typed);
}

// ---------------------------------------------------------------------------------------------
// Page format.

TEST_P(DocumentSettingsTest, PageFormatIsA4UnlessA5) {
    struct Case {
        std::optional<std::string> stored;
        const char* read;
    };
    // Reading trims the ends and ignores case, so " A5 \t" is a5. A space inside is kept, which
    // makes "a 5" an unknown format and therefore a4.
    const Case reads[] = {{std::nullopt, "a4"}, {"", "a4"}, {"a4", "a4"}, {" A5 \t", "a5"}, {"a5", "a5"},
                          {"letter", "a4"},     {"a 5", "a4"}};
    for (const auto& c : reads) {
        store(SETTING_PAGE_FORMAT, c.stored);
        EXPECT_EQ(in_session([](db::Session& s) { return default_page_format(s); }, db::Access::read), c.read)
            << (c.stored ? *c.stored : "(unset)");
    }

    // Writing stores the normalised value, and an unknown format such as "x" is stored as a4
    // without an error.
    const std::pair<const char*, const char*> writes[] = {{"  a5 ", "a5"}, {"A4", "a4"}, {"A5", "a5"}, {"x", "a4"}};
    for (const auto& [given, kept] : writes) {
        in_session([&](db::Session& s) { set_default_page_format(s, admin_, given); });
        EXPECT_EQ(stored(SETTING_PAGE_FORMAT), kept) << given;
    }
    EXPECT_THROW(in_session([&](db::Session& s) { set_default_page_format(s, cashier_, "a5"); }), PermissionError);
    // The last accepted write left a4, so the cashier's a5 would show here if it had been stored.
    EXPECT_EQ(stored(SETTING_PAGE_FORMAT), "a4");
}

// ---------------------------------------------------------------------------------------------
// Series and masks.

TEST_P(DocumentSettingsTest, CreatesTheNineKindsThenListsAllElevenSeries) {
    const std::int64_t other = new_org("Other");
    in_session([&](db::Session& s) {
        // Plants a quote series with its own prefix and counter before the others exist, to show
        // that creating the rest leaves it untouched.
        s.execute("INSERT INTO document_sequences (organization_id, doc_type, next_number, prefix) VALUES (?, ?, ?, ?)",
                  {org_, std::string("QT"), std::int64_t{40}, std::string("ORC-")});
    });
    // The second pass finds all nine series present and must neither duplicate them nor reset
    // their counters.
    for (int pass = 0; pass < 2; ++pass) {
        in_session([&](db::Session& s) { ensure_document_sequences(s, org_); });
    }
    // QT comes first because rows are compared in id order and it was inserted before the others.
    const std::vector<NumberMask> nine = {
        {"QT", "ORC-", 40}, {"INV", "INV-", 1}, {"CS", "CS-", 1}, {"PF", "PF-", 1}, {"RC", "RC-", 1},
        {"DN", "DN-", 1},   {"RN", "RN-", 1},   {"CN", "CN-", 1}, {"DB", "DB-", 1},
    };
    EXPECT_EQ(rows(org_), nine);  // an existing series is kept as it is
    EXPECT_TRUE(rows(other).empty());

    // Listing also writes: it adds the missing SALE and HOLD series, taking the table from nine
    // rows to eleven. That is why it does not run in a read session. The result has a fixed order
    // of its own, with QT in fifth place although its row is the oldest.
    const auto listed = in_session([&](db::Session& s) { return list_number_masks(s, org_); });
    const std::vector<NumberMask> eleven = {
        {"SALE", "SALE-", 1}, {"HOLD", "HOLD-", 1}, {"INV", "INV-", 1}, {"CS", "CS-", 1},
        {"QT", "ORC-", 40},   {"PF", "PF-", 1},     {"RC", "RC-", 1},   {"DN", "DN-", 1},
        {"RN", "RN-", 1},     {"CN", "CN-", 1},     {"DB", "DB-", 1},
    };
    EXPECT_EQ(listed, eleven);
    EXPECT_EQ(rows(org_).size(), 11u);
    // This organisation had no rows at all, so listing creates all eleven for it, and the next
    // check shows that the first organisation gained none.
    EXPECT_EQ(in_session([&](db::Session& s) { return list_number_masks(s, other); }).size(), 11u);
    EXPECT_EQ(rows(org_).size(), 11u);
}

TEST_P(DocumentSettingsTest, SetsAMaskAndTheCounterWhenGiven) {
    const SessionUser admin = admin_;
    in_session([&](db::Session& s) { ensure_document_sequences(s, org_); });
    struct Case {
        const char* code;
        const char* prefix;
        std::optional<CounterInput> next;
        const char* series;
        NumberMask after;
    };
    // Codes are trimmed and upper-cased, and a blank prefix becomes the code and a hyphen. A
    // counter that is given but below 1, not a number or too large for 64 bits becomes 1. The text
    // "12.5" is not a whole number and gives 1, while the decimal 12.9 is cut to 12. An absent or
    // null counter keeps the stored one, or starts a new series at 1.
    const std::vector<Case> cases = {
        {" inv ", "", std::nullopt, "INV", {"INV", "INV-", 7}},          // counter left alone
        {"inv", "  FT-###  ", std::int64_t{42}, "INV", {"INV", "FT-###", 42}},
        {"INV", "", std::int64_t{0}, "INV", {"INV", "INV-", 1}},
        {"INV", "", std::int64_t{-9}, "INV", {"INV", "INV-", 1}},
        {"INV", "", std::string("abc"), "INV", {"INV", "INV-", 1}},
        {"INV", "", std::string(" 12 "), "INV", {"INV", "INV-", 12}},
        {"INV", "", std::string("12.5"), "INV", {"INV", "INV-", 1}},
        {"INV", "", std::string("99999999999999999999"), "INV", {"INV", "INV-", 1}},
        {"INV", "", utils::Decimal::parse("12.9"), "INV", {"INV", "INV-", 12}},
        {"INV", "", true, "INV", {"INV", "INV-", 1}},
        {"INV", "X-", db::Value{}, "INV", {"INV", "X-", 7}},            // null: not given
        {"zz", " ", std::nullopt, "ZZ", {"ZZ", "ZZ-", 1}},              // a new series
        {"Q2", "", std::int64_t{9}, "Q2", {"Q2", "Q2-", 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + std::string(" / ") + c.prefix);
        in_session([&](db::Session& s) {
            // Puts the invoice counter back to 7 before each case, so a 7 afterwards means the
            // call left it alone. No case expects a 7 for any other reason.
            s.execute("UPDATE document_sequences SET next_number = 7 WHERE organization_id = ? AND doc_type = 'INV'",
                      {org_});
        });
        in_session([&](db::Session& s) { set_number_mask(s, admin, org_, c.code, c.prefix, c.next); });
        EXPECT_EQ(row(c.series), c.after);
    }
    EXPECT_EQ(rows(org_).size(), 11u);  // nine + ZZ + Q2

    try {
        // The code is blank once trimmed, so there is no series to name and the call fails before
        // a row can be made for it.
        in_session([&](db::Session& s) { set_number_mask(s, admin, org_, "  ", "X-", std::int64_t{3}); });
        FAIL() << "no error for an empty code";
    } catch (const DocumentSettingsError& e) {
        EXPECT_EQ(e.code(), "invalid_doc_type");
    }
    EXPECT_THROW(in_session([&](db::Session& s) { set_number_mask(s, cashier_, org_, "INV", "NO-", std::int64_t{3}); }),
                 PermissionError);
    // Another organisation's series are out of reach, even for an administrator.
    const std::int64_t other = new_org("Other");
    // The other organisation needs rows of its own, or the loop over them below would pass without
    // checking anything.
    in_session([&](db::Session& s) { ensure_document_sequences(s, other); });
    try {
        in_session([&](db::Session& s) { set_number_mask(s, admin, other, "INV", "NO-", std::int64_t{3}); });
        FAIL() << "another organisation's mask was changed";
    } catch (const PermissionError& e) {
        EXPECT_EQ(e.code(), "org");
    }
    for (const auto& m : rows(other)) EXPECT_NE(m.prefix, "NO-") << m.doc_type;
    EXPECT_EQ(rows(org_).size(), 11u);
    // X- was set by the null-counter case, the last one to edit INV. The 7 comes from the reset
    // that runs before every case, including the later ZZ and Q2 ones.
    EXPECT_EQ(row("INV"), (NumberMask{"INV", "X-", 7}));
}

TEST_P(DocumentSettingsTest, SavesOnlyTheEditedSeriesAndNeverRewindsAnIssuedCounter) {
    const SessionUser admin = admin_;
    // Called for its side effect: it creates the series that the edits below refer to.
    in_session([&](db::Session& s) { list_number_masks(s, org_); });
    // Numbers 1..4 of the invoices are issued.
    in_session([&](db::Session& s) {
        s.execute("UPDATE document_sequences SET next_number = 5 WHERE organization_id = ? AND doc_type = 'INV'", {org_});
    });
    auto save = [&](const std::vector<SeriesEdit>& edits) {
        in_session([&](db::Session& s) { save_number_series(s, admin, org_, edits); });
    };
    // A counter equal to the current one is accepted, since 5 has not been issued yet. An edit
    // with neither prefix nor counter changes nothing, as the later check of CN shows.
    save({{"INV", std::nullopt, 5}, {"qt", std::string(" ORC-## "), std::nullopt}, {"CN", std::nullopt, std::nullopt}});
    EXPECT_EQ(row("INV"), (NumberMask{"INV", "INV-", 5}));
    EXPECT_EQ(row("QT"), (NumberMask{"QT", "ORC-##", 1}));  // the counter was not given
    save({{"QT", std::string(""), 8}});
    EXPECT_EQ(row("QT"), (NumberMask{"QT", "QT-", 8}));

    // With the counter at 5, both 4 and 1 would issue a number again. The error detail gives the
    // code and the last issued number, 5 - 1 = 4, whichever value was asked for.
    for (std::int64_t low : {4, 1}) {
        try {
            // The valid CN edit stands before the refused one on purpose: if edits were kept one
            // by one, its new prefix would survive the error.
            save({{"CN", std::string("NC-"), std::nullopt}, {"INV", std::nullopt, low}});
            ADD_FAILURE() << low << " was accepted";
        } catch (const tavrin::Error& e) {
            EXPECT_EQ(e.code(), ERR_NEXT_NUMBER_ISSUED);
            EXPECT_EQ(e.detail(), "INV:4");
        }
    }
    EXPECT_EQ(row("CN"), (NumberMask{"CN", "CN-", 1}));  // the whole save rolled back
    EXPECT_EQ(row("INV"), (NumberMask{"INV", "INV-", 5}));
    // Jumping forward is allowed and leaves a gap, here from 5 to 40.
    save({{"INV", std::nullopt, 40}});
    EXPECT_EQ(row("INV")->next_number, 40);

    EXPECT_THROW(save({{" ", std::string("X-"), 3}}), DocumentSettingsError);
    EXPECT_THROW(in_session([&](db::Session& s) { save_number_series(s, cashier_, org_, {{"INV", std::nullopt, 90}}); }),
                 PermissionError);
    const std::int64_t other = new_org("Other");
    EXPECT_THROW(in_session([&](db::Session& s) { save_number_series(s, admin, other, {{"INV", std::nullopt, 90}}); }),
                 PermissionError);
    EXPECT_EQ(row("INV")->next_number, 40);
}

TEST_P(DocumentSettingsTest, RefusesMasksThatAreNotPrintableTextOrHoldASeparator) {
    const SessionUser admin = admin_;
    in_session([&](db::Session& s) { ensure_document_sequences(s, org_); });
    // Covers control characters, both slashes, bytes that are not valid UTF-8, including an
    // overlong form of a slash, and text one byte over the limit of 64. The string literal is
    // split after some escapes because a hex escape would otherwise take the following F as one
    // more digit.
    for (const std::string& bad : {std::string("A\nB\x01-"), std::string("A\tB"), std::string("FT/"), std::string("..\\x"),
                                  std::string("X\x7f"), std::string("X\xc2\x85"), std::string("X\xff"),
                                  std::string("X\xc0\xaf"), std::string(65, 'A'),
                                  // Direction, invisible and separator characters, and "..".
                                  std::string("FT\xe2\x80\xae-"), std::string("FT\xe2\x80\xa8"), std::string("F\xe2\x80\x8bT"),
                                  std::string("\xef\xbb\xbf" "FT"), std::string("F\xc2\xad" "T"), std::string("FT\xe2\x81\xa6"),
                                  std::string("FT.."), std::string("..")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_valid_mask(bad));
        // Both ways of storing a prefix must apply the same rule as is_valid_mask and report the
        // same code, with the series in the detail.
        for (int path = 0; path < 2; ++path) {
            try {
                in_session([&](db::Session& s) {
                    if (path == 0) set_number_mask(s, admin, org_, "INV", bad, std::int64_t{3});
                    else save_number_series(s, admin, org_, {{"INV", bad, std::nullopt}});
                });
                ADD_FAILURE() << "stored through path " << path;
            } catch (const tavrin::Error& e) {
                EXPECT_EQ(e.code(), ERR_INVALID_MASK);
                EXPECT_EQ(e.detail(), "INV");
            }
        }
    }
    // The prefix is still the default after every refused attempt through either path.
    EXPECT_EQ(row("INV")->prefix, "INV-");
    // Spaces, dots that do not stand side by side, # and printable non-ASCII letters are allowed,
    // and so is a length of exactly 64.
    for (const std::string& good : {std::string("FT 2024.#-"), std::string("Fatura Nº "), std::string(64, 'A')}) {
        EXPECT_TRUE(is_valid_mask(good)) << good;
    }
}

// TEST_P only registers test bodies; GoogleTest runs them once the suite is instantiated with
// parameters.
TAVRIN_DB_TEST_SUITE(DocumentSettingsTest);

}  // namespace
}  // namespace tavrin::services::document_settings
