// Log after log through the real main window (its GL chart drawing the selected scanner)
// with three simulated TM-50s at 1 kHz on the fake USB bus, one log per cycle, each ended
// another way:
//   - a scanner's stream stops and starts again on the device during the log, then Stop;
//   - Stop, then Stop Streaming and Start USB of one scanner, then Start Logging at once;
//   - the folder holds a write, Stop gives the writer up, the next log starts at once and
//     the folder answers only during it;
//   - a scanner is unplugged (the log stops) and plugged in again.
// For running under the address sanitizer with a display (xvfb-run). Short by default
// (one cycle of each); QUORVEL_STRESS_CYCLES=N runs N cycles, about a second each;
// QUORVEL_STRESS_LOG_MS=T lets each log run T to 2T ms.
#include "../windows/main/MainWindowTestSupport.h"

#include "app/QuorvelApplication.h"
#include "support/StallingLogFiles.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>

#include <iostream>
#include <random>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::fromEnvironment;
using testing::pauseFor;
using testing::spinUntil;
using namespace std::chrono_literals;

class LogRestartWindowStress : public ::testing::Test {
protected:
    static constexpr int scannerCount = 3;

    void SetUp() override { QApplication::setApplicationVersion(QStringLiteral("0.1.0")); }
    void TearDown() override
    {
        files->holdCreates(false);
        files->holdWrites(false);
        files->release();
        if (app && !app->delegate().isTerminating()) {
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            app->delegate().requestTermination();
            EXPECT_TRUE(spinUntil([&] { return terminations == 1; }));
        }
        app.reset();
    }

    static std::string tty(int slot) { return "ttyACM" + std::to_string(slot); }
    void plug(int slot)
    {
        world.bus.plug(tty(slot), sim::Family::tm50, "TM50-" + std::to_string(slot + 1),
                       sims[static_cast<std::size_t>(slot)]->plugIn());
    }
    QuorvelViewModel& vm() const { return *app->viewModelIfMade(); }
    QMainWindow* mainWindow() const { return app->windows().window(WindowId::main); }
    QPushButton* button(const char* name) const { return testing::child<QPushButton>(*mainWindow(), name); }
    bool connected(int slot) const
    {
        const ScannerSession* session = vm().session(slot);
        return session && session->isUsbConnected;
    }
    bool logging() const { return vm().isLogging() && !vm().isLoggingTransitionInProgress(); }
    bool idle() const { return !vm().isLogging() && !vm().isLoggingTransitionInProgress(); }
    std::string consoleText() const { return world.console->messages().join('\n').toStdString(); }
    // Presses a button once it can be pressed.
    bool press(const char* name)
    {
        if (!spinUntil([&] { return button(name)->isEnabled(); })) return false;
        button(name)->click();
        return true;
    }

    testing::WindowWorld world;
    std::shared_ptr<testing::StallingLogFiles> files = std::make_shared<testing::StallingLogFiles>();
    std::vector<std::unique_ptr<sim::ScannerSimulator>> sims;
    std::unique_ptr<QuorvelApplication> app;
    int terminations = 0;
};

