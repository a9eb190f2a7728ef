// The simulator, the transport clients and the protocol endpoints together, over a real
// pseudo-terminal and loopback TCP.
#include <cmath>

#include "SimulatorTestSupport.h"

using namespace std::chrono_literals;

namespace quorvel {
namespace {

using sim::Route;
using testing::simConfig;
using testing::spinUntil;
using testing::TcpSide;
using testing::UsbSide;

TEST(SimulatorOverPty, DeviceInformationAndStatusDecodeForTm40)
{
    sim::ScannerSimulator simulator(simConfig(ScannerFamily::tm40));
    UsbSide usb(ScannerFamily::tm40);
    // plugIn() returns the path of the pty that the client opens.
    usb.open(simulator.plugIn());
    usb.control(ScannerControlCommand::requestDeviceInfo);
    usb.control(ScannerControlCommand::requestDeviceStatus);
    // Only the status, which was asked for second, is awaited. The information answer was asked
    // for first, so it is expected to be there already.
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceStatusSummary>().empty(); }));
    const auto info = usb.sink.all<DeviceInfoSummary>();
    ASSERT_EQ(info.size(), 1u);
    // The serial number is the last eight hex digits of the 24-digit ID.
    EXPECT_EQ(info[0], (DeviceInfoSummary{"0A1B2C3D4E5F60718293A4B5", "8293A4B5", "1.12", "TM40.025.8", "192.168.0.50",
                                          "255.255.255.0", 50000}));
    const auto status = usb.sink.all<DeviceStatusSummary>()[0];
    EXPECT_FALSE(status.isStreaming);
    EXPECT_FALSE(status.isTcpClientConnected);
    EXPECT_EQ(status.sampleRate, "100 Hz");
    EXPECT_EQ(status.pressureRange, "+/-2500 Pa");
    // A TM-40 status carries no calibration-mode field, so the value stays empty.
    EXPECT_FALSE(status.calibrationModeActive.has_value());
    // The acknowledgements carry the control codes 0x0004 and 0x0005 of the two requests.
    EXPECT_TRUE(usb.sink.hasAck(0x0004));
    EXPECT_TRUE(usb.sink.hasAck(0x0005));
}

// The application raises DTR when it opens a TM-50; a pty refuses that, so the tests open
// a simulated TM-50 through a client made without DTR control. The default client keeps
// the real behaviour and fails there.
TEST(SimulatorOverPty, Tm50OpensThroughAClientWithoutDtrControl)
{
    sim::ScannerSimulator simulator(simConfig(ScannerFamily::tm50));
    const std::string path = simulator.plugIn();
    SerialPortClient real;
    try {
        // The last argument asks for DTR to be raised, which fails on a pty.
        real.open(path, 115200, true);
        ADD_FAILURE() << "raising DTR on a pty succeeded";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.operation(), "ioctl(TIOCSDTR)");
    }
    // A failed open must leave the client closed.
    EXPECT_FALSE(real.isOpen());

    UsbSide usb(ScannerFamily::tm50);
    usb.open(path);
    ASSERT_TRUE(usb.client->isOpen());
    usb.control(ScannerControlCommand::requestDeviceInfo);
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceInfoSummary>().empty(); }));
    EXPECT_EQ(usb.sink.all<DeviceInfoSummary>()[0].sensorModel, "TM50.025.8");
}

