// The sign-in screen: a user list of the organisation's active users, a PIN field with its
// on-screen keyboard, the database status and the language buttons. On success it writes the
// "auth.login" audit entry, stores the language and hands the window to the shell.
#pragma once

#include "tavrin/services/auth.hpp"
#include "tavrin/ui/state.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tavrin::ui::views {

class TypeAhead;

// Started on a worker after a successful sign-in (the sync start); none: nothing runs.
using SyncBootHook = std::function<void()>;
void set_sync_boot_hook(SyncBootHook hook);

class LoginView : public QWidget {
    Q_OBJECT
public:
    LoginView(components::Page* page, AppState& state, bool db_ready, QWidget* parent = nullptr);

    bool ready() const { return ready_; }
    bool busy() const { return busy_; }
    bool compact() const { return layout_ == Layout::compact; }
    // The sign-in as the button, Enter and the keyboard's done key start it (a task on the loop).
    void request_sign_in();
    // The sign-in itself, run by that task: the check runs off the loop (the button shows busy
    // meanwhile); the shell is handed the window when it answers.
    void sign_in();
    // Applies the compact or wide arrangement when the page's width crossed 720.
    void apply_layout(bool repaint);

protected:
    // A Tab in the still empty PIN field just after a user was picked stays there (the hand
    // that picked by mouse presses Tab to reach the PIN, which already has the keyboard).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Layout { none, compact, wide };
    void fill_users(bool focus_pin);
    void update_button();
    void show_error(const QString& text);
    void hide_error();
    void set_busy(bool busy);
    void switch_language(const std::string& code);
    void focus_pin_later();
    // Starts the check off the loop (false: refused at once); `ended` gets whether it signed in.
    bool attempt_sign_in(std::function<void(bool)> ended);
    bool finish_sign_in(const std::string& username, const services::auth::SignInOutcome& outcome);
    // What the footer says of the database: the last answer decides, so a server that did not
    // answer is never shown as connected.
    enum class DbStatus { answering, silent, unreachable };
    void show_db_status(DbStatus status);

    components::Page* page_;
    AppState& state_;
    bool local_ = false;
    bool ready_ = false;
    bool busy_ = false;
    std::string summary_;  // the server's connection summary; empty on the local file
    Layout layout_ = Layout::none;
    QPointer<TypeAhead> type_ahead_;  // keys typed after the PIN's Enter

    QWidget* fields_ = nullptr;  // the field block
    QWidget* footer_ = nullptr;  // the footer block
    QFrame* card_ = nullptr;
    QVBoxLayout* root_layout_ = nullptr;
    QComboBox* user_ = nullptr;
    QLabel* users_hint_ = nullptr;
    QLineEdit* pin_ = nullptr;
    bool pin_after_pick_ = false;  // the PIN field got the keyboard from a user's pick
    QFrame* error_ = nullptr;
    QLabel* error_text_ = nullptr;
    QPushButton* submit_ = nullptr;
    QLabel* status_ = nullptr;
};

// Builds the screen, fills the user list when ready and installs its layout switch as the
// page's resize handler.
LoginView* build_login_view(components::Page* page, AppState& state, bool db_ready);

}  // namespace tavrin::ui::views
