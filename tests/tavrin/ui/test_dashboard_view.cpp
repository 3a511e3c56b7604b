// The dashboard offscreen on every backend, over a fixed history seen from Wednesday
// 2025-06-11 15:00 UTC: today's figures against yesterday and the week with their colours, the
// chart inputs of 7 and 30 days (a refund counting nowhere, a sale in dollars counting at its
// base total), the capped recent sales, the shift line and the stock alerts, the quick actions
// per role, a new shop's empty panel, a failed refresh that keeps the figures, and the export.
#include "tavrin/db/models.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/ui/views/dashboard_view.hpp"
#include "tavrin/ui/views/report_parts.hpp"

#include "support_db/rows.hpp"
#include "tavrin/ui/app_fixture.hpp"
#include "tavrin/ui/checkout_fixture.hpp"

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace db = tavrin::db;
namespace models = db::models;
namespace parts = tavrin::ui::views::report_parts;
using tavrin::testing::add_row;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::snack_text;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

// The parsed value is dereferenced without a check, so this is for literals written in the test
// and known to parse.
db::DateTime at(std::string_view text) { return *db::parse_datetime(text); }

// The expected numbers hang on this day: 7 days reach back to 06-05, 30 days to 05-13, and being a
// Wednesday it sits in a week that began on Monday 06-09. Moving it means working out the figures
// again.
const db::DateTime NOW = at("2025-06-11 15:00:00");

// A missing or hidden label gives a marker with its name instead of a null pointer, so the failed
// comparison tells which widget was not there.
QString label_text(QWidget* root, const QString& name) {
    auto* l = tavrin::testing::visible_child<QLabel>(root, name);
    return l ? l->text() : QString("<missing " + name + ">");
}

// A label without a "tone" property gives an empty string, which differs from the marker for a
// label that is not there at all.
QString tone_of(QWidget* root, const QString& name) {
    auto* l = tavrin::testing::visible_child<QLabel>(root, name);
    return l ? l->property("tone").toString() : QString("<missing>");
}

// The tests share one order of calls: sign_in(), a wait for idle(), write_history(), then
// show_dashboard() or press(). The history needs a signed-in user, and an open screen does not
// pick up new rows until it is built again or refreshed.
class DashboardScreen : public tavrin::testing::ScreenTest {
protected:
    // The name of the signed-in user's location, which the low-stock figure counts.
    QString location_name() {
        // A location that is not found gives an empty name, so the low-stock comparison fails
        // instead of the test crashing.
        return app_->in_session([&](db::Session& s) {
            const auto row = db::get(s, db::models::location(), app_->state().user->location_id);
            return row ? QString::fromStdString(row->get_text("name")) : QString();
        });
    }
    void SetUp() override {
        // The clock is fixed before the base set-up runs, so no screen can be drawn from the
        // machine's own date.
        parts::set_clock([] { return NOW; });
        ScreenTest::SetUp();
    }
    void TearDown() override {
        ScreenTest::TearDown();
        // The clock is set outside the fixture object and would outlive it. It is cleared after
        // the base tear-down, so a screen still alive during that step keeps seeing the fixed
        // time.
        parts::set_clock({});
    }

    QWidget* view() { return app_->find("view.dashboard"); }
    // An unset "busy" property reads as false, so a view that has not loaded yet would pass on
    // that alone. Asking for the sales card as well closes that gap.
    bool idle() { return view() && !view()->property("busy").toBool() && app_->find("dashboard.kpi.sales"); }

