// Calibration control: the library (import, reload, rename, delete), the user's port
// mappings, the air density and flow levels typed by the user, and each scanner's
// assignment kept in step with its pipeline and with the selected scanner's display.
#include "viewmodel/QuorvelViewModel.h"

#include "acquisition/FileCallThread.h"
#include "calibration/TypedNumberParsing.h"
#include "scanner/protocol/PrintfNumberText.h"
#include "viewmodel/FinishesWithin.h"

#include <QFileInfo>
#include <QPromise>
#include <QStandardPaths>
#include <QStringList>

#include <pthread.h>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace quorvel {

namespace {

// Keeps each scanner session's calibration in step with the library and the user's settings. A
// session may hold an assignment of a definition, its volume and a port mapping, and every change
// is sent to its acquisition pipeline with a generation one higher than before. The selected
// session's shown result and chart mirror that assignment. Library reads and file imports run on
// threads of their own and come back through the main-thread queue, where generation counters
// discard stale reads. Library edits and mapping changes return early while a log is active, and a
// per-hash mapping set by the user overrides a file's own.
const char* const noCalibrationText = "No calibration assigned";
const char* const waitingText = "Waiting for live data";

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// A typed "-0" is the level zero: it reads "0", not printf's "-0".
QString threeDigits(double value)
{
    return QString::fromLatin1(printfGeneral(value == 0.0 ? 0.0 : value, 3));
}

using CheckedImport = std::shared_ptr<const CalibrationRepository::CheckedImport>;

// How far the read of a file to import has got: written by its threads, read by the
// window's.
struct ImportProgress {
    // Grows as pieces of the file arrive; the importer compares it between waits to tell a slow
    // read from a stalled one.
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<bool> readWhole{false};  // every call of the file has returned
};

// Reads and checks a calibration file to import on a thread of its own, with the file's
// own calls on a file-call thread (its descriptor is then in no table a child process
// inherits), and hands the outcome to the window's thread through the queue, whose lock
// publishes it. Nobody waits for these threads: a file that never answers keeps both for
// good, and what they find after the import has been given up is dropped. Throws
// std::system_error when no thread can be started.
void readCalibrationForImport(std::shared_ptr<MainThreadQueue> queue, std::filesystem::path source,
                              std::uint64_t maxBytes, std::shared_ptr<ImportProgress> progress,
                              std::shared_ptr<QPromise<CheckedImport>> outcome)
{
    // The closure owns its shared pointers to the queue, progress and promise, so they live as
    // long as the thread, however long the read takes.
    std::thread([queue = std::move(queue), source = std::move(source), maxBytes, progress = std::move(progress),
                 outcome = std::move(outcome)]() mutable {
        ::pthread_setname_np(::pthread_self(), "calib-import");
        CheckedImport checked;
        std::exception_ptr failure;
        try {
            std::string bytes;
            {
                // Scoped to the read alone, so the file-call thread object is destroyed before
                // readWhole is set and before the check runs.
                FileCallThread calls;
                bytes = calls.run([&] {
                    return CalibrationCSVParser::readFileBytes(
                        source, maxBytes, [&](std::size_t piece) { progress->bytesRead += piece; });
                });
            }
            // From here on the importer waits for the check however long it takes, because
            // progress no longer has to grow.
            progress->readWhole = true;
            checked = std::make_shared<const CalibrationRepository::CheckedImport>(
                CalibrationRepository::checkImport(source, std::move(bytes)));
        } catch (...) {
            // Failures of reading and checking alike are carried to the promise; nothing may
            // escape a detached thread, where an uncaught exception would end the process.
            failure = std::current_exception();
        }
        // The promise is settled and let go on the window's thread, where it was made.
        queue->post([outcome = std::move(outcome), checked = std::move(checked), failure](QuorvelViewModel&) {
            if (failure)
                outcome->setException(failure);
            else
                outcome->addResult(checked);
            // finish completes the future whether it holds a result or an exception, and that
            // completion is what the importer's wait watches.
            outcome->finish();
        });
    }).detach();
}

}  // namespace

CalibrationPortMapping QuorvelViewModel::effectivePortMapping(const CalibrationDefinition& definition) const
{
    // A mapping the user set for this file's hash wins; otherwise the one read from the CSV is
    // used.
    const auto found = m_calibrationPortMappingsByHash.find(definition.fileHash);
    return found == m_calibrationPortMappingsByHash.end() ? definition.csvPortMapping : found->second;
}

