#include "tavrin/ui/views/pos_checkout.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/payments.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/utils/money.hpp"

#include <spdlog/spdlog.h>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <set>

namespace tavrin::ui::views {

namespace {

using components::css;
using components::plain_label;
using components::qs;
using components::tr_key;
using services::sales::SaleError;
using services::sales::Tender;

std::shared_ptr<spdlog::logger> log() {
    auto logger = spdlog::get("tavrin.ui");
    return logger ? logger : spdlog::default_logger();
}

// Windows whose stored sale is still printing: no second payment of the same cart meanwhile.
std::set<const AppState*>& busy_states() {
    static std::set<const AppState*> states;
    return states;
}

struct MethodOption {
    std::string code;
    std::string label;
    bool opens_drawer = false;
};

// What one checkout or quick-cash start reads in its unit of work.
struct Opening {
    std::int64_t total = 0;
    std::string currency_code;
    std::string currency_symbol;
    int decimals = 2;
    std::vector<MethodOption> methods;
    bool kick_switch = true;
    bool auto_print = true;
    bool cash_opens_drawer = false;
};

bool switch_on(db::Session& session, std::string_view key) {
    return services::settings::get_setting(session, key, "true") == "true";
}

// Empty cart and open shift are told apart by the caller's message; none when refused.
std::optional<Opening> read_opening(components::Page* page, const AppState& state, bool quick_cash) {
    if (state.cart.lines.empty()) {
        components::snack(page, tr_key("pos.empty_cart"), true);
        return std::nullopt;
    }
    if (!state.user) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return std::nullopt;
    }
    const domain::SessionUser user = *state.user;
    auto opening = db::session_scope(
        [&](db::Session& session) -> std::optional<Opening> {
            if (!services::shifts::get_open_shift(session, user)) return std::nullopt;
            Opening o;
            const auto org = services::settings::get_organization(session);
            const bool tax_inclusive = org ? org->get_bool("tax_inclusive") : false;
            o.total = services::sales::compute_totals(state.cart.lines, tax_inclusive, state.cart.cart_discount_minor)
                          .total_minor;
            o.currency_code = state.cart.currency_code;
            if (const auto currency = services::currency::get_currency(session, o.currency_code)) {
                o.currency_symbol = currency->get_text("symbol");
                o.decimals = static_cast<int>(currency->get_int("decimal_places"));
            }
            o.kick_switch = switch_on(session, services::printing::K_KICK);
            o.auto_print = switch_on(session, services::printing::K_AUTO_PRINT);
            if (quick_cash) {
                const auto cash = services::payments::get_by_code(session, user.organization_id, "cash");
                o.cash_opens_drawer = cash && cash->get_bool("opens_drawer");
            } else {
                for (const db::Record& m : services::payments::list_methods(session, user.organization_id, true)) {
                    o.methods.push_back({m.get_text("code"), services::payments::method_label(m),
                                         m.get_bool("opens_drawer")});
                }
            }
            return o;
        },
        db::Access::read);
    if (!opening) components::snack(page, tr_key("pos.no_open_shift"), true);
    return opening;
}

QString money(const Opening& o, std::int64_t amount_minor, std::string_view language) {
    utils::FormatMoneyOptions options;
    if (!o.currency_symbol.empty()) options.symbol = o.currency_symbol;
    options.decimal_places = o.decimals;
    return qs(utils::format_money(amount_minor, o.currency_code, language, options));
}

// Stores the sale, saves the PDF on the loop, then prints and kicks the drawer on the worker pool
// with the window marked busy; `done` gets the result on the loop. Sale errors reach the caller.
void complete_then_print(components::Page* page, AppState& state, const std::vector<Tender>& tenders,
                         bool kick_drawer, bool auto_print, std::function<void(const CheckoutResult&)> done) {
    auto sale = std::make_shared<const CommittedSale>(commit_sale(state, tenders, kick_drawer, auto_print));
    const auto pdf_file = save_receipt_pdf(*sale);
    const AppState* key = &state;
    busy_states().insert(key);
    auto finish = [key, done](const CheckoutResult& result) {
        busy_states().erase(key);
        if (done) done(result);
    };
    components::run_on_worker<CheckoutResult>(
        page, [sale, pdf_file] { return print_and_kick(*sale, pdf_file); }, finish,
        [finish, sale](std::exception_ptr) {
            finish(CheckoutResult{sale->sale_id, sale->receipt_text, sale->kicked_drawer, false});
        });
}

// The checkout page of one open cart.
struct CheckoutPage {
    QPointer<components::Page> page;
    AppState* state = nullptr;
    CheckoutCompleted on_completed;
    Opening opening;
    std::vector<TenderRow> rows;
    components::SubpageHandle close;
    bool busy = false;

