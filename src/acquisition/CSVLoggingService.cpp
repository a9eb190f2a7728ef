#include "acquisition/CSVLoggingService.h"

#include <QFuture>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <system_error>

#include <pthread.h>

namespace quorvel {

namespace {

// Rows are built under the lock that enqueue waits for; a long catch-up is written in
// pieces of about this size so the pipelines are never held up for long.
constexpr std::size_t maxBatchBytes = 64 * 1024;

constexpr long long noFolderCall = std::numeric_limits<long long>::min();

}  // namespace

// One log: what its writer thread needs, kept alive by that thread, so a writer the
// service has abandoned still finds all of it when its call to the folder returns.
struct CSVLoggingService::Run {
    // Fixed at the start.
    AcquisitionClock clock;
    std::chrono::milliseconds fileCheckInterval{0};
    std::function<std::filesystem::path()> choosePath;
    std::vector<ScannerMetadata> scanners;
    std::string description;
    char delimiter = ',';
    std::chrono::milliseconds sampleInterval{10};
    std::chrono::milliseconds noDataTimeout{0};
    HoldLimits holdLimits;
    QPromise<std::filesystem::path> started;
    QFuture<std::filesystem::path> startedFuture;
    QPromise<void> finished;
    QFuture<void> finishedFuture;

    std::mutex mutex;
    std::condition_variable wake;
    bool wakeRequested = false;
    bool isRecording = false;
    bool stopRequested = false;
    bool startSettled = false;
    bool abandoned = false;
    bool writerDone = false;
    // The file the start makes, once chosen; a start given up while it chooses the name
    // makes none.
    std::filesystem::path startPath;
    QPromise<StartFile> startFile;
    QFuture<StartFile> startFileFuture;
    bool startFileSettled = false;
    // The writer has decided whether the log began (and, if not, whether it was given up).
    bool startEnded = false;
    std::filesystem::path path;
    CSVLogAligner aligner;
    std::size_t batchRows = 0;  // rows in `batch` not yet handed to a write
    std::optional<CSVLogAligner::Misalignment> misalignmentAtQueueLimit;

    // The writer thread's own.
    CSVLogFile file;
    std::string batch;

    // Read without the lock: between the writes of one batch, and by the main thread.
    std::atomic<bool> isAbandoned{false};
    std::atomic<bool> queueFull{false};                    // set under `mutex`; no reading is taken from then on
    std::atomic<long long> folderCallSince{noFolderCall};  // monotonic ticks
    std::atomic<std::size_t> rowsInFlight{0};              // handed to a write, not yet written

    // The service while it still owns this log: its signals go out only while it does.
    std::mutex ownerMutex;
    CSVLoggingService* owner = nullptr;

    explicit Run(std::shared_ptr<CSVLogFileSystem> files) : file(std::move(files)) {}

    void beginFolderCall() { folderCallSince = clock.monotonicNow().time_since_epoch().count(); }
    void endFolderCall() { folderCallSince = noFolderCall; }
    std::optional<std::chrono::milliseconds> folderCallDuration() const
    {
        const long long since = folderCallSince;
        if (since == noFolderCall) return std::nullopt;
        const MonotonicClock::time_point began{MonotonicClock::duration(since)};
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - began));
    }

    // Called with `mutex` held; the first settlement wins.
    void settleStarted(const std::exception_ptr& failure)
    {
        if (startSettled) return;
        startSettled = true;
        if (failure)
            started.setException(failure);
        else
            started.addResult(path);
        started.finish();
    }
    void settleStartFile(const StartFile& fate)
    {
        if (startFileSettled) return;
        startFileSettled = true;
        startFile.addResult(fate);
        startFile.finish();
    }

    template <typename Emit>
    void emitToOwner(Emit emitSignal)
    {
        std::lock_guard lock(ownerMutex);
        if (owner) emitSignal(*owner);
    }
    void emitClockSteps(const std::vector<CSVLogAligner::ClockStep>& steps)
    {
        for (const CSVLogAligner::ClockStep& step : steps)
            emitToOwner([&](CSVLoggingService& service) { emit service.clockStepped(step); });
    }
};

