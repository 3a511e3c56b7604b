// What a user reads when an action fails, on the screens themselves: a right withdrawn after the
// screen was built, a server that cannot be reached. The text is the
// translated message of the failure in Portuguese, never a raw code, the exception's own text or
// the bare generic message for a failure the packs have words for.
#include "tavrin/db/driver.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/ui/views/settings_groups.hpp"

#include "tavrin/ui/test_settings_system_fixture.hpp"
#include "tavrin/ui/checkout_fixture.hpp"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <string>

namespace views = tavrin::ui::views::settings;
namespace shell = tavrin::ui::shell;
using tavrin::testing::AppWindow;
using tavrin::testing::DbBackend;
using tavrin::testing::settle;
using tavrin::testing::snack_text;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

QString tr(const std::string& key, std::initializer_list<tavrin::i18n::Arg> args = {}) {
    return QString::fromStdString(tavrin::i18n::t(key, args));
}

// Neither a code nor an exception's text: no snake_case word, no "what()" of the layers below.
void expect_words(const QString& text) {
    EXPECT_FALSE(text.isEmpty());
    EXPECT_FALSE(text.contains(QRegularExpression("[a-z]+_[a-z0-9_]+"))) << text.toStdString();
    for (const char* raw : {"Connection", "refused", "errno", "http_", "what()", "Exception"})
        EXPECT_FALSE(text.contains(raw)) << raw << " in " << text.toStdString();
}

// A database error's own kind picks its words: a server that does not answer, and one that was
// still working when the wait ran out, each have theirs, whatever the engine's text says.
TEST(ErrorTexts, DatabaseErrorsAreToldApartByTheirKind) {
    tavrin::i18n::set_language("pt");
    namespace db = tavrin::db;
    struct Case {
        db::DbError error;
        const char* key;
    };
    const Case cases[] = {
        {db::DbError::no_answer(db::ErrorKind::connection_lost, 2013), "errors.db_no_answer"},
        {db::DbError::no_answer(db::ErrorKind::connection_failed, 2013), "errors.db_no_answer"},
        {db::DbError::still_working(2013), "errors.db_still_working"},
        // The same text without the kind is not taken for it.
        {db::DbError(db::ErrorKind::connection_lost, 2013, std::string(db::STILL_WORKING_MESSAGE)), nullptr},
    };
    for (const Case& c : cases) {
        const QString shown = tavrin::ui::components::error_text(c.error);
        const QString failure = tavrin::ui::components::failure_text(c.error);
        if (c.key != nullptr) {
            EXPECT_EQ(shown, tr(c.key)) << c.error.what();
            EXPECT_EQ(failure, tr("common.error") + ": " + tr(c.key)) << c.error.what();
        } else {
            EXPECT_NE(shown, tr("errors.db_still_working")) << c.error.what();
        }
        expect_words(shown);
    }
}

// Signed in as the administrator, each screen is shown; then the user's rights are withdrawn
// (as when an administrator edits them while the screen stays open) and the screen's CSV export
// is chosen: the service refuses, and the message bar says so in words.
TEST(ErrorTexts, ARightWithdrawnAfterTheScreenWasBuiltShowsThePermissionText) {
    tavrin::i18n::set_language("pt");
    AppWindow app;
    app.start();
    app.page()->resize(1280, 800);
    app.sign_in("admin", tavrin::testing::ADMIN_PIN);
    ASSERT_TRUE(wait_until([&] { return app.find("shell") != nullptr && app.state().user.has_value(); }));
    const auto granted = app.state().user->permissions;
    for (const char* route : {"customers", "products", "documents", "shifts"}) {
        SCOPED_TRACE(route);
        app.state().user->permissions = granted;
        app.state().navigate(route);
        ASSERT_TRUE(wait_until([&] {
            auto* s = app.find<shell::Shell>("shell");
            return app.state().current_route == std::optional<std::string>(route) && s && !s->navigating();
        }));
        settle(std::chrono::milliseconds(150));
        QAction* csv = nullptr;
        for (QAction* a : app.page()->findChildren<QAction*>(QRegularExpression("^[a-z_]+\\.export\\.csv$")))
            if (a->isEnabled()) csv = a;
        ASSERT_NE(csv, nullptr);
        app.state().user->permissions = tavrin::domain::PermissionSet{"sell"};
        tavrin::testing::clear_snack(app.page());
        csv->trigger();
        ASSERT_TRUE(wait_until([&] { return !snack_text(app.page()).isEmpty(); }));
        EXPECT_EQ(snack_text(app.page()), tr_key("common.permission_denied"));
    }
    app.state().user->permissions = granted;
}

class ErrorTextsSettings : public tavrin::testing::SettingsGroupTest {};

// The settings groups that talk to something outside: a failure known to the packs shows its
// message inside the group's own sentence.
TEST_P(ErrorTextsSettings, GroupsShowTheFailureInWords) {
    tavrin::i18n::set_language("pt");
    // Pairing with an address where nothing listens.
    open(&views::build_sync_group);
    type("settings.sync.url", "https://127.0.0.1:1");
    type("settings.sync.pin", "123456");
    forget_messages();
    click("settings.sync.pair");
    const auto pairing = message(std::chrono::seconds(20));
    EXPECT_TRUE(pairing.error);
    EXPECT_EQ(pairing.text, tr("settings.sync_pair_failed", {{"error", tavrin::i18n::t("errors.transport_error")}}));
    expect_words(pairing.text);

    // Testing a database server where nothing listens: the group's error line (the local file's
    // form; on a server the group offers the way back to the file instead).
    if (GetParam() == DbBackend::mysql) return;
    open(&views::build_database_group);
    type("settings.database.host", "127.0.0.1");
    type("settings.database.port", "1");
    type("settings.database.user", "tavrin");
    type("settings.database.password", "x");
    type("settings.database.name", "tavrin");
    click("settings.database.test");
    ASSERT_TRUE(wait_until([&] { return child<QLabel>("settings.database.error")->isVisible(); }, std::chrono::seconds(30)));
    const QString db_text = text_of("settings.database.error");
    EXPECT_TRUE(db_text.startsWith(tr("users.db_test_fail", {{"error", ""}}))) << db_text.toStdString();
    // The driver's code for a server it cannot reach has words of its own, not the generic text.
    EXPECT_EQ(db_text, tr("users.db_test_fail", {{"error", tavrin::i18n::t("errors.connection_failed")}}));
    expect_words(db_text);
}

// On a server database the sync settings are saved on a worker (the host's API starts or stops
// there): a right withdrawn meanwhile shows the permission text, not the bare generic message.
TEST_P(ErrorTextsSettings, TheHostSwitchRefusedShowsThePermissionText) {
    if (GetParam() != DbBackend::mysql) GTEST_SKIP() << "only a server database saves on a worker";
    tavrin::i18n::set_language("pt");
    open(&views::build_sync_group);
    const auto granted = app_->state().user->permissions;
    app_->state().user->permissions = tavrin::domain::PermissionSet{"sell"};
    forget_messages();
    click("settings.sync.save");
    const auto refused = message(std::chrono::seconds(20));
    app_->state().user->permissions = granted;
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.text, tr_key("common.permission_denied"));
}

INSTANTIATE_TEST_SUITE_P(Backends, ErrorTextsSettings,
                         ::testing::Values(DbBackend::sqlite_encrypted, DbBackend::mysql));

}  // namespace
