// Shared pieces of the window and application tests: a fake USB bus whose ttys are
// scanner-sim's pseudo-terminals and the one private world with that bus (settings file,
// calibration folder, recorded console and alerts, no network).
#pragma once

#include "../../viewmodel/ViewModelTestSupport.h"
#include "support/Await.h"
#include "support/FakeUsbBus.h"
#include "support/WidgetApplication.h"

#include "ScannerSimulator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPaintDeviceWindow>
#include <QPaintEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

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
#include <vector>

namespace quorvel::testing {

namespace fs = std::filesystem;

inline sim::SimConfig simConfig(sim::Family family, std::uint8_t idByte)
{
    sim::SimConfig config;
    config.family = family;
    config.uniqueID[0] = idByte;
    config.model = family == sim::Family::tm50 ? 0 : 1;
    return config;
}

// The one private world with a fake USB bus, whose ttys are opened without modem lines,
// and dfu-util's endpoint on the same closed loopback port as the catalogue.
struct WindowWorld : TestWorld {
    FakeUsbBus bus{dir.path()};

    Dependencies dependencies() const
    {
        Dependencies deps = TestWorld::dependencies();
        deps.discovery = bus.discovery();
        auto serial = std::make_shared<SerialClientFactory>();
        serial->options.controlsDTR = false;  // a pseudo-terminal has no modem lines
        deps.serialClients = serial;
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

// <build>/screenshots, where the window tests leave their pictures for a look by eye.
inline fs::path screenshotFolder()
{
    const fs::path folder = fs::path(QUORVEL_BINARY_DIR) / "screenshots";
    fs::create_directories(folder);
    return folder;
}

// Lets a shown window take in what was asked of it (a resize, a raise, a change of what it
// shows): the window system's answers delivered, then its widgets in the same places over
// two turns of the event loop in a row. False only when that took the hang guard's limit.
inline bool settleWindow(QWidget& window)
{
    QGuiApplication::sync();
    const auto places = [&window] {
        std::vector<QRect> at;
        for (const QWidget* widget : window.findChildren<QWidget*>())
            at.push_back(widget->isVisible() ? QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()) : QRect());
        return at;
    };
    std::vector<QRect> before = places();
    int stillTurns = 0;
    return spinUntil([&] {
        deliverPosted();
        std::vector<QRect> now = places();
        stillTurns = now == before ? stillTurns + 1 : 0;
        before = std::move(now);
        return stillTurns >= 2;
    });
}

// Resizes a shown window (to no less than its minimum size, as Qt does) and lets it settle;
// false only when that took the hang guard's limit.
inline bool resizeAndSettle(QWidget& window, QSize size)
{
    window.resize(size);
    const QSize expected = size.expandedTo(window.minimumSize()).boundedTo(window.maximumSize());
    return spinUntil([&] { return window.size() == expected; }) && settleWindow(window);
}

// Paints a shown window anew on the display, its widgets and each GL surface in it, after
// the display has taken in whatever was asked of it before (a raise, say, whose exposed
// parts the window system has not yet had repainted): what the display shows next is this.
inline void repaintOnDisplay(QWidget& window)
{
    QGuiApplication::sync();
    window.repaint();
    const QWindow* top = window.windowHandle();
    for (QWindow* surface : QGuiApplication::allWindows()) {
        auto* painted = qobject_cast<QPaintDeviceWindow*>(surface);
        if (!painted || !painted->isExposed()) continue;
        const QWindow* above = painted;
        while (above && above != top)
            above = above->parent();
        if (!above) continue;
        // Drawn and handed to the display before the event returns.
        QPaintEvent paint(QRect(QPoint(0, 0), painted->size()));
        QCoreApplication::sendEvent(painted, &paint);
    }
    QGuiApplication::sync();
}

// Saves a shown window as the display shows it, as <build>/screenshots/<name>, once it has
// settled and been painted anew: the chart is a GL window of its own, which a grab of the
// widgets leaves out.
inline void saveScreenshot(QWidget& window, const std::string& name)
{
    ASSERT_TRUE(settleWindow(window));
    repaintOnDisplay(window);
    const fs::path folder = screenshotFolder();
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString::fromStdString((folder / name).string())));
}

// Shown and not hidden by any of its parents.
inline bool isShown(const QWidget* widget)
{
    return widget && widget->isVisibleTo(widget->window());
}

}  // namespace quorvel::testing
