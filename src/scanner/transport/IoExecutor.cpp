#include "scanner/transport/IoExecutor.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quorvel {

using Clock = std::chrono::steady_clock;

struct IoExecutor::State {
    std::mutex mutex;
    std::deque<Task> tasks;
    struct Timer {
        Clock::time_point due;
        Task task;
    };
    std::map<Id, Timer> timers;  // guarded by mutex; ordered by id, scanned for the earliest
    struct Watch {
        int fd;
        bool writable;
        std::shared_ptr<ReadHandler> handler;
        Clock::duration period{};  // zero: an ordinary watch, polled always
        // A paced watch that reads by the clock: not polled, its handler runs then.
        std::optional<Clock::time_point> readAt;
        ReadResult lastResult = ReadResult::nothing;
    };
    std::map<Id, Watch> watches;  // touched only on the executor's thread
    Id nextId = 1;
    bool stopping = false;
    int wakeFd = -1;
    std::thread::id threadId;

    void wake()
    {
        const std::uint64_t one = 1;
        // A full eventfd counter still wakes the poll; nothing to handle.
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    // Enters a watch under a fresh id; on the executor's thread only.
    Id addWatch(Watch watch)
    {
        Id id;
        {
            std::lock_guard lock(mutex);
            id = nextId++;
        }
        watches.emplace(id, std::move(watch));
        return id;
    }

    void run();
    // Runs a watch's handler; for a paced watch, sets when it runs next by what it found.
    void runWatch(Id id);
};

void IoExecutor::State::runWatch(Id id)
{
    // A handler may unwatch others (or itself): the watch is looked up again each time.
    auto it = watches.find(id);
    if (it == watches.end()) return;
    auto handler = it->second.handler;  // keeps the handler alive while it runs
    const auto started = Clock::now();
    const ReadResult result = (*handler)();
    it = watches.find(id);
    if (it == watches.end() || it->second.period == Clock::duration::zero()) return;
    Watch& watch = it->second;
    const bool byTheClock = watch.readAt.has_value();
    const ReadResult before = std::exchange(watch.lastResult, result);
    switch (result) {
    case ReadResult::nothing:
        // Frames seldom come evenly (a device or a busy sender lets two go together, then
        // none): an empty read by the clock right after one that found frames keeps the
        // pace, the next empty one ends it. Bytes that come meanwhile still wait no longer
        // than the period.
        if (byTheClock && before == ReadResult::some)
            watch.readAt = started + watch.period;
        else
            watch.readAt.reset();
        break;
    case ReadResult::some: watch.readAt = started + watch.period; break;
    case ReadResult::backlog: watch.readAt = started; break;
    }
}

void IoExecutor::State::run()
{
    std::vector<pollfd> fds;
    std::vector<Id> fdOwners;
    std::vector<Id> dueReads;
    for (;;) {
        std::deque<Task> ready;
        std::vector<std::pair<Clock::time_point, Id>> dueTimers;
        int timeoutMs = -1;
        {
            std::unique_lock lock(mutex);
            if (stopping) return;
            ready.swap(tasks);
            const auto now = Clock::now();
            for (const auto& [id, timer] : timers) {
                if (timer.due <= now) {
                    dueTimers.emplace_back(timer.due, id);
                } else {
                    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count();
                    const int clamped = static_cast<int>(std::min<long long>(waitMs, 24 * 3600 * 1000));
                    if (timeoutMs < 0 || clamped < timeoutMs) timeoutMs = clamped;
                }
            }
        }
        // Timers that fell due together run by due time (ties in the order they were set).
        std::sort(dueTimers.begin(), dueTimers.end());
        // Tasks and timers that ran may have queued more work; poll without waiting then.
        const bool ranSomething = !ready.empty() || !dueTimers.empty();
        for (auto& task : ready) {
            task();
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        for (const auto& dueTimer : dueTimers) {
            const Id id = dueTimer.second;
            // Taken out only now: a task or timer that ran before it in this turn may have
            // cancelled it, and a cancelled timer must not run.
            Task task;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                auto it = timers.find(id);
                if (it == timers.end()) continue;
                task = std::move(it->second.task);
                timers.erase(it);
            }
            task();
        }
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        // Paced reads that are due, in the order they were watched.
        dueReads.clear();
        const auto readsDue = Clock::now();
        for (const auto& [id, watch] : watches) {
            if (watch.readAt && *watch.readAt <= readsDue) dueReads.push_back(id);
        }
        for (const Id id : dueReads) {
            runWatch(id);
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        if (ranSomething) timeoutMs = 0;

        fds.clear();
        fdOwners.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        fdOwners.push_back(0);
        const auto now = Clock::now();
        for (const auto& [id, watch] : watches) {
            if (watch.readAt) {
                // Read by the clock: the poll waits no longer than until that read.
                const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(*watch.readAt - now).count();
                const int clamped = static_cast<int>(std::clamp<long long>(waitMs, 0, 24 * 3600 * 1000));
                if (timeoutMs < 0 || clamped < timeoutMs) timeoutMs = clamped;
                continue;
            }
            fds.push_back({watch.fd, static_cast<short>(watch.writable ? POLLOUT : POLLIN), 0});
            fdOwners.push_back(id);
        }
        const int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n <= 0) continue;  // timeout, or EINTR
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd, &count, sizeof count);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].revents & POLLNVAL) {
                // Closed behind our back: polling it again would only spin.
                watches.erase(fdOwners[i]);
                continue;
            }
            runWatch(fdOwners[i]);
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
    }
}

