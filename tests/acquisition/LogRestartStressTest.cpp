// Log after log while readings keep coming: the writer's threads, the pipelines' workers and
// their feeders together, for the sanitizer builds. Each cycle ends its log one way (a stop
// followed at once by the next start, which may find the writer still finishing; a log
// given up behind a held create or a held write, or while it writes freely) and the next
// log starts at once; the held folder answers only during the next log, while the
// given-up log's rows are still being counted. One feeder restarts its stream on a new
// phase now and then, so readings are dropped and the grid moves under all of this, and
// another scanner is unplugged and plugged in again (its pipeline replaced).
//
// Short by default. QUORVEL_STRESS_CYCLES=N runs N cycles (each a few tens of ms);
// QUORVEL_STRESS_LOG_MS=T lets each log run T to 2T ms and holds each held write T ms.
#include "PipelineTestSupport.h"
#include "support/StallingLogFiles.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "acquisition/CSVLogAligner.h"
#include "acquisition/CSVLoggingService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <array>
#include <atomic>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace quorvel {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

enum class LogEnd { stop, abandonHeldWrite, abandonHeldCreate, abandonRunning };

const char* name(LogEnd end)
{
    switch (end) {
    case LogEnd::stop: return "stop";
    case LogEnd::abandonHeldWrite: return "given up behind a held write";
    case LogEnd::abandonHeldCreate: return "given up behind a held create";
    case LogEnd::abandonRunning: return "given up while writing";
    }
    return "?";
}

// Three scanners' pipelines fed from threads of their own at the log's rate, with a drainer
// emptying the mailbox as the user interface does. Scanner 2 restarts its stream now and
// then; scanner 3 is unplugged now and then: its pipeline goes, with an awaited event still
// queued, and a new one takes its place.
struct FedPipelines {
    static constexpr int scanners = 3;
    static constexpr int perFrame = 10;

    CSVLoggingService& writer;
    ScannerAcquisitionMailbox mailbox;
    // Each pipeline is replaced only under its guard.
    std::array<std::mutex, scanners> guards;
    std::vector<std::unique_ptr<ScannerAcquisitionPipeline>> pipelines;
    std::atomic<bool> running{true};
    std::atomic<bool> logging{false};
    std::atomic<int> stepMs{1};
    std::atomic<std::uint64_t> restarts{0};
    std::atomic<std::uint64_t> unplugs{0};
    std::vector<std::thread> threads;

    explicit FedPipelines(CSVLoggingService& writer) : writer(writer)
    {
        for (int s = 0; s < scanners; ++s) {
            pipelines.push_back(std::make_unique<ScannerAcquisitionPipeline>(QUuid::createUuid(), s, mailbox, writer));
            if (s == 0) pipelines.back()->send(ScannerAcquisitionPipeline::SetCalibration{linearCalibration(), "Wait"});
        }
        for (int s = 0; s < scanners; ++s)
            threads.emplace_back([this, s] { feed(s); });
        threads.emplace_back([this] {
            while (running) {
                mailbox.drain();
                std::this_thread::sleep_for(16ms);
            }
        });
    }
    ~FedPipelines()
    {
        running = false;
        for (std::thread& t : threads)
            t.join();
        pipelines.clear();
    }

    void feed(int slot)
    {
        std::mt19937 random(static_cast<unsigned>(slot) + 7);
        std::uint32_t ts = 1000u * static_cast<std::uint32_t>(slot) + 3;
        int sinceRestart = 0;
        while (running) {
            const auto step = static_cast<std::uint32_t>(stepMs.load());
            std::vector<PressureReading> readings;
            for (int k = 0; k < perFrame; ++k, ts += step)
                readings.push_back(makeReading(ts, {100, 1, 2, 3, static_cast<float>(k), 0, 0, 0}));
            {
                std::lock_guard guard(guards[static_cast<std::size_t>(slot)]);
                pipelines[static_cast<std::size_t>(slot)]->sendFrame(makeFrame(std::move(readings)), CommandRoute::usb);
            }
            if (slot == 2 && random() % 60 == 0) unplugAndReplug(slot);
            // Scanner 2 stops and starts its stream now and then: a pause, and a new phase.
            if (slot == 1 && ++sinceRestart >= 20 + static_cast<int>(random() % 20)) {
                sinceRestart = 0;
                ts += 50 + static_cast<std::uint32_t>(random() % 97);
                ++restarts;
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(step * perFrame));
        }
    }

    void unplugAndReplug(int slot)
    {
        std::lock_guard guard(guards[static_cast<std::size_t>(slot)]);
        auto& pipeline = pipelines[static_cast<std::size_t>(slot)];
        const QFuture<void> pending = pipeline->resetChartAndFilters();
        pipeline = std::make_unique<ScannerAcquisitionPipeline>(QUuid::createUuid(), slot, mailbox, writer);
        if (logging) pipeline->setLogging(true);
        ++unplugs;
    }

