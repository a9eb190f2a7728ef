// CPU time to build one chart frame's draw data (no GL): the full raw ring (8 series of
// 30,500 samples, 1 ms apart) and the calibrated chart (3 series, same length), drawn at
// 1280 x 400 pixels, each frame redrawing all its series (as after a change of scale; a
// scrolling chart redraws a few columns). The clock advances one 60 Hz frame per
// iteration, so the autoscale scan runs every fifteenth frame as it does live.
// bench_chart_window measures the chart as drawn, against a plain QPainter chart.
#include "charts/ChartData.h"
#include "charts/HeadlessChartContext.h"
#include "charts/Plot.h"
#include "charts/StripChartFrame.h"

#include "imgui.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace quorvel;

namespace {

// Noisy pressures around a slow wave: every pixel column has a real min/max spread.
std::unique_ptr<ChartData> fullRing(std::int64_t channels)
{
    auto data = std::make_unique<ChartData>(channels == 3 ? ChartKind::calibratedData : ChartKind::rawPressure);
    std::vector<std::uint32_t> times;
    std::vector<float> values;
    std::uint32_t noise = 12345;
    for (std::uint32_t t = 1; t <= 30500; ++t) {
        times.push_back(t);
        for (std::int64_t k = 0; k < channels; ++k) {
            noise = noise * 1664525u + 1013904223u;
            values.push_back(static_cast<float>(std::sin(t * 0.0005 + k) * 500.0 + (noise >> 20) * 0.05));
        }
    }
    data->appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), channels);
    return data;
}

void runFrames(benchmark::State& state, ChartData& data)
{
    double now = 1000.0;
    plot::SeriesCanvas canvas;
    for (auto _ : state) {
        canvas.invalidate();
        ImGui::NewFrame();
        drawStripChartWindow(data, now, &canvas);
        ImGui::Render();
        now += 1.0 / 60.0;
    }
    state.counters["vertices"] = static_cast<double>(ImGui::GetDrawData()->TotalVtxCount);
    state.counters["line_vertices"] = static_cast<double>(canvas.update().geometry.vertices.size());
}

void BM_RawChartFrame(benchmark::State& state)
{
    HeadlessChartContext contexts(ImVec2(1280, 400));
    auto data = fullRing(8);
    runFrames(state, *data);
}
BENCHMARK(BM_RawChartFrame)->Unit(benchmark::kMillisecond);

void BM_CalibratedChartFrame(benchmark::State& state)
{
    HeadlessChartContext contexts(ImVec2(1280, 400));
    auto data = fullRing(3);
    runFrames(state, *data);
}
BENCHMARK(BM_CalibratedChartFrame)->Unit(benchmark::kMillisecond);

// The reduction alone, over one full raw series.
void BM_ReduceOneSeries(benchmark::State& state)
{
    auto data = fullRing(8);
    const ChartBuffer& ring = data->rawBuffer;
    plot::ColumnMapping m;
    m.columnsPerX = 1150.0 / 30;
    m.originColumn = m.column(ring.latestTimeSec - 30);
    m.yTop = 800;
    m.rowsPerY = 350.0 / 1600;
    const plot::SeriesData series{ring.timeSec.data(), ring.channelValues[0].data(),
                                  static_cast<int>(ring.sampleCount)};
    plot::LineGeometry out;
    for (auto _ : state) {
        out.clear();
        plot::ReduceToColumns(series, 0, m, out);
        benchmark::DoNotOptimize(out.vertices.data());
    }
    state.counters["points"] = static_cast<double>(out.vertices.size());
}
BENCHMARK(BM_ReduceOneSeries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
