// The firmware window's model on a fake runtime, with the real catalogue and dfu-util
// services against a loopback HTTPS catalogue and the fake dfu-util.
#include "FakeFirmwareRuntime.h"

#include "../../services/ServiceTestSupport.h"
#include "../../services/TestConnectProxy.h"
#include "windows/firmware/FirmwareUpdateWindowViewModel.h"
#include "windows/firmware/FlashedBoardWatch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <map>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

const QByteArray tm40Name = "@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg";
const QByteArray tm50Name = "@TM-050 Application /0x08020000/01*128Kg";
const QByteArray banner = "dfu-util 0.11\n\n";
const QByteArray flashSuccess = "Download done.\nFile downloaded successfully\n";

QByteArray dfuLine(const QByteArray& path, const QByteArray& name, const QByteArray& serial)
{
    return "Found DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"" + path + "\", alt=0, name=\"" + name +
           "\", serial=\"" + serial + "\"\n";
}

DfuDeviceObservation dfuDevice(const QByteArray& path, const QByteArray& name)
{
    return *DfuUtilityService::parseDeviceLine(QString::fromLatin1(dfuLine(path, name, "SN")));
}

using Model = FirmwareUpdateWindowViewModel;
using Phase = FirmwareUpdatePhase;

class FirmwareModelTest : public ::testing::Test {
public:  // the failure table's set-up steps reach the fixture
    FirmwareModelTest()
    {
        image.resize(3000);
        for (char& byte : image)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        serveCatalogue(std::nullopt);
        responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"), Route{200, image, {}, Route::Behaviour::answer});
        tool.write("listing", banner);
        tool.write("flash-output", flashSuccess);
        leavesUpdateModeWhenFlashed();
    }

    // Once written, the board starts its new firmware and is no longer listed.
    void leavesUpdateModeWhenFlashed() const { tool.write("listing-after-flash", banner); }

    QByteArray entry(const char* version, const char* file, std::optional<QByteArray> sha = std::nullopt) const
    {
        QByteArray json = "{\"Version\":\"" + QByteArray(version) + "\",\"Url\":\"" +
                          responder.urlFor(QStringLiteral("/tm40/") + QString::fromLatin1(file)).toUtf8() + "\"";
        if (sha) json += ",\"Sha256\":\"" + *sha + "\"";
        return json + "}";
    }
    void serveCatalogue(std::optional<QByteArray> sha)
    {
        responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry("v1.13", "fw-1.13.bin", sha)));
        responder.setRoute(QStringLiteral("/tm40/manifest.json"),
                           Route::json("{\"Firmwares\":[" + entry("1.12", "fw-1.12.bin") + "," +
                                       entry("1.13", "fw-1.13.bin", sha) + "," + entry("V1.13", "other.bin") + "]}"));
    }

    FirmwareUpdateSettings settings()
    {
        FirmwareUpdateSettings s;
        s.catalogueEndpoint = responder.endpoint();
        s.dfu.executableCandidates = {tool.executable()};
        s.dfu.pollInterval = 10ms;
        s.dfu.endpoint = responder.endpoint();
        s.dfu.temporaryRoot = scratch.path();
        s.dfu.imageWritten = [this](const QString&) { suspendedDuringFlash = runtime->suspended; };
        s.alerts = alerts;
        s.matchingDeviceTimeout = 3s;
        return s;
    }

    // A dfu-util services' clock that moves `step` at every reading: a time limit then passes
    // after so many readings, as many on a busy machine as on an idle one.
    static DfuUtilityService::MonotonicClock steppingClock(std::chrono::milliseconds step)
    {
        auto now = std::make_shared<std::chrono::nanoseconds>(0);
        return [now, step] { return *now += step; };
    }

    // A model on one TM-40 in slot 0 at 1.12, its catalogue loaded.
    std::unique_ptr<Model> readyModel(FirmwareUpdateSettings s)
    {
        runtime->items = {scannerRow(0, ScannerFamily::tm40, "1.12", 1)};
        runtime->selected = 0;
        auto model = std::make_unique<Model>(runtime, std::move(s));
        EXPECT_TRUE(spinUntil([&] { return model->phase() == Phase::idle && !model->firmwareOptions().isEmpty(); }));
        return model;
    }

    // Every (phase, status) the model publishes, in order, without repeats; and with each
    // status the current version shown and whether the update is still being prepared.
    void record(Model& model)
    {
        QObject::connect(&model, &Model::changed, &model, [this, &model] {
            const std::pair<Phase, QString> now{model.phase(), model.statusLog()};
            if (steps.empty() || steps.back() != now) steps.push_back(now);
            const Shown seen{model.statusLog(), model.currentFirmwareVersion(), model.isPreparingUpdate()};
            if (shown.empty() || shown.back() != seen) shown.push_back(seen);
        });
    }
    struct Shown {
        QString status;
        QString currentVersion;
        bool preparing = false;
        bool operator==(const Shown&) const = default;
    };

    TestHttpsResponder responder;
    FakeDfuTool tool;
    QTemporaryDir scratch;
    QByteArray image;
    std::shared_ptr<FakeFirmwareRuntime> runtime = std::make_shared<FakeFirmwareRuntime>();
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::vector<std::pair<Phase, QString>> steps;
    std::vector<Shown> shown;
    bool suspendedDuringFlash = false;
};

}  // namespace

TEST(FirmwareTextsTest, VersionsAndTheirDisplay)
{
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", true},    {" 1.2 ", "1.2", true},  {"v1.12", "1.12", true}, {"V1.12", "v1.12", true},
        {"1.12", "1.2", false},    {"1.13", "1.12", false}, {"beta", "BETA", true},  {"1", "2", false},
        {"1.2.3.4.5", "9", false}, {"", "1.2", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Model::versionsMatch(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.match)
            << c.a << " / " << c.b;

    EXPECT_EQ(Model::displayVersion(std::nullopt), QStringLiteral("Unknown"));
    EXPECT_EQ(Model::displayVersion(QStringLiteral(" \n")), QStringLiteral("Unknown"));
    EXPECT_EQ(Model::displayVersion(QStringLiteral("v1.12")), QStringLiteral("V1.12"));
    EXPECT_EQ(Model::displayVersion(QStringLiteral(" 1.12\n")), QStringLiteral("V1.12"));
    EXPECT_EQ(FirmwareUpdateError::dfuNotDetected(ScannerFamily::tm50).errorDescription(),
              QStringLiteral("The scanner did not enter the expected TM-50 update mode."));

    FirmwareUpdateOption current{{}, QStringLiteral("V1.0"), false, true};
    FirmwareUpdateOption notCurrent = current;
    notCurrent.isCurrent = false;
    EXPECT_NE(current, notCurrent);
    EXPECT_EQ(current.id(), notCurrent.id());
}

TEST_F(FirmwareModelTest, NewModelWithoutScannersOrDevices)
{
    Model model(runtime, settings());
    EXPECT_EQ(model.selectedScannerSlotID(), -1);
    EXPECT_EQ(model.currentFirmwareVersion(), QStringLiteral("None selected"));
    EXPECT_EQ(model.latestFirmwareVersion(), QStringLiteral("Unavailable"));
    EXPECT_EQ(model.statusLog(), QStringLiteral("Ready."));
    EXPECT_EQ(model.phase(), Phase::idle);
    EXPECT_EQ(model.scannerSectionTitle(), QStringLiteral("Select scanner to update:"));
    EXPECT_FALSE(model.canStartUpdate());
}

TEST_F(FirmwareModelTest, CatalogueGivesMarkedOptionsOneVersionOnce)
{
    runtime->items = {scannerRow(0, ScannerFamily::tm40, "v1.13", 1)};
    runtime->selected = 0;
    Model model(runtime, settings());
    ASSERT_TRUE(spinUntil([&] { return model.statusLog() == QStringLiteral("Firmware list updated."); }));
    EXPECT_EQ(model.latestFirmwareVersion(), QStringLiteral("V1.13"));
    ASSERT_EQ(model.firmwareOptions().size(), 2);  // "V1.13" after "1.13" is the same version text
    EXPECT_EQ(model.firmwareOptions()[0].displayName, QStringLiteral("V1.12"));
    EXPECT_EQ(model.firmwareOptions()[1].displayName, QStringLiteral("V1.13 (current, recommended)"));
    ASSERT_TRUE(model.selectedFirmwareOption());
    EXPECT_EQ(model.selectedFirmwareOption()->info.version, QStringLiteral("1.13"));
    EXPECT_EQ(model.currentFirmwareVersion(), QStringLiteral("V1.13"));
    EXPECT_TRUE(model.canStartUpdate());

    // The user's choice survives a rebuild while it is still listed.
    model.setSelectedFirmwareOption(model.firmwareOptions()[0]);
    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1)});
    ASSERT_TRUE(spinUntil([&] { return model.currentFirmwareVersion() == QStringLiteral("V1.12"); }));
    EXPECT_EQ(model.selectedFirmwareOption()->displayName, QStringLiteral("V1.12 (current)"));

    // Another family drops the options until its own catalogue is loaded (which fails here).
    runtime->setItems({scannerRow(1, ScannerFamily::tm50, "2.0", 1, true, "tm50:uid:1")});
    ASSERT_TRUE(spinUntil([&] { return model.selectedScannerSlotID() == 1 && model.phase() == Phase::idle; }));
    EXPECT_TRUE(model.firmwareOptions().isEmpty());
    EXPECT_EQ(model.latestFirmwareVersion(), QStringLiteral("Unavailable"));
    EXPECT_FALSE(model.canStartUpdate());
}

