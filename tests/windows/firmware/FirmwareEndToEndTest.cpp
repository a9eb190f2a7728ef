// The firmware window's model on the real view model: scanner-sim on a pty behind a fake
// sysfs tree, the loopback HTTPS catalogue with an image, and the fake dfu-util playing
// the scanner's update mode.
#include "FakeFirmwareRuntime.h"

#include "../../services/ServiceTestSupport.h"
#include "../../viewmodel/SimulatorTestSupport.h"
#include "windows/firmware/FirmwareUpdateWindowViewModel.h"
#include "windows/firmware/QuorvelFirmwareRuntime.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using quorvel::test::FakeDfuTool;
using quorvel::test::Route;
using quorvel::test::ScriptedAlerts;
using quorvel::test::TestHttpsResponder;

namespace {

const QByteArray emptyListing = "dfu-util 0.11\n";
const QByteArray dfuListing =
    "dfu-util 0.11\n\nFound DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"1-4\", alt=0, "
    "name=\"@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg\", serial=\"TM40SIM\"\n";

using P = FirmwareUpdatePhase;

// Local time that stands still: a scanner off USB keeps its reconnect window, and stays
// listed, for as long as a test needs it.
class StillLocalTime : public ViewModelClock {
public:
    QDateTime localNow() const override { return m_now; }

private:
    QDateTime m_now = QDateTime::currentDateTime();
};

// One view model with its scanners on a fake USB bus, the catalogue serving a TM-40 image
// as version 1.13, the fake dfu-util (shared by the view model's DFU scan and the model's
// flash), and the firmware window's model on the view model.
class FirmwareEndToEnd : public ::testing::Test {
protected:
    FirmwareEndToEnd() : image(4096, '\0')
    {
        for (char& byte : image)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        const auto entry = [&](const char* version) {
            return "{\"Version\":\"" + QByteArray(version) + "\",\"Url\":\"" +
                   responder.urlFor(QStringLiteral("/tm40/fw-%1.bin").arg(QString::fromLatin1(version))).toUtf8() +
                   "\"}";
        };
        responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry("1.13")));
        responder.setRoute(QStringLiteral("/tm40/manifest.json"),
                           Route::json("{\"Firmwares\":[" + entry("1.13") + "]}"));
        responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"), Route{200, image, {}, Route::Behaviour::answer});
        tool.write("listing", emptyListing);
        tool.write("flash-output", "Download done.\nFile downloaded successfully\n");
        // Once written, the board starts its new firmware and leaves update mode.
        tool.write("listing-after-flash", emptyListing);
        settings.catalogueEndpoint = responder.endpoint();
        settings.dfu.executableCandidates = {tool.executable()};
        settings.dfu.pollInterval = 20ms;
        settings.dfu.endpoint = responder.endpoint();
        settings.dfu.temporaryRoot = QString::fromStdString(world.dir.path().string());
        settings.alerts = alerts;
    }

    void TearDown() override
    {
        if (vm) await(vm->shutdown());
        model.reset();
        vm.reset();
        // A DFU listing the runtime's timer started may still run; let it end before the
        // test does, so its task is not left suspended at exit.
        EXPECT_TRUE(spinUntil([&] {
            const QList<qint64> pids = tool.pids();
            return std::all_of(pids.begin(), pids.end(), [](qint64 pid) { return quorvel::test::processIsGone(pid); });
        }));
        for (int i = 0; i < 5; ++i)
            deliverPosted();
    }

    // A TM-40 with firmware 1.12 on the bus, which it leaves once told to enter update mode;
    // `intoUpdateMode` makes the fake dfu-util list its DFU device then.
    sim::ScannerSimulator& plug(const std::string& tty, const std::string& serial, std::uint8_t idByte,
                                bool intoUpdateMode)
    {
        sims.push_back(std::make_unique<sim::ScannerSimulator>(simConfig(sim::Family::tm40, idByte)));
        sims.back()->setEventHandler([this, tty, intoUpdateMode](const std::string& event) {
            if (event.rfind("entered update mode", 0) != 0) return;
            bus.unplug(tty);
            if (intoUpdateMode) tool.write("listing", dfuListing);
        });
        bus.plug(tty, "1998", serial, sims.back()->plugIn());
        return *sims.back();
    }

    void startViewModel(std::size_t scanners)
    {
        Dependencies deps = offlineDependencies(world);
        deps.discovery = bus.discovery();
        deps.dfuSettings.executableCandidates = {tool.executable()};
        deps.timing.dfuScanInterval = 50ms;
        if (clock) deps.clock = clock;
        vm = std::make_unique<QuorvelViewModel>(deps);
        vm->start();
        ASSERT_TRUE(
            spinUntil([&] {
                const auto rows = vm->connectedScannerItems();
                return rows.size() == scanners &&
                       std::all_of(rows.begin(), rows.end(), [](const ConnectedScannerItem& row) {
                           return row.firmwareVersion && row.stableIdentityKey;
                       });
            }));
        model =
            std::make_unique<FirmwareUpdateWindowViewModel>(std::make_shared<QuorvelFirmwareRuntime>(*vm), settings);
        QObject::connect(model.get(), &FirmwareUpdateWindowViewModel::changed, model.get(), [this] {
            if (phases.empty() || phases.back() != model->phase()) phases.push_back(model->phase());
        });
    }

    int alertsTitled(const std::vector<AlertRequest>& shown, const QString& title) const
    {
        return static_cast<int>(
            std::count_if(shown.begin(), shown.end(), [&](const AlertRequest& alert) { return alert.title == title; }));
    }

    TestWorld world;
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QByteArray image;
    FakeUsbBus bus{world.dir.path()};
    std::vector<std::unique_ptr<sim::ScannerSimulator>> sims;
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<const ViewModelClock> clock;  // the system's when empty
    FirmwareUpdateSettings settings;
    std::unique_ptr<QuorvelViewModel> vm;
    std::unique_ptr<FirmwareUpdateWindowViewModel> model;
    std::vector<FirmwareUpdatePhase> phases;
    // Kept here, not in a test body: the model still announces changes while TearDown
    // shuts it down.
    std::vector<std::pair<FirmwareUpdatePhase, QString>> steps;
};

}  // namespace

