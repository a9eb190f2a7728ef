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

// What a TM-40's status may say about its streaming: for a stream over either link (as the
// simulator's TM-40 does by default), or only for one over one link.
struct StatusFlag {
    const char* name;
    std::optional<sim::Route> link;
};
const StatusFlag statusFlags[] = {{"the status speaks for either link", std::nullopt},
                                  {"the status speaks for TCP only", sim::Route::tcp},
                                  {"the status speaks for USB only", sim::Route::usb}};

// A stream command's acknowledgement that is only slow on a busy machine is never taken for
// a lost one.
void acknowledgementsNeverGivenUp(Dependencies& deps)
{
    deps.timing.streamCommandAcknowledgementLimit = 1h;
}

sim::Route simRoute(CommandRoute route)
{
    return route == CommandRoute::tcp ? sim::Route::tcp : sim::Route::usb;
}

// The window, the scanner and the commands between them have come to rest: every stream
// command written has reached the scanner and been acknowledged (or its acknowledgement
// given up), no start is held back, and every status request that the stream changes
// since `from` ask for has its answer.
bool streamCommandsAtRest(UsbScannerWorld& w, qsizetype from)
{
    const ScannerSession& session = *w.vm->selectedSession();
    if (session.heldStart) return false;
    const auto now = w.clock->monotonicNow();
    for (const auto& command : session.unacknowledgedStreamCommands)
        if (now < command.givenUpAt) return false;
    const QStringList messages = w.world.console->messages().mid(from);
    int written = 0;
    for (const QString& m : messages)
        for (const char* command : {"] STOP_STREAM: ", "] START_STREAM_USB: ", "] START_STREAM_TCP: "})
            if (m.startsWith(QStringLiteral("[TX][S1][")) && m.contains(QLatin1String(command))) ++written;
    const int asked = countPrefix(messages, QStringLiteral("[TX][S1][USB] REQ_DEV_STATUS"));
    return asked >= written && countPrefix(messages, QStringLiteral("[RX][S1][USB] DEV_STATUS")) >= asked;
}

