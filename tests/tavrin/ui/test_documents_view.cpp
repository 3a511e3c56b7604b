// The documents screen's lists, filters and exports; the void with a supervisor; a discount over
// the till's limit refused with the form kept; a PDF that cannot be written after a posting.
#include "tavrin/reports/table_pdf.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/shell.hpp"

#include "tavrin/ui/test_documents_support.hpp"

#include <QProcess>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace db = tavrin::db;
namespace fs = std::filesystem;
namespace sales = tavrin::services::sales;
namespace docs = tavrin::services::commercial_documents;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::testing::docs_ui::DocumentsTest;
using tavrin::ui::components::tr_key;

namespace {

sales::CartLine piece(std::int64_t product, const char* name, std::int64_t qty, std::int64_t price) {
    sales::CartLine l;
    l.product_id = product;
    l.description = name;
    l.qty = qty;
    l.unit_price_minor = price;
    l.tax_rate = tavrin::utils::Decimal(16);
    l.track_stock = false;
    return l;
}

class DocumentLists : public DocumentsTest {
protected:
    void SetUp() override {
        DocumentsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Maria: an invoice due yesterday and unpaid (expired), one paid in full; João: an invoice
        // due next month, paid in part; a draft quote; a void quote.
        app_->in_session([&](db::Session& s) {
            const auto u = user();
            auto make = [&](const char* kind, std::int64_t customer, std::int64_t total, int due_days, bool post) {
                docs::NewDraft d;
                d.doc_type = kind;
                d.customer_id = customer;
                d.cart.lines = {piece(rice_, "Arroz 5kg", 1, total)};
                const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
                if (due_days != 0) d.details.due_date = db::Date(today + std::chrono::days(due_days));
                auto doc = docs::create_draft(s, u, d);
                if (post) doc = docs::post_document(s, u, doc.id);
                return doc;
            };
            expired_ = make("invoice", maria_, 10000, -1, true).id;
            const auto paid = make("invoice", maria_, 20000, 5, true);
            docs::record_invoice_payment(s, u, paid.id, 20000);
            const auto partial = make("invoice", joao_, 30000, 30, true);
            docs::record_invoice_payment(s, u, partial.id, 5000);
            draft_ = make("quote", joao_, 4000, 0, false).id;
            const auto gone = make("quote", maria_, 6000, 0, false);
            docs::void_document(s, u, gone.id);
        });
    }
    void show_tab(int i) {
        need<QTabWidget>("documents.tabs")->setCurrentIndex(i);
        settle();
    }
    void open_filters() {
        auto* t = need<QToolButton>("documents.filters.toggle");
        if (!t->isChecked()) QTest::mouseClick(t, Qt::LeftButton);
        settle();
    }
    void switch_user(const char* name, const char* pin) {
        click("shell.logout");
        ASSERT_TRUE(wait_until([&] { return find("login.user") != nullptr; }));
        sign_in_as(name, pin);
    }
    std::int64_t expired_ = 0, draft_ = 0;
};

TEST_P(DocumentLists, FourTabsAndEveryFilter) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    // Documents: every kind, newest first; a draft shows no number, the void quote its status.
    EXPECT_EQ(wait_rows().size(), 3 + 2 + 2);  // three invoices, two receipts, two quotes
    show_tab(1);
    const auto debtors = wait_rows();
    ASSERT_EQ(debtors.size(), 2);  // João 250,00, then Maria 100,00
    EXPECT_EQ(debtors[0].title, QString::fromUtf8("João Nhaca"));
    EXPECT_TRUE(debtors[0].due.contains("250,00")) << debtors[0].due.toStdString();
    EXPECT_EQ(debtors[1].title, "Maria Silva");
    EXPECT_EQ(debtors[1].subtitle, "841234567");  // the phone, else the e-mail
    EXPECT_TRUE(debtors[1].due.contains("100,00")) << debtors[1].due.toStdString();
    show_tab(2);
    EXPECT_EQ(wait_rows().size(), 2);
    show_tab(3);
    ASSERT_EQ(wait_rows().size(), 1);
    EXPECT_EQ(wait_rows()[0].id, expired_);
    EXPECT_EQ(wait_rows()[0].total, "100,00");
    EXPECT_EQ(wait_rows()[0].due, "100,00");

