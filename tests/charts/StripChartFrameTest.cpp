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
#include <string>
#include <vector>

using namespace quorvel;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DrawnVertex {
    ImVec2 pos;
    ImVec4 clip;
};

class HeadlessChart : public ::testing::Test {
protected:
    // Vertex offsets on, as the OpenGL renderer announces them; one test takes them away.
    HeadlessChartContext contexts_{ImVec2(800, 400)};

    ImDrawData* frame(ChartData& data, double now = 100.0) {
        ImGui::NewFrame();
        drawStripChartWindow(data, now);
        ImGui::Render();
        return ImGui::GetDrawData();
    }

    // Every vertex of the given colour that some triangle uses, with its clip rectangle.
    static std::vector<DrawnVertex> verticesOf(const ImDrawData* drawData, const ImVec4& colour) {
        const ImU32 col = ImGui::ColorConvertFloat4ToU32(colour);
        std::vector<DrawnVertex> out;
        for (int l = 0; l < drawData->CmdListsCount; ++l) {
            const ImDrawList* list = drawData->CmdLists[l];
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                for (unsigned int i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
                    const ImDrawVert& v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(i)])];
                    if (v.col == col)
                        out.push_back({v.pos, cmd.ClipRect});
                }
            }
        }
        return out;
    }

    // The series vertices: those clipped to the plot area (the legend swatch is not).
    static std::vector<ImVec2> seriesVertices(const ImDrawData* drawData, const ImVec4& colour) {
        const plot::PlotSummary& s = plot::LastPlotSummary();
        std::vector<ImVec2> out;
        for (const DrawnVertex& v : verticesOf(drawData, colour))
            if (v.clip.x == s.plotMin.x && v.clip.y == s.plotMin.y && v.clip.z == s.plotMax.x &&
                v.clip.w == s.plotMax.y)
                out.push_back(v.pos);
        return out;
    }

    static bool inside(ImVec2 p, float margin = 0) {
        const plot::PlotSummary& s = plot::LastPlotSummary();
        return p.x >= s.plotMin.x - margin && p.x <= s.plotMax.x + margin && p.y >= s.plotMin.y - margin &&
               p.y <= s.plotMax.y + margin;
    }
};

// 8 channels fill the raw ring, 3 the calibrated one; channel k of the sample at t is value(t, k).
void fill(ChartData& data, int channels, std::uint32_t firstMs, std::uint32_t lastMs, std::uint32_t stepMs,
          float (*value)(std::uint32_t t, int k)) {
    std::vector<std::uint32_t> times;
    std::vector<float> values;
    for (std::uint32_t t = firstMs; t <= lastMs; t += stepMs) {
        times.push_back(t);
        for (int k = 0; k < channels; ++k)
            values.push_back(value(t, k));
    }
    data.appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), channels);
}

void fillRaw(ChartData& data, std::uint32_t firstMs, std::uint32_t lastMs, std::uint32_t stepMs,
             float (*value)(std::uint32_t t, int k)) {
    fill(data, 8, firstMs, lastMs, stepMs, value);
}

float waves(std::uint32_t t, int k) {
    return static_cast<float>(std::sin(t * 0.001 + k) * 100.0 + k * 50.0);
}

}  // namespace

TEST_F(HeadlessChart, EverySeriesIsDrawnInItsColourInsideThePlot) {
    ChartData data;
    fillRaw(data, 0, 10000, 10, waves);
    const ImDrawData* drawData = frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    ASSERT_GT(s.plotMax.x - s.plotMin.x, 400);
    ASSERT_GT(s.plotMax.y - s.plotMin.y, 200);
    EXPECT_EQ(s.axes[plot::Axis_X1].min, 10.0 - 30);
    EXPECT_EQ(s.axes[plot::Axis_X1].max, 10.0);
    for (std::size_t k = 0; k < 8; ++k) {
        const auto vertices = seriesVertices(drawData, seriesColors[k]);
        ASSERT_FALSE(vertices.empty()) << rawSeriesLabels[k];
        const auto within = std::count_if(vertices.begin(), vertices.end(), [](ImVec2 p) { return inside(p, 2); });
        EXPECT_EQ(within, static_cast<long>(vertices.size())) << rawSeriesLabels[k];
    }
    std::vector<std::string> legend;
    for (const auto& entry : s.legend)
        legend.push_back(entry.label);
    EXPECT_EQ(legend, (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}));
    EXPECT_EQ(s.legend[0].colour, ImGui::ColorConvertFloat4ToU32(seriesColors[0]));
}

