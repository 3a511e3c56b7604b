/*
 * Draws a tab's rows as cards in one list view and opens a row by mouse or keyboard. RowModel
 * holds the rows, RowDelegate::layout() works out a card's rectangles, and sizeHint() and paint()
 * both call it with the viewport's width, so that the height reserved is the height drawn. RowList
 * owns the model and the delegate and hands a row number to on_open, which may be left empty. That
 * number is an index into the current rows and holds until the next set_rows().
 */
#include "tavrin/ui/views/documents_list.hpp"

#include "tavrin/ui/components/card_list.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>

namespace tavrin::ui::views::documents {

using components::color;

namespace {
constexpr int GAP = 6;  // between two cards
constexpr int PAD_X = 14;
constexpr int PAD_Y = 10;
constexpr int LINE_GAP = 2;
constexpr int COLUMN_GAP = 12;
}  // namespace

// ---- Model ----

RowModel::RowModel(QObject* parent) : QAbstractListModel(parent) {}

// The reset makes the view drop its current index and selection, and pointers got from row_at()
// end here. A caller that wants to keep the current row has to note its id first and look it up
// again afterwards.
void RowModel::set_rows(std::vector<RowView> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// Takes any int: -1, the row of an invalid index, gives null just like a row past the end.
const RowView* RowModel::row_at(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

// The list is flat, so a valid parent has no children.
int RowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }

QVariant RowModel::data(const QModelIndex& index, int role) const {
    const RowView* r = row_at(index.row());
    if (!r) return {};
    switch (role) {
        case Qt::DisplayRole: return r->title;
        case Qt::AccessibleTextRole: {
            QStringList parts{r->title, r->subtitle, r->right, r->right_due};
            // QString compares null and empty as equal, so this drops both: a debtor without a
            // total reads as title, subtitle, due, with no doubled comma.
            parts.removeAll(QString());
            return parts.join(", ");
        }
        case IdRole: return QVariant::fromValue<qlonglong>(r->id);
        case SubtitleRole: return r->subtitle;
        case TotalRole: return r->right;
        case DueRole: return r->right_due;
        default: return {};
    }
}

// ---- Delegate ----

struct RowDelegate::Layout {
    QFont strong, muted, due;
    QRect card, title, subtitle, total, due_at;
    int height = 0;
};

RowDelegate::RowDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}

QRect RowDelegate::card_of(const QRect& item) const {
    const QMargins m = components::scroll_content_padding(8);
    // With GAP 6 the item gives up 3 pixels above and 3 below its card, so neighbours stand 6
    // apart; an odd GAP would put the extra pixel below.
    return item.adjusted(m.left(), GAP / 2, -m.right(), -(GAP - GAP / 2));
}

RowDelegate::Layout RowDelegate::layout(const QStyleOptionViewItem& option, const QModelIndex& index, int width) const {
    Layout l;
    l.muted = option.font;
    l.strong = option.font;
    l.strong.setWeight(QFont::DemiBold);
    l.due = option.font;
    l.due.setBold(true);
    const QFontMetrics strong(l.strong), muted(l.muted), due(l.due);
    const QString total = index.data(RowModel::TotalRole).toString();
    const QString due_text = index.data(RowModel::DueRole).toString();
    const QString sub = index.data(RowModel::SubtitleRole).toString();

    // Only the left, top and width of this card count; its height is set once the texts are
    // measured.
    l.card = card_of(QRect(0, 0, width, 1));
    const int inner = std::max(0, l.card.width() - 2 * PAD_X);
    // The amounts keep room beyond their advance: a weight the font lacks is drawn emboldened,
    // wider than it measures.
    auto room = [](const QFontMetrics& m, const QString& text) {
        const int w = m.horizontalAdvance(text);
        return text.isEmpty() ? 0 : w + w / 8 + 4;
    };
    // The amounts may take half the inner width at most. With inner 400 and a total measuring 80,
    // room gives 80 + 10 + 4 = 94, and the title keeps 400 - 94 - 12 = 294.
    const int right_w = std::min(std::max(room(strong, total), room(due, due_text)), inner / 2);
    const int text_w = std::max(0, inner - (right_w > 0 ? right_w + COLUMN_GAP : 0));

    const int title_h = strong.height();
    const int sub_h =
        sub.isEmpty() ? 0 : muted.boundingRect(QRect(0, 0, std::max(1, text_w), 100000), Qt::TextWordWrap, sub).height();
    const int left_h = title_h + (sub_h > 0 ? LINE_GAP + sub_h : 0);
    const int total_h = total.isEmpty() ? 0 : strong.height();
    const int due_h = due_text.isEmpty() ? 0 : due.height();
    const int right_h = total_h + due_h + (total_h > 0 && due_h > 0 ? LINE_GAP : 0);
    const int content_h = std::max(left_h, right_h);
    // A content height of 40 gives a card of 60, from y 3 to 62, and an item height of 62 + 1 + 3
    // = 66.
    l.card.setHeight(content_h + 2 * PAD_Y);
    l.height = l.card.bottom() + 1 + (GAP - GAP / 2);

    const int x = l.card.left() + PAD_X;
    const int y = l.card.top() + PAD_Y;
    l.title = QRect(x, y, text_w, title_h);
    l.subtitle = QRect(x, y + title_h + LINE_GAP, text_w, sub_h);
    // QRect::right() is left + width - 1, hence the + 1: the amounts end exactly PAD_X pixels
    // short of the card's edge.
    const int rx = l.card.right() - PAD_X - right_w + 1;
    // The amounts are centred on the content height, so a lone due sits in the middle of the card.
    const int ry = y + (content_h - right_h) / 2;
    l.total = QRect(rx, ry, right_w, total_h);
    l.due_at = QRect(rx, ry + total_h + (total_h > 0 ? LINE_GAP : 0), right_w, due_h);
    return l;
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int width = view_->viewport()->width();
    return {width, layout(option, index, width).height};
}

void RowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const theme::Tokens t = components::tokens();
    // Laid out at the width its height was measured at.
    Layout l = layout(option, index, view_->viewport()->width());
    const QPoint at = option.rect.topLeft();
    // layout() works from the origin, so the rectangles are moved to where the item stands in the
    // viewport.
    for (QRect* r : {&l.card, &l.title, &l.subtitle, &l.total, &l.due_at}) r->translate(at);
    const bool current = option.state & QStyle::State_HasFocus || option.state & QStyle::State_Selected;
    components::paint_row_card(p, QRectF(l.card).adjusted(0.5, 0.5, -0.5, -0.5), current, t.outline, 10);

