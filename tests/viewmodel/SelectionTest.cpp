// The selected scanner and what the windows derive from it: the enablement of every
// control, the logging start check, the route and TCP texts that flow back into the
// session, and the calibrated chart's axes and out-of-range flag.
#include "ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

// The tables name only the fields that differ from a default; GCC 12 warns about every
// member a designated initializer leaves to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvel {
namespace {

using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

// Describes a session for a table row. Fields left out of a designated initializer keep these
// defaults: a TM-40 with no transport and no device status.
struct SessionState {
    ScannerFamily family = ScannerFamily::tm40;
    bool usb = false;
    bool tcp = false;
    bool usbStreaming = false;
    bool tcpStreaming = false;
    bool tcpConnecting = false;
    bool collectingTare = false;
    std::optional<std::string> rate;  // the device status's rate text; no status without one
};

// Writes the flags straight into the session, bypassing the view model's setters. A TM-50 gets
// that family's capabilities; any other family gets the manual scanner capabilities. The device
// status is set only when a rate is given; otherwise it is left as it is.
void apply(ScannerSession& s, const SessionState& state)
{
    s.family = state.family;
    s.capabilities =
        state.family == ScannerFamily::tm50 ? capabilitiesForFamily(ScannerFamily::tm50) : manualScannerCapabilities();
    s.isUsbConnected = state.usb;
    s.isTcpConnected = state.tcp;
    s.isUsbStreaming = state.usbStreaming;
    s.isTcpStreaming = state.tcpStreaming;
    s.isTcpConnectInProgress = state.tcpConnecting;
    s.isCollectingTare = state.collectingTare;
    if (state.rate) {
        DeviceStatusSummary status;
        status.sampleRate = *state.rate;
        s.latestDeviceStatus = status;
    }
}

// Gathers the six enablement answers so that one comparison checks them all, and a failure shows
// every field.
struct Enablement {
    bool connectTcp, selectRoute, startUsb, startTcp, stop, tare;
    bool operator==(const Enablement&) const = default;
};

// GoogleTest uses this to print both values when the EXPECT_EQ on enablements fails.
std::ostream& operator<<(std::ostream& out, const Enablement& e)
{
    return out << "connectTcp=" << e.connectTcp << " selectRoute=" << e.selectRoute << " startUsb=" << e.startUsb
               << " startTcp=" << e.startTcp << " stop=" << e.stop << " tare=" << e.tare;
}

// The order of the calls must match the field order of Enablement, because the braces fill its
// fields by position.
Enablement enablement(const QuorvelViewModel& vm)
{
    return {vm.canConnectTcp(),     vm.canSelectCommandRoute(), vm.canStartUsbStream(),
            vm.canStartTcpStream(), vm.canStopStream(),         vm.canTare()};
}

// Example row "TM-40, USB idle": TCP is not connected, so connecting TCP is allowed. Streaming
// over USB and taring are allowed, but TCP streaming is not. While logging, every control is off.
// For a TM-50, connecting TCP and choosing a route are always off.
TEST(SelectionTest, EveryControlOfTheSelectedScannerIsEnabledExactlyInItsStates)
{
    struct Case {
        const char* name;
        SessionState state;
        bool selected;
        bool logging;
        Enablement expected;
    };
    const ScannerFamily tm50 = ScannerFamily::tm50;
    const Case cases[] = {
        {"nothing selected", {.usb = true}, false, false, {false, false, false, false, false, false}},
        {"TM-40, no transport", {}, true, false, {true, false, false, false, false, false}},
        {"TM-40, USB idle", {.usb = true}, true, false, {true, true, true, false, false, true}},
        {"TM-40, TCP idle", {.tcp = true}, true, false, {false, true, false, true, false, true}},
        {"TM-40, both idle", {.usb = true, .tcp = true}, true, false, {false, true, true, true, false, true}},
        {"TM-40, USB streaming",
         {.usb = true, .usbStreaming = true},
         true,
         false,
         {true, true, false, false, true, true}},
        {"TM-40, TCP streaming",
         {.usb = true, .tcp = true, .tcpStreaming = true},
         true,
         false,
         {false, true, false, false, true, true}},
        {"TM-40, TCP connecting",
         {.usb = true, .tcpConnecting = true},
         true,
         false,
         {false, true, true, false, false, true}},
        {"TM-40, collecting a tare",
         {.usb = true, .collectingTare = true},
         true,
         false,
         {true, true, true, false, false, false}},
        {"TM-40, logging",
         {.usb = true, .tcp = true, .usbStreaming = true},
         true,
         true,
         {false, false, false, false, false, false}},
        {"TM-50, USB idle", {.family = tm50, .usb = true}, true, false, {false, false, true, false, false, true}},
        {"TM-50, USB streaming",
         {.family = tm50, .usb = true, .usbStreaming = true},
         true,
         false,
         {false, false, false, false, true, true}},
    };
    // Each case builds a fresh world and view model, so no state carries over from one row to the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorld world;
        QuorvelViewModel vm(world.dependencies());
        vm.addManualTcpScanner();
        apply(*Access::session(vm, 0), c.state);
        // The rows rely on the added scanner being selected, so only the "nothing selected" row
        // clears the selection.
        if (!c.selected) vm.setSelectedScannerSlotID(-1);
        Access::setLogging(vm, c.logging);
        EXPECT_EQ(enablement(vm), c.expected);
    }
}

