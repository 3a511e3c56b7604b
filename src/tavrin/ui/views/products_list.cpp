#include "tavrin/ui/views/products_list.hpp"

#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <memory>

namespace tavrin::ui::views::products_list {

using components::color;
using components::qs;

namespace {
constexpr int TILE_HEIGHT = 64;
constexpr int GAP = 8;
constexpr int ICON = 22;
constexpr int ICON_BOX = 36;
}  // namespace

ProductListModel::ProductListModel(QObject* parent) : QAbstractListModel(parent) {}

void ProductListModel::reset(PageReader reader) {
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    reader_ = std::move(reader);
    ++generation_;
    loading_ = false;
    complete_ = false;
    pages_read_ = 0;
    endResetModel();
    fetchMore({});
}

int ProductListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProductListModel::data(const QModelIndex& index, int role) const {
    const ProductRow* r = row_at(index.row());
    if (!r) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return qs(r->name);
        case IdRole: return QVariant::fromValue<qlonglong>(r->id);
        case SubtitleRole: return qs(r->subtitle);
        case PriceRole: return qs(r->price);
        default: return {};
    }
}

bool ProductListModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && reader_ && !loading_ && !complete_;
}

void ProductListModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    loading_ = true;
    const std::uint64_t generation = generation_;
    const std::int64_t offset = static_cast<std::int64_t>(rows_.size());
    std::optional<ProductRow> last;
    if (!rows_.empty()) last = rows_.back();
    PageReader reader = reader_;
    const bool first = rows_.empty();
    components::run_on_worker<std::vector<ProductRow>>(
        this,
        [reader, offset, last] { return reader(offset, last ? &*last : nullptr, PAGE_SIZE); },
        [this, generation, first](std::vector<ProductRow> page) {
            if (generation != generation_) return;
            loading_ = false;
            ++pages_read_;
            complete_ = static_cast<int>(page.size()) < PAGE_SIZE;
            if (!page.empty()) {
                const int at = static_cast<int>(rows_.size());
                beginInsertRows({}, at, at + static_cast<int>(page.size()) - 1);
                for (auto& r : page) rows_.push_back(std::move(r));
                endInsertRows();
            }
            emit page_loaded(first, true);
        },
        [this, generation, first](std::exception_ptr) {
            if (generation != generation_) return;
            loading_ = false;
            complete_ = true;
            emit page_loaded(first, false);
        });
}

const ProductRow* ProductListModel::row_at(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

// ---- Delegate ----

ProductTileDelegate::ProductTileDelegate(bool compact, QObject* parent) : QStyledItemDelegate(parent), compact_(compact) {}

QSize ProductTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), TILE_HEIGHT + GAP};
}

ProductTileDelegate::Zone ProductTileDelegate::zone_at(const QRect& item, const QPoint& at) const {
    const QRect card = item.adjusted(0, 0, 0, -GAP);
    if (!card.contains(at)) return Zone::none;
    const int right = card.right() - 8;
    const int x = at.x();
    if (compact_) return x > right - ICON_BOX ? Zone::more : Zone::body;
    if (x > right - ICON_BOX) return Zone::remove;
    if (x > right - 2 * ICON_BOX) return Zone::edit;
    return Zone::body;
}

void ProductTileDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const theme::Tokens t = components::tokens();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(option.rect.adjusted(0, 0, -1, -GAP - 1)).translated(0.5, 0.5);
    QPainterPath path;
    path.addRoundedRect(card, 8, 8);
    const bool current = option.state & QStyle::State_HasFocus || option.state & QStyle::State_Selected;
    p->fillPath(path, color(t.card));
    p->setPen(QPen(color(current ? t.primary : t.surface_alt), current ? 2 : 1));
    p->drawPath(path);

    const int right_icons = compact_ ? ICON_BOX : 2 * ICON_BOX;
    QFont base = option.font;
    QFont price_font = base;
    price_font.setWeight(QFont::DemiBold);
    if (compact_) price_font.setPixelSize(12);
    const QString price = index.data(ProductListModel::PriceRole).toString();
    const int price_w = QFontMetrics(price_font).horizontalAdvance(price) + 8;
    const QRect inner = option.rect.adjusted(12, 8, -8 - right_icons, -GAP - 8);
    const QRect texts = inner.adjusted(0, 0, -price_w - 8, 0);

    p->setFont(base);
    p->setPen(color(t.ink));
    const QString title = index.data(Qt::DisplayRole).toString();
    const QFontMetrics fm(base);
    p->drawText(QRect(texts.left(), texts.top(), texts.width(), texts.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                fm.elidedText(title, Qt::ElideRight, texts.width()));
    QFont small = base;
    small.setPixelSize(12);
    p->setFont(small);
    p->setPen(color(t.muted));
    const QString sub = index.data(ProductListModel::SubtitleRole).toString();
    p->drawText(QRect(texts.left(), texts.center().y(), texts.width(), texts.height() / 2),
                Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(small).elidedText(sub, Qt::ElideRight, texts.width()));

    p->setFont(price_font);
    p->setPen(color(t.ink));
    p->drawText(QRect(inner.right() - price_w, inner.top(), price_w, inner.height()), Qt::AlignRight | Qt::AlignVCenter,
                price);

    const int cy = option.rect.top() + (TILE_HEIGHT - ICON) / 2;
    const int right = option.rect.right() - 8;
    auto draw_icon = [&](std::string_view name, std::string_view hex, int slot) {
        const QIcon icon = components::icon(name, hex, ICON);
        const int x = right - (slot + 1) * ICON_BOX + (ICON_BOX - ICON) / 2;
        icon.paint(p, QRect(x, cy, ICON, ICON));
    };
    if (compact_) {
        draw_icon("more_vert", t.muted, 0);
    } else {
        draw_icon("delete", t.danger, 0);
        draw_icon("edit", t.primary, 1);
    }
    p->restore();
}

// ---- View ----

ProductListView::ProductListView(bool compact, QWidget* parent)
    : QListView(parent), delegate_(new ProductTileDelegate(compact, this)) {
    setItemDelegate(delegate_);
    setUniformItemSizes(true);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    components::touch_scroll(this);
}

void ProductListView::keyPressEvent(QKeyEvent* event) {
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    if (row >= 0 && event->modifiers() == Qt::NoModifier) {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && on_edit) {
            on_edit(row);
            return;
        }
        if (event->key() == Qt::Key_Delete && on_delete) {
            on_delete(row);
            return;
        }
    }
    QListView::keyPressEvent(event);
}

void ProductListView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    QListView::mouseReleaseEvent(event);
    if (!index.isValid() || event->button() != Qt::LeftButton) return;
    switch (delegate_->zone_at(visualRect(index), event->position().toPoint())) {
        case ProductTileDelegate::Zone::edit:
        case ProductTileDelegate::Zone::body:
            if (on_edit) on_edit(index.row());
            break;
        case ProductTileDelegate::Zone::remove:
            if (on_delete) on_delete(index.row());
            break;
        case ProductTileDelegate::Zone::more:
            if (on_more) on_more(index.row(), viewport()->mapToGlobal(event->position().toPoint()));
            break;
        case ProductTileDelegate::Zone::none: break;
    }
}

}  // namespace tavrin::ui::views::products_list
