// Awaiting a future for at most a while, on the window's thread.
#pragma once

#include "services/SignalWait.h"

#include <QFuture>
#include <QFutureWatcher>

#include <QCoro/QCoroTask>

#include <chrono>

namespace quorvel {

// True when `future` finished within `limit` (a negative limit waits for good). The
// window's thread only waits here, never on the folder itself.
template <typename T>
QCoro::Task<bool> finishesWithin(QFuture<T> future, std::chrono::milliseconds limit)
{
    if (future.isFinished()) co_return true;
    QFutureWatcher<T> watcher;
    watcher.setFuture(future);
    const bool finished = co_await signalEmitted(&watcher, &QFutureWatcherBase::finished, limit);
    co_return finished || future.isFinished();
}

}  // namespace quorvel
