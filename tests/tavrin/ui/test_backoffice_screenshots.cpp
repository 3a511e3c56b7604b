// Review pictures of the products, customers, users and pricing screens and their forms, at the
// desktop and the phone size, light and dark, into the build's "screenshots" folder (looked at,
// not compared).
#include "tavrin/db/session.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/views/card_rows.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
namespace db = tavrin::db;

namespace {

struct Size {
    int w, h;
};
// Each look is taken at both sizes in both modes, so one each_look call saves four pictures of its
// screen, plus whatever its callback saves.
constexpr Size SIZES[] = {{1280, 800}, {390, 844}};

// Built from the folder of the test binary, not the working directory, so the pictures land in the
// same place wherever the run is started.
QString out_dir() { return QCoreApplication::applicationDirPath() + "/../screenshots"; }

// Names the file after screen, mode and size: "products", "light" and 1280 by 800 give
// products_light_1280x800.png. The same name is overwritten on the next run. A failed write is a
// fatal failure, but it returns from this helper only; a caller that must stop has to check for
// it.
void save(AppWindow& app, const QString& name, Size size, const char* mode) {
    settle(std::chrono::milliseconds(150));
    const QPixmap shot = app.page()->grab();
    const QString file = QString("%1/%2_%3_%4x%5.png").arg(out_dir(), name, mode).arg(size.w).arg(size.h);
    ASSERT_TRUE(shot.save(file)) << file.toStdString();
}

// Fills the database with the rows that the pictures show. It dereferences the signed-in user, so
// it must run after sign_in.
void seed(AppWindow& app) {
    const auto& user = *app.state().user;
    app.in_session([&](db::Session& s) {
        namespace products = tavrin::services::products;
        const auto drinks = products::create_category(s, user, "Bebidas").id();
        const char* names[] = {"Água Mineral 1,5 L", "Sumo de Manga Tropical com Polpa Natural 1 L", "Cerveja 2M 330 ml",
                               "Pão de Forma", "Arroz Agulha 5 kg"};
        int i = 0;
        for (const char* n : names) {
            products::Product p;
            p.name = n;
            // The counter goes up here, before the barcode and the price read it. The first
            // product gets SKU-1, barcode 5601001 and a price of 25 * 1 * 100 = 2500 minor units,
            // the fifth 12500. The first three are in the drinks category, and only the second has
            // an expiry date.
            p.sku = "SKU-" + std::to_string(++i);
            p.barcode = "560100" + std::to_string(i);
            p.sell_price_minor = std::int64_t{25 * i} * 100;
            if (i <= 3) p.category_id = drinks;
            if (i == 2) p.expiry_date = db::parse_date("2027-03-31");
            products::save_product(s, user, p);
        }
        // The pricing pass later finds this list's row by the key "VIP", so the code here and the
        // key there must agree.
        const auto list = tavrin::services::price_lists::create_price_list(s, user, "VIP", "Clientes VIP");
        namespace customers = tavrin::services::customers;
        customers::NewCustomer c;
        c.name = "Ana Machava";
        c.phone = "840000001";
        c.email = "ana@example.co.mz";
        c.price_list_id = list.id;
        customers::create_customer(s, user, c);
        // Emptied so that Bruno does not inherit Ana's phone, e-mail and price list; his row shows
        // a customer with a name alone.
        c = {};
        c.name = "Bruno Sitoe";
        customers::create_customer(s, user, c);
        namespace promos = tavrin::services::promotions;
        promos::NewPromotion p;
        p.code = "VERAO";
        p.name = "Verão 10%";
        p.value = std::string("10");
        promos::create_promotion(s, user, p);
    });
}

// Opens the route afresh for each mode and size, waits until the widget named by ready exists,
// saves the plain screen and then hands over to open_more for its forms and tabs. The callback
// therefore starts from the route's screen. A failed wait or first save ends the remaining passes
// of this screen, while the test goes on to the next one.
template <class F>
void each_look(AppWindow& app, const char* route, const char* ready, const QString& name, F open_more) {
    for (const char* mode : {"light", "dark"}) {
        app.state().color_mode = mode;
        tavrin::ui::components::apply_theme(app.page(), "coastal", mode);
        for (Size s : SIZES) {
            // resize() does not go below a widget's minimum size, so a minimum left in place could
            // keep the page wider than the 390 pixels of the phone.
            app.page()->setMinimumSize(0, 0);
            app.page()->resize(s.w, s.h);
            // Comes after the resize and the change of mode, so that the shell is refreshed for
            // the new look before the screen is opened in it.
            app.state().refresh_shell();
            settle(std::chrono::milliseconds(150));
            app.state().navigate(route);
            ASSERT_TRUE(wait_until([&] { return app.find(ready) != nullptr; })) << ready;
            settle(std::chrono::milliseconds(200));
            ASSERT_NO_FATAL_FAILURE(save(app, name, s, mode));
            open_more(s, mode);
        }
    }
}

// Presses the button through its own click(), without a mouse position, so it need not be in view;
// a disabled button ignores it.
void click(AppWindow& app, const char* name) {
    auto* b = app.find<QAbstractButton>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
    settle(std::chrono::milliseconds(100));
}

// A click on the action icon of the list's row with this key.
void click_row(AppWindow& app, const char* list, const QString& key, std::string_view action) {
    auto* rows = app.find<tavrin::ui::views::card_rows::CardRowView>(list);
    ASSERT_NE(rows, nullptr) << list;
    const int r = rows->rows()->row_of(key);
    ASSERT_GE(r, 0) << key.toStdString();
    // The icon is reached by its place in the row, so a mouse event is sent to the viewport at the
    // centre of the icon's rectangle.
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rows->action_rect(r, action).center());
    settle(std::chrono::milliseconds(100));
}

