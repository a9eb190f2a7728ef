// How the main window's pieces look where a fault showed before: the out-of-range text of
// the yaw/pitch indicator and a scanner row longer than its picker.
#include "MainWindowTestSupport.h"

#include "windows/common/ElidingComboBox.h"
#include "windows/main/CalibratedDataTab.h"
#include "windows/main/MainWindow.h"
#include "windows/main/QuorvelMainWindowModel.h"

#include <QFontMetrics>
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

// A scanner row wider than the picker loses its route or path first (cut at its start, so
// the device name at its end stays) and keeps slot, family and serial number; only a picker
// too narrow for those cuts them, at their end. A row of another shape is cut in the middle.
// The whole row is the tooltip of the picker and of the row.
TEST(ScannerPickerLook, ALongRowKeepsSlotFamilyAndSerialNumberAndWholeInItsTooltip)
{
    testing::widgetApplication();
    testing::WindowWorld world;
    QuorvelViewModel vm(world.dependencies());
    MainWindow window(std::make_shared<QuorvelMainWindowModel>(vm), [](const QString&) {});
    auto* picker = testing::child<ui::ElidingComboBox>(window, "scannerPicker");
    ASSERT_TRUE(picker);
    const QString usb = QStringLiteral("S1 | TM-40 | SN: 8293A4B5 | /tmp/quorvel-acq-5322616486868/dev/ttyACM0");
    const QString manual = QStringLiteral("S2 | TM-40 | SN: 8293A4B6 | TCP Manual");
    const QString version = QStringLiteral("V1.13 (current, recommended) of the TM-40 firmware catalogue");
    const QFontMetrics metrics = picker->fontMetrics();
    // What the picker takes beside its text (frame, arrow): the narrowest picker that shows
    // the row whole, less the row.
    picker->clear();
    picker->addRow(usb, 0);
    int whole = metrics.horizontalAdvance(usb);
    for (picker->resize(whole, picker->sizeHint().height()); picker->shownText() != usb;
         picker->resize(++whole, picker->height())) {
    }
    const int arrow = whole - metrics.horizontalAdvance(usb);
    const auto room = [&](const QString& text) { return metrics.horizontalAdvance(text) + arrow; };
    const QChar cut(0x2026);
    // How the row is shown: as `kept`; with its last field cut at its start after the whole
    // rest (`kept`); cut at its end, keeping at least `kept`; cut in the middle, keeping at
    // least `kept` and its end.
    enum class Cut { none, route, end, middle };
    struct Case {
        const char* name;
        QString row;
        int width;
        Cut cut;
        QString kept;
    };
    const QString usbHead = QStringLiteral("S1 | TM-40 | SN: 8293A4B5 | ");
    const QString manualHead = QStringLiteral("S2 | TM-40 | SN: 8293A4B6 | ");
    const Case cases[] = {
        {"wide", usb, room(usb) + 10, Cut::none, usb},
        {"path cut", usb, room(usbHead + QStringLiteral("/dev/ttyACM0")), Cut::route, usbHead},
        {"route cut", manual, room(manualHead + QStringLiteral("Manual")), Cut::route, manualHead},
        {"no room for the route", usb, room(usbHead), Cut::none, QStringLiteral("S1 | TM-40 | SN: 8293A4B5")},
        {"no room for the serial number", manual, room(QStringLiteral("S2 | TM-40 | SN: 82")), Cut::end,
         QStringLiteral("S2 | TM-40 | SN: ")},
        {"another shape", version, room(QStringLiteral("V1.13 (current, recommended)")), Cut::middle,
         QStringLiteral("V1.13 (cur")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        picker->clear();
        picker->addRow(c.row, 0);
        picker->resize(c.width, picker->sizeHint().height());
        const QString shown = picker->shownText();
        const std::string text = shown.toStdString();
        EXPECT_TRUE(shown.startsWith(c.kept)) << text;
        switch (c.cut) {
        case Cut::none: EXPECT_EQ(shown, c.kept); break;
        case Cut::route: {
            ASSERT_TRUE(shown.startsWith(c.kept + cut)) << text;
            const QString end = shown.mid(c.kept.size() + 1);
            EXPECT_FALSE(end.isEmpty()) << text;
            EXPECT_TRUE(c.row.endsWith(end)) << text;
            break;
        }
        case Cut::end:
            EXPECT_TRUE(shown.endsWith(cut)) << text;
            EXPECT_TRUE(c.row.startsWith(shown.chopped(1))) << text;
            break;
        case Cut::middle: {
            const qsizetype at = shown.indexOf(cut);
            ASSERT_GT(at, 0) << text;
            EXPECT_TRUE(c.row.startsWith(shown.left(at))) << text;
            EXPECT_TRUE(c.row.endsWith(shown.mid(at + 1))) << text;
            EXPECT_FALSE(shown.mid(at + 1).isEmpty()) << text;
            break;
        }
        }
        EXPECT_EQ(picker->toolTip(), c.row);
        EXPECT_EQ(picker->itemData(0, Qt::ToolTipRole).toString(), c.row);
    }
}

}  // namespace
}  // namespace quorvel
