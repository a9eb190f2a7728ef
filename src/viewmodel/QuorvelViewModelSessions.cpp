// Sessions and slots: building a session, wiring its transports, endpoints and pipeline,
// the packets that reach the main thread, the connected-scanner list and the selected
// scanner's published copies.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

namespace quorvel {

namespace {

QString familyText(ScannerFamily family)
{
    return QString::fromLatin1(displayName(family));
}
QString text(const std::string& value)
{
    return QString::fromStdString(value);
}
QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Absent values print as a dash, so the DEV_STATUS log lines keep every key even when a TM-50
// leaves a CAN setting out.
template <typename T>
QString optionalNumber(const std::optional<T>& value)
{
    return value ? QString::number(*value) : QStringLiteral("-");
}

}  // namespace

QuorvelViewModel::SessionPtr QuorvelViewModel::sessionInSlot(int slot) const
{
    const auto found = m_sessionsBySlot.find(slot);
    return found == m_sessionsBySlot.end() ? nullptr : found->second;
}

// A session that is still alive but is no longer the one in its slot counts as gone. It may have
// been removed, or replaced by a newer session there. The lock must succeed and the slot must
// still point at this same object, so late tasks and callbacks never act on a successor in the
// same slot.
QuorvelViewModel::SessionPtr QuorvelViewModel::currentSession(const WeakSession& weak) const
{
    auto session = weak.lock();
    if (!session || sessionInSlot(session->slotID) != session) return nullptr;
    return session;
}

// The temporary shared pointer from sessionInSlot is dropped before returning. This raw pointer
// therefore stays valid only while the slot table, or another owner, still holds the session; the
// shown callers read through it at once.
const ScannerSession* QuorvelViewModel::session(int slot) const
{
    return sessionInSlot(slot).get();
}

const ScannerSession* QuorvelViewModel::selectedSession() const
{
    return session(m_selectedScannerSlotID);
}

// Copies the flags the windows compare into a plain value. A USB session whose path is unset shows
// its device's callout path, and a manual scanner shows no path at all.
QuorvelViewModel::OptionalSelectedScanner QuorvelViewModel::selectedScanner() const
{
    const ScannerSession* selected = selectedSession();
    if (!selected) return std::nullopt;
    SelectedScannerView view;
    view.family = selected->family;
    view.isManual = selected->isManual;
    view.supportsTcp = selected->capabilities.supportsTCP;
    if (!selected->isManual) view.usbPath = selected->usbPath ? *selected->usbPath : selected->device.calloutPath;
    view.isAnyConnected = selected->isAnyConnected();
    view.isTcpConnected = selected->isTcpConnected;
    view.isTcpConnectInProgress = selected->isTcpConnectInProgress;
    view.isUsbStreaming = selected->isUsbStreaming;
    view.isTcpStreaming = selected->isTcpStreaming;
    view.isUpdateAvailable = selected->isUpdateAvailable;
    return view;
}

void QuorvelViewModel::announceSelectedScanner()
{
    assign(m_announcedSelectedScanner, selectedScanner(), &QuorvelViewModel::selectedScannerChanged);
}

// Returns the lowest slot that is neither in the table nor held by the session whose first open is
// still running. With slots 0 and 2 occupied and slot 1 reserved by a connect, the answer is 3 if
// there are that many slots. Returns null when every slot is taken.
std::optional<int> QuorvelViewModel::firstFreeSlot() const
{
    for (int slot = 0; slot < scannerSlotCount; ++slot) {
        const bool reserved = m_connectingSession && m_connectingSession->slotID == slot;
        if (!m_sessionsBySlot.contains(slot) && !reserved) return slot;
    }
    return std::nullopt;
}

// Each session gets a fresh UUID, so acquisition results still queued for an earlier session in
// the same slot fail the sessionID check in flushAcquisitionUpdates and are dropped. A manual
// session gets no USB path and no USB serial number, which makes discovery skip it.
QuorvelViewModel::SessionPtr QuorvelViewModel::makeSession(int slot, const SerialScannerDevice& device, bool isManual)
{
    auto session = std::make_shared<ScannerSession>();
    session->sessionID = QUuid::createUuid();
    session->slotID = slot;
    session->device = device;
    session->isManual = isManual;
    if (!isManual) session->usbPath = device.calloutPath;
    session->family = device.family;
    session->capabilities = isManual ? manualScannerCapabilities() : capabilitiesForFamily(device.family);
    session->identity.family = device.family;
    if (!isManual) session->identity.usbSerialNumber = device.usbSerialNumber;
    session->serialClient = m_deps.serialClients->make();
    session->tcpClient = m_deps.tcpClients->make();
    // The two endpoints of one session never share a parser.
    session->usbProtocolEndpoint = makeScannerProtocolEndpoint(device.family);
    // Only the TM-40 family gets a TCP endpoint; for the others it stays null, and
    // wireSessionCallbacks leaves its packet callback unset.
    if (device.family == ScannerFamily::tm40)
        session->tcpProtocolEndpoint = makeScannerProtocolEndpoint(ScannerFamily::tm40);
    session->streamCommandAcknowledgementLimit = m_deps.timing.streamCommandAcknowledgementLimit;
    session->acquisitionPipeline =
        std::make_shared<ScannerAcquisitionPipeline>(session->sessionID, slot, m_acquisitionMailbox, m_loggingWriter);
    // The pipeline is sent the current settings before the callbacks that forward frames to it are
    // wired.
    pushCalibrationSettings(*session);
    wireSessionCallbacks(session);
    return session;
}

// A snapshot of the model's calibration inputs at the time of the call, with the two flags passed
// through unchanged. pushCalibrationSettings sends both as false, so adding one session neither
// clears an average nor closes a gate.
ScannerAcquisitionPipeline::SetCalibrationSettings QuorvelViewModel::calibrationSettingsEvent(bool clearAverage,
                                                                                              bool closeGate) const
{
    ScannerAcquisitionPipeline::SetCalibrationSettings settings;
    settings.airDensity = m_calibrationAirDensityKgPerM3;
    settings.flowOn = m_calibrationFlowOnXPa;
    settings.flowOff = m_calibrationFlowOffXPa;
    settings.swapPitchYaw = m_swapCalibrationPitchYaw;
    settings.clearAverage = clearAverage;
    settings.closeGate = closeGate;
    return settings;
}

void QuorvelViewModel::pushCalibrationSettings(ScannerSession& session)
{
    session.acquisitionPipeline->send(calibrationSettingsEvent(false, false));
}

void QuorvelViewModel::pushCalibrationSettingsToAll(bool clearAverage, bool closeGate)
{
    for (auto& [slot, session] : m_sessionsBySlot)
        session->acquisitionPipeline->send(calibrationSettingsEvent(clearAverage, closeGate));
    // A new scanner whose first open still runs enters the slot table only when it
    // succeeds; its pipeline must not keep the settings of before.
    if (m_connectingSession)
        m_connectingSession->acquisitionPipeline->send(calibrationSettingsEvent(clearAverage, closeGate));
}

// Transport callbacks. Received bytes and pressure frames stay on the transport's I/O
// thread; everything else hops to the main thread, where the view model and the session
// are looked up again before anything is touched. No callback holds either strongly.

void QuorvelViewModel::wireSessionCallbacks(const SessionPtr& session)
{
    // The slot is copied by value because error reports need only the number, so they are still
    // logged after the session has gone.
    const QueuePtr& queue = m_mainThreadQueue;
    const WeakSession weak = session;
    const int slot = session->slotID;

    // The byte callback holds the endpoint only weakly; bytes that arrive once the endpoint has
    // been released are dropped in forwardReceivedBytes.
    const std::weak_ptr<ScannerProtocolEndpoint> usbEndpoint = session->usbProtocolEndpoint;
    session->serialClient->setOnBytesReceived(
        [usbEndpoint](const std::vector<std::uint8_t>& bytes) { forwardReceivedBytes(usbEndpoint, bytes); });
    session->serialClient->setOnDisconnected([queue, weak](const std::string& reason) {
        scheduleTransportDisconnect(queue, weak, CommandRoute::usb, reason);
    });
    session->serialClient->setOnError([queue, slot](const std::string& message) {
        scheduleTransportErrorLog(queue, slot, CommandRoute::usb, message);
    });
    // The pipeline is captured by shared pointer so pressure frames reach it straight from the I/O
    // thread, without the session being looked up.
    session->usbProtocolEndpoint->setOnPacket(
        [pipeline = session->acquisitionPipeline, queue, weak](const ScannerPacket& packet) {
            handleEndpointPacket(packet, *pipeline, queue, weak, CommandRoute::usb);
        });

    const std::weak_ptr<ScannerProtocolEndpoint> tcpEndpoint = session->tcpProtocolEndpoint;
    session->tcpClient->setOnBytesReceived(
        [tcpEndpoint](const std::vector<std::uint8_t>& bytes) { forwardReceivedBytes(tcpEndpoint, bytes); });
    // The report names the link it ends (set on this same thread before each connect).
    session->tcpClient->setOnDisconnected([queue, weak, link = session->tcpLink](const std::string& reason) {
        scheduleTransportDisconnect(queue, weak, CommandRoute::tcp, reason, link->generation.load());
    });
    session->tcpClient->setOnError([queue, slot](const std::string& message) {
        scheduleTransportErrorLog(queue, slot, CommandRoute::tcp, message);
    });
    if (session->tcpProtocolEndpoint) {
        session->tcpProtocolEndpoint->setOnPacket([pipeline = session->acquisitionPipeline, queue, weak,
                                                   link = session->tcpLink](const ScannerPacket& packet) {
            // Until acceptTcpPeerIdentity opens the link's gate, only pressure frames are dropped.
            // DEV_INFO and the other packets still pass, which is how the identity check gets its
            // input.
            if (std::holds_alternative<PressureFrameSummary>(packet) && !link->acceptsFrames.load()) return;
            handleEndpointPacket(packet, *pipeline, queue, weak, CommandRoute::tcp);
        });
    }
}

void QuorvelViewModel::forwardReceivedBytes(const std::weak_ptr<ScannerProtocolEndpoint>& endpoint,
                                            const std::vector<std::uint8_t>& bytes)
{
    if (const auto strong = endpoint.lock()) strong->ingest(bytes);
}

void QuorvelViewModel::scheduleTransportDisconnect(const QueuePtr& queue, WeakSession weak, CommandRoute route,
                                                   std::string reason, std::uint64_t linkGeneration)
{
    // The reason and the generation are captured by value into the posted job. A report whose
    // session has been destroyed by the time it runs on the main thread is dropped.
    queue->post([weak, route, reason, linkGeneration](QuorvelViewModel& vm) {
        const auto session = weak.lock();
        if (!session) return;
        if (route == CommandRoute::usb)
            vm.handleUsbTransportDisconnected(session, text(reason));
        else
            vm.handleTcpTransportDisconnected(session, text(reason), linkGeneration);
    });
}

void QuorvelViewModel::scheduleTransportErrorLog(const QueuePtr& queue, int slot, CommandRoute route,
                                                 std::string message)
{
    queue->post([slot, route, message](QuorvelViewModel& vm) {
        if (route == CommandRoute::usb)
            vm.logUsbTransportError(slot, text(message));
        else
            vm.logTcpTransportError(slot, text(message));
    });
}

// Runs on the transport's I/O thread. Pressure frames go to the pipeline at once with their route;
// every other packet is copied into a main-thread job that runs only if the session still exists.
void QuorvelViewModel::handleEndpointPacket(const ScannerPacket& packet, ScannerAcquisitionPipeline& pipeline,
                                            const QueuePtr& queue, WeakSession weak, CommandRoute route)
{
    if (const auto* frame = std::get_if<PressureFrameSummary>(&packet)) {
        pipeline.sendFrame(*frame, route);
        return;
    }
    queue->post([weak, route, packet](QuorvelViewModel& vm) {
        if (const auto session = weak.lock()) vm.handlePacket(packet, session, route);
    });
}

void QuorvelViewModel::logUsbTransportError(int slot, const QString& message)
{
    consoleWarning(consolePrefix(u"Serial", slot, CommandRoute::usb) + message);
}

void QuorvelViewModel::logTcpTransportError(int slot, const QString& message)
{
    consoleWarning(consolePrefix(u"TCP", slot) + message);
}

void QuorvelViewModel::handlePacket(const ScannerPacket& packet, const SessionPtr& session, CommandRoute route)
{
    const int slot = session->slotID;
    // Packets from a session that has left or lost its slot are ignored, even though the session
    // object is still alive.
    if (sessionInSlot(slot) != session) return;
    const QString prefix = consolePrefix(u"RX", slot, route);

    if (const auto* info = std::get_if<DeviceInfoSummary>(&packet)) {
        // A TCP DEV_INFO is checked against the known identity first; on a mismatch nothing from
        // it is recorded.
        if (route == CommandRoute::tcp && !acceptTcpPeerIdentity(*session, *info)) return;
        session->latestDeviceInfo = *info;
        // Information without a canonical ID leaves the one the scanner reported before.
        if (info->canonicalID && !info->canonicalID->empty()) session->identity.canonicalID = info->canonicalID;
        // While TCP is not connected, the scanner's reported address and port become the session's
        // TCP target. Once a TCP link is up, reports no longer change the target in use.
        if (session->capabilities.supportsTCP && !session->isTcpConnected) {
            session->tcpIpAddress = info->ipAddress;
            session->tcpPort = std::to_string(info->port);
        }
        QString line = prefix + QStringLiteral("DEV_INFO family=") + familyText(session->family) +
                       QStringLiteral(" sn=") + text(info->serialNumber) + QStringLiteral(" fw=") +
                       text(info->firmwareVersion) + QStringLiteral(" model=") + text(info->sensorModel);
        if (session->capabilities.supportsNetworkConfiguration) {
            line += QStringLiteral(" ip=") + text(info->ipAddress) + QStringLiteral(" mask=") + text(info->subnetMask) +
                    QStringLiteral(" port=") + QString::number(info->port);
        }
        consoleLog(line);
        // Every DEV_INFO, on either route, starts a firmware check for the slot.
        startFirmwareCheck(slot, QStringLiteral("DEV_INFO"));
        rebuildConnectedScannerItems();
        if (m_selectedScannerSlotID == slot) syncSelectedSessionFields();
    } else if (const auto* status = std::get_if<DeviceStatusSummary>(&packet)) {
        session->latestDeviceStatus = *status;
        // The shown route is read before statusAnswered and normalizeStreamingFlags may clear the
        // streaming flags. The warning therefore names the stream that was on screen when this
        // status came.
        const QString shown = session->isUsbStreaming ? QStringLiteral("USB") : QStringLiteral("TCP");
        const bool ended = session->statusAnswered(route, status->isStreaming, m_deps.clock->monotonicNow());
        session->normalizeStreamingFlags();
        QString line = prefix + QStringLiteral("DEV_STATUS streaming=") + flagText(status->isStreaming);
        if (session->family == ScannerFamily::tm50) {
            line += QStringLiteral(" rate=") + text(status->sampleRate) + QStringLiteral(" calibrationMode=") +
                    flagText(status->calibrationModeActive.value_or(false)) + QStringLiteral(" calibrationValid=") +
                    flagText(status->boardCalibrationValid.value_or(false)) + QStringLiteral(" canRate=") +
                    optionalNumber(status->canPressureRateID) + QStringLiteral(" canBitrate=") +
                    optionalNumber(status->canBitrateID) + QStringLiteral(" samplePoint=") +
                    optionalNumber(status->canSamplePointID);
        } else {
            line += QStringLiteral(" tcpClient=") + flagText(status->isTcpClientConnected) + QStringLiteral(" rate=") +
                    text(status->sampleRate) + QStringLiteral(" range=") + text(status->pressureRange);
        }
        consoleLog(line);
        if (ended)
            consoleWarning(prefix + QStringLiteral("The scanner is not streaming; its ") + shown +
                           QStringLiteral(" stream is shown as stopped."));
        if (m_selectedScannerSlotID == slot) syncSelectedSessionFields();
        // Any scanner's status may decide whether a log can start.
        announceStartLoggingBlocker();
    } else if (const auto* ack = std::get_if<CommandAck>(&packet)) {
        // Acknowledgements are counted per route and per identifier. The log prints the identifier
        // as four zero-padded hex digits, with only the digits uppercased, so identifier 42 gives
        // ACK id=0x002A.
        auto& counters = route == CommandRoute::tcp ? session->tcpAckCounters : session->usbAckCounters;
        ++counters[ack->identifier];
        session->acknowledgementArrived(route, ack->identifier);
        consoleLog(prefix + QStringLiteral("ACK id=0x") +
                   QStringLiteral("%1").arg(ack->identifier, 4, 16, QLatin1Char('0')).toUpper());
    } else if (std::holds_alternative<TimestampResponse>(packet)) {
        consoleLog(prefix + QStringLiteral("TIMESTAMP response (currently unused)"));
    }
}

// A TCP peer that reports another canonical ID than the one this scanner is known by is
// another scanner: it is disconnected, and none of its frames reached the pipeline (the
// link's frame gate stays shut until this check has passed).
bool QuorvelViewModel::acceptTcpPeerIdentity(ScannerSession& session, const DeviceInfoSummary& info)
{
    const auto& known = session.identity.canonicalID;
    const auto& reported = info.canonicalID;
    // IDs are compared ignoring case, so a known ab12 matches a reported AB12. When either side is
    // missing or empty the peer is accepted and its gate opened, so a scanner with no known ID
    // takes any peer.
    if (known && !known->empty() && reported && !reported->empty() &&
        QString::fromStdString(*known).compare(QString::fromStdString(*reported), Qt::CaseInsensitive) != 0) {
        consoleWarning(consolePrefix(u"TCP", session.slotID) + QStringLiteral("Peer reports device ID ") +
                       text(*reported) + QStringLiteral(", but this scanner is ") + text(*known) +
                       QStringLiteral("; disconnecting."));
        // The session passed is the one currently in the slot, looked up again rather than taken
        // from the reference.
        disconnectTcp(session.slotID, sessionInSlot(session.slotID), false);
        return false;
    }
    session.tcpLink->acceptsFrames = true;
    return true;
}

// Manual scanners and the connected-scanner list

void QuorvelViewModel::addManualTcpScanner()
{
    const auto slot = firstFreeSlot();
    // Refused while a log is active or when every slot is taken.
    if (isLogActive() || !slot) {
        consoleWarning(QStringLiteral("[UI] Cannot add manual scanner right now."));
        return;
    }
    // The device record carries the TM-40 family and its 1915:1998 IDs, so the session gets a TCP
    // endpoint. With isManual set, it gets no USB path and manual capabilities.
    SerialScannerDevice device;
    device.calloutPath = "TCP Manual";
    device.family = ScannerFamily::tm40;
    device.vendorID = 0x1915;
    device.productID = 0x1998;
    m_sessionsBySlot[*slot] = makeSession(*slot, device, true);
    // The slot's grid row is emptied before the scanner is listed and selected.
    setGridRow(*slot, PressureGridRow{});
    consoleLog(consolePrefix(u"Scanner", *slot) + QStringLiteral("Added manual TCP-only scanner."));
    rebuildConnectedScannerItems();
    setSelectedScannerSlotID(*slot);
}

ConnectedScannerItem QuorvelViewModel::makeConnectedScannerItem(const ScannerSession& session) const
{
    // The serial shown comes from the latest DEV_INFO, otherwise from the USB listing; with
    // neither it stays ?.
    std::string serial = "?";
    if (session.latestDeviceInfo)
        serial = session.latestDeviceInfo->serialNumber;
    else if (session.device.usbSerialNumber)
        serial = *session.device.usbSerialNumber;
    const std::string location =
        session.isManual ? std::string("TCP Manual") : session.usbPath.value_or(session.device.calloutPath);

    ConnectedScannerItem item;
    item.slotID = session.slotID;
    item.family = session.family;
    // Slots count from zero but are shown from one. A manual scanner in slot 0 with no DEV_INFO
    // yet reads S1 | <family name> | SN: ? | TCP Manual.
    item.displayName = "S" + std::to_string(session.slotID + 1) + " | " + std::string(displayName(session.family)) +
                       " | SN: " + serial + " | " + location;
    item.isUsbConnected = session.isUsbConnected;
    item.usbConnectionGeneration = session.usbConnectionGeneration;
    item.supportsFirmwareUpdate = session.capabilities.supportsFirmwareUpdate;
    item.isUpdateAvailable = session.isUpdateAvailable;
    if (session.latestDeviceInfo) item.firmwareVersion = session.latestDeviceInfo->firmwareVersion;
    item.stableIdentityKey = session.identity.stableKey();
    item.usbIdentityKey = session.identity.usbKey();
    return item;
}

void QuorvelViewModel::rebuildConnectedScannerItems()
{
    ConnectedScannerItems items;
    for (const auto& [slot, session] : m_sessionsBySlot)
        items.push_back(makeConnectedScannerItem(*session));
    setConnectedScannerItems(items);

    // The selection stays on its slot while that slot is occupied; otherwise it moves to the first
    // listed scanner, or to -1 when none is left. When it is already -1 and the list is empty, the
    // published fields are synced here directly, because the selection does not change.
    if (!items.empty() && m_sessionsBySlot.contains(m_selectedScannerSlotID))
        syncSelectedSessionFields();
    else if (!items.empty())
        setSelectedScannerSlotID(items.front().slotID);
    else if (m_selectedScannerSlotID == -1)
        syncSelectedSessionFields();
    else
        setSelectedScannerSlotID(-1);
}

void QuorvelViewModel::selectedScannerSlotIDDidChange(int old)
{
    if (m_selectedScannerSlotID == old) return;
    // A selection naming an empty slot is turned into -1 before the charts are cleared and the
    // fields synced. After this runs, the published selection never names an empty slot.
    if (m_selectedScannerSlotID != -1 && !m_sessionsBySlot.contains(m_selectedScannerSlotID)) {
        assign(m_selectedScannerSlotID, -1, &QuorvelViewModel::selectedScannerSlotIDChanged);
    }
    resetChartViews();
    syncSelectedSessionFields();
}

void QuorvelViewModel::syncSelectedSessionFields()
{
    // The flag makes the DidChange handlers below ignore these setter calls, so values being
    // copied out of the session are not written back into it. It is cleared before the calibration
    // sync and the announcements.
    m_isSyncingSelectedSessionFields = true;
    const auto selected = sessionInSlot(m_selectedScannerSlotID);
    if (selected) {
        setCommandRoute(selected->commandRoute);
        setTcpIpAddress(text(selected->tcpIpAddress));
        setTcpPort(text(selected->tcpPort));
        setIsUsbConnected(selected->isUsbConnected);
        setIsTcpConnected(selected->isTcpConnected);
        setIsConnected(selected->isAnyConnected());
        setIsStreaming(selected->isStreaming());
        setIsCollectingTare(selected->isCollectingTare);
        setLatestDeviceInfo(selected->latestDeviceInfo);
        setLatestDeviceStatus(selected->latestDeviceStatus);
        setLatestPacketReadingCount(selected->latestPacketReadingCount);
    } else {
        // With no selection, the published fields fall back to defaults: the USB route, the
        // default TCP address and port, and every flag off.
        setCommandRoute(CommandRoute::usb);
        setTcpIpAddress(QLatin1String(defaultTcpIpAddress));
        setTcpPort(QLatin1String(defaultTcpPort));
        setIsUsbConnected(false);
        setIsTcpConnected(false);
        setIsConnected(false);
        setIsStreaming(false);
        setIsCollectingTare(false);
        setLatestDeviceInfo(std::nullopt);
        setLatestDeviceStatus(std::nullopt);
        setLatestPacketReadingCount(0);
    }
    m_isSyncingSelectedSessionFields = false;
    syncCalibrationSelection();
    announceSelectedScanner();
    announceStartLoggingBlocker();
}

void QuorvelViewModel::commandRouteDidChange()
{
    if (m_isSyncingSelectedSessionFields) return;
    const auto selected = sessionInSlot(m_selectedScannerSlotID);
    if (!selected) return;
    // A route the user picks is stored in the selected session and normalized there. If
    // normalization changes it, the published route is set back to the session's value.
    selected->commandRoute = m_commandRoute;
    selected->normalizeCommandRoute();
    if (selected->commandRoute != m_commandRoute) setCommandRoute(selected->commandRoute);
}

void QuorvelViewModel::tcpIpAddressDidChange()
{
    if (m_isSyncingSelectedSessionFields) return;
    if (const auto selected = sessionInSlot(m_selectedScannerSlotID))
        selected->tcpIpAddress = m_tcpIpAddress.toStdString();
}

void QuorvelViewModel::tcpPortDidChange()
{
    if (m_isSyncingSelectedSessionFields) return;
    if (const auto selected = sessionInSlot(m_selectedScannerSlotID)) selected->tcpPort = m_tcpPort.toStdString();
}

void QuorvelViewModel::setGridRow(int slot, const PressureGridRow& row)
{
    // slot must be a valid grid index. The whole grid is copied, one row replaced and the copy
    // published, the same way flushAcquisitionUpdates publishes its changes.
    GridSlotPressures grid = m_gridSlotPressures;
    grid[static_cast<std::size_t>(slot)] = row;
    setGridSlotPressures(grid);
}

void QuorvelViewModel::resetChartViews()
{
    // Both the raw and the calibrated chart feeds are reset; a feed with no host view has nothing
    // to clear.
    for (ImPlotChartFeed* feed : {&m_chartFeed, &m_calibratedChartFeed}) {
        if (feed->hostView) feed->hostView->resetChartDataForKind(feed->kind);
    }
}

}  // namespace quorvel
