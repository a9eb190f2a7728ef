// Connections, discovery and the firmware hooks of the real view model: scanner-sim on
// pseudo-terminals behind a fake sysfs tree, and loopback TCP.
#include "ConnectionsTestSupport.h"

#include "calibration/CalibrationEngine.h"

#include <QCoro/QCoroTimer>

#include <QElapsedTimer>
#include <QRegularExpression>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

// The view model's wall clock, moved on by the test: reconnect windows end when it says.
class MovableClock : public ViewModelClock {
public:
    QDateTime localNow() const override { return QDateTime::currentDateTime().addMSecs(m_offsetMs.load()); }
    void advance(std::chrono::milliseconds by) { m_offsetMs += by.count(); }

private:
    std::atomic<qint64> m_offsetMs{0};
};

// The view model's clock for deadlines and retry delays, moved on only by the test.
class SimulatedClock : public ViewModelClock {
public:
    std::chrono::steady_clock::time_point monotonicNow() const override
    {
        return m_start + std::chrono::milliseconds(m_elapsedMs.load());
    }
    void advance(std::chrono::milliseconds by) { m_elapsedMs += by.count(); }
    std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(m_elapsedMs.load()); }

private:
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::atomic<qint64> m_elapsedMs{0};
};

// Another program's hold on a port, the way a serial terminal takes it: an open of its own
// and an exclusive lock on it. The lock belongs to that open, so it stops the model's open
// just as it would in another process.
class PortHold {
public:
    explicit PortHold(const fs::path& node) : m_fd(::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        m_isHeld = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    ~PortHold() { release(); }
    bool isHeld() const { return m_isHeld; }
    void release()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_isHeld = false;
    }

private:
    int m_fd = -1;
    bool m_isHeld = false;
};

// TM-40 simulators on the fake bus at ttyACM0, ttyACM1, ... (serial numbers SIM0, SIM1, ...)
// and a model that is not started: the test runs the discovery scans. Every open the model
// starts is noted with the time the clock shows.
struct HeldPortsWorld {
    HeldPortsWorld(int count, const std::shared_ptr<ViewModelClock>& clock,
                   const std::function<std::chrono::milliseconds()>& now, const ViewModelTiming& timing)
    {
        for (int i = 0; i < count; ++i) {
            scanners.push_back(std::make_unique<sim::ScannerSimulator>(
                simConfig(sim::Family::tm40, static_cast<std::uint8_t>(0x40 + i))));
            bus.plug(tty(i), "1998", serial(i), scanners.back()->plugIn());
        }
        Dependencies deps = manualScanDependencies(world, bus);
        deps.timing.usbOpenRetryDelay = timing.usbOpenRetryDelay;
        deps.timing.discoveryInterval = timing.discoveryInterval;
        deps.clock = clock;
        vm.emplace(deps);
        QObject::connect(&*vm, &QuorvelViewModel::connectingDevicePathChanged, &*vm, [this, now] {
            if (vm->connectingDevicePath()) opens.push_back({*vm->connectingDevicePath(), now()});
        });
    }

    static std::string tty(int i) { return "ttyACM" + std::to_string(i); }
    static std::string serial(int i) { return "SIM" + std::to_string(i); }
    QString path(int i) const { return devicePath(bus, tty(i)); }
    fs::path node(int i) const { return bus.devices / tty(i); }
    // What the user is told once while the device stays listed and held: the other scanners
    // are said to connect meanwhile when the scan lists one still to connect.
    QString heldLine(int i, bool othersToConnect) const
    {
        return heldStart(i) +
               (othersToConnect ? QStringLiteral(", and the other scanners connect meanwhile.") : QStringLiteral("."));
    }
    QString heldStart(int i) const
    {
        return QStringLiteral("[Connect] Failed to open ") + path(i) + QStringLiteral(": ") + path(i) +
               QStringLiteral(" is in use by another program; it is tried again every few seconds");
    }
    // How often the user was told that the device is held, in either wording.
    int heldLines(int i) const { return static_cast<int>(world.console->messages().filter(heldStart(i)).size()); }
    // The devices the model publishes as held, in order; each with its reason.
    std::vector<int> unopened() const
    {
        std::vector<int> devices;
        for (const UnopenedUsbScanner& scanner : vm->unopenedUsbScanners()) {
            for (int i = 0; i < static_cast<int>(scanners.size()); ++i) {
                if (QString::fromStdString(scanner.path) != path(i)) continue;
                EXPECT_EQ(scanner.family, ScannerFamily::tm40);
                EXPECT_EQ(QString::fromStdString(scanner.reason),
                          path(i) + QStringLiteral(" is in use by another program"));
                devices.push_back(i);
            }
        }
        return devices;
    }
    // Whether the status line carries a warning about the device's open.
    bool statusLineNames(int i) const
    {
        return vm->latestConsoleWarning().contains(QStringLiteral("[Connect] Failed to open ") + path(i) +
                                                   QStringLiteral(": "));
    }
    QString openingLine(int i) const
    {
        return QStringLiteral("[Connect] Opening TM-40 ") + path(i) +
               QStringLiteral(" (SN: %1)...").arg(QString::fromStdString(serial(i)));
    }
    // The slot the device is connected in, or -1.
    int slotOf(int i) const
    {
        for (int slot = 0; slot < 8; ++slot) {
            const ScannerSession* session = vm->session(slot);
            if (session && session->isUsbConnected && session->usbPath == path(i).toStdString()) return slot;
        }
        return -1;
    }
    // When each open of the device was started.
    std::vector<std::chrono::milliseconds> opensOf(int i) const
    {
        std::vector<std::chrono::milliseconds> times;
        for (const auto& [openedPath, at] : opens)
            if (openedPath == path(i)) times.push_back(at);
        return times;
    }

    TestWorld world;
    FakeUsbBus bus{world.dir.path()};
    std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
    std::optional<QuorvelViewModel> vm;
    std::vector<std::pair<QString, std::chrono::milliseconds>> opens;
};

