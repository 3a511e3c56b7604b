// The stock screen offscreen: receiving pieces and kilograms into the second warehouse and
// adjusting by "-3", checked against the ledger and hand-worked values; the period view, low
// stock and expiry lists; product resolution without a picked suggestion; the warehouse manager
// with its refusals; and the export of one warehouse.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/locations.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/stock_pages.hpp"

#include "tavrin/ui/app_fixture.hpp"
#include "tavrin/ui/review_shots.hpp"

#include <QAction>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>

namespace db = tavrin::db;
namespace stock = tavrin::services::stock;
namespace locations = tavrin::services::locations;
namespace products = tavrin::services::products;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

struct Row {
    QString title, subtitle, trailing;
};

class StockScreen : public tavrin::testing::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_->sign_in("admin", tavrin::testing::ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
        app_->in_session([&](db::Session& s) {
            const auto& user = *app_->state().user;
            for (const auto& l : locations::list_locations(s, user.organization_id))
                (l.get_bool("is_default") ? main_ : second_) = l.id();
            screw_ = add(s, "Parafuso", "PAR-1", "5601001", "unit", 250);
            add(s, "Parafuso longo", "PAR-10", "5601002", "unit", 400);
            rice_ = add(s, "Arroz a granel", "ARZ-KG", "2000123", "weight", 8000);
        });
        app_->state().navigate("stock");
        ASSERT_TRUE(wait_until([&] { return app_->find("stock.column") != nullptr; }));
        ASSERT_TRUE(idle());
    }

    std::int64_t add(db::Session& s, const char* name, const char* sku, const char* barcode, const char* sold_by,
                     std::int64_t cost_minor) {
        products::Product p;
        p.name = name;
        p.sku = sku;
        p.barcode = barcode;
        p.sold_by = sold_by;
        p.cost_price_minor = cost_minor;
        return products::save_product(s, *app_->state().user, p).id;
    }

    bool idle() {
        return wait_until([&] {
            auto* v = app_->find("view.stock");
            return v && !v->property("busy").toBool();
        });
    }

    QString snack_text() {
        auto* l = app_->page()->findChild<QLabel*>("snack");
        return l ? l->text() : QString();
    }

    void trigger(const char* name) {
        auto* a = app_->page()->findChild<QAction*>(name);
        ASSERT_NE(a, nullptr) << name;
        a->trigger();
        settle();
    }

    void click(const char* name) {
        auto* b = app_->find<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name;
        b->click();
        settle();
    }

    void choose_warehouse(std::int64_t id) {
        auto* box = app_->page()->findChild<QComboBox*>("stock.warehouse");
        ASSERT_NE(box, nullptr);
        box->setCurrentIndex(box->findData(id ? QString::number(id) : QString("all")));
        ASSERT_TRUE(idle());
    }

    void set_dates(const QString& from, const QString& to) {
        app_->page()->findChild<QWidget*>("stock.date_from")->findChild<QLineEdit*>()->setText(from);
        app_->page()->findChild<QWidget*>("stock.date_to")->findChild<QLineEdit*>()->setText(to);
        app_->page()->findChild<QAbstractButton*>("stock.filter")->click();
        ASSERT_TRUE(idle());
    }

    // Receives or adjusts through the page: the product field's text is typed, no suggestion chosen.
    void move_stock(const char* menu, const QString& product, const QString& qty, const char* qty_field) {
        trigger(menu);
        auto* field = app_->find<QLineEdit>("stock.product");
        ASSERT_NE(field, nullptr);
        field->setText(product);
        app_->find<QLineEdit>(qty_field)->setText(qty);
        click("stock.save");
    }

    std::vector<Row> rows(const char* tab) {
        std::vector<Row> out;
        auto* list = app_->page()->findChild<QWidget*>(QString("stock.list.") + tab);
        if (!list) return out;
        for (auto* r : list->findChildren<QWidget*>("stock.row", Qt::FindDirectChildrenOnly)) {
            auto text = [&](const char* name) {
                auto* l = r->findChild<QLabel*>(name);
                return l ? l->text() : QString();
            };
            out.push_back({text("stock.row.title"), text("stock.row.subtitle"), text("stock.row.trailing")});
        }
        return out;
    }

    std::optional<Row> row(const char* tab, const QString& title) {
        for (const auto& r : rows(tab))
            if (r.title == title) return r;
        return std::nullopt;
    }

    std::int64_t qty(std::int64_t location, std::int64_t product) {
        return app_->in_session([&](db::Session& s) { return stock::get_qty(s, location, product); });
    }

    std::int64_t main_ = 0, second_ = 0, screw_ = 0, rice_ = 0;
};

