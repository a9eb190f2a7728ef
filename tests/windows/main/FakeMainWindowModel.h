// A main window model for the window's tests: fixed values the test sets, every operation
// recorded by name.
#pragma once

#include "charts/ImPlotChartFeed.h"
#include "windows/main/MainWindowModel.h"

#include <QStringList>

namespace quorvel::testing {

// Stands in for the runtime model. Getters answer the public m_ fields below. The six setters
// record their name, store the value and emit the matching change signal. Commands such as
// startUsbStream only record their name, so a test checks what the window asked for in calls and
// sets any resulting state itself.
class FakeMainWindowModel : public MainWindowModel {
    Q_OBJECT

public:
    // Every operation called, by name, in order.
    QStringList calls;

    // Only records the call. In the Start USB test, calls begins with "start" before any button is
    // pressed, so the window calls it while it is being built.
    void start() override { calls << QStringLiteral("start"); }
    // The vectors and map are returned by reference to the fields. A test that assigns a new
    // vector changes what the window reads next, but the window sees nothing until the matching
    // signal is emitted.
    const std::vector<ConnectedScannerItem>& connectedScannerItems() const override { return m_connectedScannerItems; }
    const std::vector<UnopenedUsbScanner>& unopenedUsbScanners() const override { return m_unopenedUsbScanners; }
    int sessionCount() const override { return m_sessionCount; }
    int selectedScannerSlotID() const override { return m_selectedScannerSlotID; }
    // The value is stored before the signal is emitted, so a slot that reads
    // selectedScannerSlotID() during the emit already gets the new slot.
    void setSelectedScannerSlotID(int slot) override
    {
        calls << QStringLiteral("setSelectedScannerSlotID");
        m_selectedScannerSlotID = slot;
        emit selectedScannerSlotIDChanged();
    }
    // Answers a copy of the optional. Changing m_selectedScanner after this call does not alter a
    // view the window already took.
    std::optional<SelectedScannerView> selectedScanner() const override { return m_selectedScanner; }
    bool isConnectInProgress() const override { return m_isConnectInProgress; }
    // Each flag is independent of the others here: setting m_isConnected does not imply
    // m_isUsbConnected or m_isTcpConnected, so a test sets every flag the window reads.
    bool isSelectedScannerConnecting() const override { return m_isSelectedScannerConnecting; }
    bool isUsbConnected() const override { return m_isUsbConnected; }
    bool isTcpConnected() const override { return m_isTcpConnected; }
    bool isConnected() const override { return m_isConnected; }
    std::optional<DeviceInfoSummary> latestDeviceInfo() const override { return m_latestDeviceInfo; }
    std::optional<DeviceStatusSummary> latestDeviceStatus() const override { return m_latestDeviceStatus; }
    void addManualTcpScanner() override { calls << QStringLiteral("addManualTcpScanner"); }
    void removeSelectedManualScanner() override { calls << QStringLiteral("removeSelectedManualScanner"); }
    QString tcpIpAddress() const override { return m_tcpIpAddress; }
    void setTcpIpAddress(const QString& address) override
    {
        calls << QStringLiteral("setTcpIpAddress");
        m_tcpIpAddress = address;
        emit tcpIpAddressChanged();
    }
    QString tcpPort() const override { return m_tcpPort; }
    void setTcpPort(const QString& port) override
    {
        calls << QStringLiteral("setTcpPort");
        m_tcpPort = port;
        emit tcpPortChanged();
    }
    bool canConnectTcp() const override { return m_canConnectTcp; }
    // Records only: m_isTcpConnected and canConnectTcp stay as the test set them, so the window's
    // connection indicators do not change on a click.
    void toggleTcpConnection() override { calls << QStringLiteral("toggleTcpConnection"); }
    CommandRoute commandRoute() const override { return m_commandRoute; }
    // Like the other setters, it stores and emits without checking canSelectCommandRoute(). The
    // fake accepts a route even when the test has that flag false.
    void setCommandRoute(CommandRoute route) override
    {
        calls << QStringLiteral("setCommandRoute");
        m_commandRoute = route;
        emit commandRouteChanged();
    }
    bool canSelectCommandRoute() const override { return m_canSelectCommandRoute; }
    bool canStartUsbStream() const override { return m_canStartUsbStream; }
    bool canStartTcpStream() const override { return m_canStartTcpStream; }
    bool canStopStream() const override { return m_canStopStream; }
    bool canTare() const override { return m_canTare; }
    void startUsbStream() override { calls << QStringLiteral("startUsbStream"); }
    void startTcpStream() override { calls << QStringLiteral("startTcpStream"); }
    void stopStream() override { calls << QStringLiteral("stopStream"); }
    // tare and resetTare both record only; canTare is not cleared after a tare.
    void tare() override { calls << QStringLiteral("tare"); }
    void resetTare() override { calls << QStringLiteral("resetTare"); }
    void resetChart() override { calls << QStringLiteral("resetChart"); }
    bool isLogging() const override { return m_isLogging; }
    bool isLoggingTransitionInProgress() const override { return m_isLoggingTransitionInProgress; }
    QString logFolderPath() const override { return m_logFolderPath; }
    QString logFileName() const override { return m_logFileName; }
    QString logDescription() const override { return m_logDescription; }
    void setLogDescription(const QString& description) override
    {
        calls << QStringLiteral("setLogDescription");
        m_logDescription = description;
        emit logDescriptionChanged();
    }
    QString logDuration() const override { return m_logDuration; }
    bool canStartLogging() const override { return m_canStartLogging; }
    // Tests set this together with m_logFolderStall when the folder stalls. The window uses it for
    // the Start button's "Cannot start:" tooltip text.
    std::optional<QString> startLoggingBlocker() const override { return m_startLoggingBlocker; }
    bool canStopLogging() const override { return m_canStopLogging; }
    bool isLogStopping() const override { return m_isLogStopping; }
    std::optional<QString> logFolderStall() const override { return m_logFolderStall; }
    // A coroutine that records its name and returns with co_return without ever suspending, so no
    // folder dialog appears and m_logFolderPath keeps the test's value.
    QCoro::Task<> chooseLogFolder() override
    {
        calls << QStringLiteral("chooseLogFolder");
        co_return;
    }
    void startLogging() override { calls << QStringLiteral("startLogging"); }
    // Records only. m_isLogStopping and m_canStopLogging stay as set, which lets the logging-state
    // test click Stop once per case and count a single requestStopLogging.
    void requestStopLogging() override { calls << QStringLiteral("requestStopLogging"); }
    GridSlotPressures gridSlotPressures() const override { return m_gridSlotPressures; }
    // Returns references to the two feeds owned by the fake. They stay valid as long as the fake
    // does, which the window keeps alive through its shared pointer.
    ImPlotChartFeed& chartFeed() override { return m_chartFeed; }
    ImPlotChartFeed& calibratedChartFeed() override { return m_calibratedChartFeed; }
    bool calibrationChartAutoScale() const override { return m_calibrationChartAutoScale; }
    std::pair<double, double> calibrationChartAngleRange() const override { return m_calibrationChartAngleRange; }
    std::pair<double, double> calibrationChartVelocityRange() const override { return m_calibrationChartVelocityRange; }
    const std::vector<CalibrationDefinition>& calibrationDefinitions() const override
    {
        return m_calibrationDefinitions;
    }
    QString selectedCalibrationID() const override { return m_selectedCalibrationID; }
    // Records, stores and emits, but m_selectedCalibrationDefinition is not looked up from the new
    // ID. A test that wants a matching definition sets both fields.
    void setSelectedCalibrationID(const QString& id) override
    {
        calls << QStringLiteral("setSelectedCalibrationID");
        m_selectedCalibrationID = id;
        emit selectedCalibrationIDChanged();
    }
    std::optional<CalibrationDefinition> selectedCalibrationDefinition() const override
    {
        return m_selectedCalibrationDefinition;
    }
    const std::map<std::string, CalibrationPortMapping>& calibrationPortMappingsByHash() const override
    {
        return m_calibrationPortMappingsByHash;
    }
    // Returned by value; tests that change the result replace the whole field and then emit
    // currentCalibrationResultChanged.
    CalibrationResult currentCalibrationResult() const override { return m_currentCalibrationResult; }
    bool isCalibrationResultOutOfRange() const override { return m_isCalibrationResultOutOfRange; }
    QString latestConsoleWarning() const override { return m_latestConsoleWarning; }
    // Records only: m_latestConsoleWarning keeps its text after a dismiss, so a test that expects
    // the warning gone clears the field and emits itself.
    void dismissConsoleWarning() override { calls << QStringLiteral("dismissConsoleWarning"); }
    QUuid firmwareUpdaterOpenRequestID() const override { return m_firmwareUpdaterOpenRequestID; }

