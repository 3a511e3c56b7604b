/*
 * Checks the product catalogue: text folding and image paths without a database, then saving,
 * scanning, listing and searching on the database backends. ProductsTest sets up two
 * organisations, their users and a search index, and its helpers run each call in a unit of work
 * of its own, so that a refused call is rolled back before the test looks at what is stored.
 * Several tests empty the outbox, make one change and compare what was queued for synchronisation.
 * The search tests take the full list, filter it in the test itself and demand the same pages from
 * the index, whichever way the index is read. In their raw statements they must keep to SQL that
 * the backend at hand understands.
 */
#include "tavrin/services/products.hpp"

#include "support/test_env.hpp"
#include "support_db/rows.hpp"
#include "support_db/test_db.hpp"
#include "support_db/test_sync.hpp"
#include "tavrin/db/models.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/search_index.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/sync/outbox.hpp"
#include "tavrin/utils/money.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace {

using namespace tavrin;
namespace products = services::products;
namespace search_index = services::search_index;
namespace models = db::models;
namespace tt = tavrin::testing;
using db::Record;
using db::Session;
using products::ProductError;
using products::ProductQuery;

// A list query written as a chain: Q().text("a").limit(2).
struct Q {
    // Starts from the query's own defaults, so a chain names just what differs from a plain
    // listing.
    ProductQuery q;
    // The comma operator assigns first and then gives back the builder, which makes the calls
    // chainable.
    Q& text(std::string t) { return q.query = std::move(t), *this; }
    Q& category(std::int64_t id) { return q.category_id = id, *this; }
    Q& uncategorized() { return q.uncategorized_only = true, *this; }
    // The plain query lists active products; this lifts that filter. Deleted products stay out
    // even then, as the test of clearing the catalogue relies on.
    Q& with_inactive() { return q.active_only = false, *this; }
    Q& limit(std::int64_t n) { return q.limit = n, *this; }
    Q& offset(std::int64_t n) { return q.offset = n, *this; }
    // Has to be implicit, so that a chain can be passed where a ProductQuery is expected.
    operator ProductQuery() const { return q; }  // NOLINT: a builder turns into its query
};

// ---- Folding and patterns (no database) -----------------------------------------------------------

TEST(SearchFold, FoldsCaseAndAccentsOfLatinLetters) {
    // Folding can change the length: one letter such as "Æ" becomes two, and an accented letter of
    // two bytes becomes one. An offset in the folded text is therefore no offset in the original.
    // Both stored texts and search texts go through the same function, which is what makes
    // "AÇÚCAR" and "acucar" meet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AÇÚCAR", "acucar"},
        {"açúcar", "acucar"},
        {"Pão de Ló", "pao de lo"},
        {"ÀÁÂÃÄÅ àáâãäå", "aaaaaa aaaaaa"},
        {"Æble Œuvre ß", "aeble oeuvre ss"},
        {"Łódź Škoda Ĳssel", "lodz skoda ijssel"},
        {"Ñandú Þór", "nandu thor"},
        {"3×4 ÷ 2", "3×4 ÷ 2"},           // signs that are not letters stay
        {"ΑΒΓ Жук", "ΑΒΓ Жук"},            // other scripts pass unchanged
        {"tab\there\nline", "tab here line"},  // control characters become blanks
        {std::string("\xC3", 1), std::string("\xC3", 1)},  // a cut sequence passes as it is
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(search_index::fold(in), want) << in;
}

TEST(SearchFold, WordsAreTheThreeByteWindowsOfEachField) {
    using V = std::vector<std::string>;
    // A text of n bytes has n - 2 windows of three, so four letters give two and "ab" gives none.
    EXPECT_EQ(search_index::grams_of("abcd"), V({"abc", "bcd"}));
    EXPECT_EQ(search_index::grams_of("ab"), V());
    // The two windows are equal, and a word is listed once.
    EXPECT_EQ(search_index::grams_of("aaaa"), V({"aaa"}));
    // A blank inside would make the tokenizer split the window, so it is written as "x" and the
    // hex of its bytes: 61, 20, 62.
    EXPECT_EQ(search_index::grams_of("a b"), V({"x612062"}));  // kept whole by the tokenizer
    // The byte 1 stands between two fields. Each of the three windows of these five bytes touches
    // it, so none is left.
    EXPECT_EQ(search_index::grams_of(std::string("ab\x01" "cd")), V());        // never across two fields
}

// Texts of one or two bytes have no window of three and need words of their own: "uu" and one byte
// in hex, "b" and two bytes. The single bytes come first, and the second "a" of "aba" adds
// nothing.
TEST(SearchFold, ShortWordsAreTheOneAndTwoByteWindowsInHex) {
    using V = std::vector<std::string>;
    EXPECT_EQ(search_index::short_grams_of("aba"), V({"uu61", "uu62", "b6162", "b6261"}));
    EXPECT_EQ(search_index::short_grams_of(std::string("a\x01" "b")), V({"uu61", "uu62"}));  // never across two fields
    EXPECT_EQ(search_index::short_grams_of(""), V());
}

TEST(SearchFold, EscapesLikeWildcards) {
    // The backslash is the escape character itself and has to be doubled, or it would take the
    // character after it along.
    EXPECT_EQ(search_index::escape_like("50%_off\\x"), "50\\%\\_off\\\\x");
    EXPECT_EQ(search_index::escape_like("plain"), "plain");
}

