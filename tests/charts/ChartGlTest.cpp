// The chart drawn for real through OpenGL (run under Xvfb with Mesa's software renderer):
// the framebuffer shows a white background and the P1 line in its red (the pictures are
// kept in the build directory for a look), and the frame loop follows visibility.
#include "charts/ImPlotHostView.h"
#include "charts/StripChartFrame.h"
#include "charts/PaintedChartView.h"
#include "charts/SwitchingImPlotStripChartView.h"
#include "support/RefusingOpenGl.h"
#include "support/Wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QOpenGLContext>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace quorvel;

namespace {

// Only guards a hang: a window shown or a frame loop started on a loaded machine can take a while.
const int hangLimitMs = static_cast<int>(quorvel::testing::waitLimit.count());

void ensureApplication()
{
    if (QApplication::instance()) return;
    static int argc = 1;
    static char name[] = "test_chart_gl";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
}

class ChartGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            GTEST_SKIP() << "needs a display (CI runs this under xvfb-run)";
        ensureApplication();
    }
};

// A 400 by 300 top-level window holding a chart wrapper and nothing else, not yet shown.
struct ChartWindow {
    QWidget window;
    SwitchingImPlotStripChartView* wrapper = new SwitchingImPlotStripChartView({}, &window);
    ImPlotHostView* view = wrapper->hostView();

    ChartWindow()
    {
        window.resize(400, 300);
        wrapper->resize(400, 300);
    }
};

void feedWaves(ImPlotHostView& view, std::uint32_t lastMs)
{
    std::vector<std::uint32_t> times;
    std::vector<float> values;
    for (std::uint32_t t = 0; t <= lastMs; t += 5) {
        times.push_back(t);
        for (int k = 0; k < 8; ++k)
            values.push_back(static_cast<float>(std::sin(t * 0.0015 + k * 0.7) * 400.0 + k * 150.0));
    }
    view.appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), 8);
}

void feedCalibrated(ImPlotHostView& view, std::uint32_t lastMs)
{
    std::vector<std::uint32_t> times;
    std::vector<float> values;
    for (std::uint32_t t = 0; t <= lastMs; t += 10) {
        times.push_back(t);
        const bool gap = t > 12000 && t < 14000;
        const float yaw = gap ? NAN : static_cast<float>(std::sin(t * 0.001) * 20.0);
        const float pitch = gap ? NAN : static_cast<float>(std::cos(t * 0.0007) * 10.0);
        const float velocity = gap ? NAN : static_cast<float>(15.0 + std::sin(t * 0.0003) * 3.0);
        values.insert(values.end(), {yaw, pitch, velocity});
    }
    view.appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), 3);
}

bool isWhite(QRgb c)
{
    return qRed(c) >= 250 && qGreen(c) >= 250 && qBlue(c) >= 250;
}

// The P1 red (242, 64, 64) at any coverage above about half, blended over white.
bool isP1Red(QRgb c)
{
    return qRed(c) - qGreen(c) > 60 && std::abs(qGreen(c) - qBlue(c)) < 16;
}

double whiteShare(const QImage& image)
{
    long n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += isWhite(image.pixel(x, y));
    return static_cast<double>(n) / (static_cast<double>(image.width()) * image.height());
}

int countP1Red(const QImage& image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += isP1Red(image.pixel(x, y));
    return n;
}

QString artefact(const char* name)
{
    return QStringLiteral(QUORVEL_BINARY_DIR "/%1").arg(name);
}

// A view on its own, as a top-level window: it has a GL context once it has been exposed.
void showAlone(ImPlotHostView& view, int width, int height)
{
    view.resize(width, height);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, hangLimitMs));
}

}  // namespace

