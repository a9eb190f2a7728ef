// The application's one runtime: the scanner sessions in their slots, the preferences, the
// commands and their acknowledgements, the timers and the user-interface flush, and the
// orderly shutdown. A QObject on the main thread; every published value is a Qt property
// with its own notify signal, and every operation that waits is a QCoro task that checks
// the view model and the session again after each co_await.
#pragma once

#include "acquisition/CSVLoggingService.h"
#include "acquisition/LoggingSessionCoordinator.h"
#include "acquisition/ScannerAcquisitionMailbox.h"
#include "calibration/CalibrationDefaults.h"
#include "calibration/CalibrationRepository.h"
#include "calibration/CalibrationTypes.h"
#include "charts/ImPlotChartFeed.h"
#include "services/AppVersionCheckService.h"
#include "services/DfuUtilityService.h"
#include "services/FirmwareCatalogService.h"
#include "viewmodel/CSVDelimiterPreference.h"
#include "viewmodel/MainThreadQueue.h"
#include "viewmodel/ScannerSession.h"
#include "viewmodel/ViewModelDependencies.h"
#include "viewmodel/ViewModelTypes.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

struct QuorvelViewModelTestAccess;

class QuorvelViewModel : public QObject {
    Q_OBJECT
    friend struct QuorvelViewModelTestAccess;  // tests put the model into states later operations reach

public:
    using ConnectedScannerItems = std::vector<ConnectedScannerItem>;
    using UnopenedUsbScanners = std::vector<UnopenedUsbScanner>;
    using OptionalText = std::optional<QString>;
    using OptionalDeviceInfo = std::optional<DeviceInfoSummary>;
    using OptionalDeviceStatus = std::optional<DeviceStatusSummary>;
    using OptionalSelectedScanner = std::optional<SelectedScannerView>;
    using DfuDeviceObservations = QList<DfuDeviceObservation>;
    using CalibrationDefinitions = std::vector<CalibrationDefinition>;
    using PortMappings = std::map<std::string, CalibrationPortMapping>;

