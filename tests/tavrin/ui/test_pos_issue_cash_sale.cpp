// The cash-sale document page on a demo database: the walk-in customer by default, the A4 PDF of
// a posted document, a second press refused, the customer choice cleared by typing and made from
// a suggestion (which also becomes the sale's customer), and the refusals.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/pos_checkout_core.hpp"
#include "tavrin/ui/views/pos_issue_cash_sale.hpp"

#include "tavrin/ui/checkout_fixture.hpp"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>

namespace views = tavrin::ui::views;
namespace sales = tavrin::services::sales;
namespace db = tavrin::db;
using tavrin::testing::clear_snack;
using tavrin::testing::settle;
using tavrin::testing::snack_text;
using tavrin::testing::TillSetup;
using tavrin::testing::visible_child;
using tavrin::testing::wait_until;
using tavrin::ui::components::qs;
using tavrin::ui::components::tr_key;

namespace {

// Rings up the fixture's cart through finalize_sale with one cash tender of 10000 minor units and
// returns the sale's id, which is all the document page needs. The two empty values are the cash
// handed over and the change; build_tenders leaves them empty in the same way when a row is paid
// exactly.
std::int64_t sell(TillSetup& till) {
    till.fill_cart();
    const std::vector<sales::Tender> tenders{{"cash", 10000, std::nullopt, std::nullopt}};
    return views::finalize_sale(till.app.page(), till.app.state(), tenders).sale_id;
}

// The stored administrator takes over the till (the services read the actor's row).
void as_admin(TillSetup& till) {
    // The row is read without a check, so the demo database must hold a user named admin.
    const std::int64_t id = till.app.in_session([](tavrin::db::Session& s) {
        return s.query_one("SELECT id FROM users WHERE username = ?", {std::string("admin")})->get_int(std::size_t{0});
    });
    // A reference, so the edits below change the signed-in user that the page reads. Organization
    // and location stay the cashier's, which keeps the till's sales within reach.
    auto& u = *till.app.state().user;
    u.id = id;
    u.username = "admin";
    u.role_code = "admin";
    // Without a permission set of its own the user falls back on the rights of the role set above.
    u.permissions.reset();
    // The tests hand till.user straight to services such as create_customer and void_sale, so this
    // copy has to follow the state.
    till.user = u;
}

// Looks the expected message up by key, e.g. "already_converted" gives
// "documents.err_already_converted", so the checks hold in whatever interface language is set.
QString doc_error(const char* code) { return tr_key(std::string("documents.err_") + code); }

}  // namespace

// One sale goes through three attempts: the cashier is refused, the administrator posts the
// document, and the same press again is refused because the sale already has one.
TEST(CashSaleDocument, WalkInByDefaultPdfAndASecondPressRefused) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    const std::int64_t sale = sell(till);
    // A cashier with the role defaults may not issue documents.
    views::show_issue_cash_sale_page(till.app.page(), till.app.state(), sale, till.host.get());
    // Read without waiting: the refusal must already be shown when the call returns.
    EXPECT_EQ(snack_text(till.app.page()), tr_key("common.permission_denied"));

    as_admin(till);
    views::show_issue_cash_sale_page(till.app.page(), till.app.state(), sale, till.host.get());
    settle();
    auto* field = visible_child<QLineEdit>(till.host.get(), "cashdoc.customer");
    ASSERT_NE(field, nullptr);
    // The walk-in customer's built-in name reads in the interface language.
    EXPECT_EQ(field->text(), tr_key("pos.walk_in"));
    std::optional<std::filesystem::path> offered;
    // Stands in for the offer of the finished PDF: it records the file and returns its path, which
    // the message checked further down must contain.
    views::set_cash_sale_pdf_offer([&](auto*, const std::filesystem::path& file, const QString&) {
        offered = file;
        return std::optional<std::filesystem::path>(file);
    });
    visible_child<QPushButton>(till.host.get(), "cashdoc.a4")->click();
    // The hook may run after click() has returned, so the path is waited for.
    ASSERT_TRUE(wait_until([&] { return offered.has_value(); }));
    // The hook holds a reference to the local variable above and must not outlive this test.
    views::set_cash_sale_pdf_offer({});
    std::ifstream pdf(*offered, std::ios::binary);
    // Prefilled with zero bytes, so a file that is missing or shorter than four bytes fails the
    // comparison with the PDF signature.
    std::string head(4, '\0');
    pdf.read(head.data(), 4);
    EXPECT_EQ(head, "%PDF");
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM commercial_documents WHERE doc_type = 'cash_sale' AND status = 'posted' "
                         "AND source_sale_id = ?",
                         {sale}),
              1);
    EXPECT_TRUE(snack_text(till.app.page()).contains(qs(offered->string())));

    // The message of the first press would otherwise end the wait below at once.
    clear_snack(till.app.page());
    visible_child<QPushButton>(till.host.get(), "cashdoc.a4")->click();
    ASSERT_TRUE(wait_until([&] { return !snack_text(till.app.page()).isEmpty(); }));
    EXPECT_EQ(snack_text(till.app.page()), doc_error("already_converted"));
    EXPECT_NE(visible_child(till.host.get(), "cashdoc.a4"), nullptr);  // the page stays
}

