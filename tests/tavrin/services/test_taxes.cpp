/*
 * Tests the tax service, first its two parsing helpers on their own, then its create, update,
 * delete, list and default-selection calls against a database. Each database test builds its own
 * organisations, users and products inside one session, calls the service, and reads the rows
 * again to see what was really stored. The state that ties the cases together is the default tax:
 * a flag on the tax row, a rate copied to the organisation, and the tax_id links of products. Some
 * tests write rows directly through db to reach starting points that the service calls would not
 * leave behind.
 */
#include "tavrin/services/taxes.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/base.hpp"
#include "tavrin/db/models.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace tavrin;
namespace taxes = tavrin::services::taxes;
namespace models = tavrin::db::models;
using db::Record;
using db::Session;
using utils::Decimal;
namespace tt = tavrin::testing;

// Writes the organisation row straight to the table, so it starts with a rate but no tax. The
// tests of ensure_default_tax depend on that gap.
Record add_org(Session& s, const char* default_rate = "0") {
    return db::insert(s, models::organization(),
                      Record{{"name", std::string("Shop")}, {"default_tax_rate", Decimal::parse(default_rate)}});
}

// The product carries its own tax_rate beside the optional link to a tax, and the two need not
// agree. Without tax_id the product counts as unlinked, which is what ensure_default_tax looks
// for. Name and SKU are the same for every product, so tests tell them apart by id.
Record add_product(Session& s, std::int64_t org_id, const char* rate, std::optional<std::int64_t> tax_id = std::nullopt) {
    Record values{{"organization_id", org_id},
                  {"name", std::string("P")},
                  {"sku", std::string("SKU")},
                  {"tax_rate", Decimal::parse(rate)}};
    if (tax_id) values.set("tax_id", *tax_id);
    return db::insert(s, models::product(), values);
}

std::vector<std::string> codes(const std::vector<Record>& rows) { return tt::texts_of(rows, "code"); }

// Fetches the stored row instead of trusting a Record returned earlier, which does not follow
// later writes. The id must exist, since the result is dereferenced unchecked. Soft-deleted rows
// are found too, and several tests read them this way.
Record reread(Session& s, const db::TableDef& table, std::int64_t id) { return *db::get(s, table, id); }

// Turns the outcome of a call into one string, so that tables can compare it with EXPECT_EQ. The
// prefix keeps a permission refusal apart from a tax error with the same code. An exception of
// another type passes through and fails the test, and a call that succeeds gives "no error", which
// matches no expected code.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const taxes::TaxError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    }
    return "no error";
}

// Uses TEST rather than TEST_P because both helpers work on text alone and need no session.
TEST(TaxNormalForms, CodeAndRate) {
    const std::string long_code(45, 'x');
    struct Code {
        std::string given;
        std::string want;
    } code_cases[] = {
        {"vat 16", "VAT_16"}, {"  iva  ", "IVA"}, {"a b\tc", "A_B_C"}, {"   ", ""}, {long_code, std::string(40, 'X')},
    };
    // The cases fix the normal form: outer blanks go, letters become upper case, a blank or tab
    // inside becomes an underscore, and the result is cut at 40 characters, so 45 x's give 40 X's.
    // A blank code normalises to empty text and raises nothing here.
    for (const auto& c : code_cases) EXPECT_EQ(taxes::normalize_tax_code(c.given), c.want) << c.given;

    struct Rate {
        const char* given;
        const char* want;  // nullptr: refused
    } rate_cases[] = {
        {"16,5", "16.5000"}, {" 16 ", "16.0000"}, {"0", "0.0000"}, {"100", "100.0000"}, {"12.34567", "12.3457"},
        {"-1", nullptr},     {"100.01", nullptr}, {"abc", nullptr}, {"", nullptr},       {"1,5,0", nullptr},
    };
    // A comma is read as the decimal point, so "16,5" gives 16.5000, but a second comma is
    // refused. Both 0 and 100 are accepted. Results have four decimals and are rounded, not cut:
    // 12.34567 becomes 12.3457.
    for (const auto& c : rate_cases) {
        if (c.want) {
            EXPECT_EQ(taxes::parse_tax_rate(c.given).to_string(), c.want) << c.given;
        } else {
            EXPECT_EQ(error_of([&] { taxes::parse_tax_rate(c.given); }), "invalid_tax_rate") << c.given;
        }
    }
}

