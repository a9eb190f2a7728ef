// Awaiting one emission of a signal on the awaiting thread, at most for a while.
//
// QCoro's own signal await queues its wake-up call with the await itself as the target. A
// second emission before the first call is delivered, or a limit that ends the await while
// an emission's call is queued, later delivers a call into an await that is gone, and the
// process crashes in the event loop. Here the calls go to an object of the await's own:
// when the await ends, that object's pending calls are dropped with it.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <utility>

namespace quorvel {

template <typename Sender, typename Signal>
class SignalWait {
public:
    SignalWait(Sender* sender, Signal signal, std::chrono::milliseconds limit)
        : m_sender(sender), m_signal(signal), m_limit(limit)
    {
    }
    // Moved (as co_await may move it) only before it waits.
    SignalWait(SignalWait&& other) noexcept
        : m_sender(other.m_sender), m_signal(other.m_signal), m_limit(other.m_limit)
    {
        Q_ASSERT(!other.m_receiver);
    }
    SignalWait(const SignalWait&) = delete;
    SignalWait& operator=(const SignalWait&) = delete;
    SignalWait& operator=(SignalWait&&) = delete;
    ~SignalWait() { stopListening(); }

    // A sender that is gone will never emit.
    bool await_ready() const noexcept { return m_sender.isNull(); }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        m_waiting = waiting;
        m_receiver = new QObject;
        QObject::connect(
            m_sender.data(), m_signal, m_receiver, [this](auto&&...) { wake(true); }, Qt::QueuedConnection);
        if (m_limit < std::chrono::milliseconds::zero()) return;
        auto* timer = new QTimer(m_receiver);
        timer->setSingleShot(true);
        // Queued as the signal is: whichever call comes first ends the await, and the other
        // is dropped with the receiver.
        QObject::connect(timer, &QTimer::timeout, m_receiver, [this] { wake(false); }, Qt::QueuedConnection);
        timer->start(m_limit);
    }
    // True when the signal came, false when the limit passed first.
    bool await_resume() const noexcept { return m_emitted; }

private:
    void wake(bool emitted)
    {
        m_emitted = emitted;
        stopListening();
        std::exchange(m_waiting, nullptr).resume();
    }

    void stopListening()
    {
        QObject* receiver = std::exchange(m_receiver, nullptr);
        if (!receiver) return;
        // No emission reaches the receiver any more (an emitter on another thread posts
        // under the lock that disconnecting takes), and none already queued is delivered.
        if (m_sender) QObject::disconnect(m_sender.data(), nullptr, receiver, nullptr);
        QCoreApplication::removePostedEvents(receiver);
        // Also from inside the receiver's own call, which Qt allows for: nothing after the
        // call touches the receiver. Its timer goes with it.
        delete receiver;
    }

    QPointer<Sender> m_sender;
    Signal m_signal;
    std::chrono::milliseconds m_limit;
    std::coroutine_handle<> m_waiting;
    QObject* m_receiver = nullptr;
    bool m_emitted = false;
};

// co_await signalEmitted(sender, &Sender::signal[, limit]): true once the signal came; false
// when `limit` passed first (a negative limit waits for good). The signal's arguments are
// not kept.
template <typename Sender, typename Signal>
SignalWait<Sender, Signal> signalEmitted(Sender* sender, Signal signal,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(-1))
{
    return SignalWait<Sender, Signal>(sender, signal, limit);
}

}  // namespace quorvel