void QuorvelViewModel::clearCalibratedChart()
{
    if (m_calibratedChartFeed.hostView)
        m_calibratedChartFeed.hostView->resetChartDataForKind(m_calibratedChartFeed.kind);
}

// Assignment of one session

void QuorvelViewModel::pushSessionCalibration(ScannerSession& session, const QString& statusText)
{
    const std::string status = statusText.toStdString();
    // Until the pipeline reports again, the session shows an invalid result carrying the status
    // text; each send carries a generation one higher than the last.
    session.latestCalibrationResult = CalibrationResult::invalid(status);
    session.acquisitionPipeline->send(ScannerAcquisitionPipeline::SetCalibration{session.calibrationAssignment, status,
                                                                                 ++session.calibrationGeneration});
}

void QuorvelViewModel::clearSessionCalibration(ScannerSession& session, const QString& statusText)
{
    session.calibrationAssignment.reset();
    pushSessionCalibration(session, statusText);
    // Only the selected scanner's shown result and chart follow; other sessions change without
    // touching the display.
    if (session.slotID != m_selectedScannerSlotID) return;
    setCurrentCalibrationResult(session.latestCalibrationResult);
    clearCalibratedChart();
}

void QuorvelViewModel::restartCalibrationDisplay(ScannerSession& session)
{
    // Only an assigned session goes back to waiting; an unassigned one keeps its status text,
    // while the filters are reset either way.
    if (session.calibrationAssignment) session.latestCalibrationResult = CalibrationResult::invalid(waitingText);
    session.acquisitionPipeline->send(ScannerAcquisitionPipeline::ResetCalibrationFilters{});
}

void QuorvelViewModel::syncCalibrationSelection()
{
    // The flag is raised only around the selection change, marking that change as coming from a
    // sync.
    m_isSyncingCalibrationSelection = true;
    const auto selected = sessionInSlot(m_selectedScannerSlotID);
    // An empty ID stands for no selected scanner or no assignment.
    setSelectedCalibrationID(selected && selected->calibrationAssignment
                                 ? text(selected->calibrationAssignment->definition.fileHash)
                                 : QString());
    m_isSyncingCalibrationSelection = false;
    setCurrentCalibrationResult(selected ? selected->latestCalibrationResult
                                         : CalibrationResult::invalid(noCalibrationText));
}

void QuorvelViewModel::applyPortMappingToSessions(const CalibrationDefinition& definition,
                                                  const CalibrationPortMapping& mapping)
{
    // Sessions are matched by file hash; each one on this file takes the new mapping and goes back
    // to waiting, and the others are left alone.
    for (auto& [slot, session] : m_sessionsBySlot) {
        if (!session->calibrationAssignment ||
            session->calibrationAssignment->definition.fileHash != definition.fileHash)
            continue;
        session->calibrationAssignment->portMapping = mapping;
        pushSessionCalibration(*session, QString::fromLatin1(waitingText));
        if (slot == m_selectedScannerSlotID) clearCalibratedChart();
    }
    syncCalibrationSelection();
}

void QuorvelViewModel::applySelectedCalibration()
{
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    // During a log, or with no scanner selected, nothing is assigned: the selection snaps back to
    // what the session already holds.
    if (isLogActive() || !session) {
        syncCalibrationSelection();
        return;
    }
    // The chosen ID is matched against each definition's hash; with duplicates, the first one
    // listed wins.
    const auto definition =
        std::find_if(m_calibrationDefinitions.begin(), m_calibrationDefinitions.end(),
                     [&](const CalibrationDefinition& d) { return text(d.fileHash) == m_selectedCalibrationID; });
    const auto refuse = [&](const QString& status) {
        clearSessionCalibration(*session, status);
        syncCalibrationSelection();
    };
    // refuse clears the session's assignment before re-syncing, so the list selection falls back
    // to none.
    if (definition == m_calibrationDefinitions.end()) return refuse(QString::fromLatin1(noCalibrationText));

    const CalibrationPortMapping mapping = effectivePortMapping(*definition);
    if (!session->capabilities.supportsCalibration)
        return refuse(QStringLiteral("Calibration is not available for this scanner."));
    // Channels are zero-based: a highest channel of 7 needs at least 8 raw channels, and with only
    // 7 the message asks for channel 8.
    const int highest = std::max({mapping.central, mapping.top, mapping.bottom, mapping.left, mapping.right});
    if (highest >= session->capabilities.rawPressureChannelCount)
        return refuse(QStringLiteral("Need pressure channel %1 for the selected port mapping.").arg(highest + 1));

    CalibrationVolume volume;
    // A volume that fails to load refuses the assignment and also raises an alert with the same
    // text.
    try {
        volume = m_calibrationRepository.volume(*definition);
    } catch (const std::exception& error) {
        const QString description = QString::fromUtf8(error.what());
        refuse(description);
        showCalibrationErrorAlert(description);
        return;
    }
    // The assignment is only built after every check has passed, so a refusal never leaves a
    // half-made one.
    session->calibrationAssignment = CalibrationAssignment{*definition, std::move(volume), mapping};
    pushSessionCalibration(*session, QString::fromLatin1(waitingText));
    setCurrentCalibrationResult(session->latestCalibrationResult);
    clearCalibratedChart();
}

