/*
 * Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the main thread: the handler writes each
 * signal's number as one byte into a non-blocking socket pair, a notifier on the read end wakes
 * the event loop, and readSignals emits terminationRequested once per byte read.
 */
#include "app/TerminationSignals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel {

namespace {

// The handler may only write the signal number into this pipe; the main thread reads it.
int signalPipe[2] = {-1, -1};
constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void writeSignalToPipe(int signalNumber)
{
    // Restored afterwards because the write may change errno while the interrupted code is about
    // to read it.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    std::signal(SIGXFSZ, SIG_IGN);
    // If the pair cannot be made, no handler is installed and these signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
    m_notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
    struct sigaction action {};
    action.sa_handler = writeSignalToPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : handledSignals)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    for (const int number : handledSignals)
        std::signal(number, SIG_DFL);
    m_notifier.reset();
    for (int& fd : signalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::readSignals()
{
    unsigned char byte = 0;
    // The read end is non-blocking, so the loop ends once it has read every byte written so far.
    while (::read(signalPipe[0], &byte, 1) == 1)
        emit terminationRequested(byte);
}

}  // namespace quorvel
