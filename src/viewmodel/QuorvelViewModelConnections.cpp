// Opening and losing the transports of a session, and removing a session from its slot.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include <algorithm>

namespace quorvel {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// Line speed passed to every serial open below.
constexpr unsigned serialBaudRate = 115200;

// The serial client's reason, to go on within a sentence.
QString withoutFullStop(QString reason)
{
    // Drops only one trailing full stop, so "Access denied." becomes "Access denied", and a reason
    // without one is kept as it is.
    if (reason.endsWith(QLatin1Char('.'))) reason.chop(1);
    return reason;
}

// How every warning about a device's failed open begins.
QString usbOpenFailureStart(const std::string& path)
{
    // Shared by the failure warnings and by withdrawConsoleWarning in handleUsbOpened, which is
    // given this same start; both must build it the same way.
    return QStringLiteral("[Connect] Failed to open ") + text(path) + QStringLiteral(": ");
}

}  // namespace

// USB

bool QuorvelViewModel::isReconnectCandidate(const SerialScannerDevice& device, const QDateTime& now,
                                            const ScannerSession& session) const
{
    // Decides whether a listed device is a parked session's scanner coming back. Families must
    // match. Without a reconnect window, only the same callout path counts. With a window, an
    // expired window refuses and a serial number the identity matches accepts. Otherwise, a
    // session with a stable key refuses, as does a device reporting a non-empty serial, and only a
    // serial-less device on the same path is taken. Example: window open, no stable key, and a
    // device without a serial at the old path gives true.
    if (session.family != device.family) return false;
    const bool samePath = session.usbPath && *session.usbPath == device.calloutPath;
    if (!session.pendingUSBReconnectUntil) return samePath;
    if (*session.pendingUSBReconnectUntil < now) return false;
    if (session.identity.matches(device.usbSerialNumber)) return true;
    if (session.identity.stableKey()) return false;
    if (device.usbSerialNumber && !device.usbSerialNumber->empty()) return false;
    return samePath;
}

QuorvelViewModel::SessionPtr QuorvelViewModel::reconnectCandidate(const SerialScannerDevice& device,
                                                                  const QDateTime& now) const
{
    // Skips manual sessions, sessions already on USB and sessions being removed. The first match
    // in the map's iteration order wins.
    for (const auto& [slot, session] : m_sessionsBySlot) {
        if (session->isManual || session->isUsbConnected || session->isBeingRemoved) continue;
        if (isReconnectCandidate(device, now, *session)) return session;
    }
    return nullptr;
}

bool QuorvelViewModel::isUsbOpenOut(const std::string& path)
{
    // Tickets are weak here: one counts as out only while something still owns it, such as the
    // session's usbOpenInFlight or the task posted to the client's thread. Expired ones are pruned
    // first.
    std::erase_if(m_usbOpensOut, [](const std::weak_ptr<UsbOpenTicket>& ticket) { return ticket.expired(); });
    return std::any_of(m_usbOpensOut.begin(), m_usbOpensOut.end(), [&](const std::weak_ptr<UsbOpenTicket>& weak) {
        const auto ticket = weak.lock();
        return ticket && ticket->path == path;
    });
}

void QuorvelViewModel::connectUsbDevice(const SerialScannerDevice& device)
{
    // Only one connect is in progress at a time; a later call offers the device again.
    if (m_isConnectInProgress) {
        consoleLog(QStringLiteral("[Connect] Connection attempt already in progress."));
        return;
    }
    // An open that never came back still owns its thread (and maybe the port): a second
    // one would only hang beside it. The device is tried again once that open returns.
    if (isUsbOpenOut(device.calloutPath)) return;
    // A parked session reuses its slot. The open counts as a reconnect only when a reconnect
    // window is set, and a reconnect keeps its tare offsets below.
    if (const auto session = reconnectCandidate(device, m_deps.clock->localNow())) {
        // An open of this session that has not returned yet blocks a second one.
        if (session->usbOpenInFlight) return;
        ++m_connectGeneration;
        openUsbConnection(session, device, m_connectGeneration, session->pendingUSBReconnectUntil.has_value());
        return;
    }
    const auto slot = firstFreeSlot();
    if (!slot) {
        consoleWarning(QStringLiteral("[Connect] Maximum of %1 scanners reached.").arg(scannerSlotCount));
        return;
    }
    // Held here until the open completes, fails or times out, since the new session is not yet
    // registered under its slot.
    m_connectingSession = makeSession(*slot, device, false);
    // Every open takes a new generation; completions and timeouts compare against it to tell the
    // latest attempt from stale ones.
    ++m_connectGeneration;
    openUsbConnection(m_connectingSession, device, m_connectGeneration, false);
}