TEST(SimulatorOverPty, DeviceInformationStatusAndSettingsForTm50)
{
    auto config = simConfig(ScannerFamily::tm50);
    // The simulator starts in calibration mode, so the exit-calibration setting below has a
    // visible effect.
    config.settings.tm50.calibrationMode = true;
    sim::ScannerSimulator simulator(config);
    UsbSide usb(ScannerFamily::tm50);
    usb.open(simulator.plugIn());
    // The four settings are sent in order before the requests, so the status reflects all of them.
    usb.send(usb.endpoint->encodeUSBSetting(TM50USBSetting::canStatusID(2047)));
    usb.send(usb.endpoint->encodeUSBSetting(TM50USBSetting::canBitrate(3)));
    usb.send(usb.endpoint->encodeUSBSetting(TM50USBSetting::exitCalibration()));
    usb.send(usb.endpoint->encodeSampleRate(3));
    usb.control(ScannerControlCommand::requestDeviceInfo);
    usb.control(ScannerControlCommand::requestDeviceStatus);
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceStatusSummary>().empty(); }));
    EXPECT_EQ(usb.sink.all<DeviceInfoSummary>().at(0),
              (DeviceInfoSummary{"0A1B2C3D4E5F60718293A4B5", "8293A4B5", "1.12", "TM50.025.8", "", "", 0}));
    const auto status = usb.sink.all<DeviceStatusSummary>()[0];
    EXPECT_EQ(status.sampleRate, "500 Hz");
    EXPECT_EQ(status.usbPressureRateID, 3);
    EXPECT_EQ(status.canStatusID, 2047);
    EXPECT_EQ(status.canBitrateID, 3);
    EXPECT_EQ(status.calibrationModeActive, false);
    // The TM-50 range is written in a different form from the TM-40's "+/-2500 Pa".
    EXPECT_EQ(status.pressureRange, "±2.5 kPa");
    // There is one acknowledgement, by frame type, for each of the four settings sent above.
    for (std::uint16_t id : {0x0039, 0x0033, 0xCA1C, 0x0020})
        EXPECT_TRUE(usb.sink.hasAck(id)) << id;
}

// Ten seconds of device time at 1000 Hz, through the wrap of the device clock: every
// reading arrives once, in order, with the pressures the device sent.
class StreamingOverPty : public ::testing::TestWithParam<ScannerFamily> {};

