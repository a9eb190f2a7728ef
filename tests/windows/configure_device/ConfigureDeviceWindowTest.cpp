// The configure window's bindings on a fake runtime: which sections and controls a user
// gets for each state of the selected scanner.
#include "support/TestWorld.h"
#include "support/WidgetApplication.h"
#include "FakeDeviceConfigurationRuntime.h"

#include "windows/configure_device/ConfigureDeviceWindow.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::FakeDeviceConfigurationRuntime;

// Only the tm40 family gets supportsNetworkConfiguration, and isAnyConnected is derived from the
// two links; for example, (tm40, true, true) is connected both ways. Only tm50 gets calibration
// mode and a CAN pressure base ID, which the window shows as the text "300" that
// ACANIdentifierIsNormalisedAsItIsTyped searches for.
ScannerConfigurationSnapshot snapshot(ScannerFamily family, bool usb, bool tcp)
{
    ScannerConfigurationSnapshot s;
    s.family = family;
    s.capabilities.supportsNetworkConfiguration = family == ScannerFamily::tm40;
    s.isUsbConnected = usb;
    s.isTcpConnected = tcp;
    s.isAnyConnected = usb || tcp;
    s.sampleRate = "100 Hz";
    if (family == ScannerFamily::tm50) {
        s.calibrationModeActive = true;
        s.canPressureBaseID = 0x300;
    }
    return s;
}

