// The detail page of one document with its actions, and the print page.
#include "tavrin/i18n/format.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/commercial_documents_screens.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/document_payment.hpp"
#include "tavrin/ui/views/documents_area.hpp"
#include "tavrin/ui/views/supervisor.hpp"

#include <QDate>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <ctime>

namespace tavrin::ui::views::documents {

namespace docs = services::commercial_documents;
namespace ds = services::document_settings;
using components::qs;
using components::snack;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;

namespace {

// Turns the date's parts into a QDate and writes it in a fixed order with padded zeros, whatever
// the user's language: 5 March 2024 gives "2024-03-05". Parts that make no valid date give an
// empty text, as QDate does.
QString date_text(const db::Date& d) {
    return QDate(int(d.year()), int(unsigned(d.month())), int(unsigned(d.day()))).toString("yyyy-MM-dd");
}

// Transport times are wall-clock values as typed, kept as they stand.
QString wall_text(const db::DateTime& t) {
    // Rounds down to a whole second, so the fraction is dropped the same way before and after
    // 1970. The cast below is there because to_time_t takes the system clock's own duration.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
    std::tm utc{};
    // The UTC breakdown applies no time zone: a stored 08:30 prints as 08:30 on a machine in any
    // zone. A local-time call would shift the hour the user typed.
    gmtime_r(&tt, &utc);
    // The text has 16 characters for a four-digit year, as in "2024-03-05 08:30", so it fits with
    // its terminator.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &utc);
    return buf;
}

// A related document as the page lists it. The texts are formatted by read_snapshot, so painting a
// row needs no currency or language lookup. An empty paid text means that the row shows no payment
// line.
struct Child {
    std::int64_t id = 0;
    QString title, status, total, paid;
};

// One line as the page lists it, in the document's currency and the user's language.
struct LineRow {
    // An empty discount is the sign for "no discount", and lines_block then leaves that label out.
    QString description, qty, price, discount, total;
};

// The amounts in minor units, kept beside their formatted texts because the page also decides by
// them: a due above 0 offers the payment button, a due of 0 or less changes the colour role. The
// status here is the settlement code, not the document's own status.
struct Figures {
    std::int64_t paid = 0, credited = 0, debited = 0, due = 0;
    std::string status;
};

// Holds by value what detail_widgets paints, so one read fills it and no widget goes back to the
// database. The formatted texts and the raw figures come from the same overview and therefore
// agree with each other.
struct Snapshot {
    docs::Document doc;
    Figures figures;
    std::vector<Child> children;
    std::string customer_name, parent_label, currency_label;
    std::vector<QString> tax_rows;
    std::vector<LineRow> lines;
    // Set when a live invoice or proforma was already made from this document. Each flag hides the
    // button for that one conversion.
    bool live_invoice_child = false, live_proforma_child = false;
    QString total;
    QString paid, credited, debited, due;
};

// An information line: plain ink text, or a smaller line of a role.
QLabel* line(const QString& text, const QString& name = {}, std::optional<components::LabelRole> role = std::nullopt) {
    auto* l = role ? components::role_label(text, *role, name) : components::plain_label(text, nullptr, name);
    l->setWordWrap(true);
    return l;
}

// The print page for `customer` (the document's, else the walk-in customer).
void open_print_page(Area& area, const docs::Document& doc, const docs::Party& customer) {
    // Shared by the handlers below, which go on running after this function has returned, hence
    // the shared pointer. An empty customer_id means that no customer is chosen and printing is
    // refused.
    struct PrintState {
        std::optional<std::int64_t> customer_id;
        bool taking_over = false;
    };
    auto st = std::make_shared<PrintState>();
    // An id of 0 counts as no customer, so the name may stand in the field while printing still
    // waits for a pick from the list.
    st->customer_id = customer.id ? std::optional(customer.id) : std::nullopt;
    const std::string name = customer.name;
    auto* block = new QFrame;
    block->setObjectName("documents.print.block");
    block->setProperty("role", "card");
    auto* col = new QVBoxLayout(block);
    col->setContentsMargins(12, 10, 12, 10);
    col->addWidget(components::role_label(tr_key("documents.customer"), components::LabelRole::strong));
    auto* field = new QLineEdit(qs(name));
    field->setObjectName("documents.print.customer");
    components::set_tip(field, tr_key("documents.search_customer_placeholder"));
    auto* list = new QListWidget;
    list->setObjectName("documents.print.suggestions");
    list->setMaximumHeight(180);
    auto* hint = components::role_label(tr_key("documents.search_customer_placeholder"), components::LabelRole::hint,
                                        "documents.print.hint");
    hint->hide();
    // Starts with the given name, or empty when there is none. Typing clears it and a pick fills
    // it again.
    auto* chosen = components::role_label(
        name.empty() ? QString() : qs(i18n::t("documents.customer_selected", {{"name", name}})),
        components::LabelRole::strong, "documents.print.selected");
    col->addWidget(field);
    col->addWidget(list);
    col->addWidget(hint);
    col->addWidget(chosen);
    auto* suggestions = new CustomerSuggestions(list, area.org(), true);
    suggestions->keys_from(field);
    // The first search is started by hand: the field got its text in the constructor, before
    // textChanged was connected, so no handler ran for it.
    suggestions->search(name);
    // Any edit by the user drops the chosen customer, so the id never belongs to a name other than
    // the one in the field. Typing the same name again is not enough; a suggestion has to be
    // picked.
    QObject::connect(field, &QLineEdit::textChanged, field, components::guarded(field, [=] {
                         if (st->taking_over) return;
                         st->customer_id.reset();
                         chosen->clear();
                         hint->show();
                         suggestions->search(ss(field->text().trimmed()));
                     }));
    on_suggestion_chosen(list, [=](QListWidgetItem* item) {
        // The item carries its customer as a key text. A row whose key gives no id is ignored and
        // leaves the current choice as it is.
        const auto id = id_of_key(ss(item->data(Qt::UserRole).toString()));
        if (!id) return;
        st->customer_id = id;
        // setText emits textChanged at once, inside the call. Without this flag the handler above
        // would reset the id that was just stored, clear the chosen name and start another search.
        st->taking_over = true;
        field->setText(item->text());
        st->taking_over = false;
        chosen->setText(qs(i18n::t("documents.customer_selected", {{"name", ss(item->text())}})));
        hint->hide();
    });
    auto* a4 = components::button(tr_key("documents.print_a4"), "documents.print.a4", Role::primary, Size::large,
                                  "picture_as_pdf");
    auto* a5 = components::button(tr_key("documents.print_a5"), "documents.print.a5", Role::outlined, Size::large,
                                  "picture_as_pdf");
    auto* row = new components::ResponsiveRow(nullptr, 8, 8);
    row->add(a4, components::Spans{.xs = 12, .sm = 6});
    row->add(a5, components::Spans{.xs = 12, .sm = 6});
    const AreaRef weak = area.ref();
    const std::int64_t doc_id = doc.id;
    // Shared by both buttons, which differ in the format alone. It holds the area weakly and looks
    // it up at the click, so a print page that outlasts its area does nothing. The customer is
    // read from the shared state at that moment, not when the page was built.
    auto print = [weak, st, doc_id](const char* format) {
        Area* a = weak.lock();
        if (!a) return;
        if (!st->customer_id) {
            snack(a->page(), tr_key("documents.err_customer_required"), true);
            return;
        }
        a->print_pdf(doc_id, std::string(format), st->customer_id);
    };
    QObject::connect(a4, &QPushButton::clicked, a4, components::guarded(a4, [print] { print("a4"); }));
    QObject::connect(a5, &QPushButton::clicked, a5, components::guarded(a5, [print] { print("a5"); }));
    // The customer field takes the keyboard first, as every form's first field does.
    const components::SubpageHandle handle = components::open_subpage(
        area.host(), area.page(), tr_key("documents.save_pdf"), [block, row, field](const components::SubpageHandle&) {
            return components::SubpageParts{{block, row}, nullptr, {}, field};
        });
    area.escape_goes_back([handle] { handle.close(); });
}

// What the page shows of one document, written off the loop; none when it is not the
// organisation's live one.
std::optional<Snapshot> read_snapshot(std::int64_t organization, const std::string& lang, std::int64_t doc_id) {
    // The overview brings the document together with its taxes, children and currencies, and the
    // rest of the function turns these into texts. Doing it here keeps the formatting out of
    // paint.
    auto overview = docs::document_overview(organization, doc_id);
    if (!overview) return std::nullopt;
    // A reference that may be changed: the names and finally the document itself are moved out of
    // the overview, so a field must not be read after its move.
    docs::DocumentOverview& v = *overview;
    const docs::Document& doc = v.document;
    Snapshot out;
    out.figures = {v.paid, v.credited, v.debited, v.due, v.settlement};
    // The document's own amounts are all written in this currency look. Children get theirs in the
    // loop below, since a child may carry another currency.
    const CurrencyLook look = look_of(v.currencies, doc.currency_code);
    out.total = qs(fmt(look, doc.total_minor, lang));
    out.paid = qs(fmt(look, out.figures.paid, lang));
    out.credited = qs(fmt(look, out.figures.credited, lang));
    out.debited = qs(fmt(look, out.figures.debited, lang));
    out.due = qs(fmt(look, out.figures.due, lang));
    out.currency_label = look.label;
    out.customer_name = std::move(v.customer_name);
    out.parent_label = std::move(v.parent_label);
    // One text per tax row: the label, the base amount and the tax amount, with a middle dot
    // between the two.
    for (const auto& row : v.taxes)
        out.tax_rows.push_back(qs(row.label) + ": " + tr_key("documents.tax_base") + " " +
                               qs(fmt(look, row.base_minor, lang)) + " \u00b7 " + tr_key("documents.tax_amount") + " " +
                               qs(fmt(look, row.tax_minor, lang)));
    // The quantity and the percentage below share this separator, so one line never mixes a comma
    // with a point.
    const std::string sep = i18n::decimal_separator(lang);
    for (const docs::DocumentLine& l : doc.lines) {
        LineRow row;
        row.description = qs(l.description);
        row.qty = qs(services::qty::format_qty(l.sold_by, l.qty, sep));
        row.price = qs(fmt(look, l.unit_price_minor, lang));
        // With no discount the text stays empty, which the page takes as "show nothing".
        if (l.discount_minor != 0) {
            // A percentage discount says its rate beside the amount it took, as on paper.
            row.discount = qs(fmt(look, l.discount_minor, lang));
            // A rate that prints as 12.5 becomes "12,5 % · " and then the amount when the
            // separator is a comma. A discount in another mode, or one with a rate of 0, shows its
            // amount alone.
            if (l.discount_mode == "percent" && l.discount_percent > utils::Decimal(0)) {
                QString rate = qs(l.discount_percent.normalized().to_string());
                rate.replace('.', qs(sep));
                row.discount = rate + " % \u00b7 " + row.discount;
            }
        }
        row.total = qs(fmt(look, l.line_total_minor, lang));
        out.lines.push_back(std::move(row));
    }
    for (const auto& child : v.children) {
        const docs::Document& c = child.document;
        const CurrencyLook child_look = look_of(v.currencies, c.currency_code);
        Child ch;
        ch.id = c.id;
        ch.title = qs(title_of(c.doc_type, c.number));
        ch.status = qs(status_label(c.status));
        ch.total = qs(fmt_symbol(child_look, c.total_minor, lang));
        // The paid part is written for a receipt that has taken something. Other children, and a
        // receipt with 0 paid, keep an empty text and get no second row.
        if (c.doc_type == "receipt" && child.paid > 0)
            ch.paid = "  " + tr_key("documents.paid") + ": " + qs(fmt(child_look, child.paid, lang));
        out.children.push_back(std::move(ch));
    }
    out.live_invoice_child = v.live_invoice_child;
    out.live_proforma_child = v.live_proforma_child;
    // This move has to come last: doc refers to this same object, and the amounts and lines above
    // are read through it.
    out.doc = std::move(v.document);
    return out;
}

// The document's lines, one row each: the description and the line's total, below them the
// quantity times the price and the discount when there is one.
QWidget* lines_block(const std::vector<LineRow>& lines) {
    // Builds a card with a heading and one widget per line. The caller skips it for a document
    // without lines, so the heading does not stand alone.
    auto* box = new QFrame;
    box->setObjectName("documents.detail.lines");
    box->setProperty("role", "card");
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    col->addWidget(components::role_label(tr_key("documents.lines_section"), components::LabelRole::strong));
    for (const LineRow& l : lines) {
        auto* row = new QWidget;
        row->setObjectName("documents.detail.line");
        auto* v = new QVBoxLayout(row);
        v->setContentsMargins(0, 4, 0, 4);
        v->setSpacing(2);
        auto* top = new QHBoxLayout;
        auto* d = components::plain_label(l.description, nullptr, "documents.detail.line.description");
        d->setWordWrap(true);
        // The stretch of 1 gives the spare width to the description, which wraps, and the total
        // stays at the right edge.
        top->addWidget(d, 1);
        top->addWidget(components::role_label(l.total, components::LabelRole::strong, "documents.detail.line.total"));
        v->addLayout(top);
        auto* bottom = new QHBoxLayout;
        bottom->setSpacing(12);
        // Adds one small label to the current line's bottom row. The property keeps the bare value
        // apart from the translated caption, so it can be read from the widget without cutting the
        // text.
        auto hint = [&](const char* key, const QString& value, const char* name) {
            auto* h = components::role_label(tr_key(key) + ": " + value, components::LabelRole::hint, name);
            h->setProperty("value", value);
            bottom->addWidget(h);
        };
        hint("documents.col_qty", l.qty, "documents.detail.line.qty");
        hint("documents.col_unit", l.price, "documents.detail.line.price");
        if (!l.discount.isEmpty()) hint("documents.col_disc", l.discount, "documents.detail.line.discount");
        bottom->addStretch(1);
        v->addLayout(bottom);
        col->addWidget(row);
    }
    return box;
}

// What the page's buttons ask of the page itself.
struct DetailActions {
    // These two go through the page because they need its reads, its dialogs and its repaint. The
    // other buttons need the area alone and reach it through a weak reference.
    std::function<void(const docs::Document&, const std::string&)> print;
    std::function<void(std::int64_t)> void_document;
};

// The page's contents for one snapshot.
QList<QWidget*> detail_widgets(Area& area, const std::optional<Snapshot>& snap, const DetailActions& asks) {
    // The snapshot must be filled, as it is used here without a test. The caller's value becomes a
    // temporary optional for this call, so a click handler has to copy what it needs and must not
    // keep a reference into it.
    const docs::Document& d = snap->doc;
    const bool invoice = d.doc_type == "invoice";
    const bool cash_sale = d.doc_type == "cash_sale";
    const bool posted = d.status == "posted";
    // A posted cash sale cannot be voided here; the page shows a hint on reversing it instead. A
    // draft of any type and a posted invoice can be voided, and a document already void cannot.
    const bool voidable = d.status != "void" && !(posted && cash_sale);

    QList<QWidget*> body;
    auto* title = components::role_label(qs(title_of(d.doc_type, d.number)), components::LabelRole::title,
                                         "documents.detail.title");
    QFont tf = title->font();
    // Scales the role's own size instead of setting a fixed one: 10 points become 13, and a larger
    // base font grows with it.
    tf.setPointSizeF(tf.pointSizeF() * 1.3);
    tf.setBold(true);
    title->setFont(tf);
    body << title;
    body << line(tr_key("documents.status") + ": " + qs(status_label(d.status)), "documents.detail.status");
    body << line(tr_key("documents.currency") + ": " + qs(snap->currency_label), "documents.detail.currency");
    if (d.customer_id)
        body << line(tr_key("documents.customer") + ": " + qs(snap->customer_name), "documents.detail.customer");
    if (d.parent_document_id)
        body << line(qs(i18n::t("documents.parent_document", {{"number", snap->parent_label}})),
                     "documents.detail.parent");
    // A stored due date is shown just for the types that use one, so a date left on another type
    // stays hidden.
    if (d.due_date && ds::DUE_DATE_DOC_TYPES.contains(d.doc_type))
        body << line(tr_key("documents.due_date") + ": " + date_text(*d.due_date), "documents.detail.due_date");
    // The heading needs at least one of the five transport values, since the helper below skips
    // each empty one. A document with a carrier alone shows the heading and a single line.
    if (ds::TRANSPORT_DOC_TYPES.contains(d.doc_type) &&
        (d.transport_load_at || !d.transport_load_location.empty() || !d.transport_carrier.empty() ||
         d.transport_unload_at || !d.transport_unload_location.empty())) {
        body << components::role_label(tr_key("documents.transport_title"), components::LabelRole::strong);
        auto small = [&](const char* key, const QString& value) {
            if (!value.isEmpty()) body << line(tr_key(key) + ": " + value, "documents.detail.transport",
                                               components::LabelRole::hint);
        };
        small("documents.transport_load_date", d.transport_load_at ? wall_text(*d.transport_load_at) : QString());
        small("documents.transport_load_location", qs(d.transport_load_location));
        small("documents.transport_carrier", qs(d.transport_carrier));
        small("documents.transport_unload_date", d.transport_unload_at ? wall_text(*d.transport_unload_at) : QString());
        small("documents.transport_unload_location", qs(d.transport_unload_location));
    }
    if (!snap->lines.empty()) body << lines_block(snap->lines);
    body << line(tr_key("common.total") + ": " + snap->total, "documents.detail.total");
    if (!snap->tax_rows.empty()) {
        body << components::role_label(tr_key("documents.tax_summary"), components::LabelRole::strong);
        for (const QString& r : snap->tax_rows) body << line(r, "documents.detail.tax_row", components::LabelRole::hint);
    }
    if (posted && invoice) {
        // A settlement code without a label is shown as the raw code, so the line is never left
        // blank after its caption.
        const std::string st = snap->figures.status;
        const std::string set = settlement_label(st);
        auto* sl = components::role_label(tr_key("documents.settlement") + ": " + qs(set.empty() ? st : set),
                                          components::LabelRole::strong, "documents.detail.settlement");
        // Keeps the code itself on the label, independent of the language its text is shown in.
        sl->setProperty("settlement", qs(st));
        if (st == "paid") components::set_role(sl, "accent");
        body << sl;
        body << line(tr_key("documents.paid") + ": " + snap->paid, "documents.detail.paid");
        body << line(tr_key("documents.credits_applied") + ": " + snap->credited, "documents.detail.credited");
        body << line(tr_key("documents.debits_applied") + ": " + snap->debited, "documents.detail.debited");
        auto* due = components::role_label(tr_key("documents.balance_due") + ": " + snap->due,
                                           components::LabelRole::alert, "documents.detail.due");
        // The label starts in the alert role. A balance of 0, or one below 0 after credits,
        // switches it to the positive role.
        if (snap->figures.due <= 0) components::set_role(due, "positive");
        QFont df = due->font();
        df.setBold(true);
        df.setPointSizeF(df.pointSizeF() * 1.15);
        due->setFont(df);
        body << due;
    } else if (posted) {
        // Other posted types show what was paid but no settlement or balance. A cash sale adds its
        // credits when there are some, and the hint.
        body << line(tr_key("documents.paid") + ": " + snap->paid, "documents.detail.paid");
        if (cash_sale) {
            if (snap->figures.credited > 0)
                body << line(tr_key("documents.credits_applied") + ": " + snap->credited, "documents.detail.credited");
            body << components::role_label(tr_key("documents.cash_sale_reverse_hint"), components::LabelRole::hint);
        }
    }

    // Actions.
    const AreaRef weak = area.ref();
    auto* actions = new QWidget;
    actions->setObjectName("documents.detail.actions");
    auto* flow = new components::FlowLayout(actions, 8, 8);
    // Makes one button and puts it in the flowing row, so the order of the calls below is the
    // order on the page. The button is also the connection's context, which ends the connection
    // when the button is deleted.
    auto add = [&](const QString& text, const QString& name, Role role, std::string_view icon, std::function<void()> fn) {
        auto* b = components::button(text, name, role, Size::medium, icon);
        QObject::connect(b, &QPushButton::clicked, b, components::guarded(b, std::move(fn)));
        flow->addWidget(b);
    };
    // The handlers run long after the snapshot is gone, so they hold their own copies of the
    // document and the customer's name.
    const docs::Document copy = d;
    const std::string cname = snap->customer_name;
    const auto print = asks.print;
    add(tr_key("documents.print_a4"), "documents.detail.print_a4", Role::outlined, {},
        [print, copy, cname] { print(copy, cname); });
    add(tr_key("documents.print_a5"), "documents.detail.print_a5", Role::outlined, {},
        [print, copy, cname] { print(copy, cname); });
    const std::int64_t id = d.id;
    if (d.status == "draft")
        add(tr_key("documents.edit_draft"), "documents.detail.edit", Role::outlined, {}, [weak, id] {
            if (auto a = weak.lock()) a->show_composer({.doc_id = id, .doc_type = "quote", .parent_id = std::nullopt});
        });
    if (voidable)
        add(tr_key("documents.void"), "documents.detail.void", Role::outlined, {},
            [void_it = asks.void_document, id] { void_it(id); });
    // Offered while something is still owed: a due of 0 or less leaves the button out.
    if (posted && invoice && snap->figures.due > 0)
        add(tr_key("documents.receive_payment"), "documents.detail.receive_payment", Role::primary, "payments",
            [weak, id] {
                Area* a = weak.lock();
                if (!a) return;
                // The dialog reports back later, so the area is looked up again by then. A result
                // without a document id falls back to this invoice.
                show_receive_invoice_payment_dialog(*a, id, [weak, id](const DocumentPaymentResult& r) {
                    if (auto a2 = weak.lock()) a2->show_detail(r.doc_id ? r.doc_id : id);
                });
            });
    // Each of these opens the composer for a new document, with no id of its own and this one as
    // its parent. The kind is copied into a string that the handler owns.
    auto composer = [&](const char* key, const char* name, const char* kind, Role role = Role::outlined,
                        std::string_view icon = {}) {
        add(tr_key(key), name, role, icon, [weak, id, kind = std::string(kind)] {
            if (auto a = weak.lock()) a->show_composer({.doc_id = std::nullopt, .doc_type = kind, .parent_id = id});
        });
    };
    // Credit and return notes can follow an invoice or a cash sale; the debit note below is for an
    // invoice alone.
    if (posted && (invoice || cash_sale)) {
        composer("documents.create_credit_note", "documents.detail.credit_note", "credit_note");
        composer("documents.create_return_note", "documents.detail.return_note", "return_note");
    }
    if (posted && invoice) composer("documents.create_debit_note", "documents.detail.debit_note", "debit_note");
    if (posted) {
        // A target that already has a live child is skipped, so the same document is not offered
        // twice. A live proforma removes the proforma button but leaves the invoice button in
        // place.
        for (const std::string& target : docs::conversion_targets(d.doc_type)) {
            if (target == "invoice" && snap->live_invoice_child) continue;
            if (target == "proforma" && snap->live_proforma_child) continue;
            const std::string key = "documents.create_" + target;
            std::string text = i18n::t(key);
            // Getting the key itself back means there is no text for this conversion, so the
            // button takes the target type's plain label.
            if (text == key) text = type_label(target);
            const std::string name = "documents.detail.convert." + target;
            // The step to an invoice stands out as the primary button with an icon; other
            // conversions are outlined and have none.
            const bool to_invoice = target == "invoice";
            add(qs(text), qs(name), to_invoice ? Role::primary : Role::outlined, to_invoice ? "receipt" : "",
                [weak, id, target] {
                    if (auto a = weak.lock()) a->show_composer({.doc_id = std::nullopt, .doc_type = target, .parent_id = id});
                });
        }
    }
    body << actions;

    if (!snap->children.empty()) {
        body << components::role_label(tr_key("documents.related_documents"), components::LabelRole::caption);
        for (const Child& c : snap->children) {
            // The whole row reacts to a tap and opens the child's own detail page. It captures the
            // id by value because the snapshot does not outlive the painting.
            auto* row = new TapFrame(
                [weak, cid = c.id] {
                    if (auto a = weak.lock()) a->show_detail(cid);
                },
                "documents.detail.child");
            row->setProperty("role", "well");
            // Cast to qlonglong, a type that QVariant stores directly.
            row->setProperty("doc_id", static_cast<qlonglong>(c.id));
            auto* v = new QVBoxLayout(row);
            v->setContentsMargins(12, 8, 12, 8);
            auto* h = new QHBoxLayout;
            // A long title is cut short here, so the status and the total keep their room in the
            // row.
            auto* t = new components::ElidedLabel(c.title);
            h->addWidget(t, 1);
            h->addWidget(components::role_label(c.status, components::LabelRole::hint));
            h->addWidget(components::role_label(c.total, components::LabelRole::strong));
            v->addLayout(h);
            if (!c.paid.isEmpty()) v->addWidget(components::role_label(c.paid, components::LabelRole::hint));
            body << row;
        }
    }
    return body;
}

// The detail page reads the document again whenever it is shown again (a payment, a note, a
// conversion or a void opened above it has closed) and on a change notice while it is shown,
// so it never shows figures or actions the stored document no longer has. Its reads run off
// the loop; it opens over the area once the first has come back with the document.
class DetailPage : public QWidget, public components::Screen {
public:
    // The page starts without a parent; open() gives it one. It keeps the area weakly, so an open
    // page or a late read does not keep the area alive.
    DetailPage(Area& area, std::int64_t doc_id) : QWidget(), Screen(this), area_(area.ref()), doc_id_(doc_id) {
        setObjectName("documents.detail.page");
        column_ = new QVBoxLayout(this);
        column_->setContentsMargins(0, 0, 0, 0);
        column_->setSpacing(16);  // as the sub-page body spaces its controls
        // Payments change the settlement and the balance, and customers change the name shown, so
        // a change in either matters as much as one in the documents.
        watch_tables({std::string(docs::ENTITY_DOCUMENTS), std::string(docs::ENTITY_PAYMENTS), "customers"});
    }