    Q_PROPERTY(int selectedScannerSlotID READ selectedScannerSlotID WRITE setSelectedScannerSlotID NOTIFY
                   selectedScannerSlotIDChanged)
    Q_PROPERTY(
        ConnectedScannerItems connectedScannerItems READ connectedScannerItems NOTIFY connectedScannerItemsChanged)
    Q_PROPERTY(OptionalSelectedScanner selectedScanner READ selectedScanner NOTIFY selectedScannerChanged)
    Q_PROPERTY(UnopenedUsbScanners unopenedUsbScanners READ unopenedUsbScanners NOTIFY unopenedUsbScannersChanged)
    Q_PROPERTY(bool isConnectInProgress READ isConnectInProgress NOTIFY isConnectInProgressChanged)
    Q_PROPERTY(OptionalText connectingDevicePath READ connectingDevicePath NOTIFY connectingDevicePathChanged)
    Q_PROPERTY(bool isUsbConnected READ isUsbConnected NOTIFY isUsbConnectedChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isTcpConnected READ isTcpConnected NOTIFY isTcpConnectedChanged)
    Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY isStreamingChanged)
    Q_PROPERTY(int latestPacketReadingCount READ latestPacketReadingCount NOTIFY latestPacketReadingCountChanged)
    Q_PROPERTY(OptionalDeviceInfo latestDeviceInfo READ latestDeviceInfo NOTIFY latestDeviceInfoChanged)
    Q_PROPERTY(OptionalDeviceStatus latestDeviceStatus READ latestDeviceStatus NOTIFY latestDeviceStatusChanged)
    Q_PROPERTY(bool isDfuDeviceConnected READ isDfuDeviceConnected NOTIFY isDfuDeviceConnectedChanged)
    Q_PROPERTY(int dfuDeviceCount READ dfuDeviceCount NOTIFY dfuDeviceCountChanged)
    Q_PROPERTY(DfuDeviceObservations dfuDevices READ dfuDevices NOTIFY dfuDevicesChanged)
    Q_PROPERTY(
        QUuid firmwareUpdaterOpenRequestID READ firmwareUpdaterOpenRequestID NOTIFY firmwareUpdaterOpenRequestIDChanged)
    Q_PROPERTY(quorvel::CommandRoute commandRoute READ commandRoute WRITE setCommandRoute NOTIFY commandRouteChanged)
    Q_PROPERTY(QString tcpIpAddress READ tcpIpAddress WRITE setTcpIpAddress NOTIFY tcpIpAddressChanged)
    Q_PROPERTY(QString tcpPort READ tcpPort WRITE setTcpPort NOTIFY tcpPortChanged)
    Q_PROPERTY(bool isCollectingTare READ isCollectingTare NOTIFY isCollectingTareChanged)
    Q_PROPERTY(bool isLogging READ isLogging NOTIFY isLoggingChanged)
    Q_PROPERTY(bool isLoggingTransitionInProgress READ isLoggingTransitionInProgress NOTIFY
                   isLoggingTransitionInProgressChanged)
    Q_PROPERTY(bool isLogStopping READ isLogStopping NOTIFY isLogStoppingChanged)
    Q_PROPERTY(bool isFirmwareUpdateInProgress READ isFirmwareUpdateInProgress NOTIFY isFirmwareUpdateInProgressChanged)
    Q_PROPERTY(QString logFolderPath READ logFolderPath WRITE setLogFolderPath NOTIFY logFolderPathChanged)
    Q_PROPERTY(QString logFileName READ logFileName NOTIFY logFileNameChanged)
    Q_PROPERTY(QString logDescription READ logDescription WRITE setLogDescription NOTIFY logDescriptionChanged)
    Q_PROPERTY(QString logDuration READ logDuration NOTIFY logDurationChanged)
    Q_PROPERTY(OptionalText logFolderStall READ logFolderStall NOTIFY logFolderStallChanged)
    Q_PROPERTY(quorvel::GridSlotPressures gridSlotPressures READ gridSlotPressures NOTIFY gridSlotPressuresChanged)
    Q_PROPERTY(
        CalibrationDefinitions calibrationDefinitions READ calibrationDefinitions NOTIFY calibrationDefinitionsChanged)
    Q_PROPERTY(QString selectedCalibrationID READ selectedCalibrationID WRITE setSelectedCalibrationID NOTIFY
                   selectedCalibrationIDChanged)
    Q_PROPERTY(quorvel::CalibrationResult currentCalibrationResult READ currentCalibrationResult NOTIFY
                   currentCalibrationResultChanged)
    Q_PROPERTY(QString calibrationLibraryStatus READ calibrationLibraryStatus WRITE setCalibrationLibraryStatus NOTIFY
                   calibrationLibraryStatusChanged)
    Q_PROPERTY(bool calibrationLibraryStatusIsError READ calibrationLibraryStatusIsError WRITE
                   setCalibrationLibraryStatusIsError NOTIFY calibrationLibraryStatusIsErrorChanged)
    Q_PROPERTY(bool isImportingCalibration READ isImportingCalibration NOTIFY isImportingCalibrationChanged)
    Q_PROPERTY(double calibrationAirDensityKgPerM3 READ calibrationAirDensityKgPerM3 WRITE
                   setCalibrationAirDensityKgPerM3 NOTIFY calibrationAirDensityKgPerM3Changed)
    Q_PROPERTY(double calibrationFlowOnXPa READ calibrationFlowOnXPa WRITE setCalibrationFlowOnXPa NOTIFY
                   calibrationFlowOnXPaChanged)
    Q_PROPERTY(double calibrationFlowOffXPa READ calibrationFlowOffXPa WRITE setCalibrationFlowOffXPa NOTIFY
                   calibrationFlowOffXPaChanged)
    Q_PROPERTY(bool swapCalibrationPitchYaw READ swapCalibrationPitchYaw WRITE setSwapCalibrationPitchYaw NOTIFY
                   swapCalibrationPitchYawChanged)
    Q_PROPERTY(bool calibrationChartAutoScale READ calibrationChartAutoScale WRITE setCalibrationChartAutoScale NOTIFY
                   calibrationChartAutoScaleChanged)
    Q_PROPERTY(double calibrationChartAngleMin READ calibrationChartAngleMin WRITE setCalibrationChartAngleMin NOTIFY
                   calibrationChartAngleMinChanged)
    Q_PROPERTY(double calibrationChartAngleMax READ calibrationChartAngleMax WRITE setCalibrationChartAngleMax NOTIFY
                   calibrationChartAngleMaxChanged)
    Q_PROPERTY(double calibrationChartVelocityMin READ calibrationChartVelocityMin WRITE setCalibrationChartVelocityMin
                   NOTIFY calibrationChartVelocityMinChanged)
    Q_PROPERTY(double calibrationChartVelocityMax READ calibrationChartVelocityMax WRITE setCalibrationChartVelocityMax
                   NOTIFY calibrationChartVelocityMaxChanged)
    Q_PROPERTY(QString latestConsoleWarning READ latestConsoleWarning NOTIFY latestConsoleWarningChanged)
    Q_PROPERTY(OptionalText startLoggingBlocker READ startLoggingBlocker NOTIFY startLoggingBlockerChanged)
    Q_PROPERTY(bool canStartLogging READ canStartLogging NOTIFY startLoggingBlockerChanged)
    Q_PROPERTY(bool canStopLogging READ canStopLogging NOTIFY canStopLoggingChanged)

    explicit QuorvelViewModel(Dependencies dependencies = {}, QObject* parent = nullptr);
    ~QuorvelViewModel() override;

    QuorvelViewModel(const QuorvelViewModel&) = delete;
    QuorvelViewModel& operator=(const QuorvelViewModel&) = delete;

    int selectedScannerSlotID() const { return m_selectedScannerSlotID; }
    const ConnectedScannerItems& connectedScannerItems() const { return m_connectedScannerItems; }
    // Listed scanners whose port could not be opened, in the order of their paths.
    const UnopenedUsbScanners& unopenedUsbScanners() const { return m_unopenedUsbScanners; }
    // Computed on every read, like the can* flags below; announced when the selection's
    // fields are refreshed and when the scanner list is rebuilt.
    OptionalSelectedScanner selectedScanner() const;
    bool isConnectInProgress() const { return m_isConnectInProgress; }
    const OptionalText& connectingDevicePath() const { return m_connectingDevicePath; }
    bool isUsbConnected() const { return m_isUsbConnected; }
    bool isConnected() const { return m_isConnected; }
    bool isTcpConnected() const { return m_isTcpConnected; }
    bool isStreaming() const { return m_isStreaming; }
    int latestPacketReadingCount() const { return m_latestPacketReadingCount; }
    const OptionalDeviceInfo& latestDeviceInfo() const { return m_latestDeviceInfo; }
    const OptionalDeviceStatus& latestDeviceStatus() const { return m_latestDeviceStatus; }
    bool isDfuDeviceConnected() const { return m_isDfuDeviceConnected; }
    int dfuDeviceCount() const { return m_dfuDeviceCount; }
    const DfuDeviceObservations& dfuDevices() const { return m_dfuDevices; }
    // Those of dfuDevices that only an earlier whole listing showed: the latest listing was
    // not whole and did not show them, so they may have gone. Changes with dfuDevicesChanged.
    const DfuDeviceObservations& dfuDevicesNotInLatestListing() const { return m_dfuDevicesNotInLatestListing; }
    const QUuid& firmwareUpdaterOpenRequestID() const { return m_firmwareUpdaterOpenRequestID; }
    quorvel::CommandRoute commandRoute() const { return m_commandRoute; }
    const QString& tcpIpAddress() const { return m_tcpIpAddress; }
    const QString& tcpPort() const { return m_tcpPort; }
    bool isCollectingTare() const { return m_isCollectingTare; }
    bool isLogging() const { return m_isLogging; }
    bool isLoggingTransitionInProgress() const { return m_isLoggingTransitionInProgress; }
    // A log is starting, running or ending: what it writes must not change meanwhile.
    bool isLogActive() const { return m_isLogging || m_isLoggingTransitionInProgress; }
    // A log, or a start, is being ended: from the stop's cause (a press of Stop Logging, a
    // lost scanner, a folder the log can wait for no longer, a quit) until the transition
    // ends, whatever the writer and its folder take.
    bool isLogStopping() const { return m_isLogStopping; }
    bool isFirmwareUpdateInProgress() const { return m_isFirmwareUpdateInProgress; }
    const QString& logFolderPath() const { return m_logFolderPath; }
    const QString& logFileName() const { return m_logFileName; }
    const QString& logDescription() const { return m_logDescription; }
    const QString& logDuration() const { return m_logDuration; }
    // Set while the log's folder does not answer (a start not finished, a write not
    // returned, in time): what the window shows and why the logging controls wait.
    const OptionalText& logFolderStall() const { return m_logFolderStall; }
    const quorvel::GridSlotPressures& gridSlotPressures() const { return m_gridSlotPressures; }
    const CalibrationDefinitions& calibrationDefinitions() const { return m_calibrationDefinitions; }
    const QString& selectedCalibrationID() const { return m_selectedCalibrationID; }
    const quorvel::CalibrationResult& currentCalibrationResult() const { return m_currentCalibrationResult; }
    const QString& calibrationLibraryStatus() const { return m_calibrationLibraryStatus; }
    bool calibrationLibraryStatusIsError() const { return m_calibrationLibraryStatusIsError; }
    // A calibration file chosen for import is being read and checked.
    bool isImportingCalibration() const { return m_isImportingCalibration; }
    double calibrationAirDensityKgPerM3() const { return m_calibrationAirDensityKgPerM3; }
    double calibrationFlowOnXPa() const { return m_calibrationFlowOnXPa; }
    double calibrationFlowOffXPa() const { return m_calibrationFlowOffXPa; }
    bool swapCalibrationPitchYaw() const { return m_swapCalibrationPitchYaw; }
    bool calibrationChartAutoScale() const { return m_calibrationChartAutoScale; }
    double calibrationChartAngleMin() const { return m_calibrationChartAngleMin; }
    double calibrationChartAngleMax() const { return m_calibrationChartAngleMax; }
    double calibrationChartVelocityMin() const { return m_calibrationChartVelocityMin; }
    double calibrationChartVelocityMax() const { return m_calibrationChartVelocityMax; }

    void setSelectedScannerSlotID(int value);
    void setCommandRoute(quorvel::CommandRoute value);
    void setTcpIpAddress(const QString& value);
    void setTcpPort(const QString& value);
    void setLogFolderPath(const QString& value);
    void setLogDescription(const QString& value);
    void setSelectedCalibrationID(const QString& value);
    void setCalibrationLibraryStatus(const QString& value);
    void setCalibrationLibraryStatusIsError(bool value);
    void setSwapCalibrationPitchYaw(bool value);
    void setCalibrationChartAutoScale(bool value);
    void setCalibrationChartAngleMin(double value);
    void setCalibrationChartAngleMax(double value);
    void setCalibrationChartVelocityMin(double value);
    void setCalibrationChartVelocityMax(double value);

    const PortMappings& calibrationPortMappingsByHash() const { return m_calibrationPortMappingsByHash; }
    ImPlotChartFeed& chartFeed() { return m_chartFeed; }
    ImPlotChartFeed& calibratedChartFeed() { return m_calibratedChartFeed; }
    ScannerAcquisitionMailbox& acquisitionMailbox() { return m_acquisitionMailbox; }
    // ---- Tool windows ----
    // The calibration library window shows where the managed folder lies.
    const CalibrationRepository& calibrationRepository() const { return m_calibrationRepository; }
    // ---- end of tool windows ----

    // Read-only views of the sessions for the windows and tests.
    const ScannerSession* selectedSession() const;
    const ScannerSession* session(int slot) const;
    int sessionCount() const { return static_cast<int>(m_sessionsBySlot.size()); }

    // Start, timers, flush and shutdown
    void start();
    QCoro::Task<> shutdown();
    void requestDfuScan();
    // For a caller that already knows more than a listing begun earlier can show (a board
    // seen back in update mode by its own listing): the answer of the scan in flight is
    // dropped, and a scan begun after this call follows it.
    void requestFreshDfuScan();
    void flushAcquisitionUpdates();

    void dismissConsoleWarning();
    const QString& latestConsoleWarning() const { return m_latestConsoleWarning; }

    // Sessions, USB and TCP connections
    void addManualTcpScanner();
    void connectTcp(int slot, const std::string& host, std::uint16_t port, int retriesLeft);

    // Commands. The bytes go out on the route asked for (or the session's own), else on
    // the other connected transport. True when the bytes were written.
    bool sendCommand(int slot, ScannerControlCommand command, const QString& label,
                     std::optional<CommandRoute> route = std::nullopt);

    // ---- Connections, discovery, DFU scan and firmware hooks ----
    // TCP button of the main window: connects the selected scanner to the address and port
    // typed for it, or disconnects it. A port must be a whole number from 1 to 65535.
    void toggleTcpConnection();
    void removeSelectedManualScanner();

    // Firmware window hooks. One firmware operation at a time, never during logging: the
    // operation runs on the main thread and isFirmwareUpdateInProgress stays set until it
    // returns. False when refused (nothing changes then).
    using FirmwareOperation = std::function<QCoro::Task<>()>;
    bool beginFirmwareOperation(FirmwareOperation operation);
    // Sends the scanner in the slot into its update mode over USB (a TM-50 is stopped
    // first); true once ENTER_DFU was written.
    QCoro::Task<bool> enterUpdateMode(int slot);
    // The "DFU Device Detected" prompt, at most once per presence; the firmware window
    // calls it with the current isDfuDeviceConnected twice when it closes.
    void handleDfuPresence(bool wasConnected, bool isConnected);
    // Set by the firmware window while it is shown: the prompt stays away meanwhile.
    bool isFirmwareUpdaterWindowOpen() const { return m_isFirmwareUpdaterWindowOpen; }
    void setIsFirmwareUpdaterWindowOpen(bool open) { m_isFirmwareUpdaterWindowOpen = open; }
    // Set by the firmware window while it flashes: requestDfuScan then only records the
    // wish in pendingDfuRefresh.
    bool isDfuDiscoverySuspended() const { return m_isDfuDiscoverySuspended; }
    void setIsDfuDiscoverySuspended(bool suspended) { m_isDfuDiscoverySuspended = suspended; }
    void setPendingDfuRefresh(bool pending) { m_pendingDfuRefresh = pending; }
    // ---- end of connections, discovery, DFU scan and firmware hooks ----

    // ---- Calibration library, settings and assignment; logging control ----
    // The calibration library window and the main window change calibrations only
    // through these. Every outcome lands in calibrationLibraryStatus (and its error flag).
    // Import, rename, delete, both port-mapping operations and the calibration choice do
    // nothing while a log runs. The import reads and checks the chosen file off this
    // thread, for at most calibrationImportLimit, and does nothing while an import runs.
    QCoro::Task<> importCalibrationCSV();
    // The files are read and checked on a thread of their own and the library changes
    // when they have been: the window goes on meanwhile. A reload asked for while one reads
    // follows it.
    void reloadCalibrationLibrary();
    void renameCalibration(const CalibrationDefinition& definition, const QString& newName);
    void deleteCalibration(const CalibrationDefinition& definition);
    void resetPortMapping(const CalibrationDefinition& definition);
    // Throws CalibrationError (and changes nothing) unless the channels are five different
    // ones from 0 to 7.
    void updatePortMapping(const CalibrationDefinition& definition, const std::vector<int>& channels);
    void applyAirDensity(const QString& text);
    void applyFlowThresholds(const QString& onText, const QString& offText, bool editedOn);

    // Logging control: one CSV log over every connected scanner.
    QCoro::Task<> chooseLogFolder();
    void startLogging();
    // Stops the running log; or gives up a log that is starting, as a quit does: it ends
    // at its next step, or, while its folder keeps it waiting, after a short while without
    // it (the file it was making is then taken away once the folder answers).
    void requestStopLogging();
    // What Stop Logging does something for: a running log, or a starting one not yet
    // asked to stop.
    bool canStopLogging() const;
    // The CSV delimiter preference, shared with the settings window.
    CSVDelimiterPreference& csvDelimiterPreference() { return m_csvDelimiterPreference; }
    // ---- end of calibration and logging control ----

    // ---- Selection, stream and tare actions, device configuration, update prompt ----
    // What the windows read to enable their controls; computed on every read, all false
    // without a selected scanner (canStartLogging does not depend on the selection).
    bool isSelectedScannerConnecting() const;
    bool canConnectTcp() const;
    bool canSelectCommandRoute() const;
    bool canStartUsbStream() const;
    bool canStartTcpStream() const;
    bool canStopStream() const;
    bool canTare() const;
    bool canStartLogging() const;
    // Why a log cannot start now, naming the rule and the first scanner (in slot order) that
    // breaks it; none exactly when canStartLogging is true. Announced whenever it changes,
    // whichever scanner changed it: it reads every connected scanner, not the selected one.
    std::optional<QString> startLoggingBlocker() const;
    // The live pressure grid in channel order: row k holds channel k of every slot.
    std::vector<PressureGridRowData> pressureGridRows() const;
    std::optional<CalibrationDefinition> selectedCalibrationDefinition() const;
    // A calibration is chosen and live data arrives, but it gives no valid result for it.
    bool isCalibrationResultOutOfRange() const;
    // Axis ranges of the calibrated chart: the user's limits when the maximum is above the
    // minimum, else the defaults.
    std::pair<double, double> calibrationChartAngleRange() const;
    std::pair<double, double> calibrationChartVelocityRange() const;

    // The acquisition buttons of the main window; each acts on the selected scanner.
    void startUsbStream();
    void startTcpStream();
    void stopStream();
    void tare();
    void resetTare();
    void resetChart();

    // Device configuration. Every frame is acknowledged before the next goes out; the
    // session found at the start must still be the slot's at every frame.
    std::optional<ScannerConfigurationSnapshot> configurationSnapshot(int slot) const;
    QCoro::Task<ConfigurationCommandResult> setSampleRate(int slot, std::uint8_t rateID, QString rateText);
    QCoro::Task<ConfigurationCommandResult> applyTM50USBSetting(int slot, TM50USBSetting setting, QString label,
                                                                bool saveAfterwards);
    QCoro::Task<ConfigurationCommandResult> restoreFactoryDefaults(int slot);
    QCoro::Task<ConfigurationCommandResult> setNetworkConfiguration(int slot, IPv4Octets address, IPv4Octets mask,
                                                                    std::uint16_t port);

    // ---- end of selection, stream, configuration and update prompt ----

