// The till on a database server that stops answering (through a relay that stops forwarding
// after the till is open): a scan, a tile tap and a chip tap, a payment, quick cash and the
// checkout's opening read, and a sign-in each wait off the event loop, so the window keeps
// painting, and end with the message that the server does not answer; a second press meanwhile
// starts no second sale, and the sign-in's footer no longer says the server is connected. And
// the adds that now wait for their reads keep their order: two tiles tapped back to back add two
// lines in the order tapped. A payment whose COMMIT got no answer is stored once and shown done,
// and a till on the next node of its setting says so below its screen.
#include "tavrin/db/db_config.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/views/pos_checkout.hpp"
#include "tavrin/ui/views/pos_view.hpp"

#include "support_db/stalling_relay.hpp"
#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace db = tavrin::db;
using tavrin::testing::AppWindow;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;
using tavrin::ui::views::PosView;

namespace {

PosView* till(AppWindow& app) { return static_cast<PosView*>(app.page()->findChild<QWidget*>("pos")); }

QString last_snack(AppWindow& app) {
    auto bars = app.page()->findChildren<QLabel*>("snack");
    return bars.isEmpty() ? QString() : bars.back()->text();
}

void open_till(AppWindow& app) {
    app.start();
    app.page()->resize(1280, 800);
    app.page()->show();
    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return till(app) != nullptr && till(app)->isVisible(); }));
    settle();
}

// A left click at the middle of the named control, with no wait after it.
void click(AppWindow& app, const char* name) {
    QWidget* w = tavrin::testing::visible_child<QWidget>(app.page(), name);
    ASSERT_NE(w, nullptr) << name;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// The longest time the event loop went without running a 20 ms timer, from `act` until `done`.
std::chrono::milliseconds longest_silence(const std::function<void()>& act, const std::function<bool()>& done,
                                          bool& ended) {
    QElapsedTimer since_tick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, since_tick.elapsed());
        since_tick.restart();
    });
    ticker.start();
    since_tick.start();
    act();
    ended = wait_until(done, std::chrono::seconds(30));
    longest = std::max(longest, since_tick.elapsed());
    return std::chrono::milliseconds(longest);
}

// The running window's connections go through `relay` from here on.
void through(tavrin::testing::StallingRelay& relay, db::DatabaseConfig cfg) {
    cfg.host = "127.0.0.1";
    cfg.port = relay.port();
    tavrin::services::runtime::configure_and_connect(cfg, false);
}

std::int64_t sales_stored(AppWindow& app) {
    return app.in_session([](db::Session& s) {
        return s.query_one("SELECT COUNT(*) FROM sales WHERE status <> 'held'")->get_int(0);
    });
}

void wait_for_idle_workers() {
    ASSERT_TRUE(wait_until([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; },
                           std::chrono::seconds(60)));
}

// Scans one product, opens the checkout and tenders the total in cash: the pay button is next.
// Earlier messages are renamed, so last_snack sees only those of the payment.
void scan_and_tender(AppWindow& app) {
    QLineEdit* field = till(app)->search_field();
    field->setText("6001001");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1; }));
    settle();
    click(app, "pos.checkout");
    ASSERT_TRUE(wait_until([&] { return tavrin::testing::visible_child<QWidget>(app.page(), "checkout.pay"); }))
        << last_snack(app).toStdString();
    auto* amount = tavrin::testing::visible_child<QLineEdit>(app.page(), "checkout.amount");
    ASSERT_NE(amount, nullptr);
    QTest::keyClick(amount, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return tavrin::testing::visible_child<QWidget>(app.page(), "checkout.paid"); }));
    for (auto* bar : app.page()->findChildren<QLabel*>("snack")) bar->setObjectName("snack.old");
}

}  // namespace

