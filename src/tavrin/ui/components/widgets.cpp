/*
 * Builds the shared widgets of the interface: scroll areas, the message bar, cards, labels, list
 * tiles, switches, date fields, money labels and the navigation drawer and bar. One process-wide
 * flag decides how scrolling looks, and touch_scroll reads it when an area is set up, so it has to
 * be set before the areas are built. Painted widgets fetch the colour tokens on each paint and
 * follow a theme change with a repaint, while icons and palettes set in constructors keep the
 * colours of that moment. Navigation widgets mark the chosen entry themselves and then emit its
 * index. Layouts and parents own what is built here, and deferred work holds guarded pointers or
 * is tied to the widget it acts on.
 */
#include "tavrin/ui/components/widgets.hpp"

#include "tavrin/services/currency.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"

#include <QApplication>
#include <QCalendarWidget>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>

namespace tavrin::ui::components {

// ---- Scroll policy ----

namespace {
// Read again on each call of the functions below, but an area that touch_scroll has already set up
// keeps its policy when the flag changes later.
std::atomic<bool> mobile_scroll{false};
}

void set_mobile_scroll(bool enabled) { mobile_scroll = enabled; }
bool is_mobile_scroll() { return mobile_scroll; }
int scroll_gutter() { return is_mobile_scroll() ? 0 : TOUCH_SCROLL_GUTTER; }

// On a phone both bars are hidden and `thickness` has no effect. Otherwise the vertical bar
// appears when the content is too tall, and the horizontal one stays off, so the content has to
// fit the width of the area. Call it again to apply a changed flag to an existing area.
void touch_scroll(QAbstractScrollArea* area, std::optional<int> thickness) {
    if (!area) return;
    if (is_mobile_scroll()) {
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        return;
    }
    const int t = thickness.value_or(TOUCH_SCROLL_THICKNESS);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->verticalScrollBar()->setFixedWidth(t);
}

// Margins in the order left, top, right, bottom. Off the phone the right and bottom sides also
// clear the bar and a gap of 4: a base of 16 with a thickness of 10 gives 16, 16, 30, 30. On a
// phone there is no bar to clear, so the four sides are equal.
QMargins scroll_content_padding(int base, std::optional<int> thickness) {
    if (is_mobile_scroll()) return {base, base, base, base};
    const int extra = base + thickness.value_or(TOUCH_SCROLL_THICKNESS) + 4;
    return {base, base, extra, extra};
}

// A positive `delta` moves down. The work waits for the next pass of the event loop, and the
// guarded pointer covers an area deleted in between.
void scroll_list_by(QAbstractScrollArea* area, int delta) {
    QPointer<QAbstractScrollArea> target(area);
    QTimer::singleShot(0, area, [target, delta] {
        if (!target) return;
        QScrollBar* bar = target->verticalScrollBar();
        auto* anim = new QPropertyAnimation(bar, "value", bar);
        anim->setDuration(200);
        // The end is measured from the bar's value at this moment and held within its range: at
        // 950 of 1000, a delta of 100 ends at 1000. With no start value set, the animation begins
        // at the current value.
        anim->setEndValue(std::clamp(bar->value() + delta, bar->minimum(), bar->maximum()));
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

// ---- Message bar ----

void place_snack(QWidget* window) {
    // Accepts a widget at any depth, since the work is done on its top-level window. It can be
    // called again whenever a footer or strip appears, to move a message already showing.
    if (!window) return;
    window = window->window();
    // Above a shown sub-page's footer, so its button stays in sight and in reach.
    int bottom = window->height() - 24;
    // The highest visible obstacle wins. In a window 800 high the bar's lower edge starts at 776;
    // a footer whose top is at 740 raises it to 732, so a bar 40 high goes to y 692.
    for (QWidget* footer : window->findChildren<QWidget*>("subpage.footer")) {
        if (footer->isVisible()) bottom = std::min(bottom, footer->mapTo(window, QPoint(0, 0)).y() - 8);
    }
    // Above a strip another window lies over (SNACK_ABOVE_PROPERTY), where it would be hidden.
    for (QWidget* strip : window->findChildren<QWidget*>()) {
        if (strip->isVisible() && strip->property(SNACK_ABOVE_PROPERTY).toBool()) {
            bottom = std::min(bottom, strip->mapTo(window, QPoint(0, 0)).y() - 8);
        }
    }
    // More than one bar can be found here, because a replaced one lives until its deferred
    // deletion runs. The lower limit of 0 keeps the top of a tall message inside a small window.
    for (QLabel* bar : window->findChildren<QLabel*>("snack", Qt::FindDirectChildrenOnly))
        bar->move((window->width() - bar->width()) / 2, std::max(0, bottom - bar->height()));
}

void snack_warning(QWidget* window, const QString& message) {
    snack(window, message);
    if (!window) return;
    if (auto* bar = window->window()->findChild<QLabel*>("snack", Qt::FindDirectChildrenOnly)) {
        bar->setProperty("warning", true);
        set_role(bar, "snack");  // polished again for the property
    }
}

// Shows one message at the foot of the window for four seconds, replacing the previous one. The
// order matters: the role and the fixed width settle how the text wraps, adjustSize then finds the
// height, and place_snack needs that height to position the bar.
void snack(QWidget* window, const QString& message, bool error) {
    if (!window) return;
    window = window->window();
    if (auto* old = window->findChild<QLabel*>("snack", Qt::FindDirectChildrenOnly)) old->deleteLater();
    auto* bar = plain_label(message, window, "snack");
    bar->setProperty("error", error);
    bar->setWordWrap(true);
    set_role(bar, "snack");
    // Between 200 and 560 wide, with 16 free on either side where that fits: a window 400 wide
    // gives 368, one 800 wide gives 560.
    bar->setFixedWidth(std::min(560, std::max(200, window->width() - 32)));
    bar->adjustSize();
    place_snack(window);
    bar->raise();
    bar->show();
    // The bar is the timer's context, so a message replaced before its four seconds are up takes
    // its timer with it.
    QTimer::singleShot(4000, bar, [bar] { bar->deleteLater(); });
}

// ---- Card ----

Card::Card(QWidget* parent, int radius, bool shadow) : QFrame(parent), radius_(radius) {
    setObjectName("card");
    setProperty("tavrin_kb_opaque", true);
    set_shadow(shadow);
}

void Card::set_radius(int radius) {
    radius_ = radius;
    update();
}

// The widget owns its graphics effect: setting a new one deletes the old, and setting null removes
// it. Calling this twice with true therefore leaves a single shadow.
void Card::set_shadow(bool on) {
    if (!on) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsDropShadowEffect(this);
    effect->setBlurRadius(24);
    effect->setOffset(0, 8);
    // The last value is the alpha: 0x14 is 20 of 255, about 8 percent.
    effect->setColor(QColor(0x0F, 0x17, 0x2A, 0x14));
    setGraphicsEffect(effect);
}

// Draws the whole card itself, without the QFrame painting, and reads the tokens on each paint, so
// a palette change needs no more than a repaint.
void Card::paintEvent(QPaintEvent*) {
    const theme::Tokens t = tokens();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(t.outline), 1));
    p.setBrush(color(t.card));
    // A pen 1 pixel wide is centred on its path, so the rectangle moves in by half a pixel. On a
    // card 100 wide the path runs from 0.5 to 99.5 and the line covers 0 to 100; without the inset
    // its outer half would be cut off.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

// ---- Elided label ----

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
    setTextFormat(Qt::PlainText);
    // The width hint is ignored because it would come from the text: a long title would otherwise
    // stop the layout from making the label narrower than its words.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    refresh();
}

void ElidedLabel::set_full_text(const QString& text) {
    full_ = text;
    refresh();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refresh();
}

// Fits the text to the current width, always starting from `full_` rather than from the shortened
// text, so a label that grows gets its words back. The pass in the constructor runs before any
// layout, and resizeEvent repeats it once the real width is known.
void ElidedLabel::refresh() {
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width()));
    // Setting the text makes the label ask for a new layout, so it is skipped when a resize leaves
    // the visible words the same.
    if (shown != text()) QLabel::setText(shown);
    if (shown != full_) set_tip(this, full_);
}

