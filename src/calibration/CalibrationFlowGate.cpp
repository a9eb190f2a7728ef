/*
 * Turns each engine result into the one to show, through a two-level gate on x. apply() opens the
 * gate at or above the switch-on level and closes it below the lower of the two levels; while the
 * gate is closed it substitutes belowThresholdResult(). isFlowActive is the only state kept from
 * call to call.
 */
#include "calibration/CalibrationFlowGate.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

CalibrationResult CalibrationFlowGate::belowThresholdResult(double x)
{
    CalibrationResult r;
    r.isValid = true;
    r.statusText = "Below x threshold";
    r.yawDegrees = 0.0;
    r.pitchDegrees = 0.0;
    r.velocityMetersPerSecond = 0.0;
    r.dynamicPressurePa = 0.0;
    r.cpx = 0.0;
    r.x = x;
    r.cxY = 0.0;
    r.cxP = 0.0;
    return r;
}

CalibrationResult CalibrationFlowGate::apply(CalibrationResult engineResult, double flowOnPa, double flowOffPa)
{
    // Without a finite x there is nothing to compare, so the gate resets to closed.
    if (!engineResult.x || !std::isfinite(*engineResult.x)) {
        isFlowActive = false;
        return engineResult;
    }
    const double x = *engineResult.x;
    // Switch-off levels above the switch-on level would make the gate flap; the lower of
    // the two always closes it.
    const double closeBelow = std::min(flowOnPa, flowOffPa);
    if (isFlowActive) {
        if (x < closeBelow) {
            isFlowActive = false;
            return belowThresholdResult(x);
        }
        return engineResult;
    }
    // Example with flowOn 5 and flowOff 2: x = 4 stays closed, x = 5 opens, x = 3 then passes, and
    // x = 1.9 closes.
    if (x >= flowOnPa) {
        isFlowActive = true;
        return engineResult;
    }
    return belowThresholdResult(x);
}

}  // namespace quorvel
