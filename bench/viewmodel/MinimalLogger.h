// The least a logger of the same streams needs, as the baseline of the logging benchmark:
// one thread reads every scanner's socket, decodes the frames with the application's own
// codec and puts rows together as soon as every scanner has its next reading; one thread
// writes them from a buffer every 20 ms. The rows are formatted by the same code as the
// application's log, so both do the same work per row.
#pragma once

#include "acquisition/CSVLogFormat.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {

class MinimalLogger {
public:
    MinimalLogger(const std::vector<std::uint16_t>& ports, const std::filesystem::path& file)
    {
        // Written once by stop() to wake the reader's poll, which otherwise waits with no timeout.
        m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_fileFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::uint16_t port : ports) {
            Scanner s;
            s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(s.fd);
                // A failed connect leaves m_ok false and starts no thread, so ok() reports it; the
                // destructor closes only the sockets already kept in m_scanners.
                return;
            }
            s.endpoint = makeScannerProtocolEndpoint(ScannerFamily::tm40);
            m_scanners.push_back(std::move(s));
        }
        for (Scanner& s : m_scanners) {
            // Callbacks are set only after every Scanner is in the vector: a push_back that
            // reallocates would move each queue and leave a captured pointer dangling.
            std::deque<CSVLogItem>* queue = &s.queue;
            // Each reading of a pressure frame becomes one queued item; packets of any other kind
            // are dropped.
            s.endpoint->setOnPacket([queue](const ScannerPacket& packet) {
                if (const auto* frame = std::get_if<PressureFrameSummary>(&packet))
                    for (const PressureReading& r : frame->readings)
                        queue->push_back(CSVLogItem::make(r, nullptr));
            });
            const auto start = s.endpoint->encodeControlCommand(ScannerControlCommand::startStreamTCP);
            // The start command is sent while the socket still blocks; a failed encode or send
            // returns with m_ok false.
            if (!start || ::send(s.fd, start->bytes.data(), start->bytes.size(), MSG_NOSIGNAL) < 0) return;
            ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
        }
        // The threads start only when the file, the eventfd and a socket for every port all
        // succeeded.
        m_ok = m_fileFd >= 0 && m_stopFd >= 0 && m_scanners.size() == ports.size();
        if (!m_ok) return;
        m_reader = std::thread([this] { readLoop(); });
        m_writer = std::thread([this] { writeLoop(); });
    }

    // stop() joins both threads before the sockets and the eventfd are closed, so the reader never
    // polls a closed descriptor.
    ~MinimalLogger()
    {
        stop();
        for (Scanner& s : m_scanners)
            ::close(s.fd);
        if (m_stopFd >= 0) ::close(m_stopFd);
    }

    bool ok() const { return m_ok; }
    // Counted by the reader as rows are assembled, not as they reach the file, so it can run ahead
    // of the file by the writer's pending batch; atomic because the caller reads it from another
    // thread.
    std::uint64_t rows() const { return m_rows; }

    // Stops the streams, writes what is pending and closes the file.
    void stop()
    {
        // The reader is joined before the writer is told to stop, so no row reaches m_pending
        // after the writer's last swap; the joinable checks make a second call skip both threads.
        if (m_reader.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(m_stopFd, &one, sizeof one);
            m_reader.join();
        }
        if (m_writer.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
            }
            m_wake.notify_one();
            m_writer.join();
        }
        // Sent after both threads have ended; no reply is read.
        for (Scanner& s : m_scanners) {
            if (const auto stopStream = s.endpoint->encodeControlCommand(ScannerControlCommand::stopStream))
                [[maybe_unused]]
                auto n = ::send(s.fd, stopStream->bytes.data(), stopStream->bytes.size(), MSG_NOSIGNAL);
        }
        if (m_fileFd >= 0) ::close(m_fileFd);
        m_fileFd = -1;
    }

private:
    struct Scanner {
        int fd = -1;
        std::unique_ptr<ScannerProtocolEndpoint> endpoint;
        std::deque<CSVLogItem> queue;
    };

    void readLoop()
    {
        std::vector<pollfd> fds;
        // Slot 0 is the stop eventfd, so fds[i] belongs to m_scanners[i - 1].
        fds.push_back({m_stopFd, POLLIN, 0});
        for (const Scanner& s : m_scanners)
            fds.push_back({s.fd, POLLIN, 0});
        std::vector<std::uint8_t> buffer(65536);
        std::string rows;
        std::uint64_t logTime = 0;
        for (;;) {
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                if (n > 0) m_scanners[i - 1].endpoint->ingest(std::span(buffer.data(), static_cast<std::size_t>(n)));
            }
            rows.clear();
            // A row is built only while every queue holds a reading, taking one reading per
            // scanner in slot order; with queues of 3, 5 and 4 readings, three rows come out and
            // 0, 2 and 1 readings stay queued.
            for (;;) {
                bool complete = true;
                for (const Scanner& s : m_scanners)
                    complete = complete && !s.queue.empty();
                if (!complete) break;
                // The first column is the row's index from 0, not a clock time.
                rows += std::to_string(logTime++);
                for (Scanner& s : m_scanners) {
                    rows += ',';
                    csvlog::appendScannerCells(rows, &s.queue.front(), false, ',');
                    s.queue.pop_front();
                }
                rows += '\n';
                ++m_rows;
            }
            // Rows are handed over once per poll pass, so the mutex is taken once however many
            // rows were built.
            if (!rows.empty()) {
                std::lock_guard lock(m_mutex);
                m_pending += rows;
            }
        }
    }

    void writeLoop()
    {
        std::string taken;
        for (bool last = false; !last;) {
            {
                std::unique_lock lock(m_mutex);
                // Wakes every 20 ms, or at once on stop; the whole pending text is swapped out
                // under the lock and written outside it, so the reader never waits on the disk.
                m_wake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_stopping; });
                // The pass that sees m_stopping still writes what it took, then ends the loop.
                last = m_stopping;
                taken.swap(m_pending);
            }
            for (std::size_t done = 0; done < taken.size();) {
                const ssize_t n = ::write(m_fileFd, taken.data() + done, taken.size() - done);
                // A failed or zero-length write drops the rest of this batch.
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            taken.clear();
        }
    }

    std::vector<Scanner> m_scanners;
    int m_stopFd = -1;
    int m_fileFd = -1;
    bool m_ok = false;
    std::atomic<std::uint64_t> m_rows{0};
    std::thread m_reader;
    std::thread m_writer;
    // Guards m_pending and m_stopping.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_pending;
    bool m_stopping = false;
};

}  // namespace quorvel::bench
