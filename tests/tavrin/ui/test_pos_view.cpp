// The till screen offscreen on the demo database: scanning barcodes, PLUs and weighed-goods labels
// into the cart, joined lines, the weight prompt, suggestions, paging, layouts, the expiry policy,
// repricing and quantity steps, the supervisor gate on discounts and the display snapshot.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/sales_cart.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/pos_checkout.hpp"
#include "tavrin/ui/views/pos_view.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractItemView>
#include <QAction>
#include <QCompleter>
#include <QElapsedTimer>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace db = tavrin::db;
namespace products = tavrin::services::products;
namespace bus = tavrin::services::customer_display_bus;
namespace sales = tavrin::services::sales;
using tavrin::testing::AppWindow;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;
using tavrin::ui::views::PosView;

namespace {

struct Fixture {
    std::int64_t cheese = 0;  // sold by weight, PLU 12345, 500.00 per kg
    std::int64_t bread = 0;   // by the piece, PLU 777, 10.00
};

tavrin::domain::SessionUser admin(db::Session& s) {
    auto user = tavrin::services::auth::authenticate(s, "admin", tavrin::testing::ADMIN_PIN);
    EXPECT_TRUE(user.has_value());
    return *user;
}

std::int64_t add_product(AppWindow& app, products::Product p) {
    return app.in_session([&](db::Session& s) { return products::save_product(s, admin(s), p).id; });
}

Fixture add_fixture_products(AppWindow& app) {
    Fixture f;
    products::Product cheese;
    cheese.name = "Queijo";
    cheese.sku = "QJ-1";
    cheese.plu = "12345";
    cheese.sold_by = "weight";
    cheese.sell_price_minor = 50000;
    cheese.tax_rate = tavrin::utils::Decimal(16);
    f.cheese = add_product(app, cheese);
    products::Product bread;
    bread.name = "P\xC3\xA3o";
    bread.sku = "PAO-1";
    bread.plu = "777";
    bread.sell_price_minor = 1000;
    bread.tax_rate = tavrin::utils::Decimal(16);
    f.bread = add_product(app, bread);
    return f;
}

PosView* till(AppWindow& app) { return static_cast<PosView*>(app.page()->findChild<QWidget*>("pos")); }

// The till is there with its opening and its first page painted (both are read off the loop).
bool till_read(AppWindow& app) {
    PosView* pos = till(app);
    return pos && !pos->opening_in_flight() && !pos->catalog_read_in_flight();
}
bool till_open(AppWindow& app) { return till_read(app) && till(app)->isVisible(); }

// Types a code as a scanner does: the text, then Enter.
void scan(AppWindow& app, const QString& code) {
    QLineEdit* field = till(app)->search_field();
    field->setText(code);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
}

const sales::CartLine* line_of(AppWindow& app, std::int64_t product_id) {
    for (const auto& l : app.state().cart.lines) {
        if (l.product_id == product_id) return &l;
    }
    return nullptr;
}

std::int64_t product_by_barcode(AppWindow& app, const char* code) {
    return app.in_session([&](db::Session& s) {
        return products::find_by_barcode(s, admin(s).organization_id, code)->product.id();
    });
}

QString last_snack(AppWindow& app) {
    auto bars = app.page()->findChildren<QLabel*>("snack");
    return bars.isEmpty() ? QString() : bars.back()->text();
}

// Signs in and waits for the till.
void open_till(AppWindow& app, const QString& user, const char* pin) {
    app.start();
    app.sign_in(user, pin);
    ASSERT_TRUE(wait_until([&] { return till(app) != nullptr; }));
    if (user != "caixa") app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    // Keys typed while the sign-in runs are held until the till's search has the keyboard, then
    // handed over: a test types once that is done, or its keys arrive after it looked.
    ASSERT_TRUE(wait_until([&] { return app.page()->findChild<QObject*>("login.type_ahead") == nullptr; }));
}

std::int64_t count_rows(AppWindow& app, const std::string& sql, const db::Params& params = {}) {
    return app.in_session([&](db::Session& s) { return s.query_one(sql, params)->get_int(std::size_t{0}); });
}

}  // namespace

class PosOnBackend : public ::testing::TestWithParam<DbBackend> {};

TEST_P(PosOnBackend, ScansBarcodesPlusAndWeighedLabelsIntoJoinedLines) {
    if (auto why = tavrin::testing::db_backend_unavailable(GetParam())) {
        if (GetParam() == DbBackend::mysql && tavrin::testing::mysql_required()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    AppWindow app(GetParam());
    app.start();
    const Fixture f = add_fixture_products(app);
    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return till_read(app); }));
    PosView* pos = till(app);
    const std::int64_t rice = product_by_barcode(app, "6001001");
    const std::vector<std::int64_t> first_page = pos->shown_product_ids();

    // A barcode: one piece; the field empties and the catalogue shows the unfiltered page.
    scan(app, "6001001");
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    EXPECT_EQ(line_of(app, rice)->qty, 1);
    EXPECT_EQ(line_of(app, rice)->unit_price_minor, 35000);
    EXPECT_TRUE(pos->search_field()->text().isEmpty());
    EXPECT_EQ(pos->shown_product_ids(), first_page);
    // The same barcode again joins the line.
    scan(app, "6001001");
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    EXPECT_EQ(line_of(app, rice)->qty, 2);

    // A PLU.
    scan(app, "777");
    ASSERT_NE(line_of(app, f.bread), nullptr);
    EXPECT_EQ(line_of(app, f.bread)->qty, 1);

    // A weighed label: "2", reference 12345, a digit not read, 500 grams, a check digit not verified.
    scan(app, "2123450005009");
    ASSERT_NE(line_of(app, f.cheese), nullptr);
    EXPECT_EQ(line_of(app, f.cheese)->qty, 500);
    EXPECT_EQ(line_of(app, f.cheese)->sold_by, "weight");
    scan(app, "2123450005009");
    EXPECT_EQ(line_of(app, f.cheese)->qty, 1000);
    auto* qty = app.page()->findChild<QPushButton*>("pos.line.2.qty");
    ASSERT_NE(qty, nullptr);
    EXPECT_EQ(qty->text(), "1 kg");
    // A weighed label whose reference is a piece product's PLU adds one piece, grams ignored.
    scan(app, "2007770012341");
    EXPECT_EQ(line_of(app, f.bread)->qty, 2);
    EXPECT_EQ(app.state().cart.lines.size(), 3u);

    // The weighed product by its PLU asks for the weight; 0 is refused and the prompt stays.
    scan(app, "12345");
    auto* weight = app.find<QLineEdit>("pos.weight_kg");
    ASSERT_NE(weight, nullptr);
    weight->setText("0");
    app.find<QPushButton>("pos.weight_add")->click();
    settle();
    ASSERT_NE(app.find<QLabel>("pos.weight_error"), nullptr);
    EXPECT_EQ(app.find<QLabel>("pos.weight_error")->text(), tr_key("pos.weight_required"));
    EXPECT_EQ(line_of(app, f.cheese)->qty, 1000);
    app.find<QLineEdit>("pos.weight_kg")->setText("0,25");
    app.find<QPushButton>("pos.weight_add")->click();
    settle();
    EXPECT_EQ(app.find("pos.weight_kg"), nullptr);
    EXPECT_EQ(line_of(app, f.cheese)->qty, 1250);
    // A weight reads as the amounts do in Portuguese: with a comma.
    EXPECT_EQ(app.page()->findChild<QPushButton*>("pos.line.2.qty")->text(), "1,25 kg");

    // A text that is no code only filters the catalogue.
    scan(app, "Refrig");
    EXPECT_EQ(app.state().cart.lines.size(), 3u);
    EXPECT_EQ(pos->shown_product_ids(), std::vector<std::int64_t>{product_by_barcode(app, "6002002")});

    // The snapshot follows the cart: 2 x 350 + 2 x 10 + 1.25 kg x 500 = 1345.00 (the demo shop's
    // prices include tax, so the subtotal is the part without it).
    const bus::DisplayState shown = bus::read_display_state();
    ASSERT_EQ(shown.lines.size(), 3u);
    EXPECT_EQ(shown.lines[2].qty_label, "1,25 kg");
    EXPECT_EQ(shown.lines[2].line_total_minor, 62500);
    const auto totals = sales::compute_totals(app.state().cart.lines, true, 0);
    EXPECT_EQ(shown.total_minor, 134500);
    EXPECT_EQ(shown.subtotal_minor, totals.subtotal_minor);
    EXPECT_EQ(shown.tax_minor, totals.tax_minor);
    EXPECT_FALSE(shown.thank_you);
    EXPECT_EQ(shown.focus_product_id, f.cheese);
}

