/*
 * Simulates a scanner that serves a host over a pseudo-terminal (the USB route) and, for a TM-40,
 * over one loopback TCP client. A background thread runs a poll loop holding the mutex, which it
 * lets go only while it sleeps in poll. The public methods take the same mutex, change state and
 * write to an eventfd so the loop wakes and sees the change. Bytes from the host go to
 * SimDevice::receive. Its answers are queued per link at once or after their delay, and streamed
 * frames are paced by the clock or by the link's backlog. Faults from the device config and the
 * silence and hold windows decide how those bytes are merged, split, delayed, dropped or cut off.
 */
#include "ScannerSimulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace quorvel::sim {

using Clock = std::chrono::steady_clock;

namespace {

// One link to the host, with what is waiting to go out on it.
struct Link {
    int fd = -1;
    int holdFd = -1;  // pty: the simulator's own slave descriptor, so the tty stays configured
    // Whole units waiting to be written, in order; offset counts how much of the front unit is
    // already out.
    std::deque<Bytes> outbox;
    std::size_t offset = 0;
    // Bytes in outbox still to be written, not counting mergeBuffer. It drives the real-time drop
    // bound and the backlog limit when not in real time.
    std::uint64_t pendingBytes = 0;
    // Stream frames joined together until faults.mergeFrames of them have gathered, then moved
    // into outbox as one unit.
    Bytes mergeBuffer;
    int mergedFrames = 0;
    // Frames enqueued on this link, compared with faults.closeAfterFrames.
    std::uint64_t streamFrames = 0;
    std::string path;
    // An abrupt close that waits for the host to take what was sent first, at most until
    // this time.
    std::optional<Clock::time_point> closeBy;

    bool open() const { return fd >= 0; }
};

// An answer or host input that is not to be handled before `due`.
struct Delayed {
    Clock::time_point due;
    Route route;
    Bytes bytes;
};

}  // namespace

// All fields are guarded by `mutex`, both on the loop thread and in the public methods.
struct ScannerSimulator::Impl {
    std::mutex mutex;
    SimDevice device;
    Options options;
    Link pty;
    Link tcp;
    int listenFd = -1;
    std::uint16_t tcpPort = 0;
    // Late answers, scanned in full on each loop pass and released as they fall due.
    std::vector<Delayed> delayed;
    // Bytes from the host still on their way over TCP; a client that leaves takes them along.
    std::deque<Delayed> lateTcpInput;
    std::function<void(const std::string&)> onEvent;
    // The start time, used to bring the device clock up to real time when a stream starts.
    Clock::time_point started = Clock::now();
    Clock::time_point nextFrameDue;
    // The route seen on the last pass, so that a stream starting, stopping or moving is noticed
    // once.
    std::optional<Route> lastStreamRoute;
    // Frames produced before this time are dropped and their readings counted in readingsSilenced.
    Clock::time_point silentUntil{};
    std::uint64_t readingsSilenced = 0;
    // Frames held back until heldUntil; those produced from keptUntil on are lost.
    Clock::time_point heldUntil{};
    Clock::time_point keptUntil{};
    std::vector<std::pair<Route, Bytes>> heldFrames;
    bool stopping = false;
    // An eventfd that poll watches; writing to it makes a blocked poll return.
    int wakeFd = -1;
    std::thread thread;

    // The thread starts last, once every field it reads is set.
    Impl(const SimConfig& config, Options options) : device(config), options(options)
    {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread = std::thread([this] { run(); });
    }

