// The per-slot firmware check against the loopback HTTPS catalogue of the services tests,
// and the DFU scan with the fake dfu-util. Both start child processes (openssl for the
// test certificate, dfu-util), which ThreadSanitizer cannot follow, so these run apart
// from the threaded connection tests.
#include "ConnectionsTestSupport.h"

#include "../services/ServiceTestSupport.h"

#include <QRegularExpression>

#include <QCoro/QCoroTimer>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;
using testing::TestWorld;

// The services' test support adds an environment that makes a QCoreApplication when none
// exists; the view-model tests keep theirs for the whole run, so it is made first, here.
[[maybe_unused]] const bool applicationFirst = (testing::application(), true);

const QByteArray tm40DfuName = "@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg";
const QByteArray tm50DfuName = "@TM-050 Application /0x08020000/01*128Kg";

QByteArray dfuLine(const QByteArray& path, const QByteArray& name, const QByteArray& serial)
{
    return "Found DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"" + path + "\", alt=0, name=\"" + name +
           "\", serial=\"" + serial + "\"\n";
}

TEST(FirmwareCheckTest, PluggedScannersConnectOnePerScanAndTheirFirmwareIsChecked)
{
    TestWorld world;
    test::TestHttpsResponder catalogue;
    catalogue.setRoute(QStringLiteral("/tm40/latest.json"),
                       test::Route::json(QStringLiteral(R"({"Version":"1.13","Url":"%1"})")
                                             .arg(catalogue.urlFor(QStringLiteral("/tm40/fw-1.13.bin")))
                                             .toUtf8()));
    sim::ScannerSimulator tm40(simConfig(sim::Family::tm40, 0x11));  // firmware 1.12
    sim::ScannerSimulator tm50(simConfig(sim::Family::tm50, 0x22));
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1998", "TM40SIM", tm40.plugIn());
    bus.plug("ttyACM1", "1999", "TM50SIM", tm50.plugIn());
    Dependencies deps = manualScanDependencies(world, bus);
    deps.catalogueEndpoint = catalogue.endpoint();
    QuorvelViewModel vm(deps);

    scanOnce(vm);
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Discovery] Found 2 matching device(s): TM-40 ") +
                                        devicePath(bus, "ttyACM0") + QStringLiteral(", TM-50 ") +
                                        devicePath(bus, "ttyACM1")));
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 1 && !vm.isConnectInProgress(); }));
    scanOnce(vm);  // one connect per scan: the second scanner now
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 2 && !vm.isConnectInProgress(); }));
    EXPECT_EQ(vm.session(0)->family, ScannerFamily::tm40);
    EXPECT_EQ(vm.session(1)->family, ScannerFamily::tm50);
    for (const QString& line :
         {QStringLiteral("[TX][S1][USB] REQ_DEV_INFO: "), QStringLiteral("[TX][S1][USB] REQ_DEV_STATUS: "),
          QStringLiteral("[TX][S2][USB] REQ_DEV_INFO: "), QStringLiteral("[TX][S2][USB] REQ_DEV_STATUS: ")})
        EXPECT_TRUE(world.console->containsPrefix(line)) << line.toStdString();

    ASSERT_TRUE(spinUntil([&] { return vm.session(0)->isUpdateAvailable; }))
        << world.console->messages().join('\n').toStdString();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[FW][S1] Update available (1.12 -> 1.13) [DEV_INFO].")));
    EXPECT_TRUE(vm.connectedScannerItems()[0].isUpdateAvailable);

    // A later scan with nothing new logs nothing and connects nothing.
    const auto scanLines = [&] {
        return world.console->messages().filter(QRegularExpression(QStringLiteral("^\\[(Discovery|Connect)"))).size();
    };
    const auto before = scanLines();
    scanOnce(vm);
    EXPECT_EQ(scanLines(), before);
    EXPECT_EQ(vm.sessionCount(), 2);
    await(QuorvelViewModelTestAccess::disconnectAllSessions(vm, false));
}

// One TM-40 on the fake bus whose firmware check asks a catalogue that never answers.
struct SilentCatalogueScanner {
    TestWorld world;
    test::TestHttpsResponder catalogue;
    sim::ScannerSimulator tm40{simConfig(sim::Family::tm40, 0x11)};
    FakeUsbBus bus{world.dir.path()};

