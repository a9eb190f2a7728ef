// The acquisition buttons on the real view model: streams started and stopped on each
// route of scanner-sim, the tare over simulated flow and its reset, the chart reset, and
// what each does without a selected or connected scanner.
#include "OperationsTestSupport.h"

#include "scanner/protocol/TM40ProtocolEndpoint.h"

#include <QElapsedTimer>

#include <cmath>
#include <iostream>
#include <random>

namespace quorvel {
namespace {

using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;
using namespace std::chrono_literals;

// The index of the first message that starts with the prefix, -1 when none does.
qsizetype indexOf(const QStringList& messages, const QString& prefix)
{
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages[i].startsWith(prefix)) return i;
    return -1;
}

int countPrefix(const QStringList& messages, const QString& prefix)
{
    return static_cast<int>(
        std::count_if(messages.begin(), messages.end(), [&](const QString& m) { return m.startsWith(prefix); }));
}

TEST(StreamingTest, StreamsStartStopAndRestartOnUsbAndOnTcp)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40));
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;
    sim::ScannerSimulator& scanner = w.scanner;
    const testing::RecordingConsole& console = *w.world.console;
    vm.connectTcp(0, "127.0.0.1", scanner.listenTcp(), 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    // The status the new connection asked for comes first: a late one, sent before the
    // stream started, would report it stopped.
    ASSERT_TRUE(
        spinUntil([&] { return countPrefix(console.messages(), QStringLiteral("[RX][S1][TCP] DEV_STATUS")) > 0; }));
    const ScannerSession& session = *vm.selectedSession();

    for (int round = 0; round < 2; ++round) {  // the second round is the restart
        SCOPED_TRACE(round);
        ASSERT_TRUE(vm.canStartUsbStream());
        vm.startUsbStream();
        EXPECT_TRUE(session.isUsbStreaming);
        EXPECT_FALSE(session.isTcpStreaming);
        EXPECT_EQ(session.lastStreamRoute, CommandRoute::usb);
        EXPECT_TRUE(vm.isStreaming());
        EXPECT_FALSE(vm.canStartTcpStream());
        ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::usb; }));
        // The status request after the change reports the stream.
        ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceStatus()->isStreaming; }));
        ASSERT_TRUE(spinUntil([&] { return vm.gridSlotPressures()[0][0].has_value(); }));

        const int tcpStarts = countPrefix(console.messages(), QStringLiteral("[TX][S1][TCP] START_STREAM_TCP"));
        vm.startTcpStream();  // already streaming: nothing
        EXPECT_EQ(countPrefix(console.messages(), QStringLiteral("[TX][S1][TCP] START_STREAM_TCP")), tcpStarts);
        vm.stopStream();
        EXPECT_FALSE(vm.isStreaming());
        EXPECT_FALSE(session.lastStreamRoute);
        ASSERT_TRUE(spinUntil([&] { return !scanner.snapshot().streamRoute; }));

        vm.startTcpStream();
        EXPECT_TRUE(session.isTcpStreaming);
        EXPECT_EQ(session.lastStreamRoute, CommandRoute::tcp);
        ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::tcp; }));
        vm.stopStream();
        EXPECT_FALSE(vm.isStreaming());
        ASSERT_TRUE(spinUntil([&] { return !scanner.snapshot().streamRoute; }));
        // The status asked for after the stop went over USB, and the scanner may have
        // answered it before it took the stop over TCP; one asked for now reports it.
        vm.sendCommand(0, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
        ASSERT_TRUE(spinUntil([&] { return !vm.latestDeviceStatus()->isStreaming; }));
    }
    const QStringList messages = console.messages();
    EXPECT_EQ(countPrefix(messages, QStringLiteral("[TX][S1][USB] START_STREAM_USB: ")), 2);
    EXPECT_EQ(countPrefix(messages, QStringLiteral("[TX][S1][TCP] START_STREAM_TCP: ")), 2);
    EXPECT_EQ(countPrefix(messages, QStringLiteral("[TX][S1][USB] STOP_STREAM: ")), 2);
    EXPECT_EQ(countPrefix(messages, QStringLiteral("[TX][S1][TCP] STOP_STREAM: ")), 2);

    // Streaming on both routes: the stop goes out over USB first, then over TCP.
    Access::session(vm, 0)->isUsbStreaming = true;
    Access::session(vm, 0)->isTcpStreaming = true;
    vm.stopStream();
    const QStringList after = console.messages().mid(messages.size());
    const auto usbStop = indexOf(after, QStringLiteral("[TX][S1][USB] STOP_STREAM: "));
    const auto tcpStop = indexOf(after, QStringLiteral("[TX][S1][TCP] STOP_STREAM: "));
    ASSERT_GE(usbStop, 0);
    EXPECT_LT(usbStop, tcpStop);
    EXPECT_FALSE(vm.isStreaming());
}

