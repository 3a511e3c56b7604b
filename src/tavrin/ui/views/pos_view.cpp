/*
 * Runs the till screen: products go into the cart, a customer is chosen, the panels are arranged
 * for the width, and the keyboard returns to the search field. PosView stands between CatalogPanel
 * and CartPanel and turns their signals into work; its database reads run off the event loop and
 * come back as answers to paint. Products wait in pending_adds_ and are priced one at a time, so
 * the cart keeps the order of the scans. Catalogue answers carry the generation of their job,
 * which lets an outdated one be dropped. ui_lock_ and selecting_customer_ mark moments when the
 * till itself changes the customer field, so its handlers do not take that for typing. The place
 * kept for the customer display is passed on through write_display_dock.
 */
#include "tavrin/ui/views/pos_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/services/till.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/customer_display_view.hpp"
#include "tavrin/utils/text.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace tavrin::ui::views {

using namespace components;
using services::sales::CartLine;
namespace text = utils::text;

namespace {

auto log() { return logging_setup::get_logger("tavrin.pos"); }

// KEY_ROLE holds the text that identifies a suggestion, which the completer also matches against;
// NAME_ROLE holds the plain name to show once it is picked.
constexpr int KEY_ROLE = Qt::UserRole + 1;
constexpr int NAME_ROLE = Qt::UserRole + 2;

// A control the cashier types text into (it keeps the keyboard it was given).
bool takes_text(const QWidget* w) {
    // A read-only field counts as taking no text, so a click on it still sends the keyboard back
    // to the search. Null matches none of the casts and gives false.
    if (const auto* edit = qobject_cast<const QLineEdit*>(w)) return !edit->isReadOnly();
    if (const auto* edit = qobject_cast<const QTextEdit*>(w)) return !edit->isReadOnly();
    if (const auto* edit = qobject_cast<const QPlainTextEdit*>(w)) return !edit->isReadOnly();
    if (qobject_cast<const QAbstractSpinBox*>(w)) return true;
    // A fixed drop-down takes no typing; only an editable one may keep the keyboard.
    if (const auto* box = qobject_cast<const QComboBox*>(w)) return box->isEditable();
    return false;
}

}  // namespace

// The one rule that keeps a scan from being lost: while the till is shown with no sub-page,
// dialog or menu open, its search field gets the keyboard back after a click or tap on any
// control that takes no text, when the focused control goes with a rebuild of its panel or row,
// when the focus falls to nothing, when a drop-down or menu of the till closes, and after Enter
// ends an entry in another field of the till.
// A control reached by Tab keeps the keyboard (a keyboard user presses it with Space).
class ScanFocusKeeper : public QObject {
public:
    explicit ScanFocusKeeper(PosView* till) : QObject(till), till_(till) {
        // Installed on the application, so events of widgets outside the till arrive as well. That
        // is why eventFilter checks the window or the parent before it reacts.
        qApp->installEventFilter(this);
        // Two cases ask for the search field: nothing has the focus any more, or the control that
        // had it has disappeared and the focus landed on something that takes no text. A plain Tab
        // leaves the old control visible and so matches neither.
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
            // `old` may be on its way out: only looked at when something else took the focus.
            if (!now || (old && !old->isVisible() && !takes_text(now))) restore_later(false);
        });
    }

    // On the next pass of the loop; `force` also takes the keyboard from a text field of the till.
    void restore_later(bool force) {
        // Requests made before the timer fires are merged into one restore, and a single forced
        // request among them makes that restore forced.
        force_ = force_ || force;
        if (pending_) return;
        pending_ = true;
        QPointer<ScanFocusKeeper> self(this);
        // A zero timer lets the current event finish first, so restore() sees where the focus
        // ended up and not where it was passing through.
        QTimer::singleShot(0, this, [self] {
            if (self) self->restore();
        });
    }

protected:
    // Only watches: each branch returns false, so the event still reaches its widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Hide) {
            // A drop-down or menu of the till closed (by Escape, a pick or a click away): the
            // control that opened it takes no text, so the next scan goes to the search.
            auto* popup = qobject_cast<QWidget*>(watched);
            if (popup && popup->isWindow() && popup->windowType() == Qt::Popup && popup->parentWidget() &&
                till_->isVisible() && till_->isAncestorOf(popup->parentWidget())) {
                restore_later(false);
            }
            return false;
        }
        if (type != QEvent::MouseButtonRelease && type != QEvent::TouchEnd && type != QEvent::KeyPress) {
            return false;
        }
        auto* w = qobject_cast<QWidget*>(watched);
        // Dialogs and menus are windows of their own, so clicks and keys in them do not count
        // here.
        if (!w || w->window() != till_->window() || !till_->isVisible()) return false;
        if (type == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // The filter sees the key before the field does. Because restore_later waits for the
            // next pass of the loop, the field can act on Enter before it loses the keyboard. The
            // search field is left out, having nowhere to hand the keyboard to.
            if ((key == Qt::Key_Return || key == Qt::Key_Enter) && takes_text(w) && w != till_->search_field() &&
                till_->isAncestorOf(w)) {
                restore_later(true);
            }
            return false;
        }
        // Not forced: if the click went into a text field, restore() finds that field focused and
        // leaves it alone.
        restore_later(false);
        return false;
    }

private:
    void restore() {
        // Both flags are cleared before the tests below, so a forced request that ends in an early
        // return does not carry over to the next, unforced one.
        pending_ = false;
        const bool force = force_;
        force_ = false;
        QLineEdit* field = till_->search_field();
        if (!field || !till_->isVisible() || !field->isVisible() || !field->isEnabled()) return;
        // An open dialog or menu keeps the keyboard. When a menu of the till closes, its Hide
        // event asks again.
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
        QWidget* focus = QApplication::focusWidget();
        if (focus == field) return;
        if (focus && focus->window() != till_->window()) return;  // another window has the keyboard
        // A text field keeps the keyboard unless the request is forced, and even then only a field
        // inside the till gives it up.
        if (focus && takes_text(focus) && !(force && till_->isAncestorOf(focus))) return;
        field->setFocus(Qt::OtherFocusReason);
    }

    PosView* till_;
    bool pending_ = false;
    bool force_ = false;
};

// ---------------------------------------------------------------------------------------------
// Building

