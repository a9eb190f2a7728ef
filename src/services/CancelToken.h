// Cooperative cancellation for the long waits of the update services (waiting for a DFU
// device, a running dfu-util listing). QCoro tasks cannot be cancelled from outside, so the
// caller keeps a token and cancels it; the waits watch it and end early.
#pragma once

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <chrono>

namespace quorvel {

class CancelToken : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isCancelled() const { return m_cancelled; }
    // Idempotent: only the first call emits cancelled().
    void cancel();

signals:
    void cancelled();

private:
    bool m_cancelled = false;
};

// Sleeps for the given time on the current thread's event loop; ends early, without
// error, when the token is (or already was) cancelled. A null token never cancels.
QCoro::Task<> cancellableSleep(std::chrono::milliseconds duration, QPointer<CancelToken> token);

}  // namespace quorvel
