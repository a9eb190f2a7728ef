// The few runtime operations the device configuration editor uses, behind one interface so
// the editor can be tested on a fake; the application passes the main view model's adapter.
#pragma once

#include "scanner/protocol/ScannerModel.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"
#include "viewmodel/ViewModelTypes.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel {

class DeviceConfigurationRuntime : public QObject {
    Q_OBJECT

public:
    using Octets = IPv4Octets;

    using QObject::QObject;
    ~DeviceConfigurationRuntime() override = default;

    virtual std::vector<ConnectedScannerItem> connectedScannerItems() const = 0;
    virtual int selectedScannerSlotID() const = 0;
    // Writes the shared selection and runs the runtime's own selection handling.
    virtual void setSelectedScannerSlotID(int slot) = 0;
    virtual bool isLogging() const = 0;
    virtual std::optional<ScannerConfigurationSnapshot> configurationSnapshot(int slot) const = 0;

    virtual QCoro::Task<ConfigurationCommandResult> setSampleRate(int slot, std::uint8_t rate, QString label) = 0;
    virtual QCoro::Task<ConfigurationCommandResult> setNetworkConfiguration(int slot, Octets address, Octets mask,
                                                                            std::uint16_t port) = 0;
    virtual QCoro::Task<ConfigurationCommandResult> applyTM50USBSetting(int slot, TM50USBSetting setting, QString label,
                                                                        bool save) = 0;
    virtual QCoro::Task<ConfigurationCommandResult> restoreFactoryDefaults(int slot) = 0;
    // Sent on the scanner's current command route; no acknowledgement wait.
    virtual void sendCommand(int slot, ScannerControlCommand command, QString label) = 0;

signals:
    void connectedScannerItemsChanged();
    void selectedScannerSlotIDChanged();
    void isLoggingChanged();
    // The selected scanner's connection, device information or status changed.
    void deviceStateChanged();
};

}  // namespace quorvel
