// Whole streams through both endpoints: chunking must not matter, and damage in the
// stream must cost what it should and no more.
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include "ProtocolTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvel {
namespace {

using test::Bytes;
using test::concat;
using test::frame;
using test::hex;

struct Stream {
    Bytes bytes;
    std::vector<ScannerPacket> packets;  // what a correct parser delivers, in order

    void add(const Bytes& f, std::optional<ScannerPacket> packet = std::nullopt)
    {
        bytes.insert(bytes.end(), f.begin(), f.end());
        if (packet) packets.push_back(*packet);
    }
};

PressureFrameSummary summary(const std::vector<PressureReading>& readings)
{
    return {static_cast<int>(readings.size()), readings};
}

DeviceStatusSummary tm40Status(bool streaming, const char* rate, int hertz, const char* range)
{
    DeviceStatusSummary s;
    s.isStreaming = streaming;
    s.sampleRate = rate;
    s.sampleRateHz = hertz;
    s.pressureRange = range;
    return s;
}

// Every frame type the TM-40 knows, with some noise between them, repeated with fresh
// timestamps so the stream is several thousand bytes long.
Stream tm40MixedStream()
{
    Stream s;
    DeviceInfoSummary info{
        "0A1B2C3D4E5F60718293A4B5", "8293A4B5", "1.12", "TM40.125.8", "192.168.0.50", "255.255.255.0", 50000};
    for (std::uint32_t round = 0; round < 4; ++round) {
        const std::uint32_t t = round * 1000;
        s.add(hex("55 66 77"));  // noise: no TM-40 type starts with these pairs
        s.add(test::tm40Status(0, 0, 1), tm40Status(false, "100 Hz", 100, round == 0 ? "Unknown" : "+/-12500 Pa"));
        s.add(test::tm40DeviceInfo(2, 1, 12), info);
        s.add(test::tm40Status(1, 0, 4), tm40Status(true, "1000 Hz", 1000, "+/-12500 Pa"));
        s.add(frame(0x0010, {0x11, 0x00}), CommandAck{0x0011});
        s.add(frame(0x0020, {4}), CommandAck{0x0020});
        s.add(frame(0x0030, {2}), CommandAck{0x0030});
        s.add(frame(0x0050, Bytes(10, 7)), CommandAck{0x0050});
        s.add(frame(0x0099), CommandAck{0x0099});
        s.add(frame(0x1003, {1, 2, 3, 4}), TimestampResponse{});
        s.add(frame(0xAABB, {0}));  // no readings, no packet
        for (std::size_t n : {1u, 14u, 1u, 40u}) {
            const auto rs = test::readings(n, t + static_cast<std::uint32_t>(n));
            s.add(test::pressureFrame(rs), summary(rs));
        }
    }
    return s;
}

Stream tm50MixedStream()
{
    Stream s;
    DeviceInfoSummary info{"0A1B2C3D4E5F60718293A4B5", "8293A4B5", "2.3", "TM50.025.8", "", "", 0};
    const DeviceStatusSummary status = test::tm50DefaultStatusSummary();
    for (std::uint32_t round = 0; round < 8; ++round) {
        const std::uint32_t t = round * 1000;
        s.add(hex("55 66 77"));
        s.add(test::tm50DeviceInfo(0, 2, 3), info);
        s.add(test::tm50Status({}), status);
        s.add(frame(0x0010, {0x02, 0x00}), CommandAck{0x0002});
        for (std::uint16_t type : {0x0020, 0x0032, 0x0033, 0x0035, 0x003B, 0x003C})
            s.add(frame(type, {0}), CommandAck{type});
        for (std::uint16_t type : {0x0034, 0x0039, 0x003A})
            s.add(frame(type, {1, 2}), CommandAck{type});
        s.add(frame(0x0099), CommandAck{0x0099});
        s.add(frame(0xCA1C), CommandAck{0xCA1C});
        s.add(frame(0x1003, {1, 2, 3, 4}), TimestampResponse{});
        s.add(frame(0xCCCC, concat({{2}, Bytes(104, 0x33)})));  // verified, no packet
        for (std::size_t n : {1u, 14u, 1u, 14u}) {
            const auto rs = test::readings(n, t + static_cast<std::uint32_t>(n));
            s.add(test::pressureFrame(rs), summary(rs));
        }
    }
    return s;
}

std::vector<ScannerPacket> feedInChunks(ScannerFamily family, const Bytes& bytes, const std::vector<std::size_t>& cuts)
{
    const auto endpoint = makeScannerProtocolEndpoint(family);
    test::PacketLog log;
    endpoint->setOnPacket(log.handler());
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        endpoint->ingest(std::span(bytes).subspan(from, cut - from));
        from = cut;
    }
    endpoint->ingest(std::span(bytes).subspan(from));
    return log.packets;
}

std::vector<ScannerPacket> feedWhole(ScannerFamily family, const Bytes& bytes)
{
    return feedInChunks(family, bytes, {});
}

std::vector<ScannerPacket> feedByteByByte(ScannerFamily family, const Bytes& bytes)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < bytes.size(); ++i)
        cuts.push_back(i);
    return feedInChunks(family, bytes, cuts);
}

std::vector<ScannerPacket> feedRandomly(ScannerFamily family, const Bytes& bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::size_t> cuts;
    // Mostly small reads, now and then one far beyond the TM-50 buffer bound.
    for (std::size_t at = 0;;) {
        at += (rng() % 8 == 0) ? 1 + rng() % 6000 : 1 + rng() % 80;
        if (at >= bytes.size()) break;
        cuts.push_back(at);
    }
    return feedInChunks(family, bytes, cuts);
}

