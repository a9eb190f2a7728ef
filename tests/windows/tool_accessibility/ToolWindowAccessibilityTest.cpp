// Configure Device, the Calibration Library and the Firmware Updater as a screen reader or a
// test robot sees them: each control is found by its accessible name, each value is read
// with its caption, and text set through the accessibility interface is applied as typed.
#include "../SimulatedScanner.h"

#include "viewmodel/QuorvelViewModel.h"
#include "windows/calibration_library/CalibrationLibraryWindow.h"
#include "windows/calibration_library/QuorvelCalibrationLibraryModel.h"
#include "windows/configure_device/ConfigureDeviceWindow.h"
#include "windows/configure_device/QuorvelDeviceConfigurationRuntime.h"
#include "windows/firmware/FirmwareUpdateWindow.h"

#include <QAccessible>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>

// PrintTo sits in Qt's namespace so that googletest finds it by argument-dependent lookup and
// prints a failing QString as quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::SimulatedScanner;
using testing::spinUntil;

// The one shown control of `window` with this accessible name (as the widget gives it, or
// as the accessibility interface reads it). A group box is named by its title and a caption
// by its text, too; neither is the control.
QWidget* control(QWidget& window, const QString& name)
{
    // Each match adds its class name, so a failure can list every control that had the name.
    QStringList matches;
    QWidget* found = nullptr;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // Group boxes are skipped because their title reads as an accessible name. Widgets hidden
        // within the window are skipped too, so a control on a page that is not shown cannot be
        // counted as a second match.
        if (qobject_cast<QGroupBox*>(widget) || !widget->isVisibleTo(&window)) continue;
        // Only a label whose text is the name itself is passed over. A label such as "Managed
        // Folder <path>", whose accessible name differs from its text, can still be the control
        // found.
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->text() == name) continue;  // a caption
        QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
        // Either name counts: one set on the widget, or the one the interface reports, which it
        // may take from the widget itself, such as a button's text.
        if (widget->accessibleName() == name || (interface && interface->text(QAccessible::Name) == name)) {
            found = widget;
            matches << QString::fromLatin1(widget->metaObject()->className());
        }
    }
    // None or several matches fail the test without stopping it. The null return then lets the
    // caller's ASSERT_TRUE end that check.
    if (matches.size() != 1)
        ADD_FAILURE() << matches.size() << " controls named " << name.toStdString() << ": "
                      << matches.join(QStringLiteral(", ")).toStdString();
    return matches.size() == 1 ? found : nullptr;
}

// Null whenever control() found no single match.
QAccessibleInterface* accessible(QWidget& window, const QString& name)
{
    QWidget* widget = control(window, name);
    return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
}

// One row of expectControls: the accessible name to look up, the role the interface must report
// and, unless null, its Value text.
struct Expected {
    QString name;
    QAccessible::Role role;
    QString value;  // null: not checked
};

void expectControls(QWidget& window, const std::vector<Expected>& table)
{
    for (const Expected& row : table) {
        // Each failure in this row is reported under the control's name.
        SCOPED_TRACE(row.name.toStdString());
        QAccessibleInterface* interface = accessible(window, row.name);
        // ASSERT_TRUE returns from expectControls alone, so the rows after a missing control go
        // unchecked while the test itself goes on.
        ASSERT_TRUE(interface);
        EXPECT_EQ(interface->role(), row.role);
        if (!row.value.isNull()) {
            // For a combo box the Value is the current item's text; for an edit field it is the
            // field's content.
            EXPECT_EQ(interface->text(QAccessible::Value), row.value);
        }
    }
}

// The caller owns the returned window. The lambda hands the window a fixed list of network
// interfaces. The wait lasts until slot 0 is selected and the simulated scanner has reported a
// status; if it times out, the window is still returned.
ConfigureDeviceWindow* configureDevice(SimulatedScanner& sim)
{
    auto* window = new ConfigureDeviceWindow(std::make_shared<QuorvelDeviceConfigurationRuntime>(*sim.vm),
                                             [] { return QStringList{QStringLiteral("eth0: 192.0.2.10")}; });
    if (!spinUntil([&] { return window->viewModel().selectedScannerSlotID() == 0 && sim.vm->latestDeviceStatus(); }))
        ADD_FAILURE() << "the scanner was not selected";
    return window;
}

