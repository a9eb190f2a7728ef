/*
 * Holds a chart's two fixed-size sample rings and derives each frame's axis limits from them.
 * Appends go to the ring chosen by the channel count and overwrite the slot at writeIndex. Old
 * samples age out by shrinking sampleCount; the data is never moved. frameLimits, called with
 * dataMutex held, ends the x window at the newest sample. It then lets autoscaleYIfNeeded refresh
 * the y ranges at most every chartAutoscaleIntervalSec, or fall back to the fixed calibrated
 * ranges. configureCalibratedAutoScale clears lastYAutoscaleTimeSec so that the next frame
 * rescales at once.
 */
#include "charts/ChartData.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

// Every column is sized to chartRingCapacity here, once, so appends only overwrite slots and never
// allocate.
ChartBuffer::ChartBuffer() : timeSec(chartRingCapacity, 0.0)
{
    for (auto& values : channelValues)
        values.assign(chartRingCapacity, 0.0);
}

void ChartBuffer::reset()
{
    sampleCount = 0;
    writeIndex = 0;
    latestTimeSec = 0;
    yMin = -2500;
    yMax = 2500;
    y2Min = 0;
    y2Max = 20;
    lastYAutoscaleTimeSec = 0;
    ++revision;
}

ChartData::ChartData(ChartKind kind) : chartKind(kind) {}

std::int64_t ChartData::appendReadingsWithTimestamps(std::span<const std::uint32_t> timestampsMs,
                                                     std::span<const float> interleavedValues, std::int64_t count,
                                                     std::int64_t channelCount)
{
    // A zero or negative count, or a channel count other than 8 or 3, returns 0 without taking the
    // lock.
    if (count <= 0 || (channelCount != rawChannelCount && channelCount != calibratedChannelCount)) return 0;
    // Compared by division so a huge count cannot overflow the product.
    if (static_cast<std::uint64_t>(count) > timestampsMs.size() ||
        static_cast<std::uint64_t>(count) > interleavedValues.size() / static_cast<std::uint64_t>(channelCount))
        return 0;

    std::lock_guard lock(dataMutex);
    ChartBuffer& ring = channelCount == calibratedChannelCount ? calibratedBuffer : rawBuffer;
    std::int64_t kept = 0;
    for (std::int64_t j = 0; j < count; ++j) {
        // Milliseconds become seconds: 1500 becomes 1.5.
        const double t = timestampsMs[static_cast<std::size_t>(j)] * 0.001;
        // An empty ring takes any time. After that, a time equal to or below the newest one is
        // skipped.
        if (ring.sampleCount > 0 && t <= ring.latestTimeSec) continue;
        ++kept;
        const auto slot = static_cast<std::size_t>(ring.writeIndex);
        ring.timeSec[slot] = t;
        // The layout is sample-major: with 8 channels, sample 2 starts at value 16.
        const float* sample = interleavedValues.data() + j * channelCount;
        for (std::int64_t k = 0; k < channelCount; ++k)
            ring.channelValues[static_cast<std::size_t>(k)][slot] = sample[k];
        ring.writeIndex = (ring.writeIndex + 1) % chartRingCapacity;
        // When the ring is full, the slot just written held the oldest sample, so the count stays
        // at capacity.
        ring.sampleCount = std::min(ring.sampleCount + 1, chartRingCapacity);
        ring.latestTimeSec = t;
        // Written so that a NaN difference also drops; the newest sample always stays.
        while (ring.sampleCount > 1) {
            // With the newest sample at 40.0 s, an oldest at 9.4 s (30.6 s back) is dropped; one
            // at 9.6 s (30.4 s back) stays.
            const double oldest = ring.timeSec[static_cast<std::size_t>(ring.oldestSlot())];
            if (t - oldest <= chartRingWindowSec) break;
            --ring.sampleCount;
        }
    }
    return kept;
}

void ChartData::resetChartDataForKind(ChartKind kind)
{
    std::lock_guard lock(dataMutex);
    (kind == ChartKind::calibratedData ? calibratedBuffer : rawBuffer).reset();
}

void ChartData::setChartKind(ChartKind kind)
{
    std::lock_guard lock(dataMutex);
    chartKind = kind;
}