TEST_P(StockScreen, ReceiveAndAdjustInTheSecondWarehouse) {
    choose_warehouse(second_);
    // "PAR-1" is contained in two SKUs and equals one; the barcode names the rice.
    move_stock("stock.menu.receive", "PAR-1", "12", "stock.qty");
    EXPECT_EQ(snack_text(), tr_key("stock.receive_success"));
    ASSERT_TRUE(idle());
    move_stock("stock.menu.receive", "2000123", "2,5", "stock.qty");
    ASSERT_TRUE(idle());
    move_stock("stock.menu.adjust", "Parafuso", "-3", "stock.qty_delta");  // two names contain it: refused
    EXPECT_EQ(snack_text(), tr_key("stock.product_required"));
    app_->find<QLineEdit>("stock.product")->setText("5601001");
    click("stock.save");
    EXPECT_EQ(snack_text(), tr_key("stock.adjust_success"));
    ASSERT_TRUE(idle());

    EXPECT_EQ(qty(second_, screw_), 9);
    EXPECT_EQ(qty(second_, rice_), 2500);
    EXPECT_EQ(qty(main_, screw_), 0);
    const std::int64_t admin = app_->state().user->id;
    const auto moves = app_->in_session([&](db::Session& s) {
        stock::MovementQuery q;
        q.location_id = second_;
        return stock::list_movements(s, q);
    });
    ASSERT_EQ(moves.size(), 3u);
    const struct {
        std::int64_t product, delta, after;
        const char* reason;
    } want[] = {{screw_, -3, 9, "adjustment"}, {rice_, 2500, 2500, "receive"}, {screw_, 12, 12, "receive"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(moves[i].product_id, want[i].product);
        EXPECT_EQ(moves[i].qty_delta, want[i].delta);
        EXPECT_EQ(moves[i].qty_after, want[i].after);
        EXPECT_EQ(moves[i].reason_code, want[i].reason);
        EXPECT_EQ(moves[i].user_id, admin);
    }

    // The tabs of the second warehouse.
    EXPECT_EQ(row("on_hand", "Parafuso")->trailing, "9");
    EXPECT_EQ(row("on_hand", "Arroz a granel")->trailing, "2,5 kg");  // as amounts read in Portuguese
    const auto movements = rows("movements");
    ASSERT_EQ(movements.size(), 3u);
    // A movement reads as its signed change, then the balance it left, at a time to the second.
    auto after = [](const char* qty) {
        return QString::fromUtf8(" \xC2\xB7 ") + QString::fromStdString(tavrin::i18n::t("stock.balance_after", {{"qty", qty}}));
    };
    EXPECT_EQ(movements[0].trailing, "-3" + after("9"));
    EXPECT_EQ(movements[1].trailing, "+2,5 kg" + after("2,5 kg"));
    EXPECT_TRUE(movements[0].subtitle.startsWith(tr_key("stock.reason_adjustment")));
    EXPECT_TRUE(QRegularExpression(QString::fromUtf8("\xC2\xB7 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d($| \xC2\xB7 )"))
                    .match(movements[0].subtitle)
                    .hasMatch())
        << movements[0].subtitle.toStdString();
    // 9 x 2.50 + 2.5 kg x 80.00 = 22.50 + 200.00.
    const QString value = app_->in_session([&](db::Session& s) {
        return QString::fromStdString(tavrin::services::currency::format_amount(s, 22250, "MZN", app_->state().language));
    });
    EXPECT_EQ(app_->find<QLabel>("stock.valuation")->text(), tr_key("stock.valuation") + ": " + value);

    // All warehouses: the total with each warehouse in the subtitle, movements named by warehouse.
    choose_warehouse(0);
    const auto screw = row("on_hand", "Parafuso");
    ASSERT_TRUE(screw);
    EXPECT_EQ(screw->trailing, "9");
    EXPECT_TRUE(screw->subtitle.contains(QString::fromUtf8("Armaz\xC3\xA9m central: 9"))) << (screw->subtitle).toStdString();
    EXPECT_TRUE(rows("movements")[0].subtitle.startsWith(QString::fromUtf8("Armaz\xC3\xA9m central \xC2\xB7 ")));
    // A movement's note closes its line.
    app_->in_session([&](db::Session& s) {
        stock::AdjustOptions o;
        o.note = "Caixa partida";
        o.location_id = second_;
        stock::adjust_stock(s, *app_->state().user, screw_, -1, o);
    });
    ASSERT_TRUE(wait_until([&] {
        const auto now = rows("movements");
        return !now.empty() && now[0].subtitle.endsWith(QString::fromUtf8(" \xC2\xB7 Caixa partida"));
    })) << (rows("movements").empty() ? std::string() : rows("movements")[0].subtitle.toStdString());

    // A weighed product typed in kilograms goes in as grams; nothing, or too little, is refused.
    // Units are whole: a fraction of a piece is refused, never cut.
    const struct {
        const char* sold_by;
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {{"unit", "2.7", {}},      {"unit", "0,5", {}},  {"unit", "-2.7", {}}, {"unit", "", 0},
                 {"unit", "2,0", 2},       {"unit", "-3", -3},
                 {"unit", "abc", {}},      {"weight", "1,25", 1250}, {"weight", "0.0004", {}}, {"weight", "-1", {}},
                 {"weight", "x", {}},      {"weight", "0,0005", 1}};
    for (const auto& c : cases) {
        std::optional<std::int64_t> got;
        try {
            got = tavrin::ui::views::parse_stock_qty(c.sold_by, c.text);
        } catch (const stock::StockError&) {
        }
        EXPECT_EQ(got, c.want) << c.sold_by << " " << c.text;
    }
    EXPECT_EQ(tavrin::ui::views::parse_stock_delta("weight", " - 0,5"), -500);
    EXPECT_EQ(tavrin::ui::views::parse_stock_delta("unit", "-3"), -3);
}

TEST_P(StockScreen, RefusedMovesWriteNothing) {
    choose_warehouse(second_);
    // Receiving 0.4 of a piece, -1 kg, a word, or taking more than there is: each refusal says
    // what is wrong with the quantity.
    const struct {
        const char* menu;
        const char* product;
        const char* text;
        const char* field;
        const char* want;
    } refused[] = {{"stock.menu.receive", "PAR-1", "0,4", "stock.qty", "stock.qty_not_whole"},
                   {"stock.menu.receive", "PAR-1", "dois", "stock.qty", "stock.invalid_qty"},
                   {"stock.menu.receive", "ARZ-KG", "-1", "stock.qty", "stock.qty_must_be_positive"},
                   {"stock.menu.adjust", "PAR-1", "-1", "stock.qty_delta", "stock.not_enough_stock"},
                   {"stock.menu.adjust", "ARZ-KG", "0", "stock.qty_delta", "stock.qty_must_be_positive"}};
    for (const auto& r : refused) {
        move_stock(r.menu, r.product, r.text, r.field);
        EXPECT_TRUE(wait_until([&] { return snack_text() == tr_key(r.want); }))
            << r.text << ": " << snack_text().toStdString();
        EXPECT_TRUE(snack_text().startsWith(tr_key("stock.qty_hint"))) << snack_text().toStdString();
        ASSERT_NE(app_->find("stock.save"), nullptr) << "the page stays open";
        click("subpage.back");
    }
    const auto moves = app_->in_session([&](db::Session& s) {
        stock::MovementQuery q;
        q.location_id = second_;
        return stock::list_movements(s, q);
    });
    EXPECT_TRUE(moves.empty());
    // A chosen suggestion wins over the typed text, and Escape closes the page.
    trigger("stock.menu.receive");
    auto* list = app_->find<QListWidget>("stock.product.suggestions");
    ASSERT_NE(list, nullptr);
    app_->find<QLineEdit>("stock.product")->setText("granel");
    ASSERT_TRUE(wait_until([&] { return list->count() == 1; }));
    emit list->itemClicked(list->item(0));
    EXPECT_EQ(app_->find<QLabel>("stock.product.selection")->text(), QString::fromUtf8("Arroz a granel \xC2\xB7 ARZ-KG"));
    app_->find<QLineEdit>("stock.qty")->setText("0,75");
    QMetaObject::invokeMethod(app_->find<QLineEdit>("stock.qty"), "returnPressed");  // Enter saves
    settle();
    EXPECT_EQ(qty(second_, rice_), 750);
    trigger("stock.menu.adjust");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(app_->page(), &escape);
    settle();
    EXPECT_EQ(app_->find("stock.save"), nullptr);
    EXPECT_NE(app_->find("stock.column"), nullptr);
}

// The product is picked by keyboard on both pages, as at the till: Down into the suggestions,
// Enter chooses and the quantity is next; Enter in the field takes a single suggestion.
TEST_P(StockScreen, TheProductIsPickedByKeyboardOnBothPages) {
    choose_warehouse(second_);
    for (const char* menu : {"stock.menu.receive", "stock.menu.adjust"}) {
        SCOPED_TRACE(menu);
        trigger(menu);
        auto* field = app_->find<QLineEdit>("stock.product");
        auto* list = app_->find<QListWidget>("stock.product.suggestions");
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, "Parafuso");
        ASSERT_TRUE(wait_until([&] { return list->count() == 2; }));
        QTest::keyClick(field, Qt::Key_Down);
        ASSERT_TRUE(wait_until([&] { return list->hasFocus(); }));
        QTest::keyClick(list, Qt::Key_Down);
        const QString second = list->currentItem()->text();
        QTest::keyClick(list, Qt::Key_Return);
        EXPECT_EQ(app_->find<QLabel>("stock.product.selection")->text(), second);
        auto* qty = app_->find<QLineEdit>(std::string(menu) == "stock.menu.adjust" ? "stock.qty_delta" : "stock.qty");
        ASSERT_TRUE(wait_until([&] { return qty->hasFocus(); }));
        // Back in the field, a text with one suggestion is taken by Enter.
        field->setFocus();
        field->clear();
        QTest::keyClicks(field, "granel");
        ASSERT_TRUE(wait_until([&] { return list->count() == 1; }));
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(app_->find<QLabel>("stock.product.selection")->text(), QString::fromUtf8("Arroz a granel \xC2\xB7 ARZ-KG"));
        ASSERT_TRUE(wait_until([&] { return qty->hasFocus(); }));
        QTest::keyClicks(qty, "2");
        QTest::keyClick(qty, Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return app_->find("stock.save") == nullptr; }));
    }
    EXPECT_EQ(qty(second_, rice_), 2000 + 2000);
}

