// The pricing screen offscreen on the three backends: a price list created, its lines saved from
// the line editor and resolved at the till's price; each promotion kind with the editor's
// defaults, visibility rules and errors, a fixed price typed in major units, and deletes.
#include "tavrin/db/session.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/services/pricing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/promotions.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/card_rows.hpp"

#include "tavrin/ui/backoffice_fixture.hpp"

#include <QAbstractItemView>
#include <QCompleter>
#include <QTabWidget>
#include <QApplication>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace db = tavrin::db;
namespace products = tavrin::services::products;
namespace price_lists = tavrin::services::price_lists;
namespace promotions = tavrin::services::promotions;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;
using tavrin::ui::views::card_rows::CardRowModel;
using tavrin::ui::views::card_rows::CardRowView;

namespace {

QString qs_of(const std::string& s) { return QString::fromStdString(s); }

class PricingScreen : public tavrin::testing::BackofficeTest {
protected:
    // Without the demo shop's catalogue: each test brings its own products.
    void SetUp() override {
        BackofficeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_->in_session([&](db::Session& s) { products::clear_catalog(s, admin()); });
    }
    // The screen with its lists read and painted.
    void show() {
        open_route("pricing", "pricing.tabs");
        settle();
    }
    // A tab's list ("pricing.lists", "pricing.promos") and the row of the code there; -1 when
    // it is not listed.
    CardRowView* rows(const char* list) { return find<CardRowView>((std::string(list) + ".rows").c_str()); }
    int row(const char* list, const QString& code) { return rows(list) ? rows(list)->rows()->row_of(code) : -1; }
    QString subtitle(const char* list, const QString& code) {
        return rows(list)->rows()->index(row(list, code)).data(CardRowModel::SubtitleRole).toString();
    }
    // A click on the row's action icon ("edit", "delete"); press() leaves the loop to the caller.
    void press(const char* list, const QString& code, std::string_view action) {
        const int r = row(list, code);
        ASSERT_GE(r, 0) << code.toStdString();
        rows(list)->scrollTo(rows(list)->rows()->index(r));
        const QRect at = rows(list)->action_rect(r, action);
        ASSERT_FALSE(at.isEmpty()) << action;
        QTest::mouseClick(rows(list)->viewport(), Qt::LeftButton, {}, at.center());
    }
    void click_row(const char* list, const QString& code, std::string_view action) {
        press(list, code, action);
        settle();
    }
    std::int64_t product(const std::string& name, std::int64_t major, bool active = true) {
        return app_->in_session([&](db::Session& s) {
            products::Product n;
            n.name = name;
            n.sku = name.substr(0, 3);
            n.sell_price_minor = major * 100;
            auto p = products::save_product(s, admin(), n);
            if (!active) p = products::edit_product(s, admin(), p.id, [](products::Product& q) { q.is_active = false; });
            return p.id;
        });
    }
    bool shown(const char* name) {
        auto* w = app_->page()->findChild<QWidget*>(name);
        return w && w->isVisibleTo(w->window());
    }
    std::vector<promotions::Promotion> promos() {
        return app_->in_session([&](db::Session& s) { return promotions::list_promotions(s, admin().organization_id); });
    }
    void save_promo_expecting(const QString& message) {
        click("pricing.promo.save");
        EXPECT_EQ(snack(), message);
        EXPECT_NE(find("pricing.promo.code"), nullptr);  // the editor stays open
    }
    // Types into the product field and chooses the suggestion that starts with `name`.
    void pick_product(const QString& name) {
        auto* field = find<QLineEdit>("pricing.promo.product");
        ASSERT_NE(field, nullptr);
        field->setText(name.left(3));
        settle();
        auto* model = field->completer()->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            const QString text = model->index(r, 0).data().toString();
            if (text.startsWith(name)) {
                emit field->completer()->activated(text);
                settle();
                return;
            }
        }
        FAIL() << "no suggestion for " << name.toStdString();
    }
};

