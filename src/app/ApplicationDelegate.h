// Decides the application's termination: every request (last window closed, File > Quit,
// a terminating signal) waits for the installed shutdown handler before the application
// ends, and a request made while one is running starts nothing more.
#pragma once

#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>

namespace quorvel {

class ApplicationDelegate : public QObject {
    Q_OBJECT
public:
    using ShutdownHandler = std::function<QCoro::Task<>()>;

    // `terminate` ends the application once the shutdown is over (by default, a queued
    // exit of the event loop, so a request made before the loop runs still ends it).
    explicit ApplicationDelegate(std::function<void()> terminate = {}, QObject* parent = nullptr);

    // Replaces (and releases) any handler set before.
    void setShutdownHandler(ShutdownHandler handler) { m_shutdownHandler = std::move(handler); }
    bool hasShutdownHandler() const { return static_cast<bool>(m_shutdownHandler); }
    bool isTerminating() const { return m_isTerminating; }

    // Every way out of the application comes here; main thread only.
    void requestTermination();

signals:
    void terminated();

private:
    QCoro::Task<> runQuit();

    std::function<void()> m_terminate;
    ShutdownHandler m_shutdownHandler;
    bool m_isTerminating = false;
};

}  // namespace quorvel
