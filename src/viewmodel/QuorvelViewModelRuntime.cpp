// Start, the three timers, the user-interface flush and the orderly shutdown.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include <pthread.h>
#include <cmath>
#include <thread>
#include <utility>

namespace quorvel {

void QuorvelViewModel::start()
{
    if (m_started) return;
    m_started = true;
    m_hasShutDown = false;
    requestDiscoveryScan();
    requestDfuScan();
    if (!m_hasCheckedAppUpdateThisLaunch) {
        m_hasCheckedAppUpdateThisLaunch = true;
        m_appVersionCheckTask = checkForAppUpdate();
    }
    // Each tick only queues its work on the main thread; missed ticks are not made up.
    const auto makeTimer = [this](std::chrono::milliseconds interval, void (QuorvelViewModel::*work)()) {
        auto timer = std::make_unique<QTimer>();
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(interval);
        connect(timer.get(), &QTimer::timeout, this,
                [this, work] { QMetaObject::invokeMethod(this, work, Qt::QueuedConnection); });
        timer->start();
        return timer;
    };
    m_discoveryTimer = makeTimer(m_deps.timing.discoveryInterval, &QuorvelViewModel::requestDiscoveryScan);
    m_dfuDiscoveryTimer = makeTimer(m_deps.timing.dfuScanInterval, &QuorvelViewModel::requestDfuScan);
    m_uiPressureTimer = makeTimer(m_deps.timing.userInterfaceFlushInterval, &QuorvelViewModel::flushAcquisitionUpdates);
}

// At most one scan at a time; requests during a scan collapse into one rerun. The scan
// reads sysfs on a thread of its own, which shares the discovery service, and hands the
// devices back through the main-thread queue (dropped if the model is gone by then).
void QuorvelViewModel::requestDiscoveryScan()
{
    if (m_isDiscoveryScanInFlight) {
        m_pendingDiscoveryRefresh = true;
        return;
    }
    m_isDiscoveryScanInFlight = true;
    std::thread([discovery = m_deps.discovery, queue = m_mainThreadQueue] {
        ::pthread_setname_np(::pthread_self(), "usb-discovery");
        std::vector<SerialScannerDevice> devices = discovery->scan(usbScannerProfiles);
        queue->post([devices = std::move(devices)](QuorvelViewModel& vm) { vm.finishDiscoveryScan(devices); });
    }).detach();
}

void QuorvelViewModel::finishDiscoveryScan(const std::vector<SerialScannerDevice>& devices)
{
    m_isDiscoveryScanInFlight = false;
    if (m_hasShutDown) {
        m_pendingDiscoveryRefresh = false;
        return;
    }
    applyDiscoveryResults(devices);
    if (m_pendingDiscoveryRefresh) {
        m_pendingDiscoveryRefresh = false;
        requestDiscoveryScan();
    }
}

// One scan's result: log what changed, end reconnect windows that ran out, keep the
// connected sessions' device records current and count the scans that miss their port,
// then connect at most one new device.
void QuorvelViewModel::applyDiscoveryResults(const std::vector<SerialScannerDevice>& devices)
{
    QStringList entries;
    QStringList found;
    for (const SerialScannerDevice& device : devices) {
        entries << QString::fromLatin1(rawValue(device.family)) + QLatin1Char(':') +
                       QString::fromStdString(device.calloutPath);
        found << QString::fromLatin1(displayName(device.family)) + QLatin1Char(' ') +
                     QString::fromStdString(device.calloutPath);
    }
    const QString fingerprint = entries.join(QLatin1Char('|'));
    if (fingerprint != m_lastDiscoveryFingerprint) {
        m_lastDiscoveryFingerprint = fingerprint;
        consoleLog(
            devices.empty()
                ? QStringLiteral("[Discovery] No supported USB scanners found (TM-40 1915:1998, TM-50 1915:1999).")
                : QStringLiteral("[Discovery] Found %1 matching device(s): ").arg(devices.size()) +
                      found.join(QStringLiteral(", ")));
    }

    std::map<std::string, const SerialScannerDevice*> byPath;
    for (const SerialScannerDevice& device : devices)
        byPath.emplace(device.calloutPath, &device);
    // A device that comes back after it left the listing is tried at once, and is news
    // again if it cannot be opened.
    std::erase_if(m_usbOpenFailures, [&](const auto& failed) { return !byPath.contains(failed.first); });
    m_listedUsbDevices = devices;
    publishUnopenedUsbScanners();
    const QDateTime now = m_deps.clock->localNow();

    // Removals start after the walk: one that does not wait leaves the slot table at once.
    std::vector<std::pair<int, WeakSession>> expired;
    for (const auto& [slot, session] : m_sessionsBySlot) {
        if (!session->pendingUSBReconnectUntil || *session->pendingUSBReconnectUntil >= now || session->isUsbConnected)
            continue;
        session->pendingUSBReconnectUntil.reset();
        session->resumeUSBStreamingAfterReconnect = false;
        if (!session->isTcpConnected) expired.emplace_back(slot, session);  // else it stays, without a window
    }
    for (const auto& [slot, weak] : expired) {
        [](QPointer<QuorvelViewModel> self, int slot, WeakSession weak) -> QCoro::Task<> {
            if (self && !weak.expired()) co_await self->disconnectSession(slot, weak, false);
        }(this, slot, weak);
    }

    std::vector<std::pair<int, WeakSession>> lost;
    for (const auto& [slot, session] : m_sessionsBySlot) {
        if (session->isManual || !session->usbPath) continue;
        const auto listed = byPath.find(*session->usbPath);
        // Only a connected session takes the scan's record: a session waiting for its
        // scanner keeps the identity it waits for, whatever now sits at its old path.
        if (listed != byPath.end()) {
            if (session->isUsbConnected) {
                session->device = *listed->second;
                session->identity.usbSerialNumber = listed->second->usbSerialNumber;
                session->connectedPathMissingScans = 0;
            }
            continue;
        }
        if (!session->isUsbConnected) continue;
        const QString prefix = consolePrefix(u"Discovery", slot);
        if (session->connectedPathMissingScans++ == 0)
            consoleLog(prefix + QStringLiteral("Connected USB path missing from scan; waiting for re-enumeration."));
        if (session->connectedPathMissingScans > 2) {
            consoleLog(prefix + QStringLiteral("USB path no longer present. Disconnecting USB transport."));
            lost.emplace_back(slot, session);
        }
    }
    for (const auto& [slot, weak] : lost) {  // ascending: the slot table is sorted
        [](QPointer<QuorvelViewModel> self, int slot, WeakSession weak) -> QCoro::Task<> {
            if (self && !weak.expired()) co_await self->handleUsbPathLost(slot, weak);
        }(this, slot, weak);
    }

    reconcileDiscoveredDevices(devices);
    rebuildConnectedScannerItems();
}

// Starts at most one USB connection per scan: the first listed device that is not on a
// slot's path and either takes over a session waiting for it or finds a free slot. A
// device that could not be opened waits out its retry delay and then comes after every
// device that has not failed, so a port held by another program never keeps the devices
// listed after it from connecting.
void QuorvelViewModel::reconcileDiscoveredDevices(const std::vector<SerialScannerDevice>& devices)
{
    if (m_isConnectInProgress) return;
    const QDateTime now = m_deps.clock->localNow();
    const auto monotonicNow = m_deps.clock->monotonicNow();
    const SerialScannerDevice* retry = nullptr;
    for (const SerialScannerDevice& device : devices) {
        if (m_slotByPath.contains(device.calloutPath)) continue;
        // A device whose earlier open never came back waits for it: one stuck open each.
        if (isUsbOpenOut(device.calloutPath)) continue;
        const auto waitingSession = reconnectCandidate(device, now);
        if (waitingSession && waitingSession->usbOpenInFlight) continue;
        if (!waitingSession && !firstFreeSlot()) continue;
        if (const auto failed = m_usbOpenFailures.find(device.calloutPath); failed != m_usbOpenFailures.end()) {
            if (!retry && failed->second.retryAt <= monotonicNow) retry = &device;
            continue;
        }
        connectUsbDevice(device);
        return;
    }
    if (retry) connectUsbDevice(*retry);
}

void QuorvelViewModel::requestDfuScan()
{
    // A tick queued just before shutdown stopped the timer starts nothing after it.
    if (m_hasShutDown) return;
    if (m_isDfuDiscoverySuspended || m_isDfuScanInFlight) {
        m_pendingDfuRefresh = true;
        return;
    }
    m_isDfuScanInFlight = true;
    m_dfuScanTask = runDfuScan();
}

void QuorvelViewModel::requestFreshDfuScan()
{
    if (m_hasShutDown) return;
    if (m_isDfuScanInFlight) m_isDfuScanSuperseded = true;
    requestDfuScan();
}

// dfu-util runs as a child process; the main thread only waits for its answer. Shutdown
// cancels the listing and waits for this task, which ends once the list is published.
QCoro::Task<> QuorvelViewModel::runDfuScan()
{
    QPointer<QuorvelViewModel> self(this);
    m_dfuScanCancel = std::make_unique<CancelToken>();
    const DfuListing listing = co_await m_dfuUtilityService.listDevicesWithReason(m_dfuScanCancel.get());
    if (!self) co_return;
    if (self->m_hasShutDown) {
        self->m_isDfuScanInFlight = false;
        self->m_isDfuScanSuperseded = false;
        self->m_pendingDfuRefresh = false;
        co_return;
    }
    // A listing begun before someone saw more recent devices would publish an older view
    // over theirs: a board seen back in update mode would vanish from the list, and its
    // recovery from the firmware window, until the next scan. The fresh scan follows.
    if (std::exchange(self->m_isDfuScanSuperseded, false)) {
        self->m_isDfuScanInFlight = false;
        self->m_pendingDfuRefresh = false;
        self->requestDfuScan();
        co_return;
    }
    // A listing that failed, or left out a device it could not open, cannot show that a device
    // has gone, but the devices it does list are there. So the devices of the last whole
    // listing stay, and those this one lists join them: a board waiting for its recovery
    // neither comes and goes with every failed listing, nor stays hidden behind another
    // device that can never be opened. Those that a listing which ran did not show are told
    // apart: they may have gone, and the firmware window says so. A listing that failed
    // outright cannot tell that much: a board already in doubt stays so unless it lists it,
    // and no other falls into doubt, so a board that is there is not doubted now and then.
    QList<DfuDeviceObservation> devices = listing.devices;
    QList<DfuDeviceObservation> notInLatestListing;
    if (listing.isWhole()) {
        self->m_lastWholeDfuListing = devices;
    } else {
        devices = self->m_lastWholeDfuListing;
        const bool listingRan = listing.shortfall->cause == DfuListingShortfall::Cause::unopenedDevice;
        for (const DfuDeviceObservation& device : std::as_const(devices)) {
            const bool unseen = !listing.devices.contains(device) &&
                                (listingRan || self->m_dfuDevicesNotInLatestListing.contains(device));
            if (unseen) notInLatestListing.append(device);
        }
        for (const DfuDeviceObservation& device : listing.devices)
            if (!devices.contains(device)) devices.append(device);
    }
    const bool wasConnected = self->m_isDfuDeviceConnected;
    self->setDfuDevices(devices, notInLatestListing);
    self->setDfuDeviceCount(static_cast<int>(devices.size()));
    self->setIsDfuDeviceConnected(!devices.isEmpty());
    // The recovery prompt runs on its own: listings go on while it is open, so a device
    // that leaves meanwhile is seen to leave.
    self->handleDfuPresence(wasConnected, self->m_isDfuDeviceConnected);
    if (!self) co_return;
    self->m_isDfuScanInFlight = false;
    if (self->m_pendingDfuRefresh) {
        self->m_pendingDfuRefresh = false;
        self->requestDfuScan();
    }
}

QCoro::Task<> QuorvelViewModel::checkForAppUpdate()
{
    QPointer<QuorvelViewModel> self(this);
    const std::optional<QString> latest = co_await m_appVersionCheckService.fetchLatestVersion();
    if (!self || !latest) co_return;
    if (!isAppVersionOlderThan(currentAppVersion(), *latest)) co_return;
    emit self->appUpdateAvailable(*latest);
    // Not awaited: shutdown waits for the check, never for the user to close the alert.
    self->showAppUpdateAlert(*latest);
}

// The one place where the pipelines' results reach the main thread, 60 times a second.
void QuorvelViewModel::flushAcquisitionUpdates()
{
    checkLogWriteStall();
    bool rebuildList = false;
    for (ScannerAcquisitionPresentation& p : m_acquisitionMailbox.drain()) {
        const auto found = m_sessionsBySlot.find(p.slotID);
        if (found == m_sessionsBySlot.end() || found->second->sessionID != p.sessionID) continue;
        ScannerSession& s = *found->second;
        if (p.message) consoleLog(QString::fromStdString(*p.message));
        // Results of a calibration the session no longer has reach neither the values nor
        // the chart, which was emptied when it went.
        p.keepCalibrationOf(s.calibrationGeneration);

        if (!p.readings.empty() && noteStreamFrames(s, p.route)) rebuildList = true;
        if (p.latestPressures) {
            s.pendingPressures = *p.latestPressures;
            s.pendingPacketReadingCount = p.packetReadingCount;
            s.hasPendingPressureUpdate = true;
        }
        if (p.latestCalibrationResult) s.latestCalibrationResult = *p.latestCalibrationResult;
        if (p.slotID == m_selectedScannerSlotID) {
            if (!p.readings.empty()) m_chartFeed.appendRawReadings(p.readings);
            if (!p.calibratedResults.empty()) {
                // Result i belongs to reading first + i; a shorter list covers fewer readings.
                const std::size_t first = std::min(p.firstCalibratedReading, p.readings.size());
                const std::span<const PressureReading> readings(
                    p.readings.data() + first, std::min(p.readings.size() - first, p.calibratedResults.size()));
                m_calibratedChartFeed.appendCalibratedResults(readings, p.calibratedResults);
            }
            if (p.latestCalibrationResult) setCurrentCalibrationResult(*p.latestCalibrationResult);
        }
    }
    const auto now = m_deps.clock->monotonicNow();
    for (const auto& [slot, session] : m_sessionsBySlot) {
        const auto shown = session->isUsbStreaming ? CommandRoute::usb : CommandRoute::tcp;
        if (!session->endsSilentStream(now, m_deps.timing.streamSilenceLimit)) continue;
        consoleWarning(consolePrefix(u"RX", slot, shown) + QStringLiteral("No pressure frames for ") +
                       QString::number(static_cast<double>(m_deps.timing.streamSilenceLimit.count()) / 1000.0) +
                       QStringLiteral(" s; the ") + QString::fromLatin1(rawValue(shown)) +
                       QStringLiteral(" stream is shown as stopped."));
        rebuildList = true;
    }
    if (rebuildList) rebuildConnectedScannerItems();

    if (m_lastPressureGridFlush && now - *m_lastPressureGridFlush < m_deps.timing.pressureGridInterval) return;
    m_lastPressureGridFlush = now;
    GridSlotPressures grid = m_gridSlotPressures;
    bool changed = false;
    for (int slot = 0; slot < scannerSlotCount; ++slot) {
        PressureGridRow& row = grid[static_cast<std::size_t>(slot)];
        const auto found = m_sessionsBySlot.find(slot);
        if (found == m_sessionsBySlot.end()) {
            if (std::any_of(row.begin(), row.end(), [](const auto& v) { return v.has_value(); })) {
                row = PressureGridRow{};
                changed = true;
            }
            continue;
        }
        ScannerSession& s = *found->second;
        if (!s.hasPendingPressureUpdate) continue;
        PressureGridRow fresh;
        for (std::size_t i = 0; i < fresh.size(); ++i)
            fresh[i] = s.pendingPressures[i];
        // Compared as floats, so a NaN counts as a change every time.
        const bool differs = !std::equal(row.begin(), row.end(), fresh.begin(), [](const auto& a, const auto& b) {
            return a.has_value() == b.has_value() && (!a || *a == *b);
        });
        if (differs) {
            row = fresh;
            changed = true;
        }
        s.latestPacketReadingCount = s.pendingPacketReadingCount;
        s.hasPendingPressureUpdate = false;
    }
    if (changed) setGridSlotPressures(grid);
    const auto selected = sessionInSlot(m_selectedScannerSlotID);
    const int count = selected ? selected->latestPacketReadingCount : 0;
    if (count != m_latestPacketReadingCount) setLatestPacketReadingCount(count);
}

// Shutdown: the firmware operation finishes, logging ends with a complete file, the
// timers stop and a running DFU listing is cancelled, then every session is told to stop
// streaming and closed, lowest slot first; last, the firmware checks and the version check
// that start began are let finish.
QCoro::Task<> QuorvelViewModel::shutdown()
{
    QPointer<QuorvelViewModel> self(this);
    // A file or folder chooser still open would answer a model that has shut down.
    m_deps.filePicker->abandonChoosers();
    if (!m_started) {
        if (m_firmwareOperationTask) co_await *m_firmwareOperationTask;
        co_return;
    }
    m_started = false;
    if (m_firmwareOperationTask) {
        co_await *m_firmwareOperationTask;
        if (!self) co_return;
    }
    if (self->m_isLoggingTransitionInProgress && !self->m_isLogging) {
        self->m_pendingLoggingStopReason = QString(loggingShutdownCancelReason);
        self->beginLogStopping();
        co_await self->giveUpHangingLogStart();
        if (!self) co_return;
        if (self->m_loggingTransitionTask) {
            co_await *self->m_loggingTransitionTask;
            if (!self) co_return;
        }
    }
    if (self->m_isLogging) {
        self->beginLogStopping();
        self->setIsLoggingTransitionInProgress(true);
        co_await self->stopLogging(QStringLiteral("[Logging] Stopped: app shutdown."));
        if (!self) co_return;
        self->setIsLoggingTransitionInProgress(false);
    }
    ++self->m_connectGeneration;
    self->m_hasShutDown = true;
    self->setIsConnectInProgress(false);
    self->setConnectingDevicePath(std::nullopt);
    self->m_discoveryTimer.reset();
    self->m_dfuDiscoveryTimer.reset();
    self->m_uiPressureTimer.reset();
    // The checks' requests end at once; the tasks finish below.
    while (!self->m_firmwareChecksBySlot.empty())
        self->cancelFirmwareCheck(self->m_firmwareChecksBySlot.begin()->first);
    if (self->m_dfuScanCancel) self->m_dfuScanCancel->cancel();
    if (self->m_dfuScanTask && !self->m_dfuScanTask->isReady()) {
        co_await *self->m_dfuScanTask;
        if (!self) co_return;
    }
    co_await self->disconnectAllSessions(false);
    if (!self) co_return;
    if (co_await self->finishOperationTasks(); !self) co_return;
    // The firmware checks were cancelled above: each ends as soon as its request has.
    for (std::size_t i = 0; i < self->m_firmwareCheckTasks.size(); ++i) {
        if (self->m_firmwareCheckTasks[i].isReady()) continue;
        co_await self->m_firmwareCheckTasks[i];
        if (!self) co_return;
    }
    // The version check cannot be cut short; its own time limit bounds this wait, which
    // is over long before a quit unless the catalogue host does not answer.
    if (self->m_appVersionCheckTask) co_await *self->m_appVersionCheckTask;
    if (!self) co_return;
    self->reportStartFilesLeftBehind();
}

QCoro::Task<> QuorvelViewModel::disconnectAllSessions(bool logAlways)
{
    QPointer<QuorvelViewModel> self(this);
    std::vector<int> occupied;
    for (const auto& [slot, session] : m_sessionsBySlot)
        occupied.push_back(slot);  // ascending: a sorted map
    for (int slot : occupied) {
        const WeakSession expected = self->sessionInSlot(slot);
        if (expected.expired()) continue;
        co_await self->disconnectSession(slot, expected, logAlways);
        if (!self) co_return;
    }
}

}  // namespace quorvel
