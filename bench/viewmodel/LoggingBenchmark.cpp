// One CSV log over eight simulated TM-40s at 1,000 Hz, through the whole view model: TCP
// connections, stream start, the pipelines, the logging start and stop, the writer.
//
// The simulators run in a child process, so the CPU time measured (getrusage of this
// process, every thread) is the application's alone. Three cases:
//   real_time: the devices stream at 1,000 Hz by the wall clock. Rounds of
//              QUORVEL_BENCH_SECONDS (30 s unless set) alternate between the application's
//              log and a minimal logger of the same streams (MinimalLogger.h) in this
//              process; QUORVEL_BENCH_ROUNDS rounds (2 unless set). vs_minimal is the
//              application's CPU over the minimal logger's: the figure to compare across
//              machines and runs, since both see the same load.
//   fast:      the devices stream 100 times as fast (100,000 readings a second each)
//              for 10 s at most; rows_per_s (rows in the file at the end of the window over
//              the window) against offered_rows_per_s shows whether the chain keeps up.
//   no log:    the real-time streams without a log, for comparison.
// Every log file is removed when its figures are taken.
#include "viewmodel/QuorvelViewModel.h"

#include "BenchDependencies.h"

#include "MinimalLogger.h"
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
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quorvel;
constexpr int scannerCount = 8;
// The fast case's pace: 100,000 readings a second per device. A pace, not an unbounded
// feed: what can queue up when the chain falls behind stays bounded by the window.
constexpr double fastSpeed = 100;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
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
    // speed: frames go out this many times as often as 1,000 Hz asks.
    explicit SimulatorProcess(double speed = 1.0)
    {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
            for (int i = 0; i < scannerCount; ++i) {
                sim::SimConfig config;
                config.family = sim::Family::tm40;
                config.uniqueID[0] = static_cast<std::uint8_t>(0x40 + i);
                config.settings.rateID = 4;  // 1000 Hz
                config.flow.noisePa = 1.0;
                scanners.push_back(
                    std::make_unique<sim::ScannerSimulator>(config, sim::ScannerSimulator::Options{true, speed}));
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
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::vector<std::uint16_t> ports;

private:
    pid_t m_pid = -1;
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
        if (afterColumns)
            ++rows;
        else if (line.rfind("SysTime_ms", 0) == 0)
            afterColumns = true;
    }
    return rows;
}