TEST(StreamingTest, Tm50StreamsOverUsbOnlyAndKeepsItsMarkWhileFramesArrive)
{
    UsbScannerWorld w(simConfig(sim::Family::tm50));
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;
    sim::ScannerSimulator& scanner = w.scanner;
    const testing::RecordingConsole& console = *w.world.console;

    const auto before = console.lines().size();
    vm.startTcpStream();  // no TCP on a TM-50: nothing, not even a line
    EXPECT_EQ(console.lines().size(), before);
    EXPECT_FALSE(vm.canStartTcpStream());

    vm.startUsbStream();
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::usb; }));
    ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceStatus()->isStreaming && vm.latestPacketReadingCount() > 0; }));
    EXPECT_TRUE(vm.selectedSession()->isUsbStreaming);
    EXPECT_EQ(vm.selectedSession()->lastStreamRoute, CommandRoute::usb);

    vm.stopStream();
    ASSERT_TRUE(spinUntil([&] { return !scanner.snapshot().streamRoute && !vm.latestDeviceStatus()->isStreaming; }));
    EXPECT_FALSE(vm.isStreaming());

    // Frames that were still on their way when the stop went out do not mark it again.
    ScannerAcquisitionPresentation late;
    late.sessionID = vm.selectedSession()->sessionID;
    late.slotID = 0;
    late.route = CommandRoute::usb;
    late.readings.resize(4);
    vm.acquisitionMailbox().post(std::move(late));
    vm.flushAcquisitionUpdates();
    EXPECT_FALSE(vm.isStreaming());
    EXPECT_FALSE(vm.selectedSession()->isUsbStreaming);

    // A new start lifts that: its frames mark the scanner as streaming as before.
    vm.startUsbStream();
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::usb; }));
    EXPECT_TRUE(vm.isStreaming());
}

// Whether a frame of the scanner in slot 0 that arrives now over `route` marks it as
// streaming; the frame stands for one that was still on its way when the stop went out.
bool lateFrameMarksStreaming(QuorvelViewModel& vm, CommandRoute route = CommandRoute::usb)
{
    ScannerAcquisitionPresentation late;
    late.sessionID = vm.session(0)->sessionID;
    late.slotID = 0;
    late.route = route;
    late.readings.resize(4);
    vm.acquisitionMailbox().post(std::move(late));
    vm.flushAcquisitionUpdates();
    return vm.isStreaming();
}

std::uint16_t stopStreamAcknowledgement()
{
    return TM40ProtocolEndpoint().encodeControlCommand(ScannerControlCommand::stopStream)->acknowledgementID;
}

// A TM-40 that never acknowledges a stop: a test delivers the acknowledgement when it
// chooses, or never.
sim::SimConfig stopsNeverAcknowledged()
{
    sim::SimConfig config = simConfig(sim::Family::tm40);
    config.faults.dropAckWithID = stopStreamAcknowledgement();
    return config;
}

// The status a test delivers answers no request of the model's own: none is asked for
// after a stream change.
void noStatusAfterStreamChanges(Dependencies& deps)
{
    deps.timing.statusAfterStreamChangeDelay = 1h;
}

// Streams the scanner over `route` (connecting TCP first for that) and stops it again.
void streamAndStop(UsbScannerWorld& w, CommandRoute route)
{
    QuorvelViewModel& vm = *w.vm;
    if (route == CommandRoute::tcp) {
        vm.connectTcp(0, "127.0.0.1", w.scanner.listenTcp(), 1);
        ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
        vm.startTcpStream();
    } else {
        vm.startUsbStream();
    }
    const sim::Route streamed = route == CommandRoute::tcp ? sim::Route::tcp : sim::Route::usb;
    ASSERT_TRUE(spinUntil([&] { return w.scanner.snapshot().streamRoute == streamed; }));
    vm.stopStream();
    ASSERT_TRUE(spinUntil([&] { return !w.scanner.snapshot().streamRoute; }));
}

