// The main window's blocks on the real view model, fed by scanner-sim on pseudo-terminals
// behind a fake USB bus and on loopback TCP (Qt's offscreen platform; nothing is drawn).
#include "MainWindowTestSupport.h"
#include "support/StallingLogFiles.h"

#include "charts/ImPlotHostView.h"
#include "charts/SwitchingImPlotStripChartView.h"
#include "windows/common/ElidingComboBox.h"
#include "windows/main/AddScannerSheet.h"
#include "windows/main/CalibratedDataTab.h"
#include "windows/main/DataPane.h"
#include "windows/main/MainWindow.h"
#include "windows/main/QuorvelMainWindowModel.h"
#include "windows/main/Widgets.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QResizeEvent>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace quorvel {
namespace {

using testing::await;
using testing::child;
using testing::closedLoopbackPort;
using testing::isShown;
using testing::spinUntil;
using Access = QuorvelViewModelTestAccess;

// A hidden widget gets its resize event now rather than when it is shown.
void resize(QWidget* widget, QSize size)
{
    // The old size is read before resizing so the hand-made event carries both sizes;
    // QApplication::sendEvent delivers it at once, so the widget's resizeEvent and its layout run
    // before this helper returns and callers can read geometry straight after.
    const QSize old = widget->size();
    widget->resize(size);
    QResizeEvent event(size, old);
    QApplication::sendEvent(widget, &event);
}

// The view model and the main window's content, shown, with simulated scanners around it.
class MainWindowFixture : public ::testing::Test {
protected:
    // Every widget needs the application object, so it is made before any fixture member builds a
    // window.
    void SetUp() override { testing::widgetApplication(); }
    // The view model is shut down while the window still exists, then the window is destroyed
    // before the view model it was built from, so the window never outlives it.
    void TearDown() override
    {
        // A test that never calls open() leaves vm null, and then there is nothing to shut down.
        if (vm) {
            // EXPECT rather than ASSERT: an ASSERT would return from TearDown on failure and skip
            // the two resets below.
            EXPECT_TRUE(await(vm->shutdown()));
        }
        window.reset();
        vm.reset();
    }

    // Returns a reference that stays valid as more simulators are added, because the vector holds
    // unique_ptrs and growing it moves only the pointers.
    sim::ScannerSimulator& plugUsb(sim::Family family, const std::string& tty, const std::string& serial)
    {
        // The byte passed to simConfig is 0x10 plus the count before this push, so the first
        // simulator gets 0x10 and the second 0x11, and no two in one test share it.
        sims.push_back(std::make_unique<sim::ScannerSimulator>(
            testing::simConfig(family, static_cast<std::uint8_t>(0x10 + sims.size()))));
        // The simulator's plugIn result is handed to the fake bus under the given tty name and
        // serial number, which is where discovery later finds it.
        world.bus.plug(tty, family, serial, sims.back()->plugIn());
        return *sims.back();
    }

    // Timing and logFiles are read here, so a test must set them before calling open(); simulators
    // plugged earlier are on the bus before the view model first looks.
    void open()
    {
        Dependencies deps = world.dependencies();
        deps.timing = timing;
        // The world's own log file system is kept unless the test supplied one, as the
        // stalling-folder tests do.
        if (logFiles) deps.logFiles = logFiles;
        vm = std::make_unique<QuorvelViewModel>(deps);
        // The callback records each window id the main window asks to open, so tests can check
        // requests without any other window being built.
        window = std::make_unique<MainWindow>(std::make_shared<QuorvelMainWindowModel>(*vm),
                                              [this](const QString& id) { openedWindows << id; });
        // A window holding a GL widget cannot be shown on the offscreen platform, so the
        // content stays hidden and the model is started as showing it would.
        resize(window.get(), {1500, 900});
        vm->start();
    }

    // The window at its usual size and at its smallest, as <build>/screenshots/<stem>.png
    // and <stem>-min.png.
    void savePictures(const std::string& stem)
    {
        // The loop ends with the window at its minimum size, so a caller that needs the default
        // size afterwards resizes again, as the silent-stream test does before pressing Start.
        for (const auto& [size, suffix] : {std::pair{QSize(1500, 900), ""}, std::pair{window->minimumSize(), "-min"}}) {
            resize(window.get(), size);
            // grab renders the hidden window into a pixmap; the ASSERT on a null image returns
            // from this helper only, not from the calling test.
            const QImage image = window->grab().toImage();
            ASSERT_FALSE(image.isNull());
            const std::string name = stem + suffix + ".png";
            // The file lands in the screenshot folder as stem plus suffix, for example
            // main-port-held.png and main-port-held-min.png.
            EXPECT_TRUE(image.save(QString::fromStdString((testing::screenshotFolder() / name).string())));
        }
    }

    // Every lookup is by object name under the main window, which is why the tests rely on each
    // control having one.
    template <typename W>
    W* find(const char* name)
    {
        return child<W>(*window, name);
    }
    // Most controls the tests press are push buttons, hence this shorthand.
    QPushButton* button(const char* name) { return find<QPushButton>(name); }

    // The fake USB bus, its device folder, the console the view model writes to and a scratch
    // directory for log folders.
    testing::WindowWorld world;
    // Timing overrides a test sets before open(), for example shorter discovery and retry
    // intervals.
    ViewModelTiming timing;
    // Null unless a test replaces the log file system with one that can stall.
    std::shared_ptr<CSVLogFileSystem> logFiles;
    // Simulators owned for the whole test; they outlive the view model, which is destroyed in
    // TearDown.
    std::vector<std::unique_ptr<sim::ScannerSimulator>> sims;
    std::unique_ptr<QuorvelViewModel> vm;
    std::unique_ptr<MainWindow> window;
    // Ids passed to the window's open-window callback, in order.
    QStringList openedWindows;
};

TEST(MainWindowTextTest, CellTitleAndValueTexts)
{
    struct Cell {
        std::optional<float> value;
        const char* text;
    };
    // One decimal place with the sign kept: -0.04 shows "-0.0", -2500 shows "-2500.0", and a
    // missing value shows a dash.
    for (const Cell& cell :
         {Cell{std::nullopt, "-"}, Cell{12.345f, "12.3"}, Cell{-0.04f, "-0.0"}, Cell{0.0f, "0.0"},
          Cell{-2500.0f, "-2500.0"}, Cell{200.25f, "200.2"} /* a tie: to even, as printf */, Cell{200.75f, "200.8"}})
        EXPECT_EQ(pressureCellText(cell.value), QString::fromLatin1(cell.text));

    // The chart group is half the height with a floor of 280: 400/2 = 200 rises to 280, while
    // 1000/2 = 500 stands.
    EXPECT_EQ(chartGroupHeight(400), 280);
    EXPECT_EQ(chartGroupHeight(1000), 500);

    // The version text is trimmed of spaces and newlines; when nothing is left, or the string is
    // null, the title falls back to 1.0.
    EXPECT_EQ(mainWindowTitle(QStringLiteral(" 2.3.1\n")), QStringLiteral("Quorvel - Version 2.3.1"));
    EXPECT_EQ(mainWindowTitle(QStringLiteral("  \n")), QStringLiteral("Quorvel - Version 1.0"));
    EXPECT_EQ(mainWindowTitle(QString()), QStringLiteral("Quorvel - Version 1.0"));

    // A result with only isValid set is enough for values to be shown.
    CalibrationResult valid;
    valid.isValid = true;
    const CalibrationResult waiting = CalibrationResult::invalid("Waiting for live data");
    // Two decimal places: 60 shows "60.00", and 0.125 shows "0.12", the tie going to even.
    EXPECT_EQ(calibratedValueText(60.0, valid, false), QStringLiteral("60.00"));
    EXPECT_EQ(calibratedValueText(0.125, valid, false), QStringLiteral("0.12"));
    EXPECT_EQ(calibratedValueText(std::nullopt, valid, false), QStringLiteral("-"));
    // An invalid result shows a dash even when a value is given; with the third argument true and
    // no value, it shows "OR" instead.
    EXPECT_EQ(calibratedValueText(1.0, waiting, false), QStringLiteral("-"));
    EXPECT_EQ(calibratedValueText(std::nullopt, waiting, true), QStringLiteral("OR"));
}

TEST(CalibrationBallViewTest, BallFollowsYawAndPitchClampedAndIgnoresValuesThatAreNotFinite)
{
    const QRectF square(0, 0, 100, 100);  // r = 42: the arm's end sits 42 from the centre
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<double> yaw, pitch;
        QPointF centre;
    };
    // Each axis moves the ball 42 px per 45 degrees, clamped to ±45: yaw 60 clamps to 45 and gives
    // x = 50 + 42 = 92, and pitch -10 gives y = 50 + 42·10/45 ≈ 59.33. Positive pitch moves the
    // ball up, and a missing angle counts as 0.
    const Case cases[] = {
        {"centre", 0.0, 0.0, {50, 50}},
        {"yaw clamped right, pitch below", 60.0, -10.0, {92, 50 + 42.0 * 10 / 45}},
        {"pitch up to the arm's end", std::nullopt, 45.0, {50, 8}},
        {"large negative clamped", -1e9, -1e9, {8, 92}},
        {"NaN yaw", nan, 0.0, {50, 50}},
        {"infinite pitch", 0.0, inf, {50, 50}},
        {"negative infinity", -inf, -inf, {50, 50}},
    };
    // Values that are not finite fall back to the centre rather than clamping to an edge: negative
    // infinity gives (50, 50), not (8, 92).
    for (const Case& c : cases) {
        CalibrationResult result;
        result.isValid = true;
        result.yawDegrees = c.yaw;
        result.pitchDegrees = c.pitch;
        const auto centre = CalibrationBallView::ballCentre(result, square);
        ASSERT_TRUE(centre) << c.name;
        EXPECT_NEAR(centre->x(), c.centre.x(), 1e-9) << c.name;
        EXPECT_NEAR(centre->y(), c.centre.y(), 1e-9) << c.name;
        // The ball's centre stays inside the drawing square in every case, clamped ones included.
        EXPECT_TRUE(square.contains(*centre)) << c.name;
    }
    CalibrationResult invalid = CalibrationResult::invalid("Flow off");
    invalid.yawDegrees = 10;
    // An invalid result gives no centre at all, even with a yaw set.
    EXPECT_FALSE(CalibrationBallView::ballCentre(invalid, square));

