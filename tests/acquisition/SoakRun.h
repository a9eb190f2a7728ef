// Eight simulated scanners streaming at 1000 Hz in real time through their pipelines into
// one CSV log, with a 60 Hz drain of the mailbox. Shared by the short CI soak and the long
// soak run by hand from bench/.
#pragma once

#include "PipelineTestSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "acquisition/CSVLoggingService.h"
#include "acquisition/ScannerAcquisitionPipeline.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct SoakReport {
    double seconds = 0;
    long long rows = 0;               // data rows in the log
    std::vector<long long> sent;      // readings the simulator handed to each pipeline
    std::vector<long long> shown;     // readings the mailbox delivered for each scanner
    std::vector<std::string> faults;  // what the log or the chart got wrong; empty when sound
    double cpuCores = 0;              // process CPU time / wall time (simulator and drain included)
    long rssStartKb = 0;
    long rssEndKb = 0;
    double worstStallMs = 0;  // how late the simulator's worst frame went out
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
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// noDataTimeout: the application's ends the log after ten seconds without a row, which a
// long enough stall of the simulator thread on a busy machine also causes.
inline SoakReport runSoak(std::chrono::milliseconds runFor, const std::filesystem::path& folder,
                          std::chrono::milliseconds noDataTimeout = std::chrono::seconds(10))
{
    using namespace std::chrono;
    constexpr int scanners = 8;
    constexpr int readingsPerFrame = 14;
    ScannerAcquisitionMailbox mailbox;
    CSVLoggingService writer;
    std::vector<std::unique_ptr<ScannerAcquisitionPipeline>> pipelines;
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    std::vector<std::uint32_t> device(scanners);
    for (int s = 0; s < scanners; ++s) {
        pipelines.push_back(std::make_unique<ScannerAcquisitionPipeline>(QUuid::createUuid(), s, mailbox, writer));
        pipelines.back()->send(
            ScannerAcquisitionPipeline::SetCalibration{linearCalibration(), "Waiting for live data"});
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
    writer.start(file, metadata, 1000, "soak", CSVDelimiterOption::comma, noDataTimeout);
    for (auto& p : pipelines) {
        p->resetChartAndFilters().waitForFinished();
        p->setLogging(true).waitForFinished();
    }
    mailbox.drain();

    SoakReport report;
    report.sent.assign(scanners, 0);
    report.shown.assign(scanners, 0);
    // Chart times of each session must run 0, 1, 2, ...: every reading shown once, in order.
    std::vector<std::uint32_t> nextChart(scanners, 0);
    auto drainOnce = [&] {
        for (const ScannerAcquisitionPresentation& p : mailbox.drain()) {
            const auto s = static_cast<std::size_t>(p.slotID);
            for (const PressureReading& r : p.readings) {
                if (r.timestampMs != nextChart[s] && report.faults.size() < 20)
                    report.faults.push_back("S" + std::to_string(s + 1) + " showed chart time " +
                                            std::to_string(r.timestampMs) + " where " + std::to_string(nextChart[s]) +
                                            " was due");
                nextChart[s] = r.timestampMs + 1;
            }
            report.shown[s] += static_cast<long long>(p.readings.size());
        }
    };

    const long rssStart = residentKb();
    const double cpuStart = processCpuSeconds();
    const auto start = steady_clock::now();
    // A fixed number of frames, paced by the clock: a stalled thread catches up afterwards
    // and every run logs the same readings. Reading i of every scanner carries i % 97 in P5,
    // so a row shows whether it paired the same readings of all scanners.
    const long long frames = runFor.count() / readingsPerFrame;
    std::atomic<bool> producing{true};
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
                    readings.push_back(makeReading(device[static_cast<std::size_t>(s)]++, {100, 0, 0, 0, v, 1, 2, 3}));
                }
                report.sent[static_cast<std::size_t>(s)] += static_cast<long long>(readings.size());
                pipelines[static_cast<std::size_t>(s)]->sendFrame(makeFrame(std::move(readings)), CommandRoute::usb);
            }
            n += readingsPerFrame;
        }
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

    report.seconds = wall;
    report.cpuCores = cpu / wall;
    report.rssStartKb = rssStart;
    report.rssEndKb = residentKb();
    report.worstStallMs = worstStallMs;
    for (int s = 0; s < scanners; ++s) {
        const auto i = static_cast<std::size_t>(s);
        if (report.shown[i] != report.sent[i])
            report.faults.push_back("S" + std::to_string(s + 1) + ": " + std::to_string(report.sent[i]) +
                                    " readings sent, " + std::to_string(report.shown[i]) + " shown");
    }

    // Rows: log times 0, 1, 2, ... (1000 Hz), each pairing reading t of every scanner.
    std::ifstream in(file);
    std::string line;
    bool inRows = false;
    while (std::getline(in, line)) {
        if (!inRows) {
            inRows = line.rfind("SysTime_ms", 0) == 0;
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream split(line);
        for (std::string cell; std::getline(split, cell, ',');)
            cells.push_back(cell);
        const long long t = report.rows++;
        std::string fault;
        if (cells.size() < 1 + 11 * scanners) {
            fault = "has " + std::to_string(cells.size()) + " cells";
        } else if (cells[0] != std::to_string(t)) {
            fault = "has log time " + cells[0];
        } else {
            const std::string expected = std::to_string(t % 97) + ".00";
            for (int s = 0; s < scanners && fault.empty(); ++s)
                if (cells[1 + 11 * static_cast<std::size_t>(s) + 4] != expected)
                    fault = "pairs S" + std::to_string(s + 1) + "'s reading " +
                            cells[1 + 11 * static_cast<std::size_t>(s) + 4];
        }
        if (!fault.empty() && report.faults.size() < 20)
            report.faults.push_back("row " + std::to_string(t) + " " + fault);
    }
    // Every scanner delivered every reading, so each reading every scanner has makes a row.
    const long long aligned = *std::min_element(report.shown.begin(), report.shown.end());
    if (report.rows != aligned)
        report.faults.push_back(std::to_string(report.rows) + " rows written for " + std::to_string(aligned) +
                                " readings delivered by every scanner");
    return report;
}

}  // namespace quorvel::testing