// ---- List tile ----

ListTile::ListTile(std::string_view icon_name, const QString& title, const QString& subtitle, QWidget* parent)
    : QFrame(parent) {
    setObjectName("list_tile");
    setCursor(Qt::PointingHandCursor);
    // Read once: the icon keeps the muted colour of the moment the tile was built.
    const theme::Tokens t = tokens();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    if (!icon_name.empty()) row->addWidget(icon_label(icon_name, t.muted, 24, this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* head = new ElidedLabel(title, this);
    head->setObjectName("list_tile.title");
    set_role(head, "body");
    texts->addWidget(head);
    if (!subtitle.isEmpty()) {
        auto* sub = new ElidedLabel(subtitle, this);
        sub->setObjectName("list_tile.subtitle");
        set_role(sub, "hint");
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
}

// The click counts on release, and a release outside the tile emits nothing, so sliding off before
// letting go cancels it.
void ListTile::mouseReleaseEvent(QMouseEvent* event) {
    if (rect().contains(event->pos())) emit clicked();
}

// ---- Switch ----

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QRectF Switch::track_rect() const { return QRectF(1, 3, width() - 2, height() - 6); }

// The knob is a circle held 2 pixels inside the track, at the right end when checked. For a switch
// 44 by 26 the track is 42 by 20 at (1, 3), the knob 16 across, and its left edge at 3 when off
// and 25 when on. The limit at 0 covers a widget less than 10 high, where the diameter would be
// negative.
QRectF Switch::knob_rect() const {
    const QRectF track = track_rect();
    const double inset = 2;
    const double d = std::max(0.0, track.height() - 2 * inset);
    const double x = isChecked() ? track.right() - inset - d : track.left() + inset;
    return QRectF(x, track.top() + inset, d, d);
}

void Switch::paintEvent(QPaintEvent*) {
    const theme::Tokens t = tokens();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = track_rect();
    p.setPen(Qt::NoPen);
    // The off track in the edge colour: SURFACE_ALT would vanish on a SURFACE_ALT panel.
    p.setBrush(color(isChecked() ? t.primary : t.outline));
    // The opacity stays set on the painter, so it also fades the ring and the knob drawn after
    // this line.
    if (!isEnabled()) p.setOpacity(0.5);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    if (hasFocus()) {
        // The ring must not vanish into the track that is on.
        p.setPen(QPen(color(isChecked() ? focus_ring_on_fill(t) : focus_ring(t)), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), track.height() / 2, track.height() / 2);
        // Without this the knob would be outlined with the pen of the ring.
        p.setPen(Qt::NoPen);
    }
    p.setBrush(QColor(Qt::white));
    p.drawEllipse(knob_rect());
}

// ---- Image box ----

ImageBox::ImageBox(const QString& path, QSize size, QWidget* parent) : QLabel(parent) {
    setObjectName("image_box");
    setFixedSize(size);
    setAlignment(Qt::AlignCenter);
    QPixmap pixmap;
    if (!path.isEmpty()) pixmap.load(path);
    // An empty path and a file that cannot be loaded both leave the pixmap null and end in the
    // fallback icon, so a caller need not check the file first.
    if (!pixmap.isNull()) {
        // The whole picture fits inside the box without distortion: one of 400 by 200 in a box of
        // 100 by 100 becomes 100 by 50, centred by the alignment above.
        setPixmap(pixmap.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        has_image_ = true;
    } else {
        const QIcon i = icon("image", tokens().muted, std::min(size.width(), size.height()) / 2);
        if (!i.isNull()) setPixmap(i.pixmap(size / 2));
    }
}

// ---- Date field ----

DateField::DateField(const QString& label, const QString& value, const QString& hint,
                     std::function<void(const QString&)> on_change, QWidget* parent)
    // The layout's letters in the interface language ("AAAA-MM-DD" in Portuguese), as its errors say.
    : QWidget(parent), label_(label), hint_(hint == "YYYY-MM-DD" ? tr_key("common.date_layout") : hint),
      edit_(new QLineEdit(this)), on_change_(std::move(on_change)) {
    setObjectName("date_field");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!label.isEmpty()) {
        auto* caption = plain_label(label, this, "date_field.label");
        caption->setProperty("role", "hint");
        column->addWidget(caption);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    edit_->setText(value);
    edit_->setPlaceholderText(hint_);
    edit_->setObjectName("date_field.edit");
    row->addWidget(edit_, 1);
    auto* button = icon_button("calendar_today", tokens().muted, tr_key("common.pick_date"), this, 18, "...");
    button->setObjectName("date_field.pick");
    connect(button, &QToolButton::clicked, this, [this] { guarded(this, [this] { open_picker(); })(); });
    row->addWidget(button);
    column->addLayout(row);
    if (on_change_) {
        // textEdited fires for typing but not for setText. The initial value is therefore not
        // reported as a change, and pick() has to call `on_change_` itself.
        connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) { on_change_(text); });
    }
}

QString DateField::text() const { return edit_->text(); }

// The date the calendar opens on. Just the first ten characters after trimming are parsed, so
// "2024-03-05 14:30" gives 5 March 2024, while an empty field or "2024-02-30" gives none.
std::optional<QDate> DateField::preset() const {
    const QString head = edit_->text().trimmed().left(10);
    const QDate date = QDate::fromString(head, "yyyy-MM-dd");
    if (!date.isValid()) return std::nullopt;
    return date;
}

// Takes the calendar's answer. An invalid date leaves the field as it was; otherwise the text is
// replaced before the callback runs, so a handler that reads text() sees the new date.
void DateField::pick(const QDate& date) {
    if (!date.isValid()) return;
    edit_->setText(date.toString("yyyy-MM-dd"));
    if (auto* page = page_of(this)) page->request_repaint();
    if (on_change_) on_change_(edit_->text());
}

// Opens the calendar in a popup of its own that deletes itself on closing, so each call builds a
// new one. Cancelling or clicking outside closes it without touching the field; the OK button is
// the one path that leads to pick().
void DateField::open_picker() {
    auto* popup = new QWidget(this, Qt::Popup);
    popup->setObjectName("date_field.picker");
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popup);
    const QString help = !label_.isEmpty() ? label_ : !hint_.isEmpty() ? hint_ : tr_key("common.pick_date");
    layout->addWidget(plain_label(help, popup, "date_field.help"));
    auto* calendar = new QCalendarWidget(popup);
    calendar->setObjectName("date_field.calendar");
    // When the text holds no valid date, the calendar keeps its own starting selection.
    if (auto date = preset()) calendar->setSelectedDate(*date);
    layout->addWidget(calendar);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(tr_key("common.cancel"), popup);
    cancel->setObjectName("date_field.cancel");
    auto* ok = new QPushButton(tr_key("common.ok"), popup);
    ok->setObjectName("date_field.ok");
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QPointer<DateField> self(this);
    connect(cancel, &QPushButton::clicked, popup, &QWidget::close);
    connect(ok, &QPushButton::clicked, popup, [self, popup, calendar] {
        // Read before the close, which sets off the deletion of the popup and the calendar in it.
        // The field is checked afterwards because it may be gone by then.
        const QDate date = calendar->selectedDate();
        popup->close();
        if (self) self->pick(date);
    });
    // A popup is a top-level window and takes screen coordinates: this is the lower left corner of
    // the field.
    popup->move(mapToGlobal(QPoint(0, height())));
    popup->show();
}

// ---- A scroller as tall as its content ----

FitScrollArea::FitScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    touch_scroll(this);
}

