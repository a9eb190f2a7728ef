// Posting work from a transport's I/O thread to the main thread. The application object
// outlives every view model and session, so it is always a valid receiver; the posted work
// checks its own weak references when it runs.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace quorvel {

template <typename Function>
void postToMainThread(Function&& function)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Function>(function), Qt::QueuedConnection);
}

}  // namespace quorvel
