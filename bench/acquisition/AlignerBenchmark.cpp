// The aligner's cost while the log waits: eight scanners at 1 kHz for ten seconds, their
// readings queued a 20 ms round at a time and a pass after each round, as the writer does.
// In the steady run every round completes its rows. In the waiting run one scanner's clock
// steps 0.9 s ahead every second, too little to count as a step of its clock: its readings
// lie past every other scanner's, and each pass looks for the first log time all of them
// reach until the others catch up. In the restarted run that scanner's clock starts again
// from 0 after the first second and is taken in again, so rows go on. waiting_vs_steady and
// restarted_vs_steady are those runs' times over the steady run's, all measured in the same
// process: the passes of a long wait must cost no more than the rows they hold back, and a
// clock taken in again no more than the rows it keeps.
#include "acquisition/CSVLogAligner.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr int scanners = 8;
constexpr int roundMs = 20;
constexpr int seconds = 10;

enum class Run { steady, waiting, restarted };

double runLog(Run run)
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
                const int ms = round * roundMs + k;
                auto stamp = static_cast<std::uint32_t>(100'000 + ms);
                if (s == scanners - 1 && run == Run::waiting) stamp += static_cast<std::uint32_t>(900 * (ms / 1000));
                if (s == scanners - 1 && run == Run::restarted && ms >= 1000) stamp = static_cast<std::uint32_t>(ms - 1000);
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
    double steady = 0, waiting = 0, restarted = 0;
    for (auto _ : state) {
        steady += runLog(Run::steady);
        restarted += runLog(Run::restarted);
        const double w = runLog(Run::waiting);
        waiting += w;
        state.SetIterationTime(w);
    }
    const auto perIteration = [&](double total) { return total / static_cast<double>(state.iterations()); };
    state.counters["steady_s"] = perIteration(steady);
    state.counters["waiting_s"] = perIteration(waiting);
    state.counters["restarted_s"] = perIteration(restarted);
    state.counters["waiting_vs_steady"] = waiting / steady;
    state.counters["restarted_vs_steady"] = restarted / steady;
}
BENCHMARK(alignerWhileAScannerIsAhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
