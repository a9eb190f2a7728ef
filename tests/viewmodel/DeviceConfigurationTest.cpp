// Device configuration on the real view model against scanner-sim: each operation with
// the acknowledgements it needs, what the scanner ends up with, and the failure results
// and texts when the simulator drops or delays an acknowledgement.
#include "OperationsTestSupport.h"

namespace quorvel {
namespace {

using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;
using Result = ConfigurationCommandResult;
using namespace std::chrono_literals;

// Each change over USB is followed by its own save, so the scanner's save counter reads 1 after
// the rate and 2 after the network settings; a skipped or doubled save would fail here.
TEST(DeviceConfigurationTest, Tm40RateAndNetworkAreAppliedAndSaved)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40));
    // ASSERT rather than EXPECT: without a USB connection every later step would only fail or
    // wait, so the test stops here.
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;

    // Slot 0 is logged as S1. The rate ID 3 is what the scanner stores; the text "500 Hz" only
    // appears in the console line after SET_RATE.
    EXPECT_EQ(await(vm.setSampleRate(0, 3, QStringLiteral("500 Hz"))), Result::appliedAndSaved);
    EXPECT_EQ(w.scanner.snapshot().settings.rateID, 3);
    EXPECT_EQ(w.scanner.snapshot().settings.saves, 1);
    // Matched as a prefix up to the colon, so whatever the line carries after it does not affect
    // the test.
    EXPECT_TRUE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SET_RATE 500 Hz: ")));
    EXPECT_TRUE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SAVE_SETTINGS: ")));

    // The arguments are address, mask and port. The save counter moving from 1 to 2 shows this
    // call saved once more.
    EXPECT_EQ(await(vm.setNetworkConfiguration(0, {10, 0, 0, 7}, {255, 255, 0, 0}, 4001)), Result::appliedAndSaved);
    const auto settings = w.scanner.snapshot().settings;
    EXPECT_EQ(settings.ip, (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
    EXPECT_EQ(settings.mask, (std::array<std::uint8_t, 4>{255, 255, 0, 0}));
    EXPECT_EQ(settings.port, 4001);
    EXPECT_EQ(settings.saves, 2);
    EXPECT_TRUE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SET_NETWORK: ")));

    // What the configuration window reads: a TM-40's network settings come from its
    // device information; it reports no CAN values.
    const auto snapshot = vm.configurationSnapshot(0);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->family, ScannerFamily::tm40);
    EXPECT_TRUE(snapshot->isUsbConnected && snapshot->isAnyConnected);
    EXPECT_FALSE(snapshot->isStreaming);
    EXPECT_EQ(snapshot->ipAddress, std::optional<std::string>("192.168.0.50"));
    EXPECT_EQ(snapshot->port, std::optional<int>(50000));
    EXPECT_TRUE(snapshot->sampleRate && !snapshot->sampleRate->empty());
    EXPECT_TRUE(snapshot->firmwareVersion);
    EXPECT_FALSE(snapshot->canBitrateID);
    // A negative slot and a slot with no scanner both give no snapshot rather than an empty one.
    EXPECT_FALSE(vm.configurationSnapshot(-1));
    EXPECT_FALSE(vm.configurationSnapshot(3));
}

