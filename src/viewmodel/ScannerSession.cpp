#include "viewmodel/ScannerSession.h"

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
    return true;
}

namespace {

// The connection a route has now (0: none); a stop went out on the one it had then.
std::uint64_t connectionOn(const ScannerSession& session, CommandRoute route)
{
    if (route == CommandRoute::tcp) return session.isTcpConnected ? session.tcpConnectionGeneration : 0;
    return session.isUsbConnected ? session.usbConnectionGeneration : 0;
}

// Forgets the stops that were acknowledged, or whose connection has gone.
void forgetSettledStops(ScannerSession& session)
{
    std::erase_if(session.unacknowledgedStops, [&](const ScannerSession::UnacknowledgedStop& stop) {
        return session.ackCount(stop.route, stop.acknowledgementID) > stop.acknowledgementsBefore ||
               connectionOn(session, stop.route) != stop.connection;
    });
}

// The route's status requests on its present connection: those of an earlier one are
// never answered.
ScannerSession::StatusRequests& statusRequestsOn(ScannerSession& session, CommandRoute route)
{
    auto& requests = route == CommandRoute::tcp ? session.tcpStatusRequests : session.usbStatusRequests;
    const std::uint64_t connection = connectionOn(session, route);
    if (requests.connection != connection) requests = {connection, 0, 0};
    return requests;
}

}  // namespace

void ScannerSession::holdStreamMarksAfterStop(CommandRoute route, std::uint16_t acknowledgementID)
{
    forgetSettledStops(*this);
    holdsUsbStreamMarkAfterStop = holdsTcpStreamMarkAfterStop = true;
    unacknowledgedStops.push_back(
        {route, acknowledgementID, ackCount(route, acknowledgementID), connectionOn(*this, route)});
    for (const CommandRoute each : {CommandRoute::usb, CommandRoute::tcp}) {
        auto& requests = statusRequestsOn(*this, each);
        requests.mayPredateAStop = requests.unanswered;
    }
}

void ScannerSession::statusRequested(CommandRoute route)
{
    auto& requests = statusRequestsOn(*this, route);
    ++requests.unanswered;
    forgetSettledStops(*this);
    if (!unacknowledgedStops.empty()) ++requests.mayPredateAStop;
}

void ScannerSession::statusAnswered(CommandRoute route, bool isStreaming)
{
    auto& requests = statusRequestsOn(*this, route);
    // A status nobody here asked for counts as a new one.
    if (requests.unanswered > 0) --requests.unanswered;
    const bool mayPredateAStop = requests.mayPredateAStop > 0;
    if (mayPredateAStop) --requests.mayPredateAStop;
    forgetSettledStops(*this);
    // A stream this session started explains the status; the other route's hold then keeps
    // that route's late frames from taking the mark over.
    if (isStreaming && !mayPredateAStop && unacknowledgedStops.empty() && !this->isStreaming())
        holdsUsbStreamMarkAfterStop = holdsTcpStreamMarkAfterStop = false;
}

void ScannerSession::normalizeCommandRoute()
{
    const bool tcp =
        capabilities.supportsTCP && isTcpConnected && (commandRoute == CommandRoute::tcp || !isUsbConnected);
    commandRoute = tcp ? CommandRoute::tcp : CommandRoute::usb;
}

}  // namespace quorvel
