// The strip chart as a user sees it, against a plain QPainter chart drawn in the same run:
// eight channels at 1,000 samples a second arriving in real time, a 30 s window, a plot
// about 1,500 px wide, both on a 60 Hz timer. The QPainter chart is what a minimal strip
// chart costs: a white background and, per series, the lowest and highest value of every
// pixel column joined by a 1-px polyline. The two take turns (interleaved rounds, so a
// machine busy with other work slows both alike) and the figures are this process's CPU
// time per frame drawn (all threads, the software renderer's included) and the frames a
// second reached; the ratio of the two CPU figures is the result.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bench/charts/bench_chart_window [seconds-per-turn] [rounds] [chart]
//
// With "chart" as the third argument only the chart view draws (for a profiler).
#include "charts/ChartData.h"
#include "charts/ImPlotHostView.h"
#include "charts/Plot.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/resource.h>

using namespace quorvel;

namespace {

constexpr int windowWidth = 1600;  // a plot about 1,500 px wide after the axes' text
constexpr int windowHeight = 480;
constexpr std::uint32_t firstMs = 100000;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Pressures as a scanner sends them: a slow wave per channel plus a little noise.
class Source {
public:
    void samplesUpTo(std::uint32_t lastMs, std::vector<std::uint32_t>& times, std::vector<float>& values)
    {
        times.clear();
        values.clear();
        for (; m_nextMs <= lastMs; ++m_nextMs) {
            times.push_back(m_nextMs);
            for (int k = 0; k < 8; ++k) {
                m_noise = m_noise * 1664525u + 1013904223u;
                const double wave = std::sin(m_nextMs * 0.0004 + k * 0.8) * 300.0 + k * 120.0;
                values.push_back(static_cast<float>(wave + static_cast<double>(m_noise >> 22) * 0.05 - 25.6));
            }
        }
    }

private:
    std::uint32_t m_nextMs = firstMs;
    std::uint32_t m_noise = 12345;
};

// Sixty frames a second on a millisecond timer, as the chart view runs.
class SixtyHertz : public QObject {
public:
    explicit SixtyHertz(std::function<void()> tick) : m_tick(std::move(tick))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(17);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_cadence = (m_cadence + 1) % 3;
            m_timer.setInterval(m_cadence == 2 ? 16 : 17);
            m_tick();
        });
    }
    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }

private:
    QTimer m_timer;
    int m_cadence = 0;
    std::function<void()> m_tick;
};

// The baseline: white, and per series a min/max-per-column polyline one pixel wide.
class PainterChart : public QWidget {
public:
    PainterChart(const ChartData& data, QRect plot) : m_data(data), m_plot(plot), m_tick([this] { update(); })
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setWindowTitle(QStringLiteral("QPainter baseline"));
    }
    void run(bool on) { on ? m_tick.start() : m_tick.stop(); }
    int frames = 0;
    double yMin = -2500, yMax = 2500;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.setPen(QColor(0, 0, 0, 77));
        painter.drawRect(m_plot);
        std::lock_guard lock(m_data.dataMutex);
        const ChartBuffer& ring = m_data.rawBuffer;
        const double xMax = ring.latestTimeSec, xMin = xMax - chartVisibleSpanSec;
        const int width = m_plot.width();
        const double xScale = width / chartVisibleSpanSec;
        const double yScale = m_plot.height() / (yMax - yMin);
        m_lo.assign(static_cast<std::size_t>(width), 0);
        m_hi.assign(static_cast<std::size_t>(width), 0);
        for (std::size_t series = 0; series < 8; ++series) {
            std::fill(m_lo.begin(), m_lo.end(), INFINITY);
            std::fill(m_hi.begin(), m_hi.end(), -INFINITY);
            const auto& values = ring.channelValues[series];
            for (std::int64_t n = 0; n < ring.sampleCount; ++n) {
                const auto slot = static_cast<std::size_t>((ring.oldestSlot() + n) % chartRingCapacity);
                const int column = static_cast<int>((ring.timeSec[slot] - xMin) * xScale);
                if (column < 0 || column >= width) continue;
                const auto c = static_cast<std::size_t>(column);
                m_lo[c] = std::min(m_lo[c], values[slot]);
                m_hi[c] = std::max(m_hi[c], values[slot]);
            }
            m_points.clear();
            for (int c = 0; c < width; ++c) {
                const auto i = static_cast<std::size_t>(c);
                if (!(m_lo[i] <= m_hi[i])) continue;
                const auto y = [&](double v) { return m_plot.bottom() - static_cast<int>((v - yMin) * yScale); };
                m_points.push_back(QPoint(m_plot.left() + c, y(m_lo[i])));
                m_points.push_back(QPoint(m_plot.left() + c, y(m_hi[i])));
            }
            static const QColor colours[8] = {{242, 64, 64},  {242, 140, 51}, {237, 217, 64}, {77, 217, 89},
                                              {64, 217, 178}, {64, 191, 242}, {89, 128, 242}, {178, 102, 242}};
            painter.setPen(QPen(colours[series], 1));
            painter.drawPolyline(m_points.data(), static_cast<int>(m_points.size()));
        }
        ++frames;
    }

private:
    const ChartData& m_data;
    QRect m_plot;
    SixtyHertz m_tick;
    std::vector<double> m_lo, m_hi;
    std::vector<QPoint> m_points;
};

