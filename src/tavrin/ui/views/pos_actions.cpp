// What the cashier does to the till cart as a whole and around it: clearing, holding and
// recalling, cash out, returns, reprints, the drawer and the display, checkout and quick cash
// with their gates, the sale-done page, the help dialog and the function keys.
#include "tavrin/ui/views/pos_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/till.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/sales.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/supervisor.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include "tavrin/ui/views/customer_display_view.hpp"
#include "tavrin/ui/views/pos_checkout.hpp"
#include "tavrin/ui/views/pos_issue_cash_sale.hpp"
#include "tavrin/ui/views/pos_returns.hpp"

#include <QDateTime>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tavrin::ui::views {

using namespace components;
namespace text = utils::text;

namespace {

auto log() { return logging_setup::get_logger("tavrin.pos"); }

// The checkout callbacks below take their result as const auto&, so the receipt text may be a
// std::string or a QString; these overloads accept either, and one of them may have no caller.
[[maybe_unused]] std::string to_std(const std::string& value) { return value; }
[[maybe_unused]] std::string to_std(const QString& value) { return ss(value); }

// Turns the stored time point into milliseconds since the epoch and prints it in the machine's
// local time, as in "2024-05-01 14:30". A sale without a creation time gives an empty string.
QString time_text(const services::sales::Sale& sale) {
    const auto& at = sale.created_at;
    if (!at) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString("yyyy-MM-dd HH:mm");
}

QLabel* muted_text(const QString& value, const QString& name = {}) {
    auto* l = role_label(value, LabelRole::muted, name);
    // Wrapping lets a long translation grow downwards instead of forcing the page wider.
    l->setWordWrap(true);
    return l;
}

// The message of a service error of an action, by its code.
}  // namespace

// ---------------------------------------------------------------------------------------------
// Header buttons, compact menu and keys

bool PosView::shop_hardware() const { return supports_shop_hardware(page_); }

// Builds the row from the table below, leaving out the entries that need shop hardware where there
// is none. The same five actions appear in build_compact_toolbar and handle_key, so an action
// added or moved to another key has to be changed in all three.
QWidget* PosView::build_header_buttons() {
    auto* box = new QWidget;
    box->setObjectName("pos.header_buttons");
    // One row: the header gives the buttons only their preferred width, where a flow layout would
    // fall back to one button a line.
    auto* flow = new QHBoxLayout(box);
    flow->setContentsMargins(0, 0, 0, 0);
    flow->setSpacing(8);
    const bool hardware = shop_hardware();
    struct Entry {
        const char* key;
        const char* icon_name;
        const char* tip;
        void (PosView::*action)();
        bool needs_hardware;
    };
    // The order here is the order on screen. The key text is both the button's caption and the end
    // of its object name, so "F5" gives "pos.key.F5"; it binds nothing by itself, the key press is
    // matched in handle_key.
    const Entry entries[] = {
        {"F5", "undo", "pos.refund", &PosView::show_returns, false},
        {"F8", "point_of_sale", "pos.open_drawer", &PosView::open_drawer, true},
        {"F7", "money_off", "pos.cash_out", &PosView::show_cash_out, false},
        {"F6", "print", "pos.reprint_title", &PosView::show_reprint, false},
        {"F9", "desktop_windows", "pos.open_display", &PosView::open_display, true},
    };
    for (const Entry& e : entries) {
        if (e.needs_hardware && !hardware) continue;
        auto* b =
            button(e.key, QString("pos.key.%1").arg(e.key), ButtonRole::outlined, ButtonSize::compact, e.icon_name);
        set_tip(b, tr_key(e.tip));
        // The pointer is copied because the table is local and gone by the time a button is
        // clicked.
        auto action = e.action;
        connect(b, &QPushButton::clicked, this, [this, action] { guarded(this, [this, action] { (this->*action)(); })(); });
        flow->addWidget(b);
    }
    return box;
}