    p->save();
    p->setFont(l.strong);
    p->setPen(color(t.ink));
    p->drawText(l.title, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(l.strong).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                  l.title.width()));
    p->setFont(l.muted);
    p->setPen(color(t.muted));
    p->drawText(l.subtitle, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                index.data(RowModel::SubtitleRole).toString());
    if (l.total.height() > 0) {
        p->setFont(l.strong);
        p->setPen(color(t.ink));
        p->drawText(l.total, Qt::AlignRight | Qt::AlignVCenter, index.data(RowModel::TotalRole).toString());
    }
    if (l.due_at.height() > 0) {
        p->setFont(l.due);
        p->setPen(color(t.danger));
        p->drawText(l.due_at, Qt::AlignRight | Qt::AlignVCenter, index.data(RowModel::DueRole).toString());
    }
    p->restore();
}

// ---- View ----

RowList::RowList(QWidget* parent)
    : QListView(parent), model_(new RowModel(this)), delegate_(new RowDelegate(this)) {
    setModel(model_);
    setItemDelegate(delegate_);
    components::setup_card_list(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setCursor(Qt::PointingHandCursor);
}

void RowList::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // Heights follow the width (the subtitle wraps), and a list flowing down lays its rows out
    // again only when its height changes: a new width does it too.
    if (event->size().width() != event->oldSize().width()) scheduleDelayedItemsLayout();
}

void RowList::keyPressEvent(QKeyEvent* event) {
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    // The keypad's Enter carries KeypadModifier, so that bit is masked out before asking for no
    // modifiers; Ctrl+Enter and the like go on to QListView.
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    if (row >= 0 && mods == Qt::NoModifier && on_open &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        components::guarded(this, [this, row] { on_open(row); })();
        return;
    }
    QListView::keyPressEvent(event);
}

void RowList::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    QListView::mouseReleaseEvent(event);
    if (!index.isValid() || event->button() != Qt::LeftButton || !on_open) return;
    // The item also covers the gap and the side margins; a click there is handled by QListView as
    // usual but opens nothing.
    if (!delegate_->card_of(visualRect(index)).contains(at)) return;
    components::guarded(this, [this, row = index.row()] { on_open(row); })();
}

}  // namespace tavrin::ui::views::documents
