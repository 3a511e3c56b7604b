/*
 * Builds the customer list as cards in a sub-page host and opens a form or a purchase history over
 * it. A refresh reads rows into plain display structs, and the paint step then replaces the card
 * model and the customers kept beside it, which the edit action looks up by id. Reads are
 * numbered, so a late result is dropped. Changes that arrive while another page covers the list
 * only set a stale flag, and closing that page reads the list again. Saving goes through one
 * database session, then closes the form and refreshes. Exports use the search text of the last
 * read, not text still being typed.
 */
#include "tavrin/ui/views/customers_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/ui/components/batches.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/card_rows.hpp"
#include "tavrin/ui/views/products_fields.hpp"
#include "tavrin/utils/text.hpp"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace tavrin::ui::views {

namespace customers = services::customers;
namespace price_lists = services::price_lists;
namespace files = components::files;
namespace fs = std::filesystem;
using components::Page;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
using db::Session;
using namespace backoffice;

namespace {

// Separates the parts of a card's subtitle; the UTF-8 bytes are written out, so the result does
// not depend on how the source file is encoded.
const QString DOT = QString::fromUtf8(" \xC2\xB7 ");

// One list entry with its texts already formatted inside the read session, so painting needs no
// database access. The whole customer travels along because the edit form is filled from it.
struct CustomerRow {
    customers::Customer customer;
    QString subtitle;
    QString balance;
    // Picks the tone of the balance: 1250 minor units give "alert", while zero or less gives
    // "muted".
    bool owes = false;
};

struct HistoryRow {
    QString number, when, total;
};

// Formats a stored time without converting it to local time; a missing time gives an empty string.
// Flooring to the day and subtracting leaves the time of day: 90061 s after the epoch is day 1
// plus 3661 s, so 1970-01-02 01:01:01. Because it floors rather than truncates, times before 1970
// also leave a time of day that is not negative.
QString utc_text(const std::optional<db::DateTime>& t) {
    if (!t) return {};
    const auto secs = std::chrono::floor<std::chrono::seconds>(*t);
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(secs - day);
    return QString::asprintf("%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                             static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                             static_cast<int>(hms.seconds().count()));
}

class CustomersScreen : public QObject, public components::Screen {
public:
    // The host is the QObject parent, so the screen is destroyed with the view, and the
    // connections that use the screen as context end with it.
    CustomersScreen(Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        watch_tables({"customers", "price_lists"});
        build_list();
    }

    QWidget* default_focus() const override { return search_; }
    // Reads at once only while the list is the host's content; otherwise the change is remembered
    // in stale_ until closed() runs.
    void on_tables_changed() override {
        if (host_->content() == list_)
            refresh();
        else
            stale_ = true;
    }
    // What a sub-page does when it closes: the list is read again when it missed a change.
    void closed() {
        // The flag is not cleared here but in paint(), once rows really reach the list. If another
        // page opens before this read returns, paint() sets it again and nothing is lost.
        if (stale_) refresh();
    }

    void read_and_paint() override {
        // The trimmed text is also kept in query_, so a later export filters by what the list was
        // read with.
        const std::string query = search_ ? utils::text::trimmed(ss(search_->text())) : std::string();
        query_ = query;
        const std::int64_t org = user().organization_id;
        const std::string lang = state_.language;
        // Stays true until the newest read is painted or fails, since a superseded result skips
        // paint() altogether.
        host_->setProperty("loading", true);
        // Only the newest read paints: an older one may come back after it.
        const std::uint64_t generation = ++generation_;
        // The read step gets copies of the query, organization and language and calls a static
        // function, so it touches no member of the screen. With two quick refreshes numbered 4 and
        // 5, result 4 is ignored even if it arrives last, because generation_ is already 5.
        read_then_paint<std::vector<CustomerRow>>(
            [query, org, lang] { return read_rows(query, org, lang); },
            [this, generation](std::vector<CustomerRow> rows) {
                if (generation == generation_) paint(std::move(rows));
            },
            [this, generation](std::exception_ptr) {
                if (generation == generation_) paint({}, true);
            });
    }

private:
    // Needs a signed-in user: state_.user is dereferenced without a check.
    const domain::SessionUser& user() const { return *state_.user; }

    static std::vector<CustomerRow> read_rows(const std::string& query, std::int64_t org, const std::string& lang) {
        return db::session_scope(
            [&](Session& s) {
                auto list = customers::read_customer_list(s, org, query, 500);
                std::vector<CustomerRow> rows;
                for (auto& e : list.entries) {
                    CustomerRow r;
                    const auto& c = e.customer;
                    // A missing phone or email shows as "-", so the two parts keep their places:
                    // phone 555 without an email reads "555 · -". The price list is added as a
                    // third part only when the customer has one.
                    QString sub = (c.phone.empty() ? QString("-") : qs(c.phone)) + DOT +
                                  (c.email.empty() ? QString("-") : qs(c.email));
                    if (e.price_list_name)
                        sub += DOT + qs(i18n::t("customers.price_list_short", {{"name", *e.price_list_name}}));
                    r.subtitle = sub;
                    // Formatted while the session is open, because the formatter takes it; the one
                    // currency code of the list applies to all its rows.
                    r.balance = qs(services::currency::format_amount(s, c.open_balance_minor, list.currency_code, lang));
                    r.owes = c.open_balance_minor > 0;
                    // Has to come after the lines above: c refers to e.customer, and the move
                    // empties the strings they read.
                    r.customer = std::move(e.customer);
                    rows.push_back(std::move(r));
                }
                return rows;
            },
            db::Access::read);
    }

    template <class F>
    void on_click(QAbstractButton* b, F fn) {
        connect(b, &QAbstractButton::clicked, this, components::guarded(host_, std::move(fn)));
    }

    // The list's head (title, actions, search) is built once, with the screen: the search field
    // is there, with the keyboard, before the first rows come back, and keeps what is typed in
    // it over every repaint of the rows, which only replaces the rows of the model.
    void build_list() {
        list_ = new QWidget;
        list_->setObjectName("customers.list");
        list_->setProperty(components::DEFAULT_FOCUS_PROPERTY, "customers.search");
        auto* column = new QVBoxLayout(list_);
        column->setContentsMargins(0, 0, 4, 0);
        column->setSpacing(8);
        const auto t = components::tokens();

        auto* menu_button = components::icon_button("more_vert", t.primary, tr_key("common.actions"), nullptr, 22,
                                                    tr_key("common.actions"));
        menu_button->setObjectName("customers.actions");
        menu_button->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menu_button);
        auto add_action = [&](const QString& text, const char* name, std::function<void()> fn) {
            QAction* a = menu->addAction(text);
            a->setObjectName(name);
            connect(a, &QAction::triggered, this, components::guarded(host_, std::move(fn)));
        };
        // No customer means a new one: the form starts blank and saves without an id.
        add_action(tr_key("customers.new_customer"), "customers.new", [this] { open_form(std::nullopt); });
        // Offered only where the export would not refuse.
        if (user().can(domain::MANAGE_CATALOG)) {
            // The chosen format is passed on as text to both the export and the file hand-off.
            add_action(tr_key("data.export_csv"), "customers.export.csv", [this] { export_list("csv"); });
            add_action(tr_key("data.export_xlsx"), "customers.export.xlsx", [this] { export_list("xlsx"); });
            add_action(tr_key("data.export_pdf"), "customers.export.pdf", [this] { export_list("pdf"); });
        }
        menu_button->setMenu(menu);
        header_ = components::title_with_menu(components::section_title(tr_key("customers.title")), menu_button);
        column->addWidget(header_);

        search_ = line_field("customers.search", {}, tr_key("common.search"));
        search_->addAction(components::icon("search", t.muted, 18), QLineEdit::LeadingPosition);
        // The search runs on Enter, not on each keystroke; typing alone leaves both the rows and
        // query_ as they were.
        connect(search_, &QLineEdit::returnPressed, this, components::guarded(host_, [this] { refresh(); }));
        column->addWidget(search_);

        failed_ = components::role_label(tr_key("common.error"), components::LabelRole::alert, "customers.failed");
        failed_->hide();
        column->addWidget(failed_);
        rows_ = new card_rows::CardRowView;
        rows_->setObjectName("customers.rows");
        rows_->rows()->setObjectName("customers.model");
        // The id and title are copied into the callback, so opening the history does not depend on
        // the row staying in the model.
        rows_->on_activate = [this](const card_rows::Row& r) {
            components::guarded(host_, [this, id = r.id, name = r.title] { open_history(id, name); })();
        };
        rows_->on_action = [this](const card_rows::Row& r, const std::string& action, const QPoint&) {
            if (action != "edit") return;
            // The card holds only display text, so the full customer is looked up by id in
            // customers_. An id that is not there is ignored.
            const auto it = std::find_if(customers_.begin(), customers_.end(), [&](const auto& c) { return c.id == r.id; });
            if (it == customers_.end()) return;
            // The customer is captured by value: paint() clears customers_, which would invalidate
            // a reference or iterator into it.
            components::guarded(host_, [this, c = *it] { open_form(c); })();
        };
        // The card view and the empty-state widget have the same stretch and paint() shows just
        // one of them, so either fills the space below the search field.
        column->addWidget(rows_, 1);
        empty_ = components::empty_state("customers.no_customers", "common.empty_hint");
        empty_->setObjectName("customers.empty");
        empty_->hide();
        column->addWidget(empty_, 1);
        auto* space = new QWidget;
        space->setFixedHeight(16);
        column->addWidget(space);
        // Outside a scroller the head gets no height for its width: it is given it on resize.
        list_->installEventFilter(this);
        // From here on the host's content is list_, which is what on_tables_changed() and paint()
        // compare against to tell whether the list is in view.
        host_->swap_content(list_);
    }

    // Only observes: the base implementation returns false, so list_ still handles its own resize
    // and show events.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == list_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            header_->setFixedHeight(header_->heightForWidth(list_->width()));
        return QObject::eventFilter(watched, event);
    }

