// Alignment on simulated time: the aligner is driven pass by pass with a clock that only
// moves when the test says so.
#include "acquisition/CSVLogAligner.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct Row {
    long long logTime;
    std::vector<std::string> cells;
};

Row parseRow(const std::string& text)
{
    Row row;
    std::stringstream in(text);
    std::string cell;
    while (std::getline(in, cell, ','))
        row.cells.push_back(cell);
    row.logTime = std::stoll(row.cells.at(0));
    return row;
}

class Sim {
public:
    Sim(std::vector<int> slots, std::chrono::milliseconds interval = 10ms,
        std::chrono::milliseconds noDataTimeout = 10s,
        std::chrono::milliseconds longGap = CSVLogAligner::defaultLongGap)
    {
        std::vector<CSVLogAligner::Scanner> scanners;
        for (int s : slots)
            scanners.push_back({s, false});
        slotCount = slots.size();
        aligner.begin(scanners, interval, noDataTimeout, ',', now, longGap);
    }

    // One reading per timestamp; P1 carries a tag so rows show which readings were paired.
    void feed(int slot, std::uint32_t ts, float tag)
    {
        PressureReading r;
        r.timestampMs = ts;
        r.pressures[0] = tag;
        ASSERT_TRUE(aligner.enqueue(slot, {r}, {}));
    }

    CSVLogAligner::Action drive(bool recording = true)
    {
        for (int guard = 0; guard < 1'000'000; ++guard) {
            std::string text;
            const CSVLogAligner::Step step = aligner.pass(now, recording, text);
            if (step.action == CSVLogAligner::Action::writeRow) {
                rows.push_back(parseRow(text));
                continue;
            }
            if (step.action == CSVLogAligner::Action::again) continue;
            return step.action;
        }
        ADD_FAILURE() << "aligner never settled";
        return CSVLogAligner::Action::end;
    }

    // The P1 tag of scanner k (position in the log) in a row.
    static std::string tag(const Row& row, std::size_t k) { return row.cells.at(1 + 8 * k); }

    std::vector<long long> logTimes() const
    {
        std::vector<long long> t;
        for (const Row& r : rows)
            t.push_back(r.logTime);
        return t;
    }

    CSVLogAligner aligner;
    MonotonicClock::time_point now{1h};
    std::vector<Row> rows;
    std::size_t slotCount = 0;
};

std::vector<long long> grid(long long from, long long to, long long step = 10)
{
    std::vector<long long> out;
    for (long long t = from; t <= to; t += step)
        out.push_back(t);
    return out;
}

TEST(CSVLogAligner, DifferentBasesPairTheNthReadings)
{
    Sim sim({0, 1});
    for (int n = 0; n < 5; ++n) {
        sim.feed(0, 5000 + 10 * n, static_cast<float>(n));
        sim.feed(1, 12500 + 10 * n, static_cast<float>(100 + n));
    }
    EXPECT_EQ(sim.drive(), CSVLogAligner::Action::wait);
    ASSERT_EQ(sim.logTimes(), grid(0, 40));
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(Sim::tag(sim.rows[n], 0), std::to_string(n) + ".00");
        EXPECT_EQ(Sim::tag(sim.rows[n], 1), std::to_string(100 + n) + ".00");
    }
}

