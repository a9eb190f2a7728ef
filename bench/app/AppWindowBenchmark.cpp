// The application as a user runs it, for a long stretch: eight scanner-sim processes at
// 1,000 Hz on pseudo-terminals behind a fake USB bus, all streaming and logged to CSV, the
// main window showing the raw chart (software GL under Xvfb). Reports this process's share
// of one core (its own threads, GL included; the simulators are other processes) with the
// chart drawn and with the chart paused, and its resident memory at 1 and 10 minutes.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bench/app/bench_app_window [minutes] [paused-minutes]
#include "app/QuorvelApplication.h"
#include "app/TestEnvironment.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/main/DataPane.h"
#include "windows/main/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using quorvel::QuorvelViewModel;

// RUSAGE_SELF counts user and system time of this process's own threads only, so the simulator
// child processes are left out of the share.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Adding the two microsecond parts can pass one million, and dividing the sum by 1e6 carries
    // that into whole seconds.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The second field of statm is the resident size in pages, so 25,600 pages of 4,096 bytes read as
// 100 MiB.
double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs the event loop, sleeping while nothing happens, as the application's own loop does.
void spinFor(double seconds)
{
    QEventLoop loop;
    // The quit timer is cast to whole milliseconds, and exec blocks in the loop until it fires.
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// done is checked before the timeout, so a condition that holds at the first check returns true
// even with a zero timeout. Events are handled for at most 20 ms per turn between checks.
bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Plugs one simulator's pseudo-terminal into the fake bus as ttyACM<n>.
void plug(const QString& root, int n, const QString& pty)
{
    // A sysfs-like tree is built under root: a USB device folder with its id files, an interface
    // folder holding tty/ttyACMn, a class/tty entry whose device link points back at the
    // interface, and dev/ttyACMn linked to the pseudo-terminal.
    const QString tty = QStringLiteral("ttyACM%1").arg(n);
    const QString usb = root + QStringLiteral("/sys/devices/usb1/1-") + tty;
    const QString interface = usb + QStringLiteral("/1-") + tty + QStringLiteral(":1.0");
    QDir().mkpath(interface + QStringLiteral("/tty/") + tty);
    QDir().mkpath(root + QStringLiteral("/sys/class/tty/") + tty);
    QDir().mkpath(root + QStringLiteral("/dev"));
    std::ofstream(usb.toStdString() + "/idVendor") << "1915\n";
    std::ofstream(usb.toStdString() + "/idProduct") << "1998\n";
    std::ofstream(usb.toStdString() + "/serial") << "BENCH" << n << "\n";
    // The link sits in sys/class/tty/ttyACMn, so three "../" steps reach sys and then lead into
    // devices/usb1.
    QFile::link(QStringLiteral("../../../devices/usb1/1-") + tty + QStringLiteral("/1-") + tty + QStringLiteral(":1.0"),
                root + QStringLiteral("/sys/class/tty/") + tty + QStringLiteral("/device"));
    QFile::link(pty, root + QStringLiteral("/dev/") + tty);
}

}  // namespace

