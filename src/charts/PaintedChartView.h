// The chart painted with QPainter: the frame, grid, ticks, tick labels and axis titles of the
// chart that is shown, at its current ranges, and its series and legend. It stands in for
// the chart's GL window until the first samples arrive, so the user sees the empty axes at
// once while the software GL stack of a machine without a GPU stays unloaded; and it is the
// chart wherever OpenGL cannot draw (see OpenGlCheck.h), then redrawn about 30 times a
// second while it can be seen. The layout is the plot layer's (PlotAxes.h), and so is the
// series canvas (SeriesCanvas.h): an image of the plot area's pixel columns, of which a
// frame normally redraws only the newest few.
#pragma once

#include "charts/SeriesCanvasBuilder.h"

#include <QImage>
#include <QLineF>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace quorvel {

struct ChartData;

class PaintedChartView : public QWidget {
    Q_OBJECT
public:
    // Paints from `data`, which must outlive this widget.
    explicit PaintedChartView(ChartData& data, QWidget* parent = nullptr);

    // Live: the chart itself, redrawn on a frame loop while it is shown and not paused.
    void setLive(bool live);
    void setRenderingPaused(bool paused);
    bool isFrameLoopRunning() const { return m_frameTimer.isActive(); }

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
        QStringList legend;        // the series named, in order
        bool seriesShown = false;  // the series' image was drawn
    };
    const Shown& lastPaint() const { return m_lastPaint; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateFrameLoop();

    ChartData& m_data;
    Shown m_lastPaint;
    bool m_live = false;
    bool m_renderingPaused = false;
    QTimer m_frameTimer;
    // The series' image and what builds it, kept from frame to frame.
    plot::SeriesCanvas m_canvas;
    plot::CanvasBuilder::Input m_canvasInput;
    QImage m_canvasImage;
    std::vector<QLineF> m_lines;
};

}  // namespace quorvel
