/*
 * Builds the frame around the screens: app bar, drawer, bottom bar on narrow windows, and the
 * content area holding one screen at a time. The routes the user may see are fixed when the shell
 * is built, and drawer, bar and state_.navigate all lead to navigate, which swaps the screen in
 * deferred steps. Two flags keep this orderly: selecting_ mutes selection signals the shell causes
 * itself, and navigating_ refuses a second switch during the first. Changes of language, colour
 * mode, user or width class go into the shared state and then call refresh_shell.
 */
#include "tavrin/ui/shell.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/screen.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/about_view.hpp"
#include "tavrin/ui/views/customers_view.hpp"
#include "tavrin/ui/views/dashboard_view.hpp"
#include "tavrin/ui/views/data_view.hpp"
#include "tavrin/ui/views/documents_view.hpp"
#include "tavrin/ui/views/placeholder_view.hpp"
#include "tavrin/ui/views/pos_view.hpp"
#include "tavrin/ui/views/pricing_view.hpp"
#include "tavrin/ui/views/products_view.hpp"
#include "tavrin/ui/views/reports_view.hpp"
#include "tavrin/ui/views/settings_view.hpp"
#include "tavrin/ui/views/shifts_view.hpp"
#include "tavrin/ui/views/stock_view.hpp"
#include "tavrin/ui/views/users_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin::ui::shell {

using namespace components;

