// dfu-util runs through the runner: a fake tool (tests/fixtures/services/fake-dfu-util)
// for every behaviour, an HTTPS responder for the firmware image, and one run of the
// real dfu-util.
#include "ServiceTestSupport.h"

#include "services/DfuUtilityService.h"
#include "support/Await.h"
#include "support/ChildProcesses.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

const QByteArray tm40Name = "@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg";
const QByteArray tm50Name = "@TM-050 Application /0x08020000/01*128Kg";
const QByteArray banner =
    "dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n";

QByteArray dfuLine(const QByteArray& path, int alt, const QByteArray& name, const QByteArray& serial)
{
    return "Found DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"" + path +
           "\", alt=" + QByteArray::number(alt) + ", name=\"" + name + "\", serial=\"" + serial + "\"\n";
}

class DfuServicesTest : public ::testing::Test {
protected:
    DfuUtilityService::Settings settings() const
    {
        DfuUtilityService::Settings s;
        s.executableCandidates = {tool.executable()};
        s.pollInterval = 10ms;
        return s;
    }

    FakeDfuTool tool;
};

}  // namespace

TEST_F(DfuServicesTest, OutputOrderExitStatusAndLaunchFailure)
{
    DfuUtilityService service(settings());

    tool.write("mode", "stderr-only");
    auto result = QCoro::waitFor(service.run(tool.executable(), {}, 5s));
    EXPECT_EQ(result.output, QStringLiteral("only on stderr"));
    EXPECT_FALSE(result.timedOut);

    // The child writes b to stderr first; stdout still comes first.
    tool.write("mode", "both-streams");
    result = QCoro::waitFor(service.run(tool.executable(), {}, 5s));
    EXPECT_EQ(result.output, QStringLiteral("a\nb"));

    // Standard output that is not UTF-8 (Latin-1 here) reads as nothing; standard error stays.
    tool.write("mode", "bad-utf8");
    result = QCoro::waitFor(service.run(tool.executable(), {}, 5s));
    EXPECT_EQ(result.output, QStringLiteral("ok"));

    tool.write("mode", "exit-3");
    result = QCoro::waitFor(service.run(tool.executable(), {}, 5s));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, QStringLiteral("failing"));
    EXPECT_FALSE(result.launchError.has_value());

    result = QCoro::waitFor(service.run(tool.dir() + QStringLiteral("/missing"), {}, 5s));
    ASSERT_TRUE(result.launchError.has_value());
    EXPECT_FALSE(result.launchError->isEmpty());

    // Arguments reach the child as they are: no shell, no splitting.
    tool.write("mode", "");
    QCoro::waitFor(service.run(tool.executable(), {QStringLiteral("a b"), QStringLiteral("$HOME;*")}, 5s));
    EXPECT_EQ(tool.calls().last(), (QStringList{"a b", "$HOME;*"}));
}

TEST_F(DfuServicesTest, LocateSkipsWhatIsNotExecutable)
{
    tool.write("not-executable", "#!/bin/sh\n");
    DfuUtilityService::Settings s;
    s.executableCandidates = {tool.dir() + "/missing", tool.dir() + "/not-executable", tool.dir(), tool.executable()};
    EXPECT_EQ(DfuUtilityService(s).locateExecutable(), QFileInfo(tool.executable()).absoluteFilePath());
    s.executableCandidates = {tool.dir() + "/not-executable"};
    EXPECT_FALSE(DfuUtilityService(s).locateExecutable().has_value());
}

TEST_F(DfuServicesTest, TimeLimitEndsTheWholeProcessGroup)
{
    DfuUtilityService service(settings());
    struct Case {
        const char* mode;
        std::chrono::milliseconds limit;
    };
    // A limit of 0 or below acts as 100 ms.
    for (const Case c : {Case{"hang", -5000ms}, Case{"ignore-term", 0ms}, Case{"grandchild", 3s}}) {
        tool.write("pids", "");
        tool.write("mode", c.mode);
        QElapsedTimer clock;
        clock.start();
        // Each tool sleeps for ten minutes: only its limit can end the run within the hang guard.
        const auto result = quorvel::testing::await(service.run(tool.executable(), {}, c.limit));
        EXPECT_TRUE(result.timedOut) << c.mode;
        // The signal that ended it stands in for an exit code.
        EXPECT_TRUE(result.exitStatus == SIGTERM || result.exitStatus == SIGKILL) << c.mode << result.exitStatus;
        EXPECT_GE(clock.elapsed(), 90) << c.mode;
        if (QByteArray(c.mode) == "grandchild") {
            EXPECT_EQ(tool.pids().size(), 2);  // the script and the helper it started
        }
        for (qint64 pid : tool.pids())
            EXPECT_TRUE(spinUntil([pid] { return processIsGone(pid); })) << c.mode << " pid " << pid;
    }
    tool.write("mode", "ignore-term");
    // The limit only has to leave the tool time to start and print on a busy machine.
    EXPECT_EQ(QCoro::waitFor(service.run(tool.executable(), {}, 3s)).output, QStringLiteral("still here\n"));
}

TEST_F(DfuServicesTest, ChildGetsAtLeastItsWholeTimeLimit)
{
    // A timer that may be moved to save wake-ups fires up to 5 % early, by how much
    // depending on where in the second it was started. The run starts where such a
    // 1 s timer would be moved 50 ms forward, so an early kill cannot hide in the start-up time.
    DfuUtilityService service(settings());
    tool.write("mode", "hang");
    const auto phase = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() %
               500;
    };
    while (phase() < 100 || phase() >= 150)
        std::this_thread::sleep_for(1ms);

    const auto started = std::chrono::steady_clock::now();
    const auto result = QCoro::waitFor(service.run(tool.executable(), {}, 1s));
    const auto lasted = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(result.timedOut);
    EXPECT_GE(lasted, 1s) << std::chrono::duration_cast<std::chrono::microseconds>(lasted).count() << " us";
}

TEST_F(DfuServicesTest, HelperLeftHoldingThePipesDoesNotOutliveTheRun)
{
    DfuUtilityService service(settings());
    tool.write("mode", "orphan");
    // The helper holds the pipes for ten minutes and the limit is as long: the run ended
    // because the tool exited, not at its limit, and without waiting for the pipes to close.
    const auto result = quorvel::testing::await(service.run(tool.executable(), {}, 10min));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(tool.pids().size(), 2);
    EXPECT_TRUE(spinUntil([&] { return processIsGone(tool.pids().at(1)); }));
}

TEST_F(DfuServicesTest, CancelEndsARunAsATimeOut)
{
    DfuUtilityService service(settings());
    tool.write("mode", "hang");
    CancelToken token;
    QTimer::singleShot(50, &token, &CancelToken::cancel);
    // The tool and the limit last ten minutes: only the cancel can end the run within the
    // hang guard, and it ends it as the limit would.
    const auto result = quorvel::testing::await(service.run(tool.executable(), {}, 10min, &token));
    EXPECT_TRUE(result.timedOut);
}

