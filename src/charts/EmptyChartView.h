// The chart as it looks with nothing to draw, painted with QPainter: the frame, grid, ticks,
// tick labels and axis titles of the chart that is shown, at its current ranges. It stands
// in for the chart's GL window until the first samples arrive, so the user sees the empty
// axes at once while the software GL stack of a machine without a GPU stays unloaded. The
// layout is the plot layer's (PlotAxes.h).
#pragma once

#include <QRect>
#include <QStringList>
#include <QWidget>

namespace quorvel {

struct ChartData;

class EmptyChartView : public QWidget {
    Q_OBJECT
public:
    // Paints from `data`, which must outlive this widget.
    explicit EmptyChartView(ChartData& data, QWidget* parent = nullptr);

    // What the last paint showed, for tests.
    struct AxisShown {
        bool enabled = false;
        double min = 0, max = 0;
        QString title;
        QStringList tickLabels;  // bottom to top, left to right
    };
    struct Shown {
        QRect plotArea;  // empty when there was no room for one
        AxisShown x, y1, y2;
    };
    const Shown& lastPaint() const { return m_lastPaint; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ChartData& m_data;
    Shown m_lastPaint;
};

}  // namespace quorvel
