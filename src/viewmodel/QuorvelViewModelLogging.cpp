// Logging control: the log folder, one CSV log over every connected scanner (checks, file
// name, header facts, the start sequence) and every way a log ends. The flag
// isLoggingTransitionInProgress serialises starts and stops: each path checks it first and
// sets it before its task begins, so nothing else can start or stop in between.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"
#include "viewmodel/FinishesWithin.h"
#include "services/SignalWait.h"

#include <QFutureWatcher>
#include <QStandardPaths>
#include <QStringList>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace quorvel {

namespace {

const char* const noCalibrationText = "No calibration assigned";
const char* const waitingText = "Waiting for live data";
const QLatin1StringView loggingPrefix("[Logging] ");
// The writer-failure handler alerts at once when it cancels a start; the start's own end
// then adds no second alert.
const QLatin1StringView writerFailureCancelPrefix("[Logging] Start cancelled: writer failure (");

// A start the log folder refuses before any file exists, with the console line as it was
// worded for the user and the alert's text, if it has one. Plain strings: it is made on the
// writer's thread, which shares no Qt string with this one.
struct LogFolderRefusal : std::runtime_error {
    LogFolderRefusal(std::string line, std::optional<std::string> alert)
        : std::runtime_error(line), consoleLine(std::move(line)), alertText(std::move(alert))
    {
    }
    std::string consoleLine;
    std::optional<std::string> alertText;
};

// "5", "0.2", "12.5": a time limit as the messages give it, in seconds.
QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0, 'g', 4);
}

QString folderNotAnswering(const QString& folder)
{
    return QStringLiteral("The log folder ") + folder + QStringLiteral(" is not answering");
}

QString folderSilentFor(const QString& folder, std::chrono::milliseconds limit)
{
    return QStringLiteral("The log folder ") + folder + QStringLiteral(" did not answer for ") + secondsText(limit) +
           QStringLiteral(" s");
}

QString folderNotKeepingUp(const QString& folder)
{
    return QStringLiteral("The log folder ") + folder + QStringLiteral(" is not keeping up");
}

// What became of the file of a start given up while its folder kept it waiting, as a clause
// of a sentence: once known, or what will become of it.
QString startFileClause(const std::filesystem::path& startFile, const QFuture<CSVLoggingService::StartFile>& known)
{
    using Fate = CSVLoggingService::StartFile::Fate;
    const QString file = QString::fromStdString(startFile.filename().string());
    if (startFile.empty()) return QStringLiteral("no log file was created");
    // A quit ends the writer's wait for the folder with the process: nothing removes it then.
    if (!known.isFinished() || known.resultCount() == 0)
        return file + QStringLiteral(
                          ", if the folder made it, will be removed once the folder answers; should Quorvel "
                          "quit before that, it stays there for you to remove");
    const CSVLoggingService::StartFile fate = known.result();
    switch (fate.fate) {
    case Fate::notCreated: return QStringLiteral("no log file was created");
    case Fate::removed: return file + QStringLiteral(" was removed");
    case Fate::gone: return file + QStringLiteral(" was already gone");
    case Fate::replaced:
        return QStringLiteral("the file now named ") + file +
               QStringLiteral(" is not the one the start made, and was left alone");
    case Fate::notRemoved:
        return file + QStringLiteral(" could not be removed: ") + QString::fromStdString(fate.error);
    }
    return {};
}

// "12.4": how far one scanner is behind the others, in seconds.
QString lagSecondsText(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0, 'f', 1);
}

// "S2", "S2 and S5", "S1, S2 and S5".
QString slotList(const std::vector<int>& slotIDs)
{
    QString text;
    for (std::size_t i = 0; i < slotIDs.size(); ++i) {
        if (i > 0) text += i + 1 == slotIDs.size() ? QStringLiteral(" and ") : QStringLiteral(", ");
        text += slotLabel(slotIDs[i]);
    }
    return text;
}

// What the log says when its scanners' readings no longer line up: what happened, which
// readings it could hold no more of, and the alert's first sentence.
struct MisalignmentText {
    QString what;
    QString held;
    QString cause;
};

