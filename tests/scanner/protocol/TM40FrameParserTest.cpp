/*
 * Tests the TM-40 endpoint and its frame parser. It covers chunk boundaries, acknowledgement and
 * timestamp frames, and decoding of device information and status. It also covers the model ID
 * that the parser caches from device information and uses for the pressure range of later status,
 * pressure frames up to 255 readings, and how many bytes stay buffered. The fixture connects the
 * endpoint's packet handler to a PacketLog in SetUp, so packets decoded by each ingest call appear
 * in packets() in stream order. The last test calls the parser's decoders directly on a bare
 * parser.
 */
#include "scanner/protocol/TM40ProtocolEndpoint.h"

#include "ProtocolTestSupport.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::Bytes;
using test::frame;
using test::hex;

// Each test gets a fresh endpoint and log. SetUp has to install the handler before the first
// ingest; otherwise decoded packets are not recorded.
class TM40Parsing : public ::testing::Test {
protected:
    void SetUp() override { endpoint.setOnPacket(log.handler()); }
    void ingest(const Bytes& bytes) { endpoint.ingest(bytes); }
    const std::vector<ScannerPacket>& packets() const { return log.packets; }

    TM40ProtocolEndpoint endpoint;
    test::PacketLog log;
};

TEST_F(TM40Parsing, StatusInOneByteChunksDecodesAfterTheLastByte)
{
    const Bytes status = test::tm40Status(1, 1, 3);
    ASSERT_EQ(status.size(), 8u);
    // Checking before every byte shows that nothing is emitted from a partial frame and that the
    // status decodes only once its eighth byte arrives.
    for (std::size_t i = 0; i < status.size(); ++i) {
        EXPECT_TRUE(packets().empty()) << "before byte " << i;
        ingest({status[i]});
    }
    ASSERT_EQ(packets().size(), 1u);
    const auto& s = std::get<DeviceStatusSummary>(packets()[0]);
    EXPECT_TRUE(s.isStreaming);
    EXPECT_TRUE(s.isTcpClientConnected);
    EXPECT_EQ(s.sampleRate, "500 Hz");
    EXPECT_EQ(s.sampleRateHz, 500);
    EXPECT_EQ(s.pressureRange, "Unknown");
    // The calibration and CAN fields have no TM-40 source, so they must all stay false or zero.
    EXPECT_FALSE(s.calibrationModeActive || s.boardCalibrationValid || s.usbPressureRateID || s.canPressureRateID ||
                 s.canBitrateID || s.canAutostartEnabled || s.canDataFormatID || s.canSamplePointID ||
                 s.canPressureBaseID || s.canStatusID || s.canCommandRequestID);
}

TEST_F(TM40Parsing, TwoFramesInOneChunkArriveInStreamOrder)
{
    // The hex bytes are a 0x0010 acknowledgement with payload 04 00 and its CRC. The
    // acknowledgement reports that payload as the code 0x0004, not its own frame type.
    ingest(test::concat({frame(0x0099), hex("10 00 04 00 A3 53")}));
    ASSERT_EQ(packets().size(), 2u);
    EXPECT_EQ(packets()[0], ScannerPacket(CommandAck{0x0099}));
    EXPECT_EQ(packets()[1], ScannerPacket(CommandAck{0x0004}));  // echo of requestDeviceInfo
}

TEST_F(TM40Parsing, EveryAcknowledgementTypeAndTheTimestampResponse)
{
    // For 0x0010 the code comes from the payload (11 00 gives 0x0011). The other acknowledgements
    // report their frame type whatever their payload holds, and 0x1003 yields an empty
    // TimestampResponse.
    ingest(test::concat({frame(0x0010, {0x11, 0x00}), frame(0x0020, {4}), frame(0x0030, {2}),
                         frame(0x0050, Bytes(10, 0)), frame(0x0099), frame(0x1003, {1, 2, 3, 4})}));
    const std::vector<ScannerPacket> expected{CommandAck{0x0011}, CommandAck{0x0020}, CommandAck{0x0030},
                                              CommandAck{0x0050}, CommandAck{0x0099}, TimestampResponse{}};
    EXPECT_EQ(packets(), expected);
}

