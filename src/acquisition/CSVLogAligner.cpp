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

// Arrivals are remembered by the quarter second: a reading is confirmed fresh only by one that
// arrived a whole bucket and freshAfter after it, so two readings of one catch-up never confirm
// each other.
constexpr std::chrono::milliseconds arrivalBucket{250};

std::chrono::milliseconds sinceEpoch(MonotonicClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
}

// Beyond this a leap ahead is no pause a log could have waited through: the 32-bit clock went
// round backwards, as one restarted after 2^31 ms reads.
constexpr std::chrono::milliseconds mostAhead{std::int64_t{1} << 30};

// How many readings on each side of a step tell how far it went.
constexpr std::size_t stepMeasuredOver = 16;

}  // namespace

void CSVLogAligner::Slot::Arrivals::note(MonotonicClock::time_point arrived, std::chrono::milliseconds offset)
{
    if (buckets.empty() || arrived - buckets.back().start >= arrivalBucket) {
        buckets.push_back({arrived, offset});
        while (arrived - buckets.front().start >= arrivalWindow)
            buckets.pop_front();
        return;
    }
    buckets.back().soonest = std::min(buckets.back().soonest, offset);
}

std::optional<std::chrono::milliseconds> CSVLogAligner::Slot::Arrivals::freshSoonest() const
{
    // Walking back, `later` is the largest soonest of the buckets that began freshAfter after
    // the end of the one looked at: any of those that came no more than the tolerance sooner
    // confirms it.
    std::optional<std::chrono::milliseconds> fresh, later;
    std::size_t confirming = buckets.size();
    for (std::size_t k = buckets.size(); k-- > 0;) {
        const MonotonicClock::time_point from = buckets[k].start + arrivalBucket + freshAfter;
        while (confirming > 0 && buckets[confirming - 1].start >= from) {
            --confirming;
            later = later ? std::max(*later, buckets[confirming].soonest) : buckets[confirming].soonest;
        }
        if (later && *later >= buckets[k].soonest - freshTolerance)
            fresh = fresh ? std::min(*fresh, buckets[k].soonest) : buckets[k].soonest;
    }
    return fresh;
}

std::optional<std::chrono::milliseconds> CSVLogAligner::Slot::Arrivals::soonest() const
{
    std::optional<std::chrono::milliseconds> least;
    for (const Bucket& b : buckets)
        least = least ? std::min(*least, b.soonest) : b.soonest;
    return least;
}

void CSVLogAligner::Slot::remember(std::uint32_t stamp)
{
    recent[recentNext] = stamp;
    recentNext = (recentNext + 1) % recentCount;
    recentTaken = std::min(recentTaken + 1, recentCount);
}

bool CSVLogAligner::Slot::tookLast(const std::vector<PressureReading>& readings) const
{
    // A single reading stamped like the one before is as likely one whose stamp jittered.
    if (readings.size() < 2 || readings.size() != lastFrame || lastFrame > recentTaken) return false;
    for (std::size_t i = 0; i < readings.size(); ++i)
        if (recent[(recentNext + recentCount - readings.size() + i) % recentCount] != readings[i].timestampMs)
            return false;
    return true;
}

std::vector<std::uint32_t> CSVLogAligner::Slot::latest(std::size_t count) const
{
    count = std::min(count, recentTaken);
    std::vector<std::uint32_t> out;
    for (std::size_t i = count; i > 0; --i)
        out.push_back(recent[(recentNext + recentCount - i) % recentCount]);
    return out;
}

void CSVLogAligner::queue(Slot& slot, std::uint32_t stamp, const CSVLogItem& item)
{
    // A reading whose log time has passed or is taken has no row to go to: a duplicate,
    // or one of two stamps that jitter onto one log time.
    const std::optional<Placed> at = placement(slot, stamp);
    if (!at) return;
    slot.halfwayLean = halfwayLeanAfter(slot, *at);
    slot.lastPlaced = *at;
    slot.queue.storage.push_back({at->logTime, item});
}

