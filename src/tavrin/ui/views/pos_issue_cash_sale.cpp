#include "tavrin/ui/views/pos_issue_cash_sale.hpp"

#include "tavrin/db/models.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/commercial_pdf.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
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
using components::css;
using components::plain_label;
using components::qs;
using components::tr_key;

PdfOffer& pdf_offer() {
    static PdfOffer offer;
    return offer;
}

struct Item {
    std::int64_t qty;
    QString description;
    QString total;
};

struct CashSalePage {
    QPointer<components::Page> page;
    AppState* state = nullptr;
    std::int64_t sale_id = 0;
    std::optional<std::int64_t> customer_id;
    bool selecting = false;
    bool busy = false;
    QPointer<QLineEdit> field;
    QPointer<QListWidget> suggestions;
    QPointer<QLabel> hint;
    QPointer<QLabel> selected;
    QPointer<QPushButton> a4;
    QPointer<QPushButton> a5;
};

// The id after the last "#" of a suggestion's key; none when it is no whole number.
std::optional<std::int64_t> id_of_key(const std::string& key) {
    const auto hash = key.rfind('#');
    if (hash == std::string::npos) return std::nullopt;
    std::string digits = key.substr(hash + 1);
    digits.erase(0, digits.find_first_not_of(' '));
    digits.erase(digits.find_last_not_of(' ') + 1);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

void fill_suggestions(const std::shared_ptr<CashSalePage>& p, const std::string& query) {
    const std::int64_t org = p->state->user->organization_id;
    const auto rows = db::session_scope(
        [&](db::Session& s) {
            return services::customers::list_customers(s, org, query, false, CASH_SALE_CUSTOMER_LIMIT);
        },
        db::Access::read);
    p->suggestions->clear();
    for (const db::Record& c : rows) {
        auto* item = new QListWidgetItem(qs(c.get_text("name")), p->suggestions);
        item->setData(Qt::UserRole, qs(c.get_text("name") + " #" + std::to_string(c.id())));
    }
    p->suggestions->setVisible(p->suggestions->count() > 0);
}

void choose(const std::shared_ptr<CashSalePage>& p, QListWidgetItem* item) {
    p->selecting = true;
    struct Clear {
        CashSalePage* page;
        ~Clear() { page->selecting = false; }
    } clear{p.get()};
    if (!item) return;
    const auto id = id_of_key(components::ss(item->data(Qt::UserRole).toString()));
    if (!id) return;
    p->customer_id = id;
    p->field->setText(item->text());
    p->selected->setText(qs(i18n::t("documents.customer_selected", {{"name", components::ss(item->text())}})));
    p->hint->hide();
    if (p->page) p->page->request_repaint();
}

void create(const std::shared_ptr<CashSalePage>& p, const char* format) {
    if (p->busy) return;
    if (!p->customer_id) {
        components::snack(p->page, tr_key("documents.err_customer_required"), true);
        return;
    }
    p->busy = true;
    p->a4->setEnabled(false);
    p->a5->setEnabled(false);
    std::weak_ptr<CashSalePage> weak = p;
    const std::string page_format = format;
    components::run_later(p->page, [weak, page_format] {
        auto held = weak.lock();
        if (!held) return;
        CashSalePage* const pg = held.get();
        auto done = [&] {
            pg->busy = false;
            if (pg->a4) pg->a4->setEnabled(true);
            if (pg->a5) pg->a5->setEnabled(true);
        };
        const domain::SessionUser user = *pg->state->user;
        try {
            std::string number;
            const auto file = db::session_scope([&](db::Session& s) {
                docs::FromSaleOptions options;
                options.customer_id = pg->customer_id;
                const docs::Document made = docs::create_from_sale(s, user, pg->sale_id, options);
                number = made.number;
                const auto org = services::settings::get_organization(s);
                const auto stored = db::models::load_document(s, made.id);
                if (!org || !stored) throw std::runtime_error("organisation or document missing");
                std::optional<db::Record> customer;
                if (made.customer_id) customer = db::get(s, db::models::customer(), *made.customer_id);
                return reports::commercial_pdf::save_commercial_document_pdf(s, *org, *stored, customer, page_format);
            });
            done();
            components::snack(pg->page, qs(i18n::t("documents.cash_sale_created", {{"number", number}})));
            if (pdf_offer()) {
                if (const auto saved = pdf_offer()(pg->page, file, tr_key("documents.save_pdf")))
                    components::snack(pg->page, qs(i18n::t("documents.pdf_saved", {{"path", saved->string()}})));
            } else {
                QPointer<components::Page> at = pg->page;
                components::files::offer_pdf_to_user(pg->page, file, tr_key("documents.save_pdf"), false,
                                                     [at](components::files::MaybePath saved) {
                                                         if (at && saved)
                                                             components::snack(at, qs(i18n::t("documents.pdf_saved",
                                                                                              {{"path", *saved}})));
                                                     });
            }
        } catch (const services::commercial_documents::DocumentError& e) {
            done();
            components::snack(pg->page, components::error_text(e), true);
        } catch (const std::exception& e) {
            done();
            spdlog::warn("Cash-sale document of sale {} failed: {}", pg->sale_id, e.what());
            components::snack(pg->page, tr_key("common.error"), true);
        }
    });
}

}  // namespace

