// The program window offscreen, by object name: start-up on a fresh data directory, sign-in,
// the routes per role, the bar and drawer by width, the keyboard into the PIN, language and
// colour-mode switches, sign-out, the close confirmation, and a start after a killed first start.
#include "tavrin/config.hpp"
#include "tavrin/db/engine.hpp"
#include "tavrin/db/mysql_driver.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/setup_lock.hpp"
#include "tavrin/db/sqlite_key.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/upkeep.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/lifecycle.hpp"
#include "tavrin/ui/shell.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace config = tavrin::config;
namespace db = tavrin::db;
namespace ui = tavrin::ui;
namespace shell = tavrin::ui::shell;
namespace settings = tavrin::services::settings;
using tavrin::testing::AppWindow;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::wait_until;

namespace {

std::int64_t count_audit(AppWindow& app, const std::string& action, const std::string& detail) {
    return app.in_session([&](db::Session& s) {
        return s.query_one("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND entity_type = 'user' AND detail = ?",
                           {action, detail})
            ->get_int(std::size_t{0});
    });
}

std::vector<std::string> drawer_routes(AppWindow& app) {
    std::vector<std::string> out;
    for (const shell::Route& r : shell::visible_routes(app.state())) out.emplace_back(r.id);
    return out;
}

shell::Shell* shown_shell(AppWindow& app) { return app.find<shell::Shell>("shell"); }

}  // namespace

// The sign-in and sign-out round trip on every backend.
class AppOnBackend : public ::testing::TestWithParam<DbBackend> {};

TEST_P(AppOnBackend, FreshStartSignInAuditAndSignOut) {
    if (auto why = tavrin::testing::db_backend_unavailable(GetParam())) {
        if (GetParam() == DbBackend::mysql && tavrin::testing::mysql_required()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    AppWindow app(GetParam());
    app.start();
    ASSERT_NE(app.find("login"), nullptr);
    auto* users = app.find<QComboBox>("login.user");
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users->count(), 3);
    EXPECT_EQ(users->currentIndex(), -1);  // three built-in accounts: nothing preselected
    EXPECT_TRUE(app.find<QAbstractButton>("login.submit")->isEnabled());
    const QString status = app.find<QLabel>("login.db_status")->text();
    if (GetParam() == DbBackend::mysql) {
        EXPECT_TRUE(status.contains("@")) << status.toStdString();
    } else {
        EXPECT_EQ(status, ui::components::tr_key("users.db_local_ready"));
        EXPECT_EQ(db::is_plain_sqlite_file(), GetParam() == DbBackend::sqlite_plain);
    }
    // The start wrote the import templates of the three kinds, CSV and Excel.
    for (const char* kind : {"categories", "products", "customers"}) {
        for (const char* ext : {".csv", ".xlsx"}) {
            EXPECT_TRUE(std::filesystem::is_regular_file(config::templates_dir() / (std::string(kind) + "_template" + ext)))
                << kind << ext;
        }
    }

    // A wrong PIN keeps the user, empties the PIN and writes nothing.
    app.sign_in("caixa", "0000");
    EXPECT_EQ(app.find<QLabel>("login.error_text")->text(), ui::components::tr_key("users.login_failed"));
    EXPECT_EQ(app.find<QComboBox>("login.user")->currentData().toString(), "caixa");
    EXPECT_EQ(app.find<QLineEdit>("login.pin")->text(), "");
    EXPECT_EQ(count_audit(app, "auth.login", "caixa"), 0);

    app.state().cart.cart_discount_minor = 500;
    app.state().cart.pricing_authorized = true;
    app.state().cart.lines.emplace_back();
    app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
    ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; }));
    EXPECT_EQ(app.state().user->username, "caixa");
    EXPECT_EQ(shown_shell(app)->current_route(), "sell");
    EXPECT_EQ(count_audit(app, "auth.login", "caixa"), 1);
    EXPECT_EQ(app.in_session([](db::Session& s) { return settings::get_ui_language(s); }), "pt");

    app.page()->set_key_handler([](QKeyEvent*) { return true; });  // as the till attaches one
    app.find<QToolButton>("shell.logout")->click();
    ASSERT_TRUE(wait_until([&] { return app.find("login") != nullptr; }));
    EXPECT_FALSE(app.page()->key_handler());
    EXPECT_FALSE(app.state().user);
    EXPECT_FALSE(app.state().current_route);
    EXPECT_EQ(app.page()->app_bar(), nullptr);
    EXPECT_EQ(count_audit(app, "auth.logout", "caixa"), 1);
    EXPECT_TRUE(app.state().cart.lines.empty());
    EXPECT_EQ(app.state().cart.cart_discount_minor, 0);
    EXPECT_FALSE(app.state().cart.pricing_authorized);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, AppOnBackend, ::testing::ValuesIn(tavrin::testing::all_db_backends()),
                         tavrin::testing::DbBackendName());

