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
        : slotID_(slotID), mailbox_(mailbox), writer_(writer), clock_(std::move(clock))
    {
        post_.sessionID = sessionID;
        post_.slotID = slotID;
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
        s_.flowGate.isFlowActive = false;
        s_.displayAverage.clear();
    }

    void showWaitingIfCalibrated()
    {
        if (s_.calibrationAssignment)
            s_.latestCalibrationResult = waitingResult();
    }

    void clearChartTime()
    {
        s_.hasChartOrigin = false;
        s_.chartSourceOriginMs = 0;
        s_.chartOutputOriginMs = 0;
        s_.lastSourceTimestampMs.reset();
        s_.lastChartTimestampMs.reset();
        s_.lastPacketTime.reset();
        s_.shouldRebaseChartTime = false;
    }

    void clearTareSums()
    {
        s_.tareAccumulators.fill(0);
        s_.tareChannelCounts.fill(0);
        s_.tareSampleCount = 0;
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
        s_.calibrationAssignment = std::move(e.assignment);
        resetFilters();
        s_.latestCalibrationResult = CalibrationResult::invalid(e.statusText);
    }

    void handle(P::SetCalibrationSettings& e)
    {
        s_.airDensity = e.airDensity;
        s_.flowOn = e.flowOn;
        s_.flowOff = e.flowOff;
        s_.swapPitchYaw = e.swapPitchYaw;
        if (e.clearAverage)
            s_.displayAverage.clear();
        if (e.closeGate)
            s_.flowGate.isFlowActive = false;
    }

    void handle(P::FinishTare& e)
    {
        s_.collectingTare = false;
        for (std::size_t i = 0; i < pressureChannelCount; ++i) {
            if (s_.tareChannelCounts[i] > 0)
                s_.tareOffsets[i] = static_cast<float>(s_.tareAccumulators[i] / s_.tareChannelCounts[i]);
        }
        resetFilters();
        showWaitingIfCalibrated();
        e.done.addResult(ScannerTareCompletion{s_.tareSampleCount, s_.tareOffsets});
        e.done.finish();
    }

    void handle(P::SetLogging& e)
    {
        s_.loggingEnabled = e.enabled;
        e.done.finish();
    }

    void handle(P::ResetForConnection&)
    {
        s_.discardNextFrame = true;
        s_.tareOffsets.fill(0);
        clearTareSums();
        s_.collectingTare = false;
        clearChartTime();
        resetFilters();
        showWaitingIfCalibrated();
    }

    void handle(P::PrepareForReconnect&)
    {
        s_.discardNextFrame = true;
        s_.shouldRebaseChartTime = s_.hasChartOrigin && s_.lastChartTimestampMs.has_value();
    }

    void handle(P::PrepareForStreamRestart&)
    {
        s_.shouldRebaseChartTime = s_.hasChartOrigin && s_.lastChartTimestampMs.has_value();
    }

    void handle(P::ResetCalibrationFilters&)
    {
        resetFilters();
        showWaitingIfCalibrated();
    }

    void handle(P::StartTare&)
    {
        clearTareSums();
        s_.collectingTare = true;
    }

    void handle(P::ResetTareAndFilters&)
    {
        s_.tareOffsets.fill(0);
        clearTareSums();
        s_.collectingTare = false;
        resetFilters();
        showWaitingIfCalibrated();
    }

    CalibrationResult swapped(CalibrationResult r) const
    {
        if (s_.swapPitchYaw && r.isValid && r.yawDegrees && r.pitchDegrees && std::isfinite(*r.yawDegrees)
            && std::isfinite(*r.pitchDegrees))
            std::swap(r.yawDegrees, r.pitchDegrees);
        return r;
    }

    void rebaseChartTime(std::uint32_t ts, MonotonicClock::time_point now)
    {
        if (!s_.lastChartTimestampMs) {
            s_.chartSourceOriginMs = ts;
            s_.chartOutputOriginMs = 0;
        } else {
            std::uint64_t gap = 1;
            if (s_.lastPacketTime) {
                const double pauseMs =
                    std::chrono::duration<double, std::milli>(now - *s_.lastPacketTime).count();
                gap = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(std::max(0.0, pauseMs))));
            }
            s_.chartSourceOriginMs = ts;
            s_.chartOutputOriginMs =
                static_cast<std::uint32_t>(std::min(maxChartTime, std::uint64_t{*s_.lastChartTimestampMs} + gap));
        }
        s_.hasChartOrigin = true;
        s_.shouldRebaseChartTime = false;
    }

    std::uint32_t chartTime(std::uint32_t ts, MonotonicClock::time_point now)
    {
        if (!s_.hasChartOrigin) {
            s_.chartSourceOriginMs = ts;
            s_.chartOutputOriginMs = 0;
            s_.hasChartOrigin = true;
        } else if (s_.shouldRebaseChartTime) {
            rebaseChartTime(ts, now);
        } else if (s_.lastSourceTimestampMs
                   && static_cast<std::uint32_t>(ts - *s_.lastSourceTimestampMs) > maxForwardJumpMs) {
            // Backwards (the difference wraps to a huge value) or a jump past a day; the
            // ordinary wrap at 2^32 gives a small difference and needs nothing.
            rebaseChartTime(ts, now);
        }
        const std::uint64_t t = std::uint64_t{static_cast<std::uint32_t>(ts - s_.chartSourceOriginMs)}
                                + s_.chartOutputOriginMs;
        const auto chart = static_cast<std::uint32_t>(std::min(maxChartTime, t));
        s_.lastSourceTimestampMs = ts;
        s_.lastChartTimestampMs = chart;
        return chart;
    }

    int slotID_;
    ScannerAcquisitionMailbox& mailbox_;
    ReadingLogSink& writer_;
    AcquisitionClock clock_;
    State s_;
    CalibrationResult engineResult_;  // reused so the engine allocates nothing per reading
    std::vector<CalibrationResult> rawResults_;  // the log's results of the current frame
    ScannerAcquisitionPresentation post_;        // posted for every frame; the mailbox empties it
};

