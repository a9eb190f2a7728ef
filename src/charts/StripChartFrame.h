// One frame of the strip chart, built into the current Dear ImGui frame: a window filling
// the display with one line plot of the shown ring (raw pressures P1..P8, or yaw and pitch
// with velocity on a second axis), the last 30 s of chart time. No GL here, so the whole
// frame can be built and inspected without a GPU.
#pragma once

#include "charts/ChartData.h"
#include "charts/SeriesCanvas.h"

#include "imgui.h"

#include <algorithm>
#include <array>

namespace quorvel {

inline const std::array<ImVec4, 8> seriesColors{{
    {0.95f, 0.25f, 0.25f, 1.0f},
    {0.95f, 0.55f, 0.20f, 1.0f},
    {0.93f, 0.85f, 0.25f, 1.0f},
    {0.30f, 0.85f, 0.35f, 1.0f},
    {0.25f, 0.85f, 0.70f, 1.0f},
    {0.25f, 0.75f, 0.95f, 1.0f},
    {0.35f, 0.50f, 0.95f, 1.0f},
    {0.70f, 0.40f, 0.95f, 1.0f},
}};
inline constexpr std::array<const char*, 8> rawSeriesLabels{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"};
inline constexpr std::array<const char*, 3> calibratedSeriesLabels{"Yaw", "Pitch", "Velocity"};
inline constexpr const char* chartTimeAxisTitle = "Time (s)";
inline constexpr const char* chartPressureAxisTitle = "Pressure (Pa)";
inline constexpr const char* chartAngleAxisTitle = "Angle (deg)";
inline constexpr const char* chartVelocityAxisTitle = "Velocity (m/s)";
// Between the chart window's edge and the plot's frame.
inline constexpr float chartWindowPadding = 8.0f;
// The second piece of a wrapped series; "##" keeps it out of the legend.
inline constexpr std::array<const char*, 8> wrapSeriesLabels{"##P1Wrap", "##P2Wrap", "##P3Wrap", "##P4Wrap",
                                                             "##P5Wrap", "##P6Wrap", "##P7Wrap", "##P8Wrap"};

// The line calls that plot the shown ring, in drawing order: per series, its oldest samples
// up to the end of the ring's storage under the series' label, then, once the ring has
// wrapped, its newest from the storage's start under the series' wrap label. The caller
// holds the data mutex; `visit` takes (label, series index, on the second y axis, times,
// values, count).
template <typename Visit>
void forEachSeriesPiece(const ChartBuffer& ring, bool calibrated, Visit&& visit)
{
    if (ring.sampleCount <= 0) return;
    const auto start = static_cast<std::size_t>(ring.oldestSlot());
    const auto headLength =
        static_cast<int>(std::min<std::int64_t>(chartRingCapacity - static_cast<std::int64_t>(start), ring.sampleCount));
    const auto tailLength = static_cast<int>(ring.sampleCount - headLength);
    const auto seriesCount = static_cast<std::size_t>(calibrated ? calibratedChannelCount : rawChannelCount);
    for (std::size_t i = 0; i < seriesCount; ++i) {
        const bool secondAxis = calibrated && i == 2;  // velocity
        const char* label = calibrated ? calibratedSeriesLabels[i] : rawSeriesLabels[i];
        visit(label, i, secondAxis, &ring.timeSec[start], &ring.channelValues[i][start], headLength);
        if (tailLength > 0)
            visit(wrapSeriesLabels[i], i, secondAxis, ring.timeSec.data(), ring.channelValues[i].data(), tailLength);
    }
}

// The look of every chart view: light style, white square window, no interaction with
// the pointer cursor, no settings file. Called once per Dear ImGui + plot context pair.
void applyStripChartStyle();

// Between ImGui::NewFrame() and ImGui::Render(), with a plot context current. Takes the
// data mutex from the axis limits to the end of the plot. `nowSec` is the monotonic clock
// the autoscale throttle runs on. The series go to `canvas`, which the caller keeps from
// frame to frame (without one they are not drawn).
void drawStripChartWindow(ChartData& data, double nowSec, plot::SeriesCanvas* canvas = nullptr);

}  // namespace quorvel
