// The backup group (automatic backups at open and close: folder, switch and, on the server
// backend, the dump tool; a backup on demand handed to the user) and the log group (where the
// log file lies, opened with the desktop's handler).
#include "tavrin/ui/views/settings_groups.hpp"

#include "tavrin/db/db_config.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/ui/components/file_handoff.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/utils/text.hpp"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::ui::views::settings {

namespace {

using components::qs;
using components::ss;
using components::tr_key;
using Role = components::ButtonRole;
using Size = components::ButtonSize;
namespace bk = services::db_backup;
namespace files = components::files;
namespace fs = std::filesystem;

// With the error code a path that cannot be examined counts as no folder instead of throwing. The
// text is taken as it stands, so a caller that wants surrounding blanks ignored trims it first.
bool is_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// Lets a long path wrap and be copied with the mouse; returns the same label so that the call can
// wrap its creation.
QLabel* selectable(QLabel* label) {
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The message of a failed backup.
QString backup_failure_text(const std::exception_ptr& error) {
    // Rethrows to choose the message by type. A BackupError with another code, and any other
    // exception, drops out of the block to the general text below, which carries at most 120
    // characters of the error.
    try {
        std::rethrow_exception(error);
    } catch (const bk::DumpExeError&) {
        return tr_key("settings.backup_dump_invalid");
    } catch (const bk::BackupError& e) {
        if (e.code() == bk::ERR_BACKUP_PATH_MISSING) return tr_key("settings.backup_path_missing");
    } catch (...) {
    }
    return qs(i18n::t("settings.backup_fail", {{"error", ss(first_chars(error, 120))}}));
}

// Only works out the path and does not start logging: without an active file it names the default
// one, which need not exist yet.
fs::path current_log_file() {
    if (auto active = logging_setup::log_file_path()) return *active;
    return logging_setup::logs_dir() / std::string(logging_setup::LOG_FILE_NAME);
}

}  // namespace

// What the worker passes to hand_over(). The file lies in the temporary folder, so it is valid
// only until that folder is removed.
struct BackupPage::ManualBackup {
    fs::path file;  // the dump, the copy, or the copy bundled with its key
};

// The context must carry a state, because it is dereferenced here for the base class.
BackupPage::BackupPage(const SettingsContext& ctx) : SettingsPage(ctx.page, *ctx.state, ctx.screen), ctx_(ctx) {
    setObjectName("settings.page.backup");
}

// Builds the widgets without reading the stored backup settings. The backend is settled first,
// since the help text, the tool row and effective() all depend on it; on SQLite dump_ is never set
// and the tool buttons are not made.
QWidget* BackupPage::build_group() {
    // Whatever is not SQLite counts as the server backend here.
    mysql_ = !db::load_db_config().is_sqlite();
    column_ = group_column(ctx_.screen, "settings.backup");
    QVBoxLayout* col = column_layout(column_);
    col->addWidget(help_text(mysql_ ? "settings.backup_auto_help_mysql" : "settings.backup_auto_help", column_));
    path_ = selectable(components::role_label({}, components::LabelRole::hint, "settings.backup.path", column_));
    col->addWidget(path_);
    last_ = components::role_label({}, components::LabelRole::hint, "settings.backup.last", column_);
    col->addWidget(last_);
    if (mysql_) {
        dump_ = selectable(components::role_label({}, components::LabelRole::hint, "settings.backup.dump", column_));
        col->addWidget(dump_);
    }
    auto_ = labelled_switch(tr_key("settings.backup_auto_enable"), false, "settings.backup.auto");
    auto_.box->setParent(column_);
    col->addWidget(auto_.box);

    auto* folder_row = new components::ResponsiveRow(column_);
    auto* pick = components::button(tr_key("settings.backup_path_pick"), "settings.backup.pick_folder",
                                    Role::outlined, Size::medium, "folder");
    auto* clear = components::button(tr_key("settings.backup_path_clear"), "settings.backup.clear_folder",
                                     Role::text);
    folder_row->add(row_cell(pick), {12, 6, 4});
    folder_row->add(row_cell(clear), {12, 6, 3});
    col->addWidget(folder_row);
    // Controls registered with busy_ are the ones it governs while a tool check or a manual backup
    // runs. A new button that changes these settings belongs here too.
    for (QWidget* w : {static_cast<QWidget*>(pick), static_cast<QWidget*>(clear)}) busy_.add(w);
    QObject::connect(pick, &QPushButton::clicked, column_, components::guarded(column_, [this] { pick_folder(); }));
    QObject::connect(clear, &QPushButton::clicked, column_, components::guarded(column_, [this] { clear_folder(); }));

    if (mysql_) {
        auto* tool_row = new components::ResponsiveRow(column_);
        auto* pick_tool = components::button(tr_key("settings.backup_dump_pick"), "settings.backup.dump_pick",
                                             Role::outlined, Size::medium, "terminal");
        auto* test_tool = components::button(tr_key("settings.backup_dump_test_save"), "settings.backup.dump_test",
                                             Role::outlined, Size::medium, "verified");
        auto* clear_tool = components::button(tr_key("settings.backup_dump_clear"), "settings.backup.dump_clear",
                                              Role::text);
        tool_row->add(row_cell(pick_tool), {12, 6, 4});
        tool_row->add(row_cell(test_tool), {12, 6, 4});
        tool_row->add(row_cell(clear_tool), {12, 6, 3});
        col->addWidget(tool_row);
        for (QWidget* w : {static_cast<QWidget*>(pick_tool), static_cast<QWidget*>(test_tool),
                           static_cast<QWidget*>(clear_tool)}) {
            busy_.add(w);
        }
        QObject::connect(pick_tool, &QPushButton::clicked, column_,
                         components::guarded(column_, [this] { pick_dump_exe(); }));
        QObject::connect(test_tool, &QPushButton::clicked, column_,
                         components::guarded(column_, [this] { test_dump_exe(); }));
        QObject::connect(clear_tool, &QPushButton::clicked, column_,
                         components::guarded(column_, [this] { clear_dump_exe(); }));
    }

    now_ = components::button(tr_key("settings.backup_now"), "settings.backup.now", Role::outlined, Size::medium,
                              "backup");
    busy_.add(now_);
    busy_.add(auto_.toggle);
    col->addWidget(now_, 0, Qt::AlignLeft);
    QObject::connect(now_, &QPushButton::clicked, column_, components::guarded(column_, [this] { backup_now(); }));
    // Only a turn by the user runs the check; the repaint sets the switch without it.
    QObject::connect(auto_.toggle, &QAbstractButton::clicked, column_,
                     components::guarded(column_, [this] { on_auto_change(auto_.toggle->isChecked()); }));
    paint(bk::BackupConfig{});  // until reset() shows the stored one
    return column_;
}


// Whether automatic backups can run as configured, not just whether they are switched on. Enabled
// with a folder but no dump tool is on for SQLite and off for the server backend. A path of blanks
// counts as none; whether the folder exists is not looked at.
bool BackupPage::effective(const bk::BackupConfig& cfg) const {
    return cfg.enabled && !utils::text::trimmed(cfg.path).empty() &&
           (!mysql_ || !utils::text::trimmed(cfg.dump_exe).empty());
}

// Shows a configuration without storing anything. It is used for the stored one, for one just
// saved and for the empty defaults.
void BackupPage::paint(const bk::BackupConfig& cfg) {
    path_->setText(cfg.path.empty() ? tr_key("settings.backup_path_none")
                                    : tr_key("settings.backup_path") + ": " + qs(cfg.path));
    last_->setText(cfg.last_backup_date.empty()
                       ? tr_key("settings.backup_last_never")
                       : qs(i18n::t("settings.backup_last", {{"date", cfg.last_backup_date}})));
    if (dump_ != nullptr) {
        dump_->setText(cfg.dump_exe.empty() ? tr_key("settings.backup_dump_none")
                                            : tr_key("settings.backup_dump_tool") + ": " + qs(cfg.dump_exe));
    }
    // Shows the effective state, so a stored "on" that lacks its folder or tool appears as off.
    auto_.toggle->setChecked(effective(cfg));
}

// Changes only the given fields of the stored configuration: none leaves a field alone, an empty
// text clears it. Loading afresh keeps what the change does not mention, such as the last backup
// date. The switch is applied first so that the folder and tool steps can overrule it: "on"
// together with an empty folder is stored as off.
void BackupPage::persist(const Change& change) {
    bk::BackupConfig cfg = bk::load_backup_config();
    if (change.enabled) cfg.enabled = *change.enabled;
    if (change.folder) {
        cfg.path = utils::text::trimmed(*change.folder);
        if (cfg.path.empty()) cfg.enabled = false;
    }
    if (change.dump_exe) {
        cfg.dump_exe = utils::text::trimmed(*change.dump_exe);
        // Only the server backend needs the tool, so on SQLite clearing it leaves the switch as it
        // was.
        if (cfg.dump_exe.empty() && mysql_) cfg.enabled = false;
    }
    bk::save_backup_config(acting_user(), cfg);
    // Tells read_and_paint() that a read begun earlier is out of date. If saving throws, neither
    // this nor the paint below is reached.
    ++saves_;
    paint(cfg);
}

// The user's click has already turned the switch, so it is turned back here. The stored
// configuration is not touched.
void BackupPage::refuse(const QString& message) {
    auto_.toggle->setChecked(false);
    notify(ctx_, message, true);
}

// Switching off is saved at once. Switching on passes its checks in order: a folder is named, it
// exists, and on the server backend a tool is named and answers. The first check that fails gives
// the message, and nothing is saved before the last one passes.
void BackupPage::on_auto_change(bool wanted) {
    const bk::BackupConfig cfg = bk::load_backup_config();
    if (!wanted) {
        persist({false, std::nullopt, std::nullopt});
        notify(ctx_, tr_key("common.saved"));
        return;
    }
    if (utils::text::trimmed(cfg.path).empty()) return refuse(tr_key("settings.backup_path_none"));
    if (!is_folder(utils::text::trimmed(cfg.path))) return refuse(tr_key("settings.backup_path_missing"));
    if (!mysql_) {
        persist({true, std::nullopt, std::nullopt});
        notify(ctx_, tr_key("common.saved"));
        return;
    }
    if (utils::text::trimmed(cfg.dump_exe).empty()) return refuse(tr_key("settings.backup_dump_required"));
    // The tool answers its version query within 15 s: asked on a worker.
    check_tool(cfg.dump_exe, [this](std::optional<std::string> version) {
        if (!version) return refuse(tr_key("settings.backup_dump_invalid"));
        // persist() loads the configuration again, so the copy taken before the check does not
        // overwrite anything saved while the tool was being asked.
        persist({true, std::nullopt, std::nullopt});
        notify(ctx_, tr_key("common.saved"));
    });
}

// validate_dump_exe on a worker behind the busy cell; none when the tool is refused.
void BackupPage::check_tool(const std::string& path, std::function<void(std::optional<std::string>)> done) {
    // `done` is called after busy is cleared, with the version or with none. It is not called when
    // the check fails in some other way, so callers must not rely on it for cleaning up.
    busy_.set(true);
    components::run_on_worker<std::optional<std::string>>(
        this,
        [path]() -> std::optional<std::string> {
            try {
                // A refused tool is an expected answer and becomes none, leaving the wording to
                // the caller; other exceptions go to the failure callback below.
                return bk::validate_dump_exe(path);
            } catch (const bk::DumpExeError&) {
                return std::nullopt;
            }
        },
        [this, done](std::optional<std::string> version) {
            busy_.set(false);
            done(std::move(version));
        },
        [this](std::exception_ptr error) {
            busy_.set(false);
            log_failure("dump tool check failed", error);
            // The switch may still stand where the user turned it, and `done` will not run to
            // correct it, so the stored state is painted again.
            refresh();
            notify(ctx_, tr_key("settings.backup_dump_invalid"), true);
        });
}

// Asks for a folder and returns at once; the answer arrives later through `done`, with none for a
// cancelled dialog. A picker supplied by the context takes the place of the dialog.
void BackupPage::open_folder_dialog(const QString& title, const QString& start,
                                    std::function<void(std::optional<std::string>)> done) {
    if (ctx_.pick_folder) {
        ctx_.pick_folder(title, start, std::move(done));
        return;
    }
    QWidget* parent = ctx_.page != nullptr ? static_cast<QWidget*>(ctx_.page) : column_->window();
    auto* dialog = new QFileDialog(parent, title, start.isEmpty() ? files::dialog_start_folder() : start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // The dialog is not kept in a member, so it frees itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Shared by both handlers, so that a rejection arriving after a choice does not call `done` a
    // second time with none.
    auto answered = std::make_shared<bool>(false);
    // With column_ as the receiver, both connections end with the group: a dialog answered after
    // that calls nothing here.
    QObject::connect(dialog, &QFileDialog::fileSelected, column_, [done, answered](const QString& path) {
        *answered = true;
        done(ss(path));
    });
    QObject::connect(dialog, &QDialog::rejected, column_, [done, answered] {
        if (!*answered) done(std::nullopt);
    });
    dialog->open();
}

// Choosing a folder also turns automatic backups on where they can run, even if they were off
// before. A cancelled dialog changes nothing.
void BackupPage::pick_folder() {
    const bk::BackupConfig cfg = bk::load_backup_config();
    // A stored folder that no longer exists is not offered as the start; the empty text makes the
    // dialog begin at its default folder.
    const QString start = is_folder(cfg.path) ? qs(cfg.path) : QString();
    open_folder_dialog(tr_key("settings.backup_path_pick"), start,
                       guarded_with<std::optional<std::string>>(column_, [this](std::optional<std::string> chosen) {
                           if (!chosen) return;
                           if (!is_folder(*chosen)) {
                               notify(ctx_, tr_key("settings.backup_path_missing"), true);
                               return;
                           }
                           // Read again because the dialog may have been open for a while. On the
                           // server backend without a tool the folder is stored but the switch
                           // goes off; on SQLite the folder alone is enough.
                           const bk::BackupConfig now = bk::load_backup_config();
                           const bool on = !mysql_ || !utils::text::trimmed(now.dump_exe).empty();
                           persist({on, *chosen, std::nullopt});
                           notify(ctx_, tr_key("settings.backup_path_saved"));
                       }));
}

void BackupPage::clear_folder() {
    // The empty text asks persist() to clear the folder, where none would have kept it. Only the
    // setting goes; the folder and its files are not touched.
    persist({false, std::string(), std::nullopt});
    notify(ctx_, tr_key("common.saved"));
}

void BackupPage::pick_dump_exe() {
#ifdef _WIN32
    const std::vector<std::string> extensions{"exe"};
#else
    // Programs outside Windows have no fixed extension to ask for.
    const std::vector<std::string> extensions{};
#endif
    files::ensure_file_picker(ctx_.page)
        .pick_file(ctx_.page, tr_key("settings.backup_dump_pick"), extensions,
                   guarded_with<std::optional<files::FilePicker::Picked>>(
                       column_, [this](std::optional<files::FilePicker::Picked> picked) {
                           if (!picked) return;
                           // A picked file can come without a local path, but the tool has to be
                           // run from one.
                           if (!picked->path || picked->path->empty()) {
                               notify(ctx_, tr_key("settings.backup_dump_invalid"), true);
                               return;
                           }
                           const std::string path = *picked->path;
                           // The new path is stored only after the tool has answered, so a refused
                           // choice leaves the earlier tool and the switch as they were.
                           check_tool(path, [this, path](std::optional<std::string> version) {
                               if (!version) {
                                   notify(ctx_, tr_key("settings.backup_dump_invalid"), true);
                                   return;
                               }
                               const bk::BackupConfig cfg = bk::load_backup_config();
                               // Turns automatic backups on when a folder is already chosen;
                               // without one they are stored as off, and choosing the folder later
                               // turns them on.
                               persist({!utils::text::trimmed(cfg.path).empty(), std::nullopt, path});
                               notify(ctx_, qs(i18n::t("settings.backup_dump_ok", {{"version", *version}})));
                           });
                       }));
}

// Checks the stored tool again and saves the outcome. Unlike a refused choice in pick_dump_exe(),
// a refusal here removes the tool from the configuration and switches automatic backups off.
void BackupPage::test_dump_exe() {
    const bk::BackupConfig cfg = bk::load_backup_config();
    if (utils::text::trimmed(cfg.dump_exe).empty()) {
        notify(ctx_, tr_key("settings.backup_dump_invalid"), true);
        return;
    }
    check_tool(cfg.dump_exe, [this](std::optional<std::string> version) {
        const bk::BackupConfig now = bk::load_backup_config();
        if (!version) {
            persist({false, std::nullopt, std::string()});
            notify(ctx_, tr_key("settings.backup_dump_invalid"), true);
            return;
        }
        const bool folder = !utils::text::trimmed(now.path).empty();
        // With a folder the successful test also switches backups on; without one the stored
        // switch is kept as it is.
        persist({folder ? true : now.enabled, std::nullopt, now.dump_exe});
        notify(ctx_, qs(i18n::t("settings.backup_dump_ok", {{"version", *version}})));
    });
}

void BackupPage::clear_dump_exe() {
    // On the server backend backups cannot go on without the tool, so they are switched off; on
    // SQLite the switch is left alone.
    persist({mysql_ ? std::optional<bool>(false) : std::nullopt, std::nullopt, std::string()});
    notify(ctx_, tr_key("common.saved"));
}

// The copy (with its key file when the local file is encrypted) or the dump is made on a
// worker into a private folder, then handed to the user; the folder goes afterwards.
void BackupPage::backup_now() {
    // A second request during a running backup or tool check is dropped without a message.
    if (busy_.on()) return;
    // Qt replaces the six X with characters that make the name unique. The callbacks share
    // ownership, and the directory object deletes its folder when the last of them is gone, even
    // if neither gets to call remove().
    auto temp = std::make_shared<QTemporaryDir>(QDir::tempPath() + "/tavrin_bak_XXXXXX");
    if (!temp->isValid()) {
        notify(ctx_, qs(i18n::t("settings.backup_fail", {{"error", ss(temp->errorString().left(120))}})), true);
        return;
    }
    busy_.set(true);
    const fs::path folder = ss(temp->path());
    const domain::SessionUser user = acting_user();
    components::run_on_worker<ManualBackup>(
        this, [user, folder] { return ManualBackup{bk::backup_now(user, folder)}; },
        [this, temp](ManualBackup made) { hand_over(made, temp); },
        [this, temp](std::exception_ptr error) {
            temp->remove();
            busy_.set(false);
            log_failure("manual backup failed", error);
            notify(ctx_, backup_failure_text(error), true);
        });
}

// Offers the finished file for saving. Busy stays on until the user has answered, because the file
// must remain in its temporary folder until then.
void BackupPage::hand_over(const ManualBackup& made, const std::shared_ptr<QTemporaryDir>& temp) {
    QPointer<QWidget> alive(column_);
    auto done = [this, alive, temp](files::MaybePath saved) {
        // Comes before the test for the page, so the unencrypted-or-not question never matters:
        // the copy is removed even when the group has been closed meanwhile. Nothing of `this` may
        // be used until that test has passed.
        temp->remove();
        if (!alive) return;
        busy_.set(false);
        // None means that nothing was saved, for instance because the user cancelled; that ends
        // quietly.
        if (!saved) return;
        notify(ctx_, qs(i18n::t("settings.backup_done", {{"path", *saved}})));
        refresh();
    };
    try {
        // The copy, its key or the dump opens the whole database: owner-only wherever saved.
        files::SaveOptions options;
        options.title = tr_key("settings.backup_now");
        // A bundle is offered as "zip" on either backend. Otherwise the backend decides: "sql" for
        // a server dump, "db" for the copy of a local file.
        options.format = made.file.extension() == ".zip" ? "zip" : mysql_ ? "sql" : "db";
        options.owner_only = true;
        files::save_path_to_user(ctx_.page, made.file, options, done);
    } catch (const std::exception&) {
        // An exception thrown by the call itself is cleaned up here, as `done` cannot be counted
        // on to run after it.
        temp->remove();
        busy_.set(false);
        log_failure("manual backup hand-over failed", std::current_exception());
        notify(ctx_, backup_failure_text(std::current_exception()), true);
    }
}

// Without a state or a signed-in user this is an empty user, not an error, and it is passed on to
// the backup service as such.
domain::SessionUser BackupPage::acting_user() const {
    return ctx_.state != nullptr ? ctx_.state->user.value_or(domain::SessionUser{}) : domain::SessionUser{};
}

void BackupPage::read_and_paint() {
    read_then_paint<bk::BackupConfig>([] { return bk::load_backup_config(); },
                                      [this, saves = saves_](bk::BackupConfig cfg) {
                                          if (saves == saves_) paint(cfg);
                                      },
                                      [this](std::exception_ptr error) { notify(ctx_, components::error_text(error), true); });
}

// Changes the display only. Applying afterwards stores the switch as off but keeps the stored
// folder and tool, and the paint after that save shows them again.
void BackupPage::defaults() { paint(bk::BackupConfig{}); }

// Takes the same path as a click on the switch, with the same checks and messages.
void BackupPage::apply() { on_auto_change(auto_.toggle->isChecked()); }

LogsPage::LogsPage(const SettingsContext& ctx) : SettingsPage(ctx.page, *ctx.state, ctx.screen), ctx_(ctx) {
    setObjectName("settings.page.logs");
}

// The path label starts empty and is filled by read_and_paint().
QWidget* LogsPage::build_group() {
    column_ = group_column(ctx_.screen, "settings.logs");
    QVBoxLayout* col = column_layout(column_);
    col->addWidget(help_text("settings.logs_help", column_));
    path_ = selectable(components::role_label({}, components::LabelRole::hint, "settings.logs.path", column_));
    col->addWidget(path_);
    auto* row = new components::ResponsiveRow(column_);
    auto* file = components::button(tr_key("settings.logs_open_file"), "settings.logs.open_file", Role::outlined,
                                    Size::medium, "description");
    auto* folder = components::button(tr_key("settings.logs_open_folder"), "settings.logs.open_folder",
                                      Role::outlined, Size::medium, "folder");
    row->add(row_cell(file), {12, 6, 4});
    row->add(row_cell(folder), {12, 6, 4});
    col->addWidget(row);
    QObject::connect(file, &QPushButton::clicked, column_, components::guarded(column_, [this] { open_file(); }));
    QObject::connect(folder, &QPushButton::clicked, column_, components::guarded(column_, [this] { open_folder(); }));
    return column_;
}

void LogsPage::open_file() {
    std::optional<fs::path> active = logging_setup::log_file_path();
    std::error_code ec;
    // Without an active log, or when its file has disappeared, logging is set up first so that
    // there is a path to open. A failed look-up counts as a missing file.
    if (!active || !fs::exists(*active, ec)) active = logging_setup::setup_logging();
    if (!files::open_local_path(*active)) notify(ctx_, tr_key("settings.logs_open_fail"), true);
}

void LogsPage::open_folder() {
    const fs::path dir = logging_setup::logs_dir();
    std::error_code ec;
    // The folder may not exist before the first log is written. An error here is not reported by
    // itself; it shows when the folder then fails to open.
    fs::create_directories(dir, ec);
    if (!files::open_local_path(dir)) notify(ctx_, tr_key("settings.logs_open_fail"), true);
}

// Where the log is written now (the process's own file, or where it goes once logging starts).
void LogsPage::read_and_paint() {
    path_->setText(qs(i18n::t("settings.logs_path", {{"path", current_log_file().string()}})));
}

QWidget* build_backup_group(const SettingsContext& ctx) { return build_alone<BackupPage>(ctx); }
QWidget* build_logs_group(const SettingsContext& ctx) { return build_alone<LogsPage>(ctx); }

}  // namespace tavrin::ui::views::settings
