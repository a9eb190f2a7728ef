#include "calibration/CalibrationEngine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The order of the arithmetic below is part of the result: the reference computation
// reproduces it bit for bit, and the build forbids fused multiply-add for the same reason.
inline double lerp(double lower, double upper, double t)
{
    return lower + (upper - lower) * t;
}

// The engine runs for every reading of every scanner, so the path of a valid reading is
// kept short: the failures below live out of line, and each group of checks costs one
// branch on that path; which check of a group failed is worked out only after it did.

// Assigns without giving up capacity, so a reused result never reallocates its text.
[[gnu::cold, gnu::noinline]] void setStatus(CalibrationResult& out, std::string_view text)
{
    out.statusText.assign(text.data(), text.size());
}

// A reused result of a steady flow already says so and is left alone. Otherwise a short
// string is moved in: its characters are copied into the result's own buffer, inline.
inline void setValidStatus(CalibrationResult& out)
{
    std::string& status = out.statusText;
    std::uint32_t head = 0;
    std::uint32_t vali = 0;
    if (status.size() == 5) {
        std::memcpy(&head, status.data(), 4);
        std::memcpy(&vali, "Vali", 4);
        if (head == vali && status[4] == 'd') return;
    }
    status = std::string("Valid", 5);
}

// An invalid result with every value absent; callers then add the values computed so far.
[[gnu::cold, gnu::noinline]] void fail(CalibrationResult& out, std::string_view text)
{
    out.isValid = false;
    setStatus(out, text);
    out.yawDegrees.reset();
    out.pitchDegrees.reset();
    out.velocityMetersPerSecond.reset();
    out.dynamicPressurePa.reset();
    out.cpx.reset();
    out.x.reset();
    out.cxY.reset();
    out.cxP.reset();
}

[[gnu::cold, gnu::noinline]] void failWithCoefficients(CalibrationResult& out, std::string_view text, double x,
                                                       double cxP, double cxY)
{
    fail(out, text);
    out.x = x;
    out.cxP = cxP;
    out.cxY = cxY;
}

// A negative index is refused the same way as one past the end: reading it would fall
// outside the pressure list. The highest missing channel is named first.
[[gnu::cold, gnu::noinline]] void failMissingChannel(CalibrationResult& out, const CalibrationPortMapping& mapping,
                                                     std::size_t channelCount)
{
    const int channels[5] = {mapping.central, mapping.top, mapping.bottom, mapping.left, mapping.right};
    const int highest = *std::max_element(std::begin(channels), std::end(channels));
    const int lowest = *std::min_element(std::begin(channels), std::end(channels));
    const long long missing = highest >= 0 && static_cast<std::size_t>(highest) >= channelCount ? highest : lowest;

    static constexpr std::string_view head = "Need pressure channel ";
    static constexpr std::string_view tail = " for the selected port mapping.";
    char buffer[96];
    char* p = std::copy(head.begin(), head.end(), buffer);
    p = std::to_chars(p, buffer + 40, missing + 1).ptr;
    p = std::copy(tail.begin(), tail.end(), p);
    fail(out, std::string_view(buffer, static_cast<std::size_t>(p - buffer)));
}

// The first failing check among air density, x, the coefficients and CxV.
[[gnu::cold, gnu::noinline]] void failInputs(CalibrationResult& out, double rho, double x, double cxP, double cxY)
{
    if (!(rho > 0) || !std::isfinite(rho)) {
        fail(out, "Air density is not valid.");
    } else if (!std::isfinite(x) || !(x > 1e-9)) {
        fail(out, "Insufficient differential pressure.");
        out.x = x;
    } else if (!std::isfinite(cxP) || !std::isfinite(cxY)) {
        failWithCoefficients(out, "Calibration coefficients are not finite.", x, cxP, cxY);
    } else {
        failWithCoefficients(out, "CxV is outside the calibration limit.", x, cxP, cxY);
    }
}

// The first failing check among the interpolated values, Cpx, q and the velocity.
[[gnu::cold, gnu::noinline]] void failOutputs(CalibrationResult& out, double x, double cxP, double cxY, double cpx,
                                              double yaw, double pitch, double q)
{
    if (!std::isfinite(cpx) || !std::isfinite(yaw) || !std::isfinite(pitch))
        failWithCoefficients(out, "Interpolated calibration output is not finite.", x, cxP, cxY);
    else if (!(cpx > 0))
        failWithCoefficients(out, "Interpolated Cpx is not positive.", x, cxP, cxY);
    else if (!std::isfinite(q) || !(q > 0))
        failWithCoefficients(out, "Dynamic pressure is not valid.", x, cxP, cxY);
    else
        failWithCoefficients(out, "Velocity is not finite.", x, cxP, cxY);
}

