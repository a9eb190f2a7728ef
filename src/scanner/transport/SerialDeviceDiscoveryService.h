// Lists the scanners plugged in over USB: each USB serial tty (ttyACM*, ttyUSB*) whose USB
// device carries the vendor and product ID of a scanner family. Reads sysfs, under a root
// that tests replace with a tree of their own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scanner/protocol/ScannerModel.h"

namespace quorvel {

class SerialDeviceDiscoveryService {
public:
    // `sysfsRoot` holds class/tty/<name>/device links as /sys does; `deviceDirectory` is
    // where the nodes are opened.
    // (A test can also point `deviceDirectory` at a folder of ttyACM* links to pseudo-
    // terminals, or derive and replace scan.)
    explicit SerialDeviceDiscoveryService(std::filesystem::path sysfsRoot = "/sys",
                                          std::string deviceDirectory = "/dev");
    virtual ~SerialDeviceDiscoveryService() = default;

    // One device per path, sorted by path as text. Never fails: anything unreadable only
    // makes the list shorter. Reads only constant state: scans may run on any thread.
    virtual std::vector<SerialScannerDevice> scan(std::span<const USBScannerProfile> profiles) const;

    // A USB ID as sysfs writes it: hexadecimal digits ("1915"), surrounding white space
    // allowed; nothing for anything else or a value above 0xFFFF.
    static std::optional<int> parseSysfsID(const std::string& text);
    // The serial number as the device reported it, kept only when it is printable ASCII of
    // at most maximumSerialNumberLength characters after trimming; it reaches identity
    // keys, console lines and the CSV header.
    static std::optional<std::string> sanitizeSerialNumber(const std::string& raw);
    static constexpr std::size_t maximumSerialNumberLength = 64;

    static std::map<std::string, std::vector<SerialScannerDevice>> groupByPath(
        const std::vector<SerialScannerDevice>& devices);

private:
    std::filesystem::path m_sysfsRoot;
    std::string m_deviceDirectory;
};

}  // namespace quorvel
