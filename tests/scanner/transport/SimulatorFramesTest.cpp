// The simulator's own frame builder and device model, checked on their own (never
// against the application's protocol code).
#include "SimDevice.h"
#include "SimFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

namespace quorvel::sim {
namespace {

// Reads two hex digits at a time and skips single spaces between them, so "C0 A8 00" becomes the
// three bytes C0, A8, 00.
Bytes parseHex(const std::string& text)
{
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The nine ASCII digits must give the check value 0x29B1. With a length of zero, no byte is
// processed and the result is the starting register value 0xFFFF.
TEST(SimFrames, CrcCheckValues)
{
    const char* digits = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const std::uint8_t*>(digits), 9), 0x29B1);
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
}

// Every frame is a two-byte type with its low byte first, then the payload, then the CRC with its
// low byte first. A control command is type 0x0010 carrying its code as a two-byte payload, so
// controlCommand(0x0011) is 10 00, then 11 00, then the CRC 25 AF. The 0xCA1C case shows the byte
// swap plainly as 1C CA.
TEST(SimFrames, ReproducesTheReferenceCommandFrames)
{
    struct Case {
        Bytes built;
        const char* expected;
    };
    const Case cases[] = {
        {controlCommand(0x0011), "10 00 11 00 25 AF"},
        {controlCommand(0x0001), "10 00 01 00 56 AC"},
        {controlCommand(0x0002), "10 00 02 00 05 F9"},
        {controlCommand(0x0004), "10 00 04 00 A3 53"},
        {controlCommand(0x0005), "10 00 05 00 92 60"},
        {frame(0x0020, {0x01}), "20 00 01 7B 5A"},
        {frame(0x0099, {}), "99 00 7C BF"},
        {frame(0x0200, {}), "00 02 4D 3D"},
        {frame(0xCA1C, {}), "1C CA 17 23"},
    };
    // hex() must print uppercase pairs separated by single spaces for these strings to match.
    for (const auto& c : cases)
        EXPECT_EQ(hex(c.built), c.expected);
}

// The TM-40 information frame is 35 bytes. Bytes 0 and 1 are the type 0x1004, bytes 2 to 13 are
// the twelve ID bytes (1 to 12 here), and bytes 20 to 29 are the IP, the mask and the port with
// its low byte first (50000 = 0xC350, written 50 C3). Bytes 30 to 32 are model, firmware major and
// firmware minor, and the last two bytes are the CRC.
TEST(SimFrames, DeviceFramesHaveTheirLayouts)
{
    Tm40Info info;
    for (std::size_t i = 0; i < 12; ++i)
        info.uniqueID[i] = static_cast<std::uint8_t>(i + 1);
    info.ip = {192, 168, 0, 50};
    info.mask = {255, 255, 255, 0};
    info.port = 50000;
    info.model = 2;
    info.firmwareMajor = 1;
    info.firmwareMinor = 12;
    const Bytes tm40 = tm40DeviceInfo(info);
    ASSERT_EQ(tm40.size(), 35u);
    EXPECT_EQ(tm40[0], 0x04);
    EXPECT_EQ(tm40[1], 0x10);
    EXPECT_EQ(tm40[2], 1);
    EXPECT_EQ(tm40[13], 12);
    EXPECT_EQ(Bytes(tm40.begin() + 20, tm40.begin() + 30), parseHex("C0 A8 00 32 FF FF FF 00 50 C3"));
    EXPECT_EQ(tm40[30], 2);
    EXPECT_EQ(tm40[31], 1);
    EXPECT_EQ(tm40[32], 12);
    // The status is type 0x1005 with four payload bytes, built from the three arguments with a
    // zero fourth byte: 2 + 4 + 2 = 8 bytes.
    EXPECT_EQ(tm40Status(true, false, 4), frame(0x1005, {1, 0, 4, 0}));
    EXPECT_EQ(tm40Status(true, false, 4).size(), 8u);

    Tm50Status status;
    status.canStatusID = 2047;
    const Bytes tm50 = tm50Status(status);
    ASSERT_EQ(tm50.size(), 19u);
    // 2047 = 0x07FF, stored low byte first at offsets 13 and 14 of the 19-byte TM-50 status.
    EXPECT_EQ(tm50[13], 0xFF);
    EXPECT_EQ(tm50[14], 0x07);
    EXPECT_EQ(tm50DeviceInfo(Tm50Info{}).size(), 19u);

    // Two readings: 77 bytes; the second timestamp at 39, its P8 at 71.
    Reading a, b;
    a.timestampMs = 1;
    // Four distinct bytes make the little-endian order visible: the stamp appears as D4 C3 B2 A1.
    b.timestampMs = 0xA1B2C3D4;
    b.pressures[7] = -12.5f;
    const Bytes pressure = pressureFrame({a, b});
    ASSERT_EQ(pressure.size(), 77u);
    EXPECT_EQ(pressure[2], 2);
    EXPECT_EQ(Bytes(pressure.begin() + 39, pressure.begin() + 43), parseHex("D4 C3 B2 A1"));
    float p8;
    // The float is copied out with memcpy because offset 71 is not aligned for a float; -12.5 is
    // exact in binary, so an exact comparison holds.
    std::memcpy(&p8, pressure.data() + 71, 4);
    EXPECT_EQ(p8, -12.5f);
    // The CRC covers everything before its own two bytes, header included: 77 - 2 = 75 bytes.
    EXPECT_EQ(crc16(pressure.data(), 75), pressure[75] | (pressure[76] << 8));
}

TEST(SimFrames, CommandReaderFindsCommandsAmongNoise)
{
    CommandReader reader(Family::tm50);
    // A3 54 differs by one bit from the valid CRC A3 53 of controlCommand(0x0004), so the reader
    // must throw this frame away rather than report it.
    Bytes stream = parseHex("55 10 00 04 00 A3 54");  // junk, then a control frame with a bad CRC
    const Bytes good = controlCommand(0x0005);
    stream.insert(stream.end(), good.begin(), good.end());
    const Bytes setting = frame(0x0039, {0xFF, 0x07});
    stream.insert(stream.end(), setting.begin(), setting.end());
    std::vector<Command> commands;
    // Feeding single bytes forces the reader to keep partial frames between calls.
    for (auto byte : stream) {  // one byte at a time
        auto got = reader.feed(&byte, 1);
        commands.insert(commands.end(), got.begin(), got.end());
    }
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].type, 0x0010);
    EXPECT_EQ(commands[0].payload, (Bytes{0x05, 0x00}));
    EXPECT_EQ(commands[1].type, 0x0039);
    // Seven skipped bytes are the junk 0x55 plus the six bytes of the rejected frame. The good
    // frames that follow add nothing to this count.
    EXPECT_EQ(reader.skippedBytes(), 7u);
    // A TM-40 does not take the TM-50's settings.
    CommandReader tm40(Family::tm40);
    EXPECT_TRUE(tm40.feed(setting.data(), setting.size()).empty());
}

