/*
 * Builds TM-50 command frames and connects the endpoint's receive side to its TM50FrameParser.
 * Setting values are checked against tm50_limits, the same bounds decodeStatus uses, so any value
 * sent is one a status frame may report back. Byte and word helpers build the one- and two-byte
 * setting frames and pair each with its frame type. Commands the TM-50 lacks return nothing:
 * pressure range, network configuration and startStreamTCP. reset and ingest only forward to the
 * parser.
 */
#include "scanner/protocol/TM50ProtocolEndpoint.h"

#include <array>

namespace quorvel {

namespace {

// Setting acknowledgements are identified by frame type, so the type doubles as the expected
// identifier.
EncodedScannerCommand byteCommand(std::uint16_t type, std::uint8_t value)
{
    const std::array<std::uint8_t, 1> payload{value};
    return {makeTM50Frame(type, payload), type};
}

// Two bytes, low byte first, are needed because CAN identifiers go up to 2047, which does not fit
// in one byte.
EncodedScannerCommand wordCommand(std::uint16_t type, std::uint16_t value)
{
    std::array<std::uint8_t, 2> payload{};
    storeUInt16LE(payload, 0, value);
    return {makeTM50Frame(type, payload), type};
}

}  // namespace

std::vector<std::uint8_t> makeTM50Frame(std::uint16_t type, ByteView payload)
{
    return makeFrame(type, payload);
}

std::optional<EncodedScannerCommand> makeTM50ControlCommand(ScannerControlCommand command)
{
    // The TM-50 has no TCP transport, so this command cannot be encoded.
    if (command == ScannerControlCommand::startStreamTCP) return std::nullopt;
    const std::uint16_t controlCode = code(command);
    std::array<std::uint8_t, 2> payload{};
    storeUInt16LE(payload, 0, controlCode);
    return EncodedScannerCommand{makeTM50Frame(frame_type::control, payload), controlCode};
}

std::optional<EncodedScannerCommand> makeTM50USBSettingCommand(const TM50USBSetting& setting)
{
    using Kind = TM50USBSetting::Kind;
    // The value is 16 bits wide. Byte settings are narrowed only after their range check, so 300
    // for the bitrate is refused rather than sent as 44.
    const std::uint16_t v = setting.value;
    switch (setting.kind) {
    case Kind::canPressureRate:
        if (v > tm50_limits::maxCanPressureRateID) return std::nullopt;
        return byteCommand(frame_type::canPressureRate, static_cast<std::uint8_t>(v));
    case Kind::canBitrate:
        if (v > tm50_limits::maxCanBitrateID) return std::nullopt;
        return byteCommand(frame_type::canBitrate, static_cast<std::uint8_t>(v));
    case Kind::canPressureBaseID:
        if (v > tm50_limits::maxCanPressureBaseID) return std::nullopt;
        return wordCommand(frame_type::canPressureBaseID, v);
    // Any non-zero value becomes 1, the only "on" value the status decoder accepts.
    case Kind::canAutostart: return byteCommand(frame_type::canAutostart, v != 0 ? 1 : 0);
    case Kind::canStatusID:
        if (v > tm50_limits::maxCanStatusID) return std::nullopt;
        return wordCommand(frame_type::canStatusID, v);
    case Kind::canCommandRequestID:
        if (v > tm50_limits::maxCanCommandRequestID) return std::nullopt;
        return wordCommand(frame_type::canCommandRequestID, v);
    case Kind::canDataFormat:
        // Only format 0 is accepted, so every other value is refused.
        if (v != tm50_limits::canDataFormatID) return std::nullopt;
        return byteCommand(frame_type::canDataFormat, static_cast<std::uint8_t>(v));
    case Kind::canSamplePoint:
        if (v > tm50_limits::maxCanSamplePointID) return std::nullopt;
        return byteCommand(frame_type::canSamplePoint, static_cast<std::uint8_t>(v));
    case Kind::exitCalibration:
        // Leaving calibration carries no payload: the frame is the type and its CRC.
        return EncodedScannerCommand{makeTM50Frame(frame_type::exitCalibration), frame_type::exitCalibration};
    }
    // Reached only for a kind value outside the handled enumerators.
    return std::nullopt;
}

void TM50ProtocolEndpoint::reset()
{
    m_parser.reset();
}

void TM50ProtocolEndpoint::ingest(std::span<const std::uint8_t> bytes)
{
    m_parser.feed(bytes);
}

std::optional<EncodedScannerCommand> TM50ProtocolEndpoint::encodeControlCommand(ScannerControlCommand command) const
{
    return makeTM50ControlCommand(command);
}

std::optional<EncodedScannerCommand> TM50ProtocolEndpoint::encodeSampleRate(std::uint8_t rateID) const
{
    // IDs above the last entry of tm50SampleRates are refused.
    if (rateID > tm50_limits::maxSampleRateID) return std::nullopt;
    return byteCommand(frame_type::sampleRate, rateID);
}

std::optional<EncodedScannerCommand> TM50ProtocolEndpoint::encodePressureRange(std::uint8_t) const
{
    // The TM-50 has no settable range, and its status always reports the fixed ±2.5 kPa. So this
    // always returns nothing.
    return std::nullopt;
}

std::optional<EncodedScannerCommand> TM50ProtocolEndpoint::encodeNetworkConfiguration(const IPv4Octets&,
                                                                                      const IPv4Octets&,
                                                                                      std::uint16_t) const
{
    // There is no network transport to configure, so this always returns nothing.
    return std::nullopt;
}

std::optional<EncodedScannerCommand> TM50ProtocolEndpoint::encodeUSBSetting(const TM50USBSetting& setting) const
{
    return makeTM50USBSettingCommand(setting);
}

EncodedScannerCommand TM50ProtocolEndpoint::encodeSaveSettings() const
{
    return {makeTM50Frame(frame_type::saveSettings), frame_type::saveSettings};
}

EncodedScannerCommand TM50ProtocolEndpoint::encodeEnterDFU() const
{
    return {makeTM50Frame(frame_type::enterFirmwareUpdate), frame_type::enterFirmwareUpdate};
}

}  // namespace quorvel
