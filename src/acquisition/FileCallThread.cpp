#include "acquisition/FileCallThread.h"

#include <csignal>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace quorvel {

FileCallThread::FileCallThread()
{
    try {
        m_thread = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
        return;  // no thread to be had: the calls run on the caller's thread
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_settled; });
}

FileCallThread::~FileCallThread()
{
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void FileCallThread::perform(void (*work)(void*), void* context)
{
    if (!m_serving) {
        work(context);
        return;
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_busy; });
    m_busy = true;
    m_work = work;
    m_context = context;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_work == nullptr; });
    m_busy = false;
    m_changed.notify_all();
}

void FileCallThread::serve()
{
    ::pthread_setname_np(::pthread_self(), "file-calls");
    // A handler of an asynchronous signal (a quit's, a child's) typically writes to a
    // descriptor of the window's table by its number; here that number is missing or
    // another file. Faults stay unblocked, so a crash here is still reported as one.
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&blocked, fault);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer keeps one descriptor table per process, by number. A file opened
    // in a table of its own takes a number that the window's table uses for another
    // descriptor (the event loop's wake-up, say), and the sanitizer, taking the two for
    // one, loses the synchronisation it derives from that descriptor and reports races on
    // whatever memory it guarded: none of them real, and too many to suppress narrowly.
    // Its builds keep the shared table; the calls still run here.
    const bool ownTable = false;
    const bool serving = true;
#else
    // A table of its own, with none of the window's descriptors in it.
    const bool ownTable = ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
    const bool serving = ownTable;
#endif

    std::unique_lock lock(m_mutex);
    m_ownTable = ownTable;
    m_serving = serving;
    m_settled = true;
    m_changed.notify_all();
    if (!serving) return;
    while (true) {
        m_changed.wait(lock, [&] { return m_work != nullptr || m_ending; });
        if (m_work == nullptr) return;
        void (*work)(void*) = m_work;
        void* context = m_context;
        lock.unlock();
        work(context);
        lock.lock();
        m_work = nullptr;
        m_context = nullptr;
        m_changed.notify_all();
    }
}

}  // namespace quorvel
