// How every form of the program takes the keyboard and the wheel, in one place for all windows:
//  - the wheel changes a drop-down, spin box or slider only while it has the keyboard focus;
//    elsewhere it scrolls the page (the scroller around the control), so scrolling a long form
//    never changes a setting under the pointer;
//  - a form's save button (marked with mark_form_save) is pressed by Ctrl+S or Ctrl+Enter from
//    anywhere in the form, and by Enter in its last field (a multi-line text keeps its Enter for
//    a new line);
//  - Tab leaves a table that cannot be edited instead of walking its cells, and a multi-line text;
//  - a control is shown only once it sits in its page (set_shown): a parentless widget that is
//    shown becomes a window of its own and takes the keyboard from the program window.
#pragma once

class QAbstractButton;
class QWidget;

namespace tavrin::ui::components {

// The property that marks a form's save button.
inline constexpr const char* FORM_SAVE_PROPERTY = "form_save";

// The property that marks a widget as a form of its own for its save button.
inline constexpr const char* FORM_GROUP_PROPERTY = "form_group";

// Makes `button` the save button of the form around it: `form` when given (a form that is not a
// sub-page, such as the document editor), else the nearest sub-page, else the nearest group
// around the button that holds an input, else its window.
void mark_form_save(QAbstractButton* button, QWidget* form = nullptr);

// Installs the application-wide wheel and form-key rules once (the page does it on creation).
void install_form_input();

// Shows or hides `widget`. A widget without a parent is only marked: shown, it appears with the
// page that takes it; hidden, it stays hidden there.
void set_shown(QWidget* widget, bool shown);

}  // namespace tavrin::ui::components
