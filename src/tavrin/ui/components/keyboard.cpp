/*
 * Draws a touch keyboard inside the window and wires it to a form's text fields. A pad holds a
 * shared target, not a field, so a button can aim it elsewhere while the keys stay as they are. A
 * key press reads the field's text, changes it and sets it back; shift and mode flip a flag and
 * build the rows anew. The form decorator collects the fields, builds one shared pad with its
 * toggle, then gives each field a button. It knows a PIN column by a property and object names,
 * which must match those the password helper sets.
 */
#include "tavrin/ui/components/keyboard.hpp"

#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

namespace tavrin::ui::components {
namespace {

// Both layouts must have four rows, since rebuild picks one of them by reference and adds the
// extra keys to the last: seven letters with shift and backspace make nine keys, eight symbols
// with backspace also nine.
const std::array<QString, 4> LETTER_ROWS = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
const std::array<QString, 4> SYMBOL_ROWS = {"1234567890", "@#$%&*-_+=", "!?,.;:'\"", "()[]{}/\\"};

// The page comes first because its request obeys an open repaint guard; the widget is updated
// directly only without a page.
void repaint_near(Page* page, QWidget* widget) {
    if (page) {
        page->request_repaint();
    } else if (widget) {
        widget->update();
    }
}

}  // namespace

bool needs_onscreen_keyboard(const Page* page) {
    if (!page) return false;
    return is_mobile_platform(page) || is_compact_ui(page);
}

// rebuild comes last: it fills rows_ and reads on_enter_ to decide on the done key. page_ turns
// null if the page is destroyed before the pad.
OnscreenKeyboard::OnscreenKeyboard(std::shared_ptr<KeyboardTarget> target, std::function<void()> on_enter, Page* page,
                                   QWidget* parent)
    : QFrame(parent), target_(std::move(target)), on_enter_(std::move(on_enter)), page_(page) {
    setObjectName("keyboard");
    // Its frame and keys are styled by the application style sheet ("QFrame#keyboard").
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(8, 8, 8, 8);
    rows_->setSpacing(4);
    rebuild();
}

// Finds the key by object name at the time of the call. Do not keep the pointer, since shift and
// mode replace every key.
QAbstractButton* OnscreenKeyboard::key(const QString& name) const {
    return findChild<QAbstractButton*>(name);
}

// `change` maps the whole old text to the whole new text. The target is resolved on each press, so
// a field destroyed in the meantime just makes the press do nothing.
void OnscreenKeyboard::edit(const std::function<QString(const QString&)>& change) {
    auto* field = qobject_cast<QLineEdit*>(target_ ? target_->field.data() : nullptr);
    if (!field) return;
    // setText, not insert: textEdited (a screen's filter) and returnPressed stay quiet.
    field->setText(change(field->text()));
    // Updating a hidden widget has no effect, so in that case the repaint goes through the page,
    // or to the pad when there is none.
    if (field->isVisible()) {
        field->update();
    } else {
        repaint_near(page_, this);
    }
}

// Appends at the end, whatever the cursor position or selection in the field.
void OnscreenKeyboard::type(const QString& text) {
    edit([&](const QString& old) { return old + text; });
}

// Makes all keys from symbols_ and shift_, so a handler must change these flags before it calls
// this.
void OnscreenKeyboard::rebuild() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        // The click that leads here may come from a key in one of these rows, so its widget has to
        // outlive its own handler; deleteLater waits for the event loop. The layout item does not
        // own the widget and is deleted on its own.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    const auto& layout = symbols_ ? SYMBOL_ROWS : LETTER_ROWS;
    auto make_key = [this](const QString& label, const QString& name, int weight, QHBoxLayout* row,
                           std::function<void()> action) {
        auto* button = new QPushButton(label);
        button->setObjectName(name);
        // Pressing a key must not take the focus from the text field.
        button->setFocusPolicy(Qt::NoFocus);
        // Ignored drops the label's width hint, so the weights alone divide the row: in the bottom
        // row, space (5) is two and a half times as wide as clear (2).
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, guarded(this, std::move(action)));
        row->addWidget(button, weight);
        return button;
    };
    for (std::size_t r = 0; r < layout.size(); ++r) {
        auto* holder = new QWidget(this);
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        const bool last = r == layout.size() - 1;
        if (last && !symbols_) {
            auto* shift = make_key(QString::fromUtf8("\u21E7"), "keyboard.shift", 1, row, [this] {
                shift_ = !shift_;
                rebuild();
            });
            shift->setProperty("soft", shift_);
        }
        for (const QChar c : layout[r]) {
            const QString base(c);
            // Only the label and the typed text follow shift: q is shown and typed as Q but keeps
            // the name "keyboard.key.q". Typing does not reset shift_, so it acts as a lock until
            // shift or mode is pressed.
            const QString shown = (shift_ && c.isLetter()) ? base.toUpper() : base;
            make_key(shown, "keyboard.key." + base, 1, row, [this, shown] { type(shown); });
        }
        if (last) {
            // Drops the last character, so "12" becomes "1". For an empty text the length passed
            // is -1, for which left() returns the whole string, so it stays empty.
            auto* back = make_key(QString::fromUtf8("\u232B"), "keyboard.backspace", 1, row,
                                  [this] { edit([](const QString& old) { return old.left(old.size() - 1); }); });
            back->setProperty("danger", true);
        }
        rows_->addWidget(holder);
    }
    auto* holder = new QWidget(this);
    auto* bottom = new QHBoxLayout(holder);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(4);
    make_key(symbols_ ? "ABC" : "123", "keyboard.mode", 2, bottom, [this] {
        symbols_ = !symbols_;
        // Coming back from the symbols therefore starts in lower case.
        shift_ = false;
        rebuild();
    });
    make_key(tr_key("keyboard.space"), "keyboard.space", 5, bottom, [this] { type(" "); });
    make_key(tr_key("keyboard.clear"), "keyboard.clear", 2, bottom, [this] { edit([](const QString&) { return QString(); }); });
    if (on_enter_) {
        auto* done = make_key(tr_key("keyboard.done"), "keyboard.done", 2, bottom, [this] { on_enter_(); });
        done->setProperty("soft", true);
    }
    rows_->addWidget(holder);
    repaint_near(page_, this);
}