// Adds nothing to DbTest. It gives these tests a suite name of their own, which TEST_P and the
// suite macro at the end both refer to.
class TaxesTest : public tavrin::testing::DbTest {};

TEST_P(TaxesTest, FirstTaxBecomesDefaultAndDefaultMoves) {
    in_session([](Session& s) {
        const Record org = add_org(s);
        // With no role given, the stored user is allowed to change taxes. The permission cases
        // further down pass "cashier" to get one who is not.
        const auto admin = tt::stored_user_of_org(s, org.id());
        Record vat = taxes::create_tax(s, admin, org.id(), {.code = "vat 16", .name = " IVA 16 ", .rate = "16"});
        EXPECT_EQ(vat.get_text("code"), "VAT_16");
        EXPECT_EQ(vat.get_text("name"), "IVA 16");
        EXPECT_TRUE(vat.get_bool("is_default"));  // the organisation had no active tax
        EXPECT_EQ(reread(s, models::organization(), org.id()).get_decimal("default_tax_rate"), Decimal(16));

        // The rate is typed with a comma. As there is already an active default, a new tax that
        // does not ask for the flag leaves it where it is.
        Record low = taxes::create_tax(s, admin, org.id(), {.code = "low", .name = "Reduced", .rate = "5,5"});
        EXPECT_FALSE(low.get_bool("is_default"));
        // Asking for is_default moves the flag in the same call: the old default loses it and the
        // organisation's rate follows, here from 16 to 0.
        Record zero = taxes::create_tax(s, admin, org.id(), {.code = "zero", .name = "Exempt", .rate = "0", .is_default = true});
        EXPECT_TRUE(zero.get_bool("is_default"));
        EXPECT_FALSE(reread(s, models::tax(), vat.id()).get_bool("is_default"));
        EXPECT_EQ(reread(s, models::organization(), org.id()).get_decimal("default_tax_rate"), Decimal(0));

        // The default first, then by name; inactive ones only when asked.
        taxes::update_tax(s, admin, org.id(), low.id(), {.code = "LOW", .name = "Reduced", .rate = "5.5", .is_active = false});
        // The names are "Exempt" for ZERO and "IVA 16" for VAT_16, so sorting by name alone would
        // give this order as well. The check after the default moves back to VAT_16 is the one
        // that shows the default comes before the name order.
        EXPECT_EQ(codes(taxes::list_taxes(s, org.id())), (std::vector<std::string>{"ZERO", "VAT_16"}));
        EXPECT_EQ(codes(taxes::list_taxes(s, org.id(), false)), (std::vector<std::string>{"ZERO", "VAT_16", "LOW"}));

        // Choosing the default needs a live, active tax.
        EXPECT_EQ(error_of([&] { taxes::set_default_tax(s, admin, org.id(), low.id()); }), "tax_not_found");
        // The default moves back without any tax being edited, and the organisation's rate returns
        // to 16 with it.
        Record chosen = taxes::set_default_tax(s, admin, org.id(), vat.id());
        EXPECT_TRUE(chosen.get_bool("is_default"));
        EXPECT_EQ(codes(taxes::list_taxes(s, org.id())), (std::vector<std::string>{"VAT_16", "ZERO"}));
        EXPECT_EQ(reread(s, models::organization(), org.id()).get_decimal("default_tax_rate"), Decimal(16));
    });
}