    // Drawing a result that is not finite must not fail; it paints the crosshair only.
    testing::widgetApplication();
    CalibrationBallView view;
    view.resize(244, 164);
    CalibrationResult odd;
    odd.isValid = true;
    odd.yawDegrees = nan;
    odd.pitchDegrees = inf;
    view.setResult(odd, false);
    EXPECT_FALSE(view.grab().isNull());
}

// Checks the picker's rows against the view model's connected items and the panels shown for each
// selection.
TEST_F(MainWindowFixture, PickerListsConnectedScannersWithTheSharedRowTextAndShowsTheSelected)
{
    open();
    // With nothing plugged in, the picker shows a placeholder row, the badge a dash, the hint is
    // shown and the connections group is hidden.
    EXPECT_EQ(find<QComboBox>("scannerPicker")->currentText(), QStringLiteral("No connected scanners"));
    EXPECT_EQ(find<QLabel>("scannerTypeBadge")->text(), QStringLiteral("-"));
    EXPECT_TRUE(isShown(find<QLabel>("noScannersHint")));
    EXPECT_FALSE(isShown(find<QGroupBox>("connectionsGroup")));

    plugUsb(sim::Family::tm40, "ttyACM0", "SIMA");
    plugUsb(sim::Family::tm50, "ttyACM1", "SIMB");
    // Waits for both scanners and for a device status, since status arrives some time after a
    // scanner connects.
    ASSERT_TRUE(spinUntil([&] { return vm->connectedScannerItems().size() == 2 && vm->latestDeviceStatus(); }));
    auto* picker = find<QComboBox>("scannerPicker");
    ASSERT_EQ(picker->count(), 2);
    for (int i = 0; i < 2; ++i) {
        // Picker rows follow connectedScannerItems in order: each row's text is the item's
        // displayName and its data is the item's slotID.
        const ConnectedScannerItem& item = vm->connectedScannerItems()[static_cast<std::size_t>(i)];
        EXPECT_EQ(picker->itemText(i), QString::fromStdString(item.displayName));
        EXPECT_EQ(picker->itemData(i).toInt(), item.slotID);
    }
    EXPECT_EQ(picker->currentData().toInt(), vm->selectedScannerSlotID());
    EXPECT_FALSE(isShown(find<QLabel>("noScannersHint")));
    EXPECT_TRUE(isShown(find<QGroupBox>("deviceInformationGroup")));
    EXPECT_EQ(find<QLabel>("modelLabel")->text(), QString::fromStdString(vm->latestDeviceInfo()->sensorModel));
    EXPECT_EQ(find<QLabel>("sampleRateLabel")->text(), QString::fromStdString(vm->latestDeviceStatus()->sampleRate));
    // The USB path shown is the node's full path in the fake bus's device folder.
    EXPECT_EQ(find<QLabel>("usbPathLabel")->text(), QString::fromStdString((world.bus.devices / "ttyACM0").string()));

    // Choosing the TM-50 in the picker selects its slot and shows a USB-only scanner.
    const int tm50 = picker->findText(QString::fromStdString(vm->connectedScannerItems()[1].displayName));
    // QComboBox emits activated only on user interaction, not on setCurrentIndex, so it is emitted
    // by hand to mimic a user's choice; the view model's selection changes only after it.
    picker->setCurrentIndex(tm50);
    emit picker->activated(tm50);
    EXPECT_EQ(vm->selectedScannerSlotID(), 1);
    EXPECT_EQ(find<QLabel>("scannerTypeBadge")->text(), QStringLiteral("TM-50"));
    // A TM-50 gets no TCP address, TCP start or route picker; a fixed route label is shown in
    // their place.
    EXPECT_FALSE(isShown(find<QLineEdit>("tcpAddressField")));
    EXPECT_FALSE(isShown(button("startTcpButton")));
    EXPECT_FALSE(isShown(find<QWidget>("commandRoutePicker")));
    EXPECT_TRUE(isShown(find<QLabel>("fixedCommandRoute")));

    // No selection: an empty row for -1, placeholders, and every command disabled.
    vm->setSelectedScannerSlotID(-1);
    EXPECT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->currentText(), QString());
    EXPECT_EQ(find<QLabel>("scannerTypeBadge")->text(), QStringLiteral("-"));
    EXPECT_EQ(find<QLabel>("modelLabel")->text(), QStringLiteral("-"));
    for (const char* name :
         {"startUsbButton", "stopStreamingButton", "tareButton", "resetTareButton", "resetChartButton"})
        EXPECT_FALSE(button(name)->isEnabled()) << name;
}