// Choosing a customer with a price list prices the lines already in the cart from the list, a
// discount typed by hand kept as a share; the walk-in customer brings the catalogue prices back.
TEST_P(PosOnBackend, ChoosingOrClearingACustomerRepricesTheCart) {
    if (auto why = tavrin::testing::db_backend_unavailable(GetParam())) {
        if (GetParam() == DbBackend::mysql && tavrin::testing::mysql_required()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    AppWindow app(GetParam());
    app.start();
    const Fixture f = add_fixture_products(app);
    const std::int64_t rice = product_by_barcode(app, "6001001");
    app.in_session([&](db::Session& s) {
        const auto u = admin(s);
        const auto list = tavrin::services::price_lists::create_price_list(s, u, "GROSSISTA", "Grossista");
        tavrin::services::price_lists::set_line_price(s, u, list.id, rice, 30000);
        tavrin::services::price_lists::set_line_price(s, u, list.id, f.bread, 800);
        tavrin::services::customers::NewCustomer c;
        c.name = "Armazem Grossista";
        c.price_list_id = list.id;
        tavrin::services::customers::create_customer(s, u, c);
    });
    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    PosView* pos = till(app);
    scan(app, "6001001");
    scan(app, "777");
    ASSERT_EQ(app.state().cart.lines.size(), 2u);
    sales::apply_line_discount_percent(app.state().cart.lines[1], "10");  // typed by hand
    auto prices = [&] {
        return std::vector<std::int64_t>{line_of(app, rice)->unit_price_minor, line_of(app, f.bread)->unit_price_minor,
                                         line_of(app, f.bread)->discount_minor};
    };
    EXPECT_EQ(prices(), (std::vector<std::int64_t>{35000, 1000, 100}));

    pos->customer_field()->setText("Armazem");
    ASSERT_TRUE(wait_until([&] {
        for (int i = 0; i < pos->customer_suggestions()->rowCount(); ++i)
            if (pos->customer_suggestions()->item(i)->text().startsWith("Armazem")) return true;
        return false;
    }));
    for (int i = 0; i < pos->customer_suggestions()->rowCount(); ++i)
        if (pos->customer_suggestions()->item(i)->text().startsWith("Armazem")) {
            pos->pick_customer_suggestion(i);
            break;
        }
    settle();
    ASSERT_TRUE(app.state().cart.customer_id.has_value());
    EXPECT_EQ(prices(), (std::vector<std::int64_t>{30000, 800, 80}));
    EXPECT_TRUE(line_of(app, rice)->price_list_id.has_value());

    pos->pick_customer_suggestion(0);  // the walk-in customer
    settle();
    EXPECT_FALSE(app.state().cart.customer_id.has_value());
    EXPECT_EQ(prices(), (std::vector<std::int64_t>{35000, 1000, 100}));
    EXPECT_FALSE(line_of(app, rice)->price_list_id.has_value());
}

// A discount given by hand stays of its kind through a hold, a recall and "+"/"-": Arroz
// 2 x 350,00 at 10 % or at 50,00 off.
TEST_P(PosOnBackend, AHeldDiscountComesBackOfItsKindAndOutlivesEveryQuantityChange) {
    if (auto why = tavrin::testing::db_backend_unavailable(GetParam())) {
        if (GetParam() == DbBackend::mysql && tavrin::testing::mysql_required()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    AppWindow app(GetParam());
    app.start();
    app.sign_in("gerente", tavrin::testing::MANAGER_PIN);  // a manager approves his own discounts
    ASSERT_TRUE(wait_until([&] { return app.state().current_route.has_value(); }));
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    PosView* pos = till(app);
    struct Case {
        const char* field;  // the line's field typed into
        const char* typed;
        std::int64_t at_two, at_three, at_one;  // minor units off 2, 3 and 1 pieces
    };
    const Case cases[] = {
        {"percent", "10", 7000, 10500, 3500},
        {"amount", "50", 5000, 5000, 5000},
    };
    auto click = [&](const char* name) {
        auto* b = app.page()->findChild<QAbstractButton*>(name);
        ASSERT_NE(b, nullptr) << name;
        b->click();
        settle();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        scan(app, "6001001");
        scan(app, "6001001");
        ASSERT_EQ(app.state().cart.lines.size(), 1u);
        click("pos.line.0.discount");
        auto* field = app.find<QLineEdit>(QString("pos.line.0.%1").arg(c.field).toUtf8().constData());
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, c.typed);
        QTest::keyClick(field, Qt::Key_Return);
        settle();
        ASSERT_EQ(app.state().cart.lines[0].discount_minor, c.at_two);

        pos->hold_current_sale();
        settle();
        ASSERT_TRUE(app.state().cart.lines.empty());
        pos->show_held_sales();
        settle();
        const std::int64_t held = count_rows(app, "SELECT MAX(id) FROM sales WHERE status = 'held'");
        click(QString("pos.held.%1.open").arg(held).toUtf8().constData());
        ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1u; }));
        EXPECT_EQ(app.state().cart.lines[0].discount_minor, c.at_two);
        // Shown of its kind: "-10%", or "-50.00" rather than its share of the line.
        auto* hint = app.find<QLabel>("pos.line.0.discount_hint");
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(hint->text().contains('%'), std::string_view(c.field) == "percent") << hint->text().toStdString();

        click("pos.line.0.plus");
        EXPECT_EQ(app.state().cart.lines[0].qty, 3);
        EXPECT_EQ(app.state().cart.lines[0].discount_minor, c.at_three);
        click("pos.line.0.minus");
        click("pos.line.0.minus");
        EXPECT_EQ(app.state().cart.lines[0].qty, 1);
        EXPECT_EQ(app.state().cart.lines[0].discount_minor, c.at_one);
        click("pos.line.0.remove");
        ASSERT_TRUE(app.state().cart.lines.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(AllBackends, PosOnBackend, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

// A customer's name may hold the " · " that parts name and phone in the list: picked, the till
// shows the whole name, with a phone and without.
TEST(Pos, ACustomerNameHoldingTheListSeparatorIsShownWhole) {
    AppWindow app;
    app.start();
    const std::string names[] = {"Loja Norte \xC2\xB7 Sede", "Casa \xC2\xB7 Filhos \xC2\xB7 Lda"};
    app.in_session([&](db::Session& s) {
        tavrin::services::customers::create_customer(s, admin(s), {.name = names[0], .phone = "84 100"});
        tavrin::services::customers::create_customer(s, admin(s), {.name = names[1]});
    });
    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    PosView* pos = till(app);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const QString word = QString::fromStdString(name).section(' ', 0, 0);
        pos->customer_field()->setText(word);
        QTest::keyClick(pos->customer_field(), Qt::Key_End);  // a key, so the list is asked for
        int row = -1;
        ASSERT_TRUE(wait_until([&] {
            for (int i = 0; i < pos->customer_suggestions()->rowCount(); ++i)
                if (pos->customer_suggestions()->item(i)->text().startsWith(word)) row = i;
            return row >= 0;
        }));
        pos->pick_customer_suggestion(row);
        settle();
        EXPECT_EQ(pos->customer_field()->text().toStdString(), name);
        auto* chosen = app.find<QLabel>("pos.customer_selected");
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->text().toStdString(), tavrin::i18n::t("pos.customer_selected", {{"name", name}}));
    }
}

TEST(Pos, CashierDiscountNeedsASupervisorAndAWrongPinKeepsTheGateClosed) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    scan(app, "6001001");  // 350.00
    ASSERT_EQ(app.state().cart.lines.size(), 1u);

    auto* field = app.page()->findChild<QLineEdit*>("pos.cart_discount");
    ASSERT_NE(field, nullptr);
    app.find<QPushButton>("pos.totals_toggle")->click();
    settle();
    field->setFocus();
    QTest::keyClicks(field, "10");
    QTest::keyClick(field, Qt::Key_Return);
    settle();

    // The prompt replaces the till; a wrong PIN keeps the user name, empties the PIN, applies nothing.
    ASSERT_NE(app.find("supervisor.username"), nullptr);
    EXPECT_EQ(app.find("pos"), nullptr);
    app.find<QLineEdit>("supervisor.username")->setText("  gerente ");
    app.find<QLineEdit>("supervisor.pin")->setText("0000");
    app.find<QPushButton>("supervisor.confirm")->click();
    settle();
    EXPECT_EQ(app.find<QLabel>("supervisor.error")->text(), tr_key("common.supervisor_invalid"));
    EXPECT_TRUE(app.find<QLineEdit>("supervisor.pin")->text().isEmpty());
    EXPECT_EQ(app.find<QLineEdit>("supervisor.username")->text(), "  gerente ");
    EXPECT_FALSE(app.state().cart.pricing_authorized);
    EXPECT_EQ(app.state().cart.cart_discount_minor, 0);
    // The cashier's own PIN is no supervisor's.
    app.find<QLineEdit>("supervisor.username")->setText("caixa");
    app.find<QLineEdit>("supervisor.pin")->setText(tavrin::testing::CASHIER_PIN);
    app.find<QPushButton>("supervisor.confirm")->click();
    settle();
    EXPECT_FALSE(app.state().cart.pricing_authorized);

    // The manager's PIN approves: the discount applies and the approver is on record.
    app.find<QLineEdit>("supervisor.username")->setText("gerente");
    app.find<QLineEdit>("supervisor.pin")->setText(tavrin::testing::MANAGER_PIN);
    app.find<QPushButton>("supervisor.confirm")->click();
    settle();
    EXPECT_EQ(app.find("supervisor.username"), nullptr);
    EXPECT_TRUE(app.state().cart.pricing_authorized);
    EXPECT_EQ(app.state().cart.cart_discount_minor, 3500);
    EXPECT_EQ(bus::read_display_state().total_minor, 31500);
    const auto approvals = app.in_session([](db::Session& s) {
        return s.query_one("SELECT COUNT(*) FROM audit_logs WHERE action = 'pricing.approve' AND detail LIKE ?",
                           {std::string("supervisor=gerente#%")})
            ->get_int(std::size_t{0});
    });
    EXPECT_EQ(approvals, 1);

    // Later changes on the same cart ask nothing; a cleared cart asks again.
    app.page()->findChild<QPushButton*>("pos.line.0.discount")->click();
    settle();
    EXPECT_EQ(app.find("supervisor.username"), nullptr);
    EXPECT_NE(app.find("pos.line.0.discount_panel"), nullptr);
    // The percent and the amount each under a caption that is shown whole.
    for (const char* name : {"pos.line.0.percent", "pos.line.0.amount"}) {
        auto* caption = app.page()->findChild<QLabel*>(QString(name) + "_caption");
        ASSERT_NE(caption, nullptr) << name;
        EXPECT_TRUE(caption->isVisible()) << name;
        EXPECT_GE(caption->width(), caption->fontMetrics().horizontalAdvance(caption->text())) << name;
    }
    till(app)->clear_cart();
    EXPECT_FALSE(app.state().cart.pricing_authorized);
    scan(app, "6001001");
    app.page()->findChild<QPushButton*>("pos.line.0.discount")->click();
    settle();
    ASSERT_NE(app.find("supervisor.username"), nullptr);
    // Back leaves the till as it was, the panel closed.
    app.find<QToolButton>("subpage.back")->click();
    settle();
    EXPECT_NE(app.find("pos"), nullptr);
    EXPECT_EQ(app.find("pos.line.0.discount_panel"), nullptr);
}

TEST(Pos, RepricingKeepsATypedDiscountOfItsKindAndStepsHoldTheirFloor) {
    AppWindow app;
    app.start();
    products::Product soap;
    soap.name = "Sabonete";
    soap.sku = "SB";
    soap.barcode = "4400";
    soap.sell_price_minor = 1000;
    add_product(app, soap);
    Fixture f = add_fixture_products(app);
    app.sign_in("gerente", tavrin::testing::MANAGER_PIN);
    ASSERT_TRUE(wait_until([&] { return app.state().current_route.has_value(); }));
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));

    for (int i = 0; i < 3; ++i) scan(app, "4400");
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    // A manager is never asked: the panel opens at once.
    app.page()->findChild<QPushButton*>("pos.line.0.discount")->click();
    settle();
    EXPECT_EQ(app.find("supervisor.username"), nullptr);
    auto* amount = app.find<QLineEdit>("pos.line.0.amount");
    ASSERT_NE(amount, nullptr);
    amount->setFocus();
    QTest::keyClicks(amount, "10");
    QTest::keyClick(amount, Qt::Key_Return);
    settle();
    EXPECT_EQ(app.state().cart.lines[0].discount_minor, 1000);
    EXPECT_EQ(app.state().cart.lines[0].discount_percent, tavrin::utils::Decimal::parse("33.33"));
    app.page()->findChild<QToolButton*>("pos.line.0.plus")->click();
    settle();
    EXPECT_EQ(app.state().cart.lines[0].qty, 4);
    EXPECT_EQ(app.state().cart.lines[0].discount_minor, 1000);  // an amount stays the amount typed
    // Minus never goes below one piece.
    for (int i = 0; i < 5; ++i) app.page()->findChild<QToolButton*>("pos.line.0.minus")->click();
    settle();
    EXPECT_EQ(app.state().cart.lines[0].qty, 1);

    // A weighed line of 50 g: minus makes it 100 g; plus adds 100 g.
    scan(app, "2123450000508");
    ASSERT_EQ(line_of(app, f.cheese)->qty, 50);
    app.page()->findChild<QToolButton*>("pos.line.1.minus")->click();
    settle();
    EXPECT_EQ(line_of(app, f.cheese)->qty, 100);
    app.page()->findChild<QToolButton*>("pos.line.1.plus")->click();
    settle();
    EXPECT_EQ(line_of(app, f.cheese)->qty, 200);
    // The weight editor sets the grams.
    app.page()->findChild<QPushButton*>("pos.line.1.qty")->click();
    settle();
    auto* weight = app.find<QLineEdit>("pos.weight_kg");
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->text(), "0,200");
    weight->setText("1,5");
    app.find<QPushButton>("pos.weight_save")->click();
    settle();
    EXPECT_EQ(line_of(app, f.cheese)->qty, 1500);
    // Removing a line.
    app.page()->findChild<QToolButton*>("pos.line.0.remove")->click();
    settle();
    EXPECT_EQ(app.state().cart.lines.size(), 1u);
}