MisalignmentText misalignmentText(const CSVLogAligner::Misalignment& apart, std::size_t logged)
{
    using Kind = CSVLogAligner::Misalignment::Kind;
    const QString named = slotList(apart.slotIDs);
    const bool several = apart.slotIDs.size() > 1;
    const QString distance = lagSecondsText(apart.distance) + QStringLiteral(" s");
    const QString others = logged > 2 ? QStringLiteral("the other scanners") : QStringLiteral("the other scanner");
    switch (apart.kind) {
    case Kind::behind:
        return {named + (several ? QStringLiteral(" are ") : QStringLiteral(" is ")) + distance +
                    QStringLiteral(" behind ") + others +
                    (several ? QStringLiteral(" (their clocks run slow, or their data arrive late)")
                             : QStringLiteral(" (its clock runs slow, or its data arrive late)")),
                QStringLiteral("it can hold no more of their readings waiting for ") + named + QStringLiteral("'s"),
                named + QStringLiteral(" fell behind ") + others + QStringLiteral(".")};
    case Kind::ahead: {
        const QString what =
            named + (several ? QStringLiteral(" are ") : QStringLiteral(" is ")) + distance +
            QStringLiteral(" ahead of ") + others +
            (several ? QStringLiteral(" (their clocks run fast)") : QStringLiteral(" (its clock runs fast)"));
        if (apart.behindSlotIDs.empty())
            return {what,
                    QStringLiteral("it can hold no more of ") + named + QStringLiteral("'s readings waiting for ") +
                        others + QStringLiteral("'"),
                    named + QStringLiteral(" ran ahead of ") + others + QStringLiteral(".")};
        // Some ahead of the scanners that keep together, some behind them.
        const QString behind = slotList(apart.behindSlotIDs);
        const bool severalBehind = apart.behindSlotIDs.size() > 1;
        std::vector<int> all = apart.slotIDs;
        all.insert(all.end(), apart.behindSlotIDs.begin(), apart.behindSlotIDs.end());
        std::sort(all.begin(), all.end());
        return {what + QStringLiteral(", and ") + behind +
                    (severalBehind ? QStringLiteral(" are ") : QStringLiteral(" is ")) +
                    lagSecondsText(apart.behindDistance) + QStringLiteral(" s behind them") +
                    (severalBehind ? QStringLiteral(" (their clocks run slow, or their data arrive late)")
                                   : QStringLiteral(" (its clock runs slow, or its data arrive late)")),
                QStringLiteral("it can hold no more of the readings waiting for ") + slotList(all) +
                    QStringLiteral(" to line up with ") + others,
                named + QStringLiteral(" ran ahead of ") + others + QStringLiteral(" and ") + behind +
                    QStringLiteral(" fell behind.")};
    }
    case Kind::apart: {
        const QString ahead = slotLabel(apart.slotIDs.at(0));
        const QString behind = slotLabel(apart.slotIDs.at(1));
        const QString pair =
            slotList({std::min(apart.slotIDs[0], apart.slotIDs[1]), std::max(apart.slotIDs[0], apart.slotIDs[1])});
        return {pair + QStringLiteral(" drift apart: ") + ahead + QStringLiteral(" is ") + distance +
                    QStringLiteral(" ahead of ") + behind +
                    QStringLiteral(" (one of their clocks runs fast or slow, or one's data arrive late)"),
                QStringLiteral("it can hold no more of their readings waiting for each other's"),
                pair + QStringLiteral(" drifted apart.")};
    }
    }
    return {};
}

// A console reason as the alert says it: without the area tag.
QString alertReason(const QString& consoleReason)
{
    return consoleReason.startsWith(loggingPrefix) ? consoleReason.mid(loggingPrefix.size()) : consoleReason;
}

// The first sentence of the alert when a scanner of the log was lost.
QString disconnectCause(int slot)
{
    return slotLabel(slot) + QStringLiteral(" was disconnected.");
}

}  // namespace

struct QuorvelViewModel::LoggingStartPlan {
    struct Participant {
        int slot = 0;
        WeakSession session;
    };
    std::vector<Participant> participants;
    QString folder;
    std::filesystem::path file;  // known once the writer has created it
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    // The first participant's rate (the start checks make every participant report the
    // same); a scanner that reports no known rate logs at 100 Hz, the default stream rate.
    int sampleRateHz = 100;
    std::string description;
    CSVDelimiterOption delimiter = CSVDelimiterOption::comma;
};

// The folder

QCoro::Task<> QuorvelViewModel::chooseLogFolder()
{
    // The folder shown is the one the log writes to: it does not change while a log starts,
    // runs or ends.
    if (isLogActive()) co_return;
    QPointer<QuorvelViewModel> self(this);
    // A chosen or stored folder is used as it is: white space at its ends is part of its
    // name. One of white space alone is none.
    const QString start = m_logFolderPath.trimmed().isEmpty()
                              ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                              : m_logFolderPath;
    const auto picker = m_deps.filePicker;
    std::optional<QString> chosen;
    try {
        chosen = co_await picker->chooseFolder(QStringLiteral("Select Log Folder"), start);
    } catch (const ChooserReplaced&) {
        if (self)
            consoleWarning(QStringLiteral(
                "[Logging] The log folder chooser did not answer, so it was closed and a new one opened."));
        co_return;
    } catch (const std::exception& failure) {
        if (self)
            consoleWarning(QStringLiteral("[Logging] Cannot choose the log folder: ") +
                           QString::fromUtf8(failure.what()) + QLatin1Char('.'));
        co_return;
    }
    if (!self || !chosen) co_return;
    if (isLogActive()) {
        // A log began while the chooser was open.
        consoleWarning(QStringLiteral("[Logging] The log folder stays ") + m_logFolderPath +
                       QStringLiteral(": a log began while the folder was being chosen."));
        co_return;
    }
    setLogFolderPath(*chosen);
}

// Facts of the start