int main(int argc, char** argv)
{
    // std::stod throws on text that is not a number. A fractional count of minutes is cut to whole
    // minutes by the measuring loop below.
    const double minutes = argc > 1 ? std::stod(argv[1]) : 10.0;
    const double pausedMinutes = argc > 2 ? std::stod(argv[2]) : 2.0;
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral("bench"));
    QApplication::setQuitOnLastWindowClosed(false);
    QTemporaryDir dir;
    const QString root = dir.path();
    // Settings and data go into the temporary folder, so the run starts from empty settings and
    // leaves the user's own untouched.
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toLocal8Bit());

    const QString simPath = QStringLiteral(QUORVEL_SCANNER_SIM);
    std::vector<std::unique_ptr<QProcess>> sims;
    for (int n = 0; n < 8; ++n) {
        auto sim = std::make_unique<QProcess>();
        // The last two digits of each uid are the slot number with a zero pad, which keeps the
        // eight simulators distinct.
        sim->start(simPath,
                   {QStringLiteral("--family"), QStringLiteral("tm40"), QStringLiteral("--rate"), QStringLiteral("4"),
                    QStringLiteral("--uid"), QStringLiteral("0A1B2C3D4E5F6071829300%1").arg(n, 2, 10, QLatin1Char('0')),
                    QStringLiteral("--yaw"), QString::number(3 * n), QStringLiteral("--noise"), QStringLiteral("2")});
        // Both the start and each wait for a full first line have a 5 s limit, and a timeout ends
        // the benchmark with exit code 1.
        bool started = sim->waitForStarted(5000);
        while (started && !sim->canReadLine())
            started = sim->waitForReadyRead(5000);
        if (!started) {
            std::cerr << "scanner-sim did not start\n";
            return 1;
        }
        // The first line names the pseudo-terminal: "pty: /dev/pts/N" or the path alone.
        QString line = QString::fromLocal8Bit(sim->readLine()).trimmed();
        // lastIndexOf returns -1 when the line has no space, so mid(0) keeps the whole path. "pty:
        // /dev/pts/4" becomes "/dev/pts/4".
        line = line.mid(line.lastIndexOf(QLatin1Char(' ')) + 1);
        plug(root, n, line);
        sims.push_back(std::move(sim));
    }

    QProcessEnvironment environment;
    // The only variable given to the application is the fake USB root, and its dependencies are
    // made from it.
    environment.insert(QString::fromLatin1(quorvel::testUsbRootVariable), root);
    quorvel::QuorvelApplication::Options options;
    options.dependencies = [environment] { return quorvel::dependenciesFromEnvironment(environment); };
    options.terminate = [] {};
    quorvel::QuorvelApplication app(options);
    app.launch();
    QuorvelViewModel& vm = *app.viewModelIfMade();
    if (!spinUntil([&] { return vm.sessionCount() == 8; }, 30000)) {
        std::cerr << "only " << vm.sessionCount() << " of 8 scanners connected\n";
        return 1;
    }
    // Selecting a slot is what makes canStartUsbStream and selectedSession refer to that scanner,
    // so each scanner is selected before its stream is started.
    for (int slot = 0; slot < 8; ++slot) {
        vm.setSelectedScannerSlotID(slot);
        spinUntil([&] { return vm.canStartUsbStream(); }, 5000);
        vm.startUsbStream();
        spinUntil([&] { return vm.selectedSession()->isUsbStreaming; }, 5000);
    }
    vm.setSelectedScannerSlotID(0);
    QDir().mkpath(root + QStringLiteral("/logs"));
    vm.setLogFolderPath(root + QStringLiteral("/logs"));
    if (!spinUntil([&] { return vm.canStartLogging(); }, 20000)) {
        std::cerr << "logging cannot start\n";
        return 1;
    }
    vm.startLogging();
    if (!spinUntil([&] { return vm.isLogging(); }, 20000)) {
        std::cerr << "logging did not start\n";
        return 1;
    }
    std::cout << "8 scanners at 1000 Hz streaming and logging; raw chart shown" << std::endl;

    QElapsedTimer wall;
    wall.start();
    double cpuStart = cpuSeconds();
    double rssAt1 = 0;
    // Each minute waits until the total wall time reaches minute × 60 s, so delays do not add up.
    // If 60.3 s have passed at minute 2, it spins 59.7 s. The share is CPU seconds over wall
    // seconds, so several busy threads can push it past 100 %.
    for (int minute = 1; minute <= static_cast<int>(minutes); ++minute) {
        spinFor(60.0 - (wall.elapsed() / 1000.0 - (minute - 1) * 60.0));
        const double rss = residentMiB();
        if (minute == 1) rssAt1 = rss;
        std::cout << "minute " << minute << ": CPU " << 100.0 * (cpuSeconds() - cpuStart) / (wall.elapsed() / 1000.0)
                  << " % of one core so far, RSS " << rss << " MiB" << std::endl;
    }
    const double shownShare = 100.0 * (cpuSeconds() - cpuStart) / (wall.elapsed() / 1000.0);
    const double rssAtEnd = residentMiB();

    // Both the wall clock and the CPU baseline restart after drawing is paused, so the paused
    // share is measured on its own.
    auto* content = qobject_cast<quorvel::MainWindow*>(app.windows().window(quorvel::WindowId::main)->centralWidget());
    content->dataPane()->setRenderingPaused(true);
    wall.restart();
    cpuStart = cpuSeconds();
    spinFor(pausedMinutes * 60.0);
    const double pausedShare = 100.0 * (cpuSeconds() - cpuStart) / (wall.elapsed() / 1000.0);

    std::cout << "\nCPU, chart drawn: " << shownShare << " % of one core (goal <= 40 %)\n"
              << "CPU, chart paused: " << pausedShare << " % of one core\n"
              << "RSS at 1 min: " << rssAt1 << " MiB, at " << minutes << " min: " << rssAtEnd
              << " MiB (goal: within 5 MB)\n"
              << "log: " << vm.logFileName().toStdString() << std::endl;
    bool done = false;
    // vm and done are passed as parameters rather than captured. The lambda object is a temporary
    // that is gone once the call returns, while the coroutine may still be suspended in shutdown.
    [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
        co_await vm.shutdown();
        done = true;
    }(vm, done);
    // The event loop is spun so that shutdown can progress, with a limit of 30 s.
    spinUntil([&] { return done; }, 30000);
    // QProcess::terminate sends SIGTERM to each simulator, and each one gets up to 3 s to exit.
    for (auto& sim : sims) {
        sim->terminate();
        sim->waitForFinished(3000);
    }
    return 0;
}
