// Plain values passed between the scanner protocol, the transports, the acquisition
// pipeline and the view model. No Qt types: these sit on the hot path of every frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

enum class ScannerFamily { tm40, tm50 };

inline constexpr std::array<ScannerFamily, 2> allScannerFamilies{ScannerFamily::tm40, ScannerFamily::tm50};

// "tm40" / "tm50": the text inside identity keys and catalogue paths.
std::string_view rawValue(ScannerFamily family);
// "TM-40" / "TM-50": the text every user-facing message shows.
std::string_view displayName(ScannerFamily family);
// Exact, case-sensitive: only "tm40" and "tm50" give a family.
std::optional<ScannerFamily> scannerFamilyFromRaw(std::string_view raw);

struct ScannerCapabilities {
    bool supportsUSB = false;
    bool supportsTCP = false;
    bool supportsDeviceConfiguration = false;
    bool supportsNetworkConfiguration = false;
    bool supportsFirmwareUpdate = false;
    bool supportsTare = false;
    bool supportsLogging = false;
    bool supportsCalibration = false;
    int rawPressureChannelCount = 8;

    bool operator==(const ScannerCapabilities&) const = default;
};

struct ScannerIdentity {
    ScannerFamily family = ScannerFamily::tm40;
    std::optional<std::string> canonicalID;
    std::optional<std::string> usbSerialNumber;

    bool operator==(const ScannerIdentity&) const = default;

    // Identifies one physical scanner across reconnects: "tm50:uid:<ID>" or
    // "tm50:usb:<SERIAL>", upper-cased; nothing when neither text is known.
    std::optional<std::string> stableKey() const;
    // The USB form of the key alone, known before the device information is: "tm50:usb:<SERIAL>".
    std::optional<std::string> usbKey() const;
    // Whether a discovered USB serial number belongs to this scanner.
    bool matches(const std::optional<std::string>& serialNumber) const;
};

struct USBScannerProfile {
    ScannerFamily family;
    int vendorID;
    int productID;

    bool operator==(const USBScannerProfile&) const = default;
};

inline constexpr std::array<USBScannerProfile, 2> usbScannerProfiles{{
    {ScannerFamily::tm40, 0x1915, 0x1998},
    {ScannerFamily::tm50, 0x1915, 0x1999},
}};

struct SerialScannerDevice {
    std::string calloutPath;  // also the record's id
    ScannerFamily family = ScannerFamily::tm40;
    int vendorID = 0;
    int productID = 0;
    std::optional<std::string> usbSerialNumber;

    const std::string& id() const { return calloutPath; }
    std::string displayName() const;
    bool operator==(const SerialScannerDevice&) const = default;
};

struct DeviceInfoSummary {
    std::optional<std::string> canonicalID;
    std::string serialNumber;
    std::string firmwareVersion;
    std::string sensorModel;
    std::string ipAddress;
    std::string subnetMask;
    int port = 0;

    bool operator==(const DeviceInfoSummary&) const = default;
};

// One rate a scanner can be set to: the identifier its commands and its device status
// carry, the rate in hertz and the text the windows, the console and the log header show.
struct ScannerRate {
    std::uint8_t identifier = 0;
    int hertz = 0;
    std::string_view text;

    bool operator==(const ScannerRate&) const = default;
};

// The stream rates of each family, in identifier order (an identifier is its row). Each
// family's firmware defines its own; today they agree.
inline constexpr std::array<ScannerRate, 5> tm40SampleRates{{
    {0, 50, "50 Hz"},
    {1, 100, "100 Hz"},
    {2, 250, "250 Hz"},
    {3, 500, "500 Hz"},
    {4, 1000, "1000 Hz"},
}};
inline constexpr std::array<ScannerRate, 5> tm50SampleRates{{
    {0, 50, "50 Hz"},
    {1, 100, "100 Hz"},
    {2, 250, "250 Hz"},
    {3, 500, "500 Hz"},
    {4, 1000, "1000 Hz"},
}};
// The rates at which a TM-50 sends its pressures on the CAN bus, in identifier order.
inline constexpr std::array<ScannerRate, 9> tm50CanPressureRates{{
    {0, 1, "1 Hz"},
    {1, 5, "5 Hz"},
    {2, 10, "10 Hz"},
    {3, 20, "20 Hz"},
    {4, 25, "25 Hz"},
    {5, 50, "50 Hz"},
    {6, 100, "100 Hz"},
    {7, 150, "150 Hz"},
    {8, 200, "200 Hz"},
}};

// The family's stream rate with this identifier; nothing for one the family does not have.
std::optional<ScannerRate> sampleRateFor(ScannerFamily family, std::uint8_t identifier);

struct DeviceStatusSummary {
    bool isStreaming = false;
    bool isTcpClientConnected = false;
    std::string sampleRate;
    std::optional<int> sampleRateHz;  // absent when the scanner reports a rate it has no entry for
    std::string pressureRange;
    std::optional<bool> calibrationModeActive;
    std::optional<bool> boardCalibrationValid;
    std::optional<std::uint8_t> usbPressureRateID;
    std::optional<std::uint8_t> canPressureRateID;
    std::optional<std::uint8_t> canBitrateID;
    std::optional<bool> canAutostartEnabled;
    std::optional<std::uint8_t> canDataFormatID;
    std::optional<std::uint8_t> canSamplePointID;
    std::optional<std::uint16_t> canPressureBaseID;
    std::optional<std::uint16_t> canStatusID;
    std::optional<std::uint16_t> canCommandRequestID;

    bool operator==(const DeviceStatusSummary&) const = default;
};

inline constexpr int pressureChannelCount = 8;