TEST(App, RoutesPerRoleAndTheirStartingRoute) {
    AppWindow app;
    app.start();
    const struct {
        const char* username;
        const char* pin;
        std::vector<std::string> routes;
        const char* first;
    } cases[] = {
        {"caixa", tavrin::testing::CASHIER_PIN, {"dashboard", "sell", "customers", "shifts", "about"}, "sell"},
        {"gerente", tavrin::testing::MANAGER_PIN,
         {"dashboard", "sell", "products", "stock", "customers", "pricing", "documents", "shifts", "reports", "data", "about"},
         "dashboard"},
        {"admin", tavrin::testing::ADMIN_PIN,
         {"dashboard", "sell", "products", "stock", "customers", "pricing", "documents", "shifts", "reports", "data",
          "settings", "users", "about"},
         "dashboard"},
    };
    for (const auto& c : cases) {
        app.sign_in(c.username, c.pin);
        ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; })) << c.username;
        EXPECT_EQ(drawer_routes(app), c.routes) << c.username;
        EXPECT_EQ(shown_shell(app)->current_route(), c.first) << c.username;
        for (const std::string& id : c.routes) {
            EXPECT_NE(app.page()->findChild<QAbstractButton*>(QString::fromStdString("shell.nav." + id)), nullptr) << id;
        }
        if (std::string(c.username) == "caixa") {
            app.state().navigate("stock");  // not visible to a cashier: ignored
            settle(std::chrono::milliseconds(100));
            EXPECT_EQ(shown_shell(app)->current_route(), "sell");
        }
        app.find<QToolButton>("shell.logout")->click();
        ASSERT_TRUE(wait_until([&] { return app.find("login") != nullptr; }));
    }
    // A user whose own permissions grant nothing and who is no cashier opens on the dashboard.
    ui::AppState bare;
    tavrin::domain::SessionUser nobody;
    nobody.id = 9;
    nobody.username = "x";
    nobody.role_code = "manager";
    nobody.permissions = tavrin::domain::PermissionSet{};
    bare.user = nobody;
    EXPECT_EQ(shell::default_route(bare, shell::visible_routes(bare)), "dashboard");
}

TEST(App, KeyboardTypesThePinAndItsDoneKeySignsIn) {
    AppWindow app;
    app.start();
    auto* users = app.find<QComboBox>("login.user");
    users->setCurrentIndex(users->findData("caixa"));
    // Hidden on a wide window until its toggle is pressed.
    EXPECT_EQ(app.find("keyboard"), nullptr);
    app.find<QToolButton>("keyboard.toggle")->click();
    settle();
    ASSERT_NE(app.find("keyboard"), nullptr);
    for (QChar digit : QString(tavrin::testing::CASHIER_PIN)) {
        app.find<QAbstractButton>(("keyboard.key." + QString(digit)).toUtf8().constData())->click();
    }
    EXPECT_EQ(app.find<QLineEdit>("login.pin")->text(), tavrin::testing::CASHIER_PIN);
    app.find<QAbstractButton>("keyboard.done")->click();
    ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; }));
    EXPECT_EQ(app.state().user->username, "caixa");
}