// Every button's title, presence and enablement along the life of a TCP-only TM-40.
TEST_F(MainWindowFixture, ButtonsFollowTheViewModelStates)
{
    // This scanner only listens on loopback TCP at a port the simulator picks and is not plugged
    // into the bus, so the first state really has no scanners.
    sims.push_back(std::make_unique<sim::ScannerSimulator>(testing::simConfig(sim::Family::tm40, 0x21)));
    const std::uint16_t port = sims.back()->listenTcp();
    open();

    // One row of expected widget states; the flags follow the order of the aggregate initialisers
    // below.
    struct Expected {
        const char* state;
        std::function<bool()> enter;
        bool add, removeShown, removeEnabled;
        const char* connectTitle;
        bool connect, fields, startUsb, startTcp, stop, tare, resetChart;
        const char* source;
    };
    // The states run in order and each enter() builds on the one before: adding, then connecting,
    // then streaming, then logging. A failed enter stops the loop through the ASSERT.
    const Expected states[] = {
        {"no scanners", [] { return true; }, true, false, true, "Connect", false, false, false, false, false, false,
         false, "None"},
        {"manual scanner added",
         [&] {
             // The sheet is looked up after the click; enter() returns false if none opened.
             button("addScannerButton")->click();
             auto* sheet = window->findChild<AddScannerSheet*>();
             if (!sheet) return false;
             child<QPushButton>(*sheet, "addTM40TcpButton")->click();
             // Adding a manual TCP scanner creates the first session, which the sheet's button
             // does asynchronously enough to need a spin.
             return spinUntil([&] { return vm->sessionCount() == 1; });
         },
         true, true, true, "Connect", true, true, false, false, false, false, false, "None"},
        {"connected over TCP",
         [&] {
             // selectAll before keyClicks makes the typed text replace whatever the field held.
             find<QLineEdit>("tcpAddressField")->selectAll();
             QTest::keyClicks(find<QLineEdit>("tcpAddressField"), QStringLiteral("127.0.0.1"));
             find<QLineEdit>("tcpPortField")->selectAll();
             QTest::keyClicks(find<QLineEdit>("tcpPortField"), QString::number(port));
             button("tcpConnectButton")->click();
             // Connected alone is not enough; the device status must also have arrived before
             // buttons are checked.
             return spinUntil([&] { return vm->isTcpConnected() && vm->latestDeviceStatus(); });
         },
         true, true, true, "Disconnect", true, false, false, true, false, true, true, "None"},
        {"streaming over TCP",
         [&] {
             button("startTcpButton")->click();
             return spinUntil([&] { return vm->selectedSession()->isTcpStreaming; });
         },
         true, true, true, "Disconnect", true, false, false, false, true, true, true, "TCP"},
        {"logging",
         [&] {
             // The logging flag is set directly, with no log started: only Reset Chart stays
             // enabled, and Remove stays shown but disabled.
             Access::setLogging(*vm, true);
             return true;
         },
         false, true, false, "Disconnect", false, false, false, false, false, false, true, "TCP"},
    };
    for (const Expected& e : states) {
        SCOPED_TRACE(e.state);
        ASSERT_TRUE(e.enter());
        EXPECT_EQ(button("addScannerButton")->isEnabled(), e.add);
        EXPECT_EQ(isShown(button("removeScannerButton")), e.removeShown);
        // Remove's enablement is checked only where the button is shown.
        if (e.removeShown) {
            EXPECT_EQ(button("removeScannerButton")->isEnabled(), e.removeEnabled);
        }
        // The TCP controls exist only once a manual scanner is added; a TCP-only scanner shows a
        // dash as its USB path.
        if (std::string(e.state) != "no scanners") {
            EXPECT_TRUE(isShown(button("tcpConnectButton")));
            EXPECT_EQ(button("tcpConnectButton")->text(), QString::fromLatin1(e.connectTitle));
            EXPECT_EQ(button("tcpConnectButton")->isEnabled(), e.connect);
            EXPECT_EQ(find<QLineEdit>("tcpAddressField")->isEnabled(), e.fields);
            EXPECT_EQ(find<QLineEdit>("tcpPortField")->isEnabled(), e.fields);
            EXPECT_EQ(find<QLabel>("usbPathLabel")->text(), QStringLiteral("-"));
            EXPECT_TRUE(isShown(button("startTcpButton")));
        }
        EXPECT_EQ(button("startUsbButton")->isEnabled(), e.startUsb);
        EXPECT_EQ(button("startTcpButton")->isEnabled(), e.startTcp);
        EXPECT_EQ(button("stopStreamingButton")->isEnabled(), e.stop);
        EXPECT_EQ(button("tareButton")->isEnabled(), e.tare);
        // Tare and Reset Tare are expected to follow the same flag.
        EXPECT_EQ(button("resetTareButton")->isEnabled(), e.tare);
        EXPECT_EQ(button("resetChartButton")->isEnabled(), e.resetChart);
        EXPECT_EQ(find<QLabel>("dataSourceLabel")->text(), QString::fromLatin1(e.source));
    }
    // The flag set by the last state is cleared before TearDown shuts the model down.
    Access::setLogging(*vm, false);
}

// The picker is as wide with a TCP scanner selected, whose Remove button shows, as with a
// USB scanner, at the window's default and minimum size and with the left pane at its
// narrowest; a row too long for it loses its route first and keeps slot, family and serial
// number whole. Screenshots: <build>/screenshots/main-picker-tcp*.png.
TEST_F(MainWindowFixture, RemoveLeavesThePickerItsWidthAndTheSerialNumberWhole)
{
    // The USB scanner takes slot 0, and the manual TCP scanner added below takes slot 1.
    plugUsb(sim::Family::tm40, "ttyACM0", "SIMUSB");
    sims.push_back(std::make_unique<sim::ScannerSimulator>(testing::simConfig(sim::Family::tm40, 0x22)));
    const std::uint16_t port = sims.back()->listenTcp();
    open();
    ASSERT_TRUE(spinUntil([&] { return vm->sessionCount() == 1 && vm->latestDeviceInfo(); }));
    button("addScannerButton")->click();
    auto* sheet = window->findChild<AddScannerSheet*>();
    ASSERT_TRUE(sheet);
    child<QPushButton>(*sheet, "addTM40TcpButton")->click();
    // The newly added manual scanner becomes the selected one.
    ASSERT_EQ(vm->selectedScannerSlotID(), 1);
    auto* address = find<QLineEdit>("tcpAddressField");
    address->selectAll();
    QTest::keyClicks(address, QStringLiteral("127.0.0.1"));
    auto* portField = find<QLineEdit>("tcpPortField");
    portField->selectAll();
    QTest::keyClicks(portField, QString::number(port));
    button("tcpConnectButton")->click();
    ASSERT_TRUE(spinUntil([&] { return vm->isTcpConnected() && vm->latestDeviceInfo(); }));

    auto* picker = find<ui::ElidingComboBox>("scannerPicker");
    auto* split = find<QSplitter>("mainSplit");
    // Selecting emits activated by hand, as in the picker test, and the ASSERT returns from the
    // lambda only.
    const auto select = [&](int slot) {
        const int row = picker->findData(slot);
        picker->setCurrentIndex(row);
        emit picker->activated(row);
        ASSERT_EQ(vm->selectedScannerSlotID(), slot);
        // The window is not shown here: drawing it lays every widget out as shown.
        window->grab();
    };
    struct Size {
        const char* name;
        QSize window;
        bool narrowestPane;
        const char* screenshot;
    };
    // Three layouts: default size, minimum size, and minimum size with the splitter's left pane
    // squeezed.
    for (const Size& size :
         {Size{"default", {1500, 900}, false, "main-picker-tcp.png"},
          Size{"minimum", window->minimumSize(), false, "main-picker-tcp-min.png"},
          Size{"minimum, narrowest left pane", window->minimumSize(), true, "main-picker-tcp-min-narrowest.png"}}) {
        SCOPED_TRACE(size.name);
        resize(window.get(), size.window);
        if (size.narrowestPane) split->setSizes({0, size.window.width()});  // clamped to the pane's minimum
        select(0);
        EXPECT_FALSE(isShown(button("removeScannerButton")));
        // The width with the USB scanner selected, where Remove is hidden, is the reference that
        // the TCP selection must match.
        const int usbWidth = picker->width();
        select(1);
        ASSERT_TRUE(isShown(button("removeScannerButton")));
        EXPECT_EQ(picker->width(), usbWidth);
        const QString row = QString::fromStdString(vm->connectedScannerItems()[1].displayName);
        ASSERT_TRUE(row.endsWith(QStringLiteral(" | TCP Manual"))) << row.toStdString();
        // head keeps everything up to and including the last " | ": for "S2 | TM-40 | SN: ... |
        // TCP Manual" it is "S2 | TM-40 | SN: ... | ". The shown text must start with it, so
        // elision may take only the route.
        const QString head = row.left(row.lastIndexOf(QStringLiteral(" | ")) + 3);  // "S2 | TM-40 | SN: ... | "
        EXPECT_TRUE(picker->shownText().startsWith(head))
            << picker->shownText().toStdString() << " in " << picker->width() << " px";
        if (size.screenshot) {
            const QImage image = window->grab().toImage();
            ASSERT_FALSE(image.isNull());
            EXPECT_TRUE(image.save(QString::fromStdString((testing::screenshotFolder() / size.screenshot).string())));
        }
    }
}

