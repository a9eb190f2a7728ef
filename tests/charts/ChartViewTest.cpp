// The chart widget without drawing: shared context counting, the feeds and the switching
// wrapper. Runs on Qt's offscreen platform, where GL widgets must not be shown.
#include "charts/PaintedChartView.h"
#include "charts/ImPlotChartFeed.h"
#include "charts/ImPlotHostView.h"
#include "charts/StripChartFrame.h"
#include "charts/SwitchingImPlotStripChartView.h"
#include "support/RefusingOpenGl.h"

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

using namespace quorvel;

namespace {

// Builds the one QApplication of the process on the offscreen platform, and returns at once when
// one exists, so every test's SetUp can call it. The variable must be set before the application
// is built, because Qt picks its platform plugin while constructing QApplication.
void ensureApplication()
{
    if (QApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps referring to argc and argv for as long as it lives, and
    // this instance is never deleted.
    static int argc = 1;
    static char name[] = "test_chart_view";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
}

// Every test in this file needs the application before it makes any widget, so the fixture creates
// it in SetUp.
class ChartView : public ::testing::Test {
protected:
    void SetUp() override { ensureApplication(); }
};

// Channel k gets base + k, so reading(120, 3000) holds 3000 in P1 and 3007 in P8; the feed tests
// check exactly those values.
PressureReading reading(std::uint32_t t, float base)
{
    PressureReading r;
    r.timestampMs = t;
    for (std::size_t k = 0; k < r.pressures.size(); ++k)
        r.pressures[k] = base + static_cast<float>(k);
    return r;
}

// Results are valid unless stated, so a test only spells out the invalid case.
CalibrationResult result(double yaw, double pitch, double velocity, bool valid = true)
{
    CalibrationResult r;
    r.isValid = valid;
    r.yawDegrees = yaw;
    r.pitchDegrees = pitch;
    r.velocityMetersPerSecond = velocity;
    return r;
}

}  // namespace

// The ImGui and ImPlot contexts are shared by every host view and counted: the first view creates
// them and the last one destroyed tears them down.
TEST_F(ChartView, SharedContextsLiveAsLongAsTheLastView)
{
    // Precondition: no host view from an earlier test is still alive, or the counts below would be
    // off.
    ASSERT_FALSE(ImPlotHostView::sharedContextState().imguiContext);
    auto first = std::make_unique<ImPlotHostView>();
    auto second = std::make_unique<ImPlotHostView>(ChartKind::calibratedData);
    auto state = ImPlotHostView::sharedContextState();
    EXPECT_TRUE(state.imguiContext && state.plotContext);
    EXPECT_EQ(state.liveHostViewCount, 2);

    first.reset();
    state = ImPlotHostView::sharedContextState();
    EXPECT_TRUE(state.imguiContext && state.plotContext) << "the second view still uses them";
    EXPECT_EQ(state.liveHostViewCount, 1);

    second.reset();
    state = ImPlotHostView::sharedContextState();
    EXPECT_FALSE(state.imguiContext);
    EXPECT_FALSE(state.plotContext);
    EXPECT_FALSE(state.platformGlueInitialized);
    EXPECT_EQ(state.liveHostViewCount, 0);

    // A later view starts over with fresh contexts.
    ImPlotHostView again;
    // Checked straight away: constructing a view is enough to bring the shared contexts back.
    EXPECT_TRUE(ImPlotHostView::sharedContextState().imguiContext);
}

// A raw feed turns each reading into one sample holding eight channel values, written into the raw
// ring of its host view.
TEST_F(ChartView, RawFeedSendsEightPressuresPerReading)
{
    ImPlotHostView view;
    ImPlotChartFeed feed(ChartKind::rawPressure);
    const PressureReading readings[] = {reading(100, 1000), reading(110, 2000), reading(120, 3000)};
    // With no host view these readings are dropped rather than kept, which is why the ring later
    // holds 3 samples and not 6.
    feed.appendRawReadings(readings);
    EXPECT_EQ(view.chartData().rawBuffer.sampleCount, 0) << "no host view attached yet";

    feed.hostView = &view;
    feed.appendRawReadings(readings);
    // An empty span adds nothing.
    feed.appendRawReadings({});
    const ChartBuffer& ring = view.chartData().rawBuffer;
    ASSERT_EQ(ring.sampleCount, 3);
    // Timestamps in milliseconds become seconds: 110 ms is stored as 0.11.
    EXPECT_DOUBLE_EQ(ring.timeSec[1], 0.11);
    EXPECT_EQ(ring.channelValues[0][1], 2000);
    // Channel 7 of the third reading is 3000 + 7.
    EXPECT_EQ(ring.channelValues[7][2], 3007);

    // A feed writes only for its own kind, so a calibrated feed handed raw readings touches
    // neither ring.
    ImPlotChartFeed wrongKind(ChartKind::calibratedData);
    wrongKind.hostView = &view;
    wrongKind.appendRawReadings(readings);
    EXPECT_EQ(ring.sampleCount, 3);
    EXPECT_EQ(view.chartData().calibratedBuffer.sampleCount, 0);
}

// A calibrated feed pairs reading i with result i and stores yaw, pitch and velocity as channels 0
// to 2.
TEST_F(ChartView, CalibratedFeedPairsReadingsWithResults)
{
    ImPlotHostView view(ChartKind::calibratedData);
    ImPlotChartFeed feed(ChartKind::calibratedData);
    feed.hostView = &view;
    const double inf = std::numeric_limits<double>::infinity();
    const PressureReading readings[] = {reading(10, 0), reading(20, 0), reading(30, 0), reading(40, 0), reading(50, 0)};
    CalibrationResult missingPitch = result(1, 2, 3);
    missingPitch.pitchDegrees.reset();
    const CalibrationResult results[] = {result(1.5, -2.5, 12), result(1, 2, 3, false), result(1, 2, inf),
                                         missingPitch};
    // Five readings with three results: only as many samples as the shorter span are added.
    feed.appendCalibratedResults(std::span(readings, 5), std::span(results, 3));
    const ChartBuffer& ring = view.chartData().calibratedBuffer;
    ASSERT_EQ(ring.sampleCount, 3) << "five readings, three results";
    EXPECT_EQ(ring.channelValues[0][0], 1.5);
    EXPECT_EQ(ring.channelValues[1][0], -2.5);
    EXPECT_EQ(ring.channelValues[2][0], 12);
    // Slot 1 is an invalid result and slot 2 has an infinite velocity. Both keep their time (0.02
    // s and 0.03 s), but all three series become NaN, including slot 2's finite yaw and pitch.
    for (std::size_t slot : {1u, 2u}) {
        EXPECT_DOUBLE_EQ(ring.timeSec[slot], 0.01 * static_cast<double>(slot + 1)) << "keeps its time";
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_TRUE(std::isnan(ring.channelValues[k][slot])) << "slot " << slot << " series " << k;
    }

    // A result whose pitch is empty blanks the whole sample, so yaw in channel 0 is NaN as well.
    feed.appendCalibratedResults(std::span(readings + 3, 1), std::span(results + 3, 1));
    ASSERT_EQ(ring.sampleCount, 4);
    EXPECT_TRUE(std::isnan(ring.channelValues[0][3])) << "an absent value is a gap too";

    // A raw feed ignores calibrated results, even with five readings and four results on offer.
    ImPlotChartFeed rawFeed(ChartKind::rawPressure);
    rawFeed.hostView = &view;
    rawFeed.appendCalibratedResults(readings, results);
    EXPECT_EQ(ring.sampleCount, 4);
}

// One wrapper owns one host view and points both feeds at it. Switching tabs only changes which
// ring is drawn, and both rings go on filling.
TEST_F(ChartView, WrapperSwitchesKindOnOneViewAndKeepsBothRings)
{
    ImPlotChartFeed rawFeed(ChartKind::rawPressure);
    ImPlotChartFeed calibratedFeed(ChartKind::calibratedData);
    SwitchingImPlotStripChartView::Fields fields;
    fields.rawFeed = &rawFeed;
    fields.calibratedFeed = &calibratedFeed;
    fields.calibratedAutoScale = false;
    fields.angleRange = {-20, 30};
    fields.velocityRange = {2, 40};
    fields.isRenderingPaused = true;

    // The constructor attaches both feeds and copies the scale settings from the fields into the
    // view's chart data.
    auto wrapper = std::make_unique<SwitchingImPlotStripChartView>(fields);
    ImPlotHostView* view = wrapper->hostView();
    EXPECT_EQ(rawFeed.hostView, view);
    EXPECT_EQ(calibratedFeed.hostView, view);
    EXPECT_EQ(view->chartData().chartKind, ChartKind::rawPressure);
    EXPECT_FALSE(view->chartData().calibratedAutoScale);
    // angleRange gives fixedAngleMin from its first value, and velocityRange gives
    // fixedVelocityMax from its second.
    EXPECT_EQ(view->chartData().fixedAngleMin, -20);
    EXPECT_EQ(view->chartData().fixedVelocityMax, 40);

    const PressureReading readings[] = {reading(10, 5), reading(20, 6)};
    const CalibrationResult results[] = {result(1, 2, 3), result(4, 5, 6)};
    rawFeed.appendRawReadings(readings);
    // The calibrated ring fills while the raw kind is shown, so nothing is lost when the
    // calibrated tab is opened later.
    calibratedFeed.appendCalibratedResults(readings, results);

    fields.showCalibrated = true;
    fields.isRenderingPaused = false;
    // apply switches chartKind in place; neither ring is cleared, so each still holds 2 samples.
    wrapper->apply(fields);
    EXPECT_EQ(wrapper->hostView(), view) << "the same view, only the drawn ring changes";
    EXPECT_EQ(view->chartData().chartKind, ChartKind::calibratedData);
    EXPECT_EQ(view->chartData().rawBuffer.sampleCount, 2);
    EXPECT_EQ(view->chartData().calibratedBuffer.sampleCount, 2);

    fields.showCalibrated = false;
    wrapper->apply(fields);
    EXPECT_EQ(view->chartData().chartKind, ChartKind::rawPressure);
    EXPECT_EQ(view->chartData().calibratedBuffer.sampleCount, 2);

    // Once the wrapper and its view are gone the feeds lose their target quietly.
    wrapper.reset();
    // Destroying the wrapper clears both feeds' hostView pointers, and the appends after this must
    // do nothing.
    EXPECT_EQ(rawFeed.hostView, nullptr);
    EXPECT_EQ(calibratedFeed.hostView, nullptr);
    rawFeed.appendRawReadings(readings);
    calibratedFeed.appendCalibratedResults(readings, results);
}

// A wrapper created with showCalibrated shows the calibrated ring from the start.
TEST_F(ChartView, WrapperCreatedForTheCalibratedChartDrawsTheCalibratedRing)
{
    ImPlotChartFeed rawFeed(ChartKind::rawPressure);
    ImPlotChartFeed calibratedFeed(ChartKind::calibratedData);
    SwitchingImPlotStripChartView::Fields fields;
    fields.rawFeed = &rawFeed;
    fields.calibratedFeed = &calibratedFeed;
    fields.showCalibrated = true;
    SwitchingImPlotStripChartView wrapper(fields);

    const PressureReading readings[] = {reading(10, 5), reading(20, 6), reading(30, 7)};
    const CalibrationResult results[] = {result(1, 2, 3), result(4, 5, 6)};
    rawFeed.appendRawReadings(readings);
    // Only the first two readings are paired with the two results, giving two calibrated samples.
    calibratedFeed.appendCalibratedResults(std::span(readings, 2), results);

    ChartData& data = wrapper.hostView()->chartData();
    // shownBuffer is read under dataMutex; the guard holds the lock until the test ends.
    std::lock_guard lock(data.dataMutex);
    EXPECT_EQ(&data.shownBuffer(), &data.calibratedBuffer);
    EXPECT_EQ(data.shownBuffer().sampleCount, 2);
    // Channel 2 is velocity, and the second result's velocity is 6.
    EXPECT_EQ(data.shownBuffer().channelValues[2][1], 6) << "velocity of the second result";
}

// Before the first samples the wrapper shows the chart's empty axes, painted without GL, at
// the ranges the chart would show, and follows the fields.
TEST_F(ChartView, BeforeTheFirstSamplesTheEmptyChartShowsTheAxesWithoutGl)
{
    ImPlotChartFeed rawFeed(ChartKind::rawPressure);
    ImPlotChartFeed calibratedFeed(ChartKind::calibratedData);
    SwitchingImPlotStripChartView::Fields fields;
    fields.rawFeed = &rawFeed;
    fields.calibratedFeed = &calibratedFeed;
    fields.showCalibrated = true;
    SwitchingImPlotStripChartView wrapper(fields);
    // Big enough for a non-empty plot area; the 30 x 20 case further down has none.
    wrapper.resize(800, 340);
    wrapper.layout()->activate();  // never shown: a shown GL window needs a display
    PaintedChartView* empty = wrapper.paintedChart();
    ASSERT_NE(empty, nullptr);

    // grab paints the widget into a pixmap, and that paint also records what it drew in lastPaint.
    const auto paint = [&] { return empty->grab(QRect(QPoint(0, 0), empty->size())).toImage(); };
    const QImage calibrated = paint();
    // lastPaint reports the plot rectangle, the axis titles, ranges and tick labels of the latest
    // paint, so the test checks layout without reading pixels.
    PaintedChartView::Shown shown = empty->lastPaint();
    ASSERT_FALSE(shown.plotArea.isEmpty());
    EXPECT_EQ(shown.x.title, QStringLiteral("Time (s)"));
    // With no samples the x axis covers the last 30 s, ending at 0.
    EXPECT_EQ(shown.x.min, -30);
    EXPECT_EQ(shown.x.max, 0);
    ASSERT_FALSE(shown.x.tickLabels.isEmpty());
    EXPECT_EQ(shown.x.tickLabels.front(), QStringLiteral("-30"));
    EXPECT_EQ(shown.x.tickLabels.back(), QStringLiteral("0"));
    EXPECT_EQ(shown.y1.title, QStringLiteral("Angle (deg)"));
    // The calibrated defaults with auto scale on: angles -50 to 50 on y1, velocity 0 to 20 on y2.
    EXPECT_EQ(shown.y1.min, -50);
    EXPECT_EQ(shown.y1.max, 50);
    EXPECT_GE(shown.y1.tickLabels.size(), 3);
    EXPECT_TRUE(shown.y2.enabled);
    EXPECT_EQ(shown.y2.title, QStringLiteral("Velocity (m/s)"));
    EXPECT_EQ(shown.y2.min, 0);
    EXPECT_EQ(shown.y2.max, 20);
    // Drawn, not blank: the text and the ticks are black, and so are no pixels of a blank box.
    int black = 0;
    // Counts dark pixels (grey below 64) across the whole image; more than 200 means text and
    // ticks were drawn.
    for (int y = 0; y < calibrated.height(); ++y)
        for (int x = 0; x < calibrated.width(); ++x)
            black += qGray(calibrated.pixel(x, y)) < 64;
    EXPECT_GT(black, 200);
    // Two pixels inside the plot's top-left corner are still white, since an empty chart draws no
    // series.
    EXPECT_EQ(calibrated.pixel(shown.plotArea.left() + 2, shown.plotArea.top() + 2), qRgb(255, 255, 255));
    EXPECT_EQ(wrapper.hostView()->handle(), nullptr) << "no GL window";
    // The empty chart draws no GL at all: there is no native window and the renderer backend is
    // never initialized.
    EXPECT_FALSE(ImPlotHostView::sharedContextState().rendererBackendInitialized);

    fields.showCalibrated = false;
    // The raw tab shows pressure from -2500 to 2500 and has no second axis.
    wrapper.apply(fields);
    paint();
    shown = empty->lastPaint();
    EXPECT_EQ(shown.y1.title, QStringLiteral("Pressure (Pa)"));
    EXPECT_EQ(shown.y1.min, -2500);
    EXPECT_EQ(shown.y1.max, 2500);
    EXPECT_FALSE(shown.y2.enabled);

    fields.showCalibrated = true;
    fields.calibratedAutoScale = false;
    fields.angleRange = {-20, 30};
    fields.velocityRange = {2, 40};
    // With auto scale off, the fixed ranges from the fields become the axes.
    wrapper.apply(fields);
    paint();
    shown = empty->lastPaint();
    EXPECT_EQ(shown.y1.min, -20);
    EXPECT_EQ(shown.y1.max, 30);
    EXPECT_EQ(shown.y2.min, 2);
    EXPECT_EQ(shown.y2.max, 40);

    wrapper.resize(30, 20);  // no room for a plot: the frame stays white
    wrapper.layout()->activate();
    paint();
    // Too small for a plot, the paint reports an empty plot area.
    EXPECT_TRUE(empty->lastPaint().plotArea.isEmpty());

    const PressureReading readings[] = {reading(10, 5)};
    // The first samples are what makes the wrapper try OpenGL and choose which chart to show.
    rawFeed.appendRawReadings(readings);
    // The chart itself from the first samples on: the GL one where this platform gives a
    // context (Xvfb does, even to the offscreen platform), else this one, painted.
    if (wrapper.openGlRefusal() == OpenGlRefusal::none)
        EXPECT_EQ(wrapper.paintedChart(), nullptr);
    else
        EXPECT_EQ(wrapper.paintedChart(), empty) << "painted, as OpenGL refuses here";
}

// Where OpenGL refuses (tried when the first samples arrive, before any GL window is made),
// the painted chart is the chart: it draws the series and their legend, follows the tab and
// the samples that keep coming, redraws on its own while shown, and the console says so
// once. No GL window is ever made.
TEST_F(ChartView, WhereOpenGlRefusesThePaintedChartDrawsTheSamples)
{
    // Both ways of refusing are tried, each with its own wrapper, feeds and console.
    for (const quorvel::testing::OpenGlDisplay display :
         {quorvel::testing::OpenGlDisplay::refusesContexts, quorvel::testing::OpenGlDisplay::refusesCurrent}) {
        SCOPED_TRACE(quorvel::testing::describe(display));
        // Lives for one pass of the loop, so each kind of refusal is set up fresh.
        quorvel::testing::RefusingOpenGl refusing(display);
        // Collects the chart's console lines, which are checked at the end of each pass.
        quorvel::testing::ChartConsole console;
        ImPlotChartFeed rawFeed(ChartKind::rawPressure);
        ImPlotChartFeed calibratedFeed(ChartKind::calibratedData);
        SwitchingImPlotStripChartView::Fields fields;
        fields.rawFeed = &rawFeed;
        fields.calibratedFeed = &calibratedFeed;
        SwitchingImPlotStripChartView wrapper(fields);
        wrapper.resize(800, 340);
        wrapper.show();
        PaintedChartView* painted = wrapper.paintedChart();
        ASSERT_NE(painted, nullptr);
        // The frame loop starts only once there are samples to draw.
        EXPECT_FALSE(painted->isFrameLoopRunning()) << "nothing to draw yet";

        // Ten seconds of a slow wave on every channel, P1 the highest.
        const auto feed = [&](std::uint32_t fromMs, std::uint32_t toMs) {
            std::vector<PressureReading> readings;
            std::vector<CalibrationResult> results;
            // One reading every 10 ms: 1000 readings for 0 to 10000 ms.
            for (std::uint32_t t = fromMs; t < toMs; t += 10) {
                readings.push_back(reading(t, static_cast<float>(std::sin(t * 0.001) * 100.0 + 500.0)));
                // P1 is lifted by 300 so that it runs above the other channels.
                readings.back().pressures[0] += 300;
                results.push_back(result(std::sin(t * 0.001) * 20.0, 5, 12));
            }
            rawFeed.appendRawReadings(readings);
            calibratedFeed.appendCalibratedResults(readings, results);
        };
        // The first samples make the wrapper try OpenGL; once it is refused the painted chart
        // stays and no host container is made.
        feed(0, 10000);
        ASSERT_EQ(wrapper.paintedChart(), painted) << "the painted chart stays the chart";
        EXPECT_EQ(wrapper.hostContainer(), nullptr);
        EXPECT_EQ(wrapper.hostView()->handle(), nullptr) << "no GL window";
        EXPECT_NE(wrapper.openGlRefusal(), OpenGlRefusal::none);
        EXPECT_TRUE(painted->isFrameLoopRunning());

        const auto paint = [&] { return painted->grab(QRect(QPoint(0, 0), painted->size())).toImage(); };
        // Counts pixels that exactly match a series colour, after converting the ImVec4 colour to
        // 8-bit RGB by rounding; antialiased edges do not count.
        const auto countColour = [](const QImage& image, QRect area, std::size_t series) {
            const ImVec4 c = seriesColors[series];
            const QRgb wanted = qRgb(qRound(c.x * 255), qRound(c.y * 255), qRound(c.z * 255));
            int n = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    n += image.pixel(x, y) == wanted;
            return n;
        };
        QImage image = paint();
        PaintedChartView::Shown shown = painted->lastPaint();
        EXPECT_EQ(shown.legend, QStringList({"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}));
        EXPECT_TRUE(shown.seriesShown);
        // The last reading is at 9990 ms, so the axis ends at 9.99 s.
        EXPECT_DOUBLE_EQ(shown.x.max, 9.99);
        // P1 peaks at 100 + 500 + 300 = 900, so a scaled axis reaches above that.
        EXPECT_GT(shown.y1.max, 900) << "scaled to the samples";
        // P1 runs above the others, across the plot: its red in the upper part and on its
        // right half (where the legend is not).
        const QRect area = shown.plotArea;
        // The upper-right quarter of the plot must hold more red pixels than a quarter of the plot
        // width.
        EXPECT_GT(countColour(image, QRect(area.center().x(), area.top(), area.width() / 2, area.height() / 2), 0),
                  area.width() / 4);
        // The bottom quarter of the right half must hold no red pixels at all.
        EXPECT_EQ(countColour(image, QRect(area.center().x(), area.center().y() + area.height() / 4, area.width() / 2,
                                           area.height() / 4),
                              0),
                  0);

        // Samples keep coming; then the calibrated tab.
        feed(10000, 20000);
        paint();
        // The painted chart follows the new samples: the last one is at 19990 ms.
        EXPECT_DOUBLE_EQ(painted->lastPaint().x.max, 19.99);
        fields.showCalibrated = true;
        wrapper.apply(fields);
        image = paint();
        shown = painted->lastPaint();
        EXPECT_EQ(shown.legend, QStringList({"Yaw", "Pitch", "Velocity"}));
        EXPECT_EQ(shown.y2.title, QStringLiteral("Velocity (m/s)"));
        // Yaw swings between -20 and 20 across the whole time span, so its colour covers more than
        // half the plot width.
        EXPECT_GT(countColour(image, shown.plotArea, 0), shown.plotArea.width() / 2) << "the yaw line";

        // Pausing stops the frame loop and unpausing restarts it; hiding the wrapper stops it too.
        fields.isRenderingPaused = true;
        wrapper.apply(fields);
        EXPECT_FALSE(painted->isFrameLoopRunning());
        fields.isRenderingPaused = false;
        wrapper.apply(fields);
        EXPECT_TRUE(painted->isFrameLoopRunning());
        wrapper.hide();
        EXPECT_FALSE(painted->isFrameLoopRunning());

        // Across both tabs, the pause and the hide, the console reports running without OpenGL
        // exactly once.
        EXPECT_EQ(console.withoutOpenGlLines(), 1) << console.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(console.lines().front().contains(openGlRefusalText(wrapper.openGlRefusal())));
    }
}