TEST_P(TaxesTest, DefaultStaysActiveAndRateEditsStayLocal) {
    in_session([](Session& s) {
        const Record org = add_org(s);
        const auto admin = tt::stored_user_of_org(s, org.id());
        Record vat = taxes::create_tax(s, admin, org.id(), {.code = "VAT", .name = "IVA", .rate = "16"});
        Record other = taxes::create_tax(s, admin, org.id(), {.code = "R5", .name = "Five", .rate = "5"});
        // Linked to the default tax and holding its own copy of the rate, so the test can see
        // whether an edit of the tax reaches it.
        const Record product = add_product(s, org.id(), "16", vat.id());

        EXPECT_EQ(error_of([&] {
                      taxes::update_tax(s, admin, org.id(), vat.id(), {.code = "VAT", .name = "IVA", .rate = "16", .is_active = false});
                  }),
                  "default_tax_must_be_active");
        EXPECT_TRUE(reread(s, models::tax(), vat.id()).get_bool("is_active"));

        // Leaving is_active out must not switch the tax off, or this edit of the default would be
        // refused like the one above.
        Record edited = taxes::update_tax(s, admin, org.id(), vat.id(), {.code = "vat x", .name = "IVA", .rate = "17"});
        EXPECT_EQ(edited.get_text("code"), "VAT_X");
        EXPECT_EQ(edited.get_decimal("rate"), Decimal(17));
        // The tax now says 17, yet the organisation and the linked product keep 16. Editing a rate
        // changes the tax row alone, so existing prices do not shift.
        EXPECT_EQ(reread(s, models::organization(), org.id()).get_decimal("default_tax_rate"), Decimal(16));
        EXPECT_EQ(reread(s, models::product(), product.id()).get_decimal("tax_rate"), Decimal(16));

        // Once another tax is the default, the same switch-off that was refused before goes
        // through.
        taxes::set_default_tax(s, admin, org.id(), other.id());
        Record off = taxes::update_tax(s, admin, org.id(), vat.id(), {.code = "VAT_X", .name = "IVA", .rate = "17", .is_active = false});
        EXPECT_FALSE(off.get_bool("is_active"));
    });
}

