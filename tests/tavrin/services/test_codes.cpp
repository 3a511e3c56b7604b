// Every code a manager may use again after a delete: unique among live rows only, on every backend.
#include "tavrin/services/codes.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/services/taxes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace tavrin;
namespace models = db::models;
namespace svc = services;
using db::Session;
using tavrin::testing::add_row;

// Runs fn and turns its outcome into text: the code of a tavrin::Error, or "" when fn returned
// normally. Comparing with "" therefore asserts success. An exception of another type is not
// caught here and fails the test that called it.
std::string code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const tavrin::Error& e) {
        return e.code();
    }
    return "";
}

class CodesTest : public tavrin::testing::DbTest {};

// Each kind: make one with the code, delete it; what a second live one with the code is refused with.
struct Kind {
    const char* name;
    // Returns the id of the new row, which the test hands to remove and also uses to tell that the
    // creation took place.
    std::function<std::int64_t(Session&, const domain::SessionUser&, const std::string&)> create;
    std::function<void(Session&, const domain::SessionUser&, std::int64_t)> remove;
    std::string taken;  // the error of a code held by a live row ("" where codes may repeat)
};

// The last two kinds leave taken empty, so for warehouses and categories the test checks the reuse
// of a code after a delete and skips the refusal of a second live one.
std::vector<Kind> kinds() {
    return {
        {"price list",
         [](Session& s, const domain::SessionUser& u, const std::string& c) {
             return svc::price_lists::create_price_list(s, u, c, "Grossista").id;
         },
         [](Session& s, const domain::SessionUser& u, std::int64_t id) { svc::price_lists::delete_price_list(s, u, id); },
         std::string(svc::price_lists::ERR_CODE_EXISTS)},
        {"promotion",
         [](Session& s, const domain::SessionUser& u, const std::string& c) {
             svc::promotions::NewPromotion p;
             p.code = c;
             p.name = "Promo";
             p.value = std::string("10");
             return svc::promotions::create_promotion(s, u, p).id;
         },
         [](Session& s, const domain::SessionUser& u, std::int64_t id) { svc::promotions::delete_promotion(s, u, id); },
         std::string(svc::promotions::ERR_CODE_EXISTS)},
        {"tax",
         [](Session& s, const domain::SessionUser& u, const std::string& c) {
             // The default tax may not be deleted: the organisation's first one stays as that.
             if (db::select(s, models::tax(), "organization_id = ?", {u.organization_id}).empty())
                 svc::taxes::create_tax(s, u, u.organization_id, {"BASE", "Isento", "0", true});
             // The tax under test is passed false where BASE is passed true, so it is not the
             // default and may be deleted again in each round. BASE is made on the first call
             // alone, since later calls find it in the select above.
             return svc::taxes::create_tax(s, u, u.organization_id, {c, "IVA", "16", false}).id();
         },
         [](Session& s, const domain::SessionUser& u, std::int64_t id) {
             svc::taxes::soft_delete_tax(s, u, u.organization_id, id);
         },
         std::string(svc::taxes::ERR_TAX_CODE_EXISTS)},
        {"payment method",
         [](Session& s, const domain::SessionUser& u, const std::string& c) {
             return svc::payments::add_custom_method(s, u, c, "Vale", false).id();
         },
         [](Session& s, const domain::SessionUser& u, std::int64_t id) { svc::payments::delete_method(s, u, id); },
         std::string(svc::payments::ERR_EXISTS)},
        {"warehouse",
         [](Session& s, const domain::SessionUser& u, const std::string& c) {
             return svc::locations::create_location(s, u, c).id();
         },
         [](Session& s, const domain::SessionUser& u, std::int64_t id) { svc::locations::soft_delete_location(s, u, id); },
         ""},
        {"category",
         [](Session& s, const domain::SessionUser& u, const std::string& c) {
             return svc::products::create_category(s, u, c).id();
         },
         [](Session& s, const domain::SessionUser& u, std::int64_t id) { svc::products::soft_delete_category(s, u, id); },
         ""},
    };
}

TEST_P(CodesTest, ADeletedRowsCodeIsFreeAgainAndALiveOneStaysTaken) {
    // One admin role serves the users of all kinds, so it is made once, before the loop, in a
    // session of its own.
    const auto role = in_session([&](Session& s) {
        return add_row(s, models::role(), {{"code", std::string(domain::ROLE_ADMIN)}, {"name_key", "r"}});
    });
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        // Each kind gets its own organisation, location and user, so the shared code "GROSS" meets
        // no rows of another kind. The creates and deletes of a kind share one session, so a freed
        // code has to be usable again within it.
        in_session([&](Session& s) {
            const auto org = add_row(s, models::organization(), {{"name", std::string("Shop ") + k.name}});
            const auto loc = add_row(s, models::location(), {{"organization_id", org}, {"name", "Loja"}});
            const auto user =
                tavrin::testing::add_user(s, role, domain::ROLE_ADMIN, (std::string("m-") + k.name).c_str(), org, loc);
            // Twice deleted, then used a third time: each delete frees it again.
            for (int round = 0; round < 2; ++round) {
                // Set back to 0 in each round: a refused create then leaves 0 behind, not the id
                // of the round before.
                std::int64_t id = 0;
                EXPECT_EQ(code_of([&] { id = k.create(s, user, "GROSS"); }), "") << round;
                // Inside a lambda a failed ASSERT leaves the lambda alone. The remove below is
                // then not called with id 0, and the loop goes on with the next kind.
                ASSERT_GT(id, 0);
                k.remove(s, user, id);
            }
            std::int64_t live = 0;
            // The third creation is not deleted, so from here one live row holds the code, which
            // the refusal below depends on.
            EXPECT_EQ(code_of([&] { live = k.create(s, user, "GROSS"); }), "");
            EXPECT_GT(live, 0);
            if (!k.taken.empty()) {
                // The fourth creation meets the live third row and must fail with the kind's own
                // error code, not merely with some error.
                EXPECT_EQ(code_of([&] { k.create(s, user, "GROSS"); }), k.taken);
            }
        });
    }
}

// TEST_P only describes the cases; a suite runs once it is instantiated for its parameters, which
// is what this line is for.
TAVRIN_DB_TEST_SUITE(CodesTest);

}  // namespace
