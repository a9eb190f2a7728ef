#include "viewmodel/ScannerSession.h"

#include <algorithm>

namespace quorvel {

ScannerCapabilities capabilitiesForFamily(ScannerFamily family)
{
    const bool tm40 = family == ScannerFamily::tm40;
    ScannerCapabilities c;
    c.supportsUSB = true;
    c.supportsTCP = tm40;
    c.supportsDeviceConfiguration = true;
    c.supportsNetworkConfiguration = tm40;
    c.supportsFirmwareUpdate = true;
    c.supportsTare = true;
    c.supportsLogging = true;
    c.supportsCalibration = true;
    c.rawPressureChannelCount = pressureChannelCount;
    return c;
}

ScannerCapabilities manualScannerCapabilities()
{
    return capabilitiesForFamily(ScannerFamily::tm40);  // every flag of a TM-40 is set
}

bool UsbOpenTicket::takeOver(std::unique_ptr<SerialPortClient>& client)
{
    const std::lock_guard lock(m_mutex);
    if (m_returned || !client) return false;
    m_abandoned = std::move(client);
    return true;
}

bool UsbOpenTicket::isAbandoned()
{
    const std::lock_guard lock(m_mutex);
    return m_abandoned != nullptr;
}

bool UsbOpenTicket::finish()
{
    std::unique_ptr<SerialPortClient> abandoned;
    {
        const std::lock_guard lock(m_mutex);
        m_returned = true;
        abandoned = std::move(m_abandoned);
    }
    return abandoned == nullptr;  // a handed-over client is destroyed here, on its own thread
}

ScannerSession::~ScannerSession()
{
    if (usbOpenInFlight) usbOpenInFlight->takeOver(serialClient);
}

void ScannerSession::closeSerialPort()
{
    if (!serialClient) return;
    if (usbOpenInFlight && usbOpenInFlight->takeOver(serialClient)) return;
    serialClient->close();
}

std::uint64_t ScannerSession::ackCount(CommandRoute route, std::uint16_t identifier) const
{
    const auto& counters = route == CommandRoute::tcp ? tcpAckCounters : usbAckCounters;
    const auto found = counters.find(identifier);
    return found == counters.end() ? 0 : found->second;
}

void ScannerSession::normalizeStreamingFlags()
{
    if (!isUsbConnected) isUsbStreaming = false;
    if (!isTcpConnected) isTcpStreaming = false;
}

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// The connection a route has now (0: none); a command went out on the one it had then.
std::uint64_t connectionOn(const ScannerSession& session, CommandRoute route)
{
    if (route == CommandRoute::tcp) return session.isTcpConnected ? session.tcpConnectionGeneration : 0;
    return session.isUsbConnected ? session.usbConnectionGeneration : 0;
}

// Forgets the stream commands whose connection has gone: they will never be acknowledged.
void forgetCommandsOfGoneConnections(ScannerSession& session)
{
    std::erase_if(session.unacknowledgedStreamCommands, [&](const ScannerSession::StreamCommand& command) {
        return connectionOn(session, command.route) != command.connection;
    });
}

// A stream command that something may still wait for.
bool isAwaited(const ScannerSession::StreamCommand& command, TimePoint now)
{
    return now < command.givenUpAt;
}

// Whether a stop (or a start over another link than `route`) is still awaited.
bool awaits(ScannerSession& session, bool stops, std::optional<CommandRoute> route, TimePoint now)
{
    forgetCommandsOfGoneConnections(session);
    return std::any_of(session.unacknowledgedStreamCommands.begin(), session.unacknowledgedStreamCommands.end(),
                       [&](const ScannerSession::StreamCommand& command) {
                           return (command.command == ScannerControlCommand::stopStream) == stops &&
                                  command.route != route && isAwaited(command, now);
                       });
}

bool awaitsAStop(ScannerSession& session, TimePoint now)
{
    return awaits(session, true, std::nullopt, now);
}

bool awaitsAStartBeside(ScannerSession& session, CommandRoute route, TimePoint now)
{
    return awaits(session, false, route, now);
}

void streamCommandWritten(ScannerSession& session, ScannerControlCommand command, CommandRoute link,
                          std::uint16_t acknowledgementID, TimePoint now)
{
    forgetCommandsOfGoneConnections(session);
    session.unacknowledgedStreamCommands.push_back({++session.streamCommandsWritten, command, link, acknowledgementID,
                                                    connectionOn(session, link),
                                                    now + session.streamCommandAcknowledgementLimit});
}

// The route's status requests on its present connection: those of an earlier one are
// never answered.
ScannerSession::StatusRequests& statusRequestsOn(ScannerSession& session, CommandRoute route)
{
    auto& requests = route == CommandRoute::tcp ? session.tcpStatusRequests : session.usbStatusRequests;
    const std::uint64_t connection = connectionOn(session, route);
    if (requests.connection != connection) requests = {connection, 0, 0, 0};
    return requests;
}

// Frames of either route mark nothing for now; a status asked for before may be older than
// what holds them.
void holdStreamMarks(ScannerSession& session)
{
    session.holdsUsbStreamMarkAfterStop = session.holdsTcpStreamMarkAfterStop = true;
    for (const CommandRoute each : {CommandRoute::usb, CommandRoute::tcp}) {
        auto& requests = statusRequestsOn(session, each);
        requests.mayPredateAStop = requests.unanswered;
    }
}

// A stream is shown from now on: a status asked for before may have been answered before
// the scanner sent it.
void noteStreamShown(ScannerSession& session)
{
    for (const CommandRoute each : {CommandRoute::usb, CommandRoute::tcp}) {
        auto& requests = statusRequestsOn(session, each);
        requests.mayPredateTheStream = requests.unanswered;
    }
}

}  // namespace

