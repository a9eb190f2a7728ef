// Start, the discovery scan bookkeeping and the user-interface flush, on manual sessions
// whose pipelines are stood in for by presentations posted straight into the mailbox.
#include "ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <stdexcept>

namespace quorvel {
namespace {

using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

// Runs the task; the answer tells whether it has ended.
std::function<bool()> endsWithin(QCoro::Task<> task)
{
    // The flag is shared because the wrapper coroutine may still be suspended when this function
    // returns; the returned lambda keeps its own copy, so reading it stays valid after the
    // wrapper's frame is gone.
    auto ended = std::make_shared<bool>(false);
    // The task and flag are passed as parameters, not captures, so they live in the coroutine
    // frame. Captures of a coroutine lambda would dangle once the temporary lambda object is
    // destroyed at the end of this statement.
    [](QCoro::Task<> task, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        co_await task;
        *ended = true;
    }(std::move(task), ended);
    // spinUntil polls this until it turns true, which happens only after the awaited task
    // completes.
    return [ended] { return *ended; };
}

// Time moves only when a test changes now, so throttling decisions in the view model depend on
// advance() calls and not on real elapsed time.
struct ManualClock : ViewModelClock {
    std::chrono::steady_clock::time_point monotonicNow() const override { return now; }
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// Each test starts with two manual scanners in slots 0 and 1, with slot 0 selected and the manual
// clock injected.
class FlushTest : public ::testing::Test {
protected:
    FlushTest()
    {
        // The clock must be placed in the dependencies before the view model is built, because the
        // view model is constructed from this copy.
        Dependencies deps = world.dependencies();
        deps.clock = clock;
        vm = std::make_unique<QuorvelViewModel>(deps);
        vm->addManualTcpScanner();
        vm->addManualTcpScanner();
        vm->setSelectedScannerSlotID(0);
    }

    // Only the first pressure channel varies (p1); the other seven are fixed at 2 to 8. count sets
    // both the number of readings and packetReadingCount. The session ID is read when the
    // presentation is built, so a presentation built before a slot is freed keeps the old
    // session's ID.
    ScannerAcquisitionPresentation presentation(int slot, float p1, int count = 14)
    {
        ScannerAcquisitionPresentation p;
        p.sessionID = vm->session(slot)->sessionID;
        p.slotID = slot;
        p.readings.resize(static_cast<std::size_t>(count));
        p.latestPressures = std::array<float, 8>{p1, 2, 3, 4, 5, 6, 7, 8};
        p.packetReadingCount = count;
        return p;
    }

    // Advancing the shared clock is the only way the throttle windows checked by
    // flushAcquisitionUpdates pass.
    void advance(int ms) { clock->now += std::chrono::milliseconds(ms); }

    TestWorld world;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<QuorvelViewModel> vm;
};

// The stale presentation carries the removed session's ID. After slot 0 is re-added with a new
// session, the flush must match it against nothing, so none of its calibration text or pressure
// reaches the session, the selected result or the grid.
TEST_F(FlushTest, APresentationOfAFreedAndRetakenSlotIsDropped)
{
    auto stale = presentation(0, 1.0f);
    stale.latestCalibrationResult = CalibrationResult::invalid("stale");
    bool removed = false;
    [](QuorvelViewModel& vm, bool& removed) -> QCoro::Task<> {
        // The removal is a coroutine, so the test spins the event loop until it has finished.
        co_await Access::disconnectSession(vm, 0, {}, false);
        removed = true;
    }(*vm, removed);
    ASSERT_TRUE(spinUntil([&] { return removed; }));
    // Re-adding fills the freed slot 0, but the new session has a different session ID from the
    // one captured in stale.
    vm->addManualTcpScanner();  // slot 0 again, another session
    vm->setSelectedScannerSlotID(0);
    vm->acquisitionMailbox().post(stale);  // a worker that posted late

    vm->flushAcquisitionUpdates();
    EXPECT_FALSE(vm->session(0)->hasPendingPressureUpdate);
    EXPECT_EQ(vm->session(0)->latestCalibrationResult.statusText, "No calibration assigned");
    EXPECT_EQ(vm->currentCalibrationResult().statusText, "No calibration assigned");
    // The grid cell stays absent, which shows the stale pressure of 1.0 was not applied.
    EXPECT_FALSE(vm->gridSlotPressures()[0][0]);
}

// Slot 1 is not selected, so its presentation updates its own session, its grid row and the
// console. The selected calibration result and the packet reading count still follow slot 0 until
// slot 0 posts.
TEST_F(FlushTest, ANonSelectedScannerUpdatesItsSessionButNotTheSelectedResult)
{
    auto other = presentation(1, 1.0f);
    other.latestCalibrationResult = CalibrationResult::invalid("Waiting for live data");
    other.message = "[Pipeline][S2] hello";
    vm->acquisitionMailbox().post(other);
    vm->flushAcquisitionUpdates();
    EXPECT_EQ(vm->session(1)->latestCalibrationResult.statusText, "Waiting for live data");
    EXPECT_EQ(vm->currentCalibrationResult().statusText, "No calibration assigned");
    EXPECT_EQ(vm->gridSlotPressures()[1][0], 1.0f);
    EXPECT_EQ(vm->latestPacketReadingCount(), 0);  // slot 0 is the selected one
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Pipeline][S2] hello")));