TEST(CSVLogAligner, ScannerStartingLateAnchorsAtItsOwnFirstReading)
{
    Sim sim({0, 3});
    for (int n = 0; n < 5; ++n)
        sim.feed(0, 700 + 10 * n, static_cast<float>(n));
    EXPECT_EQ(sim.drive(), CSVLogAligner::Action::wait);
    sim.now += 3s;
    EXPECT_EQ(sim.drive(), CSVLogAligner::Action::wait);
    EXPECT_TRUE(sim.rows.empty());
    for (int n = 0; n < 5; ++n)
        sim.feed(3, 90'000 + 10 * n, static_cast<float>(50 + n));
    sim.drive();
    ASSERT_EQ(sim.logTimes(), grid(0, 40));
    EXPECT_EQ(Sim::tag(sim.rows[0], 0), "0.00");
    EXPECT_EQ(Sim::tag(sim.rows[0], 1), "50.00");
}

TEST(CSVLogAligner, DeviceClockWrapKeepsTheGrid)
{
    Sim sim({0, 1});
    const std::uint32_t nearWrap = 0xFFFFFFFFu - 25;
    for (std::uint32_t n = 0; n < 6; ++n) {
        sim.feed(0, nearWrap + 10 * n, static_cast<float>(n));
        sim.feed(1, 40 + 10 * n, static_cast<float>(n));
    }
    sim.drive();
    EXPECT_EQ(sim.logTimes(), grid(0, 50));
}

// A lost reading (or one off the grid) is behind no wait: every scanner has its next
// reading queued, so the rows line up again on device time at once.
TEST(CSVLogAligner, LostOrOffGridReadingCostsOneRow)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> secondScanner;  // relative device times
        std::vector<long long> expected;
    };
    const std::vector<Case> cases = {
        {"lost", {0, 10, 20, 40, 50, 60}, {0, 10, 20, 40, 50, 60}},
        {"off grid", {0, 10, 20, 35, 40, 50, 60}, {0, 10, 20, 40, 50, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({0, 1});
        for (int n = 0; n <= 6; ++n)
            sim.feed(0, 1000 + 10 * n, static_cast<float>(n));
        for (std::uint32_t t : c.secondScanner)
            sim.feed(1, 2000 + t, static_cast<float>(t));
        EXPECT_EQ(sim.drive(), CSVLogAligner::Action::wait);
        EXPECT_EQ(sim.logTimes(), c.expected);
        // No time passed: nothing waited for the wall clock.
        EXPECT_FALSE(sim.aligner.skipRowsActive());
        for (const Row& r : sim.rows)
            EXPECT_EQ(std::stoll(Sim::tag(r, 0)) * 10, r.logTime);
    }
}

TEST(CSVLogAligner, LostReadingRealignsOnceTheOthersCatchUp)
{
    Sim sim({0, 1});
    for (std::uint32_t t : {0u, 10u, 20u, 30u})
        sim.feed(0, t, 0);
    for (std::uint32_t t : {0u, 10u, 20u, 40u})  // 30 lost
        sim.feed(1, t, 0);
    EXPECT_EQ(sim.drive(), CSVLogAligner::Action::wait);
    EXPECT_EQ(sim.logTimes(), grid(0, 20));
    sim.now += 10ms;
    sim.feed(0, 40, 0);
    sim.feed(0, 50, 0);
    sim.feed(1, 50, 0);
    sim.drive();
    EXPECT_EQ(sim.logTimes(), (std::vector<long long>{0, 10, 20, 40, 50}));
}

// A scanner that is late by less than the long gap and then delivers everything it owes
// costs no row; the gap is the default half second or whatever the writer was given.
TEST(CSVLogAligner, LateScannerWithinTheLongGapLosesNothing)
{
    struct Case {
        std::chrono::milliseconds longGap;
        std::uint32_t stallReadings;  // 10 ms each
    };
    for (const Case& c : {Case{CSVLogAligner::defaultLongGap, 30}, Case{5s, 300}}) {
        SCOPED_TRACE(c.longGap.count());
        Sim sim({0, 1}, 10ms, 10s, c.longGap);
        std::uint32_t n = 0;
        for (; n < 10; ++n) {
            sim.feed(0, 10 * n, 0);
            sim.feed(1, 10 * n, 0);
            sim.drive();
            sim.now += 10ms;
        }
        const std::uint32_t stalledFrom = n;
        const std::uint32_t end = n + c.stallReadings;
        for (; n < end; ++n) {
            sim.feed(0, 10 * n, 0);
            sim.drive();
            sim.now += 10ms;
        }
        EXPECT_FALSE(sim.aligner.skipRowsActive());
        for (std::uint32_t k = stalledFrom; k < end; ++k)
            sim.feed(1, 10 * k, 0);
        sim.drive();
        EXPECT_EQ(sim.logTimes(), grid(0, 10 * (end - 1)));
    }
}

TEST(CSVLogAligner, PauseOfTwoSecondsSkipsTheGapAndResumesOnTheGrid)
{
    Sim sim({0, 1});
    std::uint32_t device = 0;
    auto step = [&](bool second) {
        sim.feed(0, device, 0);
        if (second) sim.feed(1, device, 0);
        device += 10;
        sim.drive();
        sim.now += 10ms;
    };
    for (int i = 0; i < 100; ++i)
        step(true);
    ASSERT_EQ(sim.rows.back().logTime, 990);
    for (int i = 0; i < 200; ++i)
        step(false);
    EXPECT_EQ(sim.rows.back().logTime, 990);
    EXPECT_TRUE(sim.aligner.skipRowsActive());
    for (int i = 0; i < 100; ++i)
        step(true);

    const std::vector<long long> times = sim.logTimes();
    std::size_t gapAt = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        ASSERT_GT(times[i], times[i - 1]);
        EXPECT_EQ(times[i] % 10, 0);
        if (times[i] - times[i - 1] != 10) {
            EXPECT_EQ(gapAt, 0u) << "more than one gap";
            gapAt = i;
        }
    }
    ASSERT_NE(gapAt, 0u);
    EXPECT_NEAR(static_cast<double>(times[gapAt] - times[gapAt - 1]), 2000.0, 20.0);
    EXPECT_EQ(times.back(), 3990);  // both scanners' last readings, on device time
}

