/*
 * Checks how a sale line gets its price: a customer's price list replaces the product's own
 * selling price, and the promotion chosen for the line then works on that figure. The database
 * tests call seed for two organisations with users of different rights, write through the services
 * as one of those users, and read the result back. Refusals are compared as text through code_of,
 * so a test can tell a missing row from a missing right. The tests after the suite macro need no
 * database: they call the promotion arithmetic, the parsers of typed values and the stored form of
 * a price change directly.
 */
#include "tavrin/services/pricing.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/promotions.hpp"

#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace db = tavrin::db;
namespace domain = tavrin::domain;
namespace models = db::models;
namespace pl = tavrin::services::price_lists;
namespace promos = tavrin::services::promotions;
using tavrin::services::pricing::ResolvedPrice;
using tavrin::services::pricing::ResolveOptions;
using tavrin::services::pricing::resolve_line_price;
using db::DateTime;
using db::Record;
using db::Session;
using tavrin::utils::Decimal;

namespace {

using tavrin::testing::add_row;

// The text must be a moment that parse_datetime can read, because the result is dereferenced
// without a check.
DateTime at(std::string_view text) { return *db::parse_datetime(text); }

// Ids and users of the seeded rows. The ids stay 0 until seed fills them in, so a World declared
// outside a session can be used only after the session that seeds it.
struct World {
    std::int64_t org = 0;
    std::int64_t other_org = 0;
    std::int64_t category = 0;
    domain::SessionUser manager;  // may manage the catalogue
    domain::SessionUser cashier;  // may not
    domain::SessionUser stranger;  // a manager of the other organisation
};

// The organisations go in first, because the category and the users carry their ids.
World seed(Session& s) {
    World w;
    w.org = add_row(s, models::organization(), {{"name", "Shop"}});
    w.other_org = add_row(s, models::organization(), {{"name", "Elsewhere"}});
    w.category = add_row(s, models::category(), {{"organization_id", w.org}, {"name", "Drinks"}});
    // One role row serves all three users; what sets them apart is the role code handed to
    // add_user and their organisation.
    const auto role = add_row(s, models::role(), {{"code", "admin"}, {"name_key", "r"}});
    auto user = [&](std::int64_t org, const char* name, std::string_view role_code) {
        return tavrin::testing::add_user(s, role, role_code, name, org);
    };
    w.manager = user(w.org, "manager", domain::ROLE_ADMIN);
    w.cashier = user(w.org, "cashier", domain::ROLE_CASHIER);
    // The stranger has the same role code as the manager, so a refusal he meets comes from the
    // organisation, as "not_found", and not from a missing permission.
    w.stranger = user(w.other_org, "stranger", domain::ROLE_ADMIN);
    return w;
}

// Name and sku are "P" for each product made here, even for two in the same organisation, so tests
// tell products apart by id. The whole record is returned because resolve_line_price takes a
// record and not an id. With sold_by "weight" the price counts per kilogram.
Record product(Session& s, std::int64_t org, std::int64_t price, std::optional<std::int64_t> category = std::nullopt,
               std::string_view sold_by = "unit") {
    Record r{{"organization_id", org}, {"name", "P"}, {"sku", "P"}, {"sell_price_minor", price},
             {"sold_by", std::string(sold_by)}};
    if (category) r.set("category_id", *category);
    return db::insert(s, models::product(), std::move(r));
}

// The list id is stored without a look at whose list it is, which lets a test point a customer at
// another organisation's list.
std::int64_t customer(Session& s, std::int64_t org, std::optional<std::int64_t> list) {
    Record r{{"organization_id", org}, {"name", "C"}};
    if (list) r.set("price_list_id", *list);
    return add_row(s, models::customer(), std::move(r));
}

// Turns the outcome of a call into text that can be compared: the error's code, or an empty string
// when nothing was thrown. A permission error gets a prefix, so it cannot be taken for another
// error with the same code. An exception of an unrelated type passes through and fails the test.
std::string code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    } catch (const tavrin::Error& e) {
        return e.code();
    }
    return "";
}

// Type and scope keep the defaults of NewPromotion, which act as a percentage off any product. The
// value is text as a user would type it, so tests can also pass "12,5" or "abc". A lower priority
// number wins over a higher one.
promos::NewPromotion percent(std::string code, std::string value, std::int64_t priority = 100) {
    promos::NewPromotion p;
    p.code = std::move(code);
    // Reads p.code and not the parameter, which has been moved from by this point.
    p.name = "Promo " + p.code;
    p.value = std::move(value);
    p.priority = priority;
    return p;
}

// Tied to one product, because a bundle with scope "all" or without a scope id is refused. The
// value is left unset; create_promotion stores it as 0.
promos::NewPromotion buy_get(std::string code, std::int64_t product_id, std::int64_t buy, std::int64_t get) {
    promos::NewPromotion p;
    p.code = std::move(code);
    p.name = "Bundle";
    p.promotion_type = "buy_x_get_y";
    p.scope = "product";
    p.scope_id = product_id;
    p.buy_qty = buy;
    p.get_qty = get;
    return p;
}

class PricingTest : public tavrin::testing::DbTest {};

// ---- Price lists ------------------------------------------------------------------------------

