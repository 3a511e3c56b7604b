// The returns pages on a demo database: the open shift's returnable sales, a partial return with
// and without restock, the refusals and their messages, a void with its reason and its note on
// the printer, and the approving supervisor in the audit entries.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/pos_checkout_core.hpp"
#include "tavrin/ui/views/pos_returns.hpp"

#include "tavrin/ui/checkout_fixture.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QTest>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace views = tavrin::ui::views;
namespace sales = tavrin::services::sales;
namespace printing = tavrin::services::printing;
namespace db = tavrin::db;
using tavrin::testing::CapturingPrinter;
using tavrin::testing::clear_snack;
using tavrin::testing::settle;
using tavrin::testing::snack_text;
using tavrin::testing::TillSetup;
using tavrin::testing::visible_child;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

struct Sold {
    std::int64_t id;
    std::string number;
    std::vector<std::int64_t> line_ids;
};

// Sells the fixture's cart for cash, then reads the stored sale back, because the number and the
// line ids are taken from the database rows and not from the result of finalize_sale.
Sold sell(TillSetup& till) {
    till.fill_cart();
    const std::vector<sales::Tender> tenders{{"cash", 10000, std::nullopt, std::nullopt}};
    const auto r = views::finalize_sale(till.app.page(), till.app.state(), tenders);
    Sold s{r.sale_id, {}, {}};
    till.app.in_session([&](db::Session& session) {
        const auto sale = *sales::get_sale(session, till.user.organization_id, r.sale_id);
        s.number = sale.sale.get_text("number");
        for (const auto& l : sale.lines) s.line_ids.push_back(l.id());
    });
    return s;
}

// Read from the database on each call, so the checks see what was stored and not what a page still
// shows.
std::string status_of(TillSetup& till, std::int64_t sale_id) {
    return till.app.in_session([&](db::Session& s) {
        return sales::get_sale(s, till.user.organization_id, sale_id)->sale.get_text("status");
    });
}

// Stock at the till user's own location, the one the sales and returns here move.
std::int64_t qty_of(TillSetup& till, std::int64_t product_id) {
    return till.app.in_session(
        [&](db::Session& s) { return tavrin::services::stock::get_qty(s, till.user.location_id, product_id); });
}

// A copy of the cashier with another name and role, passed to the pages as the approver. The
// signed-in user is left as it is, so the page still goes by the cashier's rights; become_manager
// is the helper that changes those.
tavrin::domain::SessionUser supervisor(TillSetup& till) {
    auto u = till.user;
    u.username = "gerente";
    u.role_code = "manager";
    return u;
}

// Each quantity field is named after its sale line's id. The result is null when no such field is
// visible, which the tests also use to tell that the page has closed.
QLineEdit* qty_field(TillSetup& till, std::int64_t line_id) {
    return visible_child<QLineEdit>(till.host.get(), QString("returns.qty.%1").arg(line_id));
}

// Clicks a visible button and lets the page settle. A failed ASSERT leaves only this helper, not
// the calling test, and it requires the void return type.
void press(TillSetup& till, const char* name) {
    auto* b = visible_child<QAbstractButton>(till.host.get(), name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
    settle();
}

// Counts the cards that are not hidden within the host. isVisibleTo gives the right answer even if
// the host itself is not on the screen, and it leaves out cards of a page that is hidden but not
// yet deleted.
int cards(TillSetup& till) {
    int n = 0;
    for (auto* c : till.host->findChildren<QWidget*>("sale_action_card"))
        if (c->isVisibleTo(till.host.get())) ++n;
    return n;
}

}  // namespace

