/*
 * Issues a document with its PDF from a stored sale, after the user has confirmed or picked a
 * customer. show_issue_cash_sale_page checks the right, reads the sale into a Loaded of plain
 * values and hands it to a CashSalePage, so no database session stays open behind the page. Typing
 * runs through typed() and refresh() to read_and_paint(), which fills the suggestions; choose()
 * turns one of them into customer_id_. create() refuses to work without that id, and any edit of
 * the field drops it again. The stored document and its file then go to the replaceable PDF offer
 * or to the file hand-off.
 */
#include "tavrin/ui/views/pos_issue_cash_sale.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/document_pdf.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"

#include <spdlog/spdlog.h>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <charconv>
#include <memory>
#include <vector>

namespace tavrin::ui::views {

namespace {

namespace docs = services::commercial_documents;
using components::plain_label;
using components::qs;
using components::tr_key;

// One offer for the whole program, built on first use. It is returned by reference so that
// set_cash_sale_pdf_offer can replace what create() later calls.
PdfOffer& pdf_offer() {
    static PdfOffer offer;
    return offer;
}

// One sale line as shown. The quantity is never 0 here, as such lines are skipped while loading,
// and the total is already formatted text.
struct Item {
    std::int64_t qty;
    QString description;
    QString total;
};


// What the page shows of the sale, read as it opens.
struct Loaded {
    std::string number;
    QString total;
    std::vector<Item> items;
    // May be empty; create() then asks for a customer instead of issuing the document.
    std::optional<std::int64_t> customer_id;
    std::string customer_name;
};

// A customer as the suggestions list shows it: the name and its key "name #id".
struct Suggestion {
    QString name;
    // Carries the id along with the name, so two customers of the same name stay distinct;
    // choose() reads the id back from it.
    QString key;
};

// The page: the sale, its items, the customer (searched off the event loop as it is typed) and
// the two formats.
class CashSalePage : public QObject, public components::Screen {
public:
    // query_ starts as the loaded name, so the first search, started at the end of open(), already
    // looks for that customer.
    CashSalePage(components::Page* page, AppState& state, std::int64_t sale_id, const Loaded& loaded)
        : Screen(this), page_(page), state_(state), sale_id_(sale_id), customer_id_(loaded.customer_id),
          query_(loaded.customer_name) {}

    QWidget* default_focus() const override { return field_; }
    void open(components::SubpageHost* host, const Loaded& loaded);

protected:
    // Reads the suggestions for the typed name.
    void read_and_paint() override;

private:
    QWidget* items_block(const Loaded& loaded);
    QWidget* customer_block(const Loaded& loaded);
    void typed();
    void choose(QListWidgetItem* item);
    void create(const std::string& format);
    void set_busy(bool on);