signals:
    // The version check found a newer release; the update prompt answers it.
    void appUpdateAvailable(const QString& latestVersion);
    void selectedScannerSlotIDChanged();
    void connectedScannerItemsChanged();
    void unopenedUsbScannersChanged();
    void selectedScannerChanged();
    void isConnectInProgressChanged();
    void connectingDevicePathChanged();
    void isUsbConnectedChanged();
    void isConnectedChanged();
    void isTcpConnectedChanged();
    void isStreamingChanged();
    void latestPacketReadingCountChanged();
    void latestDeviceInfoChanged();
    void latestDeviceStatusChanged();
    void isDfuDeviceConnectedChanged();
    void dfuDeviceCountChanged();
    void dfuDevicesChanged();
    void firmwareUpdaterOpenRequestIDChanged();
    void commandRouteChanged();
    void tcpIpAddressChanged();
    void tcpPortChanged();
    void isCollectingTareChanged();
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
    void calibrationDefinitionsChanged();
    void selectedCalibrationIDChanged();
    void currentCalibrationResultChanged();
    void calibrationLibraryStatusChanged();
    void calibrationLibraryStatusIsErrorChanged();
    void isImportingCalibrationChanged();
    void calibrationAirDensityKgPerM3Changed();
    void calibrationFlowOnXPaChanged();
    void calibrationFlowOffXPaChanged();
    void swapCalibrationPitchYawChanged();
    void calibrationChartAutoScaleChanged();
    void calibrationChartAngleMinChanged();
    void calibrationChartAngleMaxChanged();
    void calibrationChartVelocityMinChanged();
    void calibrationChartVelocityMaxChanged();
    void latestConsoleWarningChanged();
    void startLoggingBlockerChanged();
    void canStopLoggingChanged();
    // The user's port mappings (calibrationPortMappingsByHash) changed.
    void calibrationPortMappingsChanged();

