/*
 * Runs one IPv4 TCP connection for a scanner session on the client's own I/O thread. Public
 * methods hand work to Impl on that thread, waiting with runSync or queuing with post. Each
 * connect attempt gets a Connection tagged with a fresh generation, and every timer or watch
 * handler holds only weak references plus that generation, so it does nothing once a later attempt
 * or a disconnect has replaced it. Outgoing bytes build up in the connection's buffer; flush
 * pushes them to the socket, counts what the stack accepted, and completes each PendingWrite whose
 * byte target has been reached. Disconnect closes the socket before it runs any completion or
 * callback.
 */
#include "scanner/transport/TcpSocketClient.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scanner/transport/SerialPortClient.h"  // systemErrorText

#include <QPromise>

namespace quorvel {

// Each factory builds one Kind with fixed user-facing text; network is the only one that passes an
// errno-style code.
TcpSocketError TcpSocketError::invalidPort(std::uint16_t port)
{
    return TcpSocketError(Kind::invalidPort, "Invalid TCP port: " + std::to_string(port));
}
TcpSocketError TcpSocketError::notConnected()
{
    return TcpSocketError(Kind::notConnected, "TCP socket is not connected.");
}
TcpSocketError TcpSocketError::timedOut()
{
    return TcpSocketError(Kind::timedOut, "TCP connect timed out.");
}
TcpSocketError TcpSocketError::cancelled()
{
    return TcpSocketError(Kind::cancelled, "TCP connection cancelled.");
}
TcpSocketError TcpSocketError::sendTimedOut()
{
    return TcpSocketError(Kind::sendTimedOut, "TCP send did not complete before the disconnect timeout.");
}
TcpSocketError TcpSocketError::network(int code, const std::string& description)
{
    return TcpSocketError(Kind::network, description, code);
}

namespace {

// One socket and what belongs to it. Handlers hold it with its generation, and do
// nothing once it is no longer the client's current connection.
struct Connection {
    // -1 while there is no socket; closeConnection sets it back to -1 after closing, so a second
    // close skips the descriptor.
    int fd = -1;
    // The number connect drew for this attempt; handlers compare it with Impl::activeGeneration.
    std::uint64_t generation = 0;
    // Executor ids, where 0 means no watch. writeWatch first waits for the connect to finish, then
    // for room to send queued output.
    IoExecutor::Id readWatch = 0;
    IoExecutor::Id writeWatch = 0;
    std::vector<std::uint8_t> outgoing;  // bytes the socket has not taken yet
    // Bytes at the front of outgoing that are already sent. For example, a 10-byte frame of which
    // send takes 6 leaves the offset at 6 and 4 bytes waiting for writability.
    std::size_t outgoingOffset = 0;
    // Both totals only grow. While the connection is live, bytesQueued minus bytesAccepted equals
    // the bytes still unsent in outgoing.
    std::uint64_t bytesQueued = 0;    // every byte given to send or writeAndFlush
    std::uint64_t bytesAccepted = 0;  // of those, handed to the network stack
};

struct PendingWrite {
    std::uint64_t generation = 0;
    // The value of bytesQueued right after this write's bytes were appended. With 100 bytes queued
    // before, a 20-byte write gets 120 and completes only when every earlier byte and its own have
    // been accepted.
    std::uint64_t target = 0;  // done when bytesAccepted reaches it
    // Reset to 0 once the timer has fired or been cancelled.
    IoExecutor::Id timeoutWorkItem = 0;
    TcpSocketClient::Completion continuation;
};

}  // namespace

// Shared so that tasks can hold weak references; all of its state is touched only on the I/O
// thread.
struct TcpSocketClient::Impl : std::enable_shared_from_this<Impl> {
    IoExecutor* executor;
    BytesCallback onBytesReceived;
    TextCallback onDisconnected;
    TextCallback onError;

    std::shared_ptr<Connection> connection;
    // True only from becomeReady until handleDisconnect.
    bool isConnected = false;
    // Cleared by each connect, so onDisconnected hears at most once per attempt.
    bool didNotifyDisconnect = false;
    Completion connectCompletion;
    IoExecutor::Id connectTimeoutWorkItem = 0;
    // Starts at 1 so that 0 in activeGeneration can mean no live attempt.
    std::uint64_t nextGeneration = 1;
    std::uint64_t activeGeneration = 0;
    std::deque<std::shared_ptr<PendingWrite>> pendingWrites;
    bool released = false;  // the client is gone; only its last callbacks are unwinding
    static constexpr std::size_t receiveLimit = 8192;
    std::vector<std::uint8_t> receiveBuffer;  // kept between reads: no allocation per read

