// The groups of the settings screen that live in files of their own: numbering, sync, the
// database, backups and logs, each a SettingsPage. The screen's host builds each page's group
// and wraps it in its collapsible frame; the build_*_group functions build one on its own (a
// test's window), the page living as long as `screen`.
#pragma once

#include "tavrin/db/db_config.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/sync/sync_config.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/state.hpp"
#include "tavrin/ui/views/settings_system_parts.hpp"
#include "tavrin/ui/views/settings_view.hpp"

#include <atomic>
#include <memory>

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::sync {
struct SyncResult;
}

class QTemporaryDir;

namespace tavrin::ui::views::settings {

struct SettingsContext {
    components::Page* page = nullptr;  // messages, sub-pages and dialogs
    AppState* state = nullptr;
    QWidget* screen = nullptr;         // the settings screen; the parent of the groups' controls
    // The folder dialog of the backup group: called with the title and the folder to start in,
    // it answers the chosen folder or none. Empty: the toolkit's own dialog, opened without a
    // nested event loop. Tests put a stand-in here.
    std::function<void(const QString& title, const QString& start, std::function<void(std::optional<std::string>)> done)>
        pick_folder = {};
};

// Document numbering, the page format and the per-kind policy (object name
// "settings.page.numbering"). The series are read off the loop; Save writes only what changed
// since they were read, so a counter another till moved on is left where it is.
class NumberingPage : public SettingsPage {
    Q_OBJECT
public:
    explicit NumberingPage(const SettingsContext& ctx);

    QWidget* build_group();
    // The default page format, masks and policy; the next numbers stay as read (a counter has no
    // default to go back to).
    void defaults() override;
    void apply() override;

private:
    struct SeriesRow {
        std::string code;
        std::string stored_mask;  // as saved last (effective form)
        std::int64_t stored_next = 1;
        QLineEdit* mask = nullptr;
        QLineEdit* next = nullptr;
        QLabel* preview = nullptr;
    };
    void read_and_paint() override;
    void paint(const services::document_settings::Numbering& numbering);
    QWidget* series_block(std::string_view code);
    QWidget* policy_row(const std::string& kind);
    void paint_policy();
    static void paint_preview(const SeriesRow& row);
    void refused(const std::exception_ptr& error);

    SettingsContext ctx_;
    QWidget* column_ = nullptr;
    QComboBox* format_ = nullptr;
    services::document_settings::TypePolicyMap policy_;
    std::vector<SeriesRow> rows_;
    std::map<std::string, std::pair<components::Switch*, components::Switch*>, std::less<>> switches_;
};

// Multi-till sync and pairing (object name "settings.page.sync"): stand-alone till, host on the
// server backend or terminal paired with a host. The settings file and the outbox count are
// read off the loop; a save on a host of the server backend starts or stops the API there too.
class SyncPage : public SettingsPage {
    Q_OBJECT
public:
    explicit SyncPage(const SettingsContext& ctx);

    QWidget* build_group();
    // A stand-alone till without a host or server, on the default port.
    void defaults() override;
    void apply() override;

private:
    struct Status {
        sync::SyncConfig cfg;
        std::int64_t pending = 0;
    };
    static Status read_status();
    void read_and_paint() override;
    void paint_form(const sync::SyncConfig& cfg);
    void paint_host_status(bool host_on, bool after_save = false);
    void paint_fingerprint(const sync::SyncConfig& cfg);
    void paint_status(const Status& status);
    void refresh_status();
    void show_saved(const sync::SyncConfig& saved);
    std::optional<domain::SessionUser> acting_user() const;
    void pair(const std::string& accepted = {});
    void confirm_certificate(const std::string& pinned, const std::string& seen);
    void end_pairing();
    void run_sync();
    void pull_everything();
    void start_cycle();
    void cycle_ended(const sync::SyncResult* full);

    SettingsContext ctx_;
    bool mysql_host_ = false;
    QWidget* column_ = nullptr;
    QComboBox* mode_ = nullptr;
    SwitchRow host_switch_;
    Field port_;
    QLabel* host_status_ = nullptr;
    Field url_;
    Field device_;
    Field pin_;
    QPushButton* pair_ = nullptr;
    QPushButton* now_ = nullptr;
    QPushButton* full_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* fingerprint_ = nullptr;
    QLabel* status_ = nullptr;
    BusyCell busy_;
};

// The database connection (object name "settings.page.database"): the switch between the local
// file and a server. Tests and switches run on a worker behind the busy cell; after a switch
// the user signs in again against the new database.
class DatabasePage : public SettingsPage {
    Q_OBJECT
public:
    explicit DatabasePage(const SettingsContext& ctx);

