// Writer catch-up: eight calibrated scanners with 100,000 readings each queued as fast as
// the pipelines could hand them over; rows per second until the file is closed.
#include "PipelineTestSupport.h"
#include "TestSupport.h"
#include "acquisition/CSVLoggingService.h"

#include <benchmark/benchmark.h>

namespace quorvel {
namespace {

void writerCatchUp(benchmark::State& state)
{
    constexpr int scanners = 8;
    constexpr int perScanner = 100'000;
    constexpr int perFrame = 14;
    std::vector<std::vector<PressureReading>> frames;
    std::vector<std::vector<CalibrationResult>> results;
    for (int f = 0; f < perScanner / perFrame + 1; ++f) {
        std::vector<PressureReading> readings;
        std::vector<CalibrationResult> r;
        for (int k = 0; k < perFrame; ++k) {
            const auto ts = static_cast<std::uint32_t>(f * perFrame + k);
            readings.push_back(testing::makeReading(ts, {101.25f, -3.5f, 0.01f, 12345.67f, 7, 8, 9, 10}));
            CalibrationResult c;
            c.isValid = true;
            c.statusText = "Valid";
            c.yawDegrees = 1.25 + k;
            c.pitchDegrees = -0.5;
            c.velocityMetersPerSecond = 25.125;
            r.push_back(c);
        }
        frames.push_back(std::move(readings));
        results.push_back(std::move(r));
    }

    double rowsPerSecond = 0;
    for (auto _ : state) {
        testing::TempDir dir;
        CSVLoggingService writer;
        std::vector<CSVLoggingService::ScannerMetadata> metadata;
        for (int s = 0; s < scanners; ++s) {
            CSVLoggingService::ScannerMetadata m;
            m.slotID = s;
            m.calibration = CalibrationLoggingMetadata{};
            metadata.push_back(m);
        }
        writer.start(dir.path() / "bench.csv", metadata, 1000, "bench", ",", 10000);
        const auto start = MonotonicClock::now();
        for (std::size_t f = 0; f < frames.size(); ++f)
            for (int s = 0; s < scanners; ++s)
                writer.enqueue(s, frames[f], results[f]);
        writer.stop().waitForFinished();
        const double seconds = std::chrono::duration<double>(MonotonicClock::now() - start).count();
        rowsPerSecond = static_cast<double>(frames.size() * perFrame) / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["rows_per_s"] = rowsPerSecond;
}
BENCHMARK(writerCatchUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
