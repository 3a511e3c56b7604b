// The pieces shared by the settings groups for sync, numbering, the database, backups and logs.
#include "tavrin/ui/views/settings_groups.hpp"

#include "tavrin/logging_setup.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/page.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>

#include <exception>

namespace tavrin::ui::views::settings {

using components::tr_key;

// Supplies the building blocks of the settings groups: columns, captioned fields, switches, a
// modal question, messages, failure logging and the busy flag. The builders return plain structs
// of pointers and leave ownership to Qt, so a box made without a parent belongs to nobody until
// the caller puts it into a layout or gives it one. secret_field() extends what labelled_field()
// returns, and column_layout() relies on the layout group_column() installs. The error helpers
// take an exception_ptr, so a failure caught on a worker can be reported later on the UI thread.
QWidget* group_column(QWidget* parent, const QString& name) {
    auto* column = new QWidget(parent);
    column->setObjectName(name);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    return column;
}

// The cast is unchecked and holds for columns made by group_column(). A widget with another kind
// of layout must not be passed.
QVBoxLayout* column_layout(QWidget* column) { return static_cast<QVBoxLayout*>(column->layout()); }

QWidget* row_cell(QWidget* control) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    // The stretch above the control takes the spare height, which puts a button level with the
    // line edits of its neighbours and not with their captions.
    layout->addStretch(1);
    layout->addWidget(control);
    return box;
}

QLabel* help_text(std::string_view key, QWidget* parent, const QString& name) {
    QLabel* label = components::role_label(tr_key(key), components::LabelRole::hint, name, parent);
    label->setWordWrap(true);
    return label;
}

