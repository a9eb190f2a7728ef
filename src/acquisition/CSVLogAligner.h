// Puts the readings of several scanners on one log-time grid. Plain data and no threads:
// the CSV writer drives it one pass at a time under its lock and does the waiting and the
// file I/O itself, so every timing rule here runs on whatever clock the caller passes in.
#pragma once

#include "acquisition/AcquisitionClock.h"
#include "acquisition/CSVLogFormat.h"

#include <chrono>
#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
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
    // stream that paused or lost readings. Returns false when the slot is not part of the log.
    //
    // A device clock that steps by clockStepLimit or more (back, or ahead of what the wall
    // clock saw) would put every later reading of its scanner that far from the instant it was
    // sampled. What the wall clock saw is judged from how soon after their sampling readings
    // arrive: the freshest a transfer after it, late ones later, none sooner. The reference is
    // the soonest arrival of the last arrivalWindow that a reading arriving freshAfter or more
    // later came no more than freshTolerance sooner than: readings of a backlog being caught
    // up on, or of one whose newest readings were lost, are beaten at once by the fresh ones
    // that follow, and are never a reference. Only where its device time leaps by about the
    // limit or more can a clock have stepped. The readings after such a leap then wait, for
    // stepJudgedOver of arrivals, and the soonest of them tells how far the clock stepped, so
    // readings held up or delivered in bursts around the step are judged by the freshest of
    // them. A leap ahead that the reference explains is a gap in the readings, and so is one
    // with no reference yet (a log begun behind a backlog that lost readings): nothing could
    // tell a step from it. A scanner whose clock stepped is taken in again from the first
    // reading after the step, as a stream started again is: its device time goes on from the
    // reading before by what the wall clock saw between them, and by one interval where the
    // wall clock saw no pause (the stream went on, only its clock stepped), so no reading is
    // lost and each row still pairs one instant; how far it stepped is told by the stamps of
    // the readings on either side, so stamps that jitter do not slip it a sample. A frame
    // stamped reading for reading like the one before it (queued twice) is dropped.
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
    // A device clock step the wall clock did not see, of this or more (less the freshTolerance
    // that stamps and arrivals jitter by), is a step; well beyond the jitter of stamps and how
    // late readings arrive. A gap between two readings that the wall clock puts below pauseSeen
    // is taken for none: their deliveries place it no closer.
    static constexpr std::chrono::milliseconds clockStepLimit{1000};
    static constexpr std::chrono::milliseconds pauseSeen{250};
    // How soon readings arrive after their sampling is remembered this long: a clock 200 ppm
    // off moves it by 12 ms over it.
    static constexpr std::chrono::seconds arrivalWindow{60};
    // A soonest arrival is a reference once a reading arriving this much later came no more
    // than freshTolerance sooner: delivery keeps pace with sampling, unlike a backlog being
    // caught up on, which runs far faster.
    static constexpr std::chrono::milliseconds freshAfter{1000};
    static constexpr std::chrono::milliseconds freshTolerance{250};
    // How long the readings after a leap in device time are watched before it is judged:
    // longer than the bursts and holds of delivery around it.
    static constexpr std::chrono::milliseconds stepJudgedOver{2000};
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
        // The stamps of the latest readings taken in, oldest first from `recentNext` round,
        // and how many of them came in the latest frame.
        static constexpr std::size_t recentCount = 32;
        std::array<std::uint32_t, recentCount> recent{};
        std::size_t recentNext = 0, recentTaken = 0, lastFrame = 0;
        void remember(std::uint32_t stamp);
        // Whether these readings are stamped as the latest frame's were, one for one.
        bool tookLast(const std::vector<PressureReading>& readings) const;
        // The latest `count` of them, oldest first.
        std::vector<std::uint32_t> latest(std::size_t count) const;
        // How soon after their sampling (arrival - device time) its readings arrived: the
        // soonest of each quarter second of arrivals, over the arrival window.
        struct Arrivals {
            struct Bucket {
                MonotonicClock::time_point start{};
                std::chrono::milliseconds soonest{0};
            };
            std::deque<Bucket> buckets;
            void note(MonotonicClock::time_point arrived, std::chrono::milliseconds offset);
            // The soonest that later arrivals confirm fresh, if any.
            std::optional<std::chrono::milliseconds> freshSoonest() const;
            std::optional<std::chrono::milliseconds> soonest() const;
        };
        Arrivals arrivals;
        // A leap in device time beyond the step limit, not judged yet, and the readings after
        // it, waiting for that.
        struct Leap {
            std::uint32_t stampBefore = 0;
            std::vector<std::uint32_t> stampsBefore;  // the latest few, oldest first
            std::chrono::milliseconds deviceBefore{0};
            std::chrono::milliseconds by{0};  // device time from the reading before to the first after
            bool back = false;
            std::optional<std::chrono::milliseconds> freshSoonest, soonest;  // before the leap
            MonotonicClock::time_point judgedBy{};
            struct Held {
                std::uint32_t stamp = 0;
                CSVLogItem item;
                MonotonicClock::time_point arrived{};
            };
            std::vector<Held> readings;
            std::uint32_t lastStamp = 0;
            std::chrono::milliseconds lastDevice{0};                // after the first reading, uncorrected
            std::optional<std::chrono::milliseconds> soonestAfter;  // of the readings after it
        };
        std::optional<Leap> leap;
        std::size_t lastDelivery = 0;  // readings in the latest call to enqueue
    };
    Slot* slotFor(int slotID);
    bool everySlotHasItems() const;
    // Where a reading of that device time goes, if anywhere.
    std::optional<Placed> placement(const Slot& slot, std::uint32_t deviceTimestamp) const;
    int halfwayLeanAfter(const Slot& slot, const Placed& placed) const;
    // Takes one reading in: counts its device time on, holds it while a leap before it is
    // judged, and queues it at its log time.
    void accept(Slot& slot, std::uint32_t stamp, const CSVLogItem& item, MonotonicClock::time_point arrived);
    void queue(Slot& slot, std::uint32_t stamp, const CSVLogItem& item);
    // Judges the slot's leap from the readings held after it and takes them in.
    void judgeLeap(Slot& slot);
    // How far the clock stepped at a leap its stream went on through, by the stamps around it.
    std::chrono::milliseconds stepAcross(const Slot::Leap& leap) const;
    void judgeDueLeaps(MonotonicClock::time_point now, bool recording);
    bool judgingALeap() const;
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
