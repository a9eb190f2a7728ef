// Manual scanners, slots, the connected-scanner list and the packets that reach the main
// thread, on sessions that are never connected.
#include "ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

class SessionsTest : public ::testing::Test {
protected:
    void remove(int slot)
    {
        bool done = false;
        [](QuorvelViewModel& vm, int slot, bool& done) -> QCoro::Task<> {
            co_await Access::disconnectSession(vm, slot, {}, false);
            done = true;
        }(vm, slot, done);
        ASSERT_TRUE(spinUntil([&] { return done; }));
    }

    TestWorld world;
    QuorvelViewModel vm{world.dependencies()};
};

TEST_F(SessionsTest, AManualScannerTakesTheLowestFreeSlotAndIsSelected)
{
    for (int i = 0; i < 4; ++i)
        vm.addManualTcpScanner();
    remove(2);
    EXPECT_EQ(vm.sessionCount(), 3);
    EXPECT_EQ(vm.selectedScannerSlotID(), 3);  // the removed slot was not selected

    vm.addManualTcpScanner();
    ASSERT_NE(vm.session(2), nullptr);
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Scanner][S3] Added manual TCP-only scanner.")));
    EXPECT_EQ(vm.selectedScannerSlotID(), 2);
    EXPECT_EQ(vm.gridSlotPressures()[2], PressureGridRow{});

    const auto& items = vm.connectedScannerItems();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].slotID, 2);
    EXPECT_EQ(items[2].displayName, "S3 | TM-40 | SN: ? | TCP Manual");
    EXPECT_FALSE(items[2].stableIdentityKey);
    EXPECT_TRUE(items[2].supportsFirmwareUpdate);
    const ScannerSession& session = *vm.session(2);
    EXPECT_TRUE(session.isManual);
    EXPECT_TRUE(session.capabilities.supportsTCP && session.capabilities.supportsUSB);
    EXPECT_TRUE(session.tcpProtocolEndpoint);
    EXPECT_NE(session.tcpProtocolEndpoint, session.usbProtocolEndpoint);
}

TEST_F(SessionsTest, ANinthScannerOrAnyWhileLoggingIsRefused)
{
    for (int i = 0; i < 8; ++i)
        vm.addManualTcpScanner();
    EXPECT_EQ(vm.sessionCount(), 8);
    vm.addManualTcpScanner();
    EXPECT_EQ(vm.sessionCount(), 8);
    EXPECT_EQ(world.console->count(QStringLiteral("[UI] Cannot add manual scanner right now.")), 1);

    remove(5);
    Access::setLogging(vm, true);
    vm.addManualTcpScanner();
    EXPECT_EQ(vm.sessionCount(), 7);
    EXPECT_EQ(world.console->count(QStringLiteral("[UI] Cannot add manual scanner right now.")), 2);
}

TEST_F(SessionsTest, RemovingTheSelectedScannerSelectsTheLowestAndTheLastClearsTheFields)
{
    vm.addManualTcpScanner();
    vm.addManualTcpScanner();
    vm.addManualTcpScanner();
    EXPECT_EQ(vm.selectedScannerSlotID(), 2);
    Access::handlePacket(vm, 2, DeviceStatusSummary{}, CommandRoute::tcp);
    EXPECT_TRUE(vm.latestDeviceStatus());

    remove(2);
    EXPECT_EQ(vm.selectedScannerSlotID(), 0);
    EXPECT_FALSE(vm.latestDeviceStatus());
    remove(0);
    remove(1);
    EXPECT_EQ(vm.selectedScannerSlotID(), -1);
    EXPECT_TRUE(vm.connectedScannerItems().empty());
    EXPECT_FALSE(vm.isConnected());
    // A manual scanner that was never connected leaves without a "Disconnected." line.
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[Connect]")));
}

