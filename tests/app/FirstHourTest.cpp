// A new user's first hour, end to end: the application with its real windows, Qt's own
// message boxes (found as the active modal widget and answered with key and mouse events)
// and its file and folder choosers in their own process (the stand-in for the executable's
// chooser mode, whose scripted user types the path into Qt's file dialog), scanner-sim on
// the fake USB bus and on loopback TCP, a loopback catalogue and the fake dfu-util. Needs a
// display (xvfb-run): the main window holds the GL chart.
#include "../services/ServiceTestSupport.h"
#include "../windows/main/MainWindowTestSupport.h"
#include "DisplayClient.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/StallingLogFiles.h"
#include "ViewModelTestSupport.h"

#include "app/QuorvelApplication.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/firmware/FirmwareNotice.h"
#include "windows/firmware/FirmwareUpdateWindow.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;

const QByteArray noDfuDevice = "dfu-util 0.11\n";
const QByteArray oneTm40DfuDevice =
    "dfu-util 0.11\n\nFound DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"1-4\", alt=0, "
    "name=\"@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg\", serial=\"TM40SIM\"\n";
// What dfu-util says of another device in update mode that this user may not open; it leaves
// that device out of every listing.
const QByteArray anUnopenableDevice =
    "dfu-util: Cannot open DFU device 0483:df11 found on devnum 17 (LIBUSB_ERROR_ACCESS)\n";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitLine(const std::string& line, char delimiter)
{
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, delimiter))
        cells.push_back(cell);
    if (!line.empty() && line.back() == delimiter) cells.emplace_back();
    return cells;
}

QPushButton* buttonLabelled(const QWidget& parent, const QString& label)
{
    for (QPushButton* button : parent.findChildren<QPushButton*>()) {
        if (button->text().remove(u'&') == label && button->isVisible()) return button;
    }
    ADD_FAILURE() << "no button " << label.toStdString();
    return nullptr;
}

// Clicks the button as a user does, once it can take a click: enabled, shown and laid out.
// A click on such a button is not lost, with one exception: a message box that has just
// opened may be laid out again for a size the window system gave it a moment before, which
// leaves its buttons too small to hit. There a lost click is made again, as a user would;
// anywhere else it fails the test, since a button that looks ready and drops a click is the
// very fault a user meets.
void click(QAbstractButton* button)
{
    ASSERT_TRUE(button);
    const QPointer<QAbstractButton> target(button);
    const bool inMessageBox = qobject_cast<QMessageBox*>(button->window()) != nullptr;
    bool clicked = false;
    int clicks = 0;
    const QMetaObject::Connection counted =
        QObject::connect(button, &QAbstractButton::clicked, [&clicked] { clicked = true; });
    spinUntil([&] {
        if (clicked || !target || (clicks > 0 && !inMessageBox)) return true;
        if (target->isEnabled() && target->isVisible() && !target->rect().isEmpty()) {
            QTest::mouseClick(target, Qt::LeftButton);
            ++clicks;
        }
        return clicked;
    });
    QObject::disconnect(counted);
    const std::string name = target ? target->text().toStdString() : std::string("a button that went");
    ASSERT_GT(clicks, 0) << name << " never became enabled, shown and laid out";
    if (clicks > 1) std::printf("%d clicks on %s in a message box that had just opened\n", clicks, name.c_str());
    ASSERT_TRUE(clicked) << clicks << " click(s) on " << name
                         << " went nowhere although it was enabled, shown and laid out";
}

// Chooses the row of a combo box as a user does from the keyboard.
void chooseRow(QComboBox* combo, int row)
{
    ASSERT_TRUE(combo);
    ASSERT_TRUE(spinUntil([&] { return combo->isEnabled() && combo->count() > row; }));
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < row; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    ASSERT_EQ(combo->currentIndex(), row);
}

// The modal dialog of the given type that is open now (waiting for it to open).
template <typename Dialog>
Dialog* openModal()
{
    QPointer<Dialog> dialog;
    spinUntil([&] {
        dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        return dialog && dialog->isVisible();
    });
    if (!dialog || !dialog->isVisible()) {
        QWidget* modal = QApplication::activeModalWidget();
        ADD_FAILURE() << "no " << Dialog::staticMetaObject.className() << " is open; the modal widget is "
                      << (modal ? modal->metaObject()->className() : "none");
        return nullptr;
    }
    return dialog;
}

// Presses the button of the open message box, after checking its title.
void answerMessageBox(const QString& title, const QString& button)
{
    QMessageBox* box = openModal<QMessageBox>();
    ASSERT_TRUE(box);
    ASSERT_EQ(box->windowTitle(), title) << box->text().toStdString();
    click(buttonLabelled(*box, button));
}

// Saves the window as the display shows it, as <name>.png at its size and <name>-min.png at
// the smallest it can be made (build/screenshots).
void saveAtBothSizes(QMainWindow& window, const std::string& name)
{
    // The picture is taken once the display has the window on top and painted anew.
    window.raise();
    testing::saveScreenshot(window, name + ".png");
    ASSERT_TRUE(testing::resizeAndSettle(window, window.minimumSizeHint().expandedTo(window.minimumSize())));
    testing::saveScreenshot(window, name + "-min.png");
}

