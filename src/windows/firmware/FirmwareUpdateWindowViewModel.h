// The model behind the Firmware Updater window: it mirrors the runtime's firmware-capable
// scanners, DFU devices and flags, keeps a valid target (a scanner, or none for a scanner
// left in update mode), loads the target family's firmware catalogue with its own service,
// builds the version picker's entries and runs the update or recovery. Everything here is
// on the main thread; the window re-reads the model on changed() and shows what it says.
#pragma once

#include "services/CancelToken.h"
#include "services/CatalogueEndpoint.h"
#include "services/DfuUtilityService.h"
#include "services/FirmwareCatalogService.h"
#include "viewmodel/ViewModelDependencies.h"
#include "windows/firmware/FirmwareRuntime.h"
#include "windows/firmware/FirmwareUpdateTypes.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

// Where the model fetches and flashes from, how it asks the user, and its two time limits.
struct FirmwareUpdateSettings {
    CatalogueEndpoint catalogueEndpoint = CatalogueEndpoint::production();
    CatalogueTimeouts catalogueTimeouts;
    DfuUtilityService::Settings dfu;
    // The confirmation and the failure alert; the window supplies window-modal dialogs.
    std::shared_ptr<AlertPresenter> alerts = std::make_shared<AlertPresenter>();
    std::chrono::milliseconds matchingDeviceTimeout{10000};
    // How long a flashed scanner may take to come back on USB. The wait is measured on the
    // dfu-util service's clock (dfu.monotonicClock).
    std::chrono::milliseconds reconnectTimeout{120000};
    // A flashed board may stay listed in update mode for a moment while it detaches; listed
    // this long without a break (same clock), it did not start its new firmware.
    std::chrono::milliseconds flashedDeviceSettleTime{10000};
};

class FirmwareUpdateWindowViewModel : public QObject {
    Q_OBJECT
public:
    using Settings = FirmwareUpdateSettings;

    explicit FirmwareUpdateWindowViewModel(std::shared_ptr<FirmwareRuntime> runtime, Settings settings = {},
                                           QObject* parent = nullptr);
    ~FirmwareUpdateWindowViewModel() override;

    // Published state
    const std::vector<ConnectedScannerItem>& connectedScanners() const { return m_connectedScanners; }
    int selectedScannerSlotID() const { return m_selectedScannerSlotID; }
    void setSelectedScannerSlotID(int slot);
    const QString& currentFirmwareVersion() const { return m_currentFirmwareVersion; }
    const QString& latestFirmwareVersion() const { return m_latestFirmwareVersion; }
    const QString& statusLog() const { return m_statusLog; }
    const QList<FirmwareUpdateOption>& firmwareOptions() const { return m_firmwareOptions; }
    const std::optional<FirmwareUpdateOption>& selectedFirmwareOption() const { return m_selectedFirmwareOption; }
    void setSelectedFirmwareOption(const std::optional<FirmwareUpdateOption>& option);
    const QList<DfuDeviceObservation>& dfuDevices() const { return m_dfuDevices; }
    FirmwareUpdatePhase phase() const { return m_phase; }
    bool runtimeIsLogging() const { return m_runtimeIsLogging; }
    bool runtimeLoggingTransitionInProgress() const { return m_runtimeLoggingTransitionInProgress; }
    bool runtimeFirmwareOperationInProgress() const { return m_runtimeFirmwareOperationInProgress; }
    const std::optional<ActiveUpdateContext>& activeContext() const { return m_activeContext; }
    FirmwareRuntime& runtime() const { return *m_runtime; }

    // Derived state
    bool isBusy() const;
    std::optional<ConnectedScannerItem> selectedScanner() const;
    std::optional<DfuDeviceObservation> recoveryCandidate() const;
    std::optional<ScannerFamily> effectiveFamily() const;

    // What the window shows, computed from the state above.
    bool isRecoveryDeviceDetected() const;
    // The recovery candidate was not in the runtime's latest listing, which was not whole: it
    // may have gone, or only been left out. It is still offered, since it may still be there.
    bool recoveryDeviceMayBeGone() const;
    bool isRecoveryBlocked() const;
    bool isUsbConnectionRequired() const;
    // An update is being prepared: the scanner has not been sent into update mode yet.
    bool isPreparingUpdate() const;
    QString recoveryFamilyText() const;
    QString scannerSectionTitle() const;
    bool showsUpdateTarget() const;
    QString updateTargetText() const;

    // Catalogue
    QCoro::Task<> loadCatalog();
    void reloadCatalogIfNeeded();
    void normalizeSelection();
    void refreshCurrentVersionText();
    void rebuildFirmwareOptions(const std::optional<QString>& latestVersionOverride = std::nullopt);