    SilentCatalogueScanner()
    {
        test::Route silent;
        silent.behaviour = test::Route::Behaviour::silent;
        catalogue.setRoute(QStringLiteral("/tm40/latest.json"), silent);
        bus.plug("ttyACM0", "1998", "TM40SIM", tm40.plugIn());
    }
    Dependencies dependencies()
    {
        Dependencies deps = manualScanDependencies(world, bus);
        deps.catalogueEndpoint = catalogue.endpoint();
        return deps;
    }
};

// Quitting while a scanner's check waits for a catalogue that does not answer: the quit
// waits for the check, so no fetch is left suspended once the event loop stops.
TEST(FirmwareCheckTest, ShutdownWaitsForACheckStillRunning)
{
    SilentCatalogueScanner setup;
    QuorvelViewModel vm(setup.dependencies());
    vm.start();
    ASSERT_TRUE(spinUntil([&] { return QuorvelViewModelTestAccess::isFirmwareCheckRunning(vm); }));

    await(vm.shutdown());
    EXPECT_FALSE(QuorvelViewModelTestAccess::isFirmwareCheckRunning(vm));
    EXPECT_EQ(vm.sessionCount(), 0);
    EXPECT_FALSE(setup.world.console->containsPrefix(QStringLiteral("[FW][S1] Update")));  // its token went at the quit
}

// Every device-information packet starts a check; the slot's running one is cancelled
// first, so however many arrive, one request at a time stays open at the catalogue.
TEST(FirmwareCheckTest, ANewCheckCancelsTheSlotsRunningOne)
{
    SilentCatalogueScanner setup;
    TestWorld& world = setup.world;
    test::TestHttpsResponder& catalogue = setup.catalogue;
    Dependencies deps = setup.dependencies();
    deps.catalogueTimeouts.latestDocument = std::chrono::minutes(1);  // no request ends by its time limit here
    QuorvelViewModel vm(deps);
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return catalogue.requests().size() == 1; }));  // the check of the first DEV_INFO

    const DeviceInfoSummary info = *vm.session(0)->latestDeviceInfo;
    for (qsizetype n = 2; n <= 5; ++n) {
        QuorvelViewModelTestAccess::handlePacket(vm, 0, info, CommandRoute::usb);
        ASSERT_TRUE(spinUntil([&] { return catalogue.requests().size() == n; }));
    }
    EXPECT_TRUE(spinUntil([&] { return catalogue.silentConnectionsOpen() == 1; }))
        << catalogue.silentConnectionsOpen() << " requests open";
    // A cancelled check says nothing.
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[FW][S1]")));
    closeAndSettle(vm);
    EXPECT_EQ(catalogue.silentConnectionsOpen(), 0);
}

class DfuScanTest : public ::testing::Test {
protected:
    Dependencies dependencies() const
    {
        Dependencies deps = offlineDependencies(world);
        deps.dfuSettings.executableCandidates = {tool.executable()};
        return deps;
    }
    // One DFU scan, run to its end.
    void scan(QuorvelViewModel& vm)
    {
        const auto listings = tool.calls().size();
        vm.requestDfuScan();
        ASSERT_TRUE(spinUntil(
            [&] { return tool.calls().size() > listings && !QuorvelViewModelTestAccess::isDfuListingRunning(vm); }));
    }
    TestWorld world;
    test::FakeDfuTool tool;
};