IoExecutor::IoExecutor(std::string name) : m_state(std::make_shared<State>())
{
    m_state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_state->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::mutex startMutex;
    std::condition_variable started;
    bool haveId = false;
    std::thread thread([state = m_state, name, &startMutex, &started, &haveId] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        {
            // Notified under the lock: the constructor's condition variable goes away as
            // soon as it sees haveId.
            std::lock_guard lock(startMutex);
            state->threadId = std::this_thread::get_id();
            haveId = true;
            started.notify_one();
        }
        state->run();
        // Dropped tasks may hold the last references to their owners' state; release them
        // here, on this thread, before the state itself goes.
        std::deque<Task> tasks;
        std::map<Id, State::Timer> timers;
        {
            std::lock_guard lock(state->mutex);
            tasks.swap(state->tasks);
            timers.swap(state->timers);
        }
        state->watches.clear();
        tasks.clear();
        timers.clear();
        ::close(state->wakeFd);
        state->wakeFd = -1;
    });
    {
        std::unique_lock lock(startMutex);
        started.wait(lock, [&] { return haveId; });
    }
    m_thread = std::move(thread);
}

IoExecutor::~IoExecutor()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        m_state->wake();
    }
    if (std::this_thread::get_id() == m_thread.get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

bool IoExecutor::isCurrentThread() const
{
    return std::this_thread::get_id() == m_state->threadId;
}

void IoExecutor::post(Task task)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) return;
    m_state->tasks.push_back(std::move(task));
    m_state->wake();
}

namespace {
// Shared between a runSync caller and its task, so that neither outlives what it touches:
// the task may be dropped unrun when the executor stops, and that must wake the caller too.
struct SyncCall {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    bool ran = false;
    std::exception_ptr failure;

    void finish(bool didRun)
    {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        ran = didRun;
        condition.notify_one();
    }
};
struct SyncGuard {
    explicit SyncGuard(std::shared_ptr<SyncCall> c) : call(std::move(c)) {}
    SyncGuard(const SyncGuard&) = delete;
    SyncGuard& operator=(const SyncGuard&) = delete;
    ~SyncGuard() { call->finish(false); }
    std::shared_ptr<SyncCall> call;
};
}  // namespace

void IoExecutor::runSync(const Task& task)
{
    if (isCurrentThread()) {
        task();
        return;
    }
    auto call = std::make_shared<SyncCall>();
    auto guard = std::make_shared<SyncGuard>(call);
    post([&task, guard] {
        try {
            task();
        } catch (...) {
            std::lock_guard lock(guard->call->mutex);
            guard->call->failure = std::current_exception();
        }
        guard->call->finish(true);
    });
    guard.reset();
    std::exception_ptr failure;
    {
        std::unique_lock lock(call->mutex);
        call->condition.wait(lock, [&] { return call->done; });
        if (!call->ran) throw std::runtime_error("I/O thread has stopped");
        // Taken out here: the exception must not be released by the I/O thread later.
        failure = std::move(call->failure);
        call->failure = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

IoExecutor::Id IoExecutor::postDelayed(std::chrono::milliseconds delay, Task task)
{
    // Bounded so that now + delay cannot overflow the clock's nanosecond count.
    constexpr std::chrono::milliseconds longest = std::chrono::seconds(1'000'000);
    const auto wait = std::clamp(delay, std::chrono::milliseconds(0), longest);
    std::lock_guard lock(m_state->mutex);
    const Id id = m_state->nextId++;
    if (m_state->stopping) return id;
    m_state->timers.emplace(id, State::Timer{Clock::now() + wait, std::move(task)});
    m_state->wake();
    return id;
}

void IoExecutor::cancelDelayed(Id id)
{
    Task dropped;  // destroyed outside the lock: it may own things whose destructors post
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->timers.find(id);
    if (it == m_state->timers.end()) return;
    dropped = std::move(it->second.task);
    m_state->timers.erase(it);
}

IoExecutor::Id IoExecutor::watch(int fd, bool writable, Task handler)
{
    assert(isCurrentThread() && "IoExecutor::watch off its thread");
    auto read = std::make_shared<ReadHandler>([handler = std::move(handler)] {
        handler();
        return ReadResult::nothing;
    });
    return m_state->addWatch(
        State::Watch{fd, writable, std::move(read), Clock::duration::zero(), std::nullopt, ReadResult::nothing});
}

IoExecutor::Id IoExecutor::watchPaced(int fd, std::chrono::milliseconds period, ReadHandler handler)
{
    assert(isCurrentThread() && "IoExecutor::watch off its thread");
    // A period of zero would make this an ordinary watch; the shortest pace is 1 ms.
    const Clock::duration pace = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
    return m_state->addWatch(State::Watch{fd, false, std::make_shared<ReadHandler>(std::move(handler)), pace,
                                          std::nullopt, ReadResult::nothing});
}

void IoExecutor::unwatch(Id id)
{
    assert(isCurrentThread() && "IoExecutor::unwatch off its thread");
    m_state->watches.erase(id);
}

}  // namespace quorvel
