/*
 * Builds each chart in two steps: free functions turn numbers into coordinates, fractions or
 * angles, and small widgets paint the results in the theme's colours. The public builders first
 * ask chart_has_data and return the empty panel when it says no, so the painting widgets are
 * created only for data with a value above zero. The area canvas keeps its geometry and works it
 * out again on resize, while the donut computes its sweeps at each paint. Bars, slices and legend
 * rows take their colour from their index, which ties a legend row to its slice.
 */
#include "tavrin/ui/components/charts.hpp"

#include "tavrin/ui/components/brand.hpp"
#include "tavrin/ui/components/icons.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/core/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavrin::ui::components {

namespace {

// Area chart margins inside the canvas.
constexpr double LEFT = 8;
constexpr double RIGHT = 8;
constexpr double TOP = 12;
// Leaves room for the day labels: they start 22 above the canvas edge, which is 6 below the plot's
// bottom line.
constexpr double BOTTOM = 28;
// Used as the width until a resize event brings the real one, and as the preferred width.
constexpr int FIRST_WIDTH = 400;

// A text of one of the charts' roles (the application style sheet gives colour and size).
QLabel* styled_label(const QString& text, const char* role, QWidget* parent, const QString& name = {}) {
    QLabel* label = plain_label(text, parent, name);
    label->setProperty("role", role);
    return label;
}

// One line of text that takes the width it is given and cuts itself with an ellipsis.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
        setTextFormat(Qt::PlainText);
        setProperty("role", "chart_name");
        // Ignored keeps the text's own width out of the layout's sums, so a long name shrinks
        // instead of pushing the value beside it out of the row.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(0);
        setText(full_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cuts from full_ and not from the shown text, so a label that was narrowed gets its
        // letters back when it widens.
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width()));
        if (shown != text()) setText(shown);
    }

private:
    QString full_;
};

// Keeps the whole series, because the shapes have to be worked out again for each new width; the
// height stays what the constructor was given.
class AreaCanvas : public QWidget {
public:
    AreaCanvas(std::vector<QString> labels, std::vector<double> values, int height, QWidget* parent)
        : QWidget(parent), labels_(std::move(labels)), values_(std::move(values)), height_(height) {
        setObjectName("charts.area_canvas");
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Filled here already, so shapes() has an answer before the first resize event.
        geometry_ = area_geometry(labels_, values_, FIRST_WIDTH, height_);
    }
    QSize sizeHint() const override { return {FIRST_WIDTH, height_}; }
    const AreaGeometry& shapes() const { return geometry_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        geometry_ = area_geometry(labels_, values_, event->size().width(), height_);
        update();
    }