PosView::PosView(Page* page, AppState& state, SubpageHost* host, QWidget* parent)
    : QWidget(parent), Screen(this), page_(page), state_(state), pos_host_(host) {
    setObjectName("pos");
    setProperty(components::DEFAULT_FOCUS_PROPERTY, "pos.search");  // a scan needs no click
    // Serves until read_opening() brings the stored walk-in name.
    walk_in_name_ = ss(tr_key("pos.walk_in"));
    // A display left running by the till shown before this one keeps its strip.
    strip_wanted_ = running_customer_display_pid().has_value() && !customer_display_screen();
    if (!strip_wanted_) write_display_dock(std::nullopt);  // none left from a till that ended
    build();
    // Made after build(), because the keeper asks for the search field and the catalogue panel
    // that owns it is created there.
    focus_keeper_ = new ScanFocusKeeper(this);
    // A product, barcode or category edited anywhere (the back office, a sync) shows here.
    watch_tables({"products", "product_barcodes", "categories"});
}

PosView::~PosView() {
    // The strip goes with this till once the display has ended; while it runs, the till built next
    // (a new layout, a mode switch) takes the strip over, so the display keeps its form and place.
    if (strip_published_ && !running_customer_display_pid()) write_display_dock(std::nullopt);
}

void PosView::read_and_paint() {
    // Off the loop: a notice never holds the till, and a scan made meanwhile wins over it.
    read_catalog(catalog_panel_->reread_job());
}

// Used for rereads after a change of data and for the paused search: it brings only the catalogue
// up to date, not the shift banner or the cart.
void PosView::read_catalog(CatalogPanel::Job job) {
    QPointer<CatalogPanel> panel(catalog_panel_);
    // Travels with the answer, so that paint_read can tell whether this read is still the wanted
    // one.
    const int gen = job.gen;
    read_then_paint<CatalogPanel::Read>(
        std::move(job.read),
        [this, panel, gen](CatalogPanel::Read read) {
            if (panel) guarded(this, [panel, gen, &read] { panel->paint_read(gen, read); })();
        },
        [panel](std::exception_ptr error) {
            if (panel) panel->read_failed(error);
        });
}

QWidget* PosView::default_focus() const { return catalog_panel_->search_field(); }

int PosView::product_change_gen() const { return catalog_panel_->change_gen(); }
bool PosView::catalog_has_more() const { return catalog_panel_->has_more(); }
bool PosView::catalog_read_in_flight() const { return catalog_panel_->read_in_flight(); }
QLineEdit* PosView::search_field() const { return catalog_panel_->search_field(); }
QCompleter* PosView::product_completer() const { return catalog_panel_->completer(); }
QStandardItemModel* PosView::product_suggestions() const { return catalog_panel_->suggestions(); }
void PosView::pick_product_suggestion(int row) { catalog_panel_->pick_suggestion(row); }
std::vector<std::int64_t> PosView::shown_product_ids() const { return catalog_panel_->shown_ids(); }

// The order counts. The panels and blocks must all exist before set_pos_layout() places them, and
// the customer block must exist before its signals are connected. The two opening reads are
// started from here as well.
void PosView::build() {
    root_layout_ = new QVBoxLayout(this);
    root_layout_->setContentsMargins(0, 0, 0, 0);
    root_layout_->setSpacing(0);

    catalog_panel_ = new CatalogPanel(state_, catalog_, this);
    // Lets the panel run its own reads through the till's read_then_paint, so they stay off the
    // event loop like the others.
    catalog_panel_->set_offload([this](std::function<CatalogPanel::Read()> read,
                                       std::function<void(CatalogPanel::Read)> paint,
                                       std::function<void(std::exception_ptr)> failed) {
        read_then_paint<CatalogPanel::Read>(
            std::move(read),
            [this, paint](CatalogPanel::Read r) { guarded(this, [&paint, &r] { paint(std::move(r)); })(); },
            std::move(failed));
    });
    title_block_ = build_title_block();
    // build_customer_block() runs here as an argument; it creates customer_ac_ and
    // customer_completer_, which the connects below need.
    cart_panel_ = new CartPanel(page_, state_, pos_host_, catalog_, build_customer_block(), this);
    header_buttons_ = build_header_buttons();
    compact_toolbar_ = build_compact_toolbar();
    connect_panels();

    // Marks the empty text as already handled, so on_customer_change does nothing until something
    // else is typed.
    last_customer_q_ = "";
    show_customer_line(walk_in_name_);
    // Qt sends textEdited for the user's edits and not for setText, so names filled in by the till
    // do not start a search.
    connect(customer_ac_, &QLineEdit::textEdited, this,
            [this](const QString& value) { guarded(this, [this, value] { on_customer_change(value); })(); });
    connect(customer_completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this,
            [this](const QModelIndex& index) {
                const QString name = index.data(NAME_ROLE).toString();
                const QString key = index.data(KEY_ROLE).toString();
                guarded(this, [this, name, key] { on_customer_select(name, key); })();
            });

    catalog_panel_->set_last_query("");
    read_opening();

    if (page_) {
        QPointer<PosView> self(this);
        // The page may outlive this view, so the handler holds a QPointer; with the till gone it
        // reports the key as not handled.
        page_->set_key_handler([self](QKeyEvent* event) { return self && self->handle_key(event); });
    }

    // The first page (with the chips, the shift banner and the cart's look) is read off the
    // loop like every later one: a slow server never holds the till's first paint, and a scan
    // meanwhile is resolved by its own read.
    set_pos_layout(false);
    // The last argument marks this as the first read: if it fails while the catalogue is still
    // empty, the error is shown in the catalogue itself.
    read_full_then_paint(catalog_panel_->full_job({}, false), false, true);

    if (page_) {
        QPointer<PosView> self(this);
        page_->set_resize_handler([self] {
            if (self) guarded(self, [self] { self->apply_pos_layout(); })();
        });
    }
}

namespace {

// Brings the results of both opening reads back to the UI thread in one answer.
struct OpeningRead {
    services::till::Opening opening;
    std::vector<pos::CatalogItem> suggestions;
    std::vector<TaxChoice> taxes;
};

}  // namespace

