// Alignment on simulated time: the aligner is driven pass by pass with a clock that only
// moves when the test says so.
#include "acquisition/CSVLogAligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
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
        std::chrono::milliseconds noDataTimeout = 10s)
    {
        std::vector<CSVLogAligner::Scanner> scanners;
        for (int s : slots)
            scanners.push_back({s, false});
        slotCount = slots.size();
        aligner.begin(scanners, interval, noDataTimeout, ',', now);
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
        // No time passed: nothing waited for the wall clock.
        EXPECT_EQ(sim.logTimes(), c.expected);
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

// A scanner that is late, however long, and then delivers everything it owes costs no row:
// the others' readings wait for it in their queues.
TEST(CSVLogAligner, LateScannerLosesNothing)
{
    for (const std::uint32_t stallReadings : {30u, 300u}) {  // 10 ms each
        SCOPED_TRACE(stallReadings);
        Sim sim({0, 1});
        std::uint32_t n = 0;
        for (; n < 10; ++n) {
            sim.feed(0, 10 * n, 0);
            sim.feed(1, 10 * n, 0);
            sim.drive();
            sim.now += 10ms;
        }
        const std::uint32_t stalledFrom = n;
        const std::uint32_t end = n + stallReadings;
        for (; n < end; ++n) {
            sim.feed(0, 10 * n, 0);
            sim.drive();
            sim.now += 10ms;
        }
        EXPECT_EQ(sim.logTimes(), grid(0, 10 * (stalledFrom - 1)));
        for (std::uint32_t k = stalledFrom; k < end; ++k)
            sim.feed(1, 10 * k, 0);
        sim.drive();
        EXPECT_EQ(sim.logTimes(), grid(0, 10 * (end - 1)));
    }
}

TEST(CSVLogAligner, PauseOfTwoSecondsCostsItsRowsAndResumesOnTheGrid)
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
    EXPECT_EQ(times[gapAt] - times[gapAt - 1], 2010);  // the first reading after the pause
    EXPECT_EQ(times.back(), 3990);                     // both scanners' last readings, on device time
}

// Delivery as the application does it: each scanner's readings reach the writer once per
// 20 ms pipeline round, and the writer comes round once per 20 ms; none of these clocks is in
// step with another or with the scanners, and each period drifts a little. Whatever the
// phases, a scanner that falls silent for a while costs the rows of its silence and nothing
// more: the log holds exactly the rows for which every scanner delivered a reading.
struct SilentScanner {
    const char* name;
    int scanners;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds silentFrom;  // device time after the scanner's first reading
    std::chrono::milliseconds silentFor;
    std::chrono::milliseconds runFor;
    // The silence is a stream stopped and started again: the scanner's clock ran on, and its
    // readings after it are sampled on a new phase, off the grid of its first reading.
    bool restartsOffTheGrid = false;
};

struct BatchedLog {
    std::vector<long long> rows;      // log times written
    std::vector<long long> expected;  // log times for which every scanner delivered a reading
    std::vector<std::string> mispaired;
    bool noDataStop = false;
};

