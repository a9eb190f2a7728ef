#include "calibration/CalibrationEngine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace quorvel {

namespace {

// The order of the arithmetic below is part of the result: the reference computation
// reproduces it bit for bit, and the build forbids fused multiply-add for the same reason.
inline double lerp(double lower, double upper, double t)
{
    return lower + (upper - lower) * t;
}

// Assigns without giving up capacity, so a reused result never reallocates its text.
inline void setStatus(CalibrationResult& out, std::string_view text)
{
    out.statusText.assign(text.data(), text.size());
}

inline void clearValues(CalibrationResult& out)
{
    out.yawDegrees.reset();
    out.pitchDegrees.reset();
    out.velocityMetersPerSecond.reset();
    out.dynamicPressurePa.reset();
    out.cpx.reset();
    out.x.reset();
    out.cxY.reset();
    out.cxP.reset();
}

inline void fail(CalibrationResult& out, std::string_view text)
{
    out.isValid = false;
    setStatus(out, text);
}

inline void failWithCoefficients(CalibrationResult& out, std::string_view text, double x,
                                 double cxP, double cxY)
{
    fail(out, text);
    out.x = x;
    out.cxP = cxP;
    out.cxY = cxY;
}

void failMissingChannel(CalibrationResult& out, long long channelIndex)
{
    static constexpr std::string_view head = "Need pressure channel ";
    static constexpr std::string_view tail = " for the selected port mapping.";
    char buffer[96];
    char* p = std::copy(head.begin(), head.end(), buffer);
    p = std::to_chars(p, buffer + 40, channelIndex + 1).ptr;
    p = std::copy(tail.begin(), tail.end(), p);
    fail(out, std::string_view(buffer, static_cast<std::size_t>(p - buffer)));
}

}  // namespace

std::optional<CalibrationAxisInterval> CalibrationEngine::locateInterval(std::span<const double> axis,
                                                                         double value,
                                                                         bool allowExtrapolation)
{
    const std::size_t n = axis.size();
    if (n < 2)
        return std::nullopt;
    const double first = axis[0];
    const double last = axis[n - 1];
    if (allowExtrapolation) {
        if (value <= first)
            return CalibrationAxisInterval{0, 1, (value - first) / (axis[1] - first)};
        if (value >= last)
            return CalibrationAxisInterval{n - 2, n - 1, (value - axis[n - 2]) / (last - axis[n - 2])};
    }
    if (!(value >= first) || !(value <= last))  // also refuses NaN
        return std::nullopt;
    if (std::fabs(value - last) <= 1e-12)
        return CalibrationAxisInterval{n - 2, n - 1, 1.0};

    // Signed indices: hi may step below lo by one at the end of the search.
    std::ptrdiff_t lo = 0;
    std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(n) - 1;
    while (true) {
        const std::ptrdiff_t mid = (lo + hi) / 2;
        const double atMid = axis[static_cast<std::size_t>(mid)];
        if (atMid == value) {
            const auto m = static_cast<std::size_t>(mid);
            return CalibrationAxisInterval{m, m + 1, 0.0};
        }
        if (atMid < value) {
            lo = mid + 1;
            if (!(hi > mid))
                break;
        } else {
            hi = mid - 1;
            if (!(mid > lo))
                break;
        }
    }
    // lo is the first index whose value exceeds `value`; value lies strictly inside the
    // axis here, so 1 <= lo <= n - 1.
    const auto upper = static_cast<std::size_t>(lo);
    const double a0 = axis[upper - 1];
    return CalibrationAxisInterval{upper - 1, upper, (value - a0) / (axis[upper] - a0)};
}

CalibrationResult CalibrationEngine::compute(std::span<const float> pressures,
                                             const CalibrationVolume& volume,
                                             const CalibrationPortMapping& mapping) const
{
    CalibrationResult result;
    compute(pressures, volume, mapping, result);
    return result;
}

