// The Firmware Updater window under Xvfb on a fake runtime, in the states a user meets
// most: ready, waiting for the scanner's update device, and done. Each is checked and
// saved under <build>/screenshots/ for a look by eye.
#include "FakeFirmwareRuntime.h"

#include "../../services/ServiceTestSupport.h"
#include "windows/firmware/FirmwareNotice.h"
#include "app/DialogPresenters.h"
#include "windows/firmware/FirmwareUpdateWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

const QByteArray tm40Name = "@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg";
const QByteArray noDfuDevice = "dfu-util 0.11\n";
// The scanner's boot loader, listed in update mode.
const QByteArray bootLoaderListing = noDfuDevice +
                                     "Found DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"1-4\", alt=0, "
                                     "name=\"" +
                                     tm40Name + "\", serial=\"DFU0\"\n";

// The catalogue offers TM-40 firmware 1.13 alone.
void serveOnly113(TestHttpsResponder& responder)
{
    const QByteArray entry =
        "{\"Version\":\"1.13\",\"Url\":\"" + responder.urlFor(QStringLiteral("/tm40/fw-1.13.bin")).toUtf8() + "\"}";
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry));
    responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route::json("{\"Firmwares\":[" + entry + "]}"));
    responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"),
                       Route{200, QByteArray(2048, 'x'), {}, Route::Behaviour::answer});
}

// The window's settings: its catalogue at `endpoint`, the fake dfu-util, a scratch folder
// for the image.
FirmwareUpdateSettings settingsFor(const CatalogueEndpoint& endpoint, const FakeDfuTool& tool,
                                   const QTemporaryDir& scratch, std::shared_ptr<AlertPresenter> alerts)
{
    FirmwareUpdateSettings settings;
    settings.catalogueEndpoint = endpoint;
    settings.dfu.executableCandidates = {tool.executable()};
    settings.dfu.pollInterval = 20ms;
    settings.dfu.endpoint = endpoint;
    settings.dfu.temporaryRoot = scratch.path();
    settings.alerts = std::move(alerts);
    return settings;
}

void save(QWidget& window, const QString& name)
{
    const QString folder = QStringLiteral(QUORVEL_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    // The last refresh may have shown or hidden a part. Its layout request is still posted,
    // and each layout it settles posts one to the layout around it.
    for (int level = 0; level < 6; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QImage image = window.window()->grab().toImage();
    ASSERT_FALSE(image.isNull());
    // A blank grab (nothing drawn) is one colour throughout.
    EXPECT_NE(image.pixel(20, 20), image.pixel(image.width() / 2, image.height() / 3)) << name.toStdString();
    EXPECT_TRUE(image.save(folder + QStringLiteral("/firmware-") + name + QStringLiteral(".png")));
}

// The window's height is used: no scroll bar where nothing needs scrolling, and the buttons
// at the foot of the window, not above empty space; what is to spare goes to the status log.
void expectFilledWithoutScrolling(FirmwareUpdateWindow& window, const std::string& where)
{
    SCOPED_TRACE(where);
    for (int level = 0; level < 6; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* scroll = window.findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(scroll);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    const auto& parts = window.parts();
    const int buttonsBottom = parts.startUpdate->mapTo(&window, QPoint(0, parts.startUpdate->height())).y();
    EXPECT_LE(window.height() - buttonsBottom, 14 + 4) << "empty space under the buttons";
    EXPECT_GE(parts.statusLog->height(), 130);
}

// Saved at the default size, checked to fill it without scrolling, then saved at the
// minimum size; the window is left at the default size.
void saveAtBothSizes(FirmwareUpdateWindow& window, const QString& name)
{
    QApplication::processEvents();
    expectFilledWithoutScrolling(window, name.toStdString());
    save(window, name);
    window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()));
    QApplication::processEvents();
    save(window, name + QStringLiteral("-minimum"));
    window.resize(620, 620);
}

// Start Update, then Update in the real confirmation, as a user clicks them; the
// confirmation asks `question`.
void startUpdateAndConfirm(FirmwareUpdateWindow& window, const QString& question)
{
    const auto& parts = window.parts();
    ASSERT_TRUE(spinUntil([&] { return parts.startUpdate->isEnabled(); }))
        << window.viewModel().statusLog().toStdString();
    QTest::mouseClick(parts.startUpdate, Qt::LeftButton);
    QPointer<QMessageBox> confirm;
    ASSERT_TRUE(spinUntil([&] {
        confirm = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        return confirm && confirm->isVisible();
    }));
    EXPECT_EQ(confirm->windowTitle(), QStringLiteral("Confirm Update"));
    EXPECT_EQ(confirm->text(), question);
    QAbstractButton* update = nullptr;
    for (QAbstractButton* button : confirm->buttons()) {
        if (button->text() == QStringLiteral("Update")) update = button;
    }
    ASSERT_TRUE(update);
    QTest::mouseClick(update, Qt::LeftButton);
}

}  // namespace

