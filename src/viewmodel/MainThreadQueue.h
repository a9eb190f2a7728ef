// Work handed from the transports' I/O threads to the view model on the main thread. A
// plain mutex guards the queue, so everything a piece of work carries is published to the
// main thread by that lock (which the thread sanitizer sees, unlike Qt's own event queue);
// an eventfd wakes the main thread's event loop. Work runs only while the view model that
// drains the queue exists: once it is gone, queued work is dropped unrun.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace quorvel {

class QuorvelViewModel;

class MainThreadQueue {
public:
    using Work = std::function<void(QuorvelViewModel&)>;

    MainThreadQueue();
    ~MainThreadQueue();
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Any thread.
    void post(Work work);
    // Main thread: everything queued so far, in order; clears the wake-up.
    std::deque<Work> take();
    // Readable while work is queued.
    int wakeDescriptor() const { return m_wakeFd; }

private:
    std::mutex m_mutex;
    std::deque<Work> m_work;
    int m_wakeFd = -1;
};

}  // namespace quorvel
