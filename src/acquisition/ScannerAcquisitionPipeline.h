// One scanner session's acquisition worker. Frames and control events enter one unbounded
// queue and are handled strictly in arrival order on a worker thread of the pipeline's
// own; the worker's state never leaves that thread except as copies (presentations in the
// mailbox, readings for the log writer, tare completions). Frames are handled in rounds of
// one frame period, control events at once.
//
// The three awaited operations return a QFuture that the worker finishes after the
// event's effect, so every event sent earlier has been handled by then. The main thread
// co_awaits them with QCoro. A pipeline destroyed with events still queued drops them and
// its pending futures end cancelled (finishTare's also carries PipelineClosedError, since
// it has no value to give).
#pragma once

#include "acquisition/AcquisitionClock.h"
#include "acquisition/ReadingLogSink.h"
#include "acquisition/ScannerAcquisitionMailbox.h"
#include "calibration/CalibrationDefaults.h"
#include "calibration/CalibrationTypes.h"
#include "scanner/protocol/ScannerModel.h"

#include <QFuture>
#include <QPromise>
#include <QUuid>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

namespace quorvel {

struct ScannerTareCompletion {
    int sampleCount = 0;                                // readings summed during the tare
    std::array<float, pressureChannelCount> offsets{};  // offsets in force after the tare

    bool operator==(const ScannerTareCompletion&) const = default;
};

class PipelineClosedError : public std::runtime_error {
public:
    PipelineClosedError() : std::runtime_error("The acquisition pipeline was closed.") {}
};

class ScannerAcquisitionPipeline {
public:
    struct Frame {
        PressureFrameSummary frame;
        CommandRoute route = CommandRoute::usb;
    };
    struct ResetChartAndFilters {
        QPromise<void> done;
    };
    struct SetCalibration {
        std::optional<CalibrationAssignment> assignment;
        std::string statusText;
        // Carried by every result computed from here on (ScannerAcquisitionPresentation).
        std::uint64_t generation = 0;
    };
    struct SetCalibrationSettings {
        double airDensity = defaultAirDensityKgPerM3;
        double flowOn = defaultFlowOnThreshold;
        double flowOff = defaultFlowOffThreshold;
        bool swapPitchYaw = false;
        bool clearAverage = false;
        bool closeGate = false;
    };
    struct FinishTare {
        QPromise<ScannerTareCompletion> done;
    };
    struct SetLogging {
        bool enabled = false;
        QPromise<void> done;
    };
    struct ResetForConnection {};
    struct PrepareForReconnect {};
    struct PrepareForStreamRestart {};
    struct ResetCalibrationFilters {};
    struct StartTare {};
    struct ResetTareAndFilters {};

    using Event = std::variant<Frame, ResetChartAndFilters, SetCalibration, SetCalibrationSettings, FinishTare,
                               SetLogging, ResetForConnection, PrepareForReconnect, PrepareForStreamRestart,
                               ResetCalibrationFilters, StartTare, ResetTareAndFilters>;

    // How long frames may gather before the worker handles them together; control events
    // are handled at once, after the frames queued before them.
    static constexpr std::chrono::milliseconds framePeriod{20};

    // The mailbox and the writer must outlive the pipeline.
    ScannerAcquisitionPipeline(QUuid sessionID, int slotID, ScannerAcquisitionMailbox& mailbox, ReadingLogSink& writer,
                               AcquisitionClock clock = {});
    // Ends the worker after the event it is handling; queued events are dropped.
    ~ScannerAcquisitionPipeline();
    ScannerAcquisitionPipeline(const ScannerAcquisitionPipeline&) = delete;
    ScannerAcquisitionPipeline& operator=(const ScannerAcquisitionPipeline&) = delete;

    // Any thread; never waits.
    void send(Event event);
    void sendFrame(PressureFrameSummary frame, CommandRoute route) { send(Frame{std::move(frame), route}); }

    QFuture<ScannerTareCompletion> finishTare();
    QFuture<void> resetChartAndFilters();
    QFuture<void> setLogging(bool enabled);

    const QUuid& sessionID() const { return m_sessionID; }
    int slotID() const { return m_slotID; }

    struct Channel;

private:
    template <typename AwaitedEvent>
    auto sendAwaited(AwaitedEvent event);

    QUuid m_sessionID;
    int m_slotID;
    std::shared_ptr<Channel> m_channel;
    std::thread m_worker;
};

}  // namespace quorvel
