#include "acquisition/ScannerAcquisitionPipeline.h"

#include "calibration/CalibrationEngine.h"
#include "calibration/CalibrationFlowGate.h"
#include "calibration/CalibrationMovingAverage.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include <pthread.h>

namespace quorvel {

struct ScannerAcquisitionPipeline::Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Event> events;
    bool closed = false;  // set by the destructor: queued events are dropped, new ones refused
    // A control event is queued: the worker handles the queue at once (frames first, in
    // order), so an awaited operation never waits for the frame period.
    bool urgent = false;
    // The worker sleeps with nothing queued and no period running: the next frame wakes it.
    bool idle = false;
};

namespace {

constexpr std::uint64_t maxChartTime = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t maxForwardJumpMs = 86'400'000;  // 24 h

CalibrationResult waitingResult()
{
    return CalibrationResult::invalid("Waiting for live data");
}

// Worker state and the handling of every event. Lives on the worker thread only.
class Worker {
public:
    Worker(QUuid sessionID, int slotID, ScannerAcquisitionMailbox& mailbox, ReadingLogSink& writer,
           AcquisitionClock clock)
        : m_slotID(slotID), m_mailbox(mailbox), m_writer(writer), m_clock(std::move(clock))
    {
        m_post.sessionID = sessionID;
        m_post.slotID = slotID;
    }

    void apply(ScannerAcquisitionPipeline::Event& event)
    {
        std::visit([this](auto& e) { handle(e); }, event);
    }

private:
    using P = ScannerAcquisitionPipeline;

    struct State {
        bool discardNextFrame = true;
        std::array<float, pressureChannelCount> tareOffsets{};
        std::array<double, pressureChannelCount> tareAccumulators{};
        // Finite samples per channel: a NaN during the tare leaves its channel's mean alone.
        std::array<int, pressureChannelCount> tareChannelCounts{};
        int tareSampleCount = 0;
        bool collectingTare = false;
        bool hasChartOrigin = false;
        std::uint32_t chartSourceOriginMs = 0;
        std::uint32_t chartOutputOriginMs = 0;
        std::optional<std::uint32_t> lastSourceTimestampMs;
        std::optional<std::uint32_t> lastChartTimestampMs;
        std::optional<MonotonicClock::time_point> lastPacketTime;
        bool shouldRebaseChartTime = false;
        std::optional<CalibrationAssignment> calibrationAssignment;
        CalibrationResult latestCalibrationResult = CalibrationResult::invalid("No calibration assigned");
        double airDensity = defaultAirDensityKgPerM3;
        double flowOn = defaultFlowOnThreshold;
        double flowOff = defaultFlowOffThreshold;
        bool swapPitchYaw = false;
        bool loggingEnabled = false;
        CalibrationEngine calibrationEngine;
        CalibrationFlowGate flowGate;
        CalibrationMovingAverage displayAverage{10};
    };

    void resetFilters()
    {
        m_state.flowGate.isFlowActive = false;
        m_state.displayAverage.clear();
    }

    void showWaitingIfCalibrated()
    {
        if (m_state.calibrationAssignment) m_state.latestCalibrationResult = waitingResult();
    }

    void clearChartTime()
    {
        m_state.hasChartOrigin = false;
        m_state.chartSourceOriginMs = 0;
        m_state.chartOutputOriginMs = 0;
        m_state.lastSourceTimestampMs.reset();
        m_state.lastChartTimestampMs.reset();
        m_state.lastPacketTime.reset();
        m_state.shouldRebaseChartTime = false;
    }

    void clearTareSums()
    {
        m_state.tareAccumulators.fill(0);
        m_state.tareChannelCounts.fill(0);
        m_state.tareSampleCount = 0;
    }

    void handle(P::Frame& e);

    void handle(P::ResetChartAndFilters& e)
    {
        clearChartTime();
        resetFilters();
        showWaitingIfCalibrated();
        e.done.finish();
    }