TEST(PosStalledServer, AScanATileAndAChipWaitOffTheLoopAndEndWithTheMessage) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("2"));
    AppWindow app(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    ASSERT_FALSE(till(app)->shown_product_ids().empty());
    const QString tile = QString("pos.tile.%1").arg(till(app)->shown_product_ids().front());

    // The running till's connections go through the relay from here on.
    db::DatabaseConfig cfg = db::load_db_config();
    ASSERT_FALSE(cfg.is_sqlite());
    tavrin::testing::StallingRelay relay(cfg.host, cfg.port);
    cfg.host = "127.0.0.1";
    cfg.port = relay.port();
    tavrin::services::runtime::configure_and_connect(cfg, false);
    relay.stall();

    QLineEdit* field = till(app)->search_field();
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"scan", [&] {
             field->setText("6001001");
             QTest::keyClick(field, Qt::Key_Return);
         }},
        {"tile", [&] { click(app, tile.toUtf8().constData()); }},
        {"chip", [&] { click(app, "pos.chip.none"); }},
    };
    const QString no_answer = tr_key("errors.db_no_answer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto* bar : app.page()->findChildren<QLabel*>("snack")) bar->setObjectName("snack.old");
        bool ended = false;
        const auto silence = longest_silence(c.act, [&] { return last_snack(app) == no_answer; }, ended);
        EXPECT_TRUE(ended) << last_snack(app).toStdString();
        // The read waits a timeout of 2 s or more; the window answers all along.
        EXPECT_LT(silence, std::chrono::milliseconds(1000));
        EXPECT_TRUE(app.state().cart.lines.empty());
        EXPECT_TRUE(till(app)->isEnabled());
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
}

TEST(PosStalledServer, PayingWaitsOffTheLoopStartsOneSaleAtMostAndEndsWithTheMessage) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("2"));
    AppWindow app(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    db::DatabaseConfig direct = db::load_db_config();
    ASSERT_FALSE(direct.is_sqlite());
    app.in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 0); });
    const std::int64_t before = sales_stored(app);
    tavrin::testing::StallingRelay relay(direct.host, direct.port);
    through(relay, direct);

    // A line in the cart and the payment page open with a cash tender, while the server answers.
    QLineEdit* field = till(app)->search_field();
    field->setText("6001001");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1; }));
    settle();
    click(app, "pos.checkout");
    ASSERT_TRUE(wait_until([&] { return tavrin::testing::visible_child<QWidget>(app.page(), "checkout.pay"); }))
        << last_snack(app).toStdString();
    auto* amount = tavrin::testing::visible_child<QLineEdit>(app.page(), "checkout.amount");
    ASSERT_NE(amount, nullptr);
    QTest::keyClick(amount, Qt::Key_Return);  // the whole total as the first tender
    ASSERT_TRUE(wait_until([&] { return tavrin::testing::visible_child<QWidget>(app.page(), "checkout.paid"); }));
    relay.stall();

    struct Case {
        const char* what;
        std::function<void()> act;  // pressed twice: the second press while the first waits
    };
    const std::vector<Case> cases = {
        {"pay", [&] {
             click(app, "checkout.pay");
             click(app, "checkout.pay");
         }},
        {"quick cash", [&] {
             QTest::keyClick(app.page(), Qt::Key_F12);
             QTest::keyClick(app.page(), Qt::Key_F12);
         }},
        {"checkout", [&] {
             QTest::keyClick(app.page(), Qt::Key_F11);
             QTest::keyClick(app.page(), Qt::Key_F11);
         }},
    };
    const QString no_answer = tr_key("errors.db_no_answer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto* bar : app.page()->findChildren<QLabel*>("snack")) bar->setObjectName("snack.old");
        bool ended = false;
        bool busy_meanwhile = false;
        const auto silence = longest_silence(
            [&] {
                c.act();
                busy_meanwhile = till(app)->sale_printing();
            },
            [&] { return last_snack(app) == no_answer; }, ended);
        EXPECT_TRUE(ended) << last_snack(app).toStdString();
        EXPECT_LT(silence, std::chrono::milliseconds(1000));
        EXPECT_TRUE(busy_meanwhile) << "the till is locked while the sale is on its way";
        EXPECT_FALSE(till(app)->sale_printing());
        // Nothing was paid: the cart is kept for another try.
        EXPECT_EQ(app.state().cart.lines.size(), 1u);
        // Away from the page for the next case; the payment page never opened on the stalled read.
        while (auto* back = tavrin::testing::visible_child<QAbstractButton>(app.page(), "subpage.back")) {
            back->click();
            settle();
        }
        EXPECT_EQ(tavrin::testing::visible_child<QWidget>(app.page(), "checkout.pay"), nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
    tavrin::services::runtime::configure_and_connect(direct, false);
    EXPECT_EQ(sales_stored(app), before) << "no sale reached the server";
}

// A payment whose COMMIT got no answer (the link cut at it) is looked up by the sale's public id
// before it is tried again: the till shows the sale done, with its receipt, and the server holds
// it once, whether it had committed it or never got the COMMIT.
TEST(PosStalledServer, APaymentWhoseCommitGotNoAnswerIsStoredOnceAndShownDone) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("2"));
    AppWindow app(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    db::DatabaseConfig direct = db::load_db_config();
    ASSERT_FALSE(direct.is_sqlite());
    app.in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 0); });
    tavrin::testing::StallingRelay relay(direct.host, direct.port);
    through(relay, direct);
    using AtCommit = tavrin::testing::StallingRelay::AtCommit;
    int cut = 0;
    for (const AtCommit at : {AtCommit::drop_answer, AtCommit::drop_commit}) {
        SCOPED_TRACE(at == AtCommit::drop_answer ? "answer lost" : "commit lost");
        const std::int64_t before = sales_stored(app);
        ASSERT_NO_FATAL_FAILURE(scan_and_tender(app));
        relay.at_next_commit(at);
        click(app, "checkout.pay");
        ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty() && !till(app)->sale_printing(); },
                               std::chrono::seconds(30)))
            << last_snack(app).toStdString();
        EXPECT_EQ(relay.commits_cut(), ++cut) << "the link was cut at the sale's COMMIT";
        EXPECT_EQ(sales_stored(app), before + 1);
        EXPECT_NE(last_snack(app), tr_key("errors.db_no_answer"));
        ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
    }
    tavrin::services::runtime::configure_and_connect(direct, false);
}