// Two and four scanners, one or two of them held by another program, on the product's
// scan interval and retry delay (on the simulated clock, so a busy machine changes nothing):
// the free ones connect in their order, each within two scans of the one before, whatever
// is held before them. A held port is tried again on its own schedule, never more often
// than its delay, and the user is told once per presence, that the other scanners connect
// meanwhile only while one is still to connect; once let go, it connects within its delay
// and a scan or two, and the status line no longer says it failed.
TEST(HeldPortsTest, APortHeldByAnotherProgramNeverKeepsTheOtherScannersFromConnecting)
{
    const ViewModelTiming product;
    const auto interval = product.discoveryInterval;
    const auto retryDelay = product.usbOpenRetryDelay;
    struct Case {
        int scanners;
        std::vector<int> held;
        // For each held one, when it is first told: whether a free one is still to connect.
        std::vector<bool> othersToConnect;
    };
    const Case cases[] = {
        {2, {0}, {true}}, {2, {1}, {false}}, {4, {0}, {true}}, {4, {0, 1}, {true, true}}, {4, {1, 3}, {true, false}}};
    for (const Case& c : cases) {
        std::string name = std::to_string(c.scanners) + " scanners, held:";
        for (int h : c.held)
            name += " " + std::to_string(h);
        SCOPED_TRACE(name);
        auto clock = std::make_shared<SimulatedClock>();
        HeldPortsWorld w(
            c.scanners, clock, [clock] { return clock->elapsed(); }, product);
        QuorvelViewModel& vm = *w.vm;
        std::vector<std::unique_ptr<PortHold>> holds;
        for (int h : c.held) {
            holds.push_back(std::make_unique<PortHold>(w.node(h)));
            ASSERT_TRUE(holds.back()->isHeld());
        }
        std::vector<int> free;
        for (int i = 0; i < c.scanners; ++i)
            if (std::find(c.held.begin(), c.held.end(), i) == c.held.end()) free.push_back(i);

        // One scan at the product's pace: the open it starts ends before the clock moves on.
        int scans = 0;
        std::map<int, int> connectedAtScan;
        std::map<int, std::chrono::milliseconds> connectedAt;
        const auto scan = [&] {
            scanOnce(vm);
            const bool settled = spinUntil([&] { return !vm.isConnectInProgress(); });
            ++scans;
            for (int i = 0; i < c.scanners; ++i)
                if (w.slotOf(i) >= 0 && connectedAtScan.try_emplace(i, scans).second)
                    connectedAt.emplace(i, clock->elapsed());
            clock->advance(interval);
            return settled && !::testing::Test::HasFatalFailure();
        };

        // The free ones, in their order, into the first slots: one scan each, and one more
        // for each held port listed before it, which is tried once and then waits.
        while (scans < 2 * c.scanners)
            ASSERT_TRUE(scan());
        for (std::size_t k = 0; k < free.size(); ++k) {
            const auto heldBefore = std::count_if(c.held.begin(), c.held.end(), [&](int h) { return h < free[k]; });
            ASSERT_TRUE(connectedAtScan.contains(free[k])) << "device " << free[k];
            EXPECT_LE(connectedAtScan[free[k]], static_cast<int>(k + 1 + heldBefore)) << "device " << free[k];
            EXPECT_EQ(w.slotOf(free[k]), static_cast<int>(k));
        }
        EXPECT_TRUE(vm.latestConsoleWarning().endsWith(w.heldLine(c.held.back(), c.othersToConnect.back())))
            << vm.latestConsoleWarning().toStdString();

        // Held for several retry delays more: tried on its own schedule, told once.
        while (clock->elapsed() < 5 * retryDelay)
            ASSERT_TRUE(scan());
        for (std::size_t j = 0; j < c.held.size(); ++j) {
            const int h = c.held[j];
            const auto opens = w.opensOf(h);
            ASSERT_GE(opens.size(), 4u) << "device " << h;
            for (std::size_t k = 1; k < opens.size(); ++k) {
                EXPECT_GE(opens[k] - opens[k - 1], retryDelay) << "device " << h << ", open " << k;
                EXPECT_LE(opens[k] - opens[k - 1], retryDelay + 2 * interval) << "device " << h << ", open " << k;
            }
            EXPECT_EQ(w.world.console->count(w.heldLine(h, c.othersToConnect[j])), 1) << "device " << h;
            EXPECT_EQ(w.heldLines(h), 1) << "device " << h;
            EXPECT_EQ(w.world.console->count(w.openingLine(h)), 1) << "device " << h;
            EXPECT_EQ(w.slotOf(h), -1);
        }
        EXPECT_EQ(w.world.console->messages().filter(QStringLiteral("[Connect] Failed to open ")).size(),
                  static_cast<qsizetype>(c.held.size()));

        // Gone from the bus and back while still held: a new presence, tried at once and told
        // again; every free one is connected by now. The last held one, so that another held
        // one is let go below while the status line speaks of this one.
        const int replugged = c.held.back();
        w.bus.unplug(w.tty(replugged));
        ASSERT_TRUE(scan());
        w.bus.plug(w.tty(replugged), "1998", w.serial(replugged),
                   w.scanners[static_cast<std::size_t>(replugged)]->snapshot().ptyPath);
        const auto opensBefore = w.opensOf(replugged).size();
        ASSERT_TRUE(scan());
        EXPECT_EQ(w.opensOf(replugged).size(), opensBefore + 1);
        EXPECT_EQ(w.heldLines(replugged), 2);
        EXPECT_TRUE(vm.latestConsoleWarning().endsWith(w.heldLine(replugged, false)))
            << vm.latestConsoleWarning().toStdString();

        // Let go one after the other: each connects within its delay and a scan or two, in the
        // next free slot, without another word of its failure. What the status line said of it
        // goes, and so does its entry among the ports that cannot be opened; a warning about
        // another port stays.
        bool keptAnother = false;
        for (std::size_t j = 0; j < c.held.size(); ++j) {
            const int h = c.held[j];
            const auto spokenBefore = w.heldLines(h);
            EXPECT_EQ(w.unopened(), std::vector<int>(c.held.begin() + static_cast<std::ptrdiff_t>(j), c.held.end()));
            for (int extra = 0; extra < 3; ++extra)  // a few more scans while it is still held
                ASSERT_TRUE(scan());
            const QString warningBefore = vm.latestConsoleWarning();
            holds[j]->release();
            const auto releasedAt = clock->elapsed();
            while (w.slotOf(h) < 0 && clock->elapsed() - releasedAt < 10 * retryDelay)
                ASSERT_TRUE(scan());
            ASSERT_GE(w.slotOf(h), 0) << "device " << h;
            EXPECT_LE(connectedAt[h] - releasedAt, retryDelay + 2 * interval) << "device " << h;
            EXPECT_EQ(w.slotOf(h), static_cast<int>(free.size() + j));
            EXPECT_EQ(w.heldLines(h), spokenBefore);
            EXPECT_FALSE(w.statusLineNames(h)) << vm.latestConsoleWarning().toStdString();
            if (!warningBefore.contains(w.path(h) + QStringLiteral(": "))) {
                EXPECT_EQ(vm.latestConsoleWarning(), warningBefore);
                keptAnother = keptAnother || !warningBefore.isEmpty();
            }
            EXPECT_EQ(w.unopened(),
                      std::vector<int>(c.held.begin() + static_cast<std::ptrdiff_t>(j) + 1, c.held.end()));
            EXPECT_TRUE(w.world.console->contains(
                QStringLiteral("[Connect][S%1] Connected to TM-40 ").arg(w.slotOf(h) + 1) + w.path(h) +
                QStringLiteral(" (SN: %1)").arg(QString::fromStdString(w.serial(h)))));
        }
        EXPECT_EQ(keptAnother, c.held.size() > 1);
        for (int i : free)
            EXPECT_EQ(w.world.console->count(w.openingLine(i)), 1) << "device " << i;
        closeAndSettle(vm);
    }
}

