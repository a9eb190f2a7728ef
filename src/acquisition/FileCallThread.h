// A thread of its own for the calls that hold a descriptor of a user's file (a log file, a
// calibration file being imported), with a descriptor table of its own.
//
// A file on a network share that has stopped answering cannot be closed: closing it asks
// the share to flush, and the share does not answer. A child process closes its inherited
// close-on-exec descriptors inside execve, so while such a file is open in the window's
// table, every program the window starts (a file chooser, dfu-util) waits in its execve
// for the share. Opened here, the file exists only in this thread's table, which no
// child process inherits.
//
// A descriptor number means something else in that table: the event loop's wake-ups, a
// pipe or a socket of the window's table are not there, and a file opened here may get
// the very number of one of them. So nothing may run here that wakes or signals another
// thread through a descriptor (Qt's posted events and queued signals, QPromise, the view
// model's queue). Callers hand a call over and wait for it through a mutex and a
// condition variable only; what it returns or throws comes back by value. Asynchronous
// signals are blocked here too, as their handlers often write to a descriptor.
//
// Where the kernel cannot give a thread a table of its own (before Linux 5.9), or no
// thread can be started, the calls run on the caller's thread as any other call does. In
// thread-sanitizer builds the thread keeps the shared table (FileCallThread.cpp says why).
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvel {

class FileCallThread {
public:
    FileCallThread();
    // Waits only for a call that is running (a caller is waiting for it too).
    ~FileCallThread();
    FileCallThread(const FileCallThread&) = delete;
    FileCallThread& operator=(const FileCallThread&) = delete;

    // Whether the calls run in a descriptor table of their own.
    bool hasOwnTable() const { return m_ownTable; }

    // Runs `call` on the thread and returns what it returned, or throws what it threw.
    // The caller waits, however long the call takes. One call at a time; callers on
    // several threads take turns.
    template <typename Call>
    std::invoke_result_t<Call&> run(Call&& call)
    {
        using Result = std::invoke_result_t<Call&>;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<Result>) {
            auto wrapped = [&] {
                try {
                    call();
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            perform(&invoke<decltype(wrapped)>, &wrapped);
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<Result> result;
            auto wrapped = [&] {
                try {
                    result.emplace(call());
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            perform(&invoke<decltype(wrapped)>, &wrapped);
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }
    }

private:
    template <typename Work>
    static void invoke(void* work)
    {
        (*static_cast<Work*>(work))();
    }
    // Runs work(context) on the thread (here, without a table of its own) and returns once
    // it has run. The work never throws.
    void perform(void (*work)(void*), void* context);
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_settled = false;  // the thread has said whether its table is its own
    bool m_ownTable = false;
    bool m_serving = false;  // the calls are handed to the thread
    bool m_busy = false;              // a caller's call is handed over or running
    void (*m_work)(void*) = nullptr;  // the call handed over, until it has run
    void* m_context = nullptr;
    bool m_ending = false;
    std::thread m_thread;
};

}  // namespace quorvel