// The library

void QuorvelViewModel::reloadCalibrationLibrary()
{
    // Reading and checking costs about as long as the files are large (a second or more for
    // the largest allowed), so it is not done here.
    ++m_calibrationReloadGeneration;
    // A running read is not waited for: the pending flag makes its finish start a fresh read,
    // which captures the newer generation.
    if (m_calibrationReader.joinable()) {
        m_calibrationReloadPending = true;
        return;
    }
    startCalibrationRead();
}

void QuorvelViewModel::startCalibrationRead()
{
    // Captured now so finishCalibrationRead can tell whether a reload or a status change happened
    // while the thread ran.
    const int generation = m_calibrationReloadGeneration;
    const int statusChanges = m_calibrationStatusChanges;
    try {
        // The result comes back through the main-thread queue, whose lock publishes it.
        m_calibrationReader = std::thread([queue = m_mainThreadQueue, folder = m_calibrationRepository.storageURL(),
                                           maxBytes = m_calibrationRepository.maxFileBytes(), generation,
                                           statusChanges] {
            ::pthread_setname_np(::pthread_self(), "calib-reader");
            // The folder is scanned entirely on the reader thread; only the finished scan reaches
            // the view model, through the posted closure.
            auto scan =
                std::make_shared<CalibrationRepository::FolderScan>(CalibrationRepository::scan(folder, maxBytes));
            queue->post([generation, statusChanges, scan](QuorvelViewModel& vm) {
                vm.finishCalibrationRead(generation, statusChanges, std::move(*scan));
            });
        });
    } catch (const std::system_error&) {
        reloadCalibrationLibraryNow();  // no thread to be had: read here rather than not at all
    }
}

void QuorvelViewModel::finishCalibrationRead(int generation, int statusChanges,
                                             CalibrationRepository::FolderScan scan)
{
    if (m_calibrationReader.joinable()) m_calibrationReader.join();  // it has posted: it is ending
    // A reload asked for during this read makes its scan stale: the scan is dropped and a new read
    // starts with the current counters.
    if (m_calibrationReloadPending) {
        m_calibrationReloadPending = false;
        startCalibrationRead();
        return;
    }
    // A reload made on this thread since then has newer news.
    if (generation != m_calibrationReloadGeneration) return;
    // The status line is refreshed only when m_calibrationStatusChanges is unchanged since the
    // read began.
    applyCalibrationLibrary(m_calibrationRepository.adopt(std::move(scan)),
                            statusChanges == m_calibrationStatusChanges);
}

void QuorvelViewModel::reloadCalibrationLibraryNow()
{
    // Bumping the generation makes a threaded read still in flight drop its scan when it returns.
    ++m_calibrationReloadGeneration;
    applyCalibrationLibrary(m_calibrationRepository.reload());
}

void QuorvelViewModel::applyCalibrationLibrary(std::vector<CalibrationDefinition> definitions, bool showStatus)
{
    // Two files with the same bytes share a hash; the first listed stands for both.
    std::map<std::string, const CalibrationDefinition*> byHash;
    for (const auto& definition : definitions)
        byHash.emplace(definition.fileHash, &definition);
    setCalibrationDefinitions(definitions);

    // Each assigned session is rebuilt against the new list by hash. It keeps its file only if
    // that file is still listed and its volume loads, and then takes the current effective
    // mapping; otherwise it is cleared.
    for (auto& [slot, session] : m_sessionsBySlot) {
        if (!session->calibrationAssignment) continue;
        const auto found = byHash.find(session->calibrationAssignment->definition.fileHash);
        std::optional<CalibrationVolume> volume;
        if (found != byHash.end()) {
            try {
                volume = m_calibrationRepository.volume(*found->second);
            } catch (const std::exception&) {
                // A file that no longer parses simply loses its users' assignments.
            }
        }
        if (!volume) {
            clearSessionCalibration(*session, QString::fromLatin1(noCalibrationText));
            continue;
        }
        session->calibrationAssignment =
            CalibrationAssignment{*found->second, std::move(*volume), effectivePortMapping(*found->second)};
        pushSessionCalibration(*session, QString::fromLatin1(waitingText));
    }

    // While a file is imported the status line says so; the import's end says the rest.
    if (showStatus && !m_isImportingCalibration) showLibraryStatus(definitions.size());
    syncCalibrationSelection();
}

