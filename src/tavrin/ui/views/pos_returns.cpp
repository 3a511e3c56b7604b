#include "tavrin/ui/views/pos_returns.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/reports/pdf.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/pos_issue_cash_sale.hpp"

#include <spdlog/spdlog.h>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace tavrin::ui::views {

namespace {

namespace sales = services::sales;
namespace printing = services::printing;
using components::css;
using components::plain_label;
using components::qs;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;

std::shared_ptr<spdlog::logger> log() {
    auto logger = spdlog::get("tavrin.ui");
    return logger ? logger : spdlog::default_logger();
}

bool returnable(std::string_view status) {
    return std::find(RETURNABLE_STATUSES.begin(), RETURNABLE_STATUSES.end(), status) != RETURNABLE_STATUSES.end();
}

// The key's text, or the bare code when the packs hold none.
QString text_or_code(const std::string& key, std::string_view code) {
    const std::string text = i18n::t(key);
    return text == key ? qs(code) : qs(text);
}

QString status_label(std::string_view status) { return text_or_code("pos.status_" + std::string(status), status); }

QString sale_time(const db::Record& sale) {
    if (sale.is_null("created_at")) return {};
    return qs(db::format_datetime(sale.get_datetime("created_at")).substr(0, 19));
}

// The note as it goes to the printer, with its printer; none when it cannot be printed.
struct PreparedNote {
    std::string text;
    std::string printer_name;
    int paper_width_mm = 80;
};

std::optional<PreparedNote> prepare_note(const AppState& state, std::int64_t sale_id, std::string_view kind) {
    if (!state.user) return std::nullopt;
    const domain::SessionUser user = *state.user;
    auto loaded = db::session_scope(
        [&](db::Session& s) -> std::optional<std::tuple<reports::pdf::ReceiptSale, db::Record, printing::PrinterConfig>> {
            if (!sales::get_sale(s, user.organization_id, sale_id)) return std::nullopt;
            auto receipt = reports::pdf::load_receipt_sale(s, sale_id);
            auto org = services::settings::get_organization(s);
            if (!receipt || !org) return std::nullopt;
            return std::tuple(std::move(*receipt), std::move(*org), printing::get_printer_config(s));
        },
        db::Access::read);
    if (!loaded) return std::nullopt;
    auto& [receipt, org, config] = *loaded;
    const std::string locale = printing::resolve_receipt_locale(config, state.language);
    reports::pdf::NoteOptions options;
    options.cashier_name = user.display_name.empty() ? user.username : user.display_name;
    options.kind = std::string(kind);
    options.paper_width_mm = config.paper_width_mm;
    PreparedNote note;
    {
        std::optional<i18n::ScopedLanguage> language;
        if (locale != i18n::get_language()) language.emplace(locale);
        note.text = reports::pdf::build_return_note_text(org, receipt, locale, options);
    }
    note.printer_name = config.printer_name;
    note.paper_width_mm = config.paper_width_mm;
    return note;
}

bool send_note(const PreparedNote& note) {
    if (note.printer_name.empty()) return false;
    printing::PrintOptions options;
    options.printer_name = note.printer_name;
    options.paper_width_mm = note.paper_width_mm;
    options.copies = 1;
    return printing::print_receipt_text(note.text, options);
}

// After a committed return or void: the note printed on the worker pool, then the message.
void print_note_then_tell(components::Page* page, AppState& state, std::int64_t sale_id, std::string_view kind,
                          const char* printed_key, const char* plain_key) {
    std::optional<PreparedNote> note;
    try {
        note = prepare_note(state, sale_id, kind);
    } catch (const std::exception& e) {
        log()->warn("Note of sale {} not prepared: {}", sale_id, e.what());
    }
    if (!note || note->printer_name.empty()) {
        components::snack(page, tr_key(plain_key));
        return;
    }
    QPointer<components::Page> at(page);
    components::run_on_worker<bool>(
        page, [n = *note] { return send_note(n); },
        [at, printed_key, plain_key](bool printed) {
            if (at) components::snack(at, tr_key(printed ? printed_key : plain_key));
        },
        [at, plain_key](std::exception_ptr) {
            if (at) components::snack(at, tr_key(plain_key));
        });
}

// A sale with its actions side by side (stacked on a narrow page).
QWidget* sale_card(const QString& title, const QString& subtitle, const QList<QPushButton*>& actions) {
    auto* card = new components::Card(nullptr, 10);
    card->setObjectName("sale_action_card");
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    auto* head = plain_label(title, nullptr, "sale_action_card.title");
    head->setProperty("role", "strong");
    auto* sub = plain_label(subtitle, nullptr, "sale_action_card.subtitle");
    sub->setProperty("role", "hint");
    col->addWidget(head);
    col->addWidget(sub);
    auto* row = new QBoxLayout(QBoxLayout::LeftToRight);
    row->setSpacing(8);
    for (QPushButton* a : actions) row->addWidget(a, 1);
    col->addLayout(row);
    return card;
}

struct ListPage {
    QPointer<components::Page> page;
    AppState* state = nullptr;
    QPointer<components::SubpageHost> host;
    std::optional<domain::SessionUser> approver;
    QPointer<QLineEdit> query;
    QPointer<QWidget> list;
};

void fill_list(const std::shared_ptr<ListPage>& lp, const std::string& query) {
    auto* layout = static_cast<QVBoxLayout*>(lp->list->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const domain::SessionUser user = *lp->state->user;
    const std::string language = lp->state->language;
    struct Row {
        std::int64_t id;
        QString title;
        QString subtitle;
    };
    std::optional<std::vector<Row>> rows = db::session_scope(
        [&](db::Session& s) -> std::optional<std::vector<Row>> {
            const auto shift = services::shifts::get_open_shift(s, user);
            if (!shift) return std::nullopt;
            std::vector<sales::SaleWithChildren> found;
            std::string trimmed = query;
            trimmed.erase(0, trimmed.find_first_not_of(" \t"));
            trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
            if (!trimmed.empty()) {
                if (auto one = sales::find_sale_by_number(s, user.organization_id, trimmed, shift->id());
                    one && returnable(one->sale.get_text("status")))
                    found.push_back(std::move(*one));
            } else {
                sales::RecentSalesFilter filter;
                filter.statuses = {std::string(RETURNABLE_STATUSES[0]), std::string(RETURNABLE_STATUSES[1])};
                filter.shift_id = shift->id();
                found = sales::list_recent_sales(s, user.organization_id, RETURNS_LIST_LIMIT, filter);
            }
            std::vector<Row> out;
            for (const auto& sale : found) {
                const auto& r = sale.sale;
                const QString total = qs(services::currency::format_amount(s, r.get_int("total_minor"),
                                                                           r.get_text("currency_code"), language));
                out.push_back({r.id(), qs(r.get_text("number")) + QString::fromUtf8(" \u2014 ") + total,
                               sale_time(r) + QString::fromUtf8(" \u00b7 ") + status_label(r.get_text("status"))});
            }
            return out;
        },
        db::Access::read);
    if (!rows) {
        auto* none = plain_label(tr_key("pos.no_open_shift"), nullptr, "returns.no_shift");
        none->setProperty("role", "alert");
        layout->addWidget(none);
    } else if (rows->empty()) {
        auto* none = plain_label(tr_key("pos.no_returnable_sales"), nullptr, "returns.none");
        none->setProperty("role", "muted");
        layout->addWidget(none);
    } else {
        std::weak_ptr<ListPage> weak = lp;
        for (const Row& row : *rows) {
            auto* document = components::button(tr_key("documents.issue_cash_sale"), "returns.cash_doc",
                                                Role::secondary, Size::medium, "description");
            auto* open =
                components::button(tr_key("pos.return_open"), "returns.open", Role::primary, Size::medium, "undo");
            const std::int64_t id = row.id;
            QObject::connect(document, &QPushButton::clicked, document, components::guarded(document, [weak, id] {
                                 if (auto p = weak.lock()) show_issue_cash_sale_page(p->page, *p->state, id, p->host);
                             }));
            QObject::connect(open, &QPushButton::clicked, open, components::guarded(open, [weak, id] {
                if (auto p = weak.lock()) show_sale_return_detail(p->page, *p->state, id, p->host, p->approver);
                             }));
            auto* card = sale_card(row.title, row.subtitle, {document, open});
            card->setProperty("sale_id", QVariant::fromValue<qlonglong>(id));
            layout->addWidget(card);
        }
    }
    if (lp->page) lp->page->request_repaint();
}

}  // namespace

std::int64_t parse_return_qty(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

void show_returns_dialog(components::Page* page, AppState& state, components::SubpageHost* host,
                         std::optional<domain::SessionUser> approver) {
    if (!state.user || !(state.user->can("basic_return") || state.user->can("void_refund"))) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return;
    }
    auto lp = std::make_shared<ListPage>();
    lp->page = page;
    lp->state = &state;
    lp->host = host;
    lp->approver = std::move(approver);

    auto* help = plain_label(tr_key("pos.return_help"));
    help->setWordWrap(true);
    help->setProperty("role", "hint");

    auto* search_row = new QWidget;
    auto* row = new QHBoxLayout(search_row);
    row->setContentsMargins(0, 0, 0, 0);
    auto* field_col = new QVBoxLayout;
    field_col->setSpacing(4);
    auto* caption = plain_label(tr_key("pos.return_sale_number"));
    caption->setProperty("role", "caption");
    lp->query = new QLineEdit;
    lp->query->setObjectName("returns.query");
    lp->query->setPlaceholderText(tr_key("pos.return_sale_hint"));
    lp->query->setMinimumHeight(36);
    field_col->addWidget(caption);
    field_col->addWidget(lp->query);
    row->addLayout(field_col, 1);
    auto* search =
        components::button(tr_key("common.search"), "returns.search", Role::secondary, Size::medium, "search");
    row->addWidget(search, 0, Qt::AlignBottom);

    lp->list = new QWidget;
    lp->list->setObjectName("returns.list");
    auto* list_col = new QVBoxLayout(lp->list);
    list_col->setContentsMargins(0, 0, 0, 0);
    list_col->setSpacing(8);

    auto run = [lp] { fill_list(lp, components::ss(lp->query->text())); };
    QObject::connect(search, &QPushButton::clicked, search, components::guarded(search, run));
    QObject::connect(lp->query, &QLineEdit::returnPressed, lp->query, components::guarded(lp->query, run));
    components::open_subpage(host, page, tr_key("pos.refund"), {help, search_row, lp->list});
    fill_list(lp, "");
}

void show_sale_return_detail(components::Page* page, AppState& state, std::int64_t sale_id,
                             components::SubpageHost* host, std::optional<domain::SessionUser> approver) {
    if (!state.user) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return;
    }
    const domain::SessionUser user = *state.user;
    const bool can_void = user.can("void_refund");
    struct DetailRow {
        std::int64_t line_id;
        QString description;
        std::int64_t sold;
        std::int64_t returned;
        std::int64_t remaining;
        QString unit_price;
    };
    struct Loaded {
        std::string number;
        std::vector<DetailRow> rows;
    };
    const std::string language = state.language;
    auto loaded = db::session_scope(
        [&](db::Session& s) -> std::optional<Loaded> {
            const auto sale = sales::get_sale(s, user.organization_id, sale_id);
            const auto shift = services::shifts::get_open_shift(s, user);
            if (!sale || !shift || !returnable(sale->sale.get_text("status")) ||
                sale->sale.get_opt_int("shift_id") != shift->id())
                return std::nullopt;
            Loaded out;
            out.number = sale->sale.get_text("number");
            const std::string currency = sale->sale.get_text("currency_code");
            for (const db::Record& line : sale->lines) {
                const std::int64_t sold = line.get_int("qty");
                const std::int64_t returned = line.get_int("refunded_qty");
                const std::int64_t remaining = std::max<std::int64_t>(0, sold - returned);
                if (remaining <= 0) continue;
                out.rows.push_back({line.id(), qs(line.get_text("description")), sold, returned, remaining,
                                    qs(services::currency::format_amount(s, line.get_int("unit_price_minor"), currency,
                                                                         language))});
            }
            return out;
        },
        db::Access::read);
    if (!loaded) {
        components::snack(page, tr_key("pos.return_sale_unavailable"), true);
        return;
    }
    if (loaded->rows.empty()) {
        components::snack(page, tr_key("pos.return_nothing_left"), true);
        return;
    }

