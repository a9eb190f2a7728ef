// Alignment on simulated time: the aligner is driven pass by pass with a clock that only
// moves when the test says so.
#include "acquisition/CSVLogAligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <string_view>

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
        ASSERT_TRUE(aligner.enqueue(slot, {r}, {}, now));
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

// A reading goes to the log time nearest its device time; a lost one, or one that lands on a
// log time its scanner already filled, costs that row and no wait: every scanner has its next
// reading queued, so the rows line up again on device time at once.
TEST(CSVLogAligner, EachReadingGoesToItsNearestLogTime)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> secondScanner;  // device times after its first reading
        // Rows as (log time, the second scanner's reading in it).
        std::vector<std::pair<long long, std::uint32_t>> expected;
    };
    const std::vector<Case> cases = {
        {"lost", {0, 10, 20, 40, 50, 60}, {{0, 0}, {10, 10}, {20, 20}, {40, 40}, {50, 50}, {60, 60}}},
        {"stamped nearer the next log time",
         {0, 10, 20, 36, 40, 50, 60},
         {{0, 0}, {10, 10}, {20, 20}, {40, 36}, {50, 50}, {60, 60}}},
        {"stamped late, nearer its own",
         {0, 10, 20, 34, 40, 50, 60},
         {{0, 0}, {10, 10}, {20, 20}, {30, 34}, {40, 40}, {50, 50}, {60, 60}}},
        {"stamped halfway",
         {0, 10, 20, 35, 40, 50, 60},
         {{0, 0}, {10, 10}, {20, 20}, {30, 35}, {40, 40}, {50, 50}, {60, 60}}},
        {"queued twice",
         {0, 10, 20, 30, 30, 40, 50, 60},
         {{0, 0}, {10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}, {60, 60}}},
        {"stamped halfway and queued twice",
         {0, 10, 20, 35, 35, 40, 50, 60},
         {{0, 0}, {10, 10}, {20, 20}, {30, 35}, {40, 40}, {50, 50}, {60, 60}}},
        // Its first reading was stamped half an interval late, so the reading at 15 is the
        // one sampled at 20 and the one at 45 the one sampled at 50, although 40 is free.
        {"stamped halfway after a lost reading",
         {0, 10, 15, 30, 45, 60},
         {{0, 0}, {10, 10}, {20, 15}, {30, 30}, {50, 45}, {60, 60}}},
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
        std::vector<std::pair<long long, std::uint32_t>> rows;
        for (const Row& r : sim.rows) {
            EXPECT_EQ(std::stoll(Sim::tag(r, 0)) * 10, r.logTime);
            rows.emplace_back(r.logTime, static_cast<std::uint32_t>(std::stod(Sim::tag(r, 1))));
        }
        EXPECT_EQ(rows, c.expected);
    }
}

// Exactly halfway between two log times, a reading takes the earlier one unless its scanner
// already filled it. A first reading stamped half an interval late then leaves every later
// reading halfway, and each still pairs with the others' readings of its instant.
TEST(CSVLogAligner, AFirstReadingStampedHalfAnIntervalLateKeepsThePairing)
{
    Sim sim({0, 1}, 2ms);
    sim.feed(0, 100, 0);
    sim.feed(1, 501, 0);  // sampled at 500
    for (int n = 1; n < 6; ++n) {
        sim.feed(0, 100 + 2 * n, static_cast<float>(n));
        sim.feed(1, 500 + 2 * n, static_cast<float>(n));
    }
    sim.drive();
    ASSERT_EQ(sim.logTimes(), grid(0, 10, 2));
    for (const Row& r : sim.rows)
        EXPECT_EQ(Sim::tag(r, 0), Sim::tag(r, 1)) << r.logTime;
}

