// The editor behind the "Configure Device" window: mirrors the configuration of the scanner
// selected in the runtime, keeps the user's unsaved edits apart by a dirty flag per field,
// and applies them only when the user presses "Set". Main thread only; no widgets.
#pragma once

#include "windows/configure_device/DeviceConfigurationRuntime.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

class DeviceConfigurationViewModel : public QObject {
    Q_OBJECT

public:
    enum class StatusTone { info, success, error };
    using Options = std::vector<ScannerSettingOption>;
    using Octets = DeviceConfigurationRuntime::Octets;

    // The local address lines; the window's "Refresh" asks again.
    using AddressLister = std::function<QStringList()>;

    explicit DeviceConfigurationViewModel(std::shared_ptr<DeviceConfigurationRuntime> runtime,
                                          AddressLister listAddresses = {}, QObject* parent = nullptr);
    ~DeviceConfigurationViewModel() override;

    // The four option tables; each option's value is its row.
    static const Options& sampleRates();
    static const ScannerSettingOption& defaultSampleRate();
    const Options& canPressureRates() const { return m_canPressureRates; }
    const Options& canBitrates() const { return m_canBitrates; }
    const Options& canSamplePoints() const { return m_canSamplePoints; }

    // Published state; every change emits changed().
    const std::vector<ConnectedScannerItem>& connectedScanners() const { return m_connectedScanners; }
    int selectedScannerSlotID() const { return m_selectedScannerSlotID; }
    const ScannerSettingOption& selectedSampleRate() const { return m_selectedSampleRate; }
    const QString& ipAddress() const { return m_ipAddress; }
    const QString& subnetMask() const { return m_subnetMask; }
    const QString& port() const { return m_port; }
    const ScannerSettingOption& selectedCANPressureRate() const { return m_selectedCANPressureRate; }
    const ScannerSettingOption& selectedCANBitrate() const { return m_selectedCANBitrate; }
    const ScannerSettingOption& selectedCANSamplePoint() const { return m_selectedCANSamplePoint; }
    bool canAutostart() const { return m_canAutostart; }
    const QString& canPressureBaseID() const { return m_canPressureBaseID; }
    const QString& canStatusID() const { return m_canStatusID; }
    const QString& canCommandRequestID() const { return m_canCommandRequestID; }
    const QStringList& localIpAddresses() const { return m_localIpAddresses; }
    bool isBusy() const { return m_isBusy; }
    bool isLogging() const { return m_isLogging; }
    bool isSelectedScannerUsbConnected() const { return m_isSelectedScannerUsbConnected; }
    bool isSelectedScannerTcpConnected() const { return m_isSelectedScannerTcpConnected; }
    std::optional<ScannerFamily> selectedScannerFamily() const { return m_selectedScannerFamily; }
    bool supportsNetworkConfiguration() const { return m_supportsNetworkConfiguration; }
    bool calibrationModeActive() const { return m_calibrationModeActive; }
    std::optional<bool> boardCalibrationValid() const { return m_boardCalibrationValid; }
    const QString& sampleRateStatusMessage() const { return m_sampleRateStatus.message; }
    StatusTone sampleRateStatusTone() const { return m_sampleRateStatus.tone; }
    const QString& networkStatusMessage() const { return m_networkStatus.message; }
    StatusTone networkStatusTone() const { return m_networkStatus.tone; }
    const QString& tm50StatusMessage() const { return m_tm50Status.message; }
    StatusTone tm50StatusTone() const { return m_tm50Status.tone; }
    const QString& resetStatusMessage() const { return m_resetStatus.message; }
    StatusTone resetStatusTone() const { return m_resetStatus.tone; }

    // Written by the window.
    void setSelectedScannerSlotID(int slot);
    void setSelectedSampleRate(const ScannerSettingOption& option);
    void setIpAddress(const QString& text);
    void setSubnetMask(const QString& text);
    void setPort(const QString& text);
    void setSelectedCANPressureRate(const ScannerSettingOption& option);
    void setSelectedCANBitrate(const ScannerSettingOption& option);
    void setSelectedCANSamplePoint(const ScannerSettingOption& option);
    void setCanAutostart(bool on);
    void setCanPressureBaseID(const QString& text);
    void setCanStatusID(const QString& text);
    void setCanCommandRequestID(const QString& text);
    void refreshLocalIpAddresses();

    // Dirty flags: a field the user changed and has not applied yet ignores what the
    // scanner reports.
    bool isSampleRateDirty() const { return m_dirty.sampleRate; }
    bool isIpAddressDirty() const { return m_dirty.ipAddress; }
    bool isSubnetMaskDirty() const { return m_dirty.subnetMask; }
    bool isPortDirty() const { return m_dirty.port; }
    bool isCANPressureRateDirty() const { return m_dirty.canPressureRate; }
    bool isCANBitrateDirty() const { return m_dirty.canBitrate; }
    bool isCANSamplePointDirty() const { return m_dirty.canSamplePoint; }
    bool isCANAutostartDirty() const { return m_dirty.canAutostart; }
    bool isCANPressureBaseIDDirty() const { return m_dirty.canPressureBaseID; }
    bool isCANStatusIDDirty() const { return m_dirty.canStatusID; }
    bool isCANCommandRequestIDDirty() const { return m_dirty.canCommandRequestID; }
    bool isAnyFieldDirty() const;

    // Predicates, evaluated on every read.
    bool isTM50Selected() const { return m_selectedScannerFamily == ScannerFamily::tm50; }
    bool canApplySettings() const;
    bool canApplyNetworkSettings() const;
    bool canExitCalibrationMode() const;