TEST(App, BottomBarAndDrawerFollowTheWindowWidth) {
    AppWindow app;
    app.start();
    app.page()->setMinimumSize(0, 0);
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; }));
    auto bar_after = [&](int width) -> std::vector<std::string> {
        app.page()->resize(width, 800);
        settle(std::chrono::milliseconds(80));
        wait_until([&] { return shown_shell(app) && shown_shell(app)->compact() == (width < 720); });
        if (!app.find("shell.bar")) return {};
        return shown_shell(app)->bar_route_ids();
    };
    EXPECT_TRUE(bar_after(900).empty());
    EXPECT_TRUE(bar_after(899).empty());
    EXPECT_TRUE(bar_after(720).empty());
    EXPECT_EQ(bar_after(719), (std::vector<std::string>{"sell", "dashboard", "products", "stock"}));
    ASSERT_NE(app.find<QAbstractButton>("shell.bar.more"), nullptr);
    // "More" opens the drawer over the content; a scrim click closes it.
    app.find<QAbstractButton>("shell.bar.more")->click();
    settle();
    EXPECT_TRUE(shown_shell(app)->drawer_open());
    ASSERT_NE(app.find("shell.drawer"), nullptr);
    EXPECT_EQ(app.find("shell.drawer")->width(), 280);
    app.find<QAbstractButton>("shell.nav.about")->click();
    ASSERT_TRUE(wait_until([&] { return !shown_shell(app)->navigating() && shown_shell(app)->current_route() == "about"; }));
    EXPECT_FALSE(shown_shell(app)->drawer_open());
    // A new shell while on "about": it takes the fourth slot.
    app.state().refresh_shell();
    settle();
    EXPECT_EQ(shown_shell(app)->bar_route_ids(), (std::vector<std::string>{"sell", "dashboard", "products", "about"}));
    // Choosing the current route in the drawer only closes it.
    shown_shell(app)->open_drawer();
    app.find<QAbstractButton>("shell.nav.about")->click();
    settle();
    EXPECT_FALSE(shown_shell(app)->drawer_open());
    EXPECT_FALSE(shown_shell(app)->navigating());
}

TEST(App, LanguageAndColourModeSwitchRebuildOnTheSameRoute) {
    AppWindow app;
    app.start();
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; }));
    app.state().navigate("stock");
    ASSERT_TRUE(wait_until([&] { return !shown_shell(app)->navigating() && shown_shell(app)->current_route() == "stock"; }));
    // The toolkit's own texts (file dialogs, standard buttons) follow the interface language.
    auto qt_cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
    EXPECT_EQ(qt_cancel(), "Cancelar");
    auto* menu = app.page()->findChild<QMenu*>("shell.language.menu");
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("shell.language.en")->trigger();
    ASSERT_TRUE(wait_until([&] { return app.state().language == "en" && shown_shell(app) != nullptr; }));
    settle();
    EXPECT_EQ(qt_cancel(), "Cancel");
    EXPECT_EQ(shown_shell(app)->current_route(), "stock");
    EXPECT_EQ(app.page()->findChild<QAbstractButton*>("shell.nav.dashboard")->text(), "Dashboard");
    EXPECT_EQ(app.in_session([](db::Session& s) { return settings::get_ui_language(s); }), "en");

    const struct {
        const char* stored;
        bool dark;
    } cycle[] = {{"dark", true}, {"system", false}, {"light", false}};
    tavrin::ui::components::set_platform_dark_override(false);
    for (const auto& step : cycle) {
        app.find<QToolButton>("shell.color_mode")->click();
        settle();
        EXPECT_EQ(app.state().color_mode, step.stored);
        EXPECT_EQ(app.in_session([](db::Session& s) { return settings::get_ui_color_mode(s); }), step.stored);
        EXPECT_EQ(tavrin::ui::theme::is_dark(), step.dark) << step.stored;
        EXPECT_EQ(shown_shell(app)->current_route(), "stock");
    }
    // In "system" mode a change of the desktop's scheme re-renders in the new brightness.
    app.find<QToolButton>("shell.color_mode")->click();
    app.find<QToolButton>("shell.color_mode")->click();
    settle();
    ASSERT_EQ(app.state().color_mode, "system");
    tavrin::ui::components::set_platform_dark_override(true);
    app.page()->notify_brightness_changed();
    settle();
    EXPECT_TRUE(tavrin::ui::theme::is_dark());
    tavrin::ui::components::set_platform_dark_override(std::nullopt);
    tavrin::i18n::set_language("pt");
}

