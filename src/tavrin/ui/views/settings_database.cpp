// The database group: moves the till between the local file and a database server. Tests and
// switches run on a worker behind the busy cell; after a switch the user signs in again against
// the new database.
#include "tavrin/ui/views/settings_groups.hpp"

#include "tavrin/db/db_config.hpp"
#include "tavrin/db/long_work.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/sync/background.hpp"
#include "tavrin/sync/server/host.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QApplication>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <memory>

namespace tavrin::ui::views::settings {

namespace {

using components::qs;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
namespace host = sync::server;

// Replaces the process's database with background sync and the host's API stopped around it;
// after a failure they run again as before (after a success the next sign-in starts them).
std::string switch_with_sync_paused(const domain::SessionUser& user, const db::DatabaseConfig& cfg, bool seed) {
    const bool background = sync::is_background_sync_running();
    const bool hosting = host::is_server_running();
    const int port = host::server_port();
    sync::stop_background_sync();
    host::stop_sync_server();
    try {
        return services::runtime::switch_database(user, cfg, seed);
    } catch (...) {
        if (hosting) host::start_sync_server(port);
        if (background) sync::start_background_sync();
        throw;
    }
}

struct SwitchCancelled : std::exception {
    const char* what() const noexcept override { return "switch cancelled"; }
};

}  // namespace

DatabasePage::DatabasePage(const SettingsContext& ctx) : SettingsPage(ctx.page, *ctx.state, ctx.screen), ctx_(ctx) {
    setObjectName("settings.page.database");
}

QWidget* DatabasePage::build_group() {
    // The backend the process runs on decides which form there is; reset() shows the setting.
    on_sqlite_ = db::load_db_config().is_sqlite();
    column_ = group_column(ctx_.screen, "settings.database");
    QVBoxLayout* col = column_layout(column_);
    col->addWidget(help_text("settings.database_help", column_));
    current_ = components::role_label({}, components::LabelRole::strong, "settings.database.current", column_);
    current_->setWordWrap(true);
    col->addWidget(current_);

    if (on_sqlite_) {
        build_server_form(col);
    } else {
        use_sqlite_ = components::button(tr_key("settings.database_use_sqlite"), "settings.database.use_sqlite",
                                         Role::outlined, Size::medium, "storage");
        busy_.add(use_sqlite_);
        col->addWidget(use_sqlite_, 0, Qt::AlignLeft);
        add_progress(col);
        QObject::connect(use_sqlite_, &QPushButton::clicked, column_,
                         components::guarded(column_, [this] { confirm_sqlite(); }));
    }
    return column_;
}

void DatabasePage::build_server_form(QVBoxLayout* col) {
    auto* first = new components::ResponsiveRow(column_);
    const db::DatabaseConfig declared;
    host_ = labelled_field(tr_key("users.db_host"), qs(declared.host), "settings.database.host", qs(declared.host));
    port_ = labelled_field(tr_key("users.db_port"), QString::number(declared.port), "settings.database.port",
                           QString::number(declared.port));
    port_.edit->setInputMethodHints(Qt::ImhDigitsOnly);
    first->add(host_.box, {12, 8});
    first->add(port_.box, {12, 4});
    col->addWidget(first);
    auto* second = new components::ResponsiveRow(column_);
    user_ = labelled_field(tr_key("users.db_user"), qs(declared.user), "settings.database.user");
    password_ = secret_field(tr_key("users.db_password"), "settings.database.password");
    second->add(user_.box, {12, 6});
    second->add(password_.box, {12, 6});
    col->addWidget(second);
    name_ = labelled_field(tr_key("users.db_name"), qs(declared.database), "settings.database.name");
    col->addWidget(name_.box);
    seed_ = labelled_switch(tr_key("users.db_seed"), true, "settings.database.seed");
    seed_.box->setParent(column_);
    col->addWidget(seed_.box);
    keep_typed_fields();
    // Nothing of this till's file goes to the server: say so before the switch, not after.
    auto* warning = components::role_label(tr_key("settings.database_server_warning"), components::LabelRole::alert,
                                           "settings.database.server_warning", column_);
    warning->setWordWrap(true);
    col->addWidget(warning);
    error_ = components::role_label({}, components::LabelRole::error, "settings.database.error", column_);
    error_->setWordWrap(true);
    error_->hide();
    col->addWidget(error_);
    add_progress(col);

    auto* actions = new components::ResponsiveRow(column_);
    test_ = components::button(tr_key("users.db_test"), "settings.database.test", Role::outlined, Size::medium,
                               "cable");
    connect_ = components::button(tr_key("users.db_save_connect"), "settings.database.connect", Role::primary,
                                  Size::medium, "save");
    cancel_ = components::button(tr_key("common.cancel"), "settings.database.cancel", Role::text, Size::medium,
                                 "close");
    actions->add(row_cell(test_), {12, 6, 4});
    actions->add(row_cell(connect_), {12, 6, 4});
    cancel_cell_ = row_cell(cancel_);
    actions->add(cancel_cell_, {12, 6, 4});
    col->addWidget(actions);
    cancel_cell_->hide();  // shown only while a switch asks its server
    busy_.add(test_);
    busy_.add(connect_);
    QObject::connect(test_, &QPushButton::clicked, column_, components::guarded(column_, [this] { test(); }));
    QObject::connect(connect_, &QPushButton::clicked, column_, components::guarded(column_, [this] { connect_server(); }));
    QObject::connect(cancel_, &QPushButton::clicked, column_, components::guarded(column_, [this] { cancel(); }));
}

// What is typed into the server form (the password excepted, which is never kept) outlives a
// rebuild of the window, a language switch: it is kept in the window's state as it is typed and
// put back when the form is built again, until it is saved or the defaults are restored.
void DatabasePage::keep_typed_fields() {
    if (ctx_.state == nullptr) return;
    AppState* state = ctx_.state;
    for (const auto& [key, field] : {std::pair{"settings.database.host", host_}, std::pair{"settings.database.port", port_},
                                     std::pair{"settings.database.user", user_},
                                     std::pair{"settings.database.name", name_}}) {
        QLineEdit* edit = field.edit;
        const std::string k = key;
        if (const auto kept = state->typed_fields.find(k); kept != state->typed_fields.end()) {
            edit->setText(qs(kept->second));
            edit->setModified(true);
        }
        QObject::connect(edit, &QLineEdit::textEdited, edit,
                         [state, k](const QString& text) { state->typed_fields[k] = ss(text); });
    }
}

void DatabasePage::forget_typed_fields() {
    if (ctx_.state == nullptr) return;
    for (const char* key : {"settings.database.host", "settings.database.port", "settings.database.user",
                            "settings.database.name"})
        ctx_.state->typed_fields.erase(key);
}

// The form as a connection setting: blanks give the declared defaults, a port that is no whole
// number the default port.
db::DatabaseConfig DatabasePage::form() const {
    const db::DatabaseConfig declared;
    db::DatabaseConfig cfg;
    cfg.backend = "mysql";
    cfg.configured = false;
    const auto or_declared = [](const QString& text, const std::string& fallback) {
        const std::string typed = ss(text.trimmed());
        return typed.empty() ? fallback : typed;
    };
    cfg.host = or_declared(host_.edit->text(), declared.host);
    bool ok = false;
    const int port = port_.edit->text().trimmed().toInt(&ok);
    cfg.port = ok ? port : declared.port;
    cfg.user = or_declared(user_.edit->text(), declared.user);
    cfg.password = ss(password_.edit->text());
    cfg.database = or_declared(name_.edit->text(), declared.database);
    return cfg;
}

void DatabasePage::read_and_paint() {
    read_then_paint<db::DatabaseConfig>([] { return db::load_db_config(); },
                                        [this](db::DatabaseConfig saved) { paint(saved); },
                                        [this](std::exception_ptr error) { notify(ctx_, components::error_text(error), true); });
}

void DatabasePage::paint(const db::DatabaseConfig& saved) {
    current_->setText(qs(i18n::t("settings.database_current", {{"summary", saved.display_summary()}})));
    // A host typed and not yet saved stays as typed.
    if (host_.edit != nullptr && !saved.host.empty() && !host_.edit->isModified()) host_.edit->setText(qs(saved.host));
}

void DatabasePage::defaults() {
    if (host_.edit == nullptr) return;  // on a server: nothing to fill in
    forget_typed_fields();
    const db::DatabaseConfig declared;
    host_.edit->setText(qs(declared.host));
    port_.edit->setText(QString::number(declared.port));
    user_.edit->setText(qs(declared.user));
    password_.edit->clear();
    name_.edit->setText(qs(declared.database));
    seed_.toggle->setChecked(true);
}

void DatabasePage::apply() {
    if (on_sqlite_) {
        connect_server();
    } else {
        confirm_sqlite();
    }
}

void DatabasePage::show_error(const QString& text) {
    error_->setText(text);
    error_->show();
}

void DatabasePage::test() {
    if (busy_.on()) return;
    busy_.set(true);
    error_->hide();
    const db::DatabaseConfig cfg = form();
    QPointer<QWidget> alive(column_);
    components::run_on_worker<bool>(
        this,
        [cfg] {
            db::test_connection(cfg);
            return true;
        },
        [this, alive](bool) {
            if (!alive) return;
            busy_.set(false);
            notify(ctx_, tr_key("users.db_test_ok"));
        },
        [this, alive](std::exception_ptr error) {
            if (!alive) return;
            busy_.set(false);
            log_failure("settings db test failed", error);
            show_error(qs(i18n::t("users.db_test_fail", {{"error", ss(first_chars(error, 140))}})));
        });
}

void DatabasePage::connect_server() {
    if (busy_.on()) return;
    busy_.set(true);
    error_->hide();
    const db::DatabaseConfig cfg = form();
    const bool seed = seed_.toggle->isChecked();
    run_switch(cfg, seed, "settings.database_switched_mysql", "settings mysql switch failed");
}

void DatabasePage::confirm_sqlite() {
    if (busy_.on()) return;
    QWidget* parent = ctx_.page != nullptr ? static_cast<QWidget*>(ctx_.page) : column_->window();
    const Question q = question_dialog(parent, "settings.database.sqlite_dialog",
                                       tr_key("settings.database_sqlite_confirm_title"),
                                       tr_key("settings.database_sqlite_confirm_body"), 320,
                                       "settings.database.sqlite_cancel", tr_key("settings.database_use_sqlite"),
                                       "settings.database.sqlite_confirm");
    QDialog* dialog = q.dialog;
    QPushButton* cancel = q.cancel;
    QPushButton* confirm = q.confirm;
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QPointer<QWidget> alive(column_);
    QObject::connect(confirm, &QPushButton::clicked, dialog, [this, alive, dialog] {
        dialog->accept();
        if (alive) components::guarded(column_, [this] { apply_sqlite(); })();
    });
    cancel->setDefault(false);
    confirm->setDefault(true);
    dialog->open();
    cancel->setFocus();
}

void DatabasePage::apply_sqlite() {
    if (busy_.on()) return;
    busy_.set(true);
    run_switch(db::default_sqlite_config(true), true, "settings.database_switched_sqlite",
               "settings sqlite switch failed");
}

void DatabasePage::add_progress(QVBoxLayout* col) {
    progress_ = components::role_label({}, components::LabelRole::hint, "settings.database.progress", column_);
    progress_->setWordWrap(true);
    progress_->hide();
    col->addWidget(progress_);
}

void DatabasePage::run_switch(const db::DatabaseConfig& cfg, bool seed, const char* done_key,
                              const char* log_what) {
    QPointer<QWidget> alive(column_);
    progress_->hide();
    // Heard on the watching thread while the server works past a read's time; shown on the loop.
    QPointer<QLabel> progress(progress_);
    db::ProgressListener listener = [progress](const db::WorkProgress& p) {
        QMetaObject::invokeMethod(
            qApp,
            [progress, p] {
                if (!progress) return;
                progress->setText(components::still_working_text(p));
                progress->show();
            },
            Qt::QueuedConnection);
    };
    const bool server_form = error_ != nullptr;
    auto attempt = std::make_shared<std::atomic<SwitchPhase>>(SwitchPhase::asking);
    attempt_ = attempt;
    if (cancel_ != nullptr) {
        cancel_->setEnabled(true);
        cancel_cell_->show();
    }
    components::run_on_worker<std::string>(
        this,
        [user = ctx_.state ? ctx_.state->user.value_or(domain::SessionUser{}) : domain::SessionUser{}, cfg, seed,
         attempt, listener] {
            // A server is asked before anything changes, so a cancel (or a server that does
            // not answer) leaves the setting and the engine as they were.
            if (!cfg.is_sqlite()) db::test_connection(cfg);
            SwitchPhase asking = SwitchPhase::asking;
            if (!attempt->compare_exchange_strong(asking, SwitchPhase::switching)) throw SwitchCancelled{};
            const db::LongWork work({}, listener);
            return switch_with_sync_paused(user, cfg, seed);
        },
        [this, done_key](const std::string& language) {
            progress_->hide();
            // The new database's language is the one in use now: the sign-in shows it chosen.
            if (ctx_.state != nullptr && !language.empty()) ctx_.state->language = language;
            forget_typed_fields();  // saved: nothing typed is left over
            notify(ctx_, tr_key(done_key));
            // The busy cell stays on: the screen is replaced by the sign-in.
            force_relogin();
        },
        [this, alive, attempt, server_form, log_what](std::exception_ptr error) {
            if (!alive) return;
            if (attempt_ != attempt) return;  // cancelled: already answered
            attempt_.reset();
            progress_->hide();
            if (cancel_ != nullptr) cancel_cell_->hide();
            log_failure(log_what, error);
            const QString text = qs(i18n::t("settings.database_switch_fail", {{"error", ss(first_chars(error, 160))}}));
            if (server_form) {
                show_error(text);
            } else {
                notify(ctx_, text, true);
            }
            busy_.set(false);
        });
}

// Stops waiting for a switch whose server is still being asked; the worker's late answer
// changes nothing. A switch already under way cannot be taken back and runs to its end.
void DatabasePage::cancel() {
    if (!attempt_) return;
    SwitchPhase asking = SwitchPhase::asking;
    if (!attempt_->compare_exchange_strong(asking, SwitchPhase::cancelled)) {
        cancel_->setEnabled(false);
        return;
    }
    attempt_.reset();
    cancel_cell_->hide();
    busy_.set(false);
    notify(ctx_, tr_key("settings.database_switch_cancelled"));
}

// Back to the sign-in, against the new database. No sign-out is recorded.
void DatabasePage::force_relogin() {
    if (ctx_.state == nullptr) return;
    ctx_.state->user.reset();
    if (ctx_.state->refresh_shell) ctx_.state->refresh_shell();
}

QWidget* build_database_group(const SettingsContext& ctx) { return build_alone<DatabasePage>(ctx); }

}  // namespace tavrin::ui::views::settings