BatchedLog runBatched(const SilentScanner& c, std::mt19937& random)
{
    constexpr long long round = 20'000;  // microseconds, the pipeline's and the writer's period
    const long long intervalMs = c.interval.count();
    const long long interval = std::chrono::microseconds(c.interval).count();
    const long long runFor = std::chrono::microseconds(c.runFor).count();
    const long long silentFrom = std::chrono::microseconds(c.silentFrom).count();
    const long long silentUntil = std::chrono::microseconds(c.silentFrom + c.silentFor).count();
    const int silent = c.scanners / 2;
    std::uniform_int_distribution<long long> roundPhase(0, round - 1), readingPhase(0, interval - 1);
    std::uniform_int_distribution<long long> drift(-5, 5);  // microseconds per round
    std::uniform_int_distribution<long long> newPhase(1, intervalMs - 1);

    // A reading: when it is sampled after the scanner's first, and the log time it belongs at
    // (P1 carries it in grid steps, so every row shows what it paired).
    struct Reading {
        long long sampledAt;
        long long logTime;
    };
    struct Source {
        long long firstReadingAt;  // when reading 0 is sampled
        long long nextRound;
        long long period;
        std::uint32_t base;
        std::vector<Reading> readings;
        std::size_t next = 0;  // first reading not yet handed over
    };
    std::vector<Source> sources;
    std::vector<CSVLogAligner::Scanner> scanners;
    for (int s = 0; s < c.scanners; ++s) {
        Source source{readingPhase(random), roundPhase(random), round + drift(random),
                      static_cast<std::uint32_t>(5000 + 7919 * s), {}};
        const bool silences = s == silent && c.silentFor.count() > 0;
        for (long long t = 0; t < runFor; t += interval) {
            if (silences && t >= silentFrom && t < silentUntil) continue;
            if (silences && c.restartsOffTheGrid && t >= silentUntil) break;
            source.readings.push_back({t, t / 1000});
        }
        if (silences && c.restartsOffTheGrid) {
            // The first reading after the restart belongs at the nearest log time, a tie at
            // the earlier one; the stream steps on by the interval from there.
            const long long restartMs = silentUntil / 1000 + newPhase(random);
            const long long offset = restartMs % intervalMs;
            const long long anchored = offset <= intervalMs / 2 ? restartMs - offset : restartMs - offset + intervalMs;
            for (long long k = 0; (restartMs + k * intervalMs) * 1000 < runFor; ++k)
                source.readings.push_back({(restartMs + k * intervalMs) * 1000, anchored + k * intervalMs});
        }
        sources.push_back(std::move(source));
        scanners.push_back({s, false});
    }
    long long nextPass = roundPhase(random);
    const long long passPeriod = round + drift(random);

    const MonotonicClock::time_point start{1h};
    CSVLogAligner aligner;
    aligner.begin(scanners, c.interval, 10s, ',', start);
    BatchedLog log;
    const auto takeRows = [&](long long now, bool recording) {
        for (;;) {
            std::string text;
            const CSVLogAligner::Step step = aligner.pass(start + std::chrono::microseconds(now), recording, text);
            if (step.action == CSVLogAligner::Action::again) continue;
            if (step.action != CSVLogAligner::Action::writeRow) return step.action;
            const Row row = parseRow(text);
            log.rows.push_back(row.logTime);
            for (int s = 0; s < c.scanners; ++s)
                if (Sim::tag(row, static_cast<std::size_t>(s)) != std::to_string(row.logTime / intervalMs) + ".00")
                    log.mispaired.push_back(text);
        }
    };

    const auto delivered = [&] {
        return std::all_of(sources.begin(), sources.end(),
                           [&](const Source& s) { return s.next == s.readings.size(); });
    };
    while (!delivered()) {
        auto source = std::min_element(sources.begin(), sources.end(),
                                       [](const Source& a, const Source& b) { return a.nextRound < b.nextRound; });
        if (nextPass < source->nextRound) {
            if (takeRows(nextPass, true) == CSVLogAligner::Action::end) break;
            nextPass += passPeriod;
            continue;
        }
        std::vector<PressureReading> batch;
        for (; source->next < source->readings.size() &&
               source->firstReadingAt + source->readings[source->next].sampledAt <= source->nextRound;
             ++source->next) {
            const Reading& reading = source->readings[source->next];
            PressureReading r;
            r.timestampMs = source->base + static_cast<std::uint32_t>(reading.sampledAt / 1000);
            r.pressures[0] = static_cast<float>(reading.logTime / intervalMs);
            batch.push_back(r);
        }
        if (!batch.empty()) aligner.enqueue(static_cast<int>(source - sources.begin()), batch, {});
        source->nextRound += source->period;
    }
    takeRows(nextPass, true);
    takeRows(nextPass, false);  // the stop: every row the queues can still complete
    log.noDataStop = aligner.noDataStopRaised();

    // The rows every scanner has a reading for.
    std::vector<long long> common;
    for (const Reading& r : sources[0].readings)
        common.push_back(r.logTime);
    for (const Source& source : sources) {
        std::vector<long long> times, both;
        for (const Reading& r : source.readings)
            times.push_back(r.logTime);
        std::set_intersection(common.begin(), common.end(), times.begin(), times.end(), std::back_inserter(both));
        common = std::move(both);
    }
    log.expected = std::move(common);
    return log;
}