// The same on the real clock with the product's timing and the model's own scan timer:
// the scanner listed after a held one connects, and the held one once it is let go.
TEST(HeldPortsTest, OnTheRealClockTheHeldPortConnectsOnceLetGo)
{
    const ViewModelTiming product;
    const auto clock = std::make_shared<ViewModelClock>();
    QElapsedTimer elapsed;
    elapsed.start();
    HeldPortsWorld w(
        2, clock, [&elapsed] { return std::chrono::milliseconds(elapsed.elapsed()); }, product);
    QuorvelViewModel& vm = *w.vm;
    PortHold hold(w.node(0));
    ASSERT_TRUE(hold.isHeld());
    vm.start();

    ASSERT_TRUE(spinUntil([&] { return w.slotOf(1) == 0; }));
    ASSERT_TRUE(spinUntil([&] { return w.opensOf(0).size() >= 2; }));  // tried again
    EXPECT_EQ(w.world.console->count(w.heldLine(0, true)), 1);
    const auto opens = w.opensOf(0);
    for (std::size_t k = 1; k < opens.size(); ++k)
        EXPECT_GE(opens[k] - opens[k - 1], product.usbOpenRetryDelay) << "open " << k;

    hold.release();
    const qint64 releasedAt = elapsed.elapsed();
    ASSERT_TRUE(spinUntil([&] { return w.slotOf(0) == 1; }));
    RecordProperty("msFromReleaseToConnected", static_cast<int>(elapsed.elapsed() - releasedAt));
    EXPECT_EQ(w.heldLines(0), 1);
    EXPECT_FALSE(w.statusLineNames(0));
    await(vm.shutdown());
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to
// it neither succeeds nor fails until its time limit.
class BlackHoleListener {
public:
    BlackHoleListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        for (int& filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~BlackHoleListener()
    {
        for (int filler : m_fillers)
            ::close(filler);
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[3] = {-1, -1, -1};
    std::uint16_t m_port = 0;
};

TEST(ConnectionsTest, AnUnpluggedStreamingScannerKeepsItsSlotOnlyForItselfAndOnlyInsideTheWindow)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40, 0x11));
    sim::ScannerSimulator stranger(simConfig(sim::Family::tm40, 0x33));
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
    Dependencies deps = manualScanDependencies(world, bus);
    auto clock = std::make_shared<MovableClock>();
    deps.clock = clock;
    QuorvelViewModel vm(deps);
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceInfo().has_value(); }));
    const QUuid sessionID = vm.session(0)->sessionID;
    vm.sendCommand(0, ScannerControlCommand::startStreamUSB, QStringLiteral("START_STREAM_USB"), CommandRoute::usb);
    Access::session(vm, 0)->isUsbStreaming = true;
    Access::session(vm, 0)->lastStreamRoute = CommandRoute::usb;
    const ConnectedScannerItem before = vm.connectedScannerItems().at(0);

    scanner.unplug();
    bus.unplug("ttyACM0");
    ASSERT_TRUE(spinUntil([&] { return !vm.isUsbConnected(); }));
    EXPECT_TRUE(world.console->contains(
        QStringLiteral("[Reconnect][S1] USB transport lost; waiting for identity-matched reconnect.")));

    // Another scanner at the very same path is not this one: a slot of its own.
    bus.plug("ttyACM0", "1998", "OTHER", stranger.plugIn());
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 2 && !vm.isConnectInProgress(); }));
    EXPECT_EQ(vm.session(0)->sessionID, sessionID);
    EXPECT_FALSE(vm.session(0)->isUsbConnected);
    EXPECT_EQ(vm.session(0)->identity.usbSerialNumber, std::optional<std::string>("TM40SIM"));
    EXPECT_EQ(vm.session(1)->device.usbSerialNumber, std::optional<std::string>("OTHER"));

    // The scanner itself comes back on another path: same slot, same session, streaming again.
    bus.plug("ttyACM4", "1998", "TM40SIM", scanner.plugIn());
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.session(0) && vm.session(0)->isUsbConnected && !vm.isConnectInProgress(); }));
    EXPECT_EQ(vm.session(0)->sessionID, sessionID);
    EXPECT_EQ(vm.session(0)->usbPath, std::optional<std::string>((bus.devices / "ttyACM4").string()));
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().streamRoute == sim::Route::usb; }));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] START_STREAM_USB (reconnect): ")));
    const ConnectedScannerItem after = vm.connectedScannerItems().at(0);
    EXPECT_EQ(after.usbConnectionGeneration, before.usbConnectionGeneration + 2);  // the stranger took one
    EXPECT_NE(after, before);

    // Gone again, this time past the window: the next scan removes the session.
    scanner.unplug();
    bus.unplug("ttyACM4");
    ASSERT_TRUE(spinUntil([&] { return !vm.session(0)->isUsbConnected; }));
    clock->advance(14s);
    scanOnce(vm);
    ASSERT_NE(vm.session(0), nullptr);  // 14 s: still waiting
    clock->advance(2s);
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.session(0) == nullptr; }));
    EXPECT_EQ(vm.sessionCount(), 1);
    closeAndSettle(vm);
}

TEST(ConnectionsTest, ThreeScansMissingAConnectedPortStartTheWindowWithoutADisconnectReport)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40, 0x11));
    FakeUsbBus bus(world.dir.path());
    const std::string pty = scanner.plugIn();
    bus.plug("ttyACM0", "1998", "TM40SIM", pty);
    QuorvelViewModel vm(manualScanDependencies(world, bus));
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.isUsbConnected(); }));
    const QString missing =
        QStringLiteral("[Discovery][S1] Connected USB path missing from scan; waiting for re-enumeration.");
    const QString gone = QStringLiteral("[Discovery][S1] USB path no longer present. Disconnecting USB transport.");

    // Missed once, then listed again: only the first-miss line, still connected.
    bus.unplug("ttyACM0");
    scanOnce(vm);
    bus.plug("ttyACM0", "1998", "TM40SIM", pty);
    scanOnce(vm);
    EXPECT_EQ(world.console->count(missing), 1);
    EXPECT_TRUE(vm.isUsbConnected());
    EXPECT_EQ(vm.session(0)->connectedPathMissingScans, 0);

    bus.unplug("ttyACM0");
    scanOnce(vm);
    scanOnce(vm);
    EXPECT_TRUE(vm.isUsbConnected());
    EXPECT_FALSE(world.console->contains(gone));
    scanOnce(vm);
    EXPECT_TRUE(world.console->contains(gone));
    ASSERT_TRUE(spinUntil([&] { return !vm.isUsbConnected(); }));
    EXPECT_EQ(world.console->count(missing), 2);
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown): ")));
    EXPECT_TRUE(world.console->contains(
        QStringLiteral("[Reconnect][S1] USB path disappeared; waiting for identity-matched reconnect.")));
    ASSERT_NE(vm.session(0), nullptr);
    EXPECT_TRUE(vm.session(0)->pendingUSBReconnectUntil);
    closeAndSettle(vm);
}

// Holds I/O threads until the test lets them go: an open queued behind a hold does not
// return until then, as an open stuck in a driver would not. The held tasks share the
// hold's state, so a thread may still be leaving its hold after the hold object is gone.
class ThreadHold {
public:
    void holdOn(IoExecutor& queue)
    {
        queue.post([state = m_state] {
            std::unique_lock lock(state->mutex);
            state->released.wait(lock, [&] { return state->release; });
        });
    }
    void release()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->release = true;
        }
        m_state->released.notify_all();
    }
    bool isReleased()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->release;
    }
    // No thread holds on to the hold any more: every held task has run and is gone.
    bool isLeftByAll() const { return m_state.use_count() == 1; }
    ~ThreadHold() { release(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Lets a hold go after `limit` unless the test ended first: a quit that waits for a held
// thread then goes on, and the test sees that it had to.
class HoldWatchdog {
public:
    HoldWatchdog(ThreadHold& hold, std::chrono::milliseconds limit)
        : m_thread([this, &hold, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_ended.wait_for(lock, limit, [this] { return m_end; })) {
                  m_fired = true;
                  hold.release();
              }
          })
    {
    }
    ~HoldWatchdog() { stop(); }
    // Ends the watch; true when the hold had to be let go.
    bool stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_end = true;
        }
        m_ended.notify_all();
        if (m_thread.joinable()) m_thread.join();
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_end = false;
    bool m_fired = false;
    std::thread m_thread;
};

