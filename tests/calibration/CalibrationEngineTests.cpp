/*
 * Checks CalibrationEngine::compute and CalibrationEngine::locateInterval against small in-memory
 * volumes, so each expected number can be worked out by hand. makeVolume writes the three tables
 * with x outermost and CxY innermost, which gives the flat index (i * 3 + j) * 4 + k that the hole
 * case relies on. The tests pin the order of the checks in compute: the port mapping first, then
 * air density, then the pressures. Once the coefficients are formed, every later failure keeps x,
 * CxP and CxY but drops all flow outputs.
 */
#include "calibration/CalibrationEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace quorvel {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A small in-memory volume: x {1, 5, 20}, CxP {-2, 0, 2}, CxY {-2, -1, 1, 2}; every table
// is filled by the given functions of (x, CxP, CxY).
template <typename F1, typename F2, typename F3>
CalibrationVolume makeVolume(F1 cpx, F2 yaw, F3 pitch, double limit = 2)
{
    CalibrationVolume v;
    v.formatName = "1.0";
    v.probeType = "5-hole";
    v.cxDiffLimit = limit;
    v.xAxis = {1, 5, 20};
    v.cxpAxis = {-2, 0, 2};
    v.cxyAxis = {-2, -1, 1, 2};
    for (double x : v.xAxis)
        for (double p : v.cxpAxis)
            for (double y : v.cxyAxis) {
                v.cpx.push_back(cpx(x, p, y));
                v.yaw.push_back(yaw(x, p, y));
                v.pitch.push_back(pitch(x, p, y));
                // Only a NaN Cpx clears the mask; a NaN in yaw or pitch would leave it set. That
                // is why the hole case writes NaN into all three tables and clears the mask
                // itself.
                v.validMask.push_back(!std::isnan(v.cpx.back()));
            }
    return v;
}

CalibrationVolume constantVolume(double cpx, double yaw = 0, double pitch = 0)
{
    return makeVolume([=](double, double, double) { return cpx; }, [=](double, double, double) { return yaw; },
                      [=](double, double, double) { return pitch; });
}

// Channel index of each port, in the order central, top, bottom, left, right, which matches
// probe().
const CalibrationPortMapping identity{0, 1, 2, 3, 4};

// Pressures for central, top, bottom, left, right on channels 0..4 (channels 5..7 zero).
std::array<float, 8> probe(float c, float t, float b, float l, float r)
{
    return {c, t, b, l, r, 0, 0, 0};
}

// Shape of a failure past the coefficient stage: the three coefficients stay for display, while
// every flow output, Cpx included, is absent.
void expectOnlyCoefficients(const CalibrationResult& r)
{
    EXPECT_FALSE(r.yawDegrees);
    EXPECT_FALSE(r.pitchDegrees);
    EXPECT_FALSE(r.velocityMetersPerSecond);
    EXPECT_FALSE(r.dynamicPressurePa);
    EXPECT_FALSE(r.cpx);
    EXPECT_TRUE(r.x);
    EXPECT_TRUE(r.cxP);
    EXPECT_TRUE(r.cxY);
}

TEST(CalibrationEngine, ChannelCheckComesFirstAndNamesThePNumber)
{
    CalibrationEngine engine;
    engine.airDensityKgPerM3 = nan;  // the channel check must win
    const auto volume = constantVolume(1);
    const std::array<float, 4> four{1, 2, 3, 4};

    // The mapping's entry 7 needs an eighth channel, and the message counts channels from 1. The
    // NaN density would fail on its own, so this message shows that the mapping is checked first.
    const auto r = engine.compute(four, volume, {0, 1, 2, 3, 7});
    EXPECT_EQ(r, CalibrationResult::invalid("Need pressure channel 8 for the selected port mapping."));

    const auto five = engine.compute(four, volume, {0, 1, 2, 3, 4});
    EXPECT_EQ(five.statusText, "Need pressure channel 5 for the selected port mapping.");

    // A negative channel would read before the list: refused the same way.
    const auto negative = engine.compute(probe(1, 2, 3, 4, 5), volume, {0, 1, 2, -1, 4});
    // Index -1 plus one is reported as channel 0.
    EXPECT_EQ(negative, CalibrationResult::invalid("Need pressure channel 0 for the selected port mapping."));
}