class FirstHour : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt's own widget dialogs, the same on every desktop and drivable by events.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        tool.write("listing", noDfuDevice);
        tool.write("flash-output", "Download done.\nFile downloaded successfully\n");
        // Once written, the board starts its new firmware and leaves update mode.
        tool.write("listing-after-flash", noDfuDevice);
    }
    void TearDown() override
    {
        if (app && !app->delegate().isTerminating()) {
            // A dialog still open at the end would hold up nothing, but close it anyway.
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            app->delegate().requestTermination();
            EXPECT_TRUE(spinUntil([&] { return terminations == 1; }));
        }
        app.reset();
        spinUntil([] { return false; }, 20);
    }

    sim::ScannerSimulator& plugUsb(const std::string& tty, sim::SimConfig config)
    {
        config.family = sim::Family::tm40;
        config.uniqueID[0] = static_cast<std::uint8_t>(0x40 + sims.size());
        sims.push_back(std::make_unique<sim::ScannerSimulator>(config));
        world.bus.plug(tty, sim::Family::tm40, "TM40SIM", sims.back()->plugIn());
        return *sims.back();
    }

    void makeApp(std::optional<CatalogueEndpoint> catalogue = std::nullopt)
    {
        QuorvelApplication::Options options;
        options.dependencies = [this, catalogue] {
            Dependencies deps = world.dependencies();
            if (!settingsFile.isEmpty()) deps.settingsFile = settingsFile;
            if (catalogue) {
                deps.catalogueEndpoint = *catalogue;
                deps.dfuSettings.endpoint = *catalogue;
            }
            deps.dfuSettings.executableCandidates = {tool.executable()};
            deps.dfuSettings.pollInterval = 20ms;
            deps.dfuSettings.temporaryRoot = QString::fromStdString(world.dir.path().string());
            if (simulatedDfuClock) deps.dfuSettings.monotonicClock = [this] { return dfuClock; };
            if (listingTimeLimit) deps.dfuSettings.listingTimeLimit = *listingTimeLimit;
            deps.timing.dfuScanInterval = 100ms;
            if (logFiles) deps.logFiles = logFiles;
            return deps;
        };
        options.terminate = [this] { ++terminations; };
        options.chooserProgram = QStringLiteral(QUORVEL_CHOOSER_STAND_IN);
        options.chooserFrontLimit = chooserFrontLimit;
        options.chooserSilenceLimit = chooserSilenceLimit;
        app = std::make_unique<QuorvelApplication>(options);
        app->launch();
        ASSERT_TRUE(spinUntil([&] { return app->viewModelIfMade() != nullptr; }));
    }

    QMainWindow* window(const QString& id) const { return app->windows().window(id); }
    QMainWindow* mainWindow() const { return window(WindowId::main); }
    template <typename W>
    W* find(const char* name) const
    {
        return testing::child<W>(*mainWindow(), name);
    }
    QuorvelViewModel& vm() const { return *app->viewModelIfMade(); }

    // The next file or folder chooser's user types the path into it and presses Open or
    // Choose.
    void answerNextChooser(const fs::path& path)
    {
        environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("type:") + QString::fromStdString(path.string()));
    }

    void openFromFileMenu(const char* actionName)
    {
        auto* action = mainWindow()->findChild<QAction*>(QString::fromLatin1(actionName));
        ASSERT_TRUE(action);
        action->trigger();
    }

    // Selects the scanner in the main window's picker and waits until it is the model's.
    void selectScanner(int slot)
    {
        auto* picker = find<QComboBox>("scannerPicker");
        ASSERT_TRUE(picker);
        const int row = picker->findData(slot);
        ASSERT_GE(row, 0) << "slot " << slot;
        chooseRow(picker, row);
        ASSERT_TRUE(spinUntil([&] { return vm().selectedScannerSlotID() == slot; }));
    }

    fs::path calibrationFixture() const
    {
        return fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv";
    }

    FirmwareUpdateWindow* firmwareWindow() const
    {
        QMainWindow* w = window(WindowId::firmwareUpdate);
        return w ? qobject_cast<FirmwareUpdateWindow*>(w->centralWidget()) : nullptr;
    }

    // The catalogue offers TM-40 firmware 1.13; its image.
    static QByteArray serveTm40Firmware(test::TestHttpsResponder& catalogue)
    {
        QByteArray image(4096, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = static_cast<char>(i * 7);
        const QByteArray entry =
            "{\"Version\":\"1.13\",\"Url\":\"" + catalogue.urlFor(QStringLiteral("/tm40/fw-1.13.bin")).toUtf8() + "\"}";
        catalogue.setRoute(QStringLiteral("/tm40/latest.json"), test::Route::json(entry));
        catalogue.setRoute(QStringLiteral("/tm40/manifest.json"), test::Route::json("{\"Firmwares\":[" + entry + "]}"));
        catalogue.setRoute(QStringLiteral("/tm40/fw-1.13.bin"),
                           test::Route{200, image, {}, test::Route::Behaviour::answer});
        return image;
    }

    // A TM-40 at 1.12 on USB whose boot loader is listed once it is told to enter update mode,
    // when it leaves the bus.
    sim::ScannerSimulator& plugScannerThatEntersUpdateMode()
    {
        sim::ScannerSimulator& scanner = plugUsb("ttyACM0", {});
        scanner.setEventHandler([this](const std::string& event) {
            if (event.rfind("entered update mode", 0) != 0) return;
            world.bus.unplug("ttyACM0");
            tool.write("listing", oneTm40DfuDevice);
        });
        return scanner;
    }

    // The flashed scanner back on USB, running 1.13.
    void plugBackWith113(sim::ScannerSimulator& scanner)
    {
        world.bus.plug("ttyACM0", sim::Family::tm40, "TM40SIM", scanner.returnFromUpdateMode(1, 13));
    }

    // The Firmware Updater opened from the File menu, once it offers the catalogue's 1.13;
    // nothing when it does not.
    FirmwareUpdateWindow* openUpdaterOffering113()
    {
        openFromFileMenu("fileFirmwareUpdaterAction");
        FirmwareUpdateWindow* content = firmwareWindow();
        if (!content) return nullptr;
        const auto& parts = content->parts();
        if (!spinUntil([&] { return parts.latestVersion->text() == QStringLiteral("V1.13"); })) {
            ADD_FAILURE() << parts.statusLog->toPlainText().toStdString();
            return nullptr;
        }
        return content;
    }

    // Through the Firmware Updater: the update of the one scanner to 1.13, confirmed, until
    // the image is written and the window waits for the scanner.
    void updateUntilTheWaitForTheScanner()
    {
        FirmwareUpdateWindow* content = openUpdaterOffering113();
        ASSERT_TRUE(content);
        const auto& parts = content->parts();
        click(parts.startUpdate);
        answerMessageBox(QStringLiteral("Confirm Update"), QStringLiteral("Update"));
        ASSERT_TRUE(spinUntil(
            [&] {
                return parts.statusLog->toPlainText() == waitingForTheScanner ||
                       content->viewModel().phase() == FirmwareUpdatePhase::failed;
            },
            30000))
            << parts.statusLog->toPlainText().toStdString();
        ASSERT_EQ(parts.statusLog->toPlainText(), waitingForTheScanner);
        EXPECT_FALSE(parts.checkForUpdates->isEnabled());
        EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Update in progress."));
    }

    // A fresh application on a USB bus of its own (under `busFolder`) whose one TM-40 at 1.12
    // has been updated to 1.13 through the Firmware Updater, which now waits for it to come
    // back; the scanner is sims.back().
    void freshUpdateWaitingForTheScanner(const std::string& busFolder, test::TestHttpsResponder& catalogue)
    {
        TearDown();
        sims.clear();
        terminations = 0;
        world.bus = testing::FakeUsbBus(world.dir.path() / busFolder);
        tool.write("listing", noDfuDevice);
        serveTm40Firmware(catalogue);
        plugScannerThatEntersUpdateMode();
        simulatedDfuClock = true;
        makeApp(catalogue.endpoint());
        ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));
        updateUntilTheWaitForTheScanner();
    }

    // The window offers the recovery of the TM-40 in update mode, its controls usable.
    void expectRecoveryOffered(const FirmwareUpdateWindow& content) const
    {
        const auto& parts = content.parts();
        ASSERT_TRUE(spinUntil([&] { return parts.startUpdate->isEnabled(); }))
            << parts.statusLog->toPlainText().toStdString();
        EXPECT_TRUE(testing::isShown(parts.firstNotice));
        EXPECT_EQ(parts.firstNotice->title(), QStringLiteral("Device detected in Update Mode."));
        EXPECT_EQ(parts.scannerSectionTitle->text(), QStringLiteral("Recovery target:"));
        EXPECT_EQ(parts.updateTarget->text(), QStringLiteral("TM-40 device in Update Mode"));
        EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("Recovery Mode (TM-40 detected)"));
        EXPECT_TRUE(parts.checkForUpdates->isEnabled());
        EXPECT_TRUE(parts.versionPicker->isEnabled());
        EXPECT_FALSE(testing::isShown(parts.progress));
    }

    // Whether the window offers the recovery of the TM-40 in update mode at this moment: its
    // target, its versions and Start Update, no USB notice. A listing that left the board out
    // leaves it offered as last seen.
    static bool offersTheRecovery(const FirmwareUpdateWindow& content)
    {
        const auto& parts = content.parts();
        const QString version = parts.currentVersion->text();
        return testing::isShown(parts.updateTarget) &&
               parts.updateTarget->text() == QStringLiteral("TM-40 device in Update Mode") &&
               (version == QStringLiteral("Recovery Mode (TM-40 detected)") ||
                version == QStringLiteral("Recovery Mode (TM-40 last seen)")) &&
               !testing::isShown(parts.usbNotice) && parts.versionPicker->isEnabled() && parts.startUpdate->isEnabled();
    }

    // What the window shows of the offer, for a failure message.
    static QString describeTheOffer(const FirmwareUpdateWindow& content)
    {
        const auto& parts = content.parts();
        return QStringLiteral("target %1 \"%2\", version \"%3\", USB notice %4, versions %5, Start Update %6, "
                              "status \"%7\"")
            .arg(testing::isShown(parts.updateTarget) ? "shown" : "hidden", parts.updateTarget->text(),
                 parts.currentVersion->text(), testing::isShown(parts.usbNotice) ? "shown" : "hidden",
                 parts.versionPicker->isEnabled() ? "on" : "off", parts.startUpdate->isEnabled() ? "on" : "off",
                 parts.statusLog->toPlainText());
    }

    // The offered recovery to 1.13 started with Start Update and confirmed, until the scanner,
    // plugged back in with the new firmware, is reported back.
    void recoverUntilBackWith113(const FirmwareUpdateWindow& content, sim::ScannerSimulator& scanner)
    {
        const auto& parts = content.parts();
        click(parts.startUpdate);
        QMessageBox* confirm = openModal<QMessageBox>();
        ASSERT_TRUE(confirm);
        EXPECT_EQ(confirm->text(), QStringLiteral("Update Recover TM-40 device to V1.13?"));
        answerMessageBox(QStringLiteral("Confirm Update"), QStringLiteral("Update"));
        ASSERT_TRUE(spinUntil([&] { return parts.statusLog->toPlainText() == waitingForTheScanner; }, 30000))
            << parts.statusLog->toPlainText().toStdString();
        plugBackWith113(scanner);
        ASSERT_TRUE(spinUntil(
            [&] {
                return parts.statusLog->toPlainText() ==
                       QStringLiteral("Update successful. Scanner reconnected as V1.13.");
            },
            30000))
            << parts.statusLog->toPlainText().toStdString();
    }

    // Selects the one calibration of the Calibration Library by clicking its row.
    void selectFirstCalibrationRow(QMainWindow& library)
    {
        auto* table = library.findChild<QTableWidget*>();
        ASSERT_TRUE(table);
        ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 1; }));
        const QRect cell = table->visualRect(table->model()->index(0, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
    }

    static inline const QString waitingForTheScanner =
        QStringLiteral("Update successful. Waiting for the scanner to reconnect...");

    // Streams every connected scanner over USB, each selected in turn with the picker.
    void streamAllOverUsb(int count)
    {
        ASSERT_TRUE(spinUntil([&] { return static_cast<int>(vm().connectedScannerItems().size()) == count; }));
        for (int slot = 0; slot < count; ++slot) {
            selectScanner(slot);
            click(find<QPushButton>("startUsbButton"));
            ASSERT_TRUE(spinUntil([&] { return vm().selectedSession()->isUsbStreaming; }));
        }
    }

    // Starts a log into a fresh folder with the button; the log file.
    fs::path startLog()
    {
        const fs::path folder = world.dir.path() / "logs";
        fs::create_directories(folder);
        vm().setLogFolderPath(QString::fromStdString(folder.string()));
        click(find<QPushButton>("startLoggingButton"));
        if (!spinUntil([&] { return vm().isLogging() && !vm().isLoggingTransitionInProgress(); })) return {};
        return folder / vm().logFileName().toStdString();
    }

    testing::WindowWorld world;
    testing::ScopedEnvironment environment;
    QString settingsFile;  // the world's own when empty
    std::shared_ptr<testing::StallingLogFiles> logFiles;  // the system's when empty
    test::FakeDfuTool tool;
    std::vector<std::unique_ptr<sim::ScannerSimulator>> sims;
    std::unique_ptr<QuorvelApplication> app;
    int terminations = 0;
    // When set, the dfu-util services' clock stands still but for the test's own moves.
    bool simulatedDfuClock = false;
    std::chrono::nanoseconds dfuClock{std::chrono::hours(1)};
    std::optional<std::chrono::milliseconds> listingTimeLimit;  // the default when empty
    // A chooser that answers is never taken for one that does not, however busy the machine.
    std::chrono::milliseconds chooserFrontLimit = testing::waitLimit;
    std::chrono::milliseconds chooserSilenceLimit = testing::waitLimit;
};

