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

struct PayPage {
    std::weak_ptr<Area> area;
    bool invoice = false;
    std::int64_t doc_id = 0;
    std::int64_t to_settle = 0;
    std::string currency;
    int places = 2;
    std::string page_format;
    std::vector<Method> methods;
    std::vector<TenderRow> rows;
    PaymentDone on_completed;
    bool busy = false;
    components::SubpageHandle handle;
    QPointer<QWidget> remaining_strip, overpaid_strip, paid_line;
    QPointer<QLabel> remaining, overpaid, paid;
    QPointer<QComboBox> method;
    QPointer<QLineEdit> amount;
    QPointer<QWidget> list;
    QPointer<QPushButton> complete;

    std::int64_t paid_sum() const {
        std::int64_t sum = 0;
        for (const auto& r : rows) sum += r.amount_minor;
        return sum;
    }
    std::int64_t remaining_amount() const {
        const std::int64_t rest = to_settle - paid_sum();
        return invoice ? std::max<std::int64_t>(0, rest) : rest;
    }
};

QString money(const std::shared_ptr<Area>& a, std::int64_t minor, const std::string& currency) {
    return qs(db::session_scope([&](db::Session& s) { return fmt_symbol(s, minor, currency, a->language()); },
                                db::Access::read));
}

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