// Lets the silence limit pass once every frame the scanner sent over USB so far has reached
// the window: the answer to a status request asked now comes after them on the link, and a
// round trip through the pipeline after that.
void passTheSilenceLimitAfterTheLastFrame(UsbScannerWorld& w)
{
    QuorvelViewModel& vm = *w.vm;
    const auto answers = [&] {
        return countPrefix(w.world.console->messages(), QStringLiteral("[RX][S1][USB] DEV_STATUS"));
    };
    const int before = answers();
    vm.sendCommand(0, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    ASSERT_TRUE(spinUntil([&] { return answers() > before; }));
    const QFuture<void> processed = vm.session(0)->acquisitionPipeline->resetChartAndFilters();
    ASSERT_TRUE(spinUntil([&] { return processed.isFinished(); }));
    vm.flushAcquisitionUpdates();
    w.clock->pass(ViewModelTiming{}.streamSilenceLimit + 1ms);
    vm.flushAcquisitionUpdates();
}

// A TM-40 whose status says "streaming" only for a stream over one link keeps its stream over
// the other shown while the frames come: its "not streaming" answers end nothing, ask for
// nothing more, and keep no log from starting.
TEST(StreamingTest, ATm40WhoseStatusSpeaksForOneLinkStaysStreamingOnTheOtherWhileItsFramesCome)
{
    for (const CommandRoute streamed : {CommandRoute::usb, CommandRoute::tcp}) {
        SCOPED_TRACE(rawValue(streamed));
        sim::SimConfig config = simConfig(sim::Family::tm40);
        config.faults.statusStreamingLink = streamed == CommandRoute::usb ? sim::Route::tcp : sim::Route::usb;
        UsbScannerWorld w(config);
        if (streamed == CommandRoute::tcp) {
            ASSERT_NO_FATAL_FAILURE(connectTcpAsWell(w));
        }
        QuorvelViewModel& vm = *w.vm;
        const testing::RecordingConsole& console = *w.world.console;
        const ScannerSession& session = *vm.selectedSession();
        vm.setLogFolderPath(QString::fromStdString(w.world.dir.path().string()));
        const auto from = console.messages().size();

        streamed == CommandRoute::usb ? vm.startUsbStream() : vm.startTcpStream();
        ASSERT_TRUE(spinUntil([&] {
            return w.scanner.snapshot().streamRoute == simRoute(streamed) && session.streamLastHeard &&
                   streamCommandsAtRest(w, from);
        }));
        // Two more answers, each with frames after it.
        for (int asked = 0; asked < 2; ++asked) {
            vm.sendCommand(0, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
            const auto heard = session.streamLastHeard;
            ASSERT_TRUE(spinUntil([&] {
                return !vm.isStreaming() ||
                       (streamCommandsAtRest(w, from) && session.streamLastHeard > heard &&
                        countPrefix(console.messages().mid(from), QStringLiteral("[RX][S1][USB] DEV_STATUS")) ==
                            asked + 2);
            }));
            ASSERT_TRUE(vm.isStreaming()) << "the stream was shown as stopped while its frames came";
        }
        const QStringList messages = console.messages().mid(from);
        EXPECT_EQ(messages.filter(QStringLiteral("[RX][S1][USB] DEV_STATUS streaming=false")).size(), 3);
        EXPECT_EQ(countPrefix(messages, QStringLiteral("[TX][S1][USB] REQ_DEV_STATUS")), 3) << "asked more often";
        EXPECT_TRUE(messages.filter(QStringLiteral("shown as stopped")).isEmpty());
        EXPECT_TRUE(vm.isStreaming());
        EXPECT_EQ(session.lastStreamRoute, streamed);
        EXPECT_EQ(vm.startLoggingBlocker(), std::nullopt);

        vm.stopStream();
        EXPECT_FALSE(vm.isStreaming());
        ASSERT_TRUE(spinUntil([&] { return !w.scanner.snapshot().streamRoute; }));
    }
}

// A stop over TCP and a start over USB pressed right after it: the scanner takes each link's
// commands in order but not the two links' against each other, so the start waits until the
// stop is acknowledged. Over a network slower than the cable the stop would otherwise reach
// the scanner after the start and end the stream it began. The window shows the USB stream at
// once, the console says why the start waits, and the scanner ends up sending what the window
// shows, whatever its status says.
TEST(StreamingTest, AStartWaitsForTheStopOnTheOtherLinkSoTheScannerTakesThemInOrder)
{
    for (const StatusFlag& flag : statusFlags) {
        SCOPED_TRACE(flag.name);
        UsbScannerWorld w(simConfig(sim::Family::tm40), acknowledgementsNeverGivenUp);
        ASSERT_NO_FATAL_FAILURE(connectTcpAsWell(w));
        QuorvelViewModel& vm = *w.vm;
        const testing::RecordingConsole& console = *w.world.console;
        const ScannerSession& session = *vm.selectedSession();
        vm.startTcpStream();
        ASSERT_TRUE(spinUntil([&] { return w.scanner.snapshot().streamRoute == sim::Route::tcp; }));
        w.scanner.setFaults(sim::Faults{.tcpCommandDelayMs = 300, .statusStreamingLink = flag.link});
        const auto from = console.messages().size();

        vm.stopStream();
        vm.startUsbStream();
        EXPECT_TRUE(session.isUsbStreaming);
        EXPECT_TRUE(vm.isStreaming());
        EXPECT_TRUE(console.contains(QStringLiteral(
            "[TX][S1][USB] START_STREAM_USB waits for the scanner to acknowledge STOP_STREAM sent over TCP.")));
        ASSERT_TRUE(spinUntil([&] {
            return console.containsPrefix(QStringLiteral("[TX][S1][USB] START_STREAM_USB: ")) &&
                   streamCommandsAtRest(w, from);
        }));
        EXPECT_EQ(w.scanner.snapshot().streamRoute, sim::Route::usb);
        const QStringList messages = console.messages().mid(from);
        const auto stopAcknowledged = indexOf(messages, QStringLiteral("[RX][S1][TCP] ACK id=0x0002"));
        const auto started = indexOf(messages, QStringLiteral("[TX][S1][USB] START_STREAM_USB: "));
        ASSERT_GE(stopAcknowledged, 0);
        EXPECT_LT(stopAcknowledged, started);
        vm.flushAcquisitionUpdates();
        EXPECT_TRUE(session.isUsbStreaming);
        EXPECT_FALSE(session.isTcpStreaming);
        EXPECT_TRUE(messages.filter(QStringLiteral("shown as stopped")).isEmpty());
    }
}

// Stop pressed while a start still waits for the other link: the later command wins. The
// start never goes out, the console says so, and the scanner and the window end stopped.
TEST(StreamingTest, AStopPressedWhileAStartWaitsWithdrawsTheStart)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40), acknowledgementsNeverGivenUp);
    ASSERT_NO_FATAL_FAILURE(connectTcpAsWell(w));
    QuorvelViewModel& vm = *w.vm;
    const testing::RecordingConsole& console = *w.world.console;
    vm.startTcpStream();
    ASSERT_TRUE(spinUntil([&] { return w.scanner.snapshot().streamRoute == sim::Route::tcp; }));
    w.scanner.setFaults(sim::Faults{.tcpCommandDelayMs = 300});
    const std::size_t commandsFrom = w.commandCount();
    const auto from = console.messages().size();

    vm.stopStream();
    vm.startUsbStream();
    ASSERT_TRUE(vm.selectedSession()->heldStart);
    vm.stopStream();
    EXPECT_FALSE(vm.isStreaming());
    EXPECT_TRUE(vm.canStartUsbStream());
    EXPECT_TRUE(console.contains(
        QStringLiteral("[TX][S1][USB] START_STREAM_USB not sent: the stream was stopped before it could go out.")));
    ASSERT_TRUE(spinUntil([&] {
        return controlCommands(w.commandsSince(commandsFrom), ScannerControlCommand::stopStream) == 2 &&
               streamCommandsAtRest(w, from);
    }));
    EXPECT_EQ(controlCommands(w.commandsSince(commandsFrom), ScannerControlCommand::startStreamUSB), 0);
    EXPECT_FALSE(w.scanner.snapshot().streamRoute);
    vm.flushAcquisitionUpdates();
    EXPECT_FALSE(vm.isStreaming());
}

