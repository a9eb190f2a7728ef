// The chart as the main window places it: one chart view that switches between the raw
// and the calibrated chart. Both feeds always point at that one view, and each keeps
// filling its own ring whichever chart is shown, so a switch shows the other chart's
// recent history at once. Until the first samples arrive it shows the empty chart, painted
// without GL, in the chart's place: the GL surface, and with it the software GL stack of a
// machine without a GPU (tens of MiB), is made only when there is something to draw.
#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quorvel {

class EmptyChartView;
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
    // The empty chart shown until then; null from then on.
    EmptyChartView* placeholder() const { return m_placeholder; }

private:
    void showChartSurface();

    ImPlotHostView* m_hostView;  // owned by the container once there is one, else by this
    QVBoxLayout* m_layout;
    EmptyChartView* m_placeholder;
    QWidget* m_container = nullptr;
};

}  // namespace quorvel
