// The update and recovery operation: confirmation, the runtime's firmware-operation slot,
// update mode, the new DFU device, the flash and the scanner's return on USB.
#include "windows/firmware/FirmwareUpdateWindowViewModel.h"

#include "windows/firmware/FlashedBoardWatch.h"

namespace quorvel {

namespace {

// The operation handed to the runtime holds the model weakly until it starts.
QCoro::Task<> runOperation(QPointer<FirmwareUpdateWindowViewModel> model, ScannerFamily family, QString url,
                           std::optional<QString> sha256, std::optional<ConnectedScannerItem> scanner,
                           std::optional<DfuDeviceObservation> recoveryDevice)
{
    if (!model) co_return;
    co_await model->runUpdate(family, std::move(url), std::move(sha256), std::move(scanner), std::move(recoveryDevice));
}

// A flasher progress line, applied only while the model exists.
QCoro::Task<> applyProgress(QPointer<FirmwareUpdateWindowViewModel> model, QString line)
{
    if (model) model->handleFlashProgress(line);
    co_return;
}

QCoro::Task<> presentAndForget(std::shared_ptr<AlertPresenter> presenter, AlertRequest request)
{
    co_await presenter->present(std::move(request));
}

QString reconnectTimeoutText(std::chrono::milliseconds timeout)
{
    return QStringLiteral(
               "The firmware was written successfully, but the scanner did not reconnect within %1 s. Unplug the "
               "scanner and plug it in again; it shows up here once it is back.")
        .arg(std::chrono::ceil<std::chrono::seconds>(timeout).count());
}

const QString targetChangedText = QStringLiteral("The update target changed before the update began.");

std::optional<QString> keyText(const std::optional<std::string>& key)
{
    return key ? std::optional<QString>(QString::fromStdString(*key)) : std::nullopt;
}

// Whether a row is the scanner the update was for, by its identity key. The key has its USB
// form until the scanner's device information names the unit, and its device form from
// then on; the scanner may be sent into update mode before its information came and return
// with it. Two device forms decide alone (two units); otherwise the USB forms do.
bool isUpdateTarget(const ActiveUpdateContext& context, const ConnectedScannerItem& row)
{
    if (!context.targetStableIdentityKey) return true;
    const std::optional<QString> rowKey = keyText(row.stableIdentityKey);
    if (rowKey == context.targetStableIdentityKey) return true;
    const std::optional<QString> rowUsbKey = keyText(row.usbIdentityKey);
    const bool targetNamedByDevice = context.targetStableIdentityKey != context.targetUsbIdentityKey;
    const bool rowNamedByDevice = rowKey && rowKey != rowUsbKey;
    if (targetNamedByDevice && rowNamedByDevice) return false;
    return context.targetUsbIdentityKey && context.targetUsbIdentityKey == rowUsbKey;
}

QString targetLostText(const ConnectedScannerItem& scanner)
{
    return FirmwareUpdateWindowViewModel::targetDisplayName(scanner) +
           QStringLiteral(
               " was disconnected from USB before it entered update mode. Nothing was flashed; "
               "reconnect the scanner and start the update again.");
}

// Before update mode nothing has been touched, and the DFU devices already there must be
// known in full: one left out would later pass for the scanner's own. Trying again helps
// only when the cause can pass by itself; a missing dfu-util or a device it cannot open stays
// until the user acts, so the text says what to do.
QString presentDevicesUnknownText(const ConnectedScannerItem& scanner, const DfuListingShortfall& shortfall)
{
    const QString target = FirmwareUpdateWindowViewModel::targetDisplayName(scanner);
    switch (shortfall.cause) {
    case DfuListingShortfall::Cause::toolUnavailable:
        return target +
               QStringLiteral(
                   " was not sent into update mode: dfu-util, which lists and writes devices in update mode, is not "
                   "available. Nothing was changed. Install dfu-util, then start the update again. ") +
               shortfall.reason;
    case DfuListingShortfall::Cause::unopenedDevice:
        return target +
               QStringLiteral(
                   " was not sent into update mode: another device in update mode is connected that dfu-util cannot "
                   "open, so the scanner's own update device could not be told apart from it. Nothing was changed. "
                   "Disconnect that device, or give this user access to it and close any program that holds it, "
                   "then start the update again. ") +
               shortfall.reason;
    case DfuListingShortfall::Cause::other: break;
    }
    return target +
           QStringLiteral(
               " was not sent into update mode: the DFU devices already connected could not be listed completely, "
               "so its own update device could not be told apart from them. Nothing was changed; try again. ") +
           shortfall.reason;
}

QString newDeviceUnknownText(const ConnectedScannerItem& scanner, const DfuListingShortfall& shortfall)
{
    const QString target = FirmwareUpdateWindowViewModel::targetDisplayName(scanner);
    switch (shortfall.cause) {
    case DfuListingShortfall::Cause::toolUnavailable:
        return target +
               QStringLiteral(
                   " was sent into update mode, but dfu-util is not available, so nothing was flashed. Install "
                   "dfu-util; once the scanner is listed in update mode, recover it here. ") +
               shortfall.reason;
    case DfuListingShortfall::Cause::unopenedDevice:
        return target +
               QStringLiteral(
                   " was sent into update mode, but dfu-util could not open a device in update mode, so no device "
                   "was chosen and nothing was flashed. If that device is the scanner, give this user access to it "
                   "and close any program that holds it; if it is another device, disconnect it. Once the scanner "
                   "is listed in update mode, recover it here. ") +
               shortfall.reason;
    case DfuListingShortfall::Cause::other: break;
    }
    return target +
           QStringLiteral(
               " was sent into update mode, but the DFU devices could not be listed completely, so no device was "
               "chosen and nothing was flashed. Once the scanner is listed in update mode, recover it here. ") +
           shortfall.reason;
}

}  // namespace

QString FirmwareUpdateWindowViewModel::targetDisplayName(const ConnectedScannerItem& scanner)
{
    return QStringLiteral("Scanner S") + QString::number(scanner.slotID + 1) + QStringLiteral(" (") +
           familyDisplayName(scanner.family) + u')';
}

bool FirmwareUpdateWindowViewModel::canStartUpdate() const
{
    if (isBusy() || !m_selectedFirmwareOption) return false;
    const auto family = effectiveFamily();
    if (!family || m_runtimeIsLogging) return false;
    if (m_selectedFirmwareOption->info.family != *family || m_runtimeLoggingTransitionInProgress) return false;
    if (const auto scanner = selectedScanner())
        return scanner->supportsFirmwareUpdate && scanner->isUsbConnected && scanner->stableIdentityKey.has_value();
    const auto candidate = recoveryCandidate();
    return candidate && candidate->family == m_selectedFirmwareOption->info.family;
}

void FirmwareUpdateWindowViewModel::startUpdate()
{
    if (!canStartUpdate()) return;
    confirmAndStart();
}

QCoro::Task<> FirmwareUpdateWindowViewModel::confirmAndStart()
{
    const std::optional<FirmwareUpdateOption> option = m_selectedFirmwareOption;
    const std::optional<ScannerFamily> family = effectiveFamily();
    if (!option || !family) co_return;
    const std::optional<ConnectedScannerItem> scanner = selectedScanner();
    std::optional<DfuDeviceObservation> recoveryDevice;
    QString targetName;
    if (scanner) {
        targetName = targetDisplayName(*scanner);
    } else if (const auto candidate = recoveryCandidate()) {
        targetName = QStringLiteral("Recover ") + familyDisplayName(*family) + QStringLiteral(" device");
        recoveryDevice = candidate;
    } else {
        co_return;
    }

    QPointer<FirmwareUpdateWindowViewModel> self(this);
    const std::shared_ptr<AlertPresenter> alerts = m_settings.alerts;
    AlertRequest confirmation;
    confirmation.style = AlertRequest::Style::warning;
    confirmation.title = QStringLiteral("Confirm Update");
    confirmation.text =
        QStringLiteral("Update ") + targetName + QStringLiteral(" to ") + displayVersion(option->info.version) + u'?';
    confirmation.buttons = {QStringLiteral("Update"), QStringLiteral("Cancel")};
    const int answer = co_await alerts->present(confirmation);
    if (!self || answer != 0) co_return;

    // The answer is about the target the question named, whatever the selection did while it
    // was open: a recovery flashes the device seen then, and an update runs only on the scanner
    // named then, unchanged and still selected. Nothing has been touched yet.
    std::optional<ConnectedScannerItem> target;
    if (scanner) {
        target = confirmedScannerNow(*scanner);
        if (!target) {
            failUpdate(targetChangedText, false);
            co_return;
        }
    }
    ActiveUpdateContext context;
    context.family = *family;
    context.startedAsRecovery = !scanner;
    context.recoveryTargetLastSeen = recoveryDevice && m_dfuDevicesNotInLatestListing.contains(*recoveryDevice);
    context.flashedFirmwareVersion = option->info.version;
    if (target) {
        context.previousFirmwareVersion = target->firmwareVersion
                                              ? std::optional<QString>(QString::fromStdString(*target->firmwareVersion))
                                              : std::nullopt;
        context.preferredSlotID = target->slotID;
        context.targetStableIdentityKey = keyText(target->stableIdentityKey);
        context.targetUsbIdentityKey = keyText(target->usbIdentityKey);
    }
    context.targetDisplay =
        scanner ? targetDisplayName(*target) : familyDisplayName(*family) + QStringLiteral(" device in Update Mode");
    for (const ConnectedScannerItem& row : m_connectedScanners) {
        if (row.isUsbConnected)
            context.connectionsPresentBeforeUpdate.insert({row.slotID, row.usbConnectionGeneration});
    }
    m_activeContext = context;
    setStep(scanner ? FirmwareUpdatePhase::enteringUpdateMode : FirmwareUpdatePhase::downloading,
            QStringLiteral("Initializing..."));
    refreshCurrentVersionText();

    const bool accepted = m_runtime->beginFirmwareOperation(
        [self, firmwareFamily = option->info.family, url = option->info.url, sha256 = option->info.sha256, target,
         recoveryDevice] { return runOperation(self, firmwareFamily, url, sha256, target, recoveryDevice); });
    if (!self || accepted) co_return;
    m_activeContext.reset();
    setStep(FirmwareUpdatePhase::idle,
            m_runtimeIsLogging || m_runtimeLoggingTransitionInProgress
                ? QStringLiteral("Stop logging before starting a firmware update.")
                : QStringLiteral("Another firmware update operation is already in progress."));
    refreshCurrentVersionText();
}

QCoro::Task<> FirmwareUpdateWindowViewModel::runUpdate(ScannerFamily firmwareFamily, QString firmwareURL,
                                                       std::optional<QString> expectedSha256,
                                                       std::optional<ConnectedScannerItem> scanner,
                                                       std::optional<DfuDeviceObservation> recoveryDevice)
{
    QPointer<FirmwareUpdateWindowViewModel> self(this);
    const std::shared_ptr<FirmwareRuntime> runtime = m_runtime;
    if (!m_activeContext || m_activeContext->family != firmwareFamily) {
        failUpdate(targetChangedText, false);
        co_return;
    }

    if (!scanner) {
        if (!recoveryDevice) {
            failUpdate(FirmwareUpdateError::invalidRecoveryTarget().errorDescription(), false);
            co_return;
        }
        // A board only an earlier listing showed may have gone: the flash will tell.
        const bool lastSeen = m_activeContext->recoveryTargetLastSeen;
        setStep(FirmwareUpdatePhase::downloading, familyDisplayName(firmwareFamily) +
                                                      (lastSeen ? QStringLiteral(" update device last seen.")
                                                                : QStringLiteral(" update device detected.")) +
                                                      QStringLiteral(" Starting recovery..."));
        co_await flash(firmwareFamily, std::move(firmwareURL), std::move(expectedSha256), *recoveryDevice, {});
        co_return;
    }

    // Until the scanner has been told to enter update mode, leaving USB ends the update.
    m_watchedTargetGeneration = scanner->usbConnectionGeneration;
    m_targetLostBeforeUpdateMode = false;
    m_targetLostToken = std::make_unique<CancelToken>();
    const QPointer<CancelToken> targetLost(m_targetLostToken.get());
    const auto stopWatching = [this] {
        m_watchedTargetGeneration.reset();
        m_targetLostToken.reset();
    };

    const DfuListing before = co_await m_dfuService.listDevicesCompletely(targetLost);
    if (!self) co_return;
    if (m_targetLostBeforeUpdateMode || !isTargetStillOnUsb()) {
        stopWatching();
        failUpdate(targetLostText(*scanner), false);
        co_return;
    }
    if (before.shortfall) {
        stopWatching();
        failUpdate(presentDevicesUnknownText(*scanner, *before.shortfall), false);
        co_return;
    }
    QSet<QString> presentKeys;
    for (const DfuDeviceObservation& device : before.devices)
        presentKeys.insert(device.identityKey());

    // From here on the scanner may leave its firmware at any moment: the window says so.
    followTargetBeforeUpdateMode();
    m_activeContext->sentToUpdateMode = true;
    setStep(FirmwareUpdatePhase::enteringUpdateMode, QStringLiteral("Sending device to update mode..."));
    refreshCurrentVersionText();
    const bool entered = co_await runtime->enterUpdateMode(scanner->slotID);
    if (!self) co_return;
    const bool lost = m_targetLostBeforeUpdateMode || !isTargetStillOnUsb();
    if (!lost) followTargetBeforeUpdateMode();
    stopWatching();
    if (!entered) {
        failUpdate(lost ? targetLostText(*scanner) : FirmwareUpdateError::enterDfuFailed().errorDescription(), false);
        co_return;
    }

    setStep(FirmwareUpdatePhase::waitingForMatchingDevice, QStringLiteral("Waiting for the matching ") +
                                                               familyDisplayName(firmwareFamily) +
                                                               QStringLiteral(" update device..."));
    const DfuTargetSearchResult search =
        co_await m_dfuService.waitForMatchingDevice(firmwareFamily, presentKeys, m_settings.matchingDeviceTimeout);
    if (!self) co_return;
    switch (search.kind) {
    case DfuTargetSearchResult::Kind::found:
        setPhase(FirmwareUpdatePhase::downloading);
        co_await flash(firmwareFamily, std::move(firmwareURL), std::move(expectedSha256), *search.device,
                       std::move(presentKeys));
        co_return;
    case DfuTargetSearchResult::Kind::ambiguous:
        failUpdate(FirmwareUpdateError::ambiguousDfuDevices().errorDescription(), false);
        co_return;
    case DfuTargetSearchResult::Kind::timedOut:
    case DfuTargetSearchResult::Kind::notFoundYet:
        failUpdate(search.incompleteListing ? newDeviceUnknownText(*scanner, *search.incompleteListing)
                                            : FirmwareUpdateError::dfuNotDetected(firmwareFamily).errorDescription(),
                   false);
        co_return;
    }
}

QCoro::Task<> FirmwareUpdateWindowViewModel::flash(ScannerFamily family, QString firmwareURL,
                                                   std::optional<QString> expectedSha256, DfuDeviceObservation target,
                                                   QSet<QString> dfuKeysBeforeUpdateMode)
{
    QPointer<FirmwareUpdateWindowViewModel> self(this);
    // The runtime is kept here, not through the model: its DFU scans must resume even if
    // the model is gone by the time the flash ends.
    const std::shared_ptr<FirmwareRuntime> runtime = m_runtime;
    if (!runtime->isDfuDiscoverySuspended()) runtime->setDfuDiscoverySuspended(true);
    DfuUtilityService::ProgressCallback progress = [self](const QString& line) { return applyProgress(self, line); };
    const DfuUtilityService::FlashResult result = co_await m_dfuService.flashFirmware(
        family, std::move(firmwareURL), target, std::move(progress), std::move(expectedSha256));
    if (runtime->isDfuDiscoverySuspended()) {
        runtime->setDfuDiscoverySuspended(false);
        runtime->setPendingDfuRefresh(false);
        runtime->requestDfuScan();
    }
    if (!self) co_return;
    if (!result.succeeded) {
        failUpdate(QStringLiteral("Update Failed. See Log below:\n\n") + result.log, true);
        co_return;
    }
    setStep(FirmwareUpdatePhase::waitingForReconnect,
            QStringLiteral("Update successful. Waiting for the scanner to reconnect..."));
    runtime->requestDfuScan();
    checkReconnectAfterUpdate();
    if (m_phase != FirmwareUpdatePhase::waitingForReconnect) co_return;
    // Not awaited: the runtime's firmware operation ends here, the wait goes on without it.
    m_reconnectWatch = std::make_shared<CancelToken>();
    watchForReconnect(family, std::move(target), std::move(dfuKeysBeforeUpdateMode), m_reconnectWatch);
}

// The scanner's boot loader in update mode after the flash means the new firmware did not
// start: the scanner waits for a recovery, and only the user can start one. The listings
// decide that (FlashedBoardWatch); nothing at all within the time limit ends the wait too. A
// scanner back on USB ends the wait through checkReconnectAfterUpdate.
QCoro::Task<> FirmwareUpdateWindowViewModel::watchForReconnect(ScannerFamily family, DfuDeviceObservation flashed,
                                                               QSet<QString> dfuKeysBeforeUpdateMode,
                                                               std::shared_ptr<CancelToken> watch)
{
    QPointer<FirmwareUpdateWindowViewModel> self(this);
    const std::shared_ptr<FirmwareRuntime> runtime = m_runtime;
    const DfuUtilityService::MonotonicClock clock = m_settings.dfu.monotonicClock;
    const auto now = [clock]() -> std::chrono::nanoseconds {
        return clock ? clock() : std::chrono::steady_clock::now().time_since_epoch();
    };
    const std::chrono::milliseconds timeLimit = m_settings.reconnectTimeout;
    const std::chrono::milliseconds pollInterval = m_settings.dfu.pollInterval;
    const std::chrono::nanoseconds began = now();
    FlashedBoardWatch board(family, std::move(flashed), std::move(dfuKeysBeforeUpdateMode),
                            m_settings.flashedDeviceSettleTime);
    std::optional<QString> notStarted;
    while (!notStarted) {
        if (now() - began > timeLimit) {
            if (self && !watch->isCancelled() && m_reconnectWatch == watch &&
                m_phase == FirmwareUpdatePhase::waitingForReconnect && m_activeContext)
                failUpdate(reconnectTimeoutText(timeLimit), false);
            co_return;
        }
        const DfuListing listing = co_await m_dfuService.listDevicesWithReason(watch.get());
        if (!self || watch->isCancelled() || m_reconnectWatch != watch) co_return;
        if (m_phase != FirmwareUpdatePhase::waitingForReconnect || !m_activeContext) co_return;
        notStarted = board.observe(listing, now() - began);
        if (notStarted) break;
        co_await cancellableSleep(pollInterval, watch.get());
        if (!self || watch->isCancelled() || m_reconnectWatch != watch) co_return;
    }
    failUpdate(*notStarted, false);
    // So the window lists the device for its recovery without waiting for the next scan. A
    // scan still running may have begun while the board was away; this listing has seen it
    // back, so that scan's answer is not shown.
    runtime->requestFreshDfuScan();
}

void FirmwareUpdateWindowViewModel::endReconnectWatch()
{
    if (!m_reconnectWatch) return;
    m_reconnectWatch->cancel();
    m_reconnectWatch.reset();
}

void FirmwareUpdateWindowViewModel::handleFlashProgress(const QString& line)
{
    setStep(
        line.startsWith(QStringLiteral("Updating")) ? FirmwareUpdatePhase::flashing : FirmwareUpdatePhase::downloading,
        line);
}

void FirmwareUpdateWindowViewModel::failUpdate(const QString& message, bool showAlert)
{
    endReconnectWatch();
    m_activeContext.reset();
    setStep(FirmwareUpdatePhase::failed, message);
    // The selection first: a scanner left in update mode becomes the target, and the
    // current version and the version marks are then its own, not the old scanner's.
    normalizeSelection();
    refreshCurrentVersionText();
    rebuildFirmwareOptions();
    if (!showAlert) return;
    AlertRequest alert;
    alert.style = AlertRequest::Style::critical;
    alert.title = QStringLiteral("Update Failed");
    alert.text = QStringLiteral(
        "The update process failed.\n\nUnplug and reconnect the scanner, then try recovering/updating again. If this "
        "does not work, copy the status log and send it to Vandrik support.");
    alert.buttons = {QStringLiteral("OK")};
    // The operation ends now; the alert stays until the user dismisses it.
    presentAndForget(m_settings.alerts, std::move(alert));
}

void FirmwareUpdateWindowViewModel::checkReconnectAfterUpdate()
{
    if (m_phase != FirmwareUpdatePhase::waitingForReconnect || !m_activeContext) return;
    const ActiveUpdateContext& context = *m_activeContext;
    std::vector<ConnectedScannerItem> candidates;
    for (const ConnectedScannerItem& row : m_connectedScanners) {
        if (row.family != context.family || !row.isUsbConnected) continue;
        if (context.connectionsPresentBeforeUpdate.contains({row.slotID, row.usbConnectionGeneration})) continue;
        if (!row.firmwareVersion || QString::fromStdString(*row.firmwareVersion).trimmed().isEmpty()) continue;
        if (!isUpdateTarget(context, row)) continue;
        candidates.push_back(row);
    }
    std::optional<ConnectedScannerItem> chosen;
    if (!context.preferredSlotID) {
        if (candidates.size() == 1) chosen = candidates.front();
    } else {
        for (const ConnectedScannerItem& row : candidates) {
            if (row.slotID == *context.preferredSlotID) {
                chosen = row;
                break;
            }
        }
    }
    if (!chosen) return;

    endReconnectWatch();
    setSelectedScannerSlotID(chosen->slotID);
    // Back, but not with what was written: the boot loader kept the old image, or another one.
    const QString version = QString::fromStdString(*chosen->firmwareVersion);
    if (context.flashedFirmwareVersion && reportedVersionDiffers(version, *context.flashedFirmwareVersion)) {
        failUpdate(targetDisplayName(*chosen) + QStringLiteral(" reconnected as ") + displayVersion(version) +
                       QStringLiteral(", not ") + displayVersion(context.flashedFirmwareVersion) +
                       QStringLiteral(": the update did not take."),
                   false);
        return;
    }
    m_activeContext.reset();
    setStep(FirmwareUpdatePhase::succeeded, QStringLiteral("Update successful. Scanner reconnected as ") +
                                                displayVersion(QString::fromStdString(*chosen->firmwareVersion)) +
                                                u'.');
    refreshCurrentVersionText();
    rebuildFirmwareOptions();
}

// Called with every new scanner list while the update waits to send the scanner into
// update mode: the target gone from USB (or back under a new connection) cancels the wait.
void FirmwareUpdateWindowViewModel::watchTargetBeforeUpdateMode()
{
    if (!m_watchedTargetGeneration || m_targetLostBeforeUpdateMode) return;
    if (isTargetStillOnUsb()) {
        followTargetBeforeUpdateMode();
        return;
    }
    m_targetLostBeforeUpdateMode = true;
    if (m_targetLostToken) m_targetLostToken->cancel();
}

// The key the scanner returns with is the one it has once its device information is in, and
// the previous version shown is the one it reported.
void FirmwareUpdateWindowViewModel::followTargetBeforeUpdateMode()
{
    if (!m_activeContext || !m_activeContext->preferredSlotID || !m_watchedTargetGeneration) return;
    for (const ConnectedScannerItem& row : m_runtime->connectedScannerItems()) {
        if (row.slotID != *m_activeContext->preferredSlotID) continue;
        if (!row.isUsbConnected || row.usbConnectionGeneration != *m_watchedTargetGeneration) return;
        if (row.stableIdentityKey) m_activeContext->targetStableIdentityKey = keyText(row.stableIdentityKey);
        if (row.usbIdentityKey) m_activeContext->targetUsbIdentityKey = keyText(row.usbIdentityKey);
        if (row.firmwareVersion)
            m_activeContext->previousFirmwareVersion = QString::fromStdString(*row.firmwareVersion);
        return;
    }
}

// The scanner the user confirmed, as the runtime lists it now: still the selection, in the
// same slot, on USB under the same connection; else nothing. The slot and the connection
// say which scanner it is: its identity key changes from its USB form to its device form
// when its device information arrives, which may be while the question is open.
std::optional<ConnectedScannerItem> FirmwareUpdateWindowViewModel::confirmedScannerNow(
    const ConnectedScannerItem& confirmed) const
{
    const std::optional<ConnectedScannerItem> selected = selectedScanner();
    if (!selected || selected->slotID != confirmed.slotID) return std::nullopt;
    for (const ConnectedScannerItem& row : m_runtime->connectedScannerItems()) {
        if (row.slotID != confirmed.slotID) continue;
        if (!row.isUsbConnected || !row.supportsFirmwareUpdate ||
            row.usbConnectionGeneration != confirmed.usbConnectionGeneration || !row.stableIdentityKey)
            return std::nullopt;
        return row;
    }
    return std::nullopt;
}

bool FirmwareUpdateWindowViewModel::isTargetStillOnUsb() const
{
    if (!m_activeContext || !m_activeContext->preferredSlotID) return false;
    for (const ConnectedScannerItem& row : m_runtime->connectedScannerItems()) {
        if (row.slotID == *m_activeContext->preferredSlotID)
            return row.isUsbConnected &&
                   (!m_watchedTargetGeneration || row.usbConnectionGeneration == *m_watchedTargetGeneration);
    }
    return false;
}

}  // namespace quorvel
