// The products screen offscreen on the three backends: a product created with every field and
// its picture, edited, found by search and by category and deleted; the category manager and
// clearing the catalogue; and a list of 100,000 products that reads only the pages it shows.
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/ui/views/products_list.hpp"

#include "tavrin/ui/backoffice_fixture.hpp"

#include <QKeyEvent>
#include <QListView>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace db = tavrin::db;
namespace products = tavrin::services::products;
namespace fs = std::filesystem;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;
using tavrin::ui::views::products_list::ProductListModel;

namespace {

// Fixture shared by the parameterised tests below. Its helpers look the model and list up on the
// current page at each call instead of keeping pointers, and they read the database in a session
// of their own, so a test can compare what the page shows with what was stored.
class ProductsScreen : public tavrin::testing::BackofficeTest {
protected:
    // The demo shop's catalogue goes first: each test builds its own.
    void SetUp() override {
        // The base set-up can skip the test or fail fatally, and neither unwinds this function.
        // Without the check below, the catalogue would be cleared through an app_ that may not be
        // ready.
        BackofficeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_->in_session([&](db::Session& s) { products::clear_catalog(s, admin()); });
    }
    // Opens the page and returns once the first read has ended, so rows can be checked straight
    // away. It returns void because the ASSERT_ macros need that; the same goes for search and
    // key_on_row.
    void show() {
        open_route("products", "products.search");
        ASSERT_TRUE(wait_until([&] { return !model()->loading(); }));
    }
    ProductListModel* model() { return app_->page()->findChild<ProductListModel*>("products.model"); }
    QListView* list() { return app_->page()->findChild<QListView*>("products.list"); }