    void paintEvent(QPaintEvent*) override {
        const theme::Tokens t = tokens();
        const AreaGeometry& g = geometry_;
        QPainter p(this);
        // Grid lines crisp on whole pixels; the series smooth.
        p.setPen(QPen(color(t.surface_alt), 1));
        for (double y : g.grid_y) p.drawLine(QPointF(LEFT, std::floor(y)), QPointF(LEFT + g.plot_width, std::floor(y)));
        p.setRenderHint(QPainter::Antialiasing);
        // The grid is drawn by now; front() and back() below need at least one point.
        if (g.points.empty()) return;
        const double bottom = TOP + g.plot_height;
        QPainterPath area(g.points.front());
        for (std::size_t i = 1; i < g.points.size(); ++i) area.lineTo(g.points[i]);
        // Drops from the last point to the bottom line and runs back under the first, which closes
        // the series into a shape that can be filled.
        area.lineTo(g.points.back().x(), bottom);
        area.lineTo(g.points.front().x(), bottom);
        area.closeSubpath();
        QColor fill = color(t.primary);
        // 0x33 is 51 of 255, a fifth of full opacity, so the grid lines drawn before still show
        // through.
        fill.setAlpha(0x33);
        p.fillPath(area, fill);
        QPainterPath line(g.points.front());
        for (std::size_t i = 1; i < g.points.size(); ++i) line.lineTo(g.points[i]);
        p.setPen(QPen(color(t.primary), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(line);
        p.setPen(Qt::NoPen);
        p.setBrush(color(t.primary));
        for (const QPointF& pt : g.points) p.drawEllipse(pt, 3.5, 3.5);
        QFont font = p.font();
        font.setPixelSize(10);
        p.setFont(font);
        p.setPen(color(t.muted));
        const int line_height = QFontMetrics(font).height();
        for (const AreaLabel& l : g.labels) {
            // Two spare pixels of room for the text. On a canvas 400 wide a last point at 392 puts
            // its label at 378; a text measured at 30 needs 32, so the label moves left to 368.
            const double text_width = QFontMetrics(font).horizontalAdvance(l.text) + 2;
            // The last day's label stays inside the canvas as the first one does.
            const QPointF at(std::min(l.at.x(), std::max(0.0, width() - text_width)), l.at.y());
            p.drawText(QRectF(at, QSizeF(text_width, line_height)), Qt::AlignLeft | Qt::AlignTop, l.text);
        }
    }

private:
    std::vector<QString> labels_;
    std::vector<double> values_;
    int height_;
    AreaGeometry geometry_;
};

// A rounded track with its filled part painted over it. fill_ is a view that copies no text, so
// the colour string must outlive the widget.
class BarTrack : public QWidget {
public:
    BarTrack(double fraction, std::string_view fill, QWidget* parent) : QWidget(parent), fraction_(fraction), fill_(fill) {
        setFixedHeight(10);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color(tokens().surface_alt));
        p.drawRoundedRect(QRectF(rect()), 5, 5);
        p.setBrush(color(fill_));
        // The fill follows the width at each paint: a track 200 wide at the smallest fraction,
        // 0.04, still shows 8 pixels.
        p.drawRoundedRect(QRectF(0, 0, width() * fraction_, height()), 5, 5);
    }

private:
    double fraction_;
    std::string_view fill_;
};

// Draws the ring as thick arcs along a circle. At size 160 the circle has radius 54.4 and the pen
// is 25.6 wide, so the ring runs from 41.6 to 67.2 and stays inside the half-width of 80.
class DonutCanvas : public QWidget {
public:
    DonutCanvas(std::vector<ChartItem> slices, int size, QWidget* parent)
        : QWidget(parent), slices_(std::move(slices)), size_(size) {
        setObjectName("charts.donut_canvas");
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const theme::Tokens t = tokens();
        const double s = size_;
        const double c = s / 2;
        const double r = 0.34 * s;
        const double k = 0.16 * s;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF ring(c - r, c - r, 2 * r, 2 * r);
        // Qt counts angles anticlockwise from three o'clock in sixteenths of a degree.
        double start = 90;
        const std::vector<double> sweeps = donut_sweeps(slices_);
        for (std::size_t i = 0; i < sweeps.size(); ++i) {
            // Flat caps end at the slice's own angle; round or square ones would reach over the
            // neighbour.
            p.setPen(QPen(color(theme::chart_color(static_cast<long>(i))), k, Qt::SolidLine, Qt::FlatCap));
            // The negative span turns clockwise. start stays an unrounded double, so the rounding
            // to sixteenths does not add up from slice to slice. A first sweep of 90 gives start
            // 1440 and span -1440, and the next slice begins at 0, three o'clock.
            p.drawArc(ring, static_cast<int>(std::lround(start * 16)), -static_cast<int>(std::lround(sweeps[i] * 16)));
            start -= sweeps[i];
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color(t.card));
        // Two pixels short of the ring's inner edge, 39.6 at size 160, so the disc does not eat
        // into the arcs.
        const double hole = r - k / 2 - 2;
        p.drawEllipse(QPointF(c, c), hole, hole);
        QFont font = p.font();
        font.setPixelSize(13);
        font.setBold(true);
        p.setFont(font);
        p.setPen(color(t.ink));
        const QString text = donut_centre_text(slices_);
        // The text begins at a fixed offset from the centre, and its rectangle grows to the right
        // with the text.
        p.drawText(QRectF(c - 16, c - 8, QFontMetrics(font).horizontalAdvance(text) + 2, QFontMetrics(font).height()),
                   Qt::AlignLeft | Qt::AlignTop, text);
    }

private:
    std::vector<ChartItem> slices_;
    int size_;
};

// A series' colour, painted: it is the series', not the palette's.
class Swatch : public QWidget {
public:
    Swatch(std::string_view hex, QWidget* parent) : QWidget(parent), fill_(color(hex)) { setFixedSize(10, 10); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawRoundedRect(QRectF(rect()), 2, 2);
    }

private:
    QColor fill_;
};

QWidget* swatch(std::string_view hex, QWidget* parent) { return new Swatch(hex, parent); }

std::vector<double> values_of(const std::vector<ChartItem>& items) {
    std::vector<double> out;
    out.reserve(items.size());
    for (const ChartItem& i : items) out.push_back(i.value);
    return out;
}

}  // namespace