TEST(SimDevice, AnswersCommandsAndRemembersSettings)
{
    SimConfig config;
    config.family = Family::tm50;
    config.model = 0;
    SimDevice device(config);
    // Every call goes in over the USB route and returns the outputs that this one command caused.
    const auto send = [&](const Bytes& bytes) { return device.receive(Route::usb, bytes.data(), bytes.size()); };

    auto out = send(frame(0x0020, {4}));
    ASSERT_EQ(out.size(), 1u);
    // A setting is acknowledged by echoing its own frame back unchanged, and the value is kept in
    // settings().
    EXPECT_EQ(out[0].bytes, frame(0x0020, {4}));
    EXPECT_EQ(device.settings().rateID, 4);
    EXPECT_TRUE(send(frame(0x0020, {5})).empty());  // out of range: ignored
    EXPECT_EQ(send(frame(0x0034, {0xFE, 0x07})).size(), 1u);
    // 0x07FE (2046) is taken and 0x07FF (2047) is refused without an answer, so the stored value
    // stays at 2046.
    EXPECT_TRUE(send(frame(0x0034, {0xFF, 0x07})).empty());
    EXPECT_EQ(device.settings().tm50.canPressureBaseID, 2046);
    EXPECT_TRUE(send(controlCommand(0x0001)).empty());  // no TCP stream on a TM-50

    out = send(controlCommand(0x0005));
    // The acknowledgement comes first, then the 19-byte reply.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, controlCommand(0x0005));
    EXPECT_EQ(out[1].bytes.size(), 19u);
    EXPECT_EQ(out[1].bytes[5], 4);  // the USB rate byte follows the setting

    out = send(controlCommand(0x0011));
    EXPECT_EQ(device.streamRoute(), Route::usb);
    EXPECT_TRUE(send(frame(0x0200, {})).empty());  // update mode: no answer
    EXPECT_TRUE(device.enteredDfu());
    // Entering update mode also ends the USB stream that 0x0011 had started.
    EXPECT_FALSE(device.streamRoute());
}