namespace {

// KB_COLUMN marks a widget that is collected whole in place of the field inside it; KB_OPAQUE
// marks one whose content is not searched.
constexpr const char* KB_COLUMN = "tavrin_kb_column";
constexpr const char* KB_OPAQUE = "tavrin_kb_opaque";

QLineEdit* first_field_in(QWidget* widget);

// Walks depth first in layout order, so the first entry found is the form's first field. A field
// or a PIN column ends the descent, and the contains checks keep a widget reached twice from being
// wrapped twice.
void collect(QWidget* widget, QList<QWidget*>& found) {
    if (!widget) return;
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        if (!found.contains(field)) found.append(field);
        return;
    }
    if (widget->property(KB_COLUMN).toBool()) {
        if (!found.contains(widget)) found.append(widget);
        return;
    }
    // Only widgets held by a layout are reached; a child that was merely parented to a container
    // is not found.
    if (widget->property(KB_OPAQUE).toBool() || !widget->layout()) return;
    std::function<void(QLayout*)> walk = [&](QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (item->widget()) collect(item->widget(), found);
            else if (item->layout()) walk(item->layout());
        }
    };
    walk(widget->layout());
}

QLineEdit* first_field_in(QWidget* widget) {
    if (auto* field = qobject_cast<QLineEdit*>(widget)) return field;
    return widget ? widget->findChild<QLineEdit*>() : nullptr;
}

// Returns the innermost layout that holds the widget directly, descending into nested layouts but
// not into child widgets, or null if there is none.
QLayout* layout_holding(QLayout* layout, QWidget* widget) {
    if (!layout) return nullptr;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget) return layout;
        if (item->layout()) {
            if (QLayout* inner = layout_holding(item->layout(), widget)) return inner;
        }
    }
    return nullptr;
}

QToolButton* toggle_button(QWidget* parent) {
    auto* button = icon_button("keyboard", tokens().muted, tr_key("keyboard.show"), parent, 22, "KB");
    button->setObjectName("keyboard.toggle");
    button->setFocusPolicy(Qt::NoFocus);  // by the mouse: Tab goes from field to field
    return button;
}

