/*
 * These tests feed framed byte streams from the test helpers into a TM50 protocol endpoint or a
 * bare TM50FrameParser, then check the packets collected by a PacketLog and how many bytes the
 * parser still holds. The fixture connects the endpoint's packet callback to the log in SetUp, so
 * each test sees decoded packets in the order they arrive. The tests cover device information,
 * status decoding and its range checks, acknowledgements, pressure and record frames, skipped
 * frames, resynchronising after a bad frame, and the buffer's size bound.
 */
#include "scanner/protocol/TM50ProtocolEndpoint.h"

#include "ProtocolTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvel {
namespace {

using test::Bytes;
using test::frame;
using test::hex;
using test::TM50StatusFields;

class TM50Parsing : public ::testing::Test {
protected:
    // Must run before any ingest, or decoded packets would have nowhere to go.
    void SetUp() override { endpoint.setOnPacket(log.handler()); }
    void ingest(const Bytes& bytes) { endpoint.ingest(bytes); }
    const std::vector<ScannerPacket>& packets() const { return log.packets; }
    // The count of bytes the parser holds that have not yet formed a frame; zero means every byte
    // fed so far was consumed.
    std::size_t buffered() const { return endpoint.parser().bufferedByteCount(); }

    TM50ProtocolEndpoint endpoint;
    test::PacketLog log;
};

TEST_F(TM50Parsing, DeviceInformationByModelByte)
{
    // Model byte 0 maps to "TM50.025.8", and firmware bytes 3 and 7 join as "3.7"; this packet
    // leaves the network fields empty or zero.
    ingest(test::tm50DeviceInfo(0, 3, 7));
    ASSERT_EQ(packets().size(), 1u);
    const auto& info = std::get<DeviceInfoSummary>(packets()[0]);
    EXPECT_EQ(info.canonicalID, "0A1B2C3D4E5F60718293A4B5");
    EXPECT_EQ(info.serialNumber, "8293A4B5");
    EXPECT_EQ(info.firmwareVersion, "3.7");
    EXPECT_EQ(info.sensorModel, "TM50.025.8");
    EXPECT_EQ(info.ipAddress, "");
    EXPECT_EQ(info.subnetMask, "");
    EXPECT_EQ(info.port, 0);

    // Model byte 255 has no name and becomes "Unknown"; firmware 10 and 0 print as "10.0", with no
    // padding.
    ingest(test::tm50DeviceInfo(255, 10, 0));
    ASSERT_EQ(packets().size(), 2u);
    EXPECT_EQ(std::get<DeviceInfoSummary>(packets()[1]).sensorModel, "Unknown");
    EXPECT_EQ(std::get<DeviceInfoSummary>(packets()[1]).firmwareVersion, "10.0");

    ingest(test::tm50DeviceInfo(7, 1, 0));  // consumed, no packet
    // The acknowledgement that follows shows the parser picks up right after the skipped frame and
    // holds nothing afterwards.
    ingest(frame(0x0099));
    ASSERT_EQ(packets().size(), 3u);
    EXPECT_EQ(packets()[2], ScannerPacket(CommandAck{0x0099}));
    EXPECT_EQ(buffered(), 0u);
}

TEST_F(TM50Parsing, StatusDecodesEveryField)
{
    TM50StatusFields fields;
    fields.canPressureBase = 0x0123;
    // 2047 is the top status ID the range checks accept; the boundary table rejects 2048.
    fields.canStatus = 2047;
    fields.canCommandRequest = 0;
    ingest(test::tm50Status(fields));
    ASSERT_EQ(packets().size(), 1u);
    // Start from the default summary and override only the three CAN fields, so the equality check
    // also covers every other decoded field.
    DeviceStatusSummary expected = test::tm50DefaultStatusSummary();
    expected.canPressureBaseID = 0x0123;
    expected.canStatusID = 2047;
    expected.canCommandRequestID = 0;
    EXPECT_EQ(std::get<DeviceStatusSummary>(packets()[0]), expected);
}

TEST_F(TM50Parsing, StatusCarriesTheStreamRateAsTextAndHertz)
{
    const std::pair<const char*, int> rates[] = {
        {"50 Hz", 50}, {"100 Hz", 100}, {"250 Hz", 250}, {"500 Hz", 500}, {"1000 Hz", 1000},
    };
    // Rate IDs 0 to 4 index the table; ID 5 is rejected in the boundary table.
    for (std::uint8_t id = 0; id < std::size(rates); ++id) {
        // Clear the log each round so packets()[0] is always this round's status.
        log.packets.clear();
        TM50StatusFields fields;
        fields.usbRate = id;
        ingest(test::tm50Status(fields));
        ASSERT_EQ(packets().size(), 1u);
        const auto& status = std::get<DeviceStatusSummary>(packets()[0]);
        EXPECT_EQ(status.sampleRate, rates[id].first);
        EXPECT_EQ(status.sampleRateHz, rates[id].second) << rates[id].first;
        EXPECT_EQ(status.usbPressureRateID, id);
    }
}

// Each case changes one field from its default. The same verdict must come from decodeStatus on
// the bare payload and from the parser on the whole frame.
TEST(TM50StatusRanges, BoundaryTable)
{
    struct Case {
        const char* name;
        void (*change)(TM50StatusFields&);
        bool accepted;
    };
    const Case cases[] = {
        {"streaming 0", [](TM50StatusFields& f) { f.streaming = 0; }, true},
        {"streaming 2", [](TM50StatusFields& f) { f.streaming = 2; }, false},
        {"calibration mode 1", [](TM50StatusFields& f) { f.calibrationMode = 1; }, true},
        {"calibration mode 2", [](TM50StatusFields& f) { f.calibrationMode = 2; }, false},
        {"board calibration 0", [](TM50StatusFields& f) { f.boardCalibration = 0; }, true},
        {"board calibration 255", [](TM50StatusFields& f) { f.boardCalibration = 255; }, false},
        {"usb rate 0", [](TM50StatusFields& f) { f.usbRate = 0; }, true},
        {"usb rate 5", [](TM50StatusFields& f) { f.usbRate = 5; }, false},
        {"can rate 9", [](TM50StatusFields& f) { f.canRate = 9; }, false},
        {"can bitrate 4", [](TM50StatusFields& f) { f.canBitrate = 4; }, false},
        {"autostart 0", [](TM50StatusFields& f) { f.canAutostart = 0; }, true},
        {"autostart 2", [](TM50StatusFields& f) { f.canAutostart = 2; }, false},
        {"data format 1", [](TM50StatusFields& f) { f.canDataFormat = 1; }, false},
        {"sample point 3", [](TM50StatusFields& f) { f.canSamplePoint = 3; }, false},
        {"pressure base 0", [](TM50StatusFields& f) { f.canPressureBase = 0; }, true},
        {"pressure base 2047", [](TM50StatusFields& f) { f.canPressureBase = 2047; }, false},
        {"status ID FF 07", [](TM50StatusFields& f) { f.canStatus = 0x07FF; }, true},
        {"status ID FF 08", [](TM50StatusFields& f) { f.canStatus = 0x08FF; }, false},
        {"status ID 2048", [](TM50StatusFields& f) { f.canStatus = 2048; }, false},
        {"command request 2047", [](TM50StatusFields& f) { f.canCommandRequest = 2047; }, false},
        {"command request FFFF", [](TM50StatusFields& f) { f.canCommandRequest = 0xFFFF; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TM50StatusFields fields;
        c.change(fields);
        const Bytes payload = test::tm50StatusPayload(fields);
        EXPECT_EQ(TM50FrameParser::decodeStatus(payload).has_value(), c.accepted);

        // Through the parser: an out-of-range status is consumed whole and costs
        // exactly its own bytes; the acknowledgement behind it still arrives.
        TM50FrameParser parser;
        test::PacketLog log;
        parser.onPacket = log.handler();
        // The acknowledgement placed after the status checks that a rejected status does not
        // swallow the next frame.
        parser.feed(test::concat({test::tm50Status(fields), frame(0x0099)}));
        // An accepted status gives two packets (status, then ack); a rejected one gives only the
        // ack.
        ASSERT_EQ(log.packets.size(), c.accepted ? 2u : 1u);
        EXPECT_EQ(log.packets.back(), ScannerPacket(CommandAck{0x0099}));
        EXPECT_EQ(parser.bufferedByteCount(), 0u);
    }
    // A zero-filled 14-byte status payload and a zero-filled 16-byte device-info payload are both
    // rejected.
    EXPECT_FALSE(TM50FrameParser::decodeStatus(Bytes(14, 0)).has_value());
    EXPECT_FALSE(TM50FrameParser::decodeDeviceInfo(Bytes(16, 0)).has_value());
}

TEST_F(TM50Parsing, EveryAcknowledgementTypeAndTheTimestampResponse)
{
    // For frame 0x0010, the acknowledged command comes from the payload (05 00 gives 0x0005);
    // every other acknowledgement reports its own frame ID. Frame 0x1003 yields an empty
    // TimestampResponse.
    ingest(test::concat({frame(0x0010, {0x05, 0x00}), frame(0x0020, {1}), frame(0x0032, {1}), frame(0x0033, {1}),
                         frame(0x0034, {1, 0}), frame(0x0035, {1}), frame(0x0039, {1, 0}), frame(0x003A, {1, 0}),
                         frame(0x003B, {0}), frame(0x003C, {1}), frame(0x0099), frame(0xCA1C),
                         frame(0x1003, {9, 9, 9, 9})}));
    const std::vector<ScannerPacket> expected{
        CommandAck{0x0005}, CommandAck{0x0020}, CommandAck{0x0032}, CommandAck{0x0033}, CommandAck{0x0034},
        CommandAck{0x0035}, CommandAck{0x0039}, CommandAck{0x003A}, CommandAck{0x003B}, CommandAck{0x003C},
        CommandAck{0x0099}, CommandAck{0xCA1C}, TimestampResponse{}};
    EXPECT_EQ(packets(), expected);
}

TEST_F(TM50Parsing, PressureFramesOfOneToFourteenReadings)
{
    // Readings of 1, 2 and 14 cover the smallest and largest counts the test name gives.
    for (std::size_t n : {1u, 2u, 14u}) {
        log.packets.clear();
        ingest(test::pressureFrame(test::readings(n, 42)));
        ASSERT_EQ(packets().size(), 1u) << n;
        const auto& f = std::get<PressureFrameSummary>(packets()[0]);
        EXPECT_EQ(f.readingCount, static_cast<int>(n));
        EXPECT_EQ(f.readings, test::readings(n, 42));
    }
}

TEST_F(TM50Parsing, RecordFrameIsVerifiedAndDiscarded)
{
    // A one-byte 3 plus 156 bytes of 0x5A makes a 157-byte payload; the frame adds 4 bytes, for
    // 161.
    const Bytes records = frame(0xCCCC, test::concat({{3}, Bytes(156, 0x5A)}));
    ASSERT_EQ(records.size(), 161u);
    ingest(test::concat({records, frame(0x0099)}));
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0], ScannerPacket(CommandAck{0x0099}));
}

TEST_F(TM50Parsing, TM40OnlyFramesAreNoise)
{
    // Frames 0x0030 and 0x0050 produce no packet, but they are consumed, so the acknowledgement
    // behind them still arrives.
    ingest(test::concat({frame(0x0030, {1}), frame(0x0050, Bytes(10, 0)), frame(0x0099)}));
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0], ScannerPacket(CommandAck{0x0099}));
}