TEST_F(TM40Parsing, DeviceInformationDecidesThePressureRangeOfLaterStatus)
{
    ingest(test::tm40DeviceInfo(2, 1, 12));
    ingest(test::tm40Status(0, 0, 7));
    ASSERT_EQ(packets().size(), 2u);
    const auto& info = std::get<DeviceInfoSummary>(packets()[0]);
    EXPECT_EQ(info.canonicalID, "0A1B2C3D4E5F60718293A4B5");
    EXPECT_EQ(info.serialNumber, "8293A4B5");
    EXPECT_EQ(info.sensorModel, "TM40.125.8");
    EXPECT_EQ(info.firmwareVersion, "1.12");
    EXPECT_EQ(info.ipAddress, "192.168.0.50");
    EXPECT_EQ(info.subnetMask, "255.255.255.0");
    EXPECT_EQ(info.port, 50000);
    const auto& status = std::get<DeviceStatusSummary>(packets()[1]);
    EXPECT_FALSE(status.isStreaming);
    // Rate ID 7 is outside the rate table, so the text carries the raw ID and no frequency is
    // given.
    EXPECT_EQ(status.sampleRate, "Unknown(7)");
    EXPECT_EQ(status.sampleRateHz, std::nullopt);
    EXPECT_EQ(status.pressureRange, "+/-12500 Pa");
    // Model 2 is now cached from the device information, and it is what turned the status pressure
    // range into +/-12500 Pa.
    EXPECT_EQ(endpoint.parser().cachedModelID(), 2);

    // Reset forgets the model until the next device information.
    endpoint.reset();
    EXPECT_EQ(endpoint.parser().cachedModelID(), 0);
    ingest(test::tm40Status(1, 0, 0));
    EXPECT_EQ(std::get<DeviceStatusSummary>(packets().back()).pressureRange, "Unknown");
    ingest(test::tm40DeviceInfo(1, 0, 0));
    ingest(test::tm40Status(1, 0, 0));
    // After the reset the log holds, in order, a status (index 2), the new device information (3)
    // and a status (4). Major 0 and minor 0 give the firmware text "0.0".
    EXPECT_EQ(std::get<DeviceInfoSummary>(packets()[3]).sensorModel, "TM40.025.8");
    EXPECT_EQ(std::get<DeviceInfoSummary>(packets()[3]).firmwareVersion, "0.0");
    EXPECT_EQ(std::get<DeviceStatusSummary>(packets()[4]).pressureRange, "+/-2500 Pa");
}

TEST_F(TM40Parsing, ModelAndRateTextsTable)
{
    struct Case {
        std::uint8_t model;
        const char* sensorModel;
        const char* range;
    };
    // Only models 1 and 2 are known; 0, 3 and 255 all fall back to "Unknown". Clearing the log
    // keeps each round's packets at indices 0 and 1, and each round sends fresh device information
    // before its status.
    for (const Case c :
         {Case{0, "Unknown", "Unknown"}, Case{1, "TM40.025.8", "+/-2500 Pa"}, Case{2, "TM40.125.8", "+/-12500 Pa"},
          Case{3, "Unknown", "Unknown"}, Case{255, "Unknown", "Unknown"}}) {
        SCOPED_TRACE(static_cast<int>(c.model));
        log.packets.clear();
        ingest(test::concat({test::tm40DeviceInfo(c.model, 2, 0), test::tm40Status(1, 0, 0)}));
        ASSERT_EQ(packets().size(), 2u);
        EXPECT_EQ(std::get<DeviceInfoSummary>(packets()[0]).sensorModel, c.sensorModel);
        EXPECT_EQ(std::get<DeviceStatusSummary>(packets()[1]).pressureRange, c.range);
    }
    const std::pair<const char*, std::optional<int>> rates[] = {
        {"50 Hz", 50},   {"100 Hz", 100},   {"250 Hz", 250},
        {"500 Hz", 500}, {"1000 Hz", 1000}, {"Unknown(5)", std::nullopt},
    };
    // ID 5 is one past the five known rates, so it shows the fallback text.
    for (std::uint8_t id = 0; id <= 5; ++id) {
        log.packets.clear();
        ingest(test::tm40Status(2, 2, id));  // flags other than 1 read as false
        ASSERT_EQ(packets().size(), 1u);
        const auto& s = std::get<DeviceStatusSummary>(packets()[0]);
        EXPECT_EQ(s.sampleRate, rates[id].first);
        EXPECT_EQ(s.sampleRateHz, rates[id].second) << rates[id].first;
        EXPECT_FALSE(s.isStreaming);
        EXPECT_FALSE(s.isTcpClientConnected);
    }
}

TEST_F(TM40Parsing, EmptyPressureFrameIsConsumedWithoutAPacket)
{
    // A count byte of 0 means no readings. The whole frame must still be consumed (nothing left
    // buffered), and the following acknowledgement must decode normally.
    ingest(frame(0xAABB, {0x00}));
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(endpoint.parser().bufferedByteCount(), 0u);
    ingest(frame(0x0099));
    EXPECT_EQ(packets().size(), 1u);
}

