// The UI kit offscreen: the on-screen keyboard and the form decoration, sub-pages with their
// handlers, the repaint guard, the responsive row, the date field, the scroll policy, loaders,
// brand fallbacks and the error handling of handlers.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/keyboard.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/ui/components/loader.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/subpage.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include "support_ui/ui_test.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace c = tavrin::ui::components;
using tavrin::testing::settle;
using tavrin::testing::visible_child;

namespace {

void press(QWidget* root, const QString& name) {
    auto* key = root->findChild<QAbstractButton*>(name);
    ASSERT_NE(key, nullptr) << name.toStdString();
    key->click();
    settle(std::chrono::milliseconds(1));
}

struct WidePage {
    c::Page page;
    WidePage(int width = 1280) {
        page.resize(width, 800);
        page.show();
    }
};

}  // namespace

// A switch's knob is drawn inside its track, on or off and at any size: no white pixel of it
// falls outside the track's rounded box.
TEST(Switches, TheKnobIsDrawnInsideTheTrack) {
    for (const QSize size : {QSize(44, 24), QSize(52, 28), QSize(36, 20)}) {
        for (const bool on : {false, true}) {
            SCOPED_TRACE(QString("%1x%2 %3").arg(size.width()).arg(size.height()).arg(on ? "on" : "off").toStdString());
            tavrin::ui::components::Switch toggle;
            toggle.setFixedSize(size);
            toggle.setChecked(on);
            const QRectF track = toggle.track_rect();
            EXPECT_TRUE(track.contains(toggle.knob_rect())) << "knob outside the track";
            QImage image(size, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            toggle.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            int outside = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.alpha() > 200 && c.red() > 240 && c.green() > 240 && c.blue() > 240 &&
                        !track.adjusted(-0.5, -0.5, 0.5, 0.5).contains(QPointF(x + 0.5, y + 0.5)))
                        ++outside;
                }
            EXPECT_EQ(outside, 0);
        }
    }
}

TEST(Keyboard, ShiftStaysOnModeKeyResetsItAndKeysOnlySetText) {
    QLineEdit field;
    int edited = 0;
    int submitted = 0;
    QObject::connect(&field, &QLineEdit::textEdited, [&] { ++edited; });
    QObject::connect(&field, &QLineEdit::returnPressed, [&] { ++submitted; });
    auto target = std::make_shared<c::KeyboardTarget>();
    target->field = &field;
    c::OnscreenKeyboard pad(target);
    press(&pad, "keyboard.shift");
    press(&pad, "keyboard.key.a");
    press(&pad, "keyboard.key.b");
    EXPECT_EQ(field.text(), "AB");
    EXPECT_TRUE(pad.shift());
    press(&pad, "keyboard.mode");
    EXPECT_TRUE(pad.symbols());
    EXPECT_FALSE(pad.shift());
    EXPECT_EQ(pad.findChild<QAbstractButton*>("keyboard.shift"), nullptr);  // no shift among symbols
    press(&pad, "keyboard.key.@");
    press(&pad, "keyboard.key.\\");
    press(&pad, "keyboard.mode");
    press(&pad, "keyboard.key.c");
    press(&pad, "keyboard.space");
    EXPECT_EQ(field.text(), "AB@\\c ");
    press(&pad, "keyboard.backspace");
    press(&pad, "keyboard.backspace");
    EXPECT_EQ(field.text(), "AB@\\");
    press(&pad, "keyboard.clear");
    press(&pad, "keyboard.backspace");  // nothing left to remove
    EXPECT_EQ(field.text(), "");
    EXPECT_EQ(edited, 0);
    EXPECT_EQ(submitted, 0);
    EXPECT_EQ(pad.findChild<QAbstractButton*>("keyboard.done"), nullptr);
    // A target that is no text field makes the keys do nothing.
    QLabel label;
    target->field = &label;
    press(&pad, "keyboard.key.x");
    EXPECT_EQ(field.text(), "");
}

