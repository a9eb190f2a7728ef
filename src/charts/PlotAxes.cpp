#include "charts/PlotAxes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorvel::plot {

namespace {

constexpr int maxTicks = 64;

}  // namespace

void ComputeTicks(double min, double max, float pixels, float spacing, std::vector<TickValue>& out)
{
    out.clear();
    if (pixels < 1.0f) return;
    const double range = max - min;
    const int target = std::max(2, static_cast<int>(pixels / spacing));
    const double raw = range / target;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double step = (norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0) * magnitude;
    if (!std::isfinite(step) || step <= 0) return;
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step))), 0, 12);
    const double first = std::ceil(min / step) * step;
    for (int n = 0; n < maxTicks; ++n) {
        double v = first + n * step;
        if (v > max + step * 1e-6) break;
        if (std::fabs(v) < step * 1e-9) v = 0;  // no "-0"
        TickValue tick;
        tick.value = v;
        // Not printf: a Qt application runs in the user's LC_NUMERIC, and the chart writes
        // its numbers with a decimal point like every other number the program shows.
        char* const end = tick.text.data() + tick.text.size() - 1;
        auto written = std::to_chars(tick.text.data(), end, v, std::chars_format::fixed, decimals);
        if (written.ec != std::errc())  // too many digits for the label: the shortest form
            written = std::to_chars(tick.text.data(), end, v);
        *written.ptr = '\0';
        out.push_back(tick);
    }
}

}  // namespace quorvel::plot