    QList<QWidget*> body;
    auto* help = plain_label(tr_key("pos.return_lines_help"));
    help->setWordWrap(true);
    help->setProperty("role", "hint");
    body << help;

    auto fields = std::make_shared<std::vector<std::pair<std::int64_t, QPointer<QLineEdit>>>>();
    for (const DetailRow& r : loaded->rows) {
        auto* box = new QFrame;
        box->setObjectName(QString("returns.line.%1").arg(r.line_id));
        box->setProperty("role", "row");
        auto* line_row = new QHBoxLayout(box);
        line_row->setContentsMargins(0, 6, 0, 8);
        auto* texts = new QVBoxLayout;
        auto* name = plain_label(r.description);
        name->setProperty("role", "strong");
        const QString sep = QString::fromUtf8(" \u00b7 ");
        auto* figures = plain_label(tr_key("pos.qty") + ": " + QString::number(r.sold) + sep + tr_key("pos.refunded_qty") +
                                        ": " + QString::number(r.returned) + sep + tr_key("pos.returnable_qty") + ": " +
                                        QString::number(r.remaining) + sep + r.unit_price,
                                    nullptr, "returns.figures");
        figures->setWordWrap(true);
        figures->setProperty("role", "hint");
        texts->addWidget(name);
        texts->addWidget(figures);
        line_row->addLayout(texts, 1);
        auto* qty_col = new QVBoxLayout;
        auto* qty_caption = plain_label(tr_key("pos.return_qty"));
        qty_caption->setProperty("role", "hint");
        auto* qty = new QLineEdit(QString::number(r.remaining));
        qty->setObjectName(QString("returns.qty.%1").arg(r.line_id));
        qty->setFixedWidth(90);
        qty->setAlignment(Qt::AlignCenter);
        qty->setInputMethodHints(Qt::ImhDigitsOnly);
        qty_col->addWidget(qty_caption);
        qty_col->addWidget(qty);
        line_row->addLayout(qty_col);
        fields->emplace_back(r.line_id, qty);
        body << box;
    }