// A double's integer part, or INT64_MIN for NaN and numbers out of range.
inline std::int64_t truncateToInt64(double value)
{
#if defined(__SSE2__)
    return _mm_cvttsd_si64(_mm_set_sd(value));
#else
    return value >= -9.2e18 && value <= 9.2e18 ? static_cast<std::int64_t>(value)
                                               : std::numeric_limits<std::int64_t>::min();
#endif
}

// Every rule of locateInterval, for any value; see the header.
[[gnu::noinline]] bool locateAnywhere(const double* axis, std::size_t n, double value, bool allowExtrapolation,
                                      CalibrationAxisInterval& out)
{
    const double first = axis[0];
    const double last = axis[n - 1];
    if (allowExtrapolation) {
        if (value <= first) {
            out = {0, 1, (value - first) / (axis[1] - first)};
            return true;
        }
        if (value >= last) {
            out = {n - 2, n - 1, (value - axis[n - 2]) / (last - axis[n - 2])};
            return true;
        }
    }
    if (!(value >= first) || !(value <= last))  // also refuses NaN
        return false;
    if (std::fabs(value - last) <= 1e-12) {
        out = {n - 2, n - 1, 1.0};
        return true;
    }
    // first <= value < last here: the last of axis[0 .. n - 2] not above value, halving
    // with a conditional move so no branch depends on the value.
    const double* base = axis;
    std::size_t length = n - 1;
    while (length > 1) {
        const std::size_t half = length / 2;
        base = base[half] <= value ? base + half : base;
        length -= half;
    }
    const auto lower = static_cast<std::size_t>(base - axis);
    const double a0 = *base;
    // A grid value starts its interval at exactly t = 0, also -0.0 on a grid value 0.
    out = {lower, lower + 1, value == a0 ? 0.0 : (value - a0) / (axis[lower + 1] - a0)};
    return true;
}

// locateInterval on a raw axis. The usual value lies strictly inside an evenly spaced
// axis, and there the spacing names its interval (up to rounding next to a grid value):
// that guess is checked and used, with no branch that depends on where the value falls,
// so scattered readings cost no mispredictions. Anything else (other axes, the ends,
// grid values, extrapolation) takes the full rules; both ways give the same interval and t.
inline bool findInterval(const double* axis, std::size_t n, double value, bool allowExtrapolation,
                         CalibrationAxisInterval& out)
{
    if (n < 2) return false;
    const double first = axis[0];
    const double last = axis[n - 1];
    const double scale = static_cast<double>(static_cast<std::int64_t>(n) - 1) / (last - first);
    // A negative guess turns into a huge unsigned one and is clamped like one past the end.
    const auto lower = std::min(static_cast<std::size_t>(truncateToInt64((value - first) * scale)), n - 2);
    const double a0 = axis[lower];
    const double a1 = axis[lower + 1];
    if (!(a0 < value && value < a1 && last - value > 1e-12))
        return locateAnywhere(axis, n, value, allowExtrapolation, out);
    out = {lower, lower + 1, (value - a0) / (a1 - a0)};
    return true;
}

}  // namespace

std::optional<CalibrationAxisInterval> CalibrationEngine::locateInterval(std::span<const double> axis, double value,
                                                                         bool allowExtrapolation)
{
    CalibrationAxisInterval interval;
    if (!findInterval(axis.data(), axis.size(), value, allowExtrapolation, interval)) return std::nullopt;
    return interval;
}