TEST_P(StockScreen, PeriodLowAndExpiringLists) {
    const auto& user = *app_->state().user;
    app_->in_session([&](db::Session& s) {
        stock::ReceiveOptions at_second;
        at_second.location_id = second_;
        const auto old = stock::receive_stock(s, user, screw_, 10, at_second);
        s.execute("UPDATE stock_movements SET created_at = ? WHERE id = ?",
                  {*db::parse_datetime("2026-01-05 10:00:00"), old.id});
        stock::receive_stock(s, user, screw_, 5, at_second);
        stock::AdjustOptions take;
        take.location_id = second_;
        stock::adjust_stock(s, user, screw_, -2, take);
        const db::Date today = stock::local_today();
        s.execute("UPDATE products SET expiry_date = ? WHERE id = ?",
                  {db::Date{std::chrono::sys_days{today} - std::chrono::days(1)}, screw_});
        s.execute("UPDATE products SET expiry_date = ? WHERE id = ?",
                  {db::Date{std::chrono::sys_days{today} - std::chrono::days(2)}, rice_});
        products::Product tea;
        tea.name = "Cha avulso";
        tea.sku = "CHA";
        tea.track_stock = false;
        tea.expiry_date = db::Date{std::chrono::sys_days{today} + std::chrono::days(3)};
        products::save_product(s, user, tea);
    });
    choose_warehouse(second_);
    const QString tomorrow =
        QString::fromStdString(db::format_date(db::Date{std::chrono::floor<std::chrono::days>(db::utcnow()) +
                                                        std::chrono::days(1)}));
    set_dates("2026-02-01", tomorrow);
    const auto period = row("on_hand", "Parafuso");
    ASSERT_TRUE(period);
    EXPECT_EQ(period->trailing, QString::fromUtf8("10 \xE2\x86\x92 +5 / -2 \xE2\x86\x92 13"));
    EXPECT_EQ(row("on_hand", "Arroz a granel"), std::nullopt);  // nothing held, nothing moved
    EXPECT_EQ(rows("movements").size(), 2u);                      // the January receipt is before the period

    // Only a from date: current balances, movements from that day on.
    set_dates("2026-01-01", "");
    EXPECT_EQ(row("on_hand", "Parafuso")->trailing, "13");
    EXPECT_EQ(rows("movements").size(), 3u);
    set_dates("2026-13-40", "");
    EXPECT_NE(app_->page()->findChild<QLabel*>("stock.invalid_dates"), nullptr);
    EXPECT_TRUE(rows("movements").empty());
    set_dates("", "");

    // Low: the rice was never stocked here (0 kg against 5 g); 13 screws are above 5.
    const auto low = row("low", "Arroz a granel");
    ASSERT_TRUE(low);
    EXPECT_EQ(low->trailing, "0 kg");
    EXPECT_EQ(low->subtitle, QString::fromUtf8("Armaz\xC3\xA9m central \xC2\xB7 ") + tr_key("stock.threshold") + ": 0,005 kg");
    EXPECT_EQ(row("low", "Parafuso"), std::nullopt);

    // Expiring here: the expired screws with their quantity, the tea without one; the rice, of
    // which there is none here, is left out.
    const auto screws = row("expiring", "Parafuso");
    ASSERT_TRUE(screws);
    EXPECT_EQ(screws->trailing, tr_key("products.expired"));
    EXPECT_TRUE(screws->subtitle.endsWith(tr_key("common.quantity") + ": 13")) << (screws->subtitle).toStdString();
    const auto tea = row("expiring", "Cha avulso");
    ASSERT_TRUE(tea);
    EXPECT_EQ(tea->trailing, tr_key("products.expiring_soon"));
    EXPECT_FALSE(tea->subtitle.contains(tr_key("common.quantity")));
    EXPECT_EQ(row("expiring", "Arroz a granel"), std::nullopt);
    // Over all warehouses the rice shows with no warehouse holding it.
    choose_warehouse(0);
    EXPECT_TRUE(row("expiring", "Arroz a granel")->subtitle.endsWith(tr_key("common.none")));

    // The low-stock tab says which warehouses it lists and how many are low in each; the
    // dashboard counts the shop's own by the same rule and names it.
    std::map<std::int64_t, QString> name;
    std::map<std::int64_t, std::int64_t> low_in;
    app_->in_session([&](db::Session& s) {
        for (const auto& at : stock::low_stock_counts(s, app_->state().user->organization_id)) {
            name[at.location.id] = QString::fromStdString(at.location.name);
            low_in[at.location.id] = at.count;
        }
    });
    std::int64_t listed_main = 0, listed_second = 0;
    for (const Row& r : rows("low")) (r.subtitle.startsWith(name[main_] + QString::fromUtf8(" \xC2\xB7")) ? listed_main : listed_second)++;
    EXPECT_EQ(listed_main, low_in[main_]);
    EXPECT_EQ(listed_second, low_in[second_]);
    EXPECT_GT(low_in[main_], 0);
    auto scope = [&] {
        // The tab's current line (a repaint hides the old one before it is deleted).
        for (auto* l : app_->page()->findChildren<QLabel*>("stock.scope.low"))
            if (!l->isHidden()) return l->text();
        return QString();
    };
    const QString both = name[main_] + ": " + QString::number(low_in[main_]) + QString::fromUtf8(" \xC2\xB7 ") +
                         name[second_] + ": " + QString::number(low_in[second_]);
    EXPECT_EQ(scope(), QString::fromStdString(tavrin::i18n::t("stock.low_scope", {{"counts", both.toStdString()}})));
    choose_warehouse(second_);
    ASSERT_TRUE(wait_until([&] { return scope().contains(name[second_]) && !scope().contains(name[main_]); }))
        << scope().toStdString();
    app_->state().navigate("dashboard");
    auto* figure = [&]() -> QLabel* {
        QLabel* l = nullptr;
        wait_until([&] {
            l = app_->page()->findChild<QLabel*>("dashboard.kpi.low_stock.value");
            return l != nullptr && l->isVisibleTo(l->window());
        });
        return l;
    }();
    ASSERT_NE(figure, nullptr);
    ASSERT_TRUE(wait_until([&] { return figure->text() == QString::number(low_in[main_]); })) << figure->text().toStdString();
    auto* where = app_->page()->findChild<QLabel*>("dashboard.kpi.low_stock.change");
    ASSERT_NE(where, nullptr);
    EXPECT_TRUE(where->text().startsWith(QString::fromStdString(
        tavrin::i18n::t("dashboard.low_stock_at", {{"location", name[main_].toStdString()}}))))
        << where->text().toStdString();
}