    // An ASSERT leaves just this helper and not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. It waits for the shell but not for the figures; callers wait for
    // idle() themselves.
    void sign_in(const char* user, const char* pin) {
        app_->sign_in(user, pin);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    }
    // Builds the screen anew (after the history was written) and waits for its figures.
    void show_dashboard() {
        app_->state().navigate("about");
        // The wait needs both the new route and the end of the shell's navigation. Going back too
        // early could find the old dashboard still there, and idle() would accept its old figures.
        ASSERT_TRUE(wait_until([&] {
            auto* shell = app_->find<tavrin::ui::shell::Shell>("shell");
            return app_->state().current_route == std::optional<std::string>("about") && shell && !shell->navigating();
        }));
        app_->state().navigate("dashboard");
        ASSERT_TRUE(wait_until([&] { return idle(); }));
        settle();
    }
    // A click on a period chip queries the database again and keeps the same view. The animation
    // test relies on this to bring a new history into a screen that is already open.
    void press(const QString& name) {
        auto* b = app_->find<QPushButton>(name.toUtf8().constData());
        ASSERT_NE(b, nullptr) << name.toStdString();
        b->click();
        ASSERT_TRUE(wait_until([&] { return idle(); }));
        settle();
    }
    // The panels do not share a unit: the trend holds major units (1000.0 for 1000.00), while
    // payments and categories hold minor units (135000.0 for 1350.00).
    QVariantList chart_values(const char* panel) { return app_->find(panel)->property("chart_values").toList(); }
    // The second argument is the name of the property to read, here "chart_labels" or
    // "chart_texts".
    QStringList chart_strings(const char* panel, const char* what) {
        return app_->find(panel)->property(what).toStringList();
    }

    // The history, in the signed-in user's shop and base currency MZN (2 places):
    //   2025-06-01 P0 50.00 cash (outside 7 days and both weeks)
    //   2025-06-05 P1 1000.00 cash, 2025-06-08 P2 400.00 card (the previous week)
    //   2025-06-09 M1 100.00 mpesa, 2025-06-10 Y1 200.00 cash, Y2 500.00 refunded (counts nowhere)
    //   2025-06-11 T1 150.00 cash, T2 USD 10.00 at 64 = 640.00 by card
    // Low stock: rice (20 of 25) and soap (15 of 15); expiring: water expired on 06-01,
    // detergent due on 06-20 within 30 days; oil due on 12-31 is not listed.
    void write_history() {
        // The shop, location and cashier come from the signed-in user, so one must exist. Call
        // this once per test; the test of the roles does so by writing it in the admin's pass
        // alone.
        const auto& user = *app_->state().user;
        app_->in_session([&](db::Session& s) {
            // The SKU must exist in the seeded catalogue, as the row is used without a check. The
            // size_t asks for the column by its position, not by its name.
            auto product = [&](const char* sku) {
                return s.query_one("SELECT id FROM products WHERE sku = ?", {std::string(sku)})->get_int(std::size_t{0});
            };
            const std::int64_t rice = product("ARR-5"), water = product("AGU-15"), soap = product("SAB-1"),
                               soda = product("REF-2"), detergent = product("DET-5"), oil = product("OLE-1");
            // Amounts are in minor units: total in the sale's own currency, base in the shop's.
            // The rate is an integer division, so base must be a whole multiple of a total that is
            // not zero: 64000 / 1000 = 64 for the dollar sale, 1 for the others.
            auto sale = [&](const char* number, const char* status, const char* when, std::int64_t total,
                            std::int64_t base, const char* currency, const char* method, std::int64_t product_id,
                            std::int64_t qty) {
                const auto id = add_row(s, models::sale(),
                                        {{"organization_id", user.organization_id}, {"location_id", user.location_id},
                                         {"cashier_id", user.id}, {"number", std::string(number)},
                                         {"status", std::string(status)}, {"created_at", at(when)},
                                         {"currency_code", std::string(currency)},
                                         {"exchange_rate_to_base", tavrin::utils::Decimal(base / total)},
                                         {"total_minor", total}, {"total_base_minor", base}, {"tax_minor", base / 10}});
                // One line carries the whole sale, so the category sums add up to the sale totals.
                // Its total stays in the sale's currency.
                add_row(s, models::sale_line(), {{"sale_id", id}, {"product_id", product_id}, {"description", "x"},
                                                 {"qty", qty}, {"line_total_minor", total}});
                // The payment is stored in the sale's currency too. T2 holds 1000 here, yet the
                // charts expect 64000, which shows that the dashboard converts before it adds up.
                add_row(s, models::payment(), {{"sale_id", id}, {"method_code", std::string(method)},
                                               {"amount_minor", total}, {"currency_code", std::string(currency)}});
            };
            // The previous week runs from Monday 06-02 to Sunday 06-08, so this sale falls one day
            // before it. It shows up in the 30 days alone.
            sale("P0", "completed", "2025-06-01 12:00:00", 5000, 5000, "MZN", "cash", rice, 1);
            sale("P1", "completed", "2025-06-05 12:00:00", 100000, 100000, "MZN", "cash", rice, 3);
            sale("P2", "completed", "2025-06-08 12:00:00", 40000, 40000, "MZN", "card", soda, 4);
            sale("M1", "completed", "2025-06-09 12:00:00", 10000, 10000, "MZN", "mpesa", water, 2);
            sale("Y1", "completed", "2025-06-10 12:00:00", 20000, 20000, "MZN", "cash", soda, 2);
            // If this sale counted, yesterday would be 700.00 instead of 200.00, and the soap's
            // category would rise from 64000 to 114000.
            sale("Y2", "refunded", "2025-06-10 13:00:00", 50000, 50000, "MZN", "cash", soap, 2);
            sale("T1", "completed", "2025-06-11 09:00:00", 15000, 15000, "MZN", "cash", water, 3);
            sale("T2", "completed", "2025-06-11 10:00:00", 1000, 64000, "USD", "card", soap, 3);
            // Rice is below its threshold and soap exactly on it, so the pair also checks that
            // reaching the threshold counts as low.
            db::update(s, models::product(), rice, {{"low_stock_threshold", std::int64_t{25}}});
            db::update(s, models::product(), soap, {{"low_stock_threshold", std::int64_t{15}}});
            // No warning window is set here, since this date is already behind NOW.
            db::update(s, models::product(), water, {{"expiry_date", *db::parse_date("2025-06-01")}});
            // The date is 9 days after NOW, well inside the 30-day window.
            db::update(s, models::product(), detergent,
                       {{"expiry_date", *db::parse_date("2025-06-20")}, {"expiry_warn_days", std::int64_t{30}}});
            // With the same window as the detergent, this date is 203 days away, so a list that
            // ignored the window would show a third row.
            db::update(s, models::product(), oil,
                       {{"expiry_date", *db::parse_date("2025-12-31")}, {"expiry_warn_days", std::int64_t{30}}});
            // The open shift turns the shift line from the danger tone of a new shop to success.
            tavrin::services::shifts::open_shift(s, user, 10000);
        });
    }
};

