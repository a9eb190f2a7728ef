// The real view model against scanner-sim, in-process: on a pseudo-terminal found through
// a fake sysfs tree (the USB stand-in) and on loopback TCP.
#include "SimulatorTestSupport.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <condition_variable>
#include <fstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

// For a model released without a shutdown: once the given slots have reported their device
// information, their firmware checks and the app's version check end by themselves, so no
// fetch is left suspended when the test ends.
void letBackgroundChecksEnd(const QuorvelViewModel& vm, std::initializer_list<int> slotIDs)
{
    // Each listed slot must hold a session whose device information has arrived; an empty slot
    // keeps the predicate false until spinUntil gives up. The ASSERT then returns from this helper
    // only, not from the calling test.
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(slotIDs.begin(), slotIDs.end(), [&](int slot) {
            const ScannerSession* session = vm.session(slot);
            return session && session->latestDeviceInfo.has_value();
        });
    }));
    // Checked only after the first wait: before any device information has come, a check that has
    // not begun yet would also read as not running.
    ASSERT_TRUE(spinUntil([&] { return !Access::isFirmwareCheckRunning(vm) && !Access::isVersionCheckRunning(vm); }));
}

// Covers discovery through the fake bus, the automatic device information and status requests, an
// acknowledged and a timed-out configuration frame, and shutdown.
TEST(SimulatorEndToEndTest, UsbScannerFromDiscoveryTakesSlotZeroAndAnswersOnItsRoute)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40));
    FakeUsbBus bus(world.dir.path());
    // The node is created under the fake sysfs tree with attributes discovery reads. It points at
    // the simulator's pseudo-terminal, and its serial reappears in the "Connected" console line
    // below.
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
    Dependencies deps = offlineDependencies(world);
    // Discovery is replaced by the fake bus, so the model finds only the node plugged above.
    deps.discovery = bus.discovery();
    QuorvelViewModel vm(deps);
    vm.start();
    vm.start();  // a second start does nothing

    // Both fields fill only after the model has talked to the scanner on its own, so a filled pair
    // shows the connection completed end to end.
    ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceInfo() && vm.latestDeviceStatus(); }));
    EXPECT_EQ(vm.sessionCount(), 1);
    EXPECT_EQ(vm.selectedScannerSlotID(), 0);
    EXPECT_TRUE(vm.isUsbConnected());
    // The console names the device by its path under the fake bus's devices directory, not by the
    // simulator's terminal path.
    const QString path = QString::fromStdString((bus.devices / "ttyACM0").string());
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Connect][S1] Connected to TM-40 ") + path +
                                        QStringLiteral(" (SN: TM40SIM)")));
    ASSERT_EQ(vm.connectedScannerItems().size(), 1u);
    EXPECT_TRUE(vm.connectedScannerItems()[0].isUsbConnected);
    // The first connection of a slot's USB route is generation 1; the reconnect test expects 2
    // after an unplug and replug.
    EXPECT_EQ(vm.connectedScannerItems()[0].usbConnectionGeneration, 1u);

    // A configuration frame waits for its acknowledgement on the route it went out on.
    const auto rate = vm.session(0)->usbProtocolEndpoint->encodeSampleRate(2);
    ASSERT_TRUE(rate);
    // Arguments after the label: a 1500 ms limit, no forced route and no expected session, so the
    // session's own route is used.
    EXPECT_TRUE(await(Access::sendCommandAwaitingAck(vm, 0, rate->bytes, rate->acknowledgementID,
                                                     QStringLiteral("SET_RATE 250 Hz"), 1500, std::nullopt, {})));
    // At least one, not exactly one: the simulator may acknowledge more than once, and only the
    // route the frame went out on may count it.
    EXPECT_GE(vm.session(0)->ackCount(CommandRoute::usb, rate->acknowledgementID), 1u);
    EXPECT_EQ(vm.session(0)->ackCount(CommandRoute::tcp, rate->acknowledgementID), 0u);

    sim::Faults faults;
    // From here the simulator withholds acknowledgements, so the next wait can only end by its 100
    // ms limit.
    faults.dropAckEvery = 1;
    scanner.setFaults(faults);
    EXPECT_FALSE(await(Access::sendCommandAwaitingAck(vm, 0, rate->bytes, rate->acknowledgementID,
                                                      QStringLiteral("SET_RATE 250 Hz"), 100, std::nullopt, {})));
    // Four upper-case hex digits, zero-padded: 153 gives "0099" and 51740 gives "CA1C", the same
    // form the ACK receive lines use.
    const QString id = QStringLiteral("%1").arg(rate->acknowledgementID, 4, 16, QLatin1Char('0')).toUpper();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TX][S1][USB] SET_RATE 250 Hz timed out waiting for ACK 0x") +
                                        id + QLatin1Char('.')))
        << world.console->messages().join('\n').toStdString();

    // Shutdown both writes a stop on the connected USB route and removes the session, so the slot
    // count drops to zero.
    await(vm.shutdown());
    EXPECT_EQ(vm.sessionCount(), 0);
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown): ")));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Connect][S1] Disconnected.")));
}

