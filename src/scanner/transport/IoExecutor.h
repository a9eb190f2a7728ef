// One I/O thread with a task queue, descriptor readiness by poll() and delayed work.
// It stands in for a serial dispatch queue with its read source: every task, every
// readiness handler and every timer of one executor runs on its one thread, in order,
// so the transports keep their state without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvel {

class IoExecutor {
public:
    using Task = std::function<void()>;
    using Id = std::uint64_t;  // 0 is never handed out

    // `name` becomes the thread name (at most 15 characters are kept).
    explicit IoExecutor(std::string name);
    // Stops the thread after the task that runs now. From any other thread it waits for
    // the thread to end; from the executor's own thread (a task or handler destroying its
    // owner) it lets the thread finish by itself, so it never waits for itself. Queued
    // tasks and timers that have not run are dropped.
    ~IoExecutor();

    IoExecutor(const IoExecutor&) = delete;
    IoExecutor& operator=(const IoExecutor&) = delete;

    bool isCurrentThread() const;

    // Queues a task; runs after the tasks queued before it.
    void post(Task task);
    // Runs the task on the executor's thread and returns when it has run; an exception it
    // throws is rethrown here. On the executor's own thread it runs at once, in place.
    // Throws std::runtime_error when the executor is stopping and the task cannot run.
    void runSync(const Task& task);

    // Runs `task` once after `delay` (a negative delay counts as none), unless cancelled
    // first.
    Id postDelayed(std::chrono::milliseconds delay, Task task);
    // Cancels a delayed task; nothing when it has already run or was cancelled. Called on
    // the executor's thread, a cancelled task is guaranteed not to run afterwards.
    void cancelDelayed(Id id);

    // Calls `handler` on the executor's thread each time `fd` is readable (level
    // triggered; hang-up and error conditions count as readable so a read reports them),
    // or writable when `writable` is set. The descriptor stays owned by the caller, who
    // must unwatch it before closing it. Only on the executor's thread (checked in debug
    // builds): the watch list belongs to the poll loop.
    Id watch(int fd, bool writable, Task handler);

    // What a paced read found, which decides when it runs next.
    enum class ReadResult {
        nothing,  // poll the descriptor again: the next bytes after a pause are read at once
        some,     // read again after the period, whether or not the descriptor is readable
        backlog,  // stopped at its own limit with more waiting: read again in the next turn
    };
    using ReadHandler = std::function<ReadResult()>;
    // Like watch for reading, but paced by the clock while data keeps coming: after a read
    // that found something the descriptor is not polled; `handler` runs again `period`
    // after that read began, and then finds every frame that came in meanwhile. A stream
    // of frames then costs one wake per period instead of one per frame, and its bytes
    // reach the handler at most `period` later than they would have (a read after a pause
    // is not delayed). The pace ends with the second read in a row that finds nothing (one
    // is allowed, since frames seldom come evenly). A hang-up or error is seen by the next
    // read, likewise. Only on the executor's thread; stopped by unwatch.
    Id watchPaced(int fd, std::chrono::milliseconds period, ReadHandler handler);
    // Stops a watch; the handler is not called again afterwards. Only on the executor's
    // thread, like watch.
    void unwatch(Id id);

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace quorvel