    // Filters: each read on Enter, the button or a choice; tables of (control, value, tab, rows).
    show_tab(0);
    open_filters();
    struct Case {
        const char* combo;
        const char* value;
        int tab;
        int rows;
    };
    const Case cases[] = {
        {"documents.filter_type", "invoice", 0, 3},  {"documents.filter_type", "receipt", 0, 2},
        {"documents.filter_status", "void", 0, 1},    {"documents.filter_status", "draft", 0, 1},
        {"documents.filter_settlement", "paid", 0, 1}, {"documents.filter_settlement", "partial", 2, 1},
        {"documents.filter_settlement", "paid", 2, 0}, {"documents.filter_status", "draft", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.combo) + "=" + c.value + " tab " + std::to_string(c.tab));
        click("documents.clear");
        show_tab(c.tab);
        choose_combo(c.combo, c.value);
        EXPECT_EQ(wait_rows().size(), c.rows);
    }
    click("documents.clear");
    show_tab(0);

    // Search folds case and accents, over number, note and customer name.
    type("documents.search", "joao");
    EXPECT_EQ(wait_rows().size(), 3);  // João's invoice, its receipt, his draft quote
    click("documents.clear");

    // The customer autocomplete: choosing filters, typing a name without choosing does not.
    type("documents.filter_customer", "Mar", Qt::Key_unknown);
    pick_suggestion("documents.filter_customer.suggestions", "Maria");
    EXPECT_EQ(wait_rows().size(), 2 + 1 + 1);  // two invoices, one receipt, the void quote
    type("documents.filter_customer", "Maria Silva", Qt::Key_unknown);
    click("documents.apply");
    EXPECT_EQ(wait_rows().size(), 7);
    click("documents.clear");

    // Dates: an unreadable date changes nothing and says so; a range in the past empties the list.
    type("documents.date_from.edit", "2024-13-01", Qt::Key_unknown);
    clear_snack();
    click("documents.apply");
    EXPECT_EQ(snack(), tr_key("documents.invalid_dates"));
    EXPECT_EQ(wait_rows().size(), 7);
    type("documents.date_from.edit", "2020-01-01", Qt::Key_unknown);
    type("documents.date_to.edit", "2020-12-31", Qt::Key_unknown);
    click("documents.apply");
    EXPECT_EQ(wait_rows().size(), 0);
    auto* empty = panel()->findChild<QWidget*>("documents.empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    click("documents.clear");
    EXPECT_EQ(wait_rows().size(), 7);
}

TEST_P(DocumentLists, ADocumentPostedElsewhereShowsInTheOpenList) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    ASSERT_EQ(wait_rows().size(), 7);
    QWidget* open_panel = panel();
    // Another unit of work (a second window, a till, the sync) posts an invoice for Maria.
    const std::int64_t posted = app_->in_session([&](db::Session& s) {
        docs::NewDraft d;
        d.doc_type = "invoice";
        d.customer_id = maria_;
        d.cart.lines = {piece(rice_, "Arroz 5kg", 2, 4500)};
        return docs::post_document(s, user(), docs::create_draft(s, user(), d).id).id;
    });
    // Nothing is clicked: the change notice reads the tab again, on the same screen.
    ASSERT_TRUE(wait_until([&] { return panel() && panel()->property("rows").toInt() == 8; }));
    EXPECT_EQ(panel(), open_panel);
    const auto rows = wait_rows();
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.front().id, posted);  // newest first
    EXPECT_EQ(rows.front().total, "90,00");
}

