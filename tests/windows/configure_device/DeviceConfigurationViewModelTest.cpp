// The configuration editor on a fake runtime: what it shows, when edits survive, the
// shared selection, and every action's guard, validation, busy state, texts and tones.
#include "FakeDeviceConfigurationRuntime.h"

#include "windows/configure_device/DeviceConfigurationViewModel.h"

#include "support/Wait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>

namespace quorvel {
namespace {

using testing::application;
using testing::deliverPosted;
using testing::FakeDeviceConfigurationRuntime;
using VM = DeviceConfigurationViewModel;
using Tone = VM::StatusTone;
using Result = ConfigurationCommandResult;

// The display name is one-based: slot 0 gives "S1" and slot 2 gives "S3", and the expected runtime
// strings below name slot 0 as "S1".
ConnectedScannerItem item(int slot, ScannerFamily family)
{
    ConnectedScannerItem row;
    row.slotID = slot;
    row.family = family;
    row.displayName = "S" + std::to_string(slot + 1);
    return row;
}

// USB-only by default. "250 Hz" differs from the editor's default "100 Hz" row, so a rate loaded
// from the snapshot can be told apart from the default.
ScannerConfigurationSnapshot tm40(int slot, bool usb = true, bool tcp = false)
{
    ScannerConfigurationSnapshot s;
    s.slotID = slot;
    s.family = ScannerFamily::tm40;
    s.capabilities.supportsNetworkConfiguration = true;
    s.capabilities.supportsTCP = true;
    s.isUsbConnected = usb;
    s.isTcpConnected = tcp;
    s.isAnyConnected = usb || tcp;
    s.sampleRate = "250 Hz";
    s.ipAddress = "10.0.0.7";
    s.subnetMask = "255.255.0.0";
    s.port = 5001;
    return s;
}

// Each value maps to a distinct visible row: pressure rate 2 is "10 Hz", bitrate 1 is "250 kbit/s"
// and sample point 0 is "73.3%". The identifiers show as three upper-case hex digits, so 0x5
// becomes "005".
ScannerConfigurationSnapshot tm50(int slot)
{
    ScannerConfigurationSnapshot s;
    s.slotID = slot;
    s.family = ScannerFamily::tm50;
    s.isUsbConnected = true;
    s.isAnyConnected = true;
    s.sampleRate = "500 Hz";
    s.calibrationModeActive = true;
    s.boardCalibrationValid = true;
    s.canPressureRateID = 2;
    s.canBitrateID = 1;
    s.canSamplePointID = 0;
    s.canAutostartEnabled = false;
    s.canPressureBaseID = 0x120;
    s.canStatusID = 0x7FF;
    s.canCommandRequestID = 0x5;
    return s;
}

// The loop tests replace runtime per case; make() then builds a view model over whichever runtime
// is current.
class DeviceConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    // Adds both the list row and the per-slot snapshot keyed by slotID, but announces nothing, so
    // a view model that already exists only sees the scanner after announceScanners().
    void addScanner(const ScannerConfigurationSnapshot& snapshot)
    {
        runtime->items.push_back(item(snapshot.slotID, snapshot.family));
        runtime->snapshots[snapshot.slotID] = snapshot;
    }

    // The first load reaches the view model through posted events, so they are flushed before
    // returning. Assigning vm constructs the new view model before the previous one is destroyed.
    VM& make()
    {
        // A fixed single-entry lister, so localIpAddresses() has a known value to compare.
        vm = std::make_unique<VM>(runtime, [] { return QStringList{QStringLiteral("eth0: 10.0.0.2")}; });
        deliverPosted();
        return *vm;
    }

    std::shared_ptr<FakeDeviceConfigurationRuntime> runtime = std::make_shared<FakeDeviceConfigurationRuntime>();
    std::unique_ptr<VM> vm;
};

// The pickers list what the scanners accept: each row's value is the identifier sent.
TEST_F(DeviceConfigurationTest, RatePickersListTheRatesByIdentifier)
{
    // Flattens options into (value, displayName) pairs, so a whole picker list compares in one
    // EXPECT_EQ.
    const auto rows = [](const VM::Options& options) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& option : options)
            out.emplace_back(option.value, option.displayName);
        return out;
    };
    // sampleRates() is static, while canPressureRates() is read from an instance.
    EXPECT_EQ(rows(VM::sampleRates()), (std::vector<std::pair<int, std::string>>{
                                           {0, "50 Hz"}, {1, "100 Hz"}, {2, "250 Hz"}, {3, "500 Hz"}, {4, "1000 Hz"}}));
    EXPECT_EQ(rows(make().canPressureRates()), (std::vector<std::pair<int, std::string>>{{0, "1 Hz"},
                                                                                         {1, "5 Hz"},
                                                                                         {2, "10 Hz"},
                                                                                         {3, "20 Hz"},
                                                                                         {4, "25 Hz"},
                                                                                         {5, "50 Hz"},
                                                                                         {6, "100 Hz"},
                                                                                         {7, "150 Hz"},
                                                                                         {8, "200 Hz"}}));
}

