/*
 * Frames a TM-40 byte stream. feed appends each chunk to the receive buffer, and the shared
 * consumeFrames loop then cuts it into frames using this family's frameLength. decodeFrame turns
 * each frame whose CRC matched into a packet for onPacket. The sensor model read from device
 * information is cached and used later when status frames are decoded. Status that arrives before
 * any device information, or after reset, therefore reports its pressure range as "Unknown".
 */
#include "scanner/protocol/TM40FrameParser.h"

#include <string>

namespace quorvel {

namespace {

// Whole-frame lengths, counting the type and CRC bytes.
constexpr std::size_t deviceInfoLength = 35;
constexpr std::size_t deviceStatusLength = 8;

// Four consecutive bytes starting at offset, each printed in decimal and joined by dots.
std::string dottedQuad(ByteView frame, std::size_t offset)
{
    return std::to_string(frame[offset]) + "." + std::to_string(frame[offset + 1]) + "." +
           std::to_string(frame[offset + 2]) + "." + std::to_string(frame[offset + 3]);
}

std::string sensorModelText(std::uint8_t model)
{
    switch (model) {
    case 1: return "TM40.025.8";
    case 2: return "TM40.125.8";
    default: return "Unknown";
    }
}

std::string pressureRangeText(std::uint8_t model)
{
    switch (model) {
    case 1: return "+/-2500 Pa";
    case 2: return "+/-12500 Pa";
    default: return "Unknown";
    }
}

}  // namespace

void TM40FrameParser::feed(ByteView chunk)
{
    // An empty chunk returns before parsing, so it changes nothing.
    if (chunk.empty()) return;
    m_rxBuffer.append(chunk);
    parseBuffer();
}

void TM40FrameParser::reset()
{
    m_rxBuffer.clear();
    // Clearing the model cache makes later status frames report "Unknown" until new device
    // information arrives.
    m_cachedModelID = 0;
}

int TM40FrameParser::frameLength(std::uint16_t type, ByteView buffered)
{
    switch (type) {
    // Fixed lengths include the type and CRC. A control acknowledgement is 6 bytes: type, a
    // two-byte identifier and CRC.
    case frame_type::control: return 6;
    case frame_type::sampleRate:
    case frame_type::pressureRange: return 5;
    case frame_type::networkConfiguration: return 14;
    case frame_type::saveSettings: return 4;
    case frame_type::timestampResponse: return 8;
    case frame_type::deviceInfo: return static_cast<int>(deviceInfoLength);
    case frame_type::deviceStatus: return static_cast<int>(deviceStatusLength);
    case frame_type::pressureFrame:
        // Returning 0 while the count byte is still missing makes the loop wait. Once count 2
        // arrives, the frame is 36·2 + 5 = 77 bytes.
        if (buffered.size() < 3) return 0;
        return static_cast<int>(pressureFrameLength(buffered[2]));
    // Any other type gives -1, so consumeFrames drops one byte and looks again.
    default: return -1;
    }
}

void TM40FrameParser::parseBuffer()
{
    // After a CRC failure the scan moves on by one byte: a false type pair (inside
    // pressure data, say) can claim up to 9,185 bytes, and dropping them all would throw
    // away the real frames among them.
    consumeFrames(
        m_rxBuffer, frameLength, [this](std::uint16_t type, ByteView frame) { return decodeFrame(type, frame); },
        [this](const ScannerPacket& packet) {
            // Packets are dropped when no handler is set.
            if (onPacket) onPacket(packet);
        });
}

std::optional<ScannerPacket> TM40FrameParser::decodeFrame(std::uint16_t type, ByteView frame)
{
    switch (type) {
    case frame_type::deviceInfo:
        if (auto info = decodeDeviceInfo(frame))
            return ScannerPacket(std::in_place_type<DeviceInfoSummary>, std::move(*info));
        return std::nullopt;
    case frame_type::deviceStatus:
        if (auto status = decodeStatus(frame))
            return ScannerPacket(std::in_place_type<DeviceStatusSummary>, std::move(*status));
        return std::nullopt;
    case frame_type::pressureFrame:
        if (auto readings = decodePressureFrame(frame))
            return ScannerPacket(std::in_place_type<PressureFrameSummary>, std::move(*readings));
        return std::nullopt;
    // The acknowledged command's identifier is the two payload bytes after the type.
    case frame_type::control: return ScannerPacket(CommandAck{readUInt16LE(frame, 2)});
    case frame_type::timestampResponse: return ScannerPacket(TimestampResponse{});
    // This covers sample rate, pressure range, network configuration and save settings, which are
    // the only other types frameLength accepts.
    default:  // the settings acknowledgements: the type is the identifier
        return ScannerPacket(CommandAck{type});
    }
}

std::optional<DeviceInfoSummary> TM40FrameParser::decodeDeviceInfo(ByteView frame)
{
    if (frame.size() < deviceInfoLength) return std::nullopt;
    DeviceInfoSummary info;
    // Frame bytes 2–13 become 24 hex digits. The serial number is their last 8, which are bytes
    // 10–13.
    const std::string id = uppercaseHexString(frame.subspan(2, 12));
    info.serialNumber = id.substr(id.size() - 8);
    info.canonicalID = id;
    info.ipAddress = dottedQuad(frame, 20);
    info.subnetMask = dottedQuad(frame, 24);
    info.port = readUInt16LE(frame, 28);
    const std::uint8_t model = frame[30];
    info.sensorModel = sensorModelText(model);
    // Major and minor version in decimal, from bytes 31 and 32. Bytes 1 and 4 give "1.4".
    info.firmwareVersion = std::to_string(frame[31]) + "." + std::to_string(frame[32]);
    // Kept so that later status frames can name the pressure range.
    m_cachedModelID = model;
    return info;
}

std::optional<DeviceStatusSummary> TM40FrameParser::decodeStatus(ByteView frame) const
{
    if (frame.size() < deviceStatusLength) return std::nullopt;
    DeviceStatusSummary status;
    // Only the exact value 1 counts as true.
    status.isStreaming = frame[2] == 1;
    status.isTcpClientConnected = frame[3] == 1;
    if (const auto rate = sampleRateFor(ScannerFamily::tm40, frame[4])) {
        status.sampleRate = rate->text;
        status.sampleRateHz = rate->hertz;
    } else {
        // An identifier without a table row, such as 7, gives "Unknown(7)" and leaves sampleRateHz
        // empty.
        status.sampleRate = "Unknown(" + std::to_string(frame[4]) + ")";
    }
    status.pressureRange = pressureRangeText(m_cachedModelID);
    return status;
}

std::optional<PressureFrameSummary> TM40FrameParser::decodePressureFrame(ByteView frame)
{
    if (frame.size() <= 4) return std::nullopt;
    const std::size_t count = frame[2];
    // A frame with zero readings, or one whose length does not fit its count, yields no packet.
    // consumeFrames has still consumed its bytes.
    if (count == 0 || frame.size() != pressureFrameLength(count)) return std::nullopt;
    return decodePressureReadings(frame);
}

}  // namespace quorvel