TEST_F(LogRestartWindowStress, LogAfterLogWhileStreamsRestartFoldersHoldAndScannersLeave)
{
    const int cycles = fromEnvironment("QUORVEL_STRESS_CYCLES", 4);
    // How long each log runs at least, as a user who starts and stops logs by hand lets it.
    const int logMs = fromEnvironment("QUORVEL_STRESS_LOG_MS", 1);
    for (int slot = 0; slot < scannerCount; ++slot) {
        sim::SimConfig config = testing::simConfig(sim::Family::tm50, static_cast<std::uint8_t>(0x61 + slot));
        config.settings.rateID = 4;  // 1000 Hz
        config.flow.noisePa = 0.5;
        sims.push_back(std::make_unique<sim::ScannerSimulator>(config));
    }
    QuorvelApplication::Options options;
    options.dependencies = [this] {
        Dependencies deps = world.dependencies();
        deps.logFiles = files;
        deps.timing.discoveryInterval = 20ms;
        deps.timing.logFolderStartLimit = 200ms;
        deps.timing.logFolderWriteLimit = 300ms;
        deps.timing.logWriterStopLimit = 500ms;
        return deps;
    };
    options.terminate = [this] { ++terminations; };
    app = std::make_unique<QuorvelApplication>(options);
    app->launch();
    ASSERT_TRUE(spinUntil([&] { return app->viewModelIfMade() != nullptr; }));
    // One at a time, so each scanner takes the slot of its number.
    for (int slot = 0; slot < scannerCount; ++slot) {
        plug(slot);
        ASSERT_TRUE(spinUntil([&] { return connected(slot); })) << consoleText();
    }
    for (int slot = 0; slot < scannerCount; ++slot) {
        vm().setSelectedScannerSlotID(slot);
        ASSERT_TRUE(press("startUsbButton"));
        ASSERT_TRUE(spinUntil([&] { return vm().selectedSession()->isUsbStreaming; }));
    }
    const fs::path folder = world.dir.path() / "logs";
    vm().setLogFolderPath(QString::fromStdString(folder.string()));

    std::mt19937 random(77);
    std::vector<fs::path> logs;
    bool heldWriteToRelease = false;
    int counts[4] = {};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const int kind = cycle % 4;
        const int slot = cycle / 4 % scannerCount;
        ++counts[kind];
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle << " kind " << kind);
        ASSERT_TRUE(press("startLoggingButton")) << consoleText();
        ASSERT_TRUE(spinUntil([&] { return logging(); })) << consoleText();
        const fs::path file = folder / vm().logFileName().toStdString();
        logs.push_back(file);
        // The folder that held the last log's write answers while this log runs.
        if (heldWriteToRelease) {
            pauseFor(std::chrono::milliseconds(random() % 100));
            files->release();
            heldWriteToRelease = false;
        }
        ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows >= 20; })) << consoleText();
        if (logMs > 1) pauseFor(std::chrono::milliseconds(logMs + static_cast<int>(random() % logMs)));

        if (kind == 0) {
            sims[static_cast<std::size_t>(slot)]->stopStreaming();
            pauseFor(std::chrono::milliseconds(random() % 300));
            sims[static_cast<std::size_t>(slot)]->startStreaming(sim::Route::usb);
            const std::size_t before = testing::readLogRows(file).rows;
            ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows >= before + 100; })) << consoleText();
            ASSERT_TRUE(press("stopLoggingButton"));
            ASSERT_TRUE(spinUntil([&] { return idle(); }));
        } else if (kind == 1) {
            ASSERT_TRUE(press("stopLoggingButton"));
            ASSERT_TRUE(spinUntil([&] { return idle(); }));
            vm().setSelectedScannerSlotID(slot);
            ASSERT_TRUE(press("stopStreamingButton"));
            pauseFor(std::chrono::milliseconds(random() % 50));
            ASSERT_TRUE(press("startUsbButton"));
        } else if (kind == 2) {
            files->holdWrites(true);
            ASSERT_TRUE(spinUntil([&] { return files->waiting() >= 1; }));
            ASSERT_TRUE(press("stopLoggingButton"));
            ASSERT_TRUE(spinUntil([&] { return idle(); }));
            files->holdWrites(false);
            heldWriteToRelease = true;
        } else {
            sims[static_cast<std::size_t>(slot)]->unplug();
            world.bus.unplug(tty(slot));
            ASSERT_TRUE(spinUntil([&] { return idle(); }));
            ASSERT_TRUE(spinUntil([&] { return !connected(slot); }));
            // The user closes the "Logging Stopped" alert.
            ASSERT_TRUE(spinUntil([&] { return QApplication::activeModalWidget() != nullptr; }));
            QApplication::activeModalWidget()->close();
            plug(slot);
            ASSERT_TRUE(spinUntil([&] { return connected(slot); })) << consoleText();
        }
        ASSERT_TRUE(spinUntil([&] { return vm().canStartLogging(); })) << consoleText();
        if ((cycle + 1) % 50 == 0) std::cout << cycle + 1 << " cycles done" << std::endl;
    }
    if (heldWriteToRelease) files->release();
    for (const fs::path& file : logs) {
        ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); })) << file;
        EXPECT_TRUE(testing::readLogRows(file).allWhole) << file;
    }
    std::cout << cycles << " logs through the window: " << counts[0] << " with a stream restarted on the device, "
              << counts[1] << " followed by a restart from the window, " << counts[2]
              << " given up behind a held write, " << counts[3] << " ended by an unplug\n";
}

}  // namespace
}  // namespace quorvel