void QuorvelViewModel::openUsbConnection(const SessionPtr& session, const SerialScannerDevice& device, int generation,
                                         bool isReconnect)
{
    setIsConnectInProgress(true);
    setConnectingDevicePath(text(device.calloutPath));
    session->latestUsbOpenGeneration = generation;

    // Pending pressures and tare collection are cleared on every open, so nothing read on an
    // earlier link carries into this one.
    session->tareTask.reset();
    session->isCollectingTare = false;
    session->pendingPressures.fill(0);
    session->pendingPacketReadingCount = 0;
    session->hasPendingPressureUpdate = false;
    session->latestPacketReadingCount = 0;
    // A reconnect keeps the tare offsets and tells the pipeline to prepare for it. A fresh
    // connection clears the offsets and resets the pipeline.
    if (isReconnect) {
        session->acquisitionPipeline->send(ScannerAcquisitionPipeline::PrepareForReconnect{});
    } else {
        session->tareOffsets.fill(0);
        session->tareSampleCount = 0;
        session->hasAnyTareOffset = false;
        session->acquisitionPipeline->send(ScannerAcquisitionPipeline::ResetForConnection{});
    }
    // Drops acquisition results still queued for this session.
    m_acquisitionMailbox.discardPending(session->sessionID);
    // The retries of a device whose failure the user was told of are quiet: its next news
    // is that it connected, or a new reason.
    const auto failed = m_usbOpenFailures.find(device.calloutPath);
    // A failure entry without a reason, such as one made only by a timeout's deferral, still lets
    // the opening line through.
    if (failed == m_usbOpenFailures.end() || failed->second.reason.isEmpty())
        consoleLog(QStringLiteral("[Connect] Opening ") + text(device.displayName()) + QStringLiteral("..."));
    // The port is closed, so nothing feeds the endpoint now: its parser starts afresh here.
    session->usbProtocolEndpoint->reset();

    // The open runs on the client's own thread and may never return. Until it has, the
    // client is only let go of through the ticket (which then destroys it on that thread),
    // so it is reached by a plain pointer there, and the session is never held there.
    SerialPortClient* client = session->serialClient.get();
    auto ticket = std::make_shared<UsbOpenTicket>(device.calloutPath);
    // The session and m_usbOpensOut refer to the same ticket. The session's reference is dropped
    // when its latest open completes.
    session->usbOpenInFlight = ticket;
    m_usbOpensOut.push_back(ticket);
    // The DTR line is raised only for the tm50 family.
    const bool raiseDTR = device.family == ScannerFamily::tm50;
    // An open that does not come back in time gives the connect state up: the next scan
    // may try again, and a late completion finds its generation stale.
    QTimer::singleShot(m_deps.timing.usbOpenTimeout, this,
                       [this, generation, path = device.calloutPath] { handleUsbOpenTimedOut(generation, path); });
    // Runs on the client's I/O thread. It captures only the plain client pointer, the ticket, a
    // copy of the device and a weak session, so that thread never keeps the session alive.
    client->ioQueue().post(
        [client, ticket, raiseDTR, device, generation, queue = m_mainThreadQueue, weak = WeakSession(session)] {
            // An open abandoned before it started is not attempted at all.
            if (ticket->isAbandoned()) {
                ticket->finish();
                return;
            }
            std::optional<std::string> failure;
            try {
                // A port an earlier, timed-out open left behind is not this device's: open anew.
                client->close();
                client->open(device.calloutPath, serialBaudRate, raiseDTR);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!ticket->finish()) return;  // nobody waits for this port any more: it is closed
            // Both outcomes are posted to the main thread, where the handlers check that the
            // session and generation still apply.
            if (failure) {
                queue->post([weak, path = device.calloutPath, generation, message = *failure](QuorvelViewModel& vm) {
                    vm.handleUsbOpenFailed(weak, path, generation, QString::fromStdString(message));
                });
            } else {
                queue->post([weak, device, generation](QuorvelViewModel& vm) {
                    vm.handleUsbOpened(weak, device.calloutPath, device, generation);
                });
            }
        });
}

