/*
 * Checks the protocol endpoints of both scanner families through one shared table. Each row holds
 * a callable that runs one encoder on the base ScannerProtocolEndpoint interface, plus the
 * expected bytes and acknowledgement ID for each family, or nothing where that family must refuse.
 * The table test runs every row against a fresh endpoint from makeScannerProtocolEndpoint for each
 * family in allScannerFamilies. The remaining tests cover four things: the factory returns the
 * concrete endpoint type, endpoints keep separate partial-frame buffers, setOnPacket redirects
 * delivery, and reset() drops buffered bytes even when called from inside the callback during
 * ingest().
 */
#include "scanner/protocol/ScannerProtocolEndpoint.h"
#include "scanner/protocol/TM40ProtocolEndpoint.h"
#include "scanner/protocol/TM50ProtocolEndpoint.h"

#include "ProtocolTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel {
namespace {

using test::Bytes;
using test::frame;
using test::hex;

// One accepted encoding: the exact frame bytes and the acknowledgement ID the encoder reports for
// them.
struct Expected {
    Bytes bytes;
    std::uint16_t ack;
};

// One table row; the same encode callable is applied to both families, and each family's column
// decides whether a frame is expected.
struct EncoderCase {
    std::string name;
    std::function<std::optional<EncodedScannerCommand>(const ScannerProtocolEndpoint&)> encode;
    std::optional<Expected> tm40;  // nothing: the TM-40 endpoint must answer nothing
    // Same rule as tm40: nothing means the TM-50 endpoint must refuse the input.
    std::optional<Expected> tm50;
};

// Each helper captures its argument by value and defers the call, so one row can be replayed
// against either family's endpoint after the helper has returned.
std::function<std::optional<EncodedScannerCommand>(const ScannerProtocolEndpoint&)> control(ScannerControlCommand c)
{
    return [c](const ScannerProtocolEndpoint& e) { return e.encodeControlCommand(c); };
}
std::function<std::optional<EncodedScannerCommand>(const ScannerProtocolEndpoint&)> rate(std::uint8_t id)
{
    return [id](const ScannerProtocolEndpoint& e) { return e.encodeSampleRate(id); };
}
std::function<std::optional<EncodedScannerCommand>(const ScannerProtocolEndpoint&)> range(std::uint8_t v)
{
    return [v](const ScannerProtocolEndpoint& e) { return e.encodePressureRange(v); };
}
std::function<std::optional<EncodedScannerCommand>(const ScannerProtocolEndpoint&)> network(IPv4Octets a, IPv4Octets m,
                                                                                            std::uint16_t port)
{
    // [=] copies the address, mask and port into the lambda, since the table outlives this call.
    return [=](const ScannerProtocolEndpoint& e) { return e.encodeNetworkConfiguration(a, m, port); };
}
std::function<std::optional<EncodedScannerCommand>(const ScannerProtocolEndpoint&)> setting(TM50USBSetting s)
{
    return [s](const ScannerProtocolEndpoint& e) { return e.encodeUSBSetting(s); };
}

// Worked frames are written out as literal bytes; the rest come from the tests' own
// bit-by-bit frame builder.
std::vector<EncoderCase> encoderTable()
{
    using C = ScannerControlCommand;
    using S = TM50USBSetting;
    // In the four control frames the acknowledgement ID is the second little-endian 16-bit word,
    // not the first: here "11 00" gives 0x0011, while the leading "10 00" is the same in all four.
    const Expected startUSB{hex("10 00 11 00 25 AF"), 0x0011};
    // Where both columns name the same Expected, the two families must emit identical bytes.
    const Expected stop{hex("10 00 02 00 05 F9"), 0x0002};
    const Expected info{hex("10 00 04 00 A3 53"), 0x0004};
    const Expected status{hex("10 00 05 00 92 60"), 0x0005};
    // Bounds set by these rows: sample rate IDs 0 to 4 on both families; pressure range any byte,
    // TM-40 only; network as address, mask, then port little-endian (50000 = 0xC350 gives "50
    // C3"), TM-40 only; USB settings TM-50 only, with CAN pressure rate up to 8, bitrate up to 3,
    // data format 0, sample point up to 2. The 11-bit IDs are written little-endian (2046 = 0x07FE
    // gives "FE 07"). Base and command request IDs stop at 2046, and the status ID at 2047.
    return {
        {"startStreamUSB", control(C::startStreamUSB), startUSB, startUSB},
        {"startStreamTCP", control(C::startStreamTCP), Expected{hex("10 00 01 00 56 AC"), 0x0001}, std::nullopt},
        {"stopStream", control(C::stopStream), stop, stop},
        {"requestDeviceInfo", control(C::requestDeviceInfo), info, info},
        {"requestDeviceStatus", control(C::requestDeviceStatus), status, status},
        {"sampleRate 0", rate(0), Expected{frame(0x20, {0}), 0x20}, Expected{frame(0x20, {0}), 0x20}},
        {"sampleRate 1", rate(1), Expected{hex("20 00 01 7B 5A"), 0x20}, Expected{hex("20 00 01 7B 5A"), 0x20}},
        {"sampleRate 4", rate(4), Expected{hex("20 00 04 DE 0A"), 0x20}, Expected{hex("20 00 04 DE 0A"), 0x20}},
        {"sampleRate 5", rate(5), std::nullopt, std::nullopt},
        {"sampleRate 255", rate(255), std::nullopt, std::nullopt},
        {"pressureRange 0", range(0), Expected{frame(0x30, {0}), 0x30}, std::nullopt},
        {"pressureRange 255", range(255), Expected{frame(0x30, {255}), 0x30}, std::nullopt},
        {"network 192.168.0.50/24:50000", network({192, 168, 0, 50}, {255, 255, 255, 0}, 50000),
         Expected{hex("50 00 C0 A8 00 32 FF FF FF 00 50 C3 3B 52"), 0x50}, std::nullopt},
        {"network 10.1.2.3/8:1", network({10, 1, 2, 3}, {255, 0, 0, 0}, 1),
         Expected{frame(0x50, {10, 1, 2, 3, 255, 0, 0, 0, 1, 0}), 0x50}, std::nullopt},
        {"canPressureRate 0", setting(S::canPressureRate(0)), std::nullopt, Expected{frame(0x32, {0}), 0x32}},
        {"canPressureRate 8", setting(S::canPressureRate(8)), std::nullopt, Expected{frame(0x32, {8}), 0x32}},
        {"canPressureRate 9", setting(S::canPressureRate(9)), std::nullopt, std::nullopt},
        {"canBitrate 3", setting(S::canBitrate(3)), std::nullopt, Expected{frame(0x33, {3}), 0x33}},
        {"canBitrate 4", setting(S::canBitrate(4)), std::nullopt, std::nullopt},
        {"canPressureBaseID 2046", setting(S::canPressureBaseID(2046)), std::nullopt,
         Expected{frame(0x34, {0xFE, 0x07}), 0x34}},
        {"canPressureBaseID 2047", setting(S::canPressureBaseID(2047)), std::nullopt, std::nullopt},
        {"canAutostart on", setting(S::canAutostart(true)), std::nullopt, Expected{hex("35 00 01 E8 F2"), 0x35}},
        {"canAutostart off", setting(S::canAutostart(false)), std::nullopt, Expected{frame(0x35, {0}), 0x35}},
        {"canStatusID 0", setting(S::canStatusID(0)), std::nullopt, Expected{frame(0x39, {0, 0}), 0x39}},
        {"canStatusID 2047", setting(S::canStatusID(2047)), std::nullopt, Expected{hex("39 00 FF 07 46 28"), 0x39}},
        {"canStatusID 2048", setting(S::canStatusID(2048)), std::nullopt, std::nullopt},
        {"canCommandRequestID 2046", setting(S::canCommandRequestID(2046)), std::nullopt,
         Expected{frame(0x3A, {0xFE, 0x07}), 0x3A}},
        {"canCommandRequestID 2047", setting(S::canCommandRequestID(2047)), std::nullopt, std::nullopt},
        {"canDataFormat 0", setting(S::canDataFormat(0)), std::nullopt, Expected{frame(0x3B, {0}), 0x3B}},
        {"canDataFormat 1", setting(S::canDataFormat(1)), std::nullopt, std::nullopt},
        {"canSamplePoint 2", setting(S::canSamplePoint(2)), std::nullopt, Expected{frame(0x3C, {2}), 0x3C}},
        {"canSamplePoint 3", setting(S::canSamplePoint(3)), std::nullopt, std::nullopt},
        {"exitCalibration", setting(S::exitCalibration()), std::nullopt, Expected{hex("1C CA 17 23"), 0xCA1C}},
        {"saveSettings", [](const ScannerProtocolEndpoint& e) { return std::optional(e.encodeSaveSettings()); },
         Expected{hex("99 00 7C BF"), 0x99}, Expected{hex("99 00 7C BF"), 0x99}},
        {"enterDFU", [](const ScannerProtocolEndpoint& e) { return std::optional(e.encodeEnterDFU()); },
         Expected{hex("00 02 4D 3D"), 0x0200}, Expected{hex("00 02 4D 3D"), 0x0200}},
    };
}

// Drives every encoder row through both families, so a family that accepts a refused input or
// emits different bytes fails with the family and row name in its trace.
TEST(EndpointEncoders, FamilyByEncoderTable)
{
    for (const ScannerFamily family : allScannerFamilies) {
        const auto endpoint = makeScannerProtocolEndpoint(family);
        // Stops here on a wrong family; otherwise every row would be checked against the other
        // family's column.
        ASSERT_EQ(endpoint->family(), family);
        for (const EncoderCase& c : encoderTable()) {
            SCOPED_TRACE(std::string(displayName(family)) + " " + c.name);
            // Any family other than tm40 is checked against the tm50 column.
            const std::optional<Expected>& expected = family == ScannerFamily::tm40 ? c.tm40 : c.tm50;
            const std::optional<EncodedScannerCommand> got = c.encode(*endpoint);
            if (!expected) {
                // gtest evaluates the streamed message only when the expectation fails, which is
                // exactly when got holds a value, so got is dereferenced only if it has bytes to
                // show.
                EXPECT_FALSE(got.has_value()) << test::spacedHex(got->bytes);
                continue;
            }
            // ASSERT rather than EXPECT, so the dereferences below never touch an empty optional.
            ASSERT_TRUE(got.has_value());
            // Compared as spaced hex so a mismatch prints readable byte lists on both sides.
            EXPECT_EQ(test::spacedHex(got->bytes), test::spacedHex(expected->bytes));
            EXPECT_EQ(got->acknowledgementID, expected->ack);
        }
    }
}

// Settings built by hand, outside the named constructors, still cannot produce a frame
// with a value the scanner does not accept.
TEST(EndpointEncoders, TM50SettingPayloadWiderThanItsFieldIsRefused)
{
    using K = TM50USBSetting::Kind;
    // Each of these kinds carries a one-byte field; a payload of 0x0100 does not fit and must be
    // refused, not truncated to 0.
    for (K kind : {K::canPressureRate, K::canBitrate, K::canDataFormat, K::canSamplePoint})
        EXPECT_FALSE(makeTM50USBSettingCommand(TM50USBSetting{kind, 0x0100}).has_value());
    // An autostart payload of 2 still encodes as 01, the same frame as canAutostart(true): any
    // non-zero value is written as 1.
    EXPECT_EQ(makeTM50USBSettingCommand(TM50USBSetting{K::canAutostart, 2})->bytes, hex("35 00 01 E8 F2"));
}

TEST(EndpointFactory, BuildsIndependentEndpointsOfTheRightFamily)
{
    const auto tm40 = makeScannerProtocolEndpoint(ScannerFamily::tm40);
    const auto tm50 = makeScannerProtocolEndpoint(ScannerFamily::tm50);
    EXPECT_NE(dynamic_cast<TM40ProtocolEndpoint*>(tm40.get()), nullptr);
    EXPECT_NE(dynamic_cast<TM50ProtocolEndpoint*>(tm50.get()), nullptr);
    // A fresh endpoint has no packet callback until setOnPacket is called.
    EXPECT_FALSE(tm40->onPacket());
    EXPECT_FALSE(tm50->onPacket());

    // Two endpoints of one family share no buffer: half a frame on one does not
    // complete with the other half on the second.
    const auto a = makeScannerProtocolEndpoint(ScannerFamily::tm40);
    const auto b = makeScannerProtocolEndpoint(ScannerFamily::tm40);
    test::PacketLog logA, logB;
    a->setOnPacket(logA.handler());
    b->setOnPacket(logB.handler());
    // The status frame has two type bytes, four payload bytes and two CRC bytes, so the split
    // below hands each endpoint exactly half.
    const Bytes status = test::tm40Status(1, 0, 4);
    a->ingest(std::span(status).first(4));
    b->ingest(std::span(status).subspan(4));
    EXPECT_TRUE(logA.packets.empty());
    EXPECT_TRUE(logB.packets.empty());
}

TEST(EndpointCallback, ReplacingOnPacketRedirectsDelivery)
{
    for (const ScannerFamily family : allScannerFamilies) {
        SCOPED_TRACE(displayName(family));
        const auto endpoint = makeScannerProtocolEndpoint(family);
        // A frame with type 0x0099 and an empty payload decodes on both families, so it is a cheap
        // packet to count deliveries with.
        const Bytes ack = frame(0x0099);
        endpoint->ingest(ack);  // no callback yet: decoded and dropped, no crash

        test::PacketLog first, second;
        endpoint->setOnPacket(first.handler());
        endpoint->ingest(ack);
        endpoint->setOnPacket(second.handler());
        endpoint->ingest(ack);
        endpoint->ingest(ack);
        // The first handler sees only the packet ingested before it was replaced; later packets go
        // only to the second.
        EXPECT_EQ(first.packets.size(), 1u);
        EXPECT_EQ(second.packets.size(), 2u);
        ASSERT_TRUE(endpoint->onPacket());
    }
}

TEST(EndpointReset, DropsAPartialFrameAndKeepsTheCallback)
{
    for (const ScannerFamily family : allScannerFamilies) {
        SCOPED_TRACE(displayName(family));
        const auto endpoint = makeScannerProtocolEndpoint(family);
        test::PacketLog log;
        endpoint->setOnPacket(log.handler());
        const Bytes f = test::pressureFrame(test::readings(3));
        endpoint->ingest(std::span(f).first(50));
        endpoint->reset();
        endpoint->ingest(std::span(f).subspan(50));  // the tail alone is noise
        EXPECT_TRUE(log.packets.empty());
        // After the noise, a whole frame still decodes, so reset() leaves the parser able to
        // resynchronise.
        endpoint->ingest(f);
        ASSERT_EQ(log.packets.size(), 1u);
        // The decoded readings must match the ones encoded, value for value.
        EXPECT_EQ(std::get<PressureFrameSummary>(log.packets[0]).readings, test::readings(3));
    }
}

// The callback runs inside ingest(); an owner that resets the endpoint from it must not
// leave the parser reading freed or stale bytes.
TEST(EndpointReset, ResetFromInsideTheCallbackDropsTheRestOfTheChunk)
{
    for (const ScannerFamily family : allScannerFamilies) {
        SCOPED_TRACE(displayName(family));
        const auto endpoint = makeScannerProtocolEndpoint(family);
        int delivered = 0;
        // The handler resets the endpoint it is being called from, in the middle of ingest().
        endpoint->setOnPacket([&](const ScannerPacket&) {
            ++delivered;
            endpoint->reset();
        });
        const Bytes stream = test::concat({frame(0x0099), test::pressureFrame(test::readings(2)), frame(0x0099)});
        endpoint->ingest(stream);
        // Only the leading ack arrives: the reset inside its callback discards the pressure frame
        // and the trailing ack from the same chunk.
        EXPECT_EQ(delivered, 1);

        // A read larger than the TM-50 buffer bound is fed in slices; a reset during
        // the first slice still drops the rest of the read.
        Bytes large = frame(0x0099);
        // Frames are appended until the read passes 12288 bytes, several times the bound named in
        // the comment above.
        while (large.size() < 3 * 4096)
            large = test::concat({large, test::pressureFrame(test::readings(14))});
        endpoint->ingest(large);
        // Again only the leading ack is counted; none of the pressure frames that follow in the
        // same read are delivered.
        EXPECT_EQ(delivered, 2);

        // After resets made from inside the callback, the endpoint still decodes later input
        // normally.
        endpoint->ingest(frame(0x0099));
        EXPECT_EQ(delivered, 3);
    }
}

}  // namespace
}  // namespace quorvel