TEST(StreamFraming, ChunkingMakesNoDifference)
{
    for (const ScannerFamily family : allScannerFamilies) {
        SCOPED_TRACE(displayName(family));
        const Stream s = family == ScannerFamily::tm40 ? tm40MixedStream() : tm50MixedStream();
        ASSERT_GT(s.bytes.size(), 2 * 4096u);
        EXPECT_EQ(feedWhole(family, s.bytes), s.packets);
        EXPECT_EQ(feedByteByByte(family, s.bytes), s.packets);
        for (unsigned seed = 1; seed <= 20; ++seed)
            ASSERT_EQ(feedRandomly(family, s.bytes, seed), s.packets) << "seed " << seed;
    }
}

// Damage followed by a fixed tail of good frames. `fromDamage` is what the damaged part
// itself still yields; the whole tail must always decode.
struct ResyncCase {
    const char* name;
    ScannerFamily family;
    Bytes damage;
    std::vector<ScannerPacket> fromDamage;
};

Bytes corrupted(Bytes f, std::size_t at)
{
    f[at] ^= 0x40;
    return f;
}

Bytes truncated(const Bytes& f, std::size_t keep)
{
    return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(keep));
}

std::vector<ResyncCase> resyncTable()
{
    const auto tm40 = ScannerFamily::tm40;
    const auto tm50 = ScannerFamily::tm50;
    const Bytes save = hex("99 00 7C BF");
    const Bytes manyFrames = [] {
        Bytes b;
        for (std::uint32_t i = 0; i < 250; ++i)
            b = concat({b, test::pressureFrame(test::readings(1, i))});
        return b;
    }();
    std::vector<ScannerPacket> manyPackets;
    for (std::uint32_t i = 0; i < 250; ++i)
        manyPackets.push_back(summary(test::readings(1, i)));

    test::TM50StatusFields outOfRange;
    Bytes saveInsidePayload = test::tm50StatusPayload(outOfRange);
    std::copy(save.begin(), save.end(), saveInsidePayload.begin());  // streaming byte 0x99: out of range

    return {
        // Noise costs one byte per byte.
        {"TM-40 stray byte", tm40, hex("55"), {}},
        {"TM-40 junk of unknown types", tm40, hex("00 00 01 02 03 FF FE 77 66"), {}},
        // Bad CRCs: the scan resumes one byte after the failed frame's start.
        {"TM-40 bad CRC acknowledgement", tm40, concat({hex("99 00 7C BE"), save}), {CommandAck{0x0099}}},
        {"TM-40 corrupted device information", tm40, corrupted(test::tm40DeviceInfo(1, 1, 0), 10), {}},
        {"TM-40 frame cut short", tm40, truncated(test::pressureFrame(test::readings(2)), 30), {}},
        // A false pressure header inside data claims many bytes; the real frames inside
        // them are found, not thrown away with the claim.
        {"TM-40 false header claiming 77 bytes",
         tm40,
         concat({hex("BB AA 02"), test::tm40Status(1, 0, 0), save}),
         {tm40Status(true, "50 Hz", 50, "Unknown"), CommandAck{0x0099}}},
        {"TM-40 false header claiming 9185 bytes", tm40, concat({hex("BB AA FF"), manyFrames}), manyPackets},
        {"TM-40 empty pressure frame", tm40, frame(0xAABB, {0}), {}},
        {"TM-50 stray byte", tm50, hex("55"), {}},
        {"TM-50 pressure count 0", tm50, hex("BB AA 00"), {}},
        {"TM-50 pressure count 15", tm50, concat({hex("BB AA 0F"), save}), {CommandAck{0x0099}}},
        {"TM-50 record count 10", tm50, concat({hex("CC CC 0A"), save}), {CommandAck{0x0099}}},
        {"TM-50 bad CRC status around an acknowledgement",
         tm50,
         corrupted(frame(0x1005, saveInsidePayload), 18),
         {CommandAck{0x0099}}},
        // A frame with a good CRC is consumed whole even when its fields are refused:
        // the acknowledgement bytes inside its payload are not a frame.
        {"TM-50 out-of-range status around an acknowledgement", tm50, frame(0x1005, saveInsidePayload), {}},
        {"TM-50 unknown model byte", tm50, test::tm50DeviceInfo(7, 1, 0), {}},
        {"TM-50 frame cut short", tm50, truncated(test::pressureFrame(test::readings(2)), 30), {}},
        {"TM-50 TM-40 network acknowledgement", tm50, frame(0x0050, Bytes(10, 0)), {}},
    };
}

Stream tailFor(ScannerFamily family)
{
    Stream tail;
    tail.add(frame(0x0099), CommandAck{0x0099});
    if (family == ScannerFamily::tm40)
        tail.add(test::tm40Status(1, 0, 2), tm40Status(true, "250 Hz", 250, "Unknown"));
    else
        tail.add(frame(0x1003, {0, 0, 0, 0}), TimestampResponse{});
    const auto rs = test::readings(2, 77);
    tail.add(test::pressureFrame(rs), summary(rs));
    return tail;
}

TEST(StreamFraming, ResynchronisationTable)
{
    for (const ResyncCase& c : resyncTable()) {
        SCOPED_TRACE(c.name);
        const Stream tail = tailFor(c.family);
        const Bytes stream = concat({c.damage, tail.bytes});
        std::vector<ScannerPacket> expected = c.fromDamage;
        expected.insert(expected.end(), tail.packets.begin(), tail.packets.end());
        EXPECT_EQ(feedWhole(c.family, stream), expected);
        EXPECT_EQ(feedByteByByte(c.family, stream), expected);
    }
}

}  // namespace
}  // namespace quorvel