TEST_F(SessionsTest, DeviceInformationUpdatesTheSessionAndTheSelectedFields)
{
    vm.addManualTcpScanner();
    DeviceInfoSummary info;
    info.canonicalID = "0A1B2C3D4E5F60718293A4B5";
    info.serialNumber = "SN-77";
    info.firmwareVersion = "1.12";
    info.sensorModel = "TM-40-1";
    info.ipAddress = "10.0.0.9";
    info.subnetMask = "255.255.255.0";
    info.port = 50001;
    Access::handlePacket(vm, 0, info, CommandRoute::usb);

    EXPECT_EQ(vm.latestDeviceInfo(), info);
    EXPECT_EQ(vm.tcpIpAddress(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(vm.tcpPort(), QStringLiteral("50001"));
    EXPECT_EQ(vm.connectedScannerItems()[0].displayName, "S1 | TM-40 | SN: SN-77 | TCP Manual");
    EXPECT_EQ(vm.connectedScannerItems()[0].firmwareVersion, "1.12");
    EXPECT_EQ(vm.connectedScannerItems()[0].stableIdentityKey, "tm40:uid:0A1B2C3D4E5F60718293A4B5");
    EXPECT_TRUE(world.console->contains(
        QStringLiteral("[RX][S1][USB] DEV_INFO family=TM-40 sn=SN-77 fw=1.12 model=TM-40-1 ip=10.0.0.9 "
                       "mask=255.255.255.0 port=50001")));

    // Information without a canonical ID keeps the one the scanner reported before.
    DeviceInfoSummary withoutID = info;
    withoutID.canonicalID.reset();
    Access::handlePacket(vm, 0, withoutID, CommandRoute::usb);
    EXPECT_EQ(vm.session(0)->identity.canonicalID, info.canonicalID);
}

TEST_F(SessionsTest, AcknowledgementsCountPerTransportWithFourHexDigits)
{
    vm.addManualTcpScanner();
    Access::handlePacket(vm, 0, CommandAck{153}, CommandRoute::usb);
    Access::handlePacket(vm, 0, CommandAck{51740}, CommandRoute::tcp);
    Access::handlePacket(vm, 0, CommandAck{51740}, CommandRoute::tcp);
    EXPECT_EQ(vm.session(0)->ackCount(CommandRoute::usb, 153), 1u);
    EXPECT_EQ(vm.session(0)->ackCount(CommandRoute::tcp, 153), 0u);
    EXPECT_EQ(vm.session(0)->ackCount(CommandRoute::tcp, 51740), 2u);
    EXPECT_TRUE(world.console->contains(QStringLiteral("[RX][S1][USB] ACK id=0x0099")));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[RX][S1][TCP] ACK id=0xCA1C")));
}

TEST_F(SessionsTest, APacketForARemovedSessionChangesNothing)
{
    vm.addManualTcpScanner();
    const auto stale = Access::strongSession(vm, 0);  // as a packet task would find it
    remove(0);
    vm.addManualTcpScanner();  // the slot now holds another session
    const auto before = world.console->lines().size();
    Access::handlePacketFor(vm, stale, CommandAck{1}, CommandRoute::tcp);
    EXPECT_EQ(world.console->lines().size(), before);
    EXPECT_EQ(stale->ackCount(CommandRoute::tcp, 1), 0u);
    EXPECT_EQ(vm.session(0)->ackCount(CommandRoute::tcp, 1), 0u);
}

TEST_F(SessionsTest, CommandsToAScannerThatIsNotConnectedAreRefused)
{
    vm.addManualTcpScanner();
    vm.sendCommand(0, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    vm.sendCommand(4, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TX][S1] Cannot send REQ_DEV_STATUS: not connected.")));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TX][S5] Cannot send REQ_DEV_STATUS: not connected.")));
}

