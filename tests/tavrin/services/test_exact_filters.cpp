// Filters on codes, numbers and statuses compare the value exactly on every backend (the server's
// collation would take "Invoice" for "invoice" and ignore trailing blanks), while the searches
// that fold case and accents keep folding.
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
namespace docs = services::commercial_documents;
namespace models = db::models;
using db::Session;
using tavrin::testing::add_row;

// The fixture adds nothing of its own. It gives this file's parameterized test a suite name, while
// the session comes from the shared database fixture.
class ExactFiltersTest : public tavrin::testing::DbTest {};

// Seeds one row of each kind and then runs a table of lookups against it. As there is a single
// candidate, a lookup counts 1 when the value matches and 0 when it does not, so a filter that
// folds case or drops a blank shows up as a 1 where 0 is expected.
TEST_P(ExactFiltersTest, CodesAndStatusesCompareExactlySearchesFold) {
    in_session([](Session& s) {
        const std::int64_t org = add_row(s, models::organization(), {{"name", "Shop"}});
        const std::int64_t loc = add_row(s, models::location(), {{"organization_id", org}, {"name", "A"}});
        const std::int64_t role = tavrin::testing::role_id(s, "admin");
        const std::int64_t user = add_row(s, models::user(), {{"organization_id", org}, {"role_id", role},
                                                               {"username", "u"}, {"display_name", "U"},
                                                               {"pin_hash", "0"}});
        tavrin::testing::add_currencies(s);
        add_row(s, models::payment_method(), {{"organization_id", org}, {"code", "cash"}, {"name_key", "cash"}});
        // One product carries three different codes, and a fourth is added as an extra barcode row
        // below. As no two of them share a spelling, a hit for "p7" can come only from the PLU and
        // a hit for "alt9x" only from the extra row.
        const std::int64_t product = add_row(s, models::product(), {{"organization_id", org}, {"name", "Água"},
                                                                    {"sku", "AG-1"}, {"barcode", "abc1"},
                                                                    {"plu", "p7"}});
        add_row(s, models::product_barcode(), {{"organization_id", org}, {"product_id", product}, {"code", "alt9x"}});
        // The number is stored in lower case so that "S-0001" differs from it in case alone. The
        // same holds for the document number "ft-0001".
        add_row(s, models::sale(), {{"organization_id", org}, {"location_id", loc}, {"number", "s-0001"},
                                    {"status", "completed"}, {"cashier_id", user}});
        const std::int64_t customer = add_row(s, models::customer(), {{"organization_id", org}, {"name", "Álvaro"}});
        add_row(s, models::commercial_document(), {{"organization_id", org}, {"doc_type", "invoice"},
                                                   {"number", "ft-0001"}, {"status", "posted"},
                                                   {"customer_id", customer}, {"created_by_id", user}});

        auto documents = [&](docs::DocumentQuery q) { return docs::list_documents(s, org, q).size(); };
        // The limit of 10 cannot affect the count, as only one sale exists.
        auto recent = [&](services::sales::RecentSalesFilter f) {
            return services::sales::list_recent_sales(s, org, 10, f).size();
        };
        // Turns an optional's presence into 0 or 1, so single-row lookups and list queries share
        // one expected count.
        auto found = [](bool b) { return std::size_t{b ? 1u : 0u}; };
        struct Case {
            const char* what;
            std::function<std::size_t(const std::string&)> count;
            // The value passed to the lookup, which must match once. It is not always the stored
            // spelling: "mzn" and "CASH" rely on the lookup changing the case first, and "alvaro"
            // on the search folding "Álvaro".
            std::string stored;          // matches
            std::vector<std::string> others;  // written otherwise: match nothing
        };
        // The lambdas hold the session, the organisation id and the helpers by reference, so the
        // table must be used inside this session callback.
        const std::vector<Case> cases = {
            {"document kind", [&](const std::string& v) { return documents({.doc_type = v}); }, "invoice",
             {"Invoice", "INVOICE", "invoice "}},
            {"document status", [&](const std::string& v) { return documents({.status = v}); }, "posted",
             {"Posted", "posted "}},
            {"sale status", [&](const std::string& v) {
                 services::sales::RecentSalesFilter f;
                 f.status = v;
                 return recent(f); }, "completed",
             {"Completed", "completed "}},
            {"sale statuses", [&](const std::string& v) {
                 services::sales::RecentSalesFilter f;
                 // No sale is "voided", so the second entry adds no match and the count depends on
                 // v alone: {"COMPLETED", "voided"} must give 0.
                 f.statuses = {v, "voided"};
                 return recent(f); }, "completed",
             {"COMPLETED"}},
            {"sale number",
             [&](const std::string& v) { return found(services::sales::find_sale_by_number(s, org, v).has_value()); },
             "s-0001", {"S-0001"}},
            {"barcode", [&](const std::string& v) { return found(services::products::find_by_barcode(s, org, v).has_value()); },
             "abc1", {"ABC1"}},
            {"extra barcode",
             [&](const std::string& v) { return found(services::products::find_by_barcode(s, org, v).has_value()); },
             "alt9x", {"ALT9X"}},
            {"PLU", [&](const std::string& v) { return found(services::products::find_by_barcode(s, org, v).has_value()); },
             "p7", {"P7"}},
            {"currency code (upper-cased, not trimmed)",
             [&](const std::string& v) { return found(services::currency::get_currency(s, v).has_value()); }, "mzn",
             {"MZN ", "MZ"}},
            {"payment method code (lower-cased)",
             [&](const std::string& v) { return found(services::payments::get_by_code(s, org, v).has_value()); },
             "CASH", {"cash "}},
            // Searches fold case and accents on both backends.
            {"document search by number", [&](const std::string& v) { return documents({.query = v}); }, "FT-0001",
             {"ft-0002"}},
            {"document search by customer", [&](const std::string& v) { return documents({.query = v}); }, "alvaro",
             {"alvara"}},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.count(c.stored), 1u) << c.what << ": " << c.stored;
            // The quotes in the message make a trailing blank visible, as in 'posted '. EXPECT
            // rather than ASSERT lets the remaining spellings and cases run after a mismatch.
            for (const std::string& other : c.others) EXPECT_EQ(c.count(other), 0u) << c.what << ": '" << other << "'";
        }
    });
}

// A TEST_P body runs only for the parameters its suite is instantiated with, so the test depends
// on this line.
TAVRIN_DB_TEST_SUITE(ExactFiltersTest);

}  // namespace
