// The till on a database that refuses every unit of work that writes once, at its COMMIT, as a
// busy server or a cluster refuses the loser of a conflict: each such unit runs again whole.
// Signing in, opening the till and selling leave everything once: the cart panel's tax choices,
// the sale with its line, payment and movement, and each audited action.
#include "support_db/conflicting_engine.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/views/pos_view.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace db = tavrin::db;
using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::views::PosView;

namespace {

std::map<std::string, std::int64_t> audited(AppWindow& app) {
    return app.in_session([](db::Session& s) {
        std::map<std::string, std::int64_t> out;
        for (const db::Row& r : s.query("SELECT action, COUNT(*) FROM audit_logs GROUP BY action")) {
            out[r.get_text(0)] = r.get_int(1);
        }
        return out;
    });
}

std::int64_t count(AppWindow& app, const char* sql) {
    return app.in_session([&](db::Session& s) { return s.query_one(sql)->get_int(0); });
}

}  // namespace

TEST(PosReruns, EveryWriteRunTwiceLeavesTheTillAndItsSaleOnce) {
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.page()->show();
    auto conflicting = std::make_shared<tavrin::testing::ConflictingEngine>(db::get_engine());
    db::use_engine(conflicting);
    const auto audited_before = audited(app);
    const std::int64_t sales_before = count(app, "SELECT COUNT(*) FROM sales");

    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    auto till = [&] { return static_cast<PosView*>(app.page()->findChild<QWidget*>("pos")); };
    ASSERT_TRUE(wait_until([&] { return till() != nullptr && till()->isVisible(); }));
    ASSERT_TRUE(wait_until([&] { return !till()->opening_in_flight(); }));
    settle();
    std::set<std::int64_t> taxes;
    for (const auto& choice : till()->tax_choices()) {
        EXPECT_TRUE(taxes.insert(choice.id).second) << "tax " << choice.name << " listed twice";
    }
    EXPECT_FALSE(taxes.empty());
    app.in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, *app.state().user, 0); });

    QLineEdit* field = till()->search_field();
    field->setText("6001001");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.size() == 1; }));
    settle();
    QTest::keyClick(app.page(), Qt::Key_F12);  // quick cash: the whole total in cash
    ASSERT_TRUE(wait_until([&] { return app.state().cart.lines.empty() && !till()->sale_printing(); }));

    EXPECT_GT(conflicting->refused(), 0);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM sales"), sales_before + 1);
    const std::string newest = "(SELECT MAX(id) FROM sales)";
    EXPECT_EQ(count(app, ("SELECT COUNT(*) FROM sale_lines WHERE sale_id = " + newest).c_str()), 1);
    EXPECT_EQ(count(app, ("SELECT COUNT(*) FROM payments WHERE sale_id = " + newest).c_str()), 1);
    EXPECT_EQ(count(app, ("SELECT COUNT(*) FROM stock_movements WHERE reference_id = (SELECT public_id FROM sales "
                          "WHERE id = " + newest + ")").c_str()),
              1);
    // Each action done once is audited once.
    for (const auto& [action, n] : audited(app)) {
        const auto was = audited_before.find(action);
        EXPECT_LE(n - (was == audited_before.end() ? 0 : was->second), 1) << action;
    }
    db::reset_engine();
}