    void handle(P::SetCalibration& e)
    {
        m_state.calibrationAssignment = std::move(e.assignment);
        resetFilters();
        m_state.latestCalibrationResult = CalibrationResult::invalid(e.statusText);
        // Frames handled before this event may have posted results of the calibration it
        // replaces, which the user interface has not drained yet: the new generation drops
        // them in the mailbox, and this status is the last word until a frame has a result.
        m_post.calibrationGeneration = e.generation;
        m_post.latestCalibrationResult = m_state.latestCalibrationResult;
        m_mailbox.post(m_post);
    }

    void handle(P::SetCalibrationSettings& e)
    {
        m_state.airDensity = e.airDensity;
        m_state.flowOn = e.flowOn;
        m_state.flowOff = e.flowOff;
        m_state.swapPitchYaw = e.swapPitchYaw;
        if (e.clearAverage) m_state.displayAverage.clear();
        if (e.closeGate) m_state.flowGate.isFlowActive = false;
    }

    void handle(P::FinishTare& e)
    {
        m_state.collectingTare = false;
        for (std::size_t i = 0; i < pressureChannelCount; ++i) {
            if (m_state.tareChannelCounts[i] > 0)
                m_state.tareOffsets[i] = static_cast<float>(m_state.tareAccumulators[i] / m_state.tareChannelCounts[i]);
        }
        resetFilters();
        showWaitingIfCalibrated();
        e.done.addResult(ScannerTareCompletion{m_state.tareSampleCount, m_state.tareOffsets});
        e.done.finish();
    }

    void handle(P::SetLogging& e)
    {
        m_state.loggingEnabled = e.enabled;
        e.done.finish();
    }

    void handle(P::ResetForConnection&)
    {
        m_state.discardNextFrame = true;
        m_state.tareOffsets.fill(0);
        clearTareSums();
        m_state.collectingTare = false;
        clearChartTime();
        resetFilters();
        showWaitingIfCalibrated();
    }

    void handle(P::PrepareForReconnect&)
    {
        m_state.discardNextFrame = true;
        m_state.shouldRebaseChartTime = m_state.hasChartOrigin && m_state.lastChartTimestampMs.has_value();
    }

    void handle(P::PrepareForStreamRestart&)
    {
        m_state.shouldRebaseChartTime = m_state.hasChartOrigin && m_state.lastChartTimestampMs.has_value();
    }

    void handle(P::ResetCalibrationFilters&)
    {
        resetFilters();
        showWaitingIfCalibrated();
    }

    void handle(P::StartTare&)
    {
        clearTareSums();
        m_state.collectingTare = true;
    }

    void handle(P::ResetTareAndFilters&)
    {
        m_state.tareOffsets.fill(0);
        clearTareSums();
        m_state.collectingTare = false;
        resetFilters();
        showWaitingIfCalibrated();
    }

    CalibrationResult swapped(CalibrationResult r) const
    {
        if (m_state.swapPitchYaw && r.isValid && r.yawDegrees && r.pitchDegrees && std::isfinite(*r.yawDegrees) &&
            std::isfinite(*r.pitchDegrees))
            std::swap(r.yawDegrees, r.pitchDegrees);
        return r;
    }