// Takes the first sale from completed through partially refunded to refunded, while the second
// stays untouched as the control for the list and the search.
TEST(Returns, CashierReturnsPartOfASaleWithoutVoidRights) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    const Sold first = sell(till);
    const Sold second = sell(till);
    // Taken after both sales, so from here on only returns can move this figure.
    const std::int64_t after_sales = qty_of(till, till.products[0].id);

    views::show_returns_dialog(till.app.page(), till.app.state(), till.host.get(), supervisor(till));
    settle();
    EXPECT_EQ(cards(till), 2);

    views::show_sale_return_detail(till.app.page(), till.app.state(), first.id, till.host.get(), supervisor(till));
    settle();
    // The cashier's own rights hold: no void.
    EXPECT_EQ(visible_child(till.host.get(), "returns.void"), nullptr);
    EXPECT_EQ(visible_child(till.host.get(), "returns.void_reason"), nullptr);
    ASSERT_NE(qty_field(till, first.line_ids[0]), nullptr);
    EXPECT_EQ(qty_field(till, first.line_ids[0])->text(), "2");

    // Fields that are no whole number count as 0.
    qty_field(till, first.line_ids[0])->setText("1,5");
    qty_field(till, first.line_ids[1])->setText("abc");
    // "1,5" and "abc" both count as 0, so there is nothing to return and the page asks for a
    // quantity.
    press(till, "returns.confirm");
    EXPECT_EQ(snack_text(till.app.page()), tr_key("pos.return_qty_required"));
    // Two were sold, so 3 is one too many. The refusal must leave the sale completed, as checked
    // below.
    qty_field(till, first.line_ids[0])->setText("3");
    qty_field(till, first.line_ids[1])->setText("0");
    clear_snack(till.app.page());
    press(till, "returns.confirm");
    EXPECT_EQ(snack_text(till.app.page()), tr_key("pos.return_qty_exceeds"));
    EXPECT_EQ(status_of(till, first.id), "completed");

    // One of two back on the shelf.
    qty_field(till, first.line_ids[0])->setText("1");
    clear_snack(till.app.page());
    press(till, "returns.confirm");
    EXPECT_EQ(snack_text(till.app.page()), tr_key("pos.return_done"));  // no printer named
    EXPECT_EQ(status_of(till, first.id), "partially_refunded");
    // Two were sold and one came back, so the stock is exactly one above the level after the
    // sales.
    EXPECT_EQ(qty_of(till, till.products[0].id), after_sales + 1);
    EXPECT_NE(visible_child(till.host.get(), "returns.list"), nullptr);  // back on the list
    // The audit detail names the approver passed to the page, while the cashier stays signed in.
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.refund' AND detail LIKE ?",
                         {std::string("%approved_by:gerente%")}),
              1);

    // The rest without restock: refunded, the shelf unchanged.
    views::show_sale_return_detail(till.app.page(), till.app.state(), first.id, till.host.get());
    settle();
    // The field starts with what is still returnable: 2 sold less 1 returned is 1. The other line
    // still has its whole quantity, so confirming without edits returns the rest of the sale.
    EXPECT_EQ(qty_field(till, first.line_ids[0])->text(), "1");
    // Restocking is on when the page opens, as the first return showed; this click turns it off.
    visible_child<QAbstractButton>(till.host.get(), "returns.restock")->click();
    press(till, "returns.confirm");
    EXPECT_EQ(status_of(till, first.id), "refunded");
    EXPECT_EQ(qty_of(till, till.products[0].id), after_sales + 1);

    // A fully returned sale is gone from the search; nothing is left to open.
    auto* query = visible_child<QLineEdit>(till.host.get(), "returns.query");
    query->setText(QString::fromStdString(" " + first.number + " "));
    press(till, "returns.search");
    EXPECT_EQ(cards(till), 0);
    EXPECT_NE(visible_child(till.host.get(), "returns.none"), nullptr);
    // The second sale is found the same way, so the empty result before it was due to the first
    // sale's status and not to a broken search.
    query->setText(QString::fromStdString(second.number));
    press(till, "returns.search");
    EXPECT_EQ(cards(till), 1);
    clear_snack(till.app.page());
    // Opening the page by id is refused too, so a stale id cannot get round the list.
    views::show_sale_return_detail(till.app.page(), till.app.state(), first.id, till.host.get());
    EXPECT_EQ(snack_text(till.app.page()), tr_key("pos.return_sale_unavailable"));
}

// Enter in a quantity confirms the return as the button does.
TEST(Returns, EnterInAQuantityConfirms) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    const Sold sold = sell(till);
    views::show_sale_return_detail(till.app.page(), till.app.state(), sold.id, till.host.get(), supervisor(till));
    settle();
    QLineEdit* field = qty_field(till, sold.line_ids[0]);
    ASSERT_NE(field, nullptr);
    // With this line at 0 and the other at 1 of 2, the sale ends up partially refunded, a status
    // that only a confirmed return produces here.
    qty_field(till, sold.line_ids[1])->setText("0");
    field->setText("1");
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return status_of(till, sold.id) == "partially_refunded"; }));
    // Waited for separately, since the page may close a little after the status is stored.
    EXPECT_TRUE(wait_until([&] { return qty_field(till, sold.line_ids[0]) == nullptr; }));  // the page closed
}

// The stored manager takes over the till's signed-in state (the services read the actor's row).
static void become_manager(TillSetup& till) {
    // Read without a check, so the demo database must hold a user named gerente.
    const std::int64_t id = till.app.in_session([](db::Session& s) {
        return s.query_one("SELECT id FROM users WHERE username = ?", {std::string("gerente")})->get_int(std::size_t{0});
    });
    till.app.state().user->id = id;
    till.app.state().user->role_code = "manager";
    // Drops any permission set of the cashier's, so that the manager role decides.
    till.app.state().user->permissions.reset();
    till.app.state().user->username = "gerente";
    // The helpers and direct service calls use till.user, so it must match the new signed-in user.
    till.user = *till.app.state().user;
}