TEST_F(ChartGl, RawChartShowsWhiteBackgroundAndP1Red)
{
    ImPlotHostView view;
    showAlone(view, 640, 320);
    feedWaves(view, 20000);
    const QImage image = view.drawFrameToImage();
    ASSERT_FALSE(image.isNull());
    ASSERT_GE(image.width(), 640);
    EXPECT_TRUE(image.save(artefact("chart-raw.png")));

    for (const QPoint corner : {QPoint(1, 1), QPoint(image.width() - 2, 1), QPoint(1, image.height() - 2),
                                QPoint(image.width() - 2, image.height() - 2)})
        EXPECT_TRUE(isWhite(image.pixel(corner))) << corner.x() << "," << corner.y();
    EXPECT_GT(whiteShare(image), 0.6) << "white window and plot background";
    EXPECT_GT(countP1Red(image), 200) << "the P1 line (and its legend swatch)";
    EXPECT_TRUE(ImPlotHostView::sharedContextState().rendererBackendInitialized);
}

TEST_F(ChartGl, CalibratedChartDraws)
{
    ImPlotHostView view(ChartKind::calibratedData);
    showAlone(view, 640, 320);
    feedCalibrated(view, 20000);
    const QImage image = view.drawFrameToImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(artefact("chart-calibrated.png")));
    EXPECT_TRUE(isWhite(image.pixel(1, 1)));
    EXPECT_GT(countP1Red(image), 100) << "the yaw line uses the first colour";
}

TEST_F(ChartGl, FramesThatAddOnlyNewColumnsShowWhatOneFullFrameShows)
{
    // Two views of the same calibrated data on fixed axes: one drawn frame by frame as the
    // data arrives (each frame adds the newly scrolled columns to its series image, which
    // wraps around its texture twice), one drawn once at the end.
    ImPlotHostView scrolled(ChartKind::calibratedData), once(ChartKind::calibratedData);
    for (ImPlotHostView* view : {&scrolled, &once}) {
        view->configureCalibratedAutoScale(false, -30, 30, 0, 25);
        view->setClock([] { return 100.0; });
        showAlone(*view, 420, 240);
        view->setRenderingPaused(true);  // only the frames drawn here
    }
    std::vector<std::uint32_t> allTimes;
    std::vector<float> allValues;
    std::uint32_t next = 0;
    for (std::uint32_t now = 250; now <= 100000; now += 250) {
        std::vector<std::uint32_t> times;
        std::vector<float> values;
        for (; next <= now; next += 5) {
            times.push_back(next);
            const bool gap = next % 13000 < 900;
            values.insert(values.end(), {gap ? NAN : static_cast<float>(std::sin(next * 0.0011) * 20.0),
                                         static_cast<float>(std::cos(next * 0.0007) * 10.0 + (next / 5 % 7)),
                                         gap ? NAN : static_cast<float>(12.0 + std::sin(next * 0.0003) * 6.0)});
        }
        scrolled.appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), 3);
        allTimes.insert(allTimes.end(), times.begin(), times.end());
        allValues.insert(allValues.end(), values.begin(), values.end());
        scrolled.drawFrameToImage();
    }
    once.appendReadingsWithTimestamps(allTimes, allValues, static_cast<std::int64_t>(allTimes.size()), 3);
    const QImage step = scrolled.drawFrameToImage(), full = once.drawFrameToImage();
    ASSERT_FALSE(step.isNull());
    ASSERT_EQ(step.size(), full.size());
    EXPECT_TRUE(step.save(artefact("chart-scrolled.png")));
    int differing = 0;
    for (int y = 0; y < step.height(); ++y)
        for (int x = 0; x < step.width(); ++x)
            differing += step.pixel(x, y) != full.pixel(x, y);
    EXPECT_EQ(differing, 0);
    EXPECT_GT(countP1Red(full), 100);
}

TEST_F(ChartGl, RendererSurvivesTheViewThatCreatedIt)
{
    auto first = std::make_unique<ImPlotHostView>();
    auto second = std::make_unique<ImPlotHostView>();
    for (ImPlotHostView* view : {first.get(), second.get()}) {
        showAlone(*view, 320, 200);
        feedWaves(*view, 10000);
    }
    // Separate windows without shared GL contexts: the renderer moves to whichever view
    // draws, and ends up in the first one's context.
    EXPECT_GT(countP1Red(second->drawFrameToImage()), 50);
    EXPECT_GT(countP1Red(first->drawFrameToImage()), 50);
    EXPECT_TRUE(ImPlotHostView::sharedContextState().rendererBackendInitialized);

    first.reset();
    EXPECT_FALSE(ImPlotHostView::sharedContextState().rendererBackendInitialized)
        << "its GL objects went with the first view's context";
    auto state = ImPlotHostView::sharedContextState();
    EXPECT_TRUE(state.imguiContext && state.plotContext);
    EXPECT_EQ(state.liveHostViewCount, 1);
    const QImage image = second->drawFrameToImage();
    EXPECT_TRUE(isWhite(image.pixel(1, 1)));
    EXPECT_GT(countP1Red(image), 50) << "the remaining view still draws";

    second.reset();
    state = ImPlotHostView::sharedContextState();
    EXPECT_FALSE(state.imguiContext || state.plotContext || state.rendererBackendInitialized);
    EXPECT_EQ(state.liveHostViewCount, 0);
}

