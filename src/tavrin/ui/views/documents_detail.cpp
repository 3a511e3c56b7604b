// The detail page of one document with its actions, and the print page.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/commercial_documents_screens.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/document_settings.hpp"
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

QString date_text(const db::Date& d) {
    return QDate(int(d.year()), int(unsigned(d.month())), int(unsigned(d.day()))).toString("yyyy-MM-dd");
}

// Transport times are wall-clock values as typed, kept as they stand.
QString wall_text(const db::DateTime& t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &utc);
    return buf;
}

struct Child {
    std::int64_t id = 0;
    QString title, status, total, paid;
};

struct Figures {
    std::int64_t paid = 0, credited = 0, debited = 0, due = 0;
    std::string status;
};

struct Snapshot {
    docs::Document doc;
    Figures figures;
    std::vector<Child> children;
    std::string customer_name, parent_label, currency_label;
    std::vector<QString> tax_rows;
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

void open_print_page(const std::shared_ptr<Area>& area, const docs::Document& doc, const std::string& customer_name) {
    struct PrintState {
        std::optional<std::int64_t> customer_id;
        bool taking_over = false;
    };
    auto st = std::make_shared<PrintState>();
    st->customer_id = doc.customer_id;
    std::string name = customer_name;
    if (!doc.customer_id) {
        const auto walk_in = db::session_scope([&](db::Session& s) { return docs::walk_in_party(s, area->org()); });
        st->customer_id = walk_in.id;
        name = walk_in.name;
    }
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
    auto* chosen = components::role_label(
        name.empty() ? QString() : qs(i18n::t("documents.customer_selected", {{"name", name}})),
        components::LabelRole::strong, "documents.print.selected");
    col->addWidget(field);
    col->addWidget(list);
    col->addWidget(hint);
    col->addWidget(chosen);
    const std::int64_t org = area->org();
    fill_customer_suggestions(list, org, name, true);
    QObject::connect(field, &QLineEdit::textChanged, field, components::guarded(field, [=] {
                         if (st->taking_over) return;
                         st->customer_id.reset();
                         chosen->clear();
                         hint->show();
                         fill_customer_suggestions(list, org, ss(field->text().trimmed()), true);
                     }));
    on_suggestion_chosen(list, [=](QListWidgetItem* item) {
        const auto id = id_of_key(ss(item->data(Qt::UserRole).toString()));
        if (!id) return;
        st->customer_id = id;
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
    std::weak_ptr<Area> weak = area;
    const std::int64_t doc_id = doc.id;
    auto print = [weak, st, doc_id, a4](const char* format) {
        auto a = weak.lock();
        if (!a) return;
        if (!st->customer_id) {
            snack(a->page, tr_key("documents.err_customer_required"), true);
            return;
        }
        a->print_pdf(doc_id, std::string(format), st->customer_id);
    };
    QObject::connect(a4, &QPushButton::clicked, a4, components::guarded(a4, [print] { print("a4"); }));
    QObject::connect(a5, &QPushButton::clicked, a5, components::guarded(a5, [print] { print("a5"); }));
    area->escape_goes_back(components::open_subpage(area->host, area->page, tr_key("documents.save_pdf"), {block, row}));
}

void void_flow(const std::shared_ptr<Area>& area, std::int64_t doc_id, std::function<void()> after) {
    std::weak_ptr<Area> weak = area;
    SupervisorRequest req;
    req.title = tr_key("documents.void_supervisor");
    req.help_text = tr_key("documents.void_supervisor_help");
    req.auto_approve_roles = std::set<std::string, std::less<>>{"admin"};
    auto approver = std::make_shared<std::optional<domain::SessionUser>>();
    req.on_authorizer = [approver](const domain::SessionUser& u) { *approver = u; };
    require_supervisor(area->page, *area->state, area->host, req, [weak, doc_id, approver, after] {
        auto a = weak.lock();
        if (!a) return;
        components::open_confirm_subpage(
            a->host, a->page, tr_key("documents.void"), tr_key("documents.void_confirm"),
            [weak, doc_id, approver, after] {
                auto ar = weak.lock();
                if (!ar) return;
                try {
                    db::session_scope([&](db::Session& s) {
                        docs::void_document(s, ar->user(), doc_id, {}, *approver);
                    });
                } catch (...) {
                    snack(ar->page, failure_message(std::current_exception(), "documents.err_void_forbidden"), true);
                    return;
                }
                snack(ar->page, tr_key("documents.voided"));
                if (ar->refresh) ar->refresh();
                // The detail page under the question shows the void at once.
                if (after) after();
            },
            tr_key("documents.void"), true);
    });
}

std::optional<Snapshot> read_snapshot(const Area& area, std::int64_t doc_id) {
    const std::int64_t organization = area.org();
    const std::string lang = area.language();
    return db::session_scope(
        [&](db::Session& s) -> std::optional<Snapshot> {
            auto overview = docs::document_overview(s, organization, doc_id);
            if (!overview) return std::nullopt;
            docs::DocumentOverview& v = *overview;
            const docs::Document& doc = v.document;
            Snapshot out;
            out.figures = {v.paid, v.credited, v.debited, v.due, v.settlement};
            const std::string& cur = doc.currency_code;
            out.total = qs(fmt(s, doc.total_minor, cur, lang));
            out.paid = qs(fmt(s, out.figures.paid, cur, lang));
            out.credited = qs(fmt(s, out.figures.credited, cur, lang));
            out.debited = qs(fmt(s, out.figures.debited, cur, lang));
            out.due = qs(fmt(s, out.figures.due, cur, lang));
            out.currency_label = services::currency::currency_label(s, cur);
            out.customer_name = std::move(v.customer_name);
            out.parent_label = std::move(v.parent_label);
            for (const auto& row : v.taxes)
                out.tax_rows.push_back(qs(row.label) + ": " + tr_key("documents.tax_base") + " " +
                                       qs(fmt(s, row.base_minor, cur, lang)) + " \u00b7 " +
                                       tr_key("documents.tax_amount") + " " + qs(fmt(s, row.tax_minor, cur, lang)));
            for (const auto& child : v.children) {
                const docs::Document& c = child.document;
                Child ch;
                ch.id = c.id;
                ch.title = qs(title_of(c.doc_type, c.number));
                ch.status = qs(status_label(c.status));
                ch.total = qs(fmt_symbol(s, c.total_minor, c.currency_code, lang));
                if (c.doc_type == "receipt" && child.paid > 0)
                    ch.paid = "  " + tr_key("documents.paid") + ": " + qs(fmt(s, child.paid, c.currency_code, lang));
                out.children.push_back(std::move(ch));
            }
            out.live_invoice_child = v.live_invoice_child;
            out.live_proforma_child = v.live_proforma_child;
            out.doc = std::move(v.document);
            return out;
        },
        db::Access::read);
}

// The page's contents for one snapshot; `refill` reads and paints the page again.
QList<QWidget*> detail_widgets(const std::shared_ptr<Area>& self, const std::optional<Snapshot>& snap,
                               const std::function<void()>& refill) {
    const docs::Document& d = snap->doc;
    const bool invoice = d.doc_type == "invoice";
    const bool cash_sale = d.doc_type == "cash_sale";
    const bool posted = d.status == "posted";
    const bool voidable = d.status != "void" && !(posted && cash_sale);

    QList<QWidget*> body;
    auto* title = components::role_label(qs(title_of(d.doc_type, d.number)), components::LabelRole::title,
                                         "documents.detail.title");
    QFont tf = title->font();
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
    if (d.due_date && ds::DUE_DATE_DOC_TYPES.contains(d.doc_type))
        body << line(tr_key("documents.due_date") + ": " + date_text(*d.due_date), "documents.detail.due_date");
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
    body << line(tr_key("common.total") + ": " + snap->total, "documents.detail.total");
    if (!snap->tax_rows.empty()) {
        body << components::role_label(tr_key("documents.tax_summary"), components::LabelRole::strong);
        for (const QString& r : snap->tax_rows) body << line(r, "documents.detail.tax_row", components::LabelRole::hint);
    }
    if (posted && invoice) {
        const std::string st = snap->figures.status;
        const std::string set = settlement_label(st);
        auto* sl = components::role_label(tr_key("documents.settlement") + ": " + qs(set.empty() ? st : set),
                                          components::LabelRole::strong, "documents.detail.settlement");
        sl->setProperty("settlement", qs(st));
        if (st == "paid") components::set_role(sl, "accent");
        body << sl;
        body << line(tr_key("documents.paid") + ": " + snap->paid, "documents.detail.paid");
        body << line(tr_key("documents.credits_applied") + ": " + snap->credited, "documents.detail.credited");
        body << line(tr_key("documents.debits_applied") + ": " + snap->debited, "documents.detail.debited");
        auto* due = components::role_label(tr_key("documents.balance_due") + ": " + snap->due,
                                           components::LabelRole::alert, "documents.detail.due");
        if (snap->figures.due <= 0) components::set_role(due, "positive");
        QFont df = due->font();
        df.setBold(true);
        df.setPointSizeF(df.pointSizeF() * 1.15);
        due->setFont(df);
        body << due;
    } else if (posted) {
        body << line(tr_key("documents.paid") + ": " + snap->paid, "documents.detail.paid");
        if (cash_sale) {
            if (snap->figures.credited > 0)
                body << line(tr_key("documents.credits_applied") + ": " + snap->credited, "documents.detail.credited");
            body << components::role_label(tr_key("documents.cash_sale_reverse_hint"), components::LabelRole::hint);
        }
    }

    // Actions.
    std::weak_ptr<Area> weak = self;
    auto* actions = new QWidget;
    actions->setObjectName("documents.detail.actions");
    auto* flow = new components::FlowLayout(actions, 8, 8);
    auto add = [&](const QString& text, const QString& name, Role role, std::string_view icon, std::function<void()> fn) {
        auto* b = components::button(text, name, role, Size::medium, icon);
        QObject::connect(b, &QPushButton::clicked, b, components::guarded(b, std::move(fn)));
        flow->addWidget(b);
    };
    const docs::Document copy = d;
    const std::string cname = snap->customer_name;
    add(tr_key("documents.print_a4"), "documents.detail.print_a4", Role::outlined, {}, [weak, copy, cname] {
        if (auto a = weak.lock()) open_print_page(a, copy, cname);
    });
    add(tr_key("documents.print_a5"), "documents.detail.print_a5", Role::outlined, {}, [weak, copy, cname] {
        if (auto a = weak.lock()) open_print_page(a, copy, cname);
    });
    const std::int64_t id = d.id;
    if (d.status == "draft")
        add(tr_key("documents.edit_draft"), "documents.detail.edit", Role::outlined, {}, [weak, id] {
            if (auto a = weak.lock()) a->show_composer({.doc_id = id, .doc_type = "quote", .parent_id = std::nullopt});
        });
    if (voidable)
        add(tr_key("documents.void"), "documents.detail.void", Role::outlined, {}, [weak, id, refill] {
            if (auto a = weak.lock()) void_flow(a, id, refill);
        });
    if (posted && invoice && snap->figures.due > 0)
        add(tr_key("documents.receive_payment"), "documents.detail.receive_payment", Role::primary, "payments",
            [weak, id] {
                auto a = weak.lock();
                if (!a) return;
                show_receive_invoice_payment_dialog(a, id, [weak, id](const DocumentPaymentResult& r) {
                    if (auto a2 = weak.lock()) a2->show_detail(r.doc_id ? r.doc_id : id);
                });
            });
    auto composer = [&](const char* key, const char* name, const char* kind, Role role = Role::outlined,
                        std::string_view icon = {}) {
        add(tr_key(key), name, role, icon, [weak, id, kind = std::string(kind)] {
            if (auto a = weak.lock()) a->show_composer({.doc_id = std::nullopt, .doc_type = kind, .parent_id = id});
        });
    };
    if (posted && (invoice || cash_sale)) {
        composer("documents.create_credit_note", "documents.detail.credit_note", "credit_note");
        composer("documents.create_return_note", "documents.detail.return_note", "return_note");
    }
    if (posted && invoice) composer("documents.create_debit_note", "documents.detail.debit_note", "debit_note");
    if (posted) {
        for (const std::string& target : docs::conversion_targets(d.doc_type)) {
            if (target == "invoice" && snap->live_invoice_child) continue;
            if (target == "proforma" && snap->live_proforma_child) continue;
            const std::string key = "documents.create_" + target;
            std::string text = i18n::t(key);
            if (text == key) text = type_label(target);
            const std::string name = "documents.detail.convert." + target;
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
            auto* row = new TapFrame(
                [weak, cid = c.id] {
                    if (auto a = weak.lock()) a->show_detail(cid);
                },
                "documents.detail.child");
            row->setProperty("role", "well");
            row->setProperty("doc_id", static_cast<qlonglong>(c.id));
            auto* v = new QVBoxLayout(row);
            v->setContentsMargins(12, 8, 12, 8);
            auto* h = new QHBoxLayout;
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
// so it never shows figures or actions the stored document no longer has.
class DetailPage : public QWidget, public components::Screen {
public:
    DetailPage(std::weak_ptr<Area> area, std::int64_t doc_id)
        : QWidget(), Screen(this), area_(std::move(area)), doc_id_(doc_id) {
        setObjectName("documents.detail.page");
        column_ = new QVBoxLayout(this);
        column_->setContentsMargins(0, 0, 0, 0);
        column_->setSpacing(16);  // as the sub-page body spaces its controls
        watch_tables({std::string(docs::ENTITY_DOCUMENTS), std::string(docs::ENTITY_PAYMENTS), "customers"});
    }

    // Reads and paints; false when the document is gone.
    bool fill() {
        auto area = area_.lock();
        if (!area || !area->state->user) return false;
        const auto snap = read_snapshot(*area, doc_id_);
        if (!snap) return false;
        while (auto* item = column_->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        QPointer<DetailPage> self(this);
        for (QWidget* w : detail_widgets(area, snap, [self] {
                 if (self) self->fill();
             }))
            column_->addWidget(w);
        if (area->page) area->page->request_repaint();
        return true;
    }

protected:
    void read_and_paint() override {
        if (isVisible()) fill();  // a hidden page reads when it is shown again
    }
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        if (shown_before_) fill();
        shown_before_ = true;
    }

private:
    std::weak_ptr<Area> area_;
    std::int64_t doc_id_;
    QVBoxLayout* column_ = nullptr;
    bool shown_before_ = false;
};

}  // namespace

void Area::show_detail(std::int64_t doc_id) {
    if (!host || !state->user) return;
    auto* detail = new DetailPage(weak_from_this(), doc_id);
    if (!detail->fill()) {
        delete detail;
        return;
    }
    escape_goes_back(components::open_subpage(host, page, tr_key("documents.detail"), {detail}));
}

}  // namespace tavrin::ui::views::documents