CSVLoggingService::CSVLoggingService(AcquisitionClock clock, std::chrono::milliseconds fileCheckInterval,
                                     QObject* parent, std::shared_ptr<CSVLogFileSystem> files)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_fileCheckInterval(fileCheckInterval),
      m_files(files ? std::move(files) : std::make_shared<CSVLogFileSystem>())
{
}

CSVLoggingService::~CSVLoggingService()
{
    // A writer that is only draining finishes its file; one held by its folder is left to
    // it, so destruction never waits on a folder that does not answer.
    static constexpr std::chrono::seconds drainLimit{3};
    const std::shared_ptr<Run> run = currentRun();
    if (run) {
        std::unique_lock lock(run->mutex);
        run->isRecording = false;
        run->stopRequested = true;
        run->wakeRequested = true;
        run->wake.notify_all();
        run->wake.wait_for(lock, drainLimit, [&] { return run->writerDone; });
    }
    abandon();
    if (m_writeTask.joinable()) m_writeTask.join();
}

std::chrono::milliseconds CSVLoggingService::sampleIntervalFor(int sampleRateHz)
{
    using std::chrono::milliseconds;
    if (sampleRateHz <= 0) return milliseconds(10);
    return milliseconds(sampleRateHz <= 1000 ? 1000 / sampleRateHz : 1);
}

std::shared_ptr<CSVLoggingService::Run> CSVLoggingService::currentRun() const
{
    std::lock_guard lock(m_runMutex);
    return m_run;
}

bool CSVLoggingService::isRecording() const
{
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return false;
    std::lock_guard lock(run->mutex);
    return run->isRecording;
}

void CSVLoggingService::joinFinishedWriter()
{
    // Called once the run's writer is done: the thread has done its last locked step and
    // only has to return.
    if (m_writeTask.joinable()) m_writeTask.join();
    std::lock_guard lock(m_runMutex);
    m_run.reset();
}

QFuture<std::filesystem::path> CSVLoggingService::start(std::function<std::filesystem::path()> choosePath,
                                                        std::vector<ScannerMetadata> scanners, int sampleRateHz,
                                                        const std::string& description, CSVDelimiterOption delimiter,
                                                        std::chrono::milliseconds noDataTimeout)
{
    if (const std::shared_ptr<Run> previous = currentRun()) {
        {
            std::lock_guard lock(previous->mutex);
            if (!previous->writerDone) throw LoggingError::alreadyRunning();
        }
        joinFinishedWriter();
    }
    if (scanners.empty()) throw LoggingError::invalidConfiguration("No active scanners available for logging.");
    if (sampleRateHz <= 0) throw LoggingError::invalidConfiguration("Sample rate must be greater than zero.");

    std::stable_sort(scanners.begin(), scanners.end(),
                     [](const ScannerMetadata& a, const ScannerMetadata& b) { return a.slotID < b.slotID; });
    auto run = std::make_shared<Run>(m_files);
    run->clock = m_clock;
    run->fileCheckInterval = m_fileCheckInterval;
    run->choosePath = std::move(choosePath);
    run->scanners = std::move(scanners);
    run->description = description;
    run->delimiter = delimiterCharacter(delimiter);
    run->sampleInterval = sampleIntervalFor(sampleRateHz);
    run->noDataTimeout = noDataTimeout;
    run->holdLimits = m_holdLimits;
    run->owner = this;
    run->started.start();
    run->startedFuture = run->started.future();
    run->finished.start();
    run->finishedFuture = run->finished.future();
    run->startFile.start();
    run->startFileFuture = run->startFile.future();
    {
        std::lock_guard lock(m_runMutex);
        m_run = run;
    }
    m_writeTask = std::thread([run] { runWriter(run); });
    return run->startedFuture;
}

void CSVLoggingService::start(const std::filesystem::path& fileURL, std::vector<ScannerMetadata> scanners,
                              int sampleRateHz, const std::string& description, CSVDelimiterOption delimiter,
                              std::chrono::milliseconds noDataTimeout)
{
    QFuture<std::filesystem::path> started =
        start([fileURL] { return fileURL; }, std::move(scanners), sampleRateHz, description, delimiter, noDataTimeout);
    started.waitForFinished();  // throws what the writer could not do
}

