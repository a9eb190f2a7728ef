// The main window's model on the application's view model: each operation and signal is the view
// model's own of the same name.
#pragma once

#include "windows/main/MainWindowModel.h"

namespace quorvel {

// A forward declaration is enough here: the class holds only a reference to the view model, and
// the .cpp includes its full definition.
class QuorvelViewModel;

// Overrides every pure virtual of MainWindowModel, so the class can be instantiated. The base's
// inline helpers isLogActive, isLogStarting and logFolderWaitText are inherited unchanged and run
// on top of these overrides.
class QuorvelMainWindowModel : public MainWindowModel {
    Q_OBJECT

public:
    // explicit keeps a QuorvelViewModel from converting silently into an adapter. The view model
    // must outlive the object, which keeps only a reference to it.
    explicit QuorvelMainWindowModel(QuorvelViewModel& viewModel, QObject* parent = nullptr);

    // Each override forwards to the view-model member of the same name, with the same arguments
    // and result type.
    void start() override;
    const std::vector<ConnectedScannerItem>& connectedScannerItems() const override;
    const std::vector<UnopenedUsbScanner>& unopenedUsbScanners() const override;
    int sessionCount() const override;
    int selectedScannerSlotID() const override;
    void setSelectedScannerSlotID(int slot) override;
    std::optional<SelectedScannerView> selectedScanner() const override;
    bool isConnectInProgress() const override;
    bool isSelectedScannerConnecting() const override;
    bool isUsbConnected() const override;
    bool isTcpConnected() const override;
    bool isConnected() const override;
    std::optional<DeviceInfoSummary> latestDeviceInfo() const override;
    std::optional<DeviceStatusSummary> latestDeviceStatus() const override;
    void addManualTcpScanner() override;
    void removeSelectedManualScanner() override;
    QString tcpIpAddress() const override;
    void setTcpIpAddress(const QString& address) override;
    QString tcpPort() const override;
    void setTcpPort(const QString& port) override;
    bool canConnectTcp() const override;
    void toggleTcpConnection() override;
    CommandRoute commandRoute() const override;
    void setCommandRoute(CommandRoute route) override;
    bool canSelectCommandRoute() const override;
    bool canStartUsbStream() const override;
    bool canStartTcpStream() const override;
    bool canStopStream() const override;
    bool canTare() const override;
    void startUsbStream() override;
    void startTcpStream() override;
    void stopStream() override;
    void tare() override;
    void resetTare() override;
    void resetChart() override;
    bool isLogging() const override;
    bool isLoggingTransitionInProgress() const override;
    QString logFolderPath() const override;
    QString logFileName() const override;
    QString logDescription() const override;
    void setLogDescription(const QString& description) override;
    QString logDuration() const override;
    bool canStartLogging() const override;
    std::optional<QString> startLoggingBlocker() const override;
    bool canStopLogging() const override;
    bool isLogStopping() const override;
    std::optional<QString> logFolderStall() const override;
    // Hands back the view model's coroutine task, so callers can co_await the folder choice
    // through the interface.
    QCoro::Task<> chooseLogFolder() override;
    void startLogging() override;
    void requestStopLogging() override;
    GridSlotPressures gridSlotPressures() const override;
    ImPlotChartFeed& chartFeed() override;
    ImPlotChartFeed& calibratedChartFeed() override;
    bool calibrationChartAutoScale() const override;
    std::pair<double, double> calibrationChartAngleRange() const override;
    std::pair<double, double> calibrationChartVelocityRange() const override;
    const std::vector<CalibrationDefinition>& calibrationDefinitions() const override;
    QString selectedCalibrationID() const override;
    void setSelectedCalibrationID(const QString& id) override;
    std::optional<CalibrationDefinition> selectedCalibrationDefinition() const override;
    const std::map<std::string, CalibrationPortMapping>& calibrationPortMappingsByHash() const override;
    CalibrationResult currentCalibrationResult() const override;
    bool isCalibrationResultOutOfRange() const override;
    QString latestConsoleWarning() const override;
    void dismissConsoleWarning() override;
    QUuid firmwareUpdaterOpenRequestID() const override;

private:
    // Not owned and never reseated; the constructor's signal relays and every override go through
    // it.
    QuorvelViewModel& m_viewModel;
};

}  // namespace quorvel
