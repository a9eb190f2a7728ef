// The chart frame and the plotting layer, built into Dear ImGui draw data without a GPU.
#include "charts/ChartData.h"
#include "charts/HeadlessChartContext.h"
#include "charts/Plot.h"
#include "charts/StripChartFrame.h"

#include "imgui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace quorvel;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every test gets its own headless ImGui and ImPlot contexts with an 800 x 400 display, and one
// canvas that persists across frames, so later updates can redraw only what changed.
class HeadlessChart : public ::testing::Test {
protected:
    // Vertex offsets on, as the OpenGL renderer announces them; one test takes them away.
    HeadlessChartContext m_contexts{ImVec2(800, 400)};
    plot::SeriesCanvas m_canvas;

    // Runs one whole ImGui frame around drawStripChartWindow, with now as the chart's clock in
    // seconds, and returns the finished draw data.
    ImDrawData* frame(ChartData& data, double now = 100.0)
    {
        ImGui::NewFrame();
        drawStripChartWindow(data, now, &m_canvas);
        ImGui::Render();
        return ImGui::GetDrawData();
    }

    // The line segments of the series drawn in the given colour (each piece of a wrapped
    // one), in screen pixels: where the canvas shows them.
    std::vector<std::pair<ImVec2, ImVec2>> seriesSegments(const ImVec4& colour) const
    {
        // Canvas vertices use columns relative to firstColumn and rows from the top. On screen, x
        // is the absolute column minus leftEdgeColumn, divided by pixelScale and offset by
        // screenMin.
        const plot::CanvasUpdate& u = m_canvas.update();
        const auto onScreen = [&u](ImVec2 v) {
            return ImVec2(
                u.screenMin.x +
                    static_cast<float>((static_cast<double>(u.firstColumn) + v.x - u.leftEdgeColumn) / u.pixelScale),
                u.screenMin.y + v.y / u.pixelScale);
        };
        std::vector<std::pair<ImVec2, ImVec2>> out;
        for (const plot::CanvasUpdate::Batch& batch : u.batches) {
            // Colours are compared after packing to 32 bits, so tiny float differences in the
            // ImVec4 do not split a series.
            if (ImGui::ColorConvertFloat4ToU32(batch.colour) != ImGui::ColorConvertFloat4ToU32(colour)) continue;
            // The indices form a line list, one pair per segment; a stray final index is skipped
            // by the i + 1 bound.
            for (int i = batch.firstIndex; i + 1 < batch.firstIndex + batch.indexCount; i += 2) {
                const auto& g = u.geometry;
                out.emplace_back(onScreen(g.vertices[g.indices[static_cast<std::size_t>(i)]]),
                                 onScreen(g.vertices[g.indices[static_cast<std::size_t>(i) + 1]]));
            }
        }
        return out;
    }
    // Only the endpoints, in segment order, for the tests that check where a series lies.
    std::vector<ImVec2> seriesPoints(const ImVec4& colour) const
    {
        std::vector<ImVec2> out;
        for (const auto& [a, b] : seriesSegments(colour)) {
            out.push_back(a);
            out.push_back(b);
        }
        return out;
    }

    // Tests against the plot rectangle of the latest frame; the margin allows for line width at
    // the edges.
    static bool inside(ImVec2 p, float margin = 0)
    {
        const plot::PlotSummary& s = plot::LastPlotSummary();
        return p.x >= s.plotMin.x - margin && p.x <= s.plotMax.x + margin && p.y >= s.plotMin.y - margin &&
               p.y <= s.plotMax.y + margin;
    }
};

// 8 channels fill the raw ring, 3 the calibrated one; channel k of the sample at t is value(t, k).
void fill(ChartData& data, int channels, std::uint32_t firstMs, std::uint32_t lastMs, std::uint32_t stepMs,
          float (*value)(std::uint32_t t, int k))
{
    std::vector<std::uint32_t> times;
    std::vector<float> values;
    // lastMs is inclusive: 0 to 10000 in steps of 10 is 1001 samples. Values are stored sample by
    // sample, channels next to each other.
    for (std::uint32_t t = firstMs; t <= lastMs; t += stepMs) {
        times.push_back(t);
        for (int k = 0; k < channels; ++k)
            values.push_back(value(t, k));
    }
    data.appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), channels);
}