TEST_F(ChartGl, SurfaceIsMadeWhenTheFirstSamplesArrive)
{
    ChartWindow chart;
    auto& [window, wrapper, view] = chart;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, hangLimitMs));
    EXPECT_EQ(wrapper->hostContainer(), nullptr);
    EXPECT_EQ(view->handle(), nullptr) << "no GL window, so no GL, before there is anything to draw";
    EXPECT_FALSE(view->isFrameLoopRunning());

    const std::uint32_t late[] = {0};
    const std::vector<float> fiveValues(5, 1.0f);
    view->appendReadingsWithTimestamps(late, fiveValues, 1, 5);  // not a ring's channel count
    EXPECT_EQ(wrapper->hostContainer(), nullptr);

    feedCalibrated(*view, 1000);  // either ring will do: the surface shows the chart of the tab
    ASSERT_NE(wrapper->hostContainer(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->isFrameLoopRunning(); }, hangLimitMs));
    EXPECT_FALSE(wrapper->findChild<QWidget*>(QStringLiteral("paintedChart")));
    QWidget* surface = wrapper->hostContainer();
    feedWaves(*view, 2000);
    EXPECT_EQ(wrapper->hostContainer(), surface) << "made once";
}

// The window manager's close (its close button, Alt+F4) in the turn whose first samples make
// the chart's GL window, before or after them: Qt destroys the native windows, and what was
// queued for the chart (its first expose) reaches a window that has none. Nothing may draw
// then, nor make a GL context without a surface; shown again, the chart draws as before.
TEST_F(ChartGl, ChartWithoutANativeWindowNeverDraws)
{
    for (const bool samplesFirst : {true, false}) {
        SCOPED_TRACE(samplesFirst ? "samples, then the close" : "the close, then samples");
        ChartWindow chart;
        auto& [window, wrapper, view] = chart;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, hangLimitMs));

        if (samplesFirst) feedWaves(*view, 1000);
        ASSERT_TRUE(window.windowHandle()->close());
        if (!samplesFirst) feedWaves(*view, 1000);
        ASSERT_NE(wrapper->hostContainer(), nullptr);
        EXPECT_EQ(view->handle(), nullptr);
        QCoreApplication::processEvents();
        const QRect area(QPoint(0, 0), view->size());
        QResizeEvent resize(QSize(300, 200), view->size());
        QExposeEvent expose{QRegion(area)};
        QPaintEvent paint(area);
        QEvent update(QEvent::UpdateRequest);
        for (QEvent* event : std::initializer_list<QEvent*>{&resize, &expose, &paint, &update})
            QCoreApplication::sendEvent(view, event);
        feedWaves(*view, 2000);
        QCoreApplication::processEvents();
        EXPECT_FALSE(view->isValid()) << "a GL context without a surface";
        EXPECT_FALSE(view->isFrameLoopRunning());
        EXPECT_TRUE(view->drawFrameToImage().isNull());

        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, hangLimitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->isFrameLoopRunning(); }, hangLimitMs));
        EXPECT_GT(countP1Red(view->drawFrameToImage()), 50);
    }
}