    QPointer<QWidget> remaining_strip;
    QPointer<QLabel> remaining_amount;
    QPointer<QWidget> overpaid_strip;
    QPointer<QLabel> overpaid_amount;
    QPointer<QComboBox> method;
    QPointer<QLineEdit> amount;
    QPointer<QWidget> rows_box;
    QPointer<QWidget> paid_summary;
    QPointer<QLabel> paid_amount;
    QPointer<QPushButton> pay_button;
    QPointer<QWidget> busy_row;

    std::int64_t paid() const {
        std::int64_t sum = 0;
        for (const auto& r : rows) sum += r.amount_minor;
        return sum;
    }
    std::int64_t remaining() const { return opening.total - paid(); }
    QString fmt(std::int64_t minor) const { return money(opening, minor, state->language); }
    QString entry(std::int64_t minor) const { return qs(format_entry_amount(minor, opening.decimals)); }
};

QWidget* strip(const char* name, std::string_view bg, std::string_view fg, std::string_view icon_name,
               const char* caption_key, QPointer<QLabel>& amount_out) {
    auto* box = new QFrame;
    box->setObjectName(name);
    box->setStyleSheet(QString("QFrame#%1 { background: %2; border-radius: 10px; }")
                           .arg(QString(name).replace('.', "\\."), css(bg)));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 10, 14, 10);
    row->addWidget(components::icon_label(icon_name, fg, 22));
    auto* caption = plain_label(tr_key(caption_key));
    caption->setStyleSheet(QString("color: %1; font-size: 14px; background: transparent;").arg(css(fg)));
    row->addWidget(caption, 1);
    amount_out = plain_label({}, nullptr, QString(name) + "_amount");
    amount_out->setStyleSheet(
        QString("color: %1; font-size: 18px; font-weight: bold; background: transparent;").arg(css(fg)));
    row->addWidget(amount_out);
    box->hide();
    return box;
}

void refresh(const std::shared_ptr<CheckoutPage>& cp);

void rebuild_rows(const std::shared_ptr<CheckoutPage>& cp) {
    const theme::Tokens t = components::tokens();
    auto* layout = static_cast<QVBoxLayout*>(cp->rows_box->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (cp->rows.empty()) {
        auto* hint = plain_label(tr_key("pos.split_help"), nullptr, "checkout.split_help");
        hint->setWordWrap(true);
        hint->setProperty("role", "hint");
        layout->addWidget(hint);
        return;
    }
    std::weak_ptr<CheckoutPage> weak = cp;
    for (const TenderRow& r : cp->rows) {
        auto* card = new QFrame;
        card->setObjectName(qs("checkout.row." + r.method_code));
        card->setProperty("role", "card");
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 8, 8, 8);
        auto* label = plain_label(qs(r.method_label));
        label->setStyleSheet(QString("color: %1; font-size: 14px; font-weight: 600; border: none;").arg(css(t.ink)));
        row->addWidget(label, 1);
        auto* amount = plain_label(cp->fmt(r.amount_minor), nullptr, "checkout.row_amount");
        amount->setStyleSheet(QString("color: %1; font-size: 14px; border: none;").arg(css(t.ink)));
        row->addWidget(amount);
        auto* remove = components::icon_button("delete", t.danger, tr_key("common.delete"), nullptr, 22, "x");
        remove->setObjectName(qs("checkout.row_delete." + r.method_code));
        const std::string code = r.method_code;
        QObject::connect(remove, &QToolButton::clicked, remove, components::guarded(remove, [weak, code] {
                             auto page = weak.lock();
                             if (!page || page->busy) return;
                             std::erase_if(page->rows, [&](const TenderRow& x) { return x.method_code == code; });
                             if (page->remaining() > 0) page->amount->setText(page->entry(page->remaining()));
                             refresh(page);
                         }));
        row->addWidget(remove);
        layout->addWidget(card);
    }
}

