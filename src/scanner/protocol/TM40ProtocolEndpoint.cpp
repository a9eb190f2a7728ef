#include "scanner/protocol/TM40ProtocolEndpoint.h"

#include "scanner/protocol/ScannerFrameFormat.h"

namespace quorvel {

namespace {

constexpr std::uint8_t highestSampleRateID = 4;

std::vector<std::uint8_t> typeBytes(std::uint16_t type)
{
    return {static_cast<std::uint8_t>(type & 0xFF), static_cast<std::uint8_t>(type >> 8)};
}

}  // namespace

std::vector<std::uint8_t> makeTM40ControlFrame(std::uint16_t controlCode)
{
    std::vector<std::uint8_t> frame = typeBytes(frame_type::control);
    frame.push_back(static_cast<std::uint8_t>(controlCode & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(controlCode >> 8));
    appendFrameCrc(frame);
    return frame;
}

std::vector<std::uint8_t> makeTM40ByteFrame(std::uint16_t type, std::uint8_t value)
{
    std::vector<std::uint8_t> frame = typeBytes(type);
    frame.push_back(value);
    appendFrameCrc(frame);
    return frame;
}

std::vector<std::uint8_t> makeTM40NetworkFrame(const IPv4Octets& address, const IPv4Octets& subnetMask,
                                               std::uint16_t port)
{
    std::vector<std::uint8_t> frame = typeBytes(frame_type::networkConfiguration);
    frame.insert(frame.end(), address.begin(), address.end());
    frame.insert(frame.end(), subnetMask.begin(), subnetMask.end());
    frame.push_back(static_cast<std::uint8_t>(port & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(port >> 8));
    appendFrameCrc(frame);
    return frame;
}

std::vector<std::uint8_t> makeTM40BareFrame(std::uint16_t type)
{
    std::vector<std::uint8_t> frame = typeBytes(type);
    appendFrameCrc(frame);
    return frame;
}

TM40ProtocolEndpoint::TM40ProtocolEndpoint(ScannerFamily family)
    : family_(family)
{
}

void TM40ProtocolEndpoint::reset()
{
    parser_.reset();
}

void TM40ProtocolEndpoint::ingest(std::span<const std::uint8_t> bytes)
{
    parser_.feed(bytes);
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeControlCommand(ScannerControlCommand command) const
{
    const std::uint16_t controlCode = code(command);
    return EncodedScannerCommand{makeTM40ControlFrame(controlCode), controlCode};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeSampleRate(std::uint8_t rateID) const
{
    if (rateID > highestSampleRateID)
        return std::nullopt;
    return EncodedScannerCommand{makeTM40ByteFrame(frame_type::sampleRate, rateID), frame_type::sampleRate};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodePressureRange(std::uint8_t range) const
{
    return EncodedScannerCommand{makeTM40ByteFrame(frame_type::pressureRange, range), frame_type::pressureRange};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeNetworkConfiguration(
    const IPv4Octets& address, const IPv4Octets& subnetMask, std::uint16_t port) const
{
    return EncodedScannerCommand{makeTM40NetworkFrame(address, subnetMask, port),
                                 frame_type::networkConfiguration};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeUSBSetting(const TM50USBSetting&) const
{
    return std::nullopt;
}

EncodedScannerCommand TM40ProtocolEndpoint::encodeSaveSettings() const
{
    return {makeTM40BareFrame(frame_type::saveSettings), frame_type::saveSettings};
}

EncodedScannerCommand TM40ProtocolEndpoint::encodeEnterDFU() const
{
    return {makeTM40BareFrame(frame_type::enterFirmwareUpdate), frame_type::enterFirmwareUpdate};
}

}  // namespace quorvel