void CSVLogAligner::accept(Slot& slot, std::uint32_t stamp, const CSVLogItem& item, MonotonicClock::time_point arrived)
{
    using std::chrono::milliseconds;
    if (!slot.baseTimestamp) slot.baseTimestamp = stamp;
    // The step since the reading before, through a wrap of the 32-bit clock. A stream that
    // paused steps ahead as far as the wall clock did; a frame queued twice or stamps that
    // jitter step back by a little. A clock that steps by the limit leaps by that, less or
    // more one interval.
    const std::optional<std::uint32_t> previous = slot.leap ? slot.leap->lastStamp : slot.lastStamp;
    const milliseconds step(previous ? static_cast<std::int32_t>(stamp - *previous) : 0);
    const milliseconds leapLimit = clockStepLimit - freshTolerance;
    const bool back = step < -leapLimit || step > mostAhead;
    const bool leaps = previous && (back || step > leapLimit);
    if (slot.leap) {
        if (leaps) {
            // Another leap: the one before is judged from what came up to it.
            judgeLeap(slot);
            accept(slot, stamp, item, arrived);
            return;
        }
        Slot::Leap& leap = *slot.leap;
        leap.lastStamp = stamp;
        leap.lastDevice += step;
        leap.soonestAfter = std::min(*leap.soonestAfter, sinceEpoch(arrived) - leap.lastDevice);
        leap.readings.push_back({stamp, item, arrived});
        return;
    }
    if (leaps) {
        // Readings lost or a pause, or a clock that stepped: the readings after it tell.
        // Ahead with no fresh reference, nothing can tell, and a gap is what it most likely
        // is: a log that began behind a backlog of readings, some of them lost.
        const std::optional<milliseconds> fresh = slot.arrivals.freshSoonest();
        if (back || fresh) {
            Slot::Leap leap;
            leap.stampBefore = *previous;
            leap.stampsBefore = slot.latest(stepMeasuredOver + 1);
            leap.stampsBefore.pop_back();  // this one's
            leap.deviceBefore = slot.device;
            leap.by = step;
            leap.back = back;
            leap.freshSoonest = fresh;
            leap.soonest = slot.arrivals.soonest();
            leap.judgedBy = arrived + stepJudgedOver;
            leap.lastStamp = stamp;
            leap.lastDevice = slot.device + step;
            leap.soonestAfter = sinceEpoch(arrived) - leap.lastDevice;
            leap.readings.push_back({stamp, item, arrived});
            slot.leap = std::move(leap);
            return;
        }
    }
    slot.device += step;
    slot.lastStamp = stamp;
    slot.arrivals.note(arrived, sinceEpoch(arrived) - slot.device);
    queue(slot, stamp, item);
}

void CSVLogAligner::judgeLeap(Slot& slot)
{
    using std::chrono::milliseconds;
    Slot::Leap leap = std::move(*slot.leap);
    slot.leap.reset();
    // When the first reading after the leap was sampled, by the wall clock, against the reading
    // before: the freshest readings on each side arrive equally soon after their sampling. A
    // clock that went back has stepped whatever the reference; without a fresh one, the soonest
    // there is measures it best.
    const std::optional<milliseconds> reference = leap.freshSoonest ? leap.freshSoonest : leap.soonest;
    const milliseconds seen = reference ? leap.by + *leap.soonestAfter - *reference : m_sampleInterval;
    // The freshest readings after it may come a little sooner than the reference did.
    const bool stepped = leap.back || leap.by - seen >= clockStepLimit - freshTolerance;
    const Slot::Leap::Held& first = leap.readings.front();
    if (stepped) {
        // Below pauseSeen that is delivery jitter, and the stream simply went on: one interval
        // lies between the readings on either side, and their stamps tell how far its clock
        // stepped. Its device time goes on from the reading before's, which keeps the phase of
        // its grid.
        const bool paused = seen >= pauseSeen;
        milliseconds elapsed = seen;
        if (!paused) elapsed = leap.by - stepAcross(leap);
        const std::uint32_t goesOn = static_cast<std::uint32_t>((leap.deviceBefore + elapsed).count());
        slot.baseTimestamp = first.stamp - goesOn;
        slot.device = leap.deviceBefore + elapsed;

        ClockStep step;
        step.slotID = slot.scanner.slotID;
        // A clock started again during the gap reads at most the gap, however far its stamp
        // before lay (past 2^31 ms it reads as a step ahead through the 32-bit difference).
        const std::uint32_t wentBackBy = leap.stampBefore - first.stamp;
        if (milliseconds(first.stamp) <= elapsed + clockStepLimit && first.stamp < leap.stampBefore) {
            step.kind = ClockStep::Kind::restarted;
            step.by = elapsed + milliseconds(wentBackBy);
        } else if (leap.by < elapsed) {
            step.kind = ClockStep::Kind::wentBack;
            step.by = elapsed - leap.by;
        } else {
            step.kind = ClockStep::Kind::jumpedAhead;
            step.by = leap.by - elapsed;
        }
        step.logTime = (LogTime(goesOn) + m_sampleInterval / 2) / m_sampleInterval * m_sampleInterval;
        if (paused) step.pause = seen;
        m_clockSteps.push_back(step);
    } else {
        slot.device = leap.deviceBefore + leap.by;
    }
    slot.lastStamp = first.stamp;
    slot.arrivals.note(first.arrived, sinceEpoch(first.arrived) - slot.device);
    queue(slot, first.stamp, first.item);
    for (std::size_t i = 1; i < leap.readings.size(); ++i)
        accept(slot, leap.readings[i].stamp, leap.readings[i].item, leap.readings[i].arrived);
}

