/*
 * Builds the sign-in screen and carries a sign-in from the PIN entry to the refreshed shell. The
 * fields and the footer are built once and moved between a compact and a wide card when the layout
 * changes. A request first starts holding typed keys, then checks the PIN on a worker; the outcome
 * comes back to finish_sign_in, which shows a refusal or stores the user and has the shell
 * refreshed. The flags busy_ and ready_ together decide whether the controls accept input. A boot
 * hook, if one is set, runs on a worker after that refresh.
 */
#include "tavrin/ui/views/login_view.hpp"

#include "tavrin/db/db_config.hpp"
#include "tavrin/db/driver.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/keyboard.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/text.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::ui::views {

using namespace components;

namespace {

auto log() { return logging_setup::get_logger("tavrin.login"); }

// Guards the stored hook, which set_sync_boot_hook writes and finish_sign_in copies out.
std::mutex hook_mutex;
// Built on first use, so setting the hook does not depend on the order of static initialisation.
// Hold hook_mutex while using the returned reference.
SyncBootHook& hook() {
    static SyncBootHook h;
    return h;
}

// A plain copy of what the user list needs, so nothing read in the database session is used after
// the session has ended.
struct LoginUser {
    std::string username;
    std::string display_name;
    bool is_default = false;
};

QLabel* caption(const QString& text, QWidget* parent, const QString& name) {
    auto* label = plain_label(text, parent, name);
    label->setProperty("role", "caption");
    return label;
}

}  // namespace

// Replaces any earlier hook. An empty one turns the boot step off, since finish_sign_in tests the
// hook before it runs it.
void set_sync_boot_hook(SyncBootHook h) {
    std::lock_guard lock(hook_mutex);
    hook() = std::move(h);
}