// Fills the fake runtime with one scanner in slot 0 and selects it before the window is built, so
// the window starts on that scanner. show() and deliverPosted() then let queued updates reach the
// widgets before any assertion.
struct Fixture {
    explicit Fixture(
        const ScannerConfigurationSnapshot& s, bool logging = false,
        DeviceConfigurationViewModel::AddressLister listAddresses = [] { return QStringList{}; })
    {
        testing::widgetApplication();
        ConnectedScannerItem item;
        item.family = s.family;
        item.displayName = "S1";
        runtime->items = {item};
        runtime->snapshots[0] = s;
        runtime->selection = 0;
        runtime->logging = logging;
        window = std::make_unique<ConfigureDeviceWindow>(runtime, std::move(listAddresses));
        window->show();
        testing::deliverPosted();
    }
    // Returns the first group box whose title matches exactly, or nullptr if there is none; the
    // tests dereference the result directly.
    QGroupBox* group(const QString& title) const
    {
        for (auto* box : window->findChildren<QGroupBox*>())
            if (box->title() == title) return box;
        return nullptr;
    }
    // Exact text match, so "Set" finds only the button labelled Set and never "Set Network
    // Parameters".
    QPushButton* button(const QString& text) const
    {
        for (auto* b : window->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // A label counts only if its text matches exactly and it is visible relative to the window, so
    // a hidden label carrying the text reads as absent.
    bool shows(const QString& text) const
    {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->text() == text && label->isVisibleTo(window.get())) return true;
        return false;
    }
    // Declared before window, so the runtime exists when the constructor body fills it and is
    // destroyed only after the window.
    std::shared_ptr<FakeDeviceConfigurationRuntime> runtime = std::make_shared<FakeDeviceConfigurationRuntime>();
    std::unique_ptr<ConfigureDeviceWindow> window;
};

// Each block builds and destroys its own fixture, so the three windows never coexist.
TEST(ConfigureDeviceWindow, SectionsFollowTheFamilyAndConnection)
{
    {
        Fixture tm40(snapshot(ScannerFamily::tm40, true, false));
        EXPECT_TRUE(tm40.group(QStringLiteral("Sample Rate"))->isVisibleTo(tm40.window.get()));
        EXPECT_TRUE(tm40.group(QStringLiteral("Network Parameters (initialized with values in device)"))
                        ->isVisibleTo(tm40.window.get()));
        EXPECT_FALSE(tm40.group(QStringLiteral("TM-50 CAN Settings"))->isVisibleTo(tm40.window.get()));
        EXPECT_TRUE(tm40.button(QStringLiteral("Set Network Parameters"))->isEnabled());
        EXPECT_FALSE(tm40.shows(QStringLiteral("* Please disconnect from TCP to modify network settings.")));
    }
    {
        // Connected by both USB and TCP, so the TCP hint label appears and the network Set button
        // is disabled.
        Fixture overTcp(snapshot(ScannerFamily::tm40, true, true));
        EXPECT_TRUE(overTcp.shows(QStringLiteral("* Please disconnect from TCP to modify network settings.")));
        EXPECT_FALSE(overTcp.button(QStringLiteral("Set Network Parameters"))->isEnabled());
    }
    {
        Fixture tm50(snapshot(ScannerFamily::tm50, true, false));
        EXPECT_TRUE(tm50.group(QStringLiteral("TM-50 USB Settings"))->isVisibleTo(tm50.window.get()));
        EXPECT_TRUE(tm50.group(QStringLiteral("TM-50 CAN Settings"))->isVisibleTo(tm50.window.get()));
        EXPECT_FALSE(tm50.group(QStringLiteral("Network Parameters (initialized with values in device)"))
                         ->isVisibleTo(tm50.window.get()));
        // No status yet about the board calibration: the red line.
        EXPECT_TRUE(tm50.shows(QStringLiteral("Scanner is not factory calibrated. Contact Vandrik.")));
        EXPECT_TRUE(tm50.button(QStringLiteral("Exit Device Calibration Mode"))->isEnabled());
    }
}

TEST(ConfigureDeviceWindow, LoggingAndABusyActionDisableEverythingThatChangesTheScanner)
{
    // The second argument turns on the fake's logging flag. The sample-rate picker, Set and reset
    // are disabled, while Refresh, which changes nothing on the scanner, stays enabled.
    Fixture logging(snapshot(ScannerFamily::tm40, true, false), true);
    EXPECT_TRUE(logging.shows(QStringLiteral("Configuration is disabled while logging is active.")));
    EXPECT_FALSE(logging.window->findChild<QComboBox*>()->isEnabled());
    EXPECT_FALSE(logging.button(QStringLiteral("Set"))->isEnabled());
    EXPECT_FALSE(logging.button(QStringLiteral("Reset to Factory Defaults"))->isEnabled());
    EXPECT_TRUE(logging.button(QStringLiteral("Refresh"))->isEnabled());

    Fixture busy(snapshot(ScannerFamily::tm40, true, false));
    // holdResults keeps the fake's answer pending, so the click starts an action that stays busy
    // until release().
    busy.runtime->holdResults = true;
    busy.button(QStringLiteral("Set"))->click();
    EXPECT_TRUE(busy.window->viewModel().isBusy());
    EXPECT_FALSE(busy.window->findChild<QComboBox*>()->isEnabled());
    EXPECT_FALSE(busy.button(QStringLiteral("Set Network Parameters"))->isEnabled());
    busy.runtime->release();
    // Waits, with events processed, until the finished action clears the busy flag.
    EXPECT_TRUE(testing::spinUntil([&] { return !busy.window->viewModel().isBusy(); }));
    EXPECT_TRUE(busy.button(QStringLiteral("Set"))->isEnabled());
    // The only runtime call is the one Set click; follow-up commands are recorded separately in
    // the fake's commands list.
    EXPECT_EQ(busy.runtime->calls.size(), 1);
}

// "Refresh" shows this computer's addresses, or says that it has none, never both.
TEST(ConfigureDeviceWindow, TheAddressListOrItsAbsenceShows)
{
    QStringList addresses;
    // The lister captures addresses by reference, so each Refresh click reads whatever the list
    // holds at that moment.
    Fixture tm40(snapshot(ScannerFamily::tm40, true, false), false, [&addresses] { return addresses; });
    const QString none = QStringLiteral("No active Ethernet/Wi-Fi IPv4 addresses found.");
    // The same two entries as the list produced by the split below, joined by newlines, which is
    // how the label is expected to show them.
    const QString listed = QStringLiteral("eth0: 192.0.2.10\nwlan0: 10.0.0.2");
    EXPECT_TRUE(tm40.shows(none));
    addresses = listed.split(QLatin1Char('\n'));
    tm40.button(QStringLiteral("Refresh"))->click();
    EXPECT_TRUE(tm40.shows(listed));
    EXPECT_FALSE(tm40.shows(none));
    addresses.clear();
    tm40.button(QStringLiteral("Refresh"))->click();
    EXPECT_TRUE(tm40.shows(none));
    EXPECT_FALSE(tm40.shows(listed));
}

TEST(ConfigureDeviceWindow, ACANIdentifierIsNormalisedAsItIsTyped)
{
    Fixture tm50(snapshot(ScannerFamily::tm50, true, false));
    QLineEdit* baseID = nullptr;
    // The tm50 snapshot's pressure base ID is the field prefilled with "300"; the loop keeps the
    // last field whose text matches.
    for (auto* field : tm50.window->findChildren<QLineEdit*>())
        if (field->text() == QStringLiteral("300")) baseID = field;
    ASSERT_NE(baseID, nullptr);
    baseID->selectAll();
    // Each keystroke is normalised, so the "0x" prefix is dropped and the letters are upper-cased,
    // leaving "1A" in the widget and in the view model.
    QTest::keyClicks(baseID, QStringLiteral("0x1a"));
    EXPECT_EQ(baseID->text(), "1A");
    EXPECT_EQ(tm50.window->viewModel().canPressureBaseID(), "1A");
}

}  // namespace
}  // namespace quorvel
