// The application object with the real view model and main window against scanner-sim: every
// way out awaits one shutdown, a log ends with its last complete row, a scanner that stopped
// reading cannot hold up the quit, and screenshots of the main window with live data. Needs
// a display (xvfb-run), since the main window holds the GL chart.
#include "../windows/main/MainWindowTestSupport.h"

#include "app/QuorvelApplication.h"
#include "app/TerminationSignals.h"
#include "support/StallingLogFiles.h"
#include "charts/ImPlotHostView.h"
#include "charts/PaintedChartView.h"
#include "charts/SwitchingImPlotStripChartView.h"
#include "support/RefusingOpenGl.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/common/ElidingComboBox.h"
#include "windows/main/MainWindow.h"
#include "windows/main/Widgets.h"

#include <QAccessible>
#include <QAction>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMainWindow>
#include <QScreen>
#include <QPushButton>
#include <QScopeGuard>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPaintEvent>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>
#include <QWindow>

#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <string_view>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::closedLoopbackPort;
using testing::spinUntil;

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
        options.dependencies = [this] {
            Dependencies deps = world.dependencies();
            if (adjustDependencies) adjustDependencies(deps);
            return deps;
        };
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

    // Sets a fresh log folder and presses Start Logging; the folder, or an empty path when
    // the log did not start.
    fs::path startLogThroughTheButton()
    {
        const fs::path folder = world.dir.path() / "logs";
        fs::create_directories(folder);
        vm().setLogFolderPath(QString::fromStdString(folder.string()));
        if (!spinUntil([&] { return find<QPushButton>("startLoggingButton")->isEnabled(); })) return {};
        find<QPushButton>("startLoggingButton")->click();
        if (!spinUntil([&] { return vm().isLogging() && !vm().isLoggingTransitionInProgress(); })) return {};
        return folder;
    }

    // A TM-40 at 1,000 Hz on the fake USB bus, the application launched and logging it
    // through the button: the log file once it holds 20 kB, or an empty path.
    fs::path launchLoggingAtOneKilohertz()
    {
        sim::SimConfig config;
        config.settings.rateID = 4;  // 1,000 Hz
        plugUsb(sim::Family::tm40, "ttyACM0", config);
        makeApp();
        app->launch();
        if (!spinUntil([&] { return app->viewModelIfMade() && vm().isUsbConnected(); })) return {};
        streamAll(1);
        const fs::path folder = startLogThroughTheButton();
        if (folder.empty()) return {};
        const fs::path file = folder / vm().logFileName().toStdString();
        if (!spinUntil([&] { return fs::exists(file) && fs::file_size(file) > 20000; })) return {};
        return file;
    }

    // One TM-40 on the fake USB bus and the application launched, connected to it.
    void launchWithOneScanner()
    {
        plugUsb(sim::Family::tm40, "ttyACM0", {});
        makeApp();
        app->launch();
        ASSERT_TRUE(spinUntil([&] { return app->viewModelIfMade() && vm().isUsbConnected(); }));
    }

    // The same, the scanner streaming over USB.
    void launchWithOneScannerStreaming()
    {
        ASSERT_NO_FATAL_FAILURE(launchWithOneScanner());
        streamAll(1);
    }

    // Selects each slot in the picker and presses Start USB.
    void streamAll(int count)
    {
        ASSERT_TRUE(spinUntil([&] {
            return static_cast<int>(vm().connectedScannerItems().size()) == count && vm().latestDeviceStatus();
        })) << world.console->messages().join('\n').toStdString();
        for (int slot = 0; slot < count; ++slot) {
            vm().setSelectedScannerSlotID(slot);
            ASSERT_TRUE(spinUntil([&] { return find<QPushButton>("startUsbButton")->isEnabled(); }));
            find<QPushButton>("startUsbButton")->click();
            ASSERT_TRUE(spinUntil([&] { return vm().selectedSession()->isUsbStreaming; }));
        }
    }

    void saveScreenshot(const std::string& name) const { testing::saveScreenshot(*mainWindow(), name); }

    // Resizes the window and waits until it has taken the size and its layout has settled;
    // at once when nothing changes.
    void resizeAndSettle(QSize size) { ASSERT_TRUE(testing::resizeAndSettle(*mainWindow(), size)); }

    int disconnectLines() const
    {
        int lines = 0;
        for (const QString& m : world.console->messages())
            lines += m.endsWith(QStringLiteral("] Disconnected.")) ? 1 : 0;
        return lines;
    }

    testing::WindowWorld world;
    std::function<void(Dependencies&)> adjustDependencies;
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
    ASSERT_TRUE(spinUntil([&] { return mainWindow()->windowTitle() == QStringLiteral("Quorvel - Version 0.1.0"); }));
    EXPECT_EQ(mainWindow()->size(), QSize(1500, 900));
    EXPECT_EQ(mainWindow()->minimumSizeHint().expandedTo(QSize(1250, 800)), mainWindow()->minimumSizeHint());
    for (const char* name : {"fileConfigureDeviceAction", "fileFirmwareUpdaterAction", "fileCalibrationLibraryAction",
                             "fileSettingsAction"}) {
        auto* action = mainWindow()->findChild<QAction*>(QString::fromLatin1(name));
        ASSERT_TRUE(action) << name;
        EXPECT_EQ(action->isEnabled(),
                  app->windows().isRegistered(
                      action->text() == QStringLiteral("Settings...")          ? WindowId::settings
                      : action->text().startsWith(QStringLiteral("Configure")) ? WindowId::configureDevice
                      : action->text().startsWith(QStringLiteral("Firmware"))  ? WindowId::firmwareUpdate
                                                                               : WindowId::calibrationLibrary))
            << name;
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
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
        ASSERT_NO_FATAL_FAILURE(launchWithOneScannerStreaming());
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
        ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
        EXPECT_EQ(vm().sessionCount(), 0);
        EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown)")));
        EXPECT_EQ(disconnectLines(), 1);
        spinUntil([&] { return false; }, 50);
        EXPECT_EQ(terminations, 1);
        app.reset();
    }
}