std::filesystem::path QuorvelViewModel::nextLogFileURL(const std::filesystem::path& folder,
                                                       unsigned long long lastNumber)
{
    for (unsigned long long n = 1; n <= lastNumber; ++n) {
        std::filesystem::path candidate = folder / ("Log_File_" + std::to_string(n) + ".csv");
        // A dangling link also names something: the writer's exclusive create would fail on it.
        std::error_code error;
        const auto status = std::filesystem::symlink_status(candidate, error);
        if (status.type() == std::filesystem::file_type::not_found) return candidate;
        // Any other failed lookup would fail the same way for every number.
        if (error) {
            throw std::runtime_error("The log folder " + folder.string() +
                                     " cannot be searched for a free file name: " + error.message() + ".");
        }
    }
    throw std::runtime_error("The log folder " + folder.string() + " already holds Log_File_1.csv to Log_File_" +
                             std::to_string(lastNumber) + ".csv.");
}

CSVLoggingService::ScannerMetadata QuorvelViewModel::makeScannerMetadata(const ScannerSession& session) const
{
    CSVLoggingService::ScannerMetadata metadata;
    metadata.slotID = session.slotID;
    if (session.latestDeviceInfo)
        metadata.serialNumber = session.latestDeviceInfo->serialNumber;
    else
        metadata.serialNumber = session.device.usbSerialNumber.value_or("?");
    metadata.firmwareVersion = session.latestDeviceInfo ? session.latestDeviceInfo->firmwareVersion : "-";
    metadata.sensorModel = session.latestDeviceInfo ? session.latestDeviceInfo->sensorModel : "-";
    if (session.latestDeviceStatus) {
        metadata.sampleRate = session.latestDeviceStatus->sampleRate;
        metadata.pressureRange = session.latestDeviceStatus->pressureRange;
    }
    metadata.outputMode = session.isUsbStreaming ? "USB" : session.isTcpStreaming ? "TCP" : "Unknown";
    if (const auto& assignment = session.calibrationAssignment) {
        CalibrationLoggingMetadata calibration;
        calibration.fileName = assignment->definition.fileURL.filename().string();
        calibration.formatName = assignment->definition.formatName;
        calibration.probeType = assignment->definition.probeType;
        calibration.serialNumber = assignment->definition.serialNumber;
        calibration.calibrationFileDateUTC = assignment->definition.generatedAtUTC;
        calibration.airDensityKgPerM3 = m_calibrationAirDensityKgPerM3;
        calibration.activePortMapping = assignment->portMapping;
        metadata.calibration = calibration;
    }
    return metadata;
}

// Start

void QuorvelViewModel::startLogging()
{
    // The refusal names the rule and the first scanner that breaks it. Past it, at least
    // one scanner is connected and a folder is chosen.
    if (const std::optional<QString> blocker = startLoggingBlocker()) {
        consoleWarning(QStringLiteral("[Logging] Cannot start: ") + *blocker);
        return;
    }
    std::vector<SessionPtr> participants;
    for (const auto& [slot, session] : m_sessionsBySlot) {
        if (session->isAnyConnected()) participants.push_back(session);
    }
    auto plan = std::make_shared<LoggingStartPlan>();
    plan->folder = m_logFolderPath;
    const auto& firstStatus = participants.front()->latestDeviceStatus;
    if (firstStatus && firstStatus->sampleRateHz) plan->sampleRateHz = *firstStatus->sampleRateHz;
    plan->description =
        m_logDescription.trimmed().isEmpty() ? std::string("No Description") : m_logDescription.toStdString();
    plan->delimiter = m_csvDelimiterPreference.value();
    for (const auto& session : participants) {
        plan->participants.push_back({session->slotID, session});
        plan->metadata.push_back(makeScannerMetadata(*session));
    }

    setIsLoggingTransitionInProgress(true);
    m_pendingLoggingSessions.clear();
    for (const auto& session : participants)
        m_pendingLoggingSessions[session->slotID] = session->sessionID;
    m_pendingLoggingStopReason.reset();
    m_pendingLoggingStopCause.clear();
    m_isLogStartBeingStopped = false;
    m_givenUpLogStart.reset();
    announceCanStopLogging();
    // The last log's name would pass for this one's: the file shows once the writer has
    // named it.
    setLogFileName(QString());
    setLogDuration(QStringLiteral("00:00"));
    m_loggingTransitionTask = runLoggingStart(std::move(plan));
}