TEST_P(DashboardScreen, FiguresChartsAndListsOfAFixedHistory) {
    ASSERT_NO_FATAL_FAILURE(sign_in("admin", tavrin::testing::ADMIN_PIN));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // The dashboard is already on screen with a new shop's zeros at this point, so the rows appear
    // only after the rebuild that follows.
    write_history();
    ASSERT_NO_FATAL_FAILURE(show_dashboard());
    // Taken after show_dashboard(), because that builds a new view and an earlier pointer would
    // belong to the old one.
    QWidget* v = view();

    // Today 790.00 in 2 sales against yesterday's 200.00 in 1; the week 1090.00 against 1400.00.
    const struct {
        // This is the stem of the widget names: ".value" and ".change" are added to it for the two
        // labels of a card.
        const char* card;
        const char* value;
        QString change;
        const char* tone;
    } cards[] = {
        {"dashboard.kpi.sales", "MT 790,00", "+295% " + tr_key("dashboard.vs_yesterday"), "success"},
        {"dashboard.kpi.orders", "2", "+100% " + tr_key("dashboard.vs_yesterday"), "success"},
        {"dashboard.kpi.average", "MT 395,00", "-22% " + tr_key("dashboard.vs_prev_week"), "danger"},
        {"dashboard.kpi.low_stock", "2",
         tr_key("dashboard.low_stock_at").replace("{location}", location_name()) + QString::fromUtf8(" \xC2\xB7 ") +
             tr_key("dashboard.expiring_short").replace("{count}", "2"),
         "danger"},
    };
    // Sales: 790 / 200 = 3.95, so +295%. Average: 790.00 / 2 = 395.00, but its comparison uses the
    // weeks' totals, 1090 / 1400 = 0.779, so -22%. The averages of the two weeks, 272.50 and
    // 700.00, would give -61% instead.
    for (const auto& c : cards) {
        SCOPED_TRACE(c.card);
        EXPECT_EQ(label_text(v, QString(c.card) + ".value"), c.value);
        EXPECT_EQ(label_text(v, QString(c.card) + ".change"), c.change);
        EXPECT_EQ(tone_of(v, QString(c.card) + ".change"), c.tone);
    }

    // The trend of 7 days in major units, oldest first; the breakdowns of the same days, the
    // dollar sale's payment and line at their base amounts.
    EXPECT_EQ(chart_strings("dashboard.panel.trend", "chart_labels"),
              QStringList({"2025-06-05", "2025-06-06", "2025-06-07", "2025-06-08", "2025-06-09", "2025-06-10",
                           "2025-06-11"}));
    // Days without a sale stay in the list as 0.0, which keeps the points in step with the labels.
    // Today is 150.00 + 640.00 = 790.00.
    EXPECT_EQ(chart_values("dashboard.panel.trend"), QVariantList({1000.0, 0.0, 0.0, 400.0, 100.0, 200.0, 790.0}));
    EXPECT_EQ(chart_strings("dashboard.panel.payments", "chart_labels"),
              QStringList({tr_key("common.payment_cash"), tr_key("common.payment_card"), tr_key("common.payment_mpesa")}));
    // Cash is P1 + Y1 + T1 = 100000 + 20000 + 15000, card is P2 + T2 = 40000 + 64000, and mpesa is
    // M1. The largest comes first.
    EXPECT_EQ(chart_values("dashboard.panel.payments"), QVariantList({135000.0, 104000.0, 10000.0}));
    EXPECT_EQ(chart_strings("dashboard.panel.payments", "chart_texts"),
              QStringList({"MT 1.350,00", "MT 1.040,00", "MT 100,00"}));
    EXPECT_EQ(chart_strings("dashboard.panel.categories", "chart_labels"),
              QStringList({"Alimentos", "Bebidas", "Casa"}));
    // Alimentos is the rice of P1. Bebidas joins soda and water: 40000 + 20000 + 10000 + 15000 =
    // 85000. Casa is the soap of T2 at its base amount.
    EXPECT_EQ(chart_values("dashboard.panel.categories"), QVariantList({100000.0, 85000.0, 64000.0}));

    // The six newest completed sales (P0 is the seventh), the open shift, the stock alerts.
    QStringList numbers;
    // The loop looks one place past the cap of six, so a seventh row would end up in the list and
    // fail the comparison. The label names repeat in each row, hence the search from the row and
    // not from the page.
    for (int i = 0; i < 7; ++i) {
        if (auto* row = app_->find(QString("dashboard.recent.%1").arg(i).toUtf8().constData())) {
            numbers << label_text(row, "dashboard.recent.number");
        }
    }
    // The refunded Y2, from 06-10 13:00, would stand between T1 and Y1 if it were listed.
    EXPECT_EQ(numbers, QStringList({"T2", "T1", "Y1", "M1", "P2", "P1"}));
    auto* first = app_->find("dashboard.recent.0");
    EXPECT_EQ(label_text(first, "dashboard.recent.time"), "2025-06-11 10:00");
    // The sale was made for USD 10.00; the list shows it at its base total.
    EXPECT_EQ(label_text(first, "dashboard.recent.total"), "MT 640,00");
    // The text is compared only up to the dash; what follows it is left open.
    EXPECT_TRUE(label_text(v, "dashboard.shift").startsWith(tr_key("shifts.shift_open") + QString::fromUtf8(" \u2014 ")));
    EXPECT_EQ(tone_of(v, "dashboard.shift"), "success");
    // Rice comes before soap although more of it is left, 20 against 15, so the list is not
    // ordered by the smallest quantity.
    EXPECT_EQ(label_text(app_->find("dashboard.low.0"), "dashboard.low.name"), "Arroz 5kg");
    EXPECT_EQ(label_text(app_->find("dashboard.low.0"), "dashboard.low.qty"), "20");
    EXPECT_EQ(label_text(app_->find("dashboard.low.1"), "dashboard.low.qty"), "15");
    EXPECT_EQ(app_->find("dashboard.low.2"), nullptr);
    // The product that has expired comes before the one that is due, and the two differ in tone:
    // danger against accent.
    auto* expired = app_->find("dashboard.expiring.0");
    EXPECT_EQ(label_text(expired, "dashboard.expiring.date"), "2025-06-01");
    EXPECT_EQ(label_text(expired, "dashboard.expiring.status"), tr_key("products.expired"));
    EXPECT_EQ(tone_of(expired, "dashboard.expiring.status"), "danger");
    auto* soon = app_->find("dashboard.expiring.1");
    EXPECT_EQ(label_text(soon, "dashboard.expiring.name"), "Detergente 500ml");
    EXPECT_EQ(tone_of(soon, "dashboard.expiring.status"), "accent");
    EXPECT_EQ(app_->find("dashboard.expiring.2"), nullptr);

    // 30 days: 30 points with P0 among them, breakdowns over the same days, the cards unchanged.
    ASSERT_NO_FATAL_FAILURE(press("dashboard.period.30"));
    EXPECT_TRUE(app_->find<QPushButton>("dashboard.period.30")->property("selected").toBool());
    // A colour-mode change builds the screen again on the same period.
    app_->find<QAbstractButton>("shell.color_mode")->click();
    // The order of the conditions matters: chart_values() dereferences the panel, so the chip and
    // idle() are checked first while the widgets are being replaced. A rebuild that fell back to 7
    // days would never reach 30 points and would time out.
    ASSERT_TRUE(wait_until([&] {
        auto* chip = app_->find<QPushButton>("dashboard.period.30");
        return chip && idle() && chart_values("dashboard.panel.trend").size() == 30;
    }));
    settle();
    EXPECT_TRUE(app_->find<QPushButton>("dashboard.period.30")->property("selected").toBool());
    // The rebuild replaced the view, so the earlier pointer must not be used any more.
    v = view();
    const QVariantList month = chart_values("dashboard.panel.trend");
    // This has to stop the test on a wrong size, because a fixed index is read below.
    ASSERT_EQ(month.size(), 30);
    // Thirty days that end on 06-11 start on 05-13. May gives the first 19 points, 0 to 18, so
    // index 19 is 06-01.
    EXPECT_EQ(chart_strings("dashboard.panel.trend", "chart_labels").front(), "2025-05-13");
    EXPECT_EQ(month[19].toDouble(), 50.0);  // 2025-06-01
    // The 135000 of the 7 days plus the 5000 of P0.
    EXPECT_EQ(chart_values("dashboard.panel.payments").front().toDouble(), 140000.0);
    // The cards compare days and weeks, so the chosen period must leave them as they were.
    EXPECT_EQ(label_text(v, "dashboard.kpi.sales.value"), "MT 790,00");
    EXPECT_EQ(label_text(v, "dashboard.kpi.average.change"), "-22% " + tr_key("dashboard.vs_prev_week"));
}