TEST_F(ChartGl, FrameLoopRunsOnlyWhileItCanBeSeen)
{
    ChartWindow chart;
    auto& [window, wrapper, view] = chart;
    feedWaves(*view, 1000);
    const auto runsSoon = [view](bool running) {
        return QTest::qWaitFor([&] { return view->isFrameLoopRunning() == running; }, hangLimitMs);
    };
    EXPECT_FALSE(view->isFrameLoopRunning()) << "not shown yet";

    window.show();
    ASSERT_TRUE(runsSoon(true));

    view->setRenderingPaused(true);
    EXPECT_FALSE(view->isFrameLoopRunning());
    view->setRenderingPaused(false);
    EXPECT_TRUE(view->isFrameLoopRunning());

    wrapper->hide();
    EXPECT_TRUE(runsSoon(false)) << "its widget hidden";
    wrapper->show();
    EXPECT_TRUE(runsSoon(true));

    window.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(runsSoon(false)) << "minimised";
    view->setRenderingPaused(false);
    EXPECT_FALSE(view->isFrameLoopRunning()) << "still minimised";
    window.setWindowState(Qt::WindowNoState);
    EXPECT_TRUE(runsSoon(true));

    view->setRenderingPaused(true);
    window.setWindowState(Qt::WindowMinimized);
    window.setWindowState(Qt::WindowNoState);
    QTest::qWait(0);
    EXPECT_FALSE(view->isFrameLoopRunning()) << "restoring the window keeps the owner's pause";

    view->setRenderingPaused(false);
    ASSERT_TRUE(runsSoon(true));
    window.hide();
    EXPECT_TRUE(runsSoon(false)) << "hidden with its window";
    window.show();
    EXPECT_TRUE(runsSoon(true));
}

TEST_F(ChartGl, RunningLoopRepaintsBySixtyHertz)
{
    ImPlotHostView view;
    feedWaves(view, 5000);
    int frames = 0;
    QObject::connect(&view, &QOpenGLWindow::frameSwapped, &view, [&frames] { ++frames; });
    showAlone(view, 300, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isFrameLoopRunning() && frames > 0; }, hangLimitMs));

    // Nobody asks for these frames: the loop alone draws them, and not much faster than
    // sixty a second (a loaded machine only makes them slower; a stray expose may add one).
    const int first = frames;
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= first + 20; }, hangLimitMs));
    EXPECT_GE(elapsed.elapsed(), 250) << frames - first << " frames";
}

TEST_F(ChartGl, AutoscaleThrottleRunsOnTheInjectedClock)
{
    ImPlotHostView view;
    showAlone(view, 320, 200);
    view.setRenderingPaused(true);  // only the frames drawn here move the throttle
    double now = 10.0;
    view.setClock([&now] { return now; });
    const auto append = [&view](std::uint32_t t, float value) {
        const std::uint32_t times[] = {t};
        const std::vector<float> values(8, value);
        view.appendReadingsWithTimestamps(times, values, 1, 8);
    };
    const ChartBuffer& ring = view.chartData().rawBuffer;
    append(1000, 100);
    view.drawFrameToImage();
    EXPECT_DOUBLE_EQ(ring.yMax, 105);
    EXPECT_EQ(ring.lastYAutoscaleTimeSec, 10.0);

    append(2000, 200);
    now = 10.2;
    view.drawFrameToImage();
    EXPECT_DOUBLE_EQ(ring.yMax, 105) << "a quarter second has not passed on the view's clock";
    now = 10.25;
    view.drawFrameToImage();
    EXPECT_DOUBLE_EQ(ring.yMin, 92);
    EXPECT_DOUBLE_EQ(ring.yMax, 208);
}

TEST_F(ChartGl, WrapperCreatedPausedStaysPausedWhenShown)
{
    SwitchingImPlotStripChartView::Fields fields;
    fields.isRenderingPaused = true;
    SwitchingImPlotStripChartView wrapper(fields);
    feedWaves(*wrapper.hostView(), 1000);
    wrapper.resize(300, 200);
    wrapper.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wrapper, hangLimitMs));
    EXPECT_FALSE(wrapper.hostView()->isFrameLoopRunning());
    fields.isRenderingPaused = false;
    wrapper.apply(fields);
    EXPECT_TRUE(wrapper.hostView()->isFrameLoopRunning());
}

