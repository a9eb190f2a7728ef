// What the connection tests share: a device's path on the fake USB bus, one discovery scan
// run to its end, and dependencies with short waits.
#pragma once

#include "SimulatorTestSupport.h"

namespace quorvel {

inline QString devicePath(const FakeUsbBus& bus, const std::string& tty)
{
    return QString::fromStdString((bus.devices / tty).string());
}

// One discovery scan, run to its end.
inline void scanOnce(QuorvelViewModel& vm)
{
    QuorvelViewModelTestAccess::requestDiscoveryScan(vm);
    ASSERT_TRUE(testing::spinUntil([&] { return !QuorvelViewModelTestAccess::isDiscoveryScanInFlight(vm); }));
}

// Scans until the model is connected over USB and has heard the device's information. An
// open that a busy machine holds past a test's short open limit fails; the next scan tries
// again, as the application's own next scan would.
inline bool connectByScanning(QuorvelViewModel& vm)
{
    return testing::spinUntil([&] {
        if (!vm.isConnectInProgress() && !vm.isUsbConnected()) scanOnce(vm);
        return vm.isUsbConnected() && vm.latestDeviceInfo().has_value();
    });
}

// The end of a test: every session closed, and no firmware check left waiting for its
// catalogue. A check still suspended when the test binary exits is never resumed, and
// its frame shows up as a leak.
inline void closeAndSettle(QuorvelViewModel& vm)
{
    await(QuorvelViewModelTestAccess::disconnectAllSessions(vm, false));
    ASSERT_TRUE(testing::spinUntil([&] { return !QuorvelViewModelTestAccess::isFirmwareCheckRunning(vm); }));
}

inline Dependencies manualScanDependencies(const testing::TestWorld& world, const FakeUsbBus& bus)
{
    Dependencies deps = offlineDependencies(world);
    deps.discovery = bus.discovery();
    deps.timing.usbStreamResumeDelay = std::chrono::milliseconds(20);
    deps.timing.usbOpenRetryDelay = std::chrono::milliseconds(50);
    deps.timing.dfuEntryStopStreamDelay = std::chrono::milliseconds(30);
    deps.timing.dfuEntrySettleDelay = std::chrono::milliseconds(30);
    return deps;
}

}  // namespace quorvel