struct PressureReading {
    std::uint32_t timestampMs = 0;                        // the scanner's own millisecond clock
    std::array<float, pressureChannelCount> pressures{};  // P1..P8 in pascals, as sent

    // Bitwise on the floats would treat NaN == NaN; readings compare as values.
    bool operator==(const PressureReading&) const = default;
};

struct PressureFrameSummary {
    int readingCount = 0;
    std::vector<PressureReading> readings;

    bool operator==(const PressureFrameSummary&) const = default;
};

struct CommandAck {
    std::uint16_t identifier = 0;
    bool operator==(const CommandAck&) const = default;
};

struct TimestampResponse {
    bool operator==(const TimestampResponse&) const = default;
};

// One decoded message from a scanner. Alternatives in the order
// deviceInfo, deviceStatus, pressureFrame, commandAck, timestampResponse.
using ScannerPacket =
    std::variant<DeviceInfoSummary, DeviceStatusSummary, PressureFrameSummary, CommandAck, TimestampResponse>;

struct EncodedScannerCommand {
    std::vector<std::uint8_t> bytes;  // exactly one complete frame
    std::uint16_t acknowledgementID = 0;

    bool operator==(const EncodedScannerCommand&) const = default;
};

enum class ScannerControlCommand { startStreamUSB, startStreamTCP, stopStream, requestDeviceInfo, requestDeviceStatus };

std::uint16_t code(ScannerControlCommand command);
std::string_view label(ScannerControlCommand command);

// The transport a frame arrived on or a command goes out on.
enum class CommandRoute { usb, tcp };

// "USB" / "TCP": the text in console lines and the route picker.
constexpr std::string_view rawValue(CommandRoute route)
{
    return route == CommandRoute::usb ? std::string_view("USB") : std::string_view("TCP");
}

// The command that starts the stream over `route`.
constexpr ScannerControlCommand startStreamCommand(CommandRoute route)
{
    return route == CommandRoute::usb ? ScannerControlCommand::startStreamUSB : ScannerControlCommand::startStreamTCP;
}

// One settable value of a TM-50.
struct TM50USBSetting {
    enum class Kind {
        canPressureRate,      // u8
        canBitrate,           // u8
        canPressureBaseID,    // u16
        canAutostart,         // bool (0/1)
        canStatusID,          // u16
        canCommandRequestID,  // u16
        canDataFormat,        // u8
        canSamplePoint,       // u8
        exitCalibration,      // no payload
    };
    Kind kind = Kind::exitCalibration;
    std::uint16_t value = 0;  // the payload, widened; 0 for exitCalibration

    static TM50USBSetting canPressureRate(std::uint8_t v) { return {Kind::canPressureRate, v}; }
    static TM50USBSetting canBitrate(std::uint8_t v) { return {Kind::canBitrate, v}; }
    static TM50USBSetting canPressureBaseID(std::uint16_t v) { return {Kind::canPressureBaseID, v}; }
    static TM50USBSetting canAutostart(bool on) { return {Kind::canAutostart, static_cast<std::uint16_t>(on ? 1 : 0)}; }
    static TM50USBSetting canStatusID(std::uint16_t v) { return {Kind::canStatusID, v}; }
    static TM50USBSetting canCommandRequestID(std::uint16_t v) { return {Kind::canCommandRequestID, v}; }
    static TM50USBSetting canDataFormat(std::uint8_t v) { return {Kind::canDataFormat, v}; }
    static TM50USBSetting canSamplePoint(std::uint8_t v) { return {Kind::canSamplePoint, v}; }
    static TM50USBSetting exitCalibration() { return {Kind::exitCalibration, 0}; }

    bool operator==(const TM50USBSetting&) const = default;
};

namespace detail {
inline void hashCombine(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}
}  // namespace detail

}  // namespace quorvel

// Hashing over the same fields as equality, so these values can key hash containers.
template <>
struct std::hash<quorvel::ScannerIdentity> {
    std::size_t operator()(const quorvel::ScannerIdentity& identity) const noexcept
    {
        std::size_t seed = std::hash<quorvel::ScannerFamily>{}(identity.family);
        quorvel::detail::hashCombine(seed, std::hash<std::optional<std::string>>{}(identity.canonicalID));
        quorvel::detail::hashCombine(seed, std::hash<std::optional<std::string>>{}(identity.usbSerialNumber));
        return seed;
    }
};

template <>
struct std::hash<quorvel::ScannerCapabilities> {
    std::size_t operator()(const quorvel::ScannerCapabilities& c) const noexcept
    {
        const unsigned flags = (c.supportsUSB ? 1u : 0u) | (c.supportsTCP ? 2u : 0u) |
                               (c.supportsDeviceConfiguration ? 4u : 0u) | (c.supportsNetworkConfiguration ? 8u : 0u) |
                               (c.supportsFirmwareUpdate ? 16u : 0u) | (c.supportsTare ? 32u : 0u) |
                               (c.supportsLogging ? 64u : 0u) | (c.supportsCalibration ? 128u : 0u);
        std::size_t seed = std::hash<unsigned>{}(flags);
        quorvel::detail::hashCombine(seed, std::hash<int>{}(c.rawPressureChannelCount));
        return seed;
    }
};

template <>
struct std::hash<quorvel::USBScannerProfile> {
    std::size_t operator()(const quorvel::USBScannerProfile& p) const noexcept
    {
        std::size_t seed = std::hash<quorvel::ScannerFamily>{}(p.family);
        quorvel::detail::hashCombine(seed, std::hash<int>{}(p.vendorID));
        quorvel::detail::hashCombine(seed, std::hash<int>{}(p.productID));
        return seed;
    }
};