TEST(SimulatorEndToEndTest, AnUnpluggedScannerComesBackInItsSlotInsideTheWindow)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40));
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
    Dependencies deps = offlineDependencies(world);
    deps.discovery = bus.discovery();
    // A short interval lets discovery notice both the unplug and the replug within the spin
    // limits.
    deps.timing.discoveryInterval = std::chrono::milliseconds(20);
    QuorvelViewModel vm(deps);
    vm.start();
    ASSERT_TRUE(spinUntil([&] { return vm.isUsbConnected(); }));
    // Kept to show that the replugged scanner returns to the same session rather than to a new one
    // in the same slot.
    const QUuid sessionID = vm.session(0)->sessionID;

    // Both sides go: the simulator closes its end, and the node leaves the fake tree so the next
    // discovery scan misses it.
    scanner.unplug();
    bus.unplug("ttyACM0");
    ASSERT_TRUE(spinUntil([&] { return !vm.isUsbConnected(); }));
    // The transport's failed read and the discovery scan both see the unplug; whichever
    // comes first opens the window.
    EXPECT_TRUE(world.console->contains(
                    QStringLiteral("[Reconnect][S1] USB transport lost; waiting for identity-matched reconnect.")) ||
                world.console->contains(
                    QStringLiteral("[Reconnect][S1] USB path disappeared; waiting for identity-matched reconnect.")))
        << world.console->messages().join('\n').toStdString();
    ASSERT_NE(vm.session(0), nullptr);
    // The session stays in its slot with a reconnect deadline set; the window is open while this
    // holds a value.
    EXPECT_TRUE(vm.session(0)->pendingUSBReconnectUntil);

    // Same node name and serial as before, so the reconnect can match the scanner's identity.
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
    ASSERT_TRUE(spinUntil([&] { return vm.isUsbConnected(); }));
    EXPECT_EQ(vm.sessionCount(), 1);
    EXPECT_EQ(vm.session(0)->sessionID, sessionID);
    // The returning USB link counts as a new connection of the same session, and the deadline is
    // cleared once it is back.
    EXPECT_EQ(vm.session(0)->usbConnectionGeneration, 2u);
    EXPECT_FALSE(vm.session(0)->pendingUSBReconnectUntil);
    EXPECT_FALSE(vm.isConnectInProgress());
    await(vm.shutdown());
}

