/*
 * Adapts the application's QuorvelViewModel to the MainWindowModel interface that the main
 * window's blocks are written against. The constructor relays each change signal the interface
 * declares from the view model's signal of the same name. Every operation is a one-line call
 * straight through, so values, refusals and side effects all belong to the view model. The adapter
 * keeps no state beyond the reference it was built with, so the view model must outlive it. Tests
 * can put a fake MainWindowModel in its place without the blocks noticing.
 */
#include "windows/main/QuorvelMainWindowModel.h"

#include "viewmodel/QuorvelViewModel.h"

namespace quorvel {

// The view model is taken by reference and never owned; parent only places the adapter in a Qt
// object tree for its own deletion.
QuorvelMainWindowModel::QuorvelMainWindowModel(QuorvelViewModel& viewModel, QObject* parent)
    : MainWindowModel(parent), m_viewModel(viewModel)
{
    using VM = QuorvelViewModel;
    using Me = QuorvelMainWindowModel;
    // Each connect joins a view-model signal directly to this object's signal, so Qt emits the
    // adapter's signal whenever the view model's fires, with no slot in between. All 39 signals
    // MainWindowModel declares are joined here. A signal added to the interface but not joined
    // here is never emitted in the running application, and blocks listening to it never refresh.
    connect(&viewModel, &VM::connectedScannerItemsChanged, this, &Me::connectedScannerItemsChanged);
    connect(&viewModel, &VM::unopenedUsbScannersChanged, this, &Me::unopenedUsbScannersChanged);
    connect(&viewModel, &VM::selectedScannerSlotIDChanged, this, &Me::selectedScannerSlotIDChanged);
    connect(&viewModel, &VM::selectedScannerChanged, this, &Me::selectedScannerChanged);
    connect(&viewModel, &VM::isConnectInProgressChanged, this, &Me::isConnectInProgressChanged);
    // This relay, isStreamingChanged, isCollectingTareChanged and
    // isFirmwareUpdateInProgressChanged have no getter in the interface; listeners take them only
    // as a cue to re-read other values.
    connect(&viewModel, &VM::connectingDevicePathChanged, this, &Me::connectingDevicePathChanged);
    connect(&viewModel, &VM::isUsbConnectedChanged, this, &Me::isUsbConnectedChanged);
    connect(&viewModel, &VM::isTcpConnectedChanged, this, &Me::isTcpConnectedChanged);
    connect(&viewModel, &VM::isConnectedChanged, this, &Me::isConnectedChanged);
    connect(&viewModel, &VM::isStreamingChanged, this, &Me::isStreamingChanged);
    connect(&viewModel, &VM::isCollectingTareChanged, this, &Me::isCollectingTareChanged);
    connect(&viewModel, &VM::latestDeviceInfoChanged, this, &Me::latestDeviceInfoChanged);
    connect(&viewModel, &VM::latestDeviceStatusChanged, this, &Me::latestDeviceStatusChanged);
    connect(&viewModel, &VM::tcpIpAddressChanged, this, &Me::tcpIpAddressChanged);
    connect(&viewModel, &VM::tcpPortChanged, this, &Me::tcpPortChanged);
    connect(&viewModel, &VM::commandRouteChanged, this, &Me::commandRouteChanged);
    connect(&viewModel, &VM::isLoggingChanged, this, &Me::isLoggingChanged);
    // These two flags are what MainWindowModel's isLogActive and isLogStarting combine, so a
    // listener for either derived state needs both relays.
    connect(&viewModel, &VM::isLoggingTransitionInProgressChanged, this, &Me::isLoggingTransitionInProgressChanged);
    connect(&viewModel, &VM::isLogStoppingChanged, this, &Me::isLogStoppingChanged);
    connect(&viewModel, &VM::isFirmwareUpdateInProgressChanged, this, &Me::isFirmwareUpdateInProgressChanged);
    connect(&viewModel, &VM::logFolderPathChanged, this, &Me::logFolderPathChanged);
    connect(&viewModel, &VM::logFileNameChanged, this, &Me::logFileNameChanged);
    connect(&viewModel, &VM::logDescriptionChanged, this, &Me::logDescriptionChanged);
    connect(&viewModel, &VM::logDurationChanged, this, &Me::logDurationChanged);
    connect(&viewModel, &VM::logFolderStallChanged, this, &Me::logFolderStallChanged);
    connect(&viewModel, &VM::gridSlotPressuresChanged, this, &Me::gridSlotPressuresChanged);
    connect(&viewModel, &VM::calibrationChartAutoScaleChanged, this, &Me::calibrationChartAutoScaleChanged);
    // The chart's angle and velocity limits change through four separate signals, while the
    // interface reads them as two min/max pairs; a listener for one range needs both signals of
    // its pair.
    connect(&viewModel, &VM::calibrationChartAngleMinChanged, this, &Me::calibrationChartAngleMinChanged);
    connect(&viewModel, &VM::calibrationChartAngleMaxChanged, this, &Me::calibrationChartAngleMaxChanged);
    connect(&viewModel, &VM::calibrationChartVelocityMinChanged, this, &Me::calibrationChartVelocityMinChanged);
    connect(&viewModel, &VM::calibrationChartVelocityMaxChanged, this, &Me::calibrationChartVelocityMaxChanged);
    connect(&viewModel, &VM::calibrationDefinitionsChanged, this, &Me::calibrationDefinitionsChanged);
    connect(&viewModel, &VM::selectedCalibrationIDChanged, this, &Me::selectedCalibrationIDChanged);
    connect(&viewModel, &VM::currentCalibrationResultChanged, this, &Me::currentCalibrationResultChanged);
    connect(&viewModel, &VM::calibrationPortMappingsChanged, this, &Me::calibrationPortMappingsChanged);
    // The status line's warning and the firmware updater's open request reach the main window
    // through these two relays.
    connect(&viewModel, &VM::latestConsoleWarningChanged, this, &Me::latestConsoleWarningChanged);
    connect(&viewModel, &VM::firmwareUpdaterOpenRequestIDChanged, this, &Me::firmwareUpdaterOpenRequestIDChanged);
    // There is no separate canStartLogging relay: this one signal covers changes to both
    // canStartLogging and startLoggingBlocker.
    connect(&viewModel, &VM::startLoggingBlockerChanged, this, &Me::startLoggingBlockerChanged);
    connect(&viewModel, &VM::canStopLoggingChanged, this, &Me::canStopLoggingChanged);
}

// The adapter adds no guard of its own. Each call, including the repeat that comes with every show
// of the window, reaches the view model, and the view model decides whether a later start does
// anything.
void QuorvelMainWindowModel::start()
{
    // Returning a void call is valid C++, and it lets every forwarder here share the same form.
    return m_viewModel.start();
}

// The adapter stores nothing: the reference goes back to the caller exactly as the view model's
// call produced it.
const std::vector<ConnectedScannerItem>& QuorvelMainWindowModel::connectedScannerItems() const
{
    return m_viewModel.connectedScannerItems();
}

const std::vector<UnopenedUsbScanner>& QuorvelMainWindowModel::unopenedUsbScanners() const
{
    return m_viewModel.unopenedUsbScanners();
}

int QuorvelMainWindowModel::sessionCount() const
{
    return m_viewModel.sessionCount();
}

int QuorvelMainWindowModel::selectedScannerSlotID() const
{
    return m_viewModel.selectedScannerSlotID();
}

// Setters return nothing and emit nothing here. If the view model takes the value, its own change
// signal reaches listeners through the relay set up in the constructor.
void QuorvelMainWindowModel::setSelectedScannerSlotID(int slot)
{
    return m_viewModel.setSelectedScannerSlotID(slot);
}

std::optional<SelectedScannerView> QuorvelMainWindowModel::selectedScanner() const
{
    return m_viewModel.selectedScanner();
}

bool QuorvelMainWindowModel::isConnectInProgress() const
{
    return m_viewModel.isConnectInProgress();
}

bool QuorvelMainWindowModel::isSelectedScannerConnecting() const
{
    return m_viewModel.isSelectedScannerConnecting();
}

bool QuorvelMainWindowModel::isUsbConnected() const
{
    return m_viewModel.isUsbConnected();
}

bool QuorvelMainWindowModel::isTcpConnected() const
{
    return m_viewModel.isTcpConnected();
}

bool QuorvelMainWindowModel::isConnected() const
{
    return m_viewModel.isConnected();
}

std::optional<DeviceInfoSummary> QuorvelMainWindowModel::latestDeviceInfo() const
{
    return m_viewModel.latestDeviceInfo();
}

std::optional<DeviceStatusSummary> QuorvelMainWindowModel::latestDeviceStatus() const
{
    return m_viewModel.latestDeviceStatus();
}

// Actions report nothing back; any effect reaches listeners only through the relayed change
// signals.
void QuorvelMainWindowModel::addManualTcpScanner()
{
    return m_viewModel.addManualTcpScanner();
}

void QuorvelMainWindowModel::removeSelectedManualScanner()
{
    return m_viewModel.removeSelectedManualScanner();
}

QString QuorvelMainWindowModel::tcpIpAddress() const
{
    return m_viewModel.tcpIpAddress();
}

void QuorvelMainWindowModel::setTcpIpAddress(const QString& address)
{
    return m_viewModel.setTcpIpAddress(address);
}

QString QuorvelMainWindowModel::tcpPort() const
{
    return m_viewModel.tcpPort();
}

void QuorvelMainWindowModel::setTcpPort(const QString& port)
{
    return m_viewModel.setTcpPort(port);
}

bool QuorvelMainWindowModel::canConnectTcp() const
{
    return m_viewModel.canConnectTcp();
}

// Whether this connects or disconnects, and what happens during a connect attempt, is decided by
// the view model from its own state.
void QuorvelMainWindowModel::toggleTcpConnection()
{
    return m_viewModel.toggleTcpConnection();
}

CommandRoute QuorvelMainWindowModel::commandRoute() const
{
    return m_viewModel.commandRoute();
}

void QuorvelMainWindowModel::setCommandRoute(CommandRoute route)
{
    return m_viewModel.setCommandRoute(route);
}

bool QuorvelMainWindowModel::canSelectCommandRoute() const
{
    return m_viewModel.canSelectCommandRoute();
}

bool QuorvelMainWindowModel::canStartUsbStream() const
{
    return m_viewModel.canStartUsbStream();
}

bool QuorvelMainWindowModel::canStartTcpStream() const
{
    return m_viewModel.canStartTcpStream();
}

bool QuorvelMainWindowModel::canStopStream() const
{
    return m_viewModel.canStopStream();
}

bool QuorvelMainWindowModel::canTare() const
{
    return m_viewModel.canTare();
}

void QuorvelMainWindowModel::startUsbStream()
{
    return m_viewModel.startUsbStream();
}

void QuorvelMainWindowModel::startTcpStream()
{
    return m_viewModel.startTcpStream();
}

void QuorvelMainWindowModel::stopStream()
{
    return m_viewModel.stopStream();
}

void QuorvelMainWindowModel::tare()
{
    return m_viewModel.tare();
}

void QuorvelMainWindowModel::resetTare()
{
    return m_viewModel.resetTare();
}

void QuorvelMainWindowModel::resetChart()
{
    return m_viewModel.resetChart();
}

bool QuorvelMainWindowModel::isLogging() const
{
    return m_viewModel.isLogging();
}

bool QuorvelMainWindowModel::isLoggingTransitionInProgress() const
{
    return m_viewModel.isLoggingTransitionInProgress();
}

QString QuorvelMainWindowModel::logFolderPath() const
{
    return m_viewModel.logFolderPath();
}

QString QuorvelMainWindowModel::logFileName() const
{
    return m_viewModel.logFileName();
}

QString QuorvelMainWindowModel::logDescription() const
{
    return m_viewModel.logDescription();
}

void QuorvelMainWindowModel::setLogDescription(const QString& description)
{
    return m_viewModel.setLogDescription(description);
}

QString QuorvelMainWindowModel::logDuration() const
{
    return m_viewModel.logDuration();
}

// Each query is read afresh from the view model on every call; the adapter caches neither this
// flag nor the blocker text.
bool QuorvelMainWindowModel::canStartLogging() const
{
    return m_viewModel.canStartLogging();
}

std::optional<QString> QuorvelMainWindowModel::startLoggingBlocker() const
{
    return m_viewModel.startLoggingBlocker();
}

bool QuorvelMainWindowModel::canStopLogging() const
{
    return m_viewModel.canStopLogging();
}

bool QuorvelMainWindowModel::isLogStopping() const
{
    return m_viewModel.isLogStopping();
}

std::optional<QString> QuorvelMainWindowModel::logFolderStall() const
{
    return m_viewModel.logFolderStall();
}

// The view model's task is handed back unchanged, so a caller awaiting it resumes when the view
// model's own folder choice finishes.
QCoro::Task<> QuorvelMainWindowModel::chooseLogFolder()
{
    return m_viewModel.chooseLogFolder();
}

void QuorvelMainWindowModel::startLogging()
{
    return m_viewModel.startLogging();
}

void QuorvelMainWindowModel::requestStopLogging()
{
    return m_viewModel.requestStopLogging();
}

GridSlotPressures QuorvelMainWindowModel::gridSlotPressures() const
{
    return m_viewModel.gridSlotPressures();
}

// Returns a reference to the view model's feed object, so chart views attaching through the
// adapter attach to the very feed the view model holds.
ImPlotChartFeed& QuorvelMainWindowModel::chartFeed()
{
    return m_viewModel.chartFeed();
}

ImPlotChartFeed& QuorvelMainWindowModel::calibratedChartFeed()
{
    return m_viewModel.calibratedChartFeed();
}

bool QuorvelMainWindowModel::calibrationChartAutoScale() const
{
    return m_viewModel.calibrationChartAutoScale();
}

std::pair<double, double> QuorvelMainWindowModel::calibrationChartAngleRange() const
{
    return m_viewModel.calibrationChartAngleRange();
}

std::pair<double, double> QuorvelMainWindowModel::calibrationChartVelocityRange() const
{
    return m_viewModel.calibrationChartVelocityRange();
}

const std::vector<CalibrationDefinition>& QuorvelMainWindowModel::calibrationDefinitions() const
{
    return m_viewModel.calibrationDefinitions();
}

QString QuorvelMainWindowModel::selectedCalibrationID() const
{
    return m_viewModel.selectedCalibrationID();
}

void QuorvelMainWindowModel::setSelectedCalibrationID(const QString& id)
{
    return m_viewModel.setSelectedCalibrationID(id);
}

std::optional<CalibrationDefinition> QuorvelMainWindowModel::selectedCalibrationDefinition() const
{
    return m_viewModel.selectedCalibrationDefinition();
}

// The map keyed by hash string comes straight from the view model; the adapter neither filters nor
// rebuilds it.
const std::map<std::string, CalibrationPortMapping>& QuorvelMainWindowModel::calibrationPortMappingsByHash() const
{
    return m_viewModel.calibrationPortMappingsByHash();
}

CalibrationResult QuorvelMainWindowModel::currentCalibrationResult() const
{
    return m_viewModel.currentCalibrationResult();
}

bool QuorvelMainWindowModel::isCalibrationResultOutOfRange() const
{
    return m_viewModel.isCalibrationResultOutOfRange();
}

QString QuorvelMainWindowModel::latestConsoleWarning() const
{
    return m_viewModel.latestConsoleWarning();
}

// Nothing is cleared locally. Any change to the warning reaches the status line through the
// relayed latestConsoleWarningChanged.
void QuorvelMainWindowModel::dismissConsoleWarning()
{
    return m_viewModel.dismissConsoleWarning();
}

// Returned by value as the view model reports it; the main window reacts to it through the relayed
// firmwareUpdaterOpenRequestIDChanged.
QUuid QuorvelMainWindowModel::firmwareUpdaterOpenRequestID() const
{
    return m_viewModel.firmwareUpdaterOpenRequestID();
}

}  // namespace quorvel
