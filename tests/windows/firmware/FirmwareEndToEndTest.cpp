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

const QByteArray dfuListing =
    "dfu-util 0.11\n\nFound DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"1-4\", alt=0, "
    "name=\"@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg\", serial=\"TM40SIM\"\n";

}  // namespace

TEST(FirmwareEndToEndTest, UpdateReturnsTheScannerToItsSlotWithTheNewVersion)
{
    TestWorld world;
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QByteArray image(4096, '\0');
    for (char& byte : image)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const auto entry = [&](const char* version) {
        return "{\"Version\":\"" + QByteArray(version) + "\",\"Url\":\""
            + responder.urlFor(QStringLiteral("/tm40/fw-%1.bin").arg(QString::fromLatin1(version))).toUtf8() + "\"}";
    };
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry("1.13")));
    responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route::json("{\"Firmwares\":[" + entry("1.13") + "]}"));
    responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"), Route{200, image, {}, Route::Behaviour::answer});
    tool.write("listing", "dfu-util 0.11\n");
    tool.write("flash-output", "Download done.\nFile downloaded successfully\n");

    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40));
    // Told to enter update mode, the scanner leaves its pty and shows up as a DFU device.
    scanner.setEventHandler([&tool](const std::string& event) {
        if (event.rfind("entered update mode", 0) == 0)
            tool.write("listing", dfuListing);
    });
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
    Dependencies deps = offlineDependencies(world);
    deps.discovery = bus.discovery();
    deps.dfuSettings.executableCandidates = {tool.executable()};
    auto vm = std::make_unique<QuorvelViewModel>(deps);
    vm->start();
    ASSERT_TRUE(spinUntil([&] {
        return !vm->connectedScannerItems().empty() && vm->connectedScannerItems()[0].firmwareVersion
            && vm->connectedScannerItems()[0].stableIdentityKey;
    }, 10000));
    const std::uint64_t generationBefore = vm->connectedScannerItems()[0].usbConnectionGeneration;

    auto alerts = std::make_shared<ScriptedAlerts>();
    FirmwareUpdateSettings settings;
    settings.catalogueEndpoint = responder.endpoint();
    settings.dfu.executableCandidates = {tool.executable()};
    settings.dfu.pollInterval = 20ms;
    settings.dfu.endpoint = responder.endpoint();
    settings.dfu.temporaryRoot = QString::fromStdString(world.dir.path().string());
    settings.alerts = alerts;
    FirmwareUpdateWindowViewModel model(std::make_shared<QuorvelFirmwareRuntime>(*vm), settings);
    std::vector<std::pair<FirmwareUpdatePhase, QString>> steps;
    QObject::connect(&model, &FirmwareUpdateWindowViewModel::changed, &model, [&] {
        const std::pair<FirmwareUpdatePhase, QString> now{model.phase(), model.statusLog()};
        if (steps.empty() || steps.back() != now)
            steps.push_back(now);
    });
    ASSERT_TRUE(spinUntil([&] { return model.canStartUpdate(); }, 10000)) << model.statusLog().toStdString();
    steps.clear();

    model.startUpdate();
    ASSERT_TRUE(spinUntil([&] {
        return model.phase() == FirmwareUpdatePhase::waitingForReconnect || model.phase() == FirmwareUpdatePhase::failed;
    }, 20000));
    ASSERT_EQ(model.phase(), FirmwareUpdatePhase::waitingForReconnect) << model.statusLog().toStdString();
    EXPECT_EQ(tool.read("received.bin"), image);
    EXPECT_TRUE(scanner.snapshot().enteredDfu);
    EXPECT_TRUE(spinUntil([&] { return !vm->isFirmwareUpdateInProgress(); }));
    EXPECT_FALSE(vm->isDfuDiscoverySuspended());

    // The boot loader is done: the scanner comes back on a new pty with the new firmware.
    tool.write("listing", "dfu-util 0.11\n");
    bus.replug("ttyACM0", scanner.returnFromUpdateMode(1, 13));
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::succeeded; }, 20000))
        << model.statusLog().toStdString();
    EXPECT_EQ(model.statusLog(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
    EXPECT_EQ(model.selectedScannerSlotID(), 0);
    ASSERT_EQ(vm->connectedScannerItems().size(), 1u);
    EXPECT_EQ(vm->connectedScannerItems()[0].slotID, 0);
    EXPECT_NE(vm->connectedScannerItems()[0].usbConnectionGeneration, generationBefore);

    std::vector<FirmwareUpdatePhase> phases;
    for (const auto& [phase, status] : steps)
        if (phases.empty() || phases.back() != phase)
            phases.push_back(phase);
    using P = FirmwareUpdatePhase;
    EXPECT_EQ(phases, (std::vector<P>{P::enteringUpdateMode, P::waitingForMatchingDevice, P::downloading, P::flashing,
                                      P::waitingForReconnect, P::succeeded}));

    await(vm->shutdown());
    vm.reset();
    // A DFU listing the runtime's timer started may still run; let it end before the test
    // does, so its task is not left suspended at exit.
    EXPECT_TRUE(spinUntil([&] {
        const QList<qint64> pids = tool.pids();
        return std::all_of(pids.begin(), pids.end(), [](qint64 pid) { return quorvel::test::processIsGone(pid); });
    }, 10000));
    for (int i = 0; i < 5; ++i)
        deliverPosted();
}