TEST_P(TaxesTest, ErrorCodesComeInTheirOrder) {
    in_session([](Session& s) {
        const Record org = add_org(s);
        const Record other_org = add_org(s);
        const auto admin = tt::stored_user_of_org(s, org.id());
        const auto oid = org.id();
        // The first tax becomes the default, which the "default off" and "delete: default" cases
        // need. The taxes after it stay ordinary: one free to delete, one held by a product, one
        // already deleted.
        Record vat = taxes::create_tax(s, admin, oid, {.code = "VAT 16", .name = "IVA", .rate = "16"});
        Record spare = taxes::create_tax(s, admin, oid, {.code = "SPARE", .name = "Spare", .rate = "1"});
        Record used = taxes::create_tax(s, admin, oid, {.code = "USED", .name = "Used", .rate = "2"});
        Record gone = taxes::create_tax(s, admin, oid, {.code = "GONE", .name = "Gone", .rate = "3"});
        taxes::soft_delete_tax(s, admin, oid, gone.id());
        Record foreign = taxes::create_tax(s, tt::stored_user_of_org(s, other_org.id()), other_org.id(),
                                           {.code = "FOREIGN", .name = "F", .rate = "4"});
        const Record product = add_product(s, oid, "2", used.id());
        db::soft_delete(s, models::product(), product.id());  // a deleted product still holds its tax
        // Counted after all the setup, so an equal count after the table has run means that no
        // refused create left a row.
        const std::size_t taxes_before = db::select(s, models::tax(), "", {}).size();

        // Calls are stored as functions because error_of must run them inside its try block. The
        // order of checks differs by operation: create looks at a blank name before a taken code,
        // while update looks at the taken code first. Update also finds the tax before it reads
        // any field, and a tax keeping its own code, VAT_16 here, does not clash with itself.
        struct Case {
            const char* what;
            std::function<void()> call;
            const char* want;
        } cases[] = {
            // Each case carries every later fault too, so only the check order decides the code.
            {"create: blank code", [&] { taxes::create_tax(s, admin, oid, {.code = "  ", .name = "", .rate = "x"}); }, "tax_code_required"},
            {"create: blank name", [&] { taxes::create_tax(s, admin, oid, {.code = "vat 16", .name = " ", .rate = "x"}); }, "tax_name_required"},
            {"create: code exists", [&] { taxes::create_tax(s, admin, oid, {.code = "vat 16", .name = "A", .rate = "x"}); }, "tax_code_exists"},
            // A deleted tax's code is free again: the next check decides.
            {"create: deleted tax's code", [&] { taxes::create_tax(s, admin, oid, {.code = "gone", .name = "A", .rate = "101"}); }, "invalid_tax_rate"},
            {"create: bad rate", [&] { taxes::create_tax(s, admin, oid, {.code = "NEW", .name = "A", .rate = "101"}); }, "invalid_tax_rate"},
            {"update: unknown", [&] { taxes::update_tax(s, admin, oid, 999999, {.code = "", .name = "", .rate = ""}); }, "tax_not_found"},
            {"update: other org", [&] { taxes::update_tax(s, admin, oid, foreign.id(), {.code = "", .name = "", .rate = ""}); }, "tax_not_found"},
            {"update: deleted", [&] { taxes::update_tax(s, admin, oid, gone.id(), {.code = "", .name = "", .rate = ""}); }, "tax_not_found"},
            {"update: blank code", [&] { taxes::update_tax(s, admin, oid, vat.id(), {.code = " ", .name = "", .rate = "x", .is_active = false}); }, "tax_code_required"},
            {"update: code exists", [&] { taxes::update_tax(s, admin, oid, vat.id(), {.code = "spare", .name = "", .rate = "x", .is_active = false}); }, "tax_code_exists"},
            {"update: blank name", [&] { taxes::update_tax(s, admin, oid, vat.id(), {.code = "VAT_16", .name = "", .rate = "x", .is_active = false}); }, "tax_name_required"},
            {"update: bad rate", [&] { taxes::update_tax(s, admin, oid, vat.id(), {.code = "VAT_16", .name = "I", .rate = "-1", .is_active = false}); }, "invalid_tax_rate"},
            {"update: default off", [&] { taxes::update_tax(s, admin, oid, vat.id(), {.code = "NEWCODE", .name = "I", .rate = "1", .is_active = false}); }, "default_tax_must_be_active"},
            {"default: unknown", [&] { taxes::set_default_tax(s, admin, oid, foreign.id()); }, "tax_not_found"},
            {"delete: deleted", [&] { taxes::soft_delete_tax(s, admin, oid, gone.id()); }, "tax_not_found"},
            {"delete: default", [&] { taxes::soft_delete_tax(s, admin, oid, vat.id()); }, "cannot_delete_default_tax"},
            {"delete: in use", [&] { taxes::soft_delete_tax(s, admin, oid, used.id()); }, "tax_in_use"},
            {"cashier", [&] { taxes::create_tax(s, tt::stored_user_of_org(s, oid, "cashier"), oid, {.code = "C", .name = "C", .rate = "1"}); }, "permission:manage_settings"},
            {"other org's user", [&] { taxes::soft_delete_tax(s, tt::stored_user_of_org(s, other_org.id()), oid, spare.id()); }, "permission:org"},
        };
        // The cases share the same rows and run in sequence, so each one relies on the earlier
        // ones having changed nothing.
        for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.want) << c.what;

        // Nothing was written by the refused calls.
        EXPECT_EQ(db::select(s, models::tax(), "", {}).size(), taxes_before);
        // The "default off" case passed a valid new code, name and rate and failed only at the
        // last check. Old values here show that nothing was saved before that check.
        const Record vat_now = reread(s, models::tax(), vat.id());
        EXPECT_EQ(vat_now.get_text("code"), "VAT_16");
        EXPECT_EQ(vat_now.get_text("name"), "IVA");
        EXPECT_TRUE(vat_now.get_bool("is_active"));

        // This tax is neither the default nor linked to a product, so the delete succeeds. The row
        // stays in the table, with deleted_at set and is_active cleared.
        taxes::soft_delete_tax(s, admin, oid, spare.id());
        const Record deleted = reread(s, models::tax(), spare.id());
        EXPECT_FALSE(deleted.is_null("deleted_at"));
        EXPECT_FALSE(deleted.get_bool("is_active"));
    });
}