TEST_F(FirmwareEndToEnd, UpdateReturnsTheScannerToItsSlotWithTheNewVersion)
{
    sim::ScannerSimulator& scanner = plug("ttyACM0", "TM40SIM", 0x0A, true);
    startViewModel(1);
    const std::uint64_t generationBefore = vm->connectedScannerItems()[0].usbConnectionGeneration;
    QObject::connect(model.get(), &FirmwareUpdateWindowViewModel::changed, model.get(), [this] {
        const std::pair<FirmwareUpdatePhase, QString> now{model->phase(), model->statusLog()};
        if (steps.empty() || steps.back() != now) steps.push_back(now);
    });
    ASSERT_TRUE(spinUntil([&] { return model->canStartUpdate(); })) << model->statusLog().toStdString();
    steps.clear();

    model->startUpdate();
    ASSERT_TRUE(spinUntil([&] { return model->phase() == P::waitingForReconnect || model->phase() == P::failed; }));
    ASSERT_EQ(model->phase(), P::waitingForReconnect) << model->statusLog().toStdString();
    EXPECT_EQ(tool.read("received.bin"), image);
    EXPECT_TRUE(scanner.snapshot().enteredDfu);
    EXPECT_TRUE(spinUntil([&] { return !vm->isFirmwareUpdateInProgress(); }));
    EXPECT_FALSE(vm->isDfuDiscoverySuspended());

    // The boot loader is done: the scanner comes back on a new pty with the new firmware.
    tool.write("listing", emptyListing);
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.returnFromUpdateMode(1, 13));
    ASSERT_TRUE(spinUntil([&] { return model->phase() == P::succeeded; })) << model->statusLog().toStdString();
    EXPECT_EQ(model->statusLog(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
    EXPECT_EQ(model->selectedScannerSlotID(), 0);
    ASSERT_EQ(vm->connectedScannerItems().size(), 1u);
    EXPECT_EQ(vm->connectedScannerItems()[0].slotID, 0);
    EXPECT_NE(vm->connectedScannerItems()[0].usbConnectionGeneration, generationBefore);

    std::vector<FirmwareUpdatePhase> stepPhases;
    for (const auto& [phase, status] : steps)
        if (stepPhases.empty() || stepPhases.back() != phase) stepPhases.push_back(phase);
    EXPECT_EQ(stepPhases, (std::vector<P>{P::enteringUpdateMode, P::waitingForMatchingDevice, P::downloading,
                                          P::flashing, P::waitingForReconnect, P::succeeded}));
}

// A scanner sent into update mode before its device information arrived is known to the
// update only by its USB serial number; it comes back from the flash with its information,
// and so with its unit ID in its key, and is taken back as the scanner updated. The dfu-util
// services' clock stands still: only the scanner's return can end the wait.
TEST_F(FirmwareEndToEnd, AScannerSentBeforeItsDeviceInformationIsTakenBack)
{
    settings.dfu.monotonicClock = [] { return std::chrono::nanoseconds(1h); };
    sim::ScannerSimulator& scanner = plug("ttyACM0", "TM40SIM", 0x0A, true);
    startViewModel(1);
    // The state before the device information: no version, no unit ID.
    ScannerSession& session = *QuorvelViewModelTestAccess::session(*vm, 0);
    session.latestDeviceInfo.reset();
    session.identity.canonicalID.reset();
    QuorvelViewModelTestAccess::rebuildConnectedScannerItems(*vm);
    ASSERT_EQ(vm->connectedScannerItems()[0].stableIdentityKey, std::optional<std::string>("tm40:usb:TM40SIM"));
    model->setSelectedScannerSlotID(0);
    ASSERT_TRUE(spinUntil([&] { return model->canStartUpdate(); })) << model->statusLog().toStdString();

    model->startUpdate();
    ASSERT_TRUE(spinUntil([&] { return model->phase() == P::waitingForReconnect || model->phase() == P::failed; }));
    ASSERT_EQ(model->phase(), P::waitingForReconnect) << model->statusLog().toStdString();
    EXPECT_EQ(tool.read("received.bin"), image);

    tool.write("listing", emptyListing);
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.returnFromUpdateMode(1, 13));
    ASSERT_TRUE(spinUntil([&] { return model->phase() != P::waitingForReconnect; }));
    EXPECT_EQ(model->phase(), P::succeeded) << model->statusLog().toStdString();
    EXPECT_EQ(model->statusLog(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
    EXPECT_EQ(vm->connectedScannerItems()[0].stableIdentityKey.value_or("").rfind("tm40:uid:", 0), 0u);
}

// A scanner left in update mode: with one DFU device and no scanner to pick, the update
// flashes that device directly, and the scanner that then appears is the one recovered.
TEST_F(FirmwareEndToEnd, RecoveryFlashesTheOneDfuDeviceDirectly)
{
    tool.write("listing", dfuListing);
    startViewModel(0);
    ASSERT_TRUE(spinUntil([&] { return model->canStartUpdate(); })) << model->statusLog().toStdString();
    EXPECT_TRUE(model->isRecoveryDeviceDetected());
    EXPECT_FALSE(model->selectedScanner().has_value());
    phases.clear();

    model->startUpdate();
    ASSERT_TRUE(spinUntil([&] { return model->phase() == P::waitingForReconnect || model->phase() == P::failed; }));
    ASSERT_EQ(model->phase(), P::waitingForReconnect) << model->statusLog().toStdString();
    EXPECT_EQ(tool.read("received.bin"), image);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].title, QStringLiteral("Confirm Update"));
    EXPECT_EQ(alerts->shown[0].text, QStringLiteral("Update Recover TM-40 device to V1.13?"));
    // Straight to the flash: nothing was sent into update mode and nothing waited for a device.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), P::enteringUpdateMode), 0);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), P::waitingForMatchingDevice), 0);
    EXPECT_TRUE(spinUntil([&] { return !vm->isFirmwareUpdateInProgress(); }));

    tool.write("listing", emptyListing);
    sim::SimConfig recovered = simConfig(sim::Family::tm40);
    recovered.firmwareMinor = 13;
    sims.push_back(std::make_unique<sim::ScannerSimulator>(recovered));
    bus.plug("ttyACM0", "1998", "TM40SIM", sims.back()->plugIn());
    ASSERT_TRUE(spinUntil([&] { return model->phase() == P::succeeded; })) << model->statusLog().toStdString();
    EXPECT_EQ(model->statusLog(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
}

// A device that cannot be opened keeps every listing incomplete. A board in update mode that
// then leaves is still offered for its recovery, since a listing that left devices out cannot
// show it has gone, but the model says it was last seen; listed again, it is detected. Started
// on a board that has gone, the recovery says it was last seen, flashes nothing and says why.
TEST_F(FirmwareEndToEnd, ABoardOnlyAnEarlierListingShowedMayHaveGone)
{
    const QByteArray unopened = "dfu-util: Cannot open DFU device 0483:df11 found on devnum 17 (LIBUSB_ERROR_ACCESS)\n";
    settings.dfu.completeListingTimeout = 200ms;
    tool.write("listing", dfuListing);
    startViewModel(0);
    ASSERT_TRUE(spinUntil([&] { return model->canStartUpdate(); })) << model->statusLog().toStdString();
    EXPECT_FALSE(model->recoveryDeviceMayBeGone());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tool.write("listing", emptyListing + unopened);  // the board left
        ASSERT_TRUE(spinUntil([&] { return model->recoveryDeviceMayBeGone(); }));
        EXPECT_TRUE(model->isRecoveryDeviceDetected());
        EXPECT_EQ(model->currentFirmwareVersion(), QStringLiteral("Recovery Mode (TM-40 last seen)"));
        EXPECT_TRUE(model->canStartUpdate());
        if (round == 1) break;
        tool.write("listing", dfuListing + unopened);  // back, and listed
        ASSERT_TRUE(spinUntil([&] { return !model->recoveryDeviceMayBeGone(); }));
        EXPECT_TRUE(model->isRecoveryDeviceDetected());
        EXPECT_EQ(model->currentFirmwareVersion(), QStringLiteral("Recovery Mode (TM-40 detected)"));
    }

    QStringList statuses;
    QObject recording;  // goes before the list it fills
    QObject::connect(model.get(), &FirmwareUpdateWindowViewModel::changed, &recording, [&] {
        if (statuses.isEmpty() || statuses.constLast() != model->statusLog()) statuses << model->statusLog();
    });
    model->startUpdate();
    ASSERT_TRUE(spinUntil([&] { return model->phase() == P::failed; })) << model->statusLog().toStdString();
    EXPECT_TRUE(statuses.contains(QStringLiteral("TM-40 update device last seen. Starting recovery...")))
        << statuses.join(u'|').toStdString();
    // dfu-util's words end a sentence of their own before the advice that follows them.
    EXPECT_TRUE(model->statusLog().contains(QStringLiteral("The expected DFU device could not be found")))
        << model->statusLog().toStdString();
    EXPECT_TRUE(model->statusLog().contains(QStringLiteral("(LIBUSB_ERROR_ACCESS). Listing again does not help")))
        << model->statusLog().toStdString();
    for (const QStringList& call : tool.calls())
        EXPECT_FALSE(call.contains(QStringLiteral("-D"))) << call.join(u' ').toStdString();
}

// While the window is open the runtime keeps its "DFU Device Detected" prompt back; when
// it closes with the device still there, the prompt comes once.
TEST_F(FirmwareEndToEnd, TheDfuPromptWaitsForTheWindowToCloseAndComesOnce)
{
    startViewModel(0);
    const QString prompt = QStringLiteral("DFU Device Detected");
    model->windowDidAppear();
    tool.write("listing", dfuListing);
    ASSERT_TRUE(spinUntil([&] { return vm->isDfuDeviceConnected() && model->isRecoveryDeviceDetected(); }));
    const int listingsSeen = static_cast<int>(tool.calls().size());
    ASSERT_TRUE(spinUntil([&] { return tool.calls().size() >= static_cast<qsizetype>(listingsSeen + 3); }));
    EXPECT_EQ(alertsTitled(world.alerts->shown, prompt), 0);

    model->windowDidDisappear();
    ASSERT_TRUE(spinUntil([&] { return alertsTitled(world.alerts->shown, prompt) == 1; }));
    const int afterClose = static_cast<int>(tool.calls().size());
    ASSERT_TRUE(spinUntil([&] { return tool.calls().size() >= static_cast<qsizetype>(afterClose + 3); }));
    model->windowDidDisappear();  // a second hide is not a second close
    EXPECT_EQ(alertsTitled(world.alerts->shown, prompt), 1);
}

// Failures after the scanner went into update mode. Both scanners stream with a log folder
// set; once the target has left USB, only the firmware operation stands in the way of a
// log: logging is refused while it runs and possible again once it has ended.
TEST_F(FirmwareEndToEnd, FailuresEndTheOperationAndLoggingIsRefusedWhileItRuns)
{
    struct Case {
        const char* name;
        bool flashFails;
        QString statusPrefix;
        int failureAlerts;
    };
    const Case cases[] = {
        {"dfu-util fails", true, QStringLiteral("Update Failed. See Log below:\n\n"), 1},
        {"the scanner never comes back", false,
         QStringLiteral("The firmware was written successfully, but the scanner did not reconnect within 1 s. Unplug "
                        "the scanner and plug it in again; it shows up here once it is back."),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sims.clear();
        phases.clear();
        alerts->shown.clear();
        std::filesystem::remove_all(bus.root);
        std::filesystem::remove_all(bus.devices);
        bus = FakeUsbBus(world.dir.path());
        tool.write("listing", emptyListing);
        // dfu-util's own words decide: a run that fails prints no success line.
        if (c.flashFails) {
            tool.write("flash-output", "dfu-util: Error during download get_status\n");
            tool.write("flash-exit", "74");
        } else {
            tool.write("flash-output", "Download done.\nFile downloaded successfully\n");
            std::filesystem::remove((tool.dir() + QStringLiteral("/flash-exit")).toStdString());
        }
        settings.reconnectTimeout = 300ms;
        // The wait's limit passes on the dfu-util services' clock, which only the test moves.
        const auto dfuClock = std::make_shared<std::chrono::nanoseconds>(1h);
        settings.dfu.monotonicClock = [dfuClock] { return *dfuClock; };

        plug("ttyACM0", "TM40SIM", 0x0A, false);
        plug("ttyACM1", "TM40SIM2", 0x0B, false);
        startViewModel(2);
        vm->setLogFolderPath(QString::fromStdString((world.dir.path() / "logs").string()));
        for (const int slot : {0, 1}) {
            vm->setSelectedScannerSlotID(slot);
            ASSERT_TRUE(spinUntil([&] { return vm->canStartUsbStream(); }));
            vm->startUsbStream();
            ASSERT_TRUE(spinUntil([&] { return vm->isStreaming(); }));
        }
        ASSERT_TRUE(spinUntil([&] { return vm->canStartLogging(); }));
        model->setSelectedScannerSlotID(0);
        ASSERT_TRUE(spinUntil([&] { return model->canStartUpdate(); })) << model->statusLog().toStdString();

        model->startUpdate();
        ASSERT_TRUE(spinUntil([&] { return model->phase() == P::waitingForMatchingDevice; }))
            << model->statusLog().toStdString();
        // The target has left USB for update mode; the second scanner still streams.
        ASSERT_TRUE(spinUntil([&] {
            const auto rows = vm->connectedScannerItems();
            return std::none_of(rows.begin(), rows.end(),
                                [](const ConnectedScannerItem& row) { return row.slotID == 0 && row.isUsbConnected; });
        }));
        EXPECT_TRUE(vm->isFirmwareUpdateInProgress());
        EXPECT_FALSE(vm->canStartLogging());
        const auto refusals = [&] {
            const QStringList lines = world.console->messages();
            return std::count_if(lines.begin(), lines.end(), [](const QString& line) {
                return line.startsWith(QStringLiteral("[Logging] Cannot start"));
            });
        };
        const auto refusalsBefore = refusals();
        vm->startLogging();
        deliverPosted();
        EXPECT_FALSE(vm->isLogging());
        EXPECT_FALSE(vm->isLoggingTransitionInProgress());
        EXPECT_EQ(refusals(), refusalsBefore + 1);

        // The scanner shows up in update mode; the flash and what follows play out.
        tool.write("listing", dfuListing);
        if (!c.flashFails) {
            ASSERT_TRUE(spinUntil([&] { return model->phase() == P::waitingForReconnect; }))
                << model->statusLog().toStdString();
            *dfuClock += settings.reconnectTimeout + 1ms;
        }
        ASSERT_TRUE(spinUntil([&] { return model->phase() == P::failed; })) << model->statusLog().toStdString();
        EXPECT_TRUE(model->statusLog().startsWith(c.statusPrefix)) << model->statusLog().toStdString();
        EXPECT_EQ(model->statusLog().contains(QStringLiteral("Error during download")), c.flashFails);
        EXPECT_EQ(alertsTitled(alerts->shown, QStringLiteral("Update Failed")), c.failureAlerts);
        EXPECT_FALSE(vm->isFirmwareUpdateInProgress());
        EXPECT_FALSE(vm->isDfuDiscoverySuspended());
        EXPECT_EQ(tool.read("received.bin"), image);
        EXPECT_TRUE(spinUntil([&] { return vm->canStartLogging() && !model->isBusy(); }));
    }
}

// The confirmation stays open while the world changes under it: a listing that began before
// the board in update mode was listed arrives late, without it, and the model's selection
// falls back to a scanner; or the selection moves to another scanner; or the scanner to be
// updated leaves USB, or is unplugged and plugged back in (the same scanner in the same slot,
// on a new connection). The answer acts on the target the question named: the recovery
// flashes the board it named, and an update whose scanner is no longer on the connection
// the question named starts nothing.
TEST_F(FirmwareEndToEnd, TheAnswerActsOnTheTargetTheQuestionNamed)
{
    enum class Meanwhile { boardUnlisted, otherScannerSelected, targetUnplugged, targetReplugged };
    struct Case {
        const char* name;
        bool recovery;
        // A healthy TM-40 on ttyACM1 besides the scanner in ttyACM0; selected in the main
        // window for a recovery.
        bool secondScanner;
        Meanwhile meanwhile;
    };
    const Case cases[] = {
        {"recovery, the board left out of a late listing", true, false, Meanwhile::boardUnlisted},
        {"recovery with a second TM-40 selected, the board left out of a late listing", true, true,
         Meanwhile::boardUnlisted},
        {"update, another scanner selected", false, true, Meanwhile::otherScannerSelected},
        {"update, the scanner unplugged", false, false, Meanwhile::targetUnplugged},
        {"update, the scanner unplugged and plugged back in", false, false, Meanwhile::targetReplugged},
    };
    const auto held = std::make_shared<quorvel::test::HeldAlerts>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sims.clear();
        std::filesystem::remove_all(bus.root);
        std::filesystem::remove_all(bus.devices);
        bus = FakeUsbBus(world.dir.path());
        std::filesystem::remove((tool.dir() + QStringLiteral("/calls.log")).toStdString());
        tool.write("listing", emptyListing);
        held->shown.clear();
        settings.alerts = held;
        clock = std::make_shared<StillLocalTime>();

        sim::ScannerSimulator& scanner = plug("ttyACM0", "TM40SIM", 0x0A, false);
        if (c.secondScanner) plug("ttyACM1", "TM40SIM2", 0x0B, false);
        startViewModel(c.secondScanner ? 2 : 1);
        const int target = vm->connectedScannerItems().front().slotID;
        const int other = c.secondScanner ? vm->connectedScannerItems().back().slotID : -1;
        ASSERT_NE(target, other);
        if (c.recovery) {
            // The scanner sits in update mode: off USB, inside its reconnect window, its board listed.
            scanner.unplug();
            bus.unplug("ttyACM0");
            tool.write("listing", dfuListing);
            if (c.secondScanner) vm->setSelectedScannerSlotID(other);
            ASSERT_TRUE(spinUntil([&] {
                const auto rows = model->connectedScanners();
                return model->canStartUpdate() && model->selectedScannerSlotID() == -1 &&
                       std::any_of(rows.begin(), rows.end(), [&](const ConnectedScannerItem& row) {
                           return row.slotID == target && !row.isUsbConnected;
                       });
            })) << model->statusLog().toStdString();
        } else {
            model->setSelectedScannerSlotID(target);
            ASSERT_TRUE(spinUntil([&] { return model->canStartUpdate(); })) << model->statusLog().toStdString();
        }

        model->startUpdate();
        ASSERT_TRUE(spinUntil([&] { return held->isOpen(); }));
        switch (c.meanwhile) {
        case Meanwhile::boardUnlisted:
            tool.write("listing", emptyListing);
            ASSERT_TRUE(spinUntil([&] { return model->dfuDevices().isEmpty(); }));
            // No later listing reaches the model before the answer is acted on; the board was
            // there all along, and the flash finds it.
            vm->setIsDfuDiscoverySuspended(true);
            ASSERT_TRUE(spinUntil([&] {
                return !QuorvelViewModelTestAccess::isDfuListingRunning(*vm) && model->dfuDevices().isEmpty() &&
                       model->selectedScannerSlotID() == (c.secondScanner ? other : target);
            }));
            tool.write("listing", dfuListing);
            break;
        case Meanwhile::otherScannerSelected: model->setSelectedScannerSlotID(other); break;
        case Meanwhile::targetUnplugged:
        case Meanwhile::targetReplugged: {
            const std::uint64_t generation = vm->connectedScannerItems().front().usbConnectionGeneration;
            scanner.unplug();
            bus.unplug("ttyACM0");
            ASSERT_TRUE(spinUntil([&] {
                const auto rows = vm->connectedScannerItems();
                return std::none_of(rows.begin(), rows.end(), [&](const ConnectedScannerItem& row) {
                    return row.slotID == target && row.isUsbConnected;
                });
            }));
            if (c.meanwhile == Meanwhile::targetUnplugged) break;
            bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
            // Back in its slot, as itself, on a new connection, and listed so by the model too.
            ASSERT_TRUE(
                spinUntil([&] {
                    const auto rows = model->connectedScanners();
                    return std::any_of(rows.begin(), rows.end(), [&](const ConnectedScannerItem& row) {
                        return row.slotID == target && row.isUsbConnected &&
                               row.usbConnectionGeneration != generation && row.firmwareVersion;
                    });
                }));
            EXPECT_EQ(model->selectedScannerSlotID(), target);
            break;
        }
        }
        held->answer(0);

        QList<QStringList> flashes;
        const auto flashCalls = [&] {
            flashes.clear();
            for (const QStringList& call : tool.calls())
                if (call.contains(QStringLiteral("-D"))) flashes << call;
            return flashes;
        };
        if (c.recovery) {
            ASSERT_TRUE(
                spinUntil([&] { return model->phase() == P::waitingForReconnect || model->phase() == P::failed; }));
            ASSERT_EQ(model->phase(), P::waitingForReconnect) << model->statusLog().toStdString();
            EXPECT_EQ(model->updateTargetText(), QStringLiteral("TM-40 device in Update Mode"));
            ASSERT_EQ(flashCalls().size(), 1);
            EXPECT_EQ(flashes[0].mid(2, 2), (QStringList{QStringLiteral("-S"), QStringLiteral("TM40SIM")}));
            // The board's scanner comes back; the healthy one was there before and never counts.
            tool.write("listing", emptyListing);
            bus.plug("ttyACM0", "1998", "TM40SIM", scanner.returnFromUpdateMode(1, 13));
            ASSERT_TRUE(spinUntil([&] { return model->phase() == P::succeeded; })) << model->statusLog().toStdString();
            EXPECT_EQ(model->selectedScannerSlotID(), target);
        } else {
            ASSERT_TRUE(spinUntil([&] { return model->phase() == P::failed; })) << model->statusLog().toStdString();
            EXPECT_EQ(model->statusLog().toStdString(), "The update target changed before the update began.");
            EXPECT_FALSE(model->activeContext());
            EXPECT_TRUE(flashCalls().isEmpty());
            EXPECT_TRUE(spinUntil([&] { return !vm->isFirmwareUpdateInProgress(); }));
        }
        // No scanner was sent into update mode, nor was one tried.
        for (const auto& sim : sims)
            EXPECT_FALSE(sim->snapshot().enteredDfu);
        const QStringList lines = world.console->messages();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const QString& line) { return line.contains(QStringLiteral("ENTER_DFU")); }));
    }
}
