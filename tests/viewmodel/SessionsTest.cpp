// Manual scanners, slots, the connected-scanner list and the packets that reach the main
// thread, on sessions that are never connected.
#include "ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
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
        EXPECT_EQ(session.markStreamingFromFrames(CommandRoute::usb, {}), c.changed);
        EXPECT_EQ(session.isUsbStreaming, c.usbAfter);
        EXPECT_EQ(session.isTcpStreaming, c.tcpAfter);
        if (c.changed) {
            EXPECT_EQ(session.lastStreamRoute, CommandRoute::usb);
        }
    }
}

// A session of `family` connected over both routes, and the steps the tables below take on
// it. "U?" and "T?" ask for a status over USB or TCP, "Us" and "Ts" send a stop, "Ua" and
// "Ta" acknowledge a stop on the route, "U!" and "T!" answer the route's oldest status with
// "streaming", "U-" and "T-" with "not streaming", "U>" and "T>" start the route's stream,
// "U+" and "T+" acknowledge a start on the route, "Uf" marks the USB stream from frames,
// "U~" and "T~" replace the route's connection, and "zz" lets the acknowledgement limit
// pass.
struct SessionSteps {
    explicit SessionSteps(ScannerFamily family)
    {
        session.family = family;
        session.isUsbConnected = session.isTcpConnected = true;
        session.usbConnectionGeneration = session.tcpConnectionGeneration = 1;
    }

    void run(const std::vector<std::string>& steps)
    {
        for (const std::string& step : steps) {
            if (step == "zz") {
                now += session.streamCommandAcknowledgementLimit;
                continue;
            }
            const CommandRoute route = step[0] == 'T' ? CommandRoute::tcp : CommandRoute::usb;
            const std::uint16_t startID = route == CommandRoute::tcp ? 0x0001 : 0x0011;
            switch (step[1]) {
            case '?': session.statusRequested(route, now); break;
            case 's': session.holdStreamMarksAfterStop(route, stopID, now); break;
            case 'a': acknowledge(route, stopID); break;
            case '!': session.statusAnswered(route, true, now); break;
            case '-': session.statusAnswered(route, false, now); break;
            case '>':
                session.startWritten(route, route, startID, now);
                session.isUsbStreaming = route == CommandRoute::usb;
                session.isTcpStreaming = route == CommandRoute::tcp;
                session.lastStreamRoute = route;
                break;
            case '+': acknowledge(route, startID); break;
            case 'f': session.markStreamingFromFrames(route, now); break;
            case '~':
                ++(route == CommandRoute::tcp ? session.tcpConnectionGeneration : session.usbConnectionGeneration);
                break;
            }
        }
    }

    void acknowledge(CommandRoute route, std::uint16_t identifier)
    {
        ++(route == CommandRoute::tcp ? session.tcpAckCounters : session.usbAckCounters)[identifier];
        session.acknowledgementArrived(route, identifier);
    }

    static constexpr std::uint16_t stopID = 0x0002;
    ScannerSession session;
    std::chrono::steady_clock::time_point now;
};

// Each link answers its commands in order, so a stop or start is settled by its own
// acknowledgement: the oldest unsettled command with that identifier on that link takes it,
// and the commands written there before it are settled with it (the scanner took them and
// their acknowledgements were lost). One whose acknowledgement takes longer than the limit
// is awaited no longer, but still takes its own late acknowledgement. The number is how
// many commands over TCP a command over USB would wait for.
TEST(StreamCommandAcknowledgementTest, EachStopOrStartIsSettledByItsOwnAcknowledgement)
{
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::size_t awaited;
    };
    const Case cases[] = {
        {"a stop not acknowledged", {"Ts"}, 1},
        {"a stop acknowledged", {"Ts", "Ta"}, 0},
        {"two stops, the first acknowledged", {"Ts", "Ts", "Ta"}, 1},
        {"two stops, both acknowledged", {"Ts", "Ts", "Ta", "Ta"}, 0},
        {"a stop, a start and a stop, the first two acknowledged", {"Ts", "T>", "Ts", "Ta", "T+"}, 1},
        {"a start's acknowledgement settles the stop before it", {"Ts", "T>", "T+"}, 0},
        {"a stop's does not settle the start after it", {"Ts", "T>", "Ta"}, 1},
        {"an acknowledgement on the other link settles nothing", {"Ts", "Ua"}, 1},
        {"a command on the route itself is not waited for", {"Us"}, 0},
        {"given up after the limit", {"Ts", "zz"}, 0},
        {"a late acknowledgement settles the stop given up, not the next", {"Ts", "zz", "Ts", "Ta"}, 1},
        {"the connection went", {"Ts", "T~"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSteps steps(ScannerFamily::tm40);
        steps.run(c.steps);
        EXPECT_EQ(steps.session.streamCommandsAwaitedBeside(CommandRoute::usb, steps.now).size(), c.awaited);
    }
}

struct StatusCase {
    const char* name;
    std::vector<std::string> steps;
    bool usbHeld, tcpHeld;
    std::optional<CommandRoute> shown = std::nullopt;
};

void expectStatusCases(ScannerFamily family, const std::vector<StatusCase>& cases)
{
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSteps steps(family);
        steps.run(c.steps);
        const ScannerSession& session = steps.session;
        EXPECT_EQ(session.holdsUsbStreamMarkAfterStop, c.usbHeld);
        EXPECT_EQ(session.holdsTcpStreamMarkAfterStop, c.tcpHeld);
        EXPECT_EQ(session.isUsbStreaming, c.shown == CommandRoute::usb);
        EXPECT_EQ(session.isTcpStreaming, c.shown == CommandRoute::tcp);
        EXPECT_EQ(session.lastStreamRoute, c.shown);
    }
}