TEST(ItemRefCandidates, TriesStrippedThenZeroFilled) {
    // The order is the order of the attempts: as given, without leading zeros, filled up to five
    // digits. Forms that repeat are left out: "012345" without its zero already has five digits,
    // and "1234" has no zero to lose. Zeros alone leave nothing after stripping, so for "0" the
    // filled form follows directly. A blank reference gives no attempt at all.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"0", {"0", "00000"}},
        {"000", {"000", "00000"}},
        {"012345", {"012345", "12345"}},
        {"123456", {"123456"}},
        {"1234", {"1234", "01234"}},
        {" 0042 ", {"0042", "42", "00042"}},
        {"  ", {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(products::item_ref_candidates(in), want) << in;
}

// ---- Image paths -----------------------------------------------------------------------------------

class ImagePaths : public ::testing::Test {
protected:
    // The data directory is the folder "data" below the temporary root, which leaves room beside
    // it for files that lie outside.
    tt::ScopedDataDir data_{"data"};
};

TEST_F(ImagePaths, KeepsNamesAndPathsInsideTheDataDirectory) {
    const auto data = data_.root() / "data";
    std::filesystem::create_directories(data / "product_images");
    EXPECT_EQ(products::normalize_image_path(std::nullopt), std::nullopt);
    // Blank text means no image, the same as no value.
    EXPECT_EQ(products::normalize_image_path("   "), std::nullopt);
    EXPECT_EQ(products::normalize_image_path(" milk.png "), "milk.png");
    // Images in product_images are stored by their bare name, whether the folder was typed or the
    // full path given, so that one file has one spelling.
    EXPECT_EQ(products::normalize_image_path("product_images/milk.png"), "milk.png");
    EXPECT_EQ(products::normalize_image_path((data / "product_images" / "milk.png").string()), "milk.png");
    // The ".." is resolved before the path is judged. What lies elsewhere in the data directory is
    // stored relative to it, with its folder.
    EXPECT_EQ(products::normalize_image_path((data / "other" / ".." / "pics" / "a.jpg").string()), "pics/a.jpg");
    // The way back: a bare name is looked for in product_images, a name with a folder directly
    // below the data directory.
    EXPECT_EQ(products::resolve_image_path("milk.png"), data / "product_images" / "milk.png");
    EXPECT_EQ(products::resolve_image_path("pics/a.jpg"), data / "pics" / "a.jpg");
    // Reading checks again, so a stored value that leads out of the directory gives no path rather
    // than a file elsewhere.
    EXPECT_EQ(products::resolve_image_path("../etc/passwd"), std::nullopt);
}

TEST_F(ImagePaths, RefusesEverythingElse) {
    const auto outside = data_.root() / "elsewhere.png";
    std::filesystem::create_directories(data_.root() / "data");
    // The link lies inside the data directory and points to the folder above it.
    // "escape/elsewhere.png" thus looks like an inner path by its text, and following the link is
    // what shows that it is not.
    std::filesystem::create_symlink(data_.root(), data_.root() / "data" / "escape");
    // Absolute paths, steps upward with either slash, network shares, URLs, a drive letter, the
    // directory itself, the link, a line break and a name of 600 characters. Backslash forms are
    // refused on every platform, since the stored value may be read on another one.
    for (const std::string& bad : {std::string("/etc/passwd"), outside.string(), std::string("../x.png"),
                                  std::string("product_images/../../x.png"), std::string("..\\..\\x.png"),
                                  std::string("\\\\server\\share\\x.png"), std::string("//server/share/x.png"),
                                  std::string("http://example.test/x.png"), std::string("file:///etc/passwd"),
                                  std::string("C:\\pics\\x.png"), std::string(".."), std::string("."),
                                  std::string("escape/elsewhere.png"), std::string("a\nb.png"),
                                  std::string(600, 'a')}) {
        try {
            products::normalize_image_path(bad);
            // Reached when nothing was thrown. An exception of another type passes the handler
            // below and fails the test by itself.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ProductError& e) {
            EXPECT_EQ(e.code(), "invalid_image_path") << bad;
        }
    }
}

// ---- Catalogue on every backend ---------------------------------------------------------------------

class ProductsTest : public tt::DbTest {
protected:
    // The base class opens the database and may skip the test when a backend is not available. A
    // skip ends just the function it happens in, so it is asked for here before anything touches
    // the database.
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A paired terminal, so the change hooks queue rows.
        tt::make_paired_terminal("http://127.0.0.1:9", "test-token");

        in_session([&](Session& s) {
            org_a_ = db::insert(s, models::organization(), Record{{"name", "Shop A"}}).id();
            org_b_ = db::insert(s, models::organization(), Record{{"name", "Shop B"}}).id();
        });
        // Done before a product exists, so later entries are written by the saves themselves and
        // not by a first fill.
        in_session([&](Session& s) { products::ensure_search_index(s); });  // what start-up does
        in_session([&](Session& s) {
            // Users come in a later unit of work because they need the ids of the stored
            // organisations.
            admin_a_ = tavrin::testing::stored_user_of_org(s, org_a_, "admin");
            admin_b_ = tavrin::testing::stored_user_of_org(s, org_b_, "admin");
            cashier_a_ = tavrin::testing::stored_user_of_org(s, org_a_, "cashier");
        });
    }

    // A product that is valid as it stands. The SKU is derived from the name, so a search for part
    // of a name also meets the SKU. The rate of 0 is set on purpose: without any rate a save would
    // choose the default tax. extra_barcodes stays unset, which a save reads differently from an
    // empty list.
    static products::Product item(std::string name, std::optional<std::string> barcode = std::nullopt) {
        products::Product p;
        p.name = std::move(name);
        p.sku = "SKU-" + p.name;
        p.barcode = barcode.value_or("");
        p.sell_price_minor = 1050;
        p.tax_rate = utils::Decimal(0);
        return p;
    }

    // The stored row of the new product `p` saved by `u`.
    Record create(const domain::SessionUser& u, const products::Product& p) {
        // Reads the row back instead of trusting the returned product, so tests see what was
        // stored, normalised. An id set in the product turns the same call into a save over that
        // row. A refusal leaves through in_session() as an exception and takes the writes with it.
        return in_session([&](Session& s) { return *db::get(s, models::product(), products::save_product(s, u, p).id); });
    }

    // The stored row of product `id` after `u` changed it as `edit` does.
    Record edit(const domain::SessionUser& u, std::int64_t id, const std::function<void(products::Product&)>& change) {
        // The callback gets the product as stored and changes fields in place; what it does not
        // touch keeps its value.
        return in_session([&](Session& s) { return *db::get(s, models::product(), products::edit_product(s, u, id, change).id); });
    }

    // The product form's save of what `typed` holds in the fields the form shows, its sell price
    // typed as `sell_text` in the base currency's places; the stored row after it.
    Record form_save(std::optional<std::int64_t> id, const products::Product& typed, std::string_view sell_text = "10.50") {
        // Without an id a new product is made, with one the stored product is changed. Both go
        // through the same callback, which is what the tests of the form compare.
        return in_session([&](Session& s) {
            // The number of decimal places is found by the service from the base currency and
            // handed to the callback. The price text can therefore be turned into minor units only
            // inside it.
            const products::Product saved = products::save_product_in_base_currency(
                s, admin_a_, id, [&](products::Product& p, int places) {
                    // Fields that are not copied below, such as the low-stock threshold, are the
                    // ones the form does not show; they must survive an edit.
                    const products::Product& t = typed;
                    p.name = t.name;
                    p.sku = t.sku;
                    p.barcode = t.barcode;
                    p.plu = t.plu;
                    p.sold_by = t.sold_by;
                    p.category_id = t.category_id;
                    p.sell_price_minor = utils::to_minor(sell_text, places);
                    p.cost_price_minor = t.cost_price_minor;
                    p.tax_id = t.tax_id;
                    p.track_stock = t.track_stock;
                    p.image_path = t.image_path;
                    p.expiry_date = t.expiry_date;
                    p.expiry_warn_days = t.expiry_warn_days;
                    p.extra_barcodes = t.extra_barcodes;
                });
            return *db::get(s, models::product(), saved.id);
        });
    }

    // Codes in the order the service lists them, the primary one included, since it has a row in
    // the same table.
    std::vector<std::string> codes_of(std::int64_t org, std::int64_t product_id) {
        return in_session([&](Session& s) {
            std::vector<std::string> out;
            for (const Record& r : products::list_product_barcodes(s, org, product_id)) out.push_back(r.get_text("code"));
            return out;
        });
    }

    // Reduced to the id, because the tests ask which product a code leads to and not what it looks
    // like.
    std::optional<std::int64_t> scan(std::int64_t org, const std::string& code) {
        return in_session([&](Session& s) -> std::optional<std::int64_t> {
            auto p = products::find_by_barcode(s, org, code);
            if (!p) return std::nullopt;
            return p->product.id();
        });
    }

    // Keeps the order of the service; the expected lists in the tests are therefore also a check
    // of the sorting.
    std::vector<std::string> names(std::int64_t org, const ProductQuery& q) {
        return in_session([&](Session& s) {
            std::vector<std::string> out;
            for (const auto& p : products::list_products(s, org, q)) out.push_back(p.product.get_text("name"));
            return out;
        });
    }

    // The (entity, key) pairs waiting in the outbox.
    std::set<sync::EntityKey> pending() {
        // A set, so several changes of one row count once, and the order of queueing does not
        // matter. The limit is far above what a test queues.
        return in_session([](Session& s) {
            std::set<sync::EntityKey> out;
            for (const auto& e : sync::fetch_pending(s, 100000)) out.emplace(e.entity, e.public_id);
            return out;
        });
    }

    void clear_outbox() {
        // A raw statement that removes what the preparation queued, so that pending() afterwards
        // shows the effect of one call.
        in_session([](Session& s) { s.execute("DELETE FROM sync_outbox"); });
    }

    // Zero until SetUp() has stored the organisations; the ids differ between backends and runs,
    // so tests must not write them as numbers.
    std::int64_t org_a_ = 0;
    std::int64_t org_b_ = 0;
    domain::SessionUser admin_a_, admin_b_, cashier_a_;

private:
    // A member is built before SetUp() runs and destroyed after TearDown(), so the pairing made in
    // SetUp() and the product images have their directory for the whole test.
    tt::ScopedDataDir data_;
};

// Turns the outcome into a text that one comparison can check. The prefix keeps a missing
// permission apart from a product error of the same wording, and "no error" makes a call that
// wrongly succeeds visible. Other exceptions pass through and fail the test.
template <class F>
std::string error_code_of(F&& fn) {
    try {
        fn();
    } catch (const ProductError& e) {
        return e.code();
    } catch (const domain::PermissionError& e) {
        return "permission:" + e.code();
    }
    return "no error";
}

TEST_P(ProductsTest, WritersNeedManageCatalogBeforeAnyOtherCheck) {
    // Made by the administrator first, so that most of the refused calls below are aimed at rows
    // that exist and would otherwise be changed.
    const Record p = create(admin_a_, item("Milk", "111"));
    const std::int64_t pid = p.id();
    const std::int64_t cid = in_session([&](Session& s) { return products::create_category(s, admin_a_, "Dairy").id(); });
    // The entries marked as missing name an id that does not exist. They must give the permission
    // error as well, which shows that the right is checked before the row is looked up and a
    // cashier cannot learn which ids exist.
    const std::vector<std::pair<std::string, std::function<void(Session&)>>> writers = {
        {"create_category", [&](Session& s) { products::create_category(s, cashier_a_, "X"); }},
        {"rename_category", [&](Session& s) { products::rename_category(s, cashier_a_, cid, "X"); }},
        {"rename_category (missing)", [&](Session& s) { products::rename_category(s, cashier_a_, 999999, "X"); }},
        {"soft_delete_category", [&](Session& s) { products::soft_delete_category(s, cashier_a_, cid); }},
        {"save_product (new)", [&](Session& s) { products::save_product(s, cashier_a_, item("Y")); }},
        {"save_product (stored)", [&](Session& s) {
             // An id in the product makes save_product() a save over the stored row, the second
             // path through the same function.
             products::Product v = item("Z");
             v.id = pid;
             products::save_product(s, cashier_a_, v);
         }},
        {"edit_product", [&](Session& s) { products::edit_product(s, cashier_a_, pid, [](products::Product& v) { v.name = "Z"; }); }},
        {"edit_product (missing)", [&](Session& s) { products::edit_product(s, cashier_a_, 999999, [](products::Product&) {}); }},
        {"soft_delete_product", [&](Session& s) { products::soft_delete_product(s, cashier_a_, pid); }},
        {"set_product_barcodes", [&](Session& s) { products::set_product_barcodes(s, cashier_a_, pid, {"9"}); }},
        {"clear_catalog", [&](Session& s) { products::clear_catalog(s, cashier_a_); }},
    };
    for (const auto& [name, fn] : writers) {
        EXPECT_EQ(error_code_of([&] { in_session(fn); }), "permission:manage_catalog") << name;
    }
    // The product, its code and the category are as before, so no writer changed something ahead
    // of its check.
    EXPECT_EQ(names(org_a_, {}), std::vector<std::string>({"Milk"}));
    EXPECT_EQ(codes_of(org_a_, pid), std::vector<std::string>({"111"}));
    EXPECT_EQ(in_session([&](Session& s) { return products::list_categories(s, org_a_).size(); }), 1u);
}

TEST_P(ProductsTest, NotFoundForMissingDeletedAndForeignRows) {
    const std::int64_t live = create(admin_a_, item("Live")).id();
    // Created and then deleted: the row is still in the table and has to be treated as if it were
    // not.
    const std::int64_t gone = create(admin_a_, item("Gone")).id();
    in_session([&](Session& s) { products::soft_delete_product(s, admin_a_, gone); });
    const std::int64_t foreign = create(admin_b_, item("Foreign")).id();
    const std::int64_t cat = in_session([&](Session& s) { return products::create_category(s, admin_a_, "C").id(); });
    const std::int64_t cat_gone = in_session([&](Session& s) {
        const auto id = products::create_category(s, admin_a_, "Old").id();
        products::soft_delete_category(s, admin_a_, id);
        return id;
    });
    const std::int64_t cat_foreign =
        in_session([&](Session& s) { return products::create_category(s, admin_b_, "B").id(); });

    // An id that was not given out, a deleted product and one of another organisation give the
    // same code, so the answer does not tell which case it is.
    for (std::int64_t bad : {std::int64_t{999999}, gone, foreign}) {
        EXPECT_EQ(error_code_of([&] { edit(admin_a_, bad, [](products::Product&) {}); }), "product_not_found");
        EXPECT_EQ(error_code_of([&] {
                      // A complete, valid product whose id is the wrong part. A save with an
                      // unknown id must not quietly create a new product.
                      products::Product v = item("Stored");
                      v.id = bad;
                      create(admin_a_, v);
                  }),
                  "product_not_found");
        EXPECT_EQ(error_code_of([&] { in_session([&](Session& s) { products::soft_delete_product(s, admin_a_, bad); }); }),
                  "product_not_found");
        EXPECT_EQ(error_code_of([&] {
                      in_session([&](Session& s) { products::set_product_barcodes(s, admin_a_, bad, {"1"}); });
                  }),
                  "product_not_found");
    }
    // The same three kinds for categories, first as the target of a change and then as the
    // category that a product names.
    for (std::int64_t bad : {std::int64_t{999999}, cat_gone, cat_foreign}) {
        EXPECT_EQ(error_code_of([&] { in_session([&](Session& s) { products::rename_category(s, admin_a_, bad, "x"); }); }),
                  "category_not_found");
        EXPECT_EQ(error_code_of([&] { in_session([&](Session& s) { products::soft_delete_category(s, admin_a_, bad); }); }),
                  "category_not_found");
        products::Product p = item("With bad category");
        p.category_id = bad;
        EXPECT_EQ(error_code_of([&] { create(admin_a_, p); }), "category_not_found");
        // The product exists here, so the error can come from nothing but the category.
        EXPECT_EQ(error_code_of([&] { edit(admin_a_, live, [&](products::Product& v) { v.category_id = bad; }); }),
                  "category_not_found");
    }
    // A foreign product's row is not even visible to the other organisation's readers.
    EXPECT_FALSE(in_session([&](Session& s) { return products::get_product(s, org_a_, foreign).has_value(); }));
    // Reading the codes of a foreign product gives an empty list, not an error.
    EXPECT_TRUE(in_session([&](Session& s) { return products::list_product_barcodes(s, org_a_, foreign).empty(); }));
    // The rows the failed calls named are as they were.
    EXPECT_EQ(in_session([&](Session& s) { return products::get_product(s, org_b_, foreign)->product.get_text("name"); }),
              "Foreign");
    // The refused saves named other products, "Stored" and "With bad category" among them; neither
    // may have left a row behind.
    EXPECT_EQ(names(org_a_, {}), std::vector<std::string>({"Live"}));
    EXPECT_EQ(in_session([&](Session& s) { return products::list_categories(s, org_a_).size(); }), 1u);
    (void)cat;
}

TEST_P(ProductsTest, UpdateChecksTaxBeforeChangingAnything) {
    const std::int64_t pid = create(admin_a_, item("Bread")).id();
    // Four taxes that a product of the first organisation may not take: a foreign one, an inactive
    // one, a deleted one and an id that does not exist.
    const auto taxes = in_session([&](Session& s) {
        auto mk = [&](std::int64_t org, const std::string& code, bool active, bool deleted) {
            Record r = db::insert(s, models::tax(),
                                  Record{{"organization_id", org}, {"code", code}, {"name", code},
                                         {"rate", utils::Decimal::parse("16")}, {"is_active", active}});
            // Deleting marks the row, so its id stays valid in the table while the tax can no
            // longer be chosen.
            if (deleted) db::soft_delete(s, models::tax(), r.id());
            return r.id();
        };
        return std::vector<std::int64_t>{mk(org_b_, "B16", true, false), mk(org_a_, "OFF", false, false),
                                         mk(org_a_, "DEL", true, true), 999999};
    });
    for (std::int64_t bad : taxes) {
        EXPECT_EQ(error_code_of([&] {
                      // Changes a name and a code list beside the tax. If the tax were checked
                      // after writing, one of them would show up in the comparisons below.
                      edit(admin_a_, pid, [&](products::Product& v) {
                          v.name = "Changed";
                          v.tax_id = bad;
                          v.extra_barcodes = std::vector<std::string>{"5"};
                      });
                  }),
                  "tax_not_found");
    }
    EXPECT_EQ(names(org_a_, {}), std::vector<std::string>({"Bread"}));
    // The product was made without a barcode, so the "5" of the refused edit would be its first
    // code.
    EXPECT_EQ(codes_of(org_a_, pid), std::vector<std::string>());
}

TEST_P(ProductsTest, CreateStoresNormalisedValuesAndChoosesTheTax) {
    // Two rates that differ from each other and from the 99 used further down, so the expected
    // value tells where a rate came from.
    const auto [own_tax, foreign_tax] = in_session([&](Session& s) {
        auto own = db::insert(s, models::tax(), Record{{"organization_id", org_a_}, {"code", "IVA5"}, {"name", "IVA 5"},
                                                       {"rate", utils::Decimal::parse("5")}});
        auto other = db::insert(s, models::tax(), Record{{"organization_id", org_b_}, {"code", "X"}, {"name", "X"},
                                                         {"rate", utils::Decimal::parse("7")}});
        return std::pair{own.id(), other.id()};
    });

    products::Product p;
    p.name = "  Queijo  ";
    p.sku = " Q-1 ";
    p.barcode = "  5601  ";
    p.plu = "   ";
    // 12.345 with two places is 1234.5 minor units and is rounded to 1235. The same step makes 750
    // of 7.5.
    p.sell_price_minor = utils::to_minor(std::string_view("12.345"), 2);
    p.cost_price_minor = utils::to_minor(utils::Decimal::parse("7.5"), 2);
    p.currency_code = "usd";
    p.tax_id = foreign_tax;  // not ours: ignored, and without a rate the default tax applies
    p.expiry_warn_days = -3;
    // Trimmed and put into lower case. Sold by weight then decides the unit, so the "pcs" in the
    // next line is replaced by "kg".
    p.sold_by = " WEIGHT ";
    p.uom = "pcs";
    // Blank entries are dropped, "5601" is already the primary code and " 77 " equals "77" after
    // trimming. Two codes remain.
    p.extra_barcodes = std::vector<std::string>{" ", "5601", "77", " 77 ", ""};
    const Record made = create(admin_a_, p);
    EXPECT_EQ(made.get_text("name"), "Queijo");
    EXPECT_EQ(made.get_text("sku"), "Q-1");
    EXPECT_EQ(made.get_text("barcode"), "5601");
    // A PLU of blanks is stored as null and not as empty text, so it is not found by an empty
    // scan.
    EXPECT_TRUE(made.is_null("plu"));
    EXPECT_EQ(made.get_int("sell_price_minor"), 1235);
    EXPECT_EQ(made.get_int("cost_price_minor"), 750);
    EXPECT_EQ(made.get_text("currency_code"), "USD");
    EXPECT_EQ(made.get_int("expiry_warn_days"), 0);
    EXPECT_EQ(made.get_text("sold_by"), "weight");
    EXPECT_EQ(made.get_text("uom"), "kg");
    EXPECT_TRUE(made.get_bool("is_active"));
    EXPECT_EQ(codes_of(org_a_, made.id()), std::vector<std::string>({"5601", "77"}));
    // Asked from the service and not written as a number, since the default tax is its choice and
    // not the test's.
    const Record default_tax = in_session([&](Session& s) { return services::taxes::get_default_tax(s, org_a_); });
    EXPECT_EQ(made.get_opt_int("tax_id"), default_tax.id());
    EXPECT_EQ(made.get_decimal("tax_rate"), default_tax.get_decimal("rate"));

    // The foreign tax is dropped here too, but a rate was given: it is kept without a tax, and the
    // default is not used.
    products::Product with_rate = item("Rate only");
    with_rate.tax_id = foreign_tax;
    with_rate.tax_rate = utils::Decimal::parse("16");
    const Record r = create(admin_a_, with_rate);
    EXPECT_TRUE(r.is_null("tax_id"));
    EXPECT_EQ(r.get_decimal("tax_rate"), utils::Decimal(16));

    // With a tax of one's own the rate comes from that tax: 5 is stored, the 99 passed beside it
    // is ignored.
    products::Product with_tax = item("Own tax");
    with_tax.tax_id = own_tax;
    with_tax.tax_rate = utils::Decimal::parse("99");
    const Record t = create(admin_a_, with_tax);
    EXPECT_EQ(t.get_opt_int("tax_id"), own_tax);
    EXPECT_EQ(t.get_decimal("tax_rate"), utils::Decimal(5));

    // A price text is turned into minor units by the strict parse before any save: "12,50" is
    // refused there (the form and the import read a comma as the point first).
    EXPECT_THROW(utils::to_minor(std::string_view("12,50"), 2), utils::DecimalError);
    products::Product bad_image = item("Bad image");
    // Saving applies the same path rules as normalize_image_path(), so the refused product must be
    // missing from the list that follows.
    bad_image.image_path = "/etc/passwd";
    EXPECT_EQ(error_code_of([&] { create(admin_a_, bad_image); }), "invalid_image_path");
    // The list is sorted by name, not by the order of creation.
    EXPECT_EQ(names(org_a_, {}), std::vector<std::string>({"Own tax", "Queijo", "Rate only"}));
}

// The form saves a new and an edited product through one shape: what is typed is stored the
// same way either way, and an edit writes what the form shows without losing the rest.
TEST_P(ProductsTest, TheFormSaveStoresTypedNamesAndSkusAlikeOnCreateAndEdit) {
    struct Case {
        std::string name, sku, want_name, want_sku;
    };
    // A blank SKU is made from the name: its first eight characters after trimming, counted as
    // characters and not as bytes. "Água Tónica Fina" gives "Água Tón", which is ten bytes long;
    // "Pão" is shorter and is taken whole.
    const std::vector<Case> cases = {
        {"  Queijo  ", "  Q-1 ", "Queijo", "Q-1"},
        {"Pão", "", "Pão", "Pão"},
        {" Água Tónica Fina ", "   ", "Água Tónica Fina", "Água Tón"},
        {"Arroz", "R 2", "Arroz", "R 2"},
    };
    // The form types prices in the base currency.
    in_session([&](Session& s) {
        // The form save looks for the base currency, so one has to exist before the first call.
        db::insert(s, models::currency(),
                   Record{{"code", "MZN"}, {"symbol", "MT"}, {"decimal_places", 2}, {"is_base", true}});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.sku);
        products::Product typed = item(c.name);
        // Replaces the SKU that item() derived, because the blank ones are what is being tested.
        typed.sku = c.sku;
        const Record made = form_save(std::nullopt, typed);
        EXPECT_EQ(made.get_text("name"), c.want_name);
        EXPECT_EQ(made.get_text("sku"), c.want_sku);

        // Edited from a stored product of other texts, the same typing stores the same.
        products::Product other = item("Outro");
        const Record before = form_save(std::nullopt, other);
        // Written straight to the table, as the form has no field for the threshold. The 9 differs
        // from the default of 5, so a save that put the default back would be noticed.
        in_session([&](Session& s) { db::update(s, models::product(), before.id(), Record{{"low_stock_threshold", 9}}); });
        const Record edited = form_save(before.id(), typed);
        EXPECT_EQ(edited.get_text("name"), c.want_name);
        EXPECT_EQ(edited.get_text("sku"), c.want_sku);
        // Both prices were typed as the same text and have to end as the same number of minor
        // units.
        EXPECT_EQ(edited.get_int("sell_price_minor"), made.get_int("sell_price_minor"));
        EXPECT_EQ(edited.get_int("low_stock_threshold"), 9);  // not on the form: kept
    }
}

// The form's reads and save in one call each: prices typed in the base currency's places and
// stored in its code; the product read back as the form shows it, alternate codes without the
// primary one; a product of another organisation is not found.
TEST_P(ProductsTest, TheFormIsReadAndSavedInTheBaseCurrency) {
    struct Case {
        std::string base;
        std::int64_t places;
        std::int64_t want_minor;  // "10.50" typed
    };
    // "10.50" is 1050 minor units with two places and 10500 with three: the places of the
    // currency, not those in the text, decide.
    const std::vector<Case> cases = {{"MZN", 2, 1050}, {"KWD", 3, 10500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        in_session([&](Session& s) {
            // The base currency of the round before has to go first, so that just one row is
            // marked as the base.
            s.execute("DELETE FROM currencies");
            db::insert(s, models::currency(),
                       Record{{"code", c.base}, {"symbol", c.base}, {"decimal_places", c.places}, {"is_base", true}});
        });
        // The currency is part of each code because a code can be live on one product at a time,
        // and the product of the first round is still there.
        products::Product typed = item("Queijo " + c.base, "BASE-" + c.base);
        typed.extra_barcodes = std::vector<std::string>{"ALT-" + c.base};
        const Record made = form_save(std::nullopt, typed);
        EXPECT_EQ(made.get_text("currency_code"), c.base);
        EXPECT_EQ(made.get_int("sell_price_minor"), c.want_minor);

        const auto form = in_session([&](Session& s) { return products::read_product_form(s, org_a_, made.id()); });
        EXPECT_EQ(form.price_places, c.places);
        // The form has to offer the default tax, whichever product is opened.
        ASSERT_TRUE(form.default_tax_id);
        ASSERT_TRUE(form.product);
        EXPECT_EQ(form.product->name, "Queijo " + c.base);
        EXPECT_EQ(form.product->barcode, "BASE-" + c.base);
        // The primary code has a field of its own on the form. If it came back in this list as
        // well, it would be shown twice.
        EXPECT_EQ(form.product->extra_barcodes, std::vector<std::string>{"ALT-" + c.base});
        EXPECT_EQ(form.product->sell_price_minor, c.want_minor);
        EXPECT_FALSE(form.product->category_name);
        // The second organisation has no such product, and the read fails with an error instead of
        // giving an empty form, which would look like a new product.
        EXPECT_EQ(error_code_of([&] { in_session([&](Session& s) { products::read_product_form(s, org_b_, made.id()); }); }),
                  std::string(products::ERR_PRODUCT_NOT_FOUND));
    }
}

TEST_P(ProductsTest, UpdateAppliesFieldRules) {
    products::Product p = item("Rice", "R1");
    p.plu = "42";
    p.image_path = "rice.png";
    p.expiry_date = db::Date{std::chrono::year{2030}, std::chrono::month{1}, std::chrono::day{2}};
    const Record made = create(admin_a_, p);
    // Used for its id and its rate, which the edit below must take over from the tax.
    const auto tax = in_session([&](Session& s) { return services::taxes::get_default_tax(s, org_a_); });

    // The low-stock threshold is left as stored.
    const Record u = edit(admin_a_, made.id(), [&](products::Product& v) {
        // Changes many fields in one save. The weight sets the unit to "kg"; blank text, an
        // emptied path and a reset date are stored as null; and the rate of the tax replaces the 3
        // passed with it.
        v.sold_by = "weight";
        v.plu = "  ";
        v.sku = " raw ";
        v.image_path.clear();
        v.expiry_date.reset();
        v.currency_code = "eur";
        v.tax_id = tax.id();
        v.tax_rate = utils::Decimal(3);
        v.sell_price_minor = 999;
    });
    EXPECT_EQ(u.get_text("sold_by"), "weight");
    EXPECT_EQ(u.get_text("uom"), "kg");
    EXPECT_TRUE(u.is_null("plu"));
    EXPECT_EQ(u.get_text("sku"), "raw");  // the save trims it
    // The stored default, as the callback did not touch the field.
    EXPECT_EQ(u.get_int("low_stock_threshold"), 5);
    EXPECT_TRUE(u.is_null("image_path"));
    EXPECT_TRUE(u.is_null("expiry_date"));
    EXPECT_EQ(u.get_text("currency_code"), "EUR");
    EXPECT_EQ(u.get_opt_int("tax_id"), tax.id());
    EXPECT_EQ(u.get_decimal("tax_rate"), tax.get_decimal("rate"));
    // An edit must not move the row to another organisation, nor give it a new public id, by which
    // it is known to the synchronisation.
    EXPECT_EQ(u.get_int("organization_id"), org_a_);
    EXPECT_EQ(u.get_text("public_id"), made.get_text("public_id"));
    EXPECT_EQ(u.get_int("sell_price_minor"), 999);
    EXPECT_EQ(codes_of(org_a_, made.id()), std::vector<std::string>({"R1"}));  // barcode not passed: untouched

    // Back to pieces: the unit is recomputed from the current "kg"; a cleared tax keeps the rate.
    const Record v = edit(admin_a_, made.id(), [](products::Product& w) {
        // A product sold by the piece may have a unit of its own, which is trimmed and put into
        // lower case. "kg" is kept for products sold by weight.
        w.sold_by = "unit";
        w.uom = " BOX ";
        w.tax_id.reset();
    });
    EXPECT_EQ(v.get_text("uom"), "box");
    EXPECT_TRUE(v.is_null("tax_id"));
    EXPECT_EQ(v.get_decimal("tax_rate"), tax.get_decimal("rate"));
    // Two leading slashes name a share on another host. The edit is refused as a whole and the
    // image stays empty.
    EXPECT_EQ(error_code_of([&] { edit(admin_a_, made.id(), [](products::Product& w) { w.image_path = "//host/share/a.png"; }); }),
              "invalid_image_path");
}

TEST_P(ProductsTest, ACodeIsLiveOnOneProductAtATime) {
    const std::int64_t x = create(admin_a_, item("X", "A1")).id();
    products::Product y_in = item("Y", "B1");
    // Gives the second product a primary and an alternate code, so a clash can be tried against
    // both kinds.
    y_in.extra_barcodes = std::vector<std::string>{"X-ALT"};
    const std::int64_t y = create(admin_a_, y_in).id();

    // Taken as primary or as alternate, by create, set or update: refused, and the whole call
    // is rolled back by the unit of work.
    products::Product clash = item("Clash", "A1");
    EXPECT_EQ(error_code_of([&] { create(admin_a_, clash); }), "barcode_in_use");
    products::Product clash_alt = item("Clash alt");
    clash_alt.extra_barcodes = std::vector<std::string>{"X-ALT"};
    EXPECT_EQ(error_code_of([&] { create(admin_a_, clash_alt); }), "barcode_in_use");
    // Replacing the list of codes is checked like a save: "B1" belongs to the other product as its
    // primary code.
    EXPECT_EQ(error_code_of([&] {
                  in_session([&](Session& s) { products::set_product_barcodes(s, admin_a_, x, {"B1"}); });
              }),
              "barcode_in_use");
    EXPECT_EQ(error_code_of([&] {
                  edit(admin_a_, x, [](products::Product& v) {
                      // The name is changed before the clashing code. It must be "X" again
                      // afterwards, which shows that the rollback covers the whole edit.
                      v.name = "X2";
                      v.barcode = "X-ALT";
                  });
              }),
              "barcode_in_use");
    EXPECT_EQ(names(org_a_, {}), std::vector<std::string>({"X", "Y"}));
    EXPECT_EQ(codes_of(org_a_, x), std::vector<std::string>({"A1"}));
    EXPECT_EQ(codes_of(org_a_, y), std::vector<std::string>({"B1", "X-ALT"}));

    // The other organisation has codes of its own.
    const std::int64_t other = create(admin_b_, item("Other org", "A1")).id();
    EXPECT_EQ(scan(org_b_, "A1"), other);
    EXPECT_EQ(scan(org_a_, "A1"), x);
}

TEST_P(ProductsTest, ADroppedCodeMovesWithItsRowToTheNextProduct) {
    products::Product x_in = item("X", "P1");
    x_in.extra_barcodes = std::vector<std::string>{"SHARED"};
    const std::int64_t x = create(admin_a_, x_in).id();
    const std::int64_t y = create(admin_a_, item("Y", "P2")).id();
    // Found by its code alone, without asking for the product or for a deletion mark, so the same
    // query works again after the code was dropped and moved.
    const Record before = in_session([&](Session& s) {
        return *db::select_one_by(s, models::product_barcode(), Record{{"code", "SHARED"}});
    });

    // An empty list takes the alternate codes away. The primary belongs to the product's barcode
    // field and cannot be dropped this way.
    in_session([&](Session& s) { products::set_product_barcodes(s, admin_a_, x, {}); });
    EXPECT_EQ(codes_of(org_a_, x), std::vector<std::string>({"P1"}));  // the primary stays
    // From here on, just the move to the second product is to be counted.
    clear_outbox();
    // The repeated code and the blank one vanish before anything is stored, so one row is written.
    in_session([&](Session& s) { products::set_product_barcodes(s, admin_a_, y, {"SHARED", "SHARED", " "}); });

    const Record after = in_session([&](Session& s) {
        return *db::select_one_by(s, models::product_barcode(), Record{{"code", "SHARED"}});
    });
    // The code's old row is taken up again with its id and public id, gets the new product and
    // loses its deletion mark. A second row would leave two records for one code on the other
    // terminals.
    EXPECT_EQ(after.id(), before.id());
    EXPECT_EQ(after.get_text("public_id"), before.get_text("public_id"));
    EXPECT_EQ(after.get_int("product_id"), y);
    EXPECT_TRUE(after.is_null("deleted_at"));
    EXPECT_EQ(codes_of(org_a_, y), std::vector<std::string>({"P2", "SHARED"}));
    EXPECT_EQ(scan(org_a_, "SHARED"), y);
    // One barcode row changed, so one entry is queued. The product itself was not written.
    EXPECT_EQ(pending(), (std::set<sync::EntityKey>{{"product_barcodes", before.get_text("public_id")}}));
}

TEST_P(ProductsTest, ChangingThePrimaryKeepsTheOldCodeUnlessTheListIsGiven) {
    const std::int64_t p = create(admin_a_, item("P", "A")).id();
    // Changes the primary code and leaves extra_barcodes unset. The old code then stays as an
    // alternate, so labels already printed can still be scanned.
    edit(admin_a_, p, [](products::Product& v) { v.barcode = "B"; });
    EXPECT_EQ(codes_of(org_a_, p), std::vector<std::string>({"A", "B"}));
    EXPECT_EQ(scan(org_a_, "A"), p);
    in_session([&](Session& s) {
        products::edit_product(s, admin_a_, p, [](products::Product& v) {
            v.barcode = "C";
            // An empty list that is given, unlike an unset one, means no alternates: "A" and the
            // replaced "B" are both dropped.
            v.extra_barcodes = std::vector<std::string>{};
        });
    });
    EXPECT_EQ(codes_of(org_a_, p), std::vector<std::string>({"C"}));
    edit(admin_a_, p, [](products::Product& v) { v.barcode.clear(); });
    EXPECT_EQ(codes_of(org_a_, p), std::vector<std::string>({"C"}));  // a cleared primary stays as an alternate
    EXPECT_EQ(scan(org_a_, "C"), p);
}

TEST_P(ProductsTest, DeletingAProductFreesItsCodes) {
    products::Product old_in = item("Old", "OLD-1");
    old_in.extra_barcodes = std::vector<std::string>{"OLD-2"};
    const std::int64_t old_id = create(admin_a_, old_in).id();
    // Read before the deletion, as the list is empty afterwards and the rows are needed for
    // comparison.
    const auto rows = in_session([&](Session& s) { return products::list_product_barcodes(s, org_a_, old_id); });
    clear_outbox();
    in_session([&](Session& s) { products::soft_delete_product(s, admin_a_, old_id); });

    const Record deleted = in_session([&](Session& s) { return *db::get(s, models::product(), old_id); });
    // The row stays in the table, marked as deleted and inactive, and its codes can no longer be
    // scanned.
    EXPECT_FALSE(deleted.is_null("deleted_at"));
    EXPECT_FALSE(deleted.get_bool("is_active"));
    EXPECT_TRUE(codes_of(org_a_, old_id).empty());
    EXPECT_EQ(scan(org_a_, "OLD-1"), std::nullopt);
    // The product and both of its code rows are queued, so other terminals free the codes as well.
    EXPECT_EQ(pending(), (std::set<sync::EntityKey>{{"products", deleted.get_text("public_id")},
                                                   {"product_barcodes", rows[0].get_text("public_id")},
                                                   {"product_barcodes", rows[1].get_text("public_id")}}));

    // Primary and alternate are swapped against the old product. It makes no difference which role
    // a code had before.
    products::Product next = item("New", "OLD-2");
    next.extra_barcodes = std::vector<std::string>{"OLD-1"};
    const std::int64_t new_id = create(admin_a_, next).id();
    const auto moved = in_session([&](Session& s) { return products::list_product_barcodes(s, org_a_, new_id); });
    ASSERT_EQ(moved.size(), 2u);
    // The positions agree although the roles were swapped, so the order of this list does not
    // depend on which code is the primary one.
    EXPECT_EQ(moved[0].id(), rows[0].id());  // the same records, now the new product's
    EXPECT_EQ(moved[1].id(), rows[1].id());
    EXPECT_EQ(scan(org_a_, "OLD-1"), new_id);
}

TEST_P(ProductsTest, ClearCatalogThenImportTheSameCodesAgain) {
    // An empty catalogue is no error and gives zero products and zero categories.
    EXPECT_EQ(in_session([&](Session& s) { return products::clear_catalog(s, admin_a_); }), (products::CatalogCleared{0, 0}));
    const std::int64_t cat = in_session([&](Session& s) { return products::create_category(s, admin_a_, "Drinks").id(); });
    // Three products in one category with two codes each, which the counts below build on.
    for (int i = 0; i < 3; ++i) {
        products::Product p = item("P" + std::to_string(i), "EAN" + std::to_string(i));
        p.category_id = cat;
        p.extra_barcodes = std::vector<std::string>{"ALT" + std::to_string(i)};
        create(admin_a_, p);
    }
    // Shares "EAN0" with a product of the first organisation, to show that clearing stops at the
    // organisation's border.
    const std::int64_t keep = create(admin_b_, item("B keeps", "EAN0")).id();
    clear_outbox();

    const auto cleared = in_session([&](Session& s) { return products::clear_catalog(s, admin_a_); });
    // The first number counts products, the second categories. Code rows are not part of the
    // result.
    EXPECT_EQ(cleared, (products::CatalogCleared{3, 1}));
    // Inactive products are asked for too, so an empty list means deleted and not merely switched
    // off.
    EXPECT_TRUE(names(org_a_, Q().with_inactive()).empty());
    EXPECT_TRUE(in_session([&](Session& s) { return products::list_categories(s, org_a_); }).empty());
    EXPECT_EQ(scan(org_a_, "EAN1"), std::nullopt);
    EXPECT_EQ(scan(org_b_, "EAN0"), keep);
    const auto queued = pending();
    EXPECT_EQ(queued.size(), 3u + 6u + 1u);  // products, their barcode rows, the category
    in_session([&](Session& s) {
        // Reads the table directly, deleted rows included. The link to the category has to be gone
        // as well, since the category was deleted too.
        for (const Record& p : db::select(s, models::product(), "organization_id = ?", {org_a_})) {
            EXPECT_TRUE(p.is_null("category_id"));
            EXPECT_FALSE(p.get_bool("is_active"));
        }
    });

    // New products under the same six codes. Were the old rows still counted as live, each save
    // would end in "barcode_in_use".
    for (int i = 0; i < 3; ++i) {
        products::Product p = item("Again" + std::to_string(i), "EAN" + std::to_string(i));
        p.extra_barcodes = std::vector<std::string>{"ALT" + std::to_string(i)};
        EXPECT_NO_THROW(create(admin_a_, p));
    }
    EXPECT_EQ(names(org_a_, Q().text("again")), std::vector<std::string>({"Again0", "Again1", "Again2"}));
    EXPECT_EQ(in_session([&](Session& s) {
                  // Counts rows without regard to deletion. Three products with two codes make 6;
                  // new rows beside the old ones would make 12.
                  return s.query_one("SELECT COUNT(*) FROM product_barcodes WHERE organization_id = ?", {org_a_})->get_int(0);
              }),
              6);  // every code reused its row
}

TEST_P(ProductsTest, DeletingACategoryUnlinksItsProducts) {
    // The name is stored trimmed, as the comparison further down shows.
    const std::int64_t cat = in_session([&](Session& s) { return products::create_category(s, admin_a_, " Fruit ").id(); });
    products::Product p = item("Apple");
    p.category_id = cat;
    const std::int64_t pid = create(admin_a_, p).id();
    EXPECT_EQ(in_session([&](Session& s) { return products::get_product(s, org_a_, pid)->category->get_text("name"); }),
              "Fruit");
    clear_outbox();
    in_session([&](Session& s) { products::soft_delete_category(s, admin_a_, cat); });
    // The product stays active and loses just its category, both in the row and in the joined
    // record.
    const auto after = in_session([&](Session& s) { return *products::get_product(s, org_a_, pid); });
    EXPECT_TRUE(after.product.is_null("category_id"));
    EXPECT_FALSE(after.category.has_value());
    EXPECT_TRUE(after.product.get_bool("is_active"));
    const auto queued = pending();
    // Just the category is queued. The unlinking of the products is not sent row by row.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.begin()->first, "categories");
    // Searching with a text goes through the index, so this also shows that its entry knows the
    // category was removed.
    EXPECT_EQ(names(org_a_, Q().text("apple").uncategorized()), std::vector<std::string>({"Apple"}));
    EXPECT_TRUE(names(org_a_, Q().text("apple").category(cat)).empty());
    // The result is the number of entries that had to be written anew. Zero means the deletion
    // kept the index up to date itself.
    EXPECT_EQ(in_session([](Session& s) { return search_index::refresh_search_index(s); }), 0);  // still current
}

TEST_P(ProductsTest, ScanPrefersPrimaryThenAlternateThenPlu) {
    products::Product a = item("A", "111");
    // A PLU is not a barcode: it does not reserve "333", which is why the second product may take
    // that number as an alternate code further down.
    a.plu = "333";
    const std::int64_t pa = create(admin_a_, a).id();
    products::Product b = item("B", "222");
    b.extra_barcodes = std::vector<std::string>{"111", "333"};  // "111" is taken as A's primary
    EXPECT_EQ(error_code_of([&] { create(admin_a_, b); }), "barcode_in_use");
    // The refused save left nothing behind, so the same product can be saved again with the
    // clashing code removed.
    b.extra_barcodes = std::vector<std::string>{"333"};
    const std::int64_t pb = create(admin_a_, b).id();
    products::Product c = item("C");
    // The third product's PLU equals the second one's primary code, to set the two against each
    // other.
    c.plu = "222";
    create(admin_a_, c);

    EXPECT_EQ(scan(org_a_, " 111 "), pa);  // primary
    EXPECT_EQ(scan(org_a_, "333"), pb);    // B's alternate code before A's PLU
    EXPECT_EQ(scan(org_a_, "222"), pb);    // B's primary before C's PLU
    EXPECT_EQ(scan(org_a_, ""), std::nullopt);
    // The code exists, but in the other organisation.
    EXPECT_EQ(scan(org_b_, "111"), std::nullopt);

    // An inactive product keeps its codes but is no longer found by them. The search goes on to
    // the next kind, and the PLU of the first product answers.
    edit(admin_a_, pb, [](products::Product& v) { v.is_active = false; });
    EXPECT_EQ(scan(org_a_, "333"), pa);  // an inactive product's code is passed over
    const auto found = in_session([&](Session& s) { return products::find_by_barcode(s, org_a_, "333"); });
    ASSERT_TRUE(found);
    // None of the products has a category, and the result says so instead of holding an empty
    // record.
    EXPECT_FALSE(found->category.has_value());
}

TEST_P(ProductsTest, WeighedLabelFindsTheProductByPluOrSku) {
    products::Product cheese = item("Cheese");
    // Stored with its leading zero, while a label gives the reference without it.
    cheese.plu = "01234";
    cheese.sold_by = "weight";
    const std::int64_t c = create(admin_a_, cheese).id();
    products::Product ham = item("Ham");
    // No PLU here, so this product can be found by its SKU alone.
    ham.sku = "77";
    const std::int64_t h = create(admin_a_, ham).id();

    // Looks up as the till does after it has read a label, and gives just the id for comparison.
    auto by_ref = [&](const std::string& ref) {
        return in_session([&](Session& s) -> std::optional<std::int64_t> {
            auto p = products::find_by_plu_or_item_ref(s, org_a_, ref);
            if (!p) return std::nullopt;
            return p->product.id();
        });
    };
    const auto label = services::qty::parse_gs1_weight_barcode("2012340015009");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->item_ref, "1234");
    // The reference "1234" is tried as it is, finds nothing, and is then filled to "01234", the
    // stored PLU.
    EXPECT_EQ(by_ref(label->item_ref), c);  // zero-filled to five digits
    // "00077" finds nothing as given; without its zeros it is "77", the SKU.
    EXPECT_EQ(by_ref("00077"), h);          // without the leading zeros, by SKU
    EXPECT_EQ(by_ref("5"), std::nullopt);
    EXPECT_EQ(by_ref(""), std::nullopt);
    // The same reference finds nothing for the second organisation, which has no products.
    EXPECT_EQ(in_session([&](Session& s) { return products::find_by_plu_or_item_ref(s, org_b_, "1234").has_value(); }),
              false);
}

TEST_P(ProductsTest, TheTillsScanReadsALabelByItsReferenceAndAnyOtherCodeAsABarcode) {
    products::Product cheese = item("Cheese");
    cheese.plu = "01234";
    cheese.sold_by = "weight";
    // A rate other than the 0 of item(), so that a rate lost on the way to the till would be seen.
    cheese.tax_rate = utils::Decimal::parse("16");
    const std::int64_t c = create(admin_a_, cheese).id();
    const std::int64_t plain = create(admin_a_, item("Plain", "111")).id();
    // A code shaped like a label whose reference names nothing is still a barcode.
    const std::int64_t odd = create(admin_a_, item("Odd", "2099999015009")).id();
    // Parsed separately, so the grams of the scan are compared with the parser's value and not
    // with a number repeated here.
    const auto label = services::qty::parse_gs1_weight_barcode("2012340015009");
    ASSERT_TRUE(label);

    in_session([&](Session& s) {
        // The label's weight and the product come back together, and unit and rate come with them,
        // so one call gives the till what it needs for a line.
        const auto weighed = products::read_scanned(s, org_a_, "2012340015009");
        ASSERT_TRUE(weighed);
        EXPECT_EQ(weighed->product.id, c);
        EXPECT_EQ(weighed->grams, label->grams);
        EXPECT_EQ(weighed->product.sold_by, "weight");
        EXPECT_EQ(weighed->product.uom, "kg");
        ASSERT_TRUE(weighed->product.tax_rate);
        EXPECT_EQ(*weighed->product.tax_rate, utils::Decimal(16));

        const auto scanned = products::read_scanned(s, org_a_, "111");
        ASSERT_TRUE(scanned);
        EXPECT_EQ(scanned->product.id, plain);
        // No weight rather than a weight of zero: the till must be able to tell a plain code from
        // a label.
        EXPECT_FALSE(scanned->grams);
        // The code is tried as a label first. Its reference leads to no product, so the whole
        // number is looked up as a barcode.
        EXPECT_EQ(products::read_scanned(s, org_a_, "2099999015009")->product.id, odd);
        EXPECT_FALSE(products::read_scanned(s, org_a_, "999"));
        EXPECT_FALSE(products::read_scanned(s, org_b_, "111"));
    });
}

TEST_P(ProductsTest, SearchIgnoresCaseAndAccentsAndTakesWildcardsLiterally) {
    // Pairs that tell a literal search from a pattern: with "%" as a wildcard "50%" would also
    // match "500 g", and with "_" as one "a_b" would also match "axb".
    const std::vector<std::pair<std::string, std::string>> catalogue = {
        {"açúcar mascavado", "S1"}, {"Café Moído", "S2"}, {"50% off", "S3"}, {"500 g", "S4"},
        {"a_b", "S5"},              {"axb", "S6"},         {"back\\slash", "S7"}, {"Plain", "ÜBER-7"},
    };
    for (const auto& [name, sku] : catalogue) {
        products::Product p = item(name);
        // Set by hand, because an SKU derived from the name would repeat the name's special
        // characters in a second field.
        p.sku = sku;
        create(admin_a_, p);
    }
    // Carries a barcode, a PLU and an alternate code whose texts do not occur in its name, so a
    // hit shows which field was searched.
    products::Product coded = item("Coded", "9876543");
    coded.plu = "4711";
    coded.extra_barcodes = std::vector<std::string>{"ALTONLY"};
    create(admin_a_, coded);

    // Each text is folded and trimmed before the search. "654" lies inside the barcode 9876543 and
    // "471" at the start of the PLU, so a match may begin anywhere in a field.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"AÇÚCAR", {"açúcar mascavado"}},
        {"acucar", {"açúcar mascavado"}},
        {"  moido ", {"Café Moído"}},
        {"CAFÉ", {"Café Moído"}},
        {"50%", {"50% off"}},
        {"a_b", {"a_b"}},
        {"_", {"a_b"}},
        {"\\", {"back\\slash"}},
        {"über", {"Plain"}},
        {"654", {"Coded"}},  // primary barcode
        {"471", {"Coded"}},  // PLU
        {"altonly", {}},     // alternate codes are not searched
        {"zzz", {}},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(names(org_a_, Q().text(q)), want) << q;
    // The same word gives nothing for the other organisation.
    EXPECT_TRUE(names(org_b_, Q().text("cafe")).empty());
}

TEST_P(ProductsTest, ListFiltersPagesAndOrders) {
    const std::int64_t cat = in_session([&](Session& s) { return products::create_category(s, admin_a_, "C").id(); });
    // Created out of order, so the sorted result cannot come from the order of the rows.
    for (const std::string_view n : {"delta", "alpha", "charlie", "bravo"}) {
        products::Product p = item(std::string(n));
        if (n == "alpha" || n == "charlie") p.category_id = cat;
        create(admin_a_, p);
    }
    // Switched off by an edit after its creation, since a new product starts out active.
    const std::int64_t off = create(admin_a_, item("echo")).id();
    edit(admin_a_, off, [](products::Product& v) { v.is_active = false; });

    using V = std::vector<std::string>;
    EXPECT_EQ(names(org_a_, {}), V({"alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(names(org_a_, Q().with_inactive()), V({"alpha", "bravo", "charlie", "delta", "echo"}));
    // When both filters are set, the category wins and the wish for products without one is
    // ignored.
    EXPECT_EQ(names(org_a_, Q().category(cat).uncategorized()), V({"alpha", "charlie"}));
    EXPECT_EQ(names(org_a_, Q().uncategorized()), V({"bravo", "delta"}));
    // A limit of 0 is raised to 1; it does not mean that there is no limit.
    EXPECT_EQ(names(org_a_, Q().limit(0)), V({"alpha"}));
    // A negative offset counts as 0.
    EXPECT_EQ(names(org_a_, Q().limit(2).offset(-5)), V({"alpha", "bravo"}));
    EXPECT_EQ(names(org_a_, Q().limit(2).offset(2)), V({"charlie", "delta"}));
    EXPECT_EQ(names(org_a_, Q().offset(3)), V({"delta"}));
    // The page is cut after the search: four active names contain an "a", the first is skipped and
    // the next two are given.
    EXPECT_EQ(names(org_a_, Q().text("a").limit(2).offset(1)), V({"bravo", "charlie"}));
    // Listed products bring their category along, so a caller needs no query per row.
    const auto listed = in_session([&](Session& s) { return products::list_products(s, org_a_, Q().category(cat)); });
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_TRUE(listed[0].category.has_value());
    EXPECT_EQ(listed[0].category->id(), cat);
}

TEST_P(ProductsTest, SearchIndexFollowsRenamesAndComesBackWhenMissing) {
    products::Product beans = item("Feijão");
    beans.sku = "F1";
    const std::int64_t pid = create(admin_a_, beans).id();
    edit(admin_a_, pid, [](products::Product& v) { v.name = "Maçã"; });
    EXPECT_EQ(names(org_a_, Q().text("MACA")), std::vector<std::string>({"Maçã"}));
    // The old name must be gone from the index as well; adding the new words alone would leave it
    // findable.
    EXPECT_TRUE(names(org_a_, Q().text("feijao")).empty());

    // Any write through the table layer keeps the entry current, on SQLite already within its
    // unit of work (the server's full-text index shows it from the commit); a raw statement (a
    // writer beside the table layer) refreshes.
    in_session([&](Session& s) {
        db::update(s, models::product(), pid, Record{{"name", "Uva"}});
        if (s.backend() == db::Backend::sqlite) {
            EXPECT_EQ(products::list_products(s, org_a_, Q().text("UVA")).size(), 1u);
        }
        // Nothing to do, as the write through the table layer has already renewed the entry.
        EXPECT_EQ(search_index::refresh_search_index(s), 0);
        // Goes past the table layer, so the entry is now out of date. The refresh has to find this
        // one row, and a second refresh must find nothing more.
        s.execute("UPDATE products SET name = ?, updated_at = ? WHERE id = ?",
                  {std::string("Pêra"), db::utcnow(), pid});
        EXPECT_EQ(search_index::refresh_search_index(s), 1);
        EXPECT_EQ(search_index::refresh_search_index(s), 0);
    });
    EXPECT_EQ(names(org_a_, Q().text("pera")), std::vector<std::string>({"Pêra"}));
    // Back through the table layer, on an entry that was last written by a refresh.
    in_session([&](Session& s) { db::update(s, models::product(), pid, Record{{"name", "Uva"}}); });
    EXPECT_EQ(names(org_a_, Q().text("UVA")), std::vector<std::string>({"Uva"}));
    in_session([&](Session& s) {
        // Leaves the name "Pêra" for the part below that works without the table.
        s.execute("UPDATE products SET name = ?, updated_at = ? WHERE id = ?", {std::string("Pêra"), db::utcnow(), pid});
        search_index::refresh_search_index(s);
    });
    // A product written in a savepoint that rolls back leaves no entry.
    in_session([&](Session& s) {
        // The savepoint takes back the product and its entry while the unit of work goes on.
        // with_savepoint() passes the exception on after the rollback, hence the check for it.
        EXPECT_THROW(db::with_savepoint(s,
                                        [&] {
                                            products::save_product(s, admin_a_, item("Kiwi"));
                                            if (s.backend() == db::Backend::sqlite) {
                                                EXPECT_EQ(products::list_products(s, org_a_, Q().text("kiwi")).size(), 1u);
                                            }
                                            // Stands for a later row failing, as in an import,
                                            // after the product has been written.
                                            throw std::runtime_error("row failed");
                                        }),
                     std::runtime_error);
        // Checked inside the same unit of work: the entry is gone with the savepoint and not just
        // at the end.
        EXPECT_TRUE(products::list_products(s, org_a_, Q().text("kiwi")).empty());
    });
    EXPECT_TRUE(names(org_a_, Q().text("kiwi")).empty());

    // A database without the table (restored from an older backup): search still works, and
    // start-up builds the table again.
    in_session([&](Session& s) { s.connection().execute_script("DROP TABLE product_search"); });
    // Without the table the text has to be compared in another way, and still without regard to
    // case and accents.
    EXPECT_EQ(names(org_a_, Q().text("pêra")), std::vector<std::string>({"Pêra"}));
    create(admin_a_, item("Limão"));  // a writer copes with the missing table too
    in_session([&](Session& s) { products::ensure_search_index(s); });
    in_session([&](Session& s) { EXPECT_TRUE(search_index::exists(s)); });
    // Saved while there was no table, so no entry was written. Building the table again has to
    // pick it up from the products.
    EXPECT_EQ(names(org_a_, Q().text("LIMAO")), std::vector<std::string>({"Limão"}));
    EXPECT_EQ(names(org_a_, Q().text("PERA")), std::vector<std::string>({"Pêra"}));
}

// Entries numbered in list order by a rebuild, entries written afterwards, deleted and inactive
// products and pages of every size: the search gives what filtering the full list would.
TEST_P(ProductsTest, SearchPagesAgreeWithFilteringTheWholeList) {
    const std::int64_t cat = in_session([&](Session& s) { return products::create_category(s, admin_a_, "C").id(); });
    // "Açúcar" and "acucar", and "Pão" and "PAO", are equal once folded, so a search has to bring
    // them together although the list sorts them by their own spelling.
    const std::vector<std::string> words = {"Açúcar", "acucar", "Feijão", "Pão", "PAO", "Limão", "Maçã", "Água"};
    std::vector<std::int64_t> ids;
    // 36 products: the eight words run round, every third name ends in "fino", and every fourth
    // product has the category. The SKUs K100 to K135 tell products of equal name apart.
    for (int i = 0; i < 36; ++i) {
        products::Product p = item(words[static_cast<std::size_t>(i) % words.size()] + (i % 3 == 0 ? " fino" : " grosso"));
        p.sku = "K" + std::to_string(100 + i);
        if (i % 4 == 0) p.category_id = cat;
        ids.push_back(create(admin_a_, p).id());
    }
    // Gives the entries numbers in the order of the list; what is saved after this has to find a
    // place among them.
    in_session([&](Session& s) { search_index::rebuild_search_index(s); });
    // Eight renames, at 0, 5 and so on up to 35. With the "Novo" in front, the products move to
    // another place in the list.
    for (int i = 0; i < 36; i += 5) {
        in_session([&](Session& s) {
            products::edit_product(s, admin_a_, ids[static_cast<std::size_t>(i)], [&](products::Product& v) {
                v.name = "Novo " + words[static_cast<std::size_t>(i / 5) % words.size()];
            });
        });
    }
    for (int i = 0; i < 6; ++i) create(admin_a_, item("Pão extra " + std::to_string(i)));
    in_session([&](Session& s) {
        // Neither of the two is a multiple of 5, so they were not renamed before. One leaves the
        // list altogether, the other shows up when inactive products are asked for.
        products::soft_delete_product(s, admin_a_, ids[1]);
        products::edit_product(s, admin_a_, ids[2], [](products::Product& v) { v.is_active = false; });
    });
    // Those fourteen saves took numbers between their neighbours in list order instead of joining
    // the entries a search reads whole; on the server (whose collation puts "Novo ..." and every
    // "Pão extra" between the same two entries) all but the last of them.
    EXPECT_LE(in_session([](Session& s) {
                  // Counts the entries with numbers from 2^40 upwards, which is where an entry
                  // goes that got no number between its neighbours.
                  return s.query_one("SELECT COUNT(*) FROM product_search WHERE doc_id >= ?", {std::int64_t{1} << 40})
                      ->get_int(0);
              }),
              1);

    // The full list without text or limit does not need the index, which makes it fit as the
    // measure for the search.
    auto all_of = [&](bool active_only, std::optional<std::int64_t> category) {
        return in_session([&](Session& s) {
            ProductQuery q;
            q.active_only = active_only;
            q.category_id = category;
            return products::list_products(s, org_a_, q);
        });
    };
    // The index gives ids, the listing gives products, and the label makes both comparable.
    // Inactive products are included; at() below throws on the deleted one if the index still
    // returns it.
    std::map<std::int64_t, std::string> label_of;
    for (const auto& p : all_of(false, std::nullopt)) {
        label_of[p.product.id()] = p.product.get_text("name") + "/" + p.product.get_text("sku");
    }
    // Twelve texts of one byte up to a word, some with accents or in capitals, one of them without
    // a match. With two states, two category filters and six pages this makes 288 pages, each read
    // in four ways.
    for (const std::string text : {"pão", "ACU", "acucar", "ão g", "grosso", "nov", "k10", "a", "zz", "ÃO", "o", "9"}) {
        for (const bool active_only : {true, false}) {
            for (const std::optional<std::int64_t> category : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{cat}}) {
                std::vector<std::string> expected_all;
                for (const auto& p : all_of(active_only, category)) {
                    // The text that the index holds for the product. Searching the folded text in
                    // it by plain comparison is the definition the index has to meet.
                    const std::string hay = search_index::product_text(p.product);
                    if (hay.find(search_index::fold(text)) != std::string::npos) {
                        expected_all.push_back(p.product.get_text("name") + "/" + p.product.get_text("sku"));
                    }
                }
                for (const auto& [limit, offset] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
                         {std::nullopt, 0}, {3, 0}, {3, 2}, {5, 4}, {std::nullopt, 3}, {1, 100}}) {
                    std::vector<std::string> expected;
                    // Skips the offset and then takes up to the limit. The page at offset 100 lies
                    // beyond the 42 products and has to come back empty, not as an error.
                    for (std::size_t i = static_cast<std::size_t>(offset);
                         i < expected_all.size() && (!limit || static_cast<std::int64_t>(expected.size()) < *limit); ++i) {
                        expected.push_back(expected_all[i]);
                    }
                    const auto got = in_session([&](Session& s) {
                        ProductQuery q;
                        q.query = text;
                        q.active_only = active_only;
                        q.category_id = category;
                        q.limit = limit;
                        q.offset = offset;
                        std::vector<std::string> out;
                        for (const auto& p : products::list_products(s, org_a_, q)) {
                            out.push_back(p.product.get_text("name") + "/" + p.product.get_text("sku"));
                        }
                        return out;
                    });
                    // The first of the four ways: the public listing, with the settings that the
                    // application itself uses.
                    EXPECT_EQ(got, expected) << "text " << text << " active_only " << active_only << " category "
                                             << category.has_value() << " limit " << limit.value_or(-1) << " offset "
                                             << offset;
                    // The same from the words alone, as on a catalogue whose head holds too few matches;
                    // and with every window counted as common, so that on the server a longer text is
                    // read within a small bound of rows, or by its words when that bound is reached.
                    // With a head of one entry, a short text on the server reads the windows it begins.
                    auto by_words_with = [&](std::int64_t common_window, std::int64_t probe_rows = 0) {
                        // Asks the index directly, so that the two bounds can be set. Zero probe
                        // rows leave the head of the list out, and the words have to give the page
                        // by themselves.
                        return in_session([&](Session& s) {
                            search_index::Search q;
                            q.organization_id = org_a_;
                            q.text = text;
                            q.active_only = active_only;
                            q.category_id = category;
                            q.limit = limit;
                            q.offset = offset;
                            q.probe_rows = probe_rows;
                            q.common_window = common_window;
                            std::vector<std::string> out;
                            for (std::int64_t id : search_index::search(s, q)) out.push_back(label_of.at(id));
                            return out;
                        });
                    };
                    const auto by_words = by_words_with(search_index::COMMON_WINDOW);
                    EXPECT_EQ(by_words, expected) << "words only: text " << text << " active_only " << active_only
                                                  << " category " << category.has_value() << " limit "
                                                  << limit.value_or(-1) << " offset " << offset;
                    // With a bound of 1, practically every window counts as common, which leads
                    // the server into the branch made for large catalogues.
                    const auto common = by_words_with(1);
                    EXPECT_EQ(common, expected) << "common windows: text " << text << " limit " << limit.value_or(-1)
                                                << " offset " << offset;
                    // A single probed entry can hardly fill a page, so the search has to go over
                    // from the head to the words without losing or repeating a product.
                    EXPECT_EQ(by_words_with(search_index::COMMON_WINDOW, 1), expected)
                        << "a head of one: text " << text << " limit " << limit.value_or(-1) << " offset " << offset;
                }
            }
        }
    }
}

// A catalogue written by raw statements, as an import tool or a benchmark writes it, then
// refreshed: every SKU and barcode shares the windows "sku", "ku-", "u-1", "-10", "560", "100"
// and "000", so a longer text's other windows are what narrow it. Pages are what filtering the
// whole list gives, from the head of the list and from the words alone, also after saves that
// leave entries out of list order (read from themselves, or through the words). On the local
// file the refresh numbers the entries in list order as a fill does, and the word table's nodes
// give each word's list in proportion to the entries holding it, summed over its segments.
TEST_P(ProductsTest, ARawCatalogueRefreshedIsSearchedByItsRarestWords) {
    constexpr int N = 5200;  // more than a refresh writes one at a time
    const std::vector<std::string> goods = {"Arroz", "Feijão", "Sabão", "Óleo"};
    const std::vector<std::string> brands = {"Sol", "Savana", "Nobre"};
    in_session([&](Session& s) {
        const std::string now = "2026-01-01 00:00:00";
        // 50 rows with 8 bound values each make 400 per statement. The inner loop runs in full
        // steps, so N has to be a multiple of this; 5200 gives 104 statements.
        constexpr int PER = 50;
        for (int start = 0; start < N; start += PER) {
            std::string sql =
                "INSERT INTO products (organization_id, name, sku, barcode, public_id, sold_by, uom, sell_price_minor, "
                "cost_price_minor, currency_code, tax_rate, track_stock, low_stock_threshold, expiry_warn_days, "
                "is_active, created_at, updated_at) VALUES ";
            db::Params params;
            for (int i = start; i < start + PER; ++i) {
                sql += std::string(i == start ? "" : ",") +
                       "(?, ?, ?, ?, ?, 'unit', 'pcs', 100, 0, 'MZN', '0', 1, 5, 30, ?, ?, ?)";
                char code[8];
                // Six digits and the closing zero take seven of the eight bytes. The fixed length
                // keeps the numbers at the same place in SKU and barcode.
                std::snprintf(code, sizeof code, "%06d", i);
                const std::string name = goods[static_cast<std::size_t>(i) % goods.size()] + " " +
                                         brands[static_cast<std::size_t>(i / 4) % brands.size()] + " #" + std::to_string(i);
                // The number 517 gives "SKU-1000517" and "5601000000517". One product in seven is
                // inactive, so entries that a normal search must pass over are spread through the
                // whole list.
                params.insert(params.end(), {org_a_, name, "SKU-1" + std::string(code), "5601000" + std::string(code),
                                             "raw-" + std::to_string(i), i % 7 != 3, now, now});
            }
            s.execute(sql, params);
        }
        // The raw statements wrote no entries, so the refresh has to report each product as
        // renewed.
        EXPECT_EQ(search_index::refresh_search_index(s), N);
    });
    // Entries outside the order of the list, known by their high numbers.
    auto later_entries = [&] {
        return in_session([](Session& s) {
            return s.query_one("SELECT COUNT(*) FROM product_search WHERE doc_id >= ?", {std::int64_t{1} << 40})->get_int(0);
        });
    };
    // Each word's list against the documents the word table gives for it (dead ones too).
    auto sizes_follow_documents = [&](const std::vector<std::string>& words) {
        // The word table exists in this form on the local file alone; callers must ask for the
        // backend first.
        return in_session([&](Session& s) {
            std::vector<std::int64_t> docs;
            for (const std::string& w : words) {
                docs.push_back(s.query_one("SELECT COUNT(*) FROM product_search_grams WHERE product_search_grams MATCH ?",
                                           {w})
                                   ->get_int(0));
            }
            const std::vector<std::int64_t> bytes = search_index::word_list_bytes(s, words);
            EXPECT_EQ(bytes.size(), words.size());
            for (std::size_t i = 0; i < bytes.size() && i < words.size(); ++i) {
                EXPECT_GT(docs[i], 0) << words[i];
                // The bounds are wide on purpose: from 2 bytes per document to 10, and 16 more for
                // the list itself. What matters is that the size grows with the number of
                // documents, since a search uses it to find the rarest word.
                EXPECT_GE(bytes[i], 2 * docs[i]) << words[i];
                EXPECT_LE(bytes[i], 10 * docs[i] + 16) << words[i];
            }
            return bytes;
        });
    };
    // Kept from the fixture, as the checks below need it outside a session.
    const bool sqlite = kind() == db::Backend::sqlite;
    if (sqlite) {
        // The refresh wrote enough entries at once to number them like a fill, so none is left
        // behind the others.
        EXPECT_EQ(later_entries(), 0);
        // Windows of every entry, of a few hundred and of a few dozen.
        const std::vector<std::int64_t> bytes = sizes_follow_documents({"sku", "000", "051", "517"});
        if (bytes.size() == 4u) {
            // The window shared by every SKU must be clearly longer than the rare one, or the
            // choice of the rarest word would mean nothing.
            EXPECT_GT(bytes[0], 20 * bytes[3]);
        }
        // A word found in no entry has size 0; it must not fail or be left out of the result.
        EXPECT_EQ(in_session([](Session& s) { return search_index::word_list_bytes(s, {"qqq"}); }),
                  std::vector<std::int64_t>{0});  // in none
    }

    std::map<std::int64_t, std::string> label_of;
    // Called for two states of the index. The list is read anew each time, so products saved in
    // between become part of what is expected.
    auto check = [&](const std::string& when) {
        const auto all = in_session([&](Session& s) { return products::list_products(s, org_a_, ProductQuery{}); });
        for (const auto& p : all) label_of[p.product.id()] = p.product.get_text("name");
        // "sku-1000" stands for the numbers 0 to 999 and "sku-10051" for 5100 to 5199, while
        // "#517" fits #517 and #5170 to #5179. "extra 1" has no match until the later saves, and
        // "zzzz" has none in either round.
        for (const std::string text : {"sku-1000", "sku-10051", "5601000004", "oz so", "ão sa", "#517", "arr", "extra 1",
                                       "zzzz"}) {
            std::vector<std::string> matches;
            for (const auto& p : all) {
                if (search_index::product_text(p.product).find(search_index::fold(text)) != std::string::npos) {
                    matches.push_back(p.product.get_text("name"));
                }
            }
            // The first page, a short page further back and the whole result.
            for (const auto& [limit, offset] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
                     {60, 0}, {7, 50}, {std::nullopt, 0}}) {
                std::vector<std::string> expected;
                for (std::size_t i = static_cast<std::size_t>(offset);
                     i < matches.size() && (!limit || static_cast<std::int64_t>(expected.size()) < *limit); ++i) {
                    expected.push_back(matches[i]);
                }
                const std::string what = when + ": text " + text + " limit " + std::to_string(limit.value_or(-1)) +
                                         " offset " + std::to_string(offset);
                // The chain takes a plain number, so a limit above the size of the catalogue
                // stands for none.
                EXPECT_EQ(names(org_a_, Q().text(text).limit(limit.value_or(1'000'000)).offset(offset)), expected) << what;
                // From the words alone; with later entries looked up by the words; with every
                // window counted as common on the server.
                for (const auto& [later, common] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {search_index::LATER_ENTRIES, search_index::COMMON_WINDOW}, {0, 1}}) {
                    const auto got = in_session([&](Session& s) {
                        search_index::Search q;
                        q.organization_id = org_a_;
                        q.text = text;
                        q.limit = limit;
                        q.offset = offset;
                        // Without rows from the head, the words alone have to find the page.
                        q.probe_rows = 0;
                        q.later_entries = later;
                        q.common_window = common;
                        std::vector<std::string> out;
                        for (std::int64_t id : search_index::search(s, q)) out.push_back(label_of.at(id));
                        return out;
                    });
                    EXPECT_EQ(got, expected) << what << " words only, later entries " << later;
                }
            }
        }
    };
    check("refreshed");
    // Saved one after another between the same two neighbours, so the later ones find no free
    // number between them.
    for (int k = 0; k < 25; ++k) create(admin_a_, item("Arroz Sol #1 extra " + std::to_string(k), "EX" + std::to_string(k)));
    if (sqlite) {
        // Shows that the state wanted here was reached; without later entries the second round
        // would repeat the first.
        EXPECT_GT(later_entries(), 0);
        // "ext" occurs in the new saves alone, "sku" in the old and the new, so the sizes have to
        // be added up over several segments.
        sizes_follow_documents({"ext", "sku"});  // in the saves' own segments, and in the fill's too
    }
    check("saved after");
}