    // The values the getters answer; a test sets them and emits the change signal.
    std::vector<ConnectedScannerItem> m_connectedScannerItems{};
    std::vector<UnopenedUsbScanner> m_unopenedUsbScanners{};
    int m_sessionCount{};
    // Starts at -1 rather than the zero the other ints get. Tests that select a scanner set it to
    // their item's slotID, such as 2 in the Start USB test.
    int m_selectedScannerSlotID{-1};
    std::optional<SelectedScannerView> m_selectedScanner{};
    bool m_isConnectInProgress{};
    bool m_isSelectedScannerConnecting{};
    bool m_isUsbConnected{};
    bool m_isTcpConnected{};
    bool m_isConnected{};
    std::optional<DeviceInfoSummary> m_latestDeviceInfo{};
    std::optional<DeviceStatusSummary> m_latestDeviceStatus{};
    QString m_tcpIpAddress{};
    QString m_tcpPort{};
    bool m_canConnectTcp{};
    // Value-initialised, so it holds whichever CommandRoute has the underlying value zero until
    // setCommandRoute or a test changes it.
    CommandRoute m_commandRoute{};
    bool m_canSelectCommandRoute{};
    bool m_canStartUsbStream{};
    bool m_canStartTcpStream{};
    bool m_canStopStream{};
    bool m_canTare{};
    bool m_isLogging{};
    bool m_isLoggingTransitionInProgress{};
    QString m_logFolderPath{};
    QString m_logFileName{};
    QString m_logDescription{};
    QString m_logDuration{};
    bool m_canStartLogging{};
    std::optional<QString> m_startLoggingBlocker{};
    bool m_canStopLogging{};
    bool m_isLogStopping{};
    // An empty optional means the folder is answering. The window switches the logging status to
    // "Folder not answering" only while this holds text and a start or a running log is shown.
    std::optional<QString> m_logFolderStall{};
    GridSlotPressures m_gridSlotPressures{};
    bool m_calibrationChartAutoScale{};
    std::pair<double, double> m_calibrationChartAngleRange{};
    std::pair<double, double> m_calibrationChartVelocityRange{};
    std::vector<CalibrationDefinition> m_calibrationDefinitions{};
    QString m_selectedCalibrationID{};
    std::optional<CalibrationDefinition> m_selectedCalibrationDefinition{};
    std::map<std::string, CalibrationPortMapping> m_calibrationPortMappingsByHash{};
    CalibrationResult m_currentCalibrationResult{};
    bool m_isCalibrationResultOutOfRange{};
    QString m_latestConsoleWarning{};
    QUuid m_firmwareUpdaterOpenRequestID{};
    // Each feed is built with its own ChartKind: raw pressure for chartFeed() and calibrated data
    // for calibratedChartFeed(). The two tabs therefore never share a feed.
    ImPlotChartFeed m_chartFeed{ChartKind::rawPressure};
    ImPlotChartFeed m_calibratedChartFeed{ChartKind::calibratedData};
};

}  // namespace quorvel::testing
