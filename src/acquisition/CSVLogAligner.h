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
#include <vector>

namespace quorvel {

class CSVLogAligner {
public:
    struct Scanner {
        int slotID = 0;
        bool withCalibration = false;
    };

    // Consumed from head; the storage is compacted only once the consumed part is large
    // and more than half of it, so taking an item never moves the rest.
    struct LogItemQueue {
        std::vector<CSVLogItem> storage;
        std::size_t head = 0;

        bool empty() const { return head >= storage.size(); }
        const CSVLogItem& front() const { return storage[head]; }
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
    // Returns false when the slot is not part of the log.
    bool enqueue(int slotID, const std::vector<PressureReading>& readings,
                 const std::vector<CalibrationResult>& results);

    // Appends a row (without line end) to `out` only when it answers writeRow. A row is
    // written for a log time once every scanner has its reading for that time; while one
    // has nothing queued the others wait with theirs, and where one has lost readings the
    // log goes on at the first log time for which every scanner has one. A scanner whose
    // stream restarted on a new phase is anchored again at its first reading after the
    // restart. Only the no-data timeout ends the wait.
    Step pass(MonotonicClock::time_point now, bool recording, std::string& out);

    bool hasPendingItems() const;
    // Readings queued and neither written nor dropped yet.
    std::size_t queuedReadings() const;
    // The rows a stop would still write from what is queued, counted without building them.
    std::size_t drainableRows() const;
    bool noDataStopRaised() const { return m_noDataStopRaised; }
    int lastMissingScannerID() const { return m_lastMissingScannerID; }

private:
    struct Slot {
        Scanner scanner;
        LogItemQueue queue;
        std::optional<std::uint32_t> baseTimestamp;
    };

    Slot* slotFor(int slotID);
    bool everySlotHasItems() const;
    // Log times are offsets from the log's start on the grid.
    using LogTime = std::chrono::milliseconds;

    LogTime relativeTime(const Slot& slot, const CSVLogItem& item) const;
    bool dropBefore(Slot& slot, LogTime target);
    bool advanceQueue(Slot& slot, LogTime target);
    void reanchorIfMoved(Slot& slot);
    // The first log time at or after `from` for which every scanner has a reading, scanning
    // each queue from `positions` (moved forward to the readings found).
    std::optional<LogTime> firstCommonTime(LogTime from, std::vector<std::size_t>& positions) const;
    std::vector<std::size_t> headPositions() const;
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
};

}  // namespace quorvel
