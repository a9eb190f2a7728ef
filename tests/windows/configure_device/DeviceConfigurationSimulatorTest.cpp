// The configuration editor on the real view model against scanner-sim: one run per
// family of action, each checked in the simulator and in what the scanner reports back.
#include "../SimulatedScanner.h"

#include "windows/configure_device/DeviceConfigurationViewModel.h"
#include "windows/configure_device/QuorvelDeviceConfigurationRuntime.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::await;
using testing::SimulatedScanner;
using testing::spinUntil;
using VM = DeviceConfigurationViewModel;

// Wraps the real view model around a runtime built on the simulator's view model, with an address
// lister that returns nothing. The constructor waits until a device status has arrived and
// applying is allowed, so each test starts on a loaded, idle editor.
struct Editor {
    explicit Editor(SimulatedScanner& sim)
        : model(std::make_shared<QuorvelDeviceConfigurationRuntime>(*sim.vm), [] { return QStringList{}; })
    {
        // EXPECT rather than ASSERT: on timeout the failure is recorded but the constructor still
        // returns.
        EXPECT_TRUE(spinUntil([&] { return sim.vm->latestDeviceStatus() && model.canApplySettings(); }));
    }
    VM model;
};

TEST(DeviceConfigurationSimulator, AStreamRateChangeIsSavedAndTheStreamResumesAtTheNewRate)
{
    SimulatedScanner sim(sim::Family::tm40);
    Editor editor(sim);
    VM& m = editor.model;
    EXPECT_EQ(m.selectedSampleRate().displayName, "100 Hz");

    // The stream is started first so the test can show that the save pauses it and that it
    // resumes; more than five frames proves it was running before the change.
    sim.vm->startUsbStream();
    ASSERT_TRUE(spinUntil([&] { return sim.scanner.snapshot().framesProduced > 5; }));

    // Row 4 of sampleRates is 1000 Hz with identifier 4, the rateID checked in the simulator
    // below.
    m.setSelectedSampleRate(VM::sampleRates()[4]);
    ASSERT_TRUE(await(m.applySampleRate()));
    EXPECT_EQ(m.sampleRateStatusMessage(), "Sample rate set to 1000 Hz and saved.");
    EXPECT_EQ(m.sampleRateStatusTone(), VM::StatusTone::success);
    EXPECT_FALSE(m.isSampleRateDirty());

    const auto device = sim.scanner.snapshot();
    EXPECT_EQ(device.settings.rateID, 4);
    EXPECT_GE(device.settings.saves, 1);
    // The stream was paused for the save and runs again, now at 1000 Hz.
    ASSERT_TRUE(spinUntil([&] { return sim.scanner.snapshot().streamRoute == sim::Route::usb; }));
    const auto before = sim.scanner.snapshot();
    // Measures over at least 200 ms of simulator clock. At 1000 Hz that is about one reading per
    // ms; for example, 205 readings over 203 ms gives 1.01, inside 0.8 to 1.2.
    ASSERT_TRUE(spinUntil([&] { return sim.scanner.snapshot().clockMs >= before.clockMs + 200; }));
    const auto after = sim.scanner.snapshot();
    const double readingsPerMs =
        double(after.readingsProduced - before.readingsProduced) / double(after.clockMs - before.clockMs);
    EXPECT_NEAR(readingsPerMs, 1.0, 0.2);
    // The picker then follows the rate the scanner reports back, not only the value that was
    // applied.
    ASSERT_TRUE(spinUntil([&] { return sim.vm->latestDeviceStatus()->sampleRate == "1000 Hz"; }));
    EXPECT_EQ(m.selectedSampleRate().displayName, "1000 Hz");
}