TEST_P(DashboardScreen, ANewShopShowsZerosAndTheEmptyPanel) {
    ASSERT_NO_FATAL_FAILURE(sign_in("admin", tavrin::testing::ADMIN_PIN));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    QWidget* v = view();
    EXPECT_EQ(label_text(v, "dashboard.kpi.sales.value"), "MT 0,00");
    // With nothing sold yesterday there is no base for a percentage, so the caption stands alone
    // in the muted tone.
    EXPECT_EQ(label_text(v, "dashboard.kpi.sales.change"), tr_key("dashboard.vs_yesterday"));
    EXPECT_EQ(tone_of(v, "dashboard.kpi.sales.change"), "muted");
    EXPECT_EQ(label_text(v, "dashboard.kpi.orders.value"), "0");
    // The orders card leaves its comparison out altogether here, unlike the sales card, which
    // keeps the caption.
    EXPECT_EQ(app_->find("dashboard.kpi.orders.change"), nullptr);
    EXPECT_EQ(label_text(v, "dashboard.kpi.average.change"), tr_key("dashboard.vs_prev_week"));
    EXPECT_EQ(label_text(v, "dashboard.kpi.low_stock.value"), "0");
    // The same label is in the danger tone once something is low or expiring.
    EXPECT_EQ(tone_of(v, "dashboard.kpi.low_stock.change"), "muted");
    // One panel with the chips and the empty state; no charts.
    auto* trend = app_->find("dashboard.panel.trend");
    // The panel is searched next, so the test must stop here if it is missing.
    ASSERT_NE(trend, nullptr);
    EXPECT_NE(tavrin::testing::visible_child<QWidget>(trend, "empty_state"), nullptr);
    // The chips stay in the empty panel, so the user can still change the period.
    EXPECT_NE(tavrin::testing::visible_child<QWidget>(trend, "dashboard.period.7"), nullptr);
    EXPECT_EQ(app_->find("dashboard.panel.categories"), nullptr);
    EXPECT_EQ(app_->find("dashboard.panel.payments"), nullptr);
    for (const char* none : {"dashboard.recent.none", "dashboard.low.none", "dashboard.expiring.none"}) {
        EXPECT_EQ(label_text(v, none), tr_key("common.none")) << none;
    }
    EXPECT_EQ(label_text(v, "dashboard.shift"), tr_key("shifts.no_open"));
    EXPECT_EQ(tone_of(v, "dashboard.shift"), "danger");
}

