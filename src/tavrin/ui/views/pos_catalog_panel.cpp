/*
 * Shows the products a cashier can search, scan, filter by category and pick, and reports what was
 * chosen through signals. Typed text asks for suggestions at once and for a page after a pause,
 * while Enter queues the text as a code that pump_scans resolves in order. Reads fill a Read
 * without touching widgets, and the paint functions then show it on the loop. The job functions
 * pair such a read with a generation number; each job must end in one paint_read or read_failed,
 * which keeps in_flight_ right. A keystroke, scan or pick moves change_gen_ on, so an older page
 * is dropped when it arrives.
 */
#include "tavrin/ui/views/pos_catalog_panel.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/text.hpp"

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin::ui::views {

using namespace components;
using Item = pos::CatalogItem;
namespace text = utils::text;

namespace {

auto log() { return logging_setup::get_logger("tavrin.pos"); }

constexpr int KEY_ROLE = Qt::UserRole + 1;

// A card-looking control that reports a left click.
class ClickCard : public QFrame {
public:
    explicit ClickCard(std::function<void()> on_click, QWidget* parent = nullptr)
        : QFrame(parent), on_click_(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // A press dragged off the card before release does nothing. The handler is copied first, so
    // the call does not depend on the member should the click lead to the card being deleted.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && on_click_) {
            auto fn = on_click_;
            guarded(this, fn)();
        }
    }

private:
    std::function<void()> on_click_;
};

// The image of a product covering its box with rounded corners, or the image icon on SURFACE_ALT.
class ProductImage : public QWidget {
public:
    ProductImage(const QString& path, QSize size, QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(size);
        // A path that names no file, or a file that does not load, leaves the pixmap null, and
        // paintEvent then draws the icon.
        if (!path.isEmpty() && QFileInfo(path).isFile()) pixmap_.load(path);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        if (!pixmap_.isNull()) {
            p.setClipPath(clip);
            // The image is scaled until it covers the box and then centred, so the overhang is cut
            // by the clip. A square image in a 120 by 72 box becomes 120 by 120 and is drawn from
            // y = -24.
            const QPixmap scaled = pixmap_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
            return;
        }
        p.fillPath(clip, color(tokens().surface_alt));
        const QIcon glyph = icon("image", tokens().muted, 28);
        glyph.paint(&p, QRect((width() - 28) / 2, (height() - 28) / 2, 28, 28));
    }

private:
    QPixmap pixmap_;
};

// Empties a layout whose widgets may be in the middle of handling a click, so they are hidden now
// and deleted later by the event loop. Their line edits are silenced first, because hiding a
// focused field makes it lose the focus and would fire its edit handlers. takeAt hands over the
// layout item, which is deleted here.
void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            for (auto* edit : w->findChildren<QLineEdit*>()) edit->blockSignals(true);
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

// A picture that cannot be resolved must not keep its product from being shown: a failure gives an
// empty path, as no picture does, and ProductImage falls back to its icon.
std::string image_file(const std::string& stored) {
    if (stored.empty()) return {};
    try {
        if (auto path = services::products::resolve_image_path(stored)) return path->string();
    } catch (...) {
    }
    return {};
}

// The search field. Its suggestion list would write the highlighted suggestion's key into the
// text (and the picked one's after the pick): the field keeps what was typed until a pick empties
// it, so Enter on a suggestion never submits its key as a search. The field connects its list
// each time it takes the focus, so the two connections are undone there.
class SearchField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    // With the suggestion list open the list has the keys and hands them to the field directly,
    // past the window's function keys: the list closes and the window gets the key.
    void keyPressEvent(QKeyEvent* event) override {
        const bool function_key = event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F35;
        QAbstractItemView* list = completer() ? completer()->popup() : nullptr;
        if (function_key && list && list->isVisible()) {
            list->hide();
            QCoreApplication::sendEvent(window(), event);
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

    void focusInEvent(QFocusEvent* event) override {
        QLineEdit::focusInEvent(event);
        if (QCompleter* list = completer()) {
            // This has to come after the base handler, which is what makes the connections. The
            // panel's own connection to the list uses the QModelIndex signal, so it stays.
            disconnect(list, qOverload<const QString&>(&QCompleter::highlighted), this, nullptr);
            disconnect(list, qOverload<const QString&>(&QCompleter::activated), this, nullptr);
        }
    }
};

// Two lines of the same product give one id.
std::set<std::int64_t> cart_ids(const AppState& state) {
    std::set<std::int64_t> ids;
    for (const auto& l : state.cart.lines) ids.insert(l.product_id);
    return ids;
}

QScrollArea* page_scroll_area(QWidget* parent, const char* name) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(name);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    touch_scroll(area);
    auto* inner = new QWidget;
    inner->setObjectName(QString(name) + ".content");
    area->setWidget(inner);
    return area;
}

}  // namespace

