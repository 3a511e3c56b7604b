/*
 * Keeps a long product list in pages, read through a caller's reader on a worker, and draws and
 * handles its rows as cards. The view asks the model for rows; fetchMore() appends a page at the
 * end, while row_at() has a page that gave up its rows read again through reread(). A generation
 * number ties a result to the reset it began under, so a late answer for an older list is dropped.
 * A row's page is row / PAGE_SIZE, which holds because a short page ends the list. Clicks are
 * matched to the painted icons by the delegate's zone_at().
 */
#include "tavrin/ui/views/products_list.hpp"

#include "tavrin/ui/components/card_list.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <memory>

namespace tavrin::ui::views::products_list {

using components::color;
using components::qs;

namespace {
// Pixel sizes shared by sizeHint(), paint() and zone_at(): with different numbers in one of them,
// a click would miss the icon it was aimed at.
constexpr int TILE_HEIGHT = 64;
constexpr int GAP = 8;
constexpr int ICON = 22;
constexpr int ICON_BOX = 36;
}  // namespace

ProductListModel::ProductListModel(QObject* parent) : QAbstractListModel(parent) {}

void ProductListModel::reset(PageReader reader) {
    beginResetModel();
    pages_.clear();
    pages_.shrink_to_fit();
    window_.clear();
    rows_ = 0;
    reader_ = std::move(reader);
    // Makes the reads already under way stale in both places: on the worker through latest_, and
    // on arrival through generation_.
    latest_->store(++generation_);
    loading_ = false;
    complete_ = false;
    pages_read_ = 0;
    pages_reread_ = 0;
    endResetModel();
    // loading_ and complete_ must be false by now, or canFetchMore() would refuse. With an empty
    // reader nothing is read and page_loaded is not sent.
    fetchMore({});
}

int ProductListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

QVariant ProductListModel::data(const QModelIndex& index, int role) const {
    // Null for a row out of range, in a page being read again, or past the end of a page that came
    // back shorter; such a row is painted without text.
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

// loading_ keeps a second read from starting at the same offset while one is under way.
bool ProductListModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && reader_ && !loading_ && !complete_;
}

void ProductListModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    loading_ = true;
    const std::uint64_t generation = generation_;
    const std::int64_t offset = rows_;
    // The last page never leaves the window, so the next one continues after its last row.
    std::optional<ProductRow> last;
    // Copied rather than pointed to, since this thread may reset the pages while the worker still
    // uses it.
    if (!pages_.empty() && !pages_.back().rows.empty()) last = pages_.back().rows.back();
    PageReader reader = reader_;
    const bool first = pages_.empty();
    components::run_on_worker<std::vector<ProductRow>>(
        this,
        [reader, offset, last, latest = latest_, generation] {
            // A read still queued when a newer one began is not made at all.
            if (latest->load() != generation) return std::vector<ProductRow>{};
            return reader(offset, last ? &*last : nullptr, PAGE_SIZE);
        },
        [this, generation, first](std::vector<ProductRow> rows) {
            // Tested before anything changes: after a reset, loading_ belongs to the newer read.
            if (generation != generation_) return;
            loading_ = false;
            ++pages_read_;
            // 130 products come as 60, 60 and 10, and the 10 ends the list. With exactly 120, a
            // third read brings nothing and ends it without inserting rows.
            complete_ = static_cast<int>(rows.size()) < PAGE_SIZE;
            if (!rows.empty()) {
                const int at = rows_;
                Page page;
                // Kept with the page, so that reread() can continue after this row even when the
                // page before has given up its rows.
                if (!pages_.empty() && !pages_.back().rows.empty()) {
                    page.before_name = pages_.back().rows.back().name;
                    page.before_id = pages_.back().rows.back().id;
                }
                page.count = static_cast<int>(rows.size());
                page.rows = std::move(rows);
                page.used = ++clock_;
                // The last row is counted in: a second full page is announced as rows 60 to 119.
                // rows_ has to grow between the begin and end calls.
                beginInsertRows({}, at, at + page.count - 1);
                pages_.push_back(std::move(page));
                rows_ += pages_.back().count;
                window_.push_back(pages_.size() - 1);
                endInsertRows();
                keep_window(pages_.size() - 1);
            }
            emit page_loaded(first, true);
        },
        [this, generation, first](std::exception_ptr) {
            if (generation != generation_) return;
            loading_ = false;
            // A failed read ends the list too, so that the view does not keep asking for the same
            // failing page; reset() opens it again.
            complete_ = true;
            emit page_loaded(first, false);
        });
}

const ProductRow* ProductListModel::resident_row(int row) const {
    if (row < 0 || row >= rows_) return nullptr;
    // Row 130 is place 10 of page 2. The place is checked against the rows held, as a page read
    // again may be shorter than its count.
    const auto& page = pages_[static_cast<std::size_t>(row / PAGE_SIZE)];
    const auto at = static_cast<std::size_t>(row % PAGE_SIZE);
    return at < page.rows.size() ? &page.rows[at] : nullptr;
}

// The pointer leads into the page's own rows and is good until that page leaves the window or the
// model is reset; copy what is needed later.
const ProductRow* ProductListModel::row_at(int row) const {
    if (row < 0 || row >= rows_) return nullptr;
    const auto index = static_cast<std::size_t>(row / PAGE_SIZE);
    // The page's use is bookkeeping, not the model's content: asking for a row marks its page
    // used, or has it read again.
    auto& self = const_cast<ProductListModel&>(*this);
    Page& page = self.pages_[index];
    if (page.rows.empty()) {
        self.reread(index);
        return nullptr;
    }
    page.used = ++clock_;
    return resident_row(row);
}