// A connected TM-40 that was unplugged and is plugged back in while its session's I/O
// thread is held: the open of its reconnect waits behind the hold (opens time out after
// 100 ms).
class StalledReconnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
        Dependencies deps = manualScanDependencies(world, bus);
        deps.timing.usbOpenTimeout = 100ms;
        model.emplace(deps);
        ASSERT_TRUE(connectByScanning(vm()));
        opensToConnect = opensAnnounced();
        scanner.unplug();
        ASSERT_TRUE(spinUntil([&] { return !vm().isUsbConnected(); }));
        hold.holdOn(Access::session(vm(), 0)->serialClient->ioQueue());
        bus.replug("ttyACM0", scanner.plugIn());
    }

    QuorvelViewModel& vm() { return *model; }
    int opensAnnounced() const
    {
        return world.console->messages().filter(QRegularExpression(QStringLiteral("^\\[Connect\\] Opening "))).size();
    }

    TestWorld world;
    sim::ScannerSimulator scanner{simConfig(sim::Family::tm40, 0x11)};
    FakeUsbBus bus{world.dir.path()};
    std::optional<QuorvelViewModel> model;
    ThreadHold hold;         // released before the model goes
    int opensToConnect = 0;  // more than one when a busy machine held an open past its limit
};

TEST_F(StalledReconnectTest, ASerialOpenThatNeverReturnsGivesTheConnectStateUp)
{
    QuorvelViewModel& vm = this->vm();
    scanOnce(vm);
    ASSERT_TRUE(vm.isConnectInProgress());
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Connect] Failed to open ") + devicePath(bus, "ttyACM0") +
                                        QStringLiteral(": no answer within 100 ms.")));
    EXPECT_FALSE(vm.session(0)->isUsbConnected);
    EXPECT_TRUE(vm.session(0)->pendingUSBReconnectUntil);

    // The open comes back late: stale, it connects nothing. The next scan tries again.
    hold.release();
    spinUntil([] { return false; }, 100);  // nothing to wait for but that nothing happens
    EXPECT_FALSE(vm.session(0)->isUsbConnected);
    ASSERT_TRUE(connectByScanning(vm));
    EXPECT_EQ(world.console->count(QStringLiteral("[Connect][S1] Connected to TM-40 ") + devicePath(bus, "ttyACM0") +
                                   QStringLiteral(" (SN: TM40SIM)")),
              2);
    closeAndSettle(vm);
}

// The open that timed out comes back only after the next scan queued another open of the
// same session behind it: the late one must leave the port to the newer open.
// Scans while the open is still out start no other: one stuck open per device. The open
// that comes back late leaves the port to the one the next scan starts.
TEST_F(StalledReconnectTest, NoSecondOpenWhileTheFirstIsOutAndTheLateOneLeavesThePortToTheNext)
{
    QuorvelViewModel& vm = this->vm();
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));  // the first open timed out
    for (int i = 0; i < 3; ++i) {
        scanOnce(vm);
        EXPECT_FALSE(vm.isConnectInProgress());
    }
    EXPECT_EQ(opensAnnounced(), opensToConnect + 1);  // the reconnect that is stuck
    hold.release();

    ASSERT_TRUE(connectByScanning(vm));
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));
    EXPECT_TRUE(Access::session(vm, 0)->serialClient->isOpen());
    // The port really is the session's: the scanner answers what was asked on it.
    Access::session(vm, 0)->latestDeviceInfo.reset();
    vm.sendCommand(0, ScannerControlCommand::requestDeviceInfo, QStringLiteral("REQ_DEV_INFO"));
    EXPECT_TRUE(spinUntil([&] { return vm.session(0)->latestDeviceInfo.has_value(); }));
    closeAndSettle(vm);
}

// Removing a session whose reconnect is stuck in its open (a quit, or the window running
// out) neither waits for that open nor is held up by it.
TEST_F(StalledReconnectTest, RemovingTheSessionNeverWaitsForItsStuckOpen)
{
    scanOnce(vm());
    ASSERT_TRUE(spinUntil([&] { return !vm().isConnectInProgress(); }));
    {
        HoldWatchdog watchdog(hold, std::chrono::seconds(10));
        await(Access::disconnectAllSessions(vm(), false));
        EXPECT_EQ(vm().sessionCount(), 0);
        model.reset();
        EXPECT_FALSE(watchdog.stop()) << "the removal waited for the open that never returned";
    }
    hold.release();
    EXPECT_TRUE(spinUntil([&] { return hold.isLeftByAll(); }));  // the left thread ends once its open returns
}

// A TM-40 plugged in whose first open does not return until the test lets it: the thread
// of every new serial client is held from the moment its open is announced on the
// console, as a driver stuck in open() would hold it.
class StuckFirstOpenTest : public ::testing::Test {
protected:
    struct CountingClients : SerialClientFactory {
        std::unique_ptr<SerialPortClient> make() const override
        {
            auto client = SerialClientFactory::make();
            ++made;
            newest = &client->ioQueue();
            return client;
        }
        mutable int made = 0;
        mutable IoExecutor* newest = nullptr;  // main thread: the client whose open comes next
    };
    struct HoldingConsole : testing::RecordingConsole {
        void writeLine(const QString& line) override
        {
            RecordingConsole::writeLine(line);
            if (line.contains(QStringLiteral("] Opening ")) && clients->newest)
                hold->holdOn(*std::exchange(clients->newest, nullptr));
        }
        CountingClients* clients = nullptr;
        ThreadHold* hold = nullptr;
    };

    void plug(const sim::SimConfig& config)
    {
        scanner.emplace(config);
        bus.plug("ttyACM0", "1998", "TM40SIM", scanner->plugIn());
    }
    Dependencies dependencies(std::chrono::milliseconds openLimit)
    {
        clients->options.controlsDTR = false;
        console->clients = clients.get();
        console->hold = &hold;
        Dependencies deps = manualScanDependencies(world, bus);
        deps.serialClients = clients;
        deps.console = console;
        deps.timing.usbOpenTimeout = openLimit;
        return deps;
    }
    int opensAnnounced() const
    {
        return console->messages().filter(QRegularExpression(QStringLiteral("^\\[Connect\\] Opening "))).size();
    }
    // The end of a test: the held threads let go and every one of them past its hold.
    void releaseAndSettle()
    {
        hold.release();
        EXPECT_TRUE(spinUntil([&] { return hold.isLeftByAll(); }));
    }

    TestWorld world;
    FakeUsbBus bus{world.dir.path()};
    std::optional<sim::ScannerSimulator> scanner;
    ThreadHold hold;
    std::shared_ptr<CountingClients> clients = std::make_shared<CountingClients>();
    std::shared_ptr<HoldingConsole> console = std::make_shared<HoldingConsole>();
};