// A status the scanner answered just before it took a stop (one asked for earlier, or over
// the other route) still says it streams. Until the stop is acknowledged no status lets the
// frames that were on their way mark the scanner streaming again: a TM-40 would stay marked
// although it stopped. Once it is, a status that says the scanner streams (someone started
// it again) lets its frames mark it as before.
TEST(StreamingTest, OnlyAStatusAfterTheStopIsAcknowledgedLetsFramesMarkTheStreamAgain)
{
    UsbScannerWorld w(stopsNeverAcknowledged(), noStatusAfterStreamChanges);
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;
    ASSERT_NO_FATAL_FAILURE(streamAndStop(w, CommandRoute::usb));

    DeviceStatusSummary streams;
    streams.isStreaming = true;
    Access::handlePacket(vm, 0, streams, CommandRoute::usb);
    EXPECT_FALSE(lateFrameMarksStreaming(vm)) << "a status from before the stop lifted its hold";

    Access::handlePacket(vm, 0, CommandAck{stopStreamAcknowledgement()}, CommandRoute::usb);
    EXPECT_FALSE(lateFrameMarksStreaming(vm)) << "the acknowledgement alone lifted the hold";
    Access::handlePacket(vm, 0, streams, CommandRoute::usb);
    EXPECT_TRUE(lateFrameMarksStreaming(vm));
    EXPECT_TRUE(vm.session(0)->isUsbStreaming);
}

// A stop whose connection has gone (closed, or replaced by a new one after a replug) can no
// longer be acknowledged, so it waits for nothing: a status that says the scanner streams
// (started again over the other route, or over the new connection) lets its frames mark it
// as before. The scanner never acknowledges a stop here.
TEST(StreamingTest, AStopOnAConnectionThatHasGoneHoldsTheMarksNoLonger)
{
    for (const CommandRoute stoppedOn : {CommandRoute::tcp, CommandRoute::usb}) {
        SCOPED_TRACE(rawValue(stoppedOn));
        UsbScannerWorld w(stopsNeverAcknowledged(), noStatusAfterStreamChanges);
        ASSERT_TRUE(w.connected);
        QuorvelViewModel& vm = *w.vm;
        const ScannerSession& session = *vm.session(0);
        ASSERT_NO_FATAL_FAILURE(streamAndStop(w, stoppedOn));

        DeviceStatusSummary streams;
        streams.isStreaming = true;
        Access::handlePacket(vm, 0, streams, CommandRoute::usb);
        ASSERT_FALSE(lateFrameMarksStreaming(vm)) << "the stop held nothing while its connection was there";

        if (stoppedOn == CommandRoute::tcp) {
            const std::uint64_t connection = session.tcpConnectionGeneration;
            w.scanner.closeTcpClient(false);
            // Gone, whether or not a new connection has been made since.
            ASSERT_TRUE(
                spinUntil([&] { return !session.isTcpConnected || session.tcpConnectionGeneration != connection; }));
        } else {
            const std::uint64_t connection = session.usbConnectionGeneration;
            w.scanner.unplug();
            ASSERT_TRUE(spinUntil([&] { return !vm.isUsbConnected(); }));
            w.bus.replug("ttyACM0", w.scanner.plugIn());
            ASSERT_TRUE(
                spinUntil([&] { return session.isUsbConnected && session.usbConnectionGeneration != connection; }));
        }
        Access::handlePacket(vm, 0, streams, CommandRoute::usb);
        EXPECT_TRUE(lateFrameMarksStreaming(vm));
        EXPECT_TRUE(session.isUsbStreaming);
    }
}

// How many control commands with `controlCode` are among `commands`.
int controlCommands(const std::vector<sim::Command>& commands, ScannerControlCommand command)
{
    return static_cast<int>(std::count_if(commands.begin(), commands.end(), [&](const sim::Command& c) {
        return c.type == 0x0010 && c.payload.size() >= 2 && (c.payload[0] | (c.payload[1] << 8)) == code(command);
    }));
}

