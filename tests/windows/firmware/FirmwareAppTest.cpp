// The Firmware Updater in the application: File > Firmware Updater... opens it on the
// application's view model and the application's catalogue, and closing it hands the DFU
// prompt back to the runtime. The main window holds the GL chart, so this needs a display
// (xvfb-run).
#include "../../services/ServiceTestSupport.h"
#include "../main/MainWindowTestSupport.h"

#include "app/QuorvelApplication.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/firmware/FirmwareUpdateWindow.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>

namespace quorvel {
namespace {

using testing::spinUntil;

TEST(FirmwareAppTest, FileFirmwareUpdaterOpensTheWindowOnTheApplicationsViewModel)
{
    testing::WindowWorld world;
    test::TestHttpsResponder catalogue;
    catalogue.setRoute(QStringLiteral("/tm40/latest.json"),
                       test::Route::json("{\"Version\":\"1.13\",\"Url\":\"" +
                                         catalogue.urlFor(QStringLiteral("/tm40/fw-1.13.bin")).toUtf8() + "\"}"));
    sim::ScannerSimulator scanner(testing::simConfig(sim::Family::tm40, 0x0A));
    world.bus.plug("ttyACM0", sim::Family::tm40, "TM40SIM", scanner.plugIn());
    int terminations = 0;
    QuorvelApplication::Options options;
    options.dependencies = [&] {
        Dependencies deps = world.dependencies();
        deps.catalogueEndpoint = catalogue.endpoint();
        return deps;
    };
    options.terminate = [&terminations] { ++terminations; };
    QuorvelApplication app(options);
    app.launch();
    QMainWindow* mainWindow = app.windows().window(WindowId::main);
    ASSERT_TRUE(mainWindow);
    ASSERT_TRUE(spinUntil([&] { return app.viewModelIfMade() != nullptr; }));
    QuorvelViewModel& vm = *app.viewModelIfMade();

    auto* action = mainWindow->findChild<QAction*>(QStringLiteral("fileFirmwareUpdaterAction"));
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->isEnabled());
    action->trigger();
    QMainWindow* window = app.windows().window(WindowId::firmwareUpdate);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Firmware Updater"));
    auto* content = qobject_cast<FirmwareUpdateWindow*>(window->centralWidget());
    ASSERT_TRUE(content);
    EXPECT_TRUE(vm.isFirmwareUpdaterWindowOpen());
    // The window reads the application's catalogue, not the published one.
    EXPECT_TRUE(spinUntil([&] { return content->parts().latestVersion->text() == QStringLiteral("V1.13"); }))
        << content->parts().latestVersion->text().toStdString();

    // Closing hides the window and gives the prompt back; the menu item brings back the
    // same window.
    window->close();
    ASSERT_TRUE(spinUntil([&] { return !window->isVisible(); }));
    EXPECT_FALSE(vm.isFirmwareUpdaterWindowOpen());
    action->trigger();
    EXPECT_EQ(app.windows().window(WindowId::firmwareUpdate), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(vm.isFirmwareUpdaterWindowOpen());

    app.delegate().requestTermination();
    ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
}

}  // namespace
}  // namespace quorvel
