// The simulator's fault switches do what they say and nothing else: merged frames are
// late but never held back, an abrupt close comes after the last frame, a late
// acknowledgement still comes before the answer behind it, and the program refuses values
// a real scanner could not send.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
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

// The stamp clock against the sample time, as the host sees them with --sample-time (every
// channel carries the reading's sample time): the readings at which what a stamp lies from
// its sample time changes, and what it lies from then on. The first entry is the first
// reading's; the sample time itself runs on, one period a reading.
struct ClockStep {
    std::uint32_t sampleMs;
    std::uint32_t stampOffsetMs;
    bool operator==(const ClockStep&) const = default;
};

std::vector<ClockStep> clockSteps(const std::vector<PressureReading>& readings, std::uint32_t periodMs)
{
    std::vector<ClockStep> steps;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const auto sample = static_cast<std::uint32_t>(readings[i].pressures[0]);
        if (i > 0) {
            EXPECT_EQ(sample, static_cast<std::uint32_t>(readings[i - 1].pressures[0]) + periodMs) << i;
        }
        const std::uint32_t offset = readings[i].timestampMs - sample;
        if (steps.empty() || steps.back().stampOffsetMs != offset) steps.push_back({sample, offset});
    }
    return steps;
}

std::ostream& operator<<(std::ostream& out, const ClockStep& step)
{
    return out << "{sample " << step.sampleMs << " ms, offset " << step.stampOffsetMs << " ms}";
}

// The clock switches step the stamps once, at the first reading sampled at or after the
// time given, and refuse what cannot be meant. Fast mode: the device time starts with the
// stream, so the step falls on a known reading.
TEST(SimulatorProgram, ClockSwitchesStepTheStampsOnceAtTheirTime)
{
    const std::uint32_t start = sim::SimConfig{}.clockStartMs;
    struct Case {
        const char* arguments;
        std::uint64_t readings;
        std::uint32_t periodMs;
        std::vector<ClockStep> steps;
    };
    const Case cases[] = {
        {"--rate 4 --clock-step-at 1 --clock-step-by 1500", 2000, 1, {{0, start}, {1000, start + 1500}}},
        {"--rate 4 --clock-step-by -3000 --clock-step-at 1", 2000, 1, {{0, start}, {1000, start - 3000}}},
        // Between two readings (100 Hz): the next one steps, here back to 0.
        {"--rate 1 --clock-restart-at 0.025", 6, 10, {{0, start}, {30, 0u - 30}}},
        {"--rate 1 --clock-step-at 5 --clock-step-by 1", 6, 10, {{0, start}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string command = SCANNER_SIM_PATH " --fast --sample-time --readings " + std::to_string(c.readings) +
                                    " " + c.arguments + " < /dev/null 2>/dev/null";
        FILE* program = ::popen(command.c_str(), "r");
        ASSERT_NE(program, nullptr);
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, program), nullptr);
        const std::string text(line);
        ASSERT_EQ(text.rfind("pty: ", 0), 0u) << text;
        {
            UsbSide usb(ScannerFamily::tm40);
            usb.open(text.substr(5, text.find_last_not_of("\r\n") - 4));
            usb.control(ScannerControlCommand::startStreamUSB);
            EXPECT_TRUE(spinUntil([&] { return usb.sink.readingCount() >= c.readings; }));
            EXPECT_EQ(clockSteps(usb.sink.readings(), c.periodMs), c.steps);
            usb.send(usb.endpoint->encodeEnterDFU());
        }
        EXPECT_EQ(::pclose(program), 0);
    }

    struct Refusal {
        const char* arguments;
        const char* message;
    };
    const Refusal refusals[] = {
        {"--clock-step-at 2", "scanner-sim: --clock-step-at and --clock-step-by go together\n"},
        {"--clock-step-by 10", "scanner-sim: --clock-step-at and --clock-step-by go together\n"},
        {"--clock-step-at 1 --clock-step-by 10 --clock-restart-at 2",
         "scanner-sim: the clock steps once: --clock-step-at or --clock-restart-at\n"},
        {"--clock-restart-at -1", "scanner-sim: the clock steps at 0 to 4294967 seconds\n"},
        {"--clock-step-at 1 --clock-step-by 1.5",
         "scanner-sim: --clock-step-by takes -2147483647 to 2147483647, not 1.5\n"},
        {"--clock-restart-at soon", "scanner-sim: --clock-restart-at takes a number, not soon\n"},
    };
    for (const Refusal& r : refusals) {
        const auto [output, exitCode] = runRefused(r.arguments);
        EXPECT_EQ(output, r.message) << r.arguments;
        EXPECT_EQ(exitCode, 2) << r.arguments;
    }
}