    // stopping is set under the lock and then the loop is woken, so poll returns and the loop
    // ends. The join comes before the descriptors are closed, so the thread never polls a closed
    // one.
    ~Impl()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        thread.join();
        closeLink(pty, false);
        closeLink(tcp, false);
        if (listenFd >= 0) ::close(listenFd);
        ::close(wakeFd);
    }

    void wake()
    {
        const std::uint64_t one = 1;
        // The count written is irrelevant; the write only makes the eventfd readable. run() reads
        // the counter back to zero.
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    void event(const std::string& text)
    {
        if (onEvent) onEvent(text);
    }

    // Any route other than usb maps to the TCP link.
    Link& linkFor(Route route) { return route == Route::usb ? pty : tcp; }

    // An abrupt close applies only to TCP. A zero-second linger makes close send a reset and drop
    // unsent data. Resetting the link clears its outbox, merge state and closeBy. Closing TCP
    // tells the device and discards late input, so a departed client's commands never reach the
    // next one.
    void closeLink(Link& link, bool abrupt)
    {
        if (link.fd >= 0) {
            if (abrupt && &link == &tcp) {
                linger reset{1, 0};
                ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(link.fd);
        }
        if (link.holdFd >= 0) ::close(link.holdFd);
        link = Link{};
        if (&link == &tcp) {
            device.setTcpClientConnected(false);
            lateTcpInput.clear();
        }
    }

    // Each plug-in closes the old pseudo-terminal first and returns the new slave path. If the
    // slave cannot be opened, holdFd stays -1 and the terminal is left unconfigured. Failing to
    // create the master throws.
    std::string plugIn()
    {
        closeLink(pty, false);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            if (master >= 0) ::close(master);
            throw std::runtime_error("cannot create a pseudo-terminal");
        }
        char name[128];
        ::ptsname_r(master, name, sizeof name);
        const int hold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (hold >= 0) {
            // Raw, so nothing the device sends is echoed or changed before a client opens.
            termios attributes{};
            ::tcgetattr(hold, &attributes);
            ::cfmakeraw(&attributes);
            ::tcsetattr(hold, TCSANOW, &attributes);
        }
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        pty.fd = master;
        pty.holdFd = hold;
        pty.path = name;
        event(std::string("plugged in at ") + name);
        return name;
    }

    // Only a TM-40 may listen; calling again replaces the old listener. With port 0 the kernel
    // picks a port, and getsockname reads back the one given, which is returned.
    std::uint16_t listen(std::uint16_t port)
    {
        if (device.config().family != Family::tm40) throw std::logic_error("only a TM-40 listens on TCP");
        if (listenFd >= 0) ::close(listenFd);
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd, 4) != 0) {
            const int code = errno;
            ::close(listenFd);
            listenFd = -1;
            throw std::runtime_error(std::string("cannot listen: ") + std::strerror(code));
        }
        socklen_t length = sizeof address;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        tcpPort = ntohs(address.sin_port);
        event("listening on 127.0.0.1:" + std::to_string(tcpPort));
        return tcpPort;
    }

    // Bytes for a closed link, or no bytes at all, are dropped. With mergeFrames set to 3, the
    // first two stream frames wait in mergeBuffer, and the third sends all three out as one unit.
    void enqueue(Route route, Bytes bytes, bool streamFrame)
    {
        Link& link = linkFor(route);
        if (!link.open() || bytes.empty()) return;
        const int merge = device.config().faults.mergeFrames;
        if (streamFrame && merge > 1) {
            link.mergeBuffer.insert(link.mergeBuffer.end(), bytes.begin(), bytes.end());
            if (++link.mergedFrames >= merge) flushMerge(link);
            return;
        }
        // An answer never overtakes stream frames already produced.
        flushMerge(link);
        link.pendingBytes += bytes.size();
        link.outbox.push_back(std::move(bytes));
    }

    // Each output's due time is pushed back to the latest due time of any late answer on the same
    // route. For example, an answer with 50 ms delay followed by one with none puts both in
    // `delayed` with the same due time, so the second cannot be enqueued first.
    void deliver(const std::vector<Output>& outputs)
    {
        const auto now = Clock::now();
        for (const auto& output : outputs) {
            // A device answers in order: nothing overtakes an answer running late on the
            // same link (a status never comes before its acknowledgement). Held answers
            // are released in the order they were held.
            auto due = now + std::chrono::milliseconds(output.delayMs);
            bool behindLateAnswer = false;
            for (const auto& late : delayed) {
                if (late.route != output.route) continue;
                behindLateAnswer = true;
                due = std::max(due, late.due);
            }
            if (output.delayMs > 0 || behindLateAnswer)
                delayed.push_back(Delayed{due, output.route, output.bytes});
            else
                enqueue(output.route, output.bytes, false);
        }
    }

    // Writes what the link takes; false when the link broke.
    bool writeLink(Link& link)
    {
        // With splitBytes set, each write carries at most that many bytes.
        const int split = device.config().faults.splitBytes;
        while (!link.outbox.empty()) {
            Bytes& unit = link.outbox.front();
            std::size_t size = unit.size() - link.offset;
            if (split > 0) size = std::min<std::size_t>(size, static_cast<std::size_t>(split));
            const ssize_t n = &link == &tcp
                                  ? ::send(link.fd, unit.data() + link.offset, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::write(link.fd, unit.data() + link.offset, size);
            // Only a full buffer or an interruption counts as a healthy link; the unit stays for
            // the next round. Any other error reports the link broken.
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            link.offset += static_cast<std::size_t>(n);
            link.pendingBytes -= static_cast<std::uint64_t>(n);
            if (link.offset == unit.size()) {
                link.outbox.pop_front();
                link.offset = 0;
            }
            // Split slices go out one per round, so the host sees them arrive apart.
            if (split > 0) return true;
        }
        return true;
    }

    // Held frames go through enqueue as stream frames, so merging still applies to them.
    void releaseHeldFrames()
    {
        for (auto& [route, frame] : heldFrames)
            enqueue(route, std::move(frame), true);
        heldFrames.clear();
    }

    // Runs on every loop pass. When the route changes, a real-time stream sets the device clock to
    // clockStartMs plus the time since construction, and the next frame falls due at once.
    void produceStream()
    {
        if (!heldFrames.empty() && Clock::now() >= heldUntil) releaseHeldFrames();
        const auto route = device.streamRoute();
        if (route != lastStreamRoute) {
            if (route && options.realTime) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
                device.catchUpClock(device.config().clockStartMs + static_cast<std::uint32_t>(elapsed));
            }
            nextFrameDue = Clock::now();
            lastStreamRoute = route;
            event(route ? (*route == Route::usb ? "streaming on USB" : "streaming on TCP") : "stream stopped");
        }
        if (route && !device.readingLimitReached()) produceFrames(linkFor(*route));
        // Merged frames wait only for more frames of the same stream: once it has ended
        // (stopped, moved to the other link, or at its reading limit) they go out.
        const auto streaming = device.streamRoute();
        const bool streamGoesOn = streaming && !device.readingLimitReached();
        for (Link* link : {&pty, &tcp})
            if (!streamGoesOn || link != &linkFor(*streaming)) flushMerge(*link);
    }

    void produceFrames(Link& link)
    {
        const Route route = &link == &pty ? Route::usb : Route::tcp;
        const int closeAfter = device.config().faults.closeAfterFrames;
        // Readings are counted by the change in readingsProduced, so frames of any size are
        // counted correctly when silenced.
        const auto produceOne = [&] {
            const std::uint64_t produced = device.readingsProduced();
            Bytes frame = device.nextStreamFrame();
            const auto now = Clock::now();
            if (now < silentUntil || (now < heldUntil && now >= keptUntil)) {
                readingsSilenced += device.readingsProduced() - produced;
                return;
            }
            // Frames produced before keptUntil are held, and those from keptUntil up to heldUntil
            // are lost.
            if (now < heldUntil) {
                heldFrames.emplace_back(route, std::move(frame));
                return;
            }
            // Frames still held go out first, ahead of the current frame.
            releaseHeldFrames();
            enqueue(route, std::move(frame), true);
            // Once closeAfterFrames frames have gone out, the stream stops, the partial merge is
            // sent, and the link must close abruptly within two seconds.
            if (link.open() && closeAfter > 0 && ++link.streamFrames >= static_cast<std::uint64_t>(closeAfter)) {
                device.stopStreaming();
                flushMerge(link);
                link.closeBy = Clock::now() + std::chrono::seconds(2);
            }
        };
        if (options.realTime) {
            // Frame period = reading period × readings per frame ÷ speed, with speed at least
            // 0.001. For example, 1 ms × 10 readings ÷ speed 2 gives 5 ms.
            const auto framePeriod =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
                    device.readingPeriodMs() * device.readingsPerFrame() / std::max(options.speed, 1e-3)));
            const auto now = Clock::now();
            if (now - nextFrameDue > std::chrono::seconds(1)) nextFrameDue = now;  // resumed after a stall
            // Every frame that has fallen due since the last pass is produced now, so a late
            // wake-up catches up.
            while (nextFrameDue <= now && device.streamRoute() && !device.readingLimitReached()) {
                produceOne();
                nextFrameDue += framePeriod;
            }
            // Nobody reads: a real device's bytes go nowhere, and so do ours beyond a bound.
            while (link.pendingBytes > (1u << 20) && link.outbox.size() > 1) {
                link.pendingBytes -= link.outbox.back().size();
                link.outbox.pop_back();
            }
        } else if (link.open()) {
            // The backlog counts only what is ready to go: frames still being merged must
            // not stop the production of the frames that complete their merge.
            while (link.open() && link.pendingBytes < 16384 && device.streamRoute() && !device.readingLimitReached())
                produceOne();
        }
    }

    // Whether the host has taken every byte written to the link: the socket's send queue
    // is empty, or nothing waits unread on the pty's slave side (a poll there first pushes
    // the tty's pending input through, so no byte is left in between).
    bool hostTookEverything(const Link& link) const
    {
        if (!link.outbox.empty() || !link.mergeBuffer.empty()) return false;
        if (&link == &tcp) {
            int queued = 0;
            // If the queue size cannot be read, the host is taken to have everything.
            return ::ioctl(link.fd, SIOCOUTQ, &queued) != 0 || queued == 0;
        }
        if (link.holdFd < 0) return true;
        pollfd unread{link.holdFd, POLLIN, 0};
        return ::poll(&unread, 1, 0) == 0;
    }

    // The abrupt close of a link that reached its frame count. Closing a pty master throws
    // away what the slave has not read yet, and a reset drops what the socket has not
    // sent, so the close waits until the host has everything (or closeBy has passed).
    void finishClosing(Link& link)
    {
        // Only links with a scheduled close are handled. The remaining bytes are written before
        // the check.
        if (!link.open() || !link.closeBy) return;
        const bool broken = !writeLink(link);
        if (broken || hostTookEverything(link) || Clock::now() >= *link.closeBy) {
            event("closing the link abruptly");
            closeLink(link, true);
        }
    }

    // The buffer is cleared after the move because a moved-from vector's contents are unspecified.
    void flushMerge(Link& link)
    {
        if (link.mergeBuffer.empty()) return;
        link.pendingBytes += link.mergeBuffer.size();
        link.outbox.push_back(std::move(link.mergeBuffer));
        link.mergeBuffer.clear();
        link.mergedFrames = 0;
    }

    // Bytes from the host reach the device.
    void take(Route route, const std::uint8_t* data, std::size_t size)
    {
        deliver(device.receive(route, data, size));
        if (device.enteredDfu()) {
            event("entered update mode; leaving the bus");
            writeLink(linkFor(route));
            closeLink(pty, false);
            closeLink(tcp, false);
            if (listenFd >= 0) ::close(listenFd);
            listenFd = -1;
        }
    }

    // With tcpCommandDelayMs set, TCP bytes wait in lateTcpInput until their due time. A pty read
    // of nothing or a hard error changes nothing. A TCP read of zero bytes or a hard error ends
    // the client and stops a TCP stream.
    void readLink(Route route)
    {
        Link& link = linkFor(route);
        std::uint8_t buffer[4096];
        const ssize_t n =
            route == Route::tcp ? ::recv(link.fd, buffer, sizeof buffer, 0) : ::read(link.fd, buffer, sizeof buffer);
        if (n > 0) {
            const int late = device.config().faults.tcpCommandDelayMs;
            if (route == Route::tcp && late > 0)
                lateTcpInput.push_back(
                    Delayed{Clock::now() + std::chrono::milliseconds(late), route, Bytes(buffer, buffer + n)});
            else
                take(route, buffer, static_cast<std::size_t>(n));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (route == Route::tcp) {
            event("TCP client left");
            closeLink(tcp, false);
            if (device.streamRoute() == Route::tcp) device.stopStreaming();
        }
    }

    void acceptClient()
    {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // A client that just left may still have unread commands queued ahead of its end;
        // read them first, so its successor is not taken for a second client.
        if (!device.config().faults.stopReading) {
            // At most 64 reads of up to 4096 bytes each are tried, enough for the old client's end
            // to be seen if it is queued.
            for (int i = 0; i < 64 && tcp.open(); ++i)
                readLink(Route::tcp);
        }
        if (tcp.open()) {
            ::close(fd);  // one client at a time
            event("refused a second TCP client");
            return;
        }
        tcp.fd = fd;
        device.setTcpClientConnected(true);
        event("TCP client connected");
    }

    // Each pass makes frames, finishes pending closes and releases due answers and input. The poll
    // timeout is the nearest deadline found, or -1 to block until a descriptor or the eventfd is
    // ready.
    void run()
    {
        std::unique_lock lock(mutex);
        std::vector<pollfd> fds;
        while (!stopping) {
            produceStream();
            const auto now = Clock::now();
            int timeoutMs = -1;
            for (Link* link : {&pty, &tcp}) {
                finishClosing(*link);
                if (link->closeBy) timeoutMs = 1;  // the host's reading is not something to poll for
            }
            for (auto it = delayed.begin(); it != delayed.end();) {
                if (it->due <= now) {
                    enqueue(it->route, std::move(it->bytes), false);
                    it = delayed.erase(it);
                } else {
                    // Waits round up, so poll never wakes before the item is due and spins.
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(it->due - now).count();
                    timeoutMs = timeoutMs < 0 ? static_cast<int>(wait) : std::min(timeoutMs, static_cast<int>(wait));
                    ++it;
                }
            }
            // Late input is handed over only while a client is connected.
            while (!lateTcpInput.empty() && lateTcpInput.front().due <= now && tcp.open()) {
                const Bytes bytes = std::move(lateTcpInput.front().bytes);
                lateTcpInput.pop_front();
                take(Route::tcp, bytes.data(), bytes.size());
            }
            if (!lateTcpInput.empty()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(lateTcpInput.front().due - now).count();
                timeoutMs = timeoutMs < 0 ? static_cast<int>(wait) : std::min(timeoutMs, static_cast<int>(wait));
            }
            if (!heldFrames.empty()) {
                // A deadline already past becomes a zero-millisecond wait, not a negative one that
                // would block.
                const auto wait =
                    std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(heldUntil - now).count());
                timeoutMs = timeoutMs < 0 ? static_cast<int>(wait) : std::min(timeoutMs, static_cast<int>(wait));
            }
            if (device.streamRoute() && !device.readingLimitReached() && options.realTime) {
                const auto wait =
                    std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(nextFrameDue - now).count());
                timeoutMs = timeoutMs < 0 ? static_cast<int>(wait) : std::min(timeoutMs, static_cast<int>(wait));
            }
            // With the stopReading fault, POLLIN is not requested, so the host's bytes stay unread
            // in the kernel.
            const bool reading = !device.config().faults.stopReading;
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            const auto addLink = [&](Link& link) {
                short events = reading ? POLLIN : 0;
                if (!link.outbox.empty()) events |= POLLOUT;
                fds.push_back({link.fd, events, 0});
            };
            // Index 0 means absent, since slot 0 always holds the eventfd.
            const std::size_t ptyIndex = pty.open() ? (addLink(pty), fds.size() - 1) : 0;
            const std::size_t tcpIndex = tcp.open() ? (addLink(tcp), fds.size() - 1) : 0;
            const std::size_t listenIndex = listenFd >= 0 ? (fds.push_back({listenFd, POLLIN, 0}), fds.size() - 1) : 0;

            // The mutex is free only during poll, so the public methods can run; each one wakes
            // the loop afterwards.
            lock.unlock();
            ::poll(fds.data(), fds.size(), timeoutMs);
            lock.lock();
            // Reading the eventfd resets its counter, so it stops showing as readable.
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
            }
            // The descriptor is compared with the polled one because a public call may have closed
            // or replaced the link while the mutex was free. Results for an old descriptor are
            // ignored.
            if (ptyIndex && pty.open() && pty.fd == fds[ptyIndex].fd) {
                if (fds[ptyIndex].revents & POLLIN) readLink(Route::usb);
                if (pty.open() && (fds[ptyIndex].revents & POLLOUT) && !writeLink(pty)) closeLink(pty, false);
            }
            if (tcpIndex && tcp.open() && tcp.fd == fds[tcpIndex].fd) {
                // A hangup or error is also read, so that recv reports the end and the link is
                // closed.
                if (fds[tcpIndex].revents & (POLLIN | POLLHUP | POLLERR)) readLink(Route::tcp);
                if (tcp.open() && (fds[tcpIndex].revents & POLLOUT) && !writeLink(tcp)) {
                    // A host that resets the connection may have sent a last command
                    // first (STOP_STREAM); a device still reads what it received.
                    if (reading) {
                        for (int i = 0; i < 64 && tcp.open(); ++i)
                            readLink(Route::tcp);
                    }
                    if (tcp.open()) {
                        event("TCP client gone");
                        closeLink(tcp, false);
                    }
                }
            }
            if (listenIndex && listenFd >= 0 && (fds[listenIndex].revents & POLLIN)) acceptClient();
        }
    }
};