// A stream restarted half an interval off the grid of its first reading, its stamps on
// time or 1 ms late at 500 Hz, has each reading either on a log time or halfway, and only
// one side keeps every reading on a log time of its own. Whichever way its halfway readings
// leaned before, they take that side within a few readings, and every log time after that
// has its row. (Keeping the side of the last halfway reading for good would lose every
// other row from the restart on.)
TEST(CSVLogAligner, HalfwayReadingsTurnWithARestartHalfAnIntervalOff)
{
    struct Case {
        const char* name;
        std::uint32_t firstLate;  // the first reading's stamp after its sample, in ms
        // Reading n's stamp after its sample, before and after the restart.
        std::uint32_t (*lateBefore)(std::uint32_t n);
        std::uint32_t (*lateAfter)(std::uint32_t n);
    };
    const std::vector<Case> cases = {
        {"leaning late, then early", 0, [](std::uint32_t n) { return n % 2; },
         [](std::uint32_t n) { return 1 - n % 2; }},
        {"leaning early, then late", 1, [](std::uint32_t n) { return 1 - n % 2; },
         [](std::uint32_t n) { return n % 2; }},
    };
    constexpr std::uint32_t stoppedAt = 100, restartedAt = 250, end = 600;  // readings of 2 ms
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({0, 1}, 2ms);
        for (std::uint32_t n = 0; n < end; ++n) {
            sim.feed(0, 2 * n, static_cast<float>(n));
            // After the pause the stream samples 1 ms later on the first reading's grid.
            const std::uint32_t sampled = n < stoppedAt ? 2 * n : 2 * n + 1;
            const std::uint32_t late = n == 0 ? c.firstLate : (n < stoppedAt ? c.lateBefore(n) : c.lateAfter(n));
            if (n < stoppedAt || n >= restartedAt)
                sim.feed(1, 1000 + sampled + late, static_cast<float>(sampled + late - c.firstLate));
        }
        sim.drive();
        std::set<long long> times;
        for (const Row& r : sim.rows) {
            times.insert(r.logTime);
            EXPECT_LE(std::abs(std::stoll(Sim::tag(r, 1)) - r.logTime), 1) << r.logTime;
        }
        for (long long t = 0; t < 2 * end; t += 2) {
            // The pause, and the turn: two halfway readings may still follow the old lean.
            if (t >= 2 * stoppedAt && t < 2 * (restartedAt + 4)) continue;
            EXPECT_TRUE(times.count(t)) << "no row at " << t;
        }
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
// step with another or with the scanners, and each period drifts a little. Streams stop and
// start again on new phases, fall silent, have frames delivered twice, and stamp their
// readings with jitter, as real devices do. Whatever happens:
// - every row is on the grid and every cell holds a reading whose device time, counted from
//   its scanner's first reading, lies within half an interval of the row's log time;
// - no reading is written twice;
// - every log time for which each scanner has exactly one reading, and that one nearer than
//   half an interval, has its row (so a restart costs only the rows of its pause);
// - where every reading is sampled on its scanner's first grid, the rows are exactly those
//   every scanner sampled, each pairing the readings of one instant.
struct Stream {
    // A stop, and a start after `pause` on a new phase: the first reading after it comes the
    // pause plus up to an interval after the last one before it. The device clock runs on.
    struct Restart {
        std::chrono::milliseconds at;  // after the scanner's first reading
        std::chrono::milliseconds pause;
    };
    enum class Jitter {
        none,
        twoHalfLate,    // two readings in fifty stamped half an interval late, then on time again
        plusMinusOne,   // every stamp 1 ms early, on time or late at random
        zeroOrOneLate,  // every stamp on time or 1 ms late at random
        firstHalfLate,  // the first reading stamped half an interval late, the rest on time
    };
    std::vector<Restart> restarts;
    // Readings lost on the same phase (a cable that drops frames).
    std::chrono::milliseconds silentFrom{0};
    std::chrono::milliseconds silentFor{0};
    Jitter jitter = Jitter::none;
    bool firstFrameTwice = false;  // the frame holding the first reading after a restart arrives twice
    std::optional<std::chrono::milliseconds> frameTwiceAt;  // the frame holding the reading sampled then, too
    std::vector<std::chrono::milliseconds> lostReadings;  // the readings sampled at these times are lost
    // The share of frames lost at random (bad CRCs on a noisy line). A frame holds a
    // hundredth of a second of readings, 1 to 14, as the devices send them.
    double framesLost = 0;
    // The device clock steps while the stream goes on: from the reading sampled at `at` on,
    // stamps lie `by` further on (back where negative); without `by` the clock starts again
    // from 0 there.
    struct ClockStep {
        std::chrono::milliseconds at;
        std::optional<std::chrono::milliseconds> by;
    };
    std::vector<ClockStep> clockSteps;
    // Nothing is delivered for this long from `heldFrom` on (a stalled USB buffer, or the
    // application stalled): then all of it at once.
    std::chrono::milliseconds heldFrom{0};
    std::chrono::milliseconds heldFor{0};
    // Delivered only once every this long, all that was sampled by then at once.
    std::chrono::milliseconds burstsEvery{0};
    // For this long from `lagFrom` on, each delivery holds only what was sampled `lag` before
    // it: a backlog kept up with but never caught up on.
    std::chrono::milliseconds lagFrom{0};
    std::chrono::milliseconds lagFor{0};
    std::chrono::milliseconds lag{0};
    // How much faster than the wall clock the device clock runs (slower where negative), in
    // parts per million: it samples on its own clock, so its readings reach the log that
    // much sooner or later.
    double ppmFast = 0;
    // How long the device clock had run at the log's first reading, beyond a few seconds.
    std::chrono::milliseconds uptime{0};
};

struct Scenario {
    std::string name;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds runFor;
    std::vector<Stream> streams;
    bool onFirstGrid = false;  // every reading sampled on its scanner's first grid
    // Stamps that jitter place a clock step's first reading, and so where it is said to have
    // stepped, up to this far from its sample.
    std::chrono::milliseconds stepPlacedWithin{0};
};

struct Sample {
    long long sampledAt;  // ms after the scanner's first reading
    std::uint32_t stamp;
    bool firstAfterRestart = false;
    // Its device time after the first reading, had the clock not stepped.
    long long device = 0;
    long long frame = 0;      // the frame that carries it
    long long frameSent = 0;  // sampledAt of the frame's last reading: the frame goes then
};

std::vector<Sample> sampleStream(const Stream& stream, const Scenario& c, std::uint32_t base, std::mt19937& random)
{
    const long long interval = c.interval.count();
    std::uniform_int_distribution<long long> newPhase(std::min(1LL, interval - 1), std::max(0LL, interval - 1));
    std::uniform_int_distribution<int> plusMinusOne(-1, 1), zeroOrOne(0, 1);
    std::bernoulli_distribution frameLost(stream.framesLost);
    const long long perFrame = std::clamp(1000 / interval / 100, 1LL, 14LL);
    long long produced = 0;
    bool lostFrame = false;
    std::vector<Sample> out;
    std::size_t nextRestart = 0;
    bool restarted = false;
    for (long long t = 0; t < c.runFor.count();) {
        if (nextRestart < stream.restarts.size() && t > stream.restarts[nextRestart].at.count() && !out.empty()) {
            const Stream::Restart& r = stream.restarts[nextRestart++];
            t = out.back().sampledAt + r.pause.count() + newPhase(random);
            restarted = true;
            continue;
        }
        // The first frame is never lost: it is the one the log begins with.
        if (produced % perFrame == 0) lostFrame = produced > 0 && stream.framesLost > 0 && frameLost(random);
        ++produced;
        const bool silent = lostFrame ||
                            (t >= stream.silentFrom.count() && t < (stream.silentFrom + stream.silentFor).count()) ||
                            std::find(stream.lostReadings.begin(), stream.lostReadings.end(),
                                      std::chrono::milliseconds(t)) != stream.lostReadings.end();
        if (!silent) {
            long long late = 0;
            switch (stream.jitter) {
            case Stream::Jitter::none: break;
            case Stream::Jitter::twoHalfLate:
                late = out.size() % 50 == 5 || out.size() % 50 == 6 ? interval / 2 : 0;
                break;
            case Stream::Jitter::plusMinusOne: late = plusMinusOne(random); break;
            case Stream::Jitter::zeroOrOneLate: late = zeroOrOne(random); break;
            case Stream::Jitter::firstHalfLate: late = out.empty() ? interval / 2 : 0; break;
            }
            std::uint32_t stamp = static_cast<std::uint32_t>(base + t + late);
            for (const Stream::ClockStep& step : stream.clockSteps) {
                if (t < step.at.count()) continue;
                stamp = step.by ? static_cast<std::uint32_t>(stamp + step.by->count())
                                : static_cast<std::uint32_t>(t - step.at.count() + late);
            }
            out.push_back({t, stamp, restarted, t + late, (produced - 1) / perFrame});
            restarted = false;
        }
        t += interval;
    }
    for (std::size_t i = out.size(); i-- > 0;)
        out[i].frameSent =
            i + 1 < out.size() && out[i + 1].frame == out[i].frame ? out[i + 1].frameSent : out[i].sampledAt;
    return out;
}

struct LogCheck {
    std::vector<std::string> faults;
    std::size_t rows = 0;
    // Where every stream samples on its first grid: the cells written, and those holding a
    // reading sampled at another instant than their row's log time.
    std::size_t cells = 0;
    std::size_t otherInstant = 0;
    std::size_t lost = 0;  // rows the readings allowed for that the log does not have
    bool noDataStop = false;
    std::vector<CSVLogAligner::ClockStep> clockSteps;  // as the aligner noted them
};

// A row's log time and which reading of each scanner it holds (the P1 tag), read without
// taking every cell apart: these logs run to many thousand rows.
struct TaggedRow {
    long long logTime = 0;
    std::vector<std::size_t> tags;
};

TaggedRow readTags(std::string_view text, std::size_t scanners)
{
    TaggedRow row;
    const char* at = text.data();
    const char* const end = at + text.size();
    std::from_chars(at, end, row.logTime);
    for (std::size_t field = 0; at != end; ++at) {
        if (*at != ',') continue;
        ++field;
        if ((field - 1) % pressureChannelCount != 0) continue;  // P1 of a scanner
        std::size_t tag = 0;
        std::from_chars(at + 1, end, tag);
        row.tags.push_back(tag);
        if (row.tags.size() == scanners) break;
    }
    return row;
}

// Draws a delivery of the scenario from `random` and, when `logged`, runs it through a log
// and checks what the log made of it.
LogCheck runScenario(const Scenario& c, std::mt19937& random, bool logged)
{
    constexpr long long round = 20'000;  // microseconds, the pipeline's and the writer's period
    const long long interval = c.interval.count();
    std::uniform_int_distribution<long long> roundPhase(0, round - 1), readingPhase(0, 999);
    std::uniform_int_distribution<long long> drift(-5, 5);  // microseconds per round

    struct Source {
        long long firstReadingAt;  // microseconds; when reading 0 is sampled
        long long nextRound;
        long long period;
        std::vector<Sample> samples;
        long long nextBurst = 0;
        std::size_t next = 0;  // first sample not yet handed over
    };
    std::vector<Source> sources;
    std::vector<CSVLogAligner::Scanner> scanners;
    for (std::size_t s = 0; s < c.streams.size(); ++s) {
        const auto base = static_cast<std::uint32_t>(5000 + 7919 * s + c.streams[s].uptime.count());
        Source source{readingPhase(random) * interval, roundPhase(random), round + drift(random), {}};
        if (c.streams[s].burstsEvery > 0ms)
            source.nextBurst =
                std::uniform_int_distribution<long long>(0, c.streams[s].burstsEvery.count() * 1000)(random);
        source.samples = sampleStream(c.streams[s], c, base, random);
        sources.push_back(std::move(source));
        scanners.push_back({static_cast<int>(s), false});
    }
    long long nextPass = roundPhase(random);
    const long long passPeriod = round + drift(random);
    if (!logged) return {};

    const MonotonicClock::time_point start{1h};
    CSVLogAligner aligner;
    aligner.begin(scanners, c.interval, 10s, ',', start);
    std::vector<TaggedRow> rows;
    const auto takeRows = [&](long long now, bool recording) {
        for (;;) {
            std::string text;
            const CSVLogAligner::Step step = aligner.pass(start + std::chrono::microseconds(now), recording, text);
            if (step.action == CSVLogAligner::Action::again) continue;
            if (step.action != CSVLogAligner::Action::writeRow) return step.action;
            rows.push_back(readTags(text, sources.size()));
        }
    };
    const auto delivered = [&] {
        return std::all_of(sources.begin(), sources.end(), [&](const Source& s) { return s.next == s.samples.size(); });
    };
    while (!delivered()) {
        auto source = std::min_element(sources.begin(), sources.end(),
                                       [](const Source& a, const Source& b) { return a.nextRound < b.nextRound; });
        const auto slot = static_cast<std::size_t>(source - sources.begin());
        if (nextPass < source->nextRound) {
            if (takeRows(nextPass, true) == CSVLogAligner::Action::end) break;
            nextPass += passPeriod;
            continue;
        }
        const Stream& stream = c.streams[slot];
        const long long sinceFirst = source->nextRound - source->firstReadingAt;
        const auto within = [&](std::chrono::milliseconds from, std::chrono::milliseconds length) {
            return sinceFirst >= from.count() * 1000 && sinceFirst < (from + length).count() * 1000;
        };
        bool held = within(stream.heldFrom, stream.heldFor);
        if (stream.burstsEvery > 0ms && !held) {
            held = source->nextRound < source->nextBurst;
            if (!held) source->nextBurst = source->nextRound + stream.burstsEvery.count() * 1000;
        }
        const long long upTo =
            source->nextRound - (within(stream.lagFrom, stream.lagFor) ? stream.lag.count() * 1000 : 0);
        const auto sampledOnWallClock = [&](const Sample& sample) {
            return source->firstReadingAt +
                   static_cast<long long>(static_cast<double>(sample.sampledAt) * 1000 / (1 + stream.ppmFast * 1e-6));
        };
        // One call a frame, as the pipeline hands them over; all of a delivery arrive together.
        const MonotonicClock::time_point arrived = start + std::chrono::microseconds(source->nextRound);
        std::vector<PressureReading> frame;
        bool twice = false;
        const auto handOver = [&] {
            if (frame.empty()) return;
            aligner.enqueue(static_cast<int>(slot), frame, {}, arrived);
            if (twice) aligner.enqueue(static_cast<int>(slot), frame, {}, arrived);
            frame.clear();
            twice = false;
        };
        for (; !held && source->next < source->samples.size() &&
               sampledOnWallClock(source->samples[source->next]) <= upTo &&
               sampledOnWallClock({source->samples[source->next].frameSent, 0}) <= upTo;
             ++source->next) {
            const Sample& sample = source->samples[source->next];
            if (source->next > 0 && sample.frame != source->samples[source->next - 1].frame) handOver();
            PressureReading r;
            r.timestampMs = sample.stamp;
            r.pressures[0] = static_cast<float>(source->next);  // the tag: which reading it is
            frame.push_back(r);
            twice = twice || (sample.firstAfterRestart && stream.firstFrameTwice) ||
                    std::chrono::milliseconds(sample.sampledAt) == stream.frameTwiceAt;
        }
        handOver();
        source->nextRound += source->period;
    }
    takeRows(nextPass, true);
    takeRows(nextPass, false);  // the stop: every row the queues can still complete

    LogCheck check;
    check.rows = rows.size();
    check.noDataStop = aligner.noDataStopRaised();
    check.clockSteps = aligner.takeClockSteps();
    const auto fault = [&](const std::string& text) {
        if (check.faults.size() < 5) check.faults.push_back(text);
    };
    std::vector<std::vector<bool>> used;
    for (const Source& source : sources)
        used.emplace_back(source.samples.size(), false);
    const bool sampledOnFirstGrid =
        std::all_of(c.streams.begin(), c.streams.end(), [](const Stream& s) { return s.restarts.empty(); });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const long long t = rows[i].logTime;
        if (t % interval != 0) fault("row off the grid at " + std::to_string(t));
        if (i > 0 && t <= rows[i - 1].logTime) fault("row at " + std::to_string(t) + " out of order");
        for (std::size_t s = 0; s < sources.size(); ++s) {
            const std::size_t n = rows[i].tags.at(s);
            const Sample& sample = sources[s].samples.at(n);
            const long long device = sample.device - sources[s].samples.front().device;
            if (2 * std::abs(device - t) > interval)
                fault("row " + std::to_string(t) + ": scanner " + std::to_string(s) + "'s reading of device time " +
                      std::to_string(device));
            if (sampledOnFirstGrid) {
                ++check.cells;
                if (sample.sampledAt != t) {
                    ++check.otherInstant;
                    if (c.onFirstGrid)
                        fault("row " + std::to_string(t) + ": scanner " + std::to_string(s) + "'s reading sampled at " +
                              std::to_string(sample.sampledAt));
                }
            }
            if (used[s][n])
                fault("scanner " + std::to_string(s) + "'s reading " + std::to_string(n) + " written twice");
            used[s][n] = true;
        }
    }

    // The rows the readings allow for without doubt, by grid step: every scanner has exactly
    // one reading within half an interval of it, and that one nearer.
    const auto steps = static_cast<std::size_t>((c.runFor.count() + 2 * interval) / interval);
    std::vector<bool> required(steps, true);
    for (const Source& source : sources) {
        std::vector<int> near(steps, 0);
        std::vector<bool> nearer(steps, false);
        for (const Sample& sample : source.samples) {
            const long long device = sample.device - source.samples.front().device;
            for (long long t = device / interval * interval; t <= device + interval; t += interval) {
                const long long off = 2 * std::abs(device - t);
                const auto step = static_cast<std::size_t>(t / interval);
                if (off > interval || step >= steps) continue;
                ++near[step];
                nearer[step] = off < interval;
            }
        }
        for (std::size_t step = 0; step < steps; ++step)
            required[step] = required[step] && near[step] == 1 && nearer[step];
    }
    if (c.onFirstGrid) {
        // Sampled on the grid: exactly the instants every scanner sampled.
        std::fill(required.begin(), required.end(), true);
        for (const Source& source : sources) {
            std::vector<bool> sampled(steps, false);
            for (const Sample& sample : source.samples)
                sampled.at(static_cast<std::size_t>(sample.sampledAt / interval)) = true;
            for (std::size_t step = 0; step < steps; ++step)
                required[step] = required[step] && sampled[step];
        }
    }
    std::vector<bool> written(steps, false);
    for (const TaggedRow& r : rows)
        if (r.logTime >= 0 && r.logTime % interval == 0 && static_cast<std::size_t>(r.logTime / interval) < steps)
            written[static_cast<std::size_t>(r.logTime / interval)] = true;
    for (std::size_t step = 0; step < steps; ++step) {
        if (!required[step] || written[step]) continue;
        if (check.lost == 0) fault("no row at " + std::to_string(static_cast<long long>(step) * interval));
        ++check.lost;
    }
    if (c.onFirstGrid && written != required) fault("rows beyond those every scanner sampled");
    return check;
}