// Nothing can reopen the main window, so closing it quits as File > Quit does, even with a
// tool window open and a log running: the log ends in order and the tool window goes too.
TEST_F(AppFixture, ClosingTheMainWindowQuitsWhileAToolWindowIsOpen)
{
    ASSERT_NO_FATAL_FAILURE(launchWithOneScannerStreaming());
    const fs::path folder = startLogThroughTheButton();
    ASSERT_FALSE(folder.empty());
    mainWindow()->findChild<QAction*>(QStringLiteral("fileSettingsAction"))->trigger();
    QMainWindow* settings = app->windows().window(WindowId::settings);
    ASSERT_TRUE(settings && settings->isVisible());

    mainWindow()->close();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; })) << "the process would stay without a window to return to";
    EXPECT_FALSE(vm().isLogging());
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Logging] Stopped: app shutdown.")));
    EXPECT_EQ(vm().sessionCount(), 0);
    EXPECT_FALSE(settings->isVisible());
    EXPECT_FALSE(app->windows().isAnyWindowVisible());
    spinUntil([&] { return false; }, 50);
    EXPECT_EQ(terminations, 1);
}

// The window manager's close (its close button, Alt+F4) in the turn whose first samples make
// the chart's GL window: Qt destroys the native windows at once, and the chart's first
// resize, expose and paint, queued before the close, reach a window without one. The
// application lives and quits in order.
TEST_F(AppFixture, AWindowManagerCloseAsTheChartStartsQuitsInOrder)
{
    plugUsb(sim::Family::tm40, "ttyACM0", {});
    makeApp();
    app->launch();
    ASSERT_TRUE(
        spinUntil([&] { return app->viewModelIfMade() && vm().isUsbConnected() && vm().latestDeviceStatus(); }));
    auto* chart = mainWindow()->findChild<SwitchingImPlotStripChartView*>();
    ASSERT_TRUE(chart);
    ASSERT_EQ(chart->hostContainer(), nullptr) << "no samples yet, so no GL window yet";
    ImPlotHostView* view = chart->hostView();
    bool closed = false;
    QObject::connect(view, &ImPlotHostView::samplesAppended, view, [&] {
        if (closed) return;
        closed = true;
        EXPECT_NE(chart->hostContainer(), nullptr);
        EXPECT_TRUE(mainWindow()->windowHandle()->close());
        const QRect area(QPoint(0, 0), view->size());
        QCoreApplication::postEvent(view, new QResizeEvent(view->size(), QSize()));
        QCoreApplication::postEvent(view, new QExposeEvent(QRegion(area)));
        QCoreApplication::postEvent(view, new QPaintEvent(area));
    });
    auto* startUsb = find<QPushButton>("startUsbButton");
    ASSERT_TRUE(spinUntil([&] { return startUsb->isEnabled(); }));
    startUsb->click();

    ASSERT_TRUE(spinUntil([&] { return closed; }));
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown)")));
    EXPECT_EQ(vm().sessionCount(), 0);
    EXPECT_FALSE(view->isValid()) << "a GL context without a surface";
}