    static QString displayVersion(const std::optional<QString>& version);
    static bool versionsMatch(const QString& a, const QString& b);
    // Whether a scanner that reports `reported` does not run `written`. Both must be dotted
    // version numbers. Only the parts the scanner reports are compared: it reports major.minor,
    // so "1.13" is what it says when running "1.13.1".
    static bool reportedVersionDiffers(const QString& reported, const QString& written);

    // Update and recovery
    bool canStartUpdate() const;
    void startUpdate();
    QCoro::Task<> runUpdate(ScannerFamily firmwareFamily, QString firmwareURL, std::optional<QString> expectedSha256,
                            std::optional<ConnectedScannerItem> scanner,
                            std::optional<DfuDeviceObservation> recoveryDevice);
    void handleFlashProgress(const QString& line);
    void failUpdate(const QString& message, bool showAlert);
    void checkReconnectAfterUpdate();
    static QString targetDisplayName(const ConnectedScannerItem& scanner);

    // The window's hooks: it is shown or goes away.
    void requestDfuRescan();
    void windowDidAppear();
    void windowDidDisappear();
    // Starts a catalogue load unless busy, as "Check for Updates" does.
    void checkForUpdates();

signals:
    // Any published value changed; the window re-reads what it shows.
    void changed();

private:
    void setPhase(FirmwareUpdatePhase phase);
    // A step of the work: its phase and its status text, announced together.
    void setStep(FirmwareUpdatePhase phase, const QString& status);
    void setStatusLog(const QString& text);
    void setCurrentFirmwareVersion(const QString& text);
    void setLatestFirmwareVersion(const QString& text);
    void setFirmwareOptions(const QList<FirmwareUpdateOption>& options);
    void storeSelectedFirmwareOption(const std::optional<FirmwareUpdateOption>& option);
    void selectionDidChange(int old);

    void scannerListDidChange();
    void dfuDevicesDidChange();
    void flagsDidChange();
    void watchTargetBeforeUpdateMode();
    // The target's identity key and version as its row gives them now, while it is on the
    // connection that was confirmed: its device information may arrive after the confirmation.
    void followTargetBeforeUpdateMode();
    bool isTargetStillOnUsb() const;
    std::optional<ConnectedScannerItem> confirmedScannerNow(const ConnectedScannerItem& confirmed) const;

    QCoro::Task<> confirmAndStart();
    QCoro::Task<> flash(ScannerFamily family, QString firmwareURL, std::optional<QString> expectedSha256,
                        DfuDeviceObservation target, QSet<QString> dfuKeysBeforeUpdateMode);
    QCoro::Task<> watchForReconnect(ScannerFamily family, DfuDeviceObservation flashed,
                                    QSet<QString> dfuKeysBeforeUpdateMode, std::shared_ptr<CancelToken> watch);
    void endReconnectWatch();

    std::shared_ptr<FirmwareRuntime> m_runtime;
    Settings m_settings;
    FirmwareCatalogService m_catalogService;
    DfuUtilityService m_dfuService;

    std::vector<ConnectedScannerItem> m_connectedScanners;
    int m_selectedScannerSlotID = -1;
    QString m_currentFirmwareVersion{QStringLiteral("None selected")};
    QString m_latestFirmwareVersion{QStringLiteral("Unavailable")};
    QString m_statusLog{QStringLiteral("Ready.")};
    QList<FirmwareUpdateOption> m_firmwareOptions;
    std::optional<FirmwareUpdateOption> m_selectedFirmwareOption;
    QList<DfuDeviceObservation> m_dfuDevices;
    QList<DfuDeviceObservation> m_dfuDevicesNotInLatestListing;
    FirmwareUpdatePhase m_phase = FirmwareUpdatePhase::idle;
    bool m_runtimeIsLogging = false;
    bool m_runtimeLoggingTransitionInProgress = false;
    bool m_runtimeFirmwareOperationInProgress = false;

    QList<FirmwareCatalogService::FirmwareInfo> m_cachedFirmwareList;
    std::optional<ScannerFamily> m_loadedFamily;
    std::optional<QString> m_latestVersionRaw;
    std::optional<ActiveUpdateContext> m_activeContext;
    bool m_isNormalizingSelection = false;
    std::uint64_t m_catalogLoadGeneration = 0;

    // Before the scanner is told to enter update mode, losing it from USB ends the update
    // at once; the token cuts the device listing short.
    std::optional<std::uint64_t> m_watchedTargetGeneration;
    bool m_targetLostBeforeUpdateMode = false;
    std::unique_ptr<CancelToken> m_targetLostToken;
    // The wait for the flashed scanner, ended by its return, a failure or the model going.
    // Shared with the wait itself, which must see the cancel even after the model is gone.
    std::shared_ptr<CancelToken> m_reconnectWatch;
};

}  // namespace quorvel