// Fresh profile to a checked CSV: the log folder and the calibration file chosen through
// the file dialog, one scanner on USB and one added by hand on TCP, both streaming, the
// calibration assigned with a port mapping, three seconds logged and the file read back.
TEST_F(FirstHour, FromAFreshProfileToACheckedCsv)
{
    // The USB scanner's ports read an interior point of the reference calibration (yaw
    // about -17 degrees) under the file's own mapping, whose Top port is P5; P7 reads the
    // same as P5, so the point stays the same once Top is moved to P7.
    sim::SimConfig probe;
    probe.settings.rateID = 2;  // 250 Hz
    probe.flow.kind = sim::FlowModel::Kind::constant;
    probe.flow.constant = {4.3234f, 0.2734f, 12.5f, 7.4734f, 3.4234f, 101.0f, 3.4234f, 99.2f};
    probe.flow.noisePa = 0.02;
    plugUsb("ttyACM0", probe);
    sim::SimConfig tcpConfig = testing::simConfig(sim::Family::tm40, 0x5A);
    tcpConfig.settings.rateID = 2;
    sims.push_back(std::make_unique<sim::ScannerSimulator>(tcpConfig));
    const std::uint16_t tcpPort = sims.back()->listenTcp();
    makeApp();
    ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));

    // A fresh profile has no log folder; the folder field is read-only, so "..." is the way.
    auto* folderField = find<QLineEdit>("logFolderField");
    ASSERT_TRUE(folderField);
    EXPECT_TRUE(folderField->text().isEmpty());
    const fs::path logs = world.dir.path() / "my logs";
    fs::create_directories(logs);
    answerNextChooser(logs);
    click(find<QPushButton>("chooseLogFolderButton"));
    ASSERT_TRUE(spinUntil([&] { return vm().logFolderPath() == QString::fromStdString(logs.string()); }))
        << vm().logFolderPath().toStdString();
    EXPECT_EQ(folderField->text(), QString::fromStdString(logs.string()));

    // Import the calibration through the Calibration Library's file chooser.
    openFromFileMenu("fileCalibrationLibraryAction");
    QMainWindow* library = window(WindowId::calibrationLibrary);
    ASSERT_TRUE(library && library->isVisible());
    answerNextChooser(calibrationFixture());
    click(buttonLabelled(*library, QStringLiteral("Import CSV...")));
    ASSERT_TRUE(spinUntil([&] { return vm().calibrationDefinitions().size() == 1; }))
        << vm().calibrationLibraryStatus().toStdString();
    // The library keeps its own copy of the file.
    EXPECT_TRUE(std::any_of(fs::directory_iterator(world.dir.path() / "calibrations"), fs::directory_iterator(),
                            [](const fs::directory_entry& entry) {
                                return entry.path().filename().string().rfind("probe_reference", 0) == 0;
                            }));

    // The TCP scanner: added by hand, then connected by address and port.
    mainWindow()->activateWindow();
    click(find<QPushButton>("addScannerButton"));
    QDialog* sheet = openModal<QDialog>();
    ASSERT_TRUE(sheet);
    click(buttonLabelled(*sheet, QStringLiteral("TM-40 TCP Only")));
    ASSERT_TRUE(spinUntil([&] { return vm().connectedScannerItems().size() == 2; }));
    selectScanner(1);
    auto* address = find<QLineEdit>("tcpAddressField");
    auto* port = find<QLineEdit>("tcpPortField");
    ASSERT_TRUE(address && port);
    for (auto [field, text] :
         {std::pair{address, QStringLiteral("127.0.0.1")}, std::pair{port, QString::number(tcpPort)}}) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    click(find<QPushButton>("tcpConnectButton"));
    ASSERT_TRUE(spinUntil([&] { return vm().isTcpConnected() && vm().latestDeviceStatus(); }))
        << world.console->messages().join('\n').toStdString();

    // Both stream: the USB one over USB, the TCP one over TCP.
    selectScanner(0);
    click(find<QPushButton>("startUsbButton"));
    ASSERT_TRUE(spinUntil([&] { return vm().selectedSession() && vm().selectedSession()->isUsbStreaming; }));
    selectScanner(1);
    click(find<QPushButton>("startTcpButton"));
    ASSERT_TRUE(spinUntil([&] { return vm().selectedSession() && vm().selectedSession()->isTcpStreaming; }));

    // The calibration on the USB scanner, with its Top port moved to P7 in the library.
    selectScanner(0);
    chooseRow(find<QComboBox>("calibrationPicker"), 1);
    ASSERT_TRUE(spinUntil([&] { return !vm().selectedCalibrationID().isEmpty(); }));
    library->activateWindow();
    selectFirstCalibrationRow(*library);
    QComboBox* top = nullptr;
    for (auto* label : library->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Top")) top = qobject_cast<QComboBox*>(label->buddy());
    }
    ASSERT_TRUE(top);
    chooseRow(top, 6);
    ASSERT_TRUE(spinUntil([&] {
        return find<QLabel>("activeMappingLabel")->text().contains(QStringLiteral("Top: P7"));
    })) << find<QLabel>("activeMappingLabel")->text().toStdString();
    ASSERT_TRUE(spinUntil([&] { return vm().currentCalibrationResult().statusText != "Waiting for live data"; }));

    // Three seconds of log.
    mainWindow()->activateWindow();
    click(find<QPushButton>("startLoggingButton"));
    ASSERT_TRUE(spinUntil([&] { return vm().isLogging() && !vm().isLoggingTransitionInProgress(); }));
    const fs::path file = logs / vm().logFileName().toStdString();
    QElapsedTimer logged;
    logged.start();
    spinUntil([&] { return logged.elapsed() >= 3000; }, 4000);
    click(find<QPushButton>("stopLoggingButton"));
    ASSERT_TRUE(spinUntil([&] { return !vm().isLogging() && !vm().isLoggingTransitionInProgress(); }));

    // The file: both scanners' columns, the calibration with its mapping, whole rows over
    // three seconds at 250 Hz.
    const std::string text = readFile(file);
    ASSERT_FALSE(text.empty()) << file;
    const auto blank = text.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string header = text.substr(0, blank);
    EXPECT_NE(header.find("S1_CalibrationFile,probe_reference"), std::string::npos) << header;
    EXPECT_NE(header.find("Top:P7"), std::string::npos) << header;
    std::istringstream lines(text.substr(blank + 2));
    std::string columnLine;
    std::getline(lines, columnLine);
    const std::vector<std::string> columns = splitLine(columnLine, ',');
    const auto column = [&](const std::string& name) {
        const auto found = std::find(columns.begin(), columns.end(), name);
        return found == columns.end() ? -1 : static_cast<int>(found - columns.begin());
    };
    for (const char* name :
         {"SysTime_ms", "S1_P1", "S1_P8", "S1_Yaw_deg", "S1_Pitch_deg", "S1_Velocity_mps", "S2_P1", "S2_P8"})
        EXPECT_GE(column(name), 0) << name << " in " << columnLine;
    EXPECT_EQ(column("S2_Yaw_deg"), -1);
    int rows = 0;
    int rowsWithBoth = 0;
    int rowsWithYaw = 0;
    double firstTime = 0;
    double lastTime = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> cells = splitLine(line, ',');
        ASSERT_EQ(cells.size(), columns.size()) << line;
        const double time = std::stod(cells[0]);
        if (rows == 0) firstTime = time;
        EXPECT_GE(time, lastTime);
        lastTime = time;
        ++rows;
        rowsWithBoth += !cells[static_cast<std::size_t>(column("S1_P1"))].empty() &&
                        !cells[static_cast<std::size_t>(column("S2_P1"))].empty();
        if (const std::string& yaw = cells[static_cast<std::size_t>(column("S1_Yaw_deg"))]; !yaw.empty()) {
            ++rowsWithYaw;
            EXPECT_NEAR(std::stod(yaw), -17.3, 1.0) << line;
        }
    }
    EXPECT_GE(lastTime - firstTime, 2800) << rows << " rows";
    EXPECT_GE(rows, 600);
    EXPECT_GE(rowsWithBoth, rows / 2);
    EXPECT_GE(rowsWithYaw, rows / 2);
}

// Deleting a calibration goes through its confirmation: Cancel keeps it, Delete removes it.
TEST_F(FirstHour, DeletingACalibrationAsksFirst)
{
    fs::create_directories(world.dir.path() / "calibrations");
    fs::copy_file(calibrationFixture(), world.dir.path() / "calibrations" / "probe_reference.csv");
    makeApp();
    ASSERT_TRUE(spinUntil([&] { return vm().calibrationDefinitions().size() == 1; }));
    openFromFileMenu("fileCalibrationLibraryAction");
    QMainWindow* library = window(WindowId::calibrationLibrary);
    ASSERT_TRUE(library);
    selectFirstCalibrationRow(*library);

    click(buttonLabelled(*library, QStringLiteral("Delete")));
    answerMessageBox(QStringLiteral("Delete Calibration?"), QStringLiteral("Cancel"));
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(vm().calibrationDefinitions().size(), 1u);

    click(buttonLabelled(*library, QStringLiteral("Delete")));
    answerMessageBox(QStringLiteral("Delete Calibration?"), QStringLiteral("Delete"));
    ASSERT_TRUE(spinUntil([&] { return vm().calibrationDefinitions().empty(); }));
    EXPECT_FALSE(fs::exists(world.dir.path() / "calibrations" / "probe_reference.csv"));
}

// Blue pixels of the yaw/pitch indicator: the ball, when one is drawn.
int ballPixels(QWidget& indicator)
{
    const QImage image = indicator.grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y) == QColor(31, 73, 125) ? 1 : 0;
    return count;
}

