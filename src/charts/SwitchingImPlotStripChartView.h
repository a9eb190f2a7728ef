// The chart as the main window places it: one chart view that switches between the raw
// and the calibrated chart. Both feeds always point at that one view, and each keeps
// filling its own ring whichever chart is shown, so a switch shows the other chart's
// recent history at once. Until the first samples arrive it shows the empty chart, painted
// without GL, in the chart's place: the GL surface, and with it the software GL stack of a
// machine without a GPU (tens of MiB), is made only when there is something to draw. Where
// OpenGL cannot draw (no context, or none that can be made current: tried before the GL
// surface is made, and the surface gives up by itself when its context fails later), the
// painted chart stays, or comes back, as the chart itself; the console says so once.
#pragma once

#include "charts/OpenGlCheck.h"

#include <QWidget>

class QVBoxLayout;

namespace quorvel {

class PaintedChartView;
class ImPlotChartFeed;
class ImPlotHostView;

class SwitchingImPlotStripChartView : public QWidget {
    Q_OBJECT
public:
    struct ClosedRange {
        double lowerBound = 0;
        double upperBound = 0;
    };
    struct Fields {
        ImPlotChartFeed* rawFeed = nullptr;
        ImPlotChartFeed* calibratedFeed = nullptr;
        bool showCalibrated = false;
        bool calibratedAutoScale = true;
        ClosedRange angleRange{-50, 50};
        ClosedRange velocityRange{0, 20};
        bool isRenderingPaused = false;
    };

    // Creates the chart view, configures it from the fields and makes it both feeds' target.
    explicit SwitchingImPlotStripChartView(const Fields& fields, QWidget* parent = nullptr);
    // Pauses drawing before the chart view goes away with this widget.
    ~SwitchingImPlotStripChartView() override;
    SwitchingImPlotStripChartView(const SwitchingImPlotStripChartView&) = delete;
    SwitchingImPlotStripChartView& operator=(const SwitchingImPlotStripChartView&) = delete;

    // On every change of the fields: chart kind, calibrated axes, pause, feed targets.
    void apply(const Fields& fields);

    ImPlotHostView* hostView() const { return m_hostView; }
    // The widget that holds the chart's window in this one's layout; null until the chart
    // first received samples.
    QWidget* hostContainer() const { return m_container; }
    // The chart painted without GL: the empty chart until then, and the chart itself where
    // OpenGL cannot draw; null while the GL surface shows the chart.
    PaintedChartView* paintedChart() const { return m_paintedChart; }
    // Why OpenGL does not draw the chart here; none while it does or has not been tried.
    OpenGlRefusal openGlRefusal() const { return m_openGlRefusal; }

private:
    void showChartSurface();
    void showChartWithoutOpenGl(OpenGlRefusal refusal);
    PaintedChartView* makePaintedChart();

    ImPlotHostView* m_hostView;  // owned by the container once there is one, else by this
    QVBoxLayout* m_layout;
    PaintedChartView* m_paintedChart;
    QWidget* m_container = nullptr;
    bool m_renderingPaused = false;
    OpenGlRefusal m_openGlRefusal = OpenGlRefusal::none;
};

}  // namespace quorvel
