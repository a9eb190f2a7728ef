#include "calibration/CalibrationMovingAverage.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

CalibrationMovingAverage::CalibrationMovingAverage(std::size_t size)
    : size_(std::max<std::size_t>(size, 1))
{
    values_.reserve(size_ + 1);
}

CalibrationResult CalibrationMovingAverage::update(CalibrationResult result)
{
    const bool usable = result.isValid && result.yawDegrees && result.pitchDegrees &&
                        result.velocityMetersPerSecond && std::isfinite(*result.yawDegrees) &&
                        std::isfinite(*result.pitchDegrees) &&
                        std::isfinite(*result.velocityMetersPerSecond);
    if (!usable) {
        values_.clear();
        return result;
    }

    const bool full = values_.size() >= size_;
    values_.push_back({*result.yawDegrees, *result.pitchDegrees, *result.velocityMetersPerSecond});
    if (full)
        values_.erase(values_.begin());

    // Summed oldest to newest from 0: the order fixes the rounding of the means.
    double yaw = 0;
    double pitch = 0;
    double velocity = 0;
    for (const Sample& s : values_) {
        yaw += s.yawDegrees;
        pitch += s.pitchDegrees;
        velocity += s.velocityMetersPerSecond;
    }
    const auto count = static_cast<double>(values_.size());
    result.yawDegrees = yaw / count;
    result.pitchDegrees = pitch / count;
    result.velocityMetersPerSecond = velocity / count;
    return result;
}

}  // namespace quorvel