TEST(FirmwareWindowScreenshotTest, IdleWaitingAndSucceeded)
{
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QTemporaryDir scratch;
    const auto entry = [&](const char* version, const char* file) {
        return "{\"Version\":\"" + QByteArray(version) + "\",\"Url\":\"" +
               responder.urlFor(QStringLiteral("/tm40/") + QString::fromLatin1(file)).toUtf8() + "\"}";
    };
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry("1.13", "fw-1.13.bin")));
    responder.setRoute(
        QStringLiteral("/tm40/manifest.json"),
        Route::json("{\"Firmwares\":[" + entry("1.12", "fw-1.12.bin") + "," + entry("1.13", "fw-1.13.bin") + "]}"));
    responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"),
                       Route{200, QByteArray(2048, 'x'), {}, Route::Behaviour::answer});
    tool.write("listing", noDfuDevice);
    tool.write("flash-output", "File downloaded successfully\n");
    tool.write("listing-after-flash", noDfuDevice);  // the board leaves update mode

    auto runtime = std::make_shared<FakeFirmwareRuntime>();
    runtime->items = {scannerRow(0, ScannerFamily::tm40, "1.12", 1)};
    runtime->selected = 0;
    runtime->onEnterUpdateMode = [&](int) { return true; };
    auto alerts = std::make_shared<ScriptedAlerts>();

    FirmwareUpdateSettings settings = settingsFor(responder.endpoint(), tool, scratch, alerts);
    settings.matchingDeviceTimeout = 20s;

    FirmwareUpdateWindow window(runtime, settings);
    window.resize(620, 620);
    window.show();
    FirmwareUpdateWindowViewModel& model = window.viewModel();
    const auto& parts = window.parts();
    ASSERT_TRUE(
        spinUntil([&] { return model.phase() == FirmwareUpdatePhase::idle && !model.firmwareOptions().isEmpty(); }));
    EXPECT_TRUE(runtime->windowOpen);
    EXPECT_EQ(parts.scannerSectionTitle->text(), QStringLiteral("Select scanner to update:"));
    EXPECT_TRUE(parts.scannerPicker->isVisible());
    EXPECT_EQ(parts.scannerPicker->currentText(), QStringLiteral("TM-40 S1"));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("V1.12"));
    EXPECT_EQ(parts.latestVersion->text(), QStringLiteral("V1.13"));
    EXPECT_EQ(parts.versionPicker->currentText(), QStringLiteral("V1.13 (recommended)"));
    EXPECT_FALSE(parts.firstNotice->isVisible());
    EXPECT_FALSE(parts.progress->isVisible());
    EXPECT_TRUE(parts.startUpdate->isEnabled());
    expectFilledWithoutScrolling(window, "idle at the default size");
    save(window, QStringLiteral("idle"));

    window.startUpdateAction();
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::waitingForMatchingDevice; }));
    QApplication::processEvents();
    EXPECT_TRUE(parts.firstNotice->isVisible());
    EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Update in progress."));
    EXPECT_EQ(parts.scannerSectionTitle->text(), QStringLiteral("Update target:"));
    EXPECT_TRUE(parts.updateTarget->isVisible());
    EXPECT_FALSE(parts.scannerPicker->isVisible());
    EXPECT_EQ(parts.updateTarget->text(), QStringLiteral("Scanner S1 (TM-40)"));
    EXPECT_TRUE(parts.progress->isVisible());
    EXPECT_FALSE(parts.checkForUpdates->isEnabled());
    EXPECT_FALSE(parts.startUpdate->isEnabled());
    EXPECT_FALSE(parts.versionPicker->isEnabled());
    save(window, QStringLiteral("waitingForMatchingDevice"));

    // The close request is refused while the runtime runs the operation.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(parts.closeRefusal->text().isEmpty());

    tool.write("listing", bootLoaderListing);
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::waitingForReconnect; }));
    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.13", 2)});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::succeeded; }));
    QApplication::processEvents();
    EXPECT_FALSE(parts.firstNotice->isVisible());
    EXPECT_FALSE(parts.progress->isVisible());
    EXPECT_EQ(parts.statusLog->toPlainText(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("V1.13"));
    EXPECT_TRUE(parts.closeRefusal->text().isEmpty());
    save(window, QStringLiteral("succeeded"));

    EXPECT_TRUE(window.close());
    EXPECT_FALSE(runtime->windowOpen);
}

