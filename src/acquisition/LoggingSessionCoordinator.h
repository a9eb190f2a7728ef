// Shows how long the current CSV log has been running and stops the writer at its end.
// Lives on the main thread.
#pragma once

#include "acquisition/AcquisitionClock.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace quorvel {

class CSVLoggingService;

class LoggingSessionCoordinator : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultTickInterval{250};

    explicit LoggingSessionCoordinator(CSVLoggingService& writer, AcquisitionClock clock = {},
                                       std::chrono::milliseconds tickInterval = defaultTickInterval,
                                       QObject* parent = nullptr);

    // Reports "00:00" at once and then the elapsed time at every tick; a start while
    // running restarts the count.
    void start(std::function<void(const QString&)> callback);
    // Stops the ticks at once (a tick already queued reports nothing) and the writer; the
    // future finishes when the writer has written what it still can and closed the file.
    QFuture<void> stop();

    // "mm:ss" below one hour, "hh:mm:ss" from then on (hours grow past two digits).
    static QString formatElapsed(std::chrono::seconds elapsed);

private:
    void tick();

    CSVLoggingService& m_writer;
    AcquisitionClock m_clock;
    QTimer m_durationTimer;
    std::optional<MonotonicClock::time_point> m_startedAt;
    std::function<void(const QString&)> m_callback;
};

}  // namespace quorvel
