// Calibration settings a scanner starts with until the user changes them: the air density
// the engine converts dynamic pressure with, and the flow gate's levels on the probe's
// pressure scale x (Pa; the gate opens at the first and closes below the second).
#pragma once

namespace quorvel {

inline constexpr double defaultAirDensityKgPerM3 = 1.225;
inline constexpr double defaultFlowOnThreshold = 3.0;
inline constexpr double defaultFlowOffThreshold = 2.0;

}  // namespace quorvel