// Voids one sale whole, first without and then with a reason, and then tries the same on a sale
// that already has a return.
TEST(Returns, ManagerVoidsWithAReasonAndTheNoteReachesThePrinter) {
    // Declared before the till, so it is destroyed after it and stays reachable until the till is
    // gone.
    CapturingPrinter printer;
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    const Sold sale = sell(till);
    const Sold partly = sell(till);
    const std::int64_t after_sales = qty_of(till, till.products[1].id);
    // Set only after both sales, so the single job counted below comes from the void.
    till.set(printing::K_PRINTER, printer.address());
    // The manager signs in on the same till.
    become_manager(till);

    views::show_sale_return_detail(till.app.page(), till.app.state(), sale.id, till.host.get());
    settle();
    ASSERT_NE(visible_child(till.host.get(), "returns.void"), nullptr);
    press(till, "returns.void");
    EXPECT_EQ(snack_text(till.app.page()), tr_key("pos.void_reason_required"));
    // The outer spaces must not reach the database: the query below looks for 'wrong customer'
    // exactly.
    visible_child<QLineEdit>(till.host.get(), "returns.void_reason")->setText("  wrong customer ");
    press(till, "returns.void");
    EXPECT_EQ(status_of(till, sale.id), "voided");
    // Voiding puts the sold goods back; each sale took one of products[1].
    EXPECT_EQ(qty_of(till, till.products[1].id), after_sales + 1);
    // The note is printed apart from the void, so the jobs are read only once the message reports
    // it as printed.
    ASSERT_TRUE(wait_until([&] { return snack_text(till.app.page()) == tr_key("pos.void_done_printed"); }));
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_NE(printer.jobs()[0].find(sale.number), std::string::npos);
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM sales WHERE id = ? AND void_reason = 'wrong customer'", {sale.id}), 1);

    // A partly returned sale cannot be voided.
    till.app.in_session([&](db::Session& s) {
        // Returned through the service, so the page below opens on a sale that already has one of
        // its two units back.
        sales::refund_sale(s, till.user, partly.id, {{partly.line_ids[0], 1}}, true);
    });
    views::show_sale_return_detail(till.app.page(), till.app.state(), partly.id, till.host.get());
    settle();
    visible_child<QLineEdit>(till.host.get(), "returns.void_reason")->setText("late");
    clear_snack(till.app.page());
    // The page still offers the void for such a sale; it is refused on the press and the status
    // does not change.
    press(till, "returns.void");
    EXPECT_EQ(snack_text(till.app.page()), tr_key("pos.return_sale_unavailable"));
    EXPECT_EQ(status_of(till, partly.id), "partially_refunded");
    // The return value tells whether the note went to a printer, and here the capturing one is
    // still set.
    EXPECT_TRUE(views::print_return_note(till.app.page(), till.app.state(), partly.id, "return"));
    till.set(printing::K_PRINTER, "");
    EXPECT_FALSE(views::print_return_note(till.app.page(), till.app.state(), partly.id, "return"));
}

