// USB discovery and the DFU scan, the two once-a-second scans of the view model.
//
// BM_DiscoveryScan: one scan over a sysfs tree of 64 ttys, 8 of them scanners (the rest
// other USB serial adapters and on-board ports), wall time per scan.
// BM_MainThreadShare: the real model started with no scanner present: discovery over 56
// non-scanner ttys and the DFU scan (dfu-util, when installed, else nothing to run) every
// second. Reports the main thread's CPU time over the wall time, and the CPU time the
// dfu-util children used (QUORVEL_BENCH_SECONDS, 10 s unless set;
// QUORVEL_BENCH_NO_DFU_UTIL=1 runs without dfu-util).
#include "viewmodel/QuorvelViewModel.h"

#include "BenchDependencies.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "bench_viewmodel_discovery";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// A sysfs tree as the kernel lays it out for USB CDC-ACM and serial adapters: each tty's
// device link points into the USB interface, whose parent carries the IDs.
class SysfsTree {
public:
    explicit SysfsTree(const std::string& name)
        : m_base(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
    {
        fs::create_directories(m_base / "sys" / "class" / "tty");
    }
    ~SysfsTree() { fs::remove_all(m_base); }

    void addUsbTty(const std::string& tty, const std::string& vendor, const std::string& product,
                   const std::string& serial)
    {
        const fs::path usb = m_base / "sys" / "devices" / "pci0000:00" / "usb1" / ("1-" + tty);
        const fs::path interface = usb / ("1-" + tty + ":1.0");
        fs::create_directories(interface / "tty" / tty);
        std::ofstream(usb / "idVendor") << vendor << "\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        std::ofstream(usb / "serial") << serial << "\n";
        link(tty, interface);
    }
    void addPlatformTty(const std::string& tty)
    {
        const fs::path device = m_base / "sys" / "devices" / "platform" / "serial8250" / "tty" / tty;
        fs::create_directories(device);
        link(tty, device);
    }
    std::shared_ptr<SerialDeviceDiscoveryService> discovery() const
    {
        return std::make_shared<SerialDeviceDiscoveryService>(m_base / "sys", (m_base / "dev").string());
    }
    const fs::path& base() const { return m_base; }

private:
    void link(const std::string& tty, const fs::path& target)
    {
        const fs::path entry = m_base / "sys" / "class" / "tty" / tty;
        fs::create_directories(entry);
        fs::create_directory_symlink(fs::relative(target, entry), entry / "device");
    }
    fs::path m_base;
};

// 64 ttys: `scanners` TM-40/TM-50 ports, other USB serial adapters, and on-board ports.
void fill(SysfsTree& tree, int scanners)
{
    int count = 0;
    for (int i = 0; i < scanners; ++i, ++count)
        tree.addUsbTty("ttyACM" + std::to_string(i), "1915", i % 2 ? "1999" : "1998", "SN" + std::to_string(i));
    for (int i = 0; i < 24; ++i, ++count)
        tree.addUsbTty("ttyUSB" + std::to_string(i), "0403", "6001", "FT" + std::to_string(i));
    for (int i = scanners; count < 40; ++i, ++count)
        tree.addUsbTty("ttyACM" + std::to_string(i), "2341", "0043", "AR" + std::to_string(i));
    for (int i = 0; count < 64; ++i, ++count)
        tree.addPlatformTty("ttyS" + std::to_string(i));
}

void BM_DiscoveryScan(benchmark::State& state)
{
    SysfsTree tree("quorvel-discovery-bench");
    fill(tree, 8);
    const auto discovery = tree.discovery();
    std::size_t found = 0;
    for (auto _ : state) {
        const auto devices = discovery->scan(usbScannerProfiles);
        found = devices.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["scanners"] = static_cast<double>(found);
}
BENCHMARK(BM_DiscoveryScan)->Unit(benchmark::kMicrosecond);

void BM_MainThreadShare(benchmark::State& state)
{
    application();
    const int seconds = qEnvironmentVariableIntValue("QUORVEL_BENCH_SECONDS") > 0
                            ? qEnvironmentVariableIntValue("QUORVEL_BENCH_SECONDS")
                            : 10;
    SysfsTree tree("quorvel-discovery-share");
    fill(tree, 0);
    for (auto _ : state) {
        Dependencies deps = quietBenchDependencies(tree.base());
        deps.discovery = tree.discovery();
        // Only the two scans are measured: the 60 Hz flush has a benchmark of its own.
        deps.timing.userInterfaceFlushInterval = std::chrono::hours(1);
        // QUORVEL_BENCH_NO_DFU_UTIL=1 leaves dfu-util out, to tell its cost from discovery's.
        const bool haveDfuUtil = QFileInfo(QStringLiteral("/usr/bin/dfu-util")).isExecutable() &&
                                 qEnvironmentVariableIntValue("QUORVEL_BENCH_NO_DFU_UTIL") == 0;
        deps.dfuSettings.executableCandidates = {haveDfuUtil ? QStringLiteral("/usr/bin/dfu-util")
                                                             : QString::fromStdString((tree.base() / "none").string())};
        QuorvelViewModel vm(deps);
        int dfuScans = 0;
        QObject::connect(&vm, &QuorvelViewModel::dfuDevicesChanged, &vm, [&dfuScans] { ++dfuScans; });

        const double children = childrenCpuSeconds();
        const double cpu = threadCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        vm.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double mainCpu = threadCpuSeconds() - cpu;
        const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
        state.SetIterationTime(elapsed);
        state.counters["main_thread_share_pct"] = 100.0 * mainCpu / elapsed;
        state.counters["dfu_util_cpu_pct"] = 100.0 * (childrenCpuSeconds() - children) / elapsed;
        state.counters["dfu_scans"] = dfuScans;
        state.counters["dfu_util_present"] = haveDfuUtil ? 1 : 0;
        bool done = false;
        [](QuorvelViewModel& model, bool& finished) -> QCoro::Task<> {
            co_await model.shutdown();
            finished = true;
        }(vm, done);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}
BENCHMARK(BM_MainThreadShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
