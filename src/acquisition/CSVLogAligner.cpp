#include "acquisition/CSVLogAligner.h"

#include <algorithm>
#include <charconv>
#include <numeric>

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
    for (const Scanner& s : scanners) {
        Slot slot;
        slot.scanner = s;
        m_slots.push_back(std::move(slot));
    }
    m_sampleInterval = std::max(milliseconds(1), sampleInterval);
    m_noDataTimeout = std::max(milliseconds(1), noDataTimeout);
    m_delimiter = delimiter;
    m_basesFixed = false;
    m_targetLogTime = LogTime(0);
    m_lastRowWritten = now;
    m_noDataStopRaised = false;
    m_lastMissingScannerID = -1;
    m_clockSteps.clear();
}

void CSVLogAligner::clear()
{
    m_slots.clear();
    m_basesFixed = false;
    m_clockSteps.clear();
}

CSVLogAligner::Slot* CSVLogAligner::slotFor(int slotID)
{
    for (Slot& s : m_slots)
        if (s.scanner.slotID == slotID) return &s;
    return nullptr;
}

std::optional<CSVLogAligner::Placed> CSVLogAligner::placement(const Slot& slot, std::uint32_t deviceTimestamp) const
{
    // Device time from the scanner's first reading, through a wrap of its 32-bit clock.
    const LogTime device(static_cast<std::uint32_t>(deviceTimestamp - *slot.baseTimestamp));
    const LogTime earlier = device / m_sampleInterval * m_sampleInterval;
    const LogTime past = device - earlier;
    LogTime firstFree = m_targetLogTime;
    if (slot.lastPlaced) firstFree = std::max(firstFree, slot.lastPlaced->logTime + m_sampleInterval);
    const auto ifFree = [&](LogTime at) -> std::optional<Placed> {
        if (at < firstFree) return std::nullopt;
        return Placed{at, device};
    };
    if (2 * past < m_sampleInterval) return ifFree(earlier);
    if (2 * past > m_sampleInterval) return ifFree(earlier + m_sampleInterval);
    // Exactly halfway, both log times are as near, and only the scanner's other readings can
    // say which sample this is. Stamped like the reading before it, it is that reading queued
    // twice. Where the earlier log time is filled, it is the next sample. Otherwise the
    // earlier one may be free only because readings before it were lost, so it goes the way
    // this scanner's halfway readings have lately leaned, not by which log times are free.
    if (slot.lastPlaced && slot.lastPlaced->device == device) return std::nullopt;
    if (earlier >= firstFree && slot.halfwayLean <= 0) return Placed{earlier, device};
    return ifFree(earlier + m_sampleInterval);
}

int CSVLogAligner::halfwayLeanAfter(const Slot& slot, const Placed& placed) const
{
    // A halfway reading right after one on its earlier log time was stamped early against the
    // scanner's first reading; one right after a reading a log time before that, late. After
    // a gap it shows neither. Two readings of a kind outweigh one of the other, so a single
    // lost reading, which looks like a late one, does not turn the lean, nor do two with a
    // single reading between them (with one, that would slip the scanner a sample for good);
    // a new phase turns it within a few.
    const LogTime earlier = placed.device / m_sampleInterval * m_sampleInterval;
    if (2 * (placed.device - earlier) != m_sampleInterval || !slot.lastPlaced) return slot.halfwayLean;
    if (slot.lastPlaced->logTime == earlier) return std::min(slot.halfwayLean + 1, 2);
    if (slot.lastPlaced->logTime == earlier - m_sampleInterval) return std::max(slot.halfwayLean - 1, -2);
    return slot.halfwayLean;
}

namespace {

// How long a bucket of arrivals lasts. The soonest arrival spans one to two of them: long
// enough to hold readings delivered fresh around any stall the no-data timeout lets pass,
// short enough that a clock 200 ppm off moves it by a few ms only.
constexpr std::chrono::seconds soonestArrivalBucket{30};

std::chrono::milliseconds sinceEpoch(MonotonicClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
}

}  // namespace

void CSVLogAligner::Slot::SoonestArrival::note(MonotonicClock::time_point arrived, std::chrono::milliseconds offset)
{
    if (!current) {
        bucketStart = arrived;
    } else if (arrived - bucketStart >= soonestArrivalBucket) {
        previous = current;
        current.reset();
        bucketStart = arrived;
    }
    current = current ? std::min(*current, offset) : offset;
}

std::optional<std::chrono::milliseconds> CSVLogAligner::Slot::SoonestArrival::least() const
{
    if (current && previous) return std::min(*current, *previous);
    return current ? current : previous;
}

