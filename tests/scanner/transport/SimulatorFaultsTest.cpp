// The simulator's fault switches do what they say and nothing else: merged frames are
// late but never held back, an abrupt close comes after the last frame, a late
// acknowledgement still comes before the answer behind it, and the program refuses values
// a real scanner could not send.
#include <cstdio>
#include <sys/wait.h>

#include "SimulatorTestSupport.h"

using namespace std::chrono_literals;

namespace quorvel {
namespace {

using testing::simConfig;
using testing::spinUntil;
using testing::TcpSide;
using testing::UsbSide;

// One reading a millisecond, none lost or repeated (at 1000 Hz).
void expectContiguous(const std::vector<PressureReading>& readings)
{
    for (std::size_t i = 1; i < readings.size(); ++i)
        ASSERT_EQ(readings[i].timestampMs, readings[0].timestampMs + i) << "reading " << i;
}

// Merged frames go out when the merge count is reached or the stream ends, with no
// further command to push them. At 1000 Hz a frame is 365 bytes: 45 of them fill the
// fast mode's backlog before 50 are merged; in real time the last 3 of 10 frames are a
// merge that the reading limit cuts short.
struct MergeCase {
    const char* name;
    bool realTime;
    int mergeFrames;
    std::uint64_t readings;
};
class MergedStream : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergedStream, EveryReadingArrivesWithoutAnotherCommand)
{
    const auto param = GetParam();
    auto config = simConfig(ScannerFamily::tm40);
    config.settings.rateID = 4;
    config.readingLimit = param.readings;
    config.faults.mergeFrames = param.mergeFrames;
    sim::ScannerSimulator simulator(config, {.realTime = param.realTime});
    UsbSide usb(ScannerFamily::tm40);
    usb.open(simulator.plugIn());
    usb.control(ScannerControlCommand::startStreamUSB);
    ASSERT_TRUE(spinUntil([&] { return usb.sink.readingCount() >= param.readings; }))
        << usb.sink.readingCount() << " of " << param.readings;
    expectContiguous(usb.sink.readings());
}

INSTANTIATE_TEST_SUITE_P(Faults, MergedStream,
                         ::testing::Values(MergeCase{"fast_merge50", false, 50, 1070},
                                           MergeCase{"realtime_merge7", true, 7, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MergedStream, StoppingTheStreamReleasesTheMergedFrames)
{
    auto config = simConfig(ScannerFamily::tm40);
    config.settings.rateID = 4;
    config.faults.mergeFrames = 50;  // half a second of readings
    sim::ScannerSimulator simulator(config);
    UsbSide usb(ScannerFamily::tm40);
    usb.open(simulator.plugIn());
    usb.control(ScannerControlCommand::startStreamUSB);
    ASSERT_TRUE(spinUntil([&] { return simulator.snapshot().readingsProduced >= 100; }));
    simulator.stopStreaming();
    const auto produced = simulator.snapshot().readingsProduced;
    ASSERT_TRUE(spinUntil([&] { return usb.sink.readingCount() >= produced; }))
        << usb.sink.readingCount() << " of " << produced;
    EXPECT_EQ(usb.sink.readingCount(), produced);
    expectContiguous(usb.sink.readings());
}

// The host reads every frame the device sent before the link went down. Over a pty the
// last frame used to be lost with the master most of the time, so this repeats.
struct CloseCase {
    std::uint64_t frames;
    int mergeFrames;
};
constexpr CloseCase closeCases[] = {{1, 0}, {2, 0}, {8, 0}, {8, 3}};

TEST(AbruptClose, OverAPtyComesAfterTheLastFrame)
{
    for (const auto& c : closeCases) {
        for (int run = 0; run < 50; ++run) {
            SCOPED_TRACE(::testing::Message() << c.frames << " frames, merge " << c.mergeFrames << ", run " << run);
            auto config = simConfig(ScannerFamily::tm40);
            config.faults.closeAfterFrames = static_cast<int>(c.frames);
            config.faults.mergeFrames = c.mergeFrames;
            sim::ScannerSimulator simulator(config, {.realTime = false});
            UsbSide usb(ScannerFamily::tm40);
            usb.open(simulator.plugIn());
            usb.control(ScannerControlCommand::startStreamUSB);
            ASSERT_TRUE(spinUntil([&] { return usb.log.size() >= 1; }));
            usb.client->ioQueue().runSync([] {});
            EXPECT_EQ(usb.log.events(), (std::vector<std::string>{"disconnected: device closed stream"}));
            ASSERT_EQ(usb.sink.readingCount(), c.frames);  // one reading a frame at 100 Hz
        }
    }
}

TEST(AbruptClose, OverTcpComesAfterTheLastFrame)
{
    for (const auto& c : closeCases) {
        for (int run = 0; run < 10; ++run) {
            SCOPED_TRACE(::testing::Message() << c.frames << " frames, merge " << c.mergeFrames << ", run " << run);
            auto config = simConfig(ScannerFamily::tm40);
            config.faults.closeAfterFrames = static_cast<int>(c.frames);
            config.faults.mergeFrames = c.mergeFrames;
            sim::ScannerSimulator simulator(config, {.realTime = false});
            TcpSide tcp;
            ASSERT_EQ(tcp.connect(simulator.listenTcp()), "success");
            tcp.control(ScannerControlCommand::startStreamTCP);
            ASSERT_TRUE(spinUntil([&] { return tcp.log.size() >= 2; }));
            tcp.client->ioQueue().runSync([] {});
            EXPECT_EQ(tcp.log.events(), (std::vector<std::string>{"error: read failed: Connection reset by peer",
                                                                  "disconnected: Read failed"}));
            ASSERT_EQ(tcp.sink.readingCount(), c.frames);
        }
    }
}

std::string describe(const ScannerPacket& packet)
{
    if (const auto* ack = std::get_if<CommandAck>(&packet)) {
        char text[16];
        std::snprintf(text, sizeof text, "ack %04X", ack->identifier);
        return text;
    }
    if (std::holds_alternative<DeviceInfoSummary>(packet)) return "info";
    if (std::holds_alternative<DeviceStatusSummary>(packet)) return "status";
    return "other";
}

// A scanner acknowledges a request before it answers it, however late the
// acknowledgement is; the late acknowledgement is still late.
TEST(LateAcknowledgements, StayAheadOfTheAnswersBehindThem)
{
    auto config = simConfig(ScannerFamily::tm50);
    config.faults.ackDelayMs = 40;
    sim::ScannerSimulator simulator(config);
    UsbSide usb(ScannerFamily::tm50);
    usb.open(simulator.plugIn());
    const auto start = std::chrono::steady_clock::now();
    usb.control(ScannerControlCommand::requestDeviceInfo);
    usb.send(usb.endpoint->encodeSampleRate(2));
    usb.control(ScannerControlCommand::requestDeviceStatus);
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceStatusSummary>().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    std::vector<std::string> order;
    for (const auto& packet : usb.sink.others())
        order.push_back(describe(packet));
    EXPECT_EQ(order, (std::vector<std::string>{"ack 0004", "info", "ack 0020", "ack 0005", "status"}));
}

#ifdef SCANNER_SIM_PATH
// What the program prints on both streams and how it ends, for arguments that must make
// it stop before it serves anything (one that runs instead is ended after 5 s: 124).
std::pair<std::string, int> runRefused(const std::string& arguments)
{
    const std::string command = "timeout 5 " SCANNER_SIM_PATH " " + arguments + " </dev/null 2>&1";
    FILE* program = ::popen(command.c_str(), "r");
    if (program == nullptr) return {"popen failed", -1};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, program) != nullptr)
        output += buffer;
    const int status = ::pclose(program);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SimulatorProgram, RefusesValuesOutsideTheFamilysRange)
{
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"--rate -1", "scanner-sim: --rate takes 0 to 4, not -1\n"},
        {"--rate 5", "scanner-sim: --rate takes 0 to 4, not 5\n"},
        {"--rate 2x", "scanner-sim: --rate takes 0 to 4, not 2x\n"},
        {"--family tm50 --model 7", "scanner-sim: --model of a TM-50 is 0 or 255, not 7\n"},
        {"--model 7 --family tm50", "scanner-sim: --model of a TM-50 is 0 or 255, not 7\n"},
        {"--model 255", "scanner-sim: --model of a TM-40 is 1 or 2, not 255\n"},
        {"--readings -5", "scanner-sim: --readings takes 0 or more, not -5\n"},
        {"--tcp 70000", "scanner-sim: --tcp takes 0 to 65535, not 70000\n"},
        {"--serial 12345", "scanner-sim: --serial takes 8 hex digits, not 12345\n"},
        {"--serial 1234ABCG", "scanner-sim: --serial takes 8 hex digits, not 1234ABCG\n"},
    };
    for (const auto& c : cases) {
        const auto [output, exitCode] = runRefused(c.arguments);
        EXPECT_EQ(output, c.message) << c.arguments;
        EXPECT_EQ(exitCode, 2) << c.arguments;
    }
}
#endif

}  // namespace
}  // namespace quorvel
