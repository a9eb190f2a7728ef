// The application object with the real view model and main window against scanner-sim: every
// way out awaits one shutdown, a log ends with its last complete row, a scanner that stopped
// reading cannot hold up the quit, and screenshots of the main window with live data. Needs
// a display (xvfb-run), since the main window holds the GL chart.
#include "../windows/main/MainWindowTestSupport.h"

#include "app/QuorvelApplication.h"
#include "app/TerminationSignals.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/main/MainWindow.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QScreen>
#include <QPushButton>
#include <QTabWidget>

#include <csignal>
#include <fstream>
#include <string_view>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::spin;

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override { QApplication::setApplicationVersion(QStringLiteral("0.1.0")); }
    void TearDown() override { app.reset(); }

    sim::ScannerSimulator& plugUsb(sim::Family family, const std::string& tty, sim::SimConfig config)
    {
        config.family = family;
        config.uniqueID[0] = static_cast<std::uint8_t>(0x30 + sims.size());
        sims.push_back(std::make_unique<sim::ScannerSimulator>(config));
        world.bus.plug(tty, family, "SIM" + std::to_string(sims.size()), sims.back()->plugIn());
        return *sims.back();
    }

    void makeApp()
    {
        QuorvelApplication::Options options;
        options.dependencies = [this] { return world.dependencies(); };
        options.terminate = [this] { ++terminations; };
        app = std::make_unique<QuorvelApplication>(options);
    }

    QMainWindow* mainWindow() const { return app->windows().window(WindowId::main); }
    template <typename W>
    W* find(const char* name) const
    {
        return testing::child<W>(*mainWindow(), name);
    }
    QuorvelViewModel& vm() const { return *app->viewModelIfMade(); }

    // Selects each slot in the picker and presses Start USB.
    void streamAll(int count)
    {
        ASSERT_TRUE(spin([&] {
            return static_cast<int>(vm().connectedScannerItems().size()) == count && vm().latestDeviceStatus();
        })) << world.console->messages().join('\n').toStdString();
        for (int slot = 0; slot < count; ++slot) {
            vm().setSelectedScannerSlotID(slot);
            ASSERT_TRUE(spin([&] { return find<QPushButton>("startUsbButton")->isEnabled(); }));
            find<QPushButton>("startUsbButton")->click();
            ASSERT_TRUE(spin([&] { return vm().selectedSession()->isUsbStreaming; }));
        }
    }

    int disconnectLines() const
    {
        int lines = 0;
        for (const QString& m : world.console->messages()) lines += m.endsWith(QStringLiteral("] Disconnected.")) ? 1 : 0;
        return lines;
    }

    testing::WindowWorld world;
    std::vector<std::unique_ptr<sim::ScannerSimulator>> sims;
    std::unique_ptr<QuorvelApplication> app;
    int terminations = 0;
};

TEST_F(AppFixture, QuitBeforeTheMainWindowWasShownExitsAtOnce)
{
    makeApp();
    app->delegate().requestTermination();
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(app->viewModelIfMade(), nullptr);
}

TEST_F(AppFixture, MainWindowShowsTheVersionTitleAndDisabledMenuItemsForMissingWindows)
{
    makeApp();
    app->launch();
    ASSERT_TRUE(spin([&] { return mainWindow()->windowTitle() == QStringLiteral("Quorvel - Version 0.1.0"); }));
    EXPECT_EQ(mainWindow()->size(), QSize(1500, 900));
    EXPECT_EQ(mainWindow()->minimumSizeHint().expandedTo(QSize(1250, 800)), mainWindow()->minimumSizeHint());
    for (const char* name : {"fileConfigureDeviceAction", "fileFirmwareUpdaterAction", "fileCalibrationLibraryAction",
                             "fileSettingsAction"}) {
        auto* action = mainWindow()->findChild<QAction*>(QString::fromLatin1(name));
        ASSERT_TRUE(action) << name;
        EXPECT_EQ(action->isEnabled(), app->windows().isRegistered(action->text() == QStringLiteral("Settings...")
                                                                       ? WindowId::settings
                                                                   : action->text().startsWith(QStringLiteral("Configure"))
                                                                       ? WindowId::configureDevice
                                                                   : action->text().startsWith(QStringLiteral("Firmware"))
                                                                       ? WindowId::firmwareUpdate
                                                                       : WindowId::calibrationLibrary))
            << name;
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spin([&] { return terminations == 1; }));
}