    // Reads the document and opens the page over the area; a document that is gone opens nothing.
    void open() {
        // Until the page is open nobody else takes care of it, so each failed check here ends in
        // deleteLater.
        Area* area = area_.lock();
        if (!area) {
            deleteLater();
            return;
        }
        // Held (not shown) by the area's host until the page opens over it.
        setParent(area->host());
        // read() paints before it calls back, so the sub-page opens with its contents in place.
        // The area is looked up again because it may have gone during the read.
        read([this](bool found) {
            Area* a = area_.lock();
            if (!found || !a) {
                deleteLater();
                return;
            }
            a->escape_goes_back(components::open_subpage(a->host(), a->page(), tr_key("documents.detail"), {this}));
        });
    }

protected:
    void read_and_paint() override {
        if (isVisible()) read({});  // a hidden page reads when it is shown again
    }
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        // The first show follows the read that open() has just painted, so it reads nothing. Each
        // later show reads again.
        if (shown_before_) read({});
        shown_before_ = true;
    }

private:
    // Reads and paints (a document that is gone leaves the page as it was); `then` learns
    // whether it was found.
    void read(std::function<void(bool)> then) {
        // With no area, or when signed out, nothing is read and `then` is not called. open_detail
        // tests the sign-in before it makes a page.
        Area* area = area_.lock();
        if (!area || !area->signed_in()) return;
        // The organisation, language and id are copied here, so the reading function captures
        // plain values and touches neither the page nor the area.
        const std::int64_t organization = area->org();
        const std::string lang = area->language();
        const std::int64_t id = doc_id_;
        // The page reads again when shown again and on a change notice, often both at once (a
        // void's confirmation closes, then its commit is heard): the newest read paints.
        read_newest_then_paint<std::optional<Snapshot>>(
            [organization, lang, id] { return read_snapshot(organization, lang, id); },
            [this, then = std::move(then)](std::optional<Snapshot> snap) {
                // Painting comes first, because the callback of the first read opens the page.
                if (snap) paint(*snap);
                if (then) then(snap.has_value());
            },
            [this](std::exception_ptr error) {
                if (Area* a = area_.lock()) snack(a->page(), components::error_text(error), true);
            });
    }

