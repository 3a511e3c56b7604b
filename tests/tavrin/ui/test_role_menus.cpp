// What each role is offered works for it: signed in as the administrator, the manager and the
// cashier, every screen of the drawer is opened and every entry of its menus is chosen in turn;
// none answers with the permission text (a refused right), neither in the message bar nor on
// the page.
#include "tavrin/domain/permissions.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/utils/spawn.hpp"

#include "support_ui/saving_picker.hpp"
#include "tavrin/ui/app_fixture.hpp"
#include "tavrin/ui/checkout_fixture.hpp"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace files = tavrin::ui::components::files;
namespace shell = tavrin::ui::shell;
using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::snack_text;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

struct Role {
    const char* user;
    const char* pin;
};
void PrintTo(const Role& role, std::ostream* os) { *os << role.user; }

// The entries of the page's menus as shown now: visible, enabled, with a text, not a sub-menu
// and not the app bar's own (language, session), which change the whole window.
std::vector<QAction*> menu_entries(QWidget* page) {
    std::vector<QAction*> out;
    const auto in_app_bar = [](QObject* o) {
        for (; o; o = o->parent())
            if (o->objectName().startsWith("shell.appbar") || o->objectName() == "shell.language") return true;
        return false;
    };
    for (QMenu* menu : page->findChildren<QMenu*>()) {
        if (in_app_bar(menu)) continue;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator() || a->menu() || !a->isVisible() || !a->isEnabled() || a->text().isEmpty()) continue;
            out.push_back(a);
        }
    }
    return out;
}

// The refusal on the page, if any: the permission text in the message bar or a label, or a
// bare right's code in the bar (as "Ocorreu um erro: manage_catalog" showed it).
QString refusal_on(tavrin::ui::components::Page* page) {
    const QString denied = tr_key("common.permission_denied");
    const QString bar = snack_text(page);
    if (bar.contains(denied)) return bar;
    for (const std::string& code : tavrin::domain::ALL_PERMISSIONS)
        if (code.find('_') != std::string::npos && bar.contains(QString::fromStdString(code))) return bar;
    for (QLabel* l : page->findChildren<QLabel*>())
        if (l->isVisible() && l->text().contains(denied)) return l->objectName() + ": " + l->text();
    return {};
}

class RoleMenus : public ::testing::TestWithParam<Role> {};

TEST_P(RoleMenus, EveryOfferedEntryOfEveryScreenWorksForTheRole) {
    const Role role = GetParam();
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    auto picker = std::make_shared<tavrin::testing::SavingPicker>(app.data().path());
    files::set_file_picker(app.page(), picker);
    // Saved PDFs are "opened" by a stand-in that does nothing.
    const auto opener = app.data().path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    ::chmod(opener.c_str(), 0755);
    tavrin::utils::set_executable_lookup([&](const std::string& name) -> std::optional<std::filesystem::path> {
        if (name == "xdg-open") return opener;
        return std::nullopt;
    });
    app.sign_in(role.user, role.pin);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr && app.state().user.has_value(); }));

    std::vector<std::string> routes;
    for (QWidget* w : app.page()->findChildren<QWidget*>(QRegularExpression("^shell\\.nav\\.[a-z_]+$")))
        routes.push_back(w->objectName().mid(10).toStdString());
    ASSERT_FALSE(routes.empty());
    auto open = [&](const std::string& route) {
        app.state().navigate(route);
        const bool shown = wait_until([&] {
            auto* s = app.find<shell::Shell>("shell");
            return app.state().current_route == std::optional<std::string>(route) && s && !s->navigating();
        });
        settle(std::chrono::milliseconds(150));
        return shown;
    };
    int tried = 0;
    for (const std::string& route : routes) {
        SCOPED_TRACE(route);
        ASSERT_TRUE(open(route));
        const std::size_t count = menu_entries(app.page()).size();
        for (std::size_t i = 0; i < count; ++i) {
            // The screen afresh for each entry: the one before may have opened a sub-page.
            if (i > 0) {
                ASSERT_TRUE(open(route == "about" ? "dashboard" : "about"));
                ASSERT_TRUE(open(route));
            }
            const auto entries = menu_entries(app.page());
            if (i >= entries.size()) break;
            QAction* entry = entries[i];
            const std::string name = (entry->objectName().isEmpty() ? entry->text() : entry->objectName()).toStdString();
            SCOPED_TRACE(name);
            tavrin::testing::clear_snack(app.page());
            entry->trigger();
            ++tried;
            // A refusal shows at once or when the worker answers.
            wait_until([&] { return !refusal_on(app.page()).isEmpty(); }, std::chrono::milliseconds(600));
            EXPECT_EQ(refusal_on(app.page()), QString()) << name;
        }
    }
    EXPECT_GT(tried, 0);
    tavrin::utils::set_executable_lookup({});
    files::set_file_picker(app.page(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Roles, RoleMenus,
                         ::testing::Values(Role{"admin", tavrin::testing::ADMIN_PIN},
                                           Role{"gerente", tavrin::testing::MANAGER_PIN},
                                           Role{"caixa", tavrin::testing::CASHIER_PIN}),
                         [](const auto& p) { return std::string(p.param.user); });

}  // namespace