// SIGTERM (log-out, kill) during a log: the same orderly quit, and the file ends with a
// whole row.
// A display that offers OpenGL but refuses this process (no context at all, or one that
// cannot be made current), as a scanner streams into the main window's chart: the chart is
// painted without OpenGL and follows the stream, no GL window is made, the console says so
// once, and the application quits in order. Screenshots:
// <build>/screenshots/main-chart-without-opengl-*.png.
TEST_F(AppFixture, WhereOpenGlRefusesTheChartIsPaintedWhileAScannerStreams)
{
    using testing::OpenGlDisplay;
    for (const auto& [display, name] :
         {std::pair{OpenGlDisplay::refusesContexts, "main-chart-without-opengl-no-context.png"},
          std::pair{OpenGlDisplay::refusesCurrent, "main-chart-without-opengl-not-current.png"}}) {
        SCOPED_TRACE(testing::describe(display));
        testing::RefusingOpenGl refusing(display);
        testing::ChartConsole console;
        world.bus.unplug("ttyACM0");  // the last round's scanner
        sims.clear();
        terminations = 0;
        ASSERT_NO_FATAL_FAILURE(launchWithOneScannerStreaming());
        auto* chart = mainWindow()->findChild<SwitchingImPlotStripChartView*>();
        ASSERT_TRUE(chart);
        ASSERT_TRUE(spinUntil([&] { return chart->openGlRefusal() != OpenGlRefusal::none; }));
        PaintedChartView* painted = chart->paintedChart();
        ASSERT_TRUE(painted);
        EXPECT_TRUE(testing::isShown(painted));
        EXPECT_EQ(chart->hostContainer(), nullptr);
        EXPECT_EQ(chart->hostView()->handle(), nullptr) << "no GL window";

        // Two seconds of the stream drawn by the painted chart's own frame loop.
        double firstShownSec = -1;
        ASSERT_TRUE(spinUntil([&] {
            const PaintedChartView::Shown& shown = painted->lastPaint();
            if (shown.legend.isEmpty()) return false;
            if (firstShownSec < 0) firstShownSec = shown.x.max;
            return shown.x.max > firstShownSec + 2;
        }));
        EXPECT_TRUE(painted->isFrameLoopRunning());
        EXPECT_EQ(painted->lastPaint().legend.size(), 8);
        EXPECT_TRUE(painted->lastPaint().seriesShown);
        // P1's red line (the simulator's P1 stands apart from the rest) at the plot's right end.
        const QImage image = painted->grab().toImage();
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = image.width() / 2; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                red += qRed(c) - qGreen(c) > 60 && std::abs(qGreen(c) - qBlue(c)) < 16;
            }
        EXPECT_GT(red, 20);
        saveScreenshot(name);
        EXPECT_EQ(console.withoutOpenGlLines(), 1) << console.lines().join('\n').toStdString();

        app->delegate().requestTermination();
        ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
        EXPECT_EQ(vm().sessionCount(), 0);
        app.reset();
    }
}

TEST_F(AppFixture, SigtermDuringALogLeavesACsvWhoseLastLineIsACompleteRow)
{
    TerminationSignals termination;
    const fs::path file = launchLoggingAtOneKilohertz();
    ASSERT_FALSE(file.empty());
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &app->delegate(),
                     &ApplicationDelegate::requestTermination);

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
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
// drain are bounded. Nothing else would end the quit's wait for the scanner, so the wait
// for the quit only guards a hang.
TEST_F(AppFixture, AScannerThatStoppedReadingCannotHangTheQuit)
{
    ASSERT_NO_FATAL_FAILURE(launchWithOneScannerStreaming());
    sim::ScannerSimulator& scanner = *sims.back();
    sim::Faults faults;
    faults.stopReading = true;
    scanner.setFaults(faults);
    QElapsedTimer clock;
    clock.start();
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
    std::cout << "quit with a scanner that stopped reading took " << clock.elapsed() << " ms\n";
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
    ASSERT_TRUE(spinUntil([&] { return app->viewModelIfMade() && vm().connectedScannerItems().size() == 2; }));
    const fs::path folder = testing::screenshotFolder();
    // The calibrated chart before any calibrated value: its configured ranges.
    find<QTabWidget>("dataTabs")->setCurrentIndex(1);
    {
        QElapsedTimer clock;
        clock.start();
        spinUntil([&] { return clock.elapsed() > 500; }, 1000);
        const QImage image = mainWindow()->screen()->grabWindow(mainWindow()->winId()).toImage();
        ASSERT_TRUE(image.save(QString::fromStdString((folder / "main-calibrated-empty.png").string())));
    }
    streamAll(2);
    vm().setSelectedScannerSlotID(0);
    ASSERT_FALSE(vm().calibrationDefinitions().empty());
    auto* picker = find<QComboBox>("calibrationPicker");
    ASSERT_TRUE(spinUntil([&] { return picker->isEnabled() && picker->count() == 2; }));
    picker->setCurrentIndex(1);
    emit picker->activated(1);
    ASSERT_TRUE(spinUntil([&] { return vm().currentCalibrationResult().statusText != "Waiting for live data"; }));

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
        spinUntil([&] { return clock.elapsed() > 3000; }, 4000);
        // From the display, not a widget grab: the chart is a GL window of its own, which a
        // grab of the widgets leaves out.
        const QImage image = mainWindow()->screen()->grabWindow(mainWindow()->winId()).toImage();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromStdString((folder / name).string())));
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Every cell and header section of the grid lies whole inside the grid's viewport and
// holds its text, no scroll bar shows, and the grid itself lies inside the tab's page.
void expectGridWhole(const QTableWidget& grid, const std::string& where)
{
    SCOPED_TRACE(where);
    EXPECT_FALSE(grid.verticalScrollBar()->isVisible());
    EXPECT_FALSE(grid.horizontalScrollBar()->isVisible());
    const QRect viewport = grid.viewport()->rect();
    const QFontMetrics metrics(grid.font());
    for (int row = 0; row < grid.rowCount(); ++row) {
        for (int column = 0; column < grid.columnCount(); ++column) {
            const QTableWidgetItem* item = grid.item(row, column);
            const QRect cell = grid.visualItemRect(item);
            EXPECT_TRUE(viewport.contains(cell)) << "row " << row << " column " << column;
            EXPECT_GE(cell.height(), metrics.height());
            EXPECT_LT(metrics.horizontalAdvance(item->text()), cell.width()) << item->text().toStdString();
        }
    }
    const QHeaderView& header = *grid.horizontalHeader();
    const QFontMetrics headerMetrics(header.font());
    for (int column = 0; column < grid.columnCount(); ++column) {
        EXPECT_LE(header.sectionViewportPosition(column) + header.sectionSize(column), header.width());
        EXPECT_LT(headerMetrics.horizontalAdvance(grid.horizontalHeaderItem(column)->text()),
                  header.sectionSize(column));
    }
    // Nothing of the grid is cut off by the tab's page or lies under the chart group.
    const QWidget* page = grid.parentWidget()->parentWidget();
    EXPECT_TRUE(page->rect().contains(QRect(grid.mapTo(page, QPoint(0, 0)), grid.size())));
    const QWidget* tabs = page->parentWidget()->parentWidget();  // the stack, then the tab view
    EXPECT_TRUE(tabs->rect().contains(QRect(grid.mapTo(tabs, QPoint(0, 0)), grid.size())));
}

