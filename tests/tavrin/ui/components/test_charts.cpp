// The dashboard's charts rendered into images: the area chart's grid, points, fill and labels,
// the bars' fractions with their floor, the donut's slices from the top and its centre share,
// and the one empty panel for inputs with nothing above zero.
#include "tavrin/ui/components/charts.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/core/theme.hpp"

#include "support_ui/ui_test.hpp"

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace c = tavrin::ui::components;
namespace theme = tavrin::ui::theme;
using tavrin::testing::settle;

namespace {

// The widget as laid out, painted over the card colour, children only.
QImage snapshot(QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32);
    image.fill(c::color(c::tokens().card));
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The top-level widget laid out at `size`, then its snapshot.
QImage rendered(QWidget* w, QSize size) {
    w->resize(size);
    w->show();
    settle();
    return snapshot(w);
}

::testing::AssertionResult near(const QImage& image, QPointF at, const QColor& want, int tolerance = 10) {
    const QColor got = image.pixelColor(static_cast<int>(at.x()), static_cast<int>(at.y()));
    if (std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
        std::abs(got.blue() - want.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "at (" << at.x() << ", " << at.y() << ") " << got.name().toStdString()
                                         << ", want " << want.name().toStdString();
}

QColor over(const QColor& top, int alpha, const QColor& under) {
    auto mix = [&](int a, int b) { return (a * alpha + b * (255 - alpha)) / 255; };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

std::vector<QString> days(int n) {
    std::vector<QString> out;
    for (int i = 1; i <= n; ++i) out.push_back(QString("2026-03-%1").arg(i, 2, 10, QChar('0')));
    return out;
}

TEST(Charts, NothingAboveZeroGivesTheEmptyPanel) {
    const std::vector<c::ChartItem> zeros{{"Cash", 0, "0,00"}, {"Card", 0, "0,00"}};
    std::unique_ptr<QWidget> made[] = {
        std::unique_ptr<QWidget>(c::area_line_chart(days(7), std::vector<double>(7, 0.0))),
        std::unique_ptr<QWidget>(c::area_line_chart({}, {})),
        std::unique_ptr<QWidget>(c::horizontal_bar_chart({})),
        std::unique_ptr<QWidget>(c::horizontal_bar_chart(zeros)),
        std::unique_ptr<QWidget>(c::donut_chart(zeros)),
    };
    for (const auto& w : made) {
        EXPECT_EQ(w->objectName(), "charts.empty");
        EXPECT_EQ(w->height() == 180 || w->minimumHeight() == 180, true);
        auto* text = w->findChild<QLabel*>("charts.empty_text");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), c::tr_key("dashboard.empty_charts"));
    }
}

// One sale among seven days: the line lies on the bottom and rises to the top grid line there.
TEST(Charts, AreaChartOfOneBusyDay) {
    const std::vector<double> values{0, 0, 0, 5, 0, 0, 0};
    const c::AreaGeometry g = c::area_geometry(days(7), values, 400);
    EXPECT_EQ(g.plot_width, 384);
    EXPECT_EQ(g.plot_height, 160);
    ASSERT_EQ(g.grid_y.size(), 4u);
    EXPECT_NEAR(g.grid_y[1], 12 + 160.0 / 3, 1e-9);
    EXPECT_EQ(g.grid_y[3], 172);
    ASSERT_EQ(g.points.size(), 7u);
    EXPECT_EQ(g.points[0], QPointF(8, 172));
    EXPECT_EQ(g.points[3], QPointF(200, 12));
    EXPECT_EQ(g.points[6], QPointF(392, 172));
    // Every day labelled as month-day; the first held inside the canvas.
    ASSERT_EQ(g.labels.size(), 7u);
    EXPECT_EQ(g.labels[0].text, "03-01");
    EXPECT_EQ(g.labels[0].at, QPointF(0, 178));
    EXPECT_EQ(g.labels[1].at, QPointF(72 - 14, 178));

    std::unique_ptr<QWidget> chart(c::area_line_chart(days(7), values));
    ASSERT_EQ(chart->objectName(), "charts.area");
    const QImage image = rendered(chart.get(), QSize(400, 200));
    const theme::Tokens t = c::tokens();
    const QColor card = c::color(t.card);
    EXPECT_TRUE(near(image, {40, 65}, c::color(t.surface_alt)));          // a grid line
    EXPECT_TRUE(near(image, {200, 12}, c::color(t.primary)));             // the top point's dot
    EXPECT_TRUE(near(image, {72, 172}, c::color(t.primary)));             // a zero day on the bottom
    EXPECT_TRUE(near(image, {200, 120}, over(c::color(t.primary), 0x33, card)));  // under the peak
    EXPECT_TRUE(near(image, {100, 40}, card));                            // above the line
}

TEST(Charts, AreaChartGeometryFollowsTheWidthAndTheDays) {
    // Thirty days: labels at the points 0, 5, ..., 25; the last day has none.
    const c::AreaGeometry month = c::area_geometry(days(30), std::vector<double>(30, 2.0), 600, 240);
    ASSERT_EQ(month.labels.size(), 6u);
    EXPECT_EQ(month.labels[1].at.x(), month.points[5].x() - 14);
    EXPECT_EQ(month.labels[5].text, "03-26");
    EXPECT_EQ(month.plot_height, 200);
    EXPECT_EQ(month.points[29].x(), 8 + 584);
    // A single value stands at the left edge; a narrow canvas keeps a plot of 40; no width
    // reads as the first width of 400; short labels show whole.
    EXPECT_EQ(c::area_geometry({"x"}, {3}, 400).points[0], QPointF(8, 12));
    EXPECT_EQ(c::area_geometry({"a", "b"}, {1, 2}, 20).plot_width, 40);
    EXPECT_EQ(c::area_geometry({"a", "b"}, {1, 2}, 0).plot_width, 384);
    EXPECT_EQ(c::area_geometry({"Mon", "Tue"}, {1, 2}, 400).labels[1].text, "Tue");
}

TEST(Charts, BarsFillToTheirShareWithAFloor) {
    struct Case {
        double value, max, fraction;
    };
    for (const Case& k : {Case{100, 100, 1}, Case{1, 100, 0.04}, Case{0, 100, 0.04}, Case{50, 100, 0.5},
                          Case{5, 0, 1}}) {
        EXPECT_DOUBLE_EQ(c::bar_fraction(k.value, k.max), k.fraction) << k.value << " of " << k.max;
    }
    std::unique_ptr<QWidget> chart(c::horizontal_bar_chart({{"Drinks", 100, "100,00"}, {"Bread", 1, "1,00"}}));
    ASSERT_EQ(chart->objectName(), "charts.bars");
    rendered(chart.get(), QSize(300, 120));
    const QList<QWidget*> tracks = chart->findChildren<QWidget*>("charts.bar_track");
    ASSERT_EQ(tracks.size(), 2);
    const theme::Tokens t = c::tokens();
    const int width = tracks[1]->width();
    const QImage first = snapshot(tracks[0]);
    const QImage second = snapshot(tracks[1]);
    EXPECT_TRUE(near(first, {width - 8.0, 5}, c::color(theme::chart_color(0))));
    EXPECT_TRUE(near(second, {width * 0.04 / 2, 5}, c::color(theme::chart_color(1))));
    EXPECT_TRUE(near(second, {width * 0.04 + 4, 5}, c::color(t.surface_alt)));
    auto* value = chart->findChild<QWidget*>("charts.bar.1")->findChild<QLabel*>("charts.bar_value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->text(), "1,00");
}

// Slices 3 and 1: three quarters in the first colour clockwise from the top, then the second.
TEST(Charts, DonutSlicesRunClockwiseFromTheTop) {
    const std::vector<c::ChartItem> slices{{"Cash", 3, "3,00"}, {"Card", 1, "1,00"}};
    EXPECT_EQ(c::donut_sweeps(slices), (std::vector<double>{270, 90}));
    EXPECT_EQ(c::donut_centre_text(slices), "75%");
    EXPECT_EQ(c::donut_centre_text({{"a", 2, ""}, {"b", 1, ""}}), "67%");

    std::unique_ptr<QWidget> chart(c::donut_chart(slices));
    ASSERT_EQ(chart->objectName(), "charts.donut");
    rendered(chart.get(), QSize(400, 160));
    QWidget* canvas = chart->findChild<QWidget*>("charts.donut_canvas");
    ASSERT_NE(canvas, nullptr);
    const QImage image = snapshot(canvas);
    const double r = 0.34 * 160;
    auto on_ring = [&](double degrees) {
        const double a = degrees * M_PI / 180;
        return QPointF(80 + r * std::sin(a), 80 - r * std::cos(a));
    };
    struct Case {
        double degrees;
        long colour;
    };
    for (const Case& k : {Case{10, 0}, Case{90, 0}, Case{180, 0}, Case{262, 0}, Case{278, 1}, Case{350, 1}}) {
        EXPECT_TRUE(near(image, on_ring(k.degrees), c::color(theme::chart_color(k.colour)))) << k.degrees;
    }
    const theme::Tokens t = c::tokens();
    EXPECT_TRUE(near(image, {80, 100}, c::color(t.card)));  // the disc at the centre
    EXPECT_TRUE(near(image, {80, 4}, c::color(t.card)));    // outside the ring
    for (int i = 0; i < 2; ++i) {
        auto* row = chart->findChild<QWidget*>(QString("charts.legend.%1").arg(i));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChild<QLabel*>("charts.legend_value")->text(), slices[static_cast<std::size_t>(i)].formatted);
    }
}

}  // namespace
