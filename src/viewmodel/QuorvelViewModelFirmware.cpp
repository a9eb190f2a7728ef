// What the firmware window needs from the runtime: the one firmware-operation slot, the
// DFU recovery prompt, sending a scanner into its update mode, and the per-slot check of
// each scanner's firmware against the catalogue.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

#include <QCoro/QCoroTimer>

namespace quorvel {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

}  // namespace

// The firmware-operation slot

bool QuorvelViewModel::beginFirmwareOperation(FirmwareOperation operation)
{
    // A stored task that has returned no longer holds the slot.
    const bool running = m_firmwareOperationTask && !m_firmwareOperationTask->isReady();
    if (running || m_isFirmwareUpdateInProgress || isLogActive()) return false;
    const QUuid id = QUuid::createUuid();
    m_firmwareOperationID = id;
    setIsFirmwareUpdateInProgress(true);
    m_firmwareOperationTask = runFirmwareOperation(std::move(operation), id);
    return true;
}

QCoro::Task<> QuorvelViewModel::runFirmwareOperation(FirmwareOperation operation, QUuid id)
{
    QPointer<QuorvelViewModel> self(this);
    if (operation) co_await operation();
    if (!self || self->m_firmwareOperationID != id) co_return;
    // The task object itself stays until the next operation replaces it: this coroutine
    // is still running inside it.
    self->m_firmwareOperationID = QUuid();
    self->setIsFirmwareUpdateInProgress(false);
}

// Update mode

bool QuorvelViewModel::writeUsbFrameForUpdateMode(const ScannerSession& session, const std::vector<std::uint8_t>& bytes,
                                                  QString& failure)
{
    try {
        session.serialClient->write(bytes);  // synchronous, on the client's own thread
        return true;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
        return false;
    }
}

QCoro::Task<bool> QuorvelViewModel::enterUpdateMode(int slot)
{
    QPointer<QuorvelViewModel> self(this);
    const QString prefix = consolePrefix(u"TX", slot);
    const QString usbPrefix = consolePrefix(u"TX", slot, CommandRoute::usb);
    const QString notConnected = prefix + QStringLiteral("Cannot send ENTER_DFU: USB not connected.");
    if (isLogActive()) {
        consoleWarning(prefix + QStringLiteral("Cannot enter update mode while logging is active."));
        co_return false;
    }
    SessionPtr session = sessionInSlot(slot);
    if (!session || !session->isUsbConnected) {
        consoleWarning(notConnected);
        co_return false;
    }
    if (!session->capabilities.supportsFirmwareUpdate) {
        consoleWarning(prefix + QStringLiteral("Firmware update is not yet enabled for ") +
                       QString::fromLatin1(displayName(session->family)) + QLatin1Char('.'));
        co_return false;
    }

    if (session->family == ScannerFamily::tm50) {
        const auto stop = session->usbProtocolEndpoint->encodeControlCommand(ScannerControlCommand::stopStream);
        if (!stop) {
            consoleWarning(usbPrefix + QStringLiteral("STOP_STREAM is unavailable before TM-50 DFU entry."));
            co_return false;
        }
        QString failure;
        if (!writeUsbFrameForUpdateMode(*session, stop->bytes, failure)) {
            consoleWarning(usbPrefix + QStringLiteral("STOP_STREAM before DFU failed: ") + failure);
            co_return false;
        }
        consoleLog(usbPrefix + QStringLiteral("STOP_STREAM (DFU entry): ") + commandHexString(stop->bytes));
        session->isUsbStreaming = false;
        session->isTcpStreaming = false;
        session->holdsUsbStreamMarkAfterStop = session->holdsTcpStreamMarkAfterStop = true;
        session->lastStreamRoute.reset();
        syncSelectedSessionFields();

        // No session is held across the wait (its pipeline posts into this model).
        const WeakSession weak = session;
        session.reset();
        co_await QCoro::sleepFor(m_deps.timing.dfuEntryStopStreamDelay);
        if (!self) co_return false;
        session = self->currentSession(weak);
        if (!session || !session->isUsbConnected) {
            self->consoleWarning(notConnected);
            co_return false;
        }
    }

    const EncodedScannerCommand enter = session->usbProtocolEndpoint->encodeEnterDFU();
    QString failure;
    if (!self->writeUsbFrameForUpdateMode(*session, enter.bytes, failure)) {
        self->consoleWarning(usbPrefix + QStringLiteral("ENTER_DFU failed: ") + failure);
        co_return false;
    }
    self->consoleLog(usbPrefix + QStringLiteral("ENTER_DFU: ") + commandHexString(enter.bytes));
    session.reset();
    co_await QCoro::sleepFor(self->m_deps.timing.dfuEntrySettleDelay);
    co_return true;
}

// The DFU recovery prompt

void QuorvelViewModel::handleDfuPresence(bool wasConnected, bool isConnected)
{
    promptForDfuRecovery(wasConnected, isConnected);
}