TEST(DeviceConfigurationSimulator, TM50CANSettingsAreReadBackFromItsStatus)
{
    SimulatedScanner sim(sim::Family::tm50);
    Editor editor(sim);
    VM& m = editor.model;
    ASSERT_TRUE(m.isTM50Selected());

    // Row 2 of canBitrates is 500 kbit/s, which the status later reports as canBitrateID 2.
    m.setSelectedCANBitrate(m.canBitrates()[2]);
    ASSERT_TRUE(await(m.applyCANBitrate()));
    EXPECT_EQ(m.tm50StatusMessage(), "CAN bitrate set to 500 kbit/s and saved.");
    // Typed lower-case with a 0x prefix; the success text shows "0x7FE" and the field later reads
    // back the normalised "7FE".
    m.setCanStatusID(QStringLiteral("0x7fe"));
    ASSERT_TRUE(await(m.applyCANStatusID(m.canStatusID(), 0x7FF, QStringLiteral("CAN status ID"))));
    EXPECT_EQ(m.tm50StatusMessage(), "CAN status ID set to 0x7FE and saved.");
    // Flips whatever the scanner started with and captures the result, so the read-back check does
    // not depend on the simulator's initial value.
    m.setCanAutostart(!m.canAutostart());
    const bool autostart = m.canAutostart();
    ASSERT_TRUE(await(m.applyCANAutostart()));
    EXPECT_EQ(m.tm50StatusTone(), VM::StatusTone::success);

    // Waits for a status carrying all three changes; on timeout the last tm50 status message is
    // printed with the failure.
    ASSERT_TRUE(spinUntil([&] {
        const auto& status = sim.vm->latestDeviceStatus();
        return status && status->canBitrateID == 2 && status->canStatusID == 0x7FE &&
               status->canAutostartEnabled == autostart;
    })) << m.tm50StatusMessage().toStdString();
    EXPECT_EQ(m.selectedCANBitrate().displayName, "500 kbit/s");
    EXPECT_EQ(m.canStatusID(), "7FE");
    EXPECT_EQ(m.canAutostart(), autostart);
    EXPECT_FALSE(m.isAnyFieldDirty());
}

TEST(DeviceConfigurationSimulator, AFactoryResetRestoresTheSavedNetworkSettings)
{
    SimulatedScanner sim(sim::Family::tm40);
    Editor editor(sim);
    VM& m = editor.model;
    ASSERT_TRUE(m.canApplyNetworkSettings());

    m.setIpAddress(QStringLiteral("10.0.0.7"));
    m.setSubnetMask(QStringLiteral("255.0.0.0"));
    m.setPort(QStringLiteral("6000"));
    ASSERT_TRUE(await(m.applyNetworkParameters()));
    EXPECT_EQ(m.networkStatusMessage(), "Network parameters set to 10.0.0.7 / 255.0.0.0 : 6000 and saved.");
    EXPECT_EQ(sim.scanner.snapshot().settings.port, 6000);
    // The simulator already holds port 6000 after the awaited apply, but the device info the view
    // model reads only changes once it is re-requested, hence the wait.
    ASSERT_TRUE(spinUntil([&] { return m.port() == "6000" && sim.vm->latestDeviceInfo()->port == 6000; }));

    ASSERT_TRUE(await(m.resetToFactoryDefaults()));
    EXPECT_EQ(m.resetStatusMessage(), "Factory default settings restored and saved.");
    const auto device = sim.scanner.snapshot();
    // These are the simulator's saved settings after the reset, the same values the view model
    // shows for a tm40 factory reset on the fake runtime.
    EXPECT_EQ(device.settings.port, 50000);
    EXPECT_EQ(device.settings.ip, (std::array<std::uint8_t, 4>{192, 168, 0, 50}));
    ASSERT_TRUE(spinUntil([&] { return sim.vm->latestDeviceInfo()->port == 50000; }));
    EXPECT_EQ(m.ipAddress(), "192.168.0.50");
    EXPECT_EQ(m.port(), "50000");
    EXPECT_FALSE(m.isAnyFieldDirty());
}

}  // namespace
}  // namespace quorvel