TEST_F(DeviceConfigurationTest, WithoutScannersShowsTheDefaultsAndNothingIsDirty)
{
    // With no scanners the slot is -1, the network texts are empty, and the CAN identifiers take
    // their defaults "300", "302" and "303" with autostart on; nothing can be applied.
    VM& m = make();
    EXPECT_EQ(m.selectedScannerSlotID(), -1);
    EXPECT_EQ(m.selectedSampleRate().displayName, "100 Hz");
    EXPECT_EQ(m.ipAddress(), "");
    EXPECT_EQ(m.subnetMask(), "");
    EXPECT_EQ(m.port(), "");
    EXPECT_EQ(m.selectedCANPressureRate().displayName, "100 Hz");
    EXPECT_EQ(m.selectedCANBitrate().displayName, "1000 kbit/s");
    EXPECT_EQ(m.selectedCANSamplePoint().displayName, "86.7%");
    EXPECT_EQ(m.canPressureBaseID(), "300");
    EXPECT_EQ(m.canStatusID(), "302");
    EXPECT_EQ(m.canCommandRequestID(), "303");
    EXPECT_TRUE(m.canAutostart());
    EXPECT_FALSE(m.isAnyFieldDirty());
    EXPECT_FALSE(m.canApplySettings());
    EXPECT_EQ(m.localIpAddresses(), QStringList{QStringLiteral("eth0: 10.0.0.2")});
}

TEST_F(DeviceConfigurationTest, ShowsTheSelectedScannersConfiguration)
{
    addScanner(tm50(2));
    runtime->selection = 2;
    // runtime->selection is set before make(), so the view model opens on slot 2 rather than
    // picking the first row.
    VM& m = make();
    EXPECT_EQ(m.selectedScannerSlotID(), 2);
    EXPECT_TRUE(m.isTM50Selected());
    EXPECT_EQ(m.selectedSampleRate().displayName, "500 Hz");
    EXPECT_EQ(m.selectedCANPressureRate().displayName, "10 Hz");
    EXPECT_EQ(m.selectedCANBitrate().displayName, "250 kbit/s");
    EXPECT_EQ(m.selectedCANSamplePoint().displayName, "73.3%");
    EXPECT_FALSE(m.canAutostart());
    EXPECT_EQ(m.canPressureBaseID(), "120");
    EXPECT_EQ(m.canStatusID(), "7FF");
    EXPECT_EQ(m.canCommandRequestID(), "005");
    EXPECT_TRUE(m.calibrationModeActive());
    EXPECT_EQ(m.boardCalibrationValid(), std::optional<bool>(true));
    EXPECT_TRUE(m.canExitCalibrationMode());
    EXPECT_FALSE(m.isAnyFieldDirty());
    EXPECT_EQ(m.ipAddress(), "");  // a TM-50 has no network settings
}

TEST_F(DeviceConfigurationTest, AnEditedFieldKeepsTheUsersTextWhileCleanFieldsFollowTheScanner)
{
    addScanner(tm40(0));
    runtime->selection = 0;
    VM& m = make();
    m.setPort(QStringLiteral("6000"));
    EXPECT_TRUE(m.isPortDirty());

    runtime->snapshots[0].port = 7000;
    runtime->snapshots[0].ipAddress = "10.0.0.9";
    // The clean ip field follows the new snapshot, while the dirty port keeps "6000" although the
    // scanner now reports 7000.
    runtime->announceDeviceState();
    deliverPosted();
    EXPECT_EQ(m.port(), "6000");
    EXPECT_EQ(m.ipAddress(), "10.0.0.9");
    EXPECT_TRUE(m.isPortDirty());

    // Writing the same value again marks nothing.
    m.setIpAddress(QStringLiteral("10.0.0.9"));
    EXPECT_FALSE(m.isIpAddressDirty());

    // A rate text no row carries keeps the picker; no text at all gives the default row.
    runtime->snapshots[0].sampleRate = "Unknown(7)";
    runtime->announceDeviceState();
    deliverPosted();
    EXPECT_EQ(m.selectedSampleRate().displayName, "250 Hz");
    runtime->snapshots[0].sampleRate.reset();
    runtime->announceDeviceState();
    deliverPosted();
    EXPECT_EQ(m.selectedSampleRate().displayName, "100 Hz");
    // Neither rate change came from the user, so the rate stays clean.
    EXPECT_FALSE(m.isSampleRateDirty());
}