TEST_F(DfuScanTest, TheDeviceListIsPublishedAndThePromptComesOncePerPresence)
{
    QuorvelViewModel vm(dependencies());
    tool.write("listing", dfuLine("1-2", tm40DfuName, "A1"));
    scan(vm);
    ASSERT_EQ(vm.dfuDevices().size(), 1);
    EXPECT_EQ(vm.dfuDevices().front().family, ScannerFamily::tm40);
    EXPECT_EQ(vm.dfuDeviceCount(), 1);
    EXPECT_TRUE(vm.isDfuDeviceConnected());
    ASSERT_EQ(world.alerts->shown.size(), 1u);
    EXPECT_EQ(world.alerts->shown[0].title, QStringLiteral("DFU Device Detected"));
    EXPECT_EQ(world.alerts->shown[0].buttons,
              (QStringList{QStringLiteral("Open Firmware Updater"), QStringLiteral("Not Now")}));
    const QUuid firstRequest = vm.firmwareUpdaterOpenRequestID();
    EXPECT_FALSE(firstRequest.isNull());  // the first button was chosen

    scan(vm);  // still present: no second prompt
    EXPECT_EQ(world.alerts->shown.size(), 1u);

    tool.write("listing", "");
    scan(vm);
    EXPECT_EQ(vm.dfuDeviceCount(), 0);
    EXPECT_FALSE(vm.isDfuDeviceConnected());
    tool.write("listing", dfuLine("1-2", tm40DfuName, "A1"));
    scan(vm);  // a new presence
    EXPECT_EQ(world.alerts->shown.size(), 2u);
    EXPECT_NE(vm.firmwareUpdaterOpenRequestID(), firstRequest);

    // Two devices, or one of no known family: no prompt.
    for (const QByteArray& listing :
         {dfuLine("1-2", tm40DfuName, "A1") + dfuLine("1-3", tm50DfuName, "B2"), dfuLine("1-2", "@Other", "C3")}) {
        tool.write("listing", "");
        scan(vm);
        tool.write("listing", listing);
        scan(vm);
    }
    EXPECT_EQ(world.alerts->shown.size(), 2u);
}

// A listing that ended with an error status, or could not open a board and left it out,
// cannot show that a device has gone, but the devices it lists are there: the devices of the
// last whole listing stay published and those it lists join them. A board in update mode
// beside one that can never be opened is therefore offered for its recovery and prompted
// for; once it leaves, it is no longer listed, so a recovered board is not offered again.
// A device kept from the last whole listing that the latest one ran without showing is told
// apart, and announced as soon as that changes: it may have gone. A listing that failed with
// an error status puts nothing in doubt.
TEST_F(DfuScanTest, AListingThatMayBeIncompleteShowsWhatItListsAndHidesNothingListedWhole)
{
    const QByteArray board = dfuLine("1-2", tm40DfuName, "A1");
    const QByteArray other = dfuLine("1-3", tm50DfuName, "C3");
    const QByteArray unopened = "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n";
    struct Step {
        const char* what;
        bool whole;
        QByteArray devices;     // what the listing prints of devices
        QStringList published;  // serial numbers, in order
        QStringList mayBeGone;  // those of them the listing did not show
        std::size_t prompts;
    };
    const QStringList a1{QStringLiteral("A1")};
    const Step steps[] = {
        {"listed whole", true, board, a1, {}, 1},
        {"an incomplete listing of nothing", false, "", a1, a1, 1},
        {"shown again by an incomplete listing", false, board, a1, {}, 1},
        {"an incomplete listing of another board", false, other, {QStringLiteral("A1"), QStringLiteral("C3")}, a1, 1},
        {"gone from a whole listing", true, "", {}, {}, 1},
        {"listed only by incomplete listings", false, board, a1, {}, 2},
        {"still", false, board, a1, {}, 2},
        {"left out of an incomplete listing after it", false, "", {}, {}, 2},
    };
    const auto serials = [](const QList<DfuDeviceObservation>& devices) {
        QStringList numbers;
        for (const DfuDeviceObservation& device : devices)
            numbers << device.serialNumber;
        return numbers;
    };
    for (const QByteArray& fault : {QByteArray("exit=74\n"), unopened}) {
        SCOPED_TRACE(fault.toStdString());
        world.alerts->shown.clear();
        QuorvelViewModel vm(dependencies());
        QStringList announcedMayBeGone;
        QObject::connect(&vm, &QuorvelViewModel::dfuDevicesChanged, &vm,
                         [&] { announcedMayBeGone = serials(vm.dfuDevicesNotInLatestListing()); });
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            tool.write("listing", step.whole                 ? step.devices
                                  : fault.startsWith("exit") ? fault + step.devices
                                                             : step.devices + fault);
            scan(vm);
            EXPECT_EQ(serials(vm.dfuDevices()), step.published);
            const QStringList mayBeGone = fault.startsWith("exit") ? QStringList() : step.mayBeGone;
            EXPECT_EQ(serials(vm.dfuDevicesNotInLatestListing()), mayBeGone);
            EXPECT_EQ(announcedMayBeGone, mayBeGone);
            EXPECT_EQ(vm.dfuDeviceCount(), step.published.size());
            EXPECT_EQ(vm.isDfuDeviceConnected(), !step.published.isEmpty());
            EXPECT_EQ(world.alerts->shown.size(), step.prompts);
        }
    }
}