// Takes ownership of `content`, which must not be null, and deletes any content set before it. The
// filter lets eventFilter hear when the content's layout changes.
void FitScrollArea::set_content(QWidget* content) {
    setWidget(content);
    content->installEventFilter(this);
}

// Asks for the full height of the content, so the area scrolls just when its parent cannot give
// that much. Content of 300 by 500 asks for a height of 502 and a width of 300 plus the bar.
QSize FitScrollArea::sizeHint() const {
    if (!widget()) return QScrollArea::sizeHint();
    const QSize content = widget()->sizeHint();
    return {content.width() + TOUCH_SCROLL_THICKNESS, content.height() + 2};
}

// Lets a layout squeeze the area down to a height of 120, whatever the content needs; the rest is
// reached by scrolling.
QSize FitScrollArea::minimumSizeHint() const { return {QScrollArea::minimumSizeHint().width(), 120}; }

bool FitScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // A LayoutRequest means the content's size hint may have changed. updateGeometry makes the
    // parent layout ask sizeHint() again; without it the area would keep its old height when rows
    // are added or removed. The event is passed on, not consumed.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

// ---- Headings, scrollers, headers, cards ----

QLabel* section_title(const QString& text, QWidget* parent) {
    auto* label = plain_label(text, parent, "section_title");
    label->setProperty("role", "section");
    return label;
}