// Connects the scanner, already connected over USB, over TCP as well and waits for the
// status that connection asked for; the model's own status requests still go over USB.
void connectTcpAsWell(UsbScannerWorld& w)
{
    ASSERT_TRUE(w.connected);
    w.vm->connectTcp(0, "127.0.0.1", w.scanner.listenTcp(), 1);
    ASSERT_TRUE(spinUntil([&] { return w.vm->isTcpConnected(); }));
    ASSERT_TRUE(spinUntil(
        [&] { return countPrefix(w.world.console->messages(), QStringLiteral("[RX][S1][TCP] DEV_STATUS")) > 0; }));
    ASSERT_EQ(w.vm->selectedSession()->commandRoute, CommandRoute::usb);
}

// Stop over TCP and Start USB pressed right after it: the two commands go out on links of
// their own, so the scanner may take the start first and then stop the stream it just
// started. Whatever order it takes them in, once the window has the answers to the status
// requests that follow the two presses, it shows the stream the scanner sends, or none.
TEST(StreamingTest, AStopOverTcpAndAStartOverUsbRightAfterItEndWithTheStreamTheScannerSends)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40));
    ASSERT_NO_FATAL_FAILURE(connectTcpAsWell(w));
    QuorvelViewModel& vm = *w.vm;
    const testing::RecordingConsole& console = *w.world.console;
    const ScannerSession& session = *vm.selectedSession();
    // Every status request of the model's goes over USB; true once `count` of them have gone
    // out and each has its answer.
    const auto requests = [&] {
        return countPrefix(console.messages(), QStringLiteral("[TX][S1][USB] REQ_DEV_STATUS"));
    };
    const auto answered = [&](int count) {
        const int asked = requests();
        return asked >= count && countPrefix(console.messages(), QStringLiteral("[RX][S1][USB] DEV_STATUS")) >= asked;
    };

    std::mt19937 random(48);
    const int gapsMs[] = {0, 0, 0, 1, 2, 4, 8};
    int stoppedByTheStop = 0;
    int rounds = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    for (; rounds < testing::fromEnvironment("QUORVEL_STREAM_RACE_ROUNDS", 60) && elapsed.elapsed() < 4000; ++rounds) {
        SCOPED_TRACE(rounds);
        int before = requests();
        vm.startTcpStream();
        ASSERT_TRUE(session.isTcpStreaming);
        ASSERT_TRUE(
            spinUntil([&] { return w.scanner.snapshot().streamRoute == sim::Route::tcp && answered(before + 1); }));
        const std::size_t from = w.commandCount();
        before = requests();

        // Half the time the scanner is busy while both presses go out: it then finds the
        // start and the stop waiting together, and takes the start first.
        const bool busy = random() % 2 == 0;
        if (busy) w.scanner.setFaults(sim::Faults{.stopReading = true});
        vm.stopStream();
        testing::pauseFor(std::chrono::milliseconds(gapsMs[random() % std::size(gapsMs)]));
        ASSERT_TRUE(vm.canStartUsbStream());
        vm.startUsbStream();
        ASSERT_TRUE(session.isUsbStreaming);
        if (busy) w.scanner.setFaults({});

        // The scanner has both commands and the window the answers to the status requests
        // that follow both presses.
        ASSERT_TRUE(spinUntil([&] {
            const auto commands = w.commandsSince(from);
            return controlCommands(commands, ScannerControlCommand::stopStream) == 1 &&
                   controlCommands(commands, ScannerControlCommand::startStreamUSB) == 1 && answered(before + 2);
        }));
        vm.flushAcquisitionUpdates();
        const auto sent = w.scanner.snapshot().streamRoute;
        EXPECT_EQ(vm.isStreaming(), sent.has_value());
        EXPECT_EQ(session.isUsbStreaming, sent == sim::Route::usb);
        EXPECT_FALSE(session.isTcpStreaming);
        if (!sent) ++stoppedByTheStop;
        if (::testing::Test::HasFailure()) break;

        // Back to a TCP stream for the next round.
        if (vm.isStreaming()) {
            before = requests();
            vm.stopStream();
            ASSERT_TRUE(spinUntil([&] { return !w.scanner.snapshot().streamRoute && answered(before + 1); }));
        }
    }
    std::cout << rounds << " rounds, the scanner stopped by the TCP stop in " << stoppedByTheStop << std::endl;
}

