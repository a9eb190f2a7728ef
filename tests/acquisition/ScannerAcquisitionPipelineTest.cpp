/*
 * Tests the pipeline by sending frames and events from the test thread and checking what its
 * worker hands on: merged presentations in the mailbox, and log batches in the sink while logging
 * is on. A fixture shares one session ID, mailbox, recording sink and manual clock among the
 * pipelines it makes. Most tests first send a frame that is dropped, because a pipeline drops its
 * first frame after connect. They then call settle or await an answer before draining, so the
 * worker has finished with every earlier frame. The cases cover the discard, chart time, tare
 * offsets, smoothing, calibration removal, destruction with a backlog and awaiting from a
 * coroutine.
 */
#include "acquisition/ScannerAcquisitionPipeline.h"

#include "PipelineTestSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "calibration/CalibrationEngine.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

namespace quorvel {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

// Each test gets a fresh session ID, mailbox, recording sink and clock. The clock starts at
// 1,000,000 ms and moves only when a test advances it.
class PipelineTest : public ::testing::Test {
protected:
    std::unique_ptr<ScannerAcquisitionPipeline> make(int slot = 0)
    {
        // The clock function holds a pointer to the fixture's ManualClock. A pipeline made in a
        // test body is destroyed before the fixture, so that pointer stays valid for the
        // pipeline's whole life.
        return std::make_unique<ScannerAcquisitionPipeline>(sessionID, slot, mailbox, sink, clock.clock());
    }

    // Everything the mailbox holds for the session (one merged presentation or nothing).
    std::optional<ScannerAcquisitionPresentation> drained()
    {
        auto all = mailbox.drain();
        // Every post carries the fixture's one session ID, so the mailbox merges them into at most
        // one entry.
        EXPECT_LE(all.size(), 1u);
        if (all.empty()) return std::nullopt;
        return std::move(all.front());
    }

    std::vector<std::uint32_t> chartTimes()
    {
        std::vector<std::uint32_t> t;
        // drained empties the mailbox, so a second call with no new frames gives an empty list.
        if (auto p = drained())
            for (const PressureReading& r : p->readings)
                t.push_back(r.timestampMs);
        return t;
    }

    // Sends a frame of readings at the given device times and returns their chart times.
    std::vector<std::uint32_t> chartTimesFor(ScannerAcquisitionPipeline& p, std::vector<std::uint32_t> ts)
    {
        std::vector<PressureReading> readings;
        for (std::uint32_t t : ts)
            readings.push_back(makeReading(t));
        p.sendFrame(makeFrame(readings), CommandRoute::usb);
        settle(p);
        return chartTimes();
    }

    QUuid sessionID = QUuid::createUuid();
    ScannerAcquisitionMailbox mailbox;
    RecordingSink sink;
    ManualClock clock;
};

TEST_F(PipelineTest, FirstFrameDiscardRules)
{
    auto p = make(2);
    auto frameAt = [](std::uint32_t ts) { return makeFrame({makeReading(ts, {1, 2, 3, 4, 5, 6, 7, 8})}); };

    // An empty frame does not use up the discard.
    p->sendFrame(makeFrame({}), CommandRoute::usb);
    // The empty frame holds no reading, so the frame at 10 over TCP is the one dropped. Its post
    // still carries the route and a message, but no readings and a count of 0; the message names
    // slot 2 as S3.
    p->sendFrame(frameAt(10), CommandRoute::tcp);
    settle(*p);
    auto first = drained();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->readings.empty());
    EXPECT_EQ(first->packetReadingCount, 0);
    EXPECT_EQ(first->route, CommandRoute::tcp);
    EXPECT_EQ(first->message, "[RX][S3][TCP] Dropped first pressure frame after connect.");

