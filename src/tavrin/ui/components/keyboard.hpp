// The on-screen keyboard: a touch pad drawn inside the window that types into one text field,
// which can be swapped without rebuilding the keys; a form decoration that gives every text
// field a keyboard button and the form one shared pad; and a PIN field with a pad of its own.
// The pad only sets the field's text: the field's textEdited and returnPressed never fire.
#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace tavrin::ui::components {

class Page;

// The field the pad types into; anything but a QLineEdit makes the keys do nothing.
struct KeyboardTarget {
    QPointer<QWidget> field;
};

// Whether a pad shows from the start: on phones and compact windows; false without a page.
bool needs_onscreen_keyboard(const Page* page);

// The pad. Keys are named "keyboard.key.<character>" (letters by their lower case),
// "keyboard.shift", "keyboard.backspace", "keyboard.mode", "keyboard.space", "keyboard.clear"
// and, with an enter handler, "keyboard.done".
class OnscreenKeyboard : public QFrame {
    Q_OBJECT
public:
    OnscreenKeyboard(std::shared_ptr<KeyboardTarget> target, std::function<void()> on_enter = {},
                     Page* page = nullptr, QWidget* parent = nullptr);
    bool shift() const { return shift_; }
    bool symbols() const { return symbols_; }
    const std::shared_ptr<KeyboardTarget>& target() const { return target_; }
    QAbstractButton* key(const QString& name) const;

private:
    void rebuild();
    void type(const QString& text);
    void edit(const std::function<QString(const QString&)>& change);
    std::shared_ptr<KeyboardTarget> target_;
    std::function<void()> on_enter_;
    QPointer<Page> page_;
    QVBoxLayout* rows_;
    bool shift_ = false;
    bool symbols_ = false;
};

// Gives every text field found in the controls (searched through plain containers only, not
// inside cards, responsive rows, scroll areas or tabs) a keyboard button, and appends a toggle
// row and one shared pad (shown at first per `initially_visible`, else needs_onscreen_keyboard).
// Controls without a text field come back unchanged. A PIN column of
// password_field_with_keyboard counts as its field and loses its own pad.
QList<QWidget*> with_form_keyboard(const QList<QWidget*>& controls, Page* page = nullptr,
                                   std::optional<bool> initially_visible = std::nullopt);

// A column of [field, toggle] over the field's own pad (done key when `on_enter` is given).
QWidget* password_field_with_keyboard(QLineEdit* field, Page* page = nullptr, std::function<void()> on_enter = {},
                                      std::optional<bool> keyboard_visible = std::nullopt);

}  // namespace tavrin::ui::components
