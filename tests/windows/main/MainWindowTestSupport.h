// Shared pieces of the window and application tests: the widget application, an event-loop
// spinner, a fake USB bus whose ttys are scanner-sim's pseudo-terminals, and a private world
// (settings file, calibration folder, recorded console and alerts, no network).
#pragma once

#include "../../viewmodel/ViewModelTestSupport.h"

#include "ScannerSimulator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::testing {

namespace fs = std::filesystem;

// The test binary's main (TestMain.cpp) makes the application on its stack: a widget
// application must be gone before the process's static objects are.
inline QApplication& guiApplication()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Runs the event loop until `done` holds or the deadline passes; true when it held.
inline bool spin(const std::function<bool()>& done, int timeoutMs = 10000)
{
    guiApplication();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs a task to its end on the event loop.
inline bool finish(QCoro::Task<> task, int timeoutMs = 15000)
{
    bool done = false;
    [](QCoro::Task<> task, bool& done) -> QCoro::Task<> {
        co_await task;
        done = true;
    }(std::move(task), done);
    return spin([&] { return done; }, timeoutMs);
}

// A sysfs tree with CDC-ACM ttys whose device entries link to simulators' pseudo-terminals.
class FakeUsbBus {
public:
    explicit FakeUsbBus(const fs::path& base) : root(base / "sys"), devices(base / "dev")
    {
        fs::create_directories(root / "class" / "tty");
        fs::create_directories(devices);
    }
    void plug(const std::string& tty, sim::Family family, const std::string& serial, const std::string& ptyPath)
    {
        const fs::path usb = root / "devices" / "usb1" / ("1-" + tty);
        const fs::path interface = usb / ("1-" + tty + ":1.0");
        fs::create_directories(interface / "tty" / tty);
        std::ofstream(usb / "idVendor") << "1915\n";
        std::ofstream(usb / "idProduct") << (family == sim::Family::tm50 ? "1999" : "1998") << "\n";
        std::ofstream(usb / "serial") << serial << "\n";
        const fs::path link = root / "class" / "tty" / tty;
        fs::create_directories(link);
        fs::create_directory_symlink(fs::relative(interface, link), link / "device");
        fs::create_symlink(ptyPath, devices / tty);
    }
    std::shared_ptr<SerialDeviceDiscoveryService> discovery() const
    {
        return std::make_shared<SerialDeviceDiscoveryService>(root, devices.string());
    }

    fs::path root;
    fs::path devices;
};

inline sim::SimConfig simConfig(sim::Family family, std::uint8_t idByte)
{
    sim::SimConfig config;
    config.family = family;
    config.uniqueID[0] = idByte;
    config.model = family == sim::Family::tm50 ? 0 : 1;
    return config;
}

// One private world: the view model's files in a temporary folder, nothing off the machine.
struct WindowWorld {
    TempDir dir;
    std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    FakeUsbBus bus{dir.path()};

    Dependencies dependencies() const
    {
        guiApplication();
        Dependencies deps;
        deps.settingsFile = QString::fromStdString((dir.path() / "settings.ini").string());
        deps.calibrationFolder = dir.path() / "calibrations";
        deps.console = console;
        deps.alerts = alerts;
        deps.dfuSettings.executableCandidates = {QString::fromStdString((dir.path() / "no-dfu-util").string())};
        deps.discovery = bus.discovery();
        auto serial = std::make_shared<SerialClientFactory>();
        serial->options.controlsDTR = false;  // a pseudo-terminal has no modem lines
        deps.serialClients = serial;
        deps.catalogueEndpoint.host = QStringLiteral("127.0.0.1");
        deps.catalogueEndpoint.port = 9;
        deps.dfuSettings.endpoint = deps.catalogueEndpoint;
        return deps;
    }
};

template <typename W>
W* child(const QWidget& parent, const char* objectName)
{
    W* widget = parent.findChild<W*>(QString::fromLatin1(objectName));
    if (!widget) ADD_FAILURE() << "no widget named " << objectName;
    return widget;
}

// A loopback port nothing listens on: bound once by the system's choice, then let go.
inline std::uint16_t closedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Shown and not hidden by any of its parents.
inline bool isShown(const QWidget* widget)
{
    return widget && widget->isVisibleTo(widget->window());
}

}  // namespace quorvel::testing