// One value above zero is enough, and an empty list gives false. The builders rely on this to know
// that the list they go on with is not empty.
bool chart_has_data(const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v > 0; });
}

QWidget* chart_empty_panel(QWidget* parent) {
    auto* panel = new QWidget(parent);
    panel->setObjectName("charts.empty");
    panel->setFixedHeight(180);
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    col->addStretch(1);
    QWidget* picture = empty_state_image(72, panel);
    // The icon stands in when there is no picture, since the layout below needs a widget.
    if (!picture) picture = icon_label("show_chart", tokens().muted, 40, panel);
    col->addWidget(picture, 0, Qt::AlignHCenter);
    QLabel* text = styled_label(tr_key("dashboard.empty_charts"), "chart_note", panel, "charts.empty_text");
    text->setAlignment(Qt::AlignHCenter);
    col->addWidget(text, 0, Qt::AlignHCenter);
    col->addStretch(1);
    return panel;
}

// At 400 by 200 the plot is 384 wide and 160 high, with grid lines at 12, 65.3, 118.7 and 172.
// Values 5 and 10 give the points (8, 92) and (392, 12): the largest value touches the top line,
// and zero lies on the bottom one.
AreaGeometry area_geometry(const std::vector<QString>& labels, const std::vector<double>& values, int width,
                           int height) {
    AreaGeometry g;
    const double canvas = width > 0 ? width : FIRST_WIDTH;
    // A canvas narrower than its margins would leave a plot of negative width, so the plot is held
    // at 40 even where that runs past the canvas.
    g.plot_width = std::max(canvas - LEFT - RIGHT, 40.0);
    g.plot_height = height - TOP - BOTTOM;
    for (int i = 0; i <= 3; ++i) g.grid_y.push_back(TOP + g.plot_height * i / 3);
    const std::size_t n = values.size();
    double m = 0;
    for (double v : values) m = std::max(m, v);
    // Keeps the division below valid; a series of zeros then lies along the bottom line.
    if (m == 0) m = 1;
    // Counts the spaces between points, at least one, so a single value divides by 1 and lands at
    // the left margin.
    const double gaps = static_cast<double>(std::max<std::size_t>(n, 2) - 1);
    for (std::size_t i = 0; i < n; ++i) {
        g.points.emplace_back(LEFT + g.plot_width * static_cast<double>(i) / gaps,
                              TOP + g.plot_height * (1 - values[i] / m));
    }
    // Up to eight values get a label each. Longer series are thinned: 30 values give step 5 and
    // labels at 0, 5, 10, 15, 20 and 25.
    const std::size_t step = n <= 8 ? 1 : std::max<std::size_t>(1, n / 6);
    for (std::size_t i = 0; i < n && i < labels.size(); i += step) {
        // A text of ten characters or more loses its first five, so yyyy-mm-dd shows as mm-dd,
        // while a shorter one stays whole. The first point, at x 8, would put its label at -6 and
        // gets 0 instead.
        const QString& text = labels[i];
        // Day texts show as month-day; the first label is kept inside the canvas.
        g.labels.push_back(AreaLabel{text.size() >= 10 ? text.mid(5) : text,
                                     QPointF(std::max(0.0, g.points[i].x() - 14), height - 22.0)});
    }
    return g;
}