CatalogPanel::CatalogPanel(AppState& state, pos::CatalogCache& cache, QWidget* parent)
    : QFrame(parent), state_(state), cache_(cache) {
    const theme::Tokens t = tokens();
    setObjectName("pos.catalog_panel");
    setProperty("role", "panel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    search_ = new SearchField(this);
    search_->setObjectName("pos.search");
    search_->setMinimumHeight(40);
    search_->setPlaceholderText(tr_key("pos.barcode_hint"));
    set_tip(search_, tr_key("pos.barcode_hint"));
    suggestions_ = new QStandardItemModel(this);
    completer_ = new QCompleter(suggestions_, this);
    completer_->setObjectName("pos.search.completer");
    // Typed text is matched anywhere in the key, which holds the name, SKU, barcode and id, while
    // the list shows the shorter display text. A barcode therefore finds its product even where
    // the SKU is what is shown.
    completer_->setCompletionRole(KEY_ROLE);
    completer_->setFilterMode(Qt::MatchContains);
    completer_->setCaseSensitivity(Qt::CaseInsensitive);
    completer_->setMaxVisibleItems(6);  // about 220 pixels
    search_->setCompleter(completer_);
    suggestion_pause_ = new QTimer(this);
    suggestion_pause_->setSingleShot(true);
    suggestion_pause_->setInterval(pos::SUGGESTION_PAUSE_MS);
    connect(suggestion_pause_, &QTimer::timeout, this, [this] { show_suggestions_when_paused(); });

    auto* search_row = new QHBoxLayout;
    search_row->setSpacing(6);
    search_row->addWidget(search_, 1);
    auto* search_button = icon_button("search", t.primary, tr_key("pos.barcode_hint"), this, 24, "?");
    search_button->setObjectName("pos.search_button");
    connect(search_button, &QToolButton::clicked, this, [this] { guarded(this, [this] { submit_text(); })(); });
    search_row->addWidget(search_button);
    column->addLayout(search_row);

    auto* chips_scroll = new QScrollArea(this);
    chips_scroll->setObjectName("pos.chips");
    chips_scroll->setFrameShape(QFrame::NoFrame);
    chips_scroll->setWidgetResizable(true);
    chips_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chips_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    chips_scroll->horizontalScrollBar()->setFixedHeight(14);
    chips_scroll->setFixedHeight(52);
    auto* chip_row = new QWidget;
    chip_layout_ = new QHBoxLayout(chip_row);
    chip_layout_->setContentsMargins(0, 0, 0, 0);
    chip_layout_->setSpacing(8);
    chips_scroll->setWidget(chip_row);
    column->addWidget(chips_scroll);

    auto* caption_row = new QHBoxLayout;
    caption_row->addWidget(role_label(tr_key("pos.catalog"), LabelRole::muted, {}, this), 1);
    auto* up = icon_button("keyboard_arrow_up", t.ink, tr_key("pos.scroll_up"), this, 22, "^");
    up->setObjectName("pos.catalog_up");
    // The list is looked up at each click, so the buttons follow a later change between grid and
    // rows.
    connect(up, &QToolButton::clicked, this, [this] { scroll_list_by(shown_list(), -pos::PAGE_SCROLL_DELTA); });
    auto* down = icon_button("keyboard_arrow_down", t.ink, tr_key("pos.scroll_down"), this, 22, "v");
    down->setObjectName("pos.catalog_down");
    connect(down, &QToolButton::clicked, this, [this] { scroll_list_by(shown_list(), pos::PAGE_SCROLL_DELTA); });
    caption_row->addWidget(up);
    caption_row->addWidget(down);
    column->addLayout(caption_row);

    grid_scroll_ = page_scroll_area(this, "pos.grid");
    // Tiles flow: as many to a line as the panel's width holds, none cut at its edge.
    grid_layout_ = new FlowLayout(grid_scroll_->widget(), 8, 8);
    grid_layout_->setContentsMargins(scroll_content_padding(0));
    column->addWidget(grid_scroll_, 1);
    list_scroll_ = page_scroll_area(this, "pos.list");
    list_layout_ = new QVBoxLayout(list_scroll_->widget());
    list_layout_->setContentsMargins(scroll_content_padding(0));
    list_layout_->setSpacing(8);
    list_layout_->setAlignment(Qt::AlignTop);
    list_scroll_->hide();
    column->addWidget(list_scroll_, 1);

    // textEdited comes from the user's typing and not from setText, so edits_ counts what the
    // cashier did. pump_scans compares it to tell whether the field was typed in since a code was
    // submitted.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& value) {
        ++edits_;
        guarded(this, [this, value] { on_text_edited(value); })();
    });
    connect(search_, &QLineEdit::returnPressed, this, [this] {
        // Enter on a highlighted suggestion is the list's pick, which follows; any other Enter
        // (a scanner ends its code with one) resolves the text now instead of after the pause.
        const QAbstractItemView* list = completer_->popup();
        if (list->isVisible() && list->currentIndex().isValid()) return;
        guarded(this, [this] { submit_text(); })();
    });
    // The index overload is the one that gives access to the entry's key; the shown text alone
    // could not tell two products of the same name apart.
    connect(completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this, [this](const QModelIndex& index) {
        const QString key = index.data(KEY_ROLE).toString();
        guarded(this, [this, key] { on_select(key); })();
    });
}

