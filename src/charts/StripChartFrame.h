// One frame of the strip chart, built into the current Dear ImGui frame: a window filling
// the display with one line plot of the shown ring (raw pressures P1..P8, or yaw and pitch
// with velocity on a second axis), the last 30 s of chart time. No GL here, so the whole
// frame can be built and inspected without a GPU.
#pragma once

#include "charts/SeriesCanvas.h"

#include "imgui.h"

#include <array>

namespace quorvel {

struct ChartData;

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

// The look of every chart view: light style, white square window, no interaction with
// the pointer cursor, no settings file. Called once per Dear ImGui + plot context pair.
void applyStripChartStyle();

// Between ImGui::NewFrame() and ImGui::Render(), with a plot context current. Takes the
// data mutex from the axis limits to the end of the plot. `nowSec` is the monotonic clock
// the autoscale throttle runs on. The series go to `canvas`, which the caller keeps from
// frame to frame (without one they are not drawn).
void drawStripChartWindow(ChartData& data, double nowSec, plot::SeriesCanvas* canvas = nullptr);

}  // namespace quorvel
