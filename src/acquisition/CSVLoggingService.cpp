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

CSVLoggingService::CSVLoggingService(AcquisitionClock clock, std::chrono::milliseconds fileCheckInterval,
                                     QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_fileCheckInterval(fileCheckInterval)
{
}

CSVLoggingService::~CSVLoggingService()
{
    {
        std::lock_guard lock(m_mutex);
        m_isRecording = false;
        m_wakeRequested = true;
    }
    m_wake.notify_all();
    if (m_writeTask.joinable()) m_writeTask.join();
}

std::chrono::milliseconds CSVLoggingService::sampleIntervalFor(int sampleRateHz)
{
    using std::chrono::milliseconds;
    if (sampleRateHz <= 0) return milliseconds(10);
    return milliseconds(sampleRateHz <= 1000 ? 1000 / sampleRateHz : 1);
}

bool CSVLoggingService::isRecording() const
{
    std::lock_guard lock(m_mutex);
    return m_isRecording;
}

void CSVLoggingService::joinFinishedWriter()
{
    // Called with m_writeTaskRunning false: the thread has done its last locked step and
    // only has to return.
    if (m_writeTask.joinable()) m_writeTask.join();
}

void CSVLoggingService::start(const std::filesystem::path& fileURL, std::vector<ScannerMetadata> scanners,
                              int sampleRateHz, const std::string& description, CSVDelimiterOption delimiter,
                              std::chrono::milliseconds noDataTimeout)
{
    std::unique_lock lock(m_mutex);
    if (m_writeTaskRunning) throw LoggingError::alreadyRunning();
    joinFinishedWriter();
    if (scanners.empty()) throw LoggingError::invalidConfiguration("No active scanners available for logging.");
    if (sampleRateHz <= 0) throw LoggingError::invalidConfiguration("Sample rate must be greater than zero.");

    std::stable_sort(scanners.begin(), scanners.end(),
                     [](const ScannerMetadata& a, const ScannerMetadata& b) { return a.slotID < b.slotID; });
    const char delimiterChar = delimiterCharacter(delimiter);

    if (fileURL.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(fileURL.parent_path(), error);
        if (error)
            throw LoggingError::invalidConfiguration("Could not create the log folder: " + error.message() + ".");
    }
    try {
        m_file.createExclusive(fileURL);
    } catch (const CSVLogFileError& e) {
        throw LoggingError::invalidConfiguration(e.what());
    }
    try {
        for (const std::string& line : csvlog::headerLines(scanners, description, delimiterChar, m_clock.wallNow()))
            m_file.writeLine(line);
        m_file.writeLine(csvlog::columnLine(scanners, delimiterChar));
    } catch (...) {
        m_file.closeQuietly();
        throw;
    }

    std::vector<CSVLogAligner::Scanner> alignerScanners;
    for (const ScannerMetadata& s : scanners)
        alignerScanners.push_back({s.slotID, s.calibration.has_value()});
    m_aligner.begin(std::move(alignerScanners), sampleIntervalFor(sampleRateHz), noDataTimeout, delimiterChar,
                    m_clock.monotonicNow());
    m_isRecording = true;
    m_wakeRequested = false;
    m_writeTaskRunning = true;

    QPromise<void> finished;
    finished.start();
    m_writeTaskFinished = finished.future();
    m_writeTask = std::thread([this, promise = std::move(finished)]() mutable { runWriter(std::move(promise)); });
}

QFuture<void> CSVLoggingService::stop()
{
    std::lock_guard lock(m_mutex);
    m_isRecording = false;
    m_wakeRequested = true;
    m_wake.notify_all();
    if (!m_writeTaskRunning) return QtFuture::makeReadyFuture();
    return m_writeTaskFinished;
}

void CSVLoggingService::enqueue(int slotID, const std::vector<PressureReading>& readings,
                                const std::vector<CalibrationResult>& calibrationResults)
{
    if (readings.empty()) return;
    // The writer is not woken: it comes round once a write period and takes everything
    // queued by then.
    std::lock_guard lock(m_mutex);
    if (m_isRecording) m_aligner.enqueue(slotID, readings, calibrationResults);
}

void CSVLoggingService::runWriter(QPromise<void> finished)
{
    ::pthread_setname_np(::pthread_self(), "csv-writer");
    std::optional<std::string> failure;
    std::optional<int> noDataSlot;
    MonotonicClock::time_point lastFileCheck = m_clock.monotonicNow();
    {
        std::unique_lock lock(m_mutex);
        for (bool running = true; running;) {
            const MonotonicClock::time_point now = m_clock.monotonicNow();
            const CSVLogAligner::Step step = m_aligner.pass(now, m_isRecording, m_batch);
            if (step.action == CSVLogAligner::Action::again) continue;
            if (step.action == CSVLogAligner::Action::writeRow) {
                m_batch += '\n';
                if (m_batch.size() < maxBatchBytes) continue;
            }
            // The rows of this pass are complete: one write for all of them, and now and
            // then the file check. Readings keep arriving meanwhile.
            const bool checkFile = now - lastFileCheck >= m_fileCheckInterval;
            if (!m_batch.empty() || checkFile) {
                lock.unlock();
                try {
                    if (!m_batch.empty()) m_file.writeLines(m_batch);
                    m_batch.clear();
                    if (checkFile) {
                        lastFileCheck = now;
                        m_file.checkStillAtPath();
                    }
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                lock.lock();
                if (failure) break;
            }
            if (step.action == CSVLogAligner::Action::wait) {
                // A scanner's next frame is due any moment at high rates; waking for each
                // would cost far more than the rows. A stop wakes the writer at once.
                m_wake.wait_for(lock, std::max(step.waitFor, writePeriod), [this] { return m_wakeRequested; });
                m_wakeRequested = false;
            } else if (step.action == CSVLogAligner::Action::end) {
                running = false;
            }
        }
        if (m_aligner.noDataStopRaised()) noDataSlot = m_aligner.lastMissingScannerID();
        m_isRecording = false;
        m_aligner.clear();
    }
    m_batch.clear();

    if (failure) {
        m_file.closeQuietly();
    } else {
        try {
            // A log lost since the last check must not end as a success.
            m_file.checkStillAtPath();
            m_file.syncAndClose();
        } catch (const std::exception& e) {
            failure = e.what();
            m_file.closeQuietly();
        }
    }
    if (noDataSlot) emit noDataTimeout(*noDataSlot);
    if (failure) emit writerFailure(QString::fromStdString(*failure));

    {
        std::lock_guard lock(m_mutex);
        m_writeTaskRunning = false;
    }
    finished.finish();
}

}  // namespace quorvel