QScrollArea* page_list_view(const QList<QWidget*>& controls, int spacing, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setObjectName("page_list_view");
    area->setProperty("tavrin_kb_opaque", true);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    touch_scroll(area);
    auto* inner = new QWidget(area);
    inner->setObjectName("page_list_view.inner");
    auto* column = new QVBoxLayout(inner);
    column->setSpacing(spacing);
    column->setContentsMargins(0, 0, 4, 20);
    for (QWidget* control : controls) column->addWidget(control);
    // The stretch keeps a short list at the top. page_list_add relies on it being the last item of
    // the column.
    column->addStretch(1);
    area->setWidget(inner);
    return area;
}

// For lists made by page_list_view: the cast and the position both depend on how that function
// builds its column. With three controls and the stretch the count is 4, so the new control goes
// in at 3, just above the stretch.
void page_list_add(QScrollArea* list, QWidget* control) {
    auto* column = static_cast<QVBoxLayout*>(list->widget()->layout());
    column->insertWidget(column->count() - 1, control);
}

ResponsiveRow* responsive_header(QWidget* title, const QList<QWidget*>& actions, std::optional<Spans> title_spans,
                                 QWidget* parent) {
    auto* row = new ResponsiveRow(parent, 8, 8);
    row->setObjectName("responsive_header");
    // The default spans fill a row of 12 at md with two actions beside the title, 6 + 3 + 3. At xs
    // the title and the actions take 12 apiece and stand one below another.
    row->add(title, title_spans.value_or(Spans{.xs = 12, .md = 6}));
    for (QWidget* action : actions) row->add(action, Spans{.xs = 12, .sm = 6, .md = 3});
    return row;
}