void fillRaw(ChartData& data, std::uint32_t firstMs, std::uint32_t lastMs, std::uint32_t stepMs,
             float (*value)(std::uint32_t t, int k))
{
    fill(data, 8, firstMs, lastMs, stepMs, value);
}

// Each channel is a sine shifted by k radians and raised by 50 k, so the eight lines stay apart.
float waves(std::uint32_t t, int k)
{
    return static_cast<float>(std::sin(t * 0.001 + k) * 100.0 + k * 50.0);
}

}  // namespace

TEST_F(HeadlessChart, EverySeriesIsDrawnInItsColourInsideThePlot)
{
    ChartData data;
    // The last sample is at 10 s; the x axis below ends there rather than at the frame's clock of
    // 100 s.
    fillRaw(data, 0, 10000, 10, waves);
    frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    ASSERT_GT(s.plotMax.x - s.plotMin.x, 400);
    ASSERT_GT(s.plotMax.y - s.plotMin.y, 200);
    // The x axis spans 30 s, ending at the newest sample.
    EXPECT_EQ(s.axes[plot::Axis_X1].min, 10.0 - 30);
    EXPECT_EQ(s.axes[plot::Axis_X1].max, 10.0);
    for (std::size_t k = 0; k < 8; ++k) {
        const auto vertices = seriesPoints(seriesColors[k]);
        ASSERT_FALSE(vertices.empty()) << rawSeriesLabels[k];
        // A 2-pixel margin allows for line width at the plot edges.
        const auto within = std::count_if(vertices.begin(), vertices.end(), [](ImVec2 p) { return inside(p, 2); });
        EXPECT_EQ(within, static_cast<long>(vertices.size())) << rawSeriesLabels[k];
    }
    std::vector<std::string> legend;
    for (const auto& entry : s.legend)
        legend.push_back(entry.label);
    EXPECT_EQ(legend, (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}));
    // The legend entry carries the series colour packed to 32 bits.
    EXPECT_EQ(s.legend[0].colour, ImGui::ColorConvertFloat4ToU32(seriesColors[0]));
}

TEST_F(HeadlessChart, CalibratedChartPutsVelocityOnTheSecondAxis)
{
    ChartData data(ChartKind::calibratedData);
    // Fixed ranges: angles from -50 to 50, velocity from 0 to 20.
    data.configureCalibratedAutoScale(false, -50, 50, 0, 20);
    // Constant yaw 25, pitch -25 and velocity 10.
    fill(data, 3, 0, 10000, 20, [](std::uint32_t, int k) { return std::array{25.0f, -25.0f, 10.0f}[k]; });
    frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    EXPECT_TRUE(s.axes[plot::Axis_Y2].enabled);
    EXPECT_EQ(s.axes[plot::Axis_Y2].max, 20);
    const float top = s.plotMin.y, height = s.plotMax.y - s.plotMin.y;
    const struct {
        std::size_t series;
        float fraction;  // of the height, from the top
    } expected[] = {{0, 0.25f}, {1, 0.75f}, {2, 0.5f}};
    for (const auto& e : expected) {
        const auto vertices = seriesPoints(seriesColors[e.series]);
        ASSERT_FALSE(vertices.empty()) << calibratedSeriesLabels[e.series];
        for (ImVec2 p : vertices)
            ASSERT_NEAR(p.y, top + e.fraction * height, 2.0f) << calibratedSeriesLabels[e.series];
    }
    std::vector<std::string> legend;
    for (const auto& entry : s.legend)
        legend.push_back(entry.label);
    EXPECT_EQ(legend, (std::vector<std::string>{"Yaw", "Pitch", "Velocity"}));
}