// The app bar's buttons keep their white icon on a dark face when hovered, and the language menu
// they open draws its entries in the menu's own readable colours, light and dark.
TEST(App, AppBarButtonsAndTheLanguageMenuStayReadable) {
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; }));
    for (const char* mode : {"light", "dark"}) {
        app.state().color_mode = mode;
        app.state().refresh_shell();
        ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; }));
        settle();
        auto* menu = app.page()->findChild<QMenu*>("shell.language.menu");
        ASSERT_NE(menu, nullptr);
        menu->ensurePolished();
        const QPalette p = menu->palette();
        EXPECT_GE(tavrin::ui::theme::contrast_ratio(p.color(QPalette::WindowText).name().toStdString(),
                                                    p.color(QPalette::Window).name().toStdString()),
                  tavrin::ui::theme::MIN_TEXT_CONTRAST)
            << mode;
        for (const char* name : {"shell.language", "shell.logout", "shell.menu"}) {
            auto* button = app.find<QToolButton>(name);
            ASSERT_NE(button, nullptr) << name;
            QTest::mouseMove(button, {3, button->height() / 2});
            settle();
            // Drawn with the bar behind it, as the window shows it.
            const QColor face =
                button->parentWidget()->grab(button->geometry()).toImage().pixelColor(3, button->height() / 2);
            EXPECT_LT(face.lightness(), 160) << mode << " " << name << " " << face.name().toStdString();
        }
    }
}

// Closing a server till with automatic backups on: the window says it is backing up and offers
// to stop; stopping ends the dump tool (which would otherwise wait on its server) and the
// program closes.
TEST(App, TheClosingBackupIsShownAndCanBeCancelled) {
    TAVRIN_REQUIRE_DB_BACKEND(DbBackend::mysql);
    AppWindow app(DbBackend::mysql);
    tavrin::testing::TempDir tool_dir;
    const std::filesystem::path tool = tool_dir / "mariadb-dump";
    {
        // Answers its version; a dump waits, as on a server that stopped answering, once "hang"
        // exists (the opening backup is not held up).
        std::ofstream(tool) << "#!/bin/sh\nhere=$(dirname \"$0\")\n"
                               "if [ \"$1\" = \"--version\" ]; then echo mariadb-dump; exit 0; fi\n"
                               "for a in \"$@\"; do case \"$a\" in --result-file=*) out=${a#--result-file=} ;; esac; done\n"
                               "if [ -f \"$here/hang\" ]; then echo $$ > \"$here/pid\"; exec sleep 60; fi\n"
                               "echo '-- dump' > \"$out\"\n";
    }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    tavrin::services::db_backup::BackupConfig backups;
    backups.enabled = true;
    backups.path = (tool_dir / "backups").string();
    backups.dump_exe = tool.string();
    std::filesystem::create_directories(backups.path);
    tavrin::services::db_backup::save_backup_config(backups);
    std::string message;
    ASSERT_TRUE(ui::lifecycle::acquire_app_lock(false, message));
    app.start();
    auto files_in = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(backups.path)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    settle();
    const auto before = files_in();  // the opening backup's, if it ran
    std::ofstream(tool_dir / "hang") << "x";
    app.page()->close();
    settle();
    app.page()->findChild<QDialog*>("exit.dialog")->findChild<QPushButton*>("exit.confirm")->click();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tool_dir / "pid"); }, std::chrono::seconds(20)));
    std::ifstream pid_file(tool_dir / "pid");
    pid_t pid = 0;
    pid_file >> pid;
    ASSERT_GT(pid, 0);
    auto* shown = app.page()->findChild<QDialog*>("exit.backup");
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->findChild<QLabel*>("exit.backup_body")->text(), ui::components::tr_key("common.exit_backup_body"));
    EXPECT_FALSE(app.exit_status());
    shown->findChild<QPushButton*>("exit.backup_cancel")->click();
    ASSERT_TRUE(wait_until([&] { return app.exit_status().has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(*app.exit_status(), 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; })) << "the dump tool was ended";
    EXPECT_EQ(files_in(), before) << "no half dump is kept";
}