void Worker::handle(P::Frame& e)
{
    if (e.frame.readings.empty())
        return;

    post_.route = e.route;
    if (s_.discardNextFrame) {
        s_.discardNextFrame = false;
        post_.message = "[RX][S" + std::to_string(slotID_ + 1) + "][" + std::string(rawValue(e.route))
                        + "] Dropped first pressure frame after connect.";
        mailbox_.post(post_);
        return;
    }

    if (s_.collectingTare) {
        for (const PressureReading& r : e.frame.readings) {
            for (std::size_t i = 0; i < pressureChannelCount; ++i) {
                if (std::isfinite(r.pressures[i])) {
                    s_.tareAccumulators[i] += static_cast<double>(r.pressures[i]);
                    ++s_.tareChannelCounts[i];
                }
            }
            ++s_.tareSampleCount;
        }
    }

    // The event's own readings are tared in place and posted; nothing is copied.
    std::vector<PressureReading>& readings = post_.readings;
    readings = std::move(e.frame.readings);
    for (PressureReading& r : readings)
        for (std::size_t i = 0; i < pressureChannelCount; ++i)
            r.pressures[i] = r.pressures[i] - s_.tareOffsets[i];

    // Both result lists keep their storage from frame to frame (the mailbox hands the
    // display list's back whenever it appends instead of taking it).
    rawResults_.clear();
    if (s_.calibrationAssignment) {
        const CalibrationAssignment& a = *s_.calibrationAssignment;
        s_.calibrationEngine.airDensityKgPerM3 = s_.airDensity;
        // The first post after a drain takes the display list's storage along, which at the
        // user interface's drain rate is most frames: one allocation then, not one per
        // doubling.
        post_.calibratedResults.reserve(readings.size());
        for (const PressureReading& r : readings) {
            s_.calibrationEngine.compute(std::span<const float>(r.pressures), a.volume, a.portMapping, engineResult_);
            CalibrationResult gated = s_.flowGate.apply(engineResult_, s_.flowOn, s_.flowOff);
            rawResults_.push_back(swapped(gated));
            post_.calibratedResults.push_back(swapped(s_.displayAverage.update(std::move(gated))));
        }
        s_.latestCalibrationResult = post_.calibratedResults.back();
        post_.latestCalibrationResult = s_.latestCalibrationResult;
    }

    if (s_.loggingEnabled)
        writer_.enqueue(slotID_, readings, rawResults_);

    const MonotonicClock::time_point now = clock_.monotonicNow();
    post_.latestPressures = readings.back().pressures;
    for (PressureReading& r : readings)
        r.timestampMs = chartTime(r.timestampMs, now);
    s_.lastPacketTime = now;

    post_.packetReadingCount = e.frame.readingCount;
    mailbox_.post(post_);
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

ScannerAcquisitionPipeline::ScannerAcquisitionPipeline(QUuid sessionID, int slotID,
                                                       ScannerAcquisitionMailbox& mailbox, ReadingLogSink& writer,
                                                       AcquisitionClock clock)
    : sessionID_(sessionID), slotID_(slotID), channel_(std::make_shared<Channel>())
{
    worker_ = std::thread([channel = channel_, worker = Worker(sessionID, slotID, mailbox, writer, std::move(clock))]() mutable {
        ::pthread_setname_np(::pthread_self(), "acq-pipeline");
        // While frames stream the worker wakes once a frame period and handles every frame
        // that came meanwhile, not once per frame: a scanner at 1 kHz sends 100 frames a
        // second, and each wake costs more than the frame's own work. The first frame
        // after a quiet period is handled at once.
        bool streaming = false;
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
            if (channel->closed)
                return;
            channel->urgent = false;
            streaming = !channel->events.empty();
            while (!channel->events.empty()) {
                Event event = std::move(channel->events.front());
                channel->events.pop_front();
                lock.unlock();
                worker.apply(event);
                lock.lock();
                if (channel->closed)
                    return;
            }
            lastRound = MonotonicClock::now();
        }
    });
}

ScannerAcquisitionPipeline::~ScannerAcquisitionPipeline()
{
    {
        std::lock_guard lock(channel_->mutex);
        channel_->closed = true;
    }
    channel_->ready.notify_all();
    if (worker_.joinable())
        worker_.join();
    for (Event& event : channel_->events)
        abandon(event);
    channel_->events.clear();
}

void ScannerAcquisitionPipeline::send(Event event)
{
    bool wake = false;
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->closed) {
            abandon(event);
            return;
        }
        if (!std::holds_alternative<Frame>(event))
            channel_->urgent = true;
        wake = channel_->urgent || channel_->idle;
        channel_->idle = false;
        channel_->events.push_back(std::move(event));
    }
    if (wake)
        channel_->ready.notify_one();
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