TEST_P(PricingScreen, PriceListLinesAreSavedAndResolvedAtTheTill) {
    const std::int64_t rice = product("Arroz", 50);
    const std::int64_t beans = product("Feijão", 30);
    product("Velho", 10, false);  // inactive: not in the editor
    show();
    ASSERT_NE(find("empty_state"), nullptr);
    trigger("pricing.new_list");
    type("pricing.list_form.code", "vip clientes");
    type("pricing.list_form.name", "");
    click("pricing.list_form.save");
    EXPECT_EQ(snack(), tr_key("pricing.name_required"));  // the reason, not the bare error
    type("pricing.list_form.name", "VIP");
    click("pricing.list_form.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    ASSERT_GE(row("pricing.lists", "VIP_CLIENTES"), 0);

    // The editor's rows are read off the loop: it opens once they arrive.
    ASSERT_NO_FATAL_FAILURE(press("pricing.lists", "VIP_CLIENTES", "edit"));
    EXPECT_TRUE(find("view.pricing")->property("busy").toBool());
    EXPECT_EQ(find<QTableWidget>("pricing.lines"), nullptr);
    settle();
    EXPECT_FALSE(find("view.pricing")->property("busy").toBool());
    auto* table = find<QTableWidget>("pricing.lines");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->text(), "Arroz");
    // The catalogue price where the list has none, written as the interface language writes numbers.
    EXPECT_EQ(table->item(0, 1)->text(), "50,00");
    // Enter after a typed price keeps it and moves to the next row, as Tab does; nothing is saved.
    QApplication::setActiveWindow(app_->page());
    table->setFocus();
    table->setCurrentCell(0, 1);
    ASSERT_TRUE(wait_until([&] { return table->hasFocus(); }));
    QTest::keyClicks(table, "7");
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() != table; }));  // the cell's editor
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return table->currentRow() == 1; }));
    EXPECT_EQ(table->item(0, 1)->text(), "7");
    settle();
    ASSERT_NE(find<QTableWidget>("pricing.lines"), nullptr) << "Enter closed the page";
    EXPECT_TRUE(app_->in_session([&](db::Session& s) {
                    return price_lists::list_lines(s, admin().organization_id,
                                                   price_lists::list_price_lists(s, admin().organization_id).at(0).id);
                }).empty());
    table->item(1, 1)->setText("12,5");
    table->item(0, 1)->setText("abc");
    click("pricing.lines.save");
    EXPECT_EQ(snack(), tr_key("errors.invalid_amount"));
    const std::int64_t list = app_->in_session([&](db::Session& s) {
        return price_lists::list_price_lists(s, admin().organization_id).at(0).id;
    });
    EXPECT_TRUE(app_->in_session([&](db::Session& s) { return price_lists::list_lines(s, admin().organization_id, list); }).empty());
    table->item(0, 1)->setText("-3");
    click("pricing.lines.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));

    app_->in_session([&](db::Session& s) {
        const std::int64_t org = admin().organization_id;
        EXPECT_EQ(price_lists::lookup_price_minor(s, org, list, rice), 0);
        EXPECT_EQ(price_lists::lookup_price_minor(s, org, list, beans), 1250);
        tavrin::services::customers::NewCustomer c;
        c.name = "Cliente VIP";
        c.price_list_id = list;
        const auto customer = tavrin::services::customers::create_customer(s, admin(), c);
        const auto p = products::get_product(s, org, beans)->product;
        tavrin::services::pricing::ResolveOptions o;
        o.customer_id = customer.id();
        EXPECT_EQ(tavrin::services::pricing::resolve_line_price(s, org, p, o).unit_price_minor, 1250);
    });

    // The bin asks first; going back keeps the list and its customer's prices.
    click_row("pricing.lists", "VIP_CLIENTES", "delete");
    ASSERT_NE(find("subpage.confirm"), nullptr);
    EXPECT_TRUE(text_of("subpage.text").contains("VIP")) << text_of("subpage.text").toStdString();
    click("subpage.back");
    ASSERT_TRUE(wait_until([&] { return row("pricing.lists", "VIP_CLIENTES") >= 0; }));
    EXPECT_EQ(app_->in_session([&](db::Session& s) {
                  return price_lists::lookup_price_minor(s, admin().organization_id, list, beans);
              }),
              1250);
    click_row("pricing.lists", "VIP_CLIENTES", "delete");
    click("subpage.confirm");
    EXPECT_TRUE(wait_until([&] { return snack() == tr_key("common.deleted"); })) << snack().toStdString();
    ASSERT_TRUE(wait_until([&] { return row("pricing.lists", "VIP_CLIENTES") < 0; }));
}