void PosView::read_opening() {
    // The customers, the cart's customer and the display settings in one read, and the first
    // suggestions with the taxes a line may take, off the loop like every screen's read: a slow server never holds the till's
    // first paint, and a scan meanwhile goes through the catalogue's own read.
    const std::int64_t org = state_.user->organization_id;
    // The customer as it was when the read began. The answer is compared with it to see whether
    // the cashier chose another one meanwhile.
    const std::optional<std::int64_t> cart_customer = state_.cart.customer_id;
    // Cleared by both the answer and the error callback, so a failed read does not leave it set.
    opening_in_flight_ = true;
    read_then_paint<OpeningRead>(
        [org, cart_customer] {
            OpeningRead read;
            read.opening = services::till::open(org, cart_customer, pos::CUSTOMER_SUGGESTION_LIMIT);
            db::session_scope(
                [&](db::Session& s) {
                    read.suggestions = CatalogPanel::read_suggestions(s, org, "");
                    read.taxes = services::taxes::list_tax_rates(s, org, true);
                },
                db::Access::read);
            return read;
        },
        [this, cart_customer](OpeningRead read) {
            guarded(this, [this, cart_customer, &read] {
                opening_in_flight_ = false;
                walk_in_name_ = pos::walk_in_label(read.opening.walk_in_name);
                // These rows fit an empty field. If the cashier has already typed something, the
                // suggestions for that text are left in place.
                if (!last_customer_q_ || last_customer_q_->empty()) show_customer_rows(read.opening.customers);
                // A customer the cashier chose meanwhile is kept.
                if (state_.cart.customer_id == cart_customer && customer_ac_->text().isEmpty()) {
                    restore_cart_customer(read.opening.cart_customer);
                }
                catalog_panel_->paint_first_suggestions(read.suggestions);
                cart_panel_->set_tax_choices(std::move(read.taxes));
                // Lines scanned meanwhile were painted without the taxes to choose from.
                if (!state_.cart.lines.empty() && cart_panel_->has_look()) cart_panel_->refresh();
                // The display device cache, so every snapshot knows about the pole without reading settings.
                try {
                    const auto& cfg = read.opening.display;
                    services::customer_display_bus::write_display_device_cache(
                        cfg.enabled, cfg.mode, cfg.port, cfg.baudrate, cfg.format.empty() ? "numeric" : cfg.format);
                } catch (const std::exception& e) {
                    // Only logged: a cache that cannot be written must not keep the till from
                    // finishing its opening.
                    log()->warn("display device cache not written: {}", e.what());
                }
                focus_keeper_->restore_later(false);  // the search, unless a text field has the keyboard
            })();
        },
        [this](std::exception_ptr error) {
            // A failed opening read shows no message. The till carries on with the translated
            // walk-in name and without the tax choices this read would have brought.
            opening_in_flight_ = false;
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log()->warn("till opening not read: {}", e.what());
            } catch (...) {
                log()->warn("till opening not read");
            }
            focus_keeper_->restore_later(false);
        });
}

void PosView::connect_panels() {
    // Shorthand for the signals that need no arguments: each calls the given method through
    // guarded().
    auto on = [this](auto* sender, auto signal, void (PosView::*action)()) {
        connect(sender, signal, this, [this, action] { guarded(this, [this, action] { (this->*action)(); })(); });
    };
    // Passes neither quantity nor policy, so the expiry policy is read along with the price.
    connect(catalog_panel_, &CatalogPanel::product_picked, this,
            [this](qint64 id) { guarded(this, [this, id] { add_from_catalog(id); })(); });
    connect(catalog_panel_, &CatalogPanel::submitted, this, [this] { guarded(this, [this] { refresh_all(); })(); });
    connect(catalog_panel_, &CatalogPanel::category_chosen, this, [this] { guarded(this, [this] { refresh_all(); })(); });
    // A pause in typing reads only the catalogue, while Enter or a category goes through
    // refresh_all and reads the shift and the cart's look too.
    connect(catalog_panel_, &CatalogPanel::search_paused, this, [this](const QString& q) {
        guarded(this, [this, q] { read_catalog(catalog_panel_->search_job(ss(q))); })();
    });
    connect(catalog_panel_, &CatalogPanel::more_requested, this,
            [this](const QString& q) { guarded(this, [this, q] { refresh_all(q, true); })(); });
    // For a label carrying 500 grams, a product sold by weight is added with 500 and a piece
    // product with 1. A weighed product whose scan gave no grams keeps an empty quantity, which
    // later makes the cart ask for the weight.
    connect(catalog_panel_, &CatalogPanel::scanned, this,
            [this](const pos::CatalogItem& item, std::optional<std::int64_t> grams, const QString& policy) {
                // A piece product from a weighed-goods label is one piece, its grams ignored.
                const auto qty = item.sold_by == services::qty::SOLD_BY_WEIGHT ? grams : std::optional<std::int64_t>(1);
                const std::int64_t id = item.id;
                const std::string read_policy = ss(policy);
                guarded(this, [this, id, qty, read_policy] { add_from_catalog(id, qty, read_policy); })();
            });
    connect(catalog_panel_, &CatalogPanel::scan_missed, this, [this](const QString& code, bool page_empty) {
        // A word that filters the catalogue found something; a code (digits) or an empty page did not.
        bool digits = !code.isEmpty();
        // Digits only, and at least one of them: "4006" counts as a code, while "milk" and an
        // empty text do not. A missed "milk" is reported only if it left the page empty.
        for (const QChar c : code) digits = digits && c.isDigit();
        if (digits || page_empty) snack_message(qs(i18n::t("pos.scan_not_found", {{"code", ss(code)}})), true);
    });
    connect(catalog_panel_, &CatalogPanel::scan_failed, this,
            [this](const QString&, const QString& message) { snack_message(message, true); });
    on(cart_panel_, &CartPanel::clear_requested, &PosView::clear_cart);
    on(cart_panel_, &CartPanel::hold_requested, &PosView::hold_current_sale);
    on(cart_panel_, &CartPanel::held_requested, &PosView::show_held_sales);
    on(cart_panel_, &CartPanel::help_requested, &PosView::show_actions_help);
    on(cart_panel_, &CartPanel::quick_cash_requested, &PosView::on_quick_cash);
    on(cart_panel_, &CartPanel::checkout_requested, &PosView::show_checkout);
    connect(cart_panel_, &CartPanel::weight_entered, this, [this](const pos::CatalogItem& item, qint64 grams) {
        // The expiry check was passed before the weight was asked for.
        guarded(this, [this, item, grams] {
            // With `policy` and `checked` both set, pump_adds skips the expiry test and start_add
            // does not read the policy again.
            queue_add({.item = item, .qty = grams, .policy = expiry_sale_policy_, .checked = true, .clear_field = true});
        })();
    });
}

