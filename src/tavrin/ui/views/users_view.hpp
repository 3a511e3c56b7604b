// The users screen (route "users"): the organisation's users with add, edit and delete, the
// per-user permission switches, and the activity of the audit trail. Only for "manage_users".
#pragma once

#include "tavrin/services/audit.hpp"
#include "tavrin/ui/state.hpp"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavrin::ui::views {

// The screen's root (a sub-page host named "view.users").
QWidget* build_users_view(components::Page* page, AppState& state);

namespace users_text {
// "users.permission_<code>" when it has a text, else the code's words capitalised.
QString permission_label(std::string_view code);
// "users.activity_action_<action, dots as _>" when it has a text, else the action's words
// ("shift.open" -> "Shift open"), never the bare code.
QString action_label(std::string_view action);

// What an entry's detail needs in words: the roles' names by code and money in a currency
// (an empty code: the shop's base currency).
struct DetailWords {
    std::map<std::string, QString, std::less<>> role_labels;
    std::function<QString(std::int64_t minor, const std::string& currency)> money;
};
// The entry's detail as a person reads it (a void's reason, who approved, a price before and
// after, a role's names); a detail of a form it does not know stays as stored.
QString detail_label(const services::audit::Entry& entry, const DetailWords& words);
}  // namespace users_text

}  // namespace tavrin::ui::views