void refresh_ui(const std::shared_ptr<PayPage>& p, bool first = false) {
    auto a = p->area.lock();
    if (!a) return;
    const std::int64_t paid = p->paid_sum();
    const std::int64_t remaining = p->to_settle - paid;
    // The first pass runs before the page places the strips: set_shown keeps them from showing
    // as windows of their own.
    components::set_shown(p->remaining_strip, remaining > 0);
    p->remaining->setText(money(a, std::max<std::int64_t>(0, remaining), p->currency));
    if (p->overpaid_strip) {
        components::set_shown(p->overpaid_strip, remaining < 0);
        p->overpaid->setText(money(a, remaining < 0 ? -remaining : 0, p->currency));
    }
    p->paid->setText(money(a, paid, p->currency));
    components::set_shown(p->paid_line, p->invoice || paid > 0);
    // The entry list.
    auto* layout = p->list->layout();
    while (auto* item = layout->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    if (p->rows.empty() && !p->invoice) {
        auto* hint = components::role_label(tr_key("pos.split_help"), LR::muted, "docpay.split_help");
        hint->setWordWrap(true);
        layout->addWidget(hint);
    }
    std::weak_ptr<PayPage> weak = p;
    for (std::size_t i = 0; i < p->rows.size(); ++i) {
        const TenderRow& r = p->rows[i];
        auto* card = new QFrame;
        card->setObjectName("docpay.row");
        card->setProperty("role", p->invoice ? "row" : "card");
        card->setProperty("method", qs(r.method_code));
        auto* h = new QHBoxLayout(card);
        h->setContentsMargins(12, 6, 6, 6);
        h->addWidget(components::role_label(qs(r.method_label), LR::strong), 1);
        const QString amount_text = p->invoice ? qs(format_entry_amount(r.amount_minor, p->places))
                                               : money(a, r.amount_minor, p->currency);
        h->addWidget(components::role_label(amount_text, LR::money, "docpay.row.amount"));
        auto* remove = components::icon_button(p->invoice ? "close" : "delete", components::tokens().danger,
                                               tr_key("common.delete"), nullptr, 20);
        remove->setObjectName("docpay.row.remove");
        QObject::connect(remove, &QToolButton::clicked, remove, components::guarded(remove, [weak, i] {
                             auto pp = weak.lock();
                             if (!pp || i >= pp->rows.size()) return;
                             pp->rows.erase(pp->rows.begin() + static_cast<std::ptrdiff_t>(i));
                             const std::int64_t rest = pp->remaining_amount();
                             if (rest > 0)
                                 pp->amount->setText(qs(format_entry_amount(rest, pp->places)));
                             else if (pp->invoice)
                                 pp->amount->setText("0");
                             refresh_ui(pp);
                         }));
        h->addWidget(remove);
        layout->addWidget(card);
    }
    if (!p->invoice && remaining > 0) {
        const QString t = p->amount->text().trimmed();
        if (t.isEmpty() || t == "0,00" || t == "0.00" || t == "0")
            p->amount->setText(qs(format_entry_amount(remaining, p->places)));
    }
    if (!first && a->page) a->page->request_repaint();
}

void add_payment(const std::shared_ptr<PayPage>& p) {
    auto a = p->area.lock();
    if (!a) return;
    const std::string code = ss(p->method->currentData().toString().trimmed());
    const Method* m = &p->methods.front();
    for (const Method& x : p->methods)
        if (x.code == code) m = &x;
    std::int64_t amount = 0;
    try {
        amount = parse_minor(ss(p->amount->text()), p->places);
    } catch (const std::exception&) {
        snack(a->page, components::error_text(std::current_exception()), true);
        return;
    }
    if (amount <= 0) {
        snack(a->page, tr_key("common.required"), true);
        return;
    }
    if (p->invoice) {
        amount = std::min(amount, p->remaining_amount());
        if (amount <= 0) {
            snack(a->page, tr_key("documents.already_settled"), true);
            return;
        }
    }
    bool merged = false;
    for (TenderRow& r : p->rows)
        if (r.method_code == m->code) {
            r.amount_minor += amount;
            merged = true;
        }
    if (!merged) p->rows.push_back({m->code, m->label, amount, m->opens_drawer});
    const std::int64_t rest = p->remaining_amount();
    p->amount->setText(rest > 0 ? qs(format_entry_amount(rest, p->places)) : QString("0"));
    refresh_ui(p);
}

void complete(const std::shared_ptr<PayPage>& p) {
    auto a = p->area.lock();
    if (!a || p->busy) return;
    if (p->rows.empty() || (!p->invoice && p->remaining_amount() > 0)) {
        snack(a->page, tr_key("pos.insufficient_tender"), true);
        return;
    }
    const auto tenders = build_tenders(p->rows, p->invoice ? p->paid_sum() : p->to_settle);
    if (tenders.empty()) {
        snack(a->page, tr_key("pos.insufficient_tender"), true);
        return;
    }
    DocumentPaymentResult result;
    bool has_profile = false;
    try {
        db::session_scope([&](db::Session& s) {
            docs::Document done;
            if (p->invoice) {
                done = docs::receive_invoice_payment(s, a->user(), p->doc_id, tenders, p->page_format);
            } else {
                docs::PostOptions o;
                o.tenders = tenders;
                done = docs::post_document(s, a->user(), p->doc_id, o);
            }
            result.doc_id = done.id;
            result.number = done.number;
            has_profile = docs::has_organization_profile(s);
            if (const auto path = reports::commercial_pdf::planned_document_pdf_path(s, done.id))
                result.pdf_path = path->string();
        });
    } catch (...) {
        snack(a->page, failure_message(std::current_exception()), true);
        return;
    }
    p->busy = true;
    if (p->invoice)
        snack(a->page, qs(i18n::t("documents.payment_recorded", {{"number", result.number}})));
    else
        snack(a->page, tr_key("documents.posted"));
    if (has_profile) a->pdf_after_payment(result.doc_id, p->invoice ? std::optional(p->page_format) : std::nullopt);
    p->handle.close();
    if (p->on_completed) p->on_completed(result);
}

void open_page(const std::shared_ptr<Area>& a, const std::shared_ptr<PayPage>& p, const QString& title,
               const QString& caption, std::int64_t shown_amount, const QString& under) {
    const theme::Tokens t = components::tokens();
    auto* due = new QFrame;
    due->setObjectName("docpay.due");
    due->setProperty("role", "well");
    auto* dcol = new QVBoxLayout(due);
    dcol->setContentsMargins(16, 12, 16, 12);
    dcol->addWidget(components::role_label(caption, LR::caption));
    auto* amount_label = components::role_label(money(a, shown_amount, p->currency), LR::money, "docpay.due.value");
    QFont f = amount_label->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    amount_label->setFont(f);
    dcol->addWidget(amount_label);
    if (!under.isEmpty()) dcol->addWidget(components::role_label(under, LR::muted, "docpay.for"));

    QLabel* remaining = nullptr;
    QLabel* overpaid = nullptr;
    p->remaining_strip = strip("docpay.remaining", "payments", t.danger, tr_key("pos.remaining"), remaining, "alert");
    p->remaining = remaining;
    QList<QWidget*> body{due, p->remaining_strip};
    if (!p->invoice) {
        p->overpaid_strip = strip("docpay.overpaid", "payments", t.success, tr_key("pos.overpaid"), overpaid,
                                  "positive");
        p->overpaid = overpaid;
        body << p->overpaid_strip;
    }
    auto* paid_line = new QFrame;
    paid_line->setObjectName("docpay.paid");
    paid_line->setProperty("role", "row");
    auto* ph = new QHBoxLayout(paid_line);
    ph->setContentsMargins(4, 6, 4, 6);
    ph->addWidget(components::role_label(tr_key(p->invoice ? "documents.paid" : "pos.amount_paid"), LR::muted), 1);
    p->paid = components::role_label({}, LR::money, "docpay.paid.value");
    ph->addWidget(p->paid);
    p->paid_line = paid_line;
    body << paid_line;

    auto* entry = new components::ResponsiveRow(nullptr, 8, 8);
    p->method = new QComboBox;
    p->method->setObjectName("docpay.method");
    components::set_tip(p->method, tr_key("pos.payment_method"));
    for (const Method& m : p->methods) p->method->addItem(qs(m.label), qs(m.code));
    p->amount = new QLineEdit(qs(format_entry_amount(shown_amount, p->places)));
    p->amount->setObjectName("docpay.amount");
    p->amount->setPlaceholderText(tr_key(p->invoice ? "documents.amount_tendered" : "common.total"));
    components::set_tip(p->amount, p->amount->placeholderText());
    entry->add(p->method, components::Spans{.xs = 12, .sm = 6});
    entry->add(p->amount, components::Spans{.xs = 12, .sm = 6});
    body << entry;
    auto* add = components::button(tr_key("pos.add_payment"), "docpay.add", components::ButtonRole::primary,
                                   components::ButtonSize::medium, "add");
    body << add;
    p->list = new QWidget;
    p->list->setObjectName("docpay.rows");
    auto* lcol = new QVBoxLayout(p->list);
    lcol->setContentsMargins(0, 0, 0, 0);
    lcol->setSpacing(6);
    body << p->list;

    std::weak_ptr<PayPage> weak = p;
    QObject::connect(add, &QPushButton::clicked, add, components::guarded(add, [weak] {
                         if (auto pp = weak.lock()) add_payment(pp);
                     }));
    QObject::connect(p->amount, &QLineEdit::returnPressed, p->amount, components::guarded(p->amount, [weak] {
                         if (auto pp = weak.lock()) add_payment(pp);
                     }));
    refresh_ui(p, true);
    p->handle = components::open_subpage(a->host, a->page, title, [&](const components::SubpageHandle&) {
        p->complete = components::button(tr_key(p->invoice ? "documents.receive_payment" : "documents.post_and_pay"),
                                         "docpay.complete", components::ButtonRole::primary,
                                         components::ButtonSize::large, "check");
        QObject::connect(p->complete, &QPushButton::clicked, p->complete, components::guarded(p->complete, [weak] {
                             if (auto pp = weak.lock()) complete(pp);
                         }));
        return components::SubpageParts{body, nullptr, {p->complete}};
    });
    a->escape_goes_back([h = p->handle] { h.back(); });
    // The page owns its state: it lives while the page's widgets do.
    QObject::connect(p->list, &QObject::destroyed, [held = std::make_shared<std::shared_ptr<PayPage>>(p)] { held->reset(); });
    p->amount->setFocus();
}

// The refusal's text: "documents.already_settled", else the error text of its code.
QString refusal_text(const std::string& code) {
    return tr_key(code == "already_settled" ? std::string("documents.already_settled") : "documents.err_" + code);
}

// Opens the page from what it starts with, unless that names a refusal or no method.
void open_from(const std::shared_ptr<Area>& area, const std::shared_ptr<PayPage>& p, docs::PaymentStart start,
               const QString& title, const QString& caption, const QString& under) {
    if (!start.refusal.empty()) {
        snack(area->page, refusal_text(start.refusal), true);
        return;
    }
    if (start.methods.empty()) {
        snack(area->page, tr_key("common.error"), true);
        return;
    }
    p->to_settle = start.to_settle;
    p->currency = std::move(start.currency_code);
    p->places = start.places;
    p->page_format = std::move(start.page_format);
    p->methods = std::move(start.methods);
    open_page(area, p, title, caption, p->to_settle, under);
}

}  // namespace