QWidget* end_cell(QWidget* control, QWidget* parent) {
    auto* cell = new QWidget(parent);
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(0, 0, 0, 0);
    // The stretch comes first and takes the spare width, which pushes the control to the end of
    // the cell at its own size.
    line->addStretch(1);
    line->addWidget(control);
    return cell;
}

ResponsiveRow* title_with_menu(QWidget* title, QWidget* menu, QWidget* parent) {
    auto* row = new ResponsiveRow(parent);
    // The two spans add up to 12 at both sizes, 9 + 3 and 10 + 2, so the menu stays on the title's
    // line.
    row->add(title, Spans{.xs = 9, .md = 10});
    row->add(end_cell(menu), Spans{.xs = 3, .md = 2});
    return row;
}

Card* sale_action_card(const QString& title, const QString& subtitle, const QList<QWidget*>& actions,
                       QWidget* parent) {
    auto* card = new Card(parent, 10);
    card->setObjectName("sale_action_card");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(8);
    auto* head = role_label(title, LabelRole::strong, "sale_action_card.title", card);
    column->addWidget(head);
    if (!subtitle.isEmpty()) {
        auto* sub = role_label(subtitle, LabelRole::hint, "sale_action_card.subtitle", card);
        column->addWidget(sub);
    }
    if (!actions.isEmpty()) {
        auto* row = new ResponsiveRow(card, 8, 8);
        row->setObjectName("sale_action_card.actions");
        // A single action takes the full width at every size. From two on they go in pairs from sm
        // upwards, so a third stands alone on a second line at half width.
        const int from_sm = actions.size() >= 2 ? 6 : 12;
        for (QWidget* action : actions) {
            // Makes the button fill its span and leaves its vertical policy alone. The minimum
            // height of 40 below is for actions that set none of their own.
            action->setSizePolicy(QSizePolicy::Expanding, action->sizePolicy().verticalPolicy());
            if (action->minimumHeight() == 0) action->setMinimumHeight(40);
            row->add(action, Spans{.xs = 12, .sm = from_sm});
        }
        column->addWidget(row);
    }
    return card;
}