void expectOnlyTheSilenceLost(const SilentScanner* begin, const SilentScanner* end, std::mt19937& random)
{
    for (const SilentScanner* c = begin; c != end; ++c) {
        int exact = 0;
        constexpr int phases = 40;
        for (int phase = 0; phase < phases; ++phase) {
            SCOPED_TRACE(std::string(c->name) + ", phases " + std::to_string(phase));
            const BatchedLog log = runBatched(*c, random);
            EXPECT_FALSE(log.noDataStop);
            EXPECT_TRUE(log.mispaired.empty()) << log.mispaired.front();
            if (log.rows == log.expected) {
                ++exact;
                continue;
            }
            std::vector<long long> lost;
            std::set_difference(log.expected.begin(), log.expected.end(), log.rows.begin(), log.rows.end(),
                                std::back_inserter(lost));
            ADD_FAILURE() << lost.size() << " rows lost beyond the silence, from log time "
                          << (lost.empty() ? -1 : lost.front()) << "; " << log.rows.size() << " of "
                          << log.expected.size() << " rows written";
        }
        EXPECT_EQ(exact, phases) << c->name;
    }
}

TEST(CSVLogAligner, ASilentScannerCostsExactlyItsSilenceWhateverThePhasesOfDelivery)
{
    const SilentScanner cases[] = {
        {"100 Hz, one of three silent for 600 ms", 3, 10ms, 2s, 600ms, 4s},
        {"100 Hz, one of three silent for 2 s", 3, 10ms, 2s, 2s, 6s},
        {"1 kHz, one of eight reconnecting for 1 s", 8, 1ms, 1500ms, 1s, 4s},
        {"100 Hz, one of three losing 20 ms", 3, 10ms, 2s, 20ms, 3s},
    };
    std::mt19937 random(20261215);
    expectOnlyTheSilenceLost(std::begin(cases), std::end(cases), random);
}

// A stream stopped and started again comes back on a new phase, off the grid of the
// scanner's first reading. The scanner is anchored again at its first reading after the
// restart: the log loses the rows of the pause, pairs that reading with the others' readings
// of the nearest log time, and goes on.
TEST(CSVLogAligner, AStreamRestartedOffTheGridCostsOnlyItsPause)
{
    std::vector<SilentScanner> cases;
    std::vector<std::string> names;
    for (const auto interval : {10ms, 4ms, 2ms})
        for (const auto pause : {200ms, 1000ms, 3000ms}) {
            names.push_back(std::to_string(1000 / interval.count()) + " Hz, restarted after " +
                            std::to_string(pause.count()) + " ms");
            cases.push_back({nullptr, 3, interval, 1500ms, pause, 1500ms + pause + 1500ms, true});
        }
    for (std::size_t i = 0; i < cases.size(); ++i)
        cases[i].name = names[i].c_str();
    std::mt19937 random(20261216);
    expectOnlyTheSilenceLost(cases.data(), cases.data() + cases.size(), random);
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
    sim.feed(0, 0, 0);
    sim.feed(1, 0, 0);
    sim.drive();
    ASSERT_EQ(sim.logTimes(), grid(0, 0));
    // Scanner 1 lost its reading at 30: the drain goes on past it.
    for (int n = 1; n < 10; ++n)
        sim.feed(0, 10 * n, 0);
    for (int n : {1, 2, 4, 5, 6})
        sim.feed(1, 10 * n, 0);
    EXPECT_EQ(sim.aligner.queuedReadings(), 14u);
    EXPECT_EQ(sim.aligner.drainableRows(), 5u);
    EXPECT_EQ(sim.drive(/*recording=*/false), CSVLogAligner::Action::end);
    EXPECT_EQ(sim.logTimes(), (std::vector<long long>{0, 10, 20, 40, 50, 60}));
    EXPECT_EQ(sim.aligner.drainableRows(), 0u);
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
