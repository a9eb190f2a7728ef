// One CSV log over eight simulated TM-40s at 1,000 Hz, through the whole view model: TCP
// connections, stream start, the pipelines, the logging start and stop, the writer.
//
// The simulators run in a child process, so the CPU time measured (getrusage of this
// process, every thread) is the application's alone. Two runs:
//   real_time: the devices stream at 1,000 Hz by the wall clock for QUORVEL_BENCH_SECONDS
//              (60 s unless set); rows written per wall second and the process's share of
//              one core.
//   fast:      the devices stream as fast as the application reads, for at most 10 s;
//              rows per wall second is the most the chain sustains (its CPU share is
//              naturally high).
//   no log:    the real-time streams without a log, for comparison.
#include "viewmodel/QuorvelViewModel.h"

#include "BenchDependencies.h"

#include "ScannerSimulator.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quorvel;
constexpr int scannerCount = 8;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "bench_viewmodel_logging";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Eight simulators listening on loopback TCP in a child process; their ports come back
// through a pipe. The child lives until it is told to end.
class SimulatorProcess {
public:
    explicit SimulatorProcess(bool realTime)
    {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
            for (int i = 0; i < scannerCount; ++i) {
                sim::SimConfig config;
                config.family = sim::Family::tm40;
                config.uniqueID[0] = static_cast<std::uint8_t>(0x40 + i);
                config.settings.rateID = 4;  // 1000 Hz
                config.flow.noisePa = 1.0;
                scanners.push_back(std::make_unique<sim::ScannerSimulator>(config, sim::ScannerSimulator::Options{realTime}));
                const std::uint16_t port = scanners.back()->listenTcp();
                if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
            }
            ::close(fds[1]);
            ::pause();  // until SIGTERM
            ::_exit(0);
        }
        ::close(fds[1]);
        for (int i = 0; i < scannerCount; ++i) {
            std::uint16_t port = 0;
            if (::read(fds[0], &port, sizeof port) != sizeof port) break;
            ports.push_back(port);
        }
        ::close(fds[0]);
    }
    ~SimulatorProcess()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::vector<std::uint16_t> ports;

private:
    pid_t pid_ = -1;
};

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

std::uint64_t dataRows(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::uint64_t rows = 0;
    bool afterColumns = false;
    for (std::string line; std::getline(in, line);) {
        if (afterColumns) ++rows;
        else if (line.rfind("SysTime_ms", 0) == 0) afterColumns = true;
    }
    return rows;
}

void runLog(benchmark::State& state, bool realTime, bool log = true)
{
    // The child is forked before this process starts any thread of its own.
    SimulatorProcess simulators(realTime);
    if (simulators.ports.size() != scannerCount) {
        state.SkipWithError("the simulators did not start");
        return;
    }
    application();
    int seconds = qEnvironmentVariableIsSet("QUORVEL_BENCH_SECONDS") ? qEnvironmentVariableIntValue("QUORVEL_BENCH_SECONDS")
                                                                      : 60;
    // Unpaced, the log grows by tens of megabytes a second: a short run shows the rate.
    if (!realTime) seconds = std::min(seconds, 10);
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel-log-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    for (auto _ : state) {
        Dependencies deps = quietBenchDependencies(dir);
        deps.timing.discoveryInterval = std::chrono::hours(1);
        deps.timing.dfuScanInterval = std::chrono::hours(1);
        deps.discovery = std::make_shared<SerialDeviceDiscoveryService>(dir / "no-sys", "/nonexistent");
        auto vm = std::make_unique<QuorvelViewModel>(deps);
        for (int slot = 0; slot < scannerCount; ++slot) {
            vm->addManualTcpScanner();
            vm->connectTcp(slot, "127.0.0.1", simulators.ports[static_cast<std::size_t>(slot)], 1);
        }
        const bool connected = spinUntil([&] {
            for (int slot = 0; slot < scannerCount; ++slot)
                if (!vm->session(slot)->isTcpConnected || !vm->session(slot)->latestDeviceStatus) return false;
            return true;
        }, 10000);
        vm->start();
        for (int slot = 0; slot < scannerCount; ++slot) {
            vm->setSelectedScannerSlotID(slot);
            vm->startTcpStream();
        }
        vm->setLogFolderPath(QString::fromStdString((dir / "logs").string()));
        if (!connected || !spinUntil([&] { return vm->canStartLogging(); }, 10000)) {
            state.SkipWithError("the scanners did not connect and stream");
            break;
        }
        if (log) vm->startLogging();
        if (log && !spinUntil([&] { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }, 10000)) {
            state.SkipWithError("logging did not start");
            break;
        }

        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(std::chrono::seconds(seconds), &loop, &QEventLoop::quit);
        loop.exec();
        // The figures cover the log's own time; the stop that writes what is still queued
        // comes after them.
        const double elapsed = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
        const double cpu = processCpuSeconds() - cpuBefore;
        vm->requestStopLogging();
        spinUntil([&] { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }, 60000);
        const std::uint64_t rows = log ? dataRows(dir / "logs" / vm->logFileName().toStdString()) : 0;

        state.counters["rows_per_wall_s"] = static_cast<double>(rows) / elapsed;
        state.counters["readings_per_wall_s"] = static_cast<double>(rows) * scannerCount / elapsed;
        state.counters["process_cpu_pct_of_core"] = 100.0 * cpu / elapsed;
        state.counters["seconds"] = elapsed;
        bool down = false;
        [](std::unique_ptr<QuorvelViewModel>& vm, bool& down) -> QCoro::Task<> {
            co_await vm->shutdown();
            down = true;
        }(vm, down);
        spinUntil([&] { return down; }, 10000);
        vm.reset();
    }
    std::filesystem::remove_all(dir);
}

void BM_LogEightScanners_RealTime(benchmark::State& state) { runLog(state, true); }
void BM_LogEightScanners_Fast(benchmark::State& state) { runLog(state, false); }
// The same eight streams without a log: what the rest of the application costs.
void BM_StreamEightScanners_NoLog(benchmark::State& state) { runLog(state, true, false); }
BENCHMARK(BM_LogEightScanners_RealTime)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LogEightScanners_Fast)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamEightScanners_NoLog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