TEST_F(DeviceConfigurationTest, ATM40LeavesTheCANPickersAndEmptiesCleanIdentifiers)
{
    addScanner(tm40(0));
    VM& m = make();  // no selection yet: the first row is selected on the first delivery
    EXPECT_EQ(m.selectedScannerSlotID(), 0);
    EXPECT_EQ(m.selectedCANBitrate().displayName, "1000 kbit/s");
    EXPECT_TRUE(m.canAutostart());
    // For a tm40 the CAN pickers keep their defaults ("1000 kbit/s", autostart on), but the clean
    // identifier texts become empty.
    EXPECT_EQ(m.canPressureBaseID(), "");
    EXPECT_EQ(m.canStatusID(), "");
    EXPECT_EQ(m.canCommandRequestID(), "");
}

TEST_F(DeviceConfigurationTest, CANIdentifiersAreKeptNormalisedAndOnlyRealChangesMarkThem)
{
    addScanner(tm50(0));
    runtime->selection = 0;
    VM& m = make();

    m.setCanStatusID(QStringLiteral("7ff"));  // the same identifier as stored ("7FF")
    EXPECT_EQ(m.canStatusID(), "7FF");
    EXPECT_FALSE(m.isCANStatusIDDirty());

    // Outer spaces trimmed, the 0x prefix dropped and the text upper-cased: " 0x7fe " becomes
    // "7FE", which differs from the stored "120" and so is dirty.
    m.setCanPressureBaseID(QStringLiteral(" 0x7fe "));
    EXPECT_EQ(m.canPressureBaseID(), "7FE");
    EXPECT_TRUE(m.isCANPressureBaseIDDirty());

    // Only a leading 0x is stripped, so "x12" is just upper-cased; invalid hex is not refused
    // while typing, only when an apply validates it.
    m.setCanCommandRequestID(QStringLiteral("x12"));
    EXPECT_EQ(m.canCommandRequestID(), "X12");

    EXPECT_EQ(VM::normalizeCANIDText(QStringLiteral("")), "");
    // An upper-case "0X" prefix and a trailing newline are removed as well.
    EXPECT_EQ(VM::normalizeCANIDText(QStringLiteral("0X1a\n")), "1A");
}

TEST_F(DeviceConfigurationTest, SelectionIsSharedWithTheRuntimeAndFollowsTheScannerList)
{
    VM& m = make();
    // selectionWrites counts writes into the runtime's selection; building the view model with no
    // scanners writes nothing.
    EXPECT_EQ(runtime->selectionWrites, 0);

    // Scanners appear while nothing is selected: the first row is selected and written
    // into the runtime, the status lines are cleared.
    addScanner(tm40(1));
    addScanner(tm50(3));
    runtime->announceScanners();
    deliverPosted();
    EXPECT_EQ(m.selectedScannerSlotID(), 1);
    EXPECT_EQ(runtime->selection, 1);

    // The window picks another scanner: the runtime follows, edits are discarded.
    m.setPort(QStringLiteral("1"));
    // Choosing slot 3 from the editor writes the runtime's selection and drops the port edit made
    // on slot 1.
    m.setSelectedScannerSlotID(3);
    EXPECT_EQ(runtime->selection, 3);
    EXPECT_FALSE(m.isAnyFieldDirty());
    EXPECT_TRUE(m.isTM50Selected());

    // The main window picks one: the editor follows.
    runtime->selection = 1;
    // The fake's selection is a plain field, so the change signal is emitted by hand to imitate
    // the main window.
    emit runtime->selectedScannerSlotIDChanged();
    deliverPosted();
    EXPECT_EQ(m.selectedScannerSlotID(), 1);

    // The selected scanner leaves: the first remaining row; no scanners: -1 and defaults.
    runtime->items.erase(runtime->items.begin());
    runtime->snapshots.erase(1);
    runtime->announceScanners();
    deliverPosted();
    EXPECT_EQ(m.selectedScannerSlotID(), 3);
    runtime->items.clear();
    runtime->snapshots.clear();
    runtime->announceScanners();
    deliverPosted();
    EXPECT_EQ(m.selectedScannerSlotID(), -1);
    // With nothing selected the CAN status ID falls back to its default "302".
    EXPECT_EQ(m.canStatusID(), "302");
    EXPECT_FALSE(m.selectedScannerFamily().has_value());
}

TEST_F(DeviceConfigurationTest, AReconnectDiscardsEditsOnceAndOtherStateChangesKeepThem)
{
    addScanner(tm40(0));
    runtime->selection = 0;
    VM& m = make();
    m.setIpAddress(QStringLiteral("10.1.1.1"));

    // Losing the connection alone keeps the edit.
    runtime->snapshots[0].isUsbConnected = false;
    runtime->snapshots[0].isAnyConnected = false;
    runtime->announceDeviceState();
    deliverPosted();
    EXPECT_TRUE(m.isIpAddressDirty());
    EXPECT_EQ(m.ipAddress(), "10.1.1.1");

    runtime->snapshots[0].isUsbConnected = true;
    runtime->snapshots[0].isAnyConnected = true;
    runtime->announceDeviceState();
    deliverPosted();
    EXPECT_FALSE(m.isIpAddressDirty());
    EXPECT_EQ(m.ipAddress(), "10.0.0.7");

    m.setIpAddress(QStringLiteral("10.1.1.2"));
    runtime->announceDeviceState();
    deliverPosted();
    EXPECT_EQ(m.ipAddress(), "10.1.1.2");
}