private:
    using SessionPtr = std::shared_ptr<ScannerSession>;
    using WeakSession = std::weak_ptr<ScannerSession>;

    // Writes a published value and emits its notify signal only when the value differs;
    // true when it did. Every property setter goes through here.
    template <class T, class Changed>
    bool assign(T& field, const T& value, Changed changed)
    {
        if (field == value) return false;
        field = value;
        emit(this->*changed)();
        return true;
    }

    // Internal steps of the operations above; the tests reach them through
    // QuorvelViewModelTestAccess.
    void setCalibrationAirDensityKgPerM3(double value);
    void setCalibrationFlowOnXPa(double value);
    void setCalibrationFlowOffXPa(double value);
    // Preference keys, all under this prefix.
    static constexpr const char* preferencePrefix = "tech.vandrik.quorvel.";
    CSVLoggingService& loggingWriter() { return m_loggingWriter; }
    LoggingSessionCoordinator& loggingCoordinator();
    std::optional<int> firstFreeSlot() const;
    void requestDiscoveryScan();
    QCoro::Task<> disconnectAllSessions(bool logAlways);
    static QString currentAppVersion();
    // Dotted decimal versions compared part by part, missing parts counting as 0; false
    // when either text does not parse.
    static bool isAppVersionOlderThan(const QString& current, const QString& latest);
    // Console
    void consoleLog(const QString& message);
    // A console line about a failure or a warning the user must act on. It is written like
    // every other line, and the line as written stays in latestConsoleWarning (the main
    // window's status line) until the next such line or until it is dismissed: a user who
    // started the program from the desktop never sees standard output.
    void consoleWarning(const QString& message);
    // Takes the status line's warning away once what it said no longer holds: when its
    // message (the line without its time stamp) begins with `start`. A later warning, about
    // something else, stays.
    void withdrawConsoleWarning(const QString& start);
    static QString commandHexString(const std::vector<std::uint8_t>& bytes);
    void connectUsbDevice(const SerialScannerDevice& device);
    QCoro::Task<> disconnectSession(int slot, std::weak_ptr<ScannerSession> expected, bool logAlways);
    void rebuildConnectedScannerItems();
    void syncSelectedSessionFields();
    void syncCalibrationSelection();
    void announceSelectedScanner();
    // Emits startLoggingBlockerChanged when the blocker is no longer the one last announced.
    // Called wherever a scanner's connection, stream or status or a logging flag changes.
    void announceStartLoggingBlocker();
    void announceCanStopLogging();
    QCoro::Task<bool> sendCommandAwaitingAck(int slot, std::vector<std::uint8_t> bytes, std::uint16_t acknowledgementID,
                                             QString label, int timeoutMs, std::optional<CommandRoute> route,
                                             std::weak_ptr<ScannerSession> expected);
    QCoro::Task<bool> reconnectTcpForStreamResume(std::weak_ptr<ScannerSession> session);
    QCoro::Task<bool> waitForTcpConnection(std::weak_ptr<ScannerSession> session, int timeoutMs);
    QCoro::Task<> requestStatusAfterStreamChange(int slot, std::weak_ptr<ScannerSession> session);
    QCoro::Task<> sendStopStreamBeforeDisconnect(std::weak_ptr<ScannerSession> session, CommandRoute route);
    static bool isTimeoutError(const std::exception& error);
    // Logging notifications (the writer's signals) and the one way logging is switched off.
    void handleLoggingNoDataTimeout(int slot);
    void handleLoggingClockStep(const CSVLogAligner::ClockStep& step);
    void handleLoggingWriterFailure(const QString& message);
    // The writer named the file of the start that waits for it.
    void showLogStartFile(const QString& path);
    QCoro::Task<> stopLogging(std::optional<QString> reason);
    // Alerts. The "Logging Stopped" alert opens with its cause: without one given, a writer
    // that could not go on; any other end of a log (a lost scanner, no data) names its own,
    // as the file is whole up to it.
    QCoro::Task<> showLoggingStoppedAlert(QString message, QString cause = {});
    QCoro::Task<> showCalibrationErrorAlert(QString description);
    QCoro::Task<> disconnectTcp(int slot, std::weak_ptr<ScannerSession> expected, bool announce);
    bool pendingDfuRefresh() const { return m_pendingDfuRefresh; }
    // Applies selectedCalibrationID to the selected scanner (the picker's change hook).
    void applySelectedCalibration();
    // The user's mapping for the definition's file, else the file's own.
    CalibrationPortMapping effectivePortMapping(const CalibrationDefinition& definition) const;
    void restartCalibrationDisplay(ScannerSession& session);
    void clearSessionCalibration(ScannerSession& session, const QString& statusText);
    // A reload read on this thread, right after the library itself changed a file; and what
    // every reload does with its result.
    void reloadCalibrationLibraryNow();
    void startCalibrationRead();
    void finishCalibrationRead(int generation, int statusChanges, CalibrationRepository::FolderScan scan);
    QCoro::Task<> importChosenCalibration(std::filesystem::path source);
    void setIsImportingCalibration(bool value);
    // `showStatus` false: the status line keeps what an action said since the read began.
    void applyCalibrationLibrary(std::vector<CalibrationDefinition> definitions, bool showStatus = true);
    // The library's count, or what failed to load in the latest reload.
    void showLibraryStatus(std::size_t definitionCount);
    void pushSessionCalibration(ScannerSession& session, const QString& statusText);
    void applyPortMappingToSessions(const CalibrationDefinition& definition, const CalibrationPortMapping& mapping);
    // Every path that loses or drops a scanner's transport calls this first.
    void handleLoggingParticipantDisconnect(int slot, const QString& reason);
    CSVLoggingService::ScannerMetadata makeScannerMetadata(const ScannerSession& session) const;
    // The first "Log_File_<n>.csv" (n from 1 to `lastNumber`) that names nothing in the
    // folder. Throws std::runtime_error, with a sentence naming the folder, when a name
    // cannot be looked up (a folder that cannot be searched, a path too long, an I/O error)
    // or every number is taken: the search always ends.
    static constexpr unsigned long long lastLogFileNumber = 100000;
    static std::filesystem::path nextLogFileURL(const std::filesystem::path& folder,
                                                unsigned long long lastNumber = lastLogFileNumber);
    QCoro::Task<bool> saveSettings(int slot, std::optional<CommandRoute> route, std::weak_ptr<ScannerSession> expected);
    // Application update prompt. A version is dotted base-10 integers (an optional sign
    // each); anything else gives nothing.
    static std::optional<std::vector<qlonglong>> parseAppVersion(const QString& text);
    // The download page: its host is fixed when the application is built.
    static QUrl appDownloadPageUrl();
    // Shows the alert and, on "Visit Download Page", opens the page. Holds nothing of the
    // view model while the alert is open.
    QCoro::Task<> showAppUpdateAlert(QString latestVersion);

    void setConnectedScannerItems(const ConnectedScannerItems& value);
    void setIsConnectInProgress(bool value);
    void setConnectingDevicePath(const OptionalText& value);
    void setIsUsbConnected(bool value);
    void setIsConnected(bool value);
    void setIsTcpConnected(bool value);
    void setIsStreaming(bool value);
    void setLatestPacketReadingCount(int value);
    void setLatestDeviceInfo(const OptionalDeviceInfo& value);
    void setLatestDeviceStatus(const OptionalDeviceStatus& value);
    void setIsDfuDeviceConnected(bool value);
    void setDfuDeviceCount(int value);
    void setDfuDevices(const DfuDeviceObservations& value, const DfuDeviceObservations& notInLatestListing);
    void setFirmwareUpdaterOpenRequestID(const QUuid& value);
    void setIsCollectingTare(bool value);
    void setIsLogging(bool value);
    // Ending the transition ends a stop with it.
    void setIsLoggingTransitionInProgress(bool value);
    // Called by every stop as it begins, before (or as) it sets the transition.
    void beginLogStopping();
    void setIsFirmwareUpdateInProgress(bool value);
    void setLogFileName(const QString& value);
    void setLogDuration(const QString& value);
    void setLogFolderStall(const OptionalText& value);
    void setGridSlotPressures(const quorvel::GridSlotPressures& value);
    void setCalibrationDefinitions(const CalibrationDefinitions& value);
    void setCurrentCalibrationResult(const quorvel::CalibrationResult& value);

    void selectedScannerSlotIDDidChange(int old);
    void commandRouteDidChange();
    void tcpIpAddressDidChange();
    void tcpPortDidChange();
    void logFolderPathDidChange();
    void airDensityDidChange();
    void flowOnDidChange();
    void flowOffDidChange();
    void chartAutoScaleDidChange();
    void chartAngleMinDidChange();
    void chartAngleMaxDidChange();
    void chartVelocityMinDidChange();
    void chartVelocityMaxDidChange();

    // Preferences
    QString preferenceKey(const char* name) const;
    void loadPreferences();
    void loadPortMappings();
    // Says once, on the console and the status line, when the preferences file does not
    // take what is stored; checks the outcome of the latest sync. (QSettings keeps its first
    // error, so a later save cannot be told from a good one.)
    void warnIfPreferencesCannotBeSaved();
    // Writes what is stored through to the file at once and checks that it got there, so a
    // folder lost after start-up is reported when a setting changes, not after the quit.
    void savePreferences();
    // One preference stored under its name and saved.
    void storePreference(const char* name, const QVariant& value);
    void saveCalibrationPortMappings();
    // Where the import chooser opens from now on, in this run and the next.
    void setLastImportFolder(const QString& folder);
    void pushCalibrationSettingsToAll(bool clearAverage, bool closeGate);

    // Sessions
    SessionPtr makeSession(int slot, const SerialScannerDevice& device, bool isManual);
    void pushCalibrationSettings(ScannerSession& session);
    void wireSessionCallbacks(const SessionPtr& session);
    ConnectedScannerItem makeConnectedScannerItem(const ScannerSession& session) const;
    SessionPtr sessionInSlot(int slot) const;
    // The session again, when the slot still holds this very session.
    SessionPtr currentSession(const WeakSession& weak) const;
    void setGridRow(int slot, const PressureGridRow& row);
    ScannerAcquisitionPipeline::SetCalibrationSettings calibrationSettingsEvent(bool clearAverage,
                                                                                bool closeGate) const;

    void finishDiscoveryScan(const std::vector<SerialScannerDevice>& devices);
    void reconcileDiscoveredDevices(const std::vector<SerialScannerDevice>& devices);
    QCoro::Task<> checkForAppUpdate();

    // Transport callbacks (the I/O threads) and their main-thread ends.
    static void forwardReceivedBytes(const std::weak_ptr<ScannerProtocolEndpoint>& endpoint,
                                     const std::vector<std::uint8_t>& bytes);
    using QueuePtr = std::shared_ptr<MainThreadQueue>;
    static void scheduleTransportDisconnect(const QueuePtr& queue, WeakSession weak, CommandRoute route,
                                            std::string reason, std::uint64_t linkGeneration = 0);
    static void scheduleTransportErrorLog(const QueuePtr& queue, int slot, CommandRoute route, std::string message);
    static void handleEndpointPacket(const ScannerPacket& packet, ScannerAcquisitionPipeline& pipeline,
                                     const QueuePtr& queue, WeakSession weak, CommandRoute route);
    void runMainThreadWork();
    void handlePacket(const ScannerPacket& packet, const SessionPtr& session, CommandRoute route);
    void logUsbTransportError(int slot, const QString& message);
    void logTcpTransportError(int slot, const QString& message);

    // USB connection and its reconnect window
    bool isReconnectCandidate(const SerialScannerDevice& device, const QDateTime& now,
                              const ScannerSession& session) const;
    void openUsbConnection(const SessionPtr& session, const SerialScannerDevice& device, int generation,
                           bool isReconnect);
    void handleUsbOpened(const WeakSession& weak, const std::string& path, const SerialScannerDevice& device,
                         int generation);
    void handleUsbOpenFailed(const WeakSession& weak, const std::string& path, int generation, const QString& error);
    QCoro::Task<> resumeUsbStreamingAfterReconnect(int slot, WeakSession weak);
    void handleUsbTransportDisconnected(const SessionPtr& session, const QString& reason);
    QCoro::Task<> handleUsbPathLost(int slot, WeakSession weak);
    void beginUsbReconnectWindow(const SessionPtr& session, const QString& reason);

    // TCP connection
    void handleTcpConnectCompletion(const SessionPtr& session, int slot, const std::string& host, std::uint16_t port,
                                    int retriesLeft, const std::optional<TcpSocketError>& error);
    // `linkGeneration` names the connection the report belongs to; reports of an earlier
    // connection are ignored.
    void handleTcpTransportDisconnected(const SessionPtr& session, const QString& reason, std::uint64_t linkGeneration);
    // Discovery, the bounded USB open, and the per-slot firmware check.
    void applyDiscoveryResults(const std::vector<SerialScannerDevice>& devices);
    bool acceptTcpPeerIdentity(ScannerSession& session, const DeviceInfoSummary& info);
    void handleUsbOpenTimedOut(int generation, const std::string& path);
    // A listed device that could not be opened: the reason the user was told of (empty
    // when its open was only given up), and when it may be tried again.
    struct UsbOpenFailure {
        QString reason;
        std::chrono::steady_clock::time_point retryAt;
    };
    // Records that the device's open failed or was given up; it waits out the retry delay.
    UsbOpenFailure& deferUsbOpen(const std::string& path);
    // Publishes the listed devices whose open failed for a reason the user was told of.
    void publishUnopenedUsbScanners();
    // Whether the latest scan lists a device besides `path` that is still to connect: not on
    // a slot's path, and not one that failed to open.
    bool hasUsbScannerToConnectBesides(const std::string& path) const;
    // The first session waiting in the slot table that the device may take over.
    SessionPtr reconnectCandidate(const SerialScannerDevice& device, const QDateTime& now) const;
    // Whether an open of the path handed to a serial client's thread has not come back.
    bool isUsbOpenOut(const std::string& path);
    void releaseAbandonedOpen(const SessionPtr& session);
    void startFirmwareCheck(int slot, const QString& reason);
    QCoro::Task<> runFirmwareCheck(WeakSession weak, QUuid token, QString version, QString reason,
                                   std::shared_ptr<CancelToken> cancel);
    // Drops the slot's check if the token is still its own; false when a newer check or a
    // cancel came first.
    bool finishFirmwareCheck(int slot, const QUuid& token);
    // Cancels the slot's running check and drops its token.
    void cancelFirmwareCheck(int slot);
    QCoro::Task<> runFirmwareOperation(FirmwareOperation operation, QUuid id);
    QCoro::Task<> runDfuScan();
    QCoro::Task<> promptForDfuRecovery(bool wasConnected, bool isConnected);
    bool writeUsbFrameForUpdateMode(const ScannerSession& session, const std::vector<std::uint8_t>& bytes,
                                    QString& failure);

    // Logging
    // Sets the transition flag, stops logging, clears the flag, then shows the alert if any.
    // A stop with an alert is one the user did not ask for: its reason is a warning.
    struct LoggingStopAlert {
        QString message;
        QString cause;  // the alert's first sentence; empty for a writer failure
    };
    void beginLoggingStop(std::optional<QString> reason, std::optional<LoggingStopAlert> alert = std::nullopt);
    struct LoggingStartPlan;
    QCoro::Task<> runLoggingStart(std::shared_ptr<LoggingStartPlan> plan);
    // Switches logging off in each pipeline in turn, then stops the timer and the writer;
    // false when the view model went away meanwhile.
    QCoro::Task<bool> endLogRecording(std::vector<WeakSession> sessions);
    // Gives up a writer held by its folder, then says what the log could not keep; false
    // when the view model went away meanwhile.
    QCoro::Task<bool> abandonStuckWriter();
    // A start is running: from startLogging until its sequence has ended.
    bool isLogStarting() const;
    // The wait of a quit or a Stop for a start still creating its file: bounded, then the
    // start is given up.
    QCoro::Task<> giveUpHangingLogStart();
    // Gives up the start still creating its file, without waiting for its folder; the
    // start then ends and says what became of the file.
    void abandonLogStart();
    // Says what became of the file of a start given up while its folder kept it waiting,
    // once the folder has let the writer go.
    void reportGivenUpStartFile(QString folder, std::filesystem::path file, QFuture<CSVLoggingService::StartFile> fate,
                                QString cancelLine);
    // At a quit: says which of those files the folder has not answered for yet, as they
    // stay where they are.
    void reportStartFilesLeftBehind();
    // Called by the user-interface flush: reports a write that has not returned within its
    // limit, and again when writing resumes; ends a log (or a start) that can wait for its
    // folder no longer.
    void checkLogWriteStall();
    // Ends the running log at once, without waiting for its folder, with the alert of any
    // unasked end.
    void giveUpLogFolder(CSVLoggingService::HoldExceeded exceeded);
    // Ends the running log whose scanners' readings no longer line up, once it can hold no
    // more of them waiting; the writer writes every row it can still complete.
    void endLogForMisalignment(const CSVLogAligner::Misalignment& apart);
    void applyLogDuration(const QString& text);
    void swapPitchYawDidChange();
    void clearCalibratedChart();

    // Commands
    struct ChosenTransport {
        CommandRoute route;
        SessionPtr session;
    };
    std::optional<ChosenTransport> chooseTransport(int slot, const QString& label, std::optional<CommandRoute> route);
    bool writeToTransport(const ChosenTransport& chosen, const std::vector<std::uint8_t>& bytes, const QString& label);
    void resetChartViews();

    // Stream and tare actions
    void startStreamOn(CommandRoute route);
    bool writeStreamStart(int slot, CommandRoute route);
    // Writes a held start once the stream commands it waits for are acknowledged.
    QCoro::Task<> writeHeldStart(int slot, WeakSession weak, CommandRoute route, std::uint64_t requestID,
                                 std::vector<ScannerSession::StreamCommand> awaited);
    std::uint64_t m_nextHeldStartID = 1;
    // Frames of `session` arrived on `route`; true when they changed its streaming flags.
    bool noteStreamFrames(ScannerSession& session, CommandRoute route);
    void clearTareState(ScannerSession& session);
    QCoro::Task<> collectTare(int slot, WeakSession weak, std::uint64_t requestID, std::shared_ptr<QTimer> wait);
    void finishTareCollection(int slot, const SessionPtr& session, std::uint64_t requestID,
                              const ScannerTareCompletion& completion);
    QCoro::Task<> resetChartOf(WeakSession weak);
    QCoro::Task<ConfigurationCommandResult> saveTm50Settings(int slot, EncodedScannerCommand save, QString label,
                                                             WeakSession weak);
    std::uint64_t m_nextTareRequestID = 1;
    // Tasks nobody awaits (the status request after a stream change, the tare's collection,
    // a logging stop) are kept here with their timers, so shutdown can end the waits and let
    // them finish: none may be left suspended once the event loop stops.
    void keepOperationTask(QCoro::Task<> task);
    QCoro::Task<> finishOperationTasks();
    std::vector<QCoro::Task<>> m_operationTasks;
    std::vector<std::weak_ptr<QTimer>> m_operationWaits;
    // Set while stopLogging ends the log.
    bool m_isEndingLog = false;
    // The running log's file and folder, for what is said about them.
    std::filesystem::path m_loggingFile;
    // The start's file while the writer creates it (a quit or a Stop gives up one that
    // hangs), and what the writer said when it was given up.
    std::optional<QFuture<std::filesystem::path>> m_loggingStartFile;
    std::optional<QFuture<CSVLoggingService::Abandoned>> m_givenUpLogStart;
    // The files of given-up starts that their folders have not let go of yet.
    struct GivenUpStartFile {
        std::uint64_t id = 0;
        QString folder;
        std::filesystem::path file;
        QFuture<CSVLoggingService::StartFile> fate;
    };
    std::vector<GivenUpStartFile> m_startFilesAwaitingFolder;
    std::uint64_t m_lastGivenUpStartFileID = 0;
    // Stop Logging was pressed while the log was starting.
    bool m_isLogStartBeingStopped = false;
    bool m_announcedCanStopLogging = false;
    bool m_isLogWriteStalled = false;
    // Why the log or the start is being given up without waiting for its folder (the
    // beginning of what is said about it); none otherwise.
    std::optional<QString> m_logFolderGiveUp;
    // What the last given-up log could not write, as the console said it.
    std::optional<QString> m_abandonedLogReport;

    // Everything the view model reaches outside the process through.
    Dependencies m_deps;
    // Work from the transports' threads, run here while this object exists.
    std::shared_ptr<MainThreadQueue> m_mainThreadQueue = std::make_shared<MainThreadQueue>();
    QSocketNotifier m_mainThreadWake{m_mainThreadQueue->wakeDescriptor(), QSocketNotifier::Read};

    int m_selectedScannerSlotID{-1};
    ConnectedScannerItems m_connectedScannerItems;
    UnopenedUsbScanners m_unopenedUsbScanners;
    bool m_isConnectInProgress{false};
    OptionalText m_connectingDevicePath;
    bool m_isUsbConnected{false};
    bool m_isConnected{false};
    bool m_isTcpConnected{false};
    bool m_isStreaming{false};
    int m_latestPacketReadingCount{0};
    OptionalDeviceInfo m_latestDeviceInfo;
    OptionalDeviceStatus m_latestDeviceStatus;
    bool m_isDfuDeviceConnected{false};
    int m_dfuDeviceCount{0};
    DfuDeviceObservations m_dfuDevices;
    DfuDeviceObservations m_dfuDevicesNotInLatestListing;
    QUuid m_firmwareUpdaterOpenRequestID;
    quorvel::CommandRoute m_commandRoute{CommandRoute::usb};
    QString m_tcpIpAddress{QLatin1String(defaultTcpIpAddress)};
    QString m_tcpPort{QLatin1String(defaultTcpPort)};
    bool m_isCollectingTare{false};
    bool m_isLogging{false};
    bool m_isLoggingTransitionInProgress{false};
    bool m_isLogStopping{false};
    bool m_isFirmwareUpdateInProgress{false};
    QString m_logFolderPath;
    QString m_logFileName{QStringLiteral("Not Started")};
    QString m_logDescription;
    QString m_logDuration{QStringLiteral("00:00")};
    OptionalText m_logFolderStall;
    quorvel::GridSlotPressures m_gridSlotPressures;
    CalibrationDefinitions m_calibrationDefinitions;
    QString m_selectedCalibrationID;
    quorvel::CalibrationResult m_currentCalibrationResult{CalibrationResult::invalid("No calibration assigned")};
    QString m_calibrationLibraryStatus;
    // Where the import chooser opens: the folder of the file chosen last, in this run or
    // an earlier one.
    QString m_lastImportFolder;
    bool m_calibrationLibraryStatusIsError{false};
    double m_calibrationAirDensityKgPerM3{defaultAirDensityKgPerM3};
    double m_calibrationFlowOnXPa{defaultFlowOnThreshold};
    double m_calibrationFlowOffXPa{defaultFlowOffThreshold};
    bool m_swapCalibrationPitchYaw{false};
    bool m_calibrationChartAutoScale{true};
    double m_calibrationChartAngleMin{-50.0};
    double m_calibrationChartAngleMax{50.0};
    double m_calibrationChartVelocityMin{0.0};
    double m_calibrationChartVelocityMax{20.0};
    QString m_latestConsoleWarning;
    // The selected scanner as last announced.
    OptionalSelectedScanner m_announcedSelectedScanner;
    // What stands in the way of a log start, as last announced.
    OptionalText m_announcedStartLoggingBlocker;

    // Services, created once and owned for the whole run.
    ImPlotChartFeed m_chartFeed{ChartKind::rawPressure};
    ImPlotChartFeed m_calibratedChartFeed{ChartKind::calibratedData};
    DfuUtilityService m_dfuUtilityService;
    FirmwareAvailabilityService m_firmwareAvailabilityService;
    AppVersionCheckService m_appVersionCheckService;
    CSVLoggingService m_loggingWriter;
    std::unique_ptr<LoggingSessionCoordinator> m_loggingCoordinator;
    ScannerAcquisitionMailbox m_acquisitionMailbox;
    CalibrationRepository m_calibrationRepository;
    // The reload reading off this thread, if any; the generation of the newest reload (an
    // older read's result is dropped); whether another read follows the running one.
    std::thread m_calibrationReader;
    int m_calibrationReloadGeneration = 0;
    bool m_calibrationReloadPending = false;
    // Counts the status line's changes: a read that ends after an action (a failed import,
    // say) has spoken leaves the action's line in place.
    int m_calibrationStatusChanges = 0;
    bool m_isImportingCalibration = false;
    std::unique_ptr<QSettings> m_settings;
    CSVDelimiterPreference m_csvDelimiterPreference{*m_settings, [this] { warnIfPreferencesCannotBeSaved(); }};

    // Other state. The slot table comes after the mailbox and the writer, so the sessions'
    // pipelines are gone before either is destroyed.
    std::map<int, SessionPtr> m_sessionsBySlot;
    // A new USB session while its first open runs; it enters the slot table only when
    // the open succeeds.
    SessionPtr m_connectingSession;
    // New sessions whose first open ran past its time limit: kept until the open returns,
    // because their client's thread is still busy with it.
    std::vector<SessionPtr> m_abandonedUsbOpens;
    // Every open handed to a serial client's thread; a ticket lives until its open has
    // returned and been handled (or its client was handed over and the open returned).
    std::vector<std::weak_ptr<UsbOpenTicket>> m_usbOpensOut;
    std::map<std::string, int> m_slotByPath;
    // The listed devices that could not be opened. A device leaves this when discovery no
    // longer lists it or when it opens.
    std::map<std::string, UsbOpenFailure> m_usbOpenFailures;
    // The devices the latest discovery scan listed, in the order of their paths.
    std::vector<SerialScannerDevice> m_listedUsbDevices;
    std::set<int> m_loggingSlotIDs;
    std::map<int, QUuid> m_pendingLoggingSessions;
    std::optional<QString> m_pendingLoggingStopReason;
    // The first sentence of the alert of a start cancelled for m_pendingLoggingStopReason.
    QString m_pendingLoggingStopCause;
    // The reason shutdown gives a start it cancels: the quit's own doing, no news to the user.
    static constexpr QLatin1StringView loggingShutdownCancelReason{"[Logging] Start cancelled: app shutdown."};
    // The reason Stop Logging gives a start; the line the start ends with says what became
    // of its file.
    static constexpr QLatin1StringView loggingStopCancelReason{"[Logging] Start cancelled: stopped."};
    std::optional<QCoro::Task<>> m_loggingTransitionTask;
    std::optional<QCoro::Task<>> m_firmwareOperationTask;
    // The version check that start began; shutdown waits for it, so no fetch outlives the run.
    std::optional<QCoro::Task<>> m_appVersionCheckTask;
    QUuid m_firmwareOperationID;
    std::unique_ptr<QTimer> m_discoveryTimer;
    std::unique_ptr<QTimer> m_dfuDiscoveryTimer;
    std::unique_ptr<QTimer> m_uiPressureTimer;
    std::optional<std::chrono::steady_clock::time_point> m_lastPressureGridFlush;
    bool m_started = false;
    // Set by shutdown: a discovery scan still running then finds nothing to connect.
    bool m_hasShutDown = false;
    QString m_lastDiscoveryFingerprint = QStringLiteral("__unset__");
    bool m_isSyncingSelectedSessionFields = false;
    bool m_isSyncingCalibrationSelection = false;
    PortMappings m_calibrationPortMappingsByHash;
    int m_connectGeneration = 0;
    std::uint64_t m_nextUSBConnectionGeneration = 1;
    bool m_isDiscoveryScanInFlight = false;
    bool m_pendingDiscoveryRefresh = false;
    // The devices of the last DFU listing that was whole. What a listing that may have left
    // devices out shows is published together with these, never without them.
    DfuDeviceObservations m_lastWholeDfuListing;
    bool m_isDfuScanInFlight = false;
    bool m_pendingDfuRefresh = false;
    bool m_isDfuScanSuperseded = false;  // the scan in flight began before a fresh one was asked for
    bool m_isDfuDiscoverySuspended = false;
    // The running check of each slot: the token its answer must still find here, and the
    // cancel that ends its catalogue request. A new check, a lost or removed scanner and
    // the quit cancel it.
    struct RunningFirmwareCheck {
        QUuid token;
        std::shared_ptr<CancelToken> cancel;
    };
    std::map<int, RunningFirmwareCheck> m_firmwareChecksBySlot;
    bool m_isFirmwareUpdaterWindowOpen = false;
    bool m_hasShownDfuRecoveryPromptForCurrentPresence = false;
    bool m_isDfuRecoveryPromptOpen = false;
    bool m_hasCheckedAppUpdateThisLaunch = false;
    bool m_hasWarnedPreferencesUnsaved = false;

    // --- What shutdown waits for besides the sessions: the DFU listing it cancels and the
    // firmware checks it lets finish (their fetches run on this thread's event loop, so
    // none may be left suspended once the loop stops).
    std::optional<QCoro::Task<>> m_dfuScanTask;
    std::unique_ptr<CancelToken> m_dfuScanCancel;
    std::vector<QCoro::Task<>> m_firmwareCheckTasks;
    // --- end of the shutdown waits
};

}  // namespace quorvel