// 3 of 100 would be 0.03 and is raised to 0.04, so a small or zero value keeps a visible stub; 50
// of 200 stays 0.25.
double bar_fraction(double value, double max) {
    if (max == 0) max = 1;
    return std::clamp(value / max, 0.04, 1.0);
}

// Slices of 30 and 10 sweep 270 and 90 degrees. A total of 0 is replaced by 1 so that nothing is
// divided by zero.
std::vector<double> donut_sweeps(const std::vector<ChartItem>& slices) {
    double total = 0;
    for (const ChartItem& s : slices) total += s.value;
    if (total == 0) total = 1;
    std::vector<double> out;
    for (const ChartItem& s : slices) out.push_back(360.0 * s.value / total);
    return out;
}

// A full turn of 360 degrees is 100 percent, hence the 3.6: a first slice of 270 reads 75%. An
// empty list has to leave before front() is called.
QString donut_centre_text(const std::vector<ChartItem>& slices) {
    if (slices.empty()) return QStringLiteral("0%");
    return QString::number(std::lround(donut_sweeps(slices).front() / 3.6)) + "%";
}

QWidget* area_line_chart(const std::vector<QString>& labels, const std::vector<double>& values, int height,
                         QWidget* parent) {
    if (!chart_has_data(values)) return chart_empty_panel(parent);
    auto* box = new QWidget(parent);
    box->setObjectName("charts.area");
    box->setFixedHeight(height);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    // The layout has no margins, so the canvas gets the full width of the box and follows it
    // through its resize events.
    col->addWidget(new AreaCanvas(labels, values, height, box));
    return box;
}

// Scales every bar to the largest value, so 80 and 20 fill the whole track and a quarter of it.
// The bars keep the caller's order; nothing is sorted here.
QWidget* horizontal_bar_chart(const std::vector<ChartItem>& items, QWidget* parent) {
    const std::vector<double> values = values_of(items);
    if (!chart_has_data(values)) return chart_empty_panel(parent);
    const double max = *std::max_element(values.begin(), values.end());
    auto* chart = new QWidget(parent);
    chart->setObjectName("charts.bars");
    auto* col = new QVBoxLayout(chart);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* block = new QWidget(chart);
        block->setObjectName(QString("charts.bar.%1").arg(i));
        auto* inner = new QVBoxLayout(block);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->setSpacing(4);
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        // Stretch 1 gives the name whatever width the value leaves over.
        row->addWidget(new ElidedLabel(items[i].label, block), 1);
        row->addWidget(styled_label(items[i].formatted, "chart_value", block, "charts.bar_value"));
        inner->addLayout(row);
        auto* track = new BarTrack(bar_fraction(items[i].value, max), theme::chart_color(static_cast<long>(i)), block);
        track->setObjectName("charts.bar_track");
        inner->addWidget(track);
        col->addWidget(block);
    }
    return chart;
}

// The canvas keeps its fixed size and the legend takes the remaining width. Legend row i asks for
// the same chart colour as arc i, so both loops must walk the slices in the same order.
QWidget* donut_chart(const std::vector<ChartItem>& slices, int size, QWidget* parent) {
    if (!chart_has_data(values_of(slices))) return chart_empty_panel(parent);
    auto* chart = new QWidget(parent);
    chart->setObjectName("charts.donut");
    auto* row = new QHBoxLayout(chart);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(new DonutCanvas(slices, size, chart), 0, Qt::AlignVCenter);
    auto* legend = new QWidget(chart);
    auto* rows = new QVBoxLayout(legend);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    for (std::size_t i = 0; i < slices.size(); ++i) {
        auto* entry = new QWidget(legend);
        entry->setObjectName(QString("charts.legend.%1").arg(i));
        auto* line = new QHBoxLayout(entry);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(swatch(theme::chart_color(static_cast<long>(i)), entry));
        line->addWidget(new ElidedLabel(slices[i].label, entry), 1);
        line->addWidget(styled_label(slices[i].formatted, "chart_legend", entry, "charts.legend_value"));
        rows->addWidget(entry);
    }
    row->addWidget(legend, 1, Qt::AlignVCenter);
    return chart;
}

}  // namespace tavrin::ui::components
