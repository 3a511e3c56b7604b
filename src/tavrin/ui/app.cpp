#include "tavrin/ui/app.hpp"

#include "tavrin/config.hpp"
#include "tavrin/db/db_config.hpp"
#include "tavrin/db/long_work.hpp"
#include "tavrin/db/schema.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/reports/table_pdf.hpp"
#include "tavrin/runtime.hpp"
#include "tavrin/services/imex.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/services/db_backup.hpp"
#include "tavrin/services/sales_summary.hpp"
#include "tavrin/services/upkeep.hpp"
#include "tavrin/services/settings.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/lifecycle.hpp"
#include "tavrin/ui/shell.hpp"
#include "tavrin/sync/server/boot.hpp"
#include "tavrin/ui/views/customer_display_view.hpp"
#include "tavrin/ui/views/login_view.hpp"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QPointer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace tavrin::ui::app {

using namespace components;

namespace {

auto log() { return logging_setup::get_logger("tavrin"); }

const auto PROCESS_START = std::chrono::steady_clock::now();

void flush_logs() {
    try {
        log()->flush();
    } catch (...) {
    }
}

[[noreturn]] void end_now(int status) {
    flush_logs();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// A daily sales summary that is missing or stale (an upgraded database, sales written by an
// older version) is built again on a worker; the reports read the sales themselves meanwhile.
void rebuild_sales_summary_later(QObject* context) {
    std::shared_ptr<db::Engine> engine;
    try {
        engine = db::get_engine();
    } catch (const std::exception& e) {
        log()->warn("sales summary not checked: {}", e.what());
        return;
    }
    run_on_worker<bool>(
        context, [engine] { return services::sales_summary::rebuild_if_needed(*engine); }, {},
        [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log()->error("sales summary rebuild failed: {}", e.what());
            } catch (...) {
                log()->error("sales summary rebuild failed");
            }
        });
}

}  // namespace

namespace {

// The toolkit's documented command-line options (QGuiApplication, QApplication), with one dash
// or two; those in the first list take the next argument as their value.
constexpr std::string_view TOOLKIT_OPTIONS_WITH_VALUE[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "style", "stylesheet", "session", "display", "geometry", "title", "name", "visual"};
constexpr std::string_view TOOLKIT_FLAGS[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The option's name without its dashes ("-style" and "--style" are "style"), else empty.
std::string_view toolkit_option_name(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return {};
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (const auto eq = arg.find('='); eq != std::string_view::npos) arg = arg.substr(0, eq);
    return arg;
}

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

Switches read_switches(int argc, char** argv) {
    Switches s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--customer-display") {
            s.customer_display = true;
        } else if (arg == "--force") {
            s.force = true;
        } else if (arg == "--help" || arg == "-h") {
            s.help = true;
        } else if (arg == "--version") {
            s.version = true;
        } else if (const std::string_view name = toolkit_option_name(arg); listed(TOOLKIT_FLAGS, name)) {
        } else if (listed(TOOLKIT_OPTIONS_WITH_VALUE, name)) {
            if (arg.find('=') == std::string_view::npos) {
                if (i + 1 >= argc) {
                    if (s.refused.empty()) s.refused = std::string(arg) + " (its value is missing)";
                    break;
                }
                ++i;
            }
        } else if (s.refused.empty()) {
            s.refused = std::string(arg);
        }
    }
    return s;
}

std::string version_text() { return "tavrin " + std::string(config::APP_VERSION) + "\n"; }

