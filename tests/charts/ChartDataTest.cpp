// Sample rings and autoscale of the chart data, and the feeds writing to a sink, without
// any drawing (this binary links only the plain chart library).
#include "charts/ChartData.h"
#include "charts/ImPlotChartFeed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace quorvel;

namespace {

// Non-finite input that autoscale has to skip and that must not start its throttle.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Appends samples at the given millisecond times with every channel set to `value(t)`.
template <class F>
void appendRaw(ChartData& data, const std::vector<std::uint32_t>& times, F value)
{
    // Interleaved sample by sample: eight channel values per timestamp, each from value(t, k) with
    // k as the channel index.
    std::vector<float> values;
    for (std::uint32_t t : times)
        for (int k = 0; k < 8; ++k)
            values.push_back(value(t, k));
    // Eight channels per sample send the batch to the raw ring. The sample count is the number of
    // timestamps.
    data.appendReadingsWithTimestamps(times, values, static_cast<std::int64_t>(times.size()), 8);
}

// Same as above with every channel at one constant value, 1 by default.
void appendRaw(ChartData& data, const std::vector<std::uint32_t>& times, float value = 1.0f)
{
    appendRaw(data, times, [value](std::uint32_t, int) { return value; });
}

// One sample of three interleaved values, which lands in the calibrated ring.
void appendCalibrated(ChartData& data, std::uint32_t t, float yaw, float pitch, float velocity)
{
    const std::uint32_t times[] = {t};
    const float values[] = {yaw, pitch, velocity};
    data.appendReadingsWithTimestamps(times, values, 1, 3);
}

// Reads the kept times oldest first. It starts at oldestSlot() and steps sampleCount slots modulo
// chartRingCapacity, so a wrapped ring still comes out in order.
std::vector<double> ringTimes(const ChartBuffer& ring)
{
    std::vector<double> out;
    for (std::int64_t n = 0; n < ring.sampleCount; ++n)
        out.push_back(ring.timeSec[static_cast<std::size_t>((ring.oldestSlot() + n) % chartRingCapacity)]);
    return out;
}

}  // namespace

// Strict rise is checked against the last kept time as well as within a batch: the 1000 repeat and
// the 999 are dropped from the first batch, and only 1001 survives the second. Millisecond stamps
// are stored as seconds, so 1001 becomes 1001 * 0.001.
TEST(ChartRing, TimesMustRiseStrictly)
{
    ChartData data;
    appendRaw(data, {1000, 1000, 999});
    EXPECT_EQ(data.rawBuffer.sampleCount, 1);
    EXPECT_DOUBLE_EQ(data.rawBuffer.latestTimeSec, 1.0);
    EXPECT_EQ(data.rawBuffer.writeIndex, 1);
    // A later batch that starts in the past keeps only its newer samples.
    appendRaw(data, {900, 1000, 1001});
    EXPECT_EQ(ringTimes(data.rawBuffer), (std::vector<double>{1.0, 1001 * 0.001}));
}

// Worked numbers: the last stamp is 59997 ms (60000 is not a multiple of 7), and the first kept
// one is 29498 ms, the first multiple of 7 at or after 59997 - 30500. That gives (59997 - 29498) /
// 7 + 1 = 4358 samples spanning 30.499 s.
TEST(ChartRing, KeepsThirtyPointFiveSecondsAtSevenMilliseconds)
{
    ChartData data;
    // In flush-sized batches, as the chart feed delivers them.
    std::vector<std::uint32_t> batch;
    // 8572 samples in batches of nine leave a final batch of four, which the append after the loop
    // delivers.
    for (std::uint32_t t = 0; t <= 60000; t += 7) {
        batch.push_back(t);
        if (batch.size() == 9) {
            appendRaw(data, batch);
            batch.clear();
        }
    }
    appendRaw(data, batch);
    const ChartBuffer& ring = data.rawBuffer;
    EXPECT_EQ(ring.sampleCount, 4358);
    const auto times = ringTimes(ring);
    EXPECT_NEAR(times.back() - times.front(), 30.499, 1e-9);
    EXPECT_DOUBLE_EQ(times.back(), ring.latestTimeSec);
}