// An action is not a widget, so it is looked up from the page as a QObject. Triggering it directly
// spares opening the menu that may hold it.
void trigger(AppWindow& app, const char* name) {
    auto* a = app.page()->findChild<QAction*>(name);
    ASSERT_NE(a, nullptr) << name;
    a->trigger();
    settle(std::chrono::milliseconds(100));
}

TEST(BackofficeScreenshots, FourScreensAndTheirForms) {
    // Saving a pixmap does not create folders, so the folder has to exist before the first
    // picture.
    QDir().mkpath(out_dir());
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
    seed(app);
    each_look(app, "products", "products.search", "products", [&](Size s, const char* mode) {
        click(app, "products.new_product");
        save(app, "products_form", s, mode);
        // Back to the list first: the categories button pressed next belongs to the products
        // screen, not to the form.
        click(app, "subpage.back");
        click(app, "products.manage_categories");
        save(app, "products_categories", s, mode);
        click(app, "subpage.back");
    });
    each_look(app, "customers", "customers.search", "customers", [&](Size s, const char* mode) {
        trigger(app, "customers.new");
        save(app, "customers_form", s, mode);
        click(app, "subpage.back");
    });
    // The plain picture shows the users screen as it opens; the tabs at index 1 and 2 are then
    // selected by position, so reordering the tabs would put the wrong content under these file
    // names.
    each_look(app, "users", "users.tabs", "users", [&](Size s, const char* mode) {
        click(app, "users.new");
        save(app, "users_form", s, mode);
        click(app, "subpage.back");
        auto* tabs = app.find<QTabWidget>("users.tabs");
        tabs->setCurrentIndex(1);
        save(app, "users_permissions", s, mode);
        tabs->setCurrentIndex(2);
        save(app, "users_activity", s, mode);
    });
    each_look(app, "pricing", "pricing.tabs", "pricing", [&](Size s, const char* mode) {
        click_row(app, "pricing.lists.rows", "VIP", "edit");
        save(app, "pricing_lines", s, mode);
        click(app, "subpage.back");
        trigger(app, "pricing.new_promo");
        save(app, "pricing_promo", s, mode);
        click(app, "subpage.back");
        // Changed last, because the steps above work from the screen as it opens, with the price
        // lists' rows.
        app.find<QTabWidget>("pricing.tabs")->setCurrentIndex(1);
        save(app, "pricing_promos", s, mode);
    });
}

}  // namespace