void QuorvelViewModel::showLibraryStatus(std::size_t definitionCount)
{
    const auto& errors = m_calibrationRepository.lastLoadErrors();
    // Load errors, when there are any, replace the count, one error per line.
    if (!errors.empty()) {
        QStringList lines;
        for (const auto& error : errors)
            lines << text(error);
        setCalibrationLibraryStatus(lines.join(QLatin1Char('\n')));
        setCalibrationLibraryStatusIsError(true);
    } else {
        setCalibrationLibraryStatus(QStringLiteral("%1 calibration file(s) available.").arg(definitionCount));
        setCalibrationLibraryStatusIsError(false);
    }
}

QCoro::Task<> QuorvelViewModel::importCalibrationCSV()
{
    // A second import while one runs, or any import during a log, returns at once.
    if (isLogActive() || m_isImportingCalibration) co_return;
    // Null once the view model is destroyed during an await, so each resumption checks it before
    // touching members.
    QPointer<QuorvelViewModel> self(this);
    // Held locally so the picker stays alive for the await even if the view model goes.
    const auto picker = m_deps.filePicker;
    const QStringList filters{QStringLiteral("Comma-separated text (*.csv)")};
    const QString start = m_lastImportFolder.isEmpty()
                              ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                              : m_lastImportFolder;
    std::optional<QString> chosen;
    try {
        chosen = co_await picker->chooseFile(QStringLiteral("Import Calibration CSV"), filters, start);
    } catch (const ChooserReplaced&) {
        if (!self) co_return;
        setCalibrationLibraryStatus(
            QStringLiteral("The file chooser did not answer, so it was closed and a new one opened."));
        setCalibrationLibraryStatusIsError(true);
        co_return;
    } catch (const std::exception& failure) {
        if (!self) co_return;
        // No file came, so no import was tried.
        setCalibrationLibraryStatus(QStringLiteral("Nothing was imported: ") + QString::fromUtf8(failure.what()) +
                                    QLatin1Char('.'));
        setCalibrationLibraryStatusIsError(true);
        co_return;
    }
    // A cancelled chooser gives no path or an empty one; either ends with the status line
    // unchanged.
    if (!self || !chosen || chosen->isEmpty()) co_return;
    setLastImportFolder(QFileInfo(*chosen).path());  // the name alone: nothing is looked up
    if (isLogActive()) {
        // A log began while the chooser was open.
        setCalibrationLibraryStatus(QStringLiteral("Import failed: ") + *chosen +
                                    QStringLiteral(" was not imported: a log began while the file was being chosen."));
        setCalibrationLibraryStatusIsError(true);
        co_return;
    }
    co_await importChosenCalibration(chosen->toStdString());
}