TEST(SimDevice, AcknowledgementFaults)
{
    SimConfig config;
    // With dropAckEvery = 2 the second acknowledgement is dropped, and the first and third are
    // kept.
    config.faults.dropAckEvery = 2;
    config.faults.ackDelayMs = 30;
    config.faults.saveDelayMs = 500;
    SimDevice device(config);
    const Bytes stop = controlCommand(0x0002);
    const Bytes save = frame(0x0099, {});
    auto first = device.receive(Route::usb, stop.data(), stop.size());
    auto second = device.receive(Route::usb, stop.data(), stop.size());
    auto third = device.receive(Route::usb, save.data(), save.size());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].delayMs, 30);
    EXPECT_TRUE(second.empty());
    ASSERT_EQ(third.size(), 1u);
    // A save waits for both delays: 30 + 500 = 530 ms. The save is still counted once in
    // settings().
    EXPECT_EQ(third[0].delayMs, 530);
    EXPECT_EQ(device.settings().saves, 1);

    // Dropped by the identifier the acknowledgement carries: a control command's code, or
    // another command's type. Every other command is still acknowledged.
    struct Case {
        int dropped;
        Bytes command;
        bool acknowledged;
    };
    const Case cases[] = {
        {0x0002, stop, false},
        {0x0002, controlCommand(0x0011), true},
        {0x0010, stop, true},
        {0x0099, save, false},
        {0x0099, stop, true},
    };
    // Each case uses a new device, so the drop rule is the only thing being tested.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dropped);
        SimConfig dropping;
        dropping.faults.dropAckWithID = c.dropped;
        SimDevice quiet(dropping);
        const auto out = quiet.receive(Route::usb, c.command.data(), c.command.size());
        EXPECT_EQ(!out.empty(), c.acknowledged);
    }
}

TEST(SimDevice, StreamsContiguousReadingsThroughTheClockWrap)
{
    SimConfig config;
    // Readings are produced from clockStartMs onward and stop once readingLimit is reached.
    config.settings.rateID = 4;  // 1000 Hz: ten readings a frame
    config.clockStartMs = 0xFFFFFFFAu;
    config.readingLimit = 25;
    SimDevice device(config);
    device.startStreaming(Route::usb);
    std::vector<Bytes> frames;
    while (!device.readingLimitReached())
        frames.push_back(device.nextStreamFrame());
    // 25 readings at ten a frame give frames of 10, 10 and 5 readings. Each frame is 36 bytes per
    // reading plus a 3-byte header and a 2-byte CRC.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), 36u * 10 + 5);
    EXPECT_EQ(frames[2].size(), 36u * 5 + 5);
    std::uint32_t expected = 0xFFFFFFFAu;
    for (const auto& f : frames) {
        // f[2] holds the count of readings, and reading i starts at 3 + 36 * i with its stamp
        // first. p[3] is widened before the 24-bit shift so that a high byte does not overflow
        // int.
        for (std::size_t i = 0; i < f[2]; ++i) {
            const std::uint8_t* p = f.data() + 3 + 36 * i;
            const std::uint32_t t = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
            EXPECT_EQ(t, expected);
            ++expected;
        }
    }
    // 0xFFFFFFFA + 25 = 2^32 + 19, so the counter ends at 19 after going through zero.
    EXPECT_EQ(expected, 19u);  // wrapped past 2^32
}