void refresh(const std::shared_ptr<CheckoutPage>& cp) {
    const std::int64_t remaining = cp->remaining();
    cp->remaining_strip->setVisible(remaining > 0);
    cp->overpaid_strip->setVisible(remaining < 0);
    if (remaining > 0) cp->remaining_amount->setText(cp->fmt(remaining));
    if (remaining < 0) cp->overpaid_amount->setText(cp->fmt(-remaining));
    const std::int64_t paid = cp->paid();
    cp->paid_summary->setVisible(paid > 0);
    if (paid > 0) cp->paid_amount->setText(cp->fmt(paid));
    rebuild_rows(cp);
    const QString typed = cp->amount->text().trimmed();
    if (remaining > 0 && (typed.isEmpty() || typed == "0,00" || typed == "0.00" || typed == "0"))
        cp->amount->setText(cp->entry(remaining));
    if (cp->page) cp->page->request_repaint();
}

void add_payment(const std::shared_ptr<CheckoutPage>& cp) {
    if (cp->busy) return;
    const auto& methods = cp->opening.methods;
    int index = cp->method->currentIndex();
    if (index < 0 || index >= static_cast<int>(methods.size())) index = 0;
    const MethodOption& m = methods[static_cast<std::size_t>(index)];
    std::int64_t amount = 0;
    try {
        amount = parse_minor(components::ss(cp->amount->text()), cp->opening.decimals);
    } catch (const std::exception&) {
        components::snack(cp->page, tr_key("common.error"), true);
        return;
    }
    if (amount <= 0) {
        components::snack(cp->page, tr_key("common.required"), true);
        return;
    }
    auto it = std::find_if(cp->rows.begin(), cp->rows.end(), [&](const TenderRow& r) { return r.method_code == m.code; });
    if (it != cp->rows.end()) {
        it->amount_minor += amount;
    } else {
        cp->rows.push_back({m.code, m.label, amount, m.opens_drawer});
    }
    cp->amount->setText(cp->remaining() > 0 ? cp->entry(cp->remaining()) : QString("0"));
    refresh(cp);
}

void set_busy(const std::shared_ptr<CheckoutPage>& cp, bool on) {
    cp->busy = on;
    if (cp->pay_button) cp->pay_button->setEnabled(!on);
    if (cp->busy_row) cp->busy_row->setVisible(on);
    if (cp->pay_button) {
        // The back arrow stays off while the stored sale prints, so the cart cannot be paid twice.
        if (auto* sub = cp->pay_button->window()) {
            for (auto* back : sub->findChildren<QAbstractButton*>("subpage.back")) back->setEnabled(!on);
        }
    }
}

void pay(const std::shared_ptr<CheckoutPage>& cp) {
    if (cp->busy) return;
    if (cp->remaining() > 0 || cp->rows.empty()) {
        components::snack(cp->page, tr_key("pos.insufficient_tender"), true);
        return;
    }
    const auto tenders = build_tenders(cp->rows, cp->opening.total);
    if (tenders.empty()) {
        components::snack(cp->page, tr_key("pos.insufficient_tender"), true);
        return;
    }
    const bool kick = cp->opening.kick_switch &&
                      std::any_of(cp->rows.begin(), cp->rows.end(), [](const TenderRow& r) { return r.opens_drawer; });
    set_busy(cp, true);
    try {
        std::weak_ptr<CheckoutPage> weak = cp;
        // Held until the print step ends, whatever happens to the page meanwhile.
        auto on_completed = cp->on_completed;
        auto close = cp->close;
        complete_then_print(cp->page, *cp->state, tenders, kick, cp->opening.auto_print,
                            [weak, on_completed, close](const CheckoutResult& result) {
                                if (auto page = weak.lock()) page->busy = false;
                                close.close();
                                if (on_completed) on_completed(result);
                            });
    } catch (const std::exception& e) {
        set_busy(cp, false);
        log()->info("Checkout refused: {}", e.what());
        components::snack(cp->page, checkout_error_text(std::current_exception(), false), true);
    } catch (...) {
        set_busy(cp, false);
        components::snack(cp->page, checkout_error_text(std::current_exception(), false), true);
    }
}

}  // namespace

