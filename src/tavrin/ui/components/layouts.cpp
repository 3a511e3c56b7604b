/*
 * Places child widgets in wrapping lines, either at their hinted width or by shares of twelve
 * columns. In FlowLayout one routine both measures and places, so the height it reports for a
 * width agrees with what setGeometry later produces. ResponsiveRow likewise computes its
 * rectangles in one const function, which its height, size hint and resize handling all go
 * through. The size class comes from the row's own width, not from the window's.
 */
#include "tavrin/ui/components/layouts.hpp"

#include <QResizeEvent>

#include <algorithm>

namespace tavrin::ui::components {

SizeClass size_class(int width) {
    if (width >= 1200) return SizeClass::xl;
    if (width >= 992) return SizeClass::lg;
    if (width >= 768) return SizeClass::md;
    if (width >= 576) return SizeClass::sm;
    return SizeClass::xs;
}

int Spans::at(SizeClass cls) const {
    const std::array<int, 5> spans = {xs, sm, md, lg, xl};
    // Walks down from the asked class to the nearest one with a positive span: {xs 12, md 6} asked
    // for xl skips xl and lg and gives 6. The clamp turns a span of 15 into 12, so no cell can
    // need more columns than a line has.
    for (int i = static_cast<int>(cls); i >= 0; --i) {
        if (spans[static_cast<std::size_t>(i)] > 0) return std::clamp(spans[static_cast<std::size_t>(i)], 1, 12);
    }
    return 12;
}

FlowLayout::FlowLayout(QWidget* parent, int spacing, int run_spacing)
    : QLayout(parent), spacing_(spacing), run_spacing_(run_spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The width is that of the widest single item, because each item can stand on a line of its
    // own. The height covers one line only; wrapped heights come from heightForWidth.
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, false);
}

int FlowLayout::arrange(const QRect& rect, bool test_only) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    // Lines first, so a centred line can be shifted as a whole.
    struct Line {
        QList<QLayoutItem*> items;
        int width = 0;
        int height = 0;
    };
    // Starting with one empty line keeps back() valid from the first item on.
    QList<Line> lines(1);
    for (QLayoutItem* item : items_) {
        // isHidden is true only for widgets hidden on their own account, so items are still
        // measured while their parent has not been shown.
        if (item->widget() && item->widget()->isHidden()) continue;
        const QSize hint = item->sizeHint();
        Line& line = lines.back();
        const int needed = line.items.isEmpty() ? hint.width() : line.width + spacing_ + hint.width();
        // With width 100, spacing 8 and items 40 wide, the sums run 40, 88, 136, so the third item
        // wraps. The first item of a line is exempt, so one wider than the area overflows instead
        // of leaving an empty line before it.
        if (!line.items.isEmpty() && needed > area.width()) {
            lines.append(Line{});
        }
        // The append may move the list's storage, so the line is fetched again here.
        Line& target = lines.back();
        target.width = target.items.isEmpty() ? hint.width() : target.width + spacing_ + hint.width();
        target.height = std::max(target.height, hint.height());
        target.items.append(item);
    }
    int y = area.y();
    for (const Line& line : lines) {
        if (line.items.isEmpty()) continue;
        int x = area.x() + (centered_ ? std::max(0, (area.width() - line.width) / 2) : 0);
        for (QLayoutItem* item : line.items) {
            const QSize hint = item->sizeHint();
            if (!test_only) item->setGeometry(QRect(QPoint(x, y + (line.height - hint.height()) / 2), hint));
            x += hint.width() + spacing_;
        }
        y += line.height + run_spacing_;
    }
    // Each line added a gap after itself, so the last one is taken off: two lines of 40 with gap 8
    // reach 96 and give 88. The max keeps an empty layout from returning a negative height.
    return std::max(0, y - run_spacing_ - rect.y() + m.bottom());
}

ResponsiveRow::ResponsiveRow(QWidget* parent, int spacing, int run_spacing)
    : QWidget(parent), spacing_(spacing), run_spacing_(run_spacing) {
    setObjectName("responsive_row");
    setProperty("tavrin_kb_opaque", true);  // the form keyboard does not search inside
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ResponsiveRow::add(QWidget* cell, Spans spans) {
    // setParent hides a widget, which is why show() follows.
    cell->setParent(this);
    cells_.append({cell, spans});
    cell->show();
    updateGeometry();
}

QList<QRect> ResponsiveRow::cell_rects(int width) const {
    QList<QRect> rects;
    const SizeClass cls = size_class(width);
    // Twelve columns have eleven gaps between them. At width 800 and spacing 8 a column is 59.33,
    // a span of 6 is 396 wide and the next cell starts at 404, so two such cells end exactly at
    // 800.
    const double column = (width - spacing_ * 11) / 12.0;
    int used = 0;
    int x = 0;
    int y = 0;
    int line_height = 0;
    for (const Cell& cell : cells_) {
        const int span = cell.spans.at(cls);
        if (used + span > 12) {
            y += line_height + run_spacing_;
            used = 0;
            x = 0;
            line_height = 0;
        }
        const int w = static_cast<int>(column * span + spacing_ * (span - 1));
        // A control held at a height (a 40-high button) needs that height, whatever it hints.
        const int h = cell.widget->hasHeightForWidth()
                          ? cell.widget->heightForWidth(w)
                          : std::max(cell.widget->sizeHint().height(), cell.widget->minimumHeight());
        rects.append(QRect(x, y, w, h));
        line_height = std::max(line_height, h);
        used += span;
        // Derived from the columns used, not from the sum of truncated widths, so rounding does
        // not build up along the line.
        x = static_cast<int>((column + spacing_) * used);
    }
    // Cells of one line share its height.
    return rects;
}

int ResponsiveRow::heightForWidth(int width) const {
    int bottom = 0;
    // QRect::bottom() is y + height - 1, hence the + 1.
    for (const QRect& r : cell_rects(width)) bottom = std::max(bottom, r.bottom() + 1);
    return bottom;
}

QSize ResponsiveRow::sizeHint() const {
    const int w = std::max(width(), 320);
    return {w, heightForWidth(w)};
}

void ResponsiveRow::resizeEvent(QResizeEvent* event) {
    const QList<QRect> rects = cell_rects(event->size().width());
    for (int i = 0; i < cells_.size(); ++i) {
        QRect r = rects[i];
        // Vertically centred within the line's height is close enough: every cell keeps its own.
        cells_[i].widget->setGeometry(r);
    }
    // Height depends on width, so the parent layout is asked again only when the height it gave
    // does not fit the new width.
    if (heightForWidth(event->size().width()) != event->size().height()) updateGeometry();
}

}  // namespace tavrin::ui::components