QCoro::Task<> QuorvelViewModel::importChosenCalibration(std::filesystem::path source)
{
    QPointer<QuorvelViewModel> self(this);
    const QString name = QString::fromStdString(source.filename().string());
    // Each failure both sets an error status line and raises an alert with the same text.
    const auto fail = [this](const QString& description) {
        setCalibrationLibraryStatus(QStringLiteral("Import failed: ") + description);
        setCalibrationLibraryStatusIsError(true);
        showCalibrationErrorAlert(description);
    };

    // The file may lie on a share that has stopped answering: only other threads touch it.
    auto progress = std::make_shared<ImportProgress>();
    auto outcome = std::make_shared<QPromise<CheckedImport>>();
    outcome->start();
    const QFuture<CheckedImport> checked = outcome->future();
    try {
        readCalibrationForImport(m_mainThreadQueue, source, m_calibrationRepository.maxFileBytes(), progress,
                                 std::move(outcome));
    } catch (const std::system_error& error) {
        fail(QStringLiteral("Could not start reading ") + name + QStringLiteral(": ") +
             QString::fromUtf8(error.what()) + QLatin1Char('.'));
        co_return;
    }
    setIsImportingCalibration(true);
    // The status line says the file is importing while it is read; applyCalibrationLibrary holds
    // back its count message meanwhile.
    setCalibrationLibraryStatus(QStringLiteral("Importing ") + name + QStringLiteral("..."));
    setCalibrationLibraryStatusIsError(false);
    // A file that answers, however slowly, is waited for, and so is the check of what it
    // held; one whose read makes no progress for the limit is given up.
    bool answered = false;
    // For a limit L: if the bytes read grow from 0 to 4096 during one wait, another L is waited.
    // If the next wait ends still at 4096 before the read is whole, the import is given up. After
    // readWhole is set, only an answer ends the loop.
    for (std::uint64_t seen = 0;;) {
        answered = co_await finishesWithin(checked, m_deps.timing.calibrationImportLimit);
        if (!self) co_return;
        const std::uint64_t read = progress->bytesRead;
        if (answered || (!progress->readWhole && read == seen)) break;
        seen = read;
    }
    setIsImportingCalibration(false);
    if (!answered) {
        // Whatever it answers later is dropped: nothing of it enters the library.
        fail(QStringLiteral("The folder of ") + name + QStringLiteral(" (") +
             QString::fromStdString(source.parent_path().string()) +
             QStringLiteral(") is not answering; nothing was imported."));
        co_return;
    }
    // A log that began during the read stops the import before importChecked is called.
    if (isLogActive()) {
        setCalibrationLibraryStatus(QStringLiteral("Import of ") + name +
                                    QStringLiteral(" not finished: a log started meanwhile."));
        setCalibrationLibraryStatusIsError(true);
        co_return;
    }

    CalibrationDefinition imported;
    try {
        // An exception set by the thread is rethrown by result() and reported through fail like
        // any other.
        imported = m_calibrationRepository.importChecked(*checked.result());
    } catch (const std::exception& error) {
        fail(QString::fromUtf8(error.what()));
        co_return;
    }
    // The reload refreshes the list and every assignment first, so the success message is the last
    // status written.
    reloadCalibrationLibraryNow();
    setCalibrationLibraryStatus(QStringLiteral("Imported ") + text(imported.displayName) + QLatin1Char('.'));
    setCalibrationLibraryStatusIsError(false);
}

void QuorvelViewModel::renameCalibration(const CalibrationDefinition& definition, const QString& newName)
{
    if (isLogActive()) return;
    CalibrationDefinition renamed;
    try {
        renamed = m_calibrationRepository.rename(definition, newName.toStdString());
    } catch (const std::exception& error) {
        const QString description = QString::fromUtf8(error.what());
        setCalibrationLibraryStatus(QStringLiteral("Rename failed: ") + description);
        setCalibrationLibraryStatusIsError(true);
        showCalibrationErrorAlert(description);
        return;
    }
    // Sessions on the renamed file take the new definition now, keeping their effective mapping.
    for (auto& [slot, session] : m_sessionsBySlot) {
        if (!session->calibrationAssignment || session->calibrationAssignment->definition.fileHash != renamed.fileHash)
            continue;
        try {
            session->calibrationAssignment =
                CalibrationAssignment{renamed, m_calibrationRepository.volume(renamed), effectivePortMapping(renamed)};
        } catch (const std::exception&) {
            // Keeps its assignment under the old name; the reload below settles it.
        }
    }
    // The reload then relists the library and settles every assignment against it.
    reloadCalibrationLibraryNow();
    setCalibrationLibraryStatus(QStringLiteral("Renamed calibration to ") + text(renamed.displayName) +
                                QLatin1Char('.'));
    setCalibrationLibraryStatusIsError(false);
}

void QuorvelViewModel::deleteCalibration(const CalibrationDefinition& definition)
{
    if (isLogActive()) return;
    try {
        m_calibrationRepository.remove(definition);
    } catch (const std::exception& error) {
        const QString description = QString::fromUtf8(error.what());
        setCalibrationLibraryStatus(QStringLiteral("Delete failed: ") + description);
        setCalibrationLibraryStatusIsError(true);
        showCalibrationErrorAlert(description);
        return;
    }
    // Sessions using the deleted file, matched by its hash, are cleared before the reload.
    for (auto& [slot, session] : m_sessionsBySlot) {
        if (session->calibrationAssignment &&
            session->calibrationAssignment->definition.fileHash == definition.fileHash)
            clearSessionCalibration(*session, QString::fromLatin1(noCalibrationText));
    }
    reloadCalibrationLibraryNow();
    setCalibrationLibraryStatus(QStringLiteral("Deleted ") + text(definition.displayName) + QLatin1Char('.'));
    setCalibrationLibraryStatusIsError(false);
}