std::string help_text() {
    return "Usage: tavrin [--customer-display] [--force]\n"
           "       tavrin --help | --version\n"
           "Point of sale and back office for shops: the till, the catalogue, stock, customers,\n"
           "documents, cash shifts and reports. Started without switches it opens the sign-in.\n"
           "\n"
           "Switches:\n"
           "  --customer-display  open the customer-facing display beside a running till\n"
           "  --force             start although another start seems to hold the lock\n"
           "  -h, --help          print this help and exit\n"
           "  --version           print the version and exit\n"
           "The toolkit's own options (such as -platform NAME or -style NAME) are passed to it.\n"
           "\n"
           "Environment:\n"
           "  TAVRIN_DATA_DIR       the writable data folder (default: ~/.local/share/TAVRIN/data)\n"
           "  TAVRIN_DB             \"mysql\" or \"sqlite\": the database to use, whatever is saved\n"
           "  TAVRIN_DB_PLAIN       \"1\" keeps a new local database file unencrypted\n"
           "  TAVRIN_DB_TIMEOUT     seconds a database server may take to answer (default 15)\n"
           "  TAVRIN_LOG_LEVEL      the log level (debug, info, warning, error, critical)\n"
           "  TAVRIN_ADMIN_PIN, TAVRIN_MANAGER_PIN, TAVRIN_CASHIER_PIN\n"
           "                        the first PINs of a new installation's accounts\n"
           "  TAVRIN_SYNC_PLAIN_HTTP  \"1\" serves the tills' sync over plain HTTP\n"
           "  TAVRIN_STARTUP_PROBE  \"1\" prints startup_ms and signin_title at the sign-in, then exits\n"
           "\n"
           "Exit status: 0 when the program ends normally, 1 when it cannot start, 2 for an\n"
           "argument it does not understand.\n";
}

std::optional<int> answer_without_gui(const Switches& switches) {
    if (!switches.refused.empty()) {
        std::cerr << "tavrin: unknown argument: " << switches.refused << "\n"
                  << "Try 'tavrin --help' for the switches it takes.\n";
        return 2;
    }
    if (switches.help) {
        std::cout << help_text() << std::flush;
        return 0;
    }
    if (switches.version) {
        std::cout << version_text() << std::flush;
        return 0;
    }
    return std::nullopt;
}

namespace {

// The start-up's database work, on any thread: the upgrade, the defaults over the whole
// catalogue and the demo's data, under the database's set-up lock, so that two tills starting
// at once on a fresh database (through two nodes of a cluster too) set it up once, and only the
// one that seeds draws the PINs it writes down. Returns the saved language.
std::string open_database_at_start(bool with_seed) {
    auto engine = db::get_engine();
    return services::runtime::set_up_database(*engine, config::db_path(), with_seed);
}

// The start-up with `open` doing the database work (it may hand it to a worker); everything
// else runs on the caller's thread.
std::string bootstrap_db_with(const std::function<std::string()>& open) {
    config::ensure_data_dirs();
    i18n::load_all();
    if (!db::is_configured()) {
        i18n::set_language("pt");
        return "pt";
    }
    const db::DatabaseConfig cfg = db::load_db_config();
    std::string language;
    try {
        language = open();
        i18n::set_language(language);
        auto engine = db::get_engine();
        services::upkeep::start_background_upkeep(engine);
        services::sales_summary::start_counting(engine);
    } catch (const std::exception& e) {
        log()->error("Database bootstrap failed for {}: {}", cfg.display_summary(), e.what());
        i18n::set_language("pt");
        throw;
    }
    // Templates follow the program's columns, so a new version rewrites them; a template that
    // cannot be written never stops the start.
    try {
        services::imex::ensure_all_templates();
    } catch (const std::exception& e) {
        log()->warn("Could not generate import templates: {}", e.what());
    }
    return language;
}

// The database work on a worker while the loop keeps turning, so that the splash can say that
// a server still working (an upgrade behind another connection's transaction) is waited for.
std::string open_database_under_splash(SplashRoot* root, bool with_seed) {
    QPointer<SplashRoot> splash(root);
    db::ProgressListener listener = [splash](const db::WorkProgress& p) {
        QMetaObject::invokeMethod(
            qApp, [splash, p] { if (splash) splash->set_progress(still_working_text(p)); }, Qt::QueuedConnection);
    };
    QEventLoop loop;
    std::optional<std::string> language;
    std::exception_ptr failure;
    run_on_worker<std::string>(
        &loop,
        [listener, with_seed] {
            const db::LongWork work({}, listener);
            return open_database_at_start(with_seed);
        },
        [&](std::string opened) {
            language = std::move(opened);
            loop.quit();
        },
        [&](std::exception_ptr error) {
            failure = std::move(error);
            loop.quit();
        });
    loop.exec();
    if (failure) std::rethrow_exception(failure);
    return language.value_or("pt");
}

}  // namespace