// Finishes a successful open on the main thread. The connect state is cleared whenever this
// completion is the current one, even if the session has gone since.
void QuorvelViewModel::handleUsbOpened(const WeakSession& weak, const std::string& path,
                                       const SerialScannerDevice& device, int generation)
{
    const auto session = weak.lock();
    // Current means the newest generation, a connect still in progress, and the same device path.
    // A timeout bumps the generation, so a late completion is never current.
    const bool current = generation == m_connectGeneration && m_isConnectInProgress &&
                         m_connectingDevicePath == std::optional<QString>(text(path));
    if (current) {
        setIsConnectInProgress(false);
        setConnectingDevicePath(std::nullopt);
    }
    if (!session) return;  // removed meanwhile: its client closed the port as it went
    if (m_connectingSession == session) m_connectingSession.reset();
    // Only the latest open may clear the in-flight ticket; an older completion leaves a newer
    // open's ticket in place.
    if (session->latestUsbOpenGeneration == generation) session->usbOpenInFlight.reset();
    if (!current || session->isBeingRemoved) {
        // A stale open gives its port up; only the session's latest open may hold it.
        if (session->latestUsbOpenGeneration == generation && !session->isUsbConnected) session->closeSerialPort();
        // A session parked by a timeout is released here, whether or not the open was stale.
        releaseAbandonedOpen(session);
        return;
    }

    // What the status line said of this port's failure no longer holds.
    if (m_usbOpenFailures.erase(path) != 0) publishUnopenedUsbScanners();
    withdrawConsoleWarning(usbOpenFailureStart(path));
    session->device = device;
    session->identity.usbSerialNumber = device.usbSerialNumber;
    session->usbPath = path;
    // Read before the reset below, which clears it for the next reconnect.
    const bool resumeStreaming = session->resumeUSBStreamingAfterReconnect;
    session->pendingUSBReconnectUntil.reset();
    session->resumeUSBStreamingAfterReconnect = false;
    session->isUsbConnected = true;
    // Each USB link gets a fresh number taken from m_nextUSBConnectionGeneration, which this
    // increments.
    session->usbConnectionGeneration = m_nextUSBConnectionGeneration++;
    session->latestDeviceInfo.reset();
    session->latestDeviceStatus.reset();
    session->isUpdateAvailable = false;
    // Acknowledgements counted on the previous link are dropped; sendCommandAwaitingAck reads its
    // baseline from these counters.
    session->usbAckCounters.clear();
    session->connectedPathMissingScans = 0;
    session->normalizeStreamingFlags();
    session->normalizeCommandRoute();

    const int slot = session->slotID;
    // Registers the session under its slot and its path before any command is sent for that slot
    // below.
    m_sessionsBySlot[slot] = session;
    m_slotByPath[path] = slot;
    setGridRow(slot, PressureGridRow{});
    consoleLog(consolePrefix(u"Connect", slot) + QStringLiteral("Connected to ") + text(device.displayName()));
    rebuildConnectedScannerItems();
    // The first connected scanner becomes the selection; otherwise the selected session's fields
    // are refreshed.
    if (m_selectedScannerSlotID == -1)
        setSelectedScannerSlotID(slot);
    else
        syncSelectedSessionFields();
    // Info, then status, are asked for on the route sendCommand chooses; a failure there only
    // warns.
    sendCommand(slot, ScannerControlCommand::requestDeviceInfo, QStringLiteral("REQ_DEV_INFO"));
    sendCommand(slot, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    startFirmwareCheck(slot, QStringLiteral("USB connected"));
    // Streaming resumes only if it was on when the USB link was lost.
    if (resumeStreaming) resumeUsbStreamingAfterReconnect(slot, session);
}

// Handles a thrown open on the main thread. The session's bookkeeping always runs; the rest runs
// only for the newest attempt.
void QuorvelViewModel::handleUsbOpenFailed(const WeakSession& weak, const std::string& path, int generation,
                                           const QString& error)
{
    if (const auto session = weak.lock()) {
        if (m_connectingSession == session) m_connectingSession.reset();
        if (session->latestUsbOpenGeneration == generation) session->usbOpenInFlight.reset();
        releaseAbandonedOpen(session);
    }
    // A failure from an attempt that a timeout already gave up is not reported, since the timeout
    // warned and deferred the device itself.
    if (generation != m_connectGeneration) return;
    if (m_connectingDevicePath == std::optional<QString>(text(path))) {
        setIsConnectInProgress(false);
        setConnectingDevicePath(std::nullopt);
    }
    // A device that left the listing while it was being opened is not tried again: its
    // failure is no news, and it is news again once it is back.
    const bool listed = std::any_of(m_listedUsbDevices.begin(), m_listedUsbDevices.end(),
                                    [&](const SerialScannerDevice& device) { return device.calloutPath == path; });
    if (!listed) return;
    // Discovery tries the device again once its retry delay has passed, and connects the
    // other listed devices meanwhile. The user is told once while it stays listed and fails
    // for the same reason.
    UsbOpenFailure& failure = deferUsbOpen(path);
    // The retry delay is renewed above even when the reason repeats; only the warning and the
    // republished list are skipped.
    if (failure.reason == error) return;
    failure.reason = error;
    publishUnopenedUsbScanners();
    consoleWarning(usbOpenFailureStart(path) + withoutFullStop(error) +
                   (hasUsbScannerToConnectBesides(path)
                        ? QStringLiteral("; it is tried again every few seconds, and the other scanners connect "
                                         "meanwhile.")
                        : QStringLiteral("; it is tried again every few seconds.")));
}

QuorvelViewModel::UsbOpenFailure& QuorvelViewModel::deferUsbOpen(const std::string& path)
{
    // operator[] creates an entry with an empty reason when the path has none, so a deferral alone
    // does not make the device appear in the published list.
    UsbOpenFailure& failure = m_usbOpenFailures[path];
    failure.retryAt = m_deps.clock->monotonicNow() + m_deps.timing.usbOpenRetryDelay;
    return failure;
}

void QuorvelViewModel::publishUnopenedUsbScanners()
{
    // Built afresh from the listed devices, so a failure kept for a device that is no longer
    // listed is not shown.
    UnopenedUsbScanners unopened;
    for (const SerialScannerDevice& device : m_listedUsbDevices) {
        const auto failed = m_usbOpenFailures.find(device.calloutPath);
        if (failed == m_usbOpenFailures.end() || failed->second.reason.isEmpty()) continue;
        unopened.push_back({device.family, device.calloutPath, withoutFullStop(failed->second.reason).toStdString()});
    }
    // Hands the list to assign together with the change signal.
    assign(m_unopenedUsbScanners, unopened, &QuorvelViewModel::unopenedUsbScannersChanged);
}

bool QuorvelViewModel::hasUsbScannerToConnectBesides(const std::string& path) const
{
    // True when another listed device is neither connected (absent from m_slotByPath) nor carrying
    // a failure reason. This decides the warning's wording in handleUsbOpenFailed.
    return std::any_of(m_listedUsbDevices.begin(), m_listedUsbDevices.end(), [&](const SerialScannerDevice& device) {
        const auto failed = m_usbOpenFailures.find(device.calloutPath);
        return device.calloutPath != path && !m_slotByPath.contains(device.calloutPath) &&
               (failed == m_usbOpenFailures.end() || failed->second.reason.isEmpty());
    });
}

void QuorvelViewModel::handleUsbOpenTimedOut(int generation, const std::string& path)
{
    // Gives up a USB open that did not return within usbOpenTimeout. It acts only while that same
    // attempt is still the one in progress.
    if (generation != m_connectGeneration || !m_isConnectInProgress ||
        m_connectingDevicePath != std::optional<QString>(text(path)))
        return;
    // Bumping the generation makes the open's late completion stale in handleUsbOpened and
    // handleUsbOpenFailed.
    ++m_connectGeneration;
    setIsConnectInProgress(false);
    setConnectingDevicePath(std::nullopt);
    // The client's thread is still inside the open: the session stays parked until the
    // open has come back, and the device is not opened again meanwhile.
    if (m_connectingSession) m_abandonedUsbOpens.push_back(std::move(m_connectingSession));
    // The deferral gives the path a retry time but no reason, so this timeout leaves the published
    // list unchanged.
    deferUsbOpen(path);
    consoleWarning(usbOpenFailureStart(path) +
                   QStringLiteral("no answer within %1 ms.").arg(m_deps.timing.usbOpenTimeout.count()));
    consoleLog(QStringLiteral("[Connect] ") + text(path) +
               QStringLiteral(" is not opened again until that open returns."));
}

void QuorvelViewModel::releaseAbandonedOpen(const SessionPtr& session)
{
    std::erase(m_abandonedUsbOpens, session);
}

// Restarts USB streaming a fixed delay after a reconnect. It does so only if the same session is
// still in its slot on USB, is not already streaming, and logging is off.
QCoro::Task<> QuorvelViewModel::resumeUsbStreamingAfterReconnect(int slot, WeakSession weak)
{
    QPointer<QuorvelViewModel> self(this);
    co_await QCoro::sleepFor(m_deps.timing.usbStreamResumeDelay);
    if (!self) co_return;
    const auto session = self->currentSession(weak);
    if (!session || session->slotID != slot || !session->isUsbConnected) co_return;
    if (session->isStreaming() || self->m_isLogging) co_return;
    self->sendCommand(slot, ScannerControlCommand::startStreamUSB, QStringLiteral("START_STREAM_USB (reconnect)"),
                      CommandRoute::usb);
    session->isUsbStreaming = true;
    session->lastStreamRoute = CommandRoute::usb;
    session->normalizeStreamingFlags();
    self->syncSelectedSessionFields();
}

void QuorvelViewModel::handleUsbTransportDisconnected(const SessionPtr& session, const QString& reason)
{
    const int slot = session->slotID;
    // A report for a session that has left its slot, or is no longer on USB, is ignored, so
    // repeated reports act once. Unlike a lost path, no stop command is sent here.
    if (sessionInSlot(slot) != session || !session->isUsbConnected) return;
    cancelFirmwareCheck(slot);
    handleLoggingParticipantDisconnect(slot, QStringLiteral("USB transport error"));
    consoleWarning(consolePrefix(u"Serial", slot, CommandRoute::usb) + QStringLiteral("Disconnected: ") + reason);
    beginUsbReconnectWindow(session, QStringLiteral("USB transport lost; waiting for identity-matched reconnect."));
}

// Handles a USB path that vanished. Logging is told first, then a stop is written while the port
// is still open, and only then is the reconnect window opened, if the session still exists.
QCoro::Task<> QuorvelViewModel::handleUsbPathLost(int slot, WeakSession weak)
{
    QPointer<QuorvelViewModel> self(this);
    {
        const auto session = currentSession(weak);
        if (!session || session->slotID != slot || !session->isUsbConnected) co_return;
    }
    cancelFirmwareCheck(slot);
    handleLoggingParticipantDisconnect(slot, QStringLiteral("USB disconnect"));
    co_await sendStopStreamBeforeDisconnect(weak, CommandRoute::usb);
    if (!self) co_return;
    if (const auto session = self->currentSession(weak)) {
        self->beginUsbReconnectWindow(session,
                                      QStringLiteral("USB path disappeared; waiting for identity-matched reconnect."));
    }
}

// Parks a session whose USB link is gone, so that a matching device can take it back before
// pendingUSBReconnectUntil. That deadline is usbReconnectWindow after local now, and
// isReconnectCandidate checks it.
void QuorvelViewModel::beginUsbReconnectWindow(const SessionPtr& session, const QString& reason)
{
    const int slot = session->slotID;
    if (sessionInSlot(slot) != session || session->isBeingRemoved) return;
    // Taken before isUsbStreaming is cleared below, so handleUsbOpened knows whether to resume.
    session->resumeUSBStreamingAfterReconnect = session->isUsbStreaming;
    session->pendingUSBReconnectUntil = m_deps.clock->localNow().addMSecs(m_deps.timing.usbReconnectWindow.count());
    session->isUsbConnected = false;
    session->connectedPathMissingScans = 0;
    session->isUsbStreaming = false;
    // TCP streaming is cleared as well when TCP is also down.
    if (!session->isTcpConnected) session->isTcpStreaming = false;
    session->normalizeCommandRoute();
    // The path mapping is dropped, so hasUsbScannerToConnectBesides no longer treats the path as
    // connected.
    if (session->usbPath) m_slotByPath.erase(*session->usbPath);
    session->closeSerialPort();
    consoleLog(consolePrefix(u"Reconnect", slot) + reason);
    rebuildConnectedScannerItems();
    syncSelectedSessionFields();
}

// TCP

void QuorvelViewModel::connectTcp(int slot, const std::string& host, std::uint16_t port, int retriesLeft)
{
    // Starts one TCP connect attempt; retriesLeft counts the further attempts allowed after a
    // timeout. Nothing happens while the link is connected or already connecting.
    const auto session = sessionInSlot(slot);
    if (!session || session->isTcpConnected || session->isTcpConnectInProgress) return;
    if (!session->capabilities.supportsTCP) {
        consoleWarning(consolePrefix(u"TCP", slot) + QString::fromLatin1(displayName(session->family)) +
                       QStringLiteral(" does not support TCP."));
        return;
    }
    session->isTcpConnectInProgress = true;
    session->tcpConnectionDesired = true;
    // The host and port are stored as given; reconnectTcpForStreamResume and toggleTcpConnection
    // read them later.
    session->tcpIpAddress = host;
    session->tcpPort = std::to_string(port);
    // Each attempt is a new link generation: reports of earlier links are ignored from now
    // on, so an ignore flag left by one of them has nothing more to swallow.
    const std::uint64_t generation = ++session->tcpConnectionGeneration;
    session->ignoreNextTcpDisconnectEvent = false;
    // A scanner whose ID is known logs no frame of the peer before the peer has shown
    // that it is this scanner (its device information).
    const bool acceptsFrames = !session->identity.canonicalID || session->identity.canonicalID->empty();
    // The link's fields are set by a task posted to the client's I/O thread, not written from
    // here.
    session->tcpClient->ioQueue().post([link = session->tcpLink, generation, acceptsFrames] {
        link->generation = generation;
        link->acceptsFrames = acceptsFrames;
    });
    consoleLog(consolePrefix(u"TCP", slot) + QStringLiteral("Connecting to ") + text(host) + QLatin1Char(':') +
               QString::number(port) + QStringLiteral("..."));
    syncSelectedSessionFields();
    // The completion arrives off the main thread and is posted to it. There, a session that is
    // gone, or a newer attempt's generation, drops it.
    session->tcpClient->connect(
        host, port, m_deps.timing.tcpConnectTimeout,
        [queue = m_mainThreadQueue, weak = WeakSession(session), slot, host, port, retriesLeft,
         generation](const std::optional<TcpSocketError>& error) {
            queue->post([weak, slot, host, port, retriesLeft, generation, error](QuorvelViewModel& vm) {
                const auto session = weak.lock();
                if (session && session->tcpConnectionGeneration == generation)
                    vm.handleTcpConnectCompletion(session, slot, host, port, retriesLeft, error);
            });
        });
}

// Applies a connect outcome. On success the flags are set, and info and status are asked for over
// TCP. A timeout with retries left schedules one more attempt; any other error clears the TCP
// state.
void QuorvelViewModel::handleTcpConnectCompletion(const SessionPtr& session, int slot, const std::string& host,
                                                  std::uint16_t port, int retriesLeft,
                                                  const std::optional<TcpSocketError>& error)
{
    if (sessionInSlot(slot) != session) return;
    session->isTcpConnectInProgress = false;
    const QString prefix = consolePrefix(u"TCP", slot);
    if (!error) {
        session->isTcpConnected = true;
        session->tcpConnectionDesired = true;
        session->normalizeStreamingFlags();
        session->normalizeCommandRoute();
        consoleLog(prefix + QStringLiteral("Connected to ") + text(host) + QLatin1Char(':') + QString::number(port) +
                   QLatin1Char('.'));
        rebuildConnectedScannerItems();
        syncSelectedSessionFields();
        sendCommand(slot, ScannerControlCommand::requestDeviceInfo, QStringLiteral("REQ_DEV_INFO"), CommandRoute::tcp);
        sendCommand(slot, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"),
                    CommandRoute::tcp);
        return;
    }
    if (isTimeoutError(*error) && retriesLeft > 0) {
        session->tcpConnectionDesired = true;
        session->normalizeStreamingFlags();
        consoleLog(prefix + QStringLiteral("Connect timed out. Retrying once..."));
        syncSelectedSessionFields();
        QTimer::singleShot(
            m_deps.timing.tcpConnectRetryDelay, this,
            [this, weak = WeakSession(session), slot, host, port, retriesLeft] {
                // Skipped when the scanner went, or was connected meanwhile.
                const auto current = currentSession(weak);
                if (!current || current->slotID != slot || current->isTcpConnected || current->isTcpConnectInProgress)
                    return;
                // Passes one retry fewer, so a toggle's single retry cannot repeat.
                connectTcp(slot, host, port, retriesLeft - 1);
            });
        return;
    }
    session->isTcpConnected = false;
    session->isTcpStreaming = false;
    session->tcpConnectionDesired = false;
    session->normalizeCommandRoute();
    consoleWarning(prefix + QStringLiteral("Connect failed: ") + QString::fromUtf8(error->what()));
    syncSelectedSessionFields();
}

// A typed socket timeout counts. Otherwise, any error whose message contains "timed out", in any
// letter case, counts too.
bool QuorvelViewModel::isTimeoutError(const std::exception& error)
{
    if (const auto* tcp = dynamic_cast<const TcpSocketError*>(&error);
        tcp && tcp->kind() == TcpSocketError::Kind::timedOut)
        return true;
    return QString::fromUtf8(error.what()).contains(QStringLiteral("timed out"), Qt::CaseInsensitive);
}

void QuorvelViewModel::handleTcpTransportDisconnected(const SessionPtr& session, const QString& reason,
                                                      std::uint64_t linkGeneration)
{
    const int slot = session->slotID;
    if (sessionInSlot(slot) != session) return;
    if (linkGeneration != session->tcpConnectionGeneration) return;  // an earlier link's report
    // Set by disconnectTcp and disconnectSession before their own disconnect, so the report that
    // disconnect causes is swallowed once.
    if (session->ignoreNextTcpDisconnectEvent) {
        session->ignoreNextTcpDisconnectEvent = false;
        return;
    }
    // A link already marked down is not handled twice.
    if (!session->isTcpConnected && !session->isTcpConnectInProgress) return;
    handleLoggingParticipantDisconnect(slot, QStringLiteral("TCP transport error"));
    session->isTcpConnected = false;
    session->isTcpConnectInProgress = false;
    session->isTcpStreaming = false;
    session->tcpConnectionDesired = false;
    session->normalizeCommandRoute();
    consoleWarning(consolePrefix(u"TCP", slot) + QStringLiteral("Disconnected: ") + reason);
    // A session still on USB, or a manual one, stays. Otherwise it is removed without the
    // disconnect line unless it was connected.
    if (session->isAnyConnected() || session->isManual) {
        rebuildConnectedScannerItems();
        syncSelectedSessionFields();
    } else {
        disconnectSession(slot, session, false);
    }
}

// The TCP button of the main window.
void QuorvelViewModel::toggleTcpConnection()
{
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    if (!session) {
        consoleWarning(QStringLiteral("[TCP] No selected scanner session."));
        return;
    }
    const int slot = session->slotID;
    const QString prefix = consolePrefix(u"TCP", slot);
    if (!session->capabilities.supportsTCP) {
        consoleWarning(prefix + QString::fromLatin1(displayName(session->family)) +
                       QStringLiteral(" does not support TCP."));
        return;
    }
    // Both a connect and a disconnect in progress are refused, so the button cannot start a second
    // operation.
    if (session->isTcpConnectInProgress || session->isTcpDisconnectInProgress) {
        consoleLog(prefix + QStringLiteral("Connection attempt already in progress."));
        return;
    }
    if (session->isTcpConnected) {
        disconnectTcp(slot, session, true);
        return;
    }
    const QString address = text(session->tcpIpAddress).trimmed();
    if (address.isEmpty()) {
        consoleWarning(prefix + QStringLiteral("IP address is required."));
        return;
    }
    // Only a whole number in range is a port; anything else is refused as typed, so the
    // user sees what was wrong instead of a connect to some other port.
    const QString portText = text(session->tcpPort).trimmed();
    // At most five digits keeps toUInt in range. For example, "080" gives 80, while "65536", "+80"
    // and "8 0" are refused.
    const bool digitsOnly =
        !portText.isEmpty() && portText.size() <= 5 &&
        std::all_of(portText.begin(), portText.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const uint port = digitsOnly ? portText.toUInt() : 0;
    if (port < 1 || port > 65535) {
        consoleWarning(prefix + QStringLiteral("Port must be a whole number from 1 to 65535."));
        return;
    }
    // One retry after a timeout.
    connectTcp(slot, address.toStdString(), static_cast<std::uint16_t>(port), 1);
}

// Closes TCP, sending a stop first while connected. isTcpDisconnectInProgress is set before any
// wait, so overlapping calls are turned away. A session left with no link that is not manual is
// then removed.
QCoro::Task<> QuorvelViewModel::disconnectTcp(int slot, std::weak_ptr<ScannerSession> expected, bool announce)
{
    QPointer<QuorvelViewModel> self(this);
    WeakSession weak;
    {
        const auto session = sessionInSlot(slot);
        if (!session) co_return;
        // Owner-based comparison with an empty pointer tells an expired expected session from none
        // given; an expired one ends the call.
        const bool expectsSession = expected.owner_before(WeakSession{}) || WeakSession{}.owner_before(expected);
        if (expectsSession && expected.lock() != session) co_return;
        if (!session->isTcpConnected && !session->isTcpConnectInProgress) co_return;
        if (session->isTcpDisconnectInProgress) co_return;
        session->isTcpDisconnectInProgress = true;
        weak = session;
    }
    handleLoggingParticipantDisconnect(slot, QStringLiteral("TCP disconnect"));
    // The stop is skipped when only a connect was in progress.
    if (const auto session = currentSession(weak); session && session->isTcpConnected) {
        co_await sendStopStreamBeforeDisconnect(weak, CommandRoute::tcp);
        if (!self) co_return;
    }
    auto session = self->currentSession(weak);
    if (!session) co_return;
    session->tcpConnectionDesired = false;
    session->isTcpConnectInProgress = false;
    session->isTcpConnected = false;
    if (!session->isUsbConnected) session->isUsbStreaming = false;
    session->isTcpStreaming = false;
    session->normalizeCommandRoute();
    // Set before disconnect, so handleTcpTransportDisconnected swallows the client's own report
    // once.
    session->ignoreNextTcpDisconnectEvent = true;
    session->tcpClient->disconnect();
    session->isTcpDisconnectInProgress = false;
    if (announce) self->consoleLog(consolePrefix(u"TCP", slot) + QStringLiteral("Disconnected."));
    if (!session->isAnyConnected() && !session->isManual) {
        session.reset();  // not held across the removal's waits
        co_await self->disconnectSession(slot, weak, announce);
        co_return;
    }
    self->rebuildConnectedScannerItems();
    self->syncSelectedSessionFields();
}

// Removes the selected scanner, but only a manual one, and always announces it.
void QuorvelViewModel::removeSelectedManualScanner()
{
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    if (!session) {
        consoleWarning(QStringLiteral("[UI] No selected scanner to remove."));
        return;
    }
    if (!session->isManual) {
        consoleWarning(consolePrefix(u"UI", session->slotID) + QStringLiteral("Selected scanner is not manual."));
        return;
    }
    disconnectSession(session->slotID, session, true);
}

// Removal

QCoro::Task<> QuorvelViewModel::disconnectSession(int slot, std::weak_ptr<ScannerSession> expected, bool logAlways)
{
    // Removes a session from its slot. isBeingRemoved is set before any wait, so overlapping calls
    // and reconnect lookups pass the session by. Stops go out on USB, then TCP, chosen from flags
    // taken at the start.
    QPointer<QuorvelViewModel> self(this);
    WeakSession weak;
    bool wasConnected = false;
    bool usbConnected = false;
    bool tcpConnected = false;
    {
        const auto session = sessionInSlot(slot);
        if (!session || session->isBeingRemoved) co_return;
        const bool expectsSession = expected.owner_before(WeakSession{}) || WeakSession{}.owner_before(expected);
        if (expectsSession && expected.lock() != session) co_return;
        session->isBeingRemoved = true;
        cancelFirmwareCheck(slot);
        session->tareTask.reset();
        weak = session;
        wasConnected = session->isAnyConnected();
        usbConnected = session->isUsbConnected;
        tcpConnected = session->isTcpConnected;
    }
    handleLoggingParticipantDisconnect(slot, QStringLiteral("session disconnect"));
    if (usbConnected) {
        co_await sendStopStreamBeforeDisconnect(weak, CommandRoute::usb);
        if (!self) co_return;
    }
    if (tcpConnected) {
        co_await self->sendStopStreamBeforeDisconnect(weak, CommandRoute::tcp);
        if (!self) co_return;
    }
    const auto session = self->currentSession(weak);
    if (!session) co_return;
    session->isUsbStreaming = false;
    session->isTcpStreaming = false;
    // The client's report of the disconnect below is swallowed once by this flag.
    session->ignoreNextTcpDisconnectEvent = true;
    session->closeSerialPort();  // never waits for an open that did not come back
    session->tcpClient->disconnect();
    if (wasConnected || session->isAnyConnected() || logAlways)
        self->consoleLog(consolePrefix(u"Connect", slot) + QStringLiteral("Disconnected."));
    // Erased only after the stops, so the slot stays taken while they are written.
    self->m_sessionsBySlot.erase(slot);
    if (session->usbPath) {
        const auto path = self->m_slotByPath.find(*session->usbPath);
        // The path entry is removed only if it still points at this slot, since another connection
        // may have claimed the path meanwhile.
        if (path != self->m_slotByPath.end() && path->second == slot) self->m_slotByPath.erase(path);
    }
    // Results still queued for the session are discarded.
    self->m_acquisitionMailbox.discardPending(session->sessionID);
    self->setGridRow(slot, PressureGridRow{});
    self->rebuildConnectedScannerItems();
}

// The stop command just before a route is closed. Over USB the write and the drain run on
// the client's thread with a time limit, so a device that stopped reading delays a
// disconnect or a quit by at most that limit instead of hanging it.
QCoro::Task<> QuorvelViewModel::sendStopStreamBeforeDisconnect(std::weak_ptr<ScannerSession> weak, CommandRoute route)
{
    QPointer<QuorvelViewModel> self(this);
    // Held while the command is encoded and the link is checked; on TCP it is released before the
    // wait.
    auto session = weak.lock();
    if (!session) co_return;
    const int slot = session->slotID;
    const QString label = QString::fromLatin1(rawValue(route));
    const auto& endpoint = route == CommandRoute::tcp ? session->tcpProtocolEndpoint : session->usbProtocolEndpoint;
    const auto command = endpoint ? endpoint->encodeControlCommand(ScannerControlCommand::stopStream) : std::nullopt;
    if (!command) {
        consoleLog(consolePrefix(u"TX", slot) + QStringLiteral("STOP_STREAM is unsupported on ") + label +
                   QLatin1Char('.'));
        co_return;
    }
    const QString prefix = consolePrefix(u"TX", slot, route);
    const QString hex = commandHexString(command->bytes);

    if (route == CommandRoute::tcp) {
        if (!session->isTcpConnected) co_return;
        // writeAndFlush returns a future awaited below, bounded by stopStreamTcpTimeout.
        QFuture<void> written = session->tcpClient->writeAndFlush(command->bytes, m_deps.timing.stopStreamTcpTimeout);
        // No session is held across the wait: its pipeline posts into this model's
        // mailbox, so it must not outlive the model.
        session.reset();
        std::optional<QString> failure;
        try {
            co_await written;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // After the wait only self is touched; a destroyed model ends the task silently.
        if (!self) co_return;
        if (failure)
            self->consoleWarning(prefix + QStringLiteral("STOP_STREAM (shutdown) failed: ") + *failure);
        else
            self->consoleLog(prefix + QStringLiteral("STOP_STREAM (shutdown): ") + hex);
        co_return;
    }

    if (!session->isUsbConnected) co_return;
    SerialPortClient* client = session->serialClient.get();
    std::optional<QString> failure;
    bool drained = true;
    const auto limit = m_deps.timing.stopStreamUsbLimit;
    const auto delay = m_deps.timing.stopStreamUsbDrainDelay;
    try {
        // writeAndDrain returns its result directly, so this coroutine does not suspend over USB.
        // A false result means the bytes did not go out within the limit.
        drained = client->writeAndDrain(command->bytes, limit, delay);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        consoleWarning(prefix + QStringLiteral("STOP_STREAM (shutdown) failed: ") + *failure);
        co_return;
    }
    // An undrained write is logged as a transport error, yet the close still goes ahead and the
    // stop is still logged.
    if (!drained) {
        logUsbTransportError(slot,
                             QStringLiteral("Output not transmitted within %1 ms; closing anyway.").arg(limit.count()));
    }
    consoleLog(prefix + QStringLiteral("STOP_STREAM (shutdown): ") + hex);
}

}  // namespace quorvel