// A catalogue that cannot be read is reported as such, with its reason, never as "Firmware
// list updated."; the window stays idle, and "Check for Updates" tries again: it loads the
// list once the host answers again, and says why again while it does not.
TEST_F(FirmwareModelTest, AnUnreadableCatalogueSaysWhyAndCanBeRetried)
{
    // The proxy that the proxy case names, and the variable naming it, while that case runs.
    std::optional<TestConnectProxy> proxy;
    std::optional<ProxyEnvironment> proxyVariable;
    struct Case {
        const char* name;
        std::function<void(FirmwareUpdateSettings&)> breakIt;
        const char* reason;  // part of the reason the status gives
        // Whether the model can reach its catalogue once the test serves it again. A model
        // keeps its host, and its time limits, for as long as it lives: the silent case's
        // limits are short only so that its failure comes quickly, and no fetch that must
        // succeed is held to them.
        bool answersAgain = true;
    };
    const Case cases[] = {
        {"refused", [](FirmwareUpdateSettings& s) { s.catalogueEndpoint = loopbackEndpoint(9); }, "request failed",
         false},
        {"server error",
         [this](FirmwareUpdateSettings&) {
             responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json("{}", 500));
             responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route::json("{}", 500));
         },
         "HTTP status 500"},
        {"junk",
         [this](FirmwareUpdateSettings&) {
             responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json("<html>"));
             responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route::json("<html>"));
         },
         "not valid JSON"},
        {"silent",
         [this](FirmwareUpdateSettings& s) {
             responder.setRoute(QStringLiteral("/tm40/latest.json"), Route{200, {}, {}, Route::Behaviour::silent});
             responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route{200, {}, {}, Route::Behaviour::silent});
             s.catalogueTimeouts.latestDocument = 200ms;
             s.catalogueTimeouts.manifestDocument = 200ms;
         },
         "within 200 ms", false},
        {"the proxy refuses",
         [&](FirmwareUpdateSettings& s) {
             proxy.emplace(TestConnectProxy::Behaviour::refuse);
             proxyVariable.emplace(
                 std::initializer_list<std::pair<const char*, QByteArray>>{{"https_proxy", proxy->address()}});
             s.catalogueEndpoint.throughEnvironmentProxy = true;
         },
         "refused the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveCatalogue(std::nullopt);
        runtime->items = {scannerRow(0, ScannerFamily::tm40, "1.12", 1)};
        runtime->selected = 0;
        FirmwareUpdateSettings s = settings();
        c.breakIt(s);
        Model model(runtime, s);
        const auto saysWhy = [&] {
            ASSERT_TRUE(spinUntil(
                [&] { return model.phase() == Phase::idle && model.latestFirmwareVersion() != "Checking..."; }));
            EXPECT_TRUE(model.statusLog().startsWith(QStringLiteral("Could not load the firmware list: ")))
                << model.statusLog().toStdString();
            EXPECT_TRUE(model.statusLog().contains(QLatin1String(c.reason))) << model.statusLog().toStdString();
            EXPECT_TRUE(model.statusLog().endsWith(u'.'));
            EXPECT_EQ(model.latestFirmwareVersion(), QStringLiteral("Unavailable"));
            EXPECT_TRUE(model.firmwareOptions().isEmpty());
            EXPECT_FALSE(model.isBusy());
            EXPECT_FALSE(model.canStartUpdate());
        };
        ASSERT_NO_FATAL_FAILURE(saysWhy());

        proxyVariable.reset();
        if (c.answersAgain) serveCatalogue(std::nullopt);
        model.checkForUpdates();
        EXPECT_EQ(model.latestFirmwareVersion(), QStringLiteral("Checking..."));
        if (!c.answersAgain) {
            ASSERT_NO_FATAL_FAILURE(saysWhy());
            continue;
        }
        ASSERT_TRUE(spinUntil([&] { return model.statusLog() == QStringLiteral("Firmware list updated."); }))
            << model.statusLog().toStdString();
        EXPECT_EQ(model.latestFirmwareVersion(), QStringLiteral("V1.13"));
        EXPECT_TRUE(model.canStartUpdate());
    }
}

TEST_F(FirmwareModelTest, SelectionFollowsScannersAndDevicesInUpdateMode)
{
    const auto tm40 = [](int slot, bool usb = true) { return scannerRow(slot, ScannerFamily::tm40, "1.12", 1, usb); };
    struct Case {
        const char* name;
        std::vector<ConnectedScannerItem> items;
        QList<DfuDeviceObservation> devices;
        int runtimeSelected;
        int expectedSlot;
        const char* current;
        const char* title;
        bool recoveryDetected, recoveryBlocked, usbRequired;
        const char* target;
    };
    const Case cases[] = {
        {"runtime's selection",
         {tm40(0), tm40(2)},
         {},
         2,
         2,
         "V1.12",
         "Select scanner to update:",
         false,
         false,
         false,
         ""},
        {"first listed", {tm40(3), tm40(5)}, {}, 1, 3, "V1.12", "Select scanner to update:", false, false, false, ""},
        {"recovery candidate wins",
         {tm40(0)},
         {dfuDevice("1-1", tm50Name)},
         0,
         -1,
         "Recovery Mode (TM-50 detected)",
         "Recovery target:",
         true,
         false,
         false,
         "TM-50 device in Update Mode"},
        {"two devices",
         {},
         {dfuDevice("1-1", tm40Name), dfuDevice("1-2", tm40Name)},
         -1,
         -1,
         "Recovery Mode (unidentified or multiple devices)",
         "Select scanner to update:",
         false,
         true,
         false,
         ""},
        {"unknown device",
         {},
         {dfuDevice("1-1", "@Option Bytes")},
         -1,
         -1,
         "Recovery Mode (unidentified or multiple devices)",
         "Select scanner to update:",
         false,
         true,
         false,
         ""},
        {"network only", {tm40(0, false)}, {}, 0, 0, "V1.12", "Select scanner to update:", false, false, true, ""},
    };
    for (const Case& c : cases) {
        auto fake = std::make_shared<FakeFirmwareRuntime>();
        fake->items = c.items;
        fake->devices = c.devices;
        fake->selected = c.runtimeSelected;
        Model model(fake, settings());
        EXPECT_EQ(model.selectedScannerSlotID(), c.expectedSlot) << c.name;
        EXPECT_EQ(model.currentFirmwareVersion(), QString::fromLatin1(c.current)) << c.name;
        EXPECT_EQ(model.scannerSectionTitle(), QString::fromLatin1(c.title)) << c.name;
        EXPECT_EQ(model.isRecoveryDeviceDetected(), c.recoveryDetected) << c.name;
        EXPECT_EQ(model.isRecoveryBlocked(), c.recoveryBlocked) << c.name;
        EXPECT_EQ(model.isUsbConnectionRequired(), c.usbRequired) << c.name;
        EXPECT_EQ(model.updateTargetText(), QString::fromLatin1(c.target)) << c.name;
        EXPECT_TRUE(spinUntil([&] { return model.phase() == Phase::idle; })) << c.name;
    }

    // A selected scanner that leaves: the runtime's selection, else the first, else none.
    runtime->items = {tm40(0), tm40(1), tm40(2)};
    runtime->selected = 1;
    Model model(runtime, settings());
    model.setSelectedScannerSlotID(2);
    runtime->setItems({tm40(0), tm40(1)});
    EXPECT_TRUE(spinUntil([&] { return model.selectedScannerSlotID() == 1; }));
    runtime->setItems({tm40(0)});
    EXPECT_TRUE(spinUntil([&] { return model.selectedScannerSlotID() == 0; }));
    runtime->setItems({});
    EXPECT_TRUE(spinUntil([&] { return model.selectedScannerSlotID() == -1; }));
    EXPECT_EQ(model.currentFirmwareVersion(), QStringLiteral("None selected"));
}

