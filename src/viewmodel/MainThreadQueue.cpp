/*
 * Backs the queue with a non-blocking eventfd counter: post appends under the mutex and then adds
 * one, which makes the descriptor readable; take reads the counter back to zero before swapping
 * the queue out.
 */
#include "viewmodel/MainThreadQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace quorvel {

MainThreadQueue::MainThreadQueue() : m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainThreadQueue::~MainThreadQueue()
{
    ::close(m_wakeFd);
}

void MainThreadQueue::post(Work work)
{
    {
        std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
}

std::deque<MainThreadQueue::Work> MainThreadQueue::take()
{
    std::uint64_t count = 0;
    // Reading before taking the lock is safe: work posted after this read raises the counter
    // again, so no queued work is left without a wake-up.
    [[maybe_unused]] const auto read = ::read(m_wakeFd, &count, sizeof count);
    std::lock_guard lock(m_mutex);
    return std::exchange(m_work, {});
}

}  // namespace quorvel