    QWidget* build_group();
    // The server form's defaults (nothing is stored).
    void defaults() override;
    // Switches to what the form holds: the server, or (on a server) back to the local file after
    // the confirmation.
    void apply() override;

private:
    // One switch, from its worker's point of view: the target is asked first, and a cancel while
    // it is asked leaves everything as it was. Once the switch proper has begun it runs to its
    // end (the database and its engine are replaced together).
    enum class SwitchPhase { asking, cancelled, switching };
    using SwitchAttempt = std::shared_ptr<std::atomic<SwitchPhase>>;

    void read_and_paint() override;
    void paint(const db::DatabaseConfig& saved);
    void build_server_form(QVBoxLayout* col);
    void keep_typed_fields();
    void forget_typed_fields();
    db::DatabaseConfig form() const;
    void show_error(const QString& text);
    void test();
    void connect_server();
    void confirm_sqlite();
    void apply_sqlite();
    void run_switch(const db::DatabaseConfig& cfg, bool seed, const char* done_key, const char* log_what);
    void cancel();
    void force_relogin();
    void add_progress(QVBoxLayout* col);

    SettingsContext ctx_;
    bool on_sqlite_ = true;
    QWidget* column_ = nullptr;
    QLabel* current_ = nullptr;
    Field host_, port_, user_, password_, name_;
    SwitchRow seed_;
    QLabel* error_ = nullptr;
    QLabel* progress_ = nullptr;  // while a switch waits for a server still working on it
    QPushButton* test_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* use_sqlite_ = nullptr;
    QPushButton* cancel_ = nullptr;  // the server form's, while a switch asks its server
    QWidget* cancel_cell_ = nullptr;
    SwitchAttempt attempt_;
    BusyCell busy_;
};

// Backups (object name "settings.page.backup"): automatic backups at open and close (folder,
// switch and, on the server backend, the dump tool) and a backup on demand handed to the user.
// Each pick is stored at once.
class BackupPage : public SettingsPage {
    Q_OBJECT
public:
    explicit BackupPage(const SettingsContext& ctx);

    QWidget* build_group();
    // No folder, no tool, automatic backups off (nothing is stored).
    void defaults() override;
    // Stores the automatic switch as shown, with the checks a turn of it runs.
    void apply() override;

private:
    struct Change {
        std::optional<bool> enabled;
        std::optional<std::string> folder;
        std::optional<std::string> dump_exe;
    };
    void read_and_paint() override;
    void paint(const services::db_backup::BackupConfig& cfg);
    bool effective(const services::db_backup::BackupConfig& cfg) const;
    void persist(const Change& change);
    void refuse(const QString& text);
    void on_auto_change(bool wanted);
    void check_tool(const std::string& path, std::function<void(std::optional<std::string>)> done);
    void open_folder_dialog(const QString& title, const QString& start,
                            std::function<void(std::optional<std::string>)> done);
    void pick_folder();
    void clear_folder();
    void pick_dump_exe();
    void test_dump_exe();
    void clear_dump_exe();
    void backup_now();
    struct ManualBackup;  // what a manual backup made, ready to hand over
    void hand_over(const ManualBackup& made, const std::shared_ptr<QTemporaryDir>& temp);
    domain::SessionUser acting_user() const;

    SettingsContext ctx_;
    bool mysql_ = false;
    // Counts the page's own saves: a read started before one paints nothing (it read the
    // setting as it was).
    int saves_ = 0;
    QWidget* column_ = nullptr;
    QLabel* path_ = nullptr;
    QLabel* last_ = nullptr;
    QLabel* dump_ = nullptr;
    SwitchRow auto_;
    QPushButton* now_ = nullptr;
    BusyCell busy_;
};

// The log file and folder (object name "settings.page.logs"), opened with the desktop's
// handler. Nothing of it is stored: defaults() and apply() change nothing.
class LogsPage : public SettingsPage {
    Q_OBJECT
public:
    explicit LogsPage(const SettingsContext& ctx);

    QWidget* build_group();
    void defaults() override {}
    void apply() override {}

private:
    void read_and_paint() override;
    void open_file();
    void open_folder();

    SettingsContext ctx_;
    QWidget* column_ = nullptr;
    QLabel* path_ = nullptr;
};

// One page's group built on its own, showing what is stored; the page lives as long as
// `ctx.screen`.
template <class Page>
QWidget* build_alone(const SettingsContext& ctx) {
    auto* page = new Page(ctx);
    QWidget* group = page->build_group();
    page->reset();
    return group;
}

// Multi-till sync and pairing.
QWidget* build_sync_group(const SettingsContext& ctx);
// Document numbering, page format and the per-kind policy.
QWidget* build_documents_group(const SettingsContext& ctx);
// The database connection and the switch between the local file and a server.
QWidget* build_database_group(const SettingsContext& ctx);
// Backups.
QWidget* build_backup_group(const SettingsContext& ctx);
// The log file and folder.
QWidget* build_logs_group(const SettingsContext& ctx);

}  // namespace tavrin::ui::views::settings
