// The soak in short: real time, real threads, eight scanners at 1000 Hz for a few
// seconds. The ten-minute run is bench/acquisition's acquisition_soak.
#include "SoakRun.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace quorvel::testing;

// A few seconds of the soak: real time, real threads, 8 x 1000 Hz. CI runs it beside other
// builds on a couple of cores, where a thread can stall for longer than the half second
// after which the log rightly gives up a gap; the tolerances are widened so that a
// scheduling stall cannot fail it, while every reading still has to reach its row and
// the chart once, in order. The gap rule itself is tested on simulated time.
TEST(AcquisitionSoak, ShortRunWritesEveryRow)
{
    TempDir dir;
    const SoakReport r = runSoak(std::chrono::seconds(3), dir.path(), {std::chrono::seconds(20), std::chrono::seconds(60)});
    std::printf("soak: %.2f s, %lld rows, %.3f cores, RSS %ld -> %ld kB, worst stall %.1f ms\n", r.seconds, r.rows,
                r.cpuCores, r.rssStartKb, r.rssEndKb, r.worstStallMs);
    EXPECT_EQ(r.readingsPerScanner, 3000 / 14 * 14);
    EXPECT_TRUE(r.rowsContiguous) << r.rows << " rows for " << r.readingsPerScanner << " readings";
    EXPECT_TRUE(r.chartContiguous);
}

}  // namespace
}  // namespace quorvel