TEST_F(HeadlessChart, NaNBreaksTheLine)
{
    ChartData data(ChartKind::calibratedData);
    data.configureCalibratedAutoScale(false, -50, 50, 0, 20);
    // All three channels are NaN strictly between 10 s and 20 s.
    fill(data, 3, 0, 30000, 10,
         [](std::uint32_t t, int) { return t > 10000 && t < 20000 ? std::numeric_limits<float>::quiet_NaN() : 0.0f; });
    frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    // Maps a time linearly onto the x pixels of the plot through axis 0.
    const auto toPixel = [&](double t) {
        return s.plotMin.x +
               static_cast<float>((t - s.axes[0].min) / (s.axes[0].max - s.axes[0].min)) * (s.plotMax.x - s.plotMin.x);
    };
    const auto segments = seriesSegments(seriesColors[0]);
    ASSERT_FALSE(segments.empty());
    bool before = false, after = false;
    for (const auto& [a, b] : segments) {
        for (const ImVec2 p : {a, b})
            EXPECT_FALSE(p.x > toPixel(10.0) + 2 && p.x < toPixel(20.0) - 2) << "drawn inside the gap at x=" << p.x;
        // No segment may bridge the whole gap.
        EXPECT_FALSE(std::min(a.x, b.x) < toPixel(10.0) && std::max(a.x, b.x) > toPixel(20.0))
            << "joined across the gap";
        before = before || a.x < toPixel(10.0);
        after = after || a.x > toPixel(20.0);
    }
    EXPECT_TRUE(before && after);
}

TEST_F(HeadlessChart, WrappedRingDrawsTwoPiecesWithOneLegendEntry)
{
    ChartData data;
    // A sample every 1 ms up to 40 s is more than the ring holds, so it wraps and its samples lie
    // in two runs.
    fillRaw(data, 1, 40000, 1, waves);
    ASSERT_GT(data.rawBuffer.oldestSlot() + data.rawBuffer.sampleCount, chartRingCapacity);
    frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    // 8 series, each drawn as two pieces.
    EXPECT_EQ(s.lineCalls, 16);
    // The second piece is the newest stretch: P1 ends at the right edge, at the newest value.
    const auto vertices = seriesPoints(seriesColors[0]);
    ASSERT_FALSE(vertices.empty());
    const ImVec2 rightmost =
        *std::max_element(vertices.begin(), vertices.end(), [](ImVec2 a, ImVec2 b) { return a.x < b.x; });
    const auto& y = s.axes[plot::Axis_Y1];
    // Screen y grows downward, so y.max maps to plotMin.y.
    const float newestY =
        s.plotMax.y - static_cast<float>((waves(40000, 0) - y.min) / (y.max - y.min)) * (s.plotMax.y - s.plotMin.y);
    EXPECT_NEAR(rightmost.x, s.plotMax.x, 3.0f);
    EXPECT_NEAR(rightmost.y, newestY, 3.0f);
    // The line runs in from the left edge, and nothing but kept samples is read: nothing
    // lies left of the oldest one, 30.5 s back.
    const auto& x = s.axes[plot::Axis_X1];
    // The test takes the oldest kept sample to be 30.5 s back, at 9.5 s, which is left of the axis
    // start at 10 s. The line may start left of the plot but not before that sample.
    const float oldestX =
        s.plotMin.x + static_cast<float>((40.0 - 30.5 - x.min) / (x.max - x.min)) * (s.plotMax.x - s.plotMin.x);
    const float leftmost =
        std::min_element(vertices.begin(), vertices.end(), [](ImVec2 a, ImVec2 b) { return a.x < b.x; })->x;
    EXPECT_LE(leftmost, s.plotMin.x + 1.0f);
    EXPECT_GE(leftmost, oldestX - 1.0f);
    EXPECT_EQ(s.items.size(), 16u);
    // Pieces after the first are items named with a Wrap suffix; ImGui's "##" prefix keeps the
    // label out of the legend, leaving 8 entries.
    EXPECT_NE(std::find(s.items.begin(), s.items.end(), "##P3Wrap"), s.items.end());
    ASSERT_EQ(s.legend.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k)
        EXPECT_EQ(s.legend[k].label, rawSeriesLabels[k]);
}

TEST_F(HeadlessChart, EmptyRingDrawsNoSeries)
{
    ChartData data;
    fillRaw(data, 0, 5000, 10, waves);
    // Clearing the ring leaves the chart with no samples, and it falls back to the default axes
    // checked below.
    data.resetChartDataForKind(ChartKind::rawPressure);
    frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    EXPECT_EQ(s.lineCalls, 0);
    EXPECT_TRUE(s.legend.empty());
    EXPECT_EQ(s.axes[plot::Axis_X1].min, -30);
    EXPECT_EQ(s.axes[plot::Axis_X1].max, 0);
    EXPECT_EQ(s.axes[plot::Axis_Y1].min, -2500);
    EXPECT_EQ(s.axes[plot::Axis_Y1].max, 2500);
    EXPECT_FALSE(s.axes[plot::Axis_Y2].enabled);
    EXPECT_TRUE(m_canvas.update().batches.empty());
}