    struct Case {
        const char* name;
        ScannerAcquisitionPipeline::Event event;
        bool drops;
    };
    // Each case sends its event and then two one-reading frames. Events that reset or reconnect
    // re-arm the discard, so only one reading arrives and a message comes with it. A filter reset
    // or a stream restart leaves the discard spent, so both readings arrive.
    Case cases[] = {
        {"nothing", ScannerAcquisitionPipeline::ResetCalibrationFilters{}, false},
        {"resetForConnection", ScannerAcquisitionPipeline::ResetForConnection{}, true},
        {"prepareForReconnect", ScannerAcquisitionPipeline::PrepareForReconnect{}, true},
        {"prepareForStreamRestart", ScannerAcquisitionPipeline::PrepareForStreamRestart{}, false},
    };
    std::uint32_t ts = 100;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        p->send(std::move(c.event));
        p->sendFrame(frameAt(ts += 10), CommandRoute::usb);
        p->sendFrame(frameAt(ts += 10), CommandRoute::usb);
        settle(*p);
        auto got = drained();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->readings.size(), c.drops ? 1u : 2u);
        EXPECT_EQ(got->message.has_value(), c.drops);
        // The second frame of a pair is never dropped, so the newest pressures come from it either
        // way.
        EXPECT_EQ(got->latestPressures, (std::array<float, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

TEST_F(PipelineTest, ResetChartAndFiltersAnswersAfterEveryEarlierFrameWasPosted)
{
    auto p = make();
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded
    constexpr int frames = 2000;
    for (int i = 0; i < frames; ++i)
        p->sendFrame(makeFrame({makeReading(5000 + 2 * i), makeReading(5001 + 2 * i)}), CommandRoute::usb);
    // The reset answers only after every earlier frame was posted, so none of the 4000 readings is
    // lost to it.
    p->resetChartAndFilters().waitForFinished();
    auto got = drained();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->readings.size(), 2u * frames);
    EXPECT_EQ(got->readings.back().timestampMs, 2u * frames - 1);

    // Chart time starts again at 0.
    EXPECT_EQ(chartTimesFor(*p, {90000, 90010}), (std::vector<std::uint32_t>{0, 10}));
}

TEST_F(PipelineTest, TareAveragesFiniteSamplesPerChannel)
{
    auto p = make();
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded

    // No readings during the tare: nothing changes.
    p->send(ScannerAcquisitionPipeline::StartTare{});
    // result() blocks until the worker answers. With no frame since StartTare, the count is 0 and
    // the offsets stay zero.
    ScannerTareCompletion none = p->finishTare().result();
    EXPECT_EQ(none.sampleCount, 0);
    EXPECT_EQ(none.offsets, (std::array<float, 8>{}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    p->send(ScannerAcquisitionPipeline::StartTare{});
    // Worked numbers: channel 1 has finite samples 10 and 20 (its NaN is skipped), so its mean is
    // 15. Channel 2 has 5 and 7, so 6. Channel 7 is NaN in every sample and keeps its offset of 0.
    p->sendFrame(makeFrame({makeReading(10, {1.0f, 10, nan, 0.1f, 0, 0, 0, nan}),
                            makeReading(20, {2.0f, 20, 5, 0.2f, 0, 0, 0, nan})}),
                 CommandRoute::usb);
    p->sendFrame(makeFrame({makeReading(30, {4.0f, nan, 7, 0.4f, 0, 0, 0, nan})}), CommandRoute::usb);
    ScannerTareCompletion done = p->finishTare().result();
    EXPECT_EQ(done.sampleCount, 3);
    const std::array<float, 8> expected = {
        static_cast<float>((1.0 + 2.0 + 4.0) / 3),
        15.0f,  // the NaN sample is left out, not averaged in
        6.0f,
        static_cast<float>((double(0.1f) + double(0.2f) + double(0.4f)) / 3),  // mean in double, then float
        0,
        0,
        0,
        0,  // no finite sample: the earlier offset stays
    };
    // The comparison is exact, so the offsets must come out bit for bit as the expected array
    // computes them.
    EXPECT_EQ(done.offsets, expected);

    // Draining clears what the tare frames posted, so the next entry holds only the reading at 40.
    // That reading shows 10 minus each channel's offset.
    mailbox.drain();
    p->sendFrame(makeFrame({makeReading(40, {10, 10, 10, 10, 10, 10, 10, 10})}), CommandRoute::usb);
    settle(*p);
    auto got = drained();
    ASSERT_TRUE(got);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(got->readings[0].pressures[i], 10.0f - expected[i]) << i;

    // A second tare with an all-NaN channel keeps that channel's offset from the first.
    p->send(ScannerAcquisitionPipeline::StartTare{});
    p->sendFrame(makeFrame({makeReading(50, {nan, 1, 1, 1, 1, 1, 1, 1})}), CommandRoute::usb);
    ScannerTareCompletion again = p->finishTare().result();
    EXPECT_EQ(again.offsets[0], expected[0]);
    // Channel 7 now has one finite sample, 1, so its offset becomes 1. Channel 0 has only NaN and
    // keeps 7/3 from the first tare.
    EXPECT_EQ(again.offsets[7], 1.0f);

    // ResetTareAndFilters zeroes the offsets, so an empty tare after it returns zeros rather than
    // the earlier offsets.
    p->send(ScannerAcquisitionPipeline::ResetTareAndFilters{});
    p->send(ScannerAcquisitionPipeline::StartTare{});
    EXPECT_EQ(p->finishTare().result().offsets, (std::array<float, 8>{}));
}

TEST_F(PipelineTest, ChartTimeOnAnInjectedClock)
{
    auto p = make();
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded

    struct Step {
        const char* name;
        std::function<void()> before;
        std::vector<std::uint32_t> device;
        std::vector<std::uint32_t> chart;
    };
    // Each step builds on the state left by the step before. Wrap: from 4294967000 to 200 is 296 +
    // 200 = 496 ms past the origin, so the chart shows 496 even though the clock moved 300 ms.
    // Going back: 200 to 50000 is forward 49800, giving 50296. Then 10000 is behind 50000, so the
    // chart adds the 250 ms clock pause: 50546. With no pause, a backward step adds 1 ms. A jump
    // over 24 h adds the 40 ms pause instead of the jump.
    const std::vector<Step> steps = {
        {"origin", {}, {4294967000u, 4294967100u}, {0, 100}},
        {"wrap at 2^32, no rebase", [&] { clock.advance(300ms); }, {200}, {496}},
        {"clock going back rebases by the wall-clock pause",
         [&] { clock.advance(250ms); },
         {50000, 10000},
         {50296, 50546}},
        {"going back with no pause still advances 1 ms", {}, {5000}, {50547}},
        {"exactly 24 h forward is followed", [&] { clock.advance(7ms); }, {5000 + 86'400'000u}, {50547 + 86'400'000u}},
        {"more than 24 h forward rebases",
         [&] { clock.advance(40ms); },
         {5000 + 2 * 86'400'000u + 1},
         {50587 + 86'400'000u}},
        {"stream restart after 5 s",
         [&] {
             // After a stream restart, device time 123 continues from the last chart time plus the
             // 5000 ms clock pause: 50587 + 5000 = 55587, both plus 24 h.
             p->send(ScannerAcquisitionPipeline::PrepareForStreamRestart{});
             clock.advance(5000ms);
         },
         {123, 133},
         {55587 + 86'400'000u, 55597 + 86'400'000u}},
        {"reconnect keeps the origin and rebases",
         [&] {
             p->send(ScannerAcquisitionPipeline::PrepareForReconnect{});
             // The reconnect re-arms the discard, so this frame is eaten and 777 is the first kept
             // reading. Chart time goes on at 55597 + 1500 instead of starting at 0.
             p->sendFrame(makeFrame({makeReading(1)}), CommandRoute::usb);  // dropped
             clock.advance(1500ms);
         },
         {777},
         {57097 + 86'400'000u}},
    };
    // Across all steps the chart time must never go down, whatever the device time does.
    std::uint32_t last = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.before) s.before();
        const auto got = chartTimesFor(*p, s.device);
        EXPECT_EQ(got, s.chart);
        for (std::uint32_t t : got) {
            EXPECT_GE(t, last);
            last = t;
        }
    }
}

// No reading was kept before the restart, so there is no chart time to continue from. The 5 s
// pause is not added and the first reading shows 0.
TEST_F(PipelineTest, StreamRestartBeforeAnyReadingStartsAtZero)
{
    auto p = make();
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded
    p->send(ScannerAcquisitionPipeline::PrepareForStreamRestart{});
    clock.advance(5000ms);
    EXPECT_EQ(chartTimesFor(*p, {700, 710}), (std::vector<std::uint32_t>{0, 10}));
}

// Pressures for the linear calibration: x is large (the gate opens at once) and the yaw
// follows `right`.
std::array<float, 8> probe(float right)
{
    return {100, 0, 0, 0, right, 55, 66, 77};
}

TEST_F(PipelineTest, WriterGetsDeviceTimeAndUnsmoothedResultsWhileTheMailboxGetsChartTimeSmoothed)
{
    auto p = make(1);
    // The field marked swap is true, so yaw and pitch trade places in both logged and shown
    // results.
    p->send(ScannerAcquisitionPipeline::SetCalibrationSettings{1.225, 3.0, 2.0, /*swap=*/true, false, false});
    p->send(ScannerAcquisitionPipeline::SetCalibration{linearCalibration(), "Waiting for live data"});
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded
    // Logging is now on. Draining drops the discard's post, so the next entry holds only the four
    // probe readings.
    settle(*p, /*logging=*/true);
    mailbox.drain();

    std::vector<PressureReading> readings;
    for (int i = 0; i < 4; ++i)
        readings.push_back(makeReading(70000 + 10 * i, probe(static_cast<float>(20 * i))));
    p->sendFrame(makeFrame(readings), CommandRoute::usb);
    settle(*p, true);

    // What the engine alone says, reading by reading.
    CalibrationEngine engine;
    std::vector<CalibrationResult> engineResults;
    for (const PressureReading& r : readings)
        engineResults.push_back(engine.compute(r.pressures, linearCalibration().volume, CalibrationPortMapping{}));

    auto calls = sink.taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slotID, 1);
    ASSERT_EQ(calls[0].readings.size(), 4u);
    ASSERT_EQ(calls[0].results.size(), 4u);
    auto shown = drained();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->calibratedResults.size(), 4u);

    double yawSum = 0, pitchSum = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const CalibrationResult& engineResult = engineResults[i];
        ASSERT_TRUE(engineResult.isValid) << engineResult.statusText;
        EXPECT_EQ(calls[0].readings[i].timestampMs, readings[i].timestampMs);
        // The reading at 0 was dropped, so chart time counts from 70000, and 70000 + 10i shows as
        // 10i.
        EXPECT_EQ(shown->readings[i].timestampMs, 10 * i);
        EXPECT_EQ(calls[0].readings[i].pressures, readings[i].pressures);

        // Logged: swapped, not smoothed.
        EXPECT_EQ(calls[0].results[i].yawDegrees, engineResult.pitchDegrees);
        EXPECT_EQ(calls[0].results[i].pitchDegrees, engineResult.yawDegrees);
        // Shown: swapped mean of the results so far.
        yawSum += *engineResult.yawDegrees;
        pitchSum += *engineResult.pitchDegrees;
        // The shown values are a running mean. After reading i, the shown pitch is the sum of the
        // engine yaws 0..i divided by i + 1; for example, i = 1 gives (y0 + y1) / 2.
        EXPECT_DOUBLE_EQ(*shown->calibratedResults[i].pitchDegrees, yawSum / static_cast<double>(i + 1));
        EXPECT_DOUBLE_EQ(*shown->calibratedResults[i].yawDegrees, pitchSum / static_cast<double>(i + 1));
    }
    // This shows the smoothing changed the shown value, so the check above cannot pass by matching
    // the raw values.
    EXPECT_NE(*shown->calibratedResults[3].pitchDegrees, *calls[0].results[3].pitchDegrees);
    EXPECT_EQ(shown->latestCalibrationResult, shown->calibratedResults.back());
    EXPECT_EQ(shown->latestPressures, readings[3].pressures);

    // Still air closes the gate: the writer gets the gate's zero result, not the engine's,
    // while the display keeps averaging.
    p->sendFrame(makeFrame({makeReading(70040, {1, 0, 0, 0, 0, 0, 0, 0})}), CommandRoute::usb);
    settle(*p, true);
    auto still = sink.taken();
    ASSERT_EQ(still.size(), 1u);
    ASSERT_EQ(still[0].results.size(), 1u);
    EXPECT_EQ(still[0].results[0].statusText, "Below x threshold");
    EXPECT_EQ(still[0].results[0].yawDegrees, 0.0);
    EXPECT_EQ(still[0].results[0].velocityMetersPerSecond, 0.0);
    auto stillShown = drained();
    ASSERT_TRUE(stillShown && stillShown->calibratedResults.size() == 1u);
    // The gated reading adds a zero yaw to the running sum, so the shown mean now divides the same
    // sum by 5.
    EXPECT_DOUBLE_EQ(*stillShown->calibratedResults[0].pitchDegrees, yawSum / 5.0);

    // Logging off: nothing more reaches the writer.
    settle(*p, false);
    p->sendFrame(makeFrame({makeReading(71000, probe(1))}), CommandRoute::usb);
    settle(*p, false);
    EXPECT_TRUE(sink.taken().empty());
}

