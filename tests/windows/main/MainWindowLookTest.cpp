// How the main window's pieces look where a fault showed before: the out-of-range text of
// the yaw/pitch indicator and a scanner row longer than its picker.
#include "MainWindowTestSupport.h"

#include "windows/common/ElidingComboBox.h"
#include "windows/main/CalibratedDataTab.h"
#include "windows/main/MainWindow.h"
#include "windows/main/QuorvelMainWindowModel.h"

#include <QImage>

namespace quorvel {
namespace {

// Wherever the crosshair alone draws a pixel inside the text's extent, the out-of-range
// picture differs there: the text and its backing cover the cross.
TEST(CalibrationIndicatorLook, TheCrossDoesNotStrikeThroughOutOfRange)
{
    testing::widgetApplication();
    CalibrationBallView view;
    view.resize(244, 164);
    const CalibrationResult invalid = CalibrationResult::invalid("Pressures outside the calibration");
    view.setResult(invalid, false);
    const QImage cross = view.grab().toImage();
    view.setResult(invalid, true);
    const QImage text = view.grab().toImage();
    ASSERT_EQ(cross.size(), text.size());

    QRect red;
    for (int y = 0; y < text.height(); ++y)
        for (int x = 0; x < text.width(); ++x) {
            const QColor c = text.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 90 && c.blue() < 90) red |= QRect(x, y, 1, 1);
        }
    ASSERT_FALSE(red.isEmpty());
    const QColor background = cross.pixelColor(1, 1);
    int crossPixels = 0;
    for (int y = red.top(); y <= red.bottom(); ++y)
        for (int x = red.left(); x <= red.right(); ++x) {
            if (cross.pixelColor(x, y) == background) continue;
            ++crossPixels;
            EXPECT_NE(text.pixelColor(x, y), cross.pixelColor(x, y)) << "crosshair visible at " << x << "," << y;
        }
    EXPECT_GT(crossPixels, 0);  // the cross does run through the text's extent
}

// A scanner row wider than the picker keeps its start and its end, and shows whole as the
// tooltip of the picker and of the row.
TEST(ScannerPickerLook, ALongRowIsCutInTheMiddleAndWholeInItsTooltip)
{
    testing::widgetApplication();
    testing::WindowWorld world;
    QuorvelViewModel vm(world.dependencies());
    MainWindow window(std::make_shared<QuorvelMainWindowModel>(vm), [](const QString&) {});
    auto* picker = testing::child<ui::ElidingComboBox>(window, "scannerPicker");
    ASSERT_TRUE(picker);
    const QString row = QStringLiteral("S1 | TM-40 | SN: 8293A4B5 | /tmp/quorvel-acq-5322616486868/dev/ttyACM0");
    picker->clear();
    picker->addRow(row, 0);
    picker->resize(220, picker->sizeHint().height());
    const QString shown = picker->shownText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("S1 | TM-40"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("ttyACM0"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(picker->toolTip(), row);
    EXPECT_EQ(picker->itemData(0, Qt::ToolTipRole).toString(), row);
    picker->resize(2000, picker->height());
    EXPECT_EQ(picker->shownText(), row);
}

}  // namespace
}  // namespace quorvel