TEST(Keyboard, DoneKeyCallsTheHandlerOnceAndLeavesTheField) {
    QLineEdit field("1234");
    int done = 0;
    auto target = std::make_shared<c::KeyboardTarget>();
    target->field = &field;
    c::OnscreenKeyboard pad(target, [&] { ++done; });
    press(&pad, "keyboard.done");
    EXPECT_EQ(done, 1);
    EXPECT_EQ(field.text(), "1234");
}

TEST(FormKeyboard, WideWindowHidesThePadUntilAFieldButtonRetargetsIt) {
    WidePage wide;
    auto* name = new QLineEdit;
    auto* pin = new QLineEdit;
    QWidget* pin_column = c::password_field_with_keyboard(pin, &wide.page, [] {});
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->addWidget(name);
    column->addWidget(pin_column);
    c::SubpageHost host(new QLabel("screen"));
    host.setParent(&wide.page);
    wide.page.set_root(&host);
    c::open_subpage(&host, &wide.page, "Form", {box});
    settle();
    // One shared pad, hidden on a wide window; the PIN column's own pad is gone.
    EXPECT_EQ(host.findChildren<c::OnscreenKeyboard*>().size(), 1);
    auto* pad_box = host.findChild<QWidget*>("keyboard.form_pad");
    ASSERT_NE(pad_box, nullptr);
    EXPECT_FALSE(pad_box->isVisible());
    EXPECT_EQ(host.findChildren<QToolButton*>("keyboard.field_button").size(), 2);
    // The keys type into the first field until the PIN's button is pressed.
    host.findChild<QToolButton*>("keyboard.form_toggle")->click();
    settle();
    EXPECT_TRUE(pad_box->isVisible());
    press(&host, "keyboard.key.q");
    EXPECT_EQ(name->text(), "q");
    auto buttons = host.findChildren<QToolButton*>("keyboard.field_button");
    QToolButton* pin_button = nullptr;
    for (QToolButton* b : buttons) {
        if (pin_column->isAncestorOf(b)) pin_button = b;
    }
    ASSERT_NE(pin_button, nullptr);
    pin_button->click();
    press(&host, "keyboard.key.7");
    EXPECT_EQ(pin->text(), "7");
    EXPECT_EQ(name->text(), "q");
}

TEST(FormKeyboard, CompactWindowShowsThePadAndFieldsInsideARowAreNotFound) {
    WidePage narrow(600);
    auto* field = new QLineEdit;
    QList<QWidget*> decorated = c::with_form_keyboard({field}, &narrow.page);
    ASSERT_EQ(decorated.size(), 3);  // the field's row, the toggle row, the pad
    EXPECT_TRUE(decorated[2]->property("on").toBool());
    auto* row = new c::ResponsiveRow;
    row->add(new QLineEdit);
    auto* plain = new QLabel("text");
    QList<QWidget*> untouched = c::with_form_keyboard({plain, row}, &narrow.page);
    EXPECT_EQ(untouched, (QList<QWidget*>{plain, row}));
    qDeleteAll(decorated);
    qDeleteAll(untouched);
}

TEST(Subpages, NestedPagesUnwindLikeAStackAndHandlersComeBack) {
    WidePage wide;
    auto* screen = new QLabel("screen");
    auto* host = new c::SubpageHost(screen);
    wide.page.set_root(host);
    int keys = 0;
    wide.page.set_key_handler([&](QKeyEvent*) { return ++keys, true; });
    wide.page.set_resize_handler([] {});
    int closed = 0;
    auto close_outer = c::open_subpage(host, &wide.page, "Outer", {new QLabel("outer body")}, nullptr, {}, [&] { ++closed; });
    EXPECT_FALSE(wide.page.key_handler());
    EXPECT_FALSE(wide.page.resize_handler());
    QWidget* outer = host->content();
    c::open_subpage(host, &wide.page, "Inner", {new QLabel("inner body")});
    settle();
    EXPECT_EQ(visible_child<QLabel>(host, "subpage.title")->text(), "Inner");
    visible_child<QToolButton>(host, "subpage.back")->click();
    settle();
    EXPECT_EQ(host->content(), outer);
    EXPECT_FALSE(wide.page.key_handler());  // still inside the outer page
    visible_child<QToolButton>(host, "subpage.back")->click();
    settle();
    EXPECT_EQ(host->content(), screen);
    EXPECT_TRUE(screen->isVisible());
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(wide.page.key_handler());
    EXPECT_TRUE(wide.page.resize_handler());
    close_outer();  // a second close puts the same things back again
    EXPECT_EQ(host->content(), screen);
    EXPECT_EQ(closed, 2);
}