TEST_P(DocumentLists, ExportsOfEachFormatReadBack) {
    tavrin::reports::table_pdf::register_with_exports();  // as the program does at start-up
    ASSERT_NO_FATAL_FAILURE(open_documents());
    show_tab(2);
    wait_rows();
    for (const char* format : {"csv", "xlsx", "pdf"}) {
        SCOPED_TRACE(format);
        const std::size_t before = picker_->saved.size();
        choose_menu("documents.actions", (std::string("documents.export.") + format).c_str());
        ASSERT_TRUE(wait_until([&] { return picker_->saved.size() == before + 1; }, std::chrono::seconds(30)))
            << snack().toStdString();
        const fs::path file = picker_->saved.back();
        ASSERT_TRUE(fs::exists(file));
        if (std::string(format) == "csv") {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_NE(text.str().find("Nhaca"), std::string::npos);
            EXPECT_NE(text.str().find("Maria"), std::string::npos);
        } else if (std::string(format) == "xlsx") {
            const auto rows = tavrin::services::imex::read_xlsx(file);
            EXPECT_EQ(rows.size(), 2u);  // the two outstanding invoices
        } else {
            QProcess p;
            p.start("pdftotext", {QString::fromStdString(file.string()), "-"});
            ASSERT_TRUE(p.waitForFinished(20000));
            const QString text = QString::fromUtf8(p.readAllStandardOutput());
            EXPECT_TRUE(text.contains("Maria")) << text.toStdString();
        }
    }
    // An unreadable date stops the export before anything is written.
    open_filters();
    type("documents.date_to.edit", "nope", Qt::Key_unknown);
    const std::size_t before = picker_->saved.size();
    clear_snack();
    choose_menu("documents.actions", "documents.export.csv");
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(snack(), tr_key("documents.invalid_dates"));
    EXPECT_EQ(picker_->saved.size(), before);
}

TEST_P(DocumentLists, VoidNeedsASupervisorAndACashierIsRefused) {
    // A manager is asked for a supervisor too; the cashier's PIN is refused, the manager's approves.
    ASSERT_NO_FATAL_FAILURE(switch_user("gerente", tavrin::testing::MANAGER_PIN));
    ASSERT_NO_FATAL_FAILURE(open_documents());
    open_row(QString::fromStdString(doc(draft_).number));
    click("documents.detail.void");
    ASSERT_NE(need("supervisor.username"), nullptr);
    need<QLineEdit>("supervisor.username")->setText("caixa");
    type("supervisor.pin", tavrin::testing::CASHIER_PIN);
    EXPECT_NE(find("supervisor.username"), nullptr);  // still asking
    EXPECT_EQ(doc(draft_).status, "draft");
    need<QLineEdit>("supervisor.username")->setText("gerente");
    type("supervisor.pin", tavrin::testing::MANAGER_PIN);
    click("subpage.confirm");
    ASSERT_TRUE(wait_until([&] { return doc(draft_).status == "void"; }));
    EXPECT_EQ(snack(), tr_key("documents.voided"));
    EXPECT_TRUE(label("documents.detail.status").contains(tr_key("documents.status_void")));
    EXPECT_EQ(find("documents.detail.void"), nullptr);
}

TEST_P(DocumentLists, DiscountOverTheLimitIsRefusedAndTheFormKept) {
    ASSERT_NO_FATAL_FAILURE(switch_user("gerente", tavrin::testing::MANAGER_PIN));
    ASSERT_NO_FATAL_FAILURE(open_documents());
    choose_menu("documents.actions", "documents.new");
    ASSERT_NO_FATAL_FAILURE(choose_customer("Maria"));
    add_line("Arr", "Arroz");
    set_line(0, "documents.line.disc", "50");
    clear_snack();
    click("documents.editor.save");
    EXPECT_FALSE(snack().isEmpty());
    EXPECT_NE(snack(), tr_key("documents.saved_draft"));
    // Nothing stored; the editor still holds the line and its discount as typed.
    EXPECT_TRUE(docs_of("quote").size() == 2u);
    ASSERT_EQ(line_rows().size(), 1);
    EXPECT_EQ(line_field(0, "documents.line.disc")->text(), "50");
    EXPECT_EQ(app_->state().document_cart.lines.at(0).discount_minor, 17500);
}