TEST_F(StuckFirstOpenTest, TheDeviceIsNotOpenedAgainUntilThatOpenReturns)
{
    plug(simConfig(sim::Family::tm40, 0x11));
    QuorvelViewModel vm(dependencies(std::chrono::milliseconds(50)));
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));
    const QString path = devicePath(bus, "ttyACM0");
    EXPECT_TRUE(console->contains(QStringLiteral("[Connect] Failed to open ") + path +
                                  QStringLiteral(": no answer within 50 ms.")));
    EXPECT_TRUE(console->contains(QStringLiteral("[Connect] ") + path +
                                  QStringLiteral(" is not opened again until that open returns.")));

    // Each scan would otherwise build a whole new session (serial, TCP and pipeline
    // threads) whose open hangs again.
    for (int i = 0; i < 3; ++i) {
        scanOnce(vm);
        EXPECT_FALSE(vm.isConnectInProgress());
        ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));
    }
    EXPECT_EQ(clients->made, 1);
    EXPECT_EQ(opensAnnounced(), 1);

    // The open comes back (stale by then, so its port is closed): the device is tried anew,
    // with one client for each try (a busy machine can hold a new open past 50 ms too).
    const auto timedOut = [&] {
        return console->messages().count(QStringLiteral("[Connect] Failed to open ") + path +
                                         QStringLiteral(": no answer within 50 ms."));
    };
    const auto timedOutBefore = timedOut();
    hold.release();
    ASSERT_TRUE(connectByScanning(vm));
    EXPECT_EQ(clients->made, 2 + (timedOut() - timedOutBefore));
    closeAndSettle(vm);
    releaseAndSettle();
}

// A device unplugged while its open is under way: the open that then fails is no news of a
// device that is tried again (it is gone), and the device plugged back is news again.
TEST_F(StuckFirstOpenTest, AnOpenThatFailsOnceItsDeviceHasGoneSaysNothing)
{
    plug(simConfig(sim::Family::tm40, 0x11));
    QuorvelViewModel vm(dependencies(testing::waitLimit));
    int warnings = 0;
    QObject::connect(&vm, &QuorvelViewModel::latestConsoleWarningChanged, &vm, [&] {
        if (!vm.latestConsoleWarning().isEmpty()) ++warnings;
    });
    scanOnce(vm);
    ASSERT_EQ(opensAnnounced(), 1);  // and held from there on
    bus.unplug("ttyACM0");
    scanOnce(vm);
    ASSERT_TRUE(console->contains(
        QStringLiteral("[Discovery] No supported USB scanners found (TM-40 1915:1998, TM-50 1915:1999).")));
    hold.release();
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));
    const QString failed = QStringLiteral("[Connect] Failed to open ") + devicePath(bus, "ttyACM0");
    EXPECT_TRUE(console->messages().filter(failed).isEmpty()) << console->messages().join(u'\n').toStdString();
    EXPECT_EQ(warnings, 0);
    EXPECT_TRUE(vm.unopenedUsbScanners().empty());

    // Back, and held by another program: said once.
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner->snapshot().ptyPath);
    PortHold held(bus.devices / "ttyACM0");
    ASSERT_TRUE(held.isHeld());
    ASSERT_TRUE(spinUntil([&] {
        if (!vm.isConnectInProgress()) scanOnce(vm);
        return warnings > 0;
    }));
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(vm.latestConsoleWarning().contains(failed)) << vm.latestConsoleWarning().toStdString();
    closeAndSettle(vm);
    releaseAndSettle();
}

// An open given up for taking too long is a failing port too: the device waits out its
// retry delay, so the scan after its open came back connects the scanner listed after it.
// The status line says the open was given up until the device connects.
TEST_F(StuckFirstOpenTest, AnOpenGivenUpLetsTheNextScannerConnectFirst)
{
    plug(simConfig(sim::Family::tm40, 0x11));
    sim::ScannerSimulator second(simConfig(sim::Family::tm40, 0x12));
    bus.plug("ttyACM1", "1998", "TM40SIM2", second.plugIn());
    auto clock = std::make_shared<SimulatedClock>();
    Dependencies deps = dependencies(std::chrono::milliseconds(1000));
    deps.timing.usbOpenRetryDelay = ViewModelTiming{}.usbOpenRetryDelay;
    deps.clock = clock;
    QuorvelViewModel vm(deps);
    const std::string first = (bus.devices / "ttyACM0").string();
    const std::string next = (bus.devices / "ttyACM1").string();
    const auto connectedPath = [&](int slot) -> std::optional<std::string> {
        const ScannerSession* session = vm.session(slot);
        return session && session->isUsbConnected ? session->usbPath : std::nullopt;
    };

    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));  // given up
    hold.release();
    ASSERT_TRUE(spinUntil([&] { return !Access::isUsbOpenOut(vm, first); }));  // and come back
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));
    EXPECT_EQ(connectedPath(0), next);
    EXPECT_EQ(opensAnnounced(), 2);
    EXPECT_TRUE(vm.latestConsoleWarning().endsWith(QStringLiteral("[Connect] Failed to open ") +
                                                   QString::fromStdString(first) +
                                                   QStringLiteral(": no answer within 1000 ms.")))
        << vm.latestConsoleWarning().toStdString();
    EXPECT_TRUE(vm.unopenedUsbScanners().empty());  // nothing told why, only that it did not answer

    clock->advance(ViewModelTiming{}.usbOpenRetryDelay);
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return !vm.isConnectInProgress(); }));
    EXPECT_EQ(connectedPath(1), first);
    EXPECT_TRUE(vm.latestConsoleWarning().isEmpty()) << vm.latestConsoleWarning().toStdString();
    closeAndSettle(vm);
    releaseAndSettle();
}

TEST_F(StuckFirstOpenTest, QuittingLeavesTheStuckOpenBehind)
{
    plug(simConfig(sim::Family::tm40, 0x11));
    auto vm = std::make_unique<QuorvelViewModel>(dependencies(std::chrono::milliseconds(50)));
    vm->start();
    ASSERT_TRUE(spinUntil([&] { return console->containsPrefix(QStringLiteral("[Connect] Failed to open ")); }));
    {
        HoldWatchdog watchdog(hold, std::chrono::seconds(10));
        await(vm->shutdown());
        vm.reset();
        EXPECT_FALSE(watchdog.stop()) << "the quit waited for the open that never returned";
    }
    releaseAndSettle();
}