// The icon is null without the icon font; skipping it leaves the button with its "KB" text.
void set_toggle_state(QToolButton* button, bool shown) {
    const QIcon i = icon(shown ? "keyboard_hide" : "keyboard", tokens().muted, 22);
    if (!i.isNull()) button->setIcon(i);
    set_tip(button, tr_key(shown ? "keyboard.hide" : "keyboard.show"));
    button->setProperty("shown", shown);
}

}  // namespace

// Given a field and a save button, the result is a row holding the field and its keyboard button,
// the save button, the toggle row and the pad. The new widgets have no parent until the caller
// places them.
QList<QWidget*> with_form_keyboard(const QList<QWidget*>& controls, Page* page, std::optional<bool> initially_visible) {
    QList<QWidget*> found;
    for (QWidget* control : controls) collect(control, found);
    if (found.isEmpty()) return controls;

    const bool visible = initially_visible.value_or(needs_onscreen_keyboard(page));
    auto target = std::make_shared<KeyboardTarget>();
    // Until a field's button is pressed the pad types into the first field, so a pad shown from
    // the start has somewhere to type.
    target->field = first_field_in(found.front());
    auto* pad_box = new QWidget;
    pad_box->setObjectName("keyboard.form_pad");
    auto* pad_layout = new QVBoxLayout(pad_box);
    pad_layout->setContentsMargins(0, 0, 0, 0);
    auto* pad = new OnscreenKeyboard(target, {}, page, pad_box);
    pad_layout->addWidget(pad);
    set_shown(pad_box, visible);  // not placed yet: shown, it would be a window of its own

    auto* toggle_row = new QWidget;
    toggle_row->setObjectName("keyboard.toggle_row");
    auto* toggle_layout = new QHBoxLayout(toggle_row);
    toggle_layout->setContentsMargins(0, 0, 0, 0);
    toggle_layout->addStretch(1);
    QToolButton* toggle = toggle_button(toggle_row);
    toggle->setObjectName("keyboard.form_toggle");
    set_toggle_state(toggle, visible);
    toggle_layout->addWidget(toggle);
    // The toggle row shows with the pad only, as its hide button: a keyboard button alone under
    // a form, beside no field, was a stray one. The fields' own buttons open the pad.
    set_shown(toggle_row, visible);
    // The caller places the pad and the toggle row as separate widgets, so either may be gone when
    // a handler runs; guarded pointers let the handlers notice.
    QPointer<QWidget> box_ptr(pad_box);
    QPointer<QWidget> row_ptr(toggle_row);
    QPointer<QToolButton> toggle_ptr(toggle);
    QPointer<Page> page_ptr(page);
    QObject::connect(toggle, &QToolButton::clicked, toggle, [box_ptr, row_ptr, toggle_ptr, page_ptr] {
        if (!box_ptr) return;
        // The wanted state is kept in "on" because isVisible() is also false while a parent is
        // hidden, which would make the click flip the wrong way.
        const bool show = !box_ptr->property("on").toBool();
        box_ptr->setProperty("on", show);
        box_ptr->setVisible(show);
        if (row_ptr) row_ptr->setVisible(show);
        set_toggle_state(toggle_ptr, show);
        repaint_near(page_ptr, box_ptr);
    });
    pad_box->setProperty("on", visible);

    // Opens the pad and never closes it: pressing another field's button while the pad is open
    // only aims it at that field. The target is set first, so the next key already goes there.
    auto show_for = [target, box_ptr, row_ptr, toggle_ptr, page_ptr](QLineEdit* field) {
        target->field = field;
        if (!box_ptr) return;
        box_ptr->setProperty("on", true);
        box_ptr->setVisible(true);
        if (row_ptr) row_ptr->setVisible(true);
        set_toggle_state(toggle_ptr, true);
        repaint_near(page_ptr, box_ptr);
        if (field) field->setFocus(Qt::OtherFocusReason);  // the keys go where the pad types
    };

    QList<QWidget*> result = controls;
    for (QWidget* item : found) {
        if (item->property(KB_COLUMN).toBool()) {
            // The PIN column keeps its row; its toggle now aims the shared pad, its own pad goes.
            QLineEdit* field = first_field_in(item);
            // The column's enter handler goes with its own pad; the shared pad was made without
            // one and has no done key.
            if (auto* own_pad = item->findChild<QWidget*>("keyboard.own_pad")) own_pad->deleteLater();
            if (auto* own_toggle = item->findChild<QToolButton*>("keyboard.toggle")) {
                // Drops the click handler that showed and hid the column's own pad, so that a
                // click only calls show_for.
                QObject::disconnect(own_toggle, nullptr, nullptr, nullptr);
                own_toggle->setObjectName("keyboard.field_button");
                set_toggle_state(own_toggle, false);
                QPointer<QLineEdit> f(field);
                QObject::connect(own_toggle, &QToolButton::clicked, own_toggle, [show_for, f] {
                    if (f) show_for(f);
                });
            }
            continue;
        }
        auto* field = static_cast<QLineEdit*>(item);
        auto* row = new QWidget;
        row->setObjectName("keyboard.field_row");
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->setSpacing(4);
        auto* button = icon_button("keyboard", tokens().muted, tr_key("keyboard.show"), row, 22, "KB");
        button->setObjectName("keyboard.field_button");
        button->setFocusPolicy(Qt::NoFocus);  // by the mouse: Tab goes from field to field
        QPointer<QLineEdit> f(field);
        QObject::connect(button, &QToolButton::clicked, button, [show_for, f] {
            if (f) show_for(f);
        });
        // The row must take the field's place before the field moves into it: adding the field to
        // row_layout changes its parent and takes it out of its old layout, and the position would
        // be lost. A top-level control is swapped in the list, a nested one in its layout.
        const qsizetype top = result.indexOf(field);
        if (top >= 0) {
            result[top] = row;
        } else if (QWidget* parent = field->parentWidget()) {
            if (QLayout* holder = layout_holding(parent->layout(), field)) {
                // replaceWidget hands back the old layout item, which the caller must delete; the
                // field itself lives on.
                delete holder->replaceWidget(field, row);
            }
        }
        row_layout->addWidget(field, 1);
        row_layout->addWidget(button);
    }
    result.append(toggle_row);
    result.append(pad_box);
    return result;
}

