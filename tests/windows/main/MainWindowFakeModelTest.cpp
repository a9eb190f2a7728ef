// The main window on a fake model: the window reaches the runtime only through its
// interface, so a control acts on whatever model the window is given.
#include "FakeMainWindowModel.h"

#include "windows/main/MainWindow.h"

#include <QAccessible>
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

// With no scanner in the list, the panel says what is there: nothing, or scanners whose
// ports cannot be opened, each with its reason; the list the model publishes is followed.
TEST(MainWindowFakeModelTest, TheEmptyPanelSaysWhichScannersCannotBeOpened)
{
    auto model = std::make_shared<testing::FakeMainWindowModel>();
    MainWindow window(model, [](const QString&) {});
    window.show();
    auto* hint = window.findChild<QLabel*>(QStringLiteral("noScannersHint"));
    ASSERT_NE(hint, nullptr);
    const UnopenedUsbScanner held{ScannerFamily::tm40, "/dev/ttyACM0", "/dev/ttyACM0 is in use by another program"};
    const UnopenedUsbScanner denied{ScannerFamily::tm50, "/dev/ttyACM1", "Permission denied"};
    struct Case {
        std::vector<UnopenedUsbScanner> unopened;
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {{}, "No scanners available. Plug in a USB scanner or choose Add Scanner.", "No scanners available"},
        {{held},
         "A TM-40 was found at /dev/ttyACM0, but it cannot be opened: /dev/ttyACM0 is in use by another program.\n"
         "It is tried again every few seconds.",
         "Scanner found but not opened"},
        {{held, denied},
         "A TM-40 was found at /dev/ttyACM0, but it cannot be opened: /dev/ttyACM0 is in use by another program.\n"
         "A TM-50 was found at /dev/ttyACM1, but it cannot be opened: Permission denied.\n"
         "They are tried again every few seconds.",
         "Scanners found but not opened"},
        {{}, "No scanners available. Plug in a USB scanner or choose Add Scanner.", "No scanners available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->m_unopenedUsbScanners = c.unopened;
        emit model->unopenedUsbScannersChanged();
        EXPECT_TRUE(hint->isVisible());
        EXPECT_EQ(hint->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(hint->accessibleName(), QString::fromUtf8(c.name));
    }
}

// The logging group's state and its Stop button through a log's life: a start shows from the
// press on and can be stopped until it is asked to; a running log can be stopped, a stop that
// runs cannot, and shows until the group is idle. A folder that does not answer shows until
// a stop; the status dot is read out as the state shown.
TEST(MainWindowFakeModelTest, TheLoggingStateShowsAStartAndWhatStopDoes)
{
    struct Case {
        const char* name;
        bool logging;
        bool transition;
        bool canStop;
        bool stopping;
        bool stall;  // the log's folder does not answer
        const char* state;
        const char* stopHelp;
    };
    const Case cases[] = {
        {"idle", false, false, false, false, false, "Idle", "Stop logging and finish writing the CSV file"},
        {"starting", false, true, true, false, false, "Starting...", "Cancel the start of the log"},
        {"starting, the folder not answering", false, true, true, false, true, "Folder not answering",
         "Cancel the start of the log"},
        {"start asked to stop", false, true, false, true, false, "Stopping...", "Cancel the start of the log"},
        {"logging", true, false, true, false, false, "Logging", "Stop logging and finish writing the CSV file"},
        {"logging, the folder not answering", true, false, true, false, true, "Folder not answering",
         "Stop logging and finish writing the CSV file"},
        {"stopping", true, true, false, true, false, "Stopping...", "Stop logging and finish writing the CSV file"},
        {"stopping, the folder not answering", true, true, false, true, true, "Stopping...",
         "Stop logging and finish writing the CSV file"},
        {"stopping, the file closed", false, true, false, true, false, "Stopping...", "Cancel the start of the log"},
    };
    auto model = std::make_shared<testing::FakeMainWindowModel>();
    MainWindow window(model, [](const QString&) {});
    window.show();
    auto* status = window.findChild<QLabel*>(QStringLiteral("loggingStatusLabel"));
    auto* stop = window.findChild<QPushButton*>(QStringLiteral("stopLoggingButton"));
    auto* dot = window.findChild<QWidget*>(QStringLiteral("loggingStatusDot"));
    ASSERT_TRUE(status && stop && dot);
    QAccessibleInterface* dotRead = QAccessible::queryAccessibleInterface(dot);
    ASSERT_TRUE(dotRead);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->m_isLogging = c.logging;
        model->m_isLoggingTransitionInProgress = c.transition;
        model->m_canStopLogging = c.canStop;
        model->m_isLogStopping = c.stopping;
        model->m_logFolderStall = c.stall ? std::optional<QString>(QStringLiteral("The log folder /mnt/share is "
                                                                                  "not answering."))
                                          : std::nullopt;
        emit model->canStopLoggingChanged();
        EXPECT_EQ(status->text(), QString::fromLatin1(c.state));
        EXPECT_EQ(dotRead->text(QAccessible::Name).toStdString(), c.state);
        EXPECT_EQ(stop->isEnabled(), c.canStop);
        // What a folder that does not answer holds follows a blank line.
        EXPECT_EQ(stop->toolTip().section(QStringLiteral("\n\n"), 0, 0), QString::fromLatin1(c.stopHelp));
        if (c.canStop) {
            QTest::mouseClick(stop, Qt::LeftButton);
            EXPECT_EQ(model->calls.filter(QStringLiteral("requestStopLogging")).size(), 1);
            model->calls.clear();
        }
    }
}

// While the log's folder does not answer, every logging and stream control that waits for
// it says why, and the logging group's state names the folder; once it answers, the
// controls say what they said before.
TEST(MainWindowFakeModelTest, ControlsWaitingForALogFolderThatDoesNotAnswerSayWhy)
{
    auto model = std::make_shared<testing::FakeMainWindowModel>();
    ConnectedScannerItem item;
    item.slotID = 0;
    item.displayName = "S1 | TM-40 | SN: FAKE | /dev/ttyACM0";
    model->m_connectedScannerItems = {item};
    model->m_sessionCount = 1;
    model->m_selectedScannerSlotID = 0;
    SelectedScannerView scanner;
    scanner.isUsbStreaming = true;
    model->m_selectedScanner = scanner;
    model->m_isLogging = true;
    model->m_isLoggingTransitionInProgress = true;  // a stop waiting for the writer
    MainWindow window(model, [](const QString&) {});
    window.show();
    const auto button = [&](const char* name) { return window.findChild<QPushButton*>(QString::fromLatin1(name)); };
    auto* status = window.findChild<QLabel*>(QStringLiteral("loggingStatusLabel"));
    ASSERT_NE(status, nullptr);
    const QString startHelp = button("startLoggingButton")->toolTip();
    const QString stopHelp = button("stopLoggingButton")->toolTip();

    const QString stall = QStringLiteral(
        "The log folder /mnt/share is not answering: nothing has been written to "
        "Log_File_1.csv for 5 s.");
    model->m_logFolderStall = stall;
    model->m_startLoggingBlocker = stall;
    emit model->logFolderStallChanged();
    EXPECT_EQ(status->text(), QStringLiteral("Folder not answering"));
    EXPECT_EQ(status->toolTip(), stall);
    EXPECT_TRUE(button("startLoggingButton")->toolTip().endsWith(QStringLiteral("Cannot start: ") + stall));
    for (const char* name : {"stopLoggingButton", "chooseLogFolderButton", "startUsbButton", "stopStreamingButton"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(button(name)->isEnabled());
        EXPECT_TRUE(button(name)->toolTip().endsWith(QStringLiteral("Waiting for the log folder: ") + stall))
            << button(name)->toolTip().toStdString();
    }

    model->m_logFolderStall.reset();
    model->m_startLoggingBlocker.reset();
    emit model->logFolderStallChanged();
    EXPECT_EQ(status->text(), QStringLiteral("Logging"));
    EXPECT_EQ(button("startLoggingButton")->toolTip(), startHelp);
    EXPECT_EQ(button("stopLoggingButton")->toolTip(), stopHelp);
    EXPECT_TRUE(button("startUsbButton")->toolTip().isEmpty());
}

}  // namespace
}  // namespace quorvel