std::string bootstrap_db(bool with_seed) {
    return bootstrap_db_with([with_seed] { return open_database_at_start(with_seed); });
}

std::pair<std::string, std::string> load_saved_appearance() {
    const std::pair<std::string, std::string> defaults{std::string(theme::DEFAULT_THEME_ID),
                                                       std::string(theme::DEFAULT_COLOR_MODE)};
    try {
        if (!db::is_configured()) return defaults;
        return db::session_scope(
            [](db::Session& s) {
                return std::pair(services::settings::get_ui_theme(s), services::settings::get_ui_color_mode(s));
            },
            db::Access::read);
    } catch (const std::exception& e) {
        log()->warn("saved appearance not read: {}", e.what());
        return defaults;
    }
}

bool load_toolkit_translations(std::string_view language) {
    static QPointer<QTranslator> installed;
    static std::string current;
    if (installed && current == language) return true;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    current = std::string(language);
    if (!QCoreApplication::instance()) return false;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QString code = QString::fromStdString(current);
    auto* translator = new QTranslator(QCoreApplication::instance());
    // "pt" has only the Brazilian catalogue: the locale's full name ("pt_BR") is the second try.
    if (code == "en" || !(translator->load("qtbase_" + code, folder) ||
                          translator->load("qtbase_" + QLocale(code).name(), folder))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

Window::Window(ExitFn exit_process) : page_(new Page), exit_(std::move(exit_process)) {
    if (!exit_) exit_ = [](int status) { end_now(status); };
    state_.refresh_shell = [this] { render(); };
    // After each sign-in: the host's API or, on a paired terminal, a cycle and the background loop.
    views::set_sync_boot_hook([] { sync::server::boot_sync_services(); });
    page_->set_close_handler([this] { on_close_request(); });
    page_->set_brightness_handler([this] {
        if (closing_ || theme::normalize_color_mode(state_.color_mode) != "system") return;
        apply_theme(page_, state_.theme_id, state_.color_mode);
        if (state_.refresh_shell) state_.refresh_shell();
    });
}

Window::~Window() { delete page_; }

void Window::before_main() {
    apply_boot_window(page_);
    apply_window_branding(page_);
    root_ = boot_splash_root(QString::fromUtf8("Loading\u2026"));
    page_->set_root(root_);
    if (std::getenv("TAVRIN_WINDOW_NORMAL")) page_->resize(1280, 800);
    page_->show();
    page_->repaint();
}

void Window::main(std::function<void()> done) {
    main_done_ = std::move(done);
    if (!root_) before_main();
    config::ensure_data_dirs();
    i18n::load_all();
    std::string lang = "pt";
    db_ready_ = false;
    root_->set_content(boot_splash_content(tr_key("common.loading")));
    root_->repaint();

    const db::Backend backend = services::runtime::preferred_db_backend(page_->platform());
    const auto open_here = [root = root_] { return open_database_under_splash(root, true); };
    if (backend == db::Backend::sqlite) {
        try {
            db_ready_ = services::runtime::ensure_backend_for_platform(page_->platform());
            if (db_ready_) lang = bootstrap_db_with(open_here);
        } catch (const std::exception& e) {
            log()->error("SQLite bootstrap failed: {}", e.what());
            lang = "pt";
            db_ready_ = false;
        }
    } else if (db::is_configured()) {
        try {
            lang = bootstrap_db_with(open_here);
            db_ready_ = true;
        } catch (const std::exception&) {
            lang = "pt";
            db_ready_ = false;
        }
    }
    i18n::set_language(lang);
    state_.language = lang;
    lifecycle::mark_descriptors_cloexec();
    if (db_ready_) rebuild_sales_summary_later(page_);

    // The opening backup runs on a worker while the splash keeps turning.
    QPointer<Window> self(this);
    run_on_worker<std::optional<std::filesystem::path>>(
        page_, [] { return lifecycle::maybe_auto_backup("open"); },
        [self](std::optional<std::filesystem::path> file) {
            if (file) log()->info("Startup SQLite backup: {}", file->string());
            if (self) self->after_backup();
        },
        [self](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log()->error("Startup SQLite backup failed: {}", e.what());
            } catch (...) {
                log()->error("Startup SQLite backup failed");
            }
            if (self) self->after_backup();
        });
}

void Window::after_backup() {
    const auto [theme_id, mode] = load_saved_appearance();
    apply_theme(page_, theme_id, mode);
    apply_window_branding(page_);
    apply_launch_window(page_);
    state_.theme_id = theme_id;
    state_.color_mode = mode;
    closing_ = false;
    watch_platform_brightness(page_);
    render();
    if (main_done_) {
        auto done = std::move(main_done_);
        done();
    }
}

void Window::render() {
    if (closing_) return;
    load_toolkit_translations(state_.language);
    page_->set_key_handler({});
    page_->set_resize_handler({});
    page_->set_app_bar(nullptr);
    clear_boot_window(page_);
    apply_theme(page_, state_.theme_id, state_.color_mode);
    root_->set_boot_background(false);
    {
        RepaintGuard guard(page_);
        QWidget* content = nullptr;
        if (!state_.user) {
            content = views::build_login_view(page_, state_, db_ready_ || db::is_configured());
        } else {
            content = shell::build_shell(page_, state_);
        }
        root_->set_content(content);
    }
    log()->info("{} shown", state_.user ? "signed-in screen" : "sign-in screen");
    page_->request_repaint();
}

void Window::on_close_request() {
    if (closing_) return;
    if (page_->findChild<QDialog*>("exit.dialog")) return;
    auto* dialog = new QDialog(page_);
    dialog->setObjectName("exit.dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(tr_key("common.exit_confirm_title"));
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(16);
    auto* title = plain_label(tr_key("common.exit_confirm_title"), dialog, "exit.title");
    title->setProperty("role", "dialog_title");
    column->addWidget(title);
    auto* body = plain_label(tr_key("common.exit_confirm_body"), dialog, "exit.body");
    body->setWordWrap(true);
    body->setProperty("role", "body");
    column->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new RoleButton(tr_key("common.cancel"), ButtonRole::text, ButtonSize::medium, {}, dialog);
    cancel->setObjectName("exit.cancel");
    auto* yes = new RoleButton(tr_key("common.exit_confirm_yes"), ButtonRole::danger, ButtonSize::medium, {}, dialog);
    yes->setObjectName("exit.confirm");
    buttons->addWidget(cancel);
    buttons->addWidget(yes);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(yes, &QPushButton::clicked, dialog, [this, dialog] {
        dialog->accept();
        run_later(this, [this] { shutdown(); });
    });
    dialog->open();  // window-modal, without a nested event loop
}

// While the closing backup runs the window says so, and offers to end it: a dump waiting on a
// server that does not answer is given up at once, the program closing without it.
void Window::show_closing_backup() {
    bool automatic = false;
    try {
        const auto cfg = services::db_backup::load_backup_config();
        automatic = cfg.enabled && !cfg.path.empty();
    } catch (const std::exception& e) {
        log()->warn("backup settings unreadable: {}", e.what());
    }
    if (!automatic) return;
    auto* dialog = new QDialog(page_);
    dialog->setObjectName("exit.backup");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(tr_key("common.exit_backup_title"));
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(16);
    auto* body = plain_label(tr_key("common.exit_backup_body"), dialog, "exit.backup_body");
    body->setWordWrap(true);
    body->setProperty("role", "body");
    column->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* skip = new RoleButton(tr_key("common.exit_backup_cancel"), ButtonRole::outlined, ButtonSize::medium, {}, dialog);
    skip->setObjectName("exit.backup_cancel");
    buttons->addWidget(skip);
    column->addLayout(buttons);
    connect(skip, &QPushButton::clicked, dialog, [skip, body] {
        log()->warn("closing backup cancelled by the user");
        services::db_backup::cancel_running_dumps();
        skip->setEnabled(false);
        body->setText(tr_key("common.exit_backup_cancelling"));
    });
    dialog->open();
}

void Window::shutdown() {
    if (closing_) return;
    closing_ = true;
    log()->info("Shutting down TAVRIN\u2026");
    services::upkeep::stop_background_upkeep();
    services::sales_summary::stop_counting();
    sync::server::shutdown_sync_services();
    QPointer<Window> self(this);
    auto finish = [self] {
        if (!self) return;
        lifecycle::release_app_lock();
        // The watchdog: a window that hangs while closing ends the process with status 1.
        ExitFn exit_fn = self->exit_;
        // It fires only when closing the window and ending the process hang; an exit function
        // that returns (the tests') stands it down.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread([ended] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            if (ended->load()) return;
            log()->error("Forced exit after hung shutdown");
            end_now(1);
        }).detach();
        try {
            self->page_->force_close();
        } catch (const std::exception& e) {
            log()->error("window.destroy failed: {}", e.what());
        }
        exit_fn(0);
        ended->store(true);
    };
    show_closing_backup();
    run_on_worker<std::optional<std::filesystem::path>>(
        this, [] { return lifecycle::maybe_auto_backup("close"); },
        [finish](std::optional<std::filesystem::path> file) {
            if (file) log()->info("Shutdown SQLite backup: {}", file->string());
            finish();
        },
        [finish](std::exception_ptr) {
            log()->error("Shutdown SQLite backup failed");
            finish();
        });
}

