// The main thread's way of flushing a last command: co_await on the client's future, as the
// view model does when it sends STOP_STREAM before closing a TCP connection.
#include "scanner/transport/TcpSocketClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThread>

#include <chrono>
#include <future>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TransportTestSupport.h"

using namespace std::chrono_literals;

namespace quorvel {
namespace {

using testing::application;
using testing::Listener;
using testing::readExactly;

// A small receive buffer, so a peer that does not read soon stops the sender.
constexpr int smallReceiveBuffer = 4096;

bool connectTo(TcpSocketClient& client, std::uint16_t port)
{
    std::promise<bool> done;
    client.connect("127.0.0.1", port, testing::waitLimit,
                   [&](const auto& result) { done.set_value(!result.has_value()); });
    return done.get_future().get();
}

// The outcome of one awaited flush, seen from a coroutine on the main thread: the error
// kind it threw (nothing on success) and whether it resumed on the main thread.
struct AwaitOutcome {
    std::optional<TcpSocketError::Kind> error;
    bool resumedOnMainThread = false;
};

QCoro::Task<AwaitOutcome> awaitFlush(QFuture<void> flush)
{
    AwaitOutcome outcome;
    try {
        co_await flush;
    } catch (const TcpSocketError& error) {
        outcome.error = error.kind();
    }
    outcome.resumedOnMainThread = QThread::currentThread() == application().thread();
    co_return outcome;
}

TEST(TcpSocketClientAwait, AFlushResumesTheMainThreadOnceTheBytesAreSent)
{
    application();
    Listener listener(4, smallReceiveBuffer);
    TcpSocketClient client;
    ASSERT_TRUE(connectTo(client, listener.port));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    const std::vector<std::uint8_t> stop{0x10, 0x00, 0x02, 0x00, 0x05, 0xF9};
    const AwaitOutcome outcome = QCoro::waitFor(awaitFlush(client.writeAndFlush(stop, 500ms)));
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_TRUE(outcome.resumedOnMainThread);
    EXPECT_EQ(readExactly(peer, stop.size()), stop);
    EXPECT_TRUE(client.isConnected());
    ::close(peer);
}

// Each failure reaches the coroutine as the client's own error, on the main thread.
TEST(TcpSocketClientAwait, AFailedFlushThrowsTheClientsError)
{
    application();
    {
        TcpSocketClient idle;
        const AwaitOutcome outcome = QCoro::waitFor(awaitFlush(idle.writeAndFlush({1}, 500ms)));
        EXPECT_EQ(outcome.error, TcpSocketError::Kind::notConnected);
        EXPECT_TRUE(outcome.resumedOnMainThread);
    }
    {
        Listener listener(4, smallReceiveBuffer);
        TcpSocketClient client;
        ASSERT_TRUE(connectTo(client, listener.port));
        const int peer = listener.accept();  // never reads
        const std::vector<std::uint8_t> moreThanAnySendBuffer(16 << 20, 0x55);
        const AwaitOutcome outcome = QCoro::waitFor(awaitFlush(client.writeAndFlush(moreThanAnySendBuffer, 50ms)));
        EXPECT_EQ(outcome.error, TcpSocketError::Kind::sendTimedOut);
        EXPECT_TRUE(outcome.resumedOnMainThread);
        EXPECT_TRUE(client.isConnected());  // the caller decides what happens next
        ::close(peer);
    }
}

// A session torn down while its last flush is still waiting for the peer: the awaiting
// coroutine ends at once with cancelled instead of hanging or reading the write as sent.
TEST(TcpSocketClientAwait, AClientDestroyedDuringAFlushEndsItCancelled)
{
    application();
    Listener listener(4, smallReceiveBuffer);
    auto client = std::make_unique<TcpSocketClient>();
    ASSERT_TRUE(connectTo(*client, listener.port));
    const int peer = listener.accept();  // never reads
    QFuture<void> flush = client->writeAndFlush(std::vector<std::uint8_t>(16 << 20, 0x55), 10min);
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    const AwaitOutcome outcome = QCoro::waitFor(awaitFlush(flush));
    EXPECT_EQ(outcome.error, TcpSocketError::Kind::cancelled);
    // Long before the flush's own limit, which would have ended it timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::waitLimit);
    ::close(peer);
}

}  // namespace
}  // namespace quorvel
