// A log folder that stops answering during a log of eight scanners at 1 kHz, on a simulated
// clock: acquisition_folder_stall [minutes] (default 30). The writer's first write is held
// while the pipelines hand it `minutes` of readings, 14 a frame, as fast as they can; then
// the log is given up as a stop or a quit gives it up. Prints, every simulated minute, the
// readings the log holds and the process's resident memory, when the writer first said it
// could wait no longer, and how long counting what was lost took (a stop or a quit waits
// that long on top of its bound). Run one stall length per process: memory once taken is
// not handed back. It reports; it never fails.
#include "PipelineTestSupport.h"
#include "support/StallingLogFiles.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "acquisition/CSVLoggingService.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono;
using namespace quorvel;

double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    constexpr int scanners = 8;
    constexpr int perFrame = 14;

    testing::TempDir dir;
    auto files = std::make_shared<testing::StallingLogFiles>();
    auto nowMs = std::make_shared<std::atomic<long long>>(1000);
    AcquisitionClock clock;
    clock.monotonicNow = [nowMs] { return MonotonicClock::time_point(milliseconds(nowMs->load())); };
    CSVLoggingService writer(clock, hours(1), nullptr, files);
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int slot = 0; slot < scanners; ++slot) {
        CSVLoggingService::ScannerMetadata m;
        m.slotID = slot;
        m.sampleRate = "1000 Hz";
        metadata.push_back(m);
    }
    const auto file = dir.path() / "stalled.csv";
    writer.start(file, metadata, 1000, "stall", CSVDelimiterOption::comma, hours(1));
    files->holdWrites(true);

    std::optional<long long> gaveUpAtMs;
    std::optional<CSVLoggingService::HoldExceeded> why;
    std::uint32_t deviceMs = 0;
    const long long frames = static_cast<long long>(minutes) * 60'000 / perFrame;
    for (long long frame = 0; frame < frames; ++frame) {
        std::vector<PressureReading> readings;
        for (int i = 0; i < perFrame; ++i)
            readings.push_back(testing::makeReading(deviceMs + static_cast<std::uint32_t>(i), {101.25f, -3.5f, 0.01f}));
        for (int slot = 0; slot < scanners; ++slot)
            writer.enqueue(slot, readings, {});
        deviceMs += perFrame;
        *nowMs += perFrame;
        if (!why && (why = writer.holdExceeded())) gaveUpAtMs = *nowMs - 1000;
        if (deviceMs % 60'000 < perFrame)
            std::printf("%3u min: %9zu readings held, %7.1f MB resident\n", deviceMs / 60'000, writer.queuedReadings(),
                        residentMegabytes());
    }
    std::printf("end of the stall: %zu readings held, %.1f MB resident\n", writer.queuedReadings(),
                residentMegabytes());
    if (gaveUpAtMs)
        std::printf("the writer could wait no longer after %.1f s of stall (%s)\n",
                    static_cast<double>(*gaveUpAtMs) / 1000,
                    why == CSVLoggingService::HoldExceeded::queuedReadings ? "readings held" : "folder silent");

    const auto counting = steady_clock::now();
    std::optional<QFuture<CSVLoggingService::Abandoned>> abandoned = writer.abandon();
    if (!abandoned) return 1;
    testing::spinUntil([&] { return abandoned->isFinished(); }, hours(1));
    const double countMs = duration<double, std::milli>(steady_clock::now() - counting).count();
    const CSVLoggingService::Abandoned lost = abandoned->result();
    std::printf("after a %d min stall: %zu rows lost (%.0f s), counted in %.1f ms\n", minutes, lost.rows,
                static_cast<double>(lost.duration.count()) / 1000, countMs);
    files->holdWrites(false);
    files->release();
    return 0;
}
