// The customers screen offscreen on the three backends: the list with price lists and balances
// (the walk-in customer left out), the form with its price-list drop-down (an inactive link
// kept when the drop-down is untouched), the search, the purchase history and the export.
#include "tavrin/db/session.hpp"
#include "tavrin/reports/table_pdf.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/card_rows.hpp"

#include "tavrin/ui/backoffice_fixture.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace db = tavrin::db;
namespace customers = tavrin::services::customers;
namespace price_lists = tavrin::services::price_lists;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;
using tavrin::ui::views::card_rows::CardRowModel;
using tavrin::ui::views::card_rows::CardRowView;

namespace {

// Helpers over the shared fixture. The row helpers look the list up again on each call instead of
// keeping a pointer, as the tests leave the list for a form or a history and come back to it.
class CustomersScreen : public tavrin::testing::BackofficeTest {
protected:
    void show() { open_route("customers", "customers.search"); }
    CardRowView* rows() { return find<CardRowView>("customers.rows"); }
    // The customer's row of the list; -1 when it is not listed.
    int row(std::int64_t id) { return rows() ? rows()->rows()->row_of(QString::number(id)) : -1; }
    // Joins the texts of the row, one per line, so a check can look for a value without knowing
    // which part of the card holds it. The customer must be listed.
    QString row_text(std::int64_t id) {
        const QModelIndex i = rows()->rows()->index(row(id));
        QString out;
        // The roles come from different enums, and a braced list in a loop needs one common type,
        // hence the casts to int.
        for (int role : {int(Qt::DisplayRole), int(CardRowModel::SubtitleRole), int(CardRowModel::CaptionRole),
                         int(CardRowModel::FigureRole)})
            out += i.data(role).toString() + "\n";
        return out;
    }
    // A click on the row's action icon ("edit"), or on its body without one.
    void click_row(std::int64_t id, std::string_view action = {}) {
        const int r = row(id);
        ASSERT_GE(r, 0) << id;
        // The rectangles below are in viewport coordinates, so a row outside the visible part has
        // to be scrolled in before the click.
        rows()->scrollTo(rows()->rows()->index(r));
        // For a click on the body, 8 pixels go from the left and 200 from the right, which moves
        // the centre 96 pixels to the left, away from the right end of the row. A row of 208
        // pixels or less leaves an empty rectangle and fails below instead of clicking somewhere
        // else.
        const QRect at = action.empty() ? rows()->visualRect(rows()->rows()->index(r)).adjusted(8, 8, -200, -16)
                                        : rows()->action_rect(r, action);
        ASSERT_FALSE(at.isEmpty()) << action;
        QTest::mouseClick(rows()->viewport(), Qt::LeftButton, {}, at.center());
        settle();
    }
    // Reads the customer from the database in a session of its own, so the checks see what was
    // stored and not what the screen shows. The customer must exist, as the result is dereferenced
    // unchecked.
    db::Record customer(std::int64_t id) {
        return *app_->in_session([&](db::Session& s) { return customers::get_customer(s, admin().organization_id, id); });
    }
    // Waits until the host has finished loading and the search field is there; the first condition
    // alone would not tell the list from an open form. Needed after each step that returns to the
    // list or reloads it, before a row is looked up.
    void wait_list() {
        auto* host = app_->page()->findChild<tavrin::ui::components::SubpageHost*>("view.customers");
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(wait_until([&] { return !host->property("loading").toBool() && find("customers.search") != nullptr; }))
            << host->property("loading").toBool() << " " << (host->content() ? host->content()->objectName().toStdString() : "-");
        settle();
    }
};

// One long walk through the screen in which the steps build on each other: the customers, links
// and search left by one step are the starting point of the next.
TEST_P(CustomersScreen, ListFormPriceListsHistoryAndExport) {
    std::int64_t vip = 0, old = 0, ana = 0, bruno = 0;
    app_->in_session([&](db::Session& s) {
        vip = price_lists::create_price_list(s, admin(), "vip", "Clientes VIP").id;
        old = price_lists::create_price_list(s, admin(), "old", "Antiga").id;
        customers::NewCustomer a;
        a.name = "Ana";
        a.phone = "840000001";
        a.price_list_id = old;
        ana = customers::create_customer(s, admin(), a).id();
        customers::NewCustomer b;
        b.name = "Bruno";
        bruno = customers::create_customer(s, admin(), b).id();
        // Switched off only after Ana was linked to it, which leaves her with a link to an
        // inactive list.
        price_lists::PriceListUpdate off;
        off.is_active = false;
        price_lists::update_price_list(s, admin(), old, off);
    });
    show();
    wait_list();
    EXPECT_TRUE(row_text(ana).contains("840000001"));
    EXPECT_TRUE(row_text(ana).contains("Antiga"));  // the inactive list still named in the row
    // Bruno has a name and nothing else, so dashes stand in for the missing values on both sides
    // of the middle dot (C2 B7 in UTF-8).
    EXPECT_TRUE(row_text(bruno).contains(QString::fromUtf8("- \xC2\xB7 -")));
    EXPECT_EQ(rows()->rows()->index(0).data(CardRowModel::FigureToneRole).toString(), "muted");
    // The walk-in customer does exist in the database, since its id can be read here; the list
    // leaves it out, and row() gives -1.
    const auto walk_in = app_->in_session([&](db::Session& s) { return customers::get_walk_in(s, admin().organization_id).id(); });
    EXPECT_LT(row(walk_in), 0);

    // Untouched, the drop-down keeps the inactive list it does not offer.
    click_row(ana, "edit");
    EXPECT_EQ(find<QComboBox>("customers.form.price_list")->findData(QString::number(old)), -1);
    type("customers.form.notes", "Paga ao fim do mês");
    click("customers.form.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(customer(ana).get_opt_int("price_list_id"), old);
    EXPECT_EQ(customer(ana).get_text("notes"), "Paga ao fim do mês");

    // The counterpart to Ana's untouched drop-down: an actual choice is stored. Bruno goes from no
    // list to the VIP list, and then back to none.
    wait_list();
    click_row(bruno, "edit");
    choose("customers.form.price_list", QString::number(vip));
    click("customers.form.save");
    EXPECT_EQ(customer(bruno).get_opt_int("price_list_id"), vip);
    wait_list();
    click_row(bruno, "edit");
    choose("customers.form.price_list", "");
    click("customers.form.save");
    EXPECT_FALSE(customer(bruno).get_opt_int("price_list_id"));

    // A new customer: a blank name is refused and the form keeps its input.
    wait_list();
    trigger("customers.new");
    type("customers.form.name", "   ");
    type("customers.form.phone", "820000002");
    click("customers.form.save");
    EXPECT_EQ(snack(), tr_key("common.required"));
    EXPECT_EQ(text_of("customers.form.phone"), "820000002");
    type("customers.form.name", "Carla");
    QTest::keyClick(find<QLineEdit>("customers.form.name"), Qt::Key_Return);  // Enter saves
    settle();
    EXPECT_EQ(snack(), tr_key("common.saved"));
    wait_list();
    // Capitals on purpose of the check: "CAR" has to find "Carla" whatever the case. The search is
    // started by the field's returnPressed signal, emitted here directly.
    type("customers.search", "CAR");
    emit find<QLineEdit>("customers.search")->returnPressed();
    wait_list();
    EXPECT_LT(row(ana), 0);
    // Ana's absence shows that the filter works; the missing empty message shows that it did not
    // filter out everything.
    EXPECT_EQ(find("customers.empty"), nullptr);
    trigger("customers.export.csv");
    ASSERT_TRUE(wait_until([&] { return !picking_->saved.empty(); }));
    std::ifstream f(picking_->saved.back());
    const std::string csv((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The export follows the search in force: Carla is in the file, Bruno is not.
    EXPECT_NE(csv.find("Carla"), std::string::npos);
    EXPECT_EQ(csv.find("Bruno"), std::string::npos);
    EXPECT_EQ(csv.find(customers::WALK_IN_CUSTOMER_NAME), std::string::npos);
    // The same list as a PDF, from the screen's own menu as from the data screen.
    tavrin::reports::table_pdf::register_with_exports();  // as the program does at start-up
    // The CSV is already among the saved files, so the wait compares with the count before the
    // PDF; checking for a non-empty list would pass at once.
    const std::size_t saved = picking_->saved.size();
    trigger("customers.export.pdf");
    ASSERT_TRUE(wait_until([&] { return picking_->saved.size() == saved + 1; })) << snack().toStdString();
    EXPECT_EQ(std::filesystem::path(picking_->saved.back()).extension(), ".pdf");
    EXPECT_GT(std::filesystem::file_size(picking_->saved.back()), 0u);

    // Purchase history: a held sale of Ana's counts; Bruno has none.
    const std::string number = app_->in_session([&](db::Session& s) {
        tavrin::services::products::Product n;
        n.name = "Arroz";
        n.sku = "ARZ";
        n.sell_price_minor = 5000;
        const auto p = tavrin::services::products::save_product(s, admin(), n);
        tavrin::services::sales::Cart cart;
        cart.customer_id = ana;
        tavrin::services::sales::CartLine line;
        line.product_id = p.id;
        line.description = "Arroz";
        line.qty = 1;
        line.unit_price_minor = 5000;
        cart.lines.push_back(line);
        // The sale's number is kept to recognise its row in the history further down.
        return tavrin::services::sales::hold_sale(s, admin(), cart).sale.get_text("number");
    });
    // The search for "CAR" still hides Ana and Bruno, and click_row would find neither, so the
    // list is read again without it.
    type("customers.search", "");
    emit find<QLineEdit>("customers.search")->returnPressed();
    wait_list();
    // Without an action the click lands on the row's body, which opens the purchase history and
    // not the form.
    click_row(ana);
    settle();
    ASSERT_NE(find("customers.history.row"), nullptr);
    EXPECT_TRUE(find<tavrin::ui::components::ElidedLabel>("subpage.title")->full_text().endsWith("Ana"));
    QString shown;
    // Collects the labels' full texts, because an elided label may display a shortened one and the
    // sale's number could be cut off.
    for (auto* l : find("customers.history.row")->findChildren<tavrin::ui::components::ElidedLabel*>())
        shown += l->full_text() + "\n";
    EXPECT_TRUE(shown.contains(QString::fromStdString(number))) << shown.toStdString();
    // Escape has to lead back from the history to the list; wait_list confirms it before Bruno's
    // row is clicked.
    QTest::keyClick(app_->page(), Qt::Key_Escape);
    settle();
    wait_list();
    click_row(bruno);
    settle();
    EXPECT_NE(find("customers.history.none"), nullptr);
}

// A user without the right can still edit the customer, and a save from the form without the
// drop-down must leave the stored link alone.
TEST_P(CustomersScreen, ThePriceListIsOfferedOnlyWithThePricingRight) {
    std::int64_t vip = 0, ana = 0;
    app_->in_session([&](db::Session& s) {
        vip = price_lists::create_price_list(s, admin(), "vip", "Clientes VIP").id;
        customers::NewCustomer a;
        a.name = "Ana";
        a.price_list_id = vip;
        ana = customers::create_customer(s, admin(), a).id();
    });
    // Signed in without "manage_catalog" (a till user whose rights were narrowed).
    app_->state().user->permissions = tavrin::domain::PermissionSet{"sell", "view_own_sales"};
    show();
    wait_list();
    click_row(ana, "edit");
    // Proves that the form is open; otherwise the missing drop-down checked next would mean
    // nothing.
    ASSERT_NE(find("customers.form.name"), nullptr);
    EXPECT_EQ(find("customers.form.price_list"), nullptr);
    type("customers.form.notes", "Sem lista");
    click("customers.form.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_EQ(customer(ana).get_text("notes"), "Sem lista");
    EXPECT_EQ(customer(ana).get_opt_int("price_list_id"), vip);  // the list stays as it was
}

// A TEST_P body runs only once its suite is given parameters, so without this line neither test
// above would run on a backend.
TAVRIN_DB_TEST_SUITE(CustomersScreen);

}  // namespace
