// Puts the readings of several scanners on one log-time grid. Plain data and no threads:
// the CSV writer drives it one pass at a time under its lock and does the waiting and the
// file I/O itself, so every timing rule here runs on whatever clock the caller passes in.
#pragma once

#include "acquisition/AcquisitionClock.h"
#include "acquisition/CSVLogFormat.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class CSVLogAligner {
public:
    struct Scanner {
        int slotID = 0;
        bool withCalibration = false;
    };

    // Log times are offsets from the log's start on the grid.
    using LogTime = std::chrono::milliseconds;

    // A queued reading and the log time it was placed at.
    struct QueuedItem {
        LogTime logTime{0};
        CSVLogItem item;
    };

    // Consumed from head; the storage is compacted only once the consumed part is large
    // and more than half of it, so taking an item never moves the rest.
    struct LogItemQueue {
        std::vector<QueuedItem> storage;
        std::size_t head = 0;

        bool empty() const { return head >= storage.size(); }
        const QueuedItem& front() const { return storage[head]; }
        void popFirst();
    };

    enum class Action {
        writeRow,  // the next data row was appended to `out`; call pass again at once
        again,     // call pass again at once
        wait,      // nothing to do until `waitFor` has passed or new readings arrived
        end,       // the log is over (see noDataStopRaised)
    };
    struct Step {
        Action action = Action::again;
        std::chrono::milliseconds waitFor{0};
    };

    static constexpr std::chrono::milliseconds firstReadingPoll{10};

    // scanners in ascending slot order.
    void begin(std::vector<Scanner> scanners, std::chrono::milliseconds sampleInterval,
               std::chrono::milliseconds noDataTimeout, char delimiter, MonotonicClock::time_point now);
    void clear();

    // Queues one frame's readings for a logged slot; result i belongs to reading i.
    // `arrived`: when they reached the log, which tells a device clock that stepped from a
    // stream that paused. Returns false when the slot is not part of the log.
    //
    // A device clock that steps (back by more than clockStepLimit, or ahead by that much more
    // than the wall clock saw) would put every later reading of its scanner that far from the
    // instant it was sampled. What the wall clock saw is judged from how long after its
    // sampling a reading arrives at the soonest: the least of (arrival - device time) over the
    // last half minute or more. Late delivery only makes that gap larger, so readings held
    // up, some of them lost, and then fresh ones never look like a step, and a clock that
    // drifts moves it too slowly to. Its scanner is taken in again from
    // the first reading after the step, as a stream started again is: its device time goes
    // on from the reading before by what the wall clock saw between them, and by one
    // interval where the wall clock saw no pause (the stream went on, only its clock
    // stepped), so no reading is lost and each row still pairs one instant. Readings that
    // come late and then in a burst are no step.
    bool enqueue(int slotID, const std::vector<PressureReading>& readings,
                 const std::vector<CalibrationResult>& results, MonotonicClock::time_point arrived);

    // A clock step a scanner's readings were taken in again after.
    struct ClockStep {
        enum class Kind {
            jumpedAhead,
            wentBack,
            restarted,  // went back to where a clock started during the readings' gap would be
        };
        int slotID = 0;
        Kind kind = Kind::jumpedAhead;
        std::chrono::milliseconds by{0};  // how far it stepped, beyond the time between the readings
        LogTime logTime{0};               // of the first reading after it
        // How long its stream paused around the step, as the wall clock saw it (estimated from
        // the deliveries): nothing where it went on.
        std::optional<std::chrono::milliseconds> pause;
        bool operator==(const ClockStep&) const = default;
    };
    // The steps noted since the last call, oldest first.
    std::vector<ClockStep> takeClockSteps() { return std::exchange(m_clockSteps, {}); }

    // Appends a row (without line end) to `out` only when it answers writeRow. Each reading
    // is placed, as it is queued, at the log time nearest to its device time counted from
    // its scanner's first reading, so stamps that jitter, a stream restarted on a new phase
    // and a clock that drifts all stay on the scanner's own grid, which never moves.
    // Exactly halfway between two log times, a reading goes to the later one when its
    // scanner's previous reading holds the earlier one (it is the next sample) or the log has
    // passed it, and is dropped when stamped like that reading (a repeat). Any other goes the
    // way its scanner's halfway readings have lately leaned: to the later log time while more
    // of them came right after a reading on their earlier log time (stamped early against
    // the first reading) than a log time after one (stamped late), counting at most two
    // either way; to the earlier one otherwise. So one that follows lost readings keeps its
    // scanner's side, and a restart on a new phase or a drifting clock turns the lean within
    // a few halfway readings. Stamps that jitter by half an interval each way put halfway
    // readings on both sides, which nothing tells apart: those right after a reading on
    // their earlier log time are still placed rightly, the others follow a lean that keeps
    // turning, and over two in five of the halfway readings that reach a row hold the
    // neighbouring sample. A reading whose log time has passed or is already taken by that
    // scanner is dropped. A row is written for a log time once every scanner has its reading
    // there; while one has nothing queued the others wait with theirs, and where one has none
    // for that time the log goes on at the first log time for which every scanner has one.
    // Only the no-data timeout ends the wait.
    Step pass(MonotonicClock::time_point now, bool recording, std::string& out);

    bool hasPendingItems() const;
    // Readings queued and neither written nor dropped yet.
    std::size_t queuedReadings() const;
    // The rows a stop would still write from what is queued, counted without building them.
    std::size_t drainableRows() const;
    // Which scanners' readings do not line up with the others', so that readings wait in the
    // queues for log times no row can take yet. Each scanner is judged by its reach (the log
    // time of its latest reading) against the others' common reach (the earliest of theirs):
    // where more than half of the scanners keep together, every one apart from them is named,
    // ahead (their clock runs fast) or behind (it runs slow, or their data arrive late),
    // whatever the others apart do; where there is no such majority (two scanners, or
    // reaches spread evenly), the two furthest apart are named as drifting apart. Readings
    // come a delivery at a time, so a healthy scanner lies up to a delivery behind the others:
    // one within two of the largest latest delivery of the others' reach is never named, and
    // nothing is while every scanner is that close.
    struct Misalignment {
        enum class Kind { behind, ahead, apart };
        Kind kind = Kind::behind;
        // behind, ahead: the scanners apart from the rest on that side (ascending slot);
        // apart: the one ahead, then the one behind.
        std::vector<int> slotIDs;
        // How far the named scanners lie from the others' common reach (apart: from each
        // other; at least this far, where several are named).
        std::chrono::milliseconds distance{0};
        // ahead: those also apart from the rest behind it, and how far at least.
        std::vector<int> behindSlotIDs;
        std::chrono::milliseconds behindDistance{0};
        // The log times that cannot be written for them: those the distances span.
        std::size_t rows = 0;
        std::chrono::milliseconds rowsDuration{0};
        // Readings queued that no row can take until the scanners line up again.
        std::size_t waiting = 0;
    };
    std::optional<Misalignment> misalignment() const;
    // A device clock step the wall clock did not see, beyond this, is a step; well beyond the
    // jitter of stamps and how late readings arrive. A gap between two readings that the wall
    // clock puts below pauseSeen is taken for none: their deliveries place it no closer.
    static constexpr std::chrono::milliseconds clockStepLimit{1000};
    static constexpr std::chrono::milliseconds pauseSeen{250};
    bool noDataStopRaised() const { return m_noDataStopRaised; }
    int lastMissingScannerID() const { return m_lastMissingScannerID; }