TEST_F(MainWindowFixture, AddScannerSheetAddsThenClosesAndTheFieldsAreCheckedOnConnect)
{
    open();
    // Escape closes the sheet without adding anything.
    button("addScannerButton")->click();
    auto* sheet = window->findChild<AddScannerSheet*>();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    // Escape closes the sheet without a session being added.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(vm->sessionCount(), 0);

    // "TM-40 TCP Only" adds first and closes afterwards, also when the model refuses.
    for (int added = 1; added <= 9; ++added) {
        button("addScannerButton")->click();
        // QPointer becomes null if the sheet is deleted, so the checks after the click hold
        // whether the sheet closes by hiding or by deletion.
        QPointer<AddScannerSheet> open = window->findChildren<AddScannerSheet*>().constLast();
        if (added == 9) {
            // The button is disabled at eight sessions; the sheet itself still closes.
            EXPECT_FALSE(button("addScannerButton")->isEnabled());
            // The Add button is disabled at eight, so a sheet is built by hand with the same kind
            // of callback; the model refuses the ninth and writes the console line checked below,
            // while the sheet still closes.
            auto* refused = new AddScannerSheet([&] { vm->addManualTcpScanner(); }, window.get());
            refused->open();
            child<QPushButton>(*refused, "addTM40TcpButton")->click();
            EXPECT_FALSE(refused->isVisible());
            EXPECT_TRUE(world.console->contains(QStringLiteral("[UI] Cannot add manual scanner right now.")));
            break;
        }
        ASSERT_TRUE(open);
        child<QPushButton>(*open, "addTM40TcpButton")->click();
        // The sheet is counted as closed whether it was deleted (null) or only hidden.
        EXPECT_FALSE(open && open->isVisible());
        EXPECT_EQ(vm->sessionCount(), added);
    }
    EXPECT_EQ(vm->sessionCount(), 8);

    // Address and port are checked when Connect is pressed; bad text connects nothing.
    struct Field {
        const char* address;
        const char* port;
        const char* message;
    };
    // Four inputs that must fail: an empty address, and the ports 70000 (above 65535), "50 000"
    // (not a whole number) and 0 (below 1).
    for (const Field& f : {Field{"", "50000", "IP address is required."},
                           Field{"127.0.0.1", "70000", "Port must be a whole number from 1 to 65535."},
                           Field{"127.0.0.1", "50 000", "Port must be a whole number from 1 to 65535."},
                           Field{"127.0.0.1", "0", "Port must be a whole number from 1 to 65535."}}) {
        auto* address = find<QLineEdit>("tcpAddressField");
        auto* port = find<QLineEdit>("tcpPortField");
        address->selectAll();
        // Delete after selectAll clears the field, which keyClicks alone would not do for an empty
        // address.
        QTest::keyClick(address, Qt::Key_Delete);
        QTest::keyClicks(address, QString::fromLatin1(f.address));
        port->selectAll();
        QTest::keyClick(port, Qt::Key_Delete);
        QTest::keyClicks(port, QString::fromLatin1(f.port));
        // Typing reaches the view model at once, before Connect is pressed.
        EXPECT_EQ(vm->tcpIpAddress(), QString::fromLatin1(f.address));
        EXPECT_EQ(vm->tcpPort(), QString::fromLatin1(f.port));
        button("tcpConnectButton")->click();
        EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TCP]")));
        bool found = false;
        // The check passes if any console message ends with the expected text, whatever prefix it
        // carries.
        for (const QString& m : world.console->messages())
            found = found || m.endsWith(QString::fromLatin1(f.message));
        EXPECT_TRUE(found) << f.message;
        // A refused input leaves no connect in progress on the selected session.
        EXPECT_FALSE(vm->selectedSession()->isTcpConnectInProgress);
    }

    // Removing the selected manual scanner enables "+ Add Scanner" again.
    button("removeScannerButton")->click();
    EXPECT_EQ(vm->sessionCount(), 7);
    EXPECT_TRUE(button("addScannerButton")->isEnabled());
}

// The status line carries the latest failure the console was given, as the console wrote
// it, past routine lines, until the next failure or until dismissed.
TEST_F(MainWindowFixture, StatusLineShowsTheLatestFailureAsTheConsoleWroteItUntilDismissed)
{
    open();
    auto* status = find<QStatusBar>("statusLine");
    auto* text = find<QLabel>("statusLineText");
    auto* dismiss = find<QToolButton>("dismissStatusLineButton");
    ASSERT_TRUE(status && text && dismiss);
    EXPECT_TRUE(isShown(status));
    EXPECT_TRUE(text->text().isEmpty());
    EXPECT_FALSE(isShown(dismiss));

    // Adding the manual scanner also gives Connect a selected session, S1, to act on.
    vm->addManualTcpScanner();  // routine: the line stays empty
    EXPECT_TRUE(text->text().isEmpty());
    const auto lastConsoleLine = [&] { return world.console->lines().constLast(); };
    // Select-all and Delete first, so that an empty value really empties the field.
    const auto typeInto = [&](const char* name, const QString& value) {
        auto* field = find<QLineEdit>(name);
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, value);
    };
    struct Attempt {
        QString address;
        QString port;
        QString failure;
    };
    // A loopback port on which the third attempt is expected to fail with "Connect failed: ".
    const QString refused = QString::number(closedLoopbackPort());
    for (const Attempt& a :
         {Attempt{QString(), QStringLiteral("50000"), QStringLiteral("[TCP][S1] IP address is required.")},
          Attempt{QStringLiteral("127.0.0.1"), QStringLiteral("70000"),
                  QStringLiteral("[TCP][S1] Port must be a whole number from 1 to 65535.")},
          Attempt{QStringLiteral("127.0.0.1"), refused, QStringLiteral("[TCP][S1] Connect failed: ")}}) {
        typeInto("tcpAddressField", a.address);
        typeInto("tcpPortField", a.port);
        QTest::mouseClick(button("tcpConnectButton"), Qt::LeftButton);
        // contains rather than equality, because the shown line carries the console's prefix
        // before the message; the refused connect fails asynchronously, hence the spin.
        ASSERT_TRUE(spinUntil([&] { return text->text().contains(a.failure); })) << a.failure.toStdString();
        // Each attempt starts only after the previous connect is no longer in progress.
        ASSERT_TRUE(spinUntil([&] { return !vm->selectedSession()->isTcpConnectInProgress; }));
        // In the console's words, time stamp and all; the console keeps every line.
        EXPECT_TRUE(world.console->lines().contains(text->text()));
        // The tooltip carries the same full text, which helps when the label is elided.
        EXPECT_EQ(text->toolTip(), text->text());
        EXPECT_TRUE(isShown(dismiss));
    }
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TCP][S1] Connecting to 127.0.0.1:") + refused));

    const QString shown = text->text();
    // Dismissing clears the label and the view model's latest warning and hides the button, while
    // the console keeps the line.
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_TRUE(text->text().isEmpty());
    EXPECT_TRUE(vm->latestConsoleWarning().isEmpty());
    EXPECT_FALSE(isShown(dismiss));
    EXPECT_TRUE(world.console->lines().contains(shown));

    // The next failure shows again.
    typeInto("tcpAddressField", QString());
    QTest::mouseClick(button("tcpConnectButton"), Qt::LeftButton);
    EXPECT_EQ(text->text(), lastConsoleLine());
    EXPECT_TRUE(text->text().endsWith(QStringLiteral("IP address is required.")));
}