QCoro::Task<> QuorvelViewModel::runLoggingStart(std::shared_ptr<LoggingStartPlan> plan)
{
    QPointer<QuorvelViewModel> self(this);
    const auto participantsStillHere = [&] {
        return std::all_of(plan->participants.begin(), plan->participants.end(), [&](const auto& p) {
            const auto session = currentSession(p.session);
            return session && session->isAnyConnected();
        });
    };
    const auto cancelReason = [&] {
        return m_pendingLoggingStopReason.value_or(
            QStringLiteral("[Logging] Start cancelled: a participating scanner disconnected."));
    };
    std::optional<QString> failure;

    // The folder, the free name, the file and its header come first, on the writer's
    // thread: a folder that does not answer holds up the log, never this thread. A
    // refusal leaves the scanners as they were.
    const QString folder = plan->folder;
    const auto choosePath = [folderText = folder.toStdString()] {
        const std::filesystem::path folderPath = folderText;
        std::error_code error;
        std::filesystem::create_directories(folderPath, error);
        if (!error && !std::filesystem::is_directory(folderPath, error) && !error)
            error = std::make_error_code(std::errc::not_a_directory);
        if (error)
            throw LogFolderRefusal("[Logging] Cannot create folder " + folderText + ": " + error.message(),
                                   std::nullopt);
        try {
            return nextLogFileURL(folderPath);
        } catch (const std::exception& failure) {
            throw LogFolderRefusal(std::string("[Logging] Cannot start: ") + failure.what(), failure.what());
        }
    };
    std::optional<LogFolderRefusal> refusal;
    try {
        QFuture<std::filesystem::path> created =
            m_loggingWriter.start(choosePath, plan->metadata, plan->sampleRateHz, plan->description, plan->delimiter,
                                  m_deps.timing.loggingNoDataTimeout);
        m_loggingStartFile = created;
        if (!co_await finishesWithin(created, m_deps.timing.logFolderStartLimit)) {
            if (!self) co_return;
            consoleWarning(QStringLiteral("[Logging] ") + folderNotAnswering(folder) + QStringLiteral("."));
            setLogFolderStall(folderNotAnswering(folder) + QStringLiteral("."));
            co_await finishesWithin(created, std::chrono::milliseconds(-1));
        }
        if (!self) co_return;
        m_loggingStartFile.reset();
        if (m_logFolderStall) {
            // The folder answered: the warning no longer holds.
            if (m_latestConsoleWarning.endsWith(QStringLiteral("[Logging] ") + *m_logFolderStall))
                dismissConsoleWarning();
            setLogFolderStall(std::nullopt);
        }
        plan->file = created.result();
        m_loggingFile = plan->file;
        setLogFileName(QString::fromStdString(plan->file.filename().string()));
    } catch (const LogFolderRefusal& folderRefusal) {
        refusal = folderRefusal;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    m_loggingStartFile.reset();
    // What the writer said when the start was given up (by a quit, a Stop or its folder's
    // limit), before the file existed or just as it did.
    std::optional<CSVLoggingService::Abandoned> givenUp;
    if (const auto abandoned = std::exchange(m_givenUpLogStart, std::nullopt)) {
        givenUp = co_await *abandoned;
        if (!self) co_return;
        if (!givenUp->beforeLogBegan) givenUp.reset();
    }
    if (const std::optional<QString> gaveUp = std::exchange(m_logFolderGiveUp, std::nullopt); gaveUp && !refusal) {
        // The folder did not answer in time: the start was given up, whatever it then said.
        const std::string text = (*gaveUp + QStringLiteral(".")).toStdString();
        refusal = LogFolderRefusal("[Logging] Cannot start: " + text, text);
        failure.reset();
    }
    if (refusal || failure) {
        setIsLogging(false);
        m_loggingSlotIDs.clear();
        setLogFileName(QStringLiteral("Not Started"));
        setLogDuration(QStringLiteral("00:00"));
        // The user's own Stop is no failure: whatever it ends with, no alert.
        const bool asked = m_isLogStartBeingStopped;
        QString line;
        if (m_pendingLoggingStopReason == loggingShutdownCancelReason) {
            consoleLog(*m_pendingLoggingStopReason);
        } else if (asked && givenUp) {
            line = QStringLiteral("[Logging] Start cancelled: stopped while the log folder ") + folder +
                   QStringLiteral(" was not answering; ") + startFileClause(givenUp->startFile, givenUp->startFileFate) +
                   QStringLiteral(".");
            consoleWarning(line);
        } else if (refusal) {
            line = QString::fromStdString(refusal->consoleLine);
            consoleWarning(line);
            if (refusal->alertText && !asked) showLoggingStoppedAlert(QString::fromStdString(*refusal->alertText));
        } else {
            line = QStringLiteral("[Logging] Failed to start: ") + *failure;
            consoleWarning(line);
            if (!asked) showLoggingStoppedAlert(*failure);
        }
        // A file the folder still holds is taken away once it answers: that is said then, or,
        // once a quit ends, that it stays (the quit's own start has only that to say).
        if (givenUp && !givenUp->startFile.empty() && !givenUp->startFileFate.isFinished()) {
            if (line.isEmpty())
                m_startFilesAwaitingFolder.push_back(
                    {++m_lastGivenUpStartFileID, folder, givenUp->startFile, givenUp->startFileFate});
            else
                reportGivenUpStartFile(folder, givenUp->startFile, givenUp->startFileFate, line);
        }
        m_pendingLoggingSessions.clear();
        m_pendingLoggingStopReason.reset();
        m_pendingLoggingStopCause.clear();
        m_isLogStartBeingStopped = false;
        setIsLoggingTransitionInProgress(false);
        co_return;
    }

    // Each participant starts afresh: charts, filters and whatever it computed before.
    for (const auto& participant : plan->participants) {
        QFuture<void> done;
        {
            const auto session = participant.session.lock();
            if (!session) continue;
            done = session->acquisitionPipeline->resetChartAndFilters();
        }
        co_await done;
        if (!self) co_return;
        if (const auto session = participant.session.lock()) {
            m_acquisitionMailbox.discardPending(session->sessionID);
            session->latestCalibrationResult =
                CalibrationResult::invalid(session->calibrationAssignment ? waitingText : noCalibrationText);
        }
    }
    resetChartViews();
    const auto selected = sessionInSlot(m_selectedScannerSlotID);
    setCurrentCalibrationResult(selected ? selected->latestCalibrationResult
                                         : CalibrationResult::invalid(noCalibrationText));

    std::optional<QString> cancelled;
    std::vector<WeakSession> switchedOn;
    {
        loggingCoordinator().start([self](const QString& elapsed) {
            if (self) self->applyLogDuration(elapsed);
        });
        if (participantsStillHere() && !m_pendingLoggingStopReason) {
            for (const auto& participant : plan->participants) {
                QFuture<void> done;
                {
                    const auto session = currentSession(participant.session);
                    if (!session) continue;
                    done = session->acquisitionPipeline->setLogging(true);
                    switchedOn.push_back(session);
                }
                co_await done;
                if (!self) co_return;
            }
        }
        // A scanner may also vanish while the pipelines are switched on: look once more.
        if (!participantsStillHere() || m_pendingLoggingStopReason) {
            cancelled = cancelReason();
            // Rows need a reading of every scanner: none was written unless all were on.
            const bool mayHoldRows = switchedOn.size() == plan->participants.size();
            if (!co_await endLogRecording(std::move(switchedOn))) co_return;
            // Any cancel but the quit's and the user's own left the user without the log
            // asked for.
            if (*cancelled == loggingShutdownCancelReason) {
                consoleLog(*cancelled);
            } else if (*cancelled == loggingStopCancelReason) {
                consoleWarning(QStringLiteral("[Logging] Start cancelled: stopped before the log began; ") +
                               m_logFileName +
                               (mayHoldRows ? QStringLiteral(" keeps what was written before the stop.")
                                            : QStringLiteral(" holds its header only.")));
            } else {
                consoleWarning(*cancelled);
                if (!cancelled->startsWith(writerFailureCancelPrefix)) {
                    showLoggingStoppedAlert(alertReason(*cancelled), m_pendingLoggingStopCause.isEmpty()
                                                                         ? QStringLiteral("A scanner was disconnected.")
                                                                         : m_pendingLoggingStopCause);
                }
            }
        }
    }

    if (cancelled) {
        setIsLogging(false);
        m_loggingSlotIDs.clear();
    } else {
        m_loggingSlotIDs.clear();
        for (const auto& participant : plan->participants)
            m_loggingSlotIDs.insert(participant.slot);
        setIsLogging(true);
        consoleLog(QStringLiteral("[Logging] Started ") + m_logFileName + QStringLiteral(" (") +
                   QString::number(plan->participants.size()) + QStringLiteral(" scanner(s), ") +
                   QString::number(plan->sampleRateHz) + QStringLiteral(" Hz)."));
    }
    m_pendingLoggingSessions.clear();
    m_pendingLoggingStopReason.reset();
    m_pendingLoggingStopCause.clear();
    m_isLogStartBeingStopped = false;
    m_givenUpLogStart.reset();
    setIsLoggingTransitionInProgress(false);
}

void QuorvelViewModel::showLogStartFile(const QString& path)
{
    // The file shows as soon as it is named, however long its folder then takes. A name
    // told by a start given up just before this one is followed at once by this one's.
    if (m_loggingStartFile)
        setLogFileName(QString::fromStdString(std::filesystem::path(path.toStdString()).filename().string()));
}

void QuorvelViewModel::applyLogDuration(const QString& elapsed)
{
    // Reports before the start has finished (its first "00:00" among them) are dropped.
    if (m_isLogging) setLogDuration(elapsed);
}

// Stops

void QuorvelViewModel::requestStopLogging()
{
    if (isLogStarting()) {
        // Given up as a quit gives it up; a reason already recorded (a lost scanner) stays.
        if (m_isLogStartBeingStopped) return;
        m_isLogStartBeingStopped = true;
        beginLogStopping();
        if (!m_pendingLoggingStopReason) m_pendingLoggingStopReason = QString(loggingStopCancelReason);
        announceCanStopLogging();
        keepOperationTask(giveUpHangingLogStart());
        return;
    }
    if (!m_isLogging || m_isLoggingTransitionInProgress) return;
    beginLoggingStop(QStringLiteral("[Logging] Stopped."));
}

bool QuorvelViewModel::isLogStarting() const
{
    return m_isLoggingTransitionInProgress && !m_isLogging && !m_pendingLoggingSessions.empty();
}

bool QuorvelViewModel::canStopLogging() const
{
    return (m_isLogging && !m_isLoggingTransitionInProgress) || (isLogStarting() && !m_isLogStopping);
}

void QuorvelViewModel::announceCanStopLogging()
{
    assign(m_announcedCanStopLogging, canStopLogging(), &QuorvelViewModel::canStopLoggingChanged);
}

void QuorvelViewModel::handleLoggingParticipantDisconnect(int slot, const QString& reason)
{
    if (m_isLoggingTransitionInProgress && !m_isLogging && m_pendingLoggingSessions.contains(slot)) {
        m_pendingLoggingStopReason = QStringLiteral("[Logging] Start cancelled: disconnect detected on ") +
                                     slotLabel(slot) + QStringLiteral(" (") + reason + QStringLiteral(").");
        m_pendingLoggingStopCause = disconnectCause(slot);
        return;
    }
    if (!m_isLogging || m_isLoggingTransitionInProgress || !m_loggingSlotIDs.contains(slot)) return;
    const QString line = QStringLiteral("[Logging] Stopped: disconnect detected on ") + slotLabel(slot) +
                         QStringLiteral(" (") + reason + QStringLiteral(").");
    beginLoggingStop(line, LoggingStopAlert{alertReason(line), disconnectCause(slot)});
}

void QuorvelViewModel::handleLoggingNoDataTimeout(int slot)
{
    if (!m_isLogging || m_isLoggingTransitionInProgress) return;
    const QString reason = slot < 0 ? QStringLiteral("[Logging] Stopped: no data timeout reached.")
                                    : QStringLiteral("[Logging] Stopped: no data from ") + slotLabel(slot) +
                                          QStringLiteral(" for 10 seconds.");
    // Slot -1: the log never had a first reading of every scanner.
    const QString cause = slot < 0 ? QStringLiteral("Not every scanner sent data in the first 10 seconds of the log.")
                                   : slotLabel(slot) + QStringLiteral(" sent no data for 10 seconds.");
    beginLoggingStop(reason, LoggingStopAlert{alertReason(reason), cause});
}

void QuorvelViewModel::handleLoggingClockStep(const CSVLogAligner::ClockStep& step)
{
    using Kind = CSVLogAligner::ClockStep::Kind;
    const QString scanner = slotLabel(step.slotID);
    QString line = QStringLiteral("[Logging] ") + scanner + QStringLiteral("'s clock ");
    switch (step.kind) {
    case Kind::jumpedAhead: line += QStringLiteral("jumped ahead by ") + lagSecondsText(step.by) + QStringLiteral(" s"); break;
    case Kind::wentBack: line += QStringLiteral("went back by ") + lagSecondsText(step.by) + QStringLiteral(" s"); break;
    case Kind::restarted: line += QStringLiteral("restarted"); break;
    }
    line += QStringLiteral(" at log time ") + QString::number(static_cast<double>(step.logTime.count()) / 1000.0, 'f', 3) +
            QStringLiteral(" s");
    // Where its stream paused as well, only the wall clock tells how long.
    if (step.pause)
        line += QStringLiteral(", as its stream paused for about ") + lagSecondsText(*step.pause) +
                QStringLiteral(" s; the log goes on with ") + scanner +
                QStringLiteral("'s readings placed by the wall clock from there.");
    else
        line += QStringLiteral("; the log goes on with ") + scanner +
                QStringLiteral("'s readings placed as if its clock had not stepped.");
    consoleWarning(line);
}

void QuorvelViewModel::beginLoggingStop(std::optional<QString> reason, std::optional<LoggingStopAlert> alert)
{
    beginLogStopping();
    setIsLoggingTransitionInProgress(true);
    // A stop the user did not ask for is a warning: its reason is written here, as the
    // stop would, and the stop itself writes none.
    if (alert && reason) {
        consoleWarning(*reason);
        reason.reset();
    }
    // Kept so a quit meanwhile lets this stop finish the file instead of starting another.
    keepOperationTask([](QPointer<QuorvelViewModel> self, std::optional<QString> reason,
                         std::optional<LoggingStopAlert> alert) -> QCoro::Task<> {
        co_await self->stopLogging(reason);
        if (!self) co_return;
        self->setIsLoggingTransitionInProgress(false);
        if (alert) self->showLoggingStoppedAlert(alert->message, alert->cause);
    }(this, std::move(reason), std::move(alert)));
}

void QuorvelViewModel::handleLoggingWriterFailure(const QString& message)
{
    if (!m_isLogging && !m_isLoggingTransitionInProgress) return;
    consoleWarning(QStringLiteral("[Logging] Writer failed: ") + message);
    if (m_isLoggingTransitionInProgress && !m_isLogging) {
        // A start is still running: it finds the reason and abandons itself.
        m_pendingLoggingStopReason = writerFailureCancelPrefix + message + QStringLiteral(").");
        showLoggingStoppedAlert(message);
        return;
    }
    if (m_isLoggingTransitionInProgress) return;  // a stop is already running
    beginLoggingStop(std::nullopt, LoggingStopAlert{message, {}});
}

QCoro::Task<bool> QuorvelViewModel::endLogRecording(std::vector<WeakSession> sessions)
{
    QPointer<QuorvelViewModel> self(this);
    for (const auto& weak : sessions) {
        QFuture<void> done;
        {
            // No session is held across the wait: it must not outlive the view model.
            const auto session = weak.lock();
            if (!session) continue;
            done = session->acquisitionPipeline->setLogging(false);
        }
        co_await done;
        if (!self) co_return false;
    }
    // The writer writes what it still can and closes the file; one held by its folder is
    // given up after a while, so a stop (and a quit) always ends. One that can wait for its
    // folder no longer is given up at once.
    const QFuture<void> stopped = loggingCoordinator().stop();
    const bool finished =
        m_logFolderGiveUp ? stopped.isFinished() : co_await finishesWithin(stopped, m_deps.timing.logWriterStopLimit);
    if (!self) co_return false;
    if (!finished) co_return co_await abandonStuckWriter();
    co_return true;
}

QCoro::Task<> QuorvelViewModel::giveUpHangingLogStart()
{
    const std::optional<QFuture<std::filesystem::path>> created = m_loggingStartFile;
    if (!created) co_return;
    QPointer<QuorvelViewModel> self(this);
    if (co_await finishesWithin(*created, m_deps.timing.logWriterStopLimit) || !self) co_return;
    abandonLogStart();
}

void QuorvelViewModel::abandonLogStart()
{
    // The start's wait for its file ends at once; it finds here what the writer said.
    if (auto abandoned = m_loggingWriter.abandon()) m_givenUpLogStart = std::move(*abandoned);
}

void QuorvelViewModel::reportGivenUpStartFile(QString folder, std::filesystem::path file,
                                              QFuture<CSVLoggingService::StartFile> fate, QString cancelLine)
{
    const std::uint64_t id = ++m_lastGivenUpStartFileID;
    m_startFilesAwaitingFolder.push_back({id, folder, file, fate});
    // Not a task: nobody waits for a folder that may never answer, a quit least of all.
    auto* watcher = new QFutureWatcher<CSVLoggingService::StartFile>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id, folder, file, fate, cancelLine] {
        watcher->deleteLater();
        std::erase_if(m_startFilesAwaitingFolder, [&](const GivenUpStartFile& given) { return given.id == id; });
        if (fate.resultCount() == 0) return;
        const QString line = QStringLiteral("[Logging] The log folder ") + folder + QStringLiteral(" answered: ") +
                             startFileClause(file, fate) + QStringLiteral(".");
        // What the status line said of the file no longer holds; a file left behind is
        // the user's to remove.
        if (fate.result().fate == CSVLoggingService::StartFile::Fate::notRemoved ||
            m_latestConsoleWarning.endsWith(cancelLine))
            consoleWarning(line);
        else
            consoleLog(line);
    });
    watcher->setFuture(fate);
}