int environmentInt(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

struct Measured {
    double seconds = 0;
    double cpuSeconds = 0;
    std::uint64_t rows = 0;
    bool failed = false;
};

enum class Mode { log, noLog };

// One application run: eight scanners connected and streaming, then `seconds` of logging
// (or of streaming alone), then an orderly stop and shutdown.
Measured runApplication(benchmark::State& state, const SimulatorProcess& simulators, const std::filesystem::path& dir,
                        int seconds, Mode mode)
{
    Measured m;
    application();
    Dependencies deps = quietBenchDependencies(dir);
    deps.timing.discoveryInterval = std::chrono::hours(1);
    deps.timing.dfuScanInterval = std::chrono::hours(1);
    deps.discovery = std::make_shared<SerialDeviceDiscoveryService>(dir / "no-sys", "/nonexistent");
    auto vm = std::make_unique<QuorvelViewModel>(deps);
    const auto shutDown = [&] {
        bool down = false;
        [](std::unique_ptr<QuorvelViewModel>& vm, bool& down) -> QCoro::Task<> {
            co_await vm->shutdown();
            down = true;
        }(vm, down);
        spinUntil([&] { return down; }, 10000);
        vm.reset();
    };
    for (int slot = 0; slot < scannerCount; ++slot) {
        vm->addManualTcpScanner();
        vm->connectTcp(slot, "127.0.0.1", simulators.ports[static_cast<std::size_t>(slot)], 1);
    }
    const bool connected = spinUntil(
        [&] {
            for (int slot = 0; slot < scannerCount; ++slot)
                if (!vm->session(slot)->isTcpConnected || !vm->session(slot)->latestDeviceStatus) return false;
            return true;
        },
        10000);
    vm->start();
    for (int slot = 0; slot < scannerCount; ++slot) {
        vm->setSelectedScannerSlotID(slot);
        vm->startTcpStream();
    }
    vm->setLogFolderPath(QString::fromStdString((dir / "logs").string()));
    const bool log = mode != Mode::noLog;
    if (!connected || !spinUntil([&] { return vm->canStartLogging(); }, 10000)) {
        state.SkipWithError("the scanners did not connect and stream");
        m.failed = true;
    } else if (log) {
        vm->startLogging();
        if (!spinUntil([&] { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }, 10000)) {
            state.SkipWithError("logging did not start");
            m.failed = true;
        }
    }
    if (m.failed) {
        shutDown();
        return m;
    }
    const std::filesystem::path file = log ? dir / "logs" / vm->logFileName().toStdString() : std::filesystem::path();

    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(std::chrono::seconds(seconds), &loop, &QEventLoop::quit);
    loop.exec();
    m.seconds = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
    m.cpuSeconds = processCpuSeconds() - cpuBefore;
    // The rows the file holds at the end of the window: the stop's drain comes after it.
    if (log) m.rows = dataRows(file);
    vm->requestStopLogging();
    spinUntil([&] { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }, 60000);
    shutDown();
    if (log) std::filesystem::remove(file);
    return m;
}

Measured runMinimal(benchmark::State& state, const SimulatorProcess& simulators, const std::filesystem::path& dir,
                    int seconds)
{
    Measured m;
    const auto file = dir / "minimal.csv";
    bench::MinimalLogger logger(simulators.ports, file);
    if (!logger.ok()) {
        state.SkipWithError("the minimal logger did not connect");
        m.failed = true;
        return m;
    }
    // Let the streams start, as the application's window starts only once it logs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t rowsBefore = logger.rows();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    m.seconds = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
    m.cpuSeconds = processCpuSeconds() - cpuBefore;
    m.rows = logger.rows() - rowsBefore;
    logger.stop();
    std::filesystem::remove(file);
    return m;
}

std::filesystem::path benchFolder()
{
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel-log-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

void setRateCounters(benchmark::State& state, const Measured& m, const char* prefix = "")
{
    const std::string p(prefix);
    state.counters[p + "process_cpu_pct_of_core"] = 100.0 * m.cpuSeconds / m.seconds;
    state.counters[p + "rows_per_s"] = static_cast<double>(m.rows) / m.seconds;
}

void BM_LogEightScanners_RealTime(benchmark::State& state)
{
    // The child is forked before this process starts any thread of its own.
    SimulatorProcess simulators;
    if (simulators.ports.size() != scannerCount) {
        state.SkipWithError("the simulators did not start");
        return;
    }
    const int seconds = environmentInt("QUORVEL_BENCH_SECONDS", 30);
    const int rounds = std::max(1, environmentInt("QUORVEL_BENCH_ROUNDS", 2));
    const auto dir = benchFolder();
    for (auto _ : state) {
        Measured app, minimal;
        for (int round = 0; round < rounds; ++round) {
            const Measured a = runApplication(state, simulators, dir, seconds, Mode::log);
            if (a.failed) break;
            const Measured b = runMinimal(state, simulators, dir, seconds);
            if (b.failed) break;
            app.seconds += a.seconds;
            app.cpuSeconds += a.cpuSeconds;
            app.rows += a.rows;
            minimal.seconds += b.seconds;
            minimal.cpuSeconds += b.cpuSeconds;
            minimal.rows += b.rows;
        }
        if (app.seconds <= 0 || minimal.seconds <= 0) break;
        setRateCounters(state, app);
        setRateCounters(state, minimal, "minimal_");
        state.counters["vs_minimal"] = (app.cpuSeconds / app.seconds) / (minimal.cpuSeconds / minimal.seconds);
    }
    std::filesystem::remove_all(dir);
}

void BM_LogEightScanners_Fast(benchmark::State& state)
{
    SimulatorProcess simulators(fastSpeed);
    if (simulators.ports.size() != scannerCount) {
        state.SkipWithError("the simulators did not start");
        return;
    }
    const auto dir = benchFolder();
    for (auto _ : state) {
        const Measured m = runApplication(state, simulators, dir,
                                          std::min(10, environmentInt("QUORVEL_BENCH_SECONDS", 10)), Mode::log);
        if (m.failed) break;
        setRateCounters(state, m);
        state.counters["offered_rows_per_s"] = 1000.0 * fastSpeed;
    }
    std::filesystem::remove_all(dir);
}

// The same eight streams without a log: what the rest of the application costs.
void BM_StreamEightScanners_NoLog(benchmark::State& state)
{
    SimulatorProcess simulators;
    if (simulators.ports.size() != scannerCount) {
        state.SkipWithError("the simulators did not start");
        return;
    }
    const auto dir = benchFolder();
    for (auto _ : state) {
        const Measured m =
            runApplication(state, simulators, dir, environmentInt("QUORVEL_BENCH_SECONDS", 30), Mode::noLog);
        if (m.failed) break;
        state.counters["process_cpu_pct_of_core"] = 100.0 * m.cpuSeconds / m.seconds;
    }
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_LogEightScanners_RealTime)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LogEightScanners_Fast)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamEightScanners_NoLog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