// When the stop over the other link is never acknowledged, the start goes out once the
// acknowledgement limit has passed, and the console says so. Here the stop is also late: it
// reaches the scanner after the start and ends its stream. The window then learns it from the
// frames: once none has come for the silence limit, the stream is shown as stopped. (If the
// machine was slow enough for the start to reach the scanner after the stop, the scanner
// streams over USB and the window keeps showing it.)
TEST(StreamingTest, AStartWhoseAwaitedStopIsNeverAcknowledgedGoesOutAndASilentStreamIsShownStopped)
{
    UsbScannerWorld w(stopsNeverAcknowledged());
    ASSERT_NO_FATAL_FAILURE(connectTcpAsWell(w));
    QuorvelViewModel& vm = *w.vm;
    const testing::RecordingConsole& console = *w.world.console;
    const ScannerSession& session = *vm.selectedSession();
    const auto from = console.messages().size();
    vm.startTcpStream();
    ASSERT_TRUE(spinUntil(
        [&] { return w.scanner.snapshot().streamRoute == sim::Route::tcp && streamCommandsAtRest(w, from); }));
    sim::Faults faults = stopsNeverAcknowledged().faults;
    faults.tcpCommandDelayMs = 3000;
    w.scanner.setFaults(faults);
    const std::size_t commandsFrom = w.commandCount();

    vm.stopStream();
    vm.startUsbStream();
    ASSERT_TRUE(session.heldStart);
    w.clock->passEveryTimeLimit();
    ASSERT_TRUE(spinUntil([&] { return !session.heldStart; }));
    EXPECT_TRUE(console.contains(QStringLiteral(
        "[TX][S1][TCP] STOP_STREAM was not acknowledged within 2000 ms; START_STREAM_USB goes out anyway.")));
    EXPECT_TRUE(console.containsPrefix(QStringLiteral("[TX][S1][USB] START_STREAM_USB: ")));
    EXPECT_TRUE(session.isUsbStreaming);

    // The scanner has both commands, in whichever order it took them.
    ASSERT_TRUE(spinUntil([&] {
        const auto commands = w.commandsSince(commandsFrom);
        return controlCommands(commands, ScannerControlCommand::stopStream) == 1 &&
               controlCommands(commands, ScannerControlCommand::startStreamUSB) == 1;
    }));
    const auto sent = w.scanner.snapshot().streamRoute;
    std::cout << "the scanner " << (sent ? "took the stop first" : "took the start first") << std::endl;
    const QString silent =
        QStringLiteral("[RX][S1][USB] No pressure frames for 10 s; the USB stream is shown as stopped.");
    if (sent == sim::Route::usb) {
        EXPECT_TRUE(vm.isStreaming());
        return;
    }
    ASSERT_FALSE(sent);
    ASSERT_NO_FATAL_FAILURE(passTheSilenceLimitAfterTheLastFrame(w));
    EXPECT_FALSE(vm.isStreaming());
    EXPECT_EQ(console.count(silent), 1);
    EXPECT_EQ(vm.latestConsoleWarning().mid(15), silent);
    EXPECT_FALSE(session.lastStreamRoute);
    EXPECT_TRUE(vm.canStartUsbStream());

    // A new start shows the stream, and its frames keep it shown.
    w.scanner.setFaults({});
    vm.startUsbStream();
    ASSERT_TRUE(spinUntil([&] { return w.scanner.snapshot().streamRoute == sim::Route::usb; }));
    EXPECT_TRUE(vm.isStreaming());
}

