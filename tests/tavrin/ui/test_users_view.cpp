// The users screen offscreen on the three backends: the gate of "manage_users", users created
// (the cashier role preselected) and edited with their errors, deletes refused for built-in
// users and oneself, the permission editor (eleven rows saved, one's own set changing what the
// shell shows), and the activity of the audit trail, read off the event loop.
#include "tavrin/db/models.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/audit.hpp"
#include "tavrin/services/auth.hpp"
#include "tavrin/services/commercial_documents.hpp"
#include "tavrin/services/currency.hpp"
#include "tavrin/services/customers.hpp"
#include "tavrin/services/price_lists.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/views/card_rows.hpp"
#include "tavrin/ui/views/users_view.hpp"

#include "tavrin/ui/backoffice_fixture.hpp"

#include <QTabWidget>
#include <QTest>

#include <map>
#include <memory>

#include <gtest/gtest.h>

namespace db = tavrin::db;
namespace auth = tavrin::services::auth;
namespace audit = tavrin::services::audit;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::qs;
using tavrin::ui::components::tr_key;
using tavrin::ui::views::card_rows::CardRowView;

namespace {

class UsersScreen : public tavrin::testing::BackofficeTest {
protected:
    // The screen reads its tabs off the loop: the rows are there once its reads are painted.
    void show() {
        open_route("users", "users.tabs");
        settle();
        ASSERT_TRUE(wait_until([&] { return !find("view.users")->property("busy").toBool(); }));
    }
    CardRowView* rows() { return find<CardRowView>("users.rows"); }
    // The user's row of the list; -1 when it is not listed.
    int row(const char* username) { return rows() ? rows()->rows()->row_of(QString::fromUtf8(username)) : -1; }
    // The row shows this icon ("locked", "inactive", ...).
    bool shows(const char* username, std::string_view action) {
        return row(username) >= 0 && !rows()->action_rect(row(username), action).isEmpty();
    }
    // A click on the row's action icon.
    void click_in(const char* username, std::string_view action) {
        const int r = row(username);
        ASSERT_GE(r, 0) << username;
        rows()->scrollTo(rows()->rows()->index(r));
        const QRect at = rows()->action_rect(r, action);
        ASSERT_FALSE(at.isEmpty()) << action;
        QTest::mouseClick(rows()->viewport(), Qt::LeftButton, {}, at.center());
        settle();
    }
    std::optional<db::Record> user_named(const std::string& username) {
        return app_->in_session([&](db::Session& s) -> std::optional<db::Record> {
            for (auto& u : auth::list_users(s, admin().organization_id))
                if (u.user.get_text("username") == username) return u.user;
            return std::nullopt;
        });
    }
    std::string role_code(const db::Record& u) {
        return app_->in_session([&](db::Session& s) { return db::models::role_of(s, u).get_text("code"); });
    }
};

TEST_P(UsersScreen, CreateEditAndDeleteUsers) {
    show();
    ASSERT_GE(row("admin"), 0);
    EXPECT_TRUE(shows("admin", "locked"));  // built-in: no delete
    EXPECT_FALSE(shows("admin", "delete"));

    click("users.new");
    auto* role = find<QComboBox>("users.form.role");
    ASSERT_NE(role, nullptr);
    EXPECT_EQ(role->currentText(), tr_key("common.role_cashier"));  // least privilege first
    type("users.form.username", "joana");
    click("users.form.save");
    EXPECT_EQ(snack(), tr_key("common.required"));  // no PIN
    type("users.form.pin", "2468");
    click("users.form.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    auto joana = user_named("joana");
    ASSERT_TRUE(joana);
    EXPECT_EQ(joana->get_text("display_name"), "joana");
    EXPECT_EQ(role_code(*joana), "cashier");
    ASSERT_TRUE(auth::verify_pin("2468", joana->get_text("pin_hash")));

    click("users.new");
    type("users.form.username", "joana");
    type("users.form.pin", "1111");
    click("users.form.save");
    EXPECT_EQ(snack(), tr_key("users.username_taken"));
    EXPECT_EQ(text_of("users.form.username"), "joana");
    QTest::keyClick(app_->page(), Qt::Key_Escape);
    settle();

    // Edit: a blank PIN keeps the PIN; the role and the active flag change.
    click_in("joana", "edit");
    EXPECT_EQ(text_of("users.form.pin"), "");
    type("users.form.name", "Joana Mucavele");
    choose("users.form.role", QString::number(app_->in_session([&](db::Session& s) {
        return db::select_one_by(s, db::models::role(), db::Record{{"code", std::string("manager")}})->id();
    })));
    find<QAbstractButton>("users.form.active")->setChecked(false);
    QTest::keyClick(find<QLineEdit>("users.form.name"), Qt::Key_Return);
    settle();
    EXPECT_EQ(snack(), tr_key("common.saved"));
    joana = user_named("joana");
    EXPECT_EQ(joana->get_text("display_name"), "Joana Mucavele");
    EXPECT_FALSE(joana->get_bool("is_active"));
    EXPECT_EQ(role_code(*joana), "manager");
    EXPECT_TRUE(auth::verify_pin("2468", joana->get_text("pin_hash")));
    EXPECT_TRUE(shows("joana", "inactive"));

    // Deleting oneself is refused by the service (a non-built-in admin signed in).
    const auto self = app_->in_session([&](db::Session& s) {
        auth::NewUser n;
        n.organization_id = admin().organization_id;
        n.role_id = db::select_one_by(s, db::models::role(), db::Record{{"code", std::string("admin")}})->id();
        n.username = "chefe";
        n.pin = "1357";
        return auth::create_user(s, admin(), n).id();
    });
    auto me = admin();
    me.id = self;
    app_->state().user = me;
    app_->state().refresh_shell();
    settle(std::chrono::milliseconds(60));
    show();
    click_in("chefe", "delete");
    click("subpage.confirm");
    EXPECT_EQ(snack(), tr_key("users.cannot_delete_self"));
    // Demoting oneself is refused with its reason, not the bare error; the role stays.
    click_in("chefe", "edit");
    choose("users.form.role", QString::number(app_->in_session([&](db::Session& s) {
        return db::select_one_by(s, db::models::role(), db::Record{{"code", std::string("manager")}})->id();
    })));
    QTest::keyClick(find<QLineEdit>("users.form.name"), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return snack() == tr_key("users.cannot_change_self"); })) << snack().toStdString();
    EXPECT_EQ(role_code(*user_named("chefe")), "admin");
    click("subpage.back");
    click_in("joana", "delete");
    click("subpage.confirm");
    EXPECT_EQ(snack(), tr_key("common.deleted"));
    EXPECT_FALSE(user_named("joana"));
    EXPECT_LT(row("joana"), 0);
}