QWidget* password_field_with_keyboard(QLineEdit* field, Page* page, std::function<void()> on_enter,
                                      std::optional<bool> keyboard_visible) {
    const bool visible = keyboard_visible.value_or(needs_onscreen_keyboard(page));
    auto* column = new QWidget;
    column->setObjectName("keyboard.pin_column");
    // Lets with_form_keyboard take the column as one unit; it then finds the toggle and the pad by
    // their object names.
    column->setProperty(KB_COLUMN, true);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    row->addWidget(field, 1);
    QToolButton* toggle = toggle_button(column);
    row->addWidget(toggle);
    layout->addLayout(row);
    auto target = std::make_shared<KeyboardTarget>();
    target->field = field;
    // With the column as parent, the pad can be made visible here without becoming a window; it
    // appears together with the column.
    auto* pad_box = new QWidget(column);
    pad_box->setObjectName("keyboard.own_pad");
    auto* pad_layout = new QVBoxLayout(pad_box);
    pad_layout->setContentsMargins(0, 0, 0, 0);
    pad_layout->addWidget(new OnscreenKeyboard(target, std::move(on_enter), page, pad_box));
    pad_box->setProperty("on", visible);
    pad_box->setVisible(visible);
    layout->addWidget(pad_box);
    set_toggle_state(toggle, visible);
    QPointer<QWidget> box_ptr(pad_box);
    QPointer<Page> page_ptr(page);
    // The raw `toggle` can be captured because it is also the connection's context: the handler
    // goes away with it.
    QObject::connect(toggle, &QToolButton::clicked, toggle, [box_ptr, toggle, page_ptr] {
        if (!box_ptr) return;
        const bool show = !box_ptr->property("on").toBool();
        box_ptr->setProperty("on", show);
        box_ptr->setVisible(show);
        set_toggle_state(toggle, show);
        repaint_near(page_ptr, box_ptr);
    });
    return column;
}

}  // namespace tavrin::ui::components