std::string CatalogPanel::query() const { return text::trimmed(ss(search_->text())); }

// Switches between the grid, which takes the height left over, and a list of rows with a fixed
// height. It moves no products itself: the tiles are built for the new surface by the next
// paint_page.
void CatalogPanel::set_compact(bool compact) {
    compact_ = compact;
    if (compact) {
        grid_scroll_->hide();
        grid_scroll_->setFixedHeight(320);
        list_scroll_->setFixedHeight(320);
        list_scroll_->show();
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    } else {
        // setFixedHeight set both the minimum and the maximum, so both are put back; otherwise the
        // grid would stay 320 high after leaving the compact layout.
        grid_scroll_->setMinimumHeight(0);
        grid_scroll_->setMaximumHeight(QWIDGETSIZE_MAX);
        list_scroll_->hide();
        grid_scroll_->show();
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    }
    shown_signature_.clear();  // the surface changes: tiles become rows or back
}

QScrollArea* CatalogPanel::shown_list() const { return compact_ ? list_scroll_ : grid_scroll_; }

// The cart's ids are taken afresh on each call, so the cache does not evict a product whose line
// was just added.
void CatalogPanel::remember(const Item& item) { cache_.put(item, cart_ids(state_)); }

// ---------------------------------------------------------------------------------------------
// Reads (no widget is touched: they also run on a worker)

std::vector<CatalogPanel::Chip> CatalogPanel::read_chips(db::Session& s, std::int64_t org) {
    // The keys "all" and "none" stand beside the numeric category ids, and read_page tells the
    // three cases apart by them.
    std::vector<Chip> chips;
    chips.push_back({"all", tr_key("pos.all_categories")});
    for (const auto& c : services::products::list_category_names(s, org)) {
        chips.push_back({std::to_string(c.id), qs(c.name)});
    }
    chips.push_back({"none", tr_key("pos.uncategorized")});
    return chips;
}

std::vector<Item> CatalogPanel::read_suggestions(db::Session& s, std::int64_t org, const std::string& q) {
    services::products::ProductQuery query;
    query.query = q;
    query.active_only = true;
    query.limit = pos::PRODUCT_SUGGESTION_LIMIT;
    std::vector<Item> items;
    for (const auto& p : services::products::read_products(s, org, query)) items.push_back(pos::catalog_item(p));
    return items;
}

CatalogPanel::PageRead CatalogPanel::read_page(db::Session& s, const ReadInput& in, const std::string& q) {
    services::products::ProductQuery query;
    query.query = q;
    if (in.category == "none") {
        query.uncategorized_only = true;
    } else if (in.category != "all") {
        // What is left here is the id text read_chips put in the chip's key. Any text that does
        // not start with a number would make stoll throw.
        query.category_id = std::stoll(in.category);
    }
    query.active_only = true;
    // One row more than a page is asked for, to learn whether another page follows without
    // counting. 49 rows back mean there is more, and the 49th is dropped; 48 or fewer mean the
    // end. From offset 48 a full page gives a next offset of 96, so the dropped row opens the
    // following page.
    query.limit = pos::CATALOG_PAGE_SIZE + 1;
    query.offset = in.offset;
    auto rows = services::products::read_products(s, in.org, query);
    PageRead page;
    page.has_more = static_cast<int>(rows.size()) > pos::CATALOG_PAGE_SIZE;
    if (page.has_more) rows.resize(pos::CATALOG_PAGE_SIZE);
    page.next_offset = in.offset + static_cast<std::int64_t>(rows.size());
    // Cart products absent from the cache are read along with the page, so paint_page can put them
    // back. One that can no longer be read is skipped.
    for (std::int64_t id : in.missing_cart_ids) {
        if (auto p = services::products::read_product(s, in.org, id, false))
            page.cart_items.push_back(pos::catalog_item(*p));
    }
    page.items.reserve(rows.size());
    for (const auto& row : rows) {
        Item item = pos::catalog_item(row);
        // Formatting needs the session, so the price texts are made here and not while painting.
        // They are kept in step with the items: prices[i] belongs to items[i].
        QString price = qs(services::currency::format_amount(s, item.sell_price_minor, item.currency_code, in.language));
        if (item.sold_by == "weight") price += tr_key("pos.per_kg");
        page.prices.push_back(std::move(price));
        page.items.push_back(std::move(item));
    }
    return page;
}

