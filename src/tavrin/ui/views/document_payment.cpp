/*
 * Settles one document, a draft cash sale or a posted invoice, from tenders typed one at a time.
 * Both entry functions create a PayPage that differs only in its invoice flag. It reads the amount
 * and the methods, opens its widgets, then lets every change to the tender rows repaint the totals
 * derived from them. Completing turns the rows into tenders, stores them in one session and, back
 * in the page, announces the result, requests the PDF, closes and calls the caller's callback.
 * Amounts are integers in minor units throughout, turned into text only for labels and the entry
 * field.
 */
#include "tavrin/ui/views/document_payment.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/document_pdf.hpp"
#include "tavrin/services/commercial_documents_screens.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/documents_area.hpp"
#include "tavrin/ui/views/pos_checkout_core.hpp"

#include <spdlog/spdlog.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::ui::views::documents {

namespace docs = services::commercial_documents;
namespace files = components::files;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using LR = components::LabelRole;

namespace {

using Method = docs::MethodChoice;


// Returns the frame and hands its value label back through `value`, so that paint can rewrite the
// figure later. The label is named after the strip, "docpay.remaining.value" for instance.
QWidget* strip(const char* name, std::string_view icon, std::string_view color, const QString& caption, QLabel*& value,
               std::string_view role) {
    auto* w = new QFrame;
    w->setObjectName(name);
    w->setProperty("role", "well");
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(14, 10, 14, 10);
    h->addWidget(components::icon_label(icon, color, 22));
    auto* col = new QVBoxLayout;
    col->setSpacing(0);
    col->addWidget(components::role_label(caption, LR::caption));
    value = components::role_label({}, LR::alert, QString(name) + ".value");
    components::set_role(value, role);
    QFont f = value->font();
    f.setBold(true);
    value->setFont(f);
    col->addWidget(value);
    h->addLayout(col, 1);
    return w;
}

// The refusal's text: "documents.already_settled", else the error text of its code.
QString refusal_text(const std::string& code) {
    // Only "already_settled" has a key without the err_ prefix; a code "x" would look up
    // "documents.err_x".
    return tr_key(code == "already_settled" ? std::string("documents.already_settled") : "documents.err_" + code);
}

// One payment page: what it settles, the tenders entered, its controls and its actions. It reads
// what it settles off the loop, then opens; from then on it is a child of its row list, so it
// lives as long as the page's widgets do.
class PayPage : public QObject, public components::Screen {
public:
    PayPage(Area& area, bool invoice, std::int64_t doc_id, PaymentDone on_completed)
        : Screen(this), area_(area.ref()), invoice_(invoice), doc_id_(doc_id), on_completed_(std::move(on_completed)) {
        // With the host as parent, a screen that goes away during the read takes this object
        // along.
        setParent(area.host());  // until it opens
    }

    // Reads what the page settles and opens it, unless that names a refusal or no method.
    void start();

    // Null until open() creates the field.
    QWidget* default_focus() const override { return amount_; }

protected:
    // A failed payment says so in the area's message bar.
    QWidget* message_window() const override {
        Area* a = area_.lock();
        return a ? a->page() : nullptr;
    }
    // What it shows is what it holds: the amount to settle read when it opened and the tenders.
    void read_and_paint() override { paint(); }

private:
    std::int64_t paid_sum() const {
        std::int64_t sum = 0;
        for (const auto& r : rows_) sum += r.amount_minor;
        return sum;
    }
    // An invoice never reports less than zero, while a cash sale goes negative when overpaid:
    // 10000 due with 12000 entered gives 0 for the invoice and -2000 for the sale.
    std::int64_t remaining_amount() const {
        const std::int64_t rest = to_settle_ - paid_sum();
        return invoice_ ? std::max<std::int64_t>(0, rest) : rest;
    }

    // Builds the page and opens it over the area.
    void open(const QString& title, const QString& caption, const QString& under);
    // `first` marks the pass made from open(), before the sub-page exists, and skips the repaint
    // request.
    void paint(bool first = false);
    QString money(std::int64_t minor) const { return qs(fmt_symbol(currency_, minor, language_)); }
    void add_payment();
    void remove_row(std::size_t i);
    void complete();
    void completed(const DocumentPaymentResult& result, bool has_profile);