void show_document_payment_dialog(const std::shared_ptr<Area>& area, std::int64_t doc_id, PaymentDone on_completed) {
    if (!area->state->user) return;
    auto p = std::make_shared<PayPage>();
    p->area = area;
    p->doc_id = doc_id;
    p->on_completed = std::move(on_completed);
    auto start = db::session_scope([&](db::Session& s) { return docs::start_cash_sale_payment(s, area->org(), doc_id); });
    open_from(area, p, std::move(start), tr_key("documents.payment_title"), tr_key("pos.amount_due"), {});
}

void show_receive_invoice_payment_dialog(const std::shared_ptr<Area>& area, std::int64_t invoice_id,
                                         PaymentDone on_completed) {
    if (!area->state->user) return;
    auto p = std::make_shared<PayPage>();
    p->area = area;
    p->invoice = true;
    p->doc_id = invoice_id;
    p->on_completed = std::move(on_completed);
    auto start =
        db::session_scope([&](db::Session& s) { return docs::start_invoice_payment(s, area->org(), invoice_id); });
    const QString under = qs(i18n::t("documents.payment_for_invoice", {{"number", start.label}}));
    open_from(area, p, std::move(start), tr_key("documents.receive_payment"), tr_key("documents.balance_due"), under);
}

}  // namespace tavrin::ui::views::documents