TEST_P(UsersScreen, PermissionsOfOthersAndOfOneself) {
    show();
    find<QTabWidget>("users.tabs")->setCurrentIndex(1);
    settle();
    auto* who = find<QComboBox>("users.permissions.user");
    ASSERT_NE(who, nullptr);
    const auto manager = user_named("gerente");
    ASSERT_TRUE(manager);
    who->setCurrentIndex(who->findData(QString::number(manager->id())));
    settle();
    // Without rows the manager's switches are the role's defaults.
    for (const auto& code : tavrin::domain::ALL_PERMISSIONS) {
        auto* sw = find<QAbstractButton>(("users.permission." + code).c_str());
        ASSERT_NE(sw, nullptr) << code;
        EXPECT_EQ(sw->isChecked(), tavrin::domain::role_permissions("manager").count(code) > 0) << code;
    }
    auto hint_shown = [&] {
        auto* h = app_->page()->findChild<QWidget*>("users.permissions.role_hint");
        return h && h->isVisibleTo(h->window());
    };
    EXPECT_TRUE(hint_shown());  // the role's set, as the hint says
    find<QAbstractButton>("users.permission.view_reports")->setChecked(false);
    click("users.permissions.save");
    EXPECT_EQ(snack(), tr_key("common.saved"));
    EXPECT_FALSE(hint_shown());  // a set of the user's own now
    const auto rows = app_->in_session([&](db::Session& s) {
        return db::select_by(s, db::models::user_permission(), db::Record{{"user_id", manager->id()}});
    });
    EXPECT_EQ(rows.size(), 11u);
    const auto granted = app_->in_session([&](db::Session& s) { return auth::get_user_permissions(s, manager->id(), "manager"); });
    EXPECT_FALSE(granted.count("view_reports"));
    EXPECT_TRUE(granted.count("sell"));

    // One's own set is someone else's to change: refused, nothing stored, the rights kept.
    who->setCurrentIndex(who->findData(QString::number(admin().id)));
    settle();
    find<QAbstractButton>("users.permission.manage_users")->setChecked(false);
    click("users.permissions.save");
    EXPECT_EQ(snack(), tr_key("users.cannot_change_self"));
    EXPECT_FALSE(app_->state().user->permissions);
    EXPECT_TRUE(app_->state().user->can("manage_users"));
    EXPECT_TRUE(app_->in_session([&](db::Session& s) {
                        return db::select_by(s, db::models::user_permission(), db::Record{{"user_id", admin().id}});
                    }).empty());
    const auto routes = tavrin::ui::shell::visible_routes(app_->state());
    EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [](const auto& r) { return r.id == "users"; }));
}

