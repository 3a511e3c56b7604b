// The program's entry: switches, the single-instance lock, signals, the splash on the first
// frame, the database bootstrap, the opening backup, the saved appearance, the root render of
// the sign-in screen or the shell, the close confirmation and the shut-down with its closing
// backup and watchdog.
#pragma once

#include "tavrin/ui/state.hpp"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class QSocketNotifier;

namespace tavrin::ui::components {
class SplashRoot;
}

namespace tavrin::ui::app {

struct Switches {
    bool customer_display = false;  // "--customer-display"
    bool force = false;             // "--force"
    bool help = false;              // "--help", "-h"
    bool version = false;           // "--version"
    std::string refused;            // the first argument understood by neither us nor the toolkit
};
// Whole arguments only. The toolkit's own options (-platform NAME, -style NAME, ...) pass
// through to it; anything else is refused.
Switches read_switches(int argc, char** argv);

// What `--help` prints (the manual page says the same): the switches and the environment.
std::string help_text();
// What `--version` prints: the program's name and version.
std::string version_text();

// Answers --help, --version and a refused argument without starting the GUI: the status to end
// with (0, or 2 for a refused argument, its message on standard error), else nothing.
std::optional<int> answer_without_gui(const Switches& switches);

// Prepares the configured database (tables, demo shop when `with_seed` and empty, first-connection
// defaults) and returns the stored interface language, which is then current. Without a saved
// setting: "pt". Errors are logged with the setting's summary and rethrown.
std::string bootstrap_db(bool with_seed = true);

// The saved theme id and colour mode, or ("coastal", "light").
std::pair<std::string, std::string> load_saved_appearance();

// The toolkit's own texts (file dialogs, standard buttons) in the interface language: installs
// Qt's "qtbase" catalogue for it from the toolkit's translations folder, replacing the one
// installed before; false (the English texts) when there is none, as for "en".
bool load_toolkit_translations(std::string_view language);

// One window of the program: owns the page, the state and the start and end of its life.
class Window : public QObject {
    Q_OBJECT
public:
    // How the process ends (tests replace it). The default flushes the log and ends at once.
    using ExitFn = std::function<void(int)>;
    explicit Window(ExitFn exit_process = {});
    ~Window() override;

    components::Page* page() const { return page_; }
    AppState& state() { return state_; }
    bool db_ready() const { return db_ready_; }
    bool closing() const { return closing_; }

    // The first frame: boot chrome, branding, the splash. Shows the window.
    void before_main();
    // The start-up steps on the loop; `done` runs after the first render.
    void main(std::function<void()> done = {});
    // Rebuilds the root content: the sign-in screen or the shell.
    void render();
    // A close request: the confirmation dialog.
    void on_close_request();
    // The shut-down sequence; at most once.
    void show_closing_backup();
    void shutdown();

private:
    void after_backup();
    components::Page* page_;
    components::SplashRoot* root_ = nullptr;
    AppState state_;
    bool db_ready_ = false;
    bool closing_ = false;
    ExitFn exit_;
    std::function<void()> main_done_;
};

// The entry: returns the exit status.
int run(int argc, char** argv);

}  // namespace tavrin::ui::app