TEST_F(FirmwareModelTest, UpdateRunsThroughUpdateModeFlashAndReconnect)
{
    runtime->onEnterUpdateMode = [this](int) {
        tool.write("listing", banner + dfuLine("1-4", tm40Name, "DFU0"));
        runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
        return true;
    };
    auto model = readyModel(settings());
    record(*model);
    model->startUpdate();
    ASSERT_TRUE(
        spinUntil([&] { return model->phase() == Phase::waitingForReconnect || model->phase() == Phase::failed; }));
    ASSERT_EQ(model->phase(), Phase::waitingForReconnect) << model->statusLog().toStdString();

    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].title, QStringLiteral("Confirm Update"));
    EXPECT_EQ(alerts->shown[0].text, QStringLiteral("Update Scanner S1 (TM-40) to V1.13?"));
    EXPECT_EQ(tool.read("received.bin"), image);
    EXPECT_TRUE(suspendedDuringFlash);
    EXPECT_FALSE(runtime->suspended);
    EXPECT_FALSE(runtime->operationRunning);
    EXPECT_EQ(runtime->updateModeRequests, std::vector<int>{0});
    EXPECT_EQ(model->scannerSectionTitle(), QStringLiteral("Update target:"));
    EXPECT_EQ(model->updateTargetText(), QStringLiteral("Scanner S1 (TM-40)"));
    EXPECT_EQ(model->currentFirmwareVersion(), QStringLiteral("Update Mode (TM-40, previous V1.12)"));
    EXPECT_TRUE(model->isBusy());

    // Not the scanner back: the old connection, no version yet, another slot.
    for (const auto& rows : {std::vector{scannerRow(0, ScannerFamily::tm40, "1.13", 1)},
                             std::vector{scannerRow(0, ScannerFamily::tm40, nullptr, 2)},
                             std::vector{scannerRow(1, ScannerFamily::tm40, "1.13", 3)},
                             std::vector{scannerRow(0, ScannerFamily::tm40, "1.13", 4, true, "tm40:uid:OTHER")}}) {
        runtime->setItems(rows);
        QCoreApplication::processEvents();
        EXPECT_EQ(model->phase(), Phase::waitingForReconnect);
    }
    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.13", 5)});
    ASSERT_TRUE(spinUntil([&] { return model->phase() == Phase::succeeded; }));
    EXPECT_EQ(model->statusLog(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
    EXPECT_EQ(model->currentFirmwareVersion(), QStringLiteral("V1.13"));
    EXPECT_EQ(model->selectedFirmwareOption()->displayName, QStringLiteral("V1.13 (current, recommended)"));
    EXPECT_FALSE(model->activeContext());

    const std::vector<std::pair<Phase, QString>> expected{
        {Phase::enteringUpdateMode, QStringLiteral("Initializing...")},
        {Phase::enteringUpdateMode, QStringLiteral("Sending device to update mode...")},
        {Phase::waitingForMatchingDevice, QStringLiteral("Waiting for the matching TM-40 update device...")},
        {Phase::downloading, QStringLiteral("Waiting for the matching TM-40 update device...")},
        {Phase::downloading, QStringLiteral("Downloading firmware...")},
        {Phase::flashing, QStringLiteral("Updating Firmware... Please do NOT disconnect.")},
        {Phase::waitingForReconnect, QStringLiteral("Update successful. Waiting for the scanner to reconnect...")},
        {Phase::succeeded, QStringLiteral("Update successful. Scanner reconnected as V1.13.")},
    };
    EXPECT_EQ(steps, expected);

    // The scanner is shown in update mode, and the window asks not to unplug it, only from the
    // moment it is sent there: while the devices already in update mode are listed it still
    // runs V1.12.
    const QString updateMode = QStringLiteral("Update Mode (TM-40, previous V1.12)");
    bool begun = false;
    bool sent = false;
    for (const Shown& seen : shown) {
        SCOPED_TRACE(seen.status.toStdString() + " / " + seen.currentVersion.toStdString());
        begun = begun || seen.status == QStringLiteral("Initializing...");
        if (!begun) continue;
        sent = sent || seen.status == QStringLiteral("Sending device to update mode...");
        if (!sent) {
            EXPECT_EQ(seen.currentVersion, QStringLiteral("V1.12"));
            EXPECT_TRUE(seen.preparing);
        } else {
            EXPECT_FALSE(seen.preparing);
        }
        if (seen.status.startsWith(QStringLiteral("Waiting for the matching"))) {
            EXPECT_EQ(seen.currentVersion, updateMode);
        }
    }
    EXPECT_TRUE(sent);
}

TEST_F(FirmwareModelTest, RecoveryFlashesTheOnlyDeviceAndTakesTheOneScannerBack)
{
    tool.write("listing", banner + dfuLine("1-4", tm40Name, "DFU0"));
    runtime->devices = {dfuDevice("1-4", tm40Name)};
    runtime->devices[0] = *DfuUtilityService::parseDeviceLine(QString::fromLatin1(dfuLine("1-4", tm40Name, "DFU0")));
    Model model(runtime, settings());
    ASSERT_TRUE(spinUntil([&] { return model.phase() == Phase::idle && model.selectedFirmwareOption(); }));
    EXPECT_EQ(model.selectedScannerSlotID(), -1);
    model.startUpdate();
    ASSERT_TRUE(
        spinUntil([&] { return model.phase() == Phase::waitingForReconnect || model.phase() == Phase::failed; }));
    ASSERT_EQ(model.phase(), Phase::waitingForReconnect) << model.statusLog().toStdString();
    EXPECT_EQ(alerts->shown.at(0).text, QStringLiteral("Update Recover TM-40 device to V1.13?"));
    EXPECT_EQ(tool.read("received.bin"), image);
    EXPECT_TRUE(runtime->updateModeRequests.empty());
    EXPECT_EQ(model.scannerSectionTitle(), QStringLiteral("Recovery target:"));

    runtime->setItems(
        {scannerRow(0, ScannerFamily::tm40, "1.13", 1), scannerRow(1, ScannerFamily::tm40, "1.13", 1, true, "k2")});
    QCoreApplication::processEvents();
    EXPECT_EQ(model.phase(), Phase::waitingForReconnect);  // two candidates: keep waiting
    runtime->setItems({scannerRow(1, ScannerFamily::tm40, "1.13", 1, true, "k2")});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == Phase::succeeded; }));
    EXPECT_EQ(model.selectedScannerSlotID(), 1);
}

TEST_F(FirmwareModelTest, CancelledConfirmationChangesNothing)
{
    auto model = readyModel(settings());
    alerts->answer = 1;
    const QString status = model->statusLog();
    model->startUpdate();
    QCoreApplication::processEvents();
    EXPECT_EQ(model->phase(), Phase::idle);
    EXPECT_EQ(model->statusLog(), status);
    EXPECT_FALSE(model->activeContext());
    EXPECT_FALSE(runtime->operationRunning);
}

