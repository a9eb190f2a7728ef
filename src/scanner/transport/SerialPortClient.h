// The USB transport of one scanner session: a serial device node in raw 8N1 mode, read on
// the client's own I/O thread. It knows nothing of frames; the owner feeds the received
// bytes to the session's protocol endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scanner/transport/IoExecutor.h"

namespace quorvel {

class SerialPortError : public std::runtime_error {
public:
    enum class Kind { partialWrite, systemError, notConnected, portBusy };

    static SerialPortError partialWrite(std::size_t expected, std::size_t actual);
    // `operation` is e.g. "open(/dev/ttyACM0)", "tcsetattr", "ioctl(TIOCSDTR)", "write".
    static SerialPortError systemError(std::string operation, int code);
    static SerialPortError notConnected();
    // Another program (or another instance of this one) holds the port open.
    static SerialPortError portBusy(const std::string& path);

    Kind kind() const { return m_kind; }
    std::size_t expected() const { return m_expected; }
    std::size_t actual() const { return m_actual; }
    const std::string& operation() const { return m_operation; }
    int code() const { return m_code; }
    // The user-facing text; the same as what().
    std::string errorDescription() const { return what(); }

private:
    SerialPortError(Kind kind, const std::string& description) : std::runtime_error(description), m_kind(kind) {}
    Kind m_kind;
    std::size_t m_expected = 0;
    std::size_t m_actual = 0;
    std::string m_operation;
    int m_code = 0;
};

// strerror's text for the code, or "errno <code>" when the system has none.
std::string systemErrorText(int code);

class SerialPortClient {
public:
    using BytesCallback = std::function<void(const std::vector<std::uint8_t>&)>;
    using TextCallback = std::function<void(const std::string&)>;

    struct Options {
        // How long a write may wait for the line to take the rest of a frame after a short
        // write, before it reports partialWrite. Half a frame on the wire desynchronises
        // the scanner, so a short write is finished rather than left.
        std::chrono::milliseconds writeCompletionLimit{200};
        // Whether open raises DTR when asked. A pseudo-terminal (the simulator's stand-in
        // for a USB scanner) has no modem lines, so raising DTR fails there; test code
        // that opens a simulated TM-50 the way the application does turns this off.
        // Nothing a device reports can change it.
        bool controlsDTR = true;
        // How many written bytes the line has not sent yet, or -1 when it cannot say (then
        // it counts as drained); by default the terminal's output queue (TIOCOUTQ). A
        // pseudo-terminal never holds output back, so tests stand in for a device that
        // stopped reading here.
        std::function<int(int descriptor)> pendingOutput{};
    };

    SerialPortClient();
    explicit SerialPortClient(Options options);
    // Closes the port (without callbacks) and stops the I/O thread. Safe from any thread,
    // including from inside one of the client's own callbacks.
    ~SerialPortClient();

    SerialPortClient(const SerialPortClient&) = delete;
    SerialPortClient& operator=(const SerialPortClient&) = delete;

    // The callbacks run on the client's I/O thread. They may be replaced at any time; the
    // owner sets them before opening. A callback must not wait for the thread that
    // destroys or otherwise calls into this client.
    void setOnBytesReceived(BytesCallback callback);
    void setOnDisconnected(TextCallback callback);  // told once per open, with the reason
    void setOnError(TextCallback callback);         // read and drain failures

    // While bytes keep coming, the line is read once per period rather than once per
    // frame: a stream wakes the I/O thread far less often, and its bytes reach
    // onBytesReceived at most this much later. The first bytes after a pause, such as an
    // acknowledgement while nothing streams, are read at once; an unplug while bytes keep
    // coming is seen within the period too.
    static constexpr std::chrono::milliseconds readPeriod{20};

    // The client's I/O thread ("serial-io"). Every operation below runs on it: called from
    // another thread it is dispatched there synchronously; called from it, it runs in place.
    IoExecutor& ioQueue();

    // Opens `path` read-write, without controlling terminal, non-blocking, and for this
    // client alone (an exclusive lock and the terminal's exclusive mode, as serial tools
    // take them: two readers would each get part of the stream); raw 8N1 at `baudRate`
    // without flow control; raises DTR when asked (and the options let it).
    // Nothing when already open.
    // Throws SerialPortError::portBusy when another program holds the port, otherwise
    // SerialPortError::systemError, and leaves the client closed on failure.
    void open(const std::string& path, unsigned baudRate, bool assertDTR);
    // Writes one frame whole. Throws notConnected, systemError("write") or partialWrite.
    void write(const std::vector<std::uint8_t>& bytes);
    // Waits for the output to be transmitted (a failure goes to onError), then sleeps
    // `delay` on the I/O thread. Returns at once when closed.
    void drain(std::chrono::milliseconds delay);
    // Writes one frame whole (throwing as write does), then waits until the line has sent
    // everything written, but no longer than `limit`: a device that stopped reading never
    // lets tcdrain return, and must not hold up a close. Once drained it waits `settle`
    // more, so the device acts on the frame before the port closes. False when the limit
    // passed first (without the settle). Write, drain and settle run as one step on the
    // I/O thread, which reads nothing meanwhile.
    bool writeAndDrain(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(0));
    // Stops reading and closes the descriptor, without callbacks.
    void close();
    // Like close; with `notify`, tells onDisconnected the reason ("disconnected" when none).
    void disconnect(const std::optional<std::string>& reason, bool notify);

    bool isOpen();

    struct Impl;

private:
    std::unique_ptr<IoExecutor> m_executor;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace quorvel
