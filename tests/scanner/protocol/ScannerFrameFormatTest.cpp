/*
 * Checks the frame-format helpers that the parsers build on. It covers the CRC-16/CCITT-FALSE
 * routine against its check value and against the test support's bit-by-bit reference CRC for
 * every length up to 300. It also covers frame CRC checks, including swapped CRC bytes, the hex
 * and little-endian byte helpers, and the byte offsets at which pressure readings are decoded.
 * Each test builds its bytes with the support builders and calls the library functions directly,
 * with no endpoint and no shared state.
 */
#include "scanner/protocol/ScannerFrameFormat.h"

#include "ProtocolTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string_view>

namespace quorvel {
namespace {

using test::Bytes;

// Converts characters one for one, so "123456789" becomes the nine bytes of the standard CRC check
// string.
Bytes ascii(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

TEST(Crc16CCITTFalse, CheckValuesOfTheDefinition)
{
    EXPECT_EQ(crc16CCITTFalse(ascii("123456789")), 0x29B1);
    EXPECT_EQ(crc16CCITTFalse({}), 0xFFFF);
    const Bytes digits = ascii("xx123456789yy");
    // Bounds 2 and 11 enclose exactly the nine digits between "xx" and "yy". Equal bounds 5 and 5
    // give an empty slice, whose CRC is the initial value 0xFFFF.
    EXPECT_EQ(crc16CCITTFalseOfSlice(digits, 2, 11), 0x29B1);
    EXPECT_EQ(crc16CCITTFalseOfSlice(digits, 5, 5), 0xFFFF);
}

// The library folds eight bytes per step; every length and alignment must agree with the
// bit-by-bit definition.
TEST(Crc16CCITTFalse, AgreesWithTheBitwiseDefinitionForEveryLength)
{
    // A fixed seed makes every run use the same bytes, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (std::size_t length = 0; length <= 300; ++length) {
        Bytes bytes(length);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(crc16CCITTFalse(bytes), test::referenceCrc(bytes)) << "length " << length;
    }
}

TEST(FrameCrc, SwappedCrcBytesFailUnlessBothAreEqual)
{
    // The frame is type 0x0020 written low byte first (20 00), the payload 01, and two CRC bytes
    // at indices 3 and 4.
    Bytes good = test::frame(0x0020, {0x01});
    ASSERT_EQ(test::spacedHex(good), "20 00 01 7B 5A");
    EXPECT_TRUE(frameCrcMatches(good));
    Bytes swapped = good;
    std::swap(swapped[3], swapped[4]);
    EXPECT_FALSE(frameCrcMatches(swapped));

    // Search a one-byte payload whose CRC has equal halves: swapping then changes nothing.
    bool found = false;
    // Each v becomes a two-byte payload, low byte first, which puts the CRC at indices 4 and 5
    // rather than 3 and 4.
    for (unsigned v = 0; v < 65536 && !found; ++v) {
        Bytes f = test::frame(0x0020, {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)});
        if (f[4] == f[5]) {
            std::swap(f[4], f[5]);
            EXPECT_TRUE(frameCrcMatches(f));
            found = true;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(frameCrcMatches(Bytes{0xFF, 0xFF, 0xFF}));  // too short to hold type and CRC
}

TEST(ByteHelpers, HexAndLittleEndianFields)
{
    EXPECT_EQ(uppercaseHexString(Bytes{0x0A, 0xFF, 0x00}), "0AFF00");
    EXPECT_EQ(uppercaseHexString(Bytes{}), "");

    Bytes bytes(6, 0);
    storeUInt16LE(bytes, 4, 0xC350);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 0x50, 0xC3}));
    EXPECT_EQ(readUInt16LE(bytes, 4), 0xC350);
    EXPECT_EQ(readUInt32LE(Bytes{0x78, 0x56, 0x34, 0x12}, 0), 0x12345678u);
    // All-ones bytes show that combining them yields 0xFFFFFFFF with no sign extension.
    EXPECT_EQ(readUInt32LE(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 0), 0xFFFFFFFFu);
}

TEST(PressureFrameLayout, TwoReadingFrameOffsets)
{
    // Each reading is a 4-byte timestamp plus eight 4-byte floats, so 36 bytes. Two readings give
    // 72 bytes, plus 3 header bytes (type and count) and 2 CRC bytes, for 77.
    EXPECT_EQ(pressureFrameLength(2), 77u);
    Bytes f = test::pressureFrame(test::readings(2));
    ASSERT_EQ(f.size(), 77u);
    // Place markers where the second reading's timestamp and P8 must be read from.
    f[39] = 0x44;
    f[40] = 0x33;
    f[41] = 0x22;
    f[42] = 0x11;
    const float marker = -1234.5f;
    const auto bits = std::bit_cast<std::uint32_t>(marker);
    for (int i = 0; i < 4; ++i)
        f[71 + i] = static_cast<std::uint8_t>(bits >> (8 * i));

    const PressureFrameSummary summary = decodePressureReadings(f);
    ASSERT_EQ(summary.readingCount, 2);
    ASSERT_EQ(summary.readings.size(), 2u);
    EXPECT_EQ(summary.readings[0], test::readings(2)[0]);
    EXPECT_EQ(summary.readings[1].timestampMs, 0x11223344u);
    EXPECT_EQ(summary.readings[1].pressures[7], marker);
    // The untouched seventh channel must keep its built value, which shows the channel offsets are
    // not shifted by one slot.
    EXPECT_EQ(summary.readings[1].pressures[6], test::readings(2)[1].pressures[6]);
}

// Pressures pass through bit for bit, whatever the scanner sends (NaN, infinities, -0).
TEST(PressureFrameLayout, FloatsPassThroughBitExact)
{
    PressureReading r;
    r.timestampMs = 0xFFFFFFFF;
    r.pressures = {std::numeric_limits<float>::quiet_NaN(),
                   std::numeric_limits<float>::infinity(),
                   -0.0f,
                   std::numeric_limits<float>::denorm_min(),
                   -std::numeric_limits<float>::max(),
                   1.0f,
                   2.0f,
                   3.0f};
    const PressureFrameSummary summary = decodePressureReadings(test::pressureFrame({r}));
    ASSERT_EQ(summary.readings.size(), 1u);
    EXPECT_EQ(summary.readings[0].timestampMs, 0xFFFFFFFFu);
    // Bit patterns are compared because NaN never equals itself and -0.0f compares equal to 0.0f.
    for (std::size_t ch = 0; ch < 8; ++ch)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(summary.readings[0].pressures[ch]),
                  std::bit_cast<std::uint32_t>(r.pressures[ch]))
            << "channel " << ch;
}

}  // namespace
}  // namespace quorvel
