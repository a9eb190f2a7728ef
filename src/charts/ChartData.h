// The data side of a strip-chart view: two preallocated sample rings (raw pressures and
// calibrated values), the chart kind and the calibrated chart's axis configuration, all
// behind one mutex. The main thread appends; the frame reads under the same mutex, so a
// frame never sees a half-appended sample.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quorvel {

inline constexpr std::int64_t chartRingCapacity = 32768;
// A ring keeps at most this much chart time: 30 s are shown, the rest lets the oldest
// visible segment start left of the plot instead of inside it.
inline constexpr double chartRingWindowSec = 30.5;
inline constexpr double chartVisibleSpanSec = 30.0;
inline constexpr double chartAutoscaleIntervalSec = 0.25;

// Which ring a chart draws: the eight raw pressures or yaw, pitch and velocity.
enum class ChartKind { rawPressure, calibratedData };

inline constexpr std::int64_t rawChannelCount = 8;
inline constexpr std::int64_t calibratedChannelCount = 3;  // yaw, pitch, velocity

struct ChartBuffer {
    ChartBuffer();

    std::vector<double> timeSec;                       // chartRingCapacity entries, never resized
    std::array<std::vector<double>, 8> channelValues;  // idem; the calibrated ring uses 0..2
    std::int64_t sampleCount = 0;
    std::int64_t writeIndex = 0;
    double latestTimeSec = 0;
    double yMin = -2500, yMax = 2500;
    double y2Min = 0, y2Max = 20;
    double lastYAutoscaleTimeSec = 0;  // 0: never
    // Counts resets: between two, samples are only appended (at rising times) or dropped
    // at the old end, which lets a chart redraw only what new samples change.
    std::uint64_t revision = 0;

    std::int64_t oldestSlot() const { return (writeIndex - sampleCount + chartRingCapacity) % chartRingCapacity; }
    // Scalars back to their initial values; the stored numbers stay and are not read.
    void reset();
};

struct ChartData {
    // Guards every field below.
    mutable std::mutex dataMutex;
    ChartBuffer rawBuffer;
    ChartBuffer calibratedBuffer;
    ChartKind chartKind = ChartKind::rawPressure;
    bool calibratedAutoScale = true;
    double fixedAngleMin = -50, fixedAngleMax = 50;
    double fixedVelocityMin = 0, fixedVelocityMax = 20;

    explicit ChartData(ChartKind kind = ChartKind::rawPressure);

    // Each of these takes dataMutex for its whole body.

    // timestampsMs: `count` chart times; interleavedValues: `count` x `channelCount`
    // values, sample-major. channelCount 8 fills the raw ring, 3 the calibrated ring; any
    // other call (bad count, short buffers) changes nothing. Samples whose time does not
    // rise above the newest one are dropped. Returns how many samples were kept.
    std::int64_t appendReadingsWithTimestamps(std::span<const std::uint32_t> timestampsMs,
                                              std::span<const float> interleavedValues, std::int64_t count,
                                              std::int64_t channelCount);
    // Empties the ring of that kind; the other one stays.
    void resetChartDataForKind(ChartKind kind);
    void setChartKind(ChartKind kind);
    // A range is taken only when both bounds are finite and min < max; any change makes
    // the next frame autoscale at once.
    void configureCalibratedAutoScale(bool autoScale, double angleMin, double angleMax, double velocityMin,
                                      double velocityMax);

    // The caller holds dataMutex.
    bool showsCalibrated() const { return chartKind == ChartKind::calibratedData; }
    // The axis limits a frame of the shown chart has: the last chartVisibleSpanSec up to
    // the newest sample (up to 0 before any), and the y ranges after autoscaleYIfNeeded.
    struct FrameLimits {
        double xMin = 0, xMax = 0;
        double yMin = 0, yMax = 0;
        double y2Min = 0, y2Max = 0;  // the calibrated chart's second axis
    };
    FrameLimits frameLimits(double nowSec);
    ChartBuffer& shownBuffer() { return showsCalibrated() ? calibratedBuffer : rawBuffer; }
    // Updates the y limits of the shown ring from the samples at or after xMin, at most
    // once per chartAutoscaleIntervalSec of `nowSec` (a monotonic clock, > 0). A calibrated
    // ring with nothing to scale from shows the configured ranges.
    void autoscaleYIfNeeded(double nowSec, double xMin);
};

}  // namespace quorvel
