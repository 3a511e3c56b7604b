#include "tavrin/ui/views/pos_checkout.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/utils/ids.hpp"
#include "tavrin/utils/money.hpp"

#include <spdlog/spdlog.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <set>

namespace tavrin::ui::views {

namespace {

using components::plain_label;
using components::qs;
using components::tr_key;
using services::sales::SaleError;
using services::sales::Tender;

std::shared_ptr<spdlog::logger> log() {
    auto logger = spdlog::get("tavrin.ui");
    return logger ? logger : spdlog::default_logger();
}

// The text of a failure, for the log.
std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Windows with a sale on its way (its opening read, its commit or its print step): no second
// payment of the same cart meanwhile, and the till keeps the cart as it is.
std::set<const AppState*>& busy_states() {
    static std::set<const AppState*> states;
    return states;
}

// Marks a window busy for as long as a copy of the mark lives (the callbacks of the work off the
// loop hold it); the screens' reads count it too, so a test's settle waits for it.
std::shared_ptr<void> mark_busy(const AppState& state) {
    const AppState* key = &state;
    busy_states().insert(key);
    auto counted = components::count_work_on_its_way();
    return std::shared_ptr<void>(const_cast<AppState*>(key), [counted](AppState* k) { busy_states().erase(k); });
}

// What one checkout or quick-cash start reads in its unit of work.
using Opening = services::sales::CheckoutStart;

// Reads the opening of a checkout off the loop, the window marked busy meanwhile; `then` gets it
// on the loop. Refused at once (with the message) for an empty cart or no user; no open shift
// and a failed read show their message and never reach `then`.
void read_opening(components::Page* page, AppState& state, bool quick_cash, std::function<void(Opening)> then) {
    if (state.cart.lines.empty()) {
        components::snack(page, tr_key("pos.empty_cart"), true);
        return;
    }
    if (!state.user) {
        components::snack(page, tr_key("common.permission_denied"), true);
        return;
    }
    const domain::SessionUser user = *state.user;
    auto busy = mark_busy(state);
    QPointer<components::Page> at(page);
    components::run_on_worker<std::optional<Opening>>(
        page,
        [user, cart = state.cart, quick_cash] {
            return db::session_scope(
                [&](db::Session& session) {
                    return services::sales::read_checkout_start(session, user, cart, quick_cash);
                },
                db::Access::read);
        },
        [busy, at, then](std::optional<Opening> opening) mutable {
            busy.reset();
            if (!opening) {
                components::snack(at, tr_key("pos.no_open_shift"), true);
                return;
            }
            then(std::move(*opening));
        },
        [busy, at, quick_cash](std::exception_ptr error) mutable {
            busy.reset();
            log()->info("Checkout not opened: {}", what_of(error));
            components::snack(at, checkout_error_text(error, quick_cash), true);
        });
}

QString money(const Opening& o, std::int64_t amount_minor, std::string_view language) {
    utils::FormatMoneyOptions options;
    if (!o.currency_symbol.empty()) options.symbol = o.currency_symbol;
    options.decimal_places = o.decimals;
    return qs(utils::format_money(amount_minor, o.currency_code, language, options));
}

// Stores the sale off the loop, then, on the loop, writes its receipt text and PDF, and prints
// and kicks the drawer on the worker pool; the window stays marked busy throughout. `stored`
// runs on the loop once the sale is in the database, `done` after the print step; a sale that
// could not be stored reaches `failed` instead (nothing is printed then).
void complete_then_print(components::Page* page, AppState& state, const std::vector<Tender>& tenders,
                         bool kick_drawer, bool auto_print, std::function<void()> stored,
                         std::function<void(const CheckoutResult&)> done,
                         std::function<void(std::exception_ptr)> failed) {
    if (!state.user) throw domain::PermissionError("sell");
    auto busy = mark_busy(state);
    QPointer<components::Page> at(page);
    // The same cart paid again after a try whose outcome is unknown keeps that try's public id;
    // any change to the cart makes it another sale, with a new one.
    services::sales::Cart cart = state.cart;
    cart.sale_public_id.clear();
    bool look_up_first = false;
    if (state.unsettled_sale) {
        services::sales::Cart last = *state.unsettled_sale;
        last.sale_public_id.clear();
        if (last == cart) {
            cart.sale_public_id = state.unsettled_sale->sale_public_id;
            look_up_first = true;
        }
    }
    if (cart.sale_public_id.empty()) cart.sale_public_id = utils::new_uuid();
    state.unsettled_sale.reset();
    AppState* app = &state;
    components::run_on_worker<CommittedSale>(
        page,
        [user = *state.user, cart, language = state.language, tenders, kick_drawer, auto_print, look_up_first] {
            return store_sale(user, cart, language, tenders, kick_drawer, auto_print, look_up_first);
        },
        [busy, at, stored, done](CommittedSale committed) mutable {
            write_receipt_text(committed);
            auto sale = std::make_shared<const CommittedSale>(std::move(committed));
            const auto pdf_file = save_receipt_pdf(*sale);
            if (stored) stored();
            auto finish = [busy, done](const CheckoutResult& result) mutable {
                busy.reset();
                if (done) done(result);
            };
            if (!at) {
                finish(print_and_kick(*sale, pdf_file));
                return;
            }
            components::run_on_worker<CheckoutResult>(
                at, [sale, pdf_file] { return print_and_kick(*sale, pdf_file); }, finish,
                [finish, sale](std::exception_ptr) mutable {
                    finish(CheckoutResult{sale->sale_id, sale->receipt_text, sale->kicked_drawer, false});
                });
        },
        [busy, failed, app, cart](std::exception_ptr error) mutable {
            busy.reset();
            // Whether a failed try was stored is not always known (a COMMIT without an answer);
            // a refused one is simply not found when the same cart is paid again.
            app->unsettled_sale = cart;
            if (failed) failed(error);
        });
}

// The checkout page of one open cart: the tenders entered so far are its state; painting shows
// what is left to pay or given back, the rows and the paid sum. It lives as long as its page.
class CheckoutPage : public QObject, public components::Screen {
public:
    CheckoutPage(components::Page* page, AppState& state, CheckoutCompleted on_completed, Opening opening)
        : Screen(this), page_(page), state_(state), on_completed_(std::move(on_completed)),
          opening_(std::move(opening)) {}