// Each channel value encodes its own time (t * 10 + k), so every slot can be checked against the
// timestamp stored beside it.
TEST(ChartRing, WrappedRingKeepsOldestSlotArithmetic)
{
    ChartData data;
    // 1 ms apart, well past the storage size: the time window is reached first and the
    // write position wraps.
    std::vector<std::uint32_t> times;
    for (std::uint32_t t = 1; t <= 40000; ++t)
        times.push_back(t);
    appendRaw(data, times, [](std::uint32_t t, int k) { return static_cast<float>(t * 10 + k); });
    const ChartBuffer& ring = data.rawBuffer;
    // writeIndex advances once per accepted sample and wraps modulo chartRingCapacity, even after
    // old samples have aged out of the window.
    EXPECT_EQ(ring.writeIndex, 40000 % chartRingCapacity);
    // The window is 30.5 s of 1 ms samples, 9.5 s to 40.0 s. That is 30501 samples if the boundary
    // sample is kept and 30500 if not, and either stays below the storage size.
    EXPECT_LE(ring.sampleCount, 30501);
    EXPECT_GE(ring.sampleCount, 30500);
    EXPECT_LT(ring.sampleCount, chartRingCapacity);

    const auto start = ring.oldestSlot();
    // The valid run crosses the end of storage, so the loop below exercises the modulo wrap.
    EXPECT_GT(start + ring.sampleCount, chartRingCapacity) << "the valid samples must wrap";
    double previous = -1;
    for (std::int64_t n = 0; n < ring.sampleCount; ++n) {
        const auto slot = static_cast<std::size_t>((start + n) % chartRingCapacity);
        const double t = ring.timeSec[slot];
        ASSERT_GT(t, previous);
        previous = t;
        // Rounding the stored seconds back to milliseconds recovers t, so channel 3 must hold ms *
        // 10 + 3.
        const auto ms = static_cast<std::uint32_t>(std::lround(t * 1000));
        ASSERT_EQ(ring.channelValues[3][slot], static_cast<float>(ms * 10 + 3));
    }
    EXPECT_DOUBLE_EQ(previous, 40.0);
    EXPECT_LE(ringTimes(ring).back() - ringTimes(ring).front(), chartRingWindowSec);
}

// Each case gets a fresh ChartData and must leave both rings and the write position at zero. The
// rejected inputs are: a channel count other than 3 or 8, zero or negative counts, spans shorter
// than count (or count * channels) needs (for example 6 values for two 3-channel samples), and a
// count far beyond both spans.
TEST(ChartRing, InvalidCallsChangeNothing)
{
    const std::uint32_t times[] = {10, 20};
    const float values[16] = {};
    struct Case {
        const char* what;
        std::size_t timeCount, valueCount;
        std::int64_t count, channels;
    } cases[] = {
        {"five channels", 2, 16, 2, 5},
        {"no samples", 2, 16, 0, 8},
        {"negative count", 2, 16, -1, 8},
        {"short timestamps", 1, 16, 2, 8},
        {"short values", 2, 15, 2, 8},
        {"short calibrated values", 2, 5, 2, 3},
        {"count beyond both buffers", 2, 16, std::int64_t{1} << 62, 8},
    };
    for (const Case& c : cases) {
        ChartData data;
        data.appendReadingsWithTimestamps(std::span(times, c.timeCount), std::span(values, c.valueCount), c.count,
                                          c.channels);
        EXPECT_EQ(data.rawBuffer.sampleCount, 0) << c.what;
        EXPECT_EQ(data.calibratedBuffer.sampleCount, 0) << c.what;
        EXPECT_EQ(data.rawBuffer.writeIndex, 0) << c.what;
    }
}

// The channel count alone picks the ring. Slot 0 of channel 3 reads zero because a three-channel
// sample never writes there.
TEST(ChartRing, ChannelCountChoosesTheRing)
{
    ChartData data;
    appendCalibrated(data, 5, 1.5f, -2.5f, 12.0f);
    EXPECT_EQ(data.rawBuffer.sampleCount, 0);
    const ChartBuffer& ring = data.calibratedBuffer;
    ASSERT_EQ(ring.sampleCount, 1);
    EXPECT_EQ(ring.channelValues[0][0], 1.5);
    EXPECT_EQ(ring.channelValues[1][0], -2.5);
    EXPECT_EQ(ring.channelValues[2][0], 12.0);
    EXPECT_EQ(ring.channelValues[3][0], 0.0) << "channels beyond the three are not written";
}

