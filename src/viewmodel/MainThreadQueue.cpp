#include "viewmodel/MainThreadQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace quorvel {

MainThreadQueue::MainThreadQueue() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainThreadQueue::~MainThreadQueue()
{
    ::close(wakeFd_);
}

void MainThreadQueue::post(Work work)
{
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

std::deque<MainThreadQueue::Work> MainThreadQueue::take()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(work_, {});
}

}  // namespace quorvel
