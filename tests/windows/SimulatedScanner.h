// A real view model with one simulated scanner on a fake USB bus, whose tty is the
// simulator's pseudo-terminal. Shut down in order when the object goes.
#pragma once

#include "support/Await.h"
#include "support/TestWorld.h"
#include "support/WidgetApplication.h"

#include "ScannerSimulator.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QCoro/QCoroTask>

#include <fstream>

namespace quorvel::testing {

// Construction order matters: members are built in declaration order, so the world exists before
// the simulator and view model. After the destructor body has awaited shutdown, they are destroyed
// in reverse: first the view model, then the simulator, then the world.
struct SimulatedScanner {
    using path = std::filesystem::path;
    TestWorld world;
    sim::ScannerSimulator scanner;
    std::unique_ptr<QuorvelViewModel> vm;

    explicit SimulatedScanner(sim::Family family) : scanner(config(family))
    {
        const path sys = world.dir.path() / "sys";
        const path dev = world.dir.path() / "dev";
        // The family decides the USB product ID written below, and the serial number is "SIM"
        // followed by that ID.
        const std::string product = family == sim::Family::tm40 ? "1998" : "1999";
        const path usb = sys / "devices" / "usb1" / "1-ttyACM0";
        const path interface = usb / "1-ttyACM0:1.0";
        std::filesystem::create_directories(interface / "tty" / "ttyACM0");
        std::filesystem::create_directories(sys / "class" / "tty" / "ttyACM0");
        std::filesystem::create_directories(dev);
        std::ofstream(usb / "idVendor") << "1915\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        std::ofstream(usb / "serial") << "SIM" << product << "\n";
        // The class entry's device link points to the interface folder by a relative path, the way
        // a real sysfs tree links it.
        std::filesystem::create_directory_symlink(
            std::filesystem::relative(interface, sys / "class" / "tty" / "ttyACM0"),
            sys / "class" / "tty" / "ttyACM0" / "device");
        // The device node is a link to the path that plugIn returns, so opening /dev/ttyACM0 in
        // the fake tree opens the simulator's end.
        std::filesystem::create_symlink(scanner.plugIn(), dev / "ttyACM0");

        Dependencies deps = world.dependencies();
        // Discovery reads this fake sys and dev tree instead of the one the world supplies.
        deps.discovery = std::make_shared<SerialDeviceDiscoveryService>(sys, dev.string());
        auto serial = std::make_shared<SerialClientFactory>();
        serial->options.controlsDTR = false;  // a pty has no modem lines
        deps.serialClients = serial;
        vm = std::make_unique<QuorvelViewModel>(deps);
        vm->start();
    }
    // Shutdown is awaited in the destructor body, before any member is destroyed, so the view
    // model has stopped using the port before the simulator goes.
    ~SimulatedScanner() { await(vm->shutdown()); }
    static sim::SimConfig config(sim::Family family)
    {
        sim::SimConfig config;
        config.family = family;
        return config;
    }
};

}  // namespace quorvel::testing