TEST_P(StockScreen, WarehouseManagerAndExport) {
    const QString shown = app_->page()->findChild<QComboBox*>("stock.warehouse")->currentData().toString();
    // Exporting needs one warehouse.
    trigger("stock.menu.export_csv");
    EXPECT_EQ(snack_text(), tr_key("stock.pick_warehouse"));
    EXPECT_TRUE(picker_->saved.empty());

    trigger("stock.menu.warehouses");
    auto* name = app_->find<QLineEdit>("stock.wh.new_name");
    ASSERT_NE(name, nullptr);
    click("stock.wh.add");
    EXPECT_EQ(snack_text(), tr_key("stock.name_required"));
    name->setText("  Deposito  ");
    click("stock.wh.add");
    const auto added = app_->in_session([&](db::Session& s) {
        for (const auto& l : locations::list_locations(s, app_->state().user->organization_id))
            if (l.get_text("name") == "Deposito") return l.id();
        return std::int64_t{0};
    });
    ASSERT_NE(added, 0);
    EXPECT_TRUE(name->text().isEmpty());
    const QString id = QString::number(added);
    ASSERT_NE(app_->page()->findChild<QWidget*>("stock.wh.row." + id), nullptr);
    // The default offers neither make-default nor delete.
    EXPECT_EQ(app_->page()->findChild<QAction*>("stock.wh.delete." + QString::number(main_)), nullptr);
    EXPECT_EQ(app_->page()->findChild<QAction*>("stock.wh.default." + QString::number(main_)), nullptr);

    // Rename through its page.
    trigger(("stock.wh.edit." + id).toUtf8().constData());
    auto* rename = app_->find<QLineEdit>("stock.rename.name");
    ASSERT_NE(rename, nullptr);
    rename->clear();
    click("stock.rename.save");
    EXPECT_EQ(snack_text(), tr_key("stock.name_required"));
    rename->setText("Deposito 2");
    click("stock.rename.save");
    EXPECT_EQ(app_->find("stock.rename.name"), nullptr);

    // Make the new one the default, then the old default back, so the new one can go.
    trigger(("stock.wh.default." + id).toUtf8().constData());
    EXPECT_EQ(app_->in_session([&](db::Session& s) {
                  return locations::get_default_location(s, app_->state().user->organization_id)->id();
              }),
              added);
    trigger(("stock.wh.default." + QString::number(main_)).toUtf8().constData());

    // A warehouse deleted elsewhere meanwhile: the service's code shows.
    app_->in_session([&](db::Session& s) { locations::soft_delete_location(s, *app_->state().user, second_); });
    trigger(("stock.wh.delete." + QString::number(second_)).toUtf8().constData());
    click("subpage.confirm");
    EXPECT_EQ(snack_text(), tr_key("stock.location_not_found"));

    // Deleting the warehouse chosen in the filter returns the filter to all warehouses.
    click("stock.wh.close");
    ASSERT_TRUE(idle());
    auto* filter = app_->page()->findChild<QComboBox*>("stock.warehouse");
    // Adding a warehouse left the screen on what it showed (not on the new, empty one).
    EXPECT_EQ(filter->currentData().toString(), shown);
    choose_warehouse(id.toLongLong());
    EXPECT_EQ(filter->currentText(), "Deposito 2");
    trigger("stock.menu.warehouses");
    // The delete asks first: going back keeps the warehouse.
    trigger(("stock.wh.delete." + id).toUtf8().constData());
    ASSERT_NE(app_->page()->findChild<QWidget*>("subpage.confirm"), nullptr);
    click("subpage.back");
    ASSERT_TRUE(idle());
    EXPECT_NE(app_->page()->findChild<QWidget*>("stock.wh.row." + id), nullptr);
    EXPECT_EQ(app_->in_session([&](db::Session& s) {
                  return locations::get_location(s, app_->state().user->organization_id, id.toLongLong()).id();
              }),
              id.toLongLong());
    trigger(("stock.wh.delete." + id).toUtf8().constData());
    click("subpage.confirm");
    ASSERT_TRUE(idle());
    EXPECT_EQ(app_->page()->findChild<QWidget*>("stock.wh.row." + id), nullptr);
    click("stock.wh.close");
    ASSERT_TRUE(idle());
    EXPECT_EQ(filter->currentData().toString(), "all");
    EXPECT_EQ(filter->count(), 2);  // all warehouses and the main one

    // The main warehouse's balances as a spreadsheet that reads back.
    app_->in_session([&](db::Session& s) {
        stock::ReceiveOptions o;
        o.location_id = main_;
        stock::receive_stock(s, *app_->state().user, screw_, 4, o);
    });
    choose_warehouse(main_);
    trigger("stock.menu.export_xlsx");
    ASSERT_TRUE(wait_until([&] { return !picker_->saved.empty(); }));
    bool found = false;
    for (const auto& r : tavrin::services::imex::read_table(picker_->saved.back()))
        if (r.at("sku").text == "PAR-1") found = r.at("qty").text == "4";
    EXPECT_TRUE(found);
}