TEST_F(TM40Parsing, LargestPressureFrameWaitsForAll9185Bytes)
{
    // 255 is the largest value a one-byte count can hold: 255 * 36 + 5 = 9185 bytes.
    const Bytes f = test::pressureFrame(test::readings(255, 0xFFFFFF00u));
    ASSERT_EQ(f.size(), 9185u);
    // Every byte but the last is supplied, so the parser must keep all 9184 and emit nothing.
    ingest(Bytes(f.begin(), f.end() - 1));
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(endpoint.parser().bufferedByteCount(), 9184u);
    ingest({f.back()});
    ASSERT_EQ(packets().size(), 1u);
    const auto& summary = std::get<PressureFrameSummary>(packets()[0]);
    EXPECT_EQ(summary.readingCount, 255);
    EXPECT_EQ(summary.readings, test::readings(255, 0xFFFFFF00u));  // timestamps wrap past 2^32
}

TEST_F(TM40Parsing, EmptyChunkChangesNothing)
{
    const Bytes status = test::tm40Status(1, 0, 1);
    // Three bytes are buffered first. The empty chunk must leave that count at 3 and must not
    // disturb the later completion.
    ingest(Bytes(status.begin(), status.begin() + 3));
    ingest({});
    EXPECT_EQ(endpoint.parser().bufferedByteCount(), 3u);
    ingest(Bytes(status.begin() + 3, status.end()));
    EXPECT_EQ(packets().size(), 1u);
}

// Types the TM-40 does not know are noise even when their CRC is right: the TM-50-only
// frames cost one byte at a time and produce nothing.
TEST_F(TM40Parsing, TM50OnlyFramesAreNoise)
{
    ingest(test::concat({frame(0x0032, {1}), frame(0xCA1C), frame(0xCCCC, Bytes(53, 0)), frame(0x0099)}));
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0], ScannerPacket(CommandAck{0x0099}));
}

// Frames are consumed through a read index: a single multi-megabyte read of small frames
// is framed in linear time (an erase-front per frame would take minutes here).
TEST_F(TM40Parsing, OneHugeReadOfSmallFrames)
{
    // A single one-reading frame is 36 + 5 = 41 bytes. The loop packs as many whole frames as fit
    // in 4 MiB, then adds 10 bytes of another frame.
    const Bytes one = test::pressureFrame(test::readings(1));
    Bytes stream;
    stream.reserve(4u << 20);
    while (stream.size() + one.size() <= (4u << 20))
        stream.insert(stream.end(), one.begin(), one.end());
    stream.insert(stream.end(), one.begin(), one.begin() + 10);  // and a partial frame
    std::size_t count = 0;
    // Counting replaces the fixture's log for this test, so packets() stays empty here. The 10
    // trailing bytes must remain buffered, not be dropped.
    endpoint.setOnPacket([&count](const ScannerPacket&) { ++count; });
    ingest(stream);
    EXPECT_EQ(count, (stream.size() - 10) / one.size());
    EXPECT_EQ(endpoint.parser().bufferedByteCount(), 10u);
}

TEST(TM40Decoders, RefuseFramesThatAreTooShortOrInconsistent)
{
    TM40FrameParser parser;
    const Bytes info = test::tm40DeviceInfo(1, 1, 0);
    // A truncated device information frame must decode to nothing and must not leave a model ID
    // cached.
    EXPECT_FALSE(parser.decodeDeviceInfo(std::span(info).first(34)).has_value());
    EXPECT_EQ(parser.cachedModelID(), 0);
    const Bytes status = test::tm40Status(1, 0, 0);
    EXPECT_FALSE(parser.decodeStatus(std::span(status).first(7)).has_value());
    // "BB AA 01 00" claims one reading but carries one byte of it. The empty frame is refused
    // here, although the endpoint consumes it silently. One extra trailing byte makes the length
    // disagree with the count.
    EXPECT_FALSE(TM40FrameParser::decodePressureFrame(hex("BB AA 01 00")).has_value());
    EXPECT_FALSE(TM40FrameParser::decodePressureFrame(frame(0xAABB, {0})).has_value());
    Bytes longer = test::pressureFrame(test::readings(1));
    longer.push_back(0);
    EXPECT_FALSE(TM40FrameParser::decodePressureFrame(longer).has_value());
}

}  // namespace
}  // namespace quorvel