// Resetting one kind restores that ring's defaults: axis -2500..2500, second axis 0..20, and
// throttle and latest time at 0. Because the latest time is cleared, a stamp of 0 passes the
// strict-rise check again.
TEST(ChartRing, ResetEmptiesOneRingAndAcceptsTimeZeroAgain)
{
    ChartData data;
    appendRaw(data, {5000, 6000});
    appendCalibrated(data, 5000, 1, 2, 3);
    data.rawBuffer.yMin = -3;
    data.rawBuffer.y2Min = 4;
    data.rawBuffer.y2Max = 5;
    data.rawBuffer.lastYAutoscaleTimeSec = 7;

    data.resetChartDataForKind(ChartKind::rawPressure);
    const ChartBuffer& raw = data.rawBuffer;
    EXPECT_EQ(raw.sampleCount, 0);
    EXPECT_EQ(raw.writeIndex, 0);
    EXPECT_EQ(raw.latestTimeSec, 0);
    EXPECT_EQ(raw.yMin, -2500);
    EXPECT_EQ(raw.yMax, 2500);
    EXPECT_EQ(raw.y2Min, 0);
    EXPECT_EQ(raw.y2Max, 20);
    EXPECT_EQ(raw.lastYAutoscaleTimeSec, 0);
    EXPECT_EQ(data.calibratedBuffer.sampleCount, 1) << "the other ring is untouched";

    appendRaw(data, {0});
    EXPECT_EQ(raw.sampleCount, 1);

    data.resetChartDataForKind(ChartKind::calibratedData);
    EXPECT_EQ(data.calibratedBuffer.sampleCount, 0);
    EXPECT_EQ(raw.sampleCount, 1);
}

// A new range is taken only when both bounds are finite and min < max. Otherwise the previous
// fixed values stay (defaults -50..50 and 0..20). The autoscale throttle restarts, with
// lastYAutoscaleTimeSec set to 0, only when a stored value or the flag actually changes.
TEST(ChartRing, ConfigureTakesOnlyProperRanges)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double angleMin, angleMax, velocityMin, velocityMax;
        double expAngleMin, expAngleMax, expVelocityMin, expVelocityMax;
        bool restartsAutoscale;
    } cases[] = {
        {"same values", -50, 50, 0, 20, -50, 50, 0, 20, false},
        {"new angle range", -10, 30, 0, 20, -10, 30, 0, 20, true},
        {"new velocity range", -50, 50, 5, 40, -50, 50, 5, 40, true},
        {"equal angle bounds", 10, 10, 0, 20, -50, 50, 0, 20, false},
        {"reversed velocity", -50, 50, 20, 0, -50, 50, 0, 20, false},
        {"NaN bound", std::nan(""), 50, 0, std::nan(""), -50, 50, 0, 20, false},
        {"infinite bound", -inf, 50, 0, inf, -50, 50, 0, 20, false},
    };
    for (const Case& c : cases) {
        ChartData data(ChartKind::calibratedData);
        data.calibratedBuffer.lastYAutoscaleTimeSec = 3;
        data.configureCalibratedAutoScale(true, c.angleMin, c.angleMax, c.velocityMin, c.velocityMax);
        EXPECT_EQ(data.fixedAngleMin, c.expAngleMin) << c.what;
        EXPECT_EQ(data.fixedAngleMax, c.expAngleMax) << c.what;
        EXPECT_EQ(data.fixedVelocityMin, c.expVelocityMin) << c.what;
        EXPECT_EQ(data.fixedVelocityMax, c.expVelocityMax) << c.what;
        EXPECT_EQ(data.calibratedBuffer.lastYAutoscaleTimeSec, c.restartsAutoscale ? 0 : 3) << c.what;
    }
    // Turning autoscale off with unchanged ranges still restarts the throttle.
    ChartData data(ChartKind::calibratedData);
    data.calibratedBuffer.lastYAutoscaleTimeSec = 3;
    data.configureCalibratedAutoScale(false, -50, 50, 0, 20);
    EXPECT_FALSE(data.calibratedAutoScale);
    EXPECT_EQ(data.calibratedBuffer.lastYAutoscaleTimeSec, 0) << "switching the flag restarts autoscale";
}