TEST(Pos, PickingASuggestionAddsOnceEvenWithARefreshWaiting) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    PosView* pos = till(app);
    const int gen = pos->product_change_gen();
    pos->search_field()->setFocus();
    QTest::keyClicks(pos->search_field(), "Arr");
    EXPECT_GT(pos->product_change_gen(), gen);
    // The suggestions are read off the event loop.
    ASSERT_TRUE(wait_until([&] { return pos->product_suggestions()->rowCount() == 1; }));
    EXPECT_EQ(pos->product_suggestions()->item(0)->text(), "Arroz 5kg \u00B7 ARR-5");
    pos->pick_product_suggestion(0);
    // The line's price is read off the event loop.
    EXPECT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1u; }));
    settle(std::chrono::milliseconds(500));  // past the pause of the refresh typed before the pick
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    EXPECT_EQ(app.state().cart.lines[0].qty, 1);
    EXPECT_TRUE(pos->search_field()->text().isEmpty());

    // Customers: a picked customer shows by name; the walk-in suggestion clears it.
    ASSERT_GE(pos->customer_suggestions()->rowCount(), 2);
    pos->pick_customer_suggestion(1);
    ASSERT_TRUE(app.state().cart.customer_id.has_value());
    EXPECT_EQ(pos->customer_field()->text(), "Cliente Exemplo");
    pos->pick_customer_suggestion(0);
    EXPECT_FALSE(app.state().cart.customer_id.has_value());
    EXPECT_TRUE(pos->customer_field()->text().isEmpty());
}