LoginView::LoginView(Page* page, AppState& state, bool db_ready, QWidget* parent)
    : QWidget(parent), page_(page), state_(state) {
    setObjectName("login");
    const theme::Tokens t = tokens();
    db::DatabaseConfig cfg;
    try {
        cfg = db::load_db_config();
    } catch (const std::exception& e) {
        // The screen still opens when the setting cannot be read: cfg keeps its default values,
        // and local_ and ready_ are taken from those.
        log()->warn("could not read the connection setting: {}", e.what());
    }
    local_ = cfg.is_sqlite();
    ready_ = db_ready && cfg.configured;
    // Only a server connection needs the summary; the text for a ready local database has no place
    // for one.
    if (ready_ && !local_) summary_ = cfg.display_summary();

    // ---- Field block ----
    fields_ = new QWidget(this);
    fields_->setObjectName("login.fields");
    auto* fields = new QVBoxLayout(fields_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(12);
    auto* title = plain_label(tr_key("users.login_title"), fields_, "login.title");
    title->setWordWrap(true);
    fields->addWidget(title);
    auto* subtitle = plain_label(tr_key("users.login_subtitle"), fields_, "login.subtitle");
    subtitle->setWordWrap(true);
    subtitle->setProperty("role", "lead");
    fields->addWidget(subtitle);
    fields->addSpacing(8);

    fields->addWidget(caption(tr_key("users.select_user"), fields_, "login.user_label"));
    user_ = new QComboBox(fields_);
    user_->setObjectName("login.user");
    user_->setPlaceholderText(tr_key("users.select_user"));
    mute_placeholder(user_);
    user_->setMinimumHeight(44);
    user_->setProperty("large", true);
    const QIcon person = icon("person", t.muted, 20);
    user_->setIconSize(QSize(20, 20));
    (void)person;
    fields->addWidget(user_);
    users_hint_ = plain_label({}, fields_, "login.users_hint");
    users_hint_->setAlignment(Qt::AlignCenter);
    users_hint_->setWordWrap(true);
    users_hint_->setProperty("role", "hint");
    users_hint_->hide();
    fields->addWidget(users_hint_);

    fields->addWidget(caption(tr_key("users.pin"), fields_, "login.pin_label"));
    pin_ = new QLineEdit;
    pin_->setObjectName("login.pin");
    pin_->setPlaceholderText(QString::fromUtf8("\u2022\u2022\u2022\u2022"));
    pin_->setEchoMode(QLineEdit::Password);
    pin_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    pin_->setMinimumHeight(52);
    pin_->setProperty("large", true);
    const QIcon lock = icon("lock", t.muted, 20);
    if (!lock.isNull()) pin_->addAction(lock, QLineEdit::LeadingPosition);
    const QIcon eye = icon("visibility", t.muted, 20);
    auto* reveal = eye.isNull() ? new QAction(tr_key("users.pin_show"), pin_) : new QAction(eye, tr_key("users.pin_show"), pin_);
    reveal->setObjectName("login.pin_reveal");
    reveal->setCheckable(true);
    // The action is found by its object name among the children of pin_, so the name set above and
    // the one in this lookup must stay equal. When the new icon cannot be loaded the old one
    // stays, while the echo mode still changes.
    connect(reveal, &QAction::toggled, this, [this, t](bool on) {
        pin_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
        if (auto* a = pin_->findChild<QAction*>("login.pin_reveal")) {
            const QIcon i = icon(on ? "visibility_off" : "visibility", t.muted, 20);
            if (!i.isNull()) a->setIcon(i);
        }
    });
    pin_->addAction(reveal, QLineEdit::TrailingPosition);
    connect(pin_, &QLineEdit::returnPressed, this, [this] { request_sign_in(); });
    // Lets eventFilter see the key and focus events of the PIN before the field handles them.
    pin_->installEventFilter(this);
    QWidget* pin_block = password_field_with_keyboard(pin_, page_, [this] { request_sign_in(); });
    pin_block->setParent(fields_);
    pin_block->setObjectName("login.pin_block");
    fields->addWidget(pin_block);

    error_ = new QFrame(fields_);
    error_->setObjectName("login.error");
    error_->setProperty("role", "error_box");
    auto* error_row = new QHBoxLayout(error_);
    error_row->setContentsMargins(12, 10, 12, 10);
    error_row->setSpacing(8);
    error_row->addWidget(icon_label("error_outline", t.danger, 20, error_), 0, Qt::AlignTop);
    error_text_ = plain_label({}, error_, "login.error_text");
    error_text_->setWordWrap(true);
    error_row->addWidget(error_text_, 1);
    error_->hide();
    fields->addWidget(error_);

    // ---- Footer block ----
    footer_ = new QWidget(this);
    footer_->setObjectName("login.footer");
    auto* footer = new QVBoxLayout(footer_);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(4);
    submit_ = new RoleButton(tr_key("common.login"), ButtonRole::primary, ButtonSize::large, "login", footer_);
    submit_->setObjectName("login.submit");
    submit_->setProperty("large", true);
    connect(submit_, &QPushButton::clicked, this, [this] { request_sign_in(); });
    footer->addWidget(submit_);
    footer->addSpacing(4);
    status_ = plain_label({}, footer_, "login.db_status");
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->setProperty("role", "hint");
    // Nothing is asked of the database here. The text depends on ready_, local_ and summary_, so
    // those must be set before this call; when ready_ is false this case shows that a database is
    // needed.
    show_db_status(DbStatus::answering);
    footer->addWidget(status_);

    auto* languages = new QWidget(footer_);
    languages->setObjectName("login.languages");
    auto* flow = new FlowLayout(languages, 4, 4);
    flow->set_centered(true);
    flow->addWidget(caption(tr_key("common.language"), languages, "login.language_label"));
    for (const auto& [code, label] : i18n::list_languages(state_.language)) {
        auto* button = new QPushButton(qs(label), languages);
        button->setObjectName("login.lang." + qs(code));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("role", "choice");
        button->setProperty("selected", code == state_.language);
        // A copy for the lambda, which runs on a click, long after the loop variable has gone out
        // of scope.
        const std::string chosen = code;
        connect(button, &QPushButton::clicked, this, guarded(this, [this, chosen] { switch_language(chosen); }));
        flow->addWidget(button);
    }
    footer->addWidget(languages);
    footer->addSpacing(16);

    // The root layout must exist before apply_layout, which empties it and puts the card in.
    root_layout_ = new QVBoxLayout(this);
    apply_layout(false);
    fill_users(true);
    set_busy(false);
}

void LoginView::apply_layout(bool repaint) {
    const bool compact_now = is_compact_ui(page_);
    const Layout wanted = compact_now ? Layout::compact : Layout::wide;
    // The resize handler calls this often; the card is rebuilt only when the width class has
    // changed between compact and wide.
    if (wanted == layout_) return;
    layout_ = wanted;

    // Take the two blocks out of the old card before it goes.
    fields_->setParent(this);
    footer_->setParent(this);
    if (card_) {
        root_layout_->removeWidget(card_);
        card_->hide();
        // Deleted from the event loop and not here, so that events still being handled do not meet
        // a destroyed widget. By then the two blocks have another parent and are not deleted with
        // the card.
        card_->deleteLater();
    }
    while (QLayoutItem* item = root_layout_->takeAt(0)) delete item;

    auto* card = new Card(this, 16, !compact_now);
    card->setObjectName("login.card");
    card_ = card;
    // The search goes through all descendants and succeeds because fields_ was put back under this
    // view above. The result is used unchecked, so the object name must match the one given in the
    // constructor.
    auto* title = findChild<QLabel*>("login.title");
    title->setProperty("compact", compact_now);
    set_role(title, "section");
    submit_->setMinimumHeight(compact_now ? 52 : 48);
    auto make_scroll = [this](QWidget* inside) {
        auto* scroll = new QScrollArea(card_);
        scroll->setObjectName("login.scroll");
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        touch_scroll(scroll);
        inside->setParent(scroll);
        scroll->setWidget(inside);
        return scroll;
    };
    if (compact_now) {
        root_layout_->setContentsMargins(16, 20, 16, 20);
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(12);
        // Only the fields scroll in the compact layout. The footer stays below the scroll area, so
        // the button remains in sight when the height is short.
        column->addWidget(make_scroll(fields_), 1);
        footer_->setParent(card);
        column->addWidget(footer_);
        root_layout_->addWidget(card, 1);
    } else {
        root_layout_->setContentsMargins(32, 32, 32, 32);
        card->setFixedWidth(420);
        auto* column = new QVBoxLayout(card);
        // On the right, 32 - 14 = 18 px lie outside the scroll area and the 14 px margin of
        // both_layout lies inside it, which adds up to 32 px again.
        column->setContentsMargins(32, 32, 32 - 14, 32);
        auto* both = new QWidget;
        auto* both_layout = new QVBoxLayout(both);
        both_layout->setContentsMargins(scroll_content_padding(0).left(), 0, 14, 0);
        both_layout->setSpacing(12);
        both_layout->addWidget(fields_);
        both_layout->addWidget(footer_);
        // The card is as tall as its content, up to the window; beyond that it scrolls.
        auto* scroll = new FitScrollArea(card_);
        scroll->setObjectName("login.scroll");
        both->setParent(scroll);
        scroll->set_content(both);
        column->addWidget(scroll);
        root_layout_->addStretch(1);
        root_layout_->addWidget(card, 0, Qt::AlignHCenter);
        root_layout_->addStretch(1);
    }
    // Giving a widget a new parent hides it, so both blocks must be shown again after the move.
    fields_->show();
    footer_->show();
    if (repaint && page_) page_->request_repaint();
}

// Reads the users on the calling thread, fills the list and decides the first selection and focus.
// Without a ready database the read is skipped and the list stays empty.
void LoginView::fill_users(bool focus_pin) {
    std::vector<LoginUser> users;
    if (ready_) {
        try {
            users = db::session_scope(
                [](db::Session& s) {
                    std::vector<LoginUser> out;
                    for (const auto& u : services::auth::read_sign_in_users(s))
                        out.push_back({u.username, u.display_name, u.is_default});
                    return out;
                },
                db::Access::read);
        } catch (const std::exception& e) {
            log()->error("failed to load login users: {}", e.what());
            // A failed read ends like a database without users: an empty list and the hint below
            // it.
            users.clear();
        }
    }
    user_->clear();
    for (const LoginUser& u : users) {
        // The entry shows the display name, or the user name when that is empty. The user name
        // travels as item data, and attempt_sign_in reads that data and not the visible text.
        user_->addItem(icon("person", tokens().muted, 20), qs(u.display_name.empty() ? u.username : u.display_name),
                       qs(u.username));
    }
    // A single user is selected at once; otherwise a default counts only when exactly one user
    // carries the flag. With flags on entries 0 and 2, flagged ends at 2 and preselect goes from 2
    // back to -1, so nobody is selected.
    int preselect = -1;
    if (users.size() == 1) {
        preselect = 0;
    } else {
        int flagged = 0;
        for (std::size_t i = 0; i < users.size(); ++i) {
            if (users[i].is_default) {
                ++flagged;
                preselect = static_cast<int>(i);
            }
        }
        if (flagged != 1) preselect = -1;
    }
    user_->setCurrentIndex(preselect);
    if (users.empty()) {
        users_hint_->setText(tr_key("users.no_users_login_hint"));
        // Hidden without a ready database, because the status line then already says what is
        // needed.
        users_hint_->setVisible(ready_);
    } else {
        users_hint_->hide();
    }
    // Connected after the list is filled and preselected, so those index changes neither set
    // pin_after_pick_ nor move the focus. From here on, a picked user sends the keyboard to the
    // PIN.
    connect(user_, &QComboBox::currentIndexChanged, this, [this](int index) {
        update_button();
        if (page_) page_->request_repaint();
        if (index >= 0) {
            pin_after_pick_ = true;
            focus_pin_later();
        }
    });
    update_button();
    if (page_) page_->request_repaint();
    if (focus_pin && preselect >= 0) focus_pin_later();
    // No user chosen yet: the list takes the keyboard, so typing a name's first letter picks it.
    if (focus_pin && preselect < 0 && !users.empty())
        run_later(this, [this] { user_->setFocus(Qt::OtherFocusReason); });
}

// Picking a user already moves the focus to the PIN, so a Tab pressed out of habit would leave it
// again. One plain Tab is swallowed while the PIN is empty and focused; the flag is then cleared,
// so a second Tab moves on as usual. Typing any other key also ends this state.
bool LoginView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pin_ && pin_after_pick_) {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier && pin_->text().isEmpty() &&
                pin_->hasFocus()) {
                pin_after_pick_ = false;
                return true;  // the PIN is where this Tab was meant to go
            }
            if (key->key() != Qt::Key_Tab) pin_after_pick_ = false;
        } else if (event->type() == QEvent::FocusOut) {
            // The keyboard taken elsewhere by the user ends it; a window or a pop-up taking the
            // activation for a moment does not.
            const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
            if (why != Qt::ActiveWindowFocusReason && why != Qt::PopupFocusReason) pin_after_pick_ = false;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Runs from the event loop, after the caller's signal or event handling has finished with the
// focus. It also works from the constructor, when the view is not yet on screen.
void LoginView::focus_pin_later() {
    run_later(this, [this] { pin_->setFocus(Qt::OtherFocusReason); });
}

// The one place that turns busy_ and ready_ into enabled controls. The PIN is disabled during a
// check, which is why keys typed meanwhile need TypeAhead.
void LoginView::update_button() {
    submit_->setEnabled(!busy_ && ready_);
    submit_->setText(tr_key(busy_ ? "common.loading" : "common.login"));
    user_->setEnabled(!busy_ && ready_);
    pin_->setEnabled(!busy_ && ready_);
}

void LoginView::set_busy(bool busy) {
    busy_ = busy;
    update_button();
}

void LoginView::show_error(const QString& text) {
    error_text_->setText(text);
    error_->show();
    if (page_) page_->request_repaint();
}

void LoginView::hide_error() { error_->hide(); }

// Keys typed after the PIN's Enter, while the sign-in runs and the first screen is built: held,
// then given in order to the control that has the keyboard once the sign-in screen is gone (the
// till's search field), so a scan made at once is neither lost nor typed into the PIN. Dropped
// when the sign-in is refused; never held for more than a few seconds.
class TypeAhead : public QObject {
    // Tells whether typed text has a place to go in this control. A combo box counts only when it
    // is editable, as a plain list would merely jump between its entries.
    static bool takes_text(QWidget* w) {
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
            qobject_cast<QTextEdit*>(w)) {
            return true;
        }
        const auto* box = qobject_cast<QComboBox*>(w);
        return box && box->isEditable();
    }

public:
    // The parent is the window and not the sign-in screen, because this object must still be there
    // after the shell refresh has replaced that screen.
    TypeAhead(QWidget* window, QWidget* login) : QObject(window), window_(window), login_(login) {
        setObjectName("login.type_ahead");  // gone once the held keys were handed over or dropped
        // Installed on the application, since the focus moves between widgets during the sign-in
        // and a filter on one of them would miss keys.
        qApp->installEventFilter(this);
        auto* poll = new QTimer(this);
        poll->setInterval(15);
        connect(poll, &QTimer::timeout, this, [this] { release_when_ready(); });
        poll->start();
        QTimer::singleShot(8000, this, [this] { drop(); });
    }

    // Clearing active_ first lets keys through again at once, before the deferred deletion takes
    // place. A second call does no harm.
    void drop() {
        active_ = false;
        keys_.clear();
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!active_) return false;
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
        auto* w = qobject_cast<QWidget*>(watched);
        // Keys for other windows, such as a separate dialog, pass untouched.
        if (!w || w->window() != window_) return false;
        // Only at the control that receives it: a key passed up to its parents is one the field
        // did not use, such as the PIN's Enter that started this sign-in, which must not reach
        // the first screen as a held key.
        QWidget* focus = QApplication::focusWidget();
        // With no focused widget, as can happen once the PIN is disabled, keys arrive at the
        // window itself and are taken there.
        if (focus ? w != focus : w != window_) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Only presses are stored. Releases and shortcut overrides are swallowed without a record,
        // so the target later receives presses alone.
        if (type == QEvent::KeyPress) {
            // The event belongs to Qt and is gone after this call, so its values are copied into a
            // new one.
            keys_.push_back(std::make_unique<QKeyEvent>(QEvent::KeyPress, key->key(), key->modifiers(), key->text(),
                                                        key->isAutoRepeat(), key->count()));
        }
        event->accept();  // no shortcut acts on a held key either
        return true;
    }