// A payment whose COMMIT got no answer, with the server then silent for every look-up, fails;
// paid again once the server answers, the same cart is looked up under the same public id and
// shown done, stored once. A cart changed after such a failure is another sale.
TEST(PosStalledServer, APaymentLeftUnknownIsLookedUpWhenTheSameCartIsPaidAgain) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("2"));
    AppWindow app(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    db::DatabaseConfig direct = db::load_db_config();
    ASSERT_FALSE(direct.is_sqlite());
    app.in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 0); });
    tavrin::testing::StallingRelay relay(direct.host, direct.port);
    through(relay, direct);
    using AtCommit = tavrin::testing::StallingRelay::AtCommit;
    struct Case {
        const char* name;
        bool change_cart;          // the cart is changed between the failure and the next press
        std::int64_t more_stored;  // sales stored in all by the two presses
    };
    for (const Case c : {Case{"same cart", false, 1}, Case{"changed cart", true, 2}}) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = sales_stored(app);
        ASSERT_NO_FATAL_FAILURE(scan_and_tender(app));
        relay.at_next_commit(AtCommit::drop_answer, true);
        click(app, "checkout.pay");
        ASSERT_TRUE(wait_until([&] { return !last_snack(app).isEmpty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(app.state().cart.lines.size(), 1U) << "the failed payment keeps its cart";
        ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
        relay.resume();
        EXPECT_EQ(sales_stored(app), before + 1) << "the COMMIT whose answer was lost went through";
        // A change the totals do not see; any other change of the cart counts the same.
        if (c.change_cart) app.state().cart.note = "second thoughts";
        for (auto* bar : app.page()->findChildren<QLabel*>("snack")) bar->setObjectName("snack.old");
        click(app, "checkout.pay");
        ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty() && !till(app)->sale_printing(); },
                               std::chrono::seconds(30)))
            << last_snack(app).toStdString();
        EXPECT_EQ(sales_stored(app), before + c.more_stored);
        EXPECT_NE(last_snack(app), tr_key("errors.db_no_answer"));
        ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
    }
    tavrin::services::runtime::configure_and_connect(direct, false);
}

// A till whose server node does not answer works through the next node of its setting, and the
// line below its screen says which; a setting on one node again takes the line away.
// The same item scanned twice while the server is slow: the second scan's digits are in the
// field when the first one's answer comes back, its Enter a moment later. Both count: the first
// answer leaves the field to the next scan instead of emptying it under the coming Enter.
TEST(PosStalledServer, TheSameCodeScannedAgainWhileTheFirstIsLookedUpCountsTwice) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    AppWindow app(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    db::DatabaseConfig direct = db::load_db_config();
    tavrin::testing::StallingRelay relay(direct.host, direct.port);
    through(relay, direct);
    ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
    app.state().cart.lines.clear();
    QLineEdit* field = till(app)->search_field();
    const auto pieces = [&] {
        std::int64_t n = 0;
        for (const auto& l : app.state().cart.lines) n += l.qty;
        return n;
    };
    relay.stall();
    QTest::keyClicks(field, "6001001");
    QTest::keyClick(field, Qt::Key_Return);  // looked up on the stalled server
    QTest::keyClicks(field, "6001001");      // the same item again, its Enter not yet read
    relay.resume();
    ASSERT_TRUE(wait_until([&] { return pieces() == 1; }));
    ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
    EXPECT_EQ(field->text(), "6001001");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] { return pieces() == 2; })) << pieces();
    ASSERT_EQ(app.state().cart.lines.size(), 1U);
    EXPECT_TRUE(wait_until([&] { return field->text().isEmpty(); }));
}