TEST(App, CloseAsksFirstAndShutsDownOnce) {
    AppWindow app;
    std::string message;
    ASSERT_TRUE(ui::lifecycle::acquire_app_lock(false, message));
    app.start();
    app.page()->close();
    settle();
    auto* dialog = app.page()->findChild<QDialog*>("exit.dialog");
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QPushButton*>("exit.cancel")->click();
    settle();
    EXPECT_TRUE(app.page()->isVisible());
    EXPECT_FALSE(app.window().closing());
    EXPECT_FALSE(app.exit_status());
    app.page()->close();
    settle();
    app.page()->findChild<QDialog*>("exit.dialog")->findChild<QPushButton*>("exit.confirm")->click();
    ASSERT_TRUE(wait_until([&] { return app.exit_status().has_value(); }));
    EXPECT_EQ(*app.exit_status(), 0);
    EXPECT_TRUE(app.window().closing());
    EXPECT_FALSE(std::filesystem::exists(ui::lifecycle::lock_path()));
    // Later close requests and renders do nothing.
    app.page()->close();
    app.window().render();
    settle();
    EXPECT_EQ(app.page()->findChild<QDialog*>("exit.dialog"), nullptr);
}

TEST(App, KilledFirstStartStillEndsWithAShopToSignInTo) {
    AppWindow app;
    // The first start got as far as saving the connection setting, with an empty database.
    db::DatabaseConfig cfg = db::default_sqlite_config(true);
    db::save_db_config(cfg);
    { auto engine = db::get_engine(); }
    db::reset_engine();
    EXPECT_TRUE(tavrin::services::runtime::ensure_backend_for_platform());
    app.start();
    EXPECT_TRUE(app.window().db_ready());
    auto* users = app.find<QComboBox>("login.user");
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users->count(), 3);
    app.sign_in("gerente", tavrin::testing::MANAGER_PIN);
    ASSERT_TRUE(wait_until([&] { return shown_shell(app) != nullptr; }));
}

// The start-up's upgrade of an older server database waits behind another connection's open
// transaction (a column added to a table that one has read): the server is working, so the
// start-up waits past the read timeout with its loop turning, says so on the splash, and goes
// on to the sign-in once the other transaction ends.
TEST(App, StartUpWaitsForAWorkingServerAndSaysSoOnTheSplash) {
    AppWindow app(DbBackend::mysql);
    TAVRIN_REQUIRE_MYSQL(server);
    const db::DatabaseConfig target = db::load_db_config();
    ASSERT_FALSE(target.is_sqlite());
    ASSERT_EQ(target.port, server.port);
    const db::SchemaPatch& patch = db::schema_patches().back();
    const std::string table(patch.table), column(patch.column);
    db::session_scope([&](db::Session& s) {
        s.connection().execute_script("ALTER TABLE `" + table + "` DROP COLUMN `" + column + "`");
    });
    db::reset_engine();
    // The short read timeout only from here to the end of the start-up's checks: the set-up above
    // and the database's removal afterwards are plain statements that a loaded machine (a
    // sanitizer run) may keep past one second.
    tavrin::testing::ScopedEnv timeout("TAVRIN_DB_TIMEOUT", std::string("1"));
    // The other connection's transaction keeps the table's definition until it ends.
    auto holder = db::open_mysql(db::mysql_options_for(target));
    holder->begin(false);
    holder->query("SELECT COUNT(*) FROM `" + table + "`");

    const QString upgrading = ui::components::tr_key("settings.db_work_schema_upgrade");
    const QString first_wait = QString::fromStdString(tavrin::i18n::t(
        "settings.database_still_working",
        {{"what", tavrin::i18n::t("settings.db_work_schema_upgrade")}, {"seconds", std::int64_t{1}}}));
    int ticks = 0;
    std::optional<int> first_seen_at;
    bool committed = false;
    // A start-up that never lets the ticker see its progress is freed after a minute, to fail
    // below rather than wait for the server's lock timeout.
    std::mutex holding;
    bool released = false;
    const auto release = [&] {
        const std::lock_guard lock(holding);
        if (released) return false;
        released = true;
        holder->commit();
        return true;
    };
    std::jthread watchdog([&](std::stop_token stop) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!stop.stop_requested()) release();
    });
    QStringList said;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        auto* line = app.page()->findChild<QLabel*>("splash.progress");
        if (committed || line == nullptr || !line->isVisibleTo(app.page())) return;
        if (said.isEmpty() || said.back() != line->text()) said << line->text();
        if (!line->text().contains(upgrading)) return;
        if (!first_seen_at) first_seen_at = ticks;
        // Told again a check later, while the loop kept turning: then the other side ends.
        if (line->text() != first_wait && ticks - *first_seen_at >= 10) committed = release();
    });
    ticker.start();
    app.start();
    ticker.stop();
    watchdog.request_stop();
    watchdog.join();
    EXPECT_TRUE(committed) << said.join(" | ").toStdString();
    EXPECT_TRUE(app.window().db_ready());
    auto* users = app.find<QComboBox>("login.user");
    ASSERT_NE(users, nullptr);
    EXPECT_TRUE(users->isEnabled());
    EXPECT_EQ(app.page()->findChild<QLabel*>("splash.progress"), nullptr);
    EXPECT_TRUE(db::session_scope([&](db::Session& s) {
        return !s.query("SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?"
                        " AND COLUMN_NAME = ?", {table, column}).empty();
    }, db::Access::read));
}

