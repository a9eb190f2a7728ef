// Small helpers shared by the transport tests: a hold on an executor's thread, a pseudo-terminal pair, counting open
// descriptors, a thread-safe event log and a loopback listener.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "scanner/transport/IoExecutor.h"
#include "support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace quorvel::testing {

// Keeps the executor's thread in a task until released, so nothing set meanwhile runs yet:
// what is posted meanwhile then runs in one turn, before any timer it sets.
class ThreadHold {
public:
    explicit ThreadHold(IoExecutor& executor)
    {
        executor.post([released = m_released.get_future().share()] { released.wait(); });
    }
    ~ThreadHold() { release(); }
    void release()
    {
        if (!m_done) m_released.set_value();
        m_done = true;
    }

private:
    std::promise<void> m_released;
    bool m_done = false;
};

// The descriptors open in this process, each with what it refers to ("socket:[inode]"), so
// that a number closed and opened again for something else counts as another descriptor.
inline std::set<std::pair<int, std::string>> openDescriptors()
{
    std::set<std::pair<int, std::string>> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || end == entry->d_name || fd == own) continue;
            char target[256];
            const ssize_t size = ::readlinkat(own, entry->d_name, target, sizeof target);
            // Closed between the listing and the look.
            if (size > 0) open.emplace(static_cast<int>(fd), std::string(target, static_cast<std::size_t>(size)));
        }
        ::closedir(dir);
    }
    return open;
}

// Of `some`, those still open.
inline std::vector<std::pair<int, std::string>> stillOpen(const std::set<std::pair<int, std::string>>& some)
{
    std::vector<std::pair<int, std::string>> open;
    std::ranges::set_intersection(some, openDescriptors(), std::back_inserter(open));
    return open;
}

inline int openDescriptorCount()
{
    return static_cast<int>(openDescriptors().size());
}

// A pseudo-terminal whose slave stands in for a USB serial node; closing the master is an
// unplug.
struct PtyPair {
    int master = -1;
    std::string slavePath;

    PtyPair()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("pty");
        char name[128];
        if (::ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("ptsname");
        slavePath = name;
    }
    ~PtyPair() { closeMaster(); }
    void closeMaster()
    {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void writeMaster(const std::vector<std::uint8_t>& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("pty write");
            done += static_cast<std::size_t>(n);
        }
    }
};

// Records texts from any thread, in order.
class EventLog {
public:
    void add(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::size_t count(const std::string& event) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& e : m_events)
            n += e == event ? 1 : 0;
        return n;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;

    explicit Listener(int backlog = 4, int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, backlog);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() const
    {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(waitLimit.count())) <= 0) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads until `count` bytes arrived or the peer goes quiet for the wait limit. A socket or a
// pseudo-terminal master: read(), not recv(), so both work.
inline std::vector<std::uint8_t> readExactly(int fd, std::size_t count)
{
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(waitLimit.count())) <= 0) break;
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace quorvel::testing