void QuorvelViewModel::reportStartFilesLeftBehind()
{
    // The process ends with the writers that wait for these folders: nothing removes the
    // files they may have made.
    for (const GivenUpStartFile& given : std::exchange(m_startFilesAwaitingFolder, {})) {
        if (given.fate.isFinished()) continue;
        consoleWarning(QStringLiteral("[Logging] Quitting before the log folder ") + given.folder +
                       QStringLiteral(" answered: ") + QString::fromStdString(given.file.filename().string()) +
                       QStringLiteral(", if the folder made it, stays there for you to remove."));
    }
}

QCoro::Task<bool> QuorvelViewModel::abandonStuckWriter()
{
    QPointer<QuorvelViewModel> self(this);
    const std::optional<QFuture<CSVLoggingService::Abandoned>> abandoned = m_loggingWriter.abandon();
    if (!abandoned) co_return true;  // it finished after all
    // Nothing resumed: what the stall comes to is said below, once the loss is counted.
    m_isLogWriteStalled = false;
    const CSVLoggingService::Abandoned lost = co_await *abandoned;
    if (!self) co_return false;
    setLogFolderStall(std::nullopt);
    const QString file = QString::fromStdString(lost.file.filename().string());
    QString line =
        QStringLiteral("[Logging] ") +
        m_logFolderGiveUp.value_or(folderNotAnswering(QString::fromStdString(lost.file.parent_path().string()))) +
        QStringLiteral(": the log was ended without it. ");
    if (lost.rows > 0) {
        // The rows of the write the folder holds may still reach it: "up to".
        line += QStringLiteral("Up to ") + QString::number(lost.rows) + QStringLiteral(" rows (") +
                secondsText(lost.duration) + QStringLiteral(" s) could not be written to ") + file +
                QStringLiteral("; the rows already in it are whole and kept.");
    } else {
        line += QStringLiteral("Every row was handed to it, but it has not confirmed that ") + file +
                QStringLiteral(" is complete.");
    }
    consoleWarning(line);
    m_abandonedLogReport = line.mid(loggingPrefix.size());
    co_return true;
}