TEST_P(PricingTest, PriceListWritersNormaliseCheckAndScopeToTheOrganisation) {
    in_session([](Session& s) {
        const World w = seed(s);
        const pl::PriceList list = pl::create_price_list(s, w.manager, "  vip  list ", " VIP ");
        // The code is trimmed and upper-cased, and each inner blank becomes one underscore, so the
        // two blanks in "vip  list" give two underscores. The name is only trimmed.
        EXPECT_EQ(list.code, "VIP__LIST");
        EXPECT_EQ(list.name, "VIP");
        EXPECT_TRUE(list.is_active);

        // A code or name of blanks alone counts as missing, because the check looks at the trimmed
        // text.
        EXPECT_EQ(code_of([&] { pl::create_price_list(s, w.manager, "   ", "x"); }), "code_required");
        EXPECT_EQ(code_of([&] { pl::create_price_list(s, w.manager, "other", "  "); }), "name_required");
        // Duplicates are looked for after the code is normalised: "vip  list" becomes VIP__LIST,
        // which the first list holds.
        EXPECT_EQ(code_of([&] { pl::create_price_list(s, w.manager, "vip  list", "Again"); }), "code_exists");
        EXPECT_EQ(code_of([&] { pl::create_price_list(s, w.cashier, "C", "C"); }), "permission:manage_catalog");
        // The same code in another organisation is its own.
        EXPECT_NO_THROW(pl::create_price_list(s, w.stranger, "VIP_LIST", "Theirs"));

        // Another organisation's list answers as missing to every writer and look-up.
        EXPECT_EQ(code_of([&] { pl::update_price_list(s, w.stranger, list.id, {.name = "x"}); }), "not_found");
        EXPECT_EQ(code_of([&] { pl::delete_price_list(s, w.stranger, list.id); }), "not_found");
        EXPECT_FALSE(pl::get_price_list(s, w.other_org, list.id));

        const pl::PriceList b = pl::create_price_list(s, w.manager, "B", "Bee");
        EXPECT_EQ(code_of([&] { pl::update_price_list(s, w.manager, b.id, {.code = "Vip  List"}); }), "code_exists");
        // An update changes just the fields it names, so the name stays "Bee" while the code and
        // the flag change.
        const pl::PriceList renamed = pl::update_price_list(s, w.manager, b.id, {.code = "b2", .is_active = false});
        EXPECT_EQ(renamed.code, "B2");
        EXPECT_EQ(renamed.name, "Bee");
        EXPECT_FALSE(renamed.is_active);

        // Both live lists of the organisation count here, VIP__LIST and the inactive B2. Passing
        // true leaves out the inactive one.
        ASSERT_EQ(pl::list_price_lists(s, w.org).size(), 2u);
        ASSERT_EQ(pl::list_price_lists(s, w.org, true).size(), 1u);
        // Deleting marks the row and keeps it: list_price_lists no longer returns it, but
        // get_price_list still finds it by id with deleted_at set. That is also why a second
        // delete can succeed quietly.
        pl::delete_price_list(s, w.manager, list.id);
        pl::delete_price_list(s, w.manager, list.id);  // again: no error
        EXPECT_EQ(pl::list_price_lists(s, w.org).size(), 1u);
        EXPECT_TRUE(pl::get_price_list(s, w.org, list.id)->deleted_at);
        // A deleted list's code is free again; the live list that takes it holds it.
        EXPECT_EQ(code_of([&] { pl::create_price_list(s, w.manager, "VIP__LIST", "New"); }), "");
        EXPECT_EQ(code_of([&] { pl::create_price_list(s, w.manager, "VIP__LIST", "Newer"); }), "code_exists");
    });
}

// Long names and codes are cut to whole characters: a cut through "ç" would be text the
// server's utf8mb4 columns refuse and the file stores broken.
TEST_P(PricingTest, LongNamesAndCodesAreCutToWholeCharacters) {
    in_session([](Session& s) {
        const World w = seed(s);
        // The "ç" is the 120th character and takes two bytes, the 120th and 121st. Keeping it
        // whole gives 120 characters in 121 bytes, so the limit counts characters and not bytes.
        const std::string name = std::string(119, 'a') + "\xC3\xA7\xC3\xA3o";  // 122 characters
        const std::string code = std::string(39, 'C') + "\xC3\x87X";           // 41 characters
        const pl::PriceList list = pl::create_price_list(s, w.manager, code, name);
        EXPECT_EQ(list.name, std::string(119, 'a') + "\xC3\xA7");
        // Codes are cut at 40 characters: 39 letters and the two-byte "Ç" stay, the "X" goes.
        EXPECT_EQ(list.code, std::string(39, 'C') + "\xC3\x87");
        EXPECT_EQ(pl::get_price_list(s, w.org, list.id)->name, list.name);

        promos::NewPromotion n = percent(code, "5");
        n.name = name;
        const auto promo = promos::create_promotion(s, w.manager, n);
        EXPECT_EQ(promo.name, list.name);
        EXPECT_EQ(promo.code, list.code);
        const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
        // 118 letters and three euro signs make 121 characters, so one sign is dropped. Each sign
        // takes three bytes, which checks the cut on a longer sequence and on the update path as
        // well.
        const auto renamed = promos::update_promotion(s, w.manager, promo.id, {.name = std::string(118, 'b') + euros});
        EXPECT_EQ(renamed.name, std::string(118, 'b') + "\xE2\x82\xAC\xE2\x82\xAC");
    });
}

