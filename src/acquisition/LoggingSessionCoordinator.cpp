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
    const auto elapsed = clock_.monotonicNow() - *startedAt_;
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    callback_(formatElapsed(std::max<std::int64_t>(0, seconds)));
}

QString LoggingSessionCoordinator::formatElapsed(std::int64_t s)
{
    char buffer[48];
    if (s < 3600)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
    return QString::fromLatin1(buffer);
}

}  // namespace quorvel