std::optional<ScanHit> CatalogPanel::read_scan(db::Session& s, std::int64_t org, const std::string& code) {
    auto hit = services::products::read_scanned(s, org, code);
    if (!hit) return std::nullopt;
    return ScanHit(pos::catalog_item(hit->product), hit->grams);
}

std::string CatalogPanel::read_expiry_policy(db::Session& s) {
    auto org = services::settings::get_sale_settings(s);
    // Without stored sale settings the policy becomes "warn", so an expired product can still be
    // sold with a warning.
    return pos::normalize_expiry_policy(org ? std::optional<std::string>(org->expiry_sale_policy) : std::nullopt);
}

// Copies what a read needs from the panel and the state while still on the loop, so the read
// itself can run on a worker without touching either. It needs a user in the state. Only an append
// starts at offset_; other reads start again from the first row.
CatalogPanel::ReadInput CatalogPanel::read_input(bool append) const {
    ReadInput in;
    in.org = state_.user->organization_id;
    in.language = state_.language;
    in.category = selected_category_;
    in.offset = append ? offset_ : 0;
    for (std::int64_t id : cart_ids(state_)) {
        if (!cache_.find(id)) in.missing_cart_ids.insert(id);
    }
    return in;
}

// ---------------------------------------------------------------------------------------------
// On the loop

void CatalogPanel::refresh_suggestions(db::Session& s, const std::string& q) {
    paint_suggestions(read_suggestions(s, state_.user->organization_id, q));
}

// These are the suggestions for an empty field, so they are dropped once something has been typed.
void CatalogPanel::paint_first_suggestions(const std::vector<Item>& items) {
    if (search_->text().isEmpty()) paint_suggestions(items);
}

void CatalogPanel::set_search_text_silently(const QString& value) {
    selecting_ = true;
    search_->setText(value);
    selecting_ = false;
}

// Empties the field and makes everything underway for the old text stale. The new generation stops
// a waiting search pause and makes paint_read drop older pages, and the request for "" replaces
// the suggestions. last_q_ is set to match the empty field, so an edit that leaves it blank starts
// no read.
void CatalogPanel::clear_search() {
    set_search_text_silently({});
    request_suggestions("");
    last_q_ = "";
    ++change_gen_;
}

void CatalogPanel::show_error() {
    // The next page read paints over the message, whatever it holds.
    shown_signature_.clear();
    shown_ids_.clear();
    // Both surfaces get the message, so it is there whichever of the two is shown.
    for (QLayout* l : {static_cast<QLayout*>(grid_layout_), static_cast<QLayout*>(list_layout_)}) {
        clear_layout(l);
        auto* box = role_label(tr_key("common.error"), LabelRole::alert, "pos.catalog_error");
        box->setFixedHeight(120);
        box->setAlignment(Qt::AlignCenter);
        l->addWidget(box);
    }
}

// Each item is also put in the cache, because a pick later reports no more than the product's id.
void CatalogPanel::paint_suggestions(const std::vector<Item>& items) {
    suggestions_->clear();
    for (const Item& item : items) {
        remember(item);
        const pos::Suggestion sug = pos::product_suggestion(item);
        auto* entry = new QStandardItem(qs(sug.shown));
        entry->setData(qs(sug.key), KEY_ROLE);
        entry->setEditable(false);
        suggestions_->appendRow(entry);
    }
}

void CatalogPanel::paint_chips(const std::vector<Chip>& chips) {
    // The selected category is part of the signature, so choosing another chip repaints the row
    // even when the categories are the same.
    std::string signature = selected_category_;
    for (const Chip& c : chips) signature += "|" + c.key + ":" + ss(c.label);
    if (signature == chips_signature_) return;  // the same chips are shown
    chips_signature_ = signature;
    clear_layout(chip_layout_);
    for (const Chip& c : chips) {
        auto* chip = new QPushButton(c.label);
        chip->setObjectName(qs("pos.chip." + c.key));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setMinimumHeight(32);
        chip->setProperty("selected", c.key == selected_category_);
        set_role(chip, "chip");
        const std::string chosen = c.key;
        // The choice takes effect before the signal goes out. A page still being read for the
        // former category no longer matches selected_category_ and will not be painted, and the
        // new one starts from its first row.
        connect(chip, &QPushButton::clicked, this, [this, chosen] {
            selected_category_ = chosen;
            offset_ = 0;
            emit category_chosen();
        });
        chip_layout_->addWidget(chip);
    }
    chip_layout_->addStretch(1);
}

