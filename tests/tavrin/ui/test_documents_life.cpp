// A document's whole life on the documents screen, driven by clicks and keys: a quote drafted
// with three lines (one weighed, one discounted), converted to an invoice, posted, paid in part
// (a receipt), credited for one line, debited, and paid in full, with every stored figure checked
// against hand-worked values after each step. Then a cash sale paid with two tenders.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/shifts.hpp"

#include "tavrin/ui/test_documents_support.hpp"

#include <algorithm>

namespace db = tavrin::db;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::testing::docs_ui::DocumentsTest;
using Figures = DocumentsTest::Figures;
using tavrin::ui::components::tr_key;

namespace {

class DocumentLife : public DocumentsTest {
protected:
    // An amount as the editor and the detail page write it (no symbol, the user's language).
    QString amount(std::int64_t minor) {
        return app_->in_session([&](db::Session& s) {
            tavrin::services::currency::FormatAmountOptions o;
            o.show_symbol = false;
            return QString::fromStdString(tavrin::services::currency::format_amount(s, minor, "MZN", "pt", o));
        });
    }
    // The newest stored document of the organisation (the one just issued).
    tavrin::services::commercial_documents::Document newest() {
        std::vector<tavrin::services::commercial_documents::Document> all = app_->in_session([&](db::Session& s) {
            return tavrin::services::commercial_documents::list_documents(s, org(), {});
        });
        EXPECT_FALSE(all.empty());
        auto it = std::max_element(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return it == all.end() ? tavrin::services::commercial_documents::Document{} : *it;
    }
    // Checks that the issued document's detail stands in the editor's place, with its lines.
    void expect_issued_detail() {
        const auto issued = newest();
        ASSERT_EQ(issued.status, "posted");
        ASSERT_TRUE(wait_until([&] {
            return find("documents.detail.title") &&
                   label("documents.detail.title").contains(QString::fromStdString(issued.number));
        })) << "the detail of " << issued.number << " is not shown";
        EXPECT_EQ(find("documents.editor"), nullptr);
        auto lines = app_->page()->findChildren<QWidget*>("documents.detail.line");
        lines.erase(std::remove_if(lines.begin(), lines.end(), [](QWidget* w) { return !w->isVisibleTo(w->window()); }),
                    lines.end());
        EXPECT_EQ(lines.size(), static_cast<qsizetype>(issued.lines.size()));
    }
    // Posts the open editor, checks the issued document's detail that follows and leaves it.
    void post_and_leave() {
        const std::size_t before = picker_->saved.size();
        click("documents.editor.post");
        ASSERT_TRUE(wait_until([&] { return picker_->saved.size() == before + 1; }));
        ASSERT_NO_FATAL_FAILURE(expect_issued_detail());
        back();
    }
};

TEST_P(DocumentLife, QuoteToInvoiceThroughPaymentsAndNotes) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    EXPECT_TRUE(row_titles().isEmpty());