// A listed scanner that another program holds is tried again every few seconds. The
// status line says so once while the scanner stays listed and fails for the same reason, so
// a dismissal lasts; a new reason, or the scanner coming back after it left, is said again.
// With no other scanner, the panel says that this one was found and why it cannot be opened,
// not that there is none; once it connects, the warning about it goes from the status line.
// Screenshots: <build>/screenshots/main-port-held*.png.
TEST_F(MainWindowFixture, AScannerThatCannotBeOpenedIsReportedOncePerPresenceAndReason)
{
    // Discovery every 40 ms and a retry 80 ms after a failed open, so four attempts pass quickly.
    timing.discoveryInterval = std::chrono::milliseconds(40);
    timing.usbOpenRetryDelay = std::chrono::milliseconds(80);
    sim::ScannerSimulator& scanner = plugUsb(sim::Family::tm40, "ttyACM0", "SIMHELD");
    const std::filesystem::path node = world.bus.devices / "ttyACM0";
    // The test opens the scanner's device node itself and, on the next line, takes an exclusive
    // non-blocking flock on it, so the view model's open finds the node held.
    const int holder = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The guard closes the descriptor on every exit, failed ASSERTs included, which also drops the
    // lock.
    const auto closeHolder = qScopeGuard([&] { ::close(holder); });
    // LOCK_NB makes flock fail at once rather than wait, so a zero result means the lock is held
    // from here on.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    open();
    auto* text = find<QLabel>("statusLineText");
    auto* dismiss = find<QToolButton>("dismissStatusLineButton");
    auto* hint = find<QLabel>("noScannersHint");
    const QString path = QString::fromStdString(node.string());
    const auto unopenedHint = [&](const QString& reason) {
        return QStringLiteral("A TM-40 was found at ") + path + QStringLiteral(", but it cannot be opened: ") + reason +
               QStringLiteral(".\nIt is tried again every few seconds.");
    };
    int warnings = 0;
    // Counts each change to a non-empty warning, so a repeated report of the same failure would
    // show as an extra count.
    QObject::connect(vm.get(), &QuorvelViewModel::latestConsoleWarningChanged, vm.get(), [&] {
        if (!vm->latestConsoleWarning().isEmpty()) ++warnings;
    });
    const QString failure = QStringLiteral("[Connect] Failed to open ") + QString::fromStdString(node.string());
    // Alone on the bus: nothing else is waiting to connect.
    const QString held = QStringLiteral("is in use by another program; it is tried again every few seconds.");
    // One count for each time the view model starts opening this node, which is one per open
    // attempt.
    qsizetype opens = 0;
    QObject::connect(vm.get(), &QuorvelViewModel::connectingDevicePathChanged, vm.get(), [&] {
        if (vm->connectingDevicePath() == QString::fromStdString(node.string())) ++opens;
    });
    const auto attempts = [&] { return opens; };
    // The target is taken from the count now: with three attempts so far, afterMoreAttempts(4)
    // waits for seven.
    const auto afterMoreAttempts = [&](qsizetype more) {
        const qsizetype target = attempts() + more;
        return spinUntil([&] { return attempts() >= target; });
    };

    ASSERT_TRUE(spinUntil([&] { return text->text().contains(failure); })) << text->text().toStdString();
    EXPECT_TRUE(text->text().endsWith(held)) << text->text().toStdString();
    EXPECT_TRUE(isShown(hint));
    // With nothing else on the bus, the hint names the found scanner and the reason instead of
    // saying there is none.
    EXPECT_EQ(hint->text(), unopenedHint(path + QStringLiteral(" is in use by another program")));
    EXPECT_EQ(hint->accessibleName(), QStringLiteral("Scanner found but not opened"));
    // savePictures leaves the window at its minimum size.
    savePictures("main-port-held");
    QTest::mouseClick(dismiss, Qt::LeftButton);
    // Four more failed attempts for the same reason after the dismissal: the line stays empty and
    // the count stays at one.
    ASSERT_TRUE(afterMoreAttempts(4));
    EXPECT_TRUE(text->text().isEmpty()) << text->text().toStdString();
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(vm->sessionCount(), 0);

    // Another reason while it stays listed: the device node is gone.
    std::filesystem::remove(node);
    ASSERT_TRUE(spinUntil([&] { return text->text().contains(failure); }));
    EXPECT_TRUE(text->text().contains(QStringLiteral("No such file or directory"))) << text->text().toStdString();
    EXPECT_TRUE(hint->text().contains(QStringLiteral("No such file or directory"))) << hint->text().toStdString();
    ASSERT_TRUE(afterMoreAttempts(4));
    EXPECT_EQ(warnings, 2);

    // Unplugged, then back (and still held): a new presence.
    std::filesystem::remove_all(world.bus.root / "class" / "tty" / "ttyACM0");
    ASSERT_TRUE(spinUntil([&] {
        return world.console->contains(
            QStringLiteral("[Discovery] No supported USB scanners found (TM-40 1915:1998, TM-50 1915:1999)."));
    }));
    EXPECT_EQ(hint->text(), QStringLiteral("No scanners available. Plug in a USB scanner or choose Add Scanner."));
    EXPECT_EQ(hint->accessibleName(), QStringLiteral("No scanners available"));
    // Plugging again with the simulator's pty path makes a new presence, so the same in-use reason
    // is reported a third time.
    world.bus.plug("ttyACM0", sim::Family::tm40, "SIMHELD", scanner.snapshot().ptyPath);
    const auto console = [&] { return world.console->messages().join(u'\n').toStdString(); };
    ASSERT_TRUE(spinUntil([&] { return warnings == 3; }));
    EXPECT_TRUE(text->text().endsWith(held)) << console();
    // Further attempts in this presence add no warning.
    ASSERT_TRUE(afterMoreAttempts(4));
    EXPECT_EQ(warnings, 3) << console();

    // Let go by the other program: the scanner connects, and what the status line said of it
    // goes, as does the panel's word.
    ::flock(holder, LOCK_UN);
    ASSERT_TRUE(spinUntil([&] { return vm->isUsbConnected(); }));
    // Its warning is cleared from the line, and the cleared, empty warning is not counted, so the
    // count stays at three.
    EXPECT_TRUE(text->text().isEmpty()) << text->text().toStdString();
    EXPECT_FALSE(isShown(dismiss));
    EXPECT_FALSE(isShown(hint));
    EXPECT_TRUE(isShown(find<QGroupBox>("connectionsGroup")));
    EXPECT_EQ(warnings, 3);
}

TEST_F(MainWindowFixture, LoggingGroupShowsFolderDescriptionFileAndElapsedTime)
{
    plugUsb(sim::Family::tm40, "ttyACM0", "SIMLOG");
    open();
    ASSERT_TRUE(spinUntil([&] { return vm->isUsbConnected() && vm->latestDeviceStatus(); }));
    auto* start = button("startLoggingButton");
    auto* stop = button("stopLoggingButton");
    EXPECT_EQ(find<QLineEdit>("logFileField")->text(), QStringLiteral("Not Started"));
    EXPECT_EQ(find<QLabel>("logDurationLabel")->text(), QStringLiteral("00:00"));
    EXPECT_EQ(find<QLabel>("loggingStatusLabel")->text(), QStringLiteral("Idle"));
    // The folder and file fields stay disabled here; the folder is set through the view model.
    EXPECT_FALSE(find<QLineEdit>("logFolderField")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("logFileField")->isEnabled());

    // Disabled with a scanner connected: the tooltip names the rule and the scanner.
    vm->setLogFolderPath(QString::fromStdString(world.dir.path().string()));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(start->toolTip().startsWith(
        QStringLiteral("Start a synchronized CSV log for all connected streaming scanners\n\nCannot start: ")));
    EXPECT_TRUE(start->toolTip().endsWith(
        QStringLiteral("S1 is connected but not streaming: every connected scanner must stream.")))
        << start->toolTip().toStdString();

    // A streaming scanner but no folder (only spaces): Start stays disabled.
    button("startUsbButton")->click();
    ASSERT_TRUE(spinUntil(
        [&] { return vm->isStreaming() && vm->latestDeviceStatus() && vm->latestDeviceStatus()->isStreaming; }));
    // A folder of spaces only counts as no folder.
    vm->setLogFolderPath(QStringLiteral("   "));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(start->toolTip().endsWith(QStringLiteral("Cannot start: No log folder is chosen.")));
    const QString folder = QString::fromStdString((world.dir.path() / "logs").string());
    // The folder is created before it is chosen; enabling Start follows asynchronously, hence the
    // spin.
    std::filesystem::create_directories(world.dir.path() / "logs");
    vm->setLogFolderPath(folder);
    EXPECT_EQ(find<QLineEdit>("logFolderField")->text(), folder);
    ASSERT_TRUE(spinUntil([&] { return start->isEnabled(); }));
    EXPECT_EQ(start->toolTip(), QStringLiteral("Start a synchronized CSV log for all connected streaming scanners"));
    EXPECT_FALSE(stop->isEnabled());

    // Typing in the description field reaches the view model's logDescription.
    QTest::keyClicks(find<QLineEdit>("logDescriptionField"), QStringLiteral("tunnel run 4"));
    EXPECT_EQ(vm->logDescription(), QStringLiteral("tunnel run 4"));

    start->click();
    // Both flags are awaited, because isLogging may turn true while the start is still in
    // transition.
    ASSERT_TRUE(spinUntil([&] { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }));
    EXPECT_EQ(find<QLabel>("loggingStatusLabel")->text(), QStringLiteral("Logging"));
    EXPECT_TRUE(find<ui::StatusDot>("loggingStatusDot")->isOn());
    EXPECT_EQ(find<QLineEdit>("logFileField")->text(), vm->logFileName());
    EXPECT_TRUE(vm->logFileName().endsWith(QStringLiteral(".csv")));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("logDescriptionField")->isEnabled());
    EXPECT_FALSE(button("chooseLogFolderButton")->isEnabled());
    // The elapsed time ticks to 00:01 after about a second of logging.
    ASSERT_TRUE(spinUntil([&] { return find<QLabel>("logDurationLabel")->text() == QStringLiteral("00:01"); }));

    stop->click();
    // Stop disables itself immediately on the click, before the stop completes.
    EXPECT_FALSE(stop->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }));
    EXPECT_EQ(find<QLabel>("loggingStatusLabel")->text(), QStringLiteral("Idle"));
    EXPECT_TRUE(find<QLineEdit>("logDescriptionField")->isEnabled());
}