    QWidget* default_focus() const override { return amount_; }

    // Builds the page in `host`; the page owns this object from then on.
    void open(components::SubpageHost* host);

protected:
    void read_and_paint() override;

private:
    std::int64_t paid() const {
        std::int64_t sum = 0;
        for (const auto& r : rows_) sum += r.amount_minor;
        return sum;
    }
    std::int64_t remaining() const { return opening_.total - paid(); }
    QString fmt(std::int64_t minor) const { return money(opening_, minor, state_.language); }
    QString entry(std::int64_t minor) const { return qs(format_entry_amount(minor, opening_.decimals)); }

    QWidget* strip(const char* name, std::string_view role, std::string_view fg, std::string_view icon_name,
                   const char* caption_key, QLabel*& amount_out);
    QWidget* entry_block();
    void paint_rows();
    void remove_payment(const std::string& code);
    void add_payment();
    // Enter in the amount: adds the amount typed, or pays when the tenders already cover the total.
    void on_amount_enter();
    // Tab goes down the page as it reads: method, amount, add, the tenders' delete buttons, pay.
    void chain_tab_order();
    void set_busy(bool on);
    void pay();

    QPointer<components::Page> page_;
    AppState& state_;
    CheckoutCompleted on_completed_;
    Opening opening_;
    std::vector<TenderRow> rows_;
    components::SubpageHandle close_;
    bool busy_ = false;

