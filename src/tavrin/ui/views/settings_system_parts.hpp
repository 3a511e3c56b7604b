// Small pieces shared by the sync, documents, database, backup and log groups of the settings
// screen: help texts, labelled fields and switches, the busy cell of the slow actions and the
// message bar.
#pragma once

#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <string_view>

namespace tavrin::ui::views::settings {

struct SettingsContext;

// A group's content: a column of controls 10 apart, no inset of its own (the frame adds it).
QWidget* group_column(QWidget* parent, const QString& name);
QVBoxLayout* column_layout(QWidget* column);

// A control as a cell of a responsive row, at the foot of its line: the row sizes its lines by
// the cells' size hints, which for a button is below its minimum height.
QWidget* row_cell(QWidget* control);

// A small muted text that wraps.
QLabel* help_text(std::string_view key, QWidget* parent, const QString& name = {});

// A caption over a line edit; `edit` is named `name`, the box `name` + ".box".
struct Field {
    QWidget* box = nullptr;
    QLineEdit* edit = nullptr;
};
Field labelled_field(const QString& label, const QString& value, const QString& name, const QString& hint = {},
                     int width = 0);
// The same field with hidden text and a reveal action named `name` + ".reveal".
Field secret_field(const QString& label, const QString& name, int width = 0);

// A switch with its text beside it; the switch is named `name`.
struct SwitchRow {
    QWidget* box = nullptr;
    components::Switch* toggle = nullptr;
};
SwitchRow labelled_switch(const QString& text, bool on, const QString& name);

// A modal question of a group (named `name`, deleted on close): its title over the body text
// (wrapping, at least `body_width` wide), a cancel and a confirm button at the foot. The caller
// connects the buttons and opens it.
struct Question {
    QDialog* dialog = nullptr;
    QLabel* body = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* confirm = nullptr;
};
Question question_dialog(QWidget* parent, const QString& name, const QString& title, const QString& body,
                         int body_width, const QString& cancel_name, const QString& confirm_text,
                         const QString& confirm_name);

// The message bar of the settings window.
void notify(const SettingsContext& ctx, const QString& message, bool error = false);
// The first `n` characters of a failure's text.
QString first_chars(const std::exception_ptr& error, int n);
QString first_chars(const std::string& text, int n);

// Logs a failure of a slow action with its text (logger "tavrin.ui.settings").
void log_failure(const char* what, const std::exception_ptr& error);

// guarded() for a handler that takes one value (a dialog's answer).
template <class T, class F>
std::function<void(T)> guarded_with(QWidget* where, F fn) {
    QPointer<QWidget> at(where);
    return [at, fn = std::move(fn)](T value) mutable {
        if (!at) return;
        try {
            fn(std::move(value));
        } catch (const std::exception& e) {
            components::report_handler_error(at.data(), &e);
        } catch (...) {
            components::report_handler_error(at.data(), nullptr);
        }
    };
}

// The busy cell of a group's slow actions: while it is on, its buttons are disabled and the
// actions that check it do nothing.
class BusyCell {
public:
    void add(QWidget* control) { controls_.append(control); }
    bool on() const { return *busy_; }
    void set(bool on);

private:
    std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
    QList<QPointer<QWidget>> controls_;
};

}  // namespace tavrin::ui::views::settings