TEST(PosStalledServer, ATillOnTheNextNodeSaysWhichBelowItsScreen) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    AppWindow app(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    auto* notice = app.page()->findChild<QLabel*>("shell.node_notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisible());
    db::DatabaseConfig direct = db::load_db_config();
    ASSERT_FALSE(direct.is_sqlite());
    const std::string live = direct.host + ":" + std::to_string(direct.port);
    // Port 1 on the loopback refuses at once: a node that is down.
    db::DatabaseConfig nodes = direct;
    nodes.host = "127.0.0.1:1, " + live;
    tavrin::services::runtime::configure_and_connect(nodes, false);

    QLineEdit* field = till(app)->search_field();
    field->setText("6001001");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1; })) << last_snack(app).toStdString();
    const QString said =
        QString::fromStdString(tavrin::i18n::t("common.db_node_moved", {{"from", "127.0.0.1:1"}, {"to", live}}));
    EXPECT_TRUE(wait_until([&] { return notice->isVisible() && notice->text() == said; })) << notice->text().toStdString();
    ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());

    tavrin::services::runtime::configure_and_connect(direct, false);
    EXPECT_TRUE(wait_until([&] { return !notice->isVisible(); }));
}

TEST(PosStalledServer, ASignInWaitsOffTheLoopAndTheFooterSaysTheServerDoesNotAnswer) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("2"));
    AppWindow app(DbBackend::mysql);
    app.start();
    app.page()->resize(1280, 800);
    app.page()->show();
    auto* status = app.find<QLabel>("login.db_status");
    ASSERT_NE(status, nullptr);
    const QString connected = status->text();
    EXPECT_EQ(status->property("tone").toString(), "success");
    db::DatabaseConfig direct = db::load_db_config();
    tavrin::testing::StallingRelay relay(direct.host, direct.port);
    through(relay, direct);
    relay.stall();

    auto* user = app.find<QComboBox>("login.user");
    ASSERT_NE(user, nullptr);
    user->setCurrentIndex(user->findData("caixa"));
    ASSERT_GE(user->currentIndex(), 0);
    app.find<QLineEdit>("login.pin")->setText(tavrin::testing::CASHIER_PIN);
    auto* error = app.page()->findChild<QLabel*>("login.error_text");
    ASSERT_NE(error, nullptr);
    bool ended = false;
    const auto silence = longest_silence([&] { app.find<QAbstractButton>("login.submit")->click(); },
                                         [&] { return error->isVisible() && !error->text().isEmpty(); }, ended);
    EXPECT_TRUE(ended);
    EXPECT_LT(silence, std::chrono::milliseconds(1000));
    EXPECT_EQ(error->text(), tr_key("errors.db_no_answer"));
    EXPECT_FALSE(app.state().user.has_value());
    EXPECT_NE(status->text(), connected);
    EXPECT_EQ(status->property("tone").toString(), "danger") << status->text().toStdString();
    EXPECT_TRUE(app.find<QAbstractButton>("login.submit")->isEnabled()) << "another try can be made";
    ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());

    // The server answers again: the next sign-in goes through and the footer is right again.
    tavrin::services::runtime::configure_and_connect(direct, false);
    app.find<QLineEdit>("login.pin")->setText(tavrin::testing::CASHIER_PIN);
    app.find<QAbstractButton>("login.submit")->click();
    EXPECT_TRUE(wait_until([&] { return app.state().user.has_value(); }, std::chrono::seconds(20)));
}