// Builds one product as a grid tile or, with `row` set, as a line of the compact list. The click
// carries the id alone and goes through a guarded pointer, so a card that outlives the panel does
// nothing. A row names a missing category, where a tile leaves the label out.
QWidget* CatalogPanel::product_tile(const Item& item, const QString& price, bool row) {
    const std::int64_t id = item.id;
    QPointer<CatalogPanel> self(this);
    auto* card = new ClickCard([self, id] {
        if (self) emit self->product_picked(id);
    });
    card->setObjectName(QString("pos.tile.%1").arg(id));
    card->setProperty("product_id", QVariant::fromValue<qlonglong>(id));
    card->setProperty("role", "card");
    const QString image = qs(image_file(item.image_path));
    auto name_label = [&](QWidget* parent) {
        auto* name = role_label(qs(item.name), LabelRole::strong, {}, parent);
        name->setWordWrap(true);
        // Room for two lines of text plus 2 pixels, so a long name cannot push the price off a
        // tile of fixed height.
        name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
        return name;
    };
    auto muted_label = [&](const QString& text_value, QWidget* parent) {
        auto* l = new ElidedLabel(text_value, parent);
        set_role(l, "muted");
        return l;
    };
    auto price_label = [&](QWidget* parent) { return role_label(price, LabelRole::price, "pos.tile.price", parent); };
    if (!row) {
        card->setFixedSize(compact_ ? 170 : 150, compact_ ? 189 : 176);
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(8, 8, 8, 8);
        column->setSpacing(4);
        column->addWidget(new ProductImage(image, QSize(120, 72), card), 0, Qt::AlignHCenter);
        column->addWidget(name_label(card));
        if (!item.category_name.empty()) column->addWidget(muted_label(qs(item.category_name), card));
        column->addStretch(1);
        column->addWidget(price_label(card));
    } else {
        auto* line = new QHBoxLayout(card);
        line->setContentsMargins(8, 8, 8, 8);
        line->setSpacing(10);
        line->addWidget(new ProductImage(image, QSize(56, 56), card));
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        column->addWidget(name_label(card));
        column->addWidget(
            muted_label(item.category_name.empty() ? tr_key("pos.uncategorized") : qs(item.category_name), card));
        column->addWidget(price_label(card));
        line->addLayout(column, 1);
    }
    return card;
}

// Shows a page, either in place of the current one or, with `append`, below it. The cache, offset_
// and has_more_ are brought up to date before the early return, since they must follow the read
// even when nothing has to be redrawn.
void CatalogPanel::paint_page(const PageRead& page, const std::string& q, bool append) {
    for (const Item& item : page.cart_items) remember(item);
    for (const Item& item : page.items) remember(item);
    has_more_ = page.has_more;
    offset_ = page.next_offset;
    // The signature gathers what the tiles show along with the layout, category and query. A
    // changed price or picture alone is therefore enough for a repaint.
    std::string signature = (compact_ ? "c|" : "d|") + selected_category_ + "|" + q + "|" +
                            (has_more_ ? "more|" : "end|");
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        const Item& it = page.items[i];
        signature += std::to_string(it.id) + ":" + it.name + ":" + ss(page.prices[i]) + ":" + it.category_name + ":" +
                     it.image_path + ";";
    }
    if (!append && signature == shown_signature_) return;  // the same page is already shown

    QLayout* surface = compact_ ? static_cast<QLayout*>(list_layout_) : static_cast<QLayout*>(grid_layout_);
    // The hidden surface is emptied, so tiles from before a layout change do not linger in it.
    clear_layout(compact_ ? static_cast<QLayout*>(grid_layout_) : static_cast<QLayout*>(list_layout_));
    grid_scroll_->setVisible(!compact_);
    list_scroll_->setVisible(compact_);
    if (!append) {
        clear_layout(surface);
        shown_ids_.clear();
    } else {
        // The old "load more" button goes before the new tiles are added, or it would end up among
        // them. Deleting the layout item leaves the widget alive; the widget is deleted later
        // because this call may stem from its own click.
        for (int i = surface->count() - 1; i >= 0; --i) {
            QWidget* w = surface->itemAt(i)->widget();
            if (w && w->objectName() == "pos.load_more") {
                delete surface->takeAt(i);
                w->hide();
                w->deleteLater();
            }
        }
    }
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        surface->addWidget(product_tile(page.items[i], page.prices[i], compact_));
        shown_ids_.push_back(page.items[i].id);
    }
    if (has_more_) {
        auto* more = button(tr_key("pos.load_more"), "pos.load_more", ButtonRole::text);
        const QString page_q = qs(q);
        connect(more, &QPushButton::clicked, this, [this, page_q] { emit more_requested(page_q); });
        if (compact_) {
            list_layout_->addWidget(more, 0, Qt::AlignHCenter);
        } else {
            grid_layout_->addWidget(more);
        }
    }
    // After an append the surface holds more than one page, which no signature describes. An empty
    // one matches no page, so the next plain read repaints even if it brings the same first page
    // again.
    shown_signature_ = append ? std::string() : signature;
}