// Follows one product through one list: a price is set, replaced, removed, set again, and still
// found after the list itself is deleted.
TEST_P(PricingTest, LinePricesClampReplaceReviveAndOutliveTheirList) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto list = pl::create_price_list(s, w.manager, "L", "List");
        const auto p = product(s, w.org, 1000).id();
        const auto foreign = product(s, w.other_org, 1000).id();

        // A negative price is stored as 0 and not refused.
        EXPECT_EQ(pl::set_line_price(s, w.manager, list.id, p, -5).price_minor, 0);
        // Replaces the price of the same pair, so the list still has one line and not two.
        const auto line = pl::set_line_price(s, w.manager, list.id, p, 900);
        EXPECT_EQ(line.price_minor, 900);
        EXPECT_EQ(pl::list_lines(s, w.org, list.id).size(), 1u);
        EXPECT_EQ(code_of([&] { pl::set_line_price(s, w.manager, list.id, foreign, 1); }), "product_not_found");
        // The product belongs to the stranger's own organisation but the list does not, so the
        // list is what is reported as missing.
        EXPECT_EQ(code_of([&] { pl::set_line_price(s, w.stranger, list.id, foreign, 1); }), "not_found");
        // remove_line is given only the line's id, so the organisation must be checked through the
        // user who calls it.
        EXPECT_EQ(code_of([&] { pl::remove_line(s, w.stranger, line.id); }), "not_found");

        pl::remove_line(s, w.manager, line.id);
        EXPECT_FALSE(pl::lookup_price_minor(s, w.org, list.id, p));
        // Setting it again revives the one row of the pair.
        EXPECT_EQ(pl::set_line_price(s, w.manager, list.id, p, 950).id, line.id);
        EXPECT_EQ(pl::lookup_price_minor(s, w.org, list.id, p), 950);
        EXPECT_FALSE(pl::lookup_price_minor(s, w.other_org, list.id, p));

        // Deleting the list leaves its line prices in place. Resolution relies on this for
        // customers who still name a deleted list.
        pl::delete_price_list(s, w.manager, list.id);
        EXPECT_EQ(pl::lookup_price_minor(s, w.org, list.id, p), 950);
    });
}

// A price set or changed on a list, and a product's selling price changed, each leave an entry
// with the price before and after; the same price again, another field or a refusal leave none.
TEST_P(PricingTest, PriceChangesOfListsAndProductsAreAudited) {
    namespace audit = tavrin::services::audit;
    namespace products = tavrin::services::products;
    in_session([](Session& s) {
        const World w = seed(s);
        const auto list = pl::create_price_list(s, w.manager, "gross", "Grossista");
        const auto p = product(s, w.org, 1000).id();
        // The highest audit id read so far. It starts at the newest entry already there, so
        // whatever the set-up wrote is not counted against the first step.
        std::int64_t seen = 0;
        for (const Record& r : db::select(s, models::audit_log(), "1 = 1", {}, "id")) seen = std::max(seen, r.id());
        // One action and the audit entry it must leave. An empty expected means that no entry may
        // appear. Otherwise it holds five texts: the action, the old price ("-" for none), the new
        // price, the tag and the product's name.
        struct Step {
            const char* what;
            std::function<void()> run;
            std::vector<std::string> expected;  // action, then the change as before>after tag name
        };
        auto product_price = [&](std::int64_t minor) {
            products::edit_product(s, w.manager, p, [&](products::Product& v) { v.sell_price_minor = minor; });
        };
        // The steps depend on their order, since each starts from the prices the earlier ones
        // left. The list price goes from none to 900 to 950, is removed and set again; the
        // product's own price goes from 1000 to 1200.
        const std::vector<Step> steps = {
            {"a new list price", [&] { pl::set_line_price(s, w.manager, list.id, p, 900); }, {"price_list.price", "-", "900", "GROSS", "P"}},
            {"the same price", [&] { pl::set_line_price(s, w.manager, list.id, p, 900); }, {}},
            {"a changed list price", [&] { pl::set_line_prices(s, w.manager, list.id, {{p, 950}}); },
             {"price_list.price", "900", "950", "GROSS", "P"}},
            {"removed and set again",
             [&] {
                 // One entry is expected for both calls, so the removal must leave none of its
                 // own. The price set afterwards counts as new, with "-" before it, although the
                 // same row had held 950.
                 pl::remove_line(s, w.manager, pl::list_lines(s, w.org, list.id).at(0).id);
                 pl::set_line_price(s, w.manager, list.id, p, 950);
             },
             {"price_list.price", "-", "950", "GROSS", "P"}},
            {"a product's price", [&] { product_price(1200); }, {"product.price", "1000", "1200", "", "P"}},
            {"another field", [&] {
                 products::edit_product(s, w.manager, p, [](products::Product& v) { v.name = "P"; });
             }, {}},
            {"the same product price", [&] { product_price(1200); }, {}},
            {"refused", [&] { code_of([&] { pl::set_line_price(s, w.cashier, list.id, p, 1); }); }, {}},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.run();
            // Only entries newer than seen belong to this step. Moving seen forward right after
            // the read keeps them out of the next step's result.
            const auto rows = db::select(s, models::audit_log(), "id > ?", {seen}, "id");
            for (const Record& r : rows) seen = std::max(seen, r.id());
            if (step.expected.empty()) {
                // The message is built only when the check fails, so front() is never called on an
                // empty result.
                EXPECT_TRUE(rows.empty()) << rows.front().get_text("action") << " " << rows.front().get_text("detail");
                continue;
            }
            // Has to stop the test on failure, because the checks below index the first row.
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].get_text("action"), step.expected[0]);
            EXPECT_EQ(rows[0].get_opt_int("user_id"), w.manager.id);
            EXPECT_EQ(rows[0].get_opt_int("organization_id"), w.org);
            const auto change = audit::parse_price_change(rows[0].get_text("detail"));
            ASSERT_TRUE(change) << rows[0].get_text("detail");
            EXPECT_EQ(change->old_minor ? std::to_string(*change->old_minor) : "-", step.expected[1]);
            EXPECT_EQ(std::to_string(change->new_minor), step.expected[2]);
            // An empty expected tag means the tag is not compared, as in the step that changes the
            // product's own price.
            if (!step.expected[3].empty()) {
                EXPECT_EQ(change->tag, step.expected[3]);
            }
            EXPECT_EQ(change->name, step.expected[4]);
        }
    });
}