TEST_P(UsersScreen, ActivityFiltersAndLabels) {
    const auto manager = user_named("gerente");
    app_->in_session([&](db::Session& s) {
        const std::int64_t org = admin().organization_id;
        audit::log_action(s, {org, manager->id(), "drawer.kick", "", "", "gaveta"});
        audit::log_action(s, {org, std::nullopt, "sale.complete", "", "", "SALE-1"});
        for (int i = 0; i < 110; ++i) audit::log_action(s, {org, admin().id, "cash.out", "", "", "x"});
    });
    show();
    find<QTabWidget>("users.tabs")->setCurrentIndex(2);
    settle();
    // The rows past the first screenful follow a batch per pass; the root is busy until then.
    ASSERT_TRUE(wait_until([&] { return !find("view.users")->property("busy").toBool(); }));
    auto rows = [&] { return find("users.activity.list")->findChildren<QFrame*>("users.activity.row").size(); };
    EXPECT_EQ(rows(), 100);
    choose("users.activity.user", QString::number(manager->id()));
    click("users.activity.apply");
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(text_of("users.activity.action"), tr_key("users.activity_action_drawer_kick"));
    EXPECT_TRUE(text_of("users.activity.actor").startsWith(find<QComboBox>("users.activity.user")->currentText()));
    // Bounds: a day in the future empties the list; an unreadable from date drops both bounds.
    find<tavrin::ui::components::DateField>("users.activity.from")->line_edit()->setText("2999-01-01");
    click("users.activity.apply");
    EXPECT_NE(find("users.activity.none"), nullptr);
    find<tavrin::ui::components::DateField>("users.activity.from")->line_edit()->setText("ontem");
    find<tavrin::ui::components::DateField>("users.activity.to")->line_edit()->setText("2000-01-01");
    click("users.activity.apply");
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(tavrin::ui::views::users_text::action_label("sale.complete"), tr_key("users.activity_action_sale_complete"));
    EXPECT_EQ(tavrin::ui::views::users_text::permission_label("no_such_right"), "No Such Right");
}

