#include "scanner/transport/TcpSocketClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TransportTestSupport.h"

using namespace std::chrono_literals;

namespace quorvel {
namespace {

using testing::EventLog;
using testing::Listener;
using testing::readExactly;
using testing::spinUntil;

// A plain client socket to fill a listener's queue.
int rawConnect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

std::string describe(const std::optional<TcpSocketError>& result)
{
    return result ? result->what() : "success";
}

struct TcpFixture : ::testing::Test {
    std::unique_ptr<TcpSocketClient> client = std::make_unique<TcpSocketClient>();
    EventLog log;
    std::mutex receivedMutex;
    std::vector<std::uint8_t> received;

    // The callbacks write into the fixture: the client goes first.
    void TearDown() override { client.reset(); }

    void SetUp() override
    {
        client->setOnBytesReceived([this](const std::vector<std::uint8_t>& bytes) {
            std::lock_guard lock(receivedMutex);
            received.insert(received.end(), bytes.begin(), bytes.end());
            log.add("bytes");
        });
        client->setOnDisconnected([this](const std::string& reason) { log.add("disconnected: " + reason); });
        client->setOnError([this](const std::string& message) { log.add("error: " + message); });
    }
    std::size_t receivedSize()
    {
        std::lock_guard lock(receivedMutex);
        return received.size();
    }
    // A connect that should succeed has a limit that only guards a hang.
    std::string connect(std::uint16_t port, std::chrono::milliseconds timeout = testing::waitLimit)
    {
        std::promise<std::string> result;
        client->connect("127.0.0.1", port, timeout, [&](const auto& r) { result.set_value(describe(r)); });
        return result.get_future().get();
    }
    std::string writeAndFlush(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout)
    {
        std::promise<std::string> result;
        client->writeAndFlush(bytes, timeout, [&](const auto& r) { result.set_value(describe(r)); });
        return result.get_future().get();
    }
};

TEST_F(TcpFixture, BytesFlowBothWays)
{
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(client->isConnected());
    client->send({0x10, 0x00, 0x04, 0x00, 0xA3, 0x53});
    EXPECT_EQ(readExactly(peer, 6), (std::vector<std::uint8_t>{0x10, 0x00, 0x04, 0x00, 0xA3, 0x53}));
    EXPECT_EQ(writeAndFlush({1, 2, 3}, 500ms), "success");
    EXPECT_EQ(readExactly(peer, 3), (std::vector<std::uint8_t>{1, 2, 3}));
    std::vector<std::uint8_t> big(100000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::send(peer, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    ASSERT_TRUE(spinUntil([&] { return receivedSize() == big.size(); }));
    {
        std::lock_guard lock(receivedMutex);
        EXPECT_EQ(received, big);
    }
    // A connect while connected succeeds at once and keeps the connection.
    EXPECT_EQ(connect(listener.port), "success");
    client->send({9});
    EXPECT_EQ(readExactly(peer, 1), (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(log.count("disconnected: Disconnected"), 0u);
    ::close(peer);
}

TEST_F(TcpFixture, ConnectThatNeverCompletesTimesOutWithoutDisconnectReport)
{
    // A listener whose queue is full drops further handshakes: the connect stays pending.
    Listener listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i)
        fillers.push_back(rawConnect(listener.port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect(listener.port, 200ms), "TCP connect timed out.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    client->ioQueue().runSync([] {});
    EXPECT_EQ(log.size(), 0u);
    EXPECT_FALSE(client->isConnected());
    for (int fd : fillers)
        ::close(fd);
}

TEST_F(TcpFixture, SecondConnectCancelsTheFirst)
{
    Listener stuck(0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i)
        fillers.push_back(rawConnect(stuck.port));
    Listener good;
    std::promise<std::string> first;
    std::promise<std::string> second;
    // Both connects reach the I/O thread together, so the second always comes before the
    // first's time limit, however late the thread runs them.
    testing::ThreadHold hold(client->ioQueue());
    client->connect("127.0.0.1", stuck.port, 300ms, [&](const auto& r) { first.set_value(describe(r)); });
    client->connect("127.0.0.1", good.port, testing::waitLimit,
                    [&](const auto& r) { second.set_value(describe(r)); });
    hold.release();
    EXPECT_EQ(first.get_future().get(), "TCP connection cancelled.");
    EXPECT_EQ(second.get_future().get(), "success");
    // The first attempt's time limit passes and changes nothing.
    std::promise<void> later;
    client->ioQueue().postDelayed(400ms, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(log.size(), 0u);
    for (int fd : fillers)
        ::close(fd);
}

TEST_F(TcpFixture, InvalidPortAndRefusedConnection)
{
    EXPECT_EQ(connect(0), "Invalid TCP port: 0");
    EXPECT_EQ(log.size(), 0u);
    std::uint16_t closedPort;
    {
        Listener gone;
        closedPort = gone.port;
    }
    EXPECT_EQ(connect(closedPort), "Connection refused");
    client->ioQueue().runSync([] {});  // the disconnect report follows the completion
    EXPECT_EQ(log.events(), (std::vector<std::string>{"error: connect failed: Connection refused",
                                                      "disconnected: Connection failed"}));
}

TEST_F(TcpFixture, PeerCloseIsReportedOnceAfterTheDataSentBeforeIt)
{
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    const std::vector<std::uint8_t> last{0xBB, 0xAA, 0x01, 0x02};
    ASSERT_EQ(::send(peer, last.data(), last.size(), MSG_NOSIGNAL), 4);
    ::close(peer);
    ASSERT_TRUE(spinUntil([&] { return log.count("disconnected: Peer closed connection") == 1; }));
    auto events = log.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "bytes");
    EXPECT_EQ(events.back(), "disconnected: Peer closed connection");
    {
        std::lock_guard lock(receivedMutex);
        EXPECT_EQ(received, last);
    }
    client->disconnect();
    client->ioQueue().runSync([] {});
    EXPECT_EQ(log.count("disconnected: Peer closed connection"), 1u);
    EXPECT_EQ(log.count("disconnected: Disconnected"), 0u);
    EXPECT_FALSE(client->isConnected());
    EXPECT_THROW(client->send({1}), TcpSocketError);
}

// A device streams frames while the socket is read once per period: every byte arrives,
// in order, several frames share a read, and the close behind the last frame is still
// reported, after the bytes, with nothing more sent or asked for to bring it.
TEST_F(TcpFixture, AStreamReadInBatchesArrivesWholeInOrderAndItsCloseIsStillReported)
{
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    constexpr int frames = 100;
    constexpr std::size_t frameSize = 37;
    std::vector<std::uint8_t> sent;
    for (int frame = 0; frame < frames; ++frame)
        for (std::size_t i = 0; i < frameSize; ++i)
            sent.push_back(static_cast<std::uint8_t>(frame * 7 + static_cast<int>(i)));
    std::thread device([&] {
        for (int frame = 0; frame < frames; ++frame) {
            ::send(peer, sent.data() + frame * frameSize, frameSize, MSG_NOSIGNAL);
            std::this_thread::sleep_for(1ms);  // the device's frame pace
        }
    });
    device.join();
    ASSERT_TRUE(spinUntil([&] { return receivedSize() == sent.size(); }));
    ::close(peer);
    ASSERT_TRUE(spinUntil([&] { return log.count("disconnected: Peer closed connection") == 1; }));
    {
        std::lock_guard lock(receivedMutex);
        EXPECT_EQ(received, sent);
    }
    const auto events = log.events();
    EXPECT_EQ(events.back(), "disconnected: Peer closed connection");
    EXPECT_LT(log.count("bytes"), static_cast<std::size_t>(frames));
    EXPECT_EQ(log.count("bytes") + 1, events.size());  // no error
}

TEST_F(TcpFixture, DisconnectIsReportedOnceAndLastFrameReachesThePeer)
{
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    // The peer floods us while we send a last frame and close at once, with unread data
    // in our receive queue.
    std::vector<std::uint8_t> flood(1 << 20, 0x77);
    std::thread flooder([&] { ::send(peer, flood.data(), flood.size(), MSG_NOSIGNAL); });
    ASSERT_TRUE(spinUntil([&] { return receivedSize() > 0; }));
    client->ioQueue().runSync([&] {
        client->send({0x10, 0x00, 0x02, 0x00, 0x05, 0xF9});
        client->disconnectOnQueue();
    });
    EXPECT_EQ(readExactly(peer, 6), (std::vector<std::uint8_t>{0x10, 0x00, 0x02, 0x00, 0x05, 0xF9}));
    flooder.join();
    client->disconnect();
    client->ioQueue().runSync([] {});
    EXPECT_EQ(log.count("disconnected: Disconnected"), 1u);
    ::close(peer);
}

TEST_F(TcpFixture, LastFrameQueuedBehindAFullWindowStillArrivesAfterClose)
{
    // The scanner is slow to read (its window is closed) and still sending when we send
    // STOP_STREAM and close. Closing with unread input would reset the connection and
    // throw away the queued frame; the client must close so that it still goes out.
    Listener listener(4, 4096);
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    const std::vector<std::uint8_t> fill(12000, 0x55);  // more than the peer's window
    client->send(fill);
    const std::vector<std::uint8_t> stop{0x10, 0x00, 0x02, 0x00, 0x05, 0xF9};
    std::promise<void> holding;
    std::promise<void> go;
    auto release = go.get_future().share();
    std::promise<void> done;
    client->ioQueue().post([&, release] {
        holding.set_value();
        release.wait();  // the peer's bytes below arrive while nobody reads them
        client->send(stop);
        client->disconnectOnQueue();
        done.set_value();
    });
    holding.get_future().wait();
    const std::vector<std::uint8_t> streaming(100, 0xAB);
    ASSERT_EQ(::send(peer, streaming.data(), streaming.size(), MSG_NOSIGNAL), 100);
    go.set_value();
    done.get_future().wait();
    // Now the scanner reads everything that reached it.
    std::vector<std::uint8_t> got;
    for (;;) {
        pollfd wait{peer, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(testing::waitLimit.count())) <= 0) break;
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    ASSERT_EQ(got.size(), fill.size() + stop.size());
    EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 6, got.end()), stop);
    ::close(peer);
}

TEST_F(TcpFixture, WriteAndFlushToAPeerThatStopsReadingTimesOut)
{
    Listener listener(4, 4096);
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();              // never reads
    std::vector<std::uint8_t> data(16 << 20, 0x55);  // more than any send buffer
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writeAndFlush(data, 100ms), "TCP send did not complete before the disconnect timeout.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(client->isConnected());  // the caller decides what happens next
    // A time limit of 0 still waits 0.05 s.
    const auto zeroStart = std::chrono::steady_clock::now();
    EXPECT_EQ(writeAndFlush({1}, 0ms), "TCP send did not complete before the disconnect timeout.");
    EXPECT_GE(std::chrono::steady_clock::now() - zeroStart, 50ms);
    ::close(peer);
}

TEST_F(TcpFixture, WriteAndFlushEndsCancelledWhenTheConnectionIsReplaced)
{
    Listener listener(4, 4096);
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    std::promise<std::string> result;
    client->writeAndFlush(std::vector<std::uint8_t>(16 << 20, 0x55), 5s,
                          [&](const auto& r) { result.set_value(describe(r)); });
    client->disconnect();
    std::promise<std::string> reconnected;
    client->connect("127.0.0.1", listener.port, testing::waitLimit,
                    [&](const auto& r) { reconnected.set_value(describe(r)); });
    EXPECT_EQ(result.get_future().get(), "TCP connection cancelled.");
    // The next write waits for the new connection: queued before it is ready, it would
    // rightly find no connection.
    EXPECT_EQ(reconnected.get_future().get(), "success");
    EXPECT_EQ(writeAndFlush({1}, 500ms), "success");
    ::close(peer);
    const int second = listener.accept();
    if (second >= 0) ::close(second);
}

// The shutdown path: STOP_STREAM is flushed, and its completion closes the connection or
// releases the client at once, on the I/O thread, while the client is still inside the
// send that finished the write.
TEST_F(TcpFixture, WriteAndFlushCompletionMayCloseTheConnection)
{
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    std::promise<std::string> result;
    client->writeAndFlush({0x10, 0x00, 0x02, 0x00, 0x05, 0xF9}, 500ms, [&](const auto& r) {
        client->disconnectOnQueue();
        result.set_value(describe(r));
    });
    EXPECT_EQ(result.get_future().get(), "success");
    EXPECT_EQ(readExactly(peer, 6), (std::vector<std::uint8_t>{0x10, 0x00, 0x02, 0x00, 0x05, 0xF9}));
    client->ioQueue().runSync([] {});
    EXPECT_EQ(log.events(), (std::vector<std::string>{"disconnected: Disconnected"}));
    EXPECT_FALSE(client->isConnected());
    ::close(peer);
}

TEST_F(TcpFixture, WriteAndFlushCompletionMayDestroyTheClient)
{
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    std::promise<std::string> result;
    client->writeAndFlush({0x10, 0x00, 0x02, 0x00, 0x05, 0xF9}, 500ms, [&](const auto& r) {
        client.reset();
        result.set_value(describe(r));
    });
    EXPECT_EQ(result.get_future().get(), "success");
    EXPECT_EQ(readExactly(peer, 6), (std::vector<std::uint8_t>{0x10, 0x00, 0x02, 0x00, 0x05, 0xF9}));
    ::close(peer);
}

TEST_F(TcpFixture, WriteAndFlushWhenIdleIsNotConnected)
{
    EXPECT_EQ(writeAndFlush({1}, 500ms), "TCP socket is not connected.");
    try {
        client->send({1});
        FAIL();
    } catch (const TcpSocketError& error) {
        EXPECT_EQ(error.kind(), TcpSocketError::Kind::notConnected);
    }
}

TEST_F(TcpFixture, SendingToAClosedPeerNeverRaisesSigpipe)
{
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    std::promise<void> peerClosed;
    auto closed = peerClosed.get_future().share();
    std::promise<void> sent;
    std::promise<void> holding;
    // Hold the I/O thread so the client cannot notice the close before it sends.
    client->ioQueue().post([&, closed] {
        holding.set_value();
        closed.wait();
        // The first send is answered by a reset; once that has arrived, a send fails with
        // EPIPE, which raises SIGPIPE unless suppressed. After that failure the client is
        // disconnected and the next send throws.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        try {
            while (std::chrono::steady_clock::now() < deadline) {
                client->send({1});
                std::this_thread::sleep_for(1ms);
            }
        } catch (const TcpSocketError&) {
        }
        sent.set_value();
    });
    ASSERT_GE(peer, 0);
    holding.get_future().wait();
    ::close(peer);
    peerClosed.set_value();
    sent.get_future().wait();
    ASSERT_TRUE(spinUntil([&] { return log.size() >= 2; })) << ::testing::PrintToString(log.events());
    const auto events = log.events();
    EXPECT_EQ(events.front().rfind("error: send failed: ", 0), 0u) << events.front();
    EXPECT_EQ(log.count("disconnected: Send failed"), 1u);
}

TEST_F(TcpFixture, DestroyingTheClientFromItsOwnCallbackDoesNotDeadlock)
{
    Listener listener;
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    std::promise<void> done;
    client->setOnBytesReceived([&](const std::vector<std::uint8_t>&) {
        client.reset();
        done.set_value();
    });
    ASSERT_EQ(::send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(done.get_future().wait_for(testing::waitLimit), std::future_status::ready);
    ::close(peer);
}

TEST_F(TcpFixture, DestroyingTheClientFromItsDisconnectReportIsSafe)
{
    Listener listener;
    // What a new client and its connection open, told apart from what the clients of the
    // cases before may still be closing.
    const auto earlier = testing::openDescriptors();
    client = std::make_unique<TcpSocketClient>();
    ASSERT_EQ(connect(listener.port), "success");
    const int peer = listener.accept();
    std::set<std::pair<int, std::string>> made;
    std::ranges::set_difference(testing::openDescriptors(), earlier, std::inserter(made, made.end()));
    std::promise<std::string> reason;
    client->setOnDisconnected([&](const std::string& text) {
        client.reset();
        reason.set_value(text);
    });
    ::close(peer);
    auto future = reason.get_future();
    ASSERT_EQ(future.wait_for(testing::waitLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), "Peer closed connection");
    // Its socket, the peer's and the I/O thread's wake-up descriptor are all gone.
    EXPECT_EQ(made.size(), 3u);
    ASSERT_TRUE(spinUntil([&] { return testing::stillOpen(made).empty(); }));
}

TEST_F(TcpFixture, DestroyingTheClientFromACancelledConnectCompletionIsSafe)
{
    Listener stuck(0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i)
        fillers.push_back(rawConnect(stuck.port));
    Listener good;
    std::promise<std::string> first;
    client->connect("127.0.0.1", stuck.port, 5s, [&](const std::optional<TcpSocketError>& r) {
        client.reset();  // inside the second connect, which cancelled this one
        first.set_value(describe(r));
    });
    client->connect("127.0.0.1", good.port, 3s, [](const auto&) { ADD_FAILURE() << "the client is gone"; });
    EXPECT_EQ(first.get_future().get(), "TCP connection cancelled.");
    for (int fd : fillers)
        ::close(fd);
}

#ifndef NDEBUG
// Closing at once touches the connection state, which only the I/O thread may touch.
TEST(TcpSocketClientDeathTest, DisconnectOnQueueOffTheIoThreadStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TcpSocketClient client;
    EXPECT_DEATH(client.disconnectOnQueue(), "disconnectOnQueue off the I/O thread");
}
#endif

}  // namespace
}  // namespace quorvel
