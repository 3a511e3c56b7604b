// The customer display: its content for a snapshot, the poll that follows the snapshot file, and
// the real second process of the program, offscreen, following a snapshot the test rewrites.
#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/customer_display_bus.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/views/customer_display_view.hpp"
#include "tavrin/ui/views/pos_view.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/style.hpp"
#include "tavrin/ui/components/widgets.hpp"

#include "tavrin/ui/app_fixture.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace views = tavrin::ui::views;
namespace bus = tavrin::services::customer_display_bus;
using tavrin::testing::AppWindow;
using tavrin::testing::settle;
using tavrin::testing::wait_until;
using tavrin::ui::components::tr_key;

namespace {

bus::DisplayState two_lines() {
    bus::DisplayState s;
    s.shop_name = "Loja Azul";
    s.language = "en";
    s.subtotal_minor = 12000;
    s.tax_minor = 1920;
    s.total_minor = 13920;
    s.lines = {{7, "Rice 1 kg", 2, 4000, 8000, std::nullopt, "2 pcs"},
               {9, "Cheese", 250, 24000, 6000, "/nowhere/deleted.png", ""}};
    return s;
}

QString label(QWidget* root, const char* name) {
    auto* l = root->findChild<QLabel*>(name);
    return l ? l->text() : QString("<none>");
}

void write_raw(const std::string& text) {
    std::ofstream(bus::display_state_path(), std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

TEST(CustomerDisplay, ContentOfASnapshot) {
    tavrin::testing::ScopedDataDir data;
    tavrin::i18n::set_language("pt");
    bus::DisplayState s = two_lines();
    s.focus_product_id = 9;
    std::unique_ptr<QWidget> root(views::build_customer_display_content(s));
    // The snapshot's language wins over the process's.
    EXPECT_EQ(tavrin::i18n::get_language(), "en");
    EXPECT_EQ(label(root.get(), "display.shop"), "Loja Azul");
    EXPECT_EQ(label(root.get(), "display.total"), "MT 139.20");
    EXPECT_EQ(label(root.get(), "display.tax"), "MT 19.20");
    EXPECT_EQ(root->findChild<QLabel*>("display.thank_you"), nullptr);
    auto* rice = root->findChild<QFrame*>("disp-7");
    auto* cheese = root->findChild<QFrame*>("disp-9");
    ASSERT_NE(rice, nullptr);
    ASSERT_NE(cheese, nullptr);
    EXPECT_FALSE(rice->property("focused").toBool());
    EXPECT_TRUE(cheese->property("focused").toBool());
    // The till's label for a counted line; the bare grams for a weighed one without a label.
    EXPECT_EQ(label(rice, "display.line_qty"), QString::fromUtf8("2 pcs \u00d7 MT 40.00"));
    EXPECT_EQ(label(cheese, "display.line_qty"), QString::fromUtf8("250 \u00d7 MT 240.00"));
    EXPECT_NE(cheese->findChild<QWidget*>("display.placeholder"), nullptr);  // its image is gone

    // Thank-you with no lines: the banner above the waiting block.
    bus::DisplayState thanks;
    thanks.thank_you = true;
    std::unique_ptr<QWidget> done(views::build_customer_display_content(thanks));
    EXPECT_EQ(tavrin::i18n::get_language(), "pt");
    EXPECT_EQ(label(done.get(), "display.thank_you"), tr_key("display.thank_you"));
    EXPECT_NE(done->findChild<QWidget*>("display.waiting"), nullptr);
    EXPECT_EQ(label(done.get(), "display.shop"), "TAVRIN");
    EXPECT_EQ(label(done.get(), "display.total"), "MT 0,00");
}

TEST(CustomerDisplay, PollFollowsTheFileAndScrollsToTheFocusedLine) {
    tavrin::testing::ScopedDataDir data;
    std::filesystem::remove(bus::display_state_path());
    views::CustomerDisplayRoot root;
    root.resize(1024, 560);
    root.show();
    settle();
    EXPECT_NE(root.content()->findChild<QWidget*>("display.waiting"), nullptr);
    EXPECT_FALSE(root.poll());  // nothing changed: nothing rebuilt

    write_raw("{not json");
    EXPECT_TRUE(root.poll());
    EXPECT_NE(root.content()->findChild<QWidget*>("display.waiting"), nullptr);

    bus::DisplayState s = two_lines();
    for (int i = 0; i < 12; ++i) s.lines.push_back({100 + i, "Item " + std::to_string(i), 1, 100, 100, {}, ""});
    s.focus_product_id = 111;
    bus::publish_display_state(s);
    EXPECT_TRUE(root.poll());
    EXPECT_FALSE(root.poll());
    auto* area = root.content()->findChild<QScrollArea*>("display.lines");
    ASSERT_NE(area, nullptr);
    // The last card was below the visible area; it is scrolled into view.
    ASSERT_TRUE(wait_until([&] { return area->verticalScrollBar()->value() > 0; }, std::chrono::seconds(2)));
    settle(std::chrono::milliseconds(400));
    auto* card = root.content()->findChild<QWidget*>("disp-111");
    const int top = card->mapTo(area->viewport(), QPoint(0, 0)).y();
    EXPECT_GE(top, 0);
    EXPECT_LE(top + card->height(), area->viewport()->height());

    // In the small window on the till's screen, with the scroll bar shown, every amount is
    // whole and clear of the bar.
    root.resize(426, 394);
    settle();
    ASSERT_TRUE(wait_until([&] { return area->verticalScrollBar()->isVisible(); }));
    QScrollBar* scroll_bar = area->verticalScrollBar();
    const QRect bar(scroll_bar->mapTo(area, QPoint(0, 0)), scroll_bar->size());
    for (auto* amount : root.content()->findChildren<QLabel*>("display.line_total")) {
        const QRect at(amount->mapTo(area, QPoint(0, 0)), amount->size());
        EXPECT_GE(amount->width(), amount->sizeHint().width()) << amount->text().toStdString();
        EXPECT_LE(at.right(), bar.left() - 1) << amount->text().toStdString();
    }
}

// The real program in display mode: a child process, offscreen, watched through its probe file.
TEST(CustomerDisplay, SecondProcessFollowsTheSnapshotAndThanks) {
    const QString program = QCoreApplication::applicationDirPath() + "/../bin/tavrin";
    if (!QFileInfo::exists(program)) GTEST_SKIP() << "program not built";
    AppWindow app;
    ASSERT_NO_FATAL_FAILURE(app.start());  // a configured database in the data directory
    const std::string probe = (app.data().path() / "display_probe.json").string();
    tavrin::testing::ScopedEnv probe_env("TAVRIN_DISPLAY_PROBE", probe);
    auto seen = [&]() -> nlohmann::json {
        std::ifstream in(probe);
        if (!in) return nullptr;
        try {
            return nlohmann::json::parse(in);
        } catch (...) {
            return nullptr;
        }
    };

    bus::DisplayState s = two_lines();
    s.language = "pt";
    bus::publish_display_state(s);
    ASSERT_TRUE(views::open_customer_display_process(program));
    const auto pid = views::running_customer_display_pid();
    ASSERT_TRUE(pid);
    // One at a time: a second request leaves the running one.
    EXPECT_FALSE(views::open_customer_display_process(program));
    EXPECT_EQ(views::running_customer_display_pid(), pid);
    // F9 again: the running one is asked to come forward, and keeps running.
    ASSERT_TRUE(wait_until([&] { return seen().is_object(); }, std::chrono::seconds(20)));  // its loop runs
    EXPECT_TRUE(views::bring_customer_display_forward());
    const auto log = app.data().path() / "logs" / "tavrin.log";
    EXPECT_TRUE(wait_until([&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("Window brought forward on request") != std::string::npos;
    })) << log;
    EXPECT_EQ(views::running_customer_display_pid(), pid);

    ASSERT_TRUE(wait_until([&] { return seen().is_object() && seen()["lines"] == 2; }, std::chrono::seconds(20)))
        << seen().dump();
    EXPECT_EQ(seen()["shop"], "Loja Azul");
    EXPECT_EQ(seen()["total"], "MT 139,20");

    bus::DisplayState thanks;
    thanks.shop_name = "Loja Azul";
    thanks.language = "en";
    thanks.thank_you = true;
    thanks.total_minor = 13920;
    bus::publish_display_state(thanks);
    ASSERT_TRUE(wait_until([&] { return seen().is_object() && seen()["thank_you"] == true; }, std::chrono::seconds(10)))
        << seen().dump();
    EXPECT_EQ(seen()["lines"], 0);
    EXPECT_EQ(seen()["language"], "en");
    EXPECT_EQ(seen()["total"], "MT 139.20");

    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !views::running_customer_display_pid(); }, std::chrono::seconds(10)));
}

