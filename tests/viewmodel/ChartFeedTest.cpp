// Only the selected scanner feeds the two charts, and a new selection starts them empty.
// Real chart views on Qt's offscreen platform (their data side needs no GL).
#include "viewmodel/QuorvelViewModel.h"

#include "charts/ImPlotHostView.h"

#include "support/TempDir.h"
#include "support/WidgetApplication.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace quorvel {
namespace {

std::int64_t samples(ImPlotHostView& view, ChartKind kind)
{
    ChartData& data = view.chartData();
    std::lock_guard lock(data.dataMutex);
    return kind == ChartKind::rawPressure ? data.rawBuffer.sampleCount : data.calibratedBuffer.sampleCount;
}

ScannerAcquisitionPresentation presentation(const QuorvelViewModel& vm, int slot, std::uint32_t start)
{
    ScannerAcquisitionPresentation p;
    p.sessionID = vm.session(slot)->sessionID;
    p.slotID = slot;
    for (std::uint32_t i = 0; i < 14; ++i) {
        PressureReading reading;
        reading.timestampMs = start + i;
        p.readings.push_back(reading);
        CalibrationResult result;
        result.isValid = true;
        result.yawDegrees = 1;
        result.pitchDegrees = 2;
        result.velocityMetersPerSecond = 3;
        p.calibratedResults.push_back(result);
    }
    p.latestPressures = p.readings.back().pressures;
    p.latestCalibrationResult = p.calibratedResults.back();
    return p;
}

TEST(ChartFeedTest, OnlyTheSelectedScannerFeedsBothCharts)
{
    testing::widgetApplication();
    testing::TempDir dir;
    Dependencies deps;
    deps.settingsFile = QString::fromStdString((dir.path() / "settings.ini").string());
    deps.calibrationFolder = dir.path() / "calibrations";
    QuorvelViewModel vm(deps);
    ImPlotHostView raw(ChartKind::rawPressure);
    ImPlotHostView calibrated(ChartKind::calibratedData);
    vm.chartFeed().hostView = &raw;
    vm.calibratedChartFeed().hostView = &calibrated;
    vm.addManualTcpScanner();
    vm.addManualTcpScanner();
    vm.setSelectedScannerSlotID(0);

    vm.acquisitionMailbox().post(presentation(vm, 1, 0));
    vm.flushAcquisitionUpdates();
    EXPECT_EQ(samples(raw, ChartKind::rawPressure), 0);
    EXPECT_EQ(samples(calibrated, ChartKind::calibratedData), 0);

    vm.acquisitionMailbox().post(presentation(vm, 0, 0));
    vm.flushAcquisitionUpdates();
    EXPECT_EQ(samples(raw, ChartKind::rawPressure), 14);
    EXPECT_EQ(samples(calibrated, ChartKind::calibratedData), 14);

    vm.setSelectedScannerSlotID(1);  // the charts start again, with the new scanner's data
    EXPECT_EQ(samples(raw, ChartKind::rawPressure), 0);
    EXPECT_EQ(samples(calibrated, ChartKind::calibratedData), 0);
    vm.acquisitionMailbox().post(presentation(vm, 0, 14));
    vm.acquisitionMailbox().post(presentation(vm, 1, 14));
    vm.flushAcquisitionUpdates();
    EXPECT_EQ(samples(raw, ChartKind::rawPressure), 14);
    EXPECT_EQ(samples(calibrated, ChartKind::calibratedData), 14);
}

}  // namespace
}  // namespace quorvel