// ---- autoscale ----

TEST(ChartAutoscale, PadsTheDataExtent)
{
    // Padding, from the cases: a flat extent is padded by 5% of its magnitude with a minimum of 1
    // (100 → 95..105, 0 → -1..1). A real span is padded by 8% of the span with a minimum of 1
    // (-10..40 → span 50, pad 4; 1..3 → 0.16 raised to 1).
    struct Case {
        const char* what;
        float low, high;
        double expMin, expMax;
    } cases[] = {
        {"all 100", 100, 100, 95, 105},       {"all 0", 0, 0, -1, 1},
        {"-10 to 40", -10, 40, -14, 44},      {"small span pads at least 1", 1, 3, 0, 4},
        {"all -400", -400, -400, -420, -380},
    };
    for (const Case& c : cases) {
        ChartData data;
        // Only channel 0 at 1 s carries the low value; every other channel and sample holds the
        // high value, so the extent over all channels is low..high.
        appendRaw(data, {1000, 2000}, [&](std::uint32_t t, int k) { return k == 0 && t == 1000 ? c.low : c.high; });
        // The second argument is the left edge of the shown window, here the latest sample time
        // minus 30 s. The first argument is the current time, which the throttle records.
        data.autoscaleYIfNeeded(100.0, 2.0 - 30);
        EXPECT_DOUBLE_EQ(data.rawBuffer.yMin, c.expMin) << c.what;
        EXPECT_DOUBLE_EQ(data.rawBuffer.yMax, c.expMax) << c.what;
        EXPECT_EQ(data.rawBuffer.lastYAutoscaleTimeSec, 100.0) << c.what;
    }
}

TEST(ChartAutoscale, SkipsNonFiniteValuesAndSamplesBeforeTheWindow)
{
    ChartData data;
    // Still in the ring (30.2 s old) but left of the shown 30 s.
    appendRaw(data, {10800}, [](std::uint32_t, int) { return -9000.0f; });
    appendRaw(data, {40000, 41000}, [](std::uint32_t t, int k) {
        if (k == 1) return kNaN;
        if (k == 2) return std::numeric_limits<float>::infinity();
        return t == 40000 ? -10.0f : 40.0f;
    });
    ASSERT_EQ(data.rawBuffer.sampleCount, 3);
    // The 10.8 s sample is still within the ring's 30.5 s but lies before 11.0, so it is ignored.
    // The NaN and infinite channels are also skipped, leaving -10..40, which pads to -14..44.
    data.autoscaleYIfNeeded(5.0, 41.0 - 30);
    EXPECT_DOUBLE_EQ(data.rawBuffer.yMin, -14);
    EXPECT_DOUBLE_EQ(data.rawBuffer.yMax, 44);
}

// When no finite value is in the window, the axes keep their defaults and lastYAutoscaleTimeSec
// stays 0, so the next call is not throttled.
TEST(ChartAutoscale, NothingFiniteChangesNothing)
{
    ChartData data;
    appendRaw(data, {1000}, kNaN);
    data.autoscaleYIfNeeded(5.0, -29.0);
    EXPECT_EQ(data.rawBuffer.yMin, -2500);
    EXPECT_EQ(data.rawBuffer.yMax, 2500);
    EXPECT_EQ(data.rawBuffer.lastYAutoscaleTimeSec, 0) << "the throttle is not started";

    ChartData empty;
    empty.autoscaleYIfNeeded(5.0, -30.0);
    EXPECT_EQ(empty.rawBuffer.yMin, -2500);
}