// The narrow counterpart of build_header_buttons: one menu button, pushed to the end of the row by
// the stretch, whose entries start the same actions.
QWidget* PosView::build_compact_toolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("pos.compact_toolbar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* menu_button = icon_button("more_vert", tokens().ink, tr_key("common.actions"), bar, 24, "...");
    menu_button->setObjectName("pos.compact_menu");
    // The button has no action of its own, so a single press opens the menu at once.
    menu_button->setPopupMode(QToolButton::InstantPopup);
    // QToolButton::setMenu does not take ownership, so the menu is made a child of the button and
    // goes away with it.
    auto* menu = new QMenu(menu_button);
    menu->setObjectName("pos.compact_menu.entries");
    const bool hardware = shop_hardware();
    const std::pair<const char*, void (PosView::*)()> entries[] = {
        {"pos.refund", &PosView::show_returns},          {"pos.open_drawer", &PosView::open_drawer},
        {"pos.cash_out", &PosView::show_cash_out},       {"pos.reprint_title", &PosView::show_reprint},
        {"pos.open_display", &PosView::open_display},
    };
    for (const auto& [key, action] : entries) {
        // Compared as a string_view, because == on two const char* would compare addresses and not
        // the text.
        const std::string_view k = key;
        if (!hardware && (k == "pos.open_drawer" || k == "pos.open_display")) continue;
        QAction* a = menu->addAction(tr_key(key));
        // Everything after the first dot becomes the name, so "pos.open_drawer" gives
        // "pos.menu.open_drawer".
        a->setObjectName(QString("pos.menu.%1").arg(QString(key).section('.', 1)));
        // The loop binding refers into the local table; the copy is what the handler can still use
        // after this method has returned.
        auto fn = action;
        connect(a, &QAction::triggered, this, [this, fn] { guarded(this, [this, fn] { (this->*fn)(); })(); });
    }
    menu_button->setMenu(menu);
    row->addWidget(menu_button);
    return bar;
}

