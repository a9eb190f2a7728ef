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
                          std::chrono::milliseconds noDataTimeout, char delimiter, MonotonicClock::time_point now)
{
    using std::chrono::milliseconds;
    m_slots.clear();
    for (const Scanner& s : scanners)
        m_slots.push_back(Slot{s, {}, std::nullopt});
    m_sampleInterval = sampleInterval;
    m_noDataTimeout = std::max(milliseconds(1), noDataTimeout);
    m_delimiter = delimiter;
    m_basesFixed = false;
    m_targetLogTime = LogTime(0);
    m_lastRowWritten = now;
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

std::size_t CSVLogAligner::queuedReadings() const
{
    std::size_t count = 0;
    for (const Slot& slot : m_slots)
        count += slot.queue.storage.size() - std::min(slot.queue.head, slot.queue.storage.size());
    return count;
}

std::size_t CSVLogAligner::drainableRows() const
{
    // A drain writes each log time that every queue reaches, from the target on.
    if (!m_basesFixed || m_noDataStopRaised) return 0;
    std::vector<std::size_t> positions = headPositions();
    std::size_t rows = 0;
    for (LogTime from = m_targetLogTime;; from += m_sampleInterval) {
        const std::optional<LogTime> at = firstCommonTime(from, positions);
        if (!at) return rows;
        ++rows;
        from = *at;
        for (std::size_t& position : positions)
            ++position;
    }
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

void CSVLogAligner::reanchorIfMoved(Slot& slot)
{
    // A scanner whose stream was stopped and started again samples on a new phase: its
    // readings no longer lie on the grid of its first reading and would never pair again.
    // Two readings in a row off the grid by the same amount tell a moved stream from a single
    // stray reading (which is passed over as before). The scanner's grid then moves so that
    // the first reading of the new phase falls on the nearest log time (a tie goes to the
    // earlier one), and the log goes on as after any other gap.
    const std::vector<CSVLogItem>& items = slot.queue.storage;
    const std::size_t head = slot.queue.head;
    if (!slot.baseTimestamp || head + 1 >= items.size()) return;
    const long long interval = m_sampleInterval.count();
    const long long at = relativeTime(slot, items[head]).count();
    const long long offset = at % interval;
    if (offset == 0) return;
    const long long step = relativeTime(slot, items[head + 1]).count() - at;
    if (step <= 0 || step % interval != 0) return;
    const long long shift = offset <= interval / 2 ? offset : offset - interval;
    *slot.baseTimestamp += static_cast<std::uint32_t>(shift);
}

std::vector<std::size_t> CSVLogAligner::headPositions() const
{
    std::vector<std::size_t> positions;
    for (const Slot& slot : m_slots)
        positions.push_back(slot.queue.head);
    return positions;
}

std::optional<CSVLogAligner::LogTime> CSVLogAligner::firstCommonTime(LogTime from,
                                                                     std::vector<std::size_t>& positions) const
{
    // A scanner's readings arrive in device-time order, so a scanner whose next reading lies
    // past a candidate never fills it in later: each raise is forced, and the scan positions
    // only move forward.
    LogTime target = from;
    for (bool raised = true; raised;) {
        raised = false;
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            const Slot& slot = m_slots[i];
            if (!slot.baseTimestamp) return std::nullopt;
            const std::vector<CSVLogItem>& items = slot.queue.storage;
            std::size_t& at = positions[i];
            while (at < items.size() && relativeTime(slot, items[at]) < target)
                ++at;
            if (at == items.size()) return std::nullopt;
            const LogTime head = relativeTime(slot, items[at]);
            if (head > target) {
                target = head;
                raised = true;
            }
        }
    }
    return target;
}

bool CSVLogAligner::realign()
{
    std::vector<std::size_t> positions = headPositions();
    const std::optional<LogTime> target = firstCommonTime(m_targetLogTime, positions);
    if (!target) return false;
    for (Slot& slot : m_slots)
        dropBefore(slot, *target);
    m_targetLogTime = *target;
    return true;
}

std::chrono::milliseconds CSVLogAligner::elapsedSinceLastRow(MonotonicClock::time_point now) const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastRowWritten);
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

CSVLogAligner::Step CSVLogAligner::waitOnMiss(MonotonicClock::time_point now, bool recording)
{
    if (!recording) return {Action::end, {}};
    if (noDataCheck(now)) return {Action::end, {}};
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

    if (m_sampleInterval > std::chrono::milliseconds(1))
        for (Slot& slot : m_slots)
            reanchorIfMoved(slot);

    const Slot* firstMissing = nullptr;
    for (Slot& slot : m_slots)
        if (advanceQueue(slot, m_targetLogTime) && !firstMissing) firstMissing = &slot;

    if (!firstMissing) {
        m_lastMissingScannerID = -1;
        makeRow(out);
        m_targetLogTime += m_sampleInterval;
        m_lastRowWritten = now;
        return {Action::writeRow, {}};
    }
    m_lastMissingScannerID = firstMissing->scanner.slotID;

    // A scanner with nothing queued is late, or silent for a while: its readings arrive a
    // delivery round at a time, so the others wait with theirs queued. A scanner that has a
    // reading queued but past the target lost the target's reading (a gap, a lost frame, an
    // off-grid timestamp), and waiting would only cost rows: the log goes on at the first
    // grid time for which every scanner has a reading, once every queue has reached it.
    // Nothing queued for that time or later is dropped, so exactly the rows of the gap are
    // lost. A head that no queue reaches (a restarted clock) is left to the no-data stop,
    // which names that scanner.
    if (realign()) return {Action::again, {}};
    return waitOnMiss(now, recording);
}

}  // namespace quorvel