// Each refused call returns noResponse and logs its reason under the slot's label. The command
// count at the end shows that none of them reached the scanner.
TEST(DeviceConfigurationTest, RefusedOperationsSendNothing)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40));
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;
    // Baseline for the check at the end; every refusal below must leave the count unchanged.
    const auto before = w.commandCount();
    struct Case {
        std::function<QCoro::Task<Result>()> run;
        const char* line;
    };
    const Case cases[] = {
        {[&] { return vm.setSampleRate(0, 5, QStringLiteral("?")); }, "[TX][S1] Invalid sample-rate ID 5."},
        {[&] { return vm.setSampleRate(4, 1, QStringLiteral("100 Hz")); }, "[TX][S5] Invalid sample-rate ID 1."},
        {[&] { return vm.applyTM50USBSetting(0, TM50USBSetting::canBitrate(1), QStringLiteral("CAN_BITRATE"), true); },
         "[TX][S1] Invalid or unavailable TM-50 USB setting: CAN_BITRATE."},
        {[&] { return vm.restoreFactoryDefaults(2); }, "[TX][S3] Factory reset requires a USB connection."},
        {[&] {
             // Slot 6 holds no scanner, yet the refusal is worded as an unsupported family, and
             // the test expects exactly that text.
             return vm.setNetworkConfiguration(6, {1, 2, 3, 4}, {255, 0, 0, 0}, 1);
         },
         "[TX][S7] Network configuration is not supported for this scanner family."},
    };
    for (const Case& c : cases) {
        // Names the failing case by its expected console line, since the loop body is the same for
        // all five.
        SCOPED_TRACE(c.line);
        // Each task is created only when run() is called here, so the calls run one after another
        // and each line is checked after its own call.
        EXPECT_EQ(await(c.run()), Result::noResponse);
        EXPECT_TRUE(w.world.console->contains(QString::fromLatin1(c.line)));
    }
    // saveSettings answers with a bool, not a configuration result; slot 5 has no scanner, so it
    // is false and logged as S6.
    EXPECT_FALSE(await(Access::saveSettings(vm, 5, std::nullopt, {})));
    EXPECT_TRUE(w.world.console->contains(QStringLiteral("[TX][S6] Cannot save settings: not connected.")));

    // A manual scanner without a USB connection cannot be reset; one not connected at all
    // cannot save.
    vm.addManualTcpScanner();
    // The manual TCP scanner takes slot 1, logged as S2. It is not connected at all, so it fails
    // both the USB check of the reset and the rate change below.
    EXPECT_EQ(await(vm.restoreFactoryDefaults(1)), Result::noResponse);
    EXPECT_TRUE(w.world.console->contains(QStringLiteral("[TX][S2] Factory reset requires a USB connection.")));
    EXPECT_EQ(await(vm.setSampleRate(1, 2, QStringLiteral("250 Hz"))), Result::noResponse);
    // Nothing refused above, including the two calls on the manual scanner, added a command.
    EXPECT_EQ(w.commandCount(), before);
}

TEST(DeviceConfigurationTest, Tm40FailureResultsWhenAcknowledgementsAreLost)
{
    UsbScannerWorld w(simConfig(sim::Family::tm40));
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;

    // The rate frame is lost: nothing is saved.
    sim::Faults faults;
    // From here the rate's acknowledgement 0x0020 never arrives, so the rate is not applied.
    faults.dropAckEvery = 1;
    w.scanner.setFaults(faults);
    // Marks where this case's commands begin, so commandsSince(from) holds only what the rate
    // change sent.
    auto from = w.commandCount();
    EXPECT_EQ(w.awaitLosing(0x0020, [&] { return vm.setSampleRate(0, 2, QStringLiteral("250 Hz")); }),
              Result::noResponse);
    EXPECT_TRUE(
        w.world.console->contains(QStringLiteral("[TX][S1][USB] SET_RATE 250 Hz timed out waiting for ACK 0x0020.")));
    // 0x0099 is the save's ID, as its timeout line shows; a rate that was never acknowledged must
    // not be followed by a save.
    EXPECT_FALSE(w.sent(w.commandsSince(from), 0x0099));

    // The rate is acknowledged, the save is not (in time).
    faults = {};
    faults.saveDelayMs = 2000;  // well after the limit has passed
    w.scanner.setFaults(faults);
    // appliedNotSaved: the rate was acknowledged, but the save's acknowledgement came after its
    // limit.
    EXPECT_EQ(w.awaitLosing(0x0099, [&] { return vm.setSampleRate(0, 2, QStringLiteral("250 Hz")); }),
              Result::appliedNotSaved);
    EXPECT_TRUE(
        w.world.console->contains(QStringLiteral("[TX][S1][USB] SAVE_SETTINGS timed out waiting for ACK 0x0099.")));
    // The scanner holds rate 2 even though the result reports it as not saved.
    EXPECT_EQ(w.scanner.snapshot().settings.rateID, 2);

    // A factory reset whose second step is lost sends neither the network defaults nor a save.
    // (The late save acknowledgement goes out first: answers keep their order.)
    ASSERT_TRUE(spinUntil([&] { return vm.session(0)->ackCount(CommandRoute::usb, 0x0099) >= 1; }));
    faults = {};
    // Only the pressure-range step's acknowledgement is dropped; the reset's first step still goes
    // through.
    faults.dropAckWithID = 0x0030;
    w.scanner.setFaults(faults);
    from = w.commandCount();
    EXPECT_EQ(w.awaitLosing(0x0030, [&] { return vm.restoreFactoryDefaults(0); }), Result::noResponse);
    const auto sent = w.commandsSince(from);
    // The reset sends its steps in order: USB rate (0x0020), pressure range (0x0030), network
    // (0x0050), then save (0x0099). It stops at the first unacknowledged step, so only the first
    // two appear.
    EXPECT_TRUE(w.sent(sent, 0x0020));
    EXPECT_TRUE(w.sent(sent, 0x0030));
    EXPECT_FALSE(w.sent(sent, 0x0050));
    EXPECT_FALSE(w.sent(sent, 0x0099));
    EXPECT_TRUE(w.world.console->contains(
        QStringLiteral("[TX][S1][USB] RESET_DEFAULT PRESSURE_RANGE timed out waiting for ACK 0x0030.")));
}

