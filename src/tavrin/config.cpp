/*
 * Works out which folders the program is installed in and which one its data goes to, and loads
 * and saves the PINs kept in a file there. Both sets of paths are computed on first use, kept in
 * one mutex-guarded state and handed out as copies. The install layout stays fixed after that,
 * while the data paths follow a changed environment only when refresh_data_paths runs. PINs from
 * the environment win over the file one by one.
 */
#include "tavrin/config.hpp"

#include "tavrin/logging_setup.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/secure_file.hpp"
#include "tavrin/utils/text.hpp"

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tavrin::config {

namespace {

#ifdef TAVRIN_INSTALLED_BUILD
constexpr bool INSTALLED_BUILD = true;
#else
constexpr bool INSTALLED_BUILD = false;
#endif

// App-storage variables of the GUI toolkit (data-storage folder first, then general storage).
// Qt Widgets defines none; a toolkit that does would list its two names here.
constexpr std::array<std::string_view, 0> TOOLKIT_STORAGE_VARIABLES = {};
constexpr std::string_view ANDROID_APP_PATH = "ANDROID_APP_PATH";

// The value is copied at once because a later setenv may invalidate getenv's pointer. The name
// goes through a std::string because a string_view need not end in a null. A variable set to
// nothing gives an empty string, not nullopt.
std::optional<std::string> env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The trimmed value of a variable, or nullopt when unset or blank.
std::optional<std::string> env_trimmed(std::string_view name) {
    auto v = env(name);
    if (!v) return std::nullopt;
    std::string t = utils::text::trimmed(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

// Unlike env_trimmed this keeps surrounding blanks, so a value of one space counts as given.
std::optional<std::string> env_non_empty(std::string_view name) {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// "/x/data/" and "/x/data/." name the folder "data": drop trailing separators and dots.
fs::path without_trailing(fs::path p) {
    while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
    return p;
}

fs::path home_dir() {
    if (auto h = env_non_empty("HOME")) return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

// Used by the installed layout alone; a development build discards that branch.
[[maybe_unused]] fs::path exe_dir() {
    // The error_code overloads keep an unreadable link from throwing; the working folder then
    // stands in for the executable's.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fs::current_path(ec);
    return exe.parent_path();
}

// A path that cannot be examined counts as no folder instead of throwing, so compute_layout moves
// on to its next candidate.
[[maybe_unused]] bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Folders fixed by the installation.
struct InstallLayout {
    fs::path project_root;
    fs::path package_root;
    fs::path assets_dir;
};

InstallLayout compute_layout() {
    InstallLayout l;
    // This is not a template, so the branch not taken must still compile: the TAVRIN_SOURCE_
    // macros have to be defined for an installed build too.
    if constexpr (INSTALLED_BUILD) {
        const fs::path exe = exe_dir();
        // An executable in /usr/bin gives /usr/bin/../share/tavrin, normalised to
        // /usr/share/tavrin. Without that folder, resources are looked for beside the executable.
        const fs::path share = (exe / ".." / "share" / "tavrin").lexically_normal();
        const fs::path resources = is_dir(share) ? share : exe;
        l.project_root = exe;
        // A tavrin subfolder wins over a locales folder directly in the resources. The last choice
        // is taken unchecked, so package_root is set even when neither exists.
        if (is_dir(resources / "tavrin")) {
            l.package_root = resources / "tavrin";
        } else if (is_dir(resources / "locales")) {
            l.package_root = resources;
        } else {
            l.package_root = exe;
        }
        if (is_dir(resources / "assets")) {
            l.assets_dir = resources / "assets";
        } else {
            l.assets_dir = l.project_root / "assets";
        }
    } else {
        // Development run: the package is the source tree's src/tavrin.
        l.package_root = fs::path(TAVRIN_SOURCE_PACKAGE_DIR).lexically_normal();
        l.package_root = without_trailing(l.package_root);
        // The package sits in src/ of the checkout; the checkout itself is the install folder.
        l.project_root = fs::path(TAVRIN_SOURCE_ROOT).lexically_normal();
        l.assets_dir = l.project_root / "assets";
    }
    return l;
}

struct DataPaths {
    fs::path data_dir;
    fs::path db_path;
    fs::path user_locales_dir;
    fs::path backups_dir;
    fs::path exports_dir;
    fs::path templates_dir;
    fs::path logs_dir;
};

DataPaths derive(fs::path data) {
    DataPaths d;
    d.db_path = data / DB_FILE_NAME;
    d.user_locales_dir = data / "locales";
    d.backups_dir = data / "backups";
    d.exports_dir = data / "exports";
    d.templates_dir = data / "templates";
    d.logs_dir = data / "logs";
    // Moved last, because the lines above still join names onto data.
    d.data_dir = std::move(data);
    return d;
}

// An empty optional means not computed yet. The mutex guards both, since data is computed from the
// layout and refresh_data_paths replaces it.
struct State {
    std::mutex mutex;
    std::optional<InstallLayout> layout;
    std::optional<DataPaths> data;
};

State& state() {
    static State s;
    return s;
}

const InstallLayout& layout_locked(State& s) {
    if (!s.layout) s.layout = compute_layout();
    return *s.layout;
}

// The caller must hold s.mutex, as for layout_locked, and must not keep the reference after
// releasing it: a refresh overwrites the paths behind it.
const DataPaths& data_locked(State& s) {
    if (!s.data) {
        s.data = derive(detail::writable_data_dir(INSTALLED_BUILD, is_android_runtime(), layout_locked(s).project_root));
    }
    return *s.data;
}

// f runs with the mutex held, and std::mutex is not recursive, so f must not call a public
// accessor such as project_root(). The same holds for read_data.
template <class F>
fs::path read_layout(F f) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return f(layout_locked(s));
}

template <class F>
fs::path read_data(F f) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return f(data_locked(s));
}

// Takes the lock through data_dir(), so calling it with the mutex held would deadlock.
fs::path install_file() { return data_dir() / INSTALL_FILE_NAME; }

}  // namespace

namespace detail {

// The first match wins: TAVRIN_DATA_DIR exactly as given apart from trimming, then an app-storage
// variable, the Android home, the per-user folder of an installed build, and last the project
// folder. It only builds a path and creates nothing.
fs::path writable_data_dir(bool installed_build, bool android, const fs::path& project_root) {
    if (auto v = env_trimmed("TAVRIN_DATA_DIR")) return fs::path(*v);

    std::array<std::string_view, TOOLKIT_STORAGE_VARIABLES.size() + 1> storage_vars{};
    std::copy(TOOLKIT_STORAGE_VARIABLES.begin(), TOOLKIT_STORAGE_VARIABLES.end(), storage_vars.begin());
    // The last slot keeps the Android variable behind whatever the toolkit list holds.
    storage_vars.back() = ANDROID_APP_PATH;
    for (std::string_view name : storage_vars) {
        if (auto v = env_trimmed(name)) {
            fs::path folder = without_trailing(fs::path(*v));
            // A folder already called data, in upper or lower case, is used itself: /x/Data/ gives
            // /x/Data, while /x/files gives /x/files/data.
            if (utils::text::iequals_ascii(folder.filename().string(), "data")) return folder;
            return folder / "data";
        }
    }

    if (android) return home_dir() / ".tavrin" / "data";

    if (installed_build) {
        auto base = env_non_empty("LOCALAPPDATA");
        if (!base) base = env_non_empty("APPDATA");
        if (base) return fs::path(*base) / "TAVRIN" / "data";
#if !defined(_WIN32)
        // An installed program's folder is not writable (/usr/bin): the user's data folder.
        if (auto xdg = env_non_empty("XDG_DATA_HOME")) return fs::path(*xdg) / "TAVRIN" / "data";
        if (auto home = env_non_empty("HOME")) return fs::path(*home) / ".local" / "share" / "TAVRIN" / "data";
#endif
    }
    // Development builds end here, and so does an installed one when none of the variables above
    // is set.
    return project_root / "data";
}

// One non-empty variable is enough. Otherwise the build_prop file decides, and an error while
// looking at it counts as not Android.
bool is_android_runtime(const fs::path& build_prop) {
    for (std::string_view name : {"ANDROID_ROOT", "ANDROID_DATA", "ANDROID_ARGUMENT", "ANDROID_APP_PATH"}) {
        if (env_non_empty(name)) return true;
    }
    std::error_code ec;
    bool regular = fs::is_regular_file(build_prop, ec);
    return !ec && regular;
}

}  // namespace detail

fs::path package_root() {
    return read_layout([](const InstallLayout& l) { return l.package_root; });
}
fs::path project_root() {
    return read_layout([](const InstallLayout& l) { return l.project_root; });
}
fs::path locales_dir() {
    return read_layout([](const InstallLayout& l) { return l.package_root / "locales"; });
}
fs::path assets_dir() {
    return read_layout([](const InstallLayout& l) { return l.assets_dir; });
}
fs::path brand_dir() {
    return read_layout([](const InstallLayout& l) { return l.assets_dir / "brand"; });
}

fs::path data_dir() {
    return read_data([](const DataPaths& d) { return d.data_dir; });
}
fs::path db_path() {
    return read_data([](const DataPaths& d) { return d.db_path; });
}
fs::path user_locales_dir() {
    return read_data([](const DataPaths& d) { return d.user_locales_dir; });
}
fs::path backups_dir() {
    return read_data([](const DataPaths& d) { return d.backups_dir; });
}
fs::path exports_dir() {
    return read_data([](const DataPaths& d) { return d.exports_dir; });
}
fs::path templates_dir() {
    return read_data([](const DataPaths& d) { return d.templates_dir; });
}
fs::path logs_dir() {
    return read_data([](const DataPaths& d) { return d.logs_dir; });
}

// Reads the environment again and replaces the cached paths, keeping the layout. The new folders
// are not created here; ensure_data_dirs does that.
fs::path refresh_data_paths() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.data = derive(detail::writable_data_dir(INSTALLED_BUILD, is_android_runtime(), layout_locked(s).project_root));
    return s.data->data_dir;
}

void ensure_data_dirs() {
    // The paths are copied under the lock and the disk work is done after releasing it, so slow
    // storage does not block other readers. A folder that cannot be created throws.
    DataPaths d;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        d = data_locked(s);
    }
    for (const fs::path* p : {&d.data_dir, &d.backups_dir, &d.exports_dir, &d.templates_dir, &d.user_locales_dir,
                              &d.logs_dir}) {
        fs::create_directories(*p);
    }
    // The data directory holds the database, its key and the settings with their passwords:
    // its owner only, so nothing in it is reachable by another user whatever the files' modes.
    const auto perms = fs::status(d.data_dir).permissions();
    // Mode 0755 has group and other bits, so it becomes 0700; a folder already at 0700 is left
    // alone.
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        fs::permissions(d.data_dir, fs::perms::owner_all, fs::perm_options::replace);
    }
}