namespace {

auto log() { return logging_setup::get_logger("tavrin.shell"); }

// The pointer refers into `routes` and holds only while that vector is unchanged.
const Route* find_route(const std::vector<Route>& routes, std::string_view id) {
    for (const Route& r : routes) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

int index_of(const std::vector<Route>& routes, std::string_view id) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::map<std::string, ViewBuilder, std::less<>>& view_builders() {
    // Callers get the live table by reference, so an entry they add or replace is used the next
    // time that route is built. The transparent comparison allows lookups without making a
    // std::string.
    static std::map<std::string, ViewBuilder, std::less<>> builders = {
        {"dashboard", views::build_dashboard_view},
        {"data", views::build_data_view},
        {"sell", views::build_pos_view},
        {"products", views::build_products_view},
        {"customers", views::build_customers_view},
        {"pricing", views::build_pricing_view},
        {"shifts", views::build_shifts_view},
        {"documents", views::build_documents_view},
        {"reports", views::build_reports_view},
        {"users", views::build_users_view},
        {"stock", views::build_stock_view},
        {"settings", views::build_settings_view},
        {"about", views::build_about_view},
    };
    return builders;
}

std::vector<Route> visible_routes(const AppState& state) {
    std::vector<Route> out;
    for (const Route& r : ROUTES) {
        // A route without a permission is shown even when nobody is signed in; any other needs a
        // user who holds its permission. The order of ROUTES is kept.
        if (r.permission.empty() || (state.user && state.user->can(r.permission))) out.push_back(r);
    }
    return out;
}

std::string default_route(const AppState& state, const std::vector<Route>& visible) {
    // The remembered route comes first, so a rebuilt shell returns to the same screen, but only
    // while the user may still see it. After that come "sell" for a cashier, the dashboard, the
    // first visible route, and an empty string when there is none.
    if (state.current_route && find_route(visible, *state.current_route)) return *state.current_route;
    if (state.user && state.user->role_code == "cashier" && find_route(visible, "sell")) return "sell";
    if (find_route(visible, "dashboard")) return "dashboard";
    return visible.empty() ? std::string() : std::string(visible.front().id);
}

std::vector<std::string> bar_routes(const std::vector<Route>& visible, const std::string& current) {
    std::vector<std::string> taken;
    for (std::string_view id : NAV_BAR_PRIORITY) {
        if (taken.size() >= NAV_BAR_MAX) break;
        if (find_route(visible, id)) taken.emplace_back(id);
    }
    if (!current.empty() && find_route(visible, current) && !taken.empty() &&
        std::find(taken.begin(), taken.end(), current) == taken.end()) {
        // The current route takes the last place when priority left it out: with a, b, c taken and
        // "about" current, the bar shows a, b, about. The length stays the same, so the limit
        // still holds.
        taken.back() = current;
    }
    return taken;
}

// Routes, current route and width class are settled first because the parts below read them.
// Selection is synced only once drawer and bar exist. `state` is kept by reference and must
// outlive the shell, while `page` may be null, which leaves out the app bar and the focus
// handling.
Shell::Shell(Page* page, AppState& state, QWidget* parent) : QWidget(parent), page_(page), state_(state) {
    setObjectName("shell");
    const theme::Tokens t = tokens();
    set_mobile_scroll(is_mobile_platform(page_));
    visible_ = visible_routes(state_);
    current_ = default_route(state_, visible_);
    state_.current_route = current_.empty() ? std::nullopt : std::optional(current_);
    // Fixed for the life of this shell: the layout is never switched in place, and resizeEvent
    // compares this value with the window to ask for a rebuild.
    compact_ = is_compact_ui(page_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    content_ = new QWidget(this);
    content_->setObjectName("shell.content");
    content_->setAutoFillBackground(true);
    QPalette pal = content_->palette();
    pal.setColor(QPalette::Window, color(t.surface));
    content_->setPalette(pal);
    auto* content_layout = new QVBoxLayout(content_);
    const int inset = compact_ ? 8 : 16;
    // Right and bottom get the scroll gutter on top of the inset: with a gutter of 10, a wide
    // window has margins 16, 16, 26, 26.
    content_layout->setContentsMargins(inset, inset, inset + scroll_gutter(), inset + scroll_gutter());
    column->addWidget(content_, 1);
    // Whoever works at the till learns that its server node stopped answering and which one it
    // now works through. The engine says so from whichever thread opened the connection; a
    // look each second is enough for a line that changes once.
    node_notice_ = plain_label({}, this, "shell.node_notice");
    node_notice_->setWordWrap(true);
    node_notice_->setContentsMargins(inset, 4, inset, 4);
    node_notice_->hide();
    column->addWidget(node_notice_);
    auto* node_watch = new QTimer(this);
    node_watch->setInterval(1000);
    connect(node_watch, &QTimer::timeout, this, [this] { show_node_notice(); });
    node_watch->start();
    // The timer first fires after a full second, so a move that already happened is shown here at
    // once.
    show_node_notice();

    // Drawer header: brand mark, product name, the user's display name.
    auto* header = new QWidget;
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(16, 20, 16, 20);
    header_row->setSpacing(12);
    header_row->addWidget(mark_image(36, false, header, t.primary));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* product = plain_label(qs(config::APP_NAME), header, "shell.drawer.product");
    product->setProperty("role", "drawer_title");
    names->addWidget(product);
    auto* who = new ElidedLabel(state_.user ? qs(state_.user->display_name) : QString(), header);
    who->setObjectName("shell.drawer.user");
    who->setProperty("role", "drawer_user");
    names->addWidget(who);
    header_row->addLayout(names, 1);

    std::vector<NavDestination> destinations;
    // Same order as visible_, so an index reported by the drawer can be used directly in visible_.
    for (const Route& r : visible_) destinations.push_back({std::string(r.id), std::string(r.icon), tr_key(r.label_key)});
    // Scrim and drawer stay out of the column layout, because they float above the content;
    // place_overlay gives them their geometry.
    scrim_ = new Scrim(this);
    scrim_->hide();
    connect(scrim_, &Scrim::clicked, this, [this] { close_drawer(); });
    drawer_ = new NavDrawer(header, destinations, "shell.nav", this);
    drawer_->hide();
    connect(drawer_, &NavDrawer::selection_changed, this, [this](int index) {
        // sync_selection changes the selection from code, and without this check such a change
        // could start a navigation. A choice made while a switch is running is ignored as well.
        if (selecting_ || navigating_) return;
        if (index >= 0 && index < static_cast<int>(visible_.size())) {
            guarded(this, [this, index] { navigate(std::string(visible_[static_cast<std::size_t>(index)].id)); })();
        } else {
            close_drawer();
        }
    });

    if (compact_ && !visible_.empty()) {
        bar_ids_ = bar_routes(visible_, current_);
        std::vector<NavDestination> bar_dest;
        for (const std::string& id : bar_ids_) {
            // Never null here: bar_routes takes an id only after finding it in visible_.
            const Route* r = find_route(visible_, id);
            bar_dest.push_back({id, std::string(r->icon), tr_key(r->label_key)});
        }
        // This entry must stay last. Its index equals bar_ids_.size(), which the handler below and
        // sync_selection both take to mean the menu: with three routes, index 3 opens the drawer.
        bar_dest.push_back({"more", "menu", tr_key("common.nav_more")});
        bar_ = new BottomNavBar(bar_dest, "shell.bar", this);
        connect(bar_, &BottomNavBar::selection_changed, this, [this](int index) {
            if (selecting_ || navigating_ || index < 0) return;
            if (index < static_cast<int>(bar_ids_.size())) {
                guarded(this, [this, index] { navigate(bar_ids_[static_cast<std::size_t>(index)]); })();
            } else {
                // open_drawer also syncs the selection, which moves the highlight from this entry
                // back to the current route where the bar has it.
                open_drawer();
            }
        });
        column->addWidget(bar_);
    }

    // The state outlives the shell, so the function holds a QPointer: called after this shell is
    // gone, it does nothing.
    state_.navigate = [self = QPointer<Shell>(this)](const std::string& id) {
        if (self) self->navigate(id);
    };
    auto* drawer_keys = new QShortcut(QKeySequence(DRAWER_SHORTCUT), this);
    drawer_keys->setObjectName("shell.drawer_shortcut");
    drawer_keys->setContext(Qt::WindowShortcut);
    connect(drawer_keys, &QShortcut::activated, this, [this] { toggle_drawer_from_keys(); });
    sync_selection();
    build_screen();
    build_app_bar();
    if (page_) {
        QPointer<Shell> self(this);
        // The screen is looked up when focus is handed back, not now, so after a route switch it
        // is the new screen that gets it.
        give_focus_back_after_dialogs(page_, [self]() -> QWidget* { return self ? self->screen_.data() : nullptr; });
    }
}

// Runs on every tick, so repeating it must be harmless: the label text is set only when it
// differs, and the line disappears again when the engine reports no move.
void Shell::show_node_notice() {
    const auto move = db::server_node_move();
    if (!move) {
        node_notice_->hide();
        return;
    }
    const QString text = qs(i18n::t("common.db_node_moved", {{"from", move->from}, {"to", move->to}}));
    if (node_notice_->text() != text) node_notice_->setText(text);
    set_tone(node_notice_, Tone::danger);
    node_notice_->show();
}

void Shell::toggle_drawer_from_keys() {
    if (drawer_open_) {
        close_drawer();
        return;
    }
    // A switch on its way keeps the keyboard. An open sub-page keeps it too (a route chosen
    // from the menu would drop the sub-page and what was typed there past Escape's question),
    // but says how to reach the menu: Escape goes back first.
    if (navigating_) return;
    for (QWidget* sub : content_->findChildren<QWidget*>("subpage"))
        if (sub->isVisible()) {
            snack(page_, tr_key("common.menu_from_subpage"));
            return;
        }
    open_drawer();
    // A current route without an entry gives -1; the first entry takes the focus then, matching
    // what sync_selection highlights.
    const int index = std::max(0, index_of(visible_, current_));
    if (QAbstractButton* entry = drawer_->entry(index)) entry->setFocus(Qt::ShortcutFocusReason);
}

void Shell::build_app_bar() {
    if (!page_) return;
    auto* bar = new QFrame;
    bar->setObjectName("shell.appbar");
    bar->setFixedHeight(56);
    bar->setAutoFillBackground(true);
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, color(tokens().primary_dark));
    bar->setPalette(pal);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 0, 8, 0);
    row->setSpacing(4);
    // The drawer from the keyboard too: the shortcut is named in the button's tooltip.
    const QKeySequence drawer_keys(DRAWER_SHORTCUT);
    const QString menu_tip = tr_key("common.show_sidebar") + " (" + drawer_keys.toString(QKeySequence::NativeText) + ")";
    auto* menu = icon_button("menu", "#FFFFFF", menu_tip, bar, 24, QString::fromUtf8("\u2630"));
    menu->setObjectName("shell.menu");
    menu->setFixedWidth(48);
    menu->setProperty("role", "appbar");
    // The bar is handed to the page and is not a child of the shell. Passing `this` as context
    // ends these connections when the shell is destroyed, even if the buttons live longer.
    connect(menu, &QToolButton::clicked, this, [this] { open_drawer(); });
    row->addWidget(menu);
    auto* title = new QWidget(bar);
    auto* title_row = new QHBoxLayout(title);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(10);
    title_row->addWidget(mark_image(28, false, title, "#FFFFFF"));
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* product = plain_label(qs(config::APP_NAME), title, "shell.appbar.product");
    product->setProperty("role", "appbar_title");
    names->addWidget(product);
    // A narrow window shows the user under the product name; a wide one has room for a separate
    // label further right.
    if (compact_ && state_.user) {
        auto* who = new ElidedLabel(qs(state_.user->display_name), title);
        who->setObjectName("shell.appbar.user");
        who->setProperty("role", "appbar_user");
        names->addWidget(who);
    }
    title_row->addLayout(names, 1);
    row->addWidget(title, 1);
    if (!compact_ && state_.user) {
        const QString full = qs(i18n::t("users.session_as", {{"name", state_.user->display_name}}));
        auto* who = plain_label({}, bar, "shell.user");
        who->setProperty("role", "appbar_text");
        QFont f = who->font();
        f.setPixelSize(14);
        // The width is measured with the label's font at 14 pixels. A text wider than 320 pixels
        // is cut with an ellipsis, and only then does the full text become a tooltip.
        const QString shown = QFontMetrics(f).elidedText(full, Qt::ElideRight, 320);
        who->setText(shown);
        if (shown != full) set_tip(who, full);
        who->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        row->addWidget(who);
        row->addSpacing(8);
    }
    auto* mode = icon_button(theme::color_mode_icon(state_.color_mode), "#FFFFFF", tr_key("settings.color_mode_toggle"),
                             bar, 24, qs(theme::normalize_color_mode(state_.color_mode)));
    mode->setObjectName("shell.color_mode");
    mode->setProperty("role", "appbar");
    connect(mode, &QToolButton::clicked, this, guarded(this, [this] { toggle_color_mode(); }));
    row->addWidget(mode);
    auto* language = icon_button("language", "#FFFFFF", tr_key("common.language"), bar, 24, qs(state_.language));
    language->setObjectName("shell.language");
    language->setProperty("role", "appbar");
    // A plain click opens the menu, so this button needs no handler for clicks; the actions do the
    // work.
    language->setPopupMode(QToolButton::InstantPopup);
    auto* languages = new QMenu(language);
    languages->setObjectName("shell.language.menu");
    for (const auto& [code, label] : i18n::list_languages(state_.language)) {
        QAction* action = languages->addAction(qs(label));
        action->setObjectName("shell.language." + qs(code));
        // Copied because the click comes long after the loop, when the list that `code` refers to
        // is gone.
        const std::string chosen = code;
        connect(action, &QAction::triggered, this, guarded(this, [this, chosen] { switch_language(chosen); }));
    }
    language->setMenu(languages);
    row->addWidget(language);
    auto* logout = icon_button("logout", "#FFFFFF", tr_key("common.logout"), bar, 24, tr_key("common.logout"));
    logout->setObjectName("shell.logout");
    logout->setProperty("role", "appbar");
    connect(logout, &QToolButton::clicked, this, guarded(this, [this] { sign_out(); }));
    row->addWidget(logout);
    // A click on the bar leaves the keyboard where it was (a scan in the till's search field);
    // Tab still reaches the bar's buttons.
    for (QToolButton* b : {menu, mode, language, logout}) b->setFocusPolicy(Qt::TabFocus);
    page_->set_app_bar(bar);
}

void Shell::show_screen(QWidget* screen) {
    // Hiding comes first, so the old screen vanishes at once and no longer counts as visible.
    // Deletion waits for the event loop, because one of its own widgets may still be handling the
    // event that led here. A null `screen` leaves the content area empty.
    if (screen_) {
        screen_->hide();
        screen_->deleteLater();
    }
    screen_ = screen;
    if (screen) {
        content_->layout()->addWidget(screen);
        screen->show();
    }
}

void Shell::build_screen() {
    RepaintGuard guard(page_);
    const Route* route = find_route(visible_, current_);
    auto& builders = view_builders();
    auto it = builders.find(current_);
    QWidget* screen = nullptr;
    // An entry holding an empty function counts as no builder, since it must not be called. A
    // visible route left without one gets the placeholder, titled with the route's label.
    if (it != builders.end() && it->second) {
        screen = it->second(page_, state_);
    } else if (!route) {
        screen = views::build_pos_view(page_, state_);  // a route the table does not know
    } else {
        screen = views::build_placeholder_view(page_, state_, route ? tr_key(route->label_key) : QString());
    }
    // A name the view chose for itself is kept; otherwise "stock" becomes "view.stock". A builder
    // must return a widget, because the result is used here without a null check.
    screen->setObjectName(screen->objectName().isEmpty() ? "view." + qs(current_) : screen->objectName());
    screen->setProperty("route", qs(current_));
    show_screen(screen);
    focus_when_ready(screen);  // after sign-in and every route switch, however late the reads paint
}

void Shell::sync_selection() {
    // Raised around both set_selected calls, so that the handlers connected in the constructor
    // return early; it has to be cleared again or the menus would stay dead.
    selecting_ = true;
    const int index = index_of(visible_, current_);
    drawer_->set_selected(index < 0 ? 0 : index);
    if (bar_) {
        auto it = std::find(bar_ids_.begin(), bar_ids_.end(), current_);
        // A route the bar does not hold highlights the last entry: with "sell" and "products" in
        // the bar, "reports" gives index 2.
        bar_->set_selected(it == bar_ids_.end() ? static_cast<int>(bar_ids_.size())
                                                : static_cast<int>(it - bar_ids_.begin()));
    }
    selecting_ = false;
}

void Shell::navigate(const std::string& route_id) {
    // An id outside visible_ is ignored, so a screen calling state_.navigate cannot open a route
    // this user has no permission for.
    if (!find_route(visible_, route_id)) return;
    // Choosing the current route does not rebuild the screen, so what was entered there stays; the
    // drawer is put away and the screen gets the focus back.
    if (route_id == current_) {
        drawer_open_ = true;  // hides both below
        close_drawer();
        return;
    }
    // A second request is dropped, not queued.
    if (navigating_) return;
    log()->info("navigate \u2192 {}", route_id);
    navigating_ = true;
    current_ = route_id;
    state_.current_route = route_id;
    if (page_) {
        // Cleared before the new screen is built, so a handler its builder sets stays in place and
        // the previous ones no longer run.
        page_->set_key_handler({});
        page_->set_resize_handler({});
    }
    sync_selection();
    // Hidden directly and not through close_drawer, which would send the focus to the screen that
    // is about to be replaced.
    drawer_open_ = false;
    drawer_->hide();
    scrim_->hide();
    QPointer<Shell> self(this);
    // Two deferred steps: the first puts up the loading column, the second builds the screen 50 ms
    // later. Building blocks the GUI thread, so the pause gives the loading column time to be
    // painted.
    run_later(this, [this, route_id] {
        show_screen(loading_column(tr_key("common.loading"), tokens().primary, 48, Tone::muted));
        if (page_) page_->request_repaint();
        run_later(this, [this, route_id] {
            try {
                build_screen();
            } catch (const std::exception& e) {
                log()->error("Failed to build view {}: {}", route_id, e.what());
                // The failure text replaces the loading column, which would otherwise stay
                // forever. The route remains current, so another route has to be chosen before
                // this one can be tried again.
                auto* failed = plain_label(tr_key("common.error"), nullptr, "shell.view_error");
                failed->setAlignment(Qt::AlignCenter);
                failed->setProperty("role", "failure");
                show_screen(failed);
            }
            if (page_) page_->request_repaint();
            log()->info("navigate done \u2192 {}", route_id);
            // Reached after a failed build too. If the flag stayed set, later route switches, the
            // drawer shortcut and the rebuild on resize would all be refused.
            navigating_ = false;
        }, 50);
    });
}

// The scrim covers the whole shell, bottom bar included; the drawer takes the full height at the
// left edge.
void Shell::place_overlay() {
    scrim_->setGeometry(rect());
    drawer_->setGeometry(0, 0, DRAWER_WIDTH, height());
}

void Shell::open_drawer() {
    sync_selection();
    place_overlay();
    scrim_->show();
    // The order of the raises matters: the drawer comes second and so lies above the scrim, where
    // it can be clicked.
    scrim_->raise();
    drawer_->show();
    drawer_->raise();
    drawer_open_ = true;
    run_later(this, [this] {
        if (page_) page_->request_repaint();
    });
}

void Shell::close_drawer() {
    // Without an open drawer nothing happens, so a stray call does not pull the focus away from
    // where the user is typing.
    if (!drawer_open_) return;
    drawer_open_ = false;
    drawer_->hide();
    scrim_->hide();
    if (screen_) focus_default_later(screen_);
    run_later(this, [this] {
        if (page_) page_->request_repaint();
    });
}

void Shell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_overlay();
    // The bar follows the window: crossing the compact width rebuilds the root on this route.
    if (page_ && is_compact_ui(page_) != compact_ && !relayout_pending_) {
        // Dragging a window edge sends many resize events; the flag folds them into one rebuild.
        // It is deferred because rebuilding now could replace this widget while it is still
        // handling the event.
        relayout_pending_ = true;
        run_later(this, [this] {
            relayout_pending_ = false;
            // Checked again because the width may have crossed back in the meantime. During a
            // route switch the rebuild is skipped, and a later resize event can ask for it again.
            if (page_ && is_compact_ui(page_) != compact_ && !navigating_ && state_.refresh_shell) state_.refresh_shell();
        });
    }
}