TEST(Subpages, ConfirmRestoresFirstThenCallsYesAndBackCallsNothing) {
    WidePage wide;
    auto* screen = new QLabel("screen");
    auto* host = new c::SubpageHost(screen);
    wide.page.set_root(host);
    int yes = 0;
    QWidget* content_at_yes = nullptr;
    c::open_confirm_subpage(host, &wide.page, "Delete?", "Really?", [&] {
        ++yes;
        content_at_yes = host->content();
    }, {}, true);
    settle();
    visible_child<QToolButton>(host, "subpage.back")->click();
    settle();
    EXPECT_EQ(yes, 0);
    EXPECT_EQ(host->content(), screen);
    c::open_confirm_subpage(host, &wide.page, "Delete?", "Really?", [&] {
        ++yes;
        content_at_yes = host->content();
    });
    settle();
    visible_child<QPushButton>(host, "subpage.confirm")->click();
    settle();
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(content_at_yes, screen);
}

// Escape is the back arrow of the page shown: nested pages unwind one per press, a page whose
// arrow is off stays, and a confirmation left with Escape calls nothing. The page's named
// control has the keyboard when it opens.
TEST(Subpages, EscapeGoesBackOnePageAndTheFocusControlHasTheKeyboard) {
    WidePage wide;
    wide.page.activateWindow();
    auto* screen = new QLabel("screen");
    auto* host = new c::SubpageHost(screen);
    wide.page.set_root(host);
    int closed = 0;
    c::open_subpage(host, &wide.page, "Outer", {new QLabel("outer")}, nullptr, {}, [&] { ++closed; });
    auto* field = new QLineEdit;
    field->setObjectName("inner.field");
    c::open_subpage(host, &wide.page, "Inner", [&](const c::SubpageHandle&) {
        return c::SubpageParts{{field}, nullptr, {}, field};
    });
    settle();
    EXPECT_EQ(QApplication::focusWidget(), field);
    QTest::keyClick(field, Qt::Key_Escape);
    settle();
    EXPECT_EQ(visible_child<QLabel>(host, "subpage.title")->text(), "Outer");
    visible_child<QToolButton>(host, "subpage.back")->setEnabled(false);
    QTest::keyClick(&wide.page, Qt::Key_Escape);
    settle();
    EXPECT_EQ(visible_child<QLabel>(host, "subpage.title")->text(), "Outer");
    visible_child<QToolButton>(host, "subpage.back")->setEnabled(true);
    QTest::keyClick(&wide.page, Qt::Key_Escape);
    settle();
    EXPECT_EQ(host->content(), screen);
    EXPECT_EQ(closed, 1);

    int yes = 0;
    c::open_confirm_subpage(host, &wide.page, "Delete?", "Really?", [&] { ++yes; });
    settle();
    QTest::keyClick(&wide.page, Qt::Key_Escape);
    settle();
    EXPECT_EQ(host->content(), screen);
    EXPECT_EQ(yes, 0);
}