// Down then Enter in the suggestion list picks like a click: the product is added once, the
// highlighted suggestion never writes its key into the field (nor is the key submitted as a
// search), and the catalogue keeps the page it showed.
TEST(Pos, ASuggestionPickedWithTheKeyboardAddsOnceAndKeepsTheCatalogue) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    PosView* pos = till(app);
    QLineEdit* field = pos->search_field();
    field->setFocus();
    QTest::keyClicks(field, "Arr");
    settle(std::chrono::milliseconds(500));  // the filtered page of the pause is shown
    const std::vector<std::int64_t> shown = pos->shown_product_ids();
    ASSERT_EQ(shown.size(), 1u);
    QAbstractItemView* list = pos->product_completer()->popup();
    ASSERT_TRUE(wait_until([&] { return list->isVisible(); }));
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(list->currentIndex().isValid());
    EXPECT_EQ(field->text(), "Arr");
    QTest::keyClick(list, Qt::Key_Return);
    settle(std::chrono::milliseconds(500));
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    EXPECT_EQ(app.state().cart.lines[0].qty, 1);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(pos->shown_product_ids(), shown);
}

// A scan never goes missing nor counts twice next to the search typed before it: Enter while the
// search of the typing pause is still being read adds the product once (the read that returns
// after it is dropped), and so does an Enter after that search already took the code.
TEST(Pos, AScanNextToASearchInFlightAddsTheProductOnce) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    PosView* pos = till(app);
    const std::vector<std::int64_t> first_page = pos->shown_product_ids();
    for (const bool enter_in_flight : {true, false}) {
        SCOPED_TRACE(enter_in_flight ? "Enter while the read is out" : "Enter after it");
        app.state().cart.lines.clear();
        pos->refresh_all();
        QLineEdit* field = pos->search_field();
        field->setFocus();
        QTest::keyClicks(field, "6001001");
        if (enter_in_flight) {
            QElapsedTimer waited;
            waited.start();
            while (!pos->catalog_read_in_flight() && waited.elapsed() < 3000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            }
            ASSERT_TRUE(pos->catalog_read_in_flight());
        } else {
            ASSERT_TRUE(wait_until([&] { return !app.state().cart.lines.empty(); }));
        }
        QTest::keyClick(field, Qt::Key_Return);
        settle(std::chrono::milliseconds(600));
        EXPECT_FALSE(pos->catalog_read_in_flight());
        ASSERT_EQ(app.state().cart.lines.size(), 1u);
        EXPECT_EQ(app.state().cart.lines[0].qty, 1);
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_EQ(pos->shown_product_ids(), first_page);
    }
}

// At the window's smallest width a cart line keeps its total whole and its delete button on the
// panel, however long the product's name and price.
TEST(Pos, ACartLineAtTheSmallestWindowKeepsItsTotalAndDeleteButton) {
    AppWindow app;
    app.start();
    products::Product big;
    big.name = "Frigorifico combinado de duas portas com congelador";
    big.sku = "FRG-2P";
    big.barcode = "7700";
    big.sell_price_minor = 12345678;
    add_product(app, big);
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    for (int i = 0; i < 2; ++i) {  // twice: the first resize is held to the minimum of the layout left
        app.page()->resize(900, 600);
        settle(std::chrono::milliseconds(120));
    }
    for (int i = 0; i < 3; ++i) scan(app, "7700");
    ASSERT_FALSE(till(app)->compact());
    auto* rows = app.find<QScrollArea>("pos.cart");
    auto* net = app.find<QLabel>("pos.line.0.net");
    auto* remove = app.find("pos.line.0.remove");
    ASSERT_TRUE(rows && net && remove);
    EXPECT_GE(net->width(), net->sizeHint().width()) << net->text().toStdString();
    // Inside the rows' visible part, clear of the scrollbar's lane.
    const QRect inside = rows->viewport()->rect().adjusted(0, 0, -tavrin::ui::components::scroll_content_padding(0).right(), 0);
    for (QWidget* w : {static_cast<QWidget*>(net), remove}) {
        const QRect at(w->mapTo(rows->viewport(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(inside.contains(at)) << w->objectName().toStdString() << " at " << at.x() << "+" << at.width()
                                         << " of " << inside.width();
    }
}

// The till's opening read (customers, the cart's customer, the display settings, the first
// suggestions) runs off the event loop: the till is built and shown before it is painted, and when
// it is, the customers are there and the search field has the keyboard.
TEST(Pos, TheTillsOpeningIsReadOffTheLoopAndEndsWithTheKeyboardOnTheSearch) {
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.page()->show();
    app.sign_in("gerente", tavrin::testing::MANAGER_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr; }));
    // The till as the shell builds it for the route, in a window of its own.
    std::unique_ptr<QWidget> host(tavrin::ui::views::build_pos_view(app.page(), app.state()));
    auto* pos = host->findChild<PosView*>("pos");
    ASSERT_NE(pos, nullptr);
    host->resize(1280, 800);
    host->show();
    host->activateWindow();
    // Back from building the till, its opening is still on its way: it was not read on the loop.
    EXPECT_TRUE(pos->opening_in_flight());
    EXPECT_EQ(pos->customer_suggestions()->rowCount(), 0);
    ASSERT_TRUE(wait_until([&] { return !pos->opening_in_flight(); }));
    EXPECT_GT(pos->customer_suggestions()->rowCount(), 0);
    EXPECT_GT(pos->product_suggestions()->rowCount(), 0);
    EXPECT_TRUE(wait_until([&] { return pos->search_field()->hasFocus(); }));
    EXPECT_FALSE(pos->findChild<QLabel*>("pos.customer_selected")->text().isEmpty());
}

// A code scanned into a till whose opening and first page are still on their way is added once,
// and the reads then paint around it: the chips, a page, the taxes a line may take, the keyboard
// on the search.
class PosOpening : public ::testing::TestWithParam<DbBackend> {};

TEST_P(PosOpening, AScanWhileTheTillOpensIsAddedOnceAndTheOpeningPaintsAroundIt) {
    if (auto why = tavrin::testing::db_backend_unavailable(GetParam())) {
        if (GetParam() == DbBackend::mysql && tavrin::testing::mysql_required()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    AppWindow app(GetParam());
    app.start();
    app.page()->resize(1280, 800);
    app.page()->show();
    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    settle();
    app.state().cart.lines.clear();
    const std::int64_t rice = product_by_barcode(app, "6001001");
    std::unique_ptr<QWidget> host(tavrin::ui::views::build_pos_view(app.page(), app.state()));
    auto* pos = host->findChild<PosView*>("pos");
    ASSERT_NE(pos, nullptr);
    host->resize(1280, 800);
    host->show();
    host->activateWindow();
    // Neither the opening nor the first page was read while the till was built.
    EXPECT_TRUE(pos->opening_in_flight());
    EXPECT_TRUE(pos->catalog_read_in_flight());
    EXPECT_TRUE(pos->shown_product_ids().empty());
    QLineEdit* field = pos->search_field();
    field->setFocus();
    QTest::keyClicks(field, "6001001");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] {
        return !pos->opening_in_flight() && !pos->catalog_read_in_flight() && !app.state().cart.lines.empty();
    }));
    settle();
    ASSERT_EQ(app.state().cart.lines.size(), 1u);
    EXPECT_EQ(app.state().cart.lines[0].product_id, rice);
    EXPECT_EQ(app.state().cart.lines[0].qty, 1);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(pos->shown_product_ids().empty());
    EXPECT_FALSE(host->findChildren<QWidget*>(QRegularExpression("^pos\\.chip\\.")).isEmpty());
    EXPECT_FALSE(pos->tax_choices().empty());
    EXPECT_TRUE(wait_until([&] { return field->hasFocus(); }));
}

