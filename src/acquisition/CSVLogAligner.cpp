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
    slots_.clear();
    for (const Scanner& s : scanners)
        slots_.push_back(Slot{s, {}, std::nullopt, std::nullopt});
    sampleInterval_ = sampleInterval;
    noDataTimeout_ = std::max(milliseconds(1), noDataTimeout);
    longGap_ = longGap;
    delimiter_ = delimiter;
    basesFixed_ = false;
    targetLogTime_ = LogTime(0);
    lastLoggedTime_ = LogTime(0);
    lastRowWritten_ = now;
    skipRowsActive_ = false;
    noDataStopRaised_ = false;
    lastMissingScannerID_ = -1;
}

void CSVLogAligner::clear()
{
    slots_.clear();
    basesFixed_ = false;
}

CSVLogAligner::Slot* CSVLogAligner::slotFor(int slotID)
{
    for (Slot& s : slots_)
        if (s.scanner.slotID == slotID)
            return &s;
    return nullptr;
}

bool CSVLogAligner::enqueue(int slotID, const std::vector<PressureReading>& readings,
                            const std::vector<CalibrationResult>& results)
{
    Slot* slot = slotFor(slotID);
    if (!slot)
        return false;
    for (std::size_t i = 0; i < readings.size(); ++i)
        slot->queue.storage.push_back(CSVLogItem::make(readings[i], i < results.size() ? &results[i] : nullptr));
    return true;
}

bool CSVLogAligner::hasPendingItems() const
{
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.queue.empty(); });
}

bool CSVLogAligner::everySlotHasItems() const
{
    return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.queue.empty(); });
}

CSVLogAligner::LogTime CSVLogAligner::relativeTime(const Slot& slot, const CSVLogItem& item) const
{
    return LogTime(static_cast<std::uint32_t>(item.deviceTimestamp - *slot.baseTimestamp));
}

// Consumes the slot's readings that lie before the target; false when it has no base or
// no reading at or after the target is left.
bool CSVLogAligner::dropBefore(Slot& slot, LogTime target)
{
    if (!slot.baseTimestamp)
        return false;
    while (!slot.queue.empty() && relativeTime(slot, slot.queue.front()) < target)
        slot.queue.popFirst();
    return !slot.queue.empty();
}

bool CSVLogAligner::advanceQueue(Slot& slot, LogTime target)
{
    if (!dropBefore(slot, target))
        return true;
    return relativeTime(slot, slot.queue.front()) > target;
}

bool CSVLogAligner::alignQueues(LogTime& target)
{
    for (;;) {
        bool changed = false;
        for (Slot& slot : slots_) {
            if (!dropBefore(slot, target))
                return false;
            const LogTime head = relativeTime(slot, slot.queue.front());
            if (head > target) {
                target = head;
                changed = true;
            }
        }
        if (!changed)
            return true;
    }
}

bool CSVLogAligner::realignmentReachable() const
{
    LogTime furthestHead{0};
    for (const Slot& slot : slots_)
        furthestHead = std::max(furthestHead, relativeTime(slot, slot.queue.front()));
    return std::all_of(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return relativeTime(slot, slot.queue.storage.back()) >= furthestHead;
    });
}

std::chrono::milliseconds CSVLogAligner::elapsedSinceLastRow(MonotonicClock::time_point now) const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRowWritten_);
}

CSVLogAligner::LogTime CSVLogAligner::nextTargetTime(MonotonicClock::time_point now) const
{
    std::chrono::milliseconds step = std::max(elapsedSinceLastRow(now), sampleInterval_);
    if (step % sampleInterval_ != step.zero())
        step += sampleInterval_ - step % sampleInterval_;
    return lastLoggedTime_ + step;
}

bool CSVLogAligner::prepareNextRow(MonotonicClock::time_point now)
{
    LogTime target = nextTargetTime(now);
    if (!alignQueues(target))
        return false;
    targetLogTime_ = target;
    return true;
}