// A refusal names its rule and the first scanner, in slot order, that breaks it.
TEST(SelectionTest, LoggingCanStartOnlyWhenEveryConnectedScannerStreamsAtTheSameRate)
{
    // By default a case has a valid folder, expects logging to be allowed, and expects no blocker.
    // A null blocker becomes an empty QString, which equals the value_or fallback used when no
    // blocker is reported.
    struct Case {
        const char* name;
        std::vector<SessionState> sessions;
        QString folder = QStringLiteral("/tmp/logs");
        bool busy = false;  // then each of logging, a logging transition or a firmware update refuses
        bool expected = true;
        const char* blocker = nullptr;
    };
    // fast and fastTcp stream at the same rate over different transports. slow differs only in
    // rate. idle is connected but not streaming. blank's rate is whitespace only. noStatus streams
    // but has never reported a status.
    const SessionState fast{.usb = true, .usbStreaming = true, .rate = "1000 Hz"};
    const SessionState fastTcp{.tcp = true, .tcpStreaming = true, .rate = "1000 Hz"};
    const SessionState slow{.usb = true, .usbStreaming = true, .rate = "100 Hz"};
    const SessionState idle{.usb = true, .rate = "1000 Hz"};
    const SessionState discovered{};
    const SessionState blank{.usb = true, .usbStreaming = true, .rate = " "};
    const SessionState noStatus{.usb = true, .usbStreaming = true};
    // Worked example, "a silent scanner before a scanner at another rate": S1 has no transport and
    // is skipped. S2 streams at 100 Hz. S3 has no status. S4 at 1000 Hz would differ from S2, but
    // S3 comes first in slot order, so it is named. Slot i is named S(i+1).
    const Case cases[] = {
        {"two streaming at one rate", {fast, fastTcp}},
        {"a scanner without a transport does not count", {discovered, fast}},
        {"no folder", {fast}, QStringLiteral(" \n"), false, false, "No log folder is chosen."},
        {"rates differ",
         {fast, slow},
         QStringLiteral("/tmp/logs"),
         false,
         false,
         "S2 reports 100 Hz but S1 1000 Hz: every connected scanner must report the same sample rate."},
        {"one connected scanner does not stream",
         {fast, idle},
         QStringLiteral("/tmp/logs"),
         false,
         false,
         "S2 is connected but not streaming: every connected scanner must stream."},
        {"the first rate is blank",
         {blank, blank},
         QStringLiteral("/tmp/logs"),
         false,
         false,
         "S1 reports no sample rate."},
        {"one has no status",
         {fast, noStatus},
         QStringLiteral("/tmp/logs"),
         false,
         false,
         "S2 has not reported its status yet, so its sample rate is unknown."},
        {"a silent scanner before a scanner at another rate",
         {discovered, slow, noStatus, fast},
         QStringLiteral("/tmp/logs"),
         false,
         false,
         "S3 has not reported its status yet, so its sample rate is unknown."},
        {"nothing connected", {discovered}, QStringLiteral("/tmp/logs"), false, false, "No scanner is connected."},
        {"busy", {fast}, QStringLiteral("/tmp/logs"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorld world;
        QuorvelViewModel vm(world.dependencies());
        // Sessions are added in table order, so table index i is slot i.
        for (std::size_t i = 0; i < c.sessions.size(); ++i) {
            vm.addManualTcpScanner();
            apply(*Access::session(vm, static_cast<int>(i)), c.sessions[i]);
        }
        vm.setLogFolderPath(c.folder);
        EXPECT_EQ(vm.canStartLogging(), c.expected);
        EXPECT_EQ(vm.startLoggingBlocker().value_or(QString()), QString::fromLatin1(c.blocker));
        // Each busy flag is set alone and cleared before the next. The final check shows the
        // refusals came only from these flags, not from the sessions or the folder.
        if (c.busy) {
            // Each of the three alone refuses, and says so.
            Access::setLogging(vm, true);
            EXPECT_FALSE(vm.canStartLogging());
            EXPECT_EQ(vm.startLoggingBlocker(), QStringLiteral("A log is already running."));
            Access::setLogging(vm, false);
            Access::setTransition(vm, true);
            EXPECT_FALSE(vm.canStartLogging());
            EXPECT_EQ(vm.startLoggingBlocker(), QStringLiteral("A log is starting or stopping."));
            Access::setTransition(vm, false);
            Access::setFirmwareUpdateInProgress(vm, true);
            EXPECT_FALSE(vm.canStartLogging());
            EXPECT_EQ(vm.startLoggingBlocker(), QStringLiteral("A firmware update is running."));
            Access::setFirmwareUpdateInProgress(vm, false);
            EXPECT_TRUE(vm.canStartLogging());
        }
    }
}

// The selected scanner counts as connecting only while the path being connected equals its own USB
// path and its USB is not yet connected.
TEST(SelectionTest, TheSelectedScannerIsConnectingOnlyWhileItsOwnPathOpens)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    vm.addManualTcpScanner();
    ScannerSession& s = *Access::session(vm, 0);
    EXPECT_FALSE(vm.isSelectedScannerConnecting());  // no USB path

    s.usbPath = "/dev/ttyACM0";
    // Another scanner's path is opening, which does not count for this one.
    Access::setConnecting(vm, QStringLiteral("/dev/ttyACM1"));
    EXPECT_FALSE(vm.isSelectedScannerConnecting());
    Access::setConnecting(vm, QStringLiteral("/dev/ttyACM0"));
    EXPECT_TRUE(vm.isSelectedScannerConnecting());
    s.isUsbConnected = true;
    EXPECT_FALSE(vm.isSelectedScannerConnecting());
    s.isUsbConnected = false;
    // With no connect in progress, even the matching path no longer counts as connecting.
    Access::setConnecting(vm, std::nullopt);
    EXPECT_FALSE(vm.isSelectedScannerConnecting());
}

// Setting a route the scanner cannot use moves it to one it can use. The snapped route is stored
// in the selected session as well as shown by the view model.
TEST(SelectionTest, TheChosenRouteSnapsToATransportTheScannerCanUse)
{
    struct Case {
        const char* name;
        SessionState state;
        CommandRoute chosen;
        CommandRoute expected;
    };
    const Case cases[] = {
        {"TM-40 on USB only: tcp falls back", {.usb = true}, CommandRoute::tcp, CommandRoute::usb},
        {"TM-40 on TCP only: usb moves to tcp", {.tcp = true}, CommandRoute::usb, CommandRoute::tcp},
        {"TM-40 on both: tcp stays", {.usb = true, .tcp = true}, CommandRoute::tcp, CommandRoute::tcp},
        {"TM-40 on both: usb stays", {.usb = true, .tcp = true}, CommandRoute::usb, CommandRoute::usb},
        {"TM-50: always usb", {.family = ScannerFamily::tm50, .usb = true}, CommandRoute::tcp, CommandRoute::usb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorld world;
        QuorvelViewModel vm(world.dependencies());
        vm.addManualTcpScanner();
        apply(*Access::session(vm, 0), c.state);
        vm.setCommandRoute(c.chosen);
        EXPECT_EQ(vm.commandRoute(), c.expected);
        EXPECT_EQ(Access::session(vm, 0)->commandRoute, c.expected);
    }
}

// Selecting a slot copies that session's TCP fields, route and connection flag into what the view
// model reports. Switching away leaves the previous session's values as they were.
TEST(SelectionTest, ChangingTheSelectionCopiesTheSessionWithoutWritingItBack)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    vm.addManualTcpScanner();
    vm.addManualTcpScanner();
    ScannerSession& first = *Access::session(vm, 0);
    ScannerSession& second = *Access::session(vm, 1);
    first.tcpIpAddress = "10.0.0.1";
    first.tcpPort = "4000";
    first.isTcpConnected = true;
    first.commandRoute = CommandRoute::tcp;
    second.tcpIpAddress = "10.0.0.2";

    vm.setSelectedScannerSlotID(0);
    EXPECT_EQ(vm.tcpIpAddress(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(vm.tcpPort(), QStringLiteral("4000"));
    EXPECT_EQ(vm.commandRoute(), CommandRoute::tcp);
    EXPECT_TRUE(vm.isTcpConnected());
    vm.setSelectedScannerSlotID(1);
    EXPECT_EQ(vm.tcpIpAddress(), QStringLiteral("10.0.0.2"));
    // Slot 1's port was never set, so the view model shows the port field's default of 50000.
    EXPECT_EQ(vm.tcpPort(), QStringLiteral("50000"));
    EXPECT_EQ(vm.commandRoute(), CommandRoute::usb);
    EXPECT_FALSE(vm.isTcpConnected());
    EXPECT_EQ(first.tcpIpAddress, "10.0.0.1");
    EXPECT_EQ(first.tcpPort, "4000");
    EXPECT_EQ(first.commandRoute, CommandRoute::tcp);

    // The user's edits go to the selected session only.
    vm.setTcpIpAddress(QStringLiteral("10.0.0.9"));
    vm.setTcpPort(QStringLiteral("5000"));
    EXPECT_EQ(second.tcpIpAddress, "10.0.0.9");
    EXPECT_EQ(second.tcpPort, "5000");
    EXPECT_EQ(first.tcpIpAddress, "10.0.0.1");

    // The same slot again changes nothing; an empty slot is no selection.
    QSignalSpy copied(&vm, &QuorvelViewModel::isConnectedChanged);
    vm.setSelectedScannerSlotID(1);
    EXPECT_EQ(copied.count(), 0);
    vm.setSelectedScannerSlotID(0);
    // Only slots 0 and 1 exist, so slot 5 clears the selection instead of selecting anything.
    vm.setSelectedScannerSlotID(5);
    EXPECT_EQ(vm.selectedScannerSlotID(), -1);
    EXPECT_EQ(vm.selectedSession(), nullptr);
    EXPECT_FALSE(vm.isTcpConnected());
    EXPECT_FALSE(vm.isConnected());
    EXPECT_EQ(vm.commandRoute(), CommandRoute::usb);
    // With nothing selected, the TCP fields show the defaults, not the last scanner's.
    EXPECT_EQ(vm.tcpIpAddress(), QStringLiteral("192.168.0.50"));
    EXPECT_EQ(vm.tcpPort(), QStringLiteral("50000"));
    EXPECT_EQ(first.tcpIpAddress, "10.0.0.1");
}

// Both charts get the same minimum and maximum but have their own defaults. Trace: 10 to 10 and 5
// to -5 do not have the maximum above the minimum, so both fall back. NaN makes every comparison
// false, so a NaN at either end also falls back. Only -5 to 5 is used as given.
TEST(SelectionTest, CalibratedChartAxesFallBackToTheDefaultsUnlessTheMaximumIsAbove)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double min, max;
        std::pair<double, double> angle, velocity;
    };
    const Case cases[] = {
        {10, 10, {-50, 50}, {0, 20}}, {-5, 5, {-5, 5}, {-5, 5}},    {5, -5, {-50, 50}, {0, 20}},
        {nan, 5, {-50, 50}, {0, 20}}, {0, nan, {-50, 50}, {0, 20}},
    };
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    // One view model is reused across the cases. Each case sets all four ends, so no earlier value
    // remains.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.min << " to " << c.max);
        vm.setCalibrationChartAngleMin(c.min);
        vm.setCalibrationChartAngleMax(c.max);
        vm.setCalibrationChartVelocityMin(c.min);
        vm.setCalibrationChartVelocityMax(c.max);
        EXPECT_EQ(vm.calibrationChartAngleRange(), c.angle);
        EXPECT_EQ(vm.calibrationChartVelocityRange(), c.velocity);
    }
}