void CalibrationEngine::compute(std::span<const float> pressures, const CalibrationVolume& volume,
                                const CalibrationPortMapping& mapping, CalibrationResult& out) const
{
    clearValues(out);

    // Every mapped channel must exist. A negative index is refused the same way as one
    // past the end: reading it would fall outside the pressure list.
    const int channels[5] = {mapping.central, mapping.top, mapping.bottom, mapping.left, mapping.right};
    const int highest = *std::max_element(std::begin(channels), std::end(channels));
    const int lowest = *std::min_element(std::begin(channels), std::end(channels));
    if (highest >= 0 && static_cast<std::size_t>(highest) >= pressures.size()) {
        failMissingChannel(out, highest);
        return;
    }
    if (lowest < 0) {
        failMissingChannel(out, lowest);
        return;
    }

    // Air density.
    const double rho = airDensityKgPerM3;
    if (!(rho > 0) || !std::isfinite(rho)) {
        fail(out, "Air density is not valid.");
        return;
    }

    // The differential scale x. Pressures arrive as float and are widened before any arithmetic.
    const double pc = static_cast<double>(pressures[static_cast<std::size_t>(mapping.central)]);
    const double pt = static_cast<double>(pressures[static_cast<std::size_t>(mapping.top)]);
    const double pb = static_cast<double>(pressures[static_cast<std::size_t>(mapping.bottom)]);
    const double pl = static_cast<double>(pressures[static_cast<std::size_t>(mapping.left)]);
    const double pr = static_cast<double>(pressures[static_cast<std::size_t>(mapping.right)]);
    const double dT = pc - pt;
    const double dB = pc - pb;
    const double dL = pc - pl;
    const double dR = pc - pr;
    const double sum = ((dT * dT + dB * dB) + dL * dL) + dR * dR;
    const double x = std::sqrt(0.25 * sum);
    if (!std::isfinite(x) || !(x > 1e-9)) {
        fail(out, "Insufficient differential pressure.");
        out.x = x;
        return;
    }

    // Directional coefficients.
    const double cxP = (pt - pb) / x;
    const double cxY = (pr - pl) / x;
    if (!std::isfinite(cxP) || !std::isfinite(cxY)) {
        failWithCoefficients(out, "Calibration coefficients are not finite.", x, cxP, cxY);
        return;
    }

    // Their magnitude CxV against the file's limit.
    const double cxV = std::sqrt(cxP * cxP + cxY * cxY);
    if (!std::isfinite(cxV) || !(cxV < volume.cxDiffLimit)) {
        failWithCoefficients(out, "CxV is outside the calibration limit.", x, cxP, cxY);
        return;
    }

    // The cell: x may be extrapolated, CxP and CxY may not.
    const auto ix = locateInterval(volume.xAxis, x, true);
    if (!ix) {
        failWithCoefficients(out, "x is outside the calibrated range.", x, cxP, cxY);
        return;
    }
    const auto ip = locateInterval(volume.cxpAxis, cxP, false);
    if (!ip) {
        failWithCoefficients(out, "CxP is outside the calibrated range.", x, cxP, cxY);
        return;
    }
    const auto iy = locateInterval(volume.cxyAxis, cxY, false);
    if (!iy) {
        failWithCoefficients(out, "CxY is outside the calibrated range.", x, cxP, cxY);
        return;
    }

    // The eight corners of the cell, in a fixed order.
    const std::size_t np = volume.cxpAxis.size();
    const std::size_t ny = volume.cxyAxis.size();
    const auto flat = [np, ny](std::size_t i, std::size_t j, std::size_t k) { return (i * np + j) * ny + k; };
    const std::size_t corners[8] = {
        flat(ix->lower, ip->lower, iy->lower), flat(ix->lower, ip->lower, iy->upper),
        flat(ix->lower, ip->upper, iy->lower), flat(ix->lower, ip->upper, iy->upper),
        flat(ix->upper, ip->lower, iy->lower), flat(ix->upper, ip->lower, iy->upper),
        flat(ix->upper, ip->upper, iy->lower), flat(ix->upper, ip->upper, iy->upper),
    };
    for (std::size_t c : corners) {
        if (!volume.validMask[c]) {
            failWithCoefficients(out, "Calibration point falls outside the valid 3D region.", x, cxP, cxY);
            return;
        }
    }

    // Trilinear interpolation: along x, then CxP, then CxY; corners indexed as above (k fastest).
    const double tx = ix->t;
    const double tp = ip->t;
    const double ty = iy->t;
    const auto interpolate = [&](const std::vector<double>& table) {
        const double a00 = lerp(table[corners[0]], table[corners[4]], tx);
        const double a01 = lerp(table[corners[1]], table[corners[5]], tx);
        const double a10 = lerp(table[corners[2]], table[corners[6]], tx);
        const double a11 = lerp(table[corners[3]], table[corners[7]], tx);
        const double b0 = lerp(a00, a10, tp);
        const double b1 = lerp(a01, a11, tp);
        return lerp(b0, b1, ty);
    };
    static constexpr std::string_view notFinite = "Interpolated calibration output is not finite.";
    const double cpx = interpolate(volume.cpx);
    if (!std::isfinite(cpx)) {
        failWithCoefficients(out, notFinite, x, cxP, cxY);
        return;
    }
    const double yaw = interpolate(volume.yaw);
    if (!std::isfinite(yaw)) {
        failWithCoefficients(out, notFinite, x, cxP, cxY);
        return;
    }
    const double pitch = interpolate(volume.pitch);
    if (!std::isfinite(pitch)) {
        failWithCoefficients(out, notFinite, x, cxP, cxY);
        return;
    }

    // Dynamic pressure and velocity.
    if (!(cpx > 0)) {
        failWithCoefficients(out, "Interpolated Cpx is not positive.", x, cxP, cxY);
        return;
    }
    const double q = x / cpx;
    if (!std::isfinite(q) || !(q > 0)) {
        failWithCoefficients(out, "Dynamic pressure is not valid.", x, cxP, cxY);
        return;
    }
    const double velocity = std::sqrt((q + q) / rho);
    if (!std::isfinite(velocity)) {
        failWithCoefficients(out, "Velocity is not finite.", x, cxP, cxY);
        return;
    }

    out.isValid = true;
    setStatus(out, "Valid");
    out.yawDegrees = yaw;
    out.pitchDegrees = pitch;
    out.velocityMetersPerSecond = velocity;
    out.dynamicPressurePa = q;
    out.cpx = cpx;
    out.x = x;
    out.cxY = cxY;
    out.cxP = cxP;
}

}  // namespace quorvel