QFuture<void> CSVLoggingService::stop()
{
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return QtFuture::makeReadyFuture();
    std::lock_guard lock(run->mutex);
    run->isRecording = false;
    run->stopRequested = true;
    run->wakeRequested = true;
    run->wake.notify_all();
    if (run->writerDone) return QtFuture::makeReadyFuture();
    return run->finishedFuture;
}

std::optional<QFuture<CSVLoggingService::Abandoned>> CSVLoggingService::abandon()
{
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return std::nullopt;
    std::size_t rowsNotWritten = 0;
    Abandoned lost;
    {
        std::unique_lock lock(run->mutex);
        if (run->writerDone) {
            lock.unlock();
            joinFinishedWriter();
            return std::nullopt;
        }
        // Given up before its log began: the writer takes the start's file away again once
        // its call returns (one still choosing the name makes none). One that has failed on
        // its own keeps what it wrote, as any failed start does.
        if (!run->startEnded) {
            lost.beforeLogBegan = true;
            lost.startFile = run->startPath;
            lost.startFileFate = run->startFileFuture;
        }
        // From here the writer touches neither the queued readings nor this service.
        run->abandoned = true;
        run->isAbandoned = true;
        run->isRecording = false;
        run->stopRequested = true;
        run->wakeRequested = true;
        run->wake.notify_all();
        rowsNotWritten = run->batchRows + run->rowsInFlight;
        run->batchRows = 0;
        run->settleStarted(std::make_exception_ptr(
            LoggingError::invalidConfiguration("The log folder did not answer; the log was abandoned.")));
    }
    {
        std::lock_guard lock(run->ownerMutex);
        run->owner = nullptr;
    }
    m_writeTask.detach();
    {
        std::lock_guard lock(m_runMutex);
        m_run.reset();
    }
    // The rows the queued readings still complete are counted without building them, and
    // the queues freed, on a thread of their own: however long the backlog, the caller
    // never waits for either.
    QPromise<Abandoned> counted;
    counted.start();
    QFuture<Abandoned> result = counted.future();
    std::thread([run, rowsNotWritten, lost, counted = std::move(counted)]() mutable {
        ::pthread_setname_np(::pthread_self(), "csv-abandon");
        lost.rows = rowsNotWritten;
        {
            std::lock_guard lock(run->mutex);
            lost.file = run->path;
            lost.rows += run->aligner.drainableRows();
            run->aligner.clear();
        }
        lost.duration = run->sampleInterval * static_cast<long long>(lost.rows);
        counted.addResult(lost);
        counted.finish();
    }).detach();
    return result;
}

std::optional<std::chrono::milliseconds> CSVLoggingService::folderCallDuration() const
{
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return std::nullopt;
    return run->folderCallDuration();
}

void CSVLoggingService::setHoldLimits(HoldLimits limits)
{
    m_holdLimits = limits;
}

std::optional<CSVLoggingService::HoldExceeded> CSVLoggingService::holdExceeded() const
{
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return std::nullopt;
    if (run->queueFull) return HoldExceeded::queuedReadings;
    const std::optional<std::chrono::milliseconds> inCall = run->folderCallDuration();
    if (inCall && *inCall >= run->holdLimits.folderSilence) return HoldExceeded::folderSilence;
    return std::nullopt;
}

std::size_t CSVLoggingService::queuedReadings() const
{
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return 0;
    std::lock_guard lock(run->mutex);
    return run->aligner.queuedReadings();
}

std::optional<CSVLogAligner::Misalignment> CSVLoggingService::misalignmentAtQueueLimit() const
{
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return std::nullopt;
    std::lock_guard lock(run->mutex);
    return run->misalignmentAtQueueLimit;
}

