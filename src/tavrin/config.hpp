// Fixed constants of the program and the folders it reads its shipped files from and keeps its
// writable data in. Every other module takes its folders from here.
//
// Installed build or development run: decided at compile time by the CMake option
// TAVRIN_INSTALLED_BUILD (compile definition TAVRIN_INSTALLED_BUILD=1).
//  - Development run: the package folder is the source tree's src/tavrin (compile definition
//    TAVRIN_SOURCE_PACKAGE_DIR), and the project root is the checkout itself (compile
//    definition TAVRIN_SOURCE_ROOT), so a development run keeps its data in <checkout>/data.
//    Assets are looked up in <project root>/assets.
//  - Installed build: the project root is the folder of the executable (read from
//    /proc/self/exe). The resource folder is <exe dir>/../share/tavrin when it exists, else the
//    executable's folder. The package root is the resource folder's "tavrin" when that exists,
//    else the resource folder itself when it has "locales", else the executable's folder.
//
// Data directory, first rule that applies:
//  1. TAVRIN_DATA_DIR (trimmed, non-empty), taken as given.
//  2. An app-storage folder of the GUI toolkit, then ANDROID_APP_PATH (trimmed, non-empty):
//     that folder when its last name is "data" in any case, else its "data" subfolder. Qt
//     Widgets has no app-storage variables, so only ANDROID_APP_PATH is looked at.
//  3. On Android: ~/.tavrin/data.
//  4. Installed build: %LOCALAPPDATA% (or %APPDATA%)/TAVRIN/data; elsewhere than Windows
//     $XDG_DATA_HOME/TAVRIN/data, else ~/.local/share/TAVRIN/data; else <project root>/data.
//  5. Development run: <project root>/data.
//
// All path accessors are thread-safe. The paths are computed on first use; refresh_data_paths()
// recomputes the ones below the data directory from the current environment.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::config {

inline constexpr std::string_view APP_NAME = "TAVRIN";
inline constexpr std::string_view APP_VERSION = "3.2.1";
inline constexpr std::string_view APP_DISPLAY_VERSION = "2026.8.5";

inline constexpr std::string_view DEFAULT_LANGUAGE = "pt";
inline constexpr std::array<std::string_view, 2> BUILTIN_LANGUAGES = {"pt", "en"};

inline constexpr std::string_view DEFAULT_CURRENCY_CODE = "MZN";
inline constexpr std::string_view DEFAULT_CURRENCY_SYMBOL = "MT";
inline constexpr int DEFAULT_CURRENCY_DECIMALS = 2;

// A product's defaults, each stated once: the products table's column defaults, a new
// services::products::Product, the import's empty cells and the product form's blank fields take
// them from here.
inline constexpr std::int64_t DEFAULT_LOW_STOCK_THRESHOLD = 5;
// Days before its expiry date a product counts as expiring; a stored 0 counts as this too.
inline constexpr std::int64_t DEFAULT_EXPIRY_WARN_DAYS = 30;
// How a product is sold when nothing says otherwise: by the piece, counted in pieces.
inline constexpr std::string_view DEFAULT_SOLD_BY = "unit";
inline constexpr std::string_view DEFAULT_UOM = "pcs";

inline constexpr std::string_view DEFAULT_ADMIN_USERNAME = "admin";
inline constexpr std::string_view DEFAULT_MANAGER_USERNAME = "gerente";
inline constexpr std::string_view DEFAULT_CASHIER_USERNAME = "caixa";

// File names kept directly in the data directory by this module.
inline constexpr std::string_view DB_FILE_NAME = "tavrin.db";
inline constexpr std::string_view INSTALL_FILE_NAME = "install.json";

// Fixed by the installation; never change during the life of the process.
std::filesystem::path package_root();
std::filesystem::path project_root();
std::filesystem::path locales_dir();
std::filesystem::path assets_dir();
std::filesystem::path brand_dir();

// Below the data directory; recomputed by refresh_data_paths().
std::filesystem::path data_dir();
std::filesystem::path db_path();
std::filesystem::path user_locales_dir();
std::filesystem::path backups_dir();
std::filesystem::path exports_dir();
std::filesystem::path templates_dir();
std::filesystem::path logs_dir();

// Resolves the data directory again from the current environment, derives the folders below
// it and returns it. Creates nothing.
std::filesystem::path refresh_data_paths();

// Creates the data directory and its backups, exports, templates, locales and logs folders (with
// missing parents); existing folders are left alone. File-system errors propagate as
// std::filesystem::filesystem_error.
void ensure_data_dirs();

// True when the process runs on Android; needs no window.
bool is_android_runtime();

// Initial PINs of the three built-in accounts for this installation. The program carries no PIN
// of its own: each comes from TAVRIN_ADMIN_PIN / TAVRIN_MANAGER_PIN / TAVRIN_CASHIER_PIN, else
// from "install.json" in the data directory ("admin_pin", "manager_pin", "cashier_pin"). A value
// counts only when it is exactly four ASCII digits; otherwise that PIN is nullopt.
struct InstallPins {
    std::optional<std::string> admin;
    std::optional<std::string> manager;
    std::optional<std::string> cashier;
};

// Reads the PINs as described above. When "install.json" is readable by group or others it is
// restricted to 0600 first (std::system_error when that fails). A malformed file gives no PINs.
InstallPins install_pins();

// Writes the set PINs to "install.json" (owner-only, JSON indented by 2). Throws
// std::invalid_argument when a set PIN is not four ASCII digits, std::system_error on I/O errors.
void save_install_pins(const InstallPins& pins);

// True when `value` is exactly four ASCII digits.
bool is_valid_pin(std::string_view value);

namespace detail {

// The data-directory rules with the installation facts passed in, so every rule can be exercised
// from any build. Reads the environment.
std::filesystem::path writable_data_dir(bool installed_build, bool android, const std::filesystem::path& project_root);

// Android detection with the build-properties file passed in.
bool is_android_runtime(const std::filesystem::path& build_prop);

}  // namespace detail

}  // namespace tavrin::config
