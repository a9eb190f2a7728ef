// The device configuration editor's runtime on the application's view model.
#pragma once

#include "windows/configure_device/DeviceConfigurationRuntime.h"

#include <QPointer>

namespace quorvel {

// Only the name is needed here: the member is a QPointer and the constructor takes a reference.
class QuorvelViewModel;

// Implements every query and command by forwarding to the view model; the signals come from relays
// set up in the constructor.
class QuorvelDeviceConfigurationRuntime : public DeviceConfigurationRuntime {
    Q_OBJECT

public:
    // The model must exist at construction. Afterwards the QPointer turns null when the model is
    // destroyed, and the relayed connections end with it.
    explicit QuorvelDeviceConfigurationRuntime(QuorvelViewModel& viewModel);

    std::vector<ConnectedScannerItem> connectedScannerItems() const override;
    int selectedScannerSlotID() const override;
    void setSelectedScannerSlotID(int slot) override;
    bool isLogging() const override;
    std::optional<ScannerConfigurationSnapshot> configurationSnapshot(int slot) const override;
    QCoro::Task<ConfigurationCommandResult> setSampleRate(int slot, std::uint8_t rate, QString label) override;
    QCoro::Task<ConfigurationCommandResult> setNetworkConfiguration(int slot, Octets address, Octets mask,
                                                                    std::uint16_t port) override;
    QCoro::Task<ConfigurationCommandResult> applyTM50USBSetting(int slot, TM50USBSetting setting, QString label,
                                                                bool save) override;
    QCoro::Task<ConfigurationCommandResult> restoreFactoryDefaults(int slot) override;
    void sendCommand(int slot, ScannerControlCommand command, QString label) override;

private:
    // The view model goes away at quit; whatever is still asked then is refused.
    QPointer<QuorvelViewModel> m_viewModel;
};

}  // namespace quorvel