// ---- Resolution -------------------------------------------------------------------------------

TEST_P(PricingTest, ResolvesListPricesToTheMinorUnit) {
    in_session([](Session& s) {
        const World w = seed(s);
        const Record p = product(s, w.org, 1000);
        const Record unlisted = product(s, w.org, 700);
        const auto list = pl::create_price_list(s, w.manager, "L", "List");
        pl::set_line_price(s, w.manager, list.id, p.id(), 900);
        const auto with_list = customer(s, w.org, list.id);
        const auto without_list = customer(s, w.org, std::nullopt);
        // The next three rows cross the organisations: a list of the other one, a customer of the
        // other one who names this organisation's list, and a customer of this one who names the
        // other's list.
        const auto foreign_list = pl::create_price_list(s, w.stranger, "F", "Foreign");
        const auto foreign_customer = customer(s, w.other_org, list.id);
        const auto pointing_abroad = customer(s, w.org, foreign_list.id);

        // Leaves quantity and moment at their defaults, so the cases differ only in product and
        // customer.
        auto price = [&](const Record& product, std::optional<std::int64_t> cust) {
            return resolve_line_price(s, w.org, product, {.customer_id = cust});
        };
        // The four values are the unit price in minor units, the list it came from, the promotion
        // applied, and the discount on the whole line.
        EXPECT_EQ(price(p, with_list), (ResolvedPrice{900, list.id, std::nullopt, 0}));
        // A list without a line for the product falls back to the product's own price, and no list
        // id is reported, since the list did not set the price.
        EXPECT_EQ(price(unlisted, with_list), (ResolvedPrice{700, std::nullopt, std::nullopt, 0}));
        EXPECT_EQ(price(p, without_list), (ResolvedPrice{1000, std::nullopt, std::nullopt, 0}));
        EXPECT_EQ(price(p, std::nullopt), (ResolvedPrice{1000, std::nullopt, std::nullopt, 0}));
        // An unknown customer id is priced like a sale without a customer and is not an error.
        EXPECT_EQ(price(p, 999999), (ResolvedPrice{1000, std::nullopt, std::nullopt, 0}));
        // Another organisation's customer or list never prices this organisation's sale.
        EXPECT_EQ(price(p, foreign_customer).price_list_id, std::nullopt);
        EXPECT_EQ(price(p, pointing_abroad).price_list_id, std::nullopt);

        // The till prices by id: the same answer for a live product of the organisation, else none.
        using tavrin::services::pricing::resolve_product_price;
        EXPECT_EQ(resolve_product_price(s, w.org, p.id(), {.customer_id = with_list, .qty = 2}),
                  resolve_line_price(s, w.org, p, {.customer_id = with_list, .qty = 2}));
        EXPECT_EQ(resolve_product_price(s, w.org, p.id(), {.customer_id = with_list})->unit_price_minor, 900);
        EXPECT_FALSE(resolve_product_price(s, w.other_org, p.id()));
        EXPECT_FALSE(resolve_product_price(s, w.org, 999'999));
        const Record gone = product(s, w.org, 500);
        // A soft delete is enough: the row still exists, but resolve_product_price gives no price
        // for it.
        db::soft_delete(s, tavrin::db::models::product(), gone.id());
        EXPECT_FALSE(resolve_product_price(s, w.org, gone.id()));

        // A deactivated or deleted list keeps pricing for the customers that still name it.
        pl::update_price_list(s, w.manager, list.id, {.is_active = false});
        EXPECT_EQ(price(p, with_list), (ResolvedPrice{900, list.id, std::nullopt, 0}));
        pl::delete_price_list(s, w.manager, list.id);
        EXPECT_EQ(price(p, with_list).unit_price_minor, 900);
    });
}

// Three promotions pile up, each with a lower priority number than the one before (100, 50, 10),
// so each new one takes over. Only one applies at a time, and it starts from the list price of 900
// and not from the product's 1000.
TEST_P(PricingTest, PromotionsWorkOnTheListPrice) {
    in_session([](Session& s) {
        const World w = seed(s);
        const Record p = product(s, w.org, 1000);
        const auto list = pl::create_price_list(s, w.manager, "L", "List");
        pl::set_line_price(s, w.manager, list.id, p.id(), 900);
        const auto cust = customer(s, w.org, list.id);
        const ResolveOptions o{.customer_id = cust, .qty = 7, .at = at("2025-03-10 12:00:00")};

        const auto pct = promos::create_promotion(s, w.manager, percent("TEN", "10"));
        // 10 % off the list price of 900 is 810; worked on the product's own 1000 it would have
        // been 900.
        EXPECT_EQ(resolve_line_price(s, w.org, p, o), (ResolvedPrice{810, list.id, pct.id, 0}));

        promos::NewPromotion fixed = percent("FIX", "850", 50);
        // For this type the value is the new unit price itself, in minor units, and not a
        // reduction. The list is still reported although 850 replaces its 900.
        fixed.promotion_type = "fixed_price";
        const auto fix = promos::create_promotion(s, w.manager, fixed);
        EXPECT_EQ(resolve_line_price(s, w.org, p, o), (ResolvedPrice{850, list.id, fix.id, 0}));

        // A bundle leaves the unit price at 900 and shows its gift only as the line discount, 2 ×
        // 900 = 1800.
        promos::NewPromotion bundle = buy_get("B2G1", p.id(), 2, 1);
        bundle.priority = 10;
        const auto bg = promos::create_promotion(s, w.manager, bundle);
        // Seven units: two full sets of three, two free units at the list price.
        EXPECT_EQ(resolve_line_price(s, w.org, p, o), (ResolvedPrice{900, list.id, bg.id, 1800}));
    });
}

TEST_P(PricingTest, WeighedGoodsNeverGetFreeUnits) {
    in_session([](Session& s) {
        const World w = seed(s);
        // The product has a category so that a promotion on the category can reach it without
        // naming it.
        const Record kg = product(s, w.org, 2000, w.category, "weight");
        // Refused outright when the promotion names the weighed product.
        EXPECT_EQ(code_of([&] { promos::create_promotion(s, w.manager, buy_get("W", kg.id(), 2, 1)); }),
                  "invalid_promotion_for_weighed");
        // Through its category the bundle is skipped and the next promotion applies instead.
        promos::NewPromotion by_category;
        by_category.code = "CAT";
        by_category.name = "Category bundle";
        by_category.promotion_type = "buy_x_get_y";
        by_category.scope = "category";
        by_category.scope_id = w.category;
        by_category.buy_qty = 1;
        by_category.get_qty = 1;
        // Priority 1 puts the bundle ahead of FIVE at 100, so FIVE can win only if the bundle is
        // skipped.
        by_category.priority = 1;
        promos::create_promotion(s, w.manager, by_category);
        const auto pct = promos::create_promotion(s, w.manager, percent("FIVE", "5"));
        // 1,500 g at 2,000 per kg: the unit price is per kilogram, 5 % off is 1,900.
        EXPECT_EQ(resolve_line_price(s, w.org, kg, {.qty = 1500}), (ResolvedPrice{1900, std::nullopt, pct.id, 0}));
        // The arithmetic refuses it too, whatever promotion it is handed.
        promos::Promotion bundle;
        // Counted as units, 1,500 with "buy 1, get 1" would make 750 sets and 750 free units. The
        // "weight" argument is what keeps the discount at 0.
        bundle.promotion_type = "buy_x_get_y";
        bundle.buy_qty = 1;
        bundle.get_qty = 1;
        EXPECT_EQ(promos::apply_promotion_line_discount(2000, 1500, bundle, "weight"), 0);
    });
}

// ---- Promotions -------------------------------------------------------------------------------

TEST_P(PricingTest, PromotionChecksRunInOrderBeforeAnythingIsWritten) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto p = product(s, w.org, 500).id();
        // Creates the promotion as the manager, so the error that comes back is about the
        // promotion's fields and not about rights.
        auto err = [&](promos::NewPromotion n) { return code_of([&] { promos::create_promotion(s, w.manager, n); }); };
        // Each case below starts from a fresh promotion, so that a fault set for one check cannot
        // trip the next.
        promos::NewPromotion n = percent(" ", "1");
        EXPECT_EQ(err(n), "code_required");
        n = percent("A", "1");
        n.name = " ";
        EXPECT_EQ(err(n), "name_required");
        n = percent("A", "1");
        n.promotion_type = "half_off";
        EXPECT_EQ(err(n), "invalid_promo_type");
        n = percent("A", "1");
        n.starts_at = at("2025-02-01 00:00:00");
        // One second before the start, the smallest step this text can show.
        n.ends_at = at("2025-01-31 23:59:59");
        EXPECT_EQ(err(n), "invalid_date_range");
        n = buy_get("A", p, 2, 0);
        EXPECT_EQ(err(n), "buy_get_qty_required");
        n = buy_get("A", p, 2, 1);
        n.scope = "all";
        EXPECT_EQ(err(n), "buy_get_scope_required");
        n = buy_get("A", p, 2, 1);
        // A scope id of 0 counts as no product at all.
        n.scope_id = 0;
        EXPECT_EQ(err(n), "buy_get_scope_required");
        n = percent("A", "abc");
        EXPECT_EQ(err(n), "invalid_value");
        EXPECT_EQ(code_of([&] { promos::create_promotion(s, w.cashier, percent("A", "1")); }),
                  "permission:manage_catalog");
        // None of the refused calls may have left a row behind.
        EXPECT_TRUE(promos::list_promotions(s, w.org).empty());

        // A comma is accepted as the decimal mark and stored as 12.5. Promotion codes are
        // normalised like list codes.
        const auto comma = promos::create_promotion(s, w.manager, percent(" spring sale ", "12,5"));
        EXPECT_EQ(comma.code, "SPRING_SALE");
        EXPECT_EQ(comma.value, Decimal::parse("12.5"));
        // Buy and get quantities belong to bundles, so a percentage promotion is stored without
        // them.
        EXPECT_EQ(comma.buy_qty, std::nullopt);
        EXPECT_EQ(err(percent("spring_sale", "1")), "code_exists");
        const auto bundle = promos::create_promotion(s, w.manager, buy_get("BG", p, 2, 1));
        EXPECT_EQ(bundle.value, Decimal(0));
        EXPECT_EQ(bundle.buy_qty, 2);
    });
}