// A message bar sits above a shown sub-page's footer, not over its button; with no footer it
// keeps to the window's bottom edge.
TEST(Snack, SitsAboveTheFooterOfTheShownSubpage) {
    WidePage wide;
    auto* host = new c::SubpageHost(new QLabel("screen"));
    wide.page.set_root(host);
    auto* confirm = c::button("OK", "form.confirm");
    auto close = c::open_subpage(host, &wide.page, "Form", {new QLabel("body")}, nullptr, {confirm});
    settle();
    c::snack(&wide.page, "A rather long message that wraps onto more than one line of the bar, maybe.", true);
    auto* bar = wide.page.findChild<QLabel*>("snack");
    ASSERT_NE(bar, nullptr);
    const QRect button(confirm->mapTo(&wide.page, QPoint(0, 0)), confirm->size());
    EXPECT_FALSE(bar->geometry().intersects(button));
    EXPECT_LE(bar->geometry().bottom(), button.top());
    close();
    settle();
    c::snack(&wide.page, "Done");
    settle();
    QLabel* again = nullptr;
    for (auto* b : wide.page.findChildren<QLabel*>("snack"))
        if (b->text() == "Done") again = b;
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->geometry().bottom() + 1, wide.page.height() - 24);
    // A page with a footer opened while the bar shows: the bar moves above the footer.
    auto* pay = c::button("Pay", "form.pay");
    c::open_subpage(host, &wide.page, "Pay", {new QLabel("body")}, nullptr, {pay});
    settle();
    EXPECT_LE(again->geometry().bottom(), pay->mapTo(&wide.page, QPoint(0, 0)).y());
}

