// CPU time to build one chart frame's draw data (no GL): the full raw ring (8 series of
// 30,500 samples, 1 ms apart) and the calibrated chart (3 series, same length), drawn at
// 1280 x 400 pixels. The clock advances one 60 Hz frame per iteration, so the autoscale
// scan runs every fifteenth frame as it does live.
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
std::unique_ptr<ChartData> fullRing(std::int64_t channels) {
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

void runFrames(benchmark::State& state, ChartData& data) {
    double now = 1000.0;
    std::size_t vertices = 0;
    for (auto _ : state) {
        ImGui::NewFrame();
        drawStripChartWindow(data, now);
        ImGui::Render();
        vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
        now += 1.0 / 60.0;
    }
    state.counters["vertices"] = static_cast<double>(vertices);
}

void BM_RawChartFrame(benchmark::State& state) {
    HeadlessChartContext contexts(ImVec2(1280, 400));
    auto data = fullRing(8);
    runFrames(state, *data);
}
BENCHMARK(BM_RawChartFrame)->Unit(benchmark::kMillisecond);

void BM_CalibratedChartFrame(benchmark::State& state) {
    HeadlessChartContext contexts(ImVec2(1280, 400));
    auto data = fullRing(3);
    runFrames(state, *data);
}
BENCHMARK(BM_CalibratedChartFrame)->Unit(benchmark::kMillisecond);

// The reduction alone, over one full raw series.
void BM_ReduceOneSeries(benchmark::State& state) {
    auto data = fullRing(8);
    const ChartBuffer& ring = data->rawBuffer;
    plot::PixelTransform t;
    t.xMin = ring.latestTimeSec - 30;
    t.xScale = 1150.0 / 30;
    t.xOrigin = 60;
    t.yMin = -800;
    t.yScale = 350.0 / 1600;
    t.yOrigin = 370;
    plot::ReducedLine out;
    for (auto _ : state) {
        plot::ReduceToPixelColumns(ring.timeSec.data(), ring.channelValues[0].data(),
                                   static_cast<int>(ring.sampleCount), 0, sizeof(double), t, out);
        benchmark::DoNotOptimize(out.points.data());
    }
    state.counters["points"] = static_cast<double>(out.points.size());
}
BENCHMARK(BM_ReduceOneSeries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