    // Replaces all the cards in one go. A failed read comes in as no rows with failed set, which
    // clears the old cards and shows the error label.
    void paint(std::vector<CustomerRow> rows, bool failed = false) {
        host_->setProperty("loading", false);
        // A form or the history is open over the list: the list is read again when it closes.
        if (host_->content() != list_) {
            // The rows are dropped, not kept for later; the flag makes closed() read fresh ones.
            stale_ = true;
            return;
        }
        stale_ = false;
        components::RepaintGuard guard(page_);
        // customers_ and the model's cards are rebuilt together from the same rows, so every
        // card's id can be found when its edit action fires.
        customers_.clear();
        std::vector<card_rows::Row> cards;
        for (auto& r : rows) {
            card_rows::Row card;
            card.id = r.customer.id;
            card.key = QString::number(r.customer.id);
            card.title = qs(r.customer.name);
            card.subtitle = r.subtitle;
            card.caption = tr_key("customers.open_balance");
            card.figure = r.balance;
            card.figure_tone = r.owes ? "alert" : "muted";
            card.actions.push_back({"edit", "edit", "primary"});
            cards.push_back(std::move(card));
            // Last in the loop, since the card's id, key and title are taken from the customer
            // before it is moved away.
            customers_.push_back(std::move(r.customer));
        }
        rows_->rows()->set_rows(std::move(cards));
        failed_->setVisible(failed);
        // Still valid after the loop: the customers were moved out of the elements, but the vector
        // kept its size.
        rows_->setVisible(!rows.empty());
        empty_->setVisible(rows.empty());
        page_->request_repaint();
    }