TEST_P(StreamingOverPty, TenSecondsAt1000HzArriveContiguously)
{
    auto config = simConfig(GetParam());
    // 0xFFFFFFFF − 4000 reaches zero after 4001 readings, well inside the 10000 readings.
    config.clockStartMs = 0xFFFFFFFFu - 4000;  // wraps four seconds in
    config.readingLimit = 10000;
    config.flow.yawDeg = 7;
    config.flow.pitchDeg = -3;
    // Without real time the simulator does not pace itself to the wall clock, which is why the
    // wait below allows 30 s.
    sim::ScannerSimulator simulator(config, {.realTime = false});
    UsbSide usb(GetParam());
    usb.open(simulator.plugIn());
    // Rate 4 is 1000 Hz, one reading per millisecond.
    usb.send(usb.endpoint->encodeSampleRate(4));
    usb.control(ScannerControlCommand::startStreamUSB);
    ASSERT_TRUE(spinUntil([&] { return usb.sink.readingCount() >= 10000; }, 30s)) << usb.sink.readingCount();
    usb.control(ScannerControlCommand::stopStream);
    // Waiting for the stop's acknowledgement makes sure every reading sent before it has been
    // read.
    ASSERT_TRUE(spinUntil([&] { return usb.sink.hasAck(0x0002); }));
    const auto readings = usb.sink.readings();
    ASSERT_EQ(readings.size(), 10000u);
    // A generator seeded like the simulator's gives the pressures expected for every reading, so
    // each reading must match this one draw exactly.
    std::mt19937 random(config.seed);
    const auto expected = config.flow.pressures(random);
    std::size_t gaps = 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        // The cast keeps the step across the clock wrap correct: 0xFFFFFFFF + 1 becomes 0.
        if (i > 0 && readings[i].timestampMs != static_cast<std::uint32_t>(readings[i - 1].timestampMs + 1)) ++gaps;
        if (readings[i].pressures != expected) ++gaps;
    }
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(readings.front().timestampMs, config.clockStartMs);
    EXPECT_EQ(readings.back().timestampMs, static_cast<std::uint32_t>(config.clockStartMs + 9999));
    EXPECT_TRUE(usb.sink.hasAck(0x0020));
    EXPECT_TRUE(usb.sink.hasAck(0x0011));
    // An empty log means no disconnect or error event happened.
    EXPECT_EQ(usb.log.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, StreamingOverPty, ::testing::Values(ScannerFamily::tm40, ScannerFamily::tm50),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

TEST(SimulatorOverPty, RealTimeStreamKeepsPaceWithTheWallClock)
{
    auto config = simConfig(ScannerFamily::tm40);
    config.settings.rateID = 4;
    sim::ScannerSimulator simulator(config);
    UsbSide usb(ScannerFamily::tm40);
    usb.open(simulator.plugIn());
    // Timing starts before the start command, so the measured time covers the whole stream up to
    // reading 300.
    const auto start = std::chrono::steady_clock::now();
    usb.control(ScannerControlCommand::startStreamUSB);
    ASSERT_TRUE(spinUntil([&] { return usb.sink.readingCount() >= 300; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    usb.control(ScannerControlCommand::stopStream);
    // 300 readings at 1000 Hz cannot come sooner than about 0.3 s of wall time.
    EXPECT_GE(elapsed, 250ms);
    const auto readings = usb.sink.readings();
    for (std::size_t i = 1; i < readings.size(); ++i)
        ASSERT_EQ(readings[i].timestampMs, readings[i - 1].timestampMs + 1);
}

TEST(SimulatorOverPty, Tm50StreamSurvivesChunkingAndJunkAndLosesExactlyTheBadFrames)
{
    auto config = simConfig(ScannerFamily::tm50);
    config.settings.rateID = 4;  // ten readings a frame
    config.readingLimit = 2000;
    // Writes are cut into 7-byte pieces and grouped three frames at a time. Junk, false headers,
    // bad CRCs and NaNs are mixed in at their own intervals.
    config.faults.splitBytes = 7;
    config.faults.mergeFrames = 3;
    config.faults.junkEvery = 3;
    config.faults.falseHeaderEvery = 4;
    config.faults.badCrcEvery = 5;
    config.faults.nanEvery = 37;
    sim::ScannerSimulator simulator(config, {.realTime = false});
    UsbSide usb(ScannerFamily::tm50);
    usb.open(simulator.plugIn());
    usb.control(ScannerControlCommand::startStreamUSB);
    // 200 frames, every fifth with a bad CRC: 160 frames, 1600 readings come through.
    ASSERT_TRUE(spinUntil(
        [&] { return simulator.snapshot().readingsProduced == 2000 && simulator.snapshot().streamBytesPending == 0; },
        30s));
    ASSERT_TRUE(spinUntil([&] { return usb.sink.readingCount() >= 1600; }));
    // The empty task runs on the client's I/O queue and acts as a barrier for work queued before
    // it, so readings() sees everything delivered.
    usb.client->ioQueue().runSync([] {});
    const auto readings = usb.sink.readings();
    ASSERT_EQ(readings.size(), 1600u);
    std::size_t nans = 0;
    for (std::size_t i = 1; i < readings.size(); ++i) {
        const std::uint32_t step = readings[i].timestampMs - readings[i - 1].timestampMs;
        // Within a frame and across good frames 1 ms; across a lost frame 11 ms.
        EXPECT_TRUE(step == 1 || step == 11) << i << ": " << step;
    }
    for (const auto& r : readings)
        nans += std::isnan(r.pressures[0]) ? 1 : 0;
    // NaN pressures must still reach the sink; only frames whose CRC fails are dropped.
    EXPECT_GT(nans, 0u);
}

// A false pressure-frame start (BB AA 01 00 00) before every frame claims 41 bytes that
// run into the real frame behind it. The CRC of those 41 bytes fails; the parser must
// then move on by one byte and find the real frame, not drop the 41 bytes with the real
// frame's start among them. Checked for both families, for frames of one reading (the
// claimed bytes end five bytes before the real frame does) and of ten, arriving whole,
// in slices shorter than the false header, and merged.
struct FalseHeaderCase {
    // rateID 0 gives one reading a frame, 20 ms apart, and 4 gives ten readings, 1 ms apart. A
    // zero for splitBytes or mergeFrames leaves that fault off.
    ScannerFamily family;
    std::uint8_t rateID;
    int splitBytes;
    int mergeFrames;
};
class FalseHeadersOverPty : public ::testing::TestWithParam<FalseHeaderCase> {};

TEST_P(FalseHeadersOverPty, NoRealFrameIsLost)
{
    const auto param = GetParam();
    auto config = simConfig(param.family);
    config.settings.rateID = param.rateID;
    config.readingLimit = 600;
    config.faults.falseHeaderEvery = 1;
    config.faults.splitBytes = param.splitBytes;
    config.faults.mergeFrames = param.mergeFrames;
    sim::ScannerSimulator simulator(config, {.realTime = false});
    UsbSide usb(param.family);
    usb.open(simulator.plugIn());
    usb.control(ScannerControlCommand::startStreamUSB);
    ASSERT_TRUE(spinUntil(
        [&] { return simulator.snapshot().readingsProduced == 600 && simulator.snapshot().streamBytesPending == 0; },
        30s));
    // Everything is on the wire; a request answered behind it shows it has all been read.
    usb.control(ScannerControlCommand::requestDeviceStatus);
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceStatusSummary>().empty(); }));
    const auto readings = usb.sink.readings();
    ASSERT_EQ(readings.size(), 600u);
    // Stamps are expected at clockStartMs + step · i, for example 0, 20, 40 ms for rate 0.
    const std::uint32_t step = param.rateID == 4 ? 1 : 20;
    for (std::size_t i = 0; i < readings.size(); ++i)
        ASSERT_EQ(readings[i].timestampMs, config.clockStartMs + step * i) << "reading " << i;
    EXPECT_EQ(usb.log.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BothFamilies, FalseHeadersOverPty,
    ::testing::Values(FalseHeaderCase{ScannerFamily::tm40, 0, 0, 0}, FalseHeaderCase{ScannerFamily::tm40, 4, 0, 0},
                      FalseHeaderCase{ScannerFamily::tm40, 0, 3, 0}, FalseHeaderCase{ScannerFamily::tm40, 4, 0, 4},
                      FalseHeaderCase{ScannerFamily::tm50, 0, 0, 0}, FalseHeaderCase{ScannerFamily::tm50, 4, 3, 0}),
    [](const auto& info) {
        // Each name combines the family with the three numbers, for example
        // family_rate4_split0_merge4, so every instance is distinct.
        return std::string(rawValue(info.param.family)) + "_rate" + std::to_string(info.param.rateID) + "_split" +
               std::to_string(info.param.splitBytes) + "_merge" + std::to_string(info.param.mergeFrames);
    });

TEST(SimulatorOverPty, UnplugIsOneDeviceClosedStreamAndReplugWorks)
{
    sim::ScannerSimulator simulator(simConfig(ScannerFamily::tm40));
    UsbSide usb(ScannerFamily::tm40);
    // Descriptors are counted before opening, so the test can show that unplugging releases the
    // pty's descriptor.
    const int before = testing::openDescriptorCount();
    usb.open(simulator.plugIn());
    usb.control(ScannerControlCommand::startStreamUSB);
    ASSERT_TRUE(spinUntil([&] { return usb.sink.readingCount() > 5; }));
    simulator.unplug();
    ASSERT_TRUE(spinUntil([&] { return usb.log.size() >= 1; }));
    // The barrier makes sure no second event is still queued before the log is compared.
    usb.client->ioQueue().runSync([] {});
    EXPECT_EQ(usb.log.events(), (std::vector<std::string>{"disconnected: device closed stream"}));
    EXPECT_FALSE(usb.client->isOpen());
    EXPECT_EQ(testing::openDescriptorCount(), before);

    // A new plugIn() gives a fresh path, and the same client side opens it again.
    const std::string path = simulator.plugIn();
    usb.open(path);
    usb.control(ScannerControlCommand::requestDeviceInfo);
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceInfoSummary>().empty(); }));
    usb.client->close();
    // A close made by the client itself adds no event to the log: only the unplug event is there.
    EXPECT_EQ(usb.log.size(), 1u);
}

