// Each tool window with live data, saved as a picture under <build>/screenshots/ for a
// person to look at: Configure Device on a simulated TM-40 and TM-50, the calibration
// library with the fixture imported, and the application settings.
#include "../SimulatedScanner.h"
#include "support/CalibrationOnAShare.h"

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
    const auto imported = testing::startImport(vm);
    ASSERT_TRUE(spinUntil([&] { return *imported; }));
    ASSERT_EQ(vm.calibrationDefinitions().size(), 1u);
    save(content, QStringLiteral("Calibration Library"), {900, 760}, "calibration-library");
    delete content;
}

// An import from a folder on a share whose data does not answer (a FUSE folder the test
// serves): while the file is read (the import waiting as long as the picture takes: its
// limit only guards a hang), and once it has been given up (a model whose limit is short).
TEST(ToolWindowScreenshots, CalibrationLibraryImportingFromAFolderThatDoesNotAnswer)
{
    testing::TestWorld world;
    testing::CalibrationOnAShare onShare(world.dir.path(),
                                         fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv",
                                         "Wind tunnel probes");
    if (!onShare.share.isMounted()) GTEST_SKIP() << onShare.share.skipReason().toStdString();
    onShare.share.holdFiles();
    struct Case {
        const char* picture;
        std::chrono::milliseconds importLimit;
        bool givenUp;
    };
    for (const Case& c : {Case{"calibration-library-importing", testing::waitLimit, false},
                          Case{"calibration-library-import-not-answering", std::chrono::milliseconds(500), true}}) {
        SCOPED_TRACE(c.picture);
        // A world of its own: nothing of the import left waiting before carries over.
        testing::TestWorld own;
        own.picker->file = QString::fromStdString(onShare.file.string());
        Dependencies deps = own.dependencies();
        deps.timing.calibrationImportLimit = c.importLimit;
        QuorvelViewModel vm(deps);
        // One window shown throughout the import: showing it again would refresh the status line.
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Calibration Library"));
        window.setCentralWidget(new CalibrationLibraryWindow(std::make_shared<QuorvelCalibrationLibraryModel>(vm)));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, static_cast<int>(testing::waitLimit.count())));
        ASSERT_TRUE(spinUntil([&] { return !vm.calibrationLibraryStatus().isEmpty(); }));
        const int heldBefore = onShare.share.heldNow();
        const auto ended = testing::startImport(vm);
        if (c.givenUp) {
            ASSERT_TRUE(spinUntil([&] { return *ended; }));
            ASSERT_TRUE(vm.calibrationLibraryStatusIsError()) << vm.calibrationLibraryStatus().toStdString();
        } else {
            ASSERT_TRUE(spinUntil([&] { return onShare.share.heldNow() > heldBefore; }));
            ASSERT_TRUE(vm.isImportingCalibration());
        }
        grab(window, {900, 760}, c.picture);
    }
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