TEST(SimulatorEndToEndTest, TcpScannerAnswersOverTcpAndARouteFallsBackToTheConnectedTransport)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40));
    const std::uint16_t port = scanner.listenTcp();
    QuorvelViewModel vm(offlineDependencies(world));
    vm.addManualTcpScanner();
    // Slot 0 is the manual scanner just added; the console numbers it S1.
    vm.connectTcp(0, "127.0.0.1", port, 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected() && vm.latestDeviceInfo() && vm.latestDeviceStatus(); }));
    EXPECT_EQ(vm.commandRoute(), CommandRoute::tcp);  // a TCP-only session uses TCP by itself
    // Device information over TCP leaves the address that was used alone.
    EXPECT_EQ(vm.tcpIpAddress(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(vm.tcpPort(), QString::number(port));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TCP][S1] Connected to 127.0.0.1:%1.").arg(port)));

    const auto rate = vm.session(0)->usbProtocolEndpoint->encodeSampleRate(1);
    ASSERT_TRUE(rate);
    // USB is asked for, but only TCP is connected, so the frame goes out on TCP and no USB
    // acknowledgement is counted. The expected session is the slot's own, so the wait goes on.
    EXPECT_TRUE(
        await(Access::sendCommandAwaitingAck(vm, 0, rate->bytes, rate->acknowledgementID, QStringLiteral("SET_RATE"),
                                             1500, CommandRoute::usb, Access::weakSession(vm, 0))));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][TCP] SET_RATE: ")));
    EXPECT_EQ(vm.session(0)->ackCount(CommandRoute::usb, rate->acknowledgementID), 0u);

    // A time limit of 0 ms counts as 1 ms, and the deadline is tested before the counter:
    // such a wait always ends with the time-out line, whenever the acknowledgement comes.
    EXPECT_FALSE(await(Access::sendCommandAwaitingAck(vm, 0, rate->bytes, rate->acknowledgementID,
                                                      QStringLiteral("SET_RATE"), 0, std::nullopt, {})));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][TCP] SET_RATE timed out waiting for ACK 0x")));

    // An expected session that is not the slot's any more ends the wait at once, silently.
    const auto before = world.console->lines().size();
    EXPECT_FALSE(
        await(Access::sendCommandAwaitingAck(vm, 0, rate->bytes, rate->acknowledgementID, QStringLiteral("SET_RATE"),
                                             1500, std::nullopt, std::make_shared<ScannerSession>())));
    EXPECT_EQ(world.console->lines().size(), before);

    await(vm.shutdown());  // never started: nothing happens
    EXPECT_EQ(vm.sessionCount(), 1);
    // Removes the session even though the model was never started, writing a stop on its TCP route
    // first.
    await(Access::disconnectAllSessions(vm, false));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][TCP] STOP_STREAM (shutdown): ")));
    EXPECT_EQ(vm.sessionCount(), 0);
}

TEST(SimulatorEndToEndTest, EightScannersTakeSlotsZeroToSevenAndANinthIsRefused)
{
    TestWorld world;
    std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
    QuorvelViewModel vm(offlineDependencies(world));
    for (int slot = 0; slot < 8; ++slot) {
        scanners.push_back(
            std::make_unique<sim::ScannerSimulator>(simConfig(sim::Family::tm40, static_cast<std::uint8_t>(slot))));
        // Each simulator gets its own loopback listener; the port returned is where the model
        // connects.
        const std::uint16_t port = scanners.back()->listenTcp();
        // Slots fill from the lowest free one, so each manual scanner lands in slot `slot` and
        // connectTcp names that same slot.
        vm.addManualTcpScanner();
        vm.connectTcp(slot, "127.0.0.1", port, 1);
    }
    // Device information in every slot shows all eight TCP links completed, not just that the
    // sessions exist.
    ASSERT_TRUE(spinUntil([&] {
        for (int slot = 0; slot < 8; ++slot)
            if (!vm.session(slot) || !vm.session(slot)->latestDeviceInfo) return false;
        return true;
    }));
    // The connected-scanner list is ordered by slot, so position i holds slot i.
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(vm.connectedScannerItems()[static_cast<std::size_t>(slot)].slotID, slot);
    // With all eight slots taken, the add is refused and only logged.
    vm.addManualTcpScanner();
    EXPECT_EQ(vm.sessionCount(), 8);
    EXPECT_TRUE(world.console->contains(QStringLiteral("[UI] Cannot add manual scanner right now.")));
}