    // Waits for each pipeline's answer; one replaced meanwhile takes the setting as it is made.
    void setLogging(bool on)
    {
        logging = on;
        for (std::size_t s = 0; s < pipelines.size(); ++s) {
            QFuture<void> done;
            {
                std::lock_guard guard(guards[s]);
                done = pipelines[s]->setLogging(on);
            }
            done.waitForFinished();
        }
    }
};

// Starts a log and waits for its header; a writer still finishing the last log refuses
// the start for a moment, and the start is asked again until the writer has done.
QFuture<std::filesystem::path> startAsSoonAsAccepted(CSVLoggingService& writer, const std::filesystem::path& file,
                                                     int rateHz, int* refusals)
{
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int s = 0; s < FedPipelines::scanners; ++s) {
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        if (s == 0) m.calibration = CalibrationLoggingMetadata{};
        metadata.push_back(m);
    }
    for (;;) {
        try {
            return writer.start([file] { return file; }, metadata, rateHz, "stress", CSVDelimiterOption::comma, 10s);
        } catch (const CSVLoggingService::LoggingError& e) {
            if (e.kind != CSVLoggingService::LoggingError::Kind::alreadyRunning) throw;
            ++*refusals;
            std::this_thread::yield();
        }
    }
}

TEST(LogRestartStress, LogAfterLogEndedEveryWayWhileReadingsArrive)
{
    const int cycles = fromEnvironment("QUORVEL_STRESS_CYCLES", 40);
    // How long each log runs at least; a write held that long leaves a backlog of readings
    // behind it for the count of a given-up log.
    const int logMs = fromEnvironment("QUORVEL_STRESS_LOG_MS", 1);
    TempDir dir;
    auto files = std::make_shared<StallingLogFiles>();
    CSVLoggingService writer({}, 50ms, nullptr, files);
    int writerFailures = 0;
    QObject::connect(&writer, &CSVLoggingService::writerFailure, [&](const QString&) { ++writerFailures; });
    FedPipelines fed(writer);

    std::mt19937 random(12345);
    std::vector<QFuture<CSVLoggingService::Abandoned>> abandoned;
    std::vector<std::filesystem::path> written;
    bool heldFromLastLog = false;
    int refusals = 0;
    int counts[4] = {};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const auto end = static_cast<LogEnd>(cycle % 4);
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle << ", " << name(end));
        ++counts[cycle % 4];
        fed.stepMs = cycle % 3 == 2 ? 4 : 1;
        const std::filesystem::path file = dir.path() / ("Log_File_" + std::to_string(cycle + 1) + ".csv");
        if (end == LogEnd::abandonHeldCreate) files->holdCreates(true);
        QFuture<std::filesystem::path> started = startAsSoonAsAccepted(writer, file, 1000 / fed.stepMs, &refusals);
        // The folder held for the last log answers while this one starts.
        if (heldFromLastLog && random() % 2) {
            files->release();
            heldFromLastLog = false;
        }
        if (end == LogEnd::abandonHeldCreate) {
            ASSERT_TRUE(spinUntil([&] { return files->waiting() >= 1 || started.isFinished(); }));
        } else {
            started.waitForFinished();
            ASSERT_FALSE(started.isCanceled());
            fed.setLogging(true);
            written.push_back(file);
            ASSERT_TRUE(spinUntil([&] { return readLogRows(file).rows >= 5; }));
            if (logMs > 1) pauseFor(std::chrono::milliseconds(logMs + static_cast<int>(random() % logMs)));
        }
        if (heldFromLastLog) {
            files->release();
            heldFromLastLog = false;
        }
        switch (end) {
        case LogEnd::stop:
            fed.setLogging(false);
            // Not waited for: the next start comes at once.
            writer.stop();
            break;
        case LogEnd::abandonHeldWrite: {
            files->holdWrites(true);
            ASSERT_TRUE(spinUntil([&] { return files->waiting() >= 1; }));
            if (logMs > 1) pauseFor(std::chrono::milliseconds(logMs));
            fed.setLogging(false);
            auto lost = writer.abandon();
            ASSERT_TRUE(lost.has_value());
            abandoned.push_back(*lost);
            files->holdWrites(false);
            heldFromLastLog = true;
            break;
        }
        case LogEnd::abandonHeldCreate: {
            auto lost = writer.abandon();
            files->holdCreates(false);
            if (lost) abandoned.push_back(*lost);
            heldFromLastLog = true;
            break;
        }
        case LogEnd::abandonRunning: {
            auto lost = writer.abandon();
            fed.setLogging(false);
            if (lost) abandoned.push_back(*lost);
            break;
        }
        }
        if ((cycle + 1) % 500 == 0) std::cout << cycle + 1 << " cycles done" << std::endl;
    }
    if (heldFromLastLog) files->release();
    writer.stop().waitForFinished();
    std::size_t rowsLost = 0;
    for (auto& lost : abandoned) {
        ASSERT_TRUE(spinUntil([&] { return lost.isFinished(); }));
        rowsLost += lost.result().rows;  // taken under the future's lock, as the view model takes it
    }
    // Every given-up writer has closed its file; each file holds whole rows only.
    for (const auto& file : written) {
        ASSERT_TRUE(spinUntil([&] { return !isOpenHere(file); })) << file;
        const LogRows rows = readLogRows(file);
        EXPECT_TRUE(rows.allWhole) << file;
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(writerFailures, 0);
    std::cout << cycles << " logs (" << counts[0] << " stopped, " << counts[1] << " given up behind a held write, "
              << counts[2] << " behind a held create, " << counts[3] << " while writing); " << refusals
              << " starts refused while the last writer finished; " << fed.restarts << " stream restarts; "
              << fed.unplugs << " unplugs; " << rowsLost << " rows counted as lost\n";
}

