// Writes one CSV log at a time from the readings of several scanners. A log runs on a
// writer thread of its own, which also creates the file and writes its header, so whoever
// starts a log never waits on its folder. Pipeline workers queue readings without waking
// it; the thread comes round once a write period, aligns what was queued on the log-time
// grid and appends the rows it could complete. About once a second it also makes sure the
// open file is still the log at its path, so a log deleted, replaced or cut short under it
// is reported instead of being written into the void. Write failures and the no-data stop
// are reported through signals emitted on the writer thread; connect receivers that live
// on the main thread and they arrive there queued.
//
// A folder that stops answering (a network share) holds the writer inside a system call
// for as long as it likes. Everything a log needs (its file, its queued readings) belongs
// to the log's run, which that thread keeps alive: the service can abandon a stuck writer
// and start the next log at once, and the abandoned thread, once its call returns, writes
// nothing more and closes its file. Meanwhile the readings wait in memory, up to a limit:
// past it the log takes no more of them and says it can wait no longer (holdExceeded). The
// same limit is reached when the scanners' readings no longer line up (a clock that runs
// slow or fast), as the readings of one wait for the others'; the log then says which
// scanners held them. A clock that steps does not end the log: its scanner's readings wait
// a moment while the step is judged, it is taken in again (CSVLogAligner::enqueue) and the
// log says so (clockStepped), from the pipeline's thread or the writer's.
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

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

    // How long and how much a log waits for a folder that does not answer.
    struct HoldLimits {
        // A call to the folder (the create, a write, the check, the final sync) not
        // returned by then.
        std::chrono::milliseconds folderSilence{std::chrono::minutes(2)};
        // Readings queued and not yet written: about two minutes of eight scanners at
        // 1 kHz, some 72 bytes each.
        std::size_t queuedReadings = 1'000'000;
    };
    enum class HoldExceeded { folderSilence, queuedReadings };
    // How often the writer comes round for queued readings while it has to wait for more.
    static constexpr std::chrono::milliseconds writePeriod{20};

    // fileCheckInterval: how often, on the monotonic clock, the writer makes sure the file
    // is still the one at the log's path. files: the calls that reach the folder (null:
    // the system's).
    explicit CSVLoggingService(AcquisitionClock clock = {},
                               std::chrono::milliseconds fileCheckInterval = defaultFileCheckInterval,
                               QObject* parent = nullptr, std::shared_ptr<CSVLogFileSystem> files = {});
    ~CSVLoggingService() override;

    // Validates, then starts the writer thread, which asks `choosePath` for the file's path
    // and creates the file (exclusively; its folder with missing parents), writes the
    // header and the column line and begins recording. Refusals throw LoggingError at
    // once. The future gives the path once the header is written; or it fails with what
    // choosePath threw, LoggingError (the folder or the file could not be created) or
    // CSVLogFileError (the header could not be written; the file keeps what was written).
    // fileChosen tells the path before the folder has made the file.
    // A failure leaves the service idle, so the next start is accepted.
    QFuture<std::filesystem::path> start(std::function<std::filesystem::path()> choosePath,
                                         std::vector<ScannerMetadata> scanners, int sampleRateHz,
                                         const std::string& description, CSVDelimiterOption delimiter,
                                         std::chrono::milliseconds noDataTimeout);
    // The same with a path fixed in advance, waiting until the header is written and
    // throwing what the future would give.
    void start(const std::filesystem::path& fileURL, std::vector<ScannerMetadata> scanners, int sampleRateHz,
               const std::string& description, CSVDelimiterOption delimiter, std::chrono::milliseconds noDataTimeout);

    // Ends recording; the writer writes every row the queued readings can still complete,
    // then syncs and closes the file. The future finishes when the writer thread is done
    // (at once when no log runs).
    QFuture<void> stop();

    // What became of the file of a start given up before its log began. The writer takes
    // the file away again once the folder lets it go, if the path still names it.
    using StartFile = CSVLogFile::Removal;
    // What an abandoned log could not write: the rows built but not confirmed written and
    // the rows its queued readings complete, and the log time they cover.
    struct Abandoned {
        std::filesystem::path file;  // empty when the file had not been created yet
        std::size_t rows = 0;
        std::chrono::milliseconds duration{0};
        // Set when it was given up before its log began: the file the start was making
        // (empty when it had not chosen the name yet: it makes none) and what became of
        // it, known once the folder has let the writer go.
        bool beforeLogBegan = false;
        std::filesystem::path startFile;
        QFuture<StartFile> startFileFate;
    };
    // Gives up the running log, whatever its writer is waiting for: recording ends, a start
    // still creating its file fails, no signal of that log is emitted any more, and the
    // service is idle for the next start. The future gives what was lost; nothing when no
    // writer runs (or it has just finished on its own).
    std::optional<QFuture<Abandoned>> abandon();

    // How long the writer has been inside its current call to the folder (a write, the file
    // check, the create or the final sync); nothing while it is not in one.
    std::optional<std::chrono::milliseconds> folderCallDuration() const;

    // The limits of the logs started from now on.
    void setHoldLimits(HoldLimits limits);
    // Which limit the running log (or the start still creating its file) has reached: its
    // folder has not answered a call for folderSilence, or queuedReadings readings wait for
    // it (it takes no more from then on). Either way it cannot wait any longer and should
    // be given up (misalignmentAtQueueLimit says whether scanners rather than the folder
    // held the readings). Nothing while it is within both.
    std::optional<HoldExceeded> holdExceeded() const;
    // Readings the running log holds, queued and neither written nor dropped yet.
    std::size_t queuedReadings() const;
    // What held the readings when the running log reached its queue limit, if it was the
    // scanners: those whose readings did not line up with the others', when more readings
    // waited for them to line up than for the writer. Nothing before the limit is reached,
    // and nothing when the writer was behind: rows complete that it had not written, which
    // is what a folder holding its calls leaves.
    std::optional<CSVLogAligner::Misalignment> misalignmentAtQueueLimit() const;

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
    // A start has chosen its file's path; its folder may still be making the file.
    void fileChosen(const QString& path);
    // A scanner's device clock stepped during the log and its readings were taken in again
    // from there. Emitted on the thread that queued the reading.
    void clockStepped(const quorvel::CSVLogAligner::ClockStep& step);

private:
    struct Run;
    static void runWriter(const std::shared_ptr<Run>& run);
    std::shared_ptr<Run> currentRun() const;
    // Joins the writer of the last log once it has finished on its own.
    void joinFinishedWriter();

    AcquisitionClock m_clock;
    std::chrono::milliseconds m_fileCheckInterval;
    HoldLimits m_holdLimits;
    std::shared_ptr<CSVLogFileSystem> m_files;

    // Guards m_run, which the pipelines' threads read; the rest is the main thread's.
    mutable std::mutex m_runMutex;
    std::shared_ptr<Run> m_run;
    std::thread m_writeTask;
};

}  // namespace quorvel