INSTANTIATE_TEST_SUITE_P(AllBackends, PosOpening, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

namespace {

// The part of a widget its parents show, in screen coordinates.
QRect shown_rect(const QWidget* w) {
    const QRect seen = w->visibleRegion().boundingRect();
    return seen.isEmpty() ? QRect() : seen.translated(w->mapToGlobal(QPoint(0, 0)));
}

}  // namespace

// The cart's side with its totals open, at each size the till is reviewed at (the smallest window
// too): the page keeps the size it is given, no two shown labels of the side overlap, every label
// (but a product's name) and field shows its whole text at its full height, and no part of a line
// lies under the scroll bar.
TEST(Pos, TheCartSideWithItsTotalsOpenFitsEverySizeWithNothingOverlappingOrCut) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    auto pieces = [&] {
        std::int64_t n = 0;
        for (const auto& l : app.state().cart.lines) n += l.qty;
        return n;
    };
    for (const char* code : {"6001001", "6001001", "6002001", "6003001"}) {
        const std::int64_t before = pieces();
        scan(app, code);
        ASSERT_TRUE(wait_until([&] { return pieces() > before; })) << code;
    }
    sales::apply_line_discount_percent(app.state().cart.lines[1], tavrin::utils::Decimal(10));
    app.state().cart.cart_discount_minor = 400;
    app.page()->setMinimumSize(0, 0);  // the phone's width too
    for (const QSize size : {QSize(1280, 800), QSize(900, 600), QSize(390, 844)}) {
        SCOPED_TRACE(size.width());
        ASSERT_TRUE(wait_until([&] {
            app.page()->resize(size);  // again while the layout of the width left still holds it
            return app.page()->size() == size;
        })) << app.page()->width() << "x" << app.page()->height();
        till(app)->refresh_all();
        auto* toggle = app.find<QAbstractButton>("pos.totals_toggle");
        ASSERT_NE(toggle, nullptr);
        if (!app.find("pos.totals_content")) toggle->click();
        ASSERT_TRUE(wait_until([&] { return app.find("pos.totals_content") != nullptr; }));
        settle(std::chrono::milliseconds(150));
        EXPECT_EQ(app.page()->size(), size);  // the open totals do not hold the window taller
        if (auto* page_scroll = app.find<QScrollArea>("pos.compact_scroll")) {  // the phone: down to the totals
            page_scroll->ensureWidgetVisible(app.find("pos.totals"), 0, 0);
            settle();
        }

        auto* side = app.find("pos.cart_panel");
        ASSERT_NE(side, nullptr);
        std::vector<QLabel*> labels;
        for (auto* l : side->findChildren<QLabel*>()) {
            if (l->isVisible() && !l->text().isEmpty() && !shown_rect(l).isEmpty()) labels.push_back(l);
        }
        ASSERT_GE(labels.size(), 10u);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const QString name_i = labels[i]->objectName();
            const bool a_name = name_i.endsWith(".desc");  // a product's name is elided by design
            if (!a_name && !labels[i]->wordWrap()) {
                EXPECT_LE(labels[i]->fontMetrics().horizontalAdvance(labels[i]->text()), labels[i]->contentsRect().width())
                    << name_i.toStdString() << " '" << labels[i]->text().toStdString() << "'";
                if (auto* e = qobject_cast<tavrin::ui::components::ElidedLabel*>(labels[i])) {
                    EXPECT_EQ(e->text(), e->full_text()) << name_i.toStdString();
                }
            }
            EXPECT_GE(labels[i]->height(), labels[i]->fontMetrics().height()) << name_i.toStdString();
            for (std::size_t j = i + 1; j < labels.size(); ++j) {
                if (labels[i]->isAncestorOf(labels[j]) || labels[j]->isAncestorOf(labels[i])) continue;
                EXPECT_FALSE(shown_rect(labels[i]).intersects(shown_rect(labels[j])))
                    << "'" << labels[i]->text().toStdString() << "' over '" << labels[j]->text().toStdString() << "'";
            }
        }
        for (auto* field : side->findChildren<QLineEdit*>()) {
            if (!field->isVisible()) continue;
            const QString shown = field->text().isEmpty() ? field->placeholderText() : field->text();
            EXPECT_GE(field->width(), field->minimumSizeHint().width()) << field->objectName().toStdString();
            EXPECT_LE(field->fontMetrics().horizontalAdvance(shown), field->width() - 16)
                << field->objectName().toStdString() << " '" << shown.toStdString() << "'";
            EXPECT_GE(field->height(), field->minimumSizeHint().height()) << field->objectName().toStdString();
        }
        for (auto* b : side->findChildren<QAbstractButton*>()) {
            if (!b->isVisible() || shown_rect(b).isEmpty() || b->objectName() == "pos.totals_toggle") continue;
            EXPECT_GE(b->height(), b->minimumSizeHint().height()) << b->objectName().toStdString();
        }
        auto* rows = app.find<QScrollArea>("pos.cart");
        ASSERT_NE(rows, nullptr);
        EXPECT_GE(rows->viewport()->height(), 80) << "two lines at least stay in view";
        if (QScrollBar* bar = rows->verticalScrollBar(); bar->isVisible()) {
            const int lane = bar->mapToGlobal(QPoint(0, 0)).x();
            for (auto* w : rows->widget()->findChildren<QWidget*>()) {
                if (!w->isVisible() || shown_rect(w).isEmpty() || !w->objectName().startsWith("pos.line.")) continue;
                EXPECT_LT(shown_rect(w).right(), lane) << w->objectName().toStdString();
            }
        }
    }
}

// A scanner types into whatever holds the keyboard focus, without a click first: right after
// sign-in, back from another route, after a sub-page closes, after the F9 button and when the
// window is active again after another window (the customer display) closed.
TEST(PosFocus, AScanNeedsNoClickAfterSignInRoutesSubPagesAndOtherWindows) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    app.in_session([](db::Session& s) {  // no display window: F9 only answers
        auto display = tavrin::services::printing::get_display_config(s);
        display.enabled = false;
        tavrin::services::printing::save_display_config(s, display);
    });
    app.page()->activateWindow();
    std::size_t lines = 0;
    auto scan_into_focus = [&](const char* step, const char* code) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(wait_until([&] {
            auto* focus = QApplication::focusWidget();
            return focus && focus->objectName() == "pos.search" && focus->isVisible();
        })) << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "no focus")
           << " popup " << (QApplication::activePopupWidget() ? QApplication::activePopupWidget()->objectName().toStdString() : "none")
           << " modal " << (QApplication::activeModalWidget() != nullptr);
        QTest::keyClicks(QApplication::focusWidget(), code);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        settle();
        EXPECT_EQ(app.state().cart.lines.size(), ++lines);
    };
    scan_into_focus("after sign-in", "6001001");

    app.state().navigate("shifts");
    ASSERT_TRUE(wait_until([&] { return app.find("view.shifts") != nullptr; }));
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    scan_into_focus("after a route switch", "6002001");

    app.find<QPushButton>("pos.key.F6")->click();  // the reprint list, a sub-page
    settle();
    auto* back = app.find<QToolButton>("subpage.back");
    ASSERT_NE(back, nullptr);
    back->setFocus();
    back->click();
    settle();
    scan_into_focus("after a sub-page", "6002002");

    // The F9 button takes the focus with its click; the display is off, so only a message shows.
    auto* f9 = app.find<QPushButton>("pos.key.F9");
    f9->setFocus();
    f9->click();
    EXPECT_EQ(last_snack(app), tr_key("pos.display_disabled"));
    scan_into_focus("after F9", "6001002");

    // Another window takes the keyboard and goes; the till's field takes it back, also from a button.
    f9->setFocus();
    auto other = std::make_unique<QWidget>();
    other->show();
    other->activateWindow();
    ASSERT_TRUE(wait_until([&] { return other->isActiveWindow(); }));
    other.reset();
    app.page()->activateWindow();
    ASSERT_TRUE(wait_until([&] { return app.page()->isActiveWindow(); }));
    scan_into_focus("after another window", "6003001");
}