// Only a chosen definition found in the library, paired with the "Outside the calibrated range"
// result, lights the indicator. An unknown ID such as "B" leaves nothing chosen. A valid result or
// one still waiting for data does not count.
TEST(SelectionTest, TheIndicatorIsOutOfRangeOnlyForAChosenCalibrationWithoutAResult)
{
    CalibrationDefinition definition;
    definition.displayName = "Probe A";
    definition.fileHash = std::string(64, 'A');
    const QString id = QString::fromStdString(definition.fileHash);
    CalibrationResult valid;
    valid.isValid = true;
    valid.statusText = "OK";
    struct Case {
        const char* name;
        QString selected;
        CalibrationResult result;
        bool expected;
    };
    const Case cases[] = {
        {"nothing chosen", QString(), CalibrationResult::invalid("Outside the calibrated range"), false},
        {"chosen id not in the library", QStringLiteral("B"),
         CalibrationResult::invalid("Outside the calibrated range"), false},
        {"valid result", id, valid, false},
        {"waiting for data", id, CalibrationResult::invalid("Waiting for live data"), false},
        {"no result for the flow", id, CalibrationResult::invalid("Outside the calibrated range"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorld world;
        QuorvelViewModel vm(world.dependencies());
        Access::setCalibrationView(vm, {definition}, c.selected, c.result);
        // The definition is found only when the selected ID equals its file hash, so the empty ID
        // and "B" both yield none.
        EXPECT_EQ(vm.selectedCalibrationDefinition().has_value(), c.selected == id);
        EXPECT_EQ(vm.isCalibrationResultOutOfRange(), c.expected);
    }
}

}  // namespace
}  // namespace quorvel