// A calibration taken away from streaming scanners, by "None" in the picker or by deleting
// it in the Calibration Library, leaves no number behind: yaw, pitch and velocity read "-"
// and the indicator is empty, for the selected scanner and for the other, however long
// they go on streaming. Screenshots: build/screenshots/main-calibrated-none*.png.
TEST_F(FirstHour, ACalibrationTakenAwayLeavesNoValuesBehind)
{
    fs::create_directories(world.dir.path() / "calibrations");
    fs::copy_file(calibrationFixture(), world.dir.path() / "calibrations" / "probe_reference.csv");
    sim::SimConfig probe;
    probe.settings.rateID = 2;  // 250 Hz
    probe.flow.kind = sim::FlowModel::Kind::constant;
    probe.flow.constant = {4.3234f, 0.2734f, 12.5f, 7.4734f, 3.4234f, 101.0f, 3.4234f, 99.2f};
    plugUsb("ttyACM0", probe);
    plugUsb("ttyACM1", probe);
    makeApp();
    streamAllOverUsb(2);
    auto* tabs = find<QTabWidget>("dataTabs");
    tabs->setCurrentIndex(1);
    auto* picker = find<QComboBox>("calibrationPicker");
    auto* indicator = find<QWidget>("yawPitchIndicator");
    const std::vector<QLabel*> values{find<QLabel>("yawValueLabel"), find<QLabel>("pitchValueLabel"),
                                      find<QLabel>("velocityValueLabel")};
    const auto showsValues = [&] {
        return std::all_of(values.begin(), values.end(), [](QLabel* v) { return v->text() != QStringLiteral("-"); });
    };
    const auto showsNone = [&] {
        return std::all_of(values.begin(), values.end(), [](QLabel* v) { return v->text() == QStringLiteral("-"); });
    };
    for (int slot : {0, 1}) {
        selectScanner(slot);
        chooseRow(picker, 1);
        ASSERT_TRUE(spinUntil(showsValues)) << values[0]->text().toStdString();
    }
    const CalibrationResult shown = vm().currentCalibrationResult();
    ASSERT_TRUE(shown.isValid);
    ASSERT_GT(ballPixels(*indicator), 20);

    // Frames computed with the calibration just before it goes may still wait to be shown
    // when it goes; one such result is put in their place the moment before, so what
    // happens to a user now and then happens here every time.
    const auto resultInFlight = [&](int slot) {
        ScannerAcquisitionPresentation late;
        late.sessionID = vm().session(slot)->sessionID;
        late.slotID = slot;
        late.latestCalibrationResult = shown;
        vm().acquisitionMailbox().post(late);
    };
    // Long after the change, with both scanners streaming all along.
    const auto staysEmpty = [&](const char* when) {
        SCOPED_TRACE(when);
        const std::uint64_t from = sims[0]->snapshot().readingsProduced;
        EXPECT_TRUE(spinUntil([&] { return sims[0]->snapshot().readingsProduced > from + 125 && showsNone(); }))
            << values[0]->text().toStdString();
        EXPECT_FALSE(vm().currentCalibrationResult().isValid);
        EXPECT_EQ(vm().currentCalibrationResult().statusText, "No calibration assigned");
        EXPECT_EQ(ballPixels(*indicator), 0);
    };

    // "None" for the selected scanner.
    picker->setFocus();
    resultInFlight(1);
    QTest::keyClick(picker, Qt::Key_Home);
    ASSERT_EQ(picker->currentText(), QStringLiteral("None"));
    staysEmpty("None");
    EXPECT_EQ(find<QLabel>("probeTypeLabel")->text(), QStringLiteral("Probe type: -"));
    const QSize defaultSize = mainWindow()->size();
    for (const auto& [size, name] :
         {std::pair{defaultSize, "main-calibrated-none.png"}, std::pair{QSize(1, 1), "main-calibrated-none-min.png"}}) {
        mainWindow()->resize(size);
        spinUntil([] { return false; }, 500);  // the layout and a few frames of the chart
        testing::saveScreenshot(*mainWindow(), name);
    }
    mainWindow()->resize(defaultSize);

    // Both calibrated again, the other one selected, and the file deleted in the library.
    chooseRow(picker, 1);
    ASSERT_TRUE(spinUntil(showsValues));
    selectScanner(0);
    ASSERT_TRUE(spinUntil(showsValues));
    openFromFileMenu("fileCalibrationLibraryAction");
    QMainWindow* library = window(WindowId::calibrationLibrary);
    ASSERT_TRUE(library);
    selectFirstCalibrationRow(*library);
    click(buttonLabelled(*library, QStringLiteral("Delete")));
    QMessageBox* confirmation = openModal<QMessageBox>();
    ASSERT_TRUE(confirmation);
    QPushButton* remove = buttonLabelled(*confirmation, QStringLiteral("Delete"));
    ASSERT_TRUE(remove);
    resultInFlight(0);
    resultInFlight(1);
    click(remove);
    ASSERT_TRUE(spinUntil([&] { return vm().calibrationDefinitions().empty(); }));
    staysEmpty("deleted, the selected scanner");
    selectScanner(1);
    staysEmpty("deleted, the other scanner");
}

// What the user is told when a log ends without their Stop: the "Logging Stopped" alert's
// first sentence names the cause. A lost scanner leaves a whole file behind, so only a
// writer that could not go on (or could not begin) speaks of writing the file.
struct AlertCase {
    const char* name;
    bool overTcp;
    // Breaks the running log; the log file and the fake USB bus. Without a log: the folder
    // of the start.
    std::function<void(sim::ScannerSimulator&, const fs::path&, testing::FakeUsbBus&)> breakLog;
    const char* unwritableFolder;
    QString text;
};

void PrintTo(const AlertCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoggingStoppedAlertTest : public FirstHour, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(LoggingStoppedAlertTest, OpensWithTheCause)
{
    const AlertCase& c = GetParam();
    sim::ScannerSimulator* scanner = nullptr;
    if (c.overTcp) {
        sims.push_back(std::make_unique<sim::ScannerSimulator>(testing::simConfig(sim::Family::tm40, 0x61)));
        scanner = sims.back().get();
        const std::uint16_t port = scanner->listenTcp();
        makeApp();
        click(find<QPushButton>("addScannerButton"));
        QDialog* sheet = openModal<QDialog>();
        ASSERT_TRUE(sheet);
        click(buttonLabelled(*sheet, QStringLiteral("TM-40 TCP Only")));
        ASSERT_TRUE(spinUntil([&] { return vm().sessionCount() == 1; }));
        for (auto [name, text] : {std::pair{"tcpAddressField", QStringLiteral("127.0.0.1")},
                                  std::pair{"tcpPortField", QString::number(port)}}) {
            auto* field = find<QLineEdit>(name);
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, text);
        }
        click(find<QPushButton>("tcpConnectButton"));
        ASSERT_TRUE(spinUntil([&] { return vm().isTcpConnected() && vm().latestDeviceStatus(); }));
        click(find<QPushButton>("startTcpButton"));
        ASSERT_TRUE(spinUntil([&] { return vm().selectedSession()->isTcpStreaming; }));
    } else {
        scanner = &plugUsb("ttyACM0", {});
        makeApp();
        ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));
        streamAllOverUsb(1);
    }
    if (c.unwritableFolder) {
        if (!fs::is_directory(c.unwritableFolder)) GTEST_SKIP() << "no " << c.unwritableFolder;
        vm().setLogFolderPath(QString::fromLatin1(c.unwritableFolder));
        click(find<QPushButton>("startLoggingButton"));
    } else {
        const fs::path file = startLog();
        ASSERT_FALSE(file.empty());
        ASSERT_TRUE(spinUntil([&] { return fs::file_size(file) > 2048; }));  // rows are being written
        c.breakLog(*scanner, file, world.bus);
    }
    QMessageBox* alert = openModal<QMessageBox>();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Logging Stopped"));
    // The transport's failed read and the discovery scan both see an unplug; whichever comes
    // first names it.
    QString text = alert->text();
    text.replace(QStringLiteral("(USB disconnect)"), QStringLiteral("(USB transport error)"));
    EXPECT_EQ(text.toStdString(), c.text.toStdString()) << alert->text().toStdString();
    answerMessageBox(QStringLiteral("Logging Stopped"), QStringLiteral("OK"));
    EXPECT_FALSE(vm().isLogging());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LoggingStoppedAlertTest,
    ::testing::Values(
        AlertCase{"unplugged", false,
                  [](sim::ScannerSimulator& scanner, const fs::path&, testing::FakeUsbBus& bus) {
                      scanner.unplug();
                      bus.unplug("ttyACM0");
                  },
                  nullptr,
                  QStringLiteral("S1 was disconnected.\n\nStopped: disconnect detected on S1 (USB transport error).")},
        AlertCase{
            "tcpDropped", true,
            [](sim::ScannerSimulator& scanner, const fs::path&, testing::FakeUsbBus&) { scanner.closeTcpClient(true); },
            nullptr,
            QStringLiteral("S1 was disconnected.\n\nStopped: disconnect detected on S1 (TCP transport error).")},
        AlertCase{"fileDeleted", false,
                  [](sim::ScannerSimulator&, const fs::path& file, testing::FakeUsbBus&) { fs::remove(file); }, nullptr,
                  QStringLiteral("Quorvel could not continue writing the CSV file.\n\nThe CSV log file was deleted or "
                                 "moved, or its folder was, while the log was being written.")},
        // A folder that takes no new file, whoever runs the test (root included).
        AlertCase{"folderTakesNoFile",
                  false,
                  {},
                  "/sys/kernel",
                  QStringLiteral("Quorvel could not continue writing the CSV file.\n\nCould not create the CSV log "
                                 "file. /sys/kernel/Log_File_1.csv: Permission denied.")}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings folder lost after start-up: the first setting that cannot be saved says so
// on the status line, instead of being lost at the quit without a word.
TEST_F(FirstHour, ASettingThatCannotBeSavedIsReportedOnTheStatusLine)
{
    const fs::path profile = world.dir.path() / "profile";
    fs::create_directories(profile);
    settingsFile = QString::fromStdString((profile / "settings.ini").string());
    makeApp();
    auto* line = find<QLabel>("statusLineText");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->text().isEmpty()) << line->text().toStdString();

    // Another program takes the folder away: a plain file now stands in its place.
    fs::rename(profile, world.dir.path() / "profile-away");
    std::ofstream(profile) << "not a folder";
    const fs::path logs = world.dir.path() / "logs";
    fs::create_directories(logs);
    answerNextChooser(logs);
    click(find<QPushButton>("chooseLogFolderButton"));
    ASSERT_TRUE(spinUntil([&] { return vm().logFolderPath() == QString::fromStdString(logs.string()); }));
    ASSERT_TRUE(spinUntil([&] { return !line->text().isEmpty(); })) << "nothing on the status line";
    EXPECT_TRUE(line->text().endsWith(QStringLiteral("[Settings] Settings cannot be saved to ") + settingsFile +
                                      QStringLiteral(": changes made now are lost when Quorvel quits.")))
        << line->text().toStdString();
}