// A till opened while the server does not answer is built and shown at once, as the shell opens
// its route and as a till on its own: its opening and its first page wait off the loop, which keeps
// turning (a 20 ms timer kept firing all the while) until both give up, and the till is still there
// to work with.
TEST(PosStalledServer, ATillOpenedOnAStalledServerKeepsTheLoopTurning) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    // A read waits this long before it gives up: far longer than any pause the loop may take.
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("5"));
    AppWindow app(DbBackend::mysql);
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    // Away from the till while the server answers, so the route is opened afresh below.
    app.state().navigate("shifts");
    ASSERT_TRUE(wait_until([&] {
        for (QWidget* w : app.page()->findChildren<QWidget*>()) {
            if (w->property("route").toString() == "shifts" && w->isVisible()) return till(app) == nullptr;
        }
        return false;
    }));
    settle();
    db::DatabaseConfig direct = db::load_db_config();
    ASSERT_FALSE(direct.is_sqlite());
    tavrin::testing::StallingRelay relay(direct.host, direct.port);
    through(relay, direct);
    relay.stall();

    std::unique_ptr<QWidget> own_host;
    struct Case {
        const char* what;
        std::function<void()> open;
        std::function<PosView*()> till;  // the till opened, once it is there
    };
    const std::vector<Case> cases = {
        {"the route", [&] { app.state().navigate("sell"); }, [&] { return till(app); }},
        {"a till on its own",
         [&] {
             own_host.reset(tavrin::ui::views::build_pos_view(app.page(), app.state()));
             own_host->resize(1280, 800);
             own_host->show();
         },
         [&] { return own_host->findChild<PosView*>("pos"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QPointer<PosView> pos;
        int ticks_while_opening = 0;
        QTimer counter;
        counter.setInterval(20);
        QObject::connect(&counter, &QTimer::timeout, [&] {
            if (pos && (pos->opening_in_flight() || pos->catalog_read_in_flight())) ++ticks_while_opening;
        });
        counter.start();
        QElapsedTimer reading;
        bool ended = false;
        const auto silence = longest_silence(
            [&] {
                c.open();
                reading.start();
            },
            [&] {
                if (!pos) pos = c.till();
                return pos && !pos->opening_in_flight() && !pos->catalog_read_in_flight();
            },
            ended);
        ASSERT_FALSE(pos.isNull());
        EXPECT_TRUE(ended);
        // The reads waited for the server's timeout, and the loop never stopped for as long as one
        // second meanwhile.
        EXPECT_GE(reading.elapsed(), 4000);
        EXPECT_LT(silence, std::chrono::milliseconds(1000));
        EXPECT_GT(ticks_while_opening, 20);
        EXPECT_TRUE(pos->isEnabled());
        EXPECT_NE(pos->findChild<QWidget*>("pos.catalog_error"), nullptr);
        ASSERT_NO_FATAL_FAILURE(wait_for_idle_workers());
    }
    own_host.reset();
    tavrin::services::runtime::configure_and_connect(direct, false);
}

// Tiles tapped faster than their prices are read add their lines in the order tapped, each
// once, and a tap on the first again joins its line.
class PosQueuedAdds : public ::testing::TestWithParam<DbBackend> {};

TEST_P(PosQueuedAdds, TilesTappedBackToBackAddInTheOrderTapped) {
    TAVRIN_REQUIRE_DB_BACKEND(GetParam());
    AppWindow app(GetParam());
    ASSERT_NO_FATAL_FAILURE(open_till(app));
    const std::vector<std::int64_t> shown = till(app)->shown_product_ids();
    ASSERT_GE(shown.size(), 3u);
    // Products sold by the piece: a weighed one would ask for its weight.
    std::vector<std::int64_t> pieces;
    for (std::int64_t id : shown) {
        const auto* item = till(app)->catalog().find(id);
        if (item && item->sold_by != "weight" && !item->expiry_date) pieces.push_back(id);
    }
    ASSERT_GE(pieces.size(), 2u);
    const std::vector<std::int64_t> taps = {pieces[1], pieces[0], pieces[1]};
    for (std::int64_t id : taps) {
        ASSERT_NO_FATAL_FAILURE(click(app, QString("pos.tile.%1").arg(id).toUtf8().constData()));
    }
    settle();
    ASSERT_TRUE(wait_until([&] {
        std::int64_t n = 0;
        for (const auto& l : app.state().cart.lines) n += l.qty;
        return n == 3;
    }));
    const auto& lines = app.state().cart.lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].product_id, pieces[1]);
    EXPECT_EQ(lines[0].qty, 2);
    EXPECT_EQ(lines[1].product_id, pieces[0]);
    EXPECT_EQ(lines[1].qty, 1);
    // The rows and the totals follow.
    EXPECT_NE(app.page()->findChild<QWidget*>("pos.line.1"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, PosQueuedAdds, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());