TEST(SimulatorOverPty, AcknowledgementFaultsAndUpdateMode)
{
    auto config = simConfig(ScannerFamily::tm40);
    config.faults.saveDelayMs = 150;
    sim::ScannerSimulator simulator(config);
    UsbSide usb(ScannerFamily::tm40);
    usb.open(simulator.plugIn());

    const auto saveStart = std::chrono::steady_clock::now();
    usb.send(usb.endpoint->encodeSaveSettings());
    ASSERT_TRUE(spinUntil([&] { return usb.sink.hasAck(0x0099); }));
    // The acknowledgement must not arrive before the configured save delay of 150 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - saveStart, 150ms);

    auto faults = config.faults;
    // From here on every acknowledgement is dropped, but the settings are still applied.
    faults.dropAckEvery = 1;
    simulator.setFaults(faults);
    usb.send(usb.endpoint->encodePressureRange(2));
    ASSERT_TRUE(spinUntil([&] { return simulator.snapshot().settings.pressureRange == 2; }));
    usb.control(ScannerControlCommand::requestDeviceStatus);  // its answer follows any ack
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceStatusSummary>().empty(); }));
    // Answers arrive in order, so once the status is in, a missing 0x0030 acknowledgement means it
    // was dropped, not late.
    EXPECT_FALSE(usb.sink.hasAck(0x0030));

    // Update mode: no acknowledgement, then the device leaves the bus.
    usb.send(usb.endpoint->encodeEnterDFU());
    ASSERT_TRUE(spinUntil([&] { return usb.log.size() >= 1; }));
    EXPECT_EQ(usb.log.events(), (std::vector<std::string>{"disconnected: device closed stream"}));
    EXPECT_TRUE(simulator.snapshot().enteredDfu);
    EXPECT_FALSE(usb.sink.hasAck(0x0200));
}