QWidget* PosView::build_title_block() {
    auto* block = new QWidget;
    block->setObjectName("pos.title_block");
    auto* row = new FlowLayout(block, 12, 8);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(section_title(tr_key("pos.title"), block));
    shift_banner_ = plain_label({}, block, "pos.shift_banner");
    // Hidden until the first full read has told whether a shift is open, so no unread state is
    // shown.
    shift_banner_->hide();
    row->addWidget(shift_banner_);
    return block;
}

// Also fills customer_ac_, its completer and model, and customer_selected_, which the customer
// methods further down use without a null test.
QWidget* PosView::build_customer_block() {
    auto* block = new QWidget;
    block->setObjectName("pos.customer_block");
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* header = new QHBoxLayout;
    auto* caption = plain_label(tr_key("pos.customer"), block);
    caption->setProperty("role", "strong");
    header->addWidget(caption, 1);
    auto* walk_in = button(tr_key("pos.walk_in"), "pos.walk_in", ButtonRole::text, ButtonSize::compact);
    walk_in->setParent(block);
    set_tip(walk_in, tr_key("pos.walk_in"));
    connect(walk_in, &QPushButton::clicked, this, [this] { guarded(this, [this] { reset_customer_to_walk_in(); })(); });
    header->addWidget(walk_in);
    column->addLayout(header);
    customer_ac_ = new QLineEdit(block);
    customer_ac_->setObjectName("pos.customer");
    customer_ac_->setMinimumHeight(36);
    customer_ac_->setPlaceholderText(tr_key("pos.customer_search"));
    set_tip(customer_ac_, tr_key("pos.customer_search"));
    customer_model_ = new QStandardItemModel(this);
    customer_completer_ = new QCompleter(customer_model_, this);
    // Typed text is matched against the key, anywhere in it and in either case. The completer also
    // writes that key into the field on a pick, which is why on_customer_select puts the plain
    // name back afterwards.
    customer_completer_->setCompletionRole(KEY_ROLE);
    customer_completer_->setFilterMode(Qt::MatchContains);
    customer_completer_->setCaseSensitivity(Qt::CaseInsensitive);
    customer_completer_->setMaxVisibleItems(5);  // about 180 pixels
    customer_ac_->setCompleter(customer_completer_);
    column->addWidget(customer_ac_);
    customer_selected_ = plain_label({}, block, "pos.customer_selected");
    customer_selected_->setProperty("role", "muted");
    column->addWidget(customer_selected_);
    return block;
}

// ---------------------------------------------------------------------------------------------
// Layout

void PosView::apply_pos_layout() {
    // Returns early while the form stays the same, so the width shares need their own call: a
    // desktop till can cross the 1100 pixel mark without changing form.
    set_pos_layout(true);
    share_desktop_width();
}

void PosView::share_desktop_width() {
    // Null in the compact form, where the panels stand one below the other.
    if (!desktop_body_) return;
    // Below 1100 pixels the cart takes half the width, so a line keeps its total and its delete
    // button; wider, the catalogue takes three fifths.
    const bool narrow = page_ && page_->logical_width() < 1100;
    // At 1000 pixels the shares are 1 to 1; at 1300 they are 3 to 2.
    desktop_body_->setStretchFactor(catalog_column_, narrow ? 1 : 3);
    desktop_body_->setStretchFactor(cart_panel_, narrow ? 1 : 2);
}

void PosView::set_pos_layout(bool repaint) {
    const int width = page_ ? page_->logical_width() : 0;
    const bool compact_now = pos::use_compact_pos(width, is_mobile_platform(page_));
    // Runs on each resize, so it stops here unless the form changes. The first call finds no
    // earlier form and goes through.
    if (layout_state_ && *layout_state_ == compact_now) return;
    // Noted before layout_state_ is overwritten. A later change of form ends with a full refresh,
    // whereas the first call does not, because build() starts the first read itself.
    const bool had_layout = layout_state_.has_value();
    layout_state_ = compact_now;

    // Taken out of the old container before it goes, but kept as (hidden) children: the part
    // the new layout leaves out must still be owned, or it outlives the view as a window.
    if (!display_strip_) {
        display_strip_ = new QWidget(this);
        display_strip_->setObjectName("pos.display_strip");
        display_strip_->setProperty(SNACK_ABOVE_PROPERTY, true);  // the display lies over it
        // The filter passes the strip's moves and size changes on to publish_display_strip().
        display_strip_->installEventFilter(this);
        display_strip_->hide();
    }
    for (QWidget* w : {title_block_, header_buttons_, compact_toolbar_, static_cast<QWidget*>(catalog_panel_),
                       static_cast<QWidget*>(cart_panel_), display_strip_}) {
        // Qt hides a widget when its parent is set, which is why the parts in use are shown again
        // further down.
        w->setParent(this);
    }
    // The column goes with its container. Null also tells update_display_strip() that there is no
    // place for the strip, as in the compact form.
    catalog_column_ = nullptr;
    if (layout_container_) {
        // Hidden at once so the old and new forms do not show together, and deleted later because
        // this can run while a resize is still being handled.
        layout_container_->hide();
        layout_container_->deleteLater();
    }
    catalog_panel_->set_compact(compact_now);
    cart_panel_->set_compact(compact_now);
    // This layout belongs to the old container too, so share_desktop_width() must not find it any
    // more.
    desktop_body_ = nullptr;

    if (compact_now) {
        auto* scroll = new QScrollArea(this);
        scroll->setObjectName("pos.compact_scroll");
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* inner = new QWidget;
        auto* column = new QVBoxLayout(inner);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(title_block_);
        column->addWidget(compact_toolbar_);
        column->addWidget(catalog_panel_);
        column->addWidget(cart_panel_);
        column->addSpacing(20);
        column->addStretch(1);
        scroll->setWidget(inner);
        header_buttons_->hide();
        compact_toolbar_->show();
        layout_container_ = scroll;
    } else {
        auto* box = new QWidget(this);
        box->setObjectName("pos.desktop");
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto* header = new QHBoxLayout;
        header->addWidget(title_block_, 1, Qt::AlignTop);
        header->addWidget(header_buttons_, 0, Qt::AlignTop | Qt::AlignRight);
        column->addLayout(header);
        auto* body = new QHBoxLayout;
        body->setSpacing(12);
        // The catalogue's column, with the strip below it that the display window takes on one screen.
        catalog_column_ = new QWidget(box);
        catalog_column_->setObjectName("pos.catalog_column");
        auto* catalog_column = new QVBoxLayout(catalog_column_);
        catalog_column->setContentsMargins(0, 0, 0, 0);
        catalog_column->setSpacing(12);
        catalog_column->addWidget(catalog_panel_, 1);
        catalog_column->addWidget(display_strip_);
        body->addWidget(catalog_column_, 3);
        body->addWidget(cart_panel_, 2);
        column->addLayout(body, 1);
        desktop_body_ = body;
        // Needs desktop_body_ from the line above; on a narrow page it replaces the 3 to 2 shares
        // just given with equal ones.
        share_desktop_width();
        header_buttons_->show();
        compact_toolbar_->hide();
        layout_container_ = box;
    }
    root_layout_->addWidget(layout_container_);
    layout_container_->show();
    for (QWidget* w : {title_block_, static_cast<QWidget*>(catalog_panel_), static_cast<QWidget*>(cart_panel_)}) {
        w->show();
    }
    // Comes after the container is shown, because a strip that is not visible is not published.
    update_display_strip();
    if (repaint && page_) page_->request_repaint();
    if (had_layout) refresh_all();
}