    auto* restock_row = new QWidget;
    auto* restock_layout = new QHBoxLayout(restock_row);
    restock_layout->setContentsMargins(0, 4, 0, 4);
    auto* restock = new components::Switch;
    restock->setObjectName("returns.restock");
    restock->setCheckable(true);
    restock->setChecked(true);
    auto* restock_label = plain_label(tr_key("pos.refund_restock"));
    restock_layout->addWidget(restock);
    restock_layout->addWidget(restock_label, 1);
    body << restock_row;

    QPointer<QLineEdit> reason;
    if (can_void) {
        auto* reason_box = new QWidget;
        auto* reason_col = new QVBoxLayout(reason_box);
        reason_col->setContentsMargins(0, 0, 0, 0);
        auto* reason_caption = plain_label(tr_key("pos.void_reason"));
        reason_caption->setProperty("role", "caption");
        reason = new QLineEdit;
        reason->setObjectName("returns.void_reason");
        reason_col->addWidget(reason_caption);
        reason_col->addWidget(reason);
        body << reason_box;
    }

    QList<QWidget*> footer;
    QPushButton* void_button = nullptr;
    if (can_void) {
        void_button = components::button(tr_key("pos.void_sale"), "returns.void", Role::danger, Size::large, "close");
        footer << void_button;
    }
    auto* confirm =
        components::button(tr_key("pos.confirm_return"), "returns.confirm", Role::primary, Size::large, "undo");
    footer << confirm;