// Over a network slower than the cable, a stop sent over TCP reaches the scanner well after
// the USB start that followed it, and stops the stream that start began. The status asked
// for after the two presses waits for the stop to be acknowledged, so its answer tells the
// window so; frames that were on their way do not bring the stream back; a new start does.
TEST(StreamingTest, AStopThatReachesTheScannerAfterTheStartThatFollowedItEndsTheStreamShown)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40));
    ASSERT_NO_FATAL_FAILURE(connectTcpAsWell(w));
    QuorvelViewModel& vm = *w.vm;
    const testing::RecordingConsole& console = *w.world.console;
    const auto started = console.messages().size();
    vm.startTcpStream();
    ASSERT_TRUE(spinUntil([&] {
        return console.messages()
                   .mid(started)
                   .filter(QStringLiteral("[RX][S1][USB] DEV_STATUS streaming=true"))
                   .size() == 1;
    }));
    w.scanner.setFaults(sim::Faults{.tcpCommandDelayMs = 300});
    const std::size_t from = w.commandCount();
    const auto before = console.messages().size();

    vm.stopStream();
    vm.startUsbStream();
    ASSERT_TRUE(vm.selectedSession()->isUsbStreaming);
    ASSERT_TRUE(spinUntil([&] {
        const QStringList after = console.messages().mid(before);
        return controlCommands(w.commandsSince(from), ScannerControlCommand::stopStream) == 1 &&
               countPrefix(after, QStringLiteral("[RX][S1][USB] DEV_STATUS")) == 2;
    }));
    EXPECT_FALSE(w.scanner.snapshot().streamRoute);
    vm.flushAcquisitionUpdates();
    ASSERT_FALSE(vm.isStreaming());
    EXPECT_FALSE(lateFrameMarksStreaming(vm)) << "a frame sent before the stop showed the stream again";
    EXPECT_TRUE(vm.canStartUsbStream());
    const QStringList after = console.messages().mid(before);
    EXPECT_EQ(after.filter(QStringLiteral("[RX][S1][USB] DEV_STATUS streaming=false")).size(), 2) << "stale answers";
    EXPECT_EQ(after.count(QStringLiteral("[RX][S1][USB] The scanner is not streaming; its USB stream is shown as "
                                         "stopped.")),
              1);

    w.scanner.setFaults({});
    const auto restarted = console.messages().size();
    vm.startUsbStream();
    ASSERT_TRUE(spinUntil([&] {
        return console.messages().mid(restarted).contains(
            QStringLiteral("[RX][S1][USB] DEV_STATUS streaming=true tcpClient=true rate=100 Hz range=+/-2500 Pa"));
    }));
    EXPECT_EQ(w.scanner.snapshot().streamRoute, sim::Route::usb);
    EXPECT_TRUE(vm.selectedSession()->isUsbStreaming);
}

// A scanner that stops streaming by itself is shown stopped once a status says so, whatever
// its family; when it starts again by itself, its frames ask it and show the stream again.
TEST(StreamingTest, AStreamTheScannerEndsOrStartsByItselfIsShownAsItIs)
{
    for (const sim::Family family : {sim::Family::tm40, sim::Family::tm50}) {
        SCOPED_TRACE(family == sim::Family::tm40 ? "TM-40" : "TM-50");
        UsbScannerWorld w(simConfig(family));
        ASSERT_TRUE(w.connected);
        QuorvelViewModel& vm = *w.vm;
        const testing::RecordingConsole& console = *w.world.console;
        const QString ended = QStringLiteral(
            "[RX][S1][USB] The scanner is not streaming; its USB stream is shown as "
            "stopped.");
        vm.startUsbStream();
        ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceStatus()->isStreaming; }));

        w.scanner.stopStreaming();
        vm.sendCommand(0, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
        ASSERT_TRUE(spinUntil([&] { return !vm.isStreaming(); }));
        EXPECT_EQ(console.count(ended), 1);
        EXPECT_FALSE(vm.selectedSession()->lastStreamRoute);
        EXPECT_TRUE(vm.canStartUsbStream());

        w.scanner.startStreaming(sim::Route::usb);
        ASSERT_TRUE(spinUntil([&] { return vm.isStreaming(); }));
        EXPECT_TRUE(vm.selectedSession()->isUsbStreaming);
        EXPECT_EQ(console.count(ended), 1);
    }
}

