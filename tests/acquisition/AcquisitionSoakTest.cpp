// The soak in short: real time, real threads, eight scanners at 1000 Hz for a few
// seconds. The ten-minute run is bench/acquisition's acquisition_soak.
#include "SoakRun.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace quorvel::testing;

// A few seconds of the soak: real time, real threads, 8 x 1000 Hz.
TEST(AcquisitionSoak, ShortRunWritesEveryRow)
{
    TempDir dir;
    const SoakReport r = runSoak(std::chrono::seconds(3), dir.path());
    std::printf("soak: %.2f s, %lld rows, %.3f cores, RSS %ld -> %ld kB\n", r.seconds, r.rows, r.cpuCores,
                r.rssStartKb, r.rssEndKb);
    EXPECT_GT(r.readingsPerScanner, 2000);
    EXPECT_TRUE(r.rowsContiguous) << r.rows << " rows for " << r.readingsPerScanner << " readings";
    EXPECT_TRUE(r.chartContiguous);
}

}  // namespace
}  // namespace quorvel