// After a stop, only a status asked for once every stop was acknowledged lets frames mark
// the scanner streaming again, and only while no stream is known: the scanner serves each
// route apart, so a status asked over one route before (or while) a stop went out over the
// other can say "streaming" after the stop's acknowledgement, and a stream started here
// explains the status without lifting the other route's hold. A TM-40's status never ends
// the stream shown: which link its flag speaks for is not known.
TEST(StreamingFromFramesTest, ATm40StatusLiftsTheHoldsOnlyWhenItCannotBeOlderThanAStop)
{
    const CommandRoute usb = CommandRoute::usb;
    const CommandRoute tcp = CommandRoute::tcp;
    expectStatusCases(
        ScannerFamily::tm40,
        {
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
            // Two stops in flight: the first one's acknowledgement does not settle the second.
            {"asked after the first of two stops was acknowledged", {"Ts", "Ts", "Ta", "U?", "U!"}, true, true},
            {"asked after both were", {"Ts", "Ts", "Ta", "Ta", "U?", "U!"}, false, false},
            {"asked once the stop's acknowledgement was given up", {"Ts", "zz", "U?", "U!"}, false, false},
            // "Not streaming" from a TM-40 moves nothing.
            {"stopped over TCP after the USB start", {"Ts", "U>", "Ta", "U+", "U?", "U-"}, false, true, usb},
            {"the same, asked over TCP", {"Ts", "U>", "Ta", "U+", "T?", "T-"}, false, true, usb},
            {"stopped by itself", {"T>", "T+", "U?", "U-"}, false, false, tcp},
            {"asked after frames showed the stream", {"Uf", "U?", "U-"}, false, false, usb},
            {"nothing shown, nothing held", {"U?", "U-"}, false, false},
        });
}

// A TM-50 has one stream and one link, and its status says whether that stream runs: one
// that says it does not ends the stream shown (and holds the frames still in flight), unless
// it may be older than that stream: asked before it was started or seen.
TEST(StreamingFromFramesTest, ATm50StatusEndsTheStreamShownUnlessItMayBeOlder)
{
    const CommandRoute usb = CommandRoute::usb;
    expectStatusCases(ScannerFamily::tm50,
                      {
                          {"stopped by itself", {"U>", "U+", "U?", "U-"}, true, true},
                          {"asked before the start", {"U?", "U>", "U+", "U-"}, false, false, usb},
                          {"the next one, asked after it", {"U?", "U>", "U+", "U-", "U?", "U-"}, true, true},
                          {"asked before frames showed the stream", {"U?", "Uf", "U-"}, false, false, usb},
                          {"asked after frames showed the stream", {"Uf", "U?", "U-"}, true, true},
                          {"nothing shown, nothing held", {"U?", "U-"}, false, false},
                      });
}