TEST_P(DashboardScreen, QuickActionsFollowThePermissionsAndTheFiguresDoNot) {
    const struct {
        const char* user;
        const char* pin;
        std::vector<const char*> shown;
    } roles[] = {
        {"admin", tavrin::testing::ADMIN_PIN, {"sell", "shifts", "stock", "reports"}},
        {"caixa", tavrin::testing::CASHIER_PIN, {"sell", "shifts"}},
    };
    // The order of the roles matters: the admin's pass writes the history, and the cashier's pass
    // reads the same rows.
    for (const auto& r : roles) {
        SCOPED_TRACE(r.user);
        // Nobody is signed in on the first pass, so there is nothing to sign out of.
        if (app_->state().user) {
            app_->find<tavrin::ui::shell::Shell>("shell")->sign_out();
            ASSERT_TRUE(wait_until([&] { return app_->find("login.user") != nullptr; }));
        }
        ASSERT_NO_FATAL_FAILURE(sign_in(r.user, r.pin));
        if (std::string(r.user) == "admin") write_history();
        ASSERT_NO_FATAL_FAILURE(show_dashboard());
        for (const char* route : {"sell", "shifts", "stock", "reports"}) {
            // The names are compared as std::string, since comparing two const char* would compare
            // addresses.
            const bool expected = std::find_if(r.shown.begin(), r.shown.end(), [&](const char* s) {
                                      return std::string(s) == route;
                                  }) != r.shown.end();
            // Comparing two booleans catches both a missing button and one that the role should
            // not see.
            EXPECT_EQ(app_->find(("dashboard.action." + std::string(route)).c_str()) != nullptr, expected) << route;
        }
        // The sales were recorded under the admin, yet the cashier sees the same total.
        EXPECT_EQ(label_text(view(), "dashboard.kpi.sales.value"), "MT 790,00");
    }
    // A quick action switches the route.
    app_->find<QPushButton>("dashboard.action.shifts")->click();
    // The cashier is the one signed in here; shifts is a route that both roles are offered.
    EXPECT_TRUE(wait_until([&] { return app_->state().current_route == std::optional<std::string>("shifts"); }));
}

