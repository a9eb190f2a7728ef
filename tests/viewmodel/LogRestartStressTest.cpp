// Log after log with the real view model and three simulated TM-50s at 1 kHz on the fake
// USB bus, one log per cycle, for the sanitizer builds: the transports' threads, the
// pipelines' workers, the writer's threads and the main thread together. Each cycle ends
// its log another way:
//   - a scanner's stream stops and starts again on the device during the log, then Stop;
//   - Stop, the stream stopped and started again from the window, and the next log at once;
//   - the folder holds a write, Stop gives the writer up, the next log starts at once and
//     the folder answers only during it;
//   - a scanner is unplugged (the log stops) and plugged in again.
// Every log keeps whole rows only.
//
// Short by default (one cycle of each). QUORVEL_STRESS_CYCLES=N runs N cycles, about a
// second each; QUORVEL_STRESS_LOG_MS=T lets each log run T to 2T ms.
#include "SimulatorTestSupport.h"
#include "support/StallingLogFiles.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::fromEnvironment;
using testing::pauseFor;
using testing::spinUntil;
using testing::TestWorld;
using namespace std::chrono_literals;

struct Tm50Rig {
    static constexpr int scannerCount = 3;
    TestWorld world;
    std::shared_ptr<testing::StallingLogFiles> files = std::make_shared<testing::StallingLogFiles>();
    std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
    std::unique_ptr<FakeUsbBus> bus;
    std::unique_ptr<QuorvelViewModel> vm;
    fs::path folder;

    static std::string tty(int slot) { return "ttyACM" + std::to_string(slot); }
    static std::string serial(int slot) { return "TM50-" + std::to_string(slot + 1); }

    Tm50Rig()
    {
        for (int slot = 0; slot < scannerCount; ++slot) {
            auto config = simConfig(sim::Family::tm50, static_cast<std::uint8_t>(0x51 + slot));
            config.settings.rateID = 4;  // 1000 Hz
            config.flow.noisePa = 0.5;
            scanners.push_back(std::make_unique<sim::ScannerSimulator>(config));
        }
        bus = std::make_unique<FakeUsbBus>(world.dir.path());
        Dependencies deps = offlineDependencies(world);
        deps.discovery = bus->discovery();
        deps.logFiles = files;
        deps.timing.discoveryInterval = 20ms;
        deps.timing.logFolderStartLimit = 200ms;
        deps.timing.logFolderWriteLimit = 300ms;
        deps.timing.logWriterStopLimit = 500ms;
        vm = std::make_unique<QuorvelViewModel>(deps);
        folder = world.dir.path() / "logs";
        vm->setLogFolderPath(QString::fromStdString(folder.string()));
    }
    ~Tm50Rig()
    {
        files->holdCreates(false);
        files->holdWrites(false);
        files->release();
        if (vm) testing::await(vm->shutdown());
    }

    const ScannerSession* session(int slot) const { return vm->session(slot); }
    bool idle() const { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }
    bool logging() const { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }
    std::string consoleText() const { return world.console->messages().join('\n').toStdString(); }

    void plug(int slot)
    {
        bus->plug(tty(slot), "1999", serial(slot), scanners[static_cast<std::size_t>(slot)]->plugIn());
    }
    bool connected(int slot) const { return session(slot) && session(slot)->isUsbConnected; }
    // Every scanner streams at the same reported rate.
    bool readyToLog()
    {
        return spinUntil([&] { return vm->canStartLogging(); });
    }
    fs::path file() const { return folder / vm->logFileName().toStdString(); }
};

enum class Cycle { deviceRestart, windowRestart, heldFolder, unplug };

