// The soak in short: real time, real threads, eight scanners at 1000 Hz for a few
// seconds. The ten-minute run is bench/acquisition's acquisition_soak.
#include "SoakRun.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

// CI runs it beside other builds on a couple of cores, where a thread can stall for a long
// time; the no-data timeout is widened so that a scheduling stall cannot end the log. What
// is checked is the acquisition path itself: every reading the scanners sent reaches the
// chart once and in order, and the log holds one row per reading every scanner delivered,
// on an unbroken grid, each row pairing the same reading of every scanner. The gap rules
// are tested on simulated time.
TEST(AcquisitionSoak, ShortRunLogsAndShowsEveryReading)
{
    TempDir dir;
    const SoakReport r = runSoak(3s, dir.path(), 60s);
    std::printf("soak: %.2f s, %lld rows, %.3f cores, RSS %ld -> %ld kB, worst stall %.1f ms\n", r.seconds, r.rows,
                r.cpuCores, r.rssStartKb, r.rssEndKb, r.worstStallMs);
    EXPECT_GT(r.rows, 0);
    for (const std::string& fault : r.faults)
        ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace quorvel