bool ScannerSession::markStreamingFromFrames(CommandRoute route, TimePoint now)
{
    const bool tcp = route == CommandRoute::tcp;
    bool& streams = tcp ? isTcpStreaming : isUsbStreaming;
    bool& otherStreams = tcp ? isUsbStreaming : isTcpStreaming;
    if (streams) streamLastHeard = now;
    const bool held = tcp ? holdsTcpStreamMarkAfterStop : holdsUsbStreamMarkAfterStop;
    if (held || !(tcp ? isTcpConnected : isUsbConnected)) return false;
    if (streams && !otherStreams && lastStreamRoute == route) return false;
    // A scanner streams on one route at a time.
    streams = true;
    otherStreams = false;
    lastStreamRoute = route;
    streamLastHeard = now;
    noteStreamShown(*this);
    return true;
}

void ScannerSession::holdStreamMarksAfterStop(CommandRoute route, std::uint16_t acknowledgementID, TimePoint now)
{
    holdStreamMarks(*this);
    holdsMarksSinceTheScannerStopped = false;
    streamCommandWritten(*this, ScannerControlCommand::stopStream, route, acknowledgementID, now);
}

void ScannerSession::startWritten(CommandRoute route, CommandRoute link, std::uint16_t acknowledgementID, TimePoint now)
{
    (route == CommandRoute::tcp ? holdsTcpStreamMarkAfterStop : holdsUsbStreamMarkAfterStop) = false;
    holdsMarksSinceTheScannerStopped = false;
    streamCommandWritten(*this, startStreamCommand(route), link, acknowledgementID, now);
    streamLastHeard = now;
    noteStreamShown(*this);
}

void ScannerSession::acknowledgementArrived(CommandRoute route, std::uint16_t identifier)
{
    forgetCommandsOfGoneConnections(*this);
    auto& commands = unacknowledgedStreamCommands;
    const auto own = std::find_if(commands.begin(), commands.end(), [&](const StreamCommand& command) {
        return command.route == route && command.acknowledgementID == identifier;
    });
    if (own == commands.end()) return;
    const std::uint64_t sequence = own->sequence;
    std::erase_if(commands,
                  [&](const StreamCommand& command) { return command.route == route && command.sequence <= sequence; });
}

void ScannerSession::statusRequested(CommandRoute route, TimePoint now)
{
    auto& requests = statusRequestsOn(*this, route);
    ++requests.unanswered;
    if (awaitsAStop(*this, now)) ++requests.mayPredateAStop;
    // Over the start's own link the scanner takes the start first.
    if (awaitsAStartBeside(*this, route, now)) ++requests.mayPredateTheStream;
}