TEST_P(TaxesTest, EnsureDefaultCreatesFromTheOrganisationRateAndLinksProducts) {
    in_session([](Session& s) {
        const Record org = add_org(s, "17");
        const auto admin = tt::stored_user_of_org(s, org.id());
        Record sixteen = taxes::create_tax(s, admin, org.id(), {.code = "IVA16", .name = "IVA 16", .rate = "16"});
        // Take the default away as an older database would have it.
        db::update(s, models::tax(), sixteen.id(), Record{{"is_default", false}});
        // Creating the first tax overwrote the organisation's rate with 16. It is put back to 17
        // so that no active tax has the organisation's rate and ensure_default_tax has to add one.
        db::update(s, models::organization(), org.id(), Record{{"default_tax_rate", Decimal(17)}});
        // An unlinked product goes to an active tax of its own rate if there is one, otherwise to
        // the default. So the 16 products join IVA16, the deleted one included, and the 5 product
        // falls to the new default. The last product has the new default's rate but keeps the tax
        // it already has.
        const Record at16 = add_product(s, org.id(), "16.0000");
        const Record at5 = add_product(s, org.id(), "5");
        const Record deleted16 = add_product(s, org.id(), "16");
        db::soft_delete(s, models::product(), deleted16.id());
        const Record linked = add_product(s, org.id(), "17", sixteen.id());  // has a tax: kept

        Record def = taxes::ensure_default_tax(s, org.id());
        EXPECT_EQ(def.get_text("code"), "VAT");
        EXPECT_EQ(def.get_text("name"), "IVA");
        EXPECT_EQ(def.get_decimal("rate"), Decimal(17));
        EXPECT_TRUE(def.get_bool("is_default"));
        EXPECT_FALSE(reread(s, models::tax(), sixteen.id()).get_bool("is_default"));
        EXPECT_EQ(reread(s, models::product(), at16.id()).get_opt_int("tax_id"), sixteen.id());
        EXPECT_EQ(reread(s, models::product(), deleted16.id()).get_opt_int("tax_id"), sixteen.id());
        EXPECT_EQ(reread(s, models::product(), at5.id()).get_opt_int("tax_id"), def.id());
        EXPECT_EQ(reread(s, models::product(), linked.id()).get_opt_int("tax_id"), sixteen.id());

        // Once there is a default nothing but unlinked products changes.
        const auto before = taxes::list_taxes(s, org.id(), false);
        const Record late = add_product(s, org.id(), "17");
        EXPECT_EQ(taxes::ensure_default_tax(s, org.id()).id(), def.id());
        EXPECT_EQ(taxes::list_taxes(s, org.id(), false), before);
        EXPECT_EQ(reread(s, models::product(), late.id()).get_opt_int("tax_id"), def.id());
        EXPECT_EQ(taxes::get_default_tax(s, org.id()).id(), def.id());
    });
}

TEST_P(TaxesTest, EnsureDefaultOtherStartingPoints) {
    in_session([](Session& s) {
        // No taxes and no rate: the zero tax.
        const Record bare = add_org(s, "0");
        // Called with no tax in place, get_default_tax creates one itself and returns it, so
        // reading the default can write to the database.
        Record zero = taxes::get_default_tax(s, bare.id());
        EXPECT_EQ(zero.get_text("code"), "ZERO");
        EXPECT_EQ(zero.get_text("name"), "Sem imposto");
        EXPECT_EQ(zero.get_decimal("rate"), Decimal(0));

        // An active tax of the same rate is chosen instead of adding one (16 equals 16.0000).
        const Record with_match = add_org(s, "16");
        // Inserted directly because create_tax would make the first tax the default at once,
        // leaving ensure_default_tax nothing to choose.
        Record match = db::insert(s, models::tax(), Record{{"organization_id", with_match.id()},
                                                           {"code", std::string("STD")},
                                                           {"name", std::string("Standard")},
                                                           {"rate", Decimal::parse("16.0000")}});
        EXPECT_EQ(taxes::ensure_default_tax(s, with_match.id()).id(), match.id());
        EXPECT_EQ(taxes::list_taxes(s, with_match.id(), false).size(), 1u);

        // A deleted tax already holds "VAT": the new default takes the next free code.
        const Record clash = add_org(s, "17");
        // Its rate equals the organisation's, so the result also shows that a deleted tax is not
        // brought back as the default. Its code still counts as taken here, unlike in the
        // duplicate check of create_tax, and the suffix starts at 2.
        Record old = db::insert(s, models::tax(), Record{{"organization_id", clash.id()},
                                                         {"code", std::string("VAT")},
                                                         {"name", std::string("Old")},
                                                         {"rate", Decimal(17)}});
        db::soft_delete(s, models::tax(), old.id());
        Record fresh = taxes::ensure_default_tax(s, clash.id());
        EXPECT_EQ(fresh.get_text("code"), "VAT_2");
        EXPECT_EQ(fresh.get_decimal("rate"), Decimal(17));
        EXPECT_TRUE(fresh.get_bool("is_default"));
    });
}