TEST_F(HeadlessChart, CalibratedChartPutsVelocityOnTheSecondAxis) {
    ChartData data(ChartKind::calibratedData);
    data.configureCalibratedAutoScale(false, -50, 50, 0, 20);
    fill(data, 3, 0, 10000, 20, [](std::uint32_t, int k) { return std::array{25.0f, -25.0f, 10.0f}[k]; });
    const ImDrawData* drawData = frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    EXPECT_TRUE(s.axes[plot::Axis_Y2].enabled);
    EXPECT_EQ(s.axes[plot::Axis_Y2].max, 20);
    const float top = s.plotMin.y, height = s.plotMax.y - s.plotMin.y;
    const struct {
        std::size_t series;
        float fraction;  // of the height, from the top
    } expected[] = {{0, 0.25f}, {1, 0.75f}, {2, 0.5f}};
    for (const auto& e : expected) {
        const auto vertices = seriesVertices(drawData, seriesColors[e.series]);
        ASSERT_FALSE(vertices.empty()) << calibratedSeriesLabels[e.series];
        for (ImVec2 p : vertices)
            ASSERT_NEAR(p.y, top + e.fraction * height, 2.0f) << calibratedSeriesLabels[e.series];
    }
    std::vector<std::string> legend;
    for (const auto& entry : s.legend)
        legend.push_back(entry.label);
    EXPECT_EQ(legend, (std::vector<std::string>{"Yaw", "Pitch", "Velocity"}));
}

TEST_F(HeadlessChart, NaNBreaksTheLine) {
    ChartData data(ChartKind::calibratedData);
    data.configureCalibratedAutoScale(false, -50, 50, 0, 20);
    fill(data, 3, 0, 30000, 10, [](std::uint32_t t, int) {
        return t > 10000 && t < 20000 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
    });
    const ImDrawData* drawData = frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    const auto toPixel = [&](double t) {
        return s.plotMin.x + static_cast<float>((t - s.axes[0].min) / (s.axes[0].max - s.axes[0].min)) *
                                 (s.plotMax.x - s.plotMin.x);
    };
    const auto vertices = seriesVertices(drawData, seriesColors[0]);
    ASSERT_FALSE(vertices.empty());
    bool before = false, after = false;
    for (ImVec2 p : vertices) {
        EXPECT_FALSE(p.x > toPixel(10.0) + 2 && p.x < toPixel(20.0) - 2) << "drawn inside the gap at x=" << p.x;
        before = before || p.x < toPixel(10.0);
        after = after || p.x > toPixel(20.0);
    }
    EXPECT_TRUE(before && after);
}

TEST_F(HeadlessChart, WrappedRingDrawsTwoPiecesWithOneLegendEntry) {
    ChartData data;
    fillRaw(data, 1, 40000, 1, waves);
    ASSERT_GT(data.rawBuffer.oldestSlot() + data.rawBuffer.sampleCount, chartRingCapacity);
    const ImDrawData* drawData = frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    EXPECT_EQ(s.lineCalls, 16);
    // The second piece is the newest stretch: P1 ends at the right edge, at the newest value.
    const auto vertices = seriesVertices(drawData, seriesColors[0]);
    ASSERT_FALSE(vertices.empty());
    const ImVec2 rightmost = *std::max_element(vertices.begin(), vertices.end(),
                                               [](ImVec2 a, ImVec2 b) { return a.x < b.x; });
    const auto& y = s.axes[plot::Axis_Y1];
    const float newestY = s.plotMax.y - static_cast<float>((waves(40000, 0) - y.min) / (y.max - y.min)) *
                                           (s.plotMax.y - s.plotMin.y);
    EXPECT_NEAR(rightmost.x, s.plotMax.x, 3.0f);
    EXPECT_NEAR(rightmost.y, newestY, 3.0f);
    // Nothing but kept samples is read: the line starts at the oldest one, 30.5 s back.
    const auto& x = s.axes[plot::Axis_X1];
    const float oldestX = s.plotMin.x + static_cast<float>((40.0 - 30.5 - x.min) / (x.max - x.min)) *
                                            (s.plotMax.x - s.plotMin.x);
    const float leftmost = std::min_element(vertices.begin(), vertices.end(),
                                            [](ImVec2 a, ImVec2 b) { return a.x < b.x; })->x;
    EXPECT_NEAR(leftmost, oldestX, 3.0f);
    EXPECT_EQ(s.items.size(), 16u);
    EXPECT_NE(std::find(s.items.begin(), s.items.end(), "##P3Wrap"), s.items.end());
    ASSERT_EQ(s.legend.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k)
        EXPECT_EQ(s.legend[k].label, rawSeriesLabels[k]);
}