void CalibrationEngine::compute(std::span<const float> pressures, const CalibrationVolume& volume,
                                const CalibrationPortMapping& mapping, CalibrationResult& out) const
{
    // Every mapped channel must exist. As unsigned numbers the negative ones are huge, so
    // one comparison of the largest covers all five.
    const auto central = static_cast<std::size_t>(static_cast<unsigned>(mapping.central));
    const auto top = static_cast<std::size_t>(static_cast<unsigned>(mapping.top));
    const auto bottom = static_cast<std::size_t>(static_cast<unsigned>(mapping.bottom));
    const auto left = static_cast<std::size_t>(static_cast<unsigned>(mapping.left));
    const auto right = static_cast<std::size_t>(static_cast<unsigned>(mapping.right));
    if (std::max({central, top, bottom, left, right}) >= pressures.size()) {
        failMissingChannel(out, mapping, pressures.size());
        return;
    }

    // The differential scale x. Pressures arrive as float and are widened before any arithmetic.
    const double pc = static_cast<double>(pressures[central]);
    const double pt = static_cast<double>(pressures[top]);
    const double pb = static_cast<double>(pressures[bottom]);
    const double pl = static_cast<double>(pressures[left]);
    const double pr = static_cast<double>(pressures[right]);
    const double dT = pc - pt;
    const double dB = pc - pb;
    const double dL = pc - pl;
    const double dR = pc - pr;
    const double sum = ((dT * dT + dB * dB) + dL * dL) + dR * dR;
    const double x = std::sqrt(0.25 * sum);

    // Directional coefficients and their magnitude CxV against the file's limit.
    const double cxP = (pt - pb) / x;
    const double cxY = (pr - pl) / x;
    const double cxV = std::sqrt(cxP * cxP + cxY * cxY);

    // Air density, x and the coefficients. A CxV below the limit is finite, and so are
    // the coefficients then, so three tests cover the four checks.
    const double rho = airDensityKgPerM3;
    if (!((rho > 0) & (rho < inf) & (x > 1e-9) & (x < inf) & (cxV < volume.cxDiffLimit))) {
        failInputs(out, rho, x, cxP, cxY);
        return;
    }

    // The cell: x may be extrapolated, CxP and CxY may not.
    CalibrationAxisInterval ix;
    CalibrationAxisInterval ip;
    CalibrationAxisInterval iy;
    if (!findInterval(volume.xAxis.data(), volume.xAxis.size(), x, true, ix)) {
        failWithCoefficients(out, "x is outside the calibrated range.", x, cxP, cxY);
        return;
    }
    if (!findInterval(volume.cxpAxis.data(), volume.cxpAxis.size(), cxP, false, ip)) {
        failWithCoefficients(out, "CxP is outside the calibrated range.", x, cxP, cxY);
        return;
    }
    if (!findInterval(volume.cxyAxis.data(), volume.cxyAxis.size(), cxY, false, iy)) {
        failWithCoefficients(out, "CxY is outside the calibrated range.", x, cxP, cxY);
        return;
    }

    // The eight corners of the cell: grid point (i, j, k) sits at (i * Np + j) * Ny + k, so
    // the next slice is Np * Ny further on, the next CxP row Ny and the next CxY column 1.
    const std::size_t ny = volume.cxyAxis.size();
    const std::size_t dx = volume.cxpAxis.size() * ny;
    const std::size_t c = (ix.lower * volume.cxpAxis.size() + ip.lower) * ny + iy.lower;
    const std::uint8_t* valid = volume.validMask.data() + c;
    if (!(valid[0] & valid[1] & valid[ny] & valid[ny + 1] & valid[dx] & valid[dx + 1] & valid[dx + ny] &
          valid[dx + ny + 1])) {
        failWithCoefficients(out, "Calibration point falls outside the valid 3D region.", x, cxP, cxY);
        return;
    }

    // Trilinear interpolation: along x, then CxP, then CxY.
    const double tx = ix.t;
    const double tp = ip.t;
    const double ty = iy.t;
    const auto interpolate = [&](const std::vector<double>& table) {
        const double* at = table.data() + c;
        const double a00 = lerp(at[0], at[dx], tx);
        const double a01 = lerp(at[1], at[dx + 1], tx);
        const double a10 = lerp(at[ny], at[dx + ny], tx);
        const double a11 = lerp(at[ny + 1], at[dx + ny + 1], tx);
        const double b0 = lerp(a00, a10, tp);
        const double b1 = lerp(a01, a11, tp);
        return lerp(b0, b1, ty);
    };
    const double cpx = interpolate(volume.cpx);
    const double yaw = interpolate(volume.yaw);
    const double pitch = interpolate(volume.pitch);

    // Dynamic pressure and velocity, checked together below. The absolute value changes
    // nothing for a valid q (positive, like rho) and keeps a failing one from reaching
    // the library's square root of a negative number.
    const double q = x / cpx;
    const double velocity = std::sqrt(std::fabs((q + q) / rho));
    // A valid x over a positive finite Cpx is a positive q (at least about 5e-318), and
    // an infinite Cpx gives q = 0: so q > 0 also covers a finite Cpx.
    if (!((std::fabs(yaw) < inf) & (std::fabs(pitch) < inf) & (cpx > 0) & (q > 0) & (q < inf) & (velocity < inf))) {
        failOutputs(out, x, cxP, cxY, cpx, yaw, pitch, q);
        return;
    }

    out.isValid = true;
    setValidStatus(out);
    out.yawDegrees.emplace(yaw);
    out.pitchDegrees.emplace(pitch);
    out.velocityMetersPerSecond.emplace(velocity);
    out.dynamicPressurePa.emplace(q);
    out.cpx.emplace(cpx);
    out.x.emplace(x);
    out.cxY.emplace(cxY);
    out.cxP.emplace(cxP);
}

}  // namespace quorvel