TEST(SimulatorEndToEndTest, Tm50OnUsbIsMarkedStreamingByItsFirstFrames)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm50));
    FakeUsbBus bus(world.dir.path());
    // The second attribute differs from the TM-40 nodes' one, as the per-family choice further
    // down also shows.
    bus.plug("ttyACM3", "1999", "TM50SIM", scanner.plugIn());
    Dependencies deps = offlineDependencies(world);
    deps.discovery = bus.discovery();
    QuorvelViewModel vm(deps);
    vm.start();
    ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceStatus().has_value(); }));
    // Connecting alone does not mark a TM-50 streaming.
    EXPECT_FALSE(vm.session(0)->isUsbStreaming);

    // Refused before anything is written, with the reason naming the family and its connected
    // route.
    vm.sendCommand(0, ScannerControlCommand::startStreamTCP, QStringLiteral("START_STREAM_TCP"), CommandRoute::tcp);
    EXPECT_TRUE(world.console->contains(
        QStringLiteral("[TX][S1] Cannot send START_STREAM_TCP: unsupported for TM-50 over USB.")));

    scanner.startStreaming(sim::Route::usb);  // not asked for by the view model
    // Frames alone set both the session's USB flag and the model's overall streaming state.
    ASSERT_TRUE(spinUntil([&] { return vm.session(0)->isUsbStreaming && vm.isStreaming(); }));
    EXPECT_EQ(vm.session(0)->lastStreamRoute, CommandRoute::usb);
    // The grid and the reading count fill only once frames have gone through the pipeline to the
    // main thread.
    ASSERT_TRUE(
        spinUntil([&] { return vm.gridSlotPressures()[0][0].has_value() && vm.latestPacketReadingCount() > 0; }));

    // A TM-50 has no TCP endpoint: the stop command cannot go out on TCP.
    await(Access::sendStopStreamBeforeDisconnect(vm, Access::weakSession(vm, 0), CommandRoute::tcp));
    // The refusal is logged, and the USB stream keeps running, which the shutdown below then
    // stops.
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TX][S1] STOP_STREAM is unsupported on TCP.")));

    await(vm.shutdown());
    EXPECT_EQ(vm.sessionCount(), 0);
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown): ")));
    EXPECT_TRUE(spinUntil([&] { return !scanner.snapshot().streamRoute; }));  // the stop reached the scanner
}