// The pages read what they offer off the event loop and follow what changes elsewhere: the
// receiving page preselects the filter's warehouse and shows one added meanwhile, keeping the
// choice; the manager adds from the keyboard and lists a warehouse another till adds.
TEST_P(StockScreen, PagesFollowChangesMadeElsewhere) {
    choose_warehouse(second_);
    trigger("stock.menu.receive");
    auto* box = app_->find<QComboBox>("stock.page.warehouse");
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(wait_until([&] { return box->count() == 2; }));
    EXPECT_EQ(box->currentData().toString(), QString::number(second_));
    box->setCurrentIndex(box->findData(QString::number(main_)));
    app_->in_session([&](db::Session& s) { locations::create_location(s, *app_->state().user, "Loja nova"); });
    ASSERT_TRUE(wait_until([&] { return box->count() == 3; }));
    EXPECT_EQ(box->currentData().toString(), QString::number(main_));
    click("subpage.back");

    trigger("stock.menu.warehouses");
    auto* name = app_->find<QLineEdit>("stock.wh.new_name");
    ASSERT_NE(name, nullptr);
    name->setText("Deposito");
    QMetaObject::invokeMethod(name, "returnPressed");  // Enter adds
    auto listed = [&](const QString& text) {
        for (auto* l : app_->page()->findChildren<QLabel*>("stock.wh.name"))
            if (l->isVisible() && l->text() == text) return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return listed("Deposito"); }));
    EXPECT_TRUE(name->text().isEmpty());
    app_->in_session([&](db::Session& s) { locations::create_location(s, *app_->state().user, "Armazem sul"); });
    EXPECT_TRUE(wait_until([&] { return listed("Armazem sul"); }));
    EXPECT_TRUE(listed("Loja nova"));
    click("stock.wh.close");
    ASSERT_TRUE(idle());
    // The filter offers all of them once the screen shows again (all warehouses and five).
    EXPECT_EQ(app_->page()->findChild<QComboBox*>("stock.warehouse")->count(), 6);
}