// The steps a scenario's clocks take while their streams go on, as the aligner is to note
// them: each at the log time of the first reading after it, by exactly its size.
std::vector<CSVLogAligner::ClockStep> expectedClockSteps(const Scenario& c)
{
    using Kind = CSVLogAligner::ClockStep::Kind;
    std::vector<CSVLogAligner::ClockStep> out;
    for (std::size_t s = 0; s < c.streams.size(); ++s) {
        // How far the stamps lie from the first reading's, beyond the time sampled since.
        auto offset = std::chrono::milliseconds(5000 + 7919 * static_cast<long long>(s)) + c.streams[s].uptime;
        for (const Stream::ClockStep& step : c.streams[s].clockSteps) {
            CSVLogAligner::ClockStep noted;
            noted.slotID = static_cast<int>(s);
            const long long interval = c.interval.count();
            noted.logTime = std::chrono::milliseconds((step.at.count() + interval - 1) / interval * interval);
            if (!step.by) {
                noted.kind = Kind::restarted;
                // Back from where the clock was to 0, and on by one interval.
                noted.by = offset + noted.logTime;
                offset = -noted.logTime;
            } else {
                offset += *step.by;
                noted.kind = *step.by > 0ms ? Kind::jumpedAhead : Kind::wentBack;
                noted.by = *step.by > 0ms ? *step.by : -*step.by;
            }
            out.push_back(noted);
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.logTime < b.logTime; });
    return out;
}

