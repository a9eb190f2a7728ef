// The aligner's cost while the log waits: eight scanners at 1 kHz for ten seconds, their
// readings queued a 20 ms round at a time and a pass after each round, as the writer does.
// In the steady run every round completes its rows; in the other one scanner's clock has
// restarted after the first second, so its readings lie far past every other scanner's and
// no row is written until the no-data stop, while every pass looks for the first log time
// all of them reach. waiting_vs_steady is the waiting run's time over the steady run's, both
// measured in the same process: the passes of a long wait must cost no more than the rows
// they hold back.
#include "acquisition/CSVLogAligner.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr int scanners = 8;
constexpr int roundMs = 20;
constexpr int seconds = 10;

double runLog(bool clockRestarts)
{
    CSVLogAligner aligner;
    std::vector<CSVLogAligner::Scanner> slots;
    for (int s = 0; s < scanners; ++s)
        slots.push_back({s, false});
    const MonotonicClock::time_point start{1h};
    aligner.begin(slots, 1ms, std::chrono::seconds(seconds + 1), ',', start);
    std::vector<PressureReading> frame(roundMs);
    std::string rows;
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < seconds * 1000 / roundMs; ++round) {
        for (int s = 0; s < scanners; ++s) {
            for (int k = 0; k < roundMs; ++k) {
                auto stamp = static_cast<std::uint32_t>(100'000 + round * roundMs + k);
                if (clockRestarts && s == scanners - 1 && round >= 1000 / roundMs) stamp -= 90'000;
                frame[static_cast<std::size_t>(k)].timestampMs = stamp;
            }
            aligner.enqueue(s, frame, {}, start + std::chrono::milliseconds(round * roundMs));
        }
        const MonotonicClock::time_point now = start + std::chrono::milliseconds((round + 1) * roundMs);
        for (;;) {
            const CSVLogAligner::Step step = aligner.pass(now, true, rows);
            if (step.action == CSVLogAligner::Action::wait || step.action == CSVLogAligner::Action::end) break;
            if (rows.size() > (1 << 20)) rows.clear();
        }
    }
    benchmark::DoNotOptimize(rows);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void alignerWhileAScannerIsAhead(benchmark::State& state)
{
    double steady = 0, waiting = 0;
    for (auto _ : state) {
        steady += runLog(false);
        const double w = runLog(true);
        waiting += w;
        state.SetIterationTime(w);
    }
    state.counters["steady_s"] = steady / static_cast<double>(state.iterations());
    state.counters["waiting_s"] = waiting / static_cast<double>(state.iterations());
    state.counters["waiting_vs_steady"] = waiting / steady;
}
BENCHMARK(alignerWhileAScannerIsAhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