TEST_P(DocumentLists, PdfFailureAfterPostingKeepsThePostingAndPayment) {
    app_->in_session([&](db::Session& s) { tavrin::services::shifts::open_shift(s, user(), 0); });
    // The documents folder cannot be made: a file stands in its place (the tests run as root,
    // for whom a read-only folder is no obstacle).
    const fs::path folder = app_->data().path() / "documents";
    fs::remove_all(folder);
    std::ofstream(folder) << "in the way";
    ASSERT_NO_FATAL_FAILURE(open_documents());
    choose_menu("documents.actions", "documents.new");
    click("documents.editor.details");
    choose_combo("documents.details.kind", "cash_sale");
    type("documents.details.customer", "Maria", Qt::Key_unknown);
    pick_suggestion("documents.details.customer_suggestions", "Maria");
    click("documents.details.ok");
    add_line("Cad", "Caderno");
    click("documents.editor.post");
    click("docpay.add");
    click("docpay.complete");
    ASSERT_TRUE(wait_until([&] { return snack() == tr_key("documents.pdf_failed"); }));
    fs::remove(folder);
    const auto sales_docs = docs_of("cash_sale");
    ASSERT_EQ(sales_docs.size(), 1u);
    EXPECT_EQ(sales_docs.front().status, "posted");
    const auto pays = app_->in_session(
        [&](db::Session& s) { return docs::list_document_payments(s, org(), sales_docs.front().id); });
    ASSERT_EQ(pays.size(), 1u);
    EXPECT_EQ(pays[0].amount_minor, 5000);
}

// A payment refused when it is taken (the invoice was paid elsewhere while the page stood open)
// says why in the window's message bar and leaves the page open with its tenders.
TEST_P(DocumentLists, APaymentRefusedAtTheEndSaysWhyAndKeepsThePage) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    show_tab(3);
    open_row(QString::fromStdString(doc(expired_).number));
    click("documents.detail.receive_payment");
    EXPECT_EQ(need<QLineEdit>("docpay.amount")->text(), "100");
    click("docpay.add");
    app_->in_session([&](db::Session& s) { docs::record_invoice_payment(s, user(), expired_, 5000); });
    clear_snack();
    click("docpay.complete");
    ASSERT_TRUE(wait_until([&] { return !snack().isEmpty(); })) << "no message";
    EXPECT_EQ(snack(), tr_key("documents.err_overpayment"));
    EXPECT_NE(find("docpay.complete"), nullptr);
    EXPECT_EQ(app_->page()->findChildren<QWidget*>("docpay.row").size(), 1);
    // The tender row reads as money, as the totals do.
    const QString row_amount = app_->page()->findChild<QLabel*>("docpay.row.amount")->text();
    EXPECT_TRUE(row_amount.startsWith("MT ") && row_amount.endsWith(",00")) << row_amount.toStdString();
    EXPECT_EQ(docs_of("receipt").size(), 3u);  // the two of the set-up and the other till's
}

