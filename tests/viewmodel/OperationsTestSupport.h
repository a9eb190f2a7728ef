// What the operation tests share: quick timings for the waits they reach, and one
// simulated scanner on a pty behind a fake USB bus with a started view model that has
// heard its device information and status.
#pragma once

#include "SimulatorTestSupport.h"

#include <chrono>
#include <functional>
#include <iostream>

namespace quorvel {

using namespace std::chrono_literals;

inline Dependencies operationsDependencies(const testing::TestWorld& world)
{
    Dependencies deps = offlineDependencies(world);
    // Long enough for an answer over a pty under a sanitizer, short enough for a lost one.
    deps.timing.tm40ConfigurationAckTimeout = 400ms;
    deps.timing.tm50ConfigurationAckTimeout = 400ms;
    deps.timing.saveSettingsAckTimeout = 400ms;
    deps.timing.saveStreamPause = 5ms;
    deps.timing.saveSettlePause = 5ms;
    deps.timing.statusAfterStreamChangeDelay = 10ms;
    deps.timing.pressureGridInterval = 10ms;
    deps.timing.discoveryInterval = 50ms;
    return deps;
}

// A TM-50 reports model byte 0 (or 255); the simulator's default is a TM-40's.
inline sim::SimConfig withTm50Model(sim::SimConfig config)
{
    if (config.family == sim::Family::tm50) config.model = 0;
    return config;
}

// One simulated scanner on a pty behind a fake USB bus, and a started view model that
// has connected to it and heard its device information and status.
struct UsbScannerWorld {
    // `adjust` may change the dependencies before the view model is made.
    explicit UsbScannerWorld(const sim::SimConfig& config, const std::function<void(Dependencies&)>& adjust = {})
        : scanner(withTm50Model(config)), bus(world.dir.path())
    {
        const bool tm50 = config.family == sim::Family::tm50;
        bus.plug("ttyACM0", tm50 ? "1999" : "1998", "SIM", scanner.plugIn());
        Dependencies deps = operationsDependencies(world);
        if (adjust) adjust(deps);
        deps.discovery = bus.discovery();
        vm = std::make_unique<QuorvelViewModel>(deps);
        vm->start();
        connected = testing::spinUntil([&] { return vm->latestDeviceInfo() && vm->latestDeviceStatus(); });
    }
    ~UsbScannerWorld()
    {
        if (::testing::Test::HasFailure()) std::cerr << world.console->messages().join('\n').toStdString() << std::endl;
        await(vm->shutdown());
    }

    std::vector<sim::Command> commandsSince(std::size_t from)
    {
        const auto all = scanner.snapshot().commands;
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    std::size_t commandCount() { return scanner.snapshot().commands.size(); }
    bool sent(const std::vector<sim::Command>& commands, std::uint16_t type)
    {
        return std::any_of(commands.begin(), commands.end(), [&](const sim::Command& c) { return c.type == type; });
    }
    // With every second acknowledgement dropped, sends probes until one is lost: the next
    // acknowledgement then goes out and the one after it is dropped.
    void dropEverySecondAckFromTheOneAfterNext()
    {
        sim::Faults faults;
        faults.dropAckEvery = 2;
        scanner.setFaults(faults);
        const auto probe = vm->session(0)->usbProtocolEndpoint->encodeSampleRate(1);
        for (int i = 0; i < 2; ++i)
            if (!await(QuorvelViewModelTestAccess::sendCommandAwaitingAck(
                    *vm, 0, probe->bytes, probe->acknowledgementID, QStringLiteral("PROBE"), 400, CommandRoute::usb,
                    {})))
                return;
        ADD_FAILURE() << "no acknowledgement was dropped";
    }

    testing::TestWorld world;
    sim::ScannerSimulator scanner;
    FakeUsbBus bus;
    std::unique_ptr<QuorvelViewModel> vm;
    bool connected = false;
};

}  // namespace quorvel