struct Turn {
    double cpuMsPerFrame = 0;
    double framesPerSecond = 0;
    double coreShare = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const double turnSeconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const bool chartOnly = argc > 3 && std::strcmp(argv[3], "chart") == 0;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::printf("bench_chart_window needs a display: xvfb-run -a -s \"-screen 0 1920x1200x24\" %s\n", argv[0]);
        return 0;
    }
    QApplication app(argc, argv);

    ImPlotHostView view;
    view.setTitle(QStringLiteral("Quorvel strip chart"));
    view.resize(windowWidth, windowHeight);
    view.setPosition(0, 0);
    ChartData baselineData;

    Source source;
    std::vector<std::uint32_t> times;
    std::vector<float> values;
    const auto feed = [&](std::uint32_t lastMs) {
        source.samplesUpTo(lastMs, times, values);
        const auto n = static_cast<std::int64_t>(times.size());
        view.appendReadingsWithTimestamps(times, values, n, 8);
        baselineData.appendReadingsWithTimestamps(times, values, n, 8);
    };
    // A full window of history, then samples as the clock passes (the user interface hands
    // the chart what arrived about every 16 ms).
    feed(firstMs + 30500);
    QElapsedTimer clock;
    clock.start();
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feeder, &QTimer::timeout,
                     [&] { feed(firstMs + 30500 + static_cast<std::uint32_t>(clock.elapsed())); });
    feeder.start(16);

    int glFrames = 0;
    QObject::connect(&view, &QOpenGLWindow::frameSwapped, [&glFrames] { ++glFrames; });
    view.show();
    QElapsedTimer wait;
    wait.start();
    while (glFrames < 3 && wait.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (glFrames < 3) {
        std::printf("the chart view drew no frames\n");
        return 1;
    }
    view.makeCurrent();
    const auto* renderer = reinterpret_cast<const char*>(view.context()->functions()->glGetString(GL_RENDERER));
    std::printf("renderer: %s\n", renderer ? renderer : "?");
    view.doneCurrent();
    const plot::PlotSummary& summary = plot::LastPlotSummary();
    const QRect plotRect(QPoint(static_cast<int>(summary.plotMin.x), static_cast<int>(summary.plotMin.y)),
                         QPoint(static_cast<int>(summary.plotMax.x) - 1, static_cast<int>(summary.plotMax.y) - 1));
    std::printf("plot: %d x %d px in a %d x %d window; 8 channels at 1,000 samples/s, 30 s shown\n", plotRect.width(),
                plotRect.height(), windowWidth, windowHeight);

    PainterChart baseline(baselineData, plotRect);
    baseline.resize(windowWidth, windowHeight);
    baseline.move(0, windowHeight + 40);
    baseline.show();

    // The event loop sleeps while nothing happens, as the application's does.
    const auto spin = [](double seconds) {
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    };
    const auto measure = [&](auto&& frames) {
        spin(0.5);  // settle after the switch
        const double cpu0 = cpuSeconds();
        const int frames0 = frames();
        QElapsedTimer wall;
        wall.start();
        spin(turnSeconds);
        const double seconds = wall.elapsed() / 1000.0;
        const double cpu = cpuSeconds() - cpu0;
        const int n = frames() - frames0;
        return Turn{n > 0 ? cpu * 1000.0 / n : 0.0, n / seconds, 100.0 * cpu / seconds};
    };

    std::vector<double> ratios, chartCpu, baseCpu, chartFps, baseFps;
    std::printf(
        "\nround  chart: ms CPU/frame  frames/s  %% core | baseline: ms CPU/frame  frames/s  %% core | ratio\n");
    for (int round = 0; round < rounds; ++round) {
        baseline.run(false);
        view.setRenderingPaused(false);
        const Turn chart = measure([&] { return glFrames; });
        chartCpu.push_back(chart.cpuMsPerFrame);
        chartFps.push_back(chart.framesPerSecond);
        if (chartOnly) {
            std::printf("%5d  %18.2f  %8.1f  %6.1f |\n", round + 1, chart.cpuMsPerFrame, chart.framesPerSecond,
                        chart.coreShare);
            continue;
        }
        view.setRenderingPaused(true);
        {
            std::lock_guard lock(view.chartData().dataMutex);
            baseline.yMin = view.chartData().rawBuffer.yMin;
            baseline.yMax = view.chartData().rawBuffer.yMax;
        }
        baseline.run(true);
        const Turn base = measure([&] { return baseline.frames; });
        const double ratio = chart.cpuMsPerFrame / base.cpuMsPerFrame;
        std::printf("%5d  %18.2f  %8.1f  %6.1f | %21.2f  %8.1f  %6.1f | %5.2f\n", round + 1, chart.cpuMsPerFrame,
                    chart.framesPerSecond, chart.coreShare, base.cpuMsPerFrame, base.framesPerSecond, base.coreShare,
                    ratio);
        ratios.push_back(ratio);
        baseCpu.push_back(base.cpuMsPerFrame);
        baseFps.push_back(base.framesPerSecond);
    }
    baseline.run(false);
    if (chartOnly) {
        std::printf("\nmedian: chart %.2f ms CPU per frame at %.1f frames/s\n", median(chartCpu), median(chartFps));
        return 0;
    }
    std::printf("\nmedian: chart %.2f ms CPU per frame at %.1f frames/s; QPainter baseline %.2f ms at %.1f frames/s\n",
                median(chartCpu), median(chartFps), median(baseCpu), median(baseFps));
    std::printf("chart / baseline CPU per frame: %.2f (median of the rounds' ratios; goal <= 1.0, stretch 0.5)\n",
                median(ratios));
    return 0;
}