TEST(SimulatorOverPty, DeviceThatStopsReadingMakesAWritePartial)
{
    auto config = simConfig(ScannerFamily::tm40);
    config.faults.stopReading = true;
    sim::ScannerSimulator simulator(config);
    const std::string path = simulator.plugIn();
    // The option given here bounds how long a write may wait before it gives up.
    SerialPortClient client(SerialPortClient::Options{20ms});
    client.open(path, 115200, false);
    const auto frame = makeScannerProtocolEndpoint(ScannerFamily::tm40)
                           ->encodeControlCommand(ScannerControlCommand::stopStream)
                           ->bytes;
    std::optional<SerialPortError> failure;
    // The device reads nothing, so the pty buffer fills until one write goes through only in part.
    // The loop bound keeps the test finite.
    for (int i = 0; i < 100000 && !failure; ++i) {
        try {
            client.write(frame);
        } catch (const SerialPortError& error) {
            failure = error;
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), SerialPortError::Kind::partialWrite);
    // The 6 is the full length of one control-command frame.
    EXPECT_EQ(failure->expected(), 6u);
}

TEST(SimulatorOverTcp, Tm40InformationStreamAndOrderlyStop)
{
    sim::ScannerSimulator simulator(simConfig(ScannerFamily::tm40), {.realTime = false});
    TcpSide tcp;
    ASSERT_EQ(tcp.connect(simulator.listenTcp()), "success");
    // The client must be seen by the simulator before requests are sent.
    ASSERT_TRUE(spinUntil([&] { return simulator.snapshot().tcpClientConnected; }));
    tcp.control(ScannerControlCommand::requestDeviceInfo);
    tcp.control(ScannerControlCommand::requestDeviceStatus);
    ASSERT_TRUE(spinUntil([&] { return !tcp.sink.all<DeviceStatusSummary>().empty(); }));
    EXPECT_EQ(tcp.sink.all<DeviceInfoSummary>().at(0).port, 50000);
    EXPECT_TRUE(tcp.sink.all<DeviceStatusSummary>()[0].isTcpClientConnected);

    tcp.control(ScannerControlCommand::startStreamTCP);
    ASSERT_TRUE(spinUntil([&] { return tcp.sink.readingCount() > 1000; }));
    // The last frame before closing reaches the device although it is still streaming.
    tcp.client->ioQueue().runSync([&] {
        tcp.control(ScannerControlCommand::stopStream);
        tcp.client->disconnectOnQueue();
    });
    ASSERT_TRUE(spinUntil([&] { return !simulator.snapshot().tcpClientConnected; }));
    const auto commands = simulator.snapshot().commands;
    ASSERT_FALSE(commands.empty());
    // Payload 02 00 is the stop code 0x0002 with its low byte first, so the stop was the last
    // command recorded.
    EXPECT_EQ(commands.back().payload, (sim::Bytes{0x02, 0x00}));
    EXPECT_EQ(tcp.log.events(), (std::vector<std::string>{"disconnected: Disconnected"}));
}