TEST(RepaintGuard, NestsAndRestoresAfterAnError) {
    c::Page page;
    page.show();
    {
        c::RepaintGuard outer(&page);
        {
            c::RepaintGuard inner(&page);
            EXPECT_TRUE(page.repaint_suppressed());
        }
        EXPECT_TRUE(page.repaint_suppressed());
        EXPECT_FALSE(page.updatesEnabled());
    }
    EXPECT_FALSE(page.repaint_suppressed());
    EXPECT_TRUE(page.updatesEnabled());
    try {
        c::RepaintGuard guard(&page);
        throw std::runtime_error("builder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(page.repaint_suppressed());
    EXPECT_TRUE(page.updatesEnabled());
}

TEST(ResponsiveRow, SizeClassesAndHeaderAndSaleCardSpans) {
    EXPECT_EQ(c::size_class(575), c::SizeClass::xs);
    EXPECT_EQ(c::size_class(576), c::SizeClass::sm);
    EXPECT_EQ(c::size_class(768), c::SizeClass::md);
    EXPECT_EQ(c::size_class(992), c::SizeClass::lg);
    EXPECT_EQ(c::size_class(1200), c::SizeClass::xl);
    auto lines = [](const QList<QRect>& rects) {
        QSet<int> tops;
        for (const QRect& r : rects) tops.insert(r.top());
        return tops.size();
    };
    QList<QWidget*> actions = {new QPushButton("a"), new QPushButton("b"), new QPushButton("c"), new QPushButton("d")};
    std::unique_ptr<c::ResponsiveRow> header(c::responsive_header(new QLabel("Title"), actions));
    EXPECT_EQ(lines(header->cell_rects(500)), 5);  // one line each
    EXPECT_EQ(lines(header->cell_rects(700)), 3);  // title, then actions in pairs
    EXPECT_EQ(lines(header->cell_rects(900)), 2);  // title and... actions four to a row
    std::unique_ptr<c::Card> one(c::sale_action_card("Sale 1", "", {new QPushButton("Refund")}));
    auto* row1 = one->findChild<c::ResponsiveRow*>("sale_action_card.actions");
    EXPECT_EQ(row1->cell_rects(700).front().width(), 700);
    std::unique_ptr<c::Card> two(c::sale_action_card("Sale 2", "sub", {new QPushButton("A"), new QPushButton("B")}));
    auto* row2 = two->findChild<c::ResponsiveRow*>("sale_action_card.actions");
    EXPECT_EQ(lines(row2->cell_rects(700)), 1);
    EXPECT_EQ(lines(row2->cell_rects(500)), 2);
    EXPECT_EQ(two->findChild<QPushButton*>()->minimumHeight(), 40);
}

// A sale card's buttons keep their whole height: the row is as high as the buttons' minimum,
// not their (lower) size hint, so the card does not cut them.
TEST(ResponsiveRow, KitButtonsKeepTheirHeightInASaleCard) {
    for (const c::ButtonSize size : {c::ButtonSize::compact, c::ButtonSize::small, c::ButtonSize::large}) {
        auto* first = c::button("Cash-sale document", "first", c::ButtonRole::outlined, size);
        auto* second = c::button("Print receipt", "second", c::ButtonRole::outlined, size);
        std::unique_ptr<c::Card> card(c::sale_action_card("S-0001", "12:00", {first, second}));
        card->resize(900, card->heightForWidth(900) > 0 ? card->heightForWidth(900) : card->sizeHint().height());
        card->show();
        settle();
        for (QWidget* b : {static_cast<QWidget*>(first), static_cast<QWidget*>(second)}) {
            EXPECT_EQ(b->height(), c::button_height(size));
            EXPECT_TRUE(card->rect().contains(QRect(b->mapTo(card.get(), QPoint(0, 0)), b->size())));
        }
    }
}

// The placeholder spells the layout in the interface language, as the date errors do.
TEST(DateField, ThePlaceholderIsInTheInterfaceLanguage) {
    for (const auto& [lang, want] : {std::pair{"pt", "AAAA-MM-DD"}, std::pair{"en", "YYYY-MM-DD"}}) {
        tavrin::i18n::ScopedLanguage scoped(lang);
        c::DateField field("De");
        EXPECT_EQ(field.findChild<QLineEdit*>("date_field.edit")->placeholderText(), want) << lang;
    }
}

TEST(DateField, PresetPickAndChangeHandler) {
    QStringList changes;
    c::DateField field("Due", "2026-01-05T10:30", "YYYY-MM-DD", [&](const QString& t) { changes << t; });
    ASSERT_TRUE(field.preset().has_value());
    EXPECT_EQ(*field.preset(), QDate(2026, 1, 5));
    field.pick(QDate(2026, 1, 7));
    EXPECT_EQ(field.text(), "2026-01-07");
    EXPECT_EQ(changes, QStringList{"2026-01-07"});
    field.line_edit()->setText("31/12/2026");
    EXPECT_FALSE(field.preset().has_value());
}

TEST(ScrollPolicy, PaddingAndGutterFollowTheMobileFlag) {
    c::set_mobile_scroll(true);
    EXPECT_EQ(c::scroll_gutter(), 0);
    EXPECT_EQ(c::scroll_content_padding(8), QMargins(8, 8, 8, 8));
    c::set_mobile_scroll(false);
    EXPECT_EQ(c::scroll_gutter(), 18);
    EXPECT_EQ(c::scroll_content_padding(8), QMargins(8, 8, 26, 26));
}

TEST(Brand, FallbacksPlatformTestsAndLoaders) {
    // The checkout ships no brand images: every image falls back.
    EXPECT_EQ(c::empty_state_image(140), nullptr);
    std::unique_ptr<QLabel> mark(c::mark_image(72));
    EXPECT_EQ(mark->size(), QSize(72, 72));
    std::unique_ptr<QWidget> splash(c::boot_splash_content());
    EXPECT_EQ(splash->findChild<QLabel*>("splash.name")->text(), "TAVRIN");
    EXPECT_EQ(splash->findChild<QLabel*>("splash.message")->text(), QString::fromUtf8("Loading\u2026"));
    EXPECT_TRUE(c::is_compact_width(719));
    EXPECT_FALSE(c::is_compact_width(720));
    EXPECT_FALSE(c::is_compact_width(0));
    c::Page page;
    EXPECT_FALSE(c::is_mobile_platform(&page));
    EXPECT_TRUE(c::supports_shop_hardware(&page));
    c::RingLoader ring48(Qt::black, 48), ring24(Qt::black, 24);
    EXPECT_EQ(ring48.stroke_width(), 3);
    EXPECT_EQ(ring24.stroke_width(), 2);
    // The loader tint does not follow the palette.
    c::apply_theme(&page, "ember", "dark");
    std::unique_ptr<QWidget> wave(c::piano_wave());
    EXPECT_EQ(static_cast<c::PianoWave*>(wave.get())->tint(), QColor("#1A8A7A"));
    c::apply_theme(&page, "coastal", "light");
}

TEST(Theme, SystemModeFollowsTheDesktopAnswer) {
    c::Page page;
    c::set_platform_dark_override(true);
    c::apply_theme(&page, "coastal", "system");
    EXPECT_TRUE(tavrin::ui::theme::is_dark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#0B1620"));
    c::set_platform_dark_override(false);
    c::apply_theme(&page, std::nullopt, std::nullopt);
    EXPECT_FALSE(tavrin::ui::theme::is_dark());
    c::set_platform_dark_override(std::nullopt);
    c::apply_theme(&page, "coastal", "light");
}

// The style sheet styles the drop-down, so the arrow is drawn only if its image was made: some
// pixel of the drop-down differs from the field's background, light and dark.
TEST(Theme, ComboBoxesShowTheirArrow) {
    c::Page page;
    for (const char* mode : {"light", "dark"}) {
        c::apply_theme(&page, "coastal", mode);
        QComboBox box;
        box.addItem("Imprimir e PDF");
        box.resize(220, 40);
        box.ensurePolished();
        const QImage shot = box.grab().toImage();
        const QColor background = QColor(QString::fromUtf8(tavrin::ui::theme::tokens().card.data(),
                                                           static_cast<int>(tavrin::ui::theme::tokens().card.size())));
        int marked = 0;
        for (int x = shot.width() - 26; x < shot.width() - 6; ++x) {
            for (int y = 8; y < shot.height() - 8; ++y) {
                const QColor px = shot.pixelColor(x * shot.width() / box.width(), y * shot.height() / box.height());
                marked += std::abs(px.lightness() - background.lightness()) > 40;
            }
        }
        EXPECT_GT(marked, 4) << mode;
    }
    c::apply_theme(&page, "coastal", "light");
}

// A window the manager may resize gets its resize handle along the lower edge, drawn in the
// manager's light colours under a dark dialog. The program's dialogs tell the manager they keep
// their size (minimum equal to maximum in the hints of their native window); the toolkit's file
// dialog and a dialog marked "resizable" stay resizable.
TEST(Theme, DialogsKeepTheirSizeSoTheManagerDrawsNoResizeHandle) {
    WidePage wide;
    c::apply_theme(&wide.page, "coastal", "dark");
    const auto make = [&](bool resizable) {
        auto* dialog = new QDialog(&wide.page);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        if (resizable) dialog->setProperty("resizable", true);
        auto* column = new QVBoxLayout(dialog);
        auto* body = new QLabel("Sair do TAVRIN? A aplicação vai fechar.", dialog);
        body->setWordWrap(true);
        column->addWidget(body);
        column->addWidget(new QPushButton("OK", dialog));
        dialog->open();
        return dialog;
    };
    QDialog* fixed = make(false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fixed));
    ASSERT_NE(fixed->windowHandle(), nullptr);
    EXPECT_EQ(fixed->minimumSize(), fixed->maximumSize());
    EXPECT_EQ(fixed->windowHandle()->minimumSize(), fixed->windowHandle()->maximumSize());
    EXPECT_EQ(fixed->size(), fixed->minimumSize());
    EXPECT_GT(fixed->width(), 0);
    fixed->close();

    QDialog* free = make(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(free));
    EXPECT_NE(free->minimumSize(), free->maximumSize());
    free->close();

    auto* files = new QFileDialog(&wide.page);
    files->setOption(QFileDialog::DontUseNativeDialog, true);
    files->setAttribute(Qt::WA_DeleteOnClose);
    files->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(files));
    EXPECT_NE(files->minimumSize(), files->maximumSize());
    files->close();
    c::apply_theme(&wide.page, "coastal", "light");
}

TEST(Handlers, AnErrorIsCaughtAndShownAsTheCommonError) {
    WidePage wide;
    auto handler = c::guarded(&wide.page, [] { throw std::runtime_error("boom"); });
    EXPECT_NO_THROW(handler());
    auto* bar = wide.page.findChild<QLabel*>("snack");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->textFormat(), Qt::PlainText);
    EXPECT_TRUE(bar->property("error").toBool());
    EXPECT_EQ(bar->text(), c::tr_key("common.error"));
}