    void paint(const Snapshot& snap) {
        Area* area = area_.lock();
        if (!area) return;
        // Taking an item out of the layout does not delete its widget, so both are dealt with
        // here. Hiding takes the old widget off the screen at once, and deleteLater lets a handler
        // of that widget finish first. The loop ends when the layout is empty and returns null.
        while (auto* item = column_->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        DetailActions actions;
        // Both functions hold this page by plain pointer. They live in the handlers of buttons
        // that belong to this page, so they go when it does.
        actions.print = [this](const docs::Document& doc, const std::string& name) { print_page(doc, name); };
        actions.void_document = [this](std::int64_t id) { void_flow(id); };
        // The widgets come without a parent; adding them to this page's layout makes the page
        // their owner.
        for (QWidget* w : detail_widgets(*area, snap, actions)) column_->addWidget(w);
        if (area->page()) area->page()->request_repaint();
    }

    // The print page, for the document's customer, else the walk-in customer (made when missing).
    void print_page(const docs::Document& doc, const std::string& customer_name) {
        Area* area = area_.lock();
        if (!area) return;
        // With a customer on the document no read is needed. The print page uses just the party's
        // id and name, so the other two fields stay empty.
        if (doc.customer_id) {
            open_print_page(*area, doc, {*doc.customer_id, customer_name, {}, {}});
            return;
        }
        const std::int64_t organization = area->org();
        // The document is copied into the callback, since the button that asked may have been
        // replaced by a repaint before the read returns.
        read_then_paint<docs::Party>(
            [organization] { return docs::walk_in_party(organization); },
            [this, doc](docs::Party walk_in) {
                if (Area* a = area_.lock()) open_print_page(*a, doc, walk_in);
            },
            [this](std::exception_ptr error) {
                if (Area* a = area_.lock()) snack(a->page(), components::error_text(error), true);
            });
    }

    // Voiding takes three steps: a supervisor's approval, a confirmation, then void_now. Each step
    // starts the next from its callback, so leaving one of them leaves the document untouched.
    void void_flow(std::int64_t doc_id) {
        Area* area = area_.lock();
        if (!area) return;
        SupervisorRequest req;
        req.title = tr_key("documents.void_supervisor");
        req.help_text = tr_key("documents.void_supervisor_help");
        req.right = std::string(domain::VOID_REFUND);
        req.auto_approve_roles = std::set<std::string, std::less<>>{"admin"};
        // Carries the approving user from the supervisor step to the confirmation, two callbacks
        // that share no scope. It stays empty when no authorizer is reported, and void_now passes
        // that on as it is.
        auto approver = std::make_shared<std::optional<domain::SessionUser>>();
        req.on_authorizer = [approver](const domain::SessionUser& u) { *approver = u; };
        // The page may be deleted while the user is still in one of the dialogs. This pointer then
        // turns null, and the callbacks stop instead of using a dead page.
        QPointer<DetailPage> self(this);
        require_supervisor(area->page(), area->app(), area->host(), req, [self, doc_id, approver] {
            Area* a = self ? self->area_.lock() : nullptr;
            if (!a) return;
            components::open_confirm_subpage(
                a->host(), a->page(), tr_key("documents.void"), tr_key("documents.void_confirm"),
                [self, doc_id, approver] {
                    if (self) self->void_now(doc_id, *approver);
                },
                tr_key("documents.void"), true);
        });
    }

    void void_now(std::int64_t doc_id, const std::optional<domain::SessionUser>& approver) {
        Area* area = area_.lock();
        if (!area) return;
        // The user is copied before the write starts, so the write does not reach back into the
        // area.
        const domain::SessionUser user = area->user();
        write_then_refresh(
            [user, doc_id, approver] {
                // A refused right shows as the documents screens' own refusal of a void.
                try {
                    // The refusal of a right is the one error translated here; others pass through
                    // unchanged.
                    docs::void_document(user, doc_id, approver);
                } catch (const domain::PermissionError&) {
                    throw docs::DocumentError("void_forbidden");
                }
            },
            [this] {
                // Runs after the write has gone through. The area may have closed in the meantime,
                // and then there is no message to show and no list to refresh.
                Area* a = area_.lock();
                if (!a) return;
                snack(a->page(), tr_key("documents.voided"));
                a->refresh_list();
                // The detail page under the question shows the void at once.
                read({});
            });
    }

    AreaRef area_;
    std::int64_t doc_id_;
    QVBoxLayout* column_ = nullptr;
    // Tells the first show from later ones; showEvent sets it and it is not reset.
    bool shown_before_ = false;
};

}  // namespace

// Without a host there is nothing to open over, and without a sign-in the read would not start.
// The new page has no owner at this point: open() places it under the host, or deletes it when the
// document is not found.
void open_detail(Area& area, std::int64_t doc_id) {
    if (!area.host() || !area.signed_in()) return;
    (new DetailPage(area, doc_id))->open();
}

}  // namespace tavrin::ui::views::documents