// An autoscaled calibrated chart with nothing to scale from shows the configured angle and
// velocity ranges, not the raw pressure range it starts with; the raw chart keeps its own.
TEST(ChartAutoscale, AnEmptyCalibratedChartShowsTheConfiguredRanges)
{
    struct Case {
        const char* name;
        std::vector<float> yaw;  // one sample per value at 1 s, 2 s, ...; empty: none
    };
    // Both cases must show the configured ranges: no samples at all, and samples whose values are
    // all NaN.
    for (const Case& c : {Case{"no samples", {}}, Case{"only results that are not numbers", {kNaN, kNaN}}}) {
        SCOPED_TRACE(c.name);
        ChartData data(ChartKind::calibratedData);
        for (std::size_t n = 0; n < c.yaw.size(); ++n)
            appendCalibrated(data, static_cast<std::uint32_t>(1000 * (n + 1)), c.yaw[n], c.yaw[n], c.yaw[n]);
        data.autoscaleYIfNeeded(5.0, -29.0);
        const ChartBuffer& ring = data.calibratedBuffer;
        EXPECT_EQ(ring.yMin, -50);
        EXPECT_EQ(ring.yMax, 50);
        EXPECT_EQ(ring.y2Min, 0);
        EXPECT_EQ(ring.y2Max, 20);

        // The user's ranges, even while scaling is automatic.
        data.configureCalibratedAutoScale(true, -10, 30, 2, 8);
        data.autoscaleYIfNeeded(5.1, -29.0);
        EXPECT_EQ(ring.yMin, -10);
        EXPECT_EQ(ring.yMax, 30);
        EXPECT_EQ(ring.y2Min, 2);
        EXPECT_EQ(ring.y2Max, 8);

        // Data scales as before, and a reset chart shows the ranges again.
        appendCalibrated(data, 10000, 4, 6, 3);
        data.autoscaleYIfNeeded(6.0, -29.0);
        EXPECT_DOUBLE_EQ(ring.yMin, 3);
        EXPECT_DOUBLE_EQ(ring.yMax, 7);
        data.resetChartDataForKind(ChartKind::calibratedData);
        data.autoscaleYIfNeeded(7.0, -29.0);
        EXPECT_EQ(ring.yMin, -10);
        EXPECT_EQ(ring.yMax, 30);
    }

    ChartData raw;
    raw.autoscaleYIfNeeded(5.0, -30.0);
    EXPECT_EQ(raw.rawBuffer.yMin, -2500);
    EXPECT_EQ(raw.rawBuffer.yMax, 2500);
}

// Yaw and pitch together give -10..40, padded to -14..44. The second axis stays at its default
// because every velocity is NaN.
TEST(ChartAutoscale, NaNVelocitiesKeepTheSecondAxis)
{
    ChartData data(ChartKind::calibratedData);
    appendCalibrated(data, 1000, -10, 5, kNaN);
    appendCalibrated(data, 2000, 40, 0, kNaN);
    data.autoscaleYIfNeeded(5.0, 2.0 - 30);
    const ChartBuffer& ring = data.calibratedBuffer;
    EXPECT_DOUBLE_EQ(ring.yMin, -14);
    EXPECT_DOUBLE_EQ(ring.yMax, 44);
    EXPECT_EQ(ring.y2Min, 0);
    EXPECT_EQ(ring.y2Max, 20);

    // The single finite velocity, 100, is a flat extent, so the second axis pads it by 5% to
    // 95..105.
    appendCalibrated(data, 3000, 0, 0, 100);
    data.autoscaleYIfNeeded(6.0, 3.0 - 30);
    EXPECT_DOUBLE_EQ(ring.y2Min, 95);
    EXPECT_DOUBLE_EQ(ring.y2Max, 105);
    EXPECT_EQ(data.rawBuffer.yMin, -2500) << "only the shown ring is scaled";
}

TEST(ChartAutoscale, ThrottledToFourTimesASecond)
{
    ChartData data;
    appendRaw(data, {1000}, 100.0f);
    data.autoscaleYIfNeeded(10.0, -29.0);
    EXPECT_DOUBLE_EQ(data.rawBuffer.yMax, 105);

    appendRaw(data, {2000}, 200.0f);
    data.autoscaleYIfNeeded(10.2499, -28.0);
    EXPECT_DOUBLE_EQ(data.rawBuffer.yMax, 105) << "inside the 0.25 s throttle";
    data.autoscaleYIfNeeded(10.25, -28.0);
    EXPECT_DOUBLE_EQ(data.rawBuffer.yMax, 208);
    EXPECT_EQ(data.rawBuffer.lastYAutoscaleTimeSec, 10.25);
}

