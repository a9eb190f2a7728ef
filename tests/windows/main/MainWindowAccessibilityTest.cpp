// The main window through the accessibility interface, as a screen reader or a test robot
// sees it: every value is read with its caption, pickers and fields carry the names of their
// captions, and text set through the interface takes the path typing takes.
#include "MainWindowTestSupport.h"

#include "windows/main/MainWindow.h"
#include "windows/main/QuorvelMainWindowModel.h"

#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace quorvel {
namespace {

using testing::spinUntil;
using Access = QuorvelViewModelTestAccess;

QAccessibleInterface* accessible(QWidget* widget)
{
    QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
    if (!interface) ADD_FAILURE() << "no accessible interface";
    return interface;
}

class MainWindowAccessibility : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = std::make_unique<sim::ScannerSimulator>(testing::simConfig(sim::Family::tm40, 0x31));
        world.bus.plug("ttyACM0", sim::Family::tm40, "SIMACC", sim->plugIn());
        vm = std::make_unique<QuorvelViewModel>(world.dependencies());
        window = std::make_unique<MainWindow>(std::make_shared<QuorvelMainWindowModel>(*vm), [](const QString&) {});
        window->resize(1500, 900);
        QResizeEvent resized(window->size(), {});
        QApplication::sendEvent(window.get(), &resized);
        vm->start();
        ASSERT_TRUE(spinUntil([&] { return vm->latestDeviceInfo() && vm->latestDeviceStatus(); }));
    }
    void TearDown() override
    {
        EXPECT_TRUE(testing::await(vm->shutdown()));
        window.reset();
        vm.reset();
    }
    template <typename W>
    W* find(const char* name)
    {
        return testing::child<W>(*window, name);
    }

    testing::WindowWorld world;
    std::unique_ptr<sim::ScannerSimulator> sim;
    std::unique_ptr<QuorvelViewModel> vm;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowAccessibility, EveryValueIsReadWithItsCaptionAndEveryControlByItsName)
{
    CalibrationResult result;
    result.isValid = true;
    result.yawDegrees = -17.3;
    result.pitchDegrees = -1.184;
    Access::setCalibrationView(*vm, {}, QString(), result);
    emit vm->currentCalibrationResultChanged();

    const DeviceInfoSummary& info = *vm->latestDeviceInfo();
    const QString model = QString::fromStdString(info.sensorModel);
    ASSERT_EQ(model, QStringLiteral("TM40.025.8"));
    const QString path = QString::fromStdString((world.bus.devices / "ttyACM0").string());
    // name: what is read for the control; value: its value; label: the caption it is
    // labelled by (the relation a screen reader follows for pickers and fields). A null
    // text is not checked: on this platform a picker's name is its current row.
    struct Case {
        const char* control;
        QString name;
        QString value;
        QString label;
    };
    const QString none;
    const Case cases[] = {
        {"scannerTypeBadge", QStringLiteral("Scanner Type TM-40"), none, none},
        {"modelLabel", QStringLiteral("Model TM40.025.8"), model, none},
        {"serialNumberLabel", QStringLiteral("SN ") + QString::fromStdString(info.serialNumber), none, none},
        {"rangeLabel", QStringLiteral("Range +/-2500 Pa"), none, none},
        {"firmwareLabel", QStringLiteral("FW ") + QString::fromStdString(info.firmwareVersion), none, none},
        {"usbPathLabel", QStringLiteral("USB path ") + path, none, none},
        {"sampleRateLabel",
         QStringLiteral("Sample Rate ") + QString::fromStdString(vm->latestDeviceStatus()->sampleRate), none, none},
        {"dataSourceLabel", QStringLiteral("Data Source None"), none, none},
        {"logDurationLabel", QStringLiteral("Duration 00:00"), none, none},
        {"loggingStatusLabel", QStringLiteral("Logging status Idle"), none, none},
        {"yawValueLabel", QStringLiteral("Yaw -17.30 deg"), QStringLiteral("-17.30"), none},
        {"pitchValueLabel", QStringLiteral("Pitch -1.18 deg"), none, none},
        {"velocityValueLabel", QStringLiteral("Velocity -"), none, none},  // no unit without a number
        {"scannerPicker", none, QString::fromStdString(vm->connectedScannerItems()[0].displayName),
         QStringLiteral("Select Scanner")},
        {"calibrationPicker", none, QStringLiteral("None"), QStringLiteral("Calibration:")},
        {"tcpAddressField", QStringLiteral("IP Address"), none, none},
        {"tcpPortField", QStringLiteral("Port"), none, QStringLiteral("Port:")},
        {"logFolderField", QStringLiteral("Folder"), none, QStringLiteral("Folder:")},
        {"logFileField", QStringLiteral("File"), QStringLiteral("Not Started"), QStringLiteral("File:")},
        {"logDescriptionField", QStringLiteral("Description"), none, QStringLiteral("Description:")},
        {"commandRoutePicker", QStringLiteral("Send commands via"), none, QStringLiteral("Send commands via:")},
        {"commandRouteTcp", QStringLiteral("Send commands via TCP"), none, none},
        {"usbStatusDot", QStringLiteral("USB scanner connected"), none, none},
        {"tcpStatusDot", QStringLiteral("TCP scanner disconnected"), none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        QWidget* widget = find<QWidget>(c.control);
        ASSERT_TRUE(widget);
        QAccessibleInterface* interface = accessible(widget);
        ASSERT_TRUE(interface);
        if (!c.name.isNull()) {
            EXPECT_EQ(interface->text(QAccessible::Name), c.name);
        }
        if (!c.value.isNull()) {
            EXPECT_EQ(interface->text(QAccessible::Value), c.value);
        }
        if (!c.label.isNull()) {
            // Among its labels (a group box's title labels what it holds, too).
            QLabel* caption = nullptr;
            for (const auto& [label, relation] : interface->relations(QAccessible::Label))
                if (auto* text = qobject_cast<QLabel*>(label->object());
                    text && label->text(QAccessible::Name) == c.label)
                    caption = text;
            ASSERT_TRUE(caption);
            EXPECT_EQ(caption->buddy(), widget);
        }
    }
    // The name is made from the value shown now.
    result.yawDegrees = 4.0;
    Access::setCalibrationView(*vm, {}, QString(), result);
    emit vm->currentCalibrationResultChanged();
    EXPECT_EQ(accessible(find<QWidget>("yawValueLabel"))->text(QAccessible::Name), QStringLiteral("Yaw 4.00 deg"));
}

// Text put into a field through the accessibility interface reaches the view model as typed
// text does; a field the window has disabled takes nothing and shows the model's text.
TEST_F(MainWindowAccessibility, TextSetThroughTheAccessibilityInterfaceIsAppliedAsIfTyped)
{
    auto* description = find<QLineEdit>("logDescriptionField");
    QAccessibleInterface* field = accessible(description);
    field->setText(QAccessible::Value, QStringLiteral("Tunnel run 7"));
    EXPECT_EQ(vm->logDescription(), QStringLiteral("Tunnel run 7"));
    field->editableTextInterface()->insertText(0, QStringLiteral("Wing "));
    EXPECT_EQ(vm->logDescription(), QStringLiteral("Wing Tunnel run 7"));

    auto* address = find<QLineEdit>("tcpAddressField");
    accessible(address)->setText(QAccessible::Value, QStringLiteral("192.0.2.44"));
    EXPECT_EQ(vm->tcpIpAddress(), QStringLiteral("192.0.2.44"));

    Access::setLogging(*vm, true);
    ASSERT_FALSE(description->isEnabled());
    field->setText(QAccessible::Value, QStringLiteral("changed during the log"));
    EXPECT_EQ(vm->logDescription(), QStringLiteral("Wing Tunnel run 7"));
    EXPECT_EQ(description->text(), QStringLiteral("Wing Tunnel run 7"));
    Access::setLogging(*vm, false);
}

}  // namespace
}  // namespace quorvel