// On a machine with one screen the display window opens beside the till: a small window in the
// bottom-left corner, kept above the till (a second F9 shows it again) without taking the
// keyboard, clear of the till's search along the top and of its cart on the right.
TEST(CustomerDisplay, OnOneScreenASmallWindowBesideTheTillThatLeavesItTheKeyboard) {
    tavrin::testing::ScopedDataDir data;
    ASSERT_EQ(QGuiApplication::screens().size(), 1);
    EXPECT_EQ(views::customer_display_screen(), nullptr);
    auto page = std::make_unique<tavrin::ui::components::Page>();
    views::run_customer_display(page.get());
    settle();
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(page->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(page->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(page->isMaximized());
    EXPECT_FALSE(page->isFullScreen());
    const QRect screen_area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect wanted = views::display_window_geometry(screen_area, page->minimumSizeHint());
    EXPECT_EQ(page->size(), wanted.size());
    EXPECT_LE((page->frameGeometry().topLeft() - wanted.topLeft()).manhattanLength(), 8);  // a frame's width
    EXPECT_LE(page->geometry().bottom(), screen_area.bottom() + 8);  // not below the screen
    // Titled in the interface language (it read "Display" on the Portuguese screen).
    EXPECT_EQ(page->windowTitle(), QString::fromUtf8("TAVRIN \u2014 ") + tr_key("display.window_title"));
    EXPECT_FALSE(page->windowTitle().endsWith("Display"));
    EXPECT_FALSE(page->windowIcon().pixmap(32, 32).isNull());  // the program's icon, as the till's window
    // Grown by a longer cart, it moves up to keep its bottom on the screen.
    page->resize(page->width() + 80, page->height() + 160);
    ASSERT_TRUE(tavrin::testing::wait_until([&] { return page->height() >= wanted.height() + 160; }));
    EXPECT_TRUE(tavrin::testing::wait_until([&] { return page->geometry().bottom() <= screen_area.bottom(); }))
        << page->geometry().bottom() << " > " << screen_area.bottom();
    page->set_close_handler({});  // closing would end this process's loop
    page.reset();

    for (const QRect screen : {QRect(0, 0, 1280, 800), QRect(0, 0, 900, 600), QRect(0, 24, 1920, 1056)}) {
        SCOPED_TRACE(screen.width());
        const QRect at = views::display_window_geometry(screen);
        EXPECT_TRUE(screen.contains(at));
        EXPECT_EQ(at.left(), screen.left());
        EXPECT_EQ(at.bottom(), screen.bottom());
        EXPECT_GE(at.top(), screen.top() + screen.height() / 2);  // the search and the chips stay clear
        EXPECT_LE(at.right(), screen.left() + screen.width() * 3 / 5);  // so does the cart
        EXPECT_GE(at.width(), 300);
        // Moved by the cashier: there again, while that place is on the screen.
        const QPoint moved = screen.topLeft() + QPoint(40, 60);
        EXPECT_EQ(views::display_window_geometry(screen, {}, moved), QRect(moved, at.size()));
        EXPECT_EQ(views::display_window_geometry(screen, {}, screen.bottomRight()), at);
        // Content that needs more room than the corner gets it, still on the screen.
        const QRect grown = views::display_window_geometry(screen, QSize(at.width() + 40, at.height() + 60));
        EXPECT_EQ(grown.size(), QSize(at.width() + 40, at.height() + 60));
        EXPECT_TRUE(screen.contains(grown));
    }
}

namespace {

// Every amount label of the display's content keeps its whole text.
void expect_amounts_whole(QWidget* content, const std::string& where) {
    int seen = 0;
    for (const char* name : {"display.line_total", "display.total"}) {
        for (auto* amount : content->findChildren<QLabel*>(name)) {
            if (!amount->isVisibleTo(content)) continue;
            ++seen;
            EXPECT_LE(amount->fontMetrics().horizontalAdvance(amount->text()), amount->contentsRect().width())
                << where << ": " << amount->text().toStdString() << " in " << amount->width();
        }
    }
    EXPECT_GE(seen, 2) << where;
}

QRect global_rect(const QWidget* w) { return {w->mapToGlobal(QPoint(0, 0)), w->size()}; }

}  // namespace

// On one screen the till leaves a strip below its catalogue for the display window, which takes it
// without a frame in its one-strip form: it covers neither the search, the tiles nor any part of
// the cart, and its amounts stay whole down to the smallest width. The strip goes when the till
// gives it up, and the display then shows its full form again, amounts still whole at 320 pixels.
TEST(CustomerDisplay, OnOneScreenItTakesTheStripTheTillLeavesAndCoversNoControl) {
    for (const QSize size : {QSize(1280, 800), QSize(900, 600)}) {
        SCOPED_TRACE(size.width());
        AppWindow app;
        ASSERT_NO_FATAL_FAILURE(app.start());
        app.page()->resize(size);
        app.sign_in("caixa", tavrin::testing::CASHIER_PIN);
        ASSERT_TRUE(wait_until([&] { return app.find("pos") != nullptr; }));
        auto* till = app.find<views::PosView>("pos");
        ASSERT_NE(till, nullptr);
        // The tiles checked below are those of the first page, read off the loop.
        ASSERT_TRUE(wait_until([&] { return !till->catalog_read_in_flight() && !till->shown_product_ids().empty(); }));
        bus::DisplayState s = two_lines();
        s.language = "pt";
        s.total_minor = 1234567;  // MT 12.345,67: the widest total of a shop day
        bus::publish_display_state(s);

        till->leave_display_strip(true);
        ASSERT_TRUE(wait_until([&] { return views::read_display_dock().has_value(); }));
        auto display = std::make_unique<tavrin::ui::components::Page>();
        views::run_customer_display(display.get());
        ASSERT_TRUE(wait_until([&] {
            const auto strip = views::read_display_dock();
            return display->isVisible() && strip && display->geometry() == views::docked_display_geometry(*strip);
        })) << display->geometry().x() << "," << display->geometry().y() << " " << display->width() << "x"
            << display->height();
        EXPECT_TRUE(display->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(display->testAttribute(Qt::WA_ShowWithoutActivating));
        auto* root = display->findChild<views::CustomerDisplayRoot*>();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->content()->objectName(), "display.compact");
        EXPECT_GE(display->width(), views::DISPLAY_STRIP_LEAST_WIDTH);

        const QRect window_at = display->frameGeometry();
        std::vector<const QWidget*> controls;
        for (const char* name : {"pos.search", "pos.chips", "pos.grid", "pos.cart", "pos.cart_actions", "pos.customer",
                                 "pos.totals", "pos.pay_row"}) {
            auto* w = app.find(name);
            ASSERT_NE(w, nullptr) << name;
            controls.push_back(w);
        }
        for (const QWidget* w : controls) {
            EXPECT_FALSE(window_at.intersects(global_rect(w))) << w->objectName().toStdString();
        }
        // Each tile as far as the catalogue's view shows it.
        const QRect tiles_view = global_rect(app.find<QScrollArea>("pos.grid")->viewport());
        int tiles = 0;
        for (auto* tile : app.page()->findChildren<QWidget*>()) {
            if (!tile->objectName().startsWith("pos.tile.") || !tile->isVisible()) continue;
            const QRect shown = global_rect(tile) & tiles_view;
            if (shown.isEmpty()) continue;
            ++tiles;
            EXPECT_FALSE(window_at.intersects(shown)) << tile->objectName().toStdString();
        }
        EXPECT_GE(tiles, 2);
        // The till's message bar shows above the strip, not hidden under the display.
        tavrin::ui::components::snack(app.page(), "Ecr\u00e3 do cliente aberto");
        auto* bar = app.page()->findChild<QLabel*>("snack", Qt::FindDirectChildrenOnly);
        ASSERT_NE(bar, nullptr);
        EXPECT_FALSE(window_at.intersects(global_rect(bar)));
        // The tiles and the cart still have room of their own.
        EXPECT_GE(app.find("pos.grid")->height(), 150);
        EXPECT_GE(app.find("pos.cart")->height(), 80);
        settle();
        expect_amounts_whole(root->content(), "in the strip");
        display->resize(views::DISPLAY_STRIP_LEAST_WIDTH, display->height());
        ASSERT_TRUE(wait_until([&] { return root->content()->width() == views::DISPLAY_STRIP_LEAST_WIDTH; }));
        settle();
        expect_amounts_whole(root->content(), "strip at its least width");

        // The till gives the strip up: the display's full form, whole at the smallest window too.
        s.total_minor = two_lines().total_minor;
        bus::publish_display_state(s);
        till->leave_display_strip(false);
        EXPECT_FALSE(views::read_display_dock().has_value());
        EXPECT_FALSE(app.find("pos.display_strip"));
        EXPECT_TRUE(root->poll());
        EXPECT_EQ(root->content()->objectName(), "display.root");
        // As small as it goes: its total row holds it a little wider than 320, in the narrow form
        // (no pictures) that starts below 420.
        ASSERT_TRUE(wait_until([&] {
            display->resize(320, 394);  // again as the narrow form lowers the least width
            return root->content()->width() == display->width() && display->width() < 420;
        })) << display->width();
        settle();
        expect_amounts_whole(root->content(), "full form at its least width");
        display->set_close_handler({});
    }
}

// Review PNGs of the customer display (a cart with a focused line; the thank-you screen), light
// and dark, in the build's "screenshots" folder.
TEST(Screenshots, CustomerDisplay) {
    tavrin::testing::ScopedDataDir data;
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    for (const char* mode : {"light", "dark"}) {
        tavrin::ui::components::apply_theme(nullptr, "coastal", mode);
        bus::DisplayState s = two_lines();
        s.focus_product_id = 9;
        bus::publish_display_state(s);
        views::CustomerDisplayRoot root;
        root.resize(1024, 768);
        root.show();
        settle(std::chrono::milliseconds(120));
        const QImage cart = root.grab().toImage();
        ASSERT_TRUE(cart.save(QString("%1/customer_display_cart_%2_1024x768.png").arg(dir, mode)));
        // The background is the palette's PRIMARY_DARK, through the kit's display role.
        EXPECT_EQ(cart.pixelColor(4, 4), tavrin::ui::components::color(tavrin::ui::components::tokens().primary_dark));
        // The one-strip form the window takes on the till's own screen, at its widest and least width.
        for (const int width : {views::DISPLAY_STRIP_MOST_WIDTH, views::DISPLAY_STRIP_LEAST_WIDTH}) {
            std::unique_ptr<QWidget> strip(views::build_compact_display_content(s));
            strip->resize(width, views::compact_display_height());
            strip->show();
            settle(std::chrono::milliseconds(60));
            ASSERT_TRUE(strip->grab().save(
                QString("%1/customer_display_strip_%2_%3x%4.png").arg(dir, mode).arg(width).arg(strip->height())));
        }
        bus::DisplayState thanks;
        thanks.shop_name = "Loja Azul";
        thanks.thank_you = true;
        thanks.total_minor = 13920;
        bus::publish_display_state(thanks);
        ASSERT_TRUE(root.poll());
        settle(std::chrono::milliseconds(120));
        ASSERT_TRUE(root.grab().save(QString("%1/customer_display_thanks_%2_1024x768.png").arg(dir, mode)));
    }
    tavrin::ui::components::apply_theme(nullptr, "coastal", "light");
}

// The display shows the till's totals rows: with prices holding the tax and a discount, the
// subtotal before it, the discount taken off, the total, then the tax as included.
TEST(CustomerDisplay, TotalsRowsAddUpToTheTotal) {
    tavrin::testing::ScopedDataDir data;
    bus::DisplayState s = two_lines();
    s.subtotal_minor = 10000;  // without tax, after line discounts
    s.discount_minor = 1500;
    s.tax_minor = 1600;
    s.total_minor = 11600;
    s.tax_inclusive = true;
    std::unique_ptr<QWidget> root(views::build_customer_display_content(s));
    EXPECT_EQ(label(root.get(), "display.subtotal"), "MT 131.00");  // 116.00 + 15.00
    EXPECT_EQ(label(root.get(), "display.discount"), "-MT 15.00");
    EXPECT_EQ(label(root.get(), "display.total"), "MT 116.00");
    EXPECT_EQ(label(root.get(), "display.tax"), "MT 16.00");
    tavrin::i18n::set_language("pt");
}