void CSVLogAligner::takeInAfterClockStep(Slot& slot, const std::vector<PressureReading>& readings, std::size_t i,
                                         MonotonicClock::time_point arrived)
{
    using std::chrono::milliseconds;
    if (!slot.lastStamp) return;
    const std::uint32_t stamp = readings[i].timestampMs;
    // The step since the reading before, through a wrap of the 32-bit clock. A stream that
    // paused steps ahead as far as the wall clock did; a frame queued twice or stamps that
    // jitter step back by a little.
    const milliseconds device(static_cast<std::int32_t>(stamp - *slot.lastStamp));
    const milliseconds before = slot.device;
    slot.device = before + device;
    if (device >= -clockStepLimit && device <= clockStepLimit) return;  // every reading of a stream that goes on
    // Arriving sooner after its sampling than any reading lately did by more than the limit,
    // it is stamped ahead of when it was sampled; readings that came late then fresh ones, with
    // or without some lost between, arrive no sooner than fresh ones always do.
    const std::optional<milliseconds> soonest = slot.soonest.least();
    const bool back = device < -clockStepLimit;
    if (!back && (!soonest || sinceEpoch(arrived) - slot.device >= *soonest - clockStepLimit)) return;

    // When it was sampled, by the wall clock, and so how long after the reading before. The
    // latest reading of a delivery arrives about as soon as the freshest always do, so this
    // one was sampled what the delivery holds after it before that. Below pauseSeen that is
    // delivery jitter, and the stream simply went on.
    milliseconds held(0);
    for (std::size_t j = i + 1; j < readings.size(); ++j) {
        const milliseconds next(static_cast<std::int32_t>(readings[j].timestampMs - readings[j - 1].timestampMs));
        if (next < milliseconds(0) || next > clockStepLimit) break;  // another step
        held += next;
    }
    const milliseconds seen = sinceEpoch(arrived) - held - soonest.value_or(sinceEpoch(arrived)) - before;
    const bool paused = seen >= pauseSeen;
    const milliseconds elapsed = paused ? seen : m_sampleInterval;

    // Its device time goes on from the reading before's, which keeps the phase of its grid,
    // and how soon readings arrive is counted afresh from there.
    const std::uint32_t goesOn = static_cast<std::uint32_t>((before + elapsed).count());
    slot.baseTimestamp = stamp - goesOn;
    slot.device = before + elapsed;
    slot.soonest = {};

    ClockStep step;
    step.slotID = slot.scanner.slotID;
    // A clock started again during the gap reads at most the gap, however far its stamp
    // before lay (past 2^31 ms it reads as a step ahead through the 32-bit difference).
    const std::uint32_t wentBackBy = *slot.lastStamp - stamp;
    if (milliseconds(stamp) <= elapsed + clockStepLimit && stamp < *slot.lastStamp) {
        step.kind = ClockStep::Kind::restarted;
        step.by = elapsed + milliseconds(wentBackBy);
    } else if (back) {
        step.kind = ClockStep::Kind::wentBack;
        step.by = elapsed - device;
    } else {
        step.kind = ClockStep::Kind::jumpedAhead;
        step.by = device - elapsed;
    }
    step.logTime = (LogTime(goesOn) + m_sampleInterval / 2) / m_sampleInterval * m_sampleInterval;
    if (paused) step.pause = seen;
    m_clockSteps.push_back(step);
}

bool CSVLogAligner::enqueue(int slotID, const std::vector<PressureReading>& readings,
                            const std::vector<CalibrationResult>& results, MonotonicClock::time_point arrived)
{
    Slot* slot = slotFor(slotID);
    if (!slot) return false;
    if (!readings.empty()) slot->lastDelivery = readings.size();
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const std::uint32_t stamp = readings[i].timestampMs;
        if (!slot->baseTimestamp) slot->baseTimestamp = stamp;
        takeInAfterClockStep(*slot, readings, i, arrived);
        slot->lastStamp = stamp;
        slot->soonest.note(arrived, sinceEpoch(arrived) - slot->device);
        // A reading whose log time has passed or is taken has no row to go to: a duplicate,
        // or one of two stamps that jitter onto one log time.
        const std::optional<Placed> at = placement(*slot, stamp);
        if (!at) continue;
        slot->halfwayLean = halfwayLeanAfter(*slot, *at);
        slot->lastPlaced = *at;
        slot->queue.storage.push_back(
            {at->logTime, CSVLogItem::make(readings[i], i < results.size() ? &results[i] : nullptr)});
    }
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
    if (m_noDataStopRaised || m_slots.empty() || !everySlotHasItems()) return 0;
    std::vector<std::size_t> positions = headPositions();
    std::size_t rows = 0;
    for (LogTime at = m_targetLogTime; firstCommonTime(at, positions); at += m_sampleInterval) {
        ++rows;
        for (std::size_t& position : positions)
            ++position;
    }
    return rows;
}

CSVLogAligner::LogTime CSVLogAligner::reach(const Slot& slot) const
{
    // One that has sent nothing yet lies a step before the log's start.
    return slot.lastPlaced ? slot.lastPlaced->logTime : -m_sampleInterval;
}

