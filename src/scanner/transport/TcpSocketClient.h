// The TCP transport of one scanner session: a non-blocking socket on the client's own I/O
// thread, connected with a time limit. Every connection takes a new generation, and
// events of a connection that has been replaced are ignored. Knows nothing of frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QFuture>

#include "scanner/transport/IoExecutor.h"

namespace quorvel {

class TcpSocketError : public std::runtime_error {
public:
    // `network` carries the system's error for a connect, read or send that failed.
    enum class Kind { invalidPort, notConnected, timedOut, cancelled, sendTimedOut, network };

    static TcpSocketError invalidPort(std::uint16_t port);
    static TcpSocketError notConnected();
    static TcpSocketError timedOut();
    static TcpSocketError cancelled();
    static TcpSocketError sendTimedOut();
    static TcpSocketError network(int code, const std::string& description);

    Kind kind() const { return m_kind; }
    int code() const { return m_code; }  // the errno of a network error, else 0
    std::string errorDescription() const { return what(); }

private:
    TcpSocketError(Kind kind, const std::string& description, int code = 0)
        : std::runtime_error(description), m_kind(kind), m_code(code)
    {
    }
    Kind m_kind;
    int m_code;
};

class TcpSocketClient {
public:
    using BytesCallback = std::function<void(const std::vector<std::uint8_t>&)>;
    using TextCallback = std::function<void(const std::string&)>;
    // Success is an empty optional.
    using Completion = std::function<void(const std::optional<TcpSocketError>&)>;

    TcpSocketClient();
    // Closes the connection without callbacks (a pending connect or write is dropped
    // without its completion) and stops the I/O thread. Safe from any thread, including
    // from inside one of the client's own callbacks.
    ~TcpSocketClient();

    TcpSocketClient(const TcpSocketClient&) = delete;
    TcpSocketClient& operator=(const TcpSocketClient&) = delete;

    // Callbacks run on the client's I/O thread; see SerialPortClient for the rules.
    void setOnBytesReceived(BytesCallback callback);
    void setOnDisconnected(TextCallback callback);  // at most once per connection
    void setOnError(TextCallback callback);

    IoExecutor& ioQueue();  // "tcp-io"

    // While bytes keep coming, the socket is read once per period rather than once per
    // frame: a stream of frames wakes the I/O thread far less often, and its bytes reach
    // onBytesReceived at most this much later. The first bytes after a pause, such as an
    // acknowledgement while nothing streams, are read at once; a peer that closes while
    // bytes keep coming is seen within the period too.
    static constexpr std::chrono::milliseconds readPeriod{20};

    // Queued onto the I/O thread. The completion is called exactly once, there: success,
    // invalidPort (port 0), timedOut, cancelled (a newer connect or a disconnect came
    // first) or the network error. Connected already: success, nothing changes.
    void connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, Completion completion);
    // Hands the bytes to the connection and returns; throws notConnected. Bytes the
    // socket cannot take yet are kept and sent in order as it drains.
    void send(const std::vector<std::uint8_t>& bytes);
    // Completes (on the I/O thread) once the bytes have been handed to the network stack:
    // success, notConnected, sendTimedOut after max(timeout, 50 ms), cancelled when the
    // connection ends or is replaced first, or the network error. A timed-out write is
    // neither withdrawn nor does it close the connection.
    void writeAndFlush(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout,
                       Completion completion);
    // The same for a coroutine on the main thread, which co_awaits the future with QCoro
    // and resumes there. The future finishes with nothing on success and holds the
    // TcpSocketError otherwise, so the await throws it; a client destroyed before the
    // write ended leaves it holding cancelled. Any thread.
    QFuture<void> writeAndFlush(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout);
    // Queued onto the I/O thread: closes, telling onDisconnected "Disconnected" once.
    void disconnect();
    // The same, at once; only on the I/O thread (e.g. from a callback; checked in debug
    // builds).
    void disconnectOnQueue();

    bool isConnected();

    struct Impl;

private:
    std::unique_ptr<IoExecutor> m_executor;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace quorvel