// ---------------------------------------------------------------------------------------------
// Typing, picking and the reads off the loop

void CatalogPanel::on_text_edited(const QString& value) {
    // The field completes each key against the list it holds: with the list closed it holds
    // nothing until the typing pauses, so the keys of a scan never open it.
    if (!completer_->popup()->isVisible()) suggestions_->removeRows(0, suggestions_->rowCount());
    // Each key starts the pause over, so the list waits until 150 ms have passed without one.
    suggestion_pause_->start();
    if (selecting_) return;
    const std::string q = text::trimmed(ss(value));
    if (last_q_ && q == *last_q_) return;
    last_q_ = q;
    // The suggestions follow every keystroke, read off the loop: a slow server slows the list,
    // never the typing.
    request_suggestions(q);
    // Each edit takes a new number and its timer fires only if that number is still the latest.
    // Typing "mi" as 5 and "mil" as 6 within 350 ms lets timer 5 find 6 and stay silent, so a
    // single search goes out, for "mil".
    const int gen = ++change_gen_;
    QPointer<CatalogPanel> self(this);
    const QString typed = qs(q);
    run_later(this, [self, gen, typed] {
        if (self && gen == self->change_gen_) emit self->search_paused(typed);
    }, pos::SEARCH_DEBOUNCE_MS);
}

// Runs a read through offload_ when one is set, and otherwise at once on the calling thread. In
// the second case the callbacks have already run when this returns, so callers must set their
// flags beforehand. An exception from the read goes to `failed`; one thrown while painting is
// passed on to the caller.
void CatalogPanel::run(std::function<Read()> read, std::function<void(Read)> paint,
                       std::function<void(std::exception_ptr)> failed) {
    if (offload_) {
        offload_(std::move(read), std::move(paint), std::move(failed));
        return;
    }
    std::optional<Read> r;
    try {
        r = read();
    } catch (...) {
        if (failed) failed(std::current_exception());
        return;
    }
    if (paint) paint(std::move(*r));
}

void CatalogPanel::request_suggestions(const std::string& q) {
    wanted_suggestions_ = q;
    // One read at a time: keystrokes typed meanwhile only move the text wanted next.
    if (!suggestions_in_flight_) start_suggestions();
}

// Reads the list for the text wanted last. If "m" is being read while "mi" and "mil" are typed,
// its result is discarded and the next read is for "mil"; "mi" is never asked for.
void CatalogPanel::start_suggestions() {
    if (!wanted_suggestions_ || !state_.user) return;
    const std::string q = *wanted_suggestions_;
    const std::int64_t org = state_.user->organization_id;
    // Set before run, whose callbacks may clear it within that very call.
    suggestions_in_flight_ = true;
    QPointer<CatalogPanel> self(this);
    run(
        [org, q] {
            return db::session_scope(
                [&](db::Session& s) {
                    Read r;
                    r.query = q;
                    r.suggestions = read_suggestions(s, org, q);
                    return r;
                },
                db::Access::read);
        },
        [self](Read r) {
            if (!self) return;
            self->suggestions_in_flight_ = false;
            if (self->wanted_suggestions_ && *self->wanted_suggestions_ == r.query) {
                // Both the flag and the wanted text are cleared before the list is asked to show,
                // because show_suggestions_when_paused declines while either is set.
                self->wanted_suggestions_.reset();
                self->paint_suggestions(*r.suggestions);
                self->search_->update();
                self->show_suggestions_when_paused();
            } else {
                self->start_suggestions();  // newer text came meanwhile: its list wins
            }
        },
        [self, q](std::exception_ptr error) {
            if (!self) return;
            self->suggestions_in_flight_ = false;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log()->warn("suggestions not read: {}", e.what());
            } catch (...) {
                log()->warn("suggestions not read");
            }
            // A text whose read failed is forgotten, so a server that is down is not asked for it
            // over and over. Newer text typed meanwhile is still read.
            if (self->wanted_suggestions_ && *self->wanted_suggestions_ == q) self->wanted_suggestions_.reset();
            self->start_suggestions();
        });
}

