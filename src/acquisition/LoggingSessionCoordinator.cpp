#include "acquisition/LoggingSessionCoordinator.h"

#include "acquisition/CSVLoggingService.h"

#include <algorithm>
#include <cstdio>

namespace quorvel {

LoggingSessionCoordinator::LoggingSessionCoordinator(CSVLoggingService& writer, AcquisitionClock clock,
                                                     std::chrono::milliseconds tickInterval, QObject* parent)
    : QObject(parent), writer_(writer), clock_(std::move(clock))
{
    durationTimer_.setInterval(tickInterval);
    connect(&durationTimer_, &QTimer::timeout, this, &LoggingSessionCoordinator::tick);
}

void LoggingSessionCoordinator::start(std::function<void(const QString&)> callback)
{
    startedAt_ = clock_.monotonicNow();
    durationTimer_.stop();
    callback_ = std::move(callback);
    if (callback_)
        callback_(QStringLiteral("00:00"));
    durationTimer_.start();
}

QFuture<void> LoggingSessionCoordinator::stop()
{
    durationTimer_.stop();
    startedAt_.reset();
    callback_ = nullptr;
    return writer_.stop();
}

void LoggingSessionCoordinator::tick()
{
    if (!startedAt_ || !callback_)
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonicNow() - *startedAt_);
    callback_(formatElapsed(std::max(std::chrono::seconds(0), elapsed)));
}

QString LoggingSessionCoordinator::formatElapsed(std::chrono::seconds elapsed)
{
    const long long s = elapsed.count();
    char buffer[48];
    if (s < 3600)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return QString::fromLatin1(buffer);
}

}  // namespace quorvel