// The default options are used.
ScannerSimulator::ScannerSimulator(const SimConfig& config) : ScannerSimulator(config, Options{}) {}
ScannerSimulator::ScannerSimulator(const SimConfig& config, Options options)
    : m_impl(std::make_unique<Impl>(config, options))
{
}
// The destructor is defined here, where Impl is complete, as std::unique_ptr requires.
ScannerSimulator::~ScannerSimulator() = default;

std::string ScannerSimulator::plugIn()
{
    std::lock_guard lock(m_impl->mutex);
    auto path = m_impl->plugIn();
    m_impl->wake();
    return path;
}

// Unplugging also stops a stream that was running over USB.
void ScannerSimulator::unplug()
{
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->pty.open()) m_impl->event("unplugged");
    m_impl->closeLink(m_impl->pty, false);
    if (m_impl->device.streamRoute() == Route::usb) m_impl->device.stopStreaming();
    m_impl->wake();
}

// The device takes the given firmware version, then plugs in at a new pseudo-terminal path, which
// is returned.
std::string ScannerSimulator::returnFromUpdateMode(std::uint8_t firmwareMajor, std::uint8_t firmwareMinor)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->device.leaveUpdateMode(firmwareMajor, firmwareMinor);
    m_impl->event("left update mode with firmware " + std::to_string(firmwareMajor) + "." +
                  std::to_string(firmwareMinor));
    auto path = m_impl->plugIn();
    m_impl->wake();
    return path;
}