// True keeps room for the display below the catalogue; false gives it back and withdraws the
// published place.
void PosView::leave_display_strip(bool leave) {
    strip_wanted_ = leave;
    update_display_strip();
}

// Brings the strip, its published place and the watch timer into line with strip_wanted_ and the
// current form. It works from the present state, so it can be called repeatedly.
void PosView::update_display_strip() {
    if (!display_strip_) return;
    // In the compact form the strip stays hidden although it is still wanted, and it comes back
    // with the desktop form.
    const bool shown = strip_wanted_ && catalog_column_ != nullptr;
    if (shown) {
        display_strip_->setFixedHeight(compact_display_height());
        display_strip_->show();
        // The published place is in screen coordinates, so a move of the whole window changes it
        // too. The filter is moved over if the till now sits in another window.
        if (QWidget* top = window(); top != watched_window_) {
            if (watched_window_) watched_window_->removeEventFilter(this);
            watched_window_ = top;
            if (top) top->installEventFilter(this);
        }
        // Laid out now, so the display started next finds its place at once.
        for (QWidget* w = display_strip_; w; w = w->parentWidget()) {
            if (w->layout()) w->layout()->activate();
        }
        publish_display_strip();
    } else {
        display_strip_->hide();
        // Withdrawn only if this till had published a place. The reset below also lets the same
        // rectangle be published again later, which the comparison in publish_display_strip()
        // would otherwise skip.
        if (strip_published_) write_display_dock(std::nullopt);
        strip_published_.reset();
    }
    if (!display_watch_) {
        // The display process ends on its own (closed by the customer side): the strip goes too.
        display_watch_ = new QTimer(this);
        display_watch_->setInterval(1000);
        connect(display_watch_, &QTimer::timeout, this, [this] {
            if (strip_wanted_ && !running_customer_display_pid()) leave_display_strip(false);
        });
    }
    // Follows the wish and not the visibility, so a display that ends during the compact form is
    // noticed as well.
    if (strip_wanted_) display_watch_->start();
    else display_watch_->stop();
}

void PosView::publish_display_strip() {
    if (!display_strip_ || !strip_wanted_ || !display_strip_->isVisible()) return;
    // The place on the screen, since a position within the till would mean nothing to the
    // display's own process.
    const QRect at(display_strip_->mapToGlobal(QPoint(0, 0)), display_strip_->size());
    // Dragging a window sends many move events, so the dock is written only when the rectangle has
    // changed. An empty one, from before the layout is done, is not published.
    if (at.isEmpty() || at == strip_published_) return;
    strip_published_ = at;
    write_display_dock(at);
}