private:
    // Polled until the sign-in screen is gone or hidden and a visible control outside it has the
    // keyboard; only then are the held keys handed over.
    void release_when_ready() {
        if (!active_) return;
        if (login_ && login_->isVisible()) return;  // still signing in
        QWidget* target = window_->focusWidget();
        if (!target || !target->isVisible() || (login_ && login_->isAncestorOf(target))) return;
        // While the first screen is put together the keyboard may pass through other controls
        // (the shell's buttons) before it reaches the field that takes text (the till's search):
        // a scan given to one of those on the way would be lost. A screen whose keyboard stays
        // on another control (no field to type in) gets the keys once it has stayed there a while.
        steady_ = target == last_target_ ? steady_ + 1 : 0;
        last_target_ = target;
        // A text field gets the keys on the first poll that finds it. Another control must stay
        // the same for 20 further polls, 20 * 15 ms = 0.3 s, and a change of control sets the
        // count back to 0.
        if (!takes_text(target) && steady_ < STEADY_POLLS) return;
        // Must come before the loop: the events sent below pass through this same application
        // filter, which would otherwise swallow them and append to keys_ during the iteration.
        active_ = false;
        for (const auto& held : keys_) {
            // As the window system would: to an open popup first (the field's suggestion list,
            // which passes typing on to the field and closes on Enter), else to the focused control.
            QWidget* to = QApplication::activePopupWidget();
            // Looked up anew for each key, because the key before it may have opened or closed a
            // popup or moved the focus.
            if (!to) to = QApplication::focusWidget();
            // A popup is a window of its own and is accepted. A focused child of some other window
            // is not, and the key then goes to target, as it does when nothing has the focus.
            if (!to || (to->window() != window_ && !to->isWindow())) to = target;
            QKeyEvent copy(QEvent::KeyPress, held->key(), held->modifiers(), held->text(), held->isAutoRepeat(),
                           held->count());
            QCoreApplication::sendEvent(to, &copy);
        }
        keys_.clear();
        deleteLater();
    }

    static constexpr int STEADY_POLLS = 20;  // of 15 ms

    QPointer<QWidget> window_;
    // Becomes null when the screen is destroyed, which release_when_ready takes as no longer
    // signing in.
    QPointer<QWidget> login_;
    QPointer<QWidget> last_target_;
    int steady_ = 0;
    std::vector<std::unique_ptr<QKeyEvent>> keys_;
    bool active_ = true;
};

