// The yardstick of bench_app_startup: a Qt Widgets window and nothing else. Says "shown" as
// soon as the window is on screen, then, after two idle seconds, its resident memory. Not
// named *bench*, so the README's loop over the benchmarks leaves it out.
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <fstream>

#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(1000, 700);
    window.show();
    while (!window.windowHandle() || !window.windowHandle()->isExposed())
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    std::printf("shown\n");
    std::fflush(stdout);
    QEventLoop idle;
    QTimer::singleShot(2000, &idle, &QEventLoop::quit);
    idle.exec();
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    QFile maps(QStringLiteral("/proc/self/maps"));
    const bool gl = maps.open(QIODevice::ReadOnly) && maps.readAll().contains("_dri.so");
    std::printf("%.1f %d\n",
                static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0),
                gl ? 1 : 0);
    return 0;
}