bool checkout_in_progress(const AppState& state) { return busy_states().count(&state) > 0; }

QString checkout_error_text(const std::exception_ptr& error, bool quick_cash) {
    return components::error_text(error, {{"insufficient_stock", "pos.insufficient_stock"},
                                          {services::sales::ERR_DISCOUNT_LIMIT, "pos.discount_limit"},
                                          {services::sales::ERR_NO_OPEN_SHIFT, quick_cash ? "" : "pos.no_open_shift"},
                                          {services::stock::ERR_NEGATIVE_STOCK_BLOCKED, "pos.negative_stock_blocked"}});
}

void show_checkout_dialog(components::Page* page, AppState& state, CheckoutCompleted on_completed,
                          components::SubpageHost* host) {
    if (checkout_in_progress(state)) {
        components::snack(page, tr_key("pos.printing"), true);
        return;
    }
    auto opening = read_opening(page, state, false);
    if (!opening) return;
    if (opening->methods.empty()) {
        components::snack(page, tr_key("common.error"), true);
        return;
    }

    const theme::Tokens t = components::tokens();
    auto cp = std::make_shared<CheckoutPage>();
    cp->page = page;
    cp->state = &state;
    cp->on_completed = std::move(on_completed);
    cp->opening = std::move(*opening);

    // Amount due.
    auto* due = new QFrame;
    due->setObjectName("checkout.due");
    due->setProperty("role", "well");
    auto* due_col = new QVBoxLayout(due);
    due_col->setContentsMargins(18, 14, 18, 14);
    auto* due_caption = plain_label(tr_key("pos.amount_due"));
    due_caption->setStyleSheet(QString("color: %1; font-size: 13px; background: transparent;").arg(css(t.muted)));
    auto* due_amount = plain_label(cp->fmt(cp->opening.total), nullptr, "checkout.amount_due");
    due_amount->setStyleSheet(
        QString("color: %1; font-size: 30px; font-weight: bold; background: transparent;").arg(css(t.ink)));
    due_col->addWidget(due_caption);
    due_col->addWidget(due_amount);

    cp->remaining_strip = strip("checkout.remaining", t.danger_bg, t.danger, "payments", "pos.remaining",
                                cp->remaining_amount);
    cp->overpaid_strip = strip("checkout.overpaid", t.success_bg, t.success, "check_circle", "pos.overpaid",
                               cp->overpaid_amount);

    // Entry block: method, amount, add.
    auto* entry = new QWidget;
    entry->setObjectName("checkout.entry");
    // Method and amount side by side, the add button below them: fits a phone's width too.
    auto* entry_col = new QVBoxLayout(entry);
    entry_col->setContentsMargins(0, 0, 0, 0);
    entry_col->setSpacing(10);
    auto* entry_row = new QHBoxLayout;
    entry_row->setSpacing(10);
    entry_col->addLayout(entry_row);
    auto labelled = [&](const char* key, QWidget* control) {
        auto* col = new QVBoxLayout;
        col->setSpacing(4);
        auto* caption = plain_label(tr_key(key));
        caption->setProperty("role", "caption");
        col->addWidget(caption);
        col->addWidget(control);
        return col;
    };
    cp->method = new QComboBox;
    cp->method->setObjectName("checkout.method");
    for (const auto& m : cp->opening.methods) cp->method->addItem(qs(m.label), qs(m.code));
    cp->method->setCurrentIndex(0);
    cp->method->setMinimumHeight(40);
    cp->amount = new QLineEdit;
    cp->amount->setObjectName("checkout.amount");
    cp->amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    cp->amount->setMinimumHeight(40);
    cp->amount->setText(cp->entry(cp->opening.total));
    auto* add = components::button(tr_key("pos.add_payment"), "checkout.add", components::ButtonRole::primary,
                                   components::ButtonSize::large, "add");
    cp->method->setMinimumWidth(80);
    cp->amount->setMinimumWidth(80);
    entry_row->addLayout(labelled("pos.payment_method", cp->method), 1);
    entry_row->addLayout(labelled("common.total", cp->amount), 1);
    entry_col->addWidget(add);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QString("color: %1;").arg(css(t.surface_alt)));
    auto* table_caption = plain_label(tr_key("pos.payments_table"));
    table_caption->setStyleSheet(QString("color: %1; font-size: 14px; font-weight: 600;").arg(css(t.ink)));

    cp->rows_box = new QWidget;
    cp->rows_box->setObjectName("checkout.rows");
    auto* rows_col = new QVBoxLayout(cp->rows_box);
    rows_col->setContentsMargins(0, 0, 0, 0);
    rows_col->setSpacing(8);

    auto* paid = new QFrame;
    paid->setObjectName("checkout.paid");
    paid->setStyleSheet(QString("QFrame#checkout\\.paid { background: %1; border-radius: 10px; }").arg(css(t.surface)));
    auto* paid_row = new QHBoxLayout(paid);
    paid_row->setContentsMargins(14, 10, 14, 10);
    auto* paid_caption = plain_label(tr_key("pos.amount_paid"));
    paid_caption->setStyleSheet(QString("color: %1; font-size: 14px; background: transparent;").arg(css(t.ink)));
    paid_row->addWidget(paid_caption, 1);
    cp->paid_amount = plain_label({}, nullptr, "checkout.paid_amount");
    cp->paid_amount->setStyleSheet(
        QString("color: %1; font-size: 16px; font-weight: bold; background: transparent;").arg(css(t.ink)));
    paid_row->addWidget(cp->paid_amount);
    paid->hide();
    cp->paid_summary = paid;

    // Footer: the busy line (shown while the stored sale prints) and the pay button.
    auto* busy = new QWidget;
    busy->setObjectName("checkout.busy");
    auto* busy_row = new QHBoxLayout(busy);
    busy_row->setContentsMargins(0, 0, 0, 0);
    busy_row->addWidget(new components::RingLoader(components::color(t.primary), 20));
    auto* busy_text = plain_label(tr_key("pos.printing"));
    busy_text->setStyleSheet(QString("color: %1; font-size: 13px;").arg(css(t.muted)));
    busy_row->addWidget(busy_text, 1);
    busy->hide();
    cp->busy_row = busy;
    cp->pay_button = components::button(tr_key("pos.pay"), "checkout.pay", components::ButtonRole::success,
                                        components::ButtonSize::large);

    std::weak_ptr<CheckoutPage> weak = cp;
    QObject::connect(add, &QPushButton::clicked, add, components::guarded(add, [cp] { add_payment(cp); }));
    QObject::connect(cp->amount, &QLineEdit::returnPressed, cp->amount,
                     components::guarded(cp->amount, [cp] { add_payment(cp); }));
    QObject::connect(cp->pay_button, &QPushButton::clicked, cp->pay_button,
                     components::guarded(cp->pay_button, [cp] { pay(cp); }));

    cp->close = components::open_subpage(host, page, tr_key("pos.checkout"), [&](const components::SubpageHandle&) {
        return components::SubpageParts{{due, cp->remaining_strip, cp->overpaid_strip, entry, divider, table_caption,
                                         cp->rows_box, cp->paid_summary},
                                        nullptr,
                                        {busy, cp->pay_button}};
    });
    refresh(cp);
}

void quick_cash_pay(components::Page* page, AppState& state, CheckoutCompleted on_completed) {
    if (checkout_in_progress(state)) {
        components::snack(page, tr_key("pos.printing"), true);
        return;
    }
    const auto opening = read_opening(page, state, true);
    if (!opening) return;
    const std::vector<Tender> tenders{{"cash", opening->total, opening->total, 0}};
    const bool kick = opening->kick_switch && opening->cash_opens_drawer;
    try {
        complete_then_print(page, state, tenders, kick, opening->auto_print, std::move(on_completed));
    } catch (...) {
        components::snack(page, checkout_error_text(std::current_exception(), true), true);
        return;
    }
    components::snack(page, tr_key("pos.quick_cash_done"));
}

}  // namespace tavrin::ui::views
