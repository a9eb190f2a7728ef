// The firmware window's runtime interface on the application's QuorvelViewModel.
#pragma once

#include "viewmodel/QuorvelViewModel.h"
#include "windows/firmware/FirmwareRuntime.h"

#include <QPointer>

namespace quorvel {

// Forwards every call to the view model while it exists; once it is gone the answers are
// those of an idle runtime and the calls do nothing.
class QuorvelFirmwareRuntime : public FirmwareRuntime {
    Q_OBJECT
public:
    explicit QuorvelFirmwareRuntime(QuorvelViewModel& viewModel);

    std::vector<ConnectedScannerItem> connectedScannerItems() const override;
    QList<DfuDeviceObservation> dfuDevices() const override;
    QList<DfuDeviceObservation> dfuDevicesNotInLatestListing() const override;
    bool isDfuDeviceConnected() const override;
    bool isLogging() const override;
    bool isLoggingTransitionInProgress() const override;
    bool isFirmwareUpdateInProgress() const override;
    int selectedScannerSlotID() const override;

    bool isFirmwareUpdaterWindowOpen() const override;
    void setFirmwareUpdaterWindowOpen(bool open) override;
    bool isDfuDiscoverySuspended() const override;
    void setDfuDiscoverySuspended(bool suspended) override;
    void setPendingDfuRefresh(bool pending) override;

    void requestDfuScan() override;
    void requestFreshDfuScan() override;
    void handleDfuPresence(bool wasConnected, bool isConnected) override;
    bool beginFirmwareOperation(FirmwareOperation operation) override;
    QCoro::Task<bool> enterUpdateMode(int slot) override;

private:
    QPointer<QuorvelViewModel> m_viewModel;
};

}  // namespace quorvel
