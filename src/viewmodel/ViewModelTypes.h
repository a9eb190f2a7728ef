// Plain values the main view model publishes to the windows or passes between its own
// operations. None holds a reference to a session or a service.
#pragma once

#include "scanner/protocol/ScannerModel.h"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::array<CommandRoute, 2> allCommandRoutes{CommandRoute::usb, CommandRoute::tcp};

// Exactly "USB" or "TCP"; any other text (other case, blanks) gives nothing.
std::optional<CommandRoute> commandRouteFromRaw(std::string_view raw);

struct ScannerSettingOption {
    std::uint8_t value = 0;
    std::string displayName;

    std::uint8_t id() const { return value; }
    bool operator==(const ScannerSettingOption&) const = default;
};

struct ConnectedScannerItem {
    int slotID = 0;
    ScannerFamily family = ScannerFamily::tm40;
    std::string displayName;
    bool isUsbConnected = false;
    std::uint64_t usbConnectionGeneration = 0;
    bool supportsFirmwareUpdate = false;
    bool isUpdateAvailable = false;
    std::optional<std::string> firmwareVersion;
    std::optional<std::string> stableIdentityKey;
    // The USB form of the key, kept beside it: the key changes to its device form when the
    // device information arrives, and a scanner seen before that must still be recognised.
    std::optional<std::string> usbIdentityKey;

    int id() const { return slotID; }
    bool operator==(const ConnectedScannerItem&) const = default;
};

// A scanner the latest discovery scan lists whose port could not be opened: it is tried
// again every few seconds. The reason is the serial client's, without its full stop.
struct UnopenedUsbScanner {
    ScannerFamily family = ScannerFamily::tm40;
    std::string path;
    std::string reason;

    bool operator==(const UnopenedUsbScanner&) const = default;
};

// What the main window shows of the selected scanner besides the published connection
// flags: a copy, so no window holds a session.
struct SelectedScannerView {
    ScannerFamily family = ScannerFamily::tm40;
    // Added by hand, reached over TCP only.
    bool isManual = false;
    bool supportsTcp = false;
    // The serial port the scanner is (or was last) reached through; empty for a manual one.
    std::string usbPath;
    bool isAnyConnected = false;
    bool isTcpConnected = false;
    bool isTcpConnectInProgress = false;
    bool isUsbStreaming = false;
    bool isTcpStreaming = false;
    bool isUpdateAvailable = false;

    bool operator==(const SelectedScannerView&) const = default;
};

// What the device configuration window reads about one slot; no equality on purpose.
struct ScannerConfigurationSnapshot {
    int slotID = 0;
    ScannerFamily family = ScannerFamily::tm40;
    ScannerCapabilities capabilities;
    bool isAnyConnected = false;
    bool isUsbConnected = false;
    bool isTcpConnected = false;
    bool isStreaming = false;
    std::optional<std::string> firmwareVersion;
    bool isUpdateAvailable = false;
    std::optional<std::string> sampleRate;
    std::optional<std::string> ipAddress;
    std::optional<std::string> subnetMask;
    std::optional<int> port;
    std::optional<bool> calibrationModeActive;
    std::optional<bool> boardCalibrationValid;
    std::optional<std::uint8_t> canPressureRateID;
    std::optional<std::uint8_t> canBitrateID;
    std::optional<bool> canAutostartEnabled;
    std::optional<std::uint8_t> canDataFormatID;
    std::optional<std::uint8_t> canSamplePointID;
    std::optional<std::uint16_t> canPressureBaseID;
    std::optional<std::uint16_t> canStatusID;
    std::optional<std::uint16_t> canCommandRequestID;
};

struct ScannerUSBConnectionIdentity {
    int slotID = 0;
    std::uint64_t generation = 0;

    bool operator==(const ScannerUSBConnectionIdentity&) const = default;
};

inline constexpr int scannerSlotCount = 8;

// One slot's row of the live pressure grid: eight channels, each absent or a value.
using PressureGridRow = std::array<std::optional<float>, pressureChannelCount>;
// The grid as published: one row per slot 0..7; a new grid has every cell absent.
using GridSlotPressures = std::array<PressureGridRow, scannerSlotCount>;

struct PressureGridRowData {
    int id = 0;               // channel index 0..7
    std::string channelName;  // "P1".."P8"
    std::array<std::optional<float>, scannerSlotCount> scannerValues{};

    bool operator==(const PressureGridRowData&) const = default;
};

// The eight grid rows in channel order: row k holds channel k of every slot.
std::vector<PressureGridRowData> pressureGridRows(const GridSlotPressures& grid);

// Thrown inside a logging start to abandon it.
class LoggingStartCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Logging start cancelled."; }
    bool operator==(const LoggingStartCancelled&) const { return true; }
};

enum class ConfigurationCommandResult : std::uint8_t { noResponse, applied, appliedAndSaved, appliedNotSaved };

}  // namespace quorvel

template <>
struct std::hash<quorvel::ScannerSettingOption> {
    std::size_t operator()(const quorvel::ScannerSettingOption& o) const noexcept;
};
template <>
struct std::hash<quorvel::ConnectedScannerItem> {
    std::size_t operator()(const quorvel::ConnectedScannerItem& item) const noexcept;
};
template <>
struct std::hash<quorvel::ScannerUSBConnectionIdentity> {
    std::size_t operator()(const quorvel::ScannerUSBConnectionIdentity& identity) const noexcept;
};
