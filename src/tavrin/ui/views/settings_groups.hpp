// The groups of the settings screen that live in files of their own. The screen's frame builds
// each group's contents with these and wraps them in its collapsible group; every handler of a
// group is a closure over the same page and state.
#pragma once

#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/state.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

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