// Two tills starting at once on a fresh server database (through two nodes of a cluster too):
// the program's own start takes the database's set-up lock, so a start that meets another
// till's set-up waits for it instead of seeding beside it.
TEST(App, TheStartOnAFreshServerDatabaseWaitsForAnotherTillsSetUp) {
    TAVRIN_REQUIRE_MYSQL(server);
    (void)server;
    tavrin::testing::ScopedDataDir data;
    tavrin::runtime::detail::reset_lock_path();
    db::reset_engine();
    tavrin::testing::TestDatabase database(tavrin::testing::DbBackend::mysql, false);
    tavrin::testing::ScopedEnv prefer("TAVRIN_DB", "mysql");
    db::save_db_config(database.mysql_config());
    auto other = database.open_engine();
    std::optional<db::SetupLock> held;
    held.emplace(*other, std::filesystem::path{});

    std::promise<void> started_up;
    std::future<void> done = started_up.get_future();
    std::thread start([&] {
        try {
            ui::app::bootstrap_db(true);
            started_up.set_value();
        } catch (...) {
            started_up.set_exception(std::current_exception());
        }
    });
    // Without the lock the start is through in about a second.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
    const std::int64_t seeded_meanwhile = db::session_scope(*other, [](db::Session& s) {
        return s.query_one("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
                           " AND TABLE_NAME = 'organizations'")->get_int(std::size_t{0});
    }, db::Access::read);
    EXPECT_EQ(seeded_meanwhile, 0);
    held.reset();
    start.join();
    EXPECT_NO_THROW(done.get());
    tavrin::services::upkeep::stop_background_upkeep();
    tavrin::services::sales_summary::stop_counting();
    EXPECT_EQ(db::session_scope(*other, [](db::Session& s) {
        return s.query_one("SELECT COUNT(*) FROM organizations")->get_int(std::size_t{0});
    }, db::Access::read), 1);
    other->dispose();
    db::reset_engine();
}

TEST(App, ServerPreferredWithNothingSavedOpensOnSignInThatNeedsADatabase) {
    tavrin::testing::ScopedEnv prefer("TAVRIN_DB", "mysql");
    AppWindow app;
    app.start();
    EXPECT_FALSE(app.window().db_ready());
    EXPECT_EQ(app.find<QLabel>("login.db_status")->text(), ui::components::tr_key("users.db_needed"));
    EXPECT_FALSE(app.find<QComboBox>("login.user")->isEnabled());
    EXPECT_FALSE(app.find<QLineEdit>("login.pin")->isEnabled());
    EXPECT_FALSE(app.find("login.users_hint"));
    EXPECT_FALSE(std::filesystem::exists(tavrin::config::db_path()));
}