// The catalogue host refuses the connection: the status area says so with the reason, the
// buttons a retry or a recovery needs stay usable. Saved at the default and the minimum size.
TEST(FirmwareWindowScreenshotTest, UnreachableCatalogue)
{
    FakeDfuTool tool;
    QTemporaryDir scratch;
    tool.write("listing", noDfuDevice);
    auto runtime = std::make_shared<FakeFirmwareRuntime>();
    runtime->items = {scannerRow(0, ScannerFamily::tm40, "1.12", 1)};
    runtime->selected = 0;

    // Nothing listens on port 9.
    const FirmwareUpdateSettings settings =
        settingsFor(loopbackEndpoint(9), tool, scratch, std::make_shared<ScriptedAlerts>());

    FirmwareUpdateWindow window(runtime, settings);
    window.resize(620, 620);
    window.show();
    FirmwareUpdateWindowViewModel& model = window.viewModel();
    const auto& parts = window.parts();
    ASSERT_TRUE(spinUntil([&] {
        return model.phase() == FirmwareUpdatePhase::idle && model.statusLog().startsWith(QStringLiteral("Could not"));
    })) << model.statusLog().toStdString();
    QApplication::processEvents();
    EXPECT_TRUE(parts.statusLog->toPlainText().startsWith(QStringLiteral("Could not load the firmware list: ")))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_EQ(parts.latestVersion->text(), QStringLiteral("Unavailable"));
    EXPECT_EQ(parts.versionPicker->currentText(), QStringLiteral("No firmware versions available"));
    EXPECT_FALSE(parts.progress->isVisible());
    EXPECT_TRUE(parts.checkForUpdates->isEnabled());
    EXPECT_FALSE(parts.startUpdate->isEnabled());
    expectFilledWithoutScrolling(window, "default size");
    save(window, QStringLiteral("catalogue-unreachable"));

    window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()));
    QApplication::processEvents();
    expectFilledWithoutScrolling(window, "minimum size");
    save(window, QStringLiteral("catalogue-unreachable-minimum"));
}