// Start Update pressed before the scanner's device information arrived: its identity key
// is still the USB form, and turns into the device form when the information comes, while
// the question is open, once the update has begun, or only when the scanner is back from
// its flash. The slot and the connection say it is the same scanner, so the update goes
// ahead, and the scanner is taken back under either form of its key. A scanner that is
// another unit by the form both sides know is not taken. The dfu-util services' clock stands
// still, so the reconnect's time limit never decides.
TEST_F(FirmwareModelTest, DeviceInformationArrivingAfterStartUpdateKeepsTheTarget)
{
    enum class Informed { whileAsked, onceBegun, onlyWhenBack };
    const char* usbKey = "tm40:usb:SIM0001";
    const char* deviceKey = "tm40:uid:0A1B";
    const ConnectedScannerItem early = scannerRow(0, ScannerFamily::tm40, nullptr, 1, true, usbKey);
    const ConnectedScannerItem informed = scannerRow(0, ScannerFamily::tm40, "1.12", 1, true, deviceKey, usbKey);
    const QByteArray board = dfuLine("1-4", tm40Name, "DFU0");
    for (const Informed when : {Informed::whileAsked, Informed::onceBegun, Informed::onlyWhenBack}) {
        SCOPED_TRACE(when == Informed::whileAsked  ? "while the question is open"
                     : when == Informed::onceBegun ? "once the update has begun"
                                                   : "only when back from the flash");
        runtime = std::make_shared<FakeFirmwareRuntime>();
        runtime->items = {early};
        runtime->selected = 0;
        tool.write("listing", banner);
        runtime->onEnterUpdateMode = [&](int) {
            tool.write("listing", banner + board);
            runtime->setItems({when == Informed::onlyWhenBack
                                   ? scannerRow(0, ScannerFamily::tm40, nullptr, 1, false, usbKey)
                                   : scannerRow(0, ScannerFamily::tm40, "1.12", 1, false, deviceKey, usbKey)});
            return true;
        };
        const auto held = std::make_shared<HeldAlerts>();
        FirmwareUpdateSettings s = settings();
        s.dfu.monotonicClock = [] { return std::chrono::nanoseconds(1h); };
        if (when == Informed::whileAsked) s.alerts = held;
        Model model(runtime, s);
        ASSERT_TRUE(spinUntil([&] { return model.phase() == Phase::idle && model.canStartUpdate(); }));
        bool informedOnce = false;
        QObject::connect(&model, &Model::changed, &model, [&] {
            if (when != Informed::onceBegun || informedOnce || model.statusLog() != QStringLiteral("Initializing..."))
                return;
            informedOnce = true;
            runtime->setItems({informed});
        });
        model.startUpdate();
        if (when == Informed::whileAsked) {
            ASSERT_TRUE(spinUntil([&] { return held->isOpen(); }));
            runtime->setItems({informed});
            ASSERT_TRUE(spinUntil([&] { return model.currentFirmwareVersion() == QStringLiteral("V1.12"); }));
            held->answer(0);
        }
        ASSERT_TRUE(spinUntil([&] {
            return model.phase() == Phase::waitingForReconnect || model.phase() == Phase::failed;
        })) << model.statusLog().toStdString();
        ASSERT_EQ(model.phase(), Phase::waitingForReconnect) << model.statusLog().toStdString();
        EXPECT_EQ(runtime->updateModeRequests, std::vector<int>{0});
        EXPECT_EQ(model.currentFirmwareVersion(), when == Informed::onlyWhenBack
                                                      ? QStringLiteral("Update Mode (TM-40, previous Unknown)")
                                                      : QStringLiteral("Update Mode (TM-40, previous V1.12)"));

        // Other units in the slot, on new connections: one with another USB serial number and
        // no unit ID; and one that differs in what the update knows of its target: the serial
        // number when it never had the unit ID, else the unit ID.
        const std::vector<ConnectedScannerItem> others{
            scannerRow(0, ScannerFamily::tm40, "1.13", 2, true, "tm40:usb:SIM0002"),
            when == Informed::onlyWhenBack
                ? scannerRow(0, ScannerFamily::tm40, "1.13", 3, true, deviceKey, "tm40:usb:SIM0002")
                : scannerRow(0, ScannerFamily::tm40, "1.13", 3, true, "tm40:uid:OTHER", usbKey)};
        for (const ConnectedScannerItem& other : others) {
            SCOPED_TRACE(*other.stableIdentityKey + " / " + *other.usbIdentityKey);
            runtime->setItems({other});
            ASSERT_TRUE(spinUntil([&] { return model.connectedScanners() == std::vector{other}; }));
            EXPECT_EQ(model.phase(), Phase::waitingForReconnect);
        }

        runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.13", 5, true, deviceKey, usbKey)});
        ASSERT_TRUE(spinUntil([&] { return model.phase() == Phase::succeeded; })) << model.statusLog().toStdString();
        EXPECT_EQ(model.statusLog(), QStringLiteral("Update successful. Scanner reconnected as V1.13."));
        EXPECT_EQ(model.selectedScannerSlotID(), 0);
    }
}