bool ScannerSession::statusAnswered(CommandRoute route, bool isStreaming, TimePoint now)
{
    auto& requests = statusRequestsOn(*this, route);
    // A status nobody here asked for counts as a new one.
    if (requests.unanswered > 0) --requests.unanswered;
    const bool mayPredateAStop = requests.mayPredateAStop > 0;
    if (mayPredateAStop) --requests.mayPredateAStop;
    const bool mayPredateTheStream = requests.mayPredateTheStream > 0;
    if (mayPredateTheStream) --requests.mayPredateTheStream;
    if (!isStreaming) {
        // A TM-50's one stream was ended after it was started here, by the scanner itself.
        if (family != ScannerFamily::tm50 || mayPredateTheStream) return false;
        const bool wasShown = this->isStreaming();
        isUsbStreaming = isTcpStreaming = false;
        lastStreamRoute.reset();
        if (wasShown) {
            holdStreamMarks(*this);
            holdsMarksSinceTheScannerStopped = true;
            heldFramesLastAsked.reset();
            heldFramesQuestions = 0;
        }
        return wasShown;
    }
    // A stream this session started explains the status; the other route's hold then keeps
    // that route's late frames from taking the mark over.
    if (!mayPredateAStop && !awaitsAStop(*this, now) && !this->isStreaming()) {
        holdsUsbStreamMarkAfterStop = holdsTcpStreamMarkAfterStop = false;
        holdsMarksSinceTheScannerStopped = false;
    }
    return false;
}

bool ScannerSession::asksAboutHeldFrames(CommandRoute route, TimePoint now, std::chrono::milliseconds spacing)
{
    // Enough to see a stream the scanner started again; an answer that keeps saying it does
    // not stream while frames come is not asked again and again.
    constexpr int questionLimit = 3;
    const bool held = route == CommandRoute::tcp ? holdsTcpStreamMarkAfterStop : holdsUsbStreamMarkAfterStop;
    const bool connected = route == CommandRoute::tcp ? isTcpConnected : isUsbConnected;
    if (!held || !holdsMarksSinceTheScannerStopped || !connected) return false;
    if (heldFramesQuestions >= questionLimit) return false;
    if (statusRequestsOn(*this, commandRoute).unanswered > 0) return false;
    if (heldFramesLastAsked && now - *heldFramesLastAsked < spacing) return false;
    heldFramesLastAsked = now;
    ++heldFramesQuestions;
    return true;
}

std::vector<ScannerSession::StreamCommand> ScannerSession::streamCommandsAwaitedBeside(CommandRoute route,
                                                                                       TimePoint now)
{
    forgetCommandsOfGoneConnections(*this);
    std::vector<StreamCommand> awaited;
    std::copy_if(unacknowledgedStreamCommands.begin(), unacknowledgedStreamCommands.end(), std::back_inserter(awaited),
                 [&](const StreamCommand& command) { return command.route != route && isAwaited(command, now); });
    return awaited;
}

bool ScannerSession::isUnacknowledged(std::uint64_t sequence)
{
    forgetCommandsOfGoneConnections(*this);
    return std::any_of(unacknowledgedStreamCommands.begin(), unacknowledgedStreamCommands.end(),
                       [&](const StreamCommand& command) { return command.sequence == sequence; });
}

bool ScannerSession::endsSilentStream(TimePoint now, std::chrono::milliseconds limit)
{
    if (family != ScannerFamily::tm40) return false;
    // A held start has not asked for the stream yet; the silence counts from its writing.
    if (!isStreaming() || heldStart) {
        streamLastHeard.reset();
        return false;
    }
    if (!streamLastHeard) streamLastHeard = now;
    if (now - *streamLastHeard <= limit) return false;
    isUsbStreaming = isTcpStreaming = false;
    lastStreamRoute.reset();
    streamLastHeard.reset();
    return true;
}

void ScannerSession::normalizeCommandRoute()
{
    const bool tcp =
        capabilities.supportsTCP && isTcpConnected && (commandRoute == CommandRoute::tcp || !isUsbConnected);
    commandRoute = tcp ? CommandRoute::tcp : CommandRoute::usb;
}

}  // namespace quorvel