// The written image did not start: the board stayed listed as its boot loader, and did not
// come back on USB. The update ends with that reason and the window offers the recovery at once. Saved at the
// default and the minimum size.
TEST(FirmwareWindowScreenshotTest, BackInUpdateMode)
{
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QTemporaryDir scratch;
    serveOnly113(responder);
    tool.write("listing", noDfuDevice);
    tool.write("flash-output", "File downloaded successfully\n");
    tool.write("listing-after-flash", bootLoaderListing);  // the board never leaves update mode

    auto runtime = std::make_shared<FakeFirmwareRuntime>();
    runtime->items = {scannerRow(0, ScannerFamily::tm40, "1.12", 1)};
    runtime->selected = 0;
    // Told to enter update mode, the scanner leaves USB (its slot waits for it) and its
    // boot loader is listed.
    runtime->onEnterUpdateMode = [&](int) {
        tool.write("listing", bootLoaderListing);
        runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
        return true;
    };

    FirmwareUpdateSettings settings =
        settingsFor(responder.endpoint(), tool, scratch, std::make_shared<ScriptedAlerts>());
    settings.flashedDeviceSettleTime = 200ms;

    FirmwareUpdateWindow window(runtime, settings);
    window.resize(620, 620);
    window.show();
    FirmwareUpdateWindowViewModel& model = window.viewModel();
    const auto& parts = window.parts();
    ASSERT_TRUE(spinUntil([&] { return model.canStartUpdate(); })) << model.statusLog().toStdString();
    window.startUpdateAction();
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::failed; }))
        << model.statusLog().toStdString();
    // The runtime's next DFU scan lists the boot loader too.
    runtime->setDevices(DfuUtilityService::parseDeviceList(QString::fromLatin1(bootLoaderListing)));
    ASSERT_TRUE(spinUntil([&] { return parts.startUpdate->isEnabled(); }));
    EXPECT_EQ(parts.statusLog->toPlainText(),
              QStringLiteral("The scanner stayed in update mode: the new firmware did not start."));
    EXPECT_TRUE(parts.firstNotice->isVisible());
    EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Device detected in Update Mode."));
    EXPECT_EQ(parts.scannerSectionTitle->text(), QStringLiteral("Recovery target:"));
    EXPECT_EQ(parts.updateTarget->text(), QStringLiteral("TM-40 device in Update Mode"));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("Recovery Mode (TM-40 detected)"));
    EXPECT_FALSE(parts.progress->isVisible());
    EXPECT_TRUE(parts.checkForUpdates->isEnabled());
    save(window, QStringLiteral("back-in-update-mode"));

    window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()));
    QApplication::processEvents();
    save(window, QStringLiteral("back-in-update-mode-minimum"));
}