// Under a sanitizer, which makes this code many times slower, each scenario is logged on every
// fifth of its delivery phases: the sanitizer looks for faults of memory and undefined
// behaviour along the paths a scenario takes, and the normal build checks every phase. Every
// phase is still drawn, so the phases logged are the ones the normal build logs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int phasesLoggedEvery = 5;
#else
constexpr int phasesLoggedEvery = 1;
#endif

void expectEveryRowPairsOneInstant(const std::vector<Scenario>& cases, std::mt19937& random, int phases = 40)
{
    for (const Scenario& c : cases) {
        int whole = 0, logged = 0;
        std::size_t cells = 0, otherInstant = 0;
        for (int phase = 0; phase < phases; ++phase) {
            SCOPED_TRACE(c.name + ", phases " + std::to_string(phase));
            const bool logs = phase % phasesLoggedEvery == 0;
            const LogCheck check = runScenario(c, random, logs);
            if (!logs) continue;
            ++logged;
            cells += check.cells;
            otherInstant += check.otherInstant;
            EXPECT_FALSE(check.noDataStop);
            for (const std::string& f : check.faults)
                ADD_FAILURE() << f;
            if (check.faults.empty() && !check.noDataStop) ++whole;
            if (check.lost > 0)
                ADD_FAILURE() << check.lost << " rows lost beyond the gaps; " << check.rows << " written";
            std::vector<CSVLogAligner::ClockStep> expected = expectedClockSteps(c);
            for (std::size_t i = 0; i < expected.size() && i < check.clockSteps.size(); ++i)
                if (std::chrono::abs(check.clockSteps[i].logTime - expected[i].logTime) <= c.stepPlacedWithin)
                    expected[i].logTime = check.clockSteps[i].logTime;
            EXPECT_EQ(check.clockSteps, expected);
        }
        EXPECT_EQ(whole, logged) << c.name;
        if (c.onFirstGrid) {
            EXPECT_EQ(otherInstant, 0u) << c.name << ": cells of another instant among " << cells;
        }
    }
}

std::vector<Stream> streams(std::size_t count, const Stream& first = {}, const Stream& second = {})
{
    std::vector<Stream> out(count);
    if (count > 0) out[0] = first;
    if (count > 1) out[1] = second;
    return out;
}

std::string hz(std::chrono::milliseconds interval)
{
    return std::to_string(1000 / interval.count()) + " Hz";
}

TEST(CSVLogAligner, ASilentScannerCostsExactlyItsSilenceWhateverThePhasesOfDelivery)
{
    const auto silent = [](std::chrono::milliseconds from, std::chrono::milliseconds length) {
        Stream s;
        s.silentFrom = from;
        s.silentFor = length;
        return s;
    };
    std::vector<Scenario> cases = {
        {"100 Hz, one of three silent for 600 ms", 10ms, 4s, streams(3, {}, silent(2s, 600ms)), true},
        {"100 Hz, one of three silent for 2 s", 10ms, 6s, streams(3, {}, silent(2s, 2s)), true},
        {"1 kHz, one of eight reconnecting for 1 s", 1ms, 4s, streams(8, {}, silent(1500ms, 1s)), true},
        {"100 Hz, one of three losing 20 ms", 10ms, 3s, streams(3, {}, silent(2s, 20ms)), true},
    };
    std::mt19937 random(20261215);
    expectEveryRowPairsOneInstant(cases, random);
}

// A stream stopped and started again comes back on a new phase, off the grid of its first
// reading; others may be paused, restarting or silent meanwhile. The log loses the rows of
// the pauses and nothing else, and never slips a scanner by a sample.
TEST(CSVLogAligner, RestartedStreamsCostOnlyTheirPauses)
{
    using R = Stream::Restart;
    const auto restarting = [](std::vector<R> restarts, bool firstFrameTwice = false) {
        Stream s;
        s.restarts = std::move(restarts);
        s.firstFrameTwice = firstFrameTwice;
        return s;
    };
    std::vector<Scenario> cases;
    for (const auto interval : {10ms, 4ms, 2ms})
        for (const auto pause : {200ms, 1000ms, 3000ms})
            cases.push_back({hz(interval) + ", one of three restarted after " + std::to_string(pause.count()) + " ms",
                             interval, 1500ms + pause + 1500ms, streams(3, restarting({{1500ms, pause}}))});
    for (const auto spread : {5ms, 50ms, 300ms, 500ms})
        for (const auto interval : {10ms, 2ms})
            cases.push_back({hz(interval) + ", two of three restarted " + std::to_string(spread.count()) + " ms apart",
                             interval, 5s,
                             streams(3, restarting({{1500ms, 1s}}), restarting({{1500ms + spread, 1s}}))});
    Stream silentAWhile;
    silentAWhile.silentFrom = 1500ms;
    silentAWhile.silentFor = 1s;
    cases.push_back({"100 Hz, a restart during another scanner's silence", 10ms, 5s,
                     streams(3, silentAWhile, restarting({{1800ms, 300ms}}))});
    cases.push_back({"100 Hz, a restart whose first frame arrives twice", 10ms, 5s,
                     streams(3, restarting({{1500ms, 700ms}}, true), restarting({{1600ms, 700ms}}, true))});
    for (const auto interval : {10ms, 100ms})
        cases.push_back({hz(interval) + ", four restarts in a row", interval, 6s,
                         streams(2, restarting({{1s, 300ms}, {2s, 300ms}, {3s, 300ms}, {4s, 300ms}}))});
    for (const auto interval : {100ms, 20ms, 10ms})
        cases.push_back({hz(interval) + ", a single scanner restarted twice", interval, 6s,
                         streams(1, restarting({{1500ms, 700ms}, {3500ms, 0ms}}))});
    for (const auto interval : {100ms, 10ms})
        cases.push_back({hz(interval) + ", pauses shorter than an interval", interval, 5s,
                         streams(3, restarting({{1s, 0ms}, {2s, 0ms}, {3s, 0ms}, {4s, 0ms}}))});
    std::mt19937 random(20261216);
    expectEveryRowPairsOneInstant(cases, random);
}

