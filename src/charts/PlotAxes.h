// The axis layout of a plot, in numbers only: the spacing of its parts and where its ticks
// go and how they read. Shared by the Dear ImGui plot and the empty chart that stands in
// for it, drawn with QPainter, until the chart's GL window exists; no Dear ImGui here.
#pragma once

#include <array>
#include <vector>

namespace quorvel::plot {

inline constexpr float framePadding = 10.0f;   // between the frame edge and the axes' text
inline constexpr float labelGap = 5.0f;        // between tick labels, axis labels and the plot
inline constexpr float xTickSpacing = 100.0f;  // aimed-for pixels between x ticks
inline constexpr float yTickSpacing = 50.0f;
inline constexpr float tickLength = 6.0f;  // tick marks inside the plot's edge, one set per axis

struct TickValue {
    double value = 0;
    std::array<char, 32> text{};
};

// Ticks at 1, 2 or 5 times a power of ten, about one per `spacing` of the axis's `pixels`,
// from `min` to `max` (min < max), each with its label; none when the axis has no length.
void ComputeTicks(double min, double max, float pixels, float spacing, std::vector<TickValue>& out);

}  // namespace quorvel::plot