TEST_F(PipelineTest, CalibrationStatusAndRemoval)
{
    auto p = make();
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded
    // The last field is the calibration generation, and the post checked below carries it.
    p->send(ScannerAcquisitionPipeline::SetCalibration{linearCalibration(), "Waiting for live data", 1});
    // Below the gate: still air reads as a valid zero.
    p->sendFrame(makeFrame({makeReading(10, {1, 0, 0, 0, 0, 0, 0, 0})}), CommandRoute::usb);
    settle(*p);
    auto gated = drained();
    ASSERT_TRUE(gated && gated->latestCalibrationResult);
    EXPECT_EQ(gated->latestCalibrationResult->statusText, "Below x threshold");
    EXPECT_EQ(gated->calibrationGeneration, 1u);

    // Removed while a result of the calibration still waits to be drained: that result is
    // dropped, the removal's status is the last word, and the frames after it post no
    // result of their own.
    p->sendFrame(makeFrame({makeReading(15, probe(5))}), CommandRoute::usb);
    // The removal has generation 2. The mailbox drops results it holds of generation 1, including
    // the result of the frame at 15.
    p->send(ScannerAcquisitionPipeline::SetCalibration{std::nullopt, "No calibration assigned", 2});
    p->sendFrame(makeFrame({makeReading(20, probe(5))}), CommandRoute::usb);
    settle(*p);
    auto plain = drained();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->calibrationGeneration, 2u);
    EXPECT_TRUE(plain->calibratedResults.empty());  // the frame before the removal had one
    ASSERT_TRUE(plain->latestCalibrationResult.has_value());
    EXPECT_FALSE(plain->latestCalibrationResult->isValid);
    EXPECT_EQ(plain->latestCalibrationResult->statusText, "No calibration assigned");
    EXPECT_EQ(plain->readings.size(), 2u);
    ASSERT_TRUE(plain->latestPressures);  // the status post keeps the newest pressures
    EXPECT_EQ(*plain->latestPressures, probe(5));

    p->sendFrame(makeFrame({makeReading(30, probe(5))}), CommandRoute::usb);
    settle(*p);
    auto later = drained();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->calibratedResults.empty());
    // After a removal, frames post no calibration result at all, not even a status.
    EXPECT_FALSE(later->latestCalibrationResult.has_value());
}