// Stops and starts pressed in quick succession on both links, with the TCP link up to 300 ms
// slower than the cable or the scanner too busy to read for a moment: once the commands have
// come to rest, the scanner sends the stream the last press asked for and the window shows
// exactly that stream (or none), whatever the scanner's status says about its streaming.
TEST(StreamingTest, StopsAndStartsOnBothLinksEndWithTheStreamTheLastPressAskedFor)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40), acknowledgementsNeverGivenUp);
    ASSERT_NO_FATAL_FAILURE(connectTcpAsWell(w));
    QuorvelViewModel& vm = *w.vm;
    const testing::RecordingConsole& console = *w.world.console;
    const ScannerSession& session = *vm.selectedSession();
    enum class Press { stop, startUsb, startTcp };
    struct Sequence {
        const char* name;
        CommandRoute from;
        std::vector<Press> presses;
        std::optional<sim::Route> ends;
    };
    const Sequence sequences[] = {
        {"stop TCP, start USB", CommandRoute::tcp, {Press::stop, Press::startUsb}, sim::Route::usb},
        {"stop USB, start TCP", CommandRoute::usb, {Press::stop, Press::startTcp}, sim::Route::tcp},
        {"stop USB, start TCP, stop", CommandRoute::usb, {Press::stop, Press::startTcp, Press::stop}, std::nullopt},
        {"stop TCP, start TCP, stop", CommandRoute::tcp, {Press::stop, Press::startTcp, Press::stop}, std::nullopt},
        {"stop TCP, start USB, stop", CommandRoute::tcp, {Press::stop, Press::startUsb, Press::stop}, std::nullopt},
    };
    const int delaysMs[] = {0, 100, 200, 300};
    std::mt19937 random(48);
    std::uniform_int_distribution<int> gapMs(0, 120);
    const int rounds = testing::fromEnvironment("QUORVEL_STREAM_RACE_ROUNDS", 15);
    for (int round = 0; round < rounds; ++round) {
        const Sequence& sequence = sequences[round % std::size(sequences)];
        const StatusFlag& flag = statusFlags[(round / std::size(sequences)) % std::size(statusFlags)];
        const int delay = delaysMs[random() % std::size(delaysMs)];
        const bool busy = delay == 0;
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << sequence.name << ", " << flag.name
                                          << (busy ? ", the scanner busy"
                                                   : ", TCP late by " + std::to_string(delay) + " ms"));
        sim::Faults faults{.tcpCommandDelayMs = delay, .statusStreamingLink = flag.link};
        w.scanner.setFaults(faults);

        // The stream the sequence starts from.
        auto from = console.messages().size();
        if (session.lastStreamRoute != sequence.from || !vm.isStreaming()) {
            if (vm.isStreaming()) vm.stopStream();
            sequence.from == CommandRoute::usb ? vm.startUsbStream() : vm.startTcpStream();
        }
        ASSERT_TRUE(spinUntil([&] {
            return w.scanner.snapshot().streamRoute == simRoute(sequence.from) && streamCommandsAtRest(w, from);
        }));

        from = console.messages().size();
        faults.stopReading = busy;
        w.scanner.setFaults(faults);
        for (std::size_t i = 0; i < sequence.presses.size(); ++i) {
            if (i > 0) testing::pauseFor(std::chrono::milliseconds(gapMs(random)));
            const Press press = sequence.presses[i];
            ASSERT_TRUE(press == Press::stop       ? vm.canStopStream()
                        : press == Press::startUsb ? vm.canStartUsbStream()
                                                   : vm.canStartTcpStream());
            press == Press::stop       ? vm.stopStream()
            : press == Press::startUsb ? vm.startUsbStream()
                                       : vm.startTcpStream();
        }
        faults.stopReading = false;
        w.scanner.setFaults(faults);
        ASSERT_TRUE(spinUntil([&] { return streamCommandsAtRest(w, from); }));
        vm.flushAcquisitionUpdates();
        const auto sent = w.scanner.snapshot().streamRoute;
        EXPECT_EQ(sent, sequence.ends);
        EXPECT_EQ(session.isUsbStreaming, sent == sim::Route::usb);
        EXPECT_EQ(session.isTcpStreaming, sent == sim::Route::tcp);
        if (::testing::Test::HasFailure()) break;
    }
}