    QPointer<components::Page> page_;
    // Held by reference: the state must outlive this screen, and create() reads the signed-in user
    // from it when the work starts.
    AppState& state_;
    const std::int64_t sale_id_;
    // The customer the document will be made for. It is set from the sale or by choose(), and
    // emptied by each edit that typed() handles.
    std::optional<std::int64_t> customer_id_;
    std::string query_;
    // Number of the latest search; an answer bearing an older number is dropped. If "a" starts
    // search 1 and "an" starts search 2, a late answer to 1 finds reads_ at 2 and leaves the list
    // alone.
    std::uint64_t reads_ = 0;
    // True only while choose() runs, so that its own change of the field is not taken for typing.
    bool selecting_ = false;
    bool busy_ = false;
    // The widget pointers are null until customer_block() and open() have built them; the handlers
    // that use them are connected after that.
    QLineEdit* field_ = nullptr;
    QListWidget* suggestions_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* selected_ = nullptr;
    QPushButton* a4_ = nullptr;
    QPushButton* a5_ = nullptr;
};

// Starts a search and fills the list when it answers. The read part takes the organisation and the
// query by value and touches no member, because it runs off the event loop while the page may
// change or close.
void CashSalePage::read_and_paint() {
    const std::uint64_t read = ++reads_;
    const std::int64_t org = state_.user->organization_id;
    QPointer<CashSalePage> self(this);
    read_then_paint<std::vector<Suggestion>>(
        [org, query = query_] {
            std::vector<Suggestion> out;
            db::session_scope(
                [&](db::Session& s) {
                    // The limit keeps the list to 30 names at most; a customer beyond that is
                    // reached by typing more of the name.
                    for (const auto& c :
                         services::customers::read_customers(s, org, query, false, CASH_SALE_CUSTOMER_LIMIT))
                        out.push_back({qs(c.name), qs(c.name + " #" + std::to_string(c.id))});
                },
                db::Access::read);
            return out;
        },
        [self, read](std::vector<Suggestion> found) {
            if (!self || read != self->reads_) return;  // a newer search is on its way
            // Deletes the old items, so a QListWidgetItem pointer must not be kept from one search
            // to the next.
            self->suggestions_->clear();
            for (const Suggestion& c : found) {
                // Passing the list as parent adds the item to it and gives the list ownership.
                auto* item = new QListWidgetItem(c.name, self->suggestions_);
                item->setData(Qt::UserRole, c.key);
            }
            // An empty result hides the list, which also makes Enter in the field do nothing.
            self->suggestions_->setVisible(self->suggestions_->count() > 0);
            if (self->page_) self->page_->request_repaint();
        },
        [self](std::exception_ptr error) {
            if (self && self->page_) components::snack(self->page_, components::error_text(error, {}), true);
        });
}

// A changed name no longer vouches for the chosen id, so the id goes before the new search starts.
// With "Ana" selected, adding one letter empties customer_id_, and create() refuses until a
// suggestion is picked, even if the letter is removed again.
void CashSalePage::typed() {
    if (selecting_) return;
    customer_id_.reset();
    selected_->setText({});
    hint_->show();
    query_ = components::ss(field_->text().trimmed());
    refresh();
    if (page_) page_->request_repaint();
}

// Makes a suggestion the customer. A missing item or a key without a readable id leaves the
// current choice as it was.
void CashSalePage::choose(QListWidgetItem* item) {
    selecting_ = true;
    // Clears the flag on every way out, the early returns included; left set, it would make
    // typed() ignore all later typing.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{selecting_};
    if (!item) return;
    const auto id = pos::parse_key_id(components::ss(item->data(Qt::UserRole).toString()));
    if (!id) return;
    customer_id_ = id;
    // Fires textChanged and with it typed(). Without selecting_ that call would empty the id set
    // just above and start another search.
    field_->setText(item->text());
    selected_->setText(qs(i18n::t("documents.customer_selected", {{"name", components::ss(item->text())}})));
    hint_->hide();
    if (page_) page_->request_repaint();
}

// Keeps the flag and both buttons in step, since either format starts the same work.
void CashSalePage::set_busy(bool on) {
    busy_ = on;
    a4_->setEnabled(!on);
    a5_->setEnabled(!on);
}

// Checks first, then does the work in a deferred step. Each way out of that step, success or
// exception, has to lift the busy state, or the buttons stay disabled.
void CashSalePage::create(const std::string& format) {
    if (busy_) return;
    if (!customer_id_) {
        components::snack(page_, tr_key("documents.err_customer_required"), true);
        return;
    }
    // Set before the work is queued, so a second click in between is turned away by the check at
    // the top.
    set_busy(true);
    QPointer<CashSalePage> self(this);
    // The format is copied because the caller's string is a temporary that is gone once create()
    // returns. The guarded pointer covers a page closed before the work starts.
    components::run_later(this, [self, format] {
        if (!self) return;
        CashSalePage* const pg = self.data();
        const domain::SessionUser user = *pg->state_.user;
        // A guarded copy of its own, because the messages and the file hand-off can come after
        // this screen is gone.
        const QPointer<components::Page> page = pg->page_;
        try {
            std::string number;
            // The document is made and its PDF written in one session, and the file is looked up
            // by the new document's id. The path is the return value; the number leaves through
            // the captured variable. An exception from either step skips the success message and
            // the PDF offer.
            const auto file = db::session_scope([&](db::Session& s) {
                docs::FromSaleOptions options;
                options.customer_id = pg->customer_id_;
                const docs::Document made = docs::create_from_sale(s, user, pg->sale_id_, options);
                number = made.number;
                return reports::commercial_pdf::save_document_pdf(s, user.organization_id, made.id, format);
            });
            pg->set_busy(false);
            components::snack(page, qs(i18n::t("documents.cash_sale_created", {{"number", number}})));
            if (pdf_offer()) {
                // A replaced offer answers at once with the chosen path; no path means no "saved"
                // message.
                if (const auto saved = pdf_offer()(page, file, tr_key("documents.save_pdf")))
                    components::snack(page, qs(i18n::t("documents.pdf_saved", {{"path", saved->string()}})));
            } else {
                // The hand-off answers through a callback, possibly after the page has closed,
                // hence the test of page inside it.
                components::files::offer_pdf_to_user(page, file, tr_key("documents.save_pdf"), false,
                                                     [page](components::files::MaybePath saved) {
                                                         if (page && saved)
                                                             components::snack(page, qs(i18n::t("documents.pdf_saved",
                                                                                                {{"path", *saved}})));
                                                     });
            }
        } catch (const services::commercial_documents::DocumentError& e) {
            // Refusals by the document service are shown but not logged, unlike the other errors
            // below. The pointer is tested again because the screen may have closed during the
            // work.
            if (self) self->set_busy(false);
            components::snack(page, components::error_text(e), true);
        } catch (const std::exception& e) {
            if (self) self->set_busy(false);
            // The log names sale 0 when the screen no longer exists to give its id.
            spdlog::warn("Cash-sale document of sale {} failed: {}", self ? self->sale_id_ : 0, e.what());
            components::snack(page, components::error_text(std::current_exception()), true);
        }
    });
}

// Items: a tile that opens and closes its list.
QWidget* CashSalePage::items_block(const Loaded& loaded) {
    const theme::Tokens t = components::tokens();
    auto* items = new QFrame;
    items->setObjectName("cashdoc.items");
    items->setProperty("role", "card");
    auto* items_col = new QVBoxLayout(items);
    items_col->setContentsMargins(12, 8, 12, 8);
    auto* toggle = new QToolButton;
    toggle->setObjectName("cashdoc.items_toggle");
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setIcon(components::icon("description", t.primary, 20));
    toggle->setText(tr_key("documents.issue_cash_sale_items") + "  \u00b7  " +
                    qs(i18n::t(loaded.items.size() == 1 ? "documents.issue_cash_sale_items_count_one"
                                                        : "documents.issue_cash_sale_items_count",
                               {{"n", static_cast<std::int64_t>(loaded.items.size())},
                                {"total", components::ss(loaded.total)}})));
    toggle->setProperty("role", "disclosure");
    items_col->addWidget(toggle);
    auto* list = new QWidget;
    list->setObjectName("cashdoc.item_list");
    auto* list_col = new QVBoxLayout(list);
    list_col->setContentsMargins(0, 0, 0, 0);
    for (const Item& it : loaded.items) {
        auto* row = new QHBoxLayout;
        row->addWidget(plain_label(QString::number(it.qty) + QString::fromUtf8(" \u00d7 ") + it.description), 1);
        row->addWidget(components::role_label(it.total, components::LabelRole::strong));
        list_col->addLayout(row);
    }
    items_col->addWidget(list);
    // Open on a wide window, closed on a compact one. The list is set by hand as well, because the
    // toggle is not yet connected to it.
    const bool open_at_first = !components::is_compact_ui(page_);
    toggle->setChecked(open_at_first);
    list->setVisible(open_at_first);
    QObject::connect(toggle, &QToolButton::toggled, list, [list](bool on) { list->setVisible(on); });
    return items;
}

QWidget* CashSalePage::customer_block(const Loaded& loaded) {
    auto* customer = new QFrame;
    customer->setObjectName("cashdoc.customer_block");
    customer->setProperty("role", "card");
    auto* cust_col = new QVBoxLayout(customer);
    cust_col->setContentsMargins(12, 10, 12, 10);
    // The name is given before textChanged is connected, so filling the field does not count as
    // typing and the loaded customer id survives.
    field_ = new QLineEdit(qs(loaded.customer_name));
    field_->setObjectName("cashdoc.customer");
    components::set_tip(field_, tr_key("documents.search_customer_placeholder"));
    suggestions_ = new QListWidget;
    suggestions_->setObjectName("cashdoc.suggestions");
    suggestions_->setMaximumHeight(180);
    suggestions_->hide();
    hint_ = components::role_label(tr_key("documents.search_customer_placeholder"), components::LabelRole::hint,
                                   "cashdoc.hint");
    hint_->hide();
    selected_ = plain_label(loaded.customer_name.empty()
                                ? QString()
                                : qs(i18n::t("documents.customer_selected", {{"name", loaded.customer_name}})),
                            nullptr, "cashdoc.selected");
    cust_col->addWidget(components::role_label(tr_key("documents.customer"), components::LabelRole::strong));
    cust_col->addWidget(field_);
    cust_col->addWidget(suggestions_);
    cust_col->addWidget(hint_);
    cust_col->addWidget(selected_);
    connect(field_, &QLineEdit::textChanged, this, components::guarded(field_, [this] { typed(); }));
    connect(suggestions_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { components::guarded(suggestions_, [this, item] { choose(item); })(); });
    // Enter in the field takes the first suggestion, so the keyboard alone picks a customer.
    connect(field_, &QLineEdit::returnPressed, this, components::guarded(field_, [this] {
                // A row highlighted in the list goes before the first one. The count test makes
                // sure that item(0) exists.
                if (suggestions_->isVisible() && suggestions_->count() > 0)
                    choose(suggestions_->currentItem() ? suggestions_->currentItem() : suggestions_->item(0));
            }));
    return customer;
}

// Builds the parts, then opens the sub-page. customer_block() has to run before open_subpage,
// which gets field_ as the part to focus, and before refresh(), whose answer fills suggestions_.
void CashSalePage::open(components::SubpageHost* host, const Loaded& loaded) {
    auto* summary = new QFrame;
    summary->setObjectName("cashdoc.summary");
    summary->setProperty("role", "well");
    auto* sum_col = new QVBoxLayout(summary);
    sum_col->setContentsMargins(16, 12, 16, 12);
    sum_col->addWidget(components::role_label(
        qs(i18n::t("documents.issue_cash_sale_sale",
                   {{"number", loaded.number}, {"total", components::ss(loaded.total)}})),
        components::LabelRole::strong, "cashdoc.sale"));
    auto* help = components::role_label(tr_key("documents.issue_cash_sale_help"), components::LabelRole::hint);
    help->setWordWrap(true);
    sum_col->addWidget(help);

    QWidget* items = items_block(loaded);
    QWidget* customer = customer_block(loaded);

    a4_ = components::button(tr_key("documents.print_a4"), "cashdoc.a4", components::ButtonRole::primary,
                             components::ButtonSize::large, "description");
    a5_ = components::button(tr_key("documents.print_a5"), "cashdoc.a5", components::ButtonRole::outlined,
                             components::ButtonSize::large, "description");
    auto* buttons = new components::ResponsiveRow(nullptr, 8, 8);
    buttons->add(a4_, components::Spans{.xs = 12, .sm = 6});
    buttons->add(a5_, components::Spans{.xs = 12, .sm = 6});
    connect(a4_, &QPushButton::clicked, this, components::guarded(a4_, [this] { create("a4"); }));
    connect(a5_, &QPushButton::clicked, this, components::guarded(a5_, [this] { create("a5"); }));

    // The screen is deleted along with the customer frame, which turns the guarded pointers held
    // by pending searches and queued work to null.
    setParent(customer);  // the page owns the screen
    components::open_subpage(host, page_, tr_key("documents.issue_cash_sale"), [&](const components::SubpageHandle&) {
        return components::SubpageParts{{summary, items, customer, buttons}, nullptr, {}, field_};
    });
    refresh();
}

}  // namespace

// Holds for all pages opened afterwards and for those already open. An empty function brings the
// file hand-off back.
void set_cash_sale_pdf_offer(PdfOffer offer) { pdf_offer() = std::move(offer); }

// Each refusal shows its message and returns before a page is built, so CashSalePage can rely on a
// signed-in user, a found sale and at least one item when it opens.
void show_issue_cash_sale_page(components::Page* page, AppState& state, std::int64_t sale_id,
                               components::SubpageHost* host, std::optional<std::int64_t> preferred_customer_id) {
    if (!may_issue_cash_sale(state)) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return;
    }
    const domain::SessionUser user = *state.user;
    const std::string language = state.language;
    // Amounts are formatted here because format_amount needs the session; the page later works on
    // finished texts only.
    auto loaded = db::session_scope([&](db::Session& s) -> std::optional<Loaded> {
        const auto found =
            services::sales::read_sale_for_document(s, user.organization_id, sale_id, preferred_customer_id);
        if (!found) return std::nullopt;
        const services::sales::Sale& sale = found->sale;
        Loaded out;
        out.number = sale.number;
        out.total = qs(services::currency::format_amount(s, sale.total_minor, sale.currency_code, language));
        for (const services::sales::SaleLine& line : sale.lines) {
            // Only a quantity of exactly 0 is left out. Lines of 2, 0 and 1 give two items; a sale
            // with nothing but zero lines ends in the "documents.err_empty" message below.
            if (line.qty == 0) continue;
            out.items.push_back({line.qty, qs(line.description),
                                 qs(services::currency::format_amount(s, line.line_total_minor, sale.currency_code,
                                                                      language))});
        }
        out.customer_id = found->customer_id;
        // Without a customer name the field shows the walk-in label instead.
        out.customer_name = found->customer_name ? *found->customer_name : pos::walk_in_label(found->walk_in_name);
        return out;
    });
    if (!loaded) {
        components::snack(page, tr_key("documents.err_sale_not_found"), true);
        return;
    }
    if (loaded->items.empty()) {
        components::snack(page, tr_key("documents.err_empty"), true);
        return;
    }

    (new CashSalePage(page, state, sale_id, *loaded))->open(host, *loaded);
}

// The user is tested first, so with nobody signed in the answer is false and can() is not reached.
bool may_issue_cash_sale(const AppState& state) { return state.user && state.user->can(domain::MANAGE_CATALOG); }

// Returns a new label for the caller to place in a layout; the right's name comes from the
// translations, so the note follows the interface language at the time of the call.
QWidget* cash_sale_denied_note() {
    auto* note = components::role_label(
        qs(i18n::t("documents.issue_cash_sale_denied", {{"right", i18n::t("permissions.manage_catalog")}})),
        components::LabelRole::hint, "cashdoc.denied");
    note->setWordWrap(true);
    return note;
}

}  // namespace tavrin::ui::views