// The activity arrives after the screen is built, as events are processed; it holds the 100
// newest entries, follows a change committed elsewhere, and a read that fails shows the one
// error text over the rows it had.
TEST_P(UsersScreen, ActivityIsReadOffTheLoopNewestFirstAndFollowsChanges) {
    const std::int64_t org = admin().organization_id;
    app_->in_session([&](db::Session& s) {
        for (int i = 0; i < 120; ++i)
            audit::log_action(s, {org, admin().id, "cash.out", "", "", "entry " + std::to_string(i)});
    });
    std::unique_ptr<QWidget> screen(tavrin::ui::views::build_users_view(app_->page(), app_->state()));
    auto rows = [&] { return screen->findChildren<QFrame*>("users.activity.row"); };
    auto detail = [](QFrame* row) { return row->findChild<QLabel*>("users.activity.detail")->text(); };
    // Nothing was read on the loop while the screen was built.
    EXPECT_TRUE(screen->property("busy").toBool());
    EXPECT_TRUE(rows().isEmpty());
    auto listed = [&](const char* username) {
        auto* list = screen->findChild<CardRowView*>("users.rows");
        return list && list->rows()->row_of(username) >= 0;
    };
    EXPECT_FALSE(listed("admin"));
    ASSERT_TRUE(wait_until([&] { return !screen->property("busy").toBool(); }));
    settle();
    ASSERT_EQ(rows().size(), 100);
    EXPECT_EQ(detail(rows().front()), "entry 119");
    EXPECT_EQ(detail(rows().back()), "entry 20");
    EXPECT_TRUE(rows().front()->findChild<QLabel*>("users.activity.actor")->text().startsWith(qs(admin().display_name)));
    EXPECT_TRUE(listed("admin"));
    const auto* who = screen->findChild<QComboBox*>("users.activity.user");
    EXPECT_GE(who->findData(QString::number(admin().id)), 1);  // the users' names came with the list

    // An entry committed elsewhere: the change notice reads the tab again.
    app_->in_session([&](db::Session& s) { audit::log_action(s, {org, std::nullopt, "drawer.kick", "", "", "newest"}); });
    ASSERT_TRUE(wait_until([&] {
        return !rows().isEmpty() && detail(rows().front()) == "newest" && !screen->property("busy").toBool();
    }));
    settle();
    ASSERT_EQ(rows().size(), 100);
    EXPECT_EQ(detail(rows()[1]), "entry 119");
    EXPECT_EQ(rows().front()->findChild<QLabel*>("users.activity.actor")->text().section(QString::fromUtf8(" \xC2\xB7 "), 0, 0),
              tr_key("users.system_activity"));

    // A read that fails: the one error text, and the rows it showed stay.
    const std::string table = "audit_logs", away = "audit_logs_away";
    app_->in_session([&](db::Session& s) { s.execute("ALTER TABLE " + table + " RENAME TO " + away); });
    screen->findChild<QAbstractButton*>("users.activity.apply")->click();
    EXPECT_TRUE(screen->property("busy").toBool());
    ASSERT_TRUE(wait_until([&] { return !screen->property("busy").toBool(); }));
    settle();
    app_->in_session([&](db::Session& s) { s.execute("ALTER TABLE " + away + " RENAME TO " + table); });
    EXPECT_EQ(snack(), tr_key("common.error"));
    ASSERT_EQ(rows().size(), 100);
    EXPECT_EQ(detail(rows().front()), "newest");
}