TEST_F(FirmwareModelTest, EveryFailureEndsWithItsTextAndTheRuntimeFree)
{
    struct Case {
        const char* name;
        std::function<void(FirmwareModelTest&, FirmwareUpdateSettings&)> setUp;
        QString status;  // exact, or a prefix when it ends in "..."
        bool alert;
        Phase phase = Phase::failed;
    };
    const QString flashFailed = QStringLiteral("Update Failed. See Log below:\n\n");
    const auto entersUpdateMode = [](QByteArray listing) {
        return [listing](FirmwareModelTest& t, FirmwareUpdateSettings&) {
            t.runtime->onEnterUpdateMode = [&t, listing](int) {
                t.tool.write("listing", banner + listing);
                return true;
            };
        };
    };
    const QByteArray device = dfuLine("1-4", tm40Name, "DFU0");
    const QString neverBack = QStringLiteral(
        "The firmware was written successfully, but the scanner did not reconnect within 1 s. Unplug "
        "the scanner and plug it in again; it shows up here once it is back.");
    const Case cases[] = {
        {"runtime refuses", [](FirmwareModelTest& t, FirmwareUpdateSettings&) { t.runtime->refuseOperations = true; },
         QStringLiteral("Another firmware update operation is already in progress."), false, Phase::idle},
        {"dfu-util missing",
         [](FirmwareModelTest& t, FirmwareUpdateSettings& s) {
             s.dfu.executableCandidates = {t.tool.dir() + QStringLiteral("/missing")};
         },
         QStringLiteral("Scanner S1 (TM-40) was not sent into update mode: dfu-util, which lists and writes devices "
                        "in update mode, is not available. Nothing was changed. Install dfu-util, then start the "
                        "update again. dfu-util not found."),
         false},
        {"update mode refused",
         [](FirmwareModelTest& t, FirmwareUpdateSettings&) {
             t.runtime->onEnterUpdateMode = [](int) { return false; };
         },
         QStringLiteral("Failed to stop the scanner and send the DFU command over USB."), false},
        {"no DFU device in time",
         [](FirmwareModelTest&, FirmwareUpdateSettings& s) { s.matchingDeviceTimeout = 200ms; },
         QStringLiteral("The scanner did not enter the expected TM-40 update mode."), false},
        {"two DFU devices", entersUpdateMode(device + dfuLine("1-5", tm40Name, "DFU1")),
         QStringLiteral("Multiple new matching update devices appeared, so Quorvel refused to choose one."), false},
        {"download fails",
         [&](FirmwareModelTest& t, FirmwareUpdateSettings& s) {
             entersUpdateMode(device)(t, s);
             t.responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"),
                                  Route{404, "gone", {}, Route::Behaviour::answer});
         },
         flashFailed + QStringLiteral("Exception: ..."), true},
        {"digest differs",
         [&](FirmwareModelTest& t, FirmwareUpdateSettings& s) {
             entersUpdateMode(device)(t, s);
             t.serveCatalogue(QByteArray(64, 'A'));
         },
         flashFailed +
             QStringLiteral("Exception: The downloaded firmware image does not match its published SHA-256 checksum."),
         true},
        {"dfu-util fails",
         [&](FirmwareModelTest& t, FirmwareUpdateSettings& s) {
             entersUpdateMode(device)(t, s);
             t.tool.write("flash-output", "dfu-util: Cannot open DFU device 0483:df11\n");
             t.tool.write("flash-exit", "74");
         },
         flashFailed + QStringLiteral("dfu-util: Cannot open DFU device 0483:df11\n"), true},
        {"scanner never comes back",
         [&](FirmwareModelTest& t, FirmwareUpdateSettings& s) {
             entersUpdateMode(device)(t, s);
             s.reconnectTimeout = 300ms;
         },
         neverBack, false},
        {"scanner stays in update mode",
         [&](FirmwareModelTest& t, FirmwareUpdateSettings& s) {
             entersUpdateMode(device)(t, s);
             t.tool.write("listing-after-flash", banner + device);
             s.flashedDeviceSettleTime = 300ms;
         },
         QStringLiteral("The scanner stayed in update mode: the new firmware did not start."), false},
        {"only a device that was there before update mode stays listed",
         [&](FirmwareModelTest& t, FirmwareUpdateSettings& s) {
             const QByteArray before = dfuLine("1-5", tm40Name, "OTHER");
             t.tool.write("listing", banner + before);
             entersUpdateMode(before + device)(t, s);
             t.tool.write("listing-after-flash", banner + before);
             s.reconnectTimeout = 300ms;
         },
         neverBack, false},
    };
    for (const Case& c : cases) {
        FirmwareModelTest& t = *this;
        runtime = std::make_shared<FakeFirmwareRuntime>();
        alerts->shown.clear();
        tool.write("listing", banner);
        tool.write("flash-output", flashSuccess);
        leavesUpdateModeWhenFlashed();
        QFile::remove(tool.dir() + QStringLiteral("/flash-exit"));
        serveCatalogue(std::nullopt);
        responder.setRoute(QStringLiteral("/tm40/fw-1.13.bin"), Route{200, image, {}, Route::Behaviour::answer});
        FirmwareUpdateSettings s = settings();
        // The time limits of the cases pass on this clock, not on the wall's.
        s.dfu.monotonicClock = steppingClock(100ms);
        c.setUp(t, s);
        auto model = readyModel(s);
        model->startUpdate();
        ASSERT_TRUE(spinUntil([&] {
            return model->phase() == c.phase && !runtime->operationRunning && !alerts->shown.empty();
        })) << c.name
            << ": " << model->statusLog().toStdString();
        QCoreApplication::processEvents();
        if (c.status.endsWith(QStringLiteral("...")))
            EXPECT_TRUE(model->statusLog().startsWith(c.status.chopped(3)))
                << c.name << ": " << model->statusLog().toStdString();
        else
            EXPECT_EQ(model->statusLog(), c.status) << c.name;
        EXPECT_EQ(alerts->shown.size(), c.alert ? 2u : 1u) << c.name;
        if (c.alert) {
            EXPECT_EQ(alerts->shown.back().title, QStringLiteral("Update Failed")) << c.name;
            EXPECT_EQ(alerts->shown.back().style, AlertRequest::Style::critical) << c.name;
        }
        EXPECT_FALSE(model->activeContext()) << c.name;
        EXPECT_FALSE(runtime->operationRunning) << c.name;
        EXPECT_FALSE(runtime->suspended) << c.name;
        EXPECT_FALSE(model->isBusy()) << c.name;
        EXPECT_EQ(model->currentFirmwareVersion(), QStringLiteral("V1.12")) << c.name;
    }
}

