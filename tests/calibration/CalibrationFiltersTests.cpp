/*
 * Checks the two stages applied to engine results. CalibrationFlowGate swaps any result whose x is
 * below a hysteresis threshold for a valid zero-flow result. CalibrationMovingAverage averages
 * yaw, pitch and velocity over the last ten usable results. The gate keeps its open state in
 * isFlowActive between calls, and the average keeps its window between updates, so each test
 * drives one instance through an ordered sequence. engineResult builds valid results whose pitch
 * and velocity follow from yaw, and invalid ones that keep only the coefficients, as engine
 * failures do.
 */
#include "calibration/CalibrationFlowGate.h"
#include "calibration/CalibrationMovingAverage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quorvel {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

CalibrationResult engineResult(std::optional<double> x, bool valid = true, double yaw = 1)
{
    CalibrationResult r;
    r.isValid = valid;
    r.statusText = valid ? "Valid" : "CxV is outside the calibration limit.";
    r.x = x;
    if (valid) {
        r.yawDegrees = yaw;
        // Pitch = 2 * yaw and velocity = 10 + yaw, so both means follow from the mean yaw.
        r.pitchDegrees = 2 * yaw;
        r.velocityMetersPerSecond = 10 + yaw;
        r.dynamicPressurePa = 50;
        r.cpx = 0.8;
        r.cxY = 0.1;
        r.cxP = -0.1;
    } else {
        r.cxY = 0.1;
        r.cxP = -0.1;
    }
    return r;
}

TEST(CalibrationFlowGate, BelowThresholdResultIsValidZeroFlow)
{
    // Every flow output and both coefficients are zero rather than absent, and the given x is
    // kept.
    const auto r = CalibrationFlowGate::belowThresholdResult(1.5);
    EXPECT_TRUE(r.isValid);
    EXPECT_EQ(r.statusText, "Below x threshold");
    for (const auto& v :
         {r.yawDegrees, r.pitchDegrees, r.velocityMetersPerSecond, r.dynamicPressurePa, r.cpx, r.cxY, r.cxP})
        EXPECT_EQ(v, std::optional<double>(0.0));
    EXPECT_EQ(r.x, std::optional<double>(1.5));
}

TEST(CalibrationFlowGate, HysteresisSequences)
{
    struct Step {
        CalibrationResult in;
        bool passes;  // engine result used unchanged (else the below-threshold result)
        bool openAfter;
    };
    struct Sequence {
        const char* name;
        double on;
        double off;
        std::vector<Step> steps;
    };
    // Opening needs x at or above the on level; once open, the gate holds down to the lower of the
    // two levels, inclusive. With 3 / 2, the value 2.0 keeps it open and 1.99 closes it. Then 2.5
    // stays closed because it is below 3.
    const std::vector<Sequence> sequences{
        {"defaults 3 / 2",
         3,
         2,
         {{engineResult(2.9), false, false},
          {engineResult(3.0), true, true},
          {engineResult(2.0), true, true},
          {engineResult(1.99), false, false},
          {engineResult(2.5), false, false}}},
        // The lower level closes the gate even when it is the switch-on level.
        {"off above on",
         3,
         5,
         {{engineResult(3.0), true, true},
          {engineResult(4.0), true, true},
          {engineResult(2.99), false, false},
          {engineResult(4.0), true, true}}},
        // The gate looks at x only.
        {"invalid results with a finite x",
         3,
         2,
         {{engineResult(0.0, false), false, false},
          {engineResult(5.0, false), true, true},
          {engineResult(1.0, false), false, false}}},
        // No usable x: the gate closes and the engine's result passes as it is.
        {"absent and non-finite x",
         3,
         2,
         {{engineResult(4.0), true, true},
          {engineResult(std::nullopt, false), true, false},
          {engineResult(4.0), true, true},
          {engineResult(nan, false), true, false},
          {engineResult(std::numeric_limits<double>::infinity(), false), true, false}}},
    };
    for (const auto& seq : sequences) {
        CalibrationFlowGate gate;
        EXPECT_FALSE(gate.isFlowActive);
        int index = 0;
        for (const auto& step : seq.steps) {
            SCOPED_TRACE(std::string(seq.name) + ", step " + std::to_string(index++));
            // The gate's state carries from step to step, so the steps must run in this order.
            const auto out = gate.apply(step.in, seq.on, seq.off);
            if (step.passes) {
                EXPECT_EQ(out.statusText, step.in.statusText);
                EXPECT_EQ(out.isValid, step.in.isValid);
                EXPECT_EQ(out.yawDegrees, step.in.yawDegrees);
                EXPECT_EQ(out.cxP, step.in.cxP);
            } else {
                // A closed step must equal the zero-flow result built from the input's own x.
                EXPECT_EQ(out, CalibrationFlowGate::belowThresholdResult(*step.in.x));
            }
            EXPECT_EQ(gate.isFlowActive, step.openAfter);
        }
    }
}