TEST_F(DfuServicesTest, OutputIsCappedAndThePipeKeepsDraining)
{
    // The tool writes 4 MiB and exits 0 once all of it was taken: only a pipe that is read on
    // past the cap lets it get there; one left full blocks it until the time limit, and one
    // closed early makes it fail.
    DfuUtilityService::Settings s = settings();
    s.outputCapBytes = 1000;
    DfuUtilityService service(s);
    tool.write("mode", "flood");
    const auto result = QCoro::waitFor(service.run(tool.executable(), {}, 60s));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output.size(), 1000);
    EXPECT_TRUE(result.output.startsWith(QStringLiteral("y\ny\n")));
}

TEST_F(DfuServicesTest, CapReachedExactlyBetweenReadsStillDropsOnlyTheSplitCharacter)
{
    // The first write fills the 2-byte cap with "a" and the lead byte of "é"; the
    // character's second byte arrives in a later read.
    DfuUtilityService::Settings s = settings();
    s.outputCapBytes = 2;
    DfuUtilityService service(s);
    tool.write("mode", "split-utf8");
    EXPECT_EQ(QCoro::waitFor(service.run(tool.executable(), {}, 5s)).output, QStringLiteral("a"));
}

TEST_F(DfuServicesTest, ListingParsesTheToolsOutput)
{
    DfuUtilityService service(settings());
    for (const QByteArray& lineEnd : {QByteArray("\n"), QByteArray("\r\n"), QByteArray("\r")}) {
        QByteArray listing = readFixture(QStringLiteral("services/listing-realistic.txt"));
        listing.replace("\n", lineEnd);
        tool.write("listing", listing);
        const auto devices = QCoro::waitFor(service.listDevices());
        ASSERT_EQ(devices.size(), 3) << lineEnd.toHex().constData();
        EXPECT_EQ(devices[1].family, ScannerFamily::tm40);
        EXPECT_EQ(devices[1].serialNumber, QStringLiteral("3574364C3034"));
        EXPECT_EQ(devices[2].family, ScannerFamily::tm50);
        EXPECT_EQ(devices[2].devicePath, QStringLiteral("3-3"));
    }
    EXPECT_EQ(tool.calls(), (QList<QStringList>{{"-l"}, {"-l"}, {"-l"}}));
}

TEST_F(DfuServicesTest, ListingCutShortStillYieldsItsLines)
{
    tool.write("listing", banner + dfuLine("1-1", 0, tm40Name, "A") + dfuLine("1-2", 0, tm50Name, "B"));
    tool.write("mode", "hang");
    DfuUtilityService::Settings s = settings();
    s.listingTimeLimit = 3s;  // room for the tool to print on a busy machine
    DfuUtilityService service(s);
    EXPECT_EQ(QCoro::waitFor(service.listDevices()).size(), 2);
}

