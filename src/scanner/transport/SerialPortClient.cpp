#include "scanner/transport/SerialPortClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace quorvel {

std::string systemErrorText(int code)
{
    char buffer[256];
    // GNU strerror_r returns the message (possibly a static string, not the buffer).
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0)
        return "errno " + std::to_string(code);
    return text;
}

SerialPortError SerialPortError::partialWrite(std::size_t expected, std::size_t actual)
{
    SerialPortError error(Kind::partialWrite, "Serial write was partial (expected " + std::to_string(expected) +
                                                  ", wrote " + std::to_string(actual) + ").");
    error.m_expected = expected;
    error.m_actual = actual;
    return error;
}

SerialPortError SerialPortError::systemError(std::string operation, int code)
{
    SerialPortError error(Kind::systemError, operation + " failed: " + systemErrorText(code));
    error.m_operation = std::move(operation);
    error.m_code = code;
    return error;
}

SerialPortError SerialPortError::notConnected()
{
    return SerialPortError(Kind::notConnected, "Serial port is not connected.");
}

SerialPortError SerialPortError::portBusy(const std::string& path)
{
    SerialPortError error(Kind::portBusy, path + " is in use by another program.");
    error.m_operation = "open(" + path + ")";
    error.m_code = EBUSY;
    return error;
}

namespace {

std::optional<speed_t> speedConstant(unsigned baudRate)
{
    switch (baudRate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
    }
}

void configureTermios(int fd, unsigned baudRate)
{
    termios attributes{};
    if (::tcgetattr(fd, &attributes) != 0) throw SerialPortError::systemError("tcgetattr", errno);
    ::cfmakeraw(&attributes);
    attributes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CREAD | PARENB | CLOCAL | CRTSCTS);
    attributes.c_cflag |= CS8 | CREAD | CLOCAL;
    // No software flow control: 0x11 and 0x13 are ordinary bytes of a binary frame.
    attributes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Any speed without a B constant is refused the way the system refuses an invalid one.
    const auto speed = speedConstant(baudRate);
    if (!speed) throw SerialPortError::systemError("cfsetispeed", EINVAL);
    if (::cfsetispeed(&attributes, *speed) != 0) throw SerialPortError::systemError("cfsetispeed", errno);
    if (::cfsetospeed(&attributes, *speed) != 0) throw SerialPortError::systemError("cfsetospeed", errno);
    if (::tcsetattr(fd, TCSANOW, &attributes) != 0) throw SerialPortError::systemError("tcsetattr", errno);
}

}  // namespace

struct SerialPortClient::Impl : std::enable_shared_from_this<Impl> {
    IoExecutor* executor;
    Options options;
    BytesCallback onBytesReceived;
    TextCallback onDisconnected;
    TextCallback onError;
    int fileDescriptor = -1;
    IoExecutor::Id readWatch = 0;
    std::vector<std::uint8_t> readBuffer;  // kept between reads: no allocation per read

    Impl(IoExecutor* executor, Options options) : executor(executor), options(options) {}

