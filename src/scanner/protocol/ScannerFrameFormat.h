// The byte-level framing both scanner families share, in both directions and on both
// transports: [type u16 LE][payload][CRC-16/CCITT-FALSE u16 LE over type and payload].
// There is no start marker and no length field; the receiver knows the length from the
// type (and, for the variable frames, from the count byte at offset 2).
#pragma once

#include "scanner/protocol/ScannerModel.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvel {

using ByteView = std::span<const std::uint8_t>;

// Frame types on the wire.
namespace frame_type {
inline constexpr std::uint16_t control = 0x0010;
inline constexpr std::uint16_t sampleRate = 0x0020;
inline constexpr std::uint16_t pressureRange = 0x0030;
inline constexpr std::uint16_t canPressureRate = 0x0032;
inline constexpr std::uint16_t canBitrate = 0x0033;
inline constexpr std::uint16_t canPressureBaseID = 0x0034;
inline constexpr std::uint16_t canAutostart = 0x0035;
inline constexpr std::uint16_t canStatusID = 0x0039;
inline constexpr std::uint16_t canCommandRequestID = 0x003A;
inline constexpr std::uint16_t canDataFormat = 0x003B;
inline constexpr std::uint16_t canSamplePoint = 0x003C;
inline constexpr std::uint16_t networkConfiguration = 0x0050;
inline constexpr std::uint16_t saveSettings = 0x0099;
inline constexpr std::uint16_t enterFirmwareUpdate = 0x0200;
inline constexpr std::uint16_t timestampResponse = 0x1003;
inline constexpr std::uint16_t deviceInfo = 0x1004;
inline constexpr std::uint16_t deviceStatus = 0x1005;
inline constexpr std::uint16_t exitCalibration = 0xCA1C;
inline constexpr std::uint16_t pressureFrame = 0xAABB;
inline constexpr std::uint16_t recordFrame = 0xCCCC;
}  // namespace frame_type

// Type and CRC around every payload.
inline constexpr std::size_t frameOverhead = 4;
inline constexpr std::size_t pressureReadingSize = 36;  // u32 timestamp + 8 floats

// Whole length of a pressure frame of n readings: type, count byte, readings, CRC.
constexpr std::size_t pressureFrameLength(std::size_t readingCount)
{
    return pressureReadingSize * readingCount + 5;
}

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, MSB first, no reflection, no final XOR.
// Check value over "123456789" is 0x29B1; over nothing it is 0xFFFF.
std::uint16_t crc16CCITTFalse(ByteView bytes);
// The same CRC over bytes [begin, end) of a list; begin <= end <= size.
std::uint16_t crc16CCITTFalseOfSlice(ByteView bytes, std::size_t begin, std::size_t end);

// True when the last two bytes (low byte first) hold the CRC of everything before them.
// Frames shorter than 4 bytes never match.
bool frameCrcMatches(ByteView frame);

// Little-endian field access. The bytes touched must lie inside the list.
void storeUInt16LE(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);
std::uint16_t readUInt16LE(ByteView bytes, std::size_t offset);
std::uint32_t readUInt32LE(ByteView bytes, std::size_t offset);
float readFloat32LE(ByteView bytes, std::size_t offset);

// Two upper-case hex digits per byte, no separators ("0AFF00").
std::string uppercaseHexString(ByteView bytes);

// Appends the CRC of the whole of `frame` to it, low byte first.
void appendFrameCrc(std::vector<std::uint8_t>& frame);

// The whole frame: type (LE), payload, CRC of everything before it (LE). Both families'
// command builders are this with their own payloads.
std::vector<std::uint8_t> makeFrame(std::uint16_t type, ByteView payload = {});

// Readings of a pressure frame whose length the caller has checked to be
// pressureFrameLength(n) with n = frame[2].
PressureFrameSummary decodePressureReadings(ByteView frame);

}  // namespace quorvel