TEST_F(HeadlessChart, FullRingIsReducedToAFewPointsPerPixelColumn)
{
    ChartData data;
    // The modulo scatters values over -1000 to 1000 from one sample to the next, so every pixel
    // column sees a wide spread.
    fillRaw(data, 0, 30500, 1, [](std::uint32_t t, int k) {
        return static_cast<float>(((t * 2654435761u + static_cast<unsigned>(k) * 97u) % 2001u)) - 1000.0f;
    });
    frame(data);
    const plot::CanvasUpdate& u = m_canvas.update();
    ASSERT_EQ(u.batches.size(), 8u);
    const int columns = u.width;
    for (const plot::CanvasUpdate::Batch& batch : u.batches) {
        // The lowest and the highest value of each column, joined: two points, two segments.
        std::set<std::uint32_t> points(u.geometry.indices.begin() + batch.firstIndex,
                                       u.geometry.indices.begin() + batch.firstIndex + batch.indexCount);
        // Each column keeps at most two points; the bound allows two extra columns at the ends.
        EXPECT_LE(points.size(), static_cast<std::size_t>((columns + 2) * 2));
        EXPECT_GT(points.size(), static_cast<std::size_t>(columns * 2 - 4));
        // At most two segments, four indices, per column.
        EXPECT_LE(batch.indexCount, (columns + 2) * 4);
    }
}

TEST_F(HeadlessChart, WithoutVertexOffsetsEachDrawListStaysAddressable)
{
    // Without vertex offsets every draw list is limited to 16-bit indices. The wider display makes
    // more columns, so more vertices per list.
    ImGui::GetIO().BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    ImGui::GetIO().DisplaySize = ImVec2(2560, 800);
    ChartData data;
    fillRaw(data, 0, 30500, 1, [](std::uint32_t t, int k) {
        return static_cast<float>(((t * 2654435761u + static_cast<unsigned>(k) * 97u) % 2001u)) - 1000.0f;
    });
    // Dear ImGui aborts at Render() when a list exceeds 16-bit indices.
    const ImDrawData* drawData = frame(data);
    for (int l = 0; l < drawData->CmdListsCount; ++l)
        EXPECT_LT(drawData->CmdLists[l]->VtxBuffer.Size, 65536);
    EXPECT_FALSE(seriesPoints(seriesColors[0]).empty());
}

TEST_F(HeadlessChart, TickLabelsUseADecimalPointInAnyLocale)
{
    // A Qt application runs in the user's LC_NUMERIC.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // Skips rather than fails where the system has no German locale.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale installed";
    ChartData data;
    // A square wave between 0 and 2 with a 2 s period.
    fillRaw(data, 0, 5000, 10, [](std::uint32_t t, int) { return t % 2000 < 1000 ? 0.0f : 2.0f; });
    frame(data);
    // Restored before any assertion, since an ASSERT that fails returns early and would leave the
    // locale changed.
    std::setlocale(LC_ALL, previous.c_str());

    const plot::PlotSummary& s = plot::LastPlotSummary();
    // Ticks every 5 s, and the axis ends at the last sample, 5 s.
    EXPECT_EQ(s.axes[plot::Axis_X1].tickLabels, (std::vector<std::string>{"-25", "-20", "-15", "-10", "-5", "0", "5"}));
    const auto& y = s.axes[plot::Axis_Y1];
    // Data from 0 to 2 gets an axis from -1 to 3.
    ASSERT_EQ(y.min, -1);
    ASSERT_EQ(y.max, 3);
    ASSERT_GE(y.tickLabels.size(), 3u);
    double previousTick = -2;
    for (const std::string& label : y.tickLabels) {
        double value = 0;
        // from_chars ignores the locale, and the full-length check rejects a label such as "0,5".
        const auto parsed = std::from_chars(label.data(), label.data() + label.size(), value);
        ASSERT_TRUE(parsed.ec == std::errc() && parsed.ptr == label.data() + label.size()) << label;
        EXPECT_GT(value, previousTick) << label;
        EXPECT_GE(value, -1) << label;
        EXPECT_LE(value, 3) << label;
        previousTick = value;
    }
    // A tick at a half shows that fractions are printed with a point.
    EXPECT_NE(std::find(y.tickLabels.begin(), y.tickLabels.end(), "0.5"), y.tickLabels.end());
}