    // Quote: 2 x 350,00 + 0,5 kg x 800,00 + 4 x 50,00 less 10 % = 700 + 400 + 180 = 1 280,00.
    choose_menu("documents.actions", "documents.new");
    ASSERT_NE(need("documents.editor"), nullptr);
    EXPECT_EQ(app_->state().cart.lines.size(), 0u);  // the till's cart is never touched
    ASSERT_NO_FATAL_FAILURE(choose_customer("Maria"));
    add_line("Arr", "Arroz");
    set_line(0, "documents.line.qty", "2");
    add_line("Quei", "Queijo");
    EXPECT_EQ(line_field(1, "documents.line.qty")->text(), "1 kg");
    set_line(1, "documents.line.qty", "0,5");
    EXPECT_EQ(line_field(1, "documents.line.qty")->text(), "0,5 kg");  // the interface language's mark
    add_line("Cad", "Caderno");
    set_line(2, "documents.line.qty", "4");
    set_line(2, "documents.line.disc", "10");
    ASSERT_EQ(line_rows().size(), 3);
    EXPECT_EQ(line_field<QLabel>(1, "documents.line.amount")->text(), amount(40000));
    EXPECT_EQ(line_field<QLabel>(2, "documents.line.amount")->text(), amount(18000));
    EXPECT_EQ(label("documents.editor.summary_total"), amount(128000));
    EXPECT_EQ(app_->state().document_cart.lines.size(), 3u);
    const std::size_t saved = picker_->saved.size();
    click("documents.editor.post");
    ASSERT_TRUE(wait_until([&] { return picker_->saved.size() == saved + 1; }));
    ASSERT_NO_FATAL_FAILURE(expect_issued_detail());
    // The issued quote's detail lists what was sold, as the PDF does.
    {
        const auto rows = app_->page()->findChildren<QWidget*>("documents.detail.line");
        ASSERT_EQ(rows.size(), 3);
        auto cell = [&](int i, const char* name) {
            auto* l = rows[i]->findChild<QLabel*>(name);
            if (!l) return QString("<none>");
            return l->property("value").isValid() ? l->property("value").toString() : l->text();
        };
        const struct {
            const char* description;
            const char* qty;
            std::int64_t price;
            QString discount;
            std::int64_t total;
        } want[] = {{"Arroz 5kg", "2", 35000, "<none>", 70000},
                    {"Queijo", "0,5 kg", 80000, "<none>", 40000},
                    {"Caderno", "4", 5000, "10 % \u00b7 " + amount(2000), 18000}};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(want[i].description);
            EXPECT_EQ(cell(i, "documents.detail.line.description"), want[i].description);
            EXPECT_EQ(cell(i, "documents.detail.line.qty"), want[i].qty);
            EXPECT_EQ(cell(i, "documents.detail.line.price"), amount(want[i].price));
            EXPECT_EQ(cell(i, "documents.detail.line.discount"), want[i].discount);
            EXPECT_EQ(cell(i, "documents.detail.line.total"), amount(want[i].total));
        }
    }
    back();

    const auto quotes = docs_of("quote");
    ASSERT_EQ(quotes.size(), 1u);
    const auto& quote = quotes.front();
    EXPECT_EQ(quote.status, "posted");
    EXPECT_EQ(quote.total_minor, 128000);
    ASSERT_EQ(quote.lines.size(), 3u);
    EXPECT_EQ(quote.lines[1].qty, 500);
    EXPECT_EQ(quote.lines[2].discount_minor, 2000);

    // Converted to an invoice and posted.
    open_row(QString::fromStdString(quote.number));
    click("documents.detail.convert.invoice");
    ASSERT_EQ(line_rows().size(), 3);
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    back();  // from the quote's detail to the list
    const auto invoices = docs_of("invoice");
    ASSERT_EQ(invoices.size(), 1u);
    const auto invoice = invoices.front();
    EXPECT_EQ(invoice.status, "posted");
    EXPECT_EQ(invoice.parent_document_id, quote.id);
    EXPECT_EQ(invoice.total_minor, 128000);
    EXPECT_EQ(figures(invoice.id), (Figures{0, 0, 0, 128000, "unpaid", 128000}));
    const QString number = QString::fromStdString(invoice.number);