// While a start waits for a log folder that does not answer, nothing in the window changes
// what the log will write: its folder, description, scanners, streams, command route, tare
// and calibration wait, each saying why, and pressing them changes nothing. The Folder
// field names the folder the log is written to throughout; once the folder answers, the
// log runs with every scanner streaming. Screenshots: <build>/screenshots/main-log-start-stall*.png.
TEST_F(MainWindowFixture, AStartWaitingForItsFolderHoldsEveryControlThatChangesWhatItWrites)
{
    // The guard releases every held create on any exit, so nothing is left waiting when the test
    // ends early.
    auto files = std::make_shared<testing::StallingLogFiles>();
    const auto releaseFiles = qScopeGuard([&] { files->releaseAll(); });
    logFiles = files;
    // After 200 ms of waiting on the folder, the start is reported as stalled through
    // logFolderStall.
    timing.logFolderStartLimit = std::chrono::milliseconds(200);
    sims.push_back(std::make_unique<sim::ScannerSimulator>(testing::simConfig(sim::Family::tm40, 0x23)));
    const std::uint16_t port = sims.back()->listenTcp();
    open();
    button("addScannerButton")->click();
    auto* sheet = window->findChild<AddScannerSheet*>();
    ASSERT_TRUE(sheet);
    child<QPushButton>(*sheet, "addTM40TcpButton")->click();
    find<QLineEdit>("tcpAddressField")->selectAll();
    QTest::keyClicks(find<QLineEdit>("tcpAddressField"), QStringLiteral("127.0.0.1"));
    find<QLineEdit>("tcpPortField")->selectAll();
    QTest::keyClicks(find<QLineEdit>("tcpPortField"), QString::number(port));
    button("tcpConnectButton")->click();
    ASSERT_TRUE(spinUntil([&] { return vm->isTcpConnected() && vm->latestDeviceStatus(); }));
    button("startTcpButton")->click();
    ASSERT_TRUE(spinUntil([&] { return vm->selectedSession()->isTcpStreaming; }));
    const QString folder = QString::fromStdString((world.dir.path() / "logs").string());
    vm->setLogFolderPath(folder);
    vm->setLogDescription(QStringLiteral("run 7"));
    ASSERT_TRUE(spinUntil([&] { return button("startLoggingButton")->isEnabled(); }));

    // From here, log file creates wait until they are released.
    files->holdCreates(true);
    button("startLoggingButton")->click();
    // The stall text becomes the tail of every held control's tooltip.
    ASSERT_TRUE(spinUntil([&] { return vm->logFolderStall().has_value(); }));
    const QString waiting = QStringLiteral("Waiting for the log folder: ") + *vm->logFolderStall();
    const char* held[] = {"chooseLogFolderButton", "logDescriptionField", "removeScannerButton", "addScannerButton",
                          "tcpConnectButton",      "commandRoutePicker",  "stopStreamingButton", "tareButton",
                          "resetTareButton",       "calibrationPicker",   "manageLibraryButton"};
    for (const char* name : held) {
        SCOPED_TRACE(name);
        QWidget* control = find<QWidget>(name);
        EXPECT_FALSE(control->isEnabled());
        EXPECT_TRUE(control->toolTip().endsWith(waiting)) << control->toolTip().toStdString();
        // QAbstractButton::click does nothing on a disabled button; the checks below confirm that
        // the model's state is unchanged.
        if (auto* pressed = qobject_cast<QAbstractButton*>(control)) pressed->click();
    }
    // Key events sent to the disabled description field and route button must not change the
    // description or the route.
    QTest::keyClicks(find<QLineEdit>("logDescriptionField"), QStringLiteral(" changed"));
    QTest::keyClick(button("commandRouteUsb"), Qt::Key_Space);
    EXPECT_EQ(find<QLineEdit>("logFolderField")->text(), folder);
    EXPECT_EQ(vm->logFolderPath(), folder);
    EXPECT_EQ(vm->logDescription(), QStringLiteral("run 7"));
    EXPECT_EQ(vm->sessionCount(), 1);
    EXPECT_TRUE(vm->isTcpConnected());
    EXPECT_TRUE(vm->selectedSession()->isTcpStreaming);
    EXPECT_EQ(vm->commandRoute(), CommandRoute::tcp);
    // No modal dialog opened and no other window was requested while controls were held.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(openedWindows.isEmpty());
    savePictures("main-log-start-stall");

    // Creates stop waiting, and the held one goes ahead.
    files->holdCreates(false);
    files->release();
    ASSERT_TRUE(spinUntil([&] { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }));
    EXPECT_EQ(find<QLineEdit>("logFolderField")->text(), folder);
    // The first log in an empty folder is Log_File_1.csv.
    EXPECT_EQ(find<QLineEdit>("logFileField")->text(), QStringLiteral("Log_File_1.csv"));
    const std::filesystem::path file = world.dir.path() / "logs" / "Log_File_1.csv";
    // More than ten rows shows the scanner's frames are being written.
    ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows > 10; })) << "the scanner's data never came";
    // While logging, the controls stay disabled, but their tooltips no longer mention the folder
    // wait.
    for (const char* name : held) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find<QWidget>(name)->isEnabled());
        EXPECT_FALSE(find<QWidget>(name)->toolTip().contains(QStringLiteral("Waiting for the log folder")));
    }
    button("stopLoggingButton")->click();
    ASSERT_TRUE(spinUntil([&] { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }));
    for (const char* name : {"chooseLogFolderButton", "logDescriptionField", "stopStreamingButton", "tareButton"})
        EXPECT_TRUE(find<QWidget>(name)->isEnabled()) << name;
}

