// What the view-model tests against scanner-sim share: a fake USB bus whose ttys are the
// simulators' pseudo-terminals, dependencies that open a pty without modem lines, and
// waits for a task's end that keep the event loop running.
#pragma once

#include "ViewModelTestSupport.h"

#include "support/Await.h"

#include "ScannerSimulator.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <fstream>

namespace quorvel {

using testing::await;

// A sysfs tree with CDC-ACM ttys, and a device folder whose ttyACM* entries are links to
// the simulators' pseudo-terminals.
class FakeUsbBus {
    using path = std::filesystem::path;

public:
    explicit FakeUsbBus(const path& base) : root(base / "sys"), devices(base / "dev")
    {
        std::filesystem::create_directories(root / "class" / "tty");
        std::filesystem::create_directories(devices);
    }
    void plug(const std::string& tty, const std::string& product, const std::string& serial, const std::string& ptyPath)
    {
        const path usb = root / "devices" / "usb1" / ("1-" + tty);
        const path interface = usb / ("1-" + tty + ":1.0");
        std::filesystem::create_directories(interface / "tty" / tty);
        std::ofstream(usb / "idVendor") << "1915\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        std::ofstream(usb / "serial") << serial << "\n";
        const path link = root / "class" / "tty" / tty;
        std::filesystem::create_directories(link);
        std::filesystem::create_directory_symlink(std::filesystem::relative(interface, link), link / "device");
        std::filesystem::create_symlink(ptyPath, devices / tty);
    }
    // The same USB device on a new pseudo-terminal, as after an unplug and a replug.
    void replug(const std::string& tty, const std::string& ptyPath)
    {
        std::filesystem::remove(devices / tty);
        std::filesystem::create_symlink(ptyPath, devices / tty);
    }
    std::shared_ptr<SerialDeviceDiscoveryService> discovery() const
    {
        return std::make_shared<SerialDeviceDiscoveryService>(root, devices.string());
    }

    path root;
    path devices;
};

inline Dependencies offlineDependencies(const testing::TestWorld& world)
{
    Dependencies deps = world.dependencies();
    auto serial = std::make_shared<SerialClientFactory>();
    serial->options.controlsDTR = false;  // a pty has no modem lines
    deps.serialClients = serial;
    return deps;
}

inline sim::SimConfig simConfig(sim::Family family, std::uint8_t idByte = 0x0A)
{
    sim::SimConfig config;
    config.family = family;
    config.uniqueID[0] = idByte;
    return config;
}

}  // namespace quorvel