TEST_F(DfuServicesTest, ListingTellsWhyItIsEmptyOrShort)
{
    tool.write("cannot-start", "#!/nonexistent/interpreter\n");
    QFile::setPermissions(tool.dir() + "/cannot-start", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray listed = banner + dfuLine("1-1", 0, tm40Name, "A");
    // What dfu-util prints for a device it found but could not open, which it then leaves out.
    const QByteArray unopened =
        "dfu-util: Cannot open DFU device 0483:df11 found on devnum 13 (LIBUSB_ERROR_NO_DEVICE)";
    using Cause = DfuListingShortfall::Cause;
    struct Case {
        const char* name;
        QString executable;
        QByteArray mode;
        QByteArray listing;
        qsizetype devices;           // when not cut short
        std::optional<Cause> cause;  // none: the listing is whole
        QString reason;              // the start of it
    };
    const Case cases[] = {
        {"complete", tool.executable(), "", listed, 1, std::nullopt, QString()},
        {"no dfu-util", tool.dir() + "/missing", "", listed, 0, Cause::toolUnavailable,
         QStringLiteral("dfu-util not found.")},
        {"cannot start", tool.dir() + "/cannot-start", "", listed, 0, Cause::toolUnavailable,
         QStringLiteral("dfu-util could not be started: ")},
        {"time limit", tool.executable(), "hang", listed, 0, Cause::other,
         QStringLiteral("dfu-util -l did not finish within 200 ms")},
        // A libusb error ends dfu-util with status 74.
        {"error status", tool.executable(), "", "exit=74\n" + listed, 1, Cause::other,
         QStringLiteral("dfu-util -l ended with status 74.")},
        {"a device in update mode it could not open", tool.executable(), "", listed + unopened + "\n", 1,
         Cause::unopenedDevice,
         QStringLiteral("dfu-util -l left out a device in update mode it could not open: ") +
             QString::fromLatin1(unopened)},
        // Listing again cannot help while that device is there, whatever else went wrong.
        {"an error status and a device it could not open", tool.executable(), "",
         "exit=74\n" + listed + unopened + "\n", 1, Cause::unopenedDevice,
         QStringLiteral("dfu-util -l ended with status 74. dfu-util -l left out a device in update mode it could "
                        "not open: ")},
        {"the same in the wording of older releases", tool.executable(), "",
         listed + "dfu-util: Cannot open DFU device 0483:df11\n", 1, Cause::unopenedDevice,
         QStringLiteral("dfu-util -l left out a device in update mode it could not open: dfu-util: Cannot open DFU "
                        "device 0483:df11")},
        {"another vendor's device it could not open", tool.executable(), "",
         listed + "dfu-util: Cannot open DFU device 1d50:6017 found on devnum 9 (LIBUSB_ERROR_ACCESS)\n", 1,
         std::nullopt, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.write("mode", c.mode);
        tool.write("listing", c.listing);
        DfuUtilityService::Settings s = settings();
        s.executableCandidates = {c.executable};
        // Only the hanging tool meets the short limit; the others get room to start and
        // print on a busy machine.
        s.listingTimeLimit = c.mode == "hang" ? 200ms : 10s;
        DfuUtilityService service(s);
        const DfuListing listing = QCoro::waitFor(service.listDevicesWithReason());
        // (A listing cut short holds whatever the tool managed to print.)
        if (c.mode.isEmpty()) {
            EXPECT_EQ(listing.devices.size(), c.devices);
            EXPECT_EQ(listing.devices, QCoro::waitFor(service.listDevices()));
        }
        ASSERT_EQ(listing.shortfall.has_value(), c.cause.has_value());
        if (!c.cause) continue;
        EXPECT_EQ(listing.shortfall->cause, *c.cause);
        EXPECT_TRUE(listing.shortfall->reason.startsWith(c.reason)) << listing.shortfall->reason.toStdString();
        // Whole sentences: what a caller writes after the reason must not run into it.
        EXPECT_TRUE(listing.shortfall->reason.endsWith(u'.')) << listing.shortfall->reason.toStdString();
    }
}

// Where the whole listing is needed, one that may have left a device out is taken again,
// pollInterval apart, for the bound on the services' clock. The clock moves 400 ms per
// reading: a 1000 ms bound allows exactly three listings.
TEST_F(DfuServicesTest, AWholeListingIsTakenAgainWithinItsBound)
{
    const QByteArray device = dfuLine("1-1", 0, tm40Name, "A");
    struct Case {
        const char* name;
        std::map<int, QByteArray> numbered;  // what the N-th listing prints
        QByteArray listing;                  // every other listing
        long listings;
        qsizetype devices;
        QString reason;
    };
    const Case cases[] = {
        {"whole at once", {}, banner + device, 1, 1, QString()},
        {"status 74, then whole", {{1, "exit=74\n" + banner}}, banner + device, 2, 1, QString()},
        {"never whole", {}, "exit=74\n" + banner + device, 3, 1, QStringLiteral("dfu-util -l ended with status 74.")},
    };
    for (const Case& c : cases) {
        FakeDfuTool scratch;
        scratch.setListings(c.listing, c.numbered);
        auto fake = std::make_shared<std::chrono::nanoseconds>(0);
        DfuUtilityService::Settings s = settings();
        s.executableCandidates = {scratch.executable()};
        s.monotonicClock = [fake] { return *fake += 400ms; };
        s.completeListingTimeout = 1000ms;
        DfuUtilityService service(s);
        const DfuListing listing = QCoro::waitFor(service.listDevicesCompletely());
        EXPECT_EQ(scratch.listingRuns(), c.listings) << c.name;
        EXPECT_EQ(listing.devices.size(), c.devices) << c.name;
        EXPECT_EQ(listing.shortfall ? listing.shortfall->reason : QString(), c.reason) << c.name;
    }

    // A missing dfu-util is not looked for again: it does not come back while the user waits.
    auto readings = std::make_shared<int>(0);
    DfuUtilityService::Settings s = settings();
    s.executableCandidates = {tool.dir() + "/missing"};
    s.monotonicClock = [readings] { return ++*readings * std::chrono::nanoseconds(400ms); };
    s.completeListingTimeout = 1000ms;
    DfuUtilityService service(s);
    const DfuListing listing = QCoro::waitFor(service.listDevicesCompletely());
    ASSERT_TRUE(listing.shortfall);
    EXPECT_EQ(listing.shortfall->cause, DfuListingShortfall::Cause::toolUnavailable);
    EXPECT_EQ(*readings, 1);  // the deadline only
}

// A listing that may have left a device out decides nothing in the wait: the new device it
// shows may be another board while the scanner's own is the one left out.
TEST_F(DfuServicesTest, WaitDecidesOnlyOnWholeListings)
{
    const QByteArray fresh = dfuLine("1-3", 0, tm40Name, "NEW");
    const QByteArray other = dfuLine("1-4", 0, tm40Name, "OTHER");
    const QByteArray busy = "dfu-util: Cannot open DFU device 0483:df11 found on devnum 17 (LIBUSB_ERROR_BUSY)\n";
    struct Case {
        const char* name;
        std::map<int, QByteArray> numbered;
        QByteArray listing;
        std::chrono::milliseconds limit;
        DfuTargetSearchResult::Kind kind;
        QString incomplete;
    };
    const Case cases[] = {
        {"one new device beside one left out, then both",
         {{1, banner + fresh + busy}},
         banner + fresh + other,
         10s,
         DfuTargetSearchResult::Kind::ambiguous,
         QString()},
        {"one new device in a listing with status 74, then whole",
         {{1, "exit=74\n" + banner + other}},
         banner + fresh,
         10s,
         DfuTargetSearchResult::Kind::found,
         QString()},
        {"never whole",
         {},
         "exit=74\n" + banner + fresh,
         200ms,
         DfuTargetSearchResult::Kind::timedOut,
         QStringLiteral("dfu-util -l ended with status 74.")},
    };
    for (const Case& c : cases) {
        FakeDfuTool scratch;
        scratch.setListings(c.listing, c.numbered);
        DfuUtilityService::Settings s = settings();
        s.executableCandidates = {scratch.executable()};
        DfuUtilityService service(s);
        const auto result = QCoro::waitFor(service.waitForMatchingDevice(ScannerFamily::tm40, {}, c.limit));
        EXPECT_EQ(result.kind, c.kind) << c.name;
        if (c.kind == DfuTargetSearchResult::Kind::found) {
            EXPECT_EQ(result.device->serialNumber, QStringLiteral("NEW")) << c.name;
        }
        EXPECT_EQ(result.incompleteListing ? result.incompleteListing->reason : QString(), c.incomplete) << c.name;
    }
}

TEST_F(DfuServicesTest, NoToolMeansNoDevicesAndAWaitThatTimesOut)
{
    DfuUtilityService::Settings s = settings();
    s.executableCandidates = {tool.dir() + "/missing"};
    DfuUtilityService service(s);
    EXPECT_TRUE(QCoro::waitFor(service.listDevices()).isEmpty());
    const auto result = QCoro::waitFor(service.waitForMatchingDevice(ScannerFamily::tm40, {}, 50ms));
    EXPECT_EQ(result.kind, DfuTargetSearchResult::Kind::timedOut);
}

TEST_F(DfuServicesTest, WaitFindsTheNewDeviceOnTheThirdListing)
{
    const QByteArray old = dfuLine("1-1", 0, tm40Name, "OLD");
    const QByteArray fresh = dfuLine("1-3", 0, tm40Name, "NEW");
    tool.write("listing.1", banner + old);
    tool.write("listing.2", banner + old + dfuLine("1-2", 0, tm50Name, "OTHERFAMILY"));
    tool.write("listing", banner + old + fresh);
    DfuUtilityService service(settings());
    const QString oldKey = DfuUtilityService::parseDeviceLine(QString::fromLatin1(old))->identityKey();

    const auto result = QCoro::waitFor(service.waitForMatchingDevice(ScannerFamily::tm40, {oldKey}, 10s));

    ASSERT_EQ(result.kind, DfuTargetSearchResult::Kind::found);
    EXPECT_EQ(result.device->serialNumber, QStringLiteral("NEW"));
    EXPECT_EQ(tool.calls().size(), 3);
}

TEST_F(DfuServicesTest, WaitOutcomes)
{
    const QByteArray a0 = dfuLine("1-1", 0, tm40Name, "A");
    const QString a0Key = DfuUtilityService::parseDeviceLine(QString::fromLatin1(a0))->identityKey();
    struct Case {
        const char* name;
        QByteArray listing;
        QSet<QString> excluded;
        std::chrono::milliseconds limit;
        DfuTargetSearchResult::Kind kind;
        bool oneListing;
    };
    const Case cases[] = {
        {"limit 0 still lists once", banner, {}, 0ms, DfuTargetSearchResult::Kind::timedOut, true},
        {"negative limit still lists once", banner, {}, -100ms, DfuTargetSearchResult::Kind::timedOut, true},
        {"two interfaces of one device",
         a0 + dfuLine("1-1", 1, tm40Name, "A"),
         {},
         1000ms,
         DfuTargetSearchResult::Kind::ambiguous,
         true},
        {"excluded device never counts", a0, {a0Key}, 100ms, DfuTargetSearchResult::Kind::timedOut, false},
    };
    for (const Case& c : cases) {
        FakeDfuTool scratch;
        scratch.write("listing", c.listing);
        DfuUtilityService::Settings s = settings();
        s.executableCandidates = {scratch.executable()};
        s.pollInterval = c.oneListing ? 20ms : 10ms;
        DfuUtilityService service(s);
        const auto result = QCoro::waitFor(service.waitForMatchingDevice(ScannerFamily::tm40, c.excluded, c.limit));
        EXPECT_EQ(result.kind, c.kind) << c.name;
        if (c.oneListing)
            EXPECT_EQ(scratch.calls().size(), 1) << c.name;
        else
            EXPECT_GE(scratch.calls().size(), 1) << c.name;
    }
}

TEST_F(DfuServicesTest, WaitUsesTheInjectedMonotonicClock)
{
    // The clock moves 400 ms per reading: a 1000 ms limit allows exactly two listings.
    auto fake = std::make_shared<std::chrono::nanoseconds>(0);
    DfuUtilityService::Settings s = settings();
    s.monotonicClock = [fake] { return *fake += 400ms; };
    tool.write("listing", banner);
    DfuUtilityService service(s);
    const auto result = QCoro::waitFor(service.waitForMatchingDevice(ScannerFamily::tm50, {}, 1000ms));
    EXPECT_EQ(result.kind, DfuTargetSearchResult::Kind::timedOut);
    EXPECT_EQ(tool.calls().size(), 2);
}

TEST_F(DfuServicesTest, CancelEndsTheWait)
{
    tool.write("listing", banner);
    DfuUtilityService::Settings s = settings();
    // Ten minutes between listings and for the whole wait: only the cancel can end it within
    // the hang guard, in its first pause or its first listing (on a busy machine, maybe
    // before that listing's dfu-util got as far as recording its call).
    s.pollInterval = 10min;
    DfuUtilityService service(s);
    CancelToken token;
    QTimer::singleShot(100, &token, &CancelToken::cancel);
    const auto result = quorvel::testing::await(service.waitForMatchingDevice(ScannerFamily::tm40, {}, 10min, &token));
    EXPECT_EQ(result.kind, DfuTargetSearchResult::Kind::timedOut);
    EXPECT_LE(tool.calls().size(), 1);
}

TEST_F(DfuServicesTest, ServiceMayGoAwayWhileAWaitRuns)
{
    const QByteArray fresh = dfuLine("1-3", 0, tm40Name, "NEW");
    tool.write("listing.1", banner);
    tool.write("listing", banner + fresh);
    auto service = std::make_unique<DfuUtilityService>(settings());
    auto answer = std::make_shared<std::optional<DfuTargetSearchResult>>();
    auto waiting = keepAnswer(service->waitForMatchingDevice(ScannerFamily::tm40, {}, 10s), answer);
    service.reset();

    ASSERT_TRUE(spinUntil([&] { return answer->has_value(); }));
    ASSERT_EQ((*answer)->kind, DfuTargetSearchResult::Kind::found);
    EXPECT_EQ((*answer)->device->serialNumber, QStringLiteral("NEW"));
}

TEST_F(DfuServicesTest, OnlyAnAbsolutePathIsRun)
{
    // A bare name would be looked up in PATH, a relative one in the working folder.
    DfuUtilityService service(settings());
    for (const QString& name : {QStringLiteral("sh"), QStringLiteral("./dfu-util"), QStringLiteral("bin/true")}) {
        const auto result = QCoro::waitFor(service.run(name, {QStringLiteral("-c"), QStringLiteral("exit 0")}, 5s));
        EXPECT_TRUE(result.launchError.has_value()) << name.toStdString();
        EXPECT_TRUE(result.output.isEmpty()) << name.toStdString();
    }
}

TEST(RealDfuUtil, ListsThroughTheRunner)
{
    // The default search: the resources folder beside the executable, where the build links
    // the system dfu-util.
    DfuUtilityService service;
    const auto executable = service.locateExecutable();
    ASSERT_TRUE(executable.has_value()) << "dfu-util is not installed (apt-get install dfu-util)";
    const auto result = QCoro::waitFor(service.run(*executable, {QStringLiteral("-l")}, 5s));
    EXPECT_FALSE(result.launchError.has_value());
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.output.contains(QStringLiteral("dfu-util"))) << result.output.toStdString();
}

namespace {

class FlashTest : public DfuServicesTest {
protected:
    FlashTest()
    {
        target = *DfuUtilityService::parseDeviceLine(QString::fromLatin1(targetLine));
        image.resize(4096);
        for (char& byte : image)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        responder.setRoute(QStringLiteral("/tm40/fw-1.4.bin"), Route{200, image, {}, Route::Behaviour::answer});
        tool.write("listing", banner + targetLine);
        tool.write("flash-output",
                   "Download\t[=========================] 100%   4096 bytes\nDownload done.\n"
                   "File downloaded successfully\n");
    }

    DfuUtilityService::Settings flashSettings() const
    {
        DfuUtilityService::Settings s = settings();
        s.endpoint = responder.endpoint();
        s.temporaryRoot = scratchRoot.path();
        return s;
    }

    DfuUtilityService::FlashResult flash(const DfuUtilityService::Settings& s, const QString& url,
                                         std::optional<QString> sha = std::nullopt)
    {
        DfuUtilityService service(s);
        return QCoro::waitFor(service.flashFirmware(
            ScannerFamily::tm40, url, target,
            [this](const QString& text) -> QCoro::Task<> {
                progress << text;
                co_return;
            },
            sha));
    }
    DfuUtilityService::FlashResult flash(const QString& path = QStringLiteral("/tm40/fw-1.4.bin"))
    {
        return flash(flashSettings(), responder.urlFor(path));
    }

    QList<QStringList> flashCalls() const
    {
        QList<QStringList> calls;
        for (const QStringList& call : tool.calls()) {
            if (call.contains(QStringLiteral("-D"))) calls << call;
        }
        return calls;
    }
    bool scratchIsEmpty() const
    {
        return QDir(scratchRoot.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QByteArray targetLine = dfuLine("3-2", 0, tm40Name, "3574364C3034");
    DfuDeviceObservation target;
    QByteArray image;
    TestHttpsResponder responder;
    QTemporaryDir scratchRoot{QDir::tempPath() + QStringLiteral("/quorvel flash root-XXXXXX")};
    QStringList progress;
};

}  // namespace

TEST_F(FlashTest, WritesTheServedBytesWithTheExactCommandLine)
{
    const auto result = flash();

    EXPECT_TRUE(result.succeeded) << result.log.toStdString();
    EXPECT_TRUE(result.log.contains(QStringLiteral("File downloaded successfully")));
    EXPECT_EQ(progress, (QStringList{"Downloading firmware...", "Updating Firmware... Please do NOT disconnect."}));
    ASSERT_EQ(flashCalls().size(), 1);
    const QStringList arguments = flashCalls().first();
    ASSERT_EQ(arguments.size(), 12);
    EXPECT_EQ(arguments.mid(0, 11), (QStringList{"-d", "0483:df11", "-S", "3574364C3034", "-p", "3-2", "-a", "0", "-s",
                                                 "0x08020000:leave", "-D"}));
    // One argument, inside a private folder under the (spaced) temporary root.
    const QString imagePath = arguments.at(11);
    EXPECT_TRUE(imagePath.startsWith(scratchRoot.path() + QStringLiteral("/Quorvel-"))) << imagePath.toStdString();
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("/Quorvel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.bin$"))
                    .match(imagePath)
                    .hasMatch())
        << imagePath.toStdString();
    EXPECT_EQ(tool.read("received.bin"), image);
    EXPECT_EQ(tool.read("image-dir-mode").trimmed(), QByteArray("700"));
    EXPECT_TRUE(scratchIsEmpty());
    EXPECT_EQ(responder.requests(), QStringList{QStringLiteral("/tm40/fw-1.4.bin")});
}

TEST_F(FlashTest, WithoutSerialNumberThePathAddressesTheDevice)
{
    targetLine = dfuLine("3-2", 0, tm40Name, "");
    target = *DfuUtilityService::parseDeviceLine(QString::fromLatin1(targetLine));
    tool.write("listing", banner + targetLine);

    EXPECT_TRUE(flash().succeeded);
    ASSERT_EQ(flashCalls().size(), 1);
    EXPECT_EQ(flashCalls().first().mid(2, 3), (QStringList{"-p", "3-2", "-a"}));
}

// Boards flashed alike may share a serial number; dfu-util refuses a serial number that names
// two boards, so each is named by its path as well.
TEST_F(FlashTest, EachOfTwoBoardsOfOneSerialNumberIsFlashed)
{
    const QByteArray twin = dfuLine("3-3", 0, tm40Name, "3574364C3034");
    tool.write("listing", banner + targetLine + twin);
    tool.write("select-device", "");
    for (const QByteArray& line : {targetLine, twin}) {
        SCOPED_TRACE(line.constData());
        target = *DfuUtilityService::parseDeviceLine(QString::fromLatin1(line));
        tool.write("received.bin", "");
        const auto result = flash();
        EXPECT_TRUE(result.succeeded) << result.log.toStdString();
        EXPECT_EQ(tool.read("received.bin"), image);
        EXPECT_EQ(flashCalls().last().mid(2, 4), (QStringList{"-S", "3574364C3034", "-p", target.devicePath}));
    }
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(FlashTest, SuccessMarkerDecidesWhateverTheExitCode)
{
    struct Case {
        QByteArray output;
        QByteArray exitCode;
        bool succeeded;
    };
    const Case cases[] = {
        {"Download done.\nFile downloaded successfully\n", "0", true},
        {"Download done.\nFile downloaded successfully\ndfu-util: Error during download get_status\n", "74", true},
        {"Download done.\n", "0", false},
        {"dfu-util: Cannot open DFU device 0483:df11\n", "74", false},
    };
    for (const Case& c : cases) {
        tool.write("flash-output", c.output);
        tool.write("flash-exit", c.exitCode);
        const auto result = flash();
        EXPECT_EQ(result.succeeded, c.succeeded) << c.output.constData();
        EXPECT_EQ(result.log, QString::fromUtf8(c.output));
    }
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(FlashTest, TimeOutIsReportedAfterTheToolsOutput)
{
    tool.write("flash-output", "Download\t[====     ]  40%\n");
    tool.write("mode", "flash-hang");
    DfuUtilityService::Settings s = flashSettings();
    s.flashTimeLimit = 3s;  // room for the tool to print on a busy machine
    const auto result = flash(s, responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")));
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.log, QStringLiteral("Download\t[====     ]  40%\n\ndfu-util timed out and was terminated."));
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(FlashTest, RefusedBeforeAnythingHappens)
{
    const QString url = responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin"));
    DfuDeviceObservation alt1 = target;
    alt1.alternateSetting = 1;
    DfuDeviceObservation elsewhere = target;
    elsewhere.devicePath = QStringLiteral("3-9");  // re-enumerated under another path
    DfuUtilityService::Settings noTool = flashSettings();
    noTool.executableCandidates = {tool.dir() + "/missing"};

    struct Case {
        const char* name;
        DfuUtilityService::Settings settings;
        ScannerFamily family;
        QString url;
        DfuDeviceObservation target;
        QString log;
        int listings;
    };
    const Case cases[] = {
        {"alternate setting 1", flashSettings(), ScannerFamily::tm40, url, alt1,
         "The DFU device does not expose an unambiguous update target.", 0},
        {"family mismatch", flashSettings(), ScannerFamily::tm50, responder.urlFor(QStringLiteral("/tm50/fw.bin")),
         target, "The selected firmware does not match the connected DFU device family.", 0},
        {"URL off the catalogue", flashSettings(), ScannerFamily::tm40, QStringLiteral("https://127.0.0.2/tm40/fw.bin"),
         target, "The selected firmware URL is not valid for this scanner family.", 0},
        {"no dfu-util", noTool, ScannerFamily::tm40, url, target, "Error: dfu-util not found.", 0},
        {"target gone", flashSettings(), ScannerFamily::tm40, url, elsewhere,
         "The expected DFU device is no longer connected.", 1},
    };
    for (const Case& c : cases) {
        FakeDfuTool scratch;
        scratch.write("listing", banner + targetLine);
        DfuUtilityService::Settings s = c.settings;
        if (s.executableCandidates == QStringList{tool.executable()}) s.executableCandidates = {scratch.executable()};
        DfuUtilityService service(s);
        const auto result = QCoro::waitFor(service.flashFirmware(c.family, c.url, c.target));
        EXPECT_FALSE(result.succeeded) << c.name;
        EXPECT_EQ(result.log, c.log) << c.name;
        EXPECT_EQ(scratch.calls().size(), c.listings) << c.name;
    }
    EXPECT_TRUE(responder.requests().isEmpty());
    EXPECT_TRUE(scratchIsEmpty());
}

// The flash finds its board again in a listing before it writes. A listing that may have left
// the board out is taken again; the board listed in any listing is enough; a board that no
// whole listing shows is not written.
TEST_F(FlashTest, AnIncompleteListingIsTakenAgainBeforeTheBoardCountsAsGone)
{
    const QByteArray busy = "dfu-util: Cannot open DFU device 0483:df11 found on devnum 17 (LIBUSB_ERROR_BUSY)\n";
    struct Case {
        const char* name;
        std::map<int, QByteArray> numbered;
        QByteArray listing;
        long listings;  // before the flash
        QString log;    // empty: written
    };
    const Case cases[] = {
        {"status 74 without the board, then whole", {{1, "exit=74\n" + banner}}, banner + targetLine, 2, QString()},
        {"the board not opened, then whole", {{1, banner + busy}}, banner + targetLine, 2, QString()},
        {"status 74 with the board", {}, "exit=74\n" + banner + targetLine, 1, QString()},
        {"never whole, never the board",
         {},
         "exit=74\n" + banner,
         3,
         QStringLiteral("The expected DFU device could not be found: the DFU devices could not be listed completely. "
                        "dfu-util -l ended with status 74.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.setListings(c.listing, c.numbered);
        auto fake = std::make_shared<std::chrono::nanoseconds>(0);
        DfuUtilityService::Settings s = flashSettings();
        s.monotonicClock = [fake] { return *fake += 400ms; };
        s.completeListingTimeout = 1000ms;
        const auto requestsBefore = responder.requests().size();
        const auto result = flash(s, responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")));
        EXPECT_EQ(tool.listingRuns(), c.listings);
        if (c.log.isEmpty()) {
            EXPECT_TRUE(result.succeeded) << result.log.toStdString();
            ASSERT_EQ(flashCalls().size(), 1);
            EXPECT_EQ(flashCalls().first().mid(2, 4), (QStringList{"-S", "3574364C3034", "-p", "3-2"}));
        } else {
            EXPECT_FALSE(result.succeeded);
            EXPECT_EQ(result.log.toStdString(), c.log.toStdString());
            EXPECT_TRUE(flashCalls().isEmpty());
            EXPECT_EQ(responder.requests().size(), requestsBefore);
        }
    }
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(FlashTest, BadImagesAreNeverFlashed)
{
    const QByteArray exactlyFull(128 * 1024, '\x5a');
    responder.setRoute(QStringLiteral("/tm40/missing.bin"), Route::json("not here", 404));
    responder.setRoute(QStringLiteral("/tm40/delta.bin"), Route{226, image, {}, Route::Behaviour::answer});
    responder.setRoute(QStringLiteral("/tm40/empty.bin"), Route{200, {}, {}, Route::Behaviour::answer});
    responder.setRoute(QStringLiteral("/tm40/big.bin"), Route{200, exactlyFull + "!", {}, Route::Behaviour::answer});
    responder.setRoute(QStringLiteral("/tm40/cut.bin"), Route{200, image, {}, Route::Behaviour::truncated});
    responder.setRoute(QStringLiteral("/tm40/away.bin"), Route::redirect("https://127.0.0.2/tm40/fw-1.4.bin"));
    responder.setRoute(QStringLiteral("/tm40/sideways.bin"),
                       Route::redirect(responder.urlFor(QStringLiteral("/tm50/fw.bin")).toUtf8()));
    // Small on the wire, four times the application region once inflated.
    responder.setRoute(QStringLiteral("/tm40/packed-big.bin"),
                       Route{200,
                             encoded(QByteArray(512 * 1024, '\x5a'), Coding::gzip),
                             {{"Content-Encoding", "gzip"}},
                             Route::Behaviour::answer});
    responder.setRoute(QStringLiteral("/tm40/brotli.bin"),
                       Route{200, image, {{"Content-Encoding", "br"}}, Route::Behaviour::answer});

    struct Case {
        const char* path;
        const char* log;
    };
    const Case cases[] = {
        {"/tm40/missing.bin", "Exception: The firmware server answered with HTTP status 404."},
        {"/tm40/delta.bin", "Exception: The firmware server answered with HTTP status 226."},
        {"/tm40/empty.bin", "Exception: The downloaded firmware image is empty."},
        {"/tm40/big.bin", "Exception: The firmware image is larger than the 128 KiB application region."},
        {"/tm40/cut.bin", nullptr},
        {"/tm40/packed-big.bin", "Exception: The firmware image is larger than the 128 KiB application region."},
        {"/tm40/brotli.bin",
         "Exception: The server sent the answer in the content coding \"br\", which is not accepted."},
        {"/tm40/away.bin", "Exception: The server redirected the request to an address that is not allowed."},
        {"/tm40/sideways.bin", "Exception: The server redirected the request to an address that is not allowed."},
    };
    for (const Case& c : cases) {
        const auto result = flash(QString::fromLatin1(c.path));
        EXPECT_FALSE(result.succeeded) << c.path;
        if (c.log)
            EXPECT_EQ(result.log, QString::fromLatin1(c.log)) << c.path;
        else
            EXPECT_TRUE(result.log.startsWith(QStringLiteral("Exception: "))) << result.log.toStdString();
    }
    EXPECT_TRUE(flashCalls().isEmpty());
    EXPECT_TRUE(scratchIsEmpty());

    // A full application region is fine.
    responder.setRoute(QStringLiteral("/tm40/full.bin"), Route{200, exactlyFull, {}, Route::Behaviour::answer});
    EXPECT_TRUE(flash(QStringLiteral("/tm40/full.bin")).succeeded);
    EXPECT_EQ(tool.read("received.bin"), exactlyFull);

    // Also sent compressed: dfu-util gets the image, not its gzip bytes.
    responder.setRoute(
        QStringLiteral("/tm40/packed-full.bin"),
        Route{200, encoded(exactlyFull, Coding::gzip), {{"Content-Encoding", "gzip"}}, Route::Behaviour::answer});
    EXPECT_TRUE(flash(QStringLiteral("/tm40/packed-full.bin")).succeeded);
    EXPECT_EQ(tool.read("received.bin"), exactlyFull);
}

TEST_F(FlashTest, PublishedChecksumIsVerified)
{
    const QString url = responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin"));
    const QString good =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().toUpper());
    QString bad = good;
    bad[0] = bad[0] == u'0' ? u'1' : u'0';

    const auto refused = flash(flashSettings(), url, bad);
    EXPECT_FALSE(refused.succeeded);
    EXPECT_EQ(
        refused.log,
        QStringLiteral("Exception: The downloaded firmware image does not match its published SHA-256 checksum."));
    EXPECT_TRUE(flashCalls().isEmpty());

    EXPECT_TRUE(flash(flashSettings(), url, good).succeeded);
    EXPECT_EQ(tool.read("received.bin"), image);
}

TEST_F(FlashTest, RedirectWithinTheFamilyFolderIsFollowed)
{
    responder.setRoute(QStringLiteral("/tm40/latest.bin"),
                       Route::redirect(responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")).toUtf8()));
    EXPECT_TRUE(flash(QStringLiteral("/tm40/latest.bin")).succeeded);
    EXPECT_EQ(tool.read("received.bin"), image);
}

TEST_F(FlashTest, ServiceGoingAwayBeforeDfuUtilRunsFlashesNothing)
{
    auto service = std::make_unique<DfuUtilityService>(flashSettings());
    auto answer = std::make_shared<std::optional<DfuUtilityService::FlashResult>>();
    auto flashing = keepAnswer(
        service->flashFirmware(ScannerFamily::tm40, responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")), target),
        answer);
    service.reset();

    ASSERT_TRUE(spinUntil([&] { return answer->has_value(); }));
    EXPECT_FALSE((*answer)->succeeded);
    EXPECT_EQ((*answer)->log, QStringLiteral("Exception: The firmware update was cancelled before dfu-util started."));
    EXPECT_TRUE(flashCalls().isEmpty());
    EXPECT_TRUE(responder.requests().isEmpty());
    EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(FlashTest, CancelledFlashEndsLikeATimeOut)
{
    tool.write("mode", "flash-hang");
    const QString url = responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin"));
    DfuUtilityService service(flashSettings());

    // While dfu-util runs: the run ends as its time limit would end it.
    CancelToken token;
    auto flashing = service.flashFirmware(ScannerFamily::tm40, url, target, {}, std::nullopt, &token);
    ASSERT_TRUE(spinUntil([&] { return tool.read("received.bin") == image; }));
    token.cancel();
    const auto result = QCoro::waitFor(flashing);
    EXPECT_FALSE(result.succeeded);
    EXPECT_TRUE(result.log.endsWith(QStringLiteral("dfu-util timed out and was terminated.")))
        << result.log.toStdString();
    EXPECT_TRUE(scratchIsEmpty());

    // Before: nothing is downloaded or flashed.
    tool.write("calls.log", "");
    const auto early =
        QCoro::waitFor(service.flashFirmware(ScannerFamily::tm40, url, target, {}, std::nullopt, &token));
    EXPECT_FALSE(early.succeeded);
    EXPECT_EQ(early.log, QStringLiteral("Exception: The firmware update was cancelled before dfu-util started."));
    EXPECT_TRUE(flashCalls().isEmpty());
    EXPECT_EQ(responder.requests().size(), 1);
    EXPECT_TRUE(scratchIsEmpty());
}

namespace {

// Ended, and nothing of it left for this process to reap: gone, or a zombie that another
// parent (init, once it was handed there) reaps when it runs. `startTime` tells the process
// from a later one given its pid.
bool endedAndNotLeftToUs(pid_t pid, unsigned long long startTime)
{
    const std::optional<quorvel::testing::ProcessStat> stat = quorvel::testing::processStat(pid);
    if (!stat || stat->startTime != startTime) return true;
    return (stat->state == 'Z' || stat->state == 'X') && stat->parent != ::getpid();
}

}  // namespace

TEST_F(FlashTest, EndingAFlashEndsWhatDfuUtilStartedAndRemovesTheImage)
{
    // In front of the fake tool: a flash run first starts a helper in a session of its own,
    // out of dfu-util's process group.
    tool.write("dfu-util-escaping",
               "#!/bin/bash\n"
               "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
               "for argument in \"$@\"; do\n"
               "  if [ \"$argument\" = -D ]; then\n"
               "    setsid sleep 600 </dev/null >/dev/null 2>&1 &\n"
               "    echo \"$!\" > \"$here/escaped\"\n"
               "  fi\n"
               "done\n"
               "exec \"$here/dfu-util\" \"$@\"\n");
    const QString wrapper = tool.dir() + QStringLiteral("/dfu-util-escaping");
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    tool.write("mode", "flash-hang");

    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "service destroyed" : "flash cancelled");
        tool.write("escaped", "");
        tool.write("received.bin", "");
        DfuUtilityService::Settings s = flashSettings();
        s.executableCandidates = {wrapper};
        auto service = std::make_unique<DfuUtilityService>(s);
        CancelToken token;
        auto answer = std::make_shared<std::optional<DfuUtilityService::FlashResult>>();
        auto flashing =
            keepAnswer(service->flashFirmware(ScannerFamily::tm40, responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")),
                                              target, {}, std::nullopt, &token),
                       answer);
        // The helper has escaped once it leads a session of its own.
        ASSERT_TRUE(spinUntil([&] {
            const QByteArray helper = tool.read("escaped").trimmed();
            return tool.read("received.bin") == image && !helper.isEmpty() &&
                   ::getsid(static_cast<pid_t>(helper.toLongLong())) == static_cast<pid_t>(helper.toLongLong());
        }));
        const auto escaped = static_cast<pid_t>(tool.read("escaped").trimmed().toLongLong());
        const std::optional<quorvel::testing::ProcessStat> escapedStat = quorvel::testing::processStat(escaped);
        ASSERT_TRUE(escapedStat.has_value());
        const qint64 dfuUtil = tool.pids().last();
        const QString folder = QFileInfo(flashCalls().last().last()).path();
        ASSERT_FALSE(processIsGone(escaped));
        ASSERT_TRUE(QFileInfo(folder).isDir());

        if (shutdown) {
            service.reset();
            // Before any event is processed: a quitting application never processes one.
            EXPECT_TRUE(endedAndNotLeftToUs(escaped, escapedStat->startTime));
            EXPECT_TRUE(processIsGone(dfuUtil));
            EXPECT_FALSE(QFileInfo::exists(folder));
        } else {
            token.cancel();
        }

        ASSERT_TRUE(spinUntil([&] { return answer->has_value(); }));
        EXPECT_FALSE((*answer)->succeeded);
        EXPECT_TRUE((*answer)->log.endsWith(QStringLiteral("dfu-util timed out and was terminated.")));
        EXPECT_TRUE(endedAndNotLeftToUs(escaped, escapedStat->startTime));
        EXPECT_TRUE(spinUntil([&] { return processIsGone(dfuUtil); }));
        EXPECT_TRUE(scratchIsEmpty());
    }
}

TEST_F(FlashTest, ImageChangedOnDiskBeforeDfuUtilReadsItIsRefused)
{
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    const auto overwrite = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    QByteArray other = image;
    other[0] = static_cast<char>(~other[0]);

    struct Case {
        const char* name;
        std::function<void(const QString& imagePath)> change;
        std::optional<QString> sha;
    };
    const Case cases[] = {
        {"same size, other bytes, checksum published", [&](const QString& path) { overwrite(path, other); }, sha},
        {"a byte longer, no checksum", [&](const QString& path) { overwrite(path, image + "!"); }, std::nullopt},
        {"replaced by another file, no checksum",
         [&](const QString& path) {
             QFile::remove(path);
             overwrite(path, other);
         },
         std::nullopt},
        // What another user can do under a shared root that is open to all without the
        // sticky bit: move the private folder away and put a folder of their own in its place.
        {"folder replaced, no checksum",
         [&](const QString& path) {
             const QString folder = QFileInfo(path).path();
             ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".moved")));
             ASSERT_TRUE(QDir().mkdir(folder));
             overwrite(path, other);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        DfuUtilityService::Settings s = flashSettings();
        s.imageWritten = c.change;
        const auto result = flash(s, responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")), c.sha);
        EXPECT_FALSE(result.succeeded) << c.name;
        EXPECT_TRUE(
            result.log.startsWith(QStringLiteral("Exception: The firmware image on disk is not the one downloaded")))
            << c.name << ": " << result.log.toStdString();
    }
    EXPECT_TRUE(flashCalls().isEmpty());
}

namespace {

// A chain of `depth` folders under `base`, made through descriptors so that it may go deeper
// than any path can be long, with a file and a link to `linkTarget` at the bottom.
bool makeDeepTree(const QString& base, int depth, const QString& linkTarget)
{
    const QByteArray name(40, 'd');
    int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        const int below = ::mkdirat(fd, name.constData(), 0700) == 0
                              ? ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : -1;
        ::close(fd);
        fd = below;
    }
    if (fd < 0) return false;
    const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool made = file >= 0 && ::symlinkat(QFile::encodeName(linkTarget).constData(), fd, "out") == 0;
    if (file >= 0) ::close(file);
    ::close(fd);
    return made;
}

}  // namespace

TEST_F(FlashTest, WhateverWasAddedToThePrivateFolderGoesWithIt)
{
    // Links into a folder outside, a hard link to a file there, a folder of its own with a
    // link inside and a tree far deeper than a path may be long: all of it goes, and nothing
    // a link points at is touched.
    QTemporaryDir outside;
    const QString kept = outside.filePath(QStringLiteral("keep.txt"));
    {
        QFile file(kept);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    DfuUtilityService::Settings s = flashSettings();
    s.imageWritten = [&](const QString& imagePath) {
        const QDir folder = QFileInfo(imagePath).dir();
        ASSERT_TRUE(QFile::link(outside.path(), folder.filePath(QStringLiteral("to-folder"))));
        ASSERT_TRUE(QFile::link(kept, folder.filePath(QStringLiteral("to-file"))));
        ASSERT_EQ(::link(QFile::encodeName(kept).constData(),
                         QFile::encodeName(folder.filePath(QStringLiteral("hard"))).constData()),
                  0);
        ASSERT_TRUE(folder.mkpath(QStringLiteral("sub/deeper")));
        ASSERT_TRUE(QFile::link(outside.path(), folder.filePath(QStringLiteral("sub/deeper/up"))));
        QFile inner(folder.filePath(QStringLiteral("sub/file")));
        ASSERT_TRUE(inner.open(QIODevice::WriteOnly));
        ASSERT_TRUE(makeDeepTree(folder.filePath(QStringLiteral("sub")), 400, outside.path()));
    };

    const auto result = flash(s, responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")));

    EXPECT_TRUE(result.succeeded) << result.log.toStdString();
    EXPECT_TRUE(scratchIsEmpty());
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep"));
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
}

namespace {

// A flash whose private folder gets a tree `depth` folders deep, for a process that has
// lowered its own open-file limit before any of it exists.
class DeepTreeFlash : public FlashTest {
public:
    // Empty when the tree was made, the flash succeeded and nothing is left; else what went wrong.
    std::string problem(int depth)
    {
        bool made = false;
        DfuUtilityService::Settings s = flashSettings();
        s.imageWritten = [&](const QString& imagePath) {
            made = makeDeepTree(QFileInfo(imagePath).path(), depth, scratchRoot.path());
        };
        const auto result = flash(s, responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin")));
        if (!made) return "the tree was not made";
        if (!result.succeeded) return "the flash failed: " + result.log.toStdString();
        if (!scratchIsEmpty()) return "the private folder was left behind";
        return {};
    }

private:
    void TestBody() override {}
};

}  // namespace

TEST(FlashFolderRemovalTest, ATreeDeeperThanTheOpenFileLimitGoesWhole)
{
    // In a process of its own: a removal that runs out of descriptors takes them from
    // whatever runs after it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            std::string problem = ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::string() : "the limit was not set";
            if (problem.empty()) {
                DeepTreeFlash flash;
                problem = flash.problem(400);
            }
            if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
            std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FlashTest, ImageIsKeptInTheUsersOwnRuntimeFolder)
{
    struct EnvironmentGuard {
        QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        bool wasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        ~EnvironmentGuard()
        {
            if (wasSet)
                qputenv("XDG_RUNTIME_DIR", saved);
            else
                qunsetenv("XDG_RUNTIME_DIR");
        }
    } guard;
    QTemporaryDir runtime;  // made owner-only, as a session's runtime folder is
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    DfuUtilityService::Settings s = flashSettings();
    s.temporaryRoot.clear();
    const QString url = responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin"));

    ASSERT_TRUE(flash(s, url).succeeded);
    EXPECT_TRUE(flashCalls().last().last().startsWith(runtime.path() + QStringLiteral("/Quorvel-")));

    // One that others may enter is not used.
    QFile::setPermissions(runtime.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    ASSERT_TRUE(flash(s, url).succeeded);
    EXPECT_TRUE(flashCalls().last().last().startsWith(QDir::tempPath() + QStringLiteral("/Quorvel-")));
    EXPECT_TRUE(QDir(runtime.path()).isEmpty());
}

TEST_F(FlashTest, TwoFlashesAtOnceUseTheirOwnFiles)
{
    DfuUtilityService service(flashSettings());
    const QString url = responder.urlFor(QStringLiteral("/tm40/fw-1.4.bin"));
    // Tasks start at once: both are in flight before either is awaited.
    auto first = service.flashFirmware(ScannerFamily::tm40, url, target);
    auto second = service.flashFirmware(ScannerFamily::tm40, url, target);
    EXPECT_TRUE(QCoro::waitFor(first).succeeded);
    EXPECT_TRUE(QCoro::waitFor(second).succeeded);
    ASSERT_EQ(flashCalls().size(), 2);
    EXPECT_NE(flashCalls().at(0).last(), flashCalls().at(1).last());
    EXPECT_TRUE(scratchIsEmpty());
}