    // Opens the form for a new customer (no value) or an existing one. The price lists are read
    // first, so a failed read shows a message and leaves the current page as it is.
    void open_form(const std::optional<customers::Customer>& customer) {
        std::vector<price_lists::PriceList> lists;
        try {
            lists = db::session_scope(
                [&](Session& s) { return price_lists::list_price_lists(s, user().organization_id, true); },
                db::Access::read);
        } catch (const std::exception&) {
            snack(page_, components::error_text(std::current_exception()), true);
            return;
        }
        // A new customer starts from a default-constructed one, so the same lines fill the fields
        // in both cases.
        const customers::Customer c = customer.value_or(customers::Customer{});
        auto* name = line_field("customers.form.name", qs(c.name));
        auto* phone = line_field("customers.form.phone", qs(c.phone));
        auto* address = multi_line_field("customers.form.address", qs(c.address), 2, 4);
        auto* tax_id = line_field("customers.form.tax_id", qs(c.tax_id));
        auto* email = line_field("customers.form.email", qs(c.email));
        auto* notes = multi_line_field("customers.form.notes", qs(c.notes), 2, 4);
        // Choosing the price list is a pricing right: without it the field is not offered.
        auto* list = user().can(domain::MANAGE_CATALOG) ? combo_field("customers.form.price_list") : nullptr;
        const std::optional<std::int64_t> linked = c.price_list_id;
        // Shared between the drop-down's signal and the save callback, both of which outlive this
        // call.
        auto touched = std::make_shared<bool>(false);
        if (list) {
            // The first entry has an empty key, which the save step reads as "no price list".
            list->addItem(tr_key("common.none"), QString());
            for (const auto& l : lists) list->addItem(qs(l.name) + " (" + qs(l.code) + ")", QString::number(l.id));
            // findData gives -1 for a list that is not offered, and max turns that into index 0,
            // the "none" entry. Setting the index from code does not emit activated, so touched
            // stays false.
            if (linked) list->setCurrentIndex(std::max(0, list->findData(QString::number(*linked))));
            // A link to a list the drop-down does not offer (an inactive one) stays unless changed.
            connect(list, &QComboBox::activated, list, [touched] { *touched = true; });
        }

        // Decides between adding and editing: without an id the save is for a new customer.
        const std::optional<std::int64_t> id = customer ? std::optional(c.id) : std::nullopt;
        // Runs when the form is saved. A blank name or a failed save returns before the close, so
        // the form stays open with what was typed.
        auto save = [=, this](const components::SubpageHandle& sub) {
            const std::string n = utils::text::trimmed(ss(name->text()));
            if (n.empty()) {
                snack(page_, tr_key("common.required"), true);
                return;
            }
            // Without the drop-down this stays the existing link.
            std::optional<std::int64_t> chosen = linked;
            if (list) {
                const QString key = combo_key(list);
                chosen = key.isEmpty() ? std::nullopt : std::optional(key.toLongLong());
                // Example: the customer is linked to list 7, which is not offered, so "none" is
                // showing. Untouched, the empty key would erase the link, so 7 is put back. If the
                // user picks "none" on purpose, touched is true and the link is cleared.
                if (!*touched && list->findData(linked ? QString::number(*linked) : QString()) < 0) chosen = linked;
            }
            try {
                // No read access is requested here, unlike the other sessions of this screen,
                // because this one writes.
                db::session_scope([&](Session& s) {
                    customers::NewCustomer nc;
                    nc.name = n;
                    nc.phone = ss(phone->text());
                    nc.address = ss(address->toPlainText());
                    nc.tax_id = ss(tax_id->text());
                    nc.email = ss(email->text());
                    nc.notes = ss(notes->toPlainText());
                    if (list) nc.price_list_id = chosen;
                    // The last argument tells the service whether the price list field was offered
                    // at all, so an unset list is not confused with one deliberately set to none.
                    customers::save_customer(s, user(), id, nc, list != nullptr);
                });
            } catch (const std::exception&) {
                snack(page_, components::error_text(std::current_exception()), true);
                return;
            }
            // Closed before the refresh, because paint() discards rows while anything but the list
            // is the host's content.
            sub.close();
            snack(page_, tr_key("common.saved"));
            refresh();
        };
        QList<QWidget*> fields{labelled(tr_key("common.name"), name), labelled(tr_key("common.phone"), phone),
                               labelled(tr_key("customers.address"), address),
                               labelled(tr_key("customers.tax_id"), tax_id),
                               labelled(tr_key("common.email"), email), labelled(tr_key("common.notes"), notes)};
        if (list) fields.push_back(labelled(tr_key("customers.price_list"), list));
        open_form_page(host_, page_, tr_key(customer ? "customers.edit_customer" : "customers.new_customer"),
                       std::move(fields), {name, phone, tax_id, email}, "customers.form.save", save, [this] { closed(); });
        name->setFocus();
    }