QWidget* empty_state(std::string_view title_key, std::string_view hint_key, QWidget* parent) {
    const theme::Tokens t = tokens();
    auto* box = new QWidget(parent);
    box->setObjectName("empty_state");
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    // This stretch and the one at the end share the spare height, which centres the block
    // vertically.
    column->addStretch(1);
    // The picture may be missing, in which case the function returns null and an icon takes its
    // place, so the page still shows something above its text.
    if (QLabel* image = empty_state_image(120, box)) {
        column->addWidget(image, 0, Qt::AlignHCenter);
    } else {
        auto* fallback = icon_label("inbox", t.muted, 48, box);
        fallback->setObjectName("empty_state.icon");
        column->addWidget(fallback, 0, Qt::AlignHCenter);
    }
    auto* title = plain_label(tr_key(title_key), box, "empty_state.title");
    title->setProperty("role", "title");
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* hint = plain_label(tr_key(hint_key), box, "empty_state.hint");
    hint->setProperty("role", "muted");
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addStretch(1);
    return box;
}

// `amount_minor` is formatted by the currency service for the given currency and language; the
// label itself only carries the finished text. Without a `size` the label keeps the pixel size of
// its font.
QLabel* money_text(db::Session& session, std::int64_t amount_minor, std::string_view currency_code,
                   std::string_view language, std::optional<int> size, int weight, Tone tone, bool show_code,
                   QWidget* parent) {
    services::currency::FormatAmountOptions options;
    options.show_code = show_code;
    const std::string text = services::currency::format_amount(session, amount_minor, currency_code, language, options);
    auto* label = plain_label(qs(text), parent, "money_text");
    label->setProperty("role", "amount");
    // A plain amount gets no "tone" property at all, so a style rule that selects on that property
    // does not match it.
    if (tone != Tone::plain) label->setProperty("tone", qs(tone_name(tone)));
    QFont font = label->font();
    // Held to the range of the named font weights before the cast: 0 becomes 100 and 950 becomes
    // 900.
    font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    if (size) font.setPixelSize(*size);
    label->setFont(font);
    return label;
}

// ---- Navigation ----

Scrim::Scrim(QWidget* parent) : QWidget(parent) {
    setObjectName("shell.scrim");
    // Qt does not fill the widget before paintEvent, so the translucent black goes over the screen
    // behind instead of over a solid background.
    setAttribute(Qt::WA_NoSystemBackground);
}

void Scrim::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 115));  // black at 0.45
}

// Reacts to the press, not the release. The base handler is not called, so the event stays
// accepted and does not travel on to the parent.
void Scrim::mousePressEvent(QMouseEvent*) { emit clicked(); }