// The import reads whatever file the caller put in world.picker. Exactly one definition must come
// out of it.
std::unique_ptr<CalibrationLibraryWindow> libraryWithTheFixture(testing::TestWorld& world, QuorvelViewModel& vm)
{
    auto window = std::make_unique<CalibrationLibraryWindow>(std::make_shared<QuorvelCalibrationLibraryModel>(vm));
    window->reloadOnAppear();
    if (!testing::await(vm.importCalibrationCSV())) ADD_FAILURE() << "import did not finish";
    if (vm.calibrationDefinitions().size() != 1) ADD_FAILURE() << "the fixture was not imported";
    (void)world;
    return window;
}

// Each block has its own scope, so its simulator and window are gone before the next block starts.
TEST(ToolWindowAccessibility, EveryControlIsFoundByItsNameAndReadWithItsValue)
{
    using R = QAccessible::Role;
    // A default-constructed QString is null, so any row given `any` skips the value check.
    const QString any;
    {
        SCOPED_TRACE("Configure Device, TM-50");
        SimulatedScanner sim(sim::Family::tm50);
        // The unique_ptr takes ownership of the raw pointer that configureDevice returns.
        std::unique_ptr<ConfigureDeviceWindow> window(configureDevice(sim));
        // Expected values come from the view model, so the rows check that the widgets show what
        // the model holds rather than fixed text.
        const DeviceConfigurationViewModel& vm = window->viewModel();
        expectControls(
            *window,
            {
                {QStringLiteral("Selected Scanner"), R::ComboBox,
                 QString::fromStdString(vm.connectedScanners()[0].displayName)},
                {QStringLiteral("Sample Rate"), R::ComboBox,
                 QString::fromStdString(vm.selectedSampleRate().displayName)},
                {QStringLiteral("Set Sample Rate"), R::Button, any},
                {QStringLiteral("Pressure Rate"), R::ComboBox,
                 QString::fromStdString(vm.selectedCANPressureRate().displayName)},
                {QStringLiteral("Set Pressure Rate"), R::Button, any},
                {QStringLiteral("Bitrate"), R::ComboBox, QString::fromStdString(vm.selectedCANBitrate().displayName)},
                {QStringLiteral("Set Bitrate"), R::Button, any},
                {QStringLiteral("Sample Point"), R::ComboBox,
                 QString::fromStdString(vm.selectedCANSamplePoint().displayName)},
                {QStringLiteral("Set Sample Point"), R::Button, any},
                {QStringLiteral("Pressure Base ID, hexadecimal"), R::EditableText, vm.canPressureBaseID()},
                {QStringLiteral("Set Pressure Base ID"), R::Button, any},
                {QStringLiteral("Status ID, hexadecimal"), R::EditableText, vm.canStatusID()},
                {QStringLiteral("Set Status ID"), R::Button, any},
                {QStringLiteral("Command Request ID, hexadecimal"), R::EditableText, vm.canCommandRequestID()},
                {QStringLiteral("Set Command Request ID"), R::Button, any},
                {QStringLiteral("Start CAN streaming automatically after power-up"), R::CheckBox, any},
                {QStringLiteral("Set CAN Autostart"), R::Button, any},
                {QStringLiteral("Reset to Factory Defaults"), R::Button, any},
            });
    }
    {
        SCOPED_TRACE("Configure Device, TM-40");
        SimulatedScanner sim(sim::Family::tm40);
        std::unique_ptr<ConfigureDeviceWindow> window(configureDevice(sim));
        // On a TM-40 the network fields fill in after the selection, so the test waits before it
        // reads them.
        ASSERT_TRUE(spinUntil([&] { return !window->viewModel().ipAddress().isEmpty(); }));
        const DeviceConfigurationViewModel& vm = window->viewModel();
        expectControls(*window, {
                                    {QStringLiteral("Sample Rate"), R::ComboBox,
                                     QString::fromStdString(vm.selectedSampleRate().displayName)},
                                    {QStringLiteral("Set Sample Rate"), R::Button, any},
                                    {QStringLiteral("IP Address"), R::EditableText, vm.ipAddress()},
                                    {QStringLiteral("Subnet Mask"), R::EditableText, vm.subnetMask()},
                                    {QStringLiteral("Port"), R::EditableText, vm.port()},
                                    {QStringLiteral("Set Network Parameters"), R::Button, any},
                                });
    }
    {
        SCOPED_TRACE("Calibration Library");
        testing::TestWorld world;
        // The picker hands this CSV fixture to the import.
        world.picker->file =
            QString::fromStdString((fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv").string());
        QuorvelViewModel vm(world.dependencies());
        auto window = libraryWithTheFixture(world, vm);
        const CalibrationDefinition& definition = vm.calibrationDefinitions().front();
        // The folder label's name is "Managed Folder " followed by the path, while its Value is
        // the path alone.
        const QString folder = QString::fromStdString(vm.calibrationRepository().storageURL().string());
        // Port combos read one-based: a mapping index of 0 must show as "P1".
        expectControls(
            *window,
            {
                {QStringLiteral("Managed Folder ") + folder, R::StaticText, folder},
                {QStringLiteral("Available Calibration Files"), R::Table, any},
                {QStringLiteral("Display name"), R::EditableText, QString::fromStdString(definition.displayName)},
                {QStringLiteral("Selected probe 5-hole"), R::StaticText, any},
                {QStringLiteral("Central"), R::ComboBox,
                 QStringLiteral("P%1").arg(definition.csvPortMapping.central + 1)},
                {QStringLiteral("Top"), R::ComboBox, QStringLiteral("P%1").arg(definition.csvPortMapping.top + 1)},
                {QStringLiteral("Bottom"), R::ComboBox,
                 QStringLiteral("P%1").arg(definition.csvPortMapping.bottom + 1)},
                {QStringLiteral("Left"), R::ComboBox, QStringLiteral("P%1").arg(definition.csvPortMapping.left + 1)},
                {QStringLiteral("Right"), R::ComboBox, QStringLiteral("P%1").arg(definition.csvPortMapping.right + 1)},
                {QStringLiteral("Air density (kg/m³)"), R::EditableText, QStringLiteral("1.225")},
                {QStringLiteral("Flow becomes active at x (Pa)"), R::EditableText, QStringLiteral("3")},
                {QStringLiteral("Flow returns to zero below x (Pa)"), R::EditableText, QStringLiteral("2")},
                {QStringLiteral("Fixed angle range minimum (deg)"), R::EditableText, QStringLiteral("-50")},
                {QStringLiteral("Fixed angle range maximum (deg)"), R::EditableText, QStringLiteral("50")},
                {QStringLiteral("Fixed velocity range minimum (m/s)"), R::EditableText, QStringLiteral("0")},
                {QStringLiteral("Fixed velocity range maximum (m/s)"), R::EditableText, QStringLiteral("20")},
            });
    }
    {
        SCOPED_TRACE("Firmware Updater");
        SimulatedScanner sim(sim::Family::tm40);
        // The test waits for device info before it opens the firmware window.
        ASSERT_TRUE(spinUntil([&] { return sim.vm->latestDeviceInfo().has_value(); }));
        // The catalogue endpoint is local and bypasses the environment proxy. The combo is
        // expected to show its text for an empty version list.
        FirmwareUpdateWindowViewModel::Settings settings;
        settings.catalogueEndpoint.host = QStringLiteral("127.0.0.1");
        settings.catalogueEndpoint.port = 9;
        settings.catalogueEndpoint.throughEnvironmentProxy = false;
        FirmwareUpdateWindow window(*sim.vm, settings);
        // The current version arrives after the window opens, so its caption is built only once it
        // is known.
        ASSERT_TRUE(spinUntil([&] { return !window.viewModel().currentFirmwareVersion().isEmpty(); }));
        const QString current = window.viewModel().currentFirmwareVersion();
        expectControls(
            window,
            {
                {QStringLiteral("Scanner to update"), R::ComboBox,
                 QString::fromStdString(window.viewModel().connectedScanners()[0].displayName)},
                {QStringLiteral("Current version ") + current, R::StaticText, current},
                {QStringLiteral("Latest available ") + window.viewModel().latestFirmwareVersion(), R::StaticText, any},
                {QStringLiteral("Firmware version"), R::ComboBox, QStringLiteral("No firmware versions available")},
                {QStringLiteral("Update status log"), R::EditableText, any},
                {QStringLiteral("Check for Updates"), R::Button, any},
                {QStringLiteral("Start Update"), R::Button, any},
            });
    }
}

// Text put into a field through the accessibility interface takes the path typing takes:
// the window's edit reaction runs and the view model holds the result.
TEST(ToolWindowAccessibility, TextSetThroughTheAccessibilityInterfaceIsAppliedAsIfTyped)
{
    {
        SCOPED_TRACE("a CAN identifier is normalised as it is typed");
        SimulatedScanner sim(sim::Family::tm50);
        std::unique_ptr<ConfigureDeviceWindow> window(configureDevice(sim));
        QAccessibleInterface* field = accessible(*window, QStringLiteral("Status ID, hexadecimal"));
        ASSERT_TRUE(field);
        // Setting the text through the interface must run the same edit reaction as typing.
        field->setText(QAccessible::Value, QStringLiteral("0x1a"));
        // "0x1a" becomes "1A": the prefix is dropped and the letters are upper-cased. The field
        // then reads the same text back, which shows the reaction wrote it back.
        EXPECT_EQ(window->viewModel().canStatusID(), QStringLiteral("1A"));
        EXPECT_EQ(field->text(QAccessible::Value), QStringLiteral("1A"));
    }
    {
        SCOPED_TRACE("a network field is kept for Set Network Parameters");
        SimulatedScanner sim(sim::Family::tm40);
        std::unique_ptr<ConfigureDeviceWindow> window(configureDevice(sim));
        // The port arrives after selection; setting it earlier could be overwritten.
        ASSERT_TRUE(spinUntil([&] { return !window->viewModel().port().isEmpty(); }));
        accessible(*window, QStringLiteral("Port"))->setText(QAccessible::Value, QStringLiteral("50001"));
        EXPECT_EQ(window->viewModel().port(), QStringLiteral("50001"));
    }
    {
        SCOPED_TRACE("calibration settings are applied on every change");
        testing::TestWorld world;
        world.picker->file =
            QString::fromStdString((fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv").string());
        QuorvelViewModel vm(world.dependencies());
        auto window = libraryWithTheFixture(world, vm);
        // Air density takes effect at once, and the status line confirms the new value.
        accessible(*window, QStringLiteral("Air density (kg/m³)"))->setText(QAccessible::Value, QStringLiteral("1.3"));
        EXPECT_DOUBLE_EQ(vm.calibrationAirDensityKgPerM3(), 1.3);
        EXPECT_EQ(vm.calibrationLibraryStatus(), QStringLiteral("Air density set to 1.3 kg/m^3."));

        // Setting the display name only stages it; the Rename button commits it.
        QAccessibleInterface* name = accessible(*window, QStringLiteral("Display name"));
        name->setText(QAccessible::Value, QStringLiteral("Wing probe"));
        // The qobject_cast fails, and the assert below stops the block, if the control named
        // "Rename" is not a push button.
        auto* rename = qobject_cast<QPushButton*>(control(*window, QStringLiteral("Rename")));
        ASSERT_TRUE(rename);
        ASSERT_TRUE(rename->isEnabled());
        rename->click();
        // The rename finishes asynchronously, so the test spins until the model shows it.
        ASSERT_TRUE(spinUntil([&] { return vm.calibrationDefinitions().front().displayName == "Wing probe"; }));
    }
}

// Secondary text is the grey of the other hints, not black: a style sheet that names the
// placeholder role draws black here.
TEST(ToolWindowLook, SecondaryTextIsGrey)
{
    testing::TestWorld world;
    world.picker->file =
        QString::fromStdString((fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv").string());
    QuorvelViewModel vm(world.dependencies());
    auto library = libraryWithTheFixture(world, vm);
    SimulatedScanner sim(sim::Family::tm40);
    FirmwareUpdateWindowViewModel::Settings settings;
    settings.catalogueEndpoint.host = QStringLiteral("127.0.0.1");
    settings.catalogueEndpoint.port = 9;
    settings.catalogueEndpoint.throughEnvironmentProxy = false;
    FirmwareUpdateWindow firmware(*sim.vm, settings);

    // Gives the lowest HSL lightness of any pixel in the grabbed label, which is the colour of its
    // darkest text stroke. adjustSize makes the grab cover the whole text.
    const auto darkest = [](QLabel* label) {
        label->adjustSize();
        const QImage image = label->grab().toImage();
        // The search starts at 255, the largest lightness, so any pixel can lower it.
        int lightness = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                lightness = std::min(lightness, image.pixelColor(x, y).lightness());
        return lightness;
    };
    QLabel* status = nullptr;
    // The status label is found by its text; if several labels match, the last one is used.
    for (QLabel* label : library->findChildren<QLabel*>())
        if (label->text() == vm.calibrationLibraryStatus()) status = label;
    ASSERT_TRUE(status);
    // An error status could have a colour of its own, so the test requires a normal one before
    // comparing.
    ASSERT_FALSE(vm.calibrationLibraryStatusIsError());
    QLabel* caption = nullptr;
    for (QLabel* label : firmware.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Current version:")) caption = label;
    ASSERT_TRUE(caption);
    // An unstyled label with the same text gives the lightness of plain text to compare against.
    QLabel plain(QStringLiteral("Current version:"));
    const int black = darkest(&plain);
    for (QLabel* label : {status, caption}) {
        SCOPED_TRACE(label->text().toStdString());
        // Grey here means more than 40 lighter than plain text: a baseline of 10 needs a value of
        // at least 51.
        EXPECT_GT(darkest(label), black + 40);
    }
}

}  // namespace
}  // namespace quorvel