void QuorvelViewModel::checkLogWriteStall()
{
    // A folder the log can wait for no longer: a start still creating its file fails, a
    // running log ends; each says so.
    if (!m_logFolderGiveUp && ((m_isLogging && !m_isLoggingTransitionInProgress) || m_loggingStartFile)) {
        if (const auto exceeded = m_loggingWriter.holdExceeded()) {
            if (m_isLogging) {
                const auto apart = *exceeded == CSVLoggingService::HoldExceeded::queuedReadings
                                       ? m_loggingWriter.misalignmentAtQueueLimit()
                                       : std::nullopt;
                if (apart)
                    endLogForMisalignment(*apart);
                else
                    giveUpLogFolder(*exceeded);
                return;
            }
            if (*exceeded == CSVLoggingService::HoldExceeded::folderSilence) {
                m_logFolderGiveUp = folderSilentFor(m_logFolderPath, m_deps.timing.logFolderGiveUpLimit);
                abandonLogStart();
                return;
            }
        }
    }
    if (!m_isLogging) return;
    const std::optional<std::chrono::milliseconds> inCall = m_loggingWriter.folderCallDuration();
    const std::chrono::milliseconds limit = m_deps.timing.logFolderWriteLimit;
    // A call younger than the limit after a stall is a new one: the stuck one returned.
    const bool stalled = inCall && *inCall >= limit;
    if (stalled == m_isLogWriteStalled) return;
    m_isLogWriteStalled = stalled;
    const QString file = QString::fromStdString(m_loggingFile.filename().string());
    if (stalled) {
        const QString text = folderNotAnswering(QString::fromStdString(m_loggingFile.parent_path().string())) +
                             QStringLiteral(": nothing has been written to ") + file + QStringLiteral(" for ") +
                             secondsText(limit) + QStringLiteral(" s.");
        consoleWarning(QStringLiteral("[Logging] ") + text);
        setLogFolderStall(text);
    } else {
        consoleWarning(QStringLiteral("[Logging] Writing to ") + file + QStringLiteral(" resumed."));
        setLogFolderStall(std::nullopt);
    }
}

