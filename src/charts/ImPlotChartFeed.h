// Hands the selected scanner's new samples to whatever chart view is attached. The view
// model owns one feed per chart for the whole run; a feed only ever fills its own ring. It
// knows the view only as a ChartSink.
#pragma once

#include "calibration/CalibrationTypes.h"
#include "charts/ChartSink.h"
#include "scanner/protocol/ScannerModel.h"

#include <span>
#include <vector>

namespace quorvel {

class ImPlotChartFeed {
public:
    explicit ImPlotChartFeed(ChartKind kind) : kind(kind) {}

    // Raw feed only: the eight pressures of each reading.
    void appendRawReadings(std::span<const PressureReading> readings);
    // Calibrated feed only: result i belongs to reading i. A reading whose result is not
    // valid, or lacks a finite yaw, pitch or velocity, keeps its time and draws as a gap.
    void appendCalibratedResults(std::span<const PressureReading> readings, std::span<const CalibrationResult> results);

    const ChartKind kind;
    // The chart view to feed; clears itself when the view is destroyed, and appends then
    // do nothing.
    WeakChartSink hostView;

private:
    // Kept between calls so a flush allocates nothing once they have grown.
    std::vector<std::uint32_t> m_timestampsBuffer;
    std::vector<float> m_interleavedPressureBuffer;
};

}  // namespace quorvel
