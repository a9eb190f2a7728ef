/*
 * Turns spans of readings into one timestamp buffer and one interleaved float buffer, then passes
 * both to hostView in a single call. Each reading takes rawChannelCount or calibratedChannelCount
 * consecutive floats. Each append checks the feed's kind first, so a call meant for the other
 * chart kind does nothing. Both buffers are cleared on every call but keep their capacity.
 */
#include "charts/ImPlotChartFeed.h"

#include <cmath>
#include <limits>

namespace quorvel {

void ImPlotChartFeed::appendRawReadings(std::span<const PressureReading> readings)
{
    // A wrong kind, a detached view or an empty span returns before the buffers are touched.
    if (kind != ChartKind::rawPressure || !hostView || readings.empty()) return;
    m_timestampsBuffer.clear();
    m_interleavedPressureBuffer.clear();
    m_timestampsBuffer.reserve(readings.size());
    m_interleavedPressureBuffer.reserve(readings.size() * rawChannelCount);
    for (const PressureReading& reading : readings) {
        m_timestampsBuffer.push_back(reading.timestampMs);
        // Only the first rawChannelCount pressures of each reading are copied. With 8 channels,
        // reading i lands at floats [8i, 8i+8).
        m_interleavedPressureBuffer.insert(m_interleavedPressureBuffer.end(), reading.pressures.begin(),
                                           reading.pressures.begin() + rawChannelCount);
    }
    hostView->appendReadingsWithTimestamps(m_timestampsBuffer, m_interleavedPressureBuffer,
                                           static_cast<std::int64_t>(m_timestampsBuffer.size()), rawChannelCount);
}

void ImPlotChartFeed::appendCalibratedResults(std::span<const PressureReading> readings,
                                              std::span<const CalibrationResult> results)
{
    if (kind != ChartKind::calibratedData || !hostView) return;
    // Whichever span is longer loses its extra tail, so readings and results stay paired index by
    // index.
    const std::size_t n = std::min(readings.size(), results.size());
    if (n == 0) return;
    m_timestampsBuffer.clear();
    m_interleavedPressureBuffer.clear();
    m_timestampsBuffer.reserve(n);
    m_interleavedPressureBuffer.reserve(n * calibratedChannelCount);
    const auto finite = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
    for (std::size_t i = 0; i < n; ++i) {
        m_timestampsBuffer.push_back(readings[i].timestampMs);
        const CalibrationResult& r = results[i];
        if (r.isValid && finite(r.yawDegrees) && finite(r.pitchDegrees) && finite(r.velocityMetersPerSecond)) {
            m_interleavedPressureBuffer.push_back(static_cast<float>(*r.yawDegrees));
            m_interleavedPressureBuffer.push_back(static_cast<float>(*r.pitchDegrees));
            m_interleavedPressureBuffer.push_back(static_cast<float>(*r.velocityMetersPerSecond));
        } else {
            // Three NaNs keep this reading's slot and timestamp, so the stride stays
            // calibratedChannelCount and the later readings still line up.
            m_interleavedPressureBuffer.insert(m_interleavedPressureBuffer.end(), calibratedChannelCount,
                                               std::numeric_limits<float>::quiet_NaN());
        }
    }
    hostView->appendReadingsWithTimestamps(m_timestampsBuffer, m_interleavedPressureBuffer,
                                           static_cast<std::int64_t>(n), calibratedChannelCount);
}

}  // namespace quorvel