private:
    struct Placed {
        LogTime logTime{0};
        LogTime device{0};  // after the scanner's first reading
    };
    struct Slot {
        Scanner scanner;
        LogItemQueue queue;
        std::optional<std::uint32_t> baseTimestamp;  // the device time of log time 0
        std::optional<Placed> lastPlaced;            // the latest reading queued
        // Which way its halfway readings have lately leaned, -2 to 2: above 0 they were
        // stamped early, so a halfway reading belongs to the later log time.
        int halfwayLean = 0;
        // The latest reading's stamp, and its device time after the first reading, counted
        // on through wraps of the 32-bit clock and from where a step was taken in.
        std::optional<std::uint32_t> lastStamp;
        std::chrono::milliseconds device{0};
        // The least (arrival - device time) of the readings in the current bucket of
        // arrivals and in the one before it.
        struct SoonestArrival {
            MonotonicClock::time_point bucketStart{};
            std::optional<std::chrono::milliseconds> current, previous;
            void note(MonotonicClock::time_point arrived, std::chrono::milliseconds offset);
            std::optional<std::chrono::milliseconds> least() const;
        };
        SoonestArrival soonest;
        std::size_t lastDelivery = 0;  // readings in the latest call to enqueue
    };
    Slot* slotFor(int slotID);
    bool everySlotHasItems() const;
    // Where a reading of that device time goes, if anywhere.
    std::optional<Placed> placement(const Slot& slot, std::uint32_t deviceTimestamp) const;
    int halfwayLeanAfter(const Slot& slot, const Placed& placed) const;
    // Counts reading i's device time on, and takes the slot in again when it steps its clock.
    void takeInAfterClockStep(Slot& slot, const std::vector<PressureReading>& readings, std::size_t i,
                              MonotonicClock::time_point arrived);
    LogTime reach(const Slot& slot) const;
    bool advanceQueue(Slot& slot, LogTime target);
    std::vector<std::size_t> headPositions() const;
    // Raises `target` until every scanner has a reading at it, scanning each queue from its
    // position (moved forward to the readings found); false when a queue runs out first.
    bool firstCommonTime(LogTime& target, std::vector<std::size_t>& positions) const;
    bool realign();
    std::chrono::milliseconds elapsedSinceLastRow(MonotonicClock::time_point now) const;
    bool noDataCheck(MonotonicClock::time_point now);
    void makeRow(std::string& out);
    Step waitOnMiss(MonotonicClock::time_point now, bool recording);

    std::vector<Slot> m_slots;
    std::chrono::milliseconds m_sampleInterval{10};
    std::chrono::milliseconds m_noDataTimeout{10000};
    char m_delimiter = ',';
    bool m_basesFixed = false;
    LogTime m_targetLogTime{0};
    MonotonicClock::time_point m_lastRowWritten{};
    bool m_noDataStopRaised = false;
    int m_lastMissingScannerID = -1;
    std::vector<ClockStep> m_clockSteps;
};

}  // namespace quorvel