// The index filled in bulk finds, page by page, what the entries written one product at a time
// found: texts of one, two and three bytes and longer, at the start, inside and at the end of a
// field (name, SKU, barcode, PLU), and where a field is shorter than the text; and the tables
// hold the same rows, but for the document numbers.
TEST_P(ProductsTest, BulkBuiltIndexFindsWhatTheRowAtATimeOneFound) {
    // Short fields such as "X", "a" and "1" are shorter than most texts and test the end of a
    // field; "5601" and "560100" share their beginning.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> rows = {
        {"Queijo fresco", "Q1", "5601"}, {"Peixe", "X", std::nullopt}, {"Pão de forma", "PF-9", "78"},
        {"a", "b", std::nullopt},         {"Maçã", "MZ", "1"},           {"Zambeze tinto", "ZT", "560100"}};
    for (const auto& [name, sku, barcode] : rows) {
        products::Product p = item(name, barcode);
        p.sku = sku;
        create(admin_a_, p);
    }
    products::Product weighed = item("Carne moída");
    weighed.sku = "CM";
    weighed.plu = "42";
    create(admin_a_, weighed);
    // Same SKU and barcode as the first product. Its words must not show up in the results of the
    // first organisation.
    products::Product other = item("Queijo da outra loja", "5601");
    other.sku = "Q1";
    create(admin_b_, other);  // the same windows in another organisation
    // What the tables hold, but for the document numbers (a fill numbers them anew).
    auto stored = [&] {
        // Turns every stored row into one line of text, so the two fills can be compared as sorted
        // lists. The document number is left out, because it is the one thing that may differ.
        return in_session([&](Session& s) {
            const bool sqlite = s.backend() == db::Backend::sqlite;
            // The two backends join text differently: with "||" on SQLite and with CONCAT on the
            // server.
            std::string sql = sqlite ? "SELECT e.organization_id || ' ' || e.product_id || ' ' || e.folded"
                                     : "SELECT CONCAT(e.organization_id, ' ', e.product_id, ' ', e.folded)";
            sql += " FROM product_search e";
            // The server keeps its windows in a table of its own. The comparison at the end of
            // each line gives 1 if a window row carries the number of its entry, so a row left
            // with an old number shows as a difference.
            if (!sqlite) {  // each window row with its entry's document
                sql += " UNION ALL SELECT CONCAT(w.organization_id, ' ', w.gram, ' ', w.product_id, ' ', "
                       "w.doc_id = e.doc_id) FROM product_search_windows w JOIN product_search e ON "
                       "e.product_id = w.product_id";
            }
            std::vector<std::string> out;
            for (const db::Row& r : s.query(sql)) out.push_back(r.get_text(0));
            // The query asks for no order, and the two fills need not give the rows in the same
            // one.
            std::sort(out.begin(), out.end());
            return out;
        });
    };
    const auto stored_row_at_a_time = stored();
    // 22 texts with three pages each, as lists of product ids. These stay the same through a
    // rebuild, unlike the document numbers.
    auto pages = [&] {
        std::vector<std::vector<std::int64_t>> out;
        // "çã" folds to "ca" and so fits "Maçã" and "Carne"; "42" is a PLU; "f-9" lies at the end
        // of an SKU; "qxz" has letters that all occur, but not together.
        for (const std::string text : {"q", "x", "e", "o", "9", "2", "a", "b", "1", "ao", "çã", "xe", "mz", "42", "ijo",
                                       "nto", "f-9", "601", "eixe", "zambeze t", "qxz", "á"}) {
            for (const auto& [limit, offset] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
                     {std::nullopt, 0}, {2, 0}, {2, 1}}) {
                out.push_back(in_session([&](Session& s) {
                    search_index::Search q;
                    q.organization_id = org_a_;
                    q.text = text;
                    q.limit = limit;
                    q.offset = offset;
                    q.probe_rows = 0;  // the words, not the head of the list
                    return search_index::search(s, q);
                }));
            }
        }
        return out;
    };
    const auto row_at_a_time = pages();
    // Guards the comparison below, which two empty results would pass as well. The second
    // organisation's cheese contains a "q" too and is not counted.
    EXPECT_EQ(row_at_a_time[0].size(), 1u);  // "q": the one product holding it
    // Replaces what the saves wrote with a fill of the whole index; the products themselves stay
    // as they are.
    in_session([&](Session& s) { search_index::rebuild_search_index(s); });
    EXPECT_EQ(pages(), row_at_a_time);
    EXPECT_EQ(stored(), stored_row_at_a_time);
}

// Without this the TEST_P cases above would be compiled but not run.
TAVRIN_DB_TEST_SUITE(ProductsTest);

}  // namespace