TEST_F(HeadlessChart, EmptyRingDrawsNoSeries) {
    ChartData data;
    fillRaw(data, 0, 5000, 10, waves);
    data.resetChartDataForKind(ChartKind::rawPressure);
    const ImDrawData* drawData = frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    EXPECT_EQ(s.lineCalls, 0);
    EXPECT_TRUE(s.legend.empty());
    EXPECT_EQ(s.axes[plot::Axis_X1].min, -30);
    EXPECT_EQ(s.axes[plot::Axis_X1].max, 0);
    EXPECT_EQ(s.axes[plot::Axis_Y1].min, -2500);
    EXPECT_EQ(s.axes[plot::Axis_Y1].max, 2500);
    EXPECT_FALSE(s.axes[plot::Axis_Y2].enabled);
    for (const ImVec4& colour : seriesColors)
        EXPECT_TRUE(verticesOf(drawData, colour).empty());
}

TEST_F(HeadlessChart, FullRingIsReducedToAFewPointsPerPixelColumn) {
    ChartData data;
    fillRaw(data, 0, 30500, 1, [](std::uint32_t t, int k) {
        return static_cast<float>(((t * 2654435761u + static_cast<unsigned>(k) * 97u) % 2001u)) - 1000.0f;
    });
    const ImDrawData* drawData = frame(data);
    const plot::PlotSummary& s = plot::LastPlotSummary();
    const float columns = s.plotMax.x - s.plotMin.x + 1;
    for (const ImVec4& colour : seriesColors) {
        const auto vertices = seriesVertices(drawData, colour);
        // Four points per column, a quad of four vertices (six indices) per segment.
        EXPECT_LE(vertices.size(), static_cast<std::size_t>((columns + 16) * 4 * 6));
        EXPECT_GT(vertices.size(), static_cast<std::size_t>(columns * 2 * 6));
    }
}

TEST_F(HeadlessChart, WithoutVertexOffsetsEachDrawListStaysAddressable) {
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
    EXPECT_FALSE(seriesVertices(drawData, seriesColors[0]).empty());
}

TEST_F(HeadlessChart, TickLabelsUseADecimalPointInAnyLocale) {
    // A Qt application runs in the user's LC_NUMERIC.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no German locale installed";
    ChartData data;
    fillRaw(data, 0, 5000, 10, [](std::uint32_t t, int) { return t % 2000 < 1000 ? 0.0f : 2.0f; });
    frame(data);
    std::setlocale(LC_ALL, previous.c_str());

    const plot::PlotSummary& s = plot::LastPlotSummary();
    EXPECT_EQ(s.axes[plot::Axis_X1].tickLabels,
              (std::vector<std::string>{"-25", "-20", "-15", "-10", "-5", "0", "5"}));
    const auto& y = s.axes[plot::Axis_Y1];
    ASSERT_EQ(y.min, -1);
    ASSERT_EQ(y.max, 3);
    ASSERT_GE(y.tickLabels.size(), 3u);
    double previousTick = -2;
    for (const std::string& label : y.tickLabels) {
        double value = 0;
        const auto parsed = std::from_chars(label.data(), label.data() + label.size(), value);
        ASSERT_TRUE(parsed.ec == std::errc() && parsed.ptr == label.data() + label.size()) << label;
        EXPECT_GT(value, previousTick) << label;
        EXPECT_GE(value, -1) << label;
        EXPECT_LE(value, 3) << label;
        previousTick = value;
    }
    EXPECT_NE(std::find(y.tickLabels.begin(), y.tickLabels.end(), "0.5"), y.tickLabels.end());
}

// ---- reduction per pixel column ----

namespace {

struct Polyline {
    std::vector<ImVec2> points;
};

std::vector<Polyline> runsOf(const plot::ReducedLine& line) {
    std::vector<Polyline> runs;
    for (std::size_t r = 0; r < line.runStarts.size(); ++r) {
        const int begin = line.runStarts[r];
        const int end = r + 1 < line.runStarts.size() ? line.runStarts[r + 1] : static_cast<int>(line.points.size());
        runs.push_back({std::vector<ImVec2>(line.points.begin() + begin, line.points.begin() + end)});
    }
    return runs;
}

// The vertical extent a set of polylines covers in each pixel column.
std::map<long, std::pair<float, float>> envelope(const std::vector<Polyline>& runs) {
    std::map<long, std::pair<float, float>> out;
    const auto add = [&out](long column, float a, float b) {
        const float lo = std::min(a, b), hi = std::max(a, b);
        auto [it, inserted] = out.try_emplace(column, lo, hi);
        if (!inserted) {
            it->second.first = std::min(it->second.first, lo);
            it->second.second = std::max(it->second.second, hi);
        }
    };
    for (const Polyline& run : runs) {
        if (run.points.size() == 1)
            add(static_cast<long>(std::floor(run.points[0].x)), run.points[0].y, run.points[0].y);
        for (std::size_t i = 0; i + 1 < run.points.size(); ++i) {
            const ImVec2 a = run.points[i], b = run.points[i + 1];
            const auto yAt = [&](double x) {
                return b.x == a.x ? a.y : static_cast<float>(a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x));
            };
            for (long c = static_cast<long>(std::floor(a.x)); c <= static_cast<long>(std::floor(b.x)); ++c) {
                const double x0 = std::max<double>(a.x, c), x1 = std::min<double>(b.x, c + 1.0);
                add(c, b.x == a.x ? std::min(a.y, b.y) : yAt(x0), b.x == a.x ? std::max(a.y, b.y) : yAt(x1));
            }
        }
    }
    return out;
}

}  // namespace