TEST(DeviceConfigurationTest, Tm40FactoryResetRestoresTheDefaultsAndSaves)
{
    sim::SimConfig config = simConfig(sim::Family::tm40);
    // Each starting value differs from its default, so each restored value shows a change: rate 4
    // to 1, pressure range 2 to 5, port 1234 to 50000.
    config.settings.rateID = 4;
    config.settings.pressureRange = 2;
    config.settings.ip = {10, 1, 1, 1};
    config.settings.port = 1234;
    UsbScannerWorld w(config);
    ASSERT_TRUE(w.connected);
    EXPECT_EQ(await(w.vm->restoreFactoryDefaults(0)), Result::appliedAndSaved);
    const auto settings = w.scanner.snapshot().settings;
    EXPECT_EQ(settings.rateID, 1);
    EXPECT_EQ(settings.pressureRange, 5);
    EXPECT_EQ(settings.ip, (std::array<std::uint8_t, 4>{192, 168, 0, 50}));
    EXPECT_EQ(settings.mask, (std::array<std::uint8_t, 4>{255, 255, 255, 0}));
    EXPECT_EQ(settings.port, 50000);
    // One save for the whole reset, not one per step.
    EXPECT_EQ(settings.saves, 1);
    // Checks only that each step was logged; their order is checked through the sent IDs in the
    // lost-acknowledgement test.
    for (const char* label :
         {"RESET_DEFAULT USB_RATE", "RESET_DEFAULT PRESSURE_RANGE", "RESET_DEFAULT NETWORK", "SAVE_SETTINGS"})
        EXPECT_TRUE(
            w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] ") + QString::fromLatin1(label) + ": "))
            << label;
}