    // 40 % paid: a receipt of 512,00 under the invoice.
    open_row(number);
    click("documents.detail.receive_payment");
    EXPECT_EQ(need<QLineEdit>("docpay.amount")->text(), "1280");
    type("docpay.amount", "512");
    click("docpay.complete");
    ASSERT_TRUE(wait_until([&] { return find("documents.detail.title") != nullptr; }));
    EXPECT_EQ(figures(invoice.id), (Figures{51200, 0, 0, 76800, "partial", 76800}));
    const auto receipts = docs_of("receipt");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts.front().total_minor, 51200);
    EXPECT_EQ(receipts.front().parent_document_id, invoice.id);
    EXPECT_EQ(receipts.front().status, "posted");
    EXPECT_TRUE(label("documents.detail.title").contains(QString::fromStdString(receipts.front().number)));
    back();  // the invoice's detail as it was

    // A credit note of one line (the discounted notebooks, 180,00).
    click("documents.detail.credit_note");
    ASSERT_EQ(line_rows().size(), 3);
    click("documents.editor.details");
    ASSERT_NE(need<QComboBox>("documents.details.kind"), nullptr);
    EXPECT_FALSE(find<QComboBox>("documents.details.kind")->isEnabled());  // a note's kind is locked
    EXPECT_EQ(find<QComboBox>("documents.details.kind")->currentData().toString(), "credit_note");
    click("documents.details.ok");
    remove_line(0);
    remove_line(0);
    ASSERT_EQ(line_rows().size(), 1);
    EXPECT_EQ(label("documents.editor.summary_total"), amount(18000));
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    EXPECT_EQ(figures(invoice.id), (Figures{51200, 18000, 0, 58800, "partial", 58800}));

    // A debit note of one bag of rice (350,00).
    click("documents.detail.debit_note");
    remove_line(1);
    remove_line(1);
    set_line(0, "documents.line.qty", "1");
    EXPECT_EQ(label("documents.editor.summary_total"), amount(35000));
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    EXPECT_EQ(figures(invoice.id), (Figures{51200, 18000, 35000, 93800, "partial", 93800}));

    // Paid in full: the amount field starts at what is due now.
    click("documents.detail.receive_payment");
    EXPECT_EQ(need<QLineEdit>("docpay.amount")->text(), "938");
    click("docpay.add");
    EXPECT_EQ(need<QLineEdit>("docpay.amount")->text(), "0");
    click("docpay.complete");
    ASSERT_TRUE(wait_until([&] { return docs_of("receipt").size() == 2u; }));
    EXPECT_EQ(figures(invoice.id), (Figures{145000, 18000, 35000, 0, "paid", 0}));

    // The invoice's fresh detail shows it settled and offers no payment.
    back();
    back();
    open_row(number);
    EXPECT_EQ(need<QLabel>("documents.detail.settlement")->property("settlement").toString(), "paid");
    EXPECT_EQ(find("documents.detail.receive_payment"), nullptr);
    EXPECT_NE(find("documents.detail.debit_note"), nullptr);
    EXPECT_NE(find("documents.detail.convert.delivery_note"), nullptr);
    EXPECT_EQ(find("documents.detail.convert.invoice"), nullptr);
}

// A line's discount keeps the kind it was given in on the way from a quote to an invoice and a
// credit note: a percentage follows the quantity both ways, an amount stays.
TEST_P(DocumentLife, LineDiscountsKeepTheirKindThroughConversionNotesAndQuantities) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    choose_menu("documents.actions", "documents.new");
    ASSERT_NO_FATAL_FAILURE(choose_customer("Maria"));
    add_line("Arr", "Arroz");
    set_line(0, "documents.line.qty", "3");
    set_line(0, "documents.line.disc", "10");  // 10 % of 1 050,00
    add_line("Cad", "Caderno");
    set_line(1, "documents.line.qty", "4");
    choose_menu(line_field<QToolButton>(1, "documents.line.disc_mode"), "documents.line.disc_mode.amount");
    set_line(1, "documents.line.disc", "20");  // 20,00 off 200,00
    EXPECT_EQ(line_field<QLabel>(0, "documents.line.amount")->text(), amount(94500));
    EXPECT_EQ(line_field<QLabel>(1, "documents.line.amount")->text(), amount(18000));
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    const auto quote = docs_of("quote").at(0);

    // Rice 3 -> 1 -> 3 and notebooks 4 -> 1 -> 4, checked after each change.
    auto walk_quantities = [&] {
        ASSERT_EQ(line_rows().size(), 2);
        EXPECT_EQ(line_field<QToolButton>(0, "documents.line.disc_mode")->text(), tr_key("documents.discount_mode_percent"));
        EXPECT_EQ(line_field<QToolButton>(1, "documents.line.disc_mode")->text(), tr_key("documents.discount_mode_amount"));
        EXPECT_EQ(line_field(0, "documents.line.disc")->text(), "10");
        const struct {
            int line;
            const char* qty;
            std::int64_t amount;
        } steps[] = {{0, "1", 31500}, {0, "3", 94500}, {1, "1", 3000}, {1, "4", 18000}};
        for (const auto& st : steps) {
            set_line(st.line, "documents.line.qty", st.qty);
            EXPECT_EQ(line_field<QLabel>(st.line, "documents.line.amount")->text(), amount(st.amount))
                << "line " << st.line << " qty " << st.qty;
        }
    };
    open_row(QString::fromStdString(quote.number));
    click("documents.detail.convert.invoice");
    ASSERT_NO_FATAL_FAILURE(walk_quantities());
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    back();
    const auto invoice = docs_of("invoice").at(0);
    ASSERT_EQ(invoice.lines.size(), 2u);
    EXPECT_EQ(invoice.lines[0].discount_mode, "percent");
    EXPECT_EQ(invoice.lines[1].discount_mode, "amount");
    EXPECT_EQ(invoice.total_minor, quote.total_minor);

    // A credit note of the invoice: the same kinds, and one rice bag credited at 315,00.
    open_row(QString::fromStdString(invoice.number));
    click("documents.detail.credit_note");
    ASSERT_NO_FATAL_FAILURE(walk_quantities());
    remove_line(1);
    EXPECT_EQ(label("documents.editor.items_count"),
              QString::fromStdString(tavrin::i18n::t("documents.items_count_one", {{"n", 1}})));  // one line
    set_line(0, "documents.line.qty", "1");
    EXPECT_EQ(label("documents.editor.summary_total"), amount(31500));
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    const auto note = docs_of("credit_note").at(0);
    ASSERT_EQ(note.lines.size(), 1u);
    EXPECT_EQ(note.lines[0].discount_mode, "percent");
    EXPECT_EQ(note.lines[0].discount_minor, 3500);
}