// A scanner left streaming by an earlier run streams from the moment it connects: its
// frames mark it streaming on their route, so a log may start and the stream buttons offer
// Stop, without a Start first. A stop holds: frames still in flight do not mark it again.
TEST(SimulatorEndToEndTest, AScannerStreamingWhenItConnectsCountsAsStreamingOnItsRoute)
{
    struct Case {
        const char* name;
        sim::Family family;
        sim::Route route;
    };
    // Only routes each family offers: a TM-50 has no TCP case, as it has no TCP endpoint.
    for (const Case& c : {Case{"TM-40 on USB", sim::Family::tm40, sim::Route::usb},
                          Case{"TM-40 on TCP", sim::Family::tm40, sim::Route::tcp},
                          Case{"TM-50 on USB", sim::Family::tm50, sim::Route::usb}}) {
        SCOPED_TRACE(c.name);
        const bool tcp = c.route == sim::Route::tcp;
        TestWorld world;
        sim::SimConfig config = simConfig(c.family);
        if (c.family == sim::Family::tm50) config.model = 0;
        sim::ScannerSimulator scanner(config);
        FakeUsbBus bus(world.dir.path());
        // Port 0 is only a placeholder in the USB cases; it is never connected to.
        const std::uint16_t port = tcp ? scanner.listenTcp() : 0;
        // The simulator streams before the model exists, so nothing the model writes could have
        // started it.
        scanner.startStreaming(c.route);  // before this program ever spoke to it
        Dependencies deps = offlineDependencies(world);
        // A short grid interval lets the grid fill within the spin limit.
        deps.timing.pressureGridInterval = std::chrono::milliseconds(10);
        // The USB cases need a node in the fake tree; the TCP cases connect by hand below instead.
        if (!tcp) bus.plug("ttyACM0", c.family == sim::Family::tm50 ? "1999" : "1998", "SIM", scanner.plugIn());
        deps.discovery = bus.discovery();
        QuorvelViewModel vm(deps);
        // Logging gets a folder under the test's temporary directory, since logging is expected to
        // be allowed once the stream is seen.
        vm.setLogFolderPath(QString::fromStdString((world.dir.path() / "logs").string()));
        vm.start();
        if (tcp) {
            vm.addManualTcpScanner();
            vm.connectTcp(0, "127.0.0.1", port, 1);
        }
        ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceStatus() && vm.gridSlotPressures()[0][0].has_value(); }));
        // On failure the message shows why logging is blocked, which names what the model still
        // lacks.
        ASSERT_TRUE(spinUntil([&] { return vm.isStreaming(); })) << vm.startLoggingBlocker()->toStdString();
        const ScannerSession& session = *vm.session(0);
        EXPECT_EQ(session.isUsbStreaming, !tcp);
        EXPECT_EQ(session.isTcpStreaming, tcp);
        EXPECT_EQ(session.lastStreamRoute, tcp ? CommandRoute::tcp : CommandRoute::usb);
        EXPECT_TRUE(vm.canStartLogging()) << vm.startLoggingBlocker()->toStdString();
        // A stream is known, so both start buttons are off and only stop is offered.
        EXPECT_FALSE(vm.canStartUsbStream());
        EXPECT_FALSE(vm.canStartTcpStream());
        EXPECT_TRUE(vm.canStopStream());
        // No START_STREAM went out on either route, so the marking came from frames alone.
        EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] START_STREAM")));
        EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[TX][S1][TCP] START_STREAM")));

        vm.stopStream();
        // Waits until the simulator itself reports no stream route, so the stop was received.
        ASSERT_TRUE(spinUntil([&] { return !scanner.snapshot().streamRoute; }));
        // A frame that was still on its way when the stop went out.
        ScannerAcquisitionPresentation late;
        late.sessionID = session.sessionID;
        late.slotID = 0;
        late.route = tcp ? CommandRoute::tcp : CommandRoute::usb;
        late.readings.resize(4);
        vm.acquisitionMailbox().post(std::move(late));
        // Delivers the posted frame on the main thread now instead of waiting for the grid timer.
        vm.flushAcquisitionUpdates();
        EXPECT_FALSE(vm.isStreaming());
        EXPECT_FALSE(vm.canStartLogging());
        // With the hold in place the start button for the same route is offered again.
        EXPECT_TRUE(tcp ? vm.canStartTcpStream() : vm.canStartUsbStream());
        await(vm.shutdown());
    }
}

