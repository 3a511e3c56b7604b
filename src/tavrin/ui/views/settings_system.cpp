// The settings groups for sync, numbering, the database and backups and logs; empty until built.
#include "tavrin/ui/views/settings_groups.hpp"

namespace tavrin::ui::views::settings {

QWidget* build_sync_group(const SettingsContext& ctx) { return new QWidget(ctx.screen); }
QWidget* build_documents_group(const SettingsContext& ctx) { return new QWidget(ctx.screen); }
QWidget* build_database_group(const SettingsContext& ctx) { return new QWidget(ctx.screen); }
QWidget* build_backup_group(const SettingsContext& ctx) { return new QWidget(ctx.screen); }
QWidget* build_logs_group(const SettingsContext& ctx) { return new QWidget(ctx.screen); }

}  // namespace tavrin::ui::views::settings