// Stamps that jitter by up to half an interval cost at most the readings that land on one log
// time, never the pairing; where the jitter leaves each reading nearest its own instant, the
// log is whole and every row pairs one instant, also when frames are lost, which leaves a
// halfway reading without the one before it to show which sample it is.
TEST(CSVLogAligner, JitteredStampsNeverSlipAScanner)
{
    using J = Stream::Jitter;
    const auto jittered = [](J jitter) {
        Stream s;
        s.jitter = jitter;
        return s;
    };
    // Every later reading then lies halfway between two log times, on the same side.
    Stream lateFirst = jittered(J::firstHalfLate);
    lateFirst.silentFrom = 1s;
    lateFirst.silentFor = 30ms;
    // One halfway reading to go by before the loss.
    Stream lateFirstThirdLost = jittered(J::firstHalfLate);
    lateFirstThirdLost.silentFrom = 20ms;
    lateFirstThirdLost.silentFor = 10ms;
    // Each reading after a loss looks stamped late against the one before it; the lean of
    // the readings before keeps the side through two of them (with one reading a frame, as
    // at 100 Hz, one frame lost in a hundred does this now and then).
    Stream lateFirstEveryOtherLost = jittered(J::firstHalfLate);
    lateFirstEveryOtherLost.lostReadings = {1000ms, 1020ms};
    Stream restartedWithJitter = jittered(J::plusMinusOne);
    restartedWithJitter.restarts = {{1500ms, 500ms}};
    const auto losing = [&](J jitter, double share) {
        Stream s = jittered(jitter);
        s.framesLost = share;
        return s;
    };
    const std::vector<Scenario> cases = {
        {"500 Hz, two readings half an interval late, then on time", 2ms, 4s, streams(2, {}, jittered(J::twoHalfLate)),
         true},
        {"100 Hz, two readings half an interval late, then on time", 10ms, 4s,
         streams(3, jittered(J::twoHalfLate), jittered(J::twoHalfLate)), true},
        {"500 Hz, the first reading stamped half an interval late, then 30 ms lost", 2ms, 4s, streams(3, {}, lateFirst),
         true},
        {"100 Hz, the first reading stamped half an interval late, then 30 ms lost", 10ms, 4s,
         streams(2, lateFirst, {}), true},
        {"100 Hz, the first reading stamped half an interval late, the third lost", 10ms, 2s,
         streams(2, lateFirstThirdLost, {}), true},
        {"100 Hz, the first reading stamped half an interval late, then every other one lost twice", 10ms, 3s,
         streams(2, lateFirstEveryOtherLost, {}), true},
        {"250 Hz, stamps within 1 ms", 4ms, 4s, streams(3, jittered(J::plusMinusOne), jittered(J::plusMinusOne)), true},
        {"500 Hz, stamps on time or 1 ms late", 2ms, 4s,
         streams(3, jittered(J::zeroOrOneLate), jittered(J::zeroOrOneLate)), true},
        {"500 Hz, stamps within 1 ms", 2ms, 4s, streams(3, jittered(J::plusMinusOne), jittered(J::plusMinusOne))},
        {"1 kHz, stamps on time or 1 ms late", 1ms, 3s,
         streams(3, jittered(J::zeroOrOneLate), jittered(J::zeroOrOneLate))},
        {"250 Hz, stamps within 1 ms and a restart", 4ms, 4s,
         streams(3, jittered(J::plusMinusOne), restartedWithJitter)},
        {"500 Hz, stamps on time or 1 ms late, 1 % of frames lost", 2ms, 10s,
         streams(3, losing(J::zeroOrOneLate, 0.01), losing(J::zeroOrOneLate, 0.01)), true},
        {"500 Hz, stamps on time or 1 ms late, 0.1 % of frames lost", 2ms, 10s,
         streams(3, losing(J::zeroOrOneLate, 0.001), losing(J::zeroOrOneLate, 0.001)), true},
        {"250 Hz, stamps within 1 ms, 1 % of frames lost", 4ms, 10s,
         streams(3, losing(J::plusMinusOne, 0.01), losing(J::plusMinusOne, 0.01)), true},
        {"500 Hz, stamps within 1 ms, 1 % of frames lost", 2ms, 10s,
         streams(3, losing(J::plusMinusOne, 0.01), losing(J::plusMinusOne, 0.01))},
    };
    std::mt19937 random(20261217);
    expectEveryRowPairsOneInstant(cases, random);
}

// A device clock that steps while its stream goes on (ahead or back, by more than the wall
// clock can explain, or from 0 again) is taken in again from the first reading after the
// step: every row still pairs the readings of one instant, no reading is lost, nothing ends
// the log, and the step is noted once, for what it was. Readings held up by a stalled buffer
// and then delivered at once step ahead by less than the wall clock: no step.
TEST(CSVLogAligner, AClockThatStepsIsTakenInAgainWithoutParting)
{
    using std::chrono::milliseconds;
    const auto stepping = [](std::vector<Stream::ClockStep> steps) {
        Stream s;
        s.clockSteps = std::move(steps);
        return s;
    };
    const auto name = [](std::optional<milliseconds> by) {
        if (!by) return std::string("restarted from 0");
        return std::string(*by > 0ms ? "+" : "") + std::to_string(by->count()) + " ms";
    };
    std::vector<Scenario> cases;
    for (const std::size_t scanners : {std::size_t{3}, std::size_t{8}})
        for (const std::optional<milliseconds> by :
             {std::optional<milliseconds>(1500ms), std::optional<milliseconds>(-1500ms),
              std::optional<milliseconds>(3000ms), std::optional<milliseconds>(-3000ms),
              std::optional<milliseconds>(30000ms), std::optional<milliseconds>()})
            cases.push_back({"100 Hz, S2 of " + std::to_string(scanners) + " stepping " + name(by), 10ms, 5s,
                             streams(scanners, {}, stepping({{2s, by}})), true});
    cases.push_back({"1 kHz, S2 of 8 stepping +3000 ms", 1ms, 4s, streams(8, {}, stepping({{2s, 3000ms}})), true});
    cases.push_back({"1 kHz, S2 of 8 restarted from 0", 1ms, 4s, streams(8, {}, stepping({{2s, std::nullopt}})),
                     true});
    // Past 2^31 ms the difference to a stamp near 0 reads as a step ahead in 32 bits.
    Stream longUpRestarted = stepping({{2s, std::nullopt}});
    longUpRestarted.uptime = 25 * 24h;
    cases.push_back(
        {"100 Hz, S2 of 3 restarted from 0 after 25 days", 10ms, 5s, streams(3, {}, longUpRestarted), true});
    cases.push_back({"100 Hz, S1 and S2 of 3 stepping each way, S2 twice", 10ms, 6s,
                     streams(3, stepping({{1500ms, -3000ms}}), stepping({{2s, 1500ms}, {4s, std::nullopt}})), true});
    Stream held;
    held.heldFrom = 2s;
    held.heldFor = 2s;
    Stream heldAndStepping = stepping({{3s, 3000ms}});
    heldAndStepping.heldFrom = 2s;
    heldAndStepping.heldFor = 1500ms;
    cases.push_back({"100 Hz, S2 of 3 held 2 s and then delivered at once", 10ms, 6s, streams(3, {}, held), true});
    cases.push_back({"1 kHz, S2 of 8 held 2 s and then delivered at once", 1ms, 5s, streams(8, {}, held), true});
    cases.push_back({"100 Hz, S2 of 3 stepping +3000 ms while held", 10ms, 6s, streams(3, {}, heldAndStepping),
                     true});
    // The buffer overflows while held: its newest readings are lost, and the next delivery
    // holds fresh ones, only a round after the old ones came.
    Stream heldThenLost = held;
    heldThenLost.silentFrom = 2500ms;
    heldThenLost.silentFor = 1500ms;
    Stream heldLongerThenLost;
    heldLongerThenLost.heldFrom = 1s;
    heldLongerThenLost.heldFor = 3s;
    heldLongerThenLost.silentFrom = 1200ms;
    heldLongerThenLost.silentFor = 2800ms;
    cases.push_back(
        {"100 Hz, S2 of 3 held 2 s, the last 1.5 s of it lost", 10ms, 6s, streams(3, {}, heldThenLost), true});
    cases.push_back(
        {"1 kHz, S2 of 8 held 2 s, the last 1.5 s of it lost", 1ms, 5s, streams(8, {}, heldThenLost), true});
    cases.push_back(
        {"100 Hz, S1 of 3 held 3 s, the last 2.8 s of it lost", 10ms, 6s, streams(3, heldLongerThenLost, {}), true});
    std::mt19937 random(20261218);
    expectEveryRowPairsOneInstant(cases, random, 20);

    // Clocks 200 ppm off for most of an hour: how soon readings arrive moves by over half a
    // second, which is no step, and a step at the end is still seen for its size.
    Stream fast;
    fast.ppmFast = 200;
    Stream slowThenStepping = stepping({{2990s, 1500ms}});
    slowThenStepping.ppmFast = -200;
    expectEveryRowPairsOneInstant({{"10 Hz, S1 200 ppm fast, S2 200 ppm slow stepping +1500 ms at the end", 100ms,
                                    3000s, streams(3, fast, slowThenStepping), true}},
                                  random, 3);
}