    // Emits the field's Enter signal directly, so the search does not depend on the typing pause;
    // TheSearchFiltersAsTypedAfterThePause covers that path.
    void search(const QString& text) {
        type("products.search", text);
        emit find<QLineEdit>("products.search")->returnPressed();
        ASSERT_TRUE(wait_until([&] { return !model()->loading(); }));
        settle();
    }
    // Reads the display text of each row the model has loaded so far, not of the whole catalogue,
    // so it suits the tests with a handful of products.
    QStringList names() {
        QStringList out;
        for (int r = 0; r < model()->rowCount(); ++r) out << model()->index(r).data().toString();
        return out;
    }
    // Gives -1 when no loaded row has exactly this name, and the first match when several do.
    int row_of(const QString& name) { return static_cast<int>(names().indexOf(name)); }
    // The keyboard on the list: the row made current, then the key.
    void key_on_row(const QString& name, Qt::Key key) {
        // Waits for the row as well as for loading to end, since a product just saved may not be
        // listed yet. The row number is taken only afterwards, because a reload can move it.
        ASSERT_TRUE(wait_until([&] { return !model()->loading() && row_of(name) >= 0; })) << name.toStdString();
        const int r = row_of(name);
        ASSERT_GE(r, 0) << name.toStdString();
        // The key carries no row of its own, so the current index has to be set before it is sent.
        list()->setCurrentIndex(model()->index(r));
        QTest::keyClick(list(), key);
        settle();
    }
    // Looks the product up in the database rather than in the model, by exact name, case and
    // accents included. Gives nullopt when there is none.
    std::optional<products::ProductWithCategory> stored(const std::string& name) {
        return app_->in_session([&](db::Session& s) -> std::optional<products::ProductWithCategory> {
            products::ProductQuery q;
            // The lookup must not be limited to active products: the delete check at the end of
            // the first test expects nothing to be found even so.
            q.active_only = false;
            for (auto& p : products::list_products(s, admin().organization_id, q))
                if (p.product.get_text("name") == name) return p;
            return std::nullopt;
        });
    }
    // The primary code comes back together with the alternates, so expected lists have to include
    // it.
    std::vector<std::string> codes_of(std::int64_t id) {
        return app_->in_session([&](db::Session& s) {
            std::vector<std::string> out;
            for (const auto& b : products::list_product_barcodes(s, admin().organization_id, id))
                out.push_back(b.get_text("code"));
            return out;
        });
    }
    // Writes a file to pick and returns its path. The bytes are plain text on purpose: the tests
    // check names, extensions and file counts, not image content. The temporary stream closes at
    // the end of its statement, so the file is complete before the path is used.
    fs::path picture(const std::string& name) {
        const fs::path p = app_->data().path() / name;
        std::ofstream(p, std::ios::binary) << "not really an image";
        return p;
    }
    // Counts the entries in the picture folder. A folder that does not exist counts as 0, because
    // directory_iterator would throw on it.
    int stored_pictures() {
        const fs::path dir = products::product_images_dir();
        if (!fs::exists(dir)) return 0;
        return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    std::int64_t category(const std::string& name) {
        return app_->in_session([&](db::Session& s) { return products::create_category(s, admin(), name).id(); });
    }
};

TEST_P(ProductsScreen, CreateEditFindAndDeleteAProductWithEveryField) {
    const std::int64_t drinks = category("Bebidas");
    show();
    ASSERT_NE(find("products.empty"), nullptr);

    click("products.new_product");
    ASSERT_NE(find("products.form.name"), nullptr);
    type("products.form.name", QString::fromUtf8("Água Tónica Fina"));
    type("products.form.barcode", "5601");
    type("products.form.plu", "77");
    type("products.form.sell_price", "12,5");
    // Switching to weight must change the price caption but leave the text already typed alone,
    // comma included.
    choose("products.form.sold_by", "weight");
    EXPECT_EQ(text_of("products.form.sell_caption"), tr_key("products.sell_price_per_kg"));
    EXPECT_EQ(text_of("products.form.sell_price"), "12,5");
    // Commas, spaces, line breaks and a blank line all separate codes here: this text must give
    // exactly 111, 222 and 333.
    type("products.form.extra_barcodes", "111, 222\n\n 333 ");
    choose("products.form.category", QString::number(drinks));
    type("products.form.cost_price", "3");
    // Not a number, so the save falls back to 30 days, as checked below; a negative number is
    // treated differently in the edit further down.
    type("products.form.warn_days", "abc");
    // A refused expiry keeps the form open with its input.
    type("products.form.expiry.text", "31.12.2027");
    click("products.form.save");
    EXPECT_EQ(snack(), tr_key("products.expiry_date_hint"));
    ASSERT_NE(find("products.form.name"), nullptr);
    type("products.form.expiry.text", "31/12/2027");
    // The file has to be set before the click, as the button takes its choice from picking_.
    picking_->next = picture("photo.TIFF");
    click("products.form.choose_image");
    // The picture is stored as soon as it is chosen, before the product is saved.
    EXPECT_EQ(stored_pictures(), 1);
    click("products.form.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    ASSERT_TRUE(wait_until([&] { return row_of(QString::fromUtf8("Água Tónica Fina")) >= 0; }));

    auto p = stored("Água Tónica Fina");
    ASSERT_TRUE(p);
    const db::Record& r = p->product;
    // Nothing was typed for the sku. The cut counts characters, not bytes: "Água Tón" is 8
    // characters but 10 bytes in UTF-8, and a cut at 8 bytes would split the "ó".
    EXPECT_EQ(r.get_text("sku"), "Água Tón");  // the first 8 characters of the name
    EXPECT_EQ(r.get_text("sold_by"), "weight");
    // Prices are kept in hundredths: "12,5" becomes 1250 and "3" becomes 300.
    EXPECT_EQ(r.get_int("sell_price_minor"), 1250);
    EXPECT_EQ(r.get_int("cost_price_minor"), 300);
    EXPECT_EQ(r.get_opt_int("category_id"), drinks);
    EXPECT_EQ(r.get_int("expiry_warn_days"), 30);
    EXPECT_EQ(r.get_opt_date("expiry_date"), db::parse_date("2027-12-31"));
    const std::string first_picture = r.get_text("image_path");
    // The .TIFF picked is stored under .jpg, while the .PNG picked later keeps its type in lower
    // case.
    EXPECT_TRUE(first_picture.ends_with(".jpg")) << first_picture;
    // 32 characters of generated name plus 4 for ".jpg": neither the picked name "photo" nor a
    // folder is part of the stored path.
    EXPECT_EQ(first_picture.size(), 32u + 4u);
    EXPECT_EQ(codes_of(r.id()), (std::vector<std::string>{"111", "222", "333", "5601"}));
    ASSERT_GE(model()->rowCount(), 1);
    EXPECT_TRUE(model()->index(0).data(ProductListModel::SubtitleRole).toString().contains("Bebidas"));
    // Sold by weight: listed at its price per kilogram.
    EXPECT_TRUE(model()->index(0).data(ProductListModel::PriceRole).toString().endsWith("/kg"))
        << model()->index(0).data(ProductListModel::PriceRole).toString().toStdString();

    // Edit from the keyboard: the primary code is not repeated among the alternates.
    key_on_row(QString::fromUtf8("Água Tónica Fina"), Qt::Key_Return);
    ASSERT_NE(find("products.form.name"), nullptr);
    EXPECT_EQ(text_of("products.form.extra_barcodes"), "111\n222\n333");
    // The price is shown from the stored 1250, so it has a point and no trailing zero, unlike the
    // "12,5" that was typed.
    EXPECT_EQ(text_of("products.form.sell_price"), "12.5");
    EXPECT_EQ(text_of("products.form.sell_caption"), tr_key("products.sell_price_per_kg"));
    // A date followed by a time is accepted and only the day is kept: 2027-06-30.
    type("products.form.expiry.text", "2027-06-30T10:00");
    // A negative number is raised to 0, whereas text that is no number gave 30.
    type("products.form.warn_days", "-4");
    // Saving replaces the alternates instead of adding to them: 222 and 333 must go, while the
    // primary 5601 stays.
    type("products.form.extra_barcodes", "111");
    picking_->next = picture("new.PNG");
    click("products.form.choose_image");
    click("products.form.save_top");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    // This overwrites the product that r refers to, so r no longer describes the product as first
    // created; the checks go through p from here on.
    p = stored("Água Tónica Fina");
    EXPECT_EQ(p->product.get_int("expiry_warn_days"), 0);
    EXPECT_EQ(p->product.get_opt_date("expiry_date"), db::parse_date("2027-06-30"));
    EXPECT_TRUE(p->product.get_text("image_path").ends_with(".png"));
    EXPECT_EQ(codes_of(p->product.id()), (std::vector<std::string>{"111", "5601"}));
    EXPECT_EQ(stored_pictures(), 1);  // the replaced picture is gone

    // A stored 0 opens as 30; a picture picked in a form left with Escape leaves nothing behind.
    key_on_row(QString::fromUtf8("Água Tónica Fina"), Qt::Key_Return);
    EXPECT_EQ(text_of("products.form.warn_days"), "30");
    picking_->next = picture("other.webp");
    click("products.form.choose_image");
    // One is the saved picture, the other belongs to the form that is still open.
    EXPECT_EQ(stored_pictures(), 2);
    QTest::keyClick(app_->page(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(find("products.form.name"), nullptr);
    EXPECT_EQ(stored_pictures(), 1);

    // Search ignores case and accents; the category filter keeps the uncategorised apart.
    app_->in_session([&](db::Session& s) {
        // Saved behind the page's back and without a category. The list learns of it only when the
        // next search reads again.
        products::Product n;
        n.name = "Sabão Azul";
        n.sku = "SAB";
        products::save_product(s, admin(), n);
    });
    // Matches "Tónica" in the middle of the name, with neither its case nor its accent.
    search("TONICA");
    EXPECT_EQ(names(), QStringList{QString::fromUtf8("Água Tónica Fina")});
    search("");
    EXPECT_EQ(names().size(), 2);
    choose("products.filter_category", "none");
    // The names are part of the condition because loading() may also be false before the new read
    // has begun, while the old rows are still shown.
    ASSERT_TRUE(wait_until([&] { return !model()->loading() && names() == QStringList{QString::fromUtf8("Sabão Azul")}; }));
    EXPECT_TRUE(model()->index(0).data(ProductListModel::SubtitleRole).toString().contains(" - "));
    choose("products.filter_category", QString::number(drinks));
    // A count of 1 is not enough here: the "none" filter also left one row, so the wait must see
    // that "Sabão Azul" has gone.
    ASSERT_TRUE(wait_until([&] { return !model()->loading() && names().size() == 1 && row_of("Sabão Azul") < 0; }));
    choose("products.filter_category", "all");

    // Delete from the keyboard, after the confirmation.
    ASSERT_TRUE(wait_until([&] { return !model()->loading() && names().size() == 2; }));
    key_on_row("Sabão Azul", Qt::Key_Delete);
    click("subpage.confirm");
    EXPECT_EQ(snack(), tr_key("products.product_deleted"));
    ASSERT_TRUE(wait_until([&] { return !model()->loading() && names().size() == 1; }));
    EXPECT_FALSE(stored("Sabão Azul"));
}

TEST_P(ProductsScreen, CategoryManagerAndClearingTheCatalogue) {
    show();
    click("products.manage_categories");
    // A name of spaces alone counts as missing.
    type("products.categories.name", "  ");
    click("products.categories.add");
    EXPECT_EQ(snack(), tr_key("common.required"));
    type("products.categories.name", "Frutas");
    click("products.categories.add");
    EXPECT_EQ(snack(), tr_key("products.category_saved"));
    EXPECT_EQ(text_of("products.categories.name"), "");
    // SetUp emptied the catalogue, so the first category is the one just added. at(0) throws if
    // nothing was stored, which fails the test.
    const std::int64_t fruit = app_->in_session(
        [&](db::Session& s) { return products::list_categories(s, admin().organization_id).at(0).id(); });
    app_->in_session([&](db::Session& s) {
        products::Product n;
        n.name = "Maçã";
        n.sku = "M1";
        n.category_id = fruit;
        products::save_product(s, admin(), n);
    });
    click("products.category.edit");
    type("products.category_rename.name", "Fruta fresca");
    click("products.category_rename.save");
    EXPECT_EQ(snack(), tr_key("products.category_saved"));
    click("subpage.back");  // the manager closes, the filter knows the new name
    auto* filter = find<QComboBox>("products.filter_category");
    ASSERT_NE(filter, nullptr);
    // findText gives -1 when the text is not there.
    EXPECT_GE(filter->findText("Fruta fresca"), 0);
    // The filter works by id, so the rename does not affect it. It is set to this category so that
    // the deletion below takes away the very entry in use.
    choose("products.filter_category", QString::number(fruit));

    // Deleting the filtered category: its product is uncategorised, the filter falls back to all.
    click("products.manage_categories");
    click("products.category.delete");
    click("subpage.confirm");
    EXPECT_EQ(snack(), tr_key("products.category_deleted"));
    ASSERT_NE(find("products.categories.none"), nullptr);
    click("subpage.back");
    // The combo box is looked up again instead of reusing the earlier pointer, which may not
    // outlive a rebuild of the page.
    EXPECT_EQ(find<QComboBox>("products.filter_category")->currentData().toString(), "all");
    ASSERT_TRUE(wait_until([&] { return !model()->loading() && model()->rowCount() == 1; }));
    EXPECT_TRUE(model()->index(0).data(ProductListModel::SubtitleRole).toString().contains(tr_key("products.uncategorized")));

    // Gives the clearing a category to count, since the first one is already deleted: the message
    // must report 1 product and 1 category.
    category("Limpeza");
    click("products.clear_catalog");
    click("subpage.confirm");
    EXPECT_EQ(snack(), QString::fromStdString(tavrin::i18n::t("products.catalog_cleared", {{"products", "1"}, {"categories", "1"}})));
    ASSERT_TRUE(wait_until([&] { return find("products.empty") != nullptr; }));
}

TEST_P(ProductsScreen, ExportsTheFilteredList) {
    app_->in_session([&](db::Session& s) {
        for (const char* name : {"Arroz", "Feijão"}) {
            products::Product n;
            n.name = name;
            n.sku = name;
            products::save_product(s, admin(), n);
        }
    });
    show();
    // The search stays in force during the export, so the file must hold "Arroz" and leave
    // "Feijão" out.
    search("arroz");
    trigger("products.export.csv");
    ASSERT_TRUE(wait_until([&] { return !picking_->saved.empty(); }));
    std::ifstream f(picking_->saved.back());
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string csv((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find("Arroz"), std::string::npos);
    EXPECT_EQ(csv.find("Feijão"), std::string::npos);
}

// The search filters as the text is typed, once the typing pauses; no Enter is needed.
TEST_P(ProductsScreen, TheSearchFiltersAsTypedAfterThePause) {
    app_->in_session([&](db::Session& s) {
        for (const char* name : {"Arroz", "Feijao", "Farinha"}) {
            products::Product n;
            n.name = name;
            n.sku = name;
            products::save_product(s, admin(), n);
        }
    });
    show();
    ASSERT_EQ(names().size(), 3);
    auto* field = find<QLineEdit>("products.search");
    field->setFocus();
    // Both letters are needed: "F" alone would also match "Feijao". No Enter is sent, so only the
    // pause can start the search.
    QTest::keyClicks(field, "Fa");
    ASSERT_TRUE(wait_until([&] { return !model()->loading() && names() == QStringList{"Farinha"}; }))
        << names().join(",").toStdString();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Backspace);
    ASSERT_TRUE(wait_until([&] { return !model()->loading() && names().size() == 3; }));
}

// 100,000 products: the list reads its first page, then one more page for each scroll to its end.
TEST_P(ProductsScreen, ReadsOnlyThePagesItShows) {
    app_->in_session([&](db::Session& s) {
        const std::int64_t org = admin().organization_id;
        const std::string now = "2026-01-01 00:00:00";
        // Rows per INSERT: 100,000 products take 2,000 statements, each binding 50 x 6 = 300
        // values.
        constexpr int PER = 50;
        for (int start = 0; start < 100000; start += PER) {
            std::string sql =
                "INSERT INTO products (organization_id, name, sku, public_id, sold_by, uom, sell_price_minor, "
                "cost_price_minor, currency_code, tax_rate, track_stock, low_stock_threshold, expiry_warn_days, "
                "is_active, created_at, updated_at) VALUES ";
            db::Params params;
            for (int i = start; i < start + PER; ++i) {
                sql += std::string(i == start ? "" : ",") + "(?, ?, ?, ?, 'unit', 'pcs', 100, 0, 'MZN', '0', 1, 5, 30, 1, ?, ?)";
                char name[32];
                // The zero padding makes order by name the same as order by number, which the
                // checks on the first and last row rely on. The text is 14 characters, well within
                // the buffer.
                std::snprintf(name, sizeof name, "Produto %06d", i);
                // Six values per row, in the order of the question marks above: organisation,
                // name, sku, public id and the two timestamps.
                params.insert(params.end(), {org, std::string(name), std::string(name), "bulk-" + std::to_string(i), now, now});
            }
            s.execute(sql, params);
        }
    });
    show();
    ASSERT_EQ(model()->pages_read(), 1);
    ASSERT_EQ(model()->rowCount(), tavrin::ui::views::products_list::PAGE_SIZE);
    EXPECT_EQ(model()->index(0).data().toString(), "Produto 000000");
    for (int i = 0; i < 3; ++i) {
        // The maximum grows with each page read, so it is asked for again on every pass.
        list()->verticalScrollBar()->setValue(list()->verticalScrollBar()->maximum());
        // One page was read on opening, so pass i ends with i + 2 pages: 2, 3, then 4.
        ASSERT_TRUE(wait_until([&] { return model()->pages_read() == i + 2 && !model()->loading(); }));
        settle();
    }
    EXPECT_EQ(model()->pages_read(), 4);
    EXPECT_EQ(model()->rowCount(), 4 * tavrin::ui::views::products_list::PAGE_SIZE);
    // The pages follow on without a gap or a repeat.
    EXPECT_EQ(model()->index(model()->rowCount() - 1).data().toString(),
              QString::asprintf("Produto %06d", 4 * tavrin::ui::views::products_list::PAGE_SIZE - 1));
}

// TEST_P only defines the tests; this instantiates them. The test below needs no database and is a
// plain TEST, outside the suite.
TAVRIN_DB_TEST_SUITE(ProductsScreen);

// The list's window over 12,000 rows read by a reader that continues after the row it is given:
// scrolled to the end, only a bounded number of pages keep their rows; a page scrolled back into
// view is read again after the right row and shows the same rows as before.
TEST(ProductListWindow, KeepsABoundedWindowAndReadsAPageAgainWhenShown) {
    using namespace tavrin::ui::views::products_list;
    constexpr int ROWS = 12000;
    // The name follows from the row number, so the reader and the checks can each work out the
    // expected text without a stored list.
    auto name_of = [](std::int64_t i) { return QString::asprintf("P%06lld", static_cast<long long>(i)).toStdString(); };
    // Shared and atomic because the model keeps the reader and may call it from another thread;
    // the reader counts mistakes and the test checks the total at the end.
    auto wrong_start = std::make_shared<std::atomic<int>>(0);
    ProductListModel model;
    model.reset([name_of, wrong_start](std::int64_t offset, const ProductRow* last, int limit) {
        // A keyset reader: the page starts after `last`; the offset must agree with it.
        const std::int64_t from = last ? last->id + 1 : 0;
        // Counts a start that disagrees with the offset, or a last row whose name does not belong
        // to its id. After row 99, for example, the offset must be 100.
        if (from != offset || (last && last->name != name_of(last->id))) ++*wrong_start;
        std::vector<ProductRow> rows;
        // Stops at ROWS, so a read at the end comes back short or empty instead of running past
        // the last row.
        for (std::int64_t i = from; i < std::min<std::int64_t>(ROWS, from + limit); ++i) {
            ProductRow r;
            r.id = i;
            r.name = name_of(i);
            rows.push_back(r);
        }
        return rows;
    });
    // reset starts the first read by itself; no fetchMore is needed for it.
    ASSERT_TRUE(wait_until([&] { return model.pages_read() == 1; }));
    while (!model.complete()) {
        const int pages = model.pages_read();
        model.fetchMore({});
        // Waits for either outcome, since the last fetch may find nothing more and complete the
        // list without counting another page.
        ASSERT_TRUE(wait_until([&] { return model.pages_read() > pages || model.complete(); }));
        EXPECT_LE(model.resident_pages(), RESIDENT_PAGES);
    }
    // Pages that gave up their rows still count towards the rows, so indexes and scroll positions
    // stay valid.
    EXPECT_EQ(model.rowCount(), ROWS);
    EXPECT_EQ(model.pages_reread(), 0);
    // The first page left the window long ago: it shows blank, then its rows once read again.
    for (const int row : {0, 5000 + 7, PAGE_SIZE * 3 - 1}) {
        const QModelIndex index = model.index(row);
        // Asking for a row that is not resident gives a blank value and starts the read; the wait
        // below asks again until the row arrives.
        EXPECT_FALSE(index.data().isValid()) << row;
        ASSERT_TRUE(wait_until([&] { return index.data().isValid(); })) << row;
        EXPECT_EQ(index.data().toString().toStdString(), name_of(row));
        EXPECT_EQ(index.data(ProductListModel::IdRole).toLongLong(), row);
    }
    // The three rows lie on three different pages, and the repeated asking while waiting must not
    // read a page twice.
    EXPECT_EQ(model.pages_reread(), 3);
    EXPECT_LE(model.resident_pages(), RESIDENT_PAGES);
    // The last rows are still there; nothing was read from a wrong start.
    EXPECT_EQ(model.index(ROWS - 1).data().toString().toStdString(), name_of(ROWS - 1));
    EXPECT_EQ(*wrong_start, 0);
}

}  // namespace
