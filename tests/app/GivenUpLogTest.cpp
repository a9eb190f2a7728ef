// A log given up on a share that has stopped answering (a FUSE folder the test serves): its
// writer stays inside the write the share holds, with the file open, until the share
// answers. Meanwhile every program the window starts still starts: the log folder's
// chooser (the stand-in, a process of its own with a scripted user) opens and answers,
// and a dfu-util listing (the fake tool) completes.
#include "../services/ServiceTestSupport.h"
#include "SimulatorTestSupport.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/StallingLogFiles.h"
#include "support/UnansweringShare.h"

#include "app/ProcessFilePicker.h"
#include "services/DfuUtilityService.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::spinUntil;

TEST(GivenUpLogOnAShare, NeitherTheChooserNorADfuListingWaitsForItsFile)
{
    testing::TestWorld world;
    testing::UnansweringShare share(world.dir.path() / "net", testing::UnansweringShare::Interrupts::honoured,
                                    3 * testing::waitLimit);
    if (!share.isMounted()) GTEST_SKIP() << share.skipReason().toStdString();
    testing::ScopedEnvironment environment;
    QWidget window;
    ProcessFilePicker::Options chooser;
    chooser.program = QStringLiteral(QUORVEL_CHOOSER_STAND_IN);
    chooser.asking = [&window](ChooserRequest::Kind) { return &window; };
    // A chooser that answers is never taken for one that does not, however busy the machine.
    chooser.silenceLimit = testing::waitLimit;
    test::FakeDfuTool dfuTool;
    dfuTool.setListings(test::readFixture(QStringLiteral("services/listing-realistic.txt")));

    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40, 0x5A));
    Dependencies deps = offlineDependencies(world);
    deps.filePicker = std::make_shared<ProcessFilePicker>(chooser);
    deps.timing.logWriterStopLimit = std::chrono::milliseconds(300);
    QuorvelViewModel vm(deps);
    vm.start();
    vm.addManualTcpScanner();
    vm.connectTcp(0, "127.0.0.1", scanner.listenTcp(), 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    vm.startTcpStream();
    const fs::path folder = share.answeringFolder() / "logs";
    vm.setLogFolderPath(QString::fromStdString(folder.string()));
    ASSERT_TRUE(spinUntil([&] { return vm.canStartLogging(); }))
        << vm.startLoggingBlocker().value_or(QString()).toStdString();

    // A log on the share, with rows in it; then the share stops answering for its file,
    // and Stop gives the writer up inside the write the share holds.
    vm.startLogging();
    const fs::path file = folder / "Log_File_1.csv";
    ASSERT_TRUE(spinUntil([&] { return vm.isLogging() && testing::readLogRows(file).rows >= 5; }));
    share.holdFiles();
    ASSERT_TRUE(spinUntil([&] { return share.heldNow() > 0; }));
    vm.requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return !vm.isLogging() && !vm.isLoggingTransitionInProgress(); }));
    EXPECT_TRUE(vm.latestConsoleWarning().contains(QStringLiteral(": the log was ended without it.")))
        << vm.latestConsoleWarning().toStdString();
    ASSERT_TRUE(testing::isOpenHere(file)) << "the given-up writer no longer holds its file";
    const int heldByTheLog = share.heldNow();

    // "..." opens the chooser, whose user picks a local folder: it applies.
    const fs::path local = world.dir.path() / "local logs";
    fs::create_directories(local);
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("type:") + QString::fromStdString(local.string()));
    ASSERT_TRUE(testing::await(vm.chooseLogFolder(), 2 * testing::waitLimit));
    EXPECT_EQ(vm.logFolderPath(), QString::fromStdString(local.string()));
    EXPECT_TRUE(spinUntil([] { return testing::liveChildren("chooser_standin").empty(); }));

    // A listing of the DFU devices runs dfu-util to its end.
    DfuUtilityService::Settings settings;
    settings.executableCandidates = {dfuTool.executable()};
    DfuUtilityService dfu(settings);
    const auto listed = testing::await(dfu.listDevicesWithReason(), 2 * testing::waitLimit);
    EXPECT_FALSE(listed.devices.isEmpty());
    EXPECT_TRUE(listed.isWhole()) << (listed.shortfall ? listed.shortfall->reason.toStdString() : std::string());

    // All of it while the share still held the log's write, and nothing more.
    EXPECT_EQ(share.heldNow(), heldByTheLog);
    EXPECT_TRUE(testing::isOpenHere(file));
    share.release();
    EXPECT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
}

}  // namespace
}  // namespace quorvel