Field labelled_field(const QString& label, const QString& value, const QString& name, const QString& hint,
                     int width) {
    Field f;
    f.box = new QWidget;
    f.box->setObjectName(name + ".box");
    auto* layout = new QVBoxLayout(f.box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(components::role_label(label, components::LabelRole::caption, name + ".label", f.box));
    f.edit = new QLineEdit(value, f.box);
    f.edit->setObjectName(name);
    f.edit->setPlaceholderText(hint);
    f.edit->setMinimumHeight(36);
    // A width of 0 lets the edit grow with its cell. A positive one, such as 120 for the port,
    // fixes the edit and also caps the box, so the box does not spread beyond its field.
    if (width > 0) {
        f.edit->setFixedWidth(width);
        f.box->setMaximumWidth(width);
    }
    layout->addWidget(f.edit);
    return f;
}

Field secret_field(const QString& label, const QString& name, int width) {
    Field f = labelled_field(label, {}, name, {}, width);
    f.edit->setEchoMode(QLineEdit::Password);
    f.edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    const std::string muted(components::tokens().muted);
    const QIcon eye = components::icon("visibility", muted, 20);
    // The action is made even if the icon cannot be loaded, with its text alone, so the reveal
    // function does not depend on the icon files. The edit is its parent and deletes it.
    auto* reveal = eye.isNull() ? new QAction(tr_key("users.pin_show"), f.edit)
                                : new QAction(eye, tr_key("users.pin_show"), f.edit);
    reveal->setObjectName(name + ".reveal");
    reveal->setCheckable(true);
    QLineEdit* edit = f.edit;
    // The edit is the context object, so the handler ends with it. The colour is captured as a
    // string of its own because the handler runs long after this function has returned.
    QObject::connect(reveal, &QAction::toggled, edit, [edit, reveal, muted](bool shown) {
        edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        const QIcon i = components::icon(shown ? "visibility_off" : "visibility", muted, 20);
        // If the other icon is missing, the current one stays, which is better than an empty
        // button.
        if (!i.isNull()) reveal->setIcon(i);
    });
    edit->addAction(reveal, QLineEdit::TrailingPosition);
    return f;
}

SwitchRow labelled_switch(const QString& text, bool on, const QString& name) {
    SwitchRow row;
    row.box = new QWidget;
    row.box->setObjectName(name + ".box");
    auto* layout = new QHBoxLayout(row.box);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(10);
    row.toggle = new components::Switch(row.box);
    row.toggle->setObjectName(name);
    row.toggle->setCheckable(true);
    row.toggle->setChecked(on);
    // The text sits in a separate label, so the switch needs it as its accessible name for screen
    // readers to announce it.
    row.toggle->setAccessibleName(text);
    layout->addWidget(row.toggle, 0, Qt::AlignVCenter);
    QLabel* label = components::plain_label(text, row.box, name + ".label");
    label->setWordWrap(true);
    layout->addWidget(label, 1, Qt::AlignVCenter);
    return row;
}

Question question_dialog(QWidget* parent, const QString& name, const QString& title, const QString& body,
                         int body_width, const QString& cancel_name, const QString& confirm_text,
                         const QString& confirm_name) {
    Question q;
    q.dialog = new QDialog(parent);
    q.dialog->setObjectName(name);
    // The dialog deletes itself once closed, and the pointers in the returned Question end with
    // it. Callers may use them while it is open but must not keep them.
    q.dialog->setAttribute(Qt::WA_DeleteOnClose);
    q.dialog->setWindowTitle(title);
    q.dialog->setModal(true);
    auto* layout = new QVBoxLayout(q.dialog);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(components::role_label(title, components::LabelRole::title, {}, q.dialog));
    q.body = components::plain_label(body, q.dialog);
    q.body->setWordWrap(true);
    q.body->setMinimumWidth(body_width);
    layout->addWidget(q.body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    q.cancel = components::button(tr_key("common.cancel"), cancel_name, components::ButtonRole::text);
    q.confirm = components::button(confirm_text, confirm_name, components::ButtonRole::danger);
    buttons->addWidget(q.cancel);
    buttons->addWidget(q.confirm);
    // The two buttons were made without a parent; adding their row to the dialog's layout makes
    // them children of the dialog.
    layout->addLayout(buttons);
    return q;
}

void notify(const SettingsContext& ctx, const QString& message, bool error) {
    // The page is preferred and the screen is the fallback. With neither, the message is dropped
    // silently.
    QWidget* where = ctx.page != nullptr ? static_cast<QWidget*>(ctx.page) : ctx.screen;
    if (where != nullptr) components::snack(where->window(), message, error);
}

// Decoding comes before cutting, so a multi-byte character is not split: for five Cyrillic
// letters, 10 bytes in UTF-8, n = 3 gives three whole letters.
QString first_chars(const std::string& text, int n) { return QString::fromStdString(text).left(n); }

QString first_chars(const std::exception_ptr& error, int n) {
    // The screen shows the kit's one text for the failure (a known code's message, else the
    // generic one); the exception's own text goes to the log only.
    try {
        // The rethrow serves to reach what() for the log. A null pointer must not be rethrown, so
        // it skips this step and goes to error_text() as it is.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logging_setup::get_logger("tavrin.ui.settings")->warn("settings action failed: {}", e.what());
    } catch (...) {
    }
    return components::error_text(error).left(n);
}

void log_failure(const char* what, const std::exception_ptr& error) {
    const auto log = logging_setup::get_logger("tavrin.ui.settings");
    try {
        // With a null pointer, or an exception not derived from std::exception, there is no text
        // to add and the last statement logs `what` alone. The return in the handler keeps a
        // failure to one log entry.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log->error("{}: {}", what, e.what());
        return;
    } catch (...) {
    }
    log->error("{}", what);
}

// A plain flag, not a counter: one set(false) ends the busy state however often it was set. It
// also enables each registered control, so a control that should stay disabled for another reason
// has to be disabled again afterwards.
void BusyCell::set(bool on) {
    *busy_ = on;
    for (const QPointer<QWidget>& control : controls_) {
        // Controls are held by QPointer, so one that was destroyed in the meantime is skipped.
        if (control) control->setEnabled(!on);
    }
}

}  // namespace tavrin::ui::views::settings

// The groups' pages are declared in a header without a source of its own.
#include "moc_settings_groups.cpp"