// File > Quit and closing the last window run the same single shutdown: each connected
// scanner is stopped and disconnected once, then the application ends once.
TEST_F(AppFixture, FileQuitAndClosingTheLastWindowAwaitOneShutdown)
{
    for (const std::string path : {"File > Quit", "last window closed"}) {
        SCOPED_TRACE(path);
        world.console = std::make_shared<testing::RecordingConsole>();
        sims.clear();
        fs::remove_all(world.bus.root);
        fs::remove_all(world.bus.devices);
        world.bus = testing::FakeUsbBus(world.dir.path());
        terminations = 0;
        plugUsb(sim::Family::tm40, "ttyACM0", {});
        makeApp();
        app->launch();
        ASSERT_TRUE(spin([&] { return app->viewModelIfMade() && vm().isUsbConnected(); }));
        streamAll(1);
        if (path == "File > Quit") {
            auto* quit = mainWindow()->findChild<QAction*>(QString::fromLatin1(QuorvelApplication::quitActionName));
            ASSERT_TRUE(quit);
            quit->trigger();
            quit->trigger();  // a second request starts nothing
        } else {
            mainWindow()->close();
            app->delegate().requestTermination();
        }
        EXPECT_TRUE(app->delegate().isTerminating());
        ASSERT_TRUE(spin([&] { return terminations == 1; }));
        EXPECT_EQ(vm().sessionCount(), 0);
        EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown)")));
        EXPECT_EQ(disconnectLines(), 1);
        spin([&] { return false; }, 50);
        EXPECT_EQ(terminations, 1);
        app.reset();
    }
}

// SIGTERM (log-out, kill) during a log: the same orderly quit, and the file ends with a
// whole row.
TEST_F(AppFixture, SigtermDuringALogLeavesACsvWhoseLastLineIsACompleteRow)
{
    sim::SimConfig config;
    config.settings.rateID = 4;  // 1,000 Hz
    plugUsb(sim::Family::tm40, "ttyACM0", config);
    TerminationSignals termination;
    makeApp();
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &app->delegate(),
                     &ApplicationDelegate::requestTermination);
    app->launch();
    ASSERT_TRUE(spin([&] { return app->viewModelIfMade() && vm().isUsbConnected(); }));
    streamAll(1);
    const fs::path folder = world.dir.path() / "logs";
    fs::create_directories(folder);
    vm().setLogFolderPath(QString::fromStdString(folder.string()));
    ASSERT_TRUE(spin([&] { return find<QPushButton>("startLoggingButton")->isEnabled(); }));
    find<QPushButton>("startLoggingButton")->click();
    ASSERT_TRUE(spin([&] { return vm().isLogging() && !vm().isLoggingTransitionInProgress(); }));
    const fs::path file = folder / vm().logFileName().toStdString();
    ASSERT_TRUE(spin([&] { return fs::exists(file) && fs::file_size(file) > 20000; }));

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(spin([&] { return terminations == 1; }));
    EXPECT_FALSE(vm().isLogging());
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Logging] Stopped: app shutdown.")));

    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto columnsStart = text.find("\n\n");
    ASSERT_NE(columnsStart, std::string::npos);
    const std::string columns = text.substr(columnsStart + 2, text.find('\n', columnsStart + 2) - columnsStart - 2);
    const auto lastStart = text.rfind('\n', text.size() - 2) + 1;
    const std::string last = text.substr(lastStart, text.size() - 1 - lastStart);
    const char delimiter = columns.find(';') != std::string::npos ? ';' : ',';
    EXPECT_NE(last, columns) << "no data row was written";
    EXPECT_EQ(std::count(last.begin(), last.end(), delimiter), std::count(columns.begin(), columns.end(), delimiter))
        << "last line: " << last;
}

