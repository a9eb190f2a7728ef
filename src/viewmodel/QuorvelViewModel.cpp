/*
 * Builds the view model's runtime and tears it down, drains work posted from other threads,
 * publishes property values, and writes console lines and alerts. The constructor opens the
 * preferences store and loads and saves preferences. It then routes the logging writer's signals,
 * fired on the writer's threads, into the shared main-thread queue, whose eventfd notifier calls
 * runMainThreadWork on the main thread. Most setters go through assign, so a signal fires only on
 * a real change, while hooks and blocker announcements run on every call.
 */
#include "viewmodel/QuorvelViewModel.h"

#include <QCoreApplication>

#include <QCoro/QCoroFuture>

namespace quorvel {

namespace {

// An empty path uses the platform's native store under the organisation and application name
// Quorvel; any other path is read and written as an INI file at that path.
std::unique_ptr<QSettings> openSettings(const QString& file)
{
    if (file.isEmpty()) return std::make_unique<QSettings>(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"));
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

}  // namespace

QuorvelViewModel::QuorvelViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      m_deps(std::move(dependencies)),
      m_dfuUtilityService(m_deps.dfuSettings),
      m_firmwareAvailabilityService(m_deps.catalogueEndpoint, m_deps.catalogueTimeouts),
      m_appVersionCheckService(m_deps.catalogueEndpoint, m_deps.catalogueTimeouts),
      m_loggingWriter(AcquisitionClock{}, CSVLoggingService::defaultFileCheckInterval, nullptr, m_deps.logFiles),
      m_calibrationRepository(m_deps.calibrationFolder),
      m_settings(openSettings(m_deps.settingsFile))
{
    // Only the folder-silence limit comes from the timing dependency; the other hold limits keep
    // their default values, and all are set before any log can start.
    CSVLoggingService::HoldLimits holdLimits;
    holdLimits.folderSilence = m_deps.timing.logFolderGiveUpLimit;
    m_loggingWriter.setHoldLimits(holdLimits);
    // Order matters: stored values are loaded first, the delimiter default is written only where
    // its key is still empty, and the save then pushes both through to the file and checks that it
    // was reached.
    loadPreferences();
    m_csvDelimiterPreference.storeDefaultIfMissing();
    savePreferences();

    // The notifier fires when the queue's eventfd becomes readable, that is once post has raised
    // its counter; each firing drains every piece of work queued so far.
    connect(&m_mainThreadWake, &QSocketNotifier::activated, this, [this] { runMainThreadWork(); });
    // Read off this thread like any reload: the main window is made right after this, and
    // whatever lies in the folder must not hold it back.
    reloadCalibrationLibrary();

    // The writer emits these on its own thread (a clock step: on the pipeline's or the
    // writer's). They come here through the same queue as the transports' work (whose lock the
    // thread sanitizer sees, unlike Qt's event queue), one after the other, and only while this
    // object exists.
    const auto queue = m_mainThreadQueue;
    // The writer itself is the connection's context and the connection is direct: the lambda runs
    // on the emitting thread and only copies the slot into a posted piece of work.
    connect(
        &m_loggingWriter, &CSVLoggingService::noDataTimeout, &m_loggingWriter,
        [queue](int slot) { queue->post([slot](QuorvelViewModel& vm) { vm.handleLoggingNoDataTimeout(slot); }); },
        Qt::DirectConnection);
    connect(
        &m_loggingWriter, &CSVLoggingService::clockStepped, &m_loggingWriter,
        [queue](const CSVLogAligner::ClockStep& step) {
            // The clock step is captured by value, so the posted work keeps its own copy after the
            // signal's argument is gone.
            queue->post([step](QuorvelViewModel& vm) { vm.handleLoggingClockStep(step); });
        },
        Qt::DirectConnection);
    connect(
        &m_loggingWriter, &CSVLoggingService::fileChosen, &m_loggingWriter,
        [queue](const QString& path) { queue->post([path](QuorvelViewModel& vm) { vm.showLogStartFile(path); }); },
        Qt::DirectConnection);
    connect(
        &m_loggingWriter, &CSVLoggingService::writerFailure, &m_loggingWriter,
        [queue](const QString& message) {
            queue->post([message](QuorvelViewModel& vm) { vm.handleLoggingWriterFailure(message); });
        },
        Qt::DirectConnection);
}

QuorvelViewModel::~QuorvelViewModel()
{
    // A chooser still open has nobody left to answer.
    m_deps.filePicker->abandonChoosers();
    // Timers are released first, so no timeout can fire while the sessions and services below are
    // being taken apart.
    m_discoveryTimer.reset();
    m_dfuDiscoveryTimer.reset();
    m_uiPressureTimer.reset();
    // Each serial port is closed without callbacks, so no reader outlives its session;
    // each TCP client closes its connection without callbacks as it is destroyed. The
    // pipelines go here too, before the mailbox and the writer they post into.
    // A client whose open never came back is left to that open (see UsbOpenTicket).
    for (auto& [slot, session] : m_sessionsBySlot)
        session->closeSerialPort();
    m_sessionsBySlot.clear();
    m_connectingSession.reset();
    // A library read still running ends with its file (its result is dropped unread).
    if (m_calibrationReader.joinable()) m_calibrationReader.join();
}

void QuorvelViewModel::runMainThreadWork()
{
    // The QPointer notices when a piece of work destroys the model; the rest of the batch is then
    // dropped unrun instead of being called on a freed object.
    QPointer<QuorvelViewModel> self(this);
    // take hands over the whole batch at once, so work posted while this loop runs lands in a
    // fresh queue and, because post raises the eventfd again, runs at the next wake-up in its own
    // order.
    for (auto& work : m_mainThreadQueue->take()) {
        work(*this);
        if (!self) return;  // the work released the model
    }
}

LoggingSessionCoordinator& QuorvelViewModel::loggingCoordinator()
{
    // Made on the first call and kept for the rest of the object's life, always over the same
    // writer.
    if (!m_loggingCoordinator) m_loggingCoordinator = std::make_unique<LoggingSessionCoordinator>(m_loggingWriter);
    return *m_loggingCoordinator;
}

// Published properties: a value is announced only when it changed. The change hooks run on
// every assignment, as before: a stored preference is written (or a blank folder removed)
// even when the value read back is the one already held.
void QuorvelViewModel::setSelectedScannerSlotID(int value)
{
    // The slot selected before is kept so the change hook receives it; when the value is
    // unchanged, old equals value and no signal fires.
    const auto old = m_selectedScannerSlotID;
    assign(m_selectedScannerSlotID, value, &QuorvelViewModel::selectedScannerSlotIDChanged);
    selectedScannerSlotIDDidChange(old);
}

void QuorvelViewModel::setConnectedScannerItems(const ConnectedScannerItems& value)
{
    assign(m_connectedScannerItems, value, &QuorvelViewModel::connectedScannerItemsChanged);
}

void QuorvelViewModel::setIsConnectInProgress(bool value)
{
    assign(m_isConnectInProgress, value, &QuorvelViewModel::isConnectInProgressChanged);
}

void QuorvelViewModel::setConnectingDevicePath(const OptionalText& value)
{
    assign(m_connectingDevicePath, value, &QuorvelViewModel::connectingDevicePathChanged);
}

void QuorvelViewModel::setIsUsbConnected(bool value)
{
    assign(m_isUsbConnected, value, &QuorvelViewModel::isUsbConnectedChanged);
}

void QuorvelViewModel::setIsConnected(bool value)
{
    assign(m_isConnected, value, &QuorvelViewModel::isConnectedChanged);
}

void QuorvelViewModel::setIsTcpConnected(bool value)
{
    assign(m_isTcpConnected, value, &QuorvelViewModel::isTcpConnectedChanged);
}

void QuorvelViewModel::setIsStreaming(bool value)
{
    assign(m_isStreaming, value, &QuorvelViewModel::isStreamingChanged);
}

void QuorvelViewModel::setLatestPacketReadingCount(int value)
{
    assign(m_latestPacketReadingCount, value, &QuorvelViewModel::latestPacketReadingCountChanged);
}

void QuorvelViewModel::setLatestDeviceInfo(const OptionalDeviceInfo& value)
{
    assign(m_latestDeviceInfo, value, &QuorvelViewModel::latestDeviceInfoChanged);
}

void QuorvelViewModel::setLatestDeviceStatus(const OptionalDeviceStatus& value)
{
    assign(m_latestDeviceStatus, value, &QuorvelViewModel::latestDeviceStatusChanged);
}

void QuorvelViewModel::setIsDfuDeviceConnected(bool value)
{
    assign(m_isDfuDeviceConnected, value, &QuorvelViewModel::isDfuDeviceConnectedChanged);
}

void QuorvelViewModel::setDfuDeviceCount(int value)
{
    assign(m_dfuDeviceCount, value, &QuorvelViewModel::dfuDeviceCountChanged);
}

// One announcement for both lists, made once both hold their new values.
void QuorvelViewModel::setDfuDevices(const DfuDeviceObservations& value,
                                     const DfuDeviceObservations& notInLatestListing)
{
    // Nothing is stored or announced when both lists equal the held ones; a change in only the
    // second list still emits dfuDevicesChanged.
    if (m_dfuDevices == value && m_dfuDevicesNotInLatestListing == notInLatestListing) return;
    m_dfuDevices = value;
    m_dfuDevicesNotInLatestListing = notInLatestListing;
    emit dfuDevicesChanged();
}

void QuorvelViewModel::setFirmwareUpdaterOpenRequestID(const QUuid& value)
{
    assign(m_firmwareUpdaterOpenRequestID, value, &QuorvelViewModel::firmwareUpdaterOpenRequestIDChanged);
}

void QuorvelViewModel::setCommandRoute(quorvel::CommandRoute value)
{
    assign(m_commandRoute, value, &QuorvelViewModel::commandRouteChanged);
    commandRouteDidChange();
}

void QuorvelViewModel::setTcpIpAddress(const QString& value)
{
    assign(m_tcpIpAddress, value, &QuorvelViewModel::tcpIpAddressChanged);
    tcpIpAddressDidChange();
}

void QuorvelViewModel::setTcpPort(const QString& value)
{
    assign(m_tcpPort, value, &QuorvelViewModel::tcpPortChanged);
    tcpPortDidChange();
}

void QuorvelViewModel::setIsCollectingTare(bool value)
{
    assign(m_isCollectingTare, value, &QuorvelViewModel::isCollectingTareChanged);
}

void QuorvelViewModel::setIsLogging(bool value)
{
    assign(m_isLogging, value, &QuorvelViewModel::isLoggingChanged);
    // Logging feeds both the start blocker and Stop Logging's state, so both are re-announced; the
    // blocker emits only when it differs from the one last announced.
    announceStartLoggingBlocker();
    announceCanStopLogging();
}

void QuorvelViewModel::setIsLoggingTransitionInProgress(bool value)
{
    // Whoever hears of either change already reads both as they end up.
    const bool stopEnded = !value && m_isLogStopping;
    if (stopEnded) m_isLogStopping = false;
    assign(m_isLoggingTransitionInProgress, value, &QuorvelViewModel::isLoggingTransitionInProgressChanged);
    if (stopEnded) emit isLogStoppingChanged();
    announceStartLoggingBlocker();
    announceCanStopLogging();
}

void QuorvelViewModel::beginLogStopping()
{
    // Through assign, a second call while already stopping emits nothing, yet canStopLogging is
    // still re-announced.
    assign(m_isLogStopping, true, &QuorvelViewModel::isLogStoppingChanged);
    announceCanStopLogging();
}

void QuorvelViewModel::setIsFirmwareUpdateInProgress(bool value)
{
    assign(m_isFirmwareUpdateInProgress, value, &QuorvelViewModel::isFirmwareUpdateInProgressChanged);
    announceStartLoggingBlocker();
}

void QuorvelViewModel::setLogFolderPath(const QString& value)
{
    assign(m_logFolderPath, value, &QuorvelViewModel::logFolderPathChanged);
    logFolderPathDidChange();
    // The blocker is recomputed after the folder hook, so it reads the folder state as the hook
    // left it.
    announceStartLoggingBlocker();
}

void QuorvelViewModel::setLogFolderStall(const OptionalText& value)
{
    assign(m_logFolderStall, value, &QuorvelViewModel::logFolderStallChanged);
    announceStartLoggingBlocker();
}

void QuorvelViewModel::setLogFileName(const QString& value)
{
    assign(m_logFileName, value, &QuorvelViewModel::logFileNameChanged);
}

void QuorvelViewModel::setLogDescription(const QString& value)
{
    assign(m_logDescription, value, &QuorvelViewModel::logDescriptionChanged);
}

void QuorvelViewModel::setLogDuration(const QString& value)
{
    assign(m_logDuration, value, &QuorvelViewModel::logDurationChanged);
}

void QuorvelViewModel::setGridSlotPressures(const quorvel::GridSlotPressures& value)
{
    assign(m_gridSlotPressures, value, &QuorvelViewModel::gridSlotPressuresChanged);
}

void QuorvelViewModel::setCalibrationDefinitions(const CalibrationDefinitions& value)
{
    assign(m_calibrationDefinitions, value, &QuorvelViewModel::calibrationDefinitionsChanged);
}

void QuorvelViewModel::setSelectedCalibrationID(const QString& value)
{
    assign(m_selectedCalibrationID, value, &QuorvelViewModel::selectedCalibrationIDChanged);
    // While m_isSyncingCalibrationSelection is set, the picker's hook is skipped, so a sync that
    // writes the ID does not apply a calibration in turn.
    if (!m_isSyncingCalibrationSelection) applySelectedCalibration();
}

void QuorvelViewModel::setCurrentCalibrationResult(const quorvel::CalibrationResult& value)
{
    assign(m_currentCalibrationResult, value, &QuorvelViewModel::currentCalibrationResultChanged);
}

void QuorvelViewModel::setCalibrationLibraryStatus(const QString& value)
{
    // The counter grows on every call, including one that leaves the text unchanged, so a read
    // finishing later can tell that some action wrote the status line meanwhile.
    ++m_calibrationStatusChanges;
    assign(m_calibrationLibraryStatus, value, &QuorvelViewModel::calibrationLibraryStatusChanged);
}

void QuorvelViewModel::setCalibrationLibraryStatusIsError(bool value)
{
    assign(m_calibrationLibraryStatusIsError, value, &QuorvelViewModel::calibrationLibraryStatusIsErrorChanged);
}

void QuorvelViewModel::setIsImportingCalibration(bool value)
{
    assign(m_isImportingCalibration, value, &QuorvelViewModel::isImportingCalibrationChanged);
}

void QuorvelViewModel::setCalibrationAirDensityKgPerM3(double value)
{
    assign(m_calibrationAirDensityKgPerM3, value, &QuorvelViewModel::calibrationAirDensityKgPerM3Changed);
    airDensityDidChange();
}

void QuorvelViewModel::setCalibrationFlowOnXPa(double value)
{
    assign(m_calibrationFlowOnXPa, value, &QuorvelViewModel::calibrationFlowOnXPaChanged);
    flowOnDidChange();
}

void QuorvelViewModel::setCalibrationFlowOffXPa(double value)
{
    assign(m_calibrationFlowOffXPa, value, &QuorvelViewModel::calibrationFlowOffXPaChanged);
    flowOffDidChange();
}

void QuorvelViewModel::setSwapCalibrationPitchYaw(bool value)
{
    assign(m_swapCalibrationPitchYaw, value, &QuorvelViewModel::swapCalibrationPitchYawChanged);
    swapPitchYawDidChange();
}

void QuorvelViewModel::setCalibrationChartAutoScale(bool value)
{
    assign(m_calibrationChartAutoScale, value, &QuorvelViewModel::calibrationChartAutoScaleChanged);
    chartAutoScaleDidChange();
}

void QuorvelViewModel::setCalibrationChartAngleMin(double value)
{
    assign(m_calibrationChartAngleMin, value, &QuorvelViewModel::calibrationChartAngleMinChanged);
    chartAngleMinDidChange();
}

void QuorvelViewModel::setCalibrationChartAngleMax(double value)
{
    assign(m_calibrationChartAngleMax, value, &QuorvelViewModel::calibrationChartAngleMaxChanged);
    chartAngleMaxDidChange();
}

void QuorvelViewModel::setCalibrationChartVelocityMin(double value)
{
    assign(m_calibrationChartVelocityMin, value, &QuorvelViewModel::calibrationChartVelocityMinChanged);
    chartVelocityMinDidChange();
}

void QuorvelViewModel::setCalibrationChartVelocityMax(double value)
{
    assign(m_calibrationChartVelocityMax, value, &QuorvelViewModel::calibrationChartVelocityMaxChanged);
    chartVelocityMaxDidChange();
}

// Console and alerts

namespace {

QString consoleLine(const QDateTime& now, const QString& message)
{
    // Prefixes a zero-padded 24-hour time with milliseconds, in brackets and followed by a space;
    // withdrawConsoleWarning relies on that stamp ending at the line's first "] ".
    return QLatin1Char('[') + now.toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral("] ") + message;
}

}  // namespace

void QuorvelViewModel::consoleLog(const QString& message)
{
    // Plain lines go only to the console; the status line keeps whatever warning it holds.
    m_deps.console->writeLine(consoleLine(m_deps.clock->localNow(), message));
}

void QuorvelViewModel::consoleWarning(const QString& message)
{
    const QString line = consoleLine(m_deps.clock->localNow(), message);
    m_deps.console->writeLine(line);
    // Every warning is announced, even one worded like the last: it happened again.
    m_latestConsoleWarning = line;
    emit latestConsoleWarningChanged();
}

void QuorvelViewModel::dismissConsoleWarning()
{
    // assign leaves an already empty warning untouched and emits nothing.
    assign(m_latestConsoleWarning, QString(), &QuorvelViewModel::latestConsoleWarningChanged);
}

void QuorvelViewModel::withdrawConsoleWarning(const QString& start)
{
    // The first "] " ends the time stamp; an empty warning gives -1 and nothing is dismissed.
    const qsizetype stamp = m_latestConsoleWarning.indexOf(QStringLiteral("] "));
    // Example: a stamped warning reading "[Logging] Folder stalled" is dismissed for start
    // "[Logging]" but not for "Folder"; an empty start matches every stamped warning.
    if (stamp >= 0 && QStringView(m_latestConsoleWarning).sliced(stamp + 2).startsWith(start)) dismissConsoleWarning();
}

QString QuorvelViewModel::commandHexString(const std::vector<std::uint8_t>& bytes)
{
    // Each byte becomes two uppercase hex digits and bytes are joined by single spaces: {0x0A,
    // 0xFF} gives "0A FF", and an empty vector gives an empty string. Three characters per byte
    // are reserved, one more than the result needs.
    static constexpr char digits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size() * 3));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += QLatin1Char(' ');
        text += QLatin1Char(digits[bytes[i] >> 4]);
        text += QLatin1Char(digits[bytes[i] & 0x0F]);
    }
    return text;
}

QCoro::Task<> QuorvelViewModel::showLoggingStoppedAlert(QString message, QString cause)
{
    AlertRequest alert;
    alert.style = AlertRequest::Style::critical;
    alert.title = QStringLiteral("Logging Stopped");
    if (cause.isEmpty()) cause = QStringLiteral("Quorvel could not continue writing the CSV file.");
    // The alert text is the cause, then a blank line, then the message.
    alert.text = cause + QStringLiteral("\n\n") + message;
    // The presenter is held here: the model may go while the alert is still open.
    const auto alerts = m_deps.alerts;
    co_await alerts->present(alert);
}

QCoro::Task<> QuorvelViewModel::showCalibrationErrorAlert(QString description)
{
    AlertRequest alert;
    alert.style = AlertRequest::Style::warning;
    alert.title = QStringLiteral("Calibration Error");
    alert.text = description;
    // Copied into the coroutine frame before the wait, as in the logging alert, so nothing of the
    // model is read once the alert is open.
    const auto alerts = m_deps.alerts;
    co_await alerts->present(alert);
}

}  // namespace quorvel
