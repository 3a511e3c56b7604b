/*
 * Runs the documents screen: four filtered tabs of documents and debtors, their export, PDFs, and
 * the sub-page of one customer's outstanding invoices. A refresh goes from read_filters() through
 * fill_tab() to read_tab() off the loop, which returns finished display texts that paint_tab()
 * puts into the tab's RowList. A read carries a number, and an answer whose number is no longer
 * the latest is dropped; the customer suggestions do the same. Worker code gets copies of what it
 * needs, and the PDF and export callbacks hold weak references. The screen needs a signed-in user
 * when it is built.
 */
#include "tavrin/ui/views/documents_view.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/document_pdf.hpp"
#include "tavrin/services/commercial_documents_screens.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/reports.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/documents_area.hpp"
#include "tavrin/ui/views/documents_list.hpp"
#include "tavrin/ui/views/pos_catalog.hpp"
#include "tavrin/utils/money.hpp"

#include <spdlog/spdlog.h>

#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <charconv>
#include <chrono>

namespace tavrin::ui::views {

namespace docs = services::commercial_documents;
namespace files = components::files;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;

namespace documents {

// ---- Formatters ----

std::string fmt(const CurrencyLook& currency, std::int64_t minor, std::string_view language) {
    // Amounts are whole minor units. read_tab() uses this form for documents and invoices, and
    // fmt_symbol() for a debtor's balance.
    utils::FormatMoneyOptions o;
    o.symbol = currency.symbol;
    o.decimal_places = currency.places;
    o.show_symbol = false;
    return utils::format_money(minor, currency.code, language, o);
}

std::string fmt_symbol(const CurrencyLook& currency, std::int64_t minor, std::string_view language) {
    utils::FormatMoneyOptions o;
    o.symbol = currency.symbol;
    o.decimal_places = currency.places;
    return utils::format_money(minor, currency.code, language, o);
}

// A code missing from looks gives CurrencyLook's defaults with the code filled in, so a row in
// such a currency is still formatted. The result is a copy and does not depend on looks
// afterwards.
CurrencyLook look_of(const CurrencyLooks& looks, const std::string& code) {
    if (const auto it = looks.find(code); it != looks.end()) return it->second;
    CurrencyLook unknown;
    unknown.code = code;
    return unknown;
}

// Relies on i18n::t() handing back the key itself when it has no text for it. "status_" and
// "posted" look up documents.status_posted; without a text the bare "posted" is shown.
std::string code_label(std::string_view prefix, std::string_view code) {
    const std::string key = "documents." + std::string(prefix) + std::string(code);
    const std::string text = i18n::t(key);
    return text == key ? std::string(code) : text;
}

std::string status_label(std::string_view status) { return code_label("status_", status); }
std::string type_label(std::string_view kind) { return code_label("type_", kind); }

// Unlike code_label(), a state without a text gives an empty string, and read_tab() then leaves
// that part out of the subtitle instead of showing a raw code.
std::string settlement_label(std::string_view state) {
    const std::string key = "documents.settlement_" + std::string(state);
    const std::string text = i18n::t(key);
    return text == key ? std::string() : text;
}

// An empty number is shown as the draft label, whatever the document's status is.
std::string title_of(std::string_view kind, std::string_view number) {
    return type_label(kind) + " \u2014 " + (number.empty() ? i18n::t("documents.draft_label") : std::string(number));
}

// Rethrowing is how the type inside an exception_ptr is got at, and the pointer must not be null.
// The clauses are tried from the top and the catch-all has to stay last. A DocumentError is shown
// by the text for its code, or by the bare code when there is no text, and a refused permission by
// the caller's own key.
QString failure_message(const std::exception_ptr& error, std::string_view permission_key) {
    try {
        std::rethrow_exception(error);
    } catch (const docs::DocumentError& e) {
        const std::string key = "documents.err_" + e.code();
        const std::string text = i18n::t(key);
        return qs(text == key ? e.code() : text);
    } catch (const domain::PermissionError&) {
        return tr_key(permission_key);
    } catch (const tavrin::Error& e) {
        // The sale engine's refusals (discount limits) and the stock writer's keep their texts.
        const QString text = components::error_text(e);
        return text;
    } catch (...) {
        return tr_key("common.error");
    }
}

// ---- Customer autocomplete ----

std::optional<std::int64_t> id_of_key(const std::string& key) { return pos::parse_key_id(key); }

// The list is the QObject parent, so this object is destroyed with the list and a plain pointer to
// it must not be used after that.
CustomerSuggestions::CustomerSuggestions(QListWidget* list, std::int64_t org, bool include_walk_in)
    : QObject(list), Screen(this), list_(list), org_(org), include_walk_in_(include_walk_in) {}

// query_ is the text last asked for and shown_query_ the text the list's rows answer; while they
// differ, the rows on show belong to an older text. The new callback replaces the one of the
// search before, and it may be empty.
void CustomerSuggestions::search(const std::string& query, std::function<void()> shown) {
    if (query != query_) choose_when_shown_ = false;  // an Enter waiting was for the text before
    query_ = query;
    shown_ = std::move(shown);
    refresh();
}

// The filter sits on both widgets because Down moves the keyboard from the field into the list and
// Up moves it back. While field_ is null, eventFilter() does nothing of its own.
void CustomerSuggestions::keys_from(QLineEdit* field) {
    field_ = field;
    field->installEventFilter(this);
    list_->installEventFilter(this);
}

// Emitting itemActivated sends an Enter down the same path as a row the user activates, so one
// handler serves both. The waiting flag is cleared even for a null item, which item(0) is on an
// empty list, so an Enter is spent on one answer at most.
void CustomerSuggestions::choose(QListWidgetItem* item) {
    choose_when_shown_ = false;
    if (item) emit list_->itemActivated(item);
}

// Returning true swallows the key, returning false hands it to the widget. Enter in the field is
// swallowed while an answer is awaited and when it picks a row, so the field's own Enter handling
// does not run then.
bool CustomerSuggestions::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !field_) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                       key->modifiers() == Qt::NoModifier;
    if (watched == field_) {
        const std::string typed = ss(field_->text().trimmed());
        // The text of a customer already chosen (set by the choice, not searched) takes nothing.
        if (typed.empty() || typed != query_) return false;
        // With "ann" typed while the rows still answer "an", Enter is remembered rather than spent
        // on a row of the older list; read_and_paint() takes the first row once "ann" is answered.
        const bool answered = shown_query_ == typed;
        if (key->key() == Qt::Key_Down && answered && list_->count() > 0 && list_->isVisible()) {
            list_->setFocus(Qt::TabFocusReason);
            list_->setCurrentRow(0);
            return true;
        }
        if (enter) {
            if (!answered) {
                choose_when_shown_ = true;
                return true;
            }
            // Nothing matched, so there is no row to take and the key is left to the field.
            if (list_->count() == 0) return false;
            choose(list_->currentItem() ? list_->currentItem() : list_->item(0));
            return true;
        }
    }
    // currentRow() is -1 when no row is current, so Up leaves the list from there as well as from
    // row 0.
    if (watched == list_ && key->key() == Qt::Key_Up && list_->currentRow() <= 0) {
        field_->setFocus(Qt::BacktabFocusReason);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void CustomerSuggestions::read_and_paint() {
    // Typing "a" and then "an" starts reads 1 and 2. If 1 answers last, its number no longer
    // matches generation_ and its rows are dropped instead of replacing those for "an".
    const std::uint64_t generation = ++generation_;
    // The reader works on copies of the organization, the flag and the query and does not touch
    // this, because the user can go on typing while it runs.
    const std::int64_t org = org_;
    const bool walk_in = include_walk_in_;
    read_then_paint<std::vector<docs::Party>>(
        [org, walk_in, query = query_] { return docs::find_customers(org, query, walk_in, DOCUMENTS_CUSTOMER_LIMIT); },
        [this, generation, query = query_](std::vector<docs::Party> rows) {
            if (generation != generation_) return;  // a newer query is on its way
            list_->clear();
            for (const docs::Party& c : rows) {
                auto* item = new QListWidgetItem(qs(c.name), list_);
                // The id travels behind the visible name, as in "Ann #12", so two customers of one
                // name stay apart and id_of_key() can get the id back.
                item->setData(Qt::UserRole, qs(c.name + " #" + std::to_string(c.id)));
            }
            // The order matters: the rows are marked as answering this text and shown_ settles the
            // list's visibility before a waiting Enter picks a row, since the choice may hide the
            // list again and start a reload.
            shown_query_ = query;
            if (shown_) shown_();
            if (choose_when_shown_ && !query.empty()) choose(list_->item(0));
        },
        [this, generation](std::exception_ptr error) {
            // The failure of a read that has been overtaken is not reported, as a newer one will
            // answer.
            if (generation == generation_) snack(list_->window(), components::error_text(error), true);
        });
}

void on_suggestion_chosen(QListWidget* list, std::function<void(QListWidgetItem*)> chosen) {
    auto run = [list, chosen](QListWidgetItem* item) {
        // The guarded wrapper is run on the spot, so capturing item and chosen by reference is
        // enough.
        components::guarded(list, [&] {
            if (item) chosen(item);
        })();
    };
    // A click and an activation, such as the one choose() emits, take the same path. The list is
    // also the context of both connections, so they end with it.
    QObject::connect(list, &QListWidget::itemClicked, list, run);
    QObject::connect(list, &QListWidget::itemActivated, list, run);
}

// Counts from today in local time: 0 is today, -1 yesterday, 30 thirty days ahead, with month ends
// carried over by addDays().
QString local_date_text(int days) { return QDate::currentDate().addDays(days).toString("yyyy-MM-dd"); }

// ---- Shared operations ----

namespace {

// Writes the document's PDF off the loop and offers it; see print_pdf and pdf_after_payment.
void write_and_offer(Area& area, std::int64_t doc_id, std::optional<std::string> page_format,
                     std::optional<std::int64_t> customer_id, bool open_after, bool after_payment) {
    if (!area.host() || !area.signed_in()) return;
    const std::int64_t organization = area.org();
    // From here on each of the two callbacks has to lower the busy count once, so an early return
    // belongs before this line.
    area.set_busy(true);
    // The screen can be closed while the PDF is being written. The callbacks then find lock() null
    // and leave, as there is no busy count to lower any more.
    const AreaRef weak = area.ref();
    components::run_on_worker<std::string>(
        area.host(),
        [organization, doc_id, page_format, customer_id] {
            return db::session_scope(
                [&](db::Session& s) {
                    // This view points into page_format, which the closure owns and keeps alive
                    // for the whole call; without a page format an empty optional is passed on.
                    std::optional<std::string_view> format;
                    if (page_format) format = *page_format;
                    return reports::commercial_pdf::save_document_pdf(s, organization, doc_id, format, customer_id)
                        .string();
                },
                db::Access::read);
        },
        [weak, open_after, after_payment](std::string path) {
            Area* a = weak.lock();
            if (!a) return;
            a->set_busy(false);
            // The offer may be answered well after this callback has returned, so the page is held
            // by a QPointer and checked again then.
            QPointer<components::Page> at = a->page();
            files::offer_pdf_to_user(a->page(), path, tr_key("documents.save_pdf"), open_after,
                                     [at, path, after_payment](files::MaybePath saved) {
                                         // When nothing was saved after a payment, no message is
                                         // shown. For a plain print the message then names path,
                                         // the file the worker wrote.
                                         if (!at || (after_payment && !saved)) return;
                                         snack(at, qs(i18n::t("documents.pdf_saved", {{"path", saved ? *saved : path}})));
                                     });
        },
        [weak, after_payment](std::exception_ptr error) {
            Area* a = weak.lock();
            if (!a) return;
            a->set_busy(false);
            // Rethrown only to get at what() for the log; the message shown to the user does not
            // depend on it.
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                spdlog::warn("Document PDF failed: {}", e.what());
            }
            // After a payment, the payment is stored; only its PDF is missing.
            snack(a->page(), tr_key(after_payment ? "documents.pdf_failed" : "common.error"), true);
        });
}

}  // namespace

void Area::escape_goes_back(std::function<void()> back) {
    if (!page()) return;
    // The handler owns back from here on. Escape is answered with true after running it; for
    // another key the handler returns false and does nothing.
    page()->set_key_handler([back = std::move(back)](QKeyEvent* key) {
        if (key->key() != Qt::Key_Escape) return false;
        back();
        return true;
    });
}

TapFrame::TapFrame(std::function<void()> fn, const QString& name) : fn_(std::move(fn)) {
    if (!name.isEmpty()) setObjectName(name);
    setCursor(Qt::PointingHandCursor);
    // StrongFocus lets the frame take the keyboard by Tab as well as by click, which
    // keyPressEvent() depends on.
    setFocusPolicy(Qt::StrongFocus);
}

void TapFrame::mouseReleaseEvent(QMouseEvent* e) {
    // A press that is dragged off the frame before the release does not count, as with a button.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) components::guarded(this, fn_)();
}

// Keys without a meaning here go to QFrame, which leaves them unaccepted so that they can travel
// on to the parent widget.
void TapFrame::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)
        components::guarded(this, fn_)();
    else
        QFrame::keyPressEvent(e);
}