std::chrono::milliseconds CSVLogAligner::stepAcross(const Slot::Leap& leap) const
{
    // Each reading's stamp less its sampling instant, counted in intervals from the reading
    // before the leap, is the clock's offset plus that stamp's jitter. A stamp comes after its
    // sample, never before, so the least of a few on each side is the offset itself, and their
    // difference how far the clock stepped. Only unbroken runs count: a frame lost between
    // readings would shift the count.
    const std::int64_t interval = m_sampleInterval.count();
    const auto unbroken = [&](std::uint32_t from, std::uint32_t to) {
        return std::abs(static_cast<std::int32_t>(to - from) - interval) <= std::max<std::int64_t>(1, interval / 4);
    };
    const std::vector<std::uint32_t>& before = leap.stampsBefore;
    std::int64_t offsetBefore = 0;
    for (std::size_t back = 1; back < before.size() && back <= stepMeasuredOver; ++back) {
        const std::size_t j = before.size() - 1 - back;
        if (!unbroken(before[j], before[j + 1])) break;
        offsetBefore = std::min<std::int64_t>(offsetBefore, static_cast<std::int32_t>(before[j] - leap.stampBefore) +
                                                                static_cast<std::int64_t>(back) * interval);
    }
    std::int64_t offsetAfter = static_cast<std::int32_t>(leap.readings[0].stamp - leap.stampBefore) - interval;
    for (std::size_t k = 1; k < leap.readings.size() && k < stepMeasuredOver; ++k) {
        if (!unbroken(leap.readings[k - 1].stamp, leap.readings[k].stamp)) break;
        offsetAfter =
            std::min<std::int64_t>(offsetAfter, static_cast<std::int32_t>(leap.readings[k].stamp - leap.stampBefore) -
                                                    static_cast<std::int64_t>(k + 1) * interval);
    }
    return std::chrono::milliseconds(offsetAfter - offsetBefore);
}

void CSVLogAligner::judgeDueLeaps(MonotonicClock::time_point now, bool recording)
{
    // A stop judges every leap from what came: nothing more will.
    for (Slot& slot : m_slots)
        while (slot.leap && (!recording || now >= slot.leap->judgedBy))
            judgeLeap(slot);
}

bool CSVLogAligner::judgingALeap() const
{
    return std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.leap.has_value(); });
}

bool CSVLogAligner::enqueue(int slotID, const std::vector<PressureReading>& readings,
                            const std::vector<CalibrationResult>& results, MonotonicClock::time_point arrived)
{
    Slot* slot = slotFor(slotID);
    if (!slot) return false;
    if (!readings.empty()) slot->lastDelivery = readings.size();
    // A leap whose time is up is judged before these arrivals, which come after it.
    while (slot->leap && arrived > slot->leap->judgedBy)
        judgeLeap(*slot);
    // A frame stamped reading for reading like the one before it is that frame queued again.
    // Its readings would be dropped as repeats anyway, but one that spans a leap would seem
    // to leap back.
    if (slot->tookLast(readings)) return true;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        slot->remember(readings[i].timestampMs);
        accept(*slot, readings[i].timestampMs,
               CSVLogItem::make(readings[i], i < results.size() ? &results[i] : nullptr), arrived);
    }
    slot->lastFrame = readings.size();
    return true;
}

bool CSVLogAligner::hasPendingItems() const
{
    return std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.queue.empty() || s.leap; });
}

std::size_t CSVLogAligner::queuedReadings() const
{
    std::size_t count = 0;
    for (const Slot& slot : m_slots) {
        count += slot.queue.storage.size() - std::min(slot.queue.head, slot.queue.storage.size());
        if (slot.leap) count += slot.leap->readings.size();
    }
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
    // Readings held while a leap is judged are data, on their way to rows: they are waited
    // for, but no longer than a judging takes, however often their scanner leaps.
    const std::chrono::milliseconds elapsed = elapsedSinceLastRow(now);
    if (elapsed < m_noDataTimeout || (judgingALeap() && elapsed < m_noDataTimeout + stepJudgedOver)) return false;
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
    judgeDueLeaps(now, recording);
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