void ProductListModel::reread(std::size_t index) {
    Page& page = pages_[index];
    // Painting one row asks for its data several times; the flag lets the first ask start the read
    // and the others pass.
    if (page.rereading || !reader_) return;
    page.rereading = true;
    const std::uint64_t generation = generation_;
    const std::int64_t offset = static_cast<std::int64_t>(index) * PAGE_SIZE;
    std::optional<ProductRow> before;
    if (index > 0) {
        // Only the name and id are filled in, so a reader may rely on no other field of the row
        // before.
        ProductRow key;
        key.name = page.before_name;
        key.id = page.before_id;
        before = std::move(key);
    }
    const int count = page.count;
    PageReader reader = reader_;
    components::run_on_worker<std::vector<ProductRow>>(
        this,
        [reader, offset, before, count, latest = latest_, generation] {
            if (latest->load() != generation) return std::vector<ProductRow>{};
            return reader(offset, before ? &*before : nullptr, count);
        },
        [this, generation, index, count](std::vector<ProductRow> rows) {
            if (generation != generation_) return;
            Page& p = pages_[index];
            p.rereading = false;
            ++pages_reread_;
            // The list keeps its length: a page that reads shorter now (a product went since) shows
            // blank rows until the list is read again.
            if (static_cast<int>(rows.size()) > count) rows.resize(static_cast<std::size_t>(count));
            // An empty answer leaves the page out of the window, to be asked for again when one of
            // its rows is next wanted.
            if (rows.empty() || !p.rows.empty()) return;
            p.rows = std::move(rows);
            p.used = ++clock_;
            window_.push_back(index);
            const int first_row = static_cast<int>(index) * PAGE_SIZE;
            emit dataChanged(this->index(first_row), this->index(first_row + count - 1));
            keep_window(index);
        },
        [this, generation, index](std::exception_ptr) {
            if (generation != generation_) return;
            // No signal is sent here; clearing the flag is what lets a later ask for the page try
            // again.
            pages_[index].rereading = false;
        });
}

void ProductListModel::keep_window(std::size_t keep) {
    // With 24 pages of 60, at most 1440 rows stay once this is done, unless no page may go.
    while (window_.size() > static_cast<std::size_t>(RESIDENT_PAGES)) {
        // The page used longest ago goes, never the one just read, nor the last page (the next
        // page continues after its last row).
        auto oldest = window_.end();
        for (auto it = window_.begin(); it != window_.end(); ++it) {
            if (*it == keep || *it + 1 == pages_.size()) continue;
            if (oldest == window_.end() || pages_[*it].used < pages_[*oldest].used) oldest = it;
        }
        // Without a page that may go, the loop would not end.
        if (oldest == window_.end()) return;
        Page& gone = pages_[*oldest];
        gone.rows.clear();
        // clear() alone keeps the vector's storage, and giving that up is the point of the window.
        gone.rows.shrink_to_fit();
        window_.erase(oldest);
    }
}

// ---- Delegate ----

ProductTileDelegate::ProductTileDelegate(bool compact, QObject* parent) : QStyledItemDelegate(parent), compact_(compact) {}

QSize ProductTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), TILE_HEIGHT + GAP};
}

// Works out the zones from the right edge, as paint() does. For an item from 0 to 399 the edge is
// 391: x above 355 is remove, 320 to 355 is edit, the rest body. The gap under the card belongs to
// the item but gives none.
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
    // The half pixel puts the card's edge on pixel centres, where a one-pixel line is drawn sharp.
    const QRectF card = QRectF(option.rect.adjusted(0, 0, -1, -GAP - 1)).translated(0.5, 0.5);
    const bool current = option.state & QStyle::State_HasFocus || option.state & QStyle::State_Selected;
    components::paint_row_card(p, card, current, t.surface_alt);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);

    const int right_icons = compact_ ? ICON_BOX : 2 * ICON_BOX;
    QFont base = option.font;
    QFont price_font = base;
    price_font.setWeight(QFont::DemiBold);
    if (compact_) price_font.setPixelSize(12);
    const QString price = index.data(ProductListModel::PriceRole).toString();
    const int price_w = QFontMetrics(price_font).horizontalAdvance(price) + 8;
    const QRect inner = option.rect.adjusted(12, 8, -8 - right_icons, -GAP - 8);
    // The price keeps its full width; the name and subtitle are cut with an ellipsis to what is
    // left.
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
        // Slot 0 is the rightmost box. Each icon is centred in its 36-pixel box, 7 pixels in from
        // the left.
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
    // Lets the view measure one item and use it for the rest; it holds as long as sizeHint() gives
    // one height for the whole list.
    setUniformItemSizes(true);
    components::setup_card_list(this);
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
    // Looked up before the base class handles the release, as its signals may lead to changes in
    // the list.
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
            // The event's position is relative to the viewport, and a popup menu needs screen
            // coordinates.
            if (on_more) on_more(index.row(), viewport()->mapToGlobal(event->position().toPoint()));
            break;
        case ProductTileDelegate::Zone::none: break;
    }
}

}  // namespace tavrin::ui::views::products_list