namespace {

// For a test driving the real window with a pointer: the named controls shown, with their place
// in the window ("name x y width height", one a line, after a line "focus name" for the control
// with the keyboard), written a few times a second to `path`.
void write_widget_map_to(components::Page* page, const QString& path) {
    auto* timer = new QTimer(page);
    timer->setInterval(150);
    QObject::connect(timer, &QTimer::timeout, page, [page, path] {
        const QWidget* focus = QApplication::focusWidget();
        QByteArray out = "focus " + (focus && !focus->objectName().isEmpty() ? focus->objectName().toUtf8() : "-") + '\n';
        for (QWidget* w : page->findChildren<QWidget*>()) {
            if (w->objectName().isEmpty() || !w->isVisible() || w->window() != page) continue;
            const QPoint at = w->mapTo(page, QPoint(0, 0));
            out += w->objectName().toUtf8() + ' ' + QByteArray::number(at.x()) + ' ' + QByteArray::number(at.y()) + ' ' +
                   QByteArray::number(w->width()) + ' ' + QByteArray::number(w->height()) + '\n';
        }
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(out);
            file.commit();
        }
    });
    timer->start();
}

// What a request of another process of the program (BRING_FORWARD_SIGNAL) does in this one.
std::function<void()>& bring_forward() {
    static std::function<void()> fn;
    return fn;
}