TEST_P(DashboardScreen, AFailedRefreshShowsTheErrorAndKeepsTheFigures) {
    ASSERT_NO_FATAL_FAILURE(sign_in("admin", tavrin::testing::ADMIN_PIN));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    write_history();
    ASSERT_NO_FATAL_FAILURE(show_dashboard());
    // With no currency marked as the base, the next refresh cannot work out its figures and fails.
    app_->in_session([](db::Session& s) { s.execute("UPDATE currencies SET is_base = ?", {false}); });
    // press() still returns normally: the view stops being busy after the failure and the cards
    // are still there, so idle() holds.
    ASSERT_NO_FATAL_FAILURE(press("dashboard.period.30"));
    EXPECT_EQ(snack_text(app_->page()), tr_key("common.error"));
    EXPECT_EQ(label_text(view(), "dashboard.kpi.sales.value"), "MT 790,00");
    // A period is taken over only when its refresh succeeds, so both the chart and the selected
    // chip stay at 7 days.
    EXPECT_EQ(chart_values("dashboard.panel.trend").size(), 7);
    EXPECT_TRUE(app_->find<QPushButton>("dashboard.period.7")->property("selected").toBool());
}

TEST_P(DashboardScreen, AChangedFigureFadesInOverItsAnimationAndAnUnchangedOneDoesNot) {
    ASSERT_NO_FATAL_FAILURE(sign_in("admin", tavrin::testing::ADMIN_PIN));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // The first paint of a new shop animates nothing.
    EXPECT_EQ(view()->findChild<QVariantAnimation*>("dashboard.kpi.sales.animation"), nullptr);
    EXPECT_EQ(tavrin::ui::views::kpi_animation_ms(), 180);
    // Held long, so the test sees it running whatever the machine's pace; it never waits for it.
    tavrin::ui::views::set_kpi_animation_ms(60'000);
    write_history();
    // The press refreshes the view in place. show_dashboard() would build a new one, whose first
    // paint animates nothing.
    ASSERT_NO_FATAL_FAILURE(press("dashboard.period.30"));
    // Put back before the checks below, so that one of them failing does not leave the long
    // duration to later tests.
    tavrin::ui::views::set_kpi_animation_ms(180);
    // Every figure changed: sales, orders and low stock, and the average's comparison (none to -22%).
    for (const char* card : {"dashboard.kpi.sales", "dashboard.kpi.orders", "dashboard.kpi.average",
                             "dashboard.kpi.low_stock"}) {
        SCOPED_TRACE(card);
        auto* anim = view()->findChild<QVariantAnimation*>(QString(card) + ".animation");
        ASSERT_NE(anim, nullptr);
        EXPECT_EQ(anim->state(), QAbstractAnimation::Running);
        // The animation ends at 1.0, so a smaller value shows that it is still on its way.
        EXPECT_LT(anim->currentValue().toDouble(), 1.0);
        EXPECT_EQ(anim->easingCurve().type(), QEasingCurve::OutCubic);
        auto* value = tavrin::testing::visible_child<QLabel>(view(), QString(card) + ".value");
        ASSERT_NE(value, nullptr);
        ASSERT_NE(qobject_cast<QGraphicsOpacityEffect*>(value->graphicsEffect()), nullptr);
        // At its end the value paints plainly again.
        anim->setCurrentTime(anim->duration());
        // Jumping to the full duration ends the animation inside that call, without the event
        // loop, so the effect must already be gone here.
        EXPECT_EQ(value->graphicsEffect(), nullptr);
    }
    EXPECT_EQ(label_text(view(), "dashboard.kpi.sales.value"), "MT 790,00");
    // Nothing changed: nothing moves.
    ASSERT_NO_FATAL_FAILURE(press("dashboard.period.7"));
    // Null also means that the finished animation from the step before no longer hangs under the
    // view.
    EXPECT_EQ(view()->findChild<QVariantAnimation*>("dashboard.kpi.sales.animation"), nullptr);
    EXPECT_EQ(tavrin::testing::visible_child<QLabel>(view(), "dashboard.kpi.sales.value")->graphicsEffect(), nullptr);
}

TEST_P(DashboardScreen, ExportsTodaysFigures) {
    ASSERT_NO_FATAL_FAILURE(sign_in("admin", tavrin::testing::ADMIN_PIN));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    app_->find<QAction>("dashboard.export.csv")->trigger();
    // The file is offered some time after the trigger, so the test waits for the picker to have
    // it.
    ASSERT_TRUE(wait_until([&] { return !picker_->saved.empty(); }));
    std::ifstream in(picker_->saved.front());
    std::stringstream text;
    text << in.rdbuf();
    // The trailing comma ties each name to its place in front of a value. The values themselves
    // are not compared.
    for (const char* metric : {"metric,value", "sales_total_base_minor,", "orders_count,", "avg_ticket_minor,",
                               "low_stock_count,", "expiring_count,"}) {
        EXPECT_NE(text.str().find(metric), std::string::npos) << metric;
    }
}

INSTANTIATE_TEST_SUITE_P(AllBackends, DashboardScreen, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