// The flags follow what was written: a command that could not go out leaves them as they
// were, and its console line says why.
TEST(StreamingTest, ACommandThatCannotBeWrittenLeavesTheStreamingFlags)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40));
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;
    const testing::RecordingConsole& console = *w.world.console;
    vm.startUsbStream();
    ASSERT_TRUE(vm.isStreaming());

    // The port goes away under the session before the transport has reported it.
    Access::session(vm, 0)->serialClient->close();
    vm.stopStream();
    EXPECT_TRUE(console.containsPrefix(QStringLiteral("[TX][S1][USB] STOP_STREAM failed: ")));
    EXPECT_TRUE(vm.selectedSession()->isUsbStreaming);
    EXPECT_EQ(vm.selectedSession()->lastStreamRoute, CommandRoute::usb);
    EXPECT_TRUE(vm.isStreaming());
    EXPECT_TRUE(vm.canStopStream());

    Access::session(vm, 0)->isUsbStreaming = false;
    Access::syncSelectedSessionFields(vm);
    vm.startUsbStream();
    EXPECT_TRUE(console.containsPrefix(QStringLiteral("[TX][S1][USB] START_STREAM_USB failed: ")));
    EXPECT_FALSE(vm.selectedSession()->isUsbStreaming);
    EXPECT_FALSE(vm.isStreaming());
    EXPECT_TRUE(vm.canStartUsbStream());
}

TEST(StreamingTest, TareTakesTheMeanOfOneSecondOfFlowAndResetClearsIt)
{
    TestWorld world;
    sim::SimConfig config = simConfig(sim::Family::tm40);
    config.flow.kind = sim::FlowModel::Kind::constant;
    config.flow.constant = {100, 200, 300, 400, 500, 600, 700, 800};
    config.flow.noisePa = 2;
    sim::ScannerSimulator scanner(config);
    const std::uint16_t port = scanner.listenTcp();
    QuorvelViewModel vm(operationsDependencies(world));  // the tare collects for the real second
    vm.start();
    vm.addManualTcpScanner();
    vm.connectTcp(0, "127.0.0.1", port, 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    vm.startTcpStream();
    ASSERT_TRUE(spinUntil([&] { return vm.gridSlotPressures()[0][7].value_or(0) > 790; }));

    vm.tare();
    vm.tare();  // pressed again while collecting: nothing
    EXPECT_TRUE(vm.isCollectingTare());
    EXPECT_FALSE(vm.canTare());
    EXPECT_EQ(world.console->count(QStringLiteral("[Tare][S1] Collecting pressure samples for 1 second...")), 1);
    ASSERT_TRUE(spinUntil([&] { return !vm.isCollectingTare(); }));
    const ScannerSession& session = *vm.selectedSession();
    EXPECT_GT(session.tareSampleCount, 20);
    EXPECT_TRUE(world.console->contains(
        QStringLiteral("[Tare][S1] Applied offsets from %1 samples.").arg(session.tareSampleCount)));
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_NEAR(session.tareOffsets[i], 100.0 * static_cast<double>(i + 1), 1.5) << i;
    EXPECT_TRUE(session.hasAnyTareOffset);
    // The grid shows tared values.
    ASSERT_TRUE(spinUntil([&] {
        const auto& row = vm.gridSlotPressures()[0];
        return std::all_of(row.begin(), row.end(), [](const auto& v) { return v && std::abs(*v) < 15; });
    }));

    vm.resetTare();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Tare][S1] Offsets cleared.")));
    EXPECT_FALSE(session.hasAnyTareOffset);
    EXPECT_EQ(session.tareOffsets, (std::array<float, 8>{}));
    ASSERT_TRUE(spinUntil([&] { return vm.gridSlotPressures()[0][7].value_or(0) > 790; }));
    await(vm.shutdown());
}