// Only readings that arrived fresh tell a clock that stepped. A log that begins behind a
// backlog (the application stalled as it started, or a backlog dropped by a reconnect), with
// readings lost, has only late arrivals to go by: the fresh ones after the loss come sooner,
// and yet no clock stepped, so every row still pairs one instant and nothing is said. A true
// step is taken in at its true size and place however its frames come: held up to a second
// around it, or in bursts of up to a second and a half. Delivered a frame at a time, as the
// pipeline does, for three and eight scanners.
TEST(CSVLogAligner, OnlyFreshArrivalsTellAClockThatStepped)
{
    using std::chrono::milliseconds;
    // Every stream stalled from the log's start for `length`, its port keeping the first
    // `keeps` of it, and S2 (when given) keeping `secondKeeps` instead.
    const auto stalledAtStart = [](std::size_t count, milliseconds length, milliseconds keeps,
                                   std::optional<milliseconds> secondKeeps = {}) {
        std::vector<Stream> out(count);
        for (std::size_t s = 0; s < count; ++s) {
            out[s].heldFor = length;
            out[s].silentFrom = s == 1 && secondKeeps ? *secondKeeps : keeps;
            out[s].silentFor = length - out[s].silentFrom;
        }
        return out;
    };
    const auto withStep = [](std::vector<Stream> streams, milliseconds at, std::optional<milliseconds> by) {
        streams[1].clockSteps = {{at, by}};
        return streams;
    };
    // S2's deliveries run `backlog` behind for half a second; a reconnect then drops the
    // backlog, and what follows arrives fresh.
    const auto droppedBacklog = [](milliseconds backlog) {
        Stream s;
        s.lagFor = backlog + 500ms;
        s.lag = backlog;
        s.silentFrom = 500ms;
        s.silentFor = backlog;
        return s;
    };
    const auto heldAround = [](milliseconds at, milliseconds held) {
        Stream s;
        s.heldFrom = at - 100ms;
        s.heldFor = held;
        return s;
    };
    const auto inBursts = [](milliseconds every) {
        Stream s;
        s.burstsEvery = every;
        return s;
    };
    const auto name = [](std::optional<milliseconds> by) {
        if (!by) return std::string("restarting from 0");
        return std::string("stepping ") + (*by > 0ms ? "+" : "") + std::to_string(by->count()) + " ms";
    };
    std::vector<Scenario> cases;
    for (const std::size_t n : {std::size_t{3}, std::size_t{8}}) {
        const std::string of = " of " + std::to_string(n);
        for (const milliseconds stall : {2000ms, 3500ms, 5000ms}) {
            const std::string stalled = "the application stalled " + std::to_string(stall.count()) +
                                        " ms as the log began, the ports keeping 400 ms";
            cases.push_back({"100 Hz, " + std::to_string(n) + " scanners, " + stalled, 10ms, stall + 3s,
                             stalledAtStart(n, stall, 400ms), true});
            cases.push_back({"100 Hz, S2" + of + " stepping +1500 ms after " + stalled, 10ms, stall + 5s,
                             withStep(stalledAtStart(n, stall, 400ms), stall + 2500ms, 1500ms), true});
        }
        const std::string oneLost = "the application stalled 3 s as the log began, S2's port losing 1.5 s of it";
        cases.push_back({"100 Hz, " + std::to_string(n) + " scanners, " + oneLost, 10ms, 6s,
                         stalledAtStart(n, 3s, 3s, 1500ms), true});
        cases.push_back({"100 Hz, S2" + of + " stepping -3000 ms after " + oneLost, 10ms, 8s,
                         withStep(stalledAtStart(n, 3s, 3s, 1500ms), 5500ms, -3000ms), true});
        for (const milliseconds backlog : {1200ms, 1500ms}) {
            const std::string dropped = "a backlog of " + std::to_string(backlog.count()) + " ms dropped";
            cases.push_back(
                {"100 Hz, S2" + of + " with " + dropped, 10ms, 5s, streams(n, {}, droppedBacklog(backlog)), true});
            cases.push_back({"100 Hz, S2" + of + " stepping +1500 ms after " + dropped, 10ms, 7s,
                             withStep(streams(n, {}, droppedBacklog(backlog)), 4500ms, 1500ms), true});
        }
        for (const milliseconds held : {300ms, 500ms, 800ms, 1000ms})
            for (const std::optional<milliseconds> by :
                 {std::optional<milliseconds>(1000ms), std::optional<milliseconds>(-1000ms),
                  std::optional<milliseconds>(1500ms), std::optional<milliseconds>(-1500ms),
                  std::optional<milliseconds>(3000ms), std::optional<milliseconds>(-3000ms)})
                cases.push_back({"100 Hz, S2" + of + " " + name(by) + ", its frames held " +
                                     std::to_string(held.count()) + " ms around the step",
                                 10ms, 5s, withStep(streams(n, {}, heldAround(2500ms, held)), 2500ms, by), true});
        cases.push_back({"100 Hz, S2" + of + " restarting from 0, its frames held 800 ms around it", 10ms, 5s,
                         withStep(streams(n, {}, heldAround(2500ms, 800ms)), 2500ms, std::nullopt), true});
        for (const milliseconds every : {500ms, 1500ms}) {
            const std::string bursts = " in bursts every " + std::to_string(every.count()) + " ms";
            cases.push_back({"100 Hz, S2" + of + bursts, 10ms, 6s, streams(n, {}, inBursts(every)), true});
            for (const std::optional<milliseconds> by :
                 {std::optional<milliseconds>(1200ms), std::optional<milliseconds>(1500ms),
                  std::optional<milliseconds>(-1500ms)})
                cases.push_back({"100 Hz, S2" + of + " " + name(by) + bursts, 10ms, 7s,
                                 withStep(streams(n, {}, inBursts(every)), 3500ms, by), true});
        }
    }
    cases.push_back({"1 kHz, 8 scanners, the application stalled 2000 ms as the log began, the ports keeping 400 ms",
                     1ms, 4s, stalledAtStart(8, 2s, 400ms), true});
    cases.push_back({"1 kHz, S2 of 8 stepping +1500 ms, its frames held 800 ms around the step", 1ms, 4s,
                     withStep(streams(8, {}, heldAround(2500ms, 800ms)), 2500ms, 1500ms), true});
    cases.push_back({"1 kHz, S2 of 8 stepping +1500 ms in bursts every 1500 ms", 1ms, 5s,
                     withStep(streams(8, {}, inBursts(1500ms)), 3500ms, 1500ms), true});
    std::mt19937 random(20261219);
    expectEveryRowPairsOneInstant(cases, random, 20);
}

// Stamps that come up to a millisecond after their samples, at 1 kHz, 500 Hz and 100 Hz: a
// clock step of a second or more is still taken in, by exactly its size, and no scanner slips
// a sample after it; and a frame that holds readings from both sides of a step, handed over
// twice, is taken once.
TEST(CSVLogAligner, AClockStepIsMeasuredFreeOfJitterAndRepeatedFrames)
{
    using std::chrono::milliseconds;
    std::vector<Scenario> cases;
    for (const milliseconds interval : {1ms, 2ms, 10ms})
        for (const milliseconds by : {1000ms, -1000ms, 1500ms, -1500ms}) {
            Stream s;
            s.jitter = Stream::Jitter::zeroOrOneLate;
            s.clockSteps = {{2s, by}};
            Scenario c{
                hz(interval) + ", S2 of 3 stepping " + std::to_string(by.count()) + " ms, stamps on time or 1 ms late",
                interval, 5s, streams(3, {}, s)};
            c.stepPlacedWithin = interval;
            cases.push_back(c);
        }
    for (const milliseconds interval : {1ms, 2ms})
        for (const milliseconds by : {1500ms, -1500ms}) {
            Stream s;
            s.clockSteps = {{2005ms, by}};
            s.frameTwiceAt = 2005ms;
            cases.push_back({hz(interval) + ", S2 of 3 stepping " + std::to_string(by.count()) +
                                 " ms inside a frame that arrives twice",
                             interval, 5s, streams(3, {}, s), true});
        }
    std::mt19937 random(20261220);
    expectEveryRowPairsOneInstant(cases, random, 20);
}

