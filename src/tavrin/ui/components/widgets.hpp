// Shared widgets every screen builds from: the scroll policy, the message bar (`snack`), cards,
// elided and plain labels, list tiles, the switch, the image box, the date field, the screen
// heading and main scroller, the responsive header, the narrow-screen sale card, the empty
// state, money texts, and the navigation drawer with its scrim and the bottom navigation bar.
// Colours are the tokens at the moment a widget is built (or painted).
#pragma once

#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QDate>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QMargins>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAbstractScrollArea;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tavrin::db {
class Session;
}

namespace tavrin::ui::components {

// A widget with this property set true keeps the window's message bar above it (a strip another
// window lies over).
inline constexpr const char* SNACK_ABOVE_PROPERTY = "snack_above";

// ---- Scroll policy ----
inline constexpr int TOUCH_SCROLL_THICKNESS = 14;
inline constexpr int TOUCH_SCROLL_GUTTER = 18;
void set_mobile_scroll(bool enabled);
bool is_mobile_scroll();
int scroll_gutter();
// Scrollbars of a list: hidden on phones; else always shown, `thickness` (14) thick.
void touch_scroll(QAbstractScrollArea* area, std::optional<int> thickness = std::nullopt);
// Insets of a scrolling content area: base on all sides on phones; else base on the left and top
// and base + thickness + 4 on the right and bottom.
QMargins scroll_content_padding(int base = 0, std::optional<int> thickness = std::nullopt);
// Scrolls a list by `delta` pixels in a short animation, on the loop's next turn (the page
// buttons beside a list).
void scroll_list_by(QAbstractScrollArea* area, int delta);

// ---- Message bar ----
// Shows `message` at the bottom of the window, white on DANGER (error) or PRIMARY, above
// whatever is shown; it closes on its own after a few seconds. Object name "snack".
void snack(QWidget* window, const QString& message, bool error = false);
// The same in the warning colour: done, but not all of it (an import with rows that failed).
void snack_warning(QWidget* window, const QString& message);
// Puts the window's message bar above the footer of the sub-page shown (a page opened while the
// bar shows calls it).
void place_snack(QWidget* window);

// ---- Card ----
// A rounded panel on CARD with a 1-pixel SURFACE_ALT border.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr, int radius = 10, bool shadow = false);
    void set_radius(int radius);
    void set_shadow(bool on);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int radius_;
};

// ---- Elided label ----
// One line of plain text cut with an ellipsis to the width it gets.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    void set_full_text(const QString& text);
    QString full_text() const { return full_; }
    QSize minimumSizeHint() const override { return {16, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void refresh();
    QString full_;
};

// ---- List tile ----
class ListTile : public QFrame {
    Q_OBJECT
public:
    ListTile(std::string_view icon_name, const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent*) override;
};

// ---- Switch ----
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 24}; }
    // Where the track and the knob are drawn: the knob lies inside the track, at its end.
    QRectF track_rect() const;
    QRectF knob_rect() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

// ---- Image box ----
// An image file scaled to fit, else a muted image icon.
class ImageBox : public QLabel {
    Q_OBJECT
public:
    ImageBox(const QString& path, QSize size, QWidget* parent = nullptr);
    bool has_image() const { return has_image_; }

private:
    bool has_image_ = false;
};

// ---- Date field ----
// A text field with a calendar button; a picked date is written "YYYY-MM-DD" and then the change
// handler runs once, as if typed. Object names: <name>, <name>.pick.
class DateField : public QWidget {
    Q_OBJECT
public:
    DateField(const QString& label = {}, const QString& value = {}, const QString& hint = "YYYY-MM-DD",
              std::function<void(const QString&)> on_change = {}, QWidget* parent = nullptr);
    QLineEdit* line_edit() const { return edit_; }
    QString text() const;
    // The preset of the picker: the first 10 characters of the trimmed text as YYYY-MM-DD.
    std::optional<QDate> preset() const;
    // What picking a date in the picker does.
    void pick(const QDate& date);
    void open_picker();

private:
    QString label_;
    QString hint_;
    QLineEdit* edit_;
    std::function<void(const QString&)> on_change_;
};