// In Portuguese the till names the walk-in customer by its translated label, never by the stored
// built-in name, and no raw status code shows on any of its labels or suggestions.
TEST(Pos, TheTillInPortugueseShowsNoBuiltInNameOrRawStatus) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_EQ(app.state().language, "pt");
    PosView* pos = till(app);
    const QString walk_in = tr_key("pos.walk_in");
    EXPECT_EQ(app.find<QLabel>("pos.customer_selected")->text(),
              QString::fromStdString(tavrin::i18n::t("pos.customer_selected", {{"name", walk_in.toStdString()}})));
    EXPECT_EQ(pos->customer_suggestions()->item(0)->text(), walk_in);
    const QString built_in = QString::fromStdString(std::string(tavrin::services::customers::WALK_IN_CUSTOMER_NAME));
    QStringList shown;
    for (auto* l : pos->findChildren<QLabel*>()) shown << l->text();
    for (int i = 0; i < pos->customer_suggestions()->rowCount(); ++i) shown << pos->customer_suggestions()->item(i)->text();
    for (const QString& text : shown) {
        EXPECT_FALSE(text.contains(built_in)) << text.toStdString();
        for (const char* raw : {"open", "closed", "completed", "partially_refunded"})
            EXPECT_FALSE(text.split(' ').contains(raw)) << text.toStdString();
    }
}

// A product renamed in a unit of work elsewhere (the back office, a sync) shows renamed at the
// open till, on its tile and in the search suggestions, without the till being built again; a
// sale's own writes do not rebuild the catalogue.
TEST_P(PosOnBackend, ARenamedProductShowsAtTheOpenTillWithoutARebuild) {
    TAVRIN_REQUIRE_DB_BACKEND(GetParam());
    AppWindow app(GetParam());
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    PosView* pos = till(app);
    const std::int64_t rice = product_by_barcode(app, "6001001");
    pos->search_field()->setFocus();
    QTest::keyClicks(pos->search_field(), "Arr");
    settle(std::chrono::milliseconds(400));
    ASSERT_EQ(pos->product_suggestions()->rowCount(), 1);
    auto tile_texts = [&] {
        QStringList texts;
        if (QWidget* tile = app.page()->findChild<QWidget*>(QString("pos.tile.%1").arg(rice))) {
            for (QLabel* l : tile->findChildren<QLabel*>()) texts << l->text();
        }
        return texts;
    };
    ASSERT_TRUE(tile_texts().contains("Arroz 5kg"));

    app.in_session([&](db::Session& s) {
        products::edit_product(s, admin(s), rice, [](products::Product& p) { p.name = "Arroz Agulha 5kg"; });
    });
    ASSERT_TRUE(wait_until([&] { return tile_texts().contains("Arroz Agulha 5kg"); }));
    EXPECT_EQ(till(app), pos);  // the same till, not a new one
    ASSERT_EQ(pos->product_suggestions()->rowCount(), 1);
    EXPECT_EQ(pos->product_suggestions()->item(0)->text(), "Arroz Agulha 5kg \u00B7 ARR-5");
    EXPECT_EQ(pos->search_field()->text(), "Arr");
    EXPECT_TRUE(app.state().cart.lines.empty());
}

// A palette and mode switch restyles the open till's role-styled controls in place: the same
// buttons and labels show the new tokens without the screen being built again.
TEST(Pos, APaletteSwitchRestylesTheOpenTill) {
    namespace c = tavrin::ui::components;
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    QPointer<QPushButton> quick = app.page()->findChild<QPushButton*>("pos.quick_cash");
    QPointer<QPushButton> checkout = app.page()->findChild<QPushButton*>("pos.checkout");
    ASSERT_TRUE(quick && checkout);
    auto face = [](QPushButton* b) { return b->grab().toImage().pixelColor(6, b->height() / 2); };
    EXPECT_EQ(face(quick), c::color(c::tokens().primary));
    for (const auto& [theme, mode] : {std::pair{"ember", "dark"}, std::pair{"graphite", "light"}}) {
        c::apply_theme(app.page(), theme, mode);
        settle();
        ASSERT_TRUE(quick && checkout) << theme;  // not rebuilt
        const auto t = c::tokens();
        EXPECT_EQ(face(quick), c::color(t.primary)) << theme << " " << mode;
        EXPECT_EQ(quick->palette().color(QPalette::ButtonText), c::color(t.on_primary)) << theme;
        EXPECT_EQ(checkout->palette().color(QPalette::ButtonText), c::color(t.primary)) << theme;
    }
    c::apply_theme(app.page(), "coastal", "light");
}

TEST(Pos, PagesOf48LayoutsAt900AndTheExpiryBlock) {
    AppWindow app;
    app.start();
    for (int i = 0; i < 49; ++i) {
        products::Product p;
        p.name = QString("Item %1").arg(i, 2, 10, QChar('0')).toStdString();
        p.sku = "IT" + std::to_string(i);
        p.sell_price_minor = 100;
        add_product(app, p);
    }
    products::Product old;
    old.name = "Iogurte";
    old.sku = "IOG";
    old.barcode = "5500";
    old.sell_price_minor = 2000;
    old.expiry_date = db::Date(std::chrono::year(2020), std::chrono::month(1), std::chrono::day(1));
    add_product(app, old);
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    PosView* pos = till(app);

    pos->search_field()->setText("Item");
    pos->refresh_all();
    settle();
    EXPECT_EQ(pos->shown_product_ids().size(), 48u);
    auto* more = app.find<QPushButton>("pos.load_more");
    ASSERT_NE(more, nullptr);
    more->click();
    settle();
    EXPECT_EQ(pos->shown_product_ids().size(), 49u);
    EXPECT_EQ(app.find("pos.load_more"), nullptr);

    // 899 is compact (rows), 900 the desktop (tiles); crossing rebuilds the surface. The bar a
    // layout leaves out stays inside the view (not a window of its own, which nothing deletes).
    const auto both_bars_owned = [&] {
        for (const char* name : {"pos.compact_toolbar", "pos.header_buttons"}) {
            EXPECT_NE(pos->findChild<QWidget*>(name), nullptr) << name;
        }
    };
    both_bars_owned();
    app.page()->setMinimumSize(0, 0);
    app.page()->resize(899, 800);
    settle(std::chrono::milliseconds(120));
    EXPECT_TRUE(pos->compact());
    EXPECT_NE(app.find("pos.list"), nullptr);
    EXPECT_EQ(app.find("pos.grid"), nullptr);
    both_bars_owned();
    app.page()->resize(900, 800);
    settle(std::chrono::milliseconds(120));
    EXPECT_FALSE(pos->compact());
    EXPECT_NE(app.find("pos.grid"), nullptr);
    both_bars_owned();

    // Expired under "warn": added with a warning; under "block": refused with its message.
    scan(app, "5500");
    EXPECT_EQ(app.state().cart.lines.size(), 1u);
    EXPECT_EQ(last_snack(app), QString::fromStdString(tavrin::i18n::t("pos.product_expired",
                                                                      {{"name", "Iogurte"}, {"date", "2020-01-01"}})));
    app.in_session([](db::Session& s) { s.execute("UPDATE organizations SET expiry_sale_policy = 'block'"); });
    scan(app, "5500");
    EXPECT_EQ(app.state().cart.lines[0].qty, 1);
    EXPECT_EQ(last_snack(app),
              QString::fromStdString(tavrin::i18n::t("pos.product_expired_blocked", {{"name", "Iogurte"}})));
}