    QWidget* remaining_strip_ = nullptr;
    QLabel* remaining_amount_ = nullptr;
    QWidget* overpaid_strip_ = nullptr;
    QLabel* overpaid_amount_ = nullptr;
    QComboBox* method_ = nullptr;
    QLineEdit* amount_ = nullptr;
    QWidget* rows_box_ = nullptr;
    QWidget* paid_summary_ = nullptr;
    QLabel* paid_amount_ = nullptr;
    QPushButton* pay_button_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QWidget* busy_row_ = nullptr;
};

QWidget* CheckoutPage::strip(const char* name, std::string_view role, std::string_view fg,
                             std::string_view icon_name, const char* caption_key, QLabel*& amount_out) {
    auto* box = new QFrame;
    box->setObjectName(name);
    box->setProperty("role", qs(role));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 10, 14, 10);
    row->addWidget(components::icon_label(icon_name, fg, 22));
    row->addWidget(plain_label(tr_key(caption_key)), 1);
    amount_out = components::role_label({}, components::LabelRole::money, QString(name) + "_amount");
    row->addWidget(amount_out);
    box->hide();
    return box;
}

// Method and amount side by side, the add button below them: fits a phone's width too.
QWidget* CheckoutPage::entry_block() {
    auto* box = new QWidget;
    box->setObjectName("checkout.entry");
    auto* entry_col = new QVBoxLayout(box);
    entry_col->setContentsMargins(0, 0, 0, 0);
    entry_col->setSpacing(10);
    auto* entry_row = new QHBoxLayout;
    entry_row->setSpacing(10);
    entry_col->addLayout(entry_row);
    auto labelled = [&](const char* key, QWidget* control) {
        auto* col = new QVBoxLayout;
        col->setSpacing(4);
        col->addWidget(components::role_label(tr_key(key), components::LabelRole::caption));
        col->addWidget(control);
        return col;
    };
    method_ = new QComboBox;
    method_->setObjectName("checkout.method");
    for (const auto& m : opening_.methods) method_->addItem(qs(m.label), qs(m.code));
    method_->setCurrentIndex(0);
    method_->setMinimumHeight(40);
    method_->setMinimumWidth(80);
    amount_ = new QLineEdit;
    amount_->setObjectName("checkout.amount");
    amount_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    amount_->setMinimumHeight(40);
    amount_->setMinimumWidth(80);
    amount_->setText(entry(opening_.total));
    auto* add = components::button(tr_key("pos.add_payment"), "checkout.add", components::ButtonRole::primary,
                                   components::ButtonSize::large, "add");
    entry_row->addLayout(labelled("pos.payment_method", method_), 1);
    entry_row->addLayout(labelled("pos.payment_amount", amount_), 1);
    entry_col->addWidget(add);
    connect(add, &QPushButton::clicked, this, components::guarded(add, [this] { add_payment(); }));
    connect(amount_, &QLineEdit::returnPressed, this, components::guarded(amount_, [this] { on_amount_enter(); }));
    add_button_ = add;
    return box;
}

void CheckoutPage::open(components::SubpageHost* host) {
    const theme::Tokens t = components::tokens();
    using components::LabelRole;

    auto* due = new QFrame;
    due->setObjectName("checkout.due");
    due->setProperty("role", "well");
    auto* due_col = new QVBoxLayout(due);
    due_col->setContentsMargins(18, 14, 18, 14);
    due_col->addWidget(components::role_label(tr_key("pos.amount_due"), LabelRole::muted));
    auto* due_amount = components::role_label(fmt(opening_.total), LabelRole::muted, "checkout.amount_due");
    components::set_role(due_amount, "figure");
    due_col->addWidget(due_amount);

    remaining_strip_ =
        strip("checkout.remaining", "due_strip", t.danger, "payments", "pos.remaining", remaining_amount_);
    overpaid_strip_ =
        strip("checkout.overpaid", "paid_strip", t.success, "check_circle", "pos.overpaid", overpaid_amount_);
    QWidget* entry_box = entry_block();

    auto* divider = new QFrame;
    divider->setProperty("role", "divider");
    divider->setFixedHeight(1);
    auto* table_caption = components::role_label(tr_key("pos.payments_table"), LabelRole::strong);

    rows_box_ = new QWidget;
    rows_box_->setObjectName("checkout.rows");
    auto* rows_col = new QVBoxLayout(rows_box_);
    rows_col->setContentsMargins(0, 0, 0, 0);
    rows_col->setSpacing(8);

    auto* paid = new QFrame;
    paid->setObjectName("checkout.paid");
    paid->setProperty("role", "well");
    auto* paid_row = new QHBoxLayout(paid);
    paid_row->setContentsMargins(14, 10, 14, 10);
    paid_row->addWidget(plain_label(tr_key("pos.amount_paid")), 1);
    paid_amount_ = components::role_label({}, LabelRole::money, "checkout.paid_amount");
    paid_row->addWidget(paid_amount_);
    paid->hide();
    paid_summary_ = paid;

    // Footer: the busy line (shown while the stored sale prints) and the pay button.
    auto* busy = new QWidget;
    busy->setObjectName("checkout.busy");
    auto* busy_line = new QHBoxLayout(busy);
    busy_line->setContentsMargins(0, 0, 0, 0);
    busy_line->addWidget(new components::RingLoader(components::color(t.primary), 20));
    busy_line->addWidget(components::role_label(tr_key("pos.printing"), LabelRole::muted), 1);
    busy->hide();
    busy_row_ = busy;
    pay_button_ = components::button(tr_key("pos.pay"), "checkout.pay", components::ButtonRole::success,
                                     components::ButtonSize::large);
    connect(pay_button_, &QPushButton::clicked, this, components::guarded(pay_button_, [this] { pay(); }));

    // The page owns this screen: both go when the page closes.
    setParent(rows_box_);
    close_ = components::open_subpage(host, page_, tr_key("pos.checkout"), [&](const components::SubpageHandle&) {
        return components::SubpageParts{{due, remaining_strip_, overpaid_strip_, entry_box, divider, table_caption,
                                         rows_box_, paid_summary_},
                                        nullptr,
                                        {busy, pay_button_},
                                        amount_};
    });
    refresh();
    amount_->selectAll();
}

void CheckoutPage::chain_tab_order() {
    if (!pay_button_ || pay_button_->window() != amount_->window()) return;
    QList<QWidget*> order{method_, amount_, add_button_};
    for (auto* remove : rows_box_->findChildren<QToolButton*>()) {
        // Rows of an earlier paint are hidden on their way out.
        if (remove->objectName().startsWith("checkout.row_delete.") && remove->parentWidget() &&
            !remove->parentWidget()->isHidden()) {
            order << remove;
        }
    }
    order << pay_button_;
    for (int i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void CheckoutPage::on_amount_enter() {
    if (busy_) return;
    bool nothing_typed = amount_->text().trimmed().isEmpty();
    if (!nothing_typed) {
        try {
            nothing_typed = parse_minor(components::ss(amount_->text()), opening_.decimals) == 0;
        } catch (const std::exception&) {
            nothing_typed = false;  // add_payment tells what is wrong with it
        }
    }
    if (nothing_typed && !rows_.empty() && remaining() <= 0) {
        pay();
        return;
    }
    add_payment();
}

void CheckoutPage::paint_rows() {
    auto* layout = static_cast<QVBoxLayout*>(rows_box_->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (rows_.empty()) {
        auto* hint = components::role_label(tr_key("pos.split_help"), components::LabelRole::hint, "checkout.split_help");
        hint->setWordWrap(true);
        layout->addWidget(hint);
        return;
    }
    const theme::Tokens t = components::tokens();
    for (const TenderRow& r : rows_) {
        auto* card = new QFrame;
        card->setObjectName(qs("checkout.row." + r.method_code));
        card->setProperty("role", "card");
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 8, 8, 8);
        row->addWidget(components::role_label(qs(r.method_label), components::LabelRole::strong), 1);
        row->addWidget(components::role_label(fmt(r.amount_minor), components::LabelRole::strong, "checkout.row_amount"));
        auto* remove = components::icon_button("delete", t.danger, tr_key("common.delete"), nullptr, 22, "x");
        remove->setObjectName(qs("checkout.row_delete." + r.method_code));
        const std::string code = r.method_code;
        connect(remove, &QToolButton::clicked, this, components::guarded(remove, [this, code] { remove_payment(code); }));
        row->addWidget(remove);
        layout->addWidget(card);
    }
}

void CheckoutPage::read_and_paint() {
    const std::int64_t remaining = this->remaining();
    remaining_strip_->setVisible(remaining > 0);
    overpaid_strip_->setVisible(remaining < 0);
    if (remaining > 0) remaining_amount_->setText(fmt(remaining));
    if (remaining < 0) overpaid_amount_->setText(fmt(-remaining));
    const std::int64_t paid = this->paid();
    paid_summary_->setVisible(paid > 0);
    if (paid > 0) paid_amount_->setText(fmt(paid));
    paint_rows();
    chain_tab_order();
    const QString typed = amount_->text().trimmed();
    if (remaining > 0 && (typed.isEmpty() || typed == "0,00" || typed == "0.00" || typed == "0"))
        amount_->setText(entry(remaining));
    if (page_) page_->request_repaint();
}

void CheckoutPage::remove_payment(const std::string& code) {
    if (busy_) return;
    std::erase_if(rows_, [&](const TenderRow& x) { return x.method_code == code; });
    if (remaining() > 0) amount_->setText(entry(remaining()));
    refresh();
}

void CheckoutPage::add_payment() {
    if (busy_) return;
    const auto& methods = opening_.methods;
    int index = method_->currentIndex();
    if (index < 0 || index >= static_cast<int>(methods.size())) index = 0;
    const services::sales::CheckoutMethod& m = methods[static_cast<std::size_t>(index)];
    std::int64_t amount = 0;
    try {
        amount = parse_minor(components::ss(amount_->text()), opening_.decimals);
    } catch (const std::exception&) {
        components::snack(page_, components::error_text(std::current_exception()), true);
        return;
    }
    if (amount <= 0) {
        components::snack(page_, tr_key("common.required"), true);
        return;
    }
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const TenderRow& r) { return r.method_code == m.code; });
    if (it != rows_.end()) {
        it->amount_minor += amount;
    } else {
        rows_.push_back({m.code, m.label, amount, m.opens_drawer});
    }
    amount_->setText(remaining() > 0 ? entry(remaining()) : QString("0"));
    refresh();
}

void CheckoutPage::set_busy(bool on) {
    busy_ = on;
    pay_button_->setEnabled(!on);
    busy_row_->setVisible(on);
    // The back arrow (and so Escape) stays off while the stored sale prints, so the cart cannot
    // be paid twice.
    if (auto* sub = pay_button_->window()) {
        for (auto* back : sub->findChildren<QAbstractButton*>("subpage.back")) back->setEnabled(!on);
    }
}

void CheckoutPage::pay() {
    if (busy_) return;
    if (remaining() > 0 || rows_.empty()) {
        components::snack(page_, tr_key("pos.insufficient_tender"), true);
        return;
    }
    const auto tenders = build_tenders(rows_, opening_.total);
    if (tenders.empty()) {
        components::snack(page_, tr_key("pos.insufficient_tender"), true);
        return;
    }
    const bool kick = opening_.kick_switch &&
                      std::any_of(rows_.begin(), rows_.end(), [](const TenderRow& r) { return r.opens_drawer; });
    set_busy(true);
    QPointer<CheckoutPage> self(this);
    QPointer<components::Page> page(page_);
    // Held until the print step ends, whatever happens to the page meanwhile.
    auto on_completed = on_completed_;
    auto close = close_;
    complete_then_print(
        page_, state_, tenders, kick, opening_.auto_print, {},
        [self, on_completed, close](const CheckoutResult& result) {
            if (self) self->busy_ = false;
            close.close();
            if (on_completed) on_completed(result);
        },
        [self, page](std::exception_ptr error) {
            if (self) self->set_busy(false);
            log()->info("Checkout refused: {}", what_of(error));
            components::snack(page, checkout_error_text(error, false), true);
        });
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
    QPointer<components::Page> at(page);
    QPointer<components::SubpageHost> in(host);
    AppState* st = &state;
    read_opening(page, state, false, [at, in, st, on_completed = std::move(on_completed)](Opening opening) mutable {
        if (!at || !in) return;
        if (opening.methods.empty()) {
            components::snack(at, tr_key("common.error"), true);
            return;
        }
        auto* screen = new CheckoutPage(at, *st, std::move(on_completed), std::move(opening));
        screen->open(in);
    });
}

void quick_cash_pay(components::Page* page, AppState& state, CheckoutCompleted on_completed) {
    if (checkout_in_progress(state)) {
        components::snack(page, tr_key("pos.printing"), true);
        return;
    }
    QPointer<components::Page> at(page);
    AppState* st = &state;
    read_opening(page, state, true, [at, st, on_completed = std::move(on_completed)](Opening opening) mutable {
        if (!at) return;
        const std::vector<Tender> tenders{{"cash", opening.total, opening.total, 0}};
        const bool kick = opening.kick_switch && opening.cash_opens_drawer;
        complete_then_print(
            at, *st, tenders, kick, opening.auto_print,
            [at] { components::snack(at, tr_key("pos.quick_cash_done")); }, std::move(on_completed),
            [at](std::exception_ptr error) {
                log()->info("Quick cash refused: {}", what_of(error));
                components::snack(at, checkout_error_text(error, true), true);
            });
    });
}

}  // namespace tavrin::ui::views