TEST(AppVersionTest, PartsCompareAsNumbers)
{
    EXPECT_TRUE(Access::isAppVersionOlderThan("1.2", "1.10"));
    EXPECT_TRUE(Access::isAppVersionOlderThan("1.2", "1.2.1"));
    EXPECT_FALSE(Access::isAppVersionOlderThan("1.2.0", "1.2"));
    EXPECT_FALSE(Access::isAppVersionOlderThan("1.2", "1.x"));
    EXPECT_FALSE(Access::isAppVersionOlderThan("1.2", "2..0"));
    EXPECT_FALSE(Access::isAppVersionOlderThan("1.2", ""));
    EXPECT_TRUE(Access::isAppVersionOlderThan(" 1.2 ", " 1.3\n"));
}

// Pressure frames on a route mean the scanner streams there, and only there: it streams on
// one route at a time. Frames of a route that is not connected, or still in flight after a
// stop, mark nothing.
TEST(StreamingFromFramesTest, FramesMarkTheirRouteAndOnlyIt)
{
    struct Case {
        const char* name;
        bool usbStreaming, tcpStreaming, holdsUsb, usbConnected;
        bool changed, usbAfter, tcpAfter;
    };
    const Case cases[] = {
        {"nothing marked yet", false, false, false, true, true, true, false},
        {"was marked streaming on TCP", false, true, false, true, true, true, false},
        {"already marked on USB", true, false, false, true, false, true, false},
        {"in flight after a stop", false, false, true, true, false, false, false},
        {"USB not connected", false, true, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScannerSession session;
        session.isUsbConnected = c.usbConnected;
        session.isTcpConnected = true;
        session.isUsbStreaming = c.usbStreaming;
        session.isTcpStreaming = c.tcpStreaming;
        if (c.usbStreaming) session.lastStreamRoute = CommandRoute::usb;
        if (c.tcpStreaming) session.lastStreamRoute = CommandRoute::tcp;
        session.holdsUsbStreamMarkAfterStop = c.holdsUsb;
        EXPECT_EQ(session.markStreamingFromFrames(CommandRoute::usb), c.changed);
        EXPECT_EQ(session.isUsbStreaming, c.usbAfter);
        EXPECT_EQ(session.isTcpStreaming, c.tcpAfter);
        if (c.changed) {
            EXPECT_EQ(session.lastStreamRoute, CommandRoute::usb);
        }
    }
}

// After a stop, only a status asked for once every stop was acknowledged lets frames mark
// the scanner streaming again, and only while no stream is known: the scanner serves each
// route apart, so a status asked over one route before (or while) a stop went out over the
// other can say "streaming" after the stop's acknowledgement has come back, and a stream
// started here explains the status without lifting the other route's hold. A status that
// says the scanner does not stream ends the stream shown (and holds late frames), unless it
// may be older than that stream: asked before it was started or seen, or over the other
// route before its start was acknowledged. Steps: "U?" and "T?" ask for a status over USB
// or TCP, "Us" and "Ts" send a stop, "Ua" and "Ta" acknowledge the route's stop, "U!" and
// "T!" answer the route's oldest status with "streaming", "U-" and "T-" with "not
// streaming", "U>" and "T>" start the route's stream, "U+" and "T+" acknowledge that start,
// "Uf" marks the USB stream from frames, "U~" replaces the USB connection.
TEST(StreamingFromFramesTest, AStatusMovesTheMarksOnlyWhenItCannotBeOlderThanWhatItContradicts)
{
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        bool usbHeld, tcpHeld;
        std::optional<CommandRoute> shown = std::nullopt;
    };
    const CommandRoute usb = CommandRoute::usb;
    const CommandRoute tcp = CommandRoute::tcp;
    const Case cases[] = {
        {"asked after the acknowledgement", {"Ts", "Ta", "U?", "U!"}, false, false},
        {"asked before a stop over the other route", {"U?", "Ts", "Ta", "U!"}, true, true},
        {"asked while the stop was not acknowledged", {"Ts", "U?", "Ta", "U!"}, true, true},
        {"the next one, asked after", {"U?", "Ts", "Ta", "U!", "U?", "U!"}, false, false},
        {"two asked before, one answered", {"U?", "U?", "Ts", "Ta", "U!", "U?", "U!"}, true, true},
        {"two asked before, both answered", {"U?", "U?", "Ts", "Ta", "U!", "U!", "U?", "U!"}, false, false},
        {"asked before a stop on its own route", {"U?", "Us", "U!", "Ua", "U?", "U!"}, false, false},
        {"the stop is not acknowledged yet", {"Ts", "Ta", "Us", "U?", "U!"}, true, true},
        {"a status nobody asked for", {"Ts", "Ta", "U!"}, false, false},
        {"asked before on a connection gone since", {"U?", "Ts", "Ta", "U~", "U!"}, false, false},
        {"asked over TCP before a USB stop", {"T?", "Us", "Ua", "T!"}, true, true},
        {"streaming as started here", {"Ts", "Ta", "U>", "U?", "U!"}, false, true, usb},
        // Stop over TCP, Start USB: the scanner took the stop last and streams nothing.
        {"stopped over TCP after the USB start", {"Ts", "U>", "Ta", "U+", "U?", "U-"}, true, true},
        {"the same, asked over TCP", {"Ts", "U>", "Ta", "U+", "T?", "T-"}, true, true},
        {"asked over the start's link before its acknowledgement", {"Ts", "U>", "U?", "Ta", "U-"}, true, true},
        {"asked over the other link before the start's acknowledgement",
         {"Ts", "U>", "Ta", "T?", "U+", "T-"},
         false,
         true,
         usb},
        {"the next one, asked after it", {"Ts", "U>", "Ta", "T?", "U+", "T-", "T?", "T-"}, true, true},
        {"asked before the start", {"U?", "U>", "U+", "U-"}, false, false, usb},
        {"asked before a TCP start, over USB", {"U?", "T>", "T+", "U-"}, false, false, tcp},
        {"stopped by itself", {"T>", "T+", "U?", "U-"}, true, true},
        {"asked before frames showed the stream", {"U?", "Uf", "U-"}, false, false, usb},
        {"asked after frames showed the stream", {"Uf", "U?", "U-"}, true, true},
        {"nothing shown, nothing held", {"U?", "U-"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScannerSession session;
        session.isUsbConnected = session.isTcpConnected = true;
        session.usbConnectionGeneration = session.tcpConnectionGeneration = 1;
        const std::uint16_t stopID = 0x0002;
        for (const std::string& step : c.steps) {
            const CommandRoute route = step[0] == 'T' ? CommandRoute::tcp : CommandRoute::usb;
            auto& acknowledgements = route == CommandRoute::tcp ? session.tcpAckCounters : session.usbAckCounters;
            const std::uint16_t startID = route == CommandRoute::tcp ? 0x0001 : 0x0011;
            switch (step[1]) {
            case '?': session.statusRequested(route); break;
            case 's': session.holdStreamMarksAfterStop(route, stopID); break;
            case 'a': ++acknowledgements[stopID]; break;
            case '!': session.statusAnswered(route, true); break;
            case '-': session.statusAnswered(route, false); break;
            case '>':
                session.startWritten(route, route, startID);
                session.isUsbStreaming = route == CommandRoute::usb;
                session.isTcpStreaming = route == CommandRoute::tcp;
                session.lastStreamRoute = route;
                break;
            case '+': ++acknowledgements[startID]; break;
            case 'f': session.markStreamingFromFrames(route); break;
            case '~': ++session.usbConnectionGeneration; break;
            }
        }
        EXPECT_EQ(session.holdsUsbStreamMarkAfterStop, c.usbHeld);
        EXPECT_EQ(session.holdsTcpStreamMarkAfterStop, c.tcpHeld);
        EXPECT_EQ(session.isUsbStreaming, c.shown == usb);
        EXPECT_EQ(session.isTcpStreaming, c.shown == tcp);
        EXPECT_EQ(session.lastStreamRoute, c.shown);
    }
}

}  // namespace
}  // namespace quorvel