TEST(CSVLogAligner, NoDataStopReportsTheMissingScanner)
{
    {
        SCOPED_TRACE("a scanner that never delivers");
        Sim sim({0, 1});
        CSVLogAligner::Action last = CSVLogAligner::Action::wait;
        int passes = 0;
        for (; passes < 2000 && last != CSVLogAligner::Action::end; ++passes) {
            sim.feed(0, 10 * passes, 0);
            last = sim.drive();
            sim.now += 10ms;
        }
        EXPECT_EQ(last, CSVLogAligner::Action::end);
        EXPECT_TRUE(sim.aligner.noDataStopRaised());
        EXPECT_EQ(sim.aligner.lastMissingScannerID(), -1);
        EXPECT_TRUE(sim.rows.empty());
        // Ten seconds after the start of the log.
        EXPECT_NEAR(passes, 1000, 2);
    }
    {
        SCOPED_TRACE("slot 5 stops delivering");
        Sim sim({2, 5});
        std::uint32_t device = 0;
        int passes = 0;
        CSVLogAligner::Action last = CSVLogAligner::Action::wait;
        for (; passes < 3000 && last != CSVLogAligner::Action::end; ++passes) {
            sim.feed(2, device, 0);
            if (passes < 50) sim.feed(5, device, 0);
            device += 10;
            last = sim.drive();
            sim.now += 10ms;
        }
        EXPECT_TRUE(sim.aligner.noDataStopRaised());
        EXPECT_EQ(sim.aligner.lastMissingScannerID(), 5);
        // Ten seconds after the last row, not before.
        EXPECT_NEAR(passes - 50, 1000, 2);
    }
}

// A scanner whose clock restarted lies far past every target. It must be the one
// reported when the log stops for lack of data, not the healthy scanner whose readings
// were thrown away trying to reach it.
TEST(CSVLogAligner, ClockRestartStopsTheLogNamingThatScanner)
{
    Sim sim({0, 6});
    std::uint32_t device = 50'000;
    std::uint32_t restarted = 0;
    CSVLogAligner::Action last = CSVLogAligner::Action::wait;
    int passes = 0;
    for (; passes < 3000 && last != CSVLogAligner::Action::end; ++passes) {
        sim.feed(0, device, 0);
        sim.feed(6, passes < 100 ? device : restarted++, 0);
        device += 10;
        last = sim.drive();
        sim.now += 10ms;
    }
    EXPECT_EQ(sim.logTimes(), grid(0, 990));
    EXPECT_TRUE(sim.aligner.noDataStopRaised());
    EXPECT_EQ(sim.aligner.lastMissingScannerID(), 6);
    EXPECT_NEAR(passes - 100, 1000, 2);
}

TEST(CSVLogAligner, StopDrainsEveryCompletableRow)
{
    Sim sim({0, 1});
    for (int n = 0; n < 10; ++n)
        sim.feed(0, 10 * n, 0);
    for (int n = 0; n < 7; ++n)
        sim.feed(1, 10 * n, 0);
    EXPECT_EQ(sim.drive(/*recording=*/false), CSVLogAligner::Action::end);
    EXPECT_EQ(sim.logTimes(), grid(0, 60));
    EXPECT_FALSE(sim.aligner.noDataStopRaised());
}

TEST(CSVLogAligner, QueueCompactsOnlyPastItsThreshold)
{
    CSVLogAligner::LogItemQueue q;
    q.storage.resize(10000);
    for (int i = 0; i < 4096; ++i)
        q.popFirst();
    EXPECT_EQ(q.head, 4096u);  // consumed part not yet more than half
    q.storage.resize(8000);
    q.popFirst();  // h = 4096, 2 * 4097 > 8000
    EXPECT_EQ(q.head, 0u);
    EXPECT_EQ(q.storage.size(), 8000u - 4097u);
}

}  // namespace
}  // namespace quorvel