// Returns true when the key was taken and false when the caller may still use it. True says only
// that the action was started: F12 during a running sale counts as taken although on_quick_cash
// returns without doing anything.
bool PosView::handle_key(QKeyEvent* event) {
    const int key = event->key();
    auto run = [this](void (PosView::*action)()) {
        guarded(this, [this, action] { (this->*action)(); })();
        return true;
    };
    switch (key) {
    case Qt::Key_F12: return run(&PosView::on_quick_cash);
    case Qt::Key_F11: return run(&PosView::show_checkout);
    case Qt::Key_F5: return run(&PosView::show_returns);
    case Qt::Key_F6: return run(&PosView::show_reprint);
    case Qt::Key_F7: return run(&PosView::show_cash_out);
    case Qt::Key_F8:
        // Without shop hardware the key is reported as not taken, so the "unavailable" message
        // inside open_drawer is not reached from here. F9 below follows the same rule.
        if (!shop_hardware()) return false;
        return run(&PosView::open_drawer);
    case Qt::Key_F9:
        if (!shop_hardware()) return false;
        return run(&PosView::open_display);
    case Qt::Key_Delete:
        // Only the Ctrl bit is tested, so Ctrl+Shift+Delete clears the cart too. A plain Delete is
        // not taken, which leaves it for editing text.
        if (event->modifiers() & Qt::ControlModifier) return run(&PosView::clear_cart);
        return false;
    default: return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Clearing, holding and recalling

void PosView::clear_cart() {
    if (sale_printing()) return;  // the stored sale's cart is cleared once its print step is over
    state_.cart.lines.clear();
    state_.cart.customer_id.reset();
    // The unsettled sale goes together with the lines here, in hold_current_sale and in
    // reset_cart_after_sale, so it does not outlive the cart it was recorded beside.
    state_.unsettled_sale.reset();
    cart_panel_->reset();
    reset_customer_to_walk_in();
    // Comes last, so that the redraw already finds the empty cart and the walk-in customer.
    refresh_all();
}

// Parks the cart through the till service and empties the till only once that has succeeded. On an
// empty cart, an exception or a missing product the method returns early and leaves the lines in
// place for the cashier to correct.
void PosView::hold_current_sale() {
    if (sale_printing()) return;
    auto& cart = state_.cart;
    if (cart.lines.empty()) {
        snack_message(tr_key("pos.empty_cart"), true);
        return;
    }
    // Needs a signed-in user: the optional is dereferenced without a test, as in the other actions
    // here that read state_.user.
    const domain::SessionUser user = *state_.user;
    std::optional<std::string> missing;
    try {
        // A held cart must come back as it was parked: a line whose product is gone is named.
        missing = services::till::hold(user, cart);
    } catch (const std::exception& e) {
        log()->warn("hold failed: {}", e.what());
        // std::current_exception() yields the exception only while it is being handled, so the
        // text has to be made inside this block. An empty cart reported by the service gets the
        // same wording as the check above.
        snack_message(error_text(std::current_exception(), {{services::sales::ERR_EMPTY_CART, "pos.empty_cart"}}),
                      true);
        return;
    }
    if (missing) {
        snack_message(qs(i18n::t("pos.hold_product_missing", {{"name", *missing}})), true);
        return;
    }
    // From here on the sale is stored, so the till can let go of it. The note is emptied as well,
    // otherwise the next customer's sale would start with it.
    cart.lines.clear();
    cart.customer_id.reset();
    cart.note.clear();
    state_.unsettled_sale.reset();
    cart_panel_->reset();
    reset_customer_to_walk_in();
    snack_message(tr_key("pos.sale_held"));
    refresh_all();
}

// Reads the held sales into plain rows first and then builds a page with one "Open" button per
// sale. Each button carries only the sale's id; recall_held loads the sale afresh when it is
// pressed.
void PosView::show_held_sales() {
    const domain::SessionUser user = *state_.user;
    struct Held {
        std::int64_t id;
        QString title;
        QString subtitle;
    };
    std::vector<Held> held;
    for (const auto& [sale, total] : services::till::held_sales(user, state_.language)) {
        // The title joins number and total with a dash; the subtitle joins the local time and the
        // number of pieces with a middle dot.
        held.push_back({sale.id, qs(sale.number) + QString::fromUtf8(" \u2014 ") + qs(total),
                        time_text(sale) + QString::fromUtf8(" \u00B7 ") +
                            qs(i18n::t("pos.held_pieces", {{"count", std::to_string(services::sales::pieces_of(sale))}}))});
    }
    // The page's handlers can fire after the till view is gone; the QPointer turns null then, and
    // each handler tests it before use.
    QPointer<PosView> self(this);
    // The builder captures the local list by reference, so it may only run during this call. The
    // click handlers inside it live longer and therefore capture by value.
    open_subpage(pos_host_, page_, tr_key("pos.held_sales"), [&](const SubpageHandle& sub) {
        QList<QWidget*> body;
        QWidget* first = nullptr;  // the newest sale's "Open" takes the keyboard
        if (held.empty()) {
            body << muted_text(tr_key("pos.no_held_sales"), "pos.no_held_sales");
        }
        for (const Held& h : held) {
            auto* row = new QWidget;
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->addWidget(new ListTile("pause", h.title, h.subtitle), 1);
            auto* open = button(tr_key("pos.open_held"), QString("pos.held.%1.open").arg(h.id), ButtonRole::primary,
                                ButtonSize::small);
            const std::int64_t id = h.id;
            connect(open, &QPushButton::clicked, open, [self, id, sub, open] {
                guarded(open, [self, id, sub] {
                    if (!self) return;
                    if (!self->recall_held(id)) return;  // refused: the list stays
                    // The page is closed before the refresh, and both happen only after a
                    // successful recall.
                    sub.close();
                    self->refresh_all();
                })();
            });
            line->addWidget(open);
            if (!first) first = open;
            body << row;
        }
        return SubpageParts{body, nullptr, {}, first};
    });
}

// Replaces the till cart with a held sale and returns true only if that happened. The sale is
// loaded into a local cart first, so a failed recall leaves the current cart as it was.
bool PosView::recall_held(std::int64_t sale_id) {
    const domain::SessionUser user = *state_.user;
    // Has to be read before the lines are overwritten: it decides at the end whether the cashier
    // is told that a cart was replaced.
    const bool had_lines = !state_.cart.lines.empty();
    services::sales::Cart recalled;
    try {
        recalled = services::till::recall(user, sale_id);
    } catch (const services::sales::SaleError& e) {
        log()->warn("recall failed: {}", e.what());
        snack_message(tr_key("pos.held_not_found"), true);
        return false;
    } catch (const std::exception& e) {
        log()->warn("recall failed: {}", e.what());
        snack_message(components::error_text(std::current_exception()), true);
        return false;
    }
    auto& cart = state_.cart;
    cart.lines = recalled.lines;
    cart.customer_id = recalled.customer_id;
    cart.currency_code = recalled.currency_code;
    cart.note = recalled.note;
    // A held discount comes back as an amount only. With 500 minor units recalled, the mode
    // becomes amount with 500 and the percentage stays 0; with 0 recalled, the mode becomes
    // percent and both values are 0, so nothing of the previous cart's discount remains.
    cart.cart_discount_percent = utils::Decimal(0);
    if (recalled.cart_discount_minor > 0) {
        cart.cart_discount_mode = std::string(services::sales::DISCOUNT_MODE_AMOUNT);
        cart.cart_discount_minor = recalled.cart_discount_minor;
    } else {
        cart.cart_discount_mode = std::string(services::sales::DISCOUNT_MODE_PERCENT);
        cart.cart_discount_minor = 0;
    }
    // An approval given for the previous cart does not carry over to the recalled one; its
    // discount meets run_past_pricing_gate anew at payment.
    cart.pricing_authorized = false;
    cart.pricing_approver_id = 0;
    // The panel is told only after all the cart fields above are set, since it works on the same
    // cart.
    cart_panel_->after_recall();
    // The customer is looked up only when the sale names one; without an id the panel gets an
    // empty optional.
    restore_cart_customer(cart.customer_id ? services::till::customer(user.organization_id, *cart.customer_id)
                                           : std::nullopt);
    snack_message(tr_key(had_lines ? "pos.sale_recalled_replaced" : "pos.sale_recalled"));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Cash out, returns, reprints

void PosView::show_cash_out() {
    QPointer<PosView> self(this);
    with_supervisor(page_, state_, pos_host_, tr_key("pos.cash_out_supervisor"), domain::VOID_REFUND, [self](const domain::SessionUser& approver) {
        if (!self) return;
        auto* amount_caption = muted_text(tr_key("pos.cash_out_amount"));
        auto* amount = new QLineEdit;
        amount->setObjectName("pos.cash_out_amount");
        amount->setMinimumHeight(44);
        amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        auto* reason_caption = muted_text(tr_key("pos.cash_out_reason"));
        auto* reason = new QPlainTextEdit;
        reason->setObjectName("pos.cash_out_reason");
        // Room for two lines of text plus 16 pixels: with a line spacing of 17 that is 2 * 17 + 16
        // = 50. It may grow to 120, after which the text scrolls.
        reason->setMinimumHeight(2 * QFontMetrics(reason->font()).lineSpacing() + 16);
        reason->setMaximumHeight(120);
        auto* confirm =
            button(tr_key("common.confirm"), "pos.cash_out_confirm", ButtonRole::primary, ButtonSize::large);
        mark_form_save(confirm);  // Ctrl+S or Ctrl+Enter from the amount or the reason
        open_subpage(self->pos_host_, self->page_, tr_key("pos.cash_out"), [&](const SubpageHandle& sub) {
            connect(confirm, &QPushButton::clicked, confirm, [self, approver, amount, reason, sub, confirm] {
                guarded(confirm, [self, approver, amount, reason, sub] {
                    if (!self) return;
                    // Trimmed before the test, so a reason made only of spaces is refused without
                    // calling the service.
                    const std::string why = text::trimmed(ss(reason->toPlainText()));
                    if (why.empty()) {
                        self->snack_message(tr_key("pos.cash_out_reason_required"), true);
                        return;
                    }
                    const domain::SessionUser user = *self->state_.user;
                    // The amount is passed on as typed; judging it is left to the service, whose
                    // ERR_INVALID_AMOUNT is turned into a message below.
                    const std::string typed = ss(amount->text());
                    // Stays empty on success. Each handler only fills it, so a failure is reported
                    // in one place and the page stays open with the amount and reason still typed
                    // in.
                    QString failure;
                    try {
                        // The approving supervisor goes on record with the movement.
                        services::till::record_cash_out(user, typed, why, approver);
                    } catch (const services::shifts::ShiftError& e) {
                        failure =
                            error_text(e, {{services::shifts::ERR_NO_OPEN, "pos.no_open_shift"},
                                           {services::shifts::ERR_REASON_REQUIRED, "pos.cash_out_reason_required"},
                                           {services::shifts::ERR_INVALID_AMOUNT, "pos.cash_out_invalid"}});
                    } catch (const std::exception& e) {
                        log()->warn("cash out failed: {}", e.what());
                        failure = components::error_text(std::current_exception());
                    }
                    if (!failure.isEmpty()) {
                        self->snack_message(failure, true);
                        return;
                    }
                    sub.close();
                    self->snack_message(tr_key("pos.cash_out_done"));
                })();
            });
            return SubpageParts{{amount_caption, amount, reason_caption, reason}, nullptr, {confirm}};
        });
        // Done after the page is open, when the field has been handed to it and can take the
        // keyboard.
        amount->setFocus();
    });
}

// Returns need the same VOID_REFUND approval as a cash out. The approver is handed on to the
// returns dialog, which does the rest.
void PosView::show_returns() {
    QPointer<PosView> self(this);
    with_supervisor(page_, state_, pos_host_, tr_key("pos.return_supervisor"), domain::VOID_REFUND, [self](const domain::SessionUser& approver) {
        if (self) show_returns_dialog(self->page_, self->state_, self->pos_host_, approver);
    });
}

// The one result picks both the text and the error flag of the message, so a failed print is shown
// as an error. Used by the reprint list and by the sale-done page.
void PosView::reprint(std::int64_t sale_id) {
    const bool ok = reprint_sale_receipt(page_, state_, sale_id);
    snack_message(tr_key(ok ? "pos.reprint_ok" : "pos.reprint_fail"), !ok);
}

// The callers choose the preferred customer: the reprint list passes the current cart's, while the
// sale-done page passes the one it saved before the cart was emptied.
void PosView::issue_cash_sale(std::int64_t sale_id, std::optional<std::int64_t> preferred_customer) {
    show_issue_cash_sale_page(page_, state_, sale_id, pos_host_, preferred_customer);
}

// Lists the recent sales with a print button each, and an issue button as well if the user may
// issue documents. Unlike returns and cash out, it asks for no supervisor.
void PosView::show_reprint() {
    const std::int64_t org = state_.user->organization_id;
    struct Recent {
        std::int64_t id;
        QString title;
        QString subtitle;
    };
    std::vector<Recent> recent;
    for (const auto& [sale, total] : services::till::reprintable_sales(org, state_.language))
        recent.push_back({sale.id, qs(sale.number) + QString::fromUtf8(" \u2014 ") + qs(total), time_text(sale)});
    QList<QWidget*> body;
    if (recent.empty()) body << muted_text(tr_key("pos.no_recent_sales"), "pos.no_recent_sales");
    const bool documents = may_issue_cash_sale(state_);
    // The note explains the missing issue buttons once above the list; with no sales there is
    // nothing to explain.
    if (!documents && !recent.empty()) body << cash_sale_denied_note();
    QPointer<PosView> self(this);
    QWidget* first = nullptr;  // the newest sale's first action takes the keyboard
    for (const Recent& r : recent) {
        const std::int64_t id = r.id;
        QList<QWidget*> actions;
        if (documents) {
            auto* issue = button(tr_key("documents.issue_cash_sale"), QString("pos.reprint.%1.issue").arg(id),
                                 ButtonRole::outlined, ButtonSize::small, "description");
            connect(issue, &QPushButton::clicked, issue, [self, id, issue] {
                guarded(issue, [self, id] {
                    // The customer is read at the click and not when the list was built, so it is
                    // the cart's customer of that moment.
                    if (self) self->issue_cash_sale(id, self->state_.cart.customer_id);
                })();
            });
            actions << issue;
        }
        auto* print = button(tr_key("pos.print_receipt"), QString("pos.reprint.%1.print").arg(id), ButtonRole::outlined,
                             ButtonSize::small, "print");
        connect(print, &QPushButton::clicked, print, [self, id, print] {
            guarded(print, [self, id] {
                if (self) self->reprint(id);
            })();
        });
        actions << print;
        // The issue button if there is one, otherwise the print button; later rows do not change
        // it.
        if (!first) first = actions.front();
        body << sale_action_card(r.title, r.subtitle, actions);
    }
    open_subpage(pos_host_, page_, tr_key("pos.reprint_title"),
                 [&](const SubpageHandle&) { return SubpageParts{body, nullptr, {}, first}; });
}

// ---------------------------------------------------------------------------------------------
// Drawer and display

void PosView::open_drawer() {
    if (!shop_hardware()) {
        snack_message(tr_key("pos.hardware_unavailable"), true);
        return;
    }
    // One pulse at a time: further presses are ignored until finish clears the flag.
    if (drawer_busy_) return;
    // Printer name and user are read here, before the worker starts, so the worker needs only its
    // own copy of a string and touches neither the view nor the state.
    const std::string printer = services::till::printer_name();
    const domain::SessionUser user = *state_.user;
    drawer_busy_ = true;
    QPointer<PosView> self(this);
    // The pulse goes out on a worker, so a slow printer never holds the till; the audit entry
    // follows whatever the printer answered.
    auto finish = [self, user](bool ok) {
        try {
            services::till::record({.organization_id = user.organization_id,
                                    .user_id = user.id,
                                    .action = "drawer.kick",
                                    .entity_type = "manual",
                                    .entity_id = "",
                                    .detail = "pos_toolbar"});
        } catch (const std::exception& e) {
            // A failed entry is only logged. Letting the exception out would skip the lines below
            // and leave drawer_busy_ set, and the drawer button would stay dead.
            log()->error("drawer audit entry not written: {}", e.what());
        }
        if (!self) return;
        self->drawer_busy_ = false;
        self->snack_message(tr_key(ok ? "pos.drawer_kicked" : "pos.drawer_fail"), !ok);
    };
    // An empty printer name answers false without calling the printing service, and an exception
    // on the worker ends in finish(false); either way the flag is cleared and the cashier sees the
    // failure message.
    run_on_worker<bool>(
        this, [printer] { return !printer.empty() && services::printing::open_cash_drawer(printer); }, finish,
        [finish](std::exception_ptr) { finish(false); });
}

void PosView::open_display() {
    focus_default_later(this);  // whatever comes of it, the next scan goes to the till, not to F9
    if (!shop_hardware()) {
        snack_message(tr_key("pos.hardware_unavailable"), true);
        return;
    }
    // The settings are read afresh on each call and written to the device cache before the enabled
    // test, so a display that was switched off is recorded there too.
    const auto cfg = services::till::display_config();
    try {
        // An empty format is stored as "numeric". If writing fails, it is logged and opening goes
        // on.
        services::customer_display_bus::write_display_device_cache(cfg.enabled, cfg.mode, cfg.port, cfg.baudrate,
                                                                   cfg.format.empty() ? "numeric" : cfg.format);
    } catch (const std::exception& e) {
        log()->warn("display device cache not written: {}", e.what());
    }
    if (!cfg.enabled) {
        snack_message(tr_key("pos.display_disabled"), true);
        return;
    }
    // A serial display has no window to open, so this only names its port and stops before the
    // window steps below.
    if (cfg.mode == "serial") {
        snack_message(qs(i18n::t("pos.display_serial_ready", {{"port", cfg.port}})));
        return;
    }
    // A second F9 brings the running window forward instead of starting another. On one screen the
    // till leaves the window a strip of its own before it starts, so it covers nothing tapped.
    bool shown = bring_customer_display_forward();
    if (!shown) {
        if (!customer_display_screen()) leave_display_strip(true);
        shown = open_customer_display_process();
        // If the window did not start, the strip is given back, so the till does not keep an empty
        // band on its screen.
        if (!shown) leave_display_strip(false);
    }
    snack_message(tr_key(shown ? "pos.display_opened" : "common.error"), !shown);
}

// ---------------------------------------------------------------------------------------------
// Checkout, quick cash and the sale-done page

bool PosView::sale_printing() const {
    return expiry_check_running_ || checkout_in_progress(state_);
}

// A discounted cart is paid only once someone who may edit prices approved it.
void PosView::run_past_pricing_gate(const std::function<void()>& go) {
    // A discount that is typed but not yet applied counts too, because the payment step applies it
    // right after this gate; testing the cart alone would let it through without approval.
    const bool discounted = services::sales::cart_has_discount(state_.cart) || cart_panel_->typed_cart_discount_nonzero();
    if (discounted && !cart_panel_->can_edit_pricing()) {
        cart_panel_->with_pricing_auth(go);
    } else {
        go();
    }
}

// Runs in a fixed order: no sale in progress, the expiry check, the pricing gate, then go, which
// opens the dialog. The steps may answer later, so each one tests the view again before going on.
void PosView::show_checkout() {
    if (sale_printing()) return;
    QPointer<PosView> self(this);
    auto go = [self] {
        if (!self) return;
        // The typed discount goes into the cart before the dialog opens, so the amount to pay
        // includes it.
        self->cart_panel_->apply_cart_discount_unlocked(false);
        show_checkout_dialog(
            self->page_, self->state_,
            [self](const auto& result) {
                if (self) self->show_sale_done(result.sale_id, to_std(result.receipt_text), result.printed);
            },
            self->pos_host_);
    };
    unless_blocked_by_expiry([self, go] {
        if (self) self->run_past_pricing_gate(go);
    });
}

// Takes the same path as show_checkout, with the same gates and the same ending, but pays through
// quick_cash_pay instead of opening the checkout dialog.
void PosView::on_quick_cash() {
    if (sale_printing()) return;
    QPointer<PosView> self(this);
    auto go = [self] {
        if (!self) return;
        self->cart_panel_->apply_cart_discount_unlocked(false);
        quick_cash_pay(self->page_, self->state_, [self](const auto& result) {
            if (self) self->show_sale_done(result.sale_id, to_std(result.receipt_text), result.printed);
        });
    };
    unless_blocked_by_expiry([self, go] {
        if (self) self->run_past_pricing_gate(go);
    });
}

// Empties the till for the next customer once a sale is stored; show_sale_done calls it whether or
// not the receipt was printed.
void PosView::reset_cart_after_sale() {
    state_.unsettled_sale.reset();
    state_.cart.lines.clear();
    state_.cart.customer_id.reset();
    cart_panel_->reset();
    reset_customer_to_walk_in();
    // The thank-you at once, and again after the refresh's paint, so it stays on the display
    // until the next refresh of the till.
    cart_panel_->publish_display(true);
    refresh_all(std::nullopt, false, true);
}

void PosView::show_sale_done(std::int64_t sale_id, const std::string& receipt_text, bool printed) {
    // Saved before the reset below clears it, because the issue button still needs this sale's
    // customer.
    const std::optional<std::int64_t> customer = state_.cart.customer_id;
    reset_cart_after_sale();
    // With the receipt already printed the till is simply ready again; the page with the text and
    // its actions is only for a sale whose receipt did not print.
    if (printed) return;
    auto* receipt = new QPlainTextEdit(qs(receipt_text));
    receipt->setObjectName("pos.sale_done.receipt");
    receipt->setReadOnly(true);
    receipt->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A fixed-width font keeps the receipt's columns, which are aligned with spaces, in line.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(9);
    receipt->setFont(mono);
    receipt->setMinimumHeight(320);
    auto* footer = new QWidget;
    auto* flow = new FlowLayout(footer, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    auto* print = button(tr_key("pos.print_receipt"), "pos.sale_done.print", ButtonRole::text);
    QPointer<PosView> self(this);
    connect(print, &QPushButton::clicked, print, [self, sale_id, print] {
        guarded(print, [self, sale_id] {
            if (self) self->reprint(sale_id);
        })();
    });
    auto* issue = button(tr_key("documents.issue_cash_sale"), "pos.sale_done.issue", ButtonRole::outlined,
                         ButtonSize::medium, "description");
    connect(issue, &QPushButton::clicked, issue, [self, sale_id, customer, issue] {
        guarded(issue, [self, sale_id, customer] {
            if (self) self->issue_cash_sale(sale_id, customer);
        })();
    });
    flow->addWidget(print);
    // The button has no parent until it joins the layout, so one that is not allowed has to be
    // deleted here or nobody would free it.
    if (may_issue_cash_sale(state_)) flow->addWidget(issue);
    else delete issue;
    open_subpage(pos_host_, page_, tr_key("pos.sale_completed"), {receipt}, nullptr, {footer});
}

// ---------------------------------------------------------------------------------------------
// The help dialog

void PosView::show_actions_help() {
    const theme::Tokens t = tokens();
    // The parent is the till's top-level window, so the dialog sits over the whole screen;
    // WA_DeleteOnClose frees it once it is closed.
    auto* dialog = new QDialog(window());
    dialog->setObjectName("pos.help_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(tr_key("pos.actions_help_title"));
    auto* outer = new QVBoxLayout(dialog);
    constexpr int MARGIN = 10;
    outer->setContentsMargins(MARGIN, MARGIN, MARGIN, MARGIN);
    auto* scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the scroll area, so long texts wrap and scrolling is needed
    // only downwards.
    scroll->setWidgetResizable(true);
    // 380 by 420, narrower and lower on a phone so the dialog never leaves the screen (the
    // content scrolls instead).
    const QSize room = window()->size();
    // A window of 1024 by 768 gives 996 by 628, cut to 380 by 420. One of 360 by 480 gives 332 by
    // 340, used as they are. Below 200 either way, 200 still applies.
    scroll->setFixedSize(std::clamp(room.width() - 2 * MARGIN - 8, 200, 380),
                         std::clamp(room.height() - 2 * MARGIN - 120, 200, 420));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    auto heading = [&](const char* key) {
        auto* h = plain_label(tr_key(key), content);
        h->setProperty("role", "caption");
        column->addWidget(h);
    };
    auto icon_row = [&](const char* icon_name, const char* key) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        // Aligned to the top, so the icon stays beside the first line when the text wraps.
        row->addWidget(icon_label(icon_name, t.primary, 26, content), 0, Qt::AlignTop);
        auto* l = plain_label(tr_key(key), content);
        l->setWordWrap(true);
        row->addWidget(l, 1);
        column->addLayout(row);
    };
    heading("pos.actions_help_cart_section");
    icon_row("pause", "pos.actions_help_hold");
    icon_row("folder_open", "pos.actions_help_held");
    icon_row("delete", "pos.actions_help_clear");
    icon_row("keyboard_arrow_up", "pos.actions_help_scroll");
    column->addSpacing(6);
    // These rows are written out by hand and not derived from handle_key, so a key that changes
    // there needs its row changed here.
    heading("pos.actions_help_keys_section");
    icon_row("undo", "pos.actions_help_f5");
    icon_row("print", "pos.actions_help_f6");
    icon_row("money_off", "pos.actions_help_f7");
    icon_row("point_of_sale", "pos.actions_help_f8");
    icon_row("desktop_windows", "pos.actions_help_f9");
    column->addSpacing(8);
    auto* hint = plain_label(tr_key("pos.shortcuts_hint"), content);
    hint->setWordWrap(true);
    set_role(hint, "hint");
    column->addWidget(hint);
    // Takes up the spare height, so the rows stay together at the top.
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    // One button closes it (Escape too): a dialog that only informs asks nothing.
    auto* buttons = new QWidget(dialog);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* ok = button(tr_key("common.ok"), "pos.help_dialog.ok");
    ok->setDefault(true);
    row->addWidget(ok);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    outer->addWidget(buttons);
    // Closed, the dialog leaves the keyboard with the till's window and its search field.
    QPointer<PosView> self(this);
    // Hooked to finished and not to the button, because finished is emitted for Escape as well.
    // The view is the context object, so the connection ends with it.
    connect(dialog, &QDialog::finished, this, [self] {
        if (!self) return;
        if (QWidget* w = self->window()) w->activateWindow();
        self->return_keyboard();
    });
    // open() returns at once instead of running an event loop of its own, so whatever must follow
    // the closing belongs in the finished handler above.
    dialog->open();
}

}  // namespace tavrin::ui::views