namespace {

// One drawer entry: icon and label; the selected one on PRIMARY at alpha 33.
class DrawerEntry : public QAbstractButton {
public:
    // The entry is checkable, so Qt flips its checked state on a click; NavDrawer's handler then
    // sets the state of all entries by index, which keeps a second click on the chosen entry from
    // clearing it.
    DrawerEntry(const NavDestination& d, QWidget* parent) : QAbstractButton(parent), icon_name_(d.icon) {
        setText(d.label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(48);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {248, 48}; }

protected:
    // Enter opens the entry as Space does; the arrows walk the entries.
    void keyPressEvent(QKeyEvent* event) override {
        const int k = event->key();
        if ((k == Qt::Key_Return || k == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
            click();
            return;
        }
        if (k == Qt::Key_Down || k == Qt::Key_Up) {
            // The base implementation hands the request up through the parents to
            // NavDrawer::focusNextPrevChild, which picks the neighbouring entry and wraps round at
            // the ends.
            focusNextPrevChild(k == Qt::Key_Down);
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        const theme::Tokens t = tokens();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF pill = QRectF(rect()).adjusted(8, 2, -8, -2);
        if (isChecked()) {
            QColor fill = color(t.primary);
            // 0x33 is 51 of 255, a fifth, so the card colour shows through the fill.
            fill.setAlpha(0x33);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(pill, 24, 24);
        }
        if (hasFocus()) {
            p.setPen(QPen(color(focus_ring(t)), 2));
            p.setBrush(Qt::NoBrush);
            // Inset by 1 with the radius cut from 24 to 23: the ring's 2 pixels then lie just
            // inside the edge of the pill and follow its curve.
            p.drawRoundedRect(pill.adjusted(1, 1, -1, -1), 23, 23);
        }
        const QIcon i = components::icon(icon_name_, isChecked() ? t.primary : t.muted, 24);
        if (!i.isNull()) i.paint(&p, QRect(24, (height() - 24) / 2, 24, 24));
        p.setPen(color(t.ink));
        QFont f = font();
        f.setPixelSize(14);
        f.setWeight(isChecked() ? QFont::DemiBold : QFont::Normal);
        p.setFont(f);
        // The text starts 12 after the icon, which spans 24 to 48, and stops 12 short of the right
        // edge: an entry 280 wide leaves 208 for it. Longer labels are elided to that width.
        const QRect text_rect(60, 0, width() - 72, height());
        p.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(f).elidedText(text(), Qt::ElideRight, text_rect.width()));
    }

private:
    std::string icon_name_;
};

// One bar destination: icon, and the label only while selected.
class BarButton : public QAbstractButton {
public:
    BarButton(const NavDestination& d, QWidget* parent) : QAbstractButton(parent), icon_name_(d.icon) {
        setText(d.label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // The label is painted only while the button is selected, so the tip is how the others
        // show their name.
        set_tip(this, d.label);
    }
    QSize sizeHint() const override { return {72, 64}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const theme::Tokens t = tokens();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int pill_w = 56;
        // Unselected, the 28 high pill sits in the middle of a bar 64 high, (64 - 28) / 2 = 18.
        // Selected, it moves up to 8 and ends at 36, which leaves room for the label at 40.
        const QRect pill((width() - pill_w) / 2, isChecked() ? 8 : 18, pill_w, 28);
        if (isChecked()) {
            QColor fill = color(t.primary);
            fill.setAlpha(0x33);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(pill, 14, 14);
        }
        const QIcon i = components::icon(icon_name_, isChecked() ? t.primary : t.muted, 24);
        // The centre of a QRect with even sides rounds down, hence 11 and not 12. For a pill from
        // x 0 the centre is 27 and the icon starts at 16, exactly (56 - 24) / 2.
        if (!i.isNull()) i.paint(&p, QRect(pill.center().x() - 11, pill.center().y() - 11, 24, 24));
        if (isChecked()) {
            QFont f = font();
            f.setPixelSize(12);
            f.setWeight(QFont::DemiBold);
            p.setFont(f);
            p.setPen(color(t.ink));
            p.drawText(QRect(2, 40, width() - 4, 20), Qt::AlignCenter,
                       QFontMetrics(f).elidedText(text(), Qt::ElideRight, width() - 4));
        }
    }

private:
    std::string icon_name_;
};

}  // namespace

NavDrawer::NavDrawer(QWidget* header, const std::vector<NavDestination>& destinations, const QString& name_prefix,
                     QWidget* parent)
    : QFrame(parent) {
    setObjectName("shell.drawer");
    setFixedWidth(280);
    setAutoFillBackground(true);
    // The background colour is fixed here, so a drawer that outlives a palette change keeps the
    // old card colour unless its palette is set again.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, color(tokens().card));
    setPalette(pal);
    auto* effect = new QGraphicsDropShadowEffect(this);
    effect->setBlurRadius(12);
    effect->setOffset(2, 0);
    effect->setColor(QColor(0, 0, 0, 46));
    setGraphicsEffect(effect);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(2);
    if (header) column->addWidget(header);
    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setProperty("role", "divider");
    column->addWidget(divider);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    touch_scroll(scroll);
    auto* inner = new QWidget(scroll);
    auto* list = new QVBoxLayout(inner);
    list->setContentsMargins(0, 4, 0, 4);
    list->setSpacing(2);
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        auto* entry = new DrawerEntry(destinations[i], inner);
        entry->setObjectName(name_prefix + "." + qs(destinations[i].id));
        // Copied into the handler by value, since the loop variable is gone when the click comes.
        // The index is the position in `destinations`, and listeners get the same number.
        const int index = static_cast<int>(i);
        connect(entry, &QAbstractButton::clicked, this, [this, index] {
            // Selection first, then the signal, so a listener that looks at the drawer finds the
            // new state. Clicking the entry already chosen emits as well.
            set_selected(index);
            emit selection_changed(index);
        });
        list->addWidget(entry);
        entries_.append(entry);
    }
    list->addStretch(1);
    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    // Escape closes the drawer (a selection outside the entries).
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Active while the keyboard focus is on the drawer or something inside it, so it leaves Escape
    // to other widgets the rest of the time.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    // The value -1 stands for no entry. set_selected is not called, so the highlighted entry stays
    // as it was.
    connect(escape, &QShortcut::activated, this, [this] { emit selection_changed(-1); });
}

// The drawer stands over the screen behind its scrim: the arrows and Tab go round its entries
// (only those: its scroll area is no stop of its own).
bool NavDrawer::focusNextPrevChild(bool next) {
    const int n = static_cast<int>(entries_.size());
    if (n == 0) return true;
    const int at = static_cast<int>(entries_.indexOf(qobject_cast<QAbstractButton*>(QApplication::focusWidget())));
    // With focus outside the entries, forward starts at the first and backward at the last.
    // Inside, the step wraps: with five entries, forward from 4 gives 0, and backward from 0 gives
    // (0 + 4) % 5 = 4. Adding n - 1 instead of subtracting 1 keeps the operand of % from going
    // negative.
    const int to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
    entries_[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// An index that matches no entry, such as -1, clears the whole selection. setChecked does not emit
// clicked, so calling this from the click handler does not loop back.
void NavDrawer::set_selected(int index) {
    selected_ = index;
    for (int i = 0; i < entries_.size(); ++i) entries_[i]->setChecked(i == index);
}

BottomNavBar::BottomNavBar(const std::vector<NavDestination>& destinations, const QString& name_prefix, QWidget* parent)
    : QFrame(parent), destinations_(destinations) {
    setObjectName("shell.bar");
    setFixedHeight(64);
    setAutoFillBackground(true);
    // As in the drawer, the card colour is read once, when the bar is built.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, color(tokens().card));
    setPalette(pal);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        auto* button = new BarButton(destinations[i], this);
        button->setObjectName(name_prefix + "." + qs(destinations[i].id));
        const int index = static_cast<int>(i);
        connect(button, &QAbstractButton::clicked, this, [this, index] {
            // Undoes the toggle Qt has just made when the chosen button is clicked again, and
            // marks the new one before listeners are told.
            set_selected(index);
            emit selection_changed(index);
        });
        row->addWidget(button);
        buttons_.append(button);
    }
}

void BottomNavBar::set_selected(int index) {
    selected_ = index;
    refresh();
}

// Brings the buttons in line with `selected_`; an index outside the list leaves them all
// unchecked, and then no label is drawn.
void BottomNavBar::refresh() {
    for (int i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(i == selected_);
}

// Keeps the "placeholder_shown" property in step with the box, so the style sheet can colour the
// placeholder differently from a chosen value. It runs once now and again when the current index
// changes; a placeholder text set later counts from the next index change.
void mute_placeholder(QComboBox* box) {
    const auto apply = [box] {
        const bool shown = box->currentIndex() < 0 && !box->placeholderText().isEmpty();
        // The isValid test matters on the first run: an unset property reads as false and would
        // look up to date on a box that already has a choice, leaving the property unset. Later
        // runs return early when nothing changed and save a new polish.
        if (box->property("placeholder_shown").toBool() == shown && box->property("placeholder_shown").isValid()) return;
        box->setProperty("placeholder_shown", shown);
        // Qt does not re-evaluate style sheet rules that select on a property when the property
        // changes; taking the style off and putting it on again makes it do so.
        box->style()->unpolish(box);
        box->style()->polish(box);
        box->update();
    };
    apply();
    // With the box as context the connection ends when the box is destroyed, so the pointer
    // captured in `apply` is not used after that.
    QObject::connect(box, &QComboBox::currentIndexChanged, box, apply);
}

}  // namespace tavrin::ui::components
