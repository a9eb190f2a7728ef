// The long soak, run by hand: acquisition_soak [seconds] (default 600).
#include "SoakRun.h"

#include <cstdlib>

// The run goes through runSoak in a fresh temporary folder, then prints its rates, CPU, memory,
// worst stall and every fault.
int main(int argc, char** argv)
{
    // strtol turns an argument with no leading digits into 0 seconds, and no lower bound is
    // applied to it.
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 600;
    quorvel::testing::TempDir dir;
    const auto r = quorvel::testing::runSoak(std::chrono::seconds(seconds), dir.path());
    // The last figure is the readings sent to the first scanner; it prints 0 when the soak reports
    // no scanners.
    std::printf("soak: %.1f s, %lld rows (%.1f rows/s), readings sent to S1 %lld\n", r.seconds, r.rows,
                static_cast<double>(r.rows) / r.seconds, r.sent.empty() ? 0LL : r.sent[0]);
    std::printf("process CPU: %.3f cores (simulator and drain included); RSS %ld -> %ld kB\n", r.cpuCores, r.rssStartKb,
                r.rssEndKb);
    std::printf("worst simulator stall: %.1f ms\n", r.worstStallMs);
    for (const std::string& fault : r.faults)
        std::printf("FAULT: %s\n", fault.c_str());
    std::printf("%s\n", r.faults.empty() ? "every reading shown once and logged in its row" : "FAILED");
    // The exit code is 0 only when no fault was reported.
    return r.faults.empty() ? 0 : 1;
}
