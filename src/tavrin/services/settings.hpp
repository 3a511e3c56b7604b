// The installation's key/value settings ("app_settings"), the three interface preferences kept
// there, and the organisation profile (the live row of "organizations"). Settings belong to this
// database and never travel between tills; the profile does. Every operation works in the
// caller's unit of work and never commits.
#pragma once

#include "tavrin/db/base.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/domain/permissions.hpp"
#include "tavrin/utils/decimal.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::services::settings {

inline constexpr std::string_view KEY_UI_LANGUAGE = "ui.language";
inline constexpr std::string_view KEY_UI_THEME = "ui.theme";
inline constexpr std::string_view KEY_UI_COLOR_MODE = "ui.color_mode";
inline constexpr std::string_view DEFAULT_UI_LANGUAGE = "pt";

// The stored value of `key`, or `default_value` when no row has the key. A value stored empty is
// returned empty: the default only stands in for a missing row.
std::string get_setting(db::Session& session, std::string_view key, std::string_view default_value = "");

// Changes the row of `key`, or adds one when there is none.
void set_setting(db::Session& session, std::string_view key, std::string_view value);

// "ui.language" as stored ("pt" when missing).
std::string get_ui_language(db::Session& session);
// Stores the code as given; the caller switches the running language itself.
void set_ui_language(db::Session& session, std::string_view code);

// "ui.theme" read through the palette table: an unknown id reads as "coastal".
std::string get_ui_theme(db::Session& session);
// Stores the palette id the given id resolves to ("coastal" for an unknown one) and returns it.
std::string set_ui_theme(db::Session& session, std::string_view theme_id);

// "ui.color_mode" normalised: "light", "dark" or "system"; anything else reads as "light".
std::string get_ui_color_mode(db::Session& session);
// Stores the normalised mode and returns it.
std::string set_ui_color_mode(db::Session& session, std::string_view mode);

// The interface language, palette and colour mode, as the settings screen reads and stores them
// off its event loop, each call in a unit of work of its own.
struct Look {
    std::string language, theme, mode;
};
Look read_look();
void set_ui_language(std::string_view code);
std::string set_ui_color_mode(std::string_view mode);
// Stores the palette and the mode, and the language unless it is empty; answers them as stored
// (the language as given).
Look store_look(const Look& look);

// ---- Organisation profile ----

inline constexpr std::string_view EXPIRY_POLICY_WARN = "warn";
inline constexpr std::string_view EXPIRY_POLICY_BLOCK = "block";

// The live organisation (the first row without a delete mark), or none.
std::optional<db::Record> get_organization(db::Session& session);

// What the till sells under, from the live organisation.
struct SaleSettings {
    std::string shop_name;  // "TAVRIN" when the organisation has no name stored
    bool tax_inclusive = false;
    std::string expiry_sale_policy;  // as stored ("" when unset)
};
// None without a live organisation.
std::optional<SaleSettings> get_sale_settings(db::Session& session);

// The fields update_organization may change. An absent member leaves the column alone.
struct OrganizationChanges {
    // Stored only when given.
    std::optional<std::string> name;
    std::optional<std::string> default_language;
    std::optional<std::string> base_currency_code;
    std::optional<bool> tax_inclusive;
    std::optional<utils::Decimal> default_tax_rate;
    std::optional<bool> allow_negative_stock;
    std::optional<utils::Decimal> cashier_discount_limit;
    std::optional<utils::Decimal> manager_discount_limit;
    // Trimmed and lower-cased; "warn" and "block" are kept, anything else becomes "warn".
    std::optional<std::string> expiry_sale_policy;
    // Clearable: a given value is stored even when empty.
    std::optional<std::string> phone;
    std::optional<std::string> tax_id;
    std::optional<std::string> address;
    std::optional<std::string> pdf_theme;
    std::optional<std::string> pdf_language;
    std::optional<std::string> receipt_footer;
    // Image paths: given as a null inner value, the image is removed.
    std::optional<std::optional<std::string>> logo_path;
    std::optional<std::optional<std::string>> signature_path;
    std::optional<std::optional<std::string>> footer_banner_path;
};

// Named field values as the settings screen collects them: a null value (std::monostate) is
// "not given" for the plain fields and "remove" for the image paths; names that are not fields
// of the organisation are ignored. Throws tavrin::Error "invalid_field_value:<name>" for a value of the wrong kind.
OrganizationChanges organization_changes(const std::map<std::string, db::Value, std::less<>>& fields);

// The discount limits a profile may hold: each a percentage of 0..100, and the cashier's not above
// the manager's. Throws tavrin::Error "discount_limit_out_of_range" or
// "cashier_limit_above_manager".
inline constexpr std::string_view ERR_DISCOUNT_LIMIT_RANGE = "discount_limit_out_of_range";
inline constexpr std::string_view ERR_CASHIER_LIMIT_ABOVE_MANAGER = "cashier_limit_above_manager";
void check_discount_limits(const utils::Decimal& cashier, const utils::Decimal& manager);
// Applies the changes to the organisation row (which must be the acting user's organisation),
// flushes, queues the row for sync as "organizations" and returns the stored row. `org` is
// refreshed to the stored state. Needs "manage_settings"; another organisation's row fails with
// PermissionError "org". Given discount limits are held to check_discount_limits (with the stored
// value standing in for the one not given) before anything is written.
db::Record update_organization(db::Session& session, const domain::SessionUser& user, db::Record& org,
                               const OrganizationChanges& changes);
db::Record update_organization(db::Session& session, const domain::SessionUser& user, db::Record& org,
                               const std::map<std::string, db::Value, std::less<>>& fields);

// A backup of the local database with a time-stamped name in the configured (or default) backup
// folder; its path. Needs "manage_settings"; fails as db_backup::export_sqlite_backup does.
std::filesystem::path export_sqlite_backup(const domain::SessionUser& user);

// Installs a language pack ZIP as i18n::import_language_pack does and returns its language code.
// Needs "manage_settings" (PermissionError, before the file is opened).
std::string import_language_pack(const domain::SessionUser& user, const std::filesystem::path& zip_path);

}  // namespace tavrin::services::settings