void ChartData::configureCalibratedAutoScale(bool autoScale, double angleMin, double angleMax, double velocityMin,
                                             double velocityMax)
{
    std::lock_guard lock(dataMutex);
    bool changed = autoScale != calibratedAutoScale;
    calibratedAutoScale = autoScale;
    const auto takeRange = [&changed](double lo, double hi, double& storedLo, double& storedHi) {
        // An unusable pair, NaN included, leaves the stored range as it was and does not count as
        // a change.
        if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi)) return;
        changed = changed || lo != storedLo || hi != storedHi;
        storedLo = lo;
        storedHi = hi;
    };
    takeRange(angleMin, angleMax, fixedAngleMin, fixedAngleMax);
    takeRange(velocityMin, velocityMax, fixedVelocityMin, fixedVelocityMax);
    // Zero reads as never autoscaled, which skips the interval check.
    if (changed) calibratedBuffer.lastYAutoscaleTimeSec = 0;
}

namespace {

struct Extent {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool any = false;
    void add(double v)
    {
        if (!std::isfinite(v)) return;
        min = std::min(min, v);
        max = std::max(max, v);
        any = true;
    }
};

// Pads the data extent so a flat line sits inside the plot instead of on its edge.
void paddedLimits(const Extent& e, double& lo, double& hi)
{
    const double span = e.max - e.min;
    // A flat line at 100 pads by 5 (95..105). At 0 the pad rises to the minimum of 1 (-1..1). A
    // span of 50 pads by 4.
    double pad = span < 0.000001 ? std::fabs(e.max) * 0.05 : span * 0.08;
    pad = std::max(pad, 1.0);
    lo = e.min - pad;
    hi = e.max + pad;
}

}  // namespace

ChartData::FrameLimits ChartData::frameLimits(double nowSec)
{
    const ChartBuffer& ring = shownBuffer();
    FrameLimits limits;
    // Before any sample the window is -30..0 s.
    limits.xMax = ring.sampleCount >= 1 ? ring.latestTimeSec : 0.0;
    limits.xMin = limits.xMax - chartVisibleSpanSec;
    autoscaleYIfNeeded(nowSec, limits.xMin);
    limits.yMin = ring.yMin;
    limits.yMax = ring.yMax;
    limits.y2Min = ring.y2Min;
    limits.y2Max = ring.y2Max;
    return limits;
}

void ChartData::autoscaleYIfNeeded(double nowSec, double xMin)
{
    const bool calibrated = showsCalibrated();
    ChartBuffer& ring = shownBuffer();
    // The fixed calibrated ranges; also what the calibrated chart shows with nothing to
    // scale from, since the rings' starting limits are a raw pressure range (±2500 Pa),
    // which means nothing in degrees.
    const auto showConfiguredRanges = [&] {
        if (!calibrated) return;
        ring.yMin = fixedAngleMin;
        ring.yMax = fixedAngleMax;
        ring.y2Min = fixedVelocityMin;
        ring.y2Max = fixedVelocityMax;
    };
    if (calibrated && !calibratedAutoScale) {
        showConfiguredRanges();
        return;
    }
    if (ring.sampleCount <= 0) {
        showConfiguredRanges();
        return;
    }
    // Last autoscale at 10.0 s and now 10.2 s is under 0.25 s, so the limits stay.
    if (ring.lastYAutoscaleTimeSec > 0 && nowSec - ring.lastYAutoscaleTimeSec < chartAutoscaleIntervalSec) return;

    Extent first, second;
    const std::int64_t start = ring.oldestSlot();
    for (std::int64_t n = 0; n < ring.sampleCount; ++n) {
        const auto slot = static_cast<std::size_t>((start + n) % chartRingCapacity);
        // Negated so that a NaN time is skipped too.
        if (!(ring.timeSec[slot] >= xMin)) continue;
        if (calibrated) {
            // Yaw and pitch share the left axis; velocity scales the second one.
            first.add(ring.channelValues[0][slot]);
            first.add(ring.channelValues[1][slot]);
            second.add(ring.channelValues[2][slot]);
        } else {
            for (const auto& values : ring.channelValues)
                first.add(values[slot]);
        }
    }
    if (!first.any) {
        // With nothing finite in view, a ring that has already autoscaled keeps its last limits.
        if (ring.lastYAutoscaleTimeSec == 0) showConfiguredRanges();
        return;
    }
    paddedLimits(first, ring.yMin, ring.yMax);
    ring.lastYAutoscaleTimeSec = nowSec;
    // Without a finite velocity, the second axis keeps its old limits.
    if (calibrated && second.any) paddedLimits(second, ring.y2Min, ring.y2Max);
}

}  // namespace quorvel