void set_cash_sale_pdf_offer(PdfOffer offer) { pdf_offer() = std::move(offer); }

void show_issue_cash_sale_page(components::Page* page, AppState& state, std::int64_t sale_id,
                               components::SubpageHost* host, std::optional<std::int64_t> preferred_customer_id) {
    if (!state.user || !state.user->can(domain::MANAGE_CATALOG)) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return;
    }
    const domain::SessionUser user = *state.user;
    struct Loaded {
        std::string number;
        QString total;
        std::vector<Item> items;
        std::optional<std::int64_t> customer_id;
        std::string customer_name;
    };
    const std::string language = state.language;
    auto loaded = db::session_scope([&](db::Session& s) -> std::optional<Loaded> {
        const auto sale = services::sales::get_sale(s, user.organization_id, sale_id);
        if (!sale) return std::nullopt;
        Loaded out;
        const std::string currency = sale->sale.get_text("currency_code");
        out.number = sale->sale.get_text("number");
        out.total = qs(services::currency::format_amount(s, sale->sale.get_int("total_minor"), currency, language));
        for (const db::Record& line : sale->lines) {
            if (line.get_int("qty") == 0) continue;
            out.items.push_back({line.get_int("qty"), qs(line.get_text("description")),
                                 qs(services::currency::format_amount(s, line.get_int("line_total_minor"), currency,
                                                                      language))});
        }
        const db::Record walk_in = services::customers::ensure_walk_in(s, user.organization_id);
        out.customer_id = sale->sale.get_opt_int("customer_id");
        if (!out.customer_id) out.customer_id = preferred_customer_id;
        if (!out.customer_id) out.customer_id = walk_in.id();
        const auto customer = db::get(s, db::models::customer(), *out.customer_id);
        const bool own = customer && customer->get_int("organization_id") == user.organization_id;
        out.customer_name = own && !customer->get_bool("is_walk_in") ? customer->get_text("name")
                                                                      : pos::walk_in_label(walk_in.get_text("name"));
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

    const theme::Tokens t = components::tokens();
    auto p = std::make_shared<CashSalePage>();
    p->page = page;
    p->state = &state;
    p->sale_id = sale_id;
    p->customer_id = loaded->customer_id;

    auto* summary = new QFrame;
    summary->setObjectName("cashdoc.summary");
    summary->setProperty("role", "well");
    auto* sum_col = new QVBoxLayout(summary);
    sum_col->setContentsMargins(16, 12, 16, 12);
    auto* sale_line = plain_label(
        qs(i18n::t("documents.issue_cash_sale_sale", {{"number", loaded->number}, {"total", components::ss(loaded->total)}})),
        nullptr, "cashdoc.sale");
    sale_line->setProperty("role", "strong");
    auto* help = plain_label(tr_key("documents.issue_cash_sale_help"));
    help->setWordWrap(true);
    help->setProperty("role", "hint");
    sum_col->addWidget(sale_line);
    sum_col->addWidget(help);

    // Items: a tile that opens and closes its list.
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
                    qs(i18n::t("documents.issue_cash_sale_items_count",
                               {{"n", static_cast<std::int64_t>(loaded->items.size())},
                                {"total", components::ss(loaded->total)}})));
    toggle->setStyleSheet(QString("QToolButton { border: none; color: %1; font-weight: 600; background: transparent; }")
                              .arg(css(t.ink)));
    items_col->addWidget(toggle);
    auto* list = new QWidget;
    list->setObjectName("cashdoc.item_list");
    auto* list_col = new QVBoxLayout(list);
    list_col->setContentsMargins(0, 0, 0, 0);
    for (const Item& it : loaded->items) {
        auto* row = new QHBoxLayout;
        auto* left = plain_label(QString::number(it.qty) + QString::fromUtf8(" \u00d7 ") + it.description);
        auto* right = plain_label(it.total);
        right->setProperty("role", "strong");
        row->addWidget(left, 1);
        row->addWidget(right);
        list_col->addLayout(row);
    }
    items_col->addWidget(list);
    const bool open_at_first = !components::is_compact_ui(page);
    toggle->setChecked(open_at_first);
    list->setVisible(open_at_first);
    QObject::connect(toggle, &QToolButton::toggled, list, [list](bool on) { list->setVisible(on); });

    // Customer.
    auto* customer = new QFrame;
    customer->setObjectName("cashdoc.customer_block");
    customer->setProperty("role", "card");
    auto* cust_col = new QVBoxLayout(customer);
    cust_col->setContentsMargins(12, 10, 12, 10);
    auto* caption = plain_label(tr_key("documents.customer"));
    caption->setProperty("role", "strong");
    p->field = new QLineEdit(qs(loaded->customer_name));
    p->field->setObjectName("cashdoc.customer");
    components::set_tip(p->field, tr_key("documents.search_customer_placeholder"));
    p->suggestions = new QListWidget;
    p->suggestions->setObjectName("cashdoc.suggestions");
    p->suggestions->setMaximumHeight(180);
    p->hint = plain_label(tr_key("documents.search_customer_placeholder"), nullptr, "cashdoc.hint");
    p->hint->setStyleSheet(QString("color: %1; font-size: 12px; font-style: italic; border: none;").arg(css(t.muted)));
    p->hint->hide();
    p->selected = plain_label(
        loaded->customer_name.empty()
            ? QString()
            : qs(i18n::t("documents.customer_selected", {{"name", loaded->customer_name}})),
        nullptr, "cashdoc.selected");
    cust_col->addWidget(caption);
    cust_col->addWidget(p->field);
    cust_col->addWidget(p->suggestions);
    cust_col->addWidget(p->hint);
    cust_col->addWidget(p->selected);

    p->a4 = components::button(tr_key("documents.print_a4"), "cashdoc.a4", components::ButtonRole::primary,
                               components::ButtonSize::large, "description");
    p->a5 = components::button(tr_key("documents.print_a5"), "cashdoc.a5", components::ButtonRole::outlined,
                               components::ButtonSize::large, "description");
    auto* buttons = new components::ResponsiveRow(nullptr, 8, 8);
    buttons->add(p->a4, components::Spans{.xs = 12, .sm = 6});
    buttons->add(p->a5, components::Spans{.xs = 12, .sm = 6});

    QObject::connect(p->field, &QLineEdit::textChanged, p->field, components::guarded(p->field, [p] {
                         if (p->selecting) return;
                         p->customer_id.reset();
                         p->selected->setText({});
                         p->hint->show();
                         fill_suggestions(p, components::ss(p->field->text().trimmed()));
                         if (p->page) p->page->request_repaint();
                     }));
    QObject::connect(p->suggestions, &QListWidget::itemClicked, p->suggestions,
                     [p](QListWidgetItem* item) { components::guarded(p->suggestions, [&] { choose(p, item); })(); });
    QObject::connect(p->a4, &QPushButton::clicked, p->a4, components::guarded(p->a4, [p] { create(p, "a4"); }));
    QObject::connect(p->a5, &QPushButton::clicked, p->a5, components::guarded(p->a5, [p] { create(p, "a5"); }));

    components::open_subpage(host, page, tr_key("documents.issue_cash_sale"), {summary, items, customer, buttons});
    fill_suggestions(p, loaded->customer_name);
}

}  // namespace tavrin::ui::views
