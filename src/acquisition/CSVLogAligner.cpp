#include "acquisition/CSVLogAligner.h"

#include <algorithm>
#include <charconv>

namespace quorvel {

void CSVLogAligner::LogItemQueue::popFirst()
{
    const std::size_t h = head;
    head = h + 1;
    if (h >= 4096 && 2 * (h + 1) > storage.size()) {
        storage.erase(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(h + 1));
        head = 0;
    }
}

void CSVLogAligner::begin(std::vector<Scanner> scanners, std::chrono::milliseconds sampleInterval,
                          std::chrono::milliseconds noDataTimeout, char delimiter, MonotonicClock::time_point now,
                          std::chrono::milliseconds longGap)
{
    using std::chrono::milliseconds;
    m_slots.clear();
    for (const Scanner& s : scanners)
        m_slots.push_back(Slot{s, {}, std::nullopt, std::nullopt});
    m_sampleInterval = sampleInterval;
    m_noDataTimeout = std::max(milliseconds(1), noDataTimeout);
    m_longGap = longGap;
    m_delimiter = delimiter;
    m_basesFixed = false;
    m_targetLogTime = LogTime(0);
    m_lastLoggedTime = LogTime(0);
    m_lastRowWritten = now;
    m_skipRowsActive = false;
    m_noDataStopRaised = false;
    m_lastMissingScannerID = -1;
}

void CSVLogAligner::clear()
{
    m_slots.clear();
    m_basesFixed = false;
}

CSVLogAligner::Slot* CSVLogAligner::slotFor(int slotID)
{
    for (Slot& s : m_slots)
        if (s.scanner.slotID == slotID) return &s;
    return nullptr;
}

bool CSVLogAligner::enqueue(int slotID, const std::vector<PressureReading>& readings,
                            const std::vector<CalibrationResult>& results)
{
    Slot* slot = slotFor(slotID);
    if (!slot) return false;
    for (std::size_t i = 0; i < readings.size(); ++i)
        slot->queue.storage.push_back(CSVLogItem::make(readings[i], i < results.size() ? &results[i] : nullptr));
    return true;
}

bool CSVLogAligner::hasPendingItems() const
{
    return std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.queue.empty(); });
}

bool CSVLogAligner::everySlotHasItems() const
{
    return std::all_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.queue.empty(); });
}

CSVLogAligner::LogTime CSVLogAligner::relativeTime(const Slot& slot, const CSVLogItem& item) const
{
    return LogTime(static_cast<std::uint32_t>(item.deviceTimestamp - *slot.baseTimestamp));
}

// Consumes the slot's readings that lie before the target; false when it has no base or
// no reading at or after the target is left.
bool CSVLogAligner::dropBefore(Slot& slot, LogTime target)
{
    if (!slot.baseTimestamp) return false;
    while (!slot.queue.empty() && relativeTime(slot, slot.queue.front()) < target)
        slot.queue.popFirst();
    return !slot.queue.empty();
}

bool CSVLogAligner::advanceQueue(Slot& slot, LogTime target)
{
    if (!dropBefore(slot, target)) return true;
    return relativeTime(slot, slot.queue.front()) > target;
}

bool CSVLogAligner::alignQueues(LogTime& target)
{
    for (;;) {
        bool changed = false;
        for (Slot& slot : m_slots) {
            if (!dropBefore(slot, target)) return false;
            const LogTime head = relativeTime(slot, slot.queue.front());
            if (head > target) {
                target = head;
                changed = true;
            }
        }
        if (!changed) return true;
    }
}

bool CSVLogAligner::realignmentReachable() const
{
    LogTime furthestHead{0};
    for (const Slot& slot : m_slots)
        furthestHead = std::max(furthestHead, relativeTime(slot, slot.queue.front()));
    return std::all_of(m_slots.begin(), m_slots.end(),
                       [&](const Slot& slot) { return relativeTime(slot, slot.queue.storage.back()) >= furthestHead; });
}

std::chrono::milliseconds CSVLogAligner::elapsedSinceLastRow(MonotonicClock::time_point now) const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastRowWritten);
}