// Port mappings

void QuorvelViewModel::resetPortMapping(const CalibrationDefinition& definition)
{
    if (isLogActive()) return;
    // Without the override, effectivePortMapping falls back to the CSV mapping; the change is
    // saved and announced before sessions change.
    m_calibrationPortMappingsByHash.erase(definition.fileHash);
    saveCalibrationPortMappings();
    emit calibrationPortMappingsChanged();
    applyPortMappingToSessions(definition, definition.csvPortMapping);
    setCalibrationLibraryStatus(QStringLiteral("Port mapping reset to CSV values: ") +
                                text(definition.csvPortMapping.description()) + QLatin1Char('.'));
    setCalibrationLibraryStatusIsError(false);
}

void QuorvelViewModel::updatePortMapping(const CalibrationDefinition& definition, const std::vector<int>& channels)
{
    if (isLogActive()) return;
    const CalibrationPortMapping mapping = CalibrationPortMapping::fromChannels(channels);
    // Keyed by file hash, so files with the same bytes share one mapping.
    m_calibrationPortMappingsByHash[definition.fileHash] = mapping;
    saveCalibrationPortMappings();
    emit calibrationPortMappingsChanged();
    applyPortMappingToSessions(definition, mapping);
    setCalibrationLibraryStatus(QStringLiteral("Port mapping updated: ") + text(mapping.description()) +
                                QLatin1Char('.'));
    setCalibrationLibraryStatusIsError(false);
}

// Settings typed by the user

void QuorvelViewModel::applyAirDensity(const QString& typed)
{
    const auto density = parseLocalizedDouble(typed);
    // Infinity and NaN are refused, as well as zero and negatives.
    if (!density || !std::isfinite(*density) || *density <= 0) {
        setCalibrationLibraryStatus(QStringLiteral("Air density must be a positive number in kg/m^3."));
        setCalibrationLibraryStatusIsError(true);
        return;
    }
    setCalibrationAirDensityKgPerM3(*density);
    setCalibrationLibraryStatus(QStringLiteral("Air density set to ") + threeDigits(*density) +
                                QStringLiteral(" kg/m^3."));
    setCalibrationLibraryStatusIsError(false);
}

void QuorvelViewModel::applyFlowThresholds(const QString& onText, const QString& offText, bool editedOn)
{
    const auto refuse = [this](const QString& status) {
        setCalibrationLibraryStatus(status);
        setCalibrationLibraryStatusIsError(true);
    };
    const auto on = parseLocalizedDouble(onText);
    // Written as !(*on > 0) so that a NaN, which fails every comparison, is refused too.
    if (!on || !(*on > 0)) return refuse(QStringLiteral("Flow ON x must be a positive number in Pa."));
    const auto off = parseLocalizedDouble(offText);
    if (!off || *off < 0) return refuse(QStringLiteral("Flow OFF x must be zero or a positive number in Pa."));
    // A NaN OFF passes the sign check but fails here; equal values, such as ON 5 and OFF 5, are
    // refused too.
    if (!(*off < *on)) return refuse(QStringLiteral("Flow OFF x must be lower than Flow ON x."));

    // Both values are stored only after all checks pass; editedOn picks which one the status line
    // reports.
    setCalibrationFlowOnXPa(*on);
    setCalibrationFlowOffXPa(*off);
    setCalibrationLibraryStatus(
        editedOn ? QStringLiteral("Flow turns on at ") + threeDigits(*on) + QStringLiteral(" Pa.")
                 : QStringLiteral("Flow turns off below ") + threeDigits(*off) + QStringLiteral(" Pa."));
    setCalibrationLibraryStatusIsError(false);
}

void QuorvelViewModel::swapPitchYawDidChange()
{
    // Every session gets the new settings; only the selected one's display restarts and has its
    // chart cleared.
    pushCalibrationSettingsToAll(false, false);
    const auto selected = sessionInSlot(m_selectedScannerSlotID);
    if (!selected) return;
    restartCalibrationDisplay(*selected);
    setCurrentCalibrationResult(selected->latestCalibrationResult);
    clearCalibratedChart();
}

}  // namespace quorvel