// A listing that may have left a device out (dfu-util ended with status 74, or could not open
// a board and left it out) neither decides which DFU devices were there before update mode
// nor which one is flashed: it is taken again, and when it stays incomplete the operation
// ends there and says so.
TEST_F(FirmwareModelTest, AListingThatMayBeIncompleteNeverChoosesTheBoard)
{
    const QByteArray own = dfuLine("1-4", tm40Name, "DFU0");
    const QByteArray foreign = dfuLine("1-7", tm40Name, "FRGN");
    const QByteArray busy = "dfu-util: Cannot open DFU device 0483:df11 found on devnum 17 (LIBUSB_ERROR_BUSY)\n";
    const QString unopenedReason = QStringLiteral(
        "dfu-util -l left out a device in update mode it could not open: dfu-util: Cannot open DFU device 0483:df11 "
        "found on devnum 17 (LIBUSB_ERROR_BUSY).");
    const QByteArray status74 = "exit=74\n";
    struct Case {
        const char* name;
        bool recovery;
        std::map<int, QByteArray> numbered;  // what the N-th listing prints
        QByteArray listing;                  // what every other listing prints
        // Empty: the scanner's own board is flashed and the model waits for the scanner.
        // Else the status it ends with; a prefix when it ends in "...".
        QString outcome;
        bool alert = false;
    };
    const QString flashFailed = QStringLiteral("Update Failed. See Log below:\n\n");
    const Case cases[] = {
        {"update: a foreign board left out as busy, then listed before update mode and after",
         false,
         {{1, banner + busy}, {2, banner + foreign}, {3, banner + foreign}},
         banner + foreign + own,
         {}},
        {"update: a foreign board left out of a listing that ended with status 74, then listed",
         false,
         {{1, status74 + banner}, {2, banner + foreign}, {3, banner + foreign}},
         banner + foreign + own,
         {}},
        {"update: the devices before update mode never listed completely",
         false,
         {},
         status74 + banner + foreign,
         QStringLiteral("Scanner S1 (TM-40) was not sent into update mode: the DFU devices already connected could "
                        "not be listed completely, so its own update device could not be told apart from them. "
                        "Nothing was changed; try again. dfu-util -l ended with status 74.")},
        // Trying again cannot help while a device that dfu-util cannot open stays: the text
        // says what can.
        {"update: a device before update mode that can never be opened",
         false,
         {},
         banner + foreign + busy,
         QStringLiteral("Scanner S1 (TM-40) was not sent into update mode: another device in update mode is connected "
                        "that dfu-util cannot open, so the scanner's own update device could not be told apart from "
                        "it. Nothing was changed. Disconnect that device, or give this user access to it and close any "
                        "program that holds it, then start the update again. ") +
             unopenedReason},
        {"update: the new board only in listings that ended with status 74",
         false,
         {{1, banner}},
         status74 + banner + own,
         QStringLiteral("Scanner S1 (TM-40) was sent into update mode, but the DFU devices could not be listed "
                        "completely, so no device was chosen and nothing was flashed. Once the scanner is listed in "
                        "update mode, recover it here. dfu-util -l ended with status 74.")},
        {"update: the new board only in listings that could not open a device",
         false,
         {{1, banner}},
         banner + own + busy,
         QStringLiteral("Scanner S1 (TM-40) was sent into update mode, but dfu-util could not open a device in update "
                        "mode, so no device was chosen and nothing was flashed. If that device is the scanner, give "
                        "this user access to it and close any program that holds it; if it is another device, "
                        "disconnect it. Once the scanner is listed in update mode, recover it here. ") +
             unopenedReason},
        {"recovery: the flash's listing ended with status 74 once", true, {{1, status74 + banner}}, banner + own, {}},
        {"recovery: the flash's listing could not open the board once", true, {{1, banner + busy}}, banner + own, {}},
        {"recovery: the flash's listing never complete",
         true,
         {},
         status74 + banner,
         flashFailed + QStringLiteral("The expected DFU device could not be found: the DFU devices could not be "
                                      "listed completely. dfu-util -l ended with status 74."),
         true},
        {"recovery: the flash's listing can no longer open the board",
         true,
         {},
         banner + busy,
         flashFailed +
             QStringLiteral("The expected DFU device could not be found: the DFU devices could not be listed "
                            "completely. ") +
             unopenedReason +
             QStringLiteral(" Listing again does not help while dfu-util cannot open that device: give this user "
                            "access to it and close any program that holds it, or disconnect it if it is not the "
                            "scanner."),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeFirmwareRuntime>();
        alerts->shown.clear();
        tool.setListings(c.listing, c.numbered);
        leavesUpdateModeWhenFlashed();
        FirmwareUpdateSettings s = settings();
        // The bounds pass on a clock that moves 100 ms at every reading: room for the listings
        // that succeed, little for those that never do.
        s.dfu.monotonicClock = steppingClock(100ms);
        const std::chrono::milliseconds bound = c.outcome.isEmpty() ? 10s : 300ms;
        s.dfu.completeListingTimeout = bound;
        s.matchingDeviceTimeout = bound;
        std::unique_ptr<Model> model;
        if (c.recovery) {
            runtime->devices = DfuUtilityService::parseDeviceList(QString::fromLatin1(banner + own));
            model = std::make_unique<Model>(runtime, s);
            ASSERT_TRUE(spinUntil([&] { return model->phase() == Phase::idle && model->selectedFirmwareOption(); }));
        } else {
            runtime->onEnterUpdateMode = [this](int) {
                runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
                return true;
            };
            model = readyModel(s);
        }
        model->startUpdate();
        ASSERT_TRUE(spinUntil([&] {
            return (model->phase() == Phase::waitingForReconnect || model->phase() == Phase::failed) &&
                   !runtime->operationRunning;
        })) << model->statusLog().toStdString();

        QList<QStringList> flashes;
        for (const QStringList& call : tool.calls())
            if (call.contains(QStringLiteral("-D"))) flashes << call;
        if (c.outcome.isEmpty()) {
            EXPECT_EQ(model->phase(), Phase::waitingForReconnect) << model->statusLog().toStdString();
            ASSERT_EQ(flashes.size(), 1);
            EXPECT_EQ(flashes[0].mid(2, 2), (QStringList{QStringLiteral("-S"), QStringLiteral("DFU0")}));
        } else {
            EXPECT_EQ(model->phase(), Phase::failed);
            if (c.outcome.endsWith(QStringLiteral("...")))
                EXPECT_TRUE(model->statusLog().startsWith(c.outcome.chopped(3))) << model->statusLog().toStdString();
            else
                EXPECT_EQ(model->statusLog().toStdString(), c.outcome.toStdString());
            EXPECT_TRUE(flashes.isEmpty());
            EXPECT_EQ(alerts->shown.size(), c.alert ? 2u : 1u);
        }
        const bool sent = !c.recovery && !c.outcome.startsWith(QStringLiteral("Scanner S1 (TM-40) was not sent"));
        EXPECT_EQ(runtime->updateModeRequests, sent ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_FALSE(runtime->suspended);
    }
}

// A scanner that comes back on USB with another version than the one written was not
// updated, whatever the flash said; a version that cannot be compared is taken as it is.
// The scanner reports major.minor, so only the parts it reports are compared: a written
// 1.13.1 comes back as 1.13.
TEST_F(FirmwareModelTest, AScannerBackWithAnotherVersionWasNotUpdated)
{
    struct Case {
        bool recovery;
        const char* written;
        const char* version;
        QString outcome;
    };
    const Case cases[] = {
        {false, "1.13", "1.12",
         QStringLiteral("Scanner S1 (TM-40) reconnected as V1.12, not V1.13: the update did not take.")},
        {false, "1.13", "1.14",
         QStringLiteral("Scanner S1 (TM-40) reconnected as V1.14, not V1.13: the update did not take.")},
        {false, "1.13", "1.13.0", QStringLiteral("Update successful. Scanner reconnected as V1.13.0.")},
        {false, "1.13", "v1.13", QStringLiteral("Update successful. Scanner reconnected as V1.13.")},
        {false, "1.13", "beta", QStringLiteral("Update successful. Scanner reconnected as Vbeta.")},
        {false, "1.13.1", "1.13", QStringLiteral("Update successful. Scanner reconnected as V1.13.")},
        {false, "1.13.1", "1.12",
         QStringLiteral("Scanner S1 (TM-40) reconnected as V1.12, not V1.13.1: the update did not take.")},
        // A scanner that reports the third part says which one it runs.
        {false, "1.13.1", "1.13.0",
         QStringLiteral("Scanner S1 (TM-40) reconnected as V1.13.0, not V1.13.1: the update did not take.")},
        {false, "1.13.1.4", "1.13", QStringLiteral("Update successful. Scanner reconnected as V1.13.")},
        {true, "1.13", "1.12",
         QStringLiteral("Scanner S2 (TM-40) reconnected as V1.12, not V1.13: the update did not take.")},
        {true, "1.13", "1.13", QStringLiteral("Update successful. Scanner reconnected as V1.13.")},
        {true, "1.13.1", "1.13", QStringLiteral("Update successful. Scanner reconnected as V1.13.")},
    };
    const QByteArray board = dfuLine("1-4", tm40Name, "DFU0");
    // Every written version is one image of the catalogue.
    QByteArray manifest;
    for (const char* version : {"1.13", "1.13.1", "1.13.1.4"})
        manifest += (manifest.isEmpty() ? "" : ",") + entry(version, "fw-1.13.bin");
    responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route::json("{\"Firmwares\":[" + manifest + "]}"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recovery ? "recovery, " : "update, ") + c.written + " written, back with " +
                     c.version);
        runtime = std::make_shared<FakeFirmwareRuntime>();
        std::unique_ptr<Model> model;
        if (c.recovery) {
            tool.write("listing", banner + board);
            runtime->devices = DfuUtilityService::parseDeviceList(QString::fromLatin1(banner + board));
            model = std::make_unique<Model>(runtime, settings());
            ASSERT_TRUE(spinUntil([&] { return model->phase() == Phase::idle && model->selectedFirmwareOption(); }));
        } else {
            tool.write("listing", banner);
            runtime->onEnterUpdateMode = [this, board](int) {
                tool.write("listing", banner + board);
                runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
                return true;
            };
            model = readyModel(settings());
        }
        for (const FirmwareUpdateOption& option : model->firmwareOptions())
            if (option.info.version == QString::fromLatin1(c.written)) model->setSelectedFirmwareOption(option);
        ASSERT_EQ(model->selectedFirmwareOption()->info.version, QString::fromLatin1(c.written));
        model->startUpdate();
        ASSERT_TRUE(
            spinUntil([&] { return model->phase() == Phase::waitingForReconnect || model->phase() == Phase::failed; }));
        ASSERT_EQ(model->phase(), Phase::waitingForReconnect) << model->statusLog().toStdString();

        // The board has left update mode; the scanner is back on USB.
        const int slot = c.recovery ? 1 : 0;
        runtime->setDevices({});
        runtime->setItems({scannerRow(slot, ScannerFamily::tm40, c.version, 7)});
        ASSERT_TRUE(spinUntil([&] { return !model->isBusy(); })) << model->statusLog().toStdString();
        EXPECT_EQ(model->statusLog().toStdString(), c.outcome.toStdString());
        EXPECT_EQ(model->phase(),
                  c.outcome.startsWith(QStringLiteral("Update successful")) ? Phase::succeeded : Phase::failed);
        EXPECT_FALSE(model->activeContext());
        EXPECT_EQ(model->selectedScannerSlotID(), slot);
        EXPECT_EQ(model->currentFirmwareVersion().toStdString(),
                  Model::displayVersion(QString::fromLatin1(c.version)).toStdString());
    }
}

// After dfu-util returns, the flashed board is often still listed for a moment while it
// detaches. It counts as back in update mode only once a listing has shown it gone and a
// later one shows it again, or when it stays listed without a break for the settle time.
// The fixture: a model waiting for the scanner after a flash, on a dfu-util services' clock
// that only the test moves.
class FlashedBoardTest : public FirmwareModelTest {
public:
    static constexpr std::chrono::nanoseconds flashEnded = 1h;
    static constexpr std::chrono::milliseconds settle = 10s;

    FirmwareUpdateSettings clocked()
    {
        FirmwareUpdateSettings s = settings();
        s.dfu.monotonicClock = [clock = clock] { return *clock; };
        s.flashedDeviceSettleTime = settle;
        return s;
    }