    // Reads the sales before any widget is made, so a failure shows a message and no half-built
    // page. The rows are plain strings and remain usable after the session ends.
    void open_history(std::int64_t id, const QString& name) {
        std::vector<HistoryRow> rows;
        const std::string lang = state_.language;
        try {
            rows = db::session_scope(
                [&](Session& s) {
                    std::vector<HistoryRow> out;
                    // Each total is formatted in its own sale's currency, so one history may show
                    // several currencies.
                    for (const auto& sale : customers::read_purchase_history(s, user().organization_id, id, 50))
                        out.push_back({qs(sale.number), utc_text(sale.created_at),
                                       qs(services::currency::format_amount(s, sale.total_minor, sale.currency_code,
                                                                            lang))});
                    return out;
                },
                db::Access::read);
        } catch (const std::exception&) {
            snack(page_, components::error_text(std::current_exception()), true);
            return;
        }
        QList<QWidget*> body;
        // An empty history still opens the page, with a single muted label in place of cards.
        if (rows.empty())
            body << components::role_label(tr_key("common.none"), components::LabelRole::muted, "customers.history.none");
        for (const auto& r : rows) {
            auto* card = new components::Card(nullptr, 8);
            card->setObjectName("customers.history.row");
            auto* h = new QHBoxLayout(card);
            h->setContentsMargins(0, 0, 12, 0);
            h->addWidget(new components::ListTile({}, r.number, r.when), 1);
            auto* total = components::role_label(r.total, components::LabelRole::strong, "customers.history.total");
            h->addWidget(total);
            body << card;
        }
        // The builder captures body by reference and so must run before open_subpage returns. The
        // close callback runs later and captures only the screen; it picks up table changes missed
        // while the history was open.
        components::open_subpage(host_, page_, tr_key("customers.purchase_history") + QString::fromUtf8(" \xE2\x80\x94 ") + name,
                                 [&](const components::SubpageHandle& sub) {
                                     escape_closes(page_, sub);
                                     return components::SubpageParts{body};
                                 },
                                 [this] { closed(); });
    }

