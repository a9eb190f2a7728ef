// The long soak, run by hand: acquisition_soak [seconds] (default 600).
#include "SoakRun.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 600;
    quorvel::testing::TempDir dir;
    const auto r = quorvel::testing::runSoak(std::chrono::seconds(seconds), dir.path());
    std::printf("soak: %.1f s, %lld rows (%.1f rows/s), readings per scanner %lld\n", r.seconds, r.rows,
                static_cast<double>(r.rows) / r.seconds, r.readingsPerScanner);
    std::printf("rows contiguous, none skipped: %s; every chart reading once and in order: %s\n",
                r.rowsContiguous ? "yes" : "NO", r.chartContiguous ? "yes" : "NO");
    std::printf("process CPU: %.3f cores (simulator and drain included); RSS %ld -> %ld kB\n", r.cpuCores,
                r.rssStartKb, r.rssEndKb);
    std::printf("worst simulator stall: %.1f ms\n", r.worstStallMs);
    return r.rowsContiguous && r.chartContiguous ? 0 : 1;
}