// A scanner that stops streaming by itself is shown stopped: a TM-50 once its status says so,
// a TM-40 once no frame has come for the silence limit (its status does not tell). When it
// starts again by itself, its frames show the stream again.
TEST(StreamingTest, AStreamTheScannerEndsOrStartsByItselfIsShownAsItIs)
{
    for (const sim::Family family : {sim::Family::tm40, sim::Family::tm50}) {
        const bool tm40 = family == sim::Family::tm40;
        SCOPED_TRACE(tm40 ? "TM-40" : "TM-50");
        UsbScannerWorld w(simConfig(family));
        ASSERT_TRUE(w.connected);
        QuorvelViewModel& vm = *w.vm;
        const testing::RecordingConsole& console = *w.world.console;
        const QString ended =
            tm40 ? QStringLiteral("[RX][S1][USB] No pressure frames for 10 s; the USB stream is shown as stopped.")
                 : QStringLiteral("[RX][S1][USB] The scanner is not streaming; its USB stream is shown as stopped.");
        vm.startUsbStream();
        ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceStatus()->isStreaming; }));

        w.scanner.stopStreaming();
        vm.sendCommand(0, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
        ASSERT_TRUE(spinUntil([&] { return !vm.latestDeviceStatus()->isStreaming; }));
        if (tm40) {
            vm.flushAcquisitionUpdates();
            EXPECT_TRUE(vm.isStreaming()) << "a TM-40's status ended the stream";
            ASSERT_NO_FATAL_FAILURE(passTheSilenceLimitAfterTheLastFrame(w));
        }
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
