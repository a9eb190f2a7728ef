// Hysteresis on the probe's pressure scale x: the engine's output is replaced by a valid
// zero-flow result while the probe sees too little flow. One gate per pipeline, used by
// its worker only.
#pragma once

#include "calibration/CalibrationTypes.h"

namespace quorvel {

class CalibrationFlowGate {
public:
    // A new gate is closed; the pipeline also closes it when it resets its calibration.
    bool isFlowActive = false;

    // Applies the switch-on/switch-off rule to one engine result and returns the result to
    // use. flowOn opens the gate (x >= flowOn); it closes below the smaller of the two
    // levels. A result without a finite x closes the gate and passes unchanged. The gate
    // looks at x only, so an invalid result with a finite x passes while the gate is open.
    CalibrationResult apply(CalibrationResult engineResult, double flowOnPa, double flowOffPa);

    // Valid, "Below x threshold", x as measured and every other value present and 0, so
    // still air reads as zero flow and the moving average decays to zero.
    static CalibrationResult belowThresholdResult(double x);
};

}  // namespace quorvel