TEST(SimulatorEndToEndTest, ShutdownStopsLoggingThenDisconnectsInSlotOrder)
{
    TestWorld world;
    std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
    QuorvelViewModel vm(offlineDependencies(world));
    vm.start();
    // Slots 0 to 5; removing 1, 3 and 4 leaves 0, 2 and 5, which the console numbers S1, S3 and
    // S6.
    for (int i = 0; i < 6; ++i)
        vm.addManualTcpScanner();
    for (int slot : {1, 3, 4})
        await(Access::disconnectSession(vm, slot, {}, false));
    // Connected out of slot order, so the shutdown's slot order cannot be mistaken for connection
    // order.
    for (int slot : {5, 0, 2}) {
        scanners.push_back(
            std::make_unique<sim::ScannerSimulator>(simConfig(sim::Family::tm40, static_cast<std::uint8_t>(slot))));
        vm.connectTcp(slot, "127.0.0.1", scanners.back()->listenTcp(), 1);
    }
    ASSERT_TRUE(spinUntil([&] {
        return vm.session(0)->isTcpConnected && vm.session(2)->isTcpConnected && vm.session(5)->isTcpConnected;
    }));
    // Logging is only flagged through the access helpers with slot 2 marked as logged; no log file
    // is opened.
    Access::setLogging(vm, true);
    Access::addLoggedSlot(vm, 2);

    await(vm.shutdown());
    EXPECT_EQ(vm.sessionCount(), 0);
    EXPECT_FALSE(vm.isLogging());
    EXPECT_FALSE(vm.isLoggingTransitionInProgress());
    const QStringList lines = world.console->messages();
    // Returns the index of the first line starting with the prefix, or -1 when none does.
    const auto at = [&](const QString& prefix) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(prefix)) return i;
        return qsizetype(-1);
    };
    const auto stopped = at(QStringLiteral("[Logging] Stopped: app shutdown."));
    const auto s1 = at(QStringLiteral("[TX][S1][TCP] STOP_STREAM (shutdown): "));
    const auto s3 = at(QStringLiteral("[TX][S3][TCP] STOP_STREAM (shutdown): "));
    const auto s6 = at(QStringLiteral("[TX][S6][TCP] STOP_STREAM (shutdown): "));
    // Only the logging line is required to exist; a missing stop or disconnect line reads as -1
    // and fails its ordering check.
    ASSERT_GE(stopped, 0);
    EXPECT_LT(stopped, s1);
    EXPECT_LT(s1, at(QStringLiteral("[Connect][S1] Disconnected.")));
    EXPECT_LT(at(QStringLiteral("[Connect][S1] Disconnected.")), s3);
    EXPECT_LT(s3, at(QStringLiteral("[Connect][S3] Disconnected.")));
    EXPECT_LT(at(QStringLiteral("[Connect][S3] Disconnected.")), s6);
    EXPECT_LT(s6, at(QStringLiteral("[Connect][S6] Disconnected.")));

    await(vm.shutdown());  // a second shutdown finds nothing to do
}

TEST(SimulatorEndToEndTest, ShutdownDuringAUsbOpenAndATcpConnectLeavesNothingOpen)
{
    TestWorld world;
    sim::ScannerSimulator usbScanner(simConfig(sim::Family::tm40, 1));
    sim::ScannerSimulator tcpScanner(simConfig(sim::Family::tm40, 2));
    QuorvelViewModel vm(offlineDependencies(world));
    vm.start();
    vm.addManualTcpScanner();
    vm.connectTcp(0, "127.0.0.1", tcpScanner.listenTcp(), 1);
    // A device built by hand skips discovery: connectUsbDevice opens the simulator's
    // pseudo-terminal directly.
    SerialScannerDevice device;
    device.calloutPath = usbScanner.plugIn();
    device.family = ScannerFamily::tm40;
    // Slot 0 is taken by the TCP scanner, so this open uses slot 1, numbered S2 in the console.
    Access::connectUsbDevice(vm, device);
    ASSERT_TRUE(vm.isConnectInProgress());

    await(vm.shutdown());  // both completions arrive after it began
    // The open finishes on its own after shutdown; only then is the connecting session gone.
    ASSERT_TRUE(spinUntil([&] { return !Access::hasConnectingSession(vm); }));  // the open's completion came
    EXPECT_EQ(vm.sessionCount(), 0);
    EXPECT_FALSE(vm.isConnectInProgress());
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[Connect][S1] Connected")));
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[Connect][S2] Connected")));
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[TCP][S1] Connected")));
    // The model's side closed the TCP link even though its connect was still under way when
    // shutdown began.
    EXPECT_TRUE(spinUntil([&] { return !tcpScanner.snapshot().tcpClientConnected; }));
}

TEST(SimulatorEndToEndTest, ReleasingTheModelDuringAUsbOpenCallsNothingBack)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40, 1));
    {
        QuorvelViewModel vm(offlineDependencies(world));
        SerialScannerDevice device;
        device.calloutPath = scanner.plugIn();
        // The open has begun when the model is destroyed at the end of this block.
        Access::connectUsbDevice(vm, device);
    }
    testing::deliverPosted();  // the client's thread has ended: all it posted is here
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[Connect][S1] Connected")));
}

