/*
 * Builds TM-40 command frames and connects the endpoint's receive side to its TM40FrameParser.
 * Each builder packs a fixed-size payload and passes it with a frame type to makeFrame. The
 * endpoint's encode methods choose a builder and pair the frame with the identifier its
 * acknowledgement is expected to carry. reset and ingest only forward to the parser, which holds
 * both the receive buffer and the packet callback.
 */
#include "scanner/protocol/TM40ProtocolEndpoint.h"

#include "scanner/protocol/ScannerFrameFormat.h"

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

// The sample-rate bound is taken from the last table entry, so it is the highest accepted ID only
// while tm40SampleRates keeps its largest identifier last.
constexpr std::uint8_t highestSampleRateID = tm40SampleRates.back().identifier;

}  // namespace

std::vector<std::uint8_t> makeTM40ControlFrame(std::uint16_t controlCode)
{
    // The two-byte payload is the control code, low byte first: code 0x0102 goes out as 02 01.
    std::array<std::uint8_t, 2> payload{};
    storeUInt16LE(payload, 0, controlCode);
    return makeFrame(frame_type::control, payload);
}

std::vector<std::uint8_t> makeTM40ByteFrame(std::uint16_t type, std::uint8_t value)
{
    const std::array<std::uint8_t, 1> payload{value};
    return makeFrame(type, payload);
}

std::vector<std::uint8_t> makeTM40NetworkFrame(const IPv4Octets& address, const IPv4Octets& subnetMask,
                                               std::uint16_t port)
{
    // Payload layout is address in bytes 0–3, subnet mask in bytes 4–7 and port in bytes 8–9, low
    // byte first.
    std::array<std::uint8_t, 10> payload{};
    std::copy(address.begin(), address.end(), payload.begin());
    std::copy(subnetMask.begin(), subnetMask.end(), payload.begin() + 4);
    storeUInt16LE(payload, 8, port);
    return makeFrame(frame_type::networkConfiguration, payload);
}

std::vector<std::uint8_t> makeTM40BareFrame(std::uint16_t type)
{
    return makeFrame(type);
}

TM40ProtocolEndpoint::TM40ProtocolEndpoint(ScannerFamily family) : m_family(family) {}

void TM40ProtocolEndpoint::reset()
{
    m_parser.reset();
}

void TM40ProtocolEndpoint::ingest(std::span<const std::uint8_t> bytes)
{
    m_parser.feed(bytes);
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeControlCommand(ScannerControlCommand command) const
{
    // A control command is paired with its own code, not with the control frame type, which
    // matches how the TM-50 parser reports a control acknowledgement from the echoed code.
    const std::uint16_t controlCode = code(command);
    return EncodedScannerCommand{makeTM40ControlFrame(controlCode), controlCode};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeSampleRate(std::uint8_t rateID) const
{
    // rateID is unsigned, so the only check needed is the upper bound. Anything above the table's
    // highest identifier is refused rather than sent.
    if (rateID > highestSampleRateID) return std::nullopt;
    return EncodedScannerCommand{makeTM40ByteFrame(frame_type::sampleRate, rateID), frame_type::sampleRate};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodePressureRange(std::uint8_t range) const
{
    // The range byte is sent unchecked. Any value from 0 to 255 produces a frame.
    return EncodedScannerCommand{makeTM40ByteFrame(frame_type::pressureRange, range), frame_type::pressureRange};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeNetworkConfiguration(const IPv4Octets& address,
                                                                                      const IPv4Octets& subnetMask,
                                                                                      std::uint16_t port) const
{
    return EncodedScannerCommand{makeTM40NetworkFrame(address, subnetMask, port), frame_type::networkConfiguration};
}

std::optional<EncodedScannerCommand> TM40ProtocolEndpoint::encodeUSBSetting(const TM50USBSetting&) const
{
    // The TM-40 has no TM-50 USB settings, so this always returns nothing, whatever the setting.
    return std::nullopt;
}

EncodedScannerCommand TM40ProtocolEndpoint::encodeSaveSettings() const
{
    // A bare frame is only the type followed by its CRC, with no payload.
    return {makeTM40BareFrame(frame_type::saveSettings), frame_type::saveSettings};
}

EncodedScannerCommand TM40ProtocolEndpoint::encodeEnterDFU() const
{
    return {makeTM40BareFrame(frame_type::enterFirmwareUpdate), frame_type::enterFirmwareUpdate};
}

}  // namespace quorvel
