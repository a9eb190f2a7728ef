#include "app/ApplicationDelegate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace quorvel {

ApplicationDelegate::ApplicationDelegate(std::function<void()> terminate, QObject* parent)
    : QObject(parent), m_terminate(std::move(terminate))
{
    if (!m_terminate) {
        m_terminate = [] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        };
    }
}

void ApplicationDelegate::requestTermination()
{
    if (m_isTerminating) return;
    m_isTerminating = true;
    runQuit();
}

QCoro::Task<> ApplicationDelegate::runQuit()
{
    QPointer<ApplicationDelegate> self(this);
    // The handler is copied into this task, so replacing it meanwhile cannot free the
    // shutdown that is being awaited.
    if (ShutdownHandler handler = m_shutdownHandler) co_await handler();
    if (!self) co_return;
    emit self->terminated();
    self->m_terminate();
}

}  // namespace quorvel
