/*
 * Reports a log's running time to a callback: start stamps the clock and runs a timer whose ticks
 * format the seconds since, and stop clears both before stopping the writer.
 */
#include "acquisition/LoggingSessionCoordinator.h"

#include "acquisition/CSVLoggingService.h"

#include <algorithm>
#include <cstdio>

namespace quorvel {

LoggingSessionCoordinator::LoggingSessionCoordinator(CSVLoggingService& writer, AcquisitionClock clock,
                                                     std::chrono::milliseconds tickInterval, QObject* parent)
    : QObject(parent), m_writer(writer), m_clock(std::move(clock))
{
    m_durationTimer.setInterval(tickInterval);
    connect(&m_durationTimer, &QTimer::timeout, this, &LoggingSessionCoordinator::tick);
}

void LoggingSessionCoordinator::start(std::function<void(const QString&)> callback)
{
    m_startedAt = m_clock.monotonicNow();
    m_durationTimer.stop();
    m_callback = std::move(callback);
    if (m_callback) m_callback(QStringLiteral("00:00"));
    m_durationTimer.start();
}

QFuture<void> LoggingSessionCoordinator::stop()
{
    m_durationTimer.stop();
    // A tick already queued finds no start and reports nothing.
    m_startedAt.reset();
    m_callback = nullptr;
    return m_writer.stop();
}

void LoggingSessionCoordinator::tick()
{
    if (!m_startedAt || !m_callback) return;
    // duration_cast truncates, so 1.9 s shows as one second.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_clock.monotonicNow() - *m_startedAt);
    // A clock reading before the start shows as zero, never as negative.
    m_callback(formatElapsed(std::max(std::chrono::seconds(0), elapsed)));
}

QString LoggingSessionCoordinator::formatElapsed(std::chrono::seconds elapsed)
{
    const long long s = elapsed.count();
    // Room for any hour count a long long can hold.
    char buffer[48];
    // 3725 s gives 01:02:05; 59 s gives 00:59.
    if (s < 3600)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return QString::fromLatin1(buffer);
}

}  // namespace quorvel