// An update is merged with the stored row and the result is checked as a whole, so a change to one
// field can be refused because of another that was already there.
TEST_P(PricingTest, PromotionUpdatesMergeClearAndStayInTheOrganisation) {
    in_session([](Session& s) {
        const World w = seed(s);
        const auto p = product(s, w.org, 500).id();
        const auto bundle = promos::create_promotion(s, w.manager, buy_get("BG", p, 2, 1));
        const auto other = promos::create_promotion(s, w.manager, percent("OTHER", "5"));

        EXPECT_EQ(code_of([&] { promos::update_promotion(s, w.stranger, bundle.id, {.name = "x"}); }), "not_found");
        // An empty optional given by name clears the field, while a field left out keeps its
        // value. A bundle without its get quantity is refused.
        EXPECT_EQ(code_of([&] { promos::update_promotion(s, w.manager, bundle.id, {.get_qty = std::optional<std::int64_t>{}}); }),
                  "buy_get_qty_required");
        // "bg" becomes "BG", which the bundle holds.
        EXPECT_EQ(code_of([&] { promos::update_promotion(s, w.manager, other.id, {.code = "bg"}); }), "code_exists");
        EXPECT_EQ(code_of([&] {
                      promos::update_promotion(s, w.manager, other.id,
                                               {.starts_at = std::optional<DateTime>{at("2001-01-01 00:00:00")},
                                                .ends_at = std::optional<DateTime>{at("2000-01-01 00:00:00")}});
                  }),
                  "invalid_date_range");

        // The update does not mention the quantities, but they are dropped because the new type
        // has no use for them. The scope was not named either, and it stays.
        const auto changed = promos::update_promotion(s, w.manager, bundle.id,
                                                      {.promotion_type = "percent_off", .value = std::string("20")});
        EXPECT_EQ(changed.promotion_type, "percent_off");
        EXPECT_EQ(changed.value, Decimal(20));
        EXPECT_EQ(changed.buy_qty, std::nullopt);
        EXPECT_EQ(changed.get_qty, std::nullopt);
        EXPECT_EQ(changed.scope, "product");

        // Deleting twice is quiet, while updating a deleted promotion answers as missing. Only
        // OTHER is left in the list.
        promos::delete_promotion(s, w.manager, bundle.id);
        promos::delete_promotion(s, w.manager, bundle.id);
        EXPECT_EQ(code_of([&] { promos::update_promotion(s, w.manager, bundle.id, {.name = "x"}); }), "not_found");
        EXPECT_EQ(promos::list_promotions(s, w.org).size(), 1u);
    });
}

