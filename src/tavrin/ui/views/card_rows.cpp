/*
 * Draws a list of records as cards with a title, subtitle, figure, badge and action icons, and
 * turns clicks and keys on them into callbacks. The view owns a model holding the rows and a
 * delegate that paints them; new rows go in through set_rows, which resets the view. Painting and
 * hit testing share one function for the icon boxes, so an icon is clicked where it is drawn.
 * Callbacks receive a copy of the row, because a handler may replace the rows while it runs.
 */
#include "tavrin/ui/views/card_rows.hpp"

#include "tavrin/ui/components/card_list.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <utility>

namespace tavrin::ui::views::card_rows {

namespace {

// A list row is 72 high: a 64 card followed by the 8 gap that separates it from the next one.
constexpr int TILE_HEIGHT = 64;
constexpr int GAP = 8;
constexpr int ICON = 22;
constexpr int ICON_BOX = 36;

// An empty or unrecognised tone falls through to the ordinary ink colour, so a row without a tone
// still paints.
std::string_view tone_colour(const theme::Tokens& t, std::string_view tone) {
    if (tone == "danger" || tone == "alert") return t.danger;
    if (tone == "primary") return t.primary;
    if (tone == "success") return t.success;
    if (tone == "muted") return t.muted;
    return t.ink;
}

}  // namespace

// ---- Model ----

CardRowModel::CardRowModel(QObject* parent) : QAbstractListModel(parent) {}

// The reset makes the view drop its current index and selection, and pointers obtained earlier
// from row_at no longer hold.
void CardRowModel::set_rows(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int CardRowModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has children, so a valid parent reports none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Null when the row is out of range, including the -1 of an invalid index. The pointer refers into
// rows_ and lasts only until the next set_rows.
const Row* CardRowModel::row_at(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(row)];
}

// A linear search; the first row wins if keys repeat, and -1 means no row has the key.
int CardRowModel::row_of(const QString& key) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].key == key) return static_cast<int>(i);
    return -1;
}

QVariant CardRowModel::data(const QModelIndex& index, int role) const {
    const Row* r = row_at(index.row());
    if (!r) return {};
    switch (role) {
        case Qt::DisplayRole: return r->title;
        case Qt::AccessibleTextRole: return r->title + " " + r->subtitle + " " + r->figure;
        case IdRole: return QVariant::fromValue<qlonglong>(r->id);
        case KeyRole: return r->key;
        case SubtitleRole: return r->subtitle;
        case CaptionRole: return r->caption;
        case FigureRole: return r->figure;
        case FigureToneRole: return QString::fromStdString(r->figure_tone);
        case BadgeRole: return r->badge;
        default: return {};
    }
}

// ---- Delegate ----

CardRowDelegate::CardRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QSize CardRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), TILE_HEIGHT + GAP};
}

// Slots count from the right edge inwards, so the first action is the rightmost. For an item
// spanning x 0 to 399, right is 391: slot 0 starts at 355 and slot 1 at 319. The height excludes
// the gap.
QRect CardRowDelegate::action_rect(const QRect& item, std::size_t slot) {
    const int right = item.right() - 8;
    const int x = right - static_cast<int>(slot + 1) * ICON_BOX;
    return {x, item.top(), ICON_BOX, TILE_HEIGHT};
}

void CardRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const CardRowModel*>(index.model());
    // The cast yields null for any other model, a proxy included, and then nothing is painted.
    const Row* row = model ? model->row_at(index.row()) : nullptr;
    if (!row) return;
    const theme::Tokens t = components::tokens();
    // The half-pixel shift puts the card's edges on pixel centres: in a 72 high row they run from
    // 0.5 to 63.5, inside the 64 tile.
    const QRectF card = QRectF(option.rect.adjusted(0, 0, -1, -GAP - 1)).translated(0.5, 0.5);
    const bool current = option.state & QStyle::State_HasFocus || option.state & QStyle::State_Selected;
    components::paint_row_card(p, card, current, t.surface_alt);
    // The view reuses one painter for its rows; the matching restore keeps this row's font, pen
    // and antialiasing out of the next.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);

    const int icons_w = static_cast<int>(row->actions.size()) * ICON_BOX;
    const QFont base = option.font;
    QFont small = base;
    small.setPixelSize(12);
    QFont figure_font = base;
    figure_font.setWeight(QFont::DemiBold);
    // The wider of figure and caption plus 8 of spacing: 60 and 40 reserve 68. With both empty
    // nothing is reserved and the title gets the room.
    const int figure_w = row->figure.isEmpty() && row->caption.isEmpty()
                             ? 0
                             : std::max(QFontMetrics(figure_font).horizontalAdvance(row->figure),
                                        QFontMetrics(small).horizontalAdvance(row->caption)) +
                                   8;
    const int badge_w = row->badge.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(row->badge) + 12;
    // Space is given out from the right: icons, figure, badge, then the texts with what remains.
    // The height left is 48, split into two lines of 24.
    const QRect inner = option.rect.adjusted(12, 8, -8 - icons_w, -GAP - 8);
    const QRect texts = inner.adjusted(0, 0, -figure_w - badge_w - 8, 0);

    p->setFont(base);
    p->setPen(components::color(t.ink));
    p->drawText(QRect(texts.left(), texts.top(), texts.width(), texts.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(base).elidedText(row->title, Qt::ElideRight, texts.width()));
    p->setFont(small);
    p->setPen(components::color(t.muted));
    p->drawText(QRect(texts.left(), texts.center().y(), texts.width(), texts.height() / 2),
                Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(small).elidedText(row->subtitle, Qt::ElideRight, texts.width()));

    if (figure_w > 0) {
        const QRect figure(inner.right() - figure_w, inner.top(), figure_w, inner.height());
        // With a caption the figure takes the lower half; alone it is centred over the full
        // height.
        if (!row->caption.isEmpty()) {
            p->setFont(small);
            p->setPen(components::color(t.muted));
            p->drawText(QRect(figure.left(), figure.top(), figure.width(), figure.height() / 2),
                        Qt::AlignRight | Qt::AlignVCenter, row->caption);
            p->setFont(figure_font);
            p->setPen(components::color(tone_colour(t, row->figure_tone)));
            p->drawText(QRect(figure.left(), figure.center().y(), figure.width(), figure.height() / 2),
                        Qt::AlignRight | Qt::AlignVCenter, row->figure);
        } else {
            p->setFont(figure_font);
            p->setPen(components::color(tone_colour(t, row->figure_tone)));
            p->drawText(figure, Qt::AlignRight | Qt::AlignVCenter, row->figure);
        }
    }
    if (badge_w > 0) {
        p->setFont(small);
        p->setPen(components::color(t.muted));
        p->drawText(QRect(inner.right() - figure_w - badge_w, inner.top(), badge_w, inner.height()),
                    Qt::AlignRight | Qt::AlignVCenter, row->badge);
    }
    for (std::size_t i = 0; i < row->actions.size(); ++i) {
        const Action& a = row->actions[i];
        const QRect box = action_rect(option.rect, i);
        const QIcon icon = components::icon(a.icon, tone_colour(t, a.tone), ICON);
        // Centres the 22 icon in its 36 by 64 box, 7 from the left and 21 from the top.
        icon.paint(p, QRect(box.left() + (ICON_BOX - ICON) / 2, box.top() + (TILE_HEIGHT - ICON) / 2, ICON, ICON));
    }
    p->restore();
}

// ---- View ----

CardRowView::CardRowView(QWidget* parent) : QListView(parent), model_(new CardRowModel(this)) {
    setModel(model_);
    // A view does not take ownership of its model or delegate, so both are parented to it and are
    // deleted with it.
    setItemDelegate(new CardRowDelegate(this));
    // Holds because sizeHint gives every row the same height; rows of differing heights would be
    // laid out wrongly.
    setUniformItemSizes(true);
    components::setup_card_list(this);
}

// In viewport coordinates; an empty rectangle when the row or the action does not exist.
QRect CardRowView::action_rect(int row, std::string_view action) const {
    const Row* r = model_->row_at(row);
    if (!r) return {};
    for (std::size_t i = 0; i < r->actions.size(); ++i)
        if (r->actions[i].name == action) return CardRowDelegate::action_rect(visualRect(model_->index(row)), i);
    return {};
}

void CardRowView::act(int row, std::string_view action, const QPoint& global) {
    const Row* r = model_->row_at(row);
    if (!r || !on_action) return;
    for (const Action& a : r->actions) {
        // Being drawn is not enough: an action that is not clickable is passed over, and the call
        // then does nothing.
        if (a.name != action || !a.clickable) continue;
        // A copy: the action may set new rows.
        const Row copy = *r;
        on_action(copy, a.name, global);
        // Leaves at once, since the callback may have replaced the list this loop walks.
        return;
    }
}

void CardRowView::keyPressEvent(QKeyEvent* event) {
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    // Key presses with a modifier, or without a current row, keep the list's normal handling.
    if (row >= 0 && event->modifiers() == Qt::NoModifier) {
        const Row* r = model_->row_at(row);
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && r && on_activate) {
            const Row copy = *r;
            on_activate(copy);
            return;
        }
        // The keyboard has no click position, so the centre of the row stands in for it.
        const QPoint at = viewport()->mapToGlobal(visualRect(currentIndex()).center());
        if (event->key() == Qt::Key_F2) {
            // The key is consumed even when the row has no such action.
            act(row, "edit", at);
            return;
        }
        if (event->key() == Qt::Key_Delete) {
            act(row, "delete", at);
            return;
        }
    }
    QListView::keyPressEvent(event);
}

void CardRowView::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    QListView::mouseReleaseEvent(event);
    if (!index.isValid() || event->button() != Qt::LeftButton) return;
    // Looked up after the base handler, whose signals may have led to new rows; a row now out of
    // range ends the handling.
    const Row* r = model_->row_at(index.row());
    if (!r) return;
    const QRect item = visualRect(index);
    // The gap belongs to the item's rectangle but not to the card, so a release in its last 8
    // pixels does nothing.
    if (!item.adjusted(0, 0, 0, -GAP).contains(at)) return;
    for (std::size_t i = 0; i < r->actions.size(); ++i) {
        if (!CardRowDelegate::action_rect(item, i).contains(at)) continue;
        act(index.row(), r->actions[i].name, viewport()->mapToGlobal(at));
        // A release on an icon never activates the row, even if that action is not clickable.
        return;
    }
    if (on_activate) {
        const Row copy = *r;
        on_activate(copy);
    }
}

}  // namespace tavrin::ui::views::card_rows