TEST(CalibrationEngine, AirDensityIsCheckedBeforeAnyPressure)
{
    const auto volume = constantVolume(1);
    // Zero, negative, infinite and NaN densities are all refused. A NaN central pressure would
    // otherwise fail the pressure check, so getting the density message shows that density is
    // checked before any pressure.
    for (double rho : {0.0, -1.225, inf, nan}) {
        CalibrationEngine engine;
        engine.airDensityKgPerM3 = rho;
        const float qnan = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(engine.compute(probe(qnan, 0, 0, 0, 0), volume, identity),
                  CalibrationResult::invalid("Air density is not valid."))
            << rho;
    }
}

TEST(CalibrationEngine, InsufficientDifferentialPressureKeepsX)
{
    CalibrationEngine engine;
    const auto volume = constantVolume(1);

    // Five equal pressures leave no differential, so x is 0. The result keeps x and nothing else.
    const auto equal = engine.compute(probe(101325, 101325, 101325, 101325, 101325), volume, identity);
    CalibrationResult expected = CalibrationResult::invalid("Insufficient differential pressure.");
    expected.x = 0.0;
    EXPECT_EQ(equal, expected);

    // The NaN pressure carries into x, which is still reported as NaN, and no CxP is formed.
    const auto withNan = engine.compute(probe(std::numeric_limits<float>::quiet_NaN(), 1, 2, 3, 4), volume, identity);
    EXPECT_EQ(withNan.statusText, "Insufficient differential pressure.");
    ASSERT_TRUE(withNan.x);
    EXPECT_TRUE(std::isnan(*withNan.x));
    EXPECT_FALSE(withNan.cxP);
}

TEST(CalibrationEngine, EqualDifferencesGiveZeroCoefficients)
{
    CalibrationEngine engine;
    // Central 2 with every side 0 gives x = 2 and zero coefficients. With Cpx 0.5, q = x / Cpx = 2
    // / 0.5 = 4.
    const auto r = engine.compute(probe(2, 0, 0, 0, 0), constantVolume(0.5), identity);
    ASSERT_TRUE(r.isValid) << r.statusText;
    EXPECT_EQ(*r.x, 2.0);
    EXPECT_EQ(*r.cxP, 0.0);
    EXPECT_EQ(*r.cxY, 0.0);
    EXPECT_EQ(*r.dynamicPressurePa, 4.0);
}

TEST(CalibrationEngine, VelocityFromDynamicPressure)
{
    // x = 30.625, Cpx = 0.5: q = 61.25 Pa, which at 1.225 kg/m^3 is 10 m/s.
    CalibrationEngine engine;
    // Constant yaw 7 and pitch -3 come through interpolation unchanged. The velocity is V = sqrt(2
    // * 61.25 / 1.225) = sqrt(100) = 10.
    const auto r = engine.compute(probe(30.625f, 0, 0, 0, 0), constantVolume(0.5, 7, -3), identity);
    ASSERT_TRUE(r.isValid) << r.statusText;
    EXPECT_EQ(r.statusText, "Valid");
    EXPECT_EQ(*r.dynamicPressurePa, 61.25);
    EXPECT_NEAR(*r.velocityMetersPerSecond, 10.0, 1e-12);
    EXPECT_EQ(*r.yawDegrees, 7.0);
    EXPECT_EQ(*r.pitchDegrees, -3.0);
    EXPECT_EQ(*r.cpx, 0.5);
}