    void open(const std::string& path, unsigned baudRate, bool assertDTR)
    {
        if (fileDescriptor >= 0) return;
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            // The terminal's exclusive mode, set by whoever holds it.
            if (code == EBUSY) throw SerialPortError::portBusy(path);
            throw SerialPortError::systemError("open(" + path + ")", code);
        }
        // The lock stops every program that takes it, root included; exclusive mode stops
        // every other open but root's, whether or not that program locks.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            throw SerialPortError::portBusy(path);
        }
        ::ioctl(fd, TIOCEXCL);
        try {
            configureTermios(fd, baudRate);
        } catch (...) {
            closeDescriptor(fd);
            throw;
        }
        if (assertDTR && options.controlsDTR) {
            // The request that raises DTR on Linux; the name in messages stays the usual one.
            int bits = TIOCM_DTR;
            if (::ioctl(fd, TIOCMBIS, &bits) != 0) {
                const int code = errno;
                closeDescriptor(fd);
                throw SerialPortError::systemError("ioctl(TIOCSDTR)", code);
            }
        }
        fileDescriptor = fd;
        std::weak_ptr<Impl> weak = shared_from_this();
        readWatch = executor->watchPaced(fd, SerialPortClient::readPeriod, [weak] {
            auto self = weak.lock();
            return self ? self->handleReadable() : IoExecutor::ReadResult::nothing;
        });
    }

    // Reads what the line holds, in order: each read sized by the reported backlog
    // between 256 and 4096 bytes and delivered as it is. A read that takes the full 4096
    // may have left more behind (the tty passes on what it holds in steps), so the next
    // read comes in the next turn instead of a period later.
    IoExecutor::ReadResult handleReadable()
    {
        using Result = IoExecutor::ReadResult;
        constexpr int readLimit = 4096;
        constexpr int readsPerTurn = 8;
        Result found = Result::nothing;
        bool reachedLimit = false;
        for (int read = 0; read < readsPerTurn; ++read) {
            if (fileDescriptor < 0) return found;  // a callback closed the client
            int available = 0;
            if (::ioctl(fileDescriptor, FIONREAD, &available) != 0) available = 0;
            const auto size = static_cast<std::size_t>(std::clamp<int>(available, 256, readLimit));
            readBuffer.assign(size, 0);
            const ssize_t count = ::read(fileDescriptor, readBuffer.data(), size);
            if (count > 0) {
                found = Result::some;
                readBuffer.resize(static_cast<std::size_t>(count));
                if (auto callback = onBytesReceived) callback(readBuffer);
                if (count < readLimit) break;
                reachedLimit = true;
            } else if (count == 0 || errno == EIO) {
                // A Linux tty whose other side went away reads as end of file once the hang-up
                // has gone through, but as EIO just before it (a pseudo-terminal whose master
                // closed, a device leaving the bus): both are the device closing the stream.
                disconnect("device closed stream", true);
                return found;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else {
                const int code = errno;
                if (auto callback = onError) callback("read failed: " + systemErrorText(code));
                disconnect("read error", true);
                return found;
            }
        }
        return reachedLimit ? Result::backlog : found;
    }

    void stopReading()
    {
        const int fd = fileDescriptor;
        fileDescriptor = -1;
        if (readWatch != 0) executor->unwatch(readWatch);
        readWatch = 0;
        if (fd >= 0) closeDescriptor(fd);
    }

    // Exclusive mode outlives the descriptor on a terminal that stays allocated (a
    // pseudo-terminal whose other side is open): it is given up before the close.
    static void closeDescriptor(int fd)
    {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }

    void disconnect(const std::optional<std::string>& reason, bool notify)
    {
        const bool wasOpen = fileDescriptor >= 0;
        stopReading();
        // Told once per open: a second disconnect of a closed client says nothing more.
        if (notify && wasOpen) {
            if (auto callback = onDisconnected) callback(reason.value_or("disconnected"));
        }
    }

    void write(const std::vector<std::uint8_t>& bytes)
    {
        if (fileDescriptor < 0) throw SerialPortError::notConnected();
        std::size_t written = 0;
        const auto deadline = std::chrono::steady_clock::now() + options.writeCompletionLimit;
        for (;;) {
            const ssize_t count = ::write(fileDescriptor, bytes.data() + written, bytes.size() - written);
            if (count > 0) {
                written += static_cast<std::size_t>(count);
            } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                if (written == 0) throw SerialPortError::systemError("write", errno);
                break;
            }
            if (written == bytes.size()) return;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd wait{fileDescriptor, POLLOUT, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) == 0) break;
        }
        throw SerialPortError::partialWrite(bytes.size(), written);
    }

    bool writeAndDrain(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit,
                       std::chrono::milliseconds settle)
    {
        write(bytes);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const int pending = pendingOutput(fileDescriptor);
            if (pending <= 0) break;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (settle.count() > 0) std::this_thread::sleep_for(settle);
        return true;
    }

    int pendingOutput(int fd) const
    {
        if (options.pendingOutput) return options.pendingOutput(fd);
        int pending = 0;
        return ::ioctl(fd, TIOCOUTQ, &pending) == 0 ? pending : -1;
    }

    void drain(std::chrono::milliseconds delay)
    {
        if (fileDescriptor < 0) return;
        if (::tcdrain(fileDescriptor) != 0) {
            const int code = errno;
            if (auto callback = onError) callback("tcdrain failed: " + systemErrorText(code));
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
};

SerialPortClient::SerialPortClient() : SerialPortClient(Options{}) {}

SerialPortClient::SerialPortClient(Options options)
    : m_executor(std::make_unique<IoExecutor>("serial-io")), m_impl(std::make_shared<Impl>(m_executor.get(), options))
{
}

SerialPortClient::~SerialPortClient()
{
    try {
        m_executor->runSync([impl = m_impl] {
            impl->stopReading();
            impl->onBytesReceived = nullptr;
            impl->onDisconnected = nullptr;
            impl->onError = nullptr;
        });
    } catch (...) {
        // The thread already stopped; nothing left to close on it.
    }
    m_executor.reset();
}

void SerialPortClient::setOnBytesReceived(BytesCallback callback)
{
    m_executor->runSync([&] { m_impl->onBytesReceived = std::move(callback); });
}
void SerialPortClient::setOnDisconnected(TextCallback callback)
{
    m_executor->runSync([&] { m_impl->onDisconnected = std::move(callback); });
}
void SerialPortClient::setOnError(TextCallback callback)
{
    m_executor->runSync([&] { m_impl->onError = std::move(callback); });
}

IoExecutor& SerialPortClient::ioQueue()
{
    return *m_executor;
}

void SerialPortClient::open(const std::string& path, unsigned baudRate, bool assertDTR)
{
    m_executor->runSync([&] { m_impl->open(path, baudRate, assertDTR); });
}
void SerialPortClient::write(const std::vector<std::uint8_t>& bytes)
{
    m_executor->runSync([&] { m_impl->write(bytes); });
}
void SerialPortClient::drain(std::chrono::milliseconds delay)
{
    m_executor->runSync([&] { m_impl->drain(delay); });
}
bool SerialPortClient::writeAndDrain(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds settle)
{
    bool drained = false;
    m_executor->runSync([&] { drained = m_impl->writeAndDrain(bytes, limit, settle); });
    return drained;
}
void SerialPortClient::close()
{
    m_executor->runSync([&] { m_impl->stopReading(); });
}
void SerialPortClient::disconnect(const std::optional<std::string>& reason, bool notify)
{
    m_executor->runSync([&] { m_impl->disconnect(reason, notify); });
}
bool SerialPortClient::isOpen()
{
    bool open = false;
    m_executor->runSync([&] { open = m_impl->fileDescriptor >= 0; });
    return open;
}

}  // namespace quorvel
