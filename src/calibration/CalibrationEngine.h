// Five-hole probe conversion: five port pressures -> yaw, pitch, dynamic pressure and
// velocity through a parsed calibration volume. Plain C++ and allocation-free on the
// success path, because every pipeline worker runs it for every reading it receives.
#pragma once

#include "calibration/CalibrationDefaults.h"
#include "calibration/CalibrationTypes.h"

#include <cstddef>
#include <optional>
#include <span>

namespace quorvel {

// One interval of an axis: value = axis[lower] + t * (axis[upper] - axis[lower]).
struct CalibrationAxisInterval {
    std::size_t lower = 0;
    std::size_t upper = 1;  // always lower + 1
    double t = 0;

    bool operator==(const CalibrationAxisInterval&) const = default;
};

class CalibrationEngine {
public:
    // kg/m^3; the pipeline copies its air density setting here before each frame.
    double airDensityKgPerM3 = defaultAirDensityKgPerM3;

    // Never throws: a failed check gives an invalid result whose status text names the
    // first check that failed and whose values show how far the computation got.
    // `pressures` is indexed by scanner channel (the eight tared channels of a reading).
    CalibrationResult compute(std::span<const float> pressures, const CalibrationVolume& volume,
                              const CalibrationPortMapping& mapping) const
    {
        CalibrationResult result;
        compute(pressures, volume, mapping, result);
        return result;
    }

    // The same computation into an existing result. A result reused from call to call
    // keeps its status text's capacity, so steady-state calls allocate nothing at all,
    // failures included.
    void compute(std::span<const float> pressures, const CalibrationVolume& volume,
                 const CalibrationPortMapping& mapping, CalibrationResult& out) const;

    // Where `value` falls on a strictly increasing axis. Without extrapolation a value
    // outside the axis (or NaN) gives nothing; with it, values beyond either end use the
    // first or last interval with t outside 0...1. A grid value is the lower end of the
    // interval starting there (t = 0), except the last one (upper end, t = 1).
    static std::optional<CalibrationAxisInterval> locateInterval(std::span<const double> axis, double value,
                                                                 bool allowExtrapolation);
};

}  // namespace quorvel