TEST(LogRestartStress, LogAfterLogWhileStreamsRestartFoldersHoldAndScannersLeave)
{
    const int cycles = fromEnvironment("QUORVEL_STRESS_CYCLES", 4);
    // How long each log runs at least, as a user who starts and stops logs by hand lets it.
    const int logMs = fromEnvironment("QUORVEL_STRESS_LOG_MS", 1);
    Tm50Rig rig;
    rig.vm->start();
    // One at a time, so each scanner takes the slot of its number.
    for (int slot = 0; slot < Tm50Rig::scannerCount; ++slot) {
        rig.plug(slot);
        ASSERT_TRUE(spinUntil([&] { return rig.connected(slot); })) << rig.consoleText();
    }
    for (int slot = 0; slot < Tm50Rig::scannerCount; ++slot) {
        rig.vm->setSelectedScannerSlotID(slot);
        rig.vm->startUsbStream();
    }
    ASSERT_TRUE(rig.readyToLog()) << rig.consoleText();

    std::mt19937 random(2024);
    std::vector<fs::path> logs;
    bool heldWriteToRelease = false;
    int counts[4] = {};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const auto kind = static_cast<Cycle>(cycle % 4);
        ++counts[cycle % 4];
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle << " kind " << cycle % 4);
        rig.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return rig.logging(); })) << rig.consoleText();
        const fs::path file = rig.file();
        logs.push_back(file);
        // The folder that held the last log's write answers while this log runs.
        if (heldWriteToRelease) {
            pauseFor(std::chrono::milliseconds(random() % 100));
            rig.files->release();
            heldWriteToRelease = false;
        }
        ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows >= 20; })) << rig.consoleText();
        if (logMs > 1) pauseFor(std::chrono::milliseconds(logMs + static_cast<int>(random() % logMs)));

        switch (kind) {
        case Cycle::deviceRestart: {
            auto& scanner = *rig.scanners[static_cast<std::size_t>(cycle / 4 % Tm50Rig::scannerCount)];
            scanner.stopStreaming();
            pauseFor(std::chrono::milliseconds(random() % 300));
            scanner.startStreaming(sim::Route::usb);
            const std::size_t before = testing::readLogRows(file).rows;
            ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows >= before + 100; }))
                << rig.consoleText();
            rig.vm->requestStopLogging();
            ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
            break;
        }
        case Cycle::windowRestart: {
            rig.vm->requestStopLogging();
            ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
            rig.vm->setSelectedScannerSlotID(cycle / 4 % Tm50Rig::scannerCount);
            rig.vm->stopStream();
            pauseFor(std::chrono::milliseconds(random() % 50));
            rig.vm->startUsbStream();
            ASSERT_TRUE(rig.readyToLog()) << rig.consoleText();
            break;
        }
        case Cycle::heldFolder: {
            rig.files->holdWrites(true);
            ASSERT_TRUE(spinUntil([&] { return rig.files->waiting() >= 1; }));
            rig.vm->requestStopLogging();
            ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
            rig.files->holdWrites(false);
            heldWriteToRelease = true;
            break;
        }
        case Cycle::unplug: {
            const int slot = cycle / 4 % Tm50Rig::scannerCount;
            rig.scanners[static_cast<std::size_t>(slot)]->unplug();
            rig.bus->unplug(Tm50Rig::tty(slot));
            ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
            ASSERT_TRUE(spinUntil([&] { return !rig.connected(slot); }));
            rig.plug(slot);
            ASSERT_TRUE(spinUntil([&] { return rig.connected(slot); })) << rig.consoleText();
            ASSERT_TRUE(rig.readyToLog()) << rig.consoleText();
            break;
        }
        }
        // The next log may only start once nothing blocks it.
        ASSERT_TRUE(rig.readyToLog()) << rig.consoleText();
        if ((cycle + 1) % 50 == 0) std::cout << cycle + 1 << " cycles done" << std::endl;
    }
    if (heldWriteToRelease) rig.files->release();
    for (const fs::path& file : logs) {
        ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); })) << file;
        EXPECT_TRUE(testing::readLogRows(file).allWhole) << file;
    }
    std::cout << cycles << " logs: " << counts[0] << " with a stream restarted on the device, " << counts[1]
              << " followed by a restart from the window, " << counts[2] << " given up behind a held write, "
              << counts[3] << " ended by an unplug\n";
}

}  // namespace
}  // namespace quorvel
