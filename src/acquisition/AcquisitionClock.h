// The two clocks of acquisition and logging. Printed times (the log header) come from the
// wall clock; every elapsed-time decision (chart-time pauses, the writer's waits and
// timeouts, the log duration) comes from the monotonic clock, so a wall-clock step made by
// NTP or the user never skips rows or stops a log. Tests replace both.
#pragma once

#include <chrono>
#include <functional>

namespace quorvel {

using WallClock = std::chrono::system_clock;
using MonotonicClock = std::chrono::steady_clock;

struct AcquisitionClock {
    std::function<WallClock::time_point()> wallNow = [] { return WallClock::now(); };
    std::function<MonotonicClock::time_point()> monotonicNow = [] { return MonotonicClock::now(); };
};

}  // namespace quorvel