// The Enter key and the button both end up here. Holding starts before sign_in is queued, so keys
// arriving in between are caught too; a holder that already exists is kept, so no second filter is
// installed.
void LoginView::request_sign_in() {
    if (!type_ahead_) type_ahead_ = new TypeAhead(window(), this);
    run_later(this, guarded(this, [this] { sign_in(); }));
}

// When no check was started the callback is not called, so the held keys are dropped here.
// Otherwise the callback drops them on a refusal, and after a success the holder is left to hand
// them over by itself.
void LoginView::sign_in() {
    QPointer<TypeAhead> held(type_ahead_);
    // Refused: what was typed meanwhile belongs to the sign-in screen, not to a till.
    if (!attempt_sign_in([held](bool signed_in) {
            if (held && !signed_in) held->drop();
        })) {
        if (held) held->drop();
    }
}

void LoginView::show_db_status(DbStatus status) {
    QString text;
    Tone tone = Tone::plain;
    switch (status) {
    case DbStatus::answering:
        if (ready_ && local_) {
            text = tr_key("users.db_local_ready");
        } else if (ready_) {
            text = qs(i18n::t("users.db_connected", {{"summary", summary_}}));
        } else {
            text = tr_key(local_ ? "users.db_local_needed" : "users.db_needed");
        }
        tone = ready_ ? Tone::success : Tone::plain;
        break;
    case DbStatus::silent:
        text = qs(i18n::t("users.db_silent", {{"summary", summary_}}));
        tone = Tone::danger;
        break;
    case DbStatus::unreachable:
        text = qs(i18n::t("users.db_unreachable", {{"summary", summary_}}));
        tone = Tone::danger;
        break;
    }
    status_->setText(text);
    set_tone(status_, tone);
}