// The folder chooser, a window of another process, as the display shows it: kept over the
// window that asked but not modal to it (that window keeps the keyboard while the user
// works in it); a tool window opened from the menu covers it, and the next "..." brings it
// back to the front instead of doing nothing.
TEST_F(FirstHour, TheFolderChooserStaysOverItsWindowAndComesBackToTheFront)
{
    makeApp();
    const testing::DisplayClient display;
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});  // the user leaves it open
    click(find<QPushButton>("chooseLogFolderButton"));
    std::vector<pid_t> choosers;
    std::optional<xcb_window_t> chooser;
    ASSERT_TRUE(spinUntil([&] {
        choosers = testing::liveChildren("chooser_standin");
        chooser = choosers.size() == 1 ? display.windowOf(choosers[0]) : std::nullopt;
        return chooser.has_value();
    })) << "no chooser showed";
    const auto main = static_cast<xcb_window_t>(mainWindow()->winId());
    EXPECT_EQ(display.transientFor(*chooser), main);
    EXPECT_FALSE(display.hasState(*chooser, "_NET_WM_STATE_MODAL"));
    EXPECT_TRUE(display.isAbove(*chooser, main));

    openFromFileMenu("fileCalibrationLibraryAction");
    ASSERT_TRUE(window(WindowId::calibrationLibrary));
    const auto library = static_cast<xcb_window_t>(window(WindowId::calibrationLibrary)->winId());
    ASSERT_TRUE(spinUntil([&] { return display.isAbove(library, *chooser); })) << "the library never covered it";
    click(find<QPushButton>("chooseLogFolderButton"));
    EXPECT_TRUE(spinUntil([&] { return display.isAbove(*chooser, library) && display.isAbove(*chooser, main); }))
        << "the chooser did not come to the front";
    EXPECT_EQ(testing::liveChildren("chooser_standin"), choosers) << "a second chooser opened";
}

// A button pressed through its accessibility action while another window is the active
// one: the chooser it opens is kept over the window of that button, not over the active
// one (which it would otherwise be centred on, and go with).
TEST_F(FirstHour, AChooserIsKeptOverTheWindowWhoseButtonAsked)
{
    makeApp();
    const testing::DisplayClient display;
    openFromFileMenu("fileCalibrationLibraryAction");
    QMainWindow* library = window(WindowId::calibrationLibrary);
    ASSERT_TRUE(library);
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});  // the user leaves it open
    struct Case {
        const char* name;
        QMainWindow* active;
        QPushButton* button;
        QMainWindow* asking;
    };
    const Case cases[] = {
        {"... while the library is active", library, find<QPushButton>("chooseLogFolderButton"), mainWindow()},
        {"Import CSV... while the main window is active", mainWindow(),
         buttonLabelled(*library, QStringLiteral("Import CSV...")), library},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.active->activateWindow();
        ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == c.active; }));
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(c.button);
        ASSERT_TRUE(button && button->actionInterface());
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        std::vector<pid_t> choosers;
        std::optional<xcb_window_t> chooser;
        ASSERT_TRUE(spinUntil([&] {
            choosers = testing::liveChildren("chooser_standin");
            chooser = choosers.size() == 1 ? display.windowOf(choosers[0]) : std::nullopt;
            return chooser.has_value();
        })) << "no chooser showed";
        EXPECT_EQ(display.transientFor(*chooser), static_cast<xcb_window_t>(c.asking->winId()));
        ::kill(choosers[0], SIGTERM);  // the user ends it
        ASSERT_TRUE(spinUntil([] { return testing::liveChildren("chooser_standin").empty(); }));
    }
}

// Closing the Calibration Library ends the import chooser it opened, and nothing is said:
// the user closed what asked. The next "Import CSV..." opens one that imports.
TEST_F(FirstHour, ClosingTheLibraryEndsItsImportChooser)
{
    makeApp();
    const testing::DisplayClient display;
    openFromFileMenu("fileCalibrationLibraryAction");
    QMainWindow* library = window(WindowId::calibrationLibrary);
    ASSERT_TRUE(library);
    ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == library; }));
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});  // the user leaves it open
    click(buttonLabelled(*library, QStringLiteral("Import CSV...")));
    std::optional<xcb_window_t> chooser;
    ASSERT_TRUE(spinUntil([&] {
        const std::vector<pid_t> choosers = testing::liveChildren("chooser_standin");
        chooser = choosers.size() == 1 ? display.windowOf(choosers[0]) : std::nullopt;
        return chooser.has_value();
    })) << "no chooser showed";
    EXPECT_EQ(display.transientFor(*chooser), static_cast<xcb_window_t>(library->winId()));

    library->close();
    EXPECT_TRUE(spinUntil([] { return testing::liveChildren("chooser_standin").empty(); }))
        << "the chooser outlived its window";
    EXPECT_FALSE(vm().calibrationLibraryStatusIsError()) << vm().calibrationLibraryStatus().toStdString();

    openFromFileMenu("fileCalibrationLibraryAction");
    answerNextChooser(calibrationFixture());
    click(buttonLabelled(*library, QStringLiteral("Import CSV...")));
    EXPECT_TRUE(spinUntil([&] { return vm().calibrationDefinitions().size() == 1; }))
        << vm().calibrationLibraryStatus().toStdString();
}

// "..." while the open folder chooser does not answer (stopped, as a debugger stops it):
// that one is closed, a new one opens and takes the user's choice, and the status line
// says what happened.
TEST_F(FirstHour, APressReplacesAFolderChooserThatDoesNotAnswer)
{
    chooserFrontLimit = 200ms;  // a stopped chooser never answers, however long it is given
    makeApp();
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});
    click(find<QPushButton>("chooseLogFolderButton"));
    std::vector<pid_t> choosers;
    ASSERT_TRUE(spinUntil([&] {
        choosers = testing::liveChildren("chooser_standin");
        return choosers.size() == 1;
    }));
    ASSERT_EQ(::kill(choosers[0], SIGSTOP), 0);
    ASSERT_TRUE(spinUntil([&] { return testing::processState(choosers[0]) == "T"; }));

    const fs::path logs = world.dir.path() / "logs";
    fs::create_directories(logs);
    answerNextChooser(logs);
    click(find<QPushButton>("chooseLogFolderButton"));
    ASSERT_TRUE(spinUntil([&] { return vm().logFolderPath() == QString::fromStdString(logs.string()); }));
    auto* line = find<QLabel>("statusLineText");
    ASSERT_TRUE(line);
    EXPECT_TRUE(spinUntil([&] {
        return line->text().endsWith(
            QStringLiteral("[Logging] The log folder chooser did not answer, so it was closed and a new one opened."));
    })) << line->text().toStdString();
    EXPECT_TRUE(spinUntil([] { return testing::liveChildren("chooser_standin").empty(); }))
        << "the stopped chooser was not ended";
    saveAtBothSizes(*mainWindow(), "main-chooser-replaced");
}

// A folder chooser that stops answering (stopped, as a debugger stops it) is closed by
// itself once it has been silent for its limit, whenever it stops: before its dialog shows,
// with its dialog on the display before the window has heard that it shows, or after. It
// does not stay over "...": its dialog goes, the status line says so, and the next "..."
// opens one that works (build/screenshots/main-chooser-silent*.png).
TEST_F(FirstHour, AFolderChooserThatStopsAnsweringIsClosedByItself)
{
    // Long enough for a chooser that answers to start on a busy machine.
    chooserSilenceLimit = 4s;
    makeApp();
    const testing::DisplayClient display;
    auto* line = find<QLabel>("statusLineText");
    ASSERT_TRUE(line);
    const QString closed =
        QStringLiteral("[Logging] Cannot choose the log folder: the chooser stopped answering, so it was closed.");
    struct Moment {
        const char* name;
        const char* stop;  // QUORVEL_CHOOSER_STOP of the stand-in
        bool dialogShown;
    };
    const Moment moments[] = {
        {"before its dialog shows", "before-dialog", false},
        {"its dialog shown, not yet reported", "unreported", true},
        {"its dialog shown and reported", "reported", true},
    };
    int given = 0;
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        environment.set("QUORVEL_CHOOSER_SCRIPT", {});
        environment.set("QUORVEL_CHOOSER_STOP", QString::fromLatin1(moment.stop));
        click(find<QPushButton>("chooseLogFolderButton"));
        pid_t stopped = 0;
        ASSERT_TRUE(spinUntil([&] {
            const std::vector<pid_t> choosers = testing::liveChildren("chooser_standin");
            if (choosers.size() == 1 && testing::processState(choosers[0]) == "T") stopped = choosers[0];
            // One that took longer than the limit to start is given up before it stops: true too.
            return stopped != 0 || world.console->count(closed) == given + 1;
        })) << "no chooser stopped";
        if (stopped != 0) {
            EXPECT_EQ(display.windowOf(stopped).has_value(), moment.dialogShown);
        }
        EXPECT_TRUE(spinUntil([&] { return world.console->count(closed) == given + 1; })) << line->text().toStdString();
        ++given;
        EXPECT_TRUE(line->text().endsWith(closed)) << line->text().toStdString();
        if (stopped != 0) {
            EXPECT_TRUE(spinUntil([&] { return display.windowsOf(stopped).empty(); })) << "its dialog stayed";
        }
        EXPECT_TRUE(spinUntil([] { return testing::liveChildren("chooser_standin").empty(); }))
            << "the stopped chooser was not ended";

        environment.set("QUORVEL_CHOOSER_STOP", {});
        const fs::path logs = world.dir.path() / (std::string("logs-") + moment.stop);
        fs::create_directories(logs);
        answerNextChooser(logs);
        click(find<QPushButton>("chooseLogFolderButton"));
        EXPECT_TRUE(spinUntil([&] { return vm().logFolderPath() == QString::fromStdString(logs.string()); }));
    }
    // The line still says what happened last.
    saveAtBothSizes(*mainWindow(), "main-chooser-silent");
}