namespace {

// The widget form of the card that RowDelegate paints, used for the page of one customer's
// invoices. It has no parent yet, so whoever puts it into a layout takes it over. due_only leaves
// out the total, and an empty right_due leaves out the due.
TapFrame* row_card(const RowView& r, std::function<void()> on_click, bool due_only = false) {
    auto* card = new TapFrame(std::move(on_click), "documents.row");
    card->setProperty("role", "card");
    card->setProperty("doc_id", static_cast<qlonglong>(r.id));
    auto* h = new QHBoxLayout(card);
    // The margins and spacings here repeat PAD_X, PAD_Y and LINE_GAP of the list's delegate, 14,
    // 10 and 2; change them together to keep both cards alike.
    h->setContentsMargins(14, 10, 14, 10);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    auto* title = components::role_label(r.title, components::LabelRole::strong, "documents.row.title");
    auto* sub = components::role_label(r.subtitle, components::LabelRole::muted, "documents.row.subtitle");
    sub->setWordWrap(true);
    col->addWidget(title);
    col->addWidget(sub);
    h->addLayout(col, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(2);
    if (!due_only) {
        auto* total = components::role_label(r.right, components::LabelRole::strong, "documents.row.total");
        total->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        right->addWidget(total);
    }
    if (!r.right_due.isEmpty()) {
        auto* due = components::role_label(r.right_due, components::LabelRole::alert, "documents.row.due");
        due->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        QFont f = due->font();
        f.setBold(true);
        due->setFont(f);
        right->addWidget(due);
    }
    h->addLayout(right);
    return card;
}

struct Filters {
    // Copied whole into the reader's closure, so later edits in the fields do not reach a read
    // under way. An empty optional is a filter left open.
    std::optional<std::string> doc_type;
    std::optional<std::string> status;
    std::optional<std::string> settlement;
    std::string query;
    std::optional<std::int64_t> customer_id;
    std::optional<db::DateTime> date_from;
    std::optional<db::DateTime> date_to;
};

std::optional<db::Date> day_of(const std::optional<db::DateTime>& t) {
    if (!t) return std::nullopt;
    // floor rounds towards the past, so a time before the epoch still lands on its own day: one
    // hour before it gives the day before, where cutting towards zero would give the epoch's day.
    return db::Date(std::chrono::floor<std::chrono::days>(*t));
}

// The position here is the tab's number: read_tab() casts it to docs::ListTab and branches on 0, 1
// and 3, and the tables of icons, empty texts and export titles in DocumentsScreen are indexed by
// it. Moving a tab means moving its entry in all of them.
constexpr std::array<const char*, 4> TAB_KEYS = {"documents", "debtors", "outstanding", "expired"};

struct TabRows {
    int tab = 0;
    // Filled in by fill_tab() after the read, so that the answer can be told from that of a later
    // refresh.
    std::uint64_t generation = 0;
    std::vector<RowView> rows;
};

// The rows of one tab: read in one unit of work and written into rows (off the loop).
TabRows read_tab(int tab, const Filters& f, std::int64_t org, const std::string& lang) {
    TabRows out;
    out.tab = tab;
    docs::ListRequest request;
    request.tab = static_cast<docs::ListTab>(tab);
    request.limit = DOCUMENTS_LIST_LIMIT;
    // The filters both kinds of query share.
    auto filtered = [&](auto& q) {
        q.customer_id = f.customer_id;
        q.date_from = day_of(f.date_from);
        q.date_to = day_of(f.date_to);
        q.query = f.query;
        q.settlement = f.settlement;
        q.limit = DOCUMENTS_LIST_LIMIT;
    };
    // Not every filter reaches every tab. Type and status go to the documents tab alone, and the
    // debtors tab takes just the customer and the search text, without dates or settlement.
    if (tab == 0) {
        filtered(request.documents);
        request.documents.doc_type = f.doc_type;
        request.documents.status = f.status;
    } else if (tab == 1) {
        request.customer_id = f.customer_id;
        request.query = f.query;
    } else {
        filtered(request.invoices);
    }
    docs::ListRead read = docs::read_list(org, request);
    // Formats in the currency of the row, so one list can mix currencies. It refers to read, which
    // has to stay alive while it is used.
    auto plain = [&](std::int64_t minor, const std::string& code) {
        return qs(fmt(look_of(read.currencies, code), minor, lang));
    };
    if (tab == 0) {
        for (const auto& d : read.documents) {
            RowView r;
            r.id = d.id;
            r.title = qs(title_of(d.doc_type, d.number));
            QStringList parts{qs(status_label(d.status))};
            // contains() comes first because operator[] would add an empty name for an id that was
            // not read.
            if (d.customer_id && read.names.contains(*d.customer_id)) parts << qs(read.names[*d.customer_id]);
            if (d.doc_type == "invoice" && d.status == "posted") {
                // Figures are asked for just on posted invoices in this tab. at() throws when one
                // is missing, which fails the whole read instead of showing a made-up amount.
                const docs::Settlement& figure = read.figures.at(d.id);
                const std::string set = settlement_label(figure.status);
                if (!set.empty()) parts << qs(set);
                const std::int64_t due = figure.due;
                // With 4000 minor units due and two decimal places, the subtitle ends with the
                // balance label and an amount of 40.00; with nothing due the part is left out.
                if (due > 0) parts << tr_key("documents.balance_due") + ": " + plain(due, d.currency_code);
            }
            r.subtitle = parts.join(" - ");
            r.right = plain(d.total_minor, d.currency_code);
            out.rows.push_back(std::move(r));
        }
    } else if (tab == 1) {
        // Debtors' balances are shown in the base currency, so one look serves every row.
        const CurrencyLook base = look_of(read.currencies, read.base_currency);
        for (const docs::Debtor& d : read.debtors) {
            RowView r;
            // This id is the customer's, not a document's, which is why the list's on_open treats
            // this tab differently.
            r.id = d.customer.id;
            r.name = d.customer.name;
            r.title = qs(r.name);
            const std::string& phone = d.customer.phone;
            const std::string& email = d.customer.email;
            // The phone comes first, then the email, then a dash, so the subtitle is never empty.
            r.subtitle = qs(!phone.empty() ? phone : !email.empty() ? email : std::string("\u2014"));
            // The total stays empty on these rows, so the delegate draws the due alone, centred in
            // the card's height.
            r.right_due = qs(fmt_symbol(base, d.balance_minor, lang));
            out.rows.push_back(std::move(r));
        }
    } else {
        for (const auto& d : read.documents) {
            RowView r;
            r.id = d.id;
            r.title = d.number.empty() ? tr_key("documents.draft_label") : qs(d.number);
            QStringList parts{qs(status_label(d.status))};
            if (d.customer_id && read.names.contains(*d.customer_id)) parts << qs(read.names[*d.customer_id]);
            // Every row of these two tabs needs a figure, posted or not, since at() is called
            // without a check of type or status.
            const docs::Settlement& figure = read.figures.at(d.id);
            const std::string set = settlement_label(figure.status);
            if (!set.empty()) parts << qs(set);
            // The due date is named on the expired tab only, and a row without one just lacks that
            // part.
            if (tab == 3 && d.due_date) {
                const auto& y = *d.due_date;
                parts << tr_key("documents.due_date") + ": " +
                             QDate(int(y.year()), int(unsigned(y.month())), int(unsigned(y.day()))).toString("yyyy-MM-dd");
            }
            const std::int64_t due = figure.due;
            // The due appears twice, with its label in the subtitle and on its own at the right.
            // At zero or below both are left out, and the delegate then reserves no line for it.
            if (due > 0) {
                const QString due_text = plain(due, d.currency_code);
                parts << tr_key("documents.balance_due") + ": " + due_text;
                r.right_due = due_text;
            }
            r.subtitle = parts.join(" - ");
            r.right = plain(d.total_minor, d.currency_code);
            out.rows.push_back(std::move(r));
        }
    }
    return out;
}

// A titled tile that hides its content while collapsed (the content stays built).
struct Expansion {
    // The frame has no parent when expansion() returns. The caller's layout takes it over, and the
    // header and content go with it.
    QFrame* frame = nullptr;
    QToolButton* header = nullptr;
    QWidget* content = nullptr;
};

Expansion expansion(const QString& title, const QString& subtitle, std::string_view icon_name, const QString& name) {
    Expansion e;
    e.frame = new QFrame;
    e.frame->setObjectName(name);
    e.frame->setProperty("role", "well");
    auto* col = new QVBoxLayout(e.frame);
    col->setContentsMargins(12, 8, 12, 8);
    col->setSpacing(6);
    auto* top = new QHBoxLayout;
    e.header = new QToolButton;
    e.header->setObjectName(name + ".toggle");
    e.header->setCheckable(true);
    e.header->setAutoRaise(true);
    e.header->setIcon(components::icon(icon_name, components::tokens().primary, 20));
    e.header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    e.header->setText(title);
    components::set_tip(e.header, subtitle);
    top->addWidget(e.header);
    auto* sub = components::role_label(subtitle, components::LabelRole::hint);
    sub->setWordWrap(true);
    // An explicit minimum overrides the label's own, so a narrow window can squeeze the hint and
    // make it wrap.
    sub->setMinimumWidth(40);
    top->addWidget(sub, 1);
    col->addLayout(top);
    e.content = new QWidget;
    e.content->setObjectName(name + ".content");
    auto* inner = new QVBoxLayout(e.content);
    inner->setContentsMargins(0, 0, 0, 0);
    col->addWidget(e.content);
    // An explicit hide() holds when the frame is shown later, and it matches the header, which
    // starts unchecked. A panel that starts open needs both changed.
    e.content->hide();
    // The content is also the connection's context, so the captured pointer is not used once the
    // widget is gone.
    QObject::connect(e.header, &QToolButton::toggled, e.content, [c = e.content](bool on) { c->setVisible(on); });
    return e;
}

// The documents screen: its list under the filters, and the area its sub-pages open in.
class DocumentsScreen : public QObject, public components::Screen, public Area {
public:
    DocumentsScreen(components::Page* page, AppState& state, components::SubpageHost* host)
        : QObject(host), Screen(this), page_(page), state_(state), host_(host) {
        // This has to be known before build(), which chooses the tab labels by it. The watch comes
        // last, when the widgets a refresh reads from exist.
        compact_ = components::is_compact_ui(page);
        build();
        // Documents posted, paid or voided elsewhere (another window, a till, the sync) and
        // renamed customers show without the screen being built again.
        watch_tables({std::string(docs::ENTITY_DOCUMENTS), std::string(docs::ENTITY_PAYMENTS), "customers"});
    }

    QWidget* default_focus() const override { return search_; }

    // ---- The area ----

    components::Page* page() const override { return page_; }
    components::SubpageHost* host() const override { return host_; }
    AppState& app() const override { return state_; }
    // Callbacks hold this in place of a plain pointer: lock() gives null once the screen is gone.
    AreaRef ref() override { return AreaRef(this, this); }
    void refresh_list() override { reload(); }
    void set_busy(bool on) override {
        // Busy is a count: two PDFs under way make 2, the first to finish leaves 1, and the
        // property stays true until the second is done. The floor of 0 keeps one lowering too many
        // from cancelling out the next job.
        busy_ = std::max(0, busy_ + (on ? 1 : -1));
        host_->setProperty("busy", busy_ > 0);
    }
    void print_pdf(std::int64_t doc_id, std::optional<std::string> page_format,
                   std::optional<std::int64_t> customer_id, bool open_after) override {
        write_and_offer(*this, doc_id, std::move(page_format), customer_id, open_after, false);
    }
    void pdf_after_payment(std::int64_t doc_id, std::optional<std::string> page_format) override {
        // No customer is named, open_after is on, and the last flag selects the messages
        // write_and_offer() uses after a payment.
        write_and_offer(*this, doc_id, std::move(page_format), std::nullopt, true, true);
    }
    void show_detail(std::int64_t doc_id) override {
        if (state_.user) open_detail(*this, doc_id);
    }
    void show_composer(const ComposerArgs& args) override {
        if (state_.user) open_composer(*this, args);
    }
    void show_customer_outstanding(std::int64_t customer_id, const std::string& name) override;

    void read_and_paint() override { reload(); }

    // What a refresh does: the filters, then the active tab only.
    void reload() {
        const auto f = read_filters();
        // A date did not parse and read_filters() has already said so. The repaint brings that
        // message up, and the rows on show stay as they are.
        if (!f) {
            page_->request_repaint();
            return;
        }
        // The other tabs keep what they last showed and are read when the user turns to them,
        // through the currentChanged connection in build().
        fill_tab(active_tab_, *f);
    }

private:
    std::optional<Filters> read_filters() {
        Filters f;
        auto opt = [](QComboBox* box) -> std::optional<std::string> {
            // The first entry of each box carries an empty string as its data, which becomes an
            // empty optional, no filter.
            const std::string v = ss(box->currentData().toString().trimmed());
            return v.empty() ? std::nullopt : std::optional(v);
        };
        f.doc_type = opt(kind_);
        f.status = opt(status_);
        f.settlement = opt(settlement_);
        f.query = ss(search_->text().trimmed());
        f.customer_id = filter_customer_;
        const std::string from = ss(from_->text().trimmed());
        const std::string to = ss(to_->text().trimmed());
        if (!from.empty()) f.date_from = services::reports::parse_report_date(from, false);
        if (!to.empty()) f.date_to = services::reports::parse_report_date(to, true);
        // An empty field leaves that side of the range open. Text that does not parse, such as
        // "abc", stops the whole refresh or export instead of being passed over.
        if ((!from.empty() && !f.date_from) || (!to.empty() && !f.date_to)) {
            snack(page_, tr_key("documents.invalid_dates"), true);
            return std::nullopt;
        }
        return f;
    }

    void fill_tab(int tab, const Filters& f) {
        // One counter serves all tabs, so turning to another tab also makes the read of the tab
        // before stale. With reads 5 and 6 under way, the answer to 5 is dropped whichever tab it
        // was for.
        const std::uint64_t gen = ++generation_;
        // A user must be signed in here. Organization and language are copied now, so a change
        // during the read does not mix into its rows.
        const std::int64_t org = state_.user->organization_id;
        const std::string lang = state_.language;
        panels_[tab]->setProperty("loading", true);
        read_then_paint<TabRows>(
            [tab, f, org, lang, gen] {
                TabRows r = read_tab(tab, f, org, lang);
                r.generation = gen;
                return r;
            },
            [this](TabRows rows) {
                if (rows.generation != generation_) return;  // a newer refresh is on its way
                paint_tab(rows);
            },
            [this, tab, gen](std::exception_ptr error) {
                if (gen != generation_) return;
                // Cleared before the error is told, so a failed read does not leave the panel
                // marked as loading. The rows from before stay in the list.
                panels_[tab]->setProperty("loading", false);
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    snack(page_, components::failure_text(e), true);
                }
            });
    }

    void paint_tab(TabRows& rows) {
        components::RepaintGuard guard(page_);
        const auto tab = static_cast<std::size_t>(rows.tab);
        documents::RowList* list = lists_[tab];
        // The row the keyboard was on stays current when it is still listed (a change notice).
        std::optional<std::int64_t> current;
        // The id is copied because set_rows() resets the current index and does away with the row
        // r points to. If id 42 was row 3 and a new document comes in above it, it is found at row
        // 4 and made current there; if it is no longer listed, no row is current.
        if (const auto* r = list->rows()->row_at(list->currentIndex().row())) current = r->id;
        // Taken before the move below, which leaves the vector empty.
        const int count = static_cast<int>(rows.rows.size());
        list->rows()->set_rows(std::move(rows.rows));
        if (current)
            for (int i = 0; i < count; ++i)
                if (list->rows()->row_at(i)->id == *current) {
                    list->setCurrentIndex(list->rows()->index(i));
                    break;
                }
        // Exactly one of the empty note and the list is made visible.
        empties_[tab]->setVisible(count == 0);
        list->setVisible(count > 0);
        panels_[tab]->setProperty("loading", false);
        panels_[tab]->setProperty("rows", count);
        page_->request_repaint();
    }

    QComboBox* combo(const QString& name, const QString& label, const std::vector<std::pair<QString, QString>>& entries) {
        auto* box = new QComboBox;
        box->setObjectName(name);
        components::set_tip(box, label);
        box->addItem(label + ": " + tr_key("common.all"), QString());
        for (const auto& [key, text] : entries) box->addItem(text, key);
        // activated is emitted for the user's choice and not for setCurrentIndex(), which
        // clear_filters() relies on.
        connect(box, QOverload<int>::of(&QComboBox::activated), this, components::guarded(host_, [this] { reload(); }));
        return box;
    }

    // Builds the widgets once; later refreshes only fill them. Nothing in here may change the text
    // of customer_ before customers_ exists near the end, because the textChanged handler calls
    // it.
    void build() {
        main_ = new QWidget;
        main_->setObjectName("documents.main");
        auto* col = new QVBoxLayout(main_);
        col->setContentsMargins(16, 12, 16, 12);
        col->setSpacing(8);

        // Header with the actions menu.
        menu_button_ = components::icon_button("more_vert", components::tokens().ink, tr_key("common.actions"));
        menu_button_->setObjectName("documents.actions");
        menu_button_->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menu_button_);
        menu->setObjectName("documents.actions.menu");
        auto add_action = [&](const char* key, const char* name, std::function<void()> fn) {
            QAction* a = menu->addAction(tr_key(key));
            a->setObjectName(name);
            connect(a, &QAction::triggered, this, components::guarded(host_, std::move(fn)));
        };
        add_action("documents.new_document", "documents.new", [this] { show_composer({}); });
        add_action("data.export_csv", "documents.export.csv", [this] { export_tab("csv"); });
        add_action("data.export_xlsx", "documents.export.xlsx", [this] { export_tab("xlsx"); });
        add_action("documents.export_pdf", "documents.export.pdf", [this] { export_tab("pdf"); });
        menu_button_->setMenu(menu);
        col->addWidget(components::responsive_header(components::section_title(tr_key("documents.title")),
                                                     {components::end_cell(menu_button_)},
                                                     components::Spans{.xs = 12, .md = 9}));

        // Filters.
        auto panel = expansion(tr_key("documents.filters_title"), tr_key("documents.filters_subtitle"), "filter_list",
                               "documents.filters");
        filters_ = panel.header;
        connect(filters_, &QToolButton::toggled, this, [this](bool on) { filters_expanded_ = on; });
        auto* row1 = new components::ResponsiveRow(nullptr, 8, 8);
        search_ = new QLineEdit;
        search_->setObjectName("documents.search");
        search_->setPlaceholderText(tr_key("documents.search_hint"));
        components::set_tip(search_, tr_key("common.search"));
        search_->addAction(components::icon("search", components::tokens().muted, 18), QLineEdit::LeadingPosition);
        connect(search_, &QLineEdit::returnPressed, this, components::guarded(host_, [this] { reload(); }));
        std::vector<std::pair<QString, QString>> kinds;
        for (auto k : services::document_settings::ALL_DOC_TYPES) kinds.emplace_back(qs(k), qs(type_label(k)));
        kind_ = combo("documents.filter_type", tr_key("documents.filter_type"), kinds);
        // The first of each pair is the value the filter passes on, the second the text the user
        // reads.
        status_ = combo("documents.filter_status", tr_key("documents.filter_status"),
                        {{"draft", tr_key("documents.status_draft")},
                         {"posted", tr_key("documents.status_posted")},
                         {"void", tr_key("documents.status_void")}});
        settlement_ = combo("documents.filter_settlement", tr_key("documents.filter_settlement"),
                            {{"unpaid", tr_key("documents.settlement_unpaid")},
                             {"partial", tr_key("documents.settlement_partial")},
                             {"paid", tr_key("documents.settlement_paid")}});
        auto* customer_cell = new QWidget;
        auto* cc = new QVBoxLayout(customer_cell);
        cc->setContentsMargins(0, 0, 0, 0);
        cc->setSpacing(2);
        customer_ = new QLineEdit;
        customer_->setObjectName("documents.filter_customer");
        customer_->setPlaceholderText(tr_key("documents.customer"));
        components::set_tip(customer_, tr_key("documents.filter_customer_hint"));
        suggestions_ = new QListWidget;
        suggestions_->setObjectName("documents.filter_customer.suggestions");
        suggestions_->setMaximumHeight(140);
        suggestions_->hide();
        customer_hint_ = components::role_label(tr_key("documents.filter_customer_hint"), components::LabelRole::hint);
        customer_hint_->setWordWrap(true);
        cc->addWidget(customer_);
        cc->addWidget(suggestions_);
        cc->addWidget(customer_hint_);
        connect(customer_, &QLineEdit::textChanged, this, components::guarded(host_, [this] {
                    // Raised while code writes the text itself. setText() emits textChanged at
                    // once, and without this check the customer just picked would be dropped again
                    // and the name searched for.
                    if (taking_over_) return;
                    // Typed text does not narrow the documents, only a picked customer does.
                    // Editing the name drops that customer, and the rows follow at the next
                    // reload.
                    filter_customer_.reset();
                    const std::string q = ss(customer_->text().trimmed());
                    customer_hint_->setVisible(q.empty());
                    // The suggestions arrive later, so their visibility is settled in the
                    // callback: with no text or no match the list is hidden.
                    customers_->search(q, [this, q] { suggestions_->setVisible(!q.empty() && suggestions_->count() > 0); });
                }));
        on_suggestion_chosen(suggestions_, [this](QListWidgetItem* item) {
            const auto id = id_of_key(ss(item->data(Qt::UserRole).toString()));
            // A suggestion whose key yields no id is ignored and leaves the filter as it was.
            if (!id) return;
            filter_customer_ = id;
            taking_over_ = true;
            customer_->setText(item->text());
            taking_over_ = false;
            customer_hint_->hide();
            suggestions_->hide();
            page_->request_repaint();
            reload();
        });
        for (QWidget* w : {static_cast<QWidget*>(kind_), static_cast<QWidget*>(status_),
                           static_cast<QWidget*>(settlement_), customer_cell})
            row1->add(w, components::Spans{.xs = 12, .sm = 6, .md = 3});
        auto* row2 = new components::ResponsiveRow(nullptr, 8, 8);
        from_ = new components::DateField(tr_key("documents.date_from"), {}, "YYYY-MM-DD");
        from_->setObjectName("documents.date_from");
        from_->line_edit()->setObjectName("documents.date_from.edit");
        to_ = new components::DateField(tr_key("documents.date_to"), {}, "YYYY-MM-DD");
        to_->setObjectName("documents.date_to");
        to_->line_edit()->setObjectName("documents.date_to.edit");
        auto* apply = components::button(tr_key("documents.filter_apply"), "documents.apply",
                                         components::ButtonRole::primary, components::ButtonSize::medium, "filter_list");
        auto* clear = components::button(tr_key("documents.filter_clear"), "documents.clear",
                                         components::ButtonRole::outlined, components::ButtonSize::medium, "clear_all");
        // The boxes and a picked customer reload at once. The dates and the search text wait for
        // this button or for Enter in the search, so typing in them starts no read.
        connect(apply, &QPushButton::clicked, this, components::guarded(host_, [this] { reload(); }));
        connect(clear, &QPushButton::clicked, this, components::guarded(host_, [this] { clear_filters(); }));
        for (QWidget* w : {static_cast<QWidget*>(from_), static_cast<QWidget*>(to_), static_cast<QWidget*>(apply),
                           static_cast<QWidget*>(clear)})
            row2->add(w, components::Spans{.xs = 6, .sm = 4, .md = 2});
        panel.content->layout()->addWidget(row1);
        panel.content->layout()->addWidget(row2);
        // The search stays in sight above the folded filters: it is the screen's first field and
        // has the keyboard when the screen opens.
        col->addWidget(search_);
        col->addWidget(panel.frame);

        // Tabs.
        tabs_ = new QTabWidget;
        tabs_->setObjectName("documents.tabs");
        tabs_->setDocumentMode(true);
        static const std::array<std::pair<const char*, const char*>, 4> TABS = {{
            {"documents.tab_documents", "description"},
            {"documents.tab_debtors", "account_balance_wallet"},
            {"documents.tab_outstanding", "schedule"},
            {"documents.tab_expired", "event_busy"},
        }};
        static const std::array<std::pair<const char*, const char*>, 4> EMPTY = {{
            {"documents.no_documents", "documents.no_documents_hint"},
            {"documents.no_debtors", "documents.no_debtors_hint"},
            {"documents.no_outstanding", "documents.no_outstanding_hint"},
            {"documents.no_expired", "documents.no_expired_hint"},
        }};
        const AreaRef weak_area = ref();
        for (int i = 0; i < 4; ++i) {
            const auto at_tab = static_cast<std::size_t>(i);
            auto* panel_area = new QWidget;
            panel_area->setObjectName(QString("documents.panel.") + TAB_KEYS[at_tab]);
            // Marked loading until its first read has been painted.
            panel_area->setProperty("loading", true);
            auto* pcol = new QVBoxLayout(panel_area);
            pcol->setContentsMargins(0, 0, 0, 0);
            pcol->setSpacing(6);
            if (i == 1) {
                auto* hint = components::role_label(tr_key("documents.debtors_hint"), components::LabelRole::muted);
                hint->setWordWrap(true);
                // The same side padding as in RowDelegate::card_of(), so the hint lines up with
                // the cards under it; 8 is taken off the bottom.
                hint->setContentsMargins(components::scroll_content_padding(8) - QMargins(0, 0, 0, 8));
                pcol->addWidget(hint);
            }
            auto* empty = components::empty_state(EMPTY[at_tab].first, EMPTY[at_tab].second);
            empty->setObjectName("documents.empty");
            empty->hide();
            pcol->addWidget(empty);
            pcol->addStretch(0);
            auto* list = new documents::RowList;
            list->setObjectName(QString("documents.rows.") + TAB_KEYS[at_tab]);
            list->on_open = [weak_area, list, i](int row) {
                // The pointer leads into the model and holds until the next set_rows();
                // show_customer_outstanding() copies the name before it returns. A row out of
                // range or a screen already gone opens nothing.
                const documents::RowView* r = list->rows()->row_at(row);
                auto a = weak_area.lock();
                if (!r || !a) return;
                if (i == 1)
                    a->show_customer_outstanding(r->id, r->name);
                else
                    a->show_detail(r->id);
            };
            pcol->addWidget(list, 1);
            lists_[at_tab] = list;
            empties_[at_tab] = empty;
            panels_[at_tab] = panel_area;
            const QString label = tr_key(TABS[static_cast<std::size_t>(i)].first);
            // On a compact screen the tab shows its icon alone and the name is left to the
            // tooltip.
            const int at = tabs_->addTab(panel_area, components::icon(TABS[static_cast<std::size_t>(i)].second,
                                                                      components::tokens().primary, 18),
                                         compact_ ? QString() : label);
            tabs_->setTabToolTip(at, label);
        }
        auto* card = new components::Card(nullptr, 8);
        card->setObjectName("documents.tabs_card");
        auto* card_col = new QVBoxLayout(card);
        card_col->setContentsMargins(1, 1, 1, 1);
        card_col->addWidget(tabs_);
        col->addWidget(card, 1);
        // Connected after the tabs are added: adding the first one changes the current index and
        // would start a read in the middle of build().
        connect(tabs_, &QTabWidget::currentChanged, this, components::guarded(host_, [this] {
                    // currentIndex() is -1 when there is no tab, and active_tab_ serves as an
                    // array index.
                    active_tab_ = std::max(0, tabs_->currentIndex());
                    reload();
                }));

        main_->setProperty(components::DEFAULT_FOCUS_PROPERTY, "documents.search");
        host_->swap_content(main_);
        // The suggestions list owns this object, so it is not deleted here. The last argument
        // leaves the walk-in customer out of the search.
        customers_ = new CustomerSuggestions(suggestions_, state_.user->organization_id, false);
        customers_->keys_from(customer_);
        // This first search has no callback, so any rows it brings fill the list without showing
        // it.
        customers_->search({});
    }