TEST(Labels, DataLabelsArePlainTextAndTipsEscaped) {
    std::unique_ptr<QLabel> label(c::plain_label("<b>Caf\u00e9</b>"));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QWidget w;
    c::set_tip(&w, "<img src=x>");
    EXPECT_EQ(w.toolTip(), "&lt;img src=x&gt;");
}

TEST(KeyDispatcher, FunctionKeysReachTheShownScreenOnlyAndNotBehindASubpage) {
    WidePage wide;
    auto* field = new QLineEdit;
    auto* host = new c::SubpageHost(field);
    wide.page.set_root(host);
    settle();
    field->setFocus();
    QList<int> seen;
    wide.page.set_key_handler([&](QKeyEvent* e) {
        seen << e->key();
        return true;
    });
    QTest::keyClick(field, Qt::Key_F2);
    QTest::keyClick(field, Qt::Key_A);  // plain typing goes to the field
    EXPECT_EQ(seen, QList<int>{Qt::Key_F2});
    EXPECT_EQ(field->text(), "a");
    auto close = c::open_subpage(host, &wide.page, "Form", {new QLabel("body")});
    settle();
    QTest::keyClick(&wide.page, Qt::Key_F2);
    EXPECT_EQ(seen.size(), 1);
    close();
    settle();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_F3);
    EXPECT_EQ(seen, (QList<int>{Qt::Key_F2, Qt::Key_F3}));
}