// Called both when the typing pause ends and when a read arrives, so whichever comes last opens
// the list.
void CatalogPanel::show_suggestions_when_paused() {
    if (suggestion_pause_->isActive() || wanted_suggestions_ || suggestions_in_flight_) return;
    QAbstractItemView* list = completer_->popup();
    // Text that is selected in full is a code submit_text has just sent or one that found no
    // product, and the list must not open over it. Nor does it open over an empty field or one
    // without the focus.
    if (list->isVisible() || !search_->hasFocus() || query().empty() || search_->selectedText() == search_->text())
        return;
    completer_->setCompletionPrefix(search_->text());
    completer_->complete();
}

// Takes the field's text as a code, whether typed or scanned. Enter on an empty field is reported
// through `submitted` and starts no read.
void CatalogPanel::submit_text() {
    suggestion_pause_->stop();
    const std::string code = query();
    if (code.empty()) {
        emit submitted();
        return;
    }
    // Newer than the typing pause and any page read on its way: neither takes this code.
    ++change_gen_;
    // Selected, the text stays the filter shown while it is resolved, and the next scan's first
    // key replaces it instead of being appended.
    search_->selectAll();
    // The edit count is stored with the code, so the answer can tell whether the field was typed
    // in since.
    pending_scans_.push_back({code, edits_});
    pump_scans();
}

// Resolves the queued codes one after the other, so products are reported in the order they were
// scanned even when the server is slow. The code being read stays at the front until its answer
// has been handled. With A and B queued, B is not read before A has been reported.
void CatalogPanel::pump_scans() {
    if (scan_in_flight_ || pending_scans_.empty() || !state_.user) return;
    const std::string code = pending_scans_.front().code;
    const int edits = pending_scans_.front().edits;
    // Taken when the read starts and not when the code was queued, so it carries the category and
    // cart as they are by then.
    const ReadInput in = read_input(false);
    scan_in_flight_ = true;
    QPointer<CatalogPanel> self(this);
    // Must run at the end of both outcomes. Without it scan_in_flight_ would stay set and no later
    // code would be read.
    auto next = [self] {
        if (!self) return;
        self->scan_in_flight_ = false;
        if (!self->pending_scans_.empty()) self->pending_scans_.pop_front();
        self->pump_scans();
    };
    run(
        [in, code] {
            return db::session_scope(
                [&](db::Session& s) {
                    Read r;
                    r.category = in.category;
                    r.scanned = read_scan(s, in.org, code);
                    // A code that names a product is read with an empty query, so the page that
                    // comes with it is unfiltered; otherwise the code serves as search text.
                    r.query = r.scanned ? std::string() : code;
                    r.page = read_page(s, in, r.query);
                    if (r.scanned) r.expiry_policy = read_expiry_policy(s);
                    return r;
                },
                db::Access::read);
        },
        [self, code, edits, next](Read r) {
            if (!self) return;
            // The field still shows this code unless the cashier typed on (the next scan, which
            // may be the same code again, its Enter still to come).
            const bool field_unchanged = self->edits_ == edits && self->query() == code;
            // Another chip may have been chosen during the read, and then the page belongs to the
            // wrong category.
            const bool page_current = r.category == self->selected_category_;
            // The scan is reported whatever the field shows by now; just the clearing and the
            // painting depend on it. A second scan begun in the meantime thus keeps its typed
            // characters, and the first product is still reported.
            if (r.scanned) {
                self->remember(r.scanned->first);
                if (field_unchanged) {
                    self->clear_search();
                    if (page_current) self->paint_page(r.page, {}, false);
                }
                emit self->scanned(r.scanned->first, r.scanned->second, qs(r.expiry_policy));
            } else {
                if (field_unchanged) {
                    if (page_current) self->paint_page(r.page, code, false);
                    // Records that the page shown already answers this text, so an edit that
                    // leaves the same trimmed text does not search again.
                    self->last_q_ = code;
                    self->search_->selectAll();
                }
                emit self->scan_missed(qs(code), r.page.items.empty());
            }
            next();
        },
        [self, code, next](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log()->warn("code not resolved: {}", e.what());
            } catch (...) {
                log()->warn("code not resolved");
            }
            // A failed code is reported and then leaves the queue like any other. It is not tried
            // again, and the codes behind it go on.
            if (self) emit self->scan_failed(qs(code), error_text(error));
            next();
        });
}

// Builds the read for a typing pause. It keeps the current generation instead of taking a new one,
// so the next keystroke outdates it. The text may also be a complete code, so it is tried as one
// before it is used as a search.
CatalogPanel::Job CatalogPanel::search_job(const std::string& q) {
    const ReadInput in = read_input(false);
    // Counted when the job is built, not when it runs, so a job that is dropped without paint_read
    // or read_failed would leave the count too high.
    ++in_flight_;
    return {change_gen_, [in, q] {
                return db::session_scope(
                    [&](db::Session& s) {
                        Read r;
                        r.category = in.category;
                        r.scanned = q.empty() ? std::nullopt : read_scan(s, in.org, q);
                        // A code that names a product shows the unfiltered page, as after a scan.
                        r.query = r.scanned ? std::string() : q;
                        r.page = read_page(s, in, r.query);
                        if (r.scanned) r.expiry_policy = read_expiry_policy(s);
                        return r;
                    },
                    db::Access::read);
            }};
}