// Watches the strip and the window around it without consuming anything. Show matters as well,
// because publishing is skipped while the strip is hidden.
bool PosView::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((watched == display_strip_ || watched == watched_window_.data()) &&
        (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show)) {
        publish_display_strip();
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// The shift banner, expiry and adding

void PosView::refresh_shift_banner(bool open) {
    // Each full refresh ends up here, so an unchanged state returns before any restyling.
    if (banner_state_ == (open ? "open" : "closed")) return;
    banner_state_ = open ? "open" : "closed";
    shift_banner_->setText(open ? tr_key("shifts.title") + ": " + tr_key("common.active") : tr_key("pos.no_open_shift"));
    shift_banner_->setProperty("open", open);
    shift_banner_->setProperty("tone", open ? "success" : "danger");
    set_role(shift_banner_, "badge");
    shift_banner_->show();
}

void PosView::sync_expiry_policy(db::Session& s) { expiry_sale_policy_ = CatalogPanel::read_expiry_policy(s); }

// Judges by expiry_sale_policy_, so that must be up to date first: pump_adds takes it from the
// scan and finish_add from its own read. With `messages` false it only answers and shows nothing.
bool PosView::expiry_allows_add(const Item& item, bool messages) {
    services::stock::ExpiryFields fields{item.expiry_date, item.expiry_warn_days};
    const std::string status = services::stock::product_expiry_status(fields);
    const pos::ExpiryDecision d = pos::expiry_decision(status, expiry_sale_policy_);
    if (messages) {
        const std::string date = item.expiry_date.value_or("\u2014");
        switch (d.message) {
        case pos::ExpiryMessage::blocked:
            snack_message(qs(i18n::t("pos.product_expired_blocked", {{"name", item.name}})), true);
            break;
        case pos::ExpiryMessage::expired_warning:
            snack_message(qs(i18n::t("pos.product_expired", {{"name", item.name}, {"date", date}})), true);
            break;
        case pos::ExpiryMessage::expiring_soon:
            snack_message(qs(i18n::t("pos.product_expiring_soon", {{"name", item.name}, {"date", date}})));
            break;
        case pos::ExpiryMessage::none:
            break;
        }
    }
    return d.allowed;
}

// Runs `go` once no cart line is found that is both expired and barred by the policy. If the read
// fails, `go` is not run and the error is shown, so an unanswered check does not let the sale
// through.
void PosView::unless_blocked_by_expiry(std::function<void()> go) {
    if (expiry_check_running_ || !state_.user) return;
    // The policy and the products the catalogue does not hold are read off the loop, so a
    // server that does not answer leaves the till painting; a second press meanwhile is dropped.
    struct Line {
        std::int64_t product_id;
        std::string description;
        std::optional<Item> known;
    };
    std::vector<Line> lines;
    for (const CartLine& line : state_.cart.lines) {
        const Item* item = catalog_.find(line.product_id);
        // Items are copied out of the catalogue because the worker must not read catalog_ while
        // the UI thread may change it. Those not found there are left for the worker to read.
        lines.push_back({line.product_id, line.description, item ? std::optional<Item>(*item) : std::nullopt});
    }
    struct Verdict {
        std::string policy;
        std::optional<std::string> blocked;  // the expired product's name
    };
    expiry_check_running_ = true;
    QPointer<PosView> self(this);
    // Captured by both callbacks, which keeps it alive until the worker's answer has been dealt
    // with.
    auto on_its_way = components::count_work_on_its_way();
    components::run_on_worker<Verdict>(
        this,
        [lines = std::move(lines), organization_id = state_.user->organization_id] {
            return db::session_scope(
                [&](db::Session& s) {
                    Verdict v{CatalogPanel::read_expiry_policy(s), std::nullopt};
                    // Only "block" can stop a sale here, so with another policy no product is read
                    // at all.
                    if (v.policy != "block") return v;
                    for (const Line& line : lines) {
                        std::optional<Item> item = line.known;
                        if (!item) {
                            if (auto p = services::products::read_product(s, organization_id, line.product_id, false))
                                item = pos::catalog_item(*p);
                        }
                        // A product found neither in the catalogue nor in the database is passed
                        // over and does not hold up the sale.
                        if (!item) continue;
                        services::stock::ExpiryFields fields{item->expiry_date, item->expiry_warn_days};
                        if (services::stock::product_expiry_status(fields) == "expired") {
                            // The first expired line settles the answer, so one name is reported
                            // even if several have expired. A product without a name goes by the
                            // text of its cart line.
                            v.blocked = item->name.empty() ? line.description : item->name;
                            return v;
                        }
                    }
                    return v;
                },
                db::Access::read);
        },
        [self, go = std::move(go), on_its_way](Verdict v) {
            if (!self) return;
            self->expiry_check_running_ = false;
            self->expiry_sale_policy_ = v.policy;
            if (v.blocked) {
                self->snack_message(qs(i18n::t("pos.product_expired_blocked", {{"name", *v.blocked}})), true);
                return;
            }
            go();
        },
        [self, on_its_way](std::exception_ptr error) {
            if (!self) return;
            self->expiry_check_running_ = false;
            self->snack_message(components::error_text(error), true);
        });
}

void PosView::add_from_catalog(std::int64_t product_id, std::optional<std::int64_t> qty,
                               std::optional<std::string> expiry_policy) {
    // The cart is left alone while a sale prints. finish_add asks again, since printing can begin
    // while the price is being read.
    if (sale_printing()) return;
    const pos::CatalogItem* cached = catalog_.find(product_id);
    if (!cached) return;
    // A scan already emptied the field unless the next code is being typed into it.
    const bool clear_field = !expiry_policy.has_value();
    // The item is copied into the queue, so a catalogue repainted meanwhile cannot take it away
    // while the add waits.
    queue_add({.item = *cached, .qty = qty, .policy = std::move(expiry_policy), .checked = false, .clear_field = clear_field});
}

void PosView::queue_add(PendingAdd add) {
    pending_adds_.push_back(std::move(add));
    pump_adds();
}

// Works through the queue until an add needs a read; start_add then sets add_in_flight_, which
// ends the loop, and the read's callback calls this again. Adds that are refused or still need a
// weight leave the queue here without a read.
void PosView::pump_adds() {
    while (!add_in_flight_ && !pending_adds_.empty() && state_.user) {
        PendingAdd& add = pending_adds_.front();
        // An add that brings its policy, from a scan or an entered weight, can be tested before a
        // price is read. One without a policy is tested in finish_add.
        if (add.policy) {
            expiry_sale_policy_ = pos::normalize_expiry_policy(*add.policy);  // read with the scan
            if (!add.checked && !expiry_allows_add(add.item)) {
                pending_adds_.pop_front();
                continue;
            }
            add.checked = true;
        }
        const bool weighed = add.item.sold_by == services::qty::SOLD_BY_WEIGHT;
        // A piece product without a quantity counts as 1 and goes on. A weighed product without
        // one is taken off the queue and the cart asks for its weight, and a quantity of 0 or less
        // is dropped silently.
        if (add.checked && ((weighed && !add.qty) || add.qty.value_or(1) <= 0)) {
            // Moved out first, because `add` refers to the queue's front element and would dangle
            // after pop_front().
            const PendingAdd asked = std::move(add);
            pending_adds_.pop_front();
            if (weighed && !asked.qty) cart_panel_->prompt_weight(asked.item);
            continue;
        }
        start_add();
    }
    // Taken off only when no add is left in flight, so the cart stays marked as busy from one
    // queued product to the next.
    if (!add_in_flight_ && cart_panel_->busy()) cart_panel_->set_busy(false);
}

void PosView::start_add() {
    // Copied but left at the front of the queue. Whichever callback runs takes it off, so one read
    // removes one add.
    const PendingAdd add = pending_adds_.front();
    add_in_flight_ = true;
    cart_panel_->set_busy(true);
    // The organization, customer and currency are copied here because the worker must not read the
    // shared state.
    const std::int64_t org = state_.user->organization_id;
    const std::optional<std::int64_t> customer = state_.cart.customer_id;
    const std::string currency = state_.cart.currency_code;
    const bool read_policy = !add.policy;
    QPointer<PosView> self(this);
    // The price and the look are read off the loop; the adds wait their turn, so lines join
    // the cart in the order they were scanned or tapped.
    read_then_paint<AddRead>(
        [add, org, customer, currency, read_policy] {
            return db::session_scope(
                [&](db::Session& s) {
                    AddRead r;
                    if (read_policy) r.policy = CatalogPanel::read_expiry_policy(s);
                    // A weighed product whose grams are still unknown is priced for 1 here;
                    // finish_add does not use that line and asks for the weight.
                    r.line = CartPanel::read_line(s, org, add.item, customer, add.qty.value_or(1), currency);
                    return r;
                },
                db::Access::read);
        },
        [self](AddRead r) {
            if (self) guarded(self, [self, &r] { self->finish_add(r); })();
        },
        [self](std::exception_ptr error) {
            if (!self) return;
            // The failed add is dropped and not tried again. The queue then goes on, so one error
            // does not hold up the products scanned after it.
            self->add_in_flight_ = false;
            if (!self->pending_adds_.empty()) self->pending_adds_.pop_front();
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log()->warn("line not added: {}", e.what());
            } catch (...) {
                log()->warn("line not added");
            }
            self->snack_message(error_text(error), true);
            guarded(self, [self] { self->pump_adds(); })();
        });
}