namespace {

// The colour drawn at a point of a widget, as the screen shows it.
QColor drawn_at(QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); }

}  // namespace

// Every button and label role takes its colours from the tokens of the palette applied, light
// and dark: the text colour through the widget's palette, a filled button's face as drawn.
TEST(KitRoles, ButtonsAndLabelsFollowThePaletteTokens) {
    for (const auto& [theme, mode] : {std::pair{"coastal", "light"}, std::pair{"graphite", "dark"}}) {
        SCOPED_TRACE(std::string(theme) + " " + mode);
        c::apply_theme(nullptr, theme, mode);
        const tavrin::ui::theme::Tokens t = c::tokens();
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        const struct {
            c::ButtonRole role;
            std::string_view face;  // empty: drawn on the surface behind it
            std::string_view ink;
        } buttons[] = {
            {c::ButtonRole::primary, t.primary, t.on_primary}, {c::ButtonRole::danger, t.danger, t.on_danger},
            {c::ButtonRole::success, t.success, t.on_success}, {c::ButtonRole::secondary, {}, t.primary},
            {c::ButtonRole::outlined, {}, t.primary},          {c::ButtonRole::text, {}, t.primary}};
        const struct {
            c::LabelRole role;
            std::string_view ink;
        } labels[] = {{c::LabelRole::title, t.ink},    {c::LabelRole::caption, t.muted}, {c::LabelRole::muted, t.muted},
                      {c::LabelRole::money, t.ink},    {c::LabelRole::hint, t.muted},    {c::LabelRole::strong, t.ink},
                      {c::LabelRole::error, t.danger}, {c::LabelRole::alert, t.danger}, {c::LabelRole::price, t.primary},
                      {c::LabelRole::accent, t.primary}, {c::LabelRole::total, t.ink},  {c::LabelRole::heading, t.ink},
                      {c::LabelRole::body, t.ink},       {c::LabelRole::figure, t.ink}, {c::LabelRole::tag, t.muted}};
        std::vector<QPushButton*> made;
        for (const auto& b : buttons) {
            made.push_back(c::button("Go", {}, b.role, c::ButtonSize::large));
            column->addWidget(made.back());
        }
        std::vector<QLabel*> texts;
        for (const auto& l : labels) {
            texts.push_back(c::role_label("Text", l.role));
            column->addWidget(texts.back());
        }
        host.show();
        settle();
        for (std::size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(std::string(c::role_name(buttons[i].role)));
            EXPECT_GE(made[i]->height(), 48);
            EXPECT_EQ(made[i]->palette().color(QPalette::ButtonText), c::color(buttons[i].ink));
            if (!buttons[i].face.empty()) {
                EXPECT_EQ(drawn_at(made[i], {6, made[i]->height() / 2}), c::color(buttons[i].face));
            }
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(std::string(c::role_name(labels[i].role)));
            EXPECT_EQ(texts[i]->palette().color(QPalette::WindowText), c::color(labels[i].ink));
        }
        // A badge takes its tone's colour; a tone given later restyles a label at once.
        auto* badge = c::role_label("Paid", c::LabelRole::badge);
        column->addWidget(badge);
        c::set_tone(badge, c::Tone::success);
        EXPECT_EQ(badge->palette().color(QPalette::WindowText), c::color(t.success));
        auto* toned = c::role_label("-22 %", c::LabelRole::body);
        column->addWidget(toned);
        c::set_tone(toned, c::Tone::danger);
        EXPECT_EQ(toned->palette().color(QPalette::WindowText), c::color(t.danger));
        // A role given later restyles the widget at once.
        c::set_role(texts[0], "error");
        EXPECT_EQ(texts[0]->palette().color(QPalette::WindowText), c::color(t.danger));
    }
    c::apply_theme(nullptr, "coastal", "light");
}