// A detail page shown again after what was done above it shows the stored document: the
// conversion it no longer offers, the payment, the credit note and its row, and a void.
TEST_P(DocumentLife, TheDetailPageShowsWhatWasJustDone) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    choose_menu("documents.actions", "documents.new");
    ASSERT_NO_FATAL_FAILURE(choose_customer("Maria"));
    add_line("Arr", "Arroz");
    set_line(0, "documents.line.qty", "2");
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    const auto quote = docs_of("quote").at(0);
    auto children = [&] {
        int n = 0;
        for (auto* w : app_->page()->findChildren<QWidget*>("documents.detail.child")) n += w->isVisibleTo(w->window());
        return n;
    };

    // Converted: the quote's page offers the conversion no more and lists the invoice.
    open_row(QString::fromStdString(quote.number));
    ASSERT_NE(find("documents.detail.convert.invoice"), nullptr);
    click("documents.detail.convert.invoice");
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    ASSERT_TRUE(wait_until([&] { return find("documents.detail.title") != nullptr; }));
    EXPECT_TRUE(label("documents.detail.title").contains(QString::fromStdString(quote.number)));
    EXPECT_EQ(find("documents.detail.convert.invoice"), nullptr);
    EXPECT_EQ(children(), 1);
    back();
    const auto invoice = docs_of("invoice").at(0);

    // Paid in part: back from the receipt, the invoice's page shows the payment.
    open_row(QString::fromStdString(invoice.number));
    click("documents.detail.receive_payment");
    type("docpay.amount", "200");
    click("docpay.complete");
    ASSERT_TRUE(wait_until([&] { return docs_of("receipt").size() == 1u; }));
    ASSERT_TRUE(wait_until([&] { return find("documents.detail.title") != nullptr; }));
    back();
    ASSERT_TRUE(wait_until([&] { return label("documents.detail.title").contains(QString::fromStdString(invoice.number)); }));
    EXPECT_TRUE(label("documents.detail.paid").endsWith(": " + amount(20000))) << label("documents.detail.paid").toStdString();
    EXPECT_TRUE(label("documents.detail.due").endsWith(": " + amount(50000))) << label("documents.detail.due").toStdString();
    EXPECT_EQ(children(), 1);

    // Credited one bag: the credit and its row.
    click("documents.detail.credit_note");
    set_line(0, "documents.line.qty", "1");
    ASSERT_NO_FATAL_FAILURE(post_and_leave());
    ASSERT_TRUE(wait_until([&] { return find("documents.detail.credited") != nullptr; }));
    EXPECT_TRUE(label("documents.detail.credited").endsWith(": " + amount(35000))) << label("documents.detail.credited").toStdString();
    EXPECT_TRUE(label("documents.detail.due").endsWith(": " + amount(15000)));
    EXPECT_EQ(children(), 2);

    // Voided on its own page, the credit note shows void at once, and the invoice after it.
    const auto note = docs_of("credit_note").at(0);
    for (auto* w : app_->page()->findChildren<QWidget*>("documents.detail.child"))
        if (w->isVisibleTo(w->window()) && w->property("doc_id").toLongLong() == note.id) {
            QTest::mouseClick(w, Qt::LeftButton);
            break;
        }
    settle();
    ASSERT_TRUE(wait_until([&] { return label("documents.detail.title").contains(QString::fromStdString(note.number)); }));
    click("documents.detail.void");
    click("subpage.confirm");
    ASSERT_TRUE(wait_until([&] { return doc(note.id).status == "void"; }));
    ASSERT_TRUE(wait_until([&] { return label("documents.detail.status").contains(tr_key("documents.status_void")); }));
    EXPECT_EQ(find("documents.detail.void"), nullptr);
    back();
    ASSERT_TRUE(wait_until([&] { return label("documents.detail.title").contains(QString::fromStdString(invoice.number)); }));
    EXPECT_TRUE(label("documents.detail.credited").endsWith(": " + amount(0)));
    EXPECT_TRUE(label("documents.detail.due").endsWith(": " + amount(50000)));

    // Paid elsewhere (another till) while the page is shown: the change notice brings it in.
    app_->in_session([&](db::Session& s) {
        tavrin::services::commercial_documents::record_invoice_payment(s, user(), invoice.id, 50000, "cash");
    });
    ASSERT_TRUE(wait_until([&] { return label("documents.detail.paid").endsWith(": " + amount(70000)); }))
        << label("documents.detail.paid").toStdString();
    EXPECT_TRUE(label("documents.detail.due").endsWith(": " + amount(0))) << label("documents.detail.due").toStdString();
    EXPECT_EQ(find("documents.detail.receive_payment"), nullptr);
}