// Returns true once a check has been started, and ended then receives its result. False means it
// was turned down beforehand, and ended is not called.
bool LoginView::attempt_sign_in(std::function<void(bool)> ended) {
    if (busy_) return false;
    if (!ready_) {
        show_error(tr_key(local_ ? "users.db_local_needed" : "users.db_needed"));
        return false;
    }
    // With no user selected the item data is empty, so the name becomes an empty string and the
    // check below asks for the missing input.
    const std::string username = utils::text::trimmed(user_->currentData().toString().toStdString());
    const std::string pin = utils::text::trimmed(pin_->text().toStdString());
    hide_error();
    if (username.empty() || pin.empty()) {
        show_error(tr_key("common.required"));
        return false;
    }
    // Set before the worker starts, so a second request during the check is turned away at the
    // top.
    set_busy(true);
    if (page_) page_->request_repaint();
    // The check talks to the database off the loop: a server that does not answer leaves the
    // window painting, the button busy, until its timeout ends the wait.
    auto on_its_way = count_work_on_its_way();
    // The work gets copies of the name, the PIN and the language, and touches neither widgets nor
    // state_ from the worker. Both callbacks also capture on_its_way, without using it, so that a
    // copy lives as long as they do.
    run_on_worker<services::auth::SignInOutcome>(
        this,
        [username, pin, language = state_.language] {
            return db::session_scope(
                [&](db::Session& s) { return services::auth::throttled_sign_in(s, username, pin, language); });
        },
        [this, username, ended, on_its_way](services::auth::SignInOutcome outcome) {
            // Any outcome, even a refusal, shows that the database answered, so an error left in
            // the status line by an earlier attempt is replaced.
            show_db_status(DbStatus::answering);
            // After a success the shell refresh may already have replaced this view, so the line
            // below uses only what the lambda captured and no members.
            const bool signed_in = finish_sign_in(username, outcome);
            if (ended) ended(signed_in);
        },
        [this, ended, on_its_way](std::exception_ptr error) {
            bool silent = false;
            bool unreachable = false;
            // Rethrown to tell the kinds of failure apart. Only a database error can change the
            // status line, and silent wins when both flags are set; every other exception gets the
            // general connection message.
            try {
                std::rethrow_exception(error);
            } catch (const db::DbError& e) {
                log()->error("login failed: {}", e.what());
                silent = e.no_answer();
                unreachable = e.kind() == db::ErrorKind::connection_failed || e.kind() == db::ErrorKind::connection_lost;
            } catch (const std::exception& e) {
                log()->error("login failed: {}", e.what());
            } catch (...) {
                log()->error("login failed");
            }
            if (silent || unreachable) show_db_status(silent ? DbStatus::silent : DbStatus::unreachable);
            show_error(silent ? tr_key("errors.db_no_answer") : tr_key("users.db_connect_fail"));
            set_busy(false);
            // Disabling the PIN during the check took the keyboard away from it, so it is given
            // back. The text is kept here, unlike after a refused PIN, so the user can simply try
            // again.
            focus_pin_later();
            if (ended) ended(false);
        });
    return true;
}