CatalogPanel::Job CatalogPanel::full_job(const std::string& q, bool append) {
    // The products on the cart become the most recent in the cache before the page's items are put
    // in.
    for (std::int64_t id : cart_ids(state_)) cache_.touch(id);
    const ReadInput in = read_input(append);
    ++in_flight_;
    // A new generation is taken, so reads started earlier can no longer paint over this one. With
    // `append` the text is not tried as a code, since a further page must not report a product as
    // scanned.
    return {++change_gen_, [in, q, append] {
                return db::session_scope(
                    [&](db::Session& s) {
                        Read r;
                        r.append = append;
                        r.category = in.category;
                        r.chips = read_chips(s, in.org);
                        // A code is resolved before any page is read: when it names a product the
                        // page shown is the unfiltered one, so the filtered page would be thrown away.
                        if (!append && !q.empty()) r.scanned = read_scan(s, in.org, q);
                        r.query = r.scanned ? std::string() : q;
                        r.page = read_page(s, in, r.query);
                        r.expiry_policy = read_expiry_policy(s);
                        return r;
                    },
                    db::Access::read);
            }};
}

// Reads the chips, the first page and the suggestions again for the text in the field. Unlike the
// other two jobs it does not try that text as a code, so a refresh cannot report a product as
// scanned.
CatalogPanel::Job CatalogPanel::reread_job() {
    const ReadInput in = read_input(false);
    const std::string q = query();
    ++in_flight_;
    return {++change_gen_, [in, q] {
                return db::session_scope(
                    [&](db::Session& s) {
                        Read r;
                        r.query = q;
                        r.category = in.category;
                        r.chips = read_chips(s, in.org);
                        r.page = read_page(s, in, q);
                        r.suggestions = read_suggestions(s, in.org, q);
                        return r;
                    },
                    db::Access::read);
            }};
}

// Takes the result of a job on the loop, with the generation the job was given.
void CatalogPanel::paint_read(int gen, const Read& r) {
    // Counted down before anything else, since a read that is then dropped has ended too.
    --in_flight_;
    // A newer read, a scan, a keystroke or a pick came first, or another chip was chosen: the
    // newer one is (or will be) shown instead. Only the first chips are taken from such a read,
    // since a scan's read brings none.
    const bool current = gen == change_gen_ && r.category == selected_category_;
    if (r.chips && (current || chips_signature_.empty())) paint_chips(*r.chips);
    if (!current) return;
    if (r.scanned) {
        remember(r.scanned->first);
        // Clearing comes before painting, as after a queued scan, so the unfiltered page stands
        // under an empty field. It also moves the generation on, which outdates any other page
        // still being read.
        clear_search();
        paint_page(r.page, {}, false);
        emit scanned(r.scanned->first, r.scanned->second, qs(r.expiry_policy));
        return;
    }
    paint_page(r.page, r.query, r.append);
    if (r.suggestions) paint_suggestions(*r.suggestions);
    last_q_ = r.query;  // the text the page shown was read for
}

// Ends a job that threw. The page on show stays as it is; the error is logged here, and showing a
// message is left to show_error.
void CatalogPanel::read_failed(std::exception_ptr error) {
    --in_flight_;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log()->warn("catalogue not read: {}", e.what());
    } catch (...) {
        log()->warn("catalogue not read");
    }
}

// Picks by position in the current suggestions, with the same effect as a pick from the list. A
// row outside them is ignored.
void CatalogPanel::pick_suggestion(int row) {
    if (row < 0 || row >= suggestions_->rowCount()) return;
    on_select(suggestions_->item(row)->data(KEY_ROLE).toString());
}

// Handles a picked suggestion by its key. busy_ turns away a second pick that arrives while the
// field is being cleared, and it is released even if clearing throws. A key without an id still
// clears the search but reports no product.
void CatalogPanel::on_select(const QString& key) {
    if (busy_ || key.isEmpty()) return;
    const std::optional<std::int64_t> id = pos::parse_key_id(ss(key));
    busy_ = true;
    try {
        // A refresh waiting for the typing pause would otherwise run with the text typed before
        // the pick and add the product a second time; the catalogue keeps the page it shows.
        clear_search();
    } catch (...) {
        busy_ = false;
        throw;
    }
    busy_ = false;
    // Sent once busy_ is released, so a pick made while this signal is handled is not turned away.
    if (id) emit product_picked(*id);
}


}  // namespace tavrin::ui::views