// A catalogue written without taxes is linked a window of keys at a time: each statement covers
// at most the batch's rows of products (here 3, among another organisation's), and together the
// windows link every product as one statement over the catalogue did.
TEST_P(TaxesTest, EnsureDefaultLinksTheCatalogueInBoundedWindows) {
    in_session([](Session& s) {
        const Record org = add_org(s, "17");
        const Record other = add_org(s, "17");
        const auto admin = tt::stored_user_of_org(s, org.id());
        Record sixteen = taxes::create_tax(s, admin, org.id(), {.code = "IVA16", .name = "IVA 16", .rate = "16"});
        db::update(s, models::tax(), sixteen.id(), Record{{"is_default", false}});
        std::vector<std::pair<std::int64_t, bool>> ours;  // product, at 16 %
        std::vector<std::int64_t> theirs;
        // Makes 11 products for this organisation, with 16 % at i = 0, 3, 6 and 9, and 3 for the
        // other one at i = 1, 5 and 9. Creating them in turn mixes the two owners' ids, so a
        // window can hold rows of both.
        for (int i = 0; i < 11; ++i) {
            const bool at16 = i % 3 == 0;
            ours.emplace_back(add_product(s, org.id(), at16 ? "16" : "5").id(), at16);
            if (i % 4 == 1) theirs.push_back(add_product(s, other.id(), "16").id());
        }
        constexpr std::int64_t BATCH = 3;
        // The windows are cut over the whole products table, with no organisation given, so the
        // row limit counts other organisations' products too.
        const std::vector<db::KeyWindow> windows = db::key_windows(s, "products", BATCH);
        std::int64_t covered = 0;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            db::Params params;
            // The condition puts its bound values into params, so each window needs a fresh params
            // object, passed on with the same text.
            const std::string in_window = db::window_condition(windows[i], "id", params);
            const std::int64_t n = s.query_one("SELECT COUNT(*) FROM products WHERE " + in_window, params)->get_int(0);
            EXPECT_LE(n, BATCH) << i;
            // Only the last window has no upper bound, so it also takes whatever keys lie beyond
            // the previous bound.
            EXPECT_EQ(windows[i].up_to.has_value(), i + 1 < windows.size()) << i;
            covered += n;
        }
        // The sum must be 11 + 3 = 14: a skipped product would make it smaller, one counted twice
        // larger.
        EXPECT_EQ(covered, static_cast<std::int64_t>(ours.size() + theirs.size()));
        // For 14 rows in threes this is 14 / 3 + 1 = 5 windows, by integer division.
        EXPECT_EQ(windows.size(), (ours.size() + theirs.size()) / BATCH + 1);

        // The small batch makes the linking cross several windows. With a batch larger than the
        // table, one statement would do and the joins between windows would go untested.
        const Record def = taxes::ensure_default_tax(s, org.id(), BATCH);
        for (const auto& [id, at16] : ours) {
            EXPECT_EQ(reread(s, models::product(), id).get_opt_int("tax_id"), at16 ? sixteen.id() : def.id()) << id;
        }
        // The windows run over these rows as well, so each linking statement must also restrict
        // itself to the organisation it was called for.
        for (const std::int64_t id : theirs) EXPECT_FALSE(reread(s, models::product(), id).get_opt_int("tax_id")) << id;
    });
}

// Tests written with TEST_P do not run until their suite is instantiated with parameters, so the
// fixture has to be named here.
TAVRIN_DB_TEST_SUITE(TaxesTest);

}  // namespace
