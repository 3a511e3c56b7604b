// Layouts of the kit: a flow layout that wraps its items like words, and the 12-column
// responsive row whose cells span a number of columns per size class.
#pragma once

#include <QLayout>
#include <QList>
#include <QWidget>

#include <array>

namespace tavrin::ui::components {

// Size classes by the row's width: xs below 576, sm from 576, md from 768, lg from 992, xl
// from 1200.
enum class SizeClass { xs = 0, sm = 1, md = 2, lg = 3, xl = 4 };
SizeClass size_class(int width);

// Column spans per size class; a class without a span takes the one of the next smaller class
// (xs defaults to 12).
struct Spans {
    int xs = 12;
    int sm = 0;
    int md = 0;
    int lg = 0;
    int xl = 0;
    int at(SizeClass cls) const;
};

// Items left to right, wrapping to a new line when the width runs out.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8, int run_spacing = 8);
    ~FlowLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), true); }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    // Centre every line (the sign-in screen's language row).
    void set_centered(bool on) { centered_ = on; }

private:
    int arrange(const QRect& rect, bool test_only) const;
    QList<QLayoutItem*> items_;
    int spacing_;
    int run_spacing_;
    bool centered_ = false;
};

// The 12-column responsive row: each cell spans columns by the size class of the row's width;
// cells wrap to the next line when the 12 columns are used up.
class ResponsiveRow : public QWidget {
    Q_OBJECT
public:
    explicit ResponsiveRow(QWidget* parent = nullptr, int spacing = 8, int run_spacing = 8);
    void add(QWidget* cell, Spans spans = {});
    int count() const { return static_cast<int>(cells_.size()); }
    // Cell geometry for a width, for tests and layout: the rectangles of every cell.
    QList<QRect> cell_rects(int width) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, heightForWidth(std::max(width(), 1))}; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    struct Cell {
        QWidget* widget;
        Spans spans;
    };
    QList<Cell> cells_;
    int spacing_;
    int run_spacing_;
};

}  // namespace tavrin::ui::components
