// The strip-chart surface: an OpenGL window that draws one Dear ImGui window holding the
// raw-pressure or the calibrated chart from its two sample rings, 60 times a second while
// it can be seen. A window of its own rather than a GL widget: a widget's frames are
// composed into the whole top-level window every time, which under a software renderer
// costs several times what drawing the chart does. Widgets hold it through
// QWidget::createWindowContainer. All chart views of the process share one Dear ImGui
// context and one plot context; the first view creates them and the last one to go
// destroys them. It lets Qt paint only while its GL context can really be made current
// (see OpenGlCheck.h); once it cannot, the view stops drawing for good and says so.
#pragma once

#include "charts/ChartData.h"
#include "charts/ChartSink.h"
#include "charts/OpenGlCheck.h"
#include "charts/SeriesCanvas.h"
#include "charts/SeriesCanvasRenderer.h"

#include <QElapsedTimer>
#include <QImage>
#include <QOpenGLWindow>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace quorvel {

class ImPlotHostView : public QOpenGLWindow, public ChartSink {
    Q_OBJECT
public:
    explicit ImPlotHostView(ChartKind chartKind = ChartKind::rawPressure, QWindow* parent = nullptr);
    ~ImPlotHostView() override;

    // Data side (the first two are the feeds' sink), main thread; each takes the view's data mutex.
    void appendReadingsWithTimestamps(std::span<const std::uint32_t> timestampsMs,
                                      std::span<const float> interleavedValues, std::int64_t count,
                                      std::int64_t channelCount) override;
    void resetChartDataForKind(ChartKind kind) override;
    void setChartKind(ChartKind kind);
    void configureCalibratedAutoScale(bool autoScale, double angleMin, double angleMax, double velocityMin,
                                      double velocityMax);

    void setRenderingPaused(bool paused);
    // Runs the frame loop unless paused by the owner, hidden, minimised or not exposed.
    void updateRenderingPauseState();
    bool isFrameLoopRunning() const { return m_frameTimer.isActive(); }
    // OpenGL refused this view (no context, none current, or lost); it draws no more.
    bool hasGivenUpOpenGl() const { return m_openGlRefusal != OpenGlRefusal::none; }

    // Draws a frame now and reads it back, as a grab of the widgets around it leaves this
    // window out; a null image until the window has been exposed (no GL context before) and
    // once OpenGL has been given up.
    QImage drawFrameToImage();

    // Seconds on a monotonic clock; the autoscale throttle runs on it.
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }

    ChartData& chartData() { return m_data; }

    // The process-wide contexts, for diagnostics and tests.
    struct SharedContextState {
        bool imguiContext = false;
        bool plotContext = false;
        int liveHostViewCount = 0;
        bool rendererBackendInitialized = false;
        bool platformGlueInitialized = false;
    };
    static SharedContextState sharedContextState();

signals:
    // An append kept at least one sample.
    void samplesAppended();
    // Emitted once, when the view gives OpenGL up; whoever shows it shows the chart some
    // other way from then on.
    void openGlUnavailable(quorvel::OpenGlRefusal refusal);

protected:
    void initializeGL() override;
    void paintGL() override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupImGui();
    bool bindRenderer();
    void releaseRenderer();
    void releaseGl();
    bool openGlWorksForThisFrame();
    void giveUpOpenGl(OpenGlRefusal refusal);
    void attachWindowObservers();
    void drawFrame();

    ChartData m_data;
    // The series image of this view's GL context, redrawn only where new samples land.
    plot::SeriesCanvas m_canvas;
    SeriesCanvasRenderer m_seriesRenderer;
    bool m_imguiReady = false;
    bool m_renderingPaused = false;
    OpenGlRefusal m_openGlRefusal = OpenGlRefusal::none;
    // Whether Qt ever made this window's context (it initialises GL once it has one): an
    // invalid context before that is one that could not be created, not one that was lost.
    bool m_contextWasMade = false;
    QPointer<QWindow> m_observedTopLevel;
    QTimer m_frameTimer;
    int m_frameCadence = 0;
    QElapsedTimer m_frameClock;
    std::function<double()> m_clock;
};

}  // namespace quorvel
