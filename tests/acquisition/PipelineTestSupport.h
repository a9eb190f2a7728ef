// Fixtures for the pipeline tests: a recording log sink, a settable monotonic clock and a
// small calibration volume whose results are easy to tell apart.
#pragma once

#include "acquisition/ReadingLogSink.h"
#include "acquisition/ScannerAcquisitionPipeline.h"

#include <atomic>
#include <mutex>

namespace quorvel::testing {

class RecordingSink : public ReadingLogSink {
public:
    struct Call {
        int slotID;
        std::vector<PressureReading> readings;
        std::vector<CalibrationResult> results;
    };
    void enqueue(int slotID, const std::vector<PressureReading>& readings,
                 const std::vector<CalibrationResult>& results) override
    {
        std::lock_guard lock(mutex);
        calls.push_back({slotID, readings, results});
    }
    std::vector<Call> taken()
    {
        std::lock_guard lock(mutex);
        return std::move(calls);
    }

    std::mutex mutex;
    std::vector<Call> calls;
};

// Monotonic time that only moves when a test moves it; safe to read from the worker.
struct ManualClock {
    std::atomic<std::int64_t> nowMs{1'000'000};

    AcquisitionClock clock()
    {
        AcquisitionClock c;
        c.monotonicNow = [this] { return MonotonicClock::time_point(std::chrono::milliseconds(nowMs.load())); };
        return c;
    }
    void advance(std::chrono::milliseconds by) { nowMs += by.count(); }
};

// Cpx 1 everywhere, yaw = 10 * CxY and pitch = 10 * CxP, over x in [0, 1000] and both
// coefficients in [-3, 3].
inline CalibrationAssignment linearCalibration()
{
    CalibrationAssignment a;
    CalibrationVolume& v = a.volume;
    v.formatName = "1.0";
    v.cxDiffLimit = 100;
    v.xAxis = {0, 1000};
    v.cxpAxis = {-3, 3};
    v.cxyAxis = {-3, 3};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                v.cpx.push_back(1.0);
                v.yaw.push_back(10.0 * v.cxyAxis[static_cast<std::size_t>(k)]);
                v.pitch.push_back(10.0 * v.cxpAxis[static_cast<std::size_t>(j)]);
                v.validMask.push_back(true);
            }
    a.definition.fileHash = "AB";
    return a;
}

inline PressureReading makeReading(std::uint32_t ts, std::array<float, 8> p = {})
{
    PressureReading r;
    r.timestampMs = ts;
    r.pressures = p;
    return r;
}

inline PressureFrameSummary makeFrame(std::vector<PressureReading> readings)
{
    PressureFrameSummary f;
    f.readingCount = static_cast<int>(readings.size());
    f.readings = std::move(readings);
    return f;
}

// Waits until the worker has handled everything sent before (a no-op event with an answer).
inline void settle(ScannerAcquisitionPipeline& pipeline, bool logging = false)
{
    pipeline.setLogging(logging).waitForFinished();
}

}  // namespace quorvel::testing