// Handles three outcomes in this order: a wait still running, no matching user, and a success. The
// first two free the controls and return false; the view must not be used after the third.
bool LoginView::finish_sign_in(const std::string& username, const services::auth::SignInOutcome& outcome) {
    const std::chrono::milliseconds wait = outcome.wait;
    const std::optional<domain::SessionUser>& user = outcome.user;
    if (wait.count() > 0) {
        // Rounded up to whole seconds: 1200 ms gives (1200 + 999) / 1000 = 2, and 1 ms gives 1, so
        // the message never says 0.
        const long long seconds = (wait.count() + 999) / 1000;
        show_error(qs(i18n::t("users.login_throttled", {{"seconds", seconds}})));
        set_busy(false);
        return false;
    }
    if (!user) {
        log()->warn("sign-in refused for user {}", username);
        show_error(tr_key("users.login_failed"));
        pin_->clear();
        set_busy(false);
        focus_pin_later();
        return false;
    }
    AppState& state = state_;  // outlives this screen, which the shell's refresh replaces
    components::Page* page = page_;
    // User and language are set before the refresh, so that the shell is rebuilt with both in
    // place.
    state.user = *user;
    i18n::set_language(state.language);
    // The handler from build_login_view serves only this screen, so it is removed before the
    // screen is replaced.
    if (page) page->set_resize_handler({});
    if (state.refresh_shell) state.refresh_shell();
    SyncBootHook boot;
    {
        std::lock_guard lock(hook_mutex);
        // Copied under the lock and run outside it, so a long boot does not block
        // set_sync_boot_hook.
        boot = hook();
    }
    if (boot && page) {
        // Tied to the page and not to this view, which the refresh may have removed. An error in
        // the hook is only logged; the user stays signed in.
        run_on_worker<bool>(
            page, [boot] { boot(); return true; }, [](bool) {},
            [](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    log()->error("login failed: {}", e.what());
                } catch (...) {
                    log()->error("login failed");
                }
            });
    }
    return true;
}

// The language applies at once, and storing it is an extra: a failure is only logged at debug
// level. The refresh comes last because it replaces this screen.
void LoginView::switch_language(const std::string& code) {
    if (code == state_.language) return;
    state_.language = code;
    i18n::set_language(code);
    if (db::is_ready() || db::is_configured()) {
        try {
            db::session_scope([&](db::Session& s) { services::settings::set_ui_language(s, code); });
        } catch (const std::exception& e) {
            log()->debug("language not stored: {}", e.what());
        }
    }
    if (state_.refresh_shell) state_.refresh_shell();
}

// The view is created without a parent, so the caller has to place it in a widget tree or delete
// it.
LoginView* build_login_view(Page* page, AppState& state, bool db_ready) {
    auto* view = new LoginView(page, state, db_ready);
    if (page) {
        // The page keeps the handler and can outlive the view; the guarded pointer turns a late
        // resize into a no-op.
        QPointer<LoginView> v(view);
        page->set_resize_handler([v] {
            if (v) v->apply_layout(true);
        });
    }
    return view;
}

}  // namespace tavrin::ui::views