TEST(PlotReduction, KeepsTheEnvelopeFirstAndLastOfEveryColumn) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-50, 50);
    std::vector<double> xs, ys;
    double x = 0;
    for (int i = 0; i < 20000; ++i) {
        x += i % 500 == 0 ? 0.9 : 0.003;  // dense stretches and a few long steps
        xs.push_back(x);
        ys.push_back(i % 1777 < 3 ? kNaN : noise(rng) + (i % 3000 < 1500 ? 100 : 0));
    }
    plot::PixelTransform t;
    t.xMin = 0;
    t.xScale = 13.7;
    t.xOrigin = 40;
    t.yMin = -100;
    t.yScale = 1.9;
    t.yOrigin = 300;

    plot::ReducedLine reduced;
    plot::ReduceToPixelColumns(xs.data(), ys.data(), static_cast<int>(xs.size()), 0, sizeof(double), t, reduced);

    // The same mapping, without any reduction.
    std::vector<Polyline> full(1);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (std::isnan(ys[i])) {
            if (!full.back().points.empty())
                full.emplace_back();
            continue;
        }
        full.back().points.push_back(ImVec2(static_cast<float>(t.xOrigin + (xs[i] - t.xMin) * t.xScale),
                                            static_cast<float>(t.yOrigin - (ys[i] - t.yMin) * t.yScale)));
    }
    const auto runs = runsOf(reduced);
    ASSERT_EQ(runs.size(), full.size()) << "one run per stretch between NaNs";
    for (std::size_t r = 0; r < runs.size(); ++r) {
        EXPECT_EQ(runs[r].points.front().x, full[r].points.front().x);
        EXPECT_EQ(runs[r].points.back().y, full[r].points.back().y);
        std::map<long, int> perColumn;
        for (ImVec2 p : runs[r].points)
            ++perColumn[static_cast<long>(std::floor(p.x))];
        for (const auto& [column, n] : perColumn)
            ASSERT_LE(n, 4) << "column " << column;
    }
    EXPECT_LT(reduced.points.size(), xs.size() / 4);

    const auto expected = envelope(full);
    const auto actual = envelope(runs);
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [column, extent] : expected) {
        const auto& got = actual.at(column);
        ASSERT_NEAR(got.first, extent.first, 1e-3) << "column " << column;
        ASSERT_NEAR(got.second, extent.second, 1e-3) << "column " << column;
    }
}

TEST(PlotReduction, GapsAndStrides) {
    struct Sample {
        double x, y;
    };
    const std::vector<Sample> samples = {{kNaN, 1}, {0, 0}, {10, 10}, {20, kNaN}, {30, 30}, {40, 40}, {50, kNaN}};
    plot::PixelTransform identity;
    identity.yOrigin = 0;
    identity.yScale = -1;  // py = y
    plot::ReducedLine line;
    plot::ReduceToPixelColumns(&samples[0].x, &samples[0].y, static_cast<int>(samples.size()), 0,
                               sizeof(Sample), identity, line);
    const auto runs = runsOf(line);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].points.size(), 2u);
    EXPECT_EQ(runs[1].points.size(), 2u);
    EXPECT_EQ(runs[1].points[1].y, 40);

    // An offset rotates where reading starts: from sample 4 on, then wrapping to 0.
    plot::ReduceToPixelColumns(&samples[0].x, &samples[0].y, static_cast<int>(samples.size()), 4,
                               sizeof(Sample), identity, line);
    const auto rotated = runsOf(line);
    ASSERT_EQ(rotated.size(), 2u);
    EXPECT_EQ(rotated[0].points.front().x, 30);
    EXPECT_EQ(rotated[1].points.front().x, 0);

    const double allNaN[] = {kNaN, kNaN};
    plot::ReduceToPixelColumns(allNaN, allNaN, 2, 0, sizeof(double), identity, line);
    EXPECT_TRUE(line.points.empty());
    EXPECT_TRUE(line.runStarts.empty());
}
