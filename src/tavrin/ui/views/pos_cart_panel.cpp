// The cart half of the till screen: line rows, adding and joining lines, repricing, weights,
// line and order discounts behind the supervisor gate, the totals tile and the display snapshot.
#include "tavrin/ui/views/pos_cart_panel.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/pricing.hpp"
#include "tavrin/services/till.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/supervisor.hpp"
#include "tavrin/utils/decimal.hpp"
#include "tavrin/utils/money.hpp"
#include "tavrin/utils/text.hpp"

#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tavrin::ui::views {

using namespace components;
using services::sales::CartLine;
using utils::Decimal;
namespace text = utils::text;

namespace {

auto log() { return logging_setup::get_logger("tavrin.pos"); }

// Reads a typed number with either mark: " 1,5 " becomes "1.5". Commas are all taken as decimal
// marks, so "1,234" comes out as 1.234 and not as one thousand; fields that pass through here must
// not hold grouping marks.
std::string comma_to_point(const QString& value) {
    std::string s = text::trimmed(ss(value));
    std::replace(s.begin(), s.end(), ',', '.');
    return s;
}

std::string point_to_comma(std::string s) {
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

// A percent for a field: no trailing zeros, "," as the mark.
std::string percent_text(const Decimal& percent) {
    // The normalized text may end in a bare point once its zeros are gone, so that point is
    // dropped before the mark is swapped: 12.50 is shown as "12,5".
    std::string s = percent.normalized().to_string();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return point_to_comma(s);
}

// Makes the small square buttons of a cart row. The button starts without a parent and gets one
// when its layout is put on a widget; connecting the click is left to the caller.
QToolButton* small_icon(const char* icon_name, std::string_view hex, const QString& tip, const QString& fallback,
                        const QString& name, int size = 20) {
    auto* b = icon_button(icon_name, hex, tip, nullptr, size, fallback);
    b->setObjectName(name);
    b->setFixedSize(28, 28);
    return b;
}

}  // namespace

// The pay row: its two buttons side by side from 576 pixels (or on a short side), else one above
// the other.
class PayRow : public QWidget {
public:
    explicit PayRow(QWidget* parent = nullptr) : QWidget(parent) {
        box_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
        box_->setContentsMargins(0, 0, 0, 0);
        box_->setSpacing(8);
    }
    void add(QWidget* w) { box_->addWidget(w, 1); }
    void set_side_by_side(bool on) {
        side_by_side_ = on;
        arrange();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        arrange();
    }

private:
    void arrange() {
        // The flag wins over the width: with it off, a row 600 pixels wide runs left to right and
        // one 500 wide stacks. The choice is made again on each resize and each time fit_height
        // sets the flag.
        const auto wanted = side_by_side_ || width() >= 576 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (box_->direction() != wanted) box_->setDirection(wanted);
    }
    QBoxLayout* box_;
    bool side_by_side_ = false;
};

// ---------------------------------------------------------------------------------------------
// Building the cart panel

CartPanel::CartPanel(Page* page, AppState& state, SubpageHost* host, const pos::CatalogCache& cache,
                     QWidget* customer_block, QWidget* parent)
    : QFrame(parent), page_(page), state_(state), host_(host), cache_(cache) {
    setObjectName("pos.cart_panel");
    setProperty("role", "panel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    column->addWidget(build_actions());
    // The customer block is built by the caller; taking it as a child here ties its lifetime to
    // this panel.
    customer_block->setParent(this);
    column->addWidget(customer_block);

    // The rows with the "adding" veil above them.
    stack_ = new QWidget(this);
    stack_->setObjectName("pos.cart_stack");
    // The rows and the veil share cell 0,0 of this grid, which is how the veil covers the list
    // without moving it. Hidden, the veil takes no room.
    auto* stack = new QGridLayout(stack_);
    stack->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(stack_);
    scroll_->setObjectName("pos.cart");
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content widget follows the width of the viewport, so rows are squeezed to fit. This goes
    // with the horizontal bar being off: a row that did not shrink could not be scrolled into
    // sight.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    touch_scroll(scroll_);
    list_ = new QWidget;
    list_->setObjectName("pos.cart.content");
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(scroll_content_padding(0));
    list_layout_->setSpacing(0);
    // Without the top alignment a cart of one or two rows would be spread over the whole height of
    // the list.
    list_layout_->setAlignment(Qt::AlignTop);
    scroll_->setWidget(list_);
    stack->addWidget(scroll_, 0, 0);
    auto* veil = new QFrame(stack_);
    veil->setObjectName("pos.busy");
    set_role(veil, "veil");
    auto* busy_column = new QVBoxLayout(veil);
    busy_column->addWidget(loading_column(tr_key("pos.adding_to_cart"), tokens().primary, 40, Tone::muted), 0,
                           Qt::AlignCenter);
    veil->hide();
    veil_ = veil;
    stack->addWidget(veil_, 0, 0);
    column->addWidget(stack_, 1);

    column->addWidget(build_totals_tile());
    column->addWidget(build_pay_row());
    // The taxes come with the till's opening read and the look with its first page, both off
    // the loop; the default tax was made sure of when the database was opened.
}

QWidget* CartPanel::build_actions() {
    const theme::Tokens t = tokens();
    auto* actions = new QWidget(this);
    actions->setObjectName("pos.cart_actions");
    auto* action_row = new QHBoxLayout(actions);
    action_row->setContentsMargins(0, 0, 0, 0);
    action_row->setSpacing(0);
    action_row->addStretch(1);
    struct Entry {
        const char* name;
        const char* icon_name;
        std::string_view color;
        QString tip;
        const char* fallback;
        int size;
        void (CartPanel::*signal)();
    };
    // The two scroll buttons have no signal of their own and are handled inside the panel. The
    // others only emit, so holding, recalling, clearing and help are carried out by whoever
    // listens to the panel.
    const Entry entries[] = {
        {"pos.cart_up", "keyboard_arrow_up", t.ink, tr_key("pos.scroll_up"), "^", 22, nullptr},
        {"pos.cart_down", "keyboard_arrow_down", t.ink, tr_key("pos.scroll_down"), "v", 22, nullptr},
        {"pos.hold", "pause", t.primary, tr_key("pos.hold"), "||", 30, &CartPanel::hold_requested},
        {"pos.held_sales", "folder_open", t.primary, tr_key("pos.held_sales"), "[]", 30, &CartPanel::held_requested},
        {"pos.clear_cart", "delete", t.danger, tr_key("pos.clear_cart") + " (Ctrl+Del)", "X", 30,
         &CartPanel::clear_requested},
        {"pos.actions_help", "help_outline", t.primary, tr_key("pos.actions_help"), "?", 30, &CartPanel::help_requested},
    };
    for (const Entry& e : entries) {
        auto* b = icon_button(e.icon_name, e.color, e.tip, actions, e.size, e.fallback);
        b->setObjectName(e.name);
        if (e.signal) {
            connect(b, &QToolButton::clicked, this, e.signal);
        } else {
            // An entry without a signal is taken for a scroll button, and anything not named
            // "pos.cart_up" scrolls down. A new entry without a signal would therefore act as a
            // second down button.
            const int delta = std::string_view(e.name) == "pos.cart_up" ? -pos::PAGE_SCROLL_DELTA : pos::PAGE_SCROLL_DELTA;
            connect(b, &QToolButton::clicked, this, [this, delta] { scroll_list_by(scroll_, delta); });
        }
        action_row->addWidget(b);
    }
    return actions;
}

QWidget* CartPanel::build_pay_row() {
    auto* pay = new PayRow(this);
    // Setting pay_row_ is what lets fit_height start working. It comes after the totals tile in
    // the constructor, so the discount widgets that fit_height touches exist by then.
    pay_row_ = pay;
    pay->setObjectName("pos.pay_row");
    auto* quick = button(tr_key("pos.quick_cash") + " (F12)", "pos.quick_cash", ButtonRole::primary, ButtonSize::small,
                         "payments");
    set_tip(quick, tr_key("pos.quick_cash"));
    connect(quick, &QPushButton::clicked, this, &CartPanel::quick_cash_requested);
    auto* checkout = button(tr_key("pos.checkout") + " (F11)", "pos.checkout", ButtonRole::outlined, ButtonSize::small,
                            "account_balance_wallet");
    set_tip(checkout, tr_key("pos.checkout"));
    connect(checkout, &QPushButton::clicked, this, &CartPanel::checkout_requested);
    pay->add(quick);
    pay->add(checkout);
    return pay;
}

void CartPanel::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fit_height();
}

void CartPanel::fit_height() {
    // Resize events may come before the panel is fully built. The pay row is made last, so once
    // both pointers are set the caption, the subtitle and the discount controls are there too.
    if (!totals_content_ || !pay_row_) return;
    // On a short side the panel gives up the small extras so that the cart rows keep some height.
    // The compact layout is left out, since there the list has a fixed height and the panel grows
    // with its content.
    const bool short_side = !compact_ && height() < pos::SHORT_CART_HEIGHT;
    // isVisibleTo tells whether the details are unfolded even while the panel itself is not on
    // screen; isVisible would then answer false and the sizes would be worked out for a folded
    // tile.
    const bool open = totals_content_->isVisibleTo(this);
    pay_row_->set_side_by_side(short_side && open);
    disc_caption_->setVisible(!short_side);
    totals_sub_->setVisible(!(short_side && open));
    // The parent of the subtitle is the header button. With the subtitle hidden it needs one text
    // line less, so its minimum drops from 52 to 40 pixels; it goes back to 52 when the tile is
    // folded or the panel is tall enough.
    totals_sub_->parentWidget()->setMinimumHeight(short_side && open ? 40 : 52);
    for (QWidget* w : {static_cast<QWidget*>(disc_mode_), static_cast<QWidget*>(disc_field_)}) {
        w->setMinimumHeight(short_side ? 36 : 40);  // as tall as the customer field then
    }
}

void CartPanel::set_compact(bool compact) {
    compact_ = compact;
    if (compact) {
        // A fixed height sets both the minimum and the maximum, which is why the other branch has
        // to lift both again. Resetting only one would leave the list stuck at 220 pixels on the
        // way back from compact.
        stack_->setFixedHeight(220);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    } else {
        stack_->setMinimumHeight(0);
        stack_->setMaximumHeight(QWIDGETSIZE_MAX);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    }
}


QWidget* CartPanel::build_totals_tile() {
    const theme::Tokens t = tokens();
    auto* tile = new QWidget;
    tile->setObjectName("pos.totals");
    set_tip(tile, tr_key("pos.totals_details"));
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(4);

    // The whole header is one button with a layout of labels inside it, so a tap anywhere on the
    // caption, the total or the arrow folds or unfolds the details.
    auto* header = new QPushButton(tile);
    header->setObjectName("pos.totals_toggle");
    header->setFlat(true);
    header->setCursor(Qt::PointingHandCursor);
    header->setMinimumHeight(40);
    set_role(header, "bare");
    auto* head = new QGridLayout(header);
    head->setContentsMargins(4, 2, 4, 2);
    head->setHorizontalSpacing(8);
    head->setVerticalSpacing(0);
    auto* caption = role_label(tr_key("common.total"), LabelRole::total, {}, header);
    total_label_ = role_label(QString::fromUtf8("\u2014"), LabelRole::total, "pos.total", header);
    auto* sub = plain_label(tr_key("pos.totals_details"), header);
    sub->setProperty("role", "hint");
    totals_sub_ = sub;
    auto* arrow = icon_label("expand_more", t.muted, 20, header);
    // Labels lying on a button would otherwise be the target of the mouse themselves. Passing the
    // events through keeps hover, press and click with the header.
    for (QWidget* w : {static_cast<QWidget*>(caption), static_cast<QWidget*>(total_label_), static_cast<QWidget*>(sub),
                       static_cast<QWidget*>(arrow)}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    head->addWidget(caption, 0, 0);
    head->addWidget(total_label_, 0, 1, Qt::AlignRight);
    head->addWidget(arrow, 0, 2, 2, 1, Qt::AlignVCenter);
    head->addWidget(sub, 1, 0, 1, 2);
    head->setColumnStretch(0, 1);
    header->setMinimumHeight(52);
    column->addWidget(header);

    // The part that folds: three figures, filled later by refresh_totals, and the order discount
    // row. It starts hidden, and its visibility is the only record of whether the tile is open.
    totals_content_ = new QWidget(tile);
    totals_content_->setObjectName("pos.totals_content");
    auto* content = new QVBoxLayout(totals_content_);
    content->setContentsMargins(4, 0, 4, 4);
    content->setSpacing(4);
    totals_rows_ = new QWidget(totals_content_);
    auto* rows = new QVBoxLayout(totals_rows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    content->addWidget(totals_rows_);

    auto* disc_row = new QHBoxLayout;
    disc_row->setSpacing(8);
    disc_mode_ = new QToolButton(totals_content_);
    disc_mode_->setObjectName("pos.discount_mode");
    disc_mode_->setPopupMode(QToolButton::InstantPopup);
    disc_mode_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    disc_mode_->setMinimumHeight(40);
    set_role(disc_mode_, "well");
    set_tip(disc_mode_, tr_key("pos.cart_discount"));
    auto* modes = new QMenu(disc_mode_);
    for (const char* mode : {"percent", "amount"}) {
        QAction* a = modes->addAction(tr_key(std::string("pos.discount_mode_") + mode));
        a->setObjectName(QString("pos.discount_mode.") + mode);
        const std::string chosen = mode;
        connect(a, &QAction::triggered, this, [this, chosen] {
            // A change of mode goes through the pricing gate first, even when no discount is set.
            // If the supervisor does not approve, set_cart_disc_mode is not run and the old mode
            // and value stay. The callable made by guarded is invoked at once.
            guarded(this, [this, chosen] { with_pricing_auth([this, chosen] { set_cart_disc_mode(chosen); }); })();
        });
    }
    disc_mode_->setMenu(modes);
    disc_row->addWidget(disc_mode_);
    auto* field_column = new QVBoxLayout;
    field_column->setSpacing(0);
    disc_caption_ = plain_label({}, totals_content_, "pos.cart_discount_caption");
    disc_caption_->setProperty("role", "hint");
    field_column->addWidget(disc_caption_);
    disc_field_ = new QLineEdit(totals_content_);
    disc_field_->setObjectName("pos.cart_discount");
    disc_field_->setMinimumHeight(40);
    disc_field_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    connect(disc_field_, &QLineEdit::editingFinished, this, [this] {
        // editingFinished comes on Return and again when the field loses focus. Only text changed
        // by hand counts as modified, since setText clears that mark, so merely tabbing through
        // applies nothing. While refresh holds the lock, signals caused by the repaint are
        // ignored.
        if (locked_ || !disc_field_->isModified()) return;
        // The mark is cleared before applying, because the supervisor page or the repaint can take
        // the focus away and fire the signal a second time for the same text.
        disc_field_->setModified(false);
        guarded(this, [this] { apply_cart_discount(); })();
    });
    field_column->addWidget(disc_field_);
    disc_row->addLayout(field_column, 1);
    content->addLayout(disc_row);
    totals_content_->hide();
    column->addWidget(totals_content_);
    connect(header, &QPushButton::clicked, this, [this] {
        totals_content_->setVisible(!totals_content_->isVisible());
        // Unfolding can change the arrangement on a short side: the buttons move side by side and
        // the subtitle goes. So the sizes are worked out again after each toggle.
        fit_height();
        if (page_) page_->request_repaint();
    });
    update_discount_labels();
    return tile;
}

// ---------------------------------------------------------------------------------------------
// Rows, totals and the snapshot

CartLook CartPanel::read_look(db::Session& s, const std::string& currency_code) {
    // Gathers what is needed to show and total a cart in one currency. When the currency or the
    // sale settings are not found, the matching fields keep the defaults of CartLook instead of
    // failing. It works on the session it is given and touches no panel state.
    CartLook look;
    look.currency_code = currency_code;
    if (auto c = services::currency::get_currency_format(s, currency_code)) {
        look.symbol = c->symbol;
        look.places = c->decimal_places;
    }
    if (auto org = services::settings::get_sale_settings(s)) {
        look.tax_inclusive = org->tax_inclusive;
        look.shop_name = org->shop_name;
    }
    return look;
}

LineRead CartPanel::read_line(db::Session& s, std::int64_t org, const pos::CatalogItem& item,
                              std::optional<std::int64_t> customer_id, std::int64_t qty, const std::string& currency_code) {
    LineRead read;
    // The catalogue price is put in first, without price list, promotion or discount, and is
    // replaced only if a price is resolved. Whatever goes wrong short of a lost connection, the
    // line still has a price to start from.
    read.price = {item.sell_price_minor, std::nullopt, std::nullopt, 0};
    // The customer the price was read for travels with the result. append compares it with the
    // customer in the cart by then, and prices the line again if they differ.
    read.customer_id = customer_id;
    try {
        if (auto price =
                services::pricing::resolve_product_price(s, org, item.id, {.customer_id = customer_id, .qty = qty}))
            read.price = *price;
    } catch (const db::DbError& e) {
        // A server that stopped answering (or went) fails the add, said so; it is not priced
        // from the catalogue behind the cashier's back.
        if (e.kind() == db::ErrorKind::connection_lost) throw;
        log()->warn("price of product {} not resolved, catalogue price kept: {}", item.id, e.what());
    } catch (const std::exception& e) {
        log()->warn("price of product {} not resolved, catalogue price kept: {}", item.id, e.what());
    }
    // The look is read outside the try block on purpose or not, its errors are not swallowed: they
    // reach the caller, and no line is added from this read.
    read.look = read_look(s, currency_code);
    return read;
}

void CartPanel::ensure_look() {
    // After this returns, look_ is set and belongs to the currency of the cart, which
    // refresh_totals and publish_display rely on when they dereference it. If the read throws, the
    // previous look stays in place.
    if (look_ && look_->currency_code == state_.cart.currency_code) return;
    // Only when the cart's currency changed (a recalled sale): the adds and the full refresh
    // bring the look with their reads off the loop.
    const std::string code = state_.cart.currency_code;
    look_ = db::session_scope([&](db::Session& s) { return read_look(s, code); }, db::Access::read);
}

// Two decimal places stand in until a look has been read. Callers that turn typed text into minor
// units call ensure_look first, since a wrong number of places would shift the amount by powers of
// ten.
int CartPanel::currency_places() const { return look_ ? look_->places : 2; }

QString CartPanel::amount_text(std::int64_t minor) const {
    utils::FormatMoneyOptions money;
    if (look_) {
        money.symbol = look_->symbol;
        money.decimal_places = look_->places;
    }
    return qs(utils::format_money(minor, state_.cart.currency_code, state_.language, money));
}

// Builds one row from a line as it is now; nothing in the row updates itself later. Handlers hold
// the index, not the line, because the vector may move its elements. That is sound only while the
// row stands at this index, so paint rebuilds a row whose position has changed. The row has no
// parent until it is put in the list layout.
QWidget* CartPanel::line_row(std::size_t index, const CartLine& line) {
    const theme::Tokens t = tokens();
    const QString base = QString("pos.line.%1").arg(index);
    const bool weighed = line.sold_by == services::qty::SOLD_BY_WEIGHT;

    auto* row = new QFrame;
    row->setObjectName(base);
    // scroll_to_focus finds the row to bring into view by this property, so the "cart-" prefix and
    // the product id must be written the same way in both places.
    row->setProperty("scroll_key", QString("cart-%1").arg(line.product_id));
    row->setProperty("role", "row");
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(4);
    auto* main = new QHBoxLayout;
    main->setSpacing(6);

    // This text only labels the buttons; the real step is chosen in step_qty. The two must agree:
    // 100 grams for weighed goods, one piece for the rest.
    const QString step = weighed ? "100 g" : "1";
    auto* minus = small_icon("remove", t.ink, "-" + step, "-", base + ".minus");
    connect(minus, &QToolButton::clicked, this, [this, index] { guarded(this, [this, index] { step_qty(index, -1); })(); });
    main->addWidget(minus);
    // Only a weight can be typed, so only weighed lines get a clickable quantity. For the others
    // it is a plain number changed by the plus and minus buttons.
    if (weighed) {
        auto* qty = new QPushButton(
            qs(services::qty::format_qty(line.sold_by, line.qty, i18n::decimal_separator(state_.language))));
        qty->setObjectName(base + ".qty");
        qty->setFlat(true);
        qty->setCursor(Qt::PointingHandCursor);
        set_role(qty, "text");
        set_tip(qty, tr_key("pos.weight_entry"));
        connect(qty, &QPushButton::clicked, this,
                [this, index] { guarded(this, [this, index] { open_weight_editor(index); })(); });
        main->addWidget(qty);
    } else {
        auto* qty = plain_label(QString::number(line.qty), nullptr, base + ".qty");
        qty->setFixedWidth(28);
        qty->setAlignment(Qt::AlignCenter);
        qty->setProperty("role", "money");
        main->addWidget(qty);
    }
    auto* plus = small_icon("add", t.ink, "+" + step, "+", base + ".plus");
    connect(plus, &QToolButton::clicked, this, [this, index] { guarded(this, [this, index] { step_qty(index, +1); })(); });
    main->addWidget(plus);

    auto* middle = new QVBoxLayout;
    middle->setSpacing(0);
    auto* desc = new ElidedLabel(qs(line.description));
    desc->setObjectName(base + ".desc");
    desc->setProperty("role", "strong");
    // However narrow the panel, a name keeps its first characters (the rest elided, the whole name
    // in the tooltip), so two lines of the same brand are still told apart.
    desc->ensurePolished();
    // The width is measured on the shortened name with the ellipsis added, or on the whole name
    // when it is short enough, plus two spare pixels. The label has been polished just before, so
    // the font from the style sheet is the one measured.
    const QString kept = qs(line.description).left(pos::LINE_NAME_MIN_CHARS);
    desc->setMinimumWidth(desc->fontMetrics().horizontalAdvance(
                              kept.size() < qs(line.description).size() ? kept + QChar(0x2026) : kept) + 2);
    set_tip(desc, qs(line.description));
    middle->addWidget(desc);
    // The unit price, the tax and the discount stay whole: on a narrow panel they take a second
    // row under the price instead of cutting it ("MT …").
    auto* meta_box = new QWidget(row);
    auto* meta = new FlowLayout(meta_box, 8, 0);
    meta->setContentsMargins(0, 0, 0, 0);
    QString price = amount_text(line.unit_price_minor);
    if (weighed) price += tr_key("pos.per_kg");
    auto* unit = plain_label(price, nullptr, base + ".unit_price");
    set_role(unit, "hint");
    meta->addWidget(unit);
    auto* tax = plain_label(qs(pos::trim_rate(line.tax_rate.to_string())) + "%", nullptr, base + ".tax_hint");
    tax->setProperty("role", "hint");
    meta->addWidget(tax);
    const bool has_discount = line.discount_minor > 0 || line.discount_percent > Decimal(0);
    if (has_discount) {
        // Shown of the kind it was given: an amount typed stays an amount, not its share.
        const bool as_percent = services::sales::line_discount_mode(line) == services::sales::DISCOUNT_MODE_PERCENT &&
                                line.discount_percent > Decimal(0);
        // A percent is written with a comma, for example "-12,5%", while in an amount any comma is
        // turned into a point. The number of decimals of an amount follows the currency of the
        // cart.
        QString hint = as_percent ? "-" + qs(percent_text(line.discount_percent)) + "%"
                           : "-" + qs(pos::major_field_text(line.discount_minor, currency_places())).replace(',', '.');
        auto* d = plain_label(hint, nullptr, base + ".discount_hint");
        set_role(d, "accent");
        meta->addWidget(d);
    }
    middle->addWidget(meta_box);
    main->addLayout(middle, 1);

    const bool open = discount_open_idx_ && *discount_open_idx_ == index;
    auto* toggle = new QPushButton("%");
    toggle->setObjectName(base + ".discount");
    toggle->setFlat(true);
    toggle->setFixedWidth(32);
    toggle->setCursor(Qt::PointingHandCursor);
    // The toggle is lit by a discount as well as by the open panel, so a folded row still shows
    // that its price was lowered.
    toggle->setProperty("on", has_discount || open);
    set_role(toggle, "toggle");
    set_tip(toggle, tr_key("pos.line_discount"));
    connect(toggle, &QPushButton::clicked, this,
            [this, index] { guarded(this, [this, index] { toggle_discount(index); })(); });
    main->addWidget(toggle);
    auto* net = plain_label(amount_text(services::sales::line_net(line)), nullptr, base + ".net");
    net->setProperty("role", "strong");
    main->addWidget(net);
    auto* remove = small_icon("delete", t.danger, tr_key("common.delete"), "x", base + ".remove");
    connect(remove, &QToolButton::clicked, this, [this, index] { guarded(this, [this, index] { remove_line(index); })(); });
    main->addWidget(remove);
    column->addLayout(main);

    if (open) {
        auto* panel = new QWidget(row);
        panel->setObjectName(base + ".discount_panel");
        auto* flow = new FlowLayout(panel, 8, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        auto* tax_box = new QComboBox(panel);
        tax_box->setObjectName(base + ".tax");
        tax_box->setFixedWidth(160);
        set_tip(tax_box, tr_key("pos.line_tax"));
        // With no match the box stays at -1 and shows no choice, rather than suggesting a tax the
        // line does not have.
        int selected = -1;
        for (const TaxChoice& c : tax_choices_) {
            tax_box->addItem(qs(c.name + " (" + pos::trim_rate(c.rate.to_string()) + "%)"), QString::number(c.id));
            if (line.tax_id && *line.tax_id == c.id) selected = tax_box->count() - 1;
        }
        // A line without a tax id is matched by its rate, and the first tax with that rate wins.
        // The position in tax_choices_ can be used as the row of the box because the box was
        // filled in that same order. A line whose id is unknown is not matched by rate.
        if (!line.tax_id) {
            for (std::size_t i = 0; i < tax_choices_.size(); ++i) {
                if (tax_choices_[i].rate == line.tax_rate) {
                    selected = static_cast<int>(i);
                    break;
                }
            }
        }
        tax_box->setCurrentIndex(selected);
        // activated comes only from a choice made by the user, not from setCurrentIndex, so
        // building the row does not itself set a tax. The id is carried as text in the item data
        // and read back in set_line_tax.
        connect(tax_box, qOverload<int>(&QComboBox::activated), this, [this, index, tax_box](int i) {
            const QString key = tax_box->itemData(i).toString();
            guarded(this, [this, index, key] { set_line_tax(index, key); })();
        });
        flow->addWidget(tax_box);
        // Each field under its own caption: their hints alone were cut to "Desc…" and told the
        // percent and the amount apart no more.
        auto captioned = [panel](QLineEdit* field, const QString& caption) {
            auto* box = new QWidget(panel);
            auto* col = new QVBoxLayout(box);
            col->setContentsMargins(0, 0, 0, 0);
            col->setSpacing(2);
            col->addWidget(role_label(caption, LabelRole::caption, field->objectName() + "_caption", box));
            col->addWidget(field);
            return box;
        };
        auto* percent = new QLineEdit(panel);
        percent->setObjectName(base + ".percent");
        percent->setFixedWidth(96);
        percent->setPlaceholderText("0");
        set_tip(percent, tr_key("pos.discount_percent"));
        percent->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        if (line.discount_percent > Decimal(0)) percent->setText(qs(percent_text(line.discount_percent)));
        connect(percent, &QLineEdit::editingFinished, this, [this, index, percent] {
            // The same guard as for the order discount: nothing is applied during a repaint or
            // when the text was not edited. Without it, leaving an untouched field would apply its
            // rounded or empty text over the discount the line has.
            if (locked_ || !percent->isModified()) return;
            percent->setModified(false);
            // The text is copied out before anything runs, because applying it repaints the cart
            // and this row, with the field in it, is then replaced.
            const QString value = percent->text();
            guarded(this, [this, index, value] { apply_line_percent(index, value); })();
        });
        flow->addWidget(captioned(percent, tr_key("pos.discount_percent")));
        auto* amount = new QLineEdit(panel);
        amount->setObjectName(base + ".amount");
        amount->setFixedWidth(110);
        amount->setPlaceholderText("0");
        set_tip(amount, tr_key("pos.discount_amount"));
        amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        if (line.discount_minor > 0) amount->setText(qs(pos::major_field_text(line.discount_minor, currency_places())));
        connect(amount, &QLineEdit::editingFinished, this, [this, index, amount] {
            // Percent and amount are two fields for one discount, and whichever was edited last is
            // applied. Checking for an edit keeps the neighbour from overwriting it when the focus
            // merely passes through.
            if (locked_ || !amount->isModified()) return;
            amount->setModified(false);
            const QString value = amount->text();
            guarded(this, [this, index, value] { apply_line_amount(index, value); })();
        });
        flow->addWidget(captioned(amount, tr_key("pos.discount_amount")));
        auto* close = button(tr_key("common.close"), base + ".discount_close", ButtonRole::text, ButtonSize::compact);
        close->setParent(panel);
        connect(close, &QPushButton::clicked, this,
                [this, index] { guarded(this, [this, index] { toggle_discount(index); })(); });
        flow->addWidget(close);
        column->addWidget(panel);
    }
    return row;
}

std::string CartPanel::line_signature(std::size_t index, const CartLine& line) const {
    const bool open = discount_open_idx_ && *discount_open_idx_ == index;
    return std::to_string(index) + "|" + std::to_string(line.product_id) + "|" + line.description + "|" +
           std::to_string(line.qty) + "|" + std::to_string(line.unit_price_minor) + "|" +
           std::to_string(line.discount_minor) + "|" + line.discount_percent.to_string() + "|" +
           line.tax_rate.to_string() + "|" + std::to_string(line.tax_id.value_or(-1)) + "|" + line.sold_by + "|" +
           (open ? "open" : "") + "|" + state_.cart.currency_code + "|" + state_.language;
}

void CartPanel::paint(bool thank_you) {
    // Must come first: the rows and the totals below both format money with the look, and the
    // totals dereference it.
    ensure_look();
    // Retires a row that may be the very one whose button is being handled, hence deleteLater and
    // not delete. Its fields are silenced first, since hiding a focused field makes it report
    // editingFinished, which would apply a discount to whatever line has that index by now.
    auto drop = [](QWidget* w) {
        for (auto* edit : w->findChildren<QLineEdit*>()) edit->blockSignals(true);
        for (auto* box : w->findChildren<QComboBox*>()) box->blockSignals(true);
        w->hide();
        w->deleteLater();
    };
    const auto& lines = state_.cart.lines;
    if (lines.empty()) {
        for (auto& [sig, row] : rows_) drop(row);
        rows_.clear();
        if (!empty_hint_) {
            empty_hint_ = plain_label(tr_key("pos.empty_cart_hint"), nullptr, "pos.empty_cart_hint");
            static_cast<QLabel*>(empty_hint_)->setWordWrap(true);
            empty_hint_->setContentsMargins(4, 12, 4, 12);
            set_role(empty_hint_, "muted");
            list_layout_->addWidget(empty_hint_);
        }
    } else {
        if (empty_hint_) {
            // The hint shares the layout with the rows, so it has to go before the first row is
            // added, or the row would stand below it.
            list_layout_->removeWidget(empty_hint_);
            drop(empty_hint_);
            empty_hint_ = nullptr;
        }
        std::vector<std::pair<std::string, QWidget*>> rows;
        rows.reserve(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string sig = line_signature(i, lines[i]);
            // An unchanged row is kept together with its focus and half-typed text. Its pointer in
            // the old list is set to null to mark it as taken, so the clean-up loop at the end
            // does not drop a row still in use.
            if (i < rows_.size() && rows_[i].first == sig) {
                rows.emplace_back(std::move(sig), rows_[i].second);
                rows_[i].second = nullptr;
                continue;
            }
            QWidget* row = line_row(i, lines[i]);
            if (i < rows_.size() && rows_[i].second) {
                // The layout hands back the replaced row's item for us to delete.
                delete list_layout_->replaceWidget(rows_[i].second, row);
                drop(rows_[i].second);
                rows_[i].second = nullptr;
            } else {
                // Reached only when there was no old row at this position, so appending at the end
                // of the layout puts the row in its right place.
                list_layout_->addWidget(row);
            }
            rows.emplace_back(std::move(sig), row);
        }
        // What is left are rows past the end of the new cart. Going from three lines to two by
        // removing the first, rows 0 and 1 are replaced in the loop above and the third is dropped
        // here.
        for (auto& [sig, row] : rows_) {
            if (row) {
                list_layout_->removeWidget(row);
                drop(row);
            }
        }
        rows_ = std::move(rows);
    }
    refresh_totals();
    publish_display(thank_you);
}

void CartPanel::refresh_totals() {
    auto& cart = state_.cart;
    const bool tax_inclusive = look_->tax_inclusive;
    // The order discount is brought up to date before the totals are taken, because it depends on
    // the lines: a percent of a cart that has just grown is a larger amount. In the other order
    // the total would be worked out with the discount of the previous cart.
    services::sales::recompute_cart_discount(cart, tax_inclusive);
    const auto totals = services::sales::compute_totals(cart.lines, tax_inclusive, cart.cart_discount_minor);
    update_discount_labels();
    // The field is rewritten from the cart only when there is a discount, so the value shown is
    // the one applied and not the one typed. Setting the text also clears the modified mark, which
    // keeps a later loss of focus from applying it again.
    if (cart.cart_discount_mode == services::sales::DISCOUNT_MODE_PERCENT && cart.cart_discount_percent > Decimal(0)) {
        disc_field_->setText(qs(percent_text(cart.cart_discount_percent)));
    } else if (cart.cart_discount_mode == services::sales::DISCOUNT_MODE_AMOUNT && cart.cart_discount_minor > 0) {
        disc_field_->setText(qs(pos::major_field_text(cart.cart_discount_minor, currency_places())));
    }
    total_label_->setText(amount_text(totals.total_minor));

    // The rows read as a sum that reaches the total, as the receipt prints them.
    std::int64_t before = 0, discount = 0, tax = 0;
    // The three figures start at zero because a row may be absent, for instance when nothing is
    // discounted. Added tax and included tax go into the same figure; only its caption differs,
    // and that is set at the end.
    for (const auto& row : services::sales::totals_lines(services::sales::stored_totals(totals), tax_inclusive)) {
        using services::sales::TotalsRow;
        if (row.row == TotalsRow::subtotal) before = row.amount_minor;
        if (row.row == TotalsRow::discount) discount = row.amount_minor;
        if (row.row == TotalsRow::tax || row.row == TotalsRow::tax_included) tax = row.amount_minor;
    }
    const std::pair<const char*, std::int64_t> figures[] = {
        {"common.subtotal", before}, {"common.discount", discount}, {"common.tax", tax}};
    // The row widgets are made on the first call and kept; later calls only change their texts.
    // The order of figures is therefore fixed, since totals_values_ is matched to it by position.
    if (totals_values_.empty()) {
        auto* rows = static_cast<QVBoxLayout*>(totals_rows_->layout());
        for (const auto& [key, amount] : figures) {
            auto* line = new QWidget;
            auto* h = new QHBoxLayout(line);
            h->setContentsMargins(0, 0, 0, 0);
            auto* label = plain_label(tr_key(key), line);
            label->setProperty("role", "muted");
            h->addWidget(label, 1);
            // The part of the key after the point gives the object name, so "common.subtotal"
            // yields "pos.totals.subtotal".
            auto* value = plain_label({}, line, QString("pos.totals.%1").arg(QString(key).section('.', 1)));
            value->setProperty("role", "strong");
            h->addWidget(value);
            rows->addWidget(line);
            totals_values_.push_back(value);
        }
    }
    for (std::size_t i = 0; i < totals_values_.size(); ++i) {
        // Position 1 is the discount. It is held as a positive number and gets its minus sign only
        // here, and only when it is above zero, so an undiscounted cart does not read "-0".
        totals_values_[i]->setText((i == 1 && discount > 0 ? "-" : "") + amount_text(figures[i].second));
    }
    // With prices that hold the tax, the tax row says it is included rather than added.
    if (totals_values_.size() == 3) {
        // The caption was created before the value in the same row, so the first direct label
        // found is the caption.
        if (auto* caption = totals_values_[2]->parentWidget()->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            caption->setText(tr_key(tax_inclusive ? "common.tax_included" : "common.tax"));
        }
    }
}

void CartPanel::publish_display(bool thank_you) {
    namespace bus = services::customer_display_bus;
    try {
        ensure_look();
        const auto& cart = state_.cart;
        const bool tax_inclusive = look_->tax_inclusive;
        // The totals are worked out again from the cart instead of being handed over by
        // refresh_totals, so a snapshot can be published on its own. It uses the same order
        // discount and tax setting as the tile, and both show the same total.
        const auto totals = services::sales::compute_totals(cart.lines, tax_inclusive, cart.cart_discount_minor);
        bus::DisplayState display;
        display.shop_name = look_->shop_name;
        display.language = state_.language;
        display.currency_code = cart.currency_code;
        display.subtotal_minor = totals.subtotal_minor;
        display.tax_minor = totals.tax_minor;
        display.discount_minor = totals.discount_minor;
        display.tax_inclusive = tax_inclusive;
        display.total_minor = totals.total_minor;
        display.focus_product_id = focus_product_id_;
        display.thank_you = thank_you;
        for (const CartLine& line : cart.lines) {
            bus::DisplayLine d;
            d.product_id = line.product_id;
            d.name = line.description;
            d.qty = line.qty;
            d.unit_price_minor = line.unit_price_minor;
            d.line_total_minor = services::sales::line_net(line);
            // The cart line carries no picture, so it is looked up in the catalogue cache. A
            // product that is not there, or has no image path, is sent without one.
            if (const pos::CatalogItem* item = cache_.find(line.product_id); item && !item->image_path.empty()) {
                d.image_path = item->image_path;
            }
            d.qty_label = services::qty::format_qty(line.sold_by, line.qty, i18n::decimal_separator(state_.language));
            display.lines.push_back(std::move(d));
        }
        bus::publish_display_state(display);
    } catch (const std::exception& e) {
        // The second screen must never stop the till.
        log()->warn("customer display snapshot not written: {}", e.what());
    }
}

void CartPanel::refresh() {
    // The lock covers the whole repaint, because replacing rows and setting texts can make fields
    // report an edit, and those handlers return early while it is set. It is released on an
    // exception too; otherwise the discount fields would stay dead afterwards.
    locked_ = true;
    try {
        paint();
    } catch (...) {
        locked_ = false;
        throw;
    }
    if (page_) page_->request_repaint();
    locked_ = false;
    // Scrolling comes last, once the rows of the new cart are in the layout. It runs after every
    // refresh for as long as a product is in focus.
    if (focus_product_id_) scroll_to_focus();
}

void CartPanel::scroll_to_focus() {
    // The work is put off, so the panel may be gone or the focus cleared by the time it runs; both
    // are checked again inside.
    QPointer<CartPanel> self(this);
    run_later(this, [self] {
        if (!self || !self->focus_product_id_) return;
        // The row just added is not laid out yet: its place and the scroll range come first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QString key = QString("cart-%1").arg(*self->focus_product_id_);
        for (QWidget* row : self->list_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            // Rows dropped by paint are hidden but remain children of the list until they are
            // deleted. Skipping hidden ones avoids scrolling to the old copy of a row that has
            // just been replaced.
            if (row->property("scroll_key").toString() != key || !row->isVisibleTo(self->list_)) continue;
            QScrollBar* bar = self->scroll_->verticalScrollBar();
            // The scroll value at which the bottom of the row meets the bottom of the view. A row
            // at 500, 60 high, in a view of 300 gives 500 + 60 - 300 = 260, kept within the range
            // of the bar.
            const int target = std::clamp(row->y() + row->height() - self->scroll_->viewport()->height(),
                                          0, bar->maximum());
            // Moves no more than needed. For that row a bar at 100 goes down to 260, a bar at 400
            // stays because the row is already in view, and a bar at 550 goes back up to 500, the
            // top of the row.
            const int wanted = row->y() < bar->value() ? row->y() : std::max(bar->value(), target);
            auto* anim = new QPropertyAnimation(bar, "value", bar);
            anim->setDuration(280);
            anim->setEndValue(std::min(wanted, bar->maximum()));
            anim->start(QAbstractAnimation::DeleteWhenStopped);
            return;
        }
    });
}

void CartPanel::set_busy(bool busy) {
    // Besides showing the veil, the flag makes the weight prompt ignore a submit while an add is
    // still running.
    busy_ = busy;
    veil_->setVisible(busy);
    // Raised each time, so the veil lies above the scroll area whatever the stacking order has
    // become.
    if (busy) veil_->raise();
    if (!locked_ && page_) page_->request_repaint();
}

// ---------------------------------------------------------------------------------------------
// Adding and pricing

void CartPanel::append(const pos::CatalogItem& item, std::int64_t qty, const LineRead& read) {
    auto& cart = state_.cart;
    const std::string sold_by = services::qty::normalize_sold_by(item.sold_by);
    const services::pricing::ResolvedPrice& price = read.price;
    // The look read together with the price becomes the current one, which spares ensure_look a
    // read of its own unless the currency of the cart has changed meanwhile.
    look_ = read.look;
    // The same product sold the same way is joined into one line. The price that was read holds
    // for the added quantity only, so after adding 3 to a line of 2 the line is priced again for
    // 5. The read price is set first and stays if that pricing fails. Nothing is painted here; a
    // refresh has to follow.
    for (CartLine& line : cart.lines) {
        if (line.product_id == item.id && line.sold_by == sold_by) {
            line.qty += qty;
            line.unit_price_minor = price.unit_price_minor;
            line.price_list_id = price.price_list_id;
            line.promotion_id = price.promotion_id;
            reprice(line);
            focus_product_id_ = item.id;
            return;
        }
    }
    CartLine line;
    line.product_id = item.id;
    line.description = item.name;
    line.qty = qty;
    line.unit_price_minor = price.unit_price_minor;
    line.tax_id = item.tax_id;
    // The catalogue holds the rate as text; text that does not parse gives the line a rate of zero
    // instead of stopping the add.
    line.tax_rate = Decimal::try_parse(item.tax_rate).value_or(Decimal(0));
    line.track_stock = item.track_stock;
    line.sold_by = sold_by;
    line.price_list_id = price.price_list_id;
    line.promotion_id = price.promotion_id;
    line.discount_minor = price.promotion_discount_minor;
    cart.lines.push_back(std::move(line));
    // The customer changed while the price was read: priced again for the one chosen now.
    if (read.customer_id != cart.customer_id) reprice(cart.lines.back());
    focus_product_id_ = item.id;
}

void CartPanel::reprice(CartLine& line) {
    // A discount given by hand, of either kind, outlives every new price of the line.
    const bool manual = !services::sales::manual_discount_mode(line).empty();
    try {
        // Priced for the whole quantity of the line and the customer in the cart now, so quantity
        // breaks and customer lists take effect. state_.user must be set, since the organization
        // comes from it.
        const auto resolved = services::till::price(state_.user->organization_id, line.product_id,
                                                    {.customer_id = state_.cart.customer_id, .qty = line.qty});
        // With no price found the line is left exactly as it was, its discount included.
        if (!resolved) return;
        const services::pricing::ResolvedPrice& price = *resolved;
        line.unit_price_minor = price.unit_price_minor;
        line.price_list_id = price.price_list_id;
        line.promotion_id = price.promotion_id;
        if (!manual) {
            // A discount from a promotion replaces the one before it, and a line that has lost its
            // promotion loses that discount too. Clearing the percent as well keeps an old share
            // from standing beside the new amount.
            if (price.promotion_discount_minor > 0) {
                line.discount_minor = price.promotion_discount_minor;
                line.discount_percent = Decimal(0);
            } else if (!price.promotion_id) {
                line.discount_minor = 0;
                line.discount_percent = Decimal(0);
            }
        }
    } catch (const std::exception& e) {
        // A failed read costs the line only its update: the old price stays, the failure is logged
        // and the cashier can go on.
        log()->warn("line of product {} not repriced: {}", line.product_id, e.what());
        return;
    }
    // A manual discount is worked out again on the new price and quantity, so this has to come
    // after both are set.
    if (manual) services::sales::reapply_line_discount(line);
}

void CartPanel::reprice_all() {
    // An empty cart returns before the refresh, so a caller that has just emptied the cart must
    // repaint it itself.
    if (state_.cart.lines.empty()) return;
    // Lines with product id 0 are skipped, having no product to look a price up for. The cart is
    // painted once after the loop, not once per line.
    for (CartLine& line : state_.cart.lines)
        if (line.product_id != 0) reprice(line);
    refresh();
}

void CartPanel::step_qty(std::size_t index, int direction) {
    auto& lines = state_.cart.lines;
    if (index >= lines.size()) return;
    CartLine& line = lines[index];
    const std::int64_t step = line.sold_by == services::qty::SOLD_BY_WEIGHT ? 100 : 1;
    // The quantity never falls below one step, so minus cannot remove a line. 250 g goes to 150 g
    // and then to 100 g, since 50 is less than the step; a single piece stays at 1.
    line.qty = std::max(step, line.qty + direction * step);
    // The price may depend on the quantity, so each step prices the line again before the repaint.
    reprice(line);
    focus_product_id_ = line.product_id;
    refresh();
}

void CartPanel::remove_line(std::size_t index) {
    auto& lines = state_.cart.lines;
    if (index >= lines.size()) return;
    if (discount_open_idx_ && *discount_open_idx_ == index) discount_open_idx_.reset();
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
    if (discount_open_idx_ && *discount_open_idx_ > index) discount_open_idx_ = *discount_open_idx_ - 1;
    refresh();
}

namespace {

// Kilograms typed with "," or "." as the mark, as grams; none for 0, less or no number.
std::optional<std::int64_t> typed_grams(const QString& value) {
    try {
        // "0,5" becomes "0.5" and then 500 grams. Text that cannot be converted throws and ends in
        // the same empty result as zero, so callers have a single case to report.
        const std::int64_t grams = services::qty::kg_to_grams(comma_to_point(value));
        if (grams > 0) return grams;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The field and the error label are also in body, which lists the widgets in the order they are
// shown. The two are named separately because the submit handlers read one and fill the other.
struct WeightForm {
    QLineEdit* field;
    QLabel* error;
    QList<QWidget*> body;
};

WeightForm weight_form(const QString& name, const QString& value) {
    auto* title = plain_label(name, nullptr, "pos.weight_name");
    title->setProperty("role", "title");
    auto* caption = plain_label(tr_key("pos.weight_kg"));
    caption->setProperty("role", "caption");
    auto* field = new QLineEdit;
    field->setObjectName("pos.weight_kg");
    field->setMinimumHeight(44);
    field->setPlaceholderText("0.000");
    field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    field->setText(value);
    auto* error = plain_label({}, nullptr, "pos.weight_error");
    error->setProperty("role", "error");
    // Hidden until a submit fails, so the form does not open with an empty error line.
    error->hide();
    return {field, error, {title, caption, field, error}};
}

}  // namespace

void CartPanel::open_weight_editor(std::size_t index) {
    if (index >= state_.cart.lines.size()) return;
    const CartLine& line = state_.cart.lines[index];
    if (line.sold_by != services::qty::SOLD_BY_WEIGHT) return;
    // Kept apart from the line, because the reference to it may not outlive this call, while the
    // handler runs only when the cashier saves.
    const std::int64_t product_id = line.product_id;
    WeightForm form = weight_form(qs(line.description), qs(point_to_comma(services::qty::grams_to_kg(line.qty).to_string())));
    auto* save = button(tr_key("common.save"), "pos.weight_save", ButtonRole::primary, ButtonSize::large);
    QPointer<CartPanel> self(this);
    open_subpage(host_, page_, tr_key("pos.weight_entry"), [&](const SubpageHandle& sub) {
        // Everything is captured by value, as the handler outlives this method. Return and the
        // button share it, so both check the weight in the same way.
        auto submit = [self, form, sub, index, product_id] {
            if (!self) return;
            const auto grams = typed_grams(form.field->text());
            // A refused weight leaves the page open with the message shown, so the text can be
            // corrected in place.
            if (!grams) {
                form.error->setText(tr_key("pos.weight_required"));
                form.error->show();
                return;
            }
            auto& lines = self->state_.cart.lines;
            // The cart may have changed while the page was open. The weight is set only if the
            // same product still stands at this index; otherwise it is dropped and the page just
            // closes.
            if (index < lines.size() && lines[index].product_id == product_id) {
                lines[index].qty = *grams;
                self->reprice(lines[index]);
                self->focus_product_id_ = product_id;
            }
            sub.close();
            self->refresh();
        };
        // The button is also the context of its connection, so the connection ends together with
        // the button when the page is taken down.
        connect(save, &QPushButton::clicked, save, [save, submit] { guarded(save, submit)(); });
        connect(form.field, &QLineEdit::returnPressed, form.field,
                [field = form.field, submit] { guarded(field, submit)(); });
        return SubpageParts{form.body, nullptr, {save}};
    });
    form.field->setFocus();
}

void CartPanel::prompt_weight(const pos::CatalogItem& item) {
    WeightForm form = weight_form(qs(item.name), {});
    auto* add = button(tr_key("pos.add_to_cart"), "pos.weight_add", ButtonRole::primary, ButtonSize::large);
    QPointer<CartPanel> self(this);
    open_subpage(host_, page_, tr_key("pos.weight_entry"), [&](const SubpageHandle& sub) {
        // The item is copied into the handler, because the reference passed in may not last until
        // the weight is typed.
        auto submit = [self, form, sub, item] {
            // While an add is running the submit does nothing and the page stays open, so the
            // typed weight can be sent again afterwards.
            if (!self || self->busy_) return;
            const auto grams = typed_grams(form.field->text());
            if (!grams) {
                form.error->setText(tr_key("pos.weight_required"));
                form.error->show();
                return;
            }
            sub.close();
            // The prompt does not touch the cart. It hands item and grams to the listener, which
            // has to read the price and add the line.
            emit self->weight_entered(item, *grams);
        };
        connect(add, &QPushButton::clicked, add, [add, submit] { guarded(add, submit)(); });
        connect(form.field, &QLineEdit::returnPressed, form.field,
                [field = form.field, submit] { guarded(field, submit)(); });
        return SubpageParts{form.body, nullptr, {add}};
    });
    form.field->setFocus();
}

// ---------------------------------------------------------------------------------------------
// The pricing gate and discounts

bool CartPanel::can_edit_pricing() const {
    // Either the cashier holds the right, or a supervisor has approved this cart. The approval
    // covers all later price edits of the cart until reset takes it away.
    return (state_.user && state_.user->can(domain::DISCOUNT_BEYOND_LIMIT)) || state_.cart.pricing_authorized;
}

void CartPanel::with_pricing_auth(std::function<void()> action) {
    // With the right in place the action runs before this returns; otherwise it runs later, or not
    // at all if nobody approves. Callers must therefore do nothing after the call that depends on
    // it, and actions must check their index again.
    if (can_edit_pricing()) {
        action();
        return;
    }
    QPointer<CartPanel> self(this);
    SupervisorRequest request;
    request.title = tr_key("pos.pricing_supervisor");
    request.help_text = tr_key("pos.pricing_supervisor_help");
    request.right = std::string(domain::DISCOUNT_BEYOND_LIMIT);
    request.on_authorizer = [self](const domain::SessionUser& supervisor) {
        if (!self || !self->state_.user) return;
        // The sale checks this approver's stored rights and caps the discount at its own limit.
        self->state_.cart.pricing_approver_id = supervisor.id;
        const domain::SessionUser cashier = *self->state_.user;
        // Who approved the cashier's price changes stays on record.
        services::till::record({.organization_id = cashier.organization_id,
                                .user_id = cashier.id,
                                .action = "pricing.approve",
                                .entity_type = "cart",
                                .entity_id = "",
                                .detail = "supervisor=" + supervisor.username + "#" + std::to_string(supervisor.id)});
    };
    require_supervisor(page_, state_, host_, request, [self, action] {
        if (!self) return;
        // Set before the action runs, so that further gates inside it pass without asking a second
        // time.
        self->state_.cart.pricing_authorized = true;
        guarded(self, action)();
    });
}

void CartPanel::toggle_discount(std::size_t index) {
    // Closing needs no approval, only opening does. As there is a single index, opening one panel
    // closes any other.
    if (discount_open_idx_ && *discount_open_idx_ == index) {
        discount_open_idx_.reset();
        refresh();
        return;
    }
    with_pricing_auth([this, index] {
        // The line may have been removed while the supervisor page was open, so the index is
        // checked when the approval arrives and not before.
        if (index >= state_.cart.lines.size()) return;
        discount_open_idx_ = index;
        refresh();
    });
}

void CartPanel::apply_line_percent(std::size_t index, const QString& value) {
    std::string typed = comma_to_point(value);
    // A cleared field means no discount, so it reads as zero and not as a typing error.
    if (typed.empty()) typed = "0";
    const auto parsed = Decimal::try_parse(typed);
    auto apply = [this, index, parsed] {
        if (index >= state_.cart.lines.size()) return;
        services::sales::apply_line_discount_percent(state_.cart.lines[index], parsed.value_or(Decimal(0)));
        refresh();
    };
    // Taking a discount off is free, giving one is not. Text that is not a number also asks for
    // approval, and is then applied as zero.
    if (!parsed || *parsed > Decimal(0)) {
        with_pricing_auth(apply);
    } else {
        apply();
    }
}

void CartPanel::apply_line_amount(std::size_t index, const QString& value) {
    std::string typed = comma_to_point(value);
    if (typed.empty()) typed = "0";
    // The currency decides how the typed amount is read, so the look must fit the cart first:
    // "2,5" is 250 minor units with two places and 2500 with three.
    ensure_look();
    const int places = currency_places();
    std::optional<std::int64_t> minor;
    try {
        minor = utils::to_minor(typed, places);
    } catch (const std::exception&) {
    }
    auto apply = [this, index, minor] {
        if (index >= state_.cart.lines.size()) return;
        services::sales::apply_line_discount_amount(state_.cart.lines[index], minor.value_or(0));
        refresh();
    };
    // The same gate as for the percent: zero passes freely, while an amount above zero or text
    // that could not be converted asks first. The latter then counts as zero.
    if (!minor || *minor > 0) {
        with_pricing_auth(apply);
    } else {
        apply();
    }
}

void CartPanel::set_line_tax(std::size_t index, const QString& tax_key) {
    with_pricing_auth([this, index, tax_key] {
        bool ok = false;
        const qlonglong id = tax_key.toLongLong(&ok);
        if (!ok || index >= state_.cart.lines.size()) return;
        // Id and rate are taken together from the loaded choices, so they cannot disagree on the
        // line. A key that is not a number, or an id not in the list, changes nothing and repaints
        // nothing.
        for (const TaxChoice& c : tax_choices_) {
            if (c.id != id) continue;
            state_.cart.lines[index].tax_id = c.id;
            state_.cart.lines[index].tax_rate = c.rate;
            refresh();
            return;
        }
    });
}

void CartPanel::update_discount_labels() {
    // Any mode other than amount is shown as percent, the same default that set_cart_disc_mode and
    // reset write.
    const bool amount = state_.cart.cart_discount_mode == services::sales::DISCOUNT_MODE_AMOUNT;
    disc_mode_->setText(tr_key(amount ? "pos.discount_mode_amount" : "pos.discount_mode_percent") +
                        QString::fromUtf8(" \u25BE"));
    const QString caption = tr_key(amount ? "pos.discount_amount" : "pos.discount_percent");
    disc_caption_->setText(caption);
    disc_field_->setPlaceholderText(caption);
}

void CartPanel::set_cart_disc_mode(const std::string& mode) {
    auto& cart = state_.cart;
    cart.cart_discount_mode = mode.empty() ? std::string(services::sales::DISCOUNT_MODE_PERCENT) : mode;
    // The old value is dropped with the old mode: 10 typed as a percent must not turn into an
    // amount of 10. An empty mode counts as percent.
    disc_field_->clear();
    cart.cart_discount_minor = 0;
    cart.cart_discount_percent = Decimal(0);
    update_discount_labels();
    refresh();
}

bool CartPanel::typed_cart_discount_nonzero() const {
    const std::string typed = comma_to_point(disc_field_->text());
    if (typed.empty()) return false;  // nothing typed reads as zero
    // Text that does not parse counts as a discount here, so it goes through the gate although it
    // is later applied as zero.
    const auto parsed = Decimal::try_parse(typed);
    if (parsed) return *parsed > Decimal(0);
    return typed != "0";
}

void CartPanel::apply_cart_discount() {
    // Removing the order discount needs no approval. The field is read again once the gate opens,
    // so what gets applied is the text it holds at that moment.
    if (typed_cart_discount_nonzero() && !can_edit_pricing()) {
        with_pricing_auth([this] { apply_cart_discount_unlocked(); });
        return;
    }
    apply_cart_discount_unlocked();
}

void CartPanel::apply_cart_discount_unlocked(bool then_refresh) {
    auto& cart = state_.cart;
    std::string typed = comma_to_point(disc_field_->text());
    if (typed.empty()) typed = "0";
    ensure_look();
    const bool tax_inclusive = look_->tax_inclusive;
    const auto parsed = Decimal::try_parse(typed);
    // Unreadable text clears the discount. It goes in as an amount of zero whatever the mode is.
    if (!parsed) {
        services::sales::apply_cart_discount_amount(cart, 0, tax_inclusive);
    } else if (cart.cart_discount_mode == services::sales::DISCOUNT_MODE_AMOUNT) {
        // The mode decides what the number means: "5" is five units of the currency here, turned
        // into 500 minor units with two places, and five percent in the branch below.
        services::sales::apply_cart_discount_amount(cart, utils::to_minor(*parsed, currency_places()), tax_inclusive);
    } else {
        services::sales::apply_cart_discount_percent(cart, parsed, tax_inclusive);
    }
    update_discount_labels();
    // A caller that is about to paint, or only needs the cart brought up to date, can pass false
    // and skip the repaint.
    if (then_refresh) refresh();
}

void CartPanel::reset() {
    auto& cart = state_.cart;
    cart.cart_discount_minor = 0;
    cart.cart_discount_percent = Decimal(0);
    cart.cart_discount_mode = std::string(services::sales::DISCOUNT_MODE_PERCENT);
    // The approval ends with the sale it was given for; left in place, the next customer's cart
    // could be discounted without a supervisor. The lines are not touched and nothing is repainted
    // here, so both are up to the caller.
    cart.pricing_authorized = false;
    cart.pricing_approver_id = 0;
    disc_field_->clear();
    update_discount_labels();
    focus_product_id_.reset();
    discount_open_idx_.reset();
}

void CartPanel::after_recall() {
    // Text left from the previous cart is cleared first. If the recalled cart has lines and an
    // order discount, the refresh at the end of reprice_all writes that discount back into the
    // field.
    disc_field_->clear();
    update_discount_labels();
    discount_open_idx_.reset();
    // Prices may have moved while the cart was held; the sale takes only today's.
    reprice_all();
}

}  // namespace tavrin::ui::views
