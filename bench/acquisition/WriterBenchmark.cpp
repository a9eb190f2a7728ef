// Writer catch-up: eight calibrated scanners with 100,000 readings each queued as fast as
// the pipelines could hand them over; rows per second until the file is synced and closed.
// In the same run, a plain fprintf writer puts the same rows into a file of its own (synced
// and closed too) as the baseline, and writer_vs_fprintf is the writer's throughput over
// the baseline's: a regression of the writer shows as a smaller ratio whatever the machine.
#include "PipelineTestSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "acquisition/CSVLoggingService.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace quorvel {
namespace {

constexpr int scanners = 8;
constexpr int perScanner = 100'000;
constexpr int perFrame = 14;

struct Workload {
    std::vector<std::vector<PressureReading>> frames;
    std::vector<std::vector<CalibrationResult>> results;

    std::size_t rows() const { return frames.size() * perFrame; }
};

Workload makeWorkload()
{
    Workload w;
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
        w.frames.push_back(std::move(readings));
        w.results.push_back(std::move(r));
    }
    return w;
}

double systemSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double seconds = 0;
    double systemSeconds = 0;
};

Run runWriter(const Workload& w, const std::filesystem::path& file)
{
    CSVLoggingService writer;
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int s = 0; s < scanners; ++s) {
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        m.calibration = CalibrationLoggingMetadata{};
        metadata.push_back(m);
    }
    writer.start(file, metadata, 1000, "bench", CSVDelimiterOption::comma, std::chrono::seconds(10));
    const double system = systemSeconds();
    const auto start = MonotonicClock::now();
    for (std::size_t f = 0; f < w.frames.size(); ++f)
        for (int s = 0; s < scanners; ++s)
            writer.enqueue(s, w.frames[f], w.results[f]);
    writer.stop().waitForFinished();
    return {std::chrono::duration<double>(MonotonicClock::now() - start).count(), systemSeconds() - system};
}

// The same rows, one fprintf per scanner's cells, then flushed, synced and closed as the writer
// does at its end.
Run runFprintf(const Workload& w, const std::filesystem::path& file)
{
    std::FILE* out = std::fopen(file.c_str(), "wx");
    if (!out) return {};
    const double system = systemSeconds();
    const auto start = MonotonicClock::now();
    long long logTime = 0;
    for (std::size_t f = 0; f < w.frames.size(); ++f) {
        for (int k = 0; k < perFrame; ++k) {
            const PressureReading& reading = w.frames[f][static_cast<std::size_t>(k)];
            const CalibrationResult& result = w.results[f][static_cast<std::size_t>(k)];
            std::fprintf(out, "%lld", logTime++);
            const auto& p = reading.pressures;
            for (int s = 0; s < scanners; ++s)
                std::fprintf(out, ",%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.3f,%.3f,%.3f", double(p[0]), double(p[1]),
                             double(p[2]), double(p[3]), double(p[4]), double(p[5]), double(p[6]), double(p[7]),
                             *result.yawDegrees, *result.pitchDegrees, *result.velocityMetersPerSecond);
            std::fputc('\n', out);
        }
    }
    std::fflush(out);
    ::fsync(::fileno(out));
    std::fclose(out);
    return {std::chrono::duration<double>(MonotonicClock::now() - start).count(), systemSeconds() - system};
}

// The writer's data rows: everything after the column line.
std::string dataRows(const std::filesystem::path& file)
{
    const std::string text = testing::readFile(file);
    const std::size_t columns = text.find("SysTime_ms");
    return columns == std::string::npos ? std::string() : text.substr(text.find('\n', columns) + 1);
}

void writerCatchUp(benchmark::State& state)
{
    const Workload w = makeWorkload();
    Run writer, baseline;
    bool checked = false;
    for (auto _ : state) {
        testing::TempDir dir;
        const Run a = runWriter(w, dir.path() / "writer.csv");
        const Run b = runFprintf(w, dir.path() / "fprintf.csv");
        if (!checked) {
            // Only a baseline of the very same bytes makes the ratio mean anything.
            if (dataRows(dir.path() / "writer.csv") != testing::readFile(dir.path() / "fprintf.csv")) {
                state.SkipWithError("the writer and the fprintf baseline wrote different rows");
                return;
            }
            checked = true;
        }
        writer.seconds += a.seconds;
        writer.systemSeconds += a.systemSeconds;
        baseline.seconds += b.seconds;
        baseline.systemSeconds += b.systemSeconds;
        state.SetIterationTime(a.seconds);
    }
    const double rows = static_cast<double>(w.rows()) * static_cast<double>(state.iterations());
    state.counters["rows_per_s"] = rows / writer.seconds;
    state.counters["fprintf_rows_per_s"] = rows / baseline.seconds;
    state.counters["writer_vs_fprintf"] = baseline.seconds / writer.seconds;
    state.counters["sys_s"] = writer.systemSeconds / static_cast<double>(state.iterations());
    state.counters["fprintf_sys_s"] = baseline.systemSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(writerCatchUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
