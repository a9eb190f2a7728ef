// The acquisition buttons of the main window: start and stop streaming, tare and its
// reset, and the chart reset. Each acts on the selected scanner's session and ends by
// copying that session into the published fields.
#include "viewmodel/QuorvelViewModel.h"

#include "viewmodel/ConsolePrefix.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

namespace quorvel {

namespace {

// An invalid result whose status says whether a calibration is waiting for data.
CalibrationResult statusRuleResult(const ScannerSession& session)
{
    return CalibrationResult::invalid(session.calibrationAssignment ? "Waiting for live data"
                                                                    : "No calibration assigned");
}

}  // namespace

// The flags follow the command only when it was written: a refused or failed write (its
// own console line says which) leaves the session as it was.
void QuorvelViewModel::startUsbStream()
{
    startStreamOn(CommandRoute::usb);
}

void QuorvelViewModel::startTcpStream()
{
    startStreamOn(CommandRoute::tcp);
}

void QuorvelViewModel::startStreamOn(CommandRoute route)
{
    const bool tcp = route == CommandRoute::tcp;
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    if (!session) {
        consoleWarning(QStringLiteral("[TX] Cannot start %1 stream: no selected scanner.")
                           .arg(QString::fromLatin1(rawValue(route))));
        return;
    }
    const bool connected = tcp ? session->capabilities.supportsTCP && session->isTcpConnected : session->isUsbConnected;
    if (isLogActive() || !connected || session->isStreaming()) return;
    const int slot = session->slotID;
    session->acquisitionPipeline->send(ScannerAcquisitionPipeline::PrepareForStreamRestart{});
    // The scanner takes each link's commands in order, but not the two links' against each
    // other: a start that overtook a stop still on its way over the other link would be
    // ended by it. So the start waits for the other link's stops and starts to be
    // acknowledged; the window shows the stream at once, as for any start.
    const auto now = m_deps.clock->monotonicNow();
    auto awaited = session->streamCommandsAwaitedBeside(route, now);
    if (awaited.empty() && !writeStreamStart(slot, route)) return;
    session->isUsbStreaming = !tcp;
    session->isTcpStreaming = tcp;
    session->lastStreamRoute = route;
    session->normalizeStreamingFlags();
    if (awaited.empty()) {
        syncSelectedSessionFields();
        keepOperationTask(requestStatusAfterStreamChange(slot, session));
        return;
    }
    const std::uint64_t requestID = m_nextHeldStartID++;
    session->heldStart = ScannerSession::HeldStart{route, requestID};
    session->streamLastHeard = now;
    // The link answers in order: the last command's acknowledgement comes last.
    const auto& last = awaited.back();
    consoleLog(consolePrefix(u"TX", slot, route) + QString::fromLatin1(label(startStreamCommand(route))) +
               QStringLiteral(" waits for the scanner to acknowledge ") + QString::fromLatin1(label(last.command)) +
               QStringLiteral(" sent over ") + QString::fromLatin1(rawValue(last.route)) + QLatin1Char('.'));
    syncSelectedSessionFields();
    keepOperationTask(writeHeldStart(slot, session, route, requestID, std::move(awaited)));
}

bool QuorvelViewModel::writeStreamStart(int slot, CommandRoute route)
{
    const auto command = startStreamCommand(route);
    return sendCommand(slot, command, QString::fromLatin1(label(command)), route);
}

// The flags follow the command only when it was written: a start that cannot go out (its
// route's connection went meanwhile, or the write failed) takes the stream shown back.
QCoro::Task<> QuorvelViewModel::writeHeldStart(int slot, WeakSession weak, CommandRoute route, std::uint64_t requestID,
                                               std::vector<ScannerSession::StreamCommand> awaited)
{
    QPointer<QuorvelViewModel> self(this);
    const auto clock = m_deps.clock;
    const auto poll = m_deps.timing.ackPollInterval;
    while (true) {
        co_await QCoro::sleepFor(poll);
        if (!self || self->m_hasShutDown) co_return;
        const auto session = self->currentSession(weak);
        if (!session || session->slotID != slot) co_return;
        // A stop withdrew it.
        if (!session->heldStart || session->heldStart->requestID != requestID) co_return;
        const bool connected = route == CommandRoute::tcp ? session->isTcpConnected : session->isUsbConnected;
        if (connected && !session->streamCommandsAwaitedBeside(route, clock->monotonicNow()).empty()) continue;
        session->heldStart.reset();
        // The last of them to be given up, as the console said the start waits for it.
        const auto lost = std::find_if(awaited.rbegin(), awaited.rend(), [&](const ScannerSession::StreamCommand& c) {
            return session->isUnacknowledged(c.sequence);
        });
        if (connected && lost != awaited.rend()) {
            self->consoleWarning(consolePrefix(u"TX", slot, lost->route) + QString::fromLatin1(label(lost->command)) +
                                 QStringLiteral(" was not acknowledged within ") +
                                 QString::number(self->m_deps.timing.streamCommandAcknowledgementLimit.count()) +
                                 QStringLiteral(" ms; ") + QString::fromLatin1(label(startStreamCommand(route))) +
                                 QStringLiteral(" goes out anyway."));
        }
        if (connected && self->writeStreamStart(slot, route)) {
            self->keepOperationTask(self->requestStatusAfterStreamChange(slot, session));
            co_return;
        }
        (route == CommandRoute::tcp ? session->isTcpStreaming : session->isUsbStreaming) = false;
        if (!session->isStreaming()) session->lastStreamRoute.reset();
        self->syncSelectedSessionFields();
        co_return;
    }
}

// A route whose stop command could not be written keeps streaming as far as the session
// knows, so the button stays available to try again.
void QuorvelViewModel::stopStream()
{
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    if (!session) {
        consoleWarning(QStringLiteral("[TX] Cannot stop stream: no selected scanner."));
        return;
    }
    if (isLogActive() || !session->isStreaming()) return;
    const int slot = session->slotID;
    bool written = false;
    if (session->isUsbStreaming &&
        sendCommand(slot, ScannerControlCommand::stopStream, QStringLiteral("STOP_STREAM"), CommandRoute::usb)) {
        session->isUsbStreaming = false;
        written = true;
    }
    if (session->isTcpStreaming &&
        sendCommand(slot, ScannerControlCommand::stopStream, QStringLiteral("STOP_STREAM"), CommandRoute::tcp)) {
        session->isTcpStreaming = false;
        written = true;
    }
    if (!written) return;
    if (!session->isStreaming()) session->lastStreamRoute.reset();
    session->normalizeStreamingFlags();
    syncSelectedSessionFields();
    keepOperationTask(requestStatusAfterStreamChange(slot, session));
}

// Frames held after a TM-50 said it no longer streams are either late frames of that
// stream or a stream it started again by itself; only the scanner can tell which, so it is
// asked, one question at a time, no more often than after a stream change and only a few
// times. A "streaming" answer lets the next frames mark the stream.
bool QuorvelViewModel::noteStreamFrames(ScannerSession& session, CommandRoute route)
{
    const auto now = m_deps.clock->monotonicNow();
    if (session.markStreamingFromFrames(route, now)) return true;
    if (session.asksAboutHeldFrames(route, now, m_deps.timing.statusAfterStreamChangeDelay))
        sendCommand(session.slotID, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    return false;
}

void QuorvelViewModel::tare()
{
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    if (!session) {
        consoleWarning(QStringLiteral("[Tare] Cannot tare: no selected scanner."));
        return;
    }
    const int slot = session->slotID;
    if (!session->isAnyConnected()) {
        consoleWarning(consolePrefix(u"Tare", slot) + QStringLiteral("Cannot tare: not connected."));
        return;
    }
    if (isLogActive() || session->isCollectingTare) return;

    session->isCollectingTare = true;
    const std::uint64_t requestID = m_nextTareRequestID++;
    auto wait = std::make_shared<QTimer>();
    wait->setSingleShot(true);
    wait->setTimerType(Qt::PreciseTimer);
    wait->start(m_deps.timing.tareCollection);
    session->tareTask.reset();  // ends an earlier wait; that tare is no longer the session's
    session->tareTask.emplace(wait);
    m_operationWaits.push_back(wait);
    session->tareRequestID = requestID;
    session->acquisitionPipeline->send(ScannerAcquisitionPipeline::StartTare{});
    consoleLog(consolePrefix(u"Tare", slot) + QStringLiteral("Collecting pressure samples for 1 second..."));
    keepOperationTask(collectTare(slot, session, requestID, std::move(wait)));
    syncSelectedSessionFields();
}

void QuorvelViewModel::keepOperationTask(QCoro::Task<> task)
{
    std::erase_if(m_operationTasks, [](const QCoro::Task<>& kept) { return kept.isReady(); });
    std::erase_if(m_operationWaits, [](const std::weak_ptr<QTimer>& wait) { return wait.expired(); });
    if (!task.isReady()) m_operationTasks.push_back(std::move(task));
}

// Ends every wait now and lets each task finish; called once the sessions are closed, so
// the tasks find nothing left to act on.
QCoro::Task<> QuorvelViewModel::finishOperationTasks()
{
    QPointer<QuorvelViewModel> self(this);
    for (const auto& weak : m_operationWaits) {
        if (const auto wait = weak.lock(); wait && wait->isActive()) wait->start(0);
    }
    m_operationWaits.clear();
    while (!self->m_operationTasks.empty()) {
        QCoro::Task<> task = std::move(self->m_operationTasks.back());
        self->m_operationTasks.pop_back();
        if (!task.isReady()) co_await task;
        if (!self) co_return;
    }
}

// The tare's wait ends after the collection time, or at once when the tare task is
// released. Only a request that is still the session's asks the pipeline to finish: an
// older one would end a newer collection early.
QCoro::Task<> QuorvelViewModel::collectTare(int slot, WeakSession weak, std::uint64_t requestID,
                                            std::shared_ptr<QTimer> wait)
{
    QPointer<QuorvelViewModel> self(this);
    co_await *wait;
    if (!self) co_return;
    QFuture<ScannerTareCompletion> finished;
    {
        const auto session = self->currentSession(weak);
        if (!session || session->slotID != slot || session->tareRequestID != requestID || session->isBeingRemoved)
            co_return;
        finished = session->acquisitionPipeline->finishTare();
    }
    std::optional<ScannerTareCompletion> completion;
    try {
        completion = co_await finished;
    } catch (const std::exception&) {
        // The pipeline closed with its session; nothing is left to finish.
    }
    if (!self || !completion) co_return;
    if (const auto session = self->currentSession(weak))
        self->finishTareCollection(slot, session, requestID, *completion);
}

void QuorvelViewModel::finishTareCollection(int slot, const SessionPtr& session, std::uint64_t requestID,
                                            const ScannerTareCompletion& completion)
{
    // A session on its way out reports nothing: its tare ended with the disconnect.
    if (sessionInSlot(slot) != session || session->tareRequestID != requestID || session->isBeingRemoved) return;
    session->isCollectingTare = false;
    session->tareTask.reset();
    session->tareRequestID = 0;
    if (completion.sampleCount < 1) {
        consoleWarning(consolePrefix(u"Tare", slot) + QStringLiteral("No samples captured. Offsets unchanged."));
    } else {
        // The offsets live in the pipeline, which subtracts them from every later reading;
        // the session keeps a copy for the record.
        session->tareOffsets = completion.offsets;
        session->tareSampleCount = completion.sampleCount;
        session->hasAnyTareOffset = std::any_of(completion.offsets.begin(), completion.offsets.end(),
                                                [](float offset) { return offset != 0.0f; });
        session->latestCalibrationResult = statusRuleResult(*session);
        consoleLog(consolePrefix(u"Tare", slot) + QStringLiteral("Applied offsets from ") +
                   QString::number(completion.sampleCount) + QStringLiteral(" samples."));
    }
    if (slot == m_selectedScannerSlotID) syncSelectedSessionFields();
}

void QuorvelViewModel::resetTare()
{
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    if (!session) {
        consoleWarning(QStringLiteral("[Tare] Cannot reset: no selected scanner."));
        return;
    }
    const int slot = session->slotID;
    if (!session->isAnyConnected()) {
        consoleWarning(consolePrefix(u"Tare", slot) + QStringLiteral("Cannot reset: not connected."));
        return;
    }
    if (isLogActive()) return;
    clearTareState(*session);
    restartCalibrationDisplay(*session);
    consoleLog(consolePrefix(u"Tare", slot) + QStringLiteral("Offsets cleared."));
    syncSelectedSessionFields();
}

// A collection that was running still finishes (its wait ends now), and finds the
// pipeline's sums cleared: it reports no samples and changes nothing.
void QuorvelViewModel::clearTareState(ScannerSession& session)
{
    session.tareOffsets.fill(0);
    session.tareSampleCount = 0;
    session.hasAnyTareOffset = false;
    session.isCollectingTare = false;
    session.tareTask.reset();
    session.acquisitionPipeline->send(ScannerAcquisitionPipeline::ResetTareAndFilters{});
}

void QuorvelViewModel::resetChart()
{
    const auto session = sessionInSlot(m_selectedScannerSlotID);
    if (!session) {
        consoleWarning(QStringLiteral("[UI] Cannot reset chart: no selected scanner."));
        return;
    }
    resetChartOf(session);
}

QCoro::Task<> QuorvelViewModel::resetChartOf(WeakSession weak)
{
    QPointer<QuorvelViewModel> self(this);
    QFuture<void> done;
    {
        const auto session = weak.lock();
        if (!session) co_return;
        done = session->acquisitionPipeline->resetChartAndFilters();
    }
    try {
        co_await done;
    } catch (const std::exception&) {
        co_return;  // the pipeline closed with its session
    }
    if (!self) co_return;
    const auto session = self->currentSession(weak);
    if (!session) co_return;
    const int slot = session->slotID;
    session->latestCalibrationResult = statusRuleResult(*session);
    // Results computed before the reset are never shown.
    self->m_acquisitionMailbox.discardPending(session->sessionID);
    if (slot == self->m_selectedScannerSlotID) {
        self->resetChartViews();
        self->setCurrentCalibrationResult(session->latestCalibrationResult);
    }
    self->consoleLog(consolePrefix(u"UI", slot) + QStringLiteral("Raw and calibrated chart state reset."));
}

}  // namespace quorvel
