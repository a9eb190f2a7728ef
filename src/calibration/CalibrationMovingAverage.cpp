/*
 * Keeps a window of at most m_size recent yaw, pitch and velocity samples, in the order they
 * arrived. update() empties the window on an unusable result. Otherwise it appends the sample,
 * drops the oldest one if the window was already full, and returns the result carrying the
 * window's means.
 */
#include "calibration/CalibrationMovingAverage.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

// A size of 0 is raised to 1, so the means always divide by at least one sample. The extra
// reserved slot holds the newcomer until the oldest is erased.
CalibrationMovingAverage::CalibrationMovingAverage(std::size_t size) : m_size(std::max<std::size_t>(size, 1))
{
    m_values.reserve(m_size + 1);
}

CalibrationResult CalibrationMovingAverage::update(CalibrationResult result)
{
    const bool usable = result.isValid && result.yawDegrees && result.pitchDegrees && result.velocityMetersPerSecond &&
                        std::isfinite(*result.yawDegrees) && std::isfinite(*result.pitchDegrees) &&
                        std::isfinite(*result.velocityMetersPerSecond);
    if (!usable) {
        m_values.clear();
        return result;
    }

    // Example with size 3 holding a, b and c: d is pushed, making four, then a is erased, leaving
    // b, c, d.
    const bool full = m_values.size() >= m_size;
    m_values.push_back({*result.yawDegrees, *result.pitchDegrees, *result.velocityMetersPerSecond});
    if (full) m_values.erase(m_values.begin());

    // Summed oldest to newest from 0: the order fixes the rounding of the means.
    double yaw = 0;
    double pitch = 0;
    double velocity = 0;
    for (const Sample& s : m_values) {
        yaw += s.yawDegrees;
        pitch += s.pitchDegrees;
        velocity += s.velocityMetersPerSecond;
    }
    const auto count = static_cast<double>(m_values.size());
    result.yawDegrees = yaw / count;
    result.pitchDegrees = pitch / count;
    result.velocityMetersPerSecond = velocity / count;
    return result;
}

}  // namespace quorvel