// ---- reduction per pixel column ----

namespace {

// The defaulted <=> lets vectors of segments be sorted and compared whole.
struct Segment {
    double x0, y0, x1, y1;
    ImU32 colour;
    auto operator<=>(const Segment&) const = default;
};

// Reads the index pairs from firstIndex as segments and shifts their x by originColumn; by default
// it reads the whole geometry.
std::vector<Segment> segmentsOf(const plot::LineGeometry& g, std::int64_t originColumn = 0, ImU32 colour = 0,
                                int firstIndex = 0, int indexCount = -1)
{
    if (indexCount < 0) indexCount = static_cast<int>(g.indices.size());
    std::vector<Segment> out;
    for (int i = firstIndex; i + 1 < firstIndex + indexCount; i += 2) {
        const ImVec2 a = g.vertices[g.indices[static_cast<std::size_t>(i)]];
        const ImVec2 b = g.vertices[g.indices[static_cast<std::size_t>(i) + 1]];
        const auto o = static_cast<double>(originColumn);
        out.push_back({o + a.x, a.y, o + b.x, b.y, colour});
    }
    return out;
}

}  // namespace

TEST(PlotReduction, EachColumnKeepsItsLowestAndHighestInTheOrderTheyCame)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-50, 50);
    std::vector<double> xs, ys;
    double x = 0;
    for (int i = 0; i < 20000; ++i) {
        // With 13.7 columns per x, a 0.003 step is about 0.04 columns, so many samples share a
        // column; every 500th step of 0.9 jumps over about 12 columns.
        x += i % 500 == 0 ? 0.9 : 0.003;  // dense stretches and a few long steps
        xs.push_back(x);
        // Three NaNs in every 1777 samples make gaps, and the level rises by 100 for the first
        // half of every 3000 samples.
        ys.push_back(i % 1777 < 3 ? kNaN : noise(rng) + (i % 3000 < 1500 ? 100 : 0));
    }
    plot::ColumnMapping m;
    m.columnsPerX = 13.7;
    m.originColumn = 40;
    m.yTop = 200;
    m.rowsPerY = 1.9;
    plot::LineGeometry g;
    plot::ReduceToColumns(plot::SeriesData{xs.data(), ys.data(), static_cast<int>(xs.size())}, 0, m, g);

    // The stretches of samples in one column between gaps, straight from the data.
    struct Stretch {
        std::int64_t column;
        double lo, hi;
        bool lowFirst, joined;
    };
    std::vector<Stretch> expected;
    // Starts as a gap, so the first stretch is not joined to anything.
    bool gap = true;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (std::isnan(ys[i])) {
            gap = true;
            continue;
        }
        // The column is taken before originColumn is subtracted; the expected segments subtract it
        // later.
        const auto column = static_cast<std::int64_t>(std::floor(xs[i] * m.columnsPerX));
        if (!gap && !expected.empty() && expected.back().column == column) {
            Stretch& s = expected.back();
            // A new low after the high makes the high come first (lowFirst false); a new high
            // makes the low come first.
            if (ys[i] < s.lo) s = {s.column, ys[i], s.hi, false, s.joined};
            if (ys[i] > s.hi) s = {s.column, s.lo, ys[i], true, s.joined};
            continue;
        }
        // A stretch starts with one value and is joined to the one before unless a gap lies
        // between them.
        expected.push_back({column, ys[i], ys[i], true, !gap && !expected.empty()});
        gap = false;
    }
    // Rows count down from yTop: row = (yTop - y) * rowsPerY.
    const auto row = [&m](double y) { return static_cast<float>((m.yTop - y) * m.rowsPerY); };
    std::vector<Segment> want;
    for (std::size_t n = 0; n < expected.size(); ++n) {
        const Stretch& s = expected[n];
        // Points sit at the middle of their column, relative to originColumn.
        const double cx = static_cast<double>(s.column - m.originColumn) + 0.5;
        const float first = row(s.lowFirst ? s.lo : s.hi), second = row(s.lowFirst ? s.hi : s.lo);
        if (s.joined) {
            const Stretch& p = expected[n - 1];
            // The previous stretch ends at its later extremum, or at its only value if it had one.
            const float pLast = p.lo == p.hi ? row(p.lo) : row(p.lowFirst ? p.hi : p.lo);
            want.push_back({static_cast<double>(p.column - m.originColumn) + 0.5, pLast, cx, first, 0});
        }
        // A vertical segment only when the column saw two different values.
        if (s.lo != s.hi) want.push_back({cx, first, cx, second, 0});
    }
    EXPECT_EQ(segmentsOf(g), want);
    // At most two vertices per stretch.
    EXPECT_LE(g.vertices.size(), expected.size() * 2);
    // The reduction keeps fewer than a quarter of the 20000 samples.
    EXPECT_LT(g.vertices.size(), xs.size() / 4);
}