// Air density typed while the scanner's first open runs reaches its pipeline: the
// velocity it computes follows the new density, as the log's header states it.
TEST_F(StuckFirstOpenTest, SettingsTypedWhileTheOpenRunsReachTheScanner)
{
    // The pressures of a known interior point of the reference calibration.
    auto config = simConfig(sim::Family::tm40, 0x11);
    config.flow.kind = sim::FlowModel::Kind::constant;
    const std::array<std::uint32_t, 8> bits = {0x47C5E282, 0x47C5E237, 0x47C5E680, 0x47C5E391,
                                               0x47C5E346, 0xC0600000, 0x7149F2CA, 0x7FC00000};
    for (std::size_t i = 0; i < 8; ++i)
        std::memcpy(&config.flow.constant[i], &bits[i], sizeof(float));
    plug(config);
    struct OneFile : FilePicker {
        QCoro::Task<std::optional<QString>> chooseFile(QString, QStringList, QString) override
        {
            co_return QString::fromStdString(
                (fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv").string());
        }
    };
    Dependencies deps = dependencies(std::chrono::seconds(30));
    deps.filePicker = std::make_shared<OneFile>();
    QuorvelViewModel vm(deps);
    ASSERT_TRUE(await(vm.importCalibrationCSV()));
    ASSERT_EQ(vm.calibrationDefinitions().size(), 1u);
    const CalibrationDefinition definition = vm.calibrationDefinitions()[0];

    scanOnce(vm);
    ASSERT_TRUE(vm.isConnectInProgress());  // held in its open
    vm.applyAirDensity(QStringLiteral("2.45"));
    hold.release();
    ASSERT_TRUE(spinUntil([&] { return vm.isUsbConnected() && vm.latestDeviceInfo(); }));
    vm.startUsbStream();
    vm.setSelectedCalibrationID(QString::fromStdString(definition.fileHash));

    CalibrationRepository repository(world.dir.path() / "calibrations");
    repository.reload();
    CalibrationEngine engine;
    engine.airDensityKgPerM3 = 2.45;
    const CalibrationResult expected =
        engine.compute(config.flow.constant, repository.volume(definition), definition.csvPortMapping);
    ASSERT_TRUE(expected.isValid && expected.velocityMetersPerSecond) << expected.statusText;
    EXPECT_TRUE(spinUntil(
        [&] {
            vm.flushAcquisitionUpdates();  // the user-interface timer's work (the model is not started)
            const auto& velocity = vm.currentCalibrationResult().velocityMetersPerSecond;
            return velocity && std::abs(*velocity - *expected.velocityMetersPerSecond) < 1e-6;
        },
        10000))
        << vm.currentCalibrationResult().statusText;
    closeAndSettle(vm);
    releaseAndSettle();
}

TEST(ConnectionsTest, TheTcpButtonRefusesWhatItCannotConnect)
{
    TestWorld world;
    QuorvelViewModel vm(offlineDependencies(world));
    vm.toggleTcpConnection();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TCP] No selected scanner session.")));

    vm.addManualTcpScanner();
    struct Case {
        const char* address;
        const char* port;
        const char* line;
    };
    const Case cases[] = {
        {"  ", "50000", "[TCP][S1] IP address is required."},
        {"127.0.0.1", "abc", "[TCP][S1] Port must be a whole number from 1 to 65535."},
        {"127.0.0.1", "", "[TCP][S1] Port must be a whole number from 1 to 65535."},
        {"127.0.0.1", "0", "[TCP][S1] Port must be a whole number from 1 to 65535."},
        {"127.0.0.1", "70000", "[TCP][S1] Port must be a whole number from 1 to 65535."},
        {"127.0.0.1", "-5", "[TCP][S1] Port must be a whole number from 1 to 65535."},
        {"127.0.0.1", "+80", "[TCP][S1] Port must be a whole number from 1 to 65535."},
        {"127.0.0.1", "80.5", "[TCP][S1] Port must be a whole number from 1 to 65535."},
        {"127.0.0.1", "000080000", "[TCP][S1] Port must be a whole number from 1 to 65535."},
    };
    for (const Case& c : cases) {
        vm.setTcpIpAddress(QString::fromLatin1(c.address));
        vm.setTcpPort(QString::fromLatin1(c.port));
        const auto before = world.console->count(QString::fromLatin1(c.line));
        vm.toggleTcpConnection();
        EXPECT_EQ(world.console->count(QString::fromLatin1(c.line)), before + 1) << c.port;
        EXPECT_FALSE(vm.session(0)->isTcpConnectInProgress) << c.port;
        EXPECT_EQ(vm.tcpPort(), QString::fromLatin1(c.port)) << "what was typed stays";
    }
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[TCP][S1] Connecting to ")));

    // A TM-50 has no TCP.
    sim::ScannerSimulator tm50(simConfig(sim::Family::tm50, 0x22));
    SerialScannerDevice device;
    device.calloutPath = tm50.plugIn();
    device.family = ScannerFamily::tm50;
    Access::connectUsbDevice(vm, device);
    ASSERT_TRUE(spinUntil([&] { return vm.session(1) && vm.session(1)->isUsbConnected; }));
    vm.setSelectedScannerSlotID(1);
    vm.toggleTcpConnection();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TCP][S2] TM-50 does not support TCP.")));
    closeAndSettle(vm);
}

TEST(ConnectionsTest, TcpConnectsByTheButtonAndAPeerThatClosesClearsItsFlags)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40, 0x11));
    const std::uint16_t port = scanner.listenTcp();
    QuorvelViewModel vm(offlineDependencies(world));
    vm.addManualTcpScanner();
    vm.setTcpIpAddress(QStringLiteral(" 127.0.0.1 "));
    vm.setTcpPort(QStringLiteral(" %1 ").arg(port));
    vm.toggleTcpConnection();
    vm.toggleTcpConnection();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TCP][S1] Connection attempt already in progress.")));
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected() && vm.latestDeviceInfo(); }));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TCP][S1] Connecting to 127.0.0.1:%1...").arg(port)));
    EXPECT_EQ(vm.session(0)->tcpIpAddress, "127.0.0.1");

    // The peer closes: flags cleared, the manual scanner stays, ready to connect again.
    scanner.closeTcpClient(false);
    ASSERT_TRUE(spinUntil([&] { return !vm.isTcpConnected(); }));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TCP][S1] Disconnected: ")));
    ASSERT_NE(vm.session(0), nullptr);
    EXPECT_FALSE(vm.session(0)->tcpConnectionDesired);
    EXPECT_EQ(vm.commandRoute(), CommandRoute::usb);

    // Connected again, then the button disconnects: no report line, the session stays.
    vm.toggleTcpConnection();
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    vm.toggleTcpConnection();
    ASSERT_TRUE(spinUntil([&] { return !vm.isTcpConnected() && !vm.session(0)->isTcpDisconnectInProgress; }));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TCP][S1] Disconnected.")));
    EXPECT_EQ(vm.sessionCount(), 1);

    // "Remove" takes a manual scanner away, connected or not, with its line.
    vm.removeSelectedManualScanner();
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 0; }));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Connect][S1] Disconnected.")));
    vm.removeSelectedManualScanner();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[UI] No selected scanner to remove.")));
    closeAndSettle(vm);
}

TEST(ConnectionsTest, ADiscoveredScannerLeftWithOnlyTcpIsRemovedWhenTheTcpPeerCloses)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40, 0x11));
    const std::uint16_t port = scanner.listenTcp();
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1998", "TM40SIM", scanner.plugIn());
    Dependencies deps = manualScanDependencies(world, bus);
    deps.timing.usbReconnectWindow = 50ms;
    QuorvelViewModel vm(deps);
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceInfo().has_value(); }));
    vm.removeSelectedManualScanner();
    EXPECT_TRUE(world.console->contains(QStringLiteral("[UI][S1] Selected scanner is not manual.")));

    vm.setTcpIpAddress(QStringLiteral("127.0.0.1"));
    vm.setTcpPort(QString::number(port));
    vm.toggleTcpConnection();
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    scanner.unplug();
    bus.unplug("ttyACM0");
    ASSERT_TRUE(spinUntil([&] { return !vm.isUsbConnected(); }));
    ASSERT_TRUE(spinUntil([&] {
        scanOnce(vm);
        return !vm.session(0)->pendingUSBReconnectUntil;
    }));
    EXPECT_EQ(vm.sessionCount(), 1);  // TCP keeps it, without a window
    EXPECT_EQ(vm.commandRoute(), CommandRoute::tcp);

    scanner.closeTcpClient(true);
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 0; }));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TCP][S1] Disconnected: ")));
    closeAndSettle(vm);
}