// The list is read again after every return and void made from it, so a sale no longer
// returnable offers nothing; the cash-sale document is offered only to a user with its right,
// and a cashier sees why instead.
TEST(Returns, TheListIsReadAgainAfterEachReturnOrVoidAndOffersDocumentsByRight) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    const Sold first = sell(till);
    sell(till);
    sell(till);
    // Counts the visible buttons of one name over all the cards, so a right can be checked for the
    // whole list at once.
    auto offered = [&](const char* name) {
        int n = 0;
        for (auto* b : till.host->findChildren<QAbstractButton*>(name))
            if (b->isVisibleTo(till.host.get())) ++n;
        return n;
    };
    // Opens the return page from the card of the given sale and reports whether there was such a
    // card. It returns straight after the click, because the click changes the page and the cards
    // found before it may no longer be valid.
    auto open_card = [&](std::int64_t sale_id) {
        for (auto* card : till.host->findChildren<QWidget*>("sale_action_card")) {
            if (!card->isVisibleTo(till.host.get()) || card->property("sale_id").toLongLong() != sale_id) continue;
            card->findChild<QAbstractButton*>("returns.open")->click();
            settle();
            return true;
        }
        return false;
    };

    // The cashier: every sale offers its return, none the document; the reason shows once.
    views::show_returns_dialog(till.app.page(), till.app.state(), till.host.get(), supervisor(till));
    settle();
    // The search's example is a number of the shop's own series, not a made-up one.
    const std::string example = till.app.in_session([&](db::Session& s) {
        // Compared with the search field's example below, so no sale may be made in between: it
        // would move the series on.
        return tavrin::services::documents::peek_next_number(s, till.user.organization_id, sales::SERIES_SALE);
    });
    auto* query = visible_child<QLineEdit>(till.host.get(), "returns.query");
    ASSERT_NE(query, nullptr);
    // The example may be filled in after the list has opened, hence the wait.
    EXPECT_TRUE(wait_until([&] { return query->placeholderText() == QString::fromStdString("ex. " + example); }))
        << query->placeholderText().toStdString();
    // Equal length shows that the example has the form of a number really given to a sale.
    EXPECT_EQ(example.size(), first.number.size());
    EXPECT_EQ(cards(till), 3);
    EXPECT_EQ(offered("returns.open"), 3);
    EXPECT_EQ(offered("returns.cash_doc"), 0);
    ASSERT_NE(visible_child(till.host.get(), "cashdoc.denied"), nullptr);
    ASSERT_TRUE(open_card(first.id));
    press(till, "returns.confirm");  // everything, restocked
    EXPECT_EQ(status_of(till, first.id), "refunded");
    // Three sales less the one returned in full leaves two.
    ASSERT_TRUE(wait_until([&] { return cards(till) == 2; })) << cards(till);
    EXPECT_FALSE(open_card(first.id));

    // A manager on the same till: the document is offered; a void empties the list further.
    become_manager(till);
    // Opened again without an approver, because the signed-in manager has the rights. Both
    // remaining sales now offer the document.
    views::show_returns_dialog(till.app.page(), till.app.state(), till.host.get());
    settle();
    EXPECT_EQ(offered("returns.cash_doc"), 2);
    EXPECT_EQ(visible_child(till.host.get(), "cashdoc.denied"), nullptr);
    // Whichever card is found first will do; its id is kept to check the status after the void.
    const std::int64_t next = visible_child(till.host.get(), "sale_action_card")->property("sale_id").toLongLong();
    ASSERT_TRUE(open_card(next));
    visible_child<QLineEdit>(till.host.get(), "returns.void_reason")->setText("wrong till");
    press(till, "returns.void");
    EXPECT_EQ(status_of(till, next), "voided");
    // Two cards less the voided sale leaves one.
    ASSERT_TRUE(wait_until([&] { return cards(till) == 1; })) << cards(till);
}

// Rights are checked before the shift: both are missing at first, and the message is about the
// permission.
TEST(Returns, NoRightsNoShift) {
    TillSetup till;
    // Started without an open shift, which the last page check needs.
    ASSERT_NO_FATAL_FAILURE(till.start(false));
    // A set on the user replaces the role's defaults, so "sell" alone does not open the returns.
    till.app.state().user->permissions = tavrin::domain::PermissionSet{"sell"};
    views::show_returns_dialog(till.app.page(), till.app.state(), till.host.get());
    EXPECT_EQ(snack_text(till.app.page()), tr_key("common.permission_denied"));
    // Back to the cashier role's defaults, which do allow returns, so the page now opens and shows
    // that there is no shift.
    till.app.state().user->permissions.reset();
    views::show_returns_dialog(till.app.page(), till.app.state(), till.host.get());
    settle();
    EXPECT_NE(visible_child(till.host.get(), "returns.no_shift"), nullptr);
    // Outer spaces are ignored. A fraction or an empty field gives 0 and not an error, which is
    // why the page answers such input by asking for a quantity.
    EXPECT_EQ(views::parse_return_qty(" 12 "), 12);
    EXPECT_EQ(views::parse_return_qty("1,5"), 0);
    EXPECT_EQ(views::parse_return_qty(""), 0);
}

// Review PNGs of the returns list and a sale's return page in the build's "screenshots" folder.
TEST(Screenshots, ReturnsPages) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    // Changes only the role of the signed-in user, so that the pictures show what a manager is
    // offered.
    till.app.state().user->role_code = "manager";
    till.app.state().user->permissions.reset();
    const Sold sale = sell(till);
    sell(till);
    // Relative to the test program and not to the working directory, so the pictures land in the
    // same place however the test is started.
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    auto shoot = [&](const QString& name) {
        // The size is set again before each picture, so that it matches the one in the file name.
        // The longer settling time lets the layout finish before the widget is drawn into the
        // image.
        till.host->resize(1280, 800);
        settle(std::chrono::milliseconds(120));
        ASSERT_TRUE(till.host->grab().save(QString("%1/%2_1280x800.png").arg(dir, name)));
    };
    views::show_returns_dialog(till.app.page(), till.app.state(), till.host.get());
    shoot("returns_list");
    views::show_sale_return_detail(till.app.page(), till.app.state(), sale.id, till.host.get());
    shoot("returns_detail");
}