// A removal waiting for its TCP stop command to be written when the model goes: the
// session (whose pipeline posts into the model's mailbox) must go with the model.
TEST(SimulatorEndToEndTest, ReleasingTheModelDuringATcpStopCommandReleasesTheSession)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40));
    const std::uint16_t port = scanner.listenTcp();
    // Outlives the model, to show whether the session was released with it.
    std::weak_ptr<ScannerSession> weak;
    // Outlives the model too: the removal coroutine sets it after the model is gone.
    bool removalEnded = false;
    {
        QuorvelViewModel vm(offlineDependencies(world));
        vm.addManualTcpScanner();
        vm.connectTcp(0, "127.0.0.1", port, 1);
        ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
        scanner.startStreaming(sim::Route::tcp);  // frames keep reaching the pipeline
        // Flushes on each poll so frames posted by the pipeline reach the grid.
        ASSERT_TRUE(spinUntil([&] {
            vm.flushAcquisitionUpdates();
            return vm.gridSlotPressures()[0][0].has_value();
        }));
        weak = Access::weakSession(vm, 0);
        letBackgroundChecksEnd(vm, {0});

        // The stop command's write waits behind a task that holds the client's thread, so
        // the removal is suspended in that wait when the model goes.
        std::mutex mutex;
        std::condition_variable released;
        bool held = false;
        bool release = false;
        // This task blocks the client's I/O queue: it marks itself running, then waits until the
        // test lets it go.
        Access::session(vm, 0)->tcpClient->ioQueue().post([&] {
            std::unique_lock lock(mutex);
            held = true;
            released.notify_all();
            released.wait(lock, [&] { return release; });
        });
        {
            // Waits until the blocking task really runs, so the removal's write surely queues
            // behind it.
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return held; });
        }
        // The wrapper starts the removal at once and records when it finishes, whether or not the
        // model still exists.
        [](QCoro::Task<> removal, bool& ended) -> QCoro::Task<> {
            co_await removal;
            ended = true;
        }(Access::disconnectSession(vm, 0, {}, false), removalEnded);
        ASSERT_FALSE(removalEnded);
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    }
    // The session went with the model, even though the removal was still suspended in its write.
    EXPECT_TRUE(weak.expired());
    // The suspended removal still runs to its end once the I/O queue is free.
    EXPECT_TRUE(spinUntil([&] { return removalEnded; }));
    EXPECT_TRUE(spinUntil([&] { return !scanner.snapshot().tcpClientConnected; }));
}

TEST(SimulatorEndToEndTest, ReleasingTheModelClosesEveryPortWithoutCallingBack)
{
    TestWorld world;
    sim::ScannerSimulator usbScanner(simConfig(sim::Family::tm40, 1));
    sim::ScannerSimulator tcpScanner(simConfig(sim::Family::tm40, 2));
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1998", "A", usbScanner.plugIn());
    const std::uint16_t port = tcpScanner.listenTcp();
    Dependencies deps = offlineDependencies(world);
    deps.discovery = bus.discovery();
    {
        QuorvelViewModel vm(deps);
        vm.start();
        ASSERT_TRUE(spinUntil([&] { return vm.isUsbConnected(); }));
        vm.addManualTcpScanner();
        vm.connectTcp(1, "127.0.0.1", port, 1);
        ASSERT_TRUE(spinUntil([&] { return vm.session(1)->isTcpConnected; }));
        // The USB scanner is streaming when the model goes, so frames are still being delivered
        // into it.
        usbScanner.startStreaming(sim::Route::usb);
        letBackgroundChecksEnd(vm, {0, 1});
    }
    // The peers now see their links end; anything still queued finds no model.
    usbScanner.unplug();
    // The simulator drops its TCP client so the link is closed from the peer's side too.
    tcpScanner.closeTcpClient(true);
    EXPECT_TRUE(spinUntil([&] { return !tcpScanner.snapshot().tcpClientConnected; }));
}

}  // namespace
}  // namespace quorvel