TEST(ConnectionsTest, AConnectThatTimesOutIsRetriedOnceAndOnlyOnce)
{
    TestWorld world;
    BlackHoleListener blackHole;
    Dependencies deps = offlineDependencies(world);
    deps.timing.tcpConnectTimeout = 150ms;
    deps.timing.tcpConnectRetryDelay = 20ms;
    QuorvelViewModel vm(deps);
    vm.addManualTcpScanner();
    vm.setTcpIpAddress(QStringLiteral("127.0.0.1"));
    vm.setTcpPort(QString::number(blackHole.port()));
    vm.toggleTcpConnection();

    const QString connecting = QStringLiteral("[TCP][S1] Connecting to 127.0.0.1:%1...").arg(blackHole.port());
    ASSERT_TRUE(spinUntil([&] { return world.console->containsPrefix(QStringLiteral("[TCP][S1] Connect failed: ")); }));
    EXPECT_EQ(world.console->count(connecting), 2);
    EXPECT_EQ(world.console->count(QStringLiteral("[TCP][S1] Connect timed out. Retrying once...")), 1);
    EXPECT_FALSE(vm.session(0)->isTcpConnectInProgress);
    EXPECT_FALSE(vm.session(0)->tcpConnectionDesired);
    spinUntil([] { return false; }, 300);  // no third attempt comes
    EXPECT_EQ(world.console->count(connecting), 2);
    closeAndSettle(vm);
}

TEST(ConnectionsTest, AReportOfAnEarlierTcpLinkNeverTouchesTheCurrentOne)
{
    TestWorld world;
    sim::ScannerSimulator scanner(simConfig(sim::Family::tm40, 0x11));
    const std::uint16_t port = scanner.listenTcp();
    QuorvelViewModel vm(offlineDependencies(world));
    vm.addManualTcpScanner();
    vm.connectTcp(0, "127.0.0.1", port, 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    // The requests sent on connect have reached the simulator, so none of them is counted
    // below for the next link's.
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().commands.size() >= 2; }));
    const std::uint64_t current = vm.session(0)->tcpConnectionGeneration;

    Access::reportTcpDisconnect(vm, 0, QStringLiteral("Connection reset"), current - 1);
    EXPECT_TRUE(vm.isTcpConnected());
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[TCP][S1] Disconnected: ")));

    // An ignore flag left over from an earlier link swallows nothing of the next one.
    await(Access::disconnectTcp(vm, 0, {}, false));
    ASSERT_TRUE(spinUntil([&] { return !vm.session(0)->ignoreNextTcpDisconnectEvent; }));  // its report came
    Access::session(vm, 0)->ignoreNextTcpDisconnectEvent = true;
    const auto commandsBefore = scanner.snapshot().commands.size();
    vm.connectTcp(0, "127.0.0.1", port, 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    // The simulator has taken the new link once it read the requests sent on connect; a
    // close before that would end the old link (or none) instead.
    ASSERT_TRUE(spinUntil([&] { return scanner.snapshot().commands.size() >= commandsBefore + 2; }));
    scanner.closeTcpClient(false);
    ASSERT_TRUE(spinUntil([&] { return !vm.isTcpConnected(); }));
    EXPECT_TRUE(world.console->containsPrefix(QStringLiteral("[TCP][S1] Disconnected: ")));
    closeAndSettle(vm);
}

TEST(ConnectionsTest, APeerWithAnotherCanonicalIdIsDisconnectedAndNoneOfItsFramesAreKept)
{
    TestWorld world;
    sim::ScannerSimulator known(simConfig(sim::Family::tm40, 0x11));
    sim::ScannerSimulator other(simConfig(sim::Family::tm40, 0x44));
    const std::uint16_t knownPort = known.listenTcp();
    const std::uint16_t otherPort = other.listenTcp();
    QuorvelViewModel vm(offlineDependencies(world));
    vm.addManualTcpScanner();
    vm.connectTcp(0, "127.0.0.1", knownPort, 1);
    ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceInfo().has_value(); }));
    const auto knownID = vm.session(0)->identity.canonicalID;
    ASSERT_TRUE(knownID);
    await(Access::disconnectTcp(vm, 0, {}, false));

    // The other scanner streams from the moment the link is up.
    other.startStreaming(sim::Route::tcp);
    vm.connectTcp(0, "127.0.0.1", otherPort, 1);
    ASSERT_TRUE(
        spinUntil([&] { return world.console->containsPrefix(QStringLiteral("[TCP][S1] Peer reports device ID ")); }));
    const QString line = world.console->messages().filter(QStringLiteral("Peer reports device ID")).front();
    EXPECT_TRUE(line.endsWith(QStringLiteral(", but this scanner is ") + QString::fromStdString(*knownID) +
                              QStringLiteral("; disconnecting.")))
        << line.toStdString();
    ASSERT_TRUE(spinUntil([&] { return !vm.session(0)->isTcpConnected && !vm.session(0)->isTcpDisconnectInProgress; }));
    EXPECT_EQ(vm.session(0)->identity.canonicalID, knownID);
    EXPECT_EQ(vm.session(0)->latestDeviceInfo->canonicalID, knownID);
    spinUntil([] { return false; }, 100);
    vm.flushAcquisitionUpdates();
    EXPECT_FALSE(vm.gridSlotPressures()[0][0].has_value());
    EXPECT_GT(other.snapshot().framesProduced, 0u);
    EXPECT_EQ(vm.sessionCount(), 1);  // a manual scanner stays
    closeAndSettle(vm);
}

// Finishes when the test says so.
QCoro::Task<> heldOperation(const bool& release)
{
    while (!release)
        co_await QCoro::sleepFor(5ms);
}

TEST(FirmwareOperationTest, OneOperationAtATimeAndNoneDuringLogging)
{
    TestWorld world;
    QuorvelViewModel vm(offlineDependencies(world));
    bool release = false;
    ASSERT_TRUE(vm.beginFirmwareOperation([&release] { return heldOperation(release); }));
    EXPECT_TRUE(vm.isFirmwareUpdateInProgress());
    bool secondRan = false;
    EXPECT_FALSE(vm.beginFirmwareOperation([&secondRan]() -> QCoro::Task<> {
        secondRan = true;
        co_return;
    }));
    release = true;
    ASSERT_TRUE(spinUntil([&] { return !vm.isFirmwareUpdateInProgress(); }));
    EXPECT_FALSE(secondRan);

    // An operation that never waits ends at once and leaves the slot free.
    int ran = 0;
    const auto immediate = [&ran]() -> QCoro::Task<> {
        ++ran;
        co_return;
    };
    ASSERT_TRUE(vm.beginFirmwareOperation(immediate));
    EXPECT_FALSE(vm.isFirmwareUpdateInProgress());
    ASSERT_TRUE(vm.beginFirmwareOperation(immediate));
    EXPECT_EQ(ran, 2);

    for (const auto& set : {&Access::setLogging, &Access::setTransition}) {
        set(vm, true);
        EXPECT_FALSE(vm.beginFirmwareOperation(immediate));
        EXPECT_FALSE(vm.isFirmwareUpdateInProgress());
        set(vm, false);
    }
    EXPECT_EQ(ran, 2);
}

