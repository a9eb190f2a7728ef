// Writes one CSV log at a time from the readings of several scanners. A log runs on a
// writer thread of its own: pipeline workers queue readings without waking it; the thread
// comes round once a write period, aligns what was queued on the log-time grid and
// appends the rows it could complete. About once a second it also makes sure the open file is still the log at
// its path, so a log deleted, replaced or cut short under it is reported instead of being
// written into the void. Write failures and the no-data stop are reported through signals
// emitted on the writer thread; connect receivers that live on the main thread and they
// arrive there queued.
#pragma once

#include "acquisition/AcquisitionClock.h"
#include "acquisition/CSVDelimiterOption.h"
#include "acquisition/CSVLogAligner.h"
#include "acquisition/CSVLogFile.h"
#include "acquisition/CSVLogFormat.h"
#include "acquisition/ReadingLogSink.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

class CSVLoggingService : public QObject, public ReadingLogSink {
    Q_OBJECT

public:
    using ScannerMetadata = CSVLogScannerMetadata;
    using LogItem = CSVLogItem;

    // What a start can refuse; what() is the user-facing description.
    class LoggingError : public std::runtime_error {
    public:
        enum class Kind { invalidConfiguration, alreadyRunning };
        LoggingError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
        static LoggingError invalidConfiguration(const std::string& message)
        {
            return {Kind::invalidConfiguration, message};
        }
        static LoggingError alreadyRunning() { return {Kind::alreadyRunning, "Logging worker is still active."}; }
        Kind kind;
    };

    static constexpr std::chrono::milliseconds defaultFileCheckInterval{1000};
    // How often the writer comes round for queued readings while it has to wait for more.
    static constexpr std::chrono::milliseconds writePeriod{20};

    // fileCheckInterval: how often, on the monotonic clock, the writer makes sure the file
    // is still the one at the log's path.
    explicit CSVLoggingService(AcquisitionClock clock = {},
                               std::chrono::milliseconds fileCheckInterval = defaultFileCheckInterval,
                               QObject* parent = nullptr);
    ~CSVLoggingService() override;

    // Validates, creates the file (exclusively; its folder with missing parents), writes
    // the header and the column line and starts the writer thread. Throws LoggingError
    // (refusals, the folder or the file could not be created) or CSVLogFileError (the
    // header could not be written; the file keeps what was written). A failure leaves the
    // service idle, so the next start is accepted.
    void start(const std::filesystem::path& fileURL, std::vector<ScannerMetadata> scanners, int sampleRateHz,
               const std::string& description, CSVDelimiterOption delimiter, std::chrono::milliseconds noDataTimeout);

    // Ends recording; the writer writes every row the queued readings can still complete,
    // then syncs and closes the file. The future finishes when the writer thread is done
    // (at once when no log runs).
    QFuture<void> stop();

    void enqueue(int slotID, const std::vector<PressureReading>& readings,
                 const std::vector<CalibrationResult>& calibrationResults) override;

    bool isRecording() const;
    // The log's grid step: 1000 / rate for rates up to 1000 Hz, 1 ms above.
    static std::chrono::milliseconds sampleIntervalFor(int sampleRateHz);

signals:
    // A row write, the check of the file, or the final sync or close failed; the log has
    // ended. Once per log.
    void writerFailure(const QString& message);
    // No row could be written for the no-data timeout: the slot of the first scanner found
    // missing, or -1 when not every scanner delivered a first reading. Once per log.
    void noDataTimeout(int slotID);

private:
    void runWriter(QPromise<void> finished);
    void joinFinishedWriter();

    AcquisitionClock m_clock;
    std::chrono::milliseconds m_fileCheckInterval;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wakeRequested = false;

    CSVLogAligner m_aligner;
    bool m_isRecording = false;
    bool m_writeTaskRunning = false;
    std::thread m_writeTask;
    QFuture<void> m_writeTaskFinished;

    // Owned by the writer thread while a log runs.
    CSVLogFile m_file;
    std::string m_batch;  // complete rows not yet written
};

}  // namespace quorvel