    // A model waiting for the scanner after a flash whose board is still listed; for an
    // update, the scanner in slot 0 went into update mode first, for a recovery the board was
    // in update mode already.
    std::unique_ptr<Model> flashedAndWaiting(bool recovery)
    {
        *clock = flashEnded;
        tool.write("listing-after-flash", banner + board);
        std::unique_ptr<Model> model;
        if (recovery) {
            tool.write("listing", banner + board);
            runtime->devices = DfuUtilityService::parseDeviceList(QString::fromLatin1(banner + board));
            model = std::make_unique<Model>(runtime, clocked());
            EXPECT_TRUE(spinUntil([&] { return model->phase() == Phase::idle && model->selectedFirmwareOption(); }));
        } else {
            tool.write("listing", banner);
            runtime->onEnterUpdateMode = [this](int) {
                tool.write("listing", banner + board);
                runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
                return true;
            };
            model = readyModel(clocked());
        }
        model->startUpdate();
        EXPECT_TRUE(
            spinUntil([&] { return model->phase() == Phase::waitingForReconnect || model->phase() == Phase::failed; }));
        return model;
    }

    long listings() const { return tool.listingRuns(); }
    // Two more listings: the first of them began after the change, and it was weighed
    // before the second began.
    bool twoMoreListings() const
    {
        const long before = listings();
        return spinUntil([&] { return listings() >= before + 2; });
    }

    void scannerBack(bool recovery)
    {
        runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.13", recovery ? 1 : 5)});
    }

    std::shared_ptr<std::chrono::nanoseconds> clock = std::make_shared<std::chrono::nanoseconds>(flashEnded);
    const QByteArray board = dfuLine("1-4", tm40Name, "DFU0");
};

// The rule itself, one listing at a time on the watch's clock: each step is one listing,
// made that long after the flash. Two kinds of listing go wrong and leave the board out: one
// ends with dfu-util's status for a libusb error, the other could not open the board.
// Neither says whether it is there.
TEST(FlashedBoardWatchTest, TheFlashedBoardCountsOnlyOnceGoneAndBackOrSettled)
{
    constexpr std::chrono::milliseconds settle = FlashedBoardTest::settle;
    enum class Listed { board, boardWithoutStrings, nothing, errorStatus, unopened };
    struct Step {
        std::chrono::milliseconds after;  // since the flash ended
        Listed listed;
    };
    const QString stayed = QStringLiteral("The scanner stayed in update mode: the new firmware did not start.");
    const QString cameBack = QStringLiteral("The scanner came back in update mode: the new firmware did not start.");
    struct Case {
        std::string name;
        std::vector<Step> steps;
        // What the last step shows; every step before it keeps waiting. None: the last step
        // keeps waiting too, for the scanner to come back on USB.
        std::optional<QString> outcome;
    };
    // The board listed at each whole second up to `until`, but every third second the
    // listing goes wrong in the given way.
    const auto listedWithFailures = [](std::chrono::seconds until, Listed failed) {
        std::vector<Step> steps;
        for (std::chrono::seconds t{0}; t <= until; ++t)
            steps.push_back({t, t.count() % 3 == 2 ? failed : Listed::board});
        return steps;
    };
    // Still detaching `lag` after the flash, then gone.
    const auto detaching = [&](std::chrono::seconds lag, Listed failed) {
        std::vector<Step> steps = listedWithFailures(lag, failed);
        steps.push_back({lag, Listed::nothing});
        steps.push_back({lag + 1s, Listed::nothing});
        return steps;
    };
    // Never gone: listed, now and then not seen for sure, up to the settle time; a
    // listing that shows it then says it stayed.
    const auto neverGone = [&](Listed failed) {
        std::vector<Step> steps = listedWithFailures(std::chrono::ceil<std::chrono::seconds>(settle) - 1s, failed);
        steps.push_back({settle - 1ms, failed});
        steps.push_back({settle, failed});
        steps.push_back({settle, Listed::board});
        return steps;
    };
    const Case cases[] = {
        {"listed 0 s, gone", {{0s, Listed::board}, {0s, Listed::nothing}, {1s, Listed::nothing}}, std::nullopt},
        {"listed 1 s, gone", {{0s, Listed::board}, {1s, Listed::board}, {1s, Listed::nothing}}, std::nullopt},
        {"listed 3 s, gone",
         {{0s, Listed::board}, {1s, Listed::board}, {3s, Listed::board}, {3s, Listed::nothing}},
         std::nullopt},
        {"listed 3 s without its strings while detaching, gone",
         {{0s, Listed::board}, {3s, Listed::boardWithoutStrings}, {3s, Listed::nothing}},
         std::nullopt},
        {"listed just under the settle time", {{0s, Listed::board}, {settle - 1ms, Listed::board}}, std::nullopt},
        {"never gone",
         {{0s, Listed::board}, {3s, Listed::board}, {settle - 1ms, Listed::board}, {settle, Listed::board}},
         stayed},
        {"gone and back in update mode", {{0s, Listed::board}, {1s, Listed::nothing}, {1s, Listed::board}}, cameBack},
        {"gone at once, back in update mode later",
         {{0s, Listed::nothing}, {5s, Listed::nothing}, {5s, Listed::board}},
         cameBack},
        {"listed 5 s, every third listing ending with an error status, gone", detaching(5s, Listed::errorStatus),
         std::nullopt},
        {"listed 9 s, every third listing ending with an error status, gone", detaching(9s, Listed::errorStatus),
         std::nullopt},
        {"listed 5 s, every third listing unable to open it, gone", detaching(5s, Listed::unopened), std::nullopt},
        {"listed 9 s, every third listing unable to open it, gone", detaching(9s, Listed::unopened), std::nullopt},
        {"never gone, every third listing ending with an error status", neverGone(Listed::errorStatus), stayed},
        {"never gone, every third listing unable to open it", neverGone(Listed::unopened), stayed},
        {"only listings that went wrong past the settle time",
         {{0s, Listed::errorStatus}, {settle, Listed::unopened}, {2 * settle, Listed::errorStatus}},
         std::nullopt},
    };
    const auto listing = [](Listed listed) {
        using Cause = DfuListingShortfall::Cause;
        const auto parsed = [](const QByteArray& text) {
            return DfuUtilityService::parseDeviceList(QString::fromLatin1(banner + text));
        };
        switch (listed) {
        case Listed::board: return DfuListing{parsed(dfuLine("1-4", tm40Name, "DFU0")), std::nullopt};
        case Listed::boardWithoutStrings: return DfuListing{parsed(dfuLine("1-4", "UNKNOWN", "UNKNOWN")), std::nullopt};
        case Listed::nothing: return DfuListing{{}, std::nullopt};
        case Listed::errorStatus:
            return DfuListing{{},
                              DfuListingShortfall{Cause::other, QStringLiteral("dfu-util -l ended with status 74.")}};
        case Listed::unopened:
            return DfuListing{
                {},
                DfuListingShortfall{Cause::unopenedDevice,
                                    QStringLiteral("dfu-util -l left out a device in update mode it "
                                                   "could not open: dfu-util: Cannot open DFU device "
                                                   "0483:df11 found on devnum 12 (LIBUSB_ERROR_NO_DEVICE)")}};
        }
        return DfuListing{};
    };
    const DfuDeviceObservation flashed = dfuDevice("1-4", tm40Name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashedBoardWatch watch(ScannerFamily::tm40, flashed, {}, settle);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const std::optional<QString> seen = watch.observe(listing(c.steps[i].listed), c.steps[i].after);
            if (i + 1 < c.steps.size()) {
                ASSERT_FALSE(seen) << "step " << i << ": " << seen->toStdString();
            } else {
                EXPECT_EQ(seen, c.outcome);
            }
        }
    }
}

