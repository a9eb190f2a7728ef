// Pipeline with a calibration: readings per second through one worker and the time of one
// frame step, measured between consecutive hand-offs to the log sink while the worker
// works through a backlog (so the step includes taking the event off the queue, the tare,
// the engine, gate and average, the chart mapping and the mailbox post).
#include "PipelineTestSupport.h"
#include "acquisition/ScannerAcquisitionPipeline.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorvel {
namespace {

class StampingSink : public ReadingLogSink {
public:
    void enqueue(int, const std::vector<PressureReading>&, const std::vector<CalibrationResult>& results) override
    {
        stamps.push_back(MonotonicClock::now());
        valid += static_cast<long>(
            std::count_if(results.begin(), results.end(), [](const CalibrationResult& r) { return r.isValid; }));
    }
    std::vector<MonotonicClock::time_point> stamps;  // touched by the worker only until settled
    long valid = 0;
};

void pipelineThroughput(benchmark::State& state)
{
    const int perFrame = static_cast<int>(state.range(0));
    const int frames = perFrame == 1 ? 100'000 : 20'000;
    ScannerAcquisitionMailbox mailbox;
    StampingSink sink;
    ScannerAcquisitionPipeline pipeline(QUuid::createUuid(), 0, mailbox, sink);
    pipeline.send(ScannerAcquisitionPipeline::SetCalibration{testing::linearCalibration(), "Waiting"});
    pipeline.sendFrame(testing::makeFrame({testing::makeReading(0)}), CommandRoute::usb);  // dropped

    std::vector<PressureFrameSummary> prepared;
    std::uint32_t ts = 1;
    for (int f = 0; f < frames; ++f) {
        std::vector<PressureReading> readings;
        for (int k = 0; k < perFrame; ++k, ++ts)
            readings.push_back(testing::makeReading(ts, {120, 3, -2, 1, static_cast<float>(ts % 50), 0, 0, 0}));
        prepared.push_back(testing::makeFrame(std::move(readings)));
    }

    std::vector<double> stepNs;
    double totalSeconds = 0;
    long long readings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing::settle(pipeline, true);
        sink.stamps.clear();
        sink.stamps.reserve(static_cast<std::size_t>(frames) + 1);
        std::vector<PressureFrameSummary> batch = prepared;
        // The user interface drains at 60 Hz meanwhile, as in the application.
        std::atomic<bool> draining{true};
        std::thread drainer([&] {
            while (draining) {
                mailbox.drain();
                std::this_thread::sleep_for(std::chrono::microseconds(16667));
            }
        });
        state.ResumeTiming();
        for (PressureFrameSummary& f : batch)
            pipeline.sendFrame(std::move(f), CommandRoute::usb);
        testing::settle(pipeline, true);
        state.PauseTiming();
        draining = false;
        drainer.join();
        const auto& s = sink.stamps;
        for (std::size_t i = 1; i < s.size(); ++i)
            stepNs.push_back(std::chrono::duration<double, std::nano>(s[i] - s[i - 1]).count());
        totalSeconds += std::chrono::duration<double>(s.back() - s.front()).count();
        readings += static_cast<long long>(s.size() - 1) * perFrame;
        mailbox.drain();
        state.ResumeTiming();
    }
    std::sort(stepNs.begin(), stepNs.end());
    state.counters["readings_per_s"] = static_cast<double>(readings) / totalSeconds;
    state.counters["frame_p50_us"] = stepNs[stepNs.size() / 2] / 1000.0;
    state.counters["frame_p99_us"] = stepNs[stepNs.size() * 99 / 100] / 1000.0;
    state.counters["valid_results"] = static_cast<double>(sink.valid);
}
BENCHMARK(pipelineThroughput)->Arg(14)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