// A document in a currency of no decimal places shows its figures with that currency's places
// on the list, on its detail page and in the editor of its conversion.
TEST_P(DocumentLists, AForeignCurrencysFiguresUseItsOwnPlaces) {
    namespace cur = tavrin::services::currency;
    const auto quote = app_->in_session([&](db::Session& s) {
        cur::add_currency(s, user(), {.code = "XOF", .symbol = "CFA", .decimal_places = 0, .rate_to_base = 1});
        docs::NewDraft d;
        d.doc_type = "quote";
        d.customer_id = maria_;
        d.cart.currency_code = "XOF";
        d.cart.lines = {piece(notebook_, "Caderno", 3, 12345)};
        return docs::post_document(s, user(), docs::create_draft(s, user(), d).id);
    });
    auto xof = [&](std::int64_t minor) {
        return app_->in_session([&](db::Session& s) {
            cur::FormatAmountOptions o;
            o.show_symbol = false;
            return QString::fromStdString(cur::format_amount(s, minor, "XOF", "pt", o));
        });
    };
    ASSERT_EQ(xof(37035), "37.035");  // no decimals: the currency's places, not the default two
    ASSERT_NO_FATAL_FAILURE(open_documents());
    const auto rows = wait_rows();
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.front().id, quote.id);
    EXPECT_EQ(rows.front().total, xof(37035));
    open_row(QString::fromStdString(quote.number));
    EXPECT_TRUE(label("documents.detail.total").endsWith(": " + xof(37035))) << label("documents.detail.total").toStdString();
    EXPECT_TRUE(label("documents.detail.currency").contains("XOF (CFA)")) << label("documents.detail.currency").toStdString();
    click("documents.detail.convert.invoice");
    ASSERT_EQ(line_rows().size(), 1);
    EXPECT_EQ(line_field<QLabel>(0, "documents.line.amount")->text(), xof(37035));
    EXPECT_EQ(label("documents.editor.summary_total"), xof(37035));
    auto* currency = app_->page()->findChild<QLabel*>("documents.editor.currency");  // under the folded notes
    ASSERT_NE(currency, nullptr);
    EXPECT_TRUE(currency->text().contains("XOF (CFA)")) << currency->text().toStdString();
}

TEST_P(DocumentLists, TheEditorsProductSearchShowsOnlyTheNewestTextsAnswer) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    choose_menu("documents.actions", "documents.new");
    auto* field = need<QLineEdit>("documents.editor.product");
    ASSERT_NE(field, nullptr);
    // Hidden until it has suggestions to show.
    auto* list = app_->page()->findChild<QListWidget*>("documents.editor.product_suggestions");
    ASSERT_NE(list, nullptr);
    auto press = [&](const QString& text) {
        for (const QChar c : text) QTest::sendKeyEvent(QTest::KeyAction::Click, field, Qt::Key_unknown, QString(c), {});
    };
    // Keys typed faster than the search reads, then Enter before any answer: the first product
    // of the text typed is taken, never the first of an older text's answer (the opening list
    // starts with "Arroz").
    field->setFocus();
    press("Queijo");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return line_rows().size() == 1; }));
    EXPECT_EQ(app_->state().document_cart.lines.at(0).product_id, cheese_);
    EXPECT_TRUE(field->text().isEmpty());
    settle(std::chrono::milliseconds(200));
    EXPECT_FALSE(list->isVisible());  // no late answer shows the list again for the cleared field

    // Each keystroke searches; the list ends with the last text's answer alone.
    press("Arr");
    for (int i = 0; i < 3; ++i) QTest::keyClick(field, Qt::Key_Backspace);
    press("Cad");
    ASSERT_TRUE(wait_until([&] { return list->isVisible() && list->count() > 0; }));
    settle(std::chrono::milliseconds(200));
    ASSERT_EQ(list->count(), 1);
    EXPECT_TRUE(list->item(0)->text().startsWith("Caderno")) << list->item(0)->text().toStdString();
}