TEST(PosActions, HoldRecallReplacesTheCartAndAHoldWithAVanishedProductIsRefused) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    PosView* pos = till(app);
    scan(app, "6001001");
    scan(app, "6002001");
    app.state().cart.cart_discount_mode = "amount";
    pos->hold_current_sale();
    settle();
    EXPECT_TRUE(app.state().cart.lines.empty());
    EXPECT_EQ(last_snack(app), tr_key("pos.sale_held"));
    EXPECT_EQ(count_rows(app, "SELECT COUNT(*) FROM sales WHERE status = 'held' AND shift_id IS NULL"), 1);
    EXPECT_EQ(app.state().cart.cart_discount_mode, "percent");

    // Recalling onto a cart with a line replaces it.
    scan(app, "6003001");
    pos->show_held_sales();
    settle();
    const std::int64_t held = count_rows(app, "SELECT MAX(id) FROM sales WHERE status = 'held'");
    auto* open = app.find<QPushButton>(QString("pos.held.%1.open").arg(held).toUtf8().constData());
    ASSERT_NE(open, nullptr);
    open->click();
    settle();
    EXPECT_NE(app.find("pos"), nullptr);  // the list closed
    ASSERT_EQ(app.state().cart.lines.size(), 2u);
    EXPECT_EQ(app.state().cart.lines[0].description, "Arroz 5kg");
    EXPECT_EQ(last_snack(app), tr_key("pos.sale_recalled_replaced"));
    EXPECT_EQ(count_rows(app, "SELECT COUNT(*) FROM sales WHERE status = 'held'"), 0);

    // A line whose product was deleted meanwhile: refused, named, nothing stored, cart kept.
    app.in_session([&](db::Session& s) {
        products::soft_delete_product(s, admin(s), app.state().cart.lines[1].product_id);
    });
    pos->hold_current_sale();
    settle();
    EXPECT_EQ(last_snack(app), QString::fromStdString(tavrin::i18n::t(
                                   "pos.hold_product_missing", {{"name", app.state().cart.lines[1].description}})));
    EXPECT_EQ(app.state().cart.lines.size(), 2u);
    EXPECT_EQ(count_rows(app, "SELECT COUNT(*) FROM sales WHERE status = 'held'"), 0);
}

// Every function key and the control that does the same, in the desktop layout and the compact
// one (below 900 pixels: no header buttons, a menu instead), then the cash-out form, the drawer's
// audit entry and the help dialog.
class PosKeysInLayout : public ::testing::TestWithParam<std::tuple<DbBackend, bool>> {};

TEST_P(PosKeysInLayout, FunctionKeysCashOutWithASupervisorTheDrawerAndHelp) {
    const auto [backend, compact] = GetParam();
    TAVRIN_REQUIRE_DB_BACKEND(backend);
    AppWindow app(backend);
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    app.in_session([](db::Session& s) {
        auto cashier = tavrin::services::auth::authenticate(s, "caixa", tavrin::testing::CASHIER_PIN);
        tavrin::services::shifts::open_shift(s, *cashier, 100000);
        // A pole display: F9 answers without starting the display window.
        auto display = tavrin::services::printing::get_display_config(s);
        display.mode = "serial";
        display.port = "/dev/ttyUSB0";
        tavrin::services::printing::save_display_config(s, display);
    });
    app.page()->setMinimumSize(0, 0);
    for (int i = 0; i < 2; ++i) {  // twice: the first resize is held to the minimum of the layout left
        app.page()->resize(compact ? 800 : 1280, 800);
        settle(std::chrono::milliseconds(120));
    }
    ASSERT_TRUE(wait_until([&] { return till(app) != nullptr && till(app)->compact() == compact; }));
    EXPECT_EQ(app.find("pos.header_buttons") != nullptr, !compact);
    EXPECT_EQ(app.find("pos.compact_menu") != nullptr, compact);

    struct Case {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        const char* button;  // the header button (desktop) or a control of both layouts
        const char* entry;   // the compact menu's entry
        bool with_line;      // a line in the cart first
        bool supervisor;     // the cashier is asked for a supervisor first
        const char* shows;   // what opens, or
        const char* says;    // the message shown
        bool clears;         // the cart is empty afterwards
    };
    const Case cases[] = {
        {"Delete alone", Qt::Key_Delete, Qt::NoModifier, nullptr, nullptr, true, false, nullptr, nullptr, false},
        {"Ctrl+Delete", Qt::Key_Delete, Qt::ControlModifier, "pos.clear_cart", nullptr, true, false, nullptr, nullptr, true},
        {"F5", Qt::Key_F5, Qt::NoModifier, "pos.key.F5", "pos.menu.refund", false, true, "returns.query", nullptr, false},
        {"F6", Qt::Key_F6, Qt::NoModifier, "pos.key.F6", "pos.menu.reprint_title", false, false, "pos.no_recent_sales",
         nullptr, false},
        {"F7", Qt::Key_F7, Qt::NoModifier, "pos.key.F7", "pos.menu.cash_out", false, true, "pos.cash_out_amount", nullptr,
         false},
        {"F8", Qt::Key_F8, Qt::NoModifier, "pos.key.F8", "pos.menu.open_drawer", false, false, nullptr, "pos.drawer_fail",
         false},
        {"F9", Qt::Key_F9, Qt::NoModifier, "pos.key.F9", "pos.menu.open_display", false, false, nullptr,
         "pos.display_serial_ready", false},
        {"F11", Qt::Key_F11, Qt::NoModifier, "pos.checkout", nullptr, true, false, "checkout.pay", nullptr, false},
        {"F12", Qt::Key_F12, Qt::NoModifier, "pos.quick_cash", nullptr, true, false, nullptr, "pos.quick_cash_done", true},
    };
    const QString serial_ready =
        QString::fromStdString(tavrin::i18n::t("pos.display_serial_ready", {{"port", "/dev/ttyUSB0"}}));
    for (const Case& c : cases) {
        // By the key, then by the control of this layout (the header buttons are the desktop's).
        for (int way = 0; way < 2; ++way) {
            SCOPED_TRACE(std::string(c.what) + (way == 0 ? " key" : " control") + (compact ? " compact" : " desktop"));
            const bool header_button = c.button && std::string_view(c.button).starts_with("pos.key.");
            if (way == 1 && !(compact ? (c.entry || (c.button && !header_button)) : c.button != nullptr)) continue;
            app.state().cart.lines.clear();
            till(app)->refresh_all();
            if (c.with_line) scan(app, "6001001");
            ASSERT_EQ(app.state().cart.lines.size(), c.with_line ? 1u : 0u);
            for (auto* bar : app.page()->findChildren<QLabel*>("snack")) bar->setObjectName("snack.old");
            if (way == 0) {
                QTest::keyClick(app.page(), c.key, c.mods);
            } else if (compact && c.entry) {
                auto* entry = app.page()->findChild<QAction*>(c.entry);
                ASSERT_NE(entry, nullptr);
                entry->trigger();
            } else {
                auto* b = app.find<QAbstractButton>(c.button);
                ASSERT_NE(b, nullptr);
                b->click();
            }
            settle();
            if (c.supervisor) {
                ASSERT_NE(app.find("supervisor.username"), nullptr);
                app.find<QLineEdit>("supervisor.username")->setText("gerente");
                app.find<QLineEdit>("supervisor.pin")->setText(tavrin::testing::MANAGER_PIN);
                app.find<QPushButton>("supervisor.confirm")->click();
                settle();
            }
            if (c.shows) {
                EXPECT_NE(app.find(c.shows), nullptr);
            } else if (c.says) {
                const QString want = std::string_view(c.says) == "pos.display_serial_ready" ? serial_ready : tr_key(c.says);
                EXPECT_TRUE(wait_until([&] { return last_snack(app) == want; })) << last_snack(app).toStdString();
            } else {
                EXPECT_NE(app.find("pos"), nullptr);  // nothing opened
            }
            EXPECT_TRUE(wait_until([&] { return app.state().cart.lines.empty() == (c.clears || !c.with_line); }));
            // Back to the till for the next case.
            while (auto* back = app.find<QToolButton>("subpage.back")) {
                back->click();
                settle();
            }
            ASSERT_TRUE(wait_until([&] { return app.find("pos") != nullptr && !tavrin::ui::views::checkout_in_progress(app.state()); }));
        }
    }
    // Two quick-cash sales, each by the key and by its button; every drawer press left its entry.
    EXPECT_EQ(count_rows(app, "SELECT COUNT(*) FROM sales WHERE status = 'completed'"), 2);
    EXPECT_EQ(count_rows(app, "SELECT COUNT(*) FROM audit_logs WHERE action = 'drawer.kick' AND entity_type = 'manual'"
                              " AND detail = 'pos_toolbar'"),
              2);
    if (compact) return;  // the form and the dialog are the same in both layouts

    // F7 asks a supervisor, then the form checks the reason and the amount.
    QTest::keyClick(app.page(), Qt::Key_F7);
    settle();
    ASSERT_NE(app.find("supervisor.username"), nullptr);
    app.find<QLineEdit>("supervisor.username")->setText("gerente");
    app.find<QLineEdit>("supervisor.pin")->setText(tavrin::testing::MANAGER_PIN);
    app.find<QPushButton>("supervisor.confirm")->click();
    settle();
    auto* amount = app.find<QLineEdit>("pos.cash_out_amount");
    ASSERT_NE(amount, nullptr);
    amount->setText("50,5");
    app.find<QPushButton>("pos.cash_out_confirm")->click();
    settle();
    EXPECT_EQ(last_snack(app), tr_key("pos.cash_out_reason_required"));
    app.find<QPlainTextEdit>("pos.cash_out_reason")->setPlainText("Troco para o banco");
    amount->setText("0");
    app.find<QPushButton>("pos.cash_out_confirm")->click();
    settle();
    EXPECT_EQ(last_snack(app), tr_key("pos.cash_out_invalid"));
    amount->setText("50,5");
    app.find<QPushButton>("pos.cash_out_confirm")->click();
    settle();
    EXPECT_EQ(last_snack(app), tr_key("pos.cash_out_done"));
    EXPECT_NE(app.find("pos"), nullptr);
    EXPECT_EQ(count_rows(app, "SELECT COUNT(*) FROM cash_movements WHERE amount_minor = 5050"), 1);
    EXPECT_EQ(count_rows(app, "SELECT COUNT(*) FROM audit_logs WHERE action = 'cash.out.approved' AND detail LIKE ?",
                         {std::string("supervisor=gerente#%")}),
              1);


    // The help dialog opens with one button, OK, which closes it, as Escape does.
    for (const char* button : {"pos.help_dialog.ok", ""}) {
        app.find<QToolButton>("pos.actions_help")->click();
        settle();
        QPointer<QWidget> help;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "pos.help_dialog" && w->isVisible()) help = w;
        }
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(help->findChildren<QPushButton*>().size(), 1);
        EXPECT_EQ(help->findChild<QPushButton*>("pos.help_dialog.close"), nullptr);
        if (*button) {
            help->findChild<QPushButton*>(button)->click();
        } else {
            QTest::keyClick(help, Qt::Key_Escape);
        }
        settle();
        EXPECT_FALSE(help && help->isVisible()) << button;
    }
}

