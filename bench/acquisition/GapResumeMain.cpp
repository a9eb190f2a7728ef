// How a log resumes after one scanner falls silent, or restarts its stream on a new phase,
// through the real pipelines and writer in real time: acquisition_gap_resume [runs]
// (default 8 per case). Each case runs its runs side by side, as a busy machine would, and
// reports how many resumed with the first reading after the silence and how much more than
// the silence the worst one lost. It reports; it never fails.
#include "PipelineTestSupport.h"
#include "support/TempDir.h"
#include "acquisition/CSVLoggingService.h"
#include "acquisition/ScannerAcquisitionPipeline.h"

#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using namespace quorvel;
using namespace quorvel::testing;

struct GapCase {
    const char* name;
    int scanners;
    int rateHz;
    int readingsPerFrame;
    milliseconds silentFrom;  // device time after the first logged reading
    milliseconds silentFor;
    milliseconds runFor;
    // After the silence the scanner samples this much later in its clock, off the grid of
    // its first reading, as a stream stopped and started again does (0: it stays on it).
    milliseconds restartShift{0};
};

struct RunResult {
    bool resumed = false;
    long long extraLossMs = 0;  // rows lost beyond the silence, in log time
    long long lostBeforeMs = 0;
};

RunResult runOnce(const GapCase& c, const std::filesystem::path& folder)
{
    const long long interval = 1000 / c.rateHz;
    ScannerAcquisitionMailbox mailbox;
    CSVLoggingService writer;
    std::vector<std::unique_ptr<ScannerAcquisitionPipeline>> pipelines;
    std::vector<CSVLoggingService::ScannerMetadata> metadata;
    for (int s = 0; s < c.scanners; ++s) {
        pipelines.push_back(std::make_unique<ScannerAcquisitionPipeline>(QUuid::createUuid(), s, mailbox, writer));
        pipelines.back()->sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // dropped as the first
        CSVLoggingService::ScannerMetadata m;
        m.slotID = s;
        m.sampleRate = std::to_string(c.rateHz) + " Hz";
        metadata.push_back(m);
    }
    const auto file = folder / "gap.csv";
    writer.start(file, metadata, c.rateHz, "gap", CSVDelimiterOption::comma, seconds(10));
    for (auto& p : pipelines)
        p->setLogging(true).waitForFinished();

    const int silent = c.scanners / 2;
    const long long readings = c.runFor.count() / interval;
    std::atomic<bool> producing{true};
    std::thread feeder([&] {
        const auto start = steady_clock::now();
        for (long long n = 0; n < readings; n += c.readingsPerFrame) {
            std::this_thread::sleep_until(start + milliseconds((n + c.readingsPerFrame) * interval));
            for (int s = 0; s < c.scanners; ++s) {
                std::vector<PressureReading> frame;
                for (long long k = n; k < std::min(readings, n + c.readingsPerFrame); ++k) {
                    const long long t = k * interval;
                    if (s == silent && t >= c.silentFrom.count() && t < (c.silentFrom + c.silentFor).count()) continue;
                    const long long shift =
                        s == silent && t >= (c.silentFrom + c.silentFor).count() ? c.restartShift.count() : 0;
                    frame.push_back(makeReading(static_cast<std::uint32_t>(10'000 * s + 1000 + t + shift)));
                }
                if (!frame.empty())
                    pipelines[static_cast<std::size_t>(s)]->sendFrame(makeFrame(std::move(frame)), CommandRoute::usb);
            }
        }
        producing = false;
    });
    while (producing) {
        std::this_thread::sleep_for(microseconds(16667));
        mailbox.drain();
    }
    feeder.join();
    for (auto& p : pipelines)
        settle(*p, true);
    writer.stop().waitForFinished();

    std::vector<long long> times;
    std::ifstream in(file);
    bool inRows = false;
    for (std::string line; std::getline(in, line);) {
        if (inRows)
            times.push_back(std::stoll(line.substr(0, line.find(','))));
        else
            inRows = line.rfind("SysTime_ms", 0) == 0;
    }
    RunResult r;
    const long long resumeAt = (c.silentFrom + c.silentFor).count();
    const auto before =
        std::count_if(times.begin(), times.end(), [&](long long t) { return t < c.silentFrom.count(); });
    r.lostBeforeMs = c.silentFrom.count() - before * interval;
    const auto after = std::find_if(times.begin(), times.end(), [&](long long t) { return t >= c.silentFrom.count(); });
    r.resumed = after != times.end();
    r.extraLossMs = r.resumed ? *after - resumeAt : (readings * interval - resumeAt);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const GapCase cases[] = {
        {"3 scanners at 100 Hz, one silent for 600 ms", 3, 100, 2, milliseconds(2000), milliseconds(600),
         milliseconds(4500)},
        {"3 scanners at 100 Hz, one silent for 2 s", 3, 100, 2, milliseconds(2000), milliseconds(2000),
         milliseconds(6000)},
        {"8 scanners at 1 kHz, one reconnecting for 1 s", 8, 1000, 14, milliseconds(2000), milliseconds(1000),
         milliseconds(5000)},
        {"3 scanners at 100 Hz, one restarting after 1 s", 3, 100, 2, milliseconds(2000), milliseconds(1000),
         milliseconds(5000), milliseconds(3)},
        {"3 scanners at 250 Hz, one restarting after 1 s", 3, 250, 5, milliseconds(2000), milliseconds(1000),
         milliseconds(5000), milliseconds(1)},
    };
    for (const GapCase& c : cases) {
        std::vector<RunResult> results(static_cast<std::size_t>(runs));
        std::vector<std::thread> threads;
        std::vector<std::unique_ptr<TempDir>> dirs;
        for (int i = 0; i < runs; ++i) {
            dirs.push_back(std::make_unique<TempDir>());
            threads.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] = runOnce(c, dirs[static_cast<std::size_t>(i)]->path());
            });
        }
        for (std::thread& t : threads)
            t.join();
        int exact = 0, never = 0;
        long long worst = 0, lostBefore = 0;
        for (const RunResult& r : results) {
            exact += r.resumed && r.extraLossMs == 0;
            never += !r.resumed;
            worst = std::max(worst, r.extraLossMs);
            lostBefore = std::max(lostBefore, r.lostBeforeMs);
        }
        std::printf(
            "%-48s resumed exactly %d of %d, lost more %d, never resumed %d, worst extra loss %lld ms, "
            "worst loss before the silence %lld ms\n",
            c.name, exact, runs, runs - exact, never, worst, lostBefore);
    }
    return 0;
}