    // Apply actions. Each does nothing when its guard fails; the returned task ends once
    // the result is handled (the window does not wait for it, tests do).
    QCoro::Task<> applySampleRate();
    QCoro::Task<> applyNetworkParameters();
    QCoro::Task<> applyCANPressureRate();
    QCoro::Task<> applyCANBitrate();
    QCoro::Task<> applyCANSamplePoint();
    QCoro::Task<> applyCANAutostart();
    QCoro::Task<> applyCANPressureBaseID(QString text, std::uint16_t maximum, QString label);
    QCoro::Task<> applyCANStatusID(QString text, std::uint16_t maximum, QString label);
    QCoro::Task<> applyCANCommandRequestID(QString text, std::uint16_t maximum, QString label);
    QCoro::Task<> exitCalibrationMode();
    QCoro::Task<> resetToFactoryDefaults();

    // Trimmed, a leading "0x"/"0X" dropped, upper case.
    static QString normalizeCANIDText(const QString& text);
    // Four dotted decimal octets 0..255 (digits, optional "+", leading zeros allowed).
    static std::optional<Octets> parseIPv4Octets(const QString& text);
    // A hexadecimal identifier of at most 16 bits, not above the maximum.
    static std::optional<std::uint16_t> parseCANID(const QString& text, std::uint16_t maximum);
    // Decimal 0..65535 with an optional "+"; the text is not trimmed.
    static std::optional<std::uint16_t> parsePort(const QString& text);

signals:
    void changed();

private:
    struct StatusLine {
        QString message;
        StatusTone tone = StatusTone::info;
    };
    struct DirtyFlags {
        bool sampleRate = false;
        bool ipAddress = false;
        bool subnetMask = false;
        bool port = false;
        bool canPressureRate = false;
        bool canBitrate = false;
        bool canSamplePoint = false;
        bool canAutostart = false;
        bool canPressureBaseID = false;
        bool canStatusID = false;
        bool canCommandRequestID = false;
    };
    // What an action applied, to whom; the result is handled for that scanner.
    struct ActionTarget {
        int slot = -1;
    };

    // Stores a changed value; a change the user made marks the field dirty.
    template <typename T>
    void setTracked(T& field, bool& dirty, const T& value);
    void setCANIDText(QString& field, bool& dirty, const QString& value);
    void setBusy(bool busy);
    void setStatus(StatusLine& line, const QString& message, StatusTone tone);
    void setLogging(bool logging);

    void selectionDidChange(int previous);
    void ensureValidSelection();
    void handleConnectedScannersChange();
    void handleRuntimeSelectionChange();
    void handleLoggingChange();
    void handleDeviceStateChange();
    void resyncOnConnectionEdge();

    void syncFromRuntime(bool resetEdits);
    void applyRuntimeSnapshot(bool force, const ScannerConfigurationSnapshot& snapshot);
    void applyCANDefaults();
    void applyFactoryDefaultsLocally();
    void clearDirtyFlags();
    void clearDirtyFlag(TM50USBSetting::Kind kind);
    void clearStatusMessages();

    // Whether the result of an action may touch the fields on screen: the scanner it was
    // applied to must still be the one selected.
    bool isStillSelected(const ActionTarget& target) const;
    // A result line for the scanner the action was applied to: named when another one is
    // selected by now.
    QString resultText(const ActionTarget& target, const QString& text) const;
    ActionTarget currentTarget() const;
    QCoro::Task<> applyTM50Setting(TM50USBSetting setting, QString commandLabel, QString successText, bool save);
    QCoro::Task<> applyCANOption(TM50USBSetting::Kind kind, const ScannerSettingOption& option, const QString& command,
                                 const QString& name);
    QCoro::Task<> applyCANIdentifier(QString text, std::uint16_t maximum, QString label, TM50USBSetting::Kind kind);
    bool canApplyTM50Settings() const;

    std::shared_ptr<DeviceConfigurationRuntime> m_runtime;
    AddressLister m_listAddresses;
    Options m_canPressureRates;
    Options m_canBitrates;
    Options m_canSamplePoints;

    std::vector<ConnectedScannerItem> m_connectedScanners;
    int m_selectedScannerSlotID = -1;
    ScannerSettingOption m_selectedSampleRate;
    QString m_ipAddress;
    QString m_subnetMask;
    QString m_port;
    ScannerSettingOption m_selectedCANPressureRate;
    ScannerSettingOption m_selectedCANBitrate;
    ScannerSettingOption m_selectedCANSamplePoint;
    bool m_canAutostart = true;
    QString m_canPressureBaseID;
    QString m_canStatusID;
    QString m_canCommandRequestID;
    QStringList m_localIpAddresses;
    bool m_isBusy = false;
    bool m_isLogging = false;
    bool m_isSelectedScannerUsbConnected = false;
    bool m_isSelectedScannerTcpConnected = false;
    std::optional<ScannerFamily> m_selectedScannerFamily;
    bool m_supportsNetworkConfiguration = false;
    bool m_calibrationModeActive = false;
    std::optional<bool> m_boardCalibrationValid;
    StatusLine m_sampleRateStatus;
    StatusLine m_networkStatus;
    StatusLine m_tm50Status;
    StatusLine m_resetStatus;

    bool m_isApplyingRuntimeSnapshot = false;
    DirtyFlags m_dirty;
    bool m_lastSelectedWasConnected = false;
};

}  // namespace quorvel
