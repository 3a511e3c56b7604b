// Review PNGs of the documents screen: the list, a detail, the editor with lines and both payment
// pages, at the desktop and the phone size, light and dark, into the build's "screenshots" folder
// (looked at, not compared).
#include "tavrin/services/shifts.hpp"

#include "tavrin/ui/test_documents_support.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>

namespace db = tavrin::db;
namespace fs = std::filesystem;
namespace docs = tavrin::services::commercial_documents;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::testing::docs_ui::DocumentsTest;

namespace {

// The build tree's "screenshots" folder: beside the CMake cache above the test program.
QString out_dir() {
    // Climbs from the program's own folder until a directory holds CMakeCache.txt. cdUp() returns
    // false at the root, which ends the loop even when no cache is found.
    QDir dir(QCoreApplication::applicationDirPath());
    while (!dir.exists("CMakeCache.txt") && dir.cdUp()) {
    }
    const QString out = dir.filePath("screenshots");
    QDir().mkpath(out);
    return out;
}

struct Size {
    int w, h;
    const char* name;
};
// The name becomes part of the file name, so it must be unique among the sizes.
constexpr Size SIZES[] = {{1280, 800, "desktop"}, {390, 844, "compact"}};

class DocumentScreenshots : public DocumentsTest {
protected:
    // Needs mode_ set beforehand. A failed assertion here returns from this helper only; the calls
    // below are not wrapped, so the remaining pictures are still taken.
    void shot(const QString& name, const Size& s) {
        settle(std::chrono::milliseconds(150));
        const QPixmap p = app_->page()->grab();
        // At the compact size this lists visible widgets that need more than 330 pixels (390 -
        // 60), at the desktop size more than 1220.
        if (p.size() != QSize(s.w, s.h)) {
            // Name what holds the window wider than asked.
            for (QWidget* w : app_->page()->findChildren<QWidget*>())
                if (w->isVisible() && (w->minimumSizeHint().width() > s.w - 60 || w->minimumWidth() > s.w - 60))
                    ADD_FAILURE() << w->metaObject()->className() << " " << w->objectName().toStdString() << " "
                                  << w->minimumSizeHint().width();
        }
        ASSERT_EQ(p.size(), QSize(s.w, s.h));
        // For example documents_list_desktop_light.png; a later run overwrites the same files.
        const QString file = QString("%1/documents_%2_%3_%4.png").arg(out_dir(), name, s.name, mode_);
        ASSERT_TRUE(p.save(file)) << file.toStdString();
    }
    QString mode_;
};

// Seven views in two modes and two sizes give 28 pictures. The invoices are posted once, before
// the loops, and no payment page is completed, so each pass starts from the same invoices.
TEST_P(DocumentScreenshots, ListDetailEditorAndPaymentPages) {
    app_->in_session([&](db::Session& s) {
        const auto u = user();
        tavrin::services::shifts::open_shift(s, u, 0);
        for (int i = 0; i < 3; ++i) {
            docs::NewDraft d;
            d.doc_type = "invoice";
            d.customer_id = i % 2 ? joao_ : maria_;
            tavrin::services::sales::CartLine l;
            l.product_id = rice_;
            l.description = "Arroz 5kg";
            // Quantities 2, 3 and 4, with the middle invoice for the other customer.
            l.qty = 2 + i;
            l.unit_price_minor = 35000;
            l.tax_rate = tavrin::utils::Decimal(16);
            l.track_stock = false;
            d.cart.lines = {l};
            const auto doc = docs::post_document(s, u, docs::create_draft(s, u, d).id);
            // Only the first invoice gets a payment, 300,00 against 2 x 350,00, so the list mixes
            // part-paid and unpaid rows.
            if (i == 0) docs::record_invoice_payment(s, u, doc.id, 30000);
        }
    });
    for (const char* mode : {"light", "dark"}) {
        mode_ = mode;
        for (const Size& s : SIZES) {
            SCOPED_TRACE(std::string(mode) + " " + s.name);
            app_->state().color_mode = mode;
            app_->state().refresh_shell();
            // Qt holds resize() to the widget's minimum size, so a larger minimum would keep the
            // page from reaching 390 pixels.
            app_->page()->setMinimumSize(0, 0);
            app_->page()->resize(s.w, s.h);
            settle(std::chrono::milliseconds(150));
            // The desktop layout's minimum holds the first resize back; the compact one lets the second through.
            app_->page()->resize(s.w, s.h);
            settle(std::chrono::milliseconds(150));
            ASSERT_NO_FATAL_FAILURE(open_documents());
            shot("list", s);
            const auto invoices = docs_of("invoice");
            open_row(QString::fromStdString(invoices.back().number));
            ASSERT_NE(need("documents.detail.title"), nullptr);
            shot("detail", s);
            click("documents.detail.receive_payment");
            type("docpay.amount", "100");
            shot("invoice_payment", s);
            // Leaves the payment page without completing it, then the detail, back to the list.
            back();
            back();

            choose_menu("documents.actions", "documents.new");
            ASSERT_NO_FATAL_FAILURE(choose_customer("Maria"));
            add_line("Arr", "Arroz");
            add_line("Quei", "Queijo");
            set_line(1, "documents.line.qty", "0,75");
            add_line("Cad", "Caderno");
            set_line(2, "documents.line.disc", "10");
            shot("editor", s);
            click("documents.editor.details");
            shot("editor_details", s);
            // Posting a cash sale leads to the payment page photographed below.
            choose_combo("documents.details.kind", "cash_sale");
            shot("editor_details_cash_sale", s);
            click("documents.details.ok");
            // Clicked only while unchecked, since a second click would close the notes again.
            if (auto* toggle = find<QToolButton>("documents.editor.notes_toggle"); toggle && !toggle->isChecked())
                QTest::mouseClick(toggle, Qt::LeftButton);
            settle();
            click("documents.editor.post");
            ASSERT_NE(need("docpay.complete"), nullptr);
            choose_combo("docpay.method", "card");
            // The lines come to 350,00 + 0,75 x 800,00 + 50,00 less 10 % = 995,00, so this card
            // tender leaves 495,00 to pay.
            type("docpay.amount", "500");
            shot("cash_sale_payment", s);
            back();
            back();
        }
    }
}

// File names carry no backend, so a second one would overwrite the first one's pictures.
INSTANTIATE_TEST_SUITE_P(OneBackend, DocumentScreenshots, ::testing::Values(DbBackend::sqlite_encrypted),
                         tavrin::testing::DbBackendName());

}  // namespace