    // Filters by query_, the text of the last read, so a search typed but not confirmed with Enter
    // does not affect the file. On failure a message is shown and no file is offered.
    void export_list(const std::string& format) {
        fs::path file;
        try {
            file = db::session_scope(
                [&](Session& s) { return services::imex::export_customers(s, user(), query_, format); }, db::Access::read);
        } catch (const std::exception& e) {
            snack(page_, components::failure_text(e), true);
            return;
        }
        files::offer_export(page_, file, format);
    }

    Page* page_;
    // Held by reference, so the state has to outlive the screen; language and user are read from
    // it afresh at each use.
    AppState& state_;
    components::SubpageHost* host_;
    QWidget* list_ = nullptr;
    QWidget* header_ = nullptr;
    QLabel* failed_ = nullptr;
    card_rows::CardRowView* rows_ = nullptr;
    QWidget* empty_ = nullptr;
    std::vector<customers::Customer> customers_;  // the rows' customers, for their form
    QLineEdit* search_ = nullptr;
    // The trimmed search of the latest read, set when the read starts rather than when its rows
    // are painted.
    std::string query_;
    // True when the list missed a change or a result while another page covered it; cleared only
    // by a paint that reaches the list.
    bool stale_ = false;
    // Number of the newest read; results carrying an older number are ignored.
    std::uint64_t generation_ = 0;
};

}  // namespace

// The first read starts after construction, when the list and search field exist. The returned
// host owns the screen, so deleting the host is enough to end both.
QWidget* build_customers_view(Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.customers");
    auto* screen = new CustomersScreen(page, state, host);
    screen->refresh();
    return host;
}

}  // namespace tavrin::ui::views
