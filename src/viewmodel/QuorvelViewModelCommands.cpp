// Sending frames to a scanner and waiting for their acknowledgements.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

#include <QCoro/QCoroTimer>

namespace quorvel {

namespace {

// Turns a route's raw value into text for the "unsupported ... over <route>" warning below.
QString routeLabel(CommandRoute route)
{
    return QString::fromLatin1(rawValue(route));
}

}  // namespace

// Picks the link a command goes out on. The asked route is the caller's, or the session's own
// command route when the caller gave none. A TCP-capable scanner falls back to its other link when
// the asked one is down, while any other scanner only ever uses USB. Example: asked tcp, TCP down,
// USB up gives usb. Each refusal is written to the console as a warning and yields no transport.
std::optional<QuorvelViewModel::ChosenTransport> QuorvelViewModel::chooseTransport(int slot, const QString& label,
                                                                                   std::optional<CommandRoute> route)
{
    const auto session = sessionInSlot(slot);
    const QString refusal = consolePrefix(u"TX", slot) + QStringLiteral("Cannot send ") + label;
    if (!session || !session->isAnyConnected()) {
        consoleWarning(refusal + QStringLiteral(": not connected."));
        return std::nullopt;
    }
    const CommandRoute asked = route.value_or(session->commandRoute);
    std::optional<CommandRoute> chosen;
    if (session->capabilities.supportsTCP) {
        const CommandRoute other = asked == CommandRoute::tcp ? CommandRoute::usb : CommandRoute::tcp;
        // Reads the live connection flag of either link, so the fallback is checked against the
        // session's current state.
        const auto connected = [&](CommandRoute r) {
            return r == CommandRoute::tcp ? session->isTcpConnected : session->isUsbConnected;
        };
        if (connected(asked))
            chosen = asked;
        else if (connected(other))
            chosen = other;
    } else if (session->isUsbConnected) {
        chosen = CommandRoute::usb;
    }
    if (!chosen) {
        consoleWarning(refusal + QStringLiteral(": USB not connected."));
        return std::nullopt;
    }
    return ChosenTransport{*chosen, session};
}

// A throwing send or write is caught here, reported with the command's label and turned into
// false. Only a write that returned is logged, with its bytes in hex.
bool QuorvelViewModel::writeToTransport(const ChosenTransport& chosen, const std::vector<std::uint8_t>& bytes,
                                        const QString& label)
{
    const QString prefix = consolePrefix(u"TX", chosen.session->slotID, chosen.route) + label;
    try {
        if (chosen.route == CommandRoute::tcp)
            chosen.session->tcpClient->send(bytes);
        else
            chosen.session->serialClient->write(bytes);
    } catch (const std::exception& error) {
        consoleWarning(prefix + QStringLiteral(" failed: ") + QString::fromUtf8(error.what()));
        return false;
    }
    consoleLog(prefix + QStringLiteral(": ") + commandHexString(bytes));
    return true;
}

bool QuorvelViewModel::sendCommand(int slot, ScannerControlCommand command, const QString& label,
                                   std::optional<CommandRoute> route)
{
    // A stop asked for wins over a start still held back; whatever the stop's fate, the start
    // no longer goes out.
    if (const auto session = sessionInSlot(slot); session && command == ScannerControlCommand::stopStream) {
        if (const auto held = std::exchange(session->heldStart, std::nullopt)) {
            consoleLog(consolePrefix(u"TX", slot, held->route) +
                       QString::fromLatin1(quorvel::label(startStreamCommand(held->route))) +
                       QStringLiteral(" not sent: the stream was stopped before it could go out."));
        }
    }
    const auto chosen = chooseTransport(slot, label, route);
    if (!chosen) return false;
    const auto& endpoint = chosen->route == CommandRoute::tcp ? chosen->session->tcpProtocolEndpoint
                                                              : chosen->session->usbProtocolEndpoint;
    // A missing endpoint for the chosen link and a command the endpoint cannot encode both end in
    // the warning below.
    const auto encoded = endpoint ? endpoint->encodeControlCommand(command) : std::nullopt;
    if (!encoded) {
        consoleWarning(consolePrefix(u"TX", slot) + QStringLiteral("Cannot send ") + label +
                       QStringLiteral(": unsupported for ") +
                       QString::fromLatin1(displayName(chosen->session->family)) + QStringLiteral(" over ") +
                       routeLabel(chosen->route) + QLatin1Char('.'));
        return false;
    }
    // The session's bookkeeping below runs only after a write that did not throw, so a failed send
    // records nothing.
    if (!writeToTransport(*chosen, encoded->bytes, label)) return false;
    ScannerSession& session = *chosen->session;
    const auto now = m_deps.clock->monotonicNow();
    // For starts, the first route is the stream the command names and the second is the link that
    // carried it, so a USB-stream start may have gone out over TCP. The acknowledgement ID and the
    // send time go with each record.
    if (command == ScannerControlCommand::stopStream)
        session.holdStreamMarksAfterStop(chosen->route, encoded->acknowledgementID, now);
    else if (command == ScannerControlCommand::startStreamUSB)
        session.startWritten(CommandRoute::usb, chosen->route, encoded->acknowledgementID, now);
    else if (command == ScannerControlCommand::startStreamTCP)
        session.startWritten(CommandRoute::tcp, chosen->route, encoded->acknowledgementID, now);
    else if (command == ScannerControlCommand::requestDeviceStatus)
        session.statusRequested(chosen->route, now);
    return true;
}

// Writes the bytes once, then polls until the acknowledgement counter for this route and ID grows
// past its value read just before the write. Example: a count of 3 before the write and 4 at a
// poll returns true. Bytes, label and the weak session are taken by value because the coroutine
// may outlive the caller's frame.
QCoro::Task<bool> QuorvelViewModel::sendCommandAwaitingAck(int slot, std::vector<std::uint8_t> bytes,
                                                           std::uint16_t acknowledgementID, QString label,
                                                           int timeoutMs, std::optional<CommandRoute> route,
                                                           std::weak_ptr<ScannerSession> expected)
{
    QPointer<QuorvelViewModel> self(this);
    WeakSession weak;
    CommandRoute used = CommandRoute::usb;
    std::uint64_t baseline = 0;
    {
        const auto found = sessionInSlot(slot);
        if (!found || !found->isAnyConnected()) {
            // chooseTransport is called here only to log why nothing was sent; its result is
            // ignored.
            chooseTransport(slot, label, route);  // writes the refusal line
            co_return false;
        }
        // Owner-based comparison with an empty pointer tells a caller who passed no session from
        // one whose session has since gone. The latter then fails the lock check below, and
        // nothing is sent.
        const bool expectsSession = expected.owner_before(WeakSession{}) || WeakSession{}.owner_before(expected);
        if (expectsSession && expected.lock() != found) co_return false;
        const auto chosen = chooseTransport(slot, label, route);
        if (!chosen) co_return false;
        used = chosen->route;
        weak = chosen->session;
        baseline = chosen->session->ackCount(used, acknowledgementID);
        if (!writeToTransport(*chosen, bytes, label)) co_return false;
    }

    // A zero or negative timeout still allows one millisecond, so the loop checks at least once.
    const auto deadline = m_deps.clock->monotonicNow() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    const auto clock = m_deps.clock;
    const auto poll = m_deps.timing.ackPollInterval;
    while (true) {
        if (clock->monotonicNow() > deadline) {
            self->consoleWarning(
                consolePrefix(u"TX", slot, used) + label + QStringLiteral(" timed out waiting for ACK 0x") +
                QStringLiteral("%1").arg(acknowledgementID, 4, 16, QLatin1Char('0')).toUpper() + QLatin1Char('.'));
            co_return false;
        }
        {
            // The session is looked up again on each poll. One that was removed, moved to another
            // slot or fully disconnected ends the wait with false.
            const auto session = self->currentSession(weak);
            if (!session || session->slotID != slot || !session->isAnyConnected()) co_return false;
            if (session->ackCount(used, acknowledgementID) > baseline) co_return true;
        }
        co_await QCoro::sleepFor(poll);
        // The model may be destroyed during the sleep; self is then null, and no member is touched
        // after that.
        if (!self) co_return false;
    }
}

// Reconnects TCP to the session's stored address so a stream can resume, and reports whether the
// link came up in time. An already connected link returns true at once.
QCoro::Task<bool> QuorvelViewModel::reconnectTcpForStreamResume(std::weak_ptr<ScannerSession> weak)
{
    std::uint16_t port = 50000;
    std::string host;
    int slot = 0;
    {
        const auto session = currentSession(weak);
        if (!session) co_return false;
        if (session->isTcpConnected) co_return true;
        slot = session->slotID;
        host = QString::fromStdString(session->tcpIpAddress).trimmed().toStdString();
        if (host.empty()) {
            consoleWarning(consolePrefix(u"TCP", slot) + QStringLiteral("Reconnect skipped: missing IP address."));
            co_return false;
        }
        bool ok = false;
        const uint parsed = QString::fromStdString(session->tcpPort).trimmed().toUInt(&ok, 10);
        // A port that does not parse, or exceeds 65535, keeps the default 50000. For example, "
        // 8080 " gives 8080 and "abc" gives 50000.
        if (ok && parsed <= 0xFFFF) port = static_cast<std::uint16_t>(parsed);
    }
    // Zero retries, so a timed-out connect here is not tried again.
    connectTcp(slot, host, port, 0);
    co_return co_await waitForTcpConnection(weak, static_cast<int>(m_deps.timing.tcpResumeWait.count()));
}

// Polls the session's TCP flag until it is set, the session is gone, or the deadline passes.
QCoro::Task<bool> QuorvelViewModel::waitForTcpConnection(std::weak_ptr<ScannerSession> weak, int timeoutMs)
{
    QPointer<QuorvelViewModel> self(this);
    const auto clock = m_deps.clock;
    const auto poll = m_deps.timing.ackPollInterval;
    const auto deadline = clock->monotonicNow() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    while (true) {
        bool present = false;
        bool connected = false;
        {
            const auto session = self->currentSession(weak);
            present = session != nullptr;
            connected = present && session->isTcpConnected;
        }
        // The state is sampled before the deadline check, so at the deadline the answer is the
        // last connection state seen.
        if (clock->monotonicNow() > deadline) co_return connected;
        if (!present) co_return false;
        if (connected) co_return true;
        co_await QCoro::sleepFor(poll);
        if (!self) co_return false;
    }
}

// Asks the scanner for its status once a stream change has settled. It first waits a fixed delay,
// then polls until no stream command is still awaited on a link other than the session's command
// route.
QCoro::Task<> QuorvelViewModel::requestStatusAfterStreamChange(int slot, std::weak_ptr<ScannerSession> weak)
{
    QPointer<QuorvelViewModel> self(this);
    // Shutdown ends this wait early; nothing is asked of a scanner after it.
    auto wait = std::make_shared<QTimer>();
    wait->setSingleShot(true);
    wait->start(m_deps.timing.statusAfterStreamChangeDelay);
    // Stored in m_operationWaits; the co_await resumes when the single shot fires.
    m_operationWaits.push_back(wait);
    co_await *wait;
    if (!self) co_return;
    // The scanner takes each link's commands in their order, but not the two links' in the
    // order they were sent: a stop or start still unacknowledged on the other link may reach
    // it after this request and make its answer stale at once. So the request waits for
    // those acknowledgements, within a bound (a scanner that dropped one is still asked).
    const auto clock = self->m_deps.clock;
    const auto poll = self->m_deps.timing.ackPollInterval;
    while (true) {
        if (!self || self->m_hasShutDown) co_return;
        const auto session = self->currentSession(weak);
        if (!session || session->slotID != slot || !session->isAnyConnected()) co_return;
        if (session->streamCommandsAwaitedBeside(session->commandRoute, clock->monotonicNow()).empty()) {
            // No route is passed, so the request goes out on the session's command route or its
            // fallback.
            self->sendCommand(slot, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
            co_return;
        }
        co_await QCoro::sleepFor(poll);
    }
}

}  // namespace quorvel
