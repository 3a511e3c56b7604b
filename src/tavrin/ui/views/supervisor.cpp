/*
 * Decides whether an action may go ahead on the signed-in user's own rights or needs a
 * supervisor's approval, and runs its callbacks once that is settled. require_supervisor tests the
 * signed-in copy first; if that suffices the callbacks run at once, otherwise it opens a form as a
 * sub-page, whose submit step checks name and PIN in a database session under the throttle.
 * with_supervisor builds on it and carries the approver to the action through a small shared slot.
 * When the form is shown the callbacks run after the call has returned, so what they need is
 * copied into them.
 */
#include "tavrin/ui/views/supervisor.hpp"

#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/utils/text.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace tavrin::ui::views {

using namespace components;

namespace {

auto log() { return logging_setup::get_logger("tavrin.ui"); }

// Adding the field to the layout makes the box its parent, so the field is freed along with the
// box.
QWidget* labelled(const QString& caption, QWidget* field) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* label = plain_label(caption, box);
    label->setProperty("role", "caption");
    column->addWidget(label);
    column->addWidget(field);
    return box;
}

}  // namespace

void require_supervisor(Page* page, AppState& state, SubpageHost* host, const SupervisorRequest& request,
                        std::function<void()> on_authorized) {
    // Without a signed-in user neither callback runs and no prompt opens: there is no organization
    // to look for a supervisor in.
    if (!state.user) return;
    const domain::SessionUser signed_in = *state.user;
    // The signed-in copy's rights; the service the action calls checks the stored ones again.
    const bool skips = signed_in.can(request.right) &&
                       (!request.auto_approve_roles || request.auto_approve_roles->contains(signed_in.role_code));
    if (skips) {
        if (request.on_authorizer) request.on_authorizer(signed_in);
        if (on_authorized) on_authorized();
        return;
    }

    const theme::Tokens t = tokens();
    auto* help = plain_label(request.help_text ? *request.help_text : tr_key("common.supervisor_help"), nullptr,
                             "supervisor.help");
    help->setWordWrap(true);
    help->setProperty("role", "hint");

    auto* username = new QLineEdit;
    username->setObjectName("supervisor.username");
    username->setMinimumHeight(44);

    auto* pin_row = new QWidget;
    auto* pin_layout = new QHBoxLayout(pin_row);
    pin_layout->setContentsMargins(0, 0, 0, 0);
    pin_layout->setSpacing(4);
    auto* pin = new QLineEdit(pin_row);
    pin->setObjectName("supervisor.pin");
    pin->setMinimumHeight(44);
    pin->setEchoMode(QLineEdit::Password);
    pin->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    auto* reveal = icon_button("visibility", t.muted, tr_key("common.show_pin"), pin_row, 22, "*");
    reveal->setObjectName("supervisor.pin_reveal");
    reveal->setCheckable(true);
    QObject::connect(reveal, &QToolButton::toggled, pin,
                     [pin](bool on) { pin->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    pin_layout->addWidget(pin, 1);
    pin_layout->addWidget(reveal);

    auto* error = plain_label({}, nullptr, "supervisor.error");
    error->setWordWrap(true);
    error->setProperty("role", "error");
    error->hide();

    auto* confirm = button(tr_key("common.confirm"), "supervisor.confirm", ButtonRole::primary, ButtonSize::large);

    // A guarded pointer, because show_error can run long after this call, when the page may be
    // gone.
    QPointer<Page> at_page(page);
    const std::int64_t organization_id = signed_in.organization_id;
    // Copied out of `request`, which the caller may destroy as soon as this function returns,
    // while the form still waits for input.
    auto on_authorizer = request.on_authorizer;
    const std::string right = request.right;

    auto show_error = [error, at_page](const QString& text) {
        error->setText(text);
        error->show();
        if (at_page) at_page->request_repaint();
    };
    open_subpage(host, page, request.title, [&](const SubpageHandle& sub) {
        // Captures by value: the references of the enclosing lambda end with require_supervisor,
        // but submit runs on a later click or Enter.
        auto submit = [=]() {
            const std::string name = utils::text::trimmed(ss(username->text()));
            const std::string typed_pin = ss(pin->text());  // a PIN is checked exactly as typed
            if (name.empty() || typed_pin.empty()) {
                show_error(tr_key("common.required"));
                return;
            }
            // Set inside the session and read after it, so the message is chosen once the database
            // work is over.
            std::chrono::milliseconds wait{0};
            auto supervisor = db::session_scope([&](db::Session& s) -> std::optional<domain::SessionUser> {
                // The same stored failures as sign-in: the prompt is no faster way to guess a PIN.
                std::optional<domain::SessionUser> approved;
                wait = services::pin_throttle::guarded_check(s, name, [&] {
                           approved = services::auth::verify_supervisor(s, organization_id, name, typed_pin, right);
                           return approved.has_value();
                       }).wait;
                return approved;
            });
            // Tested before the missing approver, so that a throttled attempt is told how long to
            // wait and not that the PIN was wrong.
            if (wait.count() > 0) {
                // Rounds up to whole seconds: 1 ms gives (1 + 999) / 1000 = 1 and 1500 ms gives 2,
                // so a remaining wait is not shown as 0.
                const long long seconds = (wait.count() + 999) / 1000;
                show_error(qs(i18n::t("users.login_throttled", {{"seconds", seconds}})));
                return;
            }
            if (!supervisor) {
                log()->warn("supervisor approval refused for user {}", name);
                pin->clear();
                show_error(tr_key("common.supervisor_invalid"));
                pin->setFocus();
                return;
            }
            sub.close();
            if (on_authorizer) on_authorizer(*supervisor);
            if (on_authorized) on_authorized();
        };
        // Enter in the name field moves on to the PIN; submitting there would just report the
        // empty PIN.
        QObject::connect(username, &QLineEdit::returnPressed, pin, [pin] { pin->setFocus(); });
        QObject::connect(pin, &QLineEdit::returnPressed, pin, [pin, submit] { guarded(pin, submit)(); });
        QObject::connect(confirm, &QPushButton::clicked, confirm, [confirm, submit] { guarded(confirm, submit)(); });

        return SubpageParts{{help, labelled(tr_key("common.supervisor_username"), username),
                             labelled(tr_key("common.supervisor_pin"), pin_row), error},
                            nullptr,
                            {confirm},
                            username};
    });
    // Tab goes name, PIN, confirm; the on-screen keyboard buttons stay reachable after them.
    QWidget::setTabOrder(username, pin);
    QWidget::setTabOrder(pin, confirm);
}

void with_supervisor(Page* page, AppState& state, SubpageHost* host, const QString& title, std::string_view right,
                     std::function<void(const domain::SessionUser& approver)> on_approved) {
    // Shared by the two lambdas below and alive as long as either of them. require_supervisor
    // calls on_authorizer before on_authorized on both of its paths, so the slot is filled by the
    // time the action reads it.
    auto approver = std::make_shared<std::optional<domain::SessionUser>>();
    SupervisorRequest request;
    request.title = title;
    request.right = std::string(right);
    request.on_authorizer = [approver](const domain::SessionUser& who) { *approver = who; };
    require_supervisor(page, state, host, request, [approver, on_approved = std::move(on_approved)] {
        if (*approver && on_approved) on_approved(**approver);
    });
}

}  // namespace tavrin::ui::views
