// Where an acquisition pipeline hands its readings while logging is on. The CSV log writer
// is the one implementation in the application; tests put a recorder in its place.
#pragma once

#include "calibration/CalibrationTypes.h"
#include "scanner/protocol/ScannerModel.h"

#include <vector>

namespace quorvel {

class ReadingLogSink {
public:
    virtual ~ReadingLogSink() = default;
    // Called on a pipeline worker: one frame's tared readings with their device timestamps
    // and, when the scanner is calibrated, the unsmoothed result of each (entry i belongs
    // to reading i; shorter or empty lists leave readings without a result).
    virtual void enqueue(int slotID, const std::vector<PressureReading>& readings,
                         const std::vector<CalibrationResult>& calibrationResults) = 0;
};

}  // namespace quorvel