TEST(SimulatorOverTcp, DeviceClosingIsOnePeerClosedConnection)
{
    sim::ScannerSimulator simulator(simConfig(ScannerFamily::tm40));
    TcpSide tcp;
    ASSERT_EQ(tcp.connect(simulator.listenTcp()), "success");
    ASSERT_TRUE(spinUntil([&] { return simulator.snapshot().tcpClientConnected; }));
    simulator.closeTcpClient(false);
    ASSERT_TRUE(spinUntil([&] { return tcp.log.size() >= 1; }));
    tcp.client->ioQueue().runSync([] {});
    EXPECT_EQ(tcp.log.events(), (std::vector<std::string>{"disconnected: Peer closed connection"}));
    // And back again.
    ASSERT_EQ(tcp.connect(simulator.snapshot().tcpPort), "success");
    tcp.control(ScannerControlCommand::requestDeviceInfo);
    ASSERT_TRUE(spinUntil([&] { return !tcp.sink.all<DeviceInfoSummary>().empty(); }));
}

TEST(SimulatorOverTcp, DeviceThatStopsReadingTimesOutAFlushedWrite)
{
    auto config = simConfig(ScannerFamily::tm40);
    config.faults.stopReading = true;
    sim::ScannerSimulator simulator(config);
    TcpSide tcp;
    ASSERT_EQ(tcp.connect(simulator.listenTcp()), "success");
    std::promise<std::string> result;
    // Sixteen MiB of data cannot drain into a device that reads nothing, so the 100 ms flush limit
    // expires.
    tcp.client->writeAndFlush(
        std::vector<std::uint8_t>(16 << 20, 0x00), 100ms,
        [&](const std::optional<TcpSocketError>& r) { result.set_value(r ? r->what() : "success"); });
    EXPECT_EQ(result.get_future().get(), "TCP send did not complete before the disconnect timeout.");
    // A flush that runs out of time reports the error but leaves the connection open.
    EXPECT_TRUE(tcp.client->isConnected());
}

TEST(SimulatorOverTcp, AbruptCloseIsAReadErrorReportedOnce)
{
    auto config = simConfig(ScannerFamily::tm40);
    // The simulator cuts the connection abruptly after twenty stream frames.
    config.faults.closeAfterFrames = 20;
    sim::ScannerSimulator simulator(config);
    TcpSide tcp;
    ASSERT_EQ(tcp.connect(simulator.listenTcp()), "success");
    tcp.control(ScannerControlCommand::startStreamTCP);
    // Two events are expected: the read error, then the disconnect. The barrier below makes sure
    // no third event follows.
    ASSERT_TRUE(spinUntil([&] { return tcp.log.size() >= 2; }));
    tcp.client->ioQueue().runSync([] {});
    EXPECT_EQ(tcp.log.events(),
              (std::vector<std::string>{"error: read failed: Connection reset by peer", "disconnected: Read failed"}));
    EXPECT_FALSE(tcp.client->isConnected());
}