TEST(FirmwareOperationTest, UpdateModeIsEnteredOverUsbAndRefusedWithoutIt)
{
    TestWorld world;
    sim::ScannerSimulator tm50(simConfig(sim::Family::tm50, 0x22));
    sim::ScannerSimulator tm40(simConfig(sim::Family::tm40, 0x11));
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1999", "TM50SIM", tm50.plugIn());
    bus.plug("ttyACM1", "1998", "TM40SIM", tm40.plugIn());
    QuorvelViewModel vm(manualScanDependencies(world, bus));
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 1 && !vm.isConnectInProgress(); }));
    scanOnce(vm);
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 2 && !vm.isConnectInProgress(); }));
    vm.addManualTcpScanner();

    EXPECT_FALSE(await(vm.enterUpdateMode(5)));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TX][S6] Cannot send ENTER_DFU: USB not connected.")));
    EXPECT_FALSE(await(vm.enterUpdateMode(2)));  // manual, TCP only
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TX][S3] Cannot send ENTER_DFU: USB not connected.")));
    Access::setLogging(vm, true);
    EXPECT_FALSE(await(vm.enterUpdateMode(0)));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[TX][S1] Cannot enter update mode while logging is active.")));
    Access::setLogging(vm, false);
    EXPECT_FALSE(tm50.snapshot().enteredDfu);

    tm50.startStreaming(sim::Route::usb);
    ASSERT_TRUE(spinUntil([&] {
        vm.flushAcquisitionUpdates();
        return vm.session(0)->isUsbStreaming;
    }));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(await(vm.enterUpdateMode(0)));
    EXPECT_GE(clock.elapsed(), 55);  // the two waits (30 ms each, on a coarse timer)
    EXPECT_FALSE(vm.session(0)->isStreaming());
    const QStringList lines = world.console->messages();
    const auto at = [&](const QString& prefix) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(prefix)) return i;
        return qsizetype(-1);
    };
    const auto stop = at(QStringLiteral("[TX][S1][USB] STOP_STREAM (DFU entry): "));
    const auto enter = at(QStringLiteral("[TX][S1][USB] ENTER_DFU: "));
    ASSERT_GE(stop, 0);
    EXPECT_GT(enter, stop);
    ASSERT_TRUE(spinUntil([&] { return tm50.snapshot().enteredDfu; }));
    EXPECT_FALSE(tm50.snapshot().streamRoute);

    EXPECT_TRUE(await(vm.enterUpdateMode(1)));  // a TM-40 gets ENTER_DFU alone
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[TX][S2][USB] STOP_STREAM (DFU entry)")));
    ASSERT_TRUE(spinUntil([&] { return tm40.snapshot().enteredDfu; }));
    closeAndSettle(vm);
}

TEST(ConnectedScannerRowsTest, RowsShowTheScannerAndAKeyThatFollowsItsIdentity)
{
    TestWorld world;
    sim::ScannerSimulator usb(simConfig(sim::Family::tm40, 0x11));
    sim::ScannerSimulator tcp(simConfig(sim::Family::tm40, 0x55));
    FakeUsbBus bus(world.dir.path());
    bus.plug("ttyACM0", "1998", "tm40sim", usb.plugIn());
    Dependencies deps = manualScanDependencies(world, bus);
    QuorvelViewModel vm(deps);
    vm.addManualTcpScanner();  // slot 0
    scanOnce(vm);              // the USB scanner: slot 1
    ASSERT_TRUE(spinUntil([&] { return vm.sessionCount() == 2 && !vm.isConnectInProgress(); }));
    const QString path = devicePath(bus, "ttyACM0");

    auto rows = vm.connectedScannerItems();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].displayName, "S1 | TM-40 | SN: ? | TCP Manual");
    EXPECT_EQ(rows[0].stableIdentityKey, std::nullopt);
    EXPECT_EQ(rows[0].usbIdentityKey, std::nullopt);
    EXPECT_FALSE(rows[0].firmwareVersion);
    ASSERT_TRUE(spinUntil([&] { return vm.session(1)->latestDeviceInfo.has_value(); }));
    rows = vm.connectedScannerItems();
    const DeviceInfoSummary& info = *vm.session(1)->latestDeviceInfo;
    EXPECT_EQ(rows[1].displayName, "S2 | TM-40 | SN: " + info.serialNumber + " | " + path.toStdString());
    EXPECT_EQ(rows[1].stableIdentityKey, "tm40:uid:" + *info.canonicalID);
    // The USB form stays beside the device form, for whoever knew the scanner before.
    EXPECT_EQ(rows[1].usbIdentityKey, std::optional<std::string>("tm40:usb:TM40SIM"));
    EXPECT_EQ(rows[1].firmwareVersion, std::optional<std::string>("1.12"));
    EXPECT_TRUE(rows[1].isUsbConnected);
    EXPECT_TRUE(rows[1].supportsFirmwareUpdate);

    vm.connectTcp(0, "127.0.0.1", tcp.listenTcp(), 1);
    ASSERT_TRUE(spinUntil([&] { return vm.session(0)->latestDeviceInfo.has_value(); }));
    rows = vm.connectedScannerItems();
    EXPECT_EQ(rows[0].displayName,
              "S1 | TM-40 | SN: " + vm.session(0)->latestDeviceInfo->serialNumber + " | TCP Manual");
    EXPECT_EQ(rows[0].stableIdentityKey, "tm40:uid:" + *vm.session(0)->latestDeviceInfo->canonicalID);
    EXPECT_FALSE(rows[0].isUsbConnected);

    // Without device information: the USB serial number, upper-cased in the key.
    ScannerSession& discovered = *Access::session(vm, 1);
    const auto info1 = discovered.latestDeviceInfo;
    const auto id1 = discovered.identity.canonicalID;
    discovered.latestDeviceInfo.reset();
    discovered.identity.canonicalID.reset();
    Access::rebuildConnectedScannerItems(vm);
    EXPECT_EQ(vm.connectedScannerItems()[1].displayName, "S2 | TM-40 | SN: tm40sim | " + path.toStdString());
    EXPECT_EQ(vm.connectedScannerItems()[1].stableIdentityKey, std::optional<std::string>("tm40:usb:TM40SIM"));
    EXPECT_EQ(vm.connectedScannerItems()[1].usbIdentityKey, vm.connectedScannerItems()[1].stableIdentityKey);
    discovered.latestDeviceInfo = info1;
    discovered.identity.canonicalID = id1;

    ConnectedScannerItem reconnected = rows[1];
    ++reconnected.usbConnectionGeneration;
    EXPECT_NE(reconnected, rows[1]);
    closeAndSettle(vm);
}

}  // namespace
}  // namespace quorvel
