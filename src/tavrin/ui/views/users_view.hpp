// The users screen (route "users"): the organisation's users with add, edit and delete, the
// per-user permission switches, and the activity of the audit trail. Only for "manage_users".
#pragma once

#include "tavrin/ui/state.hpp"

#include <QString>
#include <QWidget>

#include <string_view>

namespace tavrin::ui::views {

// The screen's root (a sub-page host named "view.users").
QWidget* build_users_view(components::Page* page, AppState& state);

namespace users_text {
// "users.permission_<code>" when it has a text, else the code's words capitalised.
QString permission_label(std::string_view code);
// "users.activity_action_<action, dots as _>" when it has a text, else the action with " · ".
QString action_label(std::string_view action);
}  // namespace users_text

}  // namespace tavrin::ui::views