    auto selected = presentation(0, 2.0f, 20);
    selected.latestCalibrationResult = CalibrationResult::invalid("selected");
    vm->acquisitionMailbox().post(selected);
    // A quarter second passes before the selected slot's flush, so the second flush falls outside
    // the grid's publish interval shown in the next test.
    advance(250);
    vm->flushAcquisitionUpdates();
    EXPECT_EQ(vm->currentCalibrationResult().statusText, "selected");
    EXPECT_EQ(vm->latestPacketReadingCount(), 20);
}

// Trace: the first flush publishes at time 0. Fourteen 16 ms ticks reach 224 ms, which is under
// 250 ms, so those changes are held back. At 254 ms, a flush with nothing new posted publishes the
// held value 1 + 14 = 15. The reading count is 14 in every post, so its signal fires only once.
TEST_F(FlushTest, TheGridPublishesAtMostFourTimesASecondAndOnlyOnChange)
{
    QSignalSpy grid(vm.get(), &QuorvelViewModel::gridSlotPressuresChanged);
    QSignalSpy count(vm.get(), &QuorvelViewModel::latestPacketReadingCountChanged);

    vm->acquisitionMailbox().post(presentation(0, 1.0f));
    vm->flushAcquisitionUpdates();
    EXPECT_EQ(grid.count(), 1);
    EXPECT_EQ(count.count(), 1);

    for (int tick = 1; tick < 15; ++tick) {  // 60 Hz for a quarter second, new values each time
        advance(16);
        vm->acquisitionMailbox().post(presentation(0, 1.0f + static_cast<float>(tick)));
        vm->flushAcquisitionUpdates();
    }
    EXPECT_EQ(grid.count(), 1);
    advance(30);
    // Nothing new is posted here; this flush publishes the last value held back from tick 14.
    vm->flushAcquisitionUpdates();
    EXPECT_EQ(grid.count(), 2);
    EXPECT_EQ(vm->gridSlotPressures()[0][0], 15.0f);
    EXPECT_EQ(count.count(), 1);  // the reading count did not change

    advance(250);
    // A quarter second has passed, so only the unchanged values keep the grid from publishing.
    vm->acquisitionMailbox().post(presentation(0, 15.0f));  // the same values again
    vm->flushAcquisitionUpdates();
    EXPECT_EQ(grid.count(), 2);

    for (int i = 0; i < 2; ++i) {  // a NaN never equals itself: a change every time
        advance(250);
        vm->acquisitionMailbox().post(presentation(0, std::nanf("")));
        vm->flushAcquisitionUpdates();
    }
    EXPECT_EQ(grid.count(), 4);
}

// The removal clears slot 1's row itself. Later flushes, even past the publish interval, see an
// all-absent row and emit no signal.
TEST_F(FlushTest, ARemovedSlotsEmptyRowIsNotRepublished)
{
    vm->acquisitionMailbox().post(presentation(1, 1.0f));
    vm->flushAcquisitionUpdates();
    ASSERT_TRUE(vm->gridSlotPressures()[1][0]);
    // A removal resets the row itself, so the refresh after it has nothing to clear.
    bool removed = false;
    [](QuorvelViewModel& vm, bool& removed) -> QCoro::Task<> {
        co_await Access::disconnectSession(vm, 1, {}, false);
        removed = true;
    }(*vm, removed);
    ASSERT_TRUE(spinUntil([&] { return removed; }));
    EXPECT_FALSE(vm->gridSlotPressures()[1][0]);

    // The spy is attached only after the removal, so the reset that the removal itself performs is
    // not counted.
    QSignalSpy spy(vm.get(), &QuorvelViewModel::gridSlotPressuresChanged);
    advance(250);
    vm->flushAcquisitionUpdates();
    advance(250);
    vm->flushAcquisitionUpdates();
    EXPECT_EQ(spy.count(), 0);  // an all-absent row is not republished
}

// A discovery source whose scan waits until the test lets it finish.
class GatedDiscovery : public SerialDeviceDiscoveryService {
public:
    // The count goes up before the scan blocks, so the test can see a scan has started while it is
    // still held. Because spinUntil sees the count rise while this call waits, the scan runs off
    // the test's thread. Once released, this and every later scan return the devices at once.
    std::vector<SerialScannerDevice> scan(std::span<const USBScannerProfile>) const override
    {
        ++scans;
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        return devices;
    }
    // open is set under the mutex before notifying, so a scan that is just about to wait cannot
    // miss the release. open is never reset.
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    // The count is atomic because the scanning thread increments it while the test thread reads
    // it.
    mutable std::atomic<int> scans{0};
    // The scanning thread reads this without the mutex, so it must not change once scans can run.
    std::vector<SerialScannerDevice> devices;  // set before the first scan

private:
    mutable std::mutex mutex;
    mutable std::condition_variable opened;
    bool open = false;
};

// Ten requests arrive while one scan is held. They must fold into a single rerun, giving two scans
// in all.
TEST(RuntimeTest, TenRequestsDuringOneScanCauseOneRerun)
{
    TestWorld world;
    Dependencies deps = world.dependencies();
    auto discovery = std::make_shared<GatedDiscovery>();
    deps.discovery = discovery;
    QuorvelViewModel vm(deps);
    Access::requestDiscoveryScan(vm);
    ASSERT_TRUE(spinUntil([&] { return discovery->scans == 1; }));
    for (int tick = 0; tick < 10; ++tick)
        Access::requestDiscoveryScan(vm);
    discovery->release();
    // The test waits until the rerun has also ended and nothing is in flight, so a third scan
    // would already be counted by the next check.
    ASSERT_TRUE(spinUntil([&] { return discovery->scans == 2 && !Access::isDiscoveryScanInFlight(vm); }));
    EXPECT_EQ(discovery->scans, 2);
}

// The scan is released beforehand so the first scan returns at once. Hour-long intervals keep the
// periodic timers from adding scans during the test, so any second scan could only come from the
// second start.
TEST(RuntimeTest, ASecondStartDoesNothing)
{
    TestWorld world;
    Dependencies deps = world.dependencies();
    auto discovery = std::make_shared<GatedDiscovery>();
    discovery->release();
    deps.discovery = discovery;
    deps.timing.discoveryInterval = std::chrono::hours(1);
    deps.timing.dfuScanInterval = std::chrono::hours(1);
    QuorvelViewModel vm(deps);
    vm.start();
    vm.start();
    EXPECT_TRUE(Access::isStarted(vm));
    ASSERT_TRUE(spinUntil([&] { return discovery->scans == 1 && !Access::isDiscoveryScanInFlight(vm); }));
    EXPECT_EQ(discovery->scans, 1);
    EXPECT_TRUE(spinUntil(endsWithin(vm.shutdown())));
}

// The scan is held past shutdown. When it later returns a TM-40 device, nothing may start
// connecting and no connect message may be logged.
TEST(RuntimeTest, AScanThatEndsAfterShutdownConnectsNothing)
{
    TestWorld world;
    Dependencies deps = world.dependencies();
    auto discovery = std::make_shared<GatedDiscovery>();
    SerialScannerDevice device;
    device.calloutPath = (world.dir.path() / "ttyACM0").string();
    device.family = ScannerFamily::tm40;
    discovery->devices = {device};
    deps.discovery = discovery;
    QuorvelViewModel vm(deps);
    vm.start();
    ASSERT_TRUE(spinUntil([&] { return discovery->scans == 1; }));
    // Shutdown finishes while the scan is still blocked, so it does not wait for the discovery
    // scan.
    ASSERT_TRUE(spinUntil(endsWithin(vm.shutdown())));

    discovery->release();
    ASSERT_TRUE(spinUntil([&] { return !Access::isDiscoveryScanInFlight(vm); }));
    EXPECT_FALSE(vm.isConnectInProgress());
    EXPECT_FALSE(Access::hasConnectingSession(vm));
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[Connect]")));
}

// A loopback port that takes connections and never answers; closing it resets them.
class SilentListener {
public:
    // The port in the address is zero, so bind lets the system choose a free port, and getsockname
    // reads the chosen port back into the address.
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // With a backlog of 4 and no accept call, incoming connections stay queued on the
        // listening socket.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listener");
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(); }
    // A zero timeout makes this a non-blocking check. A queued, unaccepted connection makes the
    // listening socket readable.
    bool hasPendingConnection() const
    {
        pollfd waiting{m_fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }
    // Setting m_fd to -1 makes a second call, such as the one in the destructor, do nothing.
    void close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    std::uint16_t port = 0;

private:
    int m_fd = -1;
};

// The catalogue endpoint points at the silent listener. The version check that start begins
// connects to it and never gets an answer, so shutdown must stay pending until the listener closes
// and the connection fails.
TEST(RuntimeTest, ShutdownWaitsForTheVersionCheckThatStartBegan)
{
    TestWorld world;
    SilentListener catalogue;
    Dependencies deps = world.dependencies();
    deps.catalogueEndpoint.port = static_cast<int>(catalogue.port);
    QuorvelViewModel vm(deps);
    vm.start();
    // Waiting for the queued connection ensures the version check has actually started before
    // shutdown is requested.
    ASSERT_TRUE(spinUntil([&] { return catalogue.hasPendingConnection(); }));

    const auto ended = endsWithin(vm.shutdown());
    EXPECT_FALSE(ended());  // nothing else keeps it: no session, no logging
    // Closing the listener resets the pending connection, which ends the version check and lets
    // shutdown complete.
    catalogue.close();
    EXPECT_TRUE(spinUntil(ended));
}

}  // namespace
}  // namespace quorvel
