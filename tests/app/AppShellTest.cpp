// The application shell without a view model: the delegate's one quit, windows opened by
// id, the File menu, terminating signals and the testing environment variable.
#include "../windows/main/MainWindowTestSupport.h"

#include "app/ApplicationDelegate.h"
#include "app/TerminationSignals.h"
#include "app/TestEnvironment.h"
#include "app/WindowManager.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QSignalSpy>

#include <QCoro/QCoroTimer>

#include <csignal>

namespace quorvel {
namespace {

using testing::await;
using testing::spinUntil;

// A shutdown that ends when the test says so, counting how often it was started.
struct ControlledShutdown {
    // Counts runs of the handler's task body; after two quit requests the test expects 1, showing
    // that the delegate starts one shutdown per quit.
    int started = 0;
    // The running task polls this every 2 ms, so the shutdown stays pending until the test sets
    // it, and the test can look at the delegate mid-quit.
    bool release = false;
    ApplicationDelegate::ShutdownHandler handler()
    {
        // The coroutine captures this, so the ControlledShutdown must outlive every task it
        // starts; both users keep it on the test's stack for the whole test.
        return [this]() -> QCoro::Task<> {
            ++started;
            // This first sleep makes the task suspend at least once even when release is already
            // true.
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            while (!release)
                co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        };
    }
};

TEST(ApplicationDelegateTest, WithoutAHandlerTerminatesAtOnce)
{
    int terminations = 0;
    // No shutdown handler is set, so the test expects the termination callback to have run by the
    // time requestTermination returns, and a second request to add nothing.
    ApplicationDelegate delegate([&] { ++terminations; });
    delegate.requestTermination();
    EXPECT_EQ(terminations, 1);
    delegate.requestTermination();
    EXPECT_EQ(terminations, 1);
}

TEST(ApplicationDelegateTest, EveryRequestAwaitsOneShutdownAndTerminatesAfterIt)
{
    int terminations = 0;
    ControlledShutdown shutdown;
    ControlledShutdown replaced;
    ApplicationDelegate delegate([&] { ++terminations; });
    delegate.setShutdownHandler(replaced.handler());
    // Only the last handler set is expected to run: replaced.started stays 0.
    delegate.setShutdownHandler(shutdown.handler());  // the newest handler is the one run
    delegate.requestTermination();
    delegate.requestTermination();  // e.g. File > Quit while the last window closes
    // The predicate never holds, so this just spins the event loop for 50 ms to let the shutdown
    // coroutine start; the result is ignored.
    spinUntil([&] { return false; }, 50);
    EXPECT_EQ(shutdown.started, 1);
    EXPECT_EQ(replaced.started, 0);
    // No termination yet, because the shutdown task is still looping while release is false.
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(delegate.isTerminating());
    // Replacing the handler while a quit runs neither frees nor restarts the running one.
    delegate.setShutdownHandler({});
    // The running task's loop ends at its next 2 ms check, after which the delegate is expected to
    // terminate.
    shutdown.release = true;
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
    // A further 20 ms spin checks that no late second shutdown or termination follows the first.
    spinUntil([&] { return false; }, 20);
    EXPECT_EQ(shutdown.started, 1);
    EXPECT_EQ(terminations, 1);
}

class WindowManagerTest : public ::testing::Test {
protected:
    WindowManagerTest()
        : windows([this](QMainWindow& window) {
              ++menusMade;
              window.menuBar()->addMenu(QStringLiteral("File"));
          })
    {
        windows.registerWindow(WindowId::main, [this](const WindowContext&) {
            ++made;
            // The factory's call count, kept in made, shows whether open reuses the window or
            // builds new content.
            auto* content = new QLabel(QStringLiteral("main"));
            content->setMinimumSize(1250, 800);
            return content;
        });
        windows.registerWindow(WindowId::settings, [](const WindowContext&) {
            auto* content = new QLabel(QStringLiteral("settings"));
            content->setMinimumSize(300, 150);
            // The maximum of 400 by 200 is what bounds the settings window, whose scene follows
            // its content; the resize test relies on it.
            content->setMaximumSize(400, 200);
            return content;
        });
    }
    int made = 0;
    int menusMade = 0;
    // Declared after made and menusMade, so those counters are initialised before this member is
    // constructed and before its factories can touch them.
    WindowManager windows;
};

TEST_F(WindowManagerTest, OpeningAnOpenWindowRaisesTheSameWindow)
{
    windows.open(WindowId::main);
    QMainWindow* first = windows.window(WindowId::main);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Quorvel"));
    EXPECT_EQ(first->size(), QSize(1500, 900));
    // close only hides the window; the manager keeps it, so the next open shows the same object.
    first->close();
    EXPECT_FALSE(first->isVisible());
    windows.open(WindowId::main);
    EXPECT_EQ(windows.window(WindowId::main), first);  // kept, not rebuilt
    EXPECT_EQ(made, 1);
    EXPECT_EQ(menusMade, 1);
    EXPECT_TRUE(first->isVisible());

    // A window whose content is not built yet opens nothing.
    windows.open(WindowId::firmwareUpdate);
    EXPECT_EQ(windows.window(WindowId::firmwareUpdate), nullptr);
    EXPECT_FALSE(windows.isRegistered(WindowId::firmwareUpdate));
}

TEST_F(WindowManagerTest, ScenesHaveTheirSizesAndAWindowFollowingItsContentStaysInsideIt)
{
    struct Scene {
        QString id;
        QString title;
        QSize size;
        WindowManager::Resizing resizing;
    };
    using R = WindowManager::Resizing;
    // Each row pairs an id with the title, default size and resizing mode that the static sceneFor
    // is expected to return; no window needs to be open.
    for (const Scene& s : {Scene{WindowId::main, "Quorvel", {1500, 900}, R::free},
                           Scene{WindowId::configureDevice, "Configure Device", {520, 700}, R::followsContent},
                           Scene{WindowId::firmwareUpdate, "Firmware Updater", {620, 620}, R::followsContent},
                           Scene{WindowId::calibrationLibrary, "Calibration Library", {900, 760}, R::free},
                           Scene{WindowId::settings, "Application Settings", {360, 180}, R::followsContent}}) {
        const WindowManager::Scene scene = WindowManager::sceneFor(s.id);
        EXPECT_EQ(scene.title, s.title);
        EXPECT_EQ(scene.defaultSize, s.size);
        EXPECT_EQ(scene.resizing, s.resizing);
    }
    windows.open(WindowId::settings);
    QMainWindow* settings = windows.window(WindowId::settings);
    ASSERT_TRUE(settings);
    // Asking for 2000 by 2000 checks that the window is held within its content's maximum size.
    settings->resize(2000, 2000);
    EXPECT_LE(settings->width(), settings->maximumWidth());
    EXPECT_LT(settings->maximumHeight(), 2000);
}

TEST_F(WindowManagerTest, ClosingTheLastVisibleWindowAnnouncesItOnce)
{
    QSignalSpy lastClosed(&windows, &WindowManager::lastWindowClosed);
    windows.open(WindowId::main);
    windows.open(WindowId::settings);
    windows.window(WindowId::main)->close();
    // The predicate never holds, so this waits 20 ms for a queued emission to show up before
    // checking that none came.
    spinUntil([&] { return false; }, 20);
    EXPECT_EQ(lastClosed.count(), 0);  // the settings window keeps the application alive
    windows.window(WindowId::settings)->close();
    ASSERT_TRUE(spinUntil([&] { return lastClosed.count() == 1; }));
    // After the first emission, a further spin checks that no duplicate announcement follows.
    spinUntil([&] { return false; }, 20);
    EXPECT_EQ(lastClosed.count(), 1);
}

TEST(TerminationSignalsTest, TerminatingSignalsArriveOnTheEventLoopAndFileSizeLimitsAreIgnored)
{
    TerminationSignals termination;
    QSignalSpy requested(&termination, &TerminationSignals::terminationRequested);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        const int before = static_cast<int>(requested.count());
        // raise delivers the signal to this process; the spin then waits for the Qt signal, which
        // is expected to come through the event loop rather than at once.
        ASSERT_EQ(::raise(number), 0);
        ASSERT_TRUE(spinUntil([&] { return requested.count() == before + 1; })) << number;
        // The Qt signal's first argument carries the raised signal's number.
        EXPECT_EQ(requested.constLast().at(0).toInt(), number);
    }
    struct sigaction current {};
    // A null new action makes sigaction only read the current disposition of SIGXFSZ.
    ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(TestEnvironmentTest, OnlyTheTestingVariableRedirectsDiscoveryAndKeepsUpdatesOffTheNetwork)
{
    // An empty QProcessEnvironment means no variables are set, giving the production endpoint
    // reached through the environment's proxy.
    const Dependencies plain = dependenciesFromEnvironment(QProcessEnvironment());
    EXPECT_EQ(plain.catalogueEndpoint.host, CatalogueEndpoint::production().host);
    EXPECT_TRUE(plain.catalogueEndpoint.throughEnvironmentProxy);
    EXPECT_TRUE(plain.serialClients->options.controlsDTR);

    QProcessEnvironment environment;
    // Setting only the test USB root variable moves both the catalogue endpoint and the DFU
    // endpoint to 127.0.0.1.
    environment.insert(QString::fromLatin1(testUsbRootVariable), QStringLiteral("/tmp/quorvel-fake-bus"));
    const Dependencies fake = dependenciesFromEnvironment(environment);
    EXPECT_EQ(fake.catalogueEndpoint.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(fake.dfuSettings.endpoint.host, QStringLiteral("127.0.0.1"));
    // A proxy would take the requests off the machine.
    EXPECT_FALSE(fake.catalogueEndpoint.throughEnvironmentProxy);
    EXPECT_FALSE(fake.dfuSettings.endpoint.throughEnvironmentProxy);
    EXPECT_FALSE(fake.serialClients->options.controlsDTR);
    // The dfu-util candidate is looked up only under the fake root:
    // /tmp/quorvel-fake-bus/dfu-util.
    EXPECT_EQ(fake.dfuSettings.executableCandidates, QStringList{QStringLiteral("/tmp/quorvel-fake-bus/dfu-util")});
}

}  // namespace
}  // namespace quorvel