TEST(App, SignInIsThrottledAfterFiveFailures) {
    // The clock stands still, so a slow run cannot outwait the one-second delay.
    namespace throttle = tavrin::services::pin_throttle;
    const auto frozen = tavrin::db::utcnow();
    throttle::detail::set_clock([frozen] { return frozen; });
    struct Restore {
        ~Restore() { tavrin::services::pin_throttle::detail::set_clock({}); }
    } restore;
    AppWindow app;
    app.start();
    for (int i = 0; i < 5; ++i) app.sign_in("gerente", "0000");
    // The sixth attempt is not checked, even with the right PIN.
    app.sign_in("gerente", tavrin::testing::MANAGER_PIN);
    EXPECT_FALSE(app.state().user);
    auto* error = app.find<QLabel>("login.error_text");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->text().contains("1")) << error->text().toStdString();
    EXPECT_EQ(count_audit(app, "auth.login", "gerente"), 0);
}

// A refused second start tells a Portuguese installation in Portuguese, and names this
// platform's way to end a stuck process, not the Windows command.
TEST(App, TheRefusedStartTextFollowsTheLanguageAndThePlatform) {
    tavrin::i18n::load_all();
    tavrin::i18n::set_language("pt");
    const std::string pt = ui::lifecycle::refused_start_text(4321);
    EXPECT_NE(pt.find("j\xC3\xA1 est\xC3\xA1 aberto (PID 4321)"), std::string::npos) << pt;
    EXPECT_NE(pt.find(":  kill 4321\n"), std::string::npos) << pt;
    EXPECT_EQ(pt.find("taskkill"), std::string::npos) << pt;
    EXPECT_EQ(pt.find("running"), std::string::npos) << pt;
    tavrin::i18n::set_language("en");
    EXPECT_EQ(ui::lifecycle::refused_start_text(4321).rfind("TAVRIN is already running (PID 4321).", 0), 0u);
    tavrin::i18n::set_language("pt");
}

// For each role, the customers', dashboard's and shifts' exports are offered exactly when the
// export would not refuse that user.
TEST(App, EachRoleIsOfferedOnlyTheExportsItMayRun) {
    struct Case {
        const char* user;
        const char* pin;
    } cases[] = {{"admin", tavrin::testing::ADMIN_PIN},
                 {"gerente", tavrin::testing::MANAGER_PIN},
                 {"caixa", tavrin::testing::CASHIER_PIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        AppWindow app;
        app.start();
        app.sign_in(c.user, c.pin);
        ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr && app.state().user.has_value(); }));
        const auto user = *app.state().user;
        auto open = [&](const std::string& route) {
            app.state().navigate(route);
            return wait_until([&] {
                auto* s = app.find<shell::Shell>("shell");
                return app.state().current_route == std::optional<std::string>(route) && s && !s->navigating();
            });
        };
        auto offered = [&](const char* name) {
            for (auto* a : app.page()->findChildren<QAction*>(name))
                if (a->isVisible()) return true;
            return app.find(name) != nullptr;
        };
        if (open("customers")) {
            settle();
            EXPECT_EQ(offered("customers.export.csv"), user.can("manage_catalog"));
            EXPECT_EQ(offered("customers.export.xlsx"), user.can("manage_catalog"));
            EXPECT_EQ(offered("customers.export.pdf"), user.can("manage_catalog"));
        }
        if (open("dashboard")) {
            settle();
            EXPECT_EQ(offered("dashboard.export"), user.can("view_reports"));
        }
        if (open("shifts")) {
            ASSERT_TRUE(wait_until([&] { return app.page()->findChild<QWidget*>("shifts.export_menu") != nullptr; }));
            for (const char* name : {"shifts.export.csv", "shifts.export.sales_csv", "shifts.export.sales_pdf"})
                EXPECT_EQ(offered(name), user.can("view_reports")) << name;
            EXPECT_EQ(offered("shifts.export_menu"), user.can("view_reports"));
            EXPECT_EQ(offered("shifts.range.sales_csv"), user.can("view_reports"));
        }
    }
}