// A tare belongs to the session and the request that started it.
class TareOwnershipTest : public ::testing::Test {
protected:
    TareOwnershipTest()
    {
        deps = world.dependencies();
        deps.timing.tareCollection = 400ms;
    }
    // A manual scanner in the lowest free slot that counts as connected.
    void addConnectedScanner(QuorvelViewModel& vm)
    {
        vm.addManualTcpScanner();
        Access::session(vm, vm.selectedScannerSlotID())->isTcpConnected = true;
        Access::syncSelectedSessionFields(vm);
    }
    int count(const QString& message) const { return world.console->count(message); }

    TestWorld world;
    Dependencies deps;
};

TEST_F(TareOwnershipTest, AResetEndsTheCollectionAtOnceWithoutOffsets)
{
    deps.timing.tareCollection = 20s;
    QuorvelViewModel vm(deps);
    addConnectedScanner(vm);
    vm.tare();
    vm.resetTare();
    EXPECT_FALSE(vm.isCollectingTare());
    ASSERT_TRUE(
        spinUntil([&] { return count(QStringLiteral("[Tare][S1] No samples captured. Offsets unchanged.")) == 1; }));
    const QStringList messages = world.console->messages();
    EXPECT_LT(messages.indexOf(QStringLiteral("[Tare][S1] Offsets cleared.")),
              messages.indexOf(QStringLiteral("[Tare][S1] No samples captured. Offsets unchanged.")));
    EXPECT_FALSE(vm.selectedSession()->hasAnyTareOffset);
    EXPECT_TRUE(vm.canTare());
}

TEST_F(TareOwnershipTest, ANewTareAfterAResetIsNotEndedByTheOldOne)
{
    QuorvelViewModel vm(deps);
    addConnectedScanner(vm);
    vm.tare();
    vm.resetTare();
    QElapsedTimer elapsed;
    elapsed.start();
    vm.tare();  // before the first tare's task has woken
    ASSERT_TRUE(vm.isCollectingTare());
    ASSERT_TRUE(spinUntil([&] { return !vm.isCollectingTare(); }));
    EXPECT_GE(elapsed.elapsed(), 400 - 5);
    // Only the second tare reports; the first one was no longer the session's.
    EXPECT_EQ(count(QStringLiteral("[Tare][S1] No samples captured. Offsets unchanged.")), 1);
    EXPECT_EQ(count(QStringLiteral("[Tare][S1] Collecting pressure samples for 1 second...")), 2);
}

TEST_F(TareOwnershipTest, ARemovedScannerTareNeverReachesTheScannerThatTakesItsSlot)
{
    QuorvelViewModel vm(deps);
    addConnectedScanner(vm);
    vm.tare();
    await(Access::disconnectSession(vm, 0, {}, false));
    addConnectedScanner(vm);  // a new scanner in slot 0
    ASSERT_EQ(vm.selectedScannerSlotID(), 0);
    EXPECT_FALSE(vm.isCollectingTare());
    EXPECT_TRUE(vm.canTare());

    vm.tare();  // the new scanner's own tare runs its full time
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(spinUntil([&] { return !vm.isCollectingTare(); }));
    EXPECT_GE(elapsed.elapsed(), 400 - 5);
    EXPECT_EQ(count(QStringLiteral("[Tare][S1] No samples captured. Offsets unchanged.")), 1);
}

TEST_F(TareOwnershipTest, AModelReleasedDuringATareLeavesNothingRunning)
{
    {
        QuorvelViewModel vm(deps);
        addConnectedScanner(vm);
        vm.tare();
    }
    // The tare's wait was ended with its session; its task finds no model (ASan).
    testing::deliverPosted();
    testing::deliverPosted();
    EXPECT_EQ(count(QStringLiteral("[Tare][S1] No samples captured. Offsets unchanged.")), 0);
}

// A quit just after a stream start and a tare: shutdown ends the waits they left behind
// and nothing goes out to the scanner after it (a task left waiting leaks under ASan).
TEST(StreamingTest, AQuitEndsTheWaitsThatAStreamStartAndATareLeftBehind)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40), [](Dependencies& deps) {
        deps.timing.statusAfterStreamChangeDelay = 1h;
        deps.timing.tareCollection = 1h;
    });
    ASSERT_TRUE(w.connected);
    w.vm->startUsbStream();
    ASSERT_TRUE(spinUntil([&] { return w.scanner.snapshot().streamRoute == sim::Route::usb; }));
    w.vm->tare();
    ASSERT_TRUE(w.vm->isCollectingTare());
    const std::size_t before = w.commandCount();

    await(w.vm->shutdown());
    EXPECT_EQ(w.vm->sessionCount(), 0);
    testing::deliverPosted();
    EXPECT_EQ(controlCommands(w.commandsSince(before), ScannerControlCommand::requestDeviceStatus), 0);
    EXPECT_EQ(w.world.console->count(QStringLiteral("[Tare][S1] No samples captured. Offsets unchanged.")), 0);
}

