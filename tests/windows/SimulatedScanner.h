// A real view model with one simulated scanner on a fake USB bus, whose tty is the
// simulator's pseudo-terminal. Shut down in order when the object goes.
#pragma once

#include "WindowTestSupport.h"

#include "ScannerSimulator.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QCoro/QCoroTask>

#include <fstream>

namespace quorvel::testing {

struct SimulatedScanner {
    using path = std::filesystem::path;
    WindowTestWorld world;
    sim::ScannerSimulator scanner;
    std::unique_ptr<QuorvelViewModel> vm;

    explicit SimulatedScanner(sim::Family family) : scanner(config(family))
    {
        const path sys = world.dir.path() / "sys";
        const path dev = world.dir.path() / "dev";
        const std::string product = family == sim::Family::tm40 ? "1998" : "1999";
        const path usb = sys / "devices" / "usb1" / "1-ttyACM0";
        const path interface = usb / "1-ttyACM0:1.0";
        std::filesystem::create_directories(interface / "tty" / "ttyACM0");
        std::filesystem::create_directories(sys / "class" / "tty" / "ttyACM0");
        std::filesystem::create_directories(dev);
        std::ofstream(usb / "idVendor") << "1915\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        std::ofstream(usb / "serial") << "SIM" << product << "\n";
        std::filesystem::create_directory_symlink(
            std::filesystem::relative(interface, sys / "class" / "tty" / "ttyACM0"),
            sys / "class" / "tty" / "ttyACM0" / "device");
        std::filesystem::create_symlink(scanner.plugIn(), dev / "ttyACM0");

        Dependencies deps = world.dependencies();
        deps.discovery = std::make_shared<SerialDeviceDiscoveryService>(sys, dev.string());
        auto serial = std::make_shared<SerialClientFactory>();
        serial->options.controlsDTR = false;  // a pty has no modem lines
        deps.serialClients = serial;
        vm = std::make_unique<QuorvelViewModel>(deps);
        vm->start();
    }
    ~SimulatedScanner()
    {
        bool done = false;
        [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
            co_await vm.shutdown();
            done = true;
        }(*vm, done);
        spinUntil([&] { return done; });
    }
    static sim::SimConfig config(sim::Family family)
    {
        sim::SimConfig config;
        config.family = family;
        return config;
    }
};

// Runs a task to its end with the event loop turning.
template <typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> result;
    [](QCoro::Task<T> task, std::optional<T>& result) -> QCoro::Task<> { result = co_await task; }(std::move(task),
                                                                                                   result);
    spinUntil([&] { return result.has_value(); }, 30000);
    return result.value_or(T{});
}

inline bool await(QCoro::Task<> task)
{
    bool done = false;
    [](QCoro::Task<> task, bool& done) -> QCoro::Task<> {
        co_await task;
        done = true;
    }(std::move(task), done);
    return spinUntil([&] { return done; }, 30000);
}

}  // namespace quorvel::testing