std::uint16_t ScannerSimulator::listenTcp(std::uint16_t port)
{
    std::lock_guard lock(m_impl->mutex);
    auto result = m_impl->listen(port);
    m_impl->wake();
    return result;
}

// Ends the current client, reset if abrupt, and stops a stream that ran over TCP.
void ScannerSimulator::closeTcpClient(bool abrupt)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->closeLink(m_impl->tcp, abrupt);
    if (m_impl->device.streamRoute() == Route::tcp) m_impl->device.stopStreaming();
    m_impl->wake();
}

void ScannerSimulator::startStreaming(Route route)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->device.startStreaming(route);
    m_impl->wake();
}

void ScannerSimulator::stopStreaming()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->device.stopStreaming();
    m_impl->wake();
}

void ScannerSimulator::silence(std::chrono::milliseconds duration)
{
    std::lock_guard lock(m_impl->mutex);
    // The loop is not woken; the window applies to the next frame produced.
    m_impl->silentUntil = Clock::now() + duration;
}

// keeps is capped at duration. For example, hold(1000 ms, 300 ms) keeps frames from the first 300
// ms, loses those from 300 to 1000 ms, and sends the kept ones at 1000 ms.
void ScannerSimulator::hold(std::chrono::milliseconds duration, std::chrono::milliseconds keeps)
{
    std::lock_guard lock(m_impl->mutex);
    const auto now = Clock::now();
    m_impl->heldUntil = now + duration;
    m_impl->keptUntil = now + std::min(keeps, duration);
    m_impl->wake();
}