    void rebaseChartTime(std::uint32_t ts, MonotonicClock::time_point now)
    {
        if (!m_state.lastChartTimestampMs) {
            m_state.chartSourceOriginMs = ts;
            m_state.chartOutputOriginMs = 0;
        } else {
            std::uint64_t gap = 1;
            if (m_state.lastPacketTime) {
                const double pauseMs = std::chrono::duration<double, std::milli>(now - *m_state.lastPacketTime).count();
                gap = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(std::max(0.0, pauseMs))));
            }
            m_state.chartSourceOriginMs = ts;
            m_state.chartOutputOriginMs =
                static_cast<std::uint32_t>(std::min(maxChartTime, std::uint64_t{*m_state.lastChartTimestampMs} + gap));
        }
        m_state.hasChartOrigin = true;
        m_state.shouldRebaseChartTime = false;
    }

    std::uint32_t chartTime(std::uint32_t ts, MonotonicClock::time_point now)
    {
        if (!m_state.hasChartOrigin) {
            m_state.chartSourceOriginMs = ts;
            m_state.chartOutputOriginMs = 0;
            m_state.hasChartOrigin = true;
        } else if (m_state.shouldRebaseChartTime) {
            rebaseChartTime(ts, now);
        } else if (m_state.lastSourceTimestampMs &&
                   static_cast<std::uint32_t>(ts - *m_state.lastSourceTimestampMs) > maxForwardJumpMs) {
            // Backwards (the difference wraps to a huge value) or a jump past a day; the
            // ordinary wrap at 2^32 gives a small difference and needs nothing.
            rebaseChartTime(ts, now);
        }
        const std::uint64_t t =
            std::uint64_t{static_cast<std::uint32_t>(ts - m_state.chartSourceOriginMs)} + m_state.chartOutputOriginMs;
        const auto chart = static_cast<std::uint32_t>(std::min(maxChartTime, t));
        m_state.lastSourceTimestampMs = ts;
        m_state.lastChartTimestampMs = chart;
        return chart;
    }

    int m_slotID;
    ScannerAcquisitionMailbox& m_mailbox;
    ReadingLogSink& m_writer;
    AcquisitionClock m_clock;
    State m_state;
    CalibrationResult m_engineResult;             // reused so the engine allocates nothing per reading
    std::vector<CalibrationResult> m_rawResults;  // the log's results of the current frame
    ScannerAcquisitionPresentation m_post;        // posted for every frame; the mailbox empties it
};

void Worker::handle(P::Frame& e)
{
    if (e.frame.readings.empty()) return;

    m_post.route = e.route;
    if (m_state.discardNextFrame) {
        m_state.discardNextFrame = false;
        m_post.message = "[RX][S" + std::to_string(m_slotID + 1) + "][" + std::string(rawValue(e.route)) +
                         "] Dropped first pressure frame after connect.";
        m_mailbox.post(m_post);
        return;
    }

    if (m_state.collectingTare) {
        for (const PressureReading& r : e.frame.readings) {
            for (std::size_t i = 0; i < pressureChannelCount; ++i) {
                if (std::isfinite(r.pressures[i])) {
                    m_state.tareAccumulators[i] += static_cast<double>(r.pressures[i]);
                    ++m_state.tareChannelCounts[i];
                }
            }
            ++m_state.tareSampleCount;
        }
    }

    // The event's own readings are tared in place and posted; nothing is copied.
    std::vector<PressureReading>& readings = m_post.readings;
    readings = std::move(e.frame.readings);
    for (PressureReading& r : readings)
        for (std::size_t i = 0; i < pressureChannelCount; ++i)
            r.pressures[i] = r.pressures[i] - m_state.tareOffsets[i];

    // Both result lists keep their storage from frame to frame (the mailbox hands the
    // display list's back whenever it appends instead of taking it).
    m_rawResults.clear();
    if (m_state.calibrationAssignment) {
        const CalibrationAssignment& a = *m_state.calibrationAssignment;
        m_state.calibrationEngine.airDensityKgPerM3 = m_state.airDensity;
        // The first post after a drain takes the display list's storage along, which at the
        // user interface's drain rate is most frames: one allocation then, not one per
        // doubling.
        m_post.calibratedResults.reserve(readings.size());
        for (const PressureReading& r : readings) {
            m_state.calibrationEngine.compute(std::span<const float>(r.pressures), a.volume, a.portMapping,
                                              m_engineResult);
            CalibrationResult gated = m_state.flowGate.apply(m_engineResult, m_state.flowOn, m_state.flowOff);
            m_rawResults.push_back(swapped(gated));
            m_post.calibratedResults.push_back(swapped(m_state.displayAverage.update(std::move(gated))));
        }
        m_state.latestCalibrationResult = m_post.calibratedResults.back();
        m_post.latestCalibrationResult = m_state.latestCalibrationResult;
    }

    if (m_state.loggingEnabled) m_writer.enqueue(m_slotID, readings, m_rawResults);

    const MonotonicClock::time_point now = m_clock.monotonicNow();
    m_post.latestPressures = readings.back().pressures;
    for (PressureReading& r : readings)
        r.timestampMs = chartTime(r.timestampMs, now);
    m_state.lastPacketTime = now;

    m_post.packetReadingCount = e.frame.readingCount;
    m_mailbox.post(m_post);
}