// Nobody awaits the prompt: the DFU scan that raised it has already ended, and later scans
// go on while it is open. A presence that begins while the prompt is still open counts as
// prompted, so the user never gets a second prompt on top of the first.
QCoro::Task<> QuorvelViewModel::promptForDfuRecovery(bool wasConnected, bool isConnected)
{
    if (!isConnected || !wasConnected) m_hasShownDfuRecoveryPromptForCurrentPresence = false;
    // The Firmware Updater closing with the application asks nothing any more.
    if (m_hasShutDown) co_return;
    if (!isConnected || m_isFirmwareUpdaterWindowOpen || m_hasShownDfuRecoveryPromptForCurrentPresence) co_return;
    if (m_dfuDevices.size() != 1 || !m_dfuDevices.front().hasKnownFamily()) co_return;
    m_hasShownDfuRecoveryPromptForCurrentPresence = true;
    if (m_isDfuRecoveryPromptOpen) co_return;

    AlertRequest alert;
    alert.style = AlertRequest::Style::warning;
    alert.title = QStringLiteral("DFU Device Detected");
    alert.text = QStringLiteral("A scanner is in update mode.\n\nOpen File > Firmware Updater to recover the device?");
    alert.buttons = {QStringLiteral("Open Firmware Updater"), QStringLiteral("Not Now")};
    QPointer<QuorvelViewModel> self(this);
    const auto alerts = m_deps.alerts;  // the model may go while the alert is open
    m_isDfuRecoveryPromptOpen = true;
    const int chosen = co_await alerts->present(alert);
    if (!self) co_return;
    self->m_isDfuRecoveryPromptOpen = false;
    if (chosen == 0) self->setFirmwareUpdaterOpenRequestID(QUuid::createUuid());
}

// The per-slot firmware check

void QuorvelViewModel::startFirmwareCheck(int slot, const QString& reason)
{
    const auto session = sessionInSlot(slot);
    if (!session || !session->capabilities.supportsFirmwareUpdate || !session->isAnyConnected() ||
        !session->latestDeviceInfo)
        return;
    const QString version = text(session->latestDeviceInfo->firmwareVersion);
    if (version.trimmed().isEmpty()) return;
    // A newer check replaces the running one: the old one's request ends at once, and
    // should its answer still come, it finds its token gone.
    cancelFirmwareCheck(slot);
    const QUuid token = QUuid::createUuid();
    auto cancel = std::make_shared<CancelToken>();
    m_firmwareChecksBySlot[slot] = {token, cancel};
    // Kept so shutdown can wait for the fetch; the finished ones are dropped here.
    std::erase_if(m_firmwareCheckTasks, [](const QCoro::Task<>& check) { return check.isReady(); });
    m_firmwareCheckTasks.push_back(runFirmwareCheck(session, token, version, reason, std::move(cancel)));
}

void QuorvelViewModel::cancelFirmwareCheck(int slot)
{
    const auto running = m_firmwareChecksBySlot.find(slot);
    if (running == m_firmwareChecksBySlot.end()) return;
    running->second.cancel->cancel();
    m_firmwareChecksBySlot.erase(running);
}

// Holds the session weakly: its pipeline posts into this model, so it must not outlive it.
// The token is held here until the check ends, so its request can always be told.
QCoro::Task<> QuorvelViewModel::runFirmwareCheck(WeakSession weak, QUuid token, QString version, QString reason,
                                                 std::shared_ptr<CancelToken> cancel)
{
    QPointer<QuorvelViewModel> self(this);
    ScannerFamily family = ScannerFamily::tm40;
    int slot = 0;
    {
        const auto session = currentSession(weak);
        if (!session) co_return;
        family = session->family;
        slot = session->slotID;
    }
    const FirmwareAvailabilityService::UpdateCheck check =
        co_await m_firmwareAvailabilityService.checkForUpdate(family, version, cancel.get());
    if (!self || cancel->isCancelled()) co_return;
    if (!self->finishFirmwareCheck(slot, token)) co_return;
    const auto session = self->currentSession(weak);
    if (!session || !session->latestDeviceInfo || text(session->latestDeviceInfo->firmwareVersion) != version)
        co_return;
    const QString prefix = consolePrefix(u"FW", slot);
    if (!check.latestVersion) {
        self->consoleLog(prefix + QStringLiteral("Update check skipped: latest firmware unavailable."));
        co_return;
    }
    if (session->isUpdateAvailable == check.isNewer) co_return;
    session->isUpdateAvailable = check.isNewer;
    if (check.isNewer) {
        self->consoleLog(prefix + QStringLiteral("Update available (") + version + QStringLiteral(" -> ") +
                         *check.latestVersion + QStringLiteral(") [") + reason + QStringLiteral("]."));
    } else {
        self->consoleLog(prefix + QStringLiteral("Firmware up to date (") + version + QStringLiteral(") [") + reason +
                         QStringLiteral("]."));
    }
    self->rebuildConnectedScannerItems();
    if (self->m_selectedScannerSlotID == slot) self->syncSelectedSessionFields();
}

bool QuorvelViewModel::finishFirmwareCheck(int slot, const QUuid& token)
{
    const auto found = m_firmwareChecksBySlot.find(slot);
    if (found == m_firmwareChecksBySlot.end() || found->second.token != token) return false;
    m_firmwareChecksBySlot.erase(found);
    return true;
}

}  // namespace quorvel