void CSVLoggingService::enqueue(int slotID, const std::vector<PressureReading>& readings,
                                const std::vector<CalibrationResult>& calibrationResults)
{
    if (readings.empty()) return;
    const std::shared_ptr<Run> run = currentRun();
    if (!run) return;
    // The writer is not woken: it comes round once a write period and takes everything
    // queued by then.
    std::vector<CSVLogAligner::ClockStep> steps;
    {
        std::lock_guard lock(run->mutex);
        if (!run->isRecording || run->queueFull) return;
        // Behind a folder that does not answer the queues only grow, and so do they where the
        // scanners' readings do not line up. Past the limit the log takes nothing more, so that
        // it never holds a gap, and is to be given up.
        if (run->aligner.queuedReadings() + readings.size() > run->holdLimits.queuedReadings) {
            // The readings of complete rows, built or not, wait for the writer and so for the
            // folder; the others wait for the scanners to line up. The greater part names what
            // held the log; it is known before the log says it is full.
            const std::optional<CSVLogAligner::Misalignment> apart = run->aligner.misalignment();
            const std::size_t forTheWriter =
                (run->aligner.drainableRows() + run->batchRows + run->rowsInFlight) * run->scanners.size();
            if (apart && apart->waiting > forTheWriter) run->misalignmentAtQueueLimit = apart;
            run->queueFull = true;
            return;
        }
        run->aligner.enqueue(slotID, readings, calibrationResults, run->clock.monotonicNow());
        steps = run->aligner.takeClockSteps();
    }
    // Said outside the lock, which the writer's passes need.
    run->emitClockSteps(steps);
}