    const QString title = tr_key("pos.refund") + QString::fromUtf8(" \u2014 ") + qs(loaded->number);
    components::open_subpage(host, page, title, [&](const components::SubpageHandle& sub) {
        QPointer<components::Page> at(page);
        AppState* st = &state;
        QPointer<components::Switch> restock_at(restock);

        QObject::connect(
            confirm, &QPushButton::clicked, confirm, components::guarded(confirm, [=] {
                sales::RefundQuantities quantities;
                for (const auto& [line_id, field] : *fields) {
                    const std::int64_t q = field ? parse_return_qty(components::ss(field->text())) : 0;
                    if (q > 0) quantities.emplace_back(line_id, q);
                }
                if (quantities.empty()) {
                    components::snack(at, tr_key("pos.return_qty_required"), true);
                    return;
                }
                const bool put_back = restock_at ? restock_at->isChecked() : true;
                try {
                    db::session_scope(
                        [&](db::Session& s) { sales::refund_sale(s, user, sale_id, quantities, put_back, approver); });
                } catch (const tavrin::Error&) {
                    components::snack(
                        at,
                        components::error_text(std::current_exception(),
                                               {{sales::ERR_CANNOT_REFUND, "pos.return_sale_unavailable"},
                                                {sales::ERR_REFUND_QTY_EXCEEDS, "pos.return_qty_exceeds"},
                                                {sales::ERR_NOTHING_TO_REFUND, "pos.return_qty_required"}}),
                        true);
                    return;
                }
                sub.close();
                print_note_then_tell(at, *st, sale_id, "return", "pos.return_done_printed", "pos.return_done");
            }));

        if (void_button) {
            QObject::connect(
                void_button, &QPushButton::clicked, void_button, components::guarded(void_button, [=] {
                    if (!user.can("void_refund")) {
                        components::snack(at, tr_key("common.permission_denied"), true);
                        return;
                    }
                    std::string why = reason ? components::ss(reason->text().trimmed()) : std::string();
                    if (why.empty()) {
                        components::snack(at, tr_key("pos.void_reason_required"), true);
                        return;
                    }
                    try {
                        db::session_scope([&](db::Session& s) { sales::void_sale(s, user, sale_id, why, approver); });
                    } catch (const sales::SaleError&) {
                        components::snack(at, tr_key("pos.return_sale_unavailable"), true);
                        return;
                    } catch (const domain::PermissionError&) {
                        components::snack(at, tr_key("common.permission_denied"), true);
                        return;
                    }
                    sub.close();
                    print_note_then_tell(at, *st, sale_id, "void", "pos.void_done_printed", "pos.void_done");
                }));
        }

        return components::SubpageParts{body, nullptr, footer};
    });
}

bool print_return_note(components::Page*, AppState& state, std::int64_t sale_id, std::string_view kind) {
    try {
        const auto note = prepare_note(state, sale_id, kind);
        return note && send_note(*note);
    } catch (const std::exception& e) {
        log()->warn("Note of sale {} not printed: {}", sale_id, e.what());
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace tavrin::ui::views
