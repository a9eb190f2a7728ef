// A runtime for the firmware window's model: lists and flags set by the test, every hook
// call recorded, the firmware-operation slot run as the real one does.
#pragma once

#include "services/CancelToken.h"
#include "viewmodel/ViewModelDependencies.h"
#include "windows/firmware/FirmwareRuntime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::test {

class FakeFirmwareRuntime : public FirmwareRuntime {
public:
    std::vector<ConnectedScannerItem> items;
    QList<DfuDeviceObservation> devices;
    QList<DfuDeviceObservation> notInLatestListing;  // of devices
    bool logging = false;
    bool transition = false;
    bool operationRunning = false;
    int selected = -1;
    bool windowOpen = false;
    bool suspended = false;
    bool pendingRefresh = false;

    int dfuScanRequests = 0;
    std::vector<std::pair<bool, bool>> presenceCalls;
    std::vector<int> updateModeRequests;
    // What enterUpdateMode answers; the test may also change the world from here.
    std::function<bool(int slot)> onEnterUpdateMode = [](int) { return true; };
    // Whether DFU scans were suspended when the operation's flash was seen running.
    bool refuseOperations = false;

    void setItems(std::vector<ConnectedScannerItem> value)
    {
        items = std::move(value);
        emit connectedScannerItemsChanged();
    }
    void setDevices(QList<DfuDeviceObservation> value, QList<DfuDeviceObservation> notInLatest = {})
    {
        devices = std::move(value);
        notInLatestListing = std::move(notInLatest);
        emit dfuDevicesChanged();
    }
    void setLogging(bool value)
    {
        logging = value;
        emit isLoggingChanged();
    }
    void setOperationRunning(bool value)
    {
        operationRunning = value;
        emit isFirmwareUpdateInProgressChanged();
    }

    std::vector<ConnectedScannerItem> connectedScannerItems() const override { return items; }
    QList<DfuDeviceObservation> dfuDevices() const override { return devices; }
    QList<DfuDeviceObservation> dfuDevicesNotInLatestListing() const override { return notInLatestListing; }
    bool isDfuDeviceConnected() const override { return !devices.isEmpty(); }
    bool isLogging() const override { return logging; }
    bool isLoggingTransitionInProgress() const override { return transition; }
    bool isFirmwareUpdateInProgress() const override { return operationRunning; }
    int selectedScannerSlotID() const override { return selected; }
    bool isFirmwareUpdaterWindowOpen() const override { return windowOpen; }
    void setFirmwareUpdaterWindowOpen(bool open) override { windowOpen = open; }
    bool isDfuDiscoverySuspended() const override { return suspended; }
    void setDfuDiscoverySuspended(bool value) override { suspended = value; }
    void setPendingDfuRefresh(bool value) override { pendingRefresh = value; }
    void requestDfuScan() override
    {
        ++dfuScanRequests;
        if (suspended) pendingRefresh = true;
    }
    void requestFreshDfuScan() override { requestDfuScan(); }
    void handleDfuPresence(bool wasConnected, bool isConnected) override
    {
        presenceCalls.emplace_back(wasConnected, isConnected);
    }
    bool beginFirmwareOperation(FirmwareOperation operation) override
    {
        if (refuseOperations || operationRunning || logging || transition) return false;
        setOperationRunning(true);
        running = run(std::move(operation));
        return true;
    }
    QCoro::Task<bool> enterUpdateMode(int slot) override
    {
        updateModeRequests.push_back(slot);
        co_return onEnterUpdateMode(slot);
    }

private:
    QCoro::Task<> run(FirmwareOperation operation)
    {
        co_await operation();
        setOperationRunning(false);
    }
    std::optional<QCoro::Task<>> running;
};

// Answers every alert with a chosen button and keeps what was asked.
class ScriptedAlerts : public AlertPresenter {
public:
    int answer = 0;
    std::vector<AlertRequest> shown;
    QCoro::Task<int> present(AlertRequest request) override
    {
        shown.push_back(request);
        co_return answer;
    }
};

// Keeps every alert open until the test answers it, so the test decides what happens while
// the question is open.
class HeldAlerts : public AlertPresenter {
public:
    std::vector<AlertRequest> shown;
    bool isOpen() const { return m_gate != nullptr; }
    void answer(int button)
    {
        m_answer = button;
        if (m_gate) m_gate->cancel();
    }
    QCoro::Task<int> present(AlertRequest request) override
    {
        shown.push_back(std::move(request));
        const auto gate = std::make_shared<CancelToken>();
        m_gate = gate;
        co_await cancellableSleep(std::chrono::hours(1), gate.get());
        m_gate.reset();
        co_return m_answer;
    }

private:
    std::shared_ptr<CancelToken> m_gate;
    int m_answer = 1;
};

// A key of the USB form is also the row's USB key; a row keyed by its device form has the
// USB key `usbKey`, none when that is null.
inline ConnectedScannerItem scannerRow(int slot, ScannerFamily family, const char* version, std::uint64_t generation,
                                       bool usb = true, const char* key = "tm40:uid:0A1B",
                                       const char* usbKey = nullptr)
{
    ConnectedScannerItem item;
    item.slotID = slot;
    item.family = family;
    item.displayName = std::string(displayName(family)) + " S" + std::to_string(slot + 1);
    item.isUsbConnected = usb;
    item.usbConnectionGeneration = generation;
    item.supportsFirmwareUpdate = true;
    if (version) item.firmwareVersion = version;
    if (key) item.stableIdentityKey = key;
    if (key && std::string_view(key).find(":usb:") != std::string_view::npos)
        item.usbIdentityKey = key;
    else if (usbKey)
        item.usbIdentityKey = usbKey;
    return item;
}

}  // namespace quorvel::test