// Decides whether the add whose read has just ended joins the cart, and in each case lets the
// queue go on.
void PosView::finish_add(const AddRead& r) {
    add_in_flight_ = false;
    if (pending_adds_.empty()) return;
    const PendingAdd add = pending_adds_.front();
    pending_adds_.pop_front();
    // The destructor restarts the queue on each return below, and also when a step throws. It is
    // declared after pop_front(), so the restart does not meet the finished add again.
    struct Next {
        PosView* till;
        ~Next() { till->pump_adds(); }
    } next{this};
    if (r.policy) expiry_sale_policy_ = *r.policy;
    if (!add.checked && !expiry_allows_add(add.item)) return;
    if (add.item.sold_by == services::qty::SOLD_BY_WEIGHT && !add.qty) {
        // This add ends here. The weight comes back through weight_entered as a new one, placed
        // behind those already waiting.
        cart_panel_->prompt_weight(add.item);
        return;
    }
    const std::int64_t n = add.qty.value_or(1);
    if (n <= 0 || sale_printing()) return;
    cart_panel_->append(add.item, n, r.line);
    if (add.clear_field) catalog_panel_->clear_search();
    cart_panel_->refresh();
}

// ---------------------------------------------------------------------------------------------
// The full refresh

PosView::FullRead PosView::read_full(const CatalogPanel::Job& job, const domain::SessionUser& user,
                                     const std::string& currency) {
    // Runs off the UI thread and so works only from its arguments. The catalogue is read by the
    // job itself, the shift and the look together in a second session.
    FullRead r;
    r.catalog = job.read();
    db::session_scope(
        [&](db::Session& s) {
            r.shift_open = services::shifts::get_open_shift(s, user).has_value();
            r.look = CartPanel::read_look(s, currency);
        },
        db::Access::read);
    return r;
}

void PosView::refresh_all(std::optional<QString> query, bool append, bool thank_you) {
    // Without a query of its own the refresh keeps the catalogue's present one, so a reread does
    // not undo a search.
    const std::string q = query ? text::trimmed(ss(*query)) : catalog_panel_->query();
    // Newer than any catalogue read in flight, which is dropped when it returns.
    read_full_then_paint(catalog_panel_->full_job(q, append), thank_you, false);
}

void PosView::read_full_then_paint(CatalogPanel::Job job, bool thank_you, bool first) {
    // Needs a signed-in user. The user and the currency are copied for the read, which must not
    // touch the shared state.
    const domain::SessionUser user = *state_.user;
    const std::string currency = state_.cart.currency_code;
    QPointer<PosView> self(this);
    QPointer<CatalogPanel> panel(catalog_panel_);
    const int gen = job.gen;
    read_then_paint<FullRead>(
        [job = std::move(job), user, currency] { return read_full(job, user, currency); },
        [self, gen, thank_you](FullRead r) {
            if (self) guarded(self, [self, gen, thank_you, &r] { self->paint_full(gen, r, thank_you); })();
        },
        [self, panel, first](std::exception_ptr error) {
            if (!panel) return;
            panel->read_failed(error);
            // No first page: the catalogue says so, unless a scan meanwhile painted one.
            if (first && panel->shown_ids().empty()) panel->show_error();
            if (self) self->snack_message(error_text(error), true);
        });
}

void PosView::paint_full(int gen, const FullRead& r, bool thank_you) {
    // While this is set, on_customer_change and on_customer_select return at once, so nothing the
    // painting sets off is taken for the cashier's input.
    ui_lock_ = true;
    cart_panel_->set_locked(true);
    // Released by a destructor, so the lock is also lifted when one of the paint steps throws;
    // otherwise the customer field would stop responding.
    struct Unlock {
        PosView* till;
        ~Unlock() {
            till->cart_panel_->set_locked(false);
            till->ui_lock_ = false;
        }
    };
    {
        Unlock unlock{this};
        refresh_shift_banner(r.shift_open);
        expiry_sale_policy_ = r.catalog.expiry_policy;
        // The cart's currency can change while the read is on its way. A look read for the former
        // currency is then ignored.
        if (r.look.currency_code == state_.cart.currency_code) cart_panel_->set_look(r.look);
        // A code the refresh resolved is added through the queue, as a scan is.
        catalog_panel_->paint_read(gen, r.catalog);
        // Comes after set_look(), so the cart is drawn with the look just read.
        cart_panel_->paint(thank_you);
    }
    if (page_) page_->request_repaint();
    // Scrolling has to wait until the cart has been painted and the row is there.
    if (cart_panel_->focus_product()) cart_panel_->scroll_to_focus();
}

// ---------------------------------------------------------------------------------------------
// Customers

void PosView::show_customer_rows(const std::vector<services::customers::Customer>& customers) {
    std::vector<pos::Suggestion> rows;
    for (const auto& c : customers) rows.push_back(pos::customer_suggestion(c.name, c.phone, c.email, c.id));
    paint_customer_suggestions(rows);
}

void PosView::show_customer_line(const std::string& name) {
    customer_selected_->setText(qs(i18n::t("pos.customer_selected", {{"name", name}})));
}

// Shows the cart's customer in the field, or drops it: if the stored row is missing, is the
// walk-in or has another id, the cart's customer id is cleared and the walk-in name is shown.
void PosView::restore_cart_customer(const std::optional<services::customers::Customer>& row) {
    if (state_.cart.customer_id) {
        if (row && !row->is_walk_in && row->id == *state_.cart.customer_id) {
            const std::string name = row->name;
            // Marks the change as the till's own, so that on_customer_change would not act on it.
            selecting_customer_ = true;
            customer_ac_->setText(qs(name));
            selecting_customer_ = false;
            last_customer_q_ = name;
            show_customer_line(name);
            return;
        }
        state_.cart.customer_id.reset();
    }
    show_customer_line(walk_in_name_);
}

