// The settings groups of sync, documents, the database, backups and logs, each built on its
// own into a plain window beside a started, signed-in program window.
#pragma once

#include "tavrin/ui/views/settings_groups.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::testing {

using GroupBuilder = QWidget* (*)(const ui::views::settings::SettingsContext&);

class SettingsGroupTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        app_->sign_in("admin", ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    }
    void TearDown() override {
        window_.reset();
        ScreenTest::TearDown();
    }

    // Builds one group into a fresh window (the previous one goes) `width` wide.
    QWidget* open(GroupBuilder build, int width = 900) {
        window_.reset();
        window_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window_.get());
        ui::views::settings::SettingsContext ctx{app_->page(), &app_->state(), window_.get()};
        ctx.pick_folder = [this](const QString&, const QString&, std::function<void(std::optional<std::string>)> done) {
            done(next_folder_);
        };
        group_ = build(ctx);
        layout->addWidget(group_);
        layout->addStretch(1);
        window_->resize(width, 900);
        window_->show();
        settle();
        return group_;
    }

    template <class T = QWidget>
    T* child(const char* name) {
        return window_->findChild<T*>(name);
    }
    void type(const char* name, const QString& text) {
        auto* edit = child<QLineEdit>(name);
        ASSERT_NE(edit, nullptr) << name;
        edit->setText(text);
    }
    void click(const char* name) {
        auto* b = child<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isEnabled()) << name;
        b->click();
        settle();
    }
    // Clicks without waiting: what the handler does before its worker answers can be seen.
    void press(const char* name) {
        auto* b = child<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isEnabled()) << name;
        b->click();
    }
    QString text_of(const char* name) {
        auto* l = child<QLabel>(name);
        return l == nullptr ? QString() : l->text();
    }

    // Forgets the messages shown so far, so that message() sees only the next one.
    void forget_messages() {
        for (auto* bar : app_->page()->findChildren<QLabel*>("snack")) bar->setObjectName("snack.old");
    }
    struct Shown {
        QString text;
        bool error = false;
    };
    // The newest message, waiting for one to show; empty text when none came.
    Shown message(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        QLabel* bar = nullptr;
        wait_until(
            [&] {
                bar = app_->page()->findChild<QLabel*>("snack");
                return bar != nullptr;
            },
            timeout);
        if (bar == nullptr) return {};
        Shown shown{bar->text(), bar->property("error").toBool()};
        bar->setObjectName("snack.old");
        return shown;
    }

    std::unique_ptr<QWidget> window_;
    QWidget* group_ = nullptr;
    std::optional<std::string> next_folder_;  // what the folder dialog answers
};

}  // namespace tavrin::testing