// The tab says what happened in words: a refused sign-in with the name typed, a role change
// with both roles' names, a document's void with its reason, a list price before and after, and
// no entry shows its stored code.
TEST_P(UsersScreen, TheActivityReadsInWords) {
    namespace docs = tavrin::services::commercial_documents;
    const auto manager = user_named("gerente");
    ASSERT_TRUE(manager);
    std::string number;
    app_->in_session([&](db::Session& s) {
        auth::throttled_sign_in(s, "gerente", "0000", "pt");
        std::int64_t cashier_role = 0;
        for (const auto& role : auth::read_roles(s))
            if (role.code == "cashier") cashier_role = role.id;
        auth::update_user(s, admin(), manager->id(),
                          {"gerente", manager->get_opt_text("display_name"), cashier_role, std::nullopt, true});
        docs::NewDraft d;
        d.doc_type = "quote";
        d.customer_id = tavrin::services::customers::create_customer(s, admin(), {.name = "Maria"}).id();
        tavrin::services::sales::CartLine l;
        l.description = "Consultoria";
        l.qty = 1;
        l.unit_price_minor = 10000;
        l.track_stock = false;
        d.cart.lines = {l};
        const auto posted = docs::post_document(s, admin(), docs::create_draft(s, admin(), d).id);
        number = posted.number;
        docs::void_document(s, admin(), posted.id, "Cliente desistiu");
        const auto list = tavrin::services::price_lists::create_price_list(s, admin(), "GROSS", "Grossista");
        const auto product = db::insert(s, db::models::product(),
                                        {{"organization_id", admin().organization_id}, {"name", "Arroz"}, {"sku", "A"},
                                         {"sell_price_minor", 35000}});
        tavrin::services::price_lists::set_line_price(s, admin(), list.id, product.id(), 30000);
        tavrin::services::price_lists::set_line_price(s, admin(), list.id, product.id(), 32050);
    });
    show();
    find<QTabWidget>("users.tabs")->setCurrentIndex(2);
    settle();
    ASSERT_TRUE(wait_until([&] { return !find("view.users")->property("busy").toBool(); }));
    std::map<QString, QStringList> shown;  // action text -> details, newest first
    for (auto* row : find("users.activity.list")->findChildren<QFrame*>("users.activity.row")) {
        const QString action = row->findChild<QLabel*>("users.activity.action")->text();
        EXPECT_FALSE(action.contains('.') || action.contains('_')) << action.toStdString();
        shown[action] << row->findChild<QLabel*>("users.activity.detail")->text();
    }
    auto details = [&](const char* action) { return shown[tr_key(action)]; };
    auto money = [&](std::int64_t minor) {
        return app_->in_session([&](db::Session& s) {
            return qs(tavrin::services::currency::format_amount(s, minor, "MZN", "pt"));
        });
    };
    EXPECT_EQ(details("users.activity_action_auth_login_failed"),
              QStringList{qs(tavrin::i18n::t("users.activity_typed_name", {{"name", "gerente"}}))});
    EXPECT_EQ(details("users.activity_action_user_role"),
              QStringList{"gerente: " + tr_key("common.role_manager") + QString::fromUtf8(" \xE2\x86\x92 ") +
                          tr_key("common.role_cashier")});
    ASSERT_EQ(details("users.activity_action_document_void").size(), 1);
    EXPECT_EQ(details("users.activity_action_document_void").front(),
              qs(number) + QString::fromUtf8(" \xC2\xB7 ") +
                  qs(tavrin::i18n::t("users.activity_reason", {{"reason", "Cliente desistiu"}})));
    EXPECT_EQ(details("users.activity_action_document_post"),
              QStringList{tr_key("documents.type_quote") + " " + qs(number)});
    EXPECT_EQ(details("users.activity_action_price_list_price"),
              (QStringList{"GROSS" + QString::fromUtf8(" \xC2\xB7 ") + "Arroz: " + money(30000) +
                               QString::fromUtf8(" \xE2\x86\x92 ") + money(32050),
                           "GROSS" + QString::fromUtf8(" \xC2\xB7 ") + "Arroz: " + tr_key("users.activity_no_price") +
                               QString::fromUtf8(" \xE2\x86\x92 ") + money(30000)}));
}

TEST_P(UsersScreen, ManagerWithoutTheRightSeesOnlyTheRefusal) {
    auto manager = admin();
    manager.role_code = "manager";
    manager.permissions.reset();
    app_->state().user = manager;
    auto* screen = tavrin::ui::views::build_users_view(app_->page(), app_->state());
    EXPECT_NE(screen->findChild<QLabel*>("users.denied"), nullptr);
    EXPECT_EQ(screen->findChild<QWidget*>("users.tabs"), nullptr);
    delete screen;
}

TAVRIN_DB_TEST_SUITE(UsersScreen);

}  // namespace