// Each customer field takes a suggestion by keys alone, as the product field does: Enter takes
// the highlighted suggestion, else the first; Down goes into the list and Enter there chooses;
// Enter typed before the answer to the text came takes the first of that answer (never one of
// the opening list's, which starts with João).
TEST_P(DocumentLists, TheCustomerFieldsTakeASuggestionByKeys) {
    struct Place {
        const char* name;
        std::function<void()> open;
        const char* field;
        const char* list;
        std::function<bool()> taken;  // Maria is the one chosen there
    };
    const auto selected = [&](const char* label_name) {
        return [this, label_name] {
            auto* l = find<QLabel>(label_name);
            return l && l->text().contains("Maria Silva");
        };
    };
    const Place places[] = {
        {"the bill-to field",
         [&] {
             choose_menu("documents.actions", "documents.new");
             click("documents.editor.details");
         },
         "documents.details.customer", "documents.details.customer_suggestions",
         selected("documents.details.customer_chosen")},
        {"the list's filter", [&] { open_filters(); }, "documents.filter_customer",
         "documents.filter_customer.suggestions",
         [&] { return wait_rows().size() == 4; }},  // two invoices, one receipt, the void quote
        {"the print page",
         [&] {
             open_filters();
             type("documents.search", "joao");
             ASSERT_EQ(wait_rows().size(), 3);
             auto* rows = row_list();
             ASSERT_NE(rows, nullptr);
             rows->setFocus(Qt::TabFocusReason);
             settle();
             QTest::keyClick(rows, Qt::Key_Return);
             click("documents.detail.print_a4");
         },
         "documents.print.customer", "documents.print.suggestions", selected("documents.print.selected")},
    };
    struct Way {
        const char* name;
        bool wait_for_answer;
        bool down_first;
    };
    const Way ways[] = {{"Enter", true, false}, {"Down, then Enter", true, true}, {"Enter before the answer", false, false}};
    for (const Place& p : places) {
        for (const Way& w : ways) {
            SCOPED_TRACE(std::string(p.name) + ", " + w.name);
            ASSERT_NO_FATAL_FAILURE(open_documents());
            ASSERT_NO_FATAL_FAILURE(p.open());
            auto* field = need<QLineEdit>(p.field);
            ASSERT_NE(field, nullptr);
            auto* list = app_->page()->findChild<QListWidget*>(p.list);
            ASSERT_NE(list, nullptr);
            type(field, "Mar", Qt::Key_unknown);
            if (w.wait_for_answer) {
                ASSERT_TRUE(wait_until([&] { return list->count() == 1 && list->item(0)->text().startsWith("Maria"); }));
            }
            if (w.down_first) {
                QTest::keyClick(field, Qt::Key_Down);
                ASSERT_EQ(QApplication::focusWidget(), list) << "Down did not go into the suggestions";
                EXPECT_EQ(list->currentRow(), 0);
            }
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            EXPECT_TRUE(wait_until(p.taken)) << "no customer taken";
            EXPECT_EQ(field->text(), "Maria Silva");
            // The next case on a screen built anew.
            app_->state().navigate("dashboard");
            ASSERT_TRUE(wait_until([&] {
                auto* shell = app_->page()->findChild<tavrin::ui::shell::Shell*>("shell");
                return shell && !shell->navigating() && app_->state().current_route == "dashboard";
            }));
        }
    }
}

TEST_P(DocumentLists, KeysAloneOpenAndLeaveThePages) {
    ASSERT_NO_FATAL_FAILURE(open_documents());
    open_filters();
    type("documents.search", "joao");  // Enter filters
    const auto rows = wait_rows();
    ASSERT_EQ(rows.size(), 3);
    // The list takes the keyboard on its first row, and Enter opens it.
    auto* list = row_list();
    ASSERT_NE(list, nullptr);
    list->setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_NE(need("documents.detail.title"), nullptr);
    click("documents.detail.print_a4");
    ASSERT_NE(need("documents.print.customer"), nullptr);
    QTest::keyClick(app_->page(), Qt::Key_Escape);  // the print page, then the detail
    ASSERT_NE(need("documents.detail.title"), nullptr);
    QTest::keyClick(app_->page(), Qt::Key_Escape);
    EXPECT_EQ(find("documents.detail.title"), nullptr);
    EXPECT_NE(need("documents.tabs"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, DocumentLists, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

}  // namespace
