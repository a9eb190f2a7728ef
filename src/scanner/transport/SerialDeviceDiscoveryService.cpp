#include "scanner/transport/SerialDeviceDiscoveryService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text)
{
    const auto isSpace = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// A sysfs attribute is small; anything larger than this is not one we want. Nothing when
// it cannot be opened; `error` then holds errno, so a caller can tell "not here" (ENOENT,
// ENOTDIR) from "here but unreadable". Read with plain system calls: a scan reads a few
// of these for every USB tty, once a second.
// A relative `file` is looked up from the folder `directory` refers to.
std::optional<std::string> readAttribute(const std::string& file, int* error = nullptr, int directory = AT_FDCWD)
{
    const int fd = ::openat(directory, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    std::string text(512, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const std::size_t wanted = text.size() - length;
        const ssize_t got = ::read(fd, text.data() + length, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
        // sysfs hands an attribute over in one read: a short read is its end.
        if (static_cast<std::size_t>(got) < wanted) break;
    }
    ::close(fd);
    text.resize(length);
    return text;
}

bool isMissing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The folder `link` leads to, opened, with its path with every symbolic link resolved as
// fs::canonical gives it, but in two system calls whatever its depth: the kernel resolves
// the open and names what it opened. The folder's attributes and its parents' are then
// opened relative to it, so the kernel does not walk the whole path again for each.
struct ResolvedFolder {
    fs::path path;
    int fd = -1;  // -1: reach it by its path
    ResolvedFolder() = default;
    ResolvedFolder(const ResolvedFolder&) = delete;
    ResolvedFolder& operator=(const ResolvedFolder&) = delete;
    ~ResolvedFolder()
    {
        if (fd >= 0) ::close(fd);
    }
};

bool resolveFolder(const fs::path& link, ResolvedFolder& folder)
{
    folder.fd = ::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd >= 0) {
        char target[4096];
        const std::string self = "/proc/self/fd/" + std::to_string(folder.fd);
        const ssize_t length = ::readlink(self.c_str(), target, sizeof target);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof target && target[0] == '/') {
            std::string resolved(target, static_cast<std::size_t>(length));
            // Removed while we looked: fs::canonical would fail on it, and so does this.
            if (resolved.ends_with(" (deleted)")) return false;
            folder.path = std::move(resolved);
            return true;
        }
        ::close(folder.fd);
        folder.fd = -1;
    }
    std::error_code error;  // not a folder, or no /proc: the long way, by path
    folder.path = fs::canonical(link, error);
    return !error;
}

bool isUsbSerialTty(const std::string& name)
{
    return name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0;
}

bool isInside(const fs::path& path, const fs::path& root)
{
    auto rootIt = root.begin();
    for (auto it = path.begin(); rootIt != root.end(); ++it, ++rootIt) {
        if (it == path.end() || *it != *rootIt) return false;
    }
    return true;
}

}  // namespace

SerialDeviceDiscoveryService::SerialDeviceDiscoveryService(fs::path sysfsRoot, std::string deviceDirectory)
    : m_sysfsRoot(std::move(sysfsRoot)), m_deviceDirectory(std::move(deviceDirectory))
{
}

std::optional<int> SerialDeviceDiscoveryService::parseSysfsID(const std::string& text)
{
    const std::string value = trim(text);
    if (value.empty() || value.size() > 4) return std::nullopt;
    int result = 0;
    for (char c : value) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        result = result * 16 + digit;
    }
    return result;
}

std::optional<std::string> SerialDeviceDiscoveryService::sanitizeSerialNumber(const std::string& raw)
{
    const std::string value = trim(raw);
    if (value.empty() || value.size() > maximumSerialNumberLength) return std::nullopt;
    for (unsigned char c : value) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return value;
}

std::map<std::string, std::vector<SerialScannerDevice>> SerialDeviceDiscoveryService::groupByPath(
    const std::vector<SerialScannerDevice>& devices)
{
    std::map<std::string, std::vector<SerialScannerDevice>> groups;
    for (const auto& device : devices)
        groups[device.calloutPath].push_back(device);
    return groups;
}

std::vector<SerialScannerDevice> SerialDeviceDiscoveryService::scan(std::span<const USBScannerProfile> profiles) const
{
    std::vector<SerialScannerDevice> found;
    if (profiles.empty()) return found;
    std::error_code error;
    const fs::path root = fs::weakly_canonical(m_sysfsRoot, error);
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
        ResolvedFolder device;
        if (!resolveFolder(entry.path() / "device", device)) continue;
        // -1: not read, or not a USB ID.
        int vendorID = -1, productID = -1;
        fs::path usbDevice;
        std::string up;  // from the device's folder to node's
        for (fs::path node = device.path; isInside(node, root) && node != root;
             node = node.parent_path(), up += "../") {
            const std::string directory = device.fd >= 0 ? up : node.native() + '/';
            // The first folder holding both IDs carries them.
            int vendorError = 0;
            const auto vendorText = readAttribute(directory + "idVendor", &vendorError, device.fd);
            if (!vendorText && isMissing(vendorError)) continue;
            if (vendorText) vendorID = parseSysfsID(*vendorText).value_or(-1);
            const bool wanted = std::any_of(profiles.begin(), profiles.end(),
                                            [&](const auto& profile) { return profile.vendorID == vendorID; });
            if (vendorText && !wanted) {
                // Another maker's device: its product ID does not matter, only whether
                // this folder is the one that carries the IDs.
                if (::faccessat(device.fd, (directory + "idProduct").c_str(), F_OK, 0) != 0 && isMissing(errno)) {
                    vendorID = -1;
                    continue;
                }
                usbDevice = node;
                break;
            }
            int productError = 0;
            const auto productText = readAttribute(directory + "idProduct", &productError, device.fd);
            if (!productText && isMissing(productError)) {
                vendorID = -1;
                continue;
            }
            if (productText) productID = parseSysfsID(*productText).value_or(-1);
            usbDevice = node;
            break;
        }
        if (usbDevice.empty() || vendorID < 0 || productID < 0) continue;  // not USB, or unreadable
        for (const auto& profile : profiles) {
            if (vendorID != profile.vendorID || productID != profile.productID) continue;
            std::optional<std::string> serialNumber;
            if (auto raw = readAttribute(usbDevice.native() + "/serial")) serialNumber = sanitizeSerialNumber(*raw);
            found.push_back(SerialScannerDevice{m_deviceDirectory + "/" + name, profile.family, profile.vendorID,
                                                profile.productID, serialNumber});
            break;
        }
    }

    std::vector<SerialScannerDevice> devices;
    for (auto& [path, group] : groupByPath(found))
        devices.push_back(group.front());
    // groupByPath's map is already in ascending path order.
    return devices;
}

}  // namespace quorvel
