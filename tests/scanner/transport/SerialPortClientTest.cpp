#include "scanner/transport/SerialPortClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TransportTestSupport.h"

using namespace std::chrono_literals;

namespace quorvel {
namespace {

using testing::EventLog;
using testing::PtyPair;
using testing::readExactly;
using testing::spinUntil;

struct SerialFixture : ::testing::Test {
    PtyPair pty;
    std::unique_ptr<SerialPortClient> client = std::make_unique<SerialPortClient>();
    EventLog log;
    std::mutex receivedMutex;
    std::vector<std::uint8_t> received;
    std::atomic<std::size_t> largestChunk{0};

    // The callbacks write into the fixture: the client goes first.
    void TearDown() override { client.reset(); }

    void SetUp() override
    {
        client->setOnBytesReceived([this](const std::vector<std::uint8_t>& bytes) {
            std::lock_guard lock(receivedMutex);
            received.insert(received.end(), bytes.begin(), bytes.end());
            if (bytes.size() > largestChunk) largestChunk = bytes.size();
        });
        client->setOnDisconnected([this](const std::string& reason) { log.add("disconnected: " + reason); });
        client->setOnError([this](const std::string& message) { log.add("error: " + message); });
    }
    std::size_t receivedSize()
    {
        std::lock_guard lock(receivedMutex);
        return received.size();
    }
};

TEST_F(SerialFixture, BytesFlowBothWaysUnchangedInRawMode)
{
    client->open(pty.slavePath, 115200, false);
    ASSERT_TRUE(client->isOpen());
    // Bytes a cooked terminal would eat or change: XON/XOFF, CR/LF, interrupt, EOF, 0xFF.
    const std::vector<std::uint8_t> awkward{0x11, 0x13, 0x0D, 0x0A, 0x03, 0x04, 0x1A, 0x7F, 0xFF, 0x00};
    pty.writeMaster(awkward);
    ASSERT_TRUE(spinUntil([&] { return receivedSize() == awkward.size(); }));
    {
        std::lock_guard lock(receivedMutex);
        EXPECT_EQ(received, awkward);
    }
    client->write(awkward);
    EXPECT_EQ(readExactly(pty.master, awkward.size()), awkward);
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(SerialFixture, ReadsInChunksOfAtMost4096Bytes)
{
    client->open(pty.slavePath, 115200, false);
    std::vector<std::uint8_t> data(20000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    std::thread writer([&] { pty.writeMaster(data); });
    ASSERT_TRUE(spinUntil([&] { return receivedSize() == data.size(); }));
    writer.join();
    std::lock_guard lock(receivedMutex);
    EXPECT_EQ(received, data);
    EXPECT_LE(largestChunk.load(), 4096u);
}

// A device streams frames while the line is read once per period: every byte arrives,
// in order, several frames share a read, and the unplug after them is still reported,
// with nothing more written or asked for to bring it.
TEST_F(SerialFixture, AStreamReadInBatchesArrivesWholeInOrderAndItsUnplugIsStillReported)
{
    client->open(pty.slavePath, 115200, false);
    std::atomic<int> deliveries{0};
    client->setOnBytesReceived([this, &deliveries](const std::vector<std::uint8_t>& bytes) {
        std::lock_guard lock(receivedMutex);
        received.insert(received.end(), bytes.begin(), bytes.end());
        ++deliveries;
    });
    constexpr int frames = 100;
    constexpr std::size_t frameSize = 37;
    std::vector<std::uint8_t> sent;
    for (int frame = 0; frame < frames; ++frame)
        for (std::size_t i = 0; i < frameSize; ++i)
            sent.push_back(static_cast<std::uint8_t>(frame * 7 + static_cast<int>(i)));
    for (int frame = 0; frame < frames; ++frame) {
        pty.writeMaster(
            std::vector<std::uint8_t>(sent.begin() + frame * frameSize, sent.begin() + (frame + 1) * frameSize));
        std::this_thread::sleep_for(1ms);  // the device's frame pace
    }
    // Closing the master drops what the line has not handed over yet: unplug only after.
    ASSERT_TRUE(spinUntil([&] { return receivedSize() == sent.size(); }));
    pty.closeMaster();
    ASSERT_TRUE(spinUntil([&] { return log.size() >= 1; }));
    EXPECT_EQ(log.events(), (std::vector<std::string>{"disconnected: device closed stream"}));
    std::lock_guard lock(receivedMutex);
    EXPECT_EQ(received, sent);
    EXPECT_LT(deliveries.load(), frames);
}

TEST_F(SerialFixture, UnplugReportsDeviceClosedStreamOnceAndNoError)
{
    const int before = testing::openDescriptorCount();
    client->open(pty.slavePath, 115200, false);
    pty.closeMaster();
    ASSERT_TRUE(spinUntil([&] { return log.size() >= 1; }));
    client->ioQueue().runSync([] {});  // anything else would have been reported by now
    EXPECT_EQ(log.events(), (std::vector<std::string>{"disconnected: device closed stream"}));
    EXPECT_FALSE(client->isOpen());
    // A later disconnect of the closed client says nothing more.
    client->disconnect(std::nullopt, true);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(testing::openDescriptorCount(), before - 1);  // the master is gone too
}

TEST_F(SerialFixture, SecondOpenKeepsTheFirstDescriptor)
{
    client->open(pty.slavePath, 115200, false);
    const int before = testing::openDescriptorCount();
    client->open("/nonexistent/path", 9600, true);  // no error, no change
    EXPECT_EQ(testing::openDescriptorCount(), before);
    // Still the first port, both ways.
    pty.writeMaster({7, 8, 9});
    ASSERT_TRUE(spinUntil([&] { return receivedSize() == 3; }));
    client->write({4, 5});
    EXPECT_EQ(readExactly(pty.master, 2), (std::vector<std::uint8_t>{4, 5}));
}

TEST_F(SerialFixture, CloseIsSilentAndReopenWorks)
{
    const int before = testing::openDescriptorCount();
    client->open(pty.slavePath, 115200, false);
    client->close();
    EXPECT_FALSE(client->isOpen());
    EXPECT_EQ(testing::openDescriptorCount(), before);
    client->open(pty.slavePath, 115200, false);
    pty.writeMaster({1, 2, 3});
    ASSERT_TRUE(spinUntil([&] { return receivedSize() == 3; }));
    client->close();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST_F(SerialFixture, OpenFailuresGiveTheExactTextAndLeaveNothingOpen)
{
    const int before = testing::openDescriptorCount();
    struct Case {
        std::string path;
        unsigned baud;
        bool dtr;
        std::string operation;
        std::string text;
    };
    const std::vector<Case> cases{
        {"/nonexistent/ttyACM9", 115200, false, "open(/nonexistent/ttyACM9)",
         "open(/nonexistent/ttyACM9) failed: No such file or directory"},
        // A pty has no modem lines: raising DTR is refused for real.
        {pty.slavePath, 115200, true, "ioctl(TIOCSDTR)", "ioctl(TIOCSDTR) failed: Inappropriate ioctl for device"},
        {pty.slavePath, 12345, false, "cfsetispeed", "cfsetispeed failed: Invalid argument"},
        // Not a terminal at all.
        {"/dev/null", 115200, false, "tcgetattr", "tcgetattr failed: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            client->open(c.path, c.baud, c.dtr);
            ADD_FAILURE() << "open did not fail";
        } catch (const SerialPortError& error) {
            EXPECT_EQ(error.kind(), SerialPortError::Kind::systemError);
            EXPECT_EQ(error.operation(), c.operation);
            EXPECT_EQ(error.errorDescription(), c.text);
        }
        EXPECT_FALSE(client->isOpen());
        EXPECT_EQ(testing::openDescriptorCount(), before);
    }
    EXPECT_EQ(log.size(), 0u);
}

// What a plain open(2) of the path by an ordinary user meets: 0, or its errno. Root
// passes a terminal's exclusive mode, so as root the open is made by a child that first
// becomes nobody.
int plainOpenError(const std::string& path)
{
    const auto attempt = [&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    };
    if (::geteuid() != 0) return attempt();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        ::_exit(attempt());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SerialFixture, PortHeldByOneClientIsBusyForOthersUntilClosed)
{
    ASSERT_EQ(::chmod(pty.slavePath.c_str(), 0666), 0);  // open to the unprivileged opener below
    ASSERT_EQ(plainOpenError(pty.slavePath), 0);
    client->open(pty.slavePath, 115200, false);

    // Another instance of this program: the lock stops it, whoever it runs as.
    SerialPortClient second;
    const int before = testing::openDescriptorCount();
    try {
        second.open(pty.slavePath, 115200, false);
        ADD_FAILURE() << "the second open did not fail";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.kind(), SerialPortError::Kind::portBusy);
        EXPECT_EQ(error.errorDescription(), pty.slavePath + " is in use by another program.");
    }
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(testing::openDescriptorCount(), before);
    // Any other program of an ordinary user: the terminal's exclusive mode stops it.
    EXPECT_EQ(plainOpenError(pty.slavePath), EBUSY);

    // Closing gives both up, also on a terminal that stays allocated.
    client->close();
    EXPECT_EQ(plainOpenError(pty.slavePath), 0);
    second.open(pty.slavePath, 115200, false);
    EXPECT_TRUE(second.isOpen());
}

TEST_F(SerialFixture, WriteOnClosedClientIsNotConnected)
{
    try {
        client->write({1, 2, 3});
        FAIL();
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.kind(), SerialPortError::Kind::notConnected);
        EXPECT_STREQ(error.what(), "Serial port is not connected.");
    }
}

TEST(SerialPortError, Texts)
{
    EXPECT_STREQ(SerialPortError::partialWrite(6, 4).what(), "Serial write was partial (expected 6, wrote 4).");
    EXPECT_STREQ(SerialPortError::systemError("write", EIO).what(), "write failed: Input/output error");
    // A number the system has no message for.
    EXPECT_STREQ(SerialPortError::systemError("tcsetattr", 4321).what(), "tcsetattr failed: errno 4321");
}

TEST(SerialPortClientWrite, ShortWriteIsFinishedWhileTheLineDrains)
{
    PtyPair pty;
    // The write that finishes has a limit that only guards a hang: the other end's reads
    // may come slowly on a busy machine.
    SerialPortClient client(SerialPortClient::Options{testing::waitLimit});
    client.open(pty.slavePath, 115200, false);
    // Far more than the pty holds: the first write is short, the rest follows as the
    // other end reads.
    std::vector<std::uint8_t> data(1 << 20, 0x5A);
    std::atomic<std::size_t> got{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::uint8_t buffer[65536];
        while (!stop && got < data.size()) {
            pollfd wait{pty.master, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
    });
    EXPECT_NO_THROW(client.write(data));
    ASSERT_TRUE(spinUntil([&] { return got == data.size(); }));
    stop = true;
    reader.join();
}

TEST(SerialPortClientWrite, ShortWriteThatCannotFinishReportsPartialWrite)
{
    PtyPair pty;
    SerialPortClient client(SerialPortClient::Options{std::chrono::milliseconds(20)});
    client.open(pty.slavePath, 115200, false);
    std::vector<std::uint8_t> data(1 << 20, 0x5A);  // nobody reads the other end
    try {
        client.write(data);
        FAIL();
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.kind(), SerialPortError::Kind::partialWrite);
        EXPECT_EQ(error.expected(), data.size());
        EXPECT_GT(error.actual(), 0u);
        EXPECT_LT(error.actual(), data.size());
    }
    EXPECT_TRUE(client.isOpen());  // a write failure leaves the port open
}

TEST_F(SerialFixture, DrainReturnsAtOnceWhenClosedAndSleepsWhenOpen)
{
    // A drain that slept would take twice the time the check allows, however busy the machine.
    auto start = std::chrono::steady_clock::now();
    client->drain(2 * testing::waitLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::waitLimit);
    client->open(pty.slavePath, 115200, false);
    start = std::chrono::steady_clock::now();
    client->drain(30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// The stop frame before a close: written whole, then the line is given until the limit
// to send it, and only a line that drained gets the settle time. What the line still
// holds is stood in for, since a pseudo-terminal never holds output back.
TEST(SerialPortClientWriteAndDrain, WaitsForTheLineUpToItsLimitThenSettles)
{
    struct Case {
        std::string name;
        std::vector<int> pending;  // what the line reports on each look; the last repeats; none: TIOCOUTQ
        bool drained;
    };
    const std::vector<Case> cases{
        {"the terminal's own queue", {}, true},
        {"drains after a few looks", {40, 12, 3, 0}, true},
        {"cannot say: counts as drained", {-1}, true},
        {"a device that stopped reading", {6}, false},
    };
    const std::vector<std::uint8_t> frame{0x10, 0x00, 0x04, 0x00, 0xA3, 0x53};
    // The line that drains must do so whatever the clock says, so its limit only guards a
    // hang: a few looks a couple of milliseconds apart can take longer than a short limit
    // on a busy machine. The line that never drains is given a short one, which it waits.
    constexpr auto shortLimit = 60ms;
    constexpr auto settle = 40ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        SerialPortClient::Options options;
        auto looks = std::make_shared<std::atomic<std::size_t>>(0);
        if (!c.pending.empty()) {
            options.pendingOutput = [pending = c.pending, looks](int) {
                return pending[std::min(looks->fetch_add(1), pending.size() - 1)];
            };
        }
        SerialPortClient client(options);
        client.open(pty.slavePath, 115200, false);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.writeAndDrain(frame, c.drained ? testing::waitLimit : shortLimit, settle), c.drained);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.drained ? settle : shortLimit);
        if (!c.pending.empty() && c.drained) {
            EXPECT_EQ(looks->load(), c.pending.size());
        }
        EXPECT_EQ(readExactly(pty.master, frame.size()), frame);
    }

    // A closed port refuses at once: one that waited its limit or settled would take twice
    // the time the check allows.
    SerialPortClient closed;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(closed.writeAndDrain(frame, 2 * testing::waitLimit, 2 * testing::waitLimit), SerialPortError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::waitLimit);
}

TEST_F(SerialFixture, DestroyingTheClientFromItsOwnCallbackDoesNotDeadlock)
{
    const int before = testing::openDescriptorCount();
    std::promise<void> done;
    client->setOnBytesReceived([&](const std::vector<std::uint8_t>&) {
        client.reset();
        done.set_value();
    });
    client->open(pty.slavePath, 115200, false);
    pty.writeMaster({0x42});
    ASSERT_EQ(done.get_future().wait_for(testing::waitLimit), std::future_status::ready);
    // The port and the I/O thread's wake-up descriptor are closed by the destruction.
    ASSERT_TRUE(spinUntil([&] { return testing::openDescriptorCount() == before - 1; }));
}

TEST_F(SerialFixture, DestroyingTheClientFromItsDisconnectReportIsSafe)
{
    const int before = testing::openDescriptorCount();
    std::promise<std::string> reason;
    client->setOnDisconnected([&](const std::string& text) {
        client.reset();
        reason.set_value(text);
    });
    client->open(pty.slavePath, 115200, false);
    pty.closeMaster();
    auto future = reason.get_future();
    ASSERT_EQ(future.wait_for(testing::waitLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), "device closed stream");
    // The port, the master and the I/O thread's wake-up descriptor are all gone.
    ASSERT_TRUE(spinUntil([&] { return testing::openDescriptorCount() == before - 2; }));
}

TEST_F(SerialFixture, DestructionClosesTheDescriptor)
{
    const int before = testing::openDescriptorCount();
    client->open(pty.slavePath, 115200, false);
    EXPECT_EQ(testing::openDescriptorCount(), before + 1);
    client.reset();
    EXPECT_EQ(testing::openDescriptorCount(), before - 1);  // the port and the wake-up descriptor
}

}  // namespace
}  // namespace quorvel
