// The Calibration Library window on a fake model: the window reaches the runtime only
// through its interface, so a control acts on whatever model the window is given.
#include "support/WidgetApplication.h"
#include "FakeCalibrationLibraryModel.h"

#include "windows/calibration_library/CalibrationLibraryWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(CalibrationLibraryFakeModelTest, SwapCheckBoxWritesTheModelAndTheStatusLineFollowsIt)
{
    testing::widgetApplication();
    auto model = std::make_shared<testing::FakeCalibrationLibraryModel>();
    model->m_calibrationFolder = "/fake/calibrations";
    model->m_calibrationAirDensityKgPerM3 = 1.225;
    model->m_calibrationFlowOnXPa = 3;
    model->m_calibrationFlowOffXPa = 2;
    model->m_calibrationChartAutoScale = true;
    CalibrationLibraryWindow window(model);
    window.show();

    QCheckBox* swap = nullptr;
    for (auto* box : window.findChildren<QCheckBox*>())
        if (box->text().contains(QStringLiteral("Swap"))) swap = box;
    ASSERT_NE(swap, nullptr);
    ASSERT_FALSE(swap->isChecked());
    QTest::mouseClick(swap, Qt::LeftButton, {}, QPoint(8, swap->height() / 2));
    EXPECT_TRUE(model->calls.contains(QStringLiteral("setSwapCalibrationPitchYaw")));
    EXPECT_TRUE(model->m_swapCalibrationPitchYaw);

    model->m_calibrationLibraryStatus = QStringLiteral("Imported probe.csv.");
    emit model->calibrationLibraryStatusChanged();
    bool shown = false;
    for (auto* label : window.findChildren<QLabel*>())
        shown = shown || label->text() == QStringLiteral("Imported probe.csv.");
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace quorvel