    void clear_filters() {
        // clear() does not count as Enter in the search, the boxes react only to the user, and
        // taking_over_ silences the customer field, so the whole reset costs a single reload at
        // the end.
        search_->clear();
        kind_->setCurrentIndex(0);
        status_->setCurrentIndex(0);
        settlement_->setCurrentIndex(0);
        from_->line_edit()->clear();
        to_->line_edit()->clear();
        filter_customer_.reset();
        taking_over_ = true;
        customer_->clear();
        taking_over_ = false;
        customer_hint_->show();
        suggestions_->hide();
        // Replaces both the query and its callback, so a late answer to the text before cannot
        // bring the suggestions back into sight.
        customers_->search({});
        reload();
    }

    void export_tab(const std::string& format) {
        // The export takes the filters as they stand in the fields now, which may be ahead of the
        // rows on screen when they were edited without a reload.
        const auto f = read_filters();
        if (!f) return;
        const int tab = active_tab_;
        static const std::array<const char*, 4> TITLES = {"documents.tab_documents", "documents.tab_debtors",
                                                          "documents.tab_outstanding", "documents.tab_expired"};
        services::imex::DocumentsBundleOptions o;
        o.tab = TAB_KEYS[static_cast<std::size_t>(tab)];
        o.fmt = format;
        o.doc_type = f->doc_type;
        o.status = f->status;
        o.customer_id = f->customer_id;
        // Cut to whole days as in read_tab(), so the export is given the same bounds as the tab.
        o.date_from = day_of(f->date_from);
        o.date_to = day_of(f->date_to);
        o.query = f->query;
        o.settlement = f->settlement;
        o.title = i18n::t(TITLES[static_cast<std::size_t>(tab)]);
        // The worker gets its own copy, since the user in the state may change while the file is
        // written.
        const domain::SessionUser user = *state_.user;
        set_busy(true);
        // Page and screen are watched separately: with the screen closed the finished file is
        // still offered as long as the page exists, and only the busy count is skipped.
        QPointer<components::Page> at = page_;
        QPointer<DocumentsScreen> weak(this);
        components::run_on_worker<std::vector<std::filesystem::path>>(
            this,
            [o, user] { return docs::export_list(user, o); },
            [at, weak, format](std::vector<std::filesystem::path> paths) {
                if (weak) weak->set_busy(false);
                // Without a file there is nothing to offer, and no message is shown.
                if (!at || paths.empty()) return;
                auto done = [at](files::MaybePath saved) {
                    // An empty result of the save shows no message here, unlike the plain print in
                    // write_and_offer().
                    if (at && saved) snack(at, qs(i18n::t("data.exported", {{"path", *saved}})));
                };
                if (format == "pdf") {
                    // Only the first path is handed on, here and in the other branch.
                    files::offer_pdf_to_user(at, paths.front(), tr_key("documents.save_pdf"), true, done);
                } else {
                    files::SaveOptions so;
                    so.title = tr_key("common.export");
                    so.format = format;
                    files::save_path_to_user(at, paths.front(), so, done);
                }
            },
            [at, weak](std::exception_ptr error) {
                // The success callback lowers the count as well; one of the two runs for an
                // export, so it is lowered once.
                if (weak) weak->set_busy(false);
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    spdlog::warn("Documents export failed: {}", e.what());
                    if (at) snack(at, components::failure_text(e), true);
                }
            });
    }

    components::Page* page_;
    // Held by reference, so the state has to outlive the host and the screen under it.
    AppState& state_;
    components::SubpageHost* host_;
    // Jobs under way; change it through set_busy(), which keeps the host's property in step.
    int busy_ = 0;
    CustomerSuggestions* customers_ = nullptr;
    bool compact_ = false;
    QWidget* main_ = nullptr;
    QToolButton* menu_button_ = nullptr;
    QToolButton* filters_ = nullptr;
    bool filters_expanded_ = false;
    QLineEdit* search_ = nullptr;
    QComboBox* kind_ = nullptr;
    QComboBox* status_ = nullptr;
    QComboBox* settlement_ = nullptr;
    QLineEdit* customer_ = nullptr;
    QListWidget* suggestions_ = nullptr;
    QLabel* customer_hint_ = nullptr;
    // Set by picking a suggestion, and emptied by editing the field or clearing the filters.
    std::optional<std::int64_t> filter_customer_;
    bool taking_over_ = false;
    components::DateField* from_ = nullptr;
    components::DateField* to_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    // This array and the two below are indexed by tab number and filled in build(), before the
    // first read.
    std::array<QWidget*, 4> panels_{};
    std::array<documents::RowList*, 4> lists_{};
    std::array<QWidget*, 4> empties_{};
    int active_tab_ = 0;
    // Number of the newest tab read, raised by fill_tab() alone.
    std::uint64_t generation_ = 0;
};