// The chosen customer is kept apart from the field's text: an edit drops it and a click on a
// suggestion sets it. The first press is refused and posts nothing, which leaves the sale free for
// the second.
TEST(CashSaleDocument, ChosenCustomerBecomesTheSalesAndTypingClearsTheChoice) {
    TillSetup till;
    ASSERT_NO_FATAL_FAILURE(till.start());
    as_admin(till);
    // Created as till.user, so as_admin has to come first.
    const std::int64_t ana = till.app.in_session([&](db::Session& s) {
        tavrin::services::customers::NewCustomer c;
        c.name = "Ana Mabote";
        return tavrin::services::customers::create_customer(s, till.user, c).id();
    });
    const std::int64_t sale = sell(till);
    views::show_issue_cash_sale_page(till.app.page(), till.app.state(), sale, till.host.get());
    settle();
    auto* field = visible_child<QLineEdit>(till.host.get(), "cashdoc.customer");
    ASSERT_NE(field, nullptr);
    field->setText(field->text() + "x");  // one more letter: the choice is gone
    // Either form passes: no label at all, or a visible one without text.
    EXPECT_TRUE(visible_child<QLabel>(till.host.get(), "cashdoc.selected") == nullptr ||
                visible_child<QLabel>(till.host.get(), "cashdoc.selected")->text().isEmpty());
    visible_child<QPushButton>(till.host.get(), "cashdoc.a4")->click();
    EXPECT_EQ(snack_text(till.app.page()), doc_error("customer_required"));

    field->setText("Mabote");
    settle();
    auto* list = visible_child<QListWidget>(till.host.get(), "cashdoc.suggestions");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    // The signal is emitted directly, so the test needs no mouse position inside the list.
    emit list->itemClicked(list->item(0));
    EXPECT_EQ(field->text(), "Ana Mabote");
    clear_snack(till.app.page());
    visible_child<QPushButton>(till.host.get(), "cashdoc.a5")->click();
    ASSERT_TRUE(wait_until([&] { return !snack_text(till.app.page()).isEmpty(); }));
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM commercial_documents WHERE customer_id = ? AND source_sale_id = ?",
                         {ana, sale}),
              1);
    // The choice is written to the sale itself as well as to the document.
    EXPECT_EQ(till.count("SELECT COUNT(*) FROM sales WHERE id = ? AND customer_id = ?", {sale, ana}), 1);

    // A voided sale, and a sale that is not there.
    const std::int64_t voided = sell(till);
    // Voided through the service before the page opens. The page still opens for such a sale; the
    // refusal comes with the press.
    till.app.in_session([&](db::Session& s) { sales::void_sale(s, till.user, voided, "test"); });
    views::show_issue_cash_sale_page(till.app.page(), till.app.state(), voided, till.host.get());
    settle();
    clear_snack(till.app.page());
    visible_child<QPushButton>(till.host.get(), "cashdoc.a4")->click();
    ASSERT_TRUE(wait_until([&] { return !snack_text(till.app.page()).isEmpty(); }));
    EXPECT_EQ(snack_text(till.app.page()), doc_error("invalid_sale_status"));
    clear_snack(till.app.page());
    // For an id without a sale the refusal comes from the opening call itself, so nothing is
    // pressed.
    views::show_issue_cash_sale_page(till.app.page(), till.app.state(), 987654, till.host.get());
    EXPECT_EQ(snack_text(till.app.page()), doc_error("sale_not_found"));
}
