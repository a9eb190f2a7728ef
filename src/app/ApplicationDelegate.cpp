#include "app/ApplicationDelegate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace quorvel {

ApplicationDelegate::ApplicationDelegate(std::function<void()> terminate, QObject* parent)
    : QObject(parent)
    , terminate_(std::move(terminate))
{
    if (!terminate_) {
        terminate_ = [] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                                      Qt::QueuedConnection);
        };
    }
}

void ApplicationDelegate::requestTermination()
{
    if (isTerminating_) return;
    isTerminating_ = true;
    runQuit();
}

QCoro::Task<> ApplicationDelegate::runQuit()
{
    QPointer<ApplicationDelegate> self(this);
    // The handler is copied into this task, so replacing it meanwhile cannot free the
    // shutdown that is being awaited.
    if (ShutdownHandler handler = shutdownHandler_) co_await handler();
    if (!self) co_return;
    emit self->terminated();
    self->terminate_();
}

}  // namespace quorvel