// The aligner alone, on a simulated clock, fed what restarted, jittering, repeating,
// wrapping and jumping device clocks send, and driven the way the writer drives it (then
// drained the way a given-up log's rows are counted). Whatever the readings, each pass
// settles, every row has its cells, and log times only rise.
TEST(LogRestartStress, TheAlignerSettlesOnAnyReadings)
{
    const int cycles = fromEnvironment("QUORVEL_STRESS_CYCLES", 40);
    std::mt19937 random(4711);
    const auto settle = [](CSVLogAligner& aligner, MonotonicClock::time_point now, bool recording, std::size_t cells,
                           long long& lastTime, std::size_t& rows) {
        std::string row;
        for (int guard = 0; guard < 2'000'000; ++guard) {
            row.clear();
            const CSVLogAligner::Step step = aligner.pass(now, recording, row);
            if (step.action == CSVLogAligner::Action::again) continue;
            if (step.action != CSVLogAligner::Action::writeRow) return step.action;
            ++rows;
            EXPECT_EQ(static_cast<std::size_t>(std::count(row.begin(), row.end(), ',')), cells) << row;
            const long long time = std::stoll(row.substr(0, row.find(',')));
            EXPECT_GT(time, lastTime) << row;
            lastTime = time;
        }
        ADD_FAILURE() << "a pass never settled";
        return CSVLogAligner::Action::end;
    };
    std::size_t rows = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
        const int scanners = 1 + static_cast<int>(random() % 3);
        const std::chrono::milliseconds interval{std::array{1, 2, 4, 10, 20, 100}[random() % 6]};
        std::vector<CSVLogAligner::Scanner> logged;
        for (int s = 0; s < scanners; ++s)
            logged.push_back({s, s == 0});
        CSVLogAligner aligner;
        MonotonicClock::time_point now{std::chrono::seconds(1000)};
        aligner.begin(logged, interval, 10s, ',', now);
        const std::size_t cells = static_cast<std::size_t>(scanners) * 8 + 3;
        std::vector<std::uint32_t> clocks;
        for (int s = 0; s < scanners; ++s)
            clocks.push_back(random() % 3 == 0 ? 0xFFFFFFFFu - static_cast<std::uint32_t>(random() % 5000)
                                               : static_cast<std::uint32_t>(random()));
        long long lastTime = -1;
        const int rounds = 200 + static_cast<int>(random() % 400);
        for (int round = 0; round < rounds; ++round) {
            for (int s = 0; s < scanners; ++s) {
                std::uint32_t& clock = clocks[static_cast<std::size_t>(s)];
                const auto step = static_cast<std::uint32_t>(interval.count());
                switch (random() % 40) {
                case 0: {  // restarted: a pause, and a new phase
                    const std::uint32_t pause = step * (5 + random() % 200);
                    clock += pause + random() % step;
                    break;
                }
                case 1: clock -= step * (random() % 50); break;  // a clock that went back
                case 2: continue;                                // nothing this round
                default: break;
                }
                std::vector<PressureReading> readings;
                std::vector<CalibrationResult> results;
                const int count = 1 + static_cast<int>(random() % 12);
                for (int k = 0; k < count; ++k) {
                    // Stamps late by up to half an interval now and then; a frame sent twice.
                    const std::uint32_t late = random() % 5 == 0 ? random() % (step / 2 + 1) : 0;
                    readings.push_back(makeReading(clock + late, {static_cast<float>(round)}));
                    CalibrationResult result = CalibrationResult::invalid("x");
                    if (s == 0 && random() % 2) {
                        result.isValid = true;
                        result.yawDegrees = 1;
                        result.pitchDegrees = 2;
                        result.velocityMetersPerSecond = 3;
                    }
                    results.push_back(result);
                    clock += step;
                }
                aligner.enqueue(s, readings, results, now);
                if (random() % 50 == 0) aligner.enqueue(s, readings, results, now);
            }
            now += std::chrono::milliseconds(random() % 40);
            if (settle(aligner, now, true, cells, lastTime, rows) == CSVLogAligner::Action::end) break;
        }
        // What is still queued, drained as a stop writes it or as a given-up log counts it.
        settle(aligner, now, false, cells, lastTime, rows);
        aligner.clear();
    }
    std::cout << cycles << " aligner runs, " << rows << " rows\n";
}

}  // namespace
}  // namespace quorvel