TEST_P(PricingScreen, PromotionEditorDefaultsVisibilityAndErrors) {
    product("Arroz", 50);
    show();
    trigger("pricing.new_promo");
    EXPECT_EQ(find<QComboBox>("pricing.promo.type")->currentData().toString(), "percent_off");
    EXPECT_EQ(find<QComboBox>("pricing.promo.scope")->currentData().toString(), "product");
    EXPECT_EQ(text_of("pricing.promo.value"), "10");
    EXPECT_TRUE(find<QAbstractButton>("pricing.promo.active")->isChecked());
    EXPECT_TRUE(shown("pricing.promo.product"));
    EXPECT_FALSE(shown("pricing.promo.buy_qty"));
    EXPECT_EQ(text_of("pricing.promo.value_caption"), tr_key("pricing.value_percent"));
    // A changed type clears the value: "10" per cent is no fixed price.
    choose("pricing.promo.type", "fixed_price");
    EXPECT_EQ(text_of("pricing.promo.value"), "");
    EXPECT_EQ(text_of("pricing.promo.value_caption"), tr_key("pricing.value_fixed"));
    choose("pricing.promo.type", "percent_off");

    // Buy X get Y switches a scope of "all" to "product"; set back to "all" the service refuses.
    choose("pricing.promo.scope", "all");
    EXPECT_FALSE(shown("pricing.promo.product"));
    choose("pricing.promo.type", "buy_x_get_y");
    EXPECT_EQ(find<QComboBox>("pricing.promo.scope")->currentData().toString(), "product");
    EXPECT_TRUE(shown("pricing.promo.buy_qty"));
    EXPECT_FALSE(shown("pricing.promo.value"));
    EXPECT_EQ(text_of("pricing.promo.buy_qty"), "2");
    EXPECT_EQ(text_of("pricing.promo.get_qty"), "1");
    choose("pricing.promo.scope", "all");
    type("pricing.promo.code", "leve3");
    type("pricing.promo.name", "Leve 3");
    save_promo_expecting(tr_key("pricing.buy_get_scope_required"));

    // A category scope without categories.
    choose("pricing.promo.scope", "category");
    EXPECT_TRUE(shown("pricing.promo.no_categories"));
    save_promo_expecting(tr_key("pricing.scope_category_required"));

    // A chosen product is cleared by typing; quantities are checked.
    choose("pricing.promo.scope", "product");
    pick_product("Arroz");
    EXPECT_FALSE(text_of("pricing.promo.product_selected").isEmpty());
    type("pricing.promo.product", "Arro");
    EXPECT_TRUE(text_of("pricing.promo.product_selected").isEmpty());
    save_promo_expecting(tr_key("pricing.scope_product_required"));
    pick_product("Arroz");
    type("pricing.promo.get_qty", "0");
    save_promo_expecting(tr_key("pricing.invalid_get_qty"));
    type("pricing.promo.get_qty", "1");
    find<tavrin::ui::components::DateField>("pricing.promo.starts")->line_edit()->setText("2027-02-01");
    find<tavrin::ui::components::DateField>("pricing.promo.ends")->line_edit()->setText("2027-01-31");
    save_promo_expecting(tr_key("pricing.invalid_date_range"));
    find<tavrin::ui::components::DateField>("pricing.promo.ends")->line_edit()->setText("31/01/2027");
    save_promo_expecting(tr_key("pricing.invalid_date"));
    find<tavrin::ui::components::DateField>("pricing.promo.ends")->line_edit()->setText("2027-02-01");
    find<QAbstractButton>("pricing.promo.active")->setChecked(false);
    click("pricing.promo.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    auto all = promos();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].code, "LEVE3");
    EXPECT_FALSE(all[0].is_active);
    EXPECT_EQ(all[0].buy_qty, 2);
    EXPECT_EQ(all[0].priority, promotions::DEFAULT_PRIORITY);
    EXPECT_EQ(promotions::format_promo_date(all[0].ends_at), "2027-02-01");  // the end of that day
    EXPECT_GT(all[0].ends_at, all[0].starts_at);
    EXPECT_EQ(all[0].value.to_string(), "0.0000");

    // A fixed price of "25" is 25,00: 2500 minor units in a two-decimal currency.
    trigger("pricing.new_promo");
    type("pricing.promo.code", "fixo");
    type("pricing.promo.name", "Preço fixo");
    choose("pricing.promo.type", "fixed_price");
    EXPECT_EQ(text_of("pricing.promo.value_caption"), tr_key("pricing.value_fixed"));
    choose("pricing.promo.scope", "all");
    type("pricing.promo.value", "25");
    click("pricing.promo.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    all = promos();
    ASSERT_EQ(all.size(), 2u);
    const auto fixed = *std::find_if(all.begin(), all.end(), [](const auto& p) { return p.code == "FIXO"; });
    EXPECT_EQ(fixed.value.to_string(), "2500.0000");
    // The editor shows it back in major units; a value that is no number is refused.
    find<QTabWidget>("pricing.tabs")->setCurrentIndex(1);
    settle();
    click_row("pricing.promos", "FIXO", "edit");
    EXPECT_EQ(find<tavrin::ui::components::ElidedLabel>("subpage.title")->full_text(), tr_key("pricing.edit_promo"));
    EXPECT_EQ(text_of("pricing.promo.value"), "25");
    type("pricing.promo.value", "vinte");
    save_promo_expecting(tr_key("pricing.invalid_value"));
    type("pricing.promo.value", "22,5");
    click("pricing.promo.save");
    all = promos();
    EXPECT_EQ(std::find_if(all.begin(), all.end(), [](const auto& p) { return p.code == "FIXO"; })->value.to_string(),
              "2250.0000");

    // A fixed price shows on its tile as money.
    ASSERT_GE(row("pricing.promos", "FIXO"), 0);
    EXPECT_TRUE(subtitle("pricing.promos", "FIXO").contains(tr_key("pricing.type_fixed") + QString::fromUtf8(" \xC2\xB7 22,50")))
        << subtitle("pricing.promos", "FIXO").toStdString();

    // The tile names the kind; deleting takes it away at once.
    ASSERT_GE(row("pricing.promos", "LEVE3"), 0);
    const QString sub = subtitle("pricing.promos", "LEVE3");
    EXPECT_TRUE(sub.contains(tr_key("pricing.type_buy_x_get_y"))) << sub.toStdString();
    EXPECT_TRUE(sub.contains("2027-02-01")) << sub.toStdString();
    // Each tile says what it applies to: the product by name, or everything.
    EXPECT_TRUE(sub.contains(QString::fromStdString(tavrin::i18n::t("pricing.applies_to_product", {{"name", "Arroz"}}))))
        << sub.toStdString();
    EXPECT_TRUE(subtitle("pricing.promos", "FIXO").contains(tr_key("pricing.applies_to_all")))
        << subtitle("pricing.promos", "FIXO").toStdString();
    click_row("pricing.promos", "LEVE3", "delete");
    ASSERT_NE(find("subpage.confirm"), nullptr);
    EXPECT_EQ(promos().size(), 2u);  // nothing gone before the answer
    click("subpage.confirm");
    EXPECT_TRUE(wait_until([&] { return snack() == tr_key("common.deleted"); })) << snack().toStdString();
    EXPECT_EQ(promos().size(), 1u);
}

// A product picked from the suggestions' pop-up, by the keys or by the mouse, is the promotion's
// product: the field says it is chosen and the promotion saves with it.
TEST_P(PricingScreen, AOneProductPromotionSavesWithTheProductPickedByKeysOrMouse) {
    const std::int64_t oil = product("Oleo 1L", 120);
    product("Oleo 5L", 500);
    show();
    for (const bool by_mouse : {false, true}) {
        SCOPED_TRACE(by_mouse ? "mouse" : "keys");
        trigger("pricing.new_promo");
        const QString code = by_mouse ? "rato" : "teclas";
        type("pricing.promo.code", code);
        type("pricing.promo.name", "Oleo barato");
        auto* field = find<QLineEdit>("pricing.promo.product");
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, "Oleo 1");
        QAbstractItemView* popup = field->completer()->popup();
        ASSERT_TRUE(wait_until([&] { return popup->isVisible() && popup->model()->rowCount() == 1; }));
        if (by_mouse) {
            const QRect r = popup->visualRect(popup->model()->index(0, 0));
            QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, r.center());
        } else {
            QTest::keyClick(popup, Qt::Key_Down);
            QTest::keyClick(popup, Qt::Key_Return);
        }
        settle();
        EXPECT_TRUE(field->text().startsWith("Oleo 1L")) << field->text().toStdString();
        EXPECT_TRUE(text_of("pricing.promo.product_selected").contains("Oleo 1L"));
        click("pricing.promo.save");
        EXPECT_EQ(snack(), tr_key("common.saved"));
        const auto all = promos();
        const auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return qs_of(p.code) == code.toUpper(); });
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->scope, promotions::SCOPE_PRODUCT);
        EXPECT_EQ(it->scope_id, oil);
    }
}

TAVRIN_DB_TEST_SUITE(PricingScreen);

}  // namespace