// One customer's outstanding invoices, read off the loop, on a page of their own.
void DocumentsScreen::show_customer_outstanding(std::int64_t customer_id, const std::string& name) {
    struct Row {
        // Holds finished texts made during the read. The cards are created in the callback,
        // because Qt widgets belong to the GUI thread.
        std::int64_t id;
        QString number, due, total;
    };
    const std::int64_t organization = org();
    const std::string lang = language();
    read_then_paint<std::vector<Row>>(
        [organization, customer_id, lang] {
            docs::ListRequest request;
            request.tab = docs::ListTab::outstanding;
            // Only the customer narrows this request; the filters set on the screen are not
            // applied to it.
            request.invoices.customer_id = customer_id;
            request.invoices.limit = DOCUMENTS_LIST_LIMIT;
            const docs::ListRead read = docs::read_list(organization, request);
            std::vector<Row> out;
            for (const auto& d : read.documents) {
                const CurrencyLook look = look_of(read.currencies, d.currency_code);
                // The due carries its label here and is shown even at zero, unlike on the
                // outstanding and expired tabs, where right_due is the bare amount and is left out
                // when nothing is due.
                out.push_back({d.id, d.number.empty() ? tr_key("documents.draft_label") : qs(d.number),
                               tr_key("documents.balance_due") + ": " + qs(fmt(look, read.figures.at(d.id).due, lang)),
                               qs(fmt(look, d.total_minor, lang))});
            }
            return out;
        },
        [this, name](std::vector<Row> rows) {
            QList<QWidget*> body;
            // The sub-page opens even when no invoice was found, with the empty note as its body.
            if (rows.empty())
                body << components::empty_state("documents.no_outstanding", "documents.no_outstanding_hint");
            for (const Row& r : rows) {
                RowView v;
                v.id = r.id;
                v.title = r.number;
                v.subtitle = {};
                v.right = r.total;
                v.right_due = r.due;
                // The id is copied into the handler, as the rows are gone once this callback
                // returns.
                body << row_card(v, [this, id = r.id] { show_detail(id); });
            }
            // The function open_subpage() returns is what Escape will run from now on.
            escape_goes_back(components::open_subpage(
                host_, page_, qs(i18n::t("documents.customer_outstanding", {{"name", name}})), body));
        },
        [this](std::exception_ptr error) { snack(page_, components::error_text(error), true); });
}

}  // namespace

}  // namespace documents

// Without a signed-in user the host comes back empty, because the screen reads the user's
// organization while it is built. The caller takes over the host, and the screen goes with it as
// its child.
QWidget* build_documents_view(components::Page* page, AppState& state) {
    auto* host = new components::SubpageHost;
    host->setObjectName("view.documents");
    // Set here so that the property can be read before a first job changes it.
    host->setProperty("busy", false);
    if (!state.user) return host;
    // The screen is the area its sub-pages open in; it lives as long as the host.
    auto* screen = new documents::DocumentsScreen(page, state, host);
    // The first read starts here, once the constructor has finished and the signals are connected.
    screen->refresh();
    return host;
}

}  // namespace tavrin::ui::views
