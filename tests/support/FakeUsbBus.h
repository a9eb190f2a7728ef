// A fake USB bus for the tests against scanner-sim: a sysfs tree with CDC-ACM ttys, and a
// device folder whose ttyACM* entries are links to the simulators' pseudo-terminals. Header
// only; its users link the scanner library and the simulator.
#pragma once

#include "scanner/transport/SerialDeviceDiscoveryService.h"

#include "ScannerSimulator.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace quorvel::testing {

class FakeUsbBus {
    using path = std::filesystem::path;

public:
    explicit FakeUsbBus(const path& base) : root(base / "sys"), devices(base / "dev")
    {
        std::filesystem::create_directories(root / "class" / "tty");
        std::filesystem::create_directories(devices);
    }
    // `product` as sysfs writes it: "1998" (TM-40) or "1999" (TM-50). The program under
    // test scans while this runs: the tty's entry, which makes the device visible, comes
    // last and whole (made under another name and renamed into place), after its link and
    // its USB device.
    void plug(const std::string& tty, const std::string& product, const std::string& serial, const std::string& ptyPath)
    {
        const path usb = root / "devices" / "usb1" / ("1-" + tty);
        const path interface = usb / ("1-" + tty + ":1.0");
        std::filesystem::create_directories(interface / "tty" / tty);
        std::ofstream(usb / "idVendor") << "1915\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        std::ofstream(usb / "serial") << serial << "\n";
        std::filesystem::create_symlink(ptyPath, devices / tty);
        const path entry = root / "class" / "tty" / tty;
        const path building = root / "class" / "tty" / ("." + tty + ".new");
        std::filesystem::create_directories(building);
        std::filesystem::create_directory_symlink(std::filesystem::relative(interface, entry), building / "device");
        std::filesystem::rename(building, entry);
    }
    void plug(const std::string& tty, sim::Family family, const std::string& serial, const std::string& ptyPath)
    {
        plug(tty, family == sim::Family::tm50 ? "1999" : "1998", serial, ptyPath);
    }
    // The same USB device on a new pseudo-terminal, as after an unplug and a replug.
    void replug(const std::string& tty, const std::string& ptyPath)
    {
        // Replaced in one step: the device stays listed meanwhile, so its link never lacks.
        const path building = devices / ("." + tty + ".new");
        std::filesystem::create_symlink(ptyPath, building);
        std::filesystem::rename(building, devices / tty);
    }
    // The device goes from the bus, as the kernel takes it away when its cable is pulled.
    // A simulator unplugged while its entry stays leaves a link to a pseudo-terminal that
    // another program (another test) may be given next, and the program tries it again at
    // every scan.
    void unplug(const std::string& tty)
    {
        std::filesystem::remove_all(root / "class" / "tty" / tty);
        std::filesystem::remove(devices / tty);
    }
    std::shared_ptr<SerialDeviceDiscoveryService> discovery() const
    {
        return std::make_shared<SerialDeviceDiscoveryService>(root, devices.string());
    }

    path root;
    path devices;
};

}  // namespace quorvel::testing