bool CSVLogAligner::noDataCheck(MonotonicClock::time_point now)
{
    if (elapsedSinceLastRow(now) < noDataTimeout_)
        return false;
    noDataStopRaised_ = true;
    return true;
}

void CSVLogAligner::makeRow(std::string& out)
{
    char time[24];
    out.append(time, std::to_chars(time, time + sizeof time, targetLogTime_.count()).ptr);
    for (Slot& slot : slots_) {
        out += delimiter_;
        if (slot.queue.empty()) {
            csvlog::appendScannerCells(out, nullptr, slot.scanner.withCalibration, delimiter_);
            continue;
        }
        csvlog::appendScannerCells(out, &slot.queue.front(), slot.scanner.withCalibration, delimiter_);
        slot.queue.popFirst();
    }
}

CSVLogAligner::Step CSVLogAligner::waitOnMiss(MonotonicClock::time_point now, bool recording, bool longGap)
{
    if (!recording)
        return {Action::end, {}};
    if (noDataCheck(now))
        return {Action::end, {}};
    if (longGap)
        skipRowsActive_ = true;
    return {Action::wait, std::max(std::chrono::milliseconds(1), sampleInterval_)};
}

CSVLogAligner::Step CSVLogAligner::pass(MonotonicClock::time_point now, bool recording, std::string& out)
{
    if (noDataStopRaised_)
        return {Action::end, {}};
    if (!recording && !hasPendingItems())
        return {Action::end, {}};

    if (!basesFixed_) {
        if (noDataCheck(now))
            return {Action::end, {}};
        if (!slots_.empty() && everySlotHasItems()) {
            for (Slot& slot : slots_)
                slot.baseTimestamp = slot.queue.front().deviceTimestamp;
            basesFixed_ = true;
            return {Action::again, {}};
        }
        if (recording)
            return {Action::wait, firstReadingPoll};
        return {Action::end, {}};
    }

    if (skipRowsActive_) {
        if (everySlotHasItems() && prepareNextRow(now)) {
            skipRowsActive_ = false;
            for (Slot& slot : slots_)
                slot.missingSince.reset();
            return {Action::again, {}};
        }
        return waitOnMiss(now, recording, false);
    }

    const Slot* firstMissing = nullptr;
    bool longGap = false;
    for (Slot& slot : slots_) {
        if (!advanceQueue(slot, targetLogTime_)) {
            slot.missingSince.reset();
            continue;
        }
        if (!firstMissing)
            firstMissing = &slot;
        if (slot.missingSince) {
            if (std::chrono::duration_cast<std::chrono::milliseconds>(now - *slot.missingSince) >= longGap_)
                longGap = true;
        } else {
            slot.missingSince = now;
        }
    }

    if (!firstMissing) {
        lastMissingScannerID_ = -1;
        makeRow(out);
        lastLoggedTime_ = targetLogTime_;
        targetLogTime_ += sampleInterval_;
        lastRowWritten_ = now;
        return {Action::writeRow, {}};
    }
    lastMissingScannerID_ = firstMissing->scanner.slotID;

    // Every scanner has a reading queued, so the ones "missing" lie past the target: a lost
    // reading or an off-grid timestamp, never a late one (a scanner's readings arrive in
    // order). Waiting would only cost rows, so line the queues up on device time now, as
    // soon as every queue reaches that far. A head that no queue reaches (a restarted
    // clock) is left to the wall-clock wait, which names that scanner if the log stops.
    if (everySlotHasItems() && realignmentReachable()) {
        LogTime target = targetLogTime_;
        if (alignQueues(target)) {
            targetLogTime_ = target;
            for (Slot& slot : slots_)
                slot.missingSince.reset();
            return {Action::again, {}};
        }
    }
    return waitOnMiss(now, recording, longGap);
}

}  // namespace quorvel