// Readings held while a leap in their device time is judged put the no-data stop off only as
// long as a judging takes, however often their scanner leaps: S2 falls silent after a second,
// while S1 keeps losing 1.2 s of readings after every half second it delivers, or has its
// clock start from 0 again every 1.5 s.
TEST(CSVLogAligner, ALeapingScannerPutsTheNoDataStopOffNoLongerThanAJudging)
{
    struct Case {
        const char* name;
        std::function<std::optional<std::uint32_t>(int pass)> first;  // S1's stamp at this pass
    };
    const Case cases[] = {
        {"losing 1.2 s of every 1.7 s",
         [](int pass) { return pass % 170 < 50 ? std::optional<std::uint32_t>(10 * pass) : std::nullopt; }},
        {"restarting every 1.5 s", [](int pass) { return std::optional<std::uint32_t>(10 * (pass % 150)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({0, 1});
        int pass = 0;
        for (CSVLogAligner::Action last = CSVLogAligner::Action::wait;
             pass < 4000 && last != CSVLogAligner::Action::end; ++pass) {
            if (const std::optional<std::uint32_t> stamp = c.first(pass)) sim.feed(0, *stamp, static_cast<float>(pass));
            if (pass < 100) sim.feed(1, static_cast<std::uint32_t>(10 * pass), static_cast<float>(pass));
            last = sim.drive();
            sim.now += 10ms;
        }
        EXPECT_TRUE(sim.aligner.noDataStopRaised());
        // Ten seconds after the last row, at about one second, and at most a judging more.
        EXPECT_GE(pass, 1000);
        EXPECT_LE(pass, 100 + 1000 + 200 + 2);
    }
}

// How soon readings arrive is remembered for the arrival window, a minute. S2's readings come
// fresh for two seconds, then 1.5 s late for a while (a backlog kept up with), and then a
// reconnect drops the backlog and fresh readings follow. Within the minute the fresh reference
// tells a gap; once the late deliveries alone are remembered, they are how S2 delivers, and
// the fresh readings after the drop look stamped 1.5 s ahead.
TEST(CSVLogAligner, HowSoonReadingsArriveIsRememberedForAMinute)
{
    using std::chrono::milliseconds;
    struct Case {
        milliseconds lateFor;
        bool stepped;
    };
    for (const Case& c : {Case{55s, false}, Case{58s, false}, Case{62s, true}, Case{65s, true}}) {
        SCOPED_TRACE("late for " + std::to_string(c.lateFor.count()) + " ms");
        Sim sim({0, 1});
        constexpr long long lag = 150;  // ticks of 10 ms
        const long long lateFrom = 200, freshAgain = lateFrom + c.lateFor.count() / 10;
        for (long long tick = 0; tick < freshAgain + 300; ++tick) {
            sim.feed(0, static_cast<std::uint32_t>(10 * tick), static_cast<float>(tick));
            // What S2 delivers at this tick: the reading sampled then, or while it runs late the
            // one sampled `lag` ticks before (nothing in the first `lag` ticks of that).
            const bool late = tick >= lateFrom && tick < freshAgain;
            const long long sampled = late ? tick - lag : tick;
            if (!late || sampled >= lateFrom)
                sim.feed(1, static_cast<std::uint32_t>(7000 + 10 * sampled), static_cast<float>(sampled));
            sim.drive();
            sim.now += 10ms;
        }
        const std::vector<CSVLogAligner::ClockStep> steps = sim.aligner.takeClockSteps();
        if (!c.stepped) {
            EXPECT_TRUE(steps.empty());
            for (const Row& row : sim.rows)
                ASSERT_EQ(Sim::tag(row, 0), Sim::tag(row, 1)) << "row " << row.logTime;
            continue;
        }
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].kind, CSVLogAligner::ClockStep::Kind::jumpedAhead);
        EXPECT_EQ(steps[0].by, milliseconds(10 * lag));
        EXPECT_EQ(steps[0].pause, std::nullopt);
    }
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

// A scanner that reboots: its stream stops for 3 s and comes back with its clock from 0.
// The wall clock tells how long it was away, so its readings go on 3 s after its last one;
// the rows of the pause are left out, as for any pause, and nothing ends the log.
TEST(CSVLogAligner, AClockRestartedDuringAPauseGoesOnWhereTheWallClockPutsIt)
{
    Sim sim({0, 6});
    std::uint32_t device = 50'000;
    std::uint32_t restarted = 0;
    for (int pass = 0; pass < 600; ++pass) {
        sim.feed(0, device, static_cast<float>(pass));
        if (pass < 100) sim.feed(6, device, static_cast<float>(pass));
        if (pass >= 400) {
            sim.feed(6, restarted, static_cast<float>(pass));
            restarted += 10;
        }
        device += 10;
        EXPECT_NE(sim.drive(), CSVLogAligner::Action::end);
        sim.now += 10ms;
    }
    // The readings after the leap wait until it is judged: with the stream going on, that is
    // stepJudgedOver after the first of them; a stop judges it at once.
    EXPECT_EQ(sim.logTimes().back(), 990);
    sim.drive(/*recording=*/false);
    std::vector<long long> expected = grid(0, 990);
    for (long long t : grid(4000, 5990))
        expected.push_back(t);
    EXPECT_EQ(sim.logTimes(), expected);
    for (const Row& row : sim.rows)
        EXPECT_EQ(Sim::tag(row, 0), Sim::tag(row, 1)) << "row " << row.logTime;
    EXPECT_FALSE(sim.aligner.noDataStopRaised());
    const std::vector<CSVLogAligner::ClockStep> steps = sim.aligner.takeClockSteps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].slotID, 6);
    EXPECT_EQ(steps[0].kind, CSVLogAligner::ClockStep::Kind::restarted);
    EXPECT_EQ(steps[0].logTime, 4000ms);
    EXPECT_EQ(steps[0].pause, 3010ms);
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

// Each scanner is judged against the others' common reach (the log time all of them have
// reached): where most keep together, every one apart from them is named, behind or ahead,
// however far each lies; with no such majority the two furthest apart are. One that has sent nothing yet counts a step
// before the start.
TEST(CSVLogAligner, JudgesEachScannerAgainstTheOthersCommonReach)
{
    using Kind = CSVLogAligner::Misalignment::Kind;
    struct Case {
        const char* name;
        std::vector<int> sent;  // readings of each slot, every 10 ms from device time 0
        std::optional<Kind> kind;
        std::vector<int> named;
        long long distanceMs = 0;
        std::size_t waiting = 0;  // readings queued that no row can take
        std::vector<int> namedBehind = {};  // ahead: those also apart behind
        long long behindMs = 0;
        std::size_t perDelivery = 1;  // readings a slot delivers at a time
    };
    const std::vector<Case> cases = {
        {"keeping pace", {5, 5, 5}, std::nullopt, {}, 0, 0},
        {"one behind", {8, 5, 8}, Kind::behind, {1}, 30, 6},
        {"one silent", {4, 0, 4}, Kind::behind, {1}, 40, 8},
        {"one ahead", {5, 9, 5}, Kind::ahead, {1}, 40, 4},
        {"one a little ahead of two a little apart", {50, 80, 51}, Kind::ahead, {1}, 300, 31},
        {"two of five behind", {40, 20, 40, 21, 41}, Kind::behind, {1, 3}, 190, 62},
        // The majority keeps together: the two apart from it are named, however far each is.
        {"two of five ahead by different amounts", {40, 43, 40, 45, 40}, Kind::ahead, {1, 3}, 30, 8},
        {"one of five ahead and one behind", {40, 50, 40, 30, 40}, Kind::ahead, {1}, 100, 50, {3}, 100},
        {"two", {5, 8}, Kind::apart, {1, 0}, 30, 3},
        {"three spread evenly", {8, 6, 4}, Kind::apart, {0, 2}, 40, 6},
        // Delivered two at a time: one a delivery behind three that keep together exactly is
        // only waiting for its next, and no more apart than they are.
        {"one of five a delivery behind three together", {40, 40, 40, 38, 60}, Kind::ahead, {4}, 220, 28, {}, 0, 2},
        {"one of five a delivery behind four together", {40, 40, 38, 40, 40}, std::nullopt, {}, 0, 0, {}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> slots;
        for (std::size_t k = 0; k < c.sent.size(); ++k)
            slots.push_back(static_cast<int>(k));
        Sim sim(slots);
        for (std::size_t k = 0; k < c.sent.size(); ++k) {
            std::vector<PressureReading> delivery;
            for (int n = 0; n < c.sent[k]; ++n) {
                delivery.emplace_back().timestampMs = static_cast<std::uint32_t>(10 * n);
                if (delivery.size() < c.perDelivery && n + 1 < c.sent[k]) continue;
                ASSERT_TRUE(sim.aligner.enqueue(static_cast<int>(k), delivery, {}, sim.now));
                delivery.clear();
            }
        }
        sim.drive();
        const std::optional<CSVLogAligner::Misalignment> apart = sim.aligner.misalignment();
        ASSERT_EQ(apart.has_value(), c.kind.has_value());
        if (!apart) continue;
        EXPECT_EQ(apart->kind, *c.kind);
        EXPECT_EQ(apart->slotIDs, c.named);
        EXPECT_EQ(apart->distance, std::chrono::milliseconds(c.distanceMs));
        EXPECT_EQ(apart->behindSlotIDs, c.namedBehind);
        EXPECT_EQ(apart->behindDistance, std::chrono::milliseconds(c.behindMs));
        EXPECT_EQ(apart->rows, static_cast<std::size_t>((c.distanceMs + c.behindMs) / 10));
        EXPECT_EQ(apart->waiting, c.waiting);
    }
}

// Scanners whose clocks do not keep to the others', their readings delivered as the
// application does (pipeline rounds and writer passes of 20 ms on phases of their own that
// drift), until the readings waiting reach a limit, at every phase: the scanners whose clocks
// run slow or fast are the ones named, and for what they did; the healthy ones never are. A
// stream that paused, its clock running on, is no step. With two scanners neither can be
// told from the other: both are named.
TEST(CSVLogAligner, AClockThatDoesNotKeepPaceIsNamedForWhatItDidWhateverThePhasesOfDelivery)
{
    using Kind = CSVLogAligner::Misalignment::Kind;
    using std::chrono::milliseconds;
    struct Clock {
        double speed = 1;                     // device ms per wall ms; readings go out as often as the clock steps
        std::optional<milliseconds> pauseAt;  // the stream stops this long; its clock runs on
        milliseconds pauseFor{0};
    };
    struct Case {
        std::string name;
        milliseconds interval;
        std::vector<Clock> clocks;
        std::size_t limit;  // readings queued
        Kind kind;
        std::vector<int> named;
        // How far the named scanners lie apart from the others once `limit` is reached, in ms
        // per ms of the wall clock until then.
        double expected;
    };
    const Clock healthy;
    const auto speed = [](double s) {
        Clock c;
        c.speed = s;
        return c;
    };
    Clock paused;
    paused.pauseAt = 300ms;
    paused.pauseFor = 1200ms;
    const std::vector<Case> cases = {
        {"1 kHz, S2 at half speed", 1ms, {healthy, speed(0.5), healthy}, 3000, Kind::behind, {1}, 0.5},
        {"100 Hz, S3 2 % slow", 10ms, {healthy, healthy, speed(0.98)}, 200, Kind::behind, {2}, 0.02},
        {"1 kHz, S2 at double speed", 1ms, {healthy, speed(2), healthy}, 3000, Kind::ahead, {1}, 1},
        {"100 Hz, S1 10 % fast", 10ms, {speed(1.1), healthy, healthy}, 300, Kind::ahead, {0}, 0.1},
        {"1 kHz, two scanners, S2 at double speed", 1ms, {healthy, speed(2)}, 3000, Kind::apart, {1, 0}, 1},
        // Two clocks fast by different amounts, the majority keeping time: both are named
        // ahead, at least as far as the nearer one lies.
        {"100 Hz, five scanners, S2 at 1.05 and S4 at 1.10",
         10ms,
         {healthy, speed(1.05), healthy, speed(1.1), healthy},
         600,
         Kind::ahead,
         {1, 3},
         0.05},
        {"1 kHz, five scanners, S1 at 0.9 and S3 at 0.95",
         1ms,
         {speed(0.9), healthy, speed(0.95), healthy, healthy},
         3000,
         Kind::behind,
         {0, 2},
         0.05},
        // Its clock ran on through the pause: a step ahead the wall clock saw as well.
        {"1 kHz, two scanners, S1 at half speed, S2 paused 1.2 s",
         1ms,
         {speed(0.5), paused},
         1500,
         Kind::apart,
         {1, 0},
         0.5},
    };

    constexpr long long round = 20'000;  // microseconds, the pipeline's and the writer's period
    std::mt19937 random(20270114);
    std::uniform_int_distribution<long long> roundPhase(0, round - 1);
    std::uniform_int_distribution<long long> drift(-5, 5);  // microseconds per round
    for (const Case& c : cases) {
        int right = 0, logged = 0;
        for (int phase = 0; phase < 40; ++phase) {
            SCOPED_TRACE(c.name + ", phases " + std::to_string(phase));
            const long long interval = c.interval.count();
            struct Source {
                const Clock* clock;
                std::uint32_t base;
                long long nextRound;
                long long period;
                long long reading = 0;  // the next one to send
            };
            std::vector<Source> sources;
            std::vector<CSVLogAligner::Scanner> scanners;
            for (std::size_t s = 0; s < c.clocks.size(); ++s) {
                sources.push_back({&c.clocks[s], static_cast<std::uint32_t>(5000 + 7919 * s), roundPhase(random),
                                   round + drift(random)});
                scanners.push_back({static_cast<int>(s), false});
            }
            // Reading k of a source: when it is sampled (microseconds after the first) and its
            // stamp; a paused stream sends nothing, though its clock runs on.
            const auto sampledAt = [&](const Source& s, long long k) {
                return static_cast<long long>(static_cast<double>(k * interval * 1000) / s.clock->speed);
            };
            const auto stamp = [&](const Source& s, long long k) -> std::optional<std::uint32_t> {
                const long long at = sampledAt(s, k);
                const Clock& clock = *s.clock;
                if (clock.pauseAt && at >= clock.pauseAt->count() * 1000 &&
                    at < (*clock.pauseAt + clock.pauseFor).count() * 1000)
                    return std::nullopt;
                const long long device = k * interval;
                return static_cast<std::uint32_t>(s.base + device);
            };
            const MonotonicClock::time_point start{1h};
            CSVLogAligner aligner;
            aligner.begin(scanners, c.interval, 1h, ',', start);
            long long nextPass = roundPhase(random);
            const long long passPeriod = round + drift(random);
            if (phase % phasesLoggedEvery != 0) continue;
            ++logged;
            std::string rows;
            long long now = 0;
            while (aligner.queuedReadings() < c.limit && now < 600'000'000) {
                auto source = std::min_element(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
                    return a.nextRound < b.nextRound;
                });
                if (nextPass < source->nextRound) {
                    now = nextPass;
                    for (std::string row;; row.clear()) {
                        const CSVLogAligner::Step step =
                            aligner.pass(start + std::chrono::microseconds(now), true, row);
                        if (step.action != CSVLogAligner::Action::writeRow &&
                            step.action != CSVLogAligner::Action::again)
                            break;
                    }
                    nextPass += passPeriod;
                    continue;
                }
                now = source->nextRound;
                std::vector<PressureReading> batch;
                for (; sampledAt(*source, source->reading) <= now; ++source->reading) {
                    if (const std::optional<std::uint32_t> t = stamp(*source, source->reading)) {
                        PressureReading r;
                        r.timestampMs = *t;
                        batch.push_back(r);
                    }
                }
                if (!batch.empty())
                    aligner.enqueue(static_cast<int>(source - sources.begin()), batch, {},
                                    start + std::chrono::microseconds(now));
                source->nextRound += source->period;
            }
            const std::optional<CSVLogAligner::Misalignment> apart = aligner.misalignment();
            ASSERT_TRUE(apart.has_value());
            const double shown = static_cast<double>(apart->distance.count());
            const double expected = c.expected * static_cast<double>(now) / 1000.0;
            // Delivery rounds on their own phases put each reach up to a round and an interval
            // off what the clocks alone would give.
            const double slack = 2.0 * round / 1000.0 + 2.0 * static_cast<double>(interval);
            EXPECT_EQ(apart->kind, c.kind);
            EXPECT_EQ(apart->slotIDs, c.named);
            EXPECT_NEAR(shown, expected, slack);
            // Up to a pass of rows complete but not yet written, a round of readings each.
            const std::size_t unwritten =
                std::max<std::size_t>(3, c.clocks.size()) * static_cast<std::size_t>(round / 1000 / interval);
            EXPECT_GE(apart->waiting, c.limit - std::min(c.limit, unwritten));
            if (apart->kind == c.kind && apart->slotIDs == c.named && std::abs(shown - expected) <= slack) ++right;
        }
        EXPECT_EQ(right, logged) << c.name;
    }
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
