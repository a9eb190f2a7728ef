/*
 * Adapts QuorvelViewModel to the DeviceConfigurationRuntime interface: each query and command
 * forwards to the view model, which is held through a QPointer. The constructor relays the model's
 * change signals as the runtime's own signals. Once the view model is destroyed, queries return
 * empty values: no scanners, slot -1, not logging and no snapshot. Commands then return noResponse
 * without waiting, and selection changes or fire-and-forget commands are dropped.
 */
#include "windows/configure_device/QuorvelDeviceConfigurationRuntime.h"

#include "viewmodel/QuorvelViewModel.h"

namespace quorvel {

QuorvelDeviceConfigurationRuntime::QuorvelDeviceConfigurationRuntime(QuorvelViewModel& viewModel)
    : m_viewModel(&viewModel)
{
    using VM = QuorvelViewModel;
    using Me = QuorvelDeviceConfigurationRuntime;
    connect(&viewModel, &VM::connectedScannerItemsChanged, this, &Me::connectedScannerItemsChanged);
    connect(&viewModel, &VM::selectedScannerSlotIDChanged, this, &Me::selectedScannerSlotIDChanged);
    // A log that is starting counts as running: what it writes must not change meanwhile.
    connect(&viewModel, &VM::isLoggingChanged, this, &Me::isLoggingChanged);
    // Either flag changing emits isLoggingChanged, so listeners re-read isLogging, which answers
    // from isLogActive.
    connect(&viewModel, &VM::isLoggingTransitionInProgressChanged, this, &Me::isLoggingChanged);
    // The four signals for USB connection, TCP connection, device info and device status all
    // collapse into the one deviceStateChanged. The braced list needs all four to have the same
    // member-pointer type, so they share one signature.
    for (auto signal : {&VM::isConnectedChanged, &VM::isTcpConnectedChanged, &VM::latestDeviceInfoChanged,
                        &VM::latestDeviceStatusChanged})
        connect(&viewModel, signal, this, &Me::deviceStateChanged);
}

std::vector<ConnectedScannerItem> QuorvelDeviceConfigurationRuntime::connectedScannerItems() const
{
    // The list is returned by value: an empty vector when the model is gone, otherwise the model's
    // current list.
    return m_viewModel ? m_viewModel->connectedScannerItems() : std::vector<ConnectedScannerItem>{};
}

int QuorvelDeviceConfigurationRuntime::selectedScannerSlotID() const
{
    // -1 stands for no selection, the same value the configuration view model starts its selected
    // slot with.
    return m_viewModel ? m_viewModel->selectedScannerSlotID() : -1;
}

void QuorvelDeviceConfigurationRuntime::setSelectedScannerSlotID(int slot)
{
    // Without a model the request is dropped and no selectedScannerSlotIDChanged follows.
    if (m_viewModel) m_viewModel->setSelectedScannerSlotID(slot);
}

bool QuorvelDeviceConfigurationRuntime::isLogging() const
{
    return m_viewModel && m_viewModel->isLogActive();
}

std::optional<ScannerConfigurationSnapshot> QuorvelDeviceConfigurationRuntime::configurationSnapshot(int slot) const
{
    if (!m_viewModel) return std::nullopt;
    return m_viewModel->configurationSnapshot(slot);
}

QCoro::Task<ConfigurationCommandResult> QuorvelDeviceConfigurationRuntime::setSampleRate(int slot, std::uint8_t rate,
                                                                                         QString label)
{
    // A missing model reports noResponse, as if the scanner never answered, and the task completes
    // without suspending.
    if (!m_viewModel) co_return ConfigurationCommandResult::noResponse;
    // The pointer is checked once before the await; the awaited task belongs to the model.
    co_return co_await m_viewModel->setSampleRate(slot, rate, label);
}

QCoro::Task<ConfigurationCommandResult> QuorvelDeviceConfigurationRuntime::setNetworkConfiguration(int slot,
                                                                                                   Octets address,
                                                                                                   Octets mask,
                                                                                                   std::uint16_t port)
{
    if (!m_viewModel) co_return ConfigurationCommandResult::noResponse;
    co_return co_await m_viewModel->setNetworkConfiguration(slot, address, mask, port);
}

QCoro::Task<ConfigurationCommandResult> QuorvelDeviceConfigurationRuntime::applyTM50USBSetting(int slot,
                                                                                               TM50USBSetting setting,
                                                                                               QString label, bool save)
{
    if (!m_viewModel) co_return ConfigurationCommandResult::noResponse;
    co_return co_await m_viewModel->applyTM50USBSetting(slot, setting, label, save);
}

QCoro::Task<ConfigurationCommandResult> QuorvelDeviceConfigurationRuntime::restoreFactoryDefaults(int slot)
{
    if (!m_viewModel) co_return ConfigurationCommandResult::noResponse;
    co_return co_await m_viewModel->restoreFactoryDefaults(slot);
}

void QuorvelDeviceConfigurationRuntime::sendCommand(int slot, ScannerControlCommand command, QString label)
{
    // Fire-and-forget: there is no result to report, so a missing model leaves no trace.
    if (m_viewModel) m_viewModel->sendCommand(slot, command, label);
}

}  // namespace quorvel