// The setting is stored first, so a failed write leaves state and interface as they were. The
// refresh comes last, because the new shell reads its texts while it is being built.
void Shell::switch_language(const std::string& code) {
    db::session_scope([&](db::Session& s) { services::settings::set_ui_language(s, code); });
    state_.language = code;
    i18n::set_language(code);
    if (state_.refresh_shell) state_.refresh_shell();
}

void Shell::toggle_color_mode() {
    const std::string next(theme::next_color_mode(state_.color_mode));
    // The state takes the value the settings service returns, not the one asked for, so it matches
    // what was stored.
    const std::string stored = db::session_scope([&](db::Session& s) { return services::settings::set_ui_color_mode(s, next); });
    state_.color_mode = stored;
    // The tokens must change before the refresh, since a shell reads its colours once, in its
    // constructor.
    apply_theme(page_, state_.theme_id, state_.color_mode);
    if (state_.refresh_shell) state_.refresh_shell();
}

void Shell::sign_out() {
    if (state_.user) {
        const domain::SessionUser user = *state_.user;
        try {
            db::session_scope([&](db::Session& s) {
                // Written before the user is reset below, as the entry names that user.
                services::audit::log_action(s, {.organization_id = user.organization_id,
                                                .user_id = user.id,
                                                .action = "auth.logout",
                                                .entity_type = "user",
                                                .entity_id = std::to_string(user.id),
                                                .detail = user.username});
            });
        } catch (const std::exception& e) {
            // Signing out always signs out; only the audit entry is lost.
            log()->error("sign-out audit entry not written: {}", e.what());
        }
    }
    state_.user.reset();
    // Forgotten so that the next user starts on their own default route and not on the screen left
    // open here.
    state_.current_route.reset();
    state_.unsettled_sale.reset();
    auto& cart = state_.cart;
    cart.lines.clear();
    cart.customer_id.reset();
    cart.cart_discount_minor = 0;
    cart.cart_discount_percent = utils::Decimal();
    cart.cart_discount_mode = "percent";
    // The price approval goes with the cart; left in place, the next user would inherit it
    // together with the approver's id.
    cart.pricing_authorized = false;
    cart.pricing_approver_id = 0;
    // The app bar belongs to the page, so it is taken down explicitly.
    if (page_) page_->set_app_bar(nullptr);
    if (state_.refresh_shell) state_.refresh_shell();
}

// Made without a parent, so the caller must place it in a widget tree or delete it.
Shell* build_shell(Page* page, AppState& state) { return new Shell(page, state); }

}  // namespace tavrin::ui::shell
