// What the main window's blocks read and call, behind one interface so the window can be
// tested on a fake; the application passes the main view model's adapter. The signals say
// which value changed; every block re-reads what it shows when one it shows announces a
// change.
#pragma once

#include "calibration/CalibrationTypes.h"
#include "scanner/protocol/ScannerModel.h"
#include "viewmodel/ViewModelTypes.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class ImPlotChartFeed;

class MainWindowModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~MainWindowModel() override = default;

    // Start of the runtime (every time the window is shown; later calls do nothing).
    virtual void start() = 0;

    // Scanner selection and the selected scanner
    virtual const std::vector<ConnectedScannerItem>& connectedScannerItems() const = 0;
    // Listed scanners whose port could not be opened; they are tried again.
    virtual const std::vector<UnopenedUsbScanner>& unopenedUsbScanners() const = 0;
    virtual int sessionCount() const = 0;
    virtual int selectedScannerSlotID() const = 0;
    virtual void setSelectedScannerSlotID(int slot) = 0;
    virtual std::optional<SelectedScannerView> selectedScanner() const = 0;
    virtual bool isConnectInProgress() const = 0;
    virtual bool isSelectedScannerConnecting() const = 0;
    virtual bool isUsbConnected() const = 0;
    virtual bool isTcpConnected() const = 0;
    virtual bool isConnected() const = 0;
    virtual std::optional<DeviceInfoSummary> latestDeviceInfo() const = 0;
    virtual std::optional<DeviceStatusSummary> latestDeviceStatus() const = 0;
    virtual void addManualTcpScanner() = 0;
    virtual void removeSelectedManualScanner() = 0;

    // TCP connection and command route of the selected scanner
    virtual QString tcpIpAddress() const = 0;
    virtual void setTcpIpAddress(const QString& address) = 0;
    virtual QString tcpPort() const = 0;
    virtual void setTcpPort(const QString& port) = 0;
    virtual bool canConnectTcp() const = 0;
    virtual void toggleTcpConnection() = 0;
    virtual CommandRoute commandRoute() const = 0;
    virtual void setCommandRoute(CommandRoute route) = 0;
    virtual bool canSelectCommandRoute() const = 0;

    // Stream, tare and chart actions on the selected scanner
    virtual bool canStartUsbStream() const = 0;
    virtual bool canStartTcpStream() const = 0;
    virtual bool canStopStream() const = 0;
    virtual bool canTare() const = 0;
    virtual void startUsbStream() = 0;
    virtual void startTcpStream() = 0;
    virtual void stopStream() = 0;
    virtual void tare() = 0;
    virtual void resetTare() = 0;
    virtual void resetChart() = 0;

    // Logging
    virtual bool isLogging() const = 0;
    virtual bool isLoggingTransitionInProgress() const = 0;
    virtual QString logFolderPath() const = 0;
    virtual QString logFileName() const = 0;
    virtual QString logDescription() const = 0;
    virtual void setLogDescription(const QString& description) = 0;
    virtual QString logDuration() const = 0;
    virtual bool canStartLogging() const = 0;
    virtual std::optional<QString> startLoggingBlocker() const = 0;
    // A running log, or a starting one not yet asked to stop: Stop Logging acts on it.
    virtual bool canStopLogging() const = 0;
    // A log, or a start, is being ended, until the group is idle again.
    virtual bool isLogStopping() const = 0;
    // Set while the log's folder does not answer; the logging controls wait for it.
    virtual std::optional<QString> logFolderStall() const = 0;
    // A log is starting, running or ending: nothing that changes what it writes is offered.
    bool isLogActive() const { return isLogging() || isLoggingTransitionInProgress(); }
    // A log is starting: it is not written yet, and its folder may keep it waiting.
    bool isLogStarting() const { return isLoggingTransitionInProgress() && !isLogging(); }
    // What a control the log holds says while the log's folder does not answer; empty
    // otherwise.
    QString logFolderWaitText() const
    {
        const std::optional<QString> stall = logFolderStall();
        return stall && isLogActive() ? tr("Waiting for the log folder: ") + *stall : QString();
    }
    virtual QCoro::Task<> chooseLogFolder() = 0;
    virtual void startLogging() = 0;
    virtual void requestStopLogging() = 0;

    // Pressure grid and charts. The feeds live as long as the runtime; the chart views
    // attach to them.
    virtual GridSlotPressures gridSlotPressures() const = 0;
    virtual ImPlotChartFeed& chartFeed() = 0;
    virtual ImPlotChartFeed& calibratedChartFeed() = 0;
    virtual bool calibrationChartAutoScale() const = 0;
    virtual std::pair<double, double> calibrationChartAngleRange() const = 0;
    virtual std::pair<double, double> calibrationChartVelocityRange() const = 0;

    // Calibration of the selected scanner
    virtual const std::vector<CalibrationDefinition>& calibrationDefinitions() const = 0;
    virtual QString selectedCalibrationID() const = 0;
    virtual void setSelectedCalibrationID(const QString& id) = 0;
    virtual std::optional<CalibrationDefinition> selectedCalibrationDefinition() const = 0;
    virtual const std::map<std::string, CalibrationPortMapping>& calibrationPortMappingsByHash() const = 0;
    virtual CalibrationResult currentCalibrationResult() const = 0;
    virtual bool isCalibrationResultOutOfRange() const = 0;

    // Status line and the firmware updater's open request
    virtual QString latestConsoleWarning() const = 0;
    virtual void dismissConsoleWarning() = 0;
    virtual QUuid firmwareUpdaterOpenRequestID() const = 0;

signals:
    void connectedScannerItemsChanged();
    void unopenedUsbScannersChanged();
    void selectedScannerSlotIDChanged();
    void selectedScannerChanged();
    void isConnectInProgressChanged();
    void connectingDevicePathChanged();
    void isUsbConnectedChanged();
    void isTcpConnectedChanged();
    void isConnectedChanged();
    void isStreamingChanged();
    void isCollectingTareChanged();
    void latestDeviceInfoChanged();
    void latestDeviceStatusChanged();
    void tcpIpAddressChanged();
    void tcpPortChanged();
    void commandRouteChanged();
    void isLoggingChanged();
    void isLoggingTransitionInProgressChanged();
    void isLogStoppingChanged();
    void isFirmwareUpdateInProgressChanged();
    void logFolderPathChanged();
    void logFileNameChanged();
    void logDescriptionChanged();
    void logDurationChanged();
    void logFolderStallChanged();
    void gridSlotPressuresChanged();
    void calibrationChartAutoScaleChanged();
    void calibrationChartAngleMinChanged();
    void calibrationChartAngleMaxChanged();
    void calibrationChartVelocityMinChanged();
    void calibrationChartVelocityMaxChanged();
    void calibrationDefinitionsChanged();
    void selectedCalibrationIDChanged();
    void currentCalibrationResultChanged();
    void calibrationPortMappingsChanged();
    void latestConsoleWarningChanged();
    void firmwareUpdaterOpenRequestIDChanged();
    // canStartLogging or startLoggingBlocker changed, for whichever scanner's sake.
    void startLoggingBlockerChanged();
    void canStopLoggingChanged();
};

}  // namespace quorvel
