// The signed-in frame of the window: the routes the user's permissions allow, shown in a
// navigation drawer that slides over the content and, on compact windows, in a bottom bar; the
// app bar with the brand, the user, the colour-mode toggle, the language menu and sign-out;
// the switch between screens with a short loading paint; and, below the content, a line naming
// the server node the till went over to when its own stopped answering.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ui::components {
class BottomNavBar;
class NavDrawer;
class Scrim;
}  // namespace tavrin::ui::components

class QLabel;

namespace tavrin::ui::shell {

struct Route {
    std::string_view id;
    std::string_view label_key;
    std::string_view icon;
    std::string_view permission;  // empty: every signed-in user
};

// In drawer order.
inline constexpr std::array<Route, 13> ROUTES = {{
    {"dashboard", "common.nav_dashboard", "dashboard", ""},
    {"sell", "common.nav_sell", "point_of_sale", "sell"},
    {"products", "common.nav_products", "inventory_2", "manage_catalog"},
    {"stock", "common.nav_stock", "warehouse", "stock_adjust"},
    {"customers", "common.nav_customers", "people", ""},
    {"pricing", "common.nav_pricing", "local_offer", "manage_catalog"},
    {"documents", "common.nav_documents", "description", "manage_catalog"},
    {"shifts", "common.nav_shifts", "schedule", "sell"},
    {"reports", "common.nav_reports", "analytics", "view_reports"},
    {"data", "common.nav_data", "import_export", "manage_catalog"},
    {"settings", "common.nav_settings", "settings", "manage_settings"},
    {"users", "common.nav_users", "manage_accounts", "manage_users"},
    {"about", "common.nav_about", "info_outline", ""},
}};

inline constexpr int DRAWER_WIDTH = 280;
// Opens (and closes) the drawer from the keyboard.
inline constexpr const char* DRAWER_SHORTCUT = "Ctrl+M";
inline constexpr std::array<std::string_view, 12> NAV_BAR_PRIORITY = {
    "sell", "dashboard", "products", "stock", "documents", "customers",
    "shifts", "reports", "pricing", "data", "settings", "users",
};
inline constexpr std::size_t NAV_BAR_MAX = 4;

// A screen builder: takes the page and the state, returns the screen's root.
using ViewBuilder = std::function<QWidget*(components::Page*, AppState&)>;
// The builders by route id; a route without one shows its heading over the empty state until
// its screen exists.
std::map<std::string, ViewBuilder, std::less<>>& view_builders();

// The rows of ROUTES the state's user may see, in table order.
std::vector<Route> visible_routes(const AppState& state);
// The route a new shell opens on.
std::string default_route(const AppState& state, const std::vector<Route>& visible);
// The bar's routes on compact layouts (before "More").
std::vector<std::string> bar_routes(const std::vector<Route>& visible, const std::string& current);

class Shell : public QWidget {
    Q_OBJECT
public:
    Shell(components::Page* page, AppState& state, QWidget* parent = nullptr);

    // Switches to a visible route (see the class comment); others are ignored.
    void navigate(const std::string& route_id);
    const std::string& current_route() const { return current_; }
    bool navigating() const { return navigating_; }
    bool drawer_open() const { return drawer_open_; }
    bool compact() const { return compact_; }
    const std::vector<std::string>& bar_route_ids() const { return bar_ids_; }
    void open_drawer();
    void close_drawer();
    // The drawer shortcut: opens the drawer with the keyboard on the current route's entry, or
    // closes it; nothing while a sub-page is open.
    void toggle_drawer_from_keys();
    void switch_language(const std::string& code);
    void toggle_color_mode();
    void sign_out();

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void build_app_bar();
    void build_screen();
    void sync_selection();
    void show_screen(QWidget* screen);
    void place_overlay();
    // The footer line saying which server node the till went over to; hidden while on the first.
    void show_node_notice();

    components::Page* page_;
    AppState& state_;
    std::vector<Route> visible_;
    std::string current_;
    std::vector<std::string> bar_ids_;
    bool compact_ = false;
    bool navigating_ = false;
    bool selecting_ = false;
    bool drawer_open_ = false;
    bool relayout_pending_ = false;
    QWidget* content_ = nullptr;
    QLabel* node_notice_ = nullptr;
    QPointer<QWidget> screen_;
    components::NavDrawer* drawer_ = nullptr;
    components::Scrim* scrim_ = nullptr;
    components::BottomNavBar* bar_ = nullptr;
};

// Builds the shell, sets the page's app bar and the state's navigate and current route.
Shell* build_shell(components::Page* page, AppState& state);

}  // namespace tavrin::ui::shell