// A TM-40 streaming on both routes: both stop first (USB first), the save, then both
// resume (USB first); during the save the scanner counts as not streaming.
TEST(DeviceConfigurationTest, Tm40SavePausesAndResumesAStreamOnBothRoutes)
{
    sim::SimConfig config = simConfig(sim::Family::tm40);
    config.faults.dropAckWithID = 0x0099;  // the test acknowledges the save once it has looked
    UsbScannerWorld w(config);
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;
    // The scanner is now reachable on both USB and TCP, so the save has a stream on each route to
    // stop.
    vm.connectTcp(0, "127.0.0.1", w.scanner.listenTcp(), 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    vm.startUsbStream();
    // Set directly, without a start command, so the save finds both routes streaming.
    Access::session(vm, 0)->isTcpStreaming = true;
    // Later filtering looks only at console lines written from this point on.
    const auto before = w.world.console->messages().size();

    std::optional<bool> saved;
    // The save runs without being awaited and writes its outcome into saved, so the test can
    // inspect the streaming state while the save still waits.
    [](QCoro::Task<bool> task, std::optional<bool>& out) -> QCoro::Task<> { out = co_await task; }(
                                                             Access::saveSettings(vm, 0, CommandRoute::usb, {}), saved);
    ASSERT_TRUE(
        spinUntil([&] { return w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SAVE_SETTINGS: ")); }));
    EXPECT_FALSE(vm.isStreaming());
    EXPECT_FALSE(vm.selectedSession()->isStreaming());
    EXPECT_FALSE(saved.has_value()) << "the save ended before it was acknowledged";
    // Stands in for the acknowledgement the simulator was told to drop, as if it had arrived over
    // USB.
    Access::handlePacket(vm, 0, CommandAck{0x0099}, CommandRoute::usb);
    ASSERT_TRUE(spinUntil([&] { return saved.has_value(); }));
    EXPECT_TRUE(*saved);

    // Keeps S1's sent lines, skipping device-information and status requests, and cuts each at its
    // first ": ". For example, "[TX][S1][USB] SAVE_SETTINGS: ..." becomes "[TX][S1][USB]
    // SAVE_SETTINGS".
    QStringList lines;
    for (const QString& m : w.world.console->messages().mid(before))
        if (m.startsWith(QStringLiteral("[TX][S1]")) && !m.contains(QStringLiteral("REQ_DEV_")))
            lines << m.section(QStringLiteral(": "), 0, 0);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("[TX][S1][USB] STOP_STREAM (pre-save)"),
                                  QStringLiteral("[TX][S1][TCP] STOP_STREAM (pre-save)"),
                                  QStringLiteral("[TX][S1][USB] SAVE_SETTINGS"),
                                  QStringLiteral("[TX][S1][USB] START_STREAM_USB (post-save)"),
                                  QStringLiteral("[TX][S1][TCP] START_STREAM_TCP (post-save)")}));
    // After the resume the model again counts as streaming, unlike during the save.
    EXPECT_TRUE(vm.isStreaming());
    // A scanner streams on one route at a time: the one started last, where its frames then
    // leave the mark (frames of the other may still be on their way meanwhile).
    EXPECT_TRUE(spinUntil([&] {
        return w.scanner.snapshot().streamRoute == sim::Route::tcp && vm.selectedSession()->isTcpStreaming &&
               !vm.selectedSession()->isUsbStreaming;
    })) << vm.selectedSession()->isUsbStreaming << vm.selectedSession()->isTcpStreaming;
}

TEST(DeviceConfigurationTest, ASaveThatOutlivesItsSessionResumesNothing)
{
    sim::SimConfig config = simConfig(sim::Family::tm40);
    config.faults.dropAckWithID = 0x0099;  // the session goes first, however slow the test
    UsbScannerWorld w(config);
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;
    // Gives the save a stream to stop and later resume.
    vm.startUsbStream();
    std::optional<bool> saved;
    [](QCoro::Task<bool> task, std::optional<bool>& out) -> QCoro::Task<> { out = co_await task; }(
                                                             Access::saveSettings(vm, 0, std::nullopt, {}), saved);
    ASSERT_TRUE(
        spinUntil([&] { return w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SAVE_SETTINGS: ")); }));
    // Ends the session while the save still waits for its dropped acknowledgement.
    await(Access::disconnectSession(vm, 0, {}, false));
    ASSERT_TRUE(spinUntil([&] { return saved.has_value(); }));
    // The save reports failure, and the USB stream is not restarted on a session that no longer
    // exists.
    EXPECT_FALSE(*saved);
    EXPECT_TRUE(w.world.console->contains(QStringLiteral(
        "[TX][S1] Save completed after the original scanner session was replaced; stream resume cancelled.")));
    EXPECT_FALSE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] START_STREAM_USB (post-save)")));
}

// The TCP link drops while the save waits: it is connected again to the stored address
// and the stream resumes there; the save itself was not acknowledged. Only the drop can
// end the wait: the scanner never acknowledges the save, and the save's limit is far off,
// however long the test takes to drop the link.
TEST(DeviceConfigurationTest, ATcpStreamLostDuringASaveIsReconnectedAndResumed)
{
    // A world of its own with no USB bus, so the only link to the scanner is the manual TCP one.
    TestWorld world;
    sim::SimConfig config = simConfig(sim::Family::tm40);
    config.faults.dropAckWithID = 0x0099;
    sim::ScannerSimulator scanner(config);
    Dependencies deps = operationsDependencies(world);
    deps.timing.saveSettingsAckTimeout = 1min;
    QuorvelViewModel vm(deps);
    vm.addManualTcpScanner();
    vm.connectTcp(0, "127.0.0.1", scanner.listenTcp(), 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    // The save must find a TCP stream running, confirmed by the simulator's stream route before
    // the save starts.
    vm.startTcpStream();
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::tcp; }));

    std::optional<bool> saved;
    [](QCoro::Task<bool> task, std::optional<bool>& out) -> QCoro::Task<> { out = co_await task; }(
                                                             Access::saveSettings(vm, 0, std::nullopt, {}), saved);
    ASSERT_TRUE(
        spinUntil([&] { return world.console->containsPrefix(QStringLiteral("[TX][S1][TCP] SAVE_SETTINGS: ")); }));
    // Closing the simulator's side of the link ends the save with false; the model then reconnects
    // and resumes the stream on the new link.
    scanner.closeTcpClient(false);
    ASSERT_TRUE(spinUntil([&] { return saved.has_value(); }));
    EXPECT_FALSE(*saved);
    EXPECT_TRUE(world.console->contains(
        QStringLiteral("[TX][S1] TCP disconnected during save. Attempting reconnect for stream resume...")));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][TCP] START_STREAM_TCP (post-save): ")));
    EXPECT_TRUE(vm.isTcpConnected());
    EXPECT_TRUE(vm.selectedSession()->isTcpStreaming);
    EXPECT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::tcp; }));
    // Sessions are closed while the simulator is still alive.
    await(Access::disconnectAllSessions(vm, false));
}