// Every placeholder of the application style sheet has its colour: arg() fills the lowest numbers
// first, so one without its argument shifts every colour after it (and Qt warns).
TEST(KitRoles, TheStyleSheetFillsEveryPlaceholder) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler before =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
    c::apply_theme(nullptr, "graphite", "dark");
    qInstallMessageHandler(before);
    for (const QString& w : warnings) EXPECT_FALSE(w.contains("QString::arg")) << w.left(200).toStdString();
    EXPECT_FALSE(qApp->styleSheet().contains(QRegularExpression("%[0-9]")));
    c::apply_theme(nullptr, "coastal", "light");
}

namespace {

// A drop-down's list shows its entries whole: every one of a short list with no scrolling, a
// long one a screenful of whole rows at least as many as it may show.
TEST(DropDowns, TheListShowsItsEntriesAtFullHeight) {
    for (const int entries : {3, 8, 30}) {
        SCOPED_TRACE(entries);
        WidePage wide;
        c::apply_theme(&wide.page);  // the program's style sheet, which draws the drop-downs
        wide.page.activateWindow();
        auto* box = new QComboBox;
        for (int i = 0; i < entries; ++i) box->addItem(QString("Entrada %1").arg(i + 1));
        auto* holder = new QWidget;
        auto* col = new QVBoxLayout(holder);
        col->addWidget(box);
        col->addStretch(1);
        wide.page.set_root(holder);
        box->setCurrentIndex(entries / 2);
        settle();
        box->showPopup();
        QAbstractItemView* view = box->view();
        ASSERT_TRUE(tavrin::testing::wait_until([&] { return view->isVisible(); }));
        settle();
        const int row = view->sizeHintForRow(0);
        ASSERT_GT(row, 0);
        const int shown = std::min(entries, box->maxVisibleItems());
        EXPECT_GE(view->viewport()->height(), shown * row) << "rows of " << row << " px in " << view->viewport()->height();
        box->hidePopup();
    }
}

}  // namespace