// True when the toolkit will open windows on a desktop (not offscreen, not without a server).
bool desktop_available() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal") || platform.startsWith("vnc")) return false;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

// A start refused from a desktop launcher has no terminal to read: the same text in a small
// dialog, after asking the running window to come forward.
void show_refused_start(int argc, char** argv) {
    const long owner = runtime::read_lock_pid();
    runtime::request_bring_forward(owner);
    if (!desktop_available()) return;
    QApplication app(argc, argv);
    QApplication::setApplicationName("TAVRIN");
    apply_application_identity();
    // In the installation's language: the stored one when the database can be read beside the
    // running window (reading only), else the program's default.
    i18n::load_all();
    std::string language = "pt";
    try {
        if (db::is_configured()) {
            language = db::session_scope([](db::Session& s) { return services::settings::get_ui_language(s); },
                                         db::Access::read);
        }
    } catch (const std::exception& e) {
        log()->debug("language of the refused start not read: {}", e.what());
    }
    i18n::set_language(language.empty() ? "pt" : language);
    const QString text = QString::fromStdString(lifecycle::refused_start_text(owner));
    QMessageBox box(QMessageBox::Warning, "TAVRIN", text, QMessageBox::Ok);
    box.setObjectName("already_running.dialog");
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The customer display process: a window on the snapshot the till publishes; the database is
// only read (a currency's symbol and places), never prepared or written from here.
int run_customer_display(QApplication& app) {
    if (!db::is_configured()) {
        log()->error("Customer display needs a configured database");
        return 1;
    }
    try {
        i18n::load_all();
        db::session_scope([](db::Session& s) { s.query_one("SELECT COUNT(*) FROM organizations"); }, db::Access::read);
    } catch (const std::exception& e) {
        log()->error("Customer display could not connect to the database: {}", e.what());
        return 1;
    }
    Page page;
    const auto [theme_id, mode] = load_saved_appearance();
    apply_theme(&page, theme_id, mode);
    views::run_customer_display(&page);
    // Brought forward, it still leaves the keyboard with the till.
    bring_forward() = [&page] {
        if (page.isMinimized()) page.showNormal();
        page.raise();
    };
    return app.exec();
}

}  // namespace