// Blocks the worker inside the log hand-off until released, so events pile up behind it.
class GateSink : public ReadingLogSink {
public:
    void enqueue(int, const std::vector<PressureReading>&, const std::vector<CalibrationResult>&) override
    {
        // entered tells the test that the worker is inside the hand-off. The worker then waits
        // here until release sets released.
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // The wait takes a condition, so a spurious wakeup does not let it through, and a release
        // that comes before the wait is not missed.
        changed.wait(lock, [&] { return released; });
    }
    void waitEntered()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// True once the thread sleeps in the kernel ("S" or "D" in its stat line); a thread that
// is merely waiting for a core shows "R".
bool waitUntilAsleep(pid_t thread)
{
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    return spinUntil([&] {
        const std::string stat = readFile(path);
        // The thread's name in the stat line sits in parentheses and may itself hold ')'. So the
        // state is read two characters after the last ')', past the space.
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size()) return false;
        const char state = stat[end + 2];
        return state == 'S' || state == 'D';
    });
}

TEST_F(PipelineTest, DestroyingWithQueuedEventsAndPendingAwaitsNeitherHangsNorCrashes)
{
    GateSink gate;
    auto p = std::make_unique<ScannerAcquisitionPipeline>(sessionID, 0, mailbox, gate, clock.clock());
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded
    // The worker handles this before it blocks in the hand-off of the frame at 10, so this answer
    // is already settled when the pipeline is destroyed.
    auto loggingOn = p->setLogging(true);
    p->sendFrame(makeFrame({makeReading(10)}), CommandRoute::usb);  // blocks in the hand-off
    gate.waitEntered();
    // These 20000 frames and the three requests after them queue up behind the blocked worker.
    for (int i = 0; i < 20000; ++i)
        p->sendFrame(makeFrame({makeReading(20 + i)}), CommandRoute::usb);
    auto reset = p->resetChartAndFilters();
    auto tare = p->finishTare();
    auto logging = p->setLogging(false);

    // Open the gate only once the destructor waits for the worker; opened earlier, the
    // worker could work through the whole backlog before the destructor gets to run.
    std::atomic<pid_t> destroyerThread{0};
    std::thread destroyer([&] {
        destroyerThread = gettid();
        p.reset();
    });
    // gettid runs on the new thread, so the test spins until that thread has stored its ID before
    // checking the thread's state.
    while (destroyerThread == 0)
        std::this_thread::yield();
    EXPECT_TRUE(waitUntilAsleep(destroyerThread));
    gate.release();
    destroyer.join();

    // The answer given before the block stays finished and not canceled. Each request queued
    // behind the gate ends canceled, and the tare's result throws PipelineClosedError instead of
    // holding offsets.
    EXPECT_TRUE(loggingOn.isFinished() && !loggingOn.isCanceled());
    for (QFuture<void>* f : {&reset, &logging}) {
        EXPECT_TRUE(f->isFinished());
        EXPECT_TRUE(f->isCanceled());
    }
    EXPECT_TRUE(tare.isFinished());
    EXPECT_TRUE(tare.isCanceled());
    EXPECT_THROW(tare.result(), PipelineClosedError);
}

// The main thread co_awaits the answers as the view model does.
TEST_F(PipelineTest, AwaitedFromACoroutineOnTheMainThread)
{
    application();
    auto p = make();
    p->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // discarded
    auto task = [&]() -> QCoro::Task<int> {
        p->send(ScannerAcquisitionPipeline::StartTare{});
        p->sendFrame(makeFrame({makeReading(1, {2, 2, 2, 2, 2, 2, 2, 2})}), CommandRoute::usb);
        const ScannerTareCompletion done = co_await p->finishTare();
        co_await p->resetChartAndFilters();
        co_await p->setLogging(true);
        co_return done.sampleCount;
    };
    // QCoro::waitFor runs an event loop until the task returns. The tare saw the one reading at 1,
    // so the task returns 1.
    EXPECT_EQ(QCoro::waitFor(task()), 1);
}

}  // namespace
}  // namespace quorvel
