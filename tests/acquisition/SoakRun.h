// Eight simulated scanners streaming at 1000 Hz in real time through their pipelines into
// one CSV log, with a 60 Hz drain of the mailbox. Shared by the short CI soak and the long
// soak run by hand from bench/.
#pragma once

#include "PipelineTestSupport.h"
#include "TestSupport.h"
#include "acquisition/CSVLoggingService.h"
#include "acquisition/ScannerAcquisitionPipeline.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

namespace quorvel::testing {

struct SoakReport {
    double seconds = 0;
    long long rows = 0;
    long long readingsPerScanner = 0;
    bool rowsContiguous = false;  // log times 0, 1, 2, ... with none skipped
    bool chartContiguous = false;  // every session saw every reading once, in order
    double cpuCores = 0;           // process CPU time / wall time (simulator and drain included)
    long rssStartKb = 0;
    long rssEndKb = 0;
    double worstStallMs = 0;  // how late the simulator's worst frame went out
};

// The writer's tolerances for one run. The application's (the defaults) make the log give
// up the rows of any gap of half a second, which a stalled simulator thread causes as well
// as a stalled scanner; a run on a busy machine widens them so that only a fault of the
// acquisition path itself can cost a row.
struct SoakTolerances {
    std::chrono::milliseconds longGap = CSVLogAligner::defaultLongGap;
    std::chrono::milliseconds noDataTimeout{10000};
};

inline long residentKb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline SoakReport runSoak(std::chrono::milliseconds runFor, const std::filesystem::path& folder,
                          SoakTolerances tolerances = {})
{
    using namespace std::chrono;
    constexpr int scanners = 8;
    constexpr int readingsPerFrame = 14;
    ScannerAcquisitionMailbox mailbox;
    CSVLoggingService writer({}, tolerances.longGap);
    std::vector<std::unique_ptr<ScannerAcquisitionPipeline>> pipelines;
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    std::vector<std::uint32_t> device(scanners);
    for (int s = 0; s < scanners; ++s) {
        pipelines.push_back(std::make_unique<ScannerAcquisitionPipeline>(QUuid::createUuid(), s, mailbox, writer));
        pipelines.back()->send(ScannerAcquisitionPipeline::SetCalibration{linearCalibration(), "Waiting for live data"});
        // Different clocks, one of them about to wrap.
        device[static_cast<std::size_t>(s)] = s == 3 ? 0xFFFFFFFFu - 1500 : 1000u * static_cast<std::uint32_t>(s * 37);
        pipelines.back()->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // dropped
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        m.sampleRate = "1000 Hz";
        m.calibration = CalibrationLoggingMetadata{};
        metadata.push_back(m);
    }
    const auto file = folder / "soak.csv";
    writer.start(file, metadata, 1000, "soak", ",", tolerances.noDataTimeout);
    for (auto& p : pipelines) {
        p->resetChartAndFilters().waitForFinished();
        p->setLogging(true).waitForFinished();
    }
    mailbox.drain();

    std::map<QUuid, std::uint32_t> nextChart;
    bool chartOk = true;
    auto drainOnce = [&] {
        for (const ScannerAcquisitionPresentation& p : mailbox.drain()) {
            auto& next = nextChart[p.sessionID];
            for (const PressureReading& r : p.readings) {
                chartOk = chartOk && r.timestampMs == next;
                ++next;
            }
        }
    };

    const long rssStart = residentKb();
    const double cpuStart = processCpuSeconds();
    const auto start = steady_clock::now();
    // A fixed number of frames, paced by the clock: a stalled thread catches up afterwards
    // and every run logs the same readings.
    const long long frames = runFor.count() / readingsPerFrame;
    std::atomic<bool> producing{true};
    std::atomic<long long> produced{0};
    double worstStallMs = 0;
    std::thread simulator([&] {
        auto due = start;
        long long n = 0;
        for (long long f = 0; f < frames; ++f) {
            due += milliseconds(readingsPerFrame);
            std::this_thread::sleep_until(due);
            worstStallMs = std::max(worstStallMs, duration<double, std::milli>(steady_clock::now() - due).count());
            for (int s = 0; s < scanners; ++s) {
                std::vector<PressureReading> readings;
                for (int k = 0; k < readingsPerFrame; ++k) {
                    const float v = static_cast<float>((n + k) % 97);
                    readings.push_back(makeReading(device[static_cast<std::size_t>(s)]++,
                                                   {100, 0, 0, 0, v, 1, 2, 3}));
                }
                pipelines[static_cast<std::size_t>(s)]->sendFrame(makeFrame(std::move(readings)), CommandRoute::usb);
            }
            n += readingsPerFrame;
        }
        produced = n;
        producing = false;
    });
    auto nextDrain = start;
    while (producing) {
        nextDrain += microseconds(16667);
        std::this_thread::sleep_until(nextDrain);
        drainOnce();
    }
    simulator.join();
    for (auto& p : pipelines)
        settle(*p, true);
    drainOnce();
    writer.stop().waitForFinished();
    const double wall = duration_cast<duration<double>>(steady_clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuStart;

    SoakReport report;
    report.seconds = wall;
    report.readingsPerScanner = produced;
    report.cpuCores = cpu / wall;
    report.rssStartKb = rssStart;
    report.rssEndKb = residentKb();
    report.worstStallMs = worstStallMs;
    report.chartContiguous = chartOk && nextChart.size() == scanners;
    for (const auto& [id, next] : nextChart)
        report.chartContiguous = report.chartContiguous && next == produced;

    std::ifstream in(file);
    std::string line;
    bool inRows = false;
    bool contiguous = true;
    long long expected = 0;
    while (std::getline(in, line)) {
        if (!inRows) {
            inRows = line.rfind("SysTime_ms", 0) == 0;
            continue;
        }
        contiguous = contiguous && std::stoll(line.substr(0, line.find(','))) == expected;
        ++expected;
    }
    report.rows = expected;
    report.rowsContiguous = contiguous && expected == produced;
    return report;
}

}  // namespace quorvel::testing
