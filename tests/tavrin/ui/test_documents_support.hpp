// The documents screen's tests: a signed-in window, a shop with two customers and three
// products (one weighed), and the clicks and keys the tests drive the screen with.
#pragma once

#include "tavrin/db/models.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/documents_list.hpp"
#include "tavrin/utils/money.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavrin::testing::docs_ui {

namespace docs = services::commercial_documents;
using ui::components::tr_key;

// Drives the documents screen by the object names of its widgets and checks the outcome both on
// screen and in the database. SetUp signs in and seeds the shop, keeping the ids that tests use to
// build and compare documents. The low helpers (find, need, type, click) carry the higher ones,
// such as add_line and choose_customer, and wait_rows reads the active tab once its load has
// ended. Helpers that look widgets up do so afresh on each call, so a test can go on after the
// screen is rebuilt. doc, docs_of and figures read through the services in their own session.
class DocumentsTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // A fatal assertion or a skip returns only from the function it stands in, so SetUp has to
        // test for both itself before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        sign_in_as("admin", ADMIN_PIN);
        if (HasFatalFailure()) return;
        seed_shop();
    }

    void sign_in_as(const char* user, const char* pin) {
        app_->sign_in(user, pin);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    }

    // Needs a signed-in user, since the optional is dereferenced unchecked; org() rests on the
    // same condition.
    domain::SessionUser user() const { return *app_->state().user; }
    std::int64_t org() const { return app_->state().user->organization_id; }

    void seed_shop() {
        app_->in_session([&](db::Session& s) {
            const auto u = user();
            maria_ = services::customers::create_customer(s, u, {.name = "Maria Silva", .phone = "841234567"}).id();
            joao_ = services::customers::create_customer(s, u, {.name = "João Nhaca"}).id();
            auto product = [&](const char* name, const char* sku, const char* price, const char* sold_by) {
                services::products::Product p;
                p.name = name;
                p.sku = sku;
                // Prices are kept in minor units: "50" for Caderno becomes 5000.
                p.sell_price_minor = utils::to_minor(price);
                p.tax_rate = tavrin::utils::Decimal(16);
                p.track_stock = false;
                p.sold_by = sold_by;
                return services::products::save_product(s, u, p).id;
            };
            rice_ = product("Arroz 5kg", "ARZ5", "350", "unit");
            cheese_ = product("Queijo", "QJ", "800", "weight");
            notebook_ = product("Caderno", "CAD", "50", "unit");
        });
    }

    // ---- Finding and driving ----

    template <class T = QWidget>
    T* find(const char* name) {
        return app_->find<T>(name);
    }
    // Waits for the widget to appear. On a timeout it records a non-fatal failure and returns
    // null, because a fatal assertion cannot stand in a function that returns a value; callers
    // must therefore check the pointer.
    template <class T = QWidget>
    T* need(const char* name) {
        T* w = nullptr;
        wait_until([&] { return (w = find<T>(name)) != nullptr; });
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void click(const char* name) {
        auto* b = need<QAbstractButton>(name);
        if (!b) return;
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    // Focuses the field, replaces its text by typing, then presses `key` (Tab leaves it).
    void type(QLineEdit* field, const QString& text, Qt::Key key = Qt::Key_Return) {
        ASSERT_NE(field, nullptr);
        field->setFocus();
        field->selectAll();
        // Backspace deletes the selection, and real key events make the field emit textEdited,
        // which setText would not.
        QTest::keyClick(field, Qt::Key_Backspace);
        // Each character travels as the event's text with no key code, so letters such as "ã" can
        // be typed as well.
        for (const QChar c : text) QTest::sendKeyEvent(QTest::KeyAction::Click, field, Qt::Key_unknown, QString(c), {});
        // Tab is not sent as a key: clearing the focus makes the field emit editingFinished, and a
        // field without focus has the signal emitted for it. Key_unknown presses nothing and
        // leaves the text typed but not submitted.
        if (key == Qt::Key_Tab) {
            // Leaving the field, as a Tab or a click elsewhere does.
            if (field->hasFocus())
                field->clearFocus();
            else
                emit field->editingFinished();
        } else if (key != Qt::Key_unknown) {
            QTest::keyClick(field, key);
        }
        settle();
    }
    void type(const char* name, const QString& text, Qt::Key key = Qt::Key_Return) {
        type(need<QLineEdit>(name), text, key);
    }
    // Triggers the menu entry of a pop-up button by the entry's object name.
    void choose_menu(QToolButton* button, const char* action_name) {
        ASSERT_NE(button, nullptr);
        ASSERT_NE(button->menu(), nullptr);
        auto* action = button->menu()->findChild<QAction*>(action_name);
        ASSERT_NE(action, nullptr) << action_name;
        // Triggering the action directly never opens the menu, so the entry must already be in it.
        action->trigger();
        settle();
    }
    void choose_menu(const char* button, const char* action_name) { choose_menu(need<QToolButton>(button), action_name); }
    // Chooses the suggestion whose text starts with `text` by keys: down into the list, Enter.
    void pick_suggestion(const char* list_name, const QString& text) {
        auto* list = need<QListWidget>(list_name);
        ASSERT_NE(list, nullptr);
        // The suggestions come from a search that answers later, so the list may exist while still
        // empty or holding older rows.
        ASSERT_TRUE(wait_until([&] {
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->text().startsWith(text)) return true;
            return false;
        })) << text.toStdString();
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().startsWith(text)) {
                list->setFocus();
                list->setCurrentRow(i);
                QTest::keyClick(list, Qt::Key_Return);
                // Choosing can change the list, so the loop must not touch it after Enter.
                break;
            }
        settle();
    }
    // Finds the entry by its data, not its shown text, so the language of the screen does not
    // matter.
    void choose_combo(const char* name, const QString& data) {
        auto* box = need<QComboBox>(name);
        ASSERT_NE(box, nullptr);
        const int i = box->findData(data);
        ASSERT_GE(i, 0) << data.toStdString();
        box->setFocus();
        box->setCurrentIndex(i);
        // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user,
        // so it is emitted by hand.
        emit box->activated(i);
        settle();
    }
    QString snack() {
        auto* l = app_->page()->findChild<QLabel*>("snack");
        return l ? l->text() : QString();
    }
    // Renames the messages already on the page, so that snack() finds only one shown afterwards
    // under the usual name.
    void clear_snack() {
        for (auto* l : app_->page()->findChildren<QLabel*>("snack")) l->setObjectName("snack.old");
    }

    // ---- The screen ----

    void open_documents() {
        app_->state().navigate("documents");
        ASSERT_TRUE(wait_until([&] { return find("documents.tabs") != nullptr; }));
        wait_rows();
    }
    // The active tab's page (its list, its empty state).
    QWidget* panel() {
        // Uses find, not need: panel() is polled inside wait_until and must answer at once, with
        // null while the tabs are absent.
        auto* tabs = find<QTabWidget>("documents.tabs");
        return tabs ? tabs->currentWidget() : nullptr;
    }
    QListView* row_list() { return panel() ? panel()->findChild<QListView*>() : nullptr; }
    // A shown row as its card paints it.
    struct Row {
        QString title, subtitle, total, due;
        qlonglong id = 0;
        int at = 0;
    };
    // Waits for the active tab's read to land and returns its rows.
    QList<Row> wait_rows() {
        wait_until([&] { return panel() && !panel()->property("loading").toBool(); });
        settle();
        QList<Row> out;
        auto* list = row_list();
        // A hidden list counts as no rows, whatever its model still holds.
        if (!list || !list->isVisible()) return out;
        using M = ui::views::documents::RowModel;
        const QAbstractItemModel* m = list->model();
        for (int i = 0; i < m->rowCount(); ++i) {
            const QModelIndex x = m->index(i, 0);
            out << Row{x.data(Qt::DisplayRole).toString(), x.data(M::SubtitleRole).toString(),
                       x.data(M::TotalRole).toString(),   x.data(M::DueRole).toString(),
                       x.data(M::IdRole).toLongLong(),    i};
        }
        return out;
    }
    QStringList row_titles() {
        QStringList out;
        for (const Row& r : wait_rows()) out << r.title;
        return out;
    }
    // Clicks the card of the row whose title holds `title_part`.
    void open_row(const QString& title_part) {
        for (const Row& r : wait_rows())
            if (r.title.contains(title_part)) {
                auto* list = row_list();
                const QModelIndex x = list->model()->index(r.at, 0);
                // visualRect is in viewport coordinates, so the row must be scrolled into view
                // before its centre can be clicked.
                list->scrollTo(x);
                settle();
                // An item view takes its mouse events on the viewport, not on the view itself.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(x).center());
                settle();
                return;
            }
        ADD_FAILURE() << "no row " << title_part.toStdString();
    }
    void back() {
        click("subpage.back");
        settle();
    }

    // ---- The editor ----

    QList<QWidget*> line_rows() {
        QList<QWidget*> out;
        auto* box = find("documents.editor.lines");
        if (!box) return out;
        // Hidden rows are skipped, so a line index counts only the rows shown, from 0.
        for (auto* w : box->findChildren<QWidget*>("documents.line", Qt::FindDirectChildrenOnly))
            if (w->isVisible()) out << w;
        return out;
    }
    template <class T = QLineEdit>
    T* line_field(int line, const char* name) {
        auto rows = line_rows();
        // A line past the end gives null, which type() and remove_line() turn into a fatal
        // failure.
        if (line >= rows.size()) return nullptr;
        return rows[line]->findChild<T*>(name);
    }
    void add_line(const QString& search, const QString& pick) {
        // Enter is held back because in this field it would take the first product found instead
        // of the one named by pick.
        type("documents.editor.product", search, Qt::Key_unknown);
        pick_suggestion("documents.editor.product_suggestions", pick);
    }
    // Leaving the field commits the value: "50" in the discount of one Arroz at 35000 minor units
    // gives a discount of 17500.
    void set_line(int line, const char* field, const QString& text) { type(line_field(line, field), text, Qt::Key_Tab); }
    void remove_line(int line) {
        auto* b = line_field<QToolButton>(line, "documents.line.remove");
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    // The name serves as search text and as the start of the suggestion to take, so "Maria" picks
    // "Maria Silva" but "Silva" would match nothing.
    void choose_customer(const QString& name) {
        click("documents.editor.details");
        type("documents.details.customer", name, Qt::Key_unknown);
        pick_suggestion("documents.details.customer_suggestions", name);
        click("documents.details.ok");
    }
    QString label(const char* name) {
        auto* l = need<QLabel>(name);
        return l ? l->text() : QString();
    }

    // ---- Stored figures ----

    docs::Document doc(std::int64_t id) {
        // The id must exist in the user's organization, as the result is dereferenced unchecked.
        return *app_->in_session([&](db::Session& s) { return docs::get_document(s, org(), id); });
    }
    std::vector<docs::Document> docs_of(const char* kind) {
        return app_->in_session([&](db::Session& s) {
            docs::DocumentQuery q;
            q.doc_type = std::string(kind);
            return docs::list_documents(s, org(), q);
        });
    }
public:
    // Public so that PrintTo, a free function, can name it. The defaulted comparison covers the
    // whole set, letting a test compare all figures in one EXPECT_EQ.
    struct Figures {
        std::int64_t paid, credited, debited, due;
        std::string settlement;
        std::int64_t balance;  // the customer's stored open balance
        friend bool operator==(const Figures&, const Figures&) = default;
    };

protected:
    Figures figures(std::int64_t id) {
        return app_->in_session([&](db::Session& s) {
            const auto d = *docs::get_document(s, org(), id);
            // Works only for a document with a customer, whose balance is read in the same session
            // as the document's own figures.
            const auto c = db::get(s, db::models::customer(), *d.customer_id);
            // The values are matched by position, so their order must follow the members of
            // Figures; swapping two amounts would still compile.
            return Figures{docs::amount_paid(s, d),     docs::amount_credited(s, d), docs::amount_debited(s, d),
                           docs::amount_due(s, d),      docs::settlement_status(s, d),
                           c->get_int("open_balance_minor")};
        });
    }

    // Zero until seed_shop has stored the records.
    std::int64_t maria_ = 0, joao_ = 0, rice_ = 0, cheese_ = 0, notebook_ = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DocumentsTest; without it a failed comparison would print raw bytes.
inline void PrintTo(const DocumentsTest::Figures& f, std::ostream* os) {
    *os << "{paid " << f.paid << ", credited " << f.credited << ", debited " << f.debited << ", due " << f.due << ", "
        << f.settlement << ", balance " << f.balance << "}";
}

}  // namespace tavrin::testing::docs_ui