// Eight scanners streaming: every channel of every slot whole, at the default size and at
// the smallest the window can be made (build/screenshots/main-eight-scanners*.png).
TEST_F(AppFixture, EightScannersStreamingShowTheWholeGridAtTheDefaultAndTheMinimumSize)
{
    for (int i = 0; i < 8; ++i) {
        sim::SimConfig config;
        config.flow.speedMps = 12 + 4 * i;
        config.flow.yawDeg = -21 + 6 * i;
        config.flow.noisePa = 1;
        config.flow.staticPa = i == 7 ? -2100 : 0;  // the widest values in the last column
        plugUsb(sim::Family::tm40, "ttyACM" + std::to_string(i), config);
    }
    makeApp();
    app->launch();
    ASSERT_TRUE(spinUntil([&] { return app->viewModelIfMade() && vm().connectedScannerItems().size() == 8; }, 30000))
        << world.console->messages().join('\n').toStdString();
    streamAll(8);
    auto* grid = find<QTableWidget>("pressureGrid");
    ASSERT_TRUE(grid);
    ASSERT_TRUE(spinUntil([&] {
        for (int row = 0; row < 8; ++row)
            for (int column = 1; column <= 8; ++column)
                if (grid->item(row, column)->text() == QStringLiteral("-")) return false;
        return true;
    }));
    EXPECT_TRUE(grid->item(0, 8)->text().startsWith(QLatin1Char('-')));

    const QSize defaultSize = mainWindow()->size();
    EXPECT_EQ(defaultSize, QSize(1500, 900));
    for (const auto& [size, name] :
         {std::pair{defaultSize, "main-eight-scanners.png"}, std::pair{QSize(1, 1), "main-eight-scanners-min.png"}}) {
        resizeAndSettle(size);
        if (size == QSize(1, 1)) {
            // The smallest the window can be made.
            EXPECT_EQ(mainWindow()->size(), mainWindow()->minimumSizeHint());
            EXPECT_LE(mainWindow()->height(), 800 + mainWindow()->menuBar()->height());
        }
        expectGridWhole(*grid, name);
        saveScreenshot(name);
    }
    // The grid takes the room a taller window gives it.
    resizeAndSettle(defaultSize);
    const int defaultHeight = grid->height();
    resizeAndSettle({1250, 800});
    EXPECT_LT(grid->height(), defaultHeight);
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

// A connect refused on loopback: the status line at the foot of the window says so, in the
// console's words, at both sizes (build/screenshots/main-status-connect-failed*.png).
TEST_F(AppFixture, TheStatusLineShowsAConnectFailure)
{
    ASSERT_NO_FATAL_FAILURE(launchWithOneScannerStreaming());
    vm().addManualTcpScanner();
    auto* port = find<QLineEdit>("tcpPortField");
    auto* address = find<QLineEdit>("tcpAddressField");
    ASSERT_TRUE(spinUntil([&] { return vm().selectedScannerSlotID() == 1 && address->isEnabled(); }));
    address->selectAll();
    QTest::keyClicks(address, QStringLiteral("127.0.0.1"));
    port->selectAll();
    QTest::keyClicks(port, QString::number(closedLoopbackPort()));
    QTest::mouseClick(find<QPushButton>("tcpConnectButton"), Qt::LeftButton);
    auto* line = find<QLabel>("statusLineText");
    ASSERT_TRUE(spinUntil([&] { return line->text().contains(QStringLiteral("] [TCP][S2] Connect failed: ")); }))
        << line->text().toStdString();
    EXPECT_TRUE(line->isVisible());
    const QStatusBar* bar = find<QStatusBar>("statusLine");
    EXPECT_EQ(bar->window(), mainWindow());
    for (const auto& [size, name] : {std::pair{mainWindow()->size(), "main-status-connect-failed.png"},
                                     std::pair{QSize(1, 1), "main-status-connect-failed-min.png"}}) {
        resizeAndSettle(size);
        // The foot of the window, whole.
        EXPECT_TRUE(mainWindow()->rect().contains(QRect(bar->mapTo(mainWindow(), QPoint(0, 0)), bar->size())));
        EXPECT_GT(line->width(), line->fontMetrics().horizontalAdvance(line->text()));
        saveScreenshot(name);
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

// Two scanners of one family and a manual one in the picker, at the default and the smallest
// window size: each row keeps its slot, family and serial number where the picker has room
// for them and only its route or path is cut; the open list shows every row whole
// (build/screenshots/main-picker*.png).
TEST_F(AppFixture, ThePickerTellsScannersApartAtTheDefaultAndTheMinimumSize)
{
    for (const char* tty : {"ttyACM0", "ttyACM1"}) {
        sim::SimConfig config;
        config.uniqueID[11] = static_cast<std::uint8_t>(0xC0 + sims.size());  // the serial's last digits
        plugUsb(sim::Family::tm40, tty, config);
    }
    makeApp();
    app->launch();
    ASSERT_TRUE(spinUntil([&] {
        if (!app->viewModelIfMade() || vm().connectedScannerItems().size() != 2) return false;
        for (const ConnectedScannerItem& item : vm().connectedScannerItems())
            if (!item.firmwareVersion) return false;  // its serial number is known
        return true;
    }));
    vm().addManualTcpScanner();
    ASSERT_EQ(vm().connectedScannerItems().size(), 3u);
    auto* picker = find<ui::ElidingComboBox>("scannerPicker");
    ASSERT_TRUE(picker);
    const auto settle = [] {
        for (int level = 0; level < 8; ++level)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    };
    // What stays in sight of each row: slot, family and serial number, but for the manual
    // scanner at the smallest size, where its "Remove" leaves the picker room for less.
    struct Shown {
        int slot;
        const char* defaultSize;
        const char* minimumSize;
    };
    const Shown expected[] = {{0, "S1 | TM-40 | SN: 8293A4C0 | ", "S1 | TM-40 | SN: 8293A4C0"},
                              {1, "S2 | TM-40 | SN: 8293A4C1 | ", "S2 | TM-40 | SN: 8293A4C1"},
                              {2, "S3 | TM-40 | SN: ?", "S3 | TM-40 |"}};
    for (const auto& [size, name] :
         {std::pair{mainWindow()->size(), "main-picker.png"}, std::pair{QSize(1, 1), "main-picker-min.png"}}) {
        SCOPED_TRACE(name);
        resizeAndSettle(size);
        const bool minimum = mainWindow()->size() == mainWindow()->minimumSize();
        QStringList shown;
        for (const Shown& row : expected) {
            const auto item = std::find_if(vm().connectedScannerItems().begin(), vm().connectedScannerItems().end(),
                                           [&](const ConnectedScannerItem& i) { return i.slotID == row.slot; });
            ASSERT_NE(item, vm().connectedScannerItems().end());
            const QString text = QString::fromStdString(item->displayName);
            vm().setSelectedScannerSlotID(row.slot);
            ASSERT_TRUE(spinUntil([&] { return picker->currentText() == text; }));
            settle();
            const QString kept = QString::fromLatin1(minimum ? row.minimumSize : row.defaultSize);
            EXPECT_TRUE(picker->shownText().startsWith(kept))
                << picker->shownText().toStdString() << " does not start with " << kept.toStdString();
            // Hovering shows the whole row.
            QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), picker->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(picker, &hover);
            EXPECT_TRUE(spinUntil([&] { return QToolTip::isVisible() && QToolTip::text() == text; }))
                << QToolTip::text().toStdString();
            QToolTip::hideText();
            shown << picker->shownText();
        }
        EXPECT_EQ(shown.removeDuplicates(), 0) << shown.join(u'\n').toStdString();
        vm().setSelectedScannerSlotID(1);
        ASSERT_TRUE(spinUntil([&] { return picker->currentIndex() == 1; }));
        resizeAndSettle(mainWindow()->size());
        saveScreenshot(name);
    }
    // The open list is as wide as its longest row.
    vm().setSelectedScannerSlotID(2);
    ASSERT_TRUE(spinUntil([&] { return picker->currentIndex() == 2; }));
    settle();
    picker->showPopup();
    ASSERT_TRUE(spinUntil([&] { return picker->view()->isVisible(); }));
    resizeAndSettle(mainWindow()->size());
    testing::repaintOnDisplay(*picker->view()->window());
    testing::repaintOnDisplay(*mainWindow());
    for (int row = 0; row < picker->count(); ++row)
        EXPECT_GT(picker->view()->viewport()->width(),
                  picker->view()->fontMetrics().horizontalAdvance(picker->itemText(row)))
            << picker->itemText(row).toStdString();
    const QImage open = mainWindow()->screen()->grabWindow(0).toImage();
    const fs::path file = testing::screenshotFolder() / "main-picker-open.png";
    ASSERT_TRUE(open.copy(mainWindow()->geometry()).save(QString::fromStdString(file.string())));
    picker->hidePopup();
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

// A log folder whose name is too long: the status line keeps the start of the message and
// the reason at its end, cutting the path in the middle, at both sizes
// (build/screenshots/main-status-long*.png).
TEST_F(AppFixture, ALongStatusLineKeepsItsStartAndItsReason)
{
    ASSERT_NO_FATAL_FAILURE(launchWithOneScannerStreaming());
    vm().setLogFolderPath(QString::fromStdString((world.dir.path() / std::string(300, 'd')).string()));
    auto* start = find<QPushButton>("startLoggingButton");
    ASSERT_TRUE(spinUntil([&] { return start->isEnabled(); }));
    QTest::mouseClick(start, Qt::LeftButton);
    auto* line = find<ui::ElidedLineLabel>("statusLineText");
    const QString reason = QStringLiteral(": File name too long");
    ASSERT_TRUE(spinUntil([&] { return line->text().endsWith(reason); })) << line->text().toStdString();
    const QString what = line->text().left(line->text().indexOf(QStringLiteral("Cannot create folder /")) + 22);
    for (const auto& [size, name] : {std::pair{mainWindow()->size(), "main-status-long.png"},
                                     std::pair{QSize(1, 1), "main-status-long-min.png"}}) {
        SCOPED_TRACE(name);
        resizeAndSettle(size);
        const QString shown = line->shownText();
        EXPECT_TRUE(shown.startsWith(what)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral("dd") + reason)) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->contentsRect().width());
        EXPECT_EQ(line->toolTip(), line->text());
        saveScreenshot(name);
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

// A log folder that stops answering in the middle of a log (a hard-mounted share): the
// status line and the logging group say so, at both sizes
// (build/screenshots/main-log-folder-stall*.png), and a quit ends within its bound
// whatever the folder does, the file keeping whole rows only.
TEST_F(AppFixture, AQuitWithALogFolderThatStoppedAnsweringEndsWithinItsBound)
{
    auto files = std::make_shared<testing::StallingLogFiles>();
    const auto releaseFiles = qScopeGuard([&] { files->releaseAll(); });
    const ViewModelTiming defaults;
    adjustDependencies = [&](Dependencies& deps) {
        deps.logFiles = files;
        deps.timing.logFolderWriteLimit = std::chrono::milliseconds(500);
    };
    const fs::path file = launchLoggingAtOneKilohertz();
    ASSERT_FALSE(file.empty());
    const fs::path folder = file.parent_path();

    files->holdWrites(true);
    auto* line = find<ui::ElidedLineLabel>("statusLineText");
    const QString stall = QStringLiteral("[Logging] The log folder ") + QString::fromStdString(folder.string()) +
                          QStringLiteral(" is not answering: nothing has been written to ") + vm().logFileName() +
                          QStringLiteral(" for 0.5 s.");
    ASSERT_TRUE(spinUntil([&] { return line->text().endsWith(stall); })) << line->text().toStdString();
    EXPECT_EQ(find<QLabel>("loggingStatusLabel")->text(), QStringLiteral("Folder not answering"));
    EXPECT_TRUE(find<QPushButton>("stopLoggingButton")->toolTip().endsWith(*vm().logFolderStall()));
    EXPECT_TRUE(find<QPushButton>("stopLoggingButton")->isEnabled());
    for (const auto& [size, name] : {std::pair{mainWindow()->size(), "main-log-folder-stall.png"},
                                     std::pair{QSize(1, 1), "main-log-folder-stall-min.png"}}) {
        SCOPED_TRACE(name);
        resizeAndSettle(size);
        saveScreenshot(name);
    }

    // The write is held until the test lets it go, so only the bound can end the quit (the
    // wait for it only guards a hang), and the line that says the log was ended without the
    // folder shows that it did.
    QElapsedTimer quitting;
    quitting.start();
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
    std::cout << "quit with a held write took " << quitting.elapsed() << " ms (bound "
              << defaults.logWriterStopLimit.count() << " ms)\n";
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Logging] Stopped: app shutdown.")));
    bool reported = false;
    for (const QString& m : world.console->messages())
        reported = reported || m.contains(QStringLiteral(" is not answering: the log was ended without it. Up to "));
    EXPECT_TRUE(reported) << world.console->messages().join('\n').toStdString();

    files->release();
    ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
    const testing::LogRows rows = testing::readLogRows(file);
    EXPECT_TRUE(rows.allWhole);
    EXPECT_GT(rows.rows, 0u);
}

// A log that starts shows it from the press on, before any wait for its folder is announced,
// at both sizes (build/screenshots/main-log-starting*.png); Stop Logging gives the start up,
// and the status line says what became of the file, then that it was removed once the folder
// answered.
TEST_F(AppFixture, AStartingLogShowsItAndCanBeStopped)
{
    auto files = std::make_shared<testing::StallingLogFiles>();
    const auto releaseFiles = qScopeGuard([&] { files->releaseAll(); });
    adjustDependencies = [&](Dependencies& deps) {
        deps.logFiles = files;
        // The start only starts while the pictures are taken.
        deps.timing.logFolderStartLimit = std::chrono::minutes(10);
        deps.timing.logWriterStopLimit = std::chrono::milliseconds(200);
    };
    ASSERT_NO_FATAL_FAILURE(launchWithOneScannerStreaming());
    const fs::path folder = world.dir.path() / "logs";
    vm().setLogFolderPath(QString::fromStdString(folder.string()));
    auto* start = find<QPushButton>("startLoggingButton");
    auto* stop = find<QPushButton>("stopLoggingButton");
    auto* state = find<QLabel>("loggingStatusLabel");
    ASSERT_TRUE(spinUntil([&] { return start->isEnabled(); }));

    files->holdCreates(true);
    start->click();
    ASSERT_TRUE(spinUntil([&] { return files->waiting() == 1; }));
    EXPECT_EQ(state->text(), QStringLiteral("Starting..."));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    for (const auto& [size, name] :
         {std::pair{mainWindow()->size(), "main-log-starting.png"}, std::pair{QSize(1, 1), "main-log-starting-min.png"}}) {
        SCOPED_TRACE(name);
        resizeAndSettle(size);
        EXPECT_TRUE(state->isVisible());
        EXPECT_GE(state->width(), state->fontMetrics().horizontalAdvance(state->text()));
        saveScreenshot(name);
    }

    stop->click();
    EXPECT_EQ(state->text(), QStringLiteral("Stopping..."));
    ASSERT_TRUE(spinUntil([&] { return !vm().isLogging() && !vm().isLoggingTransitionInProgress(); }));
    EXPECT_EQ(state->text(), QStringLiteral("Idle"));
    EXPECT_TRUE(start->isEnabled());
    auto* line = find<ui::ElidedLineLabel>("statusLineText");
    const QString said = QStringLiteral("[Logging] Start cancelled: stopped while the log folder ") +
                         QString::fromStdString(folder.string()) +
                         QStringLiteral(
                             " was not answering; Log_File_1.csv, if the folder made it, will be removed "
                             "once the folder answers; should Quorvel quit before that, it stays there "
                             "for you to remove.");
    EXPECT_TRUE(line->text().endsWith(said)) << line->text().toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    files->holdCreates(false);
    files->release();
    ASSERT_TRUE(spinUntil([&] {
        return line->text().endsWith(QStringLiteral("[Logging] The log folder ") +
                                     QString::fromStdString(folder.string()) +
                                     QStringLiteral(" answered: Log_File_1.csv was removed."));
    })) << line->text().toStdString();
    EXPECT_FALSE(fs::exists(folder / "Log_File_1.csv"));
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

// A stop shows as one from the press until the logging group is idle, whatever the folder does
// meanwhile: the stop of a running log whose folder holds its writes (at both sizes,
// build/screenshots/main-log-stopping*.png), and the stop of a start waiting for its folder.
// Through every state, and every text of the status row, the row's parts keep their places.
TEST_F(AppFixture, AStopShowsStoppingUntilTheGroupIsIdleAndTheStatusRowStaysStill)
{
    auto files = std::make_shared<testing::StallingLogFiles>();
    const auto releaseFiles = qScopeGuard([&] { files->releaseAll(); });
    adjustDependencies = [&](Dependencies& deps) {
        deps.logFiles = files;
        // A start only starts, and a stop waits for its folder, while they are looked at.
        deps.timing.logFolderStartLimit = std::chrono::minutes(10);
        deps.timing.logWriterStopLimit = std::chrono::minutes(10);
        deps.timing.logFolderWriteLimit = std::chrono::milliseconds(300);
    };
    const fs::path file = launchLoggingAtOneKilohertz();
    ASSERT_FALSE(file.empty());
    auto* start = find<QPushButton>("startLoggingButton");
    auto* stop = find<QPushButton>("stopLoggingButton");
    auto* state = find<QLabel>("loggingStatusLabel");
    const QSize size = mainWindow()->size();

    // Where the status row's parts are, by the state shown.
    const char* const rowParts[] = {"logDurationTitle", "logDurationLabel", "loggingStatusDot", "loggingStatusLabel"};
    std::map<QString, std::vector<QPoint>> places;
    const auto notePlaces = [&] {
        resizeAndSettle(size);
        std::vector<QPoint> at;
        for (const char* part : rowParts)
            at.push_back(find<QWidget>(part)->mapTo(mainWindow(), QPoint(0, 0)));
        places[state->text()] = at;
    };
    // Every text the group shows from a stop's press until it is idle.
    QStringList shown;
    const auto noteShown = [&] {
        if (shown.isEmpty() || shown.back() != state->text()) shown << state->text();
    };
    for (auto changed : {&QuorvelViewModel::isLoggingChanged, &QuorvelViewModel::isLoggingTransitionInProgressChanged,
                         &QuorvelViewModel::isLogStoppingChanged, &QuorvelViewModel::logFolderStallChanged})
        QObject::connect(&vm(), changed, state, noteShown);
    const auto idle = [&] { return !vm().isLogging() && !vm().isLoggingTransitionInProgress(); };

    notePlaces();
    files->holdWrites(true);
    ASSERT_TRUE(spinUntil([&] { return state->text() == QStringLiteral("Folder not answering"); }));
    notePlaces();
    shown.clear();
    stop->click();
    EXPECT_EQ(state->text(), QStringLiteral("Stopping..."));
    EXPECT_FALSE(find<ui::StatusDot>("loggingStatusDot")->isOn());
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    for (const auto& [at, name] :
         {std::pair{size, "main-log-stopping.png"}, std::pair{QSize(1, 1), "main-log-stopping-min.png"}}) {
        SCOPED_TRACE(name);
        resizeAndSettle(at);
        EXPECT_TRUE(state->isVisible());
        EXPECT_EQ(state->text(), QStringLiteral("Stopping..."));
        saveScreenshot(name);
    }
    notePlaces();
    files->holdWrites(false);
    files->release();
    ASSERT_TRUE(spinUntil(idle));
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Stopping..."), QStringLiteral("Idle")}));
    notePlaces();

    // A start waiting for its folder, given up.
    files->holdCreates(true);
    shown.clear();
    start->click();
    ASSERT_TRUE(spinUntil([&] { return files->waiting() == 1; }));
    // The file being made, not the last log's.
    EXPECT_TRUE(spinUntil([&] { return find<QLineEdit>("logFileField")->text() == QStringLiteral("Log_File_2.csv"); }));
    notePlaces();
    shown.clear();
    stop->click();
    EXPECT_EQ(state->text(), QStringLiteral("Stopping..."));
    EXPECT_FALSE(stop->isEnabled());
    files->holdCreates(false);
    files->release();
    ASSERT_TRUE(spinUntil(idle));
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Stopping..."), QStringLiteral("Idle")}));

    for (const QString& text : {QStringLiteral("Idle"), QStringLiteral("Starting..."), QStringLiteral("Logging"),
                                QStringLiteral("Stopping..."), QStringLiteral("Folder not answering")}) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(places.count(text));
        for (std::size_t part = 0; part < std::size(rowParts); ++part) {
            SCOPED_TRACE(rowParts[part]);
            EXPECT_EQ(places[text][part].x(), places[QStringLiteral("Logging")][part].x());
            EXPECT_EQ(places[text][part].y(), places[QStringLiteral("Logging")][part].y());
        }
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

// Tab goes round the main window's controls, each named for assistive technology; the left
// pane's scroll area, which shows no focus, is not one of them.
TEST_F(AppFixture, TabVisitsNamedControlsAndNotTheLeftPaneScrollArea)
{
    ASSERT_NO_FATAL_FAILURE(launchWithOneScanner());
    mainWindow()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow(), static_cast<int>(testing::waitLimit.count())));
    auto* first = find<QPushButton>("addScannerButton");
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(spinUntil([&] { return first->hasFocus(); }));
    QList<QWidget*> visited{first};
    for (int step = 0; step < 200; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        ASSERT_TRUE(now);
        if (now == first) break;
        visited << now;
    }
    ASSERT_EQ(QApplication::focusWidget(), first) << "Tab never came round";
    QWidget* scrollArea = find<QWidget>("leftPaneScroll");
    for (QWidget* widget : visited) {
        SCOPED_TRACE(widget->objectName().toStdString() + " " + widget->metaObject()->className());
        EXPECT_NE(widget, scrollArea);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_TRUE(accessible);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
    }
    app->delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

}  // namespace
}  // namespace quorvel
