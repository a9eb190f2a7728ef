// Threads together: eight pipelines fed from their own threads while a 60 Hz drainer reads
// the mailbox and the writer logs all of them. Kept short; the TSan build runs it.
#include "PipelineTestSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "acquisition/CSVLoggingService.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace quorvel {
namespace {

using namespace quorvel::testing;

TEST(AcquisitionConcurrency, EveryReadingArrivesOnceAndInOrderPerSession)
{
    constexpr int scanners = 8;
    constexpr int frames = 150;
    constexpr int perFrame = 10;
    TempDir dir;
    ScannerAcquisitionMailbox mailbox;
    // A frozen monotonic clock: however slowly a thread runs under the sanitizer, the
    // writer never decides that a scanner went missing.
    AcquisitionClock frozen;
    frozen.monotonicNow = [] { return MonotonicClock::time_point{}; };
    CSVLoggingService writer(frozen);

    std::vector<std::unique_ptr<ScannerAcquisitionPipeline>> pipelines;
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int s = 0; s < scanners; ++s) {
        pipelines.push_back(std::make_unique<ScannerAcquisitionPipeline>(QUuid::createUuid(), s, mailbox, writer));
        if (s % 2 == 0)
            pipelines.back()->send(ScannerAcquisitionPipeline::SetCalibration{linearCalibration(), "Waiting"});
        pipelines.back()->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // dropped
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        if (s % 2 == 0) m.calibration = CalibrationLoggingMetadata{};
        metadata.push_back(m);
    }
    writer.start(dir.path() / "log.csv", metadata, 1000, "tsan", CSVDelimiterOption::semicolon,
                 std::chrono::seconds(10));
    for (auto& p : pipelines)
        p->setLogging(true).waitForFinished();
    mailbox.drain();

    std::atomic<int> running{scanners};
    std::vector<std::thread> producers;
    for (int s = 0; s < scanners; ++s) {
        producers.emplace_back([&, s] {
            std::uint32_t ts = 500u * static_cast<std::uint32_t>(s) + 7;
            for (int f = 0; f < frames; ++f) {
                std::vector<PressureReading> readings;
                for (int k = 0; k < perFrame; ++k)
                    readings.push_back(makeReading(ts++, {100, 0, 0, 0, static_cast<float>(k), 0, 0, 0}));
                pipelines[static_cast<std::size_t>(s)]->sendFrame(makeFrame(std::move(readings)),
                                                                  s % 3 ? CommandRoute::usb : CommandRoute::tcp);
            }
            --running;
        });
    }

    std::map<QUuid, std::vector<std::uint32_t>> seen;
    auto drainOnce = [&] {
        for (ScannerAcquisitionPresentation& p : mailbox.drain())
            for (const PressureReading& r : p.readings)
                seen[p.sessionID].push_back(r.timestampMs);
    };
    std::thread drainer([&] {
        while (running > 0) {
            drainOnce();
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
        }
    });
    for (auto& t : producers)
        t.join();
    drainer.join();
    for (auto& p : pipelines)
        settle(*p, true);
    drainOnce();
    writer.stop().waitForFinished();

    ASSERT_EQ(seen.size(), static_cast<std::size_t>(scanners));
    for (const auto& [id, times] : seen) {
        ASSERT_EQ(times.size(), static_cast<std::size_t>(frames * perFrame));
        for (std::size_t i = 0; i < times.size(); ++i)
            ASSERT_EQ(times[i], i);
    }
    const std::string text = readFile(dir.path() / "log.csv");
    const std::size_t columns = text.find("SysTime_ms");
    ASSERT_NE(columns, std::string::npos);
    std::size_t rows = 0;
    for (std::size_t i = text.find('\n', columns) + 1; i < text.size(); i = text.find('\n', i) + 1)
        ++rows;
    EXPECT_EQ(rows, static_cast<std::size_t>(frames * perFrame));
}

// Frames wait in the pipelines for up to a frame period and queued readings in the writer
// for up to a write period. A stop made the way the view model makes it (every pipeline's
// logging switched off and awaited, then the writer stopped) right after frames arrived
// must still write one row for every reading, in order: once with the writer still before
// its first row, once with the writer asleep between two rounds.
TEST(AcquisitionConcurrency, AStopRightAfterFramesArriveWritesEveryRow)
{
    constexpr int scanners = 3;
    constexpr int perFrame = 10;
    for (const bool writerAsleep : {false, true}) {
        SCOPED_TRACE(writerAsleep ? "writer asleep between rounds" : "writer before its first row");
        TempDir dir;
        ScannerAcquisitionMailbox mailbox;
        AcquisitionClock frozen;
        frozen.monotonicNow = [] { return MonotonicClock::time_point{}; };
        CSVLoggingService writer(frozen);
        std::vector<std::unique_ptr<ScannerAcquisitionPipeline>> pipelines;
        std::vector<CSVLoggingService::ScannerMetadata> metadata;
        for (int s = 0; s < scanners; ++s) {
            pipelines.push_back(std::make_unique<ScannerAcquisitionPipeline>(QUuid::createUuid(), s, mailbox, writer));
            pipelines.back()->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // dropped
            CSVLoggingService::ScannerMetadata m;
            m.slotID = s;
            metadata.push_back(m);
        }
        const auto file = dir.path() / "log.csv";
        writer.start(file, metadata, 1000, "stop", CSVDelimiterOption::comma, std::chrono::seconds(10));
        const std::string header = readFile(file);
        for (auto& p : pipelines)
            p->setLogging(true).waitForFinished();

        // Reading i of every scanner carries i in P5; device clocks differ per scanner.
        int sent = 0;
        auto sendFrames = [&](int frames) {
            for (int f = 0; f < frames; ++f, sent += perFrame)
                for (int s = 0; s < scanners; ++s) {
                    std::vector<PressureReading> readings;
                    for (int k = 0; k < perFrame; ++k)
                        readings.push_back(makeReading(static_cast<std::uint32_t>(1000 * s + sent + k),
                                                       {1, 0, 0, 0, static_cast<float>(sent + k), 0, 0, 0}));
                    pipelines[static_cast<std::size_t>(s)]->sendFrame(makeFrame(std::move(readings)),
                                                                      CommandRoute::tcp);
                }
        };
        if (writerAsleep) {
            sendFrames(3);
            ASSERT_TRUE(spinUntil([&] { return readFile(file).size() > header.size(); }));
        }
        sendFrames(5);
        for (auto& p : pipelines)
            p->setLogging(false).waitForFinished();
        writer.stop().waitForFinished();

        std::string expected = header;
        for (int i = 0; i < sent; ++i) {
            expected += std::to_string(i);
            for (int s = 0; s < scanners; ++s)
                expected += ",1.00,0.00,0.00,0.00," + std::to_string(i) + ".00,0.00,0.00,0.00";
            expected += '\n';
        }
        EXPECT_EQ(readFile(file), expected);
    }
}

}  // namespace
}  // namespace quorvel