// With autoscale off, the fixed ranges are written on every call, even with an empty ring, and
// they overwrite the yMin set by hand.
TEST(ChartAutoscale, FixedCalibratedRangesApplyEveryFrame)
{
    ChartData data(ChartKind::calibratedData);
    data.configureCalibratedAutoScale(false, -20, 20, 1, 9);
    data.calibratedBuffer.yMin = 123;
    data.autoscaleYIfNeeded(1.0, -30.0);  // no samples: fixed ranges still apply
    const ChartBuffer& ring = data.calibratedBuffer;
    EXPECT_EQ(ring.yMin, -20);
    EXPECT_EQ(ring.yMax, 20);
    EXPECT_EQ(ring.y2Min, 1);
    EXPECT_EQ(ring.y2Max, 9);

    // Back to autoscale: the next frame scales at once despite a recent autoscale.
    appendCalibrated(data, 1000, 100, 100, 10);
    data.calibratedBuffer.lastYAutoscaleTimeSec = 1.0;
    // Switching back to autoscale clears the throttle, so the call 0.01 s after 1.0 scales at
    // once: yaw and pitch of 100 give 95..105.
    data.configureCalibratedAutoScale(true, -20, 20, 1, 9);
    data.autoscaleYIfNeeded(1.01, -29.0);
    EXPECT_DOUBLE_EQ(ring.yMin, 95);
}

namespace {

// A sink that is no chart view: plain sample rings behind the interface.
class RingSink : public QObject, public ChartSink {
public:
    // Forwards both sink calls unchanged to its own ChartData, so the test can inspect the rings a
    // feed wrote.
    void appendReadingsWithTimestamps(std::span<const std::uint32_t> timestampsMs,
                                      std::span<const float> interleavedValues, std::int64_t count,
                                      std::int64_t channelCount) override
    {
        data.appendReadingsWithTimestamps(timestampsMs, interleavedValues, count, channelCount);
    }
    void resetChartDataForKind(ChartKind kind) override { data.resetChartDataForKind(kind); }

    ChartData data;
};

}  // namespace

// RingSink also derives from QObject, and the test expects each feed's hostView to read null once
// the sink is destroyed.
TEST(ChartFeed, FeedsAnySinkAndLetsGoOfItWhenItIsDestroyed)
{
    auto sink = std::make_unique<RingSink>();
    ImPlotChartFeed raw(ChartKind::rawPressure);
    ImPlotChartFeed calibrated(ChartKind::calibratedData);
    raw.hostView = sink.get();
    calibrated.hostView = sink.get();
    EXPECT_EQ(raw.hostView, sink.get());

    PressureReading reading;
    reading.timestampMs = 40;
    // Pressure index 7 should land in channel 7 of the raw ring.
    reading.pressures[7] = 7.5f;
    CalibrationResult result;
    result.isValid = true;
    result.yawDegrees = 1;
    result.pitchDegrees = 2;
    result.velocityMetersPerSecond = 3;
    // The raw feed takes readings only. The calibrated feed takes the readings alongside the
    // results; the test checks that velocity lands in channel 2.
    raw.appendRawReadings(std::span(&reading, 1));
    calibrated.appendCalibratedResults(std::span(&reading, 1), std::span(&result, 1));
    ASSERT_EQ(sink->data.rawBuffer.sampleCount, 1);
    EXPECT_EQ(sink->data.rawBuffer.channelValues[7][0], 7.5);
    ASSERT_EQ(sink->data.calibratedBuffer.sampleCount, 1);
    EXPECT_EQ(sink->data.calibratedBuffer.channelValues[2][0], 3);

    sink.reset();
    EXPECT_FALSE(raw.hostView);
    EXPECT_EQ(calibrated.hostView, nullptr);
    // With hostView null, both appends must return without writing anything.
    raw.appendRawReadings(std::span(&reading, 1));  // nothing to write to, and no crash
    calibrated.appendCalibratedResults(std::span(&reading, 1), std::span(&result, 1));
}