void CSVLoggingService::runWriter(const std::shared_ptr<Run>& run)
{
    ::pthread_setname_np(::pthread_self(), "csv-writer");

    // The file and its header, where no caller waits for the folder.
    std::exception_ptr startFailure;
    std::filesystem::path path;
    bool created = false;
    run->beginFolderCall();
    try {
        path = run->choosePath();
        if (path.has_parent_path()) {
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            if (error)
                throw LoggingError::invalidConfiguration("Could not create the log folder: " + error.message() + ".");
        }
        // A start given up meanwhile goes no further.
        const auto goOn = [&] {
            if (run->abandoned)
                throw LoggingError::invalidConfiguration("The log folder did not answer; the log was abandoned.");
        };
        {
            std::lock_guard lock(run->mutex);
            goOn();
            run->startPath = path;
        }
        // Whoever waits for the start can show the file being made.
        run->emitToOwner(
            [&](CSVLoggingService& service) { emit service.fileChosen(QString::fromStdString(path.string())); });
        try {
            run->file.createExclusive(path);
        } catch (const CSVLogFileError& e) {
            throw LoggingError::invalidConfiguration(e.what());
        }
        created = true;
        {
            std::lock_guard lock(run->mutex);
            goOn();
        }
        for (const std::string& line :
             csvlog::headerLines(run->scanners, run->description, run->delimiter, run->clock.wallNow()))
            run->file.writeLine(line);
        run->file.writeLine(csvlog::columnLine(run->scanners, run->delimiter));
    } catch (...) {
        startFailure = std::current_exception();
    }
    run->endFolderCall();
    bool began = false;
    // Decided together with whether the log begins: an abandon() from here on finds the start
    // failed on its own and promises nothing about its file.
    bool givenUp = false;
    {
        std::lock_guard lock(run->mutex);
        began = !startFailure && !run->abandoned;
        givenUp = run->abandoned;
        run->startEnded = true;
        if (began) {
            std::vector<CSVLogAligner::Scanner> alignerScanners;
            for (const ScannerMetadata& s : run->scanners)
                alignerScanners.push_back({s.slotID, s.calibration.has_value()});
            run->aligner.begin(std::move(alignerScanners), run->sampleInterval, run->noDataTimeout, run->delimiter,
                               run->clock.monotonicNow());
            run->path = path;
            run->isRecording = !run->stopRequested;
            run->settleStarted(nullptr);
        }
    }
    if (!began) {
        // A start given up while its folder took its time made no log: whatever of it the
        // folder took goes again, if it still can. A start that failed keeps what it wrote.
        StartFile fate;
        if (givenUp && created)
            fate = run->file.removeIfStillAtPath();
        else
            run->file.closeQuietly();
        std::lock_guard lock(run->mutex);
        run->writerDone = true;
        run->wake.notify_all();
        run->settleStarted(startFailure);
        if (givenUp) run->settleStartFile(fate);
        run->finished.finish();
        return;
    }

    std::optional<std::string> failure;
    std::optional<int> noDataSlot;
    std::string& batch = run->batch;
    MonotonicClock::time_point lastFileCheck = run->clock.monotonicNow();
    // Counts the rows of each write that went out whole; stops a batch once abandoned.
    const CSVLogFile::AfterWrite afterWrite = [&run](std::string_view written) {
        run->rowsInFlight -= static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n'));
        return !run->isAbandoned;
    };
    {
        std::unique_lock lock(run->mutex);
        for (bool running = true; running && !run->abandoned;) {
            const MonotonicClock::time_point now = run->clock.monotonicNow();
            const CSVLogAligner::Step step = run->aligner.pass(now, run->isRecording, batch);
            if (step.action == CSVLogAligner::Action::writeRow) {
                batch += '\n';
                ++run->batchRows;
            }
            // A clock step judged here, once the readings after it had had their time, is
            // said outside the lock as enqueue says its own.
            if (std::vector<CSVLogAligner::ClockStep> steps = run->aligner.takeClockSteps(); !steps.empty()) {
                lock.unlock();
                run->emitClockSteps(steps);
                lock.lock();
                if (run->abandoned) break;
            }
            if (step.action == CSVLogAligner::Action::again) continue;
            if (step.action == CSVLogAligner::Action::writeRow && batch.size() < maxBatchBytes) continue;
            // The rows of this pass are complete: one write for all of them, and now and
            // then the file check. Readings keep arriving meanwhile.
            const bool checkFile = now - lastFileCheck >= run->fileCheckInterval;
            if (!batch.empty() || checkFile) {
                run->rowsInFlight = run->batchRows;
                run->batchRows = 0;
                lock.unlock();
                run->beginFolderCall();
                try {
                    if (!batch.empty()) run->file.writeLines(batch, afterWrite);
                    batch.clear();
                    if (checkFile && !run->isAbandoned) {
                        lastFileCheck = now;
                        run->file.checkStillAtPath();
                    }
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                run->endFolderCall();
                lock.lock();
                // An abandoned log's queued readings are no longer this thread's.
                if (run->abandoned || failure) break;
                run->rowsInFlight = 0;
            }
            if (step.action == CSVLogAligner::Action::wait) {
                // A scanner's next frame is due any moment at high rates; waking for each
                // would cost far more than the rows. A stop wakes the writer at once.
                run->wake.wait_for(lock, std::max(step.waitFor, writePeriod), [&] { return run->wakeRequested; });
                run->wakeRequested = false;
            } else if (step.action == CSVLogAligner::Action::end) {
                running = false;
            }
        }
        if (run->abandoned) {
            lock.unlock();
            // Whatever the folder took stays as it is: whole rows, and nothing more.
            run->file.closeQuietly();
            lock.lock();
            run->writerDone = true;
            run->wake.notify_all();
            lock.unlock();
            run->finished.finish();
            return;
        }
        if (run->aligner.noDataStopRaised()) noDataSlot = run->aligner.lastMissingScannerID();
        run->isRecording = false;
        run->aligner.clear();
    }
    batch.clear();

    if (failure) {
        run->file.closeQuietly();
    } else {
        run->beginFolderCall();
        try {
            // A log lost since the last check must not end as a success.
            run->file.checkStillAtPath();
            run->file.syncAndClose();
        } catch (const std::exception& e) {
            failure = e.what();
            run->file.closeQuietly();
        }
        run->endFolderCall();
    }
    run->emitToOwner([&](CSVLoggingService& service) {
        if (noDataSlot) emit service.noDataTimeout(*noDataSlot);
        if (failure) emit service.writerFailure(QString::fromStdString(*failure));
    });

    {
        std::lock_guard lock(run->mutex);
        run->writerDone = true;
        run->wake.notify_all();
    }
    run->finished.finish();
}

}  // namespace quorvel
