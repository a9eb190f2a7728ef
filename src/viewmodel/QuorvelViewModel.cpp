#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/CSVDelimiterPreference.h"

#include <QCoreApplication>

#include <QCoro/QCoroFuture>

namespace quorvel {

namespace {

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
      m_calibrationRepository(m_deps.calibrationFolder),
      m_settings(openSettings(m_deps.settingsFile))
{
    loadPreferences();
    reloadCalibrationLibraryNow();
    if (!m_settings->contains(QLatin1String(csvDelimiterPreferenceKey)))
        m_settings->setValue(QLatin1String(csvDelimiterPreferenceKey), QStringLiteral(","));
    warnIfPreferencesCannotBeSaved();

    connect(&m_mainThreadWake, &QSocketNotifier::activated, this, [this] { runMainThreadWork(); });

    // The writer emits both on its own thread. They come here through the same queue as
    // the transports' work (whose lock the thread sanitizer sees, unlike Qt's event queue),
    // one after the other, and only while this object exists.
    const auto queue = m_mainThreadQueue;
    connect(
        &m_loggingWriter, &CSVLoggingService::noDataTimeout, &m_loggingWriter,
        [queue](int slot) { queue->post([slot](QuorvelViewModel& vm) { vm.handleLoggingNoDataTimeout(slot); }); },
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
    QPointer<QuorvelViewModel> self(this);
    for (auto& work : m_mainThreadQueue->take()) {
        work(*this);
        if (!self) return;  // the work released the model
    }
}

LoggingSessionCoordinator& QuorvelViewModel::loggingCoordinator()
{
    if (!m_loggingCoordinator) m_loggingCoordinator = std::make_unique<LoggingSessionCoordinator>(m_loggingWriter);
    return *m_loggingCoordinator;
}

// Published properties: every assignment is announced, also an unchanged one.
void QuorvelViewModel::setSelectedScannerSlotID(int value)
{
    const auto old = m_selectedScannerSlotID;
    m_selectedScannerSlotID = value;
    emit selectedScannerSlotIDChanged();
    selectedScannerSlotIDDidChange(old);
}

void QuorvelViewModel::setConnectedScannerItems(const ConnectedScannerItems& value)
{
    m_connectedScannerItems = value;
    emit connectedScannerItemsChanged();
}

void QuorvelViewModel::setIsConnectInProgress(bool value)
{
    m_isConnectInProgress = value;
    emit isConnectInProgressChanged();
}

void QuorvelViewModel::setConnectingDevicePath(const OptionalText& value)
{
    m_connectingDevicePath = value;
    emit connectingDevicePathChanged();
}

void QuorvelViewModel::setIsUsbConnected(bool value)
{
    m_isUsbConnected = value;
    emit isUsbConnectedChanged();
}

void QuorvelViewModel::setIsConnected(bool value)
{
    m_isConnected = value;
    emit isConnectedChanged();
}

void QuorvelViewModel::setIsTcpConnected(bool value)
{
    m_isTcpConnected = value;
    emit isTcpConnectedChanged();
}

void QuorvelViewModel::setIsStreaming(bool value)
{
    m_isStreaming = value;
    emit isStreamingChanged();
}

void QuorvelViewModel::setLatestPacketReadingCount(int value)
{
    m_latestPacketReadingCount = value;
    emit latestPacketReadingCountChanged();
}

void QuorvelViewModel::setLatestDeviceInfo(const OptionalDeviceInfo& value)
{
    m_latestDeviceInfo = value;
    emit latestDeviceInfoChanged();
}

void QuorvelViewModel::setLatestDeviceStatus(const OptionalDeviceStatus& value)
{
    m_latestDeviceStatus = value;
    emit latestDeviceStatusChanged();
}

void QuorvelViewModel::setIsDfuDeviceConnected(bool value)
{
    m_isDfuDeviceConnected = value;
    emit isDfuDeviceConnectedChanged();
}

void QuorvelViewModel::setDfuDeviceCount(int value)
{
    m_dfuDeviceCount = value;
    emit dfuDeviceCountChanged();
}

void QuorvelViewModel::setDfuDevices(const DfuDeviceObservations& value)
{
    m_dfuDevices = value;
    emit dfuDevicesChanged();
}

void QuorvelViewModel::setFirmwareUpdaterOpenRequestID(const QUuid& value)
{
    m_firmwareUpdaterOpenRequestID = value;
    emit firmwareUpdaterOpenRequestIDChanged();
}

void QuorvelViewModel::setCommandRoute(quorvel::CommandRoute value)
{
    m_commandRoute = value;
    emit commandRouteChanged();
    commandRouteDidChange();
}

void QuorvelViewModel::setTcpIpAddress(const QString& value)
{
    m_tcpIpAddress = value;
    emit tcpIpAddressChanged();
    tcpIpAddressDidChange();
}

void QuorvelViewModel::setTcpPort(const QString& value)
{
    m_tcpPort = value;
    emit tcpPortChanged();
    tcpPortDidChange();
}

void QuorvelViewModel::setIsCollectingTare(bool value)
{
    m_isCollectingTare = value;
    emit isCollectingTareChanged();
}

void QuorvelViewModel::setIsLogging(bool value)
{
    m_isLogging = value;
    emit isLoggingChanged();
}

void QuorvelViewModel::setIsLoggingTransitionInProgress(bool value)
{
    m_isLoggingTransitionInProgress = value;
    emit isLoggingTransitionInProgressChanged();
}

void QuorvelViewModel::setIsFirmwareUpdateInProgress(bool value)
{
    m_isFirmwareUpdateInProgress = value;
    emit isFirmwareUpdateInProgressChanged();
}

void QuorvelViewModel::setLogFolderPath(const QString& value)
{
    m_logFolderPath = value;
    emit logFolderPathChanged();
    logFolderPathDidChange();
}

void QuorvelViewModel::setLogFileName(const QString& value)
{
    m_logFileName = value;
    emit logFileNameChanged();
}

void QuorvelViewModel::setLogDescription(const QString& value)
{
    m_logDescription = value;
    emit logDescriptionChanged();
}

void QuorvelViewModel::setLogDuration(const QString& value)
{
    m_logDuration = value;
    emit logDurationChanged();
}

void QuorvelViewModel::setGridSlotPressures(const quorvel::GridSlotPressures& value)
{
    m_gridSlotPressures = value;
    emit gridSlotPressuresChanged();
}

void QuorvelViewModel::setCalibrationDefinitions(const CalibrationDefinitions& value)
{
    m_calibrationDefinitions = value;
    emit calibrationDefinitionsChanged();
}

void QuorvelViewModel::setSelectedCalibrationID(const QString& value)
{
    m_selectedCalibrationID = value;
    emit selectedCalibrationIDChanged();
    if (!m_isSyncingCalibrationSelection) applySelectedCalibration();
}

void QuorvelViewModel::setCurrentCalibrationResult(const quorvel::CalibrationResult& value)
{
    m_currentCalibrationResult = value;
    emit currentCalibrationResultChanged();
}

void QuorvelViewModel::setCalibrationLibraryStatus(const QString& value)
{
    m_calibrationLibraryStatus = value;
    emit calibrationLibraryStatusChanged();
}

void QuorvelViewModel::setCalibrationLibraryStatusIsError(bool value)
{
    m_calibrationLibraryStatusIsError = value;
    emit calibrationLibraryStatusIsErrorChanged();
}

void QuorvelViewModel::setCalibrationAirDensityKgPerM3(double value)
{
    m_calibrationAirDensityKgPerM3 = value;
    emit calibrationAirDensityKgPerM3Changed();
    airDensityDidChange();
}

void QuorvelViewModel::setCalibrationFlowOnXPa(double value)
{
    m_calibrationFlowOnXPa = value;
    emit calibrationFlowOnXPaChanged();
    flowOnDidChange();
}

void QuorvelViewModel::setCalibrationFlowOffXPa(double value)
{
    m_calibrationFlowOffXPa = value;
    emit calibrationFlowOffXPaChanged();
    flowOffDidChange();
}

void QuorvelViewModel::setSwapCalibrationPitchYaw(bool value)
{
    m_swapCalibrationPitchYaw = value;
    emit swapCalibrationPitchYawChanged();
    swapPitchYawDidChange();
}

void QuorvelViewModel::setCalibrationChartAutoScale(bool value)
{
    m_calibrationChartAutoScale = value;
    emit calibrationChartAutoScaleChanged();
    chartAutoScaleDidChange();
}

void QuorvelViewModel::setCalibrationChartAngleMin(double value)
{
    m_calibrationChartAngleMin = value;
    emit calibrationChartAngleMinChanged();
    chartAngleMinDidChange();
}

void QuorvelViewModel::setCalibrationChartAngleMax(double value)
{
    m_calibrationChartAngleMax = value;
    emit calibrationChartAngleMaxChanged();
    chartAngleMaxDidChange();
}

void QuorvelViewModel::setCalibrationChartVelocityMin(double value)
{
    m_calibrationChartVelocityMin = value;
    emit calibrationChartVelocityMinChanged();
    chartVelocityMinDidChange();
}

void QuorvelViewModel::setCalibrationChartVelocityMax(double value)
{
    m_calibrationChartVelocityMax = value;
    emit calibrationChartVelocityMaxChanged();
    chartVelocityMaxDidChange();
}

// Console and alerts

namespace {

QString consoleLine(const QDateTime& now, const QString& message)
{
    return QLatin1Char('[') + now.toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral("] ") + message;
}

}  // namespace

void QuorvelViewModel::consoleLog(const QString& message)
{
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
    if (m_latestConsoleWarning.isEmpty()) return;
    m_latestConsoleWarning.clear();
    emit latestConsoleWarningChanged();
}

QString QuorvelViewModel::commandHexString(const std::vector<std::uint8_t>& bytes)
{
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

QCoro::Task<> QuorvelViewModel::showLoggingStoppedAlert(QString message)
{
    AlertRequest alert;
    alert.style = AlertRequest::Style::critical;
    alert.title = QStringLiteral("Logging Stopped");
    alert.text = QStringLiteral("Quorvel could not continue writing the CSV file.\n\n") + message;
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
    const auto alerts = m_deps.alerts;
    co_await alerts->present(alert);
}

}  // namespace quorvel