// A chooser that cannot take the request to end (stopped, as a debugger stops it) goes with
// the application's quit, whether the user quits from the menu or closes the main window
// and whether or not the window has heard that its dialog shows: nothing of the application
// runs after its quit to end the chooser later, so the quit kills it and takes it off the
// display. Here the event loop stands still from the quit on, as the application's has
// ended.
TEST_F(FirstHour, AChooserThatCannotEndGoesWithTheQuit)
{
    struct Case {
        const char* name;
        bool fromTheMenu;  // else the main window is closed
        const char* stop;  // QUORVEL_CHOOSER_STOP of the stand-in
    };
    const Case cases[] = {
        {"File > Quit, its dialog reported", true, "reported"},
        {"File > Quit, its dialog not yet reported", true, "unreported"},
        {"the main window closed, its dialog reported", false, "reported"},
        {"the main window closed, its dialog not yet reported", false, "unreported"},
    };
    const testing::DisplayClient display;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        terminations = 0;
        makeApp();
        environment.set("QUORVEL_CHOOSER_SCRIPT", {});
        environment.set("QUORVEL_CHOOSER_STOP", QString::fromLatin1(c.stop));
        click(find<QPushButton>("chooseLogFolderButton"));
        pid_t chooser = 0;
        ASSERT_TRUE(spinUntil([&] {
            const std::vector<pid_t> choosers = testing::liveChildren("chooser_standin");
            chooser = choosers.size() == 1 && testing::processState(choosers[0]) == "T" ? choosers[0] : 0;
            return chooser != 0;
        })) << "no chooser stopped";
        ASSERT_TRUE(display.windowOf(chooser)) << "its dialog is not shown";

        if (c.fromTheMenu)
            openFromFileMenu(QuorvelApplication::quitActionName);
        else
            mainWindow()->close();
        ASSERT_TRUE(spinUntil([&] { return terminations == 1; }));
        const auto ended = [&] {
            const std::string state = testing::processState(chooser);
            return (state.empty() || state == "Z" || state == "X") && display.windowsOf(chooser).empty();
        };
        const auto deadline = std::chrono::steady_clock::now() + testing::waitLimit;
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(ended()) << "the chooser is " << testing::processState(chooser) << " with "
                             << display.windowsOf(chooser).size() << " windows shown";
    }
    environment.set("QUORVEL_CHOOSER_STOP", {});
}

// A calibration file chosen in an import chooser that was open when a log started is not
// imported, and the library's status line says so in red, naming the file
// (build/screenshots/calibration-library-import-during-log*.png).
TEST_F(FirstHour, AFileChosenAsALogBeganIsNotImportedAndTheLibrarySaysWhy)
{
    plugUsb("ttyACM0", {});
    makeApp();
    streamAllOverUsb(1);
    openFromFileMenu("fileCalibrationLibraryAction");
    QMainWindow* library = window(WindowId::calibrationLibrary);
    ASSERT_TRUE(library);
    // The user picks the file once the log has begun.
    const QString gate = world.dir.filePath(QStringLiteral("answer-now"));
    environment.set("QUORVEL_CHOOSER_GATE", gate);
    answerNextChooser(calibrationFixture());
    click(buttonLabelled(*library, QStringLiteral("Import CSV...")));
    ASSERT_TRUE(spinUntil([] { return testing::liveChildren("chooser_standin").size() == 1; }));
    mainWindow()->activateWindow();
    ASSERT_FALSE(startLog().empty());

    std::ofstream(gate.toStdString()) << "go";
    const QString expected = QStringLiteral("Import failed: ") + QString::fromStdString(calibrationFixture().string()) +
                             QStringLiteral(" was not imported: a log began while the file was being chosen.");
    QLabel* status = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (QLabel* label : library->findChildren<QLabel*>())
            if (label->text() == expected && label->isVisible()) status = label;
        return status != nullptr;
    })) << vm().calibrationLibraryStatus().toStdString();
    EXPECT_TRUE(vm().calibrationLibraryStatusIsError());
    EXPECT_TRUE(vm().calibrationDefinitions().empty());
    saveAtBothSizes(*library, "calibration-library-import-during-log");

    click(find<QPushButton>("stopLoggingButton"));
    ASSERT_TRUE(spinUntil([&] { return !vm().isLogging() && !vm().isLoggingTransitionInProgress(); }));
}

// A scanner waiting in update mode: the prompt's "Open Firmware Updater" opens the window,
// and once the device has left, the window no longer shows it. The same beside another
// device in update mode that dfu-util can never open: what the listings show is there.
TEST_F(FirstHour, TheDfuPromptOpensTheFirmwareUpdater)
{
    for (const QByteArray& beside : {QByteArray(), anUnopenableDevice}) {
        SCOPED_TRACE(beside.isEmpty() ? "alone" : "beside a device that cannot be opened");
        TearDown();
        terminations = 0;
        tool.write("listing", oneTm40DfuDevice + beside);
        makeApp();
        answerMessageBox(QStringLiteral("DFU Device Detected"), QStringLiteral("Open Firmware Updater"));
        ASSERT_TRUE(spinUntil(
            [&] { return window(WindowId::firmwareUpdate) && window(WindowId::firmwareUpdate)->isVisible(); }));
        FirmwareUpdateWindow* content = firmwareWindow();
        ASSERT_TRUE(content);
        ASSERT_TRUE(spinUntil([&] { return content->parts().updateTarget->isVisible(); }));
        EXPECT_EQ(content->parts().updateTarget->text(), QStringLiteral("TM-40 device in Update Mode"));

        tool.write("listing", noDfuDevice + beside);
        ASSERT_TRUE(spinUntil([&] { return !content->parts().updateTarget->isVisible(); }));
        EXPECT_TRUE(content->viewModel().dfuDevices().isEmpty());
        EXPECT_EQ(content->parts().scannerSectionTitle->text(), QStringLiteral("Select scanner to update:"));
    }
}

// An update confirmed through the real "Confirm Update" box: the scanner goes into update
// mode, the fake dfu-util writes the loopback catalogue's image, and the scanner comes back
// with the new version.
TEST_F(FirstHour, AnUpdateConfirmedThroughTheConfirmation)
{
    test::TestHttpsResponder catalogue;
    const QByteArray image = serveTm40Firmware(catalogue);
    sim::ScannerSimulator& scanner = plugScannerThatEntersUpdateMode();
    makeApp(catalogue.endpoint());
    ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));

    FirmwareUpdateWindow* content = openUpdaterOffering113();
    ASSERT_TRUE(content);
    const auto& parts = content->parts();
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("V1.12"));

    // Cancel first: nothing starts.
    click(parts.startUpdate);
    answerMessageBox(QStringLiteral("Confirm Update"), QStringLiteral("Cancel"));
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(content->viewModel().phase(), FirmwareUpdatePhase::idle);
    EXPECT_FALSE(scanner.snapshot().enteredDfu);

    click(parts.startUpdate);
    QMessageBox* confirm = openModal<QMessageBox>();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), QStringLiteral("Update Scanner S1 (TM-40) to V1.13?"));
    answerMessageBox(QStringLiteral("Confirm Update"), QStringLiteral("Update"));
    ASSERT_TRUE(spinUntil(
        [&] {
            return content->viewModel().phase() == FirmwareUpdatePhase::waitingForReconnect ||
                   content->viewModel().phase() == FirmwareUpdatePhase::failed;
        },
        30000))
        << parts.statusLog->toPlainText().toStdString();
    ASSERT_EQ(content->viewModel().phase(), FirmwareUpdatePhase::waitingForReconnect)
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_TRUE(scanner.snapshot().enteredDfu);
    EXPECT_EQ(tool.read("received.bin"), image);

    tool.write("listing", noDfuDevice);
    plugBackWith113(scanner);
    ASSERT_TRUE(spinUntil([&] { return content->viewModel().phase() == FirmwareUpdatePhase::succeeded; }, 30000))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_EQ(parts.statusLog->toPlainText(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("V1.13"));
}

// The scanner to be updated is unplugged while the real "Confirm Update" box is open, a
// second TM-40 staying connected: the answer starts nothing, on neither scanner, and the
// window says why.
TEST_F(FirstHour, AScannerUnpluggedDuringTheConfirmationIsNotUpdatedNorIsAnother)
{
    test::TestHttpsResponder catalogue;
    serveTm40Firmware(catalogue);
    sim::ScannerSimulator& target = plugUsb("ttyACM0", {});
    sim::ScannerSimulator& other = plugUsb("ttyACM1", {});
    makeApp(catalogue.endpoint());
    ASSERT_TRUE(spinUntil([&] { return vm().connectedScannerItems().size() == 2; }));
    selectScanner(0);
    FirmwareUpdateWindow* content = openUpdaterOffering113();
    ASSERT_TRUE(content);
    const auto& parts = content->parts();

    click(parts.startUpdate);
    QMessageBox* confirm = openModal<QMessageBox>();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), QStringLiteral("Update Scanner S1 (TM-40) to V1.13?"));
    target.unplug();
    world.bus.unplug("ttyACM0");
    ASSERT_TRUE(spinUntil([&] {
        const auto rows = vm().connectedScannerItems();
        return std::none_of(rows.begin(), rows.end(),
                            [](const ConnectedScannerItem& row) { return row.slotID == 0 && row.isUsbConnected; });
    }));
    answerMessageBox(QStringLiteral("Confirm Update"), QStringLiteral("Update"));
    ASSERT_TRUE(spinUntil([&] { return content->viewModel().phase() == FirmwareUpdatePhase::failed; }))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_EQ(parts.statusLog->toPlainText(), QStringLiteral("The update target changed before the update began."));
    EXPECT_FALSE(target.snapshot().enteredDfu);
    EXPECT_FALSE(other.snapshot().enteredDfu);
    EXPECT_EQ(tool.listingRuns(), static_cast<long>(tool.calls().size()));  // dfu-util only listed
}