// OpenGL failing the chart after it was chosen: its context going while it draws, or no longer
// made current, or (while an offscreen surface still takes a context, so the check before
// the GL window passes) never made current on the window itself. Samples keep coming all
// along. Nothing crashes: the GL window stops and hides, the painted chart takes its place
// and goes on with the same rings, and the console says so once.
TEST_F(ChartGl, OpenGlFailingTheChartLeavesThePaintedChartInItsPlace)
{
    using quorvel::testing::OpenGlDisplay;
    struct Case {
        const char* story;
        OpenGlDisplay display;                                         // from the start
        std::function<void(ImPlotHostView&, quorvel::testing::RefusingOpenGl&)> fail;  // once GL draws
        OpenGlRefusal refusal;
    };
    const Case cases[] = {
        // What a context that goes says first (only its owner may end it, so it only says so).
        {"the context says it goes while the chart draws", OpenGlDisplay::works,
         [](ImPlotHostView& view, quorvel::testing::RefusingOpenGl&) { emit view.context()->aboutToBeDestroyed(); },
         OpenGlRefusal::lost},
        {"the context can no longer be made current", OpenGlDisplay::works,
         [](ImPlotHostView&, quorvel::testing::RefusingOpenGl& display) { display.set(OpenGlDisplay::refusesCurrent); },
         OpenGlRefusal::notCurrent},
        {"only an offscreen surface takes a context", OpenGlDisplay::refusesCurrentOnWindows, nullptr,
         OpenGlRefusal::notCurrent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        quorvel::testing::RefusingOpenGl display(c.display);
        quorvel::testing::ChartConsole console;
        ChartWindow chart;
        auto& [window, wrapper, view] = chart;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, hangLimitMs));
        // A scanner streaming at 200 Hz, one flush every 20 ms.
        std::uint32_t streamedMs = 0;
        QTimer stream;
        QObject::connect(&stream, &QTimer::timeout, [&] {
            std::vector<std::uint32_t> times;
            std::vector<float> values;
            for (const std::uint32_t end = streamedMs + 20; streamedMs < end; streamedMs += 5) {
                times.push_back(streamedMs);
                for (int k = 0; k < 8; ++k)
                    values.push_back(static_cast<float>(std::sin(streamedMs * 0.0015 + k * 0.7) * 400.0 + k * 150.0));
            }
            view->appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), 8);
        });
        stream.start(20);
        ASSERT_TRUE(QTest::qWaitFor([&] { return wrapper->hostContainer() != nullptr; }, hangLimitMs))
            << "the check before the GL window passes";

        if (c.fail) {
            int frames = 0;
            QObject::connect(view, &QOpenGLWindow::frameSwapped, view, [&frames] { ++frames; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 3; }, hangLimitMs)) << "GL draws first";
            EXPECT_EQ(wrapper->paintedChart(), nullptr);
            c.fail(*view, display);
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return wrapper->openGlRefusal() != OpenGlRefusal::none && wrapper->paintedChart() &&
                       wrapper->paintedChart()->isVisible();
            },
            hangLimitMs));
        PaintedChartView* painted = wrapper->paintedChart();
        EXPECT_TRUE(view->hasGivenUpOpenGl());
        EXPECT_FALSE(view->isFrameLoopRunning());
        EXPECT_EQ(wrapper->openGlRefusal(), c.refusal);
        ASSERT_NE(wrapper->hostContainer(), nullptr);
        EXPECT_FALSE(wrapper->hostContainer()->isVisible());
        EXPECT_TRUE(view->drawFrameToImage().isNull());

        // The stream goes on into the painted chart, which redraws by itself.
        const std::uint32_t failedAtMs = streamedMs;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return painted->isFrameLoopRunning() && streamedMs > failedAtMs + 1000 &&
                       painted->lastPaint().x.max * 1000 > failedAtMs + 500;
            },
            hangLimitMs));
        const QImage image = painted->grab(QRect(QPoint(0, 0), painted->size())).toImage();
        EXPECT_TRUE(image.save(artefact("chart-painted-after-gl.png")));
        EXPECT_GT(countP1Red(image), 50);
        EXPECT_EQ(painted->lastPaint().legend.size(), 8);
        stream.stop();
        EXPECT_EQ(console.withoutOpenGlLines(), 1) << console.lines().join(QLatin1Char('\n')).toStdString();
    }
}