    AreaRef area_;
    // Chooses between the two flows: an invoice takes part payments but never more than its
    // balance, a cash sale must be covered in full and may be overpaid.
    const bool invoice_;
    const std::int64_t doc_id_;
    // What it settles, as read when it opened.
    std::int64_t to_settle_ = 0;
    CurrencyLook currency_;
    std::string language_;
    // Decimal places of the currency, used both to parse the typed amount and to format the
    // suggested one; start() replaces the default.
    int places_ = 2;
    std::string page_format_;
    std::vector<Method> methods_;
    // Holds at most one row per method code, because add_payment adds a repeated method to its
    // existing row.
    std::vector<TenderRow> rows_;
    PaymentDone on_completed_;
    // True from the moment complete() submits until the write's last callback, so a second press
    // cannot submit the same tenders again.
    bool busy_ = false;
    components::SubpageHandle handle_;
    // The overpaid strip stays null for an invoice, and paint takes that as the sign to skip it.
    QPointer<QWidget> remaining_strip_, overpaid_strip_, paid_line_;
    QPointer<QLabel> remaining_, overpaid_, paid_;
    QPointer<QComboBox> method_;
    QPointer<QLineEdit> amount_;
    QPointer<QWidget> list_;
    QPointer<QPushButton> complete_;
};

// Rederives every figure from to_settle_ and rows_ and rebuilds the row cards, so a method that
// changes rows_ only has to call this afterwards.
void PayPage::paint(bool first) {
    Area* a = area_.lock();
    if (!a) return;
    const std::int64_t paid = paid_sum();
    // Left unclamped, unlike remaining_amount(), because the sign picks the strip: 10000 due and
    // 12000 paid gives -2000, which hides the remaining strip and shows 2000 as overpaid.
    const std::int64_t remaining = to_settle_ - paid;
    // The first pass runs before the page places the strips: set_shown keeps them from showing
    // as windows of their own.
    components::set_shown(remaining_strip_, remaining > 0);
    remaining_->setText(money(std::max<std::int64_t>(0, remaining)));
    if (overpaid_strip_) {
        components::set_shown(overpaid_strip_, remaining < 0);
        overpaid_->setText(money(remaining < 0 ? -remaining : 0));
    }
    paid_->setText(money(paid));
    components::set_shown(paid_line_, invoice_ || paid > 0);
    // The entry list.
    auto* layout = list_->layout();
    // takeAt hands over the layout item but not its widget, so both need disposing of. The widget
    // goes through deleteLater because this can run inside the click of a remove button on one of
    // these very cards.
    while (auto* item = layout->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    if (rows_.empty() && !invoice_) {
        auto* hint = components::role_label(tr_key("pos.split_help"), LR::muted, "docpay.split_help");
        hint->setWordWrap(true);
        layout->addWidget(hint);
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const TenderRow& r = rows_[i];
        auto* card = new QFrame;
        card->setObjectName("docpay.row");
        card->setProperty("role", invoice_ ? "row" : "card");
        card->setProperty("method", qs(r.method_code));
        auto* h = new QHBoxLayout(card);
        h->setContentsMargins(12, 6, 6, 6);
        h->addWidget(components::role_label(qs(r.method_label), LR::strong), 1);
        // A tender row reads as money, as the totals beside it do ("MT 400,00", not "400").
        h->addWidget(components::role_label(money(r.amount_minor), LR::money, "docpay.row.amount"));
        auto* remove = components::icon_button(invoice_ ? "close" : "delete", components::tokens().danger,
                                               tr_key("common.delete"), nullptr, 20);
        remove->setObjectName("docpay.row.remove");
        // The captured index stays right because each change to rows_ is followed by a paint that
        // makes new buttons with new indexes.
        QObject::connect(remove, &QToolButton::clicked, this, components::guarded(remove, [this, i] { remove_row(i); }));
        h->addWidget(remove);
        layout->addWidget(card);
    }
    // For a cash sale, an empty or zero field is filled with what is still due. Any other text is
    // left alone, so a repaint does not overwrite an amount being typed.
    if (!invoice_ && remaining > 0) {
        const QString t = amount_->text().trimmed();
        if (t.isEmpty() || t == "0,00" || t == "0.00" || t == "0")
            amount_->setText(qs(format_entry_amount(remaining, places_)));
    }
    if (!first && a->page()) a->page()->request_repaint();
}

// Drops one tender and offers the freed amount for re-entry: with 10000 due and rows of 6000 and
// 4000, removing the second puts 4000 back in the field. A cash sale that is still covered keeps
// the field's text.
void PayPage::remove_row(std::size_t i) {
    if (i >= rows_.size()) return;
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    const std::int64_t rest = remaining_amount();
    if (rest > 0)
        amount_->setText(qs(format_entry_amount(rest, places_)));
    else if (invoice_)
        amount_->setText("0");
    paint();
}

void PayPage::add_payment() {
    Area* a = area_.lock();
    if (!a) return;
    const std::string code = ss(method_->currentData().toString().trimmed());
    // Falls back to the first method when the selected code matches none. front() needs a
    // non-empty list, which start() ensures by not opening the page without methods.
    const Method* m = &methods_.front();
    for (const Method& x : methods_)
        if (x.code == code) m = &x;
    std::int64_t amount = 0;
    try {
        // Text that does not parse throws; the error is shown and neither the rows nor the field
        // change.
        amount = parse_minor(ss(amount_->text()), places_);
    } catch (const std::exception&) {
        snack(a->page(), components::error_text(std::current_exception()), true);
        return;
    }
    if (amount <= 0) {
        snack(a->page(), tr_key("common.required"), true);
        return;
    }
    if (invoice_) {
        // Caps an invoice tender at what is left: typing 5000 with 3000 remaining records 3000. A
        // result of zero means the rows already cover the balance. A cash sale skips this and
        // keeps the excess as overpayment.
        amount = std::min(amount, remaining_amount());
        if (amount <= 0) {
            snack(a->page(), tr_key("documents.already_settled"), true);
            return;
        }
    }
    bool merged = false;
    // Entering 2000 and then 3000 with the same method leaves one row of 5000, not two rows.
    for (TenderRow& r : rows_)
        if (r.method_code == m->code) {
            r.amount_minor += amount;
            merged = true;
        }
    if (!merged) rows_.push_back({m->code, m->label, amount, m->opens_drawer});
    const std::int64_t rest = remaining_amount();
    // Suggests the rest for the next tender, or "0" once covered, which a further press of the add
    // button would refuse.
    amount_->setText(rest > 0 ? qs(format_entry_amount(rest, places_)) : QString("0"));
    paint();
}

void PayPage::complete() {
    auto a = area_.lock();
    if (!a || busy_) return;
    // An invoice needs only one row, since part payment is allowed; a cash sale also needs its
    // rows to reach the full amount.
    if (rows_.empty() || (!invoice_ && remaining_amount() > 0)) {
        snack(a->page(), tr_key("pos.insufficient_tender"), true);
        return;
    }
    // For an invoice the target is the sum entered, not the balance: 4000 paid towards 10000 is
    // built against 4000. A cash sale is built against the amount due, which its rows may exceed.
    const auto tenders = build_tenders(rows_, invoice_ ? paid_sum() : to_settle_);
    if (tenders.empty()) {
        snack(a->page(), tr_key("pos.insufficient_tender"), true);
        return;
    }
    struct Done {
        DocumentPaymentResult result;
        bool has_profile = false;
    };
    // The write captures these copies and no member of the page, so it does not depend on the page
    // still existing while it runs.
    const domain::SessionUser user = a->user();
    const bool invoice = invoice_;
    const std::int64_t doc_id = doc_id_;
    const std::string page_format = page_format_;
    busy_ = true;
    write_then_refresh<Done>(
        [user, invoice, doc_id, page_format, tenders] {
            // One unit of work: the payment, and where its PDF is to be written.
            return keep_refusal_text([&] {
                return db::session_scope([&](db::Session& s) {
                    Done out;
                    docs::Document done;
                    if (invoice) {
                        // The new receipt takes the page format here; posting a cash sale passes
                        // none.
                        done = docs::receive_invoice_payment(s, user, doc_id, tenders, page_format);
                    } else {
                        docs::PostOptions o;
                        o.tenders = tenders;
                        done = docs::post_document(s, user, doc_id, o);
                    }
                    out.result.doc_id = done.id;
                    out.result.number = done.number;
                    out.has_profile = docs::has_organization_profile(s);
                    if (const auto path = reports::commercial_pdf::planned_document_pdf_path(s, done.id))
                        out.result.pdf_path = path->string();
                    return out;
                });
            });
        },
        [this](Done done) { completed(done.result, done.has_profile); }, KEPT_REFUSAL_KEYS, [this] { busy_ = false; });
}

// Runs once the payment is stored. The message and the PDF request come before the page closes,
// the caller's callback last.
void PayPage::completed(const DocumentPaymentResult& result, bool has_profile) {
    Area* a = area_.lock();
    if (!a) return;
    if (invoice_)
        snack(a->page(), qs(i18n::t("documents.payment_recorded", {{"number", result.number}})));
    else
        snack(a->page(), tr_key("documents.posted"));
    // Without an organisation profile no PDF is requested. The page format read at the start goes
    // along for an invoice only.
    if (has_profile) a->pdf_after_payment(result.doc_id, invoice_ ? std::optional(page_format_) : std::nullopt);
    // Closing the page may end this object with its widgets: nothing of it is read afterwards.
    const PaymentDone done = on_completed_;
    // A copy, like the callback, because close() may destroy the members. `result` outlives the
    // close as well, since it refers to the Done held by the calling lambda.
    const components::SubpageHandle handle = handle_;
    handle.close();
    if (done) done(result);
}

// Expects start() to have filled the amount, currency and methods. If the area has gone it deletes
// itself, as no page will own it.
void PayPage::open(const QString& title, const QString& caption, const QString& under) {
    auto a = area_.lock();
    if (!a) {
        deleteLater();
        return;
    }
    const theme::Tokens t = components::tokens();
    auto* due = new QFrame;
    due->setObjectName("docpay.due");
    due->setProperty("role", "well");
    auto* dcol = new QVBoxLayout(due);
    dcol->setContentsMargins(16, 12, 16, 12);
    dcol->addWidget(components::role_label(caption, LR::caption));
    auto* amount_label = components::role_label(money(to_settle_), LR::money, "docpay.due.value");
    QFont f = amount_label->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    amount_label->setFont(f);
    dcol->addWidget(amount_label);
    if (!under.isEmpty()) dcol->addWidget(components::role_label(under, LR::muted, "docpay.for"));

    QLabel* remaining = nullptr;
    QLabel* overpaid = nullptr;
    remaining_strip_ = strip("docpay.remaining", "payments", t.danger, tr_key("pos.remaining"), remaining, "alert");
    remaining_ = remaining;
    // The order of this list is the order in which the parts are handed to the sub-page.
    QList<QWidget*> body{due, remaining_strip_};
    if (!invoice_) {
        overpaid_strip_ = strip("docpay.overpaid", "payments", t.success, tr_key("pos.overpaid"), overpaid, "positive");
        overpaid_ = overpaid;
        body << overpaid_strip_;
    }
    auto* paid_line = new QFrame;
    paid_line->setObjectName("docpay.paid");
    paid_line->setProperty("role", "row");
    auto* ph = new QHBoxLayout(paid_line);
    ph->setContentsMargins(4, 6, 4, 6);
    ph->addWidget(components::role_label(tr_key(invoice_ ? "documents.paid" : "pos.amount_paid"), LR::muted), 1);
    paid_ = components::role_label({}, LR::money, "docpay.paid.value");
    ph->addWidget(paid_);
    paid_line_ = paid_line;
    body << paid_line;

    auto* entry = new components::ResponsiveRow(nullptr, 8, 8);
    method_ = new QComboBox;
    method_->setObjectName("docpay.method");
    components::set_tip(method_, tr_key("pos.payment_method"));
    // The code travels as item data and is what add_payment reads back; the label is only for
    // display.
    for (const Method& m : methods_) method_->addItem(qs(m.label), qs(m.code));
    // Starts at the full amount, so settling everything with one method needs no typing.
    amount_ = new QLineEdit(qs(format_entry_amount(to_settle_, places_)));
    amount_->setObjectName("docpay.amount");
    amount_->setPlaceholderText(tr_key(invoice_ ? "documents.amount_tendered" : "common.total"));
    components::set_tip(amount_, amount_->placeholderText());
    entry->add(method_, components::Spans{.xs = 12, .sm = 6});
    entry->add(amount_, components::Spans{.xs = 12, .sm = 6});
    body << entry;
    auto* add = components::button(tr_key("pos.add_payment"), "docpay.add", components::ButtonRole::primary,
                                   components::ButtonSize::medium, "add");
    body << add;
    list_ = new QWidget;
    list_->setObjectName("docpay.rows");
    auto* lcol = new QVBoxLayout(list_);
    lcol->setContentsMargins(0, 0, 0, 0);
    lcol->setSpacing(6);
    body << list_;
    // The page's state lives while its widgets do.
    setParent(list_);

    QObject::connect(add, &QPushButton::clicked, this, components::guarded(add, [this] { add_payment(); }));
    QObject::connect(amount_, &QLineEdit::returnPressed, this,
                     components::guarded(amount_.data(), [this] { add_payment(); }));
    // Must follow the creation of the labels, the row list and the amount field, which paint uses
    // without null checks.
    paint(true);
    handle_ = components::open_subpage(a->host(), a->page(), title, [&](const components::SubpageHandle&) {
        complete_ = components::button(tr_key(invoice_ ? "documents.receive_payment" : "documents.post_and_pay"),
                                       "docpay.complete", components::ButtonRole::primary,
                                       components::ButtonSize::large, "check");
        QObject::connect(complete_, &QPushButton::clicked, this,
                         components::guarded(complete_.data(), [this] { complete(); }));
        return components::SubpageParts{body, nullptr, {complete_}};
    });
    // Captures a copy of the handle instead of this object, so the key handler does not rely on
    // the page's lifetime.
    a->escape_goes_back([h = handle_] { h.back(); });
    amount_->setFocus();
}

// Ends in one of two ways: open() ties the object to its widgets, or the object deletes itself
// because no page came to own it.
void PayPage::start() {
    Area* a = area_.lock();
    if (!a) {
        deleteLater();
        return;
    }
    const std::int64_t organization = a->org();
    const std::int64_t id = doc_id_;
    const bool invoice = invoice_;
    read_then_paint<docs::PaymentStart>(
        [organization, id, invoice] {
            return invoice ? docs::start_invoice_payment(organization, id) : docs::start_cash_sale_payment(organization, id);
        },
        [this](docs::PaymentStart start) {
            // Looked up again because the screen may have closed during the read.
            Area* area = area_.lock();
            if (!area) {
                deleteLater();
                return;
            }
            // A refusal shows its own text; an empty method list without a refusal shows the
            // general error.
            if (!start.refusal.empty() || start.methods.empty()) {
                snack(area->page(), start.refusal.empty() ? tr_key("common.error") : refusal_text(start.refusal), true);
                deleteLater();
                return;
            }
            // These members must be set before open(), which formats the amount and fills the
            // method list from them.
            to_settle_ = start.to_settle;
            currency_ = {start.currency_code, start.symbol, start.places, {}};
            language_ = area->language();
            places_ = start.places;
            page_format_ = std::move(start.page_format);
            methods_ = std::move(start.methods);
            if (invoice_)
                open(tr_key("documents.receive_payment"), tr_key("documents.balance_due"),
                     qs(i18n::t("documents.payment_for_invoice", {{"number", start.label}})));
            else
                open(tr_key("documents.payment_title"), tr_key("pos.amount_due"), {});
        },
        [this](std::exception_ptr error) {
            if (Area* area = area_.lock()) snack(area->page(), failure_message(error), true);
            deleteLater();
        });
}

}  // namespace

// The signed-in check comes first because Area::user(), used when the payment is submitted,
// dereferences the optional user. The new page manages its own lifetime, so no pointer is kept.
void show_document_payment_dialog(Area& area, std::int64_t doc_id, PaymentDone on_completed) {
    if (!area.signed_in()) return;
    (new PayPage(area, false, doc_id, std::move(on_completed)))->start();
}

// The same page in invoice mode; the callback receives the id and number of the new receipt, not
// those of the invoice.
void show_receive_invoice_payment_dialog(Area& area, std::int64_t invoice_id, PaymentDone on_completed) {
    if (!area.signed_in()) return;
    (new PayPage(area, true, invoice_id, std::move(on_completed)))->start();
}

}  // namespace tavrin::ui::views::documents