// Review PNGs of the four tabs and the receiving page (one backend is enough to look at).
TEST_P(StockScreen, ReviewShots) {
    if (GetParam() != tavrin::testing::DbBackend::sqlite_encrypted) GTEST_SKIP() << "pictures from one backend";
    app_->in_session([&](db::Session& s) {
        const auto& user = *app_->state().user;
        stock::ReceiveOptions o;
        o.location_id = second_;
        stock::receive_stock(s, user, screw_, 12, o);
        stock::receive_stock(s, user, rice_, 2500, o);
        stock::AdjustOptions a;
        a.location_id = second_;
        stock::adjust_stock(s, user, screw_, -3, a);
        s.execute("UPDATE products SET expiry_date = ? WHERE id = ?", {stock::local_today(), rice_});
    });
    for (int tab = 0; tab < 4; ++tab) {
        const char* names[] = {"stock_on_hand", "stock_low", "stock_expiring", "stock_movements"};
        tavrin::testing::review_shots(*app_, names[tab], [&] {
            ASSERT_TRUE(wait_until([&] { return app_->find("stock.column") != nullptr; }));
            ASSERT_TRUE(idle());
            app_->find<QTabWidget>("stock.tabs")->setCurrentIndex(tab);
        });
    }
    tavrin::testing::review_shots(*app_, "stock_filters_open", [&] {
        ASSERT_TRUE(wait_until([&] { return app_->find("stock.column") != nullptr; }));
        ASSERT_TRUE(idle());
        app_->find<QAbstractButton>("stock.filters.toggle")->click();
    });
    tavrin::testing::review_shots(*app_, "stock_receive", [&] {
        ASSERT_TRUE(wait_until([&] { return app_->find("stock.column") != nullptr; }));
        ASSERT_TRUE(idle());
        trigger("stock.menu.receive");
        ASSERT_TRUE(wait_until([&] {
            auto* l = app_->find<QListWidget>("stock.product.suggestions");
            return l && l->count() > 0;
        }));
    });
}

INSTANTIATE_TEST_SUITE_P(AllBackends, StockScreen, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