    explicit Impl(IoExecutor* executor) : executor(executor) {}

    // A handler from generation 3 that runs after a reconnect to generation 4 fails this test and
    // returns.
    bool isCurrent(const std::shared_ptr<Connection>& candidate, std::uint64_t generation) const
    {
        return candidate && connection == candidate && generation == activeGeneration && generation != 0;
    }

    using ConnectionHandler = void (Impl::*)(const std::shared_ptr<Connection>&, std::uint64_t);

    // A timer or watch handler for one connection. It runs `handler` only while both the
    // client and that connection still exist; the handler checks that it is still current.
    IoExecutor::Task forConnection(const std::shared_ptr<Connection>& current, ConnectionHandler handler)
    {
        // Weak captures keep a pending timer or watch from holding the client or the socket alive;
        // after either is gone the task does nothing.
        return [weakSelf = weak_from_this(), weakConnection = std::weak_ptr<Connection>(current),
                generation = current->generation, handler] {
            auto self = weakSelf.lock();
            auto candidate = weakConnection.lock();
            if (self && candidate) ((*self).*handler)(candidate, generation);
        };
    }

    void reportError(const std::string& message)
    {
        // Calls a copy, so a callback that replaces onError does not destroy the function that is
        // still running.
        if (auto callback = onError) callback(message);
    }

    void connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, Completion completion)
    {
        // Already connected: reports success at once and leaves the connection as it is.
        if (isConnected) {
            if (completion) completion(std::nullopt);
            return;
        }
        // Silently tears down any earlier attempt that is still pending; its completion receives
        // cancelled.
        handleDisconnect(false, std::nullopt);
        if (released) return;  // the cancelled connect's completion destroyed the client
        // The new generation makes handlers from the torn-down attempt stale.
        const std::uint64_t generation = nextGeneration++;
        activeGeneration = generation;
        didNotifyDisconnect = false;
        connectCompletion = std::move(completion);

        // Port 0 is rejected before any socket exists; clearing activeGeneration afterwards leaves
        // no attempt marked live.
        if (port == 0) {
            finishConnect(TcpSocketError::invalidPort(port));
            activeGeneration = 0;
            return;
        }

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        // inet_pton accepts only a dotted IPv4 address; getaddrinfo blocks the I/O thread until it
        // returns, and only its first result is used.
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
            // A name: resolved here, on the I/O thread; a typed address never waits.
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* results = nullptr;
            const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
            if (status != 0 || results == nullptr) {
                // EAI_SYSTEM puts the detail in errno. Every lookup failure is reported with the
                // code EHOSTUNREACH.
                const std::string text = status == EAI_SYSTEM ? systemErrorText(errno) : ::gai_strerror(status);
                if (results) ::freeaddrinfo(results);
                failConnect(generation, EHOSTUNREACH, text);
                return;
            }
            address.sin_addr = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr;
            ::freeaddrinfo(results);
        }

        // Non-blocking, so connect usually returns EINPROGRESS and the outcome comes later through
        // writability.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const int code = errno;
            failConnect(generation, code, systemErrorText(code));
            return;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto current = std::make_shared<Connection>();
        current->fd = fd;
        current->generation = generation;
        // Installed before the timer and connect, so that isCurrent accepts their handlers.
        connection = current;

        // Armed before connect is called; becomeReady and finishConnect cancel it.
        connectTimeoutWorkItem = executor->postDelayed(timeout, forConnection(current, &Impl::handleConnectTimeout));

