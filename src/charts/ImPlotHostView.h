// The strip-chart widget: an OpenGL widget that draws one Dear ImGui window holding the
// raw-pressure or the calibrated chart from its two sample rings, 60 times a second while
// it can be seen. All chart views of the process share one Dear ImGui context and one plot
// context; the first view creates them and the last one to go destroys them.
#pragma once

#include "charts/ChartData.h"

#include <QElapsedTimer>
#include <QOpenGLWidget>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace quorvel {

class ImPlotHostView : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit ImPlotHostView(ChartKind chartKind = ChartKind::rawPressure, QWidget* parent = nullptr);
    ~ImPlotHostView() override;

    // Data side, main thread; each takes the view's data mutex.
    void appendReadingsWithTimestamps(std::span<const std::uint32_t> timestampsMs,
                                      std::span<const float> interleavedValues, std::int64_t count,
                                      std::int64_t channelCount);
    void resetChartDataForKind(ChartKind kind);
    void setChartKind(ChartKind kind);
    void configureCalibratedAutoScale(bool autoScale, double angleMin, double angleMax,
                                      double velocityMin, double velocityMax);

    void setRenderingPaused(bool paused);
    // Runs the frame loop unless paused by the owner, hidden, minimised or not exposed.
    void updateRenderingPauseState();
    bool isFrameLoopRunning() const { return frameTimer_.isActive(); }

    // Seconds on a monotonic clock; the autoscale throttle runs on it.
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

    ChartData& chartData() { return data_; }

    // The process-wide contexts, for diagnostics and tests.
    struct SharedContextState {
        bool imguiContext = false;
        bool plotContext = false;
        int liveHostViewCount = 0;
        bool rendererBackendInitialized = false;
        bool platformGlueInitialized = false;
    };
    static SharedContextState sharedContextState();

protected:
    void initializeGL() override;
    void paintGL() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupImGui();
    bool bindRenderer();
    void releaseRenderer();
    void attachWindowObservers();

    ChartData data_;
    bool imguiReady_ = false;
    bool renderingPaused_ = false;
    QPointer<QWidget> observedWindow_;
    QPointer<QWindow> observedWindowHandle_;
    QTimer frameTimer_;
    int frameCadence_ = 0;
    QElapsedTimer frameClock_;
    std::function<double()> clock_;
};

}  // namespace quorvel