TEST(PlotReduction, GapsOffsetsAndStrides)
{
    struct Sample {
        double x, y;
    };
    // A NaN in x or in y breaks the line. With offset 4, reading starts at the 30 sample and wraps
    // round to 0, so the 30 to 40 segment comes first.
    const std::vector<Sample> samples = {{kNaN, 1}, {0, 0}, {10, 10}, {20, kNaN}, {30, 30}, {40, 40}, {50, kNaN}};
    plot::ColumnMapping identity;  // column = x, row = y
    identity.yTop = 0;
    // yTop 0 and rowsPerY -1 give row = y.
    identity.rowsPerY = -1;
    const auto reduce = [&](const Sample* data, int count, int offset) {
        plot::LineGeometry g;
        // The offset and a stride of sizeof(Sample) let x and y be read from the interleaved
        // structs.
        plot::ReduceToColumns(plot::SeriesData{&data[0].x, &data[0].y, count, offset, sizeof(Sample)}, 0, identity, g);
        return segmentsOf(g);
    };
    const struct {
        const char* what;
        int offset;
        std::vector<Segment> segments;
    } cases[] = {
        {"a non-finite value on either side is a gap", 0, {{0.5, 0, 10.5, 10, 0}, {30.5, 30, 40.5, 40, 0}}},
        {"an offset rotates where reading starts", 4, {{30.5, 30, 40.5, 40, 0}, {0.5, 0, 10.5, 10, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reduce(samples.data(), static_cast<int>(samples.size()), c.offset), c.segments) << c.what;

    // NaN everywhere or a single point gives no segments.
    const Sample allNaN[] = {{kNaN, kNaN}, {1, kNaN}};
    EXPECT_TRUE(reduce(allNaN, 2, 0).empty());
    const Sample lone[] = {{5, 1}};
    EXPECT_TRUE(reduce(lone, 1, 0).empty()) << "one point draws no line";
}

// The canvas image after a run of frames, one column at a time: what each update clears
// and draws there, as the renderer applies it (clipped to the update's columns).
using Picture = std::map<std::int64_t, std::vector<Segment>>;

// Clears every column the update covers, then adds each segment to every column it crosses within
// that range. Sorting makes the comparison ignore drawing order.
void apply(const plot::CanvasUpdate& u, Picture& picture)
{
    for (std::int64_t k = u.firstColumn; k <= u.lastColumn; ++k)
        picture[k].clear();
    for (const plot::CanvasUpdate::Batch& batch : u.batches) {
        for (const Segment& s : segmentsOf(u.geometry, u.firstColumn, ImGui::ColorConvertFloat4ToU32(batch.colour),
                                           batch.firstIndex, batch.indexCount)) {
            const auto from = std::max(static_cast<std::int64_t>(std::floor(std::min(s.x0, s.x1))), u.firstColumn);
            const auto to = std::min(static_cast<std::int64_t>(std::floor(std::max(s.x0, s.x1))), u.lastColumn);
            for (std::int64_t k = from; k <= to; ++k)
                picture[k].push_back(s);
        }
    }
    for (std::int64_t k = u.firstColumn; k <= u.lastColumn; ++k)
        std::sort(picture[k].begin(), picture[k].end());
}

TEST_F(HeadlessChart, FramesThatRedrawOnlyNewColumnsShowWhatAFullRedrawShows)
{
    const struct {
        const char* what;
        ChartKind kind;
        std::uint32_t stepMs;  // between samples
        std::uint32_t endMs;
        std::uint32_t resetAtMs;  // 0: never
    } cases[] = {
        {"1 kHz raw, past two turns of the ring", ChartKind::rawPressure, 1, 75000, 0},
        {"1 kHz raw with a reset", ChartKind::rawPressure, 1, 40000, 21000},
        {"calibrated every 150 ms with gaps", ChartKind::calibratedData, 150, 70000, 0},
        {"calibrated every 1.7 s: lines span many columns", ChartKind::calibratedData, 1700, 90000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChartData data(c.kind);
        data.configureCalibratedAutoScale(false, -50, 50, 0, 20);
        const int channels = c.kind == ChartKind::calibratedData ? 3 : 8;
        const auto value = [](std::uint32_t t, int k) {
            // Gaps (NaN) for a while every 9 s; otherwise waves with some noise.
            if (t % 9000 < 1200 && k < 3) return std::numeric_limits<float>::quiet_NaN();
            // The shift by 28 adds noise from 0 to 15.
            return static_cast<float>(std::sin(t * 0.0007 + k) * 30.0 + ((t * 2654435761u) >> 28));
        };
        Picture picture;
        plot::SeriesCanvas fresh;
        std::uint32_t next = 0;
        int incremental = 0, frames = 0;
        // One frame every 16 ms of simulated time.
        for (std::uint32_t now = 16; now <= c.endMs; now += 16) {
            // The reset happens once, in the first frame whose time reaches resetAtMs.
            if (c.resetAtMs && now - 16 < c.resetAtMs && now >= c.resetAtMs) data.resetChartDataForKind(c.kind);
            std::vector<std::uint32_t> times;
            std::vector<float> values;
            // next persists across frames, so each frame appends every sample up to now.
            for (; next <= now; next += c.stepMs) {
                times.push_back(next);
                for (int k = 0; k < channels; ++k)
                    values.push_back(value(next, k));
            }
            data.appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), channels);
            // A fixed clock: the raw chart scales its axis once, then keeps it.
            frame(data, 100.0);
            const plot::CanvasUpdate& u = m_canvas.update();
            ++frames;
            // Counts partial updates; at 1 kHz one frame should touch at most 4 columns.
            if (!u.redrawAll) {
                ++incremental;
                if (c.stepMs == 1) {
                    EXPECT_LE(u.lastColumn - u.firstColumn, 3) << "at " << now << " ms";
                }
            }
            apply(u, picture);
            // Marks the update as applied, so the next one only covers what changed since.
            m_canvas.markDrawn();
        }
        // More than nine frames in ten must be partial.
        EXPECT_GT(incremental, frames * 9 / 10);

        // A fresh canvas has nothing drawn, so its first update redraws everything and is the
        // reference.
        ImGui::NewFrame();
        drawStripChartWindow(data, 100.0, &fresh);
        ImGui::Render();
        const plot::CanvasUpdate& full = fresh.update();
        ASSERT_TRUE(full.redrawAll);
        Picture expected;
        apply(full, expected);
        // Visible columns run from the left edge, rounded to whole columns, across the plot width.
        const auto firstVisible = static_cast<std::int64_t>(std::floor(full.leftEdgeColumn + 0.5));
        const auto lastVisible = static_cast<std::int64_t>(std::floor(full.leftEdgeColumn + full.width - 0.5));
        int differing = 0, unshown = 0;
        for (std::int64_t k = firstVisible; k <= lastVisible; ++k) {
            // The plot shows only the bands of rows marked as inked: every line must lie in them.
            for (const Segment& line : picture[k]) {
                const auto row = [&full](double y) { return std::clamp(static_cast<int>(y), 0, full.height - 1); };
                for (int r = row(std::min(line.y0, line.y1)); r <= row(std::max(line.y0, line.y1)); ++r)
                    unshown += !(m_canvas.inkBands(k) >> (r / m_canvas.inkBandRows()) & 1);
            }
            // Only the first three differing columns are reported, but all of them are counted.
            if (picture[k] != expected[k] && ++differing <= 3)
                ADD_FAILURE() << "column " << k - firstVisible << " of " << full.width << ": " << picture[k].size()
                              << " segments, a full redraw has " << expected[k].size();
        }
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(unshown, 0) << "rows of lines outside the inked bands";
    }
}
