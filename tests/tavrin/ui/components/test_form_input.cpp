// Forms by the keyboard and the wheel, offscreen: the wheel leaves unfocused value controls
// alone and scrolls their page; Ctrl+S and Enter in the last field save a form once; Tab goes
// from field to field past the keyboard buttons; a control never shows before it has a parent;
// the focus ring reads at 3:1 in every palette and mode.
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/keyboard.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/ui/core/theme.hpp"

#include "support_ui/ui_test.hpp"

#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/QSpontaneKeyEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <vector>

namespace c = tavrin::ui::components;
namespace theme = tavrin::ui::theme;
using tavrin::testing::settle;
using tavrin::testing::wait_until;

namespace {

// A wheel turn over the middle of `w`, delivered as the window system delivers one.
void wheel_over(QWidget* w, int delta = -120) {
    const QPointF local(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent event(local, w->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::sendEvent(w, &event);
}

struct Shown {
    c::Page page;
    Shown() {
        page.resize(1280, 800);
        page.show();
        page.activateWindow();
        QApplication::setActiveWindow(&page);
        wait_until([&] { return page.isActiveWindow(); });
    }
};

}  // namespace

TEST(Wheel, LeavesValueControlsWithoutTheKeyboardAloneAndScrollsThePage) {
    Shown shown;
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    auto* combo = new QComboBox;
    combo->addItems({"Português", "English", "Español"});
    auto* spin = new QSpinBox;
    spin->setValue(5);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setValue(40);
    auto* other = new QLineEdit;
    column->addWidget(other);
    for (QWidget* w : {static_cast<QWidget*>(combo), static_cast<QWidget*>(spin), static_cast<QWidget*>(slider)}) {
        column->addWidget(w);
        auto* gap = new QWidget;
        gap->setFixedHeight(900);  // room to scroll
        column->addWidget(gap);
    }
    scroll->setWidget(inner);
    shown.page.set_root(scroll);
    settle();
    other->setFocus();
    ASSERT_TRUE(wait_until([&] { return other->hasFocus(); }));

    for (QWidget* w : {static_cast<QWidget*>(combo), static_cast<QWidget*>(spin), static_cast<QWidget*>(slider)}) {
        SCOPED_TRACE(w->metaObject()->className());
        scroll->ensureWidgetVisible(w);
        settle();
        const int before = scroll->verticalScrollBar()->value();
        wheel_over(w);
        settle();
        EXPECT_FALSE(w->hasFocus()) << "the wheel gave it the keyboard";
        EXPECT_GT(scroll->verticalScrollBar()->value(), before) << "the page did not scroll";
    }
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(spin->value(), 5);
    EXPECT_EQ(slider->value(), 40);

    // With the keyboard, the wheel changes the drop-down as ever.
    combo->setFocus();
    ASSERT_TRUE(wait_until([&] { return combo->hasFocus(); }));
    wheel_over(combo);
    settle();
    EXPECT_EQ(combo->currentIndex(), 1);
}

namespace {

// A sub-page form: two line fields, a multi-line note, a drop-down last; the save button in the
// footer marked as the form's.
struct Form {
    Shown shown;
    c::SubpageHost* host = nullptr;
    QLineEdit* name = nullptr;
    QLineEdit* phone = nullptr;
    QPlainTextEdit* note = nullptr;
    QComboBox* list = nullptr;
    int saves = 0;

    Form() {
        host = new c::SubpageHost(new QLabel("screen"));
        shown.page.set_root(host);
        name = new QLineEdit;
        name->setObjectName("form.name");
        phone = new QLineEdit;
        phone->setObjectName("form.phone");
        note = new QPlainTextEdit;
        note->setObjectName("form.note");
        list = new QComboBox;
        list->setObjectName("form.list");
        list->addItems({"-", "A"});
        c::open_subpage(host, &shown.page, "Form", [this](const c::SubpageHandle&) {
            auto* save = new QPushButton("Save");
            save->setObjectName("form.save");
            c::mark_form_save(save);
            QObject::connect(save, &QPushButton::clicked, [this] { ++saves; });
            return c::SubpageParts{{name, phone, note, list}, nullptr, {save}, name};
        });
        settle();
    }
};

QString focus_name() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<none>");
}

void key_to_focus(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), k, mods);
    settle(std::chrono::milliseconds(1));
}

}  // namespace

