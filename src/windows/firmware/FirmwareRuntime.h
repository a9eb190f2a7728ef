// What the firmware update window needs of the application's runtime, and nothing more:
// the lists and flags it mirrors, the DFU scan switches, the one firmware-operation slot
// and sending a scanner into its update mode. The application passes an adapter around
// QuorvelViewModel; the model's tests pass a fake.
#pragma once

#include "services/DfuDeviceObservation.h"
#include "viewmodel/ViewModelTypes.h"

#include <QList>
#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>
#include <vector>

namespace quorvel {

class FirmwareRuntime : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // An operation run inside the runtime's firmware-operation slot, on the main thread.
    using FirmwareOperation = std::function<QCoro::Task<>()>;

    virtual std::vector<ConnectedScannerItem> connectedScannerItems() const = 0;
    virtual QList<DfuDeviceObservation> dfuDevices() const = 0;
    // Those of dfuDevices that the latest listing, which was not whole, did not show: they
    // may have gone. Announced with dfuDevicesChanged.
    virtual QList<DfuDeviceObservation> dfuDevicesNotInLatestListing() const = 0;
    virtual bool isDfuDeviceConnected() const = 0;
    virtual bool isLogging() const = 0;
    virtual bool isLoggingTransitionInProgress() const = 0;
    virtual bool isFirmwareUpdateInProgress() const = 0;
    virtual int selectedScannerSlotID() const = 0;

    virtual bool isFirmwareUpdaterWindowOpen() const = 0;
    virtual void setFirmwareUpdaterWindowOpen(bool open) = 0;
    virtual bool isDfuDiscoverySuspended() const = 0;
    virtual void setDfuDiscoverySuspended(bool suspended) = 0;
    virtual void setPendingDfuRefresh(bool pending) = 0;

    virtual void requestDfuScan() = 0;
    // A scan begun after this call. The one in flight may have begun before what the window
    // has just seen, so its answer is not published.
    virtual void requestFreshDfuScan() = 0;
    virtual void handleDfuPresence(bool wasConnected, bool isConnected) = 0;
    // False, changing nothing, while another operation or any logging runs.
    virtual bool beginFirmwareOperation(FirmwareOperation operation) = 0;
    // True once the update-mode command went out on the scanner's USB port.
    virtual QCoro::Task<bool> enterUpdateMode(int slot) = 0;

signals:
    void connectedScannerItemsChanged();
    void dfuDevicesChanged();
    void isLoggingChanged();
    void isLoggingTransitionInProgressChanged();
    void isFirmwareUpdateInProgressChanged();
};

}  // namespace quorvel
