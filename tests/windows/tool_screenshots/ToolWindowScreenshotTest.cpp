// Each tool window with live data, saved as a picture under <build>/screenshots/ for a
// person to look at: Configure Device on a simulated TM-40 and TM-50, the calibration
// library with the fixture imported, and the application settings.
#include "../SimulatedScanner.h"
#include "support/UnansweringShare.h"

#include "viewmodel/QuorvelViewModel.h"
#include "windows/calibration_library/CalibrationLibraryWindow.h"
#include "windows/calibration_library/QuorvelCalibrationLibraryModel.h"
#include "windows/configure_device/ConfigureDeviceWindow.h"
#include "windows/configure_device/QuorvelDeviceConfigurationRuntime.h"
#include "windows/settings/SettingsWindow.h"

#include <QMainWindow>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::SimulatedScanner;
using testing::spinUntil;

const fs::path screenshots = fs::path(QUORVEL_BINARY_DIR) / "screenshots";

// Pictures of a shown window at `size` and at the smallest size it can be made.
void grab(QMainWindow& window, QSize size, const std::string& name)
{
    window.resize(size.expandedTo(window.minimumSizeHint()));
    testing::deliverPosted();
    fs::create_directories(screenshots);
    const QString file = QString::fromStdString((screenshots / (name + ".png")).string());
    ASSERT_TRUE(window.grab().save(file));
    window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()));
    testing::deliverPosted();
    const QString smallest = QString::fromStdString((screenshots / (name + "-min.png")).string());
    ASSERT_TRUE(window.grab().save(smallest));
}

void save(QWidget* content, const QString& title, QSize size, const std::string& name)
{
    QMainWindow window;
    window.setWindowTitle(title);
    window.setCentralWidget(content);
    window.resize(size.expandedTo(window.minimumSizeHint()));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, static_cast<int>(testing::waitLimit.count())));
    grab(window, size, name);
    window.takeCentralWidget();
}

TEST(ToolWindowScreenshots, ConfigureDeviceForATM40AndATM50)
{
    for (const auto family : {sim::Family::tm40, sim::Family::tm50}) {
        const std::string name = family == sim::Family::tm40 ? "configure-device-tm40" : "configure-device-tm50";
        SCOPED_TRACE(name);
        SimulatedScanner sim(family);
        ASSERT_TRUE(spinUntil([&] { return sim.vm->latestDeviceStatus().has_value(); }));
        auto* content = new ConfigureDeviceWindow(std::make_shared<QuorvelDeviceConfigurationRuntime>(*sim.vm),
                                                  [] { return QStringList{QStringLiteral("eth0: 192.0.2.10")}; });
        ASSERT_TRUE(spinUntil([&] { return content->viewModel().selectedScannerSlotID() == 0; }));
        EXPECT_EQ(content->viewModel().isTM50Selected(), family == sim::Family::tm50);
        save(content, QStringLiteral("Configure Device"), {520, 700}, name);
        delete content;
    }
}

TEST(ToolWindowScreenshots, CalibrationLibraryWithTheFixtureImported)
{
    testing::TestWorld world;
    world.picker->file =
        QString::fromStdString((fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv").string());
    QuorvelViewModel vm(world.dependencies());
    auto* content = new CalibrationLibraryWindow(std::make_shared<QuorvelCalibrationLibraryModel>(vm));
    content->reloadOnAppear();
    bool imported = false;
    [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
        co_await vm.importCalibrationCSV();
        done = true;
    }(vm, imported);
    ASSERT_TRUE(spinUntil([&] { return imported; }));
    ASSERT_EQ(vm.calibrationDefinitions().size(), 1u);
    save(content, QStringLiteral("Calibration Library"), {900, 760}, "calibration-library");
    delete content;
}

// An import from a folder on a share whose data does not answer (a FUSE folder the test
// serves): while the file is read, and once it has been given up.
TEST(ToolWindowScreenshots, CalibrationLibraryImportingFromAFolderThatDoesNotAnswer)
{
    testing::TestWorld world;
    testing::UnansweringShare share(world.dir.path() / "net", testing::UnansweringShare::Interrupts::honoured,
                                    3 * testing::waitLimit);
    if (!share.isMounted()) GTEST_SKIP() << share.skipReason().toStdString();
    const fs::path folder = share.answeringFolder() / "Wind tunnel probes";
    fs::create_directories(folder);
    fs::copy_file(fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv", folder / "probe.csv");
    share.holdFiles();
    world.picker->file = QString::fromStdString((folder / "probe.csv").string());
    Dependencies deps = world.dependencies();
    // Long enough for the first picture to be taken while the file is still read.
    deps.timing.calibrationImportLimit = std::chrono::milliseconds(3000);
    QuorvelViewModel vm(deps);
    // One window shown throughout: showing it again would refresh the status line.
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Calibration Library"));
    window.setCentralWidget(new CalibrationLibraryWindow(std::make_shared<QuorvelCalibrationLibraryModel>(vm)));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, static_cast<int>(testing::waitLimit.count())));
    ASSERT_TRUE(spinUntil([&] { return !vm.calibrationLibraryStatus().isEmpty(); }));
    bool ended = false;
    [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
        co_await vm.importCalibrationCSV();
        done = true;
    }(vm, ended);
    ASSERT_TRUE(spinUntil([&] { return share.heldNow() > 0; }));
    ASSERT_TRUE(vm.isImportingCalibration());
    grab(window, {900, 760}, "calibration-library-importing");
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    ASSERT_TRUE(vm.calibrationLibraryStatusIsError());
    grab(window, {900, 760}, "calibration-library-import-not-answering");
}

TEST(ToolWindowScreenshots, ApplicationSettings)
{
    testing::TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    auto* content = new SettingsWindow(vm.csvDelimiterPreference());
    save(content, QStringLiteral("Application Settings"), {360, 180}, "settings");
    delete content;
}

}  // namespace
}  // namespace quorvel