TEST_P(DocumentLife, CashSalePaidWithTwoTenders) {
    app_->in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, user(), 0); });
    ASSERT_NO_FATAL_FAILURE(open_documents());
    choose_menu("documents.actions", "documents.new");
    click("documents.editor.details");
    choose_combo("documents.details.kind", "cash_sale");
    EXPECT_EQ(find("documents.details.due_date"), nullptr);  // hidden for a cash sale
    EXPECT_TRUE(need("documents.details.transport")->isVisible());
    type("documents.details.customer", "Maria", Qt::Key_unknown);
    pick_suggestion("documents.details.customer_suggestions", "Maria");
    click("documents.details.ok");
    add_line("Arr", "Arroz");
    click("documents.editor.post");

    // 350,00 paid with 200,00 by card and 200,00 in cash: 50,00 change.
    ASSERT_NE(need("docpay.complete"), nullptr);
    EXPECT_TRUE(find("docpay.remaining")->isVisible());
    choose_combo("docpay.method", "card");
    type("docpay.amount", "200");
    EXPECT_EQ(need<QLineEdit>("docpay.amount")->text(), "150");
    choose_combo("docpay.method", "cash");
    type("docpay.amount", "200");
    EXPECT_TRUE(need("docpay.overpaid")->isVisible());
    EXPECT_EQ(find("docpay.remaining"), nullptr);
    // Each tender row reads as money, as the totals beside it do.
    const auto tender_rows = app_->page()->findChildren<QLabel*>("docpay.row.amount");
    ASSERT_EQ(tender_rows.size(), 2);
    for (const QLabel* row : tender_rows) EXPECT_EQ(row->text(), "MT " + amount(20000));
    click("docpay.complete");
    ASSERT_TRUE(wait_until([&] { return !picker_->saved.empty(); }));  // the cash sale's PDF

    const auto sales = docs_of("cash_sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales.front().status, "posted");
    const auto pays = app_->in_session(
        [&](db::Session& s) { return tavrin::services::commercial_documents::list_document_payments(s, org(), sales.front().id); });
    ASSERT_EQ(pays.size(), 2u);
    EXPECT_EQ(pays[0].method_code, "card");
    EXPECT_EQ(pays[0].amount_minor, 20000);
    EXPECT_EQ(pays[1].method_code, "cash");
    EXPECT_EQ(pays[1].amount_minor, 15000);
    EXPECT_EQ(pays[1].tendered_minor, 20000);
    EXPECT_EQ(pays[1].change_minor, 5000);
    // The issued sale's detail stands over the list, not a fresh editor.
    ASSERT_NO_FATAL_FAILURE(expect_issued_detail());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, DocumentLife, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