// The written image does not start: the scanner comes back as its boot loader instead of on
// USB. The wait ends as a failed update and the window offers the recovery; closed during
// the wait, the window is brought back by the "DFU Device Detected" prompt, ready for it
// too. The recovery then brings the scanner back with the new version.
TEST_F(FirstHour, AScannerBackInUpdateModeEndsTheUpdateAndCanBeRecovered)
{
    for (const bool closedMeanwhile : {false, true}) {
        SCOPED_TRACE(closedMeanwhile ? "window closed during the wait" : "window open");
        test::TestHttpsResponder catalogue;
        freshUpdateWaitingForTheScanner(closedMeanwhile ? "closed" : "open", catalogue);
        ASSERT_FALSE(HasFatalFailure());
        sim::ScannerSimulator& scanner = *sims.back();
        FirmwareUpdateWindow* content = firmwareWindow();
        const auto& parts = content->parts();
        if (closedMeanwhile) {
            // The firmware operation is over; only the wait for the scanner goes on.
            ASSERT_TRUE(spinUntil([&] { return !content->viewModel().runtimeFirmwareOperationInProgress(); }));
            ASSERT_TRUE(window(WindowId::firmwareUpdate)->close());
        }

        // Whether a listing saw the board gone before it is listed again depends on when the
        // listings ran; past the settle time it counts as in update mode either way.
        tool.write("listing", oneTm40DfuDevice);
        dfuClock += 10s;
        if (closedMeanwhile) {
            answerMessageBox(QStringLiteral("DFU Device Detected"), QStringLiteral("Open Firmware Updater"));
            ASSERT_TRUE(spinUntil([&] { return window(WindowId::firmwareUpdate)->isVisible(); }));
        } else {
            ASSERT_TRUE(spinUntil([&] {
                const QString status = parts.statusLog->toPlainText();
                return status ==
                           QStringLiteral("The scanner came back in update mode: the new firmware did not start.") ||
                       status == QStringLiteral("The scanner stayed in update mode: the new firmware did not start.");
            })) << parts.statusLog->toPlainText().toStdString();
        }
        expectRecoveryOffered(*content);
        ASSERT_FALSE(HasFatalFailure());

        recoverUntilBackWith113(*content, scanner);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("V1.13"));
    }
}

// After "stayed in update mode", dfu-util now and then cannot list everything: every third
// listing ends with status 74, or could not open the board and left it out. The window keeps
// offering the recovery all along (the target, the versions, Start Update, no USB notice),
// a click on Start Update asks for the recovery, and the recovery, whose own listings fail
// the same way, brings the scanner back.
TEST_F(FirstHour, ListingsThatFailNowAndThenLeaveTheRecoveryOffered)
{
    const QByteArray faults[] = {
        "exit=74\n" + noDfuDevice,
        noDfuDevice + "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_BUSY)\n",
    };
    for (const QByteArray& fault : faults) {
        SCOPED_TRACE(fault.toStdString());
        QFile::remove(tool.dir() + QStringLiteral("/listing-fault-every"));
        test::TestHttpsResponder catalogue;
        freshUpdateWaitingForTheScanner(fault.startsWith("exit") ? "status" : "unopened", catalogue);
        ASSERT_FALSE(HasFatalFailure());
        sim::ScannerSimulator& scanner = *sims.back();
        FirmwareUpdateWindow* content = firmwareWindow();
        // Past the settle time, the board still listed: it stayed in update mode.
        tool.write("listing", oneTm40DfuDevice);
        dfuClock += 10s;
        expectRecoveryOffered(*content);
        ASSERT_FALSE(HasFatalFailure());

        tool.write("listing-fault", fault);
        tool.write("listing-fault-every", "3");
        const long before = tool.listingRuns();
        int flips = 0;
        QString firstFlip;
        ASSERT_TRUE(spinUntil([&] {
            if (!offersTheRecovery(*content) && flips++ == 0) firstFlip = describeTheOffer(*content);
            return tool.listingRuns() >= before + 12;
        }));
        EXPECT_EQ(flips, 0) << firstFlip.toStdString();

        recoverUntilBackWith113(*content, scanner);
        ASSERT_FALSE(HasFatalFailure());
    }
}

// On a busy machine a DFU scan may answer long after it began. After the flash the board
// leaves update mode for a moment and comes back: the application's scan saw it, then began
// again while it was away, and still runs when the window's own listing has seen it back and
// said the new firmware did not start. That scan's answer is older than what the window
// shows, so the recovery stays offered through it and through the scan after it.
TEST_F(FirstHour, AScanBegunWhileTheBoardWasAwayDoesNotWithdrawItsRecovery)
{
    listingTimeLimit = 60s;  // a held listing is not cut short, however busy the machine
    test::TestHttpsResponder catalogue;
    freshUpdateWaitingForTheScanner("late", catalogue);  // the board has left update mode
    ASSERT_FALSE(HasFatalFailure());
    FirmwareUpdateWindow* content = firmwareWindow();
    const auto& parts = content->parts();
    const QString hold = tool.dir() + QStringLiteral("/listing-hold");
    const auto scanRunning = [&] { return QuorvelViewModelTestAccess::isDfuListingRunning(vm()); };
    // The application's scans stop, what runs of them ends, then `hold` decides whether the
    // listing the next request starts is held.
    const auto stopScans = [&] {
        vm().setIsDfuDiscoverySuspended(true);
        return spinUntil([&] { return !scanRunning(); });
    };
    const auto resumeScans = [&] {
        vm().setIsDfuDiscoverySuspended(false);
        vm().setPendingDfuRefresh(false);
        vm().requestDfuScan();
    };

    // With the scans stopped, the window's wait is the one listing: it is held, the board away.
    ASSERT_TRUE(stopScans());
    tool.write("listing-hold", "");
    ASSERT_TRUE(spinUntil([&] { return tool.heldListings().size() == 1; }));
    const qint64 waitListing = tool.heldListings().front();
    QFile::remove(hold);
    // The application's scan lists the board back...
    tool.write("listing", oneTm40DfuDevice);
    resumeScans();
    ASSERT_TRUE(spinUntil([&] { return vm().dfuDevices().size() == 1; }));
    // ...and its next one begins while the board is away again, and is held.
    ASSERT_TRUE(stopScans());
    tool.write("listing", noDfuDevice);
    tool.write("listing-hold", "");
    resumeScans();
    ASSERT_TRUE(spinUntil([&] { return tool.heldListings().size() == 2; }));
    QFile::remove(hold);
    const QList<qint64> held = tool.heldListings();
    const qint64 lateScan = held.front() == waitListing ? held.back() : held.front();

    // The board back for good. The wait's listing answers (away), its next one sees it back.
    tool.write("listing", oneTm40DfuDevice);
    ASSERT_TRUE(tool.releaseListing(waitListing));
    ASSERT_TRUE(spinUntil([&] {
        return parts.statusLog->toPlainText() ==
               QStringLiteral("The scanner came back in update mode: the new firmware did not start.");
    })) << parts.statusLog->toPlainText().toStdString();
    expectRecoveryOffered(*content);
    ASSERT_FALSE(HasFatalFailure());

    // The late scan answers; the scan after it is held, so the window shows what that answer
    // left behind.
    tool.write("listing-hold", "");
    ASSERT_TRUE(tool.releaseListing(lateScan));
    ASSERT_TRUE(spinUntil([&] {
        const QList<qint64> now = tool.heldListings();
        return now.size() == 1 && now.front() != lateScan;
    }));
    QFile::remove(hold);
    testing::deliverPosted();
    EXPECT_TRUE(offersTheRecovery(*content));
    EXPECT_EQ(vm().dfuDevices().size(), 1);
    // Scans follow one another from here on: the one after that answer begins only once it
    // has been published.
    const long listings = tool.listingRuns();
    ASSERT_TRUE(tool.releaseListing(tool.heldListings().front()));
    ASSERT_TRUE(spinUntil([&] { return tool.listingRuns() > listings; }));
    testing::deliverPosted();
    EXPECT_TRUE(offersTheRecovery(*content));
}

// Once the scanner is in update mode, another device in update mode shows up that dfu-util
// cannot open, so no listing is whole: the update cannot choose the scanner's board, ends
// saying what to do, and the window offers the recovery of the board the listings do show.
// The recovery flashes that named board and brings the scanner back; the board is then no
// longer offered.
TEST_F(FirstHour, AnUpdateBesideADeviceThatCannotBeOpenedEndsInItsRecovery)
{
    simulatedDfuClock = true;
    test::TestHttpsResponder catalogue;
    serveTm40Firmware(catalogue);
    sim::ScannerSimulator& scanner = plugUsb("ttyACM0", {});
    scanner.setEventHandler([this](const std::string& event) {
        if (event.rfind("entered update mode", 0) != 0) return;
        world.bus.unplug("ttyACM0");
        tool.write("listing", oneTm40DfuDevice + anUnopenableDevice);
    });
    tool.write("listing-after-flash", noDfuDevice + anUnopenableDevice);
    makeApp(catalogue.endpoint());
    ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));
    FirmwareUpdateWindow* content = openUpdaterOffering113();
    ASSERT_TRUE(content);
    const auto& parts = content->parts();
    click(parts.startUpdate);
    answerMessageBox(QStringLiteral("Confirm Update"), QStringLiteral("Update"));
    ASSERT_TRUE(
        spinUntil([&] { return content->viewModel().phase() == FirmwareUpdatePhase::waitingForMatchingDevice; }, 30000))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_TRUE(scanner.snapshot().enteredDfu);

    // The wait's time limit passes on the dfu-util services' clock.
    dfuClock += 11s;
    ASSERT_TRUE(spinUntil([&] { return content->viewModel().phase() == FirmwareUpdatePhase::failed; }))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_EQ(parts.statusLog->toPlainText(),
              QStringLiteral("Scanner S1 (TM-40) was sent into update mode, but dfu-util could not open a device in "
                             "update mode, so no device was chosen and nothing was flashed. If that device is the "
                             "scanner, give this user access to it and close any program that holds it; if it is "
                             "another device, disconnect it. Once the scanner is listed in update mode, recover it "
                             "here. dfu-util -l left out a device in update mode it could not open: ") +
                  QString::fromLatin1(anUnopenableDevice).trimmed() + u'.');
    expectRecoveryOffered(*content);
    ASSERT_FALSE(HasFatalFailure());

    recoverUntilBackWith113(*content, scanner);
    ASSERT_FALSE(HasFatalFailure());
    const QList<QStringList> calls = tool.calls();
    const auto flash = std::find_if(calls.begin(), calls.end(),
                                    [](const QStringList& call) { return call.contains(QStringLiteral("-D")); });
    ASSERT_NE(flash, calls.end());
    EXPECT_EQ(flash->mid(2, 2), (QStringList{QStringLiteral("-S"), QStringLiteral("TM40SIM")}));
    ASSERT_TRUE(spinUntil([&] { return vm().dfuDevices().isEmpty() && !testing::isShown(parts.updateTarget); }));
    EXPECT_EQ(parts.currentVersion->text(), QStringLiteral("V1.13"));
}