TEST(FormKeys, TabGoesFieldToFieldAndNoKeyboardButtonStandsAlone) {
    Form form;
    ASSERT_TRUE(wait_until([&] { return form.name->hasFocus(); }));
    key_to_focus(Qt::Key_Tab);
    EXPECT_EQ(focus_name(), "form.phone") << "Tab stopped on the name's keyboard button";
    // Tab leaves a multi-line note for the next field instead of typing a Tab into it.
    form.note->setFocus();
    ASSERT_TRUE(wait_until([&] { return form.note->hasFocus(); }));
    key_to_focus(Qt::Key_Tab);
    EXPECT_EQ(focus_name(), "form.list");
    EXPECT_TRUE(form.note->toPlainText().isEmpty());
    form.name->setFocus();
    ASSERT_TRUE(wait_until([&] { return form.name->hasFocus(); }));
    for (QToolButton* b : form.host->findChildren<QToolButton*>()) {
        if (b->objectName().startsWith("keyboard.")) {
            EXPECT_EQ(b->focusPolicy(), Qt::NoFocus) << b->objectName().toStdString();
        }
    }
    // On a wide window the pad is hidden, and so is its toggle: no keyboard button without a field.
    auto* toggle = form.host->findChild<QToolButton*>("keyboard.form_toggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isVisible());
    // A field's own button opens the pad; the toggle then stands above it to hide it.
    QToolButton* field_button = nullptr;
    for (QToolButton* b : form.host->findChildren<QToolButton*>("keyboard.field_button"))
        if (b->parentWidget()->isAncestorOf(form.phone)) field_button = b;
    ASSERT_NE(field_button, nullptr);
    field_button->click();
    settle();
    EXPECT_TRUE(form.host->findChild<QWidget*>("keyboard.form_pad")->isVisible());
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_TRUE(form.phone->hasFocus());
    toggle->click();
    settle();
    EXPECT_FALSE(toggle->isVisible());
}

TEST(FormKeys, CtrlSAnywhereAndEnterInTheLastFieldSaveOnce) {
    Form form;
    ASSERT_TRUE(wait_until([&] { return form.name->hasFocus(); }));
    // Enter in a field that is not the last one does not save (the form's own handlers decide).
    key_to_focus(Qt::Key_Return);
    EXPECT_EQ(form.saves, 0);
    key_to_focus(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(form.saves, 1);
    // Enter in the note is a new line; Ctrl+Enter there saves.
    form.note->setFocus();
    ASSERT_TRUE(wait_until([&] { return form.note->hasFocus(); }));
    key_to_focus(Qt::Key_Return);
    EXPECT_EQ(form.saves, 1);
    EXPECT_EQ(form.note->toPlainText(), "\n");
    key_to_focus(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(form.saves, 2);
    // Enter in the last field, a drop-down.
    form.list->setFocus();
    ASSERT_TRUE(wait_until([&] { return form.list->hasFocus(); }));
    key_to_focus(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(form.saves, 3);
    // Outside the form (its sub-page closed) the keys save nothing.
    form.host->swap_content(new QLineEdit);
    settle();
    form.host->content()->setFocus();
    ASSERT_TRUE(wait_until([&] { return form.host->content()->hasFocus(); }));
    key_to_focus(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(form.saves, 3);
}

// A sub-page that names no field of its own (a list with its buttons) still takes the keyboard
// from the screen behind it: left there, keys would act on controls the page covers.
TEST(SubpageFocus, APageThatNamesNoFieldTakesTheKeyboardOnItsFirstControl) {
    Shown shown;
    auto* screen = new QWidget;
    auto* behind = new QPushButton("behind", screen);
    behind->setObjectName("screen.button");
    (new QVBoxLayout(screen))->addWidget(behind);
    auto* host = new c::SubpageHost(screen);
    shown.page.set_root(host);
    settle();
    behind->setFocus();
    ASSERT_TRUE(wait_until([&] { return behind->hasFocus(); }));
    c::open_subpage(host, &shown.page, "List", [](const c::SubpageHandle&) {
        auto* first = new QPushButton("first");
        first->setObjectName("list.first");
        return c::SubpageParts{{first, new QPushButton("second")}};
    });
    ASSERT_TRUE(wait_until([&] {
        QWidget* f = QApplication::focusWidget();
        return f && host->content() && host->content()->isAncestorOf(f);
    })) << focus_name().toStdString();
    EXPECT_NE(focus_name(), "screen.button");
}

TEST(SetShown, AControlShownBeforeItHasAParentIsNeverAWindow) {
    Shown shown;
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    shown.page.set_root(holder);
    settle();
    tavrin::testing::WindowShows windows(&shown.page);
    auto* strip = new QLabel("strip");
    auto* hidden = new QLabel("hidden");
    c::set_shown(strip, true);
    c::set_shown(hidden, false);
    settle();
    EXPECT_FALSE(strip->isVisible());
    column->addWidget(strip);
    column->addWidget(hidden);
    ASSERT_TRUE(wait_until([&] { return strip->isVisible(); }));
    EXPECT_FALSE(hidden->isVisible());
    // Hidden first, then shown while still loose: it shows once placed.
    auto* late = new QLabel("late");
    c::set_shown(late, false);
    c::set_shown(late, true);
    column->addWidget(late);
    EXPECT_TRUE(wait_until([&] { return late->isVisible(); }));
    // Placed, it shows and hides at once.
    c::set_shown(strip, false);
    EXPECT_FALSE(strip->isVisible());
    const QStringList windows_shown = windows.take();
    EXPECT_TRUE(windows_shown.isEmpty()) << windows_shown.join(", ").toStdString();
}

TEST(FocusRing, ReadsAtThreeToOneInEveryPaletteAndMode) {
    for (const theme::ThemePalette& palette : theme::THEMES) {
        for (const bool dark : {false, true}) {
            theme::apply_palette(palette, dark);
            const theme::Tokens t = theme::tokens();
            SCOPED_TRACE(std::string(palette.id) + (dark ? " dark" : " light"));
            const std::string ring = c::focus_ring(t);
            const std::string on_fill = c::focus_ring_on_fill(t);
            for (std::string_view bg : {t.surface, t.card, t.surface_alt}) {
                EXPECT_GE(theme::contrast_ratio(ring, bg), c::MIN_FOCUS_CONTRAST) << ring << " on " << bg;
                EXPECT_GE(theme::contrast_ratio(on_fill, bg), c::MIN_FOCUS_CONTRAST) << on_fill << " on " << bg;
            }
            // Around a filled control the ring is not the fill.
            EXPECT_GE(theme::contrast_ratio(on_fill, t.primary), 1.5) << on_fill << " on " << t.primary;
            // The app bar's controls are ringed in white on PRIMARY_DARK.
            EXPECT_GE(theme::contrast_ratio("#FFFFFF", t.primary_dark), c::MIN_FOCUS_CONTRAST) << t.primary_dark;
        }
    }
    theme::apply_palette(theme::get_theme("coastal"), false);
}
