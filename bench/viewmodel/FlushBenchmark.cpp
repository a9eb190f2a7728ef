// The 60 Hz user-interface flush with eight scanners at 1,000 Hz, 14 readings a frame,
// the selected one feeding both charts.
//
// BM_Flush: one flush of what eight pipelines post in 1/60 s, on the main thread's CPU
// clock, with its 99th percentile. BM_MainThreadShare: the real model with eight
// simulated TM-40s streaming over loopback TCP through their pipelines, its timers
// running; the main thread's CPU time over the wall time (QUORVEL_BENCH_SECONDS, 10 s
// unless set).
#include "viewmodel/QuorvelViewModel.h"

#include "BenchDependencies.h"

#include "ScannerSimulator.h"

#include "charts/ImPlotHostView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace quorvel;

// Reads the CPU clock of the calling thread alone, so work done on pipeline or simulator threads
// never enters the figure; seconds plus nanoseconds folded into one double.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Function-local statics create the QApplication once for both benchmarks; argc and argv are
// static because the application keeps referring to them. The offscreen platform must be set
// before the first construction, so the program runs without a display; later calls reset it to no
// effect.
QApplication& application()
{
    static int argc = 1;
    static char name[] = "bench_viewmodel_flush";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

// A temporary folder named by process ID, removed with the object, and dependencies whose
// discovery and DFU scans are an hour apart, so neither scan lands on the main thread during a
// measured run.
struct PrivateWorld {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-vm-bench-" + std::to_string(::getpid()));
    PrivateWorld() { std::filesystem::create_directories(dir); }
    ~PrivateWorld() { std::filesystem::remove_all(dir); }

    Dependencies dependencies() const
    {
        Dependencies deps = quietBenchDependencies(dir);
        deps.timing.discoveryInterval = std::chrono::hours(1);
        deps.timing.dfuScanInterval = std::chrono::hours(1);
        return deps;
    }
};

// Attaching stores the addresses of these two views in the model's chart feeds, so the views must
// exist while the model flushes.
struct ChartViews {
    ImPlotHostView raw{ChartKind::rawPressure};
    ImPlotHostView calibrated{ChartKind::calibratedData};
    void attach(QuorvelViewModel& vm)
    {
        vm.chartFeed().hostView = &raw;
        vm.calibratedChartFeed().hostView = &calibrated;
    }
};

void BM_Flush(benchmark::State& state)
{
    application();
    PrivateWorld world;
    QuorvelViewModel vm(world.dependencies());
    ChartViews views;
    views.attach(vm);
    // Eight manual TCP slots with slot 0 selected, so its readings feed the raw chart and its
    // calibrated results the calibrated chart.
    for (int slot = 0; slot < 8; ++slot)
        vm.addManualTcpScanner();
    vm.setSelectedScannerSlotID(0);

    // 1000 Hz / 60 Hz: about 17 readings per scanner per flush (frames of 14 merged).
    constexpr int readingsPerFlush = 17;
    // Advances by 17 per iteration, so timestamps keep rising from one flush to the next.
    std::uint32_t clock = 0;
    std::vector<double> times;
    for (auto _ : state) {
        // Building and posting the presentations is kept out of the timed part; only the flush
        // below is timed.
        state.PauseTiming();
        for (int slot = 0; slot < 8; ++slot) {
            ScannerAcquisitionPresentation p;
            p.sessionID = vm.session(slot)->sessionID;
            p.slotID = slot;
            for (int i = 0; i < readingsPerFlush; ++i) {
                PressureReading r;
                r.timestampMs = clock + static_cast<std::uint32_t>(i);
                for (int c = 0; c < 8; ++c)
                    r.pressures[static_cast<std::size_t>(c)] = static_cast<float>(std::sin(0.01 * (clock + i) + c));
                p.readings.push_back(r);
                // Only the selected slot carries calibrated results, one per reading, since only
                // it feeds the calibrated chart.
                if (slot == 0) {
                    CalibrationResult result;
                    result.isValid = true;
                    result.yawDegrees = 1.0;
                    result.pitchDegrees = 2.0;
                    result.velocityMetersPerSecond = 20.0;
                    p.calibratedResults.push_back(result);
                }
            }
            p.latestPressures = p.readings.back().pressures;
            p.packetReadingCount = 14;
            if (slot == 0) p.latestCalibrationResult = p.calibratedResults.back();
            vm.acquisitionMailbox().post(std::move(p));
        }
        clock += readingsPerFlush;
        state.ResumeTiming();
        // Each flush's thread CPU time is kept, because the library's own figure is wall time and
        // a percentile needs the individual samples.
        const double before = threadCpuSeconds();
        vm.flushAcquisitionUpdates();
        times.push_back(threadCpuSeconds() - before);
    }
    // Sorted for the percentile: with 3000 samples the p99 index is 0.99 × 2999 = 2969.01,
    // truncated to 2969. The empty check keeps size() − 1 from wrapping.
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        double sum = 0;
        for (double t : times)
            sum += t;
        state.counters["cpu_ms_mean"] = 1000.0 * sum / static_cast<double>(times.size());
        state.counters["cpu_ms_p99"] =
            1000.0 * times[static_cast<std::size_t>(0.99 * static_cast<double>(times.size() - 1))];
        state.counters["cpu_ms_max"] = 1000.0 * times.back();
    }
}
// 3000 flushes, 50 s of data at 60 flushes a second.
BENCHMARK(BM_Flush)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_MainThreadShare(benchmark::State& state)
{
    application();
    const int seconds =
        qEnvironmentVariableIsSet("QUORVEL_BENCH_SECONDS") ? qEnvironmentVariableIntValue("QUORVEL_BENCH_SECONDS") : 10;
    for (auto _ : state) {
        // World, simulators and model are rebuilt each iteration.
        PrivateWorld world;
        std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
        auto vm = std::make_unique<QuorvelViewModel>(world.dependencies());
        ChartViews views;
        views.attach(*vm);
        for (int slot = 0; slot < 8; ++slot) {
            sim::SimConfig config;
            config.family = sim::Family::tm40;
            config.uniqueID[0] = static_cast<std::uint8_t>(slot);
            config.settings.rateID = 4;  // 1000 Hz
            scanners.push_back(std::make_unique<sim::ScannerSimulator>(config));
            const std::uint16_t port = scanners.back()->listenTcp();
            vm->addManualTcpScanner();
            vm->connectTcp(slot, "127.0.0.1", port, 1);
        }
        // Pumps events for up to 5 s until all eight sessions report a TCP connection; after that
        // the run goes on with whatever connected.
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 5000) {
            bool all = true;
            for (int slot = 0; slot < 8; ++slot)
                all = all && vm->session(slot)->isTcpConnected;
            if (all) break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Timers start only once connections are up, and streaming begins after the model is
        // running.
        vm->setSelectedScannerSlotID(0);
        vm->start();
        for (auto& scanner : scanners)
            scanner->startStreaming(sim::Route::tcp);

        const double cpuBefore = threadCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(std::chrono::seconds(seconds), &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = threadCpuSeconds() - cpuBefore;
        const double elapsed = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
        // Counts readings as the simulators report producing them, over the measured wall time.
        std::uint64_t readings = 0;
        for (auto& scanner : scanners)
            readings += scanner->snapshot().readingsProduced;
        state.counters["main_thread_share_pct"] = 100.0 * cpu / elapsed;
        state.counters["readings_per_s_all"] = static_cast<double>(readings) / elapsed;
        state.counters["seconds"] = elapsed;
        // Destroys the model while the chart views and simulators it was given are still alive;
        // without it the views, declared later, would go first.
        vm.reset();
    }
}
// A single iteration, since one run already lasts the configured number of seconds.
BENCHMARK(BM_MainThreadShare)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