// The program as it is run by hand: what is typed on its standard input steps the stamps
// of a stream that runs in real time, from the next reading on; a step it cannot read is
// refused and changes nothing.
TEST(SimulatorProgram, ClockCommandsStepTheStampsOfARunningStream)
{
    char outputName[] = "/tmp/scanner-sim-output-XXXXXX";
    const int outputFd = ::mkstemp(outputName);
    ASSERT_GE(outputFd, 0);
    ::close(outputFd);
    const std::string outputPath = outputName;
    const auto output = [&] {
        std::ifstream in(outputPath);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string command = "timeout 120 " SCANNER_SIM_PATH " --rate 4 --sample-time > " + outputPath + " 2>&1";
    FILE* input = ::popen(command.c_str(), "w");
    ASSERT_NE(input, nullptr);
    const auto type = [&](const char* line) {
        std::fputs(line, input);
        std::fputc('\n', input);
        std::fflush(input);
    };
    std::string pty;
    ASSERT_TRUE(spinUntil([&] {
        const std::string text = output();
        const auto at = text.find("pty: ");
        const auto end = text.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        pty = text.substr(at + 5, end - at - 5);
        return true;
    })) << output();

    UsbSide usb(ScannerFamily::tm40);
    usb.open(pty);
    usb.control(ScannerControlCommand::startStreamUSB);
    const std::uint32_t start = sim::SimConfig{}.clockStartMs;
    const auto steps = [&] { return clockSteps(usb.sink.readings(), 1); };
    ASSERT_TRUE(spinUntil([&] { return usb.sink.readingCount() >= 50; }));

    type("clock 1500");
    type("clock sideways");
    ASSERT_TRUE(spinUntil([&] { return output().find("not sideways") != std::string::npos; })) << output();
    EXPECT_NE(output().find("scanner-sim: clock takes +MS, -MS or restart, not 1500\n"), std::string::npos);
    EXPECT_NE(output().find("scanner-sim: clock takes +MS, -MS or restart, not sideways\n"), std::string::npos);
    type("clock +1500");
    ASSERT_TRUE(spinUntil([&] { return steps().size() == 2; }));
    type("clock restart");
    ASSERT_TRUE(spinUntil([&] { return steps().size() == 3; }));
    type("clock -3000");
    ASSERT_TRUE(spinUntil([&] { return steps().size() == 4; }));
    type("quit");
    EXPECT_EQ(::pclose(input), 0);
    std::remove(outputPath.c_str());

    const std::vector<ClockStep> seen = steps();
    ASSERT_EQ(seen.size(), 4u);
    // The two refused steps came before the first one taken: the stamps lay as at the start.
    EXPECT_EQ(seen[0].stampOffsetMs, start);
    EXPECT_EQ(seen[1].stampOffsetMs, start + 1500);
    EXPECT_EQ(seen[2].stampOffsetMs, 0u - seen[2].sampleMs);  // restarted: that reading is stamped 0
    EXPECT_EQ(seen[3].stampOffsetMs, seen[2].stampOffsetMs - 3000);
    EXPECT_LT(seen[1].sampleMs, seen[2].sampleMs);
    EXPECT_LT(seen[2].sampleMs, seen[3].sampleMs);
}
#endif

}  // namespace
}  // namespace quorvel
