/*
 * Builds and checks the frames both scanner families exchange. makeFrame writes the little-endian
 * type and payload, then appendFrameCrc adds the CRC; on the receiving side frameCrcMatches
 * recomputes the same crc16CCITTFalse over everything except the last two bytes. The CRC uses
 * eight lookup tables that makeCrcTables fills at compile time, and a static_assert compares them
 * against the published check value. Small little-endian readers, a hex formatter and the
 * pressure-reading decoder read fields at fixed offsets.
 */
#include "scanner/protocol/ScannerFrameFormat.h"

#include <array>
#include <bit>
#include <cassert>

namespace quorvel {

namespace {

// Byte-at-a-time tables for the MSB-first CRC. Table k maps a byte to its contribution
// after k further zero bytes, so eight input bytes fold into the register per step
// ("slicing by 8"). Every pressure reading of every scanner passes through this check on
// the transport thread, so it is worth the 4 KiB.
constexpr std::uint16_t crcPolynomial = 0x1021;

constexpr std::array<std::array<std::uint16_t, 256>, 8> makeCrcTables()
{
    std::array<std::array<std::uint16_t, 256>, 8> tables{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        // The byte enters the register's top half and is shifted out bit by bit, XORing in the
        // polynomial whenever the top bit leaves. For example, byte 0x01 starts as 0x0100, reaches
        // 0x8000 after seven shifts, and the eighth step gives 0x1021.
        auto reg = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ crcPolynomial : reg << 1);
        tables[0][byte] = reg;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const std::uint16_t prev = tables[k - 1][byte];
            // This equals crcStep(prev, 0): it pushes one more zero byte through the entry, so
            // table k holds a byte's effect after k trailing zero bytes.
            tables[k][byte] = static_cast<std::uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    }
    return tables;
}

constexpr auto crcTables = makeCrcTables();

constexpr std::uint16_t crcStep(std::uint16_t reg, std::uint8_t byte)
{
    // The register's high byte is XORed with the input byte, and the result selects the table
    // entry that replaces the bits shifted out.
    return static_cast<std::uint16_t>((reg << 8) ^ crcTables[0][((reg >> 8) ^ byte) & 0xFF]);
}

// The bit-by-bit definition and the tables must agree; checked at compile time.
constexpr std::uint16_t crcOfDigits()
{
    std::uint16_t reg = 0xFFFF;
    for (char c : {'1', '2', '3', '4', '5', '6', '7', '8', '9'})
        reg = crcStep(reg, static_cast<std::uint8_t>(c));
    return reg;
}
static_assert(crcOfDigits() == 0x29B1);

}  // namespace

std::uint16_t crc16CCITTFalse(ByteView bytes)
{
    std::uint16_t reg = 0xFFFF;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // An 11-byte input takes one eight-byte step and then three single-byte steps in the loop
    // below. An empty input returns the initial 0xFFFF unchanged.
    while (n >= 8) {
        // The register's two bytes combine with the first two input bytes; the other
        // six bytes enter unchanged, each looked up at its distance from the end.
        const auto b0 = static_cast<std::uint8_t>(p[0] ^ (reg >> 8));
        const auto b1 = static_cast<std::uint8_t>(p[1] ^ (reg & 0xFF));
        reg = static_cast<std::uint16_t>(crcTables[7][b0] ^ crcTables[6][b1] ^ crcTables[5][p[2]] ^ crcTables[4][p[3]] ^
                                         crcTables[3][p[4]] ^ crcTables[2][p[5]] ^ crcTables[1][p[6]] ^
                                         crcTables[0][p[7]]);
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        reg = crcStep(reg, *p++);
    return reg;
}

std::uint16_t crc16CCITTFalseOfSlice(ByteView bytes, std::size_t begin, std::size_t end)
{
    // assert checks only in builds without NDEBUG. begin == end gives an empty slice, whose CRC is
    // 0xFFFF.
    assert(begin <= end && end <= bytes.size());
    return crc16CCITTFalse(bytes.subspan(begin, end - begin));
}

bool frameCrcMatches(ByteView frame)
{
    // Four bytes is the smallest frame, type and CRC with no payload, as a save-settings frame is.
    if (frame.size() < frameOverhead) return false;
    const std::size_t crcAt = frame.size() - 2;
    // The stored CRC is read low byte first, the same order appendFrameCrc writes it.
    return crc16CCITTFalse(frame.first(crcAt)) == readUInt16LE(frame, crcAt);
}

void storeUInt16LE(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value)
{
    assert(offset + 2 <= bytes.size());
    bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t readUInt16LE(ByteView bytes, std::size_t offset)
{
    assert(offset + 2 <= bytes.size());
    // Low byte first: bytes 0x34 0x12 read as 0x1234.
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t readUInt32LE(ByteView bytes, std::size_t offset)
{
    assert(offset + 4 <= bytes.size());
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

float readFloat32LE(ByteView bytes, std::size_t offset)
{
    // The four bytes are reinterpreted bit for bit as a float, with no numeric conversion.
    return std::bit_cast<float>(readUInt32LE(bytes, offset));
}

std::string uppercaseHexString(ByteView bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first, so byte 0x0A becomes "0A".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

void appendFrameCrc(std::vector<std::uint8_t>& frame)
{
    const std::uint16_t crc = crc16CCITTFalse(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::vector<std::uint8_t> makeFrame(std::uint16_t type, ByteView payload)
{
    std::vector<std::uint8_t> frame;
    // Two bytes of type plus two of CRC make up frameOverhead.
    frame.reserve(payload.size() + frameOverhead);
    frame.push_back(static_cast<std::uint8_t>(type & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(type >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    appendFrameCrc(frame);
    return frame;
}

PressureFrameSummary decodePressureReadings(ByteView frame)
{
    // The count byte sits right after the two type bytes, and readings begin at offset 3.
    const std::size_t count = frame[2];
    assert(frame.size() == pressureFrameLength(count));
    PressureFrameSummary summary;
    summary.readingCount = static_cast<int>(count);
    summary.readings.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each reading is 36 bytes, so reading 1 starts at 39: timestamp at 39–42, then channel ch
        // at 43 + 4·ch.
        const std::size_t base = 3 + pressureReadingSize * i;
        PressureReading& reading = summary.readings[i];
        reading.timestampMs = readUInt32LE(frame, base);
        for (std::size_t ch = 0; ch < reading.pressures.size(); ++ch)
            reading.pressures[ch] = readFloat32LE(frame, base + 4 + 4 * ch);
    }
    return summary;
}

}  // namespace quorvel