// ---- What the pricing screen does in one call ------------------------------------------------

TEST_P(PricingTest, ScreenActionsSaveWholePromotionsAndLinePricesAllOrNone) {
    // These outlive the sessions below: one sets up the rows, one is meant to fail, and the last
    // looks at what remains.
    World w;
    std::int64_t list = 0, p = 0, foreign = 0;
    in_session([&](Session& s) {
        w = seed(s);
        tavrin::testing::add_currencies(s);  // the screen's reads name the base currency's places
        list = pl::create_price_list(s, w.manager, "L", "List").id;
        p = product(s, w.org, 1000).id();
        foreign = product(s, w.other_org, 1000).id();
    });
    // One refused price leaves the list as it was.
    EXPECT_EQ(code_of([&] {
                  // The valid price comes first in the batch, so it would show up as a line if
                  // prices were kept one by one. code_of wraps the whole session, so the exception
                  // also leaves in_session, and the next session reads what was really stored.
                  in_session([&](Session& s) { pl::set_line_prices(s, w.manager, list, {{p, 900}, {foreign, 1}}); });
              }),
              "product_not_found");
    in_session([&](Session& s) {
        EXPECT_TRUE(pl::list_lines(s, w.org, list).empty());
        pl::set_line_prices(s, w.manager, list, {{p, 900}});
        EXPECT_EQ(pl::lookup_price_minor(s, w.org, list, p), 900);

        // A new promotion keeps the flag it is saved with; an edit sets every field but the priority.
        promos::NewPromotion n = percent("save", "10", 7);
        n.is_active = false;
        // No id means a new promotion; with an id the same call edits that one.
        const auto made = promos::save_promotion(s, w.manager, std::nullopt, n);
        EXPECT_FALSE(made.is_active);
        EXPECT_EQ(made.priority, 7);
        // The edit changes the type from a percentage to a bundle and leaves is_active at its
        // default, which switches the inactive promotion on.
        promos::NewPromotion edit = buy_get("save2", p, 3, 1);
        edit.starts_at = at("2030-01-01 00:00:00");
        const auto changed = promos::save_promotion(s, w.manager, made.id, edit);
        EXPECT_EQ(changed.id, made.id);
        EXPECT_EQ(changed.code, "SAVE2");
        EXPECT_EQ(changed.promotion_type, "buy_x_get_y");
        EXPECT_EQ(changed.scope_id, p);
        EXPECT_EQ(changed.buy_qty, 3);
        EXPECT_EQ(changed.starts_at, edit.starts_at);
        EXPECT_TRUE(changed.is_active);
        EXPECT_EQ(changed.priority, 7);
        EXPECT_EQ(code_of([&] { promos::save_promotion(s, w.stranger, made.id, edit); }), "not_found");

        // The editor opens on a live promotion of the organisation only, with its product named.
        const auto opening = promos::open_promotion_editor(s, w.org, made.id);
        ASSERT_TRUE(opening && opening->promotion);
        EXPECT_EQ(opening->promotion->code, "SAVE2");
        EXPECT_EQ(opening->editor.product_name, "P");
        EXPECT_FALSE(promos::open_promotion_editor(s, w.other_org, made.id));
        // Without an id the editor opens for a new promotion: there is a result, but no promotion
        // in it. An id that cannot be opened gives no result at all.
        EXPECT_FALSE(promos::open_promotion_editor(s, w.org, std::nullopt)->promotion);

        // The products offered are the organisation's.
        const auto choices = promos::product_choices(s, w.org, "", 10);
        ASSERT_EQ(choices.size(), 1u);
        EXPECT_EQ(choices[0].id, p);
        EXPECT_EQ(choices[0].sku, "P");

        promos::delete_promotion(s, w.manager, made.id);
        EXPECT_FALSE(promos::open_promotion_editor(s, w.org, made.id));
        const auto overview = tavrin::services::pricing::read_overview(s, w.org);
        ASSERT_EQ(overview.lists.size(), 1u);
        EXPECT_EQ(overview.lists[0].id, list);
        EXPECT_TRUE(overview.promotions.empty());
    });
}

