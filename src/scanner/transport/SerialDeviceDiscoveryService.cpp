#include "scanner/transport/SerialDeviceDiscoveryService.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// A sysfs attribute is small; anything larger than this is not one we want.
std::optional<std::string> readAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(512);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool isUsbSerialTty(const std::string& name) {
    return name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0;
}

bool isInside(const fs::path& path, const fs::path& root) {
    auto rootIt = root.begin();
    for (auto it = path.begin(); rootIt != root.end(); ++it, ++rootIt) {
        if (it == path.end() || *it != *rootIt) return false;
    }
    return true;
}

}  // namespace

SerialDeviceDiscoveryService::SerialDeviceDiscoveryService(fs::path sysfsRoot, std::string deviceDirectory)
    : sysfsRoot_(std::move(sysfsRoot)), deviceDirectory_(std::move(deviceDirectory)) {}

std::optional<int> SerialDeviceDiscoveryService::parseSysfsID(const std::string& text) {
    const std::string value = trim(text);
    if (value.empty() || value.size() > 4) return std::nullopt;
    int result = 0;
    for (char c : value) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        result = result * 16 + digit;
    }
    return result;
}

std::optional<std::string> SerialDeviceDiscoveryService::sanitizeSerialNumber(const std::string& raw) {
    const std::string value = trim(raw);
    if (value.empty() || value.size() > maximumSerialNumberLength) return std::nullopt;
    for (unsigned char c : value) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return value;
}

std::map<std::string, std::vector<SerialScannerDevice>> SerialDeviceDiscoveryService::groupByPath(
    const std::vector<SerialScannerDevice>& devices) {
    std::map<std::string, std::vector<SerialScannerDevice>> groups;
    for (const auto& device : devices) groups[device.calloutPath].push_back(device);
    return groups;
}

std::vector<SerialScannerDevice> SerialDeviceDiscoveryService::scan(std::span<const USBScannerProfile> profiles) const {
    std::vector<SerialScannerDevice> found;
    if (profiles.empty()) return found;
    std::error_code error;
    const fs::path root = fs::weakly_canonical(sysfsRoot_, error);
    if (error) return found;
    fs::directory_iterator ttys(root / "class" / "tty", error);
    if (error) return found;

    // Incremented with an error code: a tty that vanishes mid-scan must not throw.
    for (; ttys != fs::directory_iterator(); ttys.increment(error)) {
        if (error) break;
        const auto& entry = *ttys;
        const std::string name = entry.path().filename().string();
        if (!isUsbSerialTty(name)) continue;
        // The tty's device, then its parents, up to the USB device that carries the IDs.
        fs::path node = fs::canonical(entry.path() / "device", error);
        if (error) continue;
        std::optional<int> vendorID, productID;
        fs::path usbDevice;
        for (; isInside(node, root) && node != root; node = node.parent_path()) {
            if (fs::exists(node / "idVendor", error) && fs::exists(node / "idProduct", error)) {
                auto vendorText = readAttribute(node / "idVendor");
                auto productText = readAttribute(node / "idProduct");
                if (vendorText) vendorID = parseSysfsID(*vendorText);
                if (productText) productID = parseSysfsID(*productText);
                usbDevice = node;
                break;
            }
        }
        if (usbDevice.empty() || !vendorID || !productID) continue;  // not USB, or unreadable
        for (const auto& profile : profiles) {
            if (*vendorID != profile.vendorID || *productID != profile.productID) continue;
            std::optional<std::string> serialNumber;
            if (auto raw = readAttribute(usbDevice / "serial")) serialNumber = sanitizeSerialNumber(*raw);
            found.push_back(SerialScannerDevice{deviceDirectory_ + "/" + name, profile.family, profile.vendorID,
                                                profile.productID, serialNumber});
            break;
        }
    }

    std::vector<SerialScannerDevice> devices;
    for (auto& [path, group] : groupByPath(found)) devices.push_back(group.front());
    // groupByPath's map is already in ascending path order.
    return devices;
}

}  // namespace quorvel