// ---- A scroller as tall as its content ----
// Asks for its content's height, so a card holding it grows with the content up to the room it
// gets (a keyboard shown, an error banner) and scrolls only beyond that.
class FitScrollArea : public QScrollArea {
public:
    explicit FitScrollArea(QWidget* parent = nullptr);
    void set_content(QWidget* content);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// ---- Headings, scrollers, headers, cards ----
QLabel* section_title(const QString& text, QWidget* parent = nullptr);
// The main scroller of a screen: the controls `spacing` apart, inset 4 right and 20 bottom.
QScrollArea* page_list_view(const QList<QWidget*>& controls = {}, int spacing = 12, QWidget* parent = nullptr);
// Adds a control to a page_list_view.
void page_list_add(QScrollArea* list, QWidget* control);
// The title spans xs 12 / md 6 unless told; every action xs 12, sm 6, md 3.
ResponsiveRow* responsive_header(QWidget* title, const QList<QWidget*>& actions,
                                 std::optional<Spans> title_spans = std::nullopt, QWidget* parent = nullptr);
// A cell keeping `control` at its own size at the cell's end: a header's menu button stretched
// over its cell showed its icon in the middle of the header and its arrow apart from it.
QWidget* end_cell(QWidget* control, QWidget* parent = nullptr);
// A screen's title with its menu button at the row's end, beside the title on a phone too.
ResponsiveRow* title_with_menu(QWidget* title, QWidget* menu, QWidget* parent = nullptr);
// A sale row on narrow screens: title, subtitle, then full-width actions (40 high), paired
// from sm when there are two or more.
Card* sale_action_card(const QString& title, const QString& subtitle = {}, const QList<QWidget*>& actions = {},
                       QWidget* parent = nullptr);
// The placeholder of an empty list or panel: the brand image or an inbox icon, the translated
// title and hint.
QWidget* empty_state(std::string_view title_key = "common.empty_title", std::string_view hint_key = "common.empty_hint",
                     QWidget* parent = nullptr);
// format_amount of the amount in a label, in INK or the tone's colour.
QLabel* money_text(db::Session& session, std::int64_t amount_minor, std::string_view currency_code,
                   std::string_view language, std::optional<int> size = std::nullopt, int weight = 600,
                   Tone tone = Tone::plain, bool show_code = false, QWidget* parent = nullptr);
// A drop-down's placeholder in the muted colour while nothing is chosen: the style sheet's text
// colour would otherwise draw it like a chosen value.
void mute_placeholder(QComboBox* box);

// ---- Navigation ----
struct NavDestination {
    std::string id;
    std::string icon;
    QString label;
};

// A clickable black scrim at 0.45 opacity over its parent.
class Scrim : public QWidget {
    Q_OBJECT
public:
    explicit Scrim(QWidget* parent);
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
};

// The drawer panel: a header, a divider and one entry per destination; the selected one
// highlighted in PRIMARY at alpha 33. Entries are named "<prefix>.<id>".
class NavDrawer : public QFrame {
    Q_OBJECT
public:
    NavDrawer(QWidget* header, const std::vector<NavDestination>& destinations, const QString& name_prefix,
              QWidget* parent = nullptr);
    void set_selected(int index);
    int selected() const { return selected_; }
    QAbstractButton* entry(int index) const { return entries_.value(index); }
    int count() const { return static_cast<int>(entries_.size()); }
signals:
    void selection_changed(int index);

protected:
    bool focusNextPrevChild(bool next) override;

private:
    QList<QAbstractButton*> entries_;
    int selected_ = -1;
};

// The bottom navigation bar, 64 high; only the selected destination shows its label.
class BottomNavBar : public QFrame {
    Q_OBJECT
public:
    BottomNavBar(const std::vector<NavDestination>& destinations, const QString& name_prefix, QWidget* parent = nullptr);
    void set_selected(int index);
    int selected() const { return selected_; }
    int count() const { return static_cast<int>(buttons_.size()); }
    QAbstractButton* button(int index) const { return buttons_.value(index); }
signals:
    void selection_changed(int index);

private:
    void refresh();
    std::vector<NavDestination> destinations_;
    QList<QAbstractButton*> buttons_;
    int selected_ = -1;
};

}  // namespace tavrin::ui::components