void ScannerSimulator::setFaults(const Faults& faults)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->device.faults() = faults;
    m_impl->wake();
}

void ScannerSimulator::setFlow(const FlowModel& flow)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->device.flow() = flow;
}

void ScannerSimulator::stepClock(std::optional<std::int64_t> byMs)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->device.stepClock(byMs);
}

// Bytes go straight to the link's outbox as an answer. They skip the delayed list, so they can
// overtake late answers, but not stream frames already produced.
void ScannerSimulator::inject(Route route, const Bytes& bytes)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->enqueue(route, bytes, false);
    m_impl->wake();
}

// Everything is read under one lock, so the values agree with each other. streamBytesPending also
// counts merge buffers, which pendingBytes leaves out.
ScannerSimulator::Snapshot ScannerSimulator::snapshot()
{
    std::lock_guard lock(m_impl->mutex);
    const auto& d = m_impl->device;
    Snapshot s;
    s.streamRoute = d.streamRoute();
    s.settings = d.settings();
    s.framesProduced = d.framesProduced();
    s.readingsProduced = d.readingsProduced();
    s.readingsSilenced = m_impl->readingsSilenced;
    s.clockMs = d.clockMs();
    s.commands = d.commandsReceived();
    s.bytesSkipped = d.bytesSkipped();
    s.enteredDfu = d.enteredDfu();
    s.plugged = m_impl->pty.open();
    s.ptyPath = m_impl->pty.path;
    s.tcpClientConnected = m_impl->tcp.open();
    s.tcpPort = m_impl->tcpPort;
    s.streamBytesPending = m_impl->pty.pendingBytes + m_impl->tcp.pendingBytes + m_impl->pty.mergeBuffer.size() +
                           m_impl->tcp.mergeBuffer.size();
    return s;
}

// The handler runs with the mutex held, on the loop thread or the caller's thread. A call back
// into the simulator from it would deadlock.
void ScannerSimulator::setEventHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->onEvent = std::move(handler);
}

}  // namespace quorvel::sim