// Nothing comes back at all: the wait ends after two minutes on the dfu-util services'
// clock, not before, and the window's controls are usable again.
TEST_F(FirstHour, TheWaitForTheScannerEndsAfterTwoMinutes)
{
    simulatedDfuClock = true;
    test::TestHttpsResponder catalogue;
    serveTm40Firmware(catalogue);
    plugScannerThatEntersUpdateMode();
    makeApp(catalogue.endpoint());
    ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));
    updateUntilTheWaitForTheScanner();
    ASSERT_FALSE(HasFatalFailure());
    const auto& parts = firmwareWindow()->parts();

    const auto listings = [&] { return tool.listingRuns(); };
    const std::chrono::nanoseconds waitBegan = dfuClock;
    for (const auto elapsed : {1s, 60s, 119s, 120s}) {
        SCOPED_TRACE(elapsed.count());
        dfuClock = waitBegan + elapsed;
        const auto before = listings();
        ASSERT_TRUE(spinUntil([&] { return listings() >= before + 4; }));
        EXPECT_EQ(parts.statusLog->toPlainText(), waitingForTheScanner);
        EXPECT_FALSE(parts.checkForUpdates->isEnabled());
    }
    dfuClock = waitBegan + 120s + 1ms;
    ASSERT_TRUE(spinUntil([&] { return parts.checkForUpdates->isEnabled(); }))
        << parts.statusLog->toPlainText().toStdString();
    EXPECT_EQ(parts.statusLog->toPlainText(),
              QStringLiteral("The firmware was written successfully, but the scanner did not reconnect within 120 s. "
                             "Unplug the scanner and plug it in again; it shows up here once it is back."));
    EXPECT_FALSE(testing::isShown(parts.firstNotice)) << parts.firstNotice->title().toStdString();
    EXPECT_FALSE(testing::isShown(parts.progress));
}

// The catalogue host does not answer: the Firmware Updater says so, with the reason, and
// "Check for Updates" stays available.
TEST_F(FirstHour, AnUnreachableCatalogueShowsItsFailure)
{
    plugUsb("ttyACM0", {});
    makeApp();  // the world's catalogue is a closed loopback port
    ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));
    openFromFileMenu("fileFirmwareUpdaterAction");
    FirmwareUpdateWindow* content = firmwareWindow();
    ASSERT_TRUE(content);
    const auto& parts = content->parts();
    ASSERT_TRUE(spinUntil([&] {
        return parts.statusLog->toPlainText().startsWith(QStringLiteral("Could not load the firmware list: "));
    })) << parts.statusLog->toPlainText().toStdString();
    EXPECT_NE(parts.statusLog->toPlainText(), QStringLiteral("Firmware list updated."));
    EXPECT_EQ(parts.latestVersion->text(), QStringLiteral("Unavailable"));
    EXPECT_TRUE(parts.checkForUpdates->isEnabled());
    EXPECT_FALSE(parts.startUpdate->isEnabled());
}

// Reset to factory defaults goes through its confirmation: Cancel sends nothing, Reset
// restores the defaults.
TEST_F(FirstHour, AFactoryResetAsksFirst)
{
    plugUsb("ttyACM0", {});
    makeApp();
    ASSERT_TRUE(spinUntil([&] { return vm().isUsbConnected() && vm().latestDeviceStatus(); }));
    openFromFileMenu("fileConfigureDeviceAction");
    QMainWindow* configure = window(WindowId::configureDevice);
    ASSERT_TRUE(configure && configure->isVisible());
    const auto resetStatus = [&] {
        for (auto* label : configure->findChildren<QLabel*>()) {
            // The window's own status line, not the confirmation's text while it goes away.
            if (label->window() == configure && label->text().contains(QStringLiteral("default"), Qt::CaseInsensitive))
                return label->text();
        }
        return QString();
    };
    click(buttonLabelled(*configure, QStringLiteral("Reset to Factory Defaults")));
    answerMessageBox(QStringLiteral("Reset Settings"), QStringLiteral("Cancel"));
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(resetStatus().isEmpty()) << resetStatus().toStdString();

    click(buttonLabelled(*configure, QStringLiteral("Reset to Factory Defaults")));
    answerMessageBox(QStringLiteral("Reset Settings"), QStringLiteral("Reset"));
    ASSERT_TRUE(spinUntil([&] { return !resetStatus().isEmpty(); }))
        << world.console->messages().join('\n').toStdString();
    EXPECT_TRUE(resetStatus().contains(QStringLiteral("Factory default settings restored and saved.")))
        << resetStatus().toStdString();
}

// A log that waits for its folder is a log: the tool windows that change what it would
// write hold their controls from the moment it starts, as they do while it runs.
TEST_F(FirstHour, ToolWindowsHoldTheirControlsWhileALogWaitsForItsFolder)
{
    logFiles = std::make_shared<testing::StallingLogFiles>();
    const auto releaseFolder = qScopeGuard([&] { logFiles->releaseAll(); });
    plugUsb("ttyACM0", {});
    makeApp();
    streamAllOverUsb(1);
    openFromFileMenu("fileConfigureDeviceAction");
    QMainWindow* configure = window(WindowId::configureDevice);
    openFromFileMenu("fileCalibrationLibraryAction");
    QMainWindow* library = window(WindowId::calibrationLibrary);
    ASSERT_TRUE(configure && configure->isVisible() && library && library->isVisible());
    QWidget* banner = configure->findChild<QWidget*>(QStringLiteral("loggingBanner"));
    ASSERT_TRUE(banner);
    QPushButton* setRate = buttonLabelled(*configure, QStringLiteral("Set"));
    QPushButton* import = buttonLabelled(*library, QStringLiteral("Import CSV..."));
    ASSERT_TRUE(setRate && import);
    // Each window learns the model's state through queued signals: the checks wait for it.
    const auto held = [&] { return banner->isVisible() && !setRate->isEnabled() && !import->isEnabled(); };
    const auto usable = [&] { return !banner->isVisible() && setRate->isEnabled() && import->isEnabled(); };
    ASSERT_TRUE(spinUntil(usable)) << banner->isVisible() << setRate->isEnabled() << import->isEnabled();

    mainWindow()->activateWindow();
    logFiles->holdCreates(true);
    vm().setLogFolderPath(QString::fromStdString((world.dir.path() / "logs").string()));
    click(find<QPushButton>("startLoggingButton"));
    ASSERT_TRUE(spinUntil([&] { return logFiles->waiting() == 1; }));
    EXPECT_TRUE(vm().isLoggingTransitionInProgress());
    EXPECT_FALSE(vm().isLogging());
    EXPECT_TRUE(spinUntil(held)) << banner->isVisible() << setRate->isEnabled() << import->isEnabled();

    logFiles->holdCreates(false);
    logFiles->release();
    ASSERT_TRUE(spinUntil([&] { return vm().isLogging() && !vm().isLoggingTransitionInProgress(); }));
    // The windows have been told of the running log by now; they still hold everything.
    testing::deliverPosted();
    EXPECT_TRUE(held()) << banner->isVisible() << setRate->isEnabled() << import->isEnabled();
    click(find<QPushButton>("stopLoggingButton"));
    ASSERT_TRUE(spinUntil([&] { return !vm().isLogging() && !vm().isLoggingTransitionInProgress(); }));
    EXPECT_TRUE(spinUntil(usable)) << banner->isVisible() << setRate->isEnabled() << import->isEnabled();
}

// Stands in for the desktop's browser.
class RecordingBrowser : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

// A newer published version: the prompt's "Visit Download Page" opens the download page.
TEST_F(FirstHour, TheUpdatePromptOpensTheDownloadPage)
{
    test::TestHttpsResponder catalogue;
    catalogue.setRoute(QStringLiteral("/quorvel/latest_mac.json"), test::Route::json("{\"version\":\"9.0\"}"));
    RecordingBrowser browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    makeApp(catalogue.endpoint());
    QMessageBox* prompt = openModal<QMessageBox>();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->text().contains(QStringLiteral("(v9.0)"))) << prompt->text().toStdString();
    answerMessageBox(QStringLiteral("Quorvel Update Available"), QStringLiteral("Visit Download Page"));
    EXPECT_TRUE(spinUntil([&] { return browser.opened.size() == 1; }));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_TRUE(browser.opened[0].path().endsWith(QStringLiteral("/docs/start/downloads/pressure-scanner/")))
        << browser.opened[0].toString().toStdString();
}

}  // namespace
}  // namespace quorvel

#include "FirstHourTest.moc"
