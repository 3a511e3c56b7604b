// Three small charts of the dashboard, painted with QPainter on the palette's tokens (no chart
// library): an area line of a daily series, horizontal bars of a ranking, and a donut of shares
// with its legend. They take plain numbers and, where values are shown, texts the caller has
// formatted; with nothing above zero to draw each is the one empty panel instead.
//
// The measures are fixed here, and the geometry functions below are what the painters draw,
// so a test can hold the picture to them.
#pragma once

#include <QPointF>
#include <QString>
#include <QWidget>

#include <vector>

namespace tavrin::ui::components {

// A bar or a donut slice: its label, its value and the value's formatted text.
struct ChartItem {
    QString label;
    double value = 0;
    QString formatted;
};

// The empty panel ("charts.empty"): the empty-state image 72 high, or a line-chart icon, over
// "dashboard.empty_charts", centred in a container 180 high.
QWidget* chart_empty_panel(QWidget* parent = nullptr);

// The area line chart ("charts.area") of a daily series, the canvas `height` high and as wide as
// it is given; the empty panel when there is no value or none above 0.
QWidget* area_line_chart(const std::vector<QString>& labels, const std::vector<double>& values, int height = 200,
                         QWidget* parent = nullptr);

// A column of bars ("charts.bars"), each "charts.bar.<i>": the label and the formatted value over
// a 10-pixel bar filled to value / max (at least 0.04) in the chart colour of its index.
QWidget* horizontal_bar_chart(const std::vector<ChartItem>& items, QWidget* parent = nullptr);

// The donut ("charts.donut"): a ring of `size` with the slices clockwise from the top, the
// first slice's share at its centre, and a legend ("charts.legend.<i>") beside it.
QWidget* donut_chart(const std::vector<ChartItem>& slices, int size = 160, QWidget* parent = nullptr);

// ---- Geometry ----

// True when a chart of these values has something to draw (some value above 0).
bool chart_has_data(const std::vector<double>& values);

struct AreaLabel {
    QString text;
    QPointF at;  // the top-left corner of the text
};

struct AreaGeometry {
    double plot_width = 0;   // w
    double plot_height = 0;  // h
    std::vector<double> grid_y;
    std::vector<QPointF> points;
    std::vector<AreaLabel> labels;
};

// The shapes of the area chart on a canvas `width` wide (400 when not above 0) and `height` high.
AreaGeometry area_geometry(const std::vector<QString>& labels, const std::vector<double>& values, int width,
                           int height = 200);

// The filled fraction of a bar: value / max held between 0.04 and 1 (max 1 when it is 0).
double bar_fraction(double value, double max);

// The clockwise sweep of each slice in degrees from the top (360 x value / total).
std::vector<double> donut_sweeps(const std::vector<ChartItem>& slices);
// The centre text: the first slice's share as a whole percentage with "%".
QString donut_centre_text(const std::vector<ChartItem>& slices);

}  // namespace tavrin::ui::components