CSVLogAligner::LogTime CSVLogAligner::nextTargetTime(MonotonicClock::time_point now) const
{
    std::chrono::milliseconds step = std::max(elapsedSinceLastRow(now), m_sampleInterval);
    if (step % m_sampleInterval != step.zero()) step += m_sampleInterval - step % m_sampleInterval;
    return m_lastLoggedTime + step;
}

bool CSVLogAligner::prepareNextRow(MonotonicClock::time_point now)
{
    LogTime target = nextTargetTime(now);
    if (!alignQueues(target)) return false;
    m_targetLogTime = target;
    return true;
}

bool CSVLogAligner::noDataCheck(MonotonicClock::time_point now)
{
    if (elapsedSinceLastRow(now) < m_noDataTimeout) return false;
    m_noDataStopRaised = true;
    return true;
}

void CSVLogAligner::makeRow(std::string& out)
{
    char time[24];
    out.append(time, std::to_chars(time, time + sizeof time, m_targetLogTime.count()).ptr);
    for (Slot& slot : m_slots) {
        out += m_delimiter;
        if (slot.queue.empty()) {
            csvlog::appendScannerCells(out, nullptr, slot.scanner.withCalibration, m_delimiter);
            continue;
        }
        csvlog::appendScannerCells(out, &slot.queue.front(), slot.scanner.withCalibration, m_delimiter);
        slot.queue.popFirst();
    }
}

CSVLogAligner::Step CSVLogAligner::waitOnMiss(MonotonicClock::time_point now, bool recording, bool longGap)
{
    if (!recording) return {Action::end, {}};
    if (noDataCheck(now)) return {Action::end, {}};
    if (longGap) m_skipRowsActive = true;
    return {Action::wait, std::max(std::chrono::milliseconds(1), m_sampleInterval)};
}

CSVLogAligner::Step CSVLogAligner::pass(MonotonicClock::time_point now, bool recording, std::string& out)
{
    if (m_noDataStopRaised) return {Action::end, {}};
    if (!recording && !hasPendingItems()) return {Action::end, {}};

    if (!m_basesFixed) {
        if (noDataCheck(now)) return {Action::end, {}};
        if (!m_slots.empty() && everySlotHasItems()) {
            for (Slot& slot : m_slots)
                slot.baseTimestamp = slot.queue.front().deviceTimestamp;
            m_basesFixed = true;
            return {Action::again, {}};
        }
        if (recording) return {Action::wait, firstReadingPoll};
        return {Action::end, {}};
    }

    if (m_skipRowsActive) {
        if (everySlotHasItems() && prepareNextRow(now)) {
            m_skipRowsActive = false;
            for (Slot& slot : m_slots)
                slot.missingSince.reset();
            return {Action::again, {}};
        }
        return waitOnMiss(now, recording, false);
    }

    const Slot* firstMissing = nullptr;
    bool longGap = false;
    for (Slot& slot : m_slots) {
        if (!advanceQueue(slot, m_targetLogTime)) {
            slot.missingSince.reset();
            continue;
        }
        if (!firstMissing) firstMissing = &slot;
        if (slot.missingSince) {
            if (std::chrono::duration_cast<std::chrono::milliseconds>(now - *slot.missingSince) >= m_longGap)
                longGap = true;
        } else {
            slot.missingSince = now;
        }
    }

    if (!firstMissing) {
        m_lastMissingScannerID = -1;
        makeRow(out);
        m_lastLoggedTime = m_targetLogTime;
        m_targetLogTime += m_sampleInterval;
        m_lastRowWritten = now;
        return {Action::writeRow, {}};
    }
    m_lastMissingScannerID = firstMissing->scanner.slotID;

    // Every scanner has a reading queued, so the ones "missing" lie past the target: a lost
    // reading or an off-grid timestamp, never a late one (a scanner's readings arrive in
    // order). Waiting would only cost rows, so line the queues up on device time now, as
    // soon as every queue reaches that far. A head that no queue reaches (a restarted
    // clock) is left to the wall-clock wait, which names that scanner if the log stops.
    if (everySlotHasItems() && realignmentReachable()) {
        LogTime target = m_targetLogTime;
        if (alignQueues(target)) {
            m_targetLogTime = target;
            for (Slot& slot : m_slots)
                slot.missingSince.reset();
            return {Action::again, {}};
        }
    }
    return waitOnMiss(now, recording, longGap);
}

}  // namespace quorvel