// A board that was in update mode already, recovered, and back in update mode again: the
// runtime's own scan saw it gone while it detached and lists it again only after the wait
// has ended. The window offers the next recovery with the family's versions, and a click
// on Start Update and on Update in the real confirmation runs it.
TEST(FirmwareWindowScreenshotTest, RecoveryBackInUpdateModeOffersTheVersionsAgain)
{
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QTemporaryDir scratch;
    const auto entry = [&](const char* version) {
        return "{\"Version\":\"" + QByteArray(version) + "\",\"Url\":\"" +
               responder.urlFor(QStringLiteral("/tm40/fw-1.13.bin")).toUtf8() + "\"}";
    };
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry("1.13")));
    responder.setRoute(QStringLiteral("/tm40/manifest.json"),
                       Route::json("{\"Firmwares\":[" + entry("1.12") + "," + entry("1.13") + "]}"));
    responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"),
                       Route{200, QByteArray(2048, 'x'), {}, Route::Behaviour::answer});
    tool.write("listing", bootLoaderListing);
    tool.write("flash-output", "File downloaded successfully\n");
    tool.write("listing-after-flash", bootLoaderListing);  // still listed while it detaches

    auto runtime = std::make_shared<FakeFirmwareRuntime>();
    const QList<DfuDeviceObservation> inUpdateMode =
        DfuUtilityService::parseDeviceList(QString::fromLatin1(bootLoaderListing));
    runtime->devices = inUpdateMode;

    QPointer<QWidget> host;
    FirmwareUpdateSettings settings =
        settingsFor(responder.endpoint(), tool, scratch,
                    std::make_shared<DialogAlertPresenter>([&host]() -> QWidget* { return host; }));
    FirmwareUpdateWindow window(runtime, settings);
    host = &window;
    window.resize(620, 620);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    FirmwareUpdateWindowViewModel& model = window.viewModel();
    const auto& parts = window.parts();

    const auto startRecovery = [&] {
        startUpdateAndConfirm(window, QStringLiteral("Update Recover TM-40 device to V1.13?"));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::waitingForReconnect; }))
            << model.statusLog().toStdString();
    };
    startRecovery();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // The board leaves (the runtime's scan sees it gone too) and comes back in update mode.
    runtime->setDevices({});
    tool.write("listing", noDfuDevice);
    const long before = tool.listingRuns();
    ASSERT_TRUE(spinUntil([&] { return tool.listingRuns() >= before + 2; }));
    tool.write("listing", bootLoaderListing);
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::failed; }))
        << model.statusLog().toStdString();
    runtime->setDevices(inUpdateMode);

    ASSERT_TRUE(spinUntil([&] { return parts.startUpdate->isEnabled(); })) << model.statusLog().toStdString();
    EXPECT_EQ(parts.statusLog->toPlainText(),
              QStringLiteral("The scanner came back in update mode: the new firmware did not start."));
    EXPECT_TRUE(parts.firstNotice->isVisible());
    EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Device detected in Update Mode."));
    EXPECT_EQ(parts.firstNotice->message(),
              QStringLiteral("To recover this TM-40 device, select firmware below and click Start Update."));
    EXPECT_EQ(parts.scannerSectionTitle->text(), QStringLiteral("Recovery target:"));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("Recovery Mode (TM-40 detected)"));
    EXPECT_TRUE(parts.versionPicker->isEnabled());
    ASSERT_EQ(parts.versionPicker->count(), 2);
    EXPECT_EQ(parts.versionPicker->itemText(0), QStringLiteral("V1.12"));
    EXPECT_EQ(parts.versionPicker->itemText(1), QStringLiteral("V1.13 (recommended)"));
    EXPECT_EQ(parts.versionPicker->currentText(), QStringLiteral("V1.13 (recommended)"));
    expectFilledWithoutScrolling(window, "recovery offered again, default size");
    save(window, QStringLiteral("recovery-offered-again"));
    window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()));
    QApplication::processEvents();
    save(window, QStringLiteral("recovery-offered-again-minimum"));
    window.resize(620, 620);

    // This time the new firmware starts: the board leaves and the scanner is back on USB.
    tool.write("listing-after-flash", noDfuDevice);
    startRecovery();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    runtime->setDevices({});
    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.13", 1)});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::succeeded; }))
        << model.statusLog().toStdString();
    QApplication::processEvents();
    EXPECT_EQ(parts.statusLog->toPlainText(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
}

// Two updates that end without the trust a success needs, each saying why in the status
// log at the default and the minimum size: the DFU devices already connected never listed
// completely (nothing was changed), and the scanner came back with the version it had.
TEST(FirmwareWindowScreenshotTest, UpdatesThatCannotBeTrustedSayWhy)
{
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QTemporaryDir scratch;
    serveOnly113(responder);
    tool.write("listing", "exit=74\n" + noDfuDevice);  // every listing may have left a device out
    tool.write("flash-output", "File downloaded successfully\n");
    tool.write("listing-after-flash", noDfuDevice);

    auto runtime = std::make_shared<FakeFirmwareRuntime>();
    runtime->items = {scannerRow(0, ScannerFamily::tm40, "1.12", 1)};
    runtime->selected = 0;
    runtime->onEnterUpdateMode = [&](int) {
        tool.write("listing", bootLoaderListing);
        runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
        return true;
    };
    FirmwareUpdateSettings settings =
        settingsFor(responder.endpoint(), tool, scratch, std::make_shared<ScriptedAlerts>());
    settings.dfu.completeListingTimeout = 200ms;

    FirmwareUpdateWindow window(runtime, settings);
    window.resize(620, 620);
    window.show();
    FirmwareUpdateWindowViewModel& model = window.viewModel();
    const auto& parts = window.parts();
    ASSERT_TRUE(spinUntil([&] { return model.canStartUpdate(); })) << model.statusLog().toStdString();
    window.startUpdateAction();
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::failed; }))
        << model.statusLog().toStdString();
    EXPECT_TRUE(parts.statusLog->toPlainText().startsWith(
        QStringLiteral("Scanner S1 (TM-40) was not sent into update mode: the DFU devices already connected could "
                       "not be listed completely")))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_TRUE(runtime->updateModeRequests.empty());
    saveAtBothSizes(window, QStringLiteral("listing-incomplete"));

    // Another device in update mode that dfu-util cannot open: trying again would not help,
    // so the status says what does.
    tool.write("listing", noDfuDevice +
                              "dfu-util: Cannot open DFU device 0483:df11 found on devnum 17 "
                              "(LIBUSB_ERROR_ACCESS)\n");
    ASSERT_TRUE(spinUntil([&] { return model.canStartUpdate(); })) << model.statusLog().toStdString();
    window.startUpdateAction();
    ASSERT_TRUE(spinUntil([&] {
        return model.phase() == FirmwareUpdatePhase::failed &&
               model.statusLog().contains(QStringLiteral("cannot open"));
    })) << model.statusLog().toStdString();
    EXPECT_TRUE(parts.statusLog->toPlainText().contains(
        QStringLiteral("Disconnect that device, or give this user access to it and close any program that holds it")))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_FALSE(parts.statusLog->toPlainText().contains(QStringLiteral("try again")));
    EXPECT_TRUE(runtime->updateModeRequests.empty());
    saveAtBothSizes(window, QStringLiteral("device-cannot-be-opened"));

    tool.write("listing", noDfuDevice);
    ASSERT_TRUE(spinUntil([&] { return model.canStartUpdate(); })) << model.statusLog().toStdString();
    window.startUpdateAction();
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::waitingForReconnect; }))
        << model.statusLog().toStdString();
    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 2)});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::failed; }))
        << model.statusLog().toStdString();
    EXPECT_EQ(parts.statusLog->toPlainText(),
              QStringLiteral("Scanner S1 (TM-40) reconnected as V1.12, not V1.13: the update did not take."));
    saveAtBothSizes(window, QStringLiteral("update-did-not-take"));
}

