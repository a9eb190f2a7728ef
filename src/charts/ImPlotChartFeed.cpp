#include "charts/ImPlotChartFeed.h"

#include <cmath>
#include <limits>

namespace quorvel {

void ImPlotChartFeed::appendRawReadings(std::span<const PressureReading> readings)
{
    if (kind != ChartKind::rawPressure || !hostView || readings.empty()) return;
    timestampsBuffer.clear();
    interleavedPressureBuffer.clear();
    timestampsBuffer.reserve(readings.size());
    interleavedPressureBuffer.reserve(readings.size() * rawChannelCount);
    for (const PressureReading& reading : readings) {
        timestampsBuffer.push_back(reading.timestampMs);
        interleavedPressureBuffer.insert(interleavedPressureBuffer.end(), reading.pressures.begin(),
                                         reading.pressures.begin() + rawChannelCount);
    }
    hostView->appendReadingsWithTimestamps(timestampsBuffer, interleavedPressureBuffer,
                                           static_cast<std::int64_t>(timestampsBuffer.size()), rawChannelCount);
}

void ImPlotChartFeed::appendCalibratedResults(std::span<const PressureReading> readings,
                                              std::span<const CalibrationResult> results)
{
    if (kind != ChartKind::calibratedData || !hostView) return;
    const std::size_t n = std::min(readings.size(), results.size());
    if (n == 0) return;
    timestampsBuffer.clear();
    interleavedPressureBuffer.clear();
    timestampsBuffer.reserve(n);
    interleavedPressureBuffer.reserve(n * calibratedChannelCount);
    const auto finite = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
    for (std::size_t i = 0; i < n; ++i) {
        timestampsBuffer.push_back(readings[i].timestampMs);
        const CalibrationResult& r = results[i];
        if (r.isValid && finite(r.yawDegrees) && finite(r.pitchDegrees) && finite(r.velocityMetersPerSecond)) {
            interleavedPressureBuffer.push_back(static_cast<float>(*r.yawDegrees));
            interleavedPressureBuffer.push_back(static_cast<float>(*r.pitchDegrees));
            interleavedPressureBuffer.push_back(static_cast<float>(*r.velocityMetersPerSecond));
        } else {
            interleavedPressureBuffer.insert(interleavedPressureBuffer.end(), calibratedChannelCount,
                                             std::numeric_limits<float>::quiet_NaN());
        }
    }
    hostView->appendReadingsWithTimestamps(timestampsBuffer, interleavedPressureBuffer, static_cast<std::int64_t>(n),
                                           calibratedChannelCount);
}

}  // namespace quorvel