// A failed frame is rescanned from its second byte: a real frame inside it is found.
TEST_F(TM50Parsing, RealFrameInsideAFailedFrameIsFound)
{
    // The first payload bytes are the real frame the test expects to find once the outer frame
    // fails.
    Bytes status = frame(0x1005, test::concat({hex("99 00 7C BF"), Bytes(11, 0)}));
    status.back() ^= 0xFF;  // break the CRC
    ingest(status);
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0], ScannerPacket(CommandAck{0x0099}));
}

TEST_F(TM50Parsing, EmptyChunkChangesNothing)
{
    const Bytes ack = frame(0x0034, {1, 0});
    // The first four bytes of the acknowledgement stay buffered; the empty chunk leaves that count
    // at 4.
    ingest(Bytes(ack.begin(), ack.begin() + 4));
    ingest({});
    EXPECT_EQ(buffered(), 4u);
    EXPECT_TRUE(packets().empty());
    ingest(Bytes(ack.begin() + 4, ack.end()));
    EXPECT_EQ(packets().size(), 1u);
}

// The 4,096-byte bound is kept by slicing large reads, never by dropping bytes that were
// already buffered or that arrive in a large read.
TEST_F(TM50Parsing, LargeReadsLoseNothing)
{
    const Bytes full = test::pressureFrame(test::readings(14, 7));
    // Each 14-reading frame is 509 bytes, so the loop stops at 10 frames (5,090 bytes).
    ASSERT_EQ(full.size(), 509u);
    Bytes stream;
    std::size_t frames = 0;
    while (stream.size() < 5000) {
        stream.insert(stream.end(), full.begin(), full.end());
        ++frames;
    }
    // A buffered partial frame, then a read far beyond the bound.
    ingest(Bytes(stream.begin(), stream.begin() + 300));
    EXPECT_EQ(buffered(), 300u);
    ingest(Bytes(stream.begin() + 300, stream.end()));
    EXPECT_EQ(packets().size(), frames);
    EXPECT_EQ(buffered(), 0u);

    // A single read of 5,000 bytes whose first frame starts at its first byte.
    log.packets.clear();
    ingest(Bytes(stream.begin(), stream.begin() + 5000));
    // 5,000 / 509 = 9 whole frames decode, and 5,000 % 509 = 419 bytes of the tenth stay buffered.
    EXPECT_EQ(packets().size(), 5000u / 509u);
    EXPECT_EQ(buffered(), 5000u % 509u);
}

TEST_F(TM50Parsing, BufferNeverExceedsItsBoundOnEndlessNoise)
{
    // A fixed seed makes the noise the same on every run.
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        Bytes chunk(1 + rng() % 6000);
        for (auto& b : chunk)
            b = static_cast<std::uint8_t>(rng());
        // Sprinkle claimed headers of the longest frames so the parser waits often.
        for (std::size_t at = 0; at + 3 < chunk.size(); at += 700) {
            chunk[at] = 0xBB;
            chunk[at + 1] = 0xAA;
            chunk[at + 2] = 14;
        }
        ingest(chunk);
        // Checked after every chunk; chunks of up to 6,000 bytes are larger than the bound
        // themselves.
        ASSERT_LE(buffered(), TM50FrameParser::maximumBufferSize);
    }
}

}  // namespace
}  // namespace quorvel
