// Start-up and idle memory of the application beside a minimal Qt Widgets window, measured
// in the same run: each round starts both as fresh processes, one after the other, and
// takes the time from starting the process to its window being shown, and its resident
// memory after two idle seconds. The application starts as a user first sees it: no
// scanner, nothing streaming (a fake, empty USB bus keeps discovery and the update checks
// off the real machine and the network).
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bench/app/bench_app_startup [rounds]
//
// The minimal window is startup_minimal_window, a program of its own beside this one, so
// that it loads Qt Widgets and nothing else.
#include "app/QuorvelApplication.h"
#include "app/TestEnvironment.h"
#include "app/WindowManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <unistd.h>

namespace {

double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

bool softwareGlLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("_dri.so");
}

void idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Child side: waits until `window` is on screen, says so at once, idles, reports memory.
int reportWhenShown(const std::function<QWidget*()>& window)
{
    QElapsedTimer waited;
    waited.start();
    while (true) {
        QWidget* w = window();
        if (w && w->windowHandle() && w->windowHandle()->isExposed()) break;
        if (waited.elapsed() > 30000) return 1;
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    std::printf("shown\n");
    std::fflush(stdout);
    idle(2000);
    std::printf("%.1f %d\n", residentMiB(), softwareGlLoaded() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

int runApplication(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QTemporaryDir dir;
    const QString root = dir.path();
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toLocal8Bit());
    QProcessEnvironment environment;
    environment.insert(QString::fromLatin1(quorvel::testUsbRootVariable), root);
    quorvel::QuorvelApplication::Options options;
    options.dependencies = [environment] { return quorvel::dependenciesFromEnvironment(environment); };
    options.terminate = [] {};
    quorvel::QuorvelApplication app(options);
    app.launch();
    const int result = reportWhenShown([&app]() -> QWidget* { return app.windows().window(quorvel::WindowId::main); });
    std::_Exit(result);  // the figures are out; no orderly shutdown to wait for
}

struct Sample {
    double startMs = 0;
    double residentMiB = 0;
    bool gl = false;
};

bool measure(const QString& program, const QStringList& arguments, Sample& out)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(program, arguments);
    // The application's console log comes on the same channel: skip to our lines.
    const auto nextLine = [&child](QByteArray& line) {
        while (!child.canReadLine())
            if (!child.waitForReadyRead(30000)) return false;
        line = child.readLine().trimmed();
        return true;
    };
    QByteArray line;
    do {
        if (!nextLine(line)) return false;
    } while (line != "shown");
    out.startMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    int gl = 0;
    do {
        if (!nextLine(line)) return false;
    } while (std::sscanf(line.constData(), "%lf %d", &out.residentMiB, &gl) != 2);
    out.gl = gl != 0;
    child.waitForFinished(30000);
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--application") == 0) return runApplication(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::printf("bench_app_startup needs a display: xvfb-run -a -s \"-screen 0 1920x1200x24\" %s\n", argv[0]);
        return 0;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const QString self = QString::fromLocal8Bit(argv[0]);
    const QString minimalWindow = QFileInfo(self).dir().filePath(QStringLiteral("startup_minimal_window"));
    std::vector<double> appMs, minimalMs, appMiB, minimalMiB, timeRatio, memoryRatio;
    bool appGl = false;
    std::printf("round  application: ms to window  MiB idle | minimal Qt window: ms  MiB\n");
    for (int round = 1; round <= rounds; ++round) {
        Sample app, minimal;
        // Alternating which goes first keeps a warming cache from favouring one.
        const bool appFirst = round % 2 == 1;
        for (int turn = 0; turn < 2; ++turn) {
            const bool isApp = (turn == 0) == appFirst;
            const bool ok =
                isApp ? measure(self, {QStringLiteral("--application")}, app) : measure(minimalWindow, {}, minimal);
            if (!ok) {
                std::printf("a child did not report\n");
                return 1;
            }
        }
        appGl = appGl || app.gl;
        std::printf("%5d  %22.1f  %8.1f | %21.1f  %4.1f\n", round, app.startMs, app.residentMiB, minimal.startMs,
                    minimal.residentMiB);
        appMs.push_back(app.startMs);
        minimalMs.push_back(minimal.startMs);
        appMiB.push_back(app.residentMiB);
        minimalMiB.push_back(minimal.residentMiB);
        timeRatio.push_back(app.startMs / minimal.startMs);
        memoryRatio.push_back(app.residentMiB / minimal.residentMiB);
    }
    std::printf("\nmedian: application %.1f ms to its window, %.1f MiB idle; minimal window %.1f ms, %.1f MiB\n",
                median(appMs), median(appMiB), median(minimalMs), median(minimalMiB));
    std::printf("application / minimal: start-up %.2f, idle memory %.2f (medians of the rounds' ratios)\n",
                median(timeRatio), median(memoryRatio));
    std::printf("software GL stack loaded at idle: %s\n", appGl ? "yes" : "no");
    return 0;
}