TEST(StreamingTest, ChartResetReturnsTheCalibrationStatusAndMayRunWhileLogging)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    vm.addManualTcpScanner();
    vm.addManualTcpScanner();
    vm.setSelectedScannerSlotID(0);
    const QString resetLine = QStringLiteral("[UI][S1] Raw and calibrated chart state reset.");
    // A result from before the reset, on the session and on show: the reset replaces both
    // with the status rule's result, logging or not.
    CalibrationResult before;
    before.isValid = true;
    before.statusText = "Valid";
    before.yawDegrees = 3.5;
    Access::session(vm, 0)->latestCalibrationResult = before;
    Access::setCalibrationView(vm, {}, {}, before);
    Access::setLogging(vm, true);
    vm.resetChart();
    ASSERT_TRUE(spinUntil([&] { return world.console->contains(resetLine); }));
    EXPECT_EQ(Access::session(vm, 0)->latestCalibrationResult, CalibrationResult::invalid("No calibration assigned"));
    EXPECT_EQ(vm.currentCalibrationResult(), CalibrationResult::invalid("No calibration assigned"));
    EXPECT_TRUE(vm.isLogging());
    Access::setLogging(vm, false);

    // A selection change while the reset waits: the session is reset and its line written,
    // but what is on show stays the newly selected scanner's.
    Access::session(vm, 1)->latestCalibrationResult = before;
    vm.resetChart();
    vm.setSelectedScannerSlotID(1);
    ASSERT_EQ(vm.currentCalibrationResult(), before);
    ASSERT_TRUE(spinUntil([&] { return world.console->count(resetLine) == 2; }));
    EXPECT_EQ(Access::session(vm, 0)->latestCalibrationResult, CalibrationResult::invalid("No calibration assigned"));
    EXPECT_EQ(vm.currentCalibrationResult(), before);
}

TEST(StreamingTest, EveryActionSaysSoWithoutASelectedOrConnectedScanner)
{
    struct Case {
        void (QuorvelViewModel::*action)();
        const char* withoutSelection;
        const char* withoutConnection;  // nullptr: nothing is written
    };
    const Case cases[] = {
        {&QuorvelViewModel::startUsbStream, "[TX] Cannot start USB stream: no selected scanner.", nullptr},
        {&QuorvelViewModel::startTcpStream, "[TX] Cannot start TCP stream: no selected scanner.", nullptr},
        {&QuorvelViewModel::stopStream, "[TX] Cannot stop stream: no selected scanner.", nullptr},
        {&QuorvelViewModel::tare, "[Tare] Cannot tare: no selected scanner.", "[Tare][S1] Cannot tare: not connected."},
        {&QuorvelViewModel::resetTare, "[Tare] Cannot reset: no selected scanner.",
         "[Tare][S1] Cannot reset: not connected."},
        {&QuorvelViewModel::resetChart, "[UI] Cannot reset chart: no selected scanner.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.withoutSelection);
        TestWorld world;
        QuorvelViewModel vm(world.dependencies());
        (vm.*c.action)();
        EXPECT_EQ(world.console->messages(), QStringList{QString::fromLatin1(c.withoutSelection)});

        vm.addManualTcpScanner();
        const auto before = world.console->messages().size();
        if (c.action == &QuorvelViewModel::resetChart) continue;  // allowed without a connection
        (vm.*c.action)();
        const QStringList written = world.console->messages().mid(before);
        EXPECT_EQ(written, c.withoutConnection ? QStringList{QString::fromLatin1(c.withoutConnection)} : QStringList{});
        EXPECT_FALSE(vm.isStreaming());
        EXPECT_FALSE(vm.isCollectingTare());
    }
}

}  // namespace
}  // namespace quorvel