// While the DFU devices already connected are listed, the scanner has not been sent into
// update mode: the window says the update is being prepared, not "do not unplug", and shows
// the scanner's own version. Unplugged now, it was never in update mode, and the window says
// so. Saved at the default and the minimum size.
TEST(FirmwareWindowScreenshotTest, PreparingTheUpdate)
{
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QTemporaryDir scratch;
    serveOnly113(responder);
    tool.write("listing", noDfuDevice);
    auto runtime = std::make_shared<FakeFirmwareRuntime>();
    runtime->items = {scannerRow(0, ScannerFamily::tm40, "1.12", 1)};
    runtime->selected = 0;
    FirmwareUpdateSettings settings =
        settingsFor(responder.endpoint(), tool, scratch, std::make_shared<ScriptedAlerts>());
    settings.dfu.listingTimeLimit = 60s;  // the listing lasts until the scanner is unplugged

    FirmwareUpdateWindow window(runtime, settings);
    window.resize(620, 620);
    window.show();
    FirmwareUpdateWindowViewModel& model = window.viewModel();
    const auto& parts = window.parts();
    ASSERT_TRUE(spinUntil([&] { return model.canStartUpdate(); })) << model.statusLog().toStdString();
    const long before = tool.listingRuns();
    tool.write("mode", "hang");
    window.startUpdateAction();
    ASSERT_TRUE(spinUntil([&] { return tool.listingRuns() > before; }));
    QApplication::processEvents();
    EXPECT_EQ(model.phase(), FirmwareUpdatePhase::enteringUpdateMode);
    EXPECT_TRUE(parts.firstNotice->isVisible());
    EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Preparing the update."));
    EXPECT_EQ(parts.firstNotice->message(), QStringLiteral("The scanner has not been sent into update mode yet."));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("V1.12"));
    EXPECT_EQ(parts.updateTarget->text(), QStringLiteral("Scanner S1 (TM-40)"));
    EXPECT_TRUE(parts.progress->isVisible());
    EXPECT_FALSE(parts.startUpdate->isEnabled());
    saveAtBothSizes(window, QStringLiteral("preparing"));

    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::failed; }))
        << model.statusLog().toStdString();
    tool.write("mode", "");
    QApplication::processEvents();
    EXPECT_FALSE(parts.firstNotice->isVisible());
    EXPECT_TRUE(runtime->updateModeRequests.empty());
    EXPECT_EQ(parts.statusLog->toPlainText(),
              QStringLiteral("Scanner S1 (TM-40) was disconnected from USB before it entered update mode. Nothing was "
                             "flashed; reconnect the scanner and start the update again."));
}