INSTANTIATE_TEST_SUITE_P(
    LayoutsOnBackends, PosKeysInLayout,
    ::testing::Combine(::testing::ValuesIn(tavrin::testing::all_db_backends()), ::testing::Values(false, true)),
    [](const ::testing::TestParamInfo<std::tuple<DbBackend, bool>>& p) {
        return std::string(tavrin::testing::backend_name(std::get<0>(p.param))) +
               (std::get<1>(p.param) ? "_compact" : "_desktop");
    });

// A partly returned sale stays in the reprint list (F6), so its receipt can be printed again.
TEST(PosActions, TheReprintListOffersAPartlyReturnedSale) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    app.in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 0); });
    scan(app, "6001001");
    scan(app, "6001001");
    QTest::keyClick(app.page(), Qt::Key_F12);  // quick cash
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
    const std::int64_t id = count_rows(app, "SELECT MAX(id) FROM sales WHERE status = 'completed'");
    app.in_session([&](db::Session& s) {
        const auto user = admin(s);
        const auto sale = *sales::get_sale(s, user.organization_id, id);
        sales::refund_sale(s, user, id, {{sale.lines.at(0).id(), 1}}, true);
    });
    ASSERT_EQ(count_rows(app, "SELECT COUNT(*) FROM sales WHERE status = 'partially_refunded'"), 1);
    if (app.find("pos.sale_done.receipt")) QTest::keyClick(app.page(), Qt::Key_Escape);
    settle();
    QTest::keyClick(app.page(), Qt::Key_F6);
    const std::string name = "pos.reprint." + std::to_string(id) + ".print";
    ASSERT_TRUE(wait_until([&] { return app.find(name.c_str()) != nullptr; }));
}

// The held-sales and reprint lists open with the keyboard on the newest sale's first action, not
// on the back arrow, and Enter presses it.
TEST(PosActions, TheHeldAndReprintListsOpenOnTheirFirstActionAndEnterPressesIt) {
    AppWindow app;
    open_till(app, "caixa", tavrin::testing::CASHIER_PIN);
    app.in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 0); });
    PosView* pos = till(app);
    auto focus_name = [] {
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName().toStdString() : std::string("<none>");
    };
    scan(app, "6001001");
    pos->hold_current_sale();
    settle();
    ASSERT_TRUE(app.state().cart.lines.empty());
    const std::int64_t held = count_rows(app, "SELECT MAX(id) FROM sales WHERE status = 'held'");
    pos->show_held_sales();
    const std::string open = "pos.held." + std::to_string(held) + ".open";
    ASSERT_TRUE(wait_until([&] { return focus_name() == open; })) << focus_name();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1u; }));
    EXPECT_TRUE(wait_until([&] { return till_open(app); }));

    QTest::keyClick(app.page(), Qt::Key_F12);  // quick cash
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty(); }, std::chrono::seconds(20)));
    const std::int64_t sold = count_rows(app, "SELECT MAX(id) FROM sales WHERE status = 'completed'");
    if (app.find("pos.sale_done.receipt")) QTest::keyClick(app.page(), Qt::Key_Escape);
    settle();
    QTest::keyClick(app.page(), Qt::Key_F6);
    const std::string first = "pos.reprint." + std::to_string(sold) + ".";
    EXPECT_TRUE(wait_until([&] { return focus_name().rfind(first, 0) == 0; })) << focus_name();
}

// The cart's totals rows read as a sum that reaches the total: with prices that hold the tax,
// 3 x 10,00 less a line discount of 10,00 shows Subtotal 30,00, discount -10,00 and the tax as
// included (the demo shop prices with tax).
TEST(Pos, TheCartTotalsRowsAddUpToTheTotal) {
    AppWindow app;
    app.start();
    products::Product soap;
    soap.name = "Sabonete";
    soap.sku = "SB";
    soap.barcode = "4400";
    soap.sell_price_minor = 1000;
    soap.tax_rate = tavrin::utils::Decimal(16);
    add_product(app, soap);
    app.sign_in("gerente", tavrin::testing::MANAGER_PIN);
    ASSERT_TRUE(wait_until([&] { return app.state().current_route.has_value(); }));
    app.state().navigate("sell");
    ASSERT_TRUE(wait_until([&] { return till_open(app); }));
    for (int i = 0; i < 3; ++i) scan(app, "4400");
    app.page()->findChild<QPushButton*>("pos.line.0.discount")->click();
    settle();
    auto* amount = app.find<QLineEdit>("pos.line.0.amount");
    ASSERT_NE(amount, nullptr);
    amount->setFocus();
    QTest::keyClicks(amount, "10");
    QTest::keyClick(amount, Qt::Key_Return);
    settle();
    ASSERT_EQ(app.state().cart.lines[0].discount_minor, 1000);
    auto text = [&](const char* name) {
        auto* l = app.page()->findChild<QLabel*>(name);
        return l ? l->text().toStdString() : std::string("(none)");
    };
    EXPECT_EQ(text("pos.totals.subtotal"), "MT 30,00");
    EXPECT_EQ(text("pos.totals.discount"), "-MT 10,00");
    EXPECT_EQ(text("pos.totals.tax"), "MT 2,76");  // 20,00 holds 2,76 of tax at 16 %
    auto* tax_value = app.page()->findChild<QLabel*>("pos.totals.tax");
    ASSERT_NE(tax_value, nullptr);
    auto* caption = tax_value->parentWidget()->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), tr_key("common.tax_included"));
}