TEST(DeviceConfigurationParsing, AddressesPortsAndCANIdentifiers)
{
    // parseIPv4Octets trims outer spaces and accepts leading zeros or a plus per octet. It rejects
    // fewer or more than four parts, empty parts, inner spaces, minus signs and any octet above
    // 255.
    const std::vector<std::pair<QString, std::optional<VM::Octets>>> addresses{
        {QStringLiteral(" 10.0.0.7 "), VM::Octets{10, 0, 0, 7}},
        {QStringLiteral("192.168.000.050"), VM::Octets{192, 168, 0, 50}},
        {QStringLiteral("+1.2.3.4"), VM::Octets{1, 2, 3, 4}},
        {QStringLiteral("10.0.0"), std::nullopt},
        {QStringLiteral("10..0.7"), std::nullopt},
        {QStringLiteral("10.0.0.256"), std::nullopt},
        {QStringLiteral("10.0. 0.7"), std::nullopt},
        {QStringLiteral("10.0.0.-7"), std::nullopt},
        {QStringLiteral("10.0.0.7.1"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
    };
    for (const auto& [text, expected] : addresses)
        EXPECT_EQ(VM::parseIPv4Octets(text), expected) << text.toStdString();

    // parsePort accepts 0 to 65535 and a leading plus, but unlike the address parser it does not
    // trim, so " 50000" fails.
    const std::vector<std::pair<QString, std::optional<std::uint16_t>>> ports{
        {QStringLiteral("0"), 0},
        {QStringLiteral("65535"), 65535},
        {QStringLiteral("+80"), 80},
        {QStringLiteral("65536"), std::nullopt},
        {QStringLiteral(" 50000"), std::nullopt},
        {QStringLiteral("abc"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
    };
    for (const auto& [text, expected] : ports)
        EXPECT_EQ(VM::parsePort(text), expected) << text.toStdString();

    struct CANCase {
        QString text;
        std::uint16_t maximum;
        std::optional<std::uint16_t> expected;
    };
    // parseCANID reads hex with an optional 0x or + prefix against an inclusive maximum: "7FF"
    // passes at 0x7FF and fails at 0x7FE. A bare "0x", the non-hex "1G" and "FFFFF" above even a
    // 0xFFFF maximum all fail.
    const std::vector<CANCase> ids{
        {QStringLiteral("7FF"), 0x7FF, 0x7FF},        {QStringLiteral("800"), 0x7FF, std::nullopt},
        {QStringLiteral("7FF"), 0x7FE, std::nullopt}, {QStringLiteral("0x1a"), 0x7FE, 0x1A},
        {QStringLiteral("+1a"), 0x7FE, 0x1A},         {QStringLiteral("0x"), 0x7FE, std::nullopt},
        {QStringLiteral("1G"), 0x7FE, std::nullopt},  {QStringLiteral("FFFFF"), 0xFFFF, std::nullopt},
    };
    for (const CANCase& c : ids)
        EXPECT_EQ(VM::parseCANID(c.text, c.maximum), c.expected) << c.text.toStdString();
}

// One row per action and outcome: the state before, the action, the runtime's answer and
// what the user sees afterwards.
struct ActionCase {
    const char* name;
    std::function<ScannerConfigurationSnapshot()> scanner;
    bool logging;
    std::function<void(VM&)> edit;  // before the action
    std::function<QCoro::Task<>(VM&)> action;
    // The fake's answer to any runtime call; it is irrelevant in rows where a guard or validation
    // stops the action first.
    Result answer;
    QStringList calls;
    // Device requests sent after the action. They are sent only on appliedAndSaved, except for
    // exitCalibrationMode, where applied is enough.
    QStringList followUps;
    // The status line the action writes, its text and tone ("" and info: untouched).
    std::function<QString(const VM&)> message;
    std::function<Tone(const VM&)> tone;
    QString expectedMessage;
    Tone expectedTone;
};

// Plain functions that give each case the accessor pair for the status line its action writes.
QString sampleMessage(const VM& m)
{
    return m.sampleRateStatusMessage();
}
Tone sampleTone(const VM& m)
{
    return m.sampleRateStatusTone();
}
QString networkMessage(const VM& m)
{
    return m.networkStatusMessage();
}
Tone networkTone(const VM& m)
{
    return m.networkStatusTone();
}
QString tm50Message(const VM& m)
{
    return m.tm50StatusMessage();
}
Tone tm50Tone(const VM& m)
{
    return m.tm50StatusTone();
}
QString resetMessage(const VM& m)
{
    return m.resetStatusMessage();
}
Tone resetTone(const VM& m)
{
    return m.resetStatusTone();
}

// usbTM40 is USB only, tcpTM40 has both links, and offlineTM40 has neither.
ScannerConfigurationSnapshot usbTM40()
{
    return tm40(0);
}
ScannerConfigurationSnapshot tcpTM40()
{
    return tm40(0, true, true);
}
ScannerConfigurationSnapshot offlineTM40()
{
    return tm40(0, false, false);
}
ScannerConfigurationSnapshot usbTM50()
{
    return tm50(0);
}

// Row 2 is 250 Hz with identifier 2, giving "setSampleRate S1 2 250 Hz". The tm40 snapshot already
// reports 250 Hz, so the action sends even when the pick changes nothing.
void pick250(VM& m)
{
    m.setSelectedSampleRate(VM::sampleRates()[2]);
}
void typeNetwork(VM& m)
{
    m.setIpAddress(QStringLiteral("192.168.000.050"));
    m.setSubnetMask(QStringLiteral("255.255.255.0"));
    m.setPort(QStringLiteral("50000"));
}
void noEdit(VM&) {}

// Shared failure text for the rate, network and tm50 actions; a silent reset gets its own wording.
const QString noResponse = QStringLiteral("No response from device.");
const QStringList statusFollowUp{QStringLiteral("REQ_DEV_STATUS S1")};
const QStringList infoAndStatusFollowUp{QStringLiteral("REQ_DEV_INFO S1"), QStringLiteral("REQ_DEV_STATUS S1")};

// Each action is run through its result kinds, its logging and connection guards, and its
// validation. Where a guard stops an action nothing is called and no follow-up is sent, and the
// status line stays "" with info tone unless validation wrote an error.
std::vector<ActionCase> actionCases()
{
    const auto rate = [](VM& m) { return m.applySampleRate(); };
    const auto network = [](VM& m) { return m.applyNetworkParameters(); };
    const auto reset = [](VM& m) { return m.resetToFactoryDefaults(); };
    const auto bitrate = [](VM& m) { return m.applyCANBitrate(); };
    // The pressure base ID allows up to 0x7FE and the status ID up to 0x7FF. "0x1a" is sent as
    // value=26 and reported as "0x01A", padded to three hex digits.
    const auto baseID = [](VM& m) {
        return m.applyCANPressureBaseID(m.canPressureBaseID(), 0x7FE, QStringLiteral("CAN pressure base ID"));
    };
    const auto statusID = [](VM& m) {
        return m.applyCANStatusID(m.canStatusID(), 0x7FF, QStringLiteral("CAN status ID"));
    };
    // Sent with save=0; its case expects applied to count as success and to trigger the status
    // follow-up.
    const auto exitCal = [](VM& m) { return m.exitCalibrationMode(); };
    const auto autostart = [](VM& m) { return m.applyCANAutostart(); };
    const QString rateCall = QStringLiteral("setSampleRate S1 2 250 Hz");
    const QString netCall = QStringLiteral("setNetworkConfiguration S1 192.168.0.50 255.255.255.0 50000");
    const QString resetCall = QStringLiteral("restoreFactoryDefaults S1");

    return {
        {"rate saved",
         usbTM40,
         false,
         pick250,
         rate,
         Result::appliedAndSaved,
         {rateCall},
         statusFollowUp,
         sampleMessage,
         sampleTone,
         QStringLiteral("Sample rate set to 250 Hz and saved."),
         Tone::success},
        {"rate applied only",
         usbTM40,
         false,
         pick250,
         rate,
         Result::applied,
         {rateCall},
         {},
         sampleMessage,
         sampleTone,
         QString(),
         Tone::info},
        {"rate not saved",
         usbTM40,
         false,
         pick250,
         rate,
         Result::appliedNotSaved,
         {rateCall},
         {},
         sampleMessage,
         sampleTone,
         QStringLiteral("Sample rate changed, but could not be saved."),
         Tone::error},
        {"rate silent",
         usbTM40,
         false,
         pick250,
         rate,
         Result::noResponse,
         {rateCall},
         {},
         sampleMessage,
         sampleTone,
         noResponse,
         Tone::error},
        {"rate while logging",
         usbTM40,
         true,
         pick250,
         rate,
         Result::appliedAndSaved,
         {},
         {},
         sampleMessage,
         sampleTone,
         QString(),
         Tone::info},
        {"rate disconnected",
         offlineTM40,
         false,
         pick250,
         rate,
         Result::appliedAndSaved,
         {},
         {},
         sampleMessage,
         sampleTone,
         QString(),
         Tone::info},

        {"network saved",
         usbTM40,
         false,
         typeNetwork,
         network,
         Result::appliedAndSaved,
         {netCall},
         infoAndStatusFollowUp,
         networkMessage,
         networkTone,
         QStringLiteral("Network parameters set to 192.168.0.50 / 255.255.255.0 : 50000 and saved."),
         Tone::success},
        {"network not saved",
         usbTM40,
         false,
         typeNetwork,
         network,
         Result::appliedNotSaved,
         {netCall},
         {},
         networkMessage,
         networkTone,
         QStringLiteral("Network parameters changed, but could not be saved."),
         Tone::error},
        {"network silent",
         usbTM40,
         false,
         typeNetwork,
         network,
         Result::noResponse,
         {netCall},
         {},
         networkMessage,
         networkTone,
         noResponse,
         Tone::error},
        {"network bad port",
         usbTM40,
         false,
         [](VM& m) {
             // All other network fields are valid; the port "abc" alone fails parsePort, which
             // blocks the call and yields "Invalid network parameters.".
             typeNetwork(m);
             m.setPort(QStringLiteral("abc"));
         },
         network,
         Result::appliedAndSaved,
         {},
         {},
         networkMessage,
         networkTone,
         QStringLiteral("Invalid network parameters."),
         Tone::error},
        {"network over TCP",
         tcpTM40,
         false,
         typeNetwork,
         network,
         Result::appliedAndSaved,
         {},
         {},
         networkMessage,
         networkTone,
         QString(),
         Tone::info},
        {"network on a TM-50",
         usbTM50,
         false,
         typeNetwork,
         network,
         Result::appliedAndSaved,
         {},
         {},
         networkMessage,
         networkTone,
         QString(),
         Tone::info},

        {"bitrate saved",
         usbTM50,
         false,
         [](VM& m) { m.setSelectedCANBitrate(m.canBitrates()[2]); },
         bitrate,
         Result::appliedAndSaved,
         {QStringLiteral("applyTM50USBSetting S1 kind=1 value=2 SET_CAN_BITRATE 500 kbit/s save=1")},
         statusFollowUp,
         tm50Message,
         tm50Tone,
         QStringLiteral("CAN bitrate set to 500 kbit/s and saved."),
         Tone::success},
        {"bitrate not saved",
         usbTM50,
         false,
         noEdit,
         bitrate,
         Result::appliedNotSaved,
         {QStringLiteral("applyTM50USBSetting S1 kind=1 value=1 SET_CAN_BITRATE 250 kbit/s save=1")},
         {},
         tm50Message,
         tm50Tone,
         QStringLiteral("Setting changed, but could not be saved."),
         Tone::error},
        {"bitrate silent",
         usbTM50,
         false,
         noEdit,
         bitrate,
         Result::noResponse,
         {QStringLiteral("applyTM50USBSetting S1 kind=1 value=1 SET_CAN_BITRATE 250 kbit/s save=1")},
         {},
         tm50Message,
         tm50Tone,
         noResponse,
         Tone::error},
        {"bitrate on a TM-40",
         usbTM40,
         false,
         noEdit,
         bitrate,
         Result::appliedAndSaved,
         {},
         {},
         tm50Message,
         tm50Tone,
         QString(),
         Tone::info},
        {"autostart",
         usbTM50,
         false,
         [](VM& m) { m.setCanAutostart(true); },
         autostart,
         Result::appliedAndSaved,
         {QStringLiteral("applyTM50USBSetting S1 kind=3 value=1 SET_CAN_AUTOSTART enabled save=1")},
         statusFollowUp,
         tm50Message,
         tm50Tone,
         QStringLiteral("CAN autostart enabled and saved."),
         Tone::success},
        {"base ID",
         usbTM50,
         false,
         [](VM& m) { m.setCanPressureBaseID(QStringLiteral("0x1a")); },
         baseID,
         Result::appliedAndSaved,
         {QStringLiteral("applyTM50USBSetting S1 kind=2 value=26 SET_CAN_PRESSURE_BASE_ID 0x01A save=1")},
         statusFollowUp,
         tm50Message,
         tm50Tone,
         QStringLiteral("CAN pressure base ID set to 0x01A and saved."),
         Tone::success},
        {"base ID above its maximum",
         usbTM50,
         false,
         [](VM& m) { m.setCanPressureBaseID(QStringLiteral("7FF")); },
         baseID,
         Result::appliedAndSaved,
         {},
         {},
         tm50Message,
         tm50Tone,
         QStringLiteral("CAN pressure base ID must be a standard hexadecimal CAN ID from 0x000 to 0x7FE."),
         Tone::error},
        {"status ID 800",
         usbTM50,
         false,
         [](VM& m) { m.setCanStatusID(QStringLiteral("800")); },
         statusID,
         Result::appliedAndSaved,
         {},
         {},
         tm50Message,
         tm50Tone,
         QStringLiteral("CAN status ID must be a standard hexadecimal CAN ID from 0x000 to 0x7FF."),
         Tone::error},
        // The identifier is checked even where the guard fails.
        {"bad identifier on a TM-40",
         usbTM40,
         false,
         [](VM& m) { m.setCanStatusID(QStringLiteral("zz")); },
         statusID,
         Result::appliedAndSaved,
         {},
         {},
         tm50Message,
         tm50Tone,
         QStringLiteral("CAN status ID must be a standard hexadecimal CAN ID from 0x000 to 0x7FF."),
         Tone::error},
        {"exit calibration counts applied as success",
         usbTM50,
         false,
         noEdit,
         exitCal,
         Result::applied,
         {QStringLiteral("applyTM50USBSetting S1 kind=8 value=0 EXIT_CALIBRATION save=0")},
         statusFollowUp,
         tm50Message,
         tm50Tone,
         QStringLiteral("Calibration mode exited."),
         Tone::success},

        {"reset saved",
         usbTM40,
         false,
         noEdit,
         reset,
         Result::appliedAndSaved,
         {resetCall},
         infoAndStatusFollowUp,
         resetMessage,
         resetTone,
         QStringLiteral("Factory default settings restored and saved."),
         Tone::success},
        {"reset applied only",
         usbTM40,
         false,
         noEdit,
         reset,
         Result::applied,
         {resetCall},
         {},
         resetMessage,
         resetTone,
         QString(),
         Tone::info},
        {"reset not saved",
         usbTM40,
         false,
         noEdit,
         reset,
         Result::appliedNotSaved,
         {resetCall},
         {},
         resetMessage,
         resetTone,
         QStringLiteral("Defaults were applied, but could not be saved."),
         Tone::error},
        {"reset silent",
         usbTM40,
         false,
         noEdit,
         reset,
         Result::noResponse,
         {resetCall},
         {},
         resetMessage,
         resetTone,
         QStringLiteral("Could not restore defaults. No settings were saved."),
         Tone::error},
        {"reset over TCP only",
         [] { return tm40(0, false, true); },
         false,
         noEdit,
         reset,
         Result::appliedAndSaved,
         {},
         {},
         resetMessage,
         resetTone,
         QString(),
         Tone::info},
    };
}

TEST_F(DeviceConfigurationTest, EveryActionsGuardValidationResultAndFollowUps)
{
    // Each case gets a fresh runtime and view model on slot 0. QCoro::waitFor drives the action to
    // completion, and busy must be cleared whether or not the action reached the runtime.
    for (const ActionCase& c : actionCases()) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case, so calls and commands start empty for each row.
        runtime = std::make_shared<FakeDeviceConfigurationRuntime>();
        addScanner(c.scanner());
        runtime->selection = 0;
        runtime->logging = c.logging;
        runtime->result = c.answer;
        VM& m = make();
        c.edit(m);
        QCoro::waitFor(c.action(m));
        EXPECT_EQ(runtime->calls, c.calls);
        EXPECT_EQ(runtime->commands, c.followUps);
        EXPECT_EQ(c.message(m), c.expectedMessage);
        EXPECT_EQ(c.tone(m), c.expectedTone);
        EXPECT_FALSE(m.isBusy());
    }
}

TEST_F(DeviceConfigurationTest, OnlySuccessClearsTheDirtyFlagsOfWhatWasWritten)
{
    addScanner(tm40(0));
    runtime->selection = 0;
    VM& m = make();
    typeNetwork(m);
    m.setSelectedSampleRate(VM::sampleRates()[4]);

    // The failed write leaves the edits dirty; the following success clears exactly the three
    // network fields it wrote.
    runtime->result = Result::noResponse;
    QCoro::waitFor(m.applyNetworkParameters());
    EXPECT_TRUE(m.isIpAddressDirty());

    runtime->result = Result::appliedAndSaved;
    QCoro::waitFor(m.applyNetworkParameters());
    EXPECT_FALSE(m.isIpAddressDirty());
    EXPECT_FALSE(m.isSubnetMaskDirty());
    EXPECT_FALSE(m.isPortDirty());
    EXPECT_TRUE(m.isSampleRateDirty());  // not part of this action
}

TEST_F(DeviceConfigurationTest, AFactoryResetShowsTheFamilysFactoryValuesUntilTheScannerReports)
{
    for (const auto& snapshot : {tm40(0), tm50(0)}) {
        runtime = std::make_shared<FakeDeviceConfigurationRuntime>();
        addScanner(snapshot);
        runtime->selection = 0;
        VM& m = make();
        m.setPort(QStringLiteral("1234"));
        m.setCanStatusID(QStringLiteral("111"));
        QCoro::waitFor(m.resetToFactoryDefaults());
        // Nothing is dirty afterwards, even though the other family's field still shows the text
        // typed above.
        EXPECT_FALSE(m.isAnyFieldDirty());
        // Both families show the "100 Hz" rate right after a reset.
        EXPECT_EQ(m.selectedSampleRate().displayName, "100 Hz");
        if (snapshot.family == ScannerFamily::tm40) {
            EXPECT_EQ(m.ipAddress(), "192.168.0.50");
            EXPECT_EQ(m.subnetMask(), "255.255.255.0");
            EXPECT_EQ(m.port(), "50000");
            EXPECT_EQ(m.canStatusID(), "111");  // the CAN fields are not touched
        } else {
            EXPECT_EQ(m.canStatusID(), "302");
            EXPECT_EQ(m.selectedCANBitrate().displayName, "1000 kbit/s");
            EXPECT_EQ(m.port(), "1234");  // the network fields are not touched
        }
    }
}

TEST_F(DeviceConfigurationTest, OneActionAtATimeWhileTheRuntimeWorks)
{
    addScanner(tm50(0));
    runtime->selection = 0;
    runtime->holdResults = true;
    VM& m = make();
    // With results held this action stays pending; the two actions awaited next finish without
    // reaching the runtime, so exactly one call is recorded.
    auto first = m.applyCANBitrate();
    EXPECT_TRUE(m.isBusy());
    EXPECT_FALSE(m.canApplySettings());
    EXPECT_FALSE(m.canExitCalibrationMode());

    QCoro::waitFor(m.applySampleRate());
    QCoro::waitFor(m.resetToFactoryDefaults());
    EXPECT_EQ(runtime->calls.size(), 1);

    runtime->release();
    // After release the held task completes, clearing busy and re-enabling apply.
    QCoro::waitFor(first);
    EXPECT_FALSE(m.isBusy());
    EXPECT_TRUE(m.canApplySettings());
}

// The main window changes the shared selection while an action waits: the result is
// reported for the scanner it was applied to, and the new selection's edits stay.
TEST_F(DeviceConfigurationTest, AResultArrivingAfterTheSelectionMovedBelongsToItsOwnScanner)
{
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(VM&)> action;
        std::function<QString(const VM&)> message;
        QString expected;
        QStringList followUps;
    };
    const std::vector<Case> cases{
        {"rate", [](VM& m) { return m.applySampleRate(); }, sampleMessage,
         QStringLiteral("S1: Sample rate set to 50 Hz and saved."), statusFollowUp},
        {"reset", [](VM& m) { return m.resetToFactoryDefaults(); }, resetMessage,
         QStringLiteral("S1: Factory default settings restored and saved."), infoAndStatusFollowUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeDeviceConfigurationRuntime>();
        addScanner(tm40(0));
        addScanner(tm40(1));
        runtime->selection = 0;
        runtime->holdResults = true;
        VM& m = make();
        // Row 0, 50 Hz, is picked on slot 0 before the action starts. Because the selection then
        // moves to slot 1, the result is prefixed with "S1: ".
        m.setSelectedSampleRate(VM::sampleRates()[0]);
        auto task = c.action(m);

        runtime->selection = 1;
        emit runtime->selectedScannerSlotIDChanged();
        deliverPosted();
        // Stops this case if the selection did not move, since the later checks assume slot 1.
        ASSERT_EQ(m.selectedScannerSlotID(), 1);
        m.setIpAddress(QStringLiteral("10.9.9.9"));
        m.setSelectedSampleRate(VM::sampleRates()[4]);

        runtime->release();
        QCoro::waitFor(task);
        EXPECT_EQ(c.message(m), c.expected);
        EXPECT_EQ(runtime->commands, c.followUps);
        EXPECT_TRUE(m.isIpAddressDirty());
        EXPECT_TRUE(m.isSampleRateDirty());
        EXPECT_EQ(m.ipAddress(), "10.9.9.9");
        EXPECT_EQ(m.selectedSampleRate().displayName, "1000 Hz");
        EXPECT_FALSE(m.isBusy());
    }
}

TEST_F(DeviceConfigurationTest, AWindowClosedWhileAnActionWaitsStillSendsTheFollowUps)
{
    addScanner(tm40(0));
    runtime->selection = 0;
    runtime->holdResults = true;
    make();
    auto task = vm->applySampleRate();
    // The view model is destroyed while its action is held; after release the task still completes
    // and the status follow-up still reaches the runtime.
    vm.reset();
    runtime->release();
    QCoro::waitFor(task);
    EXPECT_EQ(runtime->commands, statusFollowUp);
}

TEST_F(DeviceConfigurationTest, LoggingFollowsTheRuntime)
{
    addScanner(tm40(0));
    runtime->selection = 0;
    VM& m = make();
    EXPECT_TRUE(m.canApplySettings());
    runtime->logging = true;
    // Only the announce makes the view model see the new flag; both apply guards then turn false.
    runtime->announceLogging();
    deliverPosted();
    EXPECT_TRUE(m.isLogging());
    EXPECT_FALSE(m.canApplySettings());
    EXPECT_FALSE(m.canApplyNetworkSettings());
}

}  // namespace
}  // namespace quorvel