// A board in doubt stays so through listings that fail outright (they show nothing), and
// leaves it as soon as any listing shows it again.
TEST_F(DfuScanTest, AListingThatFailsOutrightNeitherPutsABoardInDoubtNorTakesItOut)
{
    const QByteArray board = dfuLine("1-2", tm40DfuName, "A1");
    const QByteArray unopened = "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n";
    const QByteArray failed = "exit=74\n";
    QuorvelViewModel vm(dependencies());
    const auto inDoubt = [&] { return !vm.dfuDevicesNotInLatestListing().isEmpty(); };
    const struct {
        const char* what;
        QByteArray listing;
        bool inDoubt;
    } steps[] = {
        {"listed whole", board, false},
        {"failed", failed, false},
        {"ran without it", unopened, true},
        {"failed again", failed, true},
        {"failed, but showed it", failed + board, false},
        {"failed once more", failed, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        tool.write("listing", step.listing);
        scan(vm);
        EXPECT_EQ(vm.dfuDeviceCount(), 1);
        EXPECT_EQ(inDoubt(), step.inDoubt);
    }
}

TEST_F(DfuScanTest, ThePromptWaitsWhileTheFirmwareWindowIsOpen)
{
    QuorvelViewModel vm(dependencies());
    vm.setIsFirmwareUpdaterWindowOpen(true);
    tool.write("listing", dfuLine("1-2", tm50DfuName, "B2"));
    scan(vm);
    EXPECT_TRUE(vm.isDfuDeviceConnected());
    EXPECT_TRUE(world.alerts->shown.empty());

    // The window closes with the device still listed: now the prompt comes, once.
    vm.setIsFirmwareUpdaterWindowOpen(false);
    vm.handleDfuPresence(vm.isDfuDeviceConnected(), vm.isDfuDeviceConnected());
    ASSERT_TRUE(spinUntil([&] { return world.alerts->shown.size() == 1; }));
    vm.handleDfuPresence(true, true);
    scan(vm);
    EXPECT_EQ(world.alerts->shown.size(), 1u);
}

// The recovery prompt stays open while the user reads it; the DFU listing must go on
// meanwhile: a device that leaves is seen to leave, and one that comes back while the
// first prompt is still open gets no second prompt on top of it.
TEST_F(DfuScanTest, ListingGoesOnWhileThePromptIsOpen)
{
    // Answers only when the test says so.
    struct HeldAlerts : AlertPresenter {
        QCoro::Task<int> present(AlertRequest request) override
        {
            shown.push_back(request);
            while (!answer)
                co_await QCoro::sleepFor(5ms);
            co_return std::exchange(answer, std::nullopt).value();
        }
        std::vector<AlertRequest> shown;
        std::optional<int> answer;
    };
    auto alerts = std::make_shared<HeldAlerts>();
    Dependencies deps = dependencies();
    deps.alerts = alerts;
    QuorvelViewModel vm(deps);
    tool.write("listing", dfuLine("1-2", tm40DfuName, "A1"));
    scan(vm);
    ASSERT_EQ(alerts->shown.size(), 1u);

    tool.write("listing", "");
    scan(vm);  // the open prompt holds no listing back
    EXPECT_TRUE(vm.dfuDevices().empty());
    EXPECT_FALSE(vm.isDfuDeviceConnected());

    tool.write("listing", dfuLine("1-2", tm40DfuName, "A1"));
    scan(vm);
    EXPECT_EQ(vm.dfuDeviceCount(), 1);
    EXPECT_EQ(alerts->shown.size(), 1u);

    alerts->answer = 0;
    ASSERT_TRUE(spinUntil([&] { return !vm.firmwareUpdaterOpenRequestID().isNull(); }));
    scan(vm);  // the same presence: it was prompted for
    EXPECT_EQ(alerts->shown.size(), 1u);
}

// A listing may answer long after it began. One begun while the board was away and still
// running when a fresh scan is asked for (the firmware window's own listing has seen the
// board back) publishes nothing: the board stays listed, and the scan that follows lists it.
// Asked for by the timer instead, the late answer is published as it comes.
TEST_F(DfuScanTest, AFreshScanDropsTheAnswerOfTheListingInFlight)
{
    const QByteArray board = dfuLine("1-2", tm40DfuName, "A1");
    Dependencies deps = dependencies();
    deps.dfuSettings.listingTimeLimit = 60s;  // the held listing is not cut short
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "a fresh scan" : "a scan");
        QuorvelViewModel vm(deps);
        vm.setIsFirmwareUpdaterWindowOpen(true);  // no prompt
        tool.write("listing", board);
        scan(vm);
        ASSERT_EQ(vm.dfuDevices().size(), 1);
        std::vector<qsizetype> published;
        QObject::connect(&vm, &QuorvelViewModel::dfuDevicesChanged, &vm,
                         [&] { published.push_back(vm.dfuDevices().size()); });

        tool.write("listing", "");
        tool.write("listing-hold", "");
        const long listings = tool.listingRuns();
        vm.requestDfuScan();
        ASSERT_TRUE(spinUntil([&] { return tool.heldListings().size() == 1; }));
        QFile::remove(tool.dir() + QStringLiteral("/listing-hold"));
        tool.write("listing", board);
        if (fresh)
            vm.requestFreshDfuScan();
        else
            vm.requestDfuScan();
        ASSERT_TRUE(tool.releaseListing(tool.heldListings().front()));
        ASSERT_TRUE(spinUntil([&] {
            return tool.listingRuns() == listings + 2 && !QuorvelViewModelTestAccess::isDfuListingRunning(vm) &&
                   !QuorvelViewModelTestAccess::pendingDfuRefresh(vm);
        }));
        const std::vector<qsizetype> expected = fresh ? std::vector<qsizetype>{} : std::vector<qsizetype>{0, 1};
        EXPECT_EQ(published, expected);
        EXPECT_EQ(vm.dfuDevices().size(), 1);
    }
}