TEST(DeviceConfigurationTest, Tm50SettingsRateAndFactoryResetOverUsb)
{
    sim::SimConfig config = simConfig(sim::Family::tm50);
    // Each starting value differs from what the cases below set, so each applied check shows a
    // real change.
    config.settings.tm50.calibrationMode = true;
    config.settings.tm50.canAutostart = false;
    config.settings.tm50.canBitrate = 1;
    UsbScannerWorld w(config);
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;

    // A TM-50's snapshot has its CAN values from the status and no network settings, even
    // with device information that carries some.
    DeviceInfoSummary info = *vm.latestDeviceInfo();
    info.ipAddress = "192.168.0.50";
    info.subnetMask = "255.255.255.0";
    info.port = 50000;
    // Network values are put into the session's device information by hand; the snapshot below
    // must still leave them out for a TM-50.
    Access::session(vm, 0)->latestDeviceInfo = info;
    auto snapshot = vm.configurationSnapshot(0);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->ipAddress || snapshot->subnetMask || snapshot->port);
    EXPECT_EQ(snapshot->firmwareVersion, std::optional<std::string>("1.12"));
    EXPECT_EQ(snapshot->calibrationModeActive, std::optional<bool>(true));
    EXPECT_EQ(snapshot->canBitrateID, std::optional<std::uint8_t>(1));
    // 0x200 is the simulator's status ID before any case changes it to 0x412.
    EXPECT_EQ(snapshot->canStatusID, std::optional<std::uint16_t>(0x200));

    struct Case {
        TM50USBSetting setting;
        const char* label;
        bool save;
        Result expected;
        // Checks the scanner's TM-50 status after the case, since the result alone does not show
        // the value arrived.
        std::function<bool(const sim::Tm50Status&)> applied;
    };
    // EXIT_CALIBRATION is the only case without a save, so its result is applied, not
    // appliedAndSaved.
    const Case cases[] = {
        {TM50USBSetting::exitCalibration(), "EXIT_CALIBRATION", false, Result::applied,
         [](const sim::Tm50Status& s) { return !s.calibrationMode; }},
        {TM50USBSetting::canPressureRate(4), "CAN_PRESSURE_RATE", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canRate == 4; }},
        {TM50USBSetting::canBitrate(2), "CAN_BITRATE", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canBitrate == 2; }},
        {TM50USBSetting::canSamplePoint(1), "CAN_SAMPLE_POINT", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canSamplePoint == 1; }},
        {TM50USBSetting::canPressureBaseID(0x410), "CAN_PRESSURE_BASE_ID", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canPressureBaseID == 0x410; }},
        {TM50USBSetting::canStatusID(0x412), "CAN_STATUS_ID", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canStatusID == 0x412; }},
        {TM50USBSetting::canCommandRequestID(0x413), "CAN_COMMAND_REQUEST_ID", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canCommandRequestID == 0x413; }},
        {TM50USBSetting::canDataFormat(0), "CAN_DATA_FORMAT", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canDataFormat == 0; }},
        {TM50USBSetting::canAutostart(true), "CAN_AUTOSTART", true, Result::appliedAndSaved,
         [](const sim::Tm50Status& s) { return s.canAutostart; }},
    };
    // The expected save count after each case. Only cases with save set add one: 0 after
    // EXIT_CALIBRATION, 1 after CAN_PRESSURE_RATE, and 8 after CAN_AUTOSTART.
    int saves = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString label = QString::fromLatin1(c.label);
        EXPECT_EQ(await(vm.applyTM50USBSetting(0, c.setting, label, c.save)), c.expected);
        const auto settings = w.scanner.snapshot().settings;
        EXPECT_TRUE(c.applied(settings.tm50));
        if (c.save) ++saves;
        EXPECT_EQ(settings.saves, saves);
        EXPECT_TRUE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] ") + label + QStringLiteral(": ")));
        if (c.save) {
            // A saving setting logs its save with the setting's label after "SAVE_SETTINGS after".
            EXPECT_TRUE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SAVE_SETTINGS after ") + label +
                                                        QStringLiteral(": ")));
        }
    }
    // Bitrate ID 9 is refused before anything is sent, with the same text as an unavailable
    // setting.
    EXPECT_EQ(await(vm.applyTM50USBSetting(0, TM50USBSetting::canBitrate(9), QStringLiteral("CAN_BITRATE"), true)),
              Result::noResponse);
    EXPECT_TRUE(
        w.world.console->contains(QStringLiteral("[TX][S1] Invalid or unavailable TM-50 USB setting: CAN_BITRATE.")));

    // A TM-50 rate change saves on its own, logged as "(TM-50 automatic)", instead of with a
    // setting's label.
    EXPECT_EQ(await(vm.setSampleRate(0, 4, QStringLiteral("1000 Hz"))), Result::appliedAndSaved);
    EXPECT_EQ(w.scanner.snapshot().settings.rateID, 4);
    EXPECT_TRUE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SAVE_SETTINGS (TM-50 automatic): ")));

    const auto before = w.commandCount();
    EXPECT_EQ(await(vm.setNetworkConfiguration(0, {10, 0, 0, 1}, {255, 0, 0, 0}, 1)), Result::noResponse);
    EXPECT_TRUE(w.world.console->contains(
        QStringLiteral("[TX][S1] Network configuration is not supported for this scanner family.")));
    // The refusal sent no command.
    EXPECT_EQ(w.commandCount(), before);

    // A TM-50 reset restores the rate and every CAN value and ends with a single save logged after
    // RESET_DEFAULTS.
    EXPECT_EQ(await(vm.restoreFactoryDefaults(0)), Result::appliedAndSaved);
    const auto settings = w.scanner.snapshot().settings;
    EXPECT_EQ(settings.rateID, 1);
    EXPECT_EQ(settings.tm50.canRate, 6);
    EXPECT_EQ(settings.tm50.canBitrate, 3);
    EXPECT_EQ(settings.tm50.canSamplePoint, 2);
    EXPECT_EQ(settings.tm50.canPressureBaseID, 0x300);
    EXPECT_EQ(settings.tm50.canStatusID, 0x302);
    EXPECT_EQ(settings.tm50.canCommandRequestID, 0x303);
    EXPECT_EQ(settings.tm50.canDataFormat, 0);
    EXPECT_TRUE(settings.tm50.canAutostart);
    EXPECT_TRUE(w.world.console->containsPrefix(QStringLiteral("[TX][S1][USB] SAVE_SETTINGS after RESET_DEFAULTS: ")));
}

