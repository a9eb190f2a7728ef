// The engine against a plain transcription of its rules, bit for bit, on many random
// volumes and readings: evenly and unevenly spaced axes, holes, odd limits, densities,
// mappings and pressures. The engine takes shortcuts for speed (a guessed interval, one
// branch per group of checks); none of them may change a single result.
#include "calibration/CalibrationEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Checks CalibrationEngine's compute and locateInterval against plainLocate and plainCompute, a
// slow restatement of the same steps, comparing every output by its raw bits, so NaN, signed zero
// and last-place rounding all count. Random draws axes, volumes, port mappings and pressure
// vectors from fixed-seed mt19937 engines, so the cases repeat from run to run. The first test
// runs 300 volumes of 200 readings each through both paths and through the overload that fills a
// reused result. The second checks intervals alone: on grid values, their neighbours, the ends and
// the values between.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The interval rules as written down: extrapolation at the ends, the last grid value
// within 1e-12, and a binary search that stops on an equal grid value.
std::optional<CalibrationAxisInterval> plainLocate(const std::vector<double>& axis, double value, bool extrapolate)
{
    // Fewer than two grid points make no interval, so any value is rejected.
    const std::size_t n = axis.size();
    if (n < 2) return std::nullopt;
    // Extrapolation gives t outside 0..1: with axis {1, 3} and value 0, t = (0 - 1) / 2 = -0.5.
    if (extrapolate && value <= axis[0]) return CalibrationAxisInterval{0, 1, (value - axis[0]) / (axis[1] - axis[0])};
    if (extrapolate && value >= axis[n - 1])
        return CalibrationAxisInterval{n - 2, n - 1, (value - axis[n - 2]) / (axis[n - 1] - axis[n - 2])};
    // Written with ! so that a NaN value, which fails every comparison, is rejected here too.
    if (!(value >= axis[0]) || !(value <= axis[n - 1])) return std::nullopt;
    // A value at most 1e-12 from the last grid point snaps to the last interval with t exactly
    // 1.0; last - 5e-13 snaps, last - 2e-12 goes through the search.
    if (std::fabs(value - axis[n - 1]) <= 1e-12) return CalibrationAxisInterval{n - 2, n - 1, 1.0};
    // Binary search for the first grid value above the value; an exact hit at mid returns early,
    // so after the loop axis[lo - 1] < value < axis[lo] and lo is at least 1.
    std::size_t lo = 0;
    std::size_t hi = n - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        // mid is always below hi, so mid + 1 is a valid upper index; the interval starts at the
        // matching grid value with t = 0.
        if (axis[mid] == value) return CalibrationAxisInterval{mid, mid + 1, 0.0};
        if (axis[mid] < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    // On {-0.4, -0.2, 0, 0.2, 0.4} with 0.1: mid 2 moves lo to 3, mid 3 moves hi to 3, giving {2,
    // 3, (0.1 - 0) / 0.2 = 0.5}.
    return CalibrationAxisInterval{lo - 1, lo, (value - axis[lo - 1]) / (axis[lo] - axis[lo - 1])};
}

double plainLerp(double lower, double upper, double t)
{
    // The results are compared bit for bit, so this exact form fixes how every interpolated value
    // rounds.
    return lower + (upper - lower) * t;
}

// The conversion as a ladder of checks, each one failing on its own.
CalibrationResult plainCompute(const std::vector<float>& pressures, const CalibrationVolume& v,
                               const CalibrationPortMapping& m, double rho)
{
    CalibrationResult r;
    // Highest is tested first, so a mapping with a channel past the end reports that one; left = 9
    // gives "Need pressure channel 10", left = -1 gives "channel 0".
    const int channels[5] = {m.central, m.top, m.bottom, m.left, m.right};
    int highest = channels[0];
    int lowest = channels[0];
    for (int c : channels) {
        highest = std::max(highest, c);
        lowest = std::min(lowest, c);
    }
    if (highest >= 0 && static_cast<std::size_t>(highest) >= pressures.size())
        return CalibrationResult::invalid("Need pressure channel " + std::to_string(highest + 1) +
                                          " for the selected port mapping.");
    if (lowest < 0)
        return CalibrationResult::invalid("Need pressure channel " + std::to_string(lowest + 1) +
                                          " for the selected port mapping.");
    // !(rho > 0) rejects zero and NaN; isfinite rejects infinity. A tiny positive density still
    // passes.
    if (!(rho > 0) || !std::isfinite(rho)) return CalibrationResult::invalid("Air density is not valid.");

    const auto at = [&](int c) { return static_cast<double>(pressures[static_cast<std::size_t>(c)]); };
    const double pc = at(m.central), pt = at(m.top), pb = at(m.bottom), pl = at(m.left), pr = at(m.right);
    const double dT = pc - pt, dB = pc - pb, dL = pc - pl, dR = pc - pr;
    // x is the root mean square of the four differences from the central port; the bracketing
    // fixes the summation order. A NaN pressure makes x NaN and ends here.
    const double x = std::sqrt(0.25 * (((dT * dT + dB * dB) + dL * dL) + dR * dR));
    if (!std::isfinite(x) || !(x > 1e-9)) {
        r.statusText = "Insufficient differential pressure.";
        r.x = x;
        return r;
    }
    // The failure lambda below carries x, CxP and CxY into every later failure result.
    const double cxP = (pt - pb) / x;
    const double cxY = (pr - pl) / x;
    const auto failure = [&](const char* text) {
        CalibrationResult f = CalibrationResult::invalid(text);
        f.x = x;
        f.cxP = cxP;
        f.cxY = cxY;
        return f;
    };
    if (!std::isfinite(cxP) || !std::isfinite(cxY)) return failure("Calibration coefficients are not finite.");
    const double cxV = std::sqrt(cxP * cxP + cxY * cxY);
    // A limit of 0 rejects every reading; an infinite limit rejects only a non-finite CxV.
    if (!std::isfinite(cxV) || !(cxV < v.cxDiffLimit)) return failure("CxV is outside the calibration limit.");
    // Only x may extrapolate; CxP and CxY must lie within their axes.
    const auto ix = plainLocate(v.xAxis, x, true);
    if (!ix) return failure("x is outside the calibrated range.");
    const auto ip = plainLocate(v.cxpAxis, cxP, false);
    if (!ip) return failure("CxP is outside the calibrated range.");
    const auto iy = plainLocate(v.cxyAxis, cxY, false);
    if (!iy) return failure("CxY is outside the calibrated range.");

    const std::size_t np = v.cxpAxis.size(), ny = v.cxyAxis.size();
    // Table layout is x-major, then CxP, then CxY: with 3 CxP and 4 CxY points, (1, 2, 3) is (1 *
    // 3 + 2) * 4 + 3 = 23.
    const auto flat = [&](std::size_t i, std::size_t j, std::size_t k) { return (i * np + j) * ny + k; };
    // Corner k takes the upper CxY index when bit 0 of k is set, CxP for bit 1 and x for bit 2, so
    // corners k and k + 4 differ only in x.
    const std::size_t corners[8] = {
        flat(ix->lower, ip->lower, iy->lower), flat(ix->lower, ip->lower, iy->upper),
        flat(ix->lower, ip->upper, iy->lower), flat(ix->lower, ip->upper, iy->upper),
        flat(ix->upper, ip->lower, iy->lower), flat(ix->upper, ip->lower, iy->upper),
        flat(ix->upper, ip->upper, iy->lower), flat(ix->upper, ip->upper, iy->upper),
    };
    // A hole at any of the eight corners fails the reading, even one its t weights at zero.
    for (std::size_t c : corners)
        if (!v.validMask[c]) return failure("Calibration point falls outside the valid 3D region.");
    // Interpolates along x on four edges, then CxP, then CxY; the order fixes the rounding.
    const auto interpolate = [&](const std::vector<double>& t) {
        const double a00 = plainLerp(t[corners[0]], t[corners[4]], ix->t);
        const double a01 = plainLerp(t[corners[1]], t[corners[5]], ix->t);
        const double a10 = plainLerp(t[corners[2]], t[corners[6]], ix->t);
        const double a11 = plainLerp(t[corners[3]], t[corners[7]], ix->t);
        return plainLerp(plainLerp(a00, a10, ip->t), plainLerp(a01, a11, ip->t), iy->t);
    };
    const double cpx = interpolate(v.cpx);
    const double yaw = interpolate(v.yaw);
    const double pitch = interpolate(v.pitch);
    if (!std::isfinite(cpx) || !std::isfinite(yaw) || !std::isfinite(pitch))
        return failure("Interpolated calibration output is not finite.");
    if (!(cpx > 0)) return failure("Interpolated Cpx is not positive.");
    const double q = x / cpx;
    if (!std::isfinite(q) || !(q > 0)) return failure("Dynamic pressure is not valid.");
    // Velocity is sqrt(2q / rho); a subnormal density can make this overflow to infinity.
    const double velocity = std::sqrt((q + q) / rho);
    if (!std::isfinite(velocity)) return failure("Velocity is not finite.");
    r.isValid = true;
    r.statusText = "Valid";
    r.yawDegrees = yaw;
    r.pitchDegrees = pitch;
    r.velocityMetersPerSecond = velocity;
    r.dynamicPressurePa = q;
    r.cpx = cpx;
    r.x = x;
    r.cxY = cxY;
    r.cxP = cxP;
    return r;
}

std::string bitsOf(const std::optional<double>& value)
{
    // Prints the raw bit pattern, so two NaNs or 0.0 and -0.0 differ only if their bits do, and an
    // absent value never equals a present one.
    return value ? std::to_string(std::bit_cast<std::uint64_t>(*value)) : "absent";
}

void expectIdentical(const CalibrationResult& got, const CalibrationResult& want)
{
    EXPECT_EQ(got.isValid, want.isValid);
    EXPECT_EQ(got.statusText, want.statusText);
    // The two arrays must list the same fields in the same order, since entry k of one is compared
    // with entry k of the other.
    const std::optional<double>* a[8] = {
        &got.yawDegrees, &got.pitchDegrees, &got.velocityMetersPerSecond, &got.dynamicPressurePa, &got.cpx, &got.x,
        &got.cxY,        &got.cxP};
    const std::optional<double>* b[8] = {&want.yawDegrees,
                                         &want.pitchDegrees,
                                         &want.velocityMetersPerSecond,
                                         &want.dynamicPressurePa,
                                         &want.cpx,
                                         &want.x,
                                         &want.cxY,
                                         &want.cxP};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(bitsOf(*a[k]), bitsOf(*b[k])) << "value " << k << " (" << want.statusText << ")";
}

class Random {
public:
    explicit Random(unsigned seed) : m_engine(seed) {}
    double uniform(double from, double to) { return std::uniform_real_distribution<double>(from, to)(m_engine); }
    int integer(int from, int to) { return std::uniform_int_distribution<int>(from, to)(m_engine); }
    bool chance(double p) { return uniform(0, 1) < p; }

    // Strictly increasing: evenly spaced (the usual grid, including values like 0.1 steps
    // that do not add up exactly) or with uneven gaps.
    std::vector<double> axis(double from, double to)
    {
        // One axis in ten has only two points, the rest 3 to 12.
        const int n = chance(0.1) ? 2 : integer(3, 12);
        std::vector<double> values;
        if (chance(0.6)) {
            // Even spacing by multiplying before dividing: -1.5 to 1.5 with 4 points gives -1.5,
            // -0.5, 0.5, 1.5.
            for (int i = 0; i < n; ++i)
                values.push_back(from + (to - from) * i / (n - 1));
        } else {
            double v = from;
            for (int i = 0; i < n; ++i) {
                values.push_back(v);
                // Each gap is positive, so the axis strictly increases, and n gaps of at most (to
                // - from) / n keep it below to.
                v += uniform(0.01, 1) * (to - from) / n;
            }
        }
        return values;
    }

private:
    std::mt19937 m_engine;
};

CalibrationVolume randomVolume(Random& random)
{
    CalibrationVolume v;
    v.xAxis = random.axis(random.uniform(0.5, 5), random.uniform(50, 400));
    v.cxpAxis = random.axis(-1.5, 1.5);
    // Half the CxY axes stop at 1.2 while readings reach 1.3, so some fall outside the range.
    v.cxyAxis = random.axis(-1.5, random.chance(0.5) ? 1.5 : 1.2);
    v.cxDiffLimit = random.chance(0.9) ? random.uniform(1.0, 2.5) : random.chance(0.5) ? 0.0 : inf;
    // Half the volumes have holes in about 15% of their cells; the others have none.
    const double holes = random.chance(0.5) ? 0.0 : 0.15;
    const std::size_t cells = v.xAxis.size() * v.cxpAxis.size() * v.cxyAxis.size();
    for (std::size_t i = 0; i < cells; ++i) {
        const bool hole = random.chance(holes);
        // A hole is NaN in all three tables with its mask cleared; 2% of cells get a negative Cpx
        // and 1% a yaw of 1e308 so the later checks can fail.
        v.cpx.push_back(hole ? nan : random.chance(0.02) ? -random.uniform(0, 1) : random.uniform(0.2, 1.5));
        v.yaw.push_back(hole ? nan : random.chance(0.01) ? 1e308 : random.uniform(-60, 60));
        v.pitch.push_back(hole ? nan : random.uniform(-60, 60));
        v.validMask.push_back(!hole);
    }
    return v;
}

// Mostly a probe in a flow with a chosen x, CxP and CxY (as the mapping reads it); now
// and then unrelated pressures, equal ones, a NaN or an infinity.
std::vector<float> randomPressures(Random& random, const CalibrationPortMapping& m, double xTop)
{
    std::vector<float> p(8);
    const double base = random.uniform(90000, 110000);
    // One reading in ten ignores the mapping; a scale of 0 makes every channel equal, so x is
    // zero.
    if (random.chance(0.1)) {
        const double scale = random.chance(0.3) ? 0 : random.uniform(0, xTop);
        for (float& value : p)
            value = static_cast<float>(base - scale * random.uniform(-0.3, 1.8));
    } else {
        const double x = random.uniform(0, xTop * 1.1);
        const double cxp = random.uniform(-1.3, 1.3);
        const double cxy = random.uniform(-1.3, 1.3);
        // Chosen so that pt - pb = cxp * x, pr - pl = cxy * x and the squares of the four
        // differences average to x squared, so plainCompute recovers x, CxP and CxY up to float
        // rounding; the fabs argument stays positive since cxp and cxy are at most 1.3.
        const double mean = x * std::sqrt(std::fabs(1 - (cxp * cxp + cxy * cxy) / 8));
        const auto set = [&](int channel, double value) {
            // Out-of-range channels (-1 or 9) are skipped; the missing channel is caught by the
            // mapping check instead.
            if (channel >= 0 && channel < 8) p[static_cast<std::size_t>(channel)] = static_cast<float>(value);
        };
        set(m.central, base);
        set(m.top, base - (mean - cxp * x / 2));
        set(m.bottom, base - (mean + cxp * x / 2));
        set(m.left, base - (mean + cxy * x / 2));
        set(m.right, base - (mean - cxy * x / 2));
    }
    // A NaN or infinity may land on a channel the mapping does not read, and then changes nothing.
    if (random.chance(0.02))
        p[static_cast<std::size_t>(random.integer(0, 7))] = std::numeric_limits<float>::quiet_NaN();
    if (random.chance(0.02)) p[static_cast<std::size_t>(random.integer(0, 7))] = std::numeric_limits<float>::infinity();
    return p;
}

CalibrationPortMapping randomMapping(Random& random)
{
    std::array<int, 8> channels{0, 1, 2, 3, 4, 5, 6, 7};
    // A shuffle of 0 to 7, so the five mapped channels are always distinct.
    for (int i = 7; i > 0; --i)
        std::swap(channels[static_cast<std::size_t>(i)], channels[static_cast<std::size_t>(random.integer(0, i))]);
    CalibrationPortMapping m{channels[0], channels[1], channels[2], channels[3], channels[4]};
    // Two mappings in a hundred get a left channel of -1 or 9 to reach the missing channel
    // messages.
    if (random.chance(0.02)) m.left = random.chance(0.5) ? -1 : 9;
    return m;
}

TEST(CalibrationEngineOracle, RandomVolumesAndReadingsGiveIdenticalBits)
{
    Random random(20240305);
    CalibrationEngine engine;
    // One result refilled for every reading, so any field a previous reading left behind shows up
    // as a mismatch.
    CalibrationResult reused;
    std::map<std::string, int> statuses;
    constexpr int volumes = 300;
    constexpr int readingsPerVolume = 200;
    for (int v = 0; v < volumes; ++v) {
        const CalibrationVolume volume = randomVolume(random);
        const CalibrationPortMapping mapping = randomMapping(random);
        for (int r = 0; r < readingsPerVolume; ++r) {
            // 4.9e-324 is the smallest positive subnormal double: it passes the density check but
            // makes the velocity overflow.
            engine.airDensityKgPerM3 = random.chance(0.97)  ? random.uniform(0.5, 1.5)
                                       : random.chance(0.5) ? 0.0
                                       : random.chance(0.5) ? nan
                                                            : 4.9e-324;
            std::vector<float> pressures = randomPressures(random, mapping, volume.xAxis.back());
            // One reading in a hundred has only four channels, too few for most mappings.
            if (random.chance(0.01)) pressures.resize(4);
            const CalibrationResult want = plainCompute(pressures, volume, mapping, engine.airDensityKgPerM3);
            const CalibrationResult got = engine.compute(pressures, volume, mapping);
            engine.compute(pressures, volume, mapping, reused);
            SCOPED_TRACE("volume " + std::to_string(v) + ", reading " + std::to_string(r));
            expectIdentical(got, want);
            expectIdentical(reused, want);
            ++statuses[want.statusText];
            // Stops at the first reading that differs, so one mismatch is reported rather than
            // thousands.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // The draw reaches every step, the interpolation most often.
    EXPECT_GT(statuses["Valid"], volumes * readingsPerVolume / 4);
    for (const char* status :
         {"Insufficient differential pressure.", "CxV is outside the calibration limit.",
          "CxP is outside the calibrated range.", "CxY is outside the calibrated range.",
          "Calibration point falls outside the valid 3D region.", "Interpolated calibration output is not finite.",
          "Interpolated Cpx is not positive.", "Air density is not valid.", "Velocity is not finite."})
        EXPECT_GT(statuses[status], 0) << status;
}

TEST(CalibrationEngineOracle, IntervalsMatchOnGridValuesEndsAndBetween)
{
    Random random(7);
    for (int a = 0; a < 2000; ++a) {
        // One axis in five is a fixed 0.2-step grid whose points are not exact binary values.
        const std::vector<double> axis = random.chance(0.2)
                                             ? std::vector<double>{-0.4, -0.2, 0.0, 0.2, 0.4}
                                             : random.axis(random.uniform(-3, 0), random.uniform(0.5, 3));
        const double first = axis.front();
        const double last = axis.back();
        // Besides NaN, the infinities and both zeros: the ends, their outer neighbours, and points
        // just inside, on and outside the 1e-12 snap window at the last grid point.
        std::vector<double> values{nan,
                                   inf,
                                   -inf,
                                   -0.0,
                                   0.0,
                                   first,
                                   last,
                                   std::nextafter(first, -inf),
                                   std::nextafter(last, inf),
                                   last - 1e-12,
                                   last - 2e-12,
                                   last - 5e-13};
        for (double g : axis) {
            values.push_back(g);
            values.push_back(std::nextafter(g, inf));
            values.push_back(std::nextafter(g, -inf));
        }
        for (int k = 0; k < 20; ++k)
            values.push_back(random.uniform(first - 1, last + 1));
        for (double value : values)
            for (bool extrapolate : {false, true}) {
                const auto want = plainLocate(axis, value, extrapolate);
                const auto got = CalibrationEngine::locateInterval(axis, value, extrapolate);
                // ASSERT ends this test before the optionals are dereferenced when only one of
                // them holds a value.
                ASSERT_EQ(got.has_value(), want.has_value()) << value;
                if (want) {
                    EXPECT_EQ(got->lower, want->lower) << value;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->t), std::bit_cast<std::uint64_t>(want->t))
                        << value << (extrapolate ? " with" : " without") << " extrapolation";
                }
            }
    }
}

}  // namespace
}  // namespace quorvel
