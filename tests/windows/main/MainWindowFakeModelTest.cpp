// The main window on a fake model: the window reaches the runtime only through its
// interface, so a control acts on whatever model the window is given.
#include "FakeMainWindowModel.h"

#include "windows/main/MainWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(MainWindowFakeModelTest, StartUsbButtonCallsTheModelAndFollowsItsSelectedScanner)
{
    auto model = std::make_shared<testing::FakeMainWindowModel>();
    ConnectedScannerItem item;
    item.slotID = 2;
    item.displayName = "S3 | TM-50 | SN: FAKE | /dev/ttyACM0";
    model->m_connectedScannerItems = {item};
    model->m_sessionCount = 1;
    model->m_selectedScannerSlotID = 2;
    SelectedScannerView scanner;
    scanner.family = ScannerFamily::tm50;
    scanner.usbPath = "/dev/ttyACM0";
    model->m_selectedScanner = scanner;
    model->m_canStartUsbStream = true;
    MainWindow window(model, [](const QString&) {});
    window.show();

    auto* badge = window.findChild<QLabel*>(QStringLiteral("scannerTypeBadge"));
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), QStringLiteral("TM-50"));
    auto* startUsb = window.findChild<QPushButton*>(QStringLiteral("startUsbButton"));
    ASSERT_NE(startUsb, nullptr);
    ASSERT_TRUE(startUsb->isEnabled());
    QTest::mouseClick(startUsb, Qt::LeftButton);
    EXPECT_EQ(model->calls, (QStringList{QStringLiteral("start"), QStringLiteral("startUsbStream")}));

    // The selected scanner's view is all the group reads of it.
    scanner.family = ScannerFamily::tm40;
    scanner.isUsbStreaming = true;
    model->m_selectedScanner = scanner;
    emit model->selectedScannerChanged();
    EXPECT_EQ(badge->text(), QStringLiteral("TM-40"));
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("dataSourceLabel"))->text(), QStringLiteral("USB"));
}

}  // namespace
}  // namespace quorvel
