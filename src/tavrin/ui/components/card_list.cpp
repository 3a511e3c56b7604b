/*
 * Draws the rounded card behind a list row and puts a list view into the borderless,
 * pixel-scrolled, touch-driven state such rows share; the painter is handed back with the pen and
 * render hints it came with.
 */
#include "tavrin/ui/components/card_list.hpp"

#include "tavrin/ui/components/widgets.hpp"

#include <QListView>
#include <QPainter>
#include <QPainterPath>

namespace tavrin::ui::components {

void paint_row_card(QPainter* p, const QRectF& card, bool current, std::string_view edge, qreal radius) {
    const theme::Tokens t = tokens();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(card, radius, radius);
    p->fillPath(path, color(t.card));
    p->setPen(QPen(color(current ? t.primary : edge), current ? 2 : 1));
    p->drawPath(path);
    p->restore();
}

void setup_card_list(QListView* view) {
    view->setFrameShape(QFrame::NoFrame);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Without tracking, move events reach the view only while a button is held.
    view->setMouseTracking(true);
    view->viewport()->setAutoFillBackground(false);
    touch_scroll(view);
}

}  // namespace tavrin::ui::components