// A scanner that stops reading cannot hold up the quit: the stop command's write and
// drain are bounded.
TEST_F(AppFixture, AScannerThatStoppedReadingCannotHangTheQuit)
{
    sim::ScannerSimulator& scanner = plugUsb(sim::Family::tm40, "ttyACM0", {});
    makeApp();
    app->launch();
    ASSERT_TRUE(spin([&] { return app->viewModelIfMade() && vm().isUsbConnected(); }));
    streamAll(1);
    sim::Faults faults;
    faults.stopReading = true;
    scanner.setFaults(faults);
    QElapsedTimer clock;
    clock.start();
    app->delegate().requestTermination();
    ASSERT_TRUE(spin([&] { return terminations == 1; }, 10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(vm().sessionCount(), 0);
}

// Two simulated scanners streaming; the window saved with each data tab for a person to
// look at (build/screenshots/main-raw.png and main-calibrated.png).
TEST_F(AppFixture, ScreenshotsOfTheMainWindowWithTwoScannersStreaming)
{
    // The reference calibration in the library, and a scanner whose ports read one of its
    // interior points (yaw about -17 degrees, pitch -1, 3.9 m/s) with a little noise.
    fs::create_directories(world.dir.path() / "calibrations");
    fs::copy_file(fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv",
                  world.dir.path() / "calibrations" / "probe_reference.csv");
    sim::SimConfig probe;
    probe.settings.rateID = 2;
    probe.flow.kind = sim::FlowModel::Kind::constant;
    probe.flow.constant = {4.3234f, 0.2734f, 12.5f, 7.4734f, 3.4234f, 101.0f, 98.5f, 99.2f};
    probe.flow.noisePa = 0.02;
    plugUsb(sim::Family::tm40, "ttyACM0", probe);
    sim::SimConfig second;
    second.settings.rateID = 2;
    second.flow.speedMps = 25;
    second.flow.yawDeg = -12;
    second.flow.noisePa = 6;
    plugUsb(sim::Family::tm40, "ttyACM1", second);
    makeApp();
    app->launch();
    ASSERT_TRUE(spin([&] { return app->viewModelIfMade() && vm().connectedScannerItems().size() == 2; }));
    const fs::path folder = fs::path(QUORVEL_BINARY_DIR).parent_path() / "build" / "screenshots";
    fs::create_directories(folder);
    // The calibrated chart before any calibrated value: its configured ranges.
    find<QTabWidget>("dataTabs")->setCurrentIndex(1);
    {
        QElapsedTimer clock;
        clock.start();
        spin([&] { return clock.elapsed() > 500; }, 1000);
        const QImage image = mainWindow()->screen()->grabWindow(mainWindow()->winId()).toImage();
        ASSERT_TRUE(image.save(QString::fromStdString((folder / "main-calibrated-empty.png").string())));
    }
    streamAll(2);
    vm().setSelectedScannerSlotID(0);
    ASSERT_FALSE(vm().calibrationDefinitions().empty());
    auto* picker = find<QComboBox>("calibrationPicker");
    ASSERT_TRUE(spin([&] { return picker->isEnabled() && picker->count() == 2; }));
    picker->setCurrentIndex(1);
    emit picker->activated(1);
    ASSERT_TRUE(spin([&] { return vm().currentCalibrationResult().statusText != "Waiting for live data"; }));

    auto* tabs = find<QTabWidget>("dataTabs");
    // The raw chart of the second scanner (a probe in a changing flow), the calibrated one
    // of the first.
    // Each tab at the default size, then at the smallest the window can be made.
    const QSize defaultSize = mainWindow()->size();
    for (const auto& [index, name] : {std::pair{0, "main-raw.png"}, std::pair{1, "main-calibrated.png"},
                                      std::pair{0, "main-raw-min.png"}, std::pair{1, "main-calibrated-min.png"}}) {
        const bool minimum = std::string_view(name).ends_with("-min.png");
        mainWindow()->resize(minimum ? mainWindow()->minimumSize() : defaultSize);
        vm().setSelectedScannerSlotID(index == 0 ? 1 : 0);
        tabs->setCurrentIndex(index);
        // Let the charts fill a few seconds of history and the grid refresh.
        QElapsedTimer clock;
        clock.start();
        spin([&] { return clock.elapsed() > 3000; }, 4000);
        // From the display, not a widget grab: the chart is a GL window of its own, which a
        // grab of the widgets leaves out.
        const QImage image = mainWindow()->screen()->grabWindow(mainWindow()->winId()).toImage();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromStdString((folder / name).string())));
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spin([&] { return terminations == 1; }));
}

}  // namespace
}  // namespace quorvel