// Typing only looks for customers; it takes a pick in on_customer_select to set one. The exception
// is an emptied field, which puts the cart back to the walk-in.
void PosView::on_customer_change(const QString& value) {
    if (selecting_customer_ || ui_lock_) return;
    const std::string q = text::trimmed(ss(value));
    // The text is compared after trimming, so a space typed behind "abc" starts no new read.
    if (last_customer_q_ && q == *last_customer_q_) return;
    last_customer_q_ = q;
    if (q.empty()) {
        state_.cart.customer_id.reset();
        show_customer_line(walk_in_name_);
    }
    request_customer_suggestions(q);
    if (page_) page_->request_repaint();
}

void PosView::request_customer_suggestions(const std::string& q) {
    // Typing "a", "ab" and "abc" while the read for "a" is running reads only "a" and then "abc":
    // each keystroke overwrites the wanted text, and the answer for "a" finds that it no longer
    // matches.
    wanted_customer_q_ = q;
    // One read at a time, off the loop: keystrokes typed meanwhile only move the text wanted next.
    if (customer_read_in_flight_ || !state_.user) return;
    customer_read_in_flight_ = true;
    const std::int64_t org = state_.user->organization_id;
    struct Found {
        std::string query;
        std::vector<pos::Suggestion> rows;
    };
    read_then_paint<Found>(
        [org, q] {
            Found found{q, {}};
            for (const auto& c : services::till::customers(org, q, pos::CUSTOMER_SUGGESTION_LIMIT))
                found.rows.push_back(pos::customer_suggestion(c.name, c.phone, c.email, c.id));
            return found;
        },
        [this](Found found) {
            // Cleared before the comparison, because the follow-up request would otherwise return
            // at once.
            customer_read_in_flight_ = false;
            if (!wanted_customer_q_ || *wanted_customer_q_ != found.query) {
                if (wanted_customer_q_) request_customer_suggestions(*wanted_customer_q_);  // newer text wins
                return;
            }
            wanted_customer_q_.reset();
            paint_customer_suggestions(found.rows);
        },
        [this, q](std::exception_ptr) {
            customer_read_in_flight_ = false;
            log()->warn("customer suggestions not read");
            // Only a newer text starts another read. The text that failed is not repeated, so a
            // server that is down is not asked in a loop.
            if (wanted_customer_q_ && *wanted_customer_q_ != q) request_customer_suggestions(*wanted_customer_q_);
            else wanted_customer_q_.reset();
        });
}

void PosView::paint_customer_suggestions(const std::vector<pos::Suggestion>& rows) {
    customer_model_->clear();
    auto add = [&](const pos::Suggestion& sug) {
        auto* entry = new QStandardItem(qs(sug.shown));
        entry->setData(qs(sug.key), KEY_ROLE);
        entry->setData(qs(sug.name), NAME_ROLE);
        entry->setEditable(false);
        customer_model_->appendRow(entry);
    };
    // The walk-in is row 0 whatever the search found, so customers start at row 1 for
    // pick_customer_suggestion().
    add(pos::walk_in_suggestion(walk_in_name_));
    for (const pos::Suggestion& sug : rows) add(sug);
}

void PosView::pick_customer_suggestion(int row) {
    if (row < 0 || row >= customer_model_->rowCount()) return;
    auto* entry = customer_model_->item(row);
    on_customer_select(entry->data(NAME_ROLE).toString(), entry->data(KEY_ROLE).toString());
}

// Sets the cart's customer from a picked suggestion and then reprices the lines, in that order,
// since the prices depend on the customer.
void PosView::on_customer_select(const QString& picked_name, const QString& key) {
    if (ui_lock_) return;
    selecting_customer_ = true;
    ui_lock_ = true;
    // Has to be called on each way out: for an empty key, on an exception and at the normal end. A
    // flag left set would make the customer field ignore later input.
    auto release = [this] {
        selecting_customer_ = false;
        ui_lock_ = false;
    };
    try {
        if (key.isEmpty()) {
            release();
            return;
        }
        const std::string k = ss(key);
        std::string name;
        QString field_text;
        // The walk-in clears the id and leaves the field empty, so the placeholder shows again and
        // the name appears only in the line below. Another key is parsed into the customer's id.
        if (pos::is_walk_in_key(k)) {
            state_.cart.customer_id.reset();
            name = walk_in_name_;
        } else {
            state_.cart.customer_id = pos::parse_key_id(k);
            name = ss(picked_name);  // whole: a name may hold " · " itself
            field_text = qs(name);
        }
        customer_ac_->setText(field_text);
        // The completer writes its key into the field after this handler: put the name back then.
        QPointer<QLineEdit> field(customer_ac_);
        run_later(this, [this, field, field_text] {
            if (!field) return;
            // This runs after release() has cleared the flag, so it is set again around the
            // change.
            selecting_customer_ = true;
            field->setText(field_text);
            selecting_customer_ = false;
        });
        show_customer_line(name);
        cart_panel_->reprice_all();  // the customer's price list applies to the lines already there
        last_customer_q_ = text::trimmed(ss(field_text));
        // An empty search refills the list, so the next use of the field does not begin with the
        // matches of the last one.
        request_customer_suggestions("");
        if (page_) page_->request_repaint();
        return_keyboard();  // the customer is chosen: the next scan goes to the search
    } catch (...) {
        release();
        throw;
    }
    release();
}

void PosView::reset_customer_to_walk_in() {
    // Noted before the id is cleared. Lines are repriced only if there was a customer, because
    // without one they already have walk-in prices.
    const bool had_customer = state_.cart.customer_id.has_value();
    state_.cart.customer_id.reset();
    if (had_customer) cart_panel_->reprice_all();
    selecting_customer_ = true;
    customer_ac_->clear();
    selecting_customer_ = false;
    last_customer_q_ = "";
    show_customer_line(walk_in_name_.empty() ? ss(tr_key("pos.walk_in")) : walk_in_name_);
    if (!ui_lock_ && page_) page_->request_repaint();
}

void PosView::snack_message(const QString& message, bool error) { snack(window(), message, error); }

void PosView::return_keyboard() {
    // Null while build() runs, since the keeper is created after it. The request is forced, so the
    // keyboard is taken even from a text field of the till.
    if (focus_keeper_) focus_keeper_->restore_later(true);
}

// The host is made first because the view needs it to open its sub-pages. The caller receives the
// host, with the till as its content.
QWidget* build_pos_view(Page* page, AppState& state) {
    auto* host = new SubpageHost;
    host->setObjectName("pos.host");
    auto* view = new PosView(page, state, host);
    host->swap_content(view);
    return host;
}

}  // namespace tavrin::ui::views