        // Immediate success, possible on a local address, skips the write watch.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            becomeReady(current);
            return;
        }
        if (errno != EINPROGRESS) {
            const int code = errno;
            failConnect(generation, code, systemErrorText(code));
            return;
        }
        // Writability means the connect has finished; handleConnectWritable reads the outcome from
        // SO_ERROR.
        current->writeWatch = executor->watch(fd, true, forConnection(current, &Impl::handleConnectWritable));
    }

    void failConnect(std::uint64_t generation, int code, const std::string& description)
    {
        // A failure from an attempt that is no longer active is dropped.
        if (generation != activeGeneration) return;
        // Order: onError first, then the completion with the network error, then the teardown that
        // tells onDisconnected "Connection failed".
        reportError("connect failed: " + description);
        finishConnect(TcpSocketError::network(code, description));
        handleDisconnect(true, "Connection failed");
    }

    void handleConnectWritable(const std::shared_ptr<Connection>& candidate, std::uint64_t generation)
    {
        if (!isCurrent(candidate, generation) || isConnected) return;
        int code = 0;
        socklen_t length = sizeof code;
        if (::getsockopt(candidate->fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
        // Not finished yet: the watch stays in place for the next wake.
        if (code == EINPROGRESS || code == EALREADY) return;
        executor->unwatch(candidate->writeWatch);
        candidate->writeWatch = 0;
        if (code != 0) {
            failConnect(generation, code, systemErrorText(code));
            return;
        }
        becomeReady(candidate);
    }

    void becomeReady(const std::shared_ptr<Connection>& current)
    {
        isConnected = true;
        if (connectTimeoutWorkItem != 0) executor->cancelDelayed(connectTimeoutWorkItem);
        connectTimeoutWorkItem = 0;
        // Reads are paced by readPeriod; the task returns nothing once the client or connection is
        // gone, so the executor has no work to report.
        current->readWatch = executor->watchPaced(
            current->fd, TcpSocketClient::readPeriod,
            [weakSelf = weak_from_this(), weakConnection = std::weak_ptr<Connection>(current),
             generation = current->generation] {
                auto self = weakSelf.lock();
                auto candidate = weakConnection.lock();
                return self && candidate ? self->handleReceive(candidate, generation) : IoExecutor::ReadResult::nothing;
            });
        // Runs last, so a completion that sends or disconnects sees a connection that is fully set
        // up.
        finishConnect(std::nullopt);
    }

    void handleConnectTimeout(const std::shared_ptr<Connection>& candidate, std::uint64_t generation)
    {
        if (!isCurrent(candidate, generation) || isConnected || !connectCompletion) return;
        // The timer has already fired, so finishConnect must not cancel it.
        connectTimeoutWorkItem = 0;
        finishConnect(TcpSocketError::timedOut());
        // No notification: the caller learns of the timeout only through the completion.
        handleDisconnect(false, std::nullopt);
    }

    void finishConnect(const std::optional<TcpSocketError>& result)
    {
        if (!connectCompletion) return;
        // Moved out before the call, so a completion that starts a new connect finds no old
        // completion to cancel.
        Completion completion = std::move(connectCompletion);
        connectCompletion = nullptr;
        if (connectTimeoutWorkItem != 0) executor->cancelDelayed(connectTimeoutWorkItem);
        connectTimeoutWorkItem = 0;
        completion(result);
    }

    // Reads everything the socket holds, in order, as chunks of at most 8192 bytes. A
    // short read means the socket's queue was empty at that moment; a read that stops at
    // its limit leaves the rest for the next turn, so tasks queued meanwhile still run.
    IoExecutor::ReadResult handleReceive(const std::shared_ptr<Connection>& candidate, std::uint64_t generation)
    {
        using Result = IoExecutor::ReadResult;
        // At most 16 full reads, which is 16 × 8192 = 131072 bytes, per turn; after that, backlog
        // hands the thread back.
        constexpr int readsPerTurn = 16;
        Result found = Result::nothing;
        for (int read = 0; read < readsPerTurn; ++read) {
            if (!isCurrent(candidate, generation) || !isConnected) return found;  // a callback closed it
            // Grown back to the limit each time because a short read shrank it; the capacity
            // stays, so nothing is allocated.
            receiveBuffer.resize(receiveLimit);
            const ssize_t count = ::recv(candidate->fd, receiveBuffer.data(), receiveBuffer.size(), 0);
            if (count > 0) {
                found = Result::some;
                receiveBuffer.resize(static_cast<std::size_t>(count));
                if (auto callback = onBytesReceived) callback(receiveBuffer);
                // A short read means the socket was empty at that moment, so the loop ends without
                // a wasted recv.
                if (static_cast<std::size_t>(count) < receiveLimit) return found;
                continue;
            }
            // 0 means the peer closed its side in an orderly way.
            if (count == 0) {
                handleDisconnect(true, "Peer closed connection");
                return found;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return found;
            const int code = errno;
            reportError("read failed: " + systemErrorText(code));
            // The onError callback may already have torn the connection down.
            if (isCurrent(candidate, generation)) handleDisconnect(true, "Read failed");
            return found;
        }
        // Every read filled the buffer, so more data is probably waiting.
        return Result::backlog;
    }

    // Moves queued bytes into the socket; false after a send error (already handled).
    // Takes its own reference: callers pass `connection`, which a write completion called
    // from here may clear (closing the connection or releasing the client).
    bool flush(std::shared_ptr<Connection> current)
    {
        while (current->outgoingOffset < current->outgoing.size()) {
            const ssize_t count =
                ::send(current->fd, current->outgoing.data() + current->outgoingOffset,
                       current->outgoing.size() - current->outgoingOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count > 0) {
                current->outgoingOffset += static_cast<std::size_t>(count);
                current->bytesAccepted += static_cast<std::uint64_t>(count);
                continue;
            }
            // The kernel buffer is full: the rest waits for writability.
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            // A send that returns 0 is handled as EPIPE.
            const int code = count < 0 ? errno : EPIPE;
            handleSendError(current, code);
            return false;
        }
        // Empties the buffer once everything is sent, so it does not grow across frames.
        if (current->outgoingOffset == current->outgoing.size()) {
            current->outgoing.clear();
            current->outgoingOffset = 0;
        }
        finishAcceptedWrites(current);
        // A completion may have closed the connection, or destroyed the client.
        if (!isCurrent(current, current->generation)) return false;
        // The write watch exists only while bytes wait; once outgoing is empty it is removed.
        const bool waiting = !current->outgoing.empty();
        if (waiting && current->writeWatch == 0) {
            current->writeWatch = executor->watch(current->fd, true, forConnection(current, &Impl::handleWritable));
        } else if (!waiting && current->writeWatch != 0) {
            executor->unwatch(current->writeWatch);
            current->writeWatch = 0;
        }
        return true;
    }

    void handleWritable(const std::shared_ptr<Connection>& candidate, std::uint64_t generation)
    {
        if (isCurrent(candidate, generation) && isConnected) flush(candidate);
    }

    void enqueue(const std::shared_ptr<Connection>& current, const std::vector<std::uint8_t>& bytes)
    {
        current->outgoing.insert(current->outgoing.end(), bytes.begin(), bytes.end());
        current->bytesQueued += bytes.size();
    }

    void send(const std::vector<std::uint8_t>& bytes)
    {
        // Fails before anything is queued; otherwise the bytes are appended and sent as far as the
        // socket allows.
        if (!connection || !isConnected) throw TcpSocketError::notConnected();
        enqueue(connection, bytes);
        flush(connection);
    }

    void handleSendError(const std::shared_ptr<Connection>& current, int code)
    {
        if (!isCurrent(current, current->generation)) return;
        const std::string text = systemErrorText(code);
        // Every pending write, whatever its generation, fails with this send error before onError
        // hears of it.
        finishPendingWrites([&](const PendingWrite&) { return TcpSocketError::network(code, text); });
        reportError("send failed: " + text);
        // A completion or onError may already have disconnected.
        if (isCurrent(current, current->generation)) handleDisconnect(true, "Send failed");
    }

    void writeAndFlush(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout, Completion completion)
    {
        // Reported through the completion, not thrown as send does.
        if (!connection || !isConnected) {
            if (completion) completion(TcpSocketError::notConnected());
            return;
        }
        auto write = std::make_shared<PendingWrite>();
        write->generation = activeGeneration;
        write->continuation = std::move(completion);
        std::weak_ptr<Impl> weakSelf = shared_from_this();
        std::weak_ptr<Connection> weakConnection = connection;
        write->timeoutWorkItem =
            executor->postDelayed(std::max(timeout, std::chrono::milliseconds(50)), [weakSelf, weakConnection, write] {
                write->timeoutWorkItem = 0;
                auto self = weakSelf.lock();
                auto candidate = weakConnection.lock();
                if (self && candidate && self->isCurrent(candidate, write->generation))
                    self->finishWrite(write, TcpSocketError::sendTimedOut());
                else if (self)
                    self->finishWrite(write, TcpSocketError::cancelled());
            });
        enqueue(connection, bytes);
        // Computed after enqueue, so the target includes this write's own bytes.
        write->target = connection->bytesQueued;
        // Listed before flush so that, when the socket takes every byte at once, this same flush
        // completes the write.
        pendingWrites.push_back(write);
        flush(connection);
    }

    void finishWrite(const std::shared_ptr<PendingWrite>& write, const std::optional<TcpSocketError>& result)
    {
        // Already finished: the timer and acceptance cannot both complete the same write.
        if (!write->continuation) return;
        Completion continuation = std::move(write->continuation);
        write->continuation = nullptr;
        if (write->timeoutWorkItem != 0) executor->cancelDelayed(write->timeoutWorkItem);
        write->timeoutWorkItem = 0;
        // Removed by pointer identity before the continuation runs, so the continuation sees the
        // queue without it.
        std::erase(pendingWrites, write);
        continuation(result);
    }

    void finishAcceptedWrites(const std::shared_ptr<Connection>& current)
    {
        // Collected first because finishWrite erases from pendingWrites and a continuation may add
        // to it or clear it.
        std::vector<std::shared_ptr<PendingWrite>> done;
        for (const auto& write : pendingWrites) {
            if (write->generation == current->generation && write->target <= current->bytesAccepted)
                done.push_back(write);
        }
        for (const auto& write : done)
            finishWrite(write, std::nullopt);
    }

    template <typename ResultFor>
    void finishPendingWrites(ResultFor resultFor)
    {
        // Iterates a copy for the same reason.
        auto writes = pendingWrites;
        for (const auto& write : writes)
            finishWrite(write, resultFor(*write));
    }

    void handleDisconnect(bool notify, const std::optional<std::string>& reason)
    {
        if (connectTimeoutWorkItem != 0) executor->cancelDelayed(connectTimeoutWorkItem);
        connectTimeoutWorkItem = 0;
        // Taken out first, so any code that runs during teardown sees no connection.
        std::shared_ptr<Connection> old = std::move(connection);
        connection.reset();
        const bool wasConnected = isConnected;
        isConnected = false;
        // Clearing the generation makes every outstanding handler of this attempt stale.
        activeGeneration = 0;
        // The socket goes first, the callbacks last: a callback may destroy the client.
        if (old) closeConnection(*old, wasConnected);
        // A pending connect gets cancelled, after its socket is closed.
        if (connectCompletion) finishConnect(TcpSocketError::cancelled());
        finishPendingWrites([](const PendingWrite&) { return TcpSocketError::cancelled(); });
        // With notify, the reason defaults to "Disconnected"; a second teardown of the same
        // attempt stays silent.
        if (notify && !didNotifyDisconnect) {
            didNotifyDisconnect = true;
            if (auto callback = onDisconnected) callback(reason.value_or("Disconnected"));
        }
    }

    void closeConnection(Connection& old, bool wasConnected)
    {
        if (old.readWatch != 0) executor->unwatch(old.readWatch);
        if (old.writeWatch != 0) executor->unwatch(old.writeWatch);
        old.readWatch = old.writeWatch = 0;
        // Watches are removed even when no socket was ever opened.
        if (old.fd < 0) return;
        // Only a socket that finished connecting gets the graceful path.
        if (wasConnected) {
            // A last frame (STOP_STREAM) must reach the scanner: hand over what is still
            // queued, send FIN behind it, and empty the receive queue, because closing a
            // socket with unread data resets the connection and can drop what was sent.
            while (old.outgoingOffset < old.outgoing.size()) {
                const ssize_t count = ::send(old.fd, old.outgoing.data() + old.outgoingOffset,
                                             old.outgoing.size() - old.outgoingOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
                // Stops at the first refusal; whatever the socket did not take is dropped.
                if (count <= 0) break;
                old.outgoingOffset += static_cast<std::size_t>(count);
            }
            ::shutdown(old.fd, SHUT_WR);
            std::uint8_t sink[4096];
            // Discards at most 64 × 4096 = 262144 unread bytes.
            for (int i = 0; i < 64; ++i) {
                if (::recv(old.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
            }
        }
        ::close(old.fd);
        old.fd = -1;
    }

    void shutdownSilently()
    {
        // Set first: a connect already in progress checks it and stops.
        released = true;
        onBytesReceived = nullptr;
        onDisconnected = nullptr;
        onError = nullptr;
        connectCompletion = nullptr;
        // With its continuation cleared, finishWrite returns at once for each of these writes.
        for (auto& write : pendingWrites)
            write->continuation = nullptr;
        handleDisconnect(false, std::nullopt);
    }
};

TcpSocketClient::TcpSocketClient()
    : m_executor(std::make_unique<IoExecutor>("tcp-io")), m_impl(std::make_shared<Impl>(m_executor.get()))
{
}

// Shuts down on the I/O thread and waits; any exception is swallowed because a destructor must not
// throw. The executor is then destroyed.
TcpSocketClient::~TcpSocketClient()
{
    try {
        m_executor->runSync([impl = m_impl] { impl->shutdownSilently(); });
    } catch (...) {
    }
    m_executor.reset();
}

void TcpSocketClient::setOnBytesReceived(BytesCallback callback)
{
    // runSync waits for the task, so capturing by reference is valid.
    m_executor->runSync([&] { m_impl->onBytesReceived = std::move(callback); });
}
void TcpSocketClient::setOnDisconnected(TextCallback callback)
{
    m_executor->runSync([&] { m_impl->onDisconnected = std::move(callback); });
}
void TcpSocketClient::setOnError(TextCallback callback)
{
    m_executor->runSync([&] { m_impl->onError = std::move(callback); });
}

IoExecutor& TcpSocketClient::ioQueue()
{
    return *m_executor;
}

void TcpSocketClient::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                              Completion completion)
{
    // Queued without waiting; the result reaches the completion on the I/O thread.
    m_executor->post([impl = m_impl, host, port, timeout, completion = std::move(completion)]() mutable {
        impl->connect(host, port, timeout, std::move(completion));
    });
}

void TcpSocketClient::send(const std::vector<std::uint8_t>& bytes)
{
    // Waits on the I/O thread, so the caller's bytes are appended before this returns.
    m_executor->runSync([&] { m_impl->send(bytes); });
}

void TcpSocketClient::writeAndFlush(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout,
                                    Completion completion)
{
    // The bytes are copied because the task runs after this returns.
    m_executor->post([impl = m_impl, bytes, timeout, completion = std::move(completion)]() mutable {
        impl->writeAndFlush(bytes, timeout, std::move(completion));
    });
}

namespace {

// The promise behind the awaitable writeAndFlush. It is finished exactly once: by the
// completion, or, when the client drops the completion unrun (it was destroyed first), as
// cancelled, so an awaiting coroutine never hangs and never reads a lost write as sent.
class FlushPromise {
public:
    // Started at construction, so the future reports as running until finish.
    FlushPromise() { m_promise.start(); }
    // Runs when the last copy of the completion is destroyed; a write never finished ends as
    // cancelled.
    ~FlushPromise() { finish(TcpSocketError::cancelled()); }
    FlushPromise(const FlushPromise&) = delete;
    FlushPromise& operator=(const FlushPromise&) = delete;

    QFuture<void> future() { return m_promise.future(); }
    // Later calls are ignored, so the destructor cannot overwrite an earlier result.
    void finish(const std::optional<TcpSocketError>& result)
    {
        if (m_finished) return;
        m_finished = true;
        // The error is stored as the future's exception before it finishes; with no error the
        // future finishes clean.
        if (result) m_promise.setException(std::make_exception_ptr(*result));
        m_promise.finish();
    }

private:
    QPromise<void> m_promise;
    bool m_finished = false;
};

}  // namespace

QFuture<void> TcpSocketClient::writeAndFlush(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout)
{
    // Shared so that every copy of the completion points to the same promise.
    auto promise = std::make_shared<FlushPromise>();
    QFuture<void> future = promise->future();
    writeAndFlush(bytes, timeout, [promise](const std::optional<TcpSocketError>& result) { promise->finish(result); });
    return future;
}

void TcpSocketClient::disconnect()
{
    // Queued, not waited for; onDisconnected hears "Disconnected" unless this attempt has already
    // notified.
    m_executor->post([impl = m_impl] { impl->handleDisconnect(true, "Disconnected"); });
}

void TcpSocketClient::disconnectOnQueue()
{
    // The on-thread variant: it runs at once and must be called from the I/O thread.
    assert(m_executor->isCurrentThread() && "TcpSocketClient::disconnectOnQueue off the I/O thread");
    m_impl->handleDisconnect(true, "Disconnected");
}

bool TcpSocketClient::isConnected()
{
    bool connected = false;
    // Read on the I/O thread, because the flag is only written there.
    m_executor->runSync([&] { connected = m_impl->isConnected; });
    return connected;
}

}  // namespace quorvel