TEST(CalibrationMovingAverage, MeanOverTheLastTen)
{
    CalibrationMovingAverage average;
    EXPECT_EQ(average.size(), 10u);
    CalibrationResult last;
    // With yaw 1 to 11 the window keeps 2 to 11, whose mean is 6.5. Pitch 4 to 22 averages 13, and
    // velocity 12 to 21 averages 16.5.
    for (int yaw = 1; yaw <= 11; ++yaw)
        last = average.update(engineResult(5.0, true, yaw));
    EXPECT_EQ(*last.yawDegrees, 6.5);
    EXPECT_EQ(*last.pitchDegrees, 13.0);
    EXPECT_EQ(*last.velocityMetersPerSecond, 16.5);
    // The other values are the newest result's own.
    EXPECT_EQ(last.dynamicPressurePa, std::optional<double>(50));
    EXPECT_EQ(last.x, std::optional<double>(5.0));
    EXPECT_EQ(last.statusText, "Valid");
    EXPECT_EQ(average.values().size(), 10u);
}

TEST(CalibrationMovingAverage, BelowThresholdResultsDecayTheShownFlowToZero)
{
    CalibrationMovingAverage average;
    for (int i = 0; i < 10; ++i)
        average.update(engineResult(5.0, true, 9));  // velocity 19
    std::vector<double> shown;
    // Below-threshold results are valid with zero velocity, so they enter the window. After the
    // first, nine values of 19 and one 0 average 17.1; after ten, the window holds only zeros.
    for (int i = 0; i < 10; ++i)
        shown.push_back(*average.update(CalibrationFlowGate::belowThresholdResult(0.5)).velocityMetersPerSecond);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_LT(shown[i], shown[i - 1]);
    EXPECT_NEAR(shown.front(), 19.0 * 9 / 10, 1e-12);
    EXPECT_EQ(shown.back(), 0.0);
}

TEST(CalibrationMovingAverage, UnusableResultEmptiesTheWindow)
{
    auto validNanVelocity = engineResult(5.0, true, 3);
    validNanVelocity.velocityMetersPerSecond = nan;
    auto validNoVelocity = engineResult(5.0, true, 3);
    validNoVelocity.velocityMetersPerSecond.reset();
    auto validInfiniteYaw = engineResult(5.0, true, 3);
    validInfiniteYaw.yawDegrees = std::numeric_limits<double>::infinity();

    // Each of these counts as unusable: a failed result, a valid one with NaN velocity, missing
    // velocity or infinite yaw, and a bare invalid result.
    for (const auto& breaker : {engineResult(5.0, false), validNanVelocity, validNoVelocity, validInfiniteYaw,
                                CalibrationResult::invalid("Waiting for live data")}) {
        CalibrationMovingAverage average;
        average.update(engineResult(5.0, true, 1));
        average.update(engineResult(5.0, true, 2));
        // The unusable result passes through with its own status and validity, and the window is
        // cleared instead of being averaged across the gap.
        const auto passed = average.update(breaker);
        EXPECT_EQ(passed.statusText, breaker.statusText);
        EXPECT_EQ(passed.isValid, breaker.isValid);
        EXPECT_TRUE(average.values().empty());
        // The next usable result is shown as it is: a window of one.
        EXPECT_EQ(*average.update(engineResult(5.0, true, 7)).yawDegrees, 7.0);
    }
}

}  // namespace
}  // namespace quorvel
