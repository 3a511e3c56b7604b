#include "tavrin/ui/views/pos_view.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/printing.hpp"
#include "tavrin/services/products.hpp"
#include "tavrin/services/qty.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/services/shifts.hpp"
#include "tavrin/services/stock.hpp"
#include "tavrin/services/taxes.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/text.hpp"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::ui::views {

using namespace components;
using services::sales::CartLine;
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

std::string image_file(const std::string& stored) {
    if (stored.empty()) return {};
    try {
        if (auto path = services::products::resolve_image_path(stored)) return path->string();
    } catch (...) {
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building

PosView::PosView(Page* page, AppState& state, SubpageHost* host, QWidget* parent)
    : QWidget(parent), Screen(this), page_(page), state_(state), pos_host_(host) {
    setObjectName("pos");
    setProperty(components::DEFAULT_FOCUS_PROPERTY, "pos.search");  // a scan needs no click
    walk_in_name_ = ss(tr_key("pos.walk_in"));
    build();
    // A product, barcode or category edited anywhere (the back office, a sync) shows here.
    watch_tables({"products", "product_barcodes", "categories"});
}

void PosView::read_and_paint() {
    if (ui_lock_) {
        run_later(
            this, [this] { refresh(); }, 50);  // a refresh of its own is running: after it
        return;
    }
    const std::string q = text::trimmed(ss(product_ac_->text()));
    db::session_scope(
        [&](db::Session& s) {
            refresh_chips(s);
            assign_catalog_controls(s, load_catalog(s, q, false), q, false);
            refresh_product_suggestions(s, q);
        },
        db::Access::read);
    ++product_change_gen_;
    if (page_) page_->request_repaint();
}

QWidget* PosView::default_focus() const { return product_ac_; }

void PosView::build() {
    root_layout_ = new QVBoxLayout(this);
    root_layout_->setContentsMargins(0, 0, 0, 0);
    root_layout_->setSpacing(0);

    // 1. The search field.
    product_ac_ = new QLineEdit(this);
    product_ac_->setObjectName("pos.search");
    product_ac_->setMinimumHeight(40);
    product_ac_->setPlaceholderText(tr_key("pos.barcode_hint"));
    set_tip(product_ac_, tr_key("pos.barcode_hint"));
    product_model_ = new QStandardItemModel(this);
    product_completer_ = new QCompleter(product_model_, this);
    product_completer_->setObjectName("pos.search.completer");
    product_completer_->setCompletionRole(KEY_ROLE);
    product_completer_->setFilterMode(Qt::MatchContains);
    product_completer_->setCaseSensitivity(Qt::CaseInsensitive);
    product_completer_->setMaxVisibleItems(6);  // about 220 pixels
    product_ac_->setCompleter(product_completer_);

    // 2-4. Catalogue, cart, chips and banner.
    catalog_panel_ = build_catalog_panel();
    title_block_ = build_title_block();
    cart_panel_ = build_cart_panel();
    header_buttons_ = build_header_buttons();
    compact_toolbar_ = build_compact_toolbar();

    // 6. The default tax and the active taxes.
    const domain::SessionUser user = *state_.user;
    db::session_scope([&](db::Session& s) {
        services::taxes::ensure_default_tax(s, user.organization_id);
        for (const db::Record& tax : services::taxes::list_taxes(s, user.organization_id, true)) {
            tax_choices_.push_back({tax.id(), tax.get_opt_text("name").value_or(""), tax.get_decimal("rate").to_string()});
        }
    });

    // 7. Customers.
    db::session_scope([&](db::Session& s) {
        refresh_customer_suggestions(s, "");
        last_customer_q_ = "";
        restore_cart_customer(s);
    });
    connect(customer_ac_, &QLineEdit::textEdited, this,
            [this](const QString& value) { guarded(this, [this, value] { on_customer_change(value); })(); });
    connect(customer_completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this,
            [this](const QModelIndex& index) {
                const QString shown = index.data(Qt::DisplayRole).toString();
                const QString key = index.data(KEY_ROLE).toString();
                guarded(this, [this, shown, key] { on_customer_select(shown, key); })();
            });

    // 8. The display device cache, so every snapshot knows about the pole without reading settings.
    try {
        const auto cfg = db::session_scope([](db::Session& s) { return services::printing::get_display_config(s); },
                                           db::Access::read);
        services::customer_display_bus::write_display_device_cache(cfg.enabled, cfg.mode, cfg.port, cfg.baudrate,
                                                                   cfg.format.empty() ? "numeric" : cfg.format);
    } catch (const std::exception& e) {
        log()->warn("display device cache not written: {}", e.what());
    }

    // 9. Product suggestions and handlers.
    db::session_scope([&](db::Session& s) { refresh_product_suggestions(s, ""); }, db::Access::read);
    last_product_q_ = "";
    connect(product_ac_, &QLineEdit::textEdited, this,
            [this](const QString& value) { guarded(this, [this, value] { on_product_change(value); })(); });
    connect(product_ac_, &QLineEdit::returnPressed, this, [this] {
        // A scanner ends its code with Enter: resolve it now instead of after the pause (Enter on
        // a highlighted suggestion is taken by the suggestion list and never arrives here).
        guarded(this, [this] { refresh_all(); })();
    });
    connect(product_completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this,
            [this](const QModelIndex& index) {
                const QString key = index.data(KEY_ROLE).toString();
                guarded(this, [this, key] { on_product_select(key); })();
            });

    // 10. Keys.
    if (page_) {
        QPointer<PosView> self(this);
        page_->set_key_handler([self](QKeyEvent* event) { return self && self->handle_key(event); });
    }

    // 11. First paint.
    set_pos_layout(false);
    try {
        refresh_all(QString());
    } catch (const std::exception& e) {
        log()->error("POS catalog initial load failed: {}", e.what());
        for (QLayout* l : {static_cast<QLayout*>(grid_layout_), static_cast<QLayout*>(list_layout_)}) {
            clear_layout(l);
            auto* box = plain_label(tr_key("common.error"), nullptr, "pos.catalog_error");
            box->setFixedHeight(120);
            box->setAlignment(Qt::AlignCenter);
            box->setProperty("role", "alert");
            if (l == grid_layout_) {
                grid_layout_->addWidget(box, 0, 0);
            } else {
                list_layout_->addWidget(box);
            }
        }
        ui_lock_ = false;
    }

    // 12. Resize.
    if (page_) {
        QPointer<PosView> self(this);
        page_->set_resize_handler([self] {
            if (self) guarded(self, [self] { self->apply_pos_layout(); })();
        });
    }
}

QWidget* PosView::build_title_block() {
    auto* block = new QWidget;
    block->setObjectName("pos.title_block");
    auto* row = new FlowLayout(block, 12, 8);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(section_title(tr_key("pos.title"), block));
    shift_banner_ = plain_label({}, block, "pos.shift_banner");
    shift_banner_->hide();
    row->addWidget(shift_banner_);
    return block;
}

QWidget* PosView::build_catalog_panel() {
    const theme::Tokens t = tokens();
    auto* panel = new QFrame;
    panel->setObjectName("pos.catalog_panel");
    panel->setProperty("role", "panel");
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    auto* search_row = new QHBoxLayout;
    search_row->setSpacing(6);
    search_row->addWidget(product_ac_, 1);
    auto* search_button = icon_button("search", t.primary, tr_key("pos.barcode_hint"), panel, 24, "?");
    search_button->setObjectName("pos.search_button");
    connect(search_button, &QToolButton::clicked, this, [this] { guarded(this, [this] { refresh_all(); })(); });
    search_row->addWidget(search_button);
    column->addLayout(search_row);

    auto* chips_scroll = new QScrollArea(panel);
    chips_scroll->setObjectName("pos.chips");
    chips_scroll->setFrameShape(QFrame::NoFrame);
    chips_scroll->setWidgetResizable(true);
    chips_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chips_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    chips_scroll->horizontalScrollBar()->setFixedHeight(14);
    chips_scroll->setFixedHeight(52);
    chip_row_ = new QWidget;
    chip_layout_ = new QHBoxLayout(chip_row_);
    chip_layout_->setContentsMargins(0, 0, 0, 0);
    chip_layout_->setSpacing(8);
    chips_scroll->setWidget(chip_row_);
    column->addWidget(chips_scroll);

    auto* caption_row = new QHBoxLayout;
    auto* caption = plain_label(tr_key("pos.catalog"), panel);
    caption->setProperty("role", "muted");
    caption_row->addWidget(caption, 1);
    auto scroll_by = [this](int delta) { page_scroll(compact() ? list_scroll_ : grid_scroll_, delta); };
    auto* up = icon_button("keyboard_arrow_up", t.ink, tr_key("pos.scroll_up"), panel, 22, "^");
    up->setObjectName("pos.catalog_up");
    connect(up, &QToolButton::clicked, this, [scroll_by] { scroll_by(-pos::PAGE_SCROLL_DELTA); });
    auto* down = icon_button("keyboard_arrow_down", t.ink, tr_key("pos.scroll_down"), panel, 22, "v");
    down->setObjectName("pos.catalog_down");
    connect(down, &QToolButton::clicked, this, [scroll_by] { scroll_by(pos::PAGE_SCROLL_DELTA); });
    caption_row->addWidget(up);
    caption_row->addWidget(down);
    column->addLayout(caption_row);

    auto make_scroll = [&](const char* name, QWidget*& inner) {
        auto* area = new QScrollArea(panel);
        area->setObjectName(name);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidgetResizable(true);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        touch_scroll(area);
        inner = new QWidget;
        inner->setObjectName(QString(name) + ".content");
        area->setWidget(inner);
        return area;
    };
    grid_scroll_ = make_scroll("pos.grid", grid_);
    grid_layout_ = new QGridLayout(grid_);
    grid_layout_->setContentsMargins(scroll_content_padding(0));
    grid_layout_->setSpacing(8);
    grid_layout_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    column->addWidget(grid_scroll_, 1);
    list_scroll_ = make_scroll("pos.list", list_);
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(scroll_content_padding(0));
    list_layout_->setSpacing(8);
    list_layout_->setAlignment(Qt::AlignTop);
    list_scroll_->hide();
    column->addWidget(list_scroll_, 1);
    return panel;
}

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

void PosView::apply_pos_layout() { set_pos_layout(true); }

void PosView::set_pos_layout(bool repaint) {
    const int width = page_ ? page_->logical_width() : 0;
    const bool compact_now = pos::use_compact_pos(width, is_mobile_platform(page_));
    if (layout_state_ && *layout_state_ == compact_now) return;
    const bool had_layout = layout_state_.has_value();
    layout_state_ = compact_now;

    // Taken out of the old container before it goes, but kept as (hidden) children: the part
    // the new layout leaves out must still be owned, or it outlives the view as a window.
    for (QWidget* w : {title_block_, header_buttons_, compact_toolbar_, catalog_panel_, cart_panel_}) {
        w->setParent(this);
    }
    if (layout_container_) {
        layout_container_->hide();
        layout_container_->deleteLater();
    }

    if (compact_now) {
        grid_scroll_->hide();
        grid_scroll_->setFixedHeight(320);
        list_scroll_->setFixedHeight(320);
        list_scroll_->show();
        cart_stack_->setFixedHeight(220);
        catalog_panel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        cart_panel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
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
        grid_scroll_->setMinimumHeight(0);
        grid_scroll_->setMaximumHeight(QWIDGETSIZE_MAX);
        list_scroll_->hide();
        grid_scroll_->show();
        cart_stack_->setMinimumHeight(0);
        cart_stack_->setMaximumHeight(QWIDGETSIZE_MAX);
        catalog_panel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        cart_panel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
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
        body->addWidget(catalog_panel_, 3);
        body->addWidget(cart_panel_, 2);
        column->addLayout(body, 1);
        header_buttons_->show();
        compact_toolbar_->hide();
        layout_container_ = box;
    }
    root_layout_->addWidget(layout_container_);
    layout_container_->show();
    for (QWidget* w : {title_block_, catalog_panel_, cart_panel_}) w->show();
    shown_signature_.clear();  // the surface changes: tiles become rows or back
    if (repaint && page_) page_->request_repaint();
    if (had_layout) refresh_all();
}

// ---------------------------------------------------------------------------------------------
// Catalogue

std::set<std::int64_t> PosView::cart_product_ids() const {
    std::set<std::int64_t> ids;
    for (const CartLine& l : state_.cart.lines) ids.insert(l.product_id);
    return ids;
}

void PosView::catalog_put(const Item& item) { catalog_.put(item, cart_product_ids()); }

std::vector<pos::CatalogItem> PosView::load_catalog(db::Session& s, const std::string& q, bool append) {
    const domain::SessionUser& user = *state_.user;
    services::products::ProductQuery query;
    query.query = q;
    if (selected_category_ == "none") {
        query.uncategorized_only = true;
    } else if (selected_category_ != "all") {
        query.category_id = std::stoll(selected_category_);
    }
    if (!append) catalog_offset_ = 0;
    query.active_only = true;
    query.limit = pos::CATALOG_PAGE_SIZE + 1;
    query.offset = catalog_offset_;
    auto rows = services::products::list_products(s, user.organization_id, query);
    catalog_has_more_ = static_cast<int>(rows.size()) > pos::CATALOG_PAGE_SIZE;
    if (catalog_has_more_) rows.resize(pos::CATALOG_PAGE_SIZE);
    catalog_offset_ += static_cast<std::int64_t>(rows.size());

    for (std::int64_t id : cart_product_ids()) {
        if (catalog_.touch(id)) continue;
        if (auto p = services::products::get_product(s, user.organization_id, id)) {
            catalog_put(pos::product_to_catalog_item(p->product, p->category));
        }
    }
    std::vector<Item> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        Item item = pos::product_to_catalog_item(row.product, row.category);
        catalog_put(item);
        items.push_back(std::move(item));
    }
    return items;
}

QWidget* PosView::product_tile(db::Session& s, const Item& item, bool row) {
    const theme::Tokens t = tokens();
    const std::int64_t id = item.id;
    auto* card = new ClickCard([this, id] { add_from_catalog(id); });
    card->setObjectName(QString("pos.tile.%1").arg(id));
    card->setProperty("product_id", QVariant::fromValue<qlonglong>(id));
    card->setProperty("role", "card");
    QString price = qs(services::currency::format_amount(s, item.sell_price_minor, item.currency_code, state_.language));
    if (item.sold_by == "weight") price += tr_key("pos.per_kg");
    const QString image = qs(image_file(item.image_path));
    auto name_label = [&](QWidget* parent) {
        auto* name = plain_label(qs(item.name), parent);
        name->setWordWrap(true);
        name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
        name->setProperty("role", "strong");
        return name;
    };
    auto muted_label = [&](const QString& text_value, QWidget* parent) {
        auto* l = new ElidedLabel(text_value, parent);
        l->setProperty("role", "muted");
        return l;
    };
    auto price_label = [&](QWidget* parent) {
        auto* l = plain_label(price, parent, "pos.tile.price");
        l->setStyleSheet(QString("color: %1; font-weight: bold; border: none; background: transparent;").arg(css(t.primary)));
        return l;
    };
    if (!row) {
        const bool compact_now = compact();
        card->setFixedSize(compact_now ? 170 : 150, compact_now ? 189 : 176);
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

void PosView::assign_catalog_controls(db::Session& s, const std::vector<Item>& items, const std::string& q, bool append) {
    const bool compact_now = compact();
    std::string signature = (compact_now ? "c|" : "d|") + selected_category_ + "|" + q + "|" +
                            (catalog_has_more_ ? "more|" : "end|");
    for (const Item& it : items) {
        signature += std::to_string(it.id) + ":" + it.name + ":" + std::to_string(it.sell_price_minor) + ":" +
                     it.category_name + ":" + it.image_path + ";";
    }
    if (!append && signature == shown_signature_) return;  // the same page is already shown

    auto* other = compact_now ? static_cast<QLayout*>(grid_layout_) : static_cast<QLayout*>(list_layout_);
    clear_layout(other);
    grid_scroll_->setVisible(!compact_now);
    list_scroll_->setVisible(compact_now);

    auto remove_load_more = [](QLayout* l) {
        for (int i = l->count() - 1; i >= 0; --i) {
            QWidget* w = l->itemAt(i)->widget();
            if (w && w->objectName() == "pos.load_more") {
                delete l->takeAt(i);
                w->hide();
                w->deleteLater();
            }
        }
    };
    if (!append) {
        clear_layout(compact_now ? static_cast<QLayout*>(list_layout_) : static_cast<QLayout*>(grid_layout_));
        shown_ids_.clear();
    } else {
        remove_load_more(compact_now ? static_cast<QLayout*>(list_layout_) : static_cast<QLayout*>(grid_layout_));
    }
    const int per_run = compact_now ? 2 : 4;
    for (const Item& item : items) {
        QWidget* tile = product_tile(s, item, compact_now);
        if (compact_now) {
            list_layout_->addWidget(tile);
        } else {
            const int n = static_cast<int>(shown_ids_.size());
            grid_layout_->addWidget(tile, n / per_run, n % per_run);
        }
        shown_ids_.push_back(item.id);
    }
    if (catalog_has_more_) {
        auto* more = button(tr_key("pos.load_more"), "pos.load_more", ButtonRole::text);
        const QString page_q = qs(q);
        connect(more, &QPushButton::clicked, this,
                [this, page_q] { guarded(this, [this, page_q] { refresh_all(page_q, true); })(); });
        if (compact_now) {
            list_layout_->addWidget(more, 0, Qt::AlignHCenter);
        } else {
            const int rows = (static_cast<int>(shown_ids_.size()) + per_run - 1) / per_run;
            grid_layout_->addWidget(more, rows, 0, 1, per_run, Qt::AlignHCenter);
        }
    }
    shown_signature_ = append ? std::string() : signature;
}

std::vector<std::int64_t> PosView::shown_product_ids() const { return shown_ids_; }

void PosView::refresh_chips(db::Session& s) {
    const theme::Tokens t = tokens();
    std::vector<std::pair<std::string, QString>> chips;
    chips.emplace_back("all", tr_key("pos.all_categories"));
    for (const db::Record& c : services::products::list_categories(s, state_.user->organization_id)) {
        chips.emplace_back(std::to_string(c.id()), qs(c.get_opt_text("name").value_or("")));
    }
    chips.emplace_back("none", tr_key("pos.uncategorized"));
    std::string signature = selected_category_;
    for (const auto& [key, label] : chips) signature += "|" + key + ":" + ss(label);
    if (signature == chips_signature_) return;  // the same chips are shown
    chips_signature_ = signature;
    clear_layout(chip_layout_);
    for (const auto& [key, label] : chips) {
        auto* chip = new QPushButton(label);
        chip->setObjectName(qs("pos.chip." + key));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setMinimumHeight(32);
        const bool selected = key == selected_category_;
        chip->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 16px;"
                                    " padding: 4px 14px; %3 }")
                                .arg(css(selected ? t.primary : t.surface_alt), selected ? "#FFFFFF" : css(t.ink),
                                     selected ? "font-weight: 600;" : ""));
        const std::string chosen = key;
        connect(chip, &QPushButton::clicked, this, [this, chosen] {
            guarded(this, [this, chosen] {
                selected_category_ = chosen;
                catalog_offset_ = 0;
                refresh_all();
            })();
        });
        chip_layout_->addWidget(chip);
    }
    chip_layout_->addStretch(1);
}

void PosView::refresh_shift_banner(db::Session& s) {
    const theme::Tokens t = tokens();
    const bool open = services::shifts::get_open_shift(s, *state_.user).has_value();
    if (banner_state_ == (open ? "open" : "closed")) return;
    banner_state_ = open ? "open" : "closed";
    if (open) {
        shift_banner_->setText(tr_key("shifts.title") + ": " + tr_key("common.active"));
        shift_banner_->setStyleSheet(QString("color: %1; background: %2; border-radius: 8px; padding: 4px 10px;")
                                         .arg(css(t.success), css(t.success_bg)));
    } else {
        shift_banner_->setText(tr_key("pos.no_open_shift"));
        shift_banner_->setStyleSheet(QString("color: %1; background: %2; border-radius: 8px; padding: 4px 10px;")
                                         .arg(css(t.danger), css(t.danger_bg)));
    }
    shift_banner_->setProperty("open", open);
    shift_banner_->show();
}

// ---------------------------------------------------------------------------------------------
// Search and scanning

void PosView::refresh_product_suggestions(db::Session& s, const std::string& q) {
    services::products::ProductQuery query;
    query.query = q;
    query.active_only = true;
    query.limit = pos::PRODUCT_SUGGESTION_LIMIT;
    auto rows = services::products::list_products(s, state_.user->organization_id, query);
    product_model_->clear();
    for (const auto& row : rows) {
        Item item = pos::product_to_catalog_item(row.product, row.category);
        catalog_put(item);
        const pos::Suggestion sug = pos::product_suggestion(item);
        auto* entry = new QStandardItem(qs(sug.shown));
        entry->setData(qs(sug.key), KEY_ROLE);
        entry->setEditable(false);
        product_model_->appendRow(entry);
    }
}

void PosView::set_search_text_silently(const QString& value) {
    selecting_product_ = true;
    product_ac_->setText(value);
    selecting_product_ = false;
}

void PosView::on_product_change(const QString& value) {
    if (selecting_product_ || ui_lock_) return;
    const std::string q = text::trimmed(ss(value));
    if (last_product_q_ && q == *last_product_q_) return;
    last_product_q_ = q;
    ui_lock_ = true;
    try {
        db::session_scope([&](db::Session& s) { refresh_product_suggestions(s, q); }, db::Access::read);
        product_ac_->update();
    } catch (...) {
        ui_lock_ = false;
        throw;
    }
    ui_lock_ = false;
    const int gen = ++product_change_gen_;
    const QString typed = qs(q);
    run_later(this, [this, gen, typed] {
        if (gen != product_change_gen_) return;
        guarded(this, [this, typed] { refresh_all(typed); })();
    }, pos::SEARCH_DEBOUNCE_MS);
}

void PosView::pick_product_suggestion(int row) {
    if (row < 0 || row >= product_model_->rowCount()) return;
    on_product_select(product_model_->item(row)->data(KEY_ROLE).toString());
}

void PosView::on_product_select(const QString& key) {
    if (ui_lock_) return;
    selecting_product_ = true;
    ui_lock_ = true;
    std::optional<std::int64_t> id;
    try {
        if (key.isEmpty()) {
            selecting_product_ = false;
            ui_lock_ = false;
            return;
        }
        id = pos::parse_key_id(ss(key));
        product_ac_->clear();
        last_product_q_ = "";
        // The completer writes its key into the field after this handler: empty it again then.
        QPointer<QLineEdit> field(product_ac_);
        run_later(this, [this, field] {
            if (!field) return;
            selecting_product_ = true;
            field->clear();
            selecting_product_ = false;
        });
        db::session_scope([&](db::Session& s) { refresh_product_suggestions(s, ""); }, db::Access::read);
        // A refresh already waiting would otherwise run with the text typed before the pick and
        // add the product a second time.
        ++product_change_gen_;
    } catch (...) {
        selecting_product_ = false;
        ui_lock_ = false;
        throw;
    }
    selecting_product_ = false;
    ui_lock_ = false;
    if (id) {
        add_from_catalog(*id);
    } else if (page_) {
        page_->request_repaint();
    }
}

std::optional<std::pair<pos::CatalogItem, std::optional<std::int64_t>>> PosView::resolve_scan(db::Session& s,
                                                                                               const std::string& code) {
    const std::int64_t org = state_.user->organization_id;
    if (auto label = services::qty::parse_gs1_weight_barcode(code)) {
        if (auto p = services::products::find_by_plu_or_item_ref(s, org, label->item_ref)) {
            Item item = pos::product_to_catalog_item(p->product, p->category);
            catalog_put(item);
            return std::pair(item, std::optional<std::int64_t>(label->grams));
        }
    }
    if (auto p = services::products::find_by_barcode(s, org, code)) {
        Item item = pos::product_to_catalog_item(p->product, p->category);
        catalog_put(item);
        return std::pair(item, std::optional<std::int64_t>());
    }
    return std::nullopt;
}

void PosView::sync_expiry_policy(db::Session& s) {
    auto org = services::settings::get_organization(s);
    std::optional<std::string> stored;
    if (org && org->has("expiry_sale_policy")) stored = org->get_opt_text("expiry_sale_policy");
    expiry_sale_policy_ = pos::normalize_expiry_policy(stored);
}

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

bool PosView::cart_blocked_by_expiry() {
    return db::session_scope(
        [&](db::Session& s) {
            sync_expiry_policy(s);
            if (expiry_sale_policy_ != "block") return false;
            for (const CartLine& line : state_.cart.lines) {
                const Item* item = catalog_.find(line.product_id);
                std::optional<Item> read;
                if (!item) {
                    if (auto p = services::products::get_product(s, state_.user->organization_id, line.product_id)) {
                        read = pos::product_to_catalog_item(p->product, p->category);
                        catalog_put(*read);
                        item = &*read;
                    }
                }
                if (!item) continue;
                services::stock::ExpiryFields fields{item->expiry_date, item->expiry_warn_days};
                if (services::stock::product_expiry_status(fields) == "expired") {
                    const std::string name = item->name.empty() ? line.description : item->name;
                    snack_message(qs(i18n::t("pos.product_expired_blocked", {{"name", name}})), true);
                    return true;
                }
            }
            return false;
        },
        db::Access::read);
}

// ---------------------------------------------------------------------------------------------
// The full refresh

void PosView::refresh_all(std::optional<QString> query, bool append) {
    if (ui_lock_ && !append) return;
    std::string q = text::trimmed(ss(query ? *query : product_ac_->text()));
    ui_lock_ = true;
    bool scan_added = false;
    pending_weight_prompt_.reset();
    auto finish = [&] {
        if (scan_added) set_cart_busy(false);
        ui_lock_ = false;
    };
    try {
        db::session_scope(
            [&](db::Session& s) {
                refresh_shift_banner(s);
                refresh_chips(s);
                sync_expiry_policy(s);
                if (append) {
                    assign_catalog_controls(s, load_catalog(s, q, true), q, true);
                } else {
                    // A code is resolved before any page is read: when it names a product the
                    // page shown is the unfiltered one, so the filtered page would be thrown away.
                    std::vector<Item> items;
                    if (!q.empty()) {
                        if (auto found = resolve_scan(s, q)) {
                            set_search_text_silently({});
                            refresh_product_suggestions(s, "");
                            const Item& item = found->first;
                            if (expiry_allows_add(item)) {
                                if (item.sold_by == "weight" && !found->second) {
                                    pending_weight_prompt_ = item;
                                } else {
                                    set_cart_busy(true);
                                    scan_added = true;
                                    append_cart_line(item, item.sold_by == "weight" ? *found->second : 1);
                                }
                            }
                            q.clear();
                        }
                    }
                    items = load_catalog(s, q, false);
                    assign_catalog_controls(s, items, q, false);
                }
                rebuild_cart(s);
            },
            db::Access::read);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    last_product_q_ = q;
    ++product_change_gen_;
    if (page_) page_->request_repaint();
    if (pending_weight_prompt_) {
        Item item = *pending_weight_prompt_;
        pending_weight_prompt_.reset();
        prompt_weight_and_add(item);
    }
    if (focus_product_id_) scroll_cart_to_focus();
}

// ---------------------------------------------------------------------------------------------
// Customers

void PosView::refresh_customer_suggestions(db::Session& s, const std::string& q) {
    const std::int64_t org = state_.user->organization_id;
    const db::Record walk_in = services::customers::ensure_walk_in(s, org);
    walk_in_name_ = pos::walk_in_label(walk_in.get_opt_text("name").value_or(""));
    customer_model_->clear();
    auto add = [&](const pos::Suggestion& sug) {
        auto* entry = new QStandardItem(qs(sug.shown));
        entry->setData(qs(sug.key), KEY_ROLE);
        entry->setEditable(false);
        customer_model_->appendRow(entry);
    };
    add(pos::walk_in_suggestion(walk_in_name_));
    for (const db::Record& c :
         services::customers::list_customers(s, org, q, false, pos::CUSTOMER_SUGGESTION_LIMIT)) {
        add(pos::customer_suggestion(c.get_opt_text("name").value_or(""), c.get_opt_text("phone").value_or(""),
                                     c.get_opt_text("email").value_or(""), c.id()));
    }
}

void PosView::show_customer_line(const std::string& name) {
    customer_selected_->setText(qs(i18n::t("pos.customer_selected", {{"name", name}})));
}

void PosView::restore_cart_customer(db::Session& s) {
    if (state_.cart.customer_id) {
        const auto row = services::customers::get_customer(s, state_.user->organization_id, *state_.cart.customer_id);
        if (row && !row->get_bool("is_walk_in")) {
            const std::string name = row->get_opt_text("name").value_or("");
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

void PosView::on_customer_change(const QString& value) {
    if (selecting_customer_ || ui_lock_) return;
    const std::string q = text::trimmed(ss(value));
    if (last_customer_q_ && q == *last_customer_q_) return;
    last_customer_q_ = q;
    ui_lock_ = true;
    try {
        db::session_scope([&](db::Session& s) { refresh_customer_suggestions(s, q); });
        if (q.empty()) {
            state_.cart.customer_id.reset();
            show_customer_line(walk_in_name_);
        }
    } catch (...) {
        ui_lock_ = false;
        throw;
    }
    if (page_) page_->request_repaint();
    ui_lock_ = false;
}

void PosView::pick_customer_suggestion(int row) {
    if (row < 0 || row >= customer_model_->rowCount()) return;
    auto* entry = customer_model_->item(row);
    on_customer_select(entry->text(), entry->data(KEY_ROLE).toString());
}

void PosView::on_customer_select(const QString& shown, const QString& key) {
    if (ui_lock_) return;
    selecting_customer_ = true;
    ui_lock_ = true;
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
        if (pos::is_walk_in_key(k)) {
            state_.cart.customer_id.reset();
            name = walk_in_name_;
        } else {
            state_.cart.customer_id = pos::parse_key_id(k);
            const std::string s_shown = ss(shown);
            const auto dot = s_shown.find(" \u00B7 ");
            name = dot == std::string::npos || dot == 0 ? s_shown : s_shown.substr(0, dot);
            field_text = qs(name);
        }
        customer_ac_->setText(field_text);
        // The completer writes its key into the field after this handler: put the name back then.
        QPointer<QLineEdit> field(customer_ac_);
        run_later(this, [this, field, field_text] {
            if (!field) return;
            selecting_customer_ = true;
            field->setText(field_text);
            selecting_customer_ = false;
        });
        show_customer_line(name);
        last_customer_q_ = text::trimmed(ss(field_text));
        db::session_scope([&](db::Session& s) { refresh_customer_suggestions(s, ""); });
        if (page_) page_->request_repaint();
    } catch (...) {
        release();
        throw;
    }
    release();
}

void PosView::reset_customer_to_walk_in() {
    state_.cart.customer_id.reset();
    selecting_customer_ = true;
    customer_ac_->clear();
    selecting_customer_ = false;
    last_customer_q_ = "";
    show_customer_line(walk_in_name_.empty() ? ss(tr_key("pos.walk_in")) : walk_in_name_);
    if (!ui_lock_ && page_) page_->request_repaint();
}

void PosView::snack_message(const QString& message, bool error) { snack(window(), message, error); }

QWidget* build_pos_view(Page* page, AppState& state) {
    auto* host = new SubpageHost;
    host->setObjectName("pos.host");
    auto* view = new PosView(page, state, host);
    host->swap_content(view);
    return host;
}

}  // namespace tavrin::ui::views