TEST(CalibrationEngine, FailureLadderKeepsCoefficients)
{
    struct Case {
        const char* name;
        CalibrationVolume volume;
        std::array<float, 8> pressures;
        double rho;
        const char* status;
    };
    // Cpx jumps from -1e308 at x = 1 to 1e308 at x = 5, so interpolating at x = 3, halfway between
    // the slices, overflows.
    const auto hugeSwing =
        makeVolume([](double x, double, double) { return x == 1 ? -1e308 : 1e308; },
                   [](double, double, double) { return 0.0; }, [](double, double, double) { return 0.0; });
    // The same swing on yaw shows that the finiteness check covers the yaw output, not only Cpx.
    const auto yawOverflow = makeVolume([](double, double, double) { return 1.0; },
                                        [](double x, double, double) { return x == 1 ? -1e308 : 1e308; },
                                        [](double, double, double) { return 0.0; });
    auto holed = constantVolume(1);
    // Grid point (x=5, CxP=0, CxY=1): a corner of every cell that touches it.
    const std::size_t hole = (1 * 3 + 1) * 4 + 2;
    holed.cpx[hole] = holed.yaw[hole] = holed.pitch[hole] = nan;
    holed.validMask[hole] = false;

    // Each case fails a different step. A Cpx of 1e-310 is subnormal, so q = 6 / 1e-310 overflows.
    // A density of 4.9e-324 passes the density check, being positive and finite, yet 2 * 6 /
    // 4.9e-324 overflows the velocity.
    const std::vector<Case> cases{
        // pt - pb = 4 with x = 2: CxP = 2 equals the limit.
        {"CxV at the limit", constantVolume(1), probe(0, 4, 0, 0, 0), 1.225, "CxV is outside the calibration limit."},
        // Extrapolation along x only finds no interval on an axis of one point, which no
        // file can hold; the check still has to give its text.
        {"x axis of one point",
         [] {
             auto v = constantVolume(1);
             // The tables still hold three slices; only the axis is cut to one point.
             v.xAxis = {5};
             return v;
         }(),
         probe(6, 0, 0, 0, 0), 1.225, "x is outside the calibrated range."},
        {"CxY beyond the axis",
         [] {
             auto v = constantVolume(1);
             // Raising the limit to 10 gets past the CxV check, so the CxY axis range of -2 to 2
             // is what fails.
             v.cxDiffLimit = 10;
             return v;
         }(),
         probe(0, 0, 0, -4, 4), 1.225, "CxY is outside the calibrated range."},
        {"CxP beyond the axis",
         [] {
             auto v = constantVolume(1);
             // As above, the raised limit lets the CxP axis range be the check that fails.
             v.cxDiffLimit = 10;
             return v;
         }(),
         probe(0, 4, -4, 0, 0), 1.225, "CxP is outside the calibrated range."},
        // (x 5, CxP 0, CxY 0) lies on the slice and row of the hole; the cell it falls in
        // has the hole as its (i0, j0, k1) corner.
        {"cell touches a hole", holed, probe(5, 0, 0, 0, 0), 1.225,
         "Calibration point falls outside the valid 3D region."},
        {"interpolated Cpx overflows", hugeSwing, probe(3, 0, 0, 0, 0), 1.225,
         "Interpolated calibration output is not finite."},
        {"interpolated yaw overflows", yawOverflow, probe(3, 0, 0, 0, 0), 1.225,
         "Interpolated calibration output is not finite."},
        {"Cpx zero", constantVolume(0), probe(6, 0, 0, 0, 0), 1.225, "Interpolated Cpx is not positive."},
        {"Cpx negative", constantVolume(-0.5), probe(6, 0, 0, 0, 0), 1.225, "Interpolated Cpx is not positive."},
        {"q overflows", constantVolume(1e-310), probe(6, 0, 0, 0, 0), 1.225, "Dynamic pressure is not valid."},
        {"V overflows", constantVolume(1), probe(6, 0, 0, 0, 0), 4.9e-324, "Velocity is not finite."},
    };
    // Each case gets a fresh engine so that one case's density cannot carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationEngine engine;
        engine.airDensityKgPerM3 = c.rho;
        const auto r = engine.compute(c.pressures, c.volume, identity);
        EXPECT_FALSE(r.isValid);
        EXPECT_EQ(r.statusText, c.status);
        expectOnlyCoefficients(r);
    }
}

TEST(CalibrationEngine, XBelowTheFirstSliceIsExtrapolated)
{
    // Cpx linear in x: 0.5 + 0.1 x; x = 0.5 lies below the first slice (1).
    const auto volume =
        makeVolume([](double x, double, double) { return 0.5 + 0.1 * x; }, [](double, double, double) { return 0.0; },
                   [](double, double, double) { return 0.0; });
    CalibrationEngine engine;
    // x = 0.5 falls on the first interval with fraction (0.5 - 1) / (5 - 1) = -0.125. Then 0.6 +
    // -0.125 * (1.0 - 0.6) = 0.55, which the linear Cpx reproduces exactly.
    const auto r = engine.compute(probe(0.5f, 0, 0, 0, 0), volume, identity);
    ASSERT_TRUE(r.isValid) << r.statusText;
    EXPECT_NEAR(*r.cpx, 0.55, 1e-15);
}