int run(int argc, char** argv) {
    // Answered before anything else: no log file, no data folder, no window.
    const Switches switches = read_switches(argc, argv);
    if (const auto status = answer_without_gui(switches)) return *status;
    config::refresh_data_paths();
    try {
        logging_setup::setup_logging();
    } catch (const std::exception& e) {
        std::cerr << "logging unavailable: " << e.what() << "\n";
    }
    // PDF exports are drawn by the table layout of the reports layer, which the services cannot see.
    reports::table_pdf::register_with_exports();

    // Signals become a byte on a pipe; the loop reads it and ends the process (status 0).
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "cannot create the signal pipe\n";
        return 1;
    }
    lifecycle::install_signal_pipe(pipe_fds[1]);

    if (!switches.customer_display && !config::is_android_runtime()) {
        std::string message;
        try {
            if (!lifecycle::acquire_app_lock(switches.force, message)) {
                std::cerr << message << std::flush;
                show_refused_start(argc, argv);
                return 1;
            }
        } catch (const std::exception& e) {
            std::cerr << "cannot take the lock: " << e.what() << "\n";
            return 1;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("TAVRIN");
    apply_application_identity();
    QSocketNotifier notifier(pipe_fds[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&] {
        unsigned char signo = 0;
        if (::read(pipe_fds[0], &signo, 1) != 1) return;
        if (signo == runtime::BRING_FORWARD_SIGNAL) {
            log()->info("Window brought forward on request");
            if (bring_forward()) bring_forward()();
            return;
        }
        lifecycle::exit_on_signal(static_cast<int>(signo));
    });

    if (switches.customer_display) return run_customer_display(app);

    Window window;
    window.before_main();
    if (const char* map = std::getenv("TAVRIN_WIDGET_MAP"); map && *map) write_widget_map_to(window.page(), QString::fromLocal8Bit(map));
    bring_forward() = [page = QPointer<Page>(window.page())] {
        if (!page) return;
        if (page->isMinimized()) page->showNormal();
        page->raise();
        page->activateWindow();
    };
    const bool probe = std::getenv("TAVRIN_STARTUP_PROBE") != nullptr;
    QTimer::singleShot(0, &window, [&window, probe] {
        window.main([&window, probe] {
            if (!probe) return;
            // Report the time from process start to the first paint of the sign-in screen, then go.
            window.page()->set_first_paint_handler([&window] {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - PROCESS_START)
                                    .count();
                std::printf("startup_ms=%lld\n", static_cast<long long>(ms));
                // What the sign-in screen shows, so an installed layout can be checked.
                if (auto* title = window.page()->findChild<QLabel*>("login.title")) {
                    std::printf("signin_title=%s\n", title->text().toUtf8().constData());
                }
                lifecycle::release_app_lock();
                end_now(0);
            });
            window.page()->request_repaint();
        });
    });
    return app.exec();
}

}  // namespace tavrin::ui::app
