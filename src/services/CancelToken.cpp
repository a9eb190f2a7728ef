#include "services/CancelToken.h"

#include "services/SignalWait.h"

#include <QTimer>

namespace quorvel {

namespace {

// One signal that fires when either the timer or the token does, so a single co_await
// covers both.
class SleepWaker : public QObject {
    Q_OBJECT
signals:
    void woken();
};

}  // namespace

void CancelToken::cancel()
{
    if (m_cancelled) return;
    m_cancelled = true;
    emit cancelled();
}

QCoro::Task<> cancellableSleep(std::chrono::milliseconds duration, QPointer<CancelToken> token)
{
    if (token && token->isCancelled()) co_return;
    if (duration.count() <= 0) duration = std::chrono::milliseconds(0);

    SleepWaker waker;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &waker, &SleepWaker::woken);
    if (token) QObject::connect(token.data(), &CancelToken::cancelled, &waker, &SleepWaker::woken);
    timer.start(duration);
    co_await signalEmitted(&waker, &SleepWaker::woken);
}

}  // namespace quorvel

#include "CancelToken.moc"