// A start shows that it is starting from the press on, and Stop Logging gives it up while it
// waits for its folder: the controls come back at once, the status line says what became of
// the file, and no dialog opens (the user asked). Once the folder answers, the status line
// says the file the start made is gone.
TEST_F(MainWindowFixture, StopLoggingGivesUpAStartWaitingForItsFolder)
{
    auto files = std::make_shared<testing::StallingLogFiles>();
    const auto releaseFiles = qScopeGuard([&] { files->releaseAll(); });
    logFiles = files;
    timing.logFolderStartLimit = std::chrono::milliseconds(200);
    // The writer's stop is also given only 200 ms.
    timing.logWriterStopLimit = std::chrono::milliseconds(200);
    plugUsb(sim::Family::tm40, "ttyACM0", "SIMSTOP");
    open();
    ASSERT_TRUE(spinUntil([&] { return vm->isUsbConnected() && vm->latestDeviceStatus(); }));
    button("startUsbButton")->click();
    ASSERT_TRUE(spinUntil(
        [&] { return vm->isStreaming() && vm->latestDeviceStatus() && vm->latestDeviceStatus()->isStreaming; }));
    const QString folder = QString::fromStdString((world.dir.path() / "logs").string());
    vm->setLogFolderPath(folder);
    auto* start = button("startLoggingButton");
    auto* stop = button("stopLoggingButton");
    auto* state = find<QLabel>("loggingStatusLabel");
    ASSERT_TRUE(spinUntil([&] { return start->isEnabled(); }));

    files->holdCreates(true);
    start->click();
    // "Starting..." is shown and Stop is enabled as soon as the click returns, before any spin.
    EXPECT_EQ(state->text(), QStringLiteral("Starting..."));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    // After the 200 ms folder limit, the label switches to the stall wording.
    ASSERT_TRUE(spinUntil([&] { return state->text() == QStringLiteral("Folder not answering"); }));
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(stop->toolTip().startsWith(QStringLiteral("Cancel the start of the log\n\nWaiting for the log folder: ")))
        << stop->toolTip().toStdString();

    // The file field already names the file the start is making.
    EXPECT_EQ(find<QLineEdit>("logFileField")->text(), QStringLiteral("Log_File_1.csv"));  // the file being made

    // From the press until the group is idle, it shows the stop, and only that.
    QStringList shown;
    for (auto changed : {&QuorvelViewModel::isLoggingChanged, &QuorvelViewModel::isLoggingTransitionInProgressChanged,
                         &QuorvelViewModel::isLogStoppingChanged, &QuorvelViewModel::logFolderStallChanged})
        QObject::connect(vm.get(), changed, state, [&] {
            if (shown.isEmpty() || shown.back() != state->text()) shown << state->text();
        });
    stop->click();
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(state->text(), QStringLiteral("Stopping..."));
    ASSERT_TRUE(spinUntil([&] { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }));
    // Exactly two distinct texts between the stop press and idle: no return to "Starting..." or to
    // the stall wording.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Stopping..."), QStringLiteral("Idle")}));
    EXPECT_EQ(state->text(), QStringLiteral("Idle"));
    EXPECT_EQ(find<QLineEdit>("logFileField")->text(), QStringLiteral("Not Started"));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    for (const char* name : {"chooseLogFolderButton", "logDescriptionField", "stopStreamingButton", "tareButton"})
        EXPECT_TRUE(find<QWidget>(name)->isEnabled()) << name;
    auto* line = find<QLabel>("statusLineText");
    // The leading "]" ends the console prefix that the status line keeps.
    EXPECT_TRUE(line->text().endsWith(QStringLiteral("] [Logging] Start cancelled: stopped while the log folder ") +
                                      folder +
                                      QStringLiteral(" was not answering; Log_File_1.csv, if the folder made it, "
                                                     "will be removed once the folder answers; should Quorvel quit "
                                                     "before that, it stays there for you to remove.")))
        << line->text().toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Once the held create finishes, the file it made is removed and the status line says so.
    files->holdCreates(false);
    files->release();
    ASSERT_TRUE(spinUntil([&] {
        return line->text().endsWith(QStringLiteral("] [Logging] The log folder ") + folder +
                                     QStringLiteral(" answered: Log_File_1.csv was removed."));
    })) << line->text().toStdString();
    EXPECT_FALSE(std::filesystem::exists(world.dir.path() / "logs" / "Log_File_1.csv"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Start Logging hangs on every connected scanner: the first status of one that is not
// selected enables it while the readings hold steady, so nothing else in the window moves.
TEST_F(MainWindowFixture, StartLoggingFollowsTheStatusOfAScannerThatIsNotSelected)
{
    // A constant flow that gives channel P1 the value 10, which the grid shows as "10.0".
    sim::FlowModel steady;
    steady.kind = sim::FlowModel::Kind::constant;
    steady.constant = {10, 20, 30, 40, 50, 60, 70, 80};
    plugUsb(sim::Family::tm40, "ttyACM0", "SIMSTEADY1").setFlow(steady);
    sim::ScannerSimulator& quiet = plugUsb(sim::Family::tm40, "ttyACM1", "SIMSTEADY2");
    quiet.setFlow(steady);
    // It reads nothing the program sends, so its status comes only when the test says.
    sim::Faults deaf;
    deaf.stopReading = true;
    quiet.setFaults(deaf);
    open();
    ASSERT_TRUE(spinUntil([&] { return vm->connectedScannerItems().size() == 2; }));
    const std::string quietPath = (world.bus.devices / "ttyACM1").string();
    // The quiet scanner's slot is read from its session's USB path, not assumed from the order of
    // plugging.
    const int quietSlot = vm->session(0)->usbPath == quietPath ? 0 : 1;
    const int otherSlot = 1 - quietSlot;
    auto* picker = find<QComboBox>("scannerPicker");
    const auto select = [&](int slot) {
        const int row = picker->findData(slot);
        picker->setCurrentIndex(row);
        emit picker->activated(row);
        ASSERT_EQ(vm->selectedScannerSlotID(), slot);
    };

    // Both stream: the quiet one as the program believes after Start USB and as the device
    // does by itself.
    select(quietSlot);
    button("startUsbButton")->click();
    // The program marks the session as streaming as soon as Start USB is pressed, with no spin,
    // even though this scanner reads nothing.
    ASSERT_TRUE(vm->selectedSession()->isUsbStreaming);
    // The quiet scanner ignores commands, so the simulator starts its stream by hand.
    quiet.startStreaming(sim::Route::usb);
    select(otherSlot);
    button("startUsbButton")->click();
    ASSERT_TRUE(spinUntil([&] { return vm->latestDeviceStatus() && vm->latestDeviceStatus()->isStreaming; }));
    vm->setLogFolderPath(QString::fromStdString(world.dir.path().string()));
    auto* grid = find<QTableWidget>("pressureGrid");
    // Column 0 holds channel names, so a slot's column is slot + 1; row 0 is P1.
    ASSERT_TRUE(spinUntil([&] {
        return grid->item(0, quietSlot + 1)->text() == QStringLiteral("10.0") &&
               grid->item(0, otherSlot + 1)->text() == QStringLiteral("10.0");
    }));
    auto* start = button("startLoggingButton");
    // Start Logging waits for the quiet scanner's status, which carries its sample rate.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(start->toolTip().endsWith(QStringLiteral("S%1 has not reported its status yet, so its sample rate "
                                                         "is unknown.")
                                              .arg(quietSlot + 1)))
        << start->toolTip().toStdString();

    quiet.inject(sim::Route::usb, sim::tm40Status(true, false, 1));  // streaming at 100 Hz, as the other
    ASSERT_TRUE(spinUntil([&] { return vm->session(quietSlot)->latestDeviceStatus.has_value(); }));
    // The selection stays on the other scanner, so only the status of a scanner that is not
    // selected enabled Start.
    EXPECT_EQ(vm->selectedScannerSlotID(), otherSlot);
    EXPECT_TRUE(spinUntil([&] { return start->isEnabled(); })) << start->toolTip().toStdString();
    EXPECT_EQ(start->toolTip(), QStringLiteral("Start a synchronized CSV log for all connected streaming scanners"));
}

// A scanner still streaming from an earlier run: the window offers Stop and Start Logging
// as soon as its frames arrive, without Start USB first; Stop then offers Start USB again.
TEST_F(MainWindowFixture, AScannerStreamingWhenItConnectsShowsStreamingAndMayLog)
{
    // The simulator streams before the view model opens it.
    plugUsb(sim::Family::tm40, "ttyACM0", "SIMLEFT").startStreaming(sim::Route::usb);
    open();
    vm->setLogFolderPath(QString::fromStdString(world.dir.path().string()));
    auto* start = button("startLoggingButton");
    ASSERT_TRUE(spinUntil([&] { return vm->latestDeviceStatus() && start->isEnabled(); }))
        << start->toolTip().toStdString();
    EXPECT_EQ(find<QLabel>("dataSourceLabel")->text(), QStringLiteral("USB"));
    EXPECT_FALSE(button("startUsbButton")->isEnabled());
    EXPECT_FALSE(button("startTcpButton")->isEnabled());
    EXPECT_TRUE(button("stopStreamingButton")->isEnabled());

    button("stopStreamingButton")->click();
    // Waits until the simulator itself has no stream route, meaning the device really stopped.
    ASSERT_TRUE(spinUntil([&] { return !sims[0]->snapshot().streamRoute; }));
    EXPECT_EQ(find<QLabel>("dataSourceLabel")->text(), QStringLiteral("None"));
    EXPECT_TRUE(button("startUsbButton")->isEnabled());
    EXPECT_FALSE(button("stopStreamingButton")->isEnabled());
    // Once stopped, the scanner no longer meets the every-scanner-streams rule for logging.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(start->toolTip().endsWith(
        QStringLiteral("S1 is connected but not streaming: every connected scanner must stream.")))
        << start->toolTip().toStdString();
}

// A TM-40 that stops sending frames while the window shows its stream (it stopped by itself,
// or took a stop meant for an older stream): once no frame has come for the silence limit,
// the status line says so and the window offers Start again, which brings the stream back.
// Screenshots: <build>/screenshots/main-stream-silent*.png.
TEST_F(MainWindowFixture, AStreamWhoseFramesStopIsShownStoppedAndSaidOnTheStatusLine)
{
    // A 2000 ms silence limit, which the status line reports as "2 s".
    timing.streamSilenceLimit = std::chrono::milliseconds(2000);
    sim::ScannerSimulator& scanner = plugUsb(sim::Family::tm40, "ttyACM0", "SIMSILENT");
    open();
    auto* startUsb = button("startUsbButton");
    ASSERT_TRUE(spinUntil([&] { return vm->latestDeviceStatus() && startUsb->isEnabled(); }));
    startUsb->click();
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::usb; }));
    // A first pressure value and the USB source label show that frames are arriving.
    ASSERT_TRUE(spinUntil(
        [&] { return vm->gridSlotPressures()[0][0].has_value() && find<QLabel>("dataSourceLabel")->text() == "USB"; }));

    // The simulator stops on its own, and the view model is not told.
    scanner.stopStreaming();
    auto* text = find<QLabel>("statusLineText");
    const QString said =
        QStringLiteral("[RX][S1][USB] No pressure frames for 2 s; the USB stream is shown as stopped.");
    ASSERT_TRUE(spinUntil([&] { return text->text().endsWith(said); })) << text->text().toStdString();
    EXPECT_EQ(find<QLabel>("dataSourceLabel")->text(), QStringLiteral("None"));
    EXPECT_TRUE(startUsb->isEnabled());
    EXPECT_FALSE(button("stopStreamingButton")->isEnabled());
    savePictures("main-stream-silent");

    // savePictures left the window at its minimum size.
    resize(window.get(), {1500, 900});
    startUsb->click();
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::usb; }));
    EXPECT_EQ(find<QLabel>("dataSourceLabel")->text(), QStringLiteral("USB"));
    EXPECT_TRUE(button("stopStreamingButton")->isEnabled());
}