#ifdef SCANNER_SIM_PATH
// The program itself, as a person runs it: it prints the pty, answers, and leaves when
// told to enter update mode.
TEST(SimulatorProgram, ServesAPtyAndLeavesForUpdateMode)
{
    // stdin comes from /dev/null and stderr is discarded, so only the program's status lines are
    // read.
    FILE* program =
        ::popen(SCANNER_SIM_PATH " --family tm50 --uid 00112233445566778899AABB < /dev/null 2>/dev/null", "r");
    ASSERT_NE(program, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, program), nullptr);
    std::string text(line);
    ASSERT_EQ(text.rfind("pty: ", 0), 0u) << text;
    // For "pty: /dev/pts/3\n" the last non-newline index is 14, so the path is 14 − 4 = 10
    // characters from offset 5: "/dev/pts/3".
    const std::string path = text.substr(5, text.find_last_not_of("\r\n") - 4);
    UsbSide usb(ScannerFamily::tm50);
    usb.open(path);
    usb.control(ScannerControlCommand::requestDeviceInfo);
    ASSERT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceInfoSummary>().empty(); }));
    EXPECT_EQ(usb.sink.all<DeviceInfoSummary>()[0].canonicalID, "00112233445566778899AABB");
    usb.send(usb.endpoint->encodeEnterDFU());
    ASSERT_NE(std::fgets(line, sizeof line, program), nullptr);
    // After update mode the program prints this line and exits, so pclose returns its exit status
    // 0.
    EXPECT_STREQ(line, "left for update mode\n");
    EXPECT_EQ(::pclose(program), 0);
    ASSERT_TRUE(spinUntil([&] { return usb.log.size() >= 1; }));
    EXPECT_EQ(usb.log.events(), (std::vector<std::string>{"disconnected: device closed stream"}));
}

// The device information of the program started with `arguments`, read over its pty; the
// program is then sent into update mode, where it ends.
DeviceInfoSummary deviceInfoOfProgram(const std::string& arguments)
{
    const std::string command = SCANNER_SIM_PATH " " + arguments + " < /dev/null 2>/dev/null";
    FILE* program = ::popen(command.c_str(), "r");
    // If the program cannot be started, an empty summary is returned.
    if (program == nullptr) return {};
    char line[256] = {};
    DeviceInfoSummary info;
    if (std::fgets(line, sizeof line, program) != nullptr) {
        const std::string text(line);
        EXPECT_EQ(text.rfind("pty: ", 0), 0u) << text;
        UsbSide usb(ScannerFamily::tm40);
        usb.open(text.substr(5, text.find_last_not_of("\r\n") - 4));
        usb.control(ScannerControlCommand::requestDeviceInfo);
        EXPECT_TRUE(spinUntil([&] { return !usb.sink.all<DeviceInfoSummary>().empty(); }));
        if (!usb.sink.all<DeviceInfoSummary>().empty()) info = usb.sink.all<DeviceInfoSummary>()[0];
        // Update mode is always requested when a pty was announced, so the program exits and
        // pclose, which waits for the child to end, does not block.
        usb.send(usb.endpoint->encodeEnterDFU());
    }
    EXPECT_EQ(::pclose(program), 0) << arguments;
    return info;
}

// Each simulator reports a serial number of its own: the one asked for, else its process id,
// so several started side by side are several scanners to the application.
TEST(SimulatorProgram, ReportsItsOwnSerialNumber)
{
    const DeviceInfoSummary chosen = deviceInfoOfProgram("--serial 1234abcd");
    // The serial number is given in lowercase and reported in uppercase.
    EXPECT_EQ(chosen.serialNumber, "1234ABCD");
    // The reported ID keeps the first 16 hex digits of the default UID and ends with the serial
    // number.
    EXPECT_EQ(chosen.canonicalID, "0A1B2C3D4E5F60711234ABCD");
    const DeviceInfoSummary withUid = deviceInfoOfProgram("--uid 00112233445566778899AABB --serial 0000FFFF");
    // With both options given, the serial number replaces the last eight hex digits of the UID.
    EXPECT_EQ(withUid.canonicalID, "00112233445566770000FFFF");

    const DeviceInfoSummary first = deviceInfoOfProgram("");
    const DeviceInfoSummary second = deviceInfoOfProgram("");
    EXPECT_EQ(first.serialNumber.size(), 8u);
    EXPECT_NE(first.serialNumber, second.serialNumber);
    EXPECT_NE(first.canonicalID, second.canonicalID);
}
#endif

}  // namespace
}  // namespace quorvel