TEST_P(PricingTest, BestPromotionByPriorityThenAgeWithinItsWindowAndScope) {
    in_session([](Session& s) {
        const World w = seed(s);
        const Record p = product(s, w.org, 1000, w.category);
        const Record bare = product(s, w.org, 1000);
        // Gives the code of the winning promotion, or "-" when none applies. The category is read
        // from the product's record, so it is empty for bare.
        auto best = [&](const Record& prod, std::string_view when) {
            promos::PromotionQuery q{.product_id = prod.id(), .category_id = prod.get_opt_int("category_id"),
                                     .at = at(when)};
            auto b = promos::best_promotion(s, w.org, q);
            return b ? b->code : std::string("-");
        };
        promos::create_promotion(s, w.manager, percent("ZZ_OLD", "10"));
        // AA_NEW sorts first by code and takes more off, yet ZZ_OLD wins, so neither the code nor
        // the size of the discount decides between equal priorities.
        promos::create_promotion(s, w.manager, percent("AA_NEW", "20"));
        EXPECT_EQ(best(p, "2025-05-01 10:00:00"), "ZZ_OLD");  // equal priority: the older wins

        promos::NewPromotion cat = percent("CAT", "30", 50);
        // The capital letter is deliberate input: the scope must match whatever its case.
        cat.scope = "Category";
        cat.scope_id = w.category;
        promos::create_promotion(s, w.manager, cat);
        EXPECT_EQ(best(p, "2025-05-01 10:00:00"), "CAT");
        EXPECT_EQ(best(bare, "2025-05-01 10:00:00"), "ZZ_OLD");  // no category: never a category promotion

        // Typed as one date, a window runs from its first to its last instant.
        promos::NewPromotion day = percent("DAY", "40", 10);
        day.starts_at = promos::parse_promo_date("2025-05-02");
        // The second argument asks for the end of the day, 23:59:59.999999. Without it the window
        // would close at midnight, the moment it opens.
        day.ends_at = promos::parse_promo_date("2025-05-02", true);
        promos::create_promotion(s, w.manager, day);
        EXPECT_EQ(best(p, "2025-05-01 23:59:59.999999"), "CAT");
        EXPECT_EQ(best(p, "2025-05-02 00:00:00"), "DAY");
        EXPECT_EQ(best(p, "2025-05-02 23:59:59.999999"), "DAY");
        EXPECT_EQ(best(p, "2025-05-03 00:00:00"), "CAT");

        // Priority 1 would beat DAY at 10, so DAY winning shows that an inactive promotion is
        // passed over.
        promos::NewPromotion off = percent("OFF", "90", 1);
        off.is_active = false;
        promos::create_promotion(s, w.manager, off);
        EXPECT_EQ(best(p, "2025-05-02 12:00:00"), "DAY");
        // Five promotions exist: ZZ_OLD, AA_NEW, CAT, DAY and OFF. Passing true drops OFF and
        // leaves four, whatever their date windows.
        EXPECT_EQ(promos::list_promotions(s, w.org).size(), 5u);
        EXPECT_EQ(promos::list_promotions(s, w.org, true).size(), 4u);

        // The query can be narrowed to certain types. DAY is in force at this moment but takes a
        // percentage, so nothing is left.
        promos::PromotionQuery only_fixed{.product_id = p.id(), .category_id = w.category,
                                          .at = at("2025-05-02 12:00:00"),
                                          .promotion_types = std::set<std::string>{"fixed_price"}};
        EXPECT_FALSE(promos::best_promotion(s, w.org, only_fixed));
        EXPECT_FALSE(promos::best_promotion(s, w.other_org, {.product_id = p.id(), .at = at("2025-05-02 12:00:00")}));
    });
}

// googletest runs parameterised tests only for a suite that has been instantiated. The plain TEST
// cases below take no parameter and do not depend on this.
TAVRIN_DB_TEST_SUITE(PricingTest);

// ---- Arithmetic and typed values (no database) --------------------------------------------------

promos::Promotion promo(std::string_view kind, std::string_view value, std::optional<std::int64_t> buy = {},
                        std::optional<std::int64_t> get = {}) {
    // Fills in a stored promotion by hand, past the checks of create_promotion, so that a type it
    // would refuse can still reach the arithmetic.
    promos::Promotion p;
    p.promotion_type = std::string(kind);
    p.value = Decimal::parse(value);
    p.buy_qty = buy;
    p.get_qty = get;
    return p;
}

TEST(PromotionArithmetic, UnitPrices) {
    struct Case {
        std::string_view kind, value;
        std::int64_t price, expected;
    };
    // 5 % of 250 is 12.5, which rounds to the even 12 and leaves 238. A percentage below 0 changes
    // nothing and one above 100 stops at a price of 0. A fixed price drops its fraction, 850.75 to
    // 850, and does not go below 0. A bundle leaves the unit price alone, and an unknown type is
    // treated as a percentage.
    for (const Case& c : {Case{"percent_off", "12.5", 1000, 875}, Case{"percent_off", "5", 250, 238},
                          Case{"percent_off", "15", 250, 212},  // 37.5 rounds to the even 38
                          Case{"percent_off", "0", 250, 250}, Case{"percent_off", "-3", 250, 250},
                          Case{"percent_off", "150", 250, 0}, Case{"fixed_price", "850.75", 1000, 850},
                          Case{"fixed_price", "-3", 1000, 0}, Case{"buy_x_get_y", "0", 1000, 1000},
                          Case{"odd_kind", "10", 1000, 900}}) {
        EXPECT_EQ(promos::apply_promotion(c.price, promo(c.kind, c.value)), c.expected) << c.kind << " " << c.value;
    }
}

