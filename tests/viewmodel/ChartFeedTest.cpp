// Only the selected scanner feeds the two charts, and a new selection starts them empty.
// Real chart views on Qt's offscreen platform (their data side needs no GL).
#include "viewmodel/QuorvelViewModel.h"

#include "charts/ImPlotHostView.h"

#include "support/TempDir.h"
#include "support/Wait.h"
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

// A view model with private settings and calibration folder (holding `calibration`, when
// given) that feeds two real chart views.
struct ChartedModel {
    explicit ChartedModel(const std::filesystem::path& calibration = {})
    {
        Dependencies deps;
        deps.settingsFile = QString::fromStdString((dir.path() / "settings.ini").string());
        const std::filesystem::path folder = dir.path() / "calibrations";
        deps.calibrationFolder = folder;
        if (!calibration.empty()) {
            std::filesystem::create_directories(folder);
            std::filesystem::copy_file(calibration, folder / calibration.filename());
        }
        vm = std::make_unique<QuorvelViewModel>(deps);
        vm->chartFeed().hostView = &raw;
        vm->calibratedChartFeed().hostView = &calibrated;
    }

    QApplication& app = testing::widgetApplication();  // before the views
    testing::TempDir dir;
    ImPlotHostView raw{ChartKind::rawPressure};
    ImPlotHostView calibrated{ChartKind::calibratedData};
    std::unique_ptr<QuorvelViewModel> vm;
};

TEST(ChartFeedTest, OnlyTheSelectedScannerFeedsBothCharts)
{
    ChartedModel charted;
    QuorvelViewModel& vm = *charted.vm;
    ImPlotHostView& raw = charted.raw;
    ImPlotHostView& calibrated = charted.calibrated;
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

// A calibration assigned between two frames of one flush period: the first frame's
// readings came without results, so the merged results begin part way through the
// readings, and each is drawn at the time of its own reading.
TEST(ChartFeedTest, CalibratedResultsAreDrawnAtTheirOwnReadings)
{
    ChartedModel charted;
    QuorvelViewModel& vm = *charted.vm;
    vm.addManualTcpScanner();
    vm.setSelectedScannerSlotID(0);

    ScannerAcquisitionPresentation uncalibrated = presentation(vm, 0, 100);
    uncalibrated.calibratedResults.clear();
    uncalibrated.firstCalibratedReading = uncalibrated.readings.size();
    uncalibrated.latestCalibrationResult.reset();
    ScannerAcquisitionPresentation calibrated = presentation(vm, 0, 114);
    for (std::size_t i = 0; i < calibrated.calibratedResults.size(); ++i)
        calibrated.calibratedResults[i].yawDegrees = static_cast<double>(i);
    vm.acquisitionMailbox().post(std::move(uncalibrated));
    vm.acquisitionMailbox().post(std::move(calibrated));
    vm.flushAcquisitionUpdates();

    EXPECT_EQ(samples(charted.raw, ChartKind::rawPressure), 28);
    ChartData& data = charted.calibrated.chartData();
    std::lock_guard lock(data.dataMutex);
    const ChartBuffer& ring = data.calibratedBuffer;
    ASSERT_EQ(ring.sampleCount, 14);
    for (std::int64_t n = 0; n < ring.sampleCount; ++n) {
        const auto slot = static_cast<std::size_t>((ring.oldestSlot() + n) % chartRingCapacity);
        EXPECT_DOUBLE_EQ(ring.timeSec[slot], (114 + n) * 0.001) << n;
        EXPECT_EQ(ring.channelValues[0][slot], static_cast<float>(n)) << n;
    }
}

// "None" empties the calibrated chart while results of the calibration it took away are
// still on their way (waiting in the mailbox, or being computed before the worker sees the
// change): none of them reaches the chart or the values, while the raw readings go on, and
// the results of the next calibration are drawn again.
TEST(ChartFeedTest, ResultsOfACalibrationTakenAwayNeverReachTheClearedChart)
{
    ChartedModel charted(std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv");
    QuorvelViewModel& vm = *charted.vm;
    ImPlotHostView& raw = charted.raw;
    ImPlotHostView& calibrated = charted.calibrated;
    vm.addManualTcpScanner();
    vm.setSelectedScannerSlotID(0);
    vm.reloadCalibrationLibrary();
    ASSERT_TRUE(testing::spinUntil([&] { return !vm.calibrationDefinitions().empty(); }));
    const QString id = QString::fromStdString(vm.calibrationDefinitions()[0].fileHash);
    const ScannerSession& session = *vm.session(0);

    // The scanner's own worker has applied every change and posted its status, which the
    // user interface has shown: what is posted from now on is all there is in flight.
    const auto settle = [&] {
        const QFuture<void> applied = session.acquisitionPipeline->resetChartAndFilters();
        ASSERT_TRUE(testing::spinUntil([&] { return applied.isFinished(); }));
        vm.flushAcquisitionUpdates();
    };
    for (const QString& next : {QString(), QStringLiteral("NOPE")}) {  // "None", and an id no file has
        SCOPED_TRACE(next.toStdString());
        vm.setSelectedCalibrationID(id);
        ASSERT_TRUE(session.calibrationAssignment);
        settle();
        const auto inFlight = [&](std::uint32_t start) {
            ScannerAcquisitionPresentation p = presentation(vm, 0, start);
            p.calibrationGeneration = session.calibrationGeneration;
            return p;
        };
        vm.acquisitionMailbox().post(inFlight(0));
        vm.flushAcquisitionUpdates();
        ASSERT_EQ(samples(calibrated, ChartKind::calibratedData), 14);
        ASSERT_TRUE(vm.currentCalibrationResult().isValid);

        vm.acquisitionMailbox().post(inFlight(14));  // drained only after the change
        ScannerAcquisitionPresentation computedBeforeTheWorkerSawIt = inFlight(28);
        vm.setSelectedCalibrationID(next);
        EXPECT_FALSE(session.calibrationAssignment);
        EXPECT_EQ(samples(calibrated, ChartKind::calibratedData), 0);
        vm.acquisitionMailbox().post(std::move(computedBeforeTheWorkerSawIt));
        vm.flushAcquisitionUpdates();
        EXPECT_EQ(samples(calibrated, ChartKind::calibratedData), 0);
        EXPECT_EQ(vm.currentCalibrationResult(), CalibrationResult::invalid("No calibration assigned"));
        EXPECT_EQ(session.latestCalibrationResult, CalibrationResult::invalid("No calibration assigned"));
        EXPECT_GE(samples(raw, ChartKind::rawPressure), 42);

        // Calibrated again: its own results are drawn.
        vm.setSelectedCalibrationID(id);
        settle();
        vm.acquisitionMailbox().post(inFlight(42));
        vm.flushAcquisitionUpdates();
        EXPECT_EQ(samples(calibrated, ChartKind::calibratedData), 14);
        EXPECT_TRUE(vm.currentCalibrationResult().isValid);
        vm.setSelectedCalibrationID(QString());
    }
}

}  // namespace
}  // namespace quorvel