void QuorvelViewModel::giveUpLogFolder(CSVLoggingService::HoldExceeded exceeded)
{
    const QString folder = QString::fromStdString(m_loggingFile.parent_path().string());
    m_logFolderGiveUp = exceeded == CSVLoggingService::HoldExceeded::folderSilence
                            ? folderSilentFor(folder, m_deps.timing.logFolderGiveUpLimit)
                            : folderNotKeepingUp(folder);
    m_abandonedLogReport.reset();
    beginLogStopping();
    setIsLoggingTransitionInProgress(true);
    keepOperationTask([](QPointer<QuorvelViewModel> self, QString why) -> QCoro::Task<> {
        co_await self->stopLogging(std::nullopt);
        if (!self) co_return;
        self->m_logFolderGiveUp.reset();
        self->setIsLoggingTransitionInProgress(false);
        std::optional<QString> report = std::exchange(self->m_abandonedLogReport, std::nullopt);
        if (!report) {
            // The writer finished the moment it was given up: nothing is missing, but the
            // log has ended all the same.
            report = why + QStringLiteral(": the log was ended.");
            self->consoleWarning(loggingPrefix + *report);
        }
        self->showLoggingStoppedAlert(*report);
    }(this, *m_logFolderGiveUp));
}

void QuorvelViewModel::endLogForMisalignment(const CSVLogAligner::Misalignment& apart)
{
    m_abandonedLogReport.reset();
    beginLogStopping();
    setIsLoggingTransitionInProgress(true);
    const std::size_t logged = m_loggingSlotIDs.size();
    keepOperationTask(
        [](QPointer<QuorvelViewModel> self, CSVLogAligner::Misalignment apart, std::size_t logged) -> QCoro::Task<> {
            // The writer is not stuck: it writes every row it can still complete.
            co_await self->stopLogging(std::nullopt);
            if (!self) co_return;
            self->setIsLoggingTransitionInProgress(false);
            const MisalignmentText text = misalignmentText(apart, logged);
            // A writer its folder held as well has said what that cost.
            if (std::optional<QString> report = std::exchange(self->m_abandonedLogReport, std::nullopt)) {
                self->showLoggingStoppedAlert(*report, text.cause);
                co_return;
            }
            const QString file = QString::fromStdString(self->m_loggingFile.filename().string());
            const QString line = QStringLiteral("[Logging] ") + text.what + QStringLiteral(": the log was ended, as ") +
                                 text.held + QStringLiteral(". Up to ") + QString::number(apart.rows) +
                                 QStringLiteral(" rows (") + lagSecondsText(apart.rowsDuration) +
                                 QStringLiteral(" s) could not be written to ") + file +
                                 QStringLiteral("; the rows already in it are whole and kept.");
            self->consoleWarning(line);
            self->showLoggingStoppedAlert(alertReason(line), text.cause);
        }(this, apart, logged));
}

// A second stop while one runs only waits for it: the first one ends the log.
QCoro::Task<> QuorvelViewModel::stopLogging(std::optional<QString> reason)
{
    if (!m_isLogging) co_return;
    if (m_isEndingLog) {
        co_await signalEmitted(this, &QuorvelViewModel::isLoggingChanged);
        co_return;
    }
    m_isEndingLog = true;
    if (reason) consoleLog(*reason);
    std::vector<WeakSession> logged;
    for (int slot : m_loggingSlotIDs) {
        if (auto session = sessionInSlot(slot)) logged.push_back(session);
    }
    if (!co_await endLogRecording(std::move(logged))) co_return;
    // A writer that was stalled and then finished did write everything: say so.
    checkLogWriteStall();
    m_isEndingLog = false;
    setIsLogging(false);
    m_loggingSlotIDs.clear();
}

}  // namespace quorvel