// Ends a future whose event will never be handled. A void future is simply cancelled
// (QPromise's destructor does that); a tare has no value to give, so it also carries an
// error for whoever reads its result.
void abandon(ScannerAcquisitionPipeline::Event& event)
{
    if (auto* tare = std::get_if<ScannerAcquisitionPipeline::FinishTare>(&event)) {
        tare->done.setException(std::make_exception_ptr(PipelineClosedError()));
        tare->done.finish();
    }
}

}  // namespace

ScannerAcquisitionPipeline::ScannerAcquisitionPipeline(QUuid sessionID, int slotID, ScannerAcquisitionMailbox& mailbox,
                                                       ReadingLogSink& writer, AcquisitionClock clock)
    : m_sessionID(sessionID), m_slotID(slotID), m_channel(std::make_shared<Channel>())
{
    m_worker = std::thread(
        [channel = m_channel, worker = Worker(sessionID, slotID, mailbox, writer, std::move(clock))]() mutable {
            ::pthread_setname_np(::pthread_self(), "acq-pipeline");
            // While frames stream the worker wakes once a frame period and handles every frame
            // that came meanwhile, not once per frame: a scanner at 1 kHz sends 100 frames a
            // second, and each wake costs more than the frame's own work. The first frame
            // after a quiet period is handled at once. One round that finds nothing keeps the
            // period: the transports also deliver once a period, and the two clocks beat
            // against each other, so a round now and then falls between two deliveries.
            bool streaming = false;
            int emptyRounds = 0;
            MonotonicClock::time_point lastRound{};
            std::unique_lock lock(channel->mutex);
            for (;;) {
                if (!streaming) {
                    channel->idle = true;
                    channel->ready.wait(lock, [&] { return channel->closed || !channel->events.empty(); });
                    channel->idle = false;
                } else {
                    channel->ready.wait_until(lock, lastRound + framePeriod,
                                              [&] { return channel->closed || channel->urgent; });
                }
                if (channel->closed) return;
                channel->urgent = false;
                emptyRounds = channel->events.empty() ? emptyRounds + 1 : 0;
                streaming = emptyRounds < 2;
                while (!channel->events.empty()) {
                    Event event = std::move(channel->events.front());
                    channel->events.pop_front();
                    lock.unlock();
                    worker.apply(event);
                    lock.lock();
                    if (channel->closed) return;
                }
                lastRound = MonotonicClock::now();
            }
        });
}

ScannerAcquisitionPipeline::~ScannerAcquisitionPipeline()
{
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->closed = true;
    }
    m_channel->ready.notify_all();
    if (m_worker.joinable()) m_worker.join();
    for (Event& event : m_channel->events)
        abandon(event);
    m_channel->events.clear();
}

void ScannerAcquisitionPipeline::send(Event event)
{
    bool wake = false;
    {
        std::lock_guard lock(m_channel->mutex);
        if (m_channel->closed) {
            abandon(event);
            return;
        }
        if (!std::holds_alternative<Frame>(event)) m_channel->urgent = true;
        wake = m_channel->urgent || m_channel->idle;
        m_channel->idle = false;
        m_channel->events.push_back(std::move(event));
    }
    if (wake) m_channel->ready.notify_one();
}

// Sends an event that carries its own completion and hands back the future the worker
// finishes once the event has taken effect.
template <typename AwaitedEvent>
auto ScannerAcquisitionPipeline::sendAwaited(AwaitedEvent event)
{
    event.done.start();
    auto future = event.done.future();
    send(std::move(event));
    return future;
}

QFuture<ScannerTareCompletion> ScannerAcquisitionPipeline::finishTare()
{
    return sendAwaited(FinishTare{});
}

QFuture<void> ScannerAcquisitionPipeline::resetChartAndFilters()
{
    return sendAwaited(ResetChartAndFilters{});
}

QFuture<void> ScannerAcquisitionPipeline::setLogging(bool enabled)
{
    SetLogging event;
    event.enabled = enabled;
    return sendAwaited(std::move(event));
}

}  // namespace quorvel
