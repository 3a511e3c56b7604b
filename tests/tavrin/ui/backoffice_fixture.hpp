// What the tests of the back-office screens share: a window signed in as the administrator, a
// route opened, controls found, clicked and chosen by object name, the message bar's text, and
// a file picker that picks a file the test names.
#pragma once

#include "tavrin/ui/app_fixture.hpp"
#include "tavrin/ui/components/kit.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::testing {

// Saves like SavingPicker and picks `next` (once) when it is set.
class PickingPicker : public SavingPicker {
public:
    using SavingPicker::SavingPicker;
    std::optional<std::filesystem::path> next;
    void pick_file(ui::components::Page*, const QString&, const std::vector<std::string>&,
                   std::function<void(std::optional<Picked>)> done) override {
        if (!next) return done(std::nullopt);
        Picked p;
        p.path = next->string();
        p.name = next->filename().string();
        next.reset();
        done(p);
    }
};

class BackofficeTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        picking_ = std::make_shared<PickingPicker>(app_->data().path());
        ui::components::files::set_file_picker(app_->page(), picking_);
        app_->sign_in("admin", ADMIN_PIN);
        ASSERT_TRUE(wait_until([&] { return app_->find("shell") != nullptr; }));
    }

    void open_route(const char* route, const char* ready) {
        app_->state().navigate(route);
        ASSERT_TRUE(wait_until([&] { return app_->find(ready) != nullptr; })) << ready;
    }

    template <class T = QWidget>
    T* find(const char* name) {
        return app_->find<T>(name);
    }

    void click(const char* name) {
        auto* b = find<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name;
        b->click();
        settle();
    }

    void trigger(const char* name) {
        auto* a = app_->page()->findChild<QAction*>(name);
        ASSERT_NE(a, nullptr) << name;
        a->trigger();
        settle();
    }

    void type(const char* name, const QString& text) {
        if (auto* e = find<QLineEdit>(name)) {
            e->setText(text);
            return;
        }
        auto* m = find<QPlainTextEdit>(name);
        ASSERT_NE(m, nullptr) << name;
        m->setPlainText(text);
    }

    QString text_of(const char* name) {
        if (auto* e = find<QLineEdit>(name)) return e->text();
        if (auto* m = find<QPlainTextEdit>(name)) return m->toPlainText();
        if (auto* l = find<QLabel>(name)) return l->text();
        return "<missing " + QString(name) + ">";
    }

    // Chooses the option with this data, as the user would (the activated signal included).
    void choose(const char* name, const QString& data) {
        auto* box = find<QComboBox>(name);
        ASSERT_NE(box, nullptr) << name;
        const int at = box->findData(data);
        ASSERT_GE(at, 0) << name << " " << data.toStdString();
        box->setCurrentIndex(at);
        emit box->activated(at);
        settle();
    }

    QString snack() {
        auto* l = app_->page()->findChild<QLabel*>("snack");
        return l ? l->text() : QString();
    }

    const domain::SessionUser& admin() { return *app_->state().user; }

    std::shared_ptr<PickingPicker> picking_;
};

}  // namespace tavrin::testing
