// What the operation tests share: quick timings for the waits they reach, and one
// simulated scanner on a pty behind a fake USB bus with a started view model that has
// heard its device information and status.
#pragma once

#include "SimulatorTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <type_traits>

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

template <typename>
struct TaskResult;
template <typename T>
struct TaskResult<QCoro::Task<T>> {
    using type = T;
};

// The view model's clock for deadlines, moved on by the test: an answer that is only slow
// on a busy machine is never taken for a lost one, and a lost one ends its wait at once.
class SteerableClock : public ViewModelClock {
public:
    std::chrono::steady_clock::time_point monotonicNow() const override
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_aheadMs.load());
    }
    void passEveryTimeLimit() { pass(std::chrono::hours(1)); }
    void pass(std::chrono::milliseconds duration) { m_aheadMs += duration.count(); }

private:
    std::atomic<std::int64_t> m_aheadMs{0};
};

// One simulated scanner on a pty behind a fake USB bus, and a started view model that
// has connected to it and heard its device information and status. An acknowledgement
// waits without a real-time limit (one only guards a hang); a test that loses one passes
// the limit with awaitLosing.
struct UsbScannerWorld {
    // `adjust` may change the dependencies before the view model is made.
    explicit UsbScannerWorld(const sim::SimConfig& config, const std::function<void(Dependencies&)>& adjust = {})
        : scanner(withTm50Model(config)), bus(world.dir.path())
    {
        const bool tm50 = config.family == sim::Family::tm50;
        bus.plug("ttyACM0", tm50 ? "1999" : "1998", "SIM", scanner.plugIn());
        Dependencies deps = operationsDependencies(world);
        deps.timing.tm40ConfigurationAckTimeout = 1min;
        deps.timing.tm50ConfigurationAckTimeout = 1min;
        deps.timing.saveSettingsAckTimeout = 1min;
        deps.clock = clock;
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
    // The result of the task `start` starts, where the scanner does not answer a command of
    // type `lost` in time (its faults drop or delay that acknowledgement): once it has
    // received that command, every time limit passes.
    template <typename Start>
    auto awaitLosing(std::uint16_t lost, Start start)
    {
        using T = typename TaskResult<std::invoke_result_t<Start>>::type;
        const std::size_t from = commandCount();
        std::optional<T> result;
        [](QCoro::Task<T> task, std::optional<T>& result) -> QCoro::Task<> { result = co_await task; }(start(), result);
        bool passed = false;
        EXPECT_TRUE(testing::spinUntil([&] {
            if (!passed && sent(commandsSince(from), lost)) {
                clock->passEveryTimeLimit();
                passed = true;
            }
            return result.has_value();
        })) << "the task did not end";
        EXPECT_TRUE(passed) << "the scanner never received command 0x" << std::hex << lost;
        return result.value_or(T{});
    }

    std::shared_ptr<SteerableClock> clock = std::make_shared<SteerableClock>();
    testing::TestWorld world;
    sim::ScannerSimulator scanner;
    FakeUsbBus bus;
    std::unique_ptr<QuorvelViewModel> vm;
    bool connected = false;
};

}  // namespace quorvel
