// Supervisor approval: some till and document actions need an administrator or a manager even
// when a cashier is signed in. A holder of an approving role runs the action at once; anyone else
// is asked for a supervisor's user name and PIN on a full-page sub-page. PIN checks share the
// sign-in throttle, so the prompt cannot be used to guess PINs faster than the sign-in screen.
#pragma once

#include "tavrin/domain/permissions.hpp"
#include "tavrin/ui/state.hpp"

#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::ui::components {
class Page;
class SubpageHost;
}  // namespace tavrin::ui::components

namespace tavrin::ui::views {

struct SupervisorRequest {
    QString title;                    // already translated
    // The right the action needs ("discount_beyond_limit", "void_refund"): a signed-in user who
    // holds it runs the action at once; otherwise the approver's stored rights must hold it.
    std::string right;
    std::optional<QString> help_text;  // none: "common.supervisor_help"
    // Role codes whose holders of the right skip the prompt; none: any holder of the right.
    std::optional<std::set<std::string, std::less<>>> auto_approve_roles;
    // Receives the approving user just before on_authorized: the signed-in user when the prompt
    // was skipped, else the verified supervisor (location id 0).
    std::function<void(const domain::SessionUser&)> on_authorizer;
};

// Runs `on_authorized` once the action is approved; nothing when the prompt is left with its back
// arrow. The prompt closes before the callbacks run, so the action may open its own sub-page in
// the same host. Object names: "supervisor.help", "supervisor.username", "supervisor.pin",
// "supervisor.pin_reveal", "supervisor.error", "supervisor.confirm".
void require_supervisor(components::Page* page, AppState& state, components::SubpageHost* host,
                        const SupervisorRequest& request, std::function<void()> on_authorized);

// The usual request: the prompt titled `title` for `right`, its holders skipping it, and the
// action given the approving user (the signed-in user when the prompt was skipped).
void with_supervisor(components::Page* page, AppState& state, components::SubpageHost* host, const QString& title,
                     std::string_view right, std::function<void(const domain::SessionUser& approver)> on_approved);

}  // namespace tavrin::ui::views