// The quit does not wait out a dfu-util that hangs, nor leave it running: it ends the
// listing and waits for it; a timer tick still queued then starts no other.
TEST_F(DfuScanTest, ShutdownEndsARunningListingAndWaitsForIt)
{
    Dependencies deps = dependencies();
    // The tool and the listing's limit last ten minutes: only the quit can end the listing
    // within the hang guard.
    deps.dfuSettings.listingTimeLimit = 10min;
    QuorvelViewModel vm(deps);
    tool.write("mode", "hang");
    vm.start();
    ASSERT_TRUE(spinUntil([&] { return !tool.pids().isEmpty(); }));
    const qint64 pid = tool.pids().front();
    ASSERT_TRUE(QuorvelViewModelTestAccess::isDfuListingRunning(vm));

    ASSERT_TRUE(await(vm.shutdown()));
    EXPECT_FALSE(QuorvelViewModelTestAccess::isDfuListingRunning(vm));
    // Waited for: the listing's dfu-util has ended by the time the quit has.
    EXPECT_TRUE(test::processIsGone(pid));

    vm.requestDfuScan();
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(tool.calls().size(), 1);
}

TEST_F(DfuScanTest, ScansWaitWhileSuspendedAndRequestsDuringAScanCollapseIntoOne)
{
    QuorvelViewModel vm(dependencies());
    vm.setIsDfuDiscoverySuspended(true);
    vm.requestDfuScan();
    EXPECT_TRUE(QuorvelViewModelTestAccess::pendingDfuRefresh(vm));
    spinUntil([] { return false; }, 100);
    EXPECT_TRUE(tool.calls().isEmpty());

    // Flashing has ended: the window clears both and asks for a fresh list.
    vm.setIsDfuDiscoverySuspended(false);
    vm.setPendingDfuRefresh(false);
    vm.requestDfuScan();
    vm.requestDfuScan();  // in flight: only remembered
    vm.requestDfuScan();
    EXPECT_TRUE(QuorvelViewModelTestAccess::pendingDfuRefresh(vm));
    ASSERT_TRUE(spinUntil([&] {
        return tool.calls().size() == 2 && !QuorvelViewModelTestAccess::pendingDfuRefresh(vm) &&
               !QuorvelViewModelTestAccess::isDfuListingRunning(vm);
    }));
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(tool.calls().size(), 2);
}

}  // namespace
}  // namespace quorvel