TEST(CalibrationEngine, ResultReusedAcrossCallsCarriesNoStaleValues)
{
    CalibrationEngine engine;
    const auto volume = constantVolume(0.5);
    CalibrationResult out;
    // This overload writes into a caller's result. A failing call after a valid one must clear
    // every earlier output, and a later valid call must match a fresh compute.
    engine.compute(probe(2, 0, 0, 0, 0), volume, identity, out);
    ASSERT_TRUE(out.isValid);
    engine.compute(probe(1, 1, 1, 1, 1), volume, identity, out);
    CalibrationResult expected = CalibrationResult::invalid("Insufficient differential pressure.");
    expected.x = 0.0;
    EXPECT_EQ(out, expected);
    engine.compute(probe(2, 0, 0, 0, 0), volume, identity, out);
    EXPECT_EQ(out, engine.compute(probe(2, 0, 0, 0, 0), volume, identity));
}

TEST(CalibrationEngineLocate, IntervalsOnAndBetweenGridPoints)
{
    const std::vector<double> axis{-2, -1, 0.5, 3};
    struct Case {
        double value;
        bool extrapolate;
        std::optional<CalibrationAxisInterval> expected;
    };
    // A value on a grid point starts the interval to its right with fraction 0, except the last
    // point, which ends the final interval with fraction 1. A value just below the last point also
    // gets fraction 1.0. Without extrapolation, anything past either end gives no interval, and
    // NaN gives none in both modes. With extrapolation the fraction runs outside 0 to 1, for
    // example (-3 + 2) / (-1 + 2) = -1 and (5.5 - 0.5) / 2.5 = 2.
    const std::vector<Case> cases{
        {-2, false, CalibrationAxisInterval{0, 1, 0.0}},
        {-1, false, CalibrationAxisInterval{1, 2, 0.0}},
        {0.5, false, CalibrationAxisInterval{2, 3, 0.0}},
        {3, false, CalibrationAxisInterval{2, 3, 1.0}},
        {-1.5, false, CalibrationAxisInterval{0, 1, 0.5}},
        {1.75, false, CalibrationAxisInterval{2, 3, 0.5}},
        {3 - 1e-13, false, CalibrationAxisInterval{2, 3, 1.0}},
        {3 + 1e-13, false, std::nullopt},
        {-2.5, false, std::nullopt},
        {nan, false, std::nullopt},
        {nan, true, std::nullopt},
        {-3, true, CalibrationAxisInterval{0, 1, -1.0}},
        {-2, true, CalibrationAxisInterval{0, 1, 0.0}},
        {3, true, CalibrationAxisInterval{2, 3, 1.0}},
        {5.5, true, CalibrationAxisInterval{2, 3, 2.0}},
        {0, true, CalibrationAxisInterval{1, 2, 1.0 / 1.5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CalibrationEngine::locateInterval(axis, c.value, c.extrapolate), c.expected)
            << c.value << (c.extrapolate ? " with" : " without") << " extrapolation";

    // A one-point axis has no interval at all, even with extrapolation.
    EXPECT_EQ(CalibrationEngine::locateInterval(std::vector<double>{1}, 1, true), std::nullopt);

    // Every grid point of a longer axis is found as the start of its interval.
    std::vector<double> longAxis;
    // Steps of 0.05 carry binary rounding, yet each stored point must still be found as the start
    // of its own interval with fraction 0.
    for (int i = 0; i < 41; ++i)
        longAxis.push_back(-1 + 0.05 * i);
    for (std::size_t i = 0; i + 1 < longAxis.size(); ++i)
        EXPECT_EQ(CalibrationEngine::locateInterval(longAxis, longAxis[i], false),
                  (CalibrationAxisInterval{i, i + 1, 0.0}));
}

}  // namespace
}  // namespace quorvel