std::optional<CSVLogAligner::Misalignment> CSVLogAligner::misalignment() const
{
    using Kind = Misalignment::Kind;
    const std::size_t n = m_slots.size();
    if (n < 2) return std::nullopt;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return reach(m_slots[a]) < reach(m_slots[b]); });
    const auto reachAt = [&](std::size_t k) { return reach(m_slots[order[k]]); };
    std::size_t largestDelivery = 1;
    for (const Slot& slot : m_slots)
        largestDelivery = std::max(largestDelivery, slot.lastDelivery);
    const LogTime together = 2 * m_sampleInterval * static_cast<long long>(largestDelivery);
    if (reachAt(n - 1) - reachAt(0) <= together) return std::nullopt;

    // The majority that keeps closest together: of the runs of more than half of the
    // scanners by reach, the one that spreads least. Every scanner further from it than
    // twice that spread, and than two deliveries, is apart from it, on its side, whatever
    // the others apart do.
    const std::size_t most = n / 2 + 1;
    std::size_t first = 0;
    if (n > 2)
        for (std::size_t k = 1; k + most <= n; ++k)
            if (reachAt(k + most - 1) - reachAt(k) < reachAt(first + most - 1) - reachAt(first)) first = k;
    const LogTime tolerance = std::max(2 * (reachAt(first + most - 1) - reachAt(first)), together);
    std::vector<std::size_t> behind, ahead;
    if (n > 2)
        for (std::size_t k = 0; k < n; ++k) {
            if (reachAt(k) < reachAt(first) - tolerance) behind.push_back(order[k]);
            if (reachAt(k) > reachAt(first + most - 1) + tolerance) ahead.push_back(order[k]);
        }

    Misalignment m;
    const auto slotIDs = [&](const std::vector<std::size_t>& named) {
        std::vector<int> ids;
        for (std::size_t i : named)
            ids.push_back(m_slots[i].scanner.slotID);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // The others' common reach: the earliest of theirs.
    if (!ahead.empty()) {
        m.kind = Kind::ahead;
        m.slotIDs = slotIDs(ahead);
        m.distance = reach(m_slots[ahead.front()]) - reachAt(behind.size());
        if (!behind.empty()) {
            m.behindSlotIDs = slotIDs(behind);
            m.behindDistance = reachAt(behind.size()) - reach(m_slots[behind.back()]);
        }
    } else if (!behind.empty()) {
        m.kind = Kind::behind;
        m.slotIDs = slotIDs(behind);
        m.distance = reachAt(behind.size()) - reach(m_slots[behind.back()]);
    } else {
        m.kind = Kind::apart;
        m.slotIDs = {m_slots[order[n - 1]].scanner.slotID, m_slots[order[0]].scanner.slotID};
        m.distance = reachAt(n - 1) - reachAt(0);
    }
    m.rows = static_cast<std::size_t>((m.distance + m.behindDistance) / m_sampleInterval);
    m.rowsDuration = m_sampleInterval * static_cast<long long>(m.rows);
    m.waiting = queuedReadings() - std::min(queuedReadings(), n * drainableRows());
    return m;
}

bool CSVLogAligner::everySlotHasItems() const
{
    return std::all_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.queue.empty(); });
}

// Consumes the slot's readings that lie before the target; true when the scanner is
// missing at the target (nothing queued, or its next reading lies past the target).
bool CSVLogAligner::advanceQueue(Slot& slot, LogTime target)
{
    while (!slot.queue.empty() && slot.queue.front().logTime < target)
        slot.queue.popFirst();
    return slot.queue.empty() || slot.queue.front().logTime > target;
}

std::vector<std::size_t> CSVLogAligner::headPositions() const
{
    std::vector<std::size_t> positions;
    for (const Slot& slot : m_slots)
        positions.push_back(slot.queue.head);
    return positions;
}

bool CSVLogAligner::firstCommonTime(LogTime& target, std::vector<std::size_t>& positions) const
{
    // Each scanner's log times rise through its queue, so a scanner whose next reading lies
    // past a candidate never fills it in later: each raise is forced, and the scan positions
    // only move forward.
    for (bool raised = true; raised;) {
        raised = false;
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            const std::vector<QueuedItem>& items = m_slots[i].queue.storage;
            std::size_t& at = positions[i];
            while (at < items.size() && items[at].logTime < target)
                ++at;
            if (at == items.size()) return false;
            if (items[at].logTime > target) {
                target = items[at].logTime;
                raised = true;
            }
        }
    }
    return true;
}

bool CSVLogAligner::realign()
{
    std::vector<std::size_t> positions = headPositions();
    LogTime target = m_targetLogTime;
    if (!firstCommonTime(target, positions)) return false;
    for (Slot& slot : m_slots)
        advanceQueue(slot, target);
    m_targetLogTime = target;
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
        csvlog::appendScannerCells(out, &slot.queue.front().item, slot.scanner.withCalibration, m_delimiter);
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
            m_basesFixed = true;
            return {Action::again, {}};
        }
        if (recording) return {Action::wait, firstReadingPoll};
        return {Action::end, {}};
    }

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
    // delivery round at a time, so the others wait with theirs queued. A scanner whose next
    // reading lies past the target has none for it (a gap, a lost frame, a restarted stream),
    // and waiting would only cost rows: the log goes on at the first log time for which every
    // scanner has a reading, once every queue has reached it. Nothing queued for that time or
    // later is dropped, so exactly the rows of the gap are lost. A time that no queue reaches
    // is left to the no-data stop, which names that scanner.
    if (realign()) return {Action::again, {}};
    return waitOnMiss(now, recording);
}

}  // namespace quorvel