TEST(PromotionArithmetic, FreeUnitsAreClampedToTheLine) {
    // Every full set of three holds one free unit: 5 units make one set and 500 off, 6 make two
    // sets and 1000 off. An incomplete set earns nothing, and a negative quantity gives 0.
    const auto b2g1 = promo("buy_x_get_y", "0", 2, 1);
    for (auto [qty, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0}, {2, 0}, {3, 500}, {5, 500}, {6, 1000}, {-3, 0}}) {
        EXPECT_EQ(promos::apply_promotion_line_discount(500, qty, b2g1), expected) << qty;
    }
    // With a buy quantity of 0 each set would be a single free unit and the whole line would cost
    // nothing, so the discount is 0 instead.
    EXPECT_EQ(promos::compute_buy_x_get_y_discount(500, 6, 0, 1), 0);
    // "Buy 1, get 5 free" on two units cannot give away more than the line is worth.
    EXPECT_EQ(promos::apply_promotion_line_discount(500, 6, promo("buy_x_get_y", "0", 1, 5)), 2500);
    // A percentage works through the unit price, so it gives no line discount even when quantities
    // are present; otherwise the line would be reduced twice.
    EXPECT_EQ(promos::apply_promotion_line_discount(500, 6, promo("percent_off", "10", 2, 1)), 0);
}

TEST(PromotionArithmetic, TypedQuantitiesDatesAndLabels) {
    // Blanks around the number are ignored, and the pair comes back as buy, then get.
    EXPECT_EQ(promos::parse_buy_get_qty(" 3 ", "1"), (std::pair<std::int64_t, std::int64_t>{3, 1}));
    // Both quantities must be whole numbers, and the error code names the field at fault. Zero, a
    // fraction or no text is refused for buy; letters or a negative number for get.
    for (auto [buy, get, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"0", "1", "invalid_buy_qty"}, {"1.5", "1", "invalid_buy_qty"}, {"", "1", "invalid_buy_qty"},
             {"2", "x", "invalid_get_qty"}, {"2", "-1", "invalid_get_qty"}}) {
        EXPECT_EQ(code_of([&] { promos::parse_buy_get_qty(buy, get); }), code) << buy << "/" << get;
    }
    EXPECT_EQ(promos::parse_promo_date(" 2025-02-28 "), at("2025-02-28 00:00:00"));
    EXPECT_EQ(promos::parse_promo_date("2025-02-28", true), at("2025-02-28 23:59:59.999999"));
    // Text that is not a date gives no value and throws nothing, unlike the quantities above.
    EXPECT_EQ(promos::parse_promo_date("nonsense"), std::nullopt);
    // The time is dropped, so an end stored as the last instant of a day shows as the date that
    // was typed.
    EXPECT_EQ(promos::format_promo_date(at("2025-02-28 23:59:59.999999")), "2025-02-28");
    EXPECT_EQ(promos::format_promo_date(std::nullopt), "");
    EXPECT_EQ(promos::promo_type_label_key(promo("buy_x_get_y", "0")), "pricing.type_buy_x_get_y");
    EXPECT_EQ(promos::promo_type_label_key(promo("fixed_price", "0")), "pricing.type_fixed");
    // A type without a label of its own gets the percentage label, in line with the arithmetic,
    // which also treats an unknown type as a percentage.
    EXPECT_EQ(promos::promo_type_label_key(promo("", "0")), "pricing.type_percent");
}


// A stored price change reads back as it was written, whatever the product's name holds; a
// detail of another form reads as none.
TEST(PriceChangeDetail, RoundTripsAndRefusesOtherForms) {
    namespace audit = tavrin::services::audit;
    // The cases cover no price before, a name that contains the ">" and ":" marks as well as
    // blanks, an empty tag, and a negative price.
    const std::vector<audit::PriceChange> changes = {
        {std::nullopt, 900, "GROSS", "Arroz 5kg"},
        {35000, 40000, "MZN", "Queijo > fresco: 1 kg"},
        {0, 0, "", "P"},
        {-5, 7, "NEW LIST", "x"},  // a blank in the tag becomes "_"
    };
    for (const auto& c : changes) {
        const std::string stored = audit::price_change_detail(c);
        const auto back = audit::parse_price_change(stored);
        ASSERT_TRUE(back) << stored;
        EXPECT_EQ(back->old_minor, c.old_minor) << stored;
        EXPECT_EQ(back->new_minor, c.new_minor) << stored;
        // The tag is the one field that may come back changed. A blank ends the tag in the stored
        // text, so a blank inside it is written as "_", and the expected value gets the same
        // replacement.
        std::string tag = c.tag;
        std::replace(tag.begin(), tag.end(), ' ', '_');
        EXPECT_EQ(back->tag, tag) << stored;
        EXPECT_EQ(back->name, c.name) << stored;
    }
    // Among the refused texts are prices that are not numbers on either side of ">", and "12>13",
    // which has both prices but nothing after them.
    for (const char* other : {"", "SALE-1", "250:bank", "a>b GROSS x", "12>x GROSS x", "12>13"})
        EXPECT_FALSE(audit::parse_price_change(other)) << other;
}

}  // namespace