bool is_android_runtime() { return detail::is_android_runtime("/system/build.prop"); }

// Exactly four ASCII digits: "0000" passes, "123" and " 1234" do not.
bool is_valid_pin(std::string_view value) {
    return value.size() == 4 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

InstallPins install_pins() {
    // Environment first, per PIN; the file fills what the environment does not give.
    auto from_env = [](std::string_view name) -> std::optional<std::string> {
        auto v = env(name);
        // An invalid value counts as absent, so the file can still supply that PIN.
        if (v && is_valid_pin(*v)) return v;
        return std::nullopt;
    };
    InstallPins pins{from_env("TAVRIN_ADMIN_PIN"), from_env("TAVRIN_MANAGER_PIN"), from_env("TAVRIN_CASHIER_PIN")};
    // With all three given, the file is neither touched nor read.
    if (pins.admin && pins.manager && pins.cashier) return pins;

    const fs::path path = install_file();
    utils::tighten_private_file(path);
    std::optional<std::string> text = utils::read_file(path);
    if (!text) return pins;

    nlohmann::json doc = utils::json::parse_or_discarded(*text);
    // Text that fails to parse also ends here, since a discarded value is not an object. The PINs
    // from the environment are still returned.
    if (!doc.is_object()) {
        logging_setup::get_logger("tavrin.config")
            ->warn("Ignoring {}: not a JSON object", path.string());
        return pins;
    }
    auto from_file = [&doc](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        // Only strings count: a JSON number cannot keep a leading zero, as in "0123".
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        const std::string& v = it->get_ref<const std::string&>();
        if (!is_valid_pin(v)) return std::nullopt;
        return v;
    };
    if (!pins.admin) pins.admin = from_file("admin_pin");
    if (!pins.manager) pins.manager = from_file("manager_pin");
    if (!pins.cashier) pins.cashier = from_file("cashier_pin");
    return pins;
}

// The file is written from pins alone, so an unset PIN gets no key and any value the file held for
// it is lost.
void save_install_pins(const InstallPins& pins) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    auto put = [&doc](const char* key, const std::optional<std::string>& pin) {
        if (!pin) return;
        // The message names the field only: a PIN never reaches an error text or a log.
        if (!is_valid_pin(*pin)) throw std::invalid_argument(std::string(key) + " must be four digits");
        doc[key] = *pin;
    };
    put("admin_pin", pins.admin);
    put("manager_pin", pins.manager);
    put("cashier_pin", pins.cashier);
    // Reached only after each given PIN has passed its check, so an invalid one throws before
    // anything on disk changes.
    ensure_data_dirs();
    utils::write_private_file(install_file(), doc.dump(2, ' ', true));
}

}  // namespace tavrin::config
