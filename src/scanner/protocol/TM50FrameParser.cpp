/*
 * Splits one TM-50 byte stream into frames, checks them and turns them into ScannerPackets. feed
 * appends input in slices that keep the buffer within maximumBufferSize, then runs processBuffer.
 * processBuffer hands consumeFrames three things: frameLength to measure each frame, dispatchFrame
 * to decode it, and a sink that passes packets to onPacket. The decoders refuse a frame whose size
 * or any field is out of range, so a refused frame produces no packet.
 */
#include "scanner/protocol/TM50FrameParser.h"

#include <algorithm>
#include <string>

namespace quorvel {

namespace {

// The 15-byte payload plus 4 bytes of type and CRC gives 15 + 4 = 19.
constexpr std::size_t payloadFrameLength = TM50FrameParser::payloadSize + frameOverhead;  // 19

// Flag fields accept only 0 or 1. Any other byte makes decodeStatus refuse the whole frame.
bool isFlag(std::uint8_t value)
{
    return value <= 1;
}

}  // namespace

void TM50FrameParser::feed(ByteView chunk)
{
    // The buffer bound is kept by feeding a large read in slices that fit beside what
    // is already buffered, never by dropping bytes: a partial frame followed by a long
    // read would otherwise be thrown away together with the good frames in that read.
    const std::uint64_t resetsBefore = m_resetCount;
    // Slices end when the chunk is used up or when onPacket reset the parser during processBuffer.
    // For example, with 100 bytes buffered and a 5000-byte read, the first slice is 3996 bytes,
    // which fills the buffer to 4096. processBuffer then leaves only the incomplete tail, say 60
    // bytes. The next slice is the remaining 1004 bytes.
    while (!chunk.empty() && m_resetCount == resetsBefore) {
        const std::size_t room = maximumBufferSize - m_buffer.size();
        const std::size_t slice = std::min(room, chunk.size());
        m_buffer.append(chunk.first(slice));
        chunk = chunk.subspan(slice);
        processBuffer();
    }
}

void TM50FrameParser::reset()
{
    m_buffer.clear();
    // Bumping the count lets a feed that is still slicing detect the reset and drop the rest of
    // its read.
    ++m_resetCount;
}

// Lengths cover the whole frame: 2-byte type, payload and 2-byte CRC. So 4 means no payload, 5 a
// one-byte payload, 6 a two-byte payload and 8 a four-byte payload.
int TM50FrameParser::frameLength(std::uint16_t type, ByteView buffered)
{
    switch (type) {
    case frame_type::deviceInfo:
    case frame_type::deviceStatus: return static_cast<int>(payloadFrameLength);
    case frame_type::timestampResponse: return 8;
    case frame_type::sampleRate:
    case frame_type::canPressureRate:
    case frame_type::canBitrate:
    case frame_type::canAutostart:
    case frame_type::canDataFormat:
    case frame_type::canSamplePoint: return 5;
    case frame_type::control:
    case frame_type::canPressureBaseID:
    case frame_type::canStatusID:
    case frame_type::canCommandRequestID: return 6;
    case frame_type::saveSettings:
    case frame_type::exitCalibration: return 4;
    case frame_type::pressureFrame:
        // The count is byte 2, right after the type. Until it arrives the length is unknown, so 0
        // asks the caller to wait.
        if (buffered.size() < 3) return 0;
        // A count of 0 or above 14 is refused at once, so a corrupt count is never waited on as a
        // huge frame.
        if (buffered[2] < 1 || buffered[2] > maximumPressureReadings) return -1;
        return static_cast<int>(pressureFrameLength(buffered[2]));
    case frame_type::recordFrame:
        if (buffered.size() < 3) return 0;
        if (buffered[2] < 1 || buffered[2] > maximumRecordCount) return -1;
        // Each record is 52 bytes, plus 5 bytes for type, count and CRC. For example, 3 records
        // give 52 × 3 + 5 = 161.
        return static_cast<int>(recordSize * buffered[2] + 5);
    default: return -1;
    }
}

void TM50FrameParser::processBuffer()
{
    // dispatchFrame is static, so the decode lambda captures nothing. Only the sink needs this,
    // and it skips delivery when no handler is set.
    consumeFrames(
        m_buffer, frameLength, [](std::uint16_t type, ByteView frame) { return dispatchFrame(type, frame); },
        [this](const ScannerPacket& packet) {
            if (onPacket) onPacket(packet);
        });
}

std::optional<ScannerPacket> TM50FrameParser::dispatchFrame(std::uint16_t type, ByteView frame)
{
    switch (type) {
    // The acknowledgement carries the echoed control code from bytes 2–3, after the type.
    case frame_type::control: return ScannerPacket(CommandAck{readUInt16LE(frame, 2)});
    case frame_type::timestampResponse: return ScannerPacket(TimestampResponse{});
    case frame_type::deviceInfo:
        // The payload lies between the 2-byte type and the CRC. For a 19-byte frame, subspan(2,
        // 15) is exactly the size decodeDeviceInfo requires.
        if (auto info = decodeDeviceInfo(frame.subspan(2, frame.size() - frameOverhead)))
            return ScannerPacket(std::in_place_type<DeviceInfoSummary>, std::move(*info));
        return std::nullopt;
    case frame_type::deviceStatus:
        if (auto status = decodeStatus(frame.subspan(2, frame.size() - frameOverhead)))
            return ScannerPacket(std::in_place_type<DeviceStatusSummary>, std::move(*status));
        return std::nullopt;
    case frame_type::pressureFrame:
        // The whole frame is passed on, and decodePressureFrame checks the count and length again.
        if (auto readings = decodePressureFrame(frame))
            return ScannerPacket(std::in_place_type<PressureFrameSummary>, std::move(*readings));
        return std::nullopt;
    case frame_type::recordFrame:
        return std::nullopt;  // verified so the stream stays in step, but nothing in it is used
    default:                  // the settings acknowledgements: the type is the identifier
        return ScannerPacket(CommandAck{type});
    }
}

std::optional<DeviceInfoSummary> TM50FrameParser::decodeDeviceInfo(ByteView payload)
{
    // Byte 14 selects the model. Only 0 and 255 are accepted, and any other value refuses the
    // frame.
    if (payload.size() != payloadSize) return std::nullopt;
    DeviceInfoSummary info;
    switch (payload[14]) {
    case 0: info.sensorModel = "TM50.025.8"; break;
    case 255: info.sensorModel = "Unknown"; break;
    default: return std::nullopt;
    }
    // Bytes 0–11 form the canonical ID as uppercase hex. The serial number is the last 8
    // characters of that text.
    const std::string id = uppercaseHexString(payload.first(12));
    info.serialNumber = id.substr(id.size() - 8);
    info.canonicalID = id;
    // Bytes 12 and 13 are printed in decimal and joined by a dot. For example, 3 and 10 give
    // "3.10".
    info.firmwareVersion = std::to_string(payload[12]) + "." + std::to_string(payload[13]);
    return info;
}

std::optional<DeviceStatusSummary> TM50FrameParser::decodeStatus(ByteView payload)
{
    if (payload.size() != payloadSize) return std::nullopt;
    // Bytes 0–8 are one-byte fields. Bytes 9–14 are three 16-bit CAN identifiers, low byte first.
    const std::uint8_t streaming = payload[0];
    const std::uint8_t calibrationMode = payload[1];
    const std::uint8_t boardCalibration = payload[2];
    const std::uint8_t usbRate = payload[3];
    const std::uint8_t canRate = payload[4];
    const std::uint8_t canBitrate = payload[5];
    const std::uint8_t canAutostart = payload[6];
    const std::uint8_t canDataFormat = payload[7];
    const std::uint8_t canSamplePoint = payload[8];
    const std::uint16_t canPressureBase = readUInt16LE(payload, 9);
    const std::uint16_t canStatus = readUInt16LE(payload, 11);
    const std::uint16_t canCommandRequest = readUInt16LE(payload, 13);

    // Every field must be in range. A single bad one drops the whole frame, and the data format
    // must be exactly 0.
    const bool inRange =
        isFlag(streaming) && isFlag(calibrationMode) && isFlag(boardCalibration) &&
        usbRate <= tm50_limits::maxSampleRateID && canRate <= tm50_limits::maxCanPressureRateID &&
        canBitrate <= tm50_limits::maxCanBitrateID && isFlag(canAutostart) &&
        canDataFormat == tm50_limits::canDataFormatID && canSamplePoint <= tm50_limits::maxCanSamplePointID &&
        canPressureBase <= tm50_limits::maxCanPressureBaseID && canStatus <= tm50_limits::maxCanStatusID &&
        canCommandRequest <= tm50_limits::maxCanCommandRequestID;
    if (!inRange) return std::nullopt;

    DeviceStatusSummary status;
    status.isStreaming = streaming == 1;
    // Never set here: the TM-50 has no TCP transport.
    status.isTcpClientConnected = false;
    // The ID is used as the table index, so the range check above covers the index only while the
    // table's identifiers equal their positions.
    const ScannerRate& rate = tm50SampleRates[usbRate];  // in range: checked above
    status.sampleRate = rate.text;
    status.sampleRateHz = rate.hertz;
    // The range is fixed and is not read from the payload.
    status.pressureRange =
        "\xC2\xB1"
        "2.5 kPa";  // "±2.5 kPa" in UTF-8
    status.calibrationModeActive = calibrationMode == 1;
    status.boardCalibrationValid = boardCalibration == 1;
    // The raw setting IDs are kept alongside the derived texts.
    status.usbPressureRateID = usbRate;
    status.canPressureRateID = canRate;
    status.canBitrateID = canBitrate;
    status.canAutostartEnabled = canAutostart == 1;
    status.canDataFormatID = canDataFormat;
    status.canSamplePointID = canSamplePoint;
    status.canPressureBaseID = canPressureBase;
    status.canStatusID = canStatus;
    status.canCommandRequestID = canCommandRequest;
    return status;
}

std::optional<PressureFrameSummary> TM50FrameParser::decodePressureFrame(ByteView frame)
{
    // Byte 2 holds the count, so at least three bytes must be present before it is read.
    if (frame.size() < 3) return std::nullopt;
    const std::size_t count = frame[2];
    // The size must equal the length implied by the count exactly, so both truncated and padded
    // frames are refused.
    if (count < 1 || count > maximumPressureReadings || frame.size() != pressureFrameLength(count)) return std::nullopt;
    return decodePressureReadings(frame);
}

}  // namespace quorvel
