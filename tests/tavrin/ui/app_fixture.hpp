// A program window on a data directory of its own, with known PINs for the demo accounts, on
// one of the three backends; the exit of the process is recorded instead of taken.
#pragma once

#include "tavrin/db/db_config.hpp"
#include "tavrin/runtime.hpp"
#include "tavrin/db/session.hpp"
#include "tavrin/services/runtime.hpp"
#include "tavrin/ui/app.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/core/theme.hpp"
#include "tavrin/services/pin_throttle.hpp"
#include "tavrin/utils/spawn.hpp"

#include "support/test_env.hpp"
#include "support_db/server_db.hpp"
#include "support_db/test_db.hpp"
#include "support_ui/saving_picker.hpp"
#include "support_ui/ui_test.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::testing {

inline constexpr const char* ADMIN_PIN = "4821";
inline constexpr const char* MANAGER_PIN = "5932";
inline constexpr const char* CASHIER_PIN = "7043";

class AppWindow {
public:
    explicit AppWindow(DbBackend backend = DbBackend::sqlite_encrypted) {
        data_ = std::make_unique<ScopedDataDir>();
        runtime::detail::reset_lock_path();
        pins_.emplace_back("TAVRIN_ADMIN_PIN", ADMIN_PIN);
        pins_.emplace_back("TAVRIN_MANAGER_PIN", MANAGER_PIN);
        pins_.emplace_back("TAVRIN_CASHIER_PIN", CASHIER_PIN);
        db::reset_engine();
        if (backend == DbBackend::sqlite_plain) plain_.emplace("TAVRIN_DB_PLAIN", "1");
        if (backend == DbBackend::mysql) {
            auto server = mysql_test_server();
            if (server) {
                server_db_ = std::make_unique<ScopedServerDatabase>(*server, "tavrin_ui");
                prefer_.emplace("TAVRIN_DB", "mysql");
                db::DatabaseConfig cfg = server_db_->config();
                services::runtime::configure_and_connect(cfg, true);
            }
        }
        ui::theme::apply_theme_state("coastal", "light", std::nullopt);
        window_ = std::make_unique<ui::app::Window>([this](int status) { exit_status_ = status; });
    }
    ~AppWindow() {
        window_.reset();
        settle();
        db::reset_engine();
    }

    ui::app::Window& window() { return *window_; }
    ui::components::Page* page() { return window_->page(); }
    ui::AppState& state() { return window_->state(); }
    std::optional<int> exit_status() const { return exit_status_; }
    ScopedDataDir& data() { return *data_; }

    // Runs the start-up to the first render.
    void start() {
        bool done = false;
        window_->before_main();
        window_->main([&] { done = true; });
        ASSERT_TRUE(wait_until([&] { return done; }));
        settle();
    }

    template <class T = QWidget>
    T* find(const char* name) {
        return visible_child<T>(page(), name);
    }

    // Chooses the user and types the PIN into the field, then presses the sign-in button.
    void sign_in(const QString& username, const QString& pin) {
        auto* user = find<QComboBox>("login.user");
        ASSERT_NE(user, nullptr);
        const int index = user->findData(username);
        ASSERT_GE(index, 0) << username.toStdString();
        user->setCurrentIndex(index);
        auto* field = find<QLineEdit>("login.pin");
        ASSERT_NE(field, nullptr);
        field->setText(pin);
        find<QAbstractButton>("login.submit")->click();
        settle(std::chrono::milliseconds(60));
    }

    template <class F>
    auto in_session(F&& fn) {
        return db::session_scope(std::forward<F>(fn));
    }

private:
    std::unique_ptr<ScopedDataDir> data_;
    std::deque<ScopedEnv> pins_;
    std::optional<ScopedEnv> plain_;
    std::optional<ScopedEnv> prefer_;
    std::unique_ptr<ScopedServerDatabase> server_db_;
    std::unique_ptr<ui::app::Window> window_;
    std::optional<int> exit_status_;
};

// The screens of a started window, 1280x800, on each backend: a backend that cannot be used
// skips the test (fails it when a server is required). Offered files are saved into the data
// directory (`picker_`), and saved PDFs are opened by a stand-in "xdg-open" there.
class ScreenTest : public ::testing::TestWithParam<DbBackend> {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB_BACKEND(GetParam());
        app_ = std::make_unique<AppWindow>(GetParam());
        app_->start();
        app_->page()->resize(1280, 800);
        picker_ = std::make_shared<SavingPicker>(app_->data().path());
        ui::components::files::set_file_picker(app_->page(), picker_);
        opener_ = app_->data().path() / "xdg-open";
        std::ofstream(opener_) << opener_script();
        ::chmod(opener_.c_str(), 0755);
        utils::set_executable_lookup([this](const std::string& name) -> std::optional<std::filesystem::path> {
            if (name == "xdg-open") return opener_;
            return other_program(name);
        });
    }
    // The window goes here, not with the fixture, so that what a test adds beside it (a printer
    // stand-in) outlives it.
    void TearDown() override {
        utils::set_executable_lookup({});
        app_.reset();
    }

    // The stand-in opener: by default one that does nothing.
    virtual std::string opener_script() const { return "#!/bin/sh\nexit 0\n"; }
    // Where a program other than the opener is found: by default nowhere.
    virtual std::optional<std::filesystem::path> other_program(const std::string&) const { return std::nullopt; }

    std::unique_ptr<AppWindow> app_;
    std::shared_ptr<SavingPicker> picker_;
    std::filesystem::path opener_;
};

}  // namespace tavrin::testing