// Frames held since a TM-50 said it stopped may be a stream it started again by itself, so
// they ask it, one question at a time and 250 ms apart, but three times at most: a scanner
// that keeps saying it stopped while frames keep coming is not asked four times a second.
// A "streaming" answer lets them mark the stream again.
TEST(StreamingFromFramesTest, FramesHeldAfterATm50SaidItStoppedAskItAFewTimesOnly)
{
    using namespace std::chrono_literals;
    for (const bool answersStreaming : {false, true}) {
        SCOPED_TRACE(answersStreaming ? "answers streaming" : "keeps saying it stopped");
        SessionSteps steps(ScannerFamily::tm50);
        ScannerSession& session = steps.session;
        steps.run({"U>", "U+", "U?", "U-"});
        ASSERT_TRUE(session.holdsMarksSinceTheScannerStopped);
        std::vector<std::chrono::steady_clock::time_point> asked;
        // Frames every flush for 10 s, at every phase of the spacing.
        for (int flush = 0; flush < 600; ++flush) {
            steps.now += 17ms;
            if (session.markStreamingFromFrames(CommandRoute::usb, steps.now)) break;
            if (!session.asksAboutHeldFrames(CommandRoute::usb, steps.now, 250ms)) continue;
            asked.push_back(steps.now);
            session.statusRequested(CommandRoute::usb, steps.now);
            ASSERT_FALSE(session.asksAboutHeldFrames(CommandRoute::usb, steps.now + 1s, 250ms))
                << "asked again with a question unanswered";
            session.statusAnswered(CommandRoute::usb, answersStreaming, steps.now);
        }
        ASSERT_EQ(asked.size(), answersStreaming ? 1u : 3u);
        for (std::size_t i = 1; i < asked.size(); ++i)
            EXPECT_GE(asked[i] - asked[i - 1], 250ms);
        EXPECT_EQ(session.isUsbStreaming, answersStreaming);
    }
}

// A TM-40's stream shown here ends when no frame has come for longer than the limit, counted
// from its start or its last frame, and never earlier; a TM-50's is never ended that way
// (its status says when it stops). Simulated over every phase of the 60 Hz flush against
// frames at 50 Hz (one reading per frame, and 255, the most a frame carries), delivered up
// to a second late, a start whose first frame comes 2 s late, and a start never followed
// by a frame.
TEST(StreamSilenceTest, AStreamEndsOnlyAfterTheLimitWithoutAFrame)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto limit = 10s;
    const auto flushPeriod = 16ms;
    std::mt19937 random(7);
    for (const ScannerFamily family : {ScannerFamily::tm40, ScannerFamily::tm50}) {
        for (const auto framePeriod : {20ms, 5100ms}) {
            for (const auto firstFrame : {20ms, 2000ms, 60000ms}) {
                for (auto phase = 0ms; phase < flushPeriod; ++phase) {
                    SCOPED_TRACE(::testing::Message()
                                 << (family == ScannerFamily::tm40 ? "TM-40" : "TM-50") << ", a frame every "
                                 << framePeriod.count() << " ms, the first after " << firstFrame.count()
                                 << " ms, flush phase " << phase.count() << " ms");
                    ScannerSession session;
                    session.family = family;
                    session.isUsbConnected = true;
                    const Clock::time_point start{1h};
                    session.startWritten(CommandRoute::usb, CommandRoute::usb, 0x0011, start);
                    session.isUsbStreaming = true;
                    session.lastStreamRoute = CommandRoute::usb;
                    // Frames are sent for 30 s after the first; each reaches the flush up to 1 s late.
                    std::vector<Clock::time_point> arrivals;
                    std::uniform_int_distribution<int> lateness(0, 1000);
                    for (auto sent = start + firstFrame; sent < start + firstFrame + 30s; sent += framePeriod)
                        arrivals.push_back(sent + std::chrono::milliseconds(lateness(random)));
                    std::sort(arrivals.begin(), arrivals.end());
                    std::size_t next = 0;
                    Clock::time_point lastHeard = start;
                    bool ended = false;
                    for (auto now = start + phase; now < start + 100s && !ended; now += flushPeriod) {
                        bool framesNow = false;
                        for (; next < arrivals.size() && arrivals[next] <= now; ++next)
                            framesNow = true;
                        if (framesNow) {
                            session.markStreamingFromFrames(CommandRoute::usb, now);
                            lastHeard = now;
                        }
                        ended = session.endsSilentStream(now, limit);
                        const bool due = family == ScannerFamily::tm40 && now - lastHeard > limit;
                        ASSERT_EQ(ended, due) << (now - start).count() / 1000000 << " ms after the start";
                    }
                    const bool framesCame = firstFrame < 30s;
                    EXPECT_EQ(ended, family == ScannerFamily::tm40);
                    if (ended) {
                        EXPECT_FALSE(session.isStreaming());
                        EXPECT_FALSE(session.lastStreamRoute);
                        // It ended only after the last frame, or without any.
                        EXPECT_EQ(next == arrivals.size(), framesCame);
                    } else {
                        EXPECT_TRUE(session.isUsbStreaming);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
