// Smooths the displayed yaw, pitch and velocity over the last usable results. One per
// pipeline, used by its worker only; the logged values are never smoothed.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <cstddef>
#include <vector>

namespace quorvel {

class CalibrationMovingAverage {
public:
    struct Sample {
        double yawDegrees = 0;
        double pitchDegrees = 0;
        double velocityMetersPerSecond = 0;
    };

    explicit CalibrationMovingAverage(std::size_t size = 10);

    // A valid result with finite yaw, pitch and velocity enters the window and comes back
    // with those three replaced by the window's means (the other fields untouched). Any
    // other result empties the window and comes back unchanged.
    CalibrationResult update(CalibrationResult result);

    void clear() { m_values.clear(); }
    std::size_t size() const { return m_size; }
    // Oldest first.
    const std::vector<Sample>& values() const { return m_values; }

private:
    std::size_t m_size;
    std::vector<Sample> m_values;  // capacity reserved once: no allocation per update
};

}  // namespace quorvel
