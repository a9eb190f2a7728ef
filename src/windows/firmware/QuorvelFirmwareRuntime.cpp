/*
 * Adapts the application's QuorvelViewModel to the FirmwareRuntime interface the firmware window
 * uses. The constructor relays five of the view model's change signals as the runtime's own. Each
 * query and command then reads or calls through a guarded pointer, which Qt clears when the view
 * model is destroyed. So a caller that outlives the view model keeps getting empty lists, false or
 * -1, and its commands have no effect.
 */
#include "windows/firmware/QuorvelFirmwareRuntime.h"

namespace quorvel {

QuorvelFirmwareRuntime::QuorvelFirmwareRuntime(QuorvelViewModel& viewModel) : m_viewModel(&viewModel)
{
    // These are signal-to-signal connections, so each view model notification is re-emitted by
    // this runtime and listeners never connect to the view model directly; Qt drops them when
    // either object is destroyed.
    connect(&viewModel, &QuorvelViewModel::connectedScannerItemsChanged, this,
            &FirmwareRuntime::connectedScannerItemsChanged);
    connect(&viewModel, &QuorvelViewModel::dfuDevicesChanged, this, &FirmwareRuntime::dfuDevicesChanged);
    connect(&viewModel, &QuorvelViewModel::isLoggingChanged, this, &FirmwareRuntime::isLoggingChanged);
    connect(&viewModel, &QuorvelViewModel::isLoggingTransitionInProgressChanged, this,
            &FirmwareRuntime::isLoggingTransitionInProgressChanged);
    connect(&viewModel, &QuorvelViewModel::isFirmwareUpdateInProgressChanged, this,
            &FirmwareRuntime::isFirmwareUpdateInProgressChanged);
}

std::vector<ConnectedScannerItem> QuorvelFirmwareRuntime::connectedScannerItems() const
{
    return m_viewModel ? m_viewModel->connectedScannerItems() : std::vector<ConnectedScannerItem>{};
}

QList<DfuDeviceObservation> QuorvelFirmwareRuntime::dfuDevices() const
{
    return m_viewModel ? m_viewModel->dfuDevices() : QList<DfuDeviceObservation>{};
}

QList<DfuDeviceObservation> QuorvelFirmwareRuntime::dfuDevicesNotInLatestListing() const
{
    return m_viewModel ? m_viewModel->dfuDevicesNotInLatestListing() : QList<DfuDeviceObservation>{};
}

bool QuorvelFirmwareRuntime::isDfuDeviceConnected() const
{
    return m_viewModel && m_viewModel->isDfuDeviceConnected();
}

bool QuorvelFirmwareRuntime::isLogging() const
{
    return m_viewModel && m_viewModel->isLogging();
}

bool QuorvelFirmwareRuntime::isLoggingTransitionInProgress() const
{
    return m_viewModel && m_viewModel->isLoggingTransitionInProgress();
}

bool QuorvelFirmwareRuntime::isFirmwareUpdateInProgress() const
{
    return m_viewModel && m_viewModel->isFirmwareUpdateInProgress();
}

int QuorvelFirmwareRuntime::selectedScannerSlotID() const
{
    // -1 is the slot answered when there is no view model to ask.
    return m_viewModel ? m_viewModel->selectedScannerSlotID() : -1;
}

bool QuorvelFirmwareRuntime::isFirmwareUpdaterWindowOpen() const
{
    return m_viewModel && m_viewModel->isFirmwareUpdaterWindowOpen();
}

void QuorvelFirmwareRuntime::setFirmwareUpdaterWindowOpen(bool open)
{
    if (m_viewModel) m_viewModel->setIsFirmwareUpdaterWindowOpen(open);
}

bool QuorvelFirmwareRuntime::isDfuDiscoverySuspended() const
{
    return m_viewModel && m_viewModel->isDfuDiscoverySuspended();
}

void QuorvelFirmwareRuntime::setDfuDiscoverySuspended(bool suspended)
{
    if (m_viewModel) m_viewModel->setIsDfuDiscoverySuspended(suspended);
}

void QuorvelFirmwareRuntime::setPendingDfuRefresh(bool pending)
{
    if (m_viewModel) m_viewModel->setPendingDfuRefresh(pending);
}

void QuorvelFirmwareRuntime::requestDfuScan()
{
    if (m_viewModel) m_viewModel->requestDfuScan();
}

void QuorvelFirmwareRuntime::requestFreshDfuScan()
{
    if (m_viewModel) m_viewModel->requestFreshDfuScan();
}

void QuorvelFirmwareRuntime::handleDfuPresence(bool wasConnected, bool isConnected)
{
    if (m_viewModel) m_viewModel->handleDfuPresence(wasConnected, isConnected);
}

bool QuorvelFirmwareRuntime::beginFirmwareOperation(FirmwareOperation operation)
{
    // The operation is moved into the view model; with no view model it is discarded and false
    // comes back, so a caller must not assume the operation began.
    return m_viewModel && m_viewModel->beginFirmwareOperation(std::move(operation));
}

// The view model's own update-mode task is awaited and its result passed through unchanged.
QCoro::Task<bool> QuorvelFirmwareRuntime::enterUpdateMode(int slot)
{
    // The pointer is checked once, before awaiting.
    if (!m_viewModel) co_return false;
    co_return co_await m_viewModel->enterUpdateMode(slot);
}

}  // namespace quorvel
