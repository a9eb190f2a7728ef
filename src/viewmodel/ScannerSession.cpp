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

// The connection a route has now (0: none); a command went out on the one it had then.
std::uint64_t connectionOn(const ScannerSession& session, CommandRoute route)
{
    if (route == CommandRoute::tcp) return session.isTcpConnected ? session.tcpConnectionGeneration : 0;
    return session.isUsbConnected ? session.usbConnectionGeneration : 0;
}

ScannerSession::UnacknowledgedCommand unacknowledged(const ScannerSession& session, CommandRoute route,
                                                     std::uint16_t acknowledgementID)
{
    return {route, acknowledgementID, session.ackCount(route, acknowledgementID), connectionOn(session, route)};
}

bool settled(const ScannerSession& session, const ScannerSession::UnacknowledgedCommand& command)
{
    return session.ackCount(command.route, command.acknowledgementID) > command.acknowledgementsBefore ||
           connectionOn(session, command.route) != command.connection;
}

// Forgets the stream commands that were acknowledged, or whose connection has gone.
void forgetSettledCommands(ScannerSession& session)
{
    std::erase_if(session.unacknowledgedStops,
                  [&](const ScannerSession::UnacknowledgedCommand& stop) { return settled(session, stop); });
    if (session.unacknowledgedStart && settled(session, *session.unacknowledgedStart))
        session.unacknowledgedStart.reset();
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

bool ScannerSession::markStreamingFromFrames(CommandRoute route)
{
    const bool tcp = route == CommandRoute::tcp;
    bool& streams = tcp ? isTcpStreaming : isUsbStreaming;
    bool& otherStreams = tcp ? isUsbStreaming : isTcpStreaming;
    const bool held = tcp ? holdsTcpStreamMarkAfterStop : holdsUsbStreamMarkAfterStop;
    if (held || !(tcp ? isTcpConnected : isUsbConnected)) return false;
    if (streams && !otherStreams && lastStreamRoute == route) return false;
    // A scanner streams on one route at a time.
    streams = true;
    otherStreams = false;
    lastStreamRoute = route;
    noteStreamShown(*this);
    return true;
}

void ScannerSession::holdStreamMarksAfterStop(CommandRoute route, std::uint16_t acknowledgementID)
{
    forgetSettledCommands(*this);
    holdStreamMarks(*this);
    holdsMarksSinceTheScannerStopped = false;
    unacknowledgedStops.push_back(unacknowledged(*this, route, acknowledgementID));
}

void ScannerSession::startWritten(CommandRoute route, CommandRoute link, std::uint16_t acknowledgementID)
{
    (route == CommandRoute::tcp ? holdsTcpStreamMarkAfterStop : holdsUsbStreamMarkAfterStop) = false;
    holdsMarksSinceTheScannerStopped = false;
    unacknowledgedStart = unacknowledged(*this, link, acknowledgementID);
    noteStreamShown(*this);
}

void ScannerSession::statusRequested(CommandRoute route)
{
    auto& requests = statusRequestsOn(*this, route);
    ++requests.unanswered;
    forgetSettledCommands(*this);
    if (!unacknowledgedStops.empty()) ++requests.mayPredateAStop;
    // Over the start's own link the scanner takes the start first.
    if (unacknowledgedStart && unacknowledgedStart->route != route) ++requests.mayPredateTheStream;
}

bool ScannerSession::statusAnswered(CommandRoute route, bool isStreaming)
{
    auto& requests = statusRequestsOn(*this, route);
    // A status nobody here asked for counts as a new one.
    if (requests.unanswered > 0) --requests.unanswered;
    const bool mayPredateAStop = requests.mayPredateAStop > 0;
    if (mayPredateAStop) --requests.mayPredateAStop;
    const bool mayPredateTheStream = requests.mayPredateTheStream > 0;
    if (mayPredateTheStream) --requests.mayPredateTheStream;
    forgetSettledCommands(*this);
    if (!isStreaming) {
        // The scanner's one stream was stopped after it was started here (by a stop over
        // the other link that it took last, say) or ended by itself.
        if (mayPredateTheStream) return false;
        const bool wasShown = this->isStreaming();
        isUsbStreaming = isTcpStreaming = false;
        lastStreamRoute.reset();
        if (wasShown) {
            holdStreamMarks(*this);
            holdsMarksSinceTheScannerStopped = true;
            heldFramesLastAsked.reset();
        }
        return wasShown;
    }
    // A stream this session started explains the status; the other route's hold then keeps
    // that route's late frames from taking the mark over.
    if (!mayPredateAStop && unacknowledgedStops.empty() && !this->isStreaming()) {
        holdsUsbStreamMarkAfterStop = holdsTcpStreamMarkAfterStop = false;
        holdsMarksSinceTheScannerStopped = false;
    }
    return false;
}

bool ScannerSession::asksAboutHeldFrames(CommandRoute route, std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds spacing)
{
    const bool held = route == CommandRoute::tcp ? holdsTcpStreamMarkAfterStop : holdsUsbStreamMarkAfterStop;
    const bool connected = route == CommandRoute::tcp ? isTcpConnected : isUsbConnected;
    if (!held || !holdsMarksSinceTheScannerStopped || !connected) return false;
    if (statusRequestsOn(*this, commandRoute).unanswered > 0) return false;
    if (heldFramesLastAsked && now - *heldFramesLastAsked < spacing) return false;
    heldFramesLastAsked = now;
    return true;
}

bool ScannerSession::awaitsStreamAcknowledgementBeside(CommandRoute route)
{
    forgetSettledCommands(*this);
    return std::any_of(unacknowledgedStops.begin(), unacknowledgedStops.end(),
                       [&](const UnacknowledgedCommand& stop) { return stop.route != route; }) ||
           (unacknowledgedStart && unacknowledgedStart->route != route);
}

void ScannerSession::normalizeCommandRoute()
{
    const bool tcp =
        capabilities.supportsTCP && isTcpConnected && (commandRoute == CommandRoute::tcp || !isUsbConnected);
    commandRoute = tcp ? CommandRoute::tcp : CommandRoute::usb;
}

}  // namespace quorvel