// A board in update mode that the runtime's latest listing, which was not whole, did not show:
// only an earlier listing did. It is still offered for its recovery, since it may only have
// been left out, and the notice and the current version say that it was last seen. Saved at
// the default and the minimum size. A recovery started on it says so too, before the flash
// finds it gone.
TEST(FirmwareWindowScreenshotTest, ABoardThatMayHaveGoneIsOfferedWithADoubt)
{
    TestHttpsResponder responder;
    FakeDfuTool tool;
    QTemporaryDir scratch;
    serveOnly113(responder);
    tool.write("listing", noDfuDevice);
    const QList<DfuDeviceObservation> board =
        DfuUtilityService::parseDeviceList(QString::fromLatin1(bootLoaderListing));
    auto runtime = std::make_shared<FakeFirmwareRuntime>();
    runtime->devices = board;

    QPointer<QWidget> host;
    FirmwareUpdateWindow window(
        runtime, settingsFor(responder.endpoint(), tool, scratch,
                             std::make_shared<DialogAlertPresenter>([&host]() -> QWidget* { return host; })));
    host = &window;
    window.resize(620, 620);
    window.show();
    FirmwareUpdateWindowViewModel& model = window.viewModel();
    const auto& parts = window.parts();
    ASSERT_TRUE(spinUntil([&] { return parts.startUpdate->isEnabled(); })) << model.statusLog().toStdString();
    const QString recover =
        QStringLiteral("To recover this TM-40 device, select firmware below and click Start Update.");
    EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Device detected in Update Mode."));
    EXPECT_EQ(parts.firstNotice->message(), recover);

    runtime->setDevices(board, board);
    ASSERT_TRUE(spinUntil([&] { return model.recoveryDeviceMayBeGone(); }));
    EXPECT_TRUE(parts.firstNotice->isVisible());
    EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Device last seen in Update Mode."));
    EXPECT_EQ(parts.firstNotice->message(), QStringLiteral("It may no longer be connected. ") + recover);
    EXPECT_EQ(parts.scannerSectionTitle->text(), QStringLiteral("Recovery target:"));
    EXPECT_EQ(parts.updateTarget->text(), QStringLiteral("TM-40 device in Update Mode"));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("Recovery Mode (TM-40 last seen)"));
    EXPECT_TRUE(parts.startUpdate->isEnabled());
    saveAtBothSizes(window, QStringLiteral("recovery-may-have-gone"));

    // Listed again: no more doubt.
    runtime->setDevices(board);
    ASSERT_TRUE(spinUntil([&] { return !model.recoveryDeviceMayBeGone(); }));
    EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Device detected in Update Mode."));
    EXPECT_EQ(parts.firstNotice->message(), recover);
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("Recovery Mode (TM-40 detected)"));

    // In doubt again, and recovered: every status and current version the window shows on
    // the way. The flash's own listing does not show the board either, so nothing is written.
    runtime->setDevices(board, board);
    ASSERT_TRUE(spinUntil([&] { return model.recoveryDeviceMayBeGone(); }));
    std::vector<std::pair<QString, QString>> shown;
    QObject recording;  // goes before the list it fills
    QObject::connect(&model, &FirmwareUpdateWindowViewModel::changed, &recording, [&] {
        const std::pair<QString, QString> now{parts.statusLog->toPlainText(), parts.currentVersion->text()};
        if (shown.empty() || shown.back() != now) shown.push_back(now);
    });
    startUpdateAndConfirm(window, QStringLiteral("Update Recover TM-40 device to V1.13?"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(spinUntil([&] { return model.phase() == FirmwareUpdatePhase::failed; }))
        << model.statusLog().toStdString();
    QApplication::processEvents();
    const QString failure =
        QStringLiteral("Update Failed. See Log below:\n\nThe expected DFU device is no longer connected.");
    EXPECT_EQ(parts.statusLog->toPlainText(), failure);
    const std::pair<QString, QString> started{QStringLiteral("TM-40 update device last seen. Starting recovery..."),
                                              QStringLiteral("Recovery Mode (TM-40 last seen)")};
    EXPECT_NE(std::find(shown.begin(), shown.end(), started), shown.end());
    for (const auto& [status, version] : shown) {
        EXPECT_FALSE(status.contains(QStringLiteral("detected"))) << status.toStdString();
        EXPECT_FALSE(version.contains(QStringLiteral("detected"))) << version.toStdString();
    }
    for (const QStringList& call : tool.calls())
        EXPECT_FALSE(call.contains(QStringLiteral("-D"))) << call.join(u' ').toStdString();
}