// A jittered stamp lies up to the jitter after the sample time, which the sample-time flow
// shows on every channel.
TEST(SimDevice, JitteredStampsFollowTheSampleTimeTheirReadingsCarry)
{
    SimConfig config;
    config.settings.rateID = 4;  // 1000 Hz
    config.clockStartMs = 5000;
    config.readingLimit = 200;
    config.flow.kind = FlowModel::Kind::sampleTime;
    config.faults.stampJitterMs = 1;
    SimDevice device(config);
    device.startStreaming(Route::usb);
    std::set<std::uint32_t> lateness;
    float expectedSample = 0;
    while (!device.readingLimitReached()) {
        const Bytes f = device.nextStreamFrame();
        for (std::size_t i = 0; i < f[2]; ++i) {
            const std::uint8_t* p = f.data() + 3 + 36 * i;
            const std::uint32_t t = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
            std::array<float, 8> pressures{};
            std::memcpy(pressures.data(), p + 4, sizeof pressures);
            // The sample-time flow writes the reading's index (0, 1, 2, …) into all eight
            // channels, and that index gives the sample time in milliseconds after the clock
            // start.
            for (float value : pressures)
                EXPECT_EQ(value, expectedSample);
            // The subtraction is unsigned, so a stamp earlier than its sample time would wrap to a
            // huge value and show up in the set. The check against {0, 1} therefore also proves
            // that no stamp comes early.
            lateness.insert(t - 5000 - static_cast<std::uint32_t>(expectedSample));
            ++expectedSample;
        }
    }
    EXPECT_EQ(expectedSample, 200.0f);
    EXPECT_EQ(lateness, (std::set<std::uint32_t>{0, 1}));
}

TEST(SimDevice, ProbeFlowFollowsTheAngles)
{
    std::mt19937 random(1);
    FlowModel flow;
    flow.speedMps = 20;
    flow.portChannels = {4, 3, 2, 1, 0};  // reversed wiring
    const auto still = flow.pressures(random);
    // Dynamic pressure is 0.5 · 1.225 · 20² = 245 Pa.
    const double q = 0.5 * 1.225 * 400;
    // With the wiring reversed, channel 4 receives the pressure of the port listed first.
    EXPECT_NEAR(still[4], q, 1e-3);                     // central: stagnation
    // 245 · (1 − 1.125) = −30.625 Pa.
    EXPECT_NEAR(still[3], q * (1 - 2.25 * 0.5), 1e-3);  // 45 degrees off
    // With both angles zero, each opposite pair of ports reads the same.
    EXPECT_FLOAT_EQ(still[3], still[2]);
    EXPECT_FLOAT_EQ(still[1], still[0]);
    flow.yawDeg = 10;
    flow.pitchDeg = -5;
    const auto turned = flow.pressures(random);
    EXPECT_GT(turned[0], turned[1]);  // right above left for positive yaw
    EXPECT_LT(turned[3], turned[2]);  // top below bottom for negative pitch
    FlowModel constant;
    constant.kind = FlowModel::Kind::constant;
    constant.constant = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(constant.pressures(random)[7], 8.0f);
}

TEST(SimDevice, StreamFaultsShapeTheFrames)
{
    SimConfig config;
    // Rate 1 gives one reading a frame: 36 + 5 = 41 bytes.
    config.settings.rateID = 1;  // one reading a frame
    config.faults.badCrcEvery = 2;
    config.faults.nanEvery = 3;
    config.faults.falseHeaderEvery = 4;
    SimDevice device(config);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(device.nextStreamFrame());
    // The CRC is checked over the frame that starts at offset, so bytes in front of it are left
    // out, such as the 5-byte false header.
    const auto crcOk = [](const Bytes& f, std::size_t offset) {
        const std::size_t n = f.size() - offset;
        return crc16(f.data() + offset, n - 2) == (f[f.size() - 2] | (f[f.size() - 1] << 8));
    };
    EXPECT_TRUE(crcOk(frames[0], 0));
    EXPECT_FALSE(crcOk(frames[1], 0));
    float p1;
    // Offset 7 is P1, past the 3-byte header and the 4-byte stamp of the only reading. nanEvery =
    // 3 puts the NaN in the third frame.
    std::memcpy(&p1, frames[2].data() + 7, 4);
    EXPECT_TRUE(std::isnan(p1));
    // falseHeaderEvery = 4 puts five extra bytes in front of the fourth frame: 41 + 5.
    ASSERT_EQ(frames[3].size(), 41u + 5);
    EXPECT_EQ(Bytes(frames[3].begin(), frames[3].begin() + 5), parseHex("BB AA 01 00 00"));
    EXPECT_FALSE(crcOk(frames[3], 5));  // the fourth is also an even frame
}

}  // namespace
}  // namespace quorvel::sim