// The same rule through the real wait, after an update and after a recovery: the listings
// run on their own; the test moves the dfu-util services' clock between them and waits for
// two more listings after every change, so each state is seen at least once. The scanner back
// on USB ends the wait too, and no wait goes on behind the outcome.
TEST_F(FlashedBoardTest, TheWaitAfterEitherStartEndsOnItsListingsOrTheScanner)
{
    enum class Next { board, nothing, errorStatus, scannerBack };
    struct Step {
        std::chrono::milliseconds after;
        Next next;
    };
    const QString succeeded = QStringLiteral("Update successful. Scanner reconnected as V1.13.");
    struct Case {
        const char* name;
        std::vector<Step> steps;
        QString outcome;
    };
    const Case cases[] = {
        {"listed 1 s, gone, scanner back",
         {{0s, Next::board}, {1s, Next::errorStatus}, {1s, Next::nothing}, {2s, Next::scannerBack}},
         succeeded},
        {"gone and back in update mode",
         {{0s, Next::board}, {1s, Next::nothing}, {1s, Next::board}},
         QStringLiteral("The scanner came back in update mode: the new firmware did not start.")},
        {"never gone",
         {{0s, Next::board}, {settle - 1ms, Next::errorStatus}, {settle, Next::board}},
         QStringLiteral("The scanner stayed in update mode: the new firmware did not start.")},
    };
    for (const bool recovery : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(recovery ? "recovery: " : "update: ") + c.name);
            runtime = std::make_shared<FakeFirmwareRuntime>();
            QFile::remove(tool.dir() + QStringLiteral("/calls.log"));
            auto model = flashedAndWaiting(recovery);
            ASSERT_EQ(model->phase(), Phase::waitingForReconnect) << model->statusLog().toStdString();
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const Step& step = c.steps[i];
                *clock = flashEnded + step.after;
                switch (step.next) {
                case Next::board: tool.write("listing", banner + board); break;
                case Next::nothing: tool.write("listing", banner); break;
                case Next::errorStatus: tool.write("listing", "exit=74\n" + banner); break;
                case Next::scannerBack: scannerBack(recovery); break;
                }
                if (i + 1 < c.steps.size()) {
                    ASSERT_TRUE(twoMoreListings());
                    ASSERT_EQ(model->phase(), Phase::waitingForReconnect)
                        << "step " << i << ": " << model->statusLog().toStdString();
                }
            }
            ASSERT_TRUE(spinUntil([&] { return !model->isBusy(); })) << model->statusLog().toStdString();
            EXPECT_EQ(model->statusLog(), c.outcome);
            EXPECT_EQ(model->phase(), c.outcome == succeeded ? Phase::succeeded : Phase::failed);
            EXPECT_FALSE(model->activeContext());
            // No wait goes on behind the outcome. The wait holds the runtime for as long as it
            // runs, the listing it may have begun included; once only the test and the model
            // hold it, no further listing can start.
            const long after = listings();
            EXPECT_TRUE(spinUntil([&] { return runtime.use_count() == 2; })) << "the wait goes on";
            EXPECT_LE(listings(), after + 1);
        }
    }
}

// A DFU device of the family that was there before update mode never counts; one that was
// not, and is not the flashed board, counts at once, as before.
TEST_F(FlashedBoardTest, OtherDevicesInUpdateMode)
{
    const QByteArray before = dfuLine("1-5", tm40Name, "OTHER");
    tool.write("listing", banner + before);
    runtime->onEnterUpdateMode = [&](int) {
        tool.write("listing", banner + before + board);
        runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
        return true;
    };
    tool.write("listing-after-flash", banner + before);
    auto model = readyModel(clocked());
    model->startUpdate();
    ASSERT_TRUE(
        spinUntil([&] { return model->phase() == Phase::waitingForReconnect || model->phase() == Phase::failed; }));
    ASSERT_EQ(model->phase(), Phase::waitingForReconnect) << model->statusLog().toStdString();
    *clock = flashEnded + settle + 1s;
    ASSERT_TRUE(twoMoreListings());
    EXPECT_EQ(model->phase(), Phase::waitingForReconnect);
    tool.write("listing", banner + before + dfuLine("1-6", tm40Name, "NEW"));
    ASSERT_TRUE(spinUntil([&] { return model->phase() == Phase::failed; }));
    EXPECT_EQ(model->statusLog(),
              QStringLiteral("The scanner came back in update mode: the new firmware did not start."));
}

// A board that was in update mode, recovered, and back in update mode again is offered its
// family's versions for the next recovery, whether the runtime's own scan lists it before
// the wait ends or only after (it saw the board gone while it detached).
TEST_F(FlashedBoardTest, ARecoveryBackInUpdateModeOffersTheVersionsAgain)
{
    for (const bool listedBeforeTheEnd : {true, false}) {
        SCOPED_TRACE(listedBeforeTheEnd ? "runtime lists the board before the wait ends"
                                        : "runtime lists the board after the wait ended");
        runtime = std::make_shared<FakeFirmwareRuntime>();
        auto model = flashedAndWaiting(true);
        ASSERT_EQ(model->phase(), Phase::waitingForReconnect) << model->statusLog().toStdString();
        const QList<DfuDeviceObservation> listed = runtime->devices;
        runtime->setDevices({});
        tool.write("listing", banner);
        ASSERT_TRUE(spinUntil([&] { return model->dfuDevices().isEmpty(); }));
        ASSERT_TRUE(twoMoreListings());
        if (listedBeforeTheEnd) {
            runtime->setDevices(listed);
            ASSERT_TRUE(spinUntil([&] { return !model->dfuDevices().isEmpty(); }));
        }
        tool.write("listing", banner + board);
        ASSERT_TRUE(spinUntil([&] { return model->phase() == Phase::failed; }));
        if (!listedBeforeTheEnd) runtime->setDevices(listed);
        ASSERT_TRUE(spinUntil([&] { return model->recoveryCandidate().has_value(); }));
        quorvel::testing::deliverPosted();
        EXPECT_TRUE(model->isRecoveryDeviceDetected());
        EXPECT_EQ(model->firmwareOptions().size(), 2);
        ASSERT_TRUE(model->selectedFirmwareOption());
        EXPECT_EQ(model->selectedFirmwareOption()->displayName, QStringLiteral("V1.13 (recommended)"));
        EXPECT_TRUE(model->canStartUpdate());
    }
}

// Unplugged while the devices present before update mode are listed: the listing is cut
// short and nothing is sent, without waiting for the listing's own time limit.
TEST_F(FirmwareModelTest, TargetUnpluggedBeforeUpdateModeEndsAtOnce)
{
    FirmwareUpdateSettings s = settings();
    s.dfu.listingTimeLimit = 20s;
    auto model = readyModel(s);
    tool.write("mode", "hang");
    model->startUpdate();
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(tool.dir() + QStringLiteral("/calls.log")); }));
    QElapsedTimer elapsed;
    elapsed.start();
    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1, false)});
    ASSERT_TRUE(spinUntil([&] { return model->phase() == Phase::failed && !runtime->operationRunning; }));
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_EQ(model->statusLog(),
              QStringLiteral("Scanner S1 (TM-40) was disconnected from USB before it entered update "
                             "mode. Nothing was flashed; reconnect the scanner and start the update "
                             "again."));
    EXPECT_TRUE(runtime->updateModeRequests.empty());
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(FirmwareModelTest, AppearAndDisappearTellTheRuntime)
{
    Model model(runtime, settings());
    model.windowDidDisappear();  // without an appear: nothing
    EXPECT_TRUE(runtime->presenceCalls.empty());

    runtime->setItems({scannerRow(0, ScannerFamily::tm40, "1.12", 1)});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == Phase::idle && !model.firmwareOptions().isEmpty(); }));
    const int requestsBefore = static_cast<int>(responder.requests().size());
    model.windowDidAppear();
    EXPECT_TRUE(runtime->windowOpen);
    EXPECT_EQ(runtime->dfuScanRequests, 1);
    EXPECT_EQ(model.phase(), Phase::loadingCatalog);
    ASSERT_TRUE(spinUntil([&] { return model.phase() == Phase::idle; }));
    EXPECT_GT(responder.requests().size(), requestsBefore);

    runtime->devices = {dfuDevice("1-1", tm40Name)};
    model.windowDidDisappear();
    EXPECT_FALSE(runtime->windowOpen);
    EXPECT_EQ(runtime->presenceCalls, (std::vector<std::pair<bool, bool>>{{true, true}}));

    // Busy (the runtime runs an operation): a listing is asked for, no catalogue load.
    runtime->setOperationRunning(true);
    ASSERT_TRUE(spinUntil([&] { return model.runtimeFirmwareOperationInProgress(); }));
    model.windowDidAppear();
    EXPECT_EQ(runtime->dfuScanRequests, 2);
    EXPECT_EQ(model.phase(), Phase::idle);
    runtime->setOperationRunning(false);
}