TEST(DeviceConfigurationTest, Tm50FailureResultsWhenAcknowledgementsAreLost)
{
    UsbScannerWorld w(simConfig(sim::Family::tm50));
    ASSERT_TRUE(w.connected);
    QuorvelViewModel& vm = *w.vm;

    sim::Faults faults;
    faults.dropAckEvery = 1;
    w.scanner.setFaults(faults);
    auto from = w.commandCount();
    // 0x0033 is the CAN_BITRATE command's acknowledgement, as its timeout line shows.
    EXPECT_EQ(w.awaitLosing(0x0033,
                            [&] {
                                return vm.applyTM50USBSetting(0, TM50USBSetting::canBitrate(2),
                                                              QStringLiteral("CAN_BITRATE"), true);
                            }),
              Result::noResponse);
    EXPECT_TRUE(
        w.world.console->contains(QStringLiteral("[TX][S1][USB] CAN_BITRATE timed out waiting for ACK 0x0033.")));
    EXPECT_EQ(w.awaitLosing(0x0020, [&] { return vm.setSampleRate(0, 2, QStringLiteral("250 Hz")); }),
              Result::noResponse);
    // Neither the lost bitrate nor the lost rate was followed by a save.
    EXPECT_FALSE(w.sent(w.commandsSince(from), 0x0099));

    faults = {};
    faults.saveDelayMs = 2000;  // well after the limit has passed
    w.scanner.setFaults(faults);
    EXPECT_EQ(w.awaitLosing(0x0099,
                            [&] {
                                return vm.applyTM50USBSetting(0, TM50USBSetting::canBitrate(2),
                                                              QStringLiteral("CAN_BITRATE"), true);
                            }),
              Result::appliedNotSaved);
    EXPECT_TRUE(w.world.console->contains(
        QStringLiteral("[TX][S1][USB] SAVE_SETTINGS after CAN_BITRATE timed out waiting for ACK 0x0099.")));
    // The late save acknowledgement must be counted before the next change, which faces the same
    // save delay.
    ASSERT_TRUE(spinUntil([&] { return vm.session(0)->ackCount(CommandRoute::usb, 0x0099) >= 1; }));
    // The delay is still in force, so this rate change is also applied but not saved.
    EXPECT_EQ(w.awaitLosing(0x0099, [&] { return vm.setSampleRate(0, 3, QStringLiteral("500 Hz")); }),
              Result::appliedNotSaved);
}

TEST(DeviceConfigurationTest, ASnapshotBeforeAnyAnswerHasNoRateAndNoCanValues)
{
    TestWorld world;
    // Plain world dependencies: no scanner is ever reached, so the snapshot has only what the
    // model knows on its own.
    QuorvelViewModel vm(world.dependencies());
    vm.addManualTcpScanner();
    const auto snapshot = vm.configurationSnapshot(0);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->isAnyConnected);
    // With no answer heard, rate, firmware and network values are all absent rather than
    // defaulted.
    EXPECT_FALSE(snapshot->sampleRate || snapshot->firmwareVersion || snapshot->ipAddress);
    EXPECT_FALSE(snapshot->calibrationModeActive || snapshot->canPressureRateID || snapshot->canCommandRequestID);
}

}  // namespace
}  // namespace quorvel