// A scanner's clock that jumps while the log runs: the status line says what happened and
// how the log goes on, and the log keeps running. Screenshot: <build>/screenshots/main-log-clock-step.png.
TEST_F(MainWindowFixture, AClockThatStepsWhileLoggingIsSaidOnTheStatusLine)
{
    plugUsb(sim::Family::tm40, "ttyACM0", "SIMCLOCK1").startStreaming(sim::Route::usb);
    sim::ScannerSimulator& stepping = plugUsb(sim::Family::tm40, "ttyACM1", "SIMCLOCK2");
    stepping.startStreaming(sim::Route::usb);
    open();
    vm->setLogFolderPath(QString::fromStdString(world.dir.path().string()));
    auto* start = button("startLoggingButton");
    ASSERT_TRUE(spinUntil([&] { return vm->connectedScannerItems().size() == 2 && start->isEnabled(); }))
        << start->toolTip().toStdString();
    start->click();
    ASSERT_TRUE(spinUntil([&] { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }));
    // The log folder is the scratch directory itself, so the file sits at its root.
    const std::filesystem::path file = world.dir.path() / "Log_File_1.csv";
    // Long enough for the readings' arrivals to show how soon fresh ones come.
    ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows > 200; }));

    // A clock step of 3000, reported below as 3.0 s.
    stepping.stepClock(3000);
    const std::string path = (world.bus.devices / "ttyACM1").string();
    // The S number is slot + 1: S1 if session 0 is on ttyACM1, otherwise S2.
    const QString scanner = QStringLiteral("S%1").arg(vm->session(0)->usbPath == path ? 1 : 2);
    auto* text = find<QLabel>("statusLineText");
    const QString said = scanner + QStringLiteral("'s clock jumped ahead by 3.0 s at log time ");
    ASSERT_TRUE(spinUntil([&] { return text->text().contains(said); })) << text->text().toStdString();
    EXPECT_TRUE(text->text().endsWith(QStringLiteral("; the log goes on with ") + scanner +
                                      QStringLiteral("'s readings placed as if its clock had not stepped.")))
        << text->text().toStdString();
    resize(window.get(), {1500, 900});
    const QImage image = window->grab().toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString((testing::screenshotFolder() / "main-log-clock-step.png").string())));
    // The row count before the wait; fifty more rows show the log continued after the jump.
    const std::size_t rows = testing::readLogRows(file).rows;
    ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows > rows + 50; })) << "the log did not go on";
    EXPECT_TRUE(vm->isLogging());
    button("stopLoggingButton")->click();
    ASSERT_TRUE(spinUntil([&] { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainWindowFixture, GridShowsEightSlotsByEightChannelsWithAbsentCellsBlank)
{
    sim::ScannerSimulator& scanner = plugUsb(sim::Family::tm40, "ttyACM0", "SIMGRID");
    sim::FlowModel flow;
    flow.kind = sim::FlowModel::Kind::constant;
    flow.constant = {12.345f, -0.04f, 100, 200, 300, 400, 500, 600};
    scanner.setFlow(flow);
    open();
    auto* grid = find<QTableWidget>("pressureGrid");
    // Eight rows for channels P1 to P8 and nine columns: channel names plus slots S1 to S8.
    ASSERT_EQ(grid->rowCount(), 8);
    ASSERT_EQ(grid->columnCount(), 9);
    EXPECT_EQ(grid->horizontalHeaderItem(0)->text(), QStringLiteral("Channel"));
    EXPECT_EQ(grid->horizontalHeaderItem(8)->text(), QStringLiteral("S8 (Pa)"));
    for (int row = 0; row < 8; ++row) {
        EXPECT_EQ(grid->item(row, 0)->text(), QStringLiteral("P%1").arg(row + 1));
        for (int column = 1; column < 9; ++column)
            EXPECT_EQ(grid->item(row, column)->text(), QStringLiteral("-"));
    }

    ASSERT_TRUE(spinUntil([&] { return vm->isUsbConnected(); }));
    button("startUsbButton")->click();
    ASSERT_TRUE(spinUntil([&] { return grid->item(0, 1)->text() != QStringLiteral("-"); }));
    // The texts follow pressureCellText: 12.345 shows "12.3" and -0.04 shows "-0.0".
    EXPECT_EQ(grid->item(0, 1)->text(), QStringLiteral("12.3"));
    EXPECT_EQ(grid->item(1, 1)->text(), QStringLiteral("-0.0"));
    EXPECT_EQ(grid->item(7, 1)->text(), QStringLiteral("600.0"));
    // Slots with no scanner keep their dashes.
    for (int row = 0; row < 8; ++row)
        for (int column = 2; column < 9; ++column)
            EXPECT_EQ(grid->item(row, column)->text(), QStringLiteral("-"));
}

TEST_F(MainWindowFixture, TabSwitchesTheChartKindAndTheGroupTitleInOneUpdate)
{
    open();
    auto* tabs = find<QTabWidget>("dataTabs");
    DataPane* pane = window->dataPane();
    ImPlotHostView* chart = pane->chartView()->hostView();
    EXPECT_EQ(pane->chartGroup()->title(), QStringLiteral("Data Chart"));
    EXPECT_EQ(chart->chartData().chartKind, ChartKind::rawPressure);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Raw Pressures"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Calibrated Data"));

    // Both change before control returns to the event loop.
    tabs->setCurrentIndex(1);
    EXPECT_EQ(pane->chartGroup()->title(), QStringLiteral("Calibrated Data Chart"));
    EXPECT_EQ(chart->chartData().chartKind, ChartKind::calibratedData);
    tabs->setCurrentIndex(0);
    EXPECT_EQ(pane->chartGroup()->title(), QStringLiteral("Data Chart"));
    EXPECT_EQ(chart->chartData().chartKind, ChartKind::rawPressure);

    // The chart group is half the pane, never less than 280, and the tabs end above it.
    for (const int height : {400, 1000}) {
        resize(pane, {900, height});
        EXPECT_EQ(pane->chartGroup()->height(), height == 400 ? 280 : 500);
        // QRect::bottom is top + height - 1, so bottom + 1 is the lower edge, which sits 8 px
        // above the pane's bottom; the tabs end at least 12 px above the group.
        EXPECT_EQ(pane->chartGroup()->geometry().bottom() + 1, height - 8);
        EXPECT_LE(tabs->geometry().bottom() + 1 + 12, pane->chartGroup()->geometry().top());
    }
}

TEST_F(MainWindowFixture, CalibratedTabWithoutCalibrationShowsDashesAndNoMapping)
{
    open();
    EXPECT_EQ(find<QComboBox>("calibrationPicker")->currentText(), QStringLiteral("None"));
    // With nothing connected, the calibration picker is disabled while Manage Library stays
    // enabled.
    EXPECT_FALSE(find<QComboBox>("calibrationPicker")->isEnabled());  // nothing connected
    EXPECT_TRUE(button("manageLibraryButton")->isEnabled());
    EXPECT_EQ(find<QLabel>("probeTypeLabel")->text(), QStringLiteral("Probe type: -"));
    EXPECT_FALSE(isShown(find<QLabel>("activeMappingLabel")));
    for (const char* name : {"yawValueLabel", "pitchValueLabel", "velocityValueLabel"})
        EXPECT_EQ(find<QLabel>(name)->text(), QStringLiteral("-")) << name;
    button("manageLibraryButton")->click();
    // Manage Library asks for the window with id "calibration-library" through the open-window
    // callback.
    EXPECT_EQ(openedWindows, QStringList{QStringLiteral("calibration-library")});
    // Setting the logging flag disables Manage Library; the flag is cleared again before TearDown.
    Access::setLogging(*vm, true);
    EXPECT_FALSE(button("manageLibraryButton")->isEnabled());
    Access::setLogging(*vm, false);
}

TEST_F(MainWindowFixture, EveryControlHasAnObjectNameAndAnAccessibleName)
{
    open();
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // Controls are buttons, line edits, combo boxes and tables; labels and containers are not
        // checked.
        const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<QComboBox*>(widget) || qobject_cast<QTableWidget*>(widget);
        // Widgets whose names begin with "qt_" are skipped.
        if (!control || widget->objectName().startsWith(QStringLiteral("qt_"))) continue;
        // Parts of a combo box or a table that Qt makes for itself.
        bool inner = false;
        // Walks up the parent chain; any widget inside a combo box or a table is skipped.
        for (QWidget* parent = widget->parentWidget(); parent && !inner; parent = parent->parentWidget())
            inner = qobject_cast<QComboBox*>(parent) || qobject_cast<QTableWidget*>(parent);
        if (inner) continue;
        EXPECT_FALSE(widget->objectName().isEmpty()) << widget->metaObject()->className();
        // The object name is printed on failure, so the widget missing an accessible name can be
        // found.
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->objectName().toStdString();
    }
}

}  // namespace
}  // namespace quorvel
