#include "acquisition/CSVLoggingService.h"

#include <QFuture>

#include <algorithm>
#include <system_error>

#include <pthread.h>

namespace quorvel {

namespace {

// Rows are built under the lock that enqueue waits for; a long catch-up is written in
// pieces of about this size so the pipelines are never held up for long.
constexpr std::size_t maxBatchBytes = 64 * 1024;

}  // namespace

CSVLoggingService::CSVLoggingService(AcquisitionClock clock, std::chrono::milliseconds longGap,
                                     std::chrono::milliseconds fileCheckInterval, QObject* parent)
    : QObject(parent), clock_(std::move(clock)), longGap_(longGap), fileCheckInterval_(fileCheckInterval)
{
}

CSVLoggingService::~CSVLoggingService()
{
    {
        std::lock_guard lock(mutex_);
        isRecording_ = false;
        wakeRequested_ = true;
    }
    wake_.notify_all();
    if (writeTask_.joinable())
        writeTask_.join();
}

std::chrono::milliseconds CSVLoggingService::sampleIntervalFor(int sampleRateHz)
{
    using std::chrono::milliseconds;
    if (sampleRateHz <= 0)
        return milliseconds(10);
    return milliseconds(sampleRateHz <= 1000 ? 1000 / sampleRateHz : 1);
}

bool CSVLoggingService::isRecording() const
{
    std::lock_guard lock(mutex_);
    return isRecording_;
}

void CSVLoggingService::joinFinishedWriter()
{
    // Called with writeTaskRunning_ false: the thread has done its last locked step and
    // only has to return.
    if (writeTask_.joinable())
        writeTask_.join();
}

void CSVLoggingService::start(const std::filesystem::path& fileURL, std::vector<ScannerMetadata> scanners,
                              int sampleRateHz, const std::string& description, const std::string& delimiter,
                              std::chrono::milliseconds noDataTimeout)
{
    std::unique_lock lock(mutex_);
    if (writeTaskRunning_)
        throw LoggingError::alreadyRunning();
    joinFinishedWriter();
    if (scanners.empty())
        throw LoggingError::invalidConfiguration("No active scanners available for logging.");
    if (sampleRateHz <= 0)
        throw LoggingError::invalidConfiguration("Sample rate must be greater than zero.");

    std::stable_sort(scanners.begin(), scanners.end(),
                     [](const ScannerMetadata& a, const ScannerMetadata& b) { return a.slotID < b.slotID; });
    const char delimiterChar = csvlog::delimiterFrom(delimiter);

    if (fileURL.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(fileURL.parent_path(), error);
        if (error)
            throw LoggingError::invalidConfiguration("Could not create the log folder: " + error.message() + ".");
    }
    try {
        file_.createExclusive(fileURL);
    } catch (const CSVLogFileError& e) {
        throw LoggingError::invalidConfiguration(e.what());
    }
    try {
        for (const std::string& line : csvlog::headerLines(scanners, description, delimiterChar, clock_.wallNow()))
            file_.writeLine(line);
        file_.writeLine(csvlog::columnLine(scanners, delimiterChar));
    } catch (...) {
        file_.closeQuietly();
        throw;
    }

    std::vector<CSVLogAligner::Scanner> alignerScanners;
    for (const ScannerMetadata& s : scanners)
        alignerScanners.push_back({s.slotID, s.calibration.has_value()});
    aligner_.begin(std::move(alignerScanners), sampleIntervalFor(sampleRateHz), noDataTimeout, delimiterChar,
                   clock_.monotonicNow(), longGap_);
    isRecording_ = true;
    wakeRequested_ = false;
    writeTaskRunning_ = true;

    QPromise<void> finished;
    finished.start();
    writeTaskFinished_ = finished.future();
    writeTask_ = std::thread([this, promise = std::move(finished)]() mutable { runWriter(std::move(promise)); });
}

QFuture<void> CSVLoggingService::stop()
{
    std::lock_guard lock(mutex_);
    isRecording_ = false;
    wakeRequested_ = true;
    wake_.notify_all();
    if (!writeTaskRunning_)
        return QtFuture::makeReadyFuture();
    return writeTaskFinished_;
}

void CSVLoggingService::enqueue(int slotID, const std::vector<PressureReading>& readings,
                                const std::vector<CalibrationResult>& calibrationResults)
{
    if (readings.empty())
        return;
    // The writer is not woken: it comes round once a write period and takes everything
    // queued by then.
    std::lock_guard lock(mutex_);
    if (isRecording_)
        aligner_.enqueue(slotID, readings, calibrationResults);
}

void CSVLoggingService::runWriter(QPromise<void> finished)
{
    ::pthread_setname_np(::pthread_self(), "csv-writer");
    std::optional<std::string> failure;
    std::optional<int> noDataSlot;
    MonotonicClock::time_point lastFileCheck = clock_.monotonicNow();
    {
        std::unique_lock lock(mutex_);
        for (bool running = true; running;) {
            const MonotonicClock::time_point now = clock_.monotonicNow();
            const CSVLogAligner::Step step = aligner_.pass(now, isRecording_, batch_);
            if (step.action == CSVLogAligner::Action::again)
                continue;
            if (step.action == CSVLogAligner::Action::writeRow) {
                batch_ += '\n';
                if (batch_.size() < maxBatchBytes)
                    continue;
            }
            // The rows of this pass are complete: one write for all of them, and now and
            // then the file check. Readings keep arriving meanwhile.
            const bool checkFile = now - lastFileCheck >= fileCheckInterval_;
            if (!batch_.empty() || checkFile) {
                lock.unlock();
                try {
                    if (!batch_.empty())
                        file_.writeLines(batch_);
                    batch_.clear();
                    if (checkFile) {
                        lastFileCheck = now;
                        file_.checkStillAtPath();
                    }
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                lock.lock();
                if (failure)
                    break;
            }
            if (step.action == CSVLogAligner::Action::wait) {
                // A scanner's next frame is due any moment at high rates; waking for each
                // would cost far more than the rows. A stop wakes the writer at once.
                wake_.wait_for(lock, std::max(step.waitFor, writePeriod),
                               [this] { return wakeRequested_; });
                wakeRequested_ = false;
            } else if (step.action == CSVLogAligner::Action::end) {
                running = false;
            }
        }
        if (aligner_.noDataStopRaised())
            noDataSlot = aligner_.lastMissingScannerID();
        isRecording_ = false;
        aligner_.clear();
    }
    batch_.clear();

    if (failure) {
        file_.closeQuietly();
    } else {
        try {
            // A log lost since the last check must not end as a success.
            file_.checkStillAtPath();
            file_.syncAndClose();
        } catch (const std::exception& e) {
            failure = e.what();
            file_.closeQuietly();
        }
    }
    if (noDataSlot)
        emit noDataTimeout(*noDataSlot);
    if (failure)
        emit writerFailure(QString::fromStdString(*failure));

    {
        std::lock_guard lock(mutex_);
        writeTaskRunning_ = false;
    }
    finished.finish();
}

}  // namespace quorvel
